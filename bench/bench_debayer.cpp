// bench_debayer.cpp - the debayers on a 2448 x 2048 frame (HQLI, DFPD, MG, L7 and binning; all
// workers and one) beside their peers in the same run: OpenCV's bilinear Bayer conversion (when
// built with it) and a plain copy of the source bytes; and the mirrored Bayer border extension
// that the apron-based debayers run on the GPU before their kernels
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

#if defined(QUORVEX_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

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

void Debayer(benchmark::State& state, lumoDebayerType_t type, lumoSurfaceFormat_t format, lumoBayerPattern_t pattern,
             int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    Frame frame(format);
    lumoDebayerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (frame.data == nullptr || lumoDebayerCreate(&handle, type, kW, kH, frame.surface.get(), &dst) != LUMO_OK) {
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

void Hqli(benchmark::State& s, lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, int workers) {
    Debayer(s, LUMO_HQLI, format, pattern, workers);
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

void BM_Debayer_DFPD_I12_RGGB(benchmark::State& s) { Debayer(s, LUMO_DFPD, LUMO_I12, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_DFPD_I8_RGGB(benchmark::State& s) { Debayer(s, LUMO_DFPD, LUMO_I8, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_MG_I12_RGGB(benchmark::State& s) { Debayer(s, LUMO_MG, LUMO_I12, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_L7_I12_RGGB(benchmark::State& s) { Debayer(s, LUMO_L7, LUMO_I12, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_Binning2x2_I16_RGGB(benchmark::State& s) { Debayer(s, LUMO_BINNING_2X2, LUMO_I16, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_Binning2x2_I8_RGGB(benchmark::State& s) { Debayer(s, LUMO_BINNING_2X2, LUMO_I8, LUMO_BAYER_RGGB, 0); }
void BM_Debayer_DFPD_I12_RGGB_1Worker(benchmark::State& s) { Debayer(s, LUMO_DFPD, LUMO_I12, LUMO_BAYER_RGGB, 1); }
void BM_Debayer_DFPD_I8_RGGB_1Worker(benchmark::State& s) { Debayer(s, LUMO_DFPD, LUMO_I8, LUMO_BAYER_RGGB, 1); }
void BM_Debayer_MG_I12_RGGB_1Worker(benchmark::State& s) { Debayer(s, LUMO_MG, LUMO_I12, LUMO_BAYER_RGGB, 1); }
void BM_Debayer_L7_I12_RGGB_1Worker(benchmark::State& s) { Debayer(s, LUMO_L7, LUMO_I12, LUMO_BAYER_RGGB, 1); }
void BM_Debayer_Binning2x2_I16_RGGB_1Worker(benchmark::State& s) {
    Debayer(s, LUMO_BINNING_2X2, LUMO_I16, LUMO_BAYER_RGGB, 1);
}
BENCHMARK(BM_Debayer_DFPD_I12_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_DFPD_I8_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_MG_I12_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_L7_I12_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Binning2x2_I16_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Binning2x2_I8_RGGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_DFPD_I12_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_DFPD_I8_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_MG_I12_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_L7_I12_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Binning2x2_I16_RGGB_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer of binning: a copy of the source's bytes (device to device) on the same frame, with all
// workers and with one.
void CopySource(benchmark::State& state, int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    Frame frame(LUMO_I16);
    const size_t bytes = size_t(frame.surface->pitch) * kH;
    void* copy = nullptr;
    if (frame.data == nullptr || cudaMalloc(&copy, bytes) != cudaSuccess) {
        state.SkipWithError("allocation failed");
        cudaCpuResetSettings();
        return;
    }
    for (auto _ : state) {
        cudaMemcpy(copy, frame.data, bytes, cudaMemcpyDeviceToDevice);
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, 2 * bytes);
    AddWorkers(state);
    cudaFree(copy);
    cudaCpuResetSettings();
}
void BM_Debayer_Peer_CopySource_I16(benchmark::State& s) { CopySource(s, 0); }
void BM_Debayer_Peer_CopySource_I16_1Worker(benchmark::State& s) { CopySource(s, 1); }
BENCHMARK(BM_Debayer_Peer_CopySource_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Peer_CopySource_I16_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(QUORVEX_BENCH_OPENCV)
// Peer of HQLI: OpenCV's bilinear Bayer conversion of the same 16-bit frame into interleaved
// RGB, with OpenCV's own threads (all cores, or one).
void OpenCvBilinear(benchmark::State& state, lumoSurfaceFormat_t format, int threads) {
    const int previous = cv::getNumThreads();
    if (threads != 0) cv::setNumThreads(threads);
    const unsigned bytes = format == LUMO_I8 ? 1 : 2;
    const unsigned pitch = kW * bytes;
    std::vector<unsigned char> host = Mosaic(format, pitch);
    const cv::Mat src(int(kH), int(kW), format == LUMO_I8 ? CV_8UC1 : CV_16UC1, host.data(), pitch);
    cv::Mat dst(int(kH), int(kW), format == LUMO_I8 ? CV_8UC3 : CV_16UC3);
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_BayerBG2RGB);
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, uint64_t(kW) * kH * bytes * 4);
    state.counters["workers"] = double(cv::getNumThreads());
    cv::setNumThreads(previous);
}
void BM_Debayer_Peer_OpenCvBilinear_I8(benchmark::State& s) { OpenCvBilinear(s, LUMO_I8, 0); }
void BM_Debayer_Peer_OpenCvBilinear_I12(benchmark::State& s) { OpenCvBilinear(s, LUMO_I12, 0); }
void BM_Debayer_Peer_OpenCvBilinear_I12_1Thread(benchmark::State& s) { OpenCvBilinear(s, LUMO_I12, 1); }
BENCHMARK(BM_Debayer_Peer_OpenCvBilinear_I8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Peer_OpenCvBilinear_I12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Debayer_Peer_OpenCvBilinear_I12_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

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
