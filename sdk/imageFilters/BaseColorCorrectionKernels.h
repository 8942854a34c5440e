// BaseColorCorrectionKernels.h - colour-matrix kernels: inputs limited to their white levels,
// a 3 x 4 matrix in 32-bit float (column 3 an offset subtracted), rounded and saturated
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"

namespace filters {

__host__ __device__ inline float MinFloat(float a, float b) { return a < b ? a : b; }

}  // namespace filters

namespace filters {

// One RGB8 row of n pixels.
LUMO_ROW_SIMD inline void ColorRow8(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, unsigned n,
                                          const float* m, const int* white) {
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    const float m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
    const float m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11];
    // min(float(x), float(w)) equals float(min(x, w)): the conversion keeps the order.
    const float wr = float(white[0]), wg = float(white[1]), wb = float(white[2]);
    for (unsigned p = 0; p < n; ++p) {
        const float r = MinFloat(float(int(s[3 * p])), wr);
        const float g = MinFloat(float(int(s[3 * p + 1])), wg);
        const float b = MinFloat(float(int(s[3 * p + 2])), wb);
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

namespace filters {

// One gray row of n samples: gain * x - offset.
template <unsigned Max, class Sample>
LUMO_ROW_SIMD inline void GrayRow(const Sample* LUMO_RESTRICT s, Sample* LUMO_RESTRICT d, unsigned n, float gain,
                                  float offset) {
    for (unsigned x = 0; x < n; ++x) d[x] = Sample(RoundSaturate(gain * float(int(s[x])) - offset, float(Max)));
}

}  // namespace filters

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
        filters::GrayRow<255u>(reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y),
                               reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y), words * 4, matrix[0],
                               matrix[3]);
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
        filters::GrayRow<Trait::maxValue>(reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y),
                                          reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y), words * 2,
                                          matrix[0], matrix[3]);
    }
};

namespace filters {

// One output plane from the clamped inputs of a chunk.
LUMO_ROW_SIMD inline void MatrixRowOut(const float* LUMO_RESTRICT r, const float* LUMO_RESTRICT g,
                                       const float* LUMO_RESTRICT b, uint16_t* LUMO_RESTRICT d, unsigned n,
                                       float c0, float c1, float c2, float c3, float maxValue) {
    for (unsigned x = 0; x < n; ++x) d[x] = uint16_t(RoundSaturate(c0 * r[x] + c1 * g[x] + c2 * b[x] - c3, maxValue));
}

// The inputs of a chunk as floats, each limited to its white level (12-bit samples by their
// low 12 bits). min(float(x), float(w)) equals float(min(x, w)): the conversion keeps the order.
template <unsigned Mask>
LUMO_ROW_SIMD inline void MatrixRowIn(const uint16_t* LUMO_RESTRICT s, float* LUMO_RESTRICT out, unsigned n,
                                      float white) {
    for (unsigned x = 0; x < n; ++x) out[x] = MinFloat(float(int(s[x] & Mask)), white);
}

// One row of the three planes, in chunks that stay in the first-level cache.
template <unsigned Mask>
__host__ __device__ inline void ColorRow16(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr,
                                           uint16_t* dg, uint16_t* db, unsigned n, const float* m, const int* white) {
    constexpr unsigned kChunk = 256;
    constexpr float maxValue = float(Mask);
    float r[kChunk], g[kChunk], b[kChunk];
    const float wr = float(white[0]), wg = float(white[1]), wb = float(white[2]);
    for (unsigned x = 0; x < n; x += kChunk) {
        const unsigned c = n - x < kChunk ? n - x : kChunk;
        MatrixRowIn<Mask>(sr + x, r, c, wr);
        MatrixRowIn<Mask>(sg + x, g, c, wg);
        MatrixRowIn<Mask>(sb + x, b, c, wb);
        MatrixRowOut(r, g, b, dr + x, c, m[0], m[1], m[2], m[3], maxValue);
        MatrixRowOut(r, g, b, dg + x, c, m[4], m[5], m[6], m[7], maxValue);
        MatrixRowOut(r, g, b, db + x, c, m[8], m[9], m[10], m[11], maxValue);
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
