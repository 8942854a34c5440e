// allocators.cpp - host and device memory allocators
#include "allocators.h"

#include <cuda_runtime.h>
#include <lumoSDK.h>

#include <QDebug>

#include <cstdlib>
#include <cstring>
#include <new>

unsigned char* BaseAllocator::Copy(unsigned char* dst, unsigned char* src, size_t n) {
    // With n == 0 the pointers may be null or dangling, which memcpy does not allow even for a
    // zero count, so the call is left out.
    if (n != 0) std::memcpy(dst, src, n);
    return dst;
}

void* MallocAllocator::allocate(size_t bytes) {
    void* p = std::malloc(bytes);
    // malloc(0) may return null, and a zero-byte request then throws as well.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void MallocAllocator::deallocate(void* p) { std::free(p); }

void MallocAllocator::operator()(void* p) { std::free(p); }

void* LumoAllocator::allocate(size_t bytes) {
    void* p = nullptr;
    // A zero size gives what lumoMalloc gives for it; only a failing status throws.
    if (lumoMalloc(&p, static_cast<unsigned long>(bytes)) != LUMO_OK || (p == nullptr && bytes != 0))
        throw std::bad_alloc();
    return p;
}

void LumoAllocator::deallocate(void* p) {
    if (p == nullptr) return;
    // The explicit release reports a failing lumoFree to its caller; the deleter below, run from
    // destructors, only logs it.
    if (lumoFree(p) != LUMO_OK) throw std::bad_alloc();
}

void LumoAllocator::operator()(void* p) {
    if (p == nullptr) return;
    const lumoStatus_t status = lumoFree(p);
    if (status != LUMO_OK)
        qWarning("lumoFree failed with status %d; the pinned block stays allocated", static_cast<int>(status));
}

unsigned char* LumoAllocator::Copy(unsigned char* dst, unsigned char* src, size_t n) {
    return BaseAllocator::Copy(dst, src, n);
}

void* CudaAllocator::allocate(size_t bytes) {
    void* p = nullptr;
    // A null result counts as a failure even when cudaMalloc reports success, with no exception
    // for zero bytes, unlike LumoAllocator::allocate. A pointer returned from here is therefore
    // not null.
    if (cudaMalloc(&p, bytes) != cudaSuccess || p == nullptr) throw std::bad_alloc();
    return p;
}

void CudaAllocator::operator()(void* p) {
    if (p == nullptr) return;
    if (cudaFree(p) != cudaSuccess) throw std::bad_alloc();
}
