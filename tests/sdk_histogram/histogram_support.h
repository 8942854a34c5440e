// histogram_support.h - device surfaces filled from host samples, and the trace read back
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoTrace.h"
#include "device_surface.h"
#include "test_support.h"
#include "trace_file.h"

namespace histotest {

using testsupport::Contains;
using testsupport::InOrder;
using testsupport::Random;
using testsupport::TraceFile;

// A device surface in memory of its own with the suite's random fill.
class Surface : public testsupport::DeviceSurface {
public:
    using DeviceSurface::DeviceSurface;
    // Random samples up to `max` over the current size (pixels from `fill` upward beyond it).
    void Fill(uint32_t seed, unsigned max) {
        Random random(seed);
        for (unsigned y = 0; y < surface_.height; ++y)
            for (unsigned x = 0; x < surface_.width; ++x)
                for (unsigned c = 0; c < Channels(); ++c) Set(c, x, y, random.Next() % (max + 1));
        Upload();
    }
};

struct DeviceGuard {
    ~DeviceGuard() {
        cudaCpuResetSettings();
        (void)cudaGetLastError();
    }
};

}  // namespace histotest
