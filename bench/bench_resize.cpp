// bench_resize.cpp - the Lanczos resizer (RGB8 and planar 16-bit frames, down and up) beside
// OpenCV's cv::resize with INTER_LANCZOS4 on the same frame and the same thread count; rates are
// megapixels of the source per second
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoResizer.h"

#if defined(QUORVEX_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct ResizeCase {
    lumoSurfaceFormat_t format;
    unsigned w, h, W, H;
};
// 0, 1: a full-HD RGB frame halved and enlarged by 1.5; 2: the same halved as 16-bit planes;
// 3: the camera frame (2448 x 2048) halved.
const ResizeCase kCases[] = {{LUMO_RGB8, 1920, 1080, 960, 540},
                             {LUMO_RGB8, 1920, 1080, 2880, 1620},
                             {LUMO_RGB16_PLANAR, 1920, 1080, 960, 540},
                             {LUMO_RGB8, bench::kFrameWidth, bench::kFrameHeight, bench::kFrameWidth / 2,
                              bench::kFrameHeight / 2}};

// A smooth test picture with texture, sample `i` of plane or channel `c`.
unsigned Sample(unsigned x, unsigned y, unsigned c, unsigned max) {
    const unsigned v = (x * 7 + y * 3 + c * 50 + ((x ^ y) & 31)) % 256;
    return max == 255 ? v : v * 257;
}

// A source surface in device memory of its own.
struct Source {
    lumoDeviceSurfaceBuffer_t surface;
    void* base = nullptr;
    explicit Source(const ResizeCase& c) : surface(c.w, c.h, c.format) {
        const size_t bytes = size_t(surface.GetBufferSize());
        cudaMalloc(&base, bytes);
        surface.SetBuffer(DeviceMem<unsigned char>(&base, 0, bytes));
        std::vector<unsigned char> host(bytes);
        const bool planar = IsPlanarSurface(c.format);
        for (unsigned p = 0; p < (planar ? 3u : 1u); ++p)
            for (unsigned y = 0; y < c.h; ++y)
                for (unsigned x = 0; x < c.w; ++x)
                    for (unsigned ch = 0; ch < (planar ? 1u : 3u); ++ch) {
                        if (planar) {
                            const uint16_t v = uint16_t(Sample(x, y, p, 65535));
                            *reinterpret_cast<uint16_t*>(
                                &host[size_t(p) * c.h * surface.maxPitch + size_t(y) * surface.pitch + size_t(x) * 2]) =
                                v;
                        } else {
                            host[size_t(y) * surface.pitch + size_t(x) * 3 + ch] = uint8_t(Sample(x, y, ch, 255));
                        }
                    }
        cudaMemcpy(base, host.data(), bytes, cudaMemcpyHostToDevice);
    }
    ~Source() { cudaFree(base); }
};

// args: case, 0 = one worker / 1 = all.
void BM_Resize_Lanczos(benchmark::State& state) {
    cudaCpuResetSettings();
    if (state.range(1) == 0) cudaCpuSetWorkerCount(1);
    const ResizeCase& c = kCases[state.range(0)];
    Source src(c);
    lumoResizerHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (lumoResizerCreate(&h, c.w, c.h, c.W, c.H, 2.0, 0.0f, 0.0f, &src.surface, &dst) != LUMO_OK) {
        state.SkipWithError("create failed");
        return;
    }
    for (auto _ : state) lumoResizerTransformStretch(h, LUMO_LANCZOS, c.w, c.h, c.W, c.H);
    lumoResizerDestroy(h);
    state.counters["workers"] = cudaCpuWorkerCount();
    cudaCpuResetSettings();
    bench::SetRates(state, uint64_t(c.w) * c.h);
}
BENCHMARK(BM_Resize_Lanczos)
    ->ArgNames({"case", "all"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if defined(QUORVEX_BENCH_OPENCV)
// The peer: cv::resize with INTER_LANCZOS4 (an 8 x 8 Lanczos window) of the same frame,
// interleaved, with as many OpenCV threads as the device layer has workers.
void BM_Resize_Peer_OpenCvLanczos4(benchmark::State& state) {
    cudaCpuResetSettings();
    const int threads = state.range(1) == 0 ? 1 : cudaCpuWorkerCount();
    const int previous = cv::getNumThreads();
    cv::setNumThreads(threads);
    const ResizeCase& c = kCases[state.range(0)];
    const bool wide = c.format == LUMO_RGB16_PLANAR;
    cv::Mat src(int(c.h), int(c.w), wide ? CV_16UC3 : CV_8UC3);
    for (unsigned y = 0; y < c.h; ++y)
        for (unsigned x = 0; x < c.w; ++x)
            for (unsigned ch = 0; ch < 3; ++ch) {
                if (wide)
                    src.ptr<uint16_t>(int(y))[x * 3 + ch] = uint16_t(Sample(x, y, ch, 65535));
                else
                    src.ptr<uint8_t>(int(y))[x * 3 + ch] = uint8_t(Sample(x, y, ch, 255));
            }
    cv::Mat dst;
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(int(c.W), int(c.H)), 0, 0, cv::INTER_LANCZOS4);
        benchmark::ClobberMemory();
    }
    state.counters["workers"] = double(cv::getNumThreads());
    cv::setNumThreads(previous);
    bench::SetRates(state, uint64_t(c.w) * c.h);
}
BENCHMARK(BM_Resize_Peer_OpenCvLanczos4)
    ->ArgNames({"case", "all"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
