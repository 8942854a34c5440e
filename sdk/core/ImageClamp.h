// ImageClamp.h - the clamp of 16-bit samples to 12 bits that 12-bit results pass through
// (also compiled into the plug-in libraries)
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

#include "lumo/lumoBase.h"

// A sample above 2^Bits - 1 becomes 2^Bits - 1; every other stays.
template <unsigned Bits>
LUMO_DEVICE uint16_t ClampSample(uint16_t v) {
    constexpr uint16_t kMax = uint16_t((1u << Bits) - 1u);
    return v > kMax ? kMax : v;
}

// Every sample above 2^Bits - 1 becomes 2^Bits - 1, every other is copied. One row per call (the
// fused pass of the CPU build; the GPU form is in ImageClampGpuKernels.h); source and
// destination may be the same plane. The kernel gets no width: it covers
// `rowSamples` samples of each row, the columns of its grid bounded by the row pitches.
template <unsigned Bits, unsigned RowsPerThread>
struct ImageClamp16Kernel {
    LUMO_HOST_PASS
    const uint16_t* src;
    unsigned srcPitchWords;
    uint16_t* dst;
    unsigned dstPitchWords;
    unsigned height;
    unsigned rowSamples;

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint16_t* s = src + size_t(y) * srcPitchWords * 2u;
        uint16_t* d = dst + size_t(y) * dstPitchWords * 2u;
        for (unsigned i = 0; i < rowSamples; ++i) d[i] = ClampSample<Bits>(s[i]);
    }
};

// Clamps the samples of an I12 plane (format 2) or of the three planes of format 13 to 12
// bits, in place when the destination planes are the source planes. Any other format:
// LUMO_INVALID_VALUE before anything is launched.
lumoStatus_t GPUImageClamp(lumoSurfaceFormat_t format, const uint16_t* src1, const uint16_t* src2, const uint16_t* src3,
                           unsigned srcPitch, uint16_t* dst1, uint16_t* dst2, uint16_t* dst3, unsigned dstPitch,
                           unsigned width, unsigned height);
