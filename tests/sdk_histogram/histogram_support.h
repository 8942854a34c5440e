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
#include "test_support.h"
#include "trace_file.h"

namespace histotest {

using testsupport::Contains;
using testsupport::InOrder;
using testsupport::Random;
using testsupport::TraceFile;

// A device surface in memory of its own; samples are set per (channel, x, y) at the current pitch.
class Surface {
public:
    Surface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight) : surface_(maxWidth, maxHeight, format) {
        bytes_ = size_t(surface_.GetBufferSize());
        EXPECT_EQ(cudaMalloc(&base_, bytes_ ? bytes_ : 1), cudaSuccess);
        EXPECT_EQ(cudaMemset(base_, 0, bytes_ ? bytes_ : 1), cudaSuccess);
        surface_.SetBuffer(DeviceMem<unsigned char>(&base_, 0, bytes_));
        host_.assign(bytes_, 0);
    }
    ~Surface() { cudaFree(base_); }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    lumoDeviceSurfaceBuffer_t* Get() { return &surface_; }
    unsigned Channels() const { return GetNumberOfChannelsFromSurface(surface_.surfaceFmt); }
    unsigned Bytes() const { return GetBytesPerChannelFromSurface(surface_.surfaceFmt); }

    void SetSize(unsigned w, unsigned h) { surface_.SetImageSize(w, h); }
    // Random samples up to `max` over the current size (pixels from `fill` upward beyond it).
    void Fill(uint32_t seed, unsigned max) {
        Random random(seed);
        for (unsigned y = 0; y < surface_.height; ++y)
            for (unsigned x = 0; x < surface_.width; ++x)
                for (unsigned c = 0; c < Channels(); ++c) Set(c, x, y, random.Next() % (max + 1));
        Upload();
    }
    void Set(unsigned c, unsigned x, unsigned y, unsigned v) {
        const size_t at = size_t(y) * surface_.pitch + (size_t(x) * Channels() + c) * Bytes();
        if (Bytes() == 1) host_[at] = uint8_t(v);
        else {
            const uint16_t u = uint16_t(v);
            std::memcpy(&host_[at], &u, 2);
        }
    }
    unsigned Get(unsigned c, unsigned x, unsigned y) const {
        const size_t at = size_t(y) * surface_.pitch + (size_t(x) * Channels() + c) * Bytes();
        if (Bytes() == 1) return host_[at];
        uint16_t u;
        std::memcpy(&u, &host_[at], 2);
        return u;
    }
    void Upload() { ASSERT_EQ(cudaMemcpy(base_, host_.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess); }
    std::vector<unsigned char> Download() const {
        std::vector<unsigned char> out(bytes_);
        EXPECT_EQ(cudaMemcpy(out.data(), base_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

private:
    lumoDeviceSurfaceBuffer_t surface_;
    void* base_ = nullptr;
    size_t bytes_ = 0;
    std::vector<unsigned char> host_;
};

struct DeviceGuard {
    ~DeviceGuard() {
        cudaCpuResetSettings();
        (void)cudaGetLastError();
    }
};

}  // namespace histotest
