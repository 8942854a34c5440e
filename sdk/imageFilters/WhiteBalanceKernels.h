// WhiteBalanceKernels.h - white-balance kernels: every sample of a Bayer mosaic times the gain
// of its site (R, G1, G2, B) in the 2 x 2 cell of the pattern; rows as 32-bit words
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoBase.h"

namespace filters {

// Gains of the even and odd columns of row `y` for a pattern (1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG).
template <lumoBayerPattern_t Pattern>
__host__ __device__ inline void RowGains(unsigned y, float r, float g1, float g2, float b, float& even, float& odd) {
    const bool second = (y & 1u) != 0;
    switch (Pattern) {
        case LUMO_BAYER_RGGB:
            even = second ? g2 : r;
            odd = second ? b : g1;
            break;
        case LUMO_BAYER_BGGR:
            even = second ? g2 : b;
            odd = second ? r : g1;
            break;
        case LUMO_BAYER_GBRG:
            even = second ? r : g1;
            odd = second ? g2 : b;
            break;
        default:
            even = second ? b : g1;
            odd = second ? g2 : r;
            break;  // GRBG
    }
}

// I8 row of n words: four samples a word, columns alternating even, odd.
LUMO_ROW_SIMD inline void WhiteBalanceRow8(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n,
                                           float even, float odd) {
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t w = s[i];
        const uint32_t o0 = uint32_t(RoundSaturate(float(int(w & 0xFFu)) * even, 255.0f));
        const uint32_t o1 = uint32_t(RoundSaturate(float(int((w >> 8) & 0xFFu)) * odd, 255.0f));
        const uint32_t o2 = uint32_t(RoundSaturate(float(int((w >> 16) & 0xFFu)) * even, 255.0f));
        const uint32_t o3 = uint32_t(RoundSaturate(float(int(w >> 24)) * odd, 255.0f));
        d[i] = o0 | (o1 << 8) | (o2 << 16) | (o3 << 24);
    }
}

// 16-bit row of n words: two samples a word, the even column in the low half.
template <unsigned Max>
LUMO_ROW_SIMD inline void WhiteBalanceRow16(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n,
                                            float even, float odd) {
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t w = s[i];
        const uint32_t lo = uint32_t(RoundSaturate(float(int(w & 0xFFFFu)) * even, float(Max)));
        const uint32_t hi = uint32_t(RoundSaturate(float(int(w >> 16)) * odd, float(Max)));
        d[i] = lo | (hi << 16);
    }
}

}  // namespace filters

// I8: four samples a word (columns 4i .. 4i+3, the first in the low byte).
template <lumoBayerPattern_t Pattern>
struct WhiteBalanceGray8Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned words;  // per row
    unsigned height;
    float r, g1, g2, b;

    __host__ __device__ void operator()(unsigned y) const {
        float even, odd;
        filters::RowGains<Pattern>(y, r, g1, g2, b, even, odd);
        filters::WhiteBalanceRow8(src + size_t(srcPitch) * y, dst + size_t(dstPitch) * y, words, even, odd);
    }
};

// I12, I16: two samples a word (columns 2i and 2i+1, the first in the low half).
template <class Trait, lumoBayerPattern_t Pattern>
struct WhiteBalanceGray16Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned words;  // per row
    unsigned height;
    float r, g1, g2, b;

    __host__ __device__ void operator()(unsigned y) const {
        float even, odd;
        filters::RowGains<Pattern>(y, r, g1, g2, b, even, odd);
        filters::WhiteBalanceRow16<Trait::maxValue>(src + size_t(srcPitch) * y, dst + size_t(dstPitch) * y, words, even,
                                                    odd);
    }
};
