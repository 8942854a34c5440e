// allocators.h - host and device memory allocators that also serve as std::unique_ptr deleters
#pragma once

#include <cstddef>

// Interface of the allocators that image loaders take their memory from.
// An allocator is also a deleter, so std::unique_ptr<T, Allocator> frees through it.
class BaseAllocator {
public:
    virtual void* allocate(size_t bytes) = 0;
    virtual void deallocate(void* p) = 0;
    virtual void operator()(void* p) = 0;
    virtual ~BaseAllocator() = default;

    // Row alignment, in bytes, of host images loaded through an allocator.
    static unsigned getAlignment() { return 4; }
};

// Plain host memory: malloc and free.
class MallocAllocator : public BaseAllocator {
public:
    // Throws std::bad_alloc when the memory cannot be had.
    void* allocate(size_t bytes) override;
    void deallocate(void* p) override;
    void operator()(void* p) override;
};
