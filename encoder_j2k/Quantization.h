// Quantization.h - the subband tree of a transformed tile-component, its quantisation steps
// (an empirical rule of the quality coefficient and the bit depth, divided by the 9/7 synthesis
// norm of each band), their 16-bit QCD form and the bit-plane counts
#pragma once

#include <cstdint>

struct Tile;
struct Codeblock;

enum SubbandType : uint32_t { SUBBAND_LL = 0, SUBBAND_HL = 1, SUBBAND_LH = 2, SUBBAND_HH = 3, SUBBAND_NODE = 4 };

struct Subband {
    SubbandType type = SUBBAND_LL;
    // A node: the next level's LL child, then this level's HL, LH, HH bands.
    Subband* children[4] = {nullptr, nullptr, nullptr, nullptr};
    Tile* tile = nullptr;
    int x0 = 0, y0 = 0;  // origin on the band's own grid
    int px = 0, py = 0;  // start in the packed layout
    int width = 0, height = 0;
    int32_t* samples = nullptr;
    float step = 1.0f;
    uint16_t encodedStep = 0;
    int Kmax = 0;
    // Code-block partition (Tier-1).
    int codeblock_count = -1;
    int codeblock_columns = 0;
    int codeblock_rows = 0;
    Codeblock* first_codeblock = nullptr;
    int32_t* lblock = nullptr;
    int32_t* bitplanes_skipped = nullptr;
    int firstCodeblockIndex = 0;  // index of the first record in the tile's record array
};

// 9/7 synthesis norms by band type and level column.
extern const float kNorms97[4][11];

// At most 2^bitDepth (which zeroes every coefficient), so that every exponent stays encodable.
float GetQuantizationStep(float quality, int level, int levels, SubbandType type, int bitDepth);
float GetMinimumQuantizationStep(float quality, int levels, int bitDepth);
uint16_t EncodeQuantizationStep(float step, int R);
float DecodeQuantizationStep(uint16_t value, int R);
int CalculateKmax(uint16_t encoded, SubbandType type, bool lossless, int bitDepth);
Subband* AllocateSubbandsRecursive(Tile* tile, bool lossless, float quality, int level, int levels, int width,
                                   int height, int x0, int y0, int px, int py, int32_t* samples, int bitDepth);
void FreeSubbandsRecursive(Subband* subband);
// 3 x levels + 1 values (lowest resolution first); the caller frees them with delete[].
uint16_t* GetStandardQCDSequence(int levels, float quality, int bitDepth);
int QcdExponentOffset();
uint8_t* GetStandardQCDSequenceLossless(int levels, int bitDepth);
float max(float a, float b);
// The largest quality coefficient not above `quality` for which every band of the 9/7 path
// needs at most 20 magnitude bit-planes and a QCD exponent of at most 31 (quality is applied
// at most up to it).
float CapQuality(float quality, int levels, int bitDepth);
