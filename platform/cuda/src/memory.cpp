// memory.cpp - device, pinned and managed memory: aligned host blocks, the ledger and the pointer registry
#include "internal.h"

#include <cuda_cpu.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace cudacpu {
namespace internal {

namespace {

struct Entry {
    // The size the caller asked for, not the rounded size of the block, so range checks stop at
    // the requested end.
    size_t size;
    MemKind kind;
    // The meaning depends on the kind: attach flags for managed memory, allocation flags for
    // pinned, registration flags for registered. Device blocks store 0.
    unsigned flags;
    size_t ledgerBytes;  // bytes charged to the ledger (device and managed)
};

// Lookups examine only the nearest base at or below an address, which relies on regions not
// overlapping; cudaHostRegister refuses ranges that would. Readers take the mutex shared, and
// anything that changes an entry takes it exclusively.
struct Registry {
    std::shared_mutex mutex;
    std::map<uintptr_t, Entry> regions;  // by base address
};

Registry& registry() {
    // Never destroyed, so frees made by static destructors at exit still find a working map and
    // mutex.
    static Registry* r = new Registry;  // lives as long as the process
    return *r;
}

// The mutex guards allocated, whose check and update must be one step. count is atomic and needs
// no lock.
struct Ledger {
    std::mutex mutex;
    size_t allocated = 0;
    std::atomic<size_t> count{0};
};

Ledger& ledger() {
    static Ledger* l = new Ledger;  // lives as long as the process
    return *l;
}

// Entry containing p; caller holds the registry lock.
const std::pair<const uintptr_t, Entry>* lookup(Registry& r, uintptr_t p) {
    // upper_bound finds the first base above p, so one step back gives the last base at or below
    // it. With a region at 1000 of size 100, p 1050 is 50 bytes in and matches; p 1100 is 100
    // bytes in and does not, as the end is exclusive.
    auto it = r.regions.upper_bound(p);
    if (it == r.regions.begin()) return nullptr;
    --it;
    if (p - it->first < it->second.size) return &*it;
    return nullptr;
}

// True when [p, p + n) overlaps any region; caller holds the registry lock.
bool overlaps(Registry& r, uintptr_t p, size_t n) {
    // Two neighbours suffice. For a region [1000, 1100), the range at 900 of length 150 is caught
    // here, since 1000 - 900 is below 150. A range starting at 1050 is caught by the step back to
    // the preceding region.
    auto it = r.regions.lower_bound(p);
    if (it != r.regions.end() && it->first - p < n) return true;
    if (it != r.regions.begin()) {
        --it;
        if (p - it->first < it->second.size) return true;
    }
    return false;
}

// False when the registry cannot grow.
bool insertRegion(void* p, size_t size, MemKind kind, unsigned flags, size_t ledgerBytes) {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // A new map node may fail to allocate. Reporting that as false lets the caller release the
    // block instead of having an exception cross the C API.
    try {
        r.regions[uintptr_t(p)] = Entry{size, kind, flags, ledgerBytes};
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Removes the region starting exactly at p when its kind is accepted.
bool eraseRegion(void* p, bool (*accept)(MemKind), Entry& out) {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.regions.find(uintptr_t(p));
    // The kind test and the erase happen under one exclusive lock, so of two threads freeing the
    // same pointer only one succeeds. A refused kind leaves the entry in place.
    if (it == r.regions.end() || !accept(it->second.kind)) return false;
    // Copied before the erase, which invalidates the iterator; callers need ledgerBytes
    // afterwards.
    out = it->second;
    r.regions.erase(it);
    return true;
}

bool mulOverflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Device or managed allocation: ledger, fault, memory, registry.
cudaError_t allocateDevice(void** out, size_t size, MemKind kind, unsigned flags) {
    // An injected fault is taken before anything is reserved, so there is nothing to undo.
    if (cudaError_t e = takeFault(Fault::Malloc)) return e;
    // The budget is charged before memory is obtained, so concurrent allocations cannot jointly
    // exceed it. Each failure below gives the charge back.
    if (cudaError_t e = ledgerReserve(size)) return e;
    // Only plain device memory is guarded in checking mode; managed memory is legitimately touched
    // by the host and gets an ordinary block.
    void* p = kind == MemKind::Device && checking() ? guardedAllocate(size) : allocateAligned(size, kAllocAlignment);
    if (!p) {
        ledgerRelease(size);
        return cudaErrorMemoryAllocation;
    }
    // An unregistered block could not be freed or recognised as device memory later, so a failed
    // insert undoes both the block and the charge.
    if (!insertRegion(p, size, kind, flags, size)) {
        freeDeviceBlock(p);
        ledgerRelease(size);
        return cudaErrorMemoryAllocation;
    }
    countAllocation();
    *out = p;
    return cudaSuccess;
}

}  // namespace

void* allocateAligned(size_t bytes, size_t alignment) {
    // A zero request still yields a distinct, freeable block.
    if (bytes == 0) bytes = 1;
    // Blocks of 1 MiB or more are aligned to at least 4096 bytes.
    if (bytes >= (size_t(1) << 20)) alignment = alignment < 4096 ? 4096 : alignment;
    size_t rounded = 0;
    // Rounds up to a multiple of alignment, which must be a power of two for the mask to work: 300
    // bytes at alignment 256 gives 555, masked to 512. The checked addition turns a huge size into
    // nullptr rather than a tiny block.
    if (__builtin_add_overflow(bytes, alignment - 1, &rounded)) return nullptr;
    rounded &= ~(alignment - 1);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, rounded) != 0) return nullptr;
    // First touch now (zeroing), spread over the pool, so the first frame does not page-fault.
    unsigned char* bytesPtr = static_cast<unsigned char*>(p);
    // From 4 MiB up the zeroing goes through parallelFor; smaller blocks are cleared by the
    // calling thread.
    if (rounded >= (size_t(1) << 22)) {
        cudacpu::parallelFor(0, rounded, size_t(1) << 20,
                             [bytesPtr](size_t b, size_t e) { std::memset(bytesPtr + b, 0, e - b); });
    } else {
        std::memset(bytesPtr, 0, rounded);
    }
    return p;
}

void freeAligned(void* p) { std::free(p); }

void freeDeviceBlock(void* p) {
    // The block itself is asked, not the current mode, because checking may have been switched
    // since it was allocated.
    if (!guardedFree(p)) freeAligned(p);
}

bool findRegion(const void* p, Region& out) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    const auto* e = lookup(r, uintptr_t(p));
    if (!e) return false;
    // The fields are copied out under the lock, as the entry may be erased by another thread once
    // it is released.
    out.base = e->first;
    out.size = e->second.size;
    out.kind = e->second.kind;
    return true;
}

bool isDeviceMemory(const void* p) {
    Region r;
    return findRegion(p, r) && (r.kind == MemKind::Device || r.kind == MemKind::Managed);
}

cudaError_t checkDeviceRange(const void* p, size_t bytes) {
    Region r;
    if (!findRegion(p, r) || (r.kind != MemKind::Device && r.kind != MemKind::Managed)) return cudaErrorInvalidValue;
    // Compares with the room left instead of computing p + bytes, which could wrap. In a region at
    // 1000 of size 100, p 1040 leaves 60 bytes.
    if (bytes > r.size - (uintptr_t(p) - r.base)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

cudaError_t checkHostRange(const void* p, size_t bytes) {
    Region r;
    // Ordinary host memory has no known extent, so it passes unchecked.
    if (!findRegion(p, r)) return cudaSuccess;
    if (bytes > r.size - (uintptr_t(p) - r.base)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

cudaError_t ledgerReserve(size_t bytes) {
    Ledger& l = ledger();
    const size_t total = ledgerTotal();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The total can be changed through the settings and may drop below what is already allocated;
    // the first test keeps the subtraction from wrapping. With 900 of 1000 bytes in use, a request
    // for 200 exceeds the remaining 100 and fails.
    if (l.allocated > total || bytes > total - l.allocated) return cudaErrorMemoryAllocation;
    l.allocated += bytes;
    return cudaSuccess;
}

void ledgerRelease(size_t bytes) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Clamped at zero so that the unsigned counter cannot wrap.
    l.allocated = bytes > l.allocated ? 0 : l.allocated - bytes;
}

void countAllocation() { ledger().count.fetch_add(1, std::memory_order_relaxed); }

size_t ledgerTotal() { return settings().memoryBytes.load(); }

}  // namespace internal
}  // namespace cudacpu

using namespace cudacpu::internal;

// ----------------------------------------------------------- device memory

CUDART_FN cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (!devPtr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    // fail passes cudaSuccess through unrecorded, so one return serves both outcomes.
    return fail(allocateDevice(devPtr, size, MemKind::Device, 0));
}

CUDART_FN cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
    if (!devPtr || !pitch) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    // Bounding the width first also keeps the rounding below from overflowing.
    if (width > kMaxPitch) return fail(cudaErrorInvalidValue);
    // Rounds up to a multiple of 512: width 1000 gives 1511 / 512 = 2, so 1024, while width 512
    // stays 512.
    const size_t p = (width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
    size_t bytes = 0;
    if (mulOverflows(p, height, bytes)) return fail(cudaErrorMemoryAllocation);
    // A zero width or height allocates nothing but still reports the pitch.
    if (bytes == 0) {
        *devPtr = nullptr;
        *pitch = p;
        return cudaSuccess;
    }
    // *pitch is written only after the allocation succeeds, so a failure leaves it untouched.
    if (cudaError_t e = allocateDevice(devPtr, bytes, MemKind::Device, 0)) return fail(e);
    *pitch = p;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaFree(void* devPtr) {
    if (!devPtr) return cudaSuccess;
    // A free waits for the device's work, which may still use the block.
    flushAll();
    Entry e;
    // The entry goes before the memory does. In the other order, another thread could be given the
    // same address and register it, only for this call to erase the new entry.
    if (!eraseRegion(
            devPtr, [](MemKind k) { return k == MemKind::Device || k == MemKind::Managed; }, e))
        return fail(cudaErrorInvalidValue);
    freeDeviceBlock(devPtr);
    ledgerRelease(e.ledgerBytes);
    return cudaSuccess;
}

namespace cudacpu {
namespace internal {

// Follows the steps of cudaMalloc but returns errors without fail, keeping the runtime's last
// error unchanged. It has no zero-size case; cuMemAlloc filters that out.
cudaError_t driverAllocate(void** out, size_t size) {
    if (cudaError_t e = deviceAvailable()) return e;
    if (cudaError_t e = sticky()) return e;
    return allocateDevice(out, size, MemKind::Device, 0);
}

bool driverFree(void* p) {
    // Queued work may still use the block, so it runs before the entry and the memory go.
    flushAll();
    Entry e;
    if (!eraseRegion(
            p, [](MemKind k) { return k == MemKind::Device || k == MemKind::Managed; }, e))
        return false;
    freeDeviceBlock(p);
    ledgerRelease(e.ledgerBytes);
    return true;
}

}  // namespace internal
}  // namespace cudacpu

CUDART_FN cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
    if (!devPtr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    // Unlike cudaMalloc, a zero size is an error. The accepted flag is stored in the entry as the
    // initial attachment, and cudaMemAttachSingle is possible only later through
    // cudaStreamAttachMemAsync.
    if (size == 0 || (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost)) return fail(cudaErrorInvalidValue);
    return fail(allocateDevice(devPtr, size, MemKind::Managed, flags));
}

CUDART_FN cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* devPtr, size_t length, unsigned int flags) {
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (!validStream(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
        return fail(cudaErrorInvalidValue);
    // Attaching to a single stream needs a particular stream, which the legacy default one is not.
    if (flags == cudaMemAttachSingle && isLegacy(stream)) return fail(cudaErrorInvalidValue);
    Registry& r = registry();
    // Exclusive because the entry's flags are rewritten below.
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.regions.find(uintptr_t(devPtr));
    // Without concurrent managed access the whole allocation is attached: length 0 or its size.
    if (!devPtr || it == r.regions.end() || it->second.kind != MemKind::Managed ||
        (length != 0 && length != it->second.size))
        return fail(cudaErrorInvalidValue);
    // An armed attach fault leaves the allocation attached as it was.
    if (cudaError_t e = takeFault(Fault::Attach)) return fail(e);
    it->second.flags = flags;
    // The new attachment is kept even when an earlier kernel fault is reported here.
    return fail(sticky());
}

CUDART_FN cudaError_t cudaCpuManagedAttachFlags(const void* devPtr, unsigned int* flags) {
    // Errors in this query are returned without fail, so it does not disturb the last error the
    // program may be inspecting.
    if (!flags) return cudaErrorInvalidValue;
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    auto it = r.regions.find(uintptr_t(devPtr));
    if (!devPtr || it == r.regions.end() || it->second.kind != MemKind::Managed) return cudaErrorInvalidValue;
    *flags = it->second.flags;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    if (!free || !total) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    Ledger& l = ledger();
    const size_t t = ledgerTotal();
    // Holds allocated steady for the comparison and the subtraction, which reports 0 free when the
    // total has been lowered below current use.
    std::lock_guard<std::mutex> lock(l.mutex);
    *total = t;
    *free = l.allocated >= t ? 0 : t - l.allocated;
    return cudaSuccess;
}

// ------------------------------------------------------------- host memory

CUDART_FN cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
    if (!pHost) return fail(cudaErrorInvalidValue);
    const unsigned known = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
    if (flags & ~known) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    if (cudaError_t e = sticky()) return fail(e);
    if (size == 0) {
        *pHost = nullptr;
        return cudaSuccess;
    }
    // Host allocations answer to two fault kinds. The general one is asked first, and if it fires
    // the host-specific one does not count this call.
    if (cudaError_t e = takeFault(Fault::Malloc)) return fail(e);
    if (cudaError_t e = takeFault(Fault::HostAlloc)) return fail(e);
    void* p = allocateAligned(size, kAllocAlignment);
    if (!p) return fail(cudaErrorMemoryAllocation);
    // Pinned memory is charged 0 ledger bytes, so it does not reduce the free device memory
    // reported by cudaMemGetInfo.
    if (!insertRegion(p, size, MemKind::Pinned, flags, 0)) {
        freeAligned(p);
        return fail(cudaErrorMemoryAllocation);
    }
    *pHost = p;
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

CUDART_FN cudaError_t cudaFreeHost(void* ptr) {
    if (!ptr) return cudaSuccess;
    flushAll();
    Entry e;
    // Accepts only pinned blocks: memory from cudaMalloc or cudaHostRegister is refused and stays
    // registered.
    if (!eraseRegion(
            ptr, [](MemKind k) { return k == MemKind::Pinned; }, e))
        return fail(cudaErrorInvalidValue);
    freeAligned(ptr);
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
    const unsigned known = cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory;
    if (!ptr || size == 0 || (flags & ~known)) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    // A range that wraps past the top of the address space would defeat the overlap test.
    if (uintptr_t(ptr) + size < uintptr_t(ptr)) return fail(cudaErrorInvalidValue);
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // The test and the insert share one exclusive lock, so two threads cannot register overlapping
    // ranges.
    if (overlaps(r, uintptr_t(ptr), size)) {
        const auto* e = lookup(r, uintptr_t(ptr));
        // The error depends on what contains the start address. A start inside device or managed
        // memory is an invalid value; a start in host memory, or before the region it runs into,
        // counts as already registered.
        const bool hostOnly = !e || e->second.kind == MemKind::Registered || e->second.kind == MemKind::Pinned;
        return fail(hostOnly ? cudaErrorHostMemoryAlreadyRegistered : cudaErrorInvalidValue);
    }
    try {
        // The registry only notes the range; the memory still belongs to the caller.
        r.regions[uintptr_t(ptr)] = Entry{size, MemKind::Registered, flags, 0};
    } catch (const std::bad_alloc&) {
        return fail(cudaErrorMemoryAllocation);
    }
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaHostUnregister(void* ptr) {
    flushAll();
    Entry e;
    // Drops the entry without freeing anything, and only for the exact address that was
    // registered.
    if (!ptr || !eraseRegion(
                    ptr, [](MemKind k) { return k == MemKind::Registered; }, e))
        return fail(cudaErrorHostMemoryNotRegistered);
    return cudaSuccess;
}

CUDART_FN cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr) {
    if (!attributes) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = deviceAvailable()) return fail(e);
    Region r;
    int device = 0;
    cudaGetDevice(&device);
    attributes->device = device;
    // The pointer is reported as given, not as the base of its region, so an address inside a
    // block keeps its offset.
    void* p = const_cast<void*>(ptr);
    if (!ptr || !findRegion(ptr, r)) {
        // Memory the device layer does not know: plain pageable host memory.
        attributes->type = cudaMemoryTypeUnregistered;
        attributes->devicePointer = nullptr;
        attributes->hostPointer = p;
        return cudaSuccess;
    }
    switch (r.kind) {
        case MemKind::Device:
            attributes->type = cudaMemoryTypeDevice;
            attributes->devicePointer = p;
            attributes->hostPointer = nullptr;
            break;
        // Managed, pinned and registered memory has one address for both host and device; for a
        // device block the host pointer is null.
        case MemKind::Managed:
            attributes->type = cudaMemoryTypeManaged;
            attributes->devicePointer = p;
            attributes->hostPointer = p;
            break;
        case MemKind::Pinned:
        case MemKind::Registered:
            attributes->type = cudaMemoryTypeHost;
            attributes->devicePointer = p;
            attributes->hostPointer = p;
            break;
    }
    return cudaSuccess;
}

// ------------------------------------------------------------------ ledger

CUDART_FN size_t cudaCpuAllocatedBytes(void) {
    Ledger& l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.allocated;
}

// Counts successful allocations over time; cudaFree does not lower it.
CUDART_FN size_t cudaCpuAllocationCount(void) { return ledger().count.load(); }
