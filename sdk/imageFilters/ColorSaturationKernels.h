// ColorSaturationKernels.h - colour saturation: RGB to HSV or HSL, three 1024-entry tables applied
// by replace, add or multiply, and back to RGB; interleaved 8-bit and planar 12/16-bit rows
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "lumo/lumoBase.h"

namespace filters {

// Hue as a fraction of the circle, saturation and lightness (HSL) or value (HSV), all in float
// with correctly rounded divisions.
template <bool Hsl>
__host__ __device__ inline void RgbToHsx(float r, float g, float b, float& h, float& s, float& l) {
    const float mx = fmaxf(fmaxf(r, g), b);
    const float mn = fminf(fminf(r, g), b);
    const float delta = mx - mn;
    const float sixth = 1.0f / 6.0f;
    if (delta == 0.0f) {
        h = 0.0f;
    } else if (mx == g) {
        h = 1.0f / 3.0f + ((b - r) * sixth) / delta;
    } else if (mx == b) {
        h = 2.0f / 3.0f + ((r - g) * sixth) / delta;
    } else {
        h = ((g - b) * sixth) / delta + (g < b ? 1.0f : 0.0f);
    }
    if constexpr (Hsl) {
        const float sum = mx + mn;
        l = sum * 0.5f;
        s = (l == 0.0f || delta == 0.0f) ? 0.0f : delta / (1.0f - fabsf(1.0f - sum));
    } else {
        l = mx;
        s = mx == 0.0f ? 0.0f : 1.0f - mn / mx;
    }
}

// Back from hue in degrees [0, 360], saturation and lightness or value in [0, 1]. The HSV sector
// is taken modulo 6, so a hue that reduced to exactly 360 is red again.
template <bool Hsl>
__host__ __device__ inline void HsxToRgb(float hue, float s, float l, float& r, float& g, float& b) {
    if constexpr (Hsl) {
        const float q = l < 0.5f ? l * (1.0f + s) : (l + s) - l * s;
        const float p = 2.0f * l - q;
        const float h = hue / 360.0f;
        auto channel = [&](float a) {
            if (a < 0.0f) a += 1.0f;
            if (a > 1.0f) a -= 1.0f;
            const float u = 6.0f * a;
            if (u < 1.0f) return p + (q - p) * u;
            if (u < 3.0f) return q;
            if (u < 4.0f) return p + (q - p) * (4.0f - u);
            return p;
        };
        r = channel(h + 1.0f / 3.0f);
        g = channel(h);
        b = channel(h - 1.0f / 3.0f);
    } else {
        const float x = hue / 60.0f;
        const int i = int(x);
        const float f = x - float(i);
        const float p = l * (1.0f - s);
        const float q = l * (1.0f - s * f);
        const float t = l * (1.0f - s * (1.0f - f));
        switch (i % 6) {
            case 0:
                r = l;
                g = t;
                b = p;
                break;
            case 1:
                r = q;
                g = l;
                b = p;
                break;
            case 2:
                r = p;
                g = l;
                b = t;
                break;
            case 3:
                r = p;
                g = q;
                b = l;
                break;
            case 4:
                r = t;
                g = p;
                b = l;
                break;
            default:
                r = l;
                g = p;
                b = q;
                break;
        }
    }
}

// Table value at component c in [0, 1]: entry c * 1023 interpolated linearly. Components outside
// (stray bits above a 12-bit depth) read the end entries.
__host__ __device__ inline float TableAt(const float* table, float c) {
    float x = c * 1023.0f;
    x = x > 0.0f ? x : 0.0f;
    x = x < 1023.0f ? x : 1023.0f;
    const int i = int(x);
    const float f = x - float(i);
    const int j = i + 1 < 1023 ? i + 1 : 1023;
    return table[i] * (1.0f - f) + table[j] * f;
}

__host__ __device__ inline float ApplyOperation(unsigned op, float value, float t) {
    return op == 1u ? value + t : op == 2u ? value * t : t;
}

__host__ __device__ inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

struct SaturationTables {
    const float* table[3];
    unsigned operation[3];
    unsigned channel[3];
    // Table k holds flatValue[k] in every entry (the vector rows then read none of it).
    bool flat[3];
    float flatValue[3];
    // Every table holds a 1025th entry, a copy of entry 1023 (the vector rows then read pairs
    // from any index without a check).
    bool padded;
    // Every entry of table k lies in [+0, 1]: a blend of two such entries does too, so a table
    // value that replaces its component needs no clamp.
    bool unit[3];
    // No entry of table k is below zero (NaN and -0 may occur): the component, at least +0, and
    // any blend of entries then combine to nothing below zero, so the clamp's lower end is idle.
    bool nonNegative[3];
    // Table k holds entry i = i (rampStep[k] + rampStepLow[k]) as RampEnds rounds it (checked
    // entry by entry when the record loads): the AVX-512 rows compute the two ends of a blend
    // instead of reading them.
    bool ramp[3];
    float rampStep[3];
    float rampStepLow[3];
    // Every blend of the hue table lies in [+0, 360] (HueBlendsInside): a hue it replaces needs
    // no check for the wrap.
    bool hueInside;
};

// One pixel: samples of `Bits` bits (8, 12, 16) in, samples out; 12-bit results at most 4095.
template <bool Hsl, unsigned Bits>
__host__ __device__ inline void SaturatePixel(const SaturationTables& t, uint32_t& r, uint32_t& g, uint32_t& b) {
    constexpr float in = 1.0f / float(1u << Bits);
    constexpr float out = float(1u << Bits);
    constexpr float top = Bits == 8 ? 255.0f : 65535.0f;
    float h, s, l;
    RgbToHsx<Hsl>(float(r) * in, float(g) * in, float(b) * in, h, s, l);
    const float component[3] = {h, s, l};
    float v[3];
    for (int k = 0; k < 3; ++k) {
        const unsigned sel = t.channel[k];
        v[k] = TableAt(t.table[k], sel <= 2u ? component[sel] : 0.0f);
    }
    float hue = ApplyOperation(t.operation[0], 360.0f * h, v[0]);
    hue = hue - 360.0f * floorf(hue / 360.0f);
    const float sat = Clamp01(ApplyOperation(t.operation[1], s, v[1]));
    const float lum = Clamp01(ApplyOperation(t.operation[2], l, v[2]));
    float ro, go, bo;
    HsxToRgb<Hsl>(hue, sat, lum, ro, go, bo);
    // value x 2^bits + 0.5 as one fused multiply-add: the product by a power of two is exact, so
    // the plain multiply and add give the same rounding.
    uint32_t o[3];
    const float rgb[3] = {ro, go, bo};
    for (int c = 0; c < 3; ++c) {
        float x = rgb[c] * out + 0.5f;
        x = x > 0.0f ? x : 0.0f;
        x = x < top ? x : top;
        uint32_t u = uint32_t(x);
        if (Bits == 12) u = u < 4095u ? u : 4095u;
        o[c] = u;
    }
    r = o[0];
    g = o[1];
    b = o[2];
}

template <bool Hsl>
LUMO_ROW_SIMD inline void SaturateRow8(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d, unsigned width,
                                       const SaturationTables& t) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
        SaturatePixel<Hsl, 8>(t, r, g, b);
        d[3 * x] = uint8_t(r);
        d[3 * x + 1] = uint8_t(g);
        d[3 * x + 2] = uint8_t(b);
    }
}

template <bool Hsl, unsigned Bits>
LUMO_ROW_SIMD inline void SaturateRow16(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                        const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                        uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned width,
                                        const SaturationTables& t) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t r = sr[x], g = sg[x], b = sb[x];
        SaturatePixel<Hsl, Bits>(t, r, g, b);
        dr[x] = uint16_t(r);
        dg[x] = uint16_t(g);
        db[x] = uint16_t(b);
    }
}

#if LUMO_ROW_X86
// AVX2 form of the planar HSV rows: eight pixels a step through the same float operations as
// SaturatePixel<false> in the same order (branches become selects), tables read by gathers.
// Returns where it stopped.
namespace hsv8 {
__attribute__((target("avx2"))) inline __m256 Select(__m256 mask, __m256 yes, __m256 no) {
    return _mm256_blendv_ps(no, yes, mask);
}
__attribute__((target("avx2"))) inline __m256 Table(const float* t, __m256 c) {
    __m256 x = _mm256_mul_ps(c, _mm256_set1_ps(1023.0f));
    x = _mm256_max_ps(x, _mm256_setzero_ps());
    x = _mm256_min_ps(x, _mm256_set1_ps(1023.0f));
    const __m256i i = _mm256_cvttps_epi32(x);
    const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(i));
    const __m256i j = _mm256_min_epi32(_mm256_add_epi32(i, _mm256_set1_epi32(1)), _mm256_set1_epi32(1023));
    return _mm256_add_ps(_mm256_mul_ps(_mm256_i32gather_ps(t, i, 4), _mm256_sub_ps(_mm256_set1_ps(1.0f), f)),
                         _mm256_mul_ps(_mm256_i32gather_ps(t, j, 4), f));
}
__attribute__((target("avx2"))) inline __m256 Apply(unsigned op, __m256 value, __m256 t) {
    return op == 1u ? _mm256_add_ps(value, t) : op == 2u ? _mm256_mul_ps(value, t) : t;
}
__attribute__((target("avx2"))) inline __m256 Clamp01(__m256 v) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    return Select(_mm256_cmp_ps(v, zero, _CMP_LT_OQ), zero, Select(_mm256_cmp_ps(v, one, _CMP_GT_OQ), one, v));
}
}  // namespace hsv8

template <unsigned Bits>
__attribute__((target("avx2"))) inline unsigned SaturateRowHsvAvx2(const uint16_t* sr, const uint16_t* sg,
                                                                   const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                   uint16_t* db, unsigned width,
                                                                   const SaturationTables& t) {
    using namespace hsv8;
    const __m256 in = _mm256_set1_ps(1.0f / float(1u << Bits)), out = _mm256_set1_ps(float(1u << Bits));
    const __m256 top = _mm256_set1_ps(65535.0f), zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 sixth = _mm256_set1_ps(1.0f / 6.0f), half = _mm256_set1_ps(0.5f);
    const __m256 c360 = _mm256_set1_ps(360.0f), c60 = _mm256_set1_ps(60.0f);
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[k] + x)))),
                                 in);
        const __m256 r = c[0], g = c[1], b = c[2];
        const __m256 mx = _mm256_max_ps(_mm256_max_ps(r, g), b);
        const __m256 mn = _mm256_min_ps(_mm256_min_ps(r, g), b);
        const __m256 delta = _mm256_sub_ps(mx, mn);
        const __m256 isG = _mm256_cmp_ps(mx, g, _CMP_EQ_OQ), isB = _mm256_cmp_ps(mx, b, _CMP_EQ_OQ);
        const __m256 num = Select(isG, _mm256_sub_ps(b, r), Select(isB, _mm256_sub_ps(r, g), _mm256_sub_ps(g, b)));
        const __m256 base =
            Select(isG, _mm256_set1_ps(1.0f / 3.0f),
                   Select(isB, _mm256_set1_ps(2.0f / 3.0f), _mm256_and_ps(one, _mm256_cmp_ps(g, b, _CMP_LT_OQ))));
        const __m256 q = _mm256_div_ps(_mm256_mul_ps(num, sixth), delta);
        // Hue cases add the base first for G and B, the quotient first otherwise: the sums are the same.
        const __m256 h = _mm256_and_ps(_mm256_add_ps(base, q), _mm256_cmp_ps(delta, zero, _CMP_NEQ_UQ));
        const __m256 v = mx;
        const __m256 s = _mm256_and_ps(_mm256_sub_ps(one, _mm256_div_ps(mn, mx)), _mm256_cmp_ps(mx, zero, _CMP_NEQ_UQ));
        const __m256 comp[3] = {h, s, v};
        __m256 tv[3];
        for (int k = 0; k < 3; ++k) tv[k] = Table(t.table[k], t.channel[k] <= 2u ? comp[t.channel[k]] : zero);
        __m256 hue = Apply(t.operation[0], _mm256_mul_ps(c360, h), tv[0]);
        hue = _mm256_sub_ps(hue, _mm256_mul_ps(c360, _mm256_floor_ps(_mm256_div_ps(hue, c360))));
        const __m256 sat = Clamp01(Apply(t.operation[1], s, tv[1]));
        const __m256 val = Clamp01(Apply(t.operation[2], v, tv[2]));
        const __m256 xs = _mm256_div_ps(hue, c60);
        __m256i sector = _mm256_cvttps_epi32(xs);
        const __m256 f = _mm256_sub_ps(xs, _mm256_cvtepi32_ps(sector));
        const __m256 p = _mm256_mul_ps(val, _mm256_sub_ps(one, sat));
        const __m256 qq = _mm256_mul_ps(val, _mm256_sub_ps(one, _mm256_mul_ps(sat, f)));
        const __m256 tt = _mm256_mul_ps(val, _mm256_sub_ps(one, _mm256_mul_ps(sat, _mm256_sub_ps(one, f))));
        // Sector 6 is sector 0; anything outside 0..5 takes the last case, as i % 6 does.
        sector = _mm256_andnot_si256(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(6)), sector);
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), sector),
                                                _mm256_cmpgt_epi32(sector, _mm256_set1_epi32(5)));
        sector = _mm256_blendv_epi8(sector, _mm256_set1_epi32(5), outside);
        const __m256 s0 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(0)));
        const __m256 s1 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(1)));
        const __m256 s2 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(2)));
        const __m256 s3 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(3)));
        const __m256 s4 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sector, _mm256_set1_epi32(4)));
        const __m256 ro = Select(s0, val, Select(s1, qq, Select(s2, p, Select(s3, p, Select(s4, tt, val)))));
        const __m256 go = Select(s0, tt, Select(s1, val, Select(s2, val, Select(s3, qq, Select(s4, p, p)))));
        const __m256 bo = Select(s0, p, Select(s1, p, Select(s2, tt, Select(s3, val, Select(s4, val, qq)))));
        const __m256 rgb[3] = {ro, go, bo};
        for (int k = 0; k < 3; ++k) {
            __m256 o = _mm256_add_ps(_mm256_mul_ps(rgb[k], out), half);
            o = _mm256_and_ps(o, _mm256_cmp_ps(o, zero, _CMP_GT_OQ));
            o = _mm256_min_ps(o, top);
            __m256i qi = _mm256_cvttps_epi32(o);
            if (Bits == 12) qi = _mm256_min_epi32(qi, _mm256_set1_epi32(4095));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[k] + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(qi), _mm256_extracti128_si256(qi, 1)));
        }
    }
    return x;
}

// AVX-512 form of the planar HSV rows: sixteen pixels a step, the same float operations as
// SaturatePixel<false> with these exact replacements:
// - hue and saturation come from the unscaled samples (both are ratios, and scaling every operand
//   by the same power of two changes no rounding); the value is scaled only where an operation
//   adds or multiplies it, and a table index from it is the sample maximum times 1023 2^-bits;
// - each table read fetches the entry pair (i, i + 1) with one 64-bit gather; tables padded with
//   a copy of their last entry need no care at i = 1023; on 16-bit data every component lies in
//   [0, 1], so the clamps of the table index change nothing there and are left out; ramp tables
//   (RampEntriesHold) compute the pair instead; fractions come from a reduction instruction
//   (exact, as the difference from the truncated index is, for indices at least +0);
// - when every hue of the step lies in [+0, 360], the hue wrap skips its division (it changes
//   nothing below 360, and 360 itself lands in sector 0 with fraction 0 either way) and the
//   sector division by 60 is a product by the reciprocal corrected once with fused
//   multiply-adds, which gives the correctly rounded quotient for every hue from 2^-120 to 360
//   (checked over every float of that range); below 2^-120 both give sector 0 and a fraction too
//   small to change 1 - s f or 1 - f. Steps with other hues divide as the scalar form does;
// - q and t are both v (1 - s w), with w = f or 1 - f: the one of them a sector uses is computed
//   with its own w, through the same operations; on 16-bit steps whose hues all lie in [+0, 360]
//   the channels pick their samples after the conversion (by a byte permutation);
// - 16-bit results of steps whose hues all lie in [+0, 360]: the signed saturating pack gives 0
//   for a NaN result (whose conversion is negative) and 65535 above, as clamping first does;
//   there 0 <= f < 1, so v (1 - s w) lies in [0, 1] unless NaN. Other steps clamp first (their
//   fraction can be anything).
// Returns where it stopped.
// Products and sums stay apart (the AVX-512 target offers fused multiply-adds, which would round
// differently); GCC 12 takes the placeholder operands of its AVX-512 intrinsic headers for
// uninitialised reads.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace hsv16 {
inline bool HostHasAvx512Rows() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                            __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
    return has;
}
// x - floor(x), exact, for x >= +0: the blend fraction and the sector fraction (for those x the
// same as x minus its truncation).
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 Fraction(__m512 x) {
    return _mm512_reduce_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
// Index into a table of component c, x = c 1023, as the product of the component's unscaled
// form u (c = u 2^-bits exactly) by `scale` = 1023 2^-bits: scaling by a power of two changes no
// rounding. `Clamp` keeps it inside the table.
template <bool Clamp>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 TableIndex(__m512 u, __m512 scale) {
    __m512 x = _mm512_mul_ps(u, scale);
    if constexpr (Clamp) {
        x = _mm512_max_ps(x, _mm512_setzero_ps());
        x = _mm512_min_ps(x, _mm512_set1_ps(1023.0f));
    }
    return x;
}
// Blend of the ends lo and hi by the fraction f.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 Blend(__m512 lo, __m512 hi, __m512 f) {
    return _mm512_add_ps(_mm512_mul_ps(lo, _mm512_sub_ps(_mm512_set1_ps(1.0f), f)), _mm512_mul_ps(hi, f));
}
// Table value at index x (TableIndex); `Padded` says the table holds a copy of entry 1023 at 1024.
template <bool Padded>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 Table(const float* t, __m512 x) {
    const __m512i i = _mm512_cvttps_epi32(x);
    const __m512 f = Fraction(x);
    // Pairs from i; unpadded, at most 1022, and at i = 1023 both ends are entry 1023, the pair's second.
    const __m512i i2 = Padded ? i : _mm512_min_epi32(i, _mm512_set1_epi32(1022));
    const __m512 a = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_castsi512_si256(i2), t, 4));
    const __m512 b = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_extracti64x4_epi64(i2, 1), t, 4));
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512 hi = _mm512_permutex2var_ps(a, _mm512_add_epi32(even, _mm512_set1_epi32(1)), b);
    __m512 lo = _mm512_permutex2var_ps(a, even, b);
    if constexpr (!Padded) lo = _mm512_mask_mov_ps(lo, _mm512_cmpeq_epi32_mask(i, _mm512_set1_epi32(1023)), hi);
    return Blend(lo, hi, f);
}
// Entries fi and fi + 1 (fi a whole number) of a ramp table, entry i = i s with s = a + b, a
// float pair: for b = 0 each product rounded once (the second as a fused multiply-add), else
// i a + i b as a fused multiply-add with i b rounded first. The second form gives the correctly
// rounded i s for a pair that carries s's leading 48 bits (a quotient i t / 1023, t a float with
// i t exact, is then never near enough to a rounding boundary to go astray), but which form
// holds a given table is checked, not assumed: RampEntriesHold.
template <bool Split>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline void RampEnds(__m512 fi, __m512 a, __m512 b,
                                                                                     __m512& lo, __m512& hi) {
    if constexpr (Split) {
        const __m512 fi1 = _mm512_add_ps(fi, _mm512_set1_ps(1.0f));
        lo = _mm512_fmadd_ps(fi, a, _mm512_mul_ps(fi, b));
        hi = _mm512_fmadd_ps(fi1, a, _mm512_mul_ps(fi1, b));
    } else {
        lo = _mm512_mul_ps(fi, a);
        hi = _mm512_fmadd_ps(fi, a, a);
    }
}
// Table value at index x for a ramp table: the blend of Table with the computed ends.
template <bool Split>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 RampTable(__m512 a, __m512 b, __m512 x) {
    const __m512 f = Fraction(x);
    __m512 lo, hi;
    RampEnds<Split>(_mm512_sub_ps(x, f), a, b, lo, hi);
    return Blend(lo, hi, f);
}
// True when RampEnds (split when b is not 0) gives entry i as the first end for every i of
// 0..1023. The second end at i is then entry i + 1 (both are i + 1 through the same operations);
// at i = 1023, reached only with a zero fraction where the scalar form blends entry 1023 with
// itself, both ends must be finite and of one sign, so that the second end's product by the zero
// fraction adds what entry 1023's does.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline bool RampEntriesHold(const float* table, float a,
                                                                                            float b) {
    const __m512 va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b);
    for (int i = 0; i < 1024; i += 16) {
        const __m512 fi = _mm512_add_ps(_mm512_set1_ps(float(i)),
                                        _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        __m512 lo, hi;
        if (b != 0.0f)
            RampEnds<true>(fi, va, vb, lo, hi);
        else
            RampEnds<false>(fi, va, vb, lo, hi);
        if (_mm512_cmpeq_epi32_mask(_mm512_castps_si512(lo), _mm512_loadu_si512(table + i)) != 0xFFFF) return false;
        if (i == 1008) {
            float l[16], h[16];
            _mm512_storeu_ps(l, lo);
            _mm512_storeu_ps(h, hi);
            if (!std::isfinite(l[15]) || !std::isfinite(h[15]) || std::signbit(l[15]) != std::signbit(h[15]))
                return false;
        }
    }
    return true;
}
// True when every blend a read of the table can give (entries i and i + 1 at a fraction from an
// index in [i, i + 1), entry 1023 alone at 1023) lies in [+0, 360]: a replaced hue then never
// needs its wrap. Entries from +0 to 359.9 blend to at most 359.9 (1 + 2^-22); a pair with an
// entry above that, up to 360, is blended at every float index of its interval, which is done for
// pairs from 512 on (2^14 indices each); any other entry, or such a pair below 512, gives false.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline bool HueBlendsInside(const float* table) {
    const uint32_t low = 0x43B3F333u;  // 359.9f
    const uint32_t top = 0x43B40000u;  // 360.0f
    uint32_t bits[1024];
    std::memcpy(bits, table, sizeof bits);
    for (int i = 0; i < 1024; ++i)
        if (bits[i] > top) return false;  // -0, negatives and NaN lie above as unsigned
    const __m512i topBits = _mm512_set1_epi32(int(top));
    for (int i = 0; i < 1023; ++i) {
        if (bits[i] <= low && bits[i + 1] <= low) continue;
        if (i < 512) return false;
        const __m512 lo = _mm512_set1_ps(table[i]), hi = _mm512_set1_ps(table[i + 1]);
        const __m512 steps = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        for (int n = 0; n < (1 << 14); n += 16) {
            // x = i + (n + k) 2^-14: every float of [i, i + 1) once.
            const __m512 x =
                _mm512_add_ps(_mm512_set1_ps(float(i)), _mm512_mul_ps(_mm512_add_ps(_mm512_set1_ps(float(n)), steps),
                                                                      _mm512_set1_ps(1.0f / 16384.0f)));
            const __m512 v = Blend(lo, hi, Fraction(x));
            if (_mm512_cmpgt_epu32_mask(_mm512_castps_si512(v), topBits) != 0) return false;
        }
    }
    return true;
}
// The same for a table of one value: both ends of the blend are that value.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 FlatTable(__m512 v, __m512 x) {
    return Blend(v, v, Fraction(x));
}
// max(0, min(1, v)) with the constant as the first operand: min and max give their second
// operand for a NaN and for two zeros, so a NaN and -0 stay as the scalar form keeps them.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 Clamp01(__m512 v) {
    return _mm512_max_ps(_mm512_setzero_ps(), _mm512_min_ps(_mm512_set1_ps(1.0f), v));
}
// value op table value, op as ApplyOperation takes it.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline __m512 Apply(unsigned op, __m512 value,
                                                                                    __m512 t) {
    return op == 1u ? _mm512_add_ps(value, t) : op == 2u ? _mm512_mul_ps(value, t) : t;
}
// Sector patterns: with X = q in odd sectors and t in even ones, every channel is v, p or X:
// Sector:  0  1  2  3  4  5
// R        v  X  p  p  X  v
// G        X  v  v  X  p  p
// B        p  p  X  v  v  X
// Bit 0: odd; 1, 2: R is v, X; 3, 4: G is v, X; 5, 6: B is p, X (else p, p, v). Index 6 is
// sector 0 (the sector is taken modulo 6) and 7 stands for anything outside 0..6, which takes
// the last case as i % 6 does for a negative i.
constexpr int kSectorCode[8] = {0x32, 0x2D, 0x48, 0x11, 0x04, 0x43, 0x32, 0x43};
// The same as byte offsets of v (0), p (8) and X (64) among packed words: R, G, B in bytes 0-2.
constexpr int kV = 0, kP = 8, kX = 64;
constexpr int WordCode(int r, int g, int b) { return r | g << 8 | b << 16; }
constexpr int kWordCode[8] = {WordCode(kV, kX, kP), WordCode(kX, kV, kP), WordCode(kP, kV, kX), WordCode(kP, kX, kV),
                              WordCode(kX, kP, kV), WordCode(kV, kP, kX), WordCode(kV, kX, kP), WordCode(kV, kP, kX)};
}  // namespace hsv16

// Hue, saturation and value of the sixteen pixels at xs into out[0..2], the value unscaled (the
// sample maximum; the value is that times 2^-bits).
template <unsigned Bits>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline void HsvStep(const uint16_t* const* src,
                                                                                    unsigned xs, float (&out)[4][16]) {
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), sixth = _mm512_set1_ps(1.0f / 6.0f);
    __m512 c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = _mm512_cvtepi32_ps(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + xs))));
    const __m512 r = c[0], g = c[1], b = c[2];
    const __m512 mx = _mm512_max_ps(_mm512_max_ps(r, g), b);
    const __m512 mn = _mm512_min_ps(_mm512_min_ps(r, g), b);
    const __m512 delta = _mm512_sub_ps(mx, mn);
    const __mmask16 isG = _mm512_cmp_ps_mask(mx, g, _CMP_EQ_OQ);
    // Where the maximum is both G and B, the G case, applied last, wins.
    const __mmask16 isB = _mm512_cmp_ps_mask(mx, b, _CMP_EQ_OQ);
    __m512 num = _mm512_sub_ps(g, b);
    num = _mm512_mask_sub_ps(num, isB, r, g);
    num = _mm512_mask_sub_ps(num, isG, b, r);
    __m512 base = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(g, b, _CMP_LT_OQ), one);
    base = _mm512_mask_mov_ps(base, isB, _mm512_set1_ps(2.0f / 3.0f));
    base = _mm512_mask_mov_ps(base, isG, _mm512_set1_ps(1.0f / 3.0f));
    const __m512 q = _mm512_div_ps(_mm512_mul_ps(num, sixth), delta);
    // Hue cases add the base first for G and B, the quotient first otherwise: the sums are the same.
    const __m512 h = _mm512_maskz_add_ps(_mm512_cmp_ps_mask(delta, zero, _CMP_NEQ_UQ), base, q);
    const __m512 s = _mm512_maskz_sub_ps(_mm512_cmp_ps_mask(mx, zero, _CMP_NEQ_UQ), one, _mm512_div_ps(mn, mx));
    _mm512_store_ps(out[0], h);
    _mm512_store_ps(out[1], s);
    _mm512_store_ps(out[2], mx);  // the value unscaled
}

// `Common`: the settings the processing pipeline uses, hue replaced from a table whose blends stay
// in [+0, 360], saturation multiplied by a table without negative entries, value replaced from a
// table in [+0, 1]; the choices they settle are compiled out (HasCommonSettings says when).
template <unsigned Bits, bool Common>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) inline unsigned SaturateRowHsvAvx512Form(
    const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg, uint16_t* db,
    unsigned width, const SaturationTables& t) {
    using namespace hsv16;
    constexpr bool kClamp = Bits != 16;
    const __m512 out = _mm512_set1_ps(float(1u << Bits)), half = _mm512_set1_ps(0.5f);
    const __m512 top = _mm512_set1_ps(65535.0f), zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
    const __m512 c360 = _mm512_set1_ps(360.0f), c60 = _mm512_set1_ps(60.0f), r60 = _mm512_set1_ps(1.0f / 60.0f);
    const __m512 in = _mm512_set1_ps(1.0f / float(1u << Bits));
    const __m512 index = _mm512_set1_ps(1023.0f), indexV = _mm512_set1_ps(1023.0f / float(1u << Bits));
    const __m512i codes =
        _mm512_setr_epi32(kSectorCode[0], kSectorCode[1], kSectorCode[2], kSectorCode[3], kSectorCode[4],
                          kSectorCode[5], kSectorCode[6], kSectorCode[7], 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i bit[7] = {_mm512_set1_epi32(1),   _mm512_set1_epi32(2),    _mm512_set1_epi32(4),
                            _mm512_set1_epi32(8),   _mm512_set1_epi32(0x10), _mm512_set1_epi32(0x20),
                            _mm512_set1_epi32(0x40)};
    const __m512i c360Bits = _mm512_set1_epi32(0x43B40000);  // 360.0f
    const unsigned op0 = Common ? 0u : t.operation[0], op1 = Common ? 2u : t.operation[1];
    const unsigned op2 = Common ? 0u : t.operation[2];
    const bool unitS = !Common && t.unit[1] && op1 != 1u && op1 != 2u;
    const bool hueInside = Common || (t.hueInside && op0 != 1u && op0 != 2u);
    const bool unitV = Common || (t.unit[2] && op2 != 1u && op2 != 2u);
    const bool nonNegativeS = Common || t.nonNegative[1], nonNegativeV = Common || t.nonNegative[2];
    // Byte offsets of each channel's word in the packed (v, p | X) pair, by sector, R in byte 0,
    // G in 1, B in 2; the place of pixel j's word in a pack (four of one operand, then four of
    // the other, per 128-bit lane) is added per output byte.
    const __m512i wordCodes = _mm512_setr_epi32(kWordCode[0], kWordCode[1], kWordCode[2], kWordCode[3], kWordCode[4],
                                                kWordCode[5], kWordCode[6], kWordCode[7], 0, 0, 0, 0, 0, 0, 0, 0);
    alignas(64) uint8_t spread[2][64], place[2][64];
    for (unsigned b = 0; b < 64; ++b) {
        const unsigned j = (b % 32) / 2, word = 8 * (j / 4) + j % 4;
        spread[0][b] = uint8_t(4 * j + (b < 32 ? 0 : 1));  // R words, then G words
        spread[1][b] = uint8_t(4 * j + 2);  // B words (twice)
        place[0][b] = place[1][b] = uint8_t(2 * word + b % 2);
    }
    const __m512i spreadRG = _mm512_load_si512(spread[0]), spreadB = _mm512_load_si512(spread[1]);
    const __m512i placeRG = _mm512_load_si512(place[0]), placeB = _mm512_load_si512(place[1]);
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    // The row goes in runs of up to kSteps steps: first hue, saturation and value of every step
    // of the run, then the table values of every step (one table at a time), then the rest of
    // every step. Apart, each loop's steps are short and independent, so the processor overlaps
    // their divisions and table reads; in one loop the chain from a pixel through both is too
    // long for that.
    constexpr unsigned kSteps = 8;
    constexpr uintptr_t kAhead = 2 * 32 * kSteps;  // bytes: two runs of samples
    alignas(64) float hsv[2][kSteps][4][16];  // hue, saturation, value and zeros (selector 3)
    alignas(64) float read[kSteps][3][16];  // the three table values
    for (unsigned st = 0; st < kSteps; ++st) {
        _mm512_store_ps(hsv[0][st][3], zero);
        _mm512_store_ps(hsv[1][st][3], zero);
    }
    unsigned x = 0, which = 0;
    unsigned steps = std::min(kSteps, width / 16);
    for (unsigned st = 0; st < steps; ++st) HsvStep<Bits>(src, 16 * st, hsv[0][st]);
    while (steps != 0) {
        float(*cur)[4][16] = hsv[which];
        float(*next)[4][16] = hsv[which ^ 1];
        const unsigned nextX = x + 16 * steps;
        const unsigned nextSteps = std::min(kSteps, (width - nextX) / 16);  // at most steps
        // The lines two runs ahead of the source the next run reads and of the destination this
        // run writes are asked for now (past the row's end, those of the next row): the hardware's
        // own look-ahead leaves the stores and the first reads of a run waiting on the cache.
        for (int k = 0; k < 3; ++k)
            for (uintptr_t line = 0; line < 32 * kSteps; line += 64) {
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src[k] + nextX) + kAhead + line),
                             _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(dst[k] + x) + kAhead + line),
                             _MM_HINT_T0);
            }
        __asm__ volatile("" : "+m"(hsv));
        for (int k = 0; k < 3; ++k) {
            const unsigned sel = t.channel[k] <= 2u ? t.channel[k] : 3u;
            const __m512 scale = sel == 2u ? indexV : index;
            if (t.flat[k]) {
                const __m512 value = _mm512_set1_ps(t.flatValue[k]);
                for (unsigned st = 0; st < steps; ++st)
                    _mm512_store_ps(read[st][k],
                                    FlatTable(value, TableIndex<kClamp>(_mm512_load_ps(cur[st][sel]), scale)));
            } else if (t.ramp[k]) {
                const __m512 a = _mm512_set1_ps(t.rampStep[k]), b = _mm512_set1_ps(t.rampStepLow[k]);
                if (t.rampStepLow[k] != 0.0f)
                    for (unsigned st = 0; st < steps; ++st)
                        _mm512_store_ps(read[st][k],
                                        RampTable<true>(a, b, TableIndex<kClamp>(_mm512_load_ps(cur[st][sel]), scale)));
                else
                    for (unsigned st = 0; st < steps; ++st)
                        _mm512_store_ps(read[st][k],
                                        RampTable<false>(a, b,
                                                         TableIndex<kClamp>(_mm512_load_ps(cur[st][sel]), scale)));
            } else if (t.padded) {
                for (unsigned st = 0; st < steps; ++st)
                    _mm512_store_ps(read[st][k],
                                    Table<true>(t.table[k], TableIndex<kClamp>(_mm512_load_ps(cur[st][sel]), scale)));
            } else {
                for (unsigned st = 0; st < steps; ++st)
                    _mm512_store_ps(read[st][k],
                                    Table<false>(t.table[k], TableIndex<kClamp>(_mm512_load_ps(cur[st][sel]), scale)));
            }
        }
        __asm__ volatile("" : "+m"(read));
        // The next run's hue, saturation and value go beside the rest of this run, so their
        // divisions overlap this run's other work.
        for (unsigned st = 0; st < steps; ++st, x += 16) {
            if (st < nextSteps) HsvStep<Bits>(src, nextX + 16 * st, next[st]);
            const __m512 s = _mm512_load_ps(cur[st][1]);
            const __m512 tv0 = _mm512_load_ps(read[st][0]);
            __m512 hue = op0 == 1u   ? _mm512_add_ps(_mm512_mul_ps(c360, _mm512_load_ps(cur[st][0])), tv0)
                         : op0 == 2u ? _mm512_mul_ps(_mm512_mul_ps(c360, _mm512_load_ps(cur[st][0])), tv0)
                                     : tv0;
            // +0 to 360 as bits: below 360's bits as unsigned (-0, negatives and NaN lie above).
            const __mmask16 inside =
                hueInside ? __mmask16(0xFFFF) : _mm512_cmple_epu32_mask(_mm512_castps_si512(hue), c360Bits);
            __m512 xs, f;
            __m512i whole, sector;
            if (inside == 0xFFFF) {
                const __m512 q0 = _mm512_mul_ps(hue, r60);
                xs = _mm512_fmadd_ps(_mm512_fnmadd_ps(q0, c60, hue), r60, q0);
                whole = _mm512_cvttps_epi32(xs);
                sector = whole;
                f = Fraction(xs);
            } else {
                const __m512 turns =
                    _mm512_roundscale_ps(_mm512_div_ps(hue, c360), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                hue = _mm512_sub_ps(hue, _mm512_mul_ps(c360, turns));
                xs = _mm512_div_ps(hue, c60);
                whole = _mm512_cvttps_epi32(xs);
                sector = _mm512_min_epu32(whole, _mm512_set1_epi32(7));
                f = _mm512_sub_ps(xs, _mm512_cvtepi32_ps(whole));
            }
            __m512 sat = Apply(op1, s, _mm512_load_ps(read[st][1]));
            if (!unitS) sat = nonNegativeS ? _mm512_min_ps(one, sat) : Clamp01(sat);
            __m512 val = _mm512_load_ps(read[st][2]);
            if (op2 == 1u || op2 == 2u) val = Apply(op2, _mm512_mul_ps(_mm512_load_ps(cur[st][2]), in), val);
            if (!unitV) val = nonNegativeV ? _mm512_min_ps(one, val) : Clamp01(val);
            const __m512 w = _mm512_mask_sub_ps(f, _mm512_testn_epi32_mask(sector, _mm512_set1_epi32(1)), one, f);
            const __m512 p = _mm512_mul_ps(val, _mm512_sub_ps(one, sat));
            const __m512 xv = _mm512_mul_ps(val, _mm512_sub_ps(one, _mm512_mul_ps(sat, w)));
            // The product by a power of two is exact: one fused multiply-add rounds as the product
            // and sum apart do.
            if (Bits == 16 && inside == 0xFFFF) {
                // v, p and X as samples, packed as words (v and p four by four in one register, X in
                // another), and each channel's word picked by a byte permutation whose indices come
                // from the sector.
                const __m512i vi = _mm512_cvttps_epi32(_mm512_fmadd_ps(val, out, half));
                const __m512i pi = _mm512_cvttps_epi32(_mm512_fmadd_ps(p, out, half));
                const __m512i xi = _mm512_cvttps_epi32(_mm512_fmadd_ps(xv, out, half));
                const __m512i vp = _mm512_packus_epi32(vi, pi), xx = _mm512_packus_epi32(xi, xi);
                const __m512i code = _mm512_permutexvar_epi32(sector, wordCodes);
                const __m512i rg =
                    _mm512_permutex2var_epi8(vp, _mm512_add_epi8(_mm512_permutexvar_epi8(spreadRG, code), placeRG), xx);
                const __m512i bb =
                    _mm512_permutex2var_epi8(vp, _mm512_add_epi8(_mm512_permutexvar_epi8(spreadB, code), placeB), xx);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[0] + x), _mm512_castsi512_si256(rg));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[1] + x), _mm512_extracti64x4_epi64(rg, 1));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[2] + x), _mm512_castsi512_si256(bb));
            } else {
                const __m512i code = _mm512_permutexvar_epi32(sector, codes);
                __m512 ro = _mm512_mask_mov_ps(p, _mm512_test_epi32_mask(code, bit[1]), val);
                ro = _mm512_mask_mov_ps(ro, _mm512_test_epi32_mask(code, bit[2]), xv);
                __m512 go = _mm512_mask_mov_ps(p, _mm512_test_epi32_mask(code, bit[3]), val);
                go = _mm512_mask_mov_ps(go, _mm512_test_epi32_mask(code, bit[4]), xv);
                __m512 bo = _mm512_mask_mov_ps(val, _mm512_test_epi32_mask(code, bit[5]), p);
                bo = _mm512_mask_mov_ps(bo, _mm512_test_epi32_mask(code, bit[6]), xv);
                const __m512 rgb[3] = {ro, go, bo};
                for (int k = 0; k < 3; ++k) {
                    __m512 o = _mm512_fmadd_ps(rgb[k], out, half);
                    o = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(o, zero, _CMP_GT_OQ), o);
                    o = _mm512_min_ps(o, top);
                    __m512i qi = _mm512_cvttps_epi32(o);
                    if (Bits == 12) qi = _mm512_min_epi32(qi, _mm512_set1_epi32(4095));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[k] + x), _mm512_cvtepi32_epi16(qi));
                }
            }
        }
        steps = nextSteps;
        which ^= 1;
    }
    return x;
}
inline bool HasCommonSettings(const SaturationTables& t) {
    return t.hueInside && t.operation[0] != 1u && t.operation[0] != 2u && t.operation[1] == 2u && t.nonNegative[1] &&
           t.unit[2] && t.operation[2] != 1u && t.operation[2] != 2u;
}

template <unsigned Bits>
inline unsigned SaturateRowHsvAvx512(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr,
                                     uint16_t* dg, uint16_t* db, unsigned width, const SaturationTables& t) {
    return HasCommonSettings(t) ? SaturateRowHsvAvx512Form<Bits, true>(sr, sg, sb, dr, dg, db, width, t)
                                : SaturateRowHsvAvx512Form<Bits, false>(sr, sg, sb, dr, dg, db, width, t);
}
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

}  // namespace filters

template <bool Hsl>
struct ColorSaturation8Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;  // pixels
    unsigned height;
    filters::SaturationTables tables;

    __host__ __device__ void operator()(unsigned y) const {
        filters::SaturateRow8<Hsl>(reinterpret_cast<const uint8_t*>(src + size_t(srcPitch) * y),
                                   reinterpret_cast<uint8_t*>(dst + size_t(dstPitch) * y), width, tables);
    }
};

template <bool Hsl, unsigned Bits>
struct ColorSaturation16Kernel {
    const uint32_t* srcR;
    const uint32_t* srcG;
    const uint32_t* srcB;
    unsigned srcPitch;  // words
    uint32_t* dstR;
    uint32_t* dstG;
    uint32_t* dstB;
    unsigned dstPitch;  // words
    unsigned width;  // pixels
    unsigned height;
    filters::SaturationTables tables;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        const uint16_t* sr = reinterpret_cast<const uint16_t*>(srcR + so);
        const uint16_t* sg = reinterpret_cast<const uint16_t*>(srcG + so);
        const uint16_t* sb = reinterpret_cast<const uint16_t*>(srcB + so);
        uint16_t* dr = reinterpret_cast<uint16_t*>(dstR + dO);
        uint16_t* dg = reinterpret_cast<uint16_t*>(dstG + dO);
        uint16_t* db = reinterpret_cast<uint16_t*>(dstB + dO);
        unsigned x = 0;
#if LUMO_ROW_X86
        if (!Hsl && filters::UseVectorRows()) {
            if (filters::HostHasAvx512() && filters::hsv16::HostHasAvx512Rows())
                x = filters::SaturateRowHsvAvx512<Bits>(sr, sg, sb, dr, dg, db, width, tables);
            if (filters::HostHasAvx2())
                x += filters::SaturateRowHsvAvx2<Bits>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x,
                                                       tables);
        }
#endif
        filters::SaturateRow16<Hsl, Bits>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x, tables);
    }
};
