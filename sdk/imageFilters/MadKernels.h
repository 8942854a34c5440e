// MadKernels.h - dark-frame and gain kernels of the SAM filters: per pixel, subtract the black
// shift (saturated pixels keep their value), multiply by the gain, round and saturate
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"

namespace filters {

// One row of n samples. A saturated sample (equal to Max) skips the black shift.
template <unsigned Max, bool HasBlack, bool HasGain, class Sample, class Black>
LUMO_ROW_SIMD inline void MadRow(const Sample* LUMO_RESTRICT s, Sample* LUMO_RESTRICT d,
                                 const Black* LUMO_RESTRICT black, const float* LUMO_RESTRICT gain, unsigned n) {
    for (unsigned x = 0; x < n; ++x) {
        const int v0 = int(s[x]);
        float v;
        if (HasBlack) {
            // Both are integers of at most 16 bits, so the difference in int is the float one;
            // a mask instead of a branch keeps the loop vectorisable.
            const int keep = -int(v0 != int(Max));
            v = float(v0 - (int(black[x]) & keep));
        } else {
            v = float(v0);
        }
        if (HasGain) v = v * gain[x];
        d[x] = Sample(RoundSaturate(v, float(Max)));
    }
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
