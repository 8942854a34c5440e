// camera_test_util.h - simulated camera models and a log capture shared by the camera tests
#pragma once

#include <xiSim.h>

#include "qt_log_capture.h"

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>

namespace camtest {

// A small camera of neither family (so its frame-rate limit is the link's), fast enough for tests.
inline xisim::CameraModel smallModel(const char* name = "MX-TEST", unsigned width = 256, unsigned height = 64) {
    xisim::CameraModel m = xisim::cameraModel(name, "SIM-T1");
    m.width = width;
    m.height = height;
    m.maxFps = 2000.0f;
    m.availableBandwidth = 3000;
    return m;
}

// Collects the Qt log of every thread while it lives.
using LogCapture = testsupport::QtLogCapture;

}  // namespace camtest
