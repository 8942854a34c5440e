// RawFrameLayout.h - the memory layout of the cameras' raw frames: one sample per pixel of 8 bits (one byte) or of
// 10 to 16 bits (two bytes), rows padded to a multiple of 4 bytes as the SDK's surfaces take them
#pragma once

#include <lumoSDK.h>

#include <cstdint>

// Bits of one sample of a raw format; 0 for a format that is no camera's raw format.
inline unsigned rawSampleBits(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
            return 8;
        case LUMO_I10:
            return 10;
        case LUMO_I12:
            return 12;
        case LUMO_I14:
            return 14;
        case LUMO_I16:
            return 16;
        default:
            return 0;
    }
}

// Bytes of one row of `width` samples, rounded up to a multiple of 4; 0 for a format that is no camera's raw
// format or a row that does not fit 32 bits.
inline unsigned rawRowPitch(lumoSurfaceFormat_t format, unsigned width) {
    const unsigned bits = rawSampleBits(format);
    if (bits == 0) return 0;
    const uint64_t bytes = uint64_t(width) * (bits > 8 ? 2u : 1u);
    const uint64_t pitch = (bytes + 3) / 4 * 4;
    return pitch > 0xFFFFFFFFull ? 0u : static_cast<unsigned>(pitch);
}
