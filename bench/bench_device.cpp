// bench_device.cpp - the device layer's own costs: launch overhead, device and host-to-device frame copies
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

namespace {

constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;
constexpr size_t kRowBytes = size_t(kW) * 2;

void addWorkers(benchmark::State& state) { state.counters["workers"] = double(cudaCpuWorkerCount()); }

struct EmptyRow {
    uint16_t* data;
    LUMO_DEVICE void operator()(unsigned y) const { (void)y; }
};

// Cost of one per-row launch over a frame's rows with a kernel that does nothing:
// the pool's dispatch and join.
void BM_Device_EmptyRowLaunch(benchmark::State& state) {
    const dim3 block(32, 8);
    const dim3 grid((kW + block.x - 1) / block.x, (kH + block.y - 1) / block.y);
    for (auto _ : state) {
        if (cudacpu::launchRows(grid, block, cudaStreamPerThread, kH, EmptyRow{nullptr}) != cudaSuccess) {
            state.SkipWithError("launch failed");
            break;
        }
    }
    bench::SetRates(state, uint64_t(kW) * kH);
    addWorkers(state);
}
BENCHMARK(BM_Device_EmptyRowLaunch)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct CopyPixels {
    const uint16_t* src;
    uint16_t* dst;
    size_t srcPitch, dstPitch;  // in elements
    LUMO_DEVICE void operator()(unsigned x, unsigned y) const { dst[y * dstPitch + x] = src[y * srcPitch + x]; }
};

// A per-pixel kernel that moves a 16-bit frame: the launch form most stages use.
void BM_Device_PixelLaunch_Frame16(benchmark::State& state) {
    void* src = nullptr;
    void* dst = nullptr;
    size_t sp = 0, dp = 0;
    if (cudaMallocPitch(&src, &sp, kRowBytes, kH) != cudaSuccess ||
        cudaMallocPitch(&dst, &dp, kRowBytes, kH) != cudaSuccess) {
        state.SkipWithError("allocation failed");
        return;
    }
    const CopyPixels k{static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), sp / 2, dp / 2};
    const dim3 block(32, 8);
    const dim3 grid((kW + block.x - 1) / block.x, (kH + block.y - 1) / block.y);
    for (auto _ : state) {
        cudacpu::launchPixels(grid, block, cudaStreamPerThread, kW, kH, k);
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, uint64_t(kRowBytes) * kH);
    addWorkers(state);
    cudaFree(src);
    cudaFree(dst);
}
BENCHMARK(BM_Device_PixelLaunch_Frame16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Device-to-device copy of a pitched 16-bit frame (cudaMemcpy2DAsync).
void BM_Device_Memcpy2D_D2D_Frame16(benchmark::State& state) {
    void* src = nullptr;
    void* dst = nullptr;
    size_t sp = 0, dp = 0;
    if (cudaMallocPitch(&src, &sp, kRowBytes, kH) != cudaSuccess ||
        cudaMallocPitch(&dst, &dp, kRowBytes, kH) != cudaSuccess) {
        state.SkipWithError("allocation failed");
        return;
    }
    for (auto _ : state) {
        cudaMemcpy2DAsync(dst, dp, src, sp, kRowBytes, kH, cudaMemcpyDeviceToDevice, cudaStreamPerThread);
        benchmark::ClobberMemory();
    }
    cudaStreamSynchronize(cudaStreamPerThread);
    bench::SetRates(state, uint64_t(kW) * kH, uint64_t(kRowBytes) * kH);
    addWorkers(state);
    cudaFree(src);
    cudaFree(dst);
}
BENCHMARK(BM_Device_Memcpy2D_D2D_Frame16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Host-to-device upload of a dense 16-bit frame from pinned memory (cudaMemcpyAsync).
void BM_Device_MemcpyH2D_Frame16(benchmark::State& state) {
    const size_t bytes = kRowBytes * kH;
    void* host = nullptr;
    void* dev = nullptr;
    if (cudaMallocHost(&host, bytes) != cudaSuccess || cudaMalloc(&dev, bytes) != cudaSuccess) {
        state.SkipWithError("allocation failed");
        return;
    }
    for (auto _ : state) {
        cudaMemcpyAsync(dev, host, bytes, cudaMemcpyHostToDevice, cudaStreamPerThread);
        benchmark::ClobberMemory();
    }
    cudaStreamSynchronize(cudaStreamPerThread);
    bench::SetRates(state, uint64_t(kW) * kH, bytes);
    addWorkers(state);
    cudaFreeHost(host);
    cudaFree(dev);
}
BENCHMARK(BM_Device_MemcpyH2D_Frame16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
