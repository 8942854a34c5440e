// SimplePipelineColour.h - the simple pipeline's fixed-point full-range BT.601 step, shared by
// the kernel meant for the GPU and the CPU row passes
#pragma once

#include <cstdint>

#include <cuda_kernel.h>

namespace simplepipe {

// Full-range BT.601 (JFIF) in fixed point on the output table's 8-bit R, G, B.
// Y = (9798 R + 19235 G + 3735 B + 2^14) >> 15: the weights 0.299, 0.587, 0.114 in 1/32768ths,
// summing to 32768, so grey stays grey; rounded to nearest (halves up), always within 0..255.
// Cb and Cr are computed once per 2 x 2 block from the sums of its pixels' R, G and B (a block
// cut by an odd height counts its one row twice, which keeps the mean): the weights
// (-0.168736, -0.331264, 0.5) and (0.5, -0.418688, -0.081312) in 1/16384ths, each triple
// summing to 0, over the sum of four pixels, so
// C = (128 * 2^16 + 2^15 + w_R S_R + w_G S_G + w_B S_B) >> 16, the mean rounded to nearest
// (halves up), clamped to 255 (the sum is never negative). Integer arithmetic: every form of
// the pass writes the same bytes.
constexpr int kLumaR = 9798, kLumaG = 19235, kLumaB = 3735;
constexpr int kCbR = -2765, kCbG = -5427, kCbB = 8192;
constexpr int kCrR = 8192, kCrG = -6860, kCrB = -1332;
constexpr int kLumaBias = 1 << 14;
constexpr int kChromaBias = (128 << 16) + (1 << 15);

LUMO_DEVICE uint8_t Luma(int r, int g, int b) {
    return uint8_t((kLumaR * r + kLumaG * g + kLumaB * b + kLumaBias) >> 15);
}

// `sr`, `sg`, `sb`: the sums over the block's four pixels.
LUMO_DEVICE uint8_t Chroma(int wr, int wg, int wb, int sr, int sg, int sb) {
    const int v = (wr * sr + wg * sg + wb * sb + kChromaBias) >> 16;
    return uint8_t(v > 255 ? 255 : v);
}

}  // namespace simplepipe
