// dng_1d_function.h - functions of one variable on [0, 1]: transfer curves and the default tone curve
#pragma once

#include "dng_types.h"

class dng_1d_function {
public:
    virtual ~dng_1d_function();
    virtual bool IsIdentity() const;
    virtual real64 Evaluate(real64 x) const = 0;
    // The x in [0, 1] whose Evaluate is y, for an increasing function; found by bisection
    // unless a subclass knows better.
    virtual real64 EvaluateInverse(real64 y) const;
};

class dng_1d_identity : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    bool IsIdentity() const override;
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// IEC 61966-2-1 encoding: 12.92 x up to 0.0031308, else 1.055 x^(1/2.4) - 0.055.
class dng_function_GammaEncode_sRGB : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// Power-law encodings y = x^g (g = 1/1.8 or 1/2.2) with a finite slope at black: at and above
// x1 = 2 * 32^(1/(g - 1)) the power itself, below it a cubic Hermite segment from (0, 0) with
// slope 32 to (x1, x1^g) with the power's slope g x1^(g - 1). Inputs at or below 0 give 0. The
// inverse is y^(1/g) at or above x1^g and the numeric inverse of the segment below.
class dng_function_GammaEncode_Power : public dng_1d_function {
public:
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;

protected:
    explicit dng_function_GammaEncode_Power(real64 gamma);

private:
    real64 fGamma;  // g
    real64 fX1;  // end of the toe segment
    real64 fY1;  // x1^g
    real64 fSlope1;  // g x1^(g - 1)
};

// g = 1/1.8 (x1 = 8.2118790552e-4).
class dng_function_GammaEncode_1_8 : public dng_function_GammaEncode_Power {
public:
    static const dng_1d_function& Get();

protected:
    dng_function_GammaEncode_1_8();
};

// g = 1/2.2 (x1 = 0.0034800731).
class dng_function_GammaEncode_2_2 : public dng_function_GammaEncode_Power {
public:
    static const dng_1d_function& Get();

protected:
    dng_function_GammaEncode_2_2();
};

// The default tone curve of Adobe Camera Raw 3: 1025 samples on x = i / 1024, linear between
// neighbours; inputs are pinned to [0, 1].
class dng_tone_curve_acr3_default : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;

    static constexpr uint32 kTableSize = 1025;
    static const real32 kTable[kTableSize];
};
