// ChannelKernels.h - the channel kernels of import and export: R/B exchange of 3-byte pixels,
// split of interleaved 16-bit RGB into planes, merge of planes into interleaved RGB, and the
// packing of 4-byte B, G, R, X pixels into RGB8
#pragma once

#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

namespace datatransfer {

// Pitches are in bytes: a kernel that writes into a caller's memory writes exactly the rows
// the caller described, whatever the pitch. Each call handles one row of `width` pixels and
// touches no byte beyond it.

// Exchanges the first and third byte of every 3-byte pixel (R and B). Source and destination
// may be the same rows (each pixel is read whole before it is written).
struct ColorChannelReplaceKernel {
    uint8_t* dst;
    unsigned dstPitch;
    const uint8_t* src;
    unsigned srcPitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        unsigned x = 0;
        // Four pixels (three 32-bit words) at a time: R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3
        // becomes B0 G0 R0 B1 | G1 R1 B2 G2 | R2 B3 G3 R3 (bytes from the lowest address).
        for (; x + 4 <= width; x += 4) {
            uint32_t w[3];
            std::memcpy(w, s + 3 * x, 12);
            const uint32_t a = w[0], b = w[1], c = w[2];
            const uint32_t o0 = ((a >> 16) & 0xFFu) | (a & 0xFF00u) | ((a & 0xFFu) << 16) | ((b >> 8) & 0xFFu) << 24;
            const uint32_t o1 = (b & 0xFFu) | ((a >> 24) << 8) | ((c & 0xFFu) << 16) | (b & 0xFF000000u);
            const uint32_t o2 = ((b >> 16) & 0xFFu) | ((c >> 24) << 8) | (c & 0xFF0000u) | ((c >> 8) & 0xFFu) << 24;
            const uint32_t o[3] = {o0, o1, o2};
            std::memcpy(d + 3 * x, o, 12);
        }
        for (; x < width; ++x) {
            const uint8_t r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
            d[3 * x] = b;
            d[3 * x + 1] = g;
            d[3 * x + 2] = r;
        }
    }
};

// Interleaved pixels of three 16-bit samples R, G, B into three planes, samples unchanged.
struct ColorChannelSplitKernel {
    uint8_t* r;
    uint8_t* g;
    uint8_t* b;
    unsigned planePitch;
    const uint8_t* src;
    unsigned srcPitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const size_t row = static_cast<size_t>(y) * planePitch;
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src + static_cast<size_t>(y) * srcPitch);
        uint16_t* __restrict pr = reinterpret_cast<uint16_t*>(r + row);
        uint16_t* __restrict pg = reinterpret_cast<uint16_t*>(g + row);
        uint16_t* __restrict pb = reinterpret_cast<uint16_t*>(b + row);
        unsigned x = 0;
        // Two pixels (three 32-bit words) at a time: R0 G0 | B0 R1 | G1 B1.
        for (; x + 2 <= width; x += 2) {
            uint32_t w[3];
            std::memcpy(w, s + 3 * x, 12);
            const uint32_t rr = (w[0] & 0xFFFFu) | (w[1] & 0xFFFF0000u);
            const uint32_t gg = (w[0] >> 16) | (w[2] << 16);
            const uint32_t bb = (w[1] & 0xFFFFu) | (w[2] & 0xFFFF0000u);
            std::memcpy(pr + x, &rr, 4);
            std::memcpy(pg + x, &gg, 4);
            std::memcpy(pb + x, &bb, 4);
        }
        for (; x < width; ++x) {
            pr[x] = s[3 * x];
            pg[x] = s[3 * x + 1];
            pb[x] = s[3 * x + 2];
        }
    }
};

// Three planes of 16-bit samples into interleaved R, G, B pixels. `Bits` names the depth the
// planes hold (12 or 16); samples are carried over unchanged, so an export followed by an
// import gives back the same planes.
template <unsigned Bits>
struct ColorChannelMergeKernel {
    static_assert(Bits == 12 || Bits == 16, "12- or 16-bit planes");
    uint8_t* dst;
    unsigned dstPitch;
    const uint8_t* r;
    const uint8_t* g;
    const uint8_t* b;
    unsigned planePitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const size_t row = static_cast<size_t>(y) * planePitch;
        const uint16_t* __restrict pr = reinterpret_cast<const uint16_t*>(r + row);
        const uint16_t* __restrict pg = reinterpret_cast<const uint16_t*>(g + row);
        const uint16_t* __restrict pb = reinterpret_cast<const uint16_t*>(b + row);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + static_cast<size_t>(y) * dstPitch);
        unsigned x = 0;
        for (; x + 2 <= width; x += 2) {
            uint32_t rr, gg, bb;
            std::memcpy(&rr, pr + x, 4);
            std::memcpy(&gg, pg + x, 4);
            std::memcpy(&bb, pb + x, 4);
            const uint32_t w[3] = {(rr & 0xFFFFu) | (gg << 16), (bb & 0xFFFFu) | (rr & 0xFFFF0000u),
                                   (gg >> 16) | (bb & 0xFFFF0000u)};
            std::memcpy(d + 3 * x, w, 12);
        }
        for (; x < width; ++x) {
            d[3 * x] = pr[x];
            d[3 * x + 1] = pg[x];
            d[3 * x + 2] = pb[x];
        }
    }
};

// 4-byte pixels B, G, R, X into 3-byte pixels R, G, B; the fourth byte is dropped. The
// template arguments are the block shape (32 x 16) and the pixels each thread takes per row
// on a GPU; on every backend a call covers one whole row.
template <unsigned BlockX, unsigned BlockY, unsigned PixelsPerThread>
struct BGRXPackerKernel {
    uint8_t* dst;
    unsigned dstPitch;
    const uint8_t* src;
    unsigned srcPitch;
    unsigned width;
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* __restrict d = dst + static_cast<size_t>(y) * dstPitch;
        unsigned x = 0;
        // Four pixels (four source words) give three destination words.
        for (; x + 4 <= width; x += 4) {
            uint32_t w[4];
            std::memcpy(w, s + 4 * x, 16);
            uint32_t p[4];
            for (int i = 0; i < 4; ++i)  // B G R X -> R G B in the low three bytes
                p[i] = ((w[i] >> 16) & 0xFFu) | (w[i] & 0xFF00u) | ((w[i] & 0xFFu) << 16);
            const uint32_t o[3] = {p[0] | (p[1] << 24), (p[1] >> 8) | (p[2] << 16), (p[2] >> 16) | (p[3] << 8)};
            std::memcpy(d + 3 * x, o, 12);
        }
        for (; x < width; ++x) {
            d[3 * x] = s[4 * x + 2];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x];
        }
    }
};

}  // namespace datatransfer
