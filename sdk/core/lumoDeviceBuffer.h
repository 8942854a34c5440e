// lumoDeviceBuffer.h - a plain descriptor of one 8-bit device plane inside its owner's allocation
#pragma once

#include "core/MemSpace.h"
#include "core/lumoException.h"

struct lumoDeviceBuffer {
    unsigned format = 0;  // I8
    unsigned maxWidth = 0;
    unsigned maxHeight = 0;
    unsigned maxPitch = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    DeviceMem<unsigned char> buffer;

    lumoDeviceBuffer(unsigned maxW, unsigned maxH, unsigned maxP)
        : maxWidth(maxW), maxHeight(maxH), maxPitch(maxP), width(maxW), height(maxH), pitch(maxP) {}

    // A size beyond the maxima: LUMO_INVALID_SIZE, the size stays.
    void SetSize(unsigned w, unsigned h, unsigned p) {
        if (w > maxWidth || h > maxHeight || p > maxPitch) LUMO_THROW(LUMO_INVALID_SIZE);
        width = w;
        height = h;
        pitch = p;
    }
    uint64_t GetBufferSize() const { return static_cast<uint64_t>(maxHeight) * maxPitch; }
};
