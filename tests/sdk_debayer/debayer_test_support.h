// debayer_test_support.h - helpers of the debayer and GPU-memory tests: device planes, host
// images, natural-looking scenes mosaiced by pattern, and the trace read back as lines
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoTrace.h"
#include "test_support.h"
#include "trace_file.h"

namespace debayertest {

// One device block, freed with the object.
class DeviceBlock {
public:
    explicit DeviceBlock(size_t bytes) : bytes_(bytes) { EXPECT_EQ(cudaMalloc(&pointer_, bytes), cudaSuccess); }
    ~DeviceBlock() { cudaFree(pointer_); }
    DeviceBlock(const DeviceBlock&) = delete;
    DeviceBlock& operator=(const DeviceBlock&) = delete;

    template <class T = unsigned char>
    T* Get() const {
        return static_cast<T*>(pointer_);
    }
    size_t Bytes() const { return bytes_; }

    void Upload(const void* host) {
        ASSERT_EQ(cudaMemcpy(pointer_, host, bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    template <class T>
    void Upload(const std::vector<T>& host) {
        ASSERT_EQ(host.size() * sizeof(T), bytes_);
        Upload(host.data());
    }
    template <class T>
    std::vector<T> Download() const {
        std::vector<T> host(bytes_ / sizeof(T));
        EXPECT_EQ(cudaMemcpy(host.data(), pointer_, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    void Fill(unsigned char value) { ASSERT_EQ(cudaMemset(pointer_, value, bytes_), cudaSuccess); }

private:
    void* pointer_ = nullptr;
    size_t bytes_;
};

using testsupport::Random;

// A natural-looking colour scene in 0..1: smooth shading, a few hard-edged objects, fine
// texture, a saturated highlight and a little sensor noise.
struct Scene {
    unsigned width, height;
    std::vector<double> r, g, b;

    Scene(unsigned w, unsigned h, uint32_t seed) : width(w), height(h), r(size_t(w) * h), g(r.size()), b(r.size()) {
        Random random(seed);
        const double cx = w * 0.37, cy = h * 0.55, radius = std::min(w, h) * 0.28;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const double u = double(x) / w, v = double(y) / h;
                double R = 0.25 + 0.45 * u, G = 0.3 + 0.3 * v + 0.1 * std::sin(6.0 * u), B = 0.55 - 0.35 * u * v;
                const double dx = x - cx, dy = y - cy;
                if (dx * dx + dy * dy < radius * radius) R = 0.85, G = 0.2 + 0.1 * v, B = 0.15;  // red disc
                if (x > w * 0.62 && x < w * 0.8 && y > h * 0.15) R = 0.1, G = 0.45, B = 0.8;  // blue bar
                const double texture = 0.08 * std::sin(1.9 * x) * std::cos(1.3 * y);  // fabric
                R += texture, G += texture, B += texture;
                if (x > w * 0.85 && y < h * 0.3) R = G = B = 1.2;  // clipped highlight
                const double noise = 0.02 * (random.Uniform() - 0.5);
                const size_t i = size_t(y) * w + x;
                r[i] = R + noise, g[i] = G + noise, b[i] = B + noise;
            }
    }
};

// Colour of the pattern at (x, y): 0 R, 1 G, 2 B. Patterns: 1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG.
inline int BayerColor(int pattern, unsigned x, unsigned y) {
    static const int cells[5][4] = {{1, 1, 1, 1}, {0, 1, 1, 2}, {2, 1, 1, 0}, {1, 2, 0, 1}, {1, 0, 2, 1}};
    return cells[pattern][(y & 1u) * 2 + (x & 1u)];
}

// The scene sampled through the pattern at a bit depth, packed w samples a row.
inline std::vector<uint16_t> Mosaic(const Scene& scene, int pattern, unsigned maxValue) {
    std::vector<uint16_t> out(scene.r.size());
    for (unsigned y = 0; y < scene.height; ++y)
        for (unsigned x = 0; x < scene.width; ++x) {
            const size_t i = size_t(y) * scene.width + x;
            const int c = BayerColor(pattern, x, y);
            const double value = (c == 0 ? scene.r[i] : c == 1 ? scene.g[i] : scene.b[i]) * maxValue;
            out[i] = uint16_t(std::lround(std::min(std::max(value, 0.0), double(maxValue))));
        }
    return out;
}

// The lines of the SDK trace written between Open and Read, with pointers, thread ids and
// memory figures masked.
class TraceCapture {
public:
    std::vector<std::string> Lines() {
        std::vector<std::string> lines = file_.Lines();
        for (std::string& line : lines) {
            line = Mask(line, "0x0x", "0123456789abcdef", "0x<ptr>");
            line = Mask(line, "KB: ", "0123456789.e+", "KB: <n>");
            if (line.rfind("thread id: ", 0) == 0) line = "thread id: <tid>";
        }
        return lines;
    }
    bool Contains(const std::string& text) {
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    // Replaces `prefix` and the run of `chars` after it by `with`.
    static std::string Mask(std::string line, const char* prefix, const char* chars, const char* with) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos) return line;
        const size_t end = line.find_first_not_of(chars, at + std::strlen(prefix));
        return line.substr(0, at) + with + (end == std::string::npos ? "" : line.substr(end));
    }

    testsupport::TraceFile file_;
};

// A caller's source surface over device memory of its own (or none, for creation checks).
struct Source {
    std::unique_ptr<DeviceBlock> block;
    lumoDeviceSurfaceBuffer_t surface;
    Source(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, bool withMemory = true)
        : surface(maxWidth, maxHeight, format) {
        const unsigned pitch = surface.maxPitch;
        if (withMemory) {
            block = std::make_unique<DeviceBlock>(size_t(pitch) * maxHeight);
            block->Fill(0);
        }
        surface.SetExternalPointer(format, withMemory ? block->Get() : nullptr, pitch, maxWidth, maxHeight);
    }
    // A smaller current image; the rows keep the surface's pitch.
    void SetSize(unsigned width, unsigned height) {
        const unsigned pitch = surface.pitch;
        surface.SetImageSize(width, height);
        surface.pitch = pitch;
    }
};

// Restores the device layer's settings (worker count, faults) after a test.
struct DeviceSettingsGuard {
    ~DeviceSettingsGuard() {
        cudaCpuResetSettings();
        cudaGetLastError();
    }
};

}  // namespace debayertest
