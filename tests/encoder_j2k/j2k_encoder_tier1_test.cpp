// j2k_encoder_tier1_test.cpp - the encoder's code-block coder against the plain reference coder
// of tier1_reference.h: bit-planes, pass count, codeword bytes, the needed lengths and the
// truncation hull with its slopes, on random, sparse, saturated and all-zero blocks of every band
#include <gtest/gtest.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Tier1.h"
#include "Tier1Decoder.h"
#include "tier1_reference.h"

namespace {

// Codes with the base coder (true) or the processor's best build until it goes out of scope.
struct CoderChoice {
    explicit CoderChoice(bool base) { Tier1ForceBaseInstructionSet(base); }
    ~CoderChoice() { Tier1ForceBaseInstructionSet(false); }
};

// Seeded: one large magnitude in the first sample and magnitude 1 everywhere else, so a single
// significance pass turns the whole block significant, column after column and stripe after stripe.
enum class Content { Random, Sparse, Saturated, Zero, Seeded };

struct Case {
    int w, h;
    int depth;  // magnitudes below 2^depth (lossless), or in steps of the 9/7 quantiser
    Content content;
    tier1ref::Band band;
    bool lossless;
    int component, level;
};

const char* Name(Content c) {
    switch (c) {
        case Content::Random:
            return "random";
        case Content::Sparse:
            return "sparse";
        case Content::Saturated:
            return "saturated";
        case Content::Seeded:
            return "seeded";
        default:
            return "zero";
    }
}

std::string Describe(const Case& c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + " depth " + std::to_string(c.depth) + " " +
           Name(c.content) + " band " + std::to_string(int(c.band)) + (c.lossless ? " 5/3" : " 9/7") + " c" +
           std::to_string(c.component) + " level " + std::to_string(c.level);
}

tier1ref::Input MakeInput(const Case& c, unsigned seed, bool& allZero) {
    allZero = true;
    tier1ref::Input in;
    in.width = c.w;
    in.height = c.h;
    in.band = c.band;
    in.lossless = c.lossless;
    in.component = c.component;
    in.level = c.level;
    in.reciprocalStep = c.lossless ? 1.0f : 1.0f / 0.0371f;
    in.samples.resize(size_t(c.w) * c.h);
    std::mt19937 rng(seed);
    const int32_t top = int32_t((1u << c.depth) - 1u);
    const uint64_t span = 2 * uint64_t(top) + 1;  // values -top..top (2^32 - 1 of them at depth 31)
    for (size_t i = 0; i < in.samples.size(); ++i) {
        int32_t v = 0;
        switch (c.content) {
            case Content::Random:
                v = int32_t(int64_t(rng() % span) - top);
                break;
            case Content::Sparse:
                v = rng() % 53 == 0 ? int32_t(int64_t(rng() % span) - top) : 0;
                break;
            case Content::Saturated:
                v = (rng() & 1) ? top : -top;
                break;
            case Content::Zero:
                v = 0;
                break;
            case Content::Seeded:
                v = i == 0 ? top : ((rng() & 1) ? 1 : -1);
                break;
        }
        allZero &= v == 0;
        if (c.lossless) {
            in.samples[i] = v;
        } else {
            // A coefficient that quantises to v, with a fraction of a step beside it.
            const float frac = float(rng() % 1000) / 1000.0f * 0.98f;
            const float f = (float(v) + (v < 0 ? -frac : frac)) * 0.0371f;
            std::memcpy(&in.samples[i], &f, 4);
        }
    }
    return in;
}

void Compare(const Case& c, unsigned seed) {
    bool allZero = true;
    const tier1ref::Input in = MakeInput(c, seed, allZero);
    const tier1ref::Result ref = tier1ref::Encode(in);
    RawCodeblock raw;
    raw.width = c.w;
    raw.height = c.h;
    raw.samples = in.samples.data();
    raw.stride = c.w;
    raw.type = SubbandType(int(c.band));
    raw.reciprocalStep = in.reciprocalStep;
    raw.lossless = c.lossless;
    raw.component = c.component;
    raw.level = c.level;
    Tier1Scratch scratch;
    const std::string what = Describe(c);
    if (c.lossless && !allZero) {
        // The reference itself: its codeword gives every sample back through the decoder's
        // block decoding.
        std::vector<unsigned char> data(ref.bytes.begin() + 1, ref.bytes.end());
        data.push_back(0xFF);
        data.push_back(0xFF);
        std::vector<int32_t> decoded(in.samples.size(), 12345);
        std::vector<uint32_t> state(size_t(c.w + 2) * (c.h + 2));
        std::vector<int32_t> magnitudes(in.samples.size());
        j2k::CodeblockDeviceInfo cb{};
        cb.data = data.data();
        cb.length = ref.length;
        cb.width = c.w;
        cb.height = c.h;
        cb.stride = c.w;
        cb.passes = ref.passes;
        cb.orientation = int(c.band);
        cb.magnitudeBitplanes = ref.bitplanes;
        cb.scale = 1.0f;
        cb.output = decoded.data();
        cb.segmentCount = 1;
        j2k::DecodeCodeblock(cb, true, state.data(), magnitudes.data());
        EXPECT_EQ(decoded, in.samples) << what << " through the decoder";
    }
    for (const bool rate : {false, true}) {
        Codeblock out;
        std::vector<uint8_t> mq(size_t(c.w) * c.h * 12 + 64);
        CodeblockTruncations truncations;
        out.bytes = mq.data();
        out.truncations = &truncations;
        ASSERT_TRUE(EncodeCodeblock(raw, out, int(mq.size()), scratch, rate)) << what;
        if (allZero) {
            // The reference codes one cleanup pass of zeros; the encoder leaves such a block out.
            EXPECT_EQ(ref.bitplanes, 1) << what;
            EXPECT_EQ(out.passes, 0) << what;
            EXPECT_EQ(out.bitplanes, 0) << what;
            EXPECT_EQ(out.length, 0) << what;
            continue;
        }
        ASSERT_EQ(out.bitplanes, ref.bitplanes) << what;
        ASSERT_EQ(out.passes, ref.passes) << what;
        ASSERT_EQ(out.length, ref.length) << what << (rate ? " with rates" : "");
        ASSERT_LE(ref.bytes.size(), mq.size()) << what;
        EXPECT_TRUE(std::equal(ref.bytes.begin(), ref.bytes.end(), out.bytes)) << what;
        if (!rate) continue;
        const CodeblockTruncations& t = *out.truncations;
        ASSERT_EQ(t.hullSize, int(ref.hull.size())) << what;
        for (size_t k = 0; k < ref.hull.size(); ++k) {
            EXPECT_EQ(t.passes[k], ref.hull[k]) << what << " point " << k;
            EXPECT_EQ(t.lengths[k], ref.truncation[size_t(ref.hull[k])]) << what << " point " << k;
            EXPECT_EQ(t.slopes[k], ref.slopes[k]) << what << " point " << k;
        }
    }
}

// Sizes, depths, bands and both paths; every content on each.
TEST(J2kEncoderTier1, CodeblocksEqualThePlainReferenceCoder) {
    struct Shape {
        int w, h, depth;
        tier1ref::Band band;
        int component, level;
    };
    const Shape shapes[] = {
        {8, 8, 1, tier1ref::LL, 0, 0},
        {64, 64, 8, tier1ref::HL, 1, 0},
        {64, 64, 16, tier1ref::HH, 2, 1},
        {32, 32, 12, tier1ref::LH, 0, 2},
        {16, 64, 10, tier1ref::LL, 0, 5},
        {64, 8, 4, tier1ref::HH, 1, 3},
        {32, 16, 16, tier1ref::HL, 2, 4},
        {13, 7, 6, tier1ref::LH, 1, 0},
        {64, 5, 9, tier1ref::HH, 0, 1},
        {1, 1, 3, tier1ref::LL, 0, 0},
        {8, 64, 2, tier1ref::HL, 0, 6},
        {48, 61, 14, tier1ref::LH, 2, 2},
        // Wider than 64 columns: significance crosses from one group of 64 columns to the next.
        {128, 32, 11, tier1ref::HL, 1, 1},
        {1024, 4, 6, tier1ref::LH, 0, 0},
        {100, 9, 8, tier1ref::HH, 2, 2},
    };
    // The base coder and the processor's best build (where it has one) both.
    for (const bool base : {false, true}) {
        const CoderChoice choice(base);
        unsigned seed = 1, seededSeed = 9001;  // the seeded blocks draw apart, the others as before
        for (const Shape& s : shapes)
            for (const bool lossless : {true, false})
                for (const Content content :
                     {Content::Random, Content::Sparse, Content::Saturated, Content::Zero, Content::Seeded}) {
                    // The 9/7 path at 16 bits would overflow a float's exact integers; 15 keeps it honest.
                    const int depth = lossless ? s.depth : std::min(s.depth, 15);
                    SCOPED_TRACE(base ? "base coder" : "best coder");
                    Compare({s.w, s.h, depth, content, s.band, lossless, s.component, s.level},
                            content == Content::Seeded ? seededSeed++ : seed++);
                }
    }
}

// Two blocks coded side by side: each gives the reference's bytes, lengths and hull, whatever
// its partner (more or fewer bit-planes, nothing to code, a buffer too small).
TEST(J2kEncoderTier1, PairedCodeblocksEachEqualThePlainReferenceCoder) {
    struct Pair {
        Case a, b;
        int capacityA;  // 0: ample
    };
    const Pair pairs[] = {
        {{64, 64, 12, Content::Random, tier1ref::HH, true, 0, 1},
         {32, 16, 3, Content::Sparse, tier1ref::LL, true, 1, 5},
         0},
        {{13, 7, 2, Content::Saturated, tier1ref::HL, false, 2, 0},
         {64, 61, 15, Content::Random, tier1ref::LH, false, 0, 2},
         0},
        {{16, 16, 6, Content::Zero, tier1ref::LL, true, 0, 0}, {8, 8, 5, Content::Random, tier1ref::HH, true, 2, 3}, 0},
        {{64, 64, 9, Content::Random, tier1ref::LH, true, 1, 0},
         {64, 64, 9, Content::Sparse, tier1ref::HL, true, 1, 0},
         40},
    };
    Tier1Scratch scratch;
    for (const bool base : {false, true}) {
        const CoderChoice choice(base);
        SCOPED_TRACE(base ? "base coder" : "best coder");
        unsigned seed = 500;
        for (const Pair& pair : pairs) {
            const Case* cases[2] = {&pair.a, &pair.b};
            tier1ref::Input in[2];
            tier1ref::Result ref[2];
            bool allZero[2];
            RawCodeblock raw[2];
            Codeblock out[2];
            CodeblockTruncations truncations[2];
            std::vector<uint8_t> mq[2];
            float slope[2];
            for (int k = 0; k < 2; ++k) {
                const Case& c = *cases[k];
                in[k] = MakeInput(c, seed++, allZero[k]);
                ref[k] = tier1ref::Encode(in[k]);
                raw[k].width = c.w;
                raw[k].height = c.h;
                raw[k].samples = in[k].samples.data();
                raw[k].stride = c.w;
                raw[k].type = SubbandType(int(c.band));
                raw[k].reciprocalStep = in[k].reciprocalStep;
                raw[k].lossless = c.lossless;
                raw[k].component = c.component;
                raw[k].level = c.level;
                mq[k].assign(k == 0 && pair.capacityA > 0 ? size_t(pair.capacityA) : size_t(c.w) * c.h * 12 + 64, 0);
                out[k].bytes = mq[k].data();
                out[k].truncations = &truncations[k];
            }
            EncodeCodeblockPair(raw[0], out[0], int(mq[0].size()), &slope[0], raw[1], out[1], int(mq[1].size()),
                                &slope[1], scratch, true);
            for (int k = 0; k < 2; ++k) {
                const std::string what = Describe(*cases[k]) + (k == 0 ? " (first)" : " (second)");
                if (k == 0 && pair.capacityA > 0) {
                    EXPECT_EQ(out[k].overflow, 1) << what;
                    EXPECT_EQ(out[k].passes, 0) << what;
                    continue;
                }
                EXPECT_EQ(out[k].overflow, 0) << what;
                if (allZero[k]) {
                    EXPECT_EQ(out[k].passes, 0) << what;
                    continue;
                }
                ASSERT_EQ(out[k].passes, ref[k].passes) << what;
                ASSERT_EQ(out[k].length, ref[k].length) << what;
                EXPECT_TRUE(std::equal(ref[k].bytes.begin(), ref[k].bytes.end(), out[k].bytes)) << what;
                ASSERT_EQ(truncations[k].hullSize, int(ref[k].hull.size())) << what;
                for (size_t i = 0; i < ref[k].hull.size(); ++i) {
                    EXPECT_EQ(truncations[k].passes[i], ref[k].hull[i]) << what << " point " << i;
                    EXPECT_EQ(truncations[k].lengths[i], ref[k].truncation[size_t(ref[k].hull[i])]) << what;
                    EXPECT_EQ(truncations[k].slopes[i], ref[k].slopes[i]) << what << " point " << i;
                }
            }
        }
    }
}

// The MQ coder may hold a few bytes in a register before it puts them out; a carry that comes
// while a held byte is 0xFF belongs to the byte after it, not to the 0xFF byte. On this block
// (found by a search over random blocks) such a carry comes after decisions that shift nothing:
// its bytes still equal the reference's.
TEST(J2kEncoderTier1, ACarryAfterAHeldFFByteGoesToTheByteAfterIt) {
    for (const bool base : {false, true}) {
        const CoderChoice choice(base);
        SCOPED_TRACE(base ? "base coder" : "best coder");
        Compare({64, 16, 8, Content::Saturated, tier1ref::LH, true, 0, 1}, 28743);
    }
}

// Blocks past the planned 20 bit-planes (coefficients a little above their band's estimate):
// the codeword still equals the reference's, and the truncation record keeps at most its
// 59 points, ending with the whole codeword.
TEST(J2kEncoderTier1, BlocksPastTwentyBitPlanesStayInTheirRecords) {
    for (const int depth : {21, 24, 31}) {
        const Case c{64, 64, depth, Content::Random, tier1ref::HH, true, 0, 0};
        bool allZero = true;
        const tier1ref::Input in = MakeInput(c, 900u + unsigned(depth), allZero);
        const tier1ref::Result ref = tier1ref::Encode(in);
        RawCodeblock raw;
        raw.width = c.w;
        raw.height = c.h;
        raw.samples = in.samples.data();
        raw.stride = c.w;
        raw.type = SUBBAND_HH;
        raw.lossless = true;
        Tier1Scratch scratch;
        std::vector<uint8_t> mq(size_t(c.w) * c.h * 40 + 64);
        // Guard entries after the record catch a write past it.
        CodeblockTruncations records[2];
        records[1].hullSize = -77;
        Codeblock out;
        out.bytes = mq.data();
        out.truncations = &records[0];
        ASSERT_TRUE(EncodeCodeblock(raw, out, int(mq.size()), scratch, true)) << depth;
        ASSERT_EQ(out.bitplanes, ref.bitplanes) << depth;
        ASSERT_EQ(out.passes, ref.passes) << depth;
        ASSERT_EQ(out.length, ref.length) << depth;
        EXPECT_TRUE(std::equal(ref.bytes.begin(), ref.bytes.end(), out.bytes)) << depth;
        EXPECT_EQ(records[1].hullSize, -77) << depth;
        const CodeblockTruncations& t = records[0];
        ASSERT_GE(t.hullSize, 2) << depth;
        ASSERT_LE(t.hullSize, kMaxTruncationPoints) << depth;
        for (int i = 2; i < t.hullSize; ++i) EXPECT_LE(t.slopes[i], t.slopes[i - 1]) << depth << " point " << i;
        // Near 31 bit-planes the single-precision distortions of the highest and lowest planes
        // no longer resolve one another, so only the bytes and the record's bounds are
        // compared there.
        if (depth >= 31) continue;
        EXPECT_EQ(t.passes[t.hullSize - 1], ref.hull.back()) << depth;
        // Where the reference hull fits, it is kept as it is.
        if (ref.hull.size() <= size_t(kMaxTruncationPoints)) {
            ASSERT_EQ(size_t(t.hullSize), ref.hull.size()) << depth;
            for (size_t k = 0; k < ref.hull.size(); ++k) EXPECT_EQ(t.passes[k], ref.hull[k]) << depth;
        }
    }
}

// A hull of more points than the record holds (every one of 91 passes convex): the record
// keeps 59, the last the whole codeword with the chord's slope, and nothing past it is written.
TEST(J2kEncoderTier1, HullLongerThanTheRecordEndsWithTheWholeCodeword) {
    const int passes = 91;
    std::vector<int> R(passes + 1);
    std::vector<float> D(passes + 1);
    for (int j = 0; j <= passes; ++j) {
        R[size_t(j)] = 10 * j;
        D[size_t(j)] = -float(1.0 - std::pow(0.95, j)) * 1.0e6f;
    }
    CodeblockTruncations records[2];
    records[1].hullSize = -77;
    PCRD_CalculateSlopesForAllTruncationPoints(R.data(), D.data(), passes, records[0]);
    const CodeblockTruncations& t = records[0];
    EXPECT_EQ(records[1].hullSize, -77);
    ASSERT_EQ(t.hullSize, kMaxTruncationPoints);
    for (int i = 0; i < kMaxTruncationPoints - 1; ++i) EXPECT_EQ(t.passes[i], i) << i;
    EXPECT_EQ(t.passes[kMaxTruncationPoints - 1], passes);
    EXPECT_EQ(t.lengths[kMaxTruncationPoints - 1], R[size_t(passes)]);
    const int k = kMaxTruncationPoints - 2;
    EXPECT_FLOAT_EQ(t.slopes[kMaxTruncationPoints - 1],
                    (D[size_t(k)] - D[size_t(passes)]) / float(R[size_t(passes)] - R[size_t(k)]));
    for (int i = 2; i < t.hullSize; ++i) EXPECT_LE(t.slopes[i], t.slopes[i - 1]) << i;
}

}  // namespace

// ---- the GPU form in CUDA's execution model ----

namespace {

// Device memory of one test, freed at the end.
struct DeviceBlocks {
    std::vector<void*> blocks;
    template <class T>
    T* Put(const T* host, size_t count) {
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, std::max<size_t>(count, 1) * sizeof(T)), cudaSuccess);
        if (host != nullptr) cudaMemcpy(p, host, count * sizeof(T), cudaMemcpyHostToDevice);
        blocks.push_back(p);
        return static_cast<T*>(p);
    }
    ~DeviceBlocks() {
        for (void* p : blocks) cudaFree(p);
    }
};

}  // namespace

// The GPU form codes every code-block of a group of two tiles as the plain reference coder does
// (bit-planes, passes, codeword, truncation hull and slopes, the entry's largest slope), blocks
// of every band, size and content side by side; a block whose codeword passes its MQ buffer is
// flagged and keeps no pass. The launches run at their configuration.
TEST(J2kEncoderTier1, GpuFormCodesEveryBlockAsThePlainReferenceCoder) {
    const int cw = 64, ch = 64;
    const Case shapes[] = {{8, 8, 1, Content::Random, tier1ref::LL, true, 0, 0},
                           {64, 64, 8, Content::Random, tier1ref::HL, true, 1, 0},
                           {64, 64, 16, Content::Random, tier1ref::HH, true, 2, 1},
                           {32, 32, 12, Content::Random, tier1ref::LH, true, 0, 2},
                           {16, 64, 10, Content::Random, tier1ref::LL, true, 0, 5},
                           {64, 8, 4, Content::Random, tier1ref::HH, true, 1, 3},
                           {13, 7, 6, Content::Random, tier1ref::LH, true, 1, 0},
                           {64, 5, 9, Content::Random, tier1ref::HH, true, 0, 1},
                           {1, 1, 3, Content::Random, tier1ref::LL, true, 0, 0},
                           {48, 61, 14, Content::Random, tier1ref::LH, true, 2, 2},
                           {64, 16, 8, Content::Saturated, tier1ref::LH, true, 0, 1}};
    for (const bool rate : {false, true}) {
        for (const bool lossless : {true, false}) {
            SCOPED_TRACE(std::string(rate ? "with rates, " : "") + (lossless ? "5/3" : "9/7"));
            // Entry 0 holds the first 40 blocks of every shape and content, entry 1 the rest
            // with MQ buffers of 40 bytes.
            std::vector<Case> cases[2];
            for (const Case& s : shapes)
                for (const Content content :
                     {Content::Random, Content::Sparse, Content::Saturated, Content::Zero, Content::Seeded}) {
                    Case c = s;
                    c.content = s.content == Content::Saturated ? Content::Saturated : content;
                    c.lossless = lossless;
                    if (!lossless) c.depth = std::min(c.depth, 15);
                    cases[cases[0].size() < 40 ? 0 : 1].push_back(c);
                }
            const int M = 64 * 64 * 12 + 64;
            DeviceBlocks device;
            Tier1BuffersPool pool;
            std::vector<tier1ref::Input> inputs[2];
            std::vector<bool> zero[2];
            float slopes[2] = {0.0f, 0.0f};
            unsigned seed = 77;
            for (int k = 0; k < 2; ++k) {
                const int n = int(cases[k].size());
                std::vector<RawCodeblock> raws(static_cast<size_t>(n));
                std::vector<Codeblock> records(static_cast<size_t>(n));
                CodeblockTruncations* truncations = device.Put<CodeblockTruncations>(nullptr, size_t(n));
                uint8_t* mq = device.Put<uint8_t>(nullptr, size_t(n) * M);
                for (int i = 0; i < n; ++i) {
                    const Case& c = cases[k][size_t(i)];
                    bool allZero = true;
                    inputs[k].push_back(MakeInput(c, seed++, allZero));
                    zero[k].push_back(allZero);
                    RawCodeblock& raw = raws[size_t(i)];
                    raw.width = c.w;
                    raw.height = c.h;
                    raw.samples = device.Put(inputs[k].back().samples.data(), inputs[k].back().samples.size());
                    raw.stride = c.w;
                    raw.type = SubbandType(int(c.band));
                    raw.reciprocalStep = inputs[k].back().reciprocalStep;
                    raw.lossless = c.lossless;
                    raw.component = c.component;
                    raw.level = c.level;
                    records[size_t(i)].bytes = mq + size_t(i) * M;
                    records[size_t(i)].truncations = truncations + i;
                }
                pool.codeblock_count[k] = n;
                pool.raw_codeblocks[k] = device.Put(raws.data(), raws.size());
                pool.codeblocks[k] = device.Put(records.data(), records.size());
                pool.contexts[k] = device.Put<uint8_t>(nullptr, size_t(n) * Tier1ContextBytes(cw, ch));
                pool.pass_data_a[k] = device.Put<uint8_t>(nullptr, size_t(n) * Tier1PassBytes());
                pool.mq_buffer_size[k] = k == 1 ? 40 : M;
                pool.max_slope[k] = device.Put(&slopes[k], 1);
            }
            pool.tile_count = 2;
            const int most = int(std::max(cases[0].size(), cases[1].size()));
            pool.max_codeblock_count = most;
            Tier1BuffersPool* devicePool = device.Put(&pool, 1);
            ASSERT_EQ(EncodeAllCodeblocksGPU(rate, cw, ch, devicePool, 2, most, cudaStreamPerThread), cudaSuccess);
            const void* kernel = nullptr;
            dim3 grid, block;
            size_t shared = 0;
            ASSERT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
            EXPECT_EQ(grid.x, unsigned((most + 127) / 128));
            EXPECT_EQ(grid.y, 1u);
            EXPECT_EQ(grid.z, 2u);
            EXPECT_EQ(block.x, 128u);
            ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
            for (int k = 0; k < 2; ++k) {
                const int n = int(cases[k].size());
                std::vector<Codeblock> records(static_cast<size_t>(n));
                cudaMemcpy(records.data(), pool.codeblocks[k], size_t(n) * sizeof(Codeblock), cudaMemcpyDeviceToHost);
                float best = 0.0f, slope = -1.0f;
                cudaMemcpy(&slope, pool.max_slope[k], 4, cudaMemcpyDeviceToHost);
                for (int i = 0; i < n; ++i) {
                    const std::string what = Describe(cases[k][size_t(i)]) + " in entry " + std::to_string(k);
                    const tier1ref::Result ref = tier1ref::Encode(inputs[k][size_t(i)]);
                    const Codeblock& out = records[size_t(i)];
                    if (zero[k][size_t(i)]) {
                        EXPECT_EQ(out.bitplanes, 0) << what;
                        EXPECT_EQ(out.passes, 0) << what;
                        continue;
                    }
                    ASSERT_EQ(out.bitplanes, ref.bitplanes) << what;
                    if (k == 1 && out.overflow) {
                        // The ending pushes out a few bytes past the needed length.
                        EXPECT_GT(ref.bytes.size() + 6, 40u) << what;
                        EXPECT_EQ(out.passes, 0) << what;
                        continue;
                    }
                    ASSERT_EQ(out.overflow, 0) << what;
                    ASSERT_EQ(out.passes, ref.passes) << what;
                    ASSERT_EQ(out.length, ref.length) << what;
                    std::vector<uint8_t> bytes(ref.bytes.size());
                    cudaMemcpy(bytes.data(), out.bytes, bytes.size(), cudaMemcpyDeviceToHost);
                    EXPECT_EQ(bytes, ref.bytes) << what;
                    if (!rate) continue;
                    CodeblockTruncations t;
                    cudaMemcpy(&t, out.truncations, sizeof(t), cudaMemcpyDeviceToHost);
                    ASSERT_EQ(t.hullSize, int(ref.hull.size())) << what;
                    for (size_t q = 0; q < ref.hull.size(); ++q) {
                        EXPECT_EQ(t.passes[q], ref.hull[q]) << what << " point " << q;
                        EXPECT_EQ(t.lengths[q], ref.truncation[size_t(ref.hull[q])]) << what << " point " << q;
                        EXPECT_EQ(t.slopes[q], ref.slopes[q]) << what << " point " << q;
                        if (q > 0) best = std::max(best, ref.slopes[q]);
                    }
                }
                if (rate) {
                    EXPECT_EQ(slope, best) << "entry " << k;
                }
            }
        }
    }
}
