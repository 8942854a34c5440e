// MemSpace.h - one contiguous device (or pinned host) block per component, typed references
// into it, and the copy routines over those references
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <cuda_runtime.h>

#include "core/StreamGlobal.h"
#include "core/lumoException.h"

// Every part registered in a space starts on this boundary from the block's base.
constexpr uint64_t kMemSpaceAlignment = 128;

// Device memory of a component: cudaMalloc / cudaFree.
struct DeviceAllocator {
    static constexpr lumoStatus_t kAllocationFailure = LUMO_INSUFFICIENT_DEVICE_MEMORY;
    static void* Allocate(uint64_t bytes) {
        void* pointer = nullptr;
        if (bytes > std::numeric_limits<size_t>::max() ||
            cudaMalloc(&pointer, static_cast<size_t>(bytes)) != cudaSuccess || pointer == nullptr)
            LUMO_THROW(kAllocationFailure);
        return pointer;
    }
    // A failed release is not reported: the block counts as released.
    static void Release(void* pointer) noexcept { (void)cudaFree(pointer); }
};

// Pinned host memory: cudaHostAlloc with default flags / cudaFreeHost.
struct HostAllocator {
    static constexpr lumoStatus_t kAllocationFailure = LUMO_INSUFFICIENT_HOST_MEMORY;
    static void* Allocate(uint64_t bytes) {
        void* pointer = nullptr;
        if (bytes > std::numeric_limits<size_t>::max() ||
            cudaHostAlloc(&pointer, static_cast<size_t>(bytes), cudaHostAllocDefault) != cudaSuccess ||
            pointer == nullptr)
            LUMO_THROW(kAllocationFailure);
        return pointer;
    }
    static void Release(void* pointer) noexcept { (void)cudaFreeHost(pointer); }
};

// A typed reference to a part of a space: the address of the space's base-pointer field,
// the byte offset of the part and its element count. Registered before the allocation, it
// resolves after it; a plain value that owns nothing.
template <class Allocator, class T>
class MemRef {
public:
    using element_type = T;

    MemRef() = default;
    MemRef(void* const* owner, uint64_t offset, uint64_t count) : owner_(owner), offset_(offset), count_(count) {}

    // Address of the part. Unregistered, or a non-empty part of a space not yet committed:
    // LUMO_INTERNAL_ERROR.
    T* GetBase() const {
        if (owner_ == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
        unsigned char* base = static_cast<unsigned char*>(*owner_);
        if (base == nullptr) {
            if (count_ == 0) return nullptr;
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
        return reinterpret_cast<T*>(base + offset_);
    }
    // Element count; unregistered: LUMO_INTERNAL_ERROR.
    uint64_t GetSize() const {
        if (owner_ == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
        return count_;
    }
    uint64_t GetBytes() const { return GetSize() * sizeof(T); }

    bool IsRegistered() const { return owner_ != nullptr; }
    void* const* GetOwner() const { return owner_; }
    uint64_t GetOffset() const { return offset_; }
    uint64_t GetCount() const { return count_; }

private:
    void* const* owner_ = nullptr;
    uint64_t offset_ = 0;
    uint64_t count_ = 0;
};

template <class T>
using DeviceMem = MemRef<DeviceAllocator, T>;
template <class T>
using HostMem = MemRef<HostAllocator, T>;

// One block obtained from an allocator. Parts are registered first (each at the running
// total, which then grows by the part's bytes rounded up to 128), then the block is
// committed with one allocation. Neither copied nor moved: references point at its base field.
template <class Allocator>
class MemSpace {
public:
    template <class T>
    using AllocRef = MemRef<Allocator, T>;

    MemSpace() = default;
    ~MemSpace() { Release(); }
    MemSpace(const MemSpace&) = delete;
    MemSpace& operator=(const MemSpace&) = delete;

    // Registers `count` elements of T. A space already committed: LUMO_INTERNAL_ERROR; a
    // total beyond 64 bits: LUMO_INVALID_SIZE.
    template <class T>
    void Register(AllocRef<T>& ref, uint64_t count) {
        if (committed_) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (count > std::numeric_limits<uint64_t>::max() / sizeof(T)) LUMO_THROW(LUMO_INVALID_SIZE);
        const uint64_t bytes = count * sizeof(T);
        const uint64_t rounded = RoundUp(bytes);
        if (rounded < bytes || requested_ > std::numeric_limits<uint64_t>::max() - rounded)
            LUMO_THROW(LUMO_INVALID_SIZE);
        ref = AllocRef<T>(&base_, requested_, count);
        requested_ += rounded;
    }
    template <class T>
    AllocRef<T> Register(uint64_t count) {
        AllocRef<T> ref;
        Register(ref, count);
        return ref;
    }

    // One allocation of the requested total (none for 0). Committing twice:
    // LUMO_INTERNAL_ERROR, the first block stays; allocation failure: the allocator's status.
    void Commit() {
        if (committed_ || base_ != nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (requested_ != 0) {
            base_ = Allocator::Allocate(requested_);
            allocated_ = requested_;
        }
        committed_ = true;
    }

    // Frees the block when there is one; never fails.
    void Release() noexcept {
        if (base_ != nullptr) Allocator::Release(base_);
        base_ = nullptr;
        allocated_ = 0;
    }

    void* GetBasePointer() const { return base_; }
    uint64_t GetRequestedSize() const { return requested_; }
    uint64_t GetAllocatedSize() const { return allocated_; }
    bool IsCommitted() const { return committed_; }

    static uint64_t RoundUp(uint64_t bytes) { return (bytes + (kMemSpaceAlignment - 1)) & ~(kMemSpaceAlignment - 1); }

private:
    void* base_ = nullptr;
    uint64_t requested_ = 0;
    uint64_t allocated_ = 0;
    bool committed_ = false;
};

// ---- copy routines: every copy is queued on the calling thread's default stream ----

namespace memspace_detail {
template <class T>
inline size_t Bytes(uint64_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) LUMO_THROW(LUMO_INVALID_SIZE);
    return static_cast<size_t>(count * sizeof(T));
}
inline void MemcpyAsync(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind) {
    if (bytes == 0) return;
    if (cudaMemcpyAsync(destination, source, bytes, kind, GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
}
template <class A, class T>
inline void RequireRegistered(const MemRef<A, T>& ref) {
    if (!ref.IsRegistered()) LUMO_THROW(LUMO_INTERNAL_ERROR);
}
template <class A, class B, class T>
inline void RequireSameCount(const MemRef<A, T>& a, const MemRef<B, T>& b) {
    RequireRegistered(a);
    RequireRegistered(b);
    if (a.GetCount() != b.GetCount()) LUMO_THROW(LUMO_INTERNAL_ERROR);
}
}  // namespace memspace_detail

// count elements of any kind; a failed copy: LUMO_EXECUTION_FAILURE.
template <class T>
inline void CopyAsync(T* destination, const T* source, unsigned long count, cudaMemcpyKind kind) {
    memspace_detail::MemcpyAsync(destination, source, memspace_detail::Bytes<T>(count), kind);
}

// Host to device, `count` elements; more than the reference holds: LUMO_INTERNAL_ERROR.
template <class T>
inline void CopyAsync(DeviceMem<T> destination, const T* source, unsigned long count) {
    memspace_detail::RequireRegistered(destination);
    if (count > destination.GetCount()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    memspace_detail::MemcpyAsync(destination.GetBase(), source, memspace_detail::Bytes<T>(count),
                                 cudaMemcpyHostToDevice);
}

// Host to device, the reference's whole count.
template <class T>
inline void CopyAsync(DeviceMem<T> destination, const T* source) {
    memspace_detail::RequireRegistered(destination);
    memspace_detail::MemcpyAsync(destination.GetBase(), source, memspace_detail::Bytes<T>(destination.GetCount()),
                                 cudaMemcpyHostToDevice);
}

// Pinned host part to device part of the same count.
template <class T>
inline void CopyAsync(DeviceMem<T> destination, const HostMem<T>& source) {
    memspace_detail::RequireSameCount(destination, source);
    memspace_detail::MemcpyAsync(destination.GetBase(), source.GetBase(),
                                 memspace_detail::Bytes<T>(destination.GetCount()), cudaMemcpyHostToDevice);
}

// Device part to pinned host part of the same count.
template <class T>
inline void CopyAsync(HostMem<T> destination, const DeviceMem<T>& source) {
    memspace_detail::RequireSameCount(destination, source);
    memspace_detail::MemcpyAsync(destination.GetBase(), source.GetBase(),
                                 memspace_detail::Bytes<T>(destination.GetCount()), cudaMemcpyDeviceToHost);
}

// Device to device, whole, then waits for the stream.
template <class T>
inline void Copy(DeviceMem<T> destination, const DeviceMem<T>& source) {
    memspace_detail::RequireSameCount(destination, source);
    memspace_detail::MemcpyAsync(destination.GetBase(), source.GetBase(),
                                 memspace_detail::Bytes<T>(destination.GetCount()), cudaMemcpyDeviceToDevice);
    DefaultStreamSynchronize();
}

// Host to device, `count` elements, then waits.
template <class T>
inline void Copy(DeviceMem<T> destination, const T* source, unsigned long count) {
    CopyAsync(destination, source, count);
    DefaultStreamSynchronize();
}

// Pinned host part to device part, whole, then waits.
template <class T>
inline void Copy(DeviceMem<T> destination, const HostMem<T>& source) {
    CopyAsync(destination, source);
    DefaultStreamSynchronize();
}

// Device part to host memory, whole, then waits.
template <class T>
inline void Copy(T* destination, const DeviceMem<T>& source) {
    memspace_detail::RequireRegistered(source);
    memspace_detail::MemcpyAsync(destination, source.GetBase(), memspace_detail::Bytes<T>(source.GetCount()),
                                 cudaMemcpyDeviceToHost);
    DefaultStreamSynchronize();
}

// Zeroes a pinned host part (no device work).
template <class T>
inline void Clear(HostMem<T> part) {
    memspace_detail::RequireRegistered(part);
    const size_t bytes = memspace_detail::Bytes<T>(part.GetCount());
    if (bytes != 0) std::memset(static_cast<void*>(part.GetBase()), 0, bytes);
}

// Two-dimensional copy of `rows` rows of `rowBytes` bytes; a failed copy raises
// LUMO_EXECUTION_FAILURE with the device error and "cudaMemcpy2DAsync".
template <class T>
inline void Copy2DAsync(T* destination, unsigned long destinationPitch, const T* source, unsigned long sourcePitch,
                        unsigned long rowBytes, unsigned long rows, cudaMemcpyKind kind) {
    const cudaError_t error =
        cudaMemcpy2DAsync(destination, destinationPitch, source, sourcePitch, rowBytes, rows, kind, GetDefaultStream());
    if (error != cudaSuccess)
        lumoException::ThrowCuda(LUMO_EXECUTION_FAILURE, __FILE__, __LINE__, error, "cudaMemcpy2DAsync");
}
