// CallerMemory.h - checks of memory a caller hands to a kernel that reads or writes it in place
#pragma once

#include <cstdint>

namespace callermem {

// True when the byte at `pointer` lies in device or managed memory.
bool IsDeviceMemory(const void* pointer);

// A kernel reads the caller's rows as 32-bit words: a pointer or pitch that is not a multiple
// of 4 fails with LUMO_UNALIGNED_DATA.
void RequireWordAligned(const void* pointer, uint64_t pitch);

// `rows` rows of `rowBytes` bytes, `pitch` apart from `pointer`, must lie in device or managed
// memory, as a device-to-device copy of them would require: a null pointer, a pitch below the
// row length or a first or last byte outside device memory fails with LUMO_EXECUTION_FAILURE
// (the device error kept in the exception). An empty span passes.
void RequireDeviceRows(const void* pointer, uint64_t pitch, uint64_t rowBytes, uint64_t rows);

// The same for rows a kernel writes into the caller's host memory, as a device-to-host copy
// would require: a null pointer, a pitch below the row length, a span past the address space or
// a first or last byte in device memory fails with LUMO_EXECUTION_FAILURE.
void RequireHostRows(const void* pointer, uint64_t pitch, uint64_t rowBytes, uint64_t rows);

}  // namespace callermem
