// bench_data_transfer.cpp - import, raw unpacking and export of a 2448 x 2048 frame through the
// exported functions (megapixels per second, bytes read and written per second)
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumoSDK.h"

namespace {

constexpr unsigned W = bench::kFrameWidth;
constexpr unsigned H = bench::kFrameHeight;
constexpr uint64_t kPixels = uint64_t(W) * H;

// Caller memory on either side, filled with a pattern once.
struct CallerBuffer {
    bool device;
    void* data = nullptr;
    std::vector<uint8_t> host;
    CallerBuffer(bool onDevice, size_t bytes) : device(onDevice) {
        std::vector<uint8_t> pattern(bytes);
        for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        if (device) {
            cudaMalloc(&data, bytes);
            cudaMemcpy(data, pattern.data(), bytes, cudaMemcpyHostToDevice);
        } else {
            host = std::move(pattern);
            data = host.data();
        }
    }
    ~CallerBuffer() {
        if (device) cudaFree(data);
    }
};

void Workers(benchmark::State& state) { state.counters["workers"] = cudaCpuWorkerCount(); }

// Import of one frame; `pixelBytes` caller bytes per pixel, `surfaceBytes` per pixel written.
void Import(benchmark::State& state, lumoSurfaceFormat_t format, bool device, unsigned pixelBytes,
            unsigned surfaceBytes) {
    const unsigned pitch = W * pixelBytes;
    CallerBuffer source(device, size_t(pitch) * H);
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (device) {
        lumoImportFromDeviceHandle_t handle = nullptr;
        if (lumoImportFromDeviceCreate(&handle, format, W, H, &surface) != LUMO_OK)
            return state.SkipWithError("create");
        for (auto _ : state) {
            lumoImportFromDeviceCopy(handle, source.data, W, pitch, H);
            cudaStreamSynchronize(cudaStreamPerThread);
        }
        lumoImportFromDeviceDestroy(handle);
    } else {
        lumoImportFromHostHandle_t handle = nullptr;
        if (lumoImportFromHostCreate(&handle, format, W, H, &surface) != LUMO_OK) return state.SkipWithError("create");
        for (auto _ : state) {
            lumoImportFromHostCopy(handle, source.data, W, pitch, H);
            cudaStreamSynchronize(cudaStreamPerThread);
        }
        lumoImportFromHostDestroy(handle);
    }
    bench::SetRates(state, kPixels, kPixels * (pixelBytes + surfaceBytes));
    Workers(state);
}

void BM_ImportFromHost_I16(benchmark::State& s) { Import(s, LUMO_I16, false, 2, 2); }
void BM_ImportFromDevice_I16(benchmark::State& s) { Import(s, LUMO_I16, true, 2, 2); }
void BM_ImportFromDevice_BGR8(benchmark::State& s) { Import(s, LUMO_BGR8, true, 3, 3); }
void BM_ImportFromDevice_RGB16(benchmark::State& s) { Import(s, LUMO_RGB16, true, 6, 6); }
void BM_ImportFromHost_RGB16(benchmark::State& s) { Import(s, LUMO_RGB16, false, 6, 6); }
void BM_ImportFromDevice_BGRX8(benchmark::State& s) { Import(s, LUMO_BGRX8, true, 4, 3); }
void BM_ImportFromHost_BGR8(benchmark::State& s) { Import(s, LUMO_BGR8, false, 3, 3); }
void BM_ImportFromDevice_RGB12(benchmark::State& s) { Import(s, LUMO_RGB12, true, 6, 6); }
void BM_ImportFromHost_BGRX8(benchmark::State& s) { Import(s, LUMO_BGRX8, false, 4, 3); }
BENCHMARK(BM_ImportFromHost_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromDevice_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromDevice_BGR8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromDevice_RGB16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromHost_RGB16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromDevice_BGRX8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromHost_BGR8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromDevice_RGB12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFromHost_BGRX8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw unpacking of one packed frame into 16-bit samples.
void RawImport(benchmark::State& state, lumoRawFormat_t format, bool device, bool wide) {
    const uint64_t rowBytes = format == LUMO_MONOCHROME_10_BIT_PACKED ? uint64_t(W) * 5 / 4 : uint64_t(W) * 3 / 2;
    const unsigned pitch = static_cast<unsigned>((rowBytes + 3) & ~uint64_t(3));
    CallerBuffer source(device, size_t(pitch) * H);
    unsigned char flag = wide ? 1 : 0;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (device) {
        lumoRawImportFromDeviceHandle_t handle = nullptr;
        if (lumoRawImportFromDeviceCreate(&handle, format, &flag, W, H, &surface) != LUMO_OK)
            return state.SkipWithError("create");
        for (auto _ : state) {
            lumoRawImportFromDeviceDecode(handle, source.data, pitch, W, H);
            cudaStreamSynchronize(cudaStreamPerThread);
        }
        lumoRawImportFromDeviceDestroy(handle);
    } else {
        lumoRawImportFromHostHandle_t handle = nullptr;
        if (lumoRawImportFromHostCreate(&handle, format, &flag, W, H, &surface) != LUMO_OK)
            return state.SkipWithError("create");
        for (auto _ : state) {
            lumoRawImportFromHostDecode(handle, source.data, pitch, W, H);
            cudaStreamSynchronize(cudaStreamPerThread);
        }
        lumoRawImportFromHostDestroy(handle);
    }
    bench::SetRates(state, kPixels, rowBytes * H + kPixels * 2);
    Workers(state);
}

void BM_RawImportFromDevice_Mono12Packed(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_12_BIT_PACKED, true, false);
}
void BM_RawImportFromDevice_Mono12Packed_I16(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_12_BIT_PACKED, true, true);
}
void BM_RawImportFromDevice_Mono10Packed(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_10_BIT_PACKED, true, false);
}
void BM_RawImportFromDevice_GigEMono12Packed(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT, true, false);
}
void BM_RawImportFromHost_Mono12Packed(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_12_BIT_PACKED, false, false);
}
void BM_RawImportFromDevice_PtgMono12Packed(benchmark::State& s) {
    RawImport(s, LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT, true, false);
}
BENCHMARK(BM_RawImportFromDevice_Mono12Packed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImportFromDevice_Mono12Packed_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImportFromDevice_Mono10Packed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImportFromDevice_GigEMono12Packed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImportFromHost_Mono12Packed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawImportFromDevice_PtgMono12Packed)->Unit(benchmark::kMillisecond)->UseRealTime();

// Export of one frame imported once; `pixelBytes` caller bytes per pixel.
void Export(benchmark::State& state, lumoSurfaceFormat_t callerFormat, bool device, unsigned pixelBytes,
            lumoConvertType_t convert) {
    const unsigned pitch = W * pixelBytes;
    CallerBuffer source(true, size_t(pitch) * H);
    lumoImportFromDeviceHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (lumoImportFromDeviceCreate(&import, callerFormat, W, H, &surface) != LUMO_OK ||
        lumoImportFromDeviceCopy(import, source.data, W, pitch, H) != LUMO_OK)
        return state.SkipWithError("import");
    CallerBuffer destination(device, size_t(pitch) * H);
    lumoExportParameters_t parameters{convert};
    lumoSurfaceFormat_t format = LUMO_I8;
    if (device) {
        lumoExportToDeviceHandle_t handle = nullptr;
        if (lumoExportToDeviceCreate(&handle, &format, surface) != LUMO_OK) return state.SkipWithError("create");
        for (auto _ : state) {
            lumoExportToDeviceCopy(handle, destination.data, W, pitch, H, &parameters);
            cudaStreamSynchronize(cudaStreamPerThread);
        }
        lumoExportToDeviceDestroy(handle);
    } else {
        lumoExportToHostHandle_t handle = nullptr;
        if (lumoExportToHostCreate(&handle, &format, surface) != LUMO_OK) return state.SkipWithError("create");
        for (auto _ : state) lumoExportToHostCopy(handle, destination.data, W, pitch, H, &parameters);
        lumoExportToHostDestroy(handle);
    }
    lumoImportFromDeviceDestroy(import);
    bench::SetRates(state, kPixels, kPixels * pixelBytes * 2);
    Workers(state);
}

void BM_ExportToHost_I16(benchmark::State& s) { Export(s, LUMO_I16, false, 2, LUMO_CONVERT_NONE); }
void BM_ExportToHost_RGB16(benchmark::State& s) { Export(s, LUMO_RGB16, false, 6, LUMO_CONVERT_NONE); }
void BM_ExportToDevice_RGB16(benchmark::State& s) { Export(s, LUMO_RGB16, true, 6, LUMO_CONVERT_NONE); }
void BM_ExportToHost_RGB12(benchmark::State& s) { Export(s, LUMO_RGB12, false, 6, LUMO_CONVERT_NONE); }
void BM_ExportToHost_RGB8_BGR(benchmark::State& s) { Export(s, LUMO_RGB8, false, 3, LUMO_CONVERT_BGR); }
void BM_ExportToDevice_RGB8_BGR(benchmark::State& s) { Export(s, LUMO_RGB8, true, 3, LUMO_CONVERT_BGR); }
BENCHMARK(BM_ExportToHost_I16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToHost_RGB16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToDevice_RGB16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToHost_RGB12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToHost_RGB8_BGR)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportToDevice_RGB8_BGR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
