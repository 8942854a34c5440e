// driver.cpp - the CUDA driver API subset on the runtime's device memory: allocation, release, 1D and 2D copies
#include <cuda.h>

#include "internal.h"

using namespace cudacpu::internal;

namespace {

// The driver's result for a runtime error met on the same path.
CUresult toDriver(cudaError_t e) {
    // The runtime has finer argument errors than this mapping keeps: pitch, pointer and direction
    // errors all become CUDA_ERROR_INVALID_VALUE. Codes without a case end up as
    // CUDA_ERROR_UNKNOWN. Each result returned here has a row in kErrors, so a new case needs a
    // row there too, or cuGetErrorName will reject the code.
    switch (e) {
        case cudaSuccess:
            return CUDA_SUCCESS;
        case cudaErrorInvalidValue:
        case cudaErrorInvalidPitchValue:
        case cudaErrorInvalidDevicePointer:
        case cudaErrorInvalidHostPointer:
        case cudaErrorInvalidMemcpyDirection:
            return CUDA_ERROR_INVALID_VALUE;
        case cudaErrorMemoryAllocation:
            return CUDA_ERROR_OUT_OF_MEMORY;
        case cudaErrorInitializationError:
            return CUDA_ERROR_NOT_INITIALIZED;
        case cudaErrorCudartUnloading:
            return CUDA_ERROR_DEINITIALIZED;
        case cudaErrorNoDevice:
            return CUDA_ERROR_NO_DEVICE;
        case cudaErrorInvalidDevice:
            return CUDA_ERROR_INVALID_DEVICE;
        case cudaErrorInvalidResourceHandle:
            return CUDA_ERROR_INVALID_HANDLE;
        case cudaErrorIllegalAddress:
            return CUDA_ERROR_ILLEGAL_ADDRESS;
        case cudaErrorLaunchOutOfResources:
            return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
        case cudaErrorLaunchTimeout:
            return CUDA_ERROR_LAUNCH_TIMEOUT;
        case cudaErrorLaunchFailure:
            return CUDA_ERROR_LAUNCH_FAILED;
        case cudaErrorNotSupported:
            return CUDA_ERROR_NOT_SUPPORTED;
        default:
            return CUDA_ERROR_UNKNOWN;
    }
}

// CUdeviceptr is an integer, so it passes through uintptr_t to reach pointer width before the
// cast.
void* toPointer(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

// Which side of a copy lies in device memory, by its declared memory type;
// false in `ok` for a type outside the subset.
bool sideIsDevice(const CUmemorytype& type, const void* p, bool& ok) {
    ok = true;
    // The switch works on the stored integer because a caller's struct may hold a value that is no
    // enumerator. Only the unified type consults the region registry; host and device are taken at
    // the caller's word.
    switch (rawEnum(type)) {
        case CU_MEMORYTYPE_HOST:
            return false;
        case CU_MEMORYTYPE_DEVICE:
            return true;
        case CU_MEMORYTYPE_UNIFIED:
            return isDeviceMemory(p);
        default:
            ok = false;
            return false;
    }
}

// Start of a copy side: base + y * pitch + x, with every step checked for overflow.
bool sideStart(uintptr_t base, size_t x, size_t y, size_t pitch, uintptr_t& out) {
    // With base 4096, x 16, y 3 and pitch 256 the offset goes 768, then 784, and out becomes 4880.
    // The builtin stores a wrapped value on overflow, so out is meaningful only when the result is
    // true.
    size_t offset = 0;
    if (__builtin_mul_overflow(y, pitch, &offset)) return false;
    if (__builtin_add_overflow(offset, x, &offset)) return false;
    return !__builtin_add_overflow(base, offset, &out);
}

struct ErrorText {
    CUresult code;
    const char* name;
    const char* text;
};

// Holds static strings, so the pointers handed out by cuGetErrorName and cuGetErrorString stay
// valid and must not be freed by the caller.
constexpr ErrorText kErrors[] = {
    {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {CUDA_ERROR_DEINITIALIZED, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES",
     "too many resources requested for launch"},
    {CUDA_ERROR_LAUNCH_TIMEOUT, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const ErrorText* findError(const CUresult& e) {
    // Compared as integers, since the caller may pass a number that matches no enumerator; such a
    // number gives nullptr.
    const int v = rawEnum(e);
    for (const ErrorText& t : kErrors)
        if (int(t.code) == v) return &t;
    return nullptr;
}

}  // namespace

CUDART_FN CUresult cuMemAlloc(CUdeviceptr* dptr, size_t bytesize) {
    // A zero size is an error here, whereas cudaMalloc answers it with a null pointer and success.
    if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
    void* p = nullptr;
    // On failure *dptr keeps its old value. The error is only returned, not recorded as the
    // runtime's last error.
    if (cudaError_t e = driverAllocate(&p, bytesize)) return toDriver(e);
    *dptr = static_cast<CUdeviceptr>(reinterpret_cast<uintptr_t>(p));
    return CUDA_SUCCESS;
}

CUDART_FN CUresult cuMemFree(CUdeviceptr dptr) {
    // Freeing address 0 succeeds without waiting for queued work. Other addresses must be the
    // exact start of a device or managed block, so a pointer into the middle of one gives
    // CUDA_ERROR_INVALID_VALUE.
    if (dptr == 0) return CUDA_SUCCESS;
    return driverFree(toPointer(dptr)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUDART_FN CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
    // Tested before the addresses, so an empty copy succeeds even with null ones.
    if (ByteCount == 0) return CUDA_SUCCESS;
    if (dst == 0 || src == 0) return CUDA_ERROR_INVALID_VALUE;
    // A linear copy is one row whose width and both pitches equal ByteCount. cudaMemcpyDefault
    // leaves the direction to be inferred from the pointers.
    return toDriver(
        driverCopy2D(toPointer(dst), ByteCount, toPointer(src), ByteCount, ByteCount, 1, cudaMemcpyDefault));
}

CUDART_FN CUresult cuMemcpy2D(const CUDA_MEMCPY2D* c) {
    if (!c) return CUDA_ERROR_INVALID_VALUE;
    const int srcType = rawEnum(c->srcMemoryType), dstType = rawEnum(c->dstMemoryType);
    // Arrays are refused before the empty-copy test, so even a zero-sized array copy reports
    // CUDA_ERROR_NOT_SUPPORTED.
    if (srcType == CU_MEMORYTYPE_ARRAY || dstType == CU_MEMORYTYPE_ARRAY) return CUDA_ERROR_NOT_SUPPORTED;
    if (c->WidthInBytes == 0 || c->Height == 0) return CUDA_SUCCESS;

    // Only the host type reads srcHost; unified addresses arrive in srcDevice, like device ones.
    // An unknown type also takes that branch and is turned down later through okSrc.
    const uintptr_t srcBase =
        srcType == CU_MEMORYTYPE_HOST ? reinterpret_cast<uintptr_t>(c->srcHost) : static_cast<uintptr_t>(c->srcDevice);
    const uintptr_t dstBase =
        dstType == CU_MEMORYTYPE_HOST ? reinterpret_cast<uintptr_t>(c->dstHost) : static_cast<uintptr_t>(c->dstDevice);
    if (srcBase == 0 || dstBase == 0) return CUDA_ERROR_INVALID_VALUE;
    // Every row of a multi-row copy must fit in its pitch, offset included.
    size_t srcEnd = 0, dstEnd = 0;
    // A wrapped sum would look small and slip through the pitch comparison that follows.
    if (__builtin_add_overflow(c->srcXInBytes, c->WidthInBytes, &srcEnd) ||
        __builtin_add_overflow(c->dstXInBytes, c->WidthInBytes, &dstEnd))
        return CUDA_ERROR_INVALID_VALUE;
    // With an x offset of 16 and a pitch of 256, a width of 240 ends exactly at 256 and passes,
    // while 241 ends at 257 and fails.
    if (c->Height > 1 && (srcEnd > c->srcPitch || dstEnd > c->dstPitch)) return CUDA_ERROR_INVALID_VALUE;
    uintptr_t src = 0, dst = 0;
    if (!sideStart(srcBase, c->srcXInBytes, c->srcY, c->srcPitch, src) ||
        !sideStart(dstBase, c->dstXInBytes, c->dstY, c->dstPitch, dst))
        return CUDA_ERROR_INVALID_VALUE;

    bool okSrc = false, okDst = false;
    // Classification uses the start address with offsets applied, so for a unified side the first
    // byte actually copied decides whether it counts as device memory.
    const bool srcDevice = sideIsDevice(c->srcMemoryType, reinterpret_cast<const void*>(src), okSrc);
    const bool dstDevice = sideIsDevice(c->dstMemoryType, reinterpret_cast<const void*>(dst), okDst);
    if (!okSrc || !okDst) return CUDA_ERROR_INVALID_VALUE;
    // Once both sides are classified the direction is explicit, so the runtime validates exactly
    // this kind rather than inferring one.
    const cudaMemcpyKind kind = srcDevice ? (dstDevice ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost)
                                          : (dstDevice ? cudaMemcpyHostToDevice : cudaMemcpyHostToHost);
    // A single row needs no pitch; the runtime's check then sees a pitch of the row itself.
    const size_t spitch = c->Height > 1 ? c->srcPitch : c->WidthInBytes;
    // Only the row spacing is replaced: srcY and dstY were already applied with the caller's
    // pitch. A single row of 100 bytes with pitch 0 is thus passed on with pitch 100.
    const size_t dpitch = c->Height > 1 ? c->dstPitch : c->WidthInBytes;
    return toDriver(driverCopy2D(reinterpret_cast<void*>(dst), dpitch, reinterpret_cast<const void*>(src), spitch,
                                 c->WidthInBytes, c->Height, kind));
}

CUDART_FN CUresult cuGetErrorName(CUresult error, const char** pStr) {
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorText* t = findError(error);
    // An unknown code clears *pStr, so the caller is not left holding a stale string.
    if (!t) {
        *pStr = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *pStr = t->name;
    return CUDA_SUCCESS;
}

CUDART_FN CUresult cuGetErrorString(CUresult error, const char** pStr) {
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const ErrorText* t = findError(error);
    // Same contract as cuGetErrorName: null output and CUDA_ERROR_INVALID_VALUE for a code without
    // a row.
    if (!t) {
        *pStr = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *pStr = t->text;
    return CUDA_SUCCESS;
}
