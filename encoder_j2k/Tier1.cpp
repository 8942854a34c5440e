// Tier1.cpp - the MQ coder and the three coding passes of one code-block
#include "Tier1.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <cuda_kernel.h>

namespace {

// Table C.2: Qe, NMPS, NLPS, SWITCH.
struct MqState {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};
const MqState kMq[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

enum : int { kCtxRL = 17, kCtxUniform = 18, kContexts = 19 };

// The states of Table C.2 with the more probable symbol folded in: entry 2 i + mps holds Qe and
// the next entry after coding the more probable and the less probable symbol (the switch
// applied).
struct MqPackedState {
    uint32_t qe;
    uint8_t nextMps, nextLps;
};
struct MqPackedTable {
    MqPackedState e[94];
    MqPackedTable() {
        for (int i = 0; i < 47; ++i)
            for (int mps = 0; mps < 2; ++mps) {
                MqPackedState& t = e[2 * i + mps];
                t.qe = kMq[i].qe;
                t.nextMps = uint8_t(2 * kMq[i].nmps + mps);
                t.nextLps = uint8_t(2 * kMq[i].nlps + (kMq[i].sw ? 1 - mps : mps));
            }
    }
};
const MqPackedTable kMqPacked;

// The MQ encoder of C.2 writing behind a leading byte (position 0, value 0) into a buffer of
// `capacity` bytes; bytes past it are dropped (a one-byte sink keeps the register B) and the
// overflow is flagged.
struct MqEncoder {
    uint32_t A = 0x8000, C = 0;
    int CT = 12;
    uint8_t* out = nullptr;
    size_t capacity = 0;
    size_t bp = 0;
    uint8_t sink = 0;
    bool overflow = false;
    uint32_t state[kContexts];  // 2 x state index + mps (not a byte type: no aliasing with A, C)

    void Init(uint8_t* o, size_t cap) {
        out = o;
        capacity = cap;
        overflow = cap == 0;
        sink = 0;
        if (cap > 0) o[0] = 0;
        bp = 0;
        A = 0x8000;
        C = 0;
        CT = 12;
        for (uint32_t& v : state) v = 0;
        state[0] = 2 * 4;
        state[kCtxRL] = 2 * 3;
        state[kCtxUniform] = 2 * 46;
    }
    uint8_t& B() { return bp < capacity ? out[bp] : sink; }
    uint8_t B() const { return bp < capacity ? out[bp] : sink; }
    void Emit(uint8_t v) {
        ++bp;
        if (bp < capacity) {
            out[bp] = v;
        } else {
            sink = v;
            overflow = true;
        }
    }
    void ByteOut() {
        if (B() == 0xFF) {
            Emit(uint8_t(C >> 20));
            C &= 0xFFFFF;
            CT = 7;
        } else if (C < 0x8000000) {
            Emit(uint8_t(C >> 19));
            C &= 0x7FFFF;
            CT = 8;
        } else {
            B() = uint8_t(B() + 1);
            if (B() == 0xFF) {
                C &= 0x7FFFFFF;
                Emit(uint8_t(C >> 20));
                C &= 0xFFFFF;
                CT = 7;
            } else {
                Emit(uint8_t(C >> 19));
                C &= 0x7FFFF;
                CT = 8;
            }
        }
    }
    // Shifts A until its bit 15 is set, a byte out each time the counter runs out (the same
    // steps as shifting one bit at a time).
    void Renorm() {
        int n = __builtin_clz(A) - 16;
        while (n >= CT) {
            A <<= CT;
            C <<= CT;
            n -= CT;
            ByteOut();
        }
        A <<= n;
        C <<= n;
        CT -= n;
    }
    void Encode(int cx, int d) {
        uint32_t& st = state[cx];
        const MqPackedState& s = kMqPacked.e[st];
        const uint32_t qe = s.qe;
        A -= qe;
        if (uint32_t(d) == (st & 1u)) {  // CODEMPS
            if ((A & 0x8000) == 0) {
                if (A < qe) A = qe; else C += qe;
                st = s.nextMps;
                Renorm();
            } else {
                C += qe;
            }
        } else {  // CODELPS
            if (A < qe) C += qe; else A = qe;
            st = s.nextLps;
            Renorm();
        }
    }
    // Registers and bytes output so far (the pending byte B not counted).
    MqRegisters Registers() const { return MqRegisters{A, C, B(), uint32_t(CT)}; }
    int Output() const { return int(bp); }
    // Pushes every bit of C out (the truncation lengths then say how many bytes are needed);
    // returns the bytes output, leading byte included.
    int Terminate() {
        int n = 12;
        for (;;) {
            n -= CT;
            C <<= CT;
            if (n <= 0) break;
            ByteOut();
        }
        ByteOut();
        return int(bp);
    }
};

// State word per sample (with a border of one sample): its own flags, the significance of its
// eight neighbours and the signs of its four direct neighbours once they are significant. A
// sample that becomes significant writes itself into its neighbours' words, so contexts are table
// look-ups.
enum : uint16_t {
    kSig = 1,
    kVisited = 2,
    kRefined = 4,
    kNeg = 8,
    kSigN = 1 << 4,
    kSigS = 1 << 5,
    kSigW = 1 << 6,
    kSigE = 1 << 7,
    kSigNW = 1 << 8,
    kSigNE = 1 << 9,
    kSigSW = 1 << 10,
    kSigSE = 1 << 11,
    kNegN = 1 << 12,
    kNegS = 1 << 13,
    kNegW = 1 << 14,
    kNegE = 1 << 15,
    kNeighbours = 0xFF0,
};

// Zero-coding context (Table D.1) from the significance counts.
inline int ZeroContext(SubbandType type, int h, int v, int d) {
    if (type == SUBBAND_HL) std::swap(h, v);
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

// Context tables: zero coding per band kind over the eight neighbour bits; sign coding (context
// and flip bit) over the four direct neighbours' significance and sign bits.
struct ContextTables {
    uint8_t zero[3][256];  // LL and LH, HL, HH
    uint8_t sign[256];     // context in bits 0-3, flip in bit 7
    ContextTables() {
        for (int m = 0; m < 256; ++m) {
            const int v = (m & 1) + ((m >> 1) & 1);
            const int h = ((m >> 2) & 1) + ((m >> 3) & 1);
            const int d = ((m >> 4) & 1) + ((m >> 5) & 1) + ((m >> 6) & 1) + ((m >> 7) & 1);
            zero[0][m] = uint8_t(ZeroContext(SUBBAND_LL, h, v, d));
            zero[1][m] = uint8_t(ZeroContext(SUBBAND_HL, h, v, d));
            zero[2][m] = uint8_t(ZeroContext(SUBBAND_HH, h, v, d));
            // Bits 0-3: N, S, W, E significant; bits 4-7: their signs.
            auto contribution = [m](int bit) { return (m >> bit) & 1 ? ((m >> (bit + 4)) & 1 ? -1 : 1) : 0; };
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
            sign[m] = uint8_t(ctx | (flip << 7));
        }
    }
};
const ContextTables kContextTables;

struct Coder {
    int w, h, W;  // W = w + 2 (bordered stride)
    uint16_t* f;  // f[(y + 1) W + x + 1]
    const uint32_t* mag;
    const uint8_t* zero;  // the band's zero-coding table
    MqEncoder* mq;
    bool rate;
    int decrease;  // distortion decrease of the current pass (table units)

    // The state words of a stripe column of `rows` samples from `i`, or-ed.
    uint16_t ColumnOr(size_t i, int rows) const {
        if (rows == 4) return uint16_t(f[i] | f[i + W] | f[i + 2 * size_t(W)] | f[i + 3 * size_t(W)]);
        uint16_t v = 0;
        for (int k = 0; k < rows; ++k) v = uint16_t(v | f[i + size_t(k) * W]);
        return v;
    }
    // The same, and-ed.
    uint16_t ColumnAnd(size_t i, int rows) const {
        if (rows == 4) return uint16_t(f[i] & f[i + W] & f[i + 2 * size_t(W)] & f[i + 3 * size_t(W)]);
        uint16_t v = 0xFFFF;
        for (int k = 0; k < rows; ++k) v = uint16_t(v & f[i + size_t(k) * W]);
        return v;
    }
    // Marks sample at `i` (bordered index) significant and tells its neighbours.
    void BecomeSignificant(size_t i) {
        uint16_t* p = f + i;
        const bool neg = (*p & kNeg) != 0;
        *p |= kSig;
        p[-W - 1] |= kSigSE;
        p[-W] |= uint16_t(kSigS | (neg ? kNegS : 0));
        p[-W + 1] |= kSigSW;
        p[-1] |= uint16_t(kSigE | (neg ? kNegE : 0));
        p[1] |= uint16_t(kSigW | (neg ? kNegW : 0));
        p[W - 1] |= kSigNE;
        p[W] |= uint16_t(kSigN | (neg ? kNegN : 0));
        p[W + 1] |= kSigNW;
    }
    void CodeSign(size_t i) {
        const uint16_t v = f[i];
        const int index = ((v >> 4) & 0xF) | ((v >> 8) & 0xF0);
        const uint8_t t = kContextTables.sign[index];
        const int s = (v & kNeg) ? 1 : 0;
        mq->Encode(t & 0xF, s ^ (t >> 7));
    }

    void SignificancePass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4) {
            const int y1 = std::min(y0 + 4, h);
            for (int x = 0; x < w; ++x) {
                size_t i = size_t(y0 + 1) * W + size_t(x + 1);
                // A column without significant neighbours, or of significant samples only, codes
                // nothing in this pass.
                if (!(ColumnOr(i, y1 - y0) & kNeighbours) || (ColumnAnd(i, y1 - y0) & kSig)) continue;
                const uint32_t* m = mag + size_t(y0) * w + x;
                for (int y = y0; y < y1; ++y, i += W, m += w) {
                    const uint16_t v = f[i];
                    if ((v & kSig) || !(v & kNeighbours)) continue;
                    const int b = int((*m >> p) & 1u);
                    mq->Encode(zero[(v >> 4) & 0xFF], b);
                    f[i] |= kVisited;
                    if (b) {
                        BecomeSignificant(i);
                        CodeSign(i);
                        if (rate) decrease += Get_MSE_Decrease_SPP(*m, p);
                    }
                }
            }
        }
    }
    void RefinementPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4) {
            const int y1 = std::min(y0 + 4, h);
            for (int x = 0; x < w; ++x) {
                size_t i = size_t(y0 + 1) * W + size_t(x + 1);
                if (!(ColumnOr(i, y1 - y0) & kSig)) continue;
                const uint32_t* m = mag + size_t(y0) * w + x;
                for (int y = y0; y < y1; ++y, i += W, m += w) {
                    const uint16_t v = f[i];
                    if ((v & (kSig | kVisited)) != kSig) continue;
                    const int ctx = (v & kRefined) ? 16 : ((v & kNeighbours) ? 15 : 14);
                    mq->Encode(ctx, int((*m >> p) & 1u));
                    f[i] = uint16_t(v | kRefined);
                    if (rate) decrease += Get_MSE_Decrease_MRP(*m, p);
                }
            }
        }
    }
    // Also ends the bit-plane's visit marks, each as the pass reaches its sample.
    void CleanupPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4) {
            const bool full = y0 + 4 <= h;
            const int y1 = std::min(y0 + 4, h);
            for (int x = 0; x < w; ++x) {
                size_t i = size_t(y0 + 1) * W + size_t(x + 1);
                const uint32_t* m = mag + size_t(y0) * w + x;
                int y = y0;
                if (full) {
                    // Every sample significant or visited already: nothing to code, the visit
                    // marks end.
                    uint16_t* c = f + i;
                    const uint16_t* r = c + W;
                    const uint16_t* q = c + 2 * size_t(W);
                    const uint16_t* t = c + 3 * size_t(W);
                    if ((*c | *c >> 1) & (*r | *r >> 1) & (*q | *q >> 1) & (*t | *t >> 1) & 1) {
                        c[0] = uint16_t(c[0] & ~kVisited);
                        c[W] = uint16_t(c[W] & ~kVisited);
                        c[2 * size_t(W)] = uint16_t(c[2 * size_t(W)] & ~kVisited);
                        c[3 * size_t(W)] = uint16_t(c[3 * size_t(W)] & ~kVisited);
                        continue;
                    }
                }
                if (full && !((f[i] | f[i + W] | f[i + 2 * W] | f[i + 3 * W]) & (kSig | kVisited | kNeighbours))) {
                    int first = -1;
                    for (int k = 0; k < 4; ++k)
                        if ((m[size_t(k) * w] >> p) & 1u) {
                            first = k;
                            break;
                        }
                    if (first < 0) {
                        mq->Encode(kCtxRL, 0);
                        continue;
                    }
                    mq->Encode(kCtxRL, 1);
                    mq->Encode(kCtxUniform, first >> 1);
                    mq->Encode(kCtxUniform, first & 1);
                    i += size_t(first) * W;
                    m += size_t(first) * w;
                    BecomeSignificant(i);
                    CodeSign(i);
                    if (rate) decrease += Get_MSE_Decrease_SPP(*m, p);
                    y += first + 1;
                    i += W;
                    m += w;
                }
                for (; y < y1; ++y, i += W, m += w) {
                    const uint16_t v = f[i];
                    if (v & (kSig | kVisited)) {
                        f[i] = uint16_t(v & ~kVisited);
                        continue;
                    }
                    const int b = int((*m >> p) & 1u);
                    mq->Encode(zero[(v >> 4) & 0xFF], b);
                    if (b) {
                        BecomeSignificant(i);
                        CodeSign(i);
                        if (rate) decrease += Get_MSE_Decrease_SPP(*m, p);
                    }
                }
            }
        }
    }
};

}  // namespace

bool EncodeCodeblock(const RawCodeblock& raw, Codeblock& out, int capacity, Tier1Scratch& s, bool rateAllocation,
                     float* maxSlope) {
    const int w = raw.width, h = raw.height;
    out.bitplanes = 0;
    out.passes = 0;
    out.length = 0;
    out.overflow = 0;
    if (maxSlope != nullptr) *maxSlope = 0.0f;
    if (rateAllocation && out.truncations != nullptr) {
        out.truncations->hullSize = 1;
        out.truncations->passes[0] = 0;
        out.truncations->lengths[0] = 0;
        out.truncations->slopes[0] = kEmptyPointSlope;
    }
    if (w <= 0 || h <= 0) return true;
    const size_t n = size_t(w) * h;
    s.magnitude.resize(n);
    s.flags.assign(size_t(w + 2) * size_t(h + 2), 0);
    uint32_t all = 0;
    const int W = w + 2;
    for (int y = 0; y < h; ++y) {
        const int32_t* row = raw.samples + size_t(y) * raw.stride;
        for (int x = 0; x < w; ++x) {
            uint32_t m;
            bool neg;
            if (raw.lossless) {
                const int32_t v = row[x];
                neg = v < 0;
                m = neg ? uint32_t(-int64_t(v)) : uint32_t(v);
            } else {
                float f;
                std::memcpy(&f, &row[x], 4);
                const float q = f * raw.reciprocalStep;
                neg = q < 0.0f;
                const float a = std::fabs(q);
                m = a >= 2147483520.0f ? 0x7FFFFF80u : uint32_t(a);
                if (m == 0) neg = false;
            }
            s.magnitude[size_t(y) * w + x] = m;
            all |= m;
            if (neg) s.flags[size_t(y + 1) * W + size_t(x + 1)] |= kNeg;
        }
    }
    int nb = 0;
    while (nb < 32 && (all >> nb)) ++nb;
    if (nb == 0) return true;  // nothing to code: the block keeps no pass
    out.bitplanes = nb;
    MqEncoder mq;
    mq.Init(out.bytes, size_t(std::max(capacity, 0)));
    const int passes = 3 * nb - 2;
    const int zeroTable = raw.type == SUBBAND_HL ? 1 : (raw.type == SUBBAND_HH ? 2 : 0);
    Coder c{w, h, W, s.flags.data(), s.magnitude.data(), kContextTables.zero[zeroTable], &mq, rateAllocation, 0};
    MqRegisters states[kMaxTruncationPoints];
    int lengths[kMaxTruncationPoints];
    float distortion[kMaxTruncationPoints];
    distortion[0] = 0.0f;
    lengths[0] = 0;
    int j = 0;
    auto endPass = [&](int p) {
        ++j;
        states[j] = mq.Registers();
        lengths[j] = mq.Output();
        if (rateAllocation) {
            distortion[j] = distortion[j - 1] - Get_Weighted_MSE_Decrease(c.decrease, raw.component, raw.level,
                                                                          raw.type, p, raw.lossless,
                                                                          raw.reciprocalStep);
            c.decrease = 0;
        }
    };
    c.CleanupPass(nb - 1);
    endPass(nb - 1);
    for (int p = nb - 2; p >= 0; --p) {
        c.SignificancePass(p);
        endPass(p);
        c.RefinementPass(p);
        endPass(p);
        c.CleanupPass(p);
        endPass(p);
    }
    int total = mq.Terminate();
    if (mq.overflow) {
        out.overflow = 1;
        out.passes = 0;
        return false;
    }
    MQ_CalcTruncation(states, lengths, out.bytes, &total, rateAllocation ? 1 : passes, passes);
    out.passes = passes;
    out.length = std::max(total, 1) - 1;
    if (rateAllocation && out.truncations != nullptr) {
        const float best = PCRD_CalculateSlopesForAllTruncationPoints(lengths, distortion, passes, *out.truncations);
        if (maxSlope != nullptr) *maxSlope = best;
    }
    return true;
}

int MaxNumberOfBitplanes(bool lossless, float step, int bitDepth) {
    if (lossless) return bitDepth + 3;
    const float v = std::ceil(float(bitDepth) - 1.414214f * std::log(step));
    return v < 1.0f ? 1 : int(v);
}

int SelectMQBufferSize(bool lossless, int cw, int ch, float quality, int bitDepth) {
    struct Row {
        double base, a, b, c, d;
    };
    static const Row rows[3][2] = {
        {{384, 0.31, 0.029, 0.22, 5.7}, {640, 0.4, -0.37, 0.44, 5.9}},
        {{1408, 0.32, 0.061, 0.15, 7.1}, {2496, 0.47, -0.31, 0.36, 7.3}},
        {{5120, 0.3, 0.05, 0.25, 8.4}, {9600, 0.49, -0.34, 0.38, 8.7}},
    };
    const int area = cw * ch;
    const int row = (area <= 256 || area > 4096) ? 0 : (area <= 1024 ? 1 : 2);
    const Row& r = rows[row][bitDepth >= 12 ? 1 : 0];
    const double q = double(quality);
    const double base = lossless ? r.base : std::exp(((r.a * q + r.b) * q + r.c) * q + r.d);
    double size = bitDepth <= 11 ? double(bitDepth) * base / 8.0 : double(bitDepth) * base / 16.0;
    if (bitDepth == 12) size *= 1.1;
    return 32 * int(std::ceil(size / 32.0));
}

namespace {

// Distortion decrease per sample, in units of 1/8192 of the squared step at the bit-plane, by
// the seven bits of the magnitude at and below it (t = those bits / 64).
struct MseTables {
    int16_t spp[128], spp0[128], mrp[128], mrp0[128];
    MseTables() {
        auto entry = [](double v) {
            return int16_t(std::max(0, int(std::floor(v * 64.0 + 0.5) / 64.0 * 8192.0)));
        };
        for (int i = 0; i < 128; ++i) {
            const double t = i / 64.0;
            spp[i] = entry(t * t - (t - 1.5) * (t - 1.5));
            spp0[i] = entry(t * t);
            mrp[i] = entry(i >= 64 ? (t - 1) * (t - 1) - (t - 1.5) * (t - 1.5) : (t - 1) * (t - 1) - (t - 0.5) * (t - 0.5));
            mrp0[i] = entry((t - 1) * (t - 1));
        }
    }
};
const MseTables kMse;

// Synthesis norms of the bands (rows LL, HL and LH, HH; columns the level).
const float kDistortionNorms97[3][11] = {
    {1.0f, 1.965f, 4.177f, 8.403f, 16.9f, 33.84f, 67.69f, 135.3f, 270.6f, 540.9f, 1081.8f},
    {2.022f, 3.989f, 8.355f, 17.04f, 34.27f, 68.63f, 137.3f, 274.6f, 549.0f, 1098.0f, 0.0f},
    {2.08f, 3.865f, 8.307f, 17.18f, 34.71f, 69.59f, 139.3f, 278.6f, 557.2f, 1114.4f, 0.0f}};
const float kDistortionNorms53[3][11] = {
    {1.0f, 1.5f, 2.75f, 5.375f, 10.68f, 21.34f, 42.67f, 85.33f, 170.7f, 341.3f, 682.6f},
    {1.038f, 1.592f, 2.919f, 5.703f, 11.33f, 22.64f, 45.25f, 90.48f, 180.9f, 361.8f, 0.0f},
    {0.7186f, 0.9218f, 1.586f, 3.043f, 6.019f, 12.01f, 24.0f, 47.97f, 95.93f, 191.9f, 0.0f}};
// Weights of the components through the inverse colour transforms.
const float kWeights53[3] = {1.732f, 0.8292f, 0.8292f};
const float kWeights97[3] = {1.732f, 1.805f, 1.573f};

}  // namespace

namespace {

// One thread per code-block: reserves its leading byte and kept bytes of the tile's stretch with
// an atomic add on the counter, copies them there and records where they lie. The stretch's
// order is the order in which the threads win the counter; readers go through the offsets.
struct GatherCodeblockBuffers {
    Codeblock* records;
    int* counter;
    uint8_t* output;
    LUMO_DEVICE_ONLY void operator()(size_t i) const {
        Codeblock& cb = records[i];
        if (cb.passes <= 0) return;
        const int o = atomicAdd(counter, cb.length + 1);
        std::memcpy(output + o, cb.bytes, size_t(cb.length) + 1);
        cb.offset = int64_t(o);
    }
};

}  // namespace

int64_t Gather(Codeblock* records, int count, uint8_t* output, uint64_t capacity) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        if (records[i].passes > 0) total += uint64_t(records[i].length) + 1;
    // The stretch must fit the output and its offsets a 32-bit counter.
    if (total > capacity || total > uint64_t(INT32_MAX)) return -1;
    if (count <= 0) return 0;
    int counter = 0;
    const unsigned blocks = unsigned((size_t(count) + 255) / 256);
    if (cudacpu::launchItems(dim3(blocks), dim3(256), cudaStreamPerThread, size_t(count),
                             GatherCodeblockBuffers{records, &counter, output}) != cudaSuccess)
        return -2;
    return int64_t(counter);
}

int Get_MSE_Decrease_SPP(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? kMse.spp[(v >> p) & 127] : kMse.spp0[v & 127];
}

int Get_MSE_Decrease_MRP(uint32_t m, int p) {
    const uint64_t v = uint64_t(m) * 64u;
    return p >= 1 ? kMse.mrp[(v >> p) & 127] : kMse.mrp0[v & 127];
}

float Get_Weighted_MSE_Decrease(int sum, int component, int level, SubbandType type, int bitplane, bool lossless,
                                float reciprocalStep) {
    const int row = type == SUBBAND_LL ? 0 : (type == SUBBAND_HH ? 2 : 1);
    const int column = std::min(std::max(level, 0), 10);
    const float norm = lossless ? kDistortionNorms53[row][column] : kDistortionNorms97[row][column];
    // Components past the third carry no colour transform.
    const float weight = component < 3 ? (lossless ? kWeights53 : kWeights97)[std::max(component, 0)] : 1.0f;
    const float g = std::ldexp(1.0f, bitplane) * weight * norm / reciprocalStep;
    return float(sum) * g * g / 8192.0f;
}

void MQ_CalcTruncation(const MqRegisters* states, int* lengths, const uint8_t* buffer, int* total, int first,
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
        lengths[j] = std::max(m, 1) - 1;
    }
    if (last >= 1) *total = m;
}

float PCRD_CalculateSlopesForAllTruncationPoints(const int* R, const float* D, int passes, CodeblockTruncations& out) {
    int hull[kMaxTruncationPoints];
    float slope[kMaxTruncationPoints];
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

int CountCodeblocksInSubband(int x0, int y0, int w, int h, int cw, int ch) {
    if (w <= 0 || h <= 0) return 0;
    const int cols = (x0 + w - 1) / cw - x0 / cw + 1;
    const int rows = (y0 + h - 1) / ch - y0 / ch + 1;
    return cols * rows;
}

void SetSubbandCodeblocks(Subband* s, int cw, int ch) {
    if (s == nullptr) return;
    if (s->type == SUBBAND_NODE) {
        for (Subband* c : s->children) SetSubbandCodeblocks(c, cw, ch);
        return;
    }
    if (s->width <= 0 || s->height <= 0) {
        s->codeblock_columns = s->codeblock_rows = s->codeblock_count = 0;
        return;
    }
    s->codeblock_columns = (s->x0 + s->width - 1) / cw - s->x0 / cw + 1;
    s->codeblock_rows = (s->y0 + s->height - 1) / ch - s->y0 / ch + 1;
    s->codeblock_count = s->codeblock_columns * s->codeblock_rows;
}
