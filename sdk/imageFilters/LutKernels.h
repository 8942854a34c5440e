// LutKernels.h - one-dimensional table kernels: every sample of a row becomes a table index and
// the entry is written as it stands (8 to 16 bits in; 8, 12 or 16 bits out; gray and colour)
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "FilterKernelCommon.h"

// How a sample of each kernel family becomes a table index.
namespace filters {
template <unsigned Bits>
__host__ __device__ inline unsigned LowBits(unsigned v) {
    return v & ((1u << Bits) - 1u);
}
}  // namespace filters

// 8-bit samples (I8, or every byte of an RGB8 row) through one 256-entry table.
template <unsigned BlockX, unsigned BlockY, unsigned Rows>
struct Lut8Kernel {
    const uint8_t* src;
    unsigned srcPitch;  // words
    uint8_t* dst;
    unsigned dstPitch;  // words
    unsigned samples;   // per row
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* LUMO_RESTRICT s = src + size_t(srcPitch) * 4 * y;
        uint8_t* LUMO_RESTRICT d = dst + size_t(dstPitch) * 4 * y;
        const uint8_t* LUMO_RESTRICT t = table;
        const unsigned n = samples;
        for (unsigned x = 0; x < n; ++x) d[x] = t[s[x]];
    }
};

// RGB8 with the tables R, G, B one after another (256 entries each).
template <unsigned BlockX, unsigned BlockY, unsigned Rows>
struct LutColorKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;  // pixels
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* LUMO_RESTRICT s = src + size_t(srcPitch) * 4 * y;
        uint8_t* LUMO_RESTRICT d = dst + size_t(dstPitch) * 4 * y;
        const uint8_t* LUMO_RESTRICT tr = table;
        const uint8_t* LUMO_RESTRICT tg = table + 256;
        const uint8_t* LUMO_RESTRICT tb = table + 512;
        const unsigned n = width;
        for (unsigned p = 0; p < n; ++p) {
            d[3 * p] = tr[s[3 * p]];
            d[3 * p + 1] = tg[s[3 * p + 1]];
            d[3 * p + 2] = tb[s[3 * p + 2]];
        }
    }
};

// I8 to a 16-bit plane through a 256-entry 16-bit table.
template <unsigned BlockX, unsigned BlockY, unsigned Rows>
struct Lut8to16GrayKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* LUMO_RESTRICT s = src + size_t(srcPitch) * 4 * y;
        uint16_t* LUMO_RESTRICT d = filters::Row(dst, size_t(dstPitch) * 4, y);
        const uint16_t* LUMO_RESTRICT t = table;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) d[x] = t[s[x]];
    }
};

// RGB8 to three 16-bit planes, through one table or (ThreeTables) the tables R, G, B.
template <bool ThreeTables, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct Lut8to16ColorKernel {
    const uint8_t* src;
    unsigned srcPitch;
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint8_t* LUMO_RESTRICT s = src + size_t(srcPitch) * 4 * y;
        const size_t pitch = size_t(dstPitch) * 4;
        uint16_t* LUMO_RESTRICT dr = filters::Row(dstR, pitch, y);
        uint16_t* LUMO_RESTRICT dg = filters::Row(dstG, pitch, y);
        uint16_t* LUMO_RESTRICT db = filters::Row(dstB, pitch, y);
        const uint16_t* tr = table;
        const uint16_t* tg = ThreeTables ? table + 256 : table;
        const uint16_t* tb = ThreeTables ? table + 512 : table;
        const unsigned n = width;
        for (unsigned p = 0; p < n; ++p) {
            dr[p] = tr[s[3 * p]];
            dg[p] = tg[s[3 * p + 1]];
            db[p] = tb[s[3 * p + 2]];
        }
    }
};

// One 16-bit plane through a table of 2^Bits entries indexed by the low Bits bits.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned Bits>
struct Lut12Kernel {
    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* LUMO_RESTRICT s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint16_t* LUMO_RESTRICT d = filters::Row(dst, size_t(dstPitch) * 4, y);
        const uint16_t* LUMO_RESTRICT t = table;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) d[x] = t[filters::LowBits<Bits>(s[x])];
    }
};

// One 16-bit plane through a 16384-entry table, interpolated over the two low bits:
// (T[v >> 2] * (4 - f) + T[(v >> 2) + 1] * f) >> 2 with f = v & 3, T[16384] = T[16383].
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned WordsPerThread>
struct Lut16Kernel {
    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* LUMO_RESTRICT s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint16_t* LUMO_RESTRICT d = filters::Row(dst, size_t(dstPitch) * 4, y);
        const uint16_t* LUMO_RESTRICT t = table;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) {
            const unsigned v = s[x];
            const unsigned i = v >> 2;
            const unsigned f = v & 3u;
            const unsigned next = i + (i < 16383u ? 1u : 0u);
            d[x] = uint16_t((unsigned(t[i]) * (4u - f) + unsigned(t[next]) * f) >> 2);
        }
    }
};

// One 16-bit plane through a 65536-entry table read by an integer texture fetch.
template <unsigned BlockX, unsigned BlockY, unsigned Rows, unsigned WordsPerThread>
struct Lut16_fr_Kernel {
    const uint16_t* src;
    unsigned srcPitch;
    uint16_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    cudaTextureObject_t texture;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* LUMO_RESTRICT s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint16_t* LUMO_RESTRICT d = filters::Row(dst, size_t(dstPitch) * 4, y);
        const cudaTextureObject_t tex = texture;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) d[x] = tex1Dfetch<unsigned short>(tex, int(s[x]));
    }
};

// 16-bit gray to I8. Sixteen: index v >> 2 (16384 entries); otherwise v & 0xFFF (4096 entries).
template <bool Sixteen, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct LutTo8GrayKernel {
    const uint16_t* src;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint8_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* LUMO_RESTRICT s = filters::Row(src, size_t(srcPitch) * 4, y);
        uint8_t* LUMO_RESTRICT d = dst + size_t(dstPitch) * 4 * y;
        const uint8_t* LUMO_RESTRICT t = table;
        const unsigned n = width;
        for (unsigned x = 0; x < n; ++x) {
            const unsigned v = s[x];
            d[x] = t[Sixteen ? v >> 2 : v & 0xFFFu];
        }
    }
};

// Planar 16-bit RGB to interleaved RGB8 through the tables R, G, B (equal for one table).
template <bool Sixteen, unsigned BlockX, unsigned BlockY, unsigned Rows>
struct LutTo8ColorKernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;
    uint8_t* dst;
    unsigned dstPitch;
    unsigned width;
    unsigned height;
    const uint8_t* tableR;
    const uint8_t* tableG;
    const uint8_t* tableB;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t pitch = size_t(srcPitch) * 4;
        const uint16_t* LUMO_RESTRICT sr = filters::Row(srcR, pitch, y);
        const uint16_t* LUMO_RESTRICT sg = filters::Row(srcG, pitch, y);
        const uint16_t* LUMO_RESTRICT sb = filters::Row(srcB, pitch, y);
        uint8_t* LUMO_RESTRICT d = dst + size_t(dstPitch) * 4 * y;
        const uint8_t* tr = tableR;
        const uint8_t* tg = tableG;
        const uint8_t* tb = tableB;
        const unsigned n = width;
        for (unsigned p = 0; p < n; ++p) {
            const unsigned r = sr[p], g = sg[p], b = sb[p];
            d[3 * p] = tr[Sixteen ? r >> 2 : r & 0xFFFu];
            d[3 * p + 1] = tg[Sixteen ? g >> 2 : g & 0xFFFu];
            d[3 * p + 2] = tb[Sixteen ? b >> 2 : b & 0xFFFu];
        }
    }
};

// The kernels of the 12- and 16-bit to 8-bit tables by their family names.
using Lut12to8GrayKernel = LutTo8GrayKernel<false, 32, 8, 8>;
using Lut16to8GrayKernel = LutTo8GrayKernel<true, 32, 32, 8>;
using Lut12to8ColorKernel = LutTo8ColorKernel<false, 32, 8, 8>;
using Lut12to8Lut3Kernel = LutTo8ColorKernel<false, 32, 32, 8>;
using Lut16to8ColorKernel = LutTo8ColorKernel<true, 32, 32, 8>;
using Lut16to8Lut3Kernel = LutTo8ColorKernel<true, 32, 32, 8>;
