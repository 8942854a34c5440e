// JpegDctMath.h - the arithmetic of the forward kernels: 8x8 float DCT, folded quantisers, rounding to coefficients
#pragma once

#include <cuda_kernel.h>

#include <cstdint>


namespace jpegdct {

// For the natural position 8 x row + column of a coefficient, its zigzag index.
inline constexpr uint8_t c_Zigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                         3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                         10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                         21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Quantisers of one table prepared for the transform below: a block leaves the transform
// transposed (element 8u + v holds horizontal frequency u, vertical frequency v) and scaled by the
// factorisation, so the factor and the target zigzag position are stored per transposed element.
struct FoldedQuant {
    float factor[64];
    uint8_t zigzagAt[64];
};

// Scale of each output of the scaled 1-D transform against the orthonormal one times 2 sqrt 2:
// 1 for k = 0, sqrt(2) cos(k pi / 16) otherwise.
LUMO_DEVICE float ScaledDctFactor(unsigned k) {
    constexpr float s[8] = {1.0f,         1.387039845f, 1.306562965f, 1.175875602f,
                            1.0f,         0.785694958f, 0.541196100f, 0.275899379f};
    return s[k];
}

// reciprocal: 64 reciprocals of the quantisation steps in zigzag order.
LUMO_DEVICE void FoldQuant(FoldedQuant& out, const float* reciprocal) {
    for (unsigned u = 0; u < 8; ++u)
        for (unsigned v = 0; v < 8; ++v) {
            const unsigned zz = c_Zigzag[8 * v + u];
            out.zigzagAt[8 * u + v] = uint8_t(zz);
            out.factor[8 * u + v] = reciprocal[zz] / (8.0f * ScaledDctFactor(u) * ScaledDctFactor(v));
        }
}

// One 1-D pass over the 8 columns of a row-major 8x8 block (each row is one vector of 8 lanes):
// the scaled Arai-Agui-Nakajima factorisation, 5 multiplications per column.
LUMO_DEVICE void DctColumns(float* b) {
    for (unsigned j = 0; j < 8; ++j) {
        const float t0 = b[0 * 8 + j] + b[7 * 8 + j];
        const float t7 = b[0 * 8 + j] - b[7 * 8 + j];
        const float t1 = b[1 * 8 + j] + b[6 * 8 + j];
        const float t6 = b[1 * 8 + j] - b[6 * 8 + j];
        const float t2 = b[2 * 8 + j] + b[5 * 8 + j];
        const float t5 = b[2 * 8 + j] - b[5 * 8 + j];
        const float t3 = b[3 * 8 + j] + b[4 * 8 + j];
        const float t4 = b[3 * 8 + j] - b[4 * 8 + j];

        const float e10 = t0 + t3;
        const float e13 = t0 - t3;
        const float e11 = t1 + t2;
        const float e12 = t1 - t2;
        b[0 * 8 + j] = e10 + e11;
        b[4 * 8 + j] = e10 - e11;
        const float z1 = (e12 + e13) * 0.707106781f;
        b[2 * 8 + j] = e13 + z1;
        b[6 * 8 + j] = e13 - z1;

        const float o10 = t4 + t5;
        const float o11 = t5 + t6;
        const float o12 = t6 + t7;
        const float z5 = (o10 - o12) * 0.382683433f;
        const float z2 = 0.541196100f * o10 + z5;
        const float z4 = 1.306562965f * o12 + z5;
        const float z3 = o11 * 0.707106781f;
        const float z11 = t7 + z3;
        const float z13 = t7 - z3;
        b[5 * 8 + j] = z13 + z2;
        b[3 * 8 + j] = z13 - z2;
        b[1 * 8 + j] = z11 + z4;
        b[7 * 8 + j] = z11 - z4;
    }
}

LUMO_DEVICE void Transpose8x8(const float* in, float* out) {
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 8; ++c) out[c * 8 + r] = in[r * 8 + c];
}

// Round to nearest, ties to even, for |x| < 2^22 (every quantised value is far smaller).
LUMO_DEVICE float RoundHalfEven(float x) {
    const float magic = 12582912.0f;  // 1.5 * 2^23
    return (x + magic) - magic;
}

// Transforms the level-shifted samples of `block` (row-major, row = y) and writes its 64 quantised
// coefficients in zigzag order to `out`, each limited to +-acLimit (the DC term to dcMin..dcMax).
// Returns the DC coefficient. `block` is used as scratch.
LUMO_DEVICE short TransformQuantise(float* block, const FoldedQuant& q, short* out, float acLimit,
                                                   float dcMin, float dcMax) {
    float t[64];
    DctColumns(block);
    Transpose8x8(block, t);
    DctColumns(t);
    int r[64];
    for (unsigned i = 0; i < 64; ++i) {
        float v = RoundHalfEven(t[i] * q.factor[i]);
        v = v < -acLimit ? -acLimit : (v > acLimit ? acLimit : v);
        r[i] = int(v);
    }
    float dc = RoundHalfEven(t[0] * q.factor[0]);
    dc = dc < dcMin ? dcMin : (dc > dcMax ? dcMax : dc);
    r[0] = int(dc);
    for (unsigned i = 0; i < 64; ++i) out[q.zigzagAt[i]] = short(r[i]);
    return short(r[0]);
}

}  // namespace jpegdct
