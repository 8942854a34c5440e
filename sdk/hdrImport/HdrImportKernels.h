// HdrImportKernels.h - the two-pass minimum/maximum reduction of 16- and 32-bit samples and the
// logarithmic mapping of an HDR image onto 16 bits
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

// The mapping curve. With the LOG offset o (0 counts as 1) and d = v - min, the output is
//   65535 x ln(1 + d / o) / ln(1 + (max - min) / o)
// rounded to nearest: 0 at the minimum, 65535 at the maximum, monotonic between; a small offset
// lifts the dark end strongly, a large one tends to a straight line. Single precision. All
// samples give 0 when the minimum equals the maximum; samples outside [min, max] are clamped.
LUMO_DEVICE unsigned short paramLut(unsigned value, unsigned minimum, unsigned maximum, unsigned offset) {
    if (maximum <= minimum || value <= minimum) return 0;
    if (value >= maximum) return 65535;
    const float o = offset == 0 ? 1.0f : static_cast<float>(offset);
    const float range = std::log1p(static_cast<float>(maximum - minimum) / o);
    const float level = std::log1p(static_cast<float>(value - minimum) / o);
    const float out = 65535.0f * level / range + 0.5f;
    return out >= 65535.0f ? static_cast<unsigned short>(65535) : static_cast<unsigned short>(out);
}

// The (minimum, maximum) of one sample.
template <unsigned kBits>
LUMO_DEVICE unsigned HdrSample(const unsigned char* row, unsigned x) {
    if (kBits == 32) return reinterpret_cast<const uint32_t*>(row)[x];
    const unsigned v = reinterpret_cast<const uint16_t*>(row)[x];
    return kBits == 12 ? (v & 0xFFFu) : v;
}

// First pass: block y of the 256 takes rows [y r, (y + 1) r) with r = ceil(height / 256) and
// stores the pair of its rows at partial[2 y]; a block without rows stores (0xFFFFFFFF, 0).
template <unsigned kBits>
struct MinMaxKernel {
    const uint32_t* data;
    unsigned pitch;  // 32-bit words
    unsigned width;
    unsigned height;
    unsigned* partial;

    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned share = (height + 255u) / 256u;
        const unsigned y0 = block.y * share;
        const unsigned y1 = y0 + share < height ? y0 + share : height;
        unsigned lo = 0xFFFFFFFFu, hi = 0;
        for (unsigned y = y0; y < y1; ++y) {
            const unsigned char* row = reinterpret_cast<const unsigned char*>(data + static_cast<size_t>(y) * pitch);
            for (unsigned x = 0; x < width; ++x) {
                const unsigned v = HdrSample<kBits>(row, x);
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        partial[2u * block.y] = lo;
        partial[2u * block.y + 1u] = hi;
    }
};

// Second pass: one block folds the 256 pairs into result[0] (minimum) and result[1] (maximum).
struct MergeMinMaxKernel {
    unsigned* result;
    const unsigned* partial;

    LUMO_DEVICE void operator()(dim3) const {
        unsigned lo = 0xFFFFFFFFu, hi = 0;
        for (unsigned i = 0; i < 256u; ++i) {
            lo = partial[2u * i] < lo ? partial[2u * i] : lo;
            hi = partial[2u * i + 1u] > hi ? partial[2u * i + 1u] : hi;
        }
        result[0] = lo;
        result[1] = hi;
    }
};

// The mapping: a block covers 16 columns and 128 rows of the image.
template <unsigned kBits>
struct HdrImportKernel {
    const uint32_t* src;
    unsigned srcPitch;  // 32-bit words
    uint32_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const unsigned* minmax;
    unsigned logOffset;

    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned x0 = block.x * 16u, y0 = block.y * 128u;
        const unsigned x1 = x0 + 16u < width ? x0 + 16u : width;
        const unsigned y1 = y0 + 128u < height ? y0 + 128u : height;
        const unsigned lo = minmax[0], hi = minmax[1];
        for (unsigned y = y0; y < y1; ++y) {
            const unsigned char* in = reinterpret_cast<const unsigned char*>(src + static_cast<size_t>(y) * srcPitch);
            uint16_t* out = reinterpret_cast<uint16_t*>(dst + static_cast<size_t>(y) * dstPitch);
            for (unsigned x = x0; x < x1; ++x) out[x] = paramLut(HdrSample<kBits>(in, x), lo, hi, logOffset);
        }
    }
};
