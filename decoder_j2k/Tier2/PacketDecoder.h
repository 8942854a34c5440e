// PacketDecoder.h - Tier-2 reading of single packets (ISO/IEC 15444-1 B.10): the header bit
// reader with bit stuffing, tag trees, the per-code-block records, and the precinct and
// code-block layout of a tile (B.6, B.7)
#pragma once

#include <cstdint>
#include <vector>

#include "DecoderTrace.h"
#include "IO/Streams.h"
#include "Image.h"

namespace j2k {

class HeaderDecoder;
class BitStreamTileReader;

constexpr int kMaxLayers = 8;

class PacketHeaderBitReader {
public:
    explicit PacketHeaderBitReader(BinaryReader* reader) : reader_(reader), trace_(j2kDecoderTrace) {}
    uint32_t ReadBit();
    uint32_t ReadBits(int n);
    void Sync() { current_ = 0, bits_ = 0; }
    // A byte was wanted past the end of the input (it read as 0xFF): the header is cut short.
    bool Exhausted() const { return exhausted_; }

private:
    uint32_t NextByte();

    BinaryReader* reader_;
    uint32_t current_ = 0, bits_ = 0, follower_ = 0;
    bool exhausted_ = false;
    J2KDecoderTrace trace_;
};

class TagTreeDecoder {
public:
    TagTreeDecoder() = default;
    TagTreeDecoder(int width, int height) { Init(width, height); }
    void Init(int width, int height);
    int Update(int row, int column, int threshold, PacketHeaderBitReader* reader);
    bool IsInitialized() const { return initialised_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    void Clear() { initialised_ = false; }

private:
    bool initialised_ = false;
    int width_ = 0, height_ = 0, levels_ = 0;
    std::vector<int> levelWidth_, levelOffset_;
    std::vector<int> values_, bounds_;
};

struct CodeblockInfo {
    CodeblockInfo() = default;
    void Init(int x, int y, int width, int height, int layerCount);
    void AddTruncationPoints(int layer, int count);

    bool initialised = false;
    int x = 0, y = 0, width = 0, height = 0;
    int zeroBitPlanes = 0;
    int totalPasses = 0;
    int layerCount = 0;
    int lengths[kMaxLayers] = {};
    uint32_t offsets[kMaxLayers] = {};
    int passes[kMaxLayers] = {};
    std::vector<int> segmentLengths[kMaxLayers];
    int packetIndex[kMaxLayers] = {};
};

// The code-blocks of one subband of one tile-component resolution.
struct BandBlocks {
    int cols = 0, rows = 0;
    std::vector<CodeblockInfo> blocks;  // row-major
    CodeblockInfo& at(int row, int col) { return blocks[size_t(row) * size_t(cols) + size_t(col)]; }
};
using ResolutionBlocks = std::vector<BandBlocks>;  // index 0 (LL) at resolution 0, 1..3 above

class PacketDecoder {
public:
    PacketDecoder() : trace(j2kDecoderTrace) {}
    void Init(Image* image, HeaderDecoder* header, BinaryReader* reader, BitStreamTileReader* tileReader,
              lumoDecoderJ2kStaticParametersInternal_t* parameters);
    // Prepares the layout and the record tables for the tile the tile reader is on (every record
    // not initialised). A tile whose packet headers are packed into PPM or PPT segments (its
    // stream of them given) is refused with Tier2Exception before anything is laid out: packet
    // headers are read from the tile-part bodies only. A layout the tile's headers make impossible
    // or hostile is refused with JP2Exception.
    void RestartTile(int componentCount, std::vector<int> levels, int layerCount,
                     std::vector<std::vector<ResolutionBlocks>>& cbInfo, bool packedHeaders,
                     MemoryStream* packedHeaderStream);
    int GetPrecinctNumber(int c, int r) const;
    IntPoint GetPrecinctCounts(int c, int r) const { return precinctCounts[size_t(c)][size_t(r)]; }
    // (row, column) of the code-blocks of precinct p in band b, row-major, into `list` (its
    // room is kept from packet to packet); size: columns, rows.
    void GetCodeblocksInPrecinct(int c, int r, int b, int p, IntPoint* size, std::vector<IntPoint>& list);
    bool ReadSOP(BinaryReader* reader, const std::vector<uint64_t>& budgets, int precinct, int component,
                 int resolution);
    // True when the header itself is cut short by the end of the input: its contributions
    // cannot be placed and are dropped, and nothing of the tile follows. A header refused as
    // corrupt (or without its EPH marker) drops them the same way, then throws Tier2Exception.
    bool ReadPacketHeader(BinaryReader* reader, int layer, int resolution, int component, int precinct,
                          ResolutionBlocks& cbInfo, const std::vector<uint64_t>& budgets);
    // Places each contribution of the packet in the body behind the header; what runs past the
    // end of the input is cut there (and what starts past it gets no bytes).
    bool ReadPacketBody(BinaryReader* reader, int layer, int resolution, int component, int precinct,
                        ResolutionBlocks& cbInfo, const std::vector<uint64_t>& budgets);
    void ReadEPH(BinaryReader* reader);
    int PacketCounter() const { return packetCounter; }

    // Resolution bounds of a tile-component (trx0, try0, trx1, try1) and precinct exponents.
    struct ResolutionLayout {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        int ppx = 15, ppy = 15;
        int nx = 0, ny = 0;
    };
    const ResolutionLayout& Layout(int c, int r) const { return layout[size_t(c)][size_t(r)]; }
    int Levels(int c) const { return levels[size_t(c)]; }

private:
    Subband* Band(int c, int r, int b);
    // Takes back what the current packet's header gave layer l of the code-blocks it listed (its
    // body cannot be placed) and empties the lists.
    void DropContributions(int l, int bandFirst, int bandEnd, ResolutionBlocks& cbInfo);

    int initialLblock = 3;
    Image* image = nullptr;
    bool precinctFlag = false;
    BitStreamTileReader* tileReader = nullptr;
    lumoDecoderJ2kStaticParametersInternal_t* parameters = nullptr;
    MemoryStream* packedHeaderStream = nullptr;  // always null: such tiles are refused
    int componentCount = 0, layerCount = 0;
    std::vector<int> levels;
    int tileIndex = 0;
    bool sopUsed = false, ephUsed = false;
    int codeblockStyle(int c) const;
    std::vector<std::vector<ResolutionLayout>> layout;
    std::vector<std::vector<std::vector<std::vector<int>>>> lblock;  // [c][r][b][block]
    std::vector<std::vector<std::vector<std::vector<TagTreeDecoder>>>> inclusion;  // [c][r][b][p]
    std::vector<std::vector<std::vector<std::vector<TagTreeDecoder>>>> zeroPlanes;  // [c][r][b][p]
    std::vector<IntPoint> packetList[4];
    std::vector<int> segmentPasses_;  // the codeword segments of one code-block's new passes
    std::vector<std::vector<IntPoint>> precinctCounts;
    int packetCounter = 0;
    J2KDecoderTrace trace;
};

}  // namespace j2k
