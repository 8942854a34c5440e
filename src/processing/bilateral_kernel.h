// bilateral_kernel.h - the bilateral filter's arithmetic: one pixel (the kernel meant for the GPU) and one row band (the CPU pass)
#pragma once

#include "computefft.h"

#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>

namespace gpu {
namespace bilateral {

// Window coordinate mirrored into [0, n): -i below 0, 2n - 1 - i from n on. A window wider
// than the image would mirror past the far edge; such coordinates stop at the edge.
LUMO_DEVICE int reflect(int i, int n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * n - 1 - i;
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// e^a for a <= 0, in single precision with a relative error below 3e-7 (a below -87 is taken as -87,
// a not-a-number as well). The same operations in every form, so all forms give the same bits.
__attribute__((always_inline)) LUMO_DEVICE float expNeg(float a) {
    a = a > -87.0f ? a : -87.0f;
    a = a < 0.0f ? a : 0.0f;
    const float t = a * 1.44269504088896341f;
    // t = i + f with i the nearest integer and f in [-0.5, 0.5].
    const float u = t + 0.5f;
    int i = static_cast<int>(u);
    i -= static_cast<float>(i) > u ? 1 : 0;
    const float f = t - static_cast<float>(i);
    // 2^f by its Taylor series to the sixth power (error below 1.3e-7 on [-0.5, 0.5]).
    float p = 1.5403530393381606e-4f;
    p = p * f + 1.3333558146428443e-3f;
    p = p * f + 9.6181291076284772e-3f;
    p = p * f + 5.5504108664821580e-2f;
    p = p * f + 2.4022650695910071e-1f;
    p = p * f + 6.9314718055994531e-1f;
    p = p * f + 1.0f;
    const int32_t bits = (i + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// Constants of one launch.
struct Params {
    int h;  // window half-width
    float negInvSpace;  // -1 / (2 sigmaSpace^2)
    float negInvRange;  // -1 / (2 sigmaRange^2)
};

// The constants of a launch with window `size` (half-width h = size / 2) and the two sigmas:
// 2 sigma^2 formed as (sigma + sigma) x sigma.
LUMO_DEVICE Params makeParams(int size, float sigmaSpace, float sigmaRange) {
    const float twoSpace = (sigmaSpace + sigmaSpace) * sigmaSpace;
    const float twoRange = (sigmaRange + sigmaRange) * sigmaRange;
    Params p{};
    p.h = size > 0 ? size / 2 : 0;
    p.negInvSpace = -1.0f / twoSpace;
    p.negInvRange = -1.0f / twoRange;
    return p;
}

template <class T>
LUMO_DEVICE float load(const T* p, size_t i) {
    return static_cast<float>(p[i]);
}

// Stores S / W as the element type: floats as they are, integers truncated toward zero
// (16-bit: the low 16 bits of the unsigned 32-bit value). A window whose weights all vanish
// keeps the centre sample.
template <class T>
LUMO_DEVICE T store(float s, float w, float centre);

template <>
LUMO_DEVICE float store<float>(float s, float w, float centre) {
    return w > 0.0f ? s / w : centre;
}
template <>
LUMO_DEVICE uint16_t store<uint16_t>(float s, float w, float centre) {
    const float v = w > 0.0f ? s / w : centre;
    return static_cast<uint16_t>(static_cast<uint32_t>(v > 0.0f ? v : 0.0f));
}
template <>
LUMO_DEVICE int32_t store<int32_t>(float s, float w, float centre) {
    float v = w > 0.0f ? s / w : centre;
    v = v < 2147483520.0f ? v : 2147483520.0f;
    v = v > -2147483648.0f ? v : -2147483648.0f;
    return static_cast<int32_t>(v);
}

// One pixel, every channel: the form launched one thread per pixel on 16 x 16 blocks.
template <class T>
struct PixelKernel {
    device::GMat src, dst;
    Params p;

    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= src.cols || y >= src.rows || src.channels < 1) return;
        const T* in = static_cast<const T*>(src.data);
        T* out = static_cast<T*>(dst.data);
        const int ch = src.channels;
        for (int c = 0; c < ch; ++c) {
            const size_t centreIndex = (static_cast<size_t>(y) * src.cols + x) * ch + c;
            const float i0 = load(in, centreIndex);
            float w = 0.0f, s = 0.0f;
            for (int dy = -p.h; dy <= p.h; ++dy) {
                const int sy = reflect(y + dy, src.rows);
                for (int dx = -p.h; dx <= p.h; ++dx) {
                    const int sx = reflect(x + dx, src.cols);
                    const float v = load(in, (static_cast<size_t>(sy) * src.cols + sx) * ch + c);
                    const int d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
                    const float space = expNeg(static_cast<float>(d2) * p.negInvSpace);
                    const float diff = i0 - v;
                    const float wi = space * expNeg(diff * diff * p.negInvRange);
                    w += wi;
                    s += wi * v;
                }
            }
            out[centreIndex] = store<T>(s, w, i0);
        }
    }
};

}  // namespace bilateral
}  // namespace gpu

// The row pass is compiled once per instruction set: BILATERAL_ROWS_NS names the copy.
#ifdef BILATERAL_ROWS_NS
#include "../../platform/HostIsa.h"
#if LUMO_NEON
#include <arm_neon.h>
#endif
#ifdef BILATERAL_ROWS_AVX2
#include <immintrin.h>
// Every function of the AVX2 copy carries the instruction set itself (GCC and clang both read the
// attribute); the rest of the program, inline functions of the headers included, keeps the base set.
#define BILATERAL_ROWS_TARGET __attribute__((target("avx2")))
#else
#define BILATERAL_ROWS_TARGET
#endif
namespace gpu {
namespace bilateral {
namespace BILATERAL_ROWS_NS {

// Rows [y0, y1) of the filter, writing the same bytes as PixelKernel: interior pixels run
// vectorised over the interleaved elements of a row in tiles, pixels whose window crosses
// the left or right edge run the pixel form. The window of at most kMaxWindow columns keeps
// the spatial weights on the stack.
constexpr int kMaxWindow = 31;
constexpr int kTile = 512;

// Weights and weighted sums of n elements for one window offset (the pixel form's steps, in its order).
template <class T>
BILATERAL_ROWS_TARGET inline void accumulateScalar(const T* src, const float* centre, float* w, float* s, int from,
                                                   int n, float sp, float nr) {
    for (int i = from; i < n; ++i) {
        const float v = static_cast<float>(src[i]);
        const float diff = centre[i] - v;
        const float wi = sp * expNeg(diff * diff * nr);
        w[i] += wi;
        s[i] += wi * v;
    }
}

#ifdef BILATERAL_ROWS_AVX2
// Eight elements at a time with the same operations: max/min keep the scalar clamps' results
// (not-a-number included), multiplications and additions stay separate (no fused forms).
BILATERAL_ROWS_TARGET inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
BILATERAL_ROWS_TARGET inline __m256 load8(const int32_t* p) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
BILATERAL_ROWS_TARGET inline __m256 load8(const uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

BILATERAL_ROWS_TARGET inline __m256 expNeg8(__m256 a) {
    a = _mm256_max_ps(a, _mm256_set1_ps(-87.0f));
    a = _mm256_min_ps(a, _mm256_setzero_ps());
    const __m256 t = _mm256_mul_ps(a, _mm256_set1_ps(1.44269504088896341f));
    const __m256 u = _mm256_add_ps(t, _mm256_set1_ps(0.5f));
    __m256i i = _mm256_cvttps_epi32(u);
    const __m256 above = _mm256_cmp_ps(_mm256_cvtepi32_ps(i), u, _CMP_GT_OQ);
    i = _mm256_add_epi32(i, _mm256_castps_si256(above));  // -1 where the truncation rounded up
    const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(i));
    __m256 p = _mm256_set1_ps(1.5403530393381606e-4f);
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(1.3333558146428443e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(9.6181291076284772e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(5.5504108664821580e-2f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(2.4022650695910071e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(6.9314718055994531e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(1.0f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(i, _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

template <class T>
BILATERAL_ROWS_TARGET inline void accumulate(const T* src, const float* centre, float* w, float* s, int n, float sp,
                                             float nr) {
    const __m256 vsp = _mm256_set1_ps(sp), vnr = _mm256_set1_ps(nr);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = load8(src + i);
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(centre + i), v);
        const __m256 wi = _mm256_mul_ps(vsp, expNeg8(_mm256_mul_ps(_mm256_mul_ps(diff, diff), vnr)));
        _mm256_storeu_ps(w + i, _mm256_add_ps(_mm256_loadu_ps(w + i), wi));
        _mm256_storeu_ps(s + i, _mm256_add_ps(_mm256_loadu_ps(s + i), _mm256_mul_ps(wi, v)));
    }
    accumulateScalar(src, centre, w, s, i, n, sp, nr);
}
#elif LUMO_NEON
// Four elements at a time with NEON (every aarch64 processor has it), the same operations:
// the clamps are selects on ordered comparisons as the scalar ones (not-a-number takes the
// bound), multiplications and additions stay separate.
inline float32x4_t load4(const float* p) { return vld1q_f32(p); }
inline float32x4_t load4(const int32_t* p) { return vcvtq_f32_s32(vld1q_s32(p)); }
inline float32x4_t load4(const uint16_t* p) { return vcvtq_f32_u32(vmovl_u16(vld1_u16(p))); }

inline float32x4_t expNeg4(float32x4_t a) {
    const float32x4_t low = vdupq_n_f32(-87.0f), zero = vdupq_n_f32(0.0f);
    a = vbslq_f32(vcgtq_f32(a, low), a, low);
    a = vbslq_f32(vcltq_f32(a, zero), a, zero);
    const float32x4_t t = vmulq_f32(a, vdupq_n_f32(1.44269504088896341f));
    const float32x4_t u = vaddq_f32(t, vdupq_n_f32(0.5f));
    int32x4_t i = vcvtq_s32_f32(u);  // toward zero
    i = vaddq_s32(i, vreinterpretq_s32_u32(vcgtq_f32(vcvtq_f32_s32(i), u)));  // -1 where it rounded up
    const float32x4_t f = vsubq_f32(t, vcvtq_f32_s32(i));
    float32x4_t p = vdupq_n_f32(1.5403530393381606e-4f);
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.3333558146428443e-3f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(9.6181291076284772e-3f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(5.5504108664821580e-2f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(2.4022650695910071e-1f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(6.9314718055994531e-1f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f));
    const int32x4_t bits = vshlq_n_s32(vaddq_s32(i, vdupq_n_s32(127)), 23);
    return vmulq_f32(p, vreinterpretq_f32_s32(bits));
}

template <class T>
inline void accumulate(const T* src, const float* centre, float* w, float* s, int n, float sp, float nr) {
    const float32x4_t vsp = vdupq_n_f32(sp), vnr = vdupq_n_f32(nr);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = load4(src + i);
        const float32x4_t diff = vsubq_f32(vld1q_f32(centre + i), v);
        const float32x4_t wi = vmulq_f32(vsp, expNeg4(vmulq_f32(vmulq_f32(diff, diff), vnr)));
        vst1q_f32(w + i, vaddq_f32(vld1q_f32(w + i), wi));
        vst1q_f32(s + i, vaddq_f32(vld1q_f32(s + i), vmulq_f32(wi, v)));
    }
    accumulateScalar(src, centre, w, s, i, n, sp, nr);
}
#else
template <class T>
BILATERAL_ROWS_TARGET inline void accumulate(const T* src, const float* centre, float* w, float* s, int n, float sp,
                                             float nr) {
    accumulateScalar(src, centre, w, s, 0, n, sp, nr);
}
#endif

template <class T>
BILATERAL_ROWS_TARGET void rows(const device::GMat& src, const device::GMat& dst, const Params& p, int y0, int y1) {
    const T* in = static_cast<const T*>(src.data);
    T* out = static_cast<T*>(dst.data);
    const int ch = src.channels, cols = src.cols, h = p.h;
    const PixelKernel<T> pixel{src, dst, p};
    const int width = 2 * h + 1;
    const bool interior = cols > 2 * h && width <= kMaxWindow;
    float space[kMaxWindow * kMaxWindow];
    const T* rowsIn[kMaxWindow];
    float w[kTile], s[kTile], centre[kTile];

    for (int y = y0; y < y1; ++y) {
        if (!interior) {
            for (int x = 0; x < cols; ++x) pixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
            continue;
        }
        for (int dy = -h; dy <= h; ++dy) {
            const int sy = reflect(y + dy, src.rows);
            rowsIn[dy + h] = in + static_cast<size_t>(sy) * cols * ch;
            for (int dx = -h; dx <= h; ++dx) {
                const int d2 = dx * dx + (y - sy) * (y - sy);
                space[(dy + h) * width + dx + h] = expNeg(static_cast<float>(d2) * p.negInvSpace);
            }
        }
        for (int x = 0; x < h; ++x) pixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
        for (int x = cols - h; x < cols; ++x) pixel(static_cast<unsigned>(x), static_cast<unsigned>(y));

        const T* centreRow = rowsIn[h];
        T* outRow = out + static_cast<size_t>(y) * cols * ch;
        const int begin = h * ch, end = (cols - h) * ch;  // interleaved elements of the interior
        for (int t0 = begin; t0 < end; t0 += kTile) {
            const int n = end - t0 < kTile ? end - t0 : kTile;
            for (int i = 0; i < n; ++i) {
                centre[i] = load(centreRow, static_cast<size_t>(t0 + i));
                w[i] = 0.0f;
                s[i] = 0.0f;
            }
            for (int dy = 0; dy < width; ++dy) {
                const T* r = rowsIn[dy];
                for (int dx = 0; dx < width; ++dx) {
                    const float sp = space[dy * width + dx];
                    const T* src0 = r + t0 + (dx - h) * ch;
                    accumulate(src0, centre, w, s, n, sp, p.negInvRange);
                }
            }
            for (int i = 0; i < n; ++i) outRow[t0 + i] = store<T>(s[i], w[i], centre[i]);
        }
    }
}

}  // namespace BILATERAL_ROWS_NS
}  // namespace bilateral
}  // namespace gpu
#undef BILATERAL_ROWS_TARGET
#endif
