// WaveletTransforms.h - the device stages of the wavelet denoiser: level shift and colour
// transform between a surface and float planes, the multi-level CDF 9/7 and 5/3 transforms of
// one float plane, and the shrinkage of the detail subbands
#pragma once

#include <cstdint>

#include "denoise/WaveletGeometry.h"
#include "denoise/WaveletIsa.h"
#include "lumo/lumoBase.h"

// Float plane: width x height floats, row-major, no padding. Surface pitches are those of a
// `width`-pixel row of the format. Samples of formats up to 8 bits take the 8-bit path (shift
// 128), the others the 16-bit path (shift 32768, or 2^(bits-1) for planar colour). Back to
// samples: plus the shift, clamped to [0, the format's largest value], truncated.
void Forward_shift(lumoSurfaceFormat_t format, float* plane, unsigned char* src, int width, int height);
void Inverse_shift(lumoSurfaceFormat_t format, unsigned char* dst, float* plane, int width, int height);
// RGB8 (interleaved) or the planar formats 13 and 14 to planes[0..2] = Y, Cb, Cr and back; dst
// holds the destination planes R, G, B (RGB8: only the first).
void ForwardMCT_shift(lumoSurfaceFormat_t format, float** planes, unsigned char* srcR, unsigned char* srcG,
                      unsigned char* srcB, int width, int height);
void InverseMCT_shift(lumoSurfaceFormat_t format, unsigned char** dst, float** planes, int width, int height);

namespace dwt_lifting {

// Scale pair (p, q) of the 9/7 transforms; the denoiser always passes 1.
struct Scale97 {
    float p = 1.0f;
    float q = 1.0f;
};

// `levels` levels (at least one) of the plane `in` (scratch, destroyed) into the coefficient
// buffer `out`: LL of the last level, then per level from the coarsest the subbands HL, LH, HH.
// Without a `spare` plane each level's LL is copied into `in` for the next level (a failed copy:
// LUMO_EXECUTION_FAILURE); with one (width x height floats) the levels pass their LL through it
// and `in` by turns, without copies. The coefficients are the same.
void ForwardTransformCDF97(float* in, float* out, int width, int height, int levels, Scale97 scale = Scale97(),
                           float* spare = nullptr);
void ForwardTransformCDF53(float* in, float* out, int width, int height, int levels, float* spare = nullptr);
// The inverse: the coefficient buffer `in` to the plane `out`; without a spare plane the LL areas
// of `in` are overwritten by the reconstructed LLs, with one `in` stays as it is.
void ReverseTransformCDF97(float* in, float* out, int width, int height, int levels, Scale97 scale = Scale97(),
                           float* spare = nullptr);
void ReverseTransformCDF53(float* in, float* out, int width, int height, int levels, float* spare = nullptr);

// Launch of one level on the CPU device: a block per tile of 256 columns and 64 rows (blocks of
// 64 threads), each lifting its tile's columns and then its rows in the core's cache.
struct LevelGeometry {
    unsigned gridX;
    unsigned gridY;
    unsigned rowsPerBlock;
};
LevelGeometry LevelTiles(int width, int height);

// The same transforms with the first forward level reading, or the last inverse level writing, the
// samples of a one-channel surface with the level shift folded in (see LevelIo).
void ForwardFromSurface(lumoWaveletType_t wavelet, const LevelIo& first, float* in, float* out, float* spare, int width,
                        int height, int levels);
void ReverseToSurface(lumoWaveletType_t wavelet, const LevelIo& last, float* in, float* out, float* spare, int width,
                      int height, int levels);

}  // namespace dwt_lifting

// The thresholds of one channel, coarsest level first, three equal values per level:
// T(L) = T0 * factor(L) / 2^(L-1), factor(L) = thresholdPerLevel[3 (L-1)]. Writes 3 levels floats.
void ComputeLevelThresholds(float baseThreshold, const float* thresholdPerLevel, int levels, float* thresholds);

// Shrinks the detail subbands of one channel's coefficients (levels 0 to 11); nothing for a base
// threshold of 0 with gain 1. Sets *result to coefficients; returns 0.
int RunShrinkageAlgorithm(float** result, float* coefficients, int width, int height, float* work,
                          lumoDenoiseThresholdFunctionType_t function, int levels, float threshold,
                          const float* thresholdPerLevel, float enhance);
// Launches the shrink kernels over all 3 levels detail subbands with thresholds[3 levels] in
// buffer order; functions other than 1, 2 and 3 launch nothing.
void ShrinkSubbandsScalar(float* coefficients, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                          int levels, const float* thresholds, float enhance);

// The same shrinkage in one launch over all detail subbands, one threshold per level (the first
// of each level's three), on the CPU device in place of a launch per subband; the same bits.
// `planes` coefficient buffers of the same size, `stride` floats apart, in the same launch.
void ShrinkLevelsFused(float* coefficients, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                       int levels, const float* thresholds, float enhance, int planes = 1, size_t stride = 0);

// One channel of a one-channel surface through the whole denoise on the CPU device: the level
// shift folded into the first forward and the last inverse level (planes[0], [3], [4] as work
// areas). Writes the bits of Forward_shift, RunDenoiseGPU and Inverse_shift in turn. With
// planeCount above 1 as many images of the same size, sampleStride bytes apart in src and dst,
// go through each launch together; their work areas lie floatStride floats apart.
void DenoiseGrayFused(lumoSurfaceFormat_t format, const unsigned char* src, unsigned char* dst, float** planes,
                      int width, int height, lumoDenoiseThresholdFunctionType_t function, float threshold,
                      const float* thresholdPerLevel, lumoWaveletType_t wavelet, int levels, float enhance,
                      int planeCount = 1, size_t sampleStride = 0, size_t floatStride = 0);

// Per channel i whose plane planes[i] is not null: forward transform into planes[3], shrinkage,
// inverse back into planes[i]. A wavelet other than 9/7 and 5/3 leaves the planes as they are.
int RunDenoiseGPU(float** planes, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                  const float* threshold, const float* thresholdPerLevel, lumoWaveletType_t wavelet, int levels,
                  const float* enhance);

// Whether the level and shrink kernels may take their AVX2 form where the processor has it (on
// by default; tests turn it off to compare both forms).
void SetWaveletAvx2Allowed(bool allowed);
bool WaveletAvx2Active();
