// InverseWavelet.h - the inverse wavelet transform of one tile-component plane held in the
// packed subband layout: per level a horizontal pass over row pairs of bands and a vertical
// pass lifting whole rows (vectorised across columns), rows and column strips spread over the
// device's workers; integer 5/3 (exact) and float 9/7
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

namespace j2k {

// Reconstructs `levels` levels of a w x h tile-component whose origin on its grid is (x0, y0)
// from `plane` (packed layout) into `out` (w x h, row-major); `scratch` holds w x h samples.
// The result equals InverseDWT53 / InverseDWT97 of the reference routines.
void rdwt53_block(const int32_t* plane, int32_t* out, int32_t* scratch, int w, int h, int x0, int y0, int levels,
                  cudaStream_t stream);
void rdwt97_block(const float* plane, float* out, float* scratch, int w, int h, int x0, int y0, int levels,
                  cudaStream_t stream);

}  // namespace j2k
