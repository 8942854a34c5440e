// CallerMemory.cpp - checks of caller memory read or written in place by kernels
#include "dataTransfer/CallerMemory.h"

#include <cuda_runtime.h>

#include "core/lumoException.h"

namespace callermem {

bool IsDeviceMemory(const void* pointer) {
    if (pointer == nullptr) return false;
    cudaPointerAttributes attributes{};
    if (cudaPointerGetAttributes(&attributes, pointer) != cudaSuccess) {
        // Some runtimes answer plain host memory with an error; it must not be left behind
        // for the launch check of the next kernel.
        (void)cudaGetLastError();
        return false;
    }
    return attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
}

namespace {

// Memory only the device reaches (managed memory is reachable from both sides).
bool DeviceOnly(const void* pointer) {
    cudaPointerAttributes attributes{};
    if (cudaPointerGetAttributes(&attributes, pointer) != cudaSuccess) {
        (void)cudaGetLastError();
        return false;
    }
    return attributes.type == cudaMemoryTypeDevice;
}

}  // namespace

void RequireWordAligned(const void* pointer, uint64_t pitch) {
    if ((reinterpret_cast<uintptr_t>(pointer) & 3u) != 0 || (pitch & 3u) != 0) LUMO_THROW(LUMO_UNALIGNED_DATA);
}

namespace {

// The checks of a caller's rows: none to check, a null pointer, a pitch below the row, a span past the address
// space, or an end of the span in memory of the wrong kind (`wrongKind`).
template <class WrongKind>
void RequireRows(const void* pointer, uint64_t pitch, uint64_t rowBytes, uint64_t rows, WrongKind wrongKind) {
    if (rows == 0 || rowBytes == 0) return;
    if (pointer == nullptr)
        throw lumoException(LUMO_EXECUTION_FAILURE, __FILE__, __LINE__, cudaErrorInvalidValue, nullptr);
    if (rows > 1 && pitch < rowBytes)
        throw lumoException(LUMO_EXECUTION_FAILURE, __FILE__, __LINE__, cudaErrorInvalidPitchValue, nullptr);
    // rows and pitch come from 32-bit arguments: the span fits 64 bits.
    const uint64_t span = (rows - 1) * pitch + rowBytes;
    const uintptr_t first = reinterpret_cast<uintptr_t>(pointer);
    if (span - 1 > UINTPTR_MAX - first || wrongKind(pointer) ||
        wrongKind(reinterpret_cast<const void*>(first + (span - 1))))
        throw lumoException(LUMO_EXECUTION_FAILURE, __FILE__, __LINE__, cudaErrorInvalidValue, nullptr);
}

}  // namespace

void RequireDeviceRows(const void* pointer, uint64_t pitch, uint64_t rowBytes, uint64_t rows) {
    RequireRows(pointer, pitch, rowBytes, rows, [](const void* p) { return !IsDeviceMemory(p); });
}

void RequireHostRows(const void* pointer, uint64_t pitch, uint64_t rowBytes, uint64_t rows) {
    RequireRows(pointer, pitch, rowBytes, rows, [](const void* p) { return DeviceOnly(p); });
}

}  // namespace callermem
