// ImageFilterHighlightRecovery.cpp - highlight-recovery filter, its launcher and kernel
#include "ImageFilterHighlightRecovery.h"

#include <cuda_model.h>

#include <cmath>

#include "ConstantDivision.h"
#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// A float result as a 16-bit sample: truncated, negative values 0, values past 65535 held there.
__host__ __device__ inline uint32_t Truncate16(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 65535.0f ? v : 65535.0f;
    return uint32_t(v);
}

// One pixel. Pixels with no sample above the level, and pixels with R = G or G = B (gray ones
// among them), are not scaled: the latter go through the transform and back unchanged but for the
// final truncation.
__host__ __device__ inline void RecoverPixel(float level, uint32_t& r, uint32_t& g, uint32_t& b) {
    const float R = float(r), G = float(g), B = float(b);
    if (!(R > level || G > level || B > level)) return;
    constexpr float sqrt3 = 1.7320508f;
    constexpr float twoSqrt3 = 3.4641016f;
    const float l0 = R + G + B;
    float l1 = sqrt3 * (R - G);
    float l2 = 2.0f * B - R - G;
    if (R != G && G != B) {
        const float cr = fminf(R, level), cg = fminf(G, level), cb = fminf(B, level);
        const float m1 = sqrt3 * (cr - cg);
        const float m2 = 2.0f * cb - cr - cg;
        const float ratio = sqrtf((m1 * m1 + m2 * m2) / (l1 * l1 + l2 * l2));
        l1 = l1 * ratio;
        l2 = l2 * ratio;
    }
    r = Truncate16(l0 / 3.0f + l1 / twoSqrt3 - l2 / 6.0f);
    g = Truncate16(l0 / 3.0f - l1 / twoSqrt3 - l2 / 6.0f);
    b = Truncate16(l0 / 3.0f + l2 / 3.0f);
}

// The rows' form on this host, asked once: AVX2 rows, and AVX-512 rows that take the 16-bit lane
// and DQ instructions besides the base set (NEON on aarch64).
inline RowIsa RecoverRowIsa() {
    static const RowIsa isa =
        PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw() && HostHasAvx512Dq(), false);
    return isa;
}

#if LUMO_ROW_NEON
// Four pixels through RecoverPixel's operations in the same order, the cases as selects; pixels
// with no sample above the level keep their samples. Each operation is rounded on its own
// (this build forms no fused multiply-adds) and the divisions are the divide instruction's.
inline void RecoverPixels4Neon(uint16x4_t r, uint16x4_t g, uint16x4_t b, float level, uint16x4_t out[3]) {
    const float32x4_t L = vdupq_n_f32(level), sqrt3 = vdupq_n_f32(1.7320508f);
    const float32x4_t twoSqrt3 = vdupq_n_f32(3.4641016f), two = vdupq_n_f32(2.0f);
    const float32x4_t three = vdupq_n_f32(3.0f), six = vdupq_n_f32(6.0f);
    const float32x4_t zero = vdupq_n_f32(0.0f), top = vdupq_n_f32(65535.0f);
    const float32x4_t R = vcvtq_f32_u32(vmovl_u16(r)), G = vcvtq_f32_u32(vmovl_u16(g)), B = vcvtq_f32_u32(vmovl_u16(b));
    const uint32x4_t above = vorrq_u32(vorrq_u32(vcgtq_f32(R, L), vcgtq_f32(G, L)), vcgtq_f32(B, L));
    const uint32x4_t scale = vbicq_u32(vmvnq_u32(vceqq_f32(R, G)), vceqq_f32(G, B));
    const float32x4_t l0 = vaddq_f32(vaddq_f32(R, G), B);
    float32x4_t l1 = vmulq_f32(sqrt3, vsubq_f32(R, G));
    float32x4_t l2 = vsubq_f32(vsubq_f32(vmulq_f32(two, B), R), G);
    const float32x4_t cr = vminq_f32(R, L), cg = vminq_f32(G, L), cb = vminq_f32(B, L);
    const float32x4_t m1 = vmulq_f32(sqrt3, vsubq_f32(cr, cg));
    const float32x4_t m2 = vsubq_f32(vsubq_f32(vmulq_f32(two, cb), cr), cg);
    const float32x4_t ratio = vsqrtq_f32(
        vdivq_f32(vaddq_f32(vmulq_f32(m1, m1), vmulq_f32(m2, m2)), vaddq_f32(vmulq_f32(l1, l1), vmulq_f32(l2, l2))));
    l1 = vbslq_f32(scale, vmulq_f32(l1, ratio), l1);
    l2 = vbslq_f32(scale, vmulq_f32(l2, ratio), l2);
    const float32x4_t third = vdivq_f32(l0, three), a = vdivq_f32(l1, twoSqrt3), c = vdivq_f32(l2, six);
    const float32x4_t value[3] = {vsubq_f32(vaddq_f32(third, a), c), vsubq_f32(vsubq_f32(third, a), c),
                                  vaddq_f32(third, vdivq_f32(l2, three))};
    const uint16x4_t in[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) {
        // Truncate16: not above 0 (NaN among them) gives 0.
        float32x4_t v = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(value[k]), vcgtq_f32(value[k], zero)));
        v = vminq_f32(v, top);
        out[k] = vbsl_u16(vmovn_u32(above), vmovn_u32(vcvtq_u32_f32(v)), in[k]);
    }
}

// NEON form of a row, eight pixels a step: where none of the eight has a sample above the level
// (compared as 16-bit integers, as exact as the float comparison) they are copied, otherwise
// RecoverPixels4Neon takes each half. Returns where it stopped.
inline unsigned RecoverRowNeon(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                               uint16_t* db, unsigned width, float level) {
    const uint16x8_t L = vdupq_n_u16(uint16_t(level));
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t r = vld1q_u16(sr + x), g = vld1q_u16(sg + x), b = vld1q_u16(sb + x);
        if (vmaxvq_u16(vcgtq_u16(vmaxq_u16(vmaxq_u16(r, g), b), L)) == 0) {
            vst1q_u16(dr + x, r);
            vst1q_u16(dg + x, g);
            vst1q_u16(db + x, b);
            continue;
        }
        uint16x4_t low[3], high[3];
        RecoverPixels4Neon(vget_low_u16(r), vget_low_u16(g), vget_low_u16(b), level, low);
        RecoverPixels4Neon(vget_high_u16(r), vget_high_u16(g), vget_high_u16(b), level, high);
        vst1q_u16(dr + x, vcombine_u16(low[0], high[0]));
        vst1q_u16(dg + x, vcombine_u16(low[1], high[1]));
        vst1q_u16(db + x, vcombine_u16(low[2], high[2]));
    }
    return x;
}
#endif

#if LUMO_ROW_X86
// AVX2 form of a row: eight pixels a step through RecoverPixel's operations in the same order,
// the cases as selects. Returns where it stopped.
__attribute__((target("avx2"))) inline unsigned RecoverRowAvx2(const uint16_t* sr, const uint16_t* sg,
                                                               const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                               uint16_t* db, unsigned width, float level) {
    const __m256 L = _mm256_set1_ps(level), sqrt3 = _mm256_set1_ps(1.7320508f);
    const __m256 twoSqrt3 = _mm256_set1_ps(3.4641016f), two = _mm256_set1_ps(2.0f);
    const __m256 three = _mm256_set1_ps(3.0f), six = _mm256_set1_ps(6.0f);
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(65535.0f);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i ri = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sr + x)));
        const __m256i gi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sg + x)));
        const __m256i bi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + x)));
        const __m256 R = _mm256_cvtepi32_ps(ri), G = _mm256_cvtepi32_ps(gi), B = _mm256_cvtepi32_ps(bi);
        const __m256 above =
            _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(R, L, _CMP_GT_OQ), _mm256_cmp_ps(G, L, _CMP_GT_OQ)),
                         _mm256_cmp_ps(B, L, _CMP_GT_OQ));
        if (_mm256_testz_ps(above, above)) {  // none of the eight above the level: copied
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dr + x),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(sr + x)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dg + x),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(sg + x)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(db + x),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(sb + x)));
            continue;
        }
        const __m256 scale = _mm256_and_ps(_mm256_cmp_ps(R, G, _CMP_NEQ_UQ), _mm256_cmp_ps(G, B, _CMP_NEQ_UQ));
        const __m256 l0 = _mm256_add_ps(_mm256_add_ps(R, G), B);
        __m256 l1 = _mm256_mul_ps(sqrt3, _mm256_sub_ps(R, G));
        __m256 l2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(two, B), R), G);
        const __m256 cr = _mm256_min_ps(R, L), cg = _mm256_min_ps(G, L), cb = _mm256_min_ps(B, L);
        const __m256 m1 = _mm256_mul_ps(sqrt3, _mm256_sub_ps(cr, cg));
        const __m256 m2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(two, cb), cr), cg);
        const __m256 ratio = _mm256_sqrt_ps(_mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(m1, m1), _mm256_mul_ps(m2, m2)),
                                                          _mm256_add_ps(_mm256_mul_ps(l1, l1), _mm256_mul_ps(l2, l2))));
        l1 = _mm256_blendv_ps(l1, _mm256_mul_ps(l1, ratio), scale);
        l2 = _mm256_blendv_ps(l2, _mm256_mul_ps(l2, ratio), scale);
        const __m256 third = _mm256_div_ps(l0, three), a = _mm256_div_ps(l1, twoSqrt3), c = _mm256_div_ps(l2, six);
        const __m256 out[3] = {_mm256_sub_ps(_mm256_add_ps(third, a), c), _mm256_sub_ps(_mm256_sub_ps(third, a), c),
                               _mm256_add_ps(third, _mm256_div_ps(l2, three))};
        const __m256i in[3] = {ri, gi, bi};
        uint16_t* dst[3] = {dr, dg, db};
        for (int k = 0; k < 3; ++k) {
            __m256 v = _mm256_and_ps(out[k], _mm256_cmp_ps(out[k], zero, _CMP_GT_OQ));
            v = _mm256_min_ps(v, top);
            const __m256i q = _mm256_blendv_epi8(in[k], _mm256_cvttps_epi32(v), _mm256_castps_si256(above));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[k] + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
    }
    return x;
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// AVX-512 form of RecoverRowAvx2, sixteen pixels a step; every product, sum, quotient and root
// explicitly rounded so that none is fused on this unit (the divisions by constants are exact
// fused sequences of their own). Returns where it stopped.
__attribute__((target("avx512f,avx512dq"))) inline unsigned RecoverRowAvx512(const uint16_t* sr, const uint16_t* sg,
                                                                             const uint16_t* sb, uint16_t* dr,
                                                                             uint16_t* dg, uint16_t* db, unsigned width,
                                                                             float level) {
    constexpr int kN = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 L = _mm512_set1_ps(level), sqrt3 = _mm512_set1_ps(1.7320508f);
    const __m512 twoSqrt3 = _mm512_set1_ps(kDivisorTwoSqrt3), two = _mm512_set1_ps(2.0f);
    const __m512 three = _mm512_set1_ps(kDivisorThree), six = _mm512_set1_ps(kDivisorSix);
    const __m512 inv3 = _mm512_set1_ps(1.0f / kDivisorThree), inv6 = _mm512_set1_ps(1.0f / kDivisorSix);
    const __m512 invTwoSqrt3 = _mm512_set1_ps(1.0f / kDivisorTwoSqrt3);
    const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(65535.0f);
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        // Half a kilobyte ahead in the three planes in and out, the latter taken for writing.
        for (const uint16_t* p : {sr, sg, sb}) __builtin_prefetch(p + x + 256, 0, 3);
        for (uint16_t* p : {dr, dg, db}) __builtin_prefetch(p + x + 256, 1, 3);
        const __m256i r16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sr + x));
        const __m256i g16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sg + x));
        const __m256i b16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb + x));
        const __m512 R = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(r16));
        const __m512 G = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(g16));
        const __m512 B = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(b16));
        const __mmask16 above = __mmask16(_mm512_cmp_ps_mask(R, L, _CMP_GT_OQ) | _mm512_cmp_ps_mask(G, L, _CMP_GT_OQ) |
                                          _mm512_cmp_ps_mask(B, L, _CMP_GT_OQ));
        if (above == 0) {  // none of the sixteen above the level: copied
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dr + x), r16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dg + x), g16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(db + x), b16);
            continue;
        }
        const __mmask16 scale =
            __mmask16(_mm512_cmp_ps_mask(R, G, _CMP_NEQ_UQ) & _mm512_cmp_ps_mask(G, B, _CMP_NEQ_UQ));
        const __m512 l0 = _mm512_add_round_ps(_mm512_add_round_ps(R, G, kN), B, kN);
        __m512 l1 = _mm512_mul_round_ps(sqrt3, _mm512_sub_round_ps(R, G, kN), kN);
        __m512 l2 = _mm512_sub_round_ps(_mm512_sub_round_ps(_mm512_mul_round_ps(two, B, kN), R, kN), G, kN);
        const __m512 cr = _mm512_min_ps(R, L), cg = _mm512_min_ps(G, L), cb = _mm512_min_ps(B, L);
        const __m512 m1 = _mm512_mul_round_ps(sqrt3, _mm512_sub_round_ps(cr, cg, kN), kN);
        const __m512 m2 = _mm512_sub_round_ps(_mm512_sub_round_ps(_mm512_mul_round_ps(two, cb, kN), cr, kN), cg, kN);
        const __m512 num = _mm512_add_round_ps(_mm512_mul_round_ps(m1, m1, kN), _mm512_mul_round_ps(m2, m2, kN), kN);
        const __m512 den = _mm512_add_round_ps(_mm512_mul_round_ps(l1, l1, kN), _mm512_mul_round_ps(l2, l2, kN), kN);
        // The quotient and its root as two 8-lane halves: the divider takes them at least as fast.
        const __m256 rlo = _mm256_sqrt_ps(_mm256_div_ps(_mm512_castps512_ps256(num), _mm512_castps512_ps256(den)));
        const __m256 rhi =
            _mm256_sqrt_ps(_mm256_div_ps(_mm512_extractf32x8_ps(num, 1), _mm512_extractf32x8_ps(den, 1)));
        const __m512 ratio = _mm512_insertf32x8(_mm512_castps256_ps512(rlo), rhi, 1);
        l1 = _mm512_mask_mov_ps(l1, scale, _mm512_mul_round_ps(l1, ratio, kN));
        l2 = _mm512_mask_mov_ps(l2, scale, _mm512_mul_round_ps(l2, ratio, kN));
        // The divisions by constants, correctly rounded by products and fused steps.
        const __m512 third = DivideByConstant16(l0, three, inv3), a = DivideByConstant16(l1, twoSqrt3, invTwoSqrt3);
        const __m512 c = DivideByConstant16(l2, six, inv6);
        const __m512 out[3] = {_mm512_sub_round_ps(_mm512_add_round_ps(third, a, kN), c, kN),
                               _mm512_sub_round_ps(_mm512_sub_round_ps(third, a, kN), c, kN),
                               _mm512_add_round_ps(third, DivideByConstant16(l2, three, inv3), kN)};
        const __m256i in[3] = {r16, g16, b16};
        uint16_t* dst[3] = {dr, dg, db};
        for (int k = 0; k < 3; ++k) {
            __m512 v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(out[k], zero, _CMP_GT_OQ), out[k]);
            v = _mm512_min_ps(v, top);
            // Pixels not above the level keep their samples.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[k] + x),
                                _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(_mm512_cvtepu16_epi32(in[k]), above,
                                                                            _mm512_cvttps_epi32(v))));
        }
    }
    return x;
}

// 32 pixels a step: where no sample of the 32 is above the level (compared as 16-bit integers,
// as exact as the float comparison) they are copied, otherwise RecoverRowAvx512 takes them.
// Returns where it stopped.
__attribute__((target("avx512f,avx512bw,avx512dq"))) inline unsigned RecoverRow32Avx512(
    const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg, uint16_t* db,
    unsigned width, float level) {
    const __m512i L = _mm512_set1_epi16(short(uint16_t(level)));
    unsigned x = 0;
    for (; x + 32 <= width; x += 32) {
        for (const uint16_t* p : {sr, sg, sb}) __builtin_prefetch(p + x + 256, 0, 3);
        for (uint16_t* p : {dr, dg, db}) __builtin_prefetch(p + x + 256, 1, 3);
        const __m512i r = _mm512_loadu_si512(sr + x), g = _mm512_loadu_si512(sg + x), b = _mm512_loadu_si512(sb + x);
        if (_mm512_cmpgt_epu16_mask(_mm512_max_epu16(_mm512_max_epu16(r, g), b), L) == 0) {
            _mm512_storeu_si512(dr + x, r);
            _mm512_storeu_si512(dg + x, g);
            _mm512_storeu_si512(db + x, b);
            continue;
        }
        RecoverRowAvx512(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, 32, level);
    }
    return x;
}
#pragma GCC diagnostic pop
#endif

}  // namespace filters

namespace {

template <filters::RowIsa I>
struct HighlightRecoveryKernel {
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
    float level;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        unsigned x = 0;
#if LUMO_ROW_X86
        if constexpr (I >= filters::RowIsa::Avx512) {
            x = filters::RecoverRow32Avx512(srcR + so, srcG + so, srcB + so, dstR + dO, dstG + dO, dstB + dO, width,
                                            level);
            x += filters::RecoverRowAvx512(srcR + so + x, srcG + so + x, srcB + so + x, dstR + dO + x, dstG + dO + x,
                                           dstB + dO + x, width - x, level);
        }
        if constexpr (I >= filters::RowIsa::Avx2)
            x += filters::RecoverRowAvx2(srcR + so + x, srcG + so + x, srcB + so + x, dstR + dO + x, dstG + dO + x,
                                         dstB + dO + x, width - x, level);
#endif
#if LUMO_ROW_NEON
        if constexpr (I == filters::RowIsa::Neon)
            x = filters::RecoverRowNeon(srcR + so, srcG + so, srcB + so, dstR + dO, dstG + dO, dstB + dO, width, level);
#endif
        for (; x < width; ++x) {
            uint32_t r = srcR[so + x], g = srcG[so + x], b = srcB[so + x];
            filters::RecoverPixel(level, r, g, b);
            dstR[dO + x] = uint16_t(r);
            dstG[dO + x] = uint16_t(g);
            dstB[dO + x] = uint16_t(b);
        }
    }
};

// The GPU form: blocks of 32 x 16 threads, thread (x, y) owns word 32 blockIdx.x + x (two pixels)
// of each plane in the rows 4 (16 blockIdx.y + y) to 4 (16 blockIdx.y + y) + 3; pixels past the
// width are left alone (the last pixel of an odd width goes on its own).
__global__ void __launch_bounds__(512)
    HighlightRecoveryGpu(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                         uint32_t* dstR, uint32_t* dstG, uint32_t* dstB, unsigned dstPitch, unsigned width,
                         unsigned height, float level) {
    const unsigned w = blockIdx.x * 32u + threadIdx.x;
    if (2 * w >= width) return;
    const unsigned y0 = 4u * (blockIdx.y * 16u + threadIdx.y);
    for (unsigned y = y0; y < y0 + 4 && y < height; ++y) {
        const size_t so = size_t(srcPitch) * y + w, dof = size_t(dstPitch) * y + w;
        const uint32_t wr = srcR[so], wg = srcG[so], wb = srcB[so];
        uint32_t r0 = wr & 0xFFFFu, g0 = wg & 0xFFFFu, b0 = wb & 0xFFFFu;
        filters::RecoverPixel(level, r0, g0, b0);
        if (2 * w + 1 < width) {
            uint32_t r1 = wr >> 16, g1 = wg >> 16, b1 = wb >> 16;
            filters::RecoverPixel(level, r1, g1, b1);
            dstR[dof] = r0 | (r1 << 16);
            dstG[dof] = g0 | (g1 << 16);
            dstB[dof] = b0 | (b1 << 16);
        } else {
            reinterpret_cast<uint16_t*>(dstR + dof)[0] = uint16_t(r0);
            reinterpret_cast<uint16_t*>(dstG + dof)[0] = uint16_t(g0);
            reinterpret_cast<uint16_t*>(dstB + dof)[0] = uint16_t(b0);
        }
    }
}

}  // namespace

int GPUHighlightRecovery(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                         unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                         unsigned height, unsigned short level) {
    if (format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR) {
        if (width != 0 && height != 0) {
            for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
            for (const void* p :
                 {static_cast<const void*>(dstR), static_cast<const void*>(dstG), static_cast<const void*>(dstB)})
                filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
        }
        const dim3 grid(filters::CeilDiv(width, 32), filters::CeilDiv(height, 64), 1);
        auto in = [](const void* p) {
            return static_cast<const uint16_t*>(p);
        };
        auto out = [](void* p) {
            return static_cast<uint16_t*>(p);
        };
        cudacpu::pickForm(
            [&](auto) {
                filters::WithRowIsa<filters::RowIsa::Avx512>(
                    filters::LaunchRowIsa(filters::RecoverRowIsa()), [&](auto isa) {
                        filters::LaunchRows(grid, dim3(32, 16, 1), height,
                                            HighlightRecoveryKernel<decltype(isa)::value>{
                                                in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR), out(dstG),
                                                out(dstB), dstPitch / 2, width, height, float(level)});
                    });
            },
            [&](auto) {
                if (grid.x == 0 || grid.y == 0) return;
                auto words = [](const void* p) {
                    return static_cast<const uint32_t*>(p);
                };
                auto outWords = [](void* p) {
                    return static_cast<uint32_t*>(p);
                };
                (void)cudacpu::launchKernel(&HighlightRecoveryGpu, grid, dim3(32, 16, 1), 0, GetDefaultStream(),
                                            words(srcR), words(srcG), words(srcB), srcPitch / 4, outWords(dstR),
                                            outWords(dstG), outWords(dstB), dstPitch / 4, width, height, float(level));
            });
    }
    LogCudaError("GPUHighlightRecovery");
    return 0;
}

template <class Trait>
void ImageFilterHighlightRecovery<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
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
void ImageFilterHighlightRecovery<Trait>::BeforeAllocation() {
    if (filterType != LUMO_HIGHLIGHT_RECOVERY) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

template <class Trait>
void ImageFilterHighlightRecovery<Trait>::Reinit(lumoSurfaceFormat_t, void* parameters) {
    if (parameters == nullptr) return;
    trace.WriteMessage("\tHighligh Recovery parameters reinit");
    level = *static_cast<const unsigned short*>(parameters);
}

template <class Trait>
void ImageFilterHighlightRecovery<Trait>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    Reinit(srcBuffer->surfaceFmt, parameters);
    GPUHighlightRecovery(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                         srcBuffer->GetChannelB(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                         dstBuffer->GetChannelB(), dstBuffer->pitch, width, height, level);
}

template class ImageFilterHighlightRecovery<SurfaceTrait<LUMO_RGB12_PLANAR>>;
template class ImageFilterHighlightRecovery<SurfaceTrait<LUMO_RGB16_PLANAR>>;

IImageFilter* MakeHighlightRecoveryFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_RGB12_PLANAR:
            return new ImageFilterHighlightRecovery<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR:
            return new ImageFilterHighlightRecovery<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default:
            return nullptr;
    }
}
