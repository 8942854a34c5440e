/* lumoSetup.h - device selection, process options, run-time binding record, GPU timers, pinned memory */
#ifndef LUMO_SETUP_H
#define LUMO_SETUP_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One CUDA device as lumoGetDevices reports it. */
typedef struct lumoDeviceProperty_t {
    char name[256];
    int major;
    int minor;
    int integrated;
    int reserved;
    int pciDeviceID;
    unsigned long long totalMemory;
} lumoDeviceProperty_t;

/* GPU event timer handle (opaque). */
typedef struct lumoGpuTimerStruct lumoGpuTimerStruct;

/* The record that binds sibling libraries to this SDK (opaque to C callers). */
typedef struct vevoRizParameters vevoRizParameters;

/* Selects the device whose index is the lowest set bit of deviceMask and checks it. */
LUMO_API lumoStatus_t lumoInit(unsigned deviceMask, bool skipHostMemoryCheck);
/* Lists the CUDA devices; the array is allocated with malloc and released by the caller with free. */
LUMO_API lumoStatus_t lumoGetDevices(lumoDeviceProperty_t** devices, int* count);
LUMO_API lumoStatus_t lumoEnableInterfaceSynchronization(bool enable);
LUMO_API lumoStatus_t lumoEnableKernelTrace(bool enable);
LUMO_API lumoStatus_t lumoGetSdkParametersHandle(vevoRizParameters** parameters);

LUMO_API lumoStatus_t lumoGpuTimerCreate(lumoGpuTimerStruct** timer);
LUMO_API lumoStatus_t lumoGpuTimerStart(lumoGpuTimerStruct* timer);
LUMO_API lumoStatus_t lumoGpuTimerStop(lumoGpuTimerStruct* timer);
LUMO_API lumoStatus_t lumoGpuTimerGetTime(lumoGpuTimerStruct* timer, float* milliseconds);
LUMO_API lumoStatus_t lumoGpuTimerDestroy(lumoGpuTimerStruct* timer);

/* Pinned (page-locked) host memory. */
LUMO_API lumoStatus_t lumoMalloc(void** buffer, unsigned long size);
LUMO_API lumoStatus_t lumoFree(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
