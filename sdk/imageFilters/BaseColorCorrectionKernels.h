// BaseColorCorrectionKernels.h - colour-matrix kernels: inputs limited to their white levels,
// a 3 x 4 matrix in 32-bit float (column 3 an offset subtracted), rounded and saturated
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"

namespace filters {

__host__ __device__ inline int MinInt(int a, int b) { return a < b ? a : b; }

}  // namespace filters

namespace filters {

// One RGB8 row of n pixels.
__host__ __device__ inline void ColorRow8(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, unsigned n,
                                          const float* m, const int* white) {
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    const float m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
    const float m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11];
    const int wr = white[0], wg = white[1], wb = white[2];
    for (unsigned p = 0; p < n; ++p) {
        const float r = float(MinInt(s[3 * p], wr));
        const float g = float(MinInt(s[3 * p + 1], wg));
        const float b = float(MinInt(s[3 * p + 2], wb));
        d[3 * p] = uint8_t(RoundSaturate(m0 * r + m1 * g + m2 * b - m3, 255.0f));
        d[3 * p + 1] = uint8_t(RoundSaturate(m4 * r + m5 * g + m6 * b - m7, 255.0f));
        d[3 * p + 2] = uint8_t(RoundSaturate(m8 * r + m9 * g + m10 * b - m11, 255.0f));
    }
}

}  // namespace filters

// RGB8, interleaved: groups of 4 pixels (3 words); the row ends at its last pixel, since a
// group can reach past a row's pitch.
template <unsigned BlockX, unsigned BlockY, unsigned Rows>
struct BaseColorCorrectionKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;     // pixels
    unsigned height;
    const float* matrix;
    const int* whiteLevel;

    __host__ __device__ void operator()(unsigned y) const {
        filters::ColorRow8(reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y),
                           reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y), width, matrix, whiteLevel);
    }
};

// I8: four samples a word; gain m[0][0], offset m[0][3].
template <lumoSurfaceFormat_t Format, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct ColorCorrectionGray8Kernel {
    const uint32_t* src;
    unsigned srcPitch;
    uint32_t* dst;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;

    __host__ __device__ void operator()(unsigned y) const {
        const float gain = matrix[0];
        const float offset = matrix[3];
        const uint8_t* LUMO_RESTRICT s = reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y);
        uint8_t* LUMO_RESTRICT d = reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y);
        const unsigned n = words * 4;
        for (unsigned x = 0; x < n; ++x) d[x] = uint8_t(filters::RoundSaturate(gain * float(s[x]) - offset, 255.0f));
    }
};

// I12, I16: two samples a word; I12 results are limited to 4095.
template <class Trait, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct ColorCorrectionGray16Kernel {
    const uint32_t* src;
    unsigned srcPitch;
    uint32_t* dst;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;

    __host__ __device__ void operator()(unsigned y) const {
        constexpr float maxValue = float(Trait::maxValue);
        const float gain = matrix[0];
        const float offset = matrix[3];
        const uint16_t* LUMO_RESTRICT s = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y);
        uint16_t* LUMO_RESTRICT d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        const unsigned n = words * 2;
        for (unsigned x = 0; x < n; ++x)
            d[x] = uint16_t(filters::RoundSaturate(gain * float(s[x]) - offset, maxValue));
    }
};

namespace filters {

// One row of the three planes: 12-bit samples are read by their low 12 bits (Mask 0xFFF).
template <unsigned Mask>
__host__ __device__ inline void ColorRow16(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                           const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                           uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned n,
                                           const float* m, const int* white) {
    constexpr float maxValue = float(Mask);
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    const float m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
    const float m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11];
    const int wr = white[0], wg = white[1], wb = white[2];
    for (unsigned x = 0; x < n; ++x) {
        const float r = float(MinInt(int(sr[x] & Mask), wr));
        const float g = float(MinInt(int(sg[x] & Mask), wg));
        const float b = float(MinInt(int(sb[x] & Mask), wb));
        dr[x] = uint16_t(RoundSaturate(m0 * r + m1 * g + m2 * b - m3, maxValue));
        dg[x] = uint16_t(RoundSaturate(m4 * r + m5 * g + m6 * b - m7, maxValue));
        db[x] = uint16_t(RoundSaturate(m8 * r + m9 * g + m10 * b - m11, maxValue));
    }
}

}  // namespace filters

// Planar 12- and 16-bit RGB: one word (two pixels) of each plane; 12-bit samples are read by
// their low 12 bits and the results limited to 4095.
template <class Trait, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct ColorCorrection16Kernel {
    const uint32_t* srcR;
    const uint32_t* srcG;
    const uint32_t* srcB;
    unsigned srcPitch;
    uint32_t* dstR;
    uint32_t* dstG;
    uint32_t* dstB;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;
    const int* whiteLevel;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y;
        const size_t dof = size_t(dstPitch) * y;
        filters::ColorRow16<Trait::maxValue>(
            reinterpret_cast<const uint16_t*>(srcR + so), reinterpret_cast<const uint16_t*>(srcG + so),
            reinterpret_cast<const uint16_t*>(srcB + so), reinterpret_cast<uint16_t*>(dstR + dof),
            reinterpret_cast<uint16_t*>(dstG + dof), reinterpret_cast<uint16_t*>(dstB + dof), words * 2, matrix,
            whiteLevel);
    }
};
