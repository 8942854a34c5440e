// raw_filters_test.cpp - filters of raw mosaics: per-colour Bayer tables, Bayer black shift and
// flat-field correction, each against a plain reference, with their worked values and statuses
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "FilterPasses.h"
#include "ImageFilterFfc.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

// Both switches are namespace-level state, and a fatal assertion can leave a test while one is
// set, for example between the scalar Run and its reset in the flat-field test. TearDown restores
// vector rows and fused passes for the next test.
class RawFiltersTest : public FilterTest {
protected:
    void TearDown() override {
        filters::SetScalarRows(false);
        filters::SetStagedPasses(false);
        FilterTest::TearDown();
    }
};

// Mosaic colour of (x, y): 0 red, 1 green, 2 blue.
unsigned Colour(int pattern, unsigned x, unsigned y) {
    // Row 0 only fills the index of pattern 0; the reference callers pass 1 to 4. Each row lists a
    // 2 x 2 cell from left to right, top row first.
    static const char cells[5][5] = {"????", "RGGB", "BGGR", "GBRG", "GRBG"};
    // Pattern 3 (GBRG) at (1, 2) reads index 1, 'B', and at (0, 3) index 2, 'R'.
    const char c = cells[pattern][(y % 2) * 2 + x % 2];
    return c == 'R' ? 0u : c == 'G' ? 1u : 2u;
}

// ---- Bayer tables ----

template <class Record>
std::unique_ptr<Record> RandomTables(uint32_t seed, int pattern) {
    // The record goes on the heap because it is large: three tables indexed by a 16-bit sample
    // take 3 x 65536 x 2 = 393216 bytes.
    auto r = std::make_unique<Record>();
    std::mt19937 rng(seed);
    for (auto& v : r->lutR) v = uint16_t(rng());
    for (auto& v : r->lutG) v = uint16_t(rng());
    for (auto& v : r->lutB) v = uint16_t(rng());
    // The pattern is cast without a range check, which lets the status test build a record with
    // pattern 5.
    r->bayerPattern = lumoBayerPattern_t(pattern);
    return r;
}

template <class Record>
uint32_t LookUp(const Record& r, lumoImageFilterType_t type, unsigned colour, uint32_t s) {
    // The expected value for one site. The types differ only in how the sample becomes an index:
    // masked to the table's depth, blended between two entries, or used directly.
    const unsigned short* t = colour == 0 ? r.lutR : colour == 1 ? r.lutG : r.lutB;
    switch (type) {
        case LUMO_LUT_10_16_BAYER:
            return t[s & 1023];
        case LUMO_LUT_12_16_BAYER:
            return t[s & 4095];
        case LUMO_LUT_14_16_BAYER:
            return t[s & 16383];
        case LUMO_LUT_16_16_BAYER: {
            // The upper 14 bits pick the entry and the lower 2 blend it with the next in quarters:
            // 6 gives entry 1 and fraction 2, half of entries 1 and 2. Entry 16383 has no
            // successor, so it is blended with itself. The sum is at most 65535 * 4, which fits in
            // 32 bits.
            const uint32_t i = s >> 2, f = s & 3, next = t[std::min(i + 1, 16383u)];
            return (t[i] * (4 - f) + next * f) >> 2;
        }
        default:
            // The 8-bit and full-range tables have an entry for each sample value, so no mask is
            // needed.
            return t[s];
    }
}

template <class Record>
void CheckBayerType(lumoImageFilterType_t type, lumoSurfaceFormat_t format, uint32_t maxSample) {
    for (int pattern = 1; pattern <= 4; ++pattern) {
        // Type and pattern both enter the seed, so a table applied to the wrong pattern cannot
        // match by reusing the same values.
        auto record = RandomTables<Record>(uint32_t(type * 10 + pattern), pattern);
        HostImage in = RandomImage(format, 37, 6, maxSample, uint32_t(pattern));
        // Each table's first and last entries, at even and odd columns.
        for (unsigned x : {4u, 5u, 17u, 18u, 35u, 36u}) in.at(x, 1 + x % 2) = maxSample;
        for (unsigned x : {6u, 7u}) in.at(x, 3) = 0;
        // 4 falls exactly on entry 1 with fraction 0. 65533 to 65535 all use entry 16383 with
        // fractions 1 to 3, where the next entry must be clamped.
        if (type == LUMO_LUT_16_16_BAYER) {
            in.at(0, 0) = 4;
            in.at(1, 0) = 65533;
            in.at(2, 0) = 65534;
            in.at(3, 0) = 65535;
        }
        DeviceSurface src(format, 37, 6);
        src.Upload(in);
        Filter filter;
        // A fatal assertion leaves only this helper; the calling test goes on with the next type.
        ASSERT_EQ(filter.Create(type, record.get(), 37, 6, src.get()), LUMO_OK) << type;
        ASSERT_EQ(filter.Run(nullptr, 37, 6), LUMO_OK) << type;
        const HostImage out = Download(filter.destination());
        // The output is 16-bit whatever the depth of the input, so the expected image is built as
        // LUMO_I16 too.
        ASSERT_EQ(out.format, LUMO_I16);
        HostImage expected(LUMO_I16, 37, 6);
        for (unsigned y = 0; y < 6; ++y)
            for (unsigned x = 0; x < 37; ++x)
                expected.at(x, y) = LookUp(*record, type, Colour(pattern, x, y), in.at(x, y));
        EXPECT_EQ(FirstDifference(expected, out), "") << "type " << type << " pattern " << pattern;
    }
}

TEST_F(RawFiltersTest, BayerTablesLookUpEverySiteForEveryTypeAndPattern) {
    // 255 already covers the whole 8-bit table. The 10, 12 and 14-bit types below get samples up
    // to 65535 so that their masks have bits to drop.
    CheckBayerType<lumoLut_8_16_Bayer_t>(LUMO_LUT_8_16_BAYER, LUMO_I8, 255);
    CheckBayerType<lumoLut_10_Bayer_t>(LUMO_LUT_10_16_BAYER, LUMO_I10, 65535);  // stray high bits
    CheckBayerType<lumoLut_12_Bayer_t>(LUMO_LUT_12_16_BAYER, LUMO_I12, 65535);
    // This type and the next share one record layout; the first masks the sample to 14 bits, the
    // second blends neighbouring entries.
    CheckBayerType<lumoLut_16_Bayer_t>(LUMO_LUT_14_16_BAYER, LUMO_I14, 65535);
    CheckBayerType<lumoLut_16_Bayer_t>(LUMO_LUT_16_16_BAYER, LUMO_I16, 65535);
    CheckBayerType<lumoLut_16_FR_Bayer_t>(LUMO_LUT_16_16_FULL_RANGE_BAYER, LUMO_I16, 65535);
}

TEST_F(RawFiltersTest, BayerTableWorkedValues) {
    // 4100 on I12 reads entry 4; type 24 at 4 reads entry 1, at 65535 entry 16383 blended with itself.
    auto t12 = std::make_unique<lumoLut_12_Bayer_t>();
    // A ramp of 3 per entry makes the index visible in the output: 4100 & 4095 is 4, and entry 4
    // holds 12.
    for (int i = 0; i < 4096; ++i) t12->lutR[i] = t12->lutG[i] = t12->lutB[i] = uint16_t(i * 3);
    t12->bayerPattern = LUMO_BAYER_RGGB;
    HostImage in(LUMO_I12, 2, 2);
    in.samples = {4100, 4100, 4100, 4100};
    DeviceSurface src12(LUMO_I12, 2, 2);
    src12.Upload(in);
    Filter f12;
    ASSERT_EQ(f12.Create(LUMO_LUT_12_16_BAYER, t12.get(), 2, 2, src12.get()), LUMO_OK);
    ASSERT_EQ(f12.Run(nullptr, 2, 2), LUMO_OK);
    EXPECT_EQ(Download(f12.destination()).samples, (std::vector<uint32_t>{12, 12, 12, 12}));
    auto t16 = std::make_unique<lumoLut_16_Bayer_t>();
    // A ramp of 4 per entry makes the blend return the sample itself up to 65532, so a wrong
    // fraction shows at once.
    for (int i = 0; i < 16384; ++i) t16->lutR[i] = t16->lutG[i] = t16->lutB[i] = uint16_t(i * 4);
    // Only green gets a different last entry, so the top samples also reveal which table was read:
    // 60000 for green, 65532 for red.
    t16->lutG[16383] = 60000;
    t16->bayerPattern = LUMO_BAYER_GRBG;  // (0, 0) green, (1, 0) red
    DeviceSurface src16(LUMO_I16, 4, 1);
    HostImage in16(LUMO_I16, 4, 1);
    in16.samples = {4, 6, 65535, 65533};
    src16.Upload(in16);
    Filter f16;
    ASSERT_EQ(f16.Create(LUMO_LUT_16_16_BAYER, t16.get(), 4, 1, src16.get()), LUMO_OK);
    ASSERT_EQ(f16.Run(nullptr, 4, 1), LUMO_OK);
    // 4 -> entry 1 = 4; 6 -> (4 * 2 + 8 * 2) / 4 = 6; 65535 on green -> 60000; 65533 on red -> 65532.
    EXPECT_EQ(Download(f16.destination()).samples, (std::vector<uint32_t>{4, 6, 60000, 65532}));
}

// ---- black shift ----

HostImage BlackShiftReference(const HostImage& in, const lumoBayerBlackShift_t& p) {
    // The upper limit follows the sample depth, so a shifted 12-bit sample never spills into the
    // unused high bits.
    const float top = in.format == LUMO_I12 ? 4095.0f : 65535.0f;
    HostImage out = in;
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x) {
            // The coefficient is subtracted, so a negative one brightens. Adding 0.5 before
            // truncation rounds to nearest, with halves going up: 100 - 99.5 + 0.5 is 1.
            const float v = float(in.at(x, y)) - p.blackShiftCoefficients[Colour(p.bayerPattern, x, y)] + 0.5f;
            // The clamp comes before the cast because converting a negative float to an unsigned
            // integer is undefined.
            out.at(x, y) = uint32_t(std::min(std::max(v, 0.0f), top));
        }
    return out;
}

HostImage Shift(const HostImage& in, lumoBayerBlackShift_t p) {
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    // The record is loaded here, and Run then gets null and uses the loaded one.
    EXPECT_EQ(filter.Create(LUMO_BAYER_BLACK_SHIFT, &p, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(RawFiltersTest, BlackShiftEqualsTheReferenceForBothDepthsAndAllPatterns) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> c(-50.0f, 400.0f);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern)
            for (unsigned w : {65u, 64u, 7u}) {
                const HostImage in = RandomImage(format, w, 9, format == LUMO_I12 ? 4095 : 65535, rng());
                // Braced initialisers are evaluated from left to right, so the three coefficients
                // are drawn in a fixed order.
                const lumoBayerBlackShift_t p{{c(rng), c(rng), c(rng)}, lumoBayerPattern_t(pattern)};
                EXPECT_EQ(FirstDifference(BlackShiftReference(in, p), Shift(in, p)), "")
                    << Describe(format) << " pattern " << pattern;
            }
    struct {
        uint32_t sample;
        float coefficient;
        uint32_t expected;
    } const cases[] = {{4095, -10.0f, 4095}, {100, 100.6f, 0}, {100, 99.5f, 1}};
    // The three cases are the upper clamp (4105.5 to 4095), the lower clamp (-0.1 to 0) and a half
    // rounded up to 1. One coefficient for all colours makes the result independent of the site.
    for (const auto& k : cases) {
        const HostImage out = Shift(FilledImage(LUMO_I12, 2, 2, k.sample),
                                    {{k.coefficient, k.coefficient, k.coefficient}, LUMO_BAYER_BGGR});
        EXPECT_EQ(out.at(1, 1), k.expected) << k.sample << " - " << k.coefficient;
    }
}

// The vector rows against the scalar rows on widths that end inside and on a 32-sample step,
// with coefficients that push results past both limits, onto halves and to infinities.
TEST_F(RawFiltersTest, BlackShiftVectorRowsWriteTheBytesOfTheScalarRows) {
    std::mt19937 rng(81);
    std::uniform_real_distribution<float> c(-70000.0f, 70000.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // The first set puts results on whole numbers after rounding. In the second, plus infinity
    // drives a sample to 0 and minus infinity to the upper limit; samples are finite, so no NaN
    // arises. In the third, -65536 saturates any sample, 65535.5 takes even 65535 to 0, and 1e-8
    // is too small to change a result.
    const float3 fixed[] = {{-0.5f, 99.5f, 4095.5f}, {inf, -inf, 0.25f}, {-65536.0f, 65535.5f, 1e-8f}};
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (unsigned w : {1u, 31u, 32u, 33u, 97u, 2449u}) {
            const HostImage in = RandomImage(format, w, 4, 65535, rng());  // I12 with stray high bits
            // Each round also takes its own pattern, 1 to 4, and the last one draws random
            // coefficients far beyond the sample range.
            for (int k = 0; k < 4; ++k) {
                const float3 f = k < 3 ? fixed[k] : make_float3(c(rng), c(rng), c(rng));
                const lumoBayerBlackShift_t p{{f.x, f.y, f.z}, lumoBayerPattern_t(1 + k)};
                // Only the row form changes between the two calls, so a difference comes from the
                // rows and not from the data.
                filters::SetScalarRows(true);
                const HostImage scalar = Shift(in, p);
                filters::SetScalarRows(false);
                EXPECT_EQ(FirstDifference(scalar, Shift(in, p)), "") << Describe(format) << " " << w << " " << k;
            }
        }
}

// ---- flat field ----

unsigned GridW(unsigned w) { return (w + 3) / 4 + 1; }
// Nodes lie 4 samples apart, rounded up, plus one more so that the last cell has a far edge. With
// 37 samples there are 11 nodes, and sample 36 reads nodes 9 and 10.
unsigned GridH(unsigned h) { return (h + 3) / 4 + 1; }
// Node rows are padded to a multiple of 4 bytes, and the result is in 16-bit samples, not bytes:
// 11 nodes take 22 bytes, padded to 24, which is 12 samples.
unsigned GridPitchSamples(unsigned w) { return (GridW(w) * 2 + 3) / 4 * 2; }

HostImage FfcReference(const HostImage& in, const std::vector<uint16_t>& grid, uint16_t divider) {
    const unsigned pitch = GridPitchSamples(in.width);
    const float top = in.format == LUMO_I12 ? 4095.0f : 65535.0f;
    auto g = [&](unsigned p, unsigned q) {
        // A node equal to the divider means a gain of 1. The divider must not be 0.
        return float(grid[size_t(q) * pitch + p]) / float(divider);
    };
    HostImage out = in;
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x) {
            const unsigned p = x / 4, q = y / 4;
            const float i = float(x % 4), j = float(y % 4);
            // Blends along x on the upper and lower node rows, then along y between them. Results
            // are compared exactly, so this order of float operations matters. i runs from 0 to 3:
            // with gains 2.0 and 1.0, column 1 gets (3 * 2 + 1 * 1) / 4 = 1.75.
            const float gt = ((4 - i) * g(p, q) + i * g(p + 1, q)) * 0.25f;
            const float gb = ((4 - i) * g(p, q + 1) + i * g(p + 1, q + 1)) * 0.25f;
            const float gain = ((4 - j) * gt + j * gb) * 0.25f;
            // Rounds to nearest and limits to the sample depth, since gains above 1 can exceed it.
            out.at(x, y) = uint32_t(std::min(std::max(float(in.at(x, y)) * gain + 0.5f, 0.0f), top));
        }
    return out;
}

TEST_F(RawFiltersTest, FlatFieldEqualsTheBilinearReference) {
    std::mt19937 rng(12);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (const auto& size : {std::pair<unsigned, unsigned>{37, 11}, {8, 8}, {1, 1}, {130, 5}}) {
            const unsigned w = size.first, h = size.second;
            // The size counts the padded row length, not the node count, because rows are
            // addressed by pitch.
            std::vector<uint16_t> grid(size_t(GridPitchSamples(w)) * GridH(h));
            // With the divider of 1000 these nodes give gains from 0.8 to 2.399, so samples are
            // both darkened and brightened.
            for (auto& v : grid) v = uint16_t(800 + rng() % 1600);
            const HostImage in = RandomImage(format, w, h, format == LUMO_I12 ? 4095 : 65535, rng());
            DeviceSurface src(format, w, h);
            src.Upload(in);
            Filter filter;
            lumoFFC_t record{1000, grid.data()};
            ASSERT_EQ(filter.Create(LUMO_FLAT_FIELD_CORRECTION, &record, w, h, src.get()), LUMO_OK);
            ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
            EXPECT_EQ(FirstDifference(FfcReference(in, grid, 1000), Download(filter.destination())), "")
                << Describe(format) << " " << w << "x" << h;
        }
}

TEST_F(RawFiltersTest, FlatFieldVectorRowsWriteTheBytesOfTheScalarRows) {
    std::mt19937 rng(13);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (const auto& size : {std::pair<unsigned, unsigned>{1037, 9}, {16, 3}, {1031, 2}, {2601, 6}}) {
            const unsigned w = size.first, h = size.second;
            std::vector<uint16_t> grid(size_t(GridPitchSamples(w)) * GridH(h));
            // Nodes over the whole 16-bit range with small dividers give gains from 0 to far above
            // 1, so many samples reach the upper limit.
            for (auto& v : grid) v = uint16_t(rng());
            const HostImage in = RandomImage(format, w, h, 65535, rng());  // I12 with stray high bits
            DeviceSurface src(format, w, h);
            src.Upload(in);
            Filter filter;
            // The divider starts at 1 because the filter refuses 0.
            lumoFFC_t record{uint16_t(1 + rng() % 3000), grid.data()};
            ASSERT_EQ(filter.Create(LUMO_FLAT_FIELD_CORRECTION, &record, w, h, src.get()), LUMO_OK);
            filters::SetScalarRows(true);
            ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
            filters::SetScalarRows(false);
            // Downloaded before the next Run, which writes to the same destination.
            const HostImage scalar = Download(filter.destination());
            EXPECT_EQ(FirstDifference(FfcReference(in, grid, record.divider), scalar), "")
                << Describe(format) << " " << w;
            ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
            EXPECT_EQ(FirstDifference(scalar, Download(filter.destination())), "") << Describe(format) << " " << w;
            // A new grid and divider with the frame take effect in it, in the fused pass and the
            // staged kernels alike.
            for (auto& v : grid) v = uint16_t(rng());
            // The new record points to the same storage with new values, so the filter must not
            // take an equal address for an unchanged grid.
            lumoFFC_t next{uint16_t(1 + rng() % 3000), grid.data()};
            ASSERT_EQ(filter.Run(&next, w, h), LUMO_OK);
            const HostImage fused = Download(filter.destination());
            EXPECT_EQ(FirstDifference(FfcReference(in, grid, next.divider), fused), "") << Describe(format) << " " << w;
            filters::SetStagedPasses(true);
            // The null record keeps the grid of the fused run, so both paths work on the same
            // gains and must match exactly.
            ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
            filters::SetStagedPasses(false);
            EXPECT_EQ(FirstDifference(fused, Download(filter.destination())), "") << Describe(format) << " " << w;
        }
}

TEST_F(RawFiltersTest, FlatFieldWorkedValues) {
    // The grid of a 1920 x 1080 frame: 481 x 271 nodes, rows of 964 bytes.
    EXPECT_EQ(GridW(1920), 481u);
    EXPECT_EQ(GridH(1080), 271u);
    EXPECT_EQ(GridPitchSamples(1920) * 2u * GridH(1080), 261244u);
    // The filter's own size functions must agree with the test's formulas, as the grid rows are
    // laid out by this pitch: 481 nodes take 962 bytes, padded to 964.
    EXPECT_EQ(ImageFilterFfc::GridPitch(1920), 964u);
    EXPECT_EQ(ImageFilterFfc::GridBytes(1920, 1080), 261244u);
    // Nodes of 2000 on the left and 1000 on the right of a cell, divider 1000.
    std::vector<uint16_t> grid(size_t(GridPitchSamples(4)) * GridH(4), 0);
    const unsigned pitch = GridPitchSamples(4);
    // A 4 x 4 frame is a single cell with 2 x 2 nodes. Both node rows are equal, so the gain
    // changes only with x.
    for (unsigned q = 0; q < GridH(4); ++q) {
        grid[q * pitch + 0] = 2000;
        grid[q * pitch + 1] = 1000;
    }
    HostImage in = FilledImage(LUMO_I12, 4, 4, 400);
    in.at(0, 3) = 3000;  // 3000 x 2.0 saturates at 4095
    DeviceSurface src(LUMO_I12, 4, 4);
    src.Upload(in);
    Filter filter;
    lumoFFC_t record{1000, grid.data()};
    ASSERT_EQ(filter.Create(LUMO_FLAT_FIELD_CORRECTION, &record, 4, 4, src.get()), LUMO_OK);
    ASSERT_EQ(filter.Run(nullptr, 4, 4), LUMO_OK);
    HostImage out = Download(filter.destination());
    // Each column moves a quarter of the way from 2.0 to 1.0, and column 3 stops at 1.25 because
    // the right-hand node belongs to the next cell.
    EXPECT_EQ(out.at(0, 0), 800u);  // 2.0
    EXPECT_EQ(out.at(1, 0), 700u);  // 1.75
    EXPECT_EQ(out.at(2, 0), 600u);  // 1.5
    EXPECT_EQ(out.at(3, 0), 500u);  // 1.25
    EXPECT_EQ(out.at(0, 3), 4095u);
    // A null record keeps the grid; a new one replaces it.
    std::vector<uint16_t> flat(grid.size(), 1000);
    ASSERT_EQ(filter.Run(nullptr, 4, 4), LUMO_OK);
    EXPECT_EQ(Download(filter.destination()).at(1, 0), 700u);
    lumoFFC_t unity{1000, flat.data()};
    ASSERT_EQ(filter.Run(&unity, 4, 4), LUMO_OK);
    // With nodes equal to the divider the gain is 1 and the source value 400 returns.
    EXPECT_EQ(Download(filter.destination()).at(1, 0), 400u);
}

TEST_F(RawFiltersTest, StatusesAndTraceLines) {
    auto lut = RandomTables<lumoLut_12_Bayer_t>(1, LUMO_BAYER_RGGB);
    // An invalid pattern passes Create and is refused only by Run, as is LUMO_BAYER_NONE in the
    // black shift below. A zero divider is refused by Create itself.
    auto badLut = RandomTables<lumoLut_12_Bayer_t>(1, 5);
    auto fr = RandomTables<lumoLut_16_FR_Bayer_t>(1, LUMO_BAYER_RGGB);
    // More than the 16 x 4 surfaces need: 2 rows of 6 samples.
    std::vector<uint16_t> grid(1024, 1000);
    lumoFFC_t ffc{1000, grid.data()}, ffcZero{0, grid.data()};
    lumoBayerBlackShift_t shift{{1, 2, 3}, LUMO_BAYER_RGGB}, shiftNone{{1, 2, 3}, LUMO_BAYER_NONE};
    struct Case {
        const char* name;
        lumoImageFilterType_t type;
        lumoSurfaceFormat_t format;
        // Untyped because the cases use different record types; it must match the filter type in
        // the same row. Null loads nothing.
        void* created;
        lumoStatus_t createStatus;
        // Record for the first Run; null leaves whatever Create loaded in use.
        void* ran;
        int fault;  // 1 launch, 2 texture at Create
        // Has no effect when createStatus is an error, since Run is then skipped.
        lumoStatus_t runStatus;
        const char* text;
    } const cases[] = {
        {"lut never loaded", LUMO_LUT_12_16_BAYER, LUMO_I12, nullptr, LUMO_OK, nullptr, 0, LUMO_INVALID_VALUE,
         "LUT is not initialized\n"},
        {"lut pattern 5", LUMO_LUT_12_16_BAYER, LUMO_I12, badLut.get(), LUMO_OK, nullptr, 0, LUMO_UNSUPPORTED_FORMAT,
         "\tLut reinit\n"},
        {"lut launch", LUMO_LUT_12_16_BAYER, LUMO_I12, lut.get(), LUMO_OK, nullptr, 1, LUMO_INTERNAL_ERROR,
         "\tGPULutBayer failure: "},
        {"lut texture launch", LUMO_LUT_16_16_FULL_RANGE_BAYER, LUMO_I16, fr.get(), LUMO_OK, nullptr, 1,
         LUMO_INTERNAL_ERROR, "\tGPULutBayer (texture) failure: "},
        {"lut texture", LUMO_LUT_16_16_FULL_RANGE_BAYER, LUMO_I16, fr.get(), LUMO_INTERNAL_ERROR, nullptr, 2, LUMO_OK,
         "Texture init failed\n"},
        {"shift never loaded", LUMO_BAYER_BLACK_SHIFT, LUMO_I12, nullptr, LUMO_OK, nullptr, 0, LUMO_INVALID_VALUE,
         "Bayer Black Shift filter is not initialized\n"},
        {"shift pattern 0", LUMO_BAYER_BLACK_SHIFT, LUMO_I16, &shiftNone, LUMO_OK, nullptr, 0, LUMO_INVALID_FORMAT,
         nullptr},
        {"shift launch", LUMO_BAYER_BLACK_SHIFT, LUMO_I16, &shift, LUMO_OK, nullptr, 1, LUMO_INTERNAL_ERROR,
         "\tGPUBayerBlackShift16 failure: "},
        {"ffc never loaded", LUMO_FLAT_FIELD_CORRECTION, LUMO_I12, nullptr, LUMO_OK, nullptr, 0, LUMO_INVALID_VALUE,
         "FFC filter is not initialized\n"},
        {"ffc divider 0", LUMO_FLAT_FIELD_CORRECTION, LUMO_I12, &ffcZero, LUMO_INVALID_VALUE, nullptr, 0, LUMO_OK,
         nullptr},
        {"ffc divider 0 later", LUMO_FLAT_FIELD_CORRECTION, LUMO_I16, &ffc, LUMO_OK, &ffcZero, 0, LUMO_INVALID_VALUE,
         nullptr},
        {"ffc launch", LUMO_FLAT_FIELD_CORRECTION, LUMO_I16, &ffc, LUMO_OK, nullptr, 1, LUMO_INTERNAL_ERROR,
         "\tGPUFfc failure: "},
    };
    for (const Case& c : cases) {
        DeviceSurface src(c.format, 16, 4);
        src.Upload(FilledImage(c.format, 16, 4, 40));
        TraceCapture capture;
        Filter filter;
        // Armed before Create, where the full-range table sets up its texture; the launch fault
        // waits until just before Run.
        if (c.fault == 2) cudaCpuFailNextTexture();
        EXPECT_EQ(filter.Create(c.type, c.created, 16, 4, src.get()), c.createStatus) << c.name;
        // Keeps a texture fault that Create did not use from reaching Run.
        cudaCpuClearFaults();
        if (c.createStatus == LUMO_OK) {
            if (c.fault == 1) cudaCpuFailNextLaunch();
            EXPECT_EQ(filter.Run(c.ran, 16, 4), c.runStatus) << c.name;
            cudaCpuClearFaults();
            (void)cudaGetLastError();
            if (c.runStatus == LUMO_UNSUPPORTED_FORMAT || c.runStatus == LUMO_INVALID_FORMAT) {
                // The same status again shows that the refused pattern is still loaded; an empty
                // filter would answer LUMO_INVALID_VALUE.
                EXPECT_EQ(filter.Run(nullptr, 16, 4), c.runStatus) << c.name << ": the pattern stays";
            }
            if (c.ran != nullptr && c.runStatus == LUMO_INVALID_VALUE) {
                // Only the case with a zero divider passed to Run gets here. Success with null
                // shows that the refused record did not replace the one from Create.
                EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_OK) << c.name << ": the loaded record stays";
            }
        }
        const std::string text = capture.CloseAndRead();
        if (c.text != nullptr) {
            // A substring match, because failure messages go on after the given prefix and other
            // lines may surround it.
            EXPECT_NE(text.find(c.text), std::string::npos) << c.name << "\n" << text;
        }
    }
}

}  // namespace
