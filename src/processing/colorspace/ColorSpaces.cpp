// ColorSpaces.cpp - BT.709, BT.2020 and linear encodings; the Rec. 709, Rec. 2020 and ACES2065-1 spaces; Bradford adaptation
#include "ColorSpaces.h"

#include "IccProfiles.h"

#include <algorithm>
#include <cmath>

const dng_1d_function& dng_function_GammaEncode_REC709::Get() {
    static const dng_function_GammaEncode_REC709 f;
    return f;
}

real64 dng_function_GammaEncode_REC709::Evaluate(real64 x) const {
    if (x <= 0.018) return 4.5 * x;
    return 1.099 * std::pow(x, 0.45) - 0.099;
}

real64 dng_function_GammaEncode_REC709::EvaluateInverse(real64 y) const {
    if (y <= 0.081) return y / 4.5;
    return std::pow((y + 0.099) / 1.099, 1.0 / 0.45);
}

const dng_1d_function& dng_function_GammaEncode_REC2020::Get() {
    static const dng_function_GammaEncode_REC2020 f;
    return f;
}

real64 dng_function_GammaEncode_REC2020::Evaluate(real64 x) const {
    if (x <= 0.018053968510807) return 4.5 * x;
    return 1.09929682680944 * std::pow(x, 0.45) - 0.09929682680944;
}

real64 dng_function_GammaEncode_REC2020::EvaluateInverse(real64 y) const {
    if (y <= 0.0812428582986315) return y / 4.5;
    return std::pow((y + 0.09929682680944) / 1.09929682680944, 1.0 / 0.45);
}

const dng_1d_function& dng_function_GammaEncode_1_0::Get() {
    static const dng_function_GammaEncode_1_0 f;
    return f;
}

real64 dng_function_GammaEncode_1_0::Evaluate(real64 x) const { return x; }

real64 dng_function_GammaEncode_1_0::EvaluateInverse(real64 y) const { return y; }

const dng_color_space& dng_space_REC709::Get() {
    static const dng_space_REC709 space;
    return space;
}

dng_space_REC709::dng_space_REC709() {
    SetMatrixToPCS(dng_matrix_3by3(0.4361, 0.3851, 0.1431, 0.2225, 0.7169, 0.0606, 0.0139, 0.0971, 0.7141));
}

const dng_1d_function& dng_space_REC709::GammaFunction() const { return dng_function_GammaEncode_REC709::Get(); }

bool dng_space_REC709::ICCProfile(uint32& size, const uint8*& data) const {
    size = icc::kRec709Size;
    data = icc::kRec709;
    return true;
}

const dng_color_space& dng_space_REC2020::Get() {
    static const dng_space_REC2020 space;
    return space;
}

dng_space_REC2020::dng_space_REC2020() {
    SetMatrixToPCS(dng_matrix_3by3(0.6734511, 0.1656632, 0.1250977, 0.2790301, 0.675343, 0.0456269, -0.0019307,
                                   0.0299785, 0.7971405));
}

const dng_1d_function& dng_space_REC2020::GammaFunction() const { return dng_function_GammaEncode_REC2020::Get(); }

bool dng_space_REC2020::ICCProfile(uint32& size, const uint8*& data) const {
    size = icc::kRec2020Size;
    data = icc::kRec2020;
    return true;
}

const dng_color_space& dng_space_ACES2065::Get() {
    static const dng_space_ACES2065 space;
    return space;
}

dng_space_ACES2065::dng_space_ACES2065() {
    // ACES to linear sRGB, in single precision.
    const dng_matrix_3by3 a(2.5361531f, -1.089029f, -0.44574f, -0.265976f, 1.358915f, -0.081682f, -0.031371f,
                            -0.144307f, 1.166828f);
    fMatrixToPCS = dng_matrix_3by3(dng_space_sRGB::Get().MatrixToPCS() * a);
    fMatrixFromPCS = dng_matrix_3by3(Invert(fMatrixToPCS));
}

const dng_1d_function& dng_space_ACES2065::GammaFunction() const { return dng_function_GammaEncode_1_0::Get(); }

bool dng_space_ACES2065::ICCProfile(uint32& size, const uint8*& data) const {
    size = icc::kAces2065Size;
    data = icc::kAces2065;
    return true;
}

dng_matrix_3by3 getAdaptMatrix(const dng_xy_coord& from, const dng_xy_coord& to) {
    const dng_matrix_3by3 b(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    dng_vector s = b * XYtoXYZ(from);
    dng_vector d = b * XYtoXYZ(to);
    dng_vector_3 scale;
    for (uint32 k = 0; k < 3; ++k) {
        const real64 sk = std::max(s[k], 0.0), dk = std::max(d[k], 0.0);
        scale[k] = sk > 0.0 ? std::clamp(dk / sk, 0.1, 10.0) : 10.0;
    }
    return dng_matrix_3by3(Invert(b) * Diagonal(scale) * b);
}
