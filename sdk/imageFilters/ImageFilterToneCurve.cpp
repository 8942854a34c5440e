// ImageFilterToneCurve.cpp - tone-curve filter, its launcher and kernel
#include "ImageFilterToneCurve.h"

#include <cuda_model.h>

#include <cstring>
#include <memory>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "ToneQuotient.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// Entry v >> 6 blended with the next by the low 6 bits, rounded; the last entry is its own
// upper neighbour.
__host__ __device__ inline int32_t Curve(const uint16_t* t, uint32_t v) {
    const uint32_t i = v >> 6;
    const uint32_t j = i + 1 < 1023u ? i + 1 : 1023u;
    const float f = float(v & 63u) / 64.0f;
    return int32_t(uint16_t(uint32_t(float(t[i]) * (1.0f - f) + float(t[j]) * f + 0.5f)));
}

// Every sample c of a pixel whose largest and smallest samples hi > lo the curve takes to hi2 and
// lo2 is placed at lo2 + (hi2 - lo2) (c - lo) / (hi - lo), the quotient truncated toward zero, which
// gives hi2 and lo2 for the extremes themselves and the middle sample in its old proportion (between
// the new values also for a falling curve). |hi2 - lo2| (c - lo) is below 2^32, so the quotient of
// its magnitude is exact in unsigned 32-bit integers.
__host__ __device__ inline uint32_t TonePlace(int32_t hi2, int32_t lo2, uint32_t lo, uint32_t range, uint32_t c) {
    const int32_t span = hi2 - lo2;
    const uint32_t q = uint32_t(span < 0 ? -span : span) * (c - lo) / range;
    return uint32_t(lo2 + (span < 0 ? -int32_t(q) : int32_t(q)));
}

// The pixel's largest and smallest samples go through the curve (`curveOf(v)`: Curve() of the
// 16-bit value v), the others are placed between them (TonePlace). A pixel of three equal samples
// takes the curve of its value.
template <class CurveOf>
__host__ __device__ inline void TonePixelBy(CurveOf curveOf, uint32_t& r, uint32_t& g, uint32_t& b) {
    const uint32_t hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const uint32_t lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const int32_t hi2 = curveOf(hi), lo2 = curveOf(lo);
    if (hi == lo) {
        r = g = b = uint32_t(hi2);
        return;
    }
    r = TonePlace(hi2, lo2, lo, hi - lo, r);
    g = TonePlace(hi2, lo2, lo, hi - lo, g);
    b = TonePlace(hi2, lo2, lo, hi - lo, b);
}

// The same with `curve` holding Curve() of every 16-bit value.
__host__ __device__ inline void TonePixel(const uint16_t* curve, uint32_t& r, uint32_t& g, uint32_t& b) {
    TonePixelBy([curve](uint32_t v) { return int32_t(curve[v]); }, r, g, b);
}

LUMO_ROW_SIMD inline void ToneRow(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                  const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                  uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned width,
                                  const uint16_t* LUMO_RESTRICT curve) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t r = sr[x], g = sg[x], b = sb[x];
        TonePixel(curve, r, g, b);
        dr[x] = uint16_t(r);
        dg[x] = uint16_t(g);
        db[x] = uint16_t(b);
    }
}

#if LUMO_ROW_NEON
// The curve's values of eight samples, read one by one (there is no gather).
inline uint16x8_t Curve8Neon(const uint16_t* curve, uint16x8_t v) {
    alignas(16) uint16_t index[8], value[8];
    vst1q_u16(index, v);
    for (int k = 0; k < 8; ++k) value[k] = curve[index[k]];
    return vld1q_u16(value);
}

// lo2 + sign(span) floor(|span| d / range) on four lanes (TonePlace), span = hi2 - lo2.
inline uint32x4_t Place4Neon(uint16x4_t hi2, uint16x4_t lo2, uint16x4_t d, uint16x4_t range) {
    const int32x4_t span = vreinterpretq_s32_u32(vsubl_u16(hi2, lo2));
    const uint32x4_t q = QuotientLanes(vreinterpretq_u32_s32(vabsq_s32(span)), vmovl_u16(d), vmovl_u16(range));
    const uint32x4_t negative = vreinterpretq_u32_s32(vshrq_n_s32(span, 31));
    return vaddq_u32(vmovl_u16(lo2), vsubq_u32(veorq_u32(q, negative), negative));
}

// NEON form of ToneRow, eight pixels a step: the largest and smallest samples take the curve's
// values, the middle one TonePixel's quotient (QuotientLanes). Returns where it stopped.
inline unsigned ToneRowNeon(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                            uint16_t* db, unsigned width, const uint16_t* curve) {
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t r = vld1q_u16(sr + x), g = vld1q_u16(sg + x), b = vld1q_u16(sb + x);
        const uint16x8_t hi = vmaxq_u16(vmaxq_u16(r, g), b), lo = vminq_u16(vminq_u16(r, g), b);
        // The middle sample, exact in 16-bit lanes though the sums wrap.
        const uint16x8_t mid = vsubq_u16(vsubq_u16(vaddq_u16(vaddq_u16(r, g), b), hi), lo);
        const uint16x8_t hi2 = Curve8Neon(curve, hi), lo2 = Curve8Neon(curve, lo);
        const uint16x8_t d = vsubq_u16(mid, lo);
        // A grey pixel divides by 1 here and takes hi2 below.
        const uint16x8_t range = vmaxq_u16(vsubq_u16(hi, lo), vdupq_n_u16(1));
        const uint16x8_t mid2 = vcombine_u16(
            vmovn_u32(Place4Neon(vget_low_u16(hi2), vget_low_u16(lo2), vget_low_u16(d), vget_low_u16(range))),
            vmovn_u32(Place4Neon(vget_high_u16(hi2), vget_high_u16(lo2), vget_high_u16(d), vget_high_u16(range))));
        const uint16x8_t in[3] = {r, g, b};
        uint16_t* dst[3] = {dr, dg, db};
        for (int k = 0; k < 3; ++k) {
            uint16x8_t o = vbslq_u16(vceqq_u16(in[k], lo), lo2, mid2);
            o = vbslq_u16(vceqq_u16(in[k], hi), hi2, o);
            vst1q_u16(dst[k] + x, o);
        }
    }
    return x;
}
#endif

#if LUMO_ROW_X86
// The curve's values of eight samples: a 32-bit gather of each value's entry and the next (the
// curve has one entry of padding past its last).
__attribute__((target("avx2"))) inline __m256i Curve8(const uint16_t* curve, __m256i v) {
    return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(curve), v, 2),
                            _mm256_set1_epi32(0xFFFF));
}

// trunc(span * d / range), 0 <= d <= range, exactly as TonePixel's double quotient (which is
// the exact integer quotient): a float estimate within one of it, set right by the remainder of
// |span| d, which is below 2^32 and exact in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i Place8(__m256i span, __m256i d, __m256i range) {
    const __m256i a = _mm256_abs_epi32(span);
    const __m256 estimate =
        _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(d)), _mm256_cvtepi32_ps(range));
    __m256i q = _mm256_cvttps_epi32(estimate);
    const __m256i rem = _mm256_sub_epi32(_mm256_mullo_epi32(a, d), _mm256_mullo_epi32(q, range));
    q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rem));  // one too high
    q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rem, _mm256_sub_epi32(range, _mm256_set1_epi32(1))));  // one too low
    return _mm256_sign_epi32(q, span);
}

// AVX2 form of ToneRow, eight pixels a step: the largest and smallest samples take the curve's
// values, the middle one TonePixel's quotient (the only division a pixel needs).
// Returns where it stopped.
__attribute__((target("avx2"))) inline unsigned ToneRowAvx2(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb,
                                                            uint16_t* dr, uint16_t* dg, uint16_t* db, unsigned width,
                                                            const uint16_t* curve) {
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i r = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sr + x)));
        const __m256i g = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sg + x)));
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + x)));
        const __m256i hi = _mm256_max_epi32(_mm256_max_epi32(r, g), b);
        const __m256i lo = _mm256_min_epi32(_mm256_min_epi32(r, g), b);
        const __m256i mid = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(r, g), b), hi), lo);
        const __m256i hi2 = Curve8(curve, hi), lo2 = Curve8(curve, lo);
        const __m256i span = _mm256_sub_epi32(hi2, lo2);
        const __m256i d = _mm256_sub_epi32(mid, lo);
        // A grey pixel divides by 1 here and takes hi2 below.
        const __m256i range = _mm256_max_epi32(_mm256_sub_epi32(hi, lo), _mm256_set1_epi32(1));
        const __m256i mid2 = _mm256_add_epi32(lo2, Place8(span, d, range));
        const __m256i in[3] = {r, g, b};
        uint16_t* dst[3] = {dr, dg, db};
        for (int k = 0; k < 3; ++k) {
            __m256i o = _mm256_blendv_epi8(mid2, lo2, _mm256_cmpeq_epi32(in[k], lo));
            o = _mm256_blendv_epi8(o, hi2, _mm256_cmpeq_epi32(in[k], hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[k] + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(o), _mm256_extracti128_si256(o, 1)));
        }
    }
    return x;
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Curve8 on sixteen samples.
__attribute__((target("avx512f"))) inline __m512i Curve16(const uint16_t* curve, __m512i v) {
    return _mm512_and_si512(_mm512_i32gather_epi32(v, reinterpret_cast<const int*>(curve), 2),
                            _mm512_set1_epi32(0xFFFF));
}

// Place8 on sixteen lanes. The estimate needs no correctly rounded division: a reciprocal of
// 14 bits refined by one Newton step (fused operations welcome here) puts span d / range within
// 2^-21 of its value relative, so within 0.05 below 2^16 and so within one of the quotient,
// which the remainder then sets right as in Place8.
__attribute__((target("avx512f"))) inline __m512i Place16(__m512i span, __m512i d, __m512i range) {
    const __m512i a = _mm512_abs_epi32(span);
    const __m512 r = _mm512_cvtepi32_ps(range);
    const __m512 r0 = _mm512_rcp14_ps(r);
    const __m512 r1 = _mm512_fmadd_ps(r0, _mm512_fnmadd_ps(r, r0, _mm512_set1_ps(1.0f)), r0);
    const __m512 estimate = _mm512_mul_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(a), _mm512_cvtepi32_ps(d)), r1);
    __m512i q = _mm512_cvttps_epi32(estimate);
    const __m512i rem = _mm512_sub_epi32(_mm512_mullo_epi32(a, d), _mm512_mullo_epi32(q, range));
    const __m512i one = _mm512_set1_epi32(1);
    q = _mm512_mask_sub_epi32(q, _mm512_cmplt_epi32_mask(rem, _mm512_setzero_si512()), q, one);  // one too high
    q = _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(rem, range), q, one);  // one too low
    return _mm512_mask_sub_epi32(q, _mm512_cmplt_epi32_mask(span, _mm512_setzero_si512()), _mm512_setzero_si512(), q);
}

// ToneRowAvx2 sixteen pixels a step. Returns where it stopped.
__attribute__((target("avx512f"))) inline unsigned ToneRowAvx512(const uint16_t* sr, const uint16_t* sg,
                                                                 const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                 uint16_t* db, unsigned width, const uint16_t* curve) {
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        // A few hundred samples ahead in each plane (what the hardware's stream detection does
        // not fetch early enough for three planes in and three out).
        for (const uint16_t* p : {sr, sg, sb}) _mm_prefetch(reinterpret_cast<const char*>(p + x + 512), _MM_HINT_T0);
        const __m512i r = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sr + x)));
        const __m512i g = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sg + x)));
        const __m512i b = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb + x)));
        const __m512i hi = _mm512_max_epi32(_mm512_max_epi32(r, g), b);
        const __m512i lo = _mm512_min_epi32(_mm512_min_epi32(r, g), b);
        // hi, mid and lo are r, g and b in some order, so mid = r ^ g ^ b ^ hi ^ lo.
        const __m512i mid = _mm512_ternarylogic_epi32(_mm512_ternarylogic_epi32(r, g, b, 0x96), hi, lo, 0x96);
        const __m512i hi2 = Curve16(curve, hi), lo2 = Curve16(curve, lo);
        const __m512i span = _mm512_sub_epi32(hi2, lo2);
        const __m512i d = _mm512_sub_epi32(mid, lo);
        const __m512i range = _mm512_max_epi32(_mm512_sub_epi32(hi, lo), _mm512_set1_epi32(1));
        const __m512i mid2 = _mm512_add_epi32(lo2, Place16(span, d, range));
        const __m512i in[3] = {r, g, b};
        uint16_t* dst[3] = {dr, dg, db};
        for (int k = 0; k < 3; ++k) {
            __m512i o = _mm512_mask_mov_epi32(mid2, _mm512_cmpeq_epi32_mask(in[k], lo), lo2);
            o = _mm512_mask_mov_epi32(o, _mm512_cmpeq_epi32_mask(in[k], hi), hi2);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[k] + x), _mm512_cvtepi32_epi16(o));
        }
    }
    return x;
}

// The low (h = 0) or high half of each 16-byte lane of v widened to 32-bit lanes, zeros
// interleaved.
__attribute__((target("avx512f,avx512bw"))) inline __m512i WidenWords(int h, __m512i v) {
    return h == 0 ? _mm512_unpacklo_epi16(v, _mm512_setzero_si512()) : _mm512_unpackhi_epi16(v, _mm512_setzero_si512());
}

// 32 pixels of a row with what the curve needs of them: the samples, their largest and
// smallest, and the pair of entries (each with the next) that the curve of each extreme blends,
// gathered from the 1024 entries themselves (`entries`: each offset by -2^15 as a signed word,
// one entry of padding equal to the last), which stay in the first-level cache where the
// expanded curve does not. A row loads the next step's pixels and starts its gathers before it
// finishes the current step, so the gathers' latency overlaps the current step's arithmetic.
struct ToneStep {
    __m512i r, g, b, hi, lo, pairsHi[2], pairsLo[2];
};

__attribute__((target("avx512f,avx512bw"))) inline void ToneStepLoad(const int16_t* entries, const uint16_t* sr,
                                                                     const uint16_t* sg, const uint16_t* sb,
                                                                     ToneStep& s) {
    s.r = _mm512_loadu_si512(sr);
    s.g = _mm512_loadu_si512(sg);
    s.b = _mm512_loadu_si512(sb);
    s.hi = _mm512_max_epu16(_mm512_max_epu16(s.r, s.g), s.b);
    s.lo = _mm512_min_epu16(_mm512_min_epu16(s.r, s.g), s.b);
    const __m512i indexHi = _mm512_srli_epi16(s.hi, 6), indexLo = _mm512_srli_epi16(s.lo, 6);
    for (int h = 0; h < 2; ++h) {
        s.pairsHi[h] = _mm512_i32gather_epi32(WidenWords(h, indexHi), reinterpret_cast<const int*>(entries), 2);
        s.pairsLo[h] = _mm512_i32gather_epi32(WidenWords(h, indexLo), reinterpret_cast<const int*>(entries), 2);
    }
}

// Curve() of the 32 samples v from their gathered pairs (pairs[h] for WidenWords(h, v)), in
// order. Curve()'s float sum is exact (every term is a multiple of 1/64 below 2^17), so it equals
// (t[i] (64 - w) + t[i + 1] w + 32) >> 6 with i and w the top 10 and low 6 bits: one dot product
// of signed word pairs added to a constant, which the offset entries suit (the offset leaves the
// sum 2^15 * 64 short). Words are widened by interleaving within each 16-byte lane, and the
// saturating pack that brings the results back undoes that lane by lane (every result lies in
// [0, 65535]).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i ToneCurveOfStep(const __m512i pairs[2],
                                                                                      __m512i v) {
    const __m512i w = _mm512_and_si512(v, _mm512_set1_epi16(63));
    const __m512i wc = _mm512_sub_epi16(_mm512_set1_epi16(64), w);
    const __m512i bias = _mm512_set1_epi32(32768 * 64 + 32);
    __m512i out[2];
    for (int h = 0; h < 2; ++h) {
        const __m512i weights = h == 0 ? _mm512_unpacklo_epi16(wc, w) : _mm512_unpackhi_epi16(wc, w);
        out[h] = _mm512_srli_epi32(_mm512_dpwssd_epi32(bias, pairs[h], weights), 6);
    }
    return _mm512_packus_epi32(out[0], out[1]);
}

// TonePixel() of a loaded step, all in 16-bit lanes: the middle sample's quotient of
// |hi' - lo'| (mid - lo) by hi - lo exactly (QuotientWords), taken from lo' upward or downward
// as the curve rises or falls; each sample then takes hi', lo' or that value.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void ToneStepStore(const ToneStep& s, uint16_t* dr,
                                                                                 uint16_t* dg, uint16_t* db) {
    // hi, mid and lo are r, g and b in some order, so mid = r ^ g ^ b ^ hi ^ lo.
    const __m512i mid = _mm512_ternarylogic_epi32(_mm512_ternarylogic_epi32(s.r, s.g, s.b, 0x96), s.hi, s.lo, 0x96);
    const __m512i d = _mm512_sub_epi16(mid, s.lo);
    // A grey pixel divides by 1 here and takes hi' below.
    const __m512i range = _mm512_max_epu16(_mm512_sub_epi16(s.hi, s.lo), _mm512_set1_epi16(1));
    const __m512i H = ToneCurveOfStep(s.pairsHi, s.hi), L = ToneCurveOfStep(s.pairsLo, s.lo);
    const __m512i span = _mm512_sub_epi16(_mm512_max_epu16(H, L), _mm512_min_epu16(H, L));
    const __m512i q = QuotientWords(span, d, range);
    const __m512i M = _mm512_mask_sub_epi16(_mm512_add_epi16(L, q), _mm512_cmplt_epu16_mask(H, L), L, q);
    const __m512i in[3] = {s.r, s.g, s.b};
    uint16_t* dst[3] = {dr, dg, db};
    for (int k = 0; k < 3; ++k) {
        __m512i o = _mm512_mask_mov_epi16(M, _mm512_cmpeq_epi16_mask(in[k], s.lo), L);
        o = _mm512_mask_mov_epi16(o, _mm512_cmpeq_epi16_mask(in[k], s.hi), H);
        _mm512_storeu_si512(dst[k], o);
    }
}

// ToneRowAvx512 32 pixels a step in 16-bit lanes (only the curve's blend and the quotient's
// estimate widen to 32-bit lanes), the last pixels of the row as one step through a zero-padded
// copy. Returns the width.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline unsigned ToneRow32Avx512(
    const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg, uint16_t* db,
    unsigned width, const int16_t* entries) {
    unsigned x = 0;
    if (width >= 32) {
        ToneStep step, next;
        ToneStepLoad(entries, sr, sg, sb, step);
        for (; x + 32 <= width; x += 32) {
            for (const uint16_t* p : {sr, sg, sb})
                _mm_prefetch(reinterpret_cast<const char*>(p + x + 512), _MM_HINT_T0);
            for (uint16_t* p : {dr, dg, db}) __builtin_prefetch(p + x + 512, 1, 3);  // taken for writing
            const bool more = x + 64 <= width;
            if (more) ToneStepLoad(entries, sr + x + 32, sg + x + 32, sb + x + 32, next);
            ToneStepStore(step, dr + x, dg + x, db + x);
            if (more) step = next;
        }
    }
    if (x < width) {
        const unsigned n = width - x;
        alignas(64) uint16_t in[3][32] = {}, out[3][32];
        std::memcpy(in[0], sr + x, n * 2);
        std::memcpy(in[1], sg + x, n * 2);
        std::memcpy(in[2], sb + x, n * 2);
        ToneStep step;
        ToneStepLoad(entries, in[0], in[1], in[2], step);
        ToneStepStore(step, out[0], out[1], out[2]);
        std::memcpy(dr + x, out[0], n * 2);
        std::memcpy(dg + x, out[1], n * 2);
        std::memcpy(db + x, out[2], n * 2);
    }
    return width;
}
#pragma GCC diagnostic pop
#endif

}  // namespace filters

namespace filters {

// The rows' form on this host, asked once: AVX2, AVX-512, and AVX-512 with the 16-bit lanes and
// the dot products of VNNI for the rows of 32 pixels (NEON on aarch64).
inline RowIsa ToneRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512(), HostHasAvx512Bw() && HostHasAvx512Vnni());
    return isa;
}

}  // namespace filters

namespace {

template <filters::RowIsa I>
struct ToneCurveColorKernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;  // samples
    unsigned width;
    unsigned height;
    const uint16_t* curve;  // Curve() of every 16-bit value, one entry of padding
    const int16_t* entries;  // the 1024 entries offset by -2^15, one of padding equal to the last

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        unsigned x = 0;
#if LUMO_ROW_X86
        if constexpr (I >= filters::RowIsa::Avx512Ext)
            x = filters::ToneRow32Avx512(srcR + so, srcG + so, srcB + so, dstR + dO, dstG + dO, dstB + dO, width,
                                         entries);
        if constexpr (I >= filters::RowIsa::Avx512)
            x += filters::ToneRowAvx512(srcR + so + x, srcG + so + x, srcB + so + x, dstR + dO + x, dstG + dO + x,
                                        dstB + dO + x, width - x, curve);
        if constexpr (I >= filters::RowIsa::Avx2)
            x += filters::ToneRowAvx2(srcR + so + x, srcG + so + x, srcB + so + x, dstR + dO + x, dstG + dO + x,
                                      dstB + dO + x, width - x, curve);
#endif
#if LUMO_ROW_NEON
        if constexpr (I == filters::RowIsa::Neon)
            x = filters::ToneRowNeon(srcR + so, srcG + so, srcB + so, dstR + dO, dstG + dO, dstB + dO, width, curve);
#endif
        filters::ToneRow(srcR + so + x, srcG + so + x, srcB + so + x, dstR + dO + x, dstG + dO + x, dstB + dO + x,
                         width - x, curve);
    }
};

// The GPU form: blocks of 32 x 8 threads. The block's 256 threads first stage the 1024 entries
// (2048 bytes) in shared memory, two words each; thread (x, y) then takes word w = 32 blockIdx.x + x
// (two pixels) of each plane in the rows 4 (8 blockIdx.y + y) to 4 (8 blockIdx.y + y) + 3, the curve
// of a sample blended from the staged entries (Curve). Pixels past the width are left alone (the
// last pixel of an odd width goes on its own).
__global__ void __launch_bounds__(256)
    ToneCurveGpu(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch, uint32_t* dstR,
                 uint32_t* dstG, uint32_t* dstB, unsigned dstPitch, unsigned width, unsigned height,
                 const uint32_t* table) {
    __shared__ uint32_t entries[512];
    const unsigned t = threadIdx.y * 32u + threadIdx.x;
    entries[t] = table[t];
    entries[t + 256] = table[t + 256];
    __syncthreads();
    const uint16_t* curve = reinterpret_cast<const uint16_t*>(entries);
    auto curveOf = [curve](uint32_t v) {
        return filters::Curve(curve, v);
    };
    const unsigned w = blockIdx.x * 32u + threadIdx.x;
    if (2 * w >= width) return;
    const unsigned y0 = 4u * (blockIdx.y * 8u + threadIdx.y);
    for (unsigned y = y0; y < y0 + 4 && y < height; ++y) {
        const size_t so = size_t(srcPitch) * y + w, dof = size_t(dstPitch) * y + w;
        const uint32_t wr = srcR[so], wg = srcG[so], wb = srcB[so];
        uint32_t r0 = wr & 0xFFFFu, g0 = wg & 0xFFFFu, b0 = wb & 0xFFFFu;
        filters::TonePixelBy(curveOf, r0, g0, b0);
        if (2 * w + 1 < width) {
            uint32_t r1 = wr >> 16, g1 = wg >> 16, b1 = wb >> 16;
            filters::TonePixelBy(curveOf, r1, g1, b1);
            dstR[dof] = (r0 & 0xFFFFu) | (r1 << 16);
            dstG[dof] = (g0 & 0xFFFFu) | (g1 << 16);
            dstB[dof] = (b0 & 0xFFFFu) | (b1 << 16);
        } else {
            reinterpret_cast<uint16_t*>(dstR + dof)[0] = uint16_t(r0);
            reinterpret_cast<uint16_t*>(dstG + dof)[0] = uint16_t(g0);
            reinterpret_cast<uint16_t*>(dstB + dof)[0] = uint16_t(b0);
        }
    }
}

}  // namespace

void ExpandToneCurve(const unsigned short* table, ToneCurveExpansion& e) {
    for (unsigned i = 0; i < 1025; ++i) e.entries[i] = int16_t(int32_t(table[i < 1024 ? i : 1023]) - 32768);
    for (uint32_t v = 0; v < 65536; ++v) e.curve[v] = uint16_t(filters::Curve(table, v));
    e.curve[65536] = 0;
}

int GPUToneCurve(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                 unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB, unsigned dstPitch,
                 unsigned width, unsigned height, const unsigned short* table, const unsigned short* curve,
                 const short* entries) {
    if (table == nullptr || curve == nullptr || entries == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned words = filters::CeilDiv(width, 2);
    const dim3 grid(filters::CeilDiv(words, 32), filters::CeilDiv(height, 32), 1);
    if (format != LUMO_RGB16_PLANAR) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
        for (const void* p : {dstR, dstG, dstB}) filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
        cudacpu::pickForm(
            [&](auto) {
                filters::WithRowIsa(filters::LaunchRowIsa(filters::ToneRowIsa()), [&](auto isa) {
                    filters::LaunchRows(grid, dim3(32, 8, 1), height,
                                        ToneCurveColorKernel<decltype(isa)::value>{srcR, srcG, srcB, srcPitch / 2, dstR,
                                                                                   dstG, dstB, dstPitch / 2, width,
                                                                                   height, curve, entries});
                });
            },
            [&](auto) {
                auto words = [](void* p) {
                    return static_cast<uint32_t*>(p);
                };
                (void)cudacpu::launchKernel(&ToneCurveGpu, grid, dim3(32, 8, 1), 0, GetDefaultStream(), words(srcR),
                                            words(srcG), words(srcB), srcPitch / 4, words(dstR), words(dstG),
                                            words(dstB), dstPitch / 4, width, height,
                                            reinterpret_cast<const uint32_t*>(table));
            });
    }
    LogCudaError("GPUToneCurve");
    return 0;
}

void ImageFilterToneCurve::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                                  unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                  lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, LUMO_RGB16_PLANAR, maxWidth, maxHeight, src, dst);
    // The kernel's forms of the curve live outside the component's allocation (its size reports
    // the destination and the 1024 entries).
    expansionMemory.Register(curve, kToneCurveEntries);
    expansionMemory.Register(entries, 1025);
    expansionMemory.Commit();
    ToneCurveTableReinit(staticParameters);
}

void ImageFilterToneCurve::BeforeAllocation() {
    ImageFilterBase::BeforeAllocation();
    Register(table, 1024);
}

void ImageFilterToneCurve::ToneCurveTableReinit(void* t) {
    if (t == nullptr) return;
    initialized = true;
    trace.WriteMessage("Tone curve reinit");
    const unsigned short* record = static_cast<const unsigned short*>(t);
    CopyAsync(table, record);
    // The kernel's forms of the curve are made from the caller's record (made again only when its
    // entries change, a comparison of 2 KB a frame) and uploaded beside the table.
    if (!expanded) expanded.reset(new ToneCurveExpansion());
    if (expanded->valid && std::memcmp(expanded->table, record, sizeof expanded->table) == 0) return;
    std::memcpy(expanded->table, record, sizeof expanded->table);
    ExpandToneCurve(expanded->table, *expanded);
    expanded->valid = true;
    CopyAsync(curve, expanded->curve);
    CopyAsync(entries, expanded->entries);
}

void ImageFilterToneCurve::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    ToneCurveTableReinit(parameters);
    RequireInitialized("Tone Curve filter is not initialized");
    auto plane = [](void* p) {
        return static_cast<unsigned short*>(p);
    };
    GPUToneCurve(LUMO_RGB16_PLANAR, plane(srcBuffer->GetChannelR()), plane(srcBuffer->GetChannelG()),
                 plane(srcBuffer->GetChannelB()), srcBuffer->pitch, plane(dstBuffer->GetChannelR()),
                 plane(dstBuffer->GetChannelG()), plane(dstBuffer->GetChannelB()), dstBuffer->pitch, width, height,
                 table.GetBase(), curve.GetBase(), entries.GetBase());
}

IImageFilter* MakeToneCurveFilter(lumoSurfaceFormat_t format) {
    return format == LUMO_RGB16_PLANAR ? new ImageFilterToneCurve() : nullptr;
}
