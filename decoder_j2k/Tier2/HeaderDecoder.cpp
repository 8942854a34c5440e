// HeaderDecoder.cpp - main and tile-part header reading (ISO/IEC 15444-1 Annex A)
#include "Tier2/HeaderDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "FileFormatJP2Reader.h"
#include "J2kExceptions.h"
#include "Util/ConsoleUtil.h"

namespace j2k {

namespace {
std::string Num(long long v) { return std::to_string(v); }
constexpr int kMaxBitDepth = 38;
constexpr int kMaxTiles = 65535;  // Isot is 16 bits and 65535 is not a tile index
}  // namespace

// Builds the whole main header during construction. A first pass walks the markers up to the first
// SOT and only stores the raw segments. A second pass, ReadFoundMainMarkerSegments, parses them in
// a fixed order, so a segment may come before one it depends on. Tile-part headers use the same
// two passes through ExtractTilePartMarkerSegment and ReadFoundTilePartMarkerSegment, with
// ResetHeaderMarkers clearing the shared flags, counters and store. The Image belongs to this
// object until GetImage hands it out.
HeaderDecoder::HeaderDecoder(HeaderJP2* h, BinaryReader* r, lumoDecoderJ2kStaticParametersInternal_t* p)
    : header(h), reader(r), parameters(p), image(new Image(h)), store(0, 1.0f), trace(j2kDecoderTrace) {
    try {
        Stream* s = reader->BaseStream();
        startPosition = s->Position();
        if (reader->ReadUInt16BE() != 0xFF4F)
            throw JP2Exception("SOC marker segment is not present at the beginning of the codestream");
        // The loop ends at the first SOT or when the input runs out. The second case leaves MK_SOT
        // unset, which is how the check after the loop recognises a cut header.
        while (s->Position() < s->Length()) {
            const unsigned short marker = reader->ReadUInt16BE();
            ExtractMainMarkerSegment(marker);
            if (markers & MK_SOT) break;
        }
        // Steps back over the two bytes of the SOT marker just consumed, so that the tile-part
        // reading which follows starts on the marker itself. The main header length measured below
        // therefore does not count SOT.
        s->Seek(-2, Current);
        // A usable main header holds SIZ, COD and QCD and ends at the first SOT.
        if (!(markers & MK_SOT)) throw JP2Exception("Main header is cut short: no tile-part follows it");
        if (!(markers & MK_SIZ) || !(markers & MK_COD) || !(markers & MK_QCD))
            throw JP2Exception("Main header lacks a SIZ, COD or QCD marker segment");
        // Parsing works on stored copies of the segments and does not move the input stream, so
        // the position used for the length on the next statement is still that of the SOT marker.
        ReadFoundMainMarkerSegments();
        mainHeaderLength = int(s->Position() - startPosition);
    } catch (...) {
        // A constructor that throws does not run its own destructor, so the raw image pointer has
        // to be released here before the exception goes on.
        delete image;
        image = nullptr;
        throw;
    }
}

HeaderDecoder::~HeaderDecoder() {
    // Once GetImage has been called the caller owns the image, and deleting it here as well would
    // free it twice.
    if (!imageHandedOut_) delete image;
}

// Transfers ownership with the pointer: after the first call the destructor leaves the image
// alone. The decoder keeps its own pointer and goes on writing tile headers through it, so the
// image must outlive any further header reading.
Image* HeaderDecoder::GetImage() {
    imageHandedOut_ = true;
    return image;
}

// Copies one marker segment into the store under its name, for Take to fetch later. The reader
// must stand just after the marker code. The length field counts its own two bytes but not the
// marker, so a value below 2 is impossible and a value of 2 means an empty payload.
void HeaderDecoder::Store(const std::string& name, BinaryReader* r) {
    const uint64_t position = r->BaseStream()->Position();
    const uint16_t length = r->ReadUInt16BE();
    if (length < 2) throw JP2Exception("Invalid length of marker segment " + name);
    std::vector<unsigned char> bytes(length, 0);
    // The two length bytes are put back at the front, big-endian, so the stored copy has the
    // layout of the segment in the stream; Take reads the length from there.
    bytes[0] = uint8_t(length >> 8);
    bytes[1] = uint8_t(length);
    if (length > 2) r->Read(bytes.data(), 2, size_t(length - 2));
    if (parameters && parameters->printMarkerPositions)
        std::printf("Found marker %s pos %lld len %d.\n", name.c_str(), (long long)position, int(length));
    std::string key = name;
    store.Insert(key, bytes, true);
}

void HeaderDecoder::Skip(BinaryReader* r) {
    const uint16_t length = r->ReadUInt16BE();
    if (length < 2) throw JP2Exception("Invalid length of marker segment");
    // The length field has already been consumed and counts itself, so length - 2 bytes remain: a
    // segment of length 10 is left by moving 8 bytes forward.
    r->BaseStream()->Seek(length - 2, Current);
}

// Fetches a stored segment and wraps it in a stream and reader of its own. The reader is left just
// past the length field, so the Read methods start on the first payload byte, while s.length still
// holds the full value including those two bytes.
HeaderDecoder::Segment HeaderDecoder::Take(const std::string& name) {
    Segment s;
    std::vector<unsigned char>* stored = nullptr;
    try {
        // The store reports an unknown key by throwing a C string. It is turned into a
        // JP2Exception so that callers have to handle one kind of header failure.
        stored = &store[name.c_str()];
    } catch (const char*) {
        // The header's counts name a segment it did not bring: the header is malformed.
        throw JP2Exception("Marker segment " + name + " counted in the header is missing");
    }
    std::vector<unsigned char>& bytes = *stored;
    s.length = (uint32_t(bytes[0]) << 8) | bytes[1];
    s.stream.reset(new ManagedMemoryStream(bytes, true));
    s.reader.reset(new BinaryReader(s.stream.get()));
    s.reader->ReadUInt16BE();
    return s;
}

// Called when a parser is done with its segment: bytes still unread mean the length field and the
// content disagree, which is reported but tolerated. A parser that ignores its payload on purpose
// must seek to the end first, as ReadCRG and ReadCOM do, or it would raise this warning.
void HeaderDecoder::CheckMarkerLength(Segment& s, const char* label) {
    if (s.stream->Position() < s.stream->Length())
        Warn(std::string("Warning: ") + label + " length is short. Trying to continue");
}

// Component indices in COC, RGN and QCC take one byte for up to 256 components and two bytes above
// that. The image's component count must therefore be settled, which is why SIZ is parsed before
// any of them.
int HeaderDecoder::ReadComponentIndex(BinaryReader* r) {
    return image->componentCount <= 256 ? uint8_t(r->ReadByte()) : int(r->ReadUInt16BE());
}

// First pass over the main header: checks that the marker may occur here, records it in the flags
// and stores its segment without interpreting it. Segments that may repeat get a running number in
// their key, so the second COC is stored as COC1 and the counter ends up as the number of segments
// to take back.
void HeaderDecoder::ExtractMainMarkerSegment(unsigned short marker) {
    // No flag is set until the first segment has been accepted, so an empty flag set identifies
    // the first marker after SOC.
    if (markers == 0 && marker != 0xFF51)
        throw JP2Exception("First marker after SOC must be SIZ " + ConsoleUtil::HexNumberToString(marker, 2));
    switch (marker) {
        case 0xFF51:
            if (markers & MK_SIZ) throw JP2Exception("More than one SIZ flag found in main header");
            markers |= MK_SIZ;
            Store("SIZ", reader);
            break;
        case 0xFF52:
            if (markers & MK_COD) throw JP2Exception("More than one COD marker found in main header");
            markers |= MK_COD;
            Store("COD", reader);
            break;
        case 0xFF53:
            markers |= MK_COC;
            Store("COC" + Num(cocCount++), reader);
            break;
        case 0xFF55:
            markers |= MK_TLM;
            Store("TLM" + Num(tlmCount++), reader);
            break;
        case 0xFF57:
            if (markers & MK_PLM) throw JP2Exception("More than one PLM marker found in main header");
            Warn("Warning: PLM marker segment found but not used");
            // The segment's content is not parsed, but the flag matters later: it survives
            // ResetHeaderMarkers and makes a PLT marker in a tile-part header an error.
            markers |= MK_PLM;
            Store("PLM", reader);
            break;
        case 0xFF58:
            throw JP2Exception("Unexpected PLT marker found in main header");
        case 0xFF5C:
            if (markers & MK_QCD) throw JP2Exception("More than one QCD marker found in main header");
            markers |= MK_QCD;
            Store("QCD", reader);
            break;
        case 0xFF5D:
            markers |= MK_QCC;
            Store("QCC" + Num(qccCount++), reader);
            break;
        case 0xFF5E:
            markers |= MK_RGN;
            Store("RGN" + Num(rgnCount++), reader);
            break;
        case 0xFF5F:
            if (markers & MK_POC) throw JP2Exception("More than one POC marker segment found in main header");
            markers |= MK_POC;
            Store("POC", reader);
            break;
        case 0xFF60:
            markers |= MK_PPM;
            Store("PPM" + Num(ppmCount++), reader);
            break;
        case 0xFF61:
            throw JP2Exception("Unexpected PPT marker found in main header");
        case 0xFF63:
            if (markers & MK_CRG) throw JP2Exception("More than one CRG marker found in main header");
            markers |= MK_CRG;
            Store("CRG", reader);
            break;
        case 0xFF64:
            markers |= MK_COM;
            Store("COM" + Num(comCount++), reader);
            break;
        case 0xFF90:
            if (markers & MK_SOT) throw JP2Exception("More than one SOT marker found right after main or tile header");
            // SOT is only noted, not stored: the flag stops the constructor's loop, and the
            // segment itself is left to be read as the start of the first tile-part.
            markers |= MK_SOT;
            break;
        case 0xFF92:
            throw JP2Exception("Unexpected EPH marker found in main header");
        case 0xFF93:
            throw JP2Exception("SOD found in main header");
        case 0xFFD9:
            throw JP2Exception("EOC found in main header");
        default:
            if (parameters && parameters->verbose) {
                char text[256];
                std::snprintf(text, sizeof(text), "Warning: Not recognized marker segment (0x%X) in main header!",
                              marker);
                Warn(text);
            }
            // An unknown marker is taken to be followed by a length field, which allows the walk
            // to go on at the next marker. The warning depends on the verbose setting, the
            // skipping does not.
            Skip(reader);
            break;
    }
}

// Second pass over the main header. The order is that of the dependencies, not of the stream: SIZ
// creates the components that the others write to, COD sets the decomposition levels QCD needs to
// know how many subbands to read, and COC must come before QCC because it can change those levels
// for one component.
void HeaderDecoder::ReadFoundMainMarkerSegments() {
    image->mainMarkers = markers;
    if (markers & MK_SIZ) {
        Segment s = Take("SIZ");
        ReadSIZ(s);
    }
    for (int i = 0; (markers & MK_COM) && i < comCount; ++i) {
        Segment s = Take("COM" + Num(i));
        ReadCOM(s);
    }
    if (markers & MK_CRG) {
        Segment s = Take("CRG");
        ReadCRG(s);
    }
    if (markers & MK_COD) {
        Segment s = Take("COD");
        ReadCOD(s, true, 0, 0);
    }
    for (int i = 0; (markers & MK_COC) && i < cocCount; ++i) {
        Segment s = Take("COC" + Num(i));
        ReadCOC(s, true, 0, 0);
    }
    for (int i = 0; (markers & MK_RGN) && i < rgnCount; ++i) {
        Segment s = Take("RGN" + Num(i));
        ReadRGN(s, true, 0, 0);
    }
    if (markers & MK_QCD) {
        Segment s = Take("QCD");
        ReadQCD(s, true, 0, 0);
    }
    for (int i = 0; (markers & MK_QCC) && i < qccCount; ++i) {
        Segment s = Take("QCC" + Num(i));
        ReadQCC(s, true, 0, 0);
    }
    if (markers & MK_POC) {
        Segment s = Take("POC");
        ReadPOC(s, true, 0, 0);
    }
    for (int i = 0; (markers & MK_PPM) && i < ppmCount; ++i) {
        Segment s = Take("PPM" + Num(i));
        ReadPPM(s);
    }
    for (int i = 0; (markers & MK_TLM) && i < tlmCount; ++i) {
        Segment s = Take("TLM" + Num(i));
        ReadTLM(s);
    }
    if (parameters && parameters->dumpMainHeader) std::printf("Main header:\n%s", dumpText.c_str());
}

// Prepares the flags, counters and store for the next tile-part header. Without it a COD in a
// second header would count as a duplicate, and segment numbers would not restart at 0. PLM and
// PPM flags stay because they describe the whole codestream; ppmCount also stays, since
// SetTileOfTileParts and GetPackedPacketHead still rely on it.
void HeaderDecoder::ResetHeaderMarkers() {
    markers &= (MK_PLM | MK_PPM);
    cocCount = comCount = rgnCount = qccCount = 0;
    if (store.Count() > 0) store.Clear();
}

// First pass over a tile-part header, with the same scheme as the main header: validate, flag,
// store. SOD is the marker that sets MK_SOD and has no segment to store. The tile and tile-part
// numbers are used to index the PPT counts, so they must be valid for the image before this is
// called.
void HeaderDecoder::ExtractTilePartMarkerSegment(unsigned short marker, BinaryReader* r, int tile, int tilePart) {
    switch (marker) {
        case 0xFF51:
            throw JP2Exception("SIZ found in tile-part header");
        case 0xFF52:
            if (markers & MK_COD) throw JP2Exception("More than one COD marker found in tile-part header");
            markers |= MK_COD;
            Store("COD", r);
            break;
        case 0xFF53:
            markers |= MK_COC;
            Store("COC" + Num(cocCount++), r);
            break;
        case 0xFF55:
            throw JP2Exception("TLM found in tile-part header");
        case 0xFF57:
            throw JP2Exception("PLM found in tile-part header");
        case 0xFF58:
            // Packet lengths may be given in the main header (PLM) or in the tile-parts (PLT), and
            // a codestream carrying both is refused. A lone PLT is skipped, as its lengths are not
            // used.
            if (markers & MK_PLM) throw JP2Exception("PLT marker found even though PLM marker found in main header");
            Skip(r);
            break;
        case 0xFF5C:
            if (markers & MK_QCD) throw JP2Exception("More than one QCD marker found in tile-part header");
            markers |= MK_QCD;
            Store("QCD", r);
            break;
        case 0xFF5D:
            markers |= MK_QCC;
            Store("QCC" + Num(qccCount++), r);
            break;
        case 0xFF5E:
            markers |= MK_RGN;
            Store("RGN" + Num(rgnCount++), r);
            break;
        case 0xFF5F:
            if (markers & MK_POC) throw JP2Exception("More than one POC marker segment found in tile-part header");
            markers |= MK_POC;
            Store("POC", r);
            break;
        case 0xFF60:
            throw JP2Exception("PPM found in tile-part header");
        case 0xFF61: {
            // Has to be taken before the flag is set on the next statement: it tells the first PPT
            // of this header from the ones that follow it.
            const bool firstInHeader = !(markers & MK_PPT);
            markers |= MK_PPT;
            // The PPT tables are created on first use, one list per tile, so a codestream without
            // PPT segments pays nothing for them.
            if (pptCount.empty()) pptCount.resize(size_t(image->tileCount));
            std::vector<int32_t>& counts = pptCount[size_t(tile)];
            // A tile-part count that is not known yet may stand as 0, so at least one tile-part is
            // assumed. With an announced count of 3, tile-parts 0 to 2 are accepted and 3 is
            // refused below.
            const int tileParts = std::max(tilePartCounts[size_t(tile)], 1);
            if (counts.empty()) counts.resize(size_t(tileParts));
            // The tile's list holds the tile-parts its SOT segments announce (a count that grows,
            // as an unknown one does, grows it); a tile-part beyond them has no place in it.
            if (tilePart >= tileParts)
                throw JP2Exception("PPT marker segment in tile-part " + Num(tilePart) + " of tile " + Num(tile) +
                                   ", which has " + Num(tileParts) + " tile-parts");
            if (size_t(tilePart) >= counts.size()) counts.resize(size_t(tileParts));
            // A tile-part's PPT segments all stand in its one header: segments already counted
            // for it came in an earlier header (a tile-part that comes twice, or whose tile index
            // was changed into another tile's), and their numbers would not match the store.
            if (firstInHeader && counts[size_t(tilePart)] > 0)
                throw JP2Exception("PPT marker segment of tile-part " + Num(tilePart) + " of tile " + Num(tile) +
                                   " found in a second header of that tile-part");
            // The count so far is also the segment's number within this tile-part. It starts at 0
            // for each header, which matches the names ReadFoundTilePartMarkerSegment asks for
            // when it takes segments 0 to count - 1.
            Store("PPT" + Num(counts[size_t(tilePart)]), r);
            ++counts[size_t(tilePart)];
            break;
        }
        case 0xFF63:
            throw JP2Exception("CRG marker found in tile-part header");
        case 0xFF64:
            markers |= MK_COM;
            Store("COM" + Num(comCount++), r);
            break;
        case 0xFF90:
            throw JP2Exception("New SOT found in tile-part header");
        case 0xFF93:
            markers |= MK_SOD;
            break;
        case 0xFFD9:
            throw JP2Exception("EOC found in tile-part header");
        default:
            if (marker == 0xFF92) {
                Warn("Warning: tile-part corrupted (tile " + Num(tile) + " part " + Num(tilePart) + ")");
            } else if (parameters && parameters->verbose) {
                char text[256];
                std::snprintf(text, sizeof(text),
                              "Warning: Not recognized marker segment (0x%X) in tile-part header of tile %d", marker,
                              tile);
                Warn(text);
            }
            Skip(r);
            break;
    }
}

// Second pass over a tile-part header. COD comes before COC, and QCD before QCC, so that a
// component's own values are written after ApplyTileCoding and ApplyTileQuantization have run for
// the tile and are the ones that stand. The coding segments also precede the quantisation ones,
// which need the decomposition levels.
void HeaderDecoder::ReadFoundTilePartMarkerSegment(int tile, int tilePart) {
    // Assigned, not merged: after several tile-parts the tile holds the flags of the last header
    // read.
    image->tiles[tile]->markers = markers;
    if (markers & MK_COD) {
        Segment s = Take("COD");
        ReadCOD(s, false, tile, tilePart);
    }
    for (int i = 0; (markers & MK_COC) && i < cocCount; ++i) {
        Segment s = Take("COC" + Num(i));
        ReadCOC(s, false, tile, tilePart);
    }
    for (int i = 0; (markers & MK_RGN) && i < rgnCount; ++i) {
        Segment s = Take("RGN" + Num(i));
        ReadRGN(s, false, tile, tilePart);
    }
    if (markers & MK_QCD) {
        Segment s = Take("QCD");
        ReadQCD(s, false, tile, tilePart);
    }
    for (int i = 0; (markers & MK_QCC) && i < qccCount; ++i) {
        Segment s = Take("QCC" + Num(i));
        ReadQCC(s, false, tile, tilePart);
    }
    if (markers & MK_POC) {
        Segment s = Take("POC");
        ReadPOC(s, false, tile, tilePart);
    }
    for (int i = 0; (markers & MK_COM) && i < comCount; ++i) {
        Segment s = Take("COM" + Num(i));
        ReadCOM(s);
    }
    // The count tables are created only when a PPT is met, so both dimensions are checked before
    // they are indexed.
    if ((markers & MK_PPT) && size_t(tile) < pptCount.size() && size_t(tilePart) < pptCount[size_t(tile)].size()) {
        for (int i = 0; i < pptCount[size_t(tile)][size_t(tilePart)]; ++i) {
            Segment s = Take("PPT" + Num(i));
            ReadPPT(s, tile, tilePart);
        }
    }
    if (parameters && parameters->dumpTilePartHeaders) {
        std::printf("\nHeader of tile %d, tile-part %d:\n", tile, tilePart);
        std::printf("%s", dumpText.c_str());
        dumpText.clear();
    }
}

// Records which tile each tile-part belongs to, in stream order. PPM data carry no tile index, so
// GetPackedPacketHead needs this list to assign each group of headers. It must be called once per
// tile-part in the order they come; with no PPM segment nothing is recorded.
void HeaderDecoder::SetTileOfTileParts(int tile) {
    if (ppmCount != 0) tilePartTiles.push_back(tile);
}

// Parses image geometry, tiling and component formats, and reconciles them with what the file's
// own header says. The steps are ordered: the size must be settled before the tile counts, the
// component count before the tile-components are allocated, and the components' depths before
// ReconcileBitDepth compares them.
void HeaderDecoder::ReadSIZ(Segment& seg) {
    BinaryReader* r = seg.reader.get();
    Image& im = *image;
    const uint32_t rsiz = r->ReadUInt16BE();
    im.capabilities = rsiz;
    if (rsiz != 0 && rsiz != 3 && rsiz != 4)
        Warn("Codestream capabilities (" + Num(rsiz) + " ) are not compliant with JPEG 2000 Part I\n");
    if (rsiz >= 0x0101 && rsiz <= 0x09FF && header->isElementaryStream) header->enumeratedColourSpace = 18;
    const int32_t xsiz = r->ReadInt32BE(), ysiz = r->ReadInt32BE();
    // The fields are read as signed 32-bit numbers, so a size of 2^31 or more shows up as negative
    // and is refused here with zero.
    if (xsiz <= 0 || ysiz <= 0) throw JP2Exception("Non-positive size of the image");
    const int32_t xo = r->ReadInt32BE(), yo = r->ReadInt32BE();
    if (xo < 0 || yo < 0) throw JP2Exception("Negative offset of the image");
    // An image area of no samples cannot be decoded.
    if (xsiz <= xo || ysiz <= yo) throw JP2Exception("Empty image area: the image offset is not below the image size");
    im.width = xsiz - xo;
    im.height = ysiz - yo;
    im.offsetX = xo;
    im.offsetY = yo;
    // May replace im.width and im.height by the file header's values, so everything below uses
    // those members and not xsiz and ysiz.
    ReconcileSize(im.width, im.height);
    const int32_t xt = r->ReadInt32BE(), yt = r->ReadInt32BE();
    if (xt <= 0 || yt <= 0) throw JP2Exception("Non-positive tile size");
    const int32_t xto = r->ReadInt32BE(), yto = r->ReadInt32BE();
    if (xto < 0 || yto < 0) throw JP2Exception("Negative offset of tiles");
    // The first tile must hold the image origin (B.3).
    if (xto > xo || yto > yo || int64_t(xto) + xt <= xo || int64_t(yto) + yt <= yo)
        throw JP2Exception("Tile offsets do not fit the image origin");
    im.tileWidth = xt;
    im.tileHeight = yt;
    im.tileOffsetX = xto;
    im.tileOffsetY = yto;
    const int csiz = r->ReadUInt16BE();
    if (csiz == 0 || csiz > 16384) throw JP2Exception("Number of components should be in range 1-16384: " + Num(csiz));
    im.componentCount = csiz;
    ReconcileComponents(csiz);
    // Evaluated after ReconcileComponents, which may have changed the header's count. With a
    // palette, the single coded component is expanded to one image component per palette column,
    // so the count is replaced before anything is allocated from it.
    const bool palette = header->componentCount == 1 && header->hasPalette;
    if (im.componentCount == 1 && header->hasPalette) im.componentCount = int(header->paletteColumnCount);
    // Rounds the division up, so that a partial tile at the right edge counts. With no offsets,
    // width 1000 and tile width 256 this is (1000 + 255) / 256 = 4 tiles, the last one 232 samples
    // wide.
    const int64_t tx = (int64_t(xo) + im.width - xto + xt - 1) / xt;
    const int64_t ty = (int64_t(yo) + im.height - yto + yt - 1) / yt;
    if (tx * ty > kMaxTiles)
        throw JP2Exception("Too many tiles: a tile-part header cannot address " + Num(tx * ty) + " tiles");
    im.tilesX = int(tx);
    im.tilesY = int(ty);
    im.tileCount = int(tx * ty);
    // Each component takes three bytes of SIZ, so this bounds the records by the input.
    const uint64_t streamLength = reader->BaseStream()->Length();
    // Small products pass whatever the input length, up to 1048576 tile-components; beyond that
    // the limit grows with the input at eight per byte. Checking before AllocateTileComponents
    // keeps a short codestream from demanding huge tables.
    if (uint64_t(im.tileCount) * uint64_t(im.componentCount) > std::max<uint64_t>(1u << 20, streamLength * 8))
        throw JP2Exception("Too many tile-components for the length of the codestream");
    im.AllocateTileComponents();
    im.maxBitDepth = 0;
    auto checkDepth = [](int depth, bool isSigned, const std::string& where) {
        // A sign costs one bit of the limit: unsigned samples may have up to 38 bits, signed ones
        // up to 37.
        if (depth + (isSigned ? 1 : 0) > kMaxBitDepth)
            throw JP2Exception("The bit depth exceeds " + Num(kMaxBitDepth) + " for " + where);
    };
    if (!palette) {
        // Every triple is read; the image keeps as many components as it settled on.
        for (int c = 0; c < csiz; ++c) {
            // Each component is described by three bytes: depth and sign, then horizontal and
            // vertical subsampling. The first holds depth - 1 in its low seven bits and the sign
            // in the top one, so 0x87 means signed 8-bit samples.
            const uint8_t ssiz = uint8_t(r->ReadByte());
            const int depth = (ssiz & 0x7F) + 1;
            const bool isSigned = (ssiz & 0x80) != 0;
            checkDepth(depth, isSigned, "component " + Num(c));
            const int xr = uint8_t(r->ReadByte()), yr = uint8_t(r->ReadByte());
            // The factors are used as divisors for the component sizes below, so zero must be
            // refused here.
            if (xr == 0 || yr == 0) throw JP2Exception("Invalid subsampling factor of component " + Num(c));
            // Components beyond the settled count are still read and checked, which keeps the
            // reader at the right place for CheckMarkerLength, but they have no record to be
            // stored in.
            if (c >= im.componentCount) continue;
            Component& comp = *im.components[c];
            comp.bitDepth = depth;
            comp.isSigned = isSigned;
            im.maxBitDepth = std::max(im.maxBitDepth, depth);
            comp.subsamplingX = xr;
            comp.subsamplingY = yr;
            comp.markers |= MK_SIZ;
        }
    } else {
        const uint8_t ssiz = uint8_t(r->ReadByte());
        const int depth = (ssiz & 0x7F) + 1;
        checkDepth(depth, (ssiz & 0x80) != 0, "every component");
        im.paletteIndexBits = depth;
        const int xr = uint8_t(r->ReadByte()), yr = uint8_t(r->ReadByte());
        if (xr == 0 || yr == 0) throw JP2Exception("Invalid subsampling factor of component 0");
        // The subsampling of the one coded component applies to every palette column, while depth
        // and sign come from the palette, because those describe the samples after the lookup.
        for (int c = 0; c < im.componentCount; ++c) {
            Component& comp = *im.components[c];
            comp.subsamplingX = xr;
            comp.subsamplingY = yr;
            const uint8_t b = header->paletteColumnBits[c];
            comp.bitDepth = (b & 0x7F) + 1;
            comp.isSigned = (b & 0x80) != 0;
            if (comp.bitDepth > 16) throw JP2Exception("Component bit depths above 16 are not supported yet.");
            im.maxBitDepth = std::max(im.maxBitDepth, comp.bitDepth);
            comp.markers |= MK_SIZ;
        }
        // The codestream's own component holds palette indices of its own depth.
        im.maxBitDepth = std::max(im.maxBitDepth, depth);
    }
    // Needs maxBitDepth and the components' signs, so it can run only after both branches above
    // have filled them in.
    ReconcileBitDepth();
    CheckMarkerLength(seg, "SIZ marker");
    im.subsampled = false;
    im.maxComponentWidth = im.maxComponentHeight = 0;
    for (int c = 0; c < im.componentCount; ++c) {
        const Component& comp = *im.components[c];
        if (comp.subsamplingX > 1 || comp.subsamplingY > 1) im.subsampled = true;
        const double X = double(xo) + im.width, Y = double(yo) + im.height;
        // A component's extent is the difference of two rounded-up edges, not the rounded-up
        // width. With origin 1, width 1000 and subsampling 2 it is ceil(1001 / 2) - ceil(1 / 2) =
        // 501 - 1 = 500 samples.
        const int w = int(std::ceil(X / comp.subsamplingX) - std::ceil(double(xo) / comp.subsamplingX));
        const int h = int(std::ceil(Y / comp.subsamplingY) - std::ceil(double(yo) / comp.subsamplingY));
        im.maxComponentWidth = std::max(im.maxComponentWidth, w);
        im.maxComponentHeight = std::max(im.maxComponentHeight, h);
    }
    if (parameters && parameters->dumpMainHeader) {
        char line[256];
        dumpText += "[SIZ]\n";
        std::snprintf(line, sizeof(line), " Capabilities      : %d\n", int(rsiz));
        dumpText += line;
        std::snprintf(line, sizeof(line), " Image size        : %d x %d, (offset = %d, %d)\n", im.width, im.height, xo,
                      yo);
        dumpText += line;
        std::snprintf(line, sizeof(line), " Tile size         : %d x %d, (offset = %d, %d)\n", xt, yt, xto, yto);
        dumpText += line;
        std::snprintf(line, sizeof(line), " Component(s)      : %d\n", im.componentCount);
        dumpText += line;
        dumpText += " Bit depth         :";
        for (int c = 0; c < im.componentCount; ++c) dumpText += " " + Num(im.components[c]->bitDepth);
        dumpText += "\n Origin signed     :";
        for (int c = 0; c < im.componentCount; ++c)
            dumpText += std::string(" ") + ConsoleUtil::boolean[im.components[c]->isSigned];
        dumpText += "\n Subsampling factor:";
        for (int c = 0; c < im.componentCount; ++c)
            dumpText += " (" + Num(im.components[c]->subsamplingX) + ", " + Num(im.components[c]->subsamplingY) + ")";
        dumpText += "\n";
    }
}

// Settles a difference between the SIZ size and the file header's size, and leaves both the image
// and the header with the same one. Without a usable file header SIZ simply wins. Otherwise each
// size is judged by how many samples it would put into one byte of the codestream.
void HeaderDecoder::ReconcileSize(int w, int h) {
    const bool headerless = header->isCodestream || header->isElementaryStream || !header->recognised;
    Image& im = *image;
    if (uint32_t(w) == header->width && uint32_t(h) == header->height) return;
    if (headerless) {
        header->width = uint32_t(w);
        header->height = uint32_t(h);
        return;
    }
    Warn("Warning: Image size is different in Image Header box and in SIZ marker segment");
    const bool sizBad = w <= 0 || h <= 0;
    const bool headerBad = header->width == 0 || header->height == 0;
    const double L = header->codestreams.empty() ? 1.0 : double(header->codestreams[0].length);
    const uint32_t N = header->componentCount;
    // Samples per codestream byte for the SIZ size, and below it the same for the header's size.
    // The lower bound of 0.0001 keeps both above zero, so the ratio q can be formed even when one
    // of the sizes is zero.
    const double d0 = std::max(double(uint32_t(w) * uint32_t(h) * N) / L, 0.0001);
    const double d1 = std::max(double(header->width * header->height * N) / L, 0.0001);
    const double q = std::max(d1 / d0, d0 / d1);
    bool takeHeader;
    bool cannot = false;
    // Two sizes within a factor of ten are too alike to be judged by density, so the choice falls
    // on whichever is not zero, and on SIZ when neither stands out.
    if (q <= 10) {
        if (sizBad && !headerBad)
            takeHeader = true;
        else if (headerBad && !sizBad)
            takeHeader = false;
        else {
            Warn("Warning: Cannot determine which size is invalid: using size from SIZ marker segment");
            takeHeader = false;
            cannot = true;
        }
    } else {
        // A header without samples is never the likelier one, however few bytes per sample the
        // codestream spends: nothing may be sized from its zero.
        takeHeader = !headerBad && (std::fabs(d1 - 10) < std::fabs(d0 - 10) || sizBad);
    }
    if (takeHeader) {
        if (parameters && parameters->verbose) Warn("Image size from SIZ marker segment is recognized as invalid");
        im.width = int(header->width);
        im.height = int(header->height);
    } else {
        if (!cannot && parameters && parameters->verbose)
            Warn("Image size from JP2 Header box is recognized as invalid");
        header->width = uint32_t(w);
        header->height = uint32_t(h);
    }
}

// Settles a difference in the number of components. Counts of 1 and 3 are regarded as usual, and a
// usual count beats an unusual one; when both or neither are usual, SIZ wins. With 3 in the header
// and 4 in SIZ the image keeps 3; with 4 in the header and 3 in SIZ the header is set to 3.
void HeaderDecoder::ReconcileComponents(int C) {
    const bool headerless = header->isCodestream || header->isElementaryStream || !header->recognised;
    const uint32_t N = header->componentCount;
    if (uint32_t(C) == N) return;
    auto usual = [](uint32_t n) {
        return n == 1 || n == 3;
    };
    const char* cannot =
        "Warning: Cannot determine which number of components is invalid: using value from SIZ marker segment";
    if (headerless) {
        header->componentCount = uint32_t(C);
        if (!usual(uint32_t(C))) Warn(cannot);
        return;
    }
    Warn("Warning: Number of components is different in Image Header box and in SIZ marker segment");
    if (usual(N) == usual(uint32_t(C))) {
        Warn(cannot);
        header->componentCount = uint32_t(C);
    } else if (usual(N)) {
        if (parameters && parameters->verbose)
            Warn("Number of color components from SIZ marker segment is recognized as invalid");
        // The codestream holds C components; taking fewer keeps every read inside them.
        image->componentCount = std::min(int(N), C);
    } else {
        if (parameters && parameters->verbose)
            Warn("Number of color components from JP2 Header box is recognized as invalid");
        header->componentCount = uint32_t(C);
    }
}

// Brings the file header's depth byte into line with the codestream. It compares the greatest
// component depth, and counts the image as signed if at least one component is. The image itself
// is left unchanged; only the header's field is rewritten.
void HeaderDecoder::ReconcileBitDepth() {
    const bool headerless = header->isCodestream || header->isElementaryStream || !header->recognised;
    const uint32_t B = header->bitsPerComponent;
    const int S = image->maxBitDepth;
    bool sizSigned = false;
    for (int c = 0; c < image->componentCount; ++c) sizSigned = sizSigned || image->components[c]->isSigned;
    // The image header's byte: depth - 1 in the low seven bits, the sign in the top one.
    const int headerDepth = int(B & 0x7F) + 1;
    const bool headerSigned = (B & 0x80) != 0;
    // A byte of 255 is the JP2 way of saying that the components differ in depth, so there is no
    // single value to compare and the field is left alone.
    if (B == 255 || (headerDepth == S && headerSigned == sizSigned)) return;
    if (headerless) {
        header->bitsPerComponent = uint32_t(S - 1) | (sizSigned ? 0x80u : 0u);
        return;
    }
    // The codestream's own depth and signedness govern: its samples are coded with them (some
    // writers put another depth into the image header box).
    if (headerDepth != S)
        Warn("Warning: Bit depth is different in Image Header box (" + Num(headerDepth) +
             ") and in SIZ marker segment (" + Num(S) + ")");
    if (headerSigned != sizSigned)
        Warn("Warning: Signedness is different in Image Header box and in SIZ marker segment");
    if (parameters && parameters->verbose) Warn("Bit depth from JP2 Header box is recognized as invalid");
    // Packs the depth back into the header's form: 12-bit signed samples become 11 with the top
    // bit set, which is 0x8B.
    header->bitsPerComponent = uint32_t(S - 1) | (sizSigned ? 0x80u : 0u);
}

namespace {
// Precinct size lists: entry 0 the highest resolution level.
void ReadPrecincts(BinaryReader* r, bool signalled, int levels, std::vector<std::vector<int>>& out) {
    std::vector<int> widths, heights;
    if (!signalled) {
        widths.push_back(32768);
        heights.push_back(32768);
    } else {
        for (int i = 0; i <= levels; ++i) {
            const int b = uint8_t(r->ReadByte());
            // The stream lists the lowest resolution first; inserting at the front reverses that.
            // Each byte holds two exponents, the width's in the low half and the height's in the
            // high half: 0x87 gives a width of 128 and a height of 256.
            widths.insert(widths.begin(), 1 << (b & 0x0F));
            heights.insert(heights.begin(), 1 << (b >> 4));
        }
    }
    out = {widths, heights};
}

// Exponents (and step sizes for the expounded and derived styles) of every subband.
std::string QuantizationDump(const QuantizationParameters& q, uint32_t style, const char* heading) {
    std::string text = style == 0 ? " Exponent          : \n" : heading;
    char line[96];
    for (size_t r = 0; r < q.exponents.size(); ++r)
        for (size_t b = 0; b < q.exponents[r].size(); ++b) {
            // Resolution 0 has one subband at index 0. The higher ones use indices 1 to 3, and
            // their slot 0 is a filler that ReadQuantization leaves at zero, so it is not printed.
            if (r == 0 ? b != 0 : b == 0) continue;
            if (style == 0)
                std::snprintf(line, sizeof(line), "   %d, %d = %2d\n", int(r), int(b), q.exponents[r][b]);
            else
                std::snprintf(line, sizeof(line), "   %d, %d = %2d \t%.8f\n", int(r), int(b), q.exponents[r][b],
                              r < q.stepSizes.size() && b < q.stepSizes[r].size() ? double(q.stepSizes[r][b]) : 0.0);
            text += line;
        }
    return text;
}

std::string JoinList(const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s;
}
}  // namespace

// Reads the part that COD and COC have in common, from the decomposition levels to the precinct
// sizes. The caller must have consumed the fields before it and set precinctsSwitch from its own
// style byte, since that decides whether precinct bytes follow. Nothing is stored in the image
// here, so a refused segment leaves the previous values intact.
CodingValues HeaderDecoder::ReadCodingValues(Segment& seg, const char* marker, const char* field) {
    BinaryReader* r = seg.reader.get();
    const std::string where = std::string(marker) + " marker";
    const int levels = uint8_t(r->ReadByte());
    if (levels > 32) throw JP2Exception("Number of decomposition levels out of range: 0-32");
    const int xcb = uint8_t(r->ReadByte()), ycb = uint8_t(r->ReadByte());
    // The coded value is the exponent minus 2, so 4 means 64 samples. Large values are mapped to 0
    // instead of being shifted, because a shift past the width of int is undefined; the range
    // check that follows then refuses them.
    const int cbw = xcb + 2 < 31 ? 1 << (xcb + 2) : 0, cbh = ycb + 2 < 31 ? 1 << (ycb + 2) : 0;
    // The codeblock size errors name the SPcod field for both segments.
    if (cbw < 4 || cbw > 1024) throw JP2Exception("Invalid codeblock width in SPcod field, " + where);
    if (cbh < 4 || cbh > 1024) throw JP2Exception("Invalid codeblock height in SPcod field, " + where);
    // Each side may reach 1024, but the area is limited as well: 64 x 64 = 4096 passes, 128 x 64 =
    // 8192 does not.
    if (cbw * cbh > 4096) throw JP2Exception("Invalid codeblock area in SPcod field, " + where);
    const int style = uint8_t(r->ReadByte());
    // Six style bits are known. A higher bit would announce a coding option that changes how the
    // data must be read, so it is refused instead of ignored.
    if (style & ~0x3F)
        throw JP2Exception("Unknown \"codeblock coding style\" in " + std::string(field) + " field, " + where + ": 0x" +
                           ConsoleUtil::HexNumberToString(style, 2));
    const int transform = uint8_t(r->ReadByte());
    if (transform > 1) throw JP2Exception("The specified wavelet filter is not supported");
    CodingValues values;
    values.codeblockSize = {cbw, cbh};
    ReadPrecincts(r, precinctsSwitch, levels, values.precinctSizes);
    precinctsSwitch = true;
    CheckMarkerLength(seg, where.c_str());
    values.waveletType = transform;
    values.filter.reset(ASynthesisFilter::CreateFilter(transform));
    values.decompositionLevels = levels;
    values.codeblockStyle = style;
    return values;
}

// Reads the default coding values, for the whole image from the main header or for one tile from a
// tile-part header. The layer count, progression, SOP and EPH use and component transform exist
// only here; the rest has the form shared with COC and comes from ReadCodingValues.
void HeaderDecoder::ReadCOD(Segment& seg, bool mainHeader, int tile, int) {
    BinaryReader* r = seg.reader.get();
    const int scod = uint8_t(r->ReadByte());
    precinctsSwitch = (scod & 1) != 0;
    const int progression = uint8_t(r->ReadByte());
    const int layers = r->ReadUInt16BE();
    if (layers == 0) throw JP2Exception("Number of layers out of range: 1-65535");
    const int mct = uint8_t(r->ReadByte());
    if (mct > 1) throw JP2Exception("Invalid value for \"MCT used\" field in COD marker segment");
    const CodingValues values = ReadCodingValues(seg, "COD", "SPcod");
    const int levels = values.decompositionLevels, transform = values.waveletType, style = values.codeblockStyle;
    const int cbw = values.codeblockSize[0], cbh = values.codeblockSize[1];
    const bool sop = (scod & 2) != 0, eph = (scod & 4) != 0;
    // The kind of component transform is not coded but follows from the wavelet: the reversible
    // filter (1) goes with kind 1, the irreversible one (0) with kind 2, and kind 0 means that no
    // transform is used.
    const int mctKind = mct == 0 ? 0 : (transform == 1 ? 1 : 2);
    if (mainHeader) {
        Image& im = *image;
        // Assigns just the CodingValues base of the image, leaving geometry, components and tiles
        // as they are. The tile, component and tile-component records are filled through the same
        // base.
        static_cast<CodingValues&>(im) = values;
        im.usesSop = sop;
        im.usesEph = eph;
        im.mctUsed = mct == 1;
        im.mctKind = mctKind;
        im.layers = layers;
        im.progressionOrder = progression;
    } else {
        Tile& t = *image->tiles[tile];
        static_cast<CodingValues&>(t) = values;
        t.usesSop = sop;
        t.usesEph = eph;
        t.mctUsed = mct == 1;
        t.mctKind = mctKind;
        t.layers = layers;
        t.progressionOrder = progression;
        // Called after all the tile's fields are set, and before any COC of this header is
        // applied, so component-specific values are not overwritten by the tile's defaults.
        image->ApplyTileCoding(tile);
    }
    if (parameters && parameters->dumpMainHeader) {
        dumpText += "[COD]\n";
        dumpText += std::string(" Coding style    : ") + Num(scod) + "\n DWT levels      : " + Num(levels) + "\n";
        static const char* const orders[] = {"LRCP\n", "RLCP\n", "RPCL\n", "PCRL\n", "CPRL\n"};
        dumpText += std::string(" Progression type: ") + (progression <= 4 ? orders[progression] : "");
        dumpText += " Number of layers: " + Num(layers) + "\n Codeblock width : " + Num(cbw) +
                    "\n Codeblock height: " + Num(cbh) + "\n EC options      : " + Num(style) + "\n";
        dumpText += std::string(" DWT type        : ") + J2kWaveletText(transform) + "\n";
        dumpText += std::string(" MCT used        : ") + ConsoleUtil::boolean[mct == 1] + "\n";
        dumpText += " Precincts       : w:[" + JoinList(values.precinctSizes[0]) + "], h:[" +
                    JoinList(values.precinctSizes[1]) + "]\n";
        dumpText += std::string(" SOP markers     : ") + ConsoleUtil::boolean[sop] + "\n";
        dumpText += std::string(" EPH markers     : ") + ConsoleUtil::boolean[eph] + "\n";
    }
}

// Overrides the coding values of one component, for the image or for one tile. The MK_COC flag set
// with them tells ReadQCC that the component has decomposition levels of its own.
void HeaderDecoder::ReadCOC(Segment& seg, bool mainHeader, int tile, int) {
    BinaryReader* r = seg.reader.get();
    const int c = ReadComponentIndex(r);
    if (c >= image->componentCount) throw Tier2Exception("Invalid component index in COC marker: " + Num(c));
    const int scoc = uint8_t(r->ReadByte());
    precinctsSwitch = (scoc & 1) != 0;
    const CodingValues values = ReadCodingValues(seg, "COC", "SPcoc");
    const int levels = values.decompositionLevels, transform = values.waveletType, style = values.codeblockStyle;
    const int cbw = values.codeblockSize[0], cbh = values.codeblockSize[1];
    if (mainHeader) {
        Component& comp = *image->components[c];
        static_cast<CodingValues&>(comp) = values;
        comp.markers |= MK_COC;
    } else {
        TileComponent& tc = *image->tileComponents[tile][c];
        static_cast<CodingValues&>(tc) = values;
        tc.markers |= MK_COC;
    }
    if (parameters && parameters->dumpMainHeader) {
        dumpText += " [COC(" + Num(c) + ")]\n Coding style : " + Num(scoc) + "\n DWT levels   : " + Num(levels) +
                    "\n Cblk width   : " + Num(cbw) + "\n Cblk height  : " + Num(cbh) +
                    "\n Tier-1 flags : " + Num(style) + "\n DWT type     : " + J2kWaveletText(transform) +
                    "\n Precincts    : w:[" + JoinList(values.precinctSizes[0]) + "], h:[" +
                    JoinList(values.precinctSizes[1]) + "]\n";
    }
}

// Stores the region-of-interest shift of one component. The only style accepted is 0, in which the
// shift alone describes the region, and shifts above 37 are refused.
void HeaderDecoder::ReadRGN(Segment& seg, bool mainHeader, int tile, int) {
    BinaryReader* r = seg.reader.get();
    const int c = ReadComponentIndex(r);
    if (c >= image->componentCount) throw JP2Exception("Invalid component index in RGN marker: " + Num(c));
    if (uint8_t(r->ReadByte()) != 0) throw JP2Exception("Unknown or unsupported Srgn parameter in ROI marker");
    const uint8_t shift = uint8_t(r->ReadByte());
    if (shift > 37) throw JP2Exception("Unknown or unsupported Srgn parameter in ROI marker");
    if (mainHeader) {
        image->components[c]->roiShift = shift;
        image->components[c]->markers |= MK_RGN;
    } else {
        image->tileComponents[tile][c]->roiShift = shift;
        image->tileComponents[tile][c]->markers |= MK_RGN;
    }
    CheckMarkerLength(seg, "RGN marker");
    if (parameters && parameters->dumpMainHeader)
        dumpText += " [RGN(" + Num(c) + ")]\n ROI scaling value: " + Num(shift) + "\n";
}

// Reads the exponents, and for styles 1 and 2 the step sizes, of the subbands that nl
// decomposition levels produce. The arrays are indexed by resolution and band, with band 0 used at
// resolution 0 and bands 1 to 3 above it. The length is checked in advance, so the reading loops
// cannot run past the segment.
std::shared_ptr<QuantizationParameters> HeaderDecoder::ReadQuantization(Segment& seg, uint32_t style, int nl,
                                                                        const char* name) {
    BinaryReader* r = seg.reader.get();
    auto q = std::make_shared<QuantizationParameters>();
    const uint64_t left = seg.stream->Length() - seg.stream->Position();
    // The derived style codes one value, for the lowest subband, and the result has that single
    // entry whatever nl is. Code that uses it must not index further resolutions.
    if (style == 1) {
        if (left < 2)
            throw JP2Exception(std::string(name) + " marker segment is too short for its quantization values");
        const uint16_t v = r->ReadUInt16BE();
        const int e = v >> 11, m = v & 0x7FF;
        q->exponents = {{e}};
        // The top five bits are the exponent and the low eleven the mantissa. For 0x4C00 the
        // exponent is 9 and the mantissa 1024, so the step is (1 + 0.5) / 512 = 0.0029296875.
        q->stepSizes = {{float((1.0 + m / 2048.0) / std::ldexp(1.0, e))}};
        return q;
    }
    if (nl < 0) return q;
    // One lowest subband plus three per level. With five levels that makes 16 subbands, hence 16
    // bytes for style 0, which codes exponents alone, and 32 bytes for style 2.
    const uint64_t need = uint64_t(1 + 3 * nl) * (style == 0 ? 1u : 2u);
    if (left < need)
        throw JP2Exception(std::string(name) + " marker segment is too short for the decomposition levels");
    q->exponents.resize(size_t(nl) + 1);
    if (style == 2) q->stepSizes.resize(size_t(nl) + 1);
    for (int res = 0; res <= nl; ++res) {
        const int n = res == 0 ? 1 : 4;
        q->exponents[size_t(res)].assign(size_t(n), 0);
        if (style == 2) q->stepSizes[size_t(res)].assign(size_t(n), 0.0f);
        for (int b = res == 0 ? 0 : 1; b < n; ++b) {
            if (style == 0) {
                // Without quantisation each subband has one byte with the exponent in its top five
                // bits: 0x48 gives 9.
                q->exponents[size_t(res)][size_t(b)] = (uint8_t(r->ReadByte()) >> 3) & 0x1F;
            } else {
                const uint16_t v = r->ReadUInt16BE();
                const int e = v >> 11, m = v & 0x7FF;
                q->exponents[size_t(res)][size_t(b)] = e;
                q->stepSizes[size_t(res)][size_t(b)] = float((1.0 + m / 2048.0) / std::ldexp(1.0, e));
            }
        }
    }
    return q;
}

QuantValues HeaderDecoder::ReadQuantValues(Segment& seg, uint32_t style, uint32_t guard, int nl, const char* name) {
    QuantValues values;
    values.quantization = ReadQuantization(seg, style, nl, name);
    CheckMarkerLength(seg, (std::string(name) + " marker").c_str());
    values.quantizationStyle = style;
    values.guardBits = guard;
    return values;
}

void HeaderDecoder::ReadQCD(Segment& seg, bool mainHeader, int tile, int) {
    BinaryReader* r = seg.reader.get();
    const int sq = uint8_t(r->ReadByte());
    // One byte carries both fields, the style in the low five bits and the number of guard bits in
    // the top three: 0x42 means style 2 with 2 guard bits.
    const uint32_t style = uint32_t(sq & 0x1F), guard = uint32_t(sq >> 5);
    if (style > 2)
        throw JP2Exception(mainHeader
                               ? "Unknown or unsupported quantization style in Sqcd field, QCD marker, main header"
                               : "Unknown or unsupported quantization style in Sqcd field, QCD marker, tile header");
    // The number of subbands to read is not in the segment itself; it follows from the
    // decomposition levels, so COD must have been parsed first.
    const int nl = mainHeader ? image->decompositionLevels : image->tiles[tile]->decompositionLevels;
    const QuantValues values = ReadQuantValues(seg, style, guard, nl, "QCD");
    const QuantizationParameters* q = values.quantization.get();
    if (mainHeader) {
        static_cast<QuantValues&>(*image) = values;
    } else {
        static_cast<QuantValues&>(*image->tiles[tile]) = values;
        image->ApplyTileQuantization(tile);
    }
    if (parameters && parameters->dumpMainHeader) {
        dumpText += std::string("[QCD]\n Quantization type : ") + QuantizationToString(int(style)) +
                    "\n Guard bits        : " + Num(guard) + "\n";
        dumpText += QuantizationDump(*q, style, " Exp / Step        : \n");
    }
}

void HeaderDecoder::ReadQCC(Segment& seg, bool mainHeader, int tile, int) {
    BinaryReader* r = seg.reader.get();
    const int c = ReadComponentIndex(r);
    if (c >= image->componentCount) throw JP2Exception("Invalid component index in QCC marker");
    const int sq = uint8_t(r->ReadByte());
    const uint32_t style = uint32_t(sq & 0x1F), guard = uint32_t(sq >> 5);
    if (style > 2) throw Tier2Exception("Unknown or unsupported quantization style in Sqcc field, QCC marker");
    int nl;
    if (mainHeader) {
        const Component& comp = *image->components[c];
        // A component with a COC has its own number of levels and otherwise shares the image's.
        // Taking the wrong one would misjudge how many subband values the segment holds.
        nl = (comp.markers & MK_COC) ? comp.decompositionLevels : image->decompositionLevels;
    } else {
        nl = image->tileComponents[tile][c]->decompositionLevels;
    }
    const QuantValues values = ReadQuantValues(seg, style, guard, nl, "QCC");
    const QuantizationParameters* q = values.quantization.get();
    if (mainHeader) {
        static_cast<QuantValues&>(*image->components[c]) = values;
        image->components[c]->markers |= MK_QCC;
    } else {
        static_cast<QuantValues&>(*image->tileComponents[tile][c]) = values;
        image->tileComponents[tile][c]->markers |= MK_QCC;
    }
    if (parameters && parameters->dumpMainHeader) {
        dumpText += "[QCC(" + Num(c) + ")]\n Quantization type : " + QuantizationToString(int(style)) +
                    "\n Guard bits        : " + Num(guard) + "\n";
        dumpText += QuantizationDump(*q, style, " Exp / step        : \n");
    }
}

// Appends the progression changes of one segment to the image's or the tile's list. A tile's list
// grows with each of its tile-parts that carries a POC, so the order of reading is the order of
// the changes; the main header's list may be filled only once.
void HeaderDecoder::ReadPOC(Segment& seg, bool mainHeader, int tile, int tilePart) {
    BinaryReader* r = seg.reader.get();
    if (mainHeader && !image->progressionChanges.empty())
        throw JP2Exception("Main header can contain only one POC marker segment");
    const bool wide = image->componentCount > 256;
    // An entry takes seven bytes, or nine when the two component numbers need two bytes each. A
    // segment of length 16 with narrow numbers holds (16 - 2) / 7 = 2 entries; bytes that do not
    // fill an entry are left for CheckMarkerLength to report.
    const int entries = (int(seg.length) - 2) / (wide ? 9 : 7);
    std::vector<ProgressionChange>& list =
        mainHeader ? image->progressionChanges : image->tiles[tile]->progressionChanges;
    const std::string where = " in POC marker segment of tile " + Num(tile) + ", tile - part " + Num(tilePart);
    for (int i = 0; i < entries; ++i) {
        ProgressionChange pc;
        pc.resolutionStart = uint8_t(r->ReadByte());
        pc.componentStart = wide ? r->ReadUInt16BE() : uint8_t(r->ReadByte());
        pc.layerEnd = r->ReadUInt16BE();
        if (pc.layerEnd == 0) throw JP2Exception("LYEpoc value must be greater than 1" + where);
        pc.resolutionEnd = uint8_t(r->ReadByte());
        // The end values are exclusive, so an end at or below its start would describe a range
        // without packets.
        if (pc.resolutionEnd <= pc.resolutionStart)
            throw JP2Exception("REpoc value must be greater than RSpoc" + where);
        pc.componentEnd = wide ? r->ReadUInt16BE() : uint8_t(r->ReadByte());
        if (pc.componentEnd <= pc.componentStart) throw JP2Exception("CEpoc value must be greater than CSpoc" + where);
        pc.progression = uint8_t(r->ReadByte());
        list.push_back(pc);
    }
    CheckMarkerLength(seg, "POC marker");
    if (parameters && parameters->dumpMainHeader) {
        static const char* const orders[] = {"  LRCP progression\n", "  RLCP progression\n", "  RPCL progression\n",
                                             "  PCRL progression\n", "  CPRL progression\n"};
        dumpText += "[POC]\n Change_idx RS CS LE RE CE P\n";
        char line[160];
        // Starts at the first entry this segment added, so changes from earlier tile-parts are not
        // printed again.
        for (size_t i = list.size() - size_t(entries); i < list.size(); ++i) {
            const ProgressionChange& pc = list[i];
            std::snprintf(line, sizeof(line), "   %d      %d     %d     %d      %d     %d", int(i), pc.resolutionStart,
                          pc.componentStart, pc.layerEnd, pc.resolutionEnd, pc.componentEnd);
            dumpText += line;
            if (pc.progression <= 4) dumpText += orders[pc.progression];
        }
    }
}

// Files the payload of one PPM segment under its own index Zppm, so GetPackedPacketHead can join
// the segments in index order even if they came in another order. Splitting by tile-part waits
// until the tile-parts are known.
void HeaderDecoder::ReadPPM(Segment& seg) {
    BinaryReader* r = seg.reader.get();
    ppmData.resize(size_t(ppmCount));
    image->packedHeadersInMain = true;
    if (seg.length < 3) throw JP2Exception("Invalid length of PPM marker segment");
    const int z = uint8_t(r->ReadByte());
    // The index must lie below the number of segments found, as it selects a slot of ppmData,
    // which has exactly that many.
    if (z >= ppmCount) throw JP2Exception("Zppm index out of range in PPM marker segment");
    // The segment length includes its two length bytes and the index byte, so length - 3 bytes are
    // data.
    r->Read(ppmData[size_t(z)], 0, seg.length - 3);
    CheckMarkerLength(seg, "PPM marker");
}

// Files the payload of one PPT segment by tile, tile-part and Zppt. It relies on the counts made
// in the first pass: by now every PPT of this header has been counted, so the list can be sized
// once and the index checked against its final length.
void HeaderDecoder::ReadPPT(Segment& seg, int tile, int tilePart) {
    BinaryReader* r = seg.reader.get();
    if (pptData.empty()) pptData.resize(size_t(image->tileCount));
    auto& parts = pptData[size_t(tile)];
    if (parts.size() < pptCount[size_t(tile)].size()) parts.resize(pptCount[size_t(tile)].size());
    auto& list = parts[size_t(tilePart)];
    const int n = pptCount[size_t(tile)][size_t(tilePart)];
    if (list.size() < size_t(n)) list.resize(size_t(n));
    if (seg.length < 3) throw JP2Exception("Invalid length of PPT marker segment");
    const int z = uint8_t(r->ReadByte());
    if (z >= n) throw JP2Exception("Zppt index out of range in PPT marker segment");
    r->Read(list[size_t(z)], 0, seg.length - 3);
    CheckMarkerLength(seg, "PPT marker");
    image->tiles[tile]->hasPackedHeaders = true;
}

// Walks the table of tile-part lengths and uses it for the dump alone; decoding does not take
// positions from it.
void HeaderDecoder::ReadTLM(Segment& seg) {
    BinaryReader* r = seg.reader.get();
    if (seg.length < 4) throw JP2Exception("Invalid length of TLM marker segment");
    const int z = uint8_t(r->ReadByte());
    const int stlm = uint8_t(r->ReadByte());
    const int sp = stlm >> 6, st = (stlm >> 4) & 3;
    // The size of an entry depends on two fields of the style byte: st gives the bytes of the tile
    // index, sp selects a two- or four-byte length. A style byte of 0x50 has sp = 1 and st = 1, so
    // an entry takes 1 + 4 = 5 bytes and a segment of length 24 holds 4 of them.
    const int entrySize = st + 2 * (sp + 1);
    const int entries = (int(seg.length) - 4) / entrySize;
    if (parameters && parameters->dumpMainHeader)
        dumpText += "[TLM" + Num(z) + "]\n SP         : " + Num(sp) + "\n ST         : " + Num(st) +
                    "\n tile-parts : " + Num(entries) + "\n";
    for (int i = 0; i < entries; ++i) {
        // With st = 0 no index is stored, and the entries stand for the tiles in order, so the
        // entry number serves as the tile index.
        int tileIndex = i;
        if (st == 1)
            tileIndex = r->ReadByte();
        else if (st == 2)
            tileIndex = r->ReadUInt16BE();
        const uint32_t length = sp == 0 ? r->ReadUInt16BE() : r->ReadUInt32BE();
        if (parameters && parameters->dumpMainHeader) {
            char line[96];
            std::snprintf(line, sizeof(line), "   length[%3d]: tile = %3d, tile-part length = %d\n", i, tileIndex,
                          int(length));
            dumpText += line;
        }
    }
}

void HeaderDecoder::ReadCRG(Segment& seg) {
    Warn("Information in CRG marker segment not taken into account. This may affect the display of the decoded image");
    // Marks the ignored payload as consumed, so the length check has nothing to complain about.
    seg.stream->Seek(0, End);
    CheckMarkerLength(seg, "CRG marker");
}

void HeaderDecoder::ReadCOM(Segment& seg) {
    BinaryReader* r = seg.reader.get();
    if (seg.length < 4) throw JP2Exception("Invalid length of COM marker segment");
    const int rcom = r->ReadUInt16BE();
    // A value of 1 announces text, which is kept; a later text comment replaces an earlier one.
    // Other registrations are reported and passed over.
    if (rcom == 1) {
        // ReadChars returns an array that has to be freed here, once the string has copied it. The
        // four bytes taken off are the length and the registration field.
        char* text = r->ReadChars(int(seg.length) - 4);
        comment = std::string(text);
        delete[] text;
        if (parameters && parameters->dumpMainHeader) std::printf("Comment: %s\n", comment.c_str());
    } else {
        char text[256];
        std::snprintf(text, sizeof(text), "COM marker registered as 0x%X is unknown", rcom);
        Warn(text);
        seg.stream->Seek(0, End);
    }
    CheckMarkerLength(seg, "COM marker");
}

// Returns a new stream with the packed packet headers of one tile, which the caller owns. The
// first call builds the data of every tile at once from either the PPT or the PPM segments, and
// later calls reuse it. All tile-part headers must therefore have been read before the first call,
// as data added afterwards would not be picked up.
ManagedMemoryStream* HeaderDecoder::GetPackedPacketHead(int tile) {
    if (packedHeaders.empty()) {
        packedHeaders.reserve(size_t(std::max(image->tileCount, 0)));
        for (int t = 0; t < image->tileCount; ++t) packedHeaders.emplace_back(new ManagedMemoryStream());
        if (ppmCount == 0) {
            // Each tile's PPT data: its tile-parts in order, each tile-part's segments by Zppt.
            for (int t = image->tileCount - 1; t >= 0; --t) {
                if (size_t(t) >= pptCount.size() || size_t(t) >= pptData.size()) continue;
                const std::vector<int32_t>& counts = pptCount[size_t(t)];
                auto& parts = pptData[size_t(t)];
                const int tileParts = size_t(t) < tilePartCounts.size() ? tilePartCounts[size_t(t)] : 0;
                // Bounded by the tile-part count and by both tables, since a tile-part without PPT
                // segments may have no entry in them.
                for (int p = 0; p < tileParts && size_t(p) < counts.size() && size_t(p) < parts.size(); ++p)
                    for (int z = 0; z < counts[size_t(p)] && size_t(z) < parts[size_t(p)].size(); ++z)
                        if (!parts[size_t(p)][size_t(z)].empty())  // a segment may carry no bytes
                            packedHeaders[size_t(t)]->Write(parts[size_t(p)][size_t(z)]);
            }
        } else {
            // The PPM data joined, then split tile-part by tile-part (in stream order) by their Nppm
            // fields, which may straddle the segments' boundaries.
            ManagedMemoryStream all;
            for (auto& bytes : ppmData)
                if (!bytes.empty()) all.Write(bytes);
            // Writing has left the position at the end, and the splitting below reads from the
            // start.
            all.Seek(0, Begin);
            for (int t : tilePartTiles) {
                // Fewer than four bytes cannot hold another length field, so the remaining
                // tile-parts get no packed headers.
                if (all.Length() - all.Position() < 4) break;
                uint32_t n = 0;
                // Reads the big-endian length byte by byte: 00 00 01 2C gives 300, the number of
                // header bytes that belong to this tile-part.
                for (int i = 0; i < 4; ++i) n = (n << 8) | uint8_t(all.ReadByte());
                // An Nppm larger than what is left takes only what is left.
                n = uint32_t(std::min<uint64_t>(n, all.Length() - all.Position()));
                if (t >= 0 && t < image->tileCount)
                    packedHeaders[size_t(t)]->Write(&all, n);
                else
                    all.Seek((long long)n, Current);
            }
        }
    }
    // A tile index outside the image yields an empty stream, so the caller gets a valid object in
    // either case.
    if (tile < 0 || size_t(tile) >= packedHeaders.size()) return new ManagedMemoryStream();
    return new ManagedMemoryStream(packedHeaders[size_t(tile)].get(), 0, true);
}

}  // namespace j2k
