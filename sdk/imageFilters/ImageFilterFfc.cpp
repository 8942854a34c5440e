// ImageFilterFfc.cpp - flat-field filter, its launcher and kernel
#include "ImageFilterFfc.h"

#include <cuda_model.h>

#include <algorithm>
#include <cstring>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"
#include "dataTransfer/BufferGeometry.h"

namespace filters {

// The gain of each of n nodes: node / divider, correctly rounded in any vector width.
LUMO_ROW_SIMD inline void DivideNodes(const uint16_t* LUMO_RESTRICT nodes, float* LUMO_RESTRICT gains, unsigned n,
                                      float divider) {
    for (unsigned i = 0; i < n; ++i) gains[i] = float(nodes[i]) / divider;
}

// sample x gain + 0.5, truncated and limited to [0, top].
__host__ __device__ inline uint32_t FfcSample(uint32_t sample, float gain, float top) {
    return uint32_t(RoundSaturate(float(int(sample)) * gain, top));
}

LUMO_ROW_SIMD inline void GainRow(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d,
                                  const float* LUMO_RESTRICT gain, unsigned n, float top) {
    for (unsigned x = 0; x < n; ++x) d[x] = uint16_t(FfcSample(s[x], gain[x], top));
}

// The gain of pixel (i, j) of a cell from the gains of its four nodes: (a, b) on the cell's upper
// node row, (c, d) on the lower one; each blend ((4 - f) left + f right) 0.25.
__host__ __device__ inline float FfcBlend(float left, float right, float f) {
    return ((4.0f - f) * left + f * right) * 0.25f;
}
__host__ __device__ inline float FfcGain(float a, float b, float c, float d, float fi, float fj) {
    return FfcBlend(FfcBlend(a, b, fi), FfcBlend(c, d, fi), fj);
}

// The rows' form on this host, asked once: AVX2 rows, and AVX-512 cell rows that need the 16-bit
// lane instructions (masked loads and stores of samples); NEON rows on aarch64.
inline RowIsa FfcRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw(), false);
    return isa;
}

#if LUMO_ROW_NEON
// ((4 - f) left + f right) 0.25 on four lanes (FfcBlend), each operation rounded on its own.
inline float32x4_t FfcBlend4(float32x4_t w, float32x4_t f, float32x4_t left, float32x4_t right) {
    return vmulq_f32(vaddq_f32(vmulq_f32(w, left), vmulq_f32(f, right)), vdupq_n_f32(0.25f));
}

// Four samples times their gains, as RoundSaturate (the maximum that ignores a NaN gives 0 for it).
inline uint16x4_t FfcSamples4(uint16x4_t s, float32x4_t gain, float32x4_t top) {
    const float32x4_t v = vaddq_f32(vmulq_f32(vcvtq_f32_u32(vmovl_u16(s)), gain), vdupq_n_f32(0.5f));
    return vmovn_u32(vcvtq_u32_f32(vminq_f32(vmaxnmq_f32(v, vdupq_n_f32(0.0f)), top)));
}

// NEON form of the (up to four) rows of one cell row, which share its two node rows, eight
// pixels (two cells) a step. Per chunk of columns the node gains are divided four at a time and
// the blends of both node rows across each cell made once; each row then blends those two by its
// own weight, with the scalar row's operations in its order. `s` and `d` the rows; returns where
// every row stopped (a multiple of 8).
inline unsigned FfcCellRowNeon(const uint16_t* const* s, uint16_t* const* d, unsigned rows, const uint16_t* n0,
                               const uint16_t* n1, unsigned width, float divider, float top) {
    constexpr unsigned kChunk = 512;  // pixels
    constexpr unsigned kNodes = kChunk / 4 + 1;
    float g0[kNodes], g1[kNodes];
    alignas(16) float upper[kChunk], lower[kChunk];
    const unsigned end = width / 8 * 8;
    const float32x4_t div = vdupq_n_f32(divider), T = vdupq_n_f32(top);
    const float32x4_t fi = {0.0f, 1.0f, 2.0f, 3.0f}, wi = {4.0f, 3.0f, 2.0f, 1.0f};
    for (unsigned x0 = 0; x0 < end; x0 += kChunk) {
        const unsigned n = end - x0 < kChunk ? end - x0 : kChunk;
        const unsigned p0 = x0 / 4, nodes = n / 4 + 1;  // a cell's right node is the next cell's left
        unsigned k = 0;
        for (; k + 4 <= nodes; k += 4) {
            vst1q_f32(g0 + k, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vld1_u16(n0 + p0 + k))), div));
            vst1q_f32(g1 + k, vdivq_f32(vcvtq_f32_u32(vmovl_u16(vld1_u16(n1 + p0 + k))), div));
        }
        for (; k < nodes; ++k) {
            g0[k] = float(n0[p0 + k]) / divider;
            g1[k] = float(n1[p0 + k]) / divider;
        }
        for (unsigned c = 0; c < n; c += 4) {
            const unsigned p = c / 4;
            vst1q_f32(upper + c, FfcBlend4(wi, fi, vdupq_n_f32(g0[p]), vdupq_n_f32(g0[p + 1])));
            vst1q_f32(lower + c, FfcBlend4(wi, fi, vdupq_n_f32(g1[p]), vdupq_n_f32(g1[p + 1])));
        }
        for (unsigned r = 0; r < rows; ++r) {
            const float32x4_t fj = vdupq_n_f32(float(r)), wj = vdupq_n_f32(4.0f - float(r));
            const uint16_t* in = s[r] + x0;
            uint16_t* out = d[r] + x0;
            for (unsigned c = 0; c < n; c += 8) {
                const float32x4_t gain0 = FfcBlend4(wj, fj, vld1q_f32(upper + c), vld1q_f32(lower + c));
                const float32x4_t gain1 = FfcBlend4(wj, fj, vld1q_f32(upper + c + 4), vld1q_f32(lower + c + 4));
                const uint16x8_t v = vld1q_u16(in + c);
                vst1q_u16(out + c, vcombine_u16(FfcSamples4(vget_low_u16(v), gain0, T),
                                                FfcSamples4(vget_high_u16(v), gain1, T)));
            }
        }
    }
    return end;
}
#endif

#if LUMO_ROW_X86
// AVX2 form of a row, eight pixels (two cells) a step with the kernel's operations in its order:
// the node gains of a chunk divided once into a small table, each cell's two nodes spread over
// its four lanes by permutes. Returns where it stopped (a multiple of 8).
__attribute__((target("avx2"))) inline unsigned FfcRowAvx2(const uint16_t* s, uint16_t* d, const uint16_t* n0,
                                                           const uint16_t* n1, unsigned width, float divider, float fj,
                                                           float top) {
    constexpr unsigned kChunk = 512;  // pixels
    constexpr unsigned kNodes = kChunk / 4 + 8;  // nodes of a chunk, with room for the last 8-wide load
    alignas(32) float g0[kNodes], g1[kNodes];
    const unsigned end = width / 8 * 8;
    const __m256 div = _mm256_set1_ps(divider);
    const __m256i left = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), right = _mm256_setr_epi32(1, 1, 1, 1, 2, 2, 2, 2);
    const __m256 fi = _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3);
    const __m256 wi = _mm256_sub_ps(_mm256_set1_ps(4.0f), fi);
    const __m256 quarter = _mm256_set1_ps(0.25f), J = _mm256_set1_ps(fj);
    const __m256 wj = _mm256_set1_ps(4.0f - fj);
    const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), T = _mm256_set1_ps(top);
    for (unsigned x0 = 0; x0 < end; x0 += kChunk) {
        const unsigned n = end - x0 < kChunk ? end - x0 : kChunk;
        const unsigned p0 = x0 / 4, nodes = n / 4 + 1;  // a cell's right node is the next cell's left
        for (unsigned k = 0; k < nodes; k += 8) {
            const unsigned m = nodes - k < 8 ? nodes - k : 8;
            if (m == 8) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n0 + p0 + k));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n1 + p0 + k));
                _mm256_store_ps(g0 + k, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(a)), div));
                _mm256_store_ps(g1 + k, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(b)), div));
            } else {
                for (unsigned i = 0; i < m; ++i) {
                    g0[k + i] = float(n0[p0 + k + i]) / divider;
                    g1[k + i] = float(n1[p0 + k + i]) / divider;
                }
            }
        }
        for (unsigned c = 0; c < n; c += 8) {
            const __m256 a = _mm256_loadu_ps(g0 + c / 4), b = _mm256_loadu_ps(g1 + c / 4);
            const __m256 upper = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wi, _mm256_permutevar8x32_ps(a, left)),
                                                             _mm256_mul_ps(fi, _mm256_permutevar8x32_ps(a, right))),
                                               quarter);
            const __m256 lower = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wi, _mm256_permutevar8x32_ps(b, left)),
                                                             _mm256_mul_ps(fi, _mm256_permutevar8x32_ps(b, right))),
                                               quarter);
            const __m256 gain =
                _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wj, upper), _mm256_mul_ps(J, lower)), quarter);
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x0 + c));
            __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(in)), gain), half);
            v = _mm256_min_ps(_mm256_max_ps(v, zero), T);  // as RoundSaturate
            const __m256i q = _mm256_cvttps_epi32(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x0 + c),
                             _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
    }
    return end;
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// (w a + f b) 0.25, each operation rounded on its own.
__attribute__((target("avx512f"))) inline __m512 FfcBlend16(__m512 w, __m512 f, __m512 a, __m512 b) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    return _mm512_mul_round_ps(_mm512_add_round_ps(_mm512_mul_round_ps(w, a, kNearest),
                                                   _mm512_mul_round_ps(f, b, kNearest), kNearest),
                               _mm512_set1_ps(0.25f), kNearest);
}

// The gain of row R of a cell from the blends of its upper and lower node rows: the scalar
// row's ((4 - R) upper + R lower) 0.25 with its exact steps left out (products by 0 and 1,
// 4 upper 0.25 = upper, (2 upper + 2 lower) 0.25 = (upper + lower) 0.5: gains are finite and
// never negative, so none of these changes a bit).
template <unsigned R>
__attribute__((target("avx512f"))) inline __m512 FfcRowGain16(__m512 upper, __m512 lower) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 three = _mm512_set1_ps(3.0f), quarter = _mm512_set1_ps(0.25f);
    if constexpr (R == 0) return upper;
    if constexpr (R == 1)
        return _mm512_mul_round_ps(_mm512_add_round_ps(_mm512_mul_round_ps(three, upper, kNearest), lower, kNearest),
                                   quarter, kNearest);
    if constexpr (R == 2)
        return _mm512_mul_round_ps(_mm512_add_round_ps(upper, lower, kNearest), _mm512_set1_ps(0.5f), kNearest);
    if constexpr (R == 3)
        return _mm512_mul_round_ps(_mm512_add_round_ps(upper, _mm512_mul_round_ps(three, lower, kNearest), kNearest),
                                   quarter, kNearest);
}

// One row's part of a chunk of n columns, 32 a step as even and odd halves (the last step
// masked), prefetching ahead in the row.
template <unsigned R>
__attribute__((target("avx512f,avx512bw"))) inline void FfcChunkRowAvx512(const uint16_t* in, uint16_t* out,
                                                                          const float* upper, const float* lower,
                                                                          unsigned n, float top) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 half = _mm512_set1_ps(0.5f), T = _mm512_set1_ps(top);
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    for (unsigned c = 0; 32 * c < n; ++c) {
        const unsigned left32 = n - 32 * c;
        const __mmask32 m = left32 >= 32 ? ~__mmask32(0) : __mmask32((1u << left32) - 1u);
        _mm_prefetch(reinterpret_cast<const char*>(in + 32 * c + 512), _MM_HINT_T0);
        __builtin_prefetch(out + 32 * c + 512, 1, 3);  // the destination's line taken for writing
        const __m512i v = left32 >= 32 ? _mm512_loadu_si512(in + 32 * c) : _mm512_maskz_loadu_epi16(m, in + 32 * c);
        const __m512 ge = FfcRowGain16<R>(_mm512_load_ps(upper + 32 * c), _mm512_load_ps(lower + 32 * c));
        const __m512 go = FfcRowGain16<R>(_mm512_load_ps(upper + 32 * c + 16), _mm512_load_ps(lower + 32 * c + 16));
        const __m512 se = _mm512_cvtepi32_ps(_mm512_and_si512(v, low));
        const __m512 so = _mm512_cvtepi32_ps(_mm512_srli_epi32(v, 16));
        const __m512i qe = _mm512_cvttps_epi32(
            _mm512_min_ps(_mm512_add_round_ps(_mm512_mul_round_ps(se, ge, kNearest), half, kNearest), T));
        const __m512i qo = _mm512_cvttps_epi32(
            _mm512_min_ps(_mm512_add_round_ps(_mm512_mul_round_ps(so, go, kNearest), half, kNearest), T));
        const __m512i q = _mm512_or_si512(qe, _mm512_slli_epi32(qo, 16));
        if (left32 >= 32)
            _mm512_storeu_si512(out + 32 * c, q);
        else
            _mm512_mask_storeu_epi16(out + 32 * c, m, q);
    }
}

// AVX-512 form of the (up to four) rows of one cell row, which share its two node rows: the
// horizontal blends of both node rows are made once per chunk of columns and serve every row.
// Columns go 32 a step as their even and odd halves (the samples split off and joined back by
// shifts, no lane shuffles); every float operation is the scalar row's, explicitly rounded so
// none is fused. A product of a sample and a gain is never negative, so the clamp at 0 is moot.
// `s` and `d` the rows, `nodes` the nodes of a grid row; handles the whole width.
__attribute__((target("avx512f,avx512bw"))) inline void FfcCellRowAvx512(const uint16_t* const* s, uint16_t* const* d,
                                                                         unsigned rows, const uint16_t* n0,
                                                                         const uint16_t* n1, const float* G0,
                                                                         const float* G1, unsigned width,
                                                                         unsigned nodes, float divider, float top) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    constexpr unsigned kChunk = 2560;  // pixels, a multiple of 32
    constexpr unsigned kNodes = kChunk / 4 + 16;  // nodes of a chunk, with room for the last 16-wide load
    alignas(64) float g0[kNodes], g1[kNodes];
    // Per 32 columns: the 16 even columns, then the 16 odd ones.
    alignas(64) float upper[kChunk], lower[kChunk];
    const __m512 div = _mm512_set1_ps(divider), four = _mm512_set1_ps(4.0f);
    // Even column 2k of a step lies in cell k / 2 at offset 0 or 2, odd column 2k + 1 at 1 or 3.
    const __m512i left = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i right = _mm512_add_epi32(left, _mm512_set1_epi32(1));
    const __m512 fiEven = _mm512_setr_ps(0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2);
    const __m512 fiOdd = _mm512_add_ps(fiEven, _mm512_set1_ps(1.0f));
    for (unsigned x0 = 0; x0 < width; x0 += kChunk) {
        const unsigned n = width - x0 < kChunk ? width - x0 : kChunk;
        const unsigned steps = (n + 31) / 32;
        // The node gains of the chunk, each one division; nodes past the row's last are 0.
        const unsigned p0 = x0 / 4, want = steps * 8 + 16;
        const unsigned have = nodes - p0 < want ? nodes - p0 : want;
        for (unsigned k = 0; k < want; k += 16) {
            if (G0 != nullptr) {  // divided already
                if (k + 16 <= have) {
                    _mm512_store_ps(g0 + k, _mm512_loadu_ps(G0 + p0 + k));
                    _mm512_store_ps(g1 + k, _mm512_loadu_ps(G1 + p0 + k));
                } else {
                    for (unsigned i = k; i < k + 16; ++i) {
                        g0[i] = i < have ? G0[p0 + i] : 0.0f;
                        g1[i] = i < have ? G1[p0 + i] : 0.0f;
                    }
                }
            } else if (k + 16 <= have) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n0 + p0 + k));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n1 + p0 + k));
                _mm512_store_ps(g0 + k,
                                _mm512_div_round_ps(_mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(a)), div, kNearest));
                _mm512_store_ps(g1 + k,
                                _mm512_div_round_ps(_mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(b)), div, kNearest));
            } else {
                for (unsigned i = k; i < k + 16; ++i) {
                    g0[i] = i < have ? float(n0[p0 + i]) / divider : 0.0f;
                    g1[i] = i < have ? float(n1[p0 + i]) / divider : 0.0f;
                }
            }
        }
        for (unsigned c = 0; c < steps; ++c) {
            // Eight nodes a step: every other step starts half-way into a 64-byte line.
            const __m512 a = _mm512_loadu_ps(g0 + 8 * c), b = _mm512_loadu_ps(g1 + 8 * c);
            const __m512 a0 = _mm512_permutexvar_ps(left, a), a1 = _mm512_permutexvar_ps(right, a);
            const __m512 b0 = _mm512_permutexvar_ps(left, b), b1 = _mm512_permutexvar_ps(right, b);
            _mm512_store_ps(upper + 32 * c, FfcBlend16(_mm512_sub_ps(four, fiEven), fiEven, a0, a1));
            _mm512_store_ps(upper + 32 * c + 16, FfcBlend16(_mm512_sub_ps(four, fiOdd), fiOdd, a0, a1));
            _mm512_store_ps(lower + 32 * c, FfcBlend16(_mm512_sub_ps(four, fiEven), fiEven, b0, b1));
            _mm512_store_ps(lower + 32 * c + 16, FfcBlend16(_mm512_sub_ps(four, fiOdd), fiOdd, b0, b1));
        }
        for (unsigned r = 0; r < rows; ++r) {
            const uint16_t* in = s[r] + x0;
            uint16_t* out = d[r] + x0;
            switch (r) {
                case 0:
                    FfcChunkRowAvx512<0>(in, out, upper, lower, n, top);
                    break;
                case 1:
                    FfcChunkRowAvx512<1>(in, out, upper, lower, n, top);
                    break;
                case 2:
                    FfcChunkRowAvx512<2>(in, out, upper, lower, n, top);
                    break;
                default:
                    FfcChunkRowAvx512<3>(in, out, upper, lower, n, top);
                    break;
            }
        }
    }
}
#pragma GCC diagnostic pop
#endif

}  // namespace filters

namespace {

// One cell row: image rows 4q to 4q + 3 (those that exist), which blend the same two node rows;
// per row the gains of the two node rows blended per cell of 4 columns.
template <unsigned Bits, filters::RowIsa I>
struct FfcKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    const uint32_t* grid;
    unsigned gridPitch;  // words
    float divider;
    const float* gains;  // node / divider of every grid sample, or null

    static constexpr float kTop = Bits == 12 ? 4095.0f : 65535.0f;

    // Row y from column `start` (a multiple of the cell) on.
    __host__ __device__ void Row(unsigned y, const uint16_t* n0, const uint16_t* n1, unsigned start = 0) const {
        constexpr unsigned kChunk = 512;  // pixels, a multiple of the 4-pixel cell
        const float fj = float(y % 4);
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        float gain[kChunk];
#if LUMO_ROW_X86
        if constexpr (I >= filters::RowIsa::Avx2) start = filters::FfcRowAvx2(s, d, n0, n1, width, divider, fj, kTop);
#endif
        for (unsigned x0 = start; x0 < width; x0 += kChunk) {
            const unsigned n = width - x0 < kChunk ? width - x0 : kChunk;
            // The gains of the chunk, cell by cell; each node's gain is one division.
            unsigned p = x0 / 4;
            float g00 = float(n0[p]) / divider, g01 = float(n1[p]) / divider;
            for (unsigned c = 0; c < n; c += 4, ++p) {
                const float g10 = float(n0[p + 1]) / divider, g11 = float(n1[p + 1]) / divider;
                for (unsigned i = 0; i < 4; ++i) gain[c + i] = filters::FfcGain(g00, g10, g01, g11, float(i), fj);
                g00 = g10;
                g01 = g11;
            }
            filters::GainRow(s + x0, d + x0, gain, n, kTop);
        }
    }

    __host__ __device__ void operator()(unsigned q) const {
        const uint16_t* n0 = reinterpret_cast<const uint16_t*>(grid + size_t(gridPitch) * q);
        const uint16_t* n1 = reinterpret_cast<const uint16_t*>(grid + size_t(gridPitch) * (q + 1));
        const unsigned y0 = 4 * q, rows = height - y0 < 4 ? height - y0 : 4;
#if LUMO_ROW_NEON
        if constexpr (I == filters::RowIsa::Neon) {
            const uint16_t* s[4];
            uint16_t* d[4];
            for (unsigned r = 0; r < rows; ++r) {
                s[r] = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * (y0 + r));
                d[r] = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * (y0 + r));
            }
            const unsigned start = filters::FfcCellRowNeon(s, d, rows, n0, n1, width, divider, kTop);
            for (unsigned r = 0; r < rows; ++r) Row(y0 + r, n0, n1, start);
            return;
        }
#endif
#if LUMO_ROW_X86
        if constexpr (I >= filters::RowIsa::Avx512) {
            const uint16_t* s[4];
            uint16_t* d[4];
            for (unsigned r = 0; r < rows; ++r) {
                s[r] = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * (y0 + r));
                d[r] = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * (y0 + r));
            }
            const unsigned nodes = width / 4 + 1 + (width % 4 != 0 ? 1u : 0u);
            const float* G0 = gains != nullptr ? gains + size_t(gridPitch) * 2 * q : nullptr;
            const float* G1 = gains != nullptr ? G0 + size_t(gridPitch) * 2 : nullptr;
            filters::FfcCellRowAvx512(s, d, rows, n0, n1, G0, G1, width, nodes, divider, kTop);
            return;
        }
#endif
        for (unsigned r = 0; r < rows; ++r) Row(y0 + r, n0, n1);
    }
};

// The GPU form: blocks of 32 x 8 threads, thread (x, y) treats the 4 x 4 pixel cell (p, q) =
// (32 blockIdx.x + x, 8 blockIdx.y + y). The block first divides the 33 x 9 nodes its cells need
// into gains in shared memory; a thread then reads and writes each of its cell's rows as two 32-bit
// words (one sample at a time past the row's end).
template <unsigned Bits>
__global__ void __launch_bounds__(256)
    FfcGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height,
           const uint32_t* grid, unsigned gridPitch, float divider) {
    constexpr float kTop = Bits == 12 ? 4095.0f : 65535.0f;
    __shared__ float gains[9][33];
    const unsigned tx = threadIdx.x, ty = threadIdx.y;
    const unsigned p0 = blockIdx.x * 32u, q0 = blockIdx.y * 8u;
    // The grid's nodes: ceil(width / 4) + 1 by ceil(height / 4) + 1.
    const unsigned nodesX = (width + 3) / 4 + 1, nodesY = (height + 3) / 4 + 1;
    for (unsigned n = ty * 32u + tx; n < 9u * 33u; n += 256u) {
        const unsigned r = n / 33u, c = n - r * 33u;
        const unsigned q = q0 + r, p = p0 + c;
        float g = 0.0f;
        if (q < nodesY && p < nodesX)
            g = float(reinterpret_cast<const uint16_t*>(grid + size_t(gridPitch) * q)[p]) / divider;
        gains[r][c] = g;
    }
    __syncthreads();
    const unsigned x0 = 4u * (p0 + tx), y0 = 4u * (q0 + ty);
    if (x0 >= width || y0 >= height) return;
    const float a = gains[ty][tx], b = gains[ty][tx + 1], c = gains[ty + 1][tx], d = gains[ty + 1][tx + 1];
    for (unsigned j = 0; j < 4 && y0 + j < height; ++j) {
        const float fj = float(j);
        const uint32_t* s = src + size_t(srcPitch) * (y0 + j) + x0 / 2;
        uint32_t* o = dst + size_t(dstPitch) * (y0 + j) + x0 / 2;
        for (unsigned k = 0; k < 2; ++k) {
            const unsigned x = x0 + 2 * k;
            if (x >= width) break;
            const float g0 = filters::FfcGain(a, b, c, d, float(2 * k), fj);
            if (x + 1 < width) {
                const float g1 = filters::FfcGain(a, b, c, d, float(2 * k + 1), fj);
                const uint32_t w = s[k];
                o[k] = filters::FfcSample(w & 0xFFFFu, g0, kTop) | (filters::FfcSample(w >> 16, g1, kTop) << 16);
            } else {
                const uint16_t v = reinterpret_cast<const uint16_t*>(s + k)[0];
                reinterpret_cast<uint16_t*>(o + k)[0] = uint16_t(filters::FfcSample(v, g0, kTop));
            }
        }
    }
}

}  // namespace

unsigned ImageFilterFfc::GridPitch(unsigned width) {
    return GetPitchFromSurface(LUMO_I16, GetCompactedFfcWidth(width));
}

uint64_t ImageFilterFfc::GridBytes(unsigned width, unsigned height) {
    return uint64_t(GridPitch(width)) * GetCompactedFfcHeight(height);
}

void GPUFfc(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
            unsigned width, unsigned height, const void* grid, unsigned gridPitch, unsigned short divider,
            const float* nodeGains) {
    if (grid == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(grid, gridPitch, uint64_t(GetCompactedFfcWidth(width)) * 2);
    }
    const dim3 grid2(filters::CeilDiv(width, 128), filters::CeilDiv(height, 32), 1);
    const dim3 block(32, 8, 1);
    const uint32_t* s = static_cast<const uint32_t*>(src);
    uint32_t* d = static_cast<uint32_t*>(dst);
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    // One unit of work per cell row (four image rows).
    const unsigned cellRows = filters::CeilDiv(height, 4);
    cudacpu::pickForm(
        [&](auto) {
            filters::WithRowIsa<filters::RowIsa::Avx512>(filters::LaunchRowIsa(filters::FfcRowIsa()), [&](auto isa) {
                constexpr filters::RowIsa I = decltype(isa)::value;
                if (format == LUMO_I12)
                    filters::LaunchRows(grid2, block, cellRows,
                                        FfcKernel<12, I>{s, srcPitch / 4, d, dstPitch / 4, width, height, g,
                                                         gridPitch / 4, float(divider), nodeGains});
                else if (format == LUMO_I16)
                    filters::LaunchRows(grid2, block, cellRows,
                                        FfcKernel<16, I>{s, srcPitch / 4, d, dstPitch / 4, width, height, g,
                                                         gridPitch / 4, float(divider), nodeGains});
            });
        },
        [&](auto) {
            if (grid2.x == 0 || grid2.y == 0 || (format != LUMO_I12 && format != LUMO_I16)) return;
            (void)cudacpu::launchKernel(format == LUMO_I12 ? &FfcGpu<12> : &FfcGpu<16>, grid2, block, 0,
                                        GetDefaultStream(), s, srcPitch / 4, d, dstPitch / 4, width, height, g,
                                        gridPitch / 4, float(divider));
        });
    LogCudaError("GPUFfc");
}

void ImageFilterFfc::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                            unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                            lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    Reinit(staticParameters);
}

void ImageFilterFfc::BeforeAllocation() {
    if (filterType != LUMO_FLAT_FIELD_CORRECTION) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
    Register(gridBuffer, GridBytes(srcBuffer->maxWidth, srcBuffer->maxHeight));
    // Room for the CPU form's gains (made from the grid where the device memory is the host's).
    if (cudacpu::kHostPasses && filters::UseFusedPasses()) {
        nodeGains.resize(size_t(GridBytes(srcBuffer->maxWidth, srcBuffer->maxHeight) / 2));
        gridHost.assign(nodeGains.size(), 0);
    }
}

void ImageFilterFfc::Reinit(void* record) {
    if (record == nullptr) return;
    const lumoFFC_t* r = static_cast<const lumoFFC_t*>(record);
    trace.Write(r);
    // A divider of 0 would make every gain infinite.
    if (r->divider == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    initialized = true;
    nodeGainsValid = false;
    divider = r->divider;
    const uint64_t bytes = GridBytes(srcBuffer->width, srcBuffer->height);
    CopyAsync(gridBuffer, reinterpret_cast<const unsigned char*>(r->correctionMatrix), bytes);
    // The gains are made from the host's copy of the grid buffer, never from device memory.
    if (!gridHost.empty())
        std::memcpy(gridHost.data(), r->correctionMatrix, size_t(std::min<uint64_t>(bytes, gridHost.size() * 2)));
}

void ImageFilterFfc::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    Reinit(parameters);
    RequireInitialized("FFC filter is not initialized");
    FollowSourceSize();
    const float* gains = nullptr;
    if (filters::UseFusedPasses() && !nodeGains.empty()) {
        if (!nodeGainsValid) {
            filters::DivideNodes(gridHost.data(), nodeGains.data(), unsigned(nodeGains.size()), float(divider));
            nodeGainsValid = true;
        }
        gains = nodeGains.data();
    }
    GPUFfc(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(),
           dstBuffer->pitch, width, height, gridBuffer.GetBase(), GridPitch(width), divider, gains);
}

IImageFilter* MakeFfcFilter(lumoSurfaceFormat_t format) {
    return format == LUMO_I12 || format == LUMO_I16 ? new ImageFilterFfc() : nullptr;
}
