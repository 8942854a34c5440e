// GPU.cpp - device selection and report: CUDA device check, SDK initialisation, NVML memory figures, copy bandwidth
#include "GPU.h"

#include <lumoSDK.h>
#include <nvml.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBandwidthBytes = 104857600;  // 100 MiB

void printCudaError(cudaError_t e) { std::fprintf(stderr, "%s\n", cudaGetErrorString(e)); }

}  // namespace

int getDeviceProperties(cudaDeviceProp* prop, int id) {
    const cudaError_t e = cudaGetDeviceProperties(prop, id);
    if (e != cudaSuccess) {
        printCudaError(e);
        return -1;
    }
    return 0;
}

int GetNvmlMemoryInfo(int id, size_t* freeBytes, size_t* totalBytes) {
    const nvmlReturn_t init = nvmlInit_v2();
    if (init != NVML_SUCCESS) {
        std::printf("Failed to initialize NVML: %s\n", nvmlErrorString(init));
        return 2;
    }
    char busId[13] = {};
    if (cudaDeviceGetPCIBusId(busId, static_cast<int>(sizeof busId), id) != cudaSuccess) return 2;
    unsigned count = 0;
    if (nvmlDeviceGetCount_v2(&count) != NVML_SUCCESS || id < 0 || static_cast<unsigned>(id) >= count) return 2;

    nvmlDevice_t device = nullptr;
    unsigned index = 0;
    for (unsigned i = 0; i < count; ++i) {
        nvmlPciInfo_t pci;
        if (nvmlDeviceGetHandleByIndex_v2(i, &device) != NVML_SUCCESS ||
            nvmlDeviceGetPciInfo_v3(device, &pci) != NVML_SUCCESS)
            return 2;
        index = i;
        if (std::strncmp(pci.busIdLegacy, busId, sizeof busId) == 0) break;
    }
    // Without a match the last device enumerated is reported.
    nvmlMemory_t memory;
    const nvmlReturn_t e = nvmlDeviceGetMemoryInfo(device, &memory);
    if (e != NVML_SUCCESS) {
        std::printf("Failed to get memory info for device %u: %s\n", index, nvmlErrorString(e));
        nvmlShutdown();
        return 2;
    }
    if (freeBytes) *freeBytes = static_cast<size_t>(memory.free);
    if (totalBytes) *totalBytes = static_cast<size_t>(memory.total);
    return 0;
}

int bandwidthTest(float& mbytesPerSecond) {
    cudaEvent_t start = nullptr, stop = nullptr;
    void* host = nullptr;
    void* device = nullptr;
    int status = 0;

    // Every path out releases what was made so far; a CUDA failure is 13.
    auto cudaFailure = [&](cudaError_t e) {
        printCudaError(e);
        status = 13;
    };
    cudaError_t e = cudaEventCreate(&start);
    if (e == cudaSuccess) e = cudaEventCreate(&stop);
    if (e != cudaSuccess) {
        cudaFailure(e);
    } else {
        const lumoStatus_t hostStatus = lumoMalloc(&host, kBandwidthBytes);
        if (hostStatus != LUMO_OK) {
            std::fprintf(stderr, "Memory allocation failed: %s\n",
                         "no pinned host buffer of 104857600 bytes for the copy test");
            host = nullptr;
            status = 5;
        }
    }
    if (status == 0) {
        unsigned char* bytes = static_cast<unsigned char*>(host);
        for (size_t i = 0; i < kBandwidthBytes; ++i) bytes[i] = static_cast<unsigned char>(i);
        e = cudaMalloc(&device, kBandwidthBytes);
        if (e != cudaSuccess) {
            device = nullptr;
            cudaFailure(e);
        }
    }
    if (status == 0) {
        float ms = 0.0f;
        if ((e = cudaEventRecord(start, 0)) != cudaSuccess ||
            (e = cudaMemcpy(device, host, kBandwidthBytes, cudaMemcpyHostToDevice)) != cudaSuccess ||
            (e = cudaEventRecord(stop, 0)) != cudaSuccess || (e = cudaDeviceSynchronize()) != cudaSuccess ||
            (e = cudaEventElapsedTime(&ms, start, stop)) != cudaSuccess) {
            cudaFailure(e);
        } else {
            // A copy too fast for the event clock reports the clock's resolution, not infinity.
            if (!(ms > 0.0f)) ms = 0.001f;
            mbytesPerSecond = static_cast<float>(1.048576e11 / (static_cast<double>(ms) * 1048576.0));
        }
    }

    if (start) cudaEventDestroy(start);
    if (stop) cudaEventDestroy(stop);
    if (device) cudaFree(device);
    if (host) {
        const lumoStatus_t freeStatus = lumoFree(host);
        if (freeStatus != LUMO_OK && status == 0) status = freeStatus;
    }
    return status;
}

int setGpuDeviceId(int id) {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        std::fprintf(stderr, "CUDA capability device or driver not found\n");
        return 2;
    }
    if (id < 0 || id >= count) {
        std::fprintf(stderr, "Device id %d is not found. Set to default\n", id);
        id = 0;
    }
    cudaDeviceProp prop;
    std::memset(&prop, 0, sizeof prop);
    if (getDeviceProperties(&prop, id) != 0) return 2;
    if (prop.major <= 1) {
        std::fprintf(stderr, "GPU is not supported. Program runs on GPU with Compute Compatibility 2.0 or higher\n");
        return 2;
    }
    const lumoStatus_t init = lumoInit(1u << id, false);
    if (init != LUMO_OK) return init;
    std::printf("Processing unit: %s (device id = %d)\n", prop.name, id);

    size_t freeBytes = 0;
    GetNvmlMemoryInfo(id, &freeBytes, nullptr);
    std::printf("Available GPU memory size: %.2f GB\n", static_cast<double>(freeBytes) / 1073741824.0);
    if (prop.tccDriver) std::printf("TCC driver mode enabled\n");

    float bandwidth = 0.0f;
    const int test = bandwidthTest(bandwidth);
    if (test != 0) return test;
    const double shown = bandwidth < 4294967295.0f ? static_cast<double>(bandwidth) : 4294967295.0;
    std::printf("PCI-Express bandwidth test (host to device): %d MByte/s\n\n",
                static_cast<int>(static_cast<unsigned>(shown)));
    std::fflush(stdout);
    return 0;
}
