// HostIsa.h - which processor the host code of the tree is compiled for: the one place the
// compiler's x86 macros are tested. The device-layer stand-ins include it from here; the SDK and
// the libraries built on it see the same macros through core_common/VectorIsa.h. Each only decides
// which forms of a loop exist in a build; every form writes the bytes of the plain one.
#pragma once

// An x86 processor, 32 or 64 bits, whoever compiles (nvcc's passes too): spin-wait hints and
// streaming stores.
#if defined(__x86_64__) || defined(__i386__)
#define LUMO_X86_ANY 1
#else
#define LUMO_X86_ANY 0
#endif

// x86-64, whoever compiles.
#if defined(__x86_64__)
#define LUMO_X86_64 1
#else
#define LUMO_X86_64 0
#endif

// x86-64 host code compiled by GCC or clang (neither pass of nvcc): intrinsics in functions that
// carry their own target attributes, chosen at run time by what the processor offers.
#if LUMO_X86_64 && defined(__GNUC__) && !defined(__CUDACC__)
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

// aarch64 host code compiled by GCC or clang (neither pass of nvcc): Advanced SIMD (NEON) is part
// of every processor of the architecture, so its forms need no run-time choice.
#if defined(__aarch64__) && defined(__GNUC__) && !defined(__CUDACC__)
#define LUMO_NEON 1
#else
#define LUMO_NEON 0
#endif
