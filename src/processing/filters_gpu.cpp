// filters_gpu.cpp - launchers of the device-matrix filters (16 x 16 blocks, one spare block row and column): bilateral, NLM, blurs, dithering; the CUDA error report
#include "filters_gpu.h"

#include "bilateral_kernel.h"
#include "filters_kernels.h"

#include <cuda_kernel.h>

#include <cstdio>
#include <memory>

// The current dither matrix, in device constant memory; written by gpu::dithering.
__constant__ float ProjectIntParams[256];

namespace gpu {
namespace bilateral {
void rowsBase(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1);
void rowsAvx2(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1);
}  // namespace bilateral
}  // namespace gpu

namespace {

using namespace gpu::bilateral;
using RowsFn = void (*)(const device::GMat&, const device::GMat&, const Params&, int, int);

RowsFn rowsForm() {
    static const RowsFn form = __builtin_cpu_supports("avx2") ? &rowsAvx2 : &rowsBase;
    return form;
}

// The row-band form of the launch: the CPU runs whole rows of the same kernel arithmetic.
struct RowsKernel {
    device::GMat src, dst;
    Params p;
    RowsFn fn;
    void operator()(unsigned y) const { fn(src, dst, p, static_cast<int>(y), static_cast<int>(y) + 1); }
};

// Shapes dst, checks the source and fills the launch constants; false when nothing is to run.
bool prepare(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange, Params& p) {
    if (src.empty()) {
        dst.error = src.error != CUDA_SUCCESS ? src.error : CUDA_ERROR_INVALID_VALUE;
        return false;
    }
    if (&src == &dst) {
        dst.error = CUDA_ERROR_INVALID_VALUE;
        return false;
    }
    dst.set(src.rows, src.cols, src.channels, src.type);
    if (dst.empty()) return false;
    if (src.type != GPU_MAT_16U && src.type != GPU_MAT_32F && src.type != GPU_MAT_32S) return false;
    const float twoSpace = (sigmaSpace + sigmaSpace) * sigmaSpace;
    const float twoRange = (sigmaRange + sigmaRange) * sigmaRange;
    p.h = size > 0 ? size / 2 : 0;
    p.negInvSpace = -1.0f / twoSpace;
    p.negInvRange = -1.0f / twoRange;
    return true;
}

dim3 gridOf(const GpuMat& m) {
    return dim3(static_cast<unsigned>(m.cols / 16 + 1), static_cast<unsigned>(m.rows / 16 + 1), 1);
}

}  // namespace

void gpu::printGpuError(const char* file, int line) {
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess)
        std::printf("%s:%d - Cuda Error '%s'(%d)\n", file, line, cudaGetErrorString(e), static_cast<int>(e));
}

void gpu::bilateralFilterCustom(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange) {
    Params p{};
    if (!prepare(src, dst, size, sigmaSpace, sigmaRange, p)) return;
    const RowsKernel k{device::GMat::of(src), device::GMat::of(dst), p, rowsForm()};
    cudacpu::launchRows(gridOf(src), dim3(16, 16, 1), 0, static_cast<unsigned>(src.rows), k);
    cudaDeviceSynchronize();
}

void gpu::bilateralFilterPixels(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange) {
    Params p{};
    if (!prepare(src, dst, size, sigmaSpace, sigmaRange, p)) return;
    const device::GMat s = device::GMat::of(src), d = device::GMat::of(dst);
    const dim3 grid = gridOf(src), block(16, 16, 1);
    switch (src.type) {
        case GPU_MAT_16U:
            cudacpu::launchPixels(grid, block, 0, static_cast<unsigned>(src.cols), static_cast<unsigned>(src.rows),
                                  PixelKernel<uint16_t>{s, d, p});
            break;
        case GPU_MAT_32F:
            cudacpu::launchPixels(grid, block, 0, static_cast<unsigned>(src.cols), static_cast<unsigned>(src.rows),
                                  PixelKernel<float>{s, d, p});
            break;
        default:
            cudacpu::launchPixels(grid, block, 0, static_cast<unsigned>(src.cols), static_cast<unsigned>(src.rows),
                                  PixelKernel<int32_t>{s, d, p});
            break;
    }
    cudaDeviceSynchronize();
}

namespace {

// One thread per pixel of `m` on 16 x 16 blocks; the device is synchronised afterwards.
template <class K>
void launchOver(const GpuMat& m, const K& k) {
    cudacpu::launchPixels(gridOf(m), dim3(16, 16, 1), 0, static_cast<unsigned>(m.cols), static_cast<unsigned>(m.rows),
                          k);
    cudaDeviceSynchronize();
}

bool knownType(int type) { return type == GPU_MAT_16U || type == GPU_MAT_32F || type == GPU_MAT_32S; }

// Shapes dst like src; false (nothing to launch) for an empty or aliased source, a failed
// allocation or an element type without kernels.
bool shapeLike(const GpuMat& src, GpuMat& dst) {
    if (src.empty() || &src == &dst) {
        dst.error = src.error != CUDA_SUCCESS ? src.error : CUDA_ERROR_INVALID_VALUE;
        return false;
    }
    dst.set(src.rows, src.cols, src.channels, src.type);
    return !dst.empty() && knownType(src.type);
}

template <class T, class U>
void boxMeans(const GpuMat& src, GpuMat& dst, int n) {
    launchOver(src, device::BoxMeanKernel<T, U>{device::GMat::of(src), device::GMat::of(dst), n});
}

template <class T>
void gaussian(const GpuMat& src, GpuMat& dst, int size, float sigma) {
    // The kernel object carries its weight table: built once per launch, not per pixel.
    auto k = std::make_unique<device::GaussianBlurKernel<T>>();
    k->src = device::GMat::of(src);
    k->dst = device::GMat::of(dst);
    k->size = size;
    k->sigma = sigma;
    k->fillWeights();
    launchOver(src, *k);
}

}  // namespace

void gpu::nlmCustom(const GpuMat& src, GpuMat& dst, int patch, int search, float h) {
    if (!shapeLike(src, dst) || patch < 1 || search < 1 || !(h > 0.0f)) return;
    const device::GMat s = device::GMat::of(src), d = device::GMat::of(dst);
    const int reach = patch / 2 + search / 2, a = patch / 2, b = search / 2;
    switch (src.type) {
        case GPU_MAT_16U:
            launchOver(src, device::NlmOnePassKernel<uint16_t>{s, d, patch, h, reach, a, b});
            break;
        case GPU_MAT_32F:
            launchOver(src, device::NlmOnePassKernel<float>{s, d, patch, h, reach, a, b});
            break;
        default:
            launchOver(src, device::NlmOnePassKernel<int32_t>{s, d, patch, h, reach, a, b});
            break;
    }
}

void gpu::nlmCustom(const GpuMat& src, GpuMat& dst, int patch, int search, float h, GpuMat& aux) {
    printGpuError("filters_gpu.cpp", __LINE__);
    if (!shapeLike(src, dst) || &aux == &src || &aux == &dst || patch < 1 || search < 1 || !(h > 0.0f)) return;
    aux.set(src.rows, src.cols, src.channels, GPU_MAT_32F);
    if (aux.empty()) return;
    const device::GMat s = device::GMat::of(src), d = device::GMat::of(dst), m = device::GMat::of(aux);
    const int reach = patch / 2 + search / 2, b = search / 2;
    switch (src.type) {
        case GPU_MAT_16U:
            boxMeans<uint16_t, float>(src, aux, patch);
            launchOver(src, device::NlmTwoPassKernel<uint16_t>{s, d, h, reach, b, m});
            break;
        case GPU_MAT_32F:
            boxMeans<float, float>(src, aux, patch);
            launchOver(src, device::NlmTwoPassKernel<float>{s, d, h, reach, b, m});
            break;
        default:
            boxMeans<int32_t, float>(src, aux, patch);
            launchOver(src, device::NlmTwoPassKernel<int32_t>{s, d, h, reach, b, m});
            break;
    }
    printGpuError("filters_gpu.cpp", __LINE__);
}

void gpu::Blur(const GpuMat& src, GpuMat& dst, int n) {
    if (!shapeLike(src, dst) || n < 1) return;
    switch (src.type) {
        case GPU_MAT_16U:
            boxMeans<uint16_t, uint16_t>(src, dst, n);
            break;
        case GPU_MAT_32F:
            boxMeans<float, float>(src, dst, n);
            break;
        default:
            boxMeans<int32_t, int32_t>(src, dst, n);
            break;
    }
}

void gpu::GaussianBlur(const GpuMat& src, GpuMat& dst, int size, float sigma) {
    if (!shapeLike(src, dst) || size < 1 || !(sigma > 0.0f)) return;
    switch (src.type) {
        case GPU_MAT_16U:
            gaussian<uint16_t>(src, dst, size, sigma);
            break;
        case GPU_MAT_32F:
            gaussian<float>(src, dst, size, sigma);
            break;
        default:
            gaussian<int32_t>(src, dst, size, sigma);
            break;
    }
}

void gpu::dithering(const GpuMat& src, GpuMat& dst, float amplitude, int n, float maxValue) {
    if (!shapeLike(src, dst)) return;
    // The matrix must fit the 256-entry table: n a power of two up to 16.
    if (n < 1 || n > 16 || (n & (n - 1)) != 0) return;
    float table[256] = {};
    device::generateMatrix(n, table);
    if (cudaMemcpyToSymbol(ProjectIntParams, table, sizeof table) != cudaSuccess) return;
    const device::GMat s = device::GMat::of(src), d = device::GMat::of(dst);
    switch (src.type) {
        case GPU_MAT_16U:
            launchOver(src, device::DitheringKernel<uint16_t>{s, d, amplitude, n, maxValue, ProjectIntParams});
            break;
        case GPU_MAT_32F:
            launchOver(src, device::DitheringKernel<float>{s, d, amplitude, n, maxValue, ProjectIntParams});
            break;
        default:
            launchOver(src, device::DitheringKernel<int32_t>{s, d, amplitude, n, maxValue, ProjectIntParams});
            break;
    }
}
