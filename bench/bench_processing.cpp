// bench_processing.cpp - the pipeline's own stages: the bilateral filter on an RGB16 frame beside OpenCV's
#include "bench_common.h"

#include "computefft.h"
#include "filters_gpu.h"

#include <cuda_cpu.h>

#ifdef QUORVEX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// A 2448 x 2048 RGB frame of 16-bit samples: shading, edges and texture.
std::vector<uint16_t> FrameRgb16() {
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
    std::vector<uint16_t> v(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                double s = 0.2 + 0.5 * double(x) / w + 0.1 * c + 0.05 * std::sin(0.7 * x) * std::cos(0.9 * y);
                if ((x / 300 + y / 250) % 2) s += 0.2;
                v[(size_t(y) * w + x) * 3 + c] = uint16_t(std::min(1.0, std::max(0.0, s)) * 65535.0);
            }
    return v;
}

// Bilateral filter, window 3 x 3, the pipeline's default sigmas: arg 0 the row pass the CPU
// runs, 1 the one-pixel kernel meant for the GPU.
void BM_Bilateral3x3_Rgb16(benchmark::State& state) {
    const std::vector<uint16_t> host = FrameRgb16();
    GpuMat src, dst;
    src.set(int(bench::kFrameHeight), int(bench::kFrameWidth), 3, GPU_MAT_16U);
    src.upload(host.data());
    const bool pixels = state.range(0) == 1;
    for (auto _ : state) {
        if (pixels)
            gpu::bilateralFilterPixels(src, dst, 3, 5.0f, 5000.0f);
        else
            gpu::bilateralFilterCustom(src, dst, 3, 5.0f, 5000.0f);
    }
    state.SetLabel(pixels ? "pixel kernel" : "row pass");
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight);
}
BENCHMARK(BM_Bilateral3x3_Rgb16)->ArgName("form")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUORVEX_BENCH_OPENCV
// The peer: cv::bilateralFilter with d = 3 and the same sigmas on the frame as 32-bit float
// (OpenCV filters 16-bit images only through float), on OpenCV's own threads, set to the
// device layer's worker count.
void BM_OpenCvBilateral3x3_Rgb32f(benchmark::State& state) {
    const std::vector<uint16_t> host = FrameRgb16();
    cv::Mat frame(int(bench::kFrameHeight), int(bench::kFrameWidth), CV_16UC3, const_cast<uint16_t*>(host.data()));
    cv::Mat src, dst;
    frame.convertTo(src, CV_32FC3);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(cudaCpuWorkerCount());
    for (auto _ : state) cv::bilateralFilter(src, dst, 3, 5000.0, 5.0);
    cv::setNumThreads(previous);
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight);
}
BENCHMARK(BM_OpenCvBilateral3x3_Rgb32f)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
