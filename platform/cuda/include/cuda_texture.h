// cuda_texture.h - texture objects as sampler records and the kernel-side fetches tex1Dfetch, tex1D, tex2D, tex3D
#ifndef QUORVEX_CUDA_TEXTURE_H
#define QUORVEX_CUDA_TEXTURE_H

// Included by cuda_runtime.h. A texture object handle is the address of a
// sampler record that cudaCreateTextureObject fills and keeps alive until
// cudaDestroyTextureObject. The fetches follow the texture unit's rules:
//  - unnormalised coordinates address texels with their centres at i + 0.5;
//    normalised ones are scaled by the size first;
//  - wrap and mirror apply to normalised coordinates only; with unnormalised
//    coordinates they act as clamp, as on the device;
//  - border returns the descriptor's border colour outside the texture;
//  - linear filtering blends the two (four, eight) texels around x - 0.5
//    with the weights the texture unit uses: the fraction of x - 0.5 in 9-bit
//    fixed point with 8 fractional bits (rounded to the nearest 1/256, ties to
//    even; 1.0 is representable), see textureWeight;
//  - tex1Dfetch reads linear memory by integer index and gives zero outside.

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace cudacpu {

struct TextureRecord {
    uint32_t magic;  // kTextureMagic while the object lives
    const unsigned char* base;  // first texel
    int width, height, depth;  // texels (height and depth at least 1)
    size_t pitch;  // bytes from one row to the next
    size_t slicePitch;  // bytes from one slice to the next
    int channels;  // 1 to 4
    int channelBytes;  // 1, 2 or 4
    int elementBytes;  // channels * channelBytes
    cudaChannelFormatKind kind;  // signed, unsigned or float
    cudaTextureAddressMode mode[3];  // effective modes (wrap/mirror already turned into clamp when unnormalised)
    cudaTextureFilterMode filter;
    cudaTextureReadMode readMode;
    int normalized;  // coordinates in [0, 1)
    float border[4];
    int returnsFloat;  // float data, or integers read as normalised floats
};

constexpr uint32_t kTextureMagic = 0x54787452u;

namespace tex {

inline const TextureRecord& record(cudaTextureObject_t t) {
    return *reinterpret_cast<const TextureRecord*>(static_cast<uintptr_t>(t));
}

// Channel c of the texel at p as float, following the read mode.
inline float channelFloat(const TextureRecord& r, const unsigned char* p, int c) {
    p += c * r.channelBytes;
    if (r.kind == cudaChannelFormatKindFloat) {
        float f;
        memcpy(&f, p, 4);
        return f;
    }
    const bool norm = r.readMode == cudaReadModeNormalizedFloat;
    if (r.kind == cudaChannelFormatKindUnsigned) {
        switch (r.channelBytes) {
            case 1:
                return norm ? p[0] * (1.0f / 255.0f) : float(p[0]);
            case 2: {
                uint16_t v;
                memcpy(&v, p, 2);
                return norm ? v * (1.0f / 65535.0f) : float(v);
            }
            default: {
                uint32_t v;
                memcpy(&v, p, 4);
                return float(v);
            }
        }
    }
    switch (r.channelBytes) {
        case 1: {
            const float v = float(int8_t(p[0]));
            return norm ? fmaxf(v * (1.0f / 127.0f), -1.0f) : v;
        }
        case 2: {
            int16_t v;
            memcpy(&v, p, 2);
            return norm ? fmaxf(v * (1.0f / 32767.0f), -1.0f) : float(v);
        }
        default: {
            int32_t v;
            memcpy(&v, p, 4);
            return float(v);
        }
    }
}

// Channel c of the texel at p as its stored integer value.
inline long long channelInt(const TextureRecord& r, const unsigned char* p, int c) {
    p += c * r.channelBytes;
    const bool sgn = r.kind == cudaChannelFormatKindSigned;
    switch (r.channelBytes) {
        case 1:
            return sgn ? (long long)int8_t(p[0]) : (long long)p[0];
        case 2: {
            uint16_t v;
            memcpy(&v, p, 2);
            return sgn ? (long long)int16_t(v) : (long long)v;
        }
        default: {
            uint32_t v;
            memcpy(&v, p, 4);
            return sgn ? (long long)int32_t(v) : (long long)v;
        }
    }
}

// Applies the address mode to texel index i of an axis of n texels;
// false when the index falls on the border.
inline bool address(int& i, int n, cudaTextureAddressMode m) {
    if (i >= 0 && i < n) return true;
    switch (m) {
        case cudaAddressModeBorder:
            return false;
        case cudaAddressModeWrap:
            i %= n;
            if (i < 0) i += n;
            return true;
        case cudaAddressModeMirror: {
            const int period = 2 * n;
            int k = i % period;
            if (k < 0) k += period;
            i = k < n ? k : period - 1 - k;
            return true;
        }
        default:
            i = i < 0 ? 0 : n - 1;
            return true;
    }
}

// A linear filter's blend weight as the texture unit holds it: the fraction in 9-bit fixed point
// with 8 fractional bits. f * 256 is exact in float, so every form that computes rintf(f * 256) / 256
// (vector rows with round-to-nearest, a device with rintf) gets the same weight.
inline float textureWeight(float fraction) { return rintf(fraction * 256.0f) * (1.0f / 256.0f); }

// Keeps coordinates inside a range where the integer arithmetic is exact; NaN goes to the low end.
inline float saneCoord(float x) {
    if (!(x > -1.0e9f)) return -1.0e9f;
    if (!(x < 1.0e9f)) return 1.0e9f;
    return x;
}

inline const unsigned char* texel(const TextureRecord& r, int x, int y, int z) {
    return r.base + size_t(z) * r.slicePitch + size_t(y) * r.pitch + size_t(x) * size_t(r.elementBytes);
}

// Adds w times texel (x, y, z) (or the border colour) to acc.
inline void accumulate(const TextureRecord& r, int x, int y, int z, float w, float* acc) {
    const bool in = address(x, r.width, r.mode[0]) & address(y, r.height, r.mode[1]) & address(z, r.depth, r.mode[2]);
    if (!in) {
        for (int c = 0; c < r.channels; ++c) acc[c] += w * r.border[c];
        return;
    }
    const unsigned char* p = texel(r, x, y, z);
    for (int c = 0; c < r.channels; ++c) acc[c] += w * channelFloat(r, p, c);
}

// The trilinear polynomial of a cell from its eight texels tZYX (x innermost): k = {c000, cx, cy,
// cxy, cz, cxz, cyz, cxyz}, value = c000 + x cx + y cy + z cz + x y cxy + x z cxz + y z cyz
// + x y z cxyz, each coefficient by these differences in this order.
inline void trilinearCoefficients(float t000, float t001, float t010, float t011, float t100, float t101, float t110,
                                  float t111, float* k) {
    k[0] = t000;
    k[1] = t001 - t000;
    k[2] = t010 - t000;
    k[3] = (t011 - t010) - k[1];
    k[4] = t100 - t000;
    k[5] = (t101 - t100) - k[1];
    k[6] = (t110 - t100) - k[2];
    k[7] = ((t111 - t110) - (t101 - t100)) - k[3];
}

// The polynomial at fractions (x, y, z): along z first (four fused multiply-adds), then x (two),
// then y (one).
inline float trilinearBlend(const float* k, float x, float y, float z) {
    const float c0 = fmaf(z, k[4], k[0]), cx = fmaf(z, k[5], k[1]);
    const float cy = fmaf(z, k[6], k[2]), cxy = fmaf(z, k[7], k[3]);
    return fmaf(y, fmaf(x, cxy, cy), fmaf(x, cx, c0));
}

// Float sample at unnormalised or normalised coordinates over `dims` axes.
inline void sampleFloat(const TextureRecord& r, int dims, float x, float y, float z, float* out) {
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    float u[3] = {saneCoord(x), saneCoord(y), saneCoord(z)};
    const int size[3] = {r.width, r.height, r.depth};
    for (int d = 0; d < dims; ++d)
        if (r.normalized) u[d] *= float(size[d]);
    if (r.filter == cudaFilterModePoint) {
        int i[3] = {0, 0, 0};
        for (int d = 0; d < dims; ++d) i[d] = int(floorf(u[d]));
        accumulate(r, i[0], i[1], i[2], 1.0f, out);
        return;
    }
    int i0[3] = {0, 0, 0};
    float a[3] = {0.0f, 0.0f, 0.0f};
    for (int d = 0; d < dims; ++d) {
        const float b = u[d] - 0.5f;
        const float f = floorf(b);
        i0[d] = int(f);
        a[d] = textureWeight(b - f);
    }
    if (dims == 3) {
        // Trilinear with the texture unit's weights, written as the polynomial in the three
        // fractions: per channel the eight texels t[z][y][x]
        // give the coefficients below (differences in this order), which are then combined by
        // fused multiply-adds along z, then x, then y. A vector form that computes the same
        // coefficients and steps gives the same bits.
        float t[2][2][2][4] = {};
        for (int k = 0; k < 8; ++k) {
            const int dx = k & 1, dy = (k >> 1) & 1, dz = k >> 2;
            accumulate(r, i0[0] + dx, i0[1] + dy, i0[2] + dz, 1.0f, t[dz][dy][dx]);
        }
        for (int c = 0; c < 4; ++c) {
            float k[8];
            trilinearCoefficients(t[0][0][0][c], t[0][0][1][c], t[0][1][0][c], t[0][1][1][c], t[1][0][0][c],
                                  t[1][0][1][c], t[1][1][0][c], t[1][1][1][c], k);
            out[c] = trilinearBlend(k, a[0], a[1], a[2]);
        }
        return;
    }
    const int corners = 1 << dims;
    for (int k = 0; k < corners; ++k) {
        float w = 1.0f;
        int i[3] = {0, 0, 0};
        for (int d = 0; d < dims; ++d) {
            const int bit = (k >> d) & 1;
            i[d] = i0[d] + bit;
            w *= bit ? a[d] : 1.0f - a[d];
        }
        accumulate(r, i[0], i[1], i[2], w, out);
    }
}

// Integer sample (point filtering, element-type reads of integer data).
inline void sampleInt(const TextureRecord& r, int dims, float x, float y, float z, long long* out) {
    out[0] = out[1] = out[2] = out[3] = 0;
    float u[3] = {saneCoord(x), saneCoord(y), saneCoord(z)};
    const int size[3] = {r.width, r.height, r.depth};
    int i[3] = {0, 0, 0};
    for (int d = 0; d < dims; ++d) i[d] = int(floorf(r.normalized ? u[d] * float(size[d]) : u[d]));
    const bool in =
        address(i[0], r.width, r.mode[0]) & address(i[1], r.height, r.mode[1]) & address(i[2], r.depth, r.mode[2]);
    if (!in) {
        for (int c = 0; c < r.channels; ++c) out[c] = (long long)r.border[c];
        return;
    }
    const unsigned char* p = texel(r, i[0], i[1], i[2]);
    for (int c = 0; c < r.channels; ++c) out[c] = channelInt(r, p, c);
}

// Result types: how a fetch fills T from four float or integer components.
template <class T>
struct Result;

#define CUDACPU_TEX_SCALAR(T)                                                 \
    template <>                                                               \
    struct Result<T> {                                                        \
        static T fromFloat(const float* v) { return static_cast<T>(v[0]); }   \
        static T fromInt(const long long* v) { return static_cast<T>(v[0]); } \
    };
CUDACPU_TEX_SCALAR(char)
CUDACPU_TEX_SCALAR(signed char)
CUDACPU_TEX_SCALAR(unsigned char)
CUDACPU_TEX_SCALAR(short)
CUDACPU_TEX_SCALAR(unsigned short)
CUDACPU_TEX_SCALAR(int)
CUDACPU_TEX_SCALAR(unsigned int)
CUDACPU_TEX_SCALAR(float)
#undef CUDACPU_TEX_SCALAR

#define CUDACPU_TEX_VEC1(V, S)                                                   \
    template <>                                                                  \
    struct Result<V> {                                                           \
        static V fromFloat(const float* v) { return V{static_cast<S>(v[0])}; }   \
        static V fromInt(const long long* v) { return V{static_cast<S>(v[0])}; } \
    };
#define CUDACPU_TEX_VEC2(V, S)                                                                         \
    template <>                                                                                        \
    struct Result<V> {                                                                                 \
        static V fromFloat(const float* v) { return V{static_cast<S>(v[0]), static_cast<S>(v[1])}; }   \
        static V fromInt(const long long* v) { return V{static_cast<S>(v[0]), static_cast<S>(v[1])}; } \
    };
#define CUDACPU_TEX_VEC4(V, S)                                                                                \
    template <>                                                                                               \
    struct Result<V> {                                                                                        \
        static V fromFloat(const float* v) {                                                                  \
            return V{static_cast<S>(v[0]), static_cast<S>(v[1]), static_cast<S>(v[2]), static_cast<S>(v[3])}; \
        }                                                                                                     \
        static V fromInt(const long long* v) {                                                                \
            return V{static_cast<S>(v[0]), static_cast<S>(v[1]), static_cast<S>(v[2]), static_cast<S>(v[3])}; \
        }                                                                                                     \
    };
CUDACPU_TEX_VEC1(char1, signed char)
CUDACPU_TEX_VEC1(uchar1, unsigned char)
CUDACPU_TEX_VEC1(short1, short)
CUDACPU_TEX_VEC1(ushort1, unsigned short)
CUDACPU_TEX_VEC1(int1, int)
CUDACPU_TEX_VEC1(uint1, unsigned int)
CUDACPU_TEX_VEC1(float1, float)
CUDACPU_TEX_VEC2(char2, signed char)
CUDACPU_TEX_VEC2(uchar2, unsigned char)
CUDACPU_TEX_VEC2(short2, short)
CUDACPU_TEX_VEC2(ushort2, unsigned short)
CUDACPU_TEX_VEC2(int2, int)
CUDACPU_TEX_VEC2(uint2, unsigned int)
CUDACPU_TEX_VEC2(float2, float)
CUDACPU_TEX_VEC4(char4, signed char)
CUDACPU_TEX_VEC4(uchar4, unsigned char)
CUDACPU_TEX_VEC4(short4, short)
CUDACPU_TEX_VEC4(ushort4, unsigned short)
CUDACPU_TEX_VEC4(int4, int)
CUDACPU_TEX_VEC4(uint4, unsigned int)
CUDACPU_TEX_VEC4(float4, float)
#undef CUDACPU_TEX_VEC1
#undef CUDACPU_TEX_VEC2
#undef CUDACPU_TEX_VEC4

template <class T>
inline T fetch(cudaTextureObject_t t, int dims, float x, float y, float z) {
    const TextureRecord& r = record(t);
    if (r.returnsFloat) {
        float v[4];
        sampleFloat(r, dims, x, y, z, v);
        return Result<T>::fromFloat(v);
    }
    long long v[4];
    sampleInt(r, dims, x, y, z, v);
    return Result<T>::fromInt(v);
}

}  // namespace tex
}  // namespace cudacpu

// Element x of a texture over linear memory; zero outside it.
template <class T>
inline T tex1Dfetch(cudaTextureObject_t t, int x) {
    const cudacpu::TextureRecord& r = cudacpu::tex::record(t);
    if (x < 0 || x >= r.width) {
        const float zf[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        return cudacpu::tex::Result<T>::fromFloat(zf);
    }
    const unsigned char* p = cudacpu::tex::texel(r, x, 0, 0);
    if (r.returnsFloat) {
        float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int c = 0; c < r.channels; ++c) v[c] = cudacpu::tex::channelFloat(r, p, c);
        return cudacpu::tex::Result<T>::fromFloat(v);
    }
    long long v[4] = {0, 0, 0, 0};
    for (int c = 0; c < r.channels; ++c) v[c] = cudacpu::tex::channelInt(r, p, c);
    return cudacpu::tex::Result<T>::fromInt(v);
}

template <class T>
inline T tex1D(cudaTextureObject_t t, float x) {
    return cudacpu::tex::fetch<T>(t, 1, x, 0.0f, 0.0f);
}

template <class T>
inline T tex2D(cudaTextureObject_t t, float x, float y) {
    return cudacpu::tex::fetch<T>(t, 2, x, y, 0.0f);
}

template <class T>
inline T tex3D(cudaTextureObject_t t, float x, float y, float z) {
    return cudacpu::tex::fetch<T>(t, 3, x, y, z);
}

#endif  // QUORVEX_CUDA_TEXTURE_H
