// AffineKernels.h - row kernels of flip, flop and rotation by 180 degrees; each handles one
// destination row over the image width only (never the padding of either pitch)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>
#include "core_common/RowIsa.h"
#include "core_common/VectorIsa.h"

// Row loops compiled for the base set and for AVX2 on the x86 host build, picked at load; under
// nvcc the plain loops, callable from kernels on both sides.
#if defined(__CUDACC__)
#define AFFINE_ROW_SIMD __host__ __device__
#elif LUMO_X86_CLONES
#define AFFINE_ROW_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define AFFINE_ROW_SIMD
#endif

#if LUMO_X86
#include <immintrin.h>
#define AFFINE_RGB_SSSE3 1
#endif
#if LUMO_NEON
#include <arm_neon.h>
#define AFFINE_RGB_NEON 1
#endif

namespace affine {

#if defined(AFFINE_RGB_SSSE3)
// Sixteen RGB pixels (48 bytes) reversed: output byte j takes source byte 3 (15 - j / 3) + j % 3.
// Mask [o][i] selects, for output vector o, the bytes that come from source vector i.
struct RgbReverseMasks {
    alignas(16) signed char m[3][3][16];
    constexpr RgbReverseMasks() : m() {
        for (int o = 0; o < 3; ++o)
            for (int i = 0; i < 3; ++i)
                for (int b = 0; b < 16; ++b) {
                    const int j = 16 * o + b;
                    const int from = 3 * (15 - j / 3) + j % 3;
                    m[o][i][b] = static_cast<signed char>(from / 16 == i ? from % 16 : -1);
                }
    }
};

__attribute__((target("ssse3"))) inline int ReverseRgbSsse3(const unsigned char* s, unsigned char* d, int n) {
    static constexpr RgbReverseMasks kMasks{};
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const unsigned char* src = s + 3 * (n - 16 - x);
        // The row is read backwards: ask for the lines a few steps ahead.
        _mm_prefetch(reinterpret_cast<const char*>(src) - 384, _MM_HINT_T0);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        for (int o = 0; o < 3; ++o) {
            const __m128i ma = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[o][0]));
            const __m128i mb = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[o][1]));
            const __m128i mc = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.m[o][2]));
            const __m128i v =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)), _mm_shuffle_epi8(c, mc));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x + 16 * o), v);
        }
    }
    return x;
}
#endif

#if defined(AFFINE_RGB_NEON)
// Sixteen RGB pixels (48 bytes) reversed: split into three byte planes by the structure load,
// each plane reversed (bytes within its halves, then the halves exchanged), interleaved again by
// the structure store.
inline int ReverseRgbNeon(const unsigned char* s, unsigned char* d, int n) {
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8x16x3_t v = vld3q_u8(s + 3 * (n - 16 - x));
        uint8x16x3_t r;
        for (int c = 0; c < 3; ++c) {
            const uint8x16_t halves = vrev64q_u8(v.val[c]);
            r.val[c] = vextq_u8(halves, halves, 8);
        }
        vst3q_u8(d + 3 * x, r);
    }
    return x;
}
#endif

// One row mirrored: destination pixel x takes source pixel n - 1 - x (Bytes a pixel). The AVX2
// form reverses three-byte pixels sixteen at a step with byte shuffles, the NEON form sixteen at a
// step by structure loads and stores.
template <int Bytes, filters::RowIsa Isa = filters::RowIsa::Scalar>
AFFINE_ROW_SIMD inline void MirrorRow(const unsigned char* __restrict s, unsigned char* __restrict d, int n) {
    if (Bytes == 3) {
        int x = 0;
#if defined(AFFINE_RGB_SSSE3)
        if constexpr (Isa >= filters::RowIsa::Avx2) x = ReverseRgbSsse3(s, d, n);
#endif
#if defined(AFFINE_RGB_NEON)
        if constexpr (Isa == filters::RowIsa::Neon) x = ReverseRgbNeon(s, d, n);
#endif
        for (; x < n; ++x) {
            const int from = 3 * (n - 1 - x);
            d[3 * x] = s[from];
            d[3 * x + 1] = s[from + 1];
            d[3 * x + 2] = s[from + 2];
        }
    } else if (Bytes == 2) {
        const uint16_t* __restrict sp = reinterpret_cast<const uint16_t*>(s);
        uint16_t* __restrict dp = reinterpret_cast<uint16_t*>(d);
        for (int x = 0; x < n; ++x) dp[x] = sp[n - 1 - x];
    } else {
        for (int x = 0; x < n; ++x) d[x] = s[n - 1 - x];
    }
}

}  // namespace affine

// Destination row y takes source row h - 1 - y.
struct FlipRowKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    size_t rowBytes;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const unsigned char* s = src + size_t(height - 1u - y) * srcPitch;
        unsigned char* d = dst + size_t(y) * dstPitch;
        memcpy(d, s, rowBytes);
    }
};

// Flop (Rotate = false): destination pixel x of row y takes source pixel w - 1 - x of row y.
// Rotation 180 (Rotate = true): the same from source row h - 1 - y. `Pixel` is 1, 2 or 3 bytes;
// `Isa` the row's instruction-set form.
template <class Pixel, bool Rotate, filters::RowIsa Isa = filters::RowIsa::Scalar>
struct MirrorRowKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const int n = int(width);
        const unsigned char* __restrict s = src + size_t(Rotate ? height - 1u - y : y) * srcPitch;
        unsigned char* __restrict d = dst + size_t(y) * dstPitch;
        affine::MirrorRow<int(sizeof(Pixel)), Isa>(s, d, n);
    }
};
