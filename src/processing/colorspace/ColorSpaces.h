// ColorSpaces.h - video and ACES output colour spaces with their encodings and embedded ICC profiles, and chromatic adaptation between two whites
#pragma once

#include <dng_1d_function.h>
#include <dng_color_space.h>
#include <dng_xy_coord.h>

// BT.709: 4.5 x up to 0.018, else 1.099 x^0.45 - 0.099.
class dng_function_GammaEncode_REC709 : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// BT.2020 with its exact constants: 4.5 x up to 0.018053968510807, else
// 1.09929682680944 x^0.45 - 0.09929682680944.
class dng_function_GammaEncode_REC2020 : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// The identity as an encoding (linear data).
class dng_function_GammaEncode_1_0 : public dng_1d_function {
public:
    static const dng_1d_function& Get();
    real64 Evaluate(real64 x) const override;
    real64 EvaluateInverse(real64 y) const override;
};

// Rec. 709 primaries and white (D65) adapted to the PCS, BT.709 encoding.
class dng_space_REC709 : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;
    bool ICCProfile(uint32& size, const uint8*& data) const override;

protected:
    dng_space_REC709();
};

// Rec. 2020 primaries and white (D65) adapted to the PCS, BT.2020 encoding.
class dng_space_REC2020 : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;
    bool ICCProfile(uint32& size, const uint8*& data) const override;

protected:
    dng_space_REC2020();
};

// ACES2065-1 (AP0), linear: sRGB's matrix to the PCS after the ACES to linear sRGB matrix.
class dng_space_ACES2065 : public dng_color_space {
public:
    static const dng_color_space& Get();
    const dng_1d_function& GammaFunction() const override;
    bool ICCProfile(uint32& size, const uint8*& data) const override;

protected:
    dng_space_ACES2065();
};

// Linearised Bradford adaptation from one white to another; each cone scale is pinned to
// [0.1, 10] (10 where the source white's response is not positive, negative responses
// counting as 0).
dng_matrix_3by3 getAdaptMatrix(const dng_xy_coord& from, const dng_xy_coord& to);
