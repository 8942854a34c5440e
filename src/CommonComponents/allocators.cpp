// allocators.cpp - host and device memory allocators
#include "allocators.h"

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
