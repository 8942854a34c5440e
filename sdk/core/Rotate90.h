// Rotate90.h - rotation by 90 degrees to the left (counter-clockwise) or right (clockwise) of
// I8, I12, I16, RGB8 and the planar 12/16-bit formats, in 64 x 64 pixel tiles; the affine
// transforms and the resizer's transposes run through it
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

#include "core/lumoDeviceSurfaceBuffer.h"

// One 64 x 64 tile of the source per block, written transposed. Left: destination (x, y) takes
// source (w - 1 - y, x); right: destination (x, y) takes source (y, h - 1 - x). `Pixel` is the
// sample group moved as one (1, 2 or 3 bytes). The flag picks a second instance family; both
// rotate alike.
template <class Pixel, bool Left, bool Flag>
struct Rotate90TileKernel {
    const unsigned char* src;
    size_t srcPitch;  // bytes
    unsigned char* dst;
    size_t dstPitch;
    unsigned width;  // of the source
    unsigned height;

    static constexpr unsigned kTile = 64;

    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned x0 = block.x * kTile, y0 = block.y * kTile;
        const unsigned x1 = x0 + kTile < width ? x0 + kTile : width;
        const unsigned y1 = y0 + kTile < height ? y0 + kTile : height;
        // The tile's source rows, then the tile by destination rows, so each destination row
        // is written in one run while the tile's source rows stay in the cache.
        const Pixel* rows[kTile];
        for (unsigned sy = y0; sy < y1; ++sy) rows[sy - y0] = reinterpret_cast<const Pixel*>(src + size_t(sy) * srcPitch);
        const unsigned n = y1 - y0;
        for (unsigned sx = x0; sx < x1; ++sx) {
            const unsigned dy = Left ? width - 1u - sx : sx;
            Pixel* out = reinterpret_cast<Pixel*>(dst + size_t(dy) * dstPitch);
            if (Left) {
                Pixel* o = out + y0;
                for (unsigned i = 0; i < n; ++i) o[i] = rows[i][sx];
            } else {
                Pixel* o = out + (height - 1u - y0);
                for (unsigned i = 0; i < n; ++i) o[-static_cast<long>(i)] = rows[i][sx];
            }
        }
    }
};

// Both launchers use the source's format, planes, pitch, width and height and the
// destination's planes and pitch; planar formats are turned plane by plane. A format they do
// not serve: LUMO_INTERNAL_ERROR. They make no launch check (their callers do). Return 0.
int GpuImageRotate90Left(ImageInfo& source, ImageInfo& destination, bool flag);
int GpuImageRotate90Right(ImageInfo& source, ImageInfo& destination, bool flag);
