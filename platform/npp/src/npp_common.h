// npp_common.h - what every NPP function of the stand-in shares: argument checks, the stream,
// rounding and saturation, and row launches on the device layer's workers
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include "npp.h"

// Hot row loops are compiled for the base instruction set and for AVX2; the loader picks the
// form the processor runs (both give the same results: integer and float steps are the same).
// Sanitized builds take the base form only: the compiler instruments the form-picking resolvers
// too, and the loader runs them while relocating the library, before the sanitizer runtime is set
// up (ThreadSanitizer's function-entry hook then faults at load).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NPP_HOT_ROW __attribute__((target_clones("avx2", "default")))
#else
#define NPP_HOT_ROW
#endif

namespace nppcpu {

cudaStream_t stream();

// True when the processor runs AVX2; checked once at the first call (a plain check, so sanitized builds run it too).
inline bool haveAvx2() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// True when every byte of `rows` rows of `rowBytes` bytes, `step` apart, lies in device or
// managed memory (checked at the first and the last byte of the span).
bool deviceSpan(const void* base, long long step, long long rows, long long rowBytes);

// The usual image check: pointer, region, step and memory. `rowBytes` is the bytes of one
// row of the image region the function touches.
NppStatus checkImage(const void* p, int step, int width, int height, int bytesPerPixel);

template <class T>
inline T saturate(float v);

// Rounded to nearest and clamped in integers, so row loops vectorise. Values beyond the int
// range (only from a kernel that is not finite) first meet the float clamp.
template <>
inline Npp8u saturate<Npp8u>(float v) {
    v = v < 1e9f ? v : 1e9f;
    int i = static_cast<int>(v + 0.5f);
    i = i > 0 ? i : 0;
    return static_cast<Npp8u>(i < 255 ? i : 255);
}

template <>
inline Npp16u saturate<Npp16u>(float v) {
    v = v < 1e9f ? v : 1e9f;
    int i = static_cast<int>(v + 0.5f);
    i = i > 0 ? i : 0;
    return static_cast<Npp16u>(i < 65535 ? i : 65535);
}

// Runs k(y) for every row on the NPP stream; a launch failure is the kernel error status.
template <class K>
inline NppStatus runRows(unsigned rows, const K& k) {
    if (rows == 0) return NPP_SUCCESS;
    const dim3 block(256, 1, 1);
    const dim3 grid(1, rows, 1);
    const cudaError_t e = cudacpu::launchRows(grid, block, stream(), rows, k);
    if (e != cudaSuccess) {
        (void)cudaGetLastError();
        return NPP_CUDA_KERNEL_EXECUTION_ERROR;
    }
    return NPP_SUCCESS;
}

inline int clampIndex(long long i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : static_cast<int>(i)); }

template <class T>
inline const T* rowPtr(const T* base, long long step, long long y) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(base) + y * step);
}

template <class T>
inline T* rowPtr(T* base, long long step, long long y) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(base) + y * step);
}

}  // namespace nppcpu
