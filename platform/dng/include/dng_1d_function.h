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

// Pure power x^(1/1.8); inputs at or below 0 give 0.
class dng_function_GammaEncode_1_8 : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// Pure power x^(1/2.2); inputs at or below 0 give 0.
class dng_function_GammaEncode_2_2 : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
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
