// bench_npp.cpp - the NPP unsharp mask (the pipeline's sharpening) on RGB8 and three 16-bit
// planes, beside OpenCV's Gaussian blur plus weighted sum of the same radius
#include "bench_common.h"

#include <cuda_cpu.h>

#include "lumo/lumoNpp.h"
#include "lumoSDK.h"

#ifdef QUORVEX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

template <class T>
std::vector<T> Frame(unsigned channels, double top) {
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
    std::vector<T> v(size_t(w) * h * channels);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                double s = 0.2 + 0.5 * double(x) / w + 0.1 * c + 0.05 * std::sin(0.7 * x) * std::cos(0.9 * y);
                if ((x / 300 + y / 250) % 2) s += 0.2;
                v[(size_t(y) * w + x) * channels + c] = T(std::min(1.0, std::max(0.0, s)) * top);
            }
    return v;
}

bool Bound() {
    static const bool bound = [] {
        vevoRizParameters* record = nullptr;
        return lumoInit(1, true) == LUMO_OK && lumoGetSdkParametersHandle(&record) == LUMO_OK &&
               lumoNppFilterLibraryInit(record) == LUMO_OK;
    }();
    return bound;
}

// arg 0: sigma; arg 1: 0 RGB8, 1 three 16-bit planes.
void BM_NppUnsharpMask(benchmark::State& state) {
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
    const bool rgb16 = state.range(1) == 1;
    if (!Bound()) {
        state.SkipWithError("binding failed");
        return;
    }
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* src = nullptr;
    if (rgb16) {
        std::vector<uint16_t> host = Frame<uint16_t>(3, 65535.0);
        lumoImportFromHostCreate(&import, LUMO_RGB16, w, h, &src);
        lumoImportFromHostCopy(import, host.data(), w, w * 6, h);
    } else {
        std::vector<uint8_t> host = Frame<uint8_t>(3, 255.0);
        lumoImportFromHostCreate(&import, LUMO_RGB8, w, h, &src);
        lumoImportFromHostCopy(import, host.data(), w, w * 3, h);
    }
    lumoNPPUnsharpMaskFilter_t p{1.0f, float(state.range(0)), 0.5f, 0.3f, 2, -2.f, 0.f};
    lumoNppFilterHandle_t f = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (lumoNppFilterCreate(&f, NPP_UNSHARP_MASK_SOFT, nullptr, w, h, src, &dst) != LUMO_OK) {
        state.SkipWithError("create failed");
        lumoImportFromHostDestroy(import);
        return;
    }
    for (auto _ : state) lumoNppFilterTransform(f, w, h, &p);
    lumoNppFilterDestroy(f);
    lumoImportFromHostDestroy(import);
    state.SetLabel(rgb16 ? "RGB16 planar" : "RGB8");
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(w) * h);
}
BENCHMARK(BM_NppUnsharpMask)
    ->ArgNames({"sigma", "rgb16"})
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef QUORVEX_BENCH_OPENCV
// The peer: GaussianBlur of the same radius (2 round(3 sigma) + 1 taps) and addWeighted,
// on OpenCV's own threads set to the device layer's worker count.
void BM_OpenCvUnsharpMask(benchmark::State& state) {
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
    const double sigma = double(state.range(0));
    const bool rgb16 = state.range(1) == 1;
    std::vector<uint8_t> h8;
    std::vector<uint16_t> h16;
    cv::Mat src;
    if (rgb16) {
        h16 = Frame<uint16_t>(3, 65535.0);
        src = cv::Mat(int(h), int(w), CV_16UC3, h16.data());
    } else {
        h8 = Frame<uint8_t>(3, 255.0);
        src = cv::Mat(int(h), int(w), CV_8UC3, h8.data());
    }
    const int r = std::max(1, int(3 * sigma + 0.5));
    cv::Mat blurred, dst;
    const int previous = cv::getNumThreads();
    cv::setNumThreads(cudaCpuWorkerCount());
    for (auto _ : state) {
        cv::GaussianBlur(src, blurred, cv::Size(2 * r + 1, 2 * r + 1), sigma, sigma, cv::BORDER_REPLICATE);
        cv::addWeighted(src, 2.0, blurred, -1.0, 0.0, dst);
    }
    cv::setNumThreads(previous);
    state.SetLabel(rgb16 ? "RGB16" : "RGB8");
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(w) * h);
}
BENCHMARK(BM_OpenCvUnsharpMask)
    ->ArgNames({"sigma", "rgb16"})
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
