// internal.h - state shared by the parts of the CPU device layer: settings, errors, faults, streams, registry
#pragma once

#include <cuda_runtime.h>
#include <cuda_kernel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <cstring>

namespace cudacpu {
namespace internal {

// The stored value of an enumeration field a caller filled in, read without
// assuming it is one of the enumerators.
template <class E>
inline int rawEnum(const E& e) {
    static_assert(sizeof(E) == sizeof(int), "enumerations of the API are int-sized");
    int v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

// ---------------------------------------------------------------- settings

struct Settings {
    std::atomic<int> workers{1};
    std::atomic<int> devices{1};
    std::atomic<size_t> memoryBytes{0};
    std::atomic<int> ccMajor{7};
    std::atomic<int> ccMinor{2};
    std::atomic<int> driver{10020};
    std::atomic<size_t> sharedMemPerMultiprocessor{65536};
    std::atomic<bool> gpuForms{false};
    std::atomic<bool> checking{false};
    // In the checking mode: kernels' pointer arguments (QUORVEX_CUDA_CHECK_POINTERS).
    std::atomic<bool> pointerChecks{false};
    // The order in which a block's threads run between barriers (cudaCpuThreadOrder) and the
    // seed of its shuffles.
    std::atomic<int> threadOrder{0};
    std::atomic<unsigned long long> orderSeed{0};
};

// Settings, read from the environment on first use.
Settings& settings();
// Re-reads the environment (used by cudaCpuResetSettings).
void loadSettings(Settings& s);
// The shared memory a block may have after an opt-in on a device of the compute capability
// (cudaDeviceProp::sharedMemPerBlockOptin).
size_t sharedMemPerBlockOptin(int major, int minor);

constexpr int kRuntimeVersion = 10020;
constexpr int kMaxDevices = 16;
constexpr int kMaxWorkers = 1024;
constexpr size_t kMaxPitch = 2147483647u;
constexpr long long kMaxSharedMemPerMultiprocessor = 1 << 20;
constexpr size_t kPitchAlignment = 512;
constexpr size_t kAllocAlignment = 256;

// ------------------------------------------------------------------ errors

// Records e as the calling thread's last error when it is not cudaSuccess; returns e.
cudaError_t fail(cudaError_t e);
// The surfaced sticky error (a kernel fault), or cudaSuccess.
cudaError_t sticky();
// Turns a pending kernel fault into the sticky error; returns the sticky error.
cudaError_t synchronizeErrors();
// Arms a kernel fault that surfaces at the next synchronising call.
void setPendingFault(cudaError_t e);
// cudaErrorNoDevice when no device is visible, else cudaSuccess.
cudaError_t deviceAvailable();
// Clears the sticky and pending faults.
void resetErrors();

// ------------------------------------------------------------------ faults

// In the order of cudaCpuFaultKind.
enum class Fault {
    Malloc,
    HostAlloc,
    Memcpy,
    Launch,
    KernelAsync,
    Event,
    StreamSync,
    Texture,
    DeviceQuery,
    Attach,
    Count
};
// Counts a matching call and takes an armed fault of the kind once the calls it lets pass have
// passed; returns cudaSuccess when none is taken.
cudaError_t takeFault(Fault f);
void armFault(Fault f, cudaError_t e, unsigned long long skip = 0);
void clearFaults();

// ----------------------------------------------------------------- streams

bool isLegacy(cudaStream_t s);
// Default streams and live created streams.
bool validStream(cudaStream_t s);

// Marks the calling host thread as running device work for its lifetime, so
// that cudaDeviceSynchronize and legacy-stream work of other host threads
// wait for it. With `legacy` set, first waits for the work other host threads
// started earlier (the legacy default stream orders against all of them).
class WorkScope {
public:
    explicit WorkScope(bool legacy);
    ~WorkScope();
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

private:
    bool outer_;
    bool opened_ = false;  // opened the guarded device memory (checking mode)
};

// Waits until the work other host threads started before this call is done.
void waitForEarlierWork();

// ------------------------------------------------------------ checking mode
//
// With QUORVEX_CUDA_CHECK=1 device allocations (cudaMalloc, cudaMallocPitch, arrays) are guarded
// blocks of their own pages, inaccessible while no device operation (a launch's work, a copy, a
// fill: a WorkScope) runs, so a host access faults at once and is named; and work queued on a
// created stream or on the per-thread default stream runs only at a synchronisation point of that
// stream. Blocks are accessible while any thread runs a device operation, so a host access that
// coincides with another thread's launch goes unseen.

bool checking();
// A guarded block of `bytes` (zeroed); nullptr on failure.
void* guardedAllocate(size_t bytes);
// Releases the guarded block at p; false when p starts none.
bool guardedFree(void* p);
// A device operation starts: guarded blocks become accessible. False when there are none (then
// closeDeviceMemory is not called).
bool openDeviceMemory();
void closeDeviceMemory();
// The mode is off: guarded blocks stay accessible.
void releaseGuards();

// Deferred streams. `deferred`: checking mode and a stream other than the legacy one.
bool deferred(cudaStream_t s);
// Queues work on a deferred stream, run in order at its next synchronisation point.
// `number`, when given, receives the item's number.
cudaError_t enqueue(cudaStream_t s, std::function<void()> work, uint64_t* number = nullptr);
// Runs the stream's queued work; for the legacy stream, the work of every blocking stream
// (created without cudaStreamNonBlocking, and every thread's per-thread stream).
void flushStream(cudaStream_t s);
void flushBlocking();
void flushAll();
// Leaves the checking mode: queued work runs, guarded blocks stay accessible.
void leaveChecking();

// -------------------------------------------------------------------- pool

// Runs fn over [0, units) on the pool (or inline); exceptions of fn are
// passed to the caller after every band is done.
void run(const detail::Spread& spread, detail::RangeFn fn, const void* ctx);
int workerCount();

// ---------------------------------------------------------------- memory

enum class MemKind { Device, Managed, Pinned, Registered };

struct Region {
    uintptr_t base = 0;
    size_t size = 0;
    MemKind kind = MemKind::Device;
};

// Region that contains p, if any.
bool findRegion(const void* p, Region& out);
// True when p lies in device or managed memory.
bool isDeviceMemory(const void* p);
// cudaSuccess when [p, p + bytes) lies inside one device or managed allocation.
cudaError_t checkDeviceRange(const void* p, size_t bytes);
// cudaSuccess unless [p, p + bytes) starts inside a registered region and runs past its end.
cudaError_t checkHostRange(const void* p, size_t bytes);

// Ledger of device memory (device, managed, arrays).
cudaError_t ledgerReserve(size_t bytes);
void ledgerRelease(size_t bytes);
void countAllocation();
size_t ledgerTotal();

// Aligned, first-touched (zeroed) memory; nullptr on failure.
void* allocateAligned(size_t bytes, size_t alignment);
void freeAligned(void* p);
// Releases a device block, guarded or not.
void freeDeviceBlock(void* p);

// Copies height rows of width bytes, spread over the pool when large.
void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height);

// The driver API's entries into the runtime's memory, without touching the
// runtime's last error: a device allocation (fault, ledger, registry), its
// release (false when p starts no device or managed block) and a synchronous
// checked 2D copy (the runtime's validation and errors).
cudaError_t driverAllocate(void** out, size_t size);
bool driverFree(void* p);
cudaError_t driverCopy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);
void fillRows(void* dst, size_t pitch, int value, size_t width, size_t height);

// ----------------------------------------------------------------- symbols

// A function's name (demangled) from its module's symbol table, hidden and local functions
// included, or "kernel at <address>".
std::string functionName(const void* fn);

}  // namespace internal
}  // namespace cudacpu

// The record behind cudaArray_t.
struct cudaArray {
    uint32_t magic;
    unsigned char* data;
    cudaChannelFormatDesc desc;
    size_t width, height, depth;  // at least 1 each
    int dims;  // 1, 2 or 3
    size_t elementBytes;
    size_t pitch;
    size_t slicePitch;
    size_t bytes;
};

namespace cudacpu {
namespace internal {
// Live array or nullptr.
cudaArray* findArray(cudaArray_const_t a);
// Bytes of one element of a channel description, 0 when it is not valid.
size_t channelElementBytes(const cudaChannelFormatDesc& d, int* channels);
}  // namespace internal
}  // namespace cudacpu
