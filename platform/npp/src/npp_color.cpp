// npp_color.cpp - video-range BT.601 conversions between interleaved RGB and planar YCbCr: the
// fused CPU passes (vector rows and scalar runs) and the kernels
#include <cuda_model.h>

#include "npp_common.h"

#if LUMO_X86_64 && !defined(__CUDACC__)
#include <immintrin.h>
#endif
#if LUMO_NEON
#include <arm_neon.h>
#endif

using namespace nppcpu;

namespace {

// The kernels: a thread per pixel in blocks of 32 x 8.
__global__ void __launch_bounds__(256) rgbToYCbCrKernel(const Npp8u* src, long long srcStep, Npp8u* y, Npp8u* cb,
                                                        Npp8u* cr, long long dstStep, int width, int height) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), row = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || row >= height) return;
    const Npp8u* in = rowPtr(src, srcStep, row) + 3 * x;
    const int r = in[0], g = in[1], b = in[2];
    rowPtr(y, dstStep, row)[x] = lumaOf(r, g, b);
    rowPtr(cb, dstStep, row)[x] = blueDifferenceOf(r, g, b);
    rowPtr(cr, dstStep, row)[x] = redDifferenceOf(r, g, b);
}

__global__ void __launch_bounds__(256)
    yCbCrToRgbKernel(const Npp8u* y, const Npp8u* cb, const Npp8u* cr, long long srcStep, Npp8u* dst, long long dstStep,
                     int width, int height) {
    const int x = int(blockIdx.x * kBlockX + threadIdx.x), row = int(blockIdx.y * kBlockY + threadIdx.y);
    if (x >= width || row >= height) return;
    const int l = scaledLuma(rowPtr(y, srcStep, row)[x]);
    const int u = rowPtr(cb, srcStep, row)[x] - 128, v = rowPtr(cr, srcStep, row)[x] - 128;
    Npp8u* out = rowPtr(dst, dstStep, row) + 3 * x;
    out[0] = redOf(l, v);
    out[1] = greenOf(l, u, v);
    out[2] = blueOf(l, u);
}

#ifndef __CUDACC__
// The vector forms use the same fixed point as the per-pixel functions.
constexpr int kShift = kYccShift;
constexpr int kHalf = kYccHalf;

#if LUMO_X86_64
// The vector rows take sixteen pixels at a time with the same integer steps (exact, so the
// bytes are those of the scalar rows); they return how many pixels they did, the scalar rows
// do the rest. Interleaved RGB is split and rebuilt with byte shuffles of 16-byte blocks.
struct ShuffleMasks {
    alignas(16) int8_t split[3][3][16];  // [channel][source block][lane]
    alignas(16) int8_t join[3][3][16];  // [destination block][channel][lane]
    ShuffleMasks() {
        for (int c = 0; c < 3; ++c)
            for (int s = 0; s < 3; ++s)
                for (int i = 0; i < 16; ++i) {
                    const int from = 3 * i + c - 16 * s;
                    split[c][s][i] = static_cast<int8_t>(from >= 0 && from < 16 ? from : -128);
                    const int t = 16 * c + i;  // here c is the destination block, s the channel
                    join[c][s][i] = static_cast<int8_t>(t % 3 == s ? t / 3 : -128);
                }
    }
};

const ShuffleMasks& masks() {
    static const ShuffleMasks m;
    return m;
}

__attribute__((target("avx2"))) inline __m128i mask(const int8_t* m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// (a * ca + b * cb) per pixel, a and b 16-bit pixels 0-15, as two 32-bit halves in the order
// unpacklo/unpackhi give; packLanes puts them back in pixel order.
__attribute__((target("avx2"))) inline void madd2(__m256i a, __m256i b, int ca, int cb, __m256i& lo, __m256i& hi) {
    const __m256i c = _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(cb) << 16) | (ca & 0xFFFF)));
    lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c);
    hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c);
}

// Shifts, clamps to 0..255 and packs sixteen 32-bit sums into sixteen bytes in pixel order.
__attribute__((target("avx2"))) inline __m128i packLanes(__m256i lo, __m256i hi) {
    const __m256i w = _mm256_packs_epi32(_mm256_srai_epi32(lo, kShift), _mm256_srai_epi32(hi, kShift));
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
    return _mm256_castsi256_si128(b);
}

__attribute__((target("avx2"))) int rgbToYCbCrAvx2(const Npp8u* in, Npp8u* oy, Npp8u* ob, Npp8u* orr, int width) {
    const ShuffleMasks& m = masks();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(in + 3 * x);
        const __m128i s0 = _mm_loadu_si128(p), s1 = _mm_loadu_si128(p + 1), s2 = _mm_loadu_si128(p + 2);
        __m256i ch[3];
        for (int c = 0; c < 3; ++c)
            ch[c] = _mm256_cvtepu8_epi16(_mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(s0, mask(m.split[c][0])),
                                                                   _mm_shuffle_epi8(s1, mask(m.split[c][1]))),
                                                      _mm_shuffle_epi8(s2, mask(m.split[c][2]))));
        const __m256i zero = _mm256_setzero_si256();
        const int coef[3][3] = {{4211, 8258, 1606}, {-2425, -4768, 7193}, {7193, -6029, -1163}};
        const int offset[3] = {(16 << kShift) + kHalf, (128 << kShift) + kHalf, (128 << kShift) + kHalf};
        Npp8u* outs[3] = {oy, ob, orr};
        for (int o = 0; o < 3; ++o) {
            __m256i lo, hi, blo, bhi;
            madd2(ch[0], ch[1], coef[o][0], coef[o][1], lo, hi);
            madd2(ch[2], zero, coef[o][2], 0, blo, bhi);
            const __m256i k = _mm256_set1_epi32(offset[o]);
            lo = _mm256_add_epi32(_mm256_add_epi32(lo, blo), k);
            hi = _mm256_add_epi32(_mm256_add_epi32(hi, bhi), k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[o] + x), packLanes(lo, hi));
        }
    }
    return x;
}

__attribute__((target("avx2"))) int yCbCrToRgbAvx2(const Npp8u* iy, const Npp8u* ib, const Npp8u* ir, Npp8u* out,
                                                   int width) {
    const ShuffleMasks& m = masks();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i l =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(iy + x))),
                             _mm256_set1_epi16(16));
        const __m256i u =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ib + x))),
                             _mm256_set1_epi16(128));
        const __m256i v =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ir + x))),
                             _mm256_set1_epi16(128));
        const __m256i half = _mm256_set1_epi32(kHalf);
        __m256i lo, hi, ulo, uhi;
        __m128i ch[3];
        madd2(l, v, 19071, 26149, lo, hi);
        ch[0] = packLanes(_mm256_add_epi32(lo, half), _mm256_add_epi32(hi, half));
        madd2(l, v, 19071, -13320, lo, hi);
        madd2(u, u, -6423, 0, ulo, uhi);
        ch[1] = packLanes(_mm256_add_epi32(_mm256_add_epi32(lo, ulo), half),
                          _mm256_add_epi32(_mm256_add_epi32(hi, uhi), half));
        // 33047 u does not fit one 16-bit factor: 32767 u + 280 u.
        madd2(l, v, 19071, 0, lo, hi);
        madd2(u, u, 32767, 280, ulo, uhi);
        ch[2] = packLanes(_mm256_add_epi32(_mm256_add_epi32(lo, ulo), half),
                          _mm256_add_epi32(_mm256_add_epi32(hi, uhi), half));
        __m128i* d = reinterpret_cast<__m128i*>(out + 3 * x);
        for (int blk = 0; blk < 3; ++blk)
            _mm_storeu_si128(d + blk, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(ch[0], mask(m.join[blk][0])),
                                                                _mm_shuffle_epi8(ch[1], mask(m.join[blk][1]))),
                                                   _mm_shuffle_epi8(ch[2], mask(m.join[blk][2]))));
    }
    return x;
}

// AVX-512 forms (BW for 16-bit lanes, VBMI for byte permutes across the register): 32 pixels a
// step with the same integer steps. Interleaved RGB is split and rebuilt with two-register byte
// permutes; per 128-bit lane, unpack and madd take pixels 0-3 and 4-7 and packs puts them back.
// (GCC 12 takes the placeholder operands of its AVX-512 intrinsic headers for uninitialised reads.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct PermuteMasks {
    alignas(64) uint8_t split[3][64];  // channel c of 32 pixels from 96 bytes
    alignas(64) uint8_t join[2][64];  // bytes 0-63 and 64-95 of 32 pixels from R|G and B
    PermuteMasks() {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 64; ++i) split[c][i] = static_cast<uint8_t>(i < 32 ? 3 * i + c : 0);
        for (int part = 0; part < 2; ++part)
            for (int i = 0; i < 64; ++i) {
                const int t = 64 * part + i, pixel = t / 3, c = t % 3;
                // R at 0-31 and G at 32-63 of the first register, B at 64-95 (the second's 0-31).
                join[part][i] = static_cast<uint8_t>(t < 96 ? 32 * c + pixel : 0);
            }
    }
};

const PermuteMasks& permuteMasks() {
    static const PermuteMasks m;
    return m;
}

__attribute__((target("avx512f,avx512bw"))) inline void madd2x(__m512i a, __m512i b, int ca, int cb, __m512i& lo,
                                                               __m512i& hi) {
    const __m512i c = _mm512_set1_epi32(static_cast<int>((static_cast<uint32_t>(cb) << 16) | (ca & 0xFFFF)));
    lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), c);
    hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), c);
}

// Shifts, clamps to 0..255 and narrows 32 sums (as madd2x gave them) to 32 bytes in pixel order.
__attribute__((target("avx512f,avx512bw"))) inline __m256i packLanesx(__m512i lo, __m512i hi) {
    const __m512i w = _mm512_packs_epi32(_mm512_srai_epi32(lo, kShift), _mm512_srai_epi32(hi, kShift));
    return _mm512_cvtusepi16_epi8(_mm512_max_epi16(w, _mm512_setzero_si512()));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int rgbToYCbCrAvx512(const Npp8u* in, Npp8u* oy, Npp8u* ob,
                                                                            Npp8u* orr, int width) {
    const PermuteMasks& m = permuteMasks();
    const int coef[3][3] = {{4211, 8258, 1606}, {-2425, -4768, 7193}, {7193, -6029, -1163}};
    const int offset[3] = {(16 << kShift) + kHalf, (128 << kShift) + kHalf, (128 << kShift) + kHalf};
    Npp8u* outs[3] = {oy, ob, orr};
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i a = _mm512_loadu_si512(in + 3 * x);
        const __m512i b = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 3 * x + 64)));
        __m512i ch[3];
        for (int c = 0; c < 3; ++c)
            ch[c] = _mm512_cvtepu8_epi16(
                _mm512_castsi512_si256(_mm512_permutex2var_epi8(a, _mm512_load_si512(m.split[c]), b)));
        for (int o = 0; o < 3; ++o) {
            __m512i lo, hi, blo, bhi;
            madd2x(ch[0], ch[1], coef[o][0], coef[o][1], lo, hi);
            madd2x(ch[2], _mm512_setzero_si512(), coef[o][2], 0, blo, bhi);
            const __m512i k = _mm512_set1_epi32(offset[o]);
            lo = _mm512_add_epi32(_mm512_add_epi32(lo, blo), k);
            hi = _mm512_add_epi32(_mm512_add_epi32(hi, bhi), k);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(outs[o] + x), packLanesx(lo, hi));
        }
    }
    return x;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int yCbCrToRgbAvx512(const Npp8u* iy, const Npp8u* ib,
                                                                            const Npp8u* ir, Npp8u* out, int width) {
    const PermuteMasks& m = permuteMasks();
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i l =
            _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(iy + x))),
                             _mm512_set1_epi16(16));
        const __m512i u =
            _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ib + x))),
                             _mm512_set1_epi16(128));
        const __m512i v =
            _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ir + x))),
                             _mm512_set1_epi16(128));
        const __m512i half = _mm512_set1_epi32(kHalf);
        __m512i lo, hi, ulo, uhi;
        __m256i ch[3];
        madd2x(l, v, 19071, 26149, lo, hi);
        ch[0] = packLanesx(_mm512_add_epi32(lo, half), _mm512_add_epi32(hi, half));
        madd2x(l, v, 19071, -13320, lo, hi);
        madd2x(u, u, -6423, 0, ulo, uhi);
        ch[1] = packLanesx(_mm512_add_epi32(_mm512_add_epi32(lo, ulo), half),
                           _mm512_add_epi32(_mm512_add_epi32(hi, uhi), half));
        // 33047 u does not fit one 16-bit factor: 32767 u + 280 u.
        madd2x(l, v, 19071, 0, lo, hi);
        madd2x(u, u, 32767, 280, ulo, uhi);
        ch[2] = packLanesx(_mm512_add_epi32(_mm512_add_epi32(lo, ulo), half),
                           _mm512_add_epi32(_mm512_add_epi32(hi, uhi), half));
        const __m512i rg = _mm512_inserti64x4(_mm512_castsi256_si512(ch[0]), ch[1], 1);
        const __m512i bb = _mm512_castsi256_si512(ch[2]);
        _mm512_storeu_si512(out + 3 * x, _mm512_permutex2var_epi8(rg, _mm512_load_si512(m.join[0]), bb));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * x + 64),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(rg, _mm512_load_si512(m.join[1]), bb)));
    }
    return x;
}
#pragma GCC diagnostic pop

#endif

#if LUMO_NEON
// NEON forms (every aarch64 processor has them): sixteen pixels a step with the same integer
// steps, the products widened from 16 bits; interleaved RGB is split and rebuilt by the
// structure loads and stores. They return how many pixels they did.
inline uint8x8_t shiftClamp(int32x4_t lo, int32x4_t hi) {
    return vqmovun_s16(vcombine_s16(vqshrn_n_s32(lo, kShift), vqshrn_n_s32(hi, kShift)));
}

int rgbToYCbCrNeon(const Npp8u* in, Npp8u* oy, Npp8u* ob, Npp8u* orr, int width) {
    const int16_t coef[3][3] = {{4211, 8258, 1606}, {-2425, -4768, 7193}, {7193, -6029, -1163}};
    const int32x4_t offset[3] = {vdupq_n_s32((16 << kShift) + kHalf), vdupq_n_s32((128 << kShift) + kHalf),
                                 vdupq_n_s32((128 << kShift) + kHalf)};
    Npp8u* outs[3] = {oy, ob, orr};
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16x3_t p = vld3q_u8(in + 3 * x);
        int16x8_t ch[3][2];
        for (int c = 0; c < 3; ++c) {
            ch[c][0] = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(p.val[c])));
            ch[c][1] = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(p.val[c])));
        }
        for (int o = 0; o < 3; ++o) {
            uint8x8_t half[2];
            for (int h = 0; h < 2; ++h) {
                int32x4_t lo = vmlal_n_s16(offset[o], vget_low_s16(ch[0][h]), coef[o][0]);
                int32x4_t hi = vmlal_n_s16(offset[o], vget_high_s16(ch[0][h]), coef[o][0]);
                lo = vmlal_n_s16(lo, vget_low_s16(ch[1][h]), coef[o][1]);
                hi = vmlal_n_s16(hi, vget_high_s16(ch[1][h]), coef[o][1]);
                lo = vmlal_n_s16(lo, vget_low_s16(ch[2][h]), coef[o][2]);
                hi = vmlal_n_s16(hi, vget_high_s16(ch[2][h]), coef[o][2]);
                half[h] = shiftClamp(lo, hi);
            }
            vst1q_u8(outs[o] + x, vcombine_u8(half[0], half[1]));
        }
    }
    return x;
}

int yCbCrToRgbNeon(const Npp8u* iy, const Npp8u* ib, const Npp8u* ir, Npp8u* out, int width) {
    const int32x4_t half = vdupq_n_s32(kHalf);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t y8 = vld1q_u8(iy + x), u8 = vld1q_u8(ib + x), v8 = vld1q_u8(ir + x);
        uint8x8_t ch[3][2];
        for (int h = 0; h < 2; ++h) {
            const uint8x8_t yh = h ? vget_high_u8(y8) : vget_low_u8(y8);
            const uint8x8_t uh = h ? vget_high_u8(u8) : vget_low_u8(u8);
            const uint8x8_t vh = h ? vget_high_u8(v8) : vget_low_u8(v8);
            const int16x8_t l = vreinterpretq_s16_u16(vsubl_u8(yh, vdup_n_u8(16)));
            const int16x8_t u = vreinterpretq_s16_u16(vsubl_u8(uh, vdup_n_u8(128)));
            const int16x8_t v = vreinterpretq_s16_u16(vsubl_u8(vh, vdup_n_u8(128)));
            const int32x4_t llo = vmlal_n_s16(half, vget_low_s16(l), 19071);
            const int32x4_t lhi = vmlal_n_s16(half, vget_high_s16(l), 19071);
            ch[0][h] = shiftClamp(vmlal_n_s16(llo, vget_low_s16(v), 26149), vmlal_n_s16(lhi, vget_high_s16(v), 26149));
            ch[1][h] = shiftClamp(vmlal_n_s16(vmlal_n_s16(llo, vget_low_s16(v), -13320), vget_low_s16(u), -6423),
                                  vmlal_n_s16(vmlal_n_s16(lhi, vget_high_s16(v), -13320), vget_high_s16(u), -6423));
            // 33047 u does not fit one 16-bit factor: it is taken in 32 bits.
            ch[2][h] = shiftClamp(vmlaq_n_s32(llo, vmovl_s16(vget_low_s16(u)), 33047),
                                  vmlaq_n_s32(lhi, vmovl_s16(vget_high_s16(u)), 33047));
        }
        uint8x16x3_t o;
        for (int c = 0; c < 3; ++c) o.val[c] = vcombine_u8(ch[c][0], ch[c][1]);
        vst3q_u8(out + 3 * x, o);
    }
    return x;
}
#endif

// The form of the conversions' rows, picked once at the first call (a plain check, so sanitized
// builds run it too): the AVX-512 rows need VBMI's byte permutes and leave their tail to AVX2.
RowForm colorForm() {
#if LUMO_X86_64
    static const RowForm form = !haveAvx2() ? RowForm::Plain
                                : __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                        __builtin_cpu_supports("avx512vbmi")
                                    ? RowForm::Avx512
                                    : RowForm::Avx2;
    return form;
#else
    return RowForm::Plain;
#endif
}

// The vector steps of a row in form F; returns where the scalar runs take over.
template <RowForm F>
inline int rowVector(const Npp8u* in, Npp8u* oy, Npp8u* ob, Npp8u* orr, int width) {
    int x = 0;
#if LUMO_X86_64
    if constexpr (F == RowForm::Avx512) x = rgbToYCbCrAvx512(in, oy, ob, orr, width);
    if constexpr (F >= RowForm::Avx2) x += rgbToYCbCrAvx2(in + 3 * x, oy + x, ob + x, orr + x, width - x);
#elif LUMO_NEON
    x = rgbToYCbCrNeon(in, oy, ob, orr, width);
#else
    (void)in, (void)oy, (void)ob, (void)orr, (void)width;
#endif
    return x;
}

template <RowForm F>
inline int rowVector(const Npp8u* iy, const Npp8u* ib, const Npp8u* ir, Npp8u* out, int width) {
    int x = 0;
#if LUMO_X86_64
    if constexpr (F == RowForm::Avx512) x = yCbCrToRgbAvx512(iy, ib, ir, out, width);
    if constexpr (F >= RowForm::Avx2) x += yCbCrToRgbAvx2(iy + x, ib + x, ir + x, out + 3 * x, width - x);
#elif LUMO_NEON
    x = yCbCrToRgbNeon(iy, ib, ir, out, width);
#else
    (void)iy, (void)ib, (void)ir, (void)out, (void)width;
#endif
    return x;
}

template <RowForm F>
struct RgbToYCbCr {
    const Npp8u* src;
    long long srcStep;
    Npp8u* y;
    Npp8u* cb;
    Npp8u* cr;
    long long dstStep;
    int width;
    NPP_HOT_ROW void operator()(unsigned row) const {
        const Npp8u* __restrict in = rowPtr(src, srcStep, row);
        Npp8u* __restrict oy = rowPtr(y, dstStep, row);
        Npp8u* __restrict ob = rowPtr(cb, dstStep, row);
        Npp8u* __restrict orr = rowPtr(cr, dstStep, row);
        // Runs of pixels are split into channels first, so the arithmetic runs on whole vectors.
        constexpr int kRun = 64;
        for (int x0 = rowVector<F>(in, oy, ob, orr, width); x0 < width; x0 += kRun) {
            const int n = width - x0 < kRun ? width - x0 : kRun;
            int r[kRun], g[kRun], b[kRun];
            for (int i = 0; i < n; ++i) {
                r[i] = in[3 * (x0 + i)];
                g[i] = in[3 * (x0 + i) + 1];
                b[i] = in[3 * (x0 + i) + 2];
            }
            for (int i = 0; i < n; ++i) {
                oy[x0 + i] = lumaOf(r[i], g[i], b[i]);
                ob[x0 + i] = blueDifferenceOf(r[i], g[i], b[i]);
                orr[x0 + i] = redDifferenceOf(r[i], g[i], b[i]);
            }
        }
    }
};

template <RowForm F>
struct YCbCrToRgb {
    const Npp8u* y;
    const Npp8u* cb;
    const Npp8u* cr;
    long long srcStep;
    Npp8u* dst;
    long long dstStep;
    int width;
    NPP_HOT_ROW void operator()(unsigned row) const {
        const Npp8u* __restrict iy = rowPtr(y, srcStep, row);
        const Npp8u* __restrict ib = rowPtr(cb, srcStep, row);
        const Npp8u* __restrict ir = rowPtr(cr, srcStep, row);
        Npp8u* __restrict out = rowPtr(dst, dstStep, row);
        constexpr int kRun = 64;
        for (int x0 = rowVector<F>(iy, ib, ir, out, width); x0 < width; x0 += kRun) {
            const int n = width - x0 < kRun ? width - x0 : kRun;
            uint8_t r[kRun], g[kRun], b[kRun];
            for (int i = 0; i < n; ++i) {
                const int l = scaledLuma(iy[x0 + i]);
                const int u = ib[x0 + i] - 128, v = ir[x0 + i] - 128;
                r[i] = redOf(l, v);
                g[i] = greenOf(l, u, v);
                b[i] = blueOf(l, u);
            }
            for (int i = 0; i < n; ++i) {
                out[3 * (x0 + i)] = r[i];
                out[3 * (x0 + i) + 1] = g[i];
                out[3 * (x0 + i) + 2] = b[i];
            }
        }
    }
};

#endif  // !__CUDACC__

}  // namespace

NppStatus nppiRGBToYCbCr_8u_C3P3R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst[3], int nDstStep, NppiSize roi) {
    if (pDst == nullptr) return NPP_NULL_POINTER_ERROR;
    NppStatus s = checkImage(pSrc, nSrcStep, roi.width, roi.height, 3);
    for (int p = 0; p < 3 && s == NPP_SUCCESS; ++p) s = checkImage(pDst[p], nDstStep, roi.width, roi.height, 1);
    if (s != NPP_SUCCESS) return s;
#ifndef __CUDACC__
    if (cudacpu::hostPasses())
        return withRowForm(colorForm(), [&](auto form) {
            return runRows(static_cast<unsigned>(roi.height),
                           RgbToYCbCr<decltype(form)::value>{pSrc, nSrcStep, pDst[0], pDst[1], pDst[2], nDstStep,
                                                             roi.width});
        });
#endif
    return launchStatus(cudacpu::launchKernel(&rgbToYCbCrKernel, pixelGrid(roi.width, roi.height), pixelBlock(), 0,
                                              stream(), pSrc, static_cast<long long>(nSrcStep), pDst[0], pDst[1],
                                              pDst[2], static_cast<long long>(nDstStep), roi.width, roi.height));
}

NppStatus nppiYCbCrToRGB_8u_P3C3R(const Npp8u* const pSrc[3], int nSrcStep, Npp8u* pDst, int nDstStep, NppiSize roi) {
    if (pSrc == nullptr) return NPP_NULL_POINTER_ERROR;
    NppStatus s = checkImage(pDst, nDstStep, roi.width, roi.height, 3);
    for (int p = 0; p < 3 && s == NPP_SUCCESS; ++p) s = checkImage(pSrc[p], nSrcStep, roi.width, roi.height, 1);
    if (s != NPP_SUCCESS) return s;
#ifndef __CUDACC__
    if (cudacpu::hostPasses())
        return withRowForm(colorForm(), [&](auto form) {
            return runRows(static_cast<unsigned>(roi.height),
                           YCbCrToRgb<decltype(form)::value>{pSrc[0], pSrc[1], pSrc[2], nSrcStep, pDst, nDstStep,
                                                             roi.width});
        });
#endif
    return launchStatus(cudacpu::launchKernel(&yCbCrToRgbKernel, pixelGrid(roi.width, roi.height), pixelBlock(), 0,
                                              stream(), pSrc[0], pSrc[1], pSrc[2], static_cast<long long>(nSrcStep),
                                              pDst, static_cast<long long>(nDstStep), roi.width, roi.height));
}
