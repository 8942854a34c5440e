// bench_geometry.cpp - flip, flop and rotations of RGB8 and I16 frames and an odd-corner crop,
// each beside a device copy of the same bytes, with one worker and with all workers; the simple
// pipeline beside HQLI of the same frame
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumoSDK.h"

namespace {

// Times affine transforms, odd-corner crops and a seven-stage pipeline on full-size frames, with a
// device copy and a stand-alone debayer as scales. Each case settles its worker count, inputs and
// handles before the timed loop, so only the transform or copy is measured; afterwards it frees
// them, resets the worker settings and reports rates. Frame uploads repeatable noise through an
// import handle and exposes the buffer that the affine and crop handles read, so those handles are
// destroyed while the Frame is still in scope. The pipeline and debayer cases fill their input by
// one shared formula, which keeps their rates comparable.
struct Frame {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* buffer = nullptr;
    unsigned rowBytes = 0;
    explicit Frame(bool rgb8) {
        const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight;
        // Rows are tightly packed: 2448 * 3 = 7344 bytes for RGB8 and 2448 * 2 = 4896 for I16.
        rowBytes = w * (rgb8 ? 3 : 2);
        std::vector<uint8_t> host(size_t(rowBytes) * h);
        // Bits 24 to 31 of the product serve as a repeatable noise byte: i = 1 gives 0x9E and i =
        // 2 gives 0x3C, the cast dropping whatever lies above bit 31.
        for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 2654435761u >> 24);
        lumoImportFromHostCreate(&import, rgb8 ? LUMO_RGB8 : LUMO_I16, w, h, &buffer);
        lumoImportFromHostCopy(import, host.data(), w, rowBytes, h);
    }
    ~Frame() { lumoImportFromHostDestroy(import); }
};

// Arg `index` 0: one worker; 1: the device layer's default (all cores).
void Workers(benchmark::State& state, int index) {
    // The reset comes first because the all-workers branch sets nothing itself and would otherwise
    // inherit a count left by an earlier case.
    cudaCpuResetSettings();
    if (state.range(index) == 0) cudaCpuSetWorkerCount(1);
    state.counters["workers"] = cudaCpuWorkerCount();
}

// args: transform (1, 2, 4, 8, 32), 0 = I16 / 1 = RGB8, 0 = one worker / 1 = all.
void BM_Affine(benchmark::State& state) {
    Workers(state, 2);
    Frame f(state.range(1) == 1);
    lumoAffineHandle_t a = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    const unsigned type = unsigned(state.range(0));
    // The type is given at creation and again in every transform; both come from range(0), so they
    // agree.
    lumoAffineCreate(&a, type, bench::kFrameWidth, bench::kFrameHeight, f.buffer, &dst);
    for (auto _ : state)
        lumoAffineTransform(a, static_cast<lumoAffineTransformations_t>(type), bench::kFrameWidth, bench::kFrameHeight);
    lumoAffineDestroy(a);
    cudaCpuResetSettings();
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight,
                    uint64_t(f.rowBytes) * bench::kFrameHeight);
}
// The position of a name is the index passed to state.range, so "all" has to stay third to match
// Workers(state, 2). The product gives 5 * 2 * 2 = 20 runs. Wall time is used because work done on
// other threads would not show in the CPU time of the calling thread.
BENCHMARK(BM_Affine)
    ->ArgNames({"type", "rgb8", "all"})
    ->ArgsProduct({{1, 2, 4, 8, 32}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A crop whose corner is not on a word boundary: (3, 5), 2000 x 1600.
void BM_CropOddCorner(benchmark::State& state) {
    Workers(state, 1);
    Frame f(state.range(0) == 1);
    lumoCropHandle_t c = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoCropCreate(&c, bench::kFrameWidth, bench::kFrameHeight, 2000, 1600, f.buffer, &dst);
    // Column 3 starts 9 bytes into a row for RGB8 and 6 bytes for I16, neither a multiple of 4.
    // The window ends at column 2003 and row 1605, inside the frame.
    for (auto _ : state) lumoCropTransform(c, bench::kFrameWidth, bench::kFrameHeight, 3, 5, 2000, 1600);
    lumoCropDestroy(c);
    cudaCpuResetSettings();
    // The rates count the cropped area, not the source frame: 3.2 million pixels, at 3 or 2 bytes
    // each.
    bench::SetRates(state, 2000ull * 1600, uint64_t(2000) * (state.range(0) == 1 ? 3 : 2) * 1600);
}
BENCHMARK(BM_CropOddCorner)
    ->ArgNames({"rgb8", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The scale: a device-to-device copy of the frame's bytes.
void BM_GeometryMemcpy(benchmark::State& state) {
    Workers(state, 1);
    const size_t bytes = size_t(bench::kFrameWidth) * bench::kFrameHeight * (state.range(0) == 1 ? 3 : 2);
    void *a = nullptr, *b = nullptr;
    cudaMalloc(&a, bytes);
    cudaMalloc(&b, bytes);
    // Writing both buffers once keeps the first touch of fresh memory out of the timed loop.
    cudaMemset(a, 1, bytes);
    cudaMemset(b, 2, bytes);
    for (auto _ : state) cudaMemcpy(b, a, bytes, cudaMemcpyDeviceToDevice);
    cudaFree(a);
    cudaFree(b);
    cudaCpuResetSettings();
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight, bytes);
}
BENCHMARK(BM_GeometryMemcpy)
    ->ArgNames({"rgb8", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// The simple pipeline on a 2448 x 2048 packed 12-bit frame, beside HQLI of the same frame below.
// The simple pipeline with its default tables (curve == nullptr), or with `curve` as the
// 12-to-8 table, which is then looked up for every channel of every pixel.
void RunSimplePipeline(benchmark::State& state, const lumoLut_12_8_t* curve) {
    Workers(state, 0);
    // Two 12-bit samples share 3 bytes, so a row takes 3672 bytes, which is exact because the
    // width is even.
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight, pitch = w * 3 / 2;
    unsigned char wide = 0;
    lumoRawImportCreateParam_t s1{static_cast<lumoRawFormat_t>(0), &wide};
    // bench_image_filters.cpp lists type 34 as the white balance and type 33, used for s5, as the
    // colour matrix.
    lumoImageFilterCreate_t s2{LUMO_LUT_12_12, nullptr}, s3{static_cast<lumoImageFilterType_t>(34), nullptr};
    lumoDebayerCreateParam_t s4{static_cast<lumoDebayerType_t>(1)};
    lumoImageFilterCreate_t s5{static_cast<lumoImageFilterType_t>(33), nullptr};
    // The create record holds a non-const pointer, hence the cast; a null pointer selects the
    // default table.
    lumoImageFilterCreate_t s6{LUMO_LUT_12_8, const_cast<lumoLut_12_8_t*>(curve)};
    lumoSDIExportToCreateParam_t s7{static_cast<lumoSDIFormat_t>(4), nullptr};
    // Each entry points at one of the locals above, so they must stay alive through the create
    // call. The indices matter again for the run array, which is matched to this one by position.
    lumoPipelineParam_t create[7] = {{static_cast<lumoComponentType_t>(1), &s1, 16},
                                     {static_cast<lumoComponentType_t>(16), &s2, 16},
                                     {static_cast<lumoComponentType_t>(16), &s3, 16},
                                     {static_cast<lumoComponentType_t>(14), &s4, 4},
                                     {static_cast<lumoComponentType_t>(16), &s5, 16},
                                     {static_cast<lumoComponentType_t>(16), &s6, 16},
                                     {static_cast<lumoComponentType_t>(10), &s7, 16}};
    lumoSimplePipelineHandle_t pipe = nullptr;
    lumoSimplePipelineCreate(&pipe, create, 7, w, h);
    void *src = nullptr, *dst = nullptr;
    // Source and destination both take 1.5 bytes a pixel, 7,520,256 bytes each.
    const size_t srcSize = size_t(pitch) * h, dstSize = size_t(w) * h * 3 / 2;
    // Managed memory lets the host loop below write the source directly, without an upload step.
    cudaMallocManaged(&src, srcSize, cudaMemAttachHost);
    cudaMallocManaged(&dst, dstSize, cudaMemAttachHost);
    for (size_t i = 0; i < srcSize; ++i) static_cast<uint8_t*>(src)[i] = uint8_t(i * 2654435761u >> 24);
    lumoRawImportTransformParam_t t1{pitch};
    lumoDebayerTransformParam_t t4{LUMO_BAYER_RGGB};
    // Zero-initialised, so stages without a per-run parameter keep a null one. Only slot 0 (row
    // pitch) and slot 3 (Bayer pattern) are filled, in step with s1 and s4 in the create array.
    lumoPipelineParam_t run[7] = {};
    run[0].param = &t1;
    run[3].param = &t4;
    for (auto _ : state) lumoSimplePipelineTransform(pipe, run, 7, w, h, src, srcSize, dst, dstSize);
    lumoSimplePipelineDestroy(pipe);
    cudaFree(src);
    cudaFree(dst);
    cudaCpuResetSettings();
    bench::SetRates(state, uint64_t(w) * h);
}

void BM_SimplePipeline(benchmark::State& state) { RunSimplePipeline(state, nullptr); }
BENCHMARK(BM_SimplePipeline)->ArgName("all")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// With a gamma 1 / 2.2 curve as the 12-to-8 table.
void BM_SimplePipelineCurve(benchmark::State& state) {
    lumoLut_12_8_t curve;
    // Adding 0.5 rounds to nearest: entry 2048 becomes 186, and entry 4095 reaches 255.5, which
    // truncates to 255 and still fits a byte.
    for (unsigned i = 0; i < 4096; ++i) curve.lut[i] = uint8_t(std::pow(i / 4095.0, 1 / 2.2) * 255 + 0.5);
    // The curve is a local, but the pipeline is destroyed before this call returns, so the table
    // outlives its user.
    RunSimplePipeline(state, &curve);
}
BENCHMARK(BM_SimplePipelineCurve)->ArgName("all")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scale: HQLI of the same frame's samples (unpacked to I12 on the host), RGGB, into 16-bit
// planes.
void BM_SimplePipelinePeerHqli(benchmark::State& state) {
    Workers(state, 0);
    const unsigned w = bench::kFrameWidth, h = bench::kFrameHeight, pitch = w * 3 / 2;
    std::vector<uint8_t> packed(size_t(pitch) * h);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 2654435761u >> 24);
    std::vector<uint16_t> samples(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; x += 2) {
            // Every 3 bytes hold two samples, the middle byte giving its low nibble to the first
            // and its high nibble to the second: BC 3A 12 unpacks to 0xABC and 0x123. Stepping x
            // by 2 relies on an even width.
            const uint8_t* g = &packed[size_t(y) * pitch + 3 * (x / 2)];
            samples[size_t(y) * w + x] = uint16_t(g[0] | (g[1] & 0x0F) << 8);
            samples[size_t(y) * w + x + 1] = uint16_t(g[1] >> 4 | g[2] << 4);
        }
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* frame = nullptr;
    lumoImportFromHostCreate(&import, LUMO_I12, w, h, &frame);
    lumoImportFromHostCopy(import, samples.data(), w, w * 2, h);
    lumoDebayerHandle_t hqli = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // An error raised before the loop makes it run zero iterations, so control goes straight on to
    // the cleanup.
    if (lumoDebayerCreate(&hqli, LUMO_HQLI, w, h, frame, &dst) != LUMO_OK) state.SkipWithError("create failed");
    for (auto _ : state)
        if (lumoDebayerTransform(hqli, LUMO_BAYER_RGGB, w, h) != LUMO_OK) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("transform failed");
            break;
        }
    lumoDebayerDestroy(hqli);
    lumoImportFromHostDestroy(import);
    cudaCpuResetSettings();
    bench::SetRates(state, uint64_t(w) * h);
}
BENCHMARK(BM_SimplePipelinePeerHqli)->ArgName("all")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
