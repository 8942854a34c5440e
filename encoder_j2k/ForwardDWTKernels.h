// ForwardDWTKernels.h - one level of the forward lifting: the column pass over strips of
// columns (vectorised across the strip), then each row lifted and split into its bands
#pragma once

#include <cuda_kernel.h>

#include <cstddef>
#include <cstdint>

namespace j2kenc {

constexpr int kStripColumns = 64;

struct Lift53 {
    using T = int32_t;
    // Predict (high samples) and update (low samples) of one line position from its neighbours.
    static LUMO_DEVICE T High(T x, T a, T b) { return x - ((a + b) >> 1); }
    static LUMO_DEVICE T Low(T x, T a, T b) { return x + ((a + b + 2) >> 2); }
};

struct Lift97 {
    using T = float;
    static constexpr float alpha = -1.586134342f, beta = -0.052980118f, gamma = 0.882911075f,
                           delta = 0.443506852f;
    static constexpr float lowScale = 0.812893066f, highScale = 0.615087052f;
};

// A line of n samples (first at a coordinate of parity p) lifted in place, stride s.
template <class T>
LUMO_DEVICE void LiftLine53(T* x, int n, size_t s, int p) {
    if (n == 1) {
        if (p & 1) x[0] *= 2;
        return;
    }
    const int h0 = (p & 1) ? 0 : 1;  // first high-pass position
    for (int i = h0; i < n; i += 2) {
        const T a = x[size_t(i - 1 >= 0 ? i - 1 : i + 1) * s];
        const T b = x[size_t(i + 1 < n ? i + 1 : i - 1) * s];
        x[size_t(i) * s] = Lift53::High(x[size_t(i) * s], a, b);
    }
    for (int i = 1 - h0; i < n; i += 2) {
        const T a = x[size_t(i - 1 >= 0 ? i - 1 : i + 1) * s];
        const T b = x[size_t(i + 1 < n ? i + 1 : i - 1) * s];
        x[size_t(i) * s] = Lift53::Low(x[size_t(i) * s], a, b);
    }
}

LUMO_DEVICE void LiftStep97(float* x, int n, size_t s, int first, float c) {
    for (int i = first; i < n; i += 2) {
        const float a = x[size_t(i - 1 >= 0 ? i - 1 : i + 1) * s];
        const float b = x[size_t(i + 1 < n ? i + 1 : i - 1) * s];
        x[size_t(i) * s] += c * (a + b);
    }
}

LUMO_DEVICE void LiftLine97(float* x, int n, size_t s, int p) {
    if (n == 1) {
        if (p & 1) x[0] *= 2.0f;
        return;
    }
    const int h0 = (p & 1) ? 0 : 1;
    LiftStep97(x, n, s, h0, Lift97::alpha);
    LiftStep97(x, n, s, 1 - h0, Lift97::beta);
    LiftStep97(x, n, s, h0, Lift97::gamma);
    LiftStep97(x, n, s, 1 - h0, Lift97::delta);
    for (int i = 1 - h0; i < n; i += 2) x[size_t(i) * s] *= Lift97::lowScale;
    for (int i = h0; i < n; i += 2) x[size_t(i) * s] *= Lift97::highScale;
}

// Column pass: block b lifts columns [64 b, 64 b + 64) of the region in place, one row of the
// strip at a time so that the inner loops run across contiguous columns. The lifting steps go
// down the strip together, each a few rows behind the one it needs (row t takes the first step
// while row t - 1 takes the second, and so on), so the rows a step reads are still in the
// first-level cache; every sample gets the same operations in the same order as step after
// step over the whole strip.
template <class T>
struct ColumnLiftKernel {
    T* data;
    int width, height, py;

    // One lifting step on row i of the strip from its neighbours (mirrored at the ends).
    LUMO_DEVICE void Lift(T* base, int cols, int i, T c, bool is53, bool high) const {
        const size_t w = size_t(width);
        T* r = base + size_t(i) * w;
        const T* a = base + size_t(i - 1 >= 0 ? i - 1 : i + 1) * w;
        const T* b = base + size_t(i + 1 < height ? i + 1 : i - 1) * w;
        if (is53) {
            if (high)
                for (int x = 0; x < cols; ++x) r[x] = T(r[x] - ((int32_t(a[x]) + int32_t(b[x])) >> 1));
            else
                for (int x = 0; x < cols; ++x) r[x] = T(r[x] + ((int32_t(a[x]) + int32_t(b[x]) + 2) >> 2));
        } else {
            for (int x = 0; x < cols; ++x) r[x] += c * (a[x] + b[x]);
        }
    }

    LUMO_DEVICE void operator()(dim3 block) const {
        const int x0 = int(block.x) * kStripColumns;
        const int cols = width - x0 < kStripColumns ? width - x0 : kStripColumns;
        if (cols <= 0) return;
        T* base = data + x0;
        const size_t w = size_t(width);
        constexpr bool is53 = sizeof(T) == 4 && T(1) / T(2) == T(0);
        if (height == 1) {
            if (py & 1)
                for (int x = 0; x < cols; ++x) base[x] *= T(2);
            return;
        }
        const int h0 = (py & 1) ? 0 : 1;  // first high-pass row
        auto high = [h0](int i) { return (i & 1) == h0; };
        auto in = [this](int i) { return i >= 0 && i < height; };
        if (is53) {
            // Row t predicted, row t - 1 updated.
            for (int t = 0; t < height + 1; ++t) {
                if (in(t) && high(t)) Lift(base, cols, t, T(0), true, true);
                if (in(t - 1) && !high(t - 1)) Lift(base, cols, t - 1, T(0), true, false);
            }
        } else {
            // Rows t, t - 1, t - 2, t - 3 take the four steps; row t - 4 is scaled.
            for (int t = 0; t < height + 4; ++t) {
                if (in(t) && high(t)) Lift(base, cols, t, T(Lift97::alpha), false, true);
                if (in(t - 1) && !high(t - 1)) Lift(base, cols, t - 1, T(Lift97::beta), false, false);
                if (in(t - 2) && high(t - 2)) Lift(base, cols, t - 2, T(Lift97::gamma), false, true);
                if (in(t - 3) && !high(t - 3)) Lift(base, cols, t - 3, T(Lift97::delta), false, false);
                const int i = t - 4;
                if (in(i)) {
                    T* r = base + size_t(i) * w;
                    const T f = T(high(i) ? Lift97::highScale : Lift97::lowScale);
                    for (int x = 0; x < cols; ++x) r[x] *= f;
                }
            }
        }
    }
};

// One lifting step on a line already split into its low and high samples: each x[k] is
// updated from its two neighbours y[k + o] and y[k + o + 1] of the other kind (a missing one
// mirrored by the other), straight across the interior so that the compiler vectorises it.
template <class T, class F>
LUMO_DEVICE void LiftSplitStep(T* x, int nx, const T* y, int ny, int o, F f) {
    auto edge = [&](int k) {
        const int j = k + o;
        x[k] = f(x[k], y[j < 0 ? j + 1 : j], y[j + 1 < ny ? j + 1 : j]);
    };
    const int begin = -o < nx ? (-o > 0 ? -o : 0) : nx;
    int end = ny - 1 - o < nx ? ny - 1 - o : nx;
    if (end < begin) end = begin;
    for (int k = 0; k < begin; ++k) edge(k);
    for (int k = begin; k < end; ++k) x[k] = f(x[k], y[k + o], y[k + o + 1]);
    for (int k = end; k < nx; ++k) edge(k);
}

// Row pass: row y goes to its bands, its low samples to LL (low rows) or LH (high rows) and its
// high samples to HL or HH, each band packed with its own width, and is lifted there (the same
// steps, in the same order, as lifting the row in place).
template <class T>
struct RowSplitKernel {
    T* data;
    T* out;
    int width, height, px, py;
    int wl, wh, hl;

    LUMO_DEVICE void operator()(unsigned y) const {
        constexpr bool is53 = sizeof(T) == 4 && T(1) / T(2) == T(0);
        T* row = data + size_t(y) * size_t(width);
        const bool lowRow = ((int(y) + py) & 1) == 0;
        const size_t r = y / 2;
        T* lo;
        T* hi;
        if (lowRow) {
            lo = out + r * size_t(wl);
            hi = out + size_t(wl) * size_t(hl) + r * size_t(wh);
        } else {
            const size_t lhBase = size_t(wl) * size_t(hl) + size_t(wh) * size_t(hl);
            lo = out + lhBase + r * size_t(wl);
            hi = out + lhBase + size_t(wl) * size_t(height - hl) + r * size_t(wh);
        }
        const int first = px & 1;  // 0: the row starts with a low sample
        if (width == 1) {
            if (is53)
                LiftLine53(reinterpret_cast<int32_t*>(row), width, 1, px);
            else
                LiftLine97(reinterpret_cast<float*>(row), width, 1, px);
            for (int i = 0; i < wl; ++i) lo[i] = row[2 * i + first];
            for (int i = 0; i < wh; ++i) hi[i] = row[2 * i + 1 - first];
            return;
        }
        for (int i = 0; i < wl; ++i) lo[i] = row[2 * i + first];
        for (int i = 0; i < wh; ++i) hi[i] = row[2 * i + 1 - first];
        // High sample k lies between low samples k - first and k - first + 1; low sample k
        // between high samples k + first - 1 and k + first.
        if (is53) {
            int32_t* l = reinterpret_cast<int32_t*>(lo);
            int32_t* h = reinterpret_cast<int32_t*>(hi);
            LiftSplitStep(h, wh, l, wl, -first, [](int32_t x, int32_t a, int32_t b) { return Lift53::High(x, a, b); });
            LiftSplitStep(l, wl, h, wh, first - 1, [](int32_t x, int32_t a, int32_t b) { return Lift53::Low(x, a, b); });
        } else {
            float* l = reinterpret_cast<float*>(lo);
            float* h = reinterpret_cast<float*>(hi);
            auto step = [](float c) { return [c](float x, float a, float b) { return x + c * (a + b); }; };
            LiftSplitStep(h, wh, l, wl, -first, step(Lift97::alpha));
            LiftSplitStep(l, wl, h, wh, first - 1, step(Lift97::beta));
            LiftSplitStep(h, wh, l, wl, -first, step(Lift97::gamma));
            LiftSplitStep(l, wl, h, wh, first - 1, step(Lift97::delta));
            for (int i = 0; i < wl; ++i) l[i] *= Lift97::lowScale;
            for (int i = 0; i < wh; ++i) h[i] *= Lift97::highScale;
        }
    }
};

}  // namespace j2kenc
