// device_surface.h - a device surface in memory of its own, filled from host samples set per (channel, x, y)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace testsupport {

// Samples are set per (channel, x, y) at the current pitch (planar formats: channel = plane) into a host copy that
// Upload writes to the device.
class DeviceSurface {
public:
    DeviceSurface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight)
        : surface_(maxWidth, maxHeight, format) {
        bytes_ = size_t(surface_.GetBufferSize());
        EXPECT_EQ(cudaMalloc(&base_, bytes_ ? bytes_ : 1), cudaSuccess);
        EXPECT_EQ(cudaMemset(base_, 0, bytes_ ? bytes_ : 1), cudaSuccess);
        surface_.SetBuffer(DeviceMem<unsigned char>(&base_, 0, bytes_));
        host_.assign(bytes_, 0);
    }
    ~DeviceSurface() { cudaFree(base_); }
    DeviceSurface(const DeviceSurface&) = delete;
    DeviceSurface& operator=(const DeviceSurface&) = delete;

    lumoDeviceSurfaceBuffer_t* Get() { return &surface_; }
    unsigned Channels() const { return GetNumberOfChannelsFromSurface(surface_.surfaceFmt); }
    unsigned Bytes() const { return GetBytesPerChannelFromSurface(surface_.surfaceFmt); }
    unsigned Max() const { return (1u << GetBitsPerChannelFromSurface(surface_.surfaceFmt)) - 1u; }
    unsigned Width() const { return surface_.width; }
    unsigned Height() const { return surface_.height; }

    void SetSize(unsigned w, unsigned h) { surface_.SetImageSize(w, h); }
    size_t At(unsigned c, unsigned x, unsigned y) const {
        if (IsPlanarSurface(surface_.surfaceFmt))
            return size_t(c) * surface_.maxHeight * surface_.maxPitch + size_t(y) * surface_.pitch + size_t(x) * 2;
        return size_t(y) * surface_.pitch + (size_t(x) * Channels() + c) * Bytes();
    }
    void Set(unsigned c, unsigned x, unsigned y, unsigned v) {
        const size_t at = At(c, x, y);
        if (Bytes() == 1)
            host_[at] = uint8_t(v);
        else {
            const uint16_t u = uint16_t(v);
            std::memcpy(&host_[at], &u, 2);
        }
    }
    unsigned Get(unsigned c, unsigned x, unsigned y) const {
        const size_t at = At(c, x, y);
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

protected:
    lumoDeviceSurfaceBuffer_t surface_;

private:
    void* base_ = nullptr;
    size_t bytes_ = 0;
    std::vector<unsigned char> host_;
};

}  // namespace testsupport
