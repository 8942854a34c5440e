// SurfaceConverterLaunchers.h - launchers of the surface converter kernels: each checks its
// formats, computes its grid, launches on the per-thread default stream and checks the launch
#pragma once

#include "lumo/lumoBase.h"

// Which kernel a bit-depth conversion between two formats runs, and in which direction.
enum class BitDepthPath {
    None,  // nothing to launch (a pair the converter does not serve)
    Plane16,  // 16-bit planes to 16-bit planes (gray, or each of three planes)
    Gray16To8,  // 16-bit gray to I8
    Gray8To16,  // I8 to 16-bit gray
    Gray8To8,  // I8 to I8
    Color16To8,  // planar 13/14 to RGB8
    Color8To16,  // RGB8 to planar 13/14
    Color8To8  // RGB8 to RGB8
};
BitDepthPath GetBitDepthPath(lumoSurfaceFormat_t source, lumoSurfaceFormat_t destination);
// True when the path shifts down (source bits - target bits must not be negative).
bool IsDownShiftPath(BitDepthPath path);

// Bit-depth conversion; a shift that would be negative for the path: LUMO_INVALID_VALUE.
// Pitches in bytes; the G and B planes are only read for the planar formats.
void GPUBitDepthConverter(lumoSurfaceFormat_t srcFormat, lumoSurfaceFormat_t dstFormat, unsigned srcBits,
                          unsigned targetBits, const void* srcR, const void* srcG, const void* srcB, unsigned srcPitch,
                          void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width, unsigned height);
// One channel (0..2) of RGB8 as I8.
void GPUSelectChannel8(lumoSurfaceFormat_t format, unsigned channel, const void* src, unsigned srcPitch, void* dst,
                       unsigned dstPitch, unsigned width, unsigned height);
// Weighted gray of RGB8 (to I8), 13 (to I12) or 14 (to I16).
void GPURgbToGray(lumoSurfaceFormat_t format, const float coefficients[3], const void* srcR, const void* srcG,
                  const void* srcB, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height);
// I8 into RGB8 with three equal channels.
void GPUGrayToGrayRgb(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                      unsigned width, unsigned height);
// An I8 mosaic of pattern 1..4 into RGB8 (any other pattern launches nothing).
void GPUBayerToRgb(lumoSurfaceFormat_t format, unsigned pattern, const void* src, unsigned srcPitch, void* dst,
                   unsigned dstPitch, unsigned width, unsigned height);
// I8 into one channel of RGB8, the others 0; a channel above 2: LUMO_INTERNAL_ERROR.
void GPUGrayToRgb(lumoSurfaceFormat_t format, unsigned channel, const void* src, unsigned srcPitch, void* dst,
                  unsigned dstPitch, unsigned width, unsigned height);
