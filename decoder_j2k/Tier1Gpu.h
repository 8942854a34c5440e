// Tier1Gpu.h - the GPU form of code-block decoding in CUDA's own model: a thread decodes one
// code-block completely (the MQ decoder, the three coding passes, raw segments) with its state flags
// in the record's working state and its magnitudes in its own output area, then reconstructs and
// dequantises the samples there
#pragma once

#include <cuda_model.h>

#include <cstdint>

#include "Tier1Contexts.h"
#include "Tier1Decoder.h"

namespace j2k {
namespace gpu {

// The 47 states of the MQ coder's probability estimation: Qe in bits 0-15, the next state after a
// more probable symbol in bits 16-21, after a less probable one in bits 24-29, the switch in bit 31.
#define J2K_MQ_STATE(qe, nmps, nlps, sw) \
    (uint32_t(qe) | uint32_t(nmps) << 16 | uint32_t(nlps) << 24 | uint32_t(sw) << 31)
__constant__ const uint32_t
    MQ_table[47] = {J2K_MQ_STATE(0x5601, 1, 1, 1),   J2K_MQ_STATE(0x3401, 2, 6, 0),   J2K_MQ_STATE(0x1801, 3, 9, 0),
                    J2K_MQ_STATE(0x0AC1, 4, 12, 0),  J2K_MQ_STATE(0x0521, 5, 29, 0),  J2K_MQ_STATE(0x0221, 38, 33, 0),
                    J2K_MQ_STATE(0x5601, 7, 6, 1),   J2K_MQ_STATE(0x5401, 8, 14, 0),  J2K_MQ_STATE(0x4801, 9, 14, 0),
                    J2K_MQ_STATE(0x3801, 10, 14, 0), J2K_MQ_STATE(0x3001, 11, 17, 0), J2K_MQ_STATE(0x2401, 12, 18, 0),
                    J2K_MQ_STATE(0x1C01, 13, 20, 0), J2K_MQ_STATE(0x1601, 29, 21, 0), J2K_MQ_STATE(0x5601, 15, 14, 1),
                    J2K_MQ_STATE(0x5401, 16, 14, 0), J2K_MQ_STATE(0x5101, 17, 15, 0), J2K_MQ_STATE(0x4801, 18, 16, 0),
                    J2K_MQ_STATE(0x3801, 19, 17, 0), J2K_MQ_STATE(0x3401, 20, 18, 0), J2K_MQ_STATE(0x3001, 21, 19, 0),
                    J2K_MQ_STATE(0x2801, 22, 19, 0), J2K_MQ_STATE(0x2401, 23, 20, 0), J2K_MQ_STATE(0x2201, 24, 21, 0),
                    J2K_MQ_STATE(0x1C01, 25, 22, 0), J2K_MQ_STATE(0x1801, 26, 23, 0), J2K_MQ_STATE(0x1601, 27, 24, 0),
                    J2K_MQ_STATE(0x1401, 28, 25, 0), J2K_MQ_STATE(0x1201, 29, 26, 0), J2K_MQ_STATE(0x1101, 30, 27, 0),
                    J2K_MQ_STATE(0x0AC1, 31, 28, 0), J2K_MQ_STATE(0x09C1, 32, 29, 0), J2K_MQ_STATE(0x08A1, 33, 30, 0),
                    J2K_MQ_STATE(0x0521, 34, 31, 0), J2K_MQ_STATE(0x0441, 35, 32, 0), J2K_MQ_STATE(0x02A1, 36, 33, 0),
                    J2K_MQ_STATE(0x0221, 37, 34, 0), J2K_MQ_STATE(0x0141, 38, 35, 0), J2K_MQ_STATE(0x0111, 39, 36, 0),
                    J2K_MQ_STATE(0x0085, 40, 37, 0), J2K_MQ_STATE(0x0049, 41, 38, 0), J2K_MQ_STATE(0x0025, 42, 39, 0),
                    J2K_MQ_STATE(0x0015, 43, 40, 0), J2K_MQ_STATE(0x0009, 44, 41, 0), J2K_MQ_STATE(0x0005, 45, 42, 0),
                    J2K_MQ_STATE(0x0001, 45, 43, 0), J2K_MQ_STATE(0x5601, 46, 46, 0)};
#undef J2K_MQ_STATE

constexpr int kCtxRunLength = 17, kCtxUniform = 18, kContexts = 19;

// A context: its state in bits 0-5, its more probable symbol in bit 7.
__device__ inline void MQ_Reset(uint8_t* ctx) {
    for (int i = 0; i < kContexts; ++i) ctx[i] = 0;
    ctx[0] = 4;
    ctx[kCtxRunLength] = 3;
    ctx[kCtxUniform] = 46;
}

// The byte source of a segment: bytes past its end read as 0xFF (a marker, so the decoder feeds ones
// from there on and never moves past it).
struct MqByteReader {
    const uint8_t* bp;
    const uint8_t* end;
    __device__ uint32_t At(const uint8_t* p) const { return p < end ? uint32_t(*p) : 0xFFu; }
};

struct Mq {
    MqByteReader in;
    uint32_t c, a;
    int ct;
};

__device__ inline void GetByte(Mq& m) {
    if (m.in.At(m.in.bp) == 0xFF) {
        const uint32_t next = m.in.At(m.in.bp + 1);
        if (next > 0x8F) {
            m.c += 0xFF00u;
            m.ct = 8;
        } else {
            ++m.in.bp;
            m.c += next << 9;
            m.ct = 7;
        }
    } else {
        ++m.in.bp;
        m.c += m.in.At(m.in.bp) << 8;
        m.ct = 8;
    }
}

__device__ inline void MQ_Init(Mq& m, const uint8_t* start, const uint8_t* end) {
    m.in = MqByteReader{start, end};
    m.c = m.in.At(start) << 16;
    GetByte(m);
    m.c <<= 7;
    m.ct -= 7;
    m.a = 0x8000;
}

__device__ inline void Renormalize(Mq& m) {
    do {
        if (m.ct == 0) GetByte(m);
        m.a <<= 1;
        m.c <<= 1;
        --m.ct;
    } while ((m.a & 0x8000) == 0);
}

__device__ inline int MQ_Decode(Mq& m, uint8_t& cx) {
    const uint32_t e = MQ_table[cx & 0x3F];
    const uint32_t qe = e & 0xFFFF;
    const int mps = cx >> 7;
    const uint8_t afterMps = uint8_t(((e >> 16) & 0x3F) | uint32_t(mps) << 7);
    const uint8_t afterLps = uint8_t(((e >> 24) & 0x3F) | uint32_t((e >> 31) ? 1 - mps : mps) << 7);
    m.a -= qe;
    int d;
    if ((m.c >> 16) < qe) {
        // The lower sub-interval: the less probable symbol's, unless the exchange swaps them.
        const bool exchange = m.a < qe;
        d = exchange ? mps : 1 - mps;
        cx = exchange ? afterMps : afterLps;
        m.a = qe;
        Renormalize(m);
    } else {
        m.c -= qe << 16;
        if ((m.a & 0x8000) == 0) {
            const bool exchange = m.a < qe;
            d = exchange ? 1 - mps : mps;
            cx = exchange ? afterLps : afterMps;
            Renormalize(m);
        } else {
            d = mps;
        }
    }
    return d;
}

// Raw (bypass) bits: after a 0xFF byte the next byte carries 7 bits.
struct Raw {
    const uint8_t* bp;
    const uint8_t* end;
    uint32_t c;
    int ct;
};
__device__ inline int RawBit(Raw& r) {
    if (r.ct == 0) {
        const uint32_t previous = r.c;
        r.c = r.bp < r.end ? *r.bp++ : 0xFFu;
        r.ct = previous == 0xFF ? 7 : 8;
    }
    --r.ct;
    return int((r.c >> r.ct) & 1);
}

// One code-block as a thread decodes it. The state word of the column x of stripe s holds, for its
// rows 0-3, the significance in bits 0-3, the sign (negative) in bits 4-7, the visit by this
// bit-plane's significance pass in bits 8-11 and the first refinement in bits 12-15; a border word
// (always zero) lies around. The magnitudes grow in the output area.
struct Codeblock {
    uint16_t* state;
    int32_t* m;
    int w, h, stride, stripes;
    int orientation;
    bool causal;
    Mq mq;
    Raw raw;
    uint8_t ctx[kContexts];

    __device__ uint16_t& Word(int s, int x) const { return state[size_t(s + 1) * size_t(w + 2) + size_t(x + 1)]; }
    // The flag `shift` (0 significance, 4 sign, 8 visit, 12 refinement) of sample (x, y); y may lie
    // one row outside the code-block, x one column.
    __device__ uint32_t Flag(int x, int y, int shift) const {
        return (uint32_t(Word(y >> 2, x)) >> (shift + (y & 3))) & 1;
    }
    __device__ void Set(int x, int y, int shift) const { Word(y >> 2, x) |= uint16_t(1u << (shift + (y & 3))); }
    __device__ int32_t& Magnitude(int x, int y) const { return m[size_t(y) * size_t(stride) + size_t(x)]; }
    // Whether the row below y is out of sight (vertically causal coding, last row of a stripe).
    __device__ bool SouthHidden(int y) const { return causal && (y & 3) == 3; }

    // The significance of the eight neighbours of (x, y), as the zero-coding context's counts.
    __device__ void Neighbours(int x, int y, int& hc, int& vc, int& dc) const {
        const bool south = !SouthHidden(y);
        hc = int(Flag(x - 1, y, 0) + Flag(x + 1, y, 0));
        vc = int(Flag(x, y - 1, 0) + (south ? Flag(x, y + 1, 0) : 0u));
        dc = int(Flag(x - 1, y - 1, 0) + Flag(x + 1, y - 1, 0) +
                 (south ? Flag(x - 1, y + 1, 0) + Flag(x + 1, y + 1, 0) : 0u));
    }
    __device__ int DecodeZero(int x, int y) {
        int hc, vc, dc;
        Neighbours(x, y, hc, vc, dc);
        return MQ_Decode(mq, ctx[ZeroContext(hc, vc, dc, orientation)]);
    }
    __device__ int DecodeSign(int x, int y) {
        const bool south = !SouthHidden(y);
        const uint32_t sS = south ? Flag(x, y + 1, 0) : 0u, nS = south ? Flag(x, y + 1, 4) : 0u;
        const int n = int(Flag(x, y - 1, 0) | sS << 1 | Flag(x - 1, y, 0) << 2 | Flag(x + 1, y, 0) << 3 |
                          Flag(x, y - 1, 4) << 4 | nS << 5 | Flag(x - 1, y, 4) << 6 | Flag(x + 1, y, 4) << 7);
        const int e = SignContext(n);
        return MQ_Decode(mq, ctx[e >> 1]) ^ (e & 1);
    }
    __device__ void Significant(int x, int y, int neg, int32_t one) {
        Set(x, y, 0);
        if (neg) Set(x, y, 4);
        Magnitude(x, y) = one;
    }
    __device__ int Rows(int s) const { return h - 4 * s < 4 ? h - 4 * s : 4; }

    __device__ void SPP(int plane, bool rawPass) {
        const int32_t one = int32_t(1u << plane);
        for (int s = 0; s < stripes; ++s)
            for (int x = 0; x < w; ++x)
                for (int j = 0; j < Rows(s); ++j) {
                    const int y = 4 * s + j;
                    if (Flag(x, y, 0)) continue;
                    int hc, vc, dc;
                    Neighbours(x, y, hc, vc, dc);
                    if (hc + vc + dc == 0) continue;
                    Set(x, y, 8);
                    const int bit = rawPass ? RawBit(raw) : MQ_Decode(mq, ctx[ZeroContext(hc, vc, dc, orientation)]);
                    if (bit) Significant(x, y, rawPass ? RawBit(raw) : DecodeSign(x, y), one);
                }
    }

    __device__ void MRP(int plane, bool rawPass) {
        const int32_t one = int32_t(1u << plane);
        for (int s = 0; s < stripes; ++s)
            for (int x = 0; x < w; ++x)
                for (int j = 0; j < Rows(s); ++j) {
                    const int y = 4 * s + j;
                    if (!Flag(x, y, 0) || Flag(x, y, 8)) continue;
                    int bit;
                    if (rawPass) {
                        bit = RawBit(raw);
                    } else {
                        int hc, vc, dc;
                        Neighbours(x, y, hc, vc, dc);
                        bit = MQ_Decode(mq, ctx[Flag(x, y, 12) ? 16 : hc + vc + dc > 0 ? 15 : 14]);
                    }
                    if (bit) Magnitude(x, y) |= one;
                    Set(x, y, 12);
                }
    }

    // A sample not yet significant nor visited, by its zero-coding context.
    __device__ void CleanupSample(int x, int y, int32_t one) {
        if (Flag(x, y, 0) || Flag(x, y, 8)) return;
        if (DecodeZero(x, y)) Significant(x, y, DecodeSign(x, y), one);
    }

    __device__ void CUP(int plane) {
        const int32_t one = int32_t(1u << plane);
        for (int s = 0; s < stripes; ++s)
            for (int x = 0; x < w; ++x) {
                const int y0 = 4 * s, rows = Rows(s);
                bool runLength = rows == 4;
                // A full column with nothing significant around it (hence nothing visited).
                for (int y = y0 - 1; runLength && y <= y0 + 4; ++y) {
                    if (y == y0 + 4 && causal) break;
                    runLength = !(Flag(x - 1, y, 0) | Flag(x, y, 0) | Flag(x + 1, y, 0));
                }
                if (runLength) {
                    if (MQ_Decode(mq, ctx[kCtxRunLength])) {
                        int j = MQ_Decode(mq, ctx[kCtxUniform]) << 1;
                        j |= MQ_Decode(mq, ctx[kCtxUniform]);
                        Significant(x, y0 + j, DecodeSign(x, y0 + j), one);
                        for (int k = j + 1; k < 4; ++k) CleanupSample(x, y0 + k, one);
                    }
                } else {
                    for (int k = 0; k < rows; ++k) CleanupSample(x, y0 + k, one);
                }
                // The visit marks of this bit-plane end here.
                Word(s, x) &= uint16_t(~0x0F00u);
            }
    }
};

// Zeroes the w x h output area of a code-block.
__device__ inline void Clear(int32_t* out, int w, int h, int stride) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[size_t(y) * size_t(stride) + size_t(x)] = 0;
}

// The decoded magnitudes of the output area into coefficients in place: two's-complement integers
// (reversible) or floats times the record's step, each at the middle of the last interval decoded for
// it (the last bit-plane, or the one above where the last pass was a significance pass that did not
// reach it); with region-of-interest scaling, background samples shifted down first.
__device__ inline void ConvertFromSignMagnitudeLossless(const Codeblock& b, int lastType, int lastPlane, int roiShift) {
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x) {
            int32_t& v = b.Magnitude(x, y);
            const uint32_t sig = b.Flag(x, y, 0), neg = b.Flag(x, y, 4), visited = b.Flag(x, y, 8);
            int lp = lastType == 0 && !visited ? lastPlane + 1 : lastPlane;
            if (roiShift <= 0) {
                v = ReconstructInt(v, sig, neg, (1u << lp) >> 1);
                continue;
            }
            if (!sig) {
                v = 0;
                continue;
            }
            int64_t mag = v;
            if (mag >= (int64_t(1) << roiShift)) {
                mag >>= roiShift;
                lp = lp > roiShift ? lp - roiShift : 0;
            }
            const int64_t r = mag + ((int64_t(1) << lp) >> 1);
            v = int32_t(neg ? -r : r);
        }
}
__device__ inline void ConvertFromSignMagnitudeLossy(const Codeblock& b, int lastType, int lastPlane, int roiShift,
                                                     float scale) {
    for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x) {
            int32_t& v = b.Magnitude(x, y);
            const uint32_t sig = b.Flag(x, y, 0), neg = b.Flag(x, y, 4), visited = b.Flag(x, y, 8);
            int lp = lastType == 0 && !visited ? lastPlane + 1 : lastPlane;
            if (roiShift <= 0) {
                v = int32_t(ReconstructFloatBits(v, sig, neg, 0.5f * float(int64_t(1) << lp), scale));
                continue;
            }
            if (!sig) {
                v = 0;
                continue;
            }
            int64_t mag = v;
            if (mag >= (int64_t(1) << roiShift)) {
                mag >>= roiShift;
                lp = lp > roiShift ? lp - roiShift : 0;
            }
            const float r = (float(mag) + 0.5f * float(int64_t(1) << lp)) * scale;
            union {
                float f;
                int32_t i;
            } bits;
            bits.f = neg ? -r : r;
            v = bits.i;
        }
}

// Decodes one code-block into its output area.
__device__ inline void DecodeCodeblockGpu(const CodeblockDeviceInfo& cb, bool reversible) {
    const int w = cb.width, h = cb.height;
    if (w <= 0 || h <= 0) return;
    int32_t* out = static_cast<int32_t*>(cb.output);
    Clear(out, w, h, cb.stride);
    // Bit-planes that do not fit the 31 magnitude bits of a sample are not decodable here.
    const int top = cb.magnitudeBitplanes - 1 - cb.missingMsbs;
    if (cb.passes <= 0 || cb.length <= 0 || top < 0 || top > 30 || cb.state == nullptr) return;
    Codeblock b;
    b.state = cb.state;
    b.m = out;
    b.w = w;
    b.h = h;
    b.stride = cb.stride;
    b.stripes = (h + 3) / 4;
    b.orientation = cb.orientation & 3;
    b.causal = (cb.codeblockStyle & 8) != 0;
    for (int i = 0; i < Tier1StateWords(w, h); ++i) cb.state[i] = 0;
    const int style = cb.codeblockStyle;
    const bool bypass = (style & 1) != 0, reset = (style & 2) != 0, termall = (style & 4) != 0,
               segsym = (style & 32) != 0;
    MQ_Reset(b.ctx);
    b.raw = Raw{nullptr, nullptr, 0, 0};
    const uint8_t* dataEnd = cb.data + cb.length;
    const uint8_t* segStart = cb.data;
    int segment = 0;
    auto segmentEnd = [&](int index) -> const uint8_t* {
        if (cb.segmentCount <= 1 || cb.segmentLengths == nullptr || index >= cb.segmentCount) return dataEnd;
        const int length = cb.segmentLengths[index];
        const uint8_t* e = segStart + (length > 0 ? length : 0);
        return e > dataEnd ? dataEnd : e;
    };
    const uint8_t* segEnd = segmentEnd(0);
    MQ_Init(b.mq, segStart, segEnd);
    int plane = top, type = 2;  // 0 significance, 1 refinement, 2 cleanup
    int lastType = 2, lastPlane = top;
    for (int k = 0; k < cb.passes && plane >= 0; ++k) {
        const bool rawPass = bypass && k >= 10 && type != 2;
        if (k > 0 && (termall || (bypass && k >= 10 && (k - 1) > 8 && ((k - 1) + 2) % 3 != 0))) {
            segStart = segEnd;
            ++segment;
            segEnd = segmentEnd(segment);
            if (rawPass)
                b.raw = Raw{segStart, segEnd, 0, 0};
            else
                MQ_Init(b.mq, segStart, segEnd);
        }
        if (type == 0) {
            b.SPP(plane, rawPass);
        } else if (type == 1) {
            b.MRP(plane, rawPass);
        } else {
            b.CUP(plane);
            if (segsym)
                for (int i = 0; i < 4; ++i) MQ_Decode(b.mq, b.ctx[kCtxUniform]);
        }
        if (reset) MQ_Reset(b.ctx);
        lastType = type;
        lastPlane = plane;
        if (type == 2) {
            --plane;
            type = 0;
        } else {
            ++type;
        }
    }
    if (reversible)
        ConvertFromSignMagnitudeLossless(b, lastType, lastPlane, cb.roiShift);
    else
        ConvertFromSignMagnitudeLossy(b, lastType, lastPlane, cb.roiShift, cb.scale);
}

// Thread i of the grid decodes record i; N is the capacity of a thread's working state in words.
template <int N>
__global__ void __launch_bounds__(128)
    kernel_DecodeCodeblocks(CodeblockDeviceInfo* records, long long* counters, int count, bool reversible) {
    (void)counters;
    const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= count) return;
    CodeblockDeviceInfo cb = records[i];
    // A code-block larger than the instance's state is left cleared (the host picks an instance
    // that holds every record).
    if (Tier1StateWords(cb.width, cb.height) > N) cb.state = nullptr;
    DecodeCodeblockGpu(cb, reversible);
}

}  // namespace gpu
}  // namespace j2k
