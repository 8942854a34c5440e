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
    uint8_t index[kContexts];
    uint8_t mps[kContexts];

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
        std::memset(index, 0, sizeof(index));
        std::memset(mps, 0, sizeof(mps));
        index[0] = 4;
        index[kCtxRL] = 3;
        index[kCtxUniform] = 46;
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
    void Renorm() {
        do {
            A <<= 1;
            C <<= 1;
            if (--CT == 0) ByteOut();
        } while ((A & 0x8000) == 0);
    }
    void Encode(int cx, int d) {
        const MqState& s = kMq[index[cx]];
        const uint32_t qe = s.qe;
        if (d == mps[cx]) {  // CODEMPS
            A -= qe;
            if ((A & 0x8000) == 0) {
                if (A < qe) A = qe; else C += qe;
                index[cx] = s.nmps;
                Renorm();
            } else {
                C += qe;
            }
        } else {  // CODELPS
            A -= qe;
            if (A < qe) C += qe; else A = qe;
            if (s.sw) mps[cx] ^= 1;
            index[cx] = s.nlps;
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

// Flags per sample (with a border of one sample).
enum : uint8_t { kSig = 1, kVisited = 2, kRefined = 4, kNeg = 8 };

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

struct Coder {
    int w, h, W;  // W = w + 2 (bordered stride)
    uint8_t* f;
    const uint32_t* mag;
    SubbandType type;
    MqEncoder* mq;
    bool rate;
    int decrease;  // distortion decrease of the current pass (table units)

    uint8_t F(int x, int y) const { return f[size_t(y + 1) * W + size_t(x + 1)]; }
    uint8_t& Fr(int x, int y) { return f[size_t(y + 1) * W + size_t(x + 1)]; }
    int Sig(int x, int y) const { return F(x, y) & kSig; }

    void Counts(int x, int y, int& hc, int& vc, int& dc) const {
        hc = Sig(x - 1, y) + Sig(x + 1, y);
        vc = Sig(x, y - 1) + Sig(x, y + 1);
        dc = Sig(x - 1, y - 1) + Sig(x + 1, y - 1) + Sig(x - 1, y + 1) + Sig(x + 1, y + 1);
    }
    int Contribution(int x, int y) const {
        const uint8_t v = F(x, y);
        if (!(v & kSig)) return 0;
        return (v & kNeg) ? -1 : 1;
    }
    void CodeSign(int x, int y) {
        int hh = Contribution(x - 1, y) + Contribution(x + 1, y);
        int vv = Contribution(x, y - 1) + Contribution(x, y + 1);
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
        const int s = (F(x, y) & kNeg) ? 1 : 0;
        mq->Encode(ctx, s ^ flip);
    }
    int Bit(int x, int y, int p) const { return int((mag[size_t(y) * w + x] >> p) & 1u); }

    void SignificancePass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < y0 + 4 && y < h; ++y) {
                    if (F(x, y) & kSig) continue;
                    int hc, vc, dc;
                    Counts(x, y, hc, vc, dc);
                    if (hc + vc + dc == 0) continue;
                    const int b = Bit(x, y, p);
                    mq->Encode(ZeroContext(type, hc, vc, dc), b);
                    Fr(x, y) |= kVisited;
                    if (b) {
                        Fr(x, y) |= kSig;
                        CodeSign(x, y);
                        if (rate) decrease += Get_MSE_Decrease_SPP(mag[size_t(y) * w + x], p);
                    }
                }
    }
    void RefinementPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < y0 + 4 && y < h; ++y) {
                    const uint8_t v = F(x, y);
                    if (!(v & kSig) || (v & kVisited)) continue;
                    int ctx;
                    if (v & kRefined) {
                        ctx = 16;
                    } else {
                        int hc, vc, dc;
                        Counts(x, y, hc, vc, dc);
                        ctx = hc + vc + dc ? 15 : 14;
                    }
                    mq->Encode(ctx, Bit(x, y, p));
                    Fr(x, y) |= kRefined;
                    if (rate) decrease += Get_MSE_Decrease_MRP(mag[size_t(y) * w + x], p);
                }
    }
    void CleanupPass(int p) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x) {
                int y = y0;
                if (y0 + 4 <= h) {
                    bool run = true;
                    for (int k = 0; k < 4 && run; ++k) {
                        if (F(x, y0 + k) & (kSig | kVisited)) run = false;
                        int hc, vc, dc;
                        Counts(x, y0 + k, hc, vc, dc);
                        if (hc + vc + dc) run = false;
                    }
                    if (run) {
                        int first = -1;
                        for (int k = 0; k < 4; ++k)
                            if (Bit(x, y0 + k, p)) {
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
                        y = y0 + first;
                        Fr(x, y) |= kSig;
                        CodeSign(x, y);
                        if (rate) decrease += Get_MSE_Decrease_SPP(mag[size_t(y) * w + x], p);
                        ++y;
                    }
                }
                for (; y < y0 + 4 && y < h; ++y) {
                    if (F(x, y) & (kSig | kVisited)) continue;
                    int hc, vc, dc;
                    Counts(x, y, hc, vc, dc);
                    const int b = Bit(x, y, p);
                    mq->Encode(ZeroContext(type, hc, vc, dc), b);
                    if (b) {
                        Fr(x, y) |= kSig;
                        CodeSign(x, y);
                        if (rate) decrease += Get_MSE_Decrease_SPP(mag[size_t(y) * w + x], p);
                    }
                }
            }
        // The visited marks of this bit-plane end with its cleanup pass.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) Fr(x, y) &= uint8_t(~kVisited);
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
    Coder c{w, h, W, s.flags.data(), s.magnitude.data(), raw.type, &mq, rateAllocation, 0};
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
    LUMO_DEVICE void operator()(size_t i) const {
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
