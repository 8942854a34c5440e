// bench_image_filters.cpp - the per-frame image filters on a 2448 x 2048 frame: linearisation
// table, dark frame and flat field, white balance, colour matrix, output table, bad-pixel
// correction, NLM, colour saturation and the cube table; the newer cases run on one worker and
// on all workers beside a device copy of the same input and output bytes in the same run
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/MemSpace.h"
#include "imageFilters/FilterPasses.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumoSDK.h"

namespace {

constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;

// A source surface with its own device memory, filled with a noisy ramp of `bits` bits.
class Source {
public:
    Source(lumoSurfaceFormat_t format, unsigned bits) : surface_(kW, kH, format) {
        space_.Register(surface_.GetBuffer(), surface_.GetBufferSize());
        space_.Commit();
        const size_t bytes = size_t(surface_.GetBufferSize());
        std::vector<uint16_t> host(bytes / 2);
        std::mt19937 rng(1);
        const uint32_t mask = (1u << bits) - 1u;
        for (size_t i = 0; i < host.size(); ++i) host[i] = uint16_t(((i % 4096) * 16 + (rng() & 255)) & mask);
        cudaMemcpy(surface_.GetChannelR(), host.data(), bytes, cudaMemcpyHostToDevice);
    }
    lumoDeviceSurfaceBuffer_t* get() { return &surface_; }

private:
    MemSpace<DeviceAllocator> space_;
    lumoDeviceSurfaceBuffer_t surface_;
};

// Runs one filter per iteration; `bytes` is what a pass reads and writes.
void RunFilter(benchmark::State& state, lumoImageFilterType_t type, lumoSurfaceFormat_t format, unsigned bits,
               void* parameters, uint64_t bytes) {
    Source source(format, bits);
    lumoImageFiltersHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    if (lumoImageFilterCreate(&handle, type, parameters, kW, kH, source.get(), &dst) != LUMO_OK) {
        state.SkipWithError("lumoImageFilterCreate failed");
        return;
    }
    for (auto _ : state) {
        if (lumoImageFiltersTransform(handle, nullptr, kW, kH) != LUMO_OK) {
            state.SkipWithError("lumoImageFiltersTransform failed");
            break;
        }
        cudaStreamSynchronize(cudaStreamPerThread);
    }
    lumoImageFiltersDestroy(handle);
    bench::SetRates(state, uint64_t(kW) * kH, bytes);
    state.counters["workers"] = double(cudaCpuWorkerCount());
}

constexpr uint64_t kPixels = uint64_t(kW) * kH;

// Linearisation of 12-bit raw data into 16 bits (type 15).
void BM_Filter_LinearisationLut_I12toI16(benchmark::State& state) {
    static lumoLut_12_t lut;
    for (int i = 0; i < 4096; ++i) lut.lut[i] = uint16_t(i * 16);
    RunFilter(state, LUMO_LUT_12_16, LUMO_I12, 12, &lut, kPixels * 4);
}
BENCHMARK(BM_Filter_LinearisationLut_I12toI16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Dark frame and flat field on the linearised 16-bit frame (type 32, both matrices).
void BM_Filter_Sam16_I16(benchmark::State& state) {
    std::vector<unsigned short> black(kPixels, 64);
    std::vector<float> gain(kPixels, 1.03f);
    lumoSam16_t sam{black.data(), gain.data()};
    RunFilter(state, LUMO_SAM16, LUMO_I16, 16, &sam, kPixels * (2 + 2 + 2 + 4));
}
BENCHMARK(BM_Filter_Sam16_I16)->Unit(benchmark::kMillisecond)->UseRealTime();

// White balance of the 16-bit mosaic (type 34).
void BM_Filter_WhiteBalance_I16(benchmark::State& state) {
    lumoWhiteBalance_t wb{1.9f, 1.0f, 1.0f, 1.6f, LUMO_BAYER_RGGB};
    RunFilter(state, LUMO_WHITE_BALANCE, LUMO_I16, 16, &wb, kPixels * 4);
}
BENCHMARK(BM_Filter_WhiteBalance_I16)->Unit(benchmark::kMillisecond)->UseRealTime();

// White balance of a 12-bit mosaic.
void BM_Filter_WhiteBalance_I12(benchmark::State& state) {
    lumoWhiteBalance_t wb{1.9f, 1.0f, 1.0f, 1.6f, LUMO_BAYER_RGGB};
    RunFilter(state, LUMO_WHITE_BALANCE, LUMO_I12, 12, &wb, kPixels * 4);
}
BENCHMARK(BM_Filter_WhiteBalance_I12)->Unit(benchmark::kMillisecond)->UseRealTime();

// Colour matrix on the debayered planar 16-bit RGB frame (type 33).
void BM_Filter_ColorMatrix_RGB16Planar(benchmark::State& state) {
    lumoBaseColorCorrection_t cc{{1.6f, -0.4f, -0.2f, 0.0f, -0.3f, 1.5f, -0.2f, 0.0f, -0.1f, -0.5f, 1.6f, 0.0f},
                                 {65535, 65535, 65535}};
    RunFilter(state, LUMO_BASE_COLOR_CORRECTION, LUMO_RGB16_PLANAR, 16, &cc, kPixels * 12);
}
BENCHMARK(BM_Filter_ColorMatrix_RGB16Planar)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output (gamma) table on the planar 16-bit RGB frame (type 20, interpolated 16384 entries).
void BM_Filter_OutputLut_RGB16Planar(benchmark::State& state) {
    static lumoLut_16_t lut;
    for (int i = 0; i < 16384; ++i) lut.lut[i] = uint16_t(65535.0 * std::pow(i / 16383.0, 1.0 / 2.2));
    RunFilter(state, LUMO_LUT_16_16, LUMO_RGB16_PLANAR, 16, &lut, kPixels * 12);
}
BENCHMARK(BM_Filter_OutputLut_RGB16Planar)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output table straight to 8-bit RGB (type 22 on planar 16-bit RGB).
void BM_Filter_OutputLut_RGB16PlanarToRGB8(benchmark::State& state) {
    static lumoLut_16_8_t lut;
    for (int i = 0; i < 16384; ++i) lut.lut[i] = uint8_t(255.0 * std::pow(i / 16383.0, 1.0 / 2.2));
    RunFilter(state, LUMO_LUT_16_8, LUMO_RGB16_PLANAR, 16, &lut, kPixels * 9);
}
BENCHMARK(BM_Filter_OutputLut_RGB16PlanarToRGB8)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- cases with a peer: range(0) is the worker count (0: all) ----

void SetWorkers(benchmark::State& state) {
    if (state.range(0) != 0) cudaCpuSetWorkerCount(int(state.range(0)));
}
void EndWorkers(benchmark::State& state) {
    state.counters["workers"] = double(cudaCpuWorkerCount());
    cudaCpuResetSettings();
}

// The peer: a device-to-device copy of `bytes` (the bytes a filter reads plus those it writes,
// half read and half written).
void DeviceCopy(benchmark::State& state, uint64_t bytes) {
    SetWorkers(state);
    const size_t half = size_t(bytes / 2);
    void* a = nullptr;
    void* b = nullptr;
    if (cudaMalloc(&a, half) != cudaSuccess || cudaMalloc(&b, half) != cudaSuccess) {
        state.SkipWithError("cudaMalloc failed");
        cudaFree(a);
        EndWorkers(state);
        return;
    }
    cudaMemset(a, 0x3C, half);
    for (auto _ : state) {
        cudaMemcpyAsync(b, a, half, cudaMemcpyDeviceToDevice, cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
    }
    cudaFree(a);
    cudaFree(b);
    bench::SetRates(state, kPixels, bytes);
    EndWorkers(state);
}

void RunFilterOn(benchmark::State& state, lumoImageFilterType_t type, lumoSurfaceFormat_t format, unsigned bits,
                 void* parameters, uint64_t bytes) {
    SetWorkers(state);
    RunFilter(state, type, format, bits, parameters, bytes);
    EndWorkers(state);
}

#define LUMO_BENCH_WORKERS(name) BENCHMARK(name)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()

// Planar 16-bit RGB in and out.
void BM_Filter_Memcpy_RGB16Planar(benchmark::State& state) { DeviceCopy(state, kPixels * 12); }
LUMO_BENCH_WORKERS(BM_Filter_Memcpy_RGB16Planar);
// One 16-bit plane in and out.
void BM_Filter_Memcpy_I16(benchmark::State& state) { DeviceCopy(state, kPixels * 4); }
LUMO_BENCH_WORKERS(BM_Filter_Memcpy_I16);

// Bad-pixel correction of the 12-bit mosaic (type 41, RGGB): the fused pass and the staged form.
void BM_Filter_BadPixel_I12_Bayer(benchmark::State& state) {
    lumoBayerPattern_t pattern = LUMO_BAYER_RGGB;
    RunFilterOn(state, LUMO_BAD_PIXEL_CORRECTION_5X5, LUMO_I12, 12, &pattern, kPixels * 4);
}
LUMO_BENCH_WORKERS(BM_Filter_BadPixel_I12_Bayer);
void BM_Filter_BadPixel_I12_Bayer_Staged(benchmark::State& state) {
    filters::SetStagedPasses(true);
    lumoBayerPattern_t pattern = LUMO_BAYER_RGGB;
    RunFilterOn(state, LUMO_BAD_PIXEL_CORRECTION_5X5, LUMO_I12, 12, &pattern, kPixels * 4);
    filters::SetStagedPasses(false);
}
LUMO_BENCH_WORKERS(BM_Filter_BadPixel_I12_Bayer_Staged);

// NLM denoiser on the planar 16-bit frame (type 46, blur 3, search 7): vector rows and the plain
// scalar rows of the same kernels.
void BM_Filter_Nlm_RGB16Planar(benchmark::State& state) {
    lumoNlmDenoiser_t nlm{3, 7, 2000};
    RunFilterOn(state, LUMO_NLM_DENOISER, LUMO_RGB16_PLANAR, 16, &nlm, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_Nlm_RGB16Planar);
void BM_Filter_Nlm_RGB16Planar_ScalarRows(benchmark::State& state) {
    filters::SetScalarRows(true);
    lumoNlmDenoiser_t nlm{3, 7, 2000};
    RunFilterOn(state, LUMO_NLM_DENOISER, LUMO_RGB16_PLANAR, 16, &nlm, kPixels * 12);
    filters::SetScalarRows(false);
}
LUMO_BENCH_WORKERS(BM_Filter_Nlm_RGB16Planar_ScalarRows);

// HSV adjustment of the planar 16-bit frame (type 37) as the pipeline runs it: hue and value
// tables near identity, the saturation multiplied by one factor.
void BM_Filter_SaturationHsv_RGB16Planar(benchmark::State& state) {
    static lumoColorSaturation_t p;
    for (int i = 0; i < 1024; ++i) {
        p.lut[0][i] = float(i) * 360.0f / 1023.0f;
        p.lut[1][i] = 1.3f;
        p.lut[2][i] = float(i) / 1023.0f;
    }
    p.operation[0] = LUMO_OP_REPLACE;
    p.operation[1] = LUMO_OP_MULTIPLY;
    p.operation[2] = LUMO_OP_REPLACE;
    for (int k = 0; k < 3; ++k) p.channel[k] = lumoColorSaturationChannelType_t(k);
    RunFilterOn(state, LUMO_COLOR_SATURATION_HSV, LUMO_RGB16_PLANAR, 16, &p, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_SaturationHsv_RGB16Planar);

// RGB cube of 33 nodes a side on the planar 16-bit frame (type 29), a mild colour grade.
void BM_Filter_Cube33_RGB16Planar(benchmark::State& state) {
    constexpr unsigned n = 33;
    static std::vector<float> t[3];
    for (int c = 0; c < 3; ++c) {
        t[c].resize(n * n * n);
        for (unsigned b = 0; b < n; ++b)
            for (unsigned g = 0; g < n; ++g)
                for (unsigned r = 0; r < n; ++r) {
                    const float v[3] = {float(r), float(g), float(b)};
                    t[c][(b * n + g) * n + r] = 65536.0f / 32.0f * (0.9f * v[c] + 0.05f * (v[0] + v[1] + v[2]) / 3.0f);
                }
    }
    lumoRGBLut_3D_t cube{t[0].data(), t[1].data(), t[2].data(), n};
    RunFilterOn(state, LUMO_RGB_3D_LUT, LUMO_RGB16_PLANAR, 16, &cube, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_Cube33_RGB16Planar);

// HSV table of 24 hues, 8 saturations and 8 values on the planar 16-bit frame (type 28): a small
// hue shift, saturation and value gains.
void BM_Filter_HsvCube_RGB16Planar(benchmark::State& state) {
    constexpr unsigned h = 24, sat = 8, val = 8, n = h * sat * val;
    static std::vector<float> dh(n), ks(n), kv(n);
    for (unsigned i = 0; i < n; ++i) {
        dh[i] = 4.0f * std::sin(float(i));
        ks[i] = 1.1f + 0.05f * std::cos(float(i));
        kv[i] = 0.95f;
    }
    lumoHsvLut3D_t cube{h, sat, val, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, dh.data(), ks.data(), kv.data()};
    RunFilterOn(state, LUMO_HSV_3D_LUT, LUMO_RGB16_PLANAR, 16, &cube, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_HsvCube_RGB16Planar);

// RGB8 in and out.
void BM_Filter_Memcpy_RGB8(benchmark::State& state) { DeviceCopy(state, kPixels * 6); }
LUMO_BENCH_WORKERS(BM_Filter_Memcpy_RGB8);

// The 8-bit stages against these copies: colour matrix and tables of RGB8, white balance and the
// table of an 8-bit mosaic.
void BM_Filter_Memcpy_I8(benchmark::State& state) { DeviceCopy(state, kPixels * 2); }
LUMO_BENCH_WORKERS(BM_Filter_Memcpy_I8);
void BM_Filter_ColorMatrix_RGB8(benchmark::State& state) {
    lumoBaseColorCorrection_t cc{{1.6f, -0.4f, -0.2f, 0.0f, -0.3f, 1.5f, -0.2f, 0.0f, -0.1f, -0.5f, 1.6f, 0.0f},
                                 {255, 255, 255}};
    RunFilterOn(state, LUMO_BASE_COLOR_CORRECTION, LUMO_RGB8, 8, &cc, kPixels * 6);
}
LUMO_BENCH_WORKERS(BM_Filter_ColorMatrix_RGB8);
void BM_Filter_Lut8_RGB8(benchmark::State& state) {
    static lumoLut_8_t lut;
    for (int i = 0; i < 256; ++i) lut.lut[i] = uint8_t(255.0 * std::pow(i / 255.0, 1.0 / 2.2));
    RunFilterOn(state, LUMO_LUT_8_8, LUMO_RGB8, 8, &lut, kPixels * 6);
}
LUMO_BENCH_WORKERS(BM_Filter_Lut8_RGB8);
void BM_Filter_Lut8Color_RGB8(benchmark::State& state) {
    static lumoLut_8_C_t lut;
    for (int i = 0; i < 256; ++i) {
        lut.lutR[i] = uint8_t(255.0 * std::pow(i / 255.0, 1.0 / 2.2));
        lut.lutG[i] = uint8_t(255.0 * std::pow(i / 255.0, 1.0 / 2.0));
        lut.lutB[i] = uint8_t(255.0 * std::pow(i / 255.0, 1.0 / 1.8));
    }
    RunFilterOn(state, LUMO_LUT_8_8_COLOR, LUMO_RGB8, 8, &lut, kPixels * 6);
}
LUMO_BENCH_WORKERS(BM_Filter_Lut8Color_RGB8);
void BM_Filter_WhiteBalance_I8(benchmark::State& state) {
    lumoWhiteBalance_t wb{1.9f, 1.0f, 1.0f, 1.6f, LUMO_BAYER_RGGB};
    RunFilterOn(state, LUMO_WHITE_BALANCE, LUMO_I8, 8, &wb, kPixels * 2);
}
LUMO_BENCH_WORKERS(BM_Filter_WhiteBalance_I8);

// Per-colour tables of the 12-bit mosaic into 16 bits (type 17).
void BM_Filter_BayerLut_I12(benchmark::State& state) {
    static lumoLut_12_Bayer_t lut;
    for (int i = 0; i < 4096; ++i) {
        lut.lutR[i] = uint16_t(i * 16);
        lut.lutG[i] = uint16_t(i * 15);
        lut.lutB[i] = uint16_t(i * 14);
    }
    lut.bayerPattern = LUMO_BAYER_RGGB;
    RunFilterOn(state, LUMO_LUT_12_16_BAYER, LUMO_I12, 12, &lut, kPixels * 4);
}
LUMO_BENCH_WORKERS(BM_Filter_BayerLut_I12);

// Flat field of the 12-bit mosaic from its compacted gain grid (type 44).
void BM_Filter_FlatField_I12(benchmark::State& state) {
    static std::vector<uint16_t> grid(size_t((kW / 4 + 2) * 2) * (kH / 4 + 1), 1100);
    lumoFFC_t ffc{1000, grid.data()};
    RunFilterOn(state, LUMO_FLAT_FIELD_CORRECTION, LUMO_I12, 12, &ffc, kPixels * 4);
}
LUMO_BENCH_WORKERS(BM_Filter_FlatField_I12);

// Black level of the 12-bit mosaic (type 39).
void BM_Filter_BlackShift_I12(benchmark::State& state) {
    lumoBayerBlackShift_t shift{{64.0f, 60.0f, 66.0f}, LUMO_BAYER_RGGB};
    RunFilterOn(state, LUMO_BAYER_BLACK_SHIFT, LUMO_I12, 12, &shift, kPixels * 4);
}
LUMO_BENCH_WORKERS(BM_Filter_BlackShift_I12);

// Hue-preserving tone curve on the planar 16-bit frame (type 30), a gamma-like curve.
void BM_Filter_ToneCurve_RGB16Planar(benchmark::State& state) {
    static std::vector<uint16_t> curve(1024);
    for (int i = 0; i < 1024; ++i) curve[i] = uint16_t(65535.0 * std::pow(i / 1023.0, 0.6));
    RunFilterOn(state, LUMO_TONE_CURVE, LUMO_RGB16_PLANAR, 16, curve.data(), kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_ToneCurve_RGB16Planar);

// Highlight recovery on the planar 16-bit frame (type 45).
void BM_Filter_HighlightRecovery_RGB16Planar(benchmark::State& state) {
    unsigned short level = 50000;
    RunFilterOn(state, LUMO_HIGHLIGHT_RECOVERY, LUMO_RGB16_PLANAR, 16, &level, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_HighlightRecovery_RGB16Planar);

// Gaussian sharpen on the planar 16-bit frame and on RGB8 (types 1); the record comes with each call.
void RunGaussian(benchmark::State& state, lumoSurfaceFormat_t format, unsigned bits, uint64_t bytes) {
    SetWorkers(state);
    Source source(format, bits);
    lumoImageFiltersHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoGaussianFilter_t sigma{0.8};
    if (lumoImageFilterCreate(&handle, LUMO_GAUSSIAN_SHARPEN, nullptr, kW, kH, source.get(), &dst) != LUMO_OK) {
        state.SkipWithError("lumoImageFilterCreate failed");
        EndWorkers(state);
        return;
    }
    for (auto _ : state) {
        if (lumoImageFiltersTransform(handle, &sigma, kW, kH) != LUMO_OK) {
            state.SkipWithError("lumoImageFiltersTransform failed");
            break;
        }
        cudaStreamSynchronize(cudaStreamPerThread);
    }
    lumoImageFiltersDestroy(handle);
    bench::SetRates(state, kPixels, bytes);
    EndWorkers(state);
}
void BM_Filter_Gaussian_RGB16Planar(benchmark::State& state) {
    RunGaussian(state, LUMO_RGB16_PLANAR, 16, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_Gaussian_RGB16Planar);
void BM_Filter_Gaussian_RGB8(benchmark::State& state) { RunGaussian(state, LUMO_RGB8, 8, kPixels * 6); }
LUMO_BENCH_WORKERS(BM_Filter_Gaussian_RGB8);

// 3 x 3 median of the planar 16-bit frame (type 38).
void BM_Filter_Median_RGB16Planar(benchmark::State& state) {
    RunFilterOn(state, LUMO_MEDIAN_FILTER, LUMO_RGB16_PLANAR, 16, nullptr, kPixels * 12);
}
LUMO_BENCH_WORKERS(BM_Filter_Median_RGB16Planar);

// The peer of binning: a copy of as many bytes as a 2 x 2 pass reads and writes (2.5 a pixel).
void BM_Filter_Memcpy_Binning2x2_I16(benchmark::State& state) { DeviceCopy(state, kPixels * 2 + kPixels / 2); }
LUMO_BENCH_WORKERS(BM_Filter_Memcpy_Binning2x2_I16);
// 2 x 2 binning of the 16-bit frame (type 42): reads the frame, writes a quarter of it.
void BM_Filter_Binning2x2_I16(benchmark::State& state) {
    lumoBinning_t binning{LUMO_BINNING_AVERAGE, 2, 2};
    RunFilterOn(state, LUMO_BINNING, LUMO_I16, 16, &binning, kPixels * 2 + kPixels / 2);
}
LUMO_BENCH_WORKERS(BM_Filter_Binning2x2_I16);

// Defringe of the planar 16-bit frame (type 40) with half windows 4 and 19.
void Defringe(benchmark::State& state, unsigned window) {
    lumoDefringe_t d{window, {0, 0, 0}, 45.0f, 30.0f, 0.02f};
    RunFilterOn(state, LUMO_DEFRINGE, LUMO_RGB16_PLANAR, 16, &d, kPixels * 12);
}
void BM_Filter_Defringe_R4_RGB16Planar(benchmark::State& state) { Defringe(state, 9); }
LUMO_BENCH_WORKERS(BM_Filter_Defringe_R4_RGB16Planar);
void BM_Filter_Defringe_R19_RGB16Planar(benchmark::State& state) { Defringe(state, 39); }
LUMO_BENCH_WORKERS(BM_Filter_Defringe_R19_RGB16Planar);

}  // namespace
