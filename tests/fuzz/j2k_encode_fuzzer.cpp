// j2k_encode_fuzzer.cpp - libFuzzer target of the JPEG 2000 encoder: a picture of any size, surface format and content
// with any encoder parameters in their documented ranges (code-block sides, levels, tiles, component transform and
// subsampling, bit-depth caps, quality, target size, JP2 boxes, comment, a buffer too small), all read from the
// input, encoded and decoded again by the decoder: every status is an answer, never a crash, a leak or a write
// outside a buffer; whatever the encoder writes whole the decoder reads at the picture's size, and a lossless stream
// gives back every sample. A picture of one tile also goes through the batch calls, with a refused single picture
// between adding and coding, and comes out as the same stream
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumo/lumoEncoderJ2k.h"
#include "lumoSDK.h"

namespace {

struct SurfaceKind {
    lumoSurfaceFormat_t format;
    int channels, bits;
};

// Every surface format the encoder takes.
constexpr SurfaceKind kKinds[] = {
    {LUMO_I8, 1, 8},   {LUMO_I10, 1, 10}, {LUMO_I12, 1, 12},   {LUMO_I14, 1, 14},   {LUMO_I16, 1, 16},
    {LUMO_RGB8, 3, 8}, {LUMO_BGR8, 3, 8}, {LUMO_RGB12, 3, 12}, {LUMO_RGB16, 3, 16},
};

constexpr int kMaxSide = 72;

[[noreturn]] void Fail(const char* what, const lumoEncoderJ2kStaticParameters_t& s, const SurfaceKind& k, int w,
                       int h) {
    std::fprintf(stderr,
                 "j2k_encode_fuzzer: %s (format %d, %d x %d, lossless %d, levels %d, code-block %d x %d, tiles %d x "
                 "%d, noMCT %d, output depth %d, surface depth %d)\n",
                 what, int(k.format), w, h, int(s.lossless), s.dwtLevels, s.codeblockWidth, s.codeblockHeight,
                 s.tileWidth, s.tileHeight, int(s.noMCT), s.outputBitDepth, s.overwriteSurfaceBitDepth);
    std::abort();
}

void FreeInfo(lumoJ2kImageInfo_t& info) {
    delete[] info.components;
    delete[] info.comment;
    for (uint32_t i = 0; i < info.asocBoxesCount; ++i) {
        lumoJ2kAsocBox_t& box = info.asocBoxes[i];
        delete[] box.children;
        for (uint32_t n = 0; n < box.labelCount; ++n) delete[] box.labels[n];
        delete[] box.labels;
        delete[] box.labelLengths;
        for (uint32_t n = 0; n < box.xmlCount; ++n) delete[] box.xmlTexts[n];
        delete[] box.xmlTexts;
        delete[] box.xmlLengths;
    }
    delete[] info.asocBoxes;
    for (uint32_t i = 0; i < info.uuidBoxesCount; ++i) delete[] info.uuidBoxes[i].data;
    delete[] info.uuidBoxes;
    delete[] info.rreq.standardFeatures;
    delete[] info.rreq.standardFeatureMasks;
    delete[] info.rreq.vendorFeatures;
    delete[] info.rreq.vendorFeatureMasks;
    delete[] info.uinf.uuids;
    delete[] info.uinf.url;
    std::memset(&info, 0, sizeof(info));
}

// Decodes a whole stream with a decoder planned from its own header information; the samples of the picture
// (interleaved, components in stream order) and its size, or false when the decoder refuses it.
bool DecodeBack(std::vector<unsigned char> stream, std::vector<uint32_t>* samples, int* width, int* height,
                int* channels) {
    lumoJ2kImageInfo_t info;
    std::memset(&info, 0, sizeof(info));
    if (lumoDecoderJ2kPredecode(&info, stream.data(), stream.size()) != LUMO_OK) return false;
    bool ok = false;
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (lumoDecoderJ2kCreate(&handle, &sp, info.width, info.height, 1, &surface) == LUMO_OK) {
        lumoDecoderJ2kReport_t report{};
        if (lumoDecoderJ2kTransform(handle, nullptr, stream.data(), stream.size(), 0, &report) == LUMO_OK &&
            report.width > 0) {
            lumoExportToHostHandle_t e = nullptr;
            lumoSurfaceFormat_t fmt;
            if (lumoExportToHostCreate(&e, &fmt, surface) == LUMO_OK) {
                const int n = fmt == LUMO_RGB8 || fmt == LUMO_RGB12 || fmt == LUMO_RGB16 ? 3 : 1;
                const int bytes = fmt == LUMO_I8 || fmt == LUMO_RGB8 ? 1 : 2;
                std::vector<unsigned char> raw(size_t(report.width) * report.height * n * bytes);
                lumoExportParameters_t x{LUMO_CONVERT_NONE};
                if (lumoExportToHostCopy(e, raw.data(), report.width, report.width * n * bytes, report.height, &x) ==
                    LUMO_OK) {
                    samples->resize(size_t(report.width) * report.height * n);
                    for (size_t i = 0; i < samples->size(); ++i)
                        (*samples)[i] = bytes == 1 ? raw[i] : uint32_t(raw[2 * i] | raw[2 * i + 1] << 8);
                    *width = int(report.width);
                    *height = int(report.height);
                    *channels = n;
                    ok = true;
                }
                lumoExportToHostDestroy(e);
            }
        }
        delete[] report.comment;
        lumoDecoderJ2kDestroy(handle);
    }
    FreeInfo(info);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::twoDeviceWorkers();
    vevoRizParameters* record = nullptr;
    if (lumoInit(1, true) != LUMO_OK || lumoGetSdkParametersHandle(&record) != LUMO_OK ||
        lumoEncoderJ2kLibraryInit(record) != LUMO_OK || lumoDecoderJ2kLibraryInit(record) != LUMO_OK) {
        std::fprintf(stderr, "j2k_encode_fuzzer: the SDK or the JPEG 2000 libraries did not start\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const SurfaceKind kind = kKinds[in.ConsumeIntegralInRange<size_t>(0, sizeof(kKinds) / sizeof(kKinds[0]) - 1)];
    const int w = in.ConsumeIntegralInRange<int>(1, kMaxSide), h = in.ConsumeIntegralInRange<int>(1, kMaxSide);
    lumoEncoderJ2kStaticParameters_t s{};
    s.lossless = in.ConsumeBool();
    s.dwtLevels = in.ConsumeIntegralInRange<int32_t>(0, 32);
    s.codeblockWidth = 8 << in.ConsumeIntegralInRange<int>(0, 3);
    s.codeblockHeight = 8 << in.ConsumeIntegralInRange<int>(0, 3);
    // Tiles of at least 4 samples a side (0: one tile); a few hundred at most.
    s.tileWidth = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(4, kMaxSide);
    s.tileHeight = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(4, kMaxSide);
    s.noMCT = in.ConsumeBool();
    const bool subsample = kind.channels == 3 && in.ConsumeBool();
    s.ss1_x = s.ss1_y = 1;
    s.ss2_x = s.ss3_x = subsample ? in.ConsumeIntegralInRange<int32_t>(1, 2) : 1;
    s.ss2_y = s.ss3_y = subsample ? in.ConsumeIntegralInRange<int32_t>(1, 2) : 1;
    s.yuvSubsampledFormat = subsample && in.ConsumeBool();
    // A cap of the coded depth (at least 8) or none.
    s.outputBitDepth = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(8, 16) : 0;
    s.overwriteSurfaceBitDepth = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(8, 16) : 0;
    s.maxQuality = in.ConsumeFloatingPointInRange<float>(0.01f, 150.0f);
    s.info = in.ConsumeBool();
    s.tier2Threads = in.ConsumeIntegralInRange<int32_t>(0, 4);
    lumoEncoderJ2kDynamicParameters_t dyn{};
    dyn.writeHeader = in.ConsumeBool();
    dyn.qualityCoefficient = in.ConsumeFloatingPointInRange<float>(0.001f, s.maxQuality);
    const int bytesPerSample = kind.bits > 8 ? 2 : 1;
    const size_t rawSize = size_t(w) * size_t(h) * size_t(kind.channels) * size_t(bytesPerSample);
    dyn.targetStreamSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(1, int64_t(rawSize) + 1024) : 0;
    // The output buffer: room for any stream, or a small one the writer must stop at.
    const size_t capacity =
        in.ConsumeBool() ? rawSize * 2 + 4096 : in.ConsumeIntegralInRange<size_t>(0, rawSize / 2 + 256);
    std::string comment;
    lumoJ2kHeaderParameters_t header{};
    if (in.ConsumeBool()) {
        comment = in.ConsumeRandomLengthString(64);
        header.comment = comment.c_str();
        header.commentLength = uint32_t(comment.size());
        dyn.headerParameters = &header;
    }

    // The picture: the rest of the input as samples (a small xorshift fills in where it ends), kept to the depth.
    std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    std::vector<uint32_t> samples(size_t(w) * size_t(h) * size_t(kind.channels));
    uint32_t x = 2463534242u ^ uint32_t(bytes.size());
    const uint32_t mask = (1u << kind.bits) - 1;
    for (size_t i = 0; i < samples.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        uint32_t v = x;
        if (!bytes.empty())
            v = (uint32_t(bytes[(2 * i) % bytes.size()]) << 8 | bytes[(2 * i + 1) % bytes.size()]) ^
                (i >= bytes.size() / 2 ? x : 0u);
        samples[i] = v & mask;
    }
    std::vector<unsigned char> host(rawSize);
    for (size_t i = 0; i < samples.size(); ++i) {
        if (bytesPerSample == 1) {
            host[i] = uint8_t(samples[i]);
        } else {
            host[2 * i] = uint8_t(samples[i]);
            host[2 * i + 1] = uint8_t(samples[i] >> 8);
        }
    }

    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* source = nullptr;
    if (lumoImportFromHostCreate(&import, kind.format, unsigned(w), unsigned(h), &source) != LUMO_OK)
        Fail("the import did not start", s, kind, w, h);
    const unsigned pitch = unsigned(size_t(w) * size_t(kind.channels) * size_t(bytesPerSample));
    if (lumoImportFromHostCopy(import, host.data(), unsigned(w), pitch, unsigned(h)) != LUMO_OK)
        Fail("the import failed", s, kind, w, h);
    lumoEncoderJ2kHandle_t encoder = nullptr;
    std::vector<unsigned char> stream(capacity);
    lumoEncoderJ2kOutput_t out{stream.data(), stream.size(), 0, false};
    bool written = false;
    if (lumoEncoderJ2kCreate(&encoder, &s, kind.format, unsigned(w), unsigned(h), 1, source) == LUMO_OK) {
        lumoEncoderJ2kReport_t report{};
        written = lumoEncoderJ2kTransform(encoder, &dyn, unsigned(w), unsigned(h), &out, &report) == LUMO_OK;
        if (written && out.streamSize > stream.size()) Fail("the stream size passes the buffer", s, kind, w, h);
        // A picture of one tile goes the batch road too, with a single picture asked for between adding and
        // coding: that one is refused and changes nothing, and the batch writes the same stream.
        const bool oneTile = (s.tileWidth == 0 || s.tileWidth >= w) && (s.tileHeight == 0 || s.tileHeight >= h);
        if (written && oneTile) {
            if (lumoEncoderJ2kAddImageToBatch(encoder, &dyn, unsigned(w), unsigned(h)) != LUMO_OK)
                Fail("a picture of one tile was not added to the batch", s, kind, w, h);
            std::vector<unsigned char> other(capacity, 0x5A);
            lumoEncoderJ2kOutput_t between{other.data(), other.size(), 7, false};
            if (lumoEncoderJ2kTransform(encoder, &dyn, unsigned(w), unsigned(h), &between, &report) !=
                    LUMO_UNAPPLICABLE_OPERATION ||
                between.streamSize != 7)
                Fail("a single picture was encoded while a batch picture waited to be coded", s, kind, w, h);
            lumoEncoderJ2kOutput_t batched{other.data(), other.size(), 0, false};
            if (lumoEncoderJ2kTransformBatch(encoder, &batched, &report) != LUMO_OK)
                Fail("the batch did not code its picture", s, kind, w, h);
            if (batched.streamSize != out.streamSize || batched.truncated != out.truncated ||
                (out.streamSize > 0 && std::memcmp(other.data(), stream.data(), size_t(out.streamSize)) != 0))
                Fail("the batch wrote another stream than Transform", s, kind, w, h);
            int left = -1;
            if (lumoEncoderJ2kGetNextEncodedImage(encoder, &batched, &report, &left) != LUMO_OK || left != 0 ||
                batched.streamSize != 0)
                Fail("the batch held more than its picture", s, kind, w, h);
        }
    }
    if (encoder != nullptr) lumoEncoderJ2kDestroy(encoder);
    lumoImportFromHostDestroy(import);
    if (!written || out.truncated) return 0;

    // What the encoder wrote whole, the decoder reads. (J2K_ENCODE_FUZZER_STREAM names a file for the stream when a
    // finding is looked into.)
    stream.resize(out.streamSize);
    if (const char* keep = std::getenv("J2K_ENCODE_FUZZER_STREAM")) {
        if (FILE* f = std::fopen(keep, "wb")) {
            if (!stream.empty()) std::fwrite(stream.data(), 1, stream.size(), f);
            std::fclose(f);
        }
    }
    std::vector<uint32_t> decoded;
    int dw = 0, dh = 0, dc = 0;
    if (!DecodeBack(stream, &decoded, &dw, &dh, &dc)) Fail("the decoder refused the encoder's stream", s, kind, w, h);
    if (dw != w || dh != h) Fail("the decoded picture has another size", s, kind, w, h);
    // A lossless stream of every sample at its own depth gives every sample back.
    const bool capped = (s.outputBitDepth > 0 && s.outputBitDepth < kind.bits) ||
                        (s.overwriteSurfaceBitDepth > 0 && s.overwriteSurfaceBitDepth < kind.bits);
    const bool resampled = s.yuvSubsampledFormat || s.ss2_x * s.ss2_y > 1;
    const bool whole = s.lossless && dyn.targetStreamSize == 0 && !capped && !resampled;
    if (!whole) return 0;
    if (dc != kind.channels) Fail("the lossless picture has another component count", s, kind, w, h);
    for (size_t p = 0; p < size_t(w) * size_t(h); ++p)
        for (int c = 0; c < kind.channels; ++c) {
            // The SDK holds a BGR8 picture as RGB8: the stream's components are R, G and B.
            const int from = kind.format == LUMO_BGR8 ? 2 - c : c;
            if (decoded[p * size_t(dc) + size_t(c)] != samples[p * size_t(kind.channels) + size_t(from)])
                Fail("the lossless round trip changed a sample", s, kind, w, h);
        }
    return 0;
}
