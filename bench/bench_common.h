// bench_common.h - shared helpers of the benchmark cases: frame sizes and rate counters
#pragma once
#include <benchmark/benchmark.h>
#include <cstdint>

namespace bench {

// The reference frame of a machine-vision camera: 5 Mpix, 12-bit Bayer.
constexpr unsigned kFrameWidth = 2448;
constexpr unsigned kFrameHeight = 2048;

// Reports megapixels per second (and bytes per second when bytes is not 0)
// for `pixels` pixels handled per iteration.
inline void SetRates(benchmark::State& state, uint64_t pixels, uint64_t bytes = 0) {
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(pixels) / 1.0e6, benchmark::Counter::kIsIterationInvariantRate);
    if (bytes != 0) state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

}  // namespace bench
