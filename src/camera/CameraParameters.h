// CameraParameters.h - one camera's stored settings, as the camera fills and applies them
#pragma once

#include <QRect>
#include <QString>

struct CameraParameters {
    QString id;  // serial number; names the camera's settings group
    QRect roi;  // region of interest (null: not set)
    float r = 1.0f, g = 1.0f, b = 1.0f;
    float temp = -1.0f;  // white-balance temperature, below 0: not set
    float tint = -1.0f;
    float fps = 0.0f;
    float exposure = 0.0f;  // microseconds
    float gain = 1.0f;  // dB
    int binningX = 1, binningY = 1;
    int decimationX = 1, decimationY = 1;
    QString darkFrameFile;
    QString flatFieldFile;
    bool enableBPC = false;
    bool enableSAM = false;
    int imageFormat = 0;  // GPUCameraBase::cmrImageFormat
    QString url;
};
