// RowIsa.h - the instruction-set forms of the SDK's CPU kernels and the choice among them, made
// once per function from what the processor offers; a launcher runs the kernel instance compiled
// for that form, so no kernel body asks the processor.
#pragma once

#include <type_traits>

#include "core_common/VectorIsa.h"

namespace filters {

// What the processor (and the system's saved vector state) offers, asked once per feature; none
// of it outside the x86 host build.
#if LUMO_X86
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

// The forms of a row function. On x86-64 each uses the instructions of the ones before it and
// more: the scalar form, AVX2, AVX-512, and AVX-512 with the later extensions a function's fastest
// rows use. On aarch64 there is the scalar form and NEON. Each function asks once which of its
// forms the host has (its own features per form); a launcher then runs the kernel instance of
// that form (WithRowIsa), so no kernel body asks the processor. Every form writes the scalar
// form's bytes.
enum class RowIsa : unsigned { Scalar = 0, Avx2 = 1, Avx512 = 2, Avx512Ext = 3, Neon = 4 };

// `a >= b`: form a has every instruction form b uses. The x86 forms are a ladder; NEON is beside
// it, above the scalar form only, so a test such as `I >= RowIsa::Avx2` is false for NEON and
// `I < RowIsa::Avx512` ("lacks AVX-512") true.
constexpr bool operator>=(RowIsa a, RowIsa b) {
    if (b == RowIsa::Scalar || a == b) return true;
    if (a == RowIsa::Neon || b == RowIsa::Neon) return false;
    return static_cast<unsigned>(a) >= static_cast<unsigned>(b);
}
constexpr bool operator<=(RowIsa a, RowIsa b) { return b >= a; }
constexpr bool operator>(RowIsa a, RowIsa b) { return a >= b && a != b; }
constexpr bool operator<(RowIsa a, RowIsa b) { return !(a >= b); }
template <RowIsa I>
using RowIsaTag = std::integral_constant<RowIsa, I>;

// The highest form whose features, and those of every form below it, the host has; NEON on
// aarch64.
inline RowIsa PickRowIsa(bool avx2, bool avx512, bool ext) {
#if LUMO_NEON
    (void)avx2, (void)avx512, (void)ext;
    return RowIsa::Neon;
#else
    if (!avx2) return RowIsa::Scalar;
    if (!avx512) return RowIsa::Avx2;
    return ext ? RowIsa::Avx512Ext : RowIsa::Avx512;
#endif
}

// Calls f(RowIsaTag<form>()) with `isa` as a compile-time form, at most `Top` (the function's
// highest form); the aarch64 host build has the NEON form of every function with vector forms,
// other builds the scalar form alone.
template <RowIsa Top = RowIsa::Avx512Ext, class F>
inline void WithRowIsa(RowIsa isa, F&& f) {
#if LUMO_X86
    if constexpr (Top >= RowIsa::Avx512Ext)
        if (isa >= RowIsa::Avx512Ext) return f(RowIsaTag<RowIsa::Avx512Ext>());
    if constexpr (Top >= RowIsa::Avx512)
        if (isa >= RowIsa::Avx512) return f(RowIsaTag<RowIsa::Avx512>());
    if constexpr (Top >= RowIsa::Avx2)
        if (isa >= RowIsa::Avx2) return f(RowIsaTag<RowIsa::Avx2>());
#elif LUMO_NEON
    if constexpr (Top != RowIsa::Scalar)
        if (isa == RowIsa::Neon) return f(RowIsaTag<RowIsa::Neon>());
#else
    (void)isa;
#endif
    f(RowIsaTag<RowIsa::Scalar>());
}

}  // namespace filters
