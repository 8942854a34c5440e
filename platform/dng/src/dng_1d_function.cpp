// dng_1d_function.cpp - transfer curves and the default tone curve
#include "dng_1d_function.h"

#include <algorithm>
#include <cmath>

// Evaluates transfer curves and their inverses: identity, sRGB, two power encodings and a
// tabulated tone curve. The base class supplies a bisection inverse built on Evaluate, which each
// curve here replaces with its own closed form or search. Get() hands out one const object per
// curve, built on the first call and shared by its callers afterwards.
dng_1d_function::~dng_1d_function() = default;

bool dng_1d_function::IsIdentity() const { return false; }

// Bisects on [0, 1], so the curve must rise there. Targets at or beyond an end value return that
// end, and a NaN fails the first negated test and gives 0. Sixty halvings shrink the interval to
// 2^-60.
real64 dng_1d_function::EvaluateInverse(real64 y) const {
    real64 lo = 0.0, hi = 1.0;
    if (!(y > Evaluate(lo))) return lo;
    if (!(y < Evaluate(hi))) return hi;
    for (int i = 0; i < 60; ++i) {
        const real64 mid = 0.5 * (lo + hi);
        if (Evaluate(mid) < y)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

const dng_1d_function& dng_1d_identity::Get() {
    static const dng_1d_identity f;
    return f;
}

bool dng_1d_identity::IsIdentity() const { return true; }

real64 dng_1d_identity::Evaluate(real64 x) const { return x; }

real64 dng_1d_identity::EvaluateInverse(real64 y) const { return y; }

const dng_1d_function& dng_function_GammaEncode_sRGB::Get() {
    static const dng_function_GammaEncode_sRGB f;
    return f;
}

real64 dng_function_GammaEncode_sRGB::Evaluate(real64 x) const {
    if (x <= 0.0031308) return 12.92 * x;
    return 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

real64 dng_function_GammaEncode_sRGB::EvaluateInverse(real64 y) const {
    // The inverse switches where the forward curve does: 12.92 * 0.0031308 is about 0.04045.
    if (y <= 0.04045) return y / 12.92;
    return std::pow((y + 0.055) / 1.055, 2.4);
}

// A power below 1 has infinite slope at 0, so a cubic replaces it below fX1. For gamma 1/1.8, fX1
// = 2 * 32^-2.25, about 0.00082. Gamma must stay below 1, and fX1 must be declared before fY1 and
// fSlope1, which read it during initialisation.
dng_function_GammaEncode_Power::dng_function_GammaEncode_Power(real64 gamma)
    : fGamma(gamma),
      fX1(2.0 * std::pow(32.0, 1.0 / (gamma - 1.0))),
      fY1(std::pow(fX1, gamma)),
      fSlope1(gamma * std::pow(fX1, gamma - 1.0)) {}

real64 dng_function_GammaEncode_Power::Evaluate(real64 x) const {
    if (!(x > 0.0)) return 0.0;
    if (x >= fX1) return std::pow(x, fGamma);
    // Cubic Hermite on [0, x1]: value 0 and slope 32 at 0, value y1 and slope s1 at x1.
    const real64 t = x / fX1, t2 = t * t, t3 = t2 * t;
    return (t3 - 2.0 * t2 + t) * fX1 * 32.0 + (-2.0 * t3 + 3.0 * t2) * fY1 + (t3 - t2) * fX1 * fSlope1;
}

real64 dng_function_GammaEncode_Power::EvaluateInverse(real64 y) const {
    if (!(y > 0.0)) return 0.0;
    // Evaluate(fX1) equals fY1, so smaller targets lie on the cubic, which has no closed inverse
    // here.
    if (y >= fY1) return std::pow(y, 1.0 / fGamma);
    // The segment rises on [0, x1]: bisection.
    real64 lo = 0.0, hi = fX1;
    for (int i = 0; i < 60; ++i) {
        const real64 mid = 0.5 * (lo + hi);
        if (Evaluate(mid) < y)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

dng_function_GammaEncode_1_8::dng_function_GammaEncode_1_8() : dng_function_GammaEncode_Power(1.0 / 1.8) {}

const dng_1d_function& dng_function_GammaEncode_1_8::Get() {
    static const dng_function_GammaEncode_1_8 f;
    return f;
}

dng_function_GammaEncode_2_2::dng_function_GammaEncode_2_2() : dng_function_GammaEncode_Power(1.0 / 2.2) {}

const dng_1d_function& dng_function_GammaEncode_2_2::Get() {
    static const dng_function_GammaEncode_2_2 f;
    return f;
}

const dng_1d_function& dng_tone_curve_acr3_default::Get() {
    static const dng_tone_curve_acr3_default f;
    return f;
}

real64 dng_tone_curve_acr3_default::Evaluate(real64 x) const {
    if (!(x > 0.0)) return kTable[0];
    if (x >= 1.0) return kTable[kTableSize - 1];
    const real64 pos = x * (kTableSize - 1);
    // With x below 1, lo is at most kTableSize - 2, which keeps lo + 1 inside the table.
    const uint32 lo = static_cast<uint32>(pos);
    const real64 f = pos - lo;
    return kTable[lo] + f * (static_cast<real64>(kTable[lo + 1]) - kTable[lo]);
}

real64 dng_tone_curve_acr3_default::EvaluateInverse(real64 y) const {
    if (!(y > kTable[0])) return 0.0;
    if (y >= kTable[kTableSize - 1]) return 1.0;
    // First sample above y; the table rises strictly, so the segment before it holds y.
    const real32* hi = std::upper_bound(kTable, kTable + kTableSize, static_cast<real32>(y));
    const uint32 i = static_cast<uint32>(hi - kTable);
    const real64 a = kTable[i - 1], b = kTable[i];
    const real64 f = b > a ? (y - a) / (b - a) : 0.0;
    return (i - 1 + std::clamp(f, 0.0, 1.0)) / (kTableSize - 1);
}
