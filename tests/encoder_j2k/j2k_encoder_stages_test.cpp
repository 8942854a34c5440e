// j2k_encoder_stages_test.cpp - the encoder's stages from the inside: the forward wavelet
// transforms against plain scalar transcriptions of ISO/IEC 15444-1 Annex F and the decoder's
// synthesis, tile preprocessing and subsampling against scalar references, quantisation steps
// against their formula and the 9/7 norms against the synthesis basis functions
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "Encoder_J2K.h"
#include "ForwardDWT.h"
#include "Picture.h"
#include "Preprocess.h"
#include "Quantization.h"
#include "RateAllocation.h"
#include "Tier1.h"
#include "Reconstruction.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

namespace {

// ---- plain references ----

long long FloorDiv(long long a, long long b) {
    // Integer division in C++ drops the fraction towards zero, while the lifting steps need the
    // floor. -3 / 2 gives q = -1 with remainder -1, and since the signs differ q moves on to -2;
    // -4 / 2 has no remainder and stays -2.
    long long q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// Periodic symmetric extension of coordinate i into [i0, i1) (F.3.7).
int Pse(int i, int i0, int i1) {
    // The mirrored signal repeats after 2 * (length - 1) samples, because the two end samples are
    // not doubled. With [0, 5) the span is 8: i = -1 gives m = 7 and folds to 1, i = 5 gives m = 5
    // and folds to 3. A range of one sample would make the span 0 and the modulo undefined, so
    // callers must pass at least two.
    const int span = 2 * (i1 - i0 - 1);
    // The remainder of a negative i - i0 is negative in C++, so it is lifted by one span before
    // folding. The modulo also lets i lie several spans away, which happens when a short line is
    // extended by 8 samples.
    int m = (i - i0) % span;
    if (m < 0) m += span;
    return i0 + std::min(m, span - m);
}

// 1D_SD of F.4.8 on the signal x at absolute coordinates [i0, i1); returns the interleaved
// result (index i - i0).
template <class T>
std::vector<T> AnalysisLine(const std::vector<T>& x, int i0, int i1, bool reversible) {
    const int n = i1 - i0;
    std::vector<T> y(x);
    // A lone sample has no neighbours to lift with: it passes unchanged at an even coordinate and
    // is doubled at an odd one, in both the reversible and the irreversible form. Returning here
    // also keeps Pse from being called with a span of 0.
    if (n == 1) {
        if (i0 & 1) y[0] = T(2) * x[0];
        return y;
    }
    // A lifting step reads one neighbour on either side, so the range of correct values shrinks by
    // one sample at both ends per step. Two steps of 5/3 and four of 9/7 use up at most four of
    // these eight extra samples, which leaves [i0, i1) fully valid.
    const int m = 8;
    // Extended signal over [i0 - m, i1 + m).
    std::vector<double> e(size_t(n + 2 * m));
    auto at = [&](int i) -> double& {
        return e[size_t(i - i0 + m)];
    };
    for (int i = i0 - m; i < i1 + m; ++i) at(i) = double(x[size_t(Pse(i, i0, i1) - i0)]);
    if (reversible) {
        // (F-9): odd coordinates first, then even ones.
        std::vector<long long> v(e.size());
        auto vi = [&](int i) -> long long& {
            return v[size_t(i - i0 + m)];
        };
        for (int i = i0 - m; i < i1 + m; ++i) vi(i) = (long long)at(i);
        // Odd samples read even neighbours and the loop writes odd samples alone, so working in
        // place gives the same result as working from a copy. The even loop below must come
        // second, because it needs the odd values already lifted.
        for (int i = i0 - m + 1; i < i1 + m - 1; ++i)
            if (i & 1) vi(i) = vi(i) - FloorDiv(vi(i - 1) + vi(i + 1), 2);
        for (int i = i0 - m + 2; i < i1 + m - 2; ++i)
            if (!(i & 1)) vi(i) = vi(i) + FloorDiv(vi(i - 1) + vi(i + 1) + 2, 4);
        for (int i = i0; i < i1; ++i) y[size_t(i - i0)] = T(vi(i));
        return y;
    }
    // The 9/7 path stays in double precision, so that the difference to the encoder's
    // single-precision result is in practice the encoder's own rounding. a and g lift the odd
    // samples, b and d the even ones, in the order of the coef array.
    const double a = -1.586134342059924, b = -0.052980118572961, g = 0.882911075530934, d = 0.443506852043971,
                 K = 1.230174104914001;
    const double coef[4] = {a, b, g, d};
    for (int s = 0; s < 4; ++s) {
        const int parity = (s % 2 == 0) ? 1 : 0;
        // The bounds move inwards by one with s, since a step may read just those samples that the
        // step before it has brought up to date. At s = 3 the loop still covers [i0 - 4, i1 + 4).
        for (int i = i0 - m + 1 + s; i < i1 + m - 1 - s; ++i)
            if ((i & 1) == parity) at(i) += coef[s] * (at(i - 1) + at(i + 1));
    }
    // These factors give both bands unit gain. A constant 1 becomes -2.1723 at odd places after
    // the first step, 1.2302 at even places after the second, then 0 at odd places, so the even
    // samples stay at K and are divided back to 1. A signal of +1 at even and -1 at odd places
    // ends at -1.6258 in the odd samples, and times K / 2 that is -1.
    for (int i = i0; i < i1; ++i) y[size_t(i - i0)] = T((i & 1) ? at(i) * K / 2.0 : at(i) / K);
    return y;
}

// Levels of 2D_SD (VER_SD, then HOR_SD) of a w x h component at (x0, y0), packed as the encoder
// lays the bands out.
template <class T>
std::vector<T> ReferenceDWT(std::vector<T> plane, int w, int h, int x0, int y0, int levels, bool reversible) {
    // Starting from a copy of the input makes zero levels return the samples unchanged, and gives
    // later levels a buffer in which they overwrite just the front.
    std::vector<T> out(plane);
    // The loop also ends when a band runs empty: a 1 x 1 component at (1, 1) has no even
    // coordinate, so its LL band has no samples and further levels have nothing to split. Its
    // sample was doubled by the column and again by the row, so HH holds four times its value.
    for (int l = 0; l < levels && w > 0 && h > 0; ++l) {
        std::vector<T> cur(plane.begin(), plane.begin() + size_t(w) * h);
        // Columns go before rows. For 5/3 the order shows in the result, because each pass rounds
        // to integers, and an encoder that swapped the passes would differ from this reference in
        // single units.
        for (int x = 0; x < w; ++x) {
            std::vector<T> col(static_cast<size_t>(h));
            for (int y = 0; y < h; ++y) col[size_t(y)] = cur[size_t(y) * w + x];
            col = AnalysisLine(col, y0, y0 + h, reversible);
            for (int y = 0; y < h; ++y) cur[size_t(y) * w + x] = col[size_t(y)];
        }
        for (int y = 0; y < h; ++y) {
            std::vector<T> row(cur.begin() + size_t(y) * w, cur.begin() + size_t(y + 1) * w);
            row = AnalysisLine(row, x0, x0 + w, reversible);
            std::copy(row.begin(), row.end(), cur.begin() + size_t(y) * w);
        }
        // The low band takes the even absolute coordinates, so its width is ceil((x0 + w) / 2) -
        // ceil(x0 / 2). Five columns from x0 = 1 cover 1 to 5: wl = 3 - 1 = 2 (columns 2 and 4)
        // and wh = 3. At x0 = 0 the same five columns give 3 and 2.
        const int wl = (x0 + w + 1) / 2 - (x0 + 1) / 2, hl = (y0 + h + 1) / 2 - (y0 + 1) / 2;
        const int wh = w - wl, hh = h - hl;
        // Writing restarts at the front on every level. The four bands of a level fill exactly w *
        // h places, which is where the LL band before them lay, so the deepest LL ends up first
        // and the detail bands of the finest level last.
        size_t o = 0;
        auto put = [&](bool highX, bool highY, int bw, int bh) {
            for (int j = 0; j < bh; ++j)
                for (int i = 0; i < bw; ++i) {
                    // The i-th sample of the wanted parity along each axis.
                    int xi = 0, yj = 0;
                    // k counts the columns of the wanted parity and moves on just when the parity
                    // test passes, because && skips the right side otherwise. With x0 = 1, highX
                    // false and i = 1 the scan passes x = 1 (coordinate 2, k = 0) and stops the
                    // search value at x = 3 (coordinate 4).
                    for (int x = 0, k = 0; x < w; ++x)
                        if ((((x0 + x) & 1) == 1) == highX && k++ == i) xi = x;
                    for (int y = 0, k = 0; y < h; ++y)
                        if ((((y0 + y) & 1) == 1) == highY && k++ == j) yj = y;
                    out[o++] = cur[size_t(yj) * w + xi];
                }
        };
        put(false, false, wl, hl);
        put(true, false, wh, hl);
        put(false, true, wl, hh);
        put(true, true, wh, hh);
        // The LL band was put first and without gaps, so it can be copied as it is and becomes the
        // next level's input with a row length of wl.
        std::copy(out.begin(), out.begin() + size_t(wl) * hl, plane.begin());
        w = wl;
        h = hl;
        // The next level's coordinates are the even ones halved, so the origin becomes ceil(x0 /
        // 2): origin 3 goes to 2, then 1, then 1. The parity of the new origin decides again which
        // samples are low, so it has to be carried along.
        x0 = (x0 + 1) / 2;
        y0 = (y0 + 1) / 2;
    }
    return out;
}

// Owns a stretch of device memory for the length of a scope. Kernels receive the bare pointer p,
// so the array has to outlive the work queued on it; the tests synchronise the stream before they
// read an array or let it go.
template <class T>
struct DeviceArray {
    T* p = nullptr;
    size_t n = 0;
    explicit DeviceArray(size_t count) : n(count) {
        // An empty array still asks for one element, so p is a real allocation for any count.
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p), std::max<size_t>(count, 1) * sizeof(T)), cudaSuccess);
    }
    ~DeviceArray() { cudaFree(p); }
    std::vector<T> Get() const {
        std::vector<T> v(n);
        // The caller synchronises cudaStreamPerThread first, because the copy has to see the
        // results of kernels that were queued there.
        cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost);
        return v;
    }
    // The vector's own size decides how much is written, so it must not be longer than the n
    // elements that were allocated.
    void Set(const std::vector<T>& v) { cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice); }
};

// Both bounds are inclusive. The generator is seeded by the caller, mostly from the sizes of the
// case, so a failing case meets the same samples again on the next run.
std::vector<int> Noise(size_t n, int lo, int hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int> v(n);
    for (int& x : v) x = d(rng);
    return v;
}

// w and h are the size of a component, x0 and y0 its absolute origin. The parity of the origin
// decides whether the first column or row is a low or a high sample.
struct DwtCase {
    int w, h, x0, y0, levels;
};

// The list holds the edges of the transform: single samples at even and odd origins, no levels at
// all, one row or one column, lines of 4097 samples in either direction, and more levels than the
// size can be halved, as in 2 x 9 with five levels.
const DwtCase kDwtCases[] = {
    {1, 1, 0, 0, 0},   {1, 1, 0, 0, 3},   {1, 1, 1, 1, 1},   {7, 5, 0, 0, 1},    {5, 3, 1, 0, 2},
    {33, 17, 0, 0, 6}, {33, 17, 1, 1, 3}, {64, 64, 0, 0, 6}, {4097, 3, 0, 0, 2}, {3, 4097, 1, 0, 4},
    {2, 9, 0, 1, 5},   {100, 1, 1, 0, 3}, {1, 100, 0, 1, 2}, {130, 70, 3, 5, 4},
};

// ---- forward wavelet transform ----

TEST(J2kEncoderDwt, Forward53EqualsAnnexFAndInvertsThroughTheDecodersSynthesis) {
    for (const DwtCase& c : kDwtCases) {
        const size_t n = size_t(c.w) * c.h;
        const std::vector<int> src = Noise(n, -2048, 2047, unsigned(c.w * 31 + c.h));
        DeviceArray<int> in(n), out(n);
        in.Set(src);
        // Components at the origin go through the whole-tile entry point and the others through
        // the block form, which takes an origin. Between them the cases exercise both roads
        // against the same reference.
        if (c.x0 == 0 && c.y0 == 0)
            dwt_lifting::ForwardTransformCDF53(in.p, out.p, c.w, c.h, c.levels, cudaStreamPerThread);
        else
            fdwt53_block(in.p, out.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
        ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
        const std::vector<int> got = out.Get();
        const std::vector<int> want = ReferenceDWT(src, c.w, c.h, c.x0, c.y0, c.levels, true);
        ASSERT_EQ(got, want) << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0 << " levels " << c.levels;
        // The decoder's inverse starts from the encoder's own output. Agreement with the reference
        // alone would miss a mistake made alike in both forward transforms; getting src back
        // exactly rules that out for the reversible path.
        std::vector<int> back(n);
        j2k::InverseDWT53(got.data(), c.w, c.h, c.x0, c.y0, c.levels, back.data());
        EXPECT_EQ(back, src) << c.w << "x" << c.h;
    }
}

// At origin (0, 0) the two entry points describe the same problem, so their integers must agree
// exactly. Each gets its own copy of the input, so nothing that one transform does to its source
// can reach the other.
TEST(J2kEncoderDwt, BlockFormAtTheOriginEqualsTheWholeTileForm) {
    const int w = 77, h = 45;
    const std::vector<int> src = Noise(size_t(w) * h, -500, 500, 3);
    DeviceArray<int> a(src.size()), b(src.size()), oa(src.size()), ob(src.size());
    a.Set(src);
    b.Set(src);
    dwt_lifting::ForwardTransformCDF53(a.p, oa.p, w, h, 4, cudaStreamPerThread);
    fdwt53_block(b.p, ob.p, w, h, 0, 0, 4, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    EXPECT_EQ(oa.Get(), ob.Get());
}

// The 9/7 transform works in floating point, so the comparison allows a tolerance instead of
// asking for equal values. It grows with the coefficient: 0.002 around zero and about 0.2 for a
// coefficient of 100. The reference runs the same integers in double precision.
TEST(J2kEncoderDwt, Forward97FollowsADoublePrecisionTranscription) {
    for (const DwtCase& c : kDwtCases) {
        const size_t n = size_t(c.w) * c.h;
        const std::vector<int> ints = Noise(n, -128, 127, unsigned(c.w + 7 * c.h));
        const std::vector<float> src(ints.begin(), ints.end());
        DeviceArray<float> in(n), out(n);
        in.Set(src);
        if (c.x0 == 0 && c.y0 == 0)
            dwt_lifting::ForwardTransformCDF97(in.p, out.p, c.w, c.h, c.levels, cudaStreamPerThread);
        else
            fdwt97_block(in.p, out.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
        const std::vector<float> got = out.Get();
        const std::vector<double> want =
            ReferenceDWT(std::vector<double>(ints.begin(), ints.end()), c.w, c.h, c.x0, c.y0, c.levels, false);
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(got[i], want[i], 2e-3 * (1.0 + std::fabs(want[i])))
                << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0 << " levels " << c.levels << " sample " << i;
    }
}

// The fused CPU pass lifts columns over slabs of rows (each slab repeating a few rows above it)
// and must give every sample bit for bit as the column pass followed by the row pass, at any
// worker count (the slab split follows it).
TEST(J2kEncoderDwt, FusedFormEqualsTheStagedFormBitForBit) {
    // Taller components are added to the common list, so that the split into slabs is also met at
    // 256, 300 and 1111 rows, with odd and even origins.
    std::vector<DwtCase> cases(std::begin(kDwtCases), std::end(kDwtCases));
    cases.push_back({256, 300, 1, 1, 3});
    cases.push_back({97, 1111, 0, 1, 2});
    cases.push_back({301, 257, 0, 0, 1});
    const int previous = cudaCpuWorkerCount();
    for (int workers : {1, 3}) {
        cudaCpuSetWorkerCount(workers);
        for (const DwtCase& c : cases) {
            const size_t n = size_t(c.w) * c.h;
            const std::vector<int> src = Noise(n, -4096, 4095, unsigned(c.w * 13 + c.h));
            DeviceArray<int> a(n), b(n), oa(n), ob(n);
            a.Set(src);
            b.Set(src);
            fdwt53_block(a.p, oa.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
            ForwardTransformFused53(b.p, ob.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
            ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
            ASSERT_EQ(oa.Get(), ob.Get()) << "5/3 " << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0;
            const std::vector<float> fsrc(src.begin(), src.end());
            DeviceArray<float> fa(n), fb(n), foa(n), fob(n);
            fa.Set(fsrc);
            fb.Set(fsrc);
            fdwt97_block(fa.p, foa.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
            ForwardTransformFused97(fb.p, fob.p, c.w, c.h, c.x0, c.y0, c.levels, cudaStreamPerThread);
            ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
            const std::vector<float> ga = foa.Get(), gb = fob.Get();
            // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as numbers
            // but differ here. The fused pass must therefore do the same operations in the same
            // order as the staged one, and not merely come close.
            ASSERT_EQ(std::memcmp(ga.data(), gb.data(), n * sizeof(float)), 0)
                << "9/7 " << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0;
        }
    }
    cudaCpuSetWorkerCount(previous);
}

// Checks the scaling of the two band kinds by themselves, since a wrong factor would shift the
// meaning of the quantisation steps without breaking the lifting.
TEST(J2kEncoderDwt, Forward97BandsHaveUnitGain) {
    // A constant lands in LL unchanged; a row-alternating pattern lands in LH with its amplitude.
    const int w = 32, h = 32;
    std::vector<float> flat(size_t(w) * h, 10.0f), alt(size_t(w) * h);
    // Along x the pattern is constant and passes the row transform as a low band. Along y it
    // changes sign with every row, the highest frequency there is, so all of it goes to the
    // vertical high band.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) alt[size_t(y) * w + x] = (y & 1) ? -10.0f : 10.0f;
    DeviceArray<float> in(flat.size()), out(flat.size());
    in.Set(flat);
    dwt_lifting::ForwardTransformCDF97(in.p, out.p, w, h, 1, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    EXPECT_NEAR(out.Get()[0], 10.0f, 1e-3);
    in.Set(alt);
    dwt_lifting::ForwardTransformCDF97(in.p, out.p, w, h, 1, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    // LH starts after LL (16 x 16) and HL (16 x 16); the high rows are -10 at odd y.
    EXPECT_NEAR(std::fabs(out.Get()[512 + 5]), 10.0f, 1e-3);
}

// ---- quantisation ----

TEST(J2kEncoderQuantization, StepsAndTheirEncodingFollowTheRule) {
    struct Case {
        int depth, levels;
        float quality;
    };
    const Case cases[] = {{8, 5, 1.0f}, {8, 3, 0.3f}, {12, 5, 0.9f}, {16, 6, 0.6f}, {10, 0, 1.1f}, {8, 1, 0.0f}};
    // Rows are the band types LL, HL, LH and HH. LL is indexed by its level and the others by
    // level - 1, since a detail band has no level 0; the trailing 0.0 entries fill up the row and
    // are not reached by the cases.
    const double norms[4][11] = {{1.0, 1.965, 4.177, 8.403, 16.9, 33.84, 67.69, 135.3, 270.6, 540.9, 1081.8},
                                 {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 1098.0, 0.0},
                                 {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 1098.0, 0.0},
                                 {2.08, 3.865, 8.307, 17.18, 34.71, 69.59, 139.3, 278.6, 557.2, 1114.4, 0.0}};
    for (const Case& c : cases) {
        // The floor on quality keeps the division by sqrt(q) finite for the case of quality 0. At
        // depth 8 and one level the step would then be in the thousands and is cut to 2^8 = 256 by
        // the min below, which encodes to exponent 0 and mantissa 0.
        const double q = std::max(double(c.quality), 1e-6), b = c.depth;
        auto step = [&](int type, int level) {
            // At depth 8 and quality 1 the exponent is -3.0 + 4.1 - 1.1 = 0, so the step is 1 /
            // norm. For LL at level 5 that is 1 / 33.84 = 0.02955.
            const double x = (-0.025 * b - 2.8) * q * q * q * q + 0.5125 * b - 1.1;
            return std::min(std::exp(x) / (std::sqrt(q) * norms[type][type == 0 ? level : level - 1]),
                            std::ldexp(1.0, c.depth));
        };
        // Brings the step into [1, 2) and counts the shifts in e, then packs R - e above an 11-bit
        // mantissa that is cut and not rounded. 0.02955 doubled six times is 1.89125, so with R =
        // 8 the exponent is 14 and the mantissa floor(0.89125 * 2048) = 1825.
        auto encode = [&](double s, int R) {
            int e = 0;
            while (s >= 2.0) s /= 2, ++e;
            while (s < 1.0) s *= 2, --e;
            return ((R - e) << 11) | int(std::floor((s - 1.0) * 2048.0));
        };
        // The sequence belongs to the caller and is released with delete[]. It starts with LL and
        // goes on from the deepest level to level 1 with HL, LH and HH, so it has 3 * levels + 1
        // entries; with zero levels just the LL entry is compared.
        uint16_t* qcd = GetStandardQCDSequence(c.levels, c.quality, c.depth);
        EXPECT_NEAR(GetQuantizationStep(c.quality, c.levels, c.levels, SUBBAND_LL, c.depth), step(0, c.levels),
                    1e-5 * step(0, c.levels));
        EXPECT_EQ(qcd[0], encode(step(0, c.levels), c.depth));
        int i = 1;
        for (int l = c.levels; l >= 1; --l)
            for (int t = 1; t <= 3; ++t) EXPECT_EQ(qcd[i++], encode(step(t, l), c.depth)) << l << " " << t;
        delete[] qcd;
    }
    // A step of 1.0 has a zero mantissa and keeps the exponent R = 9, and doubling the step lowers
    // the exponent by one. The third line is the largest float below 2.0, where rounding the
    // mantissa would overflow into the exponent.
    EXPECT_EQ(EncodeQuantizationStep(1.0f, 9), 9 << 11);
    EXPECT_EQ(EncodeQuantizationStep(2.0f, 9), 8 << 11);
    EXPECT_EQ(EncodeQuantizationStep(std::nextafter(2.0f, 0.0f), 9), (9 << 11) | 0x7FF);  // cut, not rounded
    // The reverse direction: exponent 5 against a range of 8 bits means 2^3 = 8, and mantissa 1024
    // of 2048 adds one half, so the step is 12.
    EXPECT_FLOAT_EQ(DecodeQuantizationStep((5 << 11) | 1024, 8), 1.5f * 8.0f);
}

// In the lossless sequence the exponent sits in the upper five bits of a byte: 0x40 is 8, 0x48 is
// 9 and 0x50 is 10. At depth 8 LL therefore has 8, HL and LH one more and HH two more, and two
// levels give 1 + 2 * 3 = 7 bytes.
TEST(J2kEncoderQuantization, LosslessExponentsAndBitPlanes) {
    uint8_t* v = GetStandardQCDSequenceLossless(2, 8);
    const uint8_t want[] = {0x40, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50};
    EXPECT_EQ(std::vector<uint8_t>(v, v + 7), std::vector<uint8_t>(want, want + 7));
    delete[] v;
    // The bit-plane bound is the band's exponent plus one: 8 gives 9 for LL and 10 gives 11 for
    // HH. In the lossy call the exponent comes from the top five bits of the first argument, here
    // 7, and the depth of 8 does not add to it.
    EXPECT_EQ(CalculateKmax(0, SUBBAND_LL, true, 8), 9);
    EXPECT_EQ(CalculateKmax(0, SUBBAND_HL, true, 8), 10);
    EXPECT_EQ(CalculateKmax(0, SUBBAND_LH, true, 8), 10);
    EXPECT_EQ(CalculateKmax(0, SUBBAND_HH, true, 8), 11);
    EXPECT_EQ(CalculateKmax(uint16_t(7 << 11), SUBBAND_HH, false, 8), 8);
}

// The sizing rules of a slot: the published values, and steps or qualities past what can be coded
// (a step that underflowed to 0, a lossy quality of 150) give finite, bounded sizes.
TEST(J2kEncoderQuantization, BitPlaneBoundAndMqBufferSizeStayFinite) {
    EXPECT_EQ(MaxNumberOfBitplanes(true, 1.0f, 16), 19);
    EXPECT_EQ(MaxNumberOfBitplanes(true, 1.0f, 12), 15);
    EXPECT_EQ(MaxNumberOfBitplanes(false, 1.0f, 8), 8);
    // The bound stays within 1 and kMaxMagnitudeBitplanes at both ends. A huge step still leaves
    // one plane, while a step of zero, a negative one or NaN, for which a logarithm has no usable
    // value, takes the upper limit.
    EXPECT_EQ(MaxNumberOfBitplanes(false, 1e6f, 8), 1);
    EXPECT_EQ(MaxNumberOfBitplanes(false, 0.0f, 8), kMaxMagnitudeBitplanes);
    EXPECT_EQ(MaxNumberOfBitplanes(false, -1.0f, 8), kMaxMagnitudeBitplanes);
    EXPECT_EQ(MaxNumberOfBitplanes(false, std::nanf(""), 8), kMaxMagnitudeBitplanes);
    // Lossless sizes grow with the area and the depth and are multiples of 32: 5120 bytes are 1.25
    // per sample of a 64 x 64 block, 7936 at 12 bits are 1.9375 per sample.
    EXPECT_EQ(SelectMQBufferSize(true, 64, 64, 1.0f, 8), 5120);
    EXPECT_EQ(SelectMQBufferSize(true, 64, 64, 1.0f, 12), 7936);
    EXPECT_EQ(SelectMQBufferSize(true, 32, 32, 1.0f, 10), 1760);
    EXPECT_EQ(SelectMQBufferSize(true, 8, 8, 1.0f, 16), 640);
    // Lossy: 32 x ceil(e^p(q) / 32) for 8 bits, p(q) = ((0.3 q + 0.05) q + 0.25) q + 8.4.
    EXPECT_EQ(SelectMQBufferSize(false, 64, 64, 1.0f, 8), 32 * int(std::ceil(std::exp(9.0) / 32.0)));
    for (int side : {8, 16, 32, 64})
        for (int depth : {8, 12, 16})
            for (float q : {3.0f, 4.0f, 150.0f}) {
                // The size formula is exponential in quality, so a quality of 150 would leave the
                // range of int. The checks require a positive multiple of 32 of at most 16 bytes
                // per sample, which is 65536 for a 64 x 64 block.
                const int m = SelectMQBufferSize(false, side, side, q, depth);
                EXPECT_GT(m, 0) << side << " " << depth << " " << q;
                EXPECT_EQ(m % 32, 0);
                EXPECT_LE(m, 16 * side * side) << side << " " << depth << " " << q;
            }
}

TEST(J2kEncoderQuantization, NormTableAgreesWithTheSynthesisBasisFunctions) {
    // Synthesis of one coefficient of a band at some level, in double precision, with the
    // inverse of the encoder's unit-gain scaling; the 2D norm is the product of the 1D ones.
    const double a = -1.586134342059924, b = -0.052980118572961, g = 0.882911075530934, d = 0.443506852043971,
                 K = 1.230174104914001;
    // Undoes AnalysisLine: low samples return to the even places times K, high ones to the odd
    // places times 2 / K, and the lifting steps are subtracted in reverse order, beginning with
    // the even samples.
    auto synth = [&](const std::vector<double>& low, const std::vector<double>& high) {
        const int n = int(low.size() + high.size());
        std::vector<double> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) x[size_t(i)] = (i & 1) ? high[size_t(i / 2)] * 2.0 / K : low[size_t(i / 2)] * K;
        // Reads past the ends are mirrored into x itself. Mirroring keeps the parity (-1 becomes
        // 1, n becomes n - 2), so a pass reads samples that it does not change and may work in
        // place.
        auto at = [&](int i) {
            return x[size_t(Pse(i, 0, n))];
        };
        const double coef[4] = {d, g, b, a};
        for (int s = 0; s < 4; ++s) {
            const int parity = (s % 2 == 0) ? 0 : 1;
            for (int i = 0; i < n; ++i)
                if ((i & 1) == parity) x[size_t(i)] -= coef[s] * (at(i - 1) + at(i + 1));
        }
        return x;
    };
    // Puts a single 1 into the middle of a band, synthesises it up to 1024 samples and takes the
    // root of the summed squares. The middle position keeps the response away from the mirrored
    // ends, which would change its energy. At level 5 the band has 1024 >> 5 = 32 samples, with
    // the 1 at index 16.
    auto norm1d = [&](int level, bool high) {
        const int n = 1024;
        int len = n >> level;
        std::vector<double> band(size_t(len), 0.0);
        band[size_t(len / 2)] = 1.0;
        std::vector<double> zero(size_t(len), 0.0);
        std::vector<double> sig = high ? synth(zero, band) : synth(band, zero);
        // The first synthesis has already undone the band's own level, so level - 1 more follow.
        // In each the signal is the low band and the high band is zero, as no other coefficient
        // contributes.
        for (int l = level - 1; l >= 1; --l) sig = synth(sig, std::vector<double>(sig.size(), 0.0));
        double s = 0;
        for (double v : sig) s += v * v;
        return std::sqrt(s);
    };
    for (int level = 1; level <= 5; ++level) {
        const double lo = norm1d(level, false), hi = norm1d(level, true);
        // A two-dimensional basis function is a column times a row, so its norm is the product: lo
        // * lo for LL, lo * hi for HL and hi * hi for HH. LH has the same product as HL with the
        // axes exchanged. The rounded table has to lie within 2 percent.
        EXPECT_NEAR(kNorms97[SUBBAND_LL][level], lo * lo, 0.02 * lo * lo) << level;
        EXPECT_NEAR(kNorms97[SUBBAND_HL][level - 1], lo * hi, 0.02 * lo * hi) << level;
        EXPECT_NEAR(kNorms97[SUBBAND_HH][level - 1], hi * hi, 0.02 * hi * hi) << level;
    }
}

// The bands of a node share the tile's sample buffer in the order LL, HL, LH, HH. For 5 x 3
// samples at the origin they hold 3 x 2, 2 x 2, 3 x 1 and 2 x 1 samples, which puts HL at 6, LH at
// 10 and HH at 13 and fills all 15 places.
TEST(J2kEncoderQuantization, SubbandTreeFollowsThePackedLayout) {
    Tile tile;
    std::vector<int32_t> samples(5 * 3);
    Subband* root = AllocateSubbandsRecursive(&tile, true, 1.0f, 1, 1, 5, 3, 0, 0, 0, 0, samples.data(), 8);
    ASSERT_EQ(root->type, SUBBAND_NODE);
    const Subband* ll = root->children[0];
    const Subband* hl = root->children[1];
    const Subband* lh = root->children[2];
    const Subband* hh = root->children[3];
    EXPECT_EQ(ll->width * ll->height, 6);
    EXPECT_EQ(hl->samples - samples.data(), 6);
    EXPECT_EQ(lh->samples - samples.data(), 10);
    EXPECT_EQ(hh->samples - samples.data(), 13);
    EXPECT_EQ(hl->width, 2);
    EXPECT_EQ(lh->height, 1);
    EXPECT_EQ(hh->Kmax, 11);
    FreeSubbandsRecursive(root);
    // An odd origin gives HL the extra column.
    root = AllocateSubbandsRecursive(&tile, true, 1.0f, 1, 1, 5, 3, 1, 0, 1, 0, samples.data(), 8);
    EXPECT_EQ(root->children[0]->width, 2);
    EXPECT_EQ(root->children[1]->width, 3);
    FreeSubbandsRecursive(root);
    // With no levels there is nothing to split, so the root itself is the LL leaf and has to be
    // freed like any other tree.
    root = AllocateSubbandsRecursive(&tile, false, 0.7f, 1, 0, 9, 9, 0, 0, 0, 0, samples.data(), 8);
    EXPECT_EQ(root->type, SUBBAND_LL);
    FreeSubbandsRecursive(root);
}

// A higher quality means finer steps, and finer steps mean more bit-planes. CapQuality lowers the
// quality until the finest step can be coded, and leaves a modest value such as 0.5 as it was.
TEST(J2kEncoderQuantization, QualityIsCappedWhereBandsWouldNeedTooManyBitPlanes) {
    for (int depth : {8, 12, 16}) {
        const float capped = CapQuality(150.0f, 5, depth);
        EXPECT_LT(capped, 150.0f);
        const float m = GetMinimumQuantizationStep(capped, 5, depth);
        // At most 20 bit-planes may result. For depth 16 this means -1.414214 * ln(m) <= 4, so the
        // finest step may not fall below about 0.059; at depth 8 there is room down to about
        // 0.0002.
        EXPECT_LE(std::ceil(float(depth) - 1.414214f * std::log(m)), 20.0f);
        // The exponent has five bits in the encoded step, so a value above 31 could not be
        // written.
        EXPECT_LE(EncodeQuantizationStep(m, depth + 1) >> 11, 31);
        EXPECT_FLOAT_EQ(CapQuality(0.5f, 5, depth), 0.5f);
    }
}

// ---- tiling and preprocessing ----

struct SourcePicture {
    lumoSurfaceFormat_t format;
    int w, h;
    std::vector<uint8_t> bytes;  // the surface's bytes (planes one after the other)
    // Distance in bytes from one plane to the next. Single-byte formats are read as interleaved
    // pixels and do not use it.
    uint64_t planeOffset = 0;
    // Sample of channel (memory order) ch at (x, y).
    int At(int ch, int x, int y) const {
        // One-byte formats keep a pixel's channels side by side, so ch is an offset within the
        // pixel. Two-byte formats are read as one plane per channel, so ch selects the plane and x
        // moves by two bytes. The sample is copied out with memcpy because the bytes carry no
        // promise of alignment or type.
        const size_t pitch = GetPitchFromSurface(format, unsigned(w));
        if (GetBytesPerChannelFromSurface(format) == 1)
            return bytes[size_t(y) * pitch + size_t(x) * GetNumberOfChannelsFromSurface(format) + size_t(ch)];
        uint16_t v;
        std::memcpy(&v, &bytes[planeOffset * size_t(ch) + size_t(y) * pitch + size_t(x) * 2], 2);
        return v;
    }
};

SourcePicture MakeSource(lumoSurfaceFormat_t format, int w, int h, unsigned seed) {
    SourcePicture s{format, w, h, {}};
    const size_t pitch = GetPitchFromSurface(format, unsigned(w));
    const int planes = IsPlanarSurface(format) ? 3 : 1;
    s.planeOffset = pitch * size_t(h);
    s.bytes.assign(s.planeOffset * size_t(planes), 0);
    std::mt19937 rng(seed);
    const int bits = int(GetBitsPerChannelFromSurface(format));
    if (GetBytesPerChannelFromSurface(format) == 1) {
        for (auto& b : s.bytes) b = uint8_t(rng());
    } else {
        for (size_t i = 0; i + 1 < s.bytes.size(); i += 2) {
            // Samples are masked to the bits of the format, so a 12-bit source holds 0 to 4095.
            // Larger values would not be valid input, and after the level shift they would leave
            // the range that the references assume.
            const uint16_t v = uint16_t(rng() & ((1u << bits) - 1));
            std::memcpy(&s.bytes[i], &v, 2);
        }
    }
    return s;
}

// The encoder's tile buffers for one picture of one tile.
struct Rig {
    Picture picture;
    // Held by pointer, because a DeviceArray frees its memory when it is destroyed, and copies
    // made by a growing vector would release the buffers still in use. The buffers vector lists
    // the same memory as bare pointers, in the form the preprocessing calls take.
    std::vector<DeviceArray<int32_t>*> arrays;
    std::vector<int*> buffers;
    DeviceArray<uint8_t>* source = nullptr;
    Rig(const SourcePicture& s, int ss[3][2], int codedDepth, int tileW = 0, int tileH = 0) {
        const int comps = int(GetNumberOfChannelsFromSurface(s.format));
        for (int c = 0; c < 4; ++c) {
            // The table has rows for three components; a fourth one, as in BGRX, keeps full
            // resolution. The factors are set before the tiles are laid out, since the component
            // sizes of a tile follow from them.
            picture.subsamplingX[c] = c < 3 ? ss[c][0] : 1;
            picture.subsamplingY[c] = c < 3 ? ss[c][1] : 1;
        }
        // A tile size of 0 stands for the whole picture, so cases that do not care about tiling
        // get a single tile.
        AllocateTiles(&picture, s.format, codedDepth, s.w, s.h, tileW ? tileW : s.w, tileH ? tileH : s.h);
        picture.codedBitDepth = codedDepth;
        picture.sourceBitDepth = int(GetBitsPerChannelFromSurface(s.format));
        source = new DeviceArray<uint8_t>(s.bytes.size());
        source->Set(s.bytes);
        picture.data = source->p;
        picture.planeOffset = s.planeOffset;
        FormatTiles(&picture, s.format, 0);
        // Buffers are sized for the nominal tile, the largest one of the grid. One set thus serves
        // the tiles of a picture one after the other, but it holds the result of the last tile
        // alone, so a test compares before it goes on.
        const size_t n = size_t(picture.tileWidth) * picture.tileHeight;
        // The loop runs to comps inclusive and makes one buffer more than there are components. It
        // is the spare buffer that the pass with the wavelet works in.
        for (int c = 0; c <= comps; ++c) {
            arrays.push_back(new DeviceArray<int32_t>(n));
            buffers.push_back(arrays.back()->p);
        }
    }
    ~Rig() {
        for (auto* a : arrays) delete a;
        delete source;
    }
    // Returns the first count words of the buffer, where the component lies without gaps between
    // its rows. The words are plain integers on the reversible path and the bits of floats on the
    // irreversible one, so callers of the latter copy them into a float.
    std::vector<int32_t> Component(int c, size_t count) const {
        std::vector<int32_t> v = arrays[size_t(c)]->Get();
        v.resize(count);
        return v;
    }
};

int kNoSubsampling[3][2] = {{1, 1}, {1, 1}, {1, 1}};

// Runs its scope with the GPU forms asked for (or not), then goes back.
struct GpuForms {
    // The initialiser runs before the constructor's body, so the old setting is saved before it is
    // changed. The destructor puts it back on any way out of the scope, also when a failed ASSERT
    // returns early.
    int previous = cudaCpuGpuForms();
    explicit GpuForms(bool on) { cudaCpuSetGpuForms(on ? 1 : 0); }
    ~GpuForms() { cudaCpuSetGpuForms(previous); }
};

TEST(J2kEncoderPreprocess, ReversibleColourTransformIsAnnexG2) {
    const SourcePicture s = MakeSource(LUMO_RGB8, 37, 23, 1);
    Rig rig(s, kNoSubsampling, 8);
    PreprocessSetup setup{LUMO_RGB8, true, ColourTransform::Reversible, false, 8};
    PreprocessTileFused(&rig.picture, &rig.picture.tiles[0], rig.buffers.data(), setup, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    for (int c = 0; c < 3; ++c) {
        const std::vector<int32_t> got = rig.Component(c, size_t(s.w) * s.h);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                // The unsigned samples are first moved to a range around zero by subtracting half
                // of the 8-bit range, and the colour transform works on those values.
                const int r = s.At(0, x, y) - 128, g = s.At(1, x, y) - 128, b = s.At(2, x, y) - 128;
                // The luma sum needs the floor and not plain division. Source values 255, 0 and
                // 128 become 127, -128 and 0, the sum is -129, and the floor of -129 / 4 is -33
                // where truncation would give -32. The two differences are exact.
                const int want[3] = {int(FloorDiv(r + 2 * g + b, 4)), b - g, r - g};
                ASSERT_EQ(got[size_t(y) * s.w + x], want[c]) << c << " " << x << "," << y;
            }
    }
}

TEST(J2kEncoderPreprocess, IrreversibleColourTransformIsAnnexG3) {
    const SourcePicture s = MakeSource(LUMO_RGB16, 19, 11, 2);
    const lumoSurfaceFormat_t internal = GetInternalSurfaceFromUser(LUMO_RGB16);
    // The 16-bit picture is built in the internal format that the encoder derives from the user's
    // one, because preprocessing is handed that format and SourcePicture::At reads two-byte
    // samples from planes.
    SourcePicture planar = MakeSource(internal, 19, 11, 2);
    Rig rig(planar, kNoSubsampling, 16);
    PreprocessSetup setup{internal, false, ColourTransform::Irreversible, false, 16};
    PreprocessTileFused(&rig.picture, &rig.picture.tiles[0], rig.buffers.data(), setup, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    const double m[3][3] = {{0.299, 0.587, 0.114}, {-0.16875, -0.33126, 0.5}, {0.5, -0.41869, -0.08131}};
    for (int c = 0; c < 3; ++c) {
        const std::vector<int32_t> bits = rig.Component(c, size_t(planar.w) * planar.h);
        for (size_t i = 0; i < bits.size(); ++i) {
            float got;
            std::memcpy(&got, &bits[i], 4);
            const int x = int(i % size_t(planar.w)), y = int(i / size_t(planar.w));
            double want = 0;
            for (int k = 0; k < 3; ++k) want += m[c][k] * (planar.At(k, x, y) - 32768);
            // The bound is 0.2 percent of half the range, about 65 of 32768. It covers single
            // precision and small differences in the last digits of the matrix, while a swapped
            // channel or a wrong sign would go far beyond it.
            ASSERT_NEAR(got, want, 0.002 * 32768) << c << " " << i;
        }
    }
    (void)s;
}

TEST(J2kEncoderPreprocess, DepthsOrderAndShiftsThroughTheStages) {
    struct Case {
        lumoSurfaceFormat_t format;
        int codedDepth;
        bool reversible;
    };
    const Case cases[] = {{LUMO_I12, 10, true}, {LUMO_I12, 12, true},   {LUMO_I10, 10, false}, {LUMO_I16, 16, true},
                          {LUMO_RGB8, 8, true}, {LUMO_BGRX8, 8, false}, {LUMO_I8, 8, true}};
    for (const Case& c : cases) {
        const SourcePicture s = MakeSource(c.format, 23, 9, unsigned(c.format) + 5);
        Rig rig(s, kNoSubsampling, c.codedDepth);
        PreprocessSetup setup{c.format, c.reversible, ColourTransform::None, false, c.codedDepth};
        PreprocessTileStaged(&rig.picture, &rig.picture.tiles[0], rig.buffers.data(), setup, cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
        // When the coded depth is below the format's own, the lowest bits are dropped before the
        // level shift. A 12-bit sample of 4095 coded at 10 bits becomes 4095 >> 2 = 1023, and
        // minus 512 it is 511.
        const int shift = int(GetBitsPerChannelFromSurface(c.format)) - c.codedDepth;
        const int comps = int(GetNumberOfChannelsFromSurface(c.format));
        for (int comp = 0; comp < comps; ++comp) {
            // BGRX keeps blue first in memory while the components are in the order red, green,
            // blue, so components 0, 1 and 2 read channels 2, 1 and 0. The fourth channel stays in
            // its place.
            const int channel = (c.format == LUMO_BGRX8 && comp != 3) ? 2 - comp : comp;
            const std::vector<int32_t> got = rig.Component(comp, size_t(s.w) * s.h);
            for (size_t i = 0; i < got.size(); ++i) {
                const int want =
                    (s.At(channel, int(i % size_t(s.w)), int(i / size_t(s.w))) >> shift) - (1 << (c.codedDepth - 1));
                if (c.reversible) {
                    ASSERT_EQ(got[i], want) << c.format << " " << comp << " " << i;
                } else {
                    float f;
                    std::memcpy(&f, &got[i], 4);
                    // Exact comparison is right here: without a colour transform the values are
                    // integers of at most 16 bits, which a float holds without rounding.
                    ASSERT_EQ(f, float(want));
                }
            }
        }
    }
}

TEST(J2kEncoderPreprocess, Bgr8EqualsTheSamePictureGivenAsRgb8) {
    SourcePicture bgr = MakeSource(LUMO_BGR8, 21, 13, 9);
    SourcePicture rgb = bgr;
    rgb.format = LUMO_RGB8;
    const size_t pitch = GetPitchFromSurface(LUMO_RGB8, 21);
    // Exchanging the first and third byte of every pixel makes the RGB copy show the same colours
    // as the BGR original, so any difference between the results comes from the handling of the
    // channel order.
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 21; ++x) std::swap(rgb.bytes[y * pitch + x * 3], rgb.bytes[y * pitch + x * 3 + 2]);
    for (bool reversible : {true, false}) {
        Rig a(bgr, kNoSubsampling, 8), b(rgb, kNoSubsampling, 8);
        const ColourTransform t = reversible ? ColourTransform::Reversible : ColourTransform::Irreversible;
        PreprocessSetup sa{LUMO_BGR8, reversible, t, false, 8}, sb{LUMO_RGB8, reversible, t, false, 8};
        PreprocessTileFused(&a.picture, &a.picture.tiles[0], a.buffers.data(), sa, cudaStreamPerThread);
        PreprocessTileFused(&b.picture, &b.picture.tiles[0], b.buffers.data(), sb, cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a.Component(c, 21 * 13), b.Component(c, 21 * 13));
    }
}

TEST(J2kEncoderPreprocess, SubsampledComponentsAreBlockMeansOfCeilSize) {
    struct Case {
        // The members are the chroma factors, the picture size, the tile size (0 for one tile) and
        // the kind of transform. The later members have defaults, so just the cases with another
        // format or with different factors for component 2 need to name them.
        int fx, fy, w, h, tile;
        bool reversible;
        ColourTransform t;
        lumoSurfaceFormat_t format = LUMO_RGB8;
        int fx2 = 0, fy2 = 0;  // component 2's factors when they differ from component 1's
    };
    const lumoSurfaceFormat_t rgb12 = GetInternalSurfaceFromUser(LUMO_RGB12);
    const Case cases[] = {{2, 2, 33, 17, 0, true, ColourTransform::None},
                          {2, 1, 31, 9, 0, false, ColourTransform::None},
                          {2, 2, 33, 17, 0, false, ColourTransform::Irreversible},
                          {2, 2, 29, 15, 0, true, ColourTransform::IrreversibleRounded},
                          {2, 2, 40, 30, 13, true, ColourTransform::None},
                          // Rows longer than one chunk of the pass, tiles starting on odd columns.
                          {2, 2, 600, 9, 0, false, ColourTransform::Irreversible},
                          {2, 2, 613, 13, 269, true, ColourTransform::IrreversibleRounded},
                          // Odd factors (means by division), tiles off the block grid.
                          {3, 3, 50, 40, 0, true, ColourTransform::IrreversibleRounded},
                          {3, 2, 70, 20, 17, false, ColourTransform::Irreversible},
                          // Components of different factors, one band or none holding both.
                          {2, 1, 41, 12, 0, true, ColourTransform::IrreversibleRounded, LUMO_RGB8, 1, 2},
                          {2, 2, 44, 25, 0, false, ColourTransform::Irreversible, LUMO_RGB8, 3, 3},
                          {2, 2, 44, 25, 0, true, ColourTransform::None, LUMO_RGB8, 3, 3},
                          // Samples of two bytes on planes.
                          {2, 2, 301, 11, 0, true, ColourTransform::IrreversibleRounded, rgb12},
                          {2, 1, 37, 10, 16, false, ColourTransform::Irreversible, rgb12}};
    for (const Case& c : cases) {
        // Component 0 stays at full resolution in all of the cases. A zero in fx2 or fy2 takes
        // over the factor of component 1.
        int ss[3][2] = {{1, 1}, {c.fx, c.fy}, {c.fx2 ? c.fx2 : c.fx, c.fy2 ? c.fy2 : c.fy}};
        const int depth = int(GetBitsPerChannelFromSurface(c.format)), half = 1 << (depth - 1);
        const SourcePicture s = MakeSource(c.format, c.w, c.h, unsigned(c.w));
        Rig staged(s, ss, depth, c.tile, c.tile), fused(s, ss, depth, c.tile, c.tile);
        PreprocessSetup setup{c.format, c.reversible, c.t, false, depth};
        for (int ti = 0; ti < staged.picture.tileCount; ++ti) {
            Tile& tile = staged.picture.tiles[ti];
            PreprocessTileStaged(&staged.picture, &tile, staged.buffers.data(), setup, cudaStreamPerThread);
            PreprocessTileFused(&fused.picture, &fused.picture.tiles[ti], fused.buffers.data(), setup,
                                cudaStreamPerThread);
            cudaStreamSynchronize(cudaStreamPerThread);
            for (int comp = 0; comp < 3; ++comp) {
                const int fx = ss[comp][0], fy = ss[comp][1];
                // Component coordinates are picture coordinates divided by the factor and rounded
                // up. A tile of columns 13 to 25 at factor 2 starts at (13 + 1) / 2 = 7 and ends
                // at (26 + 1) / 2 = 13, so it has 6 columns, the first of them averaging columns
                // 14 and 15.
                const int cx0 = (tile.x0 + fx - 1) / fx, cy0 = (tile.y0 + fy - 1) / fy;
                const int cw = (tile.x0 + tile.width + fx - 1) / fx - cx0;
                const int ch = (tile.y0 + tile.height + fy - 1) / fy - cy0;
                ASSERT_EQ(tile.componentWidth[comp], cw);
                ASSERT_EQ(tile.componentHeight[comp], ch);
                const std::vector<int32_t> got = staged.Component(comp, size_t(cw) * ch);
                // The two passes must agree exactly, so checking the staged result against the
                // reference below speaks for the fused one as well.
                ASSERT_EQ(got, fused.Component(comp, size_t(cw) * ch))
                    << "fused pass differs, component " << comp << ", case " << (&c - cases);
                for (int Y = 0; Y < ch; ++Y)
                    for (int X = 0; X < cw; ++X) {
                        // A sample whose transform lies on a rounding tie (single precision
                        // may fall either side) leaves the mean between two sums.
                        double sum = 0, sumLow = 0, sumHigh = 0;
                        int n = 0;
                        for (int y = (cy0 + Y) * fy; y < (cy0 + Y + 1) * fy; ++y)
                            for (int x = (cx0 + X) * fx; x < (cx0 + X + 1) * fx; ++x) {
                                // The mean takes in samples of this tile alone. With tiles of 13
                                // columns the seventh block of the first tile covers columns 12
                                // and 13, and column 13 belongs to the next tile, so just column
                                // 12 counts. The block's first sample lies inside the tile by the
                                // rounding up, so n is at least 1.
                                if (x < tile.x0 || y < tile.y0 || x >= tile.x0 + tile.width ||
                                    y >= tile.y0 + tile.height)
                                    continue;
                                const double r = s.At(0, x, y) - half, g = s.At(1, x, y) - half,
                                             b = s.At(2, x, y) - half;
                                double v = s.At(comp, x, y) - half;
                                if (c.t != ColourTransform::None) {
                                    const double m[3][3] = {{0.299, 0.587, 0.114},
                                                            {-0.1687, -0.3313, 0.5},
                                                            {0.5, -0.4187, -0.0813}};
                                    v = m[comp][0] * r + m[comp][1] * g + m[comp][2] * b;
                                }
                                // Rounds to the nearest integer and clips to the signed range. The
                                // clip is needed for pure blue: with r = g = -128 and b = 127 the
                                // second component is 64 + 63.5 = 127.5, which would round to 128
                                // and is held at 127. e shifts the rounding point a little to
                                // either side of a tie.
                                auto rounded = [&](double e) {
                                    return std::min(half - 1.0, std::max(-double(half), std::floor(v + 0.5 + e)));
                                };
                                // The rounded transform makes an integer of each sample before the
                                // mean is formed, and the mean is rounded again. Rounding just
                                // once at the end would give other values, so the reference
                                // follows both steps.
                                const bool round = c.reversible && c.t != ColourTransform::None;
                                sum += round ? rounded(0) : v;
                                sumLow += round ? rounded(-1e-3) : v;
                                sumHigh += round ? rounded(1e-3) : v;
                                ++n;
                            }
                        const int32_t bits = got[size_t(Y) * cw + X];
                        if (c.reversible) {
                            // Without ties the lower and upper sums are the same and the two
                            // checks pin down one value. With a tie in the block, the results of
                            // either rounding are accepted.
                            ASSERT_GE(bits, int32_t(std::floor(sumLow / n + 0.5))) << comp << " " << X << "," << Y;
                            ASSERT_LE(bits, int32_t(std::floor(sumHigh / n + 0.5))) << comp << " " << X << "," << Y;
                        } else {
                            float f;
                            std::memcpy(&f, &bits, 4);
                            // The tolerance follows the sample range: 0.001 at 8 bits and 0.016 at
                            // 12 bits, where half is 2048.
                            ASSERT_NEAR(f, sum / n, 1e-3 * half / 128) << comp << " " << X << "," << Y;
                        }
                    }
            }
        }
    }
}

TEST(J2kEncoderPreprocess, SubsampledBandsGiveTheSameBytesOnAnyWorkerCount) {
    // Large enough for the fused pass to spread its bands over the device's workers.
    int ss[3][2] = {{1, 1}, {2, 2}, {2, 2}};
    const SourcePicture s = MakeSource(LUMO_RGB8, 1030, 133, 21);
    const int previous = cudaCpuWorkerCount();
    for (bool reversible : {true, false}) {
        const PreprocessSetup setup{LUMO_RGB8, reversible,
                                    reversible ? ColourTransform::IrreversibleRounded : ColourTransform::Irreversible,
                                    false, 8};
        // The staged pass on a single worker is the yardstick, as no split among workers can
        // affect it. The fused pass is then run with 1, 3 and 8 workers on a new Rig each time, so
        // no bytes of an earlier run can hide a band that was left out.
        cudaCpuSetWorkerCount(1);
        Rig staged(s, ss, 8);
        PreprocessTileStaged(&staged.picture, &staged.picture.tiles[0], staged.buffers.data(), setup,
                             cudaStreamPerThread);
        cudaStreamSynchronize(cudaStreamPerThread);
        for (int workers : {1, 3, 8}) {
            cudaCpuSetWorkerCount(workers);
            Rig fused(s, ss, 8);
            PreprocessTileFused(&fused.picture, &fused.picture.tiles[0], fused.buffers.data(), setup,
                                cudaStreamPerThread);
            cudaStreamSynchronize(cudaStreamPerThread);
            const Tile& t = fused.picture.tiles[0];
            for (int c = 0; c < 3; ++c) {
                // Sizes are taken per component: of a 1030 x 133 picture the halved components
                // keep 515 x 67 samples, and the rest of their buffers is not compared.
                const size_t n = size_t(t.componentWidth[c]) * size_t(t.componentHeight[c]);
                ASSERT_EQ(staged.Component(c, n), fused.Component(c, n))
                    << "component " << c << ", " << workers << " workers, reversible " << reversible;
            }
        }
    }
    cudaCpuSetWorkerCount(previous);
}

// The CPU pass that forms the wavelet's first level straight from the source must give every
// component's bands bit for bit as preprocessing followed by the staged wavelet, on any tile
// origin, depth, channel order and worker count.
TEST(J2kEncoderPreprocess, OnePassWithTheWaveletEqualsTheStages) {
    GpuForms off(false);  // the one pass is a CPU road
    struct Case {
        lumoSurfaceFormat_t format;
        int codedDepth;
        bool reversible;
        ColourTransform t;
        int w, h, tile, levels;
    };
    const lumoSurfaceFormat_t rgb12 = GetInternalSurfaceFromUser(LUMO_RGB12);
    // Besides the usual formats the cases hold a single column, a single row, tiles that start at
    // odd coordinates such as 45, 37 and 129, and pictures of a few samples with more levels than
    // they can be halved.
    const Case cases[] = {{LUMO_RGB8, 8, true, ColourTransform::Reversible, 301, 250, 0, 5},
                          {LUMO_RGB8, 8, false, ColourTransform::Irreversible, 301, 250, 0, 5},
                          {LUMO_BGR8, 8, true, ColourTransform::Reversible, 130, 77, 45, 3},
                          {LUMO_BGRX8, 8, false, ColourTransform::None, 70, 33, 0, 2},
                          {LUMO_RGB8, 8, false, ColourTransform::None, 67, 41, 0, 1},
                          {rgb12, 10, true, ColourTransform::Reversible, 90, 61, 37, 4},
                          {rgb12, 12, false, ColourTransform::Irreversible, 57, 300, 0, 6},
                          {LUMO_I16, 16, true, ColourTransform::None, 1, 300, 0, 3},
                          {LUMO_I8, 8, false, ColourTransform::None, 513, 1, 0, 2},
                          {LUMO_I8, 8, true, ColourTransform::None, 400, 300, 129, 4},
                          // Second levels of more than one unit; sizes whose LL bands leave the
                          // spare buffer no room beside the ones before.
                          {LUMO_RGB8, 8, false, ColourTransform::Irreversible, 611, 480, 0, 3},
                          {LUMO_RGB8, 8, true, ColourTransform::Reversible, 3, 3, 0, 3},
                          {LUMO_RGB8, 8, false, ColourTransform::Irreversible, 5, 3, 0, 2}};
    const int previous = cudaCpuWorkerCount();
    for (int workers : {1, 3}) {
        cudaCpuSetWorkerCount(workers);
        for (const Case& c : cases) {
            const SourcePicture s = MakeSource(c.format, c.w, c.h, unsigned(c.w + c.h));
            Rig staged(s, kNoSubsampling, c.codedDepth, c.tile, c.tile),
                fused(s, kNoSubsampling, c.codedDepth, c.tile, c.tile);
            const PreprocessSetup setup{c.format, c.reversible, c.t, false, c.codedDepth};
            const int comps = staged.picture.componentCount;
            for (int ti = 0; ti < staged.picture.tileCount; ++ti) {
                Tile& tile = staged.picture.tiles[ti];
                const size_t n = size_t(tile.width) * size_t(tile.height);
                PreprocessTileStaged(&staged.picture, &tile, staged.buffers.data(), setup, cudaStreamPerThread);
                // The return value tells whether the one pass took the tile. It has to be
                // asserted, because after a refusal the buffers would not hold the bands that are
                // compared below.
                ASSERT_TRUE(PreprocessTransformTileFused(&fused.picture, &fused.picture.tiles[ti], fused.buffers.data(),
                                                         setup, c.levels, cudaStreamPerThread));
                for (int comp = 0; comp < comps; ++comp) {
                    DeviceArray<int32_t> bands(n);
                    // The wavelet gets the tile's origin in the picture, as the parity of the
                    // coordinates decides which samples are low. Nothing is subsampled in this
                    // test, so the tile's own coordinates serve all components.
                    if (c.reversible)
                        fdwt53_block(staged.buffers[size_t(comp)], bands.p, tile.width, tile.height, tile.x0, tile.y0,
                                     c.levels, cudaStreamPerThread);
                    else
                        fdwt97_block(reinterpret_cast<float*>(staged.buffers[size_t(comp)]),
                                     reinterpret_cast<float*>(bands.p), tile.width, tile.height, tile.x0, tile.y0,
                                     c.levels, cudaStreamPerThread);
                    ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
                    // Both sides are compared as 32-bit words on the 9/7 path too, so the floats
                    // must agree to the last bit, including the sign of zero.
                    ASSERT_EQ(bands.Get(), fused.Component(comp, n))
                        << "case " << (&c - cases) << ", tile " << ti << ", component " << comp << ", " << workers
                        << " workers";
                }
            }
        }
    }
    cudaCpuSetWorkerCount(previous);
}

TEST(J2kEncoderPreprocess, AlreadySubsampledPlanesAreReadInTheirLayout) {
    // A 4:2:0 picture of 9 x 5 in an RGB8 surface: plane 0 of 9 x 5 (pitch 9), planes 1 and 2 of
    // 5 x 3 (pitch 5) directly behind it.
    const int w = 9, h = 5;
    // The factors describe the layout of the source here and do not ask for averaging: the fourth
    // setup value says that the planes come already subsampled. The odd sizes round up, 9 to 5 and
    // 5 to 3.
    int ss[3][2] = {{1, 1}, {2, 2}, {2, 2}};
    SourcePicture s = MakeSource(LUMO_RGB8, w, h, 4);
    Rig rig(s, ss, 8);
    PreprocessSetup setup{LUMO_RGB8, true, ColourTransform::None, true, 8};
    PreprocessTileFused(&rig.picture, &rig.picture.tiles[0], rig.buffers.data(), setup, cudaStreamPerThread);
    cudaStreamSynchronize(cudaStreamPerThread);
    const size_t starts[3] = {0, 45, 45 + 15};
    const int widths[3] = {9, 5, 5}, heights[3] = {5, 3, 3};
    for (int c = 0; c < 3; ++c) {
        const std::vector<int32_t> got = rig.Component(c, size_t(widths[c]) * heights[c]);
        // The samples go through the level shift alone, and come from tightly packed planes: plane
        // 1 starts at 9 * 5 = 45 and plane 2 after another 5 * 3 bytes, at 60.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], int(s.bytes[starts[c] + i]) - 128) << c << " " << i;
    }
}

TEST(J2kEncoderTiling, GridTargetsAndLaunchChunks) {
    Picture p;
    AllocateTiles(&p, LUMO_I8, 8, 1000, 600, 512, 512);
    EXPECT_EQ(p.tileCount, 4);
    // The target of 600000 bytes is shared out by area. The picture has 1000 * 600 samples, so a
    // tile gets one byte per sample: 512 * 512 = 262144 for the first and 488 * 88 = 42944 for the
    // last, and the four shares add up to the whole target.
    FormatTiles(&p, LUMO_I8, 600000);
    const int want[4][5] = {{0, 0, 512, 512, 262144},
                            {512, 0, 488, 512, 249856},
                            {0, 512, 512, 88, 45056},
                            {512, 512, 488, 88, 42944}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.tiles[i].index, i);
        EXPECT_EQ(p.tiles[i].x0, want[i][0]);
        EXPECT_EQ(p.tiles[i].y0, want[i][1]);
        EXPECT_EQ(p.tiles[i].width, want[i][2]);
        EXPECT_EQ(p.tiles[i].height, want[i][3]);
        EXPECT_EQ(p.tiles[i].targetSize, want[i][4]);
    }
    // A picture without rows is not an error: laying it out again gives a grid of no tiles,
    // whatever it had before.
    p.height = 0;
    FormatTiles(&p, LUMO_I8, 0);
    EXPECT_EQ(p.tileCount, 0);
}

TEST(J2kEncoderRateAllocation, CountsAndTheOverheadModel) {
    // Each band is cut into code-blocks by itself. Five levels over 64 x 64 samples have 5 * 3 + 1
    // bands, none of them larger than one code-block, so there are 16.
    EXPECT_EQ(CountCodeblocksInTile(64, 64, 0, 0, 5, 64, 64), 16);
    EXPECT_EQ(CountCodeblocksInTile(0, 64, 0, 0, 5, 64, 64), 0);
    // A band 5 wide at x 62 straddles two 64-wide cells: the HL and LL bands of a one-row tile
    // at x 124 (its LH and HH bands have no rows).
    EXPECT_EQ(CountCodeblocksInTile(10, 1, 124, 0, 1, 64, 64), 2 + 2);
    // The maximum is taken over the tiles of the grid: a full 128 x 128 tile without levels has 2
    // x 2 blocks. With tile sizes of 0 the picture is one tile and has 4 x 2 blocks, the partial
    // ones at the edges included.
    EXPECT_EQ(CountMaxCodeblocksInTile(200, 100, 128, 128, 0, 64, 64), 4);
    EXPECT_EQ(CountMaxCodeblocksInTile(200, 100, 0, 0, 0, 64, 64), 8);
    // round(e^(0.877964 + 1.026077 ln 1000) + 262.5) and round(e^0.877964 + 262.5).
    EXPECT_NEAR(ApproximateOverhead(64, 64, 1000, 1), 3143, 1);
    EXPECT_EQ(ApproximateOverhead(64, 64, 1, 1), 265);
    EXPECT_EQ(ApproximateOverhead(8, 8, 1, 1), std::max(200, int(std::lround(std::exp(0.496751) + 282.5))));
}

// The truncation points of coded blocks form a convex hull: slopes fall, no pass lies below the
// hull's chords, lengths rise; selecting by a threshold keeps the points above it.
TEST(J2kEncoderRateAllocation, HullOfCodedBlocksIsConvexAndSelectable) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 12; ++trial) {
        // The shapes run through widths of 8 to 64 and heights of 64, 32 and 16. Together with the
        // noise levels and the sparse blocks, where just every seventh sample is kept, they give
        // hulls of different lengths.
        const int w = 8 << (trial % 4), h = 64 >> (trial % 3);
        std::vector<float> samples(size_t(w) * h);
        std::normal_distribution<float> noise(0.0f, trial % 2 ? 40.0f : 400.0f);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (trial % 3 == 2 && i % 7) ? 0.0f : noise(rng);
        RawCodeblock raw;
        raw.width = w;
        raw.height = h;
        raw.stride = w;
        // For a lossy block the samples are floats carried through an integer pointer; with
        // lossless set to false the coder reads them as such and scales them by the reciprocal of
        // the step.
        raw.samples = reinterpret_cast<const int32_t*>(samples.data());
        raw.type = SubbandType(trial % 4);
        raw.lossless = false;
        raw.reciprocalStep = 1.0f / 0.7f;
        raw.component = trial % 3;
        raw.level = trial % 5;
        Codeblock cb;
        std::vector<uint8_t> mq(size_t(w) * h * 8);
        CodeblockTruncations truncations;
        cb.bytes = mq.data();
        cb.truncations = &truncations;
        Tier1Scratch scratch;
        ASSERT_TRUE(EncodeCodeblock(raw, cb, int(mq.size()), scratch, true));
        const CodeblockTruncations& t = *cb.truncations;
        // Point 0 stands for keeping nothing, with no passes and no bytes. At least one real
        // truncation point has to follow it for the block to be of use to rate allocation.
        ASSERT_GE(t.hullSize, 2) << trial;
        EXPECT_EQ(t.passes[0], 0);
        EXPECT_EQ(t.lengths[0], 0);
        EXPECT_LE(t.passes[t.hullSize - 1], cb.passes);
        EXPECT_LE(t.lengths[t.hullSize - 1], cb.length);
        for (int k = 1; k < t.hullSize; ++k) {
            EXPECT_GT(t.passes[k], t.passes[k - 1]);
            EXPECT_GE(t.lengths[k], t.lengths[k - 1]);
            // The comparison starts at k = 1, so slopes[0] must lie above the first real slope.
            // Strictly falling slopes are what lets a single threshold name one truncation point
            // without doubt.
            EXPECT_LT(t.slopes[k], t.slopes[k - 1]) << trial << " point " << k;
            EXPECT_GT(t.slopes[k], 0.0f);
        }
        // A threshold between two slopes keeps exactly the points above it.
        for (int k = 1; k + 1 < t.hullSize; ++k) {
            // The selection writes the chosen passes and length into the record, so it works on a
            // copy and cb keeps its full codeword for the checks that follow.
            Codeblock copy = cb;
            const float lambda = 0.5f * (t.slopes[k] + t.slopes[k + 1]);
            EXPECT_EQ(PCRD_CalculateTotalSize(&copy, 1, lambda), t.lengths[k]);
            EXPECT_EQ(copy.passes, t.passes[k]);
        }
        Codeblock none = cb;
        // At twice the steepest slope no point is worth its bytes, so the block falls back to
        // point 0. The record must then show no passes, which is checked at the end of the round.
        EXPECT_EQ(PCRD_CalculateTotalSize(&none, 1, 2.0f * t.slopes[1]), 0);
        // The same block into a buffer one byte short of its codeword: flagged, never written past.
        std::vector<uint8_t> small(size_t(cb.length) + 1 + 16, uint8_t(0xA5));
        Codeblock cut;
        cut.bytes = small.data();
        cut.truncations = &truncations;
        EXPECT_FALSE(EncodeCodeblock(raw, cut, cb.length, scratch, true)) << trial;
        EXPECT_EQ(cut.overflow, 1);
        EXPECT_EQ(cut.passes, 0);
        for (size_t i = size_t(cb.length); i < small.size(); ++i) EXPECT_EQ(small[i], 0xA5) << trial << " " << i;
        EXPECT_EQ(none.passes, 0);
    }
}

// The search ends on a threshold that fitted: over a table of shares between the overhead and
// the whole tile, the kept bytes plus the overhead never pass the share, and come within the
// search's tolerance of it.
TEST(J2kEncoderRateAllocation, KeptBytesNeverExceedTheTilesShare) {
    const int count = 48, cw = 32, ch = 32;
    std::mt19937 rng(17);
    // The vectors get their final size at once, because the records keep pointers into them and a
    // later growth would move the memory away.
    std::vector<std::vector<float>> samples(count);
    std::vector<std::vector<uint8_t>> mq(count);
    std::vector<CodeblockTruncations> truncations(count);
    std::vector<Codeblock> coded(count);
    Tier1Scratch scratch;
    for (int i = 0; i < count; ++i) {
        // The noise runs from a deviation of 10 to one of 210 over nine blocks, so the blocks
        // compete with quite different slopes and a threshold cuts them at different depths.
        std::normal_distribution<float> noise(0.0f, 10.0f + 25.0f * float(i % 9));
        samples[size_t(i)].resize(size_t(cw) * ch);
        for (float& v : samples[size_t(i)]) v = noise(rng);
        RawCodeblock raw;
        raw.width = cw;
        raw.height = ch;
        raw.stride = cw;
        raw.samples = reinterpret_cast<const int32_t*>(samples[size_t(i)].data());
        raw.type = SubbandType(i % 4);
        raw.lossless = false;
        raw.reciprocalStep = 1.0f / 0.9f;
        raw.component = i % 3;
        raw.level = i % 4;
        mq[size_t(i)].resize(size_t(cw) * ch * 8);
        coded[size_t(i)].bytes = mq[size_t(i)].data();
        coded[size_t(i)].truncations = &truncations[size_t(i)];
        ASSERT_TRUE(EncodeCodeblock(raw, coded[size_t(i)], int(mq[size_t(i)].size()), scratch, true));
    }
    const int overhead = ApproximateOverhead(cw, ch, count, 3);
    std::vector<Codeblock> records = coded;
    // All real slopes are positive, so a threshold of -1 keeps the last hull point of every block.
    // The sum is the largest size the selection can reach.
    const int full = PCRD_CalculateTotalSize(records.data(), count, -1.0f);
    ASSERT_GT(full, 20000);
    for (int i = 0; i <= 60; ++i) {
        // The shares run from one byte above the overhead, where almost nothing fits, to one byte
        // above the full size, where nothing needs to be cut.
        const int target = overhead + 1 + int(int64_t(full) * i / 60);
        // The optimiser overwrites the passes and lengths, so each share starts again from the
        // coded records.
        records = coded;
        PCRD_Optimize(records.data(), count, count, cw, ch, 3, target, false);
        int kept = 0;
        for (const Codeblock& cb : records) {
            kept += cb.length;
            // The records hold a hull point of their own.
            const CodeblockTruncations& t = *cb.truncations;
            bool onHull = false;
            // A record must hold both numbers of the same hull point. A length that does not
            // belong to its pass count would cut the codeword in the wrong place.
            for (int k = 0; k < t.hullSize; ++k) onHull |= t.passes[k] == cb.passes && t.lengths[k] == cb.length;
            EXPECT_TRUE(onHull) << target;
        }
        EXPECT_LE(kept + overhead, target) << "share " << target << " of " << full + overhead;
        // The lower bound makes sense just where bytes had to be given up. The search may stop
        // short of the share by a tenth of it or by 400 bytes, whichever is more: 2000 bytes for a
        // share of 20000, but 400 for one of 3000.
        if (target < full + overhead) {
            EXPECT_GE(kept + overhead, target - std::max(int(float(target) * 0.1f), 400)) << target;
        }
    }
}

TEST(J2kEncoderRateAllocation, DistortionTablesFollowTheirCurves) {
    // t = 1.5 (bits 11 at and below the bit-plane): significance saves t^2 - 0 = 2.25.
    EXPECT_EQ(Get_MSE_Decrease_SPP(0b1100000, 6), int(2.25 * 8192));
    EXPECT_EQ(Get_MSE_Decrease_SPP(1, 0), 8192);
    // Refinement of t = 1.5 from the midpoint 1.5 saves (0.5)^2 - 0 = 0.25.
    EXPECT_EQ(Get_MSE_Decrease_MRP(0b1100000, 6), int(0.25 * 8192));
    EXPECT_EQ(Get_MSE_Decrease_MRP(2, 0), 8192);
    // Weighted: (2^p x weight x norm x step)^2 / 8192 per unit.
    const float g = 4.0f * 1.732f * 1.965f * 0.5f;
    EXPECT_NEAR(Get_Weighted_MSE_Decrease(8192, 0, 1, SUBBAND_LL, 2, false, 2.0f), g * g, 1e-3 * g * g);
}

// Gathering packs the leading byte and the kept bytes of every block that keeps passes; each
// record finds its own bytes through its offset, whatever came before it in the stretch. The records,
// their MQ buffers and the stretch lie in managed memory, which the kernels may read and the test
// may look at.
TEST(J2kEncoderGathering, KeptBytesLieWhereTheRecordsSay) {
    struct Managed {
        void* p = nullptr;
        explicit Managed(size_t bytes) { EXPECT_EQ(cudaMallocManaged(&p, bytes), cudaSuccess); }
        ~Managed() { cudaFree(p); }
    };
    // Each block has 12 bytes of MQ buffer. The output has 9 bytes in front of the stretch and 5
    // behind it, which are filled with a pattern and must stay as they are.
    Managed recordMemory(5 * sizeof(Codeblock)), mqMemory(5 * 12), outMemory(9 + 17 + 5), tightMemory(16);
    Codeblock* records = static_cast<Codeblock*>(recordMemory.p);
    uint8_t* mq = static_cast<uint8_t*>(mqMemory.p);
    const int kept[5] = {3, 0, 1, 7, 2};
    for (int i = 0; i < 5; ++i) {
        // The memory comes raw from the allocator, so each record is constructed in place before
        // its members are set.
        new (&records[i]) Codeblock();
        records[i].passes = kept[i] > 0 ? i + 1 : 0;
        records[i].length = kept[i];
        mq[12 * i] = 0;
        // Every payload byte is unique: 16 * i names the block, and m stays below 12 and so never
        // reaches into the next block's range. A byte copied from the wrong block or position
        // cannot pass by chance.
        for (int m = 1; m < 12; ++m) mq[12 * i + m] = uint8_t(16 * i + m);
        records[i].bytes = mq + 12 * i;
    }
    records[1].bytes = nullptr;  // keeps no pass: nothing is read of it
    uint8_t* out = static_cast<uint8_t*>(outMemory.p);  // an earlier tile's stretch stays as it was
    std::memset(out, 0xEE, 9 + 17 + 5);
    DeviceArray<unsigned long long> counters(2);
    uint64_t needed = 0;
    const int64_t n = Gather(records, 5, out + 9, 17, counters.p, &needed);
    // The four blocks that keep passes bring 3 + 1 + 7 + 2 = 13 bytes and one leading byte each,
    // 17 in total. The stretch was given exactly that room, so this is also the case of a perfect
    // fit.
    EXPECT_EQ(n, 3 + 1 + 7 + 2 + 4);
    EXPECT_EQ(needed, uint64_t(n));
    const void* kernel = nullptr;
    dim3 grid, block;
    size_t shared = 0;
    ASSERT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
    EXPECT_EQ(grid.x, 1u);
    EXPECT_EQ(block.x, 256u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], 0xEE);
    for (int i = 9 + 17; i < 9 + 17 + 5; ++i) EXPECT_EQ(out[i], 0xEE);
    for (int i = 0; i < 5; ++i) {
        if (kept[i] == 0) continue;
        const uint8_t* at = out + 9 + records[i].offset;
        EXPECT_EQ(at[0], 0) << i;  // the leading byte
        for (int m = 1; m <= kept[i]; ++m) EXPECT_EQ(at[m], uint8_t(16 * i + m)) << i;
    }
    // One byte less room: nothing is written and the call says so.
    for (int i = 0; i < 5; ++i) records[i].bytes = kept[i] > 0 ? mq + 12 * i : nullptr;
    uint8_t* tight = static_cast<uint8_t*>(tightMemory.p);
    std::memset(tight, 0xEE, 16);
    EXPECT_EQ(Gather(records, 5, tight, 16, counters.p, &needed), -1);
    // The needed size is reported on failure too, so a caller can tell how much room would have
    // been enough.
    EXPECT_EQ(needed, 17u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(tight[i], 0xEE);
}

// The coded depth comes from the format's bits per channel, capped by outputBitDepth; no format
// reachable through the exported calls gives 0 or more than 16 with 1 or 2 bytes per channel,
// so the engine is driven directly here.
TEST(J2kEncoderEngine, CodedDepthOutsideOneToSixteenIsAnUnsupportedSurface) {
    std::vector<unsigned char> memory(16 * 16 * 3 * 2);
    // Sources of one and two bytes a sample: a plan reads the samples of its own width.
    lumoDeviceSurfaceBuffer_t source8(16, 16, LUMO_RGB8), source16(16, 16, LUMO_RGB16);
    source8.SetExternalPointer(LUMO_RGB8, memory.data(), 16 * 3, 16, 16);
    source16.SetExternalPointer(LUMO_RGB16, memory.data(), 16 * 3 * 2, 16, 16);
    struct Case {
        const char* what;
        lumoSurfaceFormat_t format;
        uint32_t bytesPerChannel;
        int32_t outputBitDepth;
        lumoStatus_t status;
        lumoDeviceSurfaceBuffer_t* source = nullptr;  // null: the source of the plan's sample width
    };
    const Case cases[] = {
        {"8 bits", LUMO_RGB8, 1, 0, LUMO_OK},
        {"16 bits", LUMO_RGB16, 2, 0, LUMO_OK},
        {"32 bits in 2 bytes", LUMO_C3X32, 2, 0, LUMO_UNSUPPORTED_SURFACE},
        {"32 bits capped at 17", LUMO_C3X32, 2, 17, LUMO_UNSUPPORTED_SURFACE},
        {"32 bits in 4 bytes", LUMO_C3X32, 4, 0, LUMO_INVALID_VALUE},
        {"no bits", lumoSurfaceFormat_t(99), 1, 0, LUMO_UNSUPPORTED_SURFACE},
        {"no bits, a cap of 8", lumoSurfaceFormat_t(99), 1, 8, LUMO_UNSUPPORTED_SURFACE},
        // Other sample bytes than the source's would read past its rows.
        {"16 bits from 8-bit samples", LUMO_RGB16, 2, 0, LUMO_UNSUPPORTED_SURFACE, &source8},
    };
    for (const Case& c : cases) {
        lumoEncoderJ2kStaticParameters_t p{};
        p.lossless = true;
        p.dwtLevels = 2;
        p.codeblockWidth = p.codeblockHeight = 32;
        p.maxQuality = 1.0f;
        p.outputBitDepth = c.outputBitDepth;
        p.ss1_x = p.ss1_y = p.ss2_x = p.ss2_y = p.ss3_x = p.ss3_y = 1;
        // A case may name its source, as the last one does to pair 16-bit samples with an 8-bit
        // surface. Otherwise the source follows the sample width, so that a mismatch of widths is
        // not what the case fails on.
        lumoDeviceSurfaceBuffer_t* source = c.source ? c.source : c.bytesPerChannel == 1 ? &source8 : &source16;
        lumoStatus_t status = LUMO_OK;
        try {
            // Building the engine is the whole test: the depth is checked in the constructor,
            // which reports a refusal by throwing. When nothing is thrown the status keeps its
            // initial LUMO_OK.
            Encoder_J2K engine(&p, c.format, 16, 16, 1, c.bytesPerChannel, 3, source);
        } catch (const lumoException& e) {
            status = e.GetStatus();
        }
        EXPECT_EQ(status, c.status) << c.what;
    }
}

// Codewords longer than their planned MQ buffers are coded again into side buffers: a plan
// whose MQ buffers hold 32 bytes per code-block (every codeword of noise passes that) gives the
// same codestream as the planned size, with several tile groups and with rate allocation.
TEST(J2kEncoderEngine, CodewordsPastTheirMqBuffersLoseNoByte) {
    const int w = 152, h = 100;  // rows of a multiple of 4 bytes, as the surfaces keep them
    std::vector<unsigned char> memory(size_t(w) * h * 3);
    std::mt19937 rng(17);
    for (auto& b : memory) b = uint8_t(rng());
    // The source lies in device memory, where the engine's kernels read it.
    DeviceArray<unsigned char> image(memory.size());
    image.Set(memory);
    lumoDeviceSurfaceBuffer_t source(w, h, LUMO_RGB8);
    source.SetExternalPointer(LUMO_RGB8, image.p, w * 3, w, h);
    for (const bool lossless : {true, false}) {
        lumoEncoderJ2kStaticParameters_t p{};
        p.lossless = lossless;
        p.dwtLevels = 3;
        p.codeblockWidth = p.codeblockHeight = 32;
        p.maxQuality = 1.0f;
        // Tiles of 64 x 48 cut the 152 x 100 picture into 3 x 3, with narrower and lower ones at
        // the right and bottom edges.
        p.tileWidth = 64;
        p.tileHeight = 48;
        p.ss1_x = p.ss1_y = p.ss2_x = p.ss2_y = p.ss3_x = p.ss3_y = 1;
        auto encode = [&](int mqBytes, int64_t target) {
            // Each encode builds its own engine, so the shrunken buffer size of one run cannot
            // reach another.
            Encoder_J2K engine(&p, LUMO_RGB8, w, h, 1, 1, 3, &source);
            SlotMemory& slot = engine.Memory()->Slot(0);
            EXPECT_GT(slot.tilesHeld, 1);
            // M is the room for a code-block's codeword in the slot. Lowering it after the plan
            // was made forces the overflow road, while 0 leaves the planned size.
            if (mqBytes > 0) slot.M = mqBytes;
            // Six bytes per pixel are twice the raw picture, enough for noise that does not
            // compress. A truncated stream would make the comparison worthless, so this is checked
            // after the call.
            std::vector<unsigned char> out(size_t(w) * h * 6);
            lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
            lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, target, nullptr};
            lumoEncoderJ2kReport_t report{};
            engine.Transform(&d, w, h, &o, &report);
            EXPECT_FALSE(o.truncated);
            out.resize(o.streamSize);
            return out;
        };
        // The targets are no limit and 152 * 100 / 2 = 7600 bytes, a sixth of the raw picture,
        // where rate allocation must drop passes. There the blocks coded again must also bring the
        // same truncation points, or other passes would be kept.
        for (const int64_t target : {int64_t(0), int64_t(w * h / 2)}) {
            const std::vector<unsigned char> planned = encode(0, target);
            EXPECT_EQ(encode(32, target), planned) << (lossless ? "lossless" : "9/7") << " target " << target;
        }
    }
}

}  // namespace

// ---- GPU forms in CUDA's execution model ----

struct LaunchShape {
    unsigned gx, gy, bx;
};

// Reads the shape of the latest launch, so it has to be called before any other kernel starts.
// shared begins at 1 so that the check for 0 fails if the call does not fill it in.
LaunchShape LastLaunch() {
    const void* kernel = nullptr;
    dim3 grid, block;
    size_t shared = 1;
    EXPECT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
    EXPECT_EQ(shared, 0u);
    EXPECT_EQ(grid.z, 1u);
    EXPECT_EQ(block.y * block.z, 1u);
    return {grid.x, grid.y, block.x};
}

// One level of each size runs at the launch the plan gives it: components at the picture origin
// in 64-column strips (steps of 8 rows for 5/3, 6 for 9/7, at most 15 blocks high), others in
// regions of 52 x 32 or 84 x 24 samples by max(w, h) + 4 or + 8 threads, at most 56 or 92.
TEST(J2kEncoderGpuForms, WaveletLevelsRunAtTheirLaunchConfiguration) {
    GpuForms on(true);
    struct Case {
        int w, h, x0, y0;
        bool lossless;
        LaunchShape want;
    };
    // 960 x 540 at the origin takes 960 / 64 = 15 strips. Its 540 rows are 68 steps of 8; with at
    // most 15 blocks a block must take 5 steps, and 68 / 5 rounds up to 14. The 100 x 70 component
    // at x 1 takes 2 x 3 regions of 52 x 32, and its 100 + 4 threads are held at 56.
    const Case cases[] = {{1920, 1080, 0, 0, true, {30, 15, 64}}, {960, 540, 0, 0, true, {15, 14, 64}},
                          {480, 270, 0, 0, true, {8, 12, 64}},    {1920, 1080, 0, 0, false, {30, 15, 64}},
                          {1, 1, 0, 0, true, {1, 1, 64}},         {100, 70, 1, 0, true, {2, 3, 56}},
                          {30, 10, 1, 1, false, {1, 1, 38}},      {1, 1, 1, 1, true, {1, 1, 5}},
                          {500, 30, 3, 0, false, {6, 2, 92}}};
    for (const Case& c : cases) {
        const size_t n = size_t(c.w) * c.h;
        const std::vector<int> src = Noise(n, -128, 127, unsigned(c.w + c.h));
        DeviceArray<int> in(n), out(n), fin(n), fout(n);
        in.Set(src);
        if (c.lossless) {
            if (c.x0 == 0 && c.y0 == 0)
                dwt_lifting::ForwardTransformCDF53(in.p, out.p, c.w, c.h, 1, cudaStreamPerThread);
            else
                fdwt53_block(in.p, out.p, c.w, c.h, c.x0, c.y0, 1, cudaStreamPerThread);
        } else {
            std::vector<float> f(src.begin(), src.end());
            // From here on src holds the bits of the floats, so the integer arrays can carry the
            // 9/7 input too, and the CPU road further down is given the same words through fin.
            std::memcpy(const_cast<int*>(src.data()), f.data(), n * 4);
            in.Set(src);
            float* i = reinterpret_cast<float*>(in.p);
            float* o = reinterpret_cast<float*>(out.p);
            if (c.x0 == 0 && c.y0 == 0)
                dwt_lifting::ForwardTransformCDF97(i, o, c.w, c.h, 1, cudaStreamPerThread);
            else
                fdwt97_block(i, o, c.w, c.h, c.x0, c.y0, 1, cudaStreamPerThread);
        }
        // The shape is read before the CPU road runs, since that may launch kernels of its own and
        // replace the record.
        const LaunchShape got = LastLaunch();
        EXPECT_EQ(got.gx, c.want.gx) << c.w << "x" << c.h;
        EXPECT_EQ(got.gy, c.want.gy) << c.w << "x" << c.h;
        EXPECT_EQ(got.bx, c.want.bx) << c.w << "x" << c.h;
        // The same coefficients as the CPU road.
        fin.Set(src);
        {
            // The inner object turns the GPU forms off for the reference run and, at the closing
            // brace, back to the setting made by the outer one.
            GpuForms off(false);
            if (c.lossless)
                ForwardTransformFused53(fin.p, fout.p, c.w, c.h, c.x0, c.y0, 1, cudaStreamPerThread);
            else
                ForwardTransformFused97(reinterpret_cast<float*>(fin.p), reinterpret_cast<float*>(fout.p), c.w, c.h,
                                        c.x0, c.y0, 1, cudaStreamPerThread);
        }
        ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
        ASSERT_EQ(out.Get(), fout.Get()) << c.w << "x" << c.h << " at " << c.x0 << "," << c.y0;
    }
}

// The GPU form of preprocessing writes the CPU road's bytes: level shift with and without a
// depth shift, RCT, ICT and its rounded form, channel orders, planes of two bytes, subsampled
// components (means after the transform) and already-subsampled planes, tiles off the origin;
// each launch a thread per output sample in blocks of 256.
TEST(J2kEncoderGpuForms, PreprocessingEqualsTheCpuRoad) {
    struct Case {
        lumoSurfaceFormat_t format;
        int codedDepth;
        bool reversible;
        ColourTransform t;
        int w, h, tile;
        int fx, fy;  // chroma factors
        bool alreadySubsampled;
    };
    const lumoSurfaceFormat_t rgb12 = GetInternalSurfaceFromUser(LUMO_RGB12);
    const Case cases[] = {{LUMO_RGB8, 8, true, ColourTransform::Reversible, 301, 250, 0, 1, 1, false},
                          {LUMO_RGB8, 8, false, ColourTransform::Irreversible, 77, 45, 30, 1, 1, false},
                          {LUMO_BGR8, 8, true, ColourTransform::Reversible, 33, 17, 0, 1, 1, false},
                          {LUMO_BGRX8, 8, false, ColourTransform::None, 70, 33, 0, 1, 1, false},
                          {rgb12, 10, true, ColourTransform::Reversible, 90, 61, 37, 1, 1, false},
                          {rgb12, 12, false, ColourTransform::Irreversible, 57, 30, 0, 1, 1, false},
                          {LUMO_I16, 16, true, ColourTransform::None, 1, 300, 0, 1, 1, false},
                          {LUMO_I8, 8, false, ColourTransform::None, 1, 1, 0, 1, 1, false},
                          {LUMO_I8, 8, true, ColourTransform::None, 513, 3, 129, 1, 1, false},
                          {LUMO_RGB8, 8, true, ColourTransform::IrreversibleRounded, 613, 13, 269, 2, 2, false},
                          {LUMO_RGB8, 8, false, ColourTransform::Irreversible, 31, 9, 0, 2, 1, false},
                          {LUMO_RGB8, 8, true, ColourTransform::None, 50, 40, 17, 3, 3, false},
                          {rgb12, 12, false, ColourTransform::Irreversible, 37, 10, 16, 2, 1, false},
                          {LUMO_RGB8, 8, true, ColourTransform::None, 9, 5, 0, 2, 2, true},
                          {LUMO_RGB8, 8, false, ColourTransform::None, 9, 5, 0, 2, 2, true}};
    for (const Case& c : cases) {
        int ss[3][2] = {{1, 1}, {c.fx, c.fy}, {c.fx, c.fy}};
        const SourcePicture s = MakeSource(c.format, c.w, c.h, unsigned(c.w * 5 + c.h));
        // Both rigs start from the same source and tiling, and each has its own buffers, so the
        // two roads cannot read each other's results.
        Rig gpu(s, ss, c.codedDepth, c.tile, c.tile), cpu(s, ss, c.codedDepth, c.tile, c.tile);
        const PreprocessSetup setup{c.format, c.reversible, c.t, c.alreadySubsampled, c.codedDepth};
        const int comps = gpu.picture.componentCount;
        for (int ti = 0; ti < gpu.picture.tileCount; ++ti) {
            Tile& tile = gpu.picture.tiles[ti];
            {
                GpuForms on(true);
                PreprocessTileFused(&gpu.picture, &tile, gpu.buffers.data(), setup, cudaStreamPerThread);
                // Components are launched one after the other, so the latest launch belongs to the
                // last of them, and its size, subsampled or not, gives the expected grid.
                const int last = comps - 1;
                const size_t samples = size_t(tile.componentWidth[last]) * size_t(tile.componentHeight[last]);
                const LaunchShape got = LastLaunch();
                // One thread handles one output sample, and the last block may be partly idle: 301
                // x 250 = 75250 samples need 294 blocks of 256.
                EXPECT_EQ(got.gx, unsigned((samples + 255) / 256)) << "case " << (&c - cases);
                EXPECT_EQ(got.gy, 1u);
                EXPECT_EQ(got.bx, 256u);
            }
            {
                GpuForms off(false);
                PreprocessTileFused(&cpu.picture, &cpu.picture.tiles[ti], cpu.buffers.data(), setup,
                                    cudaStreamPerThread);
            }
            ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
            for (int comp = 0; comp < comps; ++comp) {
                const size_t n = size_t(tile.componentWidth[comp]) * size_t(tile.componentHeight[comp]);
                // The words are compared as they are, so the irreversible cases also ask for equal
                // bits and not for nearly equal floats.
                ASSERT_EQ(gpu.Component(comp, n), cpu.Component(comp, n))
                    << "case " << (&c - cases) << ", tile " << ti << ", component " << comp;
            }
        }
    }
}
