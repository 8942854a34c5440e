// Reconstruction.cpp - synthesis filters, the whole-plane inverse transform and the bit depths
// after a component transform
#include "Reconstruction.h"

#include <cmath>

#include "Image.h"
#include "J2kExceptions.h"

namespace j2k {

const char* QuantizationToString(int style) {
    switch (style) {
        case 0:
            return "NoQuantization";
        case 1:
            return "ScalarDerived";
        case 2:
            return "ScalarExpounded";
        default:
            return "Unknown";
    }
}

ASynthesisFilter* ASynthesisFilter::CreateFilter(int waveletType) {
    if (waveletType == 0) return new SynthesisFilterCDF97();
    if (waveletType == 1) return new SynthesisFilterCDF53();
    throw JP2Exception("Invalid wavelet type");
}

namespace {
// Whole-sample symmetric extension of an index into [0, n).
inline int Mirror(int i, int n) {
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}
}  // namespace

void SynthesisFilterCDF53::Synthesize(const int* low, int lowCount, int lowStep, const int* high, int highCount,
                                      int highStep, int* out, int outStep, int parity) {
    const int n = lowCount + highCount;
    if (n <= 0) return;
    if (n == 1) {
        out[0] = parity == 0 ? low[0] : high[0] >> 1;
        return;
    }
    // Interleave into the output, then lift in place on coordinates (i + parity).
    std::vector<int> x(static_cast<size_t>(n));
    int li = 0, hi = 0;
    for (int i = 0; i < n; ++i) x[size_t(i)] = ((i + parity) & 1) == 0 ? low[lowStep * li++] : high[highStep * hi++];
    auto at = [&](int i) { return x[size_t(Mirror(i, n))]; };
    for (int i = 0; i < n; ++i)
        if (((i + parity) & 1) == 0) x[size_t(i)] -= (at(i - 1) + at(i + 1) + 2) >> 2;
    for (int i = 0; i < n; ++i)
        if (((i + parity) & 1) == 1) x[size_t(i)] += (at(i - 1) + at(i + 1)) >> 1;
    for (int i = 0; i < n; ++i) out[outStep * i] = x[size_t(i)];
}

void SynthesisFilterCDF97::Synthesize(const float* low, int lowCount, int lowStep, const float* high, int highCount,
                                      int highStep, float* out, int outStep, int parity) {
    const int n = lowCount + highCount;
    if (n <= 0) return;
    if (n == 1) {
        out[0] = parity == 0 ? low[0] : high[0] * 0.5f;
        return;
    }
    std::vector<float> x(static_cast<size_t>(n));
    int li = 0, hi = 0;
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = ((i + parity) & 1) == 0 ? low[lowStep * li++] * K : high[highStep * hi++] * invK;
    auto at = [&](int i) { return x[size_t(Mirror(i, n))]; };
    auto step = [&](int phase, float c) {
        for (int i = 0; i < n; ++i)
            if (((i + parity) & 1) == phase) x[size_t(i)] -= c * (at(i - 1) + at(i + 1));
    };
    step(0, delta);
    step(1, gamma);
    step(0, beta);
    step(1, alpha);
    for (int i = 0; i < n; ++i) out[outStep * i] = x[size_t(i)];
}

namespace {
template <class T, class F>
void InverseDWT(const T* packed, int w, int h, int x0, int y0, int levels, T* out, F synth) {
    // Level sizes and origins from the top down: W[l], X[l] at l decompositions kept.
    std::vector<int> W(size_t(levels) + 1), H(size_t(levels) + 1), X(size_t(levels) + 1), Y(size_t(levels) + 1);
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
    std::vector<T> cur(size_t(w) * size_t(h)), tmp(size_t(w) * size_t(h));
    size_t offset = size_t(W[0]) * size_t(H[0]);
    for (size_t i = 0; i < offset; ++i) cur[i] = packed[i];
    for (int l = 1; l <= levels; ++l) {
        const int wl = W[size_t(l)], hl = H[size_t(l)], lw = W[size_t(l) - 1], lh = H[size_t(l) - 1];
        const int hw = wl - lw, hh = hl - lh;
        const T* HL = packed + offset;
        offset += size_t(hw) * size_t(lh);
        const T* LH = packed + offset;
        offset += size_t(lw) * size_t(hh);
        const T* HHb = packed + offset;
        offset += size_t(hw) * size_t(hh);
        const int px = X[size_t(l)] & 1, py = Y[size_t(l)] & 1;
        // Rows: the low rows (LL | HL) and the high rows (LH | HH), each synthesised across.
        std::vector<T> rows(size_t(wl) * size_t(hl));
        for (int y = 0; y < lh; ++y)
            synth(cur.data() + size_t(y) * size_t(lw), lw, 1, HL + size_t(y) * size_t(hw), hw, 1,
                  rows.data() + size_t(y) * size_t(wl), 1, px);
        for (int y = 0; y < hh; ++y)
            synth(LH + size_t(y) * size_t(lw), lw, 1, HHb + size_t(y) * size_t(hw), hw, 1,
                  rows.data() + size_t(lh + y) * size_t(wl), 1, px);
        // Columns: low rows first, high rows after.
        for (int x = 0; x < wl; ++x)
            synth(rows.data() + x, lh, wl, rows.data() + size_t(lh) * size_t(wl) + x, hh, wl, tmp.data() + x, wl, py);
        cur.swap(tmp);
    }
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) out[i] = cur[i];
}
}  // namespace

void InverseDWT53(const int* packed, int w, int h, int x0, int y0, int levels, int* out) {
    InverseDWT<int>(packed, w, h, x0, y0, levels, out, SynthesisFilterCDF53::Synthesize);
}

void InverseDWT97(const float* packed, int w, int h, int x0, int y0, int levels, float* out) {
    InverseDWT<float>(packed, w, h, x0, y0, levels, out, SynthesisFilterCDF97::Synthesize);
}

std::vector<int> InverseMCT::CalculateMixedBitDepths(std::vector<int>& b, int mct) {
    if (b.size() < 3) {
        if (mct == 0) return b;
        throw JP2Exception("Invalid number of components for MCT");
    }
    if (mct == 0) return b;
    std::vector<int> r(b.size(), 0);
    auto p = [](int bits) { return std::ldexp(1.0, bits); };
    // Bit length of a positive value (the sums exceed 32 bits for deep components).
    auto bitsOf = [](double v) -> int {
        if (v < 1.0) throw "Non-positive argument in CeilLog2Int";
        const unsigned long long x = (unsigned long long)v;
        int n = 0;
        for (unsigned long long t = x; t; t >>= 1) ++n;
        return n;
    };
    if (mct == 1) {
        r[0] = bitsOf(p(b[0]) + 2 * p(b[1]) + p(b[2]) - 1) - 2;
        r[1] = bitsOf(p(b[2]) + p(b[1]) - 1);
        r[2] = bitsOf(p(b[0]) + p(b[1]) - 1);
    } else if (mct == 2) {
        r[0] = bitsOf((std::floor(0.299072 * p(b[0]) + 0.586914 * p(b[1]) + 0.114014 * p(b[2])) - 1));
        r[1] = bitsOf((std::floor(0.168701 * p(b[0]) + 0.331299 * p(b[1]) + 0.5 * p(b[2])) - 1));
        r[2] = bitsOf((std::floor(0.5 * p(b[0]) + 0.418701 * p(b[1]) + 0.081299 * p(b[2])) - 1));
    } else {
        return r;
    }
    for (size_t i = 3; i < b.size(); ++i) r[i] = b[i];
    return r;
}

}  // namespace j2k
