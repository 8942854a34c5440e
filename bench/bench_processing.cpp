// bench_processing.cpp - the pipeline's own stages: the bilateral filter on an RGB16 frame beside OpenCV's
#include "bench_common.h"

#include "CUDAProcessorBase.h"
#include "computefft.h"
#include "filters_gpu.h"

#include <cuda_cpu.h>

#ifdef QUORVEX_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unistd.h>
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

// A 2448 x 2048 12-bit Bayer frame (BGGR) in device memory.
GPUImage<unsigned char> Frame12() {
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
    std::vector<uint16_t> v(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            double s = 0.25 + 0.4 * double(x) / w + 0.1 * ((x & 1) + (y & 1)) + 0.05 * std::sin(0.3 * x) * std::cos(0.2 * y);
            if ((x / 300 + y / 250) % 2) s += 0.15;
            v[size_t(y) * w + x] = uint16_t(std::min(1.0, s) * 4095.0);
        }
    GPUImage<unsigned char> img;
    img.width = w;
    img.height = h;
    img.pitch = w * 2;
    img.surfaceFmt = LUMO_I12;
    img.data.reset(static_cast<unsigned char*>(CudaAllocator().allocate(size_t(img.pitch) * h)));
    cudaMemcpy(img.data.get(), v.data(), size_t(img.pitch) * h, cudaMemcpyHostToDevice);
    return img;
}

// The device report of the pipeline's Init goes to standard output; the bench table stays clean.
int QuietInit(CUDAProcessorBase& proc, CUDAProcessorOptions& o) {
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    const int r = proc.Init(o);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(null);
    return r;
}

// The colour pipeline with default options and flags 0 (MG debayer), 12-bit frame to a JPEG of
// quality 90. Arg 0: frame and JPEG as the server runs them. Arg 1: the same in the pipeline's
// info mode, which times every stage; the counters give each stage's milliseconds and their sum
// ("stages ms", JPEG encode included) beside the frame's own time.
void IgnoreLog(QtMsgType, const QMessageLogContext&, const QString&) {}

void BM_ColourPipeline_Rgb12ToJpeg(benchmark::State& state) {
    // The pipeline's component log stays out of the table.
    struct LogOff {
        QtMessageHandler previous = qInstallMessageHandler(&IgnoreLog);
        ~LogOff() { qInstallMessageHandler(previous); }
    } logOff;
    GPUImage<unsigned char> frame = Frame12();
    CUDAProcessorBase proc;
    CUDAProcessorOptions o;
    o.gpuId = 0;
    o.maxWidth = bench::kFrameWidth;
    o.maxHeight = bench::kFrameHeight;
    o.surfaceFmt = LUMO_I12;
    o.whiteLevel = 4095;
    for (int c = 0; c < 3; ++c) {
        o.colorCorrection.matrix[5 * c] = 1.0f;
        o.colorCorrection.whiteLevel[c] = 65535;
    }
    if (QuietInit(proc, o) != 0) {
        state.SkipWithError(proc.getLastErrorDescription().toUtf8().constData());
        return;
    }
    const bool timed = state.range(0) == 1;
    proc.setInfo(timed);
    std::vector<unsigned char> jpeg(size_t(bench::kFrameWidth) * bench::kFrameHeight * 3);
    double jpegMs = 0;
    for (auto _ : state) {
        if (proc.Transform(&frame, o) != 0) {
            state.SkipWithError(proc.getLastErrorDescription().toUtf8().constData());
            break;
        }
        unsigned size = unsigned(jpeg.size());
        const auto t0 = std::chrono::steady_clock::now();
        proc.exportJPEGData(jpeg.data(), 90, size);
        jpegMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (timed && state.iterations() > 0) {
        const QMap<QString, float> stats = proc.getStats();
        double sum = 0;
        for (const char* key : {"hHostToDeviceAdapter", "hLinearizationLut", "hWhiteBalance", "hDebayer",
                                "hWideCSConverter", "hOutLut", "h16to8Transform", "hExportToDevice"}) {
            const double ms = stats.value(QString::fromLatin1(key), 0.0f);
            state.counters[key] = ms;
            sum += ms;
        }
        state.counters["hMjpegEncoder"] = jpegMs / double(state.iterations());
        state.counters["stages ms"] = sum + jpegMs / double(state.iterations());
    }
    state.SetLabel(timed ? "stages timed" : "frame + JPEG");
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight);
}
BENCHMARK(BM_ColourPipeline_Rgb12ToJpeg)->ArgName("timed")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
