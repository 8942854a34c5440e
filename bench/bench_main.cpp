// bench_main.cpp - entry of the benchmark program: prints the machine context, runs every case
#include "bench_common.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A plain memcpy of a 2448 x 2048 16-bit frame: the scale against which every
// stage that only moves data is read.
void BM_Memcpy_Frame16(benchmark::State& state) {
    const size_t bytes = size_t(bench::kFrameWidth) * bench::kFrameHeight * 2;
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    bench::SetRates(state, uint64_t(bench::kFrameWidth) * bench::kFrameHeight, bytes);
}
BENCHMARK(BM_Memcpy_Frame16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("hardware threads", std::to_string(std::thread::hardware_concurrency()));
    if (const char* w = std::getenv("QUORVEX_WORKERS")) benchmark::AddCustomContext("QUORVEX_WORKERS", w);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
