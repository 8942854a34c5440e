// Quantization.cpp - quantisation steps, their QCD form and the subband tree
#include "Quantization.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

const float kNorms97[4][11] = {
    {1.0f, 1.965f, 4.177f, 8.403f, 16.9f, 33.84f, 67.69f, 135.3f, 270.6f, 540.9f, 1081.8f},
    {2.022f, 3.989f, 8.355f, 17.04f, 34.27f, 68.63f, 137.3f, 274.6f, 549.0f, 1098.0f, 0.0f},
    {2.022f, 3.989f, 8.355f, 17.04f, 34.27f, 68.63f, 137.3f, 274.6f, 549.0f, 1098.0f, 0.0f},
    {2.08f, 3.865f, 8.307f, 17.18f, 34.71f, 69.59f, 139.3f, 278.6f, 557.2f, 1114.4f, 0.0f},
};

float max(float a, float b) { return a > b ? a : b; }

namespace {
// Levels past the table use its last column (the norms roughly double per level).
float Norm(SubbandType type, int column) {
    if (column < 0) column = 0;
    const int last = type == SUBBAND_LL ? 10 : 9;
    if (column <= last) return kNorms97[type][column];
    return kNorms97[type][last] * std::ldexp(1.0f, column - last);
}
}  // namespace

float GetQuantizationStep(float quality, int level, int /*levels*/, SubbandType type, int bitDepth) {
    const float q = max(quality, 0.000001f);
    const float b = float(bitDepth);
    const float q4 = q * q * q * q;
    const float x = (-0.025f * b - 2.8f) * q4 + 0.5125f * b - 1.1f;
    const int column = type == SUBBAND_LL ? level : level - 1;
    const float step = std::exp(x) / (std::sqrt(q) * Norm(type, column));
    // A step of 2^bitDepth already quantises every coefficient to zero; larger ones (very
    // small qualities) would need a negative exponent in the QCD segment.
    const float cap = std::ldexp(1.0f, bitDepth);
    return step < cap ? step : cap;
}

float GetMinimumQuantizationStep(float quality, int levels, int bitDepth) {
    float m = GetQuantizationStep(quality, levels, levels, SUBBAND_LL, bitDepth);
    for (int l = levels; l >= 1; --l)
        for (SubbandType t : {SUBBAND_HL, SUBBAND_LH, SUBBAND_HH}) {
            const float s = GetQuantizationStep(quality, l, levels, t, bitDepth);
            if (s < m) m = s;
        }
    return m;
}

uint16_t EncodeQuantizationStep(float step, int R) {
    int e = 0;
    float v = step;
    if (!(v > 0.0f) || !std::isfinite(v)) v = 1.0f;
    while (v >= 2.0f) {
        v *= 0.5f;
        ++e;
    }
    while (v < 1.0f) {
        v *= 2.0f;
        --e;
    }
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const uint32_t mantissa = (bits & 0x7FFFFFu) >> 12;
    return uint16_t((uint32_t(R - e) << 11) | mantissa);
}

float DecodeQuantizationStep(uint16_t v, int R) {
    return (1.0f + float(v & 0x7FF) / 2048.0f) * std::ldexp(1.0f, R - int(v >> 11));
}

int CalculateKmax(uint16_t encoded, SubbandType type, bool lossless, int bitDepth) {
    if (!lossless) return (encoded >> 11) + 1;
    switch (type) {
        case SUBBAND_LL:
            return bitDepth + 1;
        case SUBBAND_HH:
            return bitDepth + 3;
        default:
            return bitDepth + 2;
    }
}

namespace {
void FinishRecord(Subband* s, bool lossless, int R) {
    s->encodedStep = EncodeQuantizationStep(s->step, R);
    const float decoded = DecodeQuantizationStep(s->encodedStep, R);
    if (decoded >= 0.000001f) s->step = decoded;
    s->Kmax = CalculateKmax(s->encodedStep, s->type, lossless, R);
}

inline int LowSize(int n, int parity) { return n / 2 + ((n & 1) && parity == 0 ? 1 : 0); }
inline int HighSize(int n, int parity) { return n / 2 + ((n & 1) && parity == 1 ? 1 : 0); }
}  // namespace

Subband* AllocateSubbandsRecursive(Tile* tile, bool lossless, float q, int level, int levels, int w, int h, int x0,
                                   int y0, int px, int py, int32_t* samples, int R) {
    Subband* s = new Subband();
    s->tile = tile;
    s->x0 = x0;
    s->y0 = y0;
    s->px = x0;
    s->py = y0;
    s->width = w;
    s->height = h;
    if (level > levels) {
        s->type = SUBBAND_LL;
        s->samples = samples;
        s->step = lossless ? 1.0f : GetQuantizationStep(q, levels, levels, SUBBAND_LL, R);
        FinishRecord(s, lossless, R);
        return s;
    }
    s->type = SUBBAND_NODE;
    s->step = 1.0f;
    const int wl = LowSize(w, px & 1), wh = HighSize(w, px & 1);
    const int hl = LowSize(h, py & 1), hh = HighSize(h, py & 1);
    const SubbandType types[3] = {SUBBAND_HL, SUBBAND_LH, SUBBAND_HH};
    const int ox[3] = {x0 >> 1, (x0 + 1) >> 1, x0 >> 1};
    const int oy[3] = {(y0 + 1) >> 1, y0 >> 1, y0 >> 1};
    const int posx[3] = {x0 + wl, x0, x0 + wl};
    const int posy[3] = {y0, y0 + hl, y0 + hl};
    const int bw[3] = {wh, wl, wh};
    const int bh[3] = {hl, hh, hh};
    const size_t off[3] = {size_t(wl) * hl, size_t(wl) * hl + size_t(wh) * hl,
                           size_t(wl) * hl + size_t(wh) * hl + size_t(wl) * hh};
    for (int i = 0; i < 3; ++i) {
        Subband* b = new Subband();
        b->type = types[i];
        b->tile = tile;
        b->x0 = ox[i];
        b->y0 = oy[i];
        b->px = posx[i];
        b->py = posy[i];
        b->width = bw[i];
        b->height = bh[i];
        b->samples = samples + off[i];
        b->step = lossless ? 1.0f : GetQuantizationStep(q, level, levels, types[i], R);
        FinishRecord(b, lossless, R);
        s->children[i + 1] = b;
    }
    const int nx = x0 / 2 + (x0 % 2), ny = y0 / 2 + (y0 % 2);
    s->children[0] =
        AllocateSubbandsRecursive(tile, lossless, q, level + 1, levels, wl, hl, nx, ny, nx, ny, samples, R);
    FinishRecord(s, lossless, R);
    return s;
}

void FreeSubbandsRecursive(Subband* s) {
    if (s == nullptr) return;
    for (Subband*& c : s->children) {
        FreeSubbandsRecursive(c);
        c = nullptr;
    }
    delete[] s->bitplanes_skipped;
    delete s;
}

// The QCD exponents are taken against the coded depth itself: decoders reconstruct a band as
// q x (1 + mantissa / 2048) x 2^(R - exponent), and with R + 1 every coefficient (the samples
// of this transform's unit-gain bands) came back at half its amplitude.
int QcdExponentOffset() { return 0; }

uint16_t* GetStandardQCDSequence(int levels, float q, int R) {
    uint16_t* v = new uint16_t[size_t(3 * levels + 1)];
    const int o = QcdExponentOffset();
    v[0] = EncodeQuantizationStep(GetQuantizationStep(q, levels, levels, SUBBAND_LL, R), R + o);
    int i = 1;
    for (int l = levels; l >= 1; --l)
        for (SubbandType t : {SUBBAND_HL, SUBBAND_LH, SUBBAND_HH})
            v[i++] = EncodeQuantizationStep(GetQuantizationStep(q, l, levels, t, R), R + o);
    return v;
}

uint8_t* GetStandardQCDSequenceLossless(int levels, int R) {
    uint8_t* v = new uint8_t[size_t(3 * levels + 1)];
    v[0] = uint8_t((R & 31) << 3);
    for (int l = 0; l < levels; ++l) {
        v[1 + 3 * l] = uint8_t(((R + 1) & 31) << 3);
        v[2 + 3 * l] = uint8_t(((R + 1) & 31) << 3);
        v[3 + 3 * l] = uint8_t(((R + 2) & 31) << 3);
    }
    return v;
}

float CapQuality(float quality, int levels, int R) {
    auto fits = [&](float q) {
        // The smallest step sets the largest exponent and the most bit-planes.
        const float m = GetMinimumQuantizationStep(q, levels, R);
        const uint16_t e = EncodeQuantizationStep(m, R + 1);
        return (e >> 11) <= 31 && std::ceil(float(R) - 1.414214f * std::log(m)) <= 20.0f;
    };
    if (fits(quality)) return quality;
    float lo = 0.000001f, hi = quality;
    for (int i = 0; i < 60; ++i) {
        const float mid = 0.5f * (lo + hi);
        if (fits(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}
