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
// clamped addressing, float weights (wx wy) wz; for each (x, y) corner the two planes weighted
// apart and added, then the four corner sums in pairs, (00 + 10) + (01 + 11). So it gives the
// texture path's bits while finding the corners and weights once for all three tables.
struct Lut3DLinear {
    const float* t1;
    const float* t2;
    const float* t3;
    int nx, ny, nz;
    const float* blocks = nullptr;  // the corner blocks of the vector rows (see Lut3DBlockKernel), or null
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
        const float* t[3] = {t1, t2, t3};
        float corner[4][3];
        for (int k = 0; k < 4; ++k) {
            const int dx = k & 1, dy = k >> 1;
            const float wxy = (dx ? a[0] : 1.0f - a[0]) * (dy ? a[1] : 1.0f - a[1]);
            const float w0 = wxy * (1.0f - a[2]), w1 = wxy * a[2];
            const size_t row = size_t(dy ? hi[1] : lo[1]) * size_t(nx) + size_t(dx ? hi[0] : lo[0]);
            const size_t o0 = size_t(lo[2]) * size_t(ny) * size_t(nx) + row;
            const size_t o1 = size_t(hi[2]) * size_t(ny) * size_t(nx) + row;
            for (int c = 0; c < 3; ++c) corner[k][c] = t[c][o0] * w0 + t[c][o1] * w1;
        }
        for (int c = 0; c < 3; ++c) out[c] = (corner[0][c] + corner[1][c]) + (corner[2][c] + corner[3][c]);
    }
};

// The corner blocks of the vector rows, built from the linear tables when a cube loads. Block
// (j, k, m) for j in [0, nx], k in [0, ny], m in [0, nz + 1] holds 16 floats: the first table at
// the four corners (x0, y0), (x1, y0), (x0, y1), (x1, y1), then the second and third tables at
// the same corners, then four zeros; x0 = clamp(j - 1), x1 = clamp(j), likewise y0, y1 from k,
// and the plane clamp(m - 1). A sample whose lower node index along an axis is i reads block
// clamp(i + 1, 0, n) along x and y and planes clamp(i + 1, 0, nz) and the one after it along z:
// the corners the clamped addressing picks, so one 64-byte block per plane serves all three
// tables.
struct Lut3DBlockKernel {
    const float* t1;
    const float* t2;
    const float* t3;
    int nx, ny, nz;
    float* blocks;

    static constexpr unsigned kFloats = 16;
    __host__ __device__ static int ClampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
    // One row of blocks: the (nx + 1) blocks of row k of plane m, with row = m (ny + 1) + k.
    __host__ __device__ void operator()(unsigned row) const {
        const int m = int(row) / (ny + 1), k = int(row) % (ny + 1);
        const size_t plane = size_t(ClampIndex(m - 1, nz)) * size_t(ny) * size_t(nx);
        const size_t y0 = plane + size_t(ClampIndex(k - 1, ny)) * size_t(nx);
        const size_t y1 = plane + size_t(ClampIndex(k, ny)) * size_t(nx);
        const float* t[3] = {t1, t2, t3};
        float* out = blocks + size_t(row) * size_t(nx + 1) * kFloats;
        for (int j = 0; j <= nx; ++j, out += kFloats) {
            const size_t x0 = size_t(ClampIndex(j - 1, nx)), x1 = size_t(ClampIndex(j, nx));
            for (int c = 0; c < 3; ++c) {
                out[4 * c + 0] = t[c][y0 + x0];
                out[4 * c + 1] = t[c][y0 + x1];
                out[4 * c + 2] = t[c][y1 + x0];
                out[4 * c + 3] = t[c][y1 + x1];
            }
            for (int c = 12; c < 16; ++c) out[c] = 0.0f;
        }
    }
    // Floats of the blocks of an extent.
    static uint64_t Count(uint64_t nx, uint64_t ny, uint64_t nz) { return (nx + 1) * (ny + 1) * (nz + 2) * kFloats; }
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
// AVX2 form of the RGB cube on linear tables: eight pixels a step, corners, weights and sums as
// the scalar sampler computes them (same operations in the same order), values gathered from the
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
    // Offsets of one step along each axis, in table entries.
    const __m256i stride[3] = {_mm256_set1_epi32(1), _mm256_set1_epi32(t.nx), _mm256_set1_epi32(t.nx * t.ny)};
    const __m256i izero = _mm256_setzero_si256(), ione = _mm256_set1_epi32(1);
    const float* tables[3] = {t.t1, t.t2, t.t3};
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256i lo[3], hi[3];
        __m256 a[3], na[3];
        for (int d = 0; d < 3; ++d) {
            const __m256 v = _mm256_cvtepi32_ps(
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[d] + x))));
            const __m256 u = _mm256_add_ps(_mm256_mul_ps(v, sc[d]), half);
            const __m256 b = _mm256_sub_ps(u, half);
            const __m256 f = _mm256_floor_ps(b);
            const __m256i i0 = _mm256_cvttps_epi32(f);
            a[d] = _mm256_sub_ps(b, f);
            na[d] = _mm256_sub_ps(one, a[d]);
            lo[d] = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(i0, izero), nmax[d]), stride[d]);
            hi[d] = _mm256_mullo_epi32(
                _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(i0, ione), izero), nmax[d]), stride[d]);
        }
        __m256 corner[4][3];
        for (int k = 0; k < 4; ++k) {
            const int dx = k & 1, dy = k >> 1;
            const __m256 wxy = _mm256_mul_ps(dx ? a[0] : na[0], dy ? a[1] : na[1]);
            const __m256 w0 = _mm256_mul_ps(wxy, na[2]), w1 = _mm256_mul_ps(wxy, a[2]);
            const __m256i row = _mm256_add_epi32(dy ? hi[1] : lo[1], dx ? hi[0] : lo[0]);
            const __m256i o0 = _mm256_add_epi32(lo[2], row), o1 = _mm256_add_epi32(hi[2], row);
            for (int c = 0; c < 3; ++c)
                corner[k][c] = _mm256_add_ps(_mm256_mul_ps(_mm256_i32gather_ps(tables[c], o0, 4), w0),
                                             _mm256_mul_ps(_mm256_i32gather_ps(tables[c], o1, 4), w1));
        }
        for (int c = 0; c < 3; ++c) {
            const __m256 acc = _mm256_add_ps(_mm256_add_ps(corner[0][c], corner[1][c]),
                                             _mm256_add_ps(corner[2][c], corner[3][c]));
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

// AVX-512 form of the same on the corner blocks: sixteen pixels a step. The node indices and
// weights are found for all sixteen at once; then each pixel reads its two 64-byte blocks (the
// planes below and above it) and weighs all twelve corner values by one product with its four
// weights of each plane, laid out per pixel by a transpose. The corner sums of four pixels are
// added in pairs by two shuffle-and-add rounds, which leaves each 128-bit lane holding one
// table's values of the four pixels, and a lane shuffle gathers each table's sixteen values.
// Same products and sums in the same order as the scalar sampler. Products and sums stay apart
// (the AVX-512 target offers fused multiply-adds, which would round differently); GCC 12 takes
// the placeholder operands of its AVX-512 intrinsic headers for uninitialised reads. Returns
// where it stopped.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <unsigned Bits>
__attribute__((target("avx512f"))) inline unsigned Lut3DRgbRowAvx512(const uint16_t* sr, const uint16_t* sg,
                                                                     const uint16_t* sb, uint16_t* dr, uint16_t* dg,
                                                                     uint16_t* db, unsigned width,
                                                                     const Lut3DLinear& t, Lut3DScale scale) {
    constexpr int kBlock = int(Lut3DBlockKernel::kFloats);
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 top = _mm512_set1_ps(float((1u << Bits) - 1u)), zero = _mm512_setzero_ps();
    const __m512 sc[3] = {_mm512_set1_ps(scale.s3), _mm512_set1_ps(scale.s2), _mm512_set1_ps(scale.s1)};
    // Block index along each axis: the lower node index plus one, at most n (never below 1 here:
    // the coordinates of samples are not negative). Kept in float, where these whole numbers and
    // the block offsets (below 2^24) are exact.
    const __m512 jmax[3] = {_mm512_set1_ps(float(t.nx)), _mm512_set1_ps(float(t.ny)), _mm512_set1_ps(float(t.nz))};
    const int rowFloats = (t.nx + 1) * kBlock, planeFloats = (t.ny + 1) * rowFloats;
    const __m512 stride[3] = {_mm512_set1_ps(float(kBlock)), _mm512_set1_ps(float(rowFloats)),
                              _mm512_set1_ps(float(planeFloats))};
    const float* blocks = t.blocks;
    const uint16_t* src[3] = {sr, sg, sb};
    uint16_t* dst[3] = {dr, dg, db};
    alignas(64) int32_t offset[16];
    // Pixel p's four corner weights of the lower plane at w[0][p % 4][4 (p / 4)], of the upper
    // plane at w[1][p % 4][4 (p / 4)].
    alignas(64) float w[2][4][16];
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        __m512 a[3], na[3];
        __m512 o = zero;
        for (int d = 0; d < 3; ++d) {
            const __m512 v = _mm512_cvtepi32_ps(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[d] + x))));
            const __m512 u = _mm512_add_ps(_mm512_mul_ps(v, sc[d]), half);
            const __m512 b = _mm512_sub_ps(u, half);
            const __m512 f = _mm512_roundscale_ps(b, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            a[d] = _mm512_sub_ps(b, f);
            na[d] = _mm512_sub_ps(one, a[d]);
            const __m512 j = _mm512_min_ps(_mm512_add_ps(f, one), jmax[d]);
            o = _mm512_add_ps(o, _mm512_mul_ps(j, stride[d]));
        }
        _mm512_store_si512(offset, _mm512_cvttps_epi32(o));
        const __m512 wxy[4] = {_mm512_mul_ps(na[0], na[1]), _mm512_mul_ps(a[0], na[1]), _mm512_mul_ps(na[0], a[1]),
                               _mm512_mul_ps(a[0], a[1])};
        for (int z = 0; z < 2; ++z) {
            const __m512 wz = z == 0 ? na[2] : a[2];
            const __m512 q0 = _mm512_mul_ps(wxy[0], wz), q1 = _mm512_mul_ps(wxy[1], wz);
            const __m512 q2 = _mm512_mul_ps(wxy[2], wz), q3 = _mm512_mul_ps(wxy[3], wz);
            // Transpose within 128-bit lanes: lane L of row m ends up as pixel 4 L + m's weights.
            const __m512 t0 = _mm512_unpacklo_ps(q0, q1), t1 = _mm512_unpackhi_ps(q0, q1);
            const __m512 t2 = _mm512_unpacklo_ps(q2, q3), t3 = _mm512_unpackhi_ps(q2, q3);
            _mm512_store_ps(w[z][0], _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))));
            _mm512_store_ps(w[z][1], _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2))));
            _mm512_store_ps(w[z][2], _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3))));
            _mm512_store_ps(w[z][3], _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3))));
        }
        // The per-pixel offsets and weights are read back from memory: a load with broadcast
        // leaves the shuffle unit to the sums, where element extracts would crowd it.
        __asm__ volatile("" : "+m"(offset), "+m"(w));
        __m512 sums[4];
        for (int g = 0; g < 4; ++g) {
            __m512 corner[4];
            for (int m = 0; m < 4; ++m) {
                const int p = 4 * g + m;
                const float* e = blocks + offset[p];
                const __m512 w0 = _mm512_broadcast_f32x4(_mm_load_ps(&w[0][m][4 * g]));
                const __m512 w1 = _mm512_broadcast_f32x4(_mm_load_ps(&w[1][m][4 * g]));
                corner[m] = _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(e), w0),
                                          _mm512_mul_ps(_mm512_loadu_ps(e + planeFloats), w1));
            }
            // Lane c of each: the corners 00 + 10 and 01 + 11 of pixels 4 g .. 4 g + 3, then
            // their sums.
            const __m512 h01 = _mm512_add_ps(_mm512_shuffle_ps(corner[0], corner[1], 0x88),
                                             _mm512_shuffle_ps(corner[0], corner[1], 0xDD));
            const __m512 h23 = _mm512_add_ps(_mm512_shuffle_ps(corner[2], corner[3], 0x88),
                                             _mm512_shuffle_ps(corner[2], corner[3], 0xDD));
            sums[g] = _mm512_add_ps(_mm512_shuffle_ps(h01, h23, 0x88), _mm512_shuffle_ps(h01, h23, 0xDD));
        }
        const __m512 u0 = _mm512_shuffle_f32x4(sums[0], sums[1], 0x44), u1 = _mm512_shuffle_f32x4(sums[2], sums[3], 0x44);
        const __m512 u2 = _mm512_shuffle_f32x4(sums[0], sums[1], 0xEE), u3 = _mm512_shuffle_f32x4(sums[2], sums[3], 0xEE);
        const __m512 value[3] = {_mm512_shuffle_f32x4(u0, u1, 0x88), _mm512_shuffle_f32x4(u0, u1, 0xDD),
                                 _mm512_shuffle_f32x4(u2, u3, 0x88)};
        for (int c = 0; c < 3; ++c) {
            // v + 0.5 limited to [0, top] (a NaN gives 0), truncated.
            // (max gives its second operand, 0, for a NaN.)
            __m512 v = _mm512_max_ps(_mm512_add_ps(value[c], half), zero);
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
            if (HostHasAvx512() && sampler.blocks != nullptr)
                x = Lut3DRgbRowAvx512<Bits>(sr, sg, sb, dr, dg, db, width, sampler, scale);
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
