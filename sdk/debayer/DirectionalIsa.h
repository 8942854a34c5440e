// DirectionalIsa.h - the directional debayers' row pipeline compiled for AVX2 and for AVX-512
// (x86-64 hosts), chosen at run time where the processor has the extension, and for NEON
// (aarch64 hosts, always taken there); every build writes the same bytes as the portable tiled
// pass
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

namespace directional {

// The pass of method `method` (0 DFPD, 1 MG, 2 L7) with tiles of `tileCellsY` rows of cells
// (DFPD and L7 32; MG 16 or 32), into three 16-bit planes.
using PlanarPass = cudaError_t(int method, int tileCellsY, dim3 grid, dim3 block, cudaStream_t stream,
                               const uint16_t* src, size_t srcPitch, int w, int h, int pattern, uint16_t* r,
                               uint16_t* g, uint16_t* b, size_t dstPitch, float top, float eps);
// DFPD into interleaved RGB8 (tiles of 32 rows of cells).
using Rgb8Pass = cudaError_t(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w,
                             int h, int pattern, uint8_t* dst, size_t dstPitch);

// True where the AVX2 build exists and the processor runs it; the passes below only called then.
bool UseAvx2();
PlanarPass RunPlanarAvx2;
Rgb8Pass RunRgb8Avx2;

// The same passes compiled for AVX-512 (F, BW, VL, DQ); only called when UseAvx512() holds.
bool UseAvx512();
PlanarPass RunPlanarAvx512;
Rgb8Pass RunRgb8Avx512;

// The same passes for aarch64 hosts, whose every processor has NEON; only called where
// UseNeon() holds (an aarch64 build).
bool UseNeon();
PlanarPass RunPlanarNeon;
Rgb8Pass RunRgb8Neon;

}  // namespace directional
