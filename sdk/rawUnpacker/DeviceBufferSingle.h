// DeviceBufferSingle.h - one packed raw frame in device memory: sizes and pitch of packed rows
#pragma once

#include <cstdint>

#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"

struct DeviceBufferSingle {
    unsigned maxWidth = 0;
    unsigned maxHeight = 0;
    unsigned maxPitch = 0;  // ceil(maxWidth x bytesPerPixel) rounded up to a multiple of 4
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;  // ceil(width x bytesPerPixel) rounded up to a multiple of 4
    float bytesPerPixel = 0.0f;  // 1.25 or 1.5
    DeviceMem<unsigned char> memory;

    DeviceBufferSingle(unsigned maxW, unsigned maxH, float bpp)
        : maxWidth(maxW),
          maxHeight(maxH),
          maxPitch(GetAlignedPitch(maxW, 1u, bpp, 4u)),
          width(maxW),
          height(maxH),
          pitch(maxPitch),
          bytesPerPixel(bpp) {}

    // Current size and pitch (within the maxima, which the caller checked).
    void SetSize(unsigned w, unsigned h) {
        width = w;
        height = h;
        pitch = GetAlignedPitch(w, 1u, bytesPerPixel, 4u);
    }
    uint64_t GetBufferSize() const { return static_cast<uint64_t>(maxHeight) * maxPitch; }
    uint64_t GetCurrentSize() const { return static_cast<uint64_t>(height) * pitch; }
    uint64_t GetMaxPixelCount() const {
        return static_cast<uint64_t>(static_cast<double>(GetBufferSize()) / bytesPerPixel);
    }
    uint64_t GetCurrentPixelCount() const {
        return static_cast<uint64_t>(static_cast<double>(GetCurrentSize()) / bytesPerPixel);
    }
};
