// BaseColorCorrectionKernels.h - colour-matrix kernels: inputs limited to their white levels,
// a 3 x 4 matrix in 32-bit float (column 3 an offset subtracted), rounded and saturated
#pragma once

#include <cstdint>

#include <cuda_model.h>

#include "ByteRowsAvx2.h"
#include "ByteRowsAvx512.h"
#include "FilterKernelCommon.h"

namespace filters {

__host__ __device__ inline float MinFloat(float a, float b) { return a < b ? a : b; }

// An input sample of a colour format limited to its channel's white level, as a float.
// min(float(x), float(w)) equals float(min(x, w)): the conversion keeps the order.
__host__ __device__ inline float WhiteLimited(uint32_t sample, float white) {
    return MinFloat(float(int(sample)), white);
}

// One output channel of the matrix: c0 r + c1 g + c2 b - c3, rounded and saturated.
__host__ __device__ inline int MatrixChannel(float c0, float c1, float c2, float c3, float r, float g, float b,
                                             float maxValue) {
    return RoundSaturate(c0 * r + c1 * g + c2 * b - c3, maxValue);
}

// A gray sample: gain x - offset, rounded and saturated.
__host__ __device__ inline int GraySample(uint32_t x, float gain, float offset, float maxValue) {
    return RoundSaturate(gain * float(int(x)) - offset, maxValue);
}

}  // namespace filters

namespace filters {

// One RGB8 row of n pixels.
LUMO_ROW_SIMD inline void ColorRow8(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, unsigned n,
                                    const float* m, const int* white) {
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    const float m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
    const float m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11];
    const float wr = float(white[0]), wg = float(white[1]), wb = float(white[2]);
    for (unsigned p = 0; p < n; ++p) {
        const float r = WhiteLimited(s[3 * p], wr);
        const float g = WhiteLimited(s[3 * p + 1], wg);
        const float b = WhiteLimited(s[3 * p + 2], wb);
        d[3 * p] = uint8_t(MatrixChannel(m0, m1, m2, m3, r, g, b, 255.0f));
        d[3 * p + 1] = uint8_t(MatrixChannel(m4, m5, m6, m7, r, g, b, 255.0f));
        d[3 * p + 2] = uint8_t(MatrixChannel(m8, m9, m10, m11, r, g, b, 255.0f));
    }
}

#if LUMO_ROW_NEON
// Four samples of a channel as floats: lanes 4 Q .. 4 Q + 3 of sixteen bytes.
template <int Q>
inline float32x4_t BytesAsFloats(uint8x16_t v) {
    const uint16x8_t half = Q < 2 ? vmovl_u8(vget_low_u8(v)) : vmovl_high_u8(v);
    return vcvtq_f32_u32(Q % 2 == 0 ? vmovl_u16(vget_low_u16(half)) : vmovl_high_u16(half));
}

// One output channel of four pixels, in the plain row's order of operations, each rounded on its
// own (this build forms no fused multiply-adds), plus 0.5 and truncated; the saturation is left
// to the narrowing, which gives what RoundSaturate gives: the conversion takes a NaN or a
// negative value to 0 and the narrowing limits it to 255.
inline uint32x4_t MatrixTruncated4(float32x4_t r, float32x4_t g, float32x4_t b, const float* row) {
    float32x4_t v = vaddq_f32(vmulq_n_f32(r, row[0]), vmulq_n_f32(g, row[1]));
    v = vsubq_f32(vaddq_f32(v, vmulq_n_f32(b, row[2])), vdupq_n_f32(row[3]));
    return vcvtq_u32_f32(vaddq_f32(v, vdupq_n_f32(0.5f)));
}

// Sixteen truncated results as saturated bytes.
inline uint8x16_t SaturatedBytes(uint32x4_t q0, uint32x4_t q1, uint32x4_t q2, uint32x4_t q3) {
    const uint16x8_t lo = vqmovn_high_u32(vqmovn_u32(q0), q1), hi = vqmovn_high_u32(vqmovn_u32(q2), q3);
    return vqmovn_high_u16(vqmovn_u16(lo), hi);
}

// NEON form of the RGB8 row, sixteen pixels a step: the channels apart by one structure load,
// widened to floats and limited to their white levels, the three output channels computed as in
// the plain row and put back together by one structure store; the last pixels go through the
// plain row.
inline void ColorRow8Neon(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, unsigned n, const float* m,
                          const int* white) {
    const float32x4_t wr = vdupq_n_f32(float(white[0]));
    const float32x4_t wg = vdupq_n_f32(float(white[1]));
    const float32x4_t wb = vdupq_n_f32(float(white[2]));
    unsigned p = 0;
    for (; p + 16 <= n; p += 16) {
        const uint8x16x3_t in = vld3q_u8(s + 3 * p);
        const float32x4_t r[4] = {vminq_f32(BytesAsFloats<0>(in.val[0]), wr),
                                  vminq_f32(BytesAsFloats<1>(in.val[0]), wr),
                                  vminq_f32(BytesAsFloats<2>(in.val[0]), wr),
                                  vminq_f32(BytesAsFloats<3>(in.val[0]), wr)};
        const float32x4_t g[4] = {vminq_f32(BytesAsFloats<0>(in.val[1]), wg),
                                  vminq_f32(BytesAsFloats<1>(in.val[1]), wg),
                                  vminq_f32(BytesAsFloats<2>(in.val[1]), wg),
                                  vminq_f32(BytesAsFloats<3>(in.val[1]), wg)};
        const float32x4_t b[4] = {vminq_f32(BytesAsFloats<0>(in.val[2]), wb),
                                  vminq_f32(BytesAsFloats<1>(in.val[2]), wb),
                                  vminq_f32(BytesAsFloats<2>(in.val[2]), wb),
                                  vminq_f32(BytesAsFloats<3>(in.val[2]), wb)};
        uint8x16x3_t out;
        for (int c = 0; c < 3; ++c) {
            const float* row = m + 4 * c;
            out.val[c] =
                SaturatedBytes(MatrixTruncated4(r[0], g[0], b[0], row), MatrixTruncated4(r[1], g[1], b[1], row),
                               MatrixTruncated4(r[2], g[2], b[2], row), MatrixTruncated4(r[3], g[3], b[3], row));
        }
        vst3q_u8(d + 3 * p, out);
    }
    ColorRow8(s + 3 * p, d + 3 * p, n - p, m, white);
}
#endif

// The RGB8 row's form on this host, asked once: AVX2, or AVX-512 with byte permutations (NEON
// on aarch64).
inline RowIsa ColorRow8Isa() {
    static const RowIsa isa =
        PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw() && HostHasAvx512Vbmi(), false);
    return isa;
}

// The RGB8 row in form I: AVX-512 (its steps, then AVX2's), AVX2 or NEON, the last pixels by the
// plain row; or the plain row alone (which the compiler leaves scalar).
template <RowIsa I>
__host__ __device__ inline void ColorRow8Form(const uint8_t* s, uint8_t* d, unsigned n, const float* m,
                                              const int* white) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx2) {
        unsigned p = 0;
        if constexpr (I >= RowIsa::Avx512) p = ColorRow8Avx512(s, d, n, m, white);
        p += ColorRow8Avx2(s + 3 * p, d + 3 * p, n - p, m, white);
        ColorRow8(s + 3 * p, d + 3 * p, n - p, m, white);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        ColorRow8Neon(s, d, n, m, white);
        return;
    }
#endif
    ColorRow8(s, d, n, m, white);
}

}  // namespace filters

// RGB8, interleaved: groups of 4 pixels (3 words); the row ends at its last pixel, since a
// group can reach past a row's pitch. The rows in form I.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, filters::RowIsa I = filters::RowIsa::Scalar>
struct BaseColorCorrectionKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;  // pixels
    unsigned height;
    const float* matrix;
    const int* whiteLevel;

    __host__ __device__ void operator()(unsigned y) const {
        filters::ColorRow8Form<I>(reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y),
                                  reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y), width, matrix, whiteLevel);
    }
};

namespace filters {

// One gray row of n samples: gain * x - offset.
template <unsigned Max, class Sample>
LUMO_ROW_SIMD inline void GrayRow(const Sample* LUMO_RESTRICT s, Sample* LUMO_RESTRICT d, unsigned n, float gain,
                                  float offset) {
    for (unsigned x = 0; x < n; ++x) d[x] = Sample(GraySample(s[x], gain, offset, float(Max)));
}

}  // namespace filters

// I8: four samples a word; gain m[0][0], offset m[0][3].
template <lumoSurfaceFormat_t Format, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct ColorCorrectionGray8Kernel {
    const uint32_t* src;
    unsigned srcPitch;
    uint32_t* dst;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;

    __host__ __device__ void operator()(unsigned y) const {
        filters::GrayRow<255u>(reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y),
                               reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y), words * 4, matrix[0], matrix[3]);
    }
};

// I12, I16: two samples a word; I12 results are limited to 4095.
template <class Trait, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct ColorCorrectionGray16Kernel {
    const uint32_t* src;
    unsigned srcPitch;
    uint32_t* dst;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;

    __host__ __device__ void operator()(unsigned y) const {
        filters::GrayRow<Trait::maxValue>(reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y),
                                          reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y), words * 2, matrix[0],
                                          matrix[3]);
    }
};

namespace filters {

// One output plane from the clamped inputs of a chunk.
LUMO_ROW_SIMD inline void MatrixRowOut(const float* LUMO_RESTRICT r, const float* LUMO_RESTRICT g,
                                       const float* LUMO_RESTRICT b, uint16_t* LUMO_RESTRICT d, unsigned n, float c0,
                                       float c1, float c2, float c3, float maxValue) {
    for (unsigned x = 0; x < n; ++x) d[x] = uint16_t(MatrixChannel(c0, c1, c2, c3, r[x], g[x], b[x], maxValue));
}

// The inputs of a chunk as floats, each limited to its white level (12-bit samples by their
// low 12 bits).
template <unsigned Mask>
LUMO_ROW_SIMD inline void MatrixRowIn(const uint16_t* LUMO_RESTRICT s, float* LUMO_RESTRICT out, unsigned n,
                                      float white) {
    for (unsigned x = 0; x < n; ++x) out[x] = WhiteLimited(s[x] & Mask, white);
}

// One row of the three planes, in chunks that stay in the first-level cache.
template <unsigned Mask>
__host__ __device__ inline void ColorRow16Chunked(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb,
                                                  uint16_t* dr, uint16_t* dg, uint16_t* db, unsigned n, const float* m,
                                                  const int* white) {
    constexpr unsigned kChunk = 256;
    constexpr float maxValue = float(Mask);
    float r[kChunk], g[kChunk], b[kChunk];
    const float wr = float(white[0]), wg = float(white[1]), wb = float(white[2]);
    for (unsigned x = 0; x < n; x += kChunk) {
        const unsigned c = n - x < kChunk ? n - x : kChunk;
        MatrixRowIn<Mask>(sr + x, r, c, wr);
        MatrixRowIn<Mask>(sg + x, g, c, wg);
        MatrixRowIn<Mask>(sb + x, b, c, wb);
        MatrixRowOut(r, g, b, dr + x, c, m[0], m[1], m[2], m[3], maxValue);
        MatrixRowOut(r, g, b, dg + x, c, m[4], m[5], m[6], m[7], maxValue);
        MatrixRowOut(r, g, b, db + x, c, m[8], m[9], m[10], m[11], maxValue);
    }
}

// The reference of one row of the three planes: pixel by pixel, as the algorithm states it.
template <unsigned Mask>
__host__ __device__ inline void ColorRow16Scalar(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb,
                                                 uint16_t* dr, uint16_t* dg, uint16_t* db, unsigned n, const float* m,
                                                 const int* white) {
    constexpr float maxValue = float(Mask);
    const float wr = float(white[0]), wg = float(white[1]), wb = float(white[2]);
    for (unsigned x = 0; x < n; ++x) {
        const float r = WhiteLimited(sr[x] & Mask, wr);
        const float g = WhiteLimited(sg[x] & Mask, wg);
        const float b = WhiteLimited(sb[x] & Mask, wb);
        dr[x] = uint16_t(MatrixChannel(m[0], m[1], m[2], m[3], r, g, b, maxValue));
        dg[x] = uint16_t(MatrixChannel(m[4], m[5], m[6], m[7], r, g, b, maxValue));
        db[x] = uint16_t(MatrixChannel(m[8], m[9], m[10], m[11], r, g, b, maxValue));
    }
}

#if LUMO_ROW_X86
// Vector forms of the reference, in its order of operations, each rounded on its own; the last
// pixels of a row go through the vector step too, since scalar code compiled for these targets
// could be given fused multiply-adds. Maximum and minimum take their second operand for a NaN
// or for equal values, so NaN results give 0 as RoundSaturate does.
__attribute__((target("avx2"))) inline __m256 MatrixIn8(const uint16_t* s, __m256i mask, __m256 white) {
    const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    return _mm256_min_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, mask)), white);
}

__attribute__((target("avx2"))) inline void MatrixOut8(uint16_t* d, __m256 r, __m256 g, __m256 b, const float* row,
                                                       __m256 top) {
    __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(row[0]), r), _mm256_mul_ps(_mm256_set1_ps(row[1]), g));
    v = _mm256_sub_ps(_mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(row[2]), b)), _mm256_set1_ps(row[3]));
    v = _mm256_add_ps(v, _mm256_set1_ps(0.5f));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), top);
    const __m256i q = _mm256_cvttps_epi32(v);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(q, q), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
}

// The last pixels of a row (from `x` to `n`, fewer than W) through `step`, the same W-pixel
// vector step as the rest of the row, by way of a padded copy: every pixel of a row is computed
// the same way.
template <unsigned W, class Step>
inline void ColorRow16Tail(Step step, const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr,
                           uint16_t* dg, uint16_t* db, unsigned x, unsigned n) {
    if (x == n) return;
    uint16_t in[3][W] = {};
    uint16_t out[3][W];
    const unsigned rest = n - x;
    for (unsigned k = 0; k < rest; ++k) {
        in[0][k] = sr[x + k];
        in[1][k] = sg[x + k];
        in[2][k] = sb[x + k];
    }
    step(in[0], in[1], in[2], out[0], out[1], out[2]);
    for (unsigned k = 0; k < rest; ++k) {
        dr[x + k] = out[0][k];
        dg[x + k] = out[1][k];
        db[x + k] = out[2][k];
    }
}

template <unsigned Mask>
__attribute__((target("avx2"))) inline void ColorRow16Avx2(const uint16_t* LUMO_RESTRICT sr,
                                                           const uint16_t* LUMO_RESTRICT sg,
                                                           const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                                           uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db,
                                                           unsigned n, const float* m, const int* white) {
    const __m256i mask = _mm256_set1_epi32(int(Mask));
    const __m256 wr = _mm256_set1_ps(float(white[0]));
    const __m256 wg = _mm256_set1_ps(float(white[1]));
    const __m256 wb = _mm256_set1_ps(float(white[2]));
    const __m256 top = _mm256_set1_ps(float(Mask));
    for (unsigned x = 0; x + 8 <= n; x += 8) {
        const __m256 r = MatrixIn8(sr + x, mask, wr);
        const __m256 g = MatrixIn8(sg + x, mask, wg);
        const __m256 b = MatrixIn8(sb + x, mask, wb);
        MatrixOut8(dr + x, r, g, b, m, top);
        MatrixOut8(dg + x, r, g, b, m + 4, top);
        MatrixOut8(db + x, r, g, b, m + 8, top);
    }
    ColorRow16Tail<8>([&](const uint16_t* r, const uint16_t* g, const uint16_t* b, uint16_t* outR, uint16_t* outG,
                          uint16_t* outB) { ColorRow16Avx2<Mask>(r, g, b, outR, outG, outB, 8, m, white); },
                      sr, sg, sb, dr, dg, db, n - n % 8, n);
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 MatrixIn16(const uint16_t* s, __m512i mask, __m512 white) {
    const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    return _mm512_min_ps(_mm512_cvtepi32_ps(_mm512_and_si512(v, mask)), white);
}

// The 512-bit unit has fused multiply-add, which the compiler may otherwise form from a product
// and a sum: the explicitly rounded forms keep each operation on its own.
#define LUMO_NEAREST (_MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)
__attribute__((target("avx512f"))) inline void MatrixOut16(uint16_t* d, __m512 r, __m512 g, __m512 b, const float* row,
                                                           __m512 top) {
    __m512 v = _mm512_add_round_ps(_mm512_mul_round_ps(_mm512_set1_ps(row[0]), r, LUMO_NEAREST),
                                   _mm512_mul_round_ps(_mm512_set1_ps(row[1]), g, LUMO_NEAREST), LUMO_NEAREST);
    v = _mm512_add_round_ps(v, _mm512_mul_round_ps(_mm512_set1_ps(row[2]), b, LUMO_NEAREST), LUMO_NEAREST);
    v = _mm512_sub_round_ps(v, _mm512_set1_ps(row[3]), LUMO_NEAREST);
    v = _mm512_add_round_ps(v, _mm512_set1_ps(0.5f), LUMO_NEAREST);
    v = _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), top);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(v)));
}

template <unsigned Mask>
__attribute__((target("avx512f"))) inline void ColorRow16Avx512(const uint16_t* LUMO_RESTRICT sr,
                                                                const uint16_t* LUMO_RESTRICT sg,
                                                                const uint16_t* LUMO_RESTRICT sb,
                                                                uint16_t* LUMO_RESTRICT dr, uint16_t* LUMO_RESTRICT dg,
                                                                uint16_t* LUMO_RESTRICT db, unsigned n, const float* m,
                                                                const int* white) {
    const __m512i mask = _mm512_set1_epi32(int(Mask));
    const __m512 wr = _mm512_set1_ps(float(white[0]));
    const __m512 wg = _mm512_set1_ps(float(white[1]));
    const __m512 wb = _mm512_set1_ps(float(white[2]));
    const __m512 top = _mm512_set1_ps(float(Mask));
    for (unsigned x = 0; x + 16 <= n; x += 16) {
        const __m512 r = MatrixIn16(sr + x, mask, wr);
        const __m512 g = MatrixIn16(sg + x, mask, wg);
        const __m512 b = MatrixIn16(sb + x, mask, wb);
        MatrixOut16(dr + x, r, g, b, m, top);
        MatrixOut16(dg + x, r, g, b, m + 4, top);
        MatrixOut16(db + x, r, g, b, m + 8, top);
    }
    ColorRow16Tail<16>([&](const uint16_t* r, const uint16_t* g, const uint16_t* b, uint16_t* outR, uint16_t* outG,
                           uint16_t* outB) { ColorRow16Avx512<Mask>(r, g, b, outR, outG, outB, 16, m, white); },
                       sr, sg, sb, dr, dg, db, n - n % 16, n);
}
#undef LUMO_NEAREST
#pragma GCC diagnostic pop
#endif

#if LUMO_ROW_NEON
// NEON form of the reference, eight pixels a step as two halves of four, in its order of
// operations, each rounded on its own (this build forms no fused multiply-adds, so the last
// pixels of a row go through the chunked form and compute the same). The maximum that ignores a
// NaN gives 0 for a NaN result, as RoundSaturate does.
inline float32x4_t MatrixIn4(uint16x4_t s, uint32x4_t mask, float32x4_t white) {
    return vminq_f32(vcvtq_f32_u32(vandq_u32(vmovl_u16(s), mask)), white);
}

inline uint16x4_t MatrixOut4(float32x4_t r, float32x4_t g, float32x4_t b, const float* row, float32x4_t top) {
    float32x4_t v = vaddq_f32(vmulq_n_f32(r, row[0]), vmulq_n_f32(g, row[1]));
    v = vsubq_f32(vaddq_f32(v, vmulq_n_f32(b, row[2])), vdupq_n_f32(row[3]));
    v = vaddq_f32(v, vdupq_n_f32(0.5f));
    v = vminq_f32(vmaxnmq_f32(v, vdupq_n_f32(0.0f)), top);
    return vmovn_u32(vcvtq_u32_f32(v));
}

template <unsigned Mask>
inline void ColorRow16Neon(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                           const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr, uint16_t* LUMO_RESTRICT dg,
                           uint16_t* LUMO_RESTRICT db, unsigned n, const float* m, const int* white) {
    const uint32x4_t mask = vdupq_n_u32(Mask);
    const float32x4_t wr = vdupq_n_f32(float(white[0]));
    const float32x4_t wg = vdupq_n_f32(float(white[1]));
    const float32x4_t wb = vdupq_n_f32(float(white[2]));
    const float32x4_t top = vdupq_n_f32(float(Mask));
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint16x8_t vr = vld1q_u16(sr + x), vg = vld1q_u16(sg + x), vb = vld1q_u16(sb + x);
        const float32x4_t r0 = MatrixIn4(vget_low_u16(vr), mask, wr), r1 = MatrixIn4(vget_high_u16(vr), mask, wr);
        const float32x4_t g0 = MatrixIn4(vget_low_u16(vg), mask, wg), g1 = MatrixIn4(vget_high_u16(vg), mask, wg);
        const float32x4_t b0 = MatrixIn4(vget_low_u16(vb), mask, wb), b1 = MatrixIn4(vget_high_u16(vb), mask, wb);
        uint16_t* const out[3] = {dr, dg, db};
        for (int c = 0; c < 3; ++c)
            vst1q_u16(out[c] + x,
                      vcombine_u16(MatrixOut4(r0, g0, b0, m + 4 * c, top), MatrixOut4(r1, g1, b1, m + 4 * c, top)));
    }
    ColorRow16Chunked<Mask>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, n - x, m, white);
}
#endif

// The planar rows' form on this host, asked once: AVX2 or AVX-512 (NEON on aarch64).
inline RowIsa ColorRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512(), false);
    return isa;
}

// One row of the three planes: the vector form I, or chunks that stay in the first-level cache.
template <unsigned Mask, RowIsa I>
__host__ __device__ inline void ColorRow16(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr,
                                           uint16_t* dg, uint16_t* db, unsigned n, const float* m, const int* white) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx512) {
        ColorRow16Avx512<Mask>(sr, sg, sb, dr, dg, db, n, m, white);
        return;
    }
    if constexpr (I >= RowIsa::Avx2) {
        ColorRow16Avx2<Mask>(sr, sg, sb, dr, dg, db, n, m, white);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        ColorRow16Neon<Mask>(sr, sg, sb, dr, dg, db, n, m, white);
        return;
    }
#endif
    ColorRow16Chunked<Mask>(sr, sg, sb, dr, dg, db, n, m, white);
}

}  // namespace filters

// Planar 12- and 16-bit RGB: one word (two pixels) of each plane; 12-bit samples are read by
// their low 12 bits and the results limited to 4095.
template <class Trait, unsigned BlockX, unsigned BlockY, unsigned Rows, filters::RowIsa I>
struct ColorCorrection16Kernel {
    const uint32_t* srcR;
    const uint32_t* srcG;
    const uint32_t* srcB;
    unsigned srcPitch;
    uint32_t* dstR;
    uint32_t* dstG;
    uint32_t* dstB;
    unsigned dstPitch;
    unsigned words;
    unsigned height;
    const float* matrix;
    const int* whiteLevel;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y;
        const size_t dof = size_t(dstPitch) * y;
        filters::ColorRow16<Trait::maxValue, I>(reinterpret_cast<const uint16_t*>(srcR + so),
                                                reinterpret_cast<const uint16_t*>(srcG + so),
                                                reinterpret_cast<const uint16_t*>(srcB + so),
                                                reinterpret_cast<uint16_t*>(dstR + dof),
                                                reinterpret_cast<uint16_t*>(dstG + dof),
                                                reinterpret_cast<uint16_t*>(dstB + dof), words * 2, matrix, whiteLevel);
    }
};

namespace filters {

// The GPU forms. Each block first copies the matrix (and, for the colour formats, the three white
// levels) into shared memory; every thread then walks 8 rows, reading and writing whole 32-bit
// words, with the per-pixel arithmetic of the fused rows (WhiteLimited, MatrixChannel, GraySample).
constexpr unsigned kColorRows = 8;

// Loads the matrix and `whites` white levels into shared memory (thread t of the block takes entry t).
__device__ inline void StageMatrix(float* m, float* white, const float* matrix, const int* whiteLevel,
                                   unsigned whites) {
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    if (t < 12) m[t] = matrix[t];
    if (t >= 12 && t < 12 + whites) white[t - 12] = float(whiteLevel[t - 12]);
    __syncthreads();
}

// RGB8, blocks of 32 x 4 (Rows rows a thread): thread x of a block owns the group of 4 pixels
// (3 words) at group blockIdx.x * 32 + x; the last group of a row, cut by the row's end, goes pixel
// by pixel.
template <unsigned Rows>
__global__ void __launch_bounds__(128)
    ColorMatrixRgb8Gpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                       unsigned height, const float* matrix, const int* whiteLevel) {
    __shared__ float m[12];
    __shared__ float white[3];
    StageMatrix(m, white, matrix, whiteLevel, 3);
    const unsigned group = blockIdx.x * 32u + threadIdx.x;
    const unsigned first = 4 * group;
    if (first >= width) return;
    const unsigned y0 = (blockIdx.y * 4u + threadIdx.y) * Rows;
    for (unsigned i = 0; i < Rows; ++i) {
        const unsigned y = y0 + i;
        if (y >= height) break;
        const uint32_t* s = src + size_t(srcPitch) * y + 3 * group;
        uint32_t* d = dst + size_t(dstPitch) * y + 3 * group;
        if (first + 4 <= width) {
            const uint32_t in[3] = {s[0], s[1], s[2]};
            uint32_t out[3] = {0, 0, 0};
            for (unsigned p = 0; p < 4; ++p) {
                const unsigned k = 3 * p;  // byte of the pixel's red sample in the group
                const float r = WhiteLimited((in[k / 4] >> (8 * (k % 4))) & 0xFFu, white[0]);
                const float g = WhiteLimited((in[(k + 1) / 4] >> (8 * ((k + 1) % 4))) & 0xFFu, white[1]);
                const float b = WhiteLimited((in[(k + 2) / 4] >> (8 * ((k + 2) % 4))) & 0xFFu, white[2]);
                for (unsigned c = 0; c < 3; ++c) {
                    const uint32_t v =
                        uint32_t(MatrixChannel(m[4 * c], m[4 * c + 1], m[4 * c + 2], m[4 * c + 3], r, g, b, 255.0f));
                    out[(k + c) / 4] |= v << (8 * ((k + c) % 4));
                }
            }
            d[0] = out[0];
            d[1] = out[1];
            d[2] = out[2];
        } else {
            const uint8_t* sb = reinterpret_cast<const uint8_t*>(s);
            uint8_t* db = reinterpret_cast<uint8_t*>(d);
            for (unsigned p = 0; first + p < width; ++p) {
                const float r = WhiteLimited(sb[3 * p], white[0]);
                const float g = WhiteLimited(sb[3 * p + 1], white[1]);
                const float b = WhiteLimited(sb[3 * p + 2], white[2]);
                for (unsigned c = 0; c < 3; ++c)
                    db[3 * p + c] =
                        uint8_t(MatrixChannel(m[4 * c], m[4 * c + 1], m[4 * c + 2], m[4 * c + 3], r, g, b, 255.0f));
            }
        }
    }
}

// I8, I12, I16, blocks of 256: thread x owns word blockIdx.x * 256 + x of its 8 rows, four 8-bit or
// two 16-bit samples; gain m[0][0], offset m[0][3].
template <unsigned Max, unsigned PerWord>
__global__ void __launch_bounds__(256)
    ColorMatrixGrayGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned words,
                       unsigned height, const float* matrix) {
    __shared__ float m[12];
    StageMatrix(m, nullptr, matrix, nullptr, 0);
    const unsigned x = blockIdx.x * 256u + threadIdx.x;
    if (x >= words) return;
    constexpr unsigned kBits = 32 / PerWord;
    constexpr uint32_t kMask = PerWord == 4 ? 0xFFu : 0xFFFFu;
    const float gain = m[0], offset = m[3];
    for (unsigned i = 0; i < kColorRows; ++i) {
        const unsigned y = blockIdx.y * kColorRows + i;
        if (y >= height) break;
        const uint32_t w = src[size_t(srcPitch) * y + x];
        uint32_t out = 0;
        for (unsigned k = 0; k < PerWord; ++k)
            out |= uint32_t(GraySample((w >> (kBits * k)) & kMask, gain, offset, float(Max))) << (kBits * k);
        dst[size_t(dstPitch) * y + x] = out;
    }
}

// Planar 12- and 16-bit RGB, blocks of 32 x 16: thread (x, y) owns word blockIdx.x * 32 + x (two
// pixels) of each plane in its 8 rows; 12-bit samples by their low 12 bits, results up to Mask.
template <unsigned Mask>
__global__ void __launch_bounds__(512)
    ColorMatrixPlanarGpu(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                         uint32_t* dstR, uint32_t* dstG, uint32_t* dstB, unsigned dstPitch, unsigned words,
                         unsigned height, const float* matrix, const int* whiteLevel) {
    __shared__ float m[12];
    __shared__ float white[3];
    StageMatrix(m, white, matrix, whiteLevel, 3);
    const unsigned x = blockIdx.x * 32u + threadIdx.x;
    if (x >= words) return;
    const unsigned y0 = (blockIdx.y * 16u + threadIdx.y) * kColorRows;
    for (unsigned i = 0; i < kColorRows; ++i) {
        const unsigned y = y0 + i;
        if (y >= height) break;
        const size_t so = size_t(srcPitch) * y + x, dof = size_t(dstPitch) * y + x;
        const uint32_t wr = srcR[so], wg = srcG[so], wb = srcB[so];
        uint32_t outR = 0, outG = 0, outB = 0;
        for (unsigned k = 0; k < 2; ++k) {
            const float r = WhiteLimited((wr >> (16 * k)) & Mask, white[0]);
            const float g = WhiteLimited((wg >> (16 * k)) & Mask, white[1]);
            const float b = WhiteLimited((wb >> (16 * k)) & Mask, white[2]);
            outR |= uint32_t(MatrixChannel(m[0], m[1], m[2], m[3], r, g, b, float(Mask))) << (16 * k);
            outG |= uint32_t(MatrixChannel(m[4], m[5], m[6], m[7], r, g, b, float(Mask))) << (16 * k);
            outB |= uint32_t(MatrixChannel(m[8], m[9], m[10], m[11], r, g, b, float(Mask))) << (16 * k);
        }
        dstR[dof] = outR;
        dstG[dof] = outG;
        dstB[dof] = outB;
    }
}

}  // namespace filters
