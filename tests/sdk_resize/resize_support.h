// resize_support.h - device surfaces filled from host samples, a plain Lanczos reference and the
// trace read back
#pragma once

#include <gtest/gtest.h>

#include <cmath>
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

namespace resizetest {

using testsupport::Contains;
using testsupport::InOrder;
using testsupport::Random;
using testsupport::TraceFile;

// A device surface in memory of its own with the suite's natural and random fills.
class Surface : public testsupport::DeviceSurface {
public:
    using DeviceSurface::DeviceSurface;
    // Smooth content with texture: gradients, waves and a few sharp edges, kept inside the
    // range so that no clamping hides a difference.
    void FillNatural(uint32_t seed) {
        Random random(seed);
        const double max = Max();
        for (unsigned c = 0; c < Channels(); ++c) {
            const double fx = 0.02 + 0.05 * random.Uniform(), fy = 0.03 + 0.05 * random.Uniform();
            for (unsigned y = 0; y < surface_.height; ++y)
                for (unsigned x = 0; x < surface_.width; ++x) {
                    double v = 0.5 + 0.2 * std::sin(x * fx + c) * std::cos(y * fy) + 0.1 * (double(x) / surface_.width);
                    if (((x / 17) + (y / 13)) % 5 == 0) v += 0.12;
                    v += 0.04 * (random.Uniform() - 0.5);
                    Set(c, x, y, unsigned(std::lround(v * max)));
                }
        }
        Upload();
    }
    void FillRandom(uint32_t seed) {
        Random random(seed);
        for (unsigned c = 0; c < Channels(); ++c)
            for (unsigned y = 0; y < surface_.height; ++y)
                for (unsigned x = 0; x < surface_.width; ++x) Set(c, x, y, random.Next() % (Max() + 1));
        Upload();
    }
};

// Samples of any descriptor's current image (its own memory or a view), read from the device.
class Image {
public:
    explicit Image(const lumoDeviceSurfaceBuffer_t* s) : info_(s->GetImageInfo()), planeBytes_(0) {
        channels_ = GetNumberOfChannelsFromSurface(info_.surfaceFmt);
        bytes_ = GetBytesPerChannelFromSurface(info_.surfaceFmt);
        planar_ = IsPlanarSurface(info_.surfaceFmt);
        const size_t size = size_t(info_.pitch) * info_.height;
        for (void* plane : {info_.r, info_.g, info_.b}) {
            if (plane == nullptr) continue;
            std::vector<unsigned char> host(size);
            EXPECT_EQ(cudaMemcpy(host.data(), plane, size, cudaMemcpyDeviceToHost), cudaSuccess);
            planes_.push_back(std::move(host));
        }
    }
    unsigned Width() const { return info_.width; }
    unsigned Height() const { return info_.height; }
    unsigned Get(unsigned c, unsigned x, unsigned y) const {
        const std::vector<unsigned char>& p = planes_[planar_ ? c : 0];
        const size_t at = size_t(y) * info_.pitch + (planar_ ? size_t(x) * 2 : (size_t(x) * channels_ + c) * bytes_);
        if (bytes_ == 1) return p[at];
        uint16_t u;
        std::memcpy(&u, &p[at], 2);
        return u;
    }

private:
    ImageInfo info_;
    size_t planeBytes_;
    unsigned channels_ = 1, bytes_ = 1;
    bool planar_ = false;
    std::vector<std::vector<unsigned char>> planes_;
};

// ---- a plain Lanczos resize (a = 3), written from the filter's definition ----

inline double Sinc(double x) {
    if (x == 0.0) return 1.0;
    const double p = M_PI * x;
    return std::sin(p) / p;
}
inline double Lanczos3(double x) { return (x > -3.0 && x < 3.0) ? Sinc(x) * Sinc(x / 3.0) : 0.0; }

struct Window {
    int first = 0;
    std::vector<double> w;
};

// Output i of `outputs` from `size` lines at `scale` (output / input).
inline Window WindowOf(unsigned i, unsigned size, double scale) {
    const double filterScale = scale < 1.0 ? scale : 1.0;
    const double support = 3.0 / filterScale;
    const double centre = (i + 0.5) / scale;
    int lo = int(centre - support + 0.5), hi = int(centre + support + 0.5);
    if (lo < 0) lo = 0;
    if (hi > int(size)) hi = int(size);
    Window win;
    win.first = lo;
    double sum = 0;
    for (int k = lo; k < hi; ++k) {
        win.w.push_back(Lanczos3((k + 0.5 - centre) * filterScale));
        sum += win.w.back();
    }
    for (double& v : win.w) v /= sum;
    return win;
}

inline unsigned RoundClamp(double v, unsigned max) {
    if (v <= 0) return 0;
    if (v >= max) return max;
    return unsigned(v + 0.5);
}

// out[c][y][x]: rows first (rounded to the format), then columns.
using Planes = std::vector<std::vector<unsigned>>;
template <class Get>
Planes ScalarResize(Get get, unsigned channels, unsigned max, unsigned w, unsigned h, unsigned W, unsigned H, double sx,
                    double sy) {
    Planes out(channels, std::vector<unsigned>(size_t(W) * H));
    std::vector<Window> rows(H), cols(W);
    for (unsigned y = 0; y < H; ++y) rows[y] = WindowOf(y, h, sy);
    for (unsigned x = 0; x < W; ++x) cols[x] = WindowOf(x, w, sx);
    std::vector<unsigned> mid(size_t(w) * H);
    for (unsigned c = 0; c < channels; ++c) {
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < w; ++x) {
                double a = 0;
                for (size_t k = 0; k < rows[y].w.size(); ++k)
                    a += rows[y].w[k] * get(c, x, unsigned(rows[y].first + k));
                mid[size_t(y) * w + x] = RoundClamp(a, max);
            }
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                double a = 0;
                for (size_t k = 0; k < cols[x].w.size(); ++k)
                    a += cols[x].w[k] * mid[size_t(y) * w + cols[x].first + k];
                out[c][size_t(y) * W + x] = RoundClamp(a, max);
            }
    }
    return out;
}

struct DeviceGuard {
    ~DeviceGuard() {
        cudaCpuClearFaults();
        cudaCpuResetSettings();
        (void)cudaGetLastError();
    }
};

}  // namespace resizetest
