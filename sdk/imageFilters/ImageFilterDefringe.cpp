// ImageFilterDefringe.cpp - defringe filter, its launchers and kernels
#include "ImageFilterDefringe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// Full-range chroma of JFIF, raised by half the range and lowered again.
__host__ __device__ inline void DefringeChroma(float R, float G, float B, float half, float& cb, float& cr) {
    cb = ((-0.1687f * R - 0.3313f * G + 0.5f * B) + half) - half;
    cr = ((0.5f * R - 0.4187f * G - 0.0813f * B) + half) - half;
}

// What the quantities of a pixel depend on besides its samples.
struct DefringeSettings {
    float M;  // 2^bits
    float half;  // M / 2
    float threshold;  // chroma threshold times M
    float fi, hueRange;
};

// The quantities are rounded to the nearest (ties to even) whole multiple of a grain, 2^-8 for
// 16-bit samples and 2^-15 for 12-bit ones: a quantity lies between 0 and 2 M^2, so every window
// sum of up to 39 x 39 of them is a whole number of grains below 2^53 and is exact in double
// whatever the order of the additions. The running sums of the staged kernels and the window sums
// of the CPU pass, which takes only the windows it needs, therefore agree to the bit. The rounding
// moves a quantity by at most half a grain, a part in 2^25 of the smallest weight.
constexpr int DefringeGrainBits(unsigned bits) { return bits == 12 ? 15 : 8; }

__host__ __device__ inline float DefringeToGrain(float q, float scale, float grain) {
    return nearbyintf(q * scale) * grain;  // both products exact (powers of two)
}

// One pixel's three plane quantities; true when it is a fringe pixel (hue within hueRange of fi,
// chroma at least the threshold). The hue `a` is the pixel's own, in degrees.
__host__ __device__ inline bool DefringeFromHue(const DefringeSettings& s, float cb, float cr, float a, float& q0,
                                                float& q1, float& q2) {
    const float w = (s.hueRange - fminf(fabsf(a - s.fi), s.hueRange)) / s.hueRange;
    const float ch = fabsf(cb) + fabsf(cr);
    const float f = (2.0f - w) * (s.M - ch);
    const int e = DefringeGrainBits(s.M == 4096.0f ? 12 : 16);
    const float scale = ldexpf(1.0f, e), grain = ldexpf(1.0f, -e);
    const float p0 = (cb + s.half) * f;
    const float p1 = (cr + s.half) * f;
    q0 = DefringeToGrain(p0, scale, grain);
    q1 = DefringeToGrain(p1, scale, grain);
    q2 = DefringeToGrain(f, scale, grain);
    return w > 0.0f && ch >= s.threshold;
}

// The arctangent of cr / cb (cb not 0): the ratio of the magnitudes reduced to at most tan(pi / 8)
// around 0, pi / 4 or pi / 2 in one division, then an odd polynomial by fused multiply-adds;
// within 2 units in the last place of the true value. Float operations and fmaf, each rounded
// once, so the vector forms below and a device compute the very same floats.
constexpr float kAtanFar = 2.4142135f, kAtanMid = 0.41421357f;
constexpr float kAtanHalfPi = 1.5707964f, kAtanQuarterPi = 0.78539819f;
constexpr float kAtanP0 = 8.05374449538e-2f, kAtanP1 = 1.38776856032e-1f, kAtanP2 = 1.99777106478e-1f,
                kAtanP3 = 3.33329491539e-1f;

__host__ __device__ inline float DefringeAtan(float cr, float cb) {
    const float t = fabsf(cr), b = fabsf(cb);
    float y = 0.0f, num = t, den = b;
    if (t > kAtanFar * b) {
        y = kAtanHalfPi;
        num = -b;
        den = t;
    } else if (t > kAtanMid * b) {
        y = kAtanQuarterPi;
        num = t - b;
        den = t + b;
    }
    const float x = num / den;
    const float z = x * x;
    float p = fmaf(kAtanP0, z, -kAtanP1);
    p = fmaf(p, z, kAtanP2);
    p = fmaf(p, z, -kAtanP3);
    y = y + fmaf(p * z, x, x);
    return signbit(cr) != signbit(cb) ? -y : y;
}

// The hue in degrees, +-90 on the cr axis.
__host__ __device__ inline float DefringeHue(float cb, float cr) {
    return cb != 0.0f ? float(double(DefringeAtan(cr, cb)) * 57.29577951308232) : (cr > 0.0f ? 90.0f : -90.0f);
}

__host__ __device__ inline bool DefringePixel(const DefringeSettings& s, float R, float G, float B, float& q0,
                                              float& q1, float& q2) {
    float cb, cr;
    DefringeChroma(R, G, B, s.half, cb, cr);
    return DefringeFromHue(s, cb, cr, DefringeHue(cb, cr), q0, q1, q2);
}

#if LUMO_ROW_X86
// AVX2 form of the quantities of n pixels (marks: 1 for a fringe pixel, else 0): the scalar
// form's operations in the same order, the cases as selects, so the same floats. The rows `ahead`
// samples below (0: none) are asked for as the step goes. Returns where it stopped.
inline bool DefringeHostHasFma() {
    static const bool has = __builtin_cpu_supports("fma") != 0;
    return has;
}

// Fused multiply-adds only where written (the chroma and weights are products and sums of their own).
__attribute__((target("avx2,fma"), optimize("fp-contract=off"))) inline unsigned DefringeRowAvx2(
    const DefringeSettings& s, const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, unsigned n, float* q0,
    float* q1, float* q2, uint8_t* marks, size_t ahead) {
    const __m256 half = _mm256_set1_ps(s.half), M = _mm256_set1_ps(s.M), th = _mm256_set1_ps(s.threshold);
    const __m256 fi = _mm256_set1_ps(s.fi), H = _mm256_set1_ps(s.hueRange);
    const __m256 far = _mm256_set1_ps(kAtanFar), near = _mm256_set1_ps(kAtanMid);
    const __m256 halfPi = _mm256_set1_ps(kAtanHalfPi), quarterPi = _mm256_set1_ps(kAtanQuarterPi);
    const __m256 p0 = _mm256_set1_ps(kAtanP0), p1 = _mm256_set1_ps(kAtanP1), p2 = _mm256_set1_ps(kAtanP2);
    const __m256 p3 = _mm256_set1_ps(kAtanP3);
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    const __m256 two = _mm256_set1_ps(2.0f), ninety = _mm256_set1_ps(90.0f);
    const int e = DefringeGrainBits(s.M == 4096.0f ? 12 : 16);
    const __m256 scale = _mm256_set1_ps(ldexpf(1.0f, e)), grain = _mm256_set1_ps(ldexpf(1.0f, -e));
    auto toGrain = [&](__m256 q) __attribute__((target("avx2"))) {
        return _mm256_mul_ps(_mm256_round_ps(_mm256_mul_ps(q, scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                             grain);
    };
    const __m256 kb0 = _mm256_set1_ps(-0.1687f), kb1 = _mm256_set1_ps(0.3313f), kb2 = _mm256_set1_ps(0.5f);
    const __m256 kr0 = _mm256_set1_ps(0.5f), kr1 = _mm256_set1_ps(0.4187f), kr2 = _mm256_set1_ps(0.0813f);
    unsigned x = 0;
    for (; x + 8 <= n; x += 8) {
        if (ahead != 0 && x % 32 == 0)
            for (const uint16_t* p : {sr, sg, sb})
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead + x), _MM_HINT_T0);
        const __m256 R =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sr + x))));
        const __m256 G =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sg + x))));
        const __m256 B =
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + x))));
        const __m256 cb =
            _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(kb0, R), _mm256_mul_ps(kb1, G)),
                                                      _mm256_mul_ps(kb2, B)),
                                        half),
                          half);
        const __m256 cr =
            _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(kr0, R), _mm256_mul_ps(kr1, G)),
                                                      _mm256_mul_ps(kr2, B)),
                                        half),
                          half);
        const __m256 t = _mm256_andnot_ps(sign, cr), bm = _mm256_andnot_ps(sign, cb);
        const __m256 big = _mm256_cmp_ps(t, _mm256_mul_ps(far, bm), _CMP_GT_OQ);
        const __m256 mid = _mm256_andnot_ps(big, _mm256_cmp_ps(t, _mm256_mul_ps(near, bm), _CMP_GT_OQ));
        __m256 y = _mm256_blendv_ps(_mm256_and_ps(mid, quarterPi), halfPi, big);
        const __m256 num =
            _mm256_blendv_ps(_mm256_blendv_ps(t, _mm256_sub_ps(t, bm), mid), _mm256_xor_ps(bm, sign), big);
        const __m256 den = _mm256_blendv_ps(_mm256_blendv_ps(bm, _mm256_add_ps(t, bm), mid), t, big);
        const __m256 xr = _mm256_div_ps(num, den);
        const __m256 z = _mm256_mul_ps(xr, xr);
        __m256 p = _mm256_fmsub_ps(p0, z, p1);
        p = _mm256_fmadd_ps(p, z, p2);
        p = _mm256_fmsub_ps(p, z, p3);
        p = _mm256_fmadd_ps(_mm256_mul_ps(p, z), xr, xr);
        y = _mm256_add_ps(y, p);
        y = _mm256_xor_ps(y, _mm256_and_ps(_mm256_xor_ps(cr, cb), sign));
        const __m256d toDegrees = _mm256_set1_pd(57.29577951308232);
        __m256 a =
            _mm256_setr_m128(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(y)), toDegrees)),
                             _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)), toDegrees)));
        // Lanes on the cr axis take +-90.
        const __m256 axis = _mm256_cmp_ps(cb, zero, _CMP_EQ_OQ);
        a = _mm256_blendv_ps(a,
                             _mm256_blendv_ps(_mm256_xor_ps(ninety, sign), ninety, _mm256_cmp_ps(cr, zero, _CMP_GT_OQ)),
                             axis);
        const __m256 w =
            _mm256_div_ps(_mm256_sub_ps(H, _mm256_min_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(a, fi)), H)), H);
        const __m256 ch = _mm256_add_ps(_mm256_andnot_ps(sign, cb), _mm256_andnot_ps(sign, cr));
        const __m256 f = _mm256_mul_ps(_mm256_sub_ps(two, w), _mm256_sub_ps(M, ch));
        _mm256_storeu_ps(q0 + x, toGrain(_mm256_mul_ps(_mm256_add_ps(cb, half), f)));
        _mm256_storeu_ps(q1 + x, toGrain(_mm256_mul_ps(_mm256_add_ps(cr, half), f)));
        _mm256_storeu_ps(q2 + x, toGrain(f));
        const __m256 mark = _mm256_and_ps(_mm256_cmp_ps(w, zero, _CMP_GT_OQ), _mm256_cmp_ps(ch, th, _CMP_GE_OQ));
        const __m256i m32 = _mm256_srli_epi32(_mm256_castps_si256(mark), 31);
        const __m128i m16 = _mm_packus_epi32(_mm256_castsi256_si128(m32), _mm256_extracti128_si256(m32, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(marks + x), _mm_packus_epi16(m16, m16));
    }
    return x;
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 Abs512(__m512 v, __m512i magnitude) {
    return _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(v), magnitude));
}

// The two chroma samples of sixteen pixels, each product and sum rounded on its own (nothing
// fused), shifted by `half` and back as every form does.
__attribute__((target("avx512f"))) inline void Chroma512(__m512 R, __m512 G, __m512 B, __m512 half, __m512& cb,
                                                         __m512& cr) {
    constexpr int kN = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 kb0 = _mm512_set1_ps(-0.1687f), kb1 = _mm512_set1_ps(0.3313f), kb2 = _mm512_set1_ps(0.5f);
    const __m512 kr0 = _mm512_set1_ps(0.5f), kr1 = _mm512_set1_ps(0.4187f), kr2 = _mm512_set1_ps(0.0813f);
    cb =
        _mm512_sub_round_ps(_mm512_add_round_ps(_mm512_add_round_ps(_mm512_sub_round_ps(_mm512_mul_round_ps(kb0, R, kN),
                                                                                        _mm512_mul_round_ps(kb1, G, kN),
                                                                                        kN),
                                                                    _mm512_mul_round_ps(kb2, B, kN), kN),
                                                half, kN),
                            half, kN);
    cr =
        _mm512_sub_round_ps(_mm512_add_round_ps(_mm512_sub_round_ps(_mm512_sub_round_ps(_mm512_mul_round_ps(kr0, R, kN),
                                                                                        _mm512_mul_round_ps(kr1, G, kN),
                                                                                        kN),
                                                                    _mm512_mul_round_ps(kr2, B, kN), kN),
                                                half, kN),
                            half, kN);
}

// AVX-512 form of DefringeRowAvx2, sixteen pixels a step and the last one to fifteen as a part of a
// step (masked loads, so nothing past the row is read): the same operations in the same order,
// each product, sum and quotient explicitly rounded so that none is fused on this unit. Does all
// n pixels.
inline bool DefringeHostHasAvx512Bw() {
    static const bool has = __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0;
    return has;
}

__attribute__((target("avx512f,avx512bw,avx512vl,fma"))) inline unsigned DefringeRowAvx512(
    const DefringeSettings& s, const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, unsigned n, float* q0,
    float* q1, float* q2, uint8_t* marks, size_t ahead) {
    constexpr int kN = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 half = _mm512_set1_ps(s.half), M = _mm512_set1_ps(s.M), th = _mm512_set1_ps(s.threshold);
    const __m512 fi = _mm512_set1_ps(s.fi), H = _mm512_set1_ps(s.hueRange);
    const __m512 far = _mm512_set1_ps(kAtanFar), near = _mm512_set1_ps(kAtanMid);
    const __m512 halfPi = _mm512_set1_ps(kAtanHalfPi), quarterPi = _mm512_set1_ps(kAtanQuarterPi);
    const __m512 p0 = _mm512_set1_ps(kAtanP0), p1 = _mm512_set1_ps(kAtanP1), p2 = _mm512_set1_ps(kAtanP2);
    const __m512 p3 = _mm512_set1_ps(kAtanP3);
    const __m512i sign = _mm512_set1_epi32(int(0x80000000u)), magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512 zero = _mm512_setzero_ps(), two = _mm512_set1_ps(2.0f), ninety = _mm512_set1_ps(90.0f);
    const bool twelve = s.M == 4096.0f;
    const __m512 degHi = _mm512_set1_ps(float(57.29577951308232));
    const __m512 degLo = _mm512_set1_ps(float(57.29577951308232 - double(float(57.29577951308232))));
    unsigned x = 0;
    while (x < n) {
        const bool whole = x + 16 <= n;
        const __mmask16 lanes = whole ? __mmask16(0xFFFF) : __mmask16((1u << (n - x)) - 1u);
        if (ahead != 0 && x % 32 == 0)
            for (const uint16_t* p : {sr, sg, sb})
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead + x), _MM_HINT_T0);
        auto load = [&](const uint16_t* p) __attribute__((target("avx512f,avx512bw,avx512vl"))) {
            return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, p + x)));
        };
        const __m512 R = load(sr), G = load(sg), B = load(sb);
        __m512 cb, cr;
        Chroma512(R, G, B, half, cb, cr);
        const __m512 t = Abs512(cr, magnitude), bm = Abs512(cb, magnitude);
        const __mmask16 big = _mm512_cmp_ps_mask(t, _mm512_mul_round_ps(far, bm, kN), _CMP_GT_OQ);
        const __mmask16 mid = __mmask16(~big & _mm512_cmp_ps_mask(t, _mm512_mul_round_ps(near, bm, kN), _CMP_GT_OQ));
        __m512 y = _mm512_mask_mov_ps(_mm512_mask_mov_ps(zero, mid, quarterPi), big, halfPi);
        __m512 num = _mm512_mask_mov_ps(t, mid, _mm512_sub_round_ps(t, bm, kN));
        num = _mm512_mask_mov_ps(num, big, _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(bm), sign)));
        __m512 den = _mm512_mask_mov_ps(bm, mid, _mm512_add_round_ps(t, bm, kN));
        den = _mm512_mask_mov_ps(den, big, t);
        const __m512 xr = _mm512_div_round_ps(num, den, kN);
        const __m512 z = _mm512_mul_round_ps(xr, xr, kN);
        __m512 p = _mm512_fmsub_round_ps(p0, z, p1, kN);
        p = _mm512_fmadd_round_ps(p, z, p2, kN);
        p = _mm512_fmsub_round_ps(p, z, p3, kN);
        p = _mm512_fmadd_round_ps(_mm512_mul_round_ps(p, z, kN), xr, xr, kN);
        y = _mm512_add_round_ps(y, p, kN);
        const __m512i flip = _mm512_and_epi32(_mm512_xor_epi32(_mm512_castps_si512(cr), _mm512_castps_si512(cb)), sign);
        y = _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(y), flip));
        // In degrees: float(double(y) * 57.29577951308232) in float operations, the product by the
        // constant's float part, that product's exact error (fused) and the product by the rest
        // added to it, then the sum. The same float for every |y| from 2^-100 to 1.6 (each such
        // float checked); a y here is 0 or at least 2^-30 (the chroma are multiples of 2^-13 below
        // 2^16), and a zero's sign changes nothing after |a - fi|.
        const __m512 prod = _mm512_mul_round_ps(y, degHi, kN);
        const __m512 err = _mm512_fmsub_round_ps(y, degHi, prod, kN);
        __m512 a = _mm512_add_round_ps(prod, _mm512_fmadd_round_ps(y, degLo, err, kN), kN);
        // Lanes on the cr axis take +-90.
        const __mmask16 axis = _mm512_cmp_ps_mask(cb, zero, _CMP_EQ_OQ);
        const __m512 minusNinety = _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(ninety), sign));
        a = _mm512_mask_mov_ps(a, axis,
                               _mm512_mask_mov_ps(minusNinety, _mm512_cmp_ps_mask(cr, zero, _CMP_GT_OQ), ninety));
        const __m512 w = _mm512_div_round_ps(
            _mm512_sub_round_ps(H, _mm512_min_ps(Abs512(_mm512_sub_round_ps(a, fi, kN), magnitude), H), kN), H, kN);
        const __m512 ch = _mm512_add_round_ps(Abs512(cb, magnitude), Abs512(cr, magnitude), kN);
        const __m512 f = _mm512_mul_round_ps(_mm512_sub_round_ps(two, w, kN), _mm512_sub_round_ps(M, ch, kN), kN);
        const __m512 g0 = _mm512_mul_round_ps(_mm512_add_round_ps(cb, half, kN), f, kN);
        const __m512 g1 = _mm512_mul_round_ps(_mm512_add_round_ps(cr, half, kN), f, kN);
        // Whole grains: rounded to DefringeGrainBits fraction bits, ties to even.
        constexpr int k12 = (DefringeGrainBits(12) << 4) | _MM_FROUND_NO_EXC,
                      k16 = (DefringeGrainBits(16) << 4) | _MM_FROUND_NO_EXC;
        _mm512_mask_storeu_ps(q0 + x, lanes, twelve ? _mm512_roundscale_ps(g0, k12) : _mm512_roundscale_ps(g0, k16));
        _mm512_mask_storeu_ps(q1 + x, lanes, twelve ? _mm512_roundscale_ps(g1, k12) : _mm512_roundscale_ps(g1, k16));
        _mm512_mask_storeu_ps(q2 + x, lanes, twelve ? _mm512_roundscale_ps(f, k12) : _mm512_roundscale_ps(f, k16));
        const __mmask16 mark = _mm512_cmp_ps_mask(w, zero, _CMP_GT_OQ) & _mm512_cmp_ps_mask(ch, th, _CMP_GE_OQ);
        _mm512_mask_cvtepi32_storeu_epi8(marks + x, lanes, _mm512_maskz_set1_epi32(mark, 1));
        x += whole ? 16 : n - x;
    }
    return x;
}
#pragma GCC diagnostic pop
#endif

// A quick look at pixels that tells which of them can be fringe pixels: those whose chroma
// reaches the threshold (computed as above, so exactly) and whose hue is not surely outside the
// band. "Surely" means at least a two-hundredth of a degree past the band's edge, far more than
// the few hundred-thousandths the float hue above can be off, so no fringe pixel is ever missed.
// The hue is not computed: with u = |cb| and v = cr * sign(cb), the hue atan(v / u) lies below
// an angle L exactly when v cos L - u sin L < 0 (and above U when v cos U - u sin U > 0).
struct DefringeScan {
    float threshold;
    float half;
    bool hue;  // false: the chroma alone decides (no hue band can be trusted)
    float cL, sL, cU, sU;

    DefringeScan(const DefringeSettings& s) : threshold(s.threshold), half(s.half) {
        hue = s.hueRange > 0.0f && std::isfinite(s.hueRange) && std::isfinite(s.fi);
        const double margin = 0.005, degree = 3.141592653589793 / 180.0;
        const double L = double(s.fi) - double(s.hueRange) - margin, U = double(s.fi) + double(s.hueRange) + margin;
        // Past +-90 degrees the tests become "never" (cos 0, sin -+1) or "every pixel off cb = 0".
        cL = L <= -90.0 || L >= 90.0 ? 0.0f : float(std::cos(L * degree));
        sL = L <= -90.0 ? -1.0f : (L >= 90.0 ? 1.0f : float(std::sin(L * degree)));
        cU = U <= -90.0 || U >= 90.0 ? 0.0f : float(std::cos(U * degree));
        sU = U >= 90.0 ? 1.0f : (U <= -90.0 ? -1.0f : float(std::sin(U * degree)));
    }

    bool Candidate(float R, float G, float B) const {
        float cb, cr;
        DefringeChroma(R, G, B, half, cb, cr);
        if (!(fabsf(cb) + fabsf(cr) >= threshold)) return false;
        if (!hue || cb == 0.0f) return true;
        const float u = fabsf(cb), v = cb < 0.0f ? -cr : cr;
        return !(v * cL - u * sL < 0.0f || v * cU - u * sU > 0.0f);
    }
};

// Pixels are looked at in groups of columns: four where the AVX-512 rows make any run of pixels
// at full speed, else eight (the AVX2 rows take eight a step and leave the rest to scalar code).
inline unsigned DefringeGroup();

inline void MarkGroup(uint64_t* bits, unsigned g) { bits[g / 64] |= uint64_t(1) << (g % 64); }

#if LUMO_ROW_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// AVX-512 form of the look, sixteen pixels (two or four groups) a step; the chroma by DefringeRowAvx512's operations. Sets
// the bit of every group of the whole steps of the n pixels that holds a candidate; returns the
// pixels done.
__attribute__((target("avx512f,fma"))) inline unsigned DefringeCandidatesAvx512(const DefringeScan& s,
                                                                                const uint16_t* sr, const uint16_t* sg,
                                                                                const uint16_t* sb, unsigned n,
                                                                                uint64_t* bits, unsigned group,
                                                                                size_t ahead) {
    constexpr int kN = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 half = _mm512_set1_ps(s.half), th = _mm512_set1_ps(s.threshold);
    // A first sieve by fused products (every processor with AVX-512 has them): within a few
    // hundredths of the chroma above, so a pixel it leaves a unit below the threshold is surely
    // no candidate.
    const __m512 thSieve = _mm512_set1_ps(s.threshold - 1.0f);
    const __m512 kb0 = _mm512_set1_ps(-0.1687f), kb1 = _mm512_set1_ps(0.3313f), kb2 = _mm512_set1_ps(0.5f);
    const __m512 kr0 = _mm512_set1_ps(0.5f), kr1 = _mm512_set1_ps(0.4187f), kr2 = _mm512_set1_ps(0.0813f);
    const __m512 cL = _mm512_set1_ps(s.cL), sL = _mm512_set1_ps(s.sL), cU = _mm512_set1_ps(s.cU);
    const __m512 sU = _mm512_set1_ps(s.sU), zero = _mm512_setzero_ps();
    const __m512i sign = _mm512_set1_epi32(int(0x80000000u)), magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    unsigned x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512 R =
            _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sr + x))));
        const __m512 G =
            _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sg + x))));
        const __m512 B =
            _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb + x))));
        if (ahead != 0 && x % 32 == 0)
            for (const uint16_t* p : {sr, sg, sb})
                _mm_prefetch(reinterpret_cast<const char*>(p + ahead + x), _MM_HINT_T0);
        const __m512 cbSieve = _mm512_fmadd_ps(kb0, R, _mm512_fmsub_ps(kb2, B, _mm512_mul_ps(kb1, G)));
        const __m512 crSieve = _mm512_fnmadd_ps(kr2, B, _mm512_fmsub_ps(kr0, R, _mm512_mul_ps(kr1, G)));
        if (_mm512_cmp_ps_mask(_mm512_add_ps(Abs512(cbSieve, magnitude), Abs512(crSieve, magnitude)), thSieve,
                               _CMP_GE_OQ) == 0)
            continue;
        __m512 cb, cr;
        Chroma512(R, G, B, half, cb, cr);
        const __m512 u = Abs512(cb, magnitude);
        const __m512 ch = _mm512_add_round_ps(u, Abs512(cr, magnitude), kN);
        __mmask16 k = _mm512_cmp_ps_mask(ch, th, _CMP_GE_OQ);
        if (k == 0) continue;
        if (s.hue) {
            const __m512 v = _mm512_castsi512_ps(
                _mm512_xor_epi32(_mm512_castps_si512(cr), _mm512_and_epi32(_mm512_castps_si512(cb), sign)));
            const __mmask16 below =
                _mm512_cmp_ps_mask(_mm512_sub_ps(_mm512_mul_ps(v, cL), _mm512_mul_ps(u, sL)), zero, _CMP_LT_OQ);
            const __mmask16 above =
                _mm512_cmp_ps_mask(_mm512_sub_ps(_mm512_mul_ps(v, cU), _mm512_mul_ps(u, sU)), zero, _CMP_GT_OQ);
            k &= __mmask16(~((below | above) & _mm512_cmp_ps_mask(cb, zero, _CMP_NEQ_UQ)));
        }
        for (unsigned g = 0; g < 16 / group; ++g)
            if (((k >> (g * group)) & ((1u << group) - 1u)) != 0) MarkGroup(bits, x / group + g);
    }
    return x;
}
#pragma GCC diagnostic pop
#endif

// Sets in `bits` (cleared by the caller) the bit of every group of the n pixels that holds a
// candidate; true when there is one. n is a row; groups of `group` (4 or 8) pixels start at its
// first pixel.
inline bool DefringeCandidates(const DefringeScan& s, const uint16_t* sr, const uint16_t* sg, const uint16_t* sb,
                               unsigned n, uint64_t* bits, unsigned group, size_t ahead) {
    unsigned x = 0;
#if LUMO_ROW_X86
    if (HostHasAvx512() && UseVectorRows()) x = DefringeCandidatesAvx512(s, sr, sg, sb, n, bits, group, ahead);
#else
    (void)ahead;
#endif
    for (; x < n; ++x)
        if (s.Candidate(float(sr[x]), float(sg[x]), float(sb[x]))) MarkGroup(bits, x / group);
    for (unsigned w = 0; w < (n + 64 * group - 1) / (64 * group); ++w)
        if (bits[w] != 0) return true;
    return false;
}

#if LUMO_ROW_X86
inline unsigned DefringeGroup() { return UseVectorRows() && HostHasAvx512() && DefringeHostHasAvx512Bw() ? 4u : 8u; }
#else
inline unsigned DefringeGroup() { return 8u; }
#endif

// The quantities and marks of n pixels of one row.
inline void DefringeRow(const DefringeSettings& s, const uint16_t* sr, const uint16_t* sg, const uint16_t* sb,
                        unsigned n, float* q0, float* q1, float* q2, uint8_t* marks, size_t ahead) {
    unsigned x = 0;
#if LUMO_ROW_X86
    if (UseVectorRows()) {
        if (HostHasAvx512() && DefringeHostHasAvx512Bw())
            x = DefringeRowAvx512(s, sr, sg, sb, n, q0, q1, q2, marks, ahead);
        else if (n >= 8 && HostHasAvx2() && DefringeHostHasFma())
            x = DefringeRowAvx2(s, sr, sg, sb, n, q0, q1, q2, marks, ahead);
    }
#else
    (void)ahead;
#endif
    for (; x < n; ++x)
        marks[x] = DefringePixel(s, float(sr[x]), float(sg[x]), float(sb[x]), q0[x], q1[x], q2[x]) ? 1 : 0;
}

}  // namespace filters

namespace {

// One tile of 256 columns x 128 rows (16 groups of eight rows, so a mask word belongs to one
// tile): the quantities into the planes at (x + r, y + r), the tile's mask words, and the zero
// ring of r planes columns and rows next to the image edges the tile touches.
template <unsigned Bits>
struct DefringeStep1Kernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    int r;
    unsigned width, height;
    float* p0;
    float* p1;
    float* p2;
    unsigned planeWidth;
    uint32_t* mask;
    unsigned maskWords;
    float fi, hueRange, chromaThreshold;

    __host__ __device__ void Clear(unsigned row, unsigned c0, unsigned c1) const {
        const size_t o = size_t(row) * planeWidth;
        for (unsigned c = c0; c < c1; ++c) p0[o + c] = p1[o + c] = p2[o + c] = 0.0f;
    }

    __host__ __device__ void operator()(dim3 tile) const {
        constexpr float M = float(1u << Bits);
        constexpr float half = M * 0.5f;
        const unsigned ur = unsigned(r);
        const unsigned x0 = tile.x * kDefringeTileWidth, y0 = tile.y * kDefringeTileHeight;
        if (x0 >= width || y0 >= height) return;
        const unsigned x1 = x0 + kDefringeTileWidth < width ? x0 + kDefringeTileWidth : width;
        const unsigned y1 = y0 + kDefringeTileHeight < height ? y0 + kDefringeTileHeight : height;
        // Plane columns of this tile, with the side rings at the image's left and right edges.
        const unsigned c0 = x0 == 0 ? 0 : x0 + ur;
        const unsigned c1 = x1 == width ? width + 2 * ur : x1 + ur;
        if (y0 == 0)
            for (unsigned row = 0; row < ur; ++row) Clear(row, c0, c1);
        if (y1 == height)
            for (unsigned row = height + ur; row < height + 2 * ur; ++row) Clear(row, c0, c1);
        const filters::DefringeSettings settings{M, half, chromaThreshold * M, fi, hueRange};
        for (unsigned g = y0 / 8; g * 8 < y1; ++g) {
            uint32_t* words = mask + size_t(g) * maskWords;
            for (unsigned x = x0; x < x1; ++x) words[x] = 0;
        }
        for (unsigned y = y0; y < y1; ++y) {
            const unsigned row = y + ur;
            if (x0 == 0) Clear(row, 0, ur);
            if (x1 == width) Clear(row, width + ur, width + 2 * ur);
            const size_t o = size_t(row) * planeWidth + ur;
            uint32_t* words = mask + size_t(y / 8) * maskWords;
            const unsigned bit = 4 * (y % 8);
            const size_t s = size_t(srcPitch) * y;
            unsigned x = x0;
#if LUMO_ROW_X86
            if (filters::HostHasAvx2() && filters::DefringeHostHasFma() && filters::UseVectorRows()) {
                uint8_t marks[kDefringeTileWidth];
                const unsigned done =
                    filters::DefringeRowAvx2(settings, srcR + s + x0, srcG + s + x0, srcB + s + x0, x1 - x0,
                                             p0 + o + x0, p1 + o + x0, p2 + o + x0, marks, 0);
                for (unsigned i = 0; i < done; ++i) words[x0 + i] |= uint32_t(marks[i]) << bit;
                x += done;
            }
#endif
            for (; x < x1; ++x)
                if (filters::DefringePixel(settings, float(srcR[s + x]), float(srcG[s + x]), float(srcB[s + x]),
                                           p0[o + x], p1[o + x], p2[o + x]))
                    words[x] |= 1u << bit;
        }
    }
};

// One tile: running sums of the window's rows per column, in double, slid down the tile; the
// window's column sums slid along each row that holds a fringe pixel.
template <unsigned Bits>
struct DefringeStep2Kernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;  // samples
    unsigned width, height;
    const float* p0;
    const float* p1;
    const float* p2;
    unsigned planeWidth;
    const uint32_t* mask;
    unsigned maskWords;
    int r;

    __host__ __device__ void operator()(dim3 tile) const {
        constexpr unsigned kColumns = kDefringeTileWidth + kDefringeMaxWindow;
        constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
        constexpr float half = float(1u << Bits) * 0.5f;
        const unsigned x0 = tile.x * kDefringeTileWidth, y0 = tile.y * kDefringeTileHeight;
        if (x0 >= width || y0 >= height) return;
        const unsigned x1 = x0 + kDefringeTileWidth < width ? x0 + kDefringeTileWidth : width;
        const unsigned y1 = y0 + kDefringeTileHeight < height ? y0 + kDefringeTileHeight : height;
        const unsigned n = x1 - x0 + 2 * unsigned(r);  // plane columns x0 .. x1 - 1 + 2r
        double v[3][kColumns];
        const float* planes[3] = {p0, p1, p2};
        for (int k = 0; k < 3; ++k)
            for (unsigned c = 0; c < n; ++c) {
                double sum = 0.0;
                for (int j = 0; j <= 2 * r; ++j) sum += planes[k][size_t(y0 + unsigned(j)) * planeWidth + x0 + c];
                v[k][c] = sum;
            }
        for (unsigned y = y0; y < y1; ++y) {
            if (y > y0)
                for (int k = 0; k < 3; ++k) {
                    const float* add = planes[k] + size_t(y + 2 * unsigned(r)) * planeWidth + x0;
                    const float* sub = planes[k] + size_t(y - 1) * planeWidth + x0;
                    for (unsigned c = 0; c < n; ++c) v[k][c] += double(add[c]) - double(sub[c]);
                }
            const uint32_t* words = mask + size_t(y / 8) * maskWords;
            const unsigned bit = 4 * (y % 8);
            const size_t s = size_t(srcPitch) * y, d = size_t(dstPitch) * y;
            bool any = false;
            for (unsigned x = x0; x < x1; ++x) any |= ((words[x] >> bit) & 1u) != 0;
            if (!any) {
                for (unsigned x = x0; x < x1; ++x) {
                    dstR[d + x] = srcR[s + x];
                    dstG[d + x] = srcG[s + x];
                    dstB[d + x] = srcB[s + x];
                }
                continue;
            }
            double h[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c <= 2 * r; ++c) h[k] += v[k][c];
            for (unsigned x = x0; x < x1; ++x) {
                const unsigned c = x - x0;
                if (x > x0)
                    for (int k = 0; k < 3; ++k) h[k] += v[k][c + 2 * unsigned(r)] - v[k][c - 1];
                const float R = float(srcR[s + x]), G = float(srcG[s + x]), B = float(srcB[s + x]);
                if (((words[x] >> bit) & 1u) == 0) {
                    dstR[d + x] = srcR[s + x];
                    dstG[d + x] = srcG[s + x];
                    dstB[d + x] = srcB[s + x];
                    continue;
                }
                const float cb = float(h[0] / h[2]) - half;
                const float cr = float(h[1] / h[2]) - half;
                const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
                dstR[d + x] = uint16_t(filters::RoundSaturate(Y + 1.402f * cr, top));
                dstG[d + x] = uint16_t(filters::RoundSaturate(Y - 0.3441f * cb - 0.7141f * cr, top));
                dstB[d + x] = uint16_t(filters::RoundSaturate(Y + 1.772f * cb, top));
            }
        }
    }
};

// Running column sums of the CPU pass: v[c] += double(add[c]) - double(sub[c]), the staged
// kernel's operations in its order.
#if LUMO_ROW_X86
__attribute__((target("avx2"))) inline unsigned SlideColumnsAvx2(double* v, const float* add, const float* sub,
                                                                 unsigned n) {
    unsigned c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(add + c)), _mm256_cvtps_pd(_mm_loadu_ps(sub + c)));
        _mm256_storeu_pd(v + c, _mm256_add_pd(_mm256_loadu_pd(v + c), d));
    }
    return c;
}
#endif

#if LUMO_ROW_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline unsigned SlideColumnsAvx512(double* v, const float* add, const float* sub,
                                                                      unsigned n) {
    unsigned c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m512d d =
            _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(add + c)), _mm512_cvtps_pd(_mm256_loadu_ps(sub + c)));
        _mm512_storeu_pd(v + c, _mm512_add_pd(_mm512_loadu_pd(v + c), d));
    }
    return c;
}
#pragma GCC diagnostic pop
#endif

inline void SlideColumns(double* LUMO_RESTRICT v, const float* LUMO_RESTRICT add, const float* LUMO_RESTRICT sub,
                         unsigned n) {
    unsigned c = 0;
#if LUMO_ROW_X86
    if (filters::HostHasAvx512() && filters::UseVectorRows()) c = SlideColumnsAvx512(v, add, sub, n);
    if (filters::HostHasAvx2() && filters::UseVectorRows()) c += SlideColumnsAvx2(v + c, add + c, sub + c, n - c);
#endif
    for (; c < n; ++c) v[c] += double(add[c]) - double(sub[c]);
}

// Column sums afresh: v[c] = the sum of rows[j][at + c] over `count` rows, for n columns (exact, see
// DefringeGrain, so in any order).
#if LUMO_ROW_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline unsigned SumColumnsAvx512(double* v, const float* const* rows, size_t at,
                                                                    unsigned count, unsigned n) {
    unsigned c = 0;
    for (; c + 16 <= n; c += 16) {
        __m512d a = _mm512_setzero_pd(), b = _mm512_setzero_pd();
        for (unsigned j = 0; j < count; ++j) {
            a = _mm512_add_pd(a, _mm512_cvtps_pd(_mm256_loadu_ps(rows[j] + at + c)));
            b = _mm512_add_pd(b, _mm512_cvtps_pd(_mm256_loadu_ps(rows[j] + at + c + 8)));
        }
        _mm512_storeu_pd(v + c, a);
        _mm512_storeu_pd(v + c + 8, b);
    }
    if (c + 8 <= n) {
        __m512d a = _mm512_setzero_pd();
        for (unsigned j = 0; j < count; ++j) a = _mm512_add_pd(a, _mm512_cvtps_pd(_mm256_loadu_ps(rows[j] + at + c)));
        _mm512_storeu_pd(v + c, a);
        c += 8;
    }
    if (c + 4 <= n) {
        __m256d a = _mm256_setzero_pd();
        for (unsigned j = 0; j < count; ++j) a = _mm256_add_pd(a, _mm256_cvtps_pd(_mm_loadu_ps(rows[j] + at + c)));
        _mm256_storeu_pd(v + c, a);
        c += 4;
    }
    return c;
}
#pragma GCC diagnostic pop
#endif

inline void SumColumns(double* LUMO_RESTRICT v, const float* const* rows, size_t at, unsigned count, unsigned n) {
    unsigned c = 0;
#if LUMO_ROW_X86
    if (filters::HostHasAvx512() && filters::UseVectorRows()) c = SumColumnsAvx512(v, rows, at, count, n);
#endif
    for (; c < n; ++c) {
        double sum = 0.0;
        for (unsigned j = 0; j < count; ++j) sum += rows[j][at + c];
        v[c] = sum;
    }
}

// Copies a finished row of n samples to the destination; with AVX-512 the whole 64-byte steps of
// the destination stream past the caches (a frame is written once and is larger than they are).
#if LUMO_ROW_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline void StreamRowAvx512(uint16_t* to, const uint16_t* from, unsigned n) {
    unsigned head = unsigned((64 - (reinterpret_cast<uintptr_t>(to) & 63)) & 63) / 2;
    if (head > n) head = n;
    std::memcpy(to, from, head * sizeof(uint16_t));
    unsigned x = head;
    for (; x + 32 <= n; x += 32) _mm512_stream_si512(reinterpret_cast<__m512i*>(to + x), _mm512_loadu_si512(from + x));
    std::memcpy(to + x, from + x, (n - x) * sizeof(uint16_t));
}
#pragma GCC diagnostic pop
#endif

inline void StreamRow(uint16_t* to, const uint16_t* from, unsigned n) {
#if LUMO_ROW_X86
    if (filters::HostHasAvx512() && filters::UseVectorRows() && reinterpret_cast<uintptr_t>(to) % 2 == 0) {
        StreamRowAvx512(to, from, n);
        return;
    }
#endif
    std::memcpy(to, from, n * sizeof(uint16_t));
}

// Bit masks over the groups of columns (DefringeGroup) of a row.
inline void OrInto(uint64_t* to, const uint64_t* from, unsigned words) {
    for (unsigned w = 0; w < words; ++w) to[w] |= from[w];
}

// `to` = `from` with every set bit spread over `spread` bits on either side, the bits at or past
// `bits` cleared.
inline void Dilate(uint64_t* to, const uint64_t* from, unsigned words, unsigned spread, unsigned bits) {
    for (unsigned w = 0; w < words; ++w) to[w] = from[w];
    for (unsigned d = 1; d <= spread; ++d)
        for (unsigned w = 0; w < words; ++w) {
            // Bit i of the result takes bits i - d and i + d of `from`.
            const unsigned q = d / 64, b = d % 64;
            uint64_t up = 0, down = 0;
            if (w >= q) {
                up = from[w - q] << b;
                if (b != 0 && w >= q + 1) up |= from[w - q - 1] >> (64 - b);
            }
            if (w + q < words) {
                down = from[w + q] >> b;
                if (b != 0 && w + q + 1 < words) down |= from[w + q + 1] << (64 - b);
            }
            to[w] |= up | down;
        }
    if (bits % 64 != 0) to[bits / 64] &= (uint64_t(1) << (bits % 64)) - 1;
    for (unsigned w = (bits + 63) / 64; w < words; ++w) to[w] = 0;
}

// Calls f(g0, g1) for every run of set bits g0 .. g1 - 1 of a mask of `words` words.
template <class F>
inline void ForRuns(const uint64_t* mask, unsigned words, F&& f) {
    unsigned g = 0;
    const unsigned end = words * 64;
    while (g < end) {
        uint64_t word = mask[g / 64] >> (g % 64);
        if (word == 0) {
            g = (g / 64 + 1) * 64;
            continue;
        }
        g += unsigned(__builtin_ctzll(word));
        unsigned e = g;
        while (e < end) {
            const uint64_t rest = ~mask[e / 64] >> (e % 64);
            if (rest == 0) {
                e = (e / 64 + 1) * 64;
                continue;
            }
            e += unsigned(__builtin_ctzll(rest));
            break;
        }
        if (e > end) e = end;
        f(g, e);
        g = e;
    }
}

// The CPU pass: a band of rows across the whole image per block. Every row of the band is
// first copied to the destination while a quick look (DefringeScan) notes the groups of four
// columns that can hold a fringe pixel. The window sums are then taken only where they can be
// needed: the quantities of the rows and columns the windows of those groups reach are computed
// into a ring of 2r + 2 rows of the worker's own (zero beyond the image edges), the column sums
// of a group slide down while the group stays wanted from row to row and start afresh where it
// starts to be, and the fringe pixels are written over the copy. Exact window sums (see
// DefringeGrain) make this the staged kernels' bytes.
template <unsigned Bits>
struct DefringeFusedKernel {
    LUMO_HOST_PASS
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;  // samples
    unsigned width, height;
    int r;
    unsigned bandRows;
    float fi, hueRange, chromaThreshold;

    void operator()(dim3 block) const {
        constexpr float M = float(1u << Bits);
        constexpr float half = M * 0.5f;
        constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
        constexpr unsigned kAhead = 2;
        const unsigned G = filters::DefringeGroup();
        const filters::DefringeSettings settings{M, half, chromaThreshold * M, fi, hueRange};
        const unsigned ur = unsigned(r);
        const unsigned Y0 = block.y * bandRows;
        if (Y0 >= height) return;
        const unsigned Y1 = Y0 + bandRows < height ? Y0 + bandRows : height;
        const unsigned rows = Y1 - Y0;
        const unsigned groups = filters::CeilDiv(width, G);
        const unsigned words = filters::CeilDiv(groups, 64);
        // Masks: the candidates of each band row, the groups whose column sums it wants (the
        // candidates spread by r columns), and the groups of each ring row (image rows Y0 - r ..
        // Y1 + r - 1) whose quantities some wanted window reads.
        thread_local std::vector<uint64_t> maskStore;
        const size_t maskWords = (size_t(rows) * 3 + 2 * ur + 2) * words;
        if (maskStore.size() < maskWords) maskStore.resize(maskWords);
        uint64_t* cand = maskStore.data();
        uint64_t* want = cand + size_t(rows) * words;
        uint64_t* reads = want + size_t(rows) * words;
        uint64_t* live = reads + size_t(rows + 2 * ur) * words;  // groups whose column sums are kept
        uint64_t* fresh = live + words;
        std::memset(cand, 0, size_t(rows) * words * sizeof(uint64_t));

        // The copy and the look.
        const filters::DefringeScan scan(settings);
        bool any = false;
        for (unsigned y = Y0; y < Y1; ++y) {
            const size_t s = size_t(srcPitch) * y, d = size_t(dstPitch) * y;
            any |= filters::DefringeCandidates(scan, srcR + s, srcG + s, srcB + s, width, cand + size_t(y - Y0) * words,
                                               G, y + kAhead < height ? size_t(srcPitch) * kAhead : 0);
            StreamRow(dstR + d, srcR + s, width);
            StreamRow(dstG + d, srcG + s, width);
            StreamRow(dstB + d, srcB + s, width);
        }
#if LUMO_ROW_X86
        _mm_sfence();  // the streamed rows are in place before fringe pixels are written over them
#endif
        if (!any) return;

        const unsigned spread = filters::CeilDiv(ur, G);
        auto none = [&](const uint64_t* bits) {
            return std::all_of(bits, bits + words, [](uint64_t w) { return w == 0; });
        };
        for (unsigned i = 0; i < rows; ++i) {
            uint64_t* wanted = want + size_t(i) * words;
            const uint64_t* candidates = cand + size_t(i) * words;
            if (none(candidates))
                std::memset(wanted, 0, words * sizeof(uint64_t));
            else
                Dilate(wanted, candidates, words, spread, groups);
        }
        std::memset(reads, 0, size_t(rows + 2 * ur) * words * sizeof(uint64_t));
        std::memset(live, 0, words * sizeof(uint64_t));
        for (unsigned i = 0; i < rows; ++i) {  // band row i reads ring rows i .. i + 2r
            const uint64_t* wanted = want + size_t(i) * words;
            if (none(wanted)) continue;
            for (unsigned j = 0; j <= 2 * ur; ++j) OrInto(reads + size_t(i + j) * words, wanted, words);
        }

        const unsigned n = width + 2 * ur;  // ring columns: image column x at x + r
        const unsigned ringRows = 2 * ur + 2;
        const size_t stride = (size_t(n) + 7) / 8 * 8;
        thread_local std::vector<float> ringStore;
        thread_local std::vector<uint8_t> markStore;
        thread_local std::vector<double> sumStore;
        if (ringStore.size() < 3 * ringRows * stride) ringStore.resize(3 * ringRows * stride);
        if (markStore.size() < ringRows * stride) markStore.resize(ringRows * stride);
        if (sumStore.size() < 3 * stride) sumStore.resize(3 * stride);
        float* ring = ringStore.data();
        uint8_t* marks = markStore.data();
        double* v[3] = {sumStore.data(), sumStore.data() + stride, sumStore.data() + 2 * stride};
        for (double* column : v) {  // the columns beyond the image edges sum to zero
            std::fill(column, column + ur, 0.0);
            std::fill(column + ur + width, column + n, 0.0);
        }
        // Ring row of image row p (p may lie up to r above the image).
        auto slot = [&](int p) {
            return unsigned((p + int(ringRows) * (1 + int(ur))) % int(ringRows));
        };
        auto plane = [&](int k, int p) {
            return ring + (size_t(k) * ringRows + slot(p)) * stride;
        };
        // Image columns of groups g0 .. g1 - 1.
        auto columns = [&](unsigned g0, unsigned g1, unsigned& x0, unsigned& x1) {
            x0 = g0 * G;
            x1 = g1 * G < width ? g1 * G : width;
        };
        auto fill = [&](int p) {
            const uint64_t* mask = reads + size_t(p - (int(Y0) - int(ur))) * words;
            float* q[3] = {plane(0, p), plane(1, p), plane(2, p)};
            const bool outside = p < 0 || p >= int(height);
            uint8_t* m = marks + size_t(slot(p)) * stride + ur;
            ForRuns(mask, words, [&](unsigned g0, unsigned g1) {
                unsigned x0, x1;
                columns(g0, g1, x0, x1);
                if (outside) {
                    for (float* row : q) std::memset(row + ur + x0, 0, (x1 - x0) * sizeof(float));
                    return;
                }
                const size_t o = size_t(srcPitch) * unsigned(p);
                filters::DefringeRow(settings, srcR + o + x0, srcG + o + x0, srcB + o + x0, x1 - x0, q[0] + ur + x0,
                                     q[1] + ur + x0, q[2] + ur + x0, m + x0,
                                     unsigned(p) + kAhead < height ? size_t(srcPitch) * kAhead : 0);
            });
        };
        for (int p = int(Y0) - int(ur); p < int(Y0) + int(ur); ++p) fill(p);
        for (unsigned y = Y0; y < Y1; ++y) {
            const unsigned i = y - Y0;
            fill(int(y + ur));
            // Column sums over rows y - r .. y + r: slid from the row above for every group whose
            // sums were kept there and whose two rows of the slide are in the ring, summed afresh
            // for the other wanted groups.
            const uint64_t* above = i > 0 ? reads + size_t(i - 1) * words : live;  // row y - r - 1 (none kept yet)
            const uint64_t* below = reads + size_t(i + 2 * ur) * words;  // row y + r
            for (unsigned w = 0; w < words; ++w) {
                const uint64_t slid = live[w] & above[w] & below[w];
                fresh[w] = want[size_t(i) * words + w] & ~slid;
                live[w] = slid;
            }
            ForRuns(live, words, [&](unsigned g0, unsigned g1) {
                unsigned x0, x1;
                columns(g0, g1, x0, x1);
                for (int k = 0; k < 3; ++k)
                    SlideColumns(v[k] + x0 + ur, plane(k, int(y + ur)) + x0 + ur,
                                 plane(k, int(y) - int(ur) - 1) + x0 + ur, x1 - x0);
            });
            // The ring rows of the window (image rows y - r .. y + r) of each plane, found once a row.
            const float* windowRows[3][2 * (kDefringeMaxWindow / 2) + 1];
            for (unsigned j = 0, at = slot(int(y) - int(ur)); j <= 2 * ur; ++j, at = at + 1 == ringRows ? 0 : at + 1)
                for (int k = 0; k < 3; ++k) windowRows[k][j] = ring + (size_t(k) * ringRows + at) * stride;
            ForRuns(fresh, words, [&](unsigned g0, unsigned g1) {
                unsigned x0, x1;
                columns(g0, g1, x0, x1);
                for (int k = 0; k < 3; ++k) SumColumns(v[k] + x0 + ur, windowRows[k], x0 + ur, 2 * ur + 1, x1 - x0);
            });
            OrInto(live, fresh, words);
            // The fringe pixels of the candidate groups, the window sums slid along each run.
            const uint8_t* m = marks + size_t(slot(int(y))) * stride + ur;  // pixel x at m[x]
            const size_t s = size_t(srcPitch) * y, d = size_t(dstPitch) * y;
            const double* v0 = v[0];
            const double* v1 = v[1];
            const double* v2 = v[2];
            ForRuns(cand + size_t(i) * words, words, [&](unsigned g0, unsigned g1) {
                unsigned x0, x1;
                columns(g0, g1, x0, x1);
                while (x0 < x1 && m[x0] == 0) ++x0;
                while (x1 > x0 && m[x1 - 1] == 0) --x1;
                if (x0 == x1) return;
                // Window of pixel x: ring columns x .. x + 2r.
                double h0 = 0.0, h1 = 0.0, h2 = 0.0;
                for (unsigned c = x0; c <= x0 + 2 * ur; ++c) {
                    h0 += v0[c];
                    h1 += v1[c];
                    h2 += v2[c];
                }
                for (unsigned x = x0; x < x1; ++x) {
                    if (x > x0) {
                        h0 += v0[x + 2 * ur] - v0[x - 1];
                        h1 += v1[x + 2 * ur] - v1[x - 1];
                        h2 += v2[x + 2 * ur] - v2[x - 1];
                    }
                    if (m[x] == 0) continue;
                    const float R = float(srcR[s + x]), G = float(srcG[s + x]), B = float(srcB[s + x]);
                    const float cb = float(h0 / h2) - half;
                    const float cr = float(h1 / h2) - half;
                    const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
                    dstR[d + x] = uint16_t(filters::RoundSaturate(Y + 1.402f * cr, top));
                    dstG[d + x] = uint16_t(filters::RoundSaturate(Y - 0.3441f * cb - 0.7141f * cr, top));
                    dstB[d + x] = uint16_t(filters::RoundSaturate(Y + 1.772f * cb, top));
                }
            });
        }
    }
};

// Rows of a band of the CPU pass: few enough that the band stays in the worker's caches from the
// copy to the window sums and that many bands share the workers out, enough that the 2r rows a
// band computes above its first stay few beside its own.
unsigned DefringeBandRows(int r) { return r <= 8 ? 64u : 128u; }

bool TwelveBits(lumoSurfaceFormat_t format) { return GetBitsPerChannelFromSurface(format) == 12; }

}  // namespace

int GPUDefringeStep1(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, int2 window, float* plane0, float* plane1, float* plane2, unsigned planeWidth,
                     unsigned char* mask, unsigned maskPitch, unsigned width, unsigned height, float fi, float hueRange,
                     float chromaThreshold) {
    if (plane0 == nullptr || plane1 == nullptr || plane2 == nullptr || mask == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const int r = window.x - 1;
    if (r < 0 || uint64_t(width) + 2 * unsigned(r) > planeWidth || maskPitch / 4 < width)
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0)
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
    const dim3 grid(filters::CeilDiv(width, kDefringeTileWidth), filters::CeilDiv(height, kDefringeTileHeight), 1);
    auto in = [](const void* p) {
        return static_cast<const uint16_t*>(p);
    };
    uint32_t* m = reinterpret_cast<uint32_t*>(mask);
    if (grid.x != 0 && grid.y != 0) {
        if (TwelveBits(format))
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep1Kernel<12>{in(srcR), in(srcG), in(srcB), srcPitch / 2, r, width,
                                                                height, plane0, plane1, plane2, planeWidth, m,
                                                                maskPitch / 4, fi, hueRange, chromaThreshold});
        else
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep1Kernel<16>{in(srcR), in(srcG), in(srcB), srcPitch / 2, r, width,
                                                                height, plane0, plane1, plane2, planeWidth, m,
                                                                maskPitch / 4, fi, hueRange, chromaThreshold});
    }
    LogCudaError("Step 1");
    return 0;
}

int GPUDefringeStep2(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, const float* plane0,
                     const float* plane1, const float* plane2, unsigned planeWidth, const unsigned char* mask,
                     unsigned maskPitch, unsigned width, unsigned height, int r) {
    if (plane0 == nullptr || plane1 == nullptr || plane2 == nullptr || mask == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (r < 0 || unsigned(r) > (kDefringeMaxWindow - 1) / 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
        for (const void* p :
             {static_cast<const void*>(dstR), static_cast<const void*>(dstG), static_cast<const void*>(dstB)})
            filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
    }
    const dim3 grid(filters::CeilDiv(width, kDefringeTileWidth), filters::CeilDiv(height, kDefringeTileHeight), 1);
    auto in = [](const void* p) {
        return static_cast<const uint16_t*>(p);
    };
    auto out = [](void* p) {
        return static_cast<uint16_t*>(p);
    };
    const uint32_t* m = reinterpret_cast<const uint32_t*>(mask);
    if (grid.x != 0 && grid.y != 0) {
        if (TwelveBits(format))
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep2Kernel<12>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height,
                                                                plane0, plane1, plane2, planeWidth, m, maskPitch / 4,
                                                                r});
        else
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep2Kernel<16>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height,
                                                                plane0, plane1, plane2, planeWidth, m, maskPitch / 4,
                                                                r});
    }
    LogCudaError("Step 2");
    return 0;
}

int GPUDefringeFused(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                     unsigned height, int r, float fi, float hueRange, float chromaThreshold) {
    if (r < 0 || unsigned(r) > (kDefringeMaxWindow - 1) / 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
        for (const void* p :
             {static_cast<const void*>(dstR), static_cast<const void*>(dstG), static_cast<const void*>(dstB)})
            filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
    }
    const dim3 grid(width == 0 ? 0u : 1u, filters::CeilDiv(height, DefringeBandRows(r)), 1);
    auto in = [](const void* p) {
        return static_cast<const uint16_t*>(p);
    };
    auto out = [](void* p) {
        return static_cast<uint16_t*>(p);
    };
    if (grid.x != 0 && grid.y != 0) {
        if (TwelveBits(format))
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeFusedKernel<12>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height, r,
                                                                DefringeBandRows(r), fi, hueRange, chromaThreshold});
        else
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeFusedKernel<16>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height, r,
                                                                DefringeBandRows(r), fi, hueRange, chromaThreshold});
    }
    LogCudaError("Step 1");  // a failed launch reports as the first step of the pair would
    return 0;
}

template <class Trait>
unsigned ImageFilterDefringe<Trait>::GetWindowSize(unsigned windowSize) {
    const float h = floorf((float(windowSize) - 1.0f) * 0.5f);
    return h > 0.0f ? unsigned(h) : 0u;
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetMaskSize(uint2 size) {
    return make_uint2(4 * ((size.x + 3) / 4 * 4), (size.y + 7) / 8);
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetWeightEdgeSize(uint2 size) {
    const uint2 tiles = GetTiles(size);
    return make_uint2(kDefringeTileWidth + kDefringeTileHeight, (tiles.x + 2) * (tiles.y + 2));
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetTiles(uint2 size) {
    return make_uint2(filters::CeilDiv(size.x, kDefringeTileWidth), filters::CeilDiv(size.y, kDefringeTileHeight));
}

template <class Trait>
float ImageFilterDefringe<Trait>::UpdateFi_tint(lumoSurfaceFormat_t format, float value, float3 tint) {
    if (value >= -180.0f && value <= 180.0f) return value;
    const float half = TwelveBits(format) ? 2048.0f : 32768.0f;
    float cb, cr;
    filters::DefringeChroma(tint.x, tint.y, tint.z, half, cb, cr);
    const float degrees = atanf(cr / cb) * 180.0f;
    return float(double(degrees) / 3.141592653589793);
}

template <class Trait>
void ImageFilterDefringe<Trait>::Reinit(lumoSurfaceFormat_t format, const void* parameters) {
    if (parameters == nullptr) return;
    const lumoDefringe_t* record = static_cast<const lumoDefringe_t*>(parameters);
    trace.WriteMessage("\tDefringe parameters reinit");
    if (record->windowSize > kDefringeMaxWindow) LUMO_THROW(LUMO_INVALID_VALUE);
    r = GetWindowSize(record->windowSize);
    fi = UpdateFi_tint(format, record->fi,
                       make_float3(float(record->tint[0]), float(record->tint[1]), float(record->tint[2])));
    hueRange = record->hueRange;
    chromaThreshold = record->chromaThreshold;
}

template <class Trait>
void ImageFilterDefringe<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                        void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (staticParameters == nullptr) {
        trace.WriteMessage("Static Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    Reinit(srcFormat, staticParameters);
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
}

template <class Trait>
void ImageFilterDefringe<Trait>::BeforeAllocation() {
    if (filterType != LUMO_DEFRINGE) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
    rMax = r;
    planeWidth = srcBuffer->maxWidth + 2 * rMax + 1;
    planeHeight = srcBuffer->maxHeight + 2 * rMax + 1;
    for (DeviceMem<float>& p : plane) Register(p, uint64_t(planeWidth) * planeHeight);
    const uint2 m = GetMaskSize(make_uint2(srcBuffer->maxWidth, srcBuffer->maxHeight));
    Register(mask, uint64_t(m.x) * m.y);
    // A tile's column and row sums for each quantity, over the tile grid padded by one tile on every side. The
    // zero-padded planes above give every window sum without them, but they stay part of the component's memory,
    // so that its size is the same wherever it runs.
    const uint2 e = GetWeightEdgeSize(make_uint2(srcBuffer->maxWidth, srcBuffer->maxHeight));
    for (DeviceMem<float>& b : border) Register(b, uint64_t(e.x) * e.y);
}

template <class Trait>
void ImageFilterDefringe<Trait>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    Reinit(srcBuffer->surfaceFmt, parameters);
    if (r > rMax) {
        trace.WriteMessage("Window sizez greater than max");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (filters::UseFusedPasses()) {
        GPUDefringeFused(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                         srcBuffer->GetChannelB(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                         dstBuffer->GetChannelB(), dstBuffer->pitch, width, height, int(r), fi, hueRange,
                         chromaThreshold);
        return;
    }
    const uint2 m = GetMaskSize(make_uint2(width, height));
    float* p0 = plane[0].GetBase();
    float* p1 = plane[1].GetBase();
    float* p2 = plane[2].GetBase();
    unsigned char* maskBase = mask.GetBase();
    GPUDefringeStep1(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                     srcBuffer->GetChannelB(), srcBuffer->pitch, make_int2(int(r) + 1, int(r) + 1), p0, p1, p2,
                     planeWidth, maskBase, m.x, width, height, fi, hueRange, chromaThreshold);
    GPUDefringeStep2(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                     srcBuffer->GetChannelB(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                     dstBuffer->GetChannelB(), dstBuffer->pitch, p0, p1, p2, planeWidth, maskBase, m.x, width, height,
                     int(r));
}

template class ImageFilterDefringe<SurfaceTrait<LUMO_RGB12_PLANAR>>;
template class ImageFilterDefringe<SurfaceTrait<LUMO_RGB16_PLANAR>>;

IImageFilter* MakeDefringeFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_RGB12_PLANAR:
            return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR:
            return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default:
            return nullptr;
    }
}
