// cuda_kernel.h - the kernel model on a CUDA device: the same function objects, launched through one
// __global__ trampoline per launch shape
#ifndef QUORVEX_CUDA_KERNEL_H
#define QUORVEX_CUDA_KERNEL_H

// This header takes the place of the CPU device layer's cuda_kernel.h in the GPU build. Kernels
// are the same function objects (plain data members, a call operator marked LUMO_DEVICE); the
// launch helpers keep their signatures and turn into real kernel launches on the stream:
//   launchPixels  k(x, y) over width x height
//   launchRows    k(y) over the rows
//   launchItems   k(i) over 0 <= i < count
//   launchBlocks  k(blockIdx) once per block of the grid
// The trampolines map CUDA's thread index onto the functor's domain with grid-stride loops, so the
// whole domain is covered whatever configuration the caller computed (as on the CPU device). The
// configuration itself is checked by the runtime: a launch with an invalid grid or block, too much
// shared memory or a bad stream fails with the runtime's status, which is also the thread's last
// error (cudaGetLastError). A block kernel does a whole block's work in one call (it loops over the
// block's threads itself), so it runs on one thread per block; its block shape is checked against
// the device's limits before the launch. Host passes (LUMO_HOST_PASS) are not compiled here and
// their launches are refused with cudaErrorNotSupported; kHostPasses tells the SDK to pick the
// staged kernels instead.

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

#ifdef __CUDACC__

namespace detail {

template <class K>
__global__ void pixelTrampoline(const K k, unsigned width, unsigned height) {
    const unsigned x0 = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned xStep = gridDim.x * blockDim.x;
    // y and z of the configuration together count rows, so no thread repeats another's pixels.
    const unsigned y0 =
        (blockIdx.z * gridDim.y + blockIdx.y) * (blockDim.y * blockDim.z) + threadIdx.z * blockDim.y + threadIdx.y;
    const unsigned yStep = gridDim.y * gridDim.z * blockDim.y * blockDim.z;
    for (unsigned y = y0; y < height; y += yStep)
        for (unsigned x = x0; x < width; x += xStep) k(x, y);
}

// The thread's index among all threads of the launch and their count.
__device__ inline size_t linearThread() {
    const size_t block = (size_t(blockIdx.z) * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const size_t perBlock = size_t(blockDim.x) * blockDim.y * blockDim.z;
    return block * perBlock + (size_t(threadIdx.z) * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
}

__device__ inline size_t threadTotal() {
    return size_t(gridDim.x) * gridDim.y * gridDim.z * blockDim.x * blockDim.y * blockDim.z;
}

template <class K>
__global__ void rowTrampoline(const K k, unsigned rows) {
    const size_t step = threadTotal();
    for (size_t y = linearThread(); y < rows; y += step) k(unsigned(y));
}

template <class K>
__global__ void itemTrampoline(const K k, size_t count) {
    const size_t step = threadTotal();
    for (size_t i = linearThread(); i < count; i += step) k(i);
}

template <class K>
__global__ void blockTrampoline(const K k) {
    k(dim3(blockIdx.x, blockIdx.y, blockIdx.z));
}

// The device's limits on a block's shape (the same on every supported architecture).
inline bool blockFits(dim3 block) {
    return block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
           size_t(block.x) * block.y * block.z <= 1024;
}

inline cudaError_t launched() { return cudaPeekAtLastError(); }

}  // namespace detail

template <class K>
cudaError_t launchPixels(dim3 grid, dim3 block, cudaStream_t stream, unsigned width, unsigned height, const K& k) {
    if constexpr (detail::IsHostPass<K>::value) {
        return cudaErrorNotSupported;
    } else {
        detail::pixelTrampoline<K><<<grid, block, 0, stream>>>(k, width, height);
        return detail::launched();
    }
}

template <class K>
cudaError_t launchRows(dim3 grid, dim3 block, cudaStream_t stream, unsigned rows, const K& k) {
    if constexpr (detail::IsHostPass<K>::value) {
        return cudaErrorNotSupported;
    } else {
        detail::rowTrampoline<K><<<grid, block, 0, stream>>>(k, rows);
        return detail::launched();
    }
}

template <class K>
cudaError_t launchBlocks(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, const K& k) {
    // A block shape the device refuses goes to the runtime as it is, which fails the launch with
    // its own status; a valid one runs the block's work on one thread.
    if constexpr (detail::IsHostPass<K>::value) {
        return cudaErrorNotSupported;
    } else {
        detail::blockTrampoline<K><<<grid, detail::blockFits(block) ? dim3(1) : block, sharedBytes, stream>>>(k);
        return detail::launched();
    }
}

template <class K>
cudaError_t launchBlocks(dim3 grid, dim3 block, cudaStream_t stream, const K& k) {
    return launchBlocks(grid, block, 0, stream, k);
}

template <class K>
cudaError_t launchItems(dim3 grid, dim3 block, cudaStream_t stream, size_t count, const K& k) {
    if constexpr (detail::IsHostPass<K>::value) {
        return cudaErrorNotSupported;
    } else {
        detail::itemTrampoline<K><<<grid, block, 0, stream>>>(k, count);
        return detail::launched();
    }
}

#else  // !__CUDACC__

// A translation unit that launches kernels is compiled by nvcc in the GPU build (the build finds
// them); one that reaches a launch helper through the host compiler is a build error, never a
// silent host loop.
namespace detail {
template <class K>
struct NeedsNvcc {
    static constexpr bool value = sizeof(K) == 0;
};
}  // namespace detail

template <class K>
cudaError_t launchPixels(dim3, dim3, cudaStream_t, unsigned, unsigned, const K&) {
    static_assert(detail::NeedsNvcc<K>::value, "kernel launches are compiled by nvcc in the GPU build");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchRows(dim3, dim3, cudaStream_t, unsigned, const K&) {
    static_assert(detail::NeedsNvcc<K>::value, "kernel launches are compiled by nvcc in the GPU build");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchBlocks(dim3, dim3, size_t, cudaStream_t, const K&) {
    static_assert(detail::NeedsNvcc<K>::value, "kernel launches are compiled by nvcc in the GPU build");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchBlocks(dim3, dim3, cudaStream_t, const K&) {
    static_assert(detail::NeedsNvcc<K>::value, "kernel launches are compiled by nvcc in the GPU build");
    return cudaErrorNotSupported;
}
template <class K>
cudaError_t launchItems(dim3, dim3, cudaStream_t, size_t, const K&) {
    static_assert(detail::NeedsNvcc<K>::value, "kernel launches are compiled by nvcc in the GPU build");
    return cudaErrorNotSupported;
}

#endif  // __CUDACC__

// Host-side loop of other stand-ins: f(b, e) over [begin, end) on the calling thread.
template <class F>
void parallelFor(size_t begin, size_t end, size_t, F f) {
    if (end > begin) f(begin, end);
}

}  // namespace cudacpu

#endif  // QUORVEX_CUDA_KERNEL_H
