// InverseWaveletGpu.h - the GPU form of the inverse wavelet transform in CUDA's own model: one
// launch per level, each block synthesising a region of the level's samples from a tile of its
// bands (with the lifting's reach on every side) held in shared memory
#pragma once

#include <cuda_model.h>

#include <cstdint>

namespace j2k {
namespace gpu {

// Output region of one block and the extra samples on each side it reads: 52 x 32 with 2 (5/3),
// 84 x 24 with 4 (9/7). A tile row has one word more than the region and its borders, so the
// threads walking rows fall on different banks.
constexpr int k53RegionW = 52, k53RegionH = 32, k53Border = 2, k53Threads = 56;
constexpr int k97RegionW = 84, k97RegionH = 24, k97Border = 4, k97Threads = 92;
constexpr int k53TileW = k53RegionW + 2 * k53Border + 1, k53TileH = k53RegionH + 2 * k53Border;
constexpr int k97TileW = k97RegionW + 2 * k97Border + 1, k97TileH = k97RegionH + 2 * k97Border;
constexpr size_t k53SharedBytes = sizeof(int32_t) * size_t(k53TileW) * k53TileH;
constexpr size_t k97SharedBytes = sizeof(float) * size_t(k97TileW) * k97TileH;

// One level: `in` holds the level's LL, HL, LH and HH bands from its start (packed layout), `out`
// receives its w x h samples row-major; (px, py) is the parity of the level's origin.
__global__ void kernel_inverse_CDF53_lifting(int32_t* out, const int32_t* in, int w, int h, int px, int py);
__global__ void kernel_inverse_CDF97_lifting(float* out, const float* in, int w, int h, int px, int py);

// The launch configuration of one level of w x h samples.
inline dim3 Grid53(int w, int h) {
    return dim3(unsigned((w + k53RegionW - 1) / k53RegionW), unsigned((h + k53RegionH - 1) / k53RegionH), 1);
}
inline dim3 Block53(int w, int h) {
    const int n = (w > h ? w : h) + 2 * k53Border;
    return dim3(unsigned(n < k53Threads ? n : k53Threads), 1, 1);
}
inline dim3 Grid97(int w, int h) {
    return dim3(unsigned((w + k97RegionW - 1) / k97RegionW), unsigned((h + k97RegionH - 1) / k97RegionH), 1);
}
inline dim3 Block97(int w, int h) {
    const int n = (w > h ? w : h) + 2 * k97Border;
    return dim3(unsigned(n < k97Threads ? n : k97Threads), 1, 1);
}

// The column-strip form, for tile-components whose origin is even on every level: blocks of 64
// threads slide down strips of 64 columns in steps of 8 (5/3) or 6 (9/7) rows, `steps` steps a
// block, so that there are at most 15 bands of blocks down a level.
constexpr int kStripWidth = 64, kStripRows53 = 8, kStripRows97 = 6;
constexpr size_t k53StripSharedBytes =
    sizeof(int32_t) * size_t(kStripWidth + 2 * k53Border + 1) * (kStripRows53 + 2 * k53Border);
constexpr size_t k97StripSharedBytes =
    sizeof(float) * size_t(kStripWidth + 2 * k97Border + 1) * (kStripRows97 + 2 * k97Border);
inline int StripSteps53(int h) { return (h + 119) / 120; }
inline int StripSteps97(int h) { return (h + 89) / 90; }
inline dim3 GridStrips(int w, int h, int rows, int steps) {
    return dim3(unsigned((w + kStripWidth - 1) / kStripWidth), unsigned((h + rows * steps - 1) / (rows * steps)), 1);
}

}  // namespace gpu
}  // namespace j2k

namespace dwt_lifting {
// One level of the column-strip form: `in` holds the level's bands from its start (packed
// layout), `out` receives its w x h samples row-major; block (x, y) makes columns
// [Width x, Width x + Width) of rows [y RowsPerStep steps, (y + 1) RowsPerStep steps).
template <int Width, int RowsPerStep>
__global__ void kernel_RDWT_CDF53(int* in, int* out, int w, int h, int steps);
template <int Width, int RowsPerStep>
__global__ void kernel_RDLUMO_J2K_WT_CDF97(float* in, float* out, int w, int h, int steps);
}  // namespace dwt_lifting
