// HeaderDecoder.h - reads the main header and the tile-part headers of a codestream: an
// extraction pass checks marker order and multiplicity and stores each segment by name, a
// parse pass decodes the stored segments in a fixed order into the image records
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DecoderTrace.h"
#include "IO/Streams.h"
#include "Image.h"
#include "Util/HashTable.h"

namespace j2k {

struct HeaderJP2;

class HeaderDecoder {
public:
    HeaderDecoder(HeaderJP2* header, BinaryReader* reader, lumoDecoderJ2kStaticParametersInternal_t* parameters);
    ~HeaderDecoder();
    HeaderDecoder(const HeaderDecoder&) = delete;
    HeaderDecoder& operator=(const HeaderDecoder&) = delete;

    // The image made by the constructor; the caller owns it from then on.
    Image* GetImage();
    std::string Comment() const { return comment; }
    void ResetHeaderMarkers();
    void ExtractTilePartMarkerSegment(unsigned short marker, BinaryReader* reader, int tile, int tilePart);
    void ReadFoundTilePartMarkerSegment(int tile, int tilePart);
    void SetTileOfTileParts(int tile);
    // The packed packet headers of a tile (its PPT segments, or its share of the PPM segments) as
    // a new stream from its start; the caller owns it. The streams of all tiles are built on the
    // first call, once every tile-part header has been read.
    ManagedMemoryStream* GetPackedPacketHead(int tile);

    int mainHeaderLength = 0;
    uint64_t startPosition = 0;
    MarkersFlags markers = 0;
    bool precinctsSwitch = false;
    std::vector<int32_t> tilePartCounts;
    std::string dumpText;

private:
    void ExtractMainMarkerSegment(unsigned short marker);
    void ReadFoundMainMarkerSegments();
    void Store(const std::string& name, BinaryReader* reader);
    void Skip(BinaryReader* reader);
    // A reader over the stored segment (its two length bytes already read past).
    struct Segment {
        std::unique_ptr<ManagedMemoryStream> stream;
        std::unique_ptr<BinaryReader> reader;
        uint32_t length = 0;
    };
    Segment Take(const std::string& name);
    void CheckMarkerLength(Segment& s, const char* label);
    int ReadComponentIndex(BinaryReader* r);

    void ReadSIZ(Segment& s);
    void ReadCOM(Segment& s);
    void ReadCRG(Segment& s);
    void ReadCOD(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadCOC(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadRGN(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadQCD(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadQCC(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadPOC(Segment& s, bool mainHeader, int tile, int tilePart);
    void ReadPPM(Segment& s);
    void ReadPPT(Segment& s, int tile, int tilePart);
    void ReadTLM(Segment& s);
    // The coding values of a COD or COC segment from its decomposition levels on, the length checked;
    // `marker` ("COD"/"COC") and `field` ("SPcod"/"SPcoc") name the segment in the errors.
    CodingValues ReadCodingValues(Segment& s, const char* marker, const char* field);
    // Quantization values of one QCD/QCC segment for nl decomposition levels.
    std::shared_ptr<QuantizationParameters> ReadQuantization(Segment& s, uint32_t style, int nl, const char* name);
    // The quantization record of a QCD/QCC segment after its Sqcd/Sqcc byte, the length checked.
    QuantValues ReadQuantValues(Segment& s, uint32_t style, uint32_t guard, int nl, const char* name);
    void ReconcileSize(int w, int h);
    void ReconcileComponents(int csiz);
    void ReconcileBitDepth();
    void Warn(const std::string& text) { trace.WriteMessage(text.c_str()); }

    HeaderJP2* header;
    BinaryReader* reader;
    lumoDecoderJ2kStaticParametersInternal_t* parameters;
    Image* image;
    bool imageHandedOut_ = false;
    int cocCount = 0, ppmCount = 0, comCount = 0, rgnCount = 0, qccCount = 0, tlmCount = 0;
    HashTable<std::vector<unsigned char>> store;
    std::string comment;
    std::vector<std::vector<int32_t>> pptCount;
    std::vector<std::vector<std::vector<std::vector<unsigned char>>>> pptData;
    std::vector<std::vector<unsigned char>> ppmData;
    std::vector<int32_t> tilePartTiles;
    std::vector<std::unique_ptr<ManagedMemoryStream>> packedHeaders;
    J2KDecoderTrace trace;
};

}  // namespace j2k
