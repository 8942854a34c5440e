// nvml.cpp - NVML answered from the CPU device layer: one device per CUDA device, memory from its ledger
#include <nvml.h>

#include <cuda_runtime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct nvmlDevice_st {
    unsigned index;
};

namespace {

constexpr unsigned kMaxDevices = 16;
nvmlDevice_st g_devices[kMaxDevices] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                                        {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

struct State;
void loadEnvironment(State& s);

struct State {
    std::mutex mutex;
    std::atomic<unsigned> initCount{0};
    int initResult = 0;
    std::atomic<unsigned> busOffset{0};
    int memoryFault = 0;
    State() { loadEnvironment(*this); }
};

void loadEnvironment(State& s) {
    const char* v = std::getenv("QUORVEX_NVML_INIT_ERROR");
    s.initResult = v ? std::atoi(v) : 0;
    s.busOffset = 0;
    s.memoryFault = 0;
}

State& loadedState() {
    static State s;
    return s;
}

bool initialised() { return loadedState().initCount.load() > 0; }

unsigned cudaDevices() {
    int n = 0;
    if (cudaGetDeviceCount(&n) != cudaSuccess || n < 0) {
        cudaGetLastError();
        return 0;
    }
    return unsigned(n) < kMaxDevices ? unsigned(n) : kMaxDevices;
}

bool validHandle(nvmlDevice_t d) { return d >= g_devices && d < g_devices + kMaxDevices && d->index < cudaDevices(); }

}  // namespace

NVML_FN nvmlReturn_t nvmlInit_v2(void) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initResult != 0) return nvmlReturn_t(s.initResult);
    ++s.initCount;
    return NVML_SUCCESS;
}

NVML_FN nvmlReturn_t nvmlShutdown(void) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initCount == 0) return NVML_ERROR_UNINITIALIZED;
    --s.initCount;
    return NVML_SUCCESS;
}

NVML_FN const char* nvmlErrorString(nvmlReturn_t result) {
    switch (int(result)) {
        case NVML_SUCCESS:
            return "Success";
        case NVML_ERROR_UNINITIALIZED:
            return "Uninitialized";
        case NVML_ERROR_INVALID_ARGUMENT:
            return "Invalid Argument";
        case NVML_ERROR_NOT_SUPPORTED:
            return "Not Supported";
        case NVML_ERROR_NO_PERMISSION:
            return "Insufficient Permissions";
        case NVML_ERROR_ALREADY_INITIALIZED:
            return "Already Initialized";
        case NVML_ERROR_NOT_FOUND:
            return "Not Found";
        case NVML_ERROR_INSUFFICIENT_SIZE:
            return "Insufficient Size";
        case NVML_ERROR_INSUFFICIENT_POWER:
            return "Insufficient External Power";
        case NVML_ERROR_DRIVER_NOT_LOADED:
            return "Driver Not Loaded";
        case NVML_ERROR_TIMEOUT:
            return "Timeout";
        case NVML_ERROR_IRQ_ISSUE:
            return "Interrupt request issue";
        case NVML_ERROR_LIBRARY_NOT_FOUND:
            return "NVML Shared Library Not Found";
        case NVML_ERROR_FUNCTION_NOT_FOUND:
            return "Function Not Found";
        case NVML_ERROR_CORRUPTED_INFOROM:
            return "Corrupted infoROM";
        case NVML_ERROR_GPU_IS_LOST:
            return "GPU is lost";
        case NVML_ERROR_RESET_REQUIRED:
            return "GPU requires restart";
        case NVML_ERROR_OPERATING_SYSTEM:
            return "The operating system has blocked the request.";
        case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
            return "RM has detected an NVML/RM version mismatch.";
        case NVML_ERROR_IN_USE:
            return "In use by another client";
        case NVML_ERROR_MEMORY:
            return "Insufficient Memory";
        case NVML_ERROR_NO_DATA:
            return "No data";
        case NVML_ERROR_UNKNOWN:
            return "Unknown Error";
        default:
            return "Unknown Error";
    }
}

NVML_FN nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    if (!initialised()) return NVML_ERROR_UNINITIALIZED;
    if (!deviceCount) return NVML_ERROR_INVALID_ARGUMENT;
    *deviceCount = cudaDevices();
    return NVML_SUCCESS;
}

NVML_FN nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if (!initialised()) return NVML_ERROR_UNINITIALIZED;
    if (!device || index >= cudaDevices()) return NVML_ERROR_INVALID_ARGUMENT;
    *device = &g_devices[index];
    return NVML_SUCCESS;
}

NVML_FN nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    if (!initialised()) return NVML_ERROR_UNINITIALIZED;
    if (!pci || !validHandle(device)) return NVML_ERROR_INVALID_ARGUMENT;
    char cudaId[32] = {};
    if (cudaDeviceGetPCIBusId(cudaId, int(sizeof cudaId), int(device->index)) != cudaSuccess) {
        cudaGetLastError();
        return NVML_ERROR_UNKNOWN;
    }
    unsigned domain = 0, bus = 0, dev = 0, fn = 0;
    if (std::sscanf(cudaId, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) return NVML_ERROR_UNKNOWN;
    bus = (bus + loadedState().busOffset.load()) & 0xffu;
    std::memset(pci, 0, sizeof *pci);
    pci->domain = domain;
    pci->bus = bus;
    pci->device = dev;
    std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%04x:%02x:%02x.0", domain, bus, dev);
    std::snprintf(pci->busId, sizeof pci->busId, "%08x:%02x:%02x.0", domain, bus, dev);
    return NVML_SUCCESS;
}

NVML_FN nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    if (!initialised()) return NVML_ERROR_UNINITIALIZED;
    if (!memory || !validHandle(device)) return NVML_ERROR_INVALID_ARGUMENT;
    {
        State& s = loadedState();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.memoryFault != 0) {
            const int e = s.memoryFault;
            s.memoryFault = 0;
            return nvmlReturn_t(e);
        }
    }
    size_t freeBytes = 0, totalBytes = 0;
    if (cudaMemGetInfo(&freeBytes, &totalBytes) != cudaSuccess) {
        cudaGetLastError();
        return NVML_ERROR_UNKNOWN;
    }
    memory->total = totalBytes;
    memory->free = freeBytes;
    memory->used = totalBytes - freeBytes;
    return NVML_SUCCESS;
}

NVML_FN void nvmlCpuSetInitResult(nvmlReturn_t result) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = int(result);
}

NVML_FN void nvmlCpuSetBusOffset(unsigned int offset) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.busOffset = offset;
}

NVML_FN void nvmlCpuFailNextMemoryInfo(nvmlReturn_t result) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.memoryFault = int(result);
}

NVML_FN void nvmlCpuResetSettings(void) {
    State& s = loadedState();
    std::lock_guard<std::mutex> lock(s.mutex);
    loadEnvironment(s);
}
