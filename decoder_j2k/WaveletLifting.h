// WaveletLifting.h - the lifting steps of the inverse 5/3 and 9/7 wavelets on one sample, shared by
// the CPU row loops and the GPU form, so both give the same bits
#pragma once

#include <cstdint>

#include <cuda_kernel.h>

namespace j2k {

// 5/3: the predict step on a low sample from its two high neighbours, the update step on a high
// sample from its two low neighbours. They wrap around in 32 bits (as two's complement adds do)
// instead of overflowing: only coefficients of damaged streams come near the limits.
LUMO_DEVICE int32_t Predict53Sample(int32_t r, int32_t a, int32_t b) {
    return int32_t(uint32_t(r) - uint32_t(int32_t(uint32_t(a) + uint32_t(b) + 2u) >> 2));
}
LUMO_DEVICE int32_t Update53Sample(int32_t r, int32_t a, int32_t b) {
    return int32_t(uint32_t(r) + uint32_t(int32_t(uint32_t(a) + uint32_t(b)) >> 1));
}
// 9/7: one step with coefficient c, a plain multiply and subtract (never fused).
LUMO_DEVICE float Lift97Sample(float r, float a, float b, float c) { return r - c * (a + b); }

}  // namespace j2k
