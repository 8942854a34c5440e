// bench_debayer.cpp - HQLI debayer on a 2448 x 2048 frame (I8, I12, I16; all workers and one)
// and the mirrored Bayer border extension that the apron-based debayers run before their kernels
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/GpuMemory.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDebayer.h"

namespace {

constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;

void AddWorkers(benchmark::State& state) { state.counters["workers"] = double(cudaCpuWorkerCount()); }

// A camera-like RGGB mosaic: shading, edges, texture and noise, at the format's depth.
std::vector<unsigned char> Mosaic(lumoSurfaceFormat_t format, unsigned pitch) {
    const unsigned maxValue = format == LUMO_I8 ? 255 : format == LUMO_I12 ? 4095 : 65535;
    const unsigned bytes = format == LUMO_I8 ? 1 : 2;
    std::vector<unsigned char> host(size_t(pitch) * kH);
    uint32_t s = 2024;
    for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) {
            s = s * 1664525u + 1013904223u;
            const double gain = ((x & 1) + (y & 1) == 1) ? 1.0 : ((x & 1) ? 0.6 : 0.8);
            double v = 0.45 + 0.3 * std::sin(x * 0.004) * std::cos(y * 0.005) + (((x / 96 + y / 80) % 2) ? 0.1 : -0.1) +
                       ((s >> 24) % 9 - 4) * 0.004;
            v = std::min(std::max(v * gain, 0.0), 1.0) * maxValue;
            const uint16_t sample = uint16_t(v);
            std::memcpy(&host[size_t(y) * pitch + x * bytes], &sample, bytes);
        }
    return host;
}

// A device source surface holding the frame.
struct Frame {
    void* data = nullptr;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface;

    explicit Frame(lumoSurfaceFormat_t format) {
        surface = std::make_unique<lumoDeviceSurfaceBuffer_t>(kW, kH, format);
        const unsigned pitch = surface->maxPitch;
        if (cudaMalloc(&data, size_t(pitch) * kH) != cudaSuccess) return;
        const auto host = Mosaic(format, pitch);
        cudaMemcpy(data, host.data(), host.size(), cudaMemcpyHostToDevice);
        surface->SetExternalPointer(format, data, pitch, kW, kH);
    }
    ~Frame() { cudaFree(data); }
};

void Hqli(benchmark::State& state, lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    Frame frame(format);
    lumoDebayerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (frame.data == nullptr || lumoDebayerCreate(&handle, LUMO_HQLI, kW, kH, frame.surface.get(), &dst) != LUMO_OK) {
        state.SkipWithError("create failed");
        cudaCpuResetSettings();
        return;
    }
    for (auto _ : state) {
        if (lumoDebayerTransform(handle, pattern, kW, kH) != LUMO_OK) {
            state.SkipWithError("transform failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    const uint64_t in = uint64_t(frame.surface->pitch) * kH, out = dst->GetCurrentSize();
    bench::SetRates(state, uint64_t(kW) * kH, in + out);
    AddWorkers(state);
    lumoDebayerDestroy(handle);
    cudaCpuResetSettings();
}

void BM_Debayer_HQLI_I8_RGGB(benchmark::State& s) { Hqli(s, LUMO_I8, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_HQLI_I12_RGGB(benchmark::State& s) { Hqli(s, LUMO_I12, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_HQLI_I12_BGGR(benchmark::State& s) { Hqli(s, LUMO_I12, LUMO_BAYER_BGGR, 0); }
void BM_Debayer_HQLI_I16_GRBG(benchmark::State& s) { Hqli(s, LUMO_I16, LUMO_BAYER_GRBG, 0); }
void BM_Debayer_HQLI_I8_RGGB_1Worker(benchmark::State& s) { Hqli(s, LUMO_I8, LUMO_BAYER_RGGB, 1); }
void BM_Debayer_HQLI_I12_RGGB_1Worker(benchmark::State& s) { Hqli(s, LUMO_I12, LUMO_BAYER_RGGB, 1); }
BENCHMARK(BM_Debayer_HQLI_I8_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_HQLI_I12_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_HQLI_I12_BGGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_HQLI_I16_GRBG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_HQLI_I8_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_HQLI_I12_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The border extension of the apron-based debayers: copy of the frame into the apron buffer
// plus the mirrored bands (A = 2, parity (1, 1)).
void ExtendBayer(benchmark::State& state, lumoSurfaceFormat_t format, unsigned apron) {
    Frame frame(format);
    const unsigned bytes = format == LUMO_I8 ? 1 : 2;
    const unsigned extW = kW + 2 * apron + 1, extH = kH + 2 * apron + 1;
    const unsigned pitch = (extW * bytes + 127) / 128 * 128;
    void* ext = nullptr;
    if (frame.data == nullptr || cudaMalloc(&ext, size_t(pitch) * extH) != cudaSuccess) {
        state.SkipWithError("allocation failed");
        return;
    }
    ImageInfo target;
    target.surfaceFmt = format;
    target.r = ext;
    target.pitch = pitch;
    target.width = extW;
    target.height = extH;
    const ImageInfo source = frame.surface->GetImageInfo();
    for (auto _ : state) {
        ExtendBayerImageWithApronCopy(source, target, apron, make_uint2(1, 1));
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, 2ull * kW * kH * bytes);
    AddWorkers(state);
    cudaFree(ext);
}

void BM_Apron_ExtendBayer_I8_A2(benchmark::State& s) { ExtendBayer(s, LUMO_I8, 2); }
void BM_Apron_ExtendBayer_I12_A2(benchmark::State& s) { ExtendBayer(s, LUMO_I12, 2); }
void BM_Apron_ExtendBayer_I16_A12(benchmark::State& s) { ExtendBayer(s, LUMO_I16, 12); }
BENCHMARK(BM_Apron_ExtendBayer_I8_A2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apron_ExtendBayer_I12_A2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Apron_ExtendBayer_I16_A12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
