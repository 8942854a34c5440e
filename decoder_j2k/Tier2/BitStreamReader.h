// BitStreamReader.h - walks the tile-parts of a codestream after its main header: where each
// tile-part starts, how long it is and where its packet data begins, the byte budget of a
// truncated decode and the resolution to decode
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "DecoderTrace.h"
#include "IO/Streams.h"
#include "Image.h"

namespace j2k {

class HeaderDecoder;

class BitStreamReader {
public:
    BitStreamReader() : trace(j2kDecoderTrace) {}
    BitStreamReader(HeaderDecoder* h, BinaryReader* r, Image* im, lumoDecoderJ2kStaticParametersInternal_t* s,
                    lumoDecoderJ2kDynamicParameters_t* d)
        : trace(j2kDecoderTrace) {
        Init(h, r, im, s, d);
    }
    // The whole scan; reader positioned at the first SOT. Throws Tier2Exception.
    void Init(HeaderDecoder* h, BinaryReader* r, Image* im, lumoDecoderJ2kStaticParametersInternal_t* s,
              lumoDecoderJ2kDynamicParameters_t* d);
    int ReadTilePartHeader(uint64_t& sotPosition);
    void AllocateRate();
    IntPoint GetTilesNumber() const { return IntPoint(image ? image->tilesX : 0, image ? image->tilesY : 0); }
    int GetComponents() const { return components; }
    int GetImageResolution() const { return int(resolutionLevel); }
    float ActualRate();
    uint64_t NumberOfReadBytes() const { return bytesRead.load(std::memory_order_acquire); }
    bool IsInitialized() const { return image != nullptr; }
    std::vector<std::vector<uint64_t>> GetPacketOffsets() const { return tilePartOffset; }

    lumoDecoderJ2kStaticParametersInternal_t* staticParams = nullptr;
    lumoDecoderJ2kDynamicParameters_t* dynamicParams = nullptr;
    BinaryReader* reader = nullptr;
    Image* image = nullptr;
    HeaderDecoder* headerDecoder = nullptr;
    std::atomic<uint64_t> bytesRead{0};
    std::vector<uint64_t> tileBudget, initialTileBudget;
    int components = 0;
    float rate = 0;
    uint64_t budget = 0;
    std::vector<int> tilePartCount, tileLength;
    std::vector<std::vector<int>> tilePartLength, tilePartSequence, tilePartHeaderLength;
    std::vector<std::vector<uint64_t>> tilePartOffset;
    std::vector<int> tilePartsRead, tileHeaderLength;
    uint32_t mainHeaderLength = 0, headerBytes = 0;
    bool eocFound = false, lastPsotZero = false;
    uint32_t resolutionLevel = 0, tilePartCounter = 0;
    float actualRate = 0;
    uint32_t totalTilePartLength = 0, tilePartsExpected = 0;
    J2KDecoderTrace trace;

private:
    void ResizeTileTables(int t, int count);
};

}  // namespace j2k
