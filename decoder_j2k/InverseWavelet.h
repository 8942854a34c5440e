// InverseWavelet.h - the inverse wavelet transform of one tile-component plane held in the
// packed subband layout: per level a horizontal pass over row pairs of bands and a vertical
// pass lifting whole rows (vectorised across columns), rows and column strips spread over the
// device's workers; integer 5/3 (exact) and float 9/7
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

namespace j2k {

// Reconstructs `levels` levels of a w x h tile-component whose origin on its grid is (x0, y0)
// from `plane` (packed layout) into `out` (w x h, row-major); `scratch` holds w x h samples.
// The result equals InverseDWT53 / InverseDWT97 of the reference routines. The transform is work of
// `stream`, after what is queued there, and done when the call returns; a failed launch is returned.
cudaError_t rdwt53_block(const int32_t* plane, int32_t* out, int32_t* scratch, int w, int h, int x0, int y0, int levels,
                         cudaStream_t stream);
cudaError_t rdwt97_block(const float* plane, float* out, float* scratch, int w, int h, int x0, int y0, int levels,
                         cudaStream_t stream);

}  // namespace j2k

namespace dwt_lifting {
// rdwt53_block / rdwt97_block of a tile-component whose origin is even on every level (at the
// origin, or at multiples of 2^levels), through the column-strip form on the GPU: the same samples.
cudaError_t ReverseTransformCDF53(const int32_t* plane, int32_t* out, int32_t* scratch, int w, int h, int levels,
                                  cudaStream_t stream);
cudaError_t ReverseTransformCDF97(const float* plane, float* out, float* scratch, int w, int h, int levels,
                                  cudaStream_t stream);
}  // namespace dwt_lifting

namespace j2k {

// The fused CPU form for `count` (1 to 3) tile-components of one geometry and `levels` >= 1: every
// level but the last of all of them in one launch per level, through low[i] and scratch[i]
// (FusedLowSamples each), then the last level over slabs of its rows [r0, r1), row f of every
// component handed to emit(user, f, rows) as soon as it is final, while it is in cache (rows[i]
// for i >= count repeat rows[0]; they are valid during the call only). The rows equal those of
// rdwt53_block / rdwt97_block. emit runs on the device's workers, for each row once.
using InverseRowSink = void (*)(const void* user, int row, const void* const* rows);
size_t FusedLowSamples(int w, int h, int x0, int y0, int levels);
void rdwt53_fused(const int32_t* const* planes, int32_t* const* low, int32_t* const* scratch, int count, int w, int h,
                  int x0, int y0, int levels, int r0, int r1, InverseRowSink emit, const void* user);
void rdwt97_fused(const float* const* planes, float* const* low, float* const* scratch, int count, int w, int h, int x0,
                  int y0, int levels, int r0, int r1, InverseRowSink emit, const void* user);

// The row loops have builds for AVX-512 and AVX2 hosts beside the base one (the same samples);
// `force` true keeps to the base build (for tests of both).
void InverseWaveletForceBaseInstructionSet(bool force);

}  // namespace j2k
