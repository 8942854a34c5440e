// ConversionTestSupport.h - test helpers: source surfaces made by the import family from host
// images, surfaces read back plane by plane, deterministic images
#pragma once

#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/SurfaceTraits.h"
#include "lumoSDK.h"
#include "test_support.h"

namespace convtest {

using testsupport::Random;

// A device surface of `format` (I8..I16, RGB8, or 13/14 through RGB12/RGB16) filled from host
// samples: 8-bit formats take one byte per sample, the others 16-bit values; interleaved
// R, G, B for the colour formats.
class SourceSurface {
public:
    SourceSurface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight) : format_(format) {
        const lumoSurfaceFormat_t caller = format == LUMO_RGB12_PLANAR   ? LUMO_RGB12
                                           : format == LUMO_RGB16_PLANAR ? LUMO_RGB16
                                                                         : format;
        caller_ = caller;
        EXPECT_EQ(lumoImportFromHostCreate(&handle_, caller, maxWidth, maxHeight, &surface_), LUMO_OK);
    }
    ~SourceSurface() {
        if (handle_ != nullptr) lumoImportFromHostDestroy(handle_);
    }
    SourceSurface(const SourceSurface&) = delete;
    SourceSurface& operator=(const SourceSurface&) = delete;

    unsigned Channels() const { return GetNumberOfChannelsFromSurface(format_); }
    bool Wide() const { return GetBytesPerChannelFromSurface(format_) == 2; }

    // Loads a width x height image of samples (Channels() per pixel).
    void Load(const std::vector<uint16_t>& samples, unsigned width, unsigned height) {
        const size_t n = size_t(width) * height * Channels();
        ASSERT_EQ(samples.size(), n);
        std::vector<uint8_t> bytes(n * (Wide() ? 2 : 1));
        for (size_t i = 0; i < n; ++i) {
            if (Wide()) {
                bytes[2 * i] = uint8_t(samples[i]);
                bytes[2 * i + 1] = uint8_t(samples[i] >> 8);
            } else {
                bytes[i] = uint8_t(samples[i]);
            }
        }
        const unsigned pitch = unsigned(size_t(width) * Channels() * (Wide() ? 2 : 1));
        ASSERT_EQ(lumoImportFromHostCopy(handle_, bytes.data(), width, pitch, height), LUMO_OK);
    }

    lumoDeviceSurfaceBuffer_t* get() const { return surface_; }

private:
    lumoSurfaceFormat_t format_;
    lumoSurfaceFormat_t caller_;
    lumoImportFromHostHandle_t handle_ = nullptr;
    lumoDeviceSurfaceBuffer_t* surface_ = nullptr;
};

// The current image of a surface as samples: interleaved for I* and RGB8, plane after plane
// (R, G, B, each width x height) for 13/14.
inline std::vector<uint16_t> ReadSurface(const lumoDeviceSurfaceBuffer_t* s) {
    const bool wide = GetBytesPerChannelFromSurface(s->surfaceFmt) == 2;
    const unsigned planes = IsPlanarSurface(s->surfaceFmt) ? 3 : 1;
    const unsigned perRow =
        IsPlanarSurface(s->surfaceFmt) ? s->width : s->width * GetNumberOfChannelsFromSurface(s->surfaceFmt);
    const size_t rowBytes = size_t(perRow) * (wide ? 2 : 1);
    std::vector<uint16_t> out;
    const void* base[3] = {s->GetChannelR(), s->GetChannelG(), s->GetChannelB()};
    for (unsigned p = 0; p < planes; ++p) {
        std::vector<uint8_t> bytes(rowBytes * s->height);
        EXPECT_EQ(cudaMemcpy2D(bytes.data(), rowBytes, base[p], s->pitch, rowBytes, s->height, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (size_t i = 0; i < size_t(perRow) * s->height; ++i)
            out.push_back(wide ? uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : bytes[i]);
    }
    return out;
}

// Random samples below 2^bits.
inline std::vector<uint16_t> RandomSamples(size_t n, unsigned bits, uint32_t seed) {
    Random random(seed);
    std::vector<uint16_t> out(n);
    const uint32_t mask = bits >= 16 ? 0xFFFFu : (1u << bits) - 1u;
    for (auto& v : out) v = uint16_t(random.Next() & mask);
    return out;
}

// Runs `body` with one worker and then with the machine's count, restoring the setting.
template <class Body>
void WithWorkerCounts(Body body) {
    const int saved = cudaCpuWorkerCount();
    for (int workers : {1, saved > 1 ? saved : 4}) {
        cudaCpuSetWorkerCount(workers);
        body(workers);
    }
    cudaCpuSetWorkerCount(saved);
}

// The published equations on normalised RGB (0..1): Y' = Kr R + Kg G + Kb B,
// Pb = (B - Y') / (2 (1 - Kb)), Pr = (R - Y') / (2 (1 - Kr)), quantised to the range of the
// standard (0 BT.601 full, 1 BT.601, 2 BT.709, 3 BT.2020) at `bits`; not rounded.
inline void PublishedYCbCr(int standard, unsigned bits, double r, double g, double b, double& y, double& cb,
                           double& cr) {
    const double kr = standard == 2 ? 0.2126 : standard == 3 ? 0.2627 : 0.299;
    const double kb = standard == 2 ? 0.0722 : standard == 3 ? 0.0593 : 0.114;
    const double yy = kr * r + (1 - kr - kb) * g + kb * b;
    const double pb = (b - yy) / (2 * (1 - kb)), pr = (r - yy) / (2 * (1 - kr));
    const double scale = double(1u << (bits - 8)), top = double((1u << bits) - 1);
    if (standard == 0) {
        y = yy * top;
        cb = 128 * scale + pb * top;
        cr = 128 * scale + pr * top;
    } else {
        y = 16 * scale + 219 * scale * yy;
        cb = 128 * scale + 224 * scale * pb;
        cr = 128 * scale + 224 * scale * pr;
    }
    auto clamp = [&](double v) {
        return v < 0 ? 0 : (v > top ? top : v);
    };
    y = clamp(y);
    cb = clamp(cb);
    cr = clamp(cr);
}

// An RGB image of 16 x 16 blocks of flat random colours (samples below 2^bits), interleaved.
inline std::vector<uint16_t> FlatBlocks(unsigned w, unsigned h, unsigned bits, uint32_t seed) {
    std::vector<uint16_t> colours = RandomSamples(size_t(w / 16 + 1) * (h / 16 + 1) * 3, bits, seed);
    std::vector<uint16_t> out(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c)
                out[(size_t(y) * w + x) * 3 + c] = colours[(size_t(y / 16) * (w / 16 + 1) + x / 16) * 3 + c];
    return out;
}

}  // namespace convtest
