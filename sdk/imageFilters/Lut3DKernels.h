// Lut3DKernels.h - three-dimensional table kernels: each pixel samples three float CUDA arrays
// through texture objects with linear (trilinear) filtering, clamped and unnormalised coordinates
// with texel centres at +0.5. On the GPU the texture unit blends with 8-bit fixed-point fractions;
// the CPU device layer blends with exact float weights, and this filter keeps those (its results
// may differ from the GPU's by a fraction of a step between nodes).
#pragma once

#include <cstdint>

#include "ColorSaturationKernels.h"
#include "FilterKernelCommon.h"

namespace filters {

struct Lut3DScale {
    float s1, s2, s3;  // hue (or B), saturation (or G), value (or R) axis scales
};

// Type 29: the three tables at (R s + 0.5, G s + 0.5, B s + 0.5), each value rounded to a sample.
template <unsigned Bits>
__host__ __device__ inline void Lut3DRgbPixel(cudaTextureObject_t t1, cudaTextureObject_t t2,
                                              cudaTextureObject_t t3, Lut3DScale s, uint32_t& r, uint32_t& g,
                                              uint32_t& b) {
    constexpr float top = float((1u << Bits) - 1u);
    const float x = float(r) * s.s3 + 0.5f;
    const float y = float(g) * s.s2 + 0.5f;
    const float z = float(b) * s.s1 + 0.5f;
    r = uint32_t(RoundSaturate(tex3D<float>(t1, x, y, z), top));
    g = uint32_t(RoundSaturate(tex3D<float>(t2, x, y, z), top));
    b = uint32_t(RoundSaturate(tex3D<float>(t3, x, y, z), top));
}

// Type 28: hexcone HSV of the pixel; hue shift added, saturation and value multiplied by the
// tables at (value, saturation, hue); the 2-D variant reads the single value node.
template <unsigned Bits, bool TwoD>
__host__ __device__ inline void Lut3DHsvPixel(cudaTextureObject_t t1, cudaTextureObject_t t2,
                                              cudaTextureObject_t t3, Lut3DScale s, uint32_t& r, uint32_t& g,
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
    const float dh = tex3D<float>(t1, x, y, z);
    const float ks = tex3D<float>(t2, x, y, z);
    const float kv = tex3D<float>(t3, x, y, z);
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

}  // namespace filters

// One row of the three planes (two 16-bit samples a word).
template <unsigned Bits, bool Hsv, bool TwoD>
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
    cudaTextureObject_t t1, t2, t3;
    filters::Lut3DScale scale;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        const uint16_t* sr = reinterpret_cast<const uint16_t*>(srcR + so);
        const uint16_t* sg = reinterpret_cast<const uint16_t*>(srcG + so);
        const uint16_t* sb = reinterpret_cast<const uint16_t*>(srcB + so);
        uint16_t* dr = reinterpret_cast<uint16_t*>(dstR + dO);
        uint16_t* dg = reinterpret_cast<uint16_t*>(dstG + dO);
        uint16_t* db = reinterpret_cast<uint16_t*>(dstB + dO);
        for (unsigned x = 0; x < width; ++x) {
            uint32_t r = sr[x], g = sg[x], b = sb[x];
            if constexpr (Hsv)
                filters::Lut3DHsvPixel<Bits, TwoD>(t1, t2, t3, scale, r, g, b);
            else
                filters::Lut3DRgbPixel<Bits>(t1, t2, t3, scale, r, g, b);
            dr[x] = uint16_t(r);
            dg[x] = uint16_t(g);
            db[x] = uint16_t(b);
        }
    }
};
