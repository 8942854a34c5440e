// GPU.h - selection, check and initialisation of the CUDA device, with its report on standard output
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

// Selects device `id` (device 0 when the id does not exist), checks it, initialises the SDK on it
// and prints the device report. 0, or a lumoStatus_t value: 2 when no device can be used, the
// status of lumoInit or of bandwidthTest. Errors go to standard error.
int setGpuDeviceId(int id);

// cudaGetDeviceProperties; 0, or -1 after printing the CUDA error text to standard error.
int getDeviceProperties(cudaDeviceProp* prop, int id);

// Free and total bytes of CUDA device `id` as NVML reports them for its PCI bus id; 0, or 2 on
// any failure (the outputs are then untouched). Either pointer may be null.
int GetNvmlMemoryInfo(int id, size_t* freeBytes, size_t* totalBytes);

// One synchronous host-to-device copy of 100 MiB of pinned memory, in MiB per second.
// 0, 5 when the host buffer cannot be had, 13 on a CUDA failure, or the status of lumoFree.
int bandwidthTest(float& mbytesPerSecond);
