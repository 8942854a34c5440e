// cuda.h - the CUDA driver API subset the program's own device matrices use: memory, 1D and 2D copies
#ifndef QUORVEX_CUDA_DRIVER_H
#define QUORVEX_CUDA_DRIVER_H

#include <cuda_runtime.h>

#include <stddef.h>

// The driver calls share the runtime's device, registry and ledger: a block from
// cuMemAlloc is device memory to the runtime and the other way round. They never
// touch the runtime's last error. Injected faults of the device layer
// (cudaCpuFailNextMalloc, cudaCpuFailNextMemcpy) apply to them as well.

typedef unsigned long long CUdeviceptr;

typedef enum cudaError_enum {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_DEINITIALIZED = 4,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_ILLEGAL_ADDRESS = 700,
    CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
    CUDA_ERROR_LAUNCH_TIMEOUT = 702,
    CUDA_ERROR_LAUNCH_FAILED = 719,
    CUDA_ERROR_NOT_SUPPORTED = 801,
    CUDA_ERROR_UNKNOWN = 999
} CUresult;

typedef enum CUmemorytype_enum {
    CU_MEMORYTYPE_HOST = 1,
    CU_MEMORYTYPE_DEVICE = 2,
    CU_MEMORYTYPE_ARRAY = 3,
    CU_MEMORYTYPE_UNIFIED = 4
} CUmemorytype;

struct CUarray_st;
typedef struct CUarray_st* CUarray;

// One two-dimensional copy: `Height` rows of `WidthInBytes` bytes from the
// source's (srcXInBytes, srcY) to the destination's (dstXInBytes, dstY).
typedef struct CUDA_MEMCPY2D_st {
    size_t srcXInBytes;
    size_t srcY;
    CUmemorytype srcMemoryType;
    const void* srcHost;
    CUdeviceptr srcDevice;
    CUarray srcArray;
    size_t srcPitch;

    size_t dstXInBytes;
    size_t dstY;
    CUmemorytype dstMemoryType;
    void* dstHost;
    CUdeviceptr dstDevice;
    CUarray dstArray;
    size_t dstPitch;

    size_t WidthInBytes;
    size_t Height;
} CUDA_MEMCPY2D;

// Device memory of `bytesize` bytes (0 is refused with CUDA_ERROR_INVALID_VALUE).
CUDART_FN CUresult cuMemAlloc(CUdeviceptr* dptr, size_t bytesize);
// Frees a block of cuMemAlloc or cudaMalloc; a pointer that starts no such block gives CUDA_ERROR_INVALID_VALUE.
CUDART_FN CUresult cuMemFree(CUdeviceptr dptr);
// Copies between any two places of the unified address space (device or host), synchronously.
CUDART_FN CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount);
// Synchronous two-dimensional copy. Array memory is not part of this subset (CUDA_ERROR_NOT_SUPPORTED).
CUDART_FN CUresult cuMemcpy2D(const CUDA_MEMCPY2D* pCopy);
// Name and description of a result, as the driver gives them; CUDA_ERROR_INVALID_VALUE for an unknown one.
CUDART_FN CUresult cuGetErrorName(CUresult error, const char** pStr);
CUDART_FN CUresult cuGetErrorString(CUresult error, const char** pStr);

#endif  // QUORVEX_CUDA_DRIVER_H
