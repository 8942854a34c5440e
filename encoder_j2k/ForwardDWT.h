// ForwardDWT.h - the forward wavelet transform of one tile-component (ISO/IEC 15444-1 Annex F):
// reversible 5/3 on int32, irreversible 9/7 on float (bands scaled to unit gain), each level
// written as LL, HL, LH, HH packed with their own widths, the next level in place of LL
#pragma once

#include <cuda_runtime.h>

namespace dwt_lifting {
// Components at the picture origin.
void ForwardTransformCDF53(int* input, int* output, int width, int height, int levels, cudaStream_t stream);
void ForwardTransformCDF97(float* input, float* output, int width, int height, int levels, cudaStream_t stream);
}  // namespace dwt_lifting

// Components whose origin on the component grid is (x0, y0): the parities place the low- and
// high-pass samples; a level whose low band would be empty ends the transform.
void fdwt53_block(int* input, int* output, int width, int height, int x0, int y0, int levels, cudaStream_t stream);
void fdwt97_block(float* input, float* output, int width, int height, int x0, int y0, int levels, cudaStream_t stream);

// The fused CPU form of both (any origin): each level one pass over slabs of rows, the column
// and row steps together; the same samples as the forms above.
void ForwardTransformFused53(int* input, int* output, int width, int height, int x0, int y0, int levels,
                             cudaStream_t stream);
void ForwardTransformFused97(float* input, float* output, int width, int height, int x0, int y0, int levels,
                             cudaStream_t stream);
// One tile-component into `output` in the form this build runs: a plain copy when there is no
// level to make (or no sample), the fused form on the CPU, otherwise the staged form for its
// origin. `input` holds int32 samples (5/3) or floats (9/7). A launch or copy that fails fails the
// encoding call (DeviceCalls.h).
void ForwardTransformComponent(int* input, int* output, int width, int height, int x0, int y0, int levels,
                               bool lossless, cudaStream_t stream);
// Copies a w x h band of 32-bit samples (packed) with all workers.
void CopyLowBand(const void* from, void* to, int w, int h, cudaStream_t stream);

// Low-pass and high-pass counts of n samples starting at a coordinate of the given parity.
inline int LowPassCount(int n, int parity) { return n / 2 + ((n & 1) && (parity & 1) == 0 ? 1 : 0); }
inline int HighPassCount(int n, int parity) { return n / 2 + ((n & 1) && (parity & 1) == 1 ? 1 : 0); }
