// DirectionalIsa.h - the directional debayers' row pipeline compiled for AVX2 and for AVX-512
// (x86-64 hosts), chosen at run time where the processor has the extension, and for NEON
// (aarch64 hosts, always taken there); every build writes the same bytes as the portable tiled
// pass
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

namespace directional {

// True where the AVX2 build exists and the processor runs it.
bool UseAvx2();

// The pass of method `method` (0 DFPD, 1 MG, 2 L7) with tiles of `tileCellsY` rows of cells
// (DFPD and L7 32; MG 16 or 32), into three 16-bit planes; only called when UseAvx2() holds.
cudaError_t RunPlanarAvx2(int method, int tileCellsY, dim3 grid, dim3 block, cudaStream_t stream, const uint16_t* src,
                          size_t srcPitch, int w, int h, int pattern, uint16_t* r, uint16_t* g, uint16_t* b,
                          size_t dstPitch, float top, float eps);
// DFPD into interleaved RGB8 (tiles of 32 rows of cells).
cudaError_t RunRgb8Avx2(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w, int h,
                        int pattern, uint8_t* dst, size_t dstPitch);

// The same passes compiled for AVX-512 (F, BW, VL, DQ); only called when UseAvx512() holds.
bool UseAvx512();
cudaError_t RunPlanarAvx512(int method, int tileCellsY, dim3 grid, dim3 block, cudaStream_t stream, const uint16_t* src,
                            size_t srcPitch, int w, int h, int pattern, uint16_t* r, uint16_t* g, uint16_t* b,
                            size_t dstPitch, float top, float eps);
cudaError_t RunRgb8Avx512(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w, int h,
                          int pattern, uint8_t* dst, size_t dstPitch);

// The same passes for aarch64 hosts, whose every processor has NEON; only called where
// UseNeon() holds (an aarch64 build).
bool UseNeon();
cudaError_t RunPlanarNeon(int method, dim3 grid, dim3 block, cudaStream_t stream, const uint16_t* src, size_t srcPitch,
                          int w, int h, int pattern, uint16_t* r, uint16_t* g, uint16_t* b, size_t dstPitch, float top,
                          float eps);
cudaError_t RunRgb8Neon(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w, int h,
                        int pattern, uint8_t* dst, size_t dstPitch);

}  // namespace directional
