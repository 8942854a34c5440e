// MadKernels.h - dark-frame and gain kernels of the SAM filters: per pixel, subtract the black
// shift (saturated pixels keep their value), multiply by the gain, round and saturate
#pragma once

#include <cstdint>
#include <type_traits>

#include <cuda_model.h>

#include "FilterKernelCommon.h"

namespace filters {

// One sample: the black shift subtracted unless the sample is saturated (equal to Max), then
// the gain; rounded and saturated.
template <unsigned Max, bool HasBlack, bool HasGain>
__host__ __device__ inline int MadSample(int v0, int black, float gain) {
    float v;
    if (HasBlack) {
        // Both are integers of at most 16 bits, so the difference in int is the float one;
        // a mask instead of a branch keeps the row loops vectorisable.
        const int keep = -int(v0 != int(Max));
        v = float(v0 - (black & keep));
    } else {
        v = float(v0);
    }
    if (HasGain) v = v * gain;
    return RoundSaturate(v, float(Max));
}

// One row of n samples.
template <unsigned Max, bool HasBlack, bool HasGain, class Sample, class Black>
LUMO_ROW_SIMD inline void MadRow(const Sample* LUMO_RESTRICT s, Sample* LUMO_RESTRICT d,
                                 const Black* LUMO_RESTRICT black, const float* LUMO_RESTRICT gain, unsigned n) {
    for (unsigned x = 0; x < n; ++x)
        d[x] = Sample(
            MadSample<Max, HasBlack, HasGain>(int(s[x]), HasBlack ? int(black[x]) : 0, HasGain ? gain[x] : 0.0f));
}

template <unsigned Max, class Sample, class Black>
__host__ __device__ inline void MadRowAny(const Sample* s, Sample* d, const Black* black, const float* gain,
                                          unsigned n) {
    if (black != nullptr && gain != nullptr) {
        MadRow<Max, true, true>(s, d, black, gain, n);
    } else if (black != nullptr) {
        MadRow<Max, true, false>(s, d, black, gain, n);
    } else if (gain != nullptr) {
        MadRow<Max, false, true>(s, d, black, gain, n);
    } else {
        MadRow<Max, false, false>(s, d, black, gain, n);
    }
}

}  // namespace filters

// I8 with an 8-bit black shift in the image's own layout.
struct Mad8Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    const unsigned char* blackShift;  // rows of blackShiftPitch words, or null
    unsigned blackShiftPitch;
    const float* correction;  // rows of `width` floats, or null

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y);
        uint8_t* d = reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y);
        const unsigned char* b = blackShift != nullptr ? blackShift + size_t(blackShiftPitch) * 4 * y : nullptr;
        const float* g = correction != nullptr ? correction + size_t(width) * y : nullptr;
        filters::MadRowAny<255u>(s, d, b, g, width);
    }
};

// 10- to 16-bit samples; the black shift is 8-bit (rows of blackShiftPitch bytes) or, with
// WideBlackShift, 16-bit (rows of blackShiftPitch words).
template <unsigned Bits, bool WideBlackShift>
struct Mad16Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    const void* blackShift;
    unsigned blackShiftPitch;
    const float* correction;

    __host__ __device__ void operator()(unsigned y) const {
        constexpr unsigned maxValue = (1u << Bits) - 1u;
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        const float* g = correction != nullptr ? correction + size_t(width) * y : nullptr;
        if (WideBlackShift) {
            const uint16_t* b = blackShift != nullptr
                                    ? reinterpret_cast<const uint16_t*>(static_cast<const uint32_t*>(blackShift) +
                                                                        size_t(blackShiftPitch) * y)
                                    : nullptr;
            filters::MadRowAny<maxValue>(s, d, b, g, width);
        } else {
            const uint8_t* b =
                blackShift != nullptr ? static_cast<const uint8_t*>(blackShift) + size_t(blackShiftPitch) * y : nullptr;
            filters::MadRowAny<maxValue>(s, d, b, g, width);
        }
    }
};

namespace filters {

// The GPU forms: blocks of 256 threads, each thread four horizontally adjacent samples (columns
// 4t to 4t + 3 of thread t of the row of blocks) of each of its block's 8 rows. Samples are read
// and written as whole 32-bit words where the word lies inside the row, one by one at the row's
// end; the matrices are read at the samples' own positions.
constexpr unsigned kMadRows = 8;

// The four samples at `x0` of one row, each through MadSample; BlackT the black shift's sample.
template <unsigned Max, bool HasBlack, bool HasGain, class Sample, class BlackT>
__device__ inline void MadQuad(const Sample* s, Sample* d, const BlackT* black, const float* gain, unsigned x0,
                               unsigned width) {
    constexpr unsigned kPerWord = 4 / sizeof(Sample);
    constexpr unsigned kBits = 8 * sizeof(Sample);
    constexpr uint32_t kMask = sizeof(Sample) == 1 ? 0xFFu : 0xFFFFu;
    for (unsigned k = 0; k < 4; k += kPerWord) {
        const unsigned x = x0 + k;
        if (x >= width) break;
        if (x + kPerWord <= width) {
            const uint32_t w = *reinterpret_cast<const uint32_t*>(s + x);
            uint32_t out = 0;
            for (unsigned i = 0; i < kPerWord; ++i) {
                const int v = int((w >> (kBits * i)) & kMask);
                out |= uint32_t(MadSample<Max, HasBlack, HasGain>(v, HasBlack ? int(black[x + i]) : 0,
                                                                  HasGain ? gain[x + i] : 0.0f))
                       << (kBits * i);
            }
            *reinterpret_cast<uint32_t*>(d + x) = out;
        } else {
            for (unsigned i = 0; i < kPerWord && x + i < width; ++i)
                d[x + i] = Sample(MadSample<Max, HasBlack, HasGain>(int(s[x + i]), HasBlack ? int(black[x + i]) : 0,
                                                                    HasGain ? gain[x + i] : 0.0f));
        }
    }
}

template <unsigned Max, class Sample, class BlackT>
__device__ inline void MadQuadAny(const Sample* s, Sample* d, const BlackT* black, const float* gain, unsigned x0,
                                  unsigned width) {
    if (black != nullptr && gain != nullptr)
        MadQuad<Max, true, true>(s, d, black, gain, x0, width);
    else if (black != nullptr)
        MadQuad<Max, true, false>(s, d, black, gain, x0, width);
    else if (gain != nullptr)
        MadQuad<Max, false, true>(s, d, black, gain, x0, width);
    else
        MadQuad<Max, false, false>(s, d, black, gain, x0, width);
}

// Bits 8 (I8) to 16; the black shift is 8-bit in rows of blackShiftPitch bytes or, with
// WideBlackShift, 16-bit in rows of blackShiftPitch words.
template <unsigned Bits, bool WideBlackShift>
__global__ void __launch_bounds__(256)
    MadGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height,
           const void* blackShift, unsigned blackShiftPitch, const float* correction) {
    constexpr unsigned kMax = (1u << Bits) - 1u;
    using Sample = typename std::conditional<Bits == 8, uint8_t, uint16_t>::type;
    const unsigned x0 = (blockIdx.x * 256u + threadIdx.x) * 4u;
    if (x0 >= width) return;
    for (unsigned i = 0; i < kMadRows; ++i) {
        const unsigned y = blockIdx.y * kMadRows + i;
        if (y >= height) break;
        const Sample* s = reinterpret_cast<const Sample*>(src + size_t(srcPitch) * y);
        Sample* d = reinterpret_cast<Sample*>(dst + size_t(dstPitch) * y);
        const float* g = correction != nullptr ? correction + size_t(width) * y : nullptr;
        if (WideBlackShift) {
            const uint16_t* b = blackShift != nullptr
                                    ? reinterpret_cast<const uint16_t*>(static_cast<const uint32_t*>(blackShift) +
                                                                        size_t(blackShiftPitch) * y)
                                    : nullptr;
            MadQuadAny<kMax>(s, d, b, g, x0, width);
        } else {
            const uint8_t* b =
                blackShift != nullptr ? static_cast<const uint8_t*>(blackShift) + size_t(blackShiftPitch) * y : nullptr;
            MadQuadAny<kMax>(s, d, b, g, x0, width);
        }
    }
}

}  // namespace filters
