// tier1_reference.h - a plain scalar coder of one code-block, written from the coding rules
// alone for the tests: sign-magnitude samples, the three coding passes per bit-plane with their
// contexts, the MQ coder with its termination, the byte length needed to stop after each pass,
// the distortion each pass removes, and the convex hull of (length, distortion) with its slopes.
// Slow and direct on purpose; the encoder's own coder is checked against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mq_qe_table.h"

namespace tier1ref {

// HL swaps the horizontal and vertical counts in ZeroContext and HH has its own rule there;
// WeightedDecrease gives LL and HH a row each and lets HL and LH share one.
enum Band { LL = 0, HL = 1, LH = 2, HH = 3 };

// Samples are row-major. reciprocalStep scales float samples but divides the distortion weight in
// both modes, so lossless input keeps it at 1. level must be 0..10.
struct Input {
    int width = 0, height = 0;
    std::vector<int32_t> samples;  // width * height: integers (lossless) or float bits (9/7)
    Band band = LL;
    bool lossless = true;
    float reciprocalStep = 1.0f;
    int component = 0;  // 0..2
    int level = 0;  // column of the norm tables
};

// truncation and distortion both hold passes + 1 entries, indexed by pass count. Since distortion
// starts at 0 and each pass subtracts what it removed, later entries are zero or negative. hull
// and slopes run in parallel.
struct Result {
    int bitplanes = 0;  // Nb
    int passes = 0;  // 3 Nb - 2
    std::vector<uint8_t> bytes;  // leading byte, then the codeword cut to its needed length
    int length = 0;  // bytes of the codeword (leading byte excluded)
    std::vector<int> truncation;  // [j]: bytes needed to stop after pass j (j = 0..passes)
    std::vector<float> distortion;  // [j]: distortion left after j passes, D[0] = 0
    std::vector<int> hull;  // pass counts of the hull points, starting with 0
    std::vector<float> slopes;  // slope of each hull point
};

// ---- the MQ coder ----

using testsupport::QeRow;
inline const QeRow* QeTable() { return testsupport::kQeTable; }

// A is the interval size and C its base. B is the pending byte, held back because a carry may
// still raise it, and CT counts the shifts until the next ByteOut. B starts at 0, which gives the
// leading byte that Run leaves out of its lengths.
struct Mq {
    uint32_t A = 0x8000, C = 0, B = 0, CT = 12;
    uint8_t state[19] = {}, mps[19] = {};
    std::vector<uint8_t> out;
    Mq() {
        state[0] = 4;
        state[9] = 3;
        state[18] = 46;
    }
    // Pushes the pending byte and takes the next one from the top of C. After 0xFF that byte gets
    // 7 new bits, with bit 27 of C landing in its top bit, so a carry stops there. Otherwise the
    // carry is added to B first: 0xFE plus a carry is pushed as 0xFF, and the next byte is then a
    // 7-bit one.
    void ByteOut() {
        if (B == 0xFF) {
            out.push_back(uint8_t(B));
            B = C >> 20;
            C &= 0xFFFFF;
            CT = 7;
            return;
        }
        B += C >> 27;
        C &= 0x7FFFFFF;
        out.push_back(uint8_t(B));
        if (B == 0xFF) {
            B = C >> 20;
            C &= 0xFFFFF;
            CT = 7;
        } else {
            B = C >> 19;
            C &= 0x7FFFF;
            CT = 8;
        }
    }
    void Renorm() {
        do {
            A <<= 1;
            C <<= 1;
            if (--CT == 0) ByteOut();
        } while ((A & 0x8000) == 0);
    }
    // The more probable symbol normally takes the upper part, A - qe, and the other the lower
    // part, qe. When A - qe falls below qe the two swap: with A = 0x8000 and qe = 0x5601 the rest
    // is 0x29FF, so the probable symbol takes 0x5601 and leaves C alone.
    void Encode(int cx, int d) {
        const QeRow& r = QeTable()[state[cx]];
        if (d == mps[cx]) {
            A -= r.qe;
            if ((A & 0x8000) == 0) {
                if (A < r.qe)
                    A = r.qe;
                else
                    C += r.qe;
                state[cx] = r.nmps;
                Renorm();
            } else {
                C += r.qe;
            }
        } else {
            A -= r.qe;
            if (A < r.qe)
                C += r.qe;
            else
                A = r.qe;
            if (r.sw) mps[cx] = uint8_t(1 - mps[cx]);
            state[cx] = r.nlps;
            Renorm();
        }
    }
    // Every register bit pushed out.
    void Flush() {
        // The number of calls depends on CT: 12 gives one ByteOut; 8 leaves n = 4 and gives two; 1
        // leaves n = 11 and gives three.
        int n = 12;
        for (;;) {
            n -= int(CT);
            C <<= CT;
            if (n > 0)
                ByteOut();
            else
                break;
        }
        ByteOut();
    }
};

// Bytes needed (leading byte included) so that a decoder reading them, then 0xFF fill, lands
// inside the interval the coder held after a pass: [lo, lo + A 2^CT) of the bits still to come.
inline int NeededBytes(uint32_t A, uint32_t C, uint32_t B, uint32_t CT, int n, const std::vector<uint8_t>& buf,
                       int total) {
    // B sits just above the 27 bits of C, so the interval is on the same scale as buf[n], the
    // first byte not yet pushed at the time of the snapshot.
    const uint64_t lo = (uint64_t(C) << CT) + (uint64_t(B) << 27);
    const uint64_t hi = lo + (uint64_t(A) << CT);
    int m = n;
    // probe is the upper end of what the bytes read so far can mean once 0xFF fill follows. It
    // starts at the top of the pending byte's range, as if no byte from n on had been read.
    uint64_t acc = 0, probe = uint64_t(1) << 35;
    int s = 35, step = 8;
    for (;;) {
        s -= step;
        if (m >= total || (lo < probe && probe <= hi)) break;
        // At most four bytes are probed; a fifth is then taken without a test. Leaving here also
        // keeps s from being used as a shift once it has gone negative.
        if (m == n + 4) {
            m = n + 5;
            break;
        }
        const uint8_t b = buf[size_t(m)];
        ++m;
        acc += uint64_t(b) << s;
        probe = acc + (uint64_t(1) << s);
        // The byte after 0xFF carries 7 bits, so its weight drops by 7 places instead of 8.
        step = b == 0xFF ? 7 : 8;
    }
    // Trailing bytes equal to the decoder's own fill need not be sent: a last 0xFF, then pairs of
    // 0xFF 0x7F. For example, 12 FF 7F FF shrinks to 12.
    if (m >= 1 && buf[size_t(m - 1)] == 0xFF) --m;
    while (m >= 2 && buf[size_t(m - 2)] == 0xFF && buf[size_t(m - 1)] == 0x7F) m -= 2;
    return m;
}

// ---- distortion ----

inline int TableEntry(double v) { return std::max(0, int(std::floor(v * 64.0 + 0.5) / 64.0 * 8192.0)); }

// t is the magnitude in units of 2^p, cut to 6 fraction bits and to the range below 2. The error
// falls from t^2 to (t - 1.5)^2, or to nothing in plane 0, where the value becomes exact. With m =
// 13 and p = 3, t = 1.625, the decrease is 2.625 and the entry 21504.
inline int MseSignificance(uint32_t m, int p) {
    const int i = int((p >= 1 ? ((m * 64u) >> p) : (m * 64u)) & 127u);
    const double t = i / 64.0;
    return p >= 1 ? TableEntry(t * t - (t - 1.5) * (t - 1.5)) : TableEntry(t * t);
}

// Before this bit the sample is rebuilt at 1, the middle of 0..2; after it at 1.5 or 0.5, or
// exactly in plane 0. With m = 12 and p = 1, t = 0 and the decrease is 1 - 0.25 = 0.75, entry
// 6144. Near t = 1 the error can grow, and TableEntry turns that into 0.
inline int MseRefinement(uint32_t m, int p) {
    const int i = int((p >= 1 ? ((m * 64u) >> p) : (m * 64u)) & 127u);
    const double t = i / 64.0;
    if (p == 0) return TableEntry((t - 1) * (t - 1));
    return i >= 64 ? TableEntry((t - 1) * (t - 1) - (t - 1.5) * (t - 1.5))
                   : TableEntry((t - 1) * (t - 1) - (t - 0.5) * (t - 0.5));
}

inline float WeightedDecrease(int sum, const Input& in, int p) {
    static const float n97[3][11] = {
        {1.0f, 1.965f, 4.177f, 8.403f, 16.9f, 33.84f, 67.69f, 135.3f, 270.6f, 540.9f, 1081.8f},
        {2.022f, 3.989f, 8.355f, 17.04f, 34.27f, 68.63f, 137.3f, 274.6f, 549.0f, 1098.0f, 0.0f},
        {2.08f, 3.865f, 8.307f, 17.18f, 34.71f, 69.59f, 139.3f, 278.6f, 557.2f, 1114.4f, 0.0f}};
    static const float n53[3][11] = {
        {1.0f, 1.5f, 2.75f, 5.375f, 10.68f, 21.34f, 42.67f, 85.33f, 170.7f, 341.3f, 682.6f},
        {1.038f, 1.592f, 2.919f, 5.703f, 11.33f, 22.64f, 45.25f, 90.48f, 180.9f, 361.8f, 0.0f},
        {0.7186f, 0.9218f, 1.586f, 3.043f, 6.019f, 12.01f, 24.0f, 47.97f, 95.93f, 191.9f, 0.0f}};
    static const float w53[3] = {1.732f, 0.8292f, 0.8292f};
    static const float w97[3] = {1.732f, 1.805f, 1.573f};
    const int row = in.band == LL ? 0 : (in.band == HH ? 2 : 1);
    const float norm = in.lossless ? n53[row][in.level] : n97[row][in.level];
    const float weight = in.lossless ? w53[in.component] : w97[in.component];
    // sum counts 1/8192ths of a squared plane unit, so the factor from plane units to weighted
    // amplitude is applied twice. Lossless LL, component 1, level 1, p = 2 gives g = 4 * 0.8292 *
    // 1.5 = 4.9752, and a sum of 8192 becomes about 24.75.
    const float g = std::ldexp(1.0f, p) * weight * norm / in.reciprocalStep;
    return float(sum) * g * g / 8192.0f;
}

// ---- the coder ----

class Coder {
public:
    explicit Coder(const Input& in) : in_(in), w_(in.width), h_(in.height) {
        mag_.assign(size_t(w_) * h_, 0);
        neg_.assign(mag_.size(), 0);
        sig_.assign(mag_.size(), 0);
        visited_.assign(mag_.size(), 0);
    }

    // Runs once per Coder, since the significance flags and the MQ state are not reset. Each pass
    // leaves a snapshot of the MQ registers; the byte lengths are worked out from these after the
    // flush.
    Result Run() {
        Result r;
        uint32_t all = 0;
        for (int i = 0; i < w_ * h_; ++i) {
            const int32_t v = in_.samples[size_t(i)];
            if (in_.lossless) {
                // Widened before negation because the magnitude of the smallest int32_t does not
                // fit in an int32_t.
                mag_[size_t(i)] = uint32_t(v < 0 ? -int64_t(v) : int64_t(v));
                neg_[size_t(i)] = v < 0;
            } else {
                float f;
                std::memcpy(&f, &v, 4);
                const float q = f * in_.reciprocalStep;
                // Truncation rounds toward zero: -2.7 gives magnitude 2. A value such as -0.4
                // gives 0 with the sign flag set, which has no effect because a sign matters only
                // once its sample is significant.
                mag_[size_t(i)] = uint32_t(std::fabs(std::trunc(q)));
                neg_[size_t(i)] = q < 0.0f;
            }
            all |= mag_[size_t(i)];
        }
        int nb = 0;
        while ((all >> nb) != 0) ++nb;
        // An all-zero block still counts as one plane and so gets one cleanup pass. Otherwise the
        // planes follow the highest set bit: magnitudes that OR to 13 give 4 planes and 10 passes.
        r.bitplanes = std::max(nb, 1);
        r.passes = 3 * r.bitplanes - 2;
        std::vector<uint32_t> A, C, B, CT;
        std::vector<int> provisional;
        r.distortion.push_back(0.0f);
        provisional.push_back(0);
        // Filler for pass count 0, so that index j means "after j passes" in each of these
        // vectors.
        A.push_back(0), C.push_back(0), B.push_back(0), CT.push_back(0);
        // Must run right after each pass, with that pass's plane: it takes the registers before
        // the next pass moves them and clears sum_ for the next pass.
        auto end = [&](int p) {
            A.push_back(mq_.A), C.push_back(mq_.C), B.push_back(mq_.B), CT.push_back(mq_.CT);
            provisional.push_back(int(mq_.out.size()));
            r.distortion.push_back(r.distortion.back() - WeightedDecrease(sum_, in_, p));
            sum_ = 0;
        };
        // In the top plane nothing is significant yet, so the other two passes would find no
        // sample to code.
        Cleanup(r.bitplanes - 1);
        end(r.bitplanes - 1);
        for (int p = r.bitplanes - 2; p >= 0; --p) {
            std::fill(visited_.begin(), visited_.end(), 0);
            Significance(p);
            end(p);
            Refinement(p);
            end(p);
            Cleanup(p);
            end(p);
        }
        // Needed before the lengths: NeededBytes reads bytes past the provisional size that were
        // still in the registers at the snapshot.
        mq_.Flush();
        const int flushed = int(mq_.out.size());
        r.truncation.assign(size_t(r.passes) + 1, 0);
        int last = 0;
        for (int j = 1; j <= r.passes; ++j) {
            const int m = NeededBytes(A[size_t(j)], C[size_t(j)], B[size_t(j)], CT[size_t(j)], provisional[size_t(j)],
                                      mq_.out, flushed);
            // Leaves out the leading byte. The inner maximum covers a count trimmed down to 0,
            // which also gives length 0.
            r.truncation[size_t(j)] = std::max(m, 1) - 1;
            last = m;
        }
        r.length = std::max(last, 1) - 1;
        r.bytes.assign(mq_.out.begin(), mq_.out.begin() + r.length + 1);
        Hull(r);
        return r;
    }

private:
    // Positions outside the block count as insignificant, so callers need no border checks.
    bool Sig(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_ && sig_[size_t(y) * w_ + x] != 0; }
    // +1, -1 or 0 for a neighbour's sign contribution.
    int Contribution(int x, int y) const {
        if (!Sig(x, y)) return 0;
        return neg_[size_t(y) * w_ + x] ? -1 : 1;
    }
    void Counts(int x, int y, int& hs, int& vs, int& ds) const {
        hs = Sig(x - 1, y) + Sig(x + 1, y);
        vs = Sig(x, y - 1) + Sig(x, y + 1);
        ds = Sig(x - 1, y - 1) + Sig(x + 1, y - 1) + Sig(x - 1, y + 1) + Sig(x + 1, y + 1);
    }
    int ZeroContext(int x, int y) const {
        int hs, vs, ds;
        Counts(x, y, hs, vs, ds);
        // Exchanging the counts lets HL use the same table as LL and LH: two significant vertical
        // neighbours in HL give context 8.
        if (in_.band == HL) std::swap(hs, vs);
        if (in_.band == HH) {
            const int hv = hs + vs;
            if (ds >= 3) return 8;
            if (ds == 2) return hv >= 1 ? 7 : 6;
            if (ds == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
            return hv >= 2 ? 2 : (hv == 1 ? 1 : 0);
        }
        if (hs == 2) return 8;
        if (hs == 1) return vs >= 1 ? 7 : (ds >= 1 ? 6 : 5);
        if (vs == 2) return 4;
        if (vs == 1) return 3;
        return ds >= 2 ? 2 : (ds == 1 ? 1 : 0);
    }
    bool AnyNeighbour(int x, int y) const {
        int hs, vs, ds;
        Counts(x, y, hs, vs, ds);
        return hs + vs + ds > 0;
    }
    // Opposite neighbourhoods share a context, with the coded bit flipped. hc = -1, vc = 1 and hc
    // = 1, vc = -1 both use context 12; the first codes a positive sample as 1, the second as 0.
    void CodeSign(int x, int y) {
        auto clamp = [](int v) {
            return v > 0 ? 1 : (v < 0 ? -1 : 0);
        };
        const int hc = clamp(Contribution(x - 1, y) + Contribution(x + 1, y));
        const int vc = clamp(Contribution(x, y - 1) + Contribution(x, y + 1));
        int label, flip;
        if (hc == 0) {
            label = vc == 0 ? 9 : 10;
            flip = vc < 0;
        } else {
            label = hc * vc == 1 ? 13 : (vc == 0 ? 12 : 11);
            flip = hc < 0;
        }
        mq_.Encode(label + 1, (neg_[size_t(y) * w_ + x] ? 1 : 0) ^ flip);
    }
    int Bit(int x, int y, int p) const { return int((mag_[size_t(y) * w_ + x] >> p) & 1u); }
    // The flag is set at once, so samples later in the same pass already see this neighbour.
    void BecomeSignificant(int x, int y, int p) {
        CodeSign(x, y);
        sig_[size_t(y) * w_ + x] = 1;
        sum_ += MseSignificance(mag_[size_t(y) * w_ + x], p);
    }

    // Scans stripes of four rows, column by column. visited_ is set even when the bit is 0, or
    // Cleanup would code the sample again; for a 1 it keeps Refinement from coding the same bit
    // twice.
    void Significance(int p) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x)
                for (int y = y0; y < std::min(y0 + 4, h_); ++y) {
                    const size_t i = size_t(y) * w_ + x;
                    if (sig_[i] || !AnyNeighbour(x, y)) continue;
                    visited_[i] = 1;
                    const int b = Bit(x, y, p);
                    mq_.Encode(ZeroContext(x, y), b);
                    if (b) BecomeSignificant(x, y, p);
                }
    }

    void Refinement(int p) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x)
                for (int y = y0; y < std::min(y0 + 4, h_); ++y) {
                    const size_t i = size_t(y) * w_ + x;
                    if (!sig_[i] || visited_[i]) continue;
                    const uint32_t m = mag_[i];
                    // Zero on a sample's first refinement. For m = 13, plane 2 gives 13 >> 4 = 0
                    // and context 15 or 16 by neighbours; plane 1 gives 13 >> 3 = 1 and context
                    // 17.
                    const int later = (m >> (p + 2)) != 0;
                    static const int contexts[4] = {15, 17, 16, 17};
                    mq_.Encode(contexts[2 * AnyNeighbour(x, y) + later], Bit(x, y, p));
                    sum_ += MseRefinement(m, p);
                }
    }

    void Cleanup(int p) {
        for (int y0 = 0; y0 < h_; y0 += 4)
            for (int x = 0; x < w_; ++x) {
                int y = y0;
                const int y1 = std::min(y0 + 4, h_);
                // Run mode needs a full column of four with nothing significant, visited or
                // adjacent to a significant sample. Shorter stripes at the bottom are coded sample
                // by sample.
                if (y1 - y0 == 4) {
                    bool run = true;
                    for (int k = y0; k < y1 && run; ++k)
                        run = !sig_[size_t(k) * w_ + x] && !visited_[size_t(k) * w_ + x] && !AnyNeighbour(x, k);
                    if (run) {
                        int first = -1;
                        for (int k = y0; k < y1 && first < 0; ++k)
                            if (Bit(x, k, p)) first = k - y0;
                        if (first < 0) {
                            mq_.Encode(9, 0);
                            continue;
                        }
                        mq_.Encode(9, 1);
                        // The position goes out high bit first: first = 2 sends 1, then 0. It
                        // already implies the sample's own 1 bit, so just the sign follows, and
                        // normal coding resumes one row below.
                        mq_.Encode(18, first >> 1);
                        mq_.Encode(18, first & 1);
                        BecomeSignificant(x, y0 + first, p);
                        y = y0 + first + 1;
                    }
                }
                for (; y < y1; ++y) {
                    const size_t i = size_t(y) * w_ + x;
                    if (sig_[i] || visited_[i]) continue;
                    const int b = Bit(x, y, p);
                    mq_.Encode(ZeroContext(x, y), b);
                    if (b) BecomeSignificant(x, y, p);
                }
            }
    }

    // Keeps the passes whose slopes fall steadily. With lengths 0, 10, 20 and distortions 0, -10,
    // -40, pass 1 gets slope 1; pass 2 then gains 30 over 10 bytes, so pass 1 is dropped and pass
    // 2 gets 40 / 20 = 2.
    static void Hull(Result& r) {
        const std::vector<int>& R = r.truncation;
        const std::vector<float>& D = r.distortion;
        std::vector<float> slope(size_t(r.passes) + 1, 0.0f);
        slope[0] = 3.4028234e35f;
        std::vector<int> hull{0};
        for (int j = 1; j <= r.passes; ++j) {
            if (!(D[size_t(hull.back())] - D[size_t(j)] > 0.0f)) continue;
            int q = hull.back();
            // Compared as a product, so two passes of equal length cause no division here; the
            // later one, having less distortion, replaces the earlier.
            while (q != 0 && D[size_t(q)] - D[size_t(j)] >= float(R[size_t(j)] - R[size_t(q)]) * slope[size_t(q)]) {
                hull.pop_back();
                q = hull.back();
            }
            slope[size_t(j)] = (D[size_t(q)] - D[size_t(j)]) / float(R[size_t(j)] - R[size_t(q)]);
            hull.push_back(j);
        }
        r.hull = hull;
        for (int k : hull) r.slopes.push_back(slope[size_t(k)]);
    }

    // Held by reference, so the Input must outlive the Coder.
    const Input& in_;
    int w_, h_;
    std::vector<uint32_t> mag_;
    std::vector<uint8_t> neg_, sig_, visited_;
    Mq mq_;
    // Decrease gathered in the current pass, in TableEntry units.
    int sum_ = 0;
};

inline Result Encode(const Input& in) { return Coder(in).Run(); }

}  // namespace tier1ref
