// CameraCalibration.h - built-in colour calibrations of known camera models
#pragma once

#include <QSharedPointer>
#include <QString>

#include <dng_camera_profile.h>
#include <dng_matrix.h>

// The calibration of a camera model (first table entry whose text the model contains, case-sensitive): a new
// profile and the camera's neutral; a null profile and the neutral (1, 1, 1) for models without one.
void builtInCameraCalibration(const QString& model, QSharedPointer<dng_camera_profile>& profile, dng_vector_3& neutral);
