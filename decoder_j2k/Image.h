// Image.h - the decoder's description of one codestream: SIZ geometry, main-header coding and
// quantization values, one record per tile, component and tile-component, the subband tree
// of a tile-component and the small integer helpers of the readers
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Reconstruction.h"

namespace j2k {

struct HeaderJP2;

using MarkersFlags = uint32_t;
enum Marker : uint32_t {
    MK_SIZ = 0x1,
    MK_COD = 0x2,
    MK_COC = 0x4,
    MK_QCD = 0x8,
    MK_TLM = 0x10,
    MK_PLM = 0x20,
    MK_SOT = 0x40,
    MK_QCC = 0x100,
    MK_RGN = 0x200,
    MK_POC = 0x400,
    MK_COM = 0x800,
    MK_SOD = 0x2000,
    MK_PPM = 0x4000,
    MK_PPT = 0x8000,
    MK_CRG = 0x10000
};

struct IntPoint {
    int x = 0, y = 0;
    IntPoint() = default;
    IntPoint(int x_, int y_) : x(x_), y(y_) {}
};

struct MathUtil {
    static int FloorLog2Int(int x);
    static int CeilLog2Int(int x);
    static int Pow2(int n) { return 1 << n; }
};

struct QuantizationParameters {
    std::vector<std::vector<int>> exponents;  // [r][band]: r = 0 one entry, r >= 1 four (1..3 used)
    std::vector<std::vector<float>> stepSizes;  // same shape; empty for style 0
};

struct ProgressionChange {
    int resolutionStart = 0, resolutionEnd = 0, componentStart = 0, componentEnd = 0, reserved = 0, layerEnd = 0,
        progression = 0;
};

// The coding values a COD or COC segment carries, shared by image, tile, component and
// tile-component records.
struct CodingValues {
    std::vector<int> codeblockSize;  // {width, height}
    std::vector<std::vector<int>> precinctSizes;  // {widths, heights}, index levels - r
    int waveletType = 1;
    std::shared_ptr<ASynthesisFilter> filter;
    int decompositionLevels = -1;
    int codeblockStyle = 0;
};

struct QuantValues {
    uint32_t quantizationStyle = 0;
    std::shared_ptr<QuantizationParameters> quantization;
    uint32_t guardBits = 0;
};

struct Tile : CodingValues, QuantValues {
    MarkersFlags markers = 0;
    std::vector<ProgressionChange> progressionChanges;
    bool usesSop = false, usesEph = false;
    bool mctUsed = false;
    int mctKind = 0;
    int layers = 0;
    int progressionOrder = 0;
    bool hasPackedHeaders = false;
    int tileX = 0, tileY = 0;
};

struct Component : CodingValues, QuantValues {
    MarkersFlags markers = 0;
    int bitDepth = 0;
    bool isSigned = false;
    int subsamplingX = 1, subsamplingY = 1;
    uint8_t roiShift = 0;
};

class Image;

struct TileComponent : CodingValues, QuantValues {
    MarkersFlags markers = 0;
    uint8_t roiShift = 0;
    int width = 0, height = 0;
    Image* image = nullptr;
};

class Image : public CodingValues, public QuantValues {
public:
    explicit Image(HeaderJP2* header);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    void AllocateTileComponents();
    void SetTileComponentsParameters();
    // Applies a tile-part COD (or QCD) to the tile-components of the tile that have no COC
    // (QCC) of their own in that tile (tile-part values take precedence over main values).
    void ApplyTileCoding(int tile);
    void ApplyTileQuantization(int tile);

    // Tile rectangle on the reference grid (tiles placed at XTOsiz + p XTsiz, clipped to the image).
    int TileX0(int tileX) const;
    int TileX1(int tileX) const;
    int TileY0(int tileY) const;
    int TileY1(int tileY) const;
    int GetTileComponentWidth(int tileX, int component, int r) const;
    int GetTileComponentHeight(int tileY, int component, int r) const;
    // Tile-component origin at resolution r of a tile with `levels` decompositions.
    int GetTileComponentX0(int tileX, int component, int levels, int r) const;
    int GetTileComponentY0(int tileY, int component, int levels, int r) const;
    int GetComponentWidth(int component, int r) const;
    int GetComponentHeight(int component, int r) const;
    int Min_DWT_Level() const;
    int Min_DWT_Level_InComponent(int component) const;
    int Min_DWT_Level_InTile(int tile) const;
    int Max_DWT_Level_InTile(int tile) const;
    lumoJ2kMCT_t GetMCT(int tile) const;
    std::vector<int> GetNominalRangeBits(int tile) const;
    int GetPPX(int tile, int component, int r) const;
    int GetPPY(int tile, int component, int r) const;
    int GetFractionalBits(int) const { return 0; }

    HeaderJP2* header;
    MarkersFlags mainMarkers = 0;
    Tile** tiles = nullptr;
    Component** components = nullptr;
    TileComponent*** tileComponents = nullptr;
    std::vector<bool> skipComponent;
    uint32_t capabilities = 0;
    int width = 0, height = 0;
    int outputWidth = -1, outputHeight = -1;
    int offsetX = 0, offsetY = 0;
    int tileWidth = 0, tileHeight = 0;
    int tileOffsetX = 0, tileOffsetY = 0;
    int tilesX = 0, tilesY = 0, tileCount = 0;
    int maxComponentWidth = 0, maxComponentHeight = 0;
    int componentCount = 0;
    bool subsampled = false;
    int maxTileComponentWidth = -1, maxTileComponentHeight = -1;
    int maxBitDepth = 0;
    std::vector<ProgressionChange> progressionChanges;
    bool usesSop = false, usesEph = false;
    bool mctUsed = false;
    int mctKind = 0;
    int layers = 0;
    int progressionOrder = 0;
    bool packedHeadersInMain = false;
    int paletteIndexBits = 0;  // precision of the codestream component of a palette image

private:
    int allocatedTiles_ = 0;
    int allocatedComponents_ = 0;
    int PrecinctSize(int tile, int component, int r, int which) const;
};

class Subband {
public:
    explicit Subband(Tile* tile) : tile(tile) {}
    Subband(Tile* tile, int width, int height, int x0, int y0, int levels);
    ~Subband() { Dispose(); }
    Subband(const Subband&) = delete;
    Subband& operator=(const Subband&) = delete;

    Subband* Split();
    Subband* Root(int r);
    int GetDepth() const;
    Subband* GetSubbandByIndex(int r, int index);
    IntPoint GetCodeblocksNumber(int = 0) const;
    void Dispose();

    Tile* tile = nullptr;
    Subband* parent = nullptr;
    Subband* children[4] = {nullptr, nullptr, nullptr, nullptr};
    int magnitudeBitplanes = 0;
    bool isSplit = false;
    int orientation = 0;
    int family = 0;
    int depth = 0;
    int resolution = 0;
    int gain = 0;
    int path = 0;
    int x0 = 0, y0 = 0;
    int layoutX = 0, layoutY = 0;
    int width = 0, height = 0;
    int codeblockWidth = 0, codeblockHeight = 0;
    int planeOffset = 0;

private:
    void InitChildren();
};

}  // namespace j2k
