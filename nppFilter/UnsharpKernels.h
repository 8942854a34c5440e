// UnsharpKernels.h - kernels of the unsharp mask: the border-extended copy of an 8-bit plane,
// the sharpen step and the full-range BT.601 conversion of three 16-bit planes
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_kernel.h>

// What the sharpen kernels get of the accepted parameters. `coef` is the envelope coefficient
// truncated toward zero; `threshold` is in sample units (threshold x 2^bits, truncated).
struct Envelop {
    float amount;
    float median;
    float sigma;
    int rank;
    int coef;
    int threshold;
};

// Copies rows of the image into the extended plane at column `border`, replicating the first
// and last pixel of each row into the left and right borders. One unit is one image row.
struct ExtendAndCopyKernel {
    unsigned char* ext;
    unsigned extPitchWords;
    const unsigned char* src;
    unsigned srcPitchWords;
    unsigned left, top, right;  // border widths
    unsigned width;             // image pixels of a row
    unsigned height;

    LUMO_DEVICE void operator()(unsigned y) const {
        const unsigned char* s = src + size_t(y) * srcPitchWords * 4u;
        unsigned char* d = ext + size_t(y + top) * extPitchWords * 4u;
        const unsigned char first = s[0], last = s[width - 1];
        for (unsigned x = 0; x < left; ++x) d[x] = first;
        for (unsigned x = 0; x < width; ++x) d[left + x] = s[x];
        for (unsigned x = 0; x < right; ++x) d[left + width + x] = last;
    }
};

// Fills the top and bottom border rows of the extended plane from its first and last image
// rows. Units 0 .. border - 1 are the top rows, border .. 2 border - 1 the bottom rows.
struct DuplicateElementsKernel {
    unsigned char* ext;
    unsigned extPitch;  // bytes
    unsigned extWidth;
    unsigned extHeight;
    unsigned border;

    LUMO_DEVICE void operator()(unsigned unit) const {
        const bool top = unit < border;
        const unsigned row = top ? unit : extHeight - 1u - (unit - border);
        const unsigned from = top ? border : extHeight - 1u - border;
        const unsigned char* s = ext + size_t(from) * extPitch;
        unsigned char* d = ext + size_t(row) * extPitch;
        for (unsigned x = 0; x < extWidth; ++x) d[x] = s[x];
    }
};

// The sharpen step of one row: out = in + amount * weight(in) * (in - blurred), weight from the
// envelope table indexed by the input sample; HARD leaves samples whose |in - blurred| is at
// most the threshold as they are. Rounded to nearest and clamped to [0, maxValue].
template <class T, bool Hard>
struct SharpenKernel {
    const T* input;
    size_t inputPitch;  // elements
    T* dst;
    size_t dstPitch;
    const T* blurred;
    size_t blurredPitch;
    unsigned width;
    unsigned offsetX, offsetY;  // where the image starts in the input and blurred planes
    const float* weights;       // one per sample value
    float amount;
    int threshold;
    unsigned maxValue;

    LUMO_DEVICE void operator()(unsigned y) const {
        const T* in = input + size_t(y + offsetY) * inputPitch + offsetX;
        const T* bl = blurred + size_t(y + offsetY) * blurredPitch + offsetX;
        T* out = dst + size_t(y) * dstPitch;
        const float top = float(maxValue);
        for (unsigned x = 0; x < width; ++x) {
            const int v = in[x];
            const int diff = v - int(bl[x]);
            float r = float(v) + amount * weights[v] * float(diff);
            if (Hard && (diff <= threshold && diff >= -threshold)) r = float(v);
            r = r < 0.f ? 0.f : (r > top ? top : r);
            out[x] = T(r + 0.5f);
        }
    }
};

// Full-range BT.601 (JFIF) between R, G, B planes and Y, Cb, Cr planes of 12- or 16-bit
// samples; chroma is offset by half the range. Rounded to nearest, clamped to the range.
template <unsigned Bits>
struct Rgb2YCbCrKernel {
    const uint16_t* r;
    const uint16_t* g;
    const uint16_t* b;
    size_t srcPitch;  // elements
    uint16_t* y;
    uint16_t* cb;
    uint16_t* cr;
    size_t dstPitch;
    unsigned width;

    LUMO_DEVICE void operator()(unsigned row) const {
        constexpr float kMax = float((1u << Bits) - 1u);
        constexpr float kOff = float(1u << (Bits - 1u));
        const size_t s = size_t(row) * srcPitch, d = size_t(row) * dstPitch;
        for (unsigned x = 0; x < width; ++x) {
            const float R = r[s + x], G = g[s + x], B = b[s + x];
            const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
            const float U = -0.168736f * R - 0.331264f * G + 0.5f * B + kOff;
            const float V = 0.5f * R - 0.418688f * G - 0.081312f * B + kOff;
            y[d + x] = uint16_t((Y < 0.f ? 0.f : (Y > kMax ? kMax : Y)) + 0.5f);
            cb[d + x] = uint16_t((U < 0.f ? 0.f : (U > kMax ? kMax : U)) + 0.5f);
            cr[d + x] = uint16_t((V < 0.f ? 0.f : (V > kMax ? kMax : V)) + 0.5f);
        }
    }
};

template <unsigned Bits>
struct YCbCr2RgbKernel {
    const uint16_t* y;
    const uint16_t* cb;
    const uint16_t* cr;
    size_t srcPitch;
    uint16_t* r;
    uint16_t* g;
    uint16_t* b;
    size_t dstPitch;
    unsigned width;

    LUMO_DEVICE void operator()(unsigned row) const {
        constexpr float kMax = float((1u << Bits) - 1u);
        constexpr float kOff = float(1u << (Bits - 1u));
        const size_t s = size_t(row) * srcPitch, d = size_t(row) * dstPitch;
        for (unsigned x = 0; x < width; ++x) {
            const float Y = y[s + x], U = float(cb[s + x]) - kOff, V = float(cr[s + x]) - kOff;
            const float R = Y + 1.402f * V;
            const float G = Y - 0.344136f * U - 0.714136f * V;
            const float B = Y + 1.772f * U;
            r[d + x] = uint16_t((R < 0.f ? 0.f : (R > kMax ? kMax : R)) + 0.5f);
            g[d + x] = uint16_t((G < 0.f ? 0.f : (G > kMax ? kMax : G)) + 0.5f);
            b[d + x] = uint16_t((B < 0.f ? 0.f : (B > kMax ? kMax : B)) + 0.5f);
        }
    }
};
