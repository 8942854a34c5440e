// Tier1Contexts.h - the arithmetic of code-block decoding that the CPU passes and the GPU form share:
// the zero-coding and sign-coding contexts, and a sample's reconstruction from its magnitude
#pragma once

#include <cstdint>

#include <cuda_kernel.h>

namespace j2k {

// Zero-coding context from the counts of significant horizontal, vertical and diagonal neighbours,
// by the band's orientation (0 LL, 1 HL, 2 LH, 3 HH).
LUMO_DEVICE int ZeroContext(int h, int v, int d, int orientation) {
    if (orientation == 1) {
        const int t = h;
        h = v;
        v = t;
    }
    if (orientation == 3) {
        const int hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
    }
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : d == 1 ? 1 : 0;
}

// Sign-coding context and the bit the decision is flipped by, as context << 1 | flip, from the
// significance of the north, south, west and east neighbours (bits 0 to 3) and their signs (bits 4
// to 7, set for negative).
LUMO_DEVICE int SignContext(int n) {
    auto contrib = [n](int sigBit, int negBit) {
        return (n & sigBit) ? ((n & negBit) ? -1 : 1) : 0;
    };
    int hs = contrib(4, 64) + contrib(8, 128);  // W, E
    int vs = contrib(1, 16) + contrib(2, 32);  // N, S
    hs = hs < -1 ? -1 : hs > 1 ? 1 : hs;
    vs = vs < -1 ? -1 : vs > 1 ? 1 : vs;
    int flip = 0;
    if (hs < 0 || (hs == 0 && vs < 0)) {
        hs = -hs;
        vs = -vs;
        flip = 1;
    }
    const int cx = hs == 1 ? (vs == 1 ? 13 : vs == 0 ? 12 : 11) : (vs == 1 ? 10 : 9);
    return cx << 1 | flip;
}

// A decoded sample from its magnitude (bit-planes at their place), whether it is significant and
// negative, and the half step added below its last decoded bit-plane: an integer, or a float times
// the band's step (its sign by the sign bit, +0 where it is not significant).
LUMO_DEVICE int32_t ReconstructInt(int32_t m, uint32_t sig, uint32_t neg, uint32_t half) {
    uint32_t v = uint32_t(m) + half;
    v = (v ^ (0u - neg)) + neg;
    return int32_t(v & (0u - sig));
}
LUMO_DEVICE uint32_t ReconstructFloatBits(int32_t m, uint32_t sig, uint32_t neg, float half, float scale) {
    const float v = (float(m) + half) * scale;
    union {
        float f;
        uint32_t u;
    } bits;
    bits.f = v;
    return (bits.u ^ (neg << 31)) & (0u - sig);
}

}  // namespace j2k
