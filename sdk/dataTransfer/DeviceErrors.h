// DeviceErrors.h - keeps the runtime's last error from outliving a failure it already caused
#pragma once

#include <cuda_runtime.h>

#include "core/lumoException.h"

// A failed runtime call (an allocation, a copy, a wait) also leaves its error as the calling
// thread's last error; the launch check after the next kernel would then report that kernel
// as failed. RunDeviceStep takes the error back when the step fails and lets the failure go on.
template <class Step>
void RunDeviceStep(Step&& step) {
    try {
        step();
    } catch (const lumoException&) {
        (void)cudaGetLastError();
        throw;
    }
}
