// RawUnpackStaging.h - how the GPU forms of raw unpacking stage packed rows in shared memory: the
// words of a packed row and their coalesced loads, a row per warp
#pragma once

#include <cstdint>

#include <cuda_model.h>

#include "rawUnpacker/RawUnpackKernels.h"

namespace rawunpack {

// Words of packed data a row of `width` pixels spans (the kernels read whole 32-bit words; a row's
// pitch is a multiple of 4, so the last partial word lies inside it).
__host__ __device__ inline unsigned PackedRowWords(unsigned rawFormat, unsigned width) {
    return unsigned((PackedRowBytes(rawFormat, width) + 3) / 4);
}

// The block's packed words of row ty (`blockWords` from `firstWord`, those inside the row) into
// shared memory, 32 threads of the row's warp on consecutive words.
template <unsigned RowWordsStaged>
__device__ inline void StagePackedRow(uint32_t (&staged)[16][RowWordsStaged], const uint32_t* src, unsigned srcPitch,
                                      unsigned rawFormat, unsigned width, unsigned height, unsigned firstWord,
                                      unsigned blockWords) {
    const unsigned tx = threadIdx.x, ty = threadIdx.y;
    const unsigned y = blockIdx.y * 16 + ty;
    if (y >= height) return;
    const uint32_t* row = src + size_t(y) * srcPitch;
    const unsigned rowWords = PackedRowWords(rawFormat, width);
    for (unsigned w = tx; w < blockWords; w += 32)
        if (firstWord + w < rowWords) staged[ty][w] = row[firstWord + w];
}

}  // namespace rawunpack
