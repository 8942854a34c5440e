// SurfaceConverterGpuKernels.h - the GPU forms of the surface converter kernels: blocks of 32 x 8
// threads over 128 columns (64 for the 16-bit planes and the 16-bit gray) of 32 rows, 96 source words
// of 16 rows for RGB8 to planes; each thread converts 4 pixels (2 for the 16-bit planes) of each of
// its rows through the fused passes' sample functions, reading and writing whole 32-bit words
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>
#include <cuda_model.h>

#include "surfaceConverter/SurfaceConverterKernels.h"
#include "surfaceConverter/WordRuns.h"

namespace surfconvgpu {

using wordruns::InRow;
using wordruns::Load;
using wordruns::Store;

// Row y of a plane addressed in 32-bit words, as bytes.
LUMO_DEVICE const unsigned char* RowOf(const uint32_t* base, unsigned pitchWords, unsigned y) {
    return reinterpret_cast<const unsigned char*>(base + size_t(y) * pitchWords);
}
LUMO_DEVICE unsigned char* RowOf(uint32_t* base, unsigned pitchWords, unsigned y) {
    return reinterpret_cast<unsigned char*>(base + size_t(y) * pitchWords);
}

// The gray weights, passed by value.
struct GrayWeights {
    float c[3];
};

// One 16-bit plane to another, a word of two samples a thread on 4 rows 8 apart.
template <bool Up>
__global__ void __launch_bounds__(256)
    BitDepthConverter16_16(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned rowWords,
                           unsigned height, unsigned shift, unsigned width, uint32_t maxValue) {
    const unsigned word = blockIdx.x * 32 + threadIdx.x;
    if (word >= rowWords) return;
    const uint32_t half = surfconv::HalfOf(shift);
    const unsigned n = InRow(2 * word, width, 2);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t v[2];
        Load<uint16_t>(RowOf(src, srcPitch, y) + 4 * word, n, v);
        for (unsigned k = 0; k < 2; ++k)
            v[k] = Up ? surfconv::ShiftUp(v[k], shift, maxValue) : surfconv::DownSample(v[k], half, shift, maxValue);
        Store<uint16_t>(RowOf(dst, dstPitch, y) + 4 * word, n, v);
    }
}

// Gray 16 to 8 bits: four samples (two source words, one destination word) a thread on 4 rows.
__global__ void __launch_bounds__(256)
    BitDepthConverter_Gray_16_8(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch,
                                unsigned width, unsigned height, unsigned shift, uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const uint32_t half = surfconv::HalfOf(shift);
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t v[4];
        Load<uint16_t>(RowOf(src, srcPitch, y) + 2 * x, n, v);
        for (unsigned k = 0; k < 4; ++k) v[k] = surfconv::DownSample(v[k], half, shift, maxValue);
        Store<uint8_t>(RowOf(dst, dstPitch, y) + x, n, v);
    }
}

// Gray 8 to 16 bits: one source word, two destination words a thread on 4 rows.
__global__ void __launch_bounds__(256)
    BitDepthConverter_Gray_8_16(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch,
                                unsigned width, unsigned height, unsigned shift, uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t v[4];
        Load<uint8_t>(RowOf(src, srcPitch, y) + x, n, v);
        for (unsigned k = 0; k < 4; ++k) v[k] = surfconv::ShiftUp(v[k], shift, maxValue);
        Store<uint16_t>(RowOf(dst, dstPitch, y) + 2 * x, n, v);
    }
}

// Gray 8 to 8 bits (shift 0 copies): a word a thread on 4 rows.
__global__ void __launch_bounds__(256)
    BitDepthConverter_Gray_8_8(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                               unsigned height, unsigned shift, uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const uint32_t half = surfconv::HalfOf(shift);
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t v[4];
        Load<uint8_t>(RowOf(src, srcPitch, y) + x, n, v);
        for (unsigned k = 0; k < 4; ++k) v[k] = surfconv::DownSample(v[k], half, shift, maxValue);
        Store<uint8_t>(RowOf(dst, dstPitch, y) + x, n, v);
    }
}

// Three 16-bit planes to packed RGB8: two words of each plane, three destination words (four pixels) a
// thread on 4 rows.
__global__ void __launch_bounds__(256)
    BitDepthConverter_Color_16_8(const uint32_t* r, const uint32_t* g, const uint32_t* b, unsigned srcPitch,
                                 uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, unsigned shift,
                                 uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const uint32_t half = surfconv::HalfOf(shift);
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t vr[4], vg[4], vb[4], out[12];
        Load<uint16_t>(RowOf(r, srcPitch, y) + 2 * x, n, vr);
        Load<uint16_t>(RowOf(g, srcPitch, y) + 2 * x, n, vg);
        Load<uint16_t>(RowOf(b, srcPitch, y) + 2 * x, n, vb);
        for (unsigned k = 0; k < 4; ++k) {
            out[3 * k] = surfconv::DownSample(vr[k], half, shift, maxValue);
            out[3 * k + 1] = surfconv::DownSample(vg[k], half, shift, maxValue);
            out[3 * k + 2] = surfconv::DownSample(vb[k], half, shift, maxValue);
        }
        Store<uint8_t>(RowOf(dst, dstPitch, y) + 3 * x, 3 * n, out);
    }
}

// Packed RGB8 to three 16-bit planes: three source words (four pixels) a thread, a block covering 96
// source words of 16 rows (2 rows a thread).
__global__ void __launch_bounds__(256)
    BitDepthConverter_Color_8_16(uint32_t* r, uint32_t* g, uint32_t* b, unsigned dstPitch, const uint32_t* src,
                                 unsigned srcPitch, unsigned width, unsigned height, unsigned shift,
                                 uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = blockIdx.y * 16 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t in[12], vr[4], vg[4], vb[4];
        Load<uint8_t>(RowOf(src, srcPitch, y) + 3 * x, 3 * n, in);
        for (unsigned k = 0; k < 4; ++k) {
            vr[k] = surfconv::ShiftUp(in[3 * k], shift, maxValue);
            vg[k] = surfconv::ShiftUp(in[3 * k + 1], shift, maxValue);
            vb[k] = surfconv::ShiftUp(in[3 * k + 2], shift, maxValue);
        }
        Store<uint16_t>(RowOf(r, dstPitch, y) + 2 * x, n, vr);
        Store<uint16_t>(RowOf(g, dstPitch, y) + 2 * x, n, vg);
        Store<uint16_t>(RowOf(b, dstPitch, y) + 2 * x, n, vb);
    }
}

// RGB8 to RGB8 (shift 0 copies): three words (four pixels) a thread on 4 rows.
__global__ void __launch_bounds__(256)
    BitDepthConverter_Color_8_8(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch,
                                unsigned width, unsigned height, unsigned shift, uint32_t maxValue) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const uint32_t half = surfconv::HalfOf(shift);
    const unsigned n = 3 * InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t v[12];
        Load<uint8_t>(RowOf(src, srcPitch, y) + 3 * x, n, v);
        for (unsigned k = 0; k < 12; ++k) v[k] = surfconv::DownSample(v[k], half, shift, maxValue);
        Store<uint8_t>(RowOf(dst, dstPitch, y) + 3 * x, n, v);
    }
}

// One channel of RGB8 as gray: three source words, one destination word a thread on 4 rows.
template <unsigned Channel>
__global__ void __launch_bounds__(256) SelectChannel8(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                      unsigned dstPitch, unsigned width, unsigned height) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t in[12], out[4];
        Load<uint8_t>(RowOf(src, srcPitch, y) + 3 * x, 3 * n, in);
        for (unsigned k = 0; k < 4; ++k) out[k] = in[3 * k + Channel];
        Store<uint8_t>(RowOf(dst, dstPitch, y) + x, n, out);
    }
}

// Weighted gray of RGB8: three source words, one destination word a thread on 4 rows.
__global__ void __launch_bounds__(256)
    RgbToGray8(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
               unsigned height, GrayWeights weights) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t in[12], out[4];
        Load<uint8_t>(RowOf(src, srcPitch, y) + 3 * x, 3 * n, in);
        for (unsigned k = 0; k < 4; ++k)
            out[k] =
                surfconv::GraySample(float(in[3 * k]), float(in[3 * k + 1]), float(in[3 * k + 2]), weights.c, 255.0f);
        Store<uint8_t>(RowOf(dst, dstPitch, y) + x, n, out);
    }
}

// Weighted gray of three 16-bit planes of `Bits` bits: a word of each plane (two pixels) a thread on 4
// rows.
template <unsigned Bits>
__global__ void __launch_bounds__(256)
    RgbToGray16(const uint32_t* r, const uint32_t* g, const uint32_t* b, unsigned srcPitch, uint32_t* dst,
                unsigned dstPitch, unsigned width, unsigned height, GrayWeights weights) {
    const unsigned x = 2 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 2);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t vr[2], vg[2], vb[2], out[2];
        Load<uint16_t>(RowOf(r, srcPitch, y) + 2 * x, n, vr);
        Load<uint16_t>(RowOf(g, srcPitch, y) + 2 * x, n, vg);
        Load<uint16_t>(RowOf(b, srcPitch, y) + 2 * x, n, vb);
        for (unsigned k = 0; k < 2; ++k)
            out[k] =
                surfconv::GraySample(float(vr[k]), float(vg[k]), float(vb[k]), weights.c, float((1u << Bits) - 1u));
        Store<uint16_t>(RowOf(dst, dstPitch, y) + 2 * x, n, out);
    }
}

// Gray into RGB8, the sample in every channel: one source word, three destination words a thread.
__global__ void __launch_bounds__(256) GrayToGrayRgb(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                     unsigned dstPitch, unsigned width, unsigned height) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t in[4], out[12];
        Load<uint8_t>(RowOf(src, srcPitch, y) + x, n, in);
        for (unsigned k = 0; k < 4; ++k) out[3 * k] = out[3 * k + 1] = out[3 * k + 2] = in[k];
        Store<uint8_t>(RowOf(dst, dstPitch, y) + 3 * x, 3 * n, out);
    }
}

// Gray into one channel of RGB8, the others 0.
template <unsigned Channel>
__global__ void __launch_bounds__(256) GrayToRgb(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                 unsigned dstPitch, unsigned width, unsigned height) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        uint32_t in[4], out[12];
        Load<uint8_t>(RowOf(src, srcPitch, y) + x, n, in);
        for (unsigned k = 0; k < 4; ++k)
            for (unsigned c = 0; c < 3; ++c) out[3 * k + c] = c == Channel ? in[k] : 0u;
        Store<uint8_t>(RowOf(dst, dstPitch, y) + 3 * x, 3 * n, out);
    }
}

// An 8-bit mosaic into RGB8, every pixel the colour of its 2 x 2 cell: the two cells of four pixels
// a thread, read as a word of each of the cell's two rows. Where the row ends inside the run the
// cells are read sample by sample, a cell cut by an odd right edge taking its missing column from
// the one before it (as cut rows take theirs from the row before).
template <unsigned Pattern>
__global__ void __launch_bounds__(256) BayerToRgb(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                  unsigned dstPitch, unsigned width, unsigned height) {
    const unsigned x = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x >= width) return;
    const unsigned n = InRow(x, width, 4);
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned y = blockIdx.y * 32 + threadIdx.y + 8 * i;
        if (y >= height) return;
        const unsigned y0 = y & ~1u;
        const unsigned y1 = y0 + 1 < height ? y0 + 1 : (y0 > 0 ? y0 - 1 : y0);
        const unsigned char* row0 = RowOf(src, srcPitch, y0);
        const unsigned char* row1 = RowOf(src, srcPitch, y1);
        uint32_t out[12] = {};
        if (n == 4) {
            uint32_t a[4], b[4];
            Load<uint8_t>(row0 + x, 4, a);
            Load<uint8_t>(row1 + x, 4, b);
            for (unsigned c = 0; c < 2; ++c)
                surfconv::BayerCell<Pattern>(a[2 * c], a[2 * c + 1], b[2 * c], b[2 * c + 1], out[6 * c], out[6 * c + 1],
                                             out[6 * c + 2]);
        } else {
            for (unsigned c = 0; c < 2; ++c) {
                const unsigned xa = x + 2 * c;
                if (xa >= width) break;
                const unsigned xb = xa + 1 < width ? xa + 1 : (xa > 0 ? xa - 1 : xa);
                surfconv::BayerCell<Pattern>(row0[xa], row0[xb], row1[xa], row1[xb], out[6 * c], out[6 * c + 1],
                                             out[6 * c + 2]);
            }
        }
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned k = 0; k < 3; ++k) out[6 * c + 3 + k] = out[6 * c + k];
        Store<uint8_t>(RowOf(dst, dstPitch, y) + 3 * x, 3 * n, out);
    }
}

}  // namespace surfconvgpu
