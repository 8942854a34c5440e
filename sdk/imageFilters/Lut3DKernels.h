// Lut3DKernels.h - three-dimensional table kernels: each pixel samples three float CUDA arrays
// through texture objects with linear (trilinear) filtering, clamped and unnormalised coordinates
// with texel centres at +0.5. On the GPU the texture unit blends with 8-bit fixed-point fractions;
// the CPU device layer blends with exact float weights, and this filter keeps those (its results
// may differ from the GPU's by a fraction of a step between nodes).
#pragma once

#include <cstdint>
#include <type_traits>

#include "ColorSaturationKernels.h"
#include "FilterKernelCommon.h"
#include "FilterPasses.h"

namespace filters {

struct Lut3DScale {
    float s1, s2, s3;  // hue (or B), saturation (or G), value (or R) axis scales
};

// The staged form: the three tables through their texture objects.
struct Lut3DTextures {
    cudaTextureObject_t t1, t2, t3;
    LUMO_DEVICE_ONLY void operator()(float x, float y, float z, float* out) const {
        out[0] = tex3D<float>(t1, x, y, z);
        out[1] = tex3D<float>(t2, x, y, z);
        out[2] = tex3D<float>(t3, x, y, z);
    }
};

// The fused CPU form: linear copies of the three tables (width nx innermost, then ny, then nz)
// sampled with the texture unit's rule as the device layer computes it: texel centres at +0.5,
// clamped addressing, the eight corners blended with float weights in the same order, so it
// gives the texture path's bits while finding the corners and weights once for all three tables.
struct Lut3DLinear {
    const float* t1;
    const float* t2;
    const float* t3;
    int nx, ny, nz;
    const float* t12 = nullptr;  // t1 and t2 interleaved entry by entry, or null
    __host__ __device__ static float Sane(float v) {
        if (!(v > -1.0e9f)) return -1.0e9f;
        if (!(v < 1.0e9f)) return 1.0e9f;
        return v;
    }
    __host__ __device__ void operator()(float x, float y, float z, float* out) const {
        const float u[3] = {Sane(x), Sane(y), Sane(z)};
        const int n[3] = {nx, ny, nz};
        int i0[3];
        float a[3];
        for (int d = 0; d < 3; ++d) {
            const float b = u[d] - 0.5f;
            const float f = floorf(b);
            i0[d] = int(f);
            a[d] = b - f;
        }
        int lo[3], hi[3];
        for (int d = 0; d < 3; ++d) {
            lo[d] = i0[d] < 0 ? 0 : (i0[d] >= n[d] ? n[d] - 1 : i0[d]);
            hi[d] = i0[d] + 1 < 0 ? 0 : (i0[d] + 1 >= n[d] ? n[d] - 1 : i0[d] + 1);
        }
        float acc0 = 0.0f, acc1 = 0.0f, acc2 = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const int bx = k & 1, by = (k >> 1) & 1, bz = (k >> 2) & 1;
            float w = 1.0f;
            w *= bx ? a[0] : 1.0f - a[0];
            w *= by ? a[1] : 1.0f - a[1];
            w *= bz ? a[2] : 1.0f - a[2];
            const size_t o = (size_t(bz ? hi[2] : lo[2]) * size_t(ny) + size_t(by ? hi[1] : lo[1])) * size_t(nx) +
                             size_t(bx ? hi[0] : lo[0]);
            acc0 += w * t1[o];
            acc1 += w * t2[o];
            acc2 += w * t3[o];
        }
        out[0] = acc0;
        out[1] = acc1;
        out[2] = acc2;
    }
};

// Type 29: the three tables at (R s + 0.5, G s + 0.5, B s + 0.5), each value rounded to a sample.
template <unsigned Bits, class Sampler>
__host__ __device__ inline void Lut3DRgbPixel(const Sampler& sample, Lut3DScale s, uint32_t& r, uint32_t& g,
                                              uint32_t& b) {
    constexpr float top = float((1u << Bits) - 1u);
    const float x = float(r) * s.s3 + 0.5f;
    const float y = float(g) * s.s2 + 0.5f;
    const float z = float(b) * s.s1 + 0.5f;
    float v[3];
    sample(x, y, z, v);
    r = uint32_t(RoundSaturate(v[0], top));
    g = uint32_t(RoundSaturate(v[1], top));
    b = uint32_t(RoundSaturate(v[2], top));
}

// Type 28: hexcone HSV of the pixel; hue shift added, saturation and value multiplied by the
// tables at (value, saturation, hue); the 2-D variant reads the single value node.
template <unsigned Bits, bool TwoD, class Sampler>
__host__ __device__ inline void Lut3DHsvPixel(const Sampler& sample, Lut3DScale s, uint32_t& r, uint32_t& g,
                                              uint32_t& b) {
    constexpr float in = 1.0f / float(1u << Bits);
    constexpr float out = float(1u << Bits);
    constexpr float top = float((1u << Bits) - 1u);
    float h, sat, val;
    RgbToHsx<false>(float(r) * in, float(g) * in, float(b) * in, h, sat, val);
    float hue = 360.0f * h;
    hue = hue < 360.0f ? hue : 0.0f;
    const float x = TwoD ? 0.0f : val * s.s3 + 0.5f;
    const float y = sat * s.s2 + 0.5f;
    const float z = hue * s.s1 + 0.5f;
    float v[3];
    sample(x, y, z, v);
    const float dh = v[0], ks = v[1], kv = v[2];
    hue = hue + dh;
    hue = hue - 360.0f * floorf(hue / 360.0f);
    const float s2 = Clamp01(sat * ks);
    const float v2 = Clamp01(val * kv);
    float ro, go, bo;
    HsxToRgb<false>(hue, s2, v2, ro, go, bo);
    r = uint32_t(RoundSaturate(ro * out, top));
    g = uint32_t(RoundSaturate(go * out, top));
    b = uint32_t(RoundSaturate(bo * out, top));
}

template <unsigned Bits, bool Hsv, bool TwoD, class Sampler>
LUMO_ROW_SIMD inline void Lut3DRow(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                   const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                   uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned width,
                                   const Sampler& sampler, Lut3DScale scale) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t r = sr[x], g = sg[x], b = sb[x];
        if constexpr (Hsv)
            Lut3DHsvPixel<Bits, TwoD>(sampler, scale, r, g, b);
        else
            Lut3DRgbPixel<Bits>(sampler, scale, r, g, b);
        dr[x] = uint16_t(r);
        dg[x] = uint16_t(g);
        db[x] = uint16_t(b);
    }
}

#if LUMO_ROW_X86
// AVX2 form of the RGB cube on linear tables: eight pixels a step, corners and weights as the
// scalar sampler computes them (same operations in the same order), values gathered from the
// three tables. Returns where it stopped.
template <unsigned Bits>
__attribute__((target("avx2"))) inline unsigned Lut3DRgbRowAvx2(const uint16_t* sr, const uint16_t* sg,
                                                                const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                uint16_t* db, unsigned width, const Lut3DLinear& t,
                                                                Lut3DScale scale) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 top = _mm256_set1_ps(float((1u << Bits) - 1u)), zero = _mm256_setzero_ps();
    const __m256 sc[3] = {_mm256_set1_ps(scale.s3), _mm256_set1_ps(scale.s2), _mm256_set1_ps(scale.s1)};
    const __m256i nmax[3] = {_mm256_set1_epi32(t.nx - 1), _mm256_set1_epi32(t.ny - 1), _mm256_set1_epi32(t.nz - 1)};
    const __m256i nx = _mm256_set1_epi32(t.nx), ny = _mm256_set1_epi32(t.ny);
    const __m256i izero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i lo[3], hi[3];
        __m256 a[3];
        for (int d = 0; d < 3; ++d) {
            const __m256 v = _mm256_cvtepi32_ps(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[d] + x))));
            const __m256 u = _mm256_add_ps(_mm256_mul_ps(v, sc[d]), half);
            const __m256 b = _mm256_sub_ps(u, half);
            const __m256 f = _mm256_floor_ps(b);
            const __m256i i0 = _mm256_cvttps_epi32(f);
            a[d] = _mm256_sub_ps(b, f);
            lo[d] = _mm256_min_epi32(_mm256_max_epi32(i0, izero), nmax[d]);
            hi[d] = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(i0, ione), izero), nmax[d]);
        }
        const __m256 na[3] = {_mm256_sub_ps(one, a[0]), _mm256_sub_ps(one, a[1]), _mm256_sub_ps(one, a[2])};
        __m256 acc[3] = {zero, zero, zero};
        for (int k = 0; k < 8; ++k) {
            const int bx = k & 1, by = (k >> 1) & 1, bz = (k >> 2) & 1;
            const __m256 w = _mm256_mul_ps(_mm256_mul_ps(bx ? a[0] : na[0], by ? a[1] : na[1]), bz ? a[2] : na[2]);
            const __m256i o = _mm256_add_epi32(
                _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(bz ? hi[2] : lo[2], ny), by ? hi[1] : lo[1]),
                                   nx),
                bx ? hi[0] : lo[0]);
            acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(w, _mm256_i32gather_ps(t.t1, o, 4)));
            acc[1] = _mm256_add_ps(acc[1], _mm256_mul_ps(w, _mm256_i32gather_ps(t.t2, o, 4)));
            acc[2] = _mm256_add_ps(acc[2], _mm256_mul_ps(w, _mm256_i32gather_ps(t.t3, o, 4)));
        }
        for (int c = 0; c < 3; ++c) {
            // v + 0.5 limited to [0, top] (a NaN gives 0), truncated.
            __m256 v = _mm256_add_ps(acc[c], half);
            v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            v = _mm256_min_ps(v, top);
            const __m256i q = _mm256_cvttps_epi32(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[c] + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
    }
    return x;
}

// AVX-512 form of the same: sixteen pixels a step; each axis's node offsets are scaled once, the
// products of the x and y weights are shared by the two z planes (w = (wx wy) wz as the scalar
// sampler multiplies), and with the interleaved copy one 64-bit gather reads the first two tables. Products and sums stay apart (the AVX-512 target offers fused
// multiply-adds, which would round differently); GCC 12 takes the placeholder operands of its
// AVX-512 intrinsic headers for uninitialised reads. Returns where it stopped.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <unsigned Bits>
__attribute__((target("avx512f"))) inline unsigned Lut3DRgbRowAvx512(const uint16_t* sr, const uint16_t* sg,
                                                                     const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                     uint16_t* db, unsigned width,
                                                                     const Lut3DLinear& t, Lut3DScale scale) {
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 top = _mm512_set1_ps(float((1u << Bits) - 1u)), zero = _mm512_setzero_ps();
    const __m512 sc[3] = {_mm512_set1_ps(scale.s3), _mm512_set1_ps(scale.s2), _mm512_set1_ps(scale.s1)};
    const __m512i nmax[3] = {_mm512_set1_epi32(t.nx - 1), _mm512_set1_epi32(t.ny - 1), _mm512_set1_epi32(t.nz - 1)};
    // Offsets of one step along each axis, in table entries.
    const __m512i stride[3] = {_mm512_set1_epi32(1), _mm512_set1_epi32(t.nx), _mm512_set1_epi32(t.nx * t.ny)};
    const __m512i izero = _mm512_setzero_si512(), ione = _mm512_set1_epi32(1);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_add_epi32(even, ione);
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        __m512i lo[3], hi[3];
        __m512 a[3], na[3];
        for (int d = 0; d < 3; ++d) {
            const __m512 v = _mm512_cvtepi32_ps(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[d] + x))));
            const __m512 u = _mm512_add_ps(_mm512_mul_ps(v, sc[d]), half);
            const __m512 b = _mm512_sub_ps(u, half);
            const __m512 f = _mm512_roundscale_ps(b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __m512i i0 = _mm512_cvttps_epi32(f);
            a[d] = _mm512_sub_ps(b, f);
            na[d] = _mm512_sub_ps(one, a[d]);
            const __m512i l = _mm512_min_epi32(_mm512_max_epi32(i0, izero), nmax[d]);
            const __m512i h = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(i0, ione), izero), nmax[d]);
            lo[d] = d == 0 ? l : _mm512_mullo_epi32(l, stride[d]);
            hi[d] = d == 0 ? h : _mm512_mullo_epi32(h, stride[d]);
        }
        const __m512 wxy[4] = {_mm512_mul_ps(na[0], na[1]), _mm512_mul_ps(a[0], na[1]), _mm512_mul_ps(na[0], a[1]),
                               _mm512_mul_ps(a[0], a[1])};
        const __m512i oxy[4] = {_mm512_add_epi32(lo[1], lo[0]), _mm512_add_epi32(lo[1], hi[0]),
                                _mm512_add_epi32(hi[1], lo[0]), _mm512_add_epi32(hi[1], hi[0])};
        __m512 acc[3] = {zero, zero, zero};
        for (int k = 0; k < 8; ++k) {
            const int bz = (k >> 2) & 1;
            const __m512 w = _mm512_mul_ps(wxy[k & 3], bz ? a[2] : na[2]);
            const __m512i o = _mm512_add_epi32(bz ? hi[2] : lo[2], oxy[k & 3]);
            __m512 v1, v2;
            if (t.t12 != nullptr) {
                // One 64-bit gather brings a node's first two values.
                const __m512 p0 = _mm512_castpd_ps(_mm512_i32gather_pd(_mm512_castsi512_si256(o), t.t12, 8));
                const __m512 p1 = _mm512_castpd_ps(_mm512_i32gather_pd(_mm512_extracti64x4_epi64(o, 1), t.t12, 8));
                v1 = _mm512_permutex2var_ps(p0, even, p1);
                v2 = _mm512_permutex2var_ps(p0, odd, p1);
            } else {
                v1 = _mm512_i32gather_ps(o, t.t1, 4);
                v2 = _mm512_i32gather_ps(o, t.t2, 4);
            }
            acc[0] = _mm512_add_ps(acc[0], _mm512_mul_ps(w, v1));
            acc[1] = _mm512_add_ps(acc[1], _mm512_mul_ps(w, v2));
            acc[2] = _mm512_add_ps(acc[2], _mm512_mul_ps(w, _mm512_i32gather_ps(o, t.t3, 4)));
        }
        for (int c = 0; c < 3; ++c) {
            // v + 0.5 limited to [0, top] (a NaN gives 0), truncated.
            __m512 v = _mm512_add_ps(acc[c], half);
            v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), v);
            v = _mm512_min_ps(v, top);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[c] + x), _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(v)));
        }
    }
    return x;
}
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

template <unsigned Bits, bool Hsv, bool TwoD, class Sampler>
__host__ __device__ inline void Lut3DRowBest(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                         uint16_t* db, unsigned width, const Sampler& sampler, Lut3DScale scale) {
    unsigned x = 0;
#if LUMO_ROW_X86
    if constexpr (!Hsv && std::is_same_v<Sampler, Lut3DLinear>) {
        if (UseVectorRows()) {
            if (HostHasAvx512()) x = Lut3DRgbRowAvx512<Bits>(sr, sg, sb, dr, dg, db, width, sampler, scale);
            if (HostHasAvx2())
                x += Lut3DRgbRowAvx2<Bits>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x, sampler, scale);
        }
    }
#endif
    Lut3DRow<Bits, Hsv, TwoD>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x, sampler, scale);
}

}  // namespace filters

// One row of the three planes (two 16-bit samples a word).
template <unsigned Bits, bool Hsv, bool TwoD, class Sampler>
struct Lut3dSubKernel {
    const uint32_t* srcR;
    const uint32_t* srcG;
    const uint32_t* srcB;
    unsigned srcPitch;  // words
    uint32_t* dstR;
    uint32_t* dstG;
    uint32_t* dstB;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    Sampler sampler;
    filters::Lut3DScale scale;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        const uint16_t* sr = reinterpret_cast<const uint16_t*>(srcR + so);
        const uint16_t* sg = reinterpret_cast<const uint16_t*>(srcG + so);
        const uint16_t* sb = reinterpret_cast<const uint16_t*>(srcB + so);
        uint16_t* dr = reinterpret_cast<uint16_t*>(dstR + dO);
        uint16_t* dg = reinterpret_cast<uint16_t*>(dstG + dO);
        uint16_t* db = reinterpret_cast<uint16_t*>(dstB + dO);
        filters::Lut3DRowBest<Bits, Hsv, TwoD>(sr, sg, sb, dr, dg, db, width, sampler, scale);
    }
};
