// ToneQuotient.h - the exact quotient floor(a d / range) of 16-bit operands on many lanes at once,
// which places the tone curve's middle sample between the curved extremes
#pragma once

#include "FilterKernelCommon.h"

namespace filters {

#if LUMO_ROW_X86
// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// floor(a d / range) in each 16-bit lane, for a < 2^16, 0 <= d <= range and range >= 1 (the
// quotient is then at most a). A candidate comes from single precision: a d rounded, times a
// reciprocal of 14 bits refined by one Newton step (fused steps), rounded to the nearest integer
// by adding 2^23. Both roundings and the reciprocal leave it within 2^-6 of a d / range, so the
// candidate is the quotient or one more (never above a, so it fits the lane). The exact 32-bit
// products a d and candidate * range, as high and low words, decide which: the candidate is one
// too high exactly when its product exceeds a d.
__attribute__((target("avx512f,avx512bw"))) inline __m512i QuotientWords(__m512i a, __m512i d, __m512i range) {
    const __m512i pl = _mm512_mullo_epi16(a, d), ph = _mm512_mulhi_epu16(a, d);
    const __m512 magic = _mm512_set1_ps(8388608.0f);
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    const __m512i zero = _mm512_setzero_si512();
    __m512i candidate[2];
    for (int h = 0; h < 2; ++h) {
        // The low (h = 0) or high half of each 16-byte lane in 32-bit lanes; the pack below
        // restores the order lane by lane.
        const __m512i product = h == 0 ? _mm512_unpacklo_epi16(pl, ph) : _mm512_unpackhi_epi16(pl, ph);
        const __m512 rf =
            _mm512_cvtepi32_ps(h == 0 ? _mm512_unpacklo_epi16(range, zero) : _mm512_unpackhi_epi16(range, zero));
        const __m512 r0 = _mm512_rcp14_ps(rf);
        const __m512 r1 = _mm512_fmadd_ps(r0, _mm512_fnmadd_ps(rf, r0, _mm512_set1_ps(1.0f)), r0);
        const __m512 y = _mm512_fmadd_ps(_mm512_cvtepu32_ps(product), r1, magic);  // 2^23 + candidate
        candidate[h] = _mm512_and_si512(_mm512_castps_si512(y), low16);
    }
    const __m512i q = _mm512_packus_epi32(candidate[0], candidate[1]);
    const __m512i ql = _mm512_mullo_epi16(q, range), qh = _mm512_mulhi_epu16(q, range);
    const __mmask32 over =
        _mm512_cmpgt_epu16_mask(qh, ph) | _mm512_mask_cmpgt_epu16_mask(_mm512_cmpeq_epi16_mask(qh, ph), ql, pl);
    return _mm512_mask_sub_epi16(q, over, q, _mm512_set1_epi16(1));
}
#pragma GCC diagnostic pop
#endif

#if LUMO_ROW_NEON
// floor(a d / range) in each 32-bit lane, for a < 2^16, 0 <= d <= range and 1 <= range < 2^16.
// A float estimate, a d rounded and divided (each step correctly rounded, so within 2^-7 of the
// quotient, which is at most a), truncated: the quotient or one off it either way. The remainder
// a d - estimate * range, exact in 32-bit lanes (the true one lies in [0, range)), sets it right.
inline uint32x4_t QuotientLanes(uint32x4_t a, uint32x4_t d, uint32x4_t range) {
    const float32x4_t estimate = vdivq_f32(vmulq_f32(vcvtq_f32_u32(a), vcvtq_f32_u32(d)), vcvtq_f32_u32(range));
    uint32x4_t q = vcvtq_u32_f32(estimate);
    const int32x4_t rem = vreinterpretq_s32_u32(vsubq_u32(vmulq_u32(a, d), vmulq_u32(q, range)));
    q = vaddq_u32(q, vreinterpretq_u32_s32(vshrq_n_s32(rem, 31)));  // one too high: minus one
    return vsubq_u32(q, vcgeq_s32(rem, vreinterpretq_s32_u32(range)));  // one too low: plus one
}
#endif

}  // namespace filters
