// Tier1.h - bit-plane coding of code-blocks (ISO/IEC 15444-1 Annex D: significance propagation,
// magnitude refinement and cleanup passes, all passes in one codeword segment, code-block style
// 0) with the MQ coder of Annex C, and the partition of subbands into code-blocks
#pragma once

#include <cstdint>
#include <vector>

#include "Quantization.h"

// Result of one code-block.
struct Codeblock {
    int32_t bitplanes = 0;  // coded magnitude bit-planes Nb
    int32_t passes = 0;     // coding passes kept (3 Nb - 2, or 0)
    int32_t length = 0;     // bytes of the codeword segment
    int32_t width = 0, height = 0;
    int32_t component = 0;
    std::vector<uint8_t> bytes;  // the segment (capacity kept between pictures)
};

// What the coder reads of one code-block.
struct RawCodeblock {
    int32_t width = 0, height = 0;
    const int32_t* samples = nullptr;  // int32 (reversible) or float bits (irreversible)
    int32_t stride = 0;
    SubbandType type = SUBBAND_LL;
    float reciprocalStep = 1.0f;
    bool lossless = true;
};

// Codes one code-block; `scratch` holds the coder's per-block state (reused between calls).
struct Tier1Scratch {
    std::vector<uint32_t> magnitude;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> sign;
};
void EncodeCodeblock(const RawCodeblock& raw, Codeblock& out, Tier1Scratch& scratch);

// Number of code-blocks of one band on its own grid (cells of cw x ch anchored at 0).
int CountCodeblocksInSubband(int x0, int y0, int width, int height, int cw, int ch);
// Fills the band's code-block grid fields, recursively for nodes.
void SetSubbandCodeblocks(Subband* subband, int cw, int ch);
