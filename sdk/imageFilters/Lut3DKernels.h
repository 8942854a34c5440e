// Lut3DKernels.h - three-dimensional table kernels: each pixel samples three float CUDA arrays
// through texture objects with linear (trilinear) filtering, clamped and unnormalised coordinates
// with texel centres at +0.5. The blend weights are the texture unit's: the fractions in 9-bit
// fixed point with 8 fractional bits (Lut3DWeight), in every form below, so the CPU forms and a
// device give the same results. The blend is the trilinear polynomial of the cell, evaluated by
// fused multiply-adds along z, then x, then y (the device layer's order), in every form below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include <cuda_model.h>

#include "ColorSaturationKernels.h"
#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core_common/VectorIsa.h"

namespace filters {

// A fraction as the texture unit's blend weight: rounded to the nearest 1/256 (ties to even).
// f * 256 is exact, so the vector forms' round-to-nearest gives the same weight.
__host__ __device__ inline float Lut3DWeight(float f) { return rintf(f * 256.0f) * (1.0f / 256.0f); }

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

// The rows of the fused form (Lut3DLinearRow below) are also compiled for processors with fused
// multiply-adds, which the sampler's blend uses (elsewhere they are library calls); the sampler
// is inlined into them. Everything here keeps its other operations unfused, as in every form.
#if defined(__CUDACC__)
#define LUMO_LUT3D_ROW __host__ __device__
#define LUMO_LUT3D_INLINE
#elif LUMO_X86_CLONES
#define LUMO_LUT3D_ROW __attribute__((target_clones("arch=x86-64-v3", "default")))
#define LUMO_LUT3D_INLINE __attribute__((always_inline))
#else
#define LUMO_LUT3D_ROW
#define LUMO_LUT3D_INLINE
#endif
#ifndef __CUDACC__
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

// The trilinear polynomial of a cell from its eight nodes tZYX (x innermost): k = {c000, cx, cy,
// cxy, cz, cxz, cyz, cxyz}, each coefficient by these differences in this order (the device
// layer's 3-D sampler computes the same).
__host__ __device__ inline void Lut3DCoefficients(float t000, float t001, float t010, float t011, float t100,
                                                  float t101, float t110, float t111, float* k) {
    k[0] = t000;
    k[1] = t001 - t000;
    k[2] = t010 - t000;
    k[3] = (t011 - t010) - k[1];
    k[4] = t100 - t000;
    k[5] = (t101 - t100) - k[1];
    k[6] = (t110 - t100) - k[2];
    k[7] = ((t111 - t110) - (t101 - t100)) - k[3];
}

// The polynomial at fractions (x, y, z): four fused multiply-adds along z, two along x, one along y.
LUMO_LUT3D_INLINE __host__ __device__ inline float Lut3DBlend(const float* k, float x, float y, float z) {
    const float c0 = fmaf(z, k[4], k[0]), cx = fmaf(z, k[5], k[1]);
    const float cy = fmaf(z, k[6], k[2]), cxy = fmaf(z, k[7], k[3]);
    return fmaf(y, fmaf(x, cxy, cy), fmaf(x, cx, c0));
}

// The fused CPU form: linear copies of the three tables (width nx innermost, then ny, then nz)
// sampled with the texture unit's rule as the device layer computes it: texel centres at +0.5,
// clamped addressing, exact float fractions, the cell's polynomial. So it gives the texture
// path's bits while finding the corners and fractions once for all three tables.
struct Lut3DLinear {
    const float* t1;
    const float* t2;
    const float* t3;
    int nx, ny, nz;
    const float* blocks = nullptr;  // the cells of the vector rows (see Lut3DBlockKernel), or null
    __host__ __device__ static float Sane(float v) {
        if (!(v > -1.0e9f)) return -1.0e9f;
        if (!(v < 1.0e9f)) return 1.0e9f;
        return v;
    }
    LUMO_LUT3D_INLINE __host__ __device__ void operator()(float x, float y, float z, float* out) const {
        const float u[3] = {Sane(x), Sane(y), Sane(z)};
        const int n[3] = {nx, ny, nz};
        int i0[3];
        float a[3];
        for (int d = 0; d < 3; ++d) {
            const float b = u[d] - 0.5f;
            const float f = floorf(b);
            i0[d] = int(f);
            a[d] = Lut3DWeight(b - f);
        }
        int lo[3], hi[3];
        for (int d = 0; d < 3; ++d) {
            lo[d] = i0[d] < 0 ? 0 : (i0[d] >= n[d] ? n[d] - 1 : i0[d]);
            hi[d] = i0[d] + 1 < 0 ? 0 : (i0[d] + 1 >= n[d] ? n[d] - 1 : i0[d] + 1);
        }
        const size_t plane = size_t(ny) * size_t(nx);
        const size_t z0 = size_t(lo[2]) * plane, z1 = size_t(hi[2]) * plane;
        const size_t y0 = size_t(lo[1]) * size_t(nx), y1 = size_t(hi[1]) * size_t(nx);
        const size_t x0 = size_t(lo[0]), x1 = size_t(hi[0]);
        const float* t[3] = {t1, t2, t3};
        for (int c = 0; c < 3; ++c) {
            const float* p = t[c];
            float k[8];
            Lut3DCoefficients(p[z0 + y0 + x0], p[z0 + y0 + x1], p[z0 + y1 + x0], p[z0 + y1 + x1], p[z1 + y0 + x0],
                              p[z1 + y0 + x1], p[z1 + y1 + x0], p[z1 + y1 + x1], k);
            out[c] = Lut3DBlend(k, a[0], a[1], a[2]);
        }
    }
};

// The cells of the vector rows, built from the linear tables when a cube loads. Cell (j, k, m)
// for j in [0, nx], k in [0, ny], m in [0, nz] holds 32 floats: the coefficients c000, cx, cy, cxy
// of the first, second and third tables, four zeros, then cz, cxz, cyz, cxyz of the three tables
// and four zeros; its nodes are x0 = clamp(j - 1), x1 = clamp(j), likewise y and z. A sample whose
// lower node index along an axis is i reads cell clamp(i + 1, 0, n) along it: the nodes the
// clamped addressing picks (equal nodes give zero differences), so two 64-byte reads serve all
// three tables.
struct Lut3DBlockKernel {
    const float* t1;
    const float* t2;
    const float* t3;
    int nx, ny, nz;
    float* blocks;

    static constexpr unsigned kFloats = 32;
    __host__ __device__ static int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
    // One row of cells: the (nx + 1) cells of row k of layer m, with row = m (ny + 1) + k.
    __host__ __device__ void operator()(unsigned row) const {
        const int m = int(row) / (ny + 1), k = int(row) % (ny + 1);
        const size_t plane = size_t(ny) * size_t(nx);
        const size_t z0 = size_t(ClampIndex(m - 1, nz)) * plane, z1 = size_t(ClampIndex(m, nz)) * plane;
        const size_t y0 = size_t(ClampIndex(k - 1, ny)) * size_t(nx), y1 = size_t(ClampIndex(k, ny)) * size_t(nx);
        const float* t[3] = {t1, t2, t3};
        float* out = blocks + size_t(row) * size_t(nx + 1) * kFloats;
        for (int j = 0; j <= nx; ++j, out += kFloats) {
            const size_t x0 = size_t(ClampIndex(j - 1, nx)), x1 = size_t(ClampIndex(j, nx));
            for (int c = 0; c < 3; ++c) {
                const float* p = t[c];
                float q[8];
                Lut3DCoefficients(p[z0 + y0 + x0], p[z0 + y0 + x1], p[z0 + y1 + x0], p[z0 + y1 + x1], p[z1 + y0 + x0],
                                  p[z1 + y0 + x1], p[z1 + y1 + x0], p[z1 + y1 + x1], q);
                for (int i = 0; i < 4; ++i) {
                    out[4 * c + i] = q[i];
                    out[16 + 4 * c + i] = q[4 + i];
                }
            }
            for (int i = 12; i < 16; ++i) out[i] = out[16 + i] = 0.0f;
        }
    }
    // Floats of the cells of an extent.
    static uint64_t Count(uint64_t nx, uint64_t ny, uint64_t nz) { return (nx + 1) * (ny + 1) * (nz + 1) * kFloats; }
};

// Type 29: the three tables at (R s + 0.5, G s + 0.5, B s + 0.5), each value rounded to a sample.
template <unsigned Bits, class Sampler>
LUMO_LUT3D_INLINE __host__ __device__ inline void Lut3DRgbPixel(const Sampler& sample, Lut3DScale s, uint32_t& r,
                                                                uint32_t& g, uint32_t& b) {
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
LUMO_LUT3D_INLINE __host__ __device__ inline void Lut3DHsvPixel(const Sampler& sample, Lut3DScale s, uint32_t& r,
                                                                uint32_t& g, uint32_t& b) {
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

template <unsigned Bits, bool Hsv, bool TwoD>
LUMO_LUT3D_ROW inline void Lut3DLinearRow(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                          const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                          uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned width,
                                          const Lut3DLinear& sampler, Lut3DScale scale) {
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
#ifndef __CUDACC__
#pragma GCC pop_options
#endif

// The linear RGB rows' form on this host, asked once: AVX2 rows with fused multiply-adds, and
// AVX-512 rows over the cells' blocks (NEON rows over the cells on aarch64).
inline RowIsa Lut3DRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2() && HostHasFma(), HostHasAvx512(), false);
    return isa;
}

#if LUMO_ROW_X86

#ifndef __CUDACC__
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// AVX2 form of the RGB cube on linear tables: eight pixels a step, nodes, fractions, coefficients
// and blend as the scalar sampler computes them (same operations in the same order), node values
// gathered from the three tables. Products and sums stay apart except the blend's fused
// multiply-adds. Returns where it stopped.
template <unsigned Bits>
__attribute__((target("avx2,fma"))) inline unsigned Lut3DRgbRowAvx2(const uint16_t* sr, const uint16_t* sg,
                                                                    const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                    uint16_t* db, unsigned width, const Lut3DLinear& t,
                                                                    Lut3DScale scale) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 top = _mm256_set1_ps(float((1u << Bits) - 1u)), zero = _mm256_setzero_ps();
    const __m256 sc[3] = {_mm256_set1_ps(scale.s3), _mm256_set1_ps(scale.s2), _mm256_set1_ps(scale.s1)};
    const __m256i nmax[3] = {_mm256_set1_epi32(t.nx - 1), _mm256_set1_epi32(t.ny - 1), _mm256_set1_epi32(t.nz - 1)};
    // Offsets of one step along each axis, in table entries.
    const __m256i stride[3] = {_mm256_set1_epi32(1), _mm256_set1_epi32(t.nx), _mm256_set1_epi32(t.nx * t.ny)};
    const __m256i izero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
    const float* tables[3] = {t.t1, t.t2, t.t3};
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
            a[d] = _mm256_mul_ps(_mm256_round_ps(_mm256_mul_ps(_mm256_sub_ps(b, f), _mm256_set1_ps(256.0f)),
                                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                 _mm256_set1_ps(1.0f / 256.0f));
            lo[d] = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(i0, izero), nmax[d]), stride[d]);
            hi[d] = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(i0, ione), izero), nmax[d]),
                                       stride[d]);
        }
        // Node k = z y x (bits 2, 1, 0).
        __m256i node[8];
        for (int k = 0; k < 8; ++k)
            node[k] = _mm256_add_epi32(_mm256_add_epi32((k & 4) ? hi[2] : lo[2], (k & 2) ? hi[1] : lo[1]),
                                       (k & 1) ? hi[0] : lo[0]);
        for (int c = 0; c < 3; ++c) {
            __m256 n[8];
            for (int k = 0; k < 8; ++k) n[k] = _mm256_i32gather_ps(tables[c], node[k], 4);
            const __m256 k1 = _mm256_sub_ps(n[1], n[0]), k2 = _mm256_sub_ps(n[2], n[0]);
            const __m256 k3 = _mm256_sub_ps(_mm256_sub_ps(n[3], n[2]), k1);
            const __m256 k4 = _mm256_sub_ps(n[4], n[0]);
            const __m256 k5 = _mm256_sub_ps(_mm256_sub_ps(n[5], n[4]), k1);
            const __m256 k6 = _mm256_sub_ps(_mm256_sub_ps(n[6], n[4]), k2);
            const __m256 k7 = _mm256_sub_ps(_mm256_sub_ps(_mm256_sub_ps(n[7], n[6]), _mm256_sub_ps(n[5], n[4])), k3);
            const __m256 c0 = _mm256_fmadd_ps(a[2], k4, n[0]), cx = _mm256_fmadd_ps(a[2], k5, k1);
            const __m256 cy = _mm256_fmadd_ps(a[2], k6, k2), cxy = _mm256_fmadd_ps(a[2], k7, k3);
            const __m256 acc = _mm256_fmadd_ps(a[1], _mm256_fmadd_ps(a[0], cxy, cy), _mm256_fmadd_ps(a[0], cx, c0));
            // v + 0.5 limited to [0, top] (a NaN gives 0), truncated.
            __m256 v = _mm256_add_ps(acc, half);
            v = _mm256_and_ps(v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
            v = _mm256_min_ps(v, top);
            const __m256i q = _mm256_cvttps_epi32(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[c] + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
    }
    return x;
}

// AVX-512 form of the same on the cells: sixteen pixels a step, and a row of at least sixteen
// pixels whole (its last step overlaps the one before). The row goes in runs of up to kGroups
// steps: first the cell offsets and fractions of every step of the run, then the cells of every
// step. Apart, each loop's steps are short and independent, so the processor overlaps them; in
// one loop the chain from a pixel's value to its cell reads and sums is too long for that.
// A pixel reads its two 64-byte halves of the cell and blends them along z (the three tables'
// four coefficients at once); pairs of pixels are then blended along x, and groups of four
// along y, which leaves each 128-bit lane holding one table's values of four pixels; a lane
// shuffle gathers each table's sixteen values. Same operations in the same order as the scalar
// sampler (products and sums apart, the blend's fused multiply-adds). GCC 12 takes the placeholder
// operands of its AVX-512 intrinsic headers for uninitialised reads. Returns where it stopped.
// The three tables' values of sixteen pixels into the rows at xs: v + 0.5 limited to [0, 2^bits -
// 1] (a NaN gives 0; max gives its second operand), truncated. At 16 bits the saturating
// narrowing is the upper limit (a value past the integer range converts to 2^31, which saturates
// too).
template <unsigned Bits>
__attribute__((target("avx512f"))) inline void Lut3DStore16(const __m512* value, uint16_t* const* dst, unsigned xs) {
    const __m512 half = _mm512_set1_ps(0.5f), top = _mm512_set1_ps(float((1u << Bits) - 1u));
    for (int c = 0; c < 3; ++c) {
        const __m512 v = _mm512_max_ps(_mm512_add_ps(value[c], half), _mm512_setzero_ps());
        __m256i q;
        if constexpr (Bits == 16)
            q = _mm512_cvtusepi32_epi16(_mm512_cvttps_epi32(v));
        else
            q = _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(_mm512_min_ps(v, top)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[c] + xs), q);
    }
}

// Lut3DWeight of sixteen fractions.
__attribute__((target("avx512f"))) inline __m512 Lut3DWeight512(__m512 f) {
    return _mm512_mul_ps(_mm512_roundscale_ps(_mm512_mul_ps(f, _mm512_set1_ps(256.0f)),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                         _mm512_set1_ps(1.0f / 256.0f));
}

template <unsigned Bits>
__attribute__((target("avx512f,fma"))) inline unsigned Lut3DRgbRowAvx512(const uint16_t* sr, const uint16_t* sg,
                                                                         const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                         uint16_t* db, unsigned width,
                                                                         const Lut3DLinear& t, Lut3DScale scale) {
    if (width < 16) return 0;
    constexpr int kCell = int(Lut3DBlockKernel::kFloats);
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 sc[3] = {_mm512_set1_ps(scale.s3), _mm512_set1_ps(scale.s2), _mm512_set1_ps(scale.s1)};
    // Cell index along each axis: the lower node index plus one, at most n (never below 1 here:
    // the coordinates of samples are not negative). Kept in float, where these whole numbers and
    // the cell offsets (below 2^24) are exact.
    const __m512 jmax[3] = {_mm512_set1_ps(float(t.nx)), _mm512_set1_ps(float(t.ny)), _mm512_set1_ps(float(t.nz))};
    const int rowFloats = (t.nx + 1) * kCell, planeFloats = (t.ny + 1) * rowFloats;
    const __m512 stride[3] = {_mm512_set1_ps(float(kCell)), _mm512_set1_ps(float(rowFloats)),
                              _mm512_set1_ps(float(planeFloats))};
    const float* cells = t.blocks;
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    // At 16 bits with the scales (n - 1) / 2^16, n at most 256 and at most 2^16 cells, v (n - 1)
    // stays below 2^24 - 2^15, so v s + 0.5 and its difference with 0.5 are exact: the node coordinate is
    // v (n - 1) / 2^16 itself, its lower index the high 16 bits of the product and its fraction
    // the low 16 bits over 2^16, found in 16-bit lanes; the cell index (below 2^16) too.
    bool whole = false;
    __m256i steps16[3], cells16[3], cellBase = _mm256_setzero_si256();
    const __m512 inv16 = _mm512_set1_ps(1.0f / 65536.0f);
    if constexpr (Bits == 16) {
        const int n[3] = {t.nx, t.ny, t.nz};
        const float sv[3] = {scale.s3, scale.s2, scale.s1};
        whole = uint64_t(t.nx + 1) * uint64_t(t.ny + 1) * uint64_t(t.nz + 1) <= 65536u;
        for (int d = 0; d < 3; ++d)
            whole = whole && n[d] >= 2 && n[d] <= 256 && sv[d] == float(n[d] - 1) * (1.0f / 65536.0f);
        if (whole) {
            const int cellStride[3] = {1, t.nx + 1, (t.nx + 1) * (t.ny + 1)};
            for (int d = 0; d < 3; ++d) {
                steps16[d] = _mm256_set1_epi16(short(uint16_t(n[d] - 1)));
                cells16[d] = _mm256_set1_epi16(short(uint16_t(cellStride[d])));
            }
            // The cell of a sample is its lower node index plus one along each axis.
            cellBase = _mm256_set1_epi16(short(uint16_t(cellStride[0] + cellStride[1] + cellStride[2])));
        }
    }
    constexpr unsigned kGroups = 8;
    alignas(64) int32_t offset[kGroups][16];
    // Per step: the z and y fractions of the sixteen pixels, and the x fractions of pixel pairs
    // (4 L, 4 L + 1) in lane L of fx[s][0], (4 L + 2, 4 L + 3) in lane L of fx[s][1], each twice.
    alignas(64) float fz[kGroups][16];
    alignas(64) float fy[kGroups][16];
    alignas(64) float fx[kGroups][2][16];
    unsigned x = 0;
    while (x < width) {
        const unsigned steps = std::min(kGroups, (width - x + 15) / 16);
        for (unsigned s = 0; s < steps; ++s) {
            const unsigned xs = std::min(x + 16 * s, width - 16);
            __m512 a[3];
            __m512i ov;
            if (whole) {
                // Node coordinate v (n - 1) / 2^16 as the 32-bit product's high half (the lower
                // node index) and low half (the fraction's numerator); the cell index in 16 bits.
                __m256i cell = cellBase;
                for (int d = 0; d < 3; ++d) {
                    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[d] + xs));
                    a[d] = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_mullo_epi16(v, steps16[d]))),
                                         inv16);
                    a[d] = Lut3DWeight512(a[d]);
                    cell = _mm256_add_epi16(cell, _mm256_mullo_epi16(_mm256_mulhi_epu16(v, steps16[d]), cells16[d]));
                }
                ov = _mm512_slli_epi32(_mm512_cvtepu16_epi32(cell), 5);
            } else {
                __m512 o = zero;
                for (int d = 0; d < 3; ++d) {
                    const __m512 v = _mm512_cvtepi32_ps(
                        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[d] + xs))));
                    const __m512 u = _mm512_add_ps(_mm512_mul_ps(v, sc[d]), half);
                    const __m512 b = _mm512_sub_ps(u, half);
                    const __m512 f = _mm512_roundscale_ps(b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
                    a[d] = Lut3DWeight512(_mm512_sub_ps(b, f));
                    // At 16 bits v s stays below n - 1, so the index needs no upper limit.
                    __m512 j = _mm512_add_ps(f, one);
                    if constexpr (Bits != 16) j = _mm512_min_ps(j, jmax[d]);
                    o = _mm512_fmadd_ps(j, stride[d], o);  // whole numbers below 2^24: exact
                }
                ov = _mm512_cvttps_epi32(o);
            }
            // Sixteen pixels in one cell (common where neighbours are alike) blend the cell's
            // coefficients, broadcast, with their fractions right here: the same fused
            // multiply-adds per pixel, without the reads and regrouping below.
            const int first = _mm512_cvtsi512_si32(ov);
            if (_mm512_cmpneq_epi32_mask(ov, _mm512_set1_epi32(first)) == 0) {
                const float* e = cells + first;
                __m512 value[3];
                for (int c = 0; c < 3; ++c) {
                    const float* k = e + 4 * c;
                    const __m512 c0 = _mm512_fmadd_ps(a[2], _mm512_set1_ps(k[16]), _mm512_set1_ps(k[0]));
                    const __m512 cx = _mm512_fmadd_ps(a[2], _mm512_set1_ps(k[17]), _mm512_set1_ps(k[1]));
                    const __m512 cy = _mm512_fmadd_ps(a[2], _mm512_set1_ps(k[18]), _mm512_set1_ps(k[2]));
                    const __m512 cxy = _mm512_fmadd_ps(a[2], _mm512_set1_ps(k[19]), _mm512_set1_ps(k[3]));
                    value[c] = _mm512_fmadd_ps(a[1], _mm512_fmadd_ps(a[0], cxy, cy), _mm512_fmadd_ps(a[0], cx, c0));
                }
                Lut3DStore16<Bits>(value, dst, xs);
                offset[s][0] = -1;
                continue;
            }
            _mm512_store_si512(offset[s], ov);
            _mm512_store_ps(fz[s], a[2]);
            _mm512_store_ps(fy[s], a[1]);
            _mm512_store_ps(fx[s][0], _mm512_unpacklo_ps(a[0], a[0]));
            _mm512_store_ps(fx[s][1], _mm512_unpackhi_ps(a[0], a[0]));
        }
        // The per-pixel offsets and fractions are read back from memory: loads with broadcast
        // leave the shuffle unit to the blends, where element extracts would crowd it.
        __asm__ volatile("" : "+m"(offset), "+m"(fz), "+m"(fy), "+m"(fx));
        for (unsigned s = 0; s < steps; ++s) {
            if (offset[s][0] < 0) continue;  // done above
            const unsigned xs = std::min(x + 16 * s, width - 16);
            __m512 sums[4];
            for (int g = 0; g < 4; ++g) {
                __m512 z[4];
                for (int m = 0; m < 4; ++m) {
                    const int p = 4 * g + m;
                    const float* e = cells + offset[s][p];
                    z[m] = _mm512_fmadd_ps(_mm512_set1_ps(fz[s][p]), _mm512_loadu_ps(e + 16), _mm512_loadu_ps(e));
                }
                // Per table: c000 + z cz, cx + z cxz, cy + z cyz, cxy + z cxyz of each pixel;
                // along x for the pairs, giving (p, q) = (c0 + x cx, cy + x cxy) of each pixel.
                const __m512 e01 =
                    _mm512_fmadd_ps(_mm512_broadcast_f32x4(_mm_load_ps(&fx[s][0][4 * g])),
                                    _mm512_shuffle_ps(z[0], z[1], 0xDD), _mm512_shuffle_ps(z[0], z[1], 0x88));
                const __m512 e23 =
                    _mm512_fmadd_ps(_mm512_broadcast_f32x4(_mm_load_ps(&fx[s][1][4 * g])),
                                    _mm512_shuffle_ps(z[2], z[3], 0xDD), _mm512_shuffle_ps(z[2], z[3], 0x88));
                // Along y: p + y q of the four pixels.
                sums[g] = _mm512_fmadd_ps(_mm512_broadcast_f32x4(_mm_load_ps(&fy[s][4 * g])),
                                          _mm512_shuffle_ps(e01, e23, 0xDD), _mm512_shuffle_ps(e01, e23, 0x88));
            }
            const __m512 u0 = _mm512_shuffle_f32x4(sums[0], sums[1], 0x44);
            const __m512 u1 = _mm512_shuffle_f32x4(sums[2], sums[3], 0x44);
            const __m512 u2 = _mm512_shuffle_f32x4(sums[0], sums[1], 0xEE);
            const __m512 u3 = _mm512_shuffle_f32x4(sums[2], sums[3], 0xEE);
            const __m512 value[3] = {_mm512_shuffle_f32x4(u0, u1, 0x88), _mm512_shuffle_f32x4(u0, u1, 0xDD),
                                     _mm512_shuffle_f32x4(u2, u3, 0x88)};
            Lut3DStore16<Bits>(value, dst, xs);
        }
        x = std::min(x + 16 * steps, width);
    }
    return x;
}
#pragma GCC diagnostic pop
#ifndef __CUDACC__
#pragma GCC pop_options
#endif
#endif

#if LUMO_ROW_NEON
// NEON form of the RGB cube on the cells (Lut3DBlockKernel), four pixels a step: coordinates,
// fractions and cell indices as the scalar sampler finds them (limited as Lut3DLinear::Sane does,
// then the lower node index plus one limited to [0, n]); each pixel reads its cell's two halves
// and blends them along z (the three tables' four coefficients at once); a 4 x 4 transpose per
// table then leaves each coefficient of the four pixels in one register for the blends along x
// and y. The blend's fused multiply-adds are fmaf's; every other operation is rounded on its own.
// Returns where it stopped.
template <unsigned Bits>
inline unsigned Lut3DRgbRowNeon(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                uint16_t* db, unsigned width, const Lut3DLinear& t, Lut3DScale scale) {
    constexpr int kCell = int(Lut3DBlockKernel::kFloats);
    const float32x4_t half = vdupq_n_f32(0.5f), low = vdupq_n_f32(-1.0e9f), high = vdupq_n_f32(1.0e9f);
    const float32x4_t top = vdupq_n_f32(float((1u << Bits) - 1u)), zero = vdupq_n_f32(0.0f);
    const float32x4_t sc[3] = {vdupq_n_f32(scale.s3), vdupq_n_f32(scale.s2), vdupq_n_f32(scale.s1)};
    const int32x4_t jmax[3] = {vdupq_n_s32(t.nx), vdupq_n_s32(t.ny), vdupq_n_s32(t.nz)};
    const int rowFloats = (t.nx + 1) * kCell, planeFloats = (t.ny + 1) * rowFloats;
    const int32x4_t stride[3] = {vdupq_n_s32(kCell), vdupq_n_s32(rowFloats), vdupq_n_s32(planeFloats)};
    const float* cells = t.blocks;
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    unsigned x = 0;
    for (; x + 4 <= width; x += 4) {
        float32x4_t a[3];
        int32x4_t o = vdupq_n_s32(0);
        for (int d = 0; d < 3; ++d) {
            float32x4_t u = vaddq_f32(vmulq_f32(vcvtq_f32_u32(vmovl_u16(vld1_u16(src[d] + x))), sc[d]), half);
            u = vbslq_f32(vcgtq_f32(u, low), u, low);  // a NaN gives the lower limit
            u = vbslq_f32(vcltq_f32(u, high), u, high);
            const float32x4_t b = vsubq_f32(u, half);
            const float32x4_t f = vrndmq_f32(b);
            a[d] = vmulq_f32(vrndnq_f32(vmulq_f32(vsubq_f32(b, f), vdupq_n_f32(256.0f))), vdupq_n_f32(1.0f / 256.0f));
            const int32x4_t j =
                vminq_s32(vmaxq_s32(vaddq_s32(vcvtq_s32_f32(f), vdupq_n_s32(1)), vdupq_n_s32(0)), jmax[d]);
            o = vmlaq_s32(o, j, stride[d]);
        }
        alignas(16) int32_t offset[4];
        vst1q_s32(offset, o);
        // Per pixel p and table c: c000 + z cz, cx + z cxz, cy + z cyz, cxy + z cxyz.
        float32x4_t z[4][3];
        const float fzs[4] = {vgetq_lane_f32(a[2], 0), vgetq_lane_f32(a[2], 1), vgetq_lane_f32(a[2], 2),
                              vgetq_lane_f32(a[2], 3)};
        for (int p = 0; p < 4; ++p) {
            const float* e = cells + offset[p];
            const float32x4_t fz = vdupq_n_f32(fzs[p]);
            for (int c = 0; c < 3; ++c) z[p][c] = vfmaq_f32(vld1q_f32(e + 4 * c), vld1q_f32(e + 16 + 4 * c), fz);
        }
        for (int c = 0; c < 3; ++c) {
            const float32x4x2_t t01 = vtrnq_f32(z[0][c], z[1][c]), t23 = vtrnq_f32(z[2][c], z[3][c]);
            const float32x4_t c0 = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
            const float32x4_t cx = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
            const float32x4_t cy = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
            const float32x4_t cxy = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
            const float32x4_t value = vfmaq_f32(vfmaq_f32(c0, cx, a[0]), vfmaq_f32(cy, cxy, a[0]), a[1]);
            // v + 0.5 limited to [0, top] (a NaN gives 0), truncated.
            const float32x4_t v = vminq_f32(vmaxnmq_f32(vaddq_f32(value, half), zero), top);
            vst1_u16(dst[c] + x, vmovn_u32(vcvtq_u32_f32(v)));
        }
    }
    return x;
}
#endif

template <unsigned Bits, bool Hsv, bool TwoD, class Sampler, RowIsa I>
__host__ __device__ inline void Lut3DRowBest(const uint16_t* sr, const uint16_t* sg, const uint16_t* sb, uint16_t* dr,
                                             uint16_t* dg, uint16_t* db, unsigned width, const Sampler& sampler,
                                             Lut3DScale scale) {
    if constexpr (std::is_same_v<Sampler, Lut3DLinear>) {
        unsigned x = 0;
#if LUMO_ROW_X86
        if constexpr (!Hsv) {
            if constexpr (I >= RowIsa::Avx512)
                if (sampler.blocks != nullptr)
                    x = Lut3DRgbRowAvx512<Bits>(sr, sg, sb, dr, dg, db, width, sampler, scale);
            if constexpr (I >= RowIsa::Avx2)
                if (x < width)
                    x += Lut3DRgbRowAvx2<Bits>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x, sampler,
                                               scale);
        }
#endif
#if LUMO_ROW_NEON
        if constexpr (!Hsv && I == RowIsa::Neon)
            if (sampler.blocks != nullptr) x = Lut3DRgbRowNeon<Bits>(sr, sg, sb, dr, dg, db, width, sampler, scale);
#endif
        Lut3DLinearRow<Bits, Hsv, TwoD>(sr + x, sg + x, sb + x, dr + x, dg + x, db + x, width - x, sampler, scale);
    } else {
        Lut3DRow<Bits, Hsv, TwoD>(sr, sg, sb, dr, dg, db, width, sampler, scale);
    }
}

}  // namespace filters

// One row of the three planes (two 16-bit samples a word), the linear RGB rows in form I.
template <unsigned Bits, bool Hsv, bool TwoD, class Sampler, filters::RowIsa I>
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
        filters::Lut3DRowBest<Bits, Hsv, TwoD, Sampler, I>(sr, sg, sb, dr, dg, db, width, sampler, scale);
    }
};

// ---- GPU forms (other operations unfused, as in the forms above) ----
#ifndef __CUDACC__
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace lutgpu {

// Each thread converts a 2 x 2 group of pixels: one word (two 16-bit samples) of each plane in
// each of two rows; a block of 32 x 16 threads covers 64 columns and 32 rows.
template <unsigned Bits, bool Hsv, bool TwoD, class Sampler>
__global__ void __launch_bounds__(512)
    Lut3dSub(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch, uint32_t* dstR,
             uint32_t* dstG, uint32_t* dstB, unsigned dstPitch, unsigned width, unsigned height, Sampler sampler,
             filters::Lut3DScale scale) {
    const unsigned w = blockIdx.x * blockDim.x + threadIdx.x;
    if (2 * w >= width) return;
    const bool both = 2 * w + 1 < width;
    const unsigned y0 = (blockIdx.y * blockDim.y + threadIdx.y) * 2;
    for (unsigned y = y0; y < y0 + 2 && y < height; ++y) {
        const size_t so = size_t(srcPitch) * y + w, dO = size_t(dstPitch) * y + w;
        const uint32_t vr = srcR[so], vg = srcG[so], vb = srcB[so];
        uint32_t out[2][3];
        for (unsigned k = 0; k < (both ? 2u : 1u); ++k) {
            uint32_t r = (vr >> (16 * k)) & 0xFFFFu, g = (vg >> (16 * k)) & 0xFFFFu, b = (vb >> (16 * k)) & 0xFFFFu;
            if constexpr (Hsv)
                filters::Lut3DHsvPixel<Bits, TwoD>(sampler, scale, r, g, b);
            else
                filters::Lut3DRgbPixel<Bits>(sampler, scale, r, g, b);
            out[k][0] = r;
            out[k][1] = g;
            out[k][2] = b;
        }
        uint32_t* dst[3] = {dstR + dO, dstG + dO, dstB + dO};
        for (unsigned c = 0; c < 3; ++c) {
            if (both)
                *dst[c] = out[0][c] | out[1][c] << 16;
            else
                *reinterpret_cast<uint16_t*>(dst[c]) = uint16_t(out[0][c]);
        }
    }
}

// The cells of the vector rows (see Lut3DBlockKernel): a warp writes one cell, lane i its float
// i, so each cell is one run of 128 bytes; a block of 32 x 8 threads covers 8 cells of a row.
__global__ void __launch_bounds__(256) Lut3DBlocks(filters::Lut3DBlockKernel k, unsigned rows) {
    const unsigned row = blockIdx.y;
    const int j = int(blockIdx.x * blockDim.y + threadIdx.y);
    if (row >= rows || j > k.nx) return;
    const int m = int(row) / (k.ny + 1), n = int(row) % (k.ny + 1);
    const unsigned i = threadIdx.x;
    float* out = k.blocks + (size_t(row) * size_t(k.nx + 1) + size_t(j)) * filters::Lut3DBlockKernel::kFloats;
    const unsigned c = (i & 15u) / 4u;
    if (c == 3) {
        out[i] = 0.0f;
        return;
    }
    using K = filters::Lut3DBlockKernel;
    const size_t plane = size_t(k.ny) * size_t(k.nx);
    const size_t z0 = size_t(K::ClampIndex(m - 1, k.nz)) * plane, z1 = size_t(K::ClampIndex(m, k.nz)) * plane;
    const size_t y0 = size_t(K::ClampIndex(n - 1, k.ny)) * size_t(k.nx);
    const size_t y1 = size_t(K::ClampIndex(n, k.ny)) * size_t(k.nx);
    const size_t x0 = size_t(K::ClampIndex(j - 1, k.nx)), x1 = size_t(K::ClampIndex(j, k.nx));
    const float* p = c == 0 ? k.t1 : c == 1 ? k.t2 : k.t3;
    float q[8];
    filters::Lut3DCoefficients(p[z0 + y0 + x0], p[z0 + y0 + x1], p[z0 + y1 + x0], p[z0 + y1 + x1], p[z1 + y0 + x0],
                               p[z1 + y0 + x1], p[z1 + y1 + x0], p[z1 + y1 + x1], q);
    out[i] = q[(i >= 16 ? 4 : 0) + (i & 3u)];
}

}  // namespace lutgpu
#ifndef __CUDACC__
#pragma GCC pop_options
#endif
