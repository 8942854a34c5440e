// VectorIsa.h - where the SDK's hand-written x86 vector code is compiled: the one guard every
// vector file tests. Whatever is compiled, every form writes the bytes of the plain form; these
// only decide which forms exist in a build.
#pragma once

// x86-64 host code compiled by GCC or clang (neither pass of nvcc): intrinsics in functions that
// carry their own target attributes, chosen at run time by what the processor offers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define LUMO_X86 1
#else
#define LUMO_X86 0
#endif

// The same by GCC alone: files compiled once more under `#pragma GCC target` for a wider
// instruction set.
#if LUMO_X86 && !defined(__clang__)
#define LUMO_X86_GCC 1
#else
#define LUMO_X86_GCC 0
#endif

// Functions cloned per instruction set and resolved when the library loads (target_clones), by
// GCC outside the sanitizer builds.
#if LUMO_X86_GCC && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define LUMO_X86_CLONES 1
#else
#define LUMO_X86_CLONES 0
#endif
