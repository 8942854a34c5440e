// LutGpuKernels.h - the GPU forms of the one-dimensional and Bayer table kernels: each block
// stages its table(s) in shared memory, then its threads map whole 32-bit words of their rows
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_model.h>

#include "BayerSites.h"
#include "LutKernels.h"

// Loops over a thread's register words are unrolled on a device, so the words stay in registers.
#ifdef __CUDACC__
#define LUMO_LUT_UNROLL _Pragma("unroll")
#else
#define LUMO_LUT_UNROLL
#endif

namespace lutgpu {

__device__ inline unsigned BlockThread() { return threadIdx.y * blockDim.x + threadIdx.x; }
__device__ inline unsigned BlockThreads() { return blockDim.x * blockDim.y; }

template <class T>
__device__ inline T* RowOf(T* plane, unsigned pitchWords, unsigned y) {
    return plane + size_t(pitchWords) * y;
}

// Copies n entries of a table in device memory (whole 32-bit words, the record's layout) into
// shared memory, the block's threads a word each in turn. The caller synchronises the block.
__device__ inline void StageTable(uint8_t* shared, const uint32_t* table, unsigned n) {
    for (unsigned i = BlockThread(); i < n / 4; i += BlockThreads()) {
        const uint32_t w = table[i];
        shared[4 * i] = uint8_t(w);
        shared[4 * i + 1] = uint8_t(w >> 8);
        shared[4 * i + 2] = uint8_t(w >> 16);
        shared[4 * i + 3] = uint8_t(w >> 24);
    }
}
__device__ inline void StageTable(uint16_t* shared, const uint32_t* table, unsigned n) {
    for (unsigned i = BlockThread(); i < n / 2; i += BlockThreads()) {
        const uint32_t w = table[i];
        shared[2 * i] = uint16_t(w);
        shared[2 * i + 1] = uint16_t(w >> 16);
    }
}

// Four 8-bit samples of a word through an 8-bit table, packed back in place.
__device__ inline uint32_t MapBytes(uint32_t v, const uint8_t* t) {
    return uint32_t(t[v & 0xFFu]) | uint32_t(t[(v >> 8) & 0xFFu]) << 8 | uint32_t(t[(v >> 16) & 0xFFu]) << 16 |
           uint32_t(t[v >> 24]) << 24;
}

// Two 16-bit outputs packed in a word, the first in the low half.
__device__ inline uint32_t Pack16(unsigned lo, unsigned hi) { return (lo & 0xFFFFu) | (hi & 0xFFFFu) << 16; }

// The blocks' staged tables, one declaration per layout for every kernel (and instance) that
// stages that layout; each kernel still holds exactly the table it uses.
__shared__ uint8_t bytes256[256];
__shared__ uint8_t bytes4096[4096];
__shared__ uint8_t bytes16384[16384];
__shared__ uint16_t words256[256];
__shared__ uint16_t words768[768];
__shared__ uint16_t words1024x3[3 * 1024];
__shared__ uint16_t words4096x3[3 * 4096];
__shared__ uint16_t words16385[16385];

// One 256-entry table or (Three) the tables R, G, B one after another.
template <bool Three>
__device__ inline uint16_t* EightBitTables() {
    if constexpr (Three)
        return words768;
    else
        return words256;
}

// The three Bayer tables of 2^Bits entries each.
template <unsigned Bits>
__device__ inline uint16_t* BayerTables() {
    static_assert(Bits == 10 || Bits == 12, "staged Bayer tables are of 10- or 12-bit samples");
    if constexpr (Bits == 10)
        return words1024x3;
    else
        return words4096x3;
}

// Row y of a block that covers BY * Rows rows: its threads take every BY-th row from their own.
template <unsigned BY, unsigned Rows>
__device__ inline unsigned RowOfThread(unsigned r) {
    return blockIdx.y * (BY * Rows) + r * BY + threadIdx.y;
}

// ---- 8-bit sources ----

// I8 or RGB8 bytes (every byte through the one table): a word of four samples in each of Rows rows.
template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut8Kernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned samples,
               unsigned height, const uint32_t* table) {
    auto& t = bytes256;
    StageTable(t, table, 256);
    __syncthreads();
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (4 * w >= samples) return;
    const unsigned n = samples - 4 * w;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + w;
        if (n >= 4) {
            *d = MapBytes(v, t);
        } else {
            uint8_t* b = reinterpret_cast<uint8_t*>(d);
            for (unsigned k = 0; k < n; ++k) b[k] = t[(v >> (8 * k)) & 0xFFu];
        }
    }
}

// RGB8 through the tables R, G, B (256 entries each): a block's rows are read a word per thread
// into a staging row, each thread maps one group of four pixels (twelve bytes, channels R, G, B
// in turn), and the staging row is written back a word per thread.
template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    LutColorKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                   unsigned height, const uint32_t* table) {
    __shared__ uint8_t t[768];
    __shared__ uint32_t stage[BY][3 * BX];
    StageTable(t, table, 768);
    __syncthreads();
    const unsigned bytes = 3 * width;
    const unsigned words = (bytes + 3) / 4;
    const unsigned w0 = blockIdx.x * 3 * BX;
    uint32_t* row = stage[threadIdx.y];
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        const bool inside = y < height;
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned i = w0 + threadIdx.x + k * BX;
            row[threadIdx.x + k * BX] = inside && i < words ? RowOf(src, srcPitch, y)[i] : 0u;
        }
        __syncthreads();
        uint8_t* group = reinterpret_cast<uint8_t*>(row + 3 * threadIdx.x);
        for (unsigned k = 0; k < 12; ++k) group[k] = t[(k % 3) * 256 + group[k]];
        __syncthreads();
        for (unsigned k = 0; k < 3; ++k) {
            const unsigned i = w0 + threadIdx.x + k * BX;
            if (!inside || 4 * i >= bytes) continue;
            uint32_t* d = RowOf(dst, dstPitch, y) + i;
            const uint32_t v = row[threadIdx.x + k * BX];
            if (4 * i + 4 <= bytes) {
                *d = v;
            } else {
                uint8_t* b = reinterpret_cast<uint8_t*>(d);
                for (unsigned j = 0; j < bytes - 4 * i; ++j) b[j] = uint8_t(v >> (8 * j));
            }
        }
        __syncthreads();
    }
}

// I8 to a 16-bit plane: a source word of four samples makes two destination words.
template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut8to16GrayKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                       unsigned height, const uint32_t* table) {
    auto& t = words256;
    StageTable(t, table, 256);
    __syncthreads();
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (4 * w >= width) return;
    const unsigned n = width - 4 * w;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + 2 * w;
        if (n >= 4) {
            d[0] = Pack16(t[v & 0xFFu], t[(v >> 8) & 0xFFu]);
            d[1] = Pack16(t[(v >> 16) & 0xFFu], t[v >> 24]);
        } else {
            uint16_t* h = reinterpret_cast<uint16_t*>(d);
            for (unsigned k = 0; k < n; ++k) h[k] = t[(v >> (8 * k)) & 0xFFu];
        }
    }
}

// RGB8 to three 16-bit planes through one table or (ThreeTables) the tables R, G, B: three source
// words of four pixels make two words of each plane.
template <bool ThreeTables, unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut8to16ColorKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dstR, uint32_t* dstG, uint32_t* dstB,
                        unsigned dstPitch, unsigned width, unsigned height, const uint32_t* table) {
    uint16_t* const t = EightBitTables<ThreeTables>();
    StageTable(t, table, ThreeTables ? 768 : 256);
    __syncthreads();
    const unsigned g = blockIdx.x * BX + threadIdx.x;
    if (4 * g >= width) return;
    const unsigned n = width - 4 * g;
    const unsigned tg = ThreeTables ? 256 : 0, tb = ThreeTables ? 512 : 0;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t* s = RowOf(src, srcPitch, y) + 3 * g;
        uint32_t* planes[3] = {RowOf(dstR, dstPitch, y) + 2 * g, RowOf(dstG, dstPitch, y) + 2 * g,
                               RowOf(dstB, dstPitch, y) + 2 * g};
        if (n >= 4) {
            const uint32_t a = s[0], b = s[1], c = s[2];
            // Bytes R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3.
            planes[0][0] = Pack16(t[a & 0xFFu], t[a >> 24]);
            planes[0][1] = Pack16(t[(b >> 16) & 0xFFu], t[(c >> 8) & 0xFFu]);
            planes[1][0] = Pack16(t[tg + ((a >> 8) & 0xFFu)], t[tg + (b & 0xFFu)]);
            planes[1][1] = Pack16(t[tg + (b >> 24)], t[tg + ((c >> 16) & 0xFFu)]);
            planes[2][0] = Pack16(t[tb + ((a >> 16) & 0xFFu)], t[tb + ((b >> 8) & 0xFFu)]);
            planes[2][1] = Pack16(t[tb + (c & 0xFFu)], t[tb + (c >> 24)]);
        } else {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(s);
            for (unsigned p = 0; p < n; ++p) {
                reinterpret_cast<uint16_t*>(planes[0])[p] = t[b[3 * p]];
                reinterpret_cast<uint16_t*>(planes[1])[p] = t[tg + b[3 * p + 1]];
                reinterpret_cast<uint16_t*>(planes[2])[p] = t[tb + b[3 * p + 2]];
            }
        }
    }
}

// ---- 16-bit sources, 16-bit outputs ----

// One 16-bit plane through a table of 2^Bits entries indexed by the low Bits bits: a word of two
// samples in each of Rows rows.
template <unsigned BX, unsigned BY, unsigned Rows, unsigned Bits>
__global__ void __launch_bounds__(BX* BY)
    Lut12Kernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                unsigned height, const uint32_t* table) {
    constexpr unsigned kMask = (1u << Bits) - 1u;
    __shared__ uint16_t t[1u << Bits];
    StageTable(t, table, 1u << Bits);
    __syncthreads();
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (2 * w >= width) return;
    const bool both = 2 * w + 1 < width;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + w;
        const unsigned lo = filters::LookupMasked<kMask>(t, v & 0xFFFFu);
        if (both)
            *d = Pack16(lo, filters::LookupMasked<kMask>(t, v >> 16));
        else
            *reinterpret_cast<uint16_t*>(d) = uint16_t(lo);
    }
}

// One 16-bit plane through the 16384-entry table interpolated over the two low bits; the guard
// entry after the last repeats it. Each thread maps Words words, BX words apart, in each row.
template <unsigned BX, unsigned BY, unsigned Rows, unsigned Words>
__global__ void __launch_bounds__(BX* BY)
    Lut16Kernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                unsigned height, const uint32_t* table) {
    auto& t = words16385;
    StageTable(t, table, 16384);
    if (BlockThread() == 0) t[16384] = uint16_t(table[8191] >> 16);
    __syncthreads();
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t* s = RowOf(src, srcPitch, y);
        uint32_t* d = RowOf(dst, dstPitch, y);
        for (unsigned k = 0; k < Words; ++k) {
            const unsigned w = blockIdx.x * BX * Words + k * BX + threadIdx.x;
            if (2 * w >= width) break;
            const uint32_t v = s[w];
            const unsigned lo = filters::InterpolateGuarded(t, v & 0xFFFFu);
            if (2 * w + 1 < width)
                d[w] = Pack16(lo, filters::InterpolateGuarded(t, v >> 16));
            else
                reinterpret_cast<uint16_t*>(d + w)[0] = uint16_t(lo);
        }
    }
}

// One 16-bit plane through a 65536-entry table read by integer texture fetches.
template <unsigned BX, unsigned BY, unsigned Rows, unsigned Words>
__global__ void __launch_bounds__(BX* BY)
    Lut16_fr_Kernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                    unsigned height, cudaTextureObject_t texture) {
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t* s = RowOf(src, srcPitch, y);
        uint32_t* d = RowOf(dst, dstPitch, y);
        for (unsigned k = 0; k < Words; ++k) {
            const unsigned w = blockIdx.x * BX * Words + k * BX + threadIdx.x;
            if (2 * w >= width) break;
            const uint32_t v = s[w];
            const unsigned lo = tex1Dfetch<unsigned short>(texture, int(v & 0xFFFFu));
            if (2 * w + 1 < width)
                d[w] = Pack16(lo, tex1Dfetch<unsigned short>(texture, int(v >> 16)));
            else
                reinterpret_cast<uint16_t*>(d + w)[0] = uint16_t(lo);
        }
    }
}

// ---- 16-bit sources, 8-bit outputs: Sixteen indexes by v >> 2 (16384 entries), otherwise by
// v & 0xFFF (4096 entries) ----

template <bool Sixteen>
__device__ inline unsigned To8(const uint8_t* t, unsigned v) {
    return Sixteen ? filters::LookupHigh(t, v) : filters::LookupMasked<0xFFFu>(t, v);
}

// A gray row: two source words (four samples) make one destination word.
template <bool Sixteen, unsigned BX, unsigned BY, unsigned Rows>
__device__ inline void GrayTo8(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                               unsigned height, const uint8_t* t) {
    const unsigned g = blockIdx.x * BX + threadIdx.x;
    if (4 * g >= width) return;
    const unsigned n = width - 4 * g;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t* s = RowOf(src, srcPitch, y) + 2 * g;
        uint32_t* d = RowOf(dst, dstPitch, y) + g;
        if (n >= 4) {
            const uint32_t a = s[0], b = s[1];
            *d = To8<Sixteen>(t, a & 0xFFFFu) | To8<Sixteen>(t, a >> 16) << 8 | To8<Sixteen>(t, b & 0xFFFFu) << 16 |
                 To8<Sixteen>(t, b >> 16) << 24;
        } else {
            const uint16_t* h = reinterpret_cast<const uint16_t*>(s);
            uint8_t* o = reinterpret_cast<uint8_t*>(d);
            for (unsigned k = 0; k < n; ++k) o[k] = uint8_t(To8<Sixteen>(t, h[k]));
        }
    }
}

// Three planes to interleaved RGB8: two words of each plane (four pixels) make three destination
// words; tables R, G, B at t, t + tg, t + tb.
template <bool Sixteen, unsigned BX, unsigned BY, unsigned Rows>
__device__ inline void ColorTo8(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                                uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, const uint8_t* t,
                                unsigned tg, unsigned tb) {
    const unsigned g = blockIdx.x * BX + threadIdx.x;
    if (4 * g >= width) return;
    const unsigned n = width - 4 * g;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t* s[3] = {RowOf(srcR, srcPitch, y) + 2 * g, RowOf(srcG, srcPitch, y) + 2 * g,
                                RowOf(srcB, srcPitch, y) + 2 * g};
        uint32_t* d = RowOf(dst, dstPitch, y) + 3 * g;
        if (n >= 4) {
            unsigned o[12];
            const unsigned base[3] = {0, tg, tb};
            for (unsigned c = 0; c < 3; ++c) {
                const uint32_t a = s[c][0], b = s[c][1];
                o[c] = To8<Sixteen>(t + base[c], a & 0xFFFFu);
                o[3 + c] = To8<Sixteen>(t + base[c], a >> 16);
                o[6 + c] = To8<Sixteen>(t + base[c], b & 0xFFFFu);
                o[9 + c] = To8<Sixteen>(t + base[c], b >> 16);
            }
            for (unsigned k = 0; k < 3; ++k)
                d[k] = o[4 * k] | o[4 * k + 1] << 8 | o[4 * k + 2] << 16 | o[4 * k + 3] << 24;
        } else {
            uint8_t* o = reinterpret_cast<uint8_t*>(d);
            for (unsigned p = 0; p < n; ++p) {
                o[3 * p] = uint8_t(To8<Sixteen>(t, reinterpret_cast<const uint16_t*>(s[0])[p]));
                o[3 * p + 1] = uint8_t(To8<Sixteen>(t + tg, reinterpret_cast<const uint16_t*>(s[1])[p]));
                o[3 * p + 2] = uint8_t(To8<Sixteen>(t + tb, reinterpret_cast<const uint16_t*>(s[2])[p]));
            }
        }
    }
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut12to8GrayKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                       unsigned height, const uint32_t* table) {
    auto& t = bytes4096;
    StageTable(t, table, 4096);
    __syncthreads();
    GrayTo8<false, BX, BY, Rows>(src, srcPitch, dst, dstPitch, width, height, t);
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut16to8GrayKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                       unsigned height, const uint32_t* table) {
    auto& t = bytes16384;
    StageTable(t, table, 16384);
    __syncthreads();
    GrayTo8<true, BX, BY, Rows>(src, srcPitch, dst, dstPitch, width, height, t);
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut12to8ColorKernel(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                        uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, const uint32_t* table) {
    auto& t = bytes4096;
    StageTable(t, table, 4096);
    __syncthreads();
    ColorTo8<false, BX, BY, Rows>(srcR, srcG, srcB, srcPitch, dst, dstPitch, width, height, t, 0, 0);
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut16to8ColorKernel(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                        uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, const uint32_t* table) {
    auto& t = bytes16384;
    StageTable(t, table, 16384);
    __syncthreads();
    ColorTo8<true, BX, BY, Rows>(srcR, srcG, srcB, srcPitch, dst, dstPitch, width, height, t, 0, 0);
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut12to8Lut3Kernel(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                       uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, const uint32_t* tableR,
                       const uint32_t* tableG, const uint32_t* tableB) {
    __shared__ uint8_t t[3 * 4096];
    StageTable(t, tableR, 4096);
    StageTable(t + 4096, tableG, 4096);
    StageTable(t + 8192, tableB, 4096);
    __syncthreads();
    ColorTo8<false, BX, BY, Rows>(srcR, srcG, srcB, srcPitch, dst, dstPitch, width, height, t, 4096, 8192);
}

template <unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut16to8Lut3Kernel(const uint32_t* srcR, const uint32_t* srcG, const uint32_t* srcB, unsigned srcPitch,
                       uint32_t* dst, unsigned dstPitch, unsigned width, unsigned height, const uint32_t* tableR,
                       const uint32_t* tableG, const uint32_t* tableB) {
    __shared__ uint8_t t[3 * 16384];
    StageTable(t, tableR, 16384);
    StageTable(t + 16384, tableG, 16384);
    StageTable(t + 32768, tableB, 16384);
    __syncthreads();
    ColorTo8<true, BX, BY, Rows>(srcR, srcG, srcB, srcPitch, dst, dstPitch, width, height, t, 16384, 32768);
}

// ---- Bayer tables: the table of a pixel is that of its mosaic colour under pattern P; tables
// R, G, B lie one after another, N entries each ----

// 8-bit mosaic: a word of four samples makes two destination words; all three tables staged.
template <unsigned P, unsigned BX, unsigned BY, unsigned Rows>
__global__ void __launch_bounds__(BX* BY)
    Lut8to16BayerKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                        unsigned height, const uint32_t* table) {
    auto& t = words768;
    StageTable(t, table, 3 * 256);
    __syncthreads();
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (4 * w >= width) return;
    const unsigned n = width - 4 * w;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint16_t* even = t + 256 * filters::BayerSiteColour(P, 0, y);
        const uint16_t* odd = t + 256 * filters::BayerSiteColour(P, 1, y);
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + 2 * w;
        if (n >= 4) {
            d[0] = Pack16(even[v & 0xFFu], odd[(v >> 8) & 0xFFu]);
            d[1] = Pack16(even[(v >> 16) & 0xFFu], odd[v >> 24]);
        } else {
            uint16_t* h = reinterpret_cast<uint16_t*>(d);
            for (unsigned k = 0; k < n; ++k) h[k] = ((k & 1u) ? odd : even)[(v >> (8 * k)) & 0xFFu];
        }
    }
}

// 10- or 12-bit mosaic in 16-bit samples: a word of two samples (even and odd column) in each
// row; all three tables staged.
template <unsigned P, unsigned BX, unsigned BY, unsigned Rows, unsigned Bits>
__global__ void __launch_bounds__(BX* BY)
    Lut12BayerKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                     unsigned height, const uint32_t* table) {
    constexpr unsigned kEntries = 1u << Bits, kMask = kEntries - 1u;
    uint16_t* const t = BayerTables<Bits>();
    StageTable(t, table, 3 * kEntries);
    __syncthreads();
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (2 * w >= width) return;
    const bool both = 2 * w + 1 < width;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + w;
        const unsigned lo = filters::LookupMasked<kMask>(t + kEntries * filters::BayerSiteColour(P, 0, y), v & 0xFFFFu);
        if (both)
            *d = Pack16(lo, filters::LookupMasked<kMask>(t + kEntries * filters::BayerSiteColour(P, 1, y), v >> 16));
        else
            *reinterpret_cast<uint16_t*>(d) = uint16_t(lo);
    }
}

// 14- or 16-bit mosaic: the three 16384-entry tables pass through one shared area in turn (its
// guard entry repeats the last entry for the interpolated 16-bit lookup); each thread keeps its
// Rows words and their results in registers and writes them once all three tables have served.
template <unsigned P, unsigned BX, unsigned BY, unsigned Rows, unsigned Bits>
__global__ void __launch_bounds__(BX* BY)
    Lut16BayerKernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                     unsigned height, const uint32_t* table) {
    auto& t = words16385;
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    const bool active = 2 * w < width;
    uint32_t in[Rows], out[Rows];
    LUMO_LUT_UNROLL
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        in[r] = active && y < height ? RowOf(src, srcPitch, y)[w] : 0u;
        out[r] = 0u;
    }
    for (unsigned c = 0; c < 3; ++c) {
        if (c != 0) __syncthreads();
        StageTable(t, table + c * 8192, 16384);
        if (BlockThread() == 0) t[16384] = uint16_t(table[c * 8192 + 8191] >> 16);
        __syncthreads();
        LUMO_LUT_UNROLL
        for (unsigned r = 0; r < Rows; ++r) {
            const unsigned y = RowOfThread<BY, Rows>(r);
            for (unsigned half = 0; half < 2; ++half) {
                if (filters::BayerSiteColour(P, half, y) != c) continue;
                const unsigned v = (in[r] >> (16 * half)) & 0xFFFFu;
                const unsigned e =
                    Bits == 16 ? filters::InterpolateGuarded(t, v) : filters::LookupMasked<0x3FFFu>(t, v);
                out[r] |= e << (16 * half);
            }
        }
    }
    if (!active) return;
    const bool both = 2 * w + 1 < width;
    LUMO_LUT_UNROLL
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) continue;
        uint32_t* d = RowOf(dst, dstPitch, y) + w;
        if (both)
            *d = out[r];
        else
            *reinterpret_cast<uint16_t*>(d) = uint16_t(out[r]);
    }
}

// Full 16-bit mosaic through the 65536-entry tables of the three colours, read by texture fetches.
template <unsigned P, unsigned BX, unsigned BY, unsigned Rows, unsigned Bits>
__global__ void __launch_bounds__(BX* BY)
    Lut16Bayer_FR_Kernel(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                         unsigned height, cudaTextureObject_t texR, cudaTextureObject_t texG,
                         cudaTextureObject_t texB) {
    const unsigned w = blockIdx.x * BX + threadIdx.x;
    if (2 * w >= width) return;
    const bool both = 2 * w + 1 < width;
    for (unsigned r = 0; r < Rows; ++r) {
        const unsigned y = RowOfThread<BY, Rows>(r);
        if (y >= height) break;
        const unsigned ce = filters::BayerSiteColour(P, 0, y), co = filters::BayerSiteColour(P, 1, y);
        const cudaTextureObject_t te = ce == 0 ? texR : ce == 1 ? texG : texB;
        const cudaTextureObject_t to = co == 0 ? texR : co == 1 ? texG : texB;
        const uint32_t v = RowOf(src, srcPitch, y)[w];
        uint32_t* d = RowOf(dst, dstPitch, y) + w;
        const unsigned lo = tex1Dfetch<unsigned short>(te, int(v & 0xFFFFu));
        if (both)
            *d = Pack16(lo, tex1Dfetch<unsigned short>(to, int(v >> 16)));
        else
            *reinterpret_cast<uint16_t*>(d) = uint16_t(lo);
    }
}

}  // namespace lutgpu
