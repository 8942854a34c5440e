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

// The launchers below shape dst like src (type included), run one thread per pixel on the same
// grid and return after the device is synchronised. An empty or aliased source, an element type
// other than 0, 1 or 2, or a size, search or sigma below the smallest meaningful value launches
// nothing. Box means sum the window with edge pixels repeated in a 32-bit integer (each addition
// truncated toward zero) and divide by n^2 in double precision.

// Non-local means, one pass: every candidate of the search x search window (clamped at the
// borders) weighs its sample by exp(-(m - m0)^2 / h^2), m and m0 the patch x patch box means of
// the candidate and of the pixel, recomputed for every candidate.
void nlmCustom(const GpuMat& src, GpuMat& dst, int patch, int search, float h);
// The same result in two passes: the box means of every pixel into aux (src's shape, float),
// then the weighting from them. Prints a pending CUDA error before and after.
void nlmCustom(const GpuMat& src, GpuMat& dst, int patch, int search, float h, GpuMat& aux);
// Box mean of the n x n window (an even n sums n + 1 pixels a side and still divides by n^2).
void Blur(const GpuMat& src, GpuMat& dst, int n);
// Gaussian weights exp(-(dx^2 + dy^2) / (2 sigma^2)) over a size x size window mirrored at the
// borders; the weighted sum is held as a 32-bit integer truncated after every sample.
void GaussianBlur(const GpuMat& src, GpuMat& dst, int size, float sigma);
// Ordered dithering with the n x n Bayer matrix M (n a power of two up to 16; other n launch
// nothing): every channel + amplitude x M[y mod n][x mod n], that offset limited to [0, maxValue].
// The matrix goes to the device-constant table first, which all callers share.
void dithering(const GpuMat& src, GpuMat& dst, float amplitude, int n, float maxValue);

}  // namespace gpu
