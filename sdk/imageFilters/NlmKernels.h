// NlmKernels.h - NLM denoiser kernels: the window-mean work plane of one 16-bit plane, then each
// pixel replaced by the mean of its search window weighted by the closeness of the window means
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <cuda_model.h>

#include "FilterKernelCommon.h"

namespace filters {

constexpr float kLog2e = 1.442695f;

__host__ __device__ inline int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// 2^t for t <= 0 in plain float steps (no fused operations), so the scalar and vector rows give
// the same bits: t = n + f with n = floor(t + 0.5) and |f| <= 0.5, 2^f by a degree-6 polynomial
// (within 2 ulp, as the device's base-2 exponential), 2^n by the exponent field. 2^0 is exactly
// 1; below 2^-126 the result is 0.
__host__ __device__ inline float Exp2NonPositive(float t) {
    if (!(t > -126.0f)) return 0.0f;
    const float n = floorf(t + 0.5f);
    const float f = t - n;
    float p = 1.535336188319500e-4f;
    p = p * f + 1.339887440266574e-3f;
    p = p * f + 9.618437357674640e-3f;
    p = p * f + 5.550332471162809e-2f;
    p = p * f + 2.402264791363012e-1f;
    p = p * f + 6.931472028550421e-1f;
    p = p * f + 1.0f;
    const uint32_t bits = uint32_t(int(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return p * scale;
}

// A window's mean: its exact sum divided by `divisor` in float, truncated and limited to 65535.
template <class Acc>
__host__ __device__ inline uint16_t WindowMean(Acc sum, float divisor) {
    float q = float(sum) / divisor;
    q = q < 65535.0f ? q : 65535.0f;
    return uint16_t(uint32_t(q));
}

// Whether a window sum of (2b + 1)^2 16-bit samples fits 32 bits.
__host__ __device__ inline bool WindowSumFits32(int b) {
    const uint64_t side = uint64_t(2 * b + 1);
    return side * side * 65535u <= 0xFFFFFFFFull;
}

// Work row y: the sum of the (2b + 1) x (2b + 1) window of every pixel over clamped coordinates,
// divided by `divisor` in float, truncated and limited to 65535. Acc holds the exact sum.
template <class Acc>
__host__ __device__ inline void WindowMeanRow(const uint16_t* src, size_t pitchSamples, int width, int height, int y,
                                              int b, float divisor, uint16_t* out) {
    constexpr int kChunk = 512;
    Acc acc[kChunk];
    for (int x0 = 0; x0 < width; x0 += kChunk) {
        const int n = width - x0 < kChunk ? width - x0 : kChunk;
        for (int i = 0; i < n; ++i) acc[i] = 0;
        for (int dy = -b; dy <= b; ++dy) {
            const uint16_t* row = src + pitchSamples * size_t(ClampIndex(y + dy, height));
            // Sliding sum over the clamped columns of the chunk.
            Acc sum = 0;
            for (int dx = -b; dx <= b; ++dx) sum += row[ClampIndex(x0 + dx, width)];
            acc[0] += sum;
            for (int i = 1; i < n; ++i) {
                const int x = x0 + i;
                sum += Acc(row[ClampIndex(x + b, width)]);
                sum -= Acc(row[ClampIndex(x - 1 - b, width)]);
                acc[i] += sum;
            }
        }
        for (int i = 0; i < n; ++i) out[x0 + i] = WindowMean(acc[i], divisor);
    }
}

// One search-window tap of the scalar rows.
struct NlmSums {
    float weighted = 0.0f;
    float weights = 0.0f;
};

// Output x of row y by the scalar rule: taps over rows (outer) and columns (inner), clamped.
__host__ __device__ inline uint16_t NlmPixel(const uint16_t* src, size_t srcPitch, const uint16_t* work, int width,
                                             int height, int x, int y, int s, float k) {
    const float centre = float(work[size_t(y) * width + x]);
    NlmSums sums;
    for (int dy = -s; dy <= s; ++dy) {
        const int yy = ClampIndex(y + dy, height);
        const uint16_t* bRow = work + size_t(yy) * width;
        const uint16_t* sRow = src + srcPitch * yy;
        for (int dx = -s; dx <= s; ++dx) {
            const int xx = ClampIndex(x + dx, width);
            const float d = float(bRow[xx]) - centre;
            const float w = Exp2NonPositive(((-(d * d)) * k) * kLog2e);
            sums.weighted += w * float(sRow[xx]);
            sums.weights += w;
        }
    }
    float q = sums.weighted / sums.weights;
    q = q < 65535.0f ? q : 65535.0f;
    return uint16_t(uint32_t(q));
}

#if LUMO_ROW_X86
__attribute__((target("avx2"))) inline __m256 Exp2NonPositive8(__m256 t) {
    const __m256 live = _mm256_cmp_ps(t, _mm256_set1_ps(-126.0f), _CMP_GT_OQ);
    const __m256 n = _mm256_floor_ps(_mm256_add_ps(t, _mm256_set1_ps(0.5f)));
    const __m256 f = _mm256_sub_ps(t, n);
    __m256 p = _mm256_set1_ps(1.535336188319500e-4f);
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(1.339887440266574e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(9.618437357674640e-3f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(5.550332471162809e-2f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(2.402264791363012e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(6.931472028550421e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, f), _mm256_set1_ps(1.0f));
    // Lanes at or below -126 may hold any exponent here; they are zeroed below.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), live);
}

__attribute__((target("avx2"))) inline __m256 Load8AsFloat(const uint16_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Columns x0 .. x1 - 1 (all at least s from both edges) eight at a time; returns where it stopped.
__attribute__((target("avx2"))) inline int NlmRowAvx2(const uint16_t* src, size_t srcPitch, const uint16_t* work,
                                                      int width, int height, int y, int s, float k, uint16_t* out,
                                                      int x0, int x1) {
    const __m256 vk = _mm256_set1_ps(k);
    const __m256 vlog = _mm256_set1_ps(kLog2e);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 top = _mm256_set1_ps(65535.0f);
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256 centre = Load8AsFloat(work + size_t(y) * width + x);
        __m256 weighted = _mm256_setzero_ps();
        __m256 weights = _mm256_setzero_ps();
        for (int dy = -s; dy <= s; ++dy) {
            const int yy = ClampIndex(y + dy, height);
            const uint16_t* bRow = work + size_t(yy) * width + x;
            const uint16_t* sRow = src + srcPitch * yy + x;
            for (int dx = -s; dx <= s; ++dx) {
                const __m256 d = _mm256_sub_ps(Load8AsFloat(bRow + dx), centre);
                const __m256 t = _mm256_mul_ps(_mm256_mul_ps(_mm256_xor_ps(_mm256_mul_ps(d, d), sign), vk), vlog);
                const __m256 w = Exp2NonPositive8(t);
                weighted = _mm256_add_ps(weighted, _mm256_mul_ps(w, Load8AsFloat(sRow + dx)));
                weights = _mm256_add_ps(weights, w);
            }
        }
        const __m256 q = _mm256_min_ps(_mm256_div_ps(weighted, weights), top);
        const __m256i qi = _mm256_cvttps_epi32(q);
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(qi), _mm256_extracti128_si256(qi, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    }
    return x;
}
#endif

#if LUMO_ROW_NEON
// Exp2NonPositive on four lanes, in its steps (the floor, the polynomial's products and sums each
// rounded on its own, the exponent field).
inline float32x4_t Exp2NonPositive4(float32x4_t t) {
    const uint32x4_t live = vcgtq_f32(t, vdupq_n_f32(-126.0f));
    const float32x4_t n = vrndmq_f32(vaddq_f32(t, vdupq_n_f32(0.5f)));
    const float32x4_t f = vsubq_f32(t, n);
    float32x4_t p = vdupq_n_f32(1.535336188319500e-4f);
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.339887440266574e-3f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(9.618437357674640e-3f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(5.550332471162809e-2f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(2.402264791363012e-1f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(6.931472028550421e-1f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f));
    // Lanes at or below -126 (or NaN) may hold any exponent here; they are zeroed below.
    const int32x4_t e = vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23);
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vmulq_f32(p, vreinterpretq_f32_s32(e))), live));
}

// The weighted sums of four lanes over the search window, taps in the scalar rule's order.
inline void NlmTaps4(const uint16_t* src, size_t srcPitch, const uint16_t* work, int width, int height, int y, int s,
                     float32x4_t vk, int x, float32x4_t centre, float32x4_t& weighted, float32x4_t& weights) {
    const float32x4_t vlog = vdupq_n_f32(kLog2e);
    for (int dy = -s; dy <= s; ++dy) {
        const int yy = ClampIndex(y + dy, height);
        const uint16_t* bRow = work + size_t(yy) * width + x;
        const uint16_t* sRow = src + srcPitch * yy + x;
        for (int dx = -s; dx <= s; ++dx) {
            const float32x4_t d = vsubq_f32(vcvtq_f32_u32(vmovl_u16(vld1_u16(bRow + dx))), centre);
            const float32x4_t w = Exp2NonPositive4(vmulq_f32(vmulq_f32(vnegq_f32(vmulq_f32(d, d)), vk), vlog));
            weighted = vaddq_f32(weighted, vmulq_f32(w, vcvtq_f32_u32(vmovl_u16(vld1_u16(sRow + dx)))));
            weights = vaddq_f32(weights, w);
        }
    }
}

// q < 65535 ? q : 65535 (a NaN gives 65535), truncated.
inline uint16x4_t NlmResult4(float32x4_t weighted, float32x4_t weights) {
    const float32x4_t top = vdupq_n_f32(65535.0f);
    const float32x4_t q = vdivq_f32(weighted, weights);
    return vmovn_u32(vcvtq_u32_f32(vbslq_f32(vcltq_f32(q, top), q, top)));
}

// Columns x0 .. x1 - 1 (all at least s from both edges) eight at a time, as two independent
// halves of four; returns where it stopped.
inline int NlmRowNeon(const uint16_t* src, size_t srcPitch, const uint16_t* work, int width, int height, int y, int s,
                      float k, uint16_t* out, int x0, int x1) {
    const float32x4_t vk = vdupq_n_f32(k);
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const uint16x8_t c = vld1q_u16(work + size_t(y) * width + x);
        const float32x4_t centre0 = vcvtq_f32_u32(vmovl_u16(vget_low_u16(c)));
        const float32x4_t centre1 = vcvtq_f32_u32(vmovl_u16(vget_high_u16(c)));
        float32x4_t weighted0 = vdupq_n_f32(0.0f), weights0 = vdupq_n_f32(0.0f);
        float32x4_t weighted1 = vdupq_n_f32(0.0f), weights1 = vdupq_n_f32(0.0f);
        NlmTaps4(src, srcPitch, work, width, height, y, s, vk, x, centre0, weighted0, weights0);
        NlmTaps4(src, srcPitch, work, width, height, y, s, vk, x + 4, centre1, weighted1, weights1);
        vst1q_u16(out + x, vcombine_u16(NlmResult4(weighted0, weights0), NlmResult4(weighted1, weights1)));
    }
    return x;
}
#endif

// The rows' form on this host, asked once: AVX2 where the processor has it, NEON on aarch64.
inline RowIsa NlmRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), false, false);
    return isa;
}

// Output row y: with `vector` (the launch runs the vector form, NlmRowIsa) that form over the
// columns whose window stays inside, the scalar rule for the rest.
__host__ __device__ inline void NlmRow(const uint16_t* src, size_t srcPitch, const uint16_t* work, int width,
                                       int height, int y, int s, float k, uint16_t* out, bool vector) {
    int x = 0;
#if LUMO_ROW_X86
    if (vector && width > 2 * s) {
        for (; x < s; ++x) out[x] = NlmPixel(src, srcPitch, work, width, height, x, y, s, k);
        x = NlmRowAvx2(src, srcPitch, work, width, height, y, s, k, out, s, width - s);
    }
#elif LUMO_ROW_NEON
    if (vector && width > 2 * s) {
        for (; x < s; ++x) out[x] = NlmPixel(src, srcPitch, work, width, height, x, y, s, k);
        x = NlmRowNeon(src, srcPitch, work, width, height, y, s, k, out, s, width - s);
    }
#else
    (void)vector;
#endif
    for (; x < width; ++x) out[x] = NlmPixel(src, srcPitch, work, width, height, x, y, s, k);
}

}  // namespace filters

// The window means of one plane into the work plane (row stride = width).
struct GenerateBpqKernel {
    const uint16_t* src;
    unsigned srcPitch;  // samples
    int width;
    int height;
    uint16_t* work;
    int blurRadius;

    __host__ __device__ void operator()(unsigned y) const {
        const int b = blurRadius / 2;
        const float divisor = float(uint32_t(blurRadius) * uint32_t(blurRadius));
        uint16_t* out = work + size_t(y) * unsigned(width);
        // 32-bit sums while the largest window sum fits them.
        if (filters::WindowSumFits32(b))
            filters::WindowMeanRow<uint32_t>(src, srcPitch, width, height, int(y), b, divisor, out);
        else
            filters::WindowMeanRow<uint64_t>(src, srcPitch, width, height, int(y), b, divisor, out);
    }
};

// The weighted search-window mean of one plane.
struct NlmCustomKernel {
    const uint16_t* src;
    unsigned srcPitch;  // samples
    uint16_t* dst;
    unsigned dstPitch;  // samples
    int width;
    int height;
    float k;  // 1 / h^2
    int searchRadius;
    const uint16_t* work;
    bool vector;  // the vector rows (NlmRowIsa)

    __host__ __device__ void operator()(unsigned y) const {
        filters::NlmRow(src, srcPitch, work, width, height, int(y), searchRadius / 2, k, dst + size_t(dstPitch) * y,
                        vector);
    }
};

namespace filters {

// The GPU forms: blocks of Side x Side threads (16 x 16), one thread a pixel (x = Side blockIdx.x +
// threadIdx.x, y likewise); coordinates outside the image are clamped to it.

// The work plane (row stride = width): the mean of each pixel's (2b + 1)^2 window, b = blurRadius / 2,
// the sum divided by blurRadius^2; rows (outer) and columns (inner).
template <class Acc>
__device__ inline uint16_t WindowMeanAt(const uint16_t* src, unsigned srcPitch, int width, int height, int x, int y,
                                        int b, float divisor) {
    Acc sum = 0;
    for (int dy = -b; dy <= b; ++dy) {
        const uint16_t* row = src + size_t(srcPitch) * size_t(ClampIndex(y + dy, height));
        for (int dx = -b; dx <= b; ++dx) sum += row[ClampIndex(x + dx, width)];
    }
    return WindowMean(sum, divisor);
}

template <unsigned Side>
__global__ void __launch_bounds__(Side* Side)
    GenerateBpqGpu(const uint16_t* src, unsigned srcPitch, int width, int height, uint16_t* work, int blurRadius) {
    const int x = int(blockIdx.x * Side + threadIdx.x), y = int(blockIdx.y * Side + threadIdx.y);
    if (x >= width || y >= height) return;
    const int b = blurRadius / 2;
    const float divisor = float(uint32_t(blurRadius) * uint32_t(blurRadius));
    work[size_t(y) * unsigned(width) + unsigned(x)] =
        WindowSumFits32(b) ? WindowMeanAt<uint32_t>(src, srcPitch, width, height, x, y, b, divisor)
                           : WindowMeanAt<uint64_t>(src, srcPitch, width, height, x, y, b, divisor);
}

// The destination: each pixel the mean of its (2s + 1)^2 search window, s = searchRadius / 2,
// weighted by exp(-d^2 / h^2) of the difference d of the window means (NlmPixel).
template <unsigned Side>
__global__ void __launch_bounds__(Side* Side)
    NlmCustomGpu(const uint16_t* src, unsigned srcPitch, uint16_t* dst, unsigned dstPitch, int width, int height,
                 float filterCoefficient, int searchRadius, const uint16_t* work) {
    const int x = int(blockIdx.x * Side + threadIdx.x), y = int(blockIdx.y * Side + threadIdx.y);
    if (x >= width || y >= height) return;
    const float h2 = filterCoefficient * filterCoefficient;
    const float k = 1.0f / h2;
    dst[size_t(dstPitch) * unsigned(y) + unsigned(x)] =
        NlmPixel(src, srcPitch, work, width, height, x, y, searchRadius / 2, k);
}

}  // namespace filters
