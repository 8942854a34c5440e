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
    // Copies n bytes from src to dst; returns dst.
    static unsigned char* Copy(unsigned char* dst, unsigned char* src, size_t n);
};

// Plain host memory: malloc and free.
class MallocAllocator : public BaseAllocator {
public:
    // Throws std::bad_alloc when the memory cannot be had.
    void* allocate(size_t bytes) override;
    void deallocate(void* p) override;
    void operator()(void* p) override;
};

// Pinned host memory of the imaging SDK (lumoMalloc / lumoFree), for buffers that the device reads.
class LumoAllocator : public BaseAllocator {
public:
    // Throws std::bad_alloc when lumoMalloc fails.
    void* allocate(size_t bytes) override;
    // Frees through lumoFree; throws std::bad_alloc when that fails.
    void deallocate(void* p) override;
    // The deleter of std::unique_ptr holders, which runs inside destructors: a failing lumoFree is
    // logged (one line) and not thrown, since a throw there would end the process.
    void operator()(void* p) override;
    // Copies n bytes from src to dst; returns dst.
    static unsigned char* Copy(unsigned char* dst, unsigned char* src, size_t n);
};

// Device memory (cudaMalloc / cudaFree). Stateless, so a std::unique_ptr with it as deleter is
// as small as a plain pointer. An owner that frees in its destructor must not let the
// exception of a failing cudaFree escape.
class CudaAllocator {
public:
    // Throws std::bad_alloc when cudaMalloc fails.
    void* allocate(size_t bytes);
    // Frees through cudaFree (nothing for a null pointer); throws std::bad_alloc when that fails.
    void operator()(void* p);
};
