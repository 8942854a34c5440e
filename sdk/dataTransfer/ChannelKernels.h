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
// touches no byte beyond it. The loops move whole machine words (little-endian) in registers.

LUMO_DEVICE uint32_t Load32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
LUMO_DEVICE uint64_t Load64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
LUMO_DEVICE void Store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
LUMO_DEVICE void Store64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

// 16-bit lane i of a 64-bit word.
LUMO_DEVICE uint64_t Lane(uint64_t w, unsigned i) { return (w >> (16 * i)) & 0xFFFFu; }

// Exchanges the first and third byte of every 3-byte pixel (R and B). Source and destination
// may be the same rows (each group of pixels is read whole before it is written).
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
        // Eight pixels (three 64-bit words) at a time. Byte j of the 24 holds R when j % 3 == 0,
        // B when j % 3 == 2: every B moves two bytes down, every R two bytes up, G stays; the
        // masks pick each channel's bytes of each word.
        constexpr uint64_t R0 = 0x00FF0000FF0000FFu, G0 = 0xFF0000FF0000FF00u, B0 = 0x0000FF0000FF0000u;
        constexpr uint64_t R1 = 0xFF0000FF0000FF00u, G1 = 0x0000FF0000FF0000u, B1 = 0x00FF0000FF0000FFu;
        constexpr uint64_t R2 = 0x0000FF0000FF0000u, G2 = 0x00FF0000FF0000FFu, B2 = 0xFF0000FF0000FF00u;
        for (; x + 8 <= width; x += 8) {
            const uint64_t w0 = Load64(s + 3 * x), w1 = Load64(s + 3 * x + 8), w2 = Load64(s + 3 * x + 16);
            const uint64_t r0 = w0 & R0, r1 = w1 & R1, r2 = w2 & R2;
            const uint64_t b0 = w0 & B0, b1 = w1 & B1, b2 = w2 & B2;
            Store64(d + 3 * x, (w0 & G0) | (b0 >> 16) | (b1 << 48) | (r0 << 16));
            Store64(d + 3 * x + 8, (w1 & G1) | (b1 >> 16) | (b2 << 48) | (r1 << 16) | (r0 >> 48));
            Store64(d + 3 * x + 16, (w2 & G2) | (b2 >> 16) | (r2 << 16) | (r1 >> 48));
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
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* pr = r + row;
        uint8_t* pg = g + row;
        uint8_t* pb = b + row;
        unsigned x = 0;
        // Four pixels (three 64-bit words) at a time: R0 G0 B0 R1 | G1 B1 R2 G2 | B2 R3 G3 B3.
        for (; x + 4 <= width; x += 4) {
            const uint64_t w0 = Load64(s + 6 * x), w1 = Load64(s + 6 * x + 8), w2 = Load64(s + 6 * x + 16);
            Store64(pr + 2 * x, Lane(w0, 0) | Lane(w0, 3) << 16 | Lane(w1, 2) << 32 | Lane(w2, 1) << 48);
            Store64(pg + 2 * x, Lane(w0, 1) | Lane(w1, 0) << 16 | Lane(w1, 3) << 32 | Lane(w2, 2) << 48);
            Store64(pb + 2 * x, Lane(w0, 2) | Lane(w1, 1) << 16 | Lane(w2, 0) << 32 | Lane(w2, 3) << 48);
        }
        for (; x < width; ++x) {
            std::memcpy(pr + 2 * x, s + 6 * x, 2);
            std::memcpy(pg + 2 * x, s + 6 * x + 2, 2);
            std::memcpy(pb + 2 * x, s + 6 * x + 4, 2);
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
        const uint8_t* pr = r + row;
        const uint8_t* pg = g + row;
        const uint8_t* pb = b + row;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        unsigned x = 0;
        for (; x + 4 <= width; x += 4) {
            const uint64_t vr = Load64(pr + 2 * x), vg = Load64(pg + 2 * x), vb = Load64(pb + 2 * x);
            Store64(d + 6 * x, Lane(vr, 0) | Lane(vg, 0) << 16 | Lane(vb, 0) << 32 | Lane(vr, 1) << 48);
            Store64(d + 6 * x + 8, Lane(vg, 1) | Lane(vb, 1) << 16 | Lane(vr, 2) << 32 | Lane(vg, 2) << 48);
            Store64(d + 6 * x + 16, Lane(vb, 2) | Lane(vr, 3) << 16 | Lane(vg, 3) << 32 | Lane(vb, 3) << 48);
        }
        for (; x < width; ++x) {
            std::memcpy(d + 6 * x, pr + 2 * x, 2);
            std::memcpy(d + 6 * x + 2, pg + 2 * x, 2);
            std::memcpy(d + 6 * x + 4, pb + 2 * x, 2);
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

    // B G R X in the low bytes of `w` -> R G B in the low three bytes.
    LUMO_DEVICE static uint64_t Rgb(uint64_t w) { return ((w >> 16) & 0xFFu) | (w & 0xFF00u) | ((w & 0xFFu) << 16); }

    LUMO_DEVICE void operator()(unsigned y) const {
        const uint8_t* s = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* d = dst + static_cast<size_t>(y) * dstPitch;
        unsigned x = 0;
        // Four pixels (two 64-bit words) give twelve bytes.
        for (; x + 4 <= width; x += 4) {
            const uint64_t w01 = Load64(s + 4 * x), w23 = Load64(s + 4 * x + 8);
            const uint64_t p0 = Rgb(w01), p1 = Rgb(w01 >> 32), p2 = Rgb(w23), p3 = Rgb(w23 >> 32);
            Store64(d + 3 * x, p0 | p1 << 24 | p2 << 48);
            Store32(d + 3 * x + 8, static_cast<uint32_t>((p2 >> 16) | p3 << 8));
        }
        for (; x < width; ++x) {
            d[3 * x] = s[4 * x + 2];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x];
        }
    }
};

}  // namespace datatransfer
