// BadPixelKernels.h - bad-pixel correction: every sample judged against the largest and smallest
// of its neighbours of the same colour, with a tolerance that depends on its brightness level
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/GpuMemoryKernels.h"

namespace filters {

// Tolerance entries by brightness level (the sample's top 8 bits).
constexpr float kBadPixelDark = 0.7f;  // levels 0..15
constexpr float kBadPixelMiddle = 0.2f;  // levels 16..63
constexpr float kBadPixelBright = 0.1f;  // levels 64..255

// The rule for one sample p whose neighbours span [mn, mx], tolerance k, products in float.
__host__ __device__ inline unsigned BadPixelDecide(unsigned p, unsigned mx, unsigned mn, float k) {
    const float fp = float(int(p));
    if (fp > (1.0f + k) * float(int(mx))) return mx;
    if (fp < (1.0f - k) * float(int(mn))) return mn;
    return p;
}

// Green sites of a pattern: x + y odd for RGGB and BGGR, even for GBRG and GRBG.
__host__ __device__ inline unsigned BadPixelGreenParity(unsigned pattern) { return pattern <= 2u ? 1u : 0u; }

// One output row. `rows[j]` (j = 0 .. 2A) are the rows y - A .. y + A, each pointing at image
// column 0 and readable from column x0 - A to x1 - 1 + A; outputs x0 .. x1 - 1. Gray (A = 1): the
// 3 x 3 ring; Bayer (A = 2): the 8 same-colour samples at distance 2, and on green sites the 4
// diagonal neighbours too. Samples keep their low `Bits` bits. `phase` is added to x and y for the
// colour of a site (the image column of index 0 of the rows, plus the row).
template <class T, unsigned Bits, bool Bayer>
LUMO_ROW_SIMD inline void BadPixelRow(const T* const* rows, T* LUMO_RESTRICT out, int x0, int x1, unsigned phase,
                                      unsigned greenParity, const float* LUMO_RESTRICT table) {
    constexpr unsigned mask = (1u << Bits) - 1u;
    constexpr unsigned shift = Bits - 8;
    if constexpr (!Bayer) {
        const T* LUMO_RESTRICT a = rows[0];
        const T* LUMO_RESTRICT c = rows[1];
        const T* LUMO_RESTRICT b = rows[2];
        for (int x = x0; x < x1; ++x) {
            const unsigned p = c[x] & mask;
            const unsigned n0 = a[x - 1] & mask, n1 = a[x] & mask, n2 = a[x + 1] & mask;
            const unsigned n3 = c[x - 1] & mask, n4 = c[x + 1] & mask;
            const unsigned n5 = b[x - 1] & mask, n6 = b[x] & mask, n7 = b[x + 1] & mask;
            unsigned mx = n0 > n1 ? n0 : n1, mn = n0 < n1 ? n0 : n1;
            mx = mx > n2 ? mx : n2;
            mn = mn < n2 ? mn : n2;
            mx = mx > n3 ? mx : n3;
            mn = mn < n3 ? mn : n3;
            mx = mx > n4 ? mx : n4;
            mn = mn < n4 ? mn : n4;
            mx = mx > n5 ? mx : n5;
            mn = mn < n5 ? mn : n5;
            mx = mx > n6 ? mx : n6;
            mn = mn < n6 ? mn : n6;
            mx = mx > n7 ? mx : n7;
            mn = mn < n7 ? mn : n7;
            out[x] = T(BadPixelDecide(p, mx, mn, table[p >> shift]));
        }
    } else {
        const T* LUMO_RESTRICT r0 = rows[0];
        const T* LUMO_RESTRICT r1 = rows[1];
        const T* LUMO_RESTRICT r2 = rows[2];
        const T* LUMO_RESTRICT r3 = rows[3];
        const T* LUMO_RESTRICT r4 = rows[4];
        for (int x = x0; x < x1; ++x) {
            const unsigned p = r2[x] & mask;
            const unsigned n0 = r0[x - 2] & mask, n1 = r0[x] & mask, n2 = r0[x + 2] & mask;
            const unsigned n3 = r2[x - 2] & mask, n4 = r2[x + 2] & mask;
            const unsigned n5 = r4[x - 2] & mask, n6 = r4[x] & mask, n7 = r4[x + 2] & mask;
            unsigned mx = n0 > n1 ? n0 : n1, mn = n0 < n1 ? n0 : n1;
            mx = mx > n2 ? mx : n2;
            mn = mn < n2 ? mn : n2;
            mx = mx > n3 ? mx : n3;
            mn = mn < n3 ? mn : n3;
            mx = mx > n4 ? mx : n4;
            mn = mn < n4 ? mn : n4;
            mx = mx > n5 ? mx : n5;
            mn = mn < n5 ? mn : n5;
            mx = mx > n6 ? mx : n6;
            mn = mn < n6 ? mn : n6;
            mx = mx > n7 ? mx : n7;
            mn = mn < n7 ? mn : n7;
            const unsigned d0 = r1[x - 1] & mask, d1 = r1[x + 1] & mask;
            const unsigned d2 = r3[x - 1] & mask, d3 = r3[x + 1] & mask;
            unsigned dmx = d0 > d1 ? d0 : d1, dmn = d0 < d1 ? d0 : d1;
            dmx = dmx > d2 ? dmx : d2;
            dmn = dmn < d2 ? dmn : d2;
            dmx = dmx > d3 ? dmx : d3;
            dmn = dmn < d3 ? dmn : d3;
            const bool green = ((unsigned(x) + phase) & 1u) == greenParity;
            const unsigned gmx = dmx > mx ? dmx : mx;
            const unsigned gmn = dmn < mn ? dmn : mn;
            mx = green ? gmx : mx;
            mn = green ? gmn : mn;
            out[x] = T(BadPixelDecide(p, mx, mn, table[p >> shift]));
        }
    }
}

#if LUMO_ROW_X86
// AVX2 form of the 16-bit rows: 16 samples a step, the tolerance read from the table by a gather,
// the products and comparisons in float as in the scalar form. A row of at least 16 samples ends
// with a step that overlaps the one before it; a shorter one is left to the scalar form.
template <unsigned Bits, bool Bayer>
__attribute__((target("avx2"))) inline int BadPixelRow16Avx2(const uint16_t* const* rows, uint16_t* out, int x0, int x1,
                                                             unsigned phase, unsigned greenParity, const float* table) {
    constexpr int A = Bayer ? 2 : 1;
    const __m256i mask = _mm256_set1_epi16(short(uint16_t((1u << Bits) - 1u)));
    const __m256 one = _mm256_set1_ps(1.0f);
    // Lanes whose column has the green parity when the step starts on an even column.
    const __m256i evenGreen = _mm256_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1);
#define load(r, at) _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>((r) + (at))), mask)
    if (x1 - x0 < 16) return x0;
    for (int x = x0;; x += 16) {
        if (x + 16 > x1) {
            if (x == x1) break;
            x = x1 - 16;  // the last step overlaps the one before it
        }
        __m256i mx, mn;
        const __m256i p = load(rows[A], x);
        if constexpr (!Bayer) {
            const __m256i n[8] = {load(rows[0], x - 1), load(rows[0], x),     load(rows[0], x + 1),
                                  load(rows[1], x - 1), load(rows[1], x + 1), load(rows[2], x - 1),
                                  load(rows[2], x),     load(rows[2], x + 1)};
            mx = n[0];
            mn = n[0];
            for (int i = 1; i < 8; ++i) {
                mx = _mm256_max_epu16(mx, n[i]);
                mn = _mm256_min_epu16(mn, n[i]);
            }
        } else {
            const __m256i n[8] = {load(rows[0], x - 2), load(rows[0], x),     load(rows[0], x + 2),
                                  load(rows[2], x - 2), load(rows[2], x + 2), load(rows[4], x - 2),
                                  load(rows[4], x),     load(rows[4], x + 2)};
            mx = n[0];
            mn = n[0];
            for (int i = 1; i < 8; ++i) {
                mx = _mm256_max_epu16(mx, n[i]);
                mn = _mm256_min_epu16(mn, n[i]);
            }
            const __m256i d0 = load(rows[1], x - 1), d1 = load(rows[1], x + 1);
            const __m256i d2 = load(rows[3], x - 1), d3 = load(rows[3], x + 1);
            const __m256i dmx = _mm256_max_epu16(_mm256_max_epu16(d0, d1), _mm256_max_epu16(d2, d3));
            const __m256i dmn = _mm256_min_epu16(_mm256_min_epu16(d0, d1), _mm256_min_epu16(d2, d3));
            // Green lanes: column parity plus phase equal to the green parity.
            const bool evenIsGreen = ((unsigned(x) + phase) & 1u) == greenParity;
            const __m256i green = evenIsGreen ? _mm256_xor_si256(evenGreen, _mm256_set1_epi16(-1)) : evenGreen;
            mx = _mm256_blendv_epi8(mx, _mm256_max_epu16(mx, dmx), green);
            mn = _mm256_blendv_epi8(mn, _mm256_min_epu16(mn, dmn), green);
        }
        __m256i result[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i ph = half == 0 ? _mm256_castsi256_si128(p) : _mm256_extracti128_si256(p, 1);
            const __m128i xh = half == 0 ? _mm256_castsi256_si128(mx) : _mm256_extracti128_si256(mx, 1);
            const __m128i nh = half == 0 ? _mm256_castsi256_si128(mn) : _mm256_extracti128_si256(mn, 1);
            const __m256i pi = _mm256_cvtepu16_epi32(ph);
            const __m256i xi = _mm256_cvtepu16_epi32(xh);
            const __m256i ni = _mm256_cvtepu16_epi32(nh);
            const __m256 k = _mm256_i32gather_ps(table, _mm256_srli_epi32(pi, Bits - 8), 4);
            const __m256 fp = _mm256_cvtepi32_ps(pi);
            const __m256 hi = _mm256_mul_ps(_mm256_add_ps(one, k), _mm256_cvtepi32_ps(xi));
            const __m256 lo = _mm256_mul_ps(_mm256_sub_ps(one, k), _mm256_cvtepi32_ps(ni));
            const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(fp, hi, _CMP_GT_OQ));
            const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(fp, lo, _CMP_LT_OQ));
            __m256i o = _mm256_blendv_epi8(pi, ni, below);
            o = _mm256_blendv_epi8(o, xi, above);
            result[half] = o;
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(result[0], result[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
    }
#undef load
    return x1;
}
#endif

// What the host's vector rows learn of a tolerance table before a pass (the table is read
// once per launch): the screen, the smallest s (at most 16) with every entry at least 2^-s, or -1
// when an entry is below 2^-16 (or negative; NaN entries never change a sample and are
// skipped); and, when the table is at most three runs of equal entries (the filter's own: dark,
// middle and bright levels), the runs, so that a row picks 1 + k and 1 - k by comparing the
// level with the runs' first levels instead of reading the table. `runs` 0: read the table.
//
// The chains screen by the sample's own tolerance instead: for each group of eight levels (the
// sample's top five bits) a 16-bit fraction f, with mx + (mx * f >> 16) at most (1 + k) * mx and
// mn - (mn * f >> 16) at least (1 - k) * mn as the rule computes them in float, for every k of
// the group (see PlanBadPixelRows).
struct BadPixelPlan {
    int screen = -1;
    int runs = 0;
    unsigned edge[2] = {256u, 256u};  // the first levels of runs 1 and 2 (256: no such run)
    float onePlus[3] = {0.0f, 0.0f, 0.0f};
    float oneMinus[3] = {0.0f, 0.0f, 0.0f};
    uint16_t fraction[32] = {};
};

// Rows of one parity a Bayer chain of the vector rows handles (see BadPixelChain16Avx512), and
// how far ahead along a row (in samples) a chain fetches its rows.
constexpr int kBadPixelChain = 8;
constexpr int kBadPixelAhead = 256;

inline BadPixelPlan PlanBadPixelRows(const float* table) {
    BadPixelPlan plan;
    float least = 1.0f;
    for (int i = 0; i < 256; ++i)
        if (table[i] < least) least = table[i];
    for (int s = 0; s <= 16 && plan.screen < 0; ++s)
        if (least >= 1.0f / float(1u << s)) plan.screen = s;
    // The fractions of the chains' screen. With A = 1 + k and B = 1 - k as floats, the rule's
    // products are within a factor 1 +- 2^-24 of A mx and B mn; the fractions keep a margin of
    // 2^-22 beyond that, and a group takes the smallest of its levels' both ways (the tightest
    // bounds; for the filter's own table the two ways give the same fraction). A NaN entry never
    // changes a sample: any bound does for it.
    if (plan.screen >= 0) {
        constexpr double kScale = 65536.0, kMargin = 1.0 + 1.0 / 4194304.0;
        for (int g = 0; g < 32; ++g) {
            double up = kScale - 1.0, down = kScale - 1.0;
            for (int level = 8 * g; level < 8 * g + 8; ++level) {
                const float k = table[level];
                if (k != k) continue;
                const double a = double(1.0f + k), b = double(1.0f - k);
                up = std::min(up, std::floor(kScale * (a / kMargin - 1.0)));
                down = std::min(down, std::max(0.0, std::floor(kScale * (1.0 - b * kMargin))));
            }
            plan.fraction[g] = uint16_t(std::max(0.0, std::min(up, down)));
        }
    }
    unsigned first[3] = {0u, 256u, 256u};
    int runs = 1;
    for (unsigned i = 1; i < 256; ++i) {
        if (table[i] == table[i - 1]) continue;  // a NaN entry starts a run of its own
        if (runs == 3) return plan;
        first[runs++] = i;
    }
    plan.runs = runs;
    plan.edge[0] = first[1];
    plan.edge[1] = first[2];
    for (int r = 0; r < 3; ++r) {
        const float k = table[first[r < runs ? r : runs - 1]];
        plan.onePlus[r] = 1.0f + k;
        plan.oneMinus[r] = 1.0f - k;
    }
    return plan;
}

#if LUMO_ROW_X86
// The AVX-512 rows need the 16-bit lane instructions (BW) besides the base set.
inline bool HostHasAvx512Bw() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return has;
}
// The chains need VL too, and their packed decision of a few samples VBMI2 besides.
inline bool HostHasAvx512Vl() {
    static const bool has = HostHasAvx512Bw() && __builtin_cpu_supports("avx512vl") != 0;
    return has;
}
inline bool HostHasAvx512Vbmi2() {
    static const bool has = HostHasAvx512Vl() && __builtin_cpu_supports("avx512vbmi2") != 0;
    return has;
}

// (GCC 12 takes the placeholder operands of its AVX-512 intrinsic headers for uninitialised reads.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The rule in float for sixteen samples pc whose neighbours span [nc, xc]: the lanes above
// (1 + k) * xc and, in *below, those under (1 - k) * nc, with 1 + k and 1 - k picked by the runs r0
// and r01 of the samples' levels, or k read from the table.
template <unsigned Bits>
__attribute__((target("avx512f,avx512bw"))) inline __mmask16 BadPixelBounds16(__m256i pc, __m256i xc, __m256i nc,
                                                                              __mmask16 r0, __mmask16 r01,
                                                                              const float* table,
                                                                              const BadPixelPlan& plan,
                                                                              __mmask16* below) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i pi = _mm512_cvtepu16_epi32(pc);
    __m512 plus, minus;
    if (plan.runs != 0) {
        plus = _mm512_mask_blend_ps(r01, _mm512_set1_ps(plan.onePlus[2]), _mm512_set1_ps(plan.onePlus[1]));
        plus = _mm512_mask_blend_ps(r0, plus, _mm512_set1_ps(plan.onePlus[0]));
        minus = _mm512_mask_blend_ps(r01, _mm512_set1_ps(plan.oneMinus[2]), _mm512_set1_ps(plan.oneMinus[1]));
        minus = _mm512_mask_blend_ps(r0, minus, _mm512_set1_ps(plan.oneMinus[0]));
    } else {
        const __m512 k = _mm512_i32gather_ps(_mm512_srli_epi32(pi, Bits - 8), table, 4);
        plus = _mm512_add_ps(one, k);
        minus = _mm512_sub_ps(one, k);
    }
    const __m512 fp = _mm512_cvtepi32_ps(pi);
    const __m512 hi = _mm512_mul_ps(plus, _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(xc)));
    const __m512 lo = _mm512_mul_ps(minus, _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(nc)));
    *below = _mm512_cmp_ps_mask(fp, lo, _CMP_LT_OQ);
    return _mm512_cmp_ps_mask(fp, hi, _CMP_GT_OQ);
}

// The rule for 32 samples p whose neighbours span [mn, mx], as the scalar form computes it.
template <unsigned Bits>
__attribute__((target("avx512f,avx512bw"))) inline __m512i BadPixelDecide32(__m512i p, __m512i mx, __m512i mn,
                                                                            const float* table,
                                                                            const BadPixelPlan& plan) {
    __mmask32 run0 = 0, run01 = 0;
    if (plan.runs != 0) {
        const __m512i level = _mm512_srli_epi16(p, Bits - 8);
        run0 = _mm512_cmplt_epu16_mask(level, _mm512_set1_epi16(short(plan.edge[0])));
        run01 = _mm512_cmplt_epu16_mask(level, _mm512_set1_epi16(short(plan.edge[1])));
    }
    __mmask16 above[2], below[2];
    for (int half = 0; half < 2; ++half) {
        const __m256i ph = half == 0 ? _mm512_castsi512_si256(p) : _mm512_extracti64x4_epi64(p, 1);
        const __m256i xh = half == 0 ? _mm512_castsi512_si256(mx) : _mm512_extracti64x4_epi64(mx, 1);
        const __m256i nh = half == 0 ? _mm512_castsi512_si256(mn) : _mm512_extracti64x4_epi64(mn, 1);
        above[half] = BadPixelBounds16<Bits>(ph, xh, nh, __mmask16(run0 >> (16 * half)),
                                             __mmask16(run01 >> (16 * half)), table, plan, &below[half]);
    }
    const __mmask32 a = __mmask32(above[0]) | (__mmask32(above[1]) << 16);
    const __mmask32 b = __mmask32(below[0]) | (__mmask32(below[1]) << 16);
    const __m512i o = _mm512_mask_mov_epi16(p, b, mn);
    return _mm512_mask_mov_epi16(o, a, mx);
}

// The same for the samples of `cand` only (at most 16 of them; the screen keeps the others):
// they are packed into sixteen lanes, decided there and put back, about half the work of the
// whole step. Needs VBMI2.
template <unsigned Bits>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2"))) inline __m512i BadPixelDecideFew(
    __m512i p, __m512i mx, __m512i mn, __mmask32 cand, const float* table, const BadPixelPlan& plan) {
    const __m256i pc = _mm512_castsi512_si256(_mm512_maskz_compress_epi16(cand, p));
    const __m256i xc = _mm512_castsi512_si256(_mm512_maskz_compress_epi16(cand, mx));
    const __m256i nc = _mm512_castsi512_si256(_mm512_maskz_compress_epi16(cand, mn));
    __mmask16 r0 = 0, r01 = 0, below = 0;
    if (plan.runs != 0) {
        const __m256i level = _mm256_srli_epi16(pc, Bits - 8);
        r0 = _mm256_cmplt_epu16_mask(level, _mm256_set1_epi16(short(plan.edge[0])));
        r01 = _mm256_cmplt_epu16_mask(level, _mm256_set1_epi16(short(plan.edge[1])));
    }
    const __mmask16 above = BadPixelBounds16<Bits>(pc, xc, nc, r0, r01, table, plan, &below);
    __m256i r = _mm256_mask_mov_epi16(pc, below, nc);
    r = _mm256_mask_mov_epi16(r, above, xc);
    return _mm512_mask_expand_epi16(p, cand, _mm512_castsi256_si512(r));
}

// AVX-512 form of the 16-bit rows: 32 samples a step. With every tolerance at least 2^-s (s =
// the plan's screen), a sample p with mn - (mn >> s) <= p <= mx + (mx >> s) is kept by the rule
// whatever its tolerance: (1 + k) mx rounds to at least mx + (mx >> s) and (1 - k) mn to at most
// mn - (mn >> s), both integers. A step whose samples all pass that check stores them as they
// are; any other step (every step without a screen) runs the rule in float for all 32
// (BadPixelDecide32). Returns where it stopped.
template <unsigned Bits, bool Bayer>
__attribute__((target("avx512f,avx512bw"))) inline int BadPixelRow16Avx512(const uint16_t* const* rows, uint16_t* out,
                                                                           int x0, int x1, unsigned phase,
                                                                           unsigned greenParity, const float* table,
                                                                           const BadPixelPlan& plan) {
    constexpr int A = Bayer ? 2 : 1;
    const __m512i mask = _mm512_set1_epi16(short(uint16_t((1u << Bits) - 1u)));
    const __m128i shift = _mm_cvtsi32_si128(plan.screen < 0 ? 0 : plan.screen);
#define load(r, at) _mm512_and_si512(_mm512_loadu_si512(reinterpret_cast<const void*>((r) + (at))), mask)
    // A row of at least 32 samples ends with a step that overlaps the one before it (it writes
    // the same values again), so no sample is left to the scalar form.
    if (x1 - x0 < 32) return x0;
    for (int x = x0;; x += 32) {
        if (x + 32 > x1) {
            if (x == x1) break;
            x = x1 - 32;
        }
        __m512i mx, mn;
        const __m512i p = load(rows[A], x);
        if constexpr (!Bayer) {
            const __m512i n[8] = {load(rows[0], x - 1), load(rows[0], x),     load(rows[0], x + 1),
                                  load(rows[1], x - 1), load(rows[1], x + 1), load(rows[2], x - 1),
                                  load(rows[2], x),     load(rows[2], x + 1)};
            mx = _mm512_max_epu16(_mm512_max_epu16(_mm512_max_epu16(n[0], n[1]), _mm512_max_epu16(n[2], n[3])),
                                  _mm512_max_epu16(_mm512_max_epu16(n[4], n[5]), _mm512_max_epu16(n[6], n[7])));
            mn = _mm512_min_epu16(_mm512_min_epu16(_mm512_min_epu16(n[0], n[1]), _mm512_min_epu16(n[2], n[3])),
                                  _mm512_min_epu16(_mm512_min_epu16(n[4], n[5]), _mm512_min_epu16(n[6], n[7])));
        } else {
            const __m512i n[8] = {load(rows[0], x - 2), load(rows[0], x),     load(rows[0], x + 2),
                                  load(rows[2], x - 2), load(rows[2], x + 2), load(rows[4], x - 2),
                                  load(rows[4], x),     load(rows[4], x + 2)};
            mx = _mm512_max_epu16(_mm512_max_epu16(_mm512_max_epu16(n[0], n[1]), _mm512_max_epu16(n[2], n[3])),
                                  _mm512_max_epu16(_mm512_max_epu16(n[4], n[5]), _mm512_max_epu16(n[6], n[7])));
            mn = _mm512_min_epu16(_mm512_min_epu16(_mm512_min_epu16(n[0], n[1]), _mm512_min_epu16(n[2], n[3])),
                                  _mm512_min_epu16(_mm512_min_epu16(n[4], n[5]), _mm512_min_epu16(n[6], n[7])));
            const __m512i d0 = load(rows[1], x - 1), d1 = load(rows[1], x + 1);
            const __m512i d2 = load(rows[3], x - 1), d3 = load(rows[3], x + 1);
            const __m512i dmx = _mm512_max_epu16(_mm512_max_epu16(d0, d1), _mm512_max_epu16(d2, d3));
            const __m512i dmn = _mm512_min_epu16(_mm512_min_epu16(d0, d1), _mm512_min_epu16(d2, d3));
            // Green lanes: column parity plus phase equal to the green parity.
            const bool evenIsGreen = ((unsigned(x) + phase) & 1u) == greenParity;
            const __mmask32 green = evenIsGreen ? 0x55555555u : 0xAAAAAAAAu;
            mx = _mm512_mask_max_epu16(mx, green, mx, dmx);
            mn = _mm512_mask_min_epu16(mn, green, mn, dmn);
        }
        if (plan.screen >= 0) {
            const __m512i hiBound = _mm512_adds_epu16(mx, _mm512_srl_epi16(mx, shift));
            const __m512i loBound = _mm512_subs_epu16(mn, _mm512_srl_epi16(mn, shift));
            if ((_mm512_cmpgt_epu16_mask(p, hiBound) | _mm512_cmplt_epu16_mask(p, loBound)) == 0) {
                _mm512_storeu_si512(reinterpret_cast<void*>(out + x), p);
                continue;
            }
        }
        _mm512_storeu_si512(reinterpret_cast<void*>(out + x), BadPixelDecide32<Bits>(p, mx, mn, table, plan));
    }
#undef load
    return x1;
}
// AVX-512 form of a chain of Bayer rows of one parity, y, y + 2, ..., y + 2 (count - 1) (count
// at most kBadPixelChain), 32 samples a step: the same rule as the row form, each row's
// horizontal bounds (its samples at x - 2 and x + 2, and those with x itself) found once for the
// two output rows that use them. `rows[j]` is row y - 2 + j (j = 0 .. 2 count + 2), `outs[i]`
// output row y + 2 i; the rows of a chain share the colour of each column. The screen takes the
// bounds of the eight samples two away and the fraction of each sample's own level (the plan's);
// a step whose samples miss it adds the green sites' diagonal neighbours and
// decides the samples that missed, all of them, or only those (at most 16) packed where the
// processor has VBMI2: the function is compiled for it, and takes it there alone. `Clean` (below
// 16 bits): the samples are taken as they are, not masked to the depth, and the chain returns
// false when any of them carries bits above it (its outputs are then to be made again, masked);
// true otherwise. `Fixed`: the count known when the chain is compiled (its rows then unrolled),
// or 0.
template <unsigned Bits, bool Clean, int Fixed>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt,prfchw"))) inline bool BadPixelChainSteps(
    const uint16_t* const* rows, uint16_t* const* outs, int count, int x0, int x1, unsigned phase, unsigned greenParity,
    const float* table, const BadPixelPlan& sharedPlan) {
    // The plan as a local: the stores to the output rows then cannot change it for the compiler.
    const BadPixelPlan plan = sharedPlan;
    const bool screened = plan.screen >= 0;
    if constexpr (Fixed != 0) count = Fixed;
    const __m512i mask = _mm512_set1_epi16(short(uint16_t((1u << Bits) - 1u)));
    const __m512i fractions = _mm512_loadu_si512(reinterpret_cast<const void*>(plan.fraction));
#define load(r, at)                                                        \
    (Clean ? _mm512_loadu_si512(reinterpret_cast<const void*>((r) + (at))) \
           : _mm512_and_si512(_mm512_loadu_si512(reinterpret_cast<const void*>((r) + (at))), mask))
#define masked(r, at) _mm512_and_si512(_mm512_loadu_si512(reinterpret_cast<const void*>((r) + (at))), mask)
    if (x1 - x0 < 32 || count < 1 || count > kBadPixelChain) return true;
    const bool few = HostHasAvx512Vbmi2();
    // Unmasked: the OR of every sample read. Each step reads a row from x - 2 or x - 1 to x + 33
    // or x + 32; the first 32 samples of each row, then its load at x + 2 or x + 1 of every step,
    // cover all of it.
    constexpr bool kOr = Clean && Bits < 16;
    __m512i any = _mm512_setzero_si512();
    if constexpr (kOr)
        for (int j = 0; j < 2 * count + 3; ++j)
            any = _mm512_or_si512(any, _mm512_loadu_si512(reinterpret_cast<const void*>(rows[j] + x0 - 2)));
    for (int x = x0;; x += 32) {
        if (x + 32 > x1) {
            if (x == x1) break;
            x = x1 - 32;
        }
        const bool evenIsGreen = ((unsigned(x) + phase) & 1u) == greenParity;
        const __mmask32 green = evenIsGreen ? 0x55555555u : 0xAAAAAAAAu;
        // Bounds of row y - 2 over x - 2, x, x + 2 (above), and the centre row's samples and its
        // bounds over x - 2, x + 2.
        __m512i aboveMx, aboveMn, p, sideMx, sideMn;
        {
            const __m512i a0 = load(rows[0], x - 2), a1 = load(rows[0], x), a2 = load(rows[0], x + 2);
            aboveMx = _mm512_max_epu16(_mm512_max_epu16(a0, a2), a1);
            aboveMn = _mm512_min_epu16(_mm512_min_epu16(a0, a2), a1);
            const __m512i c0 = load(rows[2], x - 2), c2 = load(rows[2], x + 2);
            p = load(rows[2], x);
            if constexpr (kOr) any = _mm512_ternarylogic_epi64(any, a2, c2, 0xFE);
            sideMx = _mm512_max_epu16(c0, c2);
            sideMn = _mm512_min_epu16(c0, c2);
        }
        // The centre row's bounds over x - 2, x and x + 2.
        __m512i centreMx = _mm512_max_epu16(sideMx, p), centreMn = _mm512_min_epu16(sideMn, p);
#pragma GCC unroll 8
        for (int i = 0; i < count; ++i) {
            const uint16_t* below = rows[2 * i + 4];
            // The two rows this output row reads first, a few steps ahead (the rows of a chain
            // are too many streams for the processor's own prefetch to follow; the row between
            // is read by the other chain of the band, and by this one where it decides).
            _mm_prefetch(reinterpret_cast<const char*>(below + x + kBadPixelAhead), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(rows[2 * i + 3] + x + kBadPixelAhead), _MM_HINT_T0);
            const __m512i b0 = load(below, x - 2), b2 = load(below, x + 2), pb = load(below, x);
            const __m512i belowSideMx = _mm512_max_epu16(b0, b2), belowSideMn = _mm512_min_epu16(b0, b2);
            const __m512i belowMx = _mm512_max_epu16(belowSideMx, pb), belowMn = _mm512_min_epu16(belowSideMn, pb);
            if constexpr (kOr) any = _mm512_or_si512(any, b2);
            // The bounds over the eight samples two away; the screen needs no more (fewer
            // neighbours only narrow the bounds), the diagonal greens are added where it fails.
            __m512i mx = _mm512_max_epu16(_mm512_max_epu16(aboveMx, belowMx), sideMx);
            __m512i mn = _mm512_min_epu16(_mm512_min_epu16(aboveMn, belowMn), sideMn);
            uint16_t* out = outs[i] + x;
            __builtin_prefetch(out + kBadPixelAhead, 1, 3);
            __mmask32 cand = ~__mmask32(0);
            if (screened) {
                // Each sample's group of levels picks its fraction (bits above the depth pick
                // some group; such a chain runs again masked).
                const __m512i fraction = _mm512_permutexvar_epi16(_mm512_srli_epi16(p, Bits - 5), fractions);
                const __m512i hiBound = _mm512_adds_epu16(mx, _mm512_mulhi_epu16(mx, fraction));
                const __m512i loBound = _mm512_subs_epu16(mn, _mm512_mulhi_epu16(mn, fraction));
                const __mmask32 keep = _mm512_mask_cmpge_epu16_mask(_mm512_cmple_epu16_mask(p, hiBound), p, loBound);
                cand = ~keep;
            }
            __m512i o = p;
            if (cand != 0) {
                // The green sites' diagonal neighbours in rows y - 1 and y + 1, masked to the
                // depth here whatever the chain does.
                const __m512i d0 = masked(rows[2 * i + 1], x - 1), d1 = masked(rows[2 * i + 1], x + 1);
                const __m512i d2 = masked(rows[2 * i + 3], x - 1), d3 = masked(rows[2 * i + 3], x + 1);
                mx = _mm512_mask_max_epu16(mx, green, mx,
                                           _mm512_max_epu16(_mm512_max_epu16(d0, d1), _mm512_max_epu16(d2, d3)));
                mn = _mm512_mask_min_epu16(mn, green, mn,
                                           _mm512_min_epu16(_mm512_min_epu16(d0, d1), _mm512_min_epu16(d2, d3)));
                o = few && __builtin_popcount(cand) <= 16 ? BadPixelDecideFew<Bits>(p, mx, mn, cand, table, plan)
                                                          : BadPixelDecide32<Bits>(p, mx, mn, table, plan);
            }
            _mm512_storeu_si512(reinterpret_cast<void*>(out), o);
            // This centre row is the next output row's row above (its bounds over x - 2, x and
            // x + 2 found as the row below of the output row before); the row below its centre.
            aboveMx = centreMx;
            aboveMn = centreMn;
            centreMx = belowMx;
            centreMn = belowMn;
            p = pb;
            sideMx = belowSideMx;
            sideMn = belowSideMn;
        }
    }
#undef load
#undef masked
    if constexpr (kOr) return _mm512_test_epi16_mask(any, _mm512_andnot_si512(mask, _mm512_set1_epi16(-1))) == 0;
    return true;
}

template <unsigned Bits, bool Clean>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt,prfchw"))) inline bool BadPixelChain16Avx512(
    const uint16_t* const* rows, uint16_t* const* outs, int count, int x0, int x1, unsigned phase, unsigned greenParity,
    const float* table, const BadPixelPlan& plan) {
    if (count == kBadPixelChain)
        return BadPixelChainSteps<Bits, Clean, kBadPixelChain>(rows, outs, count, x0, x1, phase, greenParity, table,
                                                               plan);
    return BadPixelChainSteps<Bits, Clean, 0>(rows, outs, count, x0, x1, phase, greenParity, table, plan);
}
#pragma GCC diagnostic pop
#endif

// The row in its fastest form: AVX-512 or AVX2 for the 16-bit rows where the processor has it.
template <class T, unsigned Bits, bool Bayer>
__host__ __device__ inline void BadPixelRowBest(const T* const* rows, T* out, int x0, int x1, unsigned phase,
                                                unsigned greenParity, const float* table, const BadPixelPlan& plan) {
#if LUMO_ROW_X86
    if constexpr (sizeof(T) == 2) {
        if (UseVectorRows()) {
            if (HostHasAvx512Bw())
                x0 = BadPixelRow16Avx512<Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table, plan);
            if (HostHasAvx2()) x0 = BadPixelRow16Avx2<Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table);
        }
    }
#else
    (void)plan;
#endif
    BadPixelRow<T, Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table);
}

}  // namespace filters

// Staged form: the source already extended by its apron (A = 1 gray, 2 Bayer) on every side.
template <class T, unsigned Bits, bool Bayer>
struct BadPixelCorrectionKernel {
    static constexpr unsigned Tasks(unsigned rows) { return rows; }
    const uint32_t* src;  // the extended plane, its (0, 0) the apron's corner
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    unsigned greenParity;
    const float* table;
    filters::BadPixelPlan plan;  // the host's vector rows only

    __host__ __device__ void operator()(unsigned y) const {
        constexpr unsigned A = Bayer ? 2u : 1u;
        const T* rows[2 * A + 1];
        for (unsigned j = 0; j < 2 * A + 1; ++j)
            rows[j] = reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + j)) + A;
        T* out = reinterpret_cast<T*>(dst + size_t(dstPitch) * y);
        filters::BadPixelRowBest<T, Bits, Bayer>(rows, out, 0, int(width), y, greenParity, table, plan);
    }
};

// Fused form for the CPU device: reads the source itself, the rows and columns beyond its edges
// taken by the apron copy's mirror rule, so it writes what the staged form writes. A task is one
// row, or for 16-bit Bayer frames a band of kRows rows whose inner columns run as two chains
// (even and odd rows) where the processor has AVX-512.
template <class T, unsigned Bits, bool Bayer>
struct BadPixelCorrectionFusedKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    unsigned greenParity;
    const float* table;
    filters::BadPixelPlan plan;

    static constexpr unsigned kRows = Bayer && sizeof(T) == 2 ? 2u * unsigned(filters::kBadPixelChain) : 1u;
    static constexpr unsigned Tasks(unsigned rows) { return filters::CeilDiv(rows, kRows); }

    __host__ __device__ void operator()(unsigned task) const {
        const unsigned y0 = task * kRows, y1 = y0 + kRows < height ? y0 + kRows : height;
#if LUMO_ROW_X86
        if constexpr (kRows > 1) {
            if (Chains(y0, y1)) {
                Edges(y0, y1);
                return;
            }
        }
#endif
        for (unsigned y = y0; y < y1; ++y) Row(y, true);
    }

#if LUMO_ROW_X86
    // The inner columns of rows y0 .. y1 - 1 as two chains; false when the vector rows cannot.
    // A chain first takes the samples as they are, and runs again masked to the depth if some
    // carry bits above it (the band's second chain then runs masked at once).
    bool Chains(unsigned y0, unsigned y1) const {
        const int w = int(width);
        if (!filters::UseVectorRows() || !filters::HostHasAvx512Vl() || w - 4 < 32) return false;
        bool clean = true;
        for (unsigned first = y0; first < y0 + 2 && first < y1; ++first) {
            const int count = int(y1 - first + 1) / 2;
            const uint16_t* rows[2 * filters::kBadPixelChain + 3];
            uint16_t* outs[filters::kBadPixelChain];
            for (int j = 0; j < 2 * count + 3; ++j)
                rows[j] = reinterpret_cast<const uint16_t*>(
                    src + size_t(srcPitch) * unsigned(gpumem::MirrorIndex(int(first) + j - 2, int(height))));
            for (int i = 0; i < count; ++i)
                outs[i] = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * (first + 2u * unsigned(i)));
            if (clean)
                clean = filters::BadPixelChain16Avx512<Bits, true>(rows, outs, count, 2, w - 2, first, greenParity,
                                                                   table, plan);
            if (!clean)
                filters::BadPixelChain16Avx512<Bits, false>(rows, outs, count, 2, w - 2, first, greenParity, table,
                                                            plan);
        }
        return true;
    }

    // The two edge columns on each side of rows y0 .. y1 - 1 after Chains: each side's 36 columns
    // (32 outputs and the apron, the columns beyond the edge by the mirror rule) copied for the
    // band's rows and their apron into a strip, one vector step of the two chains on the strip,
    // and the edge columns of its outputs kept.
    void Edges(unsigned y0, unsigned y1) const {
        constexpr int kStrip = 36, kBand = int(kRows) + 4;
        const int w = int(width), n = int(y1 - y0);
        uint16_t strip[kBand][kStrip];
        uint16_t result[kRows][kStrip];
        for (int side = 0; side < 2; ++side) {
            // Strip column c holds image column c - 2 (left) or w - 34 + c (right); outputs at
            // strip columns 2 .. 33, of which 2, 3 (left) or 32, 33 (right) are the edge columns.
            const int origin = side == 0 ? -2 : w - 34;
            for (int j = 0; j < n + 4; ++j) {
                const uint16_t* row = reinterpret_cast<const uint16_t*>(
                    src + size_t(srcPitch) * unsigned(gpumem::MirrorIndex(int(y0) + j - 2, int(height))));
                // 34 columns inside the image, two beyond its edge.
                const int inside = side == 0 ? 2 : 0, beyond = side == 0 ? 0 : 34;
                std::memcpy(strip[j] + inside, row + origin + inside, 34 * sizeof(uint16_t));
                for (int c = beyond; c < beyond + 2; ++c) strip[j][c] = row[gpumem::MirrorIndex(origin + c, w)];
            }
            for (unsigned first = y0; first < y0 + 2 && first < y1; ++first) {
                const int count = int(y1 - first + 1) / 2;
                const uint16_t* rows[2 * filters::kBadPixelChain + 3];
                uint16_t* outs[filters::kBadPixelChain];
                for (int j = 0; j < 2 * count + 3; ++j) rows[j] = strip[int(first - y0) + j];
                for (int i = 0; i < count; ++i) outs[i] = result[int(first - y0) + 2 * i];
                filters::BadPixelChain16Avx512<Bits, false>(rows, outs, count, 2, 34, first + unsigned(origin),
                                                            greenParity, table, plan);
            }
            const int keep = side == 0 ? 2 : 32;  // result column of the first edge column
            for (int i = 0; i < n; ++i) {
                uint16_t* out = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * (y0 + unsigned(i)));
                out[side == 0 ? 0 : w - 2] = result[i][keep];
                out[side == 0 ? 1 : w - 1] = result[i][keep + 1];
            }
        }
    }
#endif

    // Row y: its inner columns when `inner`, and its edge columns.
    __host__ __device__ void Row(unsigned y, bool inner) const {
        constexpr int A = Bayer ? 2 : 1;
        const int w = int(width);
        const T* rows[2 * A + 1];
        for (int j = 0; j < 2 * A + 1; ++j)
            rows[j] = reinterpret_cast<const T*>(src + size_t(srcPitch) *
                                                           unsigned(gpumem::MirrorIndex(int(y) + j - A, int(height))));
        T* out = reinterpret_cast<T*>(dst + size_t(dstPitch) * y);
        const int inner0 = A < w ? A : w;
        const int inner1 = w - A > inner0 ? w - A : inner0;
        if (inner) filters::BadPixelRowBest<T, Bits, Bayer>(rows, out, inner0, inner1, y, greenParity, table, plan);
        // Edge columns (at most A on each side): their neighbourhoods gathered through the mirror
        // rule into short rows, one call for each side.
        const int sides[2][2] = {{0, inner0}, {inner1, w}};
        for (const auto& side : sides) {
            const int s0 = side[0], n = side[1] - side[0];
            if (n <= 0) continue;
            T ring[2 * A + 1][3 * A];
            const T* ringRows[2 * A + 1];
            int column[3 * A];
            for (int i = 0; i < n + 2 * A; ++i) column[i] = gpumem::MirrorIndex(s0 + i - A, w);
            for (int j = 0; j < 2 * A + 1; ++j) {
                for (int i = 0; i < n + 2 * A; ++i) ring[j][i] = rows[j][column[i]];
                ringRows[j] = ring[j] + A;
            }
            filters::BadPixelRow<T, Bits, Bayer>(ringRows, out + s0, 0, n, y + unsigned(s0), greenParity, table);
        }
    }
};
