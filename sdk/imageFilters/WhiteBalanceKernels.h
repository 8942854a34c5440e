// WhiteBalanceKernels.h - white-balance kernels: every sample of a Bayer mosaic times the gain
// of its site (R, G1, G2, B) in the 2 x 2 cell of the pattern; rows as 32-bit words
#pragma once

#include <cstdint>

#include <cuda_model.h>

#include "ByteRowsAvx2.h"
#include "ByteRowsAvx512.h"
#include "FilterKernelCommon.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoBase.h"

namespace filters {

// Gains of the even and odd columns of row `y` for a pattern (1 RGGB, 2 BGGR, 3 GBRG, 4 GRBG).
template <lumoBayerPattern_t Pattern>
__host__ __device__ inline void RowGains(unsigned y, float r, float g1, float g2, float b, float& even, float& odd) {
    const bool second = (y & 1u) != 0;
    switch (Pattern) {
        case LUMO_BAYER_RGGB:
            even = second ? g2 : r;
            odd = second ? b : g1;
            break;
        case LUMO_BAYER_BGGR:
            even = second ? g2 : b;
            odd = second ? r : g1;
            break;
        case LUMO_BAYER_GBRG:
            even = second ? r : g1;
            odd = second ? g2 : b;
            break;
        default:
            even = second ? b : g1;
            odd = second ? g2 : r;
            break;  // GRBG
    }
}

// One I8 word: four samples, columns alternating even, odd (the first in the low byte).
__host__ __device__ inline uint32_t WhiteBalanceWord8(uint32_t w, float even, float odd) {
    const uint32_t o0 = uint32_t(RoundSaturate(float(int(w & 0xFFu)) * even, 255.0f));
    const uint32_t o1 = uint32_t(RoundSaturate(float(int((w >> 8) & 0xFFu)) * odd, 255.0f));
    const uint32_t o2 = uint32_t(RoundSaturate(float(int((w >> 16) & 0xFFu)) * even, 255.0f));
    const uint32_t o3 = uint32_t(RoundSaturate(float(int(w >> 24)) * odd, 255.0f));
    return o0 | (o1 << 8) | (o2 << 16) | (o3 << 24);
}

// One 16-bit word: two samples, the even column in the low half.
template <unsigned Max>
__host__ __device__ inline uint32_t WhiteBalanceWord16(uint32_t w, float even, float odd) {
    const uint32_t lo = uint32_t(RoundSaturate(float(int(w & 0xFFFFu)) * even, float(Max)));
    const uint32_t hi = uint32_t(RoundSaturate(float(int(w >> 16)) * odd, float(Max)));
    return lo | (hi << 16);
}

// I8 row of n words.
LUMO_ROW_SIMD inline void WhiteBalanceRow8(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n,
                                           float even, float odd) {
    for (unsigned i = 0; i < n; ++i) d[i] = WhiteBalanceWord8(s[i], even, odd);
}

// 16-bit row of n words.
template <unsigned Max>
LUMO_ROW_SIMD inline void WhiteBalanceRow16(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n,
                                            float even, float odd) {
    for (unsigned i = 0; i < n; ++i) d[i] = WhiteBalanceWord16<Max>(s[i], even, odd);
}

#if LUMO_ROW_NEON
// Four samples times their gains, plus 0.5, truncated toward zero; the conversion takes a NaN or
// a negative value to 0 and the saturating narrowing that follows limits the rest, which is what
// RoundSaturate gives.
inline uint32x4_t WhiteBalanceTruncated4(uint32x4_t v, float32x4_t gains) {
    return vcvtq_u32_f32(vaddq_f32(vmulq_f32(vcvtq_f32_u32(v), gains), vdupq_n_f32(0.5f)));
}

// Eight 16-bit samples times the gains of their columns, limited to 65535.
inline uint16x8_t WhiteBalanceSaturated8(uint16x8_t v, float32x4_t gains) {
    return vqmovn_high_u32(vqmovn_u32(WhiteBalanceTruncated4(vmovl_u16(vget_low_u16(v)), gains)),
                           WhiteBalanceTruncated4(vmovl_high_u16(v), gains));
}

// NEON form of the I8 row, four words (sixteen samples) a step; the last words go through the
// plain row. Every group of four lanes starts at an even column.
inline void WhiteBalanceRow8Neon(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n, float even,
                                 float odd) {
    const float pair[4] = {even, odd, even, odd};
    const float32x4_t gains = vld1q_f32(pair);
    const auto* in = reinterpret_cast<const uint8_t*>(s);
    auto* out = reinterpret_cast<uint8_t*>(d);
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint8x16_t v = vld1q_u8(in + 4 * i);
        const uint16x8_t lo = WhiteBalanceSaturated8(vmovl_u8(vget_low_u8(v)), gains);
        const uint16x8_t hi = WhiteBalanceSaturated8(vmovl_high_u8(v), gains);
        vst1q_u8(out + 4 * i, vqmovn_high_u16(vqmovn_u16(lo), hi));
    }
    WhiteBalanceRow8(s + i, d + i, n - i, even, odd);
}

// NEON form of the 16-bit row, eight words (sixteen samples) a step; the last words go through
// the plain row.
template <unsigned Max>
inline void WhiteBalanceRow16Neon(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n, float even,
                                  float odd) {
    const float pair[4] = {even, odd, even, odd};
    const float32x4_t gains = vld1q_f32(pair);
    const uint16x8_t top = vdupq_n_u16(uint16_t(Max));
    const auto* in = reinterpret_cast<const uint8_t*>(s);
    auto* out = reinterpret_cast<uint8_t*>(d);
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        uint16x8_t a = WhiteBalanceSaturated8(vreinterpretq_u16_u8(vld1q_u8(in + 4 * i)), gains);
        uint16x8_t b = WhiteBalanceSaturated8(vreinterpretq_u16_u8(vld1q_u8(in + 4 * i + 16)), gains);
        if constexpr (Max != 0xFFFFu) {
            a = vminq_u16(a, top);
            b = vminq_u16(b, top);
        }
        vst1q_u8(out + 4 * i, vreinterpretq_u8_u16(a));
        vst1q_u8(out + 4 * i + 16, vreinterpretq_u8_u16(b));
    }
    WhiteBalanceRow16<Max>(s + i, d + i, n - i, even, odd);
}
#endif

// The rows' form on this host, asked once: AVX2 or AVX-512 (NEON on aarch64). On x86 the 16-bit
// rows have no form of their own: the plain rows, which the compiler vectorises, are their form.
inline RowIsa WhiteBalanceRowIsa() {
    static const RowIsa isa =
        PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw() && HostHasAvx512Vbmi(), false);
    return isa;
}

// The I8 row in form I: AVX-512 (its steps, then AVX2's), AVX2 or NEON, the last words by the
// plain row; or the plain row alone.
template <RowIsa I>
__host__ __device__ inline void WhiteBalanceRow8Form(const uint32_t* s, uint32_t* d, unsigned n, float even,
                                                     float odd) {
#if LUMO_ROW_X86
    if constexpr (I >= RowIsa::Avx2) {
        unsigned i = 0;
        if constexpr (I >= RowIsa::Avx512) i = WhiteBalanceRow8Avx512(s, d, n, even, odd);
        i += WhiteBalanceRow8Avx2(s + i, d + i, n - i, even, odd);
        WhiteBalanceRow8(s + i, d + i, n - i, even, odd);
        return;
    }
#endif
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        WhiteBalanceRow8Neon(s, d, n, even, odd);
        return;
    }
#endif
    WhiteBalanceRow8(s, d, n, even, odd);
}

// The 16-bit row in form I.
template <unsigned Max, RowIsa I>
__host__ __device__ inline void WhiteBalanceRow16Form(const uint32_t* s, uint32_t* d, unsigned n, float even,
                                                      float odd) {
#if LUMO_ROW_NEON
    if constexpr (I == RowIsa::Neon) {
        WhiteBalanceRow16Neon<Max>(s, d, n, even, odd);
        return;
    }
#endif
    WhiteBalanceRow16<Max>(s, d, n, even, odd);
}

// Rows a thread of the GPU form treats: a block of 256 threads covers 1024 bytes of 16 rows.
constexpr unsigned kWhiteBalanceRows = 16;

}  // namespace filters

// I8: four samples a word (columns 4i .. 4i+3, the first in the low byte); the rows in form I.
template <lumoBayerPattern_t Pattern, filters::RowIsa I = filters::RowIsa::Scalar>
struct WhiteBalanceGray8Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned words;  // per row
    unsigned height;
    float r, g1, g2, b;

    __host__ __device__ void operator()(unsigned y) const {
        float even, odd;
        filters::RowGains<Pattern>(y, r, g1, g2, b, even, odd);
        filters::WhiteBalanceRow8Form<I>(src + size_t(srcPitch) * y, dst + size_t(dstPitch) * y, words, even, odd);
    }
};

// I12, I16: two samples a word (columns 2i and 2i+1, the first in the low half); the rows in form I.
template <class Trait, lumoBayerPattern_t Pattern, filters::RowIsa I = filters::RowIsa::Scalar>
struct WhiteBalanceGray16Kernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned words;  // per row
    unsigned height;
    float r, g1, g2, b;

    __host__ __device__ void operator()(unsigned y) const {
        float even, odd;
        filters::RowGains<Pattern>(y, r, g1, g2, b, even, odd);
        filters::WhiteBalanceRow16Form<Trait::maxValue, I>(src + size_t(srcPitch) * y, dst + size_t(dstPitch) * y,
                                                           words, even, odd);
    }
};

namespace filters {

// The GPU form: thread x of a block owns word blockIdx.x * 256 + x of the kWhiteBalanceRows rows of
// its block (coalesced 32-bit accesses along the row); Max 255 takes the I8 word, else the 16-bit one.
template <unsigned Max, lumoBayerPattern_t Pattern>
__global__ void __launch_bounds__(256)
    WhiteBalanceGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned words,
                    unsigned height, float r, float g1, float g2, float b) {
    const unsigned x = blockIdx.x * 256u + threadIdx.x;
    if (x >= words) return;
    const unsigned y0 = blockIdx.y * kWhiteBalanceRows;
    for (unsigned i = 0; i < kWhiteBalanceRows; ++i) {
        const unsigned y = y0 + i;
        if (y >= height) break;
        float even, odd;
        RowGains<Pattern>(y, r, g1, g2, b, even, odd);
        const uint32_t w = src[size_t(srcPitch) * y + x];
        dst[size_t(dstPitch) * y + x] =
            Max == 255u ? WhiteBalanceWord8(w, even, odd) : WhiteBalanceWord16<Max>(w, even, odd);
    }
}

}  // namespace filters
