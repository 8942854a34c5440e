// Tier1.h - bit-plane coding of code-blocks (ISO/IEC 15444-1 Annex D: significance propagation,
// magnitude refinement and cleanup passes, all passes in one codeword segment, code-block style
// 0) with the MQ coder of Annex C, and the partition of subbands into code-blocks
#pragma once

#include <cstdint>
#include <vector>

#include "Quantization.h"

// Truncation points of one code-block: the convex hull of (bytes, distortion) over its passes.
// Point 0 is the empty truncation; slopes fall along the hull.
constexpr int kMaxTruncationPoints = 96;  // 3 x 32 - 2 passes and the empty point
constexpr float kEmptyPointSlope = 3.4028234e35f;
struct CodeblockTruncations {
    int32_t hullSize = 0;
    int32_t passes[kMaxTruncationPoints];   // pass count of each hull point
    int32_t lengths[kMaxTruncationPoints];  // bytes kept at each hull point
    float slopes[kMaxTruncationPoints];     // distortion decrease per byte
};

// Result of one code-block.
struct Codeblock {
    int32_t bitplanes = 0;  // coded magnitude bit-planes Nb
    int32_t passes = 0;     // coding passes kept (3 Nb - 2, or 0)
    int32_t length = 0;     // bytes of the codeword segment
    int32_t width = 0, height = 0;
    int32_t component = 0;
    std::vector<uint8_t> bytes;  // leading byte, then the segment (capacity kept between pictures)
    CodeblockTruncations truncations;  // filled with rate allocation
    int64_t offset = 0;  // after gathering: leading byte of its kept bytes in the tile's stretch
};

// What the coder reads of one code-block.
struct RawCodeblock {
    int32_t width = 0, height = 0;
    const int32_t* samples = nullptr;  // int32 (reversible) or float bits (irreversible)
    int32_t stride = 0;
    SubbandType type = SUBBAND_LL;
    float reciprocalStep = 1.0f;
    bool lossless = true;
    int32_t component = 0;
    int32_t level = 0;  // 0 for the finest detail bands; an LL band one above its detail bands
};

// Codes one code-block; `scratch` holds the coder's per-block state (reused between calls).
struct Tier1Scratch {
    std::vector<uint32_t> magnitude;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> sign;
};
// With `rateAllocation` the distortion decrease of every pass, the byte length needed to stop
// after each pass and the truncation hull are formed as well.
void EncodeCodeblock(const RawCodeblock& raw, Codeblock& out, Tier1Scratch& scratch, bool rateAllocation = false);

// Packs the leading byte and the kept bytes of every code-block that keeps a pass, one after the
// other, at the end of `output`, and sets each record's offset from the stretch's start; returns
// the bytes added. Blocks without passes take no room.
int64_t Gather(Codeblock* records, int count, std::vector<uint8_t>& output);

// Distortion tables and weighting of the rate allocation.
int Get_MSE_Decrease_SPP(uint32_t magnitude, int bitplane);
int Get_MSE_Decrease_MRP(uint32_t magnitude, int bitplane);
float Get_Weighted_MSE_Decrease(int sum, int component, int level, SubbandType type, int bitplane, bool lossless,
                                float reciprocalStep);
// Byte length needed to end the codeword after each of the passes first..last: states[j] holds
// (A, C, B, CT) after pass j, lengths[j] the bytes output by then (leading byte included); on
// return lengths[j] holds the truncation length without the leading byte, *total the bytes the
// last pass needs (leading byte included).
struct MqRegisters {
    uint32_t A, C, B, CT;
};
void MQ_CalcTruncation(const MqRegisters* states, int* lengths, const uint8_t* buffer, int* total, int first,
                       int last);
// Hull of the points 0..passes from their lengths R and remaining distortions D; returns the
// largest slope of hull points 1 and up (0 when there are none).
float PCRD_CalculateSlopesForAllTruncationPoints(const int* R, const float* D, int passes, CodeblockTruncations& out);

// Number of code-blocks of one band on its own grid (cells of cw x ch anchored at 0).
int CountCodeblocksInSubband(int x0, int y0, int width, int height, int cw, int ch);
// Fills the band's code-block grid fields, recursively for nodes.
void SetSubbandCodeblocks(Subband* subband, int cw, int ch);
