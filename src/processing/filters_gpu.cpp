// filters_gpu.cpp - launcher of the bilateral filter (16 x 16 blocks, one spare block row and column) and the CUDA error report
#include "filters_gpu.h"

#include "bilateral_kernel.h"

#include <cuda_kernel.h>

#include <cstdio>

namespace gpu {
namespace bilateral {
void rowsBase(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1);
void rowsAvx2(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1);
}  // namespace bilateral
}  // namespace gpu

namespace {

using namespace gpu::bilateral;
using RowsFn = void (*)(const device::GMat&, const device::GMat&, const Params&, int, int);

RowsFn rowsForm()
{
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
bool prepare(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange, Params& p)
{
    if (src.empty()) {
        dst.error = src.error != CUDA_SUCCESS ? src.error : CUDA_ERROR_INVALID_VALUE;
        return false;
    }
    if (&src == &dst) {
        dst.error = CUDA_ERROR_INVALID_VALUE;
        return false;
    }
    dst.set(src.rows, src.cols, src.channels, src.type);
    if (dst.empty())
        return false;
    if (src.type != GPU_MAT_16U && src.type != GPU_MAT_32F && src.type != GPU_MAT_32S)
        return false;
    const float twoSpace = (sigmaSpace + sigmaSpace) * sigmaSpace;
    const float twoRange = (sigmaRange + sigmaRange) * sigmaRange;
    p.h = size > 0 ? size / 2 : 0;
    p.negInvSpace = -1.0f / twoSpace;
    p.negInvRange = -1.0f / twoRange;
    return true;
}

dim3 gridOf(const GpuMat& m)
{
    return dim3(static_cast<unsigned>(m.cols / 16 + 1), static_cast<unsigned>(m.rows / 16 + 1), 1);
}

}  // namespace

void gpu::printGpuError(const char* file, int line)
{
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess)
        std::printf("%s:%d - Cuda Error '%s'(%d)\n", file, line, cudaGetErrorString(e), static_cast<int>(e));
}

void gpu::bilateralFilterCustom(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange)
{
    Params p{};
    if (!prepare(src, dst, size, sigmaSpace, sigmaRange, p))
        return;
    const RowsKernel k{device::GMat::of(src), device::GMat::of(dst), p, rowsForm()};
    cudacpu::launchRows(gridOf(src), dim3(16, 16, 1), 0, static_cast<unsigned>(src.rows), k);
    cudaDeviceSynchronize();
}

void gpu::bilateralFilterPixels(const GpuMat& src, GpuMat& dst, int size, float sigmaSpace, float sigmaRange)
{
    Params p{};
    if (!prepare(src, dst, size, sigmaSpace, sigmaRange, p))
        return;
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
