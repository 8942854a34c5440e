// ToneQuotient.h - the exact quotient floor(a d / range) of 16-bit operands on 32 lanes at once,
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

}  // namespace filters
