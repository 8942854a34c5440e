// npp_pixel.h - the per-pixel arithmetic of the NPP functions (rounding and saturation, the BT.601
// equations, the taps of every interpolation mode), host and device functions that both the fused
// CPU passes and the kernels call, so the two write the same bytes
#pragma once

#include <math.h>
#include <stdint.h>

#include <cuda_kernel.h>

#include "npp.h"

namespace nppcpu {

template <class T>
LUMO_DEVICE T saturate(float v);

// Rounded to nearest and clamped in integers, so row loops vectorise. Values beyond the int
// range (only from a kernel that is not finite) first meet the float clamp.
template <>
LUMO_DEVICE Npp8u saturate<Npp8u>(float v) {
    v = v < 1e9f ? v : 1e9f;
    int i = static_cast<int>(v + 0.5f);
    i = i > 0 ? i : 0;
    return static_cast<Npp8u>(i < 255 ? i : 255);
}

template <>
LUMO_DEVICE Npp16u saturate<Npp16u>(float v) {
    v = v < 1e9f ? v : 1e9f;
    int i = static_cast<int>(v + 0.5f);
    i = i > 0 ? i : 0;
    return static_cast<Npp16u>(i < 65535 ? i : 65535);
}

LUMO_DEVICE int clampIndex(long long i, int lo, int hi) { return i < lo ? lo : (i > hi ? hi : static_cast<int>(i)); }

template <class T>
LUMO_DEVICE const T* rowPtr(const T* base, long long step, long long y) {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(base) + y * step);
}

template <class T>
LUMO_DEVICE T* rowPtr(T* base, long long step, long long y) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(base) + y * step);
}

// Video-range BT.601 in fixed point: the coefficients scaled by 2^14 and rounded to nearest, within
// one unit of the real-valued equations.
constexpr int kYccShift = 14;
constexpr int kYccHalf = 1 << (kYccShift - 1);

LUMO_DEVICE Npp8u clampByte(int v) {
    v = v > 0 ? v : 0;
    return static_cast<Npp8u>(v < 255 ? v : 255);
}

LUMO_DEVICE Npp8u lumaOf(int r, int g, int b) {
    return clampByte((4211 * r + 8258 * g + 1606 * b + (16 << kYccShift) + kYccHalf) >> kYccShift);
}
LUMO_DEVICE Npp8u blueDifferenceOf(int r, int g, int b) {
    return clampByte((-2425 * r - 4768 * g + 7193 * b + (128 << kYccShift) + kYccHalf) >> kYccShift);
}
LUMO_DEVICE Npp8u redDifferenceOf(int r, int g, int b) {
    return clampByte((7193 * r - 6029 * g - 1163 * b + (128 << kYccShift) + kYccHalf) >> kYccShift);
}

// R, G and B of (Y, Cb, Cr); `l` is the scaled luma term 19071 (Y - 16) + half, u = Cb - 128,
// v = Cr - 128.
LUMO_DEVICE int scaledLuma(int y) { return 19071 * (y - 16) + kYccHalf; }
LUMO_DEVICE Npp8u redOf(int l, int v) { return clampByte((l + 26149 * v) >> kYccShift); }
LUMO_DEVICE Npp8u greenOf(int l, int u, int v) { return clampByte((l - 13320 * v - 6423 * u) >> kYccShift); }
LUMO_DEVICE Npp8u blueOf(int l, int u) { return clampByte((l + 33047 * u) >> kYccShift); }

// Interpolation taps of one axis at sample position u (pixel centres at integers): a run of
// consecutive source indices from `first`, each with a raw weight; the weights are normalised to
// a unit sum and the indices clamped to the region by the caller. `factor` is the scale of the
// axis (below 1 widens Lanczos and the area of super-sampling).
constexpr int kMaxTaps = 64;
constexpr double kPi = 3.14159265358979323846;

// Mitchell-Netravali cubic with parameters B and C at distance x.
LUMO_DEVICE double cubicWeight(double x, double B, double C) {
    x = fabs(x);
    if (x < 1.0) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0;
    if (x < 2.0)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6.0;
    return 0.0;
}

// sin(x) from additions, multiplications and divisions only, each rounded alike on the host and on a
// device (the C library's sin and the device's may differ in the last bit, and a Lanczos weight with
// them): x less the nearest multiple of pi, then the Taylor series to the 21st power in nested form
// (within 2e-16 of sin on [-pi/2, pi/2]).
LUMO_DEVICE double portableSin(double x) {
    const double k = floor(x / kPi + 0.5);
    const double r = x - k * kPi;
    const double r2 = r * r;
    double p = 1.0;
    for (int n = 10; n >= 1; --n) p = 1.0 - r2 / double((2 * n) * (2 * n + 1)) * p;
    const double s = r * p;
    return fmod(k, 2.0) != 0.0 ? -s : s;
}

LUMO_DEVICE double sinc(double x) {
    if (fabs(x) < 1e-12) return 1.0;
    const double px = kPi * x;
    return portableSin(px) / px;
}

LUMO_DEVICE bool cubicParameters(int mode, double& B, double& C) {
    switch (mode) {
        case NPPI_INTER_CUBIC:
        case NPPI_INTER_CUBIC2P_CATMULLROM:
            B = 0.0;
            C = 0.5;
            return true;
        case NPPI_INTER_CUBIC2P_BSPLINE:
            B = 1.0;
            C = 0.0;
            return true;
        case NPPI_INTER_CUBIC2P_B05C03:
            B = 0.5;
            C = 0.3;
            return true;
        default:
            return false;
    }
}

struct AxisSpan {
    long long first;
    int count;
};

LUMO_DEVICE double lanczosScale(double factor) { return factor < 1.0 ? factor : 1.0; }

LUMO_DEVICE AxisSpan axisSpan(int mode, double u, double factor) {
    double B = 0, C = 0;
    if (mode == NPPI_INTER_NN) return {static_cast<long long>(floor(u + 0.5)), 1};
    if (mode == NPPI_INTER_LINEAR) return {static_cast<long long>(floor(u)), 2};
    if (cubicParameters(mode, B, C)) return {static_cast<long long>(floor(u)) - 1, 4};
    long long first, end;
    if (mode == NPPI_INTER_LANCZOS) {
        double radius = 3.0 / lanczosScale(factor);
        if (radius > (kMaxTaps - 1) / 2.0) radius = (kMaxTaps - 1) / 2.0;
        first = static_cast<long long>(ceil(u - radius));
        end = static_cast<long long>(floor(u + radius)) + 1;
    } else {  // super-sampling: the pixel's footprint [u + 0.5 - 0.5 / f, u + 0.5 + 0.5 / f)
        const double half = 0.5 / factor;
        first = static_cast<long long>(floor(u + 0.5 - half));
        end = static_cast<long long>(ceil(u + 0.5 + half));
    }
    const long long n = end - first;
    return {first, static_cast<int>(n < 0 ? 0 : (n > kMaxTaps ? kMaxTaps : n))};
}

// The raw weight of source index i (one of the span's).
LUMO_DEVICE float axisRawWeight(int mode, double u, double factor, long long i) {
    double B = 0, C = 0;
    if (mode == NPPI_INTER_NN) return 1.0f;
    if (mode == NPPI_INTER_LINEAR) {
        const double f = floor(u);
        const double t = u - f;
        return static_cast<float>(i == static_cast<long long>(f) ? 1.0 - t : t);
    }
    if (cubicParameters(mode, B, C)) return static_cast<float>(cubicWeight(u - static_cast<double>(i), B, C));
    if (mode == NPPI_INTER_LANCZOS) {
        const double d = (u - static_cast<double>(i)) * lanczosScale(factor);
        return static_cast<float>(fabs(d) < 3.0 ? sinc(d) * sinc(d / 3.0) : 0.0);
    }
    const double half = 0.5 / factor;
    const double a = u + 0.5 - half, b = u + 0.5 + half;
    const double hi = b < static_cast<double>(i + 1) ? b : static_cast<double>(i + 1);
    const double lo = a > static_cast<double>(i) ? a : static_cast<double>(i);
    return static_cast<float>(hi > lo ? hi - lo : 0.0);
}

// The sum the span's weights are normalised by (0: left as they are).
LUMO_DEVICE double axisWeightSum(int mode, double u, double factor, AxisSpan span) {
    double sum = 0;
    for (int k = 0; k < span.count; ++k) sum += axisRawWeight(mode, u, factor, span.first + k);
    return sum;
}

LUMO_DEVICE float axisWeight(int mode, double u, double factor, long long i, double sum) {
    const float w = axisRawWeight(mode, u, factor, i);
    return sum != 0 ? static_cast<float>(w / sum) : w;
}

// The source position of destination pixel (x, y) of a square-pixel resize, one axis.
LUMO_DEVICE double resizeSource(int x, double factor, double shift) { return (x + 0.5 - shift) / factor - 0.5; }

// One pixel of a square-pixel resize: the separable sum over the taps of both axes (rows of the
// x taps first), reads clamped to the source region [x0, x1] x [y0, y1].
template <class T, int C>
LUMO_DEVICE void resizePixel(const T* src, long long srcStep, int x0, int x1, int y0, int y1, T* out, int X, int Y,
                             double fx, double fy, double sx, double sy, int mode) {
    const double u = resizeSource(X, fx, sx), v = resizeSource(Y, fy, sy);
    const AxisSpan xs = axisSpan(mode, u, fx), ys = axisSpan(mode, v, fy);
    const double xSum = axisWeightSum(mode, u, fx, xs), ySum = axisWeightSum(mode, v, fy, ys);
    float acc[C] = {};
    for (int j = 0; j < ys.count; ++j) {
        const T* in = rowPtr(src, srcStep, clampIndex(ys.first + j, y0, y1));
        float racc[C] = {};
        for (int i = 0; i < xs.count; ++i) {
            const float w = axisWeight(mode, u, fx, xs.first + i, xSum);
            const int xi = clampIndex(xs.first + i, x0, x1);
            for (int c = 0; c < C; ++c) racc[c] += w * static_cast<float>(in[xi * C + c]);
        }
        const float w = axisWeight(mode, v, fy, ys.first + j, ySum);
        for (int c = 0; c < C; ++c) acc[c] += w * racc[c];
    }
    for (int c = 0; c < C; ++c) out[X * C + c] = saturate<T>(acc[c]);
}

constexpr int kRotateTaps = 4;

// One pixel of a rotation (nearest, linear or cubic sampling): destination pixel (X, Y) maps back by the inverse rotation (cosA, sinA)
// after the shift; a centre outside the source region [x0, x0 + w) x [y0, y0 + h) leaves the pixel
// as it is.
template <class T, int C>
LUMO_DEVICE void rotatePixel(const T* src, long long srcStep, int x0, int y0, int w, int h, T* out, int X, int Y,
                             double cosA, double sinA, double sx, double sy, int mode) {
    const double px = X + 0.5 - sx, py = Y + 0.5 - sy;
    const double x = cosA * px - sinA * py;
    const double y = sinA * px + cosA * py;
    const double xEnd = static_cast<double>(x0) + w, yEnd = static_cast<double>(y0) + h;
    if (!(x >= x0 && x < xEnd && y >= y0 && y < yEnd)) return;
    // Sample positions with pixel centres at integers.
    const double u = x - 0.5, v = y - 0.5;
    const AxisSpan xs = axisSpan(mode, u, 1.0), ys = axisSpan(mode, v, 1.0);
    const double xSum = axisWeightSum(mode, u, 1.0, xs), ySum = axisWeightSum(mode, v, 1.0, ys);
    // The x taps once (the rotation's modes have four at most).
    const int nx = xs.count < kRotateTaps ? xs.count : kRotateTaps;
    float xw[kRotateTaps];
    int xi[kRotateTaps];
    for (int i = 0; i < nx; ++i) {
        xw[i] = axisWeight(mode, u, 1.0, xs.first + i, xSum);
        xi[i] = clampIndex(xs.first + i, x0, x0 + w - 1);
    }
    float acc[C] = {};
    for (int j = 0; j < ys.count; ++j) {
        const T* in = rowPtr(src, srcStep, clampIndex(ys.first + j, y0, y0 + h - 1));
        const float yw = axisWeight(mode, v, 1.0, ys.first + j, ySum);
        for (int i = 0; i < nx; ++i)
            for (int c = 0; c < C; ++c) acc[c] += yw * xw[i] * static_cast<float>(in[xi[i] * C + c]);
    }
    for (int c = 0; c < C; ++c) out[X * C + c] = saturate<T>(acc[c]);
}

}  // namespace nppcpu
