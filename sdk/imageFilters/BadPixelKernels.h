// BadPixelKernels.h - bad-pixel correction: every sample judged against the largest and smallest
// of its neighbours of the same colour, with a tolerance that depends on its brightness level
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/GpuMemoryKernels.h"

namespace filters {

// Tolerance entries by brightness level (the sample's top 8 bits).
constexpr float kBadPixelDark = 0.7f;    // levels 0..15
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
            mx = mx > n2 ? mx : n2; mn = mn < n2 ? mn : n2;
            mx = mx > n3 ? mx : n3; mn = mn < n3 ? mn : n3;
            mx = mx > n4 ? mx : n4; mn = mn < n4 ? mn : n4;
            mx = mx > n5 ? mx : n5; mn = mn < n5 ? mn : n5;
            mx = mx > n6 ? mx : n6; mn = mn < n6 ? mn : n6;
            mx = mx > n7 ? mx : n7; mn = mn < n7 ? mn : n7;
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
            mx = mx > n2 ? mx : n2; mn = mn < n2 ? mn : n2;
            mx = mx > n3 ? mx : n3; mn = mn < n3 ? mn : n3;
            mx = mx > n4 ? mx : n4; mn = mn < n4 ? mn : n4;
            mx = mx > n5 ? mx : n5; mn = mn < n5 ? mn : n5;
            mx = mx > n6 ? mx : n6; mn = mn < n6 ? mn : n6;
            mx = mx > n7 ? mx : n7; mn = mn < n7 ? mn : n7;
            const unsigned d0 = r1[x - 1] & mask, d1 = r1[x + 1] & mask;
            const unsigned d2 = r3[x - 1] & mask, d3 = r3[x + 1] & mask;
            unsigned dmx = d0 > d1 ? d0 : d1, dmn = d0 < d1 ? d0 : d1;
            dmx = dmx > d2 ? dmx : d2; dmn = dmn < d2 ? dmn : d2;
            dmx = dmx > d3 ? dmx : d3; dmn = dmn < d3 ? dmn : d3;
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
__attribute__((target("avx2"))) inline int BadPixelRow16Avx2(const uint16_t* const* rows, uint16_t* out, int x0,
                                                             int x1, unsigned phase, unsigned greenParity,
                                                             const float* table) {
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
            const __m256i n[8] = {load(rows[0], x - 1), load(rows[0], x), load(rows[0], x + 1), load(rows[1], x - 1),
                                  load(rows[1], x + 1), load(rows[2], x - 1), load(rows[2], x), load(rows[2], x + 1)};
            mx = n[0];
            mn = n[0];
            for (int i = 1; i < 8; ++i) {
                mx = _mm256_max_epu16(mx, n[i]);
                mn = _mm256_min_epu16(mn, n[i]);
            }
        } else {
            const __m256i n[8] = {load(rows[0], x - 2), load(rows[0], x), load(rows[0], x + 2), load(rows[2], x - 2),
                                  load(rows[2], x + 2), load(rows[4], x - 2), load(rows[4], x), load(rows[4], x + 2)};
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

#if LUMO_ROW_X86
// The AVX-512 rows need the 16-bit lane instructions (BW) besides the base set.
inline bool HostHasAvx512Bw() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return has;
}

// AVX-512 form of the 16-bit rows: 32 samples a step. With every tolerance at least 2^-s (s =
// `screen`), a sample p with mn - (mn >> s) <= p <= mx + (mx >> s) is kept by the rule whatever
// its tolerance: (1 + k) mx rounds to at least mx + (mx >> s) and (1 - k) mn to at most
// mn - (mn >> s), both integers. A step whose samples all pass that check stores them as they
// are; any other step runs the rule in float for all 32, as the scalar form does. `screen` < 0:
// no check. Returns where it stopped.
// (GCC 12 takes the placeholder operands of its AVX-512 intrinsic headers for uninitialised reads.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <unsigned Bits, bool Bayer>
__attribute__((target("avx512f,avx512bw"))) inline int BadPixelRow16Avx512(const uint16_t* const* rows,
                                                                           uint16_t* out, int x0, int x1,
                                                                           unsigned phase, unsigned greenParity,
                                                                           const float* table, int screen) {
    constexpr int A = Bayer ? 2 : 1;
    const __m512i mask = _mm512_set1_epi16(short(uint16_t((1u << Bits) - 1u)));
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m128i shift = _mm_cvtsi32_si128(screen < 0 ? 0 : screen);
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
            const __m512i n[8] = {load(rows[0], x - 1), load(rows[0], x), load(rows[0], x + 1), load(rows[1], x - 1),
                                  load(rows[1], x + 1), load(rows[2], x - 1), load(rows[2], x), load(rows[2], x + 1)};
            mx = _mm512_max_epu16(_mm512_max_epu16(_mm512_max_epu16(n[0], n[1]), _mm512_max_epu16(n[2], n[3])),
                                  _mm512_max_epu16(_mm512_max_epu16(n[4], n[5]), _mm512_max_epu16(n[6], n[7])));
            mn = _mm512_min_epu16(_mm512_min_epu16(_mm512_min_epu16(n[0], n[1]), _mm512_min_epu16(n[2], n[3])),
                                  _mm512_min_epu16(_mm512_min_epu16(n[4], n[5]), _mm512_min_epu16(n[6], n[7])));
        } else {
            const __m512i n[8] = {load(rows[0], x - 2), load(rows[0], x), load(rows[0], x + 2), load(rows[2], x - 2),
                                  load(rows[2], x + 2), load(rows[4], x - 2), load(rows[4], x), load(rows[4], x + 2)};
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
        __mmask32 uncertain = ~__mmask32(0);
        if (screen >= 0) {
            const __m512i hiBound = _mm512_adds_epu16(mx, _mm512_srl_epi16(mx, shift));
            const __m512i loBound = _mm512_subs_epu16(mn, _mm512_srl_epi16(mn, shift));
            uncertain = _mm512_cmpgt_epu16_mask(p, hiBound) | _mm512_cmplt_epu16_mask(p, loBound);
            if (uncertain == 0) {
                _mm512_storeu_si512(reinterpret_cast<void*>(out + x), p);
                continue;
            }
        }
        __mmask16 above[2] = {0, 0}, below[2] = {0, 0};
        for (int half = 0; half < 2; ++half) {
            if (((uncertain >> (16 * half)) & 0xFFFFu) == 0) continue;  // all 16 kept
            const __m256i ph = half == 0 ? _mm512_castsi512_si256(p) : _mm512_extracti64x4_epi64(p, 1);
            const __m256i xh = half == 0 ? _mm512_castsi512_si256(mx) : _mm512_extracti64x4_epi64(mx, 1);
            const __m256i nh = half == 0 ? _mm512_castsi512_si256(mn) : _mm512_extracti64x4_epi64(mn, 1);
            const __m512i pi = _mm512_cvtepu16_epi32(ph);
            const __m512 k = _mm512_i32gather_ps(_mm512_srli_epi32(pi, Bits - 8), table, 4);
            const __m512 fp = _mm512_cvtepi32_ps(pi);
            const __m512 hi = _mm512_mul_ps(_mm512_add_ps(one, k), _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(xh)));
            const __m512 lo = _mm512_mul_ps(_mm512_sub_ps(one, k), _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(nh)));
            above[half] = _mm512_cmp_ps_mask(fp, hi, _CMP_GT_OQ);
            below[half] = _mm512_cmp_ps_mask(fp, lo, _CMP_LT_OQ);
        }
        const __mmask32 a = __mmask32(above[0]) | (__mmask32(above[1]) << 16);
        const __mmask32 b = __mmask32(below[0]) | (__mmask32(below[1]) << 16);
        __m512i o = _mm512_mask_mov_epi16(p, b, mn);
        o = _mm512_mask_mov_epi16(o, a, mx);
        _mm512_storeu_si512(reinterpret_cast<void*>(out + x), o);
    }
#undef load
    return x1;
}
#pragma GCC diagnostic pop
#endif

// The screen of the AVX-512 rows for a tolerance table: the largest s (at most 16) with every
// entry at least 2^-s, or -1 when an entry is below 2^-16 (or negative). NaN entries never
// change a sample and are skipped.
inline int BadPixelScreen(const float* table) {
    float least = 1.0f;
    for (int i = 0; i < 256; ++i)
        if (table[i] < least) least = table[i];
    for (int s = 0; s <= 16; ++s)
        if (least >= 1.0f / float(1u << s)) return s;
    return -1;
}

// The row in its fastest form: AVX-512 or AVX2 for the 16-bit rows where the processor has it.
template <class T, unsigned Bits, bool Bayer>
__host__ __device__ inline void BadPixelRowBest(const T* const* rows, T* out, int x0, int x1, unsigned phase,
                                                unsigned greenParity, const float* table, int screen) {
#if LUMO_ROW_X86
    if constexpr (sizeof(T) == 2) {
        if (UseVectorRows()) {
            if (HostHasAvx512Bw())
                x0 = BadPixelRow16Avx512<Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table, screen);
            if (HostHasAvx2()) x0 = BadPixelRow16Avx2<Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table);
        }
    }
#else
    (void)screen;
#endif
    BadPixelRow<T, Bits, Bayer>(rows, out, x0, x1, phase, greenParity, table);
}

}  // namespace filters

// Staged form: the source already extended by its apron (A = 1 gray, 2 Bayer) on every side.
template <class T, unsigned Bits, bool Bayer>
struct BadPixelCorrectionKernel {
    const uint32_t* src;  // the extended plane, its (0, 0) the apron's corner
    unsigned srcPitch;    // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    unsigned greenParity;
    const float* table;
    int screen;  // see BadPixelScreen; -1 on the device

    __host__ __device__ void operator()(unsigned y) const {
        constexpr unsigned A = Bayer ? 2u : 1u;
        const T* rows[2 * A + 1];
        for (unsigned j = 0; j < 2 * A + 1; ++j)
            rows[j] = reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + j)) + A;
        T* out = reinterpret_cast<T*>(dst + size_t(dstPitch) * y);
        filters::BadPixelRowBest<T, Bits, Bayer>(rows, out, 0, int(width), y, greenParity, table, screen);
    }
};

// Fused form for the CPU device: reads the source itself, the rows and columns beyond its edges
// taken by the apron copy's mirror rule, so it writes what the staged form writes.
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
    int screen;

    __host__ __device__ void operator()(unsigned y) const {
        constexpr int A = Bayer ? 2 : 1;
        const int w = int(width);
        const T* rows[2 * A + 1];
        for (int j = 0; j < 2 * A + 1; ++j)
            rows[j] = reinterpret_cast<const T*>(
                src + size_t(srcPitch) * unsigned(gpumem::MirrorIndex(int(y) + j - A, int(height))));
        T* out = reinterpret_cast<T*>(dst + size_t(dstPitch) * y);
        const int inner0 = A < w ? A : w;
        const int inner1 = w - A > inner0 ? w - A : inner0;
        filters::BadPixelRowBest<T, Bits, Bayer>(rows, out, inner0, inner1, y, greenParity, table, screen);
        // Edge columns (at most A on each side): their neighbourhoods gathered through the mirror
        // rule into short rows, one call for each side.
        const int sides[2][2] = {{0, inner0}, {inner1, w}};
        for (const auto& side : sides) {
            const int s0 = side[0], n = side[1] - side[0];
            if (n <= 0) continue;
            T ring[2 * A + 1][3 * A];
            const T* ringRows[2 * A + 1];
            for (int j = 0; j < 2 * A + 1; ++j) {
                for (int i = 0; i < n + 2 * A; ++i) ring[j][i] = rows[j][gpumem::MirrorIndex(s0 + i - A, w)];
                ringRows[j] = ring[j] + A;
            }
            filters::BadPixelRow<T, Bits, Bayer>(ringRows, out + s0, 0, n, y + unsigned(s0), greenParity, table);
        }
    }
};
