// PreprocessKernels.h - the kernels of tile preprocessing: per-sample level shift and component
// transforms, block means of subsampled components, and the fused row pass
#pragma once

#include <cuda_kernel.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace j2kenc {

enum TransformMode : int { kModeNone = 0, kModeRCT = 1, kModeICT = 2, kModeICTRounded = 3 };

// How component c of the sample at (x, y) (picture coordinates) is read: the channel
// order[c] of an interleaved row, or plane order[c] of a planar source; the surface depth is
// brought to the coded depth by `depthShift`, then shifted by the DC level.
template <class T>
struct SourceView {
    const T* data = nullptr;      // the picture's first sample
    size_t pitch = 0;             // samples per row
    int pixelStride = 1;          // samples from one pixel to the next
    size_t channelStride = 1;     // samples from one channel (or plane) to the next
    int order[4] = {0, 1, 2, 3};  // channel of each component
    int depthShift = 0;
    int levelShift = 128;

    LUMO_DEVICE int At(int c, int x, int y) const {
        const T v = data[size_t(y) * pitch + size_t(x) * size_t(pixelStride) + size_t(order[c]) * channelStride];
        return (int(v) >> depthShift) - levelShift;
    }
};

LUMO_DEVICE int FloorDiv(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return int(q);
}

// The component transforms of one pixel.
LUMO_DEVICE void ForwardRCT(int i0, int i1, int i2, int* y) {
    y[0] = FloorDiv(i0 + 2 * i1 + i2, 4);
    y[1] = i2 - i1;
    y[2] = i0 - i1;
}

LUMO_DEVICE void ForwardICT(float i0, float i1, float i2, float* y) {
    y[0] = 0.299f * i0 + 0.587f * i1 + 0.114f * i2;
    y[1] = -0.1687f * i0 - 0.3313f * i1 + 0.5f * i2;
    y[2] = 0.5f * i0 - 0.4187f * i1 - 0.0813f * i2;
}

LUMO_DEVICE int RoundClamp(float v, int lo, int hi) {
    int r = int(std::floor(v + 0.5f));
    return r < lo ? lo : (r > hi ? hi : r);
}

// Component c of one pixel after level shift and transform, as an int32 (reversible path) or a
// float (stored in the int32's bits by the callers).
template <class T>
struct PixelEvaluator {
    SourceView<T> src;
    int mode = kModeNone;
    int lo = -128, hi = 127;  // coded range after the level shift

    LUMO_DEVICE int Int(int c, int x, int y) const {
        if (mode == kModeNone) return src.At(c, x, y);
        const int i0 = src.At(0, x, y), i1 = src.At(1, x, y), i2 = src.At(2, x, y);
        if (mode == kModeRCT) {
            int r[3];
            ForwardRCT(i0, i1, i2, r);
            return r[c];
        }
        float f[3];
        ForwardICT(float(i0), float(i1), float(i2), f);
        return RoundClamp(f[c], lo, hi);
    }
    LUMO_DEVICE float Float(int c, int x, int y) const {
        if (mode == kModeNone) return float(src.At(c, x, y));
        float f[3];
        ForwardICT(float(src.At(0, x, y)), float(src.At(1, x, y)), float(src.At(2, x, y)), f);
        return f[c];
    }
};

// Staged: one output sample per index of the launch (index = launch * 16,711,680 + i): the
// component transform of one tile pixel into the three buffers.
template <class T, bool Float>
struct TransformKernel {
    PixelEvaluator<T> eval;
    size_t count;
    size_t base;
    int width, x0, y0;
    int comps;
    void* dst[4];
    LUMO_DEVICE void operator()(size_t i) const {
        const size_t p = base + i;
        if (p >= count) return;
        const int x = x0 + int(p % size_t(width)), y = y0 + int(p / size_t(width));
        for (int c = 0; c < comps; ++c) {
            if (Float)
                static_cast<float*>(dst[c])[p] = eval.Float(c, x, y);
            else
                static_cast<int32_t*>(dst[c])[p] = eval.Int(c, x, y);
        }
    }
};

// Staged: block means of a full-resolution component (rows of `inWidth` samples covering the
// tile at (tileX0, tileY0)) into outWidth-wide rows; the block of output (X, Y) covers picture
// columns (cx0 + X) * fx ... + fx - 1 (and rows alike) clipped to the tile.
template <bool Float>
struct SubsampleKernel {
    const void* src;
    void* dst;
    size_t count, base;
    int outWidth, inWidth, inHeight;
    int tileX0, tileY0, cx0, cy0, fx, fy;
    LUMO_DEVICE void operator()(size_t i) const {
        const size_t p = base + i;
        if (p >= count) return;
        const int X = int(p % size_t(outWidth)), Y = int(p / size_t(outWidth));
        int xs = (cx0 + X) * fx - tileX0, ys = (cy0 + Y) * fy - tileY0;
        int xe = xs + fx, ye = ys + fy;
        xs = xs < 0 ? 0 : xs;
        ys = ys < 0 ? 0 : ys;
        xe = xe > inWidth ? inWidth : xe;
        ye = ye > inHeight ? inHeight : ye;
        const int n = (xe - xs) * (ye - ys);
        if (Float) {
            const float* s = static_cast<const float*>(src);
            float sum = 0.0f;
            for (int y = ys; y < ye; ++y)
                for (int x = xs; x < xe; ++x) sum += s[size_t(y) * size_t(inWidth) + size_t(x)];
            static_cast<float*>(dst)[p] = sum / float(n);
        } else {
            const int32_t* s = static_cast<const int32_t*>(src);
            long long sum = 0;
            for (int y = ys; y < ye; ++y)
                for (int x = xs; x < xe; ++x) sum += s[size_t(y) * size_t(inWidth) + size_t(x)];
            static_cast<int32_t*>(dst)[p] = FloorDiv(2 * sum + n, 2LL * n);
        }
    }
};

// Fused: one row pass over the tile. Row r writes row r of every component that has it; a
// subsampled component's row forms its block means from the source directly.
template <class T, bool Float>
struct FusedKernel {
    PixelEvaluator<T> eval;
    int comps;
    int x0, y0, width, height;
    bool subsampled;
    int cw[4], ch[4], cx0[4], cy0[4], fx[4], fy[4];
    void* dst[4];

    LUMO_DEVICE void operator()(unsigned r) const {
        if (!subsampled) {
            Row(int(r));
            return;
        }
        for (int c = 0; c < comps; ++c)
            if (int(r) < ch[c]) BlockRow(c, int(r));
    }

    LUMO_DEVICE void Row(int r) const {
        const int y = y0 + r;
        const SourceView<T>& s = eval.src;
        const T* row = s.data + size_t(y) * s.pitch + size_t(x0) * size_t(s.pixelStride);
        const size_t o = size_t(r) * size_t(width);
        if (eval.mode == kModeNone) {
            for (int c = 0; c < comps; ++c) {
                const T* p = row + size_t(s.order[c]) * s.channelStride;
                const int ps = s.pixelStride, sh = s.depthShift, ls = s.levelShift;
                if (Float) {
                    float* d = static_cast<float*>(dst[c]) + o;
                    for (int x = 0; x < width; ++x) d[x] = float((int(p[size_t(x) * size_t(ps)]) >> sh) - ls);
                } else {
                    int32_t* d = static_cast<int32_t*>(dst[c]) + o;
                    for (int x = 0; x < width; ++x) d[x] = (int(p[size_t(x) * size_t(ps)]) >> sh) - ls;
                }
            }
            return;
        }
        const T* p0 = row + size_t(s.order[0]) * s.channelStride;
        const T* p1 = row + size_t(s.order[1]) * s.channelStride;
        const T* p2 = row + size_t(s.order[2]) * s.channelStride;
        const int ps = s.pixelStride, sh = s.depthShift, ls = s.levelShift;
        if (eval.mode == kModeRCT) {
            int32_t* d0 = static_cast<int32_t*>(dst[0]) + o;
            int32_t* d1 = static_cast<int32_t*>(dst[1]) + o;
            int32_t* d2 = static_cast<int32_t*>(dst[2]) + o;
            for (int x = 0; x < width; ++x) {
                const size_t k = size_t(x) * size_t(ps);
                const int i0 = (int(p0[k]) >> sh) - ls, i1 = (int(p1[k]) >> sh) - ls, i2 = (int(p2[k]) >> sh) - ls;
                d0[x] = (i0 + 2 * i1 + i2) >> 2;  // arithmetic shift: the floor of the quotient
                d1[x] = i2 - i1;
                d2[x] = i0 - i1;
            }
            return;
        }
        for (int x = 0; x < width; ++x) {
            const size_t k = size_t(x) * size_t(ps);
            float f[3];
            ForwardICT(float((int(p0[k]) >> sh) - ls), float((int(p1[k]) >> sh) - ls),
                       float((int(p2[k]) >> sh) - ls), f);
            for (int c = 0; c < 3; ++c) {
                if (Float)
                    static_cast<float*>(dst[c])[o + size_t(x)] = f[c];
                else
                    static_cast<int32_t*>(dst[c])[o + size_t(x)] = RoundClamp(f[c], eval.lo, eval.hi);
            }
        }
    }

    LUMO_DEVICE void BlockRow(int c, int r) const {
        int ys = (cy0[c] + r) * fy[c], ye = ys + fy[c];
        ys = ys < y0 ? y0 : ys;
        ye = ye > y0 + height ? y0 + height : ye;
        for (int X = 0; X < cw[c]; ++X) {
            int xs = (cx0[c] + X) * fx[c], xe = xs + fx[c];
            xs = xs < x0 ? x0 : xs;
            xe = xe > x0 + width ? x0 + width : xe;
            const int n = (xe - xs) * (ye - ys);
            const size_t o = size_t(r) * size_t(cw[c]) + size_t(X);
            if (Float) {
                float sum = 0.0f;
                for (int y = ys; y < ye; ++y)
                    for (int x = xs; x < xe; ++x) sum += eval.Float(c, x, y);
                static_cast<float*>(dst[c])[o] = sum / float(n);
            } else {
                long long sum = 0;
                for (int y = ys; y < ye; ++y)
                    for (int x = xs; x < xe; ++x) sum += eval.Int(c, x, y);
                // Blocks of 1, 2, 4, ... samples (all but odd factors) divide by a shift, which floors
                // as the division does; a 64-bit division per sample was most of the pass.
                if ((n & (n - 1)) == 0) {
                    int k = 1;
                    while ((1 << k) < 2 * n) ++k;
                    static_cast<int32_t*>(dst[c])[o] = int32_t((2 * sum + n) >> k);
                } else {
                    static_cast<int32_t*>(dst[c])[o] = FloorDiv(2 * sum + n, 2LL * n);
                }
            }
        }
    }
};

}  // namespace j2kenc
