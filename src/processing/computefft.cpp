// computefft.cpp - GpuMat: allocation, copies between host and device, deep copy and element conversion
#include "computefft.h"

#include <cuda_kernel.h>

#include <climits>
#include <cmath>
#include <cstdint>

GpuMat::GpuMat(int r, int c, int ch)
{
    set(r, c, ch, GPU_MAT_32F);
}

GpuMat::~GpuMat()
{
    release();
}

GpuMat& GpuMat::operator=(const GpuMat& other)
{
    if (this == &other)
        return *this;
    if (other.empty()) {
        release();
        type = other.type;
        channels = other.channels;
        step = other.step;
        return *this;
    }
    other.copyTo(*this);
    return *this;
}

void GpuMat::set(int r, int c, int ch, int t)
{
    if (r == 0 || c == 0 || ch == 0)
        return;
    if (r == rows && c == cols && ch == channels && t == type && !empty())
        return;
    release();
    type = t;
    channels = ch;
    // Sizes in 64 bits: a shape that does not fit leaves the matrix empty.
    const int64_t element = elementSize(t);
    const int64_t rowBytes = static_cast<int64_t>(c) * element * ch;
    const int64_t total = rowBytes * r;
    if (r < 0 || c < 0 || ch < 0 || rowBytes > INT_MAX || total / r != rowBytes) {
        step = 0;
        error = CUDA_ERROR_INVALID_VALUE;
        return;
    }
    step = static_cast<int>(rowBytes);
    CUdeviceptr p = 0;
    error = cuMemAlloc(&p, static_cast<size_t>(total));
    if (error != CUDA_SUCCESS)
        return;
    data = p;
    rows = r;
    cols = c;
}

void GpuMat::release()
{
    if (data != 0)
        cuMemFree(data);
    rows = 0;
    cols = 0;
    data = 0;
}

void GpuMat::copyTo(GpuMat& dst) const
{
    if (empty() || &dst == this)
        return;
    dst.set(rows, cols, channels, type);
    if (dst.empty())
        return;
    dst.error = cuMemcpy(dst.data, data, totalBytes());
}

namespace {

CUDA_MEMCPY2D rowsCopy(int rows, int step, int widthBytes)
{
    CUDA_MEMCPY2D c{};
    c.srcPitch = static_cast<size_t>(step);
    c.dstPitch = static_cast<size_t>(step);
    c.WidthInBytes = widthBytes < 0 ? SIZE_MAX : static_cast<size_t>(widthBytes == 0 ? step : widthBytes);
    c.Height = static_cast<size_t>(rows);
    return c;
}

}  // namespace

bool GpuMat::download(void* host, int widthBytes) const
{
    if (host == nullptr || empty())
        return false;
    CUDA_MEMCPY2D c = rowsCopy(rows, step, widthBytes);
    c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    c.srcDevice = data;
    c.dstMemoryType = CU_MEMORYTYPE_HOST;
    c.dstHost = host;
    error = cuMemcpy2D(&c);
    return true;
}

bool GpuMat::upload(const void* host, int widthBytes)
{
    if (host == nullptr || empty())
        return false;
    CUDA_MEMCPY2D c = rowsCopy(rows, step, widthBytes);
    c.srcMemoryType = CU_MEMORYTYPE_HOST;
    c.srcHost = host;
    c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    c.dstDevice = data;
    error = cuMemcpy2D(&c);
    return true;
}

void GpuMat::convertTo(GpuMat& dst, int t) const
{
    gpu::convertType(*this, dst, t);
}

namespace {

// Reads element i of a view as a double (exact for every element type).
LUMO_DEVICE double readElement(const device::GMat& m, size_t i)
{
    switch (m.type) {
    case GPU_MAT_32F: return static_cast<const float*>(m.data)[i];
    case GPU_MAT_32S: return static_cast<const int32_t*>(m.data)[i];
    default: return static_cast<const uint16_t*>(m.data)[i];
    }
}

// Float to integer: truncation toward zero; a 16-bit target keeps the low 16 bits of the
// 32-bit value. Values beyond 64 bits and non-numbers give 0.
LUMO_DEVICE int64_t truncated(double v)
{
    if (!(v > -9.2e18 && v < 9.2e18))
        return 0;
    return static_cast<int64_t>(v);
}

struct ConvertKernel {
    device::GMat src, dst;
    LUMO_DEVICE void operator()(size_t i) const
    {
        const double v = readElement(src, i);
        switch (dst.type) {
        case GPU_MAT_32F: static_cast<float*>(dst.data)[i] = static_cast<float>(v); break;
        case GPU_MAT_32S:
            static_cast<int32_t*>(dst.data)[i] = static_cast<int32_t>(static_cast<uint32_t>(truncated(v)));
            break;
        default: static_cast<uint16_t*>(dst.data)[i] = static_cast<uint16_t>(truncated(v)); break;
        }
    }
};

}  // namespace

void gpu::convertType(const GpuMat& src, GpuMat& dst, int type)
{
    if (src.empty() || &src == &dst)
        return;
    dst.set(src.rows, src.cols, src.channels, type);
    if (dst.empty())
        return;
    const size_t count = src.size() * static_cast<size_t>(src.channels);
    const ConvertKernel k{device::GMat::of(src), device::GMat::of(dst)};
    const dim3 block(16, 16, 1);
    const dim3 grid(static_cast<unsigned>(src.cols / 16 + 1), static_cast<unsigned>(src.rows / 16 + 1), 1);
    // One thread per element: the grid covers the pixels, the channels run in one thread each.
    cudacpu::launchItems(grid, block, cudaStreamPerThread, count, k);
    cudaDeviceSynchronize();
}
