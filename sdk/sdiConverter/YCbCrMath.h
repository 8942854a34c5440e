// YCbCrMath.h - the colour standards of the YCbCr kernels: BT.601, BT.709 and BT.2020 luma
// weights, limited or full quantisation range, and the fixed-point and float coefficient sets
// the row functions use
#pragma once

#include <cmath>
#include <cstdint>

#include <cuda_kernel.h>

#include "sdiConverter/SDIFormat.h"

namespace ycbcr {

// Luma weights Kr and Kb of a standard (Kg = 1 - Kr - Kb).
struct LumaWeights {
    double kr, kb;
};
inline LumaWeights Weights(YCbCrConvertType_t type) {
    switch (type) {
        case YCBCR_BT709:
            return {0.2126, 0.0722};
        case YCBCR_BT2020:
            return {0.2627, 0.0593};
        default:
            return {0.299, 0.114};
    }
}

// Code ranges of a sample depth: luma offset and span, chroma centre and span.
struct CodeRange {
    double yOffset, ySpan, cCentre, cSpan, maxCode;
};
inline CodeRange Range(YCbCrConvertType_t type, unsigned bits) {
    const double scale = double(1u << (bits - 8));
    const double maxCode = double((1u << bits) - 1u);
    if (type == YCBCR_BT601_FULL) return {0.0, maxCode, 128.0 * scale, maxCode, maxCode};
    return {16.0 * scale, 219.0 * scale, 128.0 * scale, 224.0 * scale, maxCode};
}

// Rows of the RGB-to-YCbCr matrix in the normalised domain (R, G, B and Y in 0..1, Cb and Cr
// in -0.5..0.5).
struct Matrix {
    double y[3], cb[3], cr[3];
};
inline Matrix Forward(YCbCrConvertType_t type) {
    const LumaWeights w = Weights(type);
    const double kg = 1.0 - w.kr - w.kb;
    Matrix m{};
    m.y[0] = w.kr;
    m.y[1] = kg;
    m.y[2] = w.kb;
    const double sb = 0.5 / (1.0 - w.kb), sr = 0.5 / (1.0 - w.kr);
    m.cb[0] = -w.kr * sb;
    m.cb[1] = -kg * sb;
    m.cb[2] = 0.5;
    m.cr[0] = 0.5;
    m.cr[1] = -kg * sr;
    m.cr[2] = -w.kb * sr;
    return m;
}

// 8-bit RGB to 8-bit YCbCr in 16-bit fixed point. Luma of one pixel:
// (y[0] R + y[1] G + y[2] B + yBias) >> 16; chroma of the sums of a 2 x 2 block:
// (c[0] Rsum + c[1] Gsum + c[2] Bsum + cBias) >> 18; both clamped to 0..255.
struct Fixed8 {
    int32_t y[3], cb[3], cr[3];
    int32_t yBias, cBias;
};
inline Fixed8 MakeFixed8(YCbCrConvertType_t type) {
    const Matrix m = Forward(type);
    const CodeRange r = Range(type, 8);
    Fixed8 f{};
    for (int i = 0; i < 3; ++i) {
        f.y[i] = int32_t(std::lround(m.y[i] * r.ySpan / 255.0 * 65536.0));
        f.cb[i] = int32_t(std::lround(m.cb[i] * r.cSpan / 255.0 * 65536.0));
        f.cr[i] = int32_t(std::lround(m.cr[i] * r.cSpan / 255.0 * 65536.0));
    }
    f.yBias = int32_t(std::lround(r.yOffset * 65536.0)) + (1 << 15);
    f.cBias = int32_t(std::lround(r.cCentre * 262144.0)) + (1 << 17);
    return f;
}

// Samples of `sourceBits` bits to 10-bit YCbCr in single precision: luma of one pixel
// y . RGB + yOffset, chroma of the sums of a 2 x 2 block (or of a pixel pair, or one pixel:
// the weights carry the 1/n) c . RGBsum + cCentre; rounded to nearest once and clamped.
struct Float10 {
    float y[3], cb[3], cr[3];
    float yOffset, cCentre, maxCode;
};
inline Float10 MakeFloat10(YCbCrConvertType_t type, unsigned sourceBits, unsigned chromaCount) {
    const Matrix m = Forward(type);
    const CodeRange r = Range(type, 10);
    const double in = 1.0 / (std::ldexp(1.0, int(sourceBits)) - 1.0);
    Float10 f{};
    for (int i = 0; i < 3; ++i) {
        f.y[i] = float(m.y[i] * r.ySpan * in);
        f.cb[i] = float(m.cb[i] * r.cSpan * in / chromaCount);
        f.cr[i] = float(m.cr[i] * r.cSpan * in / chromaCount);
    }
    f.yOffset = float(r.yOffset) + 0.5f;
    f.cCentre = float(r.cCentre) + 0.5f;
    f.maxCode = float(r.maxCode);
    return f;
}

// Samples of `sourceBits` bits to codes of `codeBits` bits (8 or 10), the general form of the
// above: chroma weights carry 1 / chromaCount for the sums of that many pixels.
inline Float10 MakeFloatCodes(YCbCrConvertType_t type, unsigned sourceBits, unsigned codeBits, unsigned chromaCount) {
    const Matrix m = Forward(type);
    const CodeRange r = Range(type, codeBits);
    const double in = 1.0 / (std::ldexp(1.0, int(sourceBits)) - 1.0);
    Float10 f{};
    for (int i = 0; i < 3; ++i) {
        f.y[i] = float(m.y[i] * r.ySpan * in);
        f.cb[i] = float(m.cb[i] * r.cSpan * in / chromaCount);
        f.cr[i] = float(m.cr[i] * r.cSpan * in / chromaCount);
    }
    f.yOffset = float(r.yOffset) + 0.5f;
    f.cCentre = float(r.cCentre) + 0.5f;
    f.maxCode = float(r.maxCode);
    return f;
}

// Codes of `codeBits` bits back to RGB of `outBits` bits:
// R = y (Y - yOffset) + rCr (Cr - centre), G = y (Y - yOffset) + gCb (Cb - centre) + gCr (Cr - centre),
// B = y (Y - yOffset) + bCb (Cb - centre), each + 0.5 and clamped to 0..maxOut before truncation.
struct Inverse {
    float y, rCr, gCb, gCr, bCb;
    float yOffset, centre, maxOut;
};
inline Inverse MakeInverse(YCbCrConvertType_t type, unsigned codeBits, unsigned outBits) {
    const LumaWeights w = Weights(type);
    const double kg = 1.0 - w.kr - w.kb;
    const CodeRange r = Range(type, codeBits);
    const double out = std::ldexp(1.0, int(outBits)) - 1.0;
    Inverse v{};
    v.y = float(out / r.ySpan);
    v.rCr = float(out * 2.0 * (1.0 - w.kr) / r.cSpan);
    v.bCb = float(out * 2.0 * (1.0 - w.kb) / r.cSpan);
    v.gCb = float(-out * 2.0 * w.kb * (1.0 - w.kb) / kg / r.cSpan);
    v.gCr = float(-out * 2.0 * w.kr * (1.0 - w.kr) / kg / r.cSpan);
    v.yOffset = float(r.yOffset);
    v.centre = float(r.cCentre);
    v.maxOut = float(out);
    return v;
}

LUMO_DEVICE uint8_t Clamp8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// v already holds the +0.5 of rounding.
LUMO_DEVICE uint16_t Round10(float v, float maxCode) {
    v = v < 0.0f ? 0.0f : v;
    v = v > maxCode ? maxCode : v;
    return uint16_t(v);
}

// ---- the per-pixel arithmetic every form shares ----

// Luma code of one pixel in single precision.
LUMO_DEVICE uint16_t LumaCode(float r, float g, float b, const Float10& l) {
    return Round10(l.y[0] * r + l.y[1] * g + l.y[2] * b + l.yOffset, l.maxCode);
}
// Cb and Cr codes of the sums of a chroma group (the weights carry 1 / the group's pixel count).
LUMO_DEVICE uint16_t CbCode(float rs, float gs, float bs, const Float10& c) {
    return Round10(c.cb[0] * rs + c.cb[1] * gs + c.cb[2] * bs + c.cCentre, c.maxCode);
}
LUMO_DEVICE uint16_t CrCode(float rs, float gs, float bs, const Float10& c) {
    return Round10(c.cr[0] * rs + c.cr[1] * gs + c.cr[2] * bs + c.cCentre, c.maxCode);
}

// 8-bit luma of one RGB8 pixel and 8-bit chroma of the sums of a 2 x 2 block, in fixed point.
LUMO_DEVICE uint8_t Luma8(int32_t r, int32_t g, int32_t b, const Fixed8& f) {
    return Clamp8((f.y[0] * r + f.y[1] * g + f.y[2] * b + f.yBias) >> 16);
}
LUMO_DEVICE uint8_t Chroma8(int32_t rs, int32_t gs, int32_t bs, const int32_t (&c)[3], int32_t bias) {
    return Clamp8((c[0] * rs + c[1] * gs + c[2] * bs + bias) >> 18);
}

LUMO_DEVICE float ClipTo(float v, float maxOut) { return v < 0.0f ? 0.0f : (v > maxOut ? maxOut : v); }

// R, G, B of one pixel from its codes.
LUMO_DEVICE void RgbFromCode(uint32_t yc, uint32_t cb, uint32_t cr, const Inverse& k, uint32_t& r, uint32_t& g,
                             uint32_t& b) {
    const float yy = k.y * (float(yc) - k.yOffset) + 0.5f;
    const float pb = float(cb) - k.centre, pr = float(cr) - k.centre;
    r = uint16_t(ClipTo(yy + k.rCr * pr, k.maxOut));
    g = uint16_t(ClipTo(yy + k.gCb * pb + k.gCr * pr, k.maxOut));
    b = uint16_t(ClipTo(yy + k.bCb * pb, k.maxOut));
}

}  // namespace ycbcr
