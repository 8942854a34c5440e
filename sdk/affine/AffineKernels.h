// AffineKernels.h - row kernels of flip, flop and rotation by 180 degrees; each handles one
// destination row over the image width only (never the padding of either pitch)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

// Destination row y takes source row h - 1 - y.
struct FlipRowKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    size_t rowBytes;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const unsigned char* s = src + size_t(height - 1u - y) * srcPitch;
        unsigned char* d = dst + size_t(y) * dstPitch;
        memcpy(d, s, rowBytes);
    }
};

// Flop (Rotate = false): destination pixel x of row y takes source pixel w - 1 - x of row y.
// Rotation 180 (Rotate = true): the same from source row h - 1 - y. `Pixel` is 1, 2 or 3 bytes.
template <class Pixel, bool Rotate>
struct MirrorRowKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const Pixel* s = reinterpret_cast<const Pixel*>(src + size_t(Rotate ? height - 1u - y : y) * srcPitch);
        Pixel* d = reinterpret_cast<Pixel*>(dst + size_t(y) * dstPitch);
        const unsigned last = width - 1u;
        for (unsigned x = 0; x < width; ++x) d[x] = s[last - x];
    }
};
