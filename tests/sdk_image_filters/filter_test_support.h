// filter_test_support.h - shared pieces of the image-filter tests: host images, device surfaces
// with upload and download, a filter handle that cleans up, and the trace read back
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoImageFilters.h"
#include "lumo/lumoLut.h"

namespace ftest {

// An image on the host: `channels` samples per pixel, pixel-major, rows of exactly `width` pixels.
struct HostImage {
    lumoSurfaceFormat_t format = LUMO_I8;
    unsigned width = 0;
    unsigned height = 0;
    unsigned channels = 1;
    std::vector<uint32_t> samples;

    HostImage() = default;
    HostImage(lumoSurfaceFormat_t f, unsigned w, unsigned h);
    uint32_t& at(unsigned x, unsigned y, unsigned c = 0) { return samples[(size_t(y) * width + x) * channels + c]; }
    uint32_t at(unsigned x, unsigned y, unsigned c = 0) const {
        return samples[(size_t(y) * width + x) * channels + c];
    }
};

// Samples uniform in [0, maxValue] (16-bit formats may get stray bits above their depth this way).
HostImage RandomImage(lumoSurfaceFormat_t format, unsigned width, unsigned height, uint32_t maxValue, uint32_t seed);
// Every sample the same value.
HostImage FilledImage(lumoSurfaceFormat_t format, unsigned width, unsigned height, uint32_t value);

// A device surface of its own memory, like the destination of an upstream component.
class DeviceSurface {
public:
    DeviceSurface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight);
    // Sets the current size to the image's and writes it (row padding is filled with 0xA5 bytes).
    void Upload(const HostImage& image);
    lumoDeviceSurfaceBuffer_t* get() { return &surface_; }

private:
    MemSpace<DeviceAllocator> space_;
    lumoDeviceSurfaceBuffer_t surface_;
};

// The current image of a descriptor (waits for the device first).
HostImage Download(const lumoDeviceSurfaceBuffer_t* buffer);
// The raw bytes of plane `plane` (0 R, 1 G, 2 B) of a descriptor, `rows` rows of its current pitch.
std::vector<uint8_t> DownloadPlaneBytes(const lumoDeviceSurfaceBuffer_t* buffer, int plane, unsigned rows);

// Format and current size of a descriptor through the exported query.
lumoDeviceSurfaceBufferInfo_t Info(const lumoDeviceSurfaceBuffer_t* buffer);

// A filter handle that is destroyed with the object.
class Filter {
public:
    Filter() = default;
    ~Filter() { Reset(); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    lumoStatus_t Create(lumoImageFilterType_t type, void* parameters, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* source);
    lumoStatus_t Run(void* parameters, unsigned width, unsigned height);
    void Reset();
    lumoImageFiltersHandle_t handle() const { return handle_; }
    lumoDeviceSurfaceBuffer_t* destination() const { return dst_; }

private:
    lumoImageFiltersHandle_t handle_ = nullptr;
    lumoDeviceSurfaceBuffer_t* dst_ = nullptr;
};

// Every test starts and ends with the device layer's default settings and no pending error.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Opens the SDK trace in a folder of its own; CloseAndRead gives the text.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::string CloseAndRead();

private:
    std::string dir_;
    std::string path_;
    bool open_ = false;
};

// Sample value as a result of v + 0.5 truncated and saturated to [0, maxValue], all in float
// exactly as the filters define it.
uint32_t RoundSat(float v, uint32_t maxValue);

// Highest value of a format's samples (255, 1023, 4095, 16383, 65535).
uint32_t MaxOf(lumoSurfaceFormat_t format);

std::string Describe(lumoSurfaceFormat_t format);

// First position where two images differ, as text ("" when equal in format, size and samples).
std::string FirstDifference(const HostImage& expected, const HostImage& actual);

}  // namespace ftest
