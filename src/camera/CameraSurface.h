// CameraSurface.h - row pitch and sample bits of the surface formats a camera puts into its ring
#pragma once

#include <lumoSDK.h>

#include <cstdint>

namespace camera {

// Bytes of one sample of a single-plane format (0 for a format without one).
inline unsigned bytesPerSample(lumoSurfaceFormat_t format)
{
    switch (format) {
    case LUMO_I8: case LUMO_RGB8: case LUMO_BGR8: case LUMO_BGRX8: case LUMO_CRCBY: case LUMO_YCBCR:
        return 1;
    case LUMO_I10: case LUMO_I12: case LUMO_I14: case LUMO_I16: case LUMO_RGB12: case LUMO_RGB16:
    case LUMO_RGB12_PLANAR: case LUMO_RGB16_PLANAR:
        return 2;
    case LUMO_C3X32:
        return 4;
    }
    return 0;
}

inline unsigned channelCount(lumoSurfaceFormat_t format)
{
    switch (format) {
    case LUMO_I8: case LUMO_I10: case LUMO_I12: case LUMO_I14: case LUMO_I16:
        return 1;
    case LUMO_BGRX8:
        return 4;
    case LUMO_RGB12_PLANAR: case LUMO_RGB16_PLANAR:
        return 1; // per plane
    default:
        return 3;
    }
}

// Significant bits of a sample.
inline unsigned bitsPerChannel(lumoSurfaceFormat_t format)
{
    switch (format) {
    case LUMO_I10: return 10;
    case LUMO_I12: case LUMO_RGB12: case LUMO_RGB12_PLANAR: return 12;
    case LUMO_I14: return 14;
    case LUMO_I16: case LUMO_RGB16: case LUMO_RGB16_PLANAR: return 16;
    case LUMO_C3X32: return 32;
    default: return 8;
    }
}

// Bytes of one row of `width` pixels, rounded up to a multiple of 4 (0 for an unknown format).
inline unsigned pitchOf(lumoSurfaceFormat_t format, unsigned width)
{
    const uint64_t bytes = uint64_t(width) * channelCount(format) * bytesPerSample(format);
    return static_cast<unsigned>((bytes + 3) / 4 * 4);
}

} // namespace camera
