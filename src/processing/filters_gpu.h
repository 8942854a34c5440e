// filters_gpu.h - the program's own device filters on GpuMat: the bilateral filter and the CUDA error report
#pragma once

#include "computefft.h"

namespace gpu {

// Prints "%s:%d - Cuda Error '%s'(%d)" to standard output when the thread's last CUDA error is set.
void printGpuError(const char* file, int line);

// Edge-preserving smoothing of every channel of src into dst (shaped like src) with a window of
// `size` x `size` pixels mirrored at the borders, spatial sigma `sigmaSpace` and intensity sigma
// `sigmaRange`; element types 0, 1 and 2 (others launch nothing). One thread per pixel on
// 16 x 16 blocks; returns after the device is synchronised. An empty src (or a dst that cannot
// be allocated) launches nothing and leaves the failure in dst.error.
void bilateralFilterCustom(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange);

// The same filter launched as the one-pixel kernel meant for the GPU; writes the same bytes.
void bilateralFilterPixels(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange);

}  // namespace gpu
