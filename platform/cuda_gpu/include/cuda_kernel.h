// cuda_kernel.h - the kernel model on a CUDA device: kernels in their GPU form only
#ifndef QUORVEX_CUDA_KERNEL_H
#define QUORVEX_CUDA_KERNEL_H

// This header takes the place of the CPU device layer's cuda_kernel.h in the GPU build. The CPU
// device layer's launch helpers (launchPixels, launchRows, launchItems, launchBlocks) run function
// objects on its workers; here every kernel is a __global__ function launched in its GPU form by
// cudacpu::launchKernel (cuda_model.h), and a launch helper reached by code nvcc compiles is a
// build error. Host passes (LUMO_HOST_PASS) are not compiled here; kHostPasses tells the SDK to
// take the GPU forms.

#include <cuda_runtime.h>

#include <stddef.h>

#ifdef __CUDACC__
#define LUMO_DEVICE __host__ __device__ inline
// For operators that read textures (tex1Dfetch, tex3D, ...): device code only on a CUDA device.
#define LUMO_DEVICE_ONLY __device__ inline
#else
#define LUMO_DEVICE inline
#define LUMO_DEVICE_ONLY inline
#endif
// A host form only (fused CPU pass, vector rows): never compiled as device code, its launch is
// refused with cudaErrorNotSupported.
#define LUMO_HOST_PASS using HostPass = void;

// Atomics shared with the CPU device layer: atomicAdd is the runtime's own in device code;
// atomicMaxFloat raises *address to `value` when that is larger (a NaN never wins) and returns
// the value before. Both are device functions here, so an operator that calls them is marked
// LUMO_DEVICE_ONLY. Translation units the host compiler builds get the same forms on host atomics.
#ifdef __CUDACC__
__device__ inline float atomicMaxFloat(float* address, float value) {
    int* bits = reinterpret_cast<int*>(address);
    int old = *bits;
    while (value > __int_as_float(old)) {
        const int assumed = old;
        old = atomicCAS(bits, assumed, __float_as_int(value));
        if (old == assumed) break;
    }
    return __int_as_float(old);
}
#else
inline int atomicAdd(int* address, int value) { return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);
}
inline float atomicMaxFloat(float* address, float value) {
    float old;
    __atomic_load(address, &old, __ATOMIC_SEQ_CST);
    while (value > old &&
           !__atomic_compare_exchange(address, &old, &value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    return old;
}
#endif

namespace cudacpu {

// A CUDA device runs the staged kernels; the fused CPU forms are not picked.
constexpr bool kHostPasses = false;
// Kernels with a GPU form in CUDA's execution model always run it here.
constexpr bool hostPasses() { return false; }
// The GPU form only: the fused pass's generic lambda is never instantiated here.
template <class Fused, class Gpu>
inline void pickForm(Fused&&, Gpu&& gpu) {
    gpu(0);
}

namespace detail {
template <class K, class = void>
struct IsHostPass {
    static constexpr bool value = false;
};
template <class K>
struct IsHostPass<K, decltype(void(sizeof(typename K::HostPass*)))> {
    static constexpr bool value = true;
};
}  // namespace detail

// Every kernel of the GPU build is launched in its GPU form (cudacpu::launchKernel, at the launch
// configuration its stage states); the launch helpers of the CPU device layer's function objects
// have no device form here. Host passes (LUMO_HOST_PASS), which launchers reach only while
// hostPasses() is true, are refused with cudaErrorNotSupported; any other function object reaching
// a launch helper is a build error, never a single-thread loop on the device.
namespace detail {
template <class K>
struct HasGpuForm {
    static constexpr bool value = IsHostPass<K>::value;
};
}  // namespace detail

template <class K>
cudaError_t launchPixels(dim3, dim3, cudaStream_t, unsigned, unsigned, const K&) {
    static_assert(detail::HasGpuForm<K>::value, "the GPU build launches kernels in their GPU form (launchKernel)");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchRows(dim3, dim3, cudaStream_t, unsigned, const K&) {
    static_assert(detail::HasGpuForm<K>::value, "the GPU build launches kernels in their GPU form (launchKernel)");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchBlocks(dim3, dim3, size_t, cudaStream_t, const K&) {
    static_assert(detail::HasGpuForm<K>::value, "the GPU build launches kernels in their GPU form (launchKernel)");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchBlocks(dim3, dim3, cudaStream_t, const K&) {
    static_assert(detail::HasGpuForm<K>::value, "the GPU build launches kernels in their GPU form (launchKernel)");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchItems(dim3, dim3, cudaStream_t, size_t, const K&) {
    static_assert(detail::HasGpuForm<K>::value, "the GPU build launches kernels in their GPU form (launchKernel)");
    return cudaErrorNotSupported;
}

// Host-side loop of other stand-ins: f(b, e) over [begin, end) on the calling thread.
template <class F>
void parallelFor(size_t begin, size_t end, size_t, F f) {
    if (end > begin) f(begin, end);
}

}  // namespace cudacpu

#endif  // QUORVEX_CUDA_KERNEL_H
