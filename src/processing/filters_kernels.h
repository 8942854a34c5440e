// filters_kernels.h - kernels of the device-matrix filters: box mean, the two NLM forms, Gaussian blur and ordered dithering
#pragma once

#include "bilateral_kernel.h"
#include "computefft_kernels.h"

#include <cuda_kernel.h>

#include <cmath>
#include <cstdint>

namespace device {

LUMO_DEVICE int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Window coordinate mirrored into the image: -i below 0, 2n - 1 - i from n on.
LUMO_DEVICE int reflectIndex(int i, int n) { return gpu::bilateral::reflect(i, n); }

// 32-bit running sums: every addition truncated toward zero and held in the signed 32-bit
// range (integer samples add exactly).
template <class T>
struct Sum32 {
    int64_t s = 0;
    LUMO_DEVICE void add(T v) { s += v; }
    LUMO_DEVICE int32_t value() const { return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : int32_t(s)); }
};
template <>
struct Sum32<float> {
    int32_t s = 0;
    LUMO_DEVICE void add(float v) { s = toElement<int32_t>(static_cast<double>(s) + static_cast<double>(v)); }
    LUMO_DEVICE int32_t value() const { return s; }
};

// Mean of the n x n window around (x, y) in channel c, coordinates clamped to the image (edge
// pixels repeat): the 32-bit sum over i, j in [-n/2, n/2] divided by n^2 in double precision.
template <class T>
LUMO_DEVICE double boxMean(const GMat& src, int x, int y, int c, int n) {
    const T* p = static_cast<const T*>(src.data);
    const int a = n / 2, ch = src.channels;
    const bool inside = x - a >= 0 && x + a < src.cols;
    Sum32<T> sum;
    for (int j = -a; j <= a; ++j) {
        const T* row = p + static_cast<size_t>(clampIndex(y + j, src.rows)) * src.cols * ch + c;
        if (inside) {
            const T* q = row + static_cast<ptrdiff_t>(x - a) * ch;
            for (int i = 0; i <= 2 * a; ++i) sum.add(q[i * ch]);
        } else {
            for (int i = -a; i <= a; ++i) sum.add(row[static_cast<size_t>(clampIndex(x + i, src.cols)) * ch]);
        }
    }
    return static_cast<double>(sum.value()) / (static_cast<double>(n) * static_cast<double>(n));
}

// Box mean of every pixel (generateBpq): src of type T into dst of type U.
template <class T, class U>
struct BoxMeanKernel {
    GMat src, dst;
    int n;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        U* out = static_cast<U*>(dst.data);
        for (int c = 0; c < dst.channels; ++c) out[at(dst, x, y, c)] = toElement<U>(boxMean<T>(src, x, y, c, n));
    }
};

// NLM weight of a candidate whose patch mean differs by d: exp(-d^2 / h^2).
LUMO_DEVICE float nlmWeight(float d, float h2) { return gpu::bilateral::expNeg(-(d * d) / h2); }

// One-pass NLM (nlmCustom): every candidate q in the (2b + 1)^2 search window (clamped) weighs
// src(q) by its patch mean's distance to the centre's; patch means are computed afresh.
template <class T>
struct NlmOnePassKernel {
    GMat src, dst;
    int patch;
    float h;
    int reach;  // patch / 2 + search / 2 (unused)
    int a, b;  // patch / 2, search / 2
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        const T* in = static_cast<const T*>(src.data);
        T* out = static_cast<T*>(dst.data);
        const float h2 = h * h;
        for (int c = 0; c < dst.channels; ++c) {
            const float m0 = static_cast<float>(boxMean<T>(src, x, y, c, patch));
            float w = 0.0f, s = 0.0f;
            for (int dy = -b; dy <= b; ++dy) {
                const int qy = clampIndex(y + dy, src.rows);
                for (int dx = -b; dx <= b; ++dx) {
                    const int qx = clampIndex(x + dx, src.cols);
                    const float m = static_cast<float>(boxMean<T>(src, qx, qy, c, patch));
                    const float wi = nlmWeight(m - m0, h2);
                    w += wi;
                    s += wi * static_cast<float>(in[at(src, qx, qy, c)]);
                }
            }
            out[at(dst, x, y, c)] = toElement<T>(s / w);
        }
    }
};

// Second pass of the two-pass NLM (nlmCustom2): the patch means come from `aux` (float, one per
// element, written by BoxMeanKernel<T, float>).
template <class T>
struct NlmTwoPassKernel {
    GMat src, dst;
    float h;
    int reach;  // patch / 2 + search / 2 (unused)
    int b;  // search / 2
    GMat aux;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        const T* in = static_cast<const T*>(src.data);
        const float* means = static_cast<const float*>(aux.data);
        T* out = static_cast<T*>(dst.data);
        const float h2 = h * h;
        for (int c = 0; c < dst.channels; ++c) {
            const float m0 = means[at(aux, x, y, c)];
            float w = 0.0f, s = 0.0f;
            for (int dy = -b; dy <= b; ++dy) {
                const int qy = clampIndex(y + dy, src.rows);
                for (int dx = -b; dx <= b; ++dx) {
                    const int qx = clampIndex(x + dx, src.cols);
                    const float wi = nlmWeight(means[at(aux, qx, qy, c)] - m0, h2);
                    w += wi;
                    s += wi * static_cast<float>(in[at(src, qx, qy, c)]);
                }
            }
            out[at(dst, x, y, c)] = toElement<T>(s / w);
        }
    }
};

// Weight of a window offset with squared distance d2.
LUMO_DEVICE float gaussianWeight(int d2, float sigma) {
    return std::exp(-static_cast<float>(d2) / (2.0f * sigma * sigma));
}

// Gaussian blur: the window mirrored at the borders, float weight sum, weighted sum held as a
// 32-bit integer truncated after every sample, S / W in double precision. Windows up to
// kGaussianTable pixels wide take their weights from `table` (the values gaussianWeight gives, filled
// once per launch); wider ones, or a null table, compute them in place.
constexpr int kGaussianTable = 31;

template <class T>
LUMO_DEVICE void gaussianPixel(const GMat& src, const GMat& dst, int size, float sigma, const float* table, unsigned ux,
                               unsigned uy) {
    constexpr int kMaxChannels = 4;
    const int x = static_cast<int>(ux), y = static_cast<int>(uy);
    if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
    const T* in = static_cast<const T*>(src.data);
    const int h = size / 2, width = 2 * h + 1, ch = src.channels;
    if (width > kGaussianTable) table = nullptr;
    // Up to four channels run side by side (independent sums in the same sample order).
    for (int c0 = 0; c0 < ch; c0 += kMaxChannels) {
        const int nc = ch - c0 < kMaxChannels ? ch - c0 : kMaxChannels;
        float w = 0.0f;
        int32_t s[kMaxChannels] = {0, 0, 0, 0};
        for (int dy = -h; dy <= h; ++dy) {
            const T* row = in + static_cast<size_t>(reflectIndex(y + dy, src.rows)) * src.cols * ch + c0;
            for (int dx = -h; dx <= h; ++dx) {
                const T* px = row + static_cast<size_t>(reflectIndex(x + dx, src.cols)) * ch;
                const float wi = table ? table[(dy + h) * width + dx + h] : gaussianWeight(dx * dx + dy * dy, sigma);
                w += wi;
                for (int k = 0; k < nc; ++k)
                    s[k] = toElement<int32_t>(static_cast<double>(s[k]) +
                                              static_cast<double>(wi * static_cast<float>(px[k])));
            }
        }
        for (int k = 0; k < nc; ++k)
            writeAny(dst, at(dst, x, y, c0 + k), static_cast<double>(s[k]) / static_cast<double>(w));
    }
}

// The CPU form: the kernel object carries the table, built once per launch by the launcher.
template <class T>
struct GaussianBlurKernel {
    static constexpr int kMaxTable = kGaussianTable;
    GMat src, dst;
    int size;
    float sigma;
    float weights[kMaxTable * kMaxTable];
    LUMO_DEVICE void fillWeights() {
        const int h = size / 2, width = 2 * h + 1;
        if (width > kMaxTable) return;
        for (int dy = -h; dy <= h; ++dy)
            for (int dx = -h; dx <= h; ++dx)
                weights[(dy + h) * width + dx + h] = gaussianWeight(dx * dx + dy * dy, sigma);
    }
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        gaussianPixel<T>(src, dst, size, sigma, weights, ux, uy);
    }
};

// floor(log2 v) for v >= 1 (0 for 0), by halving tests at 16, 8, 4, 2 and 1 bits.
LUMO_DEVICE unsigned ulog2(unsigned v) {
    unsigned r = 0;
    for (unsigned shift = 16; shift > 0; shift /= 2) {
        if (v >> shift) {
            v >>= shift;
            r += shift;
        }
    }
    return r;
}

// The n x n Bayer threshold matrix (n a power of two): the bits of j and of j XOR i from the most
// significant down interleave into an index (j's t-th bit to bit 2t, (j XOR i)'s to bit 2t + 1);
// out[j n + i] = index / n^2 - 0.5.
inline void generateMatrix(int n, float* out) {
    const unsigned k = ulog2(static_cast<unsigned>(n));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const unsigned x = static_cast<unsigned>(j ^ i);
            unsigned index = 0;
            for (unsigned t = 0; t < k; ++t) {
                const unsigned bit = k - 1 - t;
                index |= ((static_cast<unsigned>(j) >> bit) & 1u) << (2 * t);
                index |= ((x >> bit) & 1u) << (2 * t + 1);
            }
            out[j * n + i] = static_cast<float>(index) / static_cast<float>(n * n) - 0.5f;
        }
}

// Ordered dithering: every channel + amplitude x M[(y mod n) n + (x mod n)], that offset limited
// to [0, maxValue]; M is the device-constant table whose address the launcher passes.
template <class T>
struct DitheringKernel {
    GMat src, dst;
    float amplitude;
    int n;
    float maxValue;
    const float* matrix;
    LUMO_DEVICE void operator()(unsigned ux, unsigned uy) const {
        const int x = static_cast<int>(ux), y = static_cast<int>(uy);
        if (x >= dst.cols || y >= dst.rows || dst.channels < 1) return;
        float d = amplitude * matrix[(y % n) * n + (x % n)];
        d = d > maxValue ? maxValue : d;
        d = d < 0.0f ? 0.0f : d;
        const T* in = static_cast<const T*>(src.data);
        T* out = static_cast<T*>(dst.data);
        for (int c = 0; c < dst.channels; ++c) {
            const size_t i = at(dst, x, y, c);
            out[i] = toElement<T>(static_cast<float>(in[i]) + d);
        }
    }
};

}  // namespace device
