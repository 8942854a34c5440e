// HeaderInfo.cpp - what an image is, read from its JP2 boxes and main header alone
#include "HeaderInfo.h"

#include <cstring>
#include <memory>

#include "FileFormatJP2Reader.h"
#include "Image.h"
#include "J2kExceptions.h"
#include "Tier2/HeaderDecoder.h"
#include "core/lumoException.h"

namespace j2k {

// Picks by bit depth b, then by whether there is one component; any count other than 1 takes the
// RGB branch. The tests run in ascending order, so each one only sees depths the earlier ones
// rejected, and reordering them would change the results. There is no 10-bit or 14-bit RGB choice
// here, so those depths go to the next wider one: n = 3, b = 10 fails the first test, passes the
// second and gives LUMO_RGB12, while n = 1, b = 10 gives LUMO_I10.
lumoSurfaceFormat_t SurfaceFormatFor(int n, int b) {
    if (b <= 8) return n == 1 ? LUMO_I8 : LUMO_RGB8;
    if (b <= 10) return n == 1 ? LUMO_I10 : LUMO_RGB12;
    if (b <= 12) return n == 1 ? LUMO_I12 : LUMO_RGB12;
    if (b <= 14) return n == 1 ? LUMO_I14 : LUMO_RGB16;
    if (b <= 16) return n == 1 ? LUMO_I16 : LUMO_RGB16;
    return LUMO_I8;
}

namespace {
// Returns a new[] array that the receiver owns. The length comes from size(), so zero bytes inside
// the text are copied too, and an empty string yields a one-byte array holding just the
// terminator, not null.
char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    return copy;
}

// Deep-copies the variable-length data into new[] arrays, because jp2, im and decoder are
// destroyed when GetHeaderInfo returns while info lives on. Pointer fields are overwritten without
// being read first. Lists with no entries are generally left as a null pointer with a count of 0.
void Fill(lumoJ2kImageInfo_t* info, HeaderJP2& jp2, HeaderDecoder& decoder, Image& im, size_t size) {
    // Values above 7 are clamped to 7 before the cast to the enum.
    info->capability = lumoJ2kCapability_t(im.capabilities >= 7 ? 7 : im.capabilities);
    info->componentCount = im.componentCount;
    info->surfaceFmt = SurfaceFormatFor(im.componentCount, im.maxBitDepth);
    info->width = uint32_t(im.width);
    info->height = uint32_t(im.height);
    info->tileWidth = uint32_t(im.tileWidth);
    info->tileHeight = uint32_t(im.tileHeight);
    // Without exactly two entries in codeblockSize, both dimensions are reported as 0.
    info->codeblockWidth = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[0]) : 0;
    info->codeblockHeight = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[1]) : 0;
    // The undecomposed lowest resolution counts as a level too, so 5 decompositions give 6 levels.
    info->resolutionLevels = uint32_t(im.decompositionLevels + 1);
    info->streamSize = size;
    info->subsamplingUsed = im.subsampled;
    info->components = new lumoJ2kComponentInfo_t[size_t(im.componentCount)];
    for (int c = 0; c < im.componentCount; ++c) {
        info->components[c].bitDepth = im.components[c]->bitDepth;
        info->components[c].subsamplingX = im.components[c]->subsamplingX;
        info->components[c].subsamplingY = im.components[c]->subsamplingY;
    }
    info->paletteUsed = jp2.hasPalette;
    info->containsRreqBox = jp2.hasReaderRequirements;
    info->asocBoxesCount = jp2.hasAssociation ? uint32_t(jp2.associations.size()) : 0;
    info->uuidBoxesCount = jp2.hasUuid ? uint32_t(jp2.uuidBoxes.size()) : 0;
    info->containsUuidInfoBox = jp2.hasUuidInfo;
    info->asocBoxes = nullptr;
    if (info->asocBoxesCount > 0) {
        // The whole array is allocated before any entry is filled, since children may point at
        // entries that the loop has not reached yet.
        info->asocBoxes = new lumoJ2kAsocBox_t[info->asocBoxesCount]();
        for (uint32_t i = 0; i < info->asocBoxesCount; ++i) {
            const Association_Box& src = jp2.associations[i];
            lumoJ2kAsocBox_t& dst = info->asocBoxes[i];
            dst.isNested = src.isNested;
            dst.childCount = uint32_t(src.children.size());
            dst.children = dst.childCount ? new lumoJ2kAsocBox_t*[dst.childCount] : nullptr;
            // Children are stored as indices into the flat list and become pointers into the same
            // array: indices {2, 3} give &asocBoxes[2] and &asocBoxes[3]. Only the pointer table
            // is a separate allocation, so the boxes it points to must not be freed through it.
            for (uint32_t k = 0; k < dst.childCount; ++k) dst.children[k] = &info->asocBoxes[src.children[k]];
            dst.labelCount = uint32_t(src.labels.size());
            dst.labelLengths = dst.labelCount ? new uint32_t[dst.labelCount] : nullptr;
            dst.labels = dst.labelCount ? new char*[dst.labelCount] : nullptr;
            for (uint32_t k = 0; k < dst.labelCount; ++k) {
                // Label and XML lengths include the terminator, so "abc" is reported as 4.
                dst.labelLengths[k] = uint32_t(src.labels[k].size() + 1);
                dst.labels[k] = CopyText(src.labels[k]);
            }
            dst.xmlCount = uint32_t(src.xmlTexts.size());
            dst.xmlLengths = dst.xmlCount ? new uint32_t[dst.xmlCount] : nullptr;
            dst.xmlTexts = dst.xmlCount ? new char*[dst.xmlCount] : nullptr;
            for (uint32_t k = 0; k < dst.xmlCount; ++k) {
                dst.xmlLengths[k] = uint32_t(src.xmlTexts[k].size() + 1);
                dst.xmlTexts[k] = CopyText(src.xmlTexts[k]);
            }
        }
    }
    // Clearing first keeps the counts at 0 and the pointers null when the box is absent or a
    // feature list is empty.
    std::memset(&info->rreq, 0, sizeof(info->rreq));
    if (info->containsRreqBox) {
        const ReaderRequirement_Box& r = jp2.readerRequirements;
        info->rreq.maskLength = r.maskLength;
        info->rreq.fullyUnderstandMask = r.fullyUnderstandMask;
        info->rreq.decodeCompletelyMask = r.decodeCompletelyMask;
        info->rreq.standardFeatureCount = uint32_t(r.standardFeatures.size());
        if (!r.standardFeatures.empty()) {
            info->rreq.standardFeatures = new uint16_t[r.standardFeatures.size()];
            info->rreq.standardFeatureMasks = new uint64_t[r.standardFeatures.size()];
            // Features and masks are parallel arrays: mask i belongs to feature i, and the feature
            // count bounds both.
            for (size_t i = 0; i < r.standardFeatures.size(); ++i) {
                info->rreq.standardFeatures[i] = r.standardFeatures[i];
                info->rreq.standardFeatureMasks[i] = r.standardFeatureMasks[i];
            }
        }
        info->rreq.vendorFeatureCount = uint32_t(r.vendorFeatures.size());
        if (!r.vendorFeatures.empty()) {
            info->rreq.vendorFeatures = new lumoJ2kUuid_t[r.vendorFeatures.size()];
            info->rreq.vendorFeatureMasks = new uint64_t[r.vendorFeatures.size()];
            for (size_t i = 0; i < r.vendorFeatures.size(); ++i) {
                info->rreq.vendorFeatures[i] = r.vendorFeatures[i];
                info->rreq.vendorFeatureMasks[i] = r.vendorFeatureMasks[i];
            }
        }
    }
    info->uuidBoxes = nullptr;
    if (info->uuidBoxesCount > 0) {
        info->uuidBoxes = new lumoJ2kUuidBox_t[info->uuidBoxesCount]();
        for (uint32_t i = 0; i < info->uuidBoxesCount; ++i) {
            const UUID_Box& src = jp2.uuidBoxes[i];
            info->uuidBoxes[i].uuid = src.uuid;
            info->uuidBoxes[i].dataLength = uint32_t(src.data.size());
            info->uuidBoxes[i].data = src.data.empty() ? nullptr : new unsigned char[src.data.size()];
            if (!src.data.empty()) std::memcpy(info->uuidBoxes[i].data, src.data.data(), src.data.size());
        }
    }
    std::memset(&info->uinf, 0, sizeof(info->uinf));
    if (info->containsUuidInfoBox) {
        const UUID_Info_Box& u = jp2.uuidInfo;
        info->uinf.uuidCount = uint32_t(u.uuids.size());
        if (!u.uuids.empty()) {
            info->uinf.uuids = new lumoJ2kUuid_t[u.uuids.size()];
            for (size_t i = 0; i < u.uuids.size(); ++i) info->uinf.uuids[i] = u.uuids[i];
        }
        info->uinf.urlVersion = u.urlVersion;
        info->uinf.urlFlags = u.urlFlags;
        info->uinf.urlLength = uint32_t(u.url.size());
        // The URL is copied without a terminator, so readers must rely on urlLength and not treat
        // it as a C string.
        if (!u.url.empty()) {
            info->uinf.url = new char[u.url.size()];
            std::memcpy(info->uinf.url, u.url.data(), u.url.size());
        }
    }
    const std::string text = decoder.Comment();
    info->comment = text.empty() ? nullptr : CopyText(text);
    // Unlike the label lengths, this excludes the terminator: "abc" gives 3 although CopyText
    // allocated 4 bytes.
    info->commentLength = uint32_t(text.size());
}
}  // namespace

void GetHeaderInfo(lumoJ2kImageInfo_t* info, const unsigned char* stream, size_t size) {
    J2KDecoderTrace trace(j2kDecoderTrace);
    // A null stream is accepted only together with size 0. This throw happens outside the try
    // block, so it writes no trace message.
    if (info == nullptr || (stream == nullptr && size != 0)) LUMO_THROW(LUMO_INVALID_VALUE);
    lumoDecoderJ2kStaticParametersInternal_t parameters;
    try {
        UnmanagedMemoryStream input(stream, size);
        BinaryReader reader(&input);
        FileFormatJP2_Reader jp2Reader(&reader, &parameters);
        // Read must come before the HeaderDecoder is built: it leaves the shared reader on the
        // first codestream byte, where header decoding continues. The returned header belongs to
        // this function, and being declared before decoder it is destroyed after it.
        std::unique_ptr<HeaderJP2> jp2(jp2Reader.Read());
        HeaderDecoder decoder(jp2.get(), &reader, &parameters);
        std::unique_ptr<Image> image(decoder.GetImage());
        image->SetTileComponentsParameters();
        Fill(info, *jp2, decoder, *image, size);
    } catch (const JP2Exception& e) {
        trace.WriteMessage("Unable to decode codestream header. See the message below:");
        trace.WriteMessage(e.Message());
        // Format refusals reach the caller as LUMO_INVALID_FORMAT, with the detailed text going
        // only to the trace. A throw from this handler is not caught by the handlers below it.
        LUMO_THROW(LUMO_INVALID_FORMAT);
    } catch (const lumoException&) {
        // Library exceptions keep their original status and pass through without a trace message.
        throw;
    } catch (...) {
        trace.WriteMessage("Unable to decode codestream header. Unknown error.");
        // Anything else, such as std::bad_alloc, is traced and rethrown with its type unchanged.
        throw;
    }
}

}  // namespace j2k
