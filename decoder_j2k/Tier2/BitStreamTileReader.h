// BitStreamTileReader.h - reads the packets of one tile in its progression order(s) into
// per-code-block records, charges them against the tile's byte budget, and gathers each
// code-block's compressed data for Tier-1
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DecoderTrace.h"
#include "IO/Streams.h"
#include "Image.h"
#include "Tier2/PacketDecoder.h"

namespace j2k {

class BitStreamReader;
class HeaderDecoder;

// What gathering hands to Tier-1 for one code-block.
struct CodeblockLayers {
    int tile = 0;
    int component = 0;
    int column = 0, row = 0;
    int missingMsbs = 0;
    uint64_t dataOffset = 0;
    int length = 0;
    int x0 = 0, y0 = 0;
    int width = 0, height = 0;
    bool laterLayersHaveData = false;
    int layerCount = 0;
    int passes = 0;
    int firstPass = 0;
    std::vector<int> segmentLengths;
    Subband* subband = nullptr;
};

// One packet as read: its tile-part and its byte span in the input.
struct PacketSpan {
    int layer, resolution, component, precinct;
    int tilePart;
    uint64_t start, end;
};

class BitStreamTileReader {
public:
    BitStreamTileReader();
    ~BitStreamTileReader();
    BitStreamTileReader(const BitStreamTileReader&) = delete;
    BitStreamTileReader& operator=(const BitStreamTileReader&) = delete;

    void Init(BitStreamReader* codestreamReader);
    // Reads the whole tile. A packet refused as corrupt throws Tier2Exception once the tile is
    // laid out: every code-block then holds what the packets before the refusal gave it (no part
    // of the refused packet), ready to be gathered, and the byte budget is not charged. A tile
    // whose packet headers are packed into PPM or PPT segments, which this reader does not read,
    // throws Tier2Exception before it is laid out (TileLaidOut() false: nothing to decode it
    // from). A tile whose headers rule out its layout (precinct sizes, quantisation values, a
    // hostile code-block count) throws JP2Exception.
    void SetTile(int tileX, int tileY);
    // The current tile's subband trees and code-block records are whole (SetTile got past the
    // layout, whether or not it then threw).
    bool TileLaidOut() const { return laidOut_; }
    int TileIndex() const;
    uint64_t InputLength() const { return packetStream ? packetStream->Length() : 0; }
    int GetComponents() const { return components; }
    int GetImageResolution() const { return resolutionLevel; }
    bool IsInitialized() const { return image != nullptr; }
    Subband* GetSubbandTree(int c) { return subbandTrees[size_t(c)].get(); }
    int GetTileComponentWidth(int c, int level) const;
    int GetTileComponentHeight(int c, int level) const;
    int GetTileX0(int c, int level) const;
    int GetTileY0(int c, int level) const;
    // Gathers one code-block's layers into buffer + bufferOffset (followed by 0xFF 0xFF, padded
    // to 8 bytes) and fills the record; passFraction scales length and passes. Nothing is
    // written at or past buffer + bufferEnd: data that would not fit are cut to the room left.
    CodeblockLayers* GetCodeblock(int component, int row, int column, Subband* subband, int firstLayer, int layerCount,
                                  CodeblockLayers* record, unsigned char* buffer, uint64_t bufferEnd,
                                  uint64_t& bufferOffset, double passFraction);
    // Code-block records of the tile: [component][resolution][band].
    std::vector<std::vector<ResolutionBlocks>>& Codeblocks() { return codeblocks; }
    const std::vector<PacketSpan>& Packets() const { return packets; }
    const std::vector<uint64_t>& PacketHeaderBytes() const { return packetHeaderBytes; }

private:
    void InitTile(int tile);
    void InitSubbandTree(int c, Subband* node);
    using NextLayer = std::vector<std::vector<int>>;
    bool ReadLRCP(NextLayer nl, int layerEnd, int rs, int re, int cs, int ce, int& tp);
    bool ReadRLCP(NextLayer nl, int layerEnd, int rs, int re, int cs, int ce, int& tp);
    bool ReadPositional(int order, NextLayer nl, int layerEnd, int rs, int re, int cs, int ce, int& tp);
    // Reads one packet; true: stop reading the tile.
    bool ReadPacket(int l, int r, int c, int p, int& tp, uint64_t& tileEnd);
    uint64_t TilePartEnd(int tp) const;
    void ChargeBudget(int tile, bool stopped, uint64_t initialBudget);

    lumoDecoderJ2kStaticParametersInternal_t* staticParams = nullptr;
    lumoDecoderJ2kDynamicParameters_t* dynamicParams = nullptr;
    BitStreamReader* codestreamReader = nullptr;
    std::unique_ptr<PacketDecoder> packetDecoder;
    HeaderDecoder* headerDecoder = nullptr;
    std::unique_ptr<UnmanagedMemoryStream> packetStream;
    std::unique_ptr<BinaryReader> packetReader;
    Image* image = nullptr;
    J2KDecoderTrace trace;
    int components = 0;
    int resolutionLevel = 0;
    std::vector<std::vector<ResolutionBlocks>> codeblocks;
    int tileX = 0, tileY = 0;
    std::vector<uint64_t> packetHeaderBytes;
    std::vector<PacketSpan> packets;
    std::vector<int> decompositionLevels, guardBits;
    std::vector<std::shared_ptr<Subband>> subbandTrees;
    std::vector<bool> derivedQuantization;
    std::vector<std::shared_ptr<QuantizationParameters>> quantization;
    int tileIndex_ = 0;
    int tileLayers_ = 0;
    // The gathering of this tile met the end of the caller's room (traced once per tile).
    bool roomExhausted_ = false;
    bool laidOut_ = false;
};

}  // namespace j2k
