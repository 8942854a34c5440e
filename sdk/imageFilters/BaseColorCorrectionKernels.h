// BaseColorCorrectionKernels.h - colour-matrix kernels: inputs limited to their white levels,
// a 3 x 4 matrix in 32-bit float (column 3 an offset subtracted), rounded and saturated
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"

namespace filters {

// The matrix and white levels of one call, read once per row from device memory.
struct ColorMatrix {
    float m[12];
    int white[3];
};

__host__ __device__ inline ColorMatrix LoadColorMatrix(const float* matrix, const int* whiteLevel) {
    ColorMatrix c{};
    for (int i = 0; i < 12; ++i) c.m[i] = matrix[i];
    for (int i = 0; i < 3; ++i) c.white[i] = whiteLevel != nullptr ? whiteLevel[i] : 0;
    return c;
}

__host__ __device__ inline int MinInt(int a, int b) { return a < b ? a : b; }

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
        const filters::ColorMatrix c = filters::LoadColorMatrix(matrix, whiteLevel);
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y);
        uint8_t* d = reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y);
        for (unsigned p = 0; p < width; ++p) {
            const float r = float(filters::MinInt(s[3 * p], c.white[0]));
            const float g = float(filters::MinInt(s[3 * p + 1], c.white[1]));
            const float b = float(filters::MinInt(s[3 * p + 2], c.white[2]));
            for (int o = 0; o < 3; ++o) {
                const float v = c.m[4 * o] * r + c.m[4 * o + 1] * g + c.m[4 * o + 2] * b - c.m[4 * o + 3];
                d[3 * p + o] = uint8_t(filters::RoundSaturate(v, 255.0f));
            }
        }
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
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y);
        uint8_t* d = reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y);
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
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        const unsigned n = words * 2;
        for (unsigned x = 0; x < n; ++x)
            d[x] = uint16_t(filters::RoundSaturate(gain * float(s[x]) - offset, maxValue));
    }
};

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
        constexpr unsigned mask = Trait::maxValue;
        constexpr float maxValue = float(Trait::maxValue);
        const filters::ColorMatrix c = filters::LoadColorMatrix(matrix, whiteLevel);
        const size_t so = size_t(srcPitch) * y;
        const size_t dof = size_t(dstPitch) * y;
        const uint16_t* sr = reinterpret_cast<const uint16_t*>(srcR + so);
        const uint16_t* sg = reinterpret_cast<const uint16_t*>(srcG + so);
        const uint16_t* sb = reinterpret_cast<const uint16_t*>(srcB + so);
        uint16_t* dr = reinterpret_cast<uint16_t*>(dstR + dof);
        uint16_t* dg = reinterpret_cast<uint16_t*>(dstG + dof);
        uint16_t* db = reinterpret_cast<uint16_t*>(dstB + dof);
        const unsigned n = words * 2;
        for (unsigned x = 0; x < n; ++x) {
            const float r = float(filters::MinInt(int(sr[x] & mask), c.white[0]));
            const float g = float(filters::MinInt(int(sg[x] & mask), c.white[1]));
            const float b = float(filters::MinInt(int(sb[x] & mask), c.white[2]));
            dr[x] = uint16_t(filters::RoundSaturate(c.m[0] * r + c.m[1] * g + c.m[2] * b - c.m[3], maxValue));
            dg[x] = uint16_t(filters::RoundSaturate(c.m[4] * r + c.m[5] * g + c.m[6] * b - c.m[7], maxValue));
            db[x] = uint16_t(filters::RoundSaturate(c.m[8] * r + c.m[9] * g + c.m[10] * b - c.m[11], maxValue));
        }
    }
};
