// LibrarySetup.cpp - device selection and checks, the device list, process options, the
// run-time binding record, GPU event timers and pinned host memory
#include <cstdlib>
#include <cstring>
#include <new>

#include <cuda_runtime.h>

#include "core/CallFrame.h"
#include "core/GlobalOptions.h"
#include "core/HandleSignature.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "lumo/lumoSetup.h"

namespace Cuda {
// When set, lumoInit leaves the current device of the calling thread as it is (a host that
// shares the device with a graphics context has chosen it already). Nothing here sets it.
__attribute__((visibility("default"))) bool OpenGlMode = false;
}  // namespace Cuda

// The timer handle: the signature, then two separately allocated event cells.
struct lumoGpuTimerStruct {
    uint32_t signature = kLumoHandleSignature;
    cudaEvent_t* start = nullptr;
    cudaEvent_t* stop = nullptr;
};

namespace {

// Index of the lowest set bit.
int LowestSetBit(unsigned mask) {
    int index = 0;
    while ((mask & 1u) == 0u) {
        mask >>= 1;
        ++index;
    }
    return index;
}

lumoStatus_t InitDevice(unsigned mask, bool skipHostMemoryCheck) {
    if (mask == 0) return LUMO_INVALID_DEVICE;
    const int index = LowestSetBit(mask);

    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count <= 0 || index >= count) return LUMO_INVALID_DEVICE;

    int driverVersion = 0;
    int runtimeVersion = 0;
    if (cudaDriverGetVersion(&driverVersion) != cudaSuccess) return LUMO_INVALID_DEVICE;
    if (cudaRuntimeGetVersion(&runtimeVersion) != cudaSuccess) return LUMO_INVALID_DEVICE;
    if (driverVersion < runtimeVersion) return LUMO_INSUFFICIENT_DRIVER;

    cudaDeviceProp properties;
    std::memset(&properties, 0, sizeof(properties));
    if (cudaGetDeviceProperties(&properties, index) != cudaSuccess) return LUMO_INVALID_DEVICE;
    if (properties.major < 3) return LUMO_INCOMPATIBLE_DEVICE;

    if (!Cuda::OpenGlMode && cudaSetDevice(index) != cudaSuccess) return LUMO_INVALID_DEVICE;
    globalOptions.SetDeviceId(index);

    if (skipHostMemoryCheck) return LUMO_OK;
    void* probe = nullptr;
    if (cudaMallocHost(&probe, 4) != cudaSuccess) return LUMO_INSUFFICIENT_HOST_MEMORY;
    if (cudaFreeHost(probe) != cudaSuccess) return LUMO_INTERNAL_ERROR;
    return LUMO_OK;
}

void DestroyTimerEvents(lumoGpuTimerStruct* timer) {
    if (timer->start != nullptr && *timer->start != nullptr) cudaEventDestroy(*timer->start);
    if (timer->stop != nullptr && *timer->stop != nullptr) cudaEventDestroy(*timer->stop);
    delete timer->start;
    delete timer->stop;
    delete timer;
}

lumoStatus_t ListDevices(lumoDeviceProperty_t** devices, int* count) {
    try {
        int n = 0;
        if (cudaGetDeviceCount(&n) != cudaSuccess || n <= 0) {
            *count = 0;
            return LUMO_INVALID_DEVICE;
        }
        auto* list = static_cast<lumoDeviceProperty_t*>(std::malloc(sizeof(lumoDeviceProperty_t) * size_t(n)));
        if (list == nullptr) return LUMO_INSUFFICIENT_HOST_MEMORY;
        std::memset(list, 0, sizeof(lumoDeviceProperty_t) * size_t(n));
        *devices = list;
        *count = n;
        for (int i = 0; i < n; ++i) {
            cudaDeviceProp p;
            std::memset(&p, 0, sizeof(p));
            if (cudaGetDeviceProperties(&p, i) != cudaSuccess) return LUMO_INVALID_DEVICE;
            const size_t length = strnlen(p.name, sizeof(p.name) - 1);
            std::memcpy(list[i].name, p.name, length);
            list[i].name[length] = '\0';
            list[i].major = p.major;
            list[i].minor = p.minor;
            list[i].integrated = p.integrated;
            list[i].pciDeviceID = p.pciDeviceID;
            list[i].totalMemory = static_cast<unsigned long long>(p.totalGlobalMem);
        }
        return LUMO_OK;
    } catch (...) {
        return LUMO_INVALID_DEVICE;
    }
}

// A failed runtime call leaves its error pending on the calling thread; once the failure is
// this call's status it is taken back, so a later launch check does not report it again.
lumoStatus_t Reported(lumoStatus_t status) {
    if (status != LUMO_OK) frame::ClearPendingDeviceError();
    return status;
}

}  // namespace

LUMO_API lumoStatus_t lumoInit(unsigned deviceMask, bool skipHostMemoryCheck) {
    try {
        return Reported(InitDevice(deviceMask, skipHostMemoryCheck));
    } catch (...) {
        return Reported(LUMO_INVALID_DEVICE);
    }
}

LUMO_API lumoStatus_t lumoGetDevices(lumoDeviceProperty_t** devices, int* count) {
    if (devices == nullptr || count == nullptr) return LUMO_INVALID_VALUE;
    return Reported(ListDevices(devices, count));
}

LUMO_API lumoStatus_t lumoEnableInterfaceSynchronization(bool enable) {
    globalOptions.SetInterfaceSynchronization(enable);
    return LUMO_OK;
}

LUMO_API lumoStatus_t lumoEnableKernelTrace(bool enable) {
    globalOptions.SetKernelTrace(enable);
    return LUMO_OK;
}

LUMO_API lumoStatus_t lumoGetSdkParametersHandle(vevoRizParameters** parameters) {
    if (parameters == nullptr) return LUMO_INVALID_VALUE;
    sdkParameters.options = globalMethods.GetOptions();
    sdkParameters.trace = &trace;
    *parameters = &sdkParameters;
    return LUMO_OK;
}

LUMO_API lumoStatus_t lumoGpuTimerCreate(lumoGpuTimerStruct** timer) {
    if (timer == nullptr) return LUMO_INVALID_VALUE;
    return frame::Untraced([&] {
        auto* t = new lumoGpuTimerStruct();
        try {
            t->start = new cudaEvent_t(nullptr);
            t->stop = new cudaEvent_t(nullptr);
        } catch (...) {
            DestroyTimerEvents(t);
            throw;
        }
        if (cudaEventCreate(t->start) != cudaSuccess) {
            *t->start = nullptr;
            DestroyTimerEvents(t);
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
        if (cudaEventCreate(t->stop) != cudaSuccess) {
            *t->stop = nullptr;
            DestroyTimerEvents(t);
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
        *timer = t;
    });
}

LUMO_API lumoStatus_t lumoGpuTimerStart(lumoGpuTimerStruct* timer) {
    return frame::Untraced([&] {
        CheckHandle(timer);
        if (cudaEventRecord(*timer->start, GetDefaultStream()) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    });
}

LUMO_API lumoStatus_t lumoGpuTimerStop(lumoGpuTimerStruct* timer) {
    return frame::Untraced([&] {
        CheckHandle(timer);
        if (cudaEventRecord(*timer->stop, GetDefaultStream()) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    });
}

LUMO_API lumoStatus_t lumoGpuTimerGetTime(lumoGpuTimerStruct* timer, float* milliseconds) {
    return frame::Untraced([&] {
        CheckHandle(timer);
        if (milliseconds == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
        if (cudaEventSynchronize(*timer->stop) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        float ms = 0.0f;
        if (cudaEventElapsedTime(&ms, *timer->start, *timer->stop) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        *milliseconds = ms;
    });
}

LUMO_API lumoStatus_t lumoGpuTimerDestroy(lumoGpuTimerStruct* timer) {
    if (timer == nullptr) return LUMO_OK;
    return frame::Untraced([&] {
        // A handle that is not a timer is refused rather than freed.
        CheckHandle(timer);
        if (cudaEventDestroy(*timer->start) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        *timer->start = nullptr;
        if (cudaEventDestroy(*timer->stop) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        *timer->stop = nullptr;
        DestroyTimerEvents(timer);
    });
}

LUMO_API lumoStatus_t lumoMalloc(void** buffer, unsigned long size) {
    if (buffer == nullptr) return LUMO_INVALID_VALUE;
    return Reported(cudaMallocHost(buffer, size) == cudaSuccess ? LUMO_OK : LUMO_INSUFFICIENT_HOST_MEMORY);
}

LUMO_API lumoStatus_t lumoFree(void* buffer) {
    return Reported(cudaFreeHost(buffer) == cudaSuccess ? LUMO_OK : LUMO_INTERNAL_ERROR);
}
