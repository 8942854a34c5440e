// bench_j2k_preprocess.cpp - the JPEG 2000 encoder's tile preprocessing on a 1920 x 1080 RGB 8-bit
// surface coded 4:2:0 (the batch wrapper's YUV420P frames after their import): the fused CPU pass
// against the staged kernels meant for the GPU, lossless (rounded ICT, int32) and 9/7 (ICT,
// float), at one device worker and at all; and on a 3840 x 2160 RGB 8-bit surface, preprocessing
// with the five-level wavelet: the one CPU pass (first level formed from the source rows) against
// the staged kernels (preprocessing, then column and row passes per level)
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "ForwardDWT.h"
#include "Preprocess.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// range(0): 0 fused, 1 staged; range(1): 0 lossless, 1 9/7; range(2): device workers (0 = all).
void BM_J2kPreprocess420(benchmark::State& state) {
    const bool staged = state.range(0) == 1, lossless = state.range(1) == 0;
    const int previous = cudaCpuWorkerCount();
    if (state.range(2) > 0) cudaCpuSetWorkerCount(int(state.range(2)));
    std::vector<uint8_t> host(size_t(kW) * kH * 3);
    std::mt19937 rng(7);
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(128 + int(rng() % 64) + int((i / 3) % kW) / 30);
    void* source = nullptr;
    std::vector<void*> buffers(4, nullptr);
    cudaMalloc(&source, host.size());
    cudaMemcpy(source, host.data(), host.size(), cudaMemcpyHostToDevice);
    for (void*& b : buffers) cudaMalloc(&b, size_t(kW) * kH * 4);
    Picture p;
    p.subsamplingX[1] = p.subsamplingX[2] = p.subsamplingY[1] = p.subsamplingY[2] = 2;
    AllocateTiles(&p, LUMO_RGB8, 8, kW, kH, kW, kH);
    p.codedBitDepth = 8;
    p.sourceBitDepth = 8;
    p.data = static_cast<uint8_t*>(source);
    FormatTiles(&p, LUMO_RGB8, 0);
    const PreprocessSetup setup{LUMO_RGB8, lossless,
                                lossless ? ColourTransform::IrreversibleRounded : ColourTransform::Irreversible, false,
                                8};
    int* ints[4];
    for (int c = 0; c < 4; ++c) ints[c] = static_cast<int*>(buffers[size_t(c)]);
    for (auto _ : state) {
        if (staged)
            PreprocessTileStaged(&p, &p.tiles[0], ints, setup, cudaStreamPerThread);
        else
            PreprocessTileFused(&p, &p.tiles[0], ints, setup, cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
    }
    bench::SetRates(state, uint64_t(kW) * kH);
    state.counters["workers"] = cudaCpuWorkerCount();
    for (void* b : buffers) cudaFree(b);
    cudaFree(source);
    cudaCpuSetWorkerCount(previous);
}
BENCHMARK(BM_J2kPreprocess420)
    ->ArgNames({"staged", "9/7", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): 0 one pass, 1 staged; range(1): 0 lossless (RCT, 5/3), 1 9/7 (ICT); range(2): device
// workers (0 = all).
void BM_J2kPreprocessWavelet4K(benchmark::State& state) {
    constexpr int w = 3840, h = 2160, levels = 5;
    const bool staged = state.range(0) == 1, lossless = state.range(1) == 0;
    const int previous = cudaCpuWorkerCount();
    if (state.range(2) > 0) cudaCpuSetWorkerCount(int(state.range(2)));
    std::vector<uint8_t> host(size_t(w) * h * 3);
    std::mt19937 rng(11);
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(96 + int(rng() % 64) + int((i / 3) % w) / 60);
    void* source = nullptr;
    std::vector<void*> buffers(4, nullptr);
    cudaMalloc(&source, host.size());
    cudaMemcpy(source, host.data(), host.size(), cudaMemcpyHostToDevice);
    for (void*& b : buffers) cudaMalloc(&b, size_t(w) * h * 4);
    Picture p;
    AllocateTiles(&p, LUMO_RGB8, 8, w, h, w, h);
    p.codedBitDepth = 8;
    p.sourceBitDepth = 8;
    p.data = static_cast<uint8_t*>(source);
    FormatTiles(&p, LUMO_RGB8, 0);
    const PreprocessSetup setup{LUMO_RGB8, lossless,
                                lossless ? ColourTransform::Reversible : ColourTransform::Irreversible, false, 8};
    int* ints[4];
    for (int c = 0; c < 4; ++c) ints[c] = static_cast<int*>(buffers[size_t(c)]);
    for (auto _ : state) {
        if (staged) {
            int* b[4] = {ints[0], ints[1], ints[2], ints[3]};
            PreprocessTileStaged(&p, &p.tiles[0], b, setup, cudaStreamPerThread);
            for (int c = 0; c < 3; ++c) {
                if (lossless)
                    dwt_lifting::ForwardTransformCDF53(b[c], b[3], w, h, levels, cudaStreamPerThread);
                else
                    dwt_lifting::ForwardTransformCDF97(reinterpret_cast<float*>(b[c]), reinterpret_cast<float*>(b[3]),
                                                       w, h, levels, cudaStreamPerThread);
                std::swap(b[c], b[3]);
            }
        } else {
            PreprocessTransformTileFused(&p, &p.tiles[0], ints, setup, levels, cudaStreamPerThread);
        }
        cudaStreamSynchronize(cudaStreamPerThread);
    }
    bench::SetRates(state, uint64_t(w) * h);
    state.counters["workers"] = cudaCpuWorkerCount();
    for (void* b : buffers) cudaFree(b);
    cudaFree(source);
    cudaCpuSetWorkerCount(previous);
}
BENCHMARK(BM_J2kPreprocessWavelet4K)
    ->ArgNames({"staged", "9/7", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
