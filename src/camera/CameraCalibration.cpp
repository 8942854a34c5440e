// CameraCalibration.cpp - built-in colour calibrations of known camera models: profile and neutral by model name
#include "CameraCalibration.h"

#include <dng_camera_profile.h>
#include <dng_matrix.h>

namespace {

struct Calibration {
    const char* modelText;  // the model name contains this (case-sensitive)
    uint32 illuminant1;
    uint32 illuminant2;  // lsUnknown: one calibration only
    double neutral[3];
    const double (*colorMatrix1)[3];
    const double (*forwardMatrix1)[3];  // null: none
    const double (*colorMatrix2)[3];  // null: none
    const double (*forwardMatrix2)[3];  // null: none
};

// Matrices row by row: colour matrices map XYZ to camera RGB, forward matrices white-balanced
// camera RGB to XYZ (D50).
const double kMC089ColorMatrix1[3][3] = {{1.1171, -0.4839, 0.0222},
                                         {-0.171, 1.3077, -0.0601},
                                         {-0.0979, -0.0014, 0.5704}};
const double kMC089ForwardMatrix1[3][3] = {{0.4335, 0.3338, 0.197}, {0.2705, 0.6664, 0.0631}, {0.0134, 0.1705, 0.6413}};
const double kMC089ColorMatrix2[3][3] = {{1.4101, -0.5788, -0.0815},
                                         {-0.1433, 1.1937, 0.1586},
                                         {-0.0396, 0.098, 0.7061}};
const double kMC089ForwardMatrix2[3][3] = {{0.6664, 0.1839, 0.114}, {0.267, 0.6999, 0.0331}, {0.0002, 0.0887, 0.7362}};

const double kMU181ColorMatrix1[3][3] = {{2.2573, -1.1329, -0.058}, {0.2737, 0.582, 0.2189}, {0.2489, -0.0606, 0.45}};
const double kMU181ForwardMatrix1[3][3] = {{0.6301, 0.1927, 0.1415}, {0.263, 0.6737, 0.0633}, {0.0002, 0.0002, 0.8247}};

const double kCB654ColorMatrix1[3][3] = {{0.9486, -0.4101, 0.0031},
                                         {-0.0513, 0.9466, 0.1247},
                                         {-0.0212, 0.0561, 0.5155}};
const double kCB654ForwardMatrix1[3][3] = {{0.6763, 0.1714, 0.1166}, {0.2476, 0.7194, 0.033}, {0.0001, 0.1572, 0.6679}};

const double kRedwoodColorMatrix1[3][3] = {{1.666033, -0.604235, -0.121134},
                                           {-0.188924, 1.629372, 0.153849},
                                           {-0.029827, 0.219567, 0.643499}};

// In the order the model name is tested.
const Calibration kCalibrations[] = {
    {"MC089CG",
     lsD65,
     lsStandardLightA,
     {0.55181, 1, 0.483426},
     kMC089ColorMatrix1,
     kMC089ForwardMatrix1,
     kMC089ColorMatrix2,
     kMC089ForwardMatrix2},
    {"MC031CG",
     lsD65,
     lsStandardLightA,
     {0.55181, 1, 0.483426},
     kMC089ColorMatrix1,
     kMC089ForwardMatrix1,
     kMC089ColorMatrix2,
     kMC089ForwardMatrix2},
    {"MU181CR-ON", lsD65, lsUnknown, {0.85867, 1, 0.59994}, kMU181ColorMatrix1, kMU181ForwardMatrix1, nullptr, nullptr},
    {"CB654CG", lsD55, lsUnknown, {0.588233, 1, 0.588233}, kCB654ColorMatrix1, kCB654ForwardMatrix1, nullptr, nullptr},
    {"Redwood 654G71CCQ", lsD55, lsUnknown, {0.4224, 1, 0.4224}, kRedwoodColorMatrix1, nullptr, nullptr, nullptr},
    {"HZ-65000", lsD55, lsUnknown, {0.588233, 1, 0.588233}, kCB654ColorMatrix1, kCB654ForwardMatrix1, nullptr, nullptr},
};

dng_matrix_3by3 matrixOf(const double (*rows)[3]) {
    return dng_matrix_3by3(rows[0][0], rows[0][1], rows[0][2], rows[1][0], rows[1][1], rows[1][2], rows[2][0],
                           rows[2][1], rows[2][2]);
}

}  // namespace

void builtInCameraCalibration(const QString& model, QSharedPointer<dng_camera_profile>& profile,
                              dng_vector_3& neutral) {
    profile.reset(new dng_camera_profile);
    profile->SetName("Velmora");
    profile->SetBaselineExposureOffset(0.0);

    for (const Calibration& c : kCalibrations) {
        if (!model.contains(QLatin1String(c.modelText), Qt::CaseSensitive)) continue;
        profile->SetCalibrationIlluminant1(c.illuminant1);
        if (c.illuminant2 != lsUnknown) profile->SetCalibrationIlluminant2(c.illuminant2);
        profile->SetColorMatrix1(matrixOf(c.colorMatrix1));
        if (c.forwardMatrix1) profile->SetForwardMatrix1(matrixOf(c.forwardMatrix1));
        if (c.colorMatrix2) profile->SetColorMatrix2(matrixOf(c.colorMatrix2));
        if (c.forwardMatrix2) profile->SetForwardMatrix2(matrixOf(c.forwardMatrix2));
        neutral = dng_vector_3(c.neutral[0], c.neutral[1], c.neutral[2]);
        return;
    }
    profile.reset();
    neutral = dng_vector_3(1.0, 1.0, 1.0);
}
