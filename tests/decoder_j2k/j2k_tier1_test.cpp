// j2k_tier1_test.cpp - code-block decoding against a plain reference decoder written from the
// published procedures (the MQ decoder's flowcharts bit by bit, the coding passes sample by
// sample with their neighbours looked up one by one), over a table of block shapes, band
// orientations and code-block styles, on arbitrary bytes (runs of zeros, bytes of random value,
// and bytes thick with 0xFF) so that every decision path is taken
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <memory>

#include <cuda_cpu.h>

#include "Tier1Decoder.h"
#include "Tier1Gpu.h"
#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"
#include "mq_qe_table.h"

namespace {

// ---------------------------------------------------------------- reference decoder

using testsupport::kQeTable;
using testsupport::QeRow;

// Contexts 0 to 8 come from ZeroContext, 9 to 13 from DecodeSign, 14 to 16 from Refinement; with
// these two that makes the 19 entries of index and mps.
constexpr int kRunLength = 17, kUniform = 18;

// The MQ decoder as its flowcharts draw it: one bit per renormalisation step, a byte taken in
// when CT reaches zero, bytes past the segment read as 0xFF.
struct RefMq {
    // Both pointers lead into the caller's buffer, which must outlive the decoding. Start sets
    // them.
    const uint8_t* p;
    const uint8_t* end;
    // `a` is the interval and `c` the code register; Decode compares the upper half of `c` with
    // the row's qe. `ct` counts the shifts left before ByteIn must add more bits.
    uint32_t a = 0, c = 0;
    int ct = 0;
    // For each context, its row in kQeTable and its more probable symbol. They have no initial
    // values, so Reset has to run before the first Decode.
    int index[19], mps[19];

    // Lets ByteIn look at p and p + 1 without reading outside the segment, even an empty one.
    uint32_t At(const uint8_t* q) const { return q < end ? *q : 0xFFu; }
    // After 0xFF, a byte above 0x8F ends the data: p stays where it is and each further call feeds
    // eight one bits. The same branch holds p at `end`, since both bytes then read as 0xFF. A byte
    // up to 0x8F is added one place higher and lasts seven shifts. For 0x8B that is 0x8B << 9 =
    // 0x11600, so bit 16 is set and carries into the upper half of `c`.
    void ByteIn() {
        if (At(p) == 0xFF) {
            if (At(p + 1) > 0x8F) {
                c += 0xFF00;
                ct = 8;
            } else {
                ++p;
                c += At(p) << 9;
                ct = 7;
            }
        } else {
            ++p;
            c += At(p) << 8;
            ct = 8;
        }
    }
    void Start(const uint8_t* from, const uint8_t* to) {
        p = from;
        end = to;
        // The first byte goes in by hand and ByteIn adds the second. The seven shifts are then
        // taken off `ct`, which leaves 1, or 0 if the first byte was 0xFF followed by a byte up to
        // 0x8F. Contexts are left alone, so they carry over from one segment to the next.
        c = At(p) << 16;
        ByteIn();
        c <<= 7;
        ct -= 7;
        a = 0x8000;
    }
    void Reset() {
        // Touches the contexts only, not a, c or ct, so ReferenceDecode can call it between two
        // passes in the middle of a segment.
        for (int i = 0; i < 19; ++i) index[i] = mps[i] = 0;
        index[0] = 4;
        index[kRunLength] = 3;
        index[kUniform] = 46;
    }
    // Splits the interval into a part of width qe and the rest, and returns 0 or 1. When the rest
    // is smaller than qe, the two symbols change places: with a = 0x9000 and qe = 0x5000 the rest
    // is 0x4000, so the part of width qe stands for the more probable symbol.
    int Decode(int cx) {
        const QeRow& row = kQeTable[index[cx]];
        int d;
        a -= row.qe;
        if ((c >> 16) < row.qe) {
            if (a < row.qe) {
                d = mps[cx];
                index[cx] = row.nmps;
            } else {
                d = 1 - mps[cx];
                // `d` is taken from the old mps, so this flip has to come after it.
                if (row.sw) mps[cx] = 1 - mps[cx];
                index[cx] = row.nlps;
            }
            a = row.qe;
        } else {
            c -= row.qe << 16;
            // The interval is still at least 0x8000, so nothing is shifted and the context keeps
            // its row.
            if (a & 0x8000) return mps[cx];
            if (a < row.qe) {
                d = 1 - mps[cx];
                if (row.sw) mps[cx] = 1 - mps[cx];
                index[cx] = row.nlps;
            } else {
                d = mps[cx];
                index[cx] = row.nmps;
            }
        }
        // A byte is added just before the shift that needs it, not as soon as `ct` reaches zero.
        // If the loop ends with ct at 0, the byte waits for the next renormalisation, and any
        // carry from it reaches `c` only then.
        do {
            if (ct == 0) ByteIn();
            a <<= 1;
            c <<= 1;
            --ct;
        } while (!(a & 0x8000));
        return d;
    }
};

// Raw bits: the bit after a 0xFF byte is a stuffed 0 and skipped.
struct RefRaw {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t byte = 0;
    int left = 0;
    void Start(const uint8_t* from, const uint8_t* to) {
        p = from;
        end = to;
        // Clearing the last byte keeps a 0xFF at the end of the previous segment from costing the
        // new segment its first bit.
        byte = 0;
        left = 0;
    }
    int Bit() {
        if (left == 0) {
            // Looks at the previous byte before it is replaced. With seven bits left the shift
            // below starts at bit 6, which skips the stuffed top bit. Past the end each byte reads
            // as 0xFF, so the bits are all ones.
            const bool stuffed = byte == 0xFF;
            byte = p < end ? *p++ : 0xFFu;
            left = stuffed ? 7 : 8;
        }
        --left;
        return int((byte >> left) & 1);
    }
};

struct RefSample {
    // `coded` marks a sample the significance pass has visited in the current bit-plane, whatever
    // bit it got; Cleanup clears it. `refined` stays set once the first refinement is done.
    bool sig = false, negative = false, coded = false, refined = false;
    int64_t magnitude = 0;
    // The plane of the last bit decoded for this sample, zero bits included. It gives the width of
    // the remaining interval at reconstruction.
    int lastPlane = 0;
};

struct RefBlock {
    int w, h, orientation;
    bool causal;
    // Row by row, w * h samples with no border; At returns null outside, so no caller has to check
    // the edges.
    std::vector<RefSample> s;

    RefSample* At(int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? nullptr : &s[size_t(y) * w + x]; }
    // A neighbour of (x, y) as the contexts see it: outside the block, or in the next stripe
    // with vertically causal contexts, it counts as insignificant.
    const RefSample* Neighbour(int x, int y, int dx, int dy) {
        // Only the last row of a stripe is affected: for y = 3 and dy = 1, 4 / 4 differs from 3 /
        // 4, so the row below is ignored. Rows above stay visible.
        if (causal && dy > 0 && (y + dy) / 4 != y / 4) return nullptr;
        RefSample* n = At(x + dx, y + dy);
        return n && n->sig ? n : nullptr;
    }
    int Count(int x, int y, const int (*d)[2], int n) {
        int k = 0;
        for (int i = 0; i < n; ++i) k += Neighbour(x, y, d[i][0], d[i][1]) != nullptr;
        return k;
    }
    int H(int x, int y) {
        const int d[2][2] = {{-1, 0}, {1, 0}};
        return Count(x, y, d, 2);
    }
    int V(int x, int y) {
        const int d[2][2] = {{0, -1}, {0, 1}};
        return Count(x, y, d, 2);
    }
    int D(int x, int y) {
        const int d[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        return Count(x, y, d, 4);
    }
    // Gives context 0 to 8 from the significant neighbours across, up and down, and diagonal.
    // Orientation 3 decides by the diagonals first; orientations 0 and 2 share the second table as
    // it stands.
    int ZeroContext(int x, int y) {
        int h = H(x, y), v = V(x, y);
        const int d = D(x, y);
        if (orientation == 3) {
            const int hv = h + v;
            if (d >= 3) return 8;
            if (d == 2) return hv >= 1 ? 7 : 6;
            if (d == 1) return hv == 0 ? 3 : hv == 1 ? 4 : 5;
            return hv == 0 ? 0 : hv == 1 ? 1 : 2;
        }
        // Orientation 1 uses the same table with the directions exchanged. A single neighbour
        // above gives h = 0, v = 1, which is context 3 for orientation 0, but after the swap h =
        // 1, v = 0 gives context 5.
        if (orientation == 1) std::swap(h, v);
        if (h == 2) return 8;
        if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
        if (v == 2) return 4;
        if (v == 1) return 3;
        return d >= 2 ? 2 : d;
    }
    // Adds the signs of two opposite neighbours and limits the sum to -1..1: two of the same sign
    // count as one, two of different sign cancel, and insignificant ones add nothing.
    int Contribution(int x, int y, int dx, int dy, int ex, int ey) {
        int sum = 0;
        for (const RefSample* n : {Neighbour(x, y, dx, dy), Neighbour(x, y, ex, ey)})
            if (n) sum += n->negative ? -1 : 1;
        return std::max(-1, std::min(1, sum));
    }
    // Returns 1 for negative. Opposite pairs (h, v) and (-h, -v) share a context and differ in the
    // flip. With only a negative left neighbour, h = -1 and v = 0 give context 12 and flip 1, so a
    // decoded 0 means negative, like the neighbour.
    int DecodeSign(RefMq& mq, int x, int y) {
        const int h = Contribution(x, y, -1, 0, 1, 0), v = Contribution(x, y, 0, -1, 0, 1);
        static const int kContext[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}};  // [h + 1][v + 1]
        static const int kFlip[3][3] = {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
        return mq.Decode(kContext[h + 1][v + 1]) ^ kFlip[h + 1][v + 1];
    }
    bool AnyNeighbour(int x, int y) { return H(x, y) + V(x, y) + D(x, y) > 0; }
    // The bit of this plane is the first one set, so the magnitude is assigned, not added to.
    // `refined` stays false, which gives the sample a first-refinement context in a later plane.
    void Becomes(RefSample& t, int negative, int plane) {
        t.sig = true;
        t.negative = negative != 0;
        t.magnitude = int64_t(1) << plane;
        t.lastPlane = plane;
    }

    // Visits stripes of four rows, each column from top to bottom. The order matters because a
    // sample that turns significant counts at once as a neighbour of those visited after it.
    void Significance(RefMq& mq, RefRaw& raw, bool bypass, int plane) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < std::min(h, y0 + 4); ++y) {
                    RefSample& t = *At(x, y);
                    if (t.sig || !AnyNeighbour(x, y)) continue;
                    // Set before the bit is known: a sample that decodes to 0 here must also be
                    // passed over by this plane's Cleanup.
                    t.coded = true;
                    // In a raw pass the sign bit is used as read, without a context or a flip.
                    if (bypass ? raw.Bit() : mq.Decode(ZeroContext(x, y)))
                        Becomes(t, bypass ? raw.Bit() : DecodeSign(mq, x, y), plane);
                }
    }
    void Refinement(RefMq& mq, RefRaw& raw, bool bypass, int plane) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x)
                for (int y = y0; y < std::min(h, y0 + 4); ++y) {
                    RefSample& t = *At(x, y);
                    // A sample that became significant in this plane's significance pass already
                    // has its bit for the plane, so it waits for the next one.
                    if (!t.sig || t.coded) continue;
                    const int cx = t.refined ? 16 : AnyNeighbour(x, y) ? 15 : 14;
                    if (bypass ? raw.Bit() : mq.Decode(cx)) t.magnitude |= int64_t(1) << plane;
                    // Both fields change for a zero bit too: it sets no magnitude bit but still
                    // halves the interval of the sample.
                    t.refined = true;
                    t.lastPlane = plane;
                }
    }
    void Cleanup(RefMq& mq, int plane) {
        for (int y0 = 0; y0 < h; y0 += 4)
            for (int x = 0; x < w; ++x) {
                int y = y0;
                const int y1 = std::min(h, y0 + 4);
                // Run mode needs a full stripe column. In a block of height 5, the second stripe
                // has one row and is decoded sample by sample.
                bool run = y1 - y0 == 4;
                for (int k = y0; k < y1 && run; ++k) run = !At(x, k)->sig && !At(x, k)->coded && !AnyNeighbour(x, k);
                if (run) {
                    // A 0 leaves the four samples insignificant. Otherwise r, from 0 to 3, names
                    // the first significant one, which needs only its sign. With y0 = 4 and r = 2,
                    // row 6 becomes significant, rows 4 and 5 stay zero, and the loop below goes
                    // on at row 7.
                    if (!mq.Decode(kRunLength)) continue;
                    const int r = mq.Decode(kUniform) * 2 + mq.Decode(kUniform);
                    y = y0 + r;
                    Becomes(*At(x, y), DecodeSign(mq, x, y), plane);
                    ++y;
                }
                for (; y < y1; ++y) {
                    RefSample& t = *At(x, y);
                    if (t.sig || t.coded) continue;
                    if (mq.Decode(ZeroContext(x, y))) Becomes(t, DecodeSign(mq, x, y), plane);
                }
            }
        // Cleanup is the last pass of a plane, so the marks must go before the next plane's
        // significance pass.
        for (RefSample& t : s) t.coded = false;
    }
};

// The whole block: passes from the top bit-plane down, codeword segments, the style bits, and
// the reconstruction at the middle of each sample's last decoded interval. Returns the output
// words (integers, or the bits of floats).
std::vector<uint32_t> ReferenceDecode(const j2k::CodeblockDeviceInfo& cb, bool reversible) {
    RefBlock b{cb.width, cb.height, cb.orientation, (cb.codeblockStyle & 8) != 0,
               std::vector<RefSample>(size_t(cb.width) * cb.height)};
    std::vector<uint32_t> out(b.s.size(), 0u);
    // The highest plane that holds data: 10 planes with 2 missing give 7. The next line returns a
    // block of zeros when nothing can be decoded or when the plane would not fit in 31 magnitude
    // bits.
    const int top = cb.magnitudeBitplanes - 1 - cb.missingMsbs;
    if (cb.passes <= 0 || cb.length <= 0 || top < 0 || top > 30) return out;
    // Style bit 16 is not looked at here, so it must not change the expected samples.
    const bool bypass = cb.codeblockStyle & 1, reset = cb.codeblockStyle & 2, termall = cb.codeblockStyle & 4,
               segsym = cb.codeblockStyle & 32;
    const uint8_t* end = cb.data + cb.length;
    const uint8_t* from = cb.data;
    int segment = 0;
    // Reads `from` and `segment` by reference, so both must be moved on before a call. Without a
    // list of lengths, or past its end, the rest of the data is one segment. A negative length
    // counts as 0 and a long one is cut at `end`.
    auto segmentEnd = [&]() -> const uint8_t* {
        if (cb.segmentCount <= 1 || !cb.segmentLengths || segment >= cb.segmentCount) return end;
        return std::min(end, from + std::max(cb.segmentLengths[segment], 0));
    };
    const uint8_t* to = segmentEnd();
    RefMq mq;
    RefRaw raw;
    mq.Reset();
    mq.Start(from, to);
    int plane = top;
    for (int k = 0; k < cb.passes && plane >= 0; ++k) {
        // The first pass is a cleanup; after it the order is significance, refinement, cleanup.
        // Pass 0 thus covers the top plane alone and passes 1 to 3 the next one.
        const int type = k == 0 ? 2 : (k - 1) % 3;  // 0 significance, 1 refinement, 2 cleanup
        // Passes 0 to 9, the top plane and three full ones, use the MQ decoder even in bypass
        // mode. Cleanup passes use it throughout.
        const bool rawPass = bypass && k >= 10 && type != 2;
        // A segment ends after every pass (all terminated), or in bypass mode after each
        // cleanup pass from the tenth pass on and after each raw refinement pass.
        const int previous = k == 0 ? -1 : (k - 2 + 3) % 3;
        // In bypass mode without termination of every pass, pass 10 follows a cleanup and starts a
        // raw segment, pass 11 follows a significance pass and goes on in it, pass 12 follows a
        // refinement and starts an MQ segment, and pass 13 starts a raw one again.
        if (k > 0 && (termall || (bypass && k - 1 >= 9 && previous != 0))) {
            from = to;
            ++segment;
            to = segmentEnd();
            if (rawPass)
                raw.Start(from, to);
            else
                mq.Start(from, to);
        }
        if (type == 0)
            b.Significance(mq, raw, rawPass, plane);
        else if (type == 1)
            b.Refinement(mq, raw, rawPass, plane);
        else {
            b.Cleanup(mq, plane);
            // Four symbols follow each cleanup. Their values are not checked, but they must be
            // decoded to keep the MQ state in step for what comes after.
            if (segsym)
                for (int i = 0; i < 4; ++i) mq.Decode(kUniform);
        }
        // Comes after the segmentation symbols, which still use the contexts of the pass they
        // close.
        if (reset) mq.Reset();
        if (type == 2) --plane;
    }
    for (size_t i = 0; i < b.s.size(); ++i) {
        const RefSample& t = b.s[i];
        if (!t.sig) continue;
        int64_t magnitude = t.magnitude;
        int lp = t.lastPlane;
        // Magnitudes of at least 2^roiShift are scaled back down, and the last plane moves with
        // them. For roiShift 3, magnitude 40 with last plane 3 becomes 5 with last plane 0.
        if (cb.roiShift > 0 && magnitude >= (int64_t(1) << cb.roiShift)) {
            magnitude >>= cb.roiShift;
            lp = std::max(lp - cb.roiShift, 0);
        }
        if (reversible) {
            // Adds half the remaining interval. Magnitude 12 with last plane 2 gives 12 + 2 = 14;
            // at plane 0 the half rounds to 0, so fully decoded integers stay exact.
            const int64_t v = magnitude + ((int64_t(1) << lp) >> 1);
            out[i] = uint32_t(int32_t(t.negative ? -v : v));
        } else {
            // Here the half is kept at plane 0 as well. Magnitude 12 with last plane 2 and scale
            // 0.75 gives (12 + 2) * 0.75 = 10.5.
            const float v = (float(magnitude) + 0.5f * float(int64_t(1) << lp)) * cb.scale;
            const float r = t.negative ? -v : v;
            // The float goes out as its bit pattern, so the tests compare results bit for bit,
            // without a tolerance.
            std::memcpy(&out[i], &r, sizeof(r));
        }
    }
    return out;
}

// ---------------------------------------------------------------- the table

struct Shape {
    int w, h;
};

TEST(J2kTier1, CodeblocksEqualThePlainReferenceDecoder) {
    // Heights such as 1, 3, 5, 6 and 9 leave a last stripe of fewer than four rows; the two long
    // shapes have the same area as 64x64 but the extremes of width and height.
    const Shape shapes[] = {{1, 1},  {1, 5},   {5, 1},   {3, 3},    {4, 4},   {7, 9},
                            {16, 6}, {32, 32}, {64, 64}, {1024, 4}, {4, 1024}};
    // Each style bit alone, the usual combinations and all six.
    const int styles[] = {0, 1, 2, 4, 8, 16, 32, 1 | 8, 4 | 8, 2 | 32, 1 | 4, 63};
    // The seed is fixed, so each run makes the same blocks. Adding or moving a draw below changes
    // all the cases after it.
    std::mt19937 rng(20261215);
    std::vector<uint32_t> state;
    std::vector<int32_t> magnitudes;
    for (const Shape& shape : shapes)
        for (int style : styles)
            for (int content = 0; content < 4; ++content) {
                const int length = 1 + int(rng() % 700);
                std::vector<uint8_t> data(size_t(length) + 2);
                // The previous byte, which the fourth kind of content needs to choose what follows
                // a 0xFF.
                uint8_t before = 0;
                for (uint8_t& v : data) {
                    const uint32_t r = rng();
                    // Runs of zeros (long runs of insignificant samples), random bytes, bytes
                    // thick with 0xFF and the values after it that stuff or end, and long runs
                    // of one bits (0xFF 0x7F ...) broken by a byte with its top bit set after a
                    // 0xFF, whose carry runs up through them.
                    v = content == 0     ? (r % 5 ? 0 : uint8_t(r >> 8))
                        : content == 1   ? uint8_t(r)
                        : content == 2   ? (r % 3 == 0 ? 0xFF : uint8_t(0x70 + (r >> 8) % 0x30))
                        : before != 0xFF ? 0xFF
                                         : (r % 8 ? 0x7F : uint8_t(0x80 + (r >> 8) % 0x10));
                    before = v;
                }
                // Two 0xFF bytes stand behind the data and are not counted in cb.length. The
                // reference does not read them, but its rule for bytes past the end gives the same
                // values.
                data[size_t(length)] = data[size_t(length) + 1] = 0xFF;
                j2k::CodeblockDeviceInfo cb{};
                cb.data = data.data();
                cb.length = length;
                cb.width = shape.w;
                cb.height = shape.h;
                // Rows lie three words further apart than the width, so a decoder that mixed up
                // stride and width would put its samples in the wrong place.
                cb.stride = shape.w + 3;
                cb.missingMsbs = int(rng() % 3);
                // Gives 2 to 13 planes. With up to 2 missing, the top plane runs from -1, where
                // the result is all zeros, to 12.
                cb.magnitudeBitplanes = 2 + int(rng() % 12);
                // Can ask for more passes than the planes hold; the reference stops once the plane
                // falls below 0.
                cb.passes = 1 + int(rng() % 40);
                cb.orientation = int(rng() % 4);
                cb.codeblockStyle = style;
                cb.roiShift = rng() % 4 == 0 ? 1 + int(rng() % 5) : 0;
                cb.scale = 0.75f;
                std::vector<int> segments;
                // Bypass and termination on each pass split the data. The twelve random lengths,
                // some of them possibly 0, add up to `length` because the last takes what is left.
                // Passes beyond the twelfth segment therefore start on an empty one.
                if (style & 5) {
                    int left = length;
                    for (int i = 0; i < 12; ++i) {
                        const int n = i == 11 ? left : int(rng() % uint32_t(left + 1));
                        segments.push_back(n);
                        left -= n;
                    }
                }
                cb.segmentCount = segments.empty() ? 1 : int(segments.size());
                cb.segmentLengths = segments.empty() ? nullptr : segments.data();
                // Both work areas start with a junk pattern for each block, so a decoder that
                // counted on cleared memory would differ from the reference.
                state.assign(size_t(shape.w + 2) * size_t(shape.h + 2), 0xA5A5A5A5u);
                magnitudes.assign(size_t(shape.w) * shape.h, 0x5A5A5A5A);
                for (const bool reversible : {true, false}) {
                    const std::vector<uint32_t> expected = ReferenceDecode(cb, reversible);
                    // Both builds of the decoder (the second where the host has its instructions).
                    for (const bool base : {false, true}) {
                        j2k::Tier1DecoderForceBaseInstructionSet(base);
                        std::vector<uint32_t> words(size_t(cb.stride) * shape.h, 12345u);
                        cb.output = words.data();
                        j2k::DecodeCodeblock(cb, reversible, state.data(), magnitudes.data());
                        // Set back before the comparisons, since a failing ASSERT leaves the test
                        // at once and would otherwise keep the forced build for the tests that
                        // follow.
                        j2k::Tier1DecoderForceBaseInstructionSet(false);
                        const std::string what = std::to_string(shape.w) + "x" + std::to_string(shape.h) + " style " +
                                                 std::to_string(style) + " content " + std::to_string(content) +
                                                 (reversible ? " 5/3" : " 9/7") + (base ? " base" : "");
                        // The output is indexed by stride and the expected block by width. The
                        // three words after each row are not compared here.
                        for (int y = 0; y < shape.h; ++y)
                            for (int x = 0; x < shape.w; ++x)
                                ASSERT_EQ(words[size_t(y) * cb.stride + x], expected[size_t(y) * shape.w + x])
                                    << what << " at " << x << "," << y;
                    }
                }
            }
}

// A damaged code-block in which 0xFF is followed by 0x8B: adding that byte carries into the bits
// of the 0xFF and those above it, and where the decoder takes it in decides what it reads.
TEST(J2kTier1, AByteWithItsTopBitSetAfter0xFFCarriesWhenTheProcedureTakesItIn) {
    std::vector<uint8_t> data = {0x6E, 0x49, 0x63, 0x66, 0x01, 0x1D, 0xD3, 0xDE, 0x77, 0xBD, 0xFF, 0x27, 0x45,
                                 0xB9, 0x49, 0x67, 0x9C, 0xAB, 0x1F, 0x5E, 0x54, 0x09, 0x4F, 0x3A, 0xEC, 0xFF,
                                 0x8B, 0x8C, 0x6F, 0x54, 0x7E, 0x17, 0x05, 0xDD, 0x51, 0xFF, 0x99, 0x1F, 0xC3,
                                 0x87, 0xFF, 0xBB, 0x59, 0x22, 0xFF, 0x54, 0xCF, 0x2C, 0x77, 0xC4, 0xFF, 0xFF};
    j2k::CodeblockDeviceInfo cb{};
    cb.data = data.data();
    // Leaves the two closing 0xFF bytes out of the 52, so 50 count as data.
    cb.length = int(data.size()) - 2;
    cb.width = 7;
    cb.height = 8;
    cb.stride = 7;
    cb.missingMsbs = 2;
    cb.magnitudeBitplanes = 10;
    // The top plane is 10 - 1 - 2 = 7, and planes 7 to 0 take 1 + 7 * 3 = 22 passes, so the
    // reference stops before the last two.
    cb.passes = 24;
    cb.orientation = 3;
    cb.roiShift = 1;
    cb.scale = 0.75f;
    cb.segmentCount = 1;
    // The state has a border of one on each side, (7 + 2) * (8 + 2). The stride equals the width,
    // so `words` can be compared whole.
    std::vector<uint32_t> state(9 * 10), words(7 * 8);
    std::vector<int32_t> magnitudes(7 * 8);
    for (const bool reversible : {true, false})
        for (const bool base : {false, true}) {
            j2k::Tier1DecoderForceBaseInstructionSet(base);
            cb.output = words.data();
            j2k::DecodeCodeblock(cb, reversible, state.data(), magnitudes.data());
            j2k::Tier1DecoderForceBaseInstructionSet(false);
            EXPECT_EQ(words, ReferenceDecode(cb, reversible)) << (reversible ? "5/3" : "9/7") << (base ? " base" : "");
        }
}

// ---------------------------------------------------------------- whole streams

// A stream decoded through the library as interleaved 8-bit samples (empty when a call fails).
std::vector<uint32_t> DecodeThroughTheLibrary(const j2ktest::Bytes& b) {
    // Stays empty on each failing path; the caller notices by comparing its size with the source.
    std::vector<uint32_t> samples;
    lumoJ2kImageInfo_t info;
    if (lumoDecoderJ2kPredecode(&info, b.data(), b.size()) != LUMO_OK) return samples;
    lumoDecoderJ2kStaticParameters_t sp{};
    // Only the address is stored, so `info` has to stay alive as long as the parameters are used.
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoDecoderJ2kReport_t report{};
    if (lumoDecoderJ2kCreate(&h, &sp, info.width, info.height, 1, &surface) == LUMO_OK) {
        // Transform gets a pointer to writable bytes, so it works on a copy and the caller can
        // decode the same stream again.
        j2ktest::Bytes copy = b;
        lumoExportToHostHandle_t e = nullptr;
        lumoSurfaceFormat_t fmt;
        if (lumoDecoderJ2kTransform(h, nullptr, copy.data(), copy.size(), 0, &report) == LUMO_OK &&
            lumoExportToHostCreate(&e, &fmt, surface) == LUMO_OK) {
            const unsigned channels = fmt == LUMO_I8 ? 1 : 3, w = report.width, hgt = report.height;
            std::vector<unsigned char> raw(size_t(w) * hgt * channels);
            lumoExportParameters_t x{LUMO_CONVERT_NONE};
            // The channel count above takes each format other than LUMO_I8 as three channels; this
            // check lets only the two formats for which that holds reach the copy.
            if ((fmt == LUMO_I8 || fmt == LUMO_RGB8) &&
                lumoExportToHostCopy(e, raw.data(), w, w * channels, hgt, &x) == LUMO_OK)
                samples.assign(raw.begin(), raw.end());
            lumoExportToHostDestroy(e);
        }
        // `report` was zeroed at the start, so the delete has no effect if no comment was filled
        // in.
        delete[] report.comment;
        lumoDecoderJ2kDestroy(h);
    }
    delete[] info.components;
    delete[] info.comment;
    return samples;
}

// Whole streams, where Tier-1 takes the code-blocks as the gathering hands them out, decode alike
// with either build of the decoder: lossless ones to the source (every code-block style, tiles,
// small and large code-blocks), a 9/7 one to the same samples with both and close to OpenJPEG's.
TEST(J2kTier1, BothBuildsDecodeWholeStreamsAlike) {
    // A static local runs the library set-up once per process, and its result is kept for repeated
    // runs of the test.
    static const bool ready = [] {
        vevoRizParameters* record = nullptr;
        return lumoInit(1, true) == LUMO_OK && lumoGetSdkParametersHandle(&record) == LUMO_OK &&
               lumoDecoderJ2kLibraryInit(record) == LUMO_OK;
    }();
    ASSERT_TRUE(ready);
    struct Case {
        int w, h, channels;
        const char* options;
        bool lossless;
    };
    // Lossless cases must give back the source exactly. In the second one the last rate of 1 keeps
    // the final layer lossless, so it can stand beside the lossy 9/7 case at the end.
    const Case cases[] = {
        {131, 97, 3, "-n 5", true},
        {100, 70, 1, "-n 3 -r 30,10,1 -M 63", true},
        {96, 64, 1, "-b 16,16 -t 48,32 -n 2", true},
        {67, 45, 1, "-n 3 -M 5 -b 8,8", true},
        {128, 96, 3, "-I -r 20 -n 4", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const j2ktest::Picture src = j2ktest::MakePicture(c.w, c.h, c.channels, 8, uint32_t(610 + index));
        // Each case gets its own file name; the same name is used further down to let OpenJPEG
        // decode the file.
        const std::string name = "builds" + std::to_string(index++) + ".j2k";
        const j2ktest::Bytes b = j2ktest::Compress(src, c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        std::vector<uint32_t> decoded[2];
        for (const bool base : {false, true}) {
            j2k::Tier1DecoderForceBaseInstructionSet(base);
            // Index 0 holds the result of the default build and index 1 that of the forced base
            // build.
            decoded[base] = DecodeThroughTheLibrary(b);
            j2k::Tier1DecoderForceBaseInstructionSet(false);
            ASSERT_EQ(decoded[base].size(), src.samples.size()) << c.options << (base ? " base" : "");
        }
        if (c.lossless) {
            EXPECT_EQ(decoded[0], src.samples) << c.options;
            EXPECT_EQ(decoded[1], src.samples) << c.options << " base";
            continue;
        }
        // The two builds must agree to the last bit. Only then is comparing one of them with
        // OpenJPEG enough.
        EXPECT_EQ(decoded[0], decoded[1]) << c.options;
        const j2ktest::Picture ref = j2ktest::Decompress(j2ktest::Dir().File(name), "", c.channels);
        ASSERT_EQ(ref.samples.size(), src.samples.size()) << c.options;
        // The largest difference of a sample; up to 2 is accepted, as two 9/7 decoders may round
        // differently.
        long most = 0;
        for (size_t i = 0; i < ref.samples.size(); ++i)
            most = std::max(most, std::labs(long(decoded[1][i]) - long(ref.samples[i])));
        EXPECT_LE(most, 2) << c.options;
    }
}

// ---------------------------------------------------------------- the GPU form

// Device memory holding a copy of `bytes` bytes at `from` (or zeros).
struct DeviceBytes {
    void* p = nullptr;
    // A size of 0 still allocates one byte, so p is a real allocation even for an empty segment
    // list. EXPECT is used since ASSERT needs a function that returns void and a constructor
    // cannot hold it.
    explicit DeviceBytes(size_t bytes, const void* from = nullptr) {
        EXPECT_EQ(cudaMalloc(&p, bytes ? bytes : 1), cudaSuccess);
        if (from != nullptr && bytes) {
            EXPECT_EQ(cudaMemcpy(p, from, bytes, cudaMemcpyHostToDevice), cudaSuccess);
        } else {
            EXPECT_EQ(cudaMemset(p, 0, bytes ? bytes : 1), cudaSuccess);
        }
    }
    ~DeviceBytes() { cudaFree(p); }
    // The destructor frees p, so a copy would free the same memory twice.
    DeviceBytes(const DeviceBytes&) = delete;
    DeviceBytes& operator=(const DeviceBytes&) = delete;
};

// The GPU form (a thread a code-block, all of them in one launch) writes what the plain reference
// decoder writes: every shape, orientation, style bit and kind of bytes of the table above, the
// damaged carry, and code-blocks without passes or bytes (zeros). The launch has min(count, 128)
// threads a block and the instance that holds the largest code-block.
TEST(J2kTier1, GpuFormEqualsThePlainReferenceDecoder) {
    const Shape shapes[] = {{1, 1}, {1, 5}, {5, 1}, {3, 3}, {7, 9}, {16, 6}, {32, 32}, {64, 64}, {1024, 4}, {4, 1024}};
    const int styles[] = {0, 1, 2, 4, 8, 16, 32, 1 | 8, 4 | 8, 2 | 32, 1 | 4, 63};
    std::mt19937 rng(20261216);
    // Keeps the host bytes and lengths next to the record: the launch gets device copies, the
    // reference reads these.
    struct Block {
        std::vector<uint8_t> data;
        std::vector<int> segments;
        j2k::CodeblockDeviceInfo cb{};
        size_t outputAt = 0, stateAt = 0;
    };
    std::vector<Block> blocks;
    size_t outputWords = 0;
    for (const Shape& shape : shapes)
        for (int style : styles)
            for (int content = 0; content < 3; ++content) {
                Block b;
                // The third kind of content has neither bytes nor passes and must come out as
                // zeros.
                const int length = content == 2 ? 0 : 1 + int(rng() % 700);
                b.data.resize(size_t(length) + 2);
                for (uint8_t& v : b.data) {
                    const uint32_t r = rng();
                    v = content == 0 ? uint8_t(r) : (r % 3 == 0 ? 0xFF : uint8_t(0x70 + (r >> 8) % 0x30));
                }
                b.data[size_t(length)] = b.data[size_t(length) + 1] = 0xFF;
                j2k::CodeblockDeviceInfo& cb = b.cb;
                cb.length = length;
                cb.width = shape.w;
                cb.height = shape.h;
                cb.stride = shape.w + 3;
                cb.missingMsbs = int(rng() % 3);
                cb.magnitudeBitplanes = 2 + int(rng() % 12);
                cb.passes = content == 2 ? 0 : 1 + int(rng() % 40);
                cb.orientation = int(rng() % 4);
                cb.codeblockStyle = style;
                cb.roiShift = rng() % 4 == 0 ? 1 + int(rng() % 5) : 0;
                cb.scale = 0.75f;
                if ((style & 5) && length > 0) {
                    int left = length;
                    for (int i = 0; i < 12; ++i) {
                        const int n = i == 11 ? left : int(rng() % uint32_t(left + 1));
                        b.segments.push_back(n);
                        left -= n;
                    }
                }
                cb.segmentCount = b.segments.empty() ? 1 : int(b.segments.size());
                // All blocks share one output buffer, placed end to end with their stride padding
                // included, so a write outside one block lands in a checked area.
                b.outputAt = outputWords;
                outputWords += size_t(cb.stride) * size_t(shape.h);
                blocks.push_back(std::move(b));
            }
    {
        // The damaged carry of the test above.
        Block b;
        b.data = {0x6E, 0x49, 0x63, 0x66, 0x01, 0x1D, 0xD3, 0xDE, 0x77, 0xBD, 0xFF, 0x27, 0x45,
                  0xB9, 0x49, 0x67, 0x9C, 0xAB, 0x1F, 0x5E, 0x54, 0x09, 0x4F, 0x3A, 0xEC, 0xFF,
                  0x8B, 0x8C, 0x6F, 0x54, 0x7E, 0x17, 0x05, 0xDD, 0x51, 0xFF, 0x99, 0x1F, 0xC3,
                  0x87, 0xFF, 0xBB, 0x59, 0x22, 0xFF, 0x54, 0xCF, 0x2C, 0x77, 0xC4, 0xFF, 0xFF};
        j2k::CodeblockDeviceInfo& cb = b.cb;
        cb.length = int(b.data.size()) - 2;
        cb.width = 7;
        cb.height = 8;
        cb.stride = 7;
        cb.missingMsbs = 2;
        cb.magnitudeBitplanes = 10;
        cb.passes = 24;
        cb.orientation = 3;
        cb.roiShift = 1;
        cb.scale = 0.75f;
        cb.segmentCount = 1;
        b.outputAt = outputWords;
        outputWords += 7 * 8;
        blocks.push_back(std::move(b));
    }
    // 10 shapes * 12 styles * 3 contents + the damaged block = 361 code-blocks.
    const int count = int(blocks.size());
    // One slice size serves all blocks, so the capacity for 1024x4 must also hold the tall 4x1024
    // block, which the next line makes sure of.
    const int capacity = j2k::Tier1StateCapacity(1024, 4);
    ASSERT_GE(capacity, j2k::Tier1StateWords(4, 1024));
    DeviceBytes states(sizeof(uint16_t) * size_t(capacity) * size_t(count));
    // DeviceBytes cannot be copied or moved, so the vectors hold pointers. These buffers must live
    // until both launches below are done, because the records point into them.
    std::vector<std::unique_ptr<DeviceBytes>> data, segments;
    std::vector<j2k::CodeblockDeviceInfo> records;
    for (int i = 0; i < count; ++i) {
        Block& b = blocks[size_t(i)];
        data.push_back(std::make_unique<DeviceBytes>(b.data.size(), b.data.data()));
        segments.push_back(std::make_unique<DeviceBytes>(sizeof(int) * b.segments.size(), b.segments.data()));
        b.cb.data = static_cast<const unsigned char*>(data.back()->p);
        b.cb.segmentLengths = b.segments.empty() ? nullptr : static_cast<const int*>(segments.back()->p);
        // Each code-block has its own slice of the state, so the threads of the launch do not
        // share any.
        b.cb.state = static_cast<uint16_t*>(states.p) + size_t(capacity) * size_t(i);
        records.push_back(b.cb);
    }
    for (const bool reversible : {true, false}) {
        // A fresh buffer for each transform, filled with a marker: samples left over from the
        // first round cannot pass in the second, and untouched words can be told apart.
        std::vector<uint32_t> filled(outputWords, 12345u);
        DeviceBytes output(sizeof(uint32_t) * outputWords, filled.data());
        for (int i = 0; i < count; ++i)
            records[size_t(i)].output = static_cast<uint32_t*>(output.p) + blocks[size_t(i)].outputAt;
        DeviceBytes deviceRecords(sizeof(j2k::CodeblockDeviceInfo) * records.size(), records.data());
        // The switch stays on for the decoding and the query of its launch, and goes back to 0
        // before the results are checked.
        cudaCpuSetGpuForms(1);
        EXPECT_EQ(j2k::DecodeAllCodeblocksGPU(count, static_cast<j2k::CodeblockDeviceInfo*>(deviceRecords.p), nullptr,
                                              1024, 4, reversible, nullptr),
                  cudaSuccess);
        const void* kernel = nullptr;
        dim3 grid, block;
        // Starts at 1 so that the 0 expected below must have been written by the query.
        size_t shared = 1;
        EXPECT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
        cudaCpuSetGpuForms(0);
        EXPECT_EQ(kernel, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<3078>));
        EXPECT_EQ(block.x, 128u);
        // Rounds up: 361 code-blocks give (361 + 127) / 128 = 3 blocks of 128 threads, of which
        // 384 - 361 = 23 have no code-block.
        EXPECT_EQ(grid.x, unsigned((count + 127) / 128));
        EXPECT_EQ(shared, 0u);
        std::vector<uint32_t> words(outputWords);
        ASSERT_EQ(cudaMemcpy(words.data(), output.p, sizeof(uint32_t) * outputWords, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        for (int i = 0; i < count; ++i) {
            // The stored record holds device pointers, so a copy gets the host pointers back
            // before the reference reads through them.
            j2k::CodeblockDeviceInfo cb = blocks[size_t(i)].cb;
            cb.data = blocks[size_t(i)].data.data();
            cb.segmentLengths = blocks[size_t(i)].segments.empty() ? nullptr : blocks[size_t(i)].segments.data();
            const std::vector<uint32_t> expected =
                cb.passes > 0 ? ReferenceDecode(cb, reversible) : std::vector<uint32_t>(size_t(cb.width) * cb.height);
            const std::string what = std::to_string(cb.width) + "x" + std::to_string(cb.height) + " style " +
                                     std::to_string(cb.codeblockStyle) + " block " + std::to_string(i) +
                                     (reversible ? " 5/3" : " 9/7");
            const uint32_t* out = words.data() + blocks[size_t(i)].outputAt;
            for (int y = 0; y < cb.height; ++y) {
                for (int x = 0; x < cb.width; ++x)
                    ASSERT_EQ(out[size_t(y) * cb.stride + x], expected[size_t(y) * cb.width + x])
                        << what << " at " << x << "," << y;
                // The padding words between rows must still hold the marker, so nothing may be
                // written beyond the width.
                for (int x = cb.width; x < cb.stride; ++x)
                    ASSERT_EQ(out[size_t(y) * cb.stride + x], 12345u) << what << " past the row";
            }
        }
    }
}

// The instance and the launch geometry by the code-block size and the count of code-blocks.
TEST(J2kTier1, GpuFormLaunchConfiguration) {
    // w and h are the largest code-block size handed to the launch, not the size of the records,
    // which are 2x2 below.
    struct Case {
        int w, h, count;
        const void* kernel;
        unsigned grid, block;
    };
    // The 300 code-blocks need (300 + 127) / 128 = 3 blocks and 129 need 2, while fewer than 128
    // make one block of just that many threads. 64x32 and 64x16 are expected to use the same
    // instance as 64x64.
    const Case cases[] = {
        {64, 64, 100, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<1188>), 1, 100},
        {64, 32, 300, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<1188>), 3, 128},
        {64, 16, 1, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<1188>), 1, 1},
        {32, 32, 128, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<340>), 1, 128},
        {16, 16, 129, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<108>), 2, 128},
        {128, 32, 5, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<3078>), 1, 5},
        {1024, 4, 7, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<3078>), 1, 7},
    };
    for (const Case& c : cases) {
        // Records without bytes: each output area is cleared.
        std::vector<j2k::CodeblockDeviceInfo> records(size_t(c.count));
        // Four words for each 2x2 record, set to -1, so the zeros expected at the end must come
        // from the launch.
        std::vector<int32_t> filled(size_t(c.count) * 4, -1);
        DeviceBytes output(sizeof(int32_t) * filled.size(), filled.data());
        for (int i = 0; i < c.count; ++i) {
            records[size_t(i)].width = 2;
            records[size_t(i)].height = 2;
            records[size_t(i)].stride = 2;
            records[size_t(i)].output = static_cast<int32_t*>(output.p) + 4 * i;
        }
        DeviceBytes deviceRecords(sizeof(j2k::CodeblockDeviceInfo) * records.size(), records.data());
        cudaCpuSetGpuForms(1);
        EXPECT_EQ(j2k::DecodeAllCodeblocksGPU(c.count, static_cast<j2k::CodeblockDeviceInfo*>(deviceRecords.p), nullptr,
                                              c.w, c.h, true, nullptr),
                  cudaSuccess);
        const void* kernel = nullptr;
        dim3 grid, block;
        size_t shared = 1;
        EXPECT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
        cudaCpuSetGpuForms(0);
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " count " + std::to_string(c.count);
        EXPECT_EQ(kernel, c.kernel) << what;
        EXPECT_EQ(grid.x, c.grid) << what;
        EXPECT_EQ(block.x, c.block) << what;
        // The product is 1 only when the other dimensions are all 1: the launch is
        // one-dimensional.
        EXPECT_EQ(grid.y * grid.z * block.y * block.z, 1u) << what;
        // Filled with 7, so a copy that brought nothing back could not pass as zeros.
        std::vector<int32_t> out(filled.size(), 7);
        ASSERT_EQ(cudaMemcpy(out.data(), output.p, sizeof(int32_t) * out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(out, std::vector<int32_t>(filled.size(), 0)) << what;
    }
    // No code-block: nothing launched, success.
    EXPECT_EQ(j2k::DecodeAllCodeblocksGPU(0, nullptr, nullptr, 64, 64, true, nullptr), cudaSuccess);
    // The warm-up: key (h / 2 + 2) (w + 2), one block of 128 threads with nothing to decode.
    struct Warm {
        int w, h;
        const void* kernel;
    };
    // For 64x64 the key is (32 + 2) * 66 = 2244, and the instance is 3078. 16x16 gives 10 * 18 =
    // 180 for 340, 32x32 gives 18 * 34 = 612 for 660, and 8x16 gives 10 * 10 = 100 for 108. A
    // decoding launch of 64x64 uses 1188 in the table above, so the two choices must not be
    // merged.
    const Warm warm[] = {{64, 64, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<3078>)},
                         {16, 16, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<340>)},
                         {32, 32, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<660>)},
                         {8, 16, reinterpret_cast<const void*>(&j2k::gpu::kernel_DecodeCodeblocks<108>)}};
    for (const Warm& c : warm) {
        // The GPU switch is off at this point, yet the warm-up is expected to make a launch that
        // the query can see.
        EXPECT_EQ(j2k::PrepareKernel(1, nullptr, c.w, c.h, nullptr), cudaSuccess);
        const void* kernel = nullptr;
        dim3 grid, block;
        size_t shared = 1;
        EXPECT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
        EXPECT_EQ(kernel, c.kernel) << c.w << "x" << c.h;
        EXPECT_EQ(grid.x, 1u);
        EXPECT_EQ(block.x, 128u);
    }
}

}  // namespace
