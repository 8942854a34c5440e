// Rotate90.h - rotation by 90 degrees to the left (counter-clockwise) or right (clockwise) of
// I8, I12, I16, RGB8 and the planar 12/16-bit formats, in 64 x 64 pixel tiles; the affine
// transforms and the resizer's transposes run through it
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "core_common/RowIsa.h"
#include "core_common/VectorIsa.h"

#if LUMO_X86
#include <immintrin.h>
#define LUMO_ROT90_X86 1
#endif
#if LUMO_NEON
#include <arm_neon.h>
#define LUMO_ROT90_NEON 1
#endif

namespace rot90 {

// The plain form: source columns [x0, x1) of rows [y0, y1) written to their destination rows.
template <class Pixel, bool Left>
LUMO_DEVICE void RotateRect(const unsigned char* src, size_t srcPitch, unsigned char* dst, size_t dstPitch,
                            unsigned width, unsigned height, unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned sx = x0; sx < x1; ++sx) {
        const unsigned dy = Left ? width - 1u - sx : sx;
        Pixel* out = reinterpret_cast<Pixel*>(dst + size_t(dy) * dstPitch);
        for (unsigned sy = y0; sy < y1; ++sy)
            out[Left ? sy : height - 1u - sy] = reinterpret_cast<const Pixel*>(src + size_t(sy) * srcPitch)[sx];
    }
}

#if defined(LUMO_ROT90_X86)
// 16-bit samples in 8 x 8 blocks turned in registers. For the right turn the block's rows are
// read bottom-up, so each transposed column is already in destination order. Blocks go down
// the tile's columns, so each group of destination rows is finished while its cache lines are
// held (destination pitches of whole pages would otherwise evict them half-written).
template <bool Left>
inline void Rotate16Blocks(const unsigned char* src, size_t srcPitch, unsigned char* dst, size_t dstPitch,
                           unsigned width, unsigned height, unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned bx = x0; bx + 8 <= x1; bx += 8)
        for (unsigned by = y0; by + 8 <= y1; by += 8) {
            const unsigned dx = Left ? by : height - 8u - by;
            __m128i r[8];
            for (unsigned i = 0; i < 8; ++i)
                r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                    src + size_t(Left ? by + i : by + 7u - i) * srcPitch + size_t(bx) * 2));
            const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
            const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
            const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
            const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
            const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
            const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
            const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
            const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
            const __m128i c[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                                  _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                                  _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned dy = Left ? width - 1u - (bx + j) : bx + j;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(dy) * dstPitch + size_t(dx) * 2), c[j]);
            }
        }
}

// Three-byte pixels in 4 x 4 blocks: each row's 12 bytes widened to four 32-bit lanes, the
// lanes transposed, and each column narrowed back to 12 bytes. Loads and stores touch exactly
// the block's bytes.
template <bool Left>
__attribute__((target("ssse3"))) inline void RotateRgbBlocks(const unsigned char* src, size_t srcPitch,
                                                             unsigned char* dst, size_t dstPitch, unsigned width,
                                                             unsigned height, unsigned x0, unsigned x1, unsigned y0,
                                                             unsigned y1) {
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (unsigned bx = x0; bx + 4 <= x1; bx += 4)
        for (unsigned by = y0; by + 4 <= y1; by += 4) {
            const unsigned dx = Left ? by : height - 4u - by;
            __m128i r[4];
            for (unsigned i = 0; i < 4; ++i) {
                const unsigned char* p = src + size_t(Left ? by + i : by + 3u - i) * srcPitch + size_t(bx) * 3;
                int tail;
                std::memcpy(&tail, p + 8, 4);
                r[i] = _mm_shuffle_epi8(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                           _mm_cvtsi32_si128(tail)),
                                        widen);
            }
            const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
            const __m128i c[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                                  _mm_unpackhi_epi64(t1, t3)};
            for (unsigned j = 0; j < 4; ++j) {
                const unsigned dy = Left ? width - 1u - (bx + j) : bx + j;
                unsigned char* q = dst + size_t(dy) * dstPitch + size_t(dx) * 3;
                const __m128i v = _mm_shuffle_epi8(c[j], narrow);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q), v);
                const int tail = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
                std::memcpy(q + 8, &tail, 4);
            }
        }
}

// Three-byte pixels in 8 x 8 blocks: each row's 24 bytes loaded as bytes 0-15 and 8-23 (no byte
// outside the block is read), widened to eight 32-bit lanes, the lanes transposed, and each
// column narrowed back to 24 bytes and stored as 16 + 8 (no byte outside the block is written).
template <bool Left>
__attribute__((target("avx2"))) inline void RotateRgbBlocks8(const unsigned char* src, size_t srcPitch,
                                                             unsigned char* dst, size_t dstPitch, unsigned width,
                                                             unsigned height, unsigned x0, unsigned x1, unsigned y0,
                                                             unsigned y1) {
    const __m256i widen = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                           4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    const __m256i narrow = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (unsigned bx = x0; bx + 8 <= x1; bx += 8)
        for (unsigned by = y0; by + 8 <= y1; by += 8) {
            const unsigned dx = Left ? by : height - 8u - by;
            __m256i r[8];
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned char* p = src + size_t(Left ? by + i : by + 7u - i) * srcPitch + size_t(bx) * 3;
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
                r[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), widen);
            }
            const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
            const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
            const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
            const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
            const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
            const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
            const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
            const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
            const __m256i c[8] = {_mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
                                  _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
                                  _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
                                  _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned dy = Left ? width - 1u - (bx + j) : bx + j;
                unsigned char* q = dst + size_t(dy) * dstPitch + size_t(dx) * 3;
                const __m256i v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c[j], narrow), gather);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm256_castsi256_si128(v));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 16), _mm256_extracti128_si256(v, 1));
            }
        }
}
#endif

#if defined(LUMO_ROT90_NEON)
// An 8 x 8 block of bytes transposed in registers: a[i] is row i on the way in, column i on
// the way out (pairs of bytes, then of halfwords, then of words exchanged).
inline void TransposeBytes8(uint8x8_t a[8]) {
    const uint8x8x2_t b01 = vtrn_u8(a[0], a[1]), b23 = vtrn_u8(a[2], a[3]);
    const uint8x8x2_t b45 = vtrn_u8(a[4], a[5]), b67 = vtrn_u8(a[6], a[7]);
    const uint16x4x2_t c02 = vtrn_u16(vreinterpret_u16_u8(b01.val[0]), vreinterpret_u16_u8(b23.val[0]));
    const uint16x4x2_t c13 = vtrn_u16(vreinterpret_u16_u8(b01.val[1]), vreinterpret_u16_u8(b23.val[1]));
    const uint16x4x2_t c46 = vtrn_u16(vreinterpret_u16_u8(b45.val[0]), vreinterpret_u16_u8(b67.val[0]));
    const uint16x4x2_t c57 = vtrn_u16(vreinterpret_u16_u8(b45.val[1]), vreinterpret_u16_u8(b67.val[1]));
    const uint32x2x2_t d04 = vtrn_u32(vreinterpret_u32_u16(c02.val[0]), vreinterpret_u32_u16(c46.val[0]));
    const uint32x2x2_t d26 = vtrn_u32(vreinterpret_u32_u16(c02.val[1]), vreinterpret_u32_u16(c46.val[1]));
    const uint32x2x2_t d15 = vtrn_u32(vreinterpret_u32_u16(c13.val[0]), vreinterpret_u32_u16(c57.val[0]));
    const uint32x2x2_t d37 = vtrn_u32(vreinterpret_u32_u16(c13.val[1]), vreinterpret_u32_u16(c57.val[1]));
    a[0] = vreinterpret_u8_u32(d04.val[0]), a[4] = vreinterpret_u8_u32(d04.val[1]);
    a[1] = vreinterpret_u8_u32(d15.val[0]), a[5] = vreinterpret_u8_u32(d15.val[1]);
    a[2] = vreinterpret_u8_u32(d26.val[0]), a[6] = vreinterpret_u8_u32(d26.val[1]);
    a[3] = vreinterpret_u8_u32(d37.val[0]), a[7] = vreinterpret_u8_u32(d37.val[1]);
}

// 16-bit samples in 8 x 8 blocks turned in registers, as Rotate16Blocks does (rows read
// bottom-up for the right turn, blocks down the tile's columns).
template <bool Left>
inline void Rotate16BlocksNeon(const unsigned char* src, size_t srcPitch, unsigned char* dst, size_t dstPitch,
                               unsigned width, unsigned height, unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    for (unsigned bx = x0; bx + 8 <= x1; bx += 8)
        for (unsigned by = y0; by + 8 <= y1; by += 8) {
            const unsigned dx = Left ? by : height - 8u - by;
            uint16x8_t r[8];
            for (unsigned i = 0; i < 8; ++i)
                r[i] = vld1q_u16(
                    reinterpret_cast<const uint16_t*>(src + size_t(Left ? by + i : by + 7u - i) * srcPitch) + bx);
            // Pairs of samples, then of pairs, then halves of rows exchanged.
            const uint16x8x2_t t01 = vtrnq_u16(r[0], r[1]), t23 = vtrnq_u16(r[2], r[3]);
            const uint16x8x2_t t45 = vtrnq_u16(r[4], r[5]), t67 = vtrnq_u16(r[6], r[7]);
            const uint32x4x2_t u02 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[0]), vreinterpretq_u32_u16(t23.val[0]));
            const uint32x4x2_t u13 = vtrnq_u32(vreinterpretq_u32_u16(t01.val[1]), vreinterpretq_u32_u16(t23.val[1]));
            const uint32x4x2_t u46 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[0]), vreinterpretq_u32_u16(t67.val[0]));
            const uint32x4x2_t u57 = vtrnq_u32(vreinterpretq_u32_u16(t45.val[1]), vreinterpretq_u32_u16(t67.val[1]));
            const uint32x4_t lows[4] = {u02.val[0], u13.val[0], u02.val[1], u13.val[1]};
            const uint32x4_t highs[4] = {u46.val[0], u57.val[0], u46.val[1], u57.val[1]};
            for (unsigned j = 0; j < 8; ++j) {
                const uint32x4_t lo = lows[j & 3], hi = highs[j & 3];
                const uint32x4_t c = j < 4 ? vcombine_u32(vget_low_u32(lo), vget_low_u32(hi))
                                           : vcombine_u32(vget_high_u32(lo), vget_high_u32(hi));
                const unsigned dy = Left ? width - 1u - (bx + j) : bx + j;
                vst1q_u16(reinterpret_cast<uint16_t*>(dst + size_t(dy) * dstPitch) + dx, vreinterpretq_u16_u32(c));
            }
        }
}

// One- and three-byte pixels in 8 x 8 blocks: each row's pixels split into byte planes by the
// structure load (three-byte pixels) or loaded whole, every plane's 8 x 8 bytes transposed, and
// each column stored back by the structure store. Loads and stores touch exactly the block's
// bytes.
template <bool Left, unsigned Bytes>
inline void RotateByteBlocksNeon(const unsigned char* src, size_t srcPitch, unsigned char* dst, size_t dstPitch,
                                 unsigned width, unsigned height, unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    static_assert(Bytes == 1 || Bytes == 3, "one or three bytes a pixel");
    for (unsigned bx = x0; bx + 8 <= x1; bx += 8)
        for (unsigned by = y0; by + 8 <= y1; by += 8) {
            const unsigned dx = Left ? by : height - 8u - by;
            uint8x8_t plane[Bytes][8];
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned char* p = src + size_t(Left ? by + i : by + 7u - i) * srcPitch + size_t(bx) * Bytes;
                if constexpr (Bytes == 3) {
                    const uint8x8x3_t v = vld3_u8(p);
                    plane[0][i] = v.val[0], plane[1][i] = v.val[1], plane[2][i] = v.val[2];
                } else {
                    plane[0][i] = vld1_u8(p);
                }
            }
            for (unsigned c = 0; c < Bytes; ++c) TransposeBytes8(plane[c]);
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned dy = Left ? width - 1u - (bx + j) : bx + j;
                unsigned char* q = dst + size_t(dy) * dstPitch + size_t(dx) * Bytes;
                if constexpr (Bytes == 3)
                    vst3_u8(q, uint8x8x3_t{{plane[0][j], plane[1][j], plane[2][j]}});
                else
                    vst1_u8(q, plane[0][j]);
            }
        }
}
#endif

}  // namespace rot90

// One 64 x 64 tile of the source per block, written transposed. Left: destination (x, y) takes
// source (w - 1 - y, x); right: destination (x, y) takes source (y, h - 1 - x). `Pixel` is the
// sample group moved as one (1, 2 or 3 bytes). The flag picks a second instance family; both
// rotate alike. On x86 hosts 16-bit pixels are turned in small register blocks, and so are 3-byte
// ones in the AVX2 form (8 x 8, then 4 x 4 with byte shuffles), the tile's ragged right and bottom
// strips in the plain form. On aarch64 hosts 8 x 8 NEON blocks turn 16-bit and 1-byte pixels, and
// 3-byte ones in the NEON form.
template <class Pixel, bool Left, bool Flag, filters::RowIsa Isa = filters::RowIsa::Scalar>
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
        unsigned step = 1;
#if defined(LUMO_ROT90_X86)
        if (sizeof(Pixel) == 2) {
            step = 8;
            rot90::Rotate16Blocks<Left>(src, srcPitch, dst, dstPitch, width, height, x0, x1, y0, y1);
        } else if constexpr (sizeof(Pixel) == 3 && Isa >= filters::RowIsa::Avx2) {
            // 8 x 8 blocks, then 4 x 4 blocks and the plain form in the strips they leave.
            rot90::RotateRgbBlocks8<Left>(src, srcPitch, dst, dstPitch, width, height, x0, x1, y0, y1);
            const unsigned xb = x0 + (x1 - x0) / 8 * 8, yb = y0 + (y1 - y0) / 8 * 8;
            RgbStrip(xb, x1, y0, y1);
            RgbStrip(x0, xb, yb, y1);
            return;
        }
#endif
#if defined(LUMO_ROT90_NEON)
        if constexpr (sizeof(Pixel) == 2) {
            step = 8;
            rot90::Rotate16BlocksNeon<Left>(src, srcPitch, dst, dstPitch, width, height, x0, x1, y0, y1);
        } else if constexpr (sizeof(Pixel) == 1 || (sizeof(Pixel) == 3 && Isa == filters::RowIsa::Neon)) {
            step = 8;
            rot90::RotateByteBlocksNeon<Left, unsigned(sizeof(Pixel))>(src, srcPitch, dst, dstPitch, width, height, x0,
                                                                       x1, y0, y1);
        }
#endif
        if (step == 1) {
            rot90::RotateRect<Pixel, Left>(src, srcPitch, dst, dstPitch, width, height, x0, x1, y0, y1);
            return;
        }
        // What the blocks left: the columns right of the last whole block over all the tile's
        // rows, and the rows under the last whole block over the blocked columns.
        const unsigned xb = x0 + (x1 - x0) / step * step, yb = y0 + (y1 - y0) / step * step;
        rot90::RotateRect<Pixel, Left>(src, srcPitch, dst, dstPitch, width, height, xb, x1, y0, y1);
        rot90::RotateRect<Pixel, Left>(src, srcPitch, dst, dstPitch, width, height, x0, xb, yb, y1);
    }

    // Columns [x0, x1) of rows [y0, y1) of three-byte pixels: 4 x 4 register blocks in the AVX2
    // form (whose processors have byte shuffles), the plain form for what they leave.
    LUMO_DEVICE void RgbStrip(unsigned x0, unsigned x1, unsigned y0, unsigned y1) const {
        if (x0 >= x1 || y0 >= y1) return;
        unsigned xb = x0, yb = y0;
#if defined(LUMO_ROT90_X86)
        if constexpr (Isa >= filters::RowIsa::Avx2) {
            rot90::RotateRgbBlocks<Left>(src, srcPitch, dst, dstPitch, width, height, x0, x1, y0, y1);
            xb = x0 + (x1 - x0) / 4 * 4, yb = y0 + (y1 - y0) / 4 * 4;
        }
#endif
        rot90::RotateRect<Pixel, Left>(src, srcPitch, dst, dstPitch, width, height, xb, x1, y0, y1);
        rot90::RotateRect<Pixel, Left>(src, srcPitch, dst, dstPitch, width, height, x0, xb, yb, y1);
    }
};

// Both launchers use the source's format, planes, pitch, width and height and the
// destination's planes and pitch; planar formats are turned plane by plane. A format they do
// not serve: LUMO_INTERNAL_ERROR. They make no launch check (their callers do). Return 0.
int GpuImageRotate90Left(ImageInfo& source, ImageInfo& destination, bool flag);
int GpuImageRotate90Right(ImageInfo& source, ImageInfo& destination, bool flag);
