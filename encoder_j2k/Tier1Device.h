// Tier1Device.h - the arithmetic of code-block coding that both roads run: the distortion tables
// and their weighting, the truncation lengths of an MQ codeword and the truncation hull
#pragma once

#include <cuda_kernel.h>

#include <math.h>

#include <cstdint>

#include "Tier1.h"

namespace j2k_tier1_encoder {

// Table C.2 of the MQ coder: Qe, NMPS, NLPS, SWITCH; one list for the host table and the
// device's constant table.
struct MqTableRow {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};
#define J2K_MQ_TABLE_ROWS                                                                                            \
    {                                                                                                                \
        {0x5601, 1, 1, 1}, {0x3401, 2, 6, 0}, {0x1801, 3, 9, 0}, {0x0AC1, 4, 12, 0}, {0x0521, 5, 29, 0},             \
            {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1}, {0x5401, 8, 14, 0}, {0x4801, 9, 14, 0}, {0x3801, 10, 14, 0},     \
            {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, \
            {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0}, \
            {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0}, \
            {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, \
            {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, \
            {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0}, \
            {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0}, \
            {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},                                                                \
    }

// Distortion decrease per sample, in units of 1/8192 of the squared step at the bit-plane, by
// the seven bits i of the magnitude at and below it (t = i / 64): kind 0 a sample turning
// significant at a plane above 0, 1 at plane 0, 2 a refinement above plane 0, 3 at plane 0.
LUMO_DEVICE int MseEntry(int kind, int i) {
    const double t = i / 64.0;
    double v;
    switch (kind) {
        case 0:
            v = t * t - (t - 1.5) * (t - 1.5);
            break;
        case 1:
            v = t * t;
            break;
        case 2:
            v = i >= 64 ? (t - 1) * (t - 1) - (t - 1.5) * (t - 1.5) : (t - 1) * (t - 1) - (t - 0.5) * (t - 0.5);
            break;
        default:
            v = (t - 1) * (t - 1);
    }
    const int e = int(floor(v * 64.0 + 0.5) / 64.0 * 8192.0);
    return e > 0 ? e : 0;
}
LUMO_DEVICE int MseDecreaseSignificance(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? MseEntry(0, int((v >> p) & 127)) : MseEntry(1, int(v & 127));
}
LUMO_DEVICE int MseDecreaseRefinement(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? MseEntry(2, int((v >> p) & 127)) : MseEntry(3, int(v & 127));
}

// Synthesis norms of the bands (rows LL, HL and LH, HH; columns the level) and the weights of the
// components through the inverse colour transforms; a plain record, so that a launch carries it.
struct DistortionWeights {
    float norms97[3][11];
    float norms53[3][11];
    float weights53[3];
    float weights97[3];
};
constexpr DistortionWeights kDistortionWeights = {
    {{1.0f, 1.965f, 4.177f, 8.403f, 16.9f, 33.84f, 67.69f, 135.3f, 270.6f, 540.9f, 1081.8f},
     {2.022f, 3.989f, 8.355f, 17.04f, 34.27f, 68.63f, 137.3f, 274.6f, 549.0f, 1098.0f, 0.0f},
     {2.08f, 3.865f, 8.307f, 17.18f, 34.71f, 69.59f, 139.3f, 278.6f, 557.2f, 1114.4f, 0.0f}},
    {{1.0f, 1.5f, 2.75f, 5.375f, 10.68f, 21.34f, 42.67f, 85.33f, 170.7f, 341.3f, 682.6f},
     {1.038f, 1.592f, 2.919f, 5.703f, 11.33f, 22.64f, 45.25f, 90.48f, 180.9f, 361.8f, 0.0f},
     {0.7186f, 0.9218f, 1.586f, 3.043f, 6.019f, 12.01f, 24.0f, 47.97f, 95.93f, 191.9f, 0.0f}},
    {1.732f, 0.8292f, 0.8292f},
    {1.732f, 1.805f, 1.573f}};

LUMO_DEVICE float WeightedMseDecrease(const DistortionWeights& t, int sum, int component, int level, SubbandType type,
                                      int bitplane, bool lossless, float reciprocalStep) {
    const int row = type == SUBBAND_LL ? 0 : (type == SUBBAND_HH ? 2 : 1);
    const int column = level < 0 ? 0 : (level > 10 ? 10 : level);
    const float norm = lossless ? t.norms53[row][column] : t.norms97[row][column];
    // Components past the third carry no colour transform.
    const float weight = component < 3 ? (lossless ? t.weights53 : t.weights97)[component > 0 ? component : 0] : 1.0f;
    float scale = 1.0f;  // 2^bitplane, exactly
    for (int i = 0; i < bitplane; ++i) scale *= 2.0f;
    for (int i = 0; i > bitplane; --i) scale *= 0.5f;
    const float g = scale * weight * norm / reciprocalStep;
    return float(sum) * g * g / 8192.0f;
}

// The byte length needed to end the codeword after each of the passes first..last (see
// MQ_CalcTruncation).
LUMO_DEVICE void CalcTruncation(const MqRegisters* states, int* lengths, const uint8_t* buffer, int* total, int first,
                                int last) {
    int m = 0;
    for (int j = first; j <= last; ++j) {
        const MqRegisters& r = states[j];
        const int n = lengths[j];
        const uint64_t lo = (uint64_t(r.C) << r.CT) + (uint64_t(r.B) << 27);
        const uint64_t hi = lo + (uint64_t(r.A) << r.CT);
        m = n;
        uint64_t acc = 0;
        int s = 35;
        uint64_t probe = uint64_t(1) << 35;
        int step = 8;
        for (;;) {
            s -= step;
            if (m >= *total) break;
            if (lo < probe && probe <= hi) break;
            if (m == n + 4) {
                m = n + 5;
                break;
            }
            const uint8_t b = buffer[m];
            ++m;
            acc += uint64_t(b) << s;
            probe = acc + (uint64_t(1) << s);
            step = b == 0xFF ? 7 : 8;
        }
        if (m >= 1 && buffer[m - 1] == 0xFF) --m;
        while (m >= 2 && buffer[m - 2] == 0xFF && buffer[m - 1] == 0x7F) m -= 2;
        lengths[j] = (m > 1 ? m : 1) - 1;
    }
    if (last >= 1) *total = m;
}

// The truncation hull of a code-block (see PCRD_CalculateSlopesForAllTruncationPoints).
LUMO_DEVICE float SlopesForAllTruncationPoints(const int* R, const float* D, int passes, CodeblockTruncations& out) {
    constexpr int kMaxPoints = 3 * 32 - 1;  // 32 bit-planes: 94 passes and the empty point
    if (passes > kMaxPoints - 1) passes = kMaxPoints - 1;
    int hull[kMaxPoints];
    float slope[kMaxPoints];
    int size = 1;
    hull[0] = 0;
    slope[0] = kEmptyPointSlope;
    int prev = 0;
    for (int j = 1; j <= passes; ++j) {
        if (!(D[prev] - D[j] > 0.0f)) continue;
        int q = hull[size - 1];
        while (size > 1 && D[q] - D[j] >= float(R[j] - R[q]) * slope[size - 1]) {
            --size;
            q = hull[size - 1];
        }
        slope[size] = (D[q] - D[j]) / float(R[j] - R[q]);
        hull[size] = j;
        ++size;
        prev = j;
    }
    if (size > kMaxTruncationPoints) {
        // More points than the record holds (a block past 20 bit-planes): the last one, the
        // whole codeword, takes the last place with its slope from the point before, a chord
        // of the hull, so the slopes still fall.
        const int k = kMaxTruncationPoints - 1;
        const int last = hull[size - 1];
        slope[k] = (D[hull[k - 1]] - D[last]) / float(R[last] - R[hull[k - 1]]);
        hull[k] = last;
        size = kMaxTruncationPoints;
    }
    out.hullSize = size;
    float best = 0.0f;
    for (int i = 0; i < size; ++i) {
        out.passes[i] = hull[i];
        out.lengths[i] = R[hull[i]];
        out.slopes[i] = slope[i];
        if (i > 0 && slope[i] > best && slope[i] < kEmptyPointSlope) best = slope[i];
    }
    return best;
}

// Zero-coding context (Table D.1) of a band kind from the significance counts of the horizontal,
// vertical and diagonal neighbours.
LUMO_DEVICE int ZeroContext(SubbandType type, int h, int v, int d) {
    if (type == SUBBAND_HL) {
        const int t = h;
        h = v;
        v = t;
    }
    if (type == SUBBAND_HH) {
        const int hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
        return hv >= 2 ? 2 : (hv == 1 ? 1 : 0);
    }
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : (d == 1 ? 1 : 0);
}

// Sign-coding context (Table D.3) and flip bit over the four direct neighbours' significance
// (bits 0-3: N, S, W, E) and signs (bits 4-7, set for negative): the context in bits 0-3, the
// flip in bit 7.
LUMO_DEVICE int SignContext(int m) {
    auto contribution = [m](int bit) {
        return (m >> bit) & 1 ? ((m >> (bit + 4)) & 1 ? -1 : 1) : 0;
    };
    int hh = contribution(2) + contribution(3);
    int vv = contribution(0) + contribution(1);
    hh = hh > 1 ? 1 : (hh < -1 ? -1 : hh);
    vv = vv > 1 ? 1 : (vv < -1 ? -1 : vv);
    int ctx, flip = 0;
    if (hh == 0) {
        ctx = vv == 0 ? 9 : 10;
        flip = vv < 0;
    } else {
        ctx = vv == 0 ? 12 : (vv == hh ? 13 : 11);
        flip = hh < 0;
    }
    return ctx | (flip << 7);
}

// The quantised magnitude and sign of one sample: the integer itself (lossless), or the float
// times the reciprocal step cut towards zero (exact below 2^31 - 128; not a number gives 0).
LUMO_DEVICE uint32_t QuantisedMagnitude(int32_t v, bool lossless, float reciprocalStep, uint32_t* negative) {
    if (lossless) {
        const uint32_t neg = uint32_t(v) >> 31;
        *negative = neg;
        return (uint32_t(v) ^ (0u - neg)) + neg;
    }
    float f;
    memcpy(&f, &v, 4);
    const float q = f * reciprocalStep;
    const float a = fabsf(q);
    const uint32_t m = a < 2147483520.0f ? uint32_t(int32_t(a)) : (a == a ? 0x7FFFFF80u : 0u);
    *negative = uint32_t(q < 0.0f) & uint32_t(m != 0);
    return m;
}

}  // namespace j2k_tier1_encoder
