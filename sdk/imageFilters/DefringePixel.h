// DefringePixel.h - the defringe filter's arithmetic of one pixel: chroma, hue, the three window
// quantities and the fringe test, and the quick look at candidates; the reference every row form
// and kernel of the filter computes bit for bit
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "FilterKernelCommon.h"

namespace filters {

// Full-range chroma of JFIF, raised by half the range and lowered again.
__host__ __device__ inline void DefringeChroma(float R, float G, float B, float half, float& cb, float& cr) {
    cb = ((-0.1687f * R - 0.3313f * G + 0.5f * B) + half) - half;
    cr = ((0.5f * R - 0.4187f * G - 0.0813f * B) + half) - half;
}

// What the quantities of a pixel depend on besides its samples.
struct DefringeSettings {
    float M;  // 2^bits
    float half;  // M / 2
    float threshold;  // chroma threshold times M
    float fi, hueRange;
};

// The quantities are rounded to the nearest (ties to even) whole multiple of a grain, 2^-8 for
// 16-bit samples and 2^-15 for 12-bit ones: a quantity lies between 0 and 2 M^2, so every window
// sum of up to 39 x 39 of them is a whole number of grains below 2^53 and is exact in double
// whatever the order of the additions. The running sums of the staged kernels and the window sums
// of the CPU pass, which takes only the windows it needs, therefore agree to the bit. The rounding
// moves a quantity by at most half a grain, a part in 2^25 of the smallest weight.
constexpr int DefringeGrainBits(unsigned bits) { return bits == 12 ? 15 : 8; }

__host__ __device__ inline float DefringeToGrain(float q, float scale, float grain) {
    return nearbyintf(q * scale) * grain;  // both products exact (powers of two)
}

// One pixel's three plane quantities; true when it is a fringe pixel (hue within hueRange of fi,
// chroma at least the threshold). The hue `a` is the pixel's own, in degrees.
__host__ __device__ inline bool DefringeFromHue(const DefringeSettings& s, float cb, float cr, float a, float& q0,
                                                float& q1, float& q2) {
    const float w = (s.hueRange - fminf(fabsf(a - s.fi), s.hueRange)) / s.hueRange;
    const float ch = fabsf(cb) + fabsf(cr);
    const float f = (2.0f - w) * (s.M - ch);
    const int e = DefringeGrainBits(s.M == 4096.0f ? 12 : 16);
    const float scale = ldexpf(1.0f, e), grain = ldexpf(1.0f, -e);
    const float p0 = (cb + s.half) * f;
    const float p1 = (cr + s.half) * f;
    q0 = DefringeToGrain(p0, scale, grain);
    q1 = DefringeToGrain(p1, scale, grain);
    q2 = DefringeToGrain(f, scale, grain);
    return w > 0.0f && ch >= s.threshold;
}

// The arctangent of cr / cb (cb not 0): the ratio of the magnitudes reduced to at most tan(pi / 8)
// around 0, pi / 4 or pi / 2 in one division, then an odd polynomial by fused multiply-adds;
// within 2 units in the last place of the true value. Float operations and fmaf, each rounded
// once, so the vector forms below and a device compute the very same floats.
constexpr float kAtanFar = 2.4142135f, kAtanMid = 0.41421357f;
constexpr float kAtanHalfPi = 1.5707964f, kAtanQuarterPi = 0.78539819f;
constexpr float kAtanP0 = 8.05374449538e-2f, kAtanP1 = 1.38776856032e-1f, kAtanP2 = 1.99777106478e-1f,
                kAtanP3 = 3.33329491539e-1f;

__host__ __device__ inline float DefringeAtan(float cr, float cb) {
    const float t = fabsf(cr), b = fabsf(cb);
    float y = 0.0f, num = t, den = b;
    if (t > kAtanFar * b) {
        y = kAtanHalfPi;
        num = -b;
        den = t;
    } else if (t > kAtanMid * b) {
        y = kAtanQuarterPi;
        num = t - b;
        den = t + b;
    }
    const float x = num / den;
    const float z = x * x;
    float p = fmaf(kAtanP0, z, -kAtanP1);
    p = fmaf(p, z, kAtanP2);
    p = fmaf(p, z, -kAtanP3);
    y = y + fmaf(p * z, x, x);
    return signbit(cr) != signbit(cb) ? -y : y;
}

// The hue in degrees, +-90 on the cr axis.
__host__ __device__ inline float DefringeHue(float cb, float cr) {
    return cb != 0.0f ? float(double(DefringeAtan(cr, cb)) * 57.29577951308232) : (cr > 0.0f ? 90.0f : -90.0f);
}

__host__ __device__ inline bool DefringePixel(const DefringeSettings& s, float R, float G, float B, float& q0,
                                              float& q1, float& q2) {
    float cb, cr;
    DefringeChroma(R, G, B, s.half, cb, cr);
    return DefringeFromHue(s, cb, cr, DefringeHue(cb, cr), q0, q1, q2);
}

// A fringe pixel's new samples: its luma kept, the chroma the window's sums h0, h1 (chroma
// quantities) and h2 (weights) give; each rounded, saturated to `top`.
__host__ __device__ inline void DefringeRecolour(double h0, double h1, double h2, float R, float G, float B, float half,
                                                 float top, uint16_t& r, uint16_t& g, uint16_t& b) {
    const float cb = float(h0 / h2) - half;
    const float cr = float(h1 / h2) - half;
    const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
    r = uint16_t(RoundSaturate(Y + 1.402f * cr, top));
    g = uint16_t(RoundSaturate(Y - 0.3441f * cb - 0.7141f * cr, top));
    b = uint16_t(RoundSaturate(Y + 1.772f * cb, top));
}

// A quick look at pixels that tells which of them can be fringe pixels: those whose chroma
// reaches the threshold (computed as above, so exactly) and whose hue is not surely outside the
// band. "Surely" means at least a two-hundredth of a degree past the band's edge, far more than
// the few hundred-thousandths the float hue above can be off, so no fringe pixel is ever missed.
// The hue is not computed: with u = |cb| and v = cr * sign(cb), the hue atan(v / u) lies below
// an angle L exactly when v cos L - u sin L < 0 (and above U when v cos U - u sin U > 0).
struct DefringeScan {
    float threshold;
    float half;
    bool hue;  // false: the chroma alone decides (no hue band can be trusted)
    float cL, sL, cU, sU;

    DefringeScan(const DefringeSettings& s) : threshold(s.threshold), half(s.half) {
        hue = s.hueRange > 0.0f && std::isfinite(s.hueRange) && std::isfinite(s.fi);
        const double margin = 0.005, degree = 3.141592653589793 / 180.0;
        const double L = double(s.fi) - double(s.hueRange) - margin, U = double(s.fi) + double(s.hueRange) + margin;
        // Past +-90 degrees the tests become "never" (cos 0, sin -+1) or "every pixel off cb = 0".
        cL = L <= -90.0 || L >= 90.0 ? 0.0f : float(std::cos(L * degree));
        sL = L <= -90.0 ? -1.0f : (L >= 90.0 ? 1.0f : float(std::sin(L * degree)));
        cU = U <= -90.0 || U >= 90.0 ? 0.0f : float(std::cos(U * degree));
        sU = U >= 90.0 ? 1.0f : (U <= -90.0 ? -1.0f : float(std::sin(U * degree)));
    }

    bool Candidate(float R, float G, float B) const {
        float cb, cr;
        DefringeChroma(R, G, B, half, cb, cr);
        if (!(fabsf(cb) + fabsf(cr) >= threshold)) return false;
        if (!hue || cb == 0.0f) return true;
        const float u = fabsf(cb), v = cb < 0.0f ? -cr : cr;
        return !(v * cL - u * sL < 0.0f || v * cU - u * sU > 0.0f);
    }
};

inline void MarkGroup(uint64_t* bits, unsigned g) { bits[g / 64] |= uint64_t(1) << (g % 64); }

}  // namespace filters
