// FilterKernelCommon.h - pieces shared by the filter kernels and launchers: rounding of float
// results to samples, grid arithmetic and the row launch on the calling thread's stream
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include "FilterPasses.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"
#include "core_common/VectorIsa.h"

// Row pointers of a kernel do not alias one another (a filter never writes its own source).
#define LUMO_RESTRICT __restrict__

// Row functions of the host build are also compiled for wider vector units and picked at load
// time by what the processor offers; every variant computes bit for bit the same result (no
// fused multiply-add: each float operation rounds on its own). Under nvcc the rows are the plain
// loops, callable from kernels on both sides.
#if defined(__CUDACC__)
#define LUMO_ROW_SIMD __host__ __device__
#elif LUMO_X86_CLONES
#define LUMO_ROW_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define LUMO_ROW_SIMD
#endif

// Hand-written vector forms of the hottest rows (x86 host build only); each has a scalar form
// that is its reference and computes bit for bit the same result.
#if LUMO_X86
#define LUMO_ROW_X86 1
#include <immintrin.h>
#else
#define LUMO_ROW_X86 0
#endif

namespace filters {

// What the processor (and the system's saved vector state) offers, asked once per feature; none
// of it outside the x86 host build.
#if LUMO_ROW_X86
#define LUMO_HOST_HAS(feature) (__builtin_cpu_supports(feature) != 0)
#else
#define LUMO_HOST_HAS(feature) false
#endif
#define LUMO_HOST_FEATURE(name, feature)                \
    inline bool name() {                                \
        static const bool has = LUMO_HOST_HAS(feature); \
        return has;                                     \
    }
LUMO_HOST_FEATURE(HostHasAvx2, "avx2")
LUMO_HOST_FEATURE(HostHasFma, "fma")
LUMO_HOST_FEATURE(HostHasAvx512, "avx512f")
LUMO_HOST_FEATURE(HostHasAvx512Bw, "avx512bw")
LUMO_HOST_FEATURE(HostHasAvx512Dq, "avx512dq")
LUMO_HOST_FEATURE(HostHasAvx512Vl, "avx512vl")
LUMO_HOST_FEATURE(HostHasAvx512Vnni, "avx512vnni")
LUMO_HOST_FEATURE(HostHasAvx512Vbmi, "avx512vbmi")
LUMO_HOST_FEATURE(HostHasAvx512Vbmi2, "avx512vbmi2")
#undef LUMO_HOST_FEATURE
#undef LUMO_HOST_HAS

// The forms of a row function, each using the instructions of the ones before it and more: the
// scalar form, AVX2, AVX-512, and AVX-512 with the later extensions a function's fastest rows
// use. Each function asks once which of its forms the host has (its own features per form); a
// launcher then runs the kernel instance of that form (WithRowIsa), so no kernel body asks the
// processor. Every form writes the scalar form's bytes.
enum class RowIsa : unsigned { Scalar = 0, Avx2 = 1, Avx512 = 2, Avx512Ext = 3 };
template <RowIsa I>
using RowIsaTag = std::integral_constant<RowIsa, I>;

// The highest form whose features, and those of every form below it, the host has.
inline RowIsa PickRowIsa(bool avx2, bool avx512, bool ext) {
    if (!avx2) return RowIsa::Scalar;
    if (!avx512) return RowIsa::Avx2;
    return ext ? RowIsa::Avx512Ext : RowIsa::Avx512;
}

// The form a launch runs: the function's form on this host, or the scalar form while
// SetScalarRows asks for it.
inline RowIsa LaunchRowIsa(RowIsa best) { return UseVectorRows() ? best : RowIsa::Scalar; }

// Calls f(RowIsaTag<form>()) with `isa` as a compile-time form, at most `Top` (the function's
// highest form); outside the x86 host build only the scalar form exists.
template <RowIsa Top = RowIsa::Avx512Ext, class F>
inline void WithRowIsa(RowIsa isa, F&& f) {
#if LUMO_ROW_X86
    if constexpr (Top >= RowIsa::Avx512Ext)
        if (isa >= RowIsa::Avx512Ext) return f(RowIsaTag<RowIsa::Avx512Ext>());
    if constexpr (Top >= RowIsa::Avx512)
        if (isa >= RowIsa::Avx512) return f(RowIsaTag<RowIsa::Avx512>());
    if constexpr (Top >= RowIsa::Avx2)
        if (isa >= RowIsa::Avx2) return f(RowIsaTag<RowIsa::Avx2>());
#else
    (void)isa;
#endif
    f(RowIsaTag<RowIsa::Scalar>());
}

// A float result as a sample: add 0.5, truncate toward zero, saturate to [0, maxValue]. A NaN
// gives 0. Written with plain comparisons so that row loops vectorise.
__host__ __device__ inline int RoundSaturate(float v, float maxValue) {
    v = v + 0.5f;
    v = v > 0.0f ? v : 0.0f;
    v = v < maxValue ? v : maxValue;
    return static_cast<int>(v);
}

constexpr unsigned CeilDiv(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

// Row `y` of an image of `pitch` bytes per row.
template <class T>
__host__ __device__ inline T* Row(T* base, size_t pitchBytes, unsigned y) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) + pitchBytes * y);
}

// A plane handed to a launcher must have a pitch that is a whole number of 32-bit words and
// holds the `rowBytes` a kernel touches in each row; anything else is an internal fault.
inline void CheckRowGeometry(const void* plane, unsigned pitch, uint64_t rowBytes) {
    if (plane == nullptr || pitch % 4 != 0 || pitch < rowBytes) LUMO_THROW(LUMO_INTERNAL_ERROR);
}

// Queues `kernel` over `rows` rows on the calling thread's default stream with the launch
// geometry the caller computed. An empty image launches nothing. The caller checks the launch
// with LogCudaError.
template <class K>
inline void LaunchRows(dim3 grid, dim3 block, unsigned rows, const K& kernel) {
    if (rows == 0 || grid.x == 0 || grid.y == 0) return;
    (void)cudacpu::launchRows(grid, block, GetDefaultStream(), rows, kernel);
}

}  // namespace filters
