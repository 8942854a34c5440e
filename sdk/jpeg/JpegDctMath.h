// JpegDctMath.h - the arithmetic of the forward kernels: 8x8 float DCT, folded quantisers, rounding to coefficients
#pragma once

#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>

// Forces the tile and transform helpers into their kernels, so that each kernel is compiled as one
// piece for the instruction set its launcher picked.
#if defined(__GNUC__) && !defined(__CUDACC__)
#define JPEG_KERNEL_INLINE LUMO_DEVICE __attribute__((always_inline))
#else
#define JPEG_KERNEL_INLINE LUMO_DEVICE
#endif

namespace jpegdct {

// The bit helpers of the entropy kernels: the compiler's builtins on the host, the device's own
// instructions in device code.
// The eight bytes of `v` in reverse order.
JPEG_KERNEL_INLINE uint64_t ByteSwap64(uint64_t v) {
#if defined(__CUDA_ARCH__)
    return uint64_t(__byte_perm(unsigned(v >> 32), 0u, 0x0123u)) | uint64_t(__byte_perm(unsigned(v), 0u, 0x0123u))
                                                                       << 32;
#else
    return __builtin_bswap64(v);
#endif
}

// The index of the lowest set bit of `v` (not zero).
JPEG_KERNEL_INLINE unsigned LowestSetBit(uint64_t v) {
#if defined(__CUDA_ARCH__)
    return unsigned(__ffsll(static_cast<long long>(v)) - 1);
#else
    return unsigned(__builtin_ctzll(v));
#endif
}

// The two zigzag tables live in functions, so that host and device code read one definition (device
// code cannot read a namespace-scope constexpr array); the arrays below are their host copies.
struct ZigzagTable {
    uint8_t v[64];
};

// For the natural position 8 x row + column of a coefficient, its zigzag index.
LUMO_DEVICE constexpr ZigzagTable MakeZigzag() {
    return ZigzagTable{{0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
                        41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
                        46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63}};
}

// For each zigzag position, the element of a transposed block (8 x horizontal + vertical frequency)
// that goes there.
LUMO_DEVICE constexpr ZigzagTable MakeZigzagToTransposed() {
    return ZigzagTable{{0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
                        13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
                        51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63}};
}

JPEG_KERNEL_INLINE unsigned Zigzag(unsigned i) {
    static constexpr ZigzagTable t = MakeZigzag();
    return t.v[i];
}

JPEG_KERNEL_INLINE unsigned ZigzagToTransposed(unsigned k) {
    static constexpr ZigzagTable t = MakeZigzagToTransposed();
    return t.v[k];
}

inline constexpr ZigzagTable c_ZigzagTable = MakeZigzag();
inline constexpr ZigzagTable c_ZigzagToTransposedTable = MakeZigzagToTransposed();
inline constexpr const uint8_t (&c_Zigzag)[64] = c_ZigzagTable.v;
inline constexpr const uint8_t (&c_ZigzagToTransposed)[64] = c_ZigzagToTransposedTable.v;

// Byte shuffles that build zigzag groups 2p and 2p + 1 (positions 16p..16p+15, one group per 128-bit lane)
// from transposed row u held in both lanes, and whether row u contributes to either group.
inline constexpr uint8_t c_ZigzagShufflePair[4][8][32] = {
    {
        {0,   1,   128, 128, 2, 3, 4,   5,   128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 6,   7,   8, 9, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 0,   1,   128, 128, 128, 128, 2,   3,   128, 128, 128, 128, 128, 128,
         4,   5,   128, 128, 128, 128, 6,   7,   128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0,   1,   128, 128, 2,   3,
         128, 128, 128, 128, 128, 128, 128, 128, 4,   5,   128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0,   1,   128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 2,   3,   128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0,   1,   128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0,   1},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
    },
    {
        {128, 128, 128, 128, 128, 128, 128, 128, 10,  11,  12,  13,  128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 8,   9,   128, 128, 128, 128, 10,  11,  128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 6,   7,   128, 128, 128, 128, 128, 128, 128, 128, 8,   9,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 4,   5,   128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         6,   7,   128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {2,   3,   128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 4,   5,   128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 6,   7},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 2,   3,   128, 128, 128, 128, 128, 128, 4,   5,   128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 0,   1,   128, 128, 2,   3,   128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 0,   1,   128, 128, 128, 128, 128, 128},
    },
    {
        {128, 128, 128, 128, 128, 128, 14,  15,  128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 12,  13,  128, 128, 14,  15,  128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 10,  11,  128, 128, 128, 128, 128, 128, 12,  13,  128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {8,   9,   128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 10,  11,  128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 12,  13},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 8,   9,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 10,  11,  128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         6,   7,   128, 128, 128, 128, 128, 128, 128, 128, 8,   9,   128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 4,   5,   128, 128, 128, 128, 6,   7,   128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 2,   3,   4,   5,   128, 128, 128, 128, 128, 128, 128, 128},
    },
    {
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {14,  15,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 14,  15,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 12,  13,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
         128, 128, 14,  15,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 10,  11,  128, 128, 128, 128, 128, 128, 128, 128,
         12,  13,  128, 128, 14,  15,  128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 8,   9,   128, 128, 128, 128, 10,  11,
         128, 128, 128, 128, 128, 128, 12,  13,  128, 128, 128, 128, 14,  15,  128, 128},
        {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 6,  7,  8,   9,   128, 128,
         128, 128, 128, 128, 128, 128, 128, 128, 10,  11,  12, 13, 128, 128, 14,  15},
    },
};
inline constexpr bool c_ZigzagPairUses[4][8] = {
    {true, true, true, true, true, true, false, false},
    {true, true, true, true, true, true, true, true},
    {true, true, true, true, true, true, true, true},
    {false, false, true, true, true, true, true, true},
};

// Quantisers of one table prepared for the transform below: a block leaves the transform
// transposed (element 8u + v holds horizontal frequency u, vertical frequency v) and scaled by the
// factorisation, so the factor is stored per transposed element.
struct FoldedQuant {
    float factor[64];
};

// Scale of each output of the scaled 1-D transform against the orthonormal one times 2 sqrt 2:
// 1 for k = 0, sqrt(2) cos(k pi / 16) otherwise.
JPEG_KERNEL_INLINE float ScaledDctFactor(unsigned k) {
    constexpr float s[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                            1.0f, 0.785694958f, 0.541196100f, 0.275899379f};
    return s[k];
}

// The folded factor of transposed element t = 8u + v; reciprocal: 64 reciprocals of the quantisation
// steps in zigzag order.
JPEG_KERNEL_INLINE float FoldedFactor(const float* reciprocal, unsigned t) {
    const unsigned u = t / 8, v = t % 8;
    return reciprocal[Zigzag(8 * v + u)] / (8.0f * ScaledDctFactor(u) * ScaledDctFactor(v));
}

JPEG_KERNEL_INLINE void FoldQuant(FoldedQuant& out, const float* reciprocal) {
    for (unsigned t = 0; t < 64; ++t) out.factor[t] = FoldedFactor(reciprocal, t);
}

// The scaled Arai-Agui-Nakajima factorisation of one 8-point DCT, 5 multiplications: the points are
// b[0], b[step], ..., b[7 * step], transformed in place. V is a float or a vector of floats (every
// lane transformed alike), so the scalar, vector and GPU forms share one order of operations.
template <class V>
JPEG_KERNEL_INLINE void Dct8(V* b, unsigned step) {
    const V t0 = b[0 * step] + b[7 * step];
    const V t7 = b[0 * step] - b[7 * step];
    const V t1 = b[1 * step] + b[6 * step];
    const V t6 = b[1 * step] - b[6 * step];
    const V t2 = b[2 * step] + b[5 * step];
    const V t5 = b[2 * step] - b[5 * step];
    const V t3 = b[3 * step] + b[4 * step];
    const V t4 = b[3 * step] - b[4 * step];

    const V e10 = t0 + t3;
    const V e13 = t0 - t3;
    const V e11 = t1 + t2;
    const V e12 = t1 - t2;
    b[0 * step] = e10 + e11;
    b[4 * step] = e10 - e11;
    const V z1 = (e12 + e13) * 0.707106781f;
    b[2 * step] = e13 + z1;
    b[6 * step] = e13 - z1;

    const V o10 = t4 + t5;
    const V o11 = t5 + t6;
    const V o12 = t6 + t7;
    const V z5 = (o10 - o12) * 0.382683433f;
    const V z2 = 0.541196100f * o10 + z5;
    const V z4 = 1.306562965f * o12 + z5;
    const V z3 = o11 * 0.707106781f;
    const V z11 = t7 + z3;
    const V z13 = t7 - z3;
    b[5 * step] = z13 + z2;
    b[3 * step] = z13 - z2;
    b[1 * step] = z11 + z4;
    b[7 * step] = z11 - z4;
}

// One 1-D pass over the 8 columns of a row-major 8x8 block.
JPEG_KERNEL_INLINE void DctColumns(float* b) {
    for (unsigned j = 0; j < 8; ++j) Dct8(b + j, 8);
}

JPEG_KERNEL_INLINE void Transpose8x8(const float* in, float* out) {
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 8; ++c) out[c * 8 + r] = in[r * 8 + c];
}

// Round to nearest, ties to even, for |x| < 2^22 (every quantised value is far smaller).
JPEG_KERNEL_INLINE float RoundHalfEven(float x) {
    const float magic = 12582912.0f;  // 1.5 * 2^23
    return (x + magic) - magic;
}

// Transforms the level-shifted samples of `block` (row-major, row = y) and writes its 64 quantised
// coefficients in zigzag order to `out`, each limited to +-acLimit (the DC term to dcMin..dcMax).
// Returns the DC coefficient. `block` is used as scratch.
JPEG_KERNEL_INLINE short TransformQuantiseScalar(float* block, const FoldedQuant& q, short* out, float acLimit,
                                                 float dcMin, float dcMax) {
    float t[64];
    DctColumns(block);
    Transpose8x8(block, t);
    DctColumns(t);
    short r[64];
    for (unsigned i = 0; i < 64; ++i) {
        float v = RoundHalfEven(t[i] * q.factor[i]);
        v = v < -acLimit ? -acLimit : (v > acLimit ? acLimit : v);
        r[i] = short(int(v));
    }
    float dc = RoundHalfEven(t[0] * q.factor[0]);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    r[0] = short(int(dc));
    for (unsigned k = 0; k < 64; ++k) out[k] = r[ZigzagToTransposed(k)];
    return r[0];
}

#if defined(JPEG_NEON)
// Byte indices that gather a block in zigzag order from its transposed rows held as two four-register
// tables (rows 0..3 and rows 4..7 as 16-bit words): for zigzag positions 8j..8j+7, the bytes of the
// first table in lo[j] and of the second in hi[j], 0xFF (a zero byte) where the other table has them.
struct ZigzagByteGather {
    uint8_t lo[8][16], hi[8][16];
    bool usesLo[8], usesHi[8];
};
constexpr ZigzagByteGather MakeZigzagByteGather() {
    ZigzagByteGather g{};
    for (unsigned k = 0; k < 64; ++k) {
        const unsigned t = c_ZigzagToTransposed[k], j = k / 8, at = 2 * (k % 8);
        const bool low = t < 32;
        const unsigned byte = 2 * (t % 32);
        g.lo[j][at] = low ? uint8_t(byte) : uint8_t(0xFF);
        g.lo[j][at + 1] = low ? uint8_t(byte + 1) : uint8_t(0xFF);
        g.hi[j][at] = low ? uint8_t(0xFF) : uint8_t(byte);
        g.hi[j][at + 1] = low ? uint8_t(0xFF) : uint8_t(byte + 1);
        (low ? g.usesLo : g.usesHi)[j] = true;
    }
    return g;
}
inline constexpr ZigzagByteGather c_ZigzagByteGather = MakeZigzagByteGather();

// Bit i set for every nonzero word i of the 64 in z[0..7] (8 a register): the words' flags narrowed to
// bytes, each byte weighted by its bit and summed in pairwise steps down to one byte per 8 words.
JPEG_KERNEL_INLINE uint64_t NonZeroBitsNeon(const int16x8_t* z) {
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t quarter[4];
    for (unsigned i = 0; i < 4; ++i) {
        const uint16x8_t a = vtstq_s16(z[2 * i], z[2 * i]), b = vtstq_s16(z[2 * i + 1], z[2 * i + 1]);
        quarter[i] = vandq_u8(vuzp1q_u8(vreinterpretq_u8_u16(a), vreinterpretq_u8_u16(b)), weights);
    }
    const uint8x16_t half = vpaddq_u8(vpaddq_u8(quarter[0], quarter[1]), vpaddq_u8(quarter[2], quarter[3]));
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(half, half)), 0);
}

// Four rows of four floats transposed in place.
JPEG_KERNEL_INLINE void Transpose4x4(float32x4_t& r0, float32x4_t& r1, float32x4_t& r2, float32x4_t& r3) {
    const float32x4_t t0 = vtrn1q_f32(r0, r1), t1 = vtrn2q_f32(r0, r1);
    const float32x4_t t2 = vtrn1q_f32(r2, r3), t3 = vtrn2q_f32(r2, r3);
    r0 = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    r1 = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
    r2 = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
    r3 = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
}

// TransformQuantise on four-lane registers: the left and right halves of the rows transformed as two
// sets of columns with the scalar form's operations in its order, the quarters transposed, rounded to
// nearest (ties to even, as the magic addition rounds) and limited, then gathered into zigzag order by
// table lookups. When nonZero is given it gets bit k set for every nonzero AC coefficient at zigzag
// position k (bit 0 clear). Returns the DC coefficient.
JPEG_KERNEL_INLINE short TransformQuantiseNeon(const float* block, const FoldedQuant& q, short* out, float acLimit,
                                               float dcMin, float dcMax, uint64_t* nonZero) {
    float32x4_t l[8], r[8];
    for (unsigned i = 0; i < 8; ++i) {
        l[i] = vld1q_f32(block + 8 * i);
        r[i] = vld1q_f32(block + 8 * i + 4);
    }
    Dct8(l, 1);
    Dct8(r, 1);
    // Quarters: top-left and bottom-right transposed in place, the other two swapped as well.
    Transpose4x4(l[0], l[1], l[2], l[3]);
    Transpose4x4(r[4], r[5], r[6], r[7]);
    Transpose4x4(r[0], r[1], r[2], r[3]);
    Transpose4x4(l[4], l[5], l[6], l[7]);
    for (unsigned i = 0; i < 4; ++i) {
        const float32x4_t t = r[i];
        r[i] = l[4 + i];
        l[4 + i] = t;
    }
    Dct8(l, 1);
    Dct8(r, 1);
    // Row u now holds transposed elements 8u..8u+7.
    const int16x8_t high = vdupq_n_s16(short(acLimit)), low = vdupq_n_s16(short(-acLimit));
    int16x8_t rows[8];
    float first = 0.0f;
    for (unsigned u = 0; u < 8; ++u) {
        const float32x4_t a = vmulq_f32(l[u], vld1q_f32(q.factor + 8 * u));
        const float32x4_t b = vmulq_f32(r[u], vld1q_f32(q.factor + 8 * u + 4));
        if (u == 0) first = vgetq_lane_f32(a, 0);
        const int16x8_t v = vcombine_s16(vqmovn_s32(vcvtnq_s32_f32(a)), vqmovn_s32(vcvtnq_s32_f32(b)));
        rows[u] = vminq_s16(vmaxq_s16(v, low), high);
    }
    float dc = RoundHalfEven(first);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    rows[0] = vsetq_lane_s16(short(int(dc)), rows[0], 0);
    const uint8x16x4_t tableLo = {{vreinterpretq_u8_s16(rows[0]), vreinterpretq_u8_s16(rows[1]),
                                   vreinterpretq_u8_s16(rows[2]), vreinterpretq_u8_s16(rows[3])}};
    const uint8x16x4_t tableHi = {{vreinterpretq_u8_s16(rows[4]), vreinterpretq_u8_s16(rows[5]),
                                   vreinterpretq_u8_s16(rows[6]), vreinterpretq_u8_s16(rows[7])}};
    int16x8_t zig[8];
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; ++j) {
        uint8x16_t v = vdupq_n_u8(0);
        if (c_ZigzagByteGather.usesLo[j]) v = vqtbl4q_u8(tableLo, vld1q_u8(c_ZigzagByteGather.lo[j]));
        if (c_ZigzagByteGather.usesHi[j]) v = vorrq_u8(v, vqtbl4q_u8(tableHi, vld1q_u8(c_ZigzagByteGather.hi[j])));
        zig[j] = vreinterpretq_s16_u8(v);
        vst1q_s16(out + 8 * j, zig[j]);
    }
    if (nonZero != nullptr) *nonZero = NonZeroBitsNeon(zig) & ~uint64_t(1);
    return short(int(dc));
}
#endif

#if defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)
// The same transform on eight-lane vectors: one row of the block per vector, the same operations in
// the same order as the scalar form, so both give the same coefficients.
typedef float V8f __attribute__((vector_size(32)));
typedef int V8i __attribute__((vector_size(32)));
typedef short V8s __attribute__((vector_size(16)));

JPEG_KERNEL_INLINE void DctColumns(V8f* b) { Dct8(b, 1); }

JPEG_KERNEL_INLINE void Transpose8x8(V8f* r) {
    const V8i lo = {0, 8, 1, 9, 4, 12, 5, 13}, hi = {2, 10, 3, 11, 6, 14, 7, 15};
    const V8f t0 = __builtin_shuffle(r[0], r[1], lo), t1 = __builtin_shuffle(r[0], r[1], hi);
    const V8f t2 = __builtin_shuffle(r[2], r[3], lo), t3 = __builtin_shuffle(r[2], r[3], hi);
    const V8f t4 = __builtin_shuffle(r[4], r[5], lo), t5 = __builtin_shuffle(r[4], r[5], hi);
    const V8f t6 = __builtin_shuffle(r[6], r[7], lo), t7 = __builtin_shuffle(r[6], r[7], hi);
    const V8i lo2 = {0, 1, 8, 9, 4, 5, 12, 13}, hi2 = {2, 3, 10, 11, 6, 7, 14, 15};
    const V8f u0 = __builtin_shuffle(t0, t2, lo2), u1 = __builtin_shuffle(t0, t2, hi2);
    const V8f u2 = __builtin_shuffle(t1, t3, lo2), u3 = __builtin_shuffle(t1, t3, hi2);
    const V8f u4 = __builtin_shuffle(t4, t6, lo2), u5 = __builtin_shuffle(t4, t6, hi2);
    const V8f u6 = __builtin_shuffle(t5, t7, lo2), u7 = __builtin_shuffle(t5, t7, hi2);
    const V8i lo4 = {0, 1, 2, 3, 8, 9, 10, 11}, hi4 = {4, 5, 6, 7, 12, 13, 14, 15};
    r[0] = __builtin_shuffle(u0, u4, lo4);
    r[4] = __builtin_shuffle(u0, u4, hi4);
    r[1] = __builtin_shuffle(u1, u5, lo4);
    r[5] = __builtin_shuffle(u1, u5, hi4);
    r[2] = __builtin_shuffle(u2, u6, lo4);
    r[6] = __builtin_shuffle(u2, u6, hi4);
    r[3] = __builtin_shuffle(u3, u7, lo4);
    r[7] = __builtin_shuffle(u3, u7, hi4);
}

#if defined(JPEG_X86_AVX2)
// The transform, rounded (to nearest, ties to even, as the default rounding mode is) and limited:
// pairs[i] holds the 16 coefficients of transposed rows 2i and 2i + 1 in element order. Returns the
// DC coefficient.
JPEG_KERNEL_INLINE short TransformQuantisePairs(float* block, const FoldedQuant& q, __m256i* pairs, float acLimit,
                                                float dcMin, float dcMax) {
    V8f b[8];
    std::memcpy(b, block, sizeof(b));
    DctColumns(b);
    Transpose8x8(b);
    DctColumns(b);
    float dc = RoundHalfEven(b[0][0] * q.factor[0]);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    const __m256i high = _mm256_set1_epi16(short(acLimit)), low = _mm256_set1_epi16(short(-acLimit));
    for (unsigned i = 0; i < 4; ++i) {
        const __m256 f0 = _mm256_loadu_ps(q.factor + 16 * i), f1 = _mm256_loadu_ps(q.factor + 16 * i + 8);
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(__m256(b[2 * i]), f0));
        const __m256i c = _mm256_cvtps_epi32(_mm256_mul_ps(__m256(b[2 * i + 1]), f1));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, c), 0xD8);
        pairs[i] = _mm256_min_epi16(_mm256_max_epi16(packed, low), high);
    }
    const __m256i firstWord = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    pairs[0] = _mm256_blendv_epi8(pairs[0], _mm256_set1_epi16(short(int(dc))), firstWord);
    return short(int(dc));
}

// The order in which TransformQuantiseInterleaved leaves a block: transposed rows 2i and 2i + 1 quantised
// to 32-bit lanes and packed to 16 bits without restoring the order of the 128-bit halves, so slot
// 16i + 8 (v / 4) + 4 (u % 2) + v % 4 holds transposed element 8u + v.
constexpr unsigned InterleavedSlot(unsigned e) { return 16 * (e / 16) + 8 * ((e % 8) / 4) + 4 * ((e / 8) % 2) + e % 4; }
struct ZigzagOrder {
    uint8_t slot[64];
};
constexpr ZigzagOrder MakeZigzagToInterleaved() {
    ZigzagOrder o{};
    for (unsigned k = 0; k < 64; ++k) o.slot[k] = uint8_t(InterleavedSlot(c_ZigzagToTransposed[k]));
    return o;
}
// For each zigzag position, the slot of the interleaved order that holds its coefficient.
inline constexpr ZigzagOrder c_ZigzagToInterleaved = MakeZigzagToInterleaved();

// Byte shuffles that gather one flag byte per coefficient into zigzag order. The flags of a block come
// as two registers packed from the four slot groups of 16 above: 128-bit lane L (0..3, two per register)
// holds the flags of slots 32 (L / 2) + 8 (L % 2) + 0..7 and the same plus 16. shuffle[o][L] takes from
// lane L (copied to both halves) the flags of zigzag positions 32o..32o+31 found there.
struct ZigzagFlagGather {
    uint8_t shuffle[2][4][32];
};
constexpr ZigzagFlagGather MakeZigzagFlagGather() {
    ZigzagFlagGather g{};
    for (unsigned o = 0; o < 2; ++o)
        for (unsigned k = 0; k < 32; ++k) {
            const unsigned s = c_ZigzagToInterleaved.slot[32 * o + k];
            const unsigned lane = 2 * (s / 32) + (s / 8) % 2;
            const unsigned byte = (s % 8) + 8 * ((s % 32) / 16);
            for (unsigned l = 0; l < 4; ++l) g.shuffle[o][l][k] = l == lane ? uint8_t(byte) : uint8_t(0x80);
        }
    return g;
}
inline constexpr ZigzagFlagGather c_ZigzagFlagGather = MakeZigzagFlagGather();

// TransformQuantise for a coder that reads the coefficients through c_ZigzagToInterleaved: `out` gets
// the 64 coefficients in the interleaved order, nonZero bit k set for every nonzero AC coefficient at
// zigzag position k (bit 0 clear). The same rounding and limits as TransformQuantisePairs. Returns the
// DC coefficient.
JPEG_KERNEL_INLINE short TransformQuantiseInterleaved(float* block, const FoldedQuant& q, short* out, float acLimit,
                                                      float dcMin, float dcMax, uint64_t& nonZero) {
    V8f b[8];
    std::memcpy(b, block, sizeof(b));
    DctColumns(b);
    Transpose8x8(b);
    DctColumns(b);
    float dc = RoundHalfEven(b[0][0] * q.factor[0]);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    const __m256i high = _mm256_set1_epi16(short(acLimit)), low = _mm256_set1_epi16(short(-acLimit));
    __m256i pairs[4];
    for (unsigned i = 0; i < 4; ++i) {
        const __m256 f0 = _mm256_loadu_ps(q.factor + 16 * i), f1 = _mm256_loadu_ps(q.factor + 16 * i + 8);
        const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(__m256(b[2 * i]), f0));
        const __m256i c = _mm256_cvtps_epi32(_mm256_mul_ps(__m256(b[2 * i + 1]), f1));
        pairs[i] = _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(a, c), low), high);
    }
    const __m256i firstWord = _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    pairs[0] = _mm256_blendv_epi8(pairs[0], _mm256_set1_epi16(short(int(dc))), firstWord);
    for (unsigned i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * i), pairs[i]);
    // Saturating packs keep every nonzero coefficient nonzero.
    const __m256i f0 = _mm256_packs_epi16(pairs[0], pairs[1]), f1 = _mm256_packs_epi16(pairs[2], pairs[3]);
    const __m256i lanes[4] = {_mm256_permute2x128_si256(f0, f0, 0x00), _mm256_permute2x128_si256(f0, f0, 0x11),
                              _mm256_permute2x128_si256(f1, f1, 0x00), _mm256_permute2x128_si256(f1, f1, 0x11)};
    uint64_t zero = 0;
    for (unsigned o = 0; o < 2; ++o) {
        __m256i flags = _mm256_setzero_si256();
        for (unsigned l = 0; l < 4; ++l)
            flags = _mm256_or_si256(flags,
                                    _mm256_shuffle_epi8(lanes[l], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                      c_ZigzagFlagGather.shuffle[o][l]))));
        zero |= uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(flags, _mm256_setzero_si256())))) << (32 * o);
    }
    nonZero = ~zero & ~uint64_t(1);
    return short(int(dc));
}

#if defined(JPEG_X86_AVX512)
// Two blocks at once, one in each 256-bit half of sixteen-lane vectors: row r of both blocks in one
// vector, the same operations in the same order as the eight-lane form, so each half gives that form's
// coefficients.
typedef float V16f __attribute__((vector_size(64)));

JPEG_KERNEL_INLINE void DctColumns(V16f* b) { Dct8(b, 1); }

// Both blocks transposed in place (each half on its own).
JPEG_KERNEL_INLINE void Transpose8x8Pair(V16f* r) {
    __m512 t[8], u[8];
    for (unsigned i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(__m512(r[2 * i]), __m512(r[2 * i + 1]));
        t[2 * i + 1] = _mm512_unpackhi_ps(__m512(r[2 * i]), __m512(r[2 * i + 1]));
    }
    for (unsigned i = 0; i < 2; ++i)
        for (unsigned j = 0; j < 2; ++j) {
            const __m512d a = _mm512_castps_pd(t[4 * i + j]), c = _mm512_castps_pd(t[4 * i + j + 2]);
            u[4 * i + 2 * j] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
            u[4 * i + 2 * j + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        }
    // The 128-bit quarters: low halves of u[i] and u[i + 4] make row i, high halves row i + 4.
    const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
    const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    for (unsigned i = 0; i < 4; ++i) {
        r[i] = V16f(_mm512_permutex2var_ps(u[i], lo, u[i + 4]));
        r[i + 4] = V16f(_mm512_permutex2var_ps(u[i], hi, u[i + 4]));
    }
}

// The quantisers of two blocks side by side: row i of the transposed factors of the first block in the
// low half of factor[i], of the second in the high half.
struct PairedQuant {
    V16f factor[8];
};
JPEG_KERNEL_INLINE void PairQuant(PairedQuant& out, const FoldedQuant& a, const FoldedQuant& b) {
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned k = 0; k < 8; ++k) {
            out.factor[i][k] = a.factor[8 * i + k];
            out.factor[i][8 + k] = b.factor[8 * i + k];
        }
}

// For each zigzag position, the word of the two packed registers below that holds its coefficient
// (the interleaved order: bit 5 picks the register).
struct ZigzagWordIndex {
    short lo[32], hi[32];
};
constexpr ZigzagWordIndex MakeZigzagWordIndex() {
    ZigzagWordIndex w{};
    for (unsigned k = 0; k < 32; ++k) {
        w.lo[k] = short(c_ZigzagToInterleaved.slot[k]);
        w.hi[k] = short(c_ZigzagToInterleaved.slot[32 + k]);
    }
    return w;
}
inline constexpr ZigzagWordIndex c_ZigzagWordIndex = MakeZigzagWordIndex();

// TransformQuantise of two blocks held as a pair (row r of the first in floats 16r..16r+7 of `pair`, of
// the second in 16r+8..16r+15; level-shifted; 64-byte aligned) with the paired quantisers: the
// coefficients of each in zigzag order into outA and outB, nonzero AC flags by zigzag position into
// nonZeroA and nonZeroB (bit 0 clear); returns the DC coefficients as a | b << 16. Rounding and limits
// as TransformQuantisePairs.
// The same with the pair's rows in v (overwritten).
JPEG_KERNEL_INLINE unsigned TransformQuantiseTwoRows(V16f* v, const PairedQuant& q, short* outA, short* outB,
                                                     short acLimit, short dcMin, short dcMax, uint64_t& nonZeroA,
                                                     uint64_t& nonZeroB);
JPEG_KERNEL_INLINE unsigned TransformQuantiseTwo(const float* pair, const PairedQuant& q, short* outA, short* outB,
                                                 short acLimit, short dcMin, short dcMax, uint64_t& nonZeroA,
                                                 uint64_t& nonZeroB) {
    V16f v[8];
    for (unsigned r = 0; r < 8; ++r) v[r] = V16f(_mm512_load_ps(pair + 16 * r));
    return TransformQuantiseTwoRows(v, q, outA, outB, acLimit, dcMin, dcMax, nonZeroA, nonZeroB);
}
JPEG_KERNEL_INLINE unsigned TransformQuantiseTwoRows(V16f* v, const PairedQuant& q, short* outA, short* outB,
                                                     short acLimit, short dcMin, short dcMax, uint64_t& nonZeroA,
                                                     uint64_t& nonZeroB) {
    DctColumns(v);
    Transpose8x8Pair(v);
    DctColumns(v);
    // Row i of each block as 32-bit integers, packed to 16 bits by row pairs: words 8L..8L+7 of packed[j]
    // hold quarter L of rows 2j and 2j + 1, the quarters of the first block in L = 0, 1.
    __m512i packed[4];
    for (unsigned j = 0; j < 4; ++j) {
        const __m512i lo = _mm512_cvtps_epi32(_mm512_mul_ps(__m512(v[2 * j]), __m512(q.factor[2 * j])));
        const __m512i hi = _mm512_cvtps_epi32(_mm512_mul_ps(__m512(v[2 * j + 1]), __m512(q.factor[2 * j + 1])));
        packed[j] = _mm512_packs_epi32(lo, hi);
    }
    // Limits; the DC terms (words 0 and 16 of the first register) have their own.
    const __m512i high = _mm512_set1_epi16(acLimit), low = _mm512_set1_epi16(short(-acLimit));
    const __mmask32 dcWords = 0x00010001u;
    const __m512i dcHigh = _mm512_mask_set1_epi16(high, dcWords, dcMax);
    const __m512i dcLow = _mm512_mask_set1_epi16(low, dcWords, dcMin);
    packed[0] = _mm512_min_epi16(_mm512_max_epi16(packed[0], dcLow), dcHigh);
    for (unsigned j = 1; j < 4; ++j) packed[j] = _mm512_min_epi16(_mm512_max_epi16(packed[j], low), high);
    // Each block's 64 words in the interleaved order over two registers, then in zigzag order.
    const __m512i a0 = _mm512_shuffle_i64x2(packed[0], packed[1], 0x44);
    const __m512i a1 = _mm512_shuffle_i64x2(packed[2], packed[3], 0x44);
    const __m512i b0 = _mm512_shuffle_i64x2(packed[0], packed[1], 0xEE);
    const __m512i b1 = _mm512_shuffle_i64x2(packed[2], packed[3], 0xEE);
    const __m512i lo = _mm512_loadu_si512(c_ZigzagWordIndex.lo), hi = _mm512_loadu_si512(c_ZigzagWordIndex.hi);
    const __m512i za0 = _mm512_permutex2var_epi16(a0, lo, a1), za1 = _mm512_permutex2var_epi16(a0, hi, a1);
    const __m512i zb0 = _mm512_permutex2var_epi16(b0, lo, b1), zb1 = _mm512_permutex2var_epi16(b0, hi, b1);
    _mm512_storeu_si512(outA, za0);
    _mm512_storeu_si512(outA + 32, za1);
    _mm512_storeu_si512(outB, zb0);
    _mm512_storeu_si512(outB + 32, zb1);
    nonZeroA =
        (uint64_t(_mm512_test_epi16_mask(za0, za0)) | uint64_t(_mm512_test_epi16_mask(za1, za1)) << 32) & ~uint64_t(1);
    nonZeroB =
        (uint64_t(_mm512_test_epi16_mask(zb0, zb0)) | uint64_t(_mm512_test_epi16_mask(zb1, zb1)) << 32) & ~uint64_t(1);
    return unsigned(uint16_t(_mm_extract_epi16(_mm512_castsi512_si128(za0), 0))) |
           unsigned(_mm_extract_epi16(_mm512_castsi512_si128(zb0), 0)) << 16;
}
#endif
#endif

JPEG_KERNEL_INLINE short TransformQuantise(float* block, const FoldedQuant& q, short* out, float acLimit, float dcMin,
                                           float dcMax) {
#if defined(JPEG_X86_AVX2)
    __m256i pairs[4];
    const short dc = TransformQuantisePairs(block, q, pairs, acLimit, dcMin, dcMax);
    __m256i r[8];
    for (unsigned u = 0; u < 8; ++u)
        r[u] = (u & 1) ? _mm256_permute4x64_epi64(pairs[u / 2], 0xEE) : _mm256_permute4x64_epi64(pairs[u / 2], 0x44);
#pragma GCC unroll 4
    for (unsigned p = 0; p < 4; ++p) {
        __m256i groups = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (unsigned u = 0; u < 8; ++u)
            if (c_ZigzagPairUses[p][u])
                groups = _mm256_or_si256(groups,
                                         _mm256_shuffle_epi8(r[u], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                                       c_ZigzagShufflePair[p][u]))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * p), groups);
    }
#elif defined(JPEG_NEON)
    const short dc = TransformQuantiseNeon(block, q, out, acLimit, dcMin, dcMax, nullptr);
#else
    V8f b[8];
    std::memcpy(b, block, sizeof(b));
    DctColumns(b);
    Transpose8x8(b);
    DctColumns(b);
    float dc = RoundHalfEven(b[0][0] * q.factor[0]);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    const V8f magic = V8f{} + 12582912.0f;
    const V8i high = V8i{} + int(acLimit), low = -high;
    V8s rows[8];
    for (unsigned i = 0; i < 8; ++i) {
        V8f f;
        std::memcpy(&f, q.factor + 8 * i, sizeof(f));
        V8i v = __builtin_convertvector((b[i] * f + magic) - magic, V8i);
        v = v < low ? low : v;
        v = v > high ? high : v;
        rows[i] = __builtin_convertvector(v, V8s);
    }
    rows[0][0] = short(int(dc));
    short t[64];
    std::memcpy(t, rows, sizeof(t));
    for (unsigned k = 0; k < 64; ++k) out[k] = t[c_ZigzagToTransposed[k]];
#endif
    return short(int(dc));
}
#else
JPEG_KERNEL_INLINE short TransformQuantise(float* block, const FoldedQuant& q, short* out, float acLimit, float dcMin,
                                           float dcMax) {
#if defined(JPEG_NEON)
    return TransformQuantiseNeon(block, q, out, acLimit, dcMin, dcMax, nullptr);
#else
    return TransformQuantiseScalar(block, q, out, acLimit, dcMin, dcMax);
#endif
}
#endif

}  // namespace jpegdct
