// LutKernels.h - one-dimensional table kernels: every sample of a row becomes a table index and
// the entry is written as it stands (8 to 16 bits in; 8, 12 or 16 bits out; gray and colour)
#pragma once

#include <cstdint>
#include <cstring>

#include <cuda_runtime.h>

#include "ByteRowsAvx2.h"
#include "ByteRowsAvx512.h"
#include "FilterKernelCommon.h"

namespace filters {

// ---- the per-sample rules, shared by the fused rows and the GPU forms ----

// The entry of sample v in a table of Mask + 1 entries: its low bits index the table.
template <unsigned Mask, class T>
__host__ __device__ inline T LookupMasked(const T* t, unsigned v) {
    return t[v & Mask];
}

// The entry of a 16-bit sample in a 16384-entry table: its high 14 bits index the table.
template <class T>
__host__ __device__ inline T LookupHigh(const T* t, unsigned v) {
    return t[v >> 2];
}

// Entries `lo` and `hi` blended by f quarters of the way from lo to hi, rounded down.
__host__ __device__ inline uint16_t InterpolateEntries(unsigned lo, unsigned hi, unsigned f) {
    return uint16_t((lo * (4u - f) + hi * f) >> 2);
}

// The 16384-entry table interpolated at sample v, the table followed by a guard entry equal to
// its last (T[16384] = T[16383]).
__host__ __device__ inline uint16_t InterpolateGuarded(const uint16_t* t, unsigned v) {
    return InterpolateEntries(t[v >> 2], t[(v >> 2) + 1], v & 3u);
}

// ---- row functions: the scalar forms are the reference of what each kernel computes ----

// d[x] = t[s[x] & Mask] for n samples (Mask 0xFF..0xFFFF: the low bits index the table).
template <unsigned Mask, class In, class Out>
LUMO_ROW_SIMD inline void LookupRow(const In* LUMO_RESTRICT s, Out* LUMO_RESTRICT d, const Out* LUMO_RESTRICT t,
                                    unsigned n) {
    for (unsigned x = 0; x < n; ++x) d[x] = LookupMasked<Mask>(t, unsigned(s[x]));
}

// d[x] = t[s[x] >> 2] for n samples: the high 14 bits of a 16-bit sample index the table.
template <class Out>
LUMO_ROW_SIMD inline void LookupHighRow(const uint16_t* LUMO_RESTRICT s, Out* LUMO_RESTRICT d,
                                        const Out* LUMO_RESTRICT t, unsigned n) {
    for (unsigned x = 0; x < n; ++x) d[x] = LookupHigh(t, unsigned(s[x]));
}

// The 16384-entry table interpolated over the two low bits: with i = v >> 2, f = v & 3,
// (T[i] * (4 - f) + T[i + 1] * f) >> 2, and T[16384] taken as T[16383].
__host__ __device__ inline void InterpolatedRowScalar(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d,
                                                      const uint16_t* LUMO_RESTRICT t, unsigned n) {
    for (unsigned x = 0; x < n; ++x) {
        const unsigned v = s[x];
        const unsigned i = v >> 2;
        const unsigned next = i < 16383u ? i + 1u : 16383u;
        d[x] = InterpolateEntries(t[i], t[next], v & 3u);
    }
}

#if LUMO_ROW_X86
// One 32-bit read at entry k = min(i, 16382) holds T[k] (low half) and T[k + 1] (high half), so
// no read leaves the table; for i = 16383 both halves stand for T[16383]. The sum is the scalar
// one rearranged, (4 T[i] + (T[i+1] - T[i]) f) >> 2, in 32-bit lanes (no overflow, never negative).
__attribute__((target("avx2"))) inline void InterpolatedRowAvx2(const uint16_t* LUMO_RESTRICT s,
                                                                uint16_t* LUMO_RESTRICT d,
                                                                const uint16_t* LUMO_RESTRICT t, unsigned n) {
    const int* base = reinterpret_cast<const int*>(t);  // read at 2-byte steps
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i lastPair = _mm256_set1_epi32(16382);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)));
        const __m256i i = _mm256_srli_epi32(v, 2);
        const __m256i f = _mm256_and_si256(v, three);
        const __m256i pair = _mm256_i32gather_epi32(base, _mm256_min_epi32(i, lastPair), 2);
        const __m256i b = _mm256_srli_epi32(pair, 16);
        const __m256i a = _mm256_blendv_epi8(_mm256_and_si256(pair, low16), b, _mm256_cmpgt_epi32(i, lastPair));
        const __m256i r =
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_slli_epi32(a, 2), _mm256_mullo_epi32(_mm256_sub_epi32(b, a), f)),
                              2);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(packed));
    }
    InterpolatedRowScalar(s + x, d + x, t, n - x);
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same, sixteen samples a step.
__attribute__((target("avx512f"))) inline void InterpolatedRowAvx512(const uint16_t* LUMO_RESTRICT s,
                                                                     uint16_t* LUMO_RESTRICT d,
                                                                     const uint16_t* LUMO_RESTRICT t, unsigned n) {
    const int* base = reinterpret_cast<const int*>(t);  // read at 2-byte steps
    const __m512i three = _mm512_set1_epi32(3);
    const __m512i lastPair = _mm512_set1_epi32(16382);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    unsigned x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)));
        const __m512i i = _mm512_srli_epi32(v, 2);
        const __m512i f = _mm512_and_si512(v, three);
        const __m512i pair = _mm512_i32gather_epi32(_mm512_min_epi32(i, lastPair), base, 2);
        const __m512i b = _mm512_srli_epi32(pair, 16);
        const __m512i a =
            _mm512_mask_blend_epi32(_mm512_cmpgt_epi32_mask(i, lastPair), _mm512_and_si512(pair, low16), b);
        const __m512i r =
            _mm512_srli_epi32(_mm512_add_epi32(_mm512_slli_epi32(a, 2), _mm512_mullo_epi32(_mm512_sub_epi32(b, a), f)),
                              2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm512_cvtepi32_epi16(r));
    }
    InterpolatedRowScalar(s + x, d + x, t, n - x);
}

// d[x] = t[s[x] & Mask] for a 16-bit table, sixteen samples a step: each entry is gathered as the
// aligned 32-bit word that holds it, so no read leaves the table.
template <unsigned Mask>
__attribute__((target("avx512f"))) inline void LookupRow16Avx512(const uint16_t* LUMO_RESTRICT s,
                                                                 uint16_t* LUMO_RESTRICT d,
                                                                 const uint16_t* LUMO_RESTRICT t, unsigned n) {
    const int* words = reinterpret_cast<const int*>(t);
    const __m512i mask = _mm512_set1_epi32(int(Mask));
    const __m512i one = _mm512_set1_epi32(1);
    unsigned x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i v =
            _mm512_and_si512(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x))), mask);
        const __m512i word = _mm512_i32gather_epi32(_mm512_srli_epi32(v, 1), words, 4);
        // Odd entries sit in the high half; the narrowing store keeps the low half.
        const __m512i entry = _mm512_srlv_epi32(word, _mm512_slli_epi32(_mm512_and_si512(v, one), 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm512_cvtepi32_epi16(entry));
    }
    for (; x < n; ++x) d[x] = t[unsigned(s[x]) & Mask];
}
#pragma GCC diagnostic pop
#endif

#if LUMO_ROW_NEON
// One 32-bit read of the table at entry k: T[k] in the low half, T[k + 1] in the high half.
inline uint32_t EntryPair(const uint16_t* t, unsigned k) {
    uint32_t pair;
    std::memcpy(&pair, t + k, 4);
    return pair;
}

// The pairs at the entries of four lanes of `k`, from lane `first` on.
template <int First>
inline uint32x4_t EntryPairs4(const uint16_t* t, uint16x8_t k) {
    uint32x4_t q = vdupq_n_u32(EntryPair(t, vgetq_lane_u16(k, First)));
    q = vsetq_lane_u32(EntryPair(t, vgetq_lane_u16(k, First + 1)), q, 1);
    q = vsetq_lane_u32(EntryPair(t, vgetq_lane_u16(k, First + 2)), q, 2);
    return vsetq_lane_u32(EntryPair(t, vgetq_lane_u16(k, First + 3)), q, 3);
}

// d[x] = even[s[x] & Mask] at even x and odd[s[x] & Mask] at odd x for 16-bit tables (one table: both the same),
// eight samples a step: the entries read one by one at the masked lane indices (there is no gather), the samples
// loaded and the entries stored as vectors. Returns where it stopped (a multiple of 8, so the rest starts on an
// even column).
template <unsigned Mask>
inline unsigned LookupPairRowNeon(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d, unsigned n,
                                  const uint16_t* LUMO_RESTRICT even, const uint16_t* LUMO_RESTRICT odd) {
    const uint16x8_t mask = vdupq_n_u16(uint16_t(Mask));
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint16x8_t k = vandq_u16(vld1q_u16(s + x), mask);
        uint16x8_t e = vld1q_dup_u16(even + vgetq_lane_u16(k, 0));
        e = vld1q_lane_u16(odd + vgetq_lane_u16(k, 1), e, 1);
        e = vld1q_lane_u16(even + vgetq_lane_u16(k, 2), e, 2);
        e = vld1q_lane_u16(odd + vgetq_lane_u16(k, 3), e, 3);
        e = vld1q_lane_u16(even + vgetq_lane_u16(k, 4), e, 4);
        e = vld1q_lane_u16(odd + vgetq_lane_u16(k, 5), e, 5);
        e = vld1q_lane_u16(even + vgetq_lane_u16(k, 6), e, 6);
        e = vld1q_lane_u16(odd + vgetq_lane_u16(k, 7), e, 7);
        vst1q_u16(d + x, e);
    }
    return x;
}

// d[x] = t[s[x] & Mask] for a 16-bit table.
template <unsigned Mask>
inline void LookupRow16Neon(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d, const uint16_t* LUMO_RESTRICT t,
                            unsigned n) {
    unsigned x = LookupPairRowNeon<Mask>(s, d, n, t, t);
    for (; x < n; ++x) d[x] = t[unsigned(s[x]) & Mask];
}

// NEON form of the interpolated row, eight samples a step. There is no gather: each sample's
// entries come by one 32-bit read at entry k = min(i, 16382), T[k] and T[k + 1] (no read leaves
// the table; for i = 16383 both stand for T[16383]), and the pairs are split into the lower and
// upper entries by one de-interleave; the blend is the scalar one, lo (4 - f) + hi f in 32-bit
// lanes, shifted right by 2.
inline void InterpolatedRowNeon(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d,
                                const uint16_t* LUMO_RESTRICT t, unsigned n) {
    const uint16x8_t three = vdupq_n_u16(3), four = vdupq_n_u16(4), last = vdupq_n_u16(16383);
    const uint16x8_t lastPair = vdupq_n_u16(16382);
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint16x8_t v = vld1q_u16(s + x);
        const uint16x8_t i = vshrq_n_u16(v, 2), f = vandq_u16(v, three);
        const uint16x8_t k = vminq_u16(i, lastPair);
        const uint16x8_t p0 = vreinterpretq_u16_u32(EntryPairs4<0>(t, k));
        const uint16x8_t p1 = vreinterpretq_u16_u32(EntryPairs4<4>(t, k));
        const uint16x8_t hi = vuzp2q_u16(p0, p1);
        const uint16x8_t lo = vbslq_u16(vceqq_u16(i, last), hi, vuzp1q_u16(p0, p1));
        const uint16x8_t w = vsubq_u16(four, f);
        const uint32x4_t sum0 =
            vmlal_u16(vmull_u16(vget_low_u16(lo), vget_low_u16(w)), vget_low_u16(hi), vget_low_u16(f));
        const uint32x4_t sum1 = vmlal_high_u16(vmull_high_u16(lo, w), hi, f);
        vst1q_u16(d + x, vcombine_u16(vshrn_n_u32(sum0, 2), vshrn_n_u32(sum1, 2)));
    }
    InterpolatedRowScalar(s + x, d + x, t, n - x);
}
#endif

// RGB8 pixels through the tables R, G, B of 256 entries each, one after another.
__host__ __device__ inline void LookupColorRow8(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d,
                                                const uint8_t* t, unsigned n) {
    const uint8_t* tr = t;
    const uint8_t* tg = t + 256;
    const uint8_t* tb = t + 512;
    for (unsigned p = 0; p < n; ++p) {
        d[3 * p] = tr[s[3 * p]];
        d[3 * p + 1] = tg[s[3 * p + 1]];
        d[3 * p + 2] = tb[s[3 * p + 2]];
    }
}

#if LUMO_ROW_NEON
// The entries of sixteen indices in a 256-entry byte table held as four quarters of 64 entries,
// four registers each: the first quarter's lookup gives 0 for an index past its 64 entries, and
// each later quarter fills the lanes whose index less the quarter's start falls in it (an index
// below that start wraps past 63 and leaves its lane as it stands). Exact for every index.
inline uint8x16_t LookupBytes(uint8x16x4_t q0, uint8x16x4_t q1, uint8x16x4_t q2, uint8x16x4_t q3, uint8x16_t i) {
    uint8x16_t r = vqtbl4q_u8(q0, i);
    r = vqtbx4q_u8(r, q1, vsubq_u8(i, vdupq_n_u8(64)));
    r = vqtbx4q_u8(r, q2, vsubq_u8(i, vdupq_n_u8(128)));
    return vqtbx4q_u8(r, q3, vsubq_u8(i, vdupq_n_u8(192)));
}

// The same with the table read from memory.
inline uint8x16_t LookupBytes(const uint8_t* t, uint8x16_t i) {
    return LookupBytes(vld1q_u8_x4(t), vld1q_u8_x4(t + 64), vld1q_u8_x4(t + 128), vld1q_u8_x4(t + 192), i);
}

// d[x] = t[s[x]] for bytes, sixteen a step, the whole table held in sixteen registers; the last
// bytes by the plain row.
inline void LookupRow8Neon(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, const uint8_t* LUMO_RESTRICT t,
                           unsigned n) {
    const uint8x16x4_t q0 = vld1q_u8_x4(t), q1 = vld1q_u8_x4(t + 64);
    const uint8x16x4_t q2 = vld1q_u8_x4(t + 128), q3 = vld1q_u8_x4(t + 192);
    unsigned x = 0;
    for (; x + 16 <= n; x += 16) vst1q_u8(d + x, LookupBytes(q0, q1, q2, q3, vld1q_u8(s + x)));
    LookupRow<0xFFu>(s + x, d + x, t, n - x);
}

// RGB8 pixels through their channels' tables, sixteen pixels a step: the channels apart by one
// structure load, each through its table (three do not fit the registers: each step reads them,
// from the first-level cache), together again by one structure store; the last pixels by the
// plain row.
inline void LookupColorRow8Neon(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, const uint8_t* t,
                                unsigned n) {
    unsigned p = 0;
    for (; p + 16 <= n; p += 16) {
        uint8x16x3_t v = vld3q_u8(s + 3 * p);
        v.val[0] = LookupBytes(t, v.val[0]);
        v.val[1] = LookupBytes(t + 256, v.val[1]);
        v.val[2] = LookupBytes(t + 512, v.val[2]);
        vst3q_u8(d + 3 * p, v);
    }
    LookupColorRow8(s + 3 * p, d + 3 * p, t, n - p);
}
#endif

// The byte-table rows' form on this host, asked once: AVX2 or AVX-512 with byte permutations
// (NEON on aarch64).
inline RowIsa ByteTableRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw(), HostHasAvx512Vbmi());
    return isa;
}

// The byte-table rows in form I: AVX-512 with byte permutations, AVX2 (one table; three tables
// take the plain row there), NEON, or the plain rows (which the compiler leaves scalar).
template <RowIsa I>
__host__ __device__ inline void LookupRow8Form(const uint8_t* s, uint8_t* d, const uint8_t* t, unsigned n) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx512Ext) {
        LookupRow8Avx512(s, d, t, n);
        return;
    }
    if constexpr (I >= RowIsa::Avx2) {
        const unsigned x = LookupRow8Avx2(s, d, t, n);
        LookupRow<0xFFu>(s + x, d + x, t, n - x);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        LookupRow8Neon(s, d, t, n);
        return;
    }
#endif
    LookupRow<0xFFu>(s, d, t, n);
}

template <RowIsa I>
__host__ __device__ inline void LookupColorRow8Form(const uint8_t* s, uint8_t* d, const uint8_t* t, unsigned n) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx512Ext) {
        LookupColorRow8Avx512(s, d, t, n);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        LookupColorRow8Neon(s, d, t, n);
        return;
    }
#endif
    LookupColorRow8(s, d, t, n);
}

// The 16-bit table rows' form on this host, asked once: AVX2 or AVX-512 (NEON on aarch64).
inline RowIsa LutRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512(), false);
    return isa;
}

// The interpolated row in form I.
template <RowIsa I>
__host__ __device__ inline void InterpolatedRowForm(const uint16_t* s, uint16_t* d, const uint16_t* t, unsigned n) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx512) {
        InterpolatedRowAvx512(s, d, t, n);
        return;
    }
    if constexpr (I >= RowIsa::Avx2) {
        InterpolatedRowAvx2(s, d, t, n);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        InterpolatedRowNeon(s, d, t, n);
        return;
    }
#endif
    InterpolatedRowScalar(s, d, t, n);
}

// The interpolated row in the host's form (LutRowIsa).
inline void InterpolatedRow(const uint16_t* s, uint16_t* d, const uint16_t* t, unsigned n) {
    WithRowIsa<RowIsa::Avx512>(LutRowIsa(), [&](auto isa) { InterpolatedRowForm<decltype(isa)::value>(s, d, t, n); });
}

// d[x] = t[s[x] & Mask] for 16-bit samples and a 16-bit table of Mask + 1 entries, in form I.
template <unsigned Mask, RowIsa I>
__host__ __device__ inline void LookupRow16(const uint16_t* s, uint16_t* d, const uint16_t* t, unsigned n) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx512) {
        LookupRow16Avx512<Mask>(s, d, t, n);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        LookupRow16Neon<Mask>(s, d, t, n);
        return;
    }
#endif
    LookupRow<Mask>(s, d, t, n);
}

}  // namespace filters

// 8-bit samples (I8, or every byte of an RGB8 row) through one 256-entry table, the rows in
// form I.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, filters::RowIsa I = filters::RowIsa::Scalar>
struct Lut8Kernel {
    const uint8_t* src;
    unsigned srcPitch;  // words
    uint8_t* dst;
    unsigned dstPitch;  // words
    unsigned samples;  // per row
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        filters::LookupRow8Form<I>(src + size_t(srcPitch) * 4 * y, dst + size_t(dstPitch) * 4 * y, table, samples);
    }
};

// RGB8 with the tables R, G, B one after another (256 entries each), the rows in form I.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, filters::RowIsa I = filters::RowIsa::Scalar>
struct LutColorKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;  // pixels
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        filters::LookupColorRow8Form<I>(src + size_t(srcPitch) * 4 * y, dst + size_t(dstPitch) * 4 * y, table, width);
    }
};

// I8 to a 16-bit plane through a 256-entry 16-bit table.
template <unsigned BlockX, unsigned BlockY, unsigned Rows>
struct Lut8to16GrayKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        filters::LookupRow<0xFFu>(src + size_t(srcPitch) * 4 * y, filters::Row(dst, size_t(dstPitch) * 4, y), table,
                                  width);
    }
};

// RGB8 to three 16-bit planes, through one table or (ThreeTables) the tables R, G, B.
template <bool ThreeTables, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct Lut8to16ColorKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* LUMO_RESTRICT s = src + size_t(srcPitch) * 4 * y;
        const size_t pitch = size_t(dstPitch) * 4;
        uint16_t* LUMO_RESTRICT dr = filters::Row(dstR, pitch, y);
        uint16_t* LUMO_RESTRICT dg = filters::Row(dstG, pitch, y);
        uint16_t* LUMO_RESTRICT db = filters::Row(dstB, pitch, y);
        const uint16_t* tr = table;
        const uint16_t* tg = ThreeTables ? table + 256 : table;
        const uint16_t* tb = ThreeTables ? table + 512 : table;
        const unsigned n = width;
        for (unsigned p = 0; p < n; ++p) {
            dr[p] = tr[s[3 * p]];
            dg[p] = tg[s[3 * p + 1]];
            db[p] = tb[s[3 * p + 2]];
        }
    }
};

// One 16-bit plane through a table of 2^Bits entries indexed by the low Bits bits, the rows in
// form I (WithIsa names the kernel of another form, up to kTopIsa).
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned Bits, filters::RowIsa I = filters::RowIsa::Scalar>
struct Lut12Kernel {
    static constexpr filters::RowIsa kTopIsa = filters::RowIsa::Avx512;
    template <filters::RowIsa J>
    using WithIsa = Lut12Kernel<BlockX, BlockY, Rows, Bits, J>;

    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        filters::LookupRow16<(1u << Bits) - 1u, I>(filters::Row(src, size_t(srcPitch) * 4, y),
                                                   filters::Row(dst, size_t(dstPitch) * 4, y), table, width);
    }
};

// One 16-bit plane through a 16384-entry table, interpolated over the two low bits, the rows in
// form I.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned WordsPerThread,
          filters::RowIsa I = filters::RowIsa::Scalar>
struct Lut16Kernel {
    static constexpr filters::RowIsa kTopIsa = filters::RowIsa::Avx512;
    template <filters::RowIsa J>
    using WithIsa = Lut16Kernel<BlockX, BlockY, Rows, WordsPerThread, J>;

    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        filters::InterpolatedRowForm<I>(filters::Row(src, size_t(srcPitch) * 4, y),
                                        filters::Row(dst, size_t(dstPitch) * 4, y), table, width);
    }
};

// One 16-bit plane through a 65536-entry table read by an integer texture fetch.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned WordsPerThread>
struct Lut16_fr_Kernel {
    static constexpr filters::RowIsa kTopIsa = filters::RowIsa::Scalar;
    template <filters::RowIsa>
    using WithIsa = Lut16_fr_Kernel;

    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    cudaTextureObject_t texture;

    LUMO_DEVICE_ONLY void operator()(unsigned y) const {
        const uint16_t* LUMO_RESTRICT s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint16_t* LUMO_RESTRICT d = filters::Row(dst, size_t(dstPitch) * 4, y);
        const cudaTextureObject_t tex = texture;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) d[x] = tex1Dfetch<unsigned short>(tex, int(s[x]));
    }
};

// 16-bit gray to I8. Sixteen: index v >> 2 (16384 entries); otherwise v & 0xFFF (4096 entries).
template <bool Sixteen, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct LutTo8GrayKernel {
    const uint16_t* src;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint8_t* d = dst + size_t(dstPitch) * 4 * y;
        if (Sixteen) {
            filters::LookupHighRow(s, d, table, width);
        } else {
            filters::LookupRow<0xFFFu>(s, d, table, width);
        }
    }
};

// Planar 16-bit RGB to interleaved RGB8 through the tables R, G, B (equal for one table).
template <bool Sixteen, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct LutTo8ColorKernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint8_t* tableR;
    const uint8_t* tableG;
    const uint8_t* tableB;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t pitch = size_t(srcPitch) * 4;
        const uint16_t* LUMO_RESTRICT sr = filters::Row(srcR, pitch, y);
        const uint16_t* LUMO_RESTRICT sg = filters::Row(srcG, pitch, y);
        const uint16_t* LUMO_RESTRICT sb = filters::Row(srcB, pitch, y);
        uint8_t* LUMO_RESTRICT d = dst + size_t(dstPitch) * 4 * y;
        const uint8_t* tr = tableR;
        const uint8_t* tg = tableG;
        const uint8_t* tb = tableB;
        const unsigned n = width;
        for (unsigned p = 0; p < n; ++p) {
            const unsigned r = sr[p], g = sg[p], b = sb[p];
            d[3 * p] = tr[Sixteen ? r >> 2 : r & 0xFFFu];
            d[3 * p + 1] = tg[Sixteen ? g >> 2 : g & 0xFFFu];
            d[3 * p + 2] = tb[Sixteen ? b >> 2 : b & 0xFFFu];
        }
    }
};

// The kernels of the 12- and 16-bit to 8-bit tables by their family names.
using Lut12to8GrayKernel = LutTo8GrayKernel<false, 32, 8, 8>;
using Lut16to8GrayKernel = LutTo8GrayKernel<true, 32, 32, 8>;
using Lut12to8ColorKernel = LutTo8ColorKernel<false, 32, 8, 8>;
using Lut12to8Lut3Kernel = LutTo8ColorKernel<false, 32, 32, 8>;
using Lut16to8ColorKernel = LutTo8ColorKernel<true, 32, 32, 8>;
using Lut16to8Lut3Kernel = LutTo8ColorKernel<true, 32, 32, 8>;
