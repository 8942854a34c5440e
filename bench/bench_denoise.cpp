// bench_denoise.cpp - wavelet denoise of a 2448 x 2048 frame (CDF 9/7, 5 levels, soft): planar
// 16-bit colour and the four stacked Bayer planes of an I12 frame, all workers and one, each
// beside a memcpy of the float planes it works on
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDenoise.h"

namespace {

constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;
constexpr unsigned kPlaneW = kW / 2;
constexpr unsigned kStackH = 2 * 1024 + 1024 + 1024;  // planes of 1024 rows, already multiples of 8

// A device surface in memory of its own, filled with a noisy scene.
struct Source {
    void* data = nullptr;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface;

    Source(lumoSurfaceFormat_t format, unsigned w, unsigned h, unsigned maxValue) {
        surface = std::make_unique<lumoDeviceSurfaceBuffer_t>(w, h, format);
        const size_t bytes = size_t(surface->GetBufferSize());
        if (cudaMalloc(&data, bytes) != cudaSuccess) {
            data = nullptr;
            return;
        }
        std::vector<uint16_t> host(bytes / 2);
        uint32_t s = 7;
        for (size_t i = 0; i < host.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            const double v = 0.5 + 0.3 * std::sin(double(i % w) * 0.01) + ((s >> 24) % 17 - 8) * 0.005;
            host[i] = uint16_t(v * maxValue);
        }
        cudaMemcpy(data, host.data(), bytes, cudaMemcpyHostToDevice);
        owner = data;
        surface->SetBuffer(DeviceMem<unsigned char>(&owner, 0, bytes));
    }
    ~Source() { cudaFree(data); }
    void* owner = nullptr;
};

lumoDenoiseParameters_t Parameters() {
    lumoDenoiseParameters_t p{};
    p.dwtLevels = 5;
    for (int c = 0; c < 3; ++c) {
        p.threshold[c] = 40.0f;
        p.enhance[c] = 1.0f;
        for (int k = 0; k < 11; ++k) p.thresholdPerLevel[k][c] = 1.0f;
    }
    return p;
}

void Denoise(benchmark::State& state, bool bayer, int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    Source source(bayer ? LUMO_I12 : LUMO_RGB16_PLANAR, bayer ? kPlaneW : kW, bayer ? kStackH : kH,
                  bayer ? 4095 : 65535);
    lumoDenoiseStaticParameters_t sp{LUMO_SOFT, LUMO_CDF_9_7};
    lumoDenoiseHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (source.data == nullptr || lumoDenoiseCreate(&handle, source.surface->surfaceFmt, &sp, source.surface->maxWidth,
                                                    source.surface->maxHeight, source.surface.get(), &dst) != LUMO_OK) {
        state.SkipWithError("create failed");
        cudaCpuResetSettings();
        return;
    }
    lumoDenoiseParameters_t p = Parameters();
    for (auto _ : state) {
        const lumoStatus_t status =
            bayer ? lumoDenoiseTransformBayerPlanes(handle, &p, kW, kH) : lumoDenoiseTransform(handle, &p, kW, kH);
        if (status != LUMO_OK) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH);
    state.counters["workers"] = double(cudaCpuWorkerCount());
    lumoDenoiseDestroy(handle);
    cudaCpuResetSettings();
}

// The scale: one memcpy of the float planes a denoise works on (three planes of the frame for
// colour, the four quarter planes of a Bayer frame).
void MemcpyPlanes(benchmark::State& state, unsigned planes) {
    const size_t bytes = size_t(kW) * kH * sizeof(float) * planes;
    std::vector<float> a(bytes / sizeof(float), 1.0f), b(a.size(), 0.0f);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, bytes);
}

void BM_Denoise_Colour16_CDF97_Soft5(benchmark::State& s) { Denoise(s, false, 0); }
void BM_Denoise_Colour16_CDF97_Soft5_1Worker(benchmark::State& s) { Denoise(s, false, 1); }
void BM_Denoise_Memcpy_ColourFloatPlanes(benchmark::State& s) { MemcpyPlanes(s, 3); }
void BM_Denoise_BayerPlanesI12_CDF97_Soft5(benchmark::State& s) { Denoise(s, true, 0); }
void BM_Denoise_BayerPlanesI12_CDF97_Soft5_1Worker(benchmark::State& s) { Denoise(s, true, 1); }
void BM_Denoise_Memcpy_BayerFloatPlanes(benchmark::State& s) { MemcpyPlanes(s, 1); }
BENCHMARK(BM_Denoise_Colour16_CDF97_Soft5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denoise_Colour16_CDF97_Soft5_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denoise_Memcpy_ColourFloatPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denoise_BayerPlanesI12_CDF97_Soft5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denoise_BayerPlanesI12_CDF97_Soft5_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denoise_Memcpy_BayerFloatPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
