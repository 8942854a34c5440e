// HdrBuilderKernels.h - the merge of three 12-bit exposures (factors 1, 4, 16) into 16 bits
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

// A 12-bit sample at or above this is saturated.
constexpr unsigned kHdrSaturated = 4095;

// One output sample: the longest exposure that is not saturated, on the x16 scale, through the
// tables: x16 -> lut12[s16]; x4 -> lut14[s4] (4 s4 / 4); x1 -> lut14[min(4 s1, 16383)].
LUMO_DEVICE uint16_t HdrMerge3x12(unsigned s1, unsigned s4, unsigned s16, const uint16_t* lut12,
                                  const uint16_t* lut14) {
    if (s16 < kHdrSaturated) return lut12[s16];
    if (s4 < kHdrSaturated) return lut14[s4];
    const unsigned index = 4u * s1;
    return lut14[index < 16383u ? index : 16383u];
}

// A block of 128 x 4 threads covers 256 columns (a word of two samples per thread) and 128 rows.
struct Gray3x12Kernel {
    const uint32_t* x1;
    const uint32_t* x4;
    const uint32_t* x16;
    unsigned pitch;  // 32-bit words
    uint32_t* out;
    unsigned outPitch;
    unsigned width;
    unsigned height;
    const uint16_t* lut12;
    const uint16_t* lut14;

    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned x0 = block.x * 256u, y0 = block.y * 128u;
        const unsigned x1End = x0 + 256u < width ? x0 + 256u : width;
        const unsigned y1 = y0 + 128u < height ? y0 + 128u : height;
        for (unsigned y = y0; y < y1; ++y) {
            const size_t row = static_cast<size_t>(y) * pitch;
            const auto* a = reinterpret_cast<const uint16_t*>(x1 + row);
            const auto* b = reinterpret_cast<const uint16_t*>(x4 + row);
            const auto* c = reinterpret_cast<const uint16_t*>(x16 + row);
            auto* o = reinterpret_cast<uint16_t*>(out + static_cast<size_t>(y) * outPitch);
            for (unsigned x = x0; x < x1End; ++x) o[x] = HdrMerge3x12(a[x], b[x], c[x], lut12, lut14);
        }
    }
};
