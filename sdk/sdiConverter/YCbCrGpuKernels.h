// YCbCrGpuKernels.h - the GPU forms of the wire-format kernels other than the 4:2:0 exports: blocks of
// threads that each convert a run of P pixels (whole chroma groups, whole words of every plane) of R
// rows, through the per-pixel functions of the fused passes; runs are read and written as 32-bit
// words, sample by sample only where a row ends inside the run
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>
#include <cuda_model.h>

#include "sdiConverter/YCbCr420Kernels.h"
#include "sdiConverter/YCbCrMath.h"
#include "sdiConverter/YCbCrWireKernels.h"
#include "surfaceConverter/WordRuns.h"

namespace ycbcrgpu {

using wordruns::InRow;
using wordruns::Load;
using wordruns::Store;

LUMO_DEVICE unsigned char* At(uint8_t* plane, unsigned pitch, unsigned row, size_t byte) {
    return plane + size_t(row) * pitch + byte;
}
LUMO_DEVICE const unsigned char* At(const uint8_t* plane, unsigned pitch, unsigned row, size_t byte) {
    return plane + size_t(row) * pitch + byte;
}

// Samples of a 10-bit planar word, and a code placed in its word.
LUMO_DEVICE uint32_t From16(uint32_t word, unsigned shift) { return (word >> shift) & 0x3FFu; }

// RGB8 (Rgb8) or three 16-bit planes to a wire of full vertical chroma resolution (4:2:2, 4:4:4): P
// pixels of each of R rows a thread, rows R x (blockIdx.y x 8 + threadIdx.y) on; H pixels a chroma
// sample.
template <bool Rgb8, unsigned P, unsigned R, unsigned H>
__global__ void __launch_bounds__(256) RgbToWireKernel(ycbcr::RgbRows src, ycbcr::Wire wire, unsigned width,
                                                       unsigned height, ycbcr::Float10 luma, ycbcr::Float10 chroma) {
    const unsigned x0 = P * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, P);
    for (unsigned i = 0; i < R; ++i) {
        const unsigned y = (blockIdx.y * 8 + threadIdx.y) * R + i;
        if (y >= height) return;
        uint32_t r[P], g[P], b[P];
        if (Rgb8) {
            uint32_t in[3 * P];
            Load<uint8_t>(At(src.rgb8, src.pitch, y, 3 * size_t(x0)), 3 * n, in);
            for (unsigned k = 0; k < P; ++k) {
                r[k] = in[3 * k];
                g[k] = in[3 * k + 1];
                b[k] = in[3 * k + 2];
            }
        } else {
            Load<uint16_t>(At(src.plane[0], src.pitch, y, 2 * size_t(x0)), n, r);
            Load<uint16_t>(At(src.plane[1], src.pitch, y, 2 * size_t(x0)), n, g);
            Load<uint16_t>(At(src.plane[2], src.pitch, y, 2 * size_t(x0)), n, b);
        }
        uint32_t yc[P], cb[P / H], cr[P / H];
        for (unsigned k = 0; k < P; ++k) yc[k] = ycbcr::LumaCode(float(r[k]), float(g[k]), float(b[k]), luma);
        if (H == 2) {
            for (unsigned k = 0; k < P / 2; ++k) {
                const float rs = float(r[2 * k]) + float(r[2 * k + 1]), gs = float(g[2 * k]) + float(g[2 * k + 1]),
                            bs = float(b[2 * k]) + float(b[2 * k + 1]);
                cb[k] = ycbcr::CbCode(rs, gs, bs, chroma);
                cr[k] = ycbcr::CrCode(rs, gs, bs, chroma);
            }
        } else {
            for (unsigned k = 0; k < P; ++k) {
                cb[k] = ycbcr::CbCode(float(r[k]), float(g[k]), float(b[k]), chroma);
                cr[k] = ycbcr::CrCode(float(r[k]), float(g[k]), float(b[k]), chroma);
            }
        }
        const unsigned nc = n / H, c0 = x0 / H;
        switch (wire.pack) {
            case ycbcr::Pack::Planar8:
                Store<uint8_t>(At(wire.plane[0], wire.pitch[0], y, x0), n, yc);
                Store<uint8_t>(At(wire.plane[1], wire.pitch[1], y, c0), nc, cb);
                Store<uint8_t>(At(wire.plane[2], wire.pitch[2], y, c0), nc, cr);
                break;
            case ycbcr::Pack::Planar16High:
            case ycbcr::Pack::Planar16Low: {
                const unsigned s = wire.pack == ycbcr::Pack::Planar16High ? 6 : 0;
                for (unsigned k = 0; k < P; ++k) yc[k] <<= s;
                for (unsigned k = 0; k < P / H; ++k) {
                    cb[k] <<= s;
                    cr[k] <<= s;
                }
                Store<uint16_t>(At(wire.plane[0], wire.pitch[0], y, 2 * size_t(x0)), n, yc);
                Store<uint16_t>(At(wire.plane[1], wire.pitch[1], y, 2 * size_t(c0)), nc, cb);
                Store<uint16_t>(At(wire.plane[2], wire.pitch[2], y, 2 * size_t(c0)), nc, cr);
                break;
            }
            case ycbcr::Pack::Packed8CbFirst:
            case ycbcr::Pack::Packed8CrFirst: {
                if (H != 2) break;
                const bool cbFirst = wire.pack == ycbcr::Pack::Packed8CbFirst;
                uint32_t out[2 * P];
                for (unsigned k = 0; k < P / 2; ++k) {
                    out[4 * k] = cbFirst ? cb[k] : cr[k];
                    out[4 * k + 1] = yc[2 * k];
                    out[4 * k + 2] = cbFirst ? cr[k] : cb[k];
                    out[4 * k + 3] = yc[2 * k + 1];
                }
                Store<uint8_t>(At(wire.plane[0], wire.pitch[0], y, 2 * size_t(x0)), 4 * (n / 2), out);
                break;
            }
            case ycbcr::Pack::Packed10: {
                if (P != 6 || H != 2 || n < 6) break;
                uint32_t out[8];
                const uint32_t words[4] = {cr[0] | yc[0] << 10 | cb[0] << 20, yc[1] | cr[1] << 10 | yc[2] << 20,
                                           cb[1] | yc[3] << 10 | cr[2] << 20, yc[4] | cb[2] << 10 | yc[5] << 20};
                for (unsigned k = 0; k < 4; ++k) {
                    out[2 * k] = words[k] & 0xFFFFu;
                    out[2 * k + 1] = words[k] >> 16;
                }
                Store<uint16_t>(At(wire.plane[0], wire.pitch[0], y, size_t(x0 / 6) * 16), 8, out);
                break;
            }
            default:
                break;
        }
    }
}

// A wire back to RGB8 or three 16-bit planes: P pixels of each of R rows a thread (rows R x
// (blockIdx.y x 8 + threadIdx.y) on, so that the two rows of a 4:2:0 chroma row are one thread's),
// each chroma sample serving its H pixels.
template <bool Rgb8, unsigned P, unsigned R, unsigned H>
__global__ void __launch_bounds__(256)
    WireToRgbKernel(ycbcr::Wire wire, ycbcr::RgbRows dst, unsigned width, unsigned height, ycbcr::Inverse inverse) {
    const unsigned x0 = P * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, P);
    const unsigned nc = (n + H - 1) / H, c0 = x0 / H;
    for (unsigned i = 0; i < R; ++i) {
        const unsigned y = (blockIdx.y * 8 + threadIdx.y) * R + i;
        if (y >= height) return;
        const unsigned crow = y / wire.vsub;
        uint32_t yc[P] = {}, cb[P / H] = {}, cr[P / H] = {};
        switch (wire.pack) {
            case ycbcr::Pack::Planar8:
                Load<uint8_t>(At(wire.plane[0], wire.pitch[0], y, x0), n, yc);
                Load<uint8_t>(At(wire.plane[1], wire.pitch[1], crow, c0), nc, cb);
                Load<uint8_t>(At(wire.plane[2], wire.pitch[2], crow, c0), nc, cr);
                break;
            case ycbcr::Pack::Planar16High:
            case ycbcr::Pack::Planar16Low: {
                const unsigned s = wire.pack == ycbcr::Pack::Planar16High ? 6 : 0;
                Load<uint16_t>(At(wire.plane[0], wire.pitch[0], y, 2 * size_t(x0)), n, yc);
                Load<uint16_t>(At(wire.plane[1], wire.pitch[1], crow, 2 * size_t(c0)), nc, cb);
                Load<uint16_t>(At(wire.plane[2], wire.pitch[2], crow, 2 * size_t(c0)), nc, cr);
                for (unsigned k = 0; k < P; ++k) yc[k] = From16(yc[k], s);
                for (unsigned k = 0; k < P / H; ++k) {
                    cb[k] = From16(cb[k], s);
                    cr[k] = From16(cr[k], s);
                }
                break;
            }
            case ycbcr::Pack::Semi8:
            case ycbcr::Pack::Semi16High: {
                uint32_t uv[2 * P / H] = {};
                if (wire.pack == ycbcr::Pack::Semi8) {
                    Load<uint8_t>(At(wire.plane[0], wire.pitch[0], y, x0), n, yc);
                    Load<uint8_t>(At(wire.plane[1], wire.pitch[1], crow, 2 * size_t(c0)), 2 * nc, uv);
                } else {
                    Load<uint16_t>(At(wire.plane[0], wire.pitch[0], y, 2 * size_t(x0)), n, yc);
                    Load<uint16_t>(At(wire.plane[1], wire.pitch[1], crow, 4 * size_t(c0)), 2 * nc, uv);
                    for (unsigned k = 0; k < P; ++k) yc[k] >>= 6;
                    for (unsigned k = 0; k < 2 * P / H; ++k) uv[k] >>= 6;
                }
                for (unsigned k = 0; k < P / H; ++k) {
                    cb[k] = uv[2 * k];
                    cr[k] = uv[2 * k + 1];
                }
                break;
            }
            case ycbcr::Pack::Packed8CbFirst:
            case ycbcr::Pack::Packed8CrFirst: {
                if (H != 2) break;
                uint32_t in[2 * P] = {};
                Load<uint8_t>(At(wire.plane[0], wire.pitch[0], y, 2 * size_t(x0)), 4 * (n / 2), in);
                const bool cbFirst = wire.pack == ycbcr::Pack::Packed8CbFirst;
                for (unsigned k = 0; k < P / H; ++k) {
                    cb[k] = cbFirst ? in[4 * k] : in[4 * k + 2];
                    yc[2 * k] = in[4 * k + 1];
                    cr[k] = cbFirst ? in[4 * k + 2] : in[4 * k];
                    yc[2 * k + 1] = in[4 * k + 3];
                }
                break;
            }
            case ycbcr::Pack::Packed10: {
                if (P != 6 || H != 2 || n < 6) break;
                uint32_t in[8];
                Load<uint16_t>(At(wire.plane[0], wire.pitch[0], y, size_t(x0 / 6) * 16), 8, in);
                const uint32_t w0 = in[0] | in[1] << 16, w1 = in[2] | in[3] << 16, w2 = in[4] | in[5] << 16,
                               w3 = in[6] | in[7] << 16;
                cr[0] = w0 & 0x3FF, yc[0] = (w0 >> 10) & 0x3FF, cb[0] = (w0 >> 20) & 0x3FF;
                yc[1] = w1 & 0x3FF, cr[1] = (w1 >> 10) & 0x3FF, yc[2] = (w1 >> 20) & 0x3FF;
                cb[1] = w2 & 0x3FF, yc[3] = (w2 >> 10) & 0x3FF, cr[2] = (w2 >> 20) & 0x3FF;
                yc[4] = w3 & 0x3FF, cb[2] = (w3 >> 10) & 0x3FF, yc[5] = (w3 >> 20) & 0x3FF;
                break;
            }
            default:
                break;
        }
        uint32_t r[P], g[P], b[P];
        for (unsigned k = 0; k < P; ++k) ycbcr::RgbFromCode(yc[k], cb[k / H], cr[k / H], inverse, r[k], g[k], b[k]);
        if (Rgb8) {
            uint32_t out[3 * P];
            for (unsigned k = 0; k < P; ++k) {
                out[3 * k] = r[k];
                out[3 * k + 1] = g[k];
                out[3 * k + 2] = b[k];
            }
            Store<uint8_t>(At(dst.rgb8, dst.pitch, y, 3 * size_t(x0)), 3 * n, out);
        } else {
            Store<uint16_t>(At(dst.plane[0], dst.pitch, y, 2 * size_t(x0)), n, r);
            Store<uint16_t>(At(dst.plane[1], dst.pitch, y, 2 * size_t(x0)), n, g);
            Store<uint16_t>(At(dst.plane[2], dst.pitch, y, 2 * size_t(x0)), n, b);
        }
    }
}

// RGB8 to RGBA with the alpha byte, 4 pixels of 2 rows a thread (blocks of 32 x 16 over 128 pixels of
// 32 rows).
__global__ void __launch_bounds__(512)
    RgbaExportKernel(const uint8_t* src, unsigned srcPitch, uint8_t* dst, unsigned dstPitch, unsigned width,
                     unsigned height, uint32_t alpha) {
    const unsigned x0 = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 4);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 16 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        uint32_t in[12], out[16];
        Load<uint8_t>(At(src, srcPitch, y, 3 * size_t(x0)), 3 * n, in);
        for (unsigned k = 0; k < 4; ++k) {
            out[4 * k] = in[3 * k];
            out[4 * k + 1] = in[3 * k + 1];
            out[4 * k + 2] = in[3 * k + 2];
            out[4 * k + 3] = alpha;
        }
        Store<uint8_t>(At(dst, dstPitch, y, 4 * size_t(x0)), 4 * n, out);
    }
}

// RGBA to RGB8, the alpha byte dropped; the configuration of the export.
__global__ void __launch_bounds__(512) RgbaImportKernel(const uint8_t* src, unsigned srcPitch, uint8_t* dst,
                                                        unsigned dstPitch, unsigned width, unsigned height) {
    const unsigned x0 = 4 * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 4);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 16 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        uint32_t in[16], out[12];
        Load<uint8_t>(At(src, srcPitch, y, 4 * size_t(x0)), 4 * n, in);
        for (unsigned k = 0; k < 4; ++k)
            for (unsigned c = 0; c < 3; ++c) out[3 * k + c] = in[4 * k + c];
        Store<uint8_t>(At(dst, dstPitch, y, 3 * size_t(x0)), 3 * n, out);
    }
}

// Three 16-bit planes to BMR 10-bit words, 2 pixels (a 64-bit word) of 2 rows a thread (blocks of
// 32 x 16 over 64 pixels of 32 rows).
__global__ void __launch_bounds__(512)
    RgbToBmr10Kernel(const uint8_t* r, const uint8_t* g, const uint8_t* b, unsigned srcPitch, unsigned srcBits,
                     uint8_t* dst, unsigned dstPitch, unsigned width, unsigned height, bool bigEndian) {
    const unsigned x0 = 2 * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 2);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 16 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        uint32_t vr[2], vg[2], vb[2], out[4];
        Load<uint16_t>(At(r, srcPitch, y, 2 * size_t(x0)), n, vr);
        Load<uint16_t>(At(g, srcPitch, y, 2 * size_t(x0)), n, vg);
        Load<uint16_t>(At(b, srcPitch, y, 2 * size_t(x0)), n, vb);
        for (unsigned k = 0; k < 2; ++k) {
            uint32_t v = ycbcr::Bmr10Word(vr[k], vg[k], vb[k], srcBits);
            if (bigEndian) v = ycbcr::Swap32(v);
            out[2 * k] = v & 0xFFFFu;
            out[2 * k + 1] = v >> 16;
        }
        Store<uint16_t>(At(dst, dstPitch, y, 4 * size_t(x0)), 2 * n, out);
    }
}

// BMR 10-bit words to three 16-bit planes; the configuration of the export.
__global__ void __launch_bounds__(512)
    Bmr10ToRgbKernel(const uint8_t* src, unsigned srcPitch, uint8_t* r, uint8_t* g, uint8_t* b, unsigned dstPitch,
                     unsigned dstBits, unsigned width, unsigned height, bool bigEndian) {
    const unsigned x0 = 2 * (blockIdx.x * 32 + threadIdx.x);
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 2);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 16 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        uint32_t in[4], vr[2], vg[2], vb[2];
        Load<uint16_t>(At(src, srcPitch, y, 4 * size_t(x0)), 2 * n, in);
        for (unsigned k = 0; k < 2; ++k) {
            uint32_t v = in[2 * k] | in[2 * k + 1] << 16;
            if (bigEndian) v = ycbcr::Swap32(v);
            ycbcr::Bmr10Samples(v, dstBits, vr[k], vg[k], vb[k]);
        }
        Store<uint16_t>(At(r, dstPitch, y, 2 * size_t(x0)), n, vr);
        Store<uint16_t>(At(g, dstPitch, y, 2 * size_t(x0)), n, vg);
        Store<uint16_t>(At(b, dstPitch, y, 2 * size_t(x0)), n, vb);
    }
}

// Three 16-bit planes to BMR 12-bit groups, one group of 8 pixels (36 bytes) of 2 rows a thread (blocks
// of 32 x 4 over 256 pixels of 8 rows); a group cut by the row's end holds zeros past its pixels.
__global__ void __launch_bounds__(128)
    RgbToBmr12Kernel(const uint8_t* r, const uint8_t* g, const uint8_t* b, unsigned srcPitch, unsigned srcBits,
                     uint8_t* dst, unsigned dstPitch, unsigned width, unsigned height, bool bigEndian) {
    const unsigned group = blockIdx.x * 32 + threadIdx.x;
    const unsigned x0 = 8 * group;
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 8);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 4 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        uint32_t vr[8], vg[8], vb[8], samples[24], words[9];
        Load<uint16_t>(At(r, srcPitch, y, 2 * size_t(x0)), n, vr);
        Load<uint16_t>(At(g, srcPitch, y, 2 * size_t(x0)), n, vg);
        Load<uint16_t>(At(b, srcPitch, y, 2 * size_t(x0)), n, vb);
        for (unsigned k = 0; k < 8; ++k) {
            samples[3 * k] = vr[k];
            samples[3 * k + 1] = vg[k];
            samples[3 * k + 2] = vb[k];
        }
        ycbcr::PackBmr12(samples, n, srcBits, words);
        uint32_t* d = reinterpret_cast<uint32_t*>(At(dst, dstPitch, y, 36 * size_t(group)));
        for (unsigned k = 0; k < 9; ++k) d[k] = bigEndian ? ycbcr::Swap32(words[k]) : words[k];
    }
}

// BMR 12-bit groups to three 16-bit planes; the configuration of the export.
__global__ void __launch_bounds__(128)
    Bmr12ToRgbKernel(const uint8_t* src, unsigned srcPitch, uint8_t* r, uint8_t* g, uint8_t* b, unsigned dstPitch,
                     unsigned dstBits, unsigned width, unsigned height, bool bigEndian) {
    const unsigned group = blockIdx.x * 32 + threadIdx.x;
    const unsigned x0 = 8 * group;
    if (x0 >= width) return;
    const unsigned n = InRow(x0, width, 8);
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned y = (blockIdx.y * 4 + threadIdx.y) * 2 + i;
        if (y >= height) return;
        const uint32_t* s = reinterpret_cast<const uint32_t*>(At(src, srcPitch, y, 36 * size_t(group)));
        uint32_t words[9], samples[24] = {}, vr[8], vg[8], vb[8];
        for (unsigned k = 0; k < 9; ++k) words[k] = bigEndian ? ycbcr::Swap32(s[k]) : s[k];
        ycbcr::UnpackBmr12(words, n, dstBits, samples);
        for (unsigned k = 0; k < 8; ++k) {
            vr[k] = samples[3 * k];
            vg[k] = samples[3 * k + 1];
            vb[k] = samples[3 * k + 2];
        }
        Store<uint16_t>(At(r, dstPitch, y, 2 * size_t(x0)), n, vr);
        Store<uint16_t>(At(g, dstPitch, y, 2 * size_t(x0)), n, vg);
        Store<uint16_t>(At(b, dstPitch, y, 2 * size_t(x0)), n, vb);
    }
}

}  // namespace ycbcrgpu
