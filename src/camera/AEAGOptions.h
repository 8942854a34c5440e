// AEAGOptions.h - auto exposure and gain settings that every camera keeps a copy of
#pragma once

#include <QString>

struct AEAGOptions {
    bool enableAEAG = false;
    int bayerPattern = 1;  // lumoBayerPattern_t of the measured frame
    float maxExposure = 200000.0f;  // microseconds
    float maxGainDb = 24.0f;
    float exposure = 0.0f;  // exposure of the measured frame, microseconds
    float gain = 0.0f;  // gain of the measured frame, dB
    int meteringMode = 0;  // 0 centre-weighted, 2 spot, other values average
    float targetBrightness = 0.4f;  // fraction of full scale
    int width = 0;  // size and row pitch of the measured frame
    int height = 0;
    int pitch = 0;
    bool adaptiveTarget = false;
    QString cameraId;  // serial number of the camera the options belong to
};
