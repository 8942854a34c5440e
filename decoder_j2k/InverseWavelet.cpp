// InverseWavelet.cpp - level by level synthesis over the packed subband layout
#include "InverseWavelet.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <cuda_kernel.h>

#include "Reconstruction.h"

namespace j2k {

namespace {

constexpr float kK = SynthesisFilterCDF97::K, kInvK = SynthesisFilterCDF97::invK;

struct Level {
    int w, h, lw, lh;  // level size and its low-band size
    int px, py;        // parity of the level's origin
    size_t hl, lh_, hh;  // offsets of the detail bands in the plane
};

std::vector<Level> Levels(int w, int h, int x0, int y0, int levels) {
    std::vector<int> W(size_t(levels) + 1), H(W.size()), X(W.size()), Y(W.size());
    W[size_t(levels)] = w;
    H[size_t(levels)] = h;
    X[size_t(levels)] = x0;
    Y[size_t(levels)] = y0;
    for (int l = levels - 1; l >= 0; --l) {
        const size_t u = size_t(l) + 1;
        X[size_t(l)] = (X[u] + 1) >> 1;
        Y[size_t(l)] = (Y[u] + 1) >> 1;
        W[size_t(l)] = ((X[u] + W[u] + 1) >> 1) - X[size_t(l)];
        H[size_t(l)] = ((Y[u] + H[u] + 1) >> 1) - Y[size_t(l)];
    }
    std::vector<Level> out;
    size_t offset = size_t(W[0]) * size_t(H[0]);
    for (int l = 1; l <= levels; ++l) {
        Level v;
        v.w = W[size_t(l)];
        v.h = H[size_t(l)];
        v.lw = W[size_t(l) - 1];
        v.lh = H[size_t(l) - 1];
        v.px = X[size_t(l)] & 1;
        v.py = Y[size_t(l)] & 1;
        v.hl = offset;
        offset += size_t(v.w - v.lw) * size_t(v.lh);
        v.lh_ = offset;
        offset += size_t(v.lw) * size_t(v.h - v.lh);
        v.hh = offset;
        offset += size_t(v.w - v.lw) * size_t(v.h - v.lh);
        out.push_back(v);
    }
    return out;
}

// One-dimensional in-place synthesis of an interleaved line of n samples (sample i has the
// coordinate parity (i + p) & 1), symmetric extension at both ends.
inline void Line53(int32_t* x, int n, int p) {
    if (n == 1) {
        if (p) x[0] >>= 1;
        return;
    }
    // Both steps: the ends with their mirrored neighbours, the inside without checks.
    auto edge = [&](int i) { return std::pair<int32_t, int32_t>(i > 0 ? x[i - 1] : x[1], i + 1 < n ? x[i + 1] : x[n - 2]); };
    {
        int i = p;
        if (i == 0) {
            const auto ab = edge(0);
            x[0] -= (ab.first + ab.second + 2) >> 2;
            i = 2;
        }
        for (; i + 1 < n; i += 2) x[i] -= (x[i - 1] + x[i + 1] + 2) >> 2;
        if (i < n) {
            const auto ab = edge(i);
            x[i] -= (ab.first + ab.second + 2) >> 2;
        }
    }
    {
        int i = 1 - p;
        if (i == 0) {
            const auto ab = edge(0);
            x[0] += (ab.first + ab.second) >> 1;
            i = 2;
        }
        for (; i + 1 < n; i += 2) x[i] += (x[i - 1] + x[i + 1]) >> 1;
        if (i < n) {
            const auto ab = edge(i);
            x[i] += (ab.first + ab.second) >> 1;
        }
    }
}

inline void Step97(float* x, int n, int start, float c) {
    int i = start;
    if (i == 0) {
        x[0] -= c * (x[1] + x[1]);
        i = 2;
    }
    for (; i + 1 < n; i += 2) x[i] -= c * (x[i - 1] + x[i + 1]);
    if (i < n) x[i] -= c * (x[i - 1] + x[n - 2]);
}

inline void Line97(float* x, int n, int p) {
    if (n == 1) {
        if (p) x[0] *= 0.5f;
        return;
    }
    for (int i = 0; i < n; ++i) x[i] *= ((i + p) & 1) == 0 ? kK : kInvK;
    Step97(x, n, p, SynthesisFilterCDF97::delta);
    Step97(x, n, 1 - p, SynthesisFilterCDF97::gamma);
    Step97(x, n, p, SynthesisFilterCDF97::beta);
    Step97(x, n, 1 - p, SynthesisFilterCDF97::alpha);
}

// Vertical lifting of rows [x0, x1) of an interleaved column set: rows r[i] has parity (i + p).
template <class T>
struct Columns;

template <>
struct Columns<int32_t> {
    static void Run(int32_t* base, size_t stride, int n, int p, int x0, int x1) {
        auto row = [&](int i) { return base + size_t(i) * stride; };
        if (n == 1) {
            if (p)
                for (int x = x0; x < x1; ++x) row(0)[x] >>= 1;
            return;
        }
        for (int i = p; i < n; i += 2) {
            int32_t* r = row(i);
            const int32_t* a = row(i > 0 ? i - 1 : 1);
            const int32_t* b = row(i + 1 < n ? i + 1 : n - 2);
            for (int x = x0; x < x1; ++x) r[x] -= (a[x] + b[x] + 2) >> 2;
        }
        for (int i = 1 - p; i < n; i += 2) {
            int32_t* r = row(i);
            const int32_t* a = row(i > 0 ? i - 1 : 1);
            const int32_t* b = row(i + 1 < n ? i + 1 : n - 2);
            for (int x = x0; x < x1; ++x) r[x] += (a[x] + b[x]) >> 1;
        }
    }
};

template <>
struct Columns<float> {
    static void Step(float* base, size_t stride, int n, int start, float c, int x0, int x1) {
        for (int i = start; i < n; i += 2) {
            float* r = base + size_t(i) * stride;
            const float* a = base + size_t(i > 0 ? i - 1 : 1) * stride;
            const float* b = base + size_t(i + 1 < n ? i + 1 : n - 2) * stride;
            for (int x = x0; x < x1; ++x) r[x] -= c * (a[x] + b[x]);
        }
    }
    static void Run(float* base, size_t stride, int n, int p, int x0, int x1) {
        if (n == 1) {
            if (p)
                for (int x = x0; x < x1; ++x) base[x] *= 0.5f;
            return;
        }
        for (int i = 0; i < n; ++i) {
            float* r = base + size_t(i) * stride;
            const float s = ((i + p) & 1) == 0 ? kK : kInvK;
            for (int x = x0; x < x1; ++x) r[x] *= s;
        }
        Step(base, stride, n, p, SynthesisFilterCDF97::delta, x0, x1);
        Step(base, stride, n, 1 - p, SynthesisFilterCDF97::gamma, x0, x1);
        Step(base, stride, n, p, SynthesisFilterCDF97::beta, x0, x1);
        Step(base, stride, n, 1 - p, SynthesisFilterCDF97::alpha, x0, x1);
    }
};

template <class T, class LineFn>
void Inverse(const T* plane, T* out, T* scratch, int w, int h, int x0, int y0, int levels, LineFn line) {
    const std::vector<Level> ls = Levels(w, h, x0, y0, levels);
    // The lowest LL to the output.
    const int w0 = ls.empty() ? w : ls[0].lw, h0 = ls.empty() ? h : ls[0].lh;
    std::memcpy(out, plane, sizeof(T) * size_t(w0) * size_t(h0));
    for (const Level& v : ls) {
        const int hw = v.w - v.lw, hh = v.h - v.lh;
        // Horizontal: interleave each low row (LL | HL) and high row (LH | HH) into the
        // scratch rows; the low band's rows are in `out` with stride lw. The scratch rows are
        // placed interleaved by the vertical parity so that the vertical pass lifts in place.
        const T* LL = out;
        const T* HL = plane + v.hl;
        const T* LH = plane + v.lh_;
        const T* HH = plane + v.hh;
        auto rowOf = [&](int i, bool high) { return high ? (2 * i + (1 - v.py)) : (2 * i + v.py); };
        cudacpu::parallelFor(0, size_t(v.h), 16, [&](size_t b, size_t e) {
            for (size_t r = b; r < e; ++r) {
                const bool high = int(r) >= v.lh;
                const int i = high ? int(r) - v.lh : int(r);
                const T* low = high ? LH + size_t(i) * size_t(v.lw) : LL + size_t(i) * size_t(v.lw);
                const T* hi = high ? HH + size_t(i) * size_t(hw) : HL + size_t(i) * size_t(hw);
                T* dst = scratch + size_t(rowOf(i, high)) * size_t(v.w);
                // Even coordinates from the low band, odd from the high band.
                const int lowFirst = v.px;  // index of the first low sample's slot parity
                for (int k = lowFirst, li = 0; li < v.lw; k += 2, ++li) dst[k] = low[li];
                for (int k = 1 - lowFirst, hk = 0; hk < hw; k += 2, ++hk) dst[k] = hi[hk];
                line(dst, v.w, v.px);
            }
        });
        (void)hh;
        // Vertical: lift whole rows, column strips spread over the workers.
        const int strip = 64;
        cudacpu::parallelFor(0, size_t((v.w + strip - 1) / strip), 1, [&](size_t b, size_t e) {
            for (size_t s = b; s < e; ++s) {
                const int xa = int(s) * strip, xb = std::min(v.w, xa + strip);
                Columns<T>::Run(scratch, size_t(v.w), v.h, v.py, xa, xb);
            }
        });
        std::memcpy(out, scratch, sizeof(T) * size_t(v.w) * size_t(v.h));
    }
}

}  // namespace

void rdwt53_block(const int32_t* plane, int32_t* out, int32_t* scratch, int w, int h, int x0, int y0, int levels,
                  cudaStream_t) {
    Inverse<int32_t>(plane, out, scratch, w, h, x0, y0, levels, Line53);
}

void rdwt97_block(const float* plane, float* out, float* scratch, int w, int h, int x0, int y0, int levels,
                  cudaStream_t) {
    Inverse<float>(plane, out, scratch, w, h, x0, y0, levels, Line97);
}

}  // namespace j2k
