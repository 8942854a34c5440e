// UnsharpKernels.h - kernels of the unsharp mask: the border-extended copy of an 8-bit plane,
// the sharpen step and the full-range BT.601 conversion of three 16-bit planes
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

#include "core_common/RowIsa.h"

// What the sharpen kernels get of the accepted parameters. `coef` is the envelope coefficient
// truncated toward zero; `threshold` is in sample units (threshold x 2^bits, truncated).
struct Envelop {
    float amount;
    float median;
    float sigma;
    int rank;
    int coef;
    int threshold;
};

// Copies rows of the image into the extended plane at column `border`, replicating the first
// and last pixel of each row into the left and right borders. One unit is one image row.
struct ExtendAndCopyKernel {
    unsigned char* ext;
    unsigned extPitchWords;
    const unsigned char* src;
    unsigned srcPitchWords;
    unsigned left, top, right;  // border widths
    unsigned width;  // image pixels of a row
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const unsigned char* s = src + size_t(y) * srcPitchWords * 4u;
        unsigned char* d = ext + size_t(y + top) * extPitchWords * 4u;
        const unsigned char first = s[0], last = s[width - 1];
        memset(d, first, left);
        // The image may already sit in place (written there by the step before): then only the
        // borders are filled.
        if (d + left != s) memcpy(d + left, s, width);
        memset(d + left + width, last, right);
    }
};

// Fills the top and bottom border rows of the extended plane from its first and last image
// rows. Units 0 .. border - 1 are the top rows, border .. 2 border - 1 the bottom rows.
struct DuplicateElementsKernel {
    unsigned char* ext;
    unsigned extPitch;  // bytes
    unsigned extWidth;
    unsigned extHeight;
    unsigned border;

    LUMO_DEVICE void operator()(unsigned unit) const {
        const bool top = unit < border;
        const unsigned row = top ? unit : extHeight - 1u - (unit - border);
        const unsigned from = top ? border : extHeight - 1u - border;
        const unsigned char* s = ext + size_t(from) * extPitch;
        unsigned char* d = ext + size_t(row) * extPitch;
        memcpy(d, s, extWidth);
    }
};

// The sharpen rule for one sample v with blurred value b: out = v + amount * weight(v) * (v - b),
// products in float in that order; HARD leaves samples whose |v - b| is at most the threshold as
// they are. Rounded to nearest and clamped to [0, top].
template <bool Hard>
LUMO_DEVICE unsigned SharpenSample(int v, int b, float amount, float weight, int threshold, float top) {
    const int diff = v - b;
    float r = float(v) + amount * weight * float(diff);
    if (Hard && (diff <= threshold && diff >= -threshold)) r = float(v);
    r = r < 0.f ? 0.f : (r > top ? top : r);
    return unsigned(r + 0.5f);
}

#if LUMO_X86
#define LUMO_UNSHARP_X86 1
#include <cpuid.h>
#include <immintrin.h>

// Whether the processor and the system's saved vector state offer AVX2, asked with cpuid and
// xgetbv directly: the plug-in links without the compiler's runtime library, which holds the
// usual processor-feature query.
inline bool UnsharpHostHasAvx2() {
    // 0 not asked yet, 1 no, 2 yes; threads that race here find the same answer.
    static int known = 0;
    int k = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (k == 0) {
        bool has = false;
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
            unsigned lo = 0, hi = 0;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            // SSE and AVX state saved by the system, then the AVX2 bit.
            has = (lo & 6u) == 6u && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
        }
        k = has ? 2 : 1;
        __atomic_store_n(&known, k, __ATOMIC_RELAXED);
    }
    return k == 2;
}

// AVX2 form of the table row: sixteen samples a step, the entries read by gathers. Returns where
// it stopped.
__attribute__((target("avx2"))) inline unsigned SharpenTable8RowAvx2(const uint8_t* in, const uint8_t* bl, uint8_t* out,
                                                                     unsigned width, const uint32_t* table) {
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i g[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x + 8 * h)));
            const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bl + x + 8 * h)));
            g[h] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table),
                                          _mm256_or_si256(_mm256_slli_epi32(v, 8), b), 4);
        }
        // Entries are 0..255: pack to 16 and 8 bits, lanes back in order.
        const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(g[0], g[1]), 0xD8);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
    }
    return x;
}

// AVX2 form of the 16-bit sharpen rows: eight samples a step, the weight read by a gather, the
// same float steps in the same order (no fused multiply-add in this target). Returns where it
// stopped.
template <bool Hard>
__attribute__((target("avx2"))) inline unsigned Sharpen16RowAvx2(const uint16_t* in, const uint16_t* bl, uint16_t* out,
                                                                 unsigned width, const float* weights, float amount,
                                                                 int threshold, float top) {
    const __m256 a = _mm256_set1_ps(amount), t = _mm256_set1_ps(top), zero = _mm256_setzero_ps();
    const __m256i thr = _mm256_set1_epi32(threshold), nthr = _mm256_set1_epi32(-threshold);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bl + x)));
        const __m256i diff = _mm256_sub_epi32(v, b);
        const __m256 fv = _mm256_cvtepi32_ps(v);
        const __m256 w = _mm256_i32gather_ps(weights, v, 4);
        __m256 r = _mm256_add_ps(fv, _mm256_mul_ps(_mm256_mul_ps(a, w), _mm256_cvtepi32_ps(diff)));
        if (Hard) {
            // |diff| <= threshold keeps the sample.
            const __m256i within =
                _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpgt_epi32(diff, thr), _mm256_cmpgt_epi32(nthr, diff)),
                                    _mm256_set1_epi32(-1));
            r = _mm256_blendv_ps(r, fv, _mm256_castsi256_ps(within));
        }
        // r < 0 -> 0, r > top -> top (NaN stays and truncates as the scalar form's conversion does)
        r = _mm256_blendv_ps(r, zero, _mm256_cmp_ps(r, zero, _CMP_LT_OQ));
        r = _mm256_blendv_ps(r, t, _mm256_cmp_ps(r, t, _CMP_GT_OQ));
        const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(r, _mm256_set1_ps(0.5f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
    }
    return x;
}

// Rounded to nearest and clamped to [0, top] as the conversions' scalar Store does.
__attribute__((target("avx2"))) inline __m128i StoreAvx2(__m256 v, __m256i top) {
    __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
    i = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), top);
    return _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
}

// Eight 16-bit samples as floats.
__attribute__((target("avx2"))) inline __m256 Load8x16(const uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// AVX2 forms of the full-range BT.601 rows: eight pixels a step, the same products and sums in
// the same order. Return where they stopped.
template <unsigned Bits>
__attribute__((target("avx2"))) inline unsigned Rgb2YCbCrRowAvx2(const uint16_t* R, const uint16_t* G,
                                                                 const uint16_t* B, uint16_t* Y, uint16_t* U,
                                                                 uint16_t* V, unsigned width) {
    const __m256i top = _mm256_set1_epi32(int((1u << Bits) - 1u));
    const __m256 off = _mm256_set1_ps(float(1u << (Bits - 1u)));
    const __m256 yr = _mm256_set1_ps(0.299f), yg = _mm256_set1_ps(0.587f), yb = _mm256_set1_ps(0.114f);
    const __m256 ur = _mm256_set1_ps(-0.168736f), ug = _mm256_set1_ps(0.331264f), half = _mm256_set1_ps(0.5f);
    const __m256 vg = _mm256_set1_ps(0.418688f), vb = _mm256_set1_ps(0.081312f);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 fr = Load8x16(R + x), fg = Load8x16(G + x), fb = Load8x16(B + x);
        const __m256 y =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(yr, fr), _mm256_mul_ps(yg, fg)), _mm256_mul_ps(yb, fb));
        const __m256 u = _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(ur, fr), _mm256_mul_ps(ug, fg)),
                                                     _mm256_mul_ps(half, fb)),
                                       off);
        const __m256 v = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(half, fr), _mm256_mul_ps(vg, fg)),
                                                     _mm256_mul_ps(vb, fb)),
                                       off);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Y + x), StoreAvx2(y, top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(U + x), StoreAvx2(u, top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(V + x), StoreAvx2(v, top));
    }
    return x;
}

// Each step reads its eight pixels before writing them (the conversion back runs in place).
template <unsigned Bits>
__attribute__((target("avx2"))) inline unsigned YCbCr2RgbRowAvx2(const uint16_t* Y, const uint16_t* U,
                                                                 const uint16_t* V, uint16_t* R, uint16_t* G,
                                                                 uint16_t* B, unsigned width) {
    const __m256i top = _mm256_set1_epi32(int((1u << Bits) - 1u));
    const __m256 off = _mm256_set1_ps(float(1u << (Bits - 1u)));
    const __m256 rv = _mm256_set1_ps(1.402f), gu = _mm256_set1_ps(0.344136f), gv = _mm256_set1_ps(0.714136f);
    const __m256 bu = _mm256_set1_ps(1.772f);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 fy = Load8x16(Y + x);
        const __m256 fu = _mm256_sub_ps(Load8x16(U + x), off), fv = _mm256_sub_ps(Load8x16(V + x), off);
        const __m256 r = _mm256_add_ps(fy, _mm256_mul_ps(rv, fv));
        const __m256 g = _mm256_sub_ps(_mm256_sub_ps(fy, _mm256_mul_ps(gu, fu)), _mm256_mul_ps(gv, fv));
        const __m256 b = _mm256_add_ps(fy, _mm256_mul_ps(bu, fu));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(R + x), StoreAvx2(r, top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(G + x), StoreAvx2(g, top));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(B + x), StoreAvx2(b, top));
    }
    return x;
}
#else
#define LUMO_UNSHARP_X86 0
#endif

#if LUMO_NEON
#include <arm_neon.h>

// NEON form of the 16-bit sharpen rows (every aarch64 processor has it): eight samples a step,
// the weights read a lane at a time, the same float steps in the same order. The clamps leave
// not-a-number as it is and the conversion takes it to 0, as the scalar form's. Returns where it
// stopped.
template <bool Hard>
inline unsigned Sharpen16RowNeon(const uint16_t* in, const uint16_t* bl, uint16_t* out, unsigned width,
                                 const float* weights, float amount, int threshold, float top) {
    const float32x4_t a = vdupq_n_f32(amount), t = vdupq_n_f32(top), zero = vdupq_n_f32(0.0f), half = vdupq_n_f32(0.5f);
    const int32x4_t thr = vdupq_n_s32(threshold), nthr = vdupq_n_s32(-threshold);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t v16 = vld1q_u16(in + x), b16 = vld1q_u16(bl + x);
        uint16x4_t q[2];
        for (int h = 0; h < 2; ++h) {
            const uint32x4_t v = vmovl_u16(h ? vget_high_u16(v16) : vget_low_u16(v16));
            const uint32x4_t b = vmovl_u16(h ? vget_high_u16(b16) : vget_low_u16(b16));
            const int32x4_t diff = vsubq_s32(vreinterpretq_s32_u32(v), vreinterpretq_s32_u32(b));
            const float32x4_t fv = vcvtq_f32_u32(v);
            float32x4_t w = vdupq_n_f32(weights[vgetq_lane_u32(v, 0)]);
            w = vsetq_lane_f32(weights[vgetq_lane_u32(v, 1)], w, 1);
            w = vsetq_lane_f32(weights[vgetq_lane_u32(v, 2)], w, 2);
            w = vsetq_lane_f32(weights[vgetq_lane_u32(v, 3)], w, 3);
            float32x4_t r = vaddq_f32(fv, vmulq_f32(vmulq_f32(a, w), vcvtq_f32_s32(diff)));
            if (Hard) r = vbslq_f32(vandq_u32(vcleq_s32(diff, thr), vcgeq_s32(diff, nthr)), fv, r);
            r = vbslq_f32(vcltq_f32(r, zero), zero, r);
            r = vbslq_f32(vcgtq_f32(r, t), t, r);
            q[h] = vmovn_u32(vcvtq_u32_f32(vaddq_f32(r, half)));
        }
        vst1q_u16(out + x, vcombine_u16(q[0], q[1]));
    }
    return x;
}

// Rounded to nearest and clamped to [0, top] as the conversions' scalar Store does.
inline uint16x4_t StoreNeon(float32x4_t v, int32x4_t top) {
    const int32x4_t i = vcvtq_s32_f32(vaddq_f32(v, vdupq_n_f32(0.5f)));
    return vmovn_u32(vreinterpretq_u32_s32(vminq_s32(vmaxq_s32(i, vdupq_n_s32(0)), top)));
}

// NEON form of the full-range BT.601 row from R, G, B: eight pixels a step, the same products
// and sums in the same order. Returns where it stopped. (The row back vectorises as it stands.)
template <unsigned Bits>
inline unsigned Rgb2YCbCrRowNeon(const uint16_t* R, const uint16_t* G, const uint16_t* B, uint16_t* Y, uint16_t* U,
                                 uint16_t* V, unsigned width) {
    const int32x4_t top = vdupq_n_s32(int((1u << Bits) - 1u));
    const float32x4_t off = vdupq_n_f32(float(1u << (Bits - 1u)));
    const float32x4_t yr = vdupq_n_f32(0.299f), yg = vdupq_n_f32(0.587f), yb = vdupq_n_f32(0.114f);
    const float32x4_t ur = vdupq_n_f32(-0.168736f), ug = vdupq_n_f32(0.331264f), half = vdupq_n_f32(0.5f);
    const float32x4_t vg = vdupq_n_f32(0.418688f), vb = vdupq_n_f32(0.081312f);
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t r16 = vld1q_u16(R + x), g16 = vld1q_u16(G + x), b16 = vld1q_u16(B + x);
        uint16x4_t oy[2], ou[2], ov[2];
        for (int h = 0; h < 2; ++h) {
            const float32x4_t fr = vcvtq_f32_u32(vmovl_u16(h ? vget_high_u16(r16) : vget_low_u16(r16)));
            const float32x4_t fg = vcvtq_f32_u32(vmovl_u16(h ? vget_high_u16(g16) : vget_low_u16(g16)));
            const float32x4_t fb = vcvtq_f32_u32(vmovl_u16(h ? vget_high_u16(b16) : vget_low_u16(b16)));
            const float32x4_t y = vaddq_f32(vaddq_f32(vmulq_f32(yr, fr), vmulq_f32(yg, fg)), vmulq_f32(yb, fb));
            const float32x4_t u =
                vaddq_f32(vaddq_f32(vsubq_f32(vmulq_f32(ur, fr), vmulq_f32(ug, fg)), vmulq_f32(half, fb)), off);
            const float32x4_t v =
                vaddq_f32(vsubq_f32(vsubq_f32(vmulq_f32(half, fr), vmulq_f32(vg, fg)), vmulq_f32(vb, fb)), off);
            oy[h] = StoreNeon(y, top);
            ou[h] = StoreNeon(u, top);
            ov[h] = StoreNeon(v, top);
        }
        vst1q_u16(Y + x, vcombine_u16(oy[0], oy[1]));
        vst1q_u16(U + x, vcombine_u16(ou[0], ou[1]));
        vst1q_u16(V + x, vcombine_u16(ov[0], ov[1]));
    }
    return x;
}
#endif

// The form of the rows on this host: AVX2 where the processor has it (asked once); the launchers
// run the kernel instance of that form, so no row asks the processor.
inline filters::RowIsa UnsharpRowIsa() {
#if LUMO_UNSHARP_X86
    return filters::PickRowIsa(UnsharpHostHasAvx2(), false, false);
#elif LUMO_NEON
    return filters::RowIsa::Neon;
#else
    return filters::RowIsa::Scalar;
#endif
}

// The sharpen step of one row by the rule above, weight from the envelope table indexed by the
// input sample. 16-bit rows have an AVX2 form.
template <class T, bool Hard, filters::RowIsa Isa = filters::RowIsa::Scalar>
struct SharpenKernel {
    const T* input;
    size_t inputPitch;  // elements
    T* dst;
    size_t dstPitch;
    const T* blurred;
    size_t blurredPitch;
    unsigned width;
    unsigned offsetX, offsetY;  // where the image starts in the input and blurred planes
    const float* weights;  // one per sample value
    float amount;
    int threshold;
    unsigned maxValue;

    LUMO_DEVICE void operator()(unsigned y) const {
        const T* in = input + size_t(y + offsetY) * inputPitch + offsetX;
        const T* bl = blurred + size_t(y + offsetY) * blurredPitch + offsetX;
        T* out = dst + size_t(y) * dstPitch;
        const float top = float(maxValue);
        unsigned x = 0;
#if LUMO_UNSHARP_X86
        if constexpr (sizeof(T) == 2) {
            if constexpr (Isa >= filters::RowIsa::Avx2)
                x = Sharpen16RowAvx2<Hard>(in, bl, out, width, weights, amount, threshold, top);
        }
#endif
#if LUMO_NEON
        if constexpr (sizeof(T) == 2 && Isa == filters::RowIsa::Neon)
            x = Sharpen16RowNeon<Hard>(in, bl, out, width, weights, amount, threshold, top);
#endif
        for (; x < width; ++x) {
            const int v = in[x];
            out[x] = T(SharpenSample<Hard>(v, int(bl[x]), amount, weights[v], threshold, top));
        }
    }
};

// The 8-bit sharpen step as one table of every (input, blurred) pair: entry 256 v + b holds
// SharpenSample's result for that pair, built once per accepted record.
template <filters::RowIsa Isa = filters::RowIsa::Scalar>
struct SharpenTable8Kernel {
    const uint8_t* input;
    size_t inputPitch;
    uint8_t* dst;
    size_t dstPitch;
    const uint8_t* blurred;
    size_t blurredPitch;
    unsigned width;
    unsigned offsetX, offsetY;
    const uint32_t* table;  // 65536 entries

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint8_t* in = input + size_t(y + offsetY) * inputPitch + offsetX;
        const uint8_t* bl = blurred + size_t(y + offsetY) * blurredPitch + offsetX;
        uint8_t* out = dst + size_t(y) * dstPitch;
        unsigned x = 0;
#if LUMO_UNSHARP_X86
        if constexpr (Isa >= filters::RowIsa::Avx2) x = SharpenTable8RowAvx2(in, bl, out, width, table);
#endif
        for (; x < width; ++x) out[x] = uint8_t(table[unsigned(in[x]) << 8 | bl[x]]);
    }
};

// Fills the 8-bit sharpen table from the envelope weights.
template <bool Hard>
inline void BuildSharpenTable8(uint32_t* table, const float* weights, float amount, int threshold) {
    for (int v = 0; v < 256; ++v)
        for (int b = 0; b < 256; ++b)
            table[v << 8 | b] = SharpenSample<Hard>(v, b, amount, weights[v], threshold, 255.f);
}

// Full-range BT.601 (JFIF) between R, G, B planes and Y, Cb, Cr planes of 12- or 16-bit
// samples; chroma is offset by half the range. Rounded to nearest, clamped to the range.
template <unsigned Bits, filters::RowIsa Isa = filters::RowIsa::Scalar>
struct Rgb2YCbCrKernel {
    const uint16_t* r;
    const uint16_t* g;
    const uint16_t* b;
    size_t srcPitch;  // elements
    uint16_t* y;
    uint16_t* cb;
    uint16_t* cr;
    size_t dstPitch;
    unsigned width;

    // Rounded to nearest and clamped to [0, top] in integers (the values are bounded, so
    // the conversion is exact); the row loops then vectorise.
    static LUMO_DEVICE uint16_t Store(float v, float top) {
        int i = int(v + 0.5f);
        const int t = int(top);
        i = i > 0 ? i : 0;
        return uint16_t(i < t ? i : t);
    }

    // Y, Cb and Cr of one pixel.
    static LUMO_DEVICE void Pixel(float fr, float fg, float fb, uint16_t& Y, uint16_t& U, uint16_t& V) {
        constexpr float kMax = float((1u << Bits) - 1u);
        constexpr float kOff = float(1u << (Bits - 1u));
        Y = Store(0.299f * fr + 0.587f * fg + 0.114f * fb, kMax);
        U = Store(-0.168736f * fr - 0.331264f * fg + 0.5f * fb + kOff, kMax);
        V = Store(0.5f * fr - 0.418688f * fg - 0.081312f * fb + kOff, kMax);
    }

    LUMO_DEVICE void operator()(unsigned row) const {
        const size_t s = size_t(row) * srcPitch, d = size_t(row) * dstPitch;
        // Source and destination planes are apart (the conversion never runs in place).
        const uint16_t* __restrict R = r + s;
        const uint16_t* __restrict G = g + s;
        const uint16_t* __restrict B = b + s;
        uint16_t* __restrict Y = y + d;
        uint16_t* __restrict U = cb + d;
        uint16_t* __restrict V = cr + d;
        unsigned x = 0;
#if LUMO_UNSHARP_X86
        if constexpr (Isa >= filters::RowIsa::Avx2) x = Rgb2YCbCrRowAvx2<Bits>(R, G, B, Y, U, V, width);
#endif
#if LUMO_NEON
        if constexpr (Isa == filters::RowIsa::Neon) x = Rgb2YCbCrRowNeon<Bits>(R, G, B, Y, U, V, width);
#endif
        for (; x < width; ++x) Pixel(R[x], G[x], B[x], Y[x], U[x], V[x]);
    }
};

// Runs in place (the component converts the destination's planes back): each run of pixels is
// read before any of it is written.
template <unsigned Bits, filters::RowIsa Isa = filters::RowIsa::Scalar>
struct YCbCr2RgbKernel {
    const uint16_t* y;
    const uint16_t* cb;
    const uint16_t* cr;
    size_t srcPitch;
    uint16_t* r;
    uint16_t* g;
    uint16_t* b;
    size_t dstPitch;
    unsigned width;

    // R, G and B of one pixel from Y and the chroma differences (offset taken off).
    static LUMO_DEVICE void Pixel(float fy, float fu, float fv, uint16_t& R, uint16_t& G, uint16_t& B) {
        constexpr float kMax = float((1u << Bits) - 1u);
        R = Rgb2YCbCrKernel<Bits>::Store(fy + 1.402f * fv, kMax);
        G = Rgb2YCbCrKernel<Bits>::Store(fy - 0.344136f * fu - 0.714136f * fv, kMax);
        B = Rgb2YCbCrKernel<Bits>::Store(fy + 1.772f * fu, kMax);
    }

    LUMO_DEVICE void operator()(unsigned row) const {
        constexpr float kOff = float(1u << (Bits - 1u));
        constexpr unsigned kRun = 16;
        const size_t s = size_t(row) * srcPitch, d = size_t(row) * dstPitch;
        unsigned start = 0;
#if LUMO_UNSHARP_X86
        if constexpr (Isa >= filters::RowIsa::Avx2)
            start = YCbCr2RgbRowAvx2<Bits>(y + s, cb + s, cr + s, r + d, g + d, b + d, width);
#endif
        for (unsigned x0 = start; x0 < width; x0 += kRun) {
            const unsigned n = width - x0 < kRun ? width - x0 : kRun;
            float fy[kRun], fu[kRun], fv[kRun];
            for (unsigned i = 0; i < n; ++i) {
                fy[i] = y[s + x0 + i];
                fu[i] = float(cb[s + x0 + i]) - kOff;
                fv[i] = float(cr[s + x0 + i]) - kOff;
            }
            for (unsigned i = 0; i < n; ++i) Pixel(fy[i], fu[i], fv[i], r[d + x0 + i], g[d + x0 + i], b[d + x0 + i]);
        }
    }
};
