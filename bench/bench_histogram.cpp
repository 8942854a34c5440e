// bench_histogram.cpp - histograms and the Bayer plane splitter and merger on a 2448 x 2048
// frame (all workers and one), each beside a memcpy of the same bytes
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoHistogram.h"
#include "lumo/lumoMergerSplitter.h"

namespace {

// Times histogram calculation and Bayer plane splitting and merging on one noisy device frame,
// with a host memcpy as the scale. The small BM_ functions fix the format, bin count and worker
// count and hand over to three runners: Histogram, SplitMerge and Memcpy. The first two set the
// workers, build a Source, create their handles on its surface, time repeated calls and then reset
// the worker settings for the next case. A worker count of 0 leaves the default in place.
constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;

// A device surface of its own holding a noisy frame.
struct Source {
    void* data = nullptr;
    // Same pointer as data. DeviceMem is given the address of this variable, so it is a member and
    // not a local of the constructor.
    void* owner = nullptr;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface;
    Source(lumoSurfaceFormat_t format, unsigned maxValue) {
        surface = std::make_unique<lumoDeviceSurfaceBuffer_t>(kW, kH, format);
        const size_t bytes = size_t(surface->GetBufferSize());
        if (cudaMalloc(&data, bytes) != cudaSuccess) {
            // A null data pointer is the only sign of a failed allocation; the runners test it
            // before they use the surface, which has no buffer in that case.
            data = nullptr;
            return;
        }
        std::vector<unsigned char> host(bytes);
        // The fixed seed makes every run see the same frame; the generator below relies on
        // unsigned wrap-around.
        uint32_t s = 11;
        const bool wide = GetBytes(format) == 2;
        // For two-byte samples the bound keeps host[i + 1] inside the buffer.
        for (size_t i = 0; i + (wide ? 1 : 0) < bytes; i += wide ? 2 : 1) {
            s = s * 1664525u + 1013904223u;
            // A ramp that rises by one every 7 bytes, plus noise of 0 to 15 from the top four
            // bits, wrapped to stay within maxValue. With maxValue 255, i = 1785 and noise 3 this
            // gives (255 + 3) % 256 = 2.
            const unsigned v = ((i / 7) % (maxValue + 1) + (s >> 28)) % (maxValue + 1);
            host[i] = uint8_t(v);
            // The low byte goes first, so wide samples are stored little-endian.
            if (wide) host[i + 1] = uint8_t(v >> 8);
        }
        cudaMemcpy(data, host.data(), bytes, cudaMemcpyHostToDevice);
        owner = data;
        surface->SetBuffer(DeviceMem<unsigned char>(&owner, 0, bytes));
    }
    ~Source() { cudaFree(data); }
    // Bytes per channel sample, not per pixel: RGB8 gives 1.
    static unsigned GetBytes(lumoSurfaceFormat_t f) { return f == LUMO_I8 || f == LUMO_RGB8 ? 1 : 2; }
};

void Histogram(benchmark::State& state, lumoSurfaceFormat_t format, lumoHistogramType_t type, unsigned bins,
               int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    // The largest sample value has to fit the format: 4095 for I12, 255 for the 8-bit case.
    Source src(format, format == LUMO_I12 ? 4095 : 255);
    lumoBayerPattern_t pattern = LUMO_BAYER_RGGB;
    lumoHistogramHandle_t h = nullptr;
    // The null test comes first, so no histogram is created on a surface without memory.
    if (src.data == nullptr || lumoHistogramCreate(&h, type, &pattern, bins, kW, kH, src.surface.get()) != LUMO_OK) {
        state.SkipWithError("create failed");
        cudaCpuResetSettings();
        return;
    }
    // Room for four histograms of `bins` counters, 1024 entries for 256 bins, allocated outside
    // the timed loop.
    std::vector<unsigned> result(4 * bins);
    for (auto _ : state) {
        if (lumoHistogramCalculate(h, nullptr, 0, 0, kW, kH, result.data()) != LUMO_OK) {
            state.SkipWithError("calculate failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, src.surface->GetCurrentSize());
    // Read before the reset below, which would replace the count the loop ran with.
    state.counters["workers"] = double(cudaCpuWorkerCount());
    lumoHistogramDestroy(h);
    cudaCpuResetSettings();
}

void SplitMerge(benchmark::State& state, bool merge, int workers) {
    if (workers != 0) cudaCpuSetWorkerCount(workers);
    Source src(LUMO_I12, 4095);
    lumoBayerSplitterHandle_t s = nullptr;
    lumoBayerMergerHandle_t m = nullptr;
    lumoDeviceSurfaceBuffer_t *stack = nullptr, *back = nullptr;
    unsigned pw = 0, ph = 0, dw = 0, dh = 0;
    // The order matters: the splitter creates the plane stack, the merger takes that stack as its
    // source, and one untimed split fills it so that the merge case has real planes to read. The
    // chain stops at the first failure.
    if (src.data == nullptr || lumoBayerSplitterCreate(&s, kW, kH, &pw, &ph, src.surface.get(), &stack) != LUMO_OK ||
        lumoBayerMergerCreate(&m, kW, kH, stack, &back) != LUMO_OK ||
        lumoBayerSplitterSplit(s, kW, kH, &dw, &dh) != LUMO_OK) {
        state.SkipWithError("create failed");
        cudaCpuResetSettings();
        return;
    }
    for (auto _ : state) {
        const lumoStatus_t status =
            merge ? lumoBayerMergerMerge(m, kW, kH) : lumoBayerSplitterSplit(s, kW, kH, &dw, &dh);
        if (status != LUMO_OK) {
            state.SkipWithError("failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    // Counts 2 bytes read and 2 written per sample, 20,054,016 a frame, while Memcpy below passes
    // the copied size once.
    bench::SetRates(state, uint64_t(kW) * kH, 2ull * kW * kH * 2);
    state.counters["workers"] = double(cudaCpuWorkerCount());
    lumoBayerSplitterDestroy(s);
    lumoBayerMergerDestroy(m);
    cudaCpuResetSettings();
}

// Runs on the calling thread alone, so it has no worker parameter. Both vectors are filled before
// the loop, which keeps their first touch out of the timing.
void Memcpy(benchmark::State& state, size_t bytes) {
    std::vector<unsigned char> a(bytes, 1), b(bytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(kW) * kH, bytes);
}

void BM_Histogram_CommonRGB8_256(benchmark::State& s) { Histogram(s, LUMO_RGB8, LUMO_HISTOGRAM_COMMON, 256, 0); }
void BM_Histogram_CommonRGB8_256_1Worker(benchmark::State& s) {
    Histogram(s, LUMO_RGB8, LUMO_HISTOGRAM_COMMON, 256, 1);
}
// 3 bytes a pixel, the payload of the RGB8 frame in the two cases above.
void BM_Histogram_Memcpy_RGB8(benchmark::State& s) { Memcpy(s, size_t(kW) * kH * 3); }
void BM_Histogram_BayerI12_1024(benchmark::State& s) { Histogram(s, LUMO_I12, LUMO_HISTOGRAM_BAYER, 1024, 0); }
void BM_Histogram_BayerI12_1024_1Worker(benchmark::State& s) { Histogram(s, LUMO_I12, LUMO_HISTOGRAM_BAYER, 1024, 1); }
void BM_Histogram_Memcpy_I12(benchmark::State& s) { Memcpy(s, size_t(kW) * kH * 2); }
void BM_BayerPlanes_SplitI12(benchmark::State& s) { SplitMerge(s, false, 0); }
void BM_BayerPlanes_SplitI12_1Worker(benchmark::State& s) { SplitMerge(s, false, 1); }
// Merging still performs one split during setup, but only the merge calls are timed.
void BM_BayerPlanes_MergeI12(benchmark::State& s) { SplitMerge(s, true, 0); }
void BM_BayerPlanes_MergeI12_1Worker(benchmark::State& s) { SplitMerge(s, true, 1); }
// The same copy as BM_Histogram_Memcpy_I12, repeated under this prefix so that a name filter on
// BM_BayerPlanes also runs its scale.
void BM_BayerPlanes_Memcpy_I12(benchmark::State& s) { Memcpy(s, size_t(kW) * kH * 2); }
// Wall time is what makes the all-worker and one-worker variants comparable, since CPU time of the
// calling thread leaves out other threads.
BENCHMARK(BM_Histogram_CommonRGB8_256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram_CommonRGB8_256_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram_Memcpy_RGB8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram_BayerI12_1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram_BayerI12_1024_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Histogram_Memcpy_I12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BayerPlanes_SplitI12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BayerPlanes_SplitI12_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BayerPlanes_MergeI12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BayerPlanes_MergeI12_1Worker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BayerPlanes_Memcpy_I12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
