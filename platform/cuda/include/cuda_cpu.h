// cuda_cpu.h - what only the CPU device layer offers: worker count, settings, fault injection, memory ledger
#ifndef QUORVEX_CUDA_CPU_H
#define QUORVEX_CUDA_CPU_H

#include <cuda_runtime.h>

// Settings are read from the environment at first use and can be changed by
// the setters below (tests, benchmarks):
//   QUORVEX_WORKERS         worker threads of launches (default: the cores the process may use; 1 = serial)
//   QUORVEX_CUDA_DEVICES    visible devices (default 1; 0 hides the device)
//   QUORVEX_CUDA_MEMORY_MB  device memory of the ledger in MiB (default: physical memory)
//   QUORVEX_CUDA_CC         compute capability "major.minor" (default 7.2)
//   QUORVEX_CUDA_DRIVER     driver version (default 10020, the runtime's)
//   QUORVEX_CUDA_SHARED_MEM shared memory per multiprocessor in bytes (default 65536)
//   QUORVEX_GPU_FORMS       1: kernels that have a GPU form run it, in CUDA's execution model
//                           (cuda_model.h), instead of their fused CPU pass (default 0)
//   QUORVEX_CUDA_CHECK      1: checking mode (default 0). Device allocations (cudaMalloc,
//                           cudaMallocPitch, arrays; not managed or pinned memory) are kept
//                           inaccessible except while a launch's work, a copy or a fill runs, so
//                           a host read or write of device memory stops the process at once with
//                           a message naming the allocation (where it was made and where it was
//                           touched). Work queued on a created stream or on the per-thread default
//                           stream runs only at a synchronisation point of that stream (stream,
//                           event or device synchronisation or query, a blocking copy or other
//                           legacy-stream work for blocking streams, the stream's destruction, a
//                           free), so a missing synchronisation shows as stale data. Copies to
//                           pageable host memory stay synchronous and copies from it take their
//                           bytes at the call, as CUDA documents. Kernels in CUDA's own model
//                           (cuda_model.h) wait as well, with copies of their arguments; host
//                           passes (LUMO_HOST_PASS) and cudacpu::runAsDeviceWork run at their
//                           call, after the stream's queued work.
//                           While any thread runs device work every guarded block is accessible,
//                           so a host access at that moment goes unseen.
//                           Kernels in CUDA's model are checked as compute-sanitizer checks them on
//                           a device: static and dynamic shared memory carry guard zones, checked
//                           at every barrier and at the block's end, and a write into one fails the
//                           launch with cudaErrorLaunchFailure naming the kernel, the block, the
//                           array and the byte (on stderr).
//   QUORVEX_CUDA_CHECK_POINTERS 1: in the checking mode, a kernel's pointer argument (or a pointer a
//                           record argument lists with lumoKernelPointers) that is not null and lies
//                           in no device, managed, pinned or registered allocation fails the launch
//                           with cudaErrorIllegalAddress, naming the kernel and the argument on
//                           stderr (default 0)
//   QUORVEX_CUDA_ORDER      the order in which a block's threads run from one barrier or warp
//                           collective to the next in CUDA's model: "index" (default), "reverse"
//                           or "shuffle:<seed>" (a seeded shuffle, another for every block and
//                           every phase of it). A kernel whose results change with the order
//                           misses a barrier or races inside its block.

// Worker threads of the launch pool, the calling thread included.
CUDART_FN int cudaCpuWorkerCount(void);
CUDART_FN void cudaCpuSetWorkerCount(int count);

CUDART_FN void cudaCpuSetDeviceCount(int count);
CUDART_FN void cudaCpuSetComputeCapability(int major, int minor);
CUDART_FN void cudaCpuSetDriverVersion(int version);
CUDART_FN void cudaCpuSetMemoryLimit(size_t bytes);
// Shared memory per multiprocessor that the device reports (properties and attribute), at
// most 1 MiB.
CUDART_FN void cudaCpuSetSharedMemoryPerMultiprocessor(size_t bytes);
// Whether kernels that have a GPU form run it instead of their fused CPU pass.
CUDART_FN void cudaCpuSetGpuForms(int on);
CUDART_FN int cudaCpuGpuForms(void);
// The configuration of the calling thread's last launch of a kernel in CUDA's execution model:
// kernel, grid, block and dynamic shared memory (cudaErrorInvalidValue when the thread made none).
CUDART_FN cudaError_t cudaCpuLastKernelLaunch(const void** kernel, dim3* grid, dim3* block, size_t* dynamicShared);
// Checking mode on or off (see QUORVEX_CUDA_CHECK): blocks allocated while it is on are guarded;
// turning it off runs every queued work and leaves those blocks accessible.
CUDART_FN void cudaCpuSetCheckMode(int on);
CUDART_FN int cudaCpuCheckMode(void);
// Whether the checking mode checks kernels' pointer arguments (see QUORVEX_CUDA_CHECK_POINTERS).
CUDART_FN void cudaCpuSetPointerChecks(int on);
CUDART_FN int cudaCpuPointerChecks(void);
// The order of a block's threads in CUDA's model (see QUORVEX_CUDA_ORDER); `seed` chooses the
// shuffles of cudaCpuOrderShuffle. An order that is none of these: cudaErrorInvalidValue.
typedef enum cudaCpuThreadOrder {
    cudaCpuOrderIndex = 0,
    cudaCpuOrderReverse = 1,
    cudaCpuOrderShuffle = 2
} cudaCpuThreadOrder;
CUDART_FN cudaError_t cudaCpuSetThreadOrder(cudaCpuThreadOrder order, unsigned long long seed CUDACPU_DEFAULT(0));
CUDART_FN cudaCpuThreadOrder cudaCpuGetThreadOrder(unsigned long long* seed);
// Back to the environment's settings (or the defaults); clears injected faults.
CUDART_FN void cudaCpuResetSettings(void);

// Fault injection: each arms one failure of the next matching call.
// Device, pinned and managed allocations (and arrays).
CUDART_FN void cudaCpuFailNextMalloc(cudaError_t e CUDACPU_DEFAULT(cudaErrorMemoryAllocation));
// Pinned host allocations only.
CUDART_FN void cudaCpuFailNextHostAlloc(cudaError_t e CUDACPU_DEFAULT(cudaErrorMemoryAllocation));
// Any copy (cudaMemcpy*, synchronous or not).
CUDART_FN void cudaCpuFailNextMemcpy(cudaError_t e CUDACPU_DEFAULT(cudaErrorInvalidValue));
// A launch-time error: the launch returns it and records it as last error.
CUDART_FN void cudaCpuFailNextLaunch(cudaError_t e CUDACPU_DEFAULT(cudaErrorLaunchOutOfResources));
// The next kernel fails while running: its launch succeeds, the error shows at
// the next synchronising call and stays (sticky) until cudaDeviceReset.
CUDART_FN void cudaCpuFailNextKernelAsync(cudaError_t e CUDACPU_DEFAULT(cudaErrorLaunchFailure));
// Next event create, record or synchronise.
CUDART_FN void cudaCpuFailNextEvent(cudaError_t e CUDACPU_DEFAULT(cudaErrorInvalidResourceHandle));
// Next cudaStreamSynchronize.
CUDART_FN void cudaCpuFailNextStreamSync(cudaError_t e CUDACPU_DEFAULT(cudaErrorLaunchFailure));
// Next cudaCreateTextureObject whose arguments are valid: it returns the
// error (also the thread's last error), creates nothing and leaves
// *pTexObject untouched.
CUDART_FN void cudaCpuFailNextTexture(cudaError_t e CUDACPU_DEFAULT(cudaErrorMemoryAllocation));
// Next device query whose arguments are valid, one of cudaGetDeviceCount,
// cudaGetDeviceProperties, cudaDeviceGetAttribute, cudaDriverGetVersion and
// cudaRuntimeGetVersion (whichever comes first): it returns the error (also
// the thread's last error). A failed count or version query stores 0; a
// failed properties or attribute query leaves its output untouched.
CUDART_FN void cudaCpuFailNextDeviceQuery(cudaError_t e CUDACPU_DEFAULT(cudaErrorInitializationError));
// Next cudaStreamAttachMemAsync whose arguments are valid: it returns the error (also the
// thread's last error) and the allocation stays attached as it was.
CUDART_FN void cudaCpuFailNextAttach(cudaError_t e CUDACPU_DEFAULT(cudaErrorInvalidValue));
CUDART_FN void cudaCpuClearFaults(void);
// The kinds of calls the cudaCpuFailNext* functions above fail, for counted faults.
typedef enum cudaCpuFaultKind {
    cudaCpuFaultMalloc = 0,
    cudaCpuFaultHostAlloc = 1,
    cudaCpuFaultMemcpy = 2,
    cudaCpuFaultLaunch = 3,
    cudaCpuFaultKernelAsync = 4,
    cudaCpuFaultEvent = 5,
    cudaCpuFaultStreamSync = 6,
    cudaCpuFaultTexture = 7,
    cudaCpuFaultDeviceQuery = 8,
    cudaCpuFaultAttach = 9
} cudaCpuFaultKind;
// Arms one failure of the matching call that comes after `skip` more matching calls have passed
// (skip 0: the next one, as cudaCpuFailNext*). Replaces what was armed of that kind. An unknown
// kind or cudaSuccess: cudaErrorInvalidValue.
CUDART_FN cudaError_t cudaCpuFailAfter(cudaCpuFaultKind kind, unsigned long long skip, cudaError_t e);
// How many matching calls of the kind were made so far, on every thread; never decreases. A
// call's count before and after it gives the number of its fault points: a kernel launch counts
// as a launch and, unless the launch itself failed, as a kernel that may fail while running.
CUDART_FN unsigned long long cudaCpuFaultCalls(cudaCpuFaultKind kind);

// The attach flag (cudaMemAttachGlobal, Host or Single) a managed allocation holds now; a
// pointer that does not start a managed allocation: cudaErrorInvalidValue.
CUDART_FN cudaError_t cudaCpuManagedAttachFlags(const void* devPtr, unsigned int* flags);

// Bytes of device and managed memory (CUDA arrays included) allocated now:
// cudaMemGetInfo reports free = total - this.
CUDART_FN size_t cudaCpuAllocatedBytes(void);
// Successful device and managed allocations (CUDA arrays included) made so
// far; never decreases. Pinned host memory is not counted.
CUDART_FN size_t cudaCpuAllocationCount(void);

#endif  // QUORVEX_CUDA_CPU_H
