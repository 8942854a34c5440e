// Reconstruction.cpp - synthesis filters, the whole-plane inverse transform and the bit depths
// after a component transform
#include "Reconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    auto at = [&](int i) {
        return x[size_t(Mirror(i, n))];
    };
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
    auto at = [&](int i) {
        return x[size_t(Mirror(i, n))];
    };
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
    auto p = [](int bits) {
        return std::ldexp(1.0, bits);
    };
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

// ---- sample blocks: dequantisation, region-of-interest de-scaling, component transforms ----

float Dequantizer::StepSize(Image* image, int tile, int component, const Subband* subband) {
    const TileComponent& tc = *image->tileComponents[tile][component];
    if (tc.quantizationStyle == 0 || !tc.quantization) return 1.0f;
    const QuantizationParameters& q = *tc.quantization;
    const int R = image->GetNominalRangeBits(tile)[size_t(component)] + subband->gain;
    if (tc.quantizationStyle == 1) {
        // Derived: the exponent grows by one per level below the band (E-5).
        if (q.stepSizes.empty() || q.stepSizes[0].empty()) throw JP2Exception("Quantization values are missing");
        const int levels = std::max(tc.decompositionLevels, 0);
        return std::ldexp(q.stepSizes[0][0], R + levels - subband->depth);
    }
    const size_t r = size_t(subband->resolution), b = size_t(subband->path);
    if (r >= q.stepSizes.size() || b >= q.stepSizes[r].size())
        throw JP2Exception("Quantization values do not cover the decomposition levels");
    return std::ldexp(q.stepSizes[r][b], R);
}

void Dequantizer::Process(Image* image, int tile, int component, Subband* subband, DataBlock<int>* block) {
    const TileComponent& tc = *image->tileComponents[tile][component];
    std::shared_ptr<ASynthesisFilter> filter = tc.filter;
    if (!filter) filter.reset(ASynthesisFilter::CreateFilter(tc.waveletType));
    const bool floats = filter->GetDataType() != 0;
    const bool quantised = tc.quantizationStyle != 0;
    if (!quantised && floats) throw JP2Exception("Reversible quantization supports only Int32 data type");
    // Magnitudes are held in 31 bits: a band of more bit-planes keeps its top 31.
    const int shift = std::min(std::max(31 - subband->magnitudeBitplanes, 0), 31);
    const float factor = quantised ? std::ldexp(StepSize(image, tile, component, subband), -shift) : 1.0f;
    for (int y = 0; y < block->height; ++y)
        for (int x = 0; x < block->width; ++x) {
            int& sample = block->At(x, y);
            const uint32_t bits = uint32_t(sample);
            const bool negative = (bits >> 31) != 0;
            const uint32_t magnitude = bits & 0x7FFFFFFFu;
            if (!quantised) {
                const int v = int(magnitude >> shift);
                sample = negative ? -v : v;
                continue;
            }
            const float v = float(magnitude) * factor;
            if (floats) {
                const float signedValue = negative ? -v : v;
                std::memcpy(&sample, &signedValue, sizeof sample);
            } else {
                // Truncated, and held within the int range a step of a damaged header may pass.
                const int t = v < 2147483520.0f ? int(v) : 2147483647;
                sample = negative ? -t : t;
            }
        }
}

void ROIDeScaler::Process(TileComponent* tc, int magnitudeBits, DataBlock<int>* block,
                          const lumoDecoderJ2kStaticParameters_t* params) {
    if (params == nullptr || !params->enableROI || tc == nullptr || tc->roiShift == 0) return;
    const int bits = std::min(std::max(magnitudeBits, 0), 31);
    const int shift = tc->roiShift;
    // The region's magnitude positions, the ones below them, and the half step just below.
    const uint32_t top = bits == 0 ? 0u : ((bits == 31 ? 0x7FFFFFFFu : (1u << bits) - 1u) << (31 - bits));
    const uint32_t below = ~top & 0x7FFFFFFFu;
    const uint32_t half = bits < 31 ? 1u << (30 - bits) : 0u;
    for (int y = 0; y < block->height; ++y)
        for (int x = 0; x < block->width; ++x) {
            int& sample = block->At(x, y);
            uint32_t v = uint32_t(sample);
            if ((v & top) == 0) {
                const uint32_t magnitude = shift >= 31 ? 0u : ((v & 0x7FFFFFFFu) << shift) & 0x7FFFFFFFu;
                v = (v & 0x80000000u) | magnitude;
            } else if ((v & below) != 0) {
                v = (v & ~below) | half;
            }
            sample = int(v);
        }
}

namespace {

template <class T>
void Shape(DataBlock<int>& out, const DataBlock<T>& in) {
    out.Reshape(in.x0, in.y0, in.width, in.height);
    out.progressive = in.progressive;
}

template <class T>
void CopyTruncated(DataBlock<int>& out, const DataBlock<T>& in) {
    Shape(out, in);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) out.At(x, y) = int(in.At(x, y));
}

template <class A, class B>
void CheckComponents(const std::vector<A>& out, const std::vector<B>& in) {
    if (out.size() != in.size() || in.size() < 3) throw JP2Exception("Not enough components for MCT");
    for (size_t c = 1; c < 3; ++c)
        if (in[c].width != in[0].width || in[c].height != in[0].height)
            throw JP2Exception("Not enough components for MCT");
}

}  // namespace

void InverseMCT::ReversibleTransform(std::vector<DataBlock<int>>& out, std::vector<DataBlock<int>>& in) {
    CheckComponents(out, in);
    for (size_t c = 0; c < 3; ++c) Shape(out[c], in[c]);
    for (int y = 0; y < in[0].height; ++y)
        for (int x = 0; x < in[0].width; ++x) {
            const int64_t y0 = in[0].At(x, y), y1 = in[1].At(x, y), y2 = in[2].At(x, y);
            // G.2: I1 = Y0 - floor((Y2 + Y1) / 4), I0 = Y2 + I1, I2 = Y1 + I1.
            const int64_t i1 = y0 - ((y1 + y2) >> 2);
            out[0].At(x, y) = int(y2 + i1);
            out[1].At(x, y) = int(i1);
            out[2].At(x, y) = int(y1 + i1);
        }
    for (size_t c = 3; c < in.size(); ++c) CopyTruncated(out[c], in[c]);
}

void InverseMCT::IrreversibleTransform(std::vector<DataBlock<int>>& out, std::vector<DataBlock<float>>& in) {
    CheckComponents(out, in);
    for (size_t c = 0; c < 3; ++c) Shape(out[c], in[c]);
    for (int y = 0; y < in[0].height; ++y)
        for (int x = 0; x < in[0].width; ++x) {
            const float Y = in[0].At(x, y), Cb = in[1].At(x, y), Cr = in[2].At(x, y);
            out[0].At(x, y) = int(Y + 1.402f * Cr + 0.5f);
            out[1].At(x, y) = int(Y - 0.34413f * Cb - 0.71414f * Cr + 0.5f);
            out[2].At(x, y) = int(Y + 1.772f * Cb + 0.5f);
        }
    for (size_t c = 3; c < in.size(); ++c) CopyTruncated(out[c], in[c]);
}

void InverseMCT::Process(Image* image, std::vector<DataBlock<int>>& out, std::vector<DataBlock<int>>& in, int tile) {
    switch (image->GetMCT(tile)) {
        case LUMO_J2K_MCT_REVERSIBLE:
            ReversibleTransform(out, in);
            return;
        case LUMO_J2K_MCT_IRREVERSIBLE:
            throw JP2Exception("InverseMCT: invalid type for irreversible MCT");
        default:
            out.resize(in.size());
            for (size_t c = 0; c < in.size(); ++c) CopyTruncated(out[c], in[c]);
    }
}

void InverseMCT::Process(Image* image, std::vector<DataBlock<int>>& out, std::vector<DataBlock<float>>& in, int tile) {
    switch (image->GetMCT(tile)) {
        case LUMO_J2K_MCT_IRREVERSIBLE:
            IrreversibleTransform(out, in);
            return;
        case LUMO_J2K_MCT_REVERSIBLE:
            throw JP2Exception("InverseMCT: invalid type for reversible MCT");
        default:
            out.resize(in.size());
            for (size_t c = 0; c < in.size(); ++c) CopyTruncated(out[c], in[c]);
    }
}

}  // namespace j2k
