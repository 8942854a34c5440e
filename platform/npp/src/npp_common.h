// npp_common.h - what every NPP function of the stand-in shares: argument checks, the stream,
// row launches of the fused passes and the kernels' configuration
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include "../../HostIsa.h"
#include "npp.h"
#include "npp_pixel.h"

// Hot row loops are compiled for the base instruction set and for AVX2; the loader picks the
// form the processor runs (both give the same results: integer and float steps are the same).
// Sanitized builds take the base form only: the compiler instruments the form-picking resolvers
// too, and the loader runs them while relocating the library, before the sanitizer runtime is set
// up (ThreadSanitizer's function-entry hook then faults at load).
#if LUMO_X86_64 && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define NPP_HOT_ROW __attribute__((target_clones("avx2", "default")))
#else
#define NPP_HOT_ROW
#endif

namespace nppcpu {

cudaStream_t stream();

// True when the processor runs AVX2; checked once at the first call (a plain check, so sanitized builds run it too).
inline bool haveAvx2() {
#if LUMO_X86_64
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// The instruction-set forms of the stand-in's vector rows, each using the ones before it: a
// function picks its form once, and a launch runs the row functor compiled for that form, so no
// row asks the processor. Every form writes the plain form's bytes.
enum class RowForm { Plain = 0, Avx2 = 1, Avx512 = 2 };
template <RowForm F>
struct RowFormTag {
    static constexpr RowForm value = F;
};

// Returns f(RowFormTag<form>()) with `form` as a compile-time form, at most `Top` (the highest
// form the function has).
template <RowForm Top = RowForm::Avx512, class F>
inline auto withRowForm(RowForm form, F&& f) {
    if constexpr (Top >= RowForm::Avx512)
        if (form >= RowForm::Avx512) return f(RowFormTag<RowForm::Avx512>());
    if constexpr (Top >= RowForm::Avx2)
        if (form >= RowForm::Avx2) return f(RowFormTag<RowForm::Avx2>());
    return f(RowFormTag<RowForm::Plain>());
}

// True when every byte of `rows` rows of `rowBytes` bytes, `step` apart, lies in device or
// managed memory (checked at the first and the last byte of the span).
bool deviceSpan(const void* base, long long step, long long rows, long long rowBytes);

// The usual image check: pointer, region, step and memory. `rowBytes` is the bytes of one
// row of the image region the function touches.
NppStatus checkImage(const void* p, int step, int width, int height, int bytesPerPixel);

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

// The status of a kernel's launch; a failed launch leaves no last error behind.
inline NppStatus launchStatus(cudaError_t e) {
    if (e == cudaSuccess) return NPP_SUCCESS;
    (void)cudaGetLastError();
    return NPP_CUDA_KERNEL_EXECUTION_ERROR;
}

// The kernels' configuration: blocks of 32 x 8 threads, a thread per pixel of a width x height region.
constexpr unsigned kBlockX = 32, kBlockY = 8;
inline dim3 pixelBlock() { return dim3(kBlockX, kBlockY, 1); }
inline dim3 pixelGrid(int width, int height) {
    return dim3((unsigned(width) + kBlockX - 1) / kBlockX, (unsigned(height) + kBlockY - 1) / kBlockY, 1);
}

}  // namespace nppcpu
