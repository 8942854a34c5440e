// npp_filter.cpp - one-dimensional correlation filters (with and without border handling) and
// the separable Gaussian with a caller kernel: the fused CPU passes and the kernels
#include <cuda_model.h>

#include "npp_common.h"

#ifndef __CUDACC__
#include <vector>

#if LUMO_X86_64
#include <immintrin.h>
#endif
#if LUMO_NEON
#include <arm_neon.h>
#endif
#endif

using namespace nppcpu;

namespace {

// The kernels: a thread per output pixel in blocks of 32 x 8; every pixel sums its taps in order
// from zero in single precision, as the fused passes do.
constexpr int kMaxGaussTaps = 31;

// Without borders: dst(x, y) = sum over j of k[j] src(x, y - anchor + j).
__global__ void __launch_bounds__(256) column8Kernel(const Npp8u* src, long long srcStep, Npp8u* dst, long long dstStep,
                                                     int width, int height, const Npp32f* k, int mask, int anchor) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), y = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || y >= height) return;
    float acc = 0.f;
    for (int j = 0; j < mask; ++j) acc += k[j] * static_cast<float>(rowPtr(src, srcStep, y - anchor + j)[x]);
    rowPtr(dst, dstStep, y)[x] = saturate<Npp8u>(acc);
}

// Without borders: dst(x, y) = sum over j of k[j] src(x - anchor + j, y).
__global__ void __launch_bounds__(256) row8Kernel(const Npp8u* src, long long srcStep, Npp8u* dst, long long dstStep,
                                                  int width, int height, const Npp32f* k, int mask, int anchor) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), y = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || y >= height) return;
    const Npp8u* in = rowPtr(src, srcStep, y) + x - anchor;
    float acc = 0.f;
    for (int j = 0; j < mask; ++j) acc += k[j] * static_cast<float>(in[j]);
    rowPtr(dst, dstStep, y)[x] = saturate<Npp8u>(acc);
}

// The region at (ox, oy) of a srcW x srcH image, rows beyond the image replicated.
__global__ void __launch_bounds__(256)
    column16BorderKernel(const Npp16u* src, long long srcStep, int srcH, int ox, int oy, Npp16u* dst, long long dstStep,
                         int width, int height, const Npp32f* k, int mask, int anchor) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), y = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || y >= height) return;
    float acc = 0.f;
    for (int j = 0; j < mask; ++j)
        acc += k[j] *
               static_cast<float>(
                   rowPtr(src, srcStep, clampIndex(static_cast<long long>(oy) + y - anchor + j, 0, srcH - 1))[ox + x]);
    rowPtr(dst, dstStep, y)[x] = saturate<Npp16u>(acc);
}

// The region at (ox, oy) of a srcW x srcH image, columns beyond the image replicated.
__global__ void __launch_bounds__(256)
    row16BorderKernel(const Npp16u* src, long long srcStep, int srcW, int srcH, int ox, int oy, Npp16u* dst,
                      long long dstStep, int width, int height, const Npp32f* k, int mask, int anchor) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), y = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || y >= height) return;
    const Npp16u* in = rowPtr(src, srcStep, clampIndex(static_cast<long long>(oy) + y, 0, srcH - 1));
    float acc = 0.f;
    for (int j = 0; j < mask; ++j)
        acc += k[j] * static_cast<float>(in[clampIndex(static_cast<long long>(ox) - anchor + x + j, 0, srcW - 1)]);
    rowPtr(dst, dstStep, y)[x] = saturate<Npp16u>(acc);
}

// The separable Gaussian with replicated borders: each row of the block first takes the column pass
// of its 32 + 2r columns (reads clamped to the image) into shared memory, then each thread the row
// pass of its pixel from there. The taps go to shared memory first.
template <class T, int C>
__global__ void __launch_bounds__(256)
    gaussKernel(const T* src, long long srcStep, int srcW, int srcH, int ox, int oy, T* dst, long long dstStep,
                int width, int height, const Npp32f* k, int taps) {
    constexpr int kSpan = int(kBlockX) + kMaxGaussTaps - 1;
    __shared__ float weights[kMaxGaussTaps];
    __shared__ float line[kBlockY][kSpan * C];
    const int tx = int(threadIdx.x), ty = int(threadIdx.y);
    const int r = taps / 2;
    if (ty * int(kBlockX) + tx < taps) weights[ty * kBlockX + tx] = k[ty * kBlockX + tx];
    __syncthreads();
    const int x0 = int(blockIdx.x * kBlockX);
    const int y = int(blockIdx.y * kBlockY) + ty;
    if (y < height) {
        for (int i = tx; i < int(kBlockX) + 2 * r && x0 + i < width + 2 * r; i += kBlockX) {
            const int sx = clampIndex(static_cast<long long>(ox) + x0 + i - r, 0, srcW - 1);
            for (int c = 0; c < C; ++c) {
                float acc = 0.f;
                for (int j = 0; j < taps; ++j)
                    acc += weights[j] * static_cast<float>(rowPtr(src, srcStep,
                                                                  clampIndex(static_cast<long long>(oy) + y - r + j, 0,
                                                                             srcH - 1))[sx * C + c]);
                line[ty][i * C + c] = acc;
            }
        }
    }
    __syncthreads();
    const int x = x0 + tx;
    if (y >= height || x >= width) return;
    T* out = rowPtr(dst, dstStep, y);
    for (int c = 0; c < C; ++c) {
        float acc = 0.f;
        for (int j = 0; j < taps; ++j) acc += weights[j] * line[ty][(tx + j) * C + c];
        out[x * C + c] = saturate<T>(acc);
    }
}

// The taps, in device memory as NPP's are.
NppStatus checkKernel(const Npp32f* kernel, int mask, int anchor) {
    if (kernel == nullptr) return NPP_NULL_POINTER_ERROR;
    if (mask <= 0) return NPP_MASK_SIZE_ERROR;
    if (anchor < 0 || anchor >= mask) return NPP_ANCHOR_ERROR;
    if (!deviceSpan(kernel, 0, 1, static_cast<long long>(mask) * sizeof(Npp32f)))
        return NPP_CUDA_KERNEL_EXECUTION_ERROR;
    return NPP_SUCCESS;
}

#ifndef __CUDACC__
// A row of float accumulators per worker thread, grown once to the widest row seen.
float* scratch(int width) {
    thread_local std::vector<float> row;
    if (row.size() < static_cast<size_t>(width)) row.resize(static_cast<size_t>(width));
    return row.data();
}

// Without borders: every read stays where the caller put it.
//
// One output row of a one-dimensional correlation: tap j of pixel x reads in[j * stride + x].
// Each pixel sums its taps in order from zero in single precision (no fused multiply-add), so
// the vector form below writes the same bytes as this one at every width.
void correlateRow8Scalar(const Npp8u* in, long long stride, Npp8u* out, int width, const Npp32f* k, int mask) {
    float* __restrict acc = scratch(width);
    for (int x = 0; x < width; ++x) acc[x] = 0.f;
    for (int j = 0; j < mask; ++j) {
        const Npp8u* __restrict tap = in + j * stride;
        const float w = k[j];
        for (int x = 0; x < width; ++x) acc[x] += w * tap[x];
    }
    for (int x = 0; x < width; ++x) out[x] = saturate<Npp8u>(acc[x]);
}

#if LUMO_X86_64
__attribute__((target("avx2"))) inline __m256 load8(const Npp8u* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// saturate<Npp8u> on eight lanes: the same cap (NaN meets it too), truncation and clamps.
__attribute__((target("avx2"))) inline void store8(Npp8u* p, __m256 v) {
    v = _mm256_min_ps(v, _mm256_set1_ps(1e9f));
    __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
    i = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), _mm256_set1_epi32(255));
    const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

// Blocks of sixteen pixels stay in registers through all taps; the tail is the scalar form.
__attribute__((target("avx2"))) void correlateRow8Avx2(const Npp8u* in, long long stride, Npp8u* out, int width,
                                                       const Npp32f* k, int mask) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < mask; ++j) {
            const __m256 w = _mm256_set1_ps(k[j]);
            const Npp8u* p = in + j * stride + x;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, load8(p)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, load8(p + 8)));
        }
        store8(out + x, a0);
        store8(out + x + 8, a1);
    }
    for (; x + 8 <= width; x += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int j = 0; j < mask; ++j)
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(k[j]), load8(in + j * stride + x)));
        store8(out + x, a);
    }
    if (x < width) correlateRow8Scalar(in + x, stride, out + x, width - x, k, mask);
}

// The 16-bit taps: out[x] = saturate(sum over j of k[j] taps[j][x]), added in tap order from
// zero as the scalar loops do, sixteen and then eight pixels in registers. Returns where it
// stopped.
__attribute__((target("avx2"))) inline __m256 load16(const Npp16u* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) inline void store16(Npp16u* p, __m256 v) {
    v = _mm256_min_ps(v, _mm256_set1_ps(1e9f));  // a NaN becomes the limit, as in saturate
    __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
    i = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), _mm256_set1_epi32(65535));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)));
}

__attribute__((target("avx2"))) int correlate16Avx2(const Npp16u* const* taps, int mask, const Npp32f* k, Npp16u* out,
                                                    int x0, int x1) {
    int x = x0;
    for (; x + 16 <= x1; x += 16) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int j = 0; j < mask; ++j) {
            const __m256 w = _mm256_set1_ps(k[j]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, load16(taps[j] + x)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, load16(taps[j] + x + 8)));
        }
        store16(out + x, a0);
        store16(out + x + 8, a1);
    }
    for (; x + 8 <= x1; x += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int j = 0; j < mask; ++j) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(k[j]), load16(taps[j] + x)));
        store16(out + x, a);
    }
    return x;
}
#endif

#if LUMO_NEON
// NEON forms (every aarch64 processor has them): the same sums in registers, sixteen and then
// eight pixels at a time; saturate on four lanes as above (the cap met by NaN too, truncation,
// clamps).
inline uint16x4_t saturate4(float32x4_t v, int32x4_t top) {
    const float32x4_t cap = vdupq_n_f32(1e9f);
    v = vbslq_f32(vcltq_f32(v, cap), v, cap);
    int32x4_t i = vcvtq_s32_f32(vaddq_f32(v, vdupq_n_f32(0.5f)));
    i = vminq_s32(vmaxq_s32(i, vdupq_n_s32(0)), top);
    return vmovn_u32(vreinterpretq_u32_s32(i));
}

inline float32x4_t lanes(uint16x8_t v, int h) {
    return vcvtq_f32_u32(vmovl_u16(h ? vget_high_u16(v) : vget_low_u16(v)));
}

void correlateRow8Neon(const Npp8u* in, long long stride, Npp8u* out, int width, const Npp32f* k, int mask) {
    const int32x4_t top = vdupq_n_s32(255);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        float32x4_t a[4] = {vdupq_n_f32(0.f), vdupq_n_f32(0.f), vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
        for (int j = 0; j < mask; ++j) {
            const float32x4_t w = vdupq_n_f32(k[j]);
            const uint8x16_t p = vld1q_u8(in + j * stride + x);
            const uint16x8_t lo = vmovl_u8(vget_low_u8(p)), hi = vmovl_u8(vget_high_u8(p));
            a[0] = vaddq_f32(a[0], vmulq_f32(w, lanes(lo, 0)));
            a[1] = vaddq_f32(a[1], vmulq_f32(w, lanes(lo, 1)));
            a[2] = vaddq_f32(a[2], vmulq_f32(w, lanes(hi, 0)));
            a[3] = vaddq_f32(a[3], vmulq_f32(w, lanes(hi, 1)));
        }
        const uint16x8_t lo = vcombine_u16(saturate4(a[0], top), saturate4(a[1], top));
        const uint16x8_t hi = vcombine_u16(saturate4(a[2], top), saturate4(a[3], top));
        vst1q_u8(out + x, vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
    }
    for (; x + 8 <= width; x += 8) {
        float32x4_t a[2] = {vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
        for (int j = 0; j < mask; ++j) {
            const float32x4_t w = vdupq_n_f32(k[j]);
            const uint16x8_t p = vmovl_u8(vld1_u8(in + j * stride + x));
            a[0] = vaddq_f32(a[0], vmulq_f32(w, lanes(p, 0)));
            a[1] = vaddq_f32(a[1], vmulq_f32(w, lanes(p, 1)));
        }
        vst1_u8(out + x, vmovn_u16(vcombine_u16(saturate4(a[0], top), saturate4(a[1], top))));
    }
    if (x < width) correlateRow8Scalar(in + x, stride, out + x, width - x, k, mask);
}

int correlate16Neon(const Npp16u* const* taps, int mask, const Npp32f* k, Npp16u* out, int x0, int x1) {
    const int32x4_t top = vdupq_n_s32(65535);
    int x = x0;
    for (; x + 16 <= x1; x += 16) {
        float32x4_t a[4] = {vdupq_n_f32(0.f), vdupq_n_f32(0.f), vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
        for (int j = 0; j < mask; ++j) {
            const float32x4_t w = vdupq_n_f32(k[j]);
            const uint16x8_t lo = vld1q_u16(taps[j] + x), hi = vld1q_u16(taps[j] + x + 8);
            a[0] = vaddq_f32(a[0], vmulq_f32(w, lanes(lo, 0)));
            a[1] = vaddq_f32(a[1], vmulq_f32(w, lanes(lo, 1)));
            a[2] = vaddq_f32(a[2], vmulq_f32(w, lanes(hi, 0)));
            a[3] = vaddq_f32(a[3], vmulq_f32(w, lanes(hi, 1)));
        }
        vst1q_u16(out + x, vcombine_u16(saturate4(a[0], top), saturate4(a[1], top)));
        vst1q_u16(out + x + 8, vcombine_u16(saturate4(a[2], top), saturate4(a[3], top)));
    }
    for (; x + 8 <= x1; x += 8) {
        float32x4_t a[2] = {vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
        for (int j = 0; j < mask; ++j) {
            const float32x4_t w = vdupq_n_f32(k[j]);
            const uint16x8_t p = vld1q_u16(taps[j] + x);
            a[0] = vaddq_f32(a[0], vmulq_f32(w, lanes(p, 0)));
            a[1] = vaddq_f32(a[1], vmulq_f32(w, lanes(p, 1)));
        }
        vst1q_u16(out + x, vcombine_u16(saturate4(a[0], top), saturate4(a[1], top)));
    }
    return x;
}
#endif

// The form of the filters' rows, picked once at the first call.
RowForm filterForm() { return haveAvx2() ? RowForm::Avx2 : RowForm::Plain; }

// The vector form in form F, else nothing done (returns x0).
template <RowForm F>
int correlate16(const Npp16u* const* taps, int mask, const Npp32f* k, Npp16u* out, int x0, int x1) {
#if LUMO_X86_64
    if constexpr (F >= RowForm::Avx2) return correlate16Avx2(taps, mask, k, out, x0, x1);
#elif LUMO_NEON
    return correlate16Neon(taps, mask, k, out, x0, x1);
#endif
    (void)taps, (void)mask, (void)k, (void)out, (void)x1;
    return x0;
}

template <RowForm F>
void correlateRow8(const Npp8u* in, long long stride, Npp8u* out, int width, const Npp32f* k, int mask) {
#if LUMO_X86_64
    if constexpr (F >= RowForm::Avx2) return correlateRow8Avx2(in, stride, out, width, k, mask);
#elif LUMO_NEON
    return correlateRow8Neon(in, stride, out, width, k, mask);
#endif
    correlateRow8Scalar(in, stride, out, width, k, mask);
}

template <RowForm F>
struct ColumnNoBorder {
    const Npp8u* src;
    long long srcStep;
    Npp8u* dst;
    long long dstStep;
    int width;
    const Npp32f* k;
    int mask;
    int anchor;
    void operator()(unsigned y) const {
        const Npp8u* top = rowPtr(src, srcStep, static_cast<long long>(y) - anchor);
        correlateRow8<F>(top, srcStep, rowPtr(dst, dstStep, y), width, k, mask);
    }
};

template <RowForm F>
struct RowNoBorder {
    const Npp8u* src;
    long long srcStep;
    Npp8u* dst;
    long long dstStep;
    int width;
    const Npp32f* k;
    int mask;
    int anchor;
    void operator()(unsigned y) const {
        correlateRow8<F>(rowPtr(src, srcStep, y) - anchor, 1, rowPtr(dst, dstStep, y), width, k, mask);
    }
};

// With replicated borders of the whole source image; (ox, oy) is the region's offset.
template <RowForm F>
struct Column16Border {
    const Npp16u* src;
    long long srcStep;
    int srcW, srcH, ox, oy;
    Npp16u* dst;
    long long dstStep;
    int width;
    const Npp32f* k;
    int mask;
    int anchor;
    NPP_HOT_ROW void operator()(unsigned y) const {
        Npp16u* out = rowPtr(dst, dstStep, y);
        const Npp16u* rows[64];
        for (int j = 0; j < mask; ++j)
            rows[j] = rowPtr(src, srcStep, clampIndex(static_cast<long long>(oy) + y - anchor + j, 0, srcH - 1));
        // The region lies inside the image horizontally: columns need no clamping.
        const Npp16u* taps[64];
        for (int j = 0; j < mask; ++j) taps[j] = rows[j] + ox;
        const int done = correlate16<F>(taps, mask, k, out, 0, width);
        float* __restrict acc = scratch(width);
        Npp16u* __restrict o = out;
        for (int x = done; x < width; ++x) acc[x] = 0.f;
        for (int j = 0; j < mask; ++j) {
            const Npp16u* __restrict in = taps[j];
            const float w = k[j];
            for (int x = done; x < width; ++x) acc[x] += w * in[x];
        }
        for (int x = done; x < width; ++x) o[x] = saturate<Npp16u>(acc[x]);
    }
};

template <RowForm F>
struct Row16Border {
    const Npp16u* src;
    long long srcStep;
    int srcW, srcH, ox, oy;
    Npp16u* dst;
    long long dstStep;
    int width;
    const Npp32f* k;
    int mask;
    int anchor;
    NPP_HOT_ROW void operator()(unsigned y) const {
        const Npp16u* in = rowPtr(src, srcStep, clampIndex(static_cast<long long>(oy) + y, 0, srcH - 1));
        Npp16u* out = rowPtr(dst, dstStep, y);
        const int x0 = ox - anchor;
        float* __restrict acc = scratch(width);
        // Columns whose taps all lie inside the row run in the vector loop; the rest clamp.
        const int lo = x0 < 0 ? -x0 : 0;
        const int hiEnd = srcW - mask - x0 + 1;
        const int hi = hiEnd < width ? (hiEnd > lo ? hiEnd : lo) : width;
        const Npp16u* taps[64];
        for (int j = 0; j < mask; ++j) taps[j] = in + x0 + j;
        // The vector form writes its columns of [lo, hi) itself; the rest go through acc.
        const int done = correlate16<F>(taps, mask, k, out, lo, hi);
        for (int x = 0; x < width; ++x) acc[x] = 0.f;
        for (int j = 0; j < mask; ++j) {
            const float w = k[j];
            const Npp16u* __restrict tap = taps[j];
            for (int x = done; x < hi; ++x) acc[x] += w * tap[x];
        }
        for (int x = 0; x < width; ++x) {
            if (x >= lo && x < hi) continue;
            float a = 0.f;
            for (int j = 0; j < mask; ++j) a += k[j] * in[clampIndex(static_cast<long long>(x0) + x + j, 0, srcW - 1)];
            acc[x] = a;
        }
        for (int x = 0; x < width; ++x)
            if (x < lo || x >= done) out[x] = saturate<Npp16u>(acc[x]);
    }
};

// Separable Gaussian with replicated borders: per output row, the column pass into a row of
// floats (scratch kept per worker thread), then the row pass from it.
template <class T, int C>
struct GaussSeparable {
    const T* src;
    long long srcStep;
    int srcW, srcH, ox, oy;
    T* dst;
    long long dstStep;
    int width;
    const Npp32f* k;
    int taps;
    NPP_HOT_ROW void operator()(unsigned y) const {
        const int r = taps / 2;
        thread_local std::vector<float> line;
        const size_t need = static_cast<size_t>(width + 2 * r) * C;
        if (line.size() < need) line.resize(need);
        const T* rows[kMaxGaussTaps];
        for (int j = 0; j < taps; ++j)
            rows[j] = rowPtr(src, srcStep, clampIndex(static_cast<long long>(oy) + y - r + j, 0, srcH - 1));
        for (int i = 0; i < width + 2 * r; ++i) {
            const int sx = clampIndex(static_cast<long long>(ox) + i - r, 0, srcW - 1);
            for (int c = 0; c < C; ++c) {
                float acc = 0.f;
                for (int j = 0; j < taps; ++j) acc += k[j] * static_cast<float>(rows[j][sx * C + c]);
                line[static_cast<size_t>(i) * C + c] = acc;
            }
        }
        T* out = rowPtr(dst, dstStep, y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < C; ++c) {
                float acc = 0.f;
                for (int j = 0; j < taps; ++j) acc += k[j] * line[static_cast<size_t>(x + j) * C + c];
                out[x * C + c] = saturate<T>(acc);
            }
        }
    }
};

#endif  // !__CUDACC__

// Replicated borders only, and the region at `offset` inside the source image.
NppStatus checkBorderRegion(NppiBorderType border, NppiPoint offset, NppiSize roi, NppiSize srcSize) {
    if (border != NPP_BORDER_REPLICATE) return NPP_NOT_SUPPORTED_MODE_ERROR;
    if (offset.x < 0 || offset.y < 0 || static_cast<long long>(offset.x) + roi.width > srcSize.width ||
        static_cast<long long>(offset.y) + roi.height > srcSize.height)
        return NPP_SIZE_ERROR;
    return NPP_SUCCESS;
}

template <class T, int C>
NppStatus gaussAdvanced(const T* pSrc, Npp32s nSrcStep, NppiSize srcSize, NppiPoint offset, T* pDst, Npp32s nDstStep,
                        NppiSize roi, int taps, const Npp32f* kernel, NppiBorderType border) {
    NppStatus s = checkImage(pSrc, nSrcStep, srcSize.width, srcSize.height, C * sizeof(T));
    if (s != NPP_SUCCESS) return s;
    s = checkImage(pDst, nDstStep, roi.width, roi.height, C * sizeof(T));
    if (s != NPP_SUCCESS) return s;
    if (taps < 3 || taps % 2 == 0 || taps > kMaxGaussTaps) return NPP_MASK_SIZE_ERROR;
    s = checkKernel(kernel, taps, taps / 2);
    if (s != NPP_SUCCESS) return s;
    s = checkBorderRegion(border, offset, roi, srcSize);
    if (s != NPP_SUCCESS) return s;
#ifndef __CUDACC__
    if (cudacpu::hostPasses()) {
        GaussSeparable<T, C> g{pSrc, nSrcStep, srcSize.width, srcSize.height, offset.x, offset.y,
                               pDst, nDstStep, roi.width,     kernel,         taps};
        return runRows(static_cast<unsigned>(roi.height), g);
    }
#endif
    return launchStatus(cudacpu::launchKernel(&gaussKernel<T, C>, pixelGrid(roi.width, roi.height), pixelBlock(), 0,
                                              stream(), pSrc, static_cast<long long>(nSrcStep), srcSize.width,
                                              srcSize.height, offset.x, offset.y, pDst,
                                              static_cast<long long>(nDstStep), roi.width, roi.height, kernel, taps));
}

template <bool Column>
NppStatus filter16Border(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize srcSize, NppiPoint offset, Npp16u* pDst,
                         Npp32s nDstStep, NppiSize roi, const Npp32f* kernel, Npp32s mask, Npp32s anchor,
                         NppiBorderType border) {
    NppStatus s = checkImage(pSrc, nSrcStep, srcSize.width, srcSize.height, 2);
    if (s != NPP_SUCCESS) return s;
    s = checkImage(pDst, nDstStep, roi.width, roi.height, 2);
    if (s != NPP_SUCCESS) return s;
    if (mask > 64) return NPP_MASK_SIZE_ERROR;
    s = checkKernel(kernel, mask, anchor);
    if (s != NPP_SUCCESS) return s;
    s = checkBorderRegion(border, offset, roi, srcSize);
    if (s != NPP_SUCCESS) return s;
#ifndef __CUDACC__
    if (cudacpu::hostPasses())
        return withRowForm<RowForm::Avx2>(filterForm(), [&](auto form) {
            constexpr RowForm F = decltype(form)::value;
            if (Column)
                return runRows(static_cast<unsigned>(roi.height),
                               Column16Border<F>{pSrc, nSrcStep, srcSize.width, srcSize.height, offset.x, offset.y,
                                                 pDst, nDstStep, roi.width, kernel, mask, anchor});
            return runRows(static_cast<unsigned>(roi.height),
                           Row16Border<F>{pSrc, nSrcStep, srcSize.width, srcSize.height, offset.x, offset.y, pDst,
                                          nDstStep, roi.width, kernel, mask, anchor});
        });
#endif
    const dim3 grid = pixelGrid(roi.width, roi.height);
    if (Column)
        return launchStatus(cudacpu::launchKernel(&column16BorderKernel, grid, pixelBlock(), 0, stream(), pSrc,
                                                  static_cast<long long>(nSrcStep), srcSize.height, offset.x, offset.y,
                                                  pDst, static_cast<long long>(nDstStep), roi.width, roi.height, kernel,
                                                  mask, anchor));
    return launchStatus(cudacpu::launchKernel(&row16BorderKernel, grid, pixelBlock(), 0, stream(), pSrc,
                                              static_cast<long long>(nSrcStep), srcSize.width, srcSize.height, offset.x,
                                              offset.y, pDst, static_cast<long long>(nDstStep), roi.width, roi.height,
                                              kernel, mask, anchor));
}

}  // namespace

NppStatus nppiFilterGaussAdvancedBorder_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                               NppiPoint oSrcOffset, Npp8u* pDst, Npp32s nDstStep, NppiSize oSizeROI,
                                               int nFilterTaps, const Npp32f* pFilterTaps, NppiBorderType eBorderType) {
    return gaussAdvanced<Npp8u, 1>(pSrc, nSrcStep, oSrcSize, oSrcOffset, pDst, nDstStep, oSizeROI, nFilterTaps,
                                   pFilterTaps, eBorderType);
}

NppStatus nppiFilterGaussAdvancedBorder_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                NppiPoint oSrcOffset, Npp16u* pDst, Npp32s nDstStep, NppiSize oSizeROI,
                                                int nFilterTaps, const Npp32f* pFilterTaps,
                                                NppiBorderType eBorderType) {
    return gaussAdvanced<Npp16u, 1>(pSrc, nSrcStep, oSrcSize, oSrcOffset, pDst, nDstStep, oSizeROI, nFilterTaps,
                                    pFilterTaps, eBorderType);
}

NppStatus nppiFilterGaussAdvancedBorder_8u_C3R(const Npp8u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                               NppiPoint oSrcOffset, Npp8u* pDst, Npp32s nDstStep, NppiSize oSizeROI,
                                               int nFilterTaps, const Npp32f* pFilterTaps, NppiBorderType eBorderType) {
    return gaussAdvanced<Npp8u, 3>(pSrc, nSrcStep, oSrcSize, oSrcOffset, pDst, nDstStep, oSizeROI, nFilterTaps,
                                   pFilterTaps, eBorderType);
}

NppStatus nppiFilterColumn32f_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, Npp8u* pDst, Npp32s nDstStep, NppiSize oROI,
                                     const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor) {
    NppStatus s = checkKernel(pKernel, nMaskSize, nAnchor);
    if (s != NPP_SUCCESS) return s;
    s = checkImage(pDst, nDstStep, oROI.width, oROI.height, 1);
    if (s != NPP_SUCCESS) return s;
    if (pSrc == nullptr) return NPP_NULL_POINTER_ERROR;
    if (nSrcStep < oROI.width) return NPP_STEP_ERROR;
    // Rows from y - anchor to y - anchor + mask - 1 are read.
    const Npp8u* first = pSrc - static_cast<long long>(nAnchor) * nSrcStep;
    if (!deviceSpan(first, nSrcStep, static_cast<long long>(oROI.height) + nMaskSize - 1, oROI.width))
        return NPP_CUDA_KERNEL_EXECUTION_ERROR;
#ifndef __CUDACC__
    if (cudacpu::hostPasses())
        return withRowForm<RowForm::Avx2>(filterForm(), [&](auto form) {
            ColumnNoBorder<decltype(form)::value> k{pSrc,       nSrcStep, pDst,      nDstStep,
                                                    oROI.width, pKernel,  nMaskSize, nAnchor};
            return runRows(static_cast<unsigned>(oROI.height), k);
        });
#endif
    return launchStatus(cudacpu::launchKernel(&column8Kernel, pixelGrid(oROI.width, oROI.height), pixelBlock(), 0,
                                              stream(), pSrc, static_cast<long long>(nSrcStep), pDst,
                                              static_cast<long long>(nDstStep), oROI.width, oROI.height, pKernel,
                                              nMaskSize, nAnchor));
}

NppStatus nppiFilterRow32f_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, Npp8u* pDst, Npp32s nDstStep, NppiSize oROI,
                                  const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor) {
    NppStatus s = checkKernel(pKernel, nMaskSize, nAnchor);
    if (s != NPP_SUCCESS) return s;
    s = checkImage(pDst, nDstStep, oROI.width, oROI.height, 1);
    if (s != NPP_SUCCESS) return s;
    if (pSrc == nullptr) return NPP_NULL_POINTER_ERROR;
    if (nSrcStep < oROI.width) return NPP_STEP_ERROR;
    if (!deviceSpan(pSrc - nAnchor, nSrcStep, oROI.height, static_cast<long long>(oROI.width) + nMaskSize - 1))
        return NPP_CUDA_KERNEL_EXECUTION_ERROR;
#ifndef __CUDACC__
    if (cudacpu::hostPasses())
        return withRowForm<RowForm::Avx2>(filterForm(), [&](auto form) {
            RowNoBorder<decltype(form)::value> k{pSrc,       nSrcStep, pDst,      nDstStep,
                                                 oROI.width, pKernel,  nMaskSize, nAnchor};
            return runRows(static_cast<unsigned>(oROI.height), k);
        });
#endif
    return launchStatus(cudacpu::launchKernel(&row8Kernel, pixelGrid(oROI.width, oROI.height), pixelBlock(), 0,
                                              stream(), pSrc, static_cast<long long>(nSrcStep), pDst,
                                              static_cast<long long>(nDstStep), oROI.width, oROI.height, pKernel,
                                              nMaskSize, nAnchor));
}

NppStatus nppiFilterColumnBorder32f_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                            NppiPoint oSrcOffset, Npp16u* pDst, Npp32s nDstStep, NppiSize oSizeROI,
                                            const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor,
                                            NppiBorderType eBorderType) {
    return filter16Border<true>(pSrc, nSrcStep, oSrcSize, oSrcOffset, pDst, nDstStep, oSizeROI, pKernel, nMaskSize,
                                nAnchor, eBorderType);
}

NppStatus nppiFilterRowBorder32f_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize, NppiPoint oSrcOffset,
                                         Npp16u* pDst, Npp32s nDstStep, NppiSize oSizeROI, const Npp32f* pKernel,
                                         Npp32s nMaskSize, Npp32s nAnchor, NppiBorderType eBorderType) {
    return filter16Border<false>(pSrc, nSrcStep, oSrcSize, oSrcOffset, pDst, nDstStep, oSizeROI, pKernel, nMaskSize,
                                 nAnchor, eBorderType);
}
