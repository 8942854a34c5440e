// ForwardDWTKernels.h - one level of the forward lifting on the CPU: the lifting steps of the two
// filters, each row lifted and split into its bands, and the fused pass over slabs of rows
#pragma once

#include <cuda_kernel.h>

#include "DeviceCalls.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Row helpers are built into the fused pass's vector builds of its row loops.
#if defined(__GNUC__) && !defined(__CUDACC__)
#define J2KENC_ROW_INLINE __attribute__((always_inline))
#else
#define J2KENC_ROW_INLINE
#endif

namespace j2kenc {

struct Lift53 {
    using T = int32_t;
    // Predict (high samples) and update (low samples) of one line position from its neighbours.
    static LUMO_DEVICE T High(T x, T a, T b) { return x - ((a + b) >> 1); }
    static LUMO_DEVICE T Low(T x, T a, T b) { return x + ((a + b + 2) >> 2); }
};

struct Lift97 {
    using T = float;
    static constexpr float alpha = -1.586134342f, beta = -0.052980118f, gamma = 0.882911075f, delta = 0.443506852f;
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

// One lifting step on a line already split into its low and high samples: each x[k] is
// updated from its two neighbours y[k + o] and y[k + o + 1] of the other kind (a missing one
// mirrored by the other), straight across the interior so that the compiler vectorises it.
template <class T, class F>
J2KENC_ROW_INLINE LUMO_DEVICE void LiftSplitStep(T* x, int nx, const T* y, int ny, int o, F f) {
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

// Row y of a level (already lifted down its columns, at `row`) goes to its bands, its low
// samples to LL (low rows) or LH (high rows) and its high samples to HL or HH, each band packed
// with its own width, and is lifted there (the same steps, in the same order, as lifting the row
// in place). A 1-sample row is lifted in `row` itself. The LL band goes to `ll` (packed, wl
// wide): in place in `out`, or elsewhere as the next level's input.
template <class T>
J2KENC_ROW_INLINE LUMO_DEVICE void SplitRow(T* row, T* out, T* ll, unsigned y, int width, int height, int px, int py,
                                            int wl, int wh, int hl) {
    constexpr bool is53 = sizeof(T) == 4 && T(1) / T(2) == T(0);
    const bool lowRow = ((int(y) + py) & 1) == 0;
    const size_t r = y / 2;
    T* lo;
    T* hi;
    if (lowRow) {
        lo = ll + r * size_t(wl);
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
        auto step = [](float c) {
            return [c](float x, float a, float b) {
                return x + c * (a + b);
            };
        };
        LiftSplitStep(h, wh, l, wl, -first, step(Lift97::alpha));
        LiftSplitStep(l, wl, h, wh, first - 1, step(Lift97::beta));
        LiftSplitStep(h, wh, l, wl, -first, step(Lift97::gamma));
        LiftSplitStep(l, wl, h, wh, first - 1, step(Lift97::delta));
        for (int i = 0; i < wl; ++i) l[i] *= Lift97::lowScale;
        for (int i = 0; i < wh; ++i) h[i] *= Lift97::highScale;
    }
}

// The rows a fused level keeps at once: a power of two above the rows the lifting reaches back
// and forth from the row it starts (the 9/7 steps touch rows t - 4 ... t + 1).
constexpr int kRingRows = 8;

// Per-worker rows of the fused level (grown to the largest level seen, then reused).
template <class T>
T* FusedRing(size_t count) {
    thread_local std::vector<T> ring;
    if (ring.size() < count) ring.resize(count);
    return ring.data();
}

// A level source of one plane: row y of a packed width x height region.
template <class T>
struct PlaneSource {
    const T* data;
    int width;
    static constexpr int planes = 1;
    LUMO_DEVICE void Load(int y, T* const* rows) const {
        const int n = width;  // a local bound: the stores could alias the member
        const T* s = data + size_t(y) * size_t(n);
        T* d = rows[0];
        for (int x = 0; x < n; ++x) d[x] = s[x];
    }
};

// A level source of P planes of the same size: row y of each packed width x height region.
template <class T, int P>
struct PlanesSource {
    const T* data[P];
    int width;
    static constexpr int planes = P;
    LUMO_DEVICE void Load(int y, T* const* rows) const {
        const int n = width;
        for (int p = 0; p < P; ++p) {
            const T* s = data[p] + size_t(y) * size_t(n);
            T* d = rows[p];
            for (int x = 0; x < n; ++x) d[x] = s[x];
        }
    }
};

// Row loops of the fused CPU pass (ForwardDWT.cpp), built for the host's widest vectors where it
// has them: the same operations per sample as the kernels' loops (no fused multiply-adds).
void HostLiftRow(int32_t* r, const int32_t* a, const int32_t* b, int n, bool predict);
void HostLiftRow(float* r, const float* a, const float* b, float c, int n);
void HostScaleRow(float* r, float f, int n);
// One turn of the column steps where every step applies away from the ends (row t high-pass,
// rows t - 4 ... t + 1 loaded): rows[k] is row t + 1 - k. 5/3: t predicted, t - 1 updated; 9/7:
// the four steps on rows t ... t - 3 and t - 4 scaled. Column by column, the same operations in
// the same order as the steps one row at a time.
void HostLiftTurn(int32_t* const* rows, int n);
void HostLiftTurn(float* const* rows, int n);
void HostSplitRow(int32_t* row, int32_t* out, int32_t* ll, unsigned y, int width, int height, int px, int py, int wl,
                  int wh, int hl);
void HostSplitRow(float* row, float* out, float* ll, unsigned y, int width, int height, int px, int py, int wl, int wh,
                  int hl);

// Fused CPU pass of one level over the planes a source gives together: unit u takes rows
// [u slab, (u + 1) slab) of the level. It loads its rows (and a few above, whose lifting it
// repeats) into a ring of full rows, runs the column steps down the ring as ColumnLiftKernel
// runs them down a strip (row t takes the first step while row t - 1 takes the second, ...),
// and hands every row that has taken its last step to SplitRow. The source is only read, so
// units run side by side; every sample gets the same operations in the same order as in the
// column pass followed by the row pass.
template <class T, class Source>
struct FusedLevelKernel {
    LUMO_HOST_PASS
    Source src;
    T* out[4];
    T* ll[4];  // each plane's LL band (its place in out[p], or the next level's input)
    int width, height, px, py;
    int wl, wh, hl;
    int slab;

    LUMO_DEVICE void operator()(dim3 block) const {
        constexpr bool is53 = sizeof(T) == 4 && T(1) / T(2) == T(0);
        constexpr int P = Source::planes;
        const int y0 = int(block.x) * slab;
        const int y1 = y0 + slab < height ? y0 + slab : height;
        if (y0 >= y1) return;
        const int n = width;  // a local bound: the stores could alias the member
        const size_t w = size_t(n);
        T* ring = FusedRing<T>(size_t(P) * kRingRows * w);
        auto at = [&](int p, int i) {
            return ring + (size_t(p) * kRingRows + size_t(i & (kRingRows - 1))) * w;
        };
        auto load = [&](int i) {
            T* rows[P];
            for (int p = 0; p < P; ++p) rows[p] = at(p, i);
            src.Load(i, rows);
        };
        if (height == 1) {
            load(0);
            for (int p = 0; p < P; ++p) {
                T* r = at(p, 0);
                if (py & 1)
                    for (int x = 0; x < n; ++x) r[x] *= T(2);
                Emit(r, p, 0);
            }
            return;
        }
        // Steps reach one row further back each, so a unit starts as many rows above its first
        // row as there are steps; a step whose neighbour lies above the loaded rows is left out
        // (it only touches rows above the unit's first row).
        const int steps = is53 ? 2 : 4;
        const int ts = y0 > steps ? y0 - steps : 0;
        const int lag = is53 ? 1 : 4;  // row t - lag has taken its last step after row t's turn
        const int h0 = (py & 1) ? 0 : 1;  // first high-pass row
        auto high = [h0](int i) {
            return (i & 1) == h0;
        };
        auto lift = [&](int i, T c, bool wantHigh, bool predict) {
            if (i < ts || i >= height || high(i) != wantHigh) return;
            const int ia = i - 1 >= 0 ? i - 1 : i + 1;
            const int ib = i + 1 < height ? i + 1 : i - 1;
            if (ia < ts || ib < ts) return;
            for (int p = 0; p < P; ++p) {
                if constexpr (is53)
                    HostLiftRow(at(p, i), at(p, ia), at(p, ib), n, predict);
                else
                    HostLiftRow(at(p, i), at(p, ia), at(p, ib), c, n);
            }
        };
        load(ts);
        const int end = y1 + lag;
        for (int t = ts; t < end; ++t) {
            if (t + 1 < height) load(t + 1);
            if (high(t) && t + 1 < height && t - (is53 ? 2 : 4) >= ts) {
                for (int p = 0; p < P; ++p) {
                    T* rows[6];
                    for (int k = 0; k < 6; ++k) rows[k] = at(p, t + 1 - k);
                    HostLiftTurn(rows, n);
                }
            } else if (is53) {
                lift(t, T(0), true, true);
                lift(t - 1, T(0), false, false);
            } else {
                lift(t, T(Lift97::alpha), true, false);
                lift(t - 1, T(Lift97::beta), false, false);
                lift(t - 2, T(Lift97::gamma), true, false);
                lift(t - 3, T(Lift97::delta), false, false);
                const int i = t - 4;
                if (i >= ts && i < height)
                    for (int p = 0; p < P; ++p)
                        if constexpr (!is53) HostScaleRow(at(p, i), high(i) ? Lift97::highScale : Lift97::lowScale, n);
            }
            const int e = t - lag;
            if (e >= y0 && e < y1)
                for (int p = 0; p < P; ++p) Emit(at(p, e), p, e);
        }
    }

    // A 1-sample row is lifted where it lies: a copy keeps the ring's row for the steps after.
    LUMO_DEVICE void Emit(T* row, int p, int y) const {
        if (width == 1) {
            T one = row[0];
            HostSplitRow(&one, out[p], ll[p], unsigned(y), width, height, px, py, wl, wh, hl);
        } else {
            HostSplitRow(row, out[p], ll[p], unsigned(y), width, height, px, py, wl, wh, hl);
        }
    }
};

// Rows of a fused level per unit: a few units per worker, none under 32 rows (their repeated
// rows above stay a small share); a level under 65,536 samples is one unit on the caller. The
// split changes no sample.
inline int FusedSlabRows(int width, int height, int workers) {
    if (int64_t(width) * int64_t(height) < 65536) return height > 0 ? height : 1;
    const int units = 4 * (workers > 0 ? workers : 1);
    const int slab = (height + units - 1) / units;
    return slab < 32 ? 32 : slab;
}

// One fused level of the planes `src` gives: their bands to out[p], LL to ll[p] (null: in out[p]).
template <class T, class Source>
void LaunchFusedLevel(const Source& src, T* const* out, int width, int height, int px, int py, int workers,
                      cudaStream_t stream, T* const* ll = nullptr) {
    FusedLevelKernel<T, Source> k{};
    k.src = src;
    for (int p = 0; p < Source::planes && p < 4; ++p) {
        k.out[p] = out[p];
        k.ll[p] = ll != nullptr && ll[p] != nullptr ? ll[p] : out[p];
    }
    k.width = width;
    k.height = height;
    k.px = px & 1;
    k.py = py & 1;
    k.wl = width / 2 + ((width & 1) && (px & 1) == 0 ? 1 : 0);
    k.wh = width - k.wl;
    k.hl = height / 2 + ((height & 1) && (py & 1) == 0 ? 1 : 0);
    k.slab = FusedSlabRows(width, height, workers);
    const unsigned units = unsigned((height + k.slab - 1) / k.slab);
    j2kdevice::RequireLaunch(cudacpu::launchBlocks(dim3(units), dim3(1), stream, k));
}

// Copies rows of `width` samples (the next level's input out of the last level's LL band).
template <class T>
struct CopyRowsKernel {
    const T* src;
    T* dst;
    int width;
    LUMO_DEVICE void operator()(unsigned y) const {
        const int n = width;
        const T* s = src + size_t(y) * size_t(n);
        T* d = dst + size_t(y) * size_t(n);
        for (int x = 0; x < n; ++x) d[x] = s[x];
    }
};

}  // namespace j2kenc
