// allocators.cpp - host and device memory allocators
#include "allocators.h"

#include <cuda_runtime.h>
#include <lumoSDK.h>

#include <cstdlib>
#include <new>

void* MallocAllocator::allocate(size_t bytes)
{
    void* p = std::malloc(bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void MallocAllocator::deallocate(void* p)
{
    std::free(p);
}

void MallocAllocator::operator()(void* p)
{
    std::free(p);
}

void* LumoAllocator::allocate(size_t bytes)
{
    void* p = nullptr;
    if (lumoMalloc(&p, static_cast<unsigned long>(bytes)) != LUMO_OK || p == nullptr)
        throw std::bad_alloc();
    return p;
}

void LumoAllocator::deallocate(void* p)
{
    (*this)(p);
}

void LumoAllocator::operator()(void* p)
{
    if (p == nullptr)
        return;
    if (lumoFree(p) != LUMO_OK)
        throw std::bad_alloc();
}

void* CudaAllocator::allocate(size_t bytes)
{
    void* p = nullptr;
    if (cudaMalloc(&p, bytes) != cudaSuccess || p == nullptr)
        throw std::bad_alloc();
    return p;
}

void CudaAllocator::operator()(void* p)
{
    if (p == nullptr)
        return;
    if (cudaFree(p) != cudaSuccess)
        throw std::bad_alloc();
}
