// Tier1Decoder.cpp - MQ decoding, the significance, refinement and cleanup passes, raw
// (bypass) segments, region-of-interest de-scaling and dequantisation of one code-block
#include "Tier1Decoder.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include <cuda_kernel.h>

namespace j2k {

namespace {

struct QeEntry {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};

// ISO/IEC 15444-1 Table C.2.
const QeEntry kQe[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0}};

constexpr int kCtxRL = 17, kCtxUni = 18, kContexts = 19;

// The same states with the more probable symbol folded in: entry (index << 1 | MPS) holds the
// interval size and the entries that follow an MPS and an LPS decision (the switch of Table C.2
// applied).
struct MqState {
    uint32_t qe;
    uint8_t nmps, nlps;
};
struct MqStates {
    MqState s[94];
    MqStates() {
        for (int i = 0; i < 47; ++i)
            for (int mps = 0; mps < 2; ++mps) {
                MqState& e = s[i << 1 | mps];
                e.qe = kQe[i].qe;
                e.nmps = uint8_t(kQe[i].nmps << 1 | mps);
                e.nlps = uint8_t(kQe[i].nlps << 1 | (kQe[i].sw ? 1 - mps : mps));
            }
    }
};
const MqStates kMqStates;

// The MQ decoder over [bp, end); bytes past the end read as 0xFF (a marker: ones are fed).
struct Mq {
    const uint8_t* bp;
    const uint8_t* end;
    uint32_t a, c;
    int ct;
    uint8_t ctx[kContexts];  // state index << 1 | MPS

    uint32_t At(const uint8_t* p) const { return p < end ? *p : 0xFFu; }
    void ByteIn() {
        if (At(bp) == 0xFF) {
            if (At(bp + 1) > 0x8F) {
                c += 0xFF00;
                ct = 8;
            } else {
                ++bp;
                c += At(bp) << 9;
                ct = 7;
            }
        } else {
            ++bp;
            c += At(bp) << 8;
            ct = 8;
        }
    }
    void Init(const uint8_t* start, const uint8_t* e) {
        bp = start;
        end = e;
        c = At(bp) << 16;
        ByteIn();
        c <<= 7;
        ct -= 7;
        a = 0x8000;
    }
    void ResetContexts() {
        std::memset(ctx, 0, sizeof(ctx));
        ctx[0] = 4 << 1;
        ctx[kCtxRL] = 3 << 1;
        ctx[kCtxUni] = 46 << 1;
    }
    // Shifts until the interval is at least 0x8000: as many bits at once as the byte in C holds.
    void Renorm() {
        int n = __builtin_clz(a) - 16;
        do {
            if (ct == 0) ByteIn();
            const int k = n < ct ? n : ct;
            a <<= k;
            c <<= k;
            ct -= k;
            n -= k;
        } while (n > 0);
    }
    int Decode(int cx) {
        uint8_t& st = ctx[cx];
        const MqState& e = kMqStates.s[st];
        const uint32_t qe = e.qe;
        const int mps = st & 1;
        a -= qe;
        int d;
        if ((c >> 16) < qe) {
            // Conditional exchange: the smaller interval decides which symbol the LPS range holds.
            if (a < qe) {
                d = mps;
                st = e.nmps;
            } else {
                d = 1 - mps;
                st = e.nlps;
            }
            a = qe;
            Renorm();
        } else {
            c -= qe << 16;
            if (a & 0x8000) return mps;
            if (a < qe) {
                d = 1 - mps;
                st = e.nlps;
            } else {
                d = mps;
                st = e.nmps;
            }
            Renorm();
        }
        return d;
    }
};

// Raw (bypass) bits: after a 0xFF byte the next byte carries 7 bits.
struct Raw {
    const uint8_t* bp;
    const uint8_t* end;
    uint32_t c;
    int ct;
    void Init(const uint8_t* start, const uint8_t* e) {
        bp = start;
        end = e;
        c = 0;
        ct = 0;
    }
    int Bit() {
        if (ct == 0) {
            const uint32_t previous = c;
            c = bp < end ? *bp++ : 0xFFu;
            ct = previous == 0xFF ? 7 : 8;
        }
        --ct;
        return int((c >> ct) & 1);
    }
};

// State word of a coefficient: its neighbours' significance (bits 0-7), their signs (N, S,
// W, E in bits 12-15), its own flags, and the bit-plane it was last decoded in (bits 16-23).
enum : uint32_t {
    NB_N = 1, NB_S = 2, NB_W = 4, NB_E = 8, NB_NW = 16, NB_NE = 32, NB_SW = 64, NB_SE = 128,
    SIG = 1u << 8, VISIT = 1u << 9, REFINED = 1u << 10, NEG = 1u << 11,
    NEG_N = 1u << 12, NEG_S = 1u << 13, NEG_W = 1u << 14, NEG_E = 1u << 15,
    NEIGHBOURS = 0xFF,
    // What the row below a stripe contributes; ignored there with vertically causal coding.
    BELOW = NB_S | NB_SW | NB_SE | NEG_S
};

// Zero-coding context from the neighbour counts (Table D.1).
inline int ZeroContext(int h, int v, int d, int orientation) {
    if (orientation == 1) std::swap(h, v);
    if (orientation == 3) {
        const int hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
    }
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : d == 1 ? 1 : 0;
}

struct Tables {
    uint8_t zero[4][256];  // [orientation][neighbour bits]
    uint8_t sign[256];     // [significance of N S W E | their signs << 4]: context << 1 | flip
    Tables() {
        for (int o = 0; o < 4; ++o)
            for (int n = 0; n < 256; ++n) {
                const int h = !!(n & NB_W) + !!(n & NB_E), v = !!(n & NB_N) + !!(n & NB_S);
                const int d = !!(n & NB_NW) + !!(n & NB_NE) + !!(n & NB_SW) + !!(n & NB_SE);
                zero[o][n] = uint8_t(ZeroContext(h, v, d, o));
            }
        for (int n = 0; n < 256; ++n) {
            auto contrib = [&](int sigBit, int negBit) { return (n & sigBit) ? ((n & negBit) ? -1 : 1) : 0; };
            int hs = contrib(4, 64) + contrib(8, 128);  // W, E
            int vs = contrib(1, 16) + contrib(2, 32);   // N, S
            hs = hs < -1 ? -1 : hs > 1 ? 1 : hs;
            vs = vs < -1 ? -1 : vs > 1 ? 1 : vs;
            int flip = 0;
            if (hs < 0 || (hs == 0 && vs < 0)) {
                hs = -hs;
                vs = -vs;
                flip = 1;
            }
            const int cx = hs == 1 ? (vs == 1 ? 13 : vs == 0 ? 12 : 11) : (vs == 1 ? 10 : 9);
            sign[n] = uint8_t(cx << 1 | flip);
        }
    }
};
const Tables kTables;

struct Block {
    int w, h, stride;  // stride of the padded state grid
    uint32_t* f;       // padded: (w + 2) x (h + 2)
    int32_t* m;        // w x h magnitudes
    uint8_t* count;    // significant samples of each stripe column (stripe-major)
    int orientation;
    bool vcausal;

    uint32_t* F(int x, int y) { return &f[(y + 1) * stride + (x + 1)]; }
    // The state as the contexts see it (below-stripe neighbours masked when causal).
    uint32_t View(const uint32_t* s, bool lastRowOfStripe) const {
        return vcausal && lastRowOfStripe ? (*s & ~uint32_t(BELOW)) : *s;
    }
    int ZeroCx(uint32_t v) const { return kTables.zero[orientation][v & NEIGHBOURS]; }
    static int SignIndex(uint32_t v) { return int((v & 0x0F) | ((v >> 8) & 0xF0)); }
    void Significant(uint32_t* s, int x, int y, int sign, int plane) {
        *s |= SIG | (sign ? uint32_t(NEG) : 0u) | (uint32_t(plane) << 16);
        m[y * w + x] = int32_t(1u << plane);
        ++count[(y >> 2) * w + x];
        const int st = stride;
        s[-st] |= NB_S | (sign ? uint32_t(NEG_S) : 0u);
        s[st] |= NB_N | (sign ? uint32_t(NEG_N) : 0u);
        s[-1] |= NB_E | (sign ? uint32_t(NEG_E) : 0u);
        s[1] |= NB_W | (sign ? uint32_t(NEG_W) : 0u);
        s[-st - 1] |= NB_SE;
        s[-st + 1] |= NB_SW;
        s[st - 1] |= NB_NE;
        s[st + 1] |= NB_NW;
    }
    int DecodeSign(Mq& mq, uint32_t v) {
        const int e = kTables.sign[SignIndex(v)];
        return mq.Decode(e >> 1) ^ (e & 1);
    }
};

template <class Bits>
void SignificancePass(const Block& block, Bits& bits, Mq* mqState, int plane, bool raw) {
    Block b = block;
    // The coder lives in locals for the pass: the state words written below cannot alias it.
    Mq local = *mqState;
    Mq* mq = &local;
    for (int y0 = 0; y0 < b.h; y0 += 4) {
        const int y1 = std::min(y0 + 4, b.h);
        const uint8_t* full = b.count + (y0 >> 2) * b.w;
        for (int x = 0; x < b.w; ++x) {
            // A column whose samples are all significant has nothing to code here.
            if (full[x] == y1 - y0) continue;
            uint32_t* s = b.F(x, y0);
            for (int y = y0; y < y1; ++y, s += b.stride) {
                if ((*s & SIG) || !(*s & NEIGHBOURS)) continue;
                const uint32_t v = b.View(s, y == y0 + 3);
                if (!(v & NEIGHBOURS)) continue;
                const int bit = raw ? bits.Bit() : mq->Decode(b.ZeroCx(v));
                // Samples that stay insignificant are marked visited; the new significant ones
                // carry this plane as their last one, which keeps them out of the refinement.
                if (bit) b.Significant(s, x, y, raw ? bits.Bit() : b.DecodeSign(*mq, v), plane);
                else *s |= VISIT;
            }
        }
    }
    *mqState = local;
}

template <class Bits>
void RefinementPass(const Block& block, Bits& bits, Mq* mqState, int plane, bool raw) {
    Block b = block;
    Mq local = *mqState;
    Mq* mq = &local;
    for (int y0 = 0; y0 < b.h; y0 += 4) {
        const int y1 = std::min(y0 + 4, b.h);
        const uint8_t* significant = b.count + (y0 >> 2) * b.w;
        for (int x = 0; x < b.w; ++x) {
            // Nothing to refine in a column without significant samples.
            if (significant[x] == 0) continue;
            uint32_t* s = b.F(x, y0);
            for (int y = y0; y < y1; ++y, s += b.stride) {
                if (!(*s & SIG) || ((*s >> 16) & 0xFF) == uint32_t(plane)) continue;
                int bit;
                if (raw) {
                    bit = bits.Bit();
                } else {
                    const uint32_t v = b.View(s, y == y0 + 3);
                    bit = mq->Decode((*s & REFINED) ? 16 : (v & NEIGHBOURS) ? 15 : 14);
                }
                if (bit) b.m[y * b.w + x] |= int32_t(1u << plane);
                *s = (*s & ~0xFF0000u) | REFINED | (uint32_t(plane) << 16);
            }
        }
    }
    *mqState = local;
}

void CleanupPass(const Block& block, Mq& mqState, int plane) {
    Block b = block;
    Mq mq = mqState;
    for (int y0 = 0; y0 < b.h; y0 += 4) {
        const int y1 = std::min(y0 + 4, b.h);
        const uint8_t* full = b.count + (y0 >> 2) * b.w;
        for (int x = 0; x < b.w; ++x) {
            // All significant: no sample to code and none marked visited.
            if (full[x] == y1 - y0) continue;
            int y = y0;
            uint32_t* s = b.F(x, y0);
            if (y1 - y0 == 4) {
                const uint32_t busy = SIG | VISIT | NEIGHBOURS;
                const int st = b.stride;
                if (!(s[0] & busy) && !(s[st] & busy) && !(s[2 * st] & busy) && !(b.View(s + 3 * st, true) & busy)) {
                    if (!mq.Decode(kCtxRL)) continue;
                    int r = mq.Decode(kCtxUni) << 1;
                    r |= mq.Decode(kCtxUni);
                    y = y0 + r;
                    s += r * st;
                    b.Significant(s, x, y, b.DecodeSign(mq, b.View(s, y == y0 + 3)), plane);
                    ++y;
                    s += st;
                }
            }
            for (; y < y1; ++y, s += b.stride) {
                // The visit marks of this bit-plane end here.
                if (*s & VISIT) {
                    *s &= ~uint32_t(VISIT);
                    continue;
                }
                if (*s & SIG) continue;
                const uint32_t v = b.View(s, y == y0 + 3);
                if (mq.Decode(b.ZeroCx(v))) b.Significant(s, x, y, b.DecodeSign(mq, v), plane);
            }
        }
    }
    mqState = mq;
}

}  // namespace

void DecodeCodeblock(const CodeblockDeviceInfo& cb, bool reversible, uint32_t* state, int32_t* data) {
    const int w = cb.width, h = cb.height;
    if (w <= 0 || h <= 0) return;
    int32_t* outI = static_cast<int32_t*>(cb.output);
    float* outF = static_cast<float*>(cb.output);
    auto clear = [&] {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (reversible) outI[size_t(y) * cb.stride + x] = 0;
                else outF[size_t(y) * cb.stride + x] = 0.0f;
            }
    };
    // Bit-planes that do not fit the 31 magnitude bits of a sample are not decodable here.
    const int top = cb.magnitudeBitplanes - 1 - cb.missingMsbs;
    if (cb.passes <= 0 || cb.length <= 0 || top < 0 || top > 30) {
        clear();
        return;
    }
    // At most 1024 + 768 stripe columns: w x h is at most 4096 with sides of at most 1024.
    uint8_t counts[2048];
    const size_t columns = size_t((h + 3) / 4) * size_t(w);
    if (columns > sizeof(counts)) {
        clear();
        return;
    }
    std::memset(counts, 0, columns);
    Block b{w, h, w + 2, state, data, counts, cb.orientation, (cb.codeblockStyle & 8) != 0};
    std::memset(state, 0, sizeof(uint32_t) * size_t(w + 2) * size_t(h + 2));
    std::memset(data, 0, sizeof(int32_t) * size_t(w) * size_t(h));
    const int style = cb.codeblockStyle;
    const bool bypass = (style & 1) != 0, reset = (style & 2) != 0, termall = (style & 4) != 0, segsym = (style & 32) != 0;
    Mq mq;
    mq.ResetContexts();
    Raw raw{nullptr, nullptr, 0, 0};
    const uint8_t* dataEnd = cb.data + cb.length;
    const uint8_t* segStart = cb.data;
    int segment = 0;
    auto segmentEnd = [&](int index) -> const uint8_t* {
        if (cb.segmentCount <= 1 || cb.segmentLengths == nullptr) return dataEnd;
        if (index >= cb.segmentCount) return dataEnd;
        const uint8_t* e = segStart + std::max(cb.segmentLengths[index], 0);
        return e > dataEnd ? dataEnd : e;
    };
    int plane = top;
    int type = 2;  // 0 significance, 1 refinement, 2 cleanup
    bool rawSegment = false;
    const uint8_t* segEnd = segmentEnd(0);
    mq.Init(segStart, segEnd);
    for (int k = 0; k < cb.passes && plane >= 0; ++k) {
        const bool rawPass = bypass && k >= 10 && type != 2;
        if (k > 0) {
            const bool boundary = termall || (bypass && k >= 10 && (k - 1) > 8 && ((k - 1) + 2) % 3 != 0);
            if (boundary) {
                segStart = segEnd;
                ++segment;
                segEnd = segmentEnd(segment);
                rawSegment = rawPass;
                if (rawSegment) raw.Init(segStart, segEnd);
                else mq.Init(segStart, segEnd);
            }
        }
        (void)rawSegment;
        if (type == 0) SignificancePass(b, raw, &mq, plane, rawPass);
        else if (type == 1) RefinementPass(b, raw, &mq, plane, rawPass);
        else {
            CleanupPass(b, mq, plane);
            if (segsym)
                for (int i = 0; i < 4; ++i) mq.Decode(kCtxUni);
        }
        if (reset) mq.ResetContexts();
        if (type == 2) {
            --plane;
            type = 0;
        } else {
            ++type;
        }
    }
    const int shift = cb.roiShift;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t s = *b.F(x, y);
            const size_t o = size_t(y) * cb.stride + x;
            if (!(s & SIG)) {
                if (reversible) outI[o] = 0;
                else outF[o] = 0.0f;
                continue;
            }
            int64_t mag = b.m[y * w + x];
            int lp = int((s >> 16) & 0xFF);
            if (shift > 0 && mag >= (int64_t(1) << shift)) {
                mag >>= shift;
                lp = lp > shift ? lp - shift : 0;
            }
            const bool neg = (s & NEG) != 0;
            if (reversible) {
                const int64_t v = mag + ((int64_t(1) << lp) >> 1);
                outI[o] = int32_t(neg ? -v : v);
            } else {
                const float v = (float(mag) + 0.5f * float(int64_t(1) << lp)) * cb.scale;
                outF[o] = neg ? -v : v;
            }
        }
}

namespace {
struct Tier1Kernel {
    const CodeblockDeviceInfo* records;
    const int* order;
    bool reversible;
    LUMO_DEVICE void operator()(size_t i) const {
        // Per-worker scratch: the largest code-block is 4096 samples (a 1024 x 4 or 64 x 64 block).
        thread_local std::vector<uint32_t> state;
        thread_local std::vector<int32_t> data;
        const CodeblockDeviceInfo& cb = records[order[i]];
        const size_t need = size_t(cb.width + 2) * size_t(cb.height + 2);
        if (state.size() < need) state.resize(need);
        if (data.size() < size_t(cb.width) * size_t(cb.height)) data.resize(size_t(cb.width) * size_t(cb.height));
        DecodeCodeblock(cb, reversible, state.data(), data.data());
    }
};
}  // namespace

cudaError_t DecodeAllCodeblocks(const CodeblockDeviceInfo* records, int count, bool reversible, cudaStream_t stream) {
    if (count <= 0) return cudaSuccess;
    // Largest work first, so the last items handed out are small.
    thread_local std::vector<int> order;
    order.resize(size_t(count));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const int64_t wa = int64_t(records[a].length) * 8 + records[a].width * records[a].height;
        const int64_t wb = int64_t(records[b].length) * 8 + records[b].width * records[b].height;
        return wa > wb;
    });
    Tier1Kernel k{records, order.data(), reversible};
    // One block of 64 threads per code-block, so the launch spreads over every worker.
    return cudacpu::launchItems(dim3(unsigned(count)), dim3(64), stream, size_t(count), k);
}

}  // namespace j2k
