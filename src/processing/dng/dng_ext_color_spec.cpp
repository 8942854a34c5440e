// dng_ext_color_spec.cpp - camera neutral to white point, white point to camera white and PCS matrices
#include "dng_ext_color_spec.h"

#include <dng_temperature.h>

#include <cmath>
#include <utility>

dng_ext_color_spec::dng_ext_color_spec(const dng_camera_profile* profile) : pcsWhite(PCStoXY()) {
    if (!profile || !profile->IsValid(3)) ThrowBadFormat("camera profile missing or not valid for three colours");
    if (profile->WasStubbed()) ThrowProgramError("Using stubbed profile");

    temperature1 = dng_camera_profile::IlluminantToTemperature(profile->CalibrationIlluminant1());
    temperature2 = dng_camera_profile::IlluminantToTemperature(profile->CalibrationIlluminant2());
    colorMatrix1 = profile->ColorMatrix1();
    colorMatrix2 = profile->ColorMatrix2();
    forwardMatrix1 = profile->ForwardMatrix1();
    forwardMatrix2 = profile->ForwardMatrix2();
    reductionMatrix1 = profile->ReductionMatrix1();
    reductionMatrix2 = profile->ReductionMatrix2();

    cameraCalibration1.SetIdentity(channels);
    cameraCalibration2.SetIdentity(channels);
    analogBalance.SetIdentity(channels);

    dng_camera_profile::NormalizeForwardMatrix(forwardMatrix1);
    colorMatrix1 = analogBalance * cameraCalibration1 * colorMatrix1;

    if (colorMatrix2.IsEmpty() || temperature1 <= 0.0 || temperature2 <= 0.0 || temperature1 == temperature2) {
        temperature1 = 5000.0;
        temperature2 = 5000.0;
        colorMatrix2 = colorMatrix1;
        forwardMatrix2 = forwardMatrix1;
        reductionMatrix2 = reductionMatrix1;
        cameraCalibration2 = cameraCalibration1;
    } else {
        dng_camera_profile::NormalizeForwardMatrix(forwardMatrix2);
        colorMatrix2 = analogBalance * cameraCalibration2 * colorMatrix2;
        if (temperature1 > temperature2) {
            std::swap(temperature1, temperature2);
            std::swap(colorMatrix1, colorMatrix2);
            std::swap(forwardMatrix1, forwardMatrix2);
            std::swap(reductionMatrix1, reductionMatrix2);
            std::swap(cameraCalibration1, cameraCalibration2);
        }
    }
}

dng_ext_color_spec::~dng_ext_color_spec() = default;

namespace {

// g * a + (1 - g) * b, the ends returned as they are.
dng_matrix blend(real64 g, const dng_matrix& a, const dng_matrix& b) {
    if (g >= 1.0) return a;
    if (g <= 0.0) return b;
    return g * a + (1.0 - g) * b;
}

// The blend of two optional matrices: both present blend, one present is taken, none clears.
dng_matrix blendOptional(real64 g, const dng_matrix& a, const dng_matrix& b) {
    if (a.NotEmpty() && b.NotEmpty()) return blend(g, a, b);
    if (a.NotEmpty()) return a;
    if (b.NotEmpty()) return b;
    return dng_matrix();
}

}  // namespace

dng_matrix dng_ext_color_spec::FindXYZtoCamera(const dng_xy_coord& white, dng_matrix* forwardMatrix,
                                               dng_matrix* reductionMatrix, dng_matrix* cameraCalibration) const {
    const real64 t = dng_temperature(white).Temperature();
    real64 g;
    if (t <= temperature1)
        g = 1.0;
    else if (t >= temperature2)
        g = 0.0;
    else
        g = (1.0 / t - 1.0 / temperature2) / (1.0 / temperature1 - 1.0 / temperature2);

    if (forwardMatrix) *forwardMatrix = blendOptional(g, forwardMatrix1, forwardMatrix2);
    if (reductionMatrix) *reductionMatrix = blendOptional(g, reductionMatrix1, reductionMatrix2);
    if (cameraCalibration) *cameraCalibration = blend(g, cameraCalibration1, cameraCalibration2);
    return blend(g, colorMatrix1, colorMatrix2);
}

void dng_ext_color_spec::SetWhiteXY(const dng_xy_coord& white) {
    whiteXY = white;
    dng_matrix F, R, K;
    const dng_matrix M = FindXYZtoCamera(white, &F, &R, &K);

    // Camera response to the white, largest entry 1, each entry within [0.001, 1].
    cameraWhite = M * XYtoXYZ(white);
    const real64 largest = cameraWhite.MaxEntry();
    if (largest > 0.0) cameraWhite.Scale(1.0 / largest);
    for (uint32 c = 0; c < cameraWhite.Count(); ++c) {
        const real64 v = cameraWhite[c];
        cameraWhite[c] = v >= 0.001 ? (v <= 1.0 ? v : 1.0) : 0.001;
    }

    // PCS to camera: adapt the PCS white to this white, scaled so that the PCS white gives
    // a largest camera response of 1.
    pcsToCamera = M * MapWhiteMatrix(pcsWhite, white);
    const real64 scale = (pcsToCamera * PCStoXYZ()).MaxEntry();
    if (scale > 0.0) pcsToCamera.Scale(1.0 / scale);

    if (F.NotEmpty()) {
        const dng_matrix I = Invert(analogBalance * K);
        const dng_vector n = I * cameraWhite;
        cameraToPCS = F * Invert(Diagonal(n)) * I;
    } else {
        cameraToPCS = Invert(pcsToCamera, R);
    }
}

dng_xy_coord dng_ext_color_spec::NeutralToXY(const dng_vector& neutral) const {
    constexpr int kMaxPasses = 30;
    dng_xy_coord last = D50_xy_coord();
    dng_xy_coord previous = last;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const dng_matrix M = FindXYZtoCamera(last);
        const dng_xy_coord next = XYZtoXY(dng_vector_3(Invert(M) * neutral));
        if (std::fabs(next.x - last.x) + std::fabs(next.y - last.y) < 0.0000001) return next;
        previous = last;
        last = next;
    }
    return dng_xy_coord((previous.x + last.x) * 0.5, (previous.y + last.y) * 0.5);
}
