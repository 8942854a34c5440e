// bad_pixel_test.cpp - bad-pixel correction: gray 3 x 3 and Bayer same-colour rules against a
// plain reference (float products, strict comparisons, mirrored borders), the worked values,
// both the staged kernels and the fused pass, and the filter's statuses and trace lines
#include <cuda_cpu.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "BadPixelKernels.h"
#include "FilterPasses.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

class BadPixelTest : public FilterTest {
protected:
    void TearDown() override {
        filters::SetStagedPasses(false);
        FilterTest::TearDown();
    }
};

// Reflection about the edge sample without repeating it (-1 -> 1, n -> n - 2); tiny images take
// their nearest sample.
int Reflect(int i, int n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
    if (i < 0) i = 0;
    if (i >= n) i = n - 1;
    return i;
}

unsigned BitsOf(lumoSurfaceFormat_t f) {
    switch (f) {
        case LUMO_I8:
            return 8;
        case LUMO_I10:
            return 10;
        case LUMO_I12:
            return 12;
        case LUMO_I14:
            return 14;
        default:
            return 16;
    }
}

HostImage Reference(const HostImage& in, int pattern) {
    const unsigned bits = BitsOf(in.format);
    const uint32_t mask = (1u << bits) - 1u;
    const int w = int(in.width), h = int(in.height);
    auto at = [&](int x, int y) {
        return in.at(unsigned(Reflect(x, w)), unsigned(Reflect(y, h))) & mask;
    };
    HostImage out = in;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::vector<uint32_t> n;
            if (pattern == 0) {
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx != 0 || dy != 0) n.push_back(at(x + dx, y + dy));
            } else {
                for (int dy = -2; dy <= 2; dy += 2)
                    for (int dx = -2; dx <= 2; dx += 2)
                        if (dx != 0 || dy != 0) n.push_back(at(x + dx, y + dy));
                const bool green = ((x + y) & 1) == (pattern <= 2 ? 1 : 0);
                if (green)
                    for (int dy = -1; dy <= 1; dy += 2)
                        for (int dx = -1; dx <= 1; dx += 2) n.push_back(at(x + dx, y + dy));
            }
            const uint32_t p = at(x, y);
            const uint32_t mx = *std::max_element(n.begin(), n.end());
            const uint32_t mn = *std::min_element(n.begin(), n.end());
            const uint32_t level = p >> (bits - 8);
            const float k = level < 16 ? 0.7f : level < 64 ? 0.2f : 0.1f;
            uint32_t o = p;
            if (float(p) > (1.0f + k) * float(mx))
                o = mx;
            else if (float(p) < (1.0f - k) * float(mn))
                o = mn;
            out.at(unsigned(x), unsigned(y)) = o;
        }
    return out;
}

// A smooth random image with hot and dead samples sprinkled over it; stray bits above the depth.
HostImage Defective(lumoSurfaceFormat_t format, unsigned w, unsigned h, uint32_t seed) {
    const unsigned bits = BitsOf(format);
    const uint32_t top = (1u << bits) - 1u;
    std::mt19937 rng(seed);
    HostImage image(format, w, h);
    const uint32_t base = std::uniform_int_distribution<uint32_t>(0, top)(rng);
    for (uint32_t& v : image.samples) {
        const uint32_t r = rng() % 100;
        uint32_t s = base / 2 + rng() % (top / 4 + 1);
        if (r < 8)
            s = rng() % (top + 1);
        else if (r < 10)
            s = top;
        else if (r < 12)
            s = 0;
        if (format != LUMO_I8 && format != LUMO_I16 && rng() % 16 == 0) s |= 1u << (bits + rng() % (16 - bits));
        v = s & (format == LUMO_I8 ? 0xFFu : 0xFFFFu);
    }
    return image;
}

HostImage Correct(const HostImage& in, int pattern, bool staged) {
    filters::SetStagedPasses(staged);
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    lumoBayerPattern_t p = lumoBayerPattern_t(pattern);
    EXPECT_EQ(filter.Create(LUMO_BAD_PIXEL_CORRECTION_5X5, &p, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(BadPixelTest, EveryFormatAndPatternEqualsTheReferenceInBothForms) {
    const unsigned sizes[][2] = {{37, 11}, {1, 1},    {2, 3},   {5, 2},  {64, 17}, {3, 7},
                                 {130, 5}, {100, 40}, {45, 35}, {40, 1}, {40, 2}};
    uint32_t seed = 1;
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16})
        for (int pattern = format == LUMO_I8 ? 1 : 0; pattern <= 4; ++pattern)
            for (const auto& size : sizes) {
                const HostImage in = Defective(format, size[0], size[1], seed++);
                const HostImage expected = Reference(in, pattern);
                for (bool staged : {false, true})
                    EXPECT_EQ(FirstDifference(expected, Correct(in, pattern, staged)), "")
                        << Describe(format) << " pattern " << pattern << " " << size[0] << "x" << size[1]
                        << (staged ? " staged" : " fused");
            }
}

// Wide rows of flat fields at three brightness levels with isolated samples just inside and just
// outside the tolerance (and at other offsets) planted at every position of a vector step: the
// vector rows of both the plain and the screened steps, the overlapping last step and the edges.
TEST_F(BadPixelTest, WideRowsWithSamplesAroundTheToleranceEqualTheReference) {
    const unsigned widths[] = {36, 67, 100, 165, 261};
    const int offsets[] = {0, 1, -1, 2, -2, 5, -5};
    uint32_t seed = 7;
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I12, LUMO_I16})
        for (int pattern : {0, 1, 3})
            for (unsigned w : widths) {
                const unsigned bits = BitsOf(format), h = 7;
                HostImage in(format, w, h);
                std::mt19937 rng(seed++);
                // Columns in thirds: dark (level below 16), middle and bright fields.
                const uint32_t field[3] = {9u << (bits - 8), 40u << (bits - 8), 150u << (bits - 8)};
                const float k[3] = {0.7f, 0.2f, 0.1f};
                for (unsigned y = 0; y < h; ++y)
                    for (unsigned x = 0; x < w; ++x) in.at(x, y) = field[3 * x / w];
                // Isolated samples five apart on rows 1 and 4 (the Bayer rule looks two away).
                for (unsigned y : {1u, 4u})
                    for (unsigned x = (y * 3) % 5; x < w; x += 5) {
                        const unsigned third = 3 * x / w;
                        const uint32_t c = field[third];
                        const bool up = rng() % 2 == 0;
                        const float bound = up ? (1.0f + k[third]) * float(c) : (1.0f - k[third]) * float(c);
                        const int v = int(bound) + offsets[rng() % 7];
                        in.at(x, y) = uint32_t(std::clamp(v, 0, int((1u << bits) - 1u)));
                    }
                const HostImage expected = Reference(in, pattern);
                for (bool staged : {false, true})
                    EXPECT_EQ(FirstDifference(expected, Correct(in, pattern, staged)), "")
                        << Describe(format) << " pattern " << pattern << " width " << w
                        << (staged ? " staged" : " fused");
            }
}

// A field for every brightness level, one above another (eight rows each), with isolated samples
// around the tolerance bound of their own level (the bound as the rule computes it, plus or minus
// up to two): every level's tolerance is met exactly, on the sample's side of a level edge too.
TEST_F(BadPixelTest, SamplesAtTheBoundOfEveryLevelEqualTheReference) {
    uint32_t seed = 11;
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I12, LUMO_I16})
        for (int pattern : {0, 1, 4}) {
            const unsigned bits = BitsOf(format), w = 48, h = 8 * 256;
            const uint32_t top = (1u << bits) - 1u;
            std::mt19937 rng(seed++);
            HostImage in(format, w, h);
            for (unsigned level = 0; level < 256; ++level) {
                const uint32_t field = (level << (bits - 8)) | (rng() & ((1u << (bits - 8)) - 1u));
                for (unsigned y = 8 * level; y < 8 * level + 8; ++y)
                    for (unsigned x = 0; x < w; ++x) in.at(x, y) = field;
                // The bound's own level decides the tolerance, so the sample is aimed at the bound
                // of the level it lands in (the field's, or the one beside it across an edge).
                for (unsigned y : {8 * level + 3, 8 * level + 4})
                    for (unsigned x = (y * 3) % 5; x < w; x += 5) {
                        const bool up = rng() % 2 == 0;
                        const int offset = int(rng() % 5) - 2;
                        float k = 0.0f;
                        int v = int(field);
                        for (int pass = 0; pass < 2; ++pass) {
                            const unsigned l = unsigned(std::clamp(v, 0, int(top))) >> (bits - 8);
                            k = l < 16 ? 0.7f : l < 64 ? 0.2f : 0.1f;
                            v = int(up ? (1.0f + k) * float(field) : (1.0f - k) * float(field)) + offset;
                        }
                        in.at(x, y) = uint32_t(std::clamp(v, 0, int(top)));
                    }
            }
            const HostImage expected = Reference(in, pattern);
            for (bool staged : {false, true})
                EXPECT_EQ(FirstDifference(expected, Correct(in, pattern, staged)), "")
                    << Describe(format) << " pattern " << pattern << (staged ? " staged" : " fused");
        }
}

// Rows where every sample is hot or dead against its neighbours of the same colour (extremes
// alternating along the row, the rows around them flat): whole vector steps to decide, beside
// the usual few.
TEST_F(BadPixelTest, RowsOfDefectsEqualTheReference) {
    uint32_t seed = 3;
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern) {
            const unsigned bits = BitsOf(format), top = (1u << bits) - 1u;
            HostImage in(format, 100, 21);
            std::mt19937 rng(seed++);
            for (unsigned y = 0; y < in.height; ++y)
                for (unsigned x = 0; x < in.width; ++x) {
                    const uint32_t middle = top / 4 + rng() % 8;
                    const uint32_t extreme = ((x >> 1) & 1u) != 0 ? top - rng() % 8 : rng() % 8;
                    in.at(x, y) = y % 4 == (unsigned(pattern) & 3u) ? extreme : middle;
                }
            const HostImage expected = Reference(in, pattern);
            for (bool staged : {false, true})
                EXPECT_EQ(FirstDifference(expected, Correct(in, pattern, staged)), "")
                    << Describe(format) << " pattern " << pattern << (staged ? " staged" : " fused");
        }
}

// A hot green sample in a flat field with bits above the depth on one of its neighbours, on
// itself or far from it, also in the first rows and columns: the bits count for nothing.
TEST_F(BadPixelTest, BitsAboveTheDepthCountForNothingAroundADefect) {
    const int cases[][4] = {// hot sample (green on RGGB), sample with the bits
                            {41, 6, 40, 5}, {41, 6, 42, 7},  {41, 6, 39, 4}, {41, 6, 43, 8},
                            {41, 6, 41, 6}, {41, 6, 70, 10}, {41, 2, 41, 0}, {41, 2, 40, 1},
                            {3, 6, 1, 6},   {3, 6, 2, 7},    {76, 9, 78, 9}};
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I12, LUMO_I14})
        for (const auto& c : cases) {
            const unsigned bits = BitsOf(format);
            HostImage in = FilledImage(format, 80, 12, 600u << (bits - 10));
            in.at(unsigned(c[0]), unsigned(c[1])) = 900u << (bits - 10);  // above 1.1 times its neighbours
            in.at(unsigned(c[2]), unsigned(c[3])) |= 1u << bits;
            const HostImage expected = Reference(in, 1);
            ASSERT_NE(expected.at(unsigned(c[0]), unsigned(c[1])), in.at(unsigned(c[0]), unsigned(c[1])));
            for (bool staged : {false, true})
                EXPECT_EQ(FirstDifference(expected, Correct(in, 1, staged)), "")
                    << Describe(format) << " hot " << c[0] << ", " << c[1] << ", bits at " << c[2] << ", " << c[3]
                    << (staged ? " staged" : " fused");
        }
}

TEST_F(BadPixelTest, WorkedValuesAndTheStrictComparisons) {
    struct Case {
        uint32_t centre, ring;  // 12-bit gray: the centre among 8 equal neighbours ...
        uint32_t other;  // ... except one that takes this value
        uint32_t expected;
    } const cases[] = {
        {1000, 700, 800, 800},  // level 62, k = 0.2: 1000 > 1.2 * 800 = 960
        {50, 25, 30, 50},  // level 3, k = 0.7: 50 < 1.7 * 30 = 51 and 50 > 0.3 * 25
        {600, 400, 500, 600},  // 600 = 1.2 * 500 exactly in float: stays
        {601, 400, 500, 500},  // one above: replaced by the maximum
        {800, 1100, 1000, 800},  // 800 = 0.8 * 1000: stays
        {799, 1100, 1000, 1000},  // one below: replaced by the minimum
        {5, 20, 20, 20},  // level 0, k = 0.7: 5 < 0.3 * 20, replaced by the minimum
    };
    for (const Case& c : cases) {
        HostImage in = FilledImage(LUMO_I12, 3, 3, c.ring);
        in.at(1, 1) = c.centre;
        in.at(2, 0) = c.other;
        const HostImage out = Correct(in, 0, false);
        EXPECT_EQ(out.at(1, 1), c.expected) << c.centre << " among " << c.ring << " and " << c.other;
        EXPECT_EQ(Reference(in, 0).at(1, 1), c.expected);
    }
}

TEST_F(BadPixelTest, BayerSitesUseTheirOwnColourAndGreensTheirDiagonals) {
    // RGGB on a flat 12-bit field of 100: a red sample of 300 is replaced even when its
    // diagonal (blue) neighbour is 300 too; a green sample of 300 is kept when one of its
    // diagonal greens is 300.
    HostImage in = FilledImage(LUMO_I12, 8, 8, 100);
    in.at(2, 2) = 300;  // red
    in.at(1, 1) = 300;  // blue, diagonal of the red sample
    in.at(5, 4) = 300;  // green
    in.at(4, 3) = 300;  // green, diagonal of (5, 4)
    for (bool staged : {false, true}) {
        const HostImage out = Correct(in, LUMO_BAYER_RGGB, staged);
        EXPECT_EQ(out.at(2, 2), 100u);
        EXPECT_EQ(out.at(5, 4), 300u);
        EXPECT_EQ(out.at(4, 3), 300u);
        // Gray data sees every neighbour: the same red sample stays among its 300 neighbour.
        EXPECT_EQ(Correct(in, LUMO_BAYER_NONE, staged).at(2, 2), 300u);
    }
    // GBRG puts the greens on x + y even: (2, 2) is now green and keeps its diagonal's value.
    EXPECT_EQ(Correct(in, LUMO_BAYER_GBRG, false).at(2, 2), 300u);
}

TEST_F(BadPixelTest, PatternChangesBetweenCallsChangeTheRuleInThatCall) {
    const HostImage in = Defective(LUMO_I12, 33, 9, 99);
    for (bool staged : {false, true}) {
        filters::SetStagedPasses(staged);
        DeviceSurface src(LUMO_I12, 33, 9);
        src.Upload(in);
        Filter filter;
        lumoBayerPattern_t gray = LUMO_BAYER_NONE, bggr = LUMO_BAYER_BGGR;
        ASSERT_EQ(filter.Create(LUMO_BAD_PIXEL_CORRECTION_5X5, &gray, 33, 9, src.get()), LUMO_OK);
        ASSERT_EQ(filter.Run(nullptr, 33, 9), LUMO_OK);
        EXPECT_EQ(FirstDifference(Reference(in, 0), Download(filter.destination())), "");
        ASSERT_EQ(filter.Run(&bggr, 33, 9), LUMO_OK);
        EXPECT_EQ(FirstDifference(Reference(in, 2), Download(filter.destination())), "");
        ASSERT_EQ(filter.Run(nullptr, 33, 9), LUMO_OK);  // the pattern stays
        EXPECT_EQ(FirstDifference(Reference(in, 2), Download(filter.destination())), "");
        ASSERT_EQ(filter.Run(&gray, 33, 9), LUMO_OK);
        EXPECT_EQ(FirstDifference(Reference(in, 0), Download(filter.destination())), "");
    }
}

// The host's vector rows against the scalar row under tolerance tables other than the filter's
// own: many runs (read lane by lane), entries that are zero, negative or NaN (no screen), a few
// runs of other edges, and the rows planned or not; widths around the vector steps, every phase.
TEST_F(BadPixelTest, VectorRowsEqualTheScalarRowUnderAnyTable) {
    std::mt19937 rng(5);
    std::vector<std::vector<float>> tables;
    std::vector<float> own(256);
    for (int i = 0; i < 256; ++i) own[size_t(i)] = i < 16 ? 0.7f : i < 64 ? 0.2f : 0.1f;
    tables.push_back(own);
    std::vector<float> random(256), odd(256), runs(256);
    for (int i = 0; i < 256; ++i) {
        random[size_t(i)] = float(rng() % 1000) / 1000.0f;
        odd[size_t(i)] = i % 7 == 0 ? -0.05f : i % 11 == 0 ? NAN : i % 13 == 0 ? 0.0f : 0.3f;
        runs[size_t(i)] = i < 3 ? 0.01f : i < 200 ? 0.45f : 0.9f;
    }
    tables.push_back(random);
    tables.push_back(odd);
    tables.push_back(runs);
    constexpr unsigned kBits = 12, kTop = (1u << kBits) - 1u;
    constexpr int kPad = 2, kMaxWidth = 70;
    uint16_t rowData[5][kMaxWidth + 2 * kPad];
    const uint16_t* rows[5];
    for (int j = 0; j < 5; ++j) rows[j] = rowData[j] + kPad;
    for (const auto& table : tables)
        for (bool planned : {true, false}) {
            const filters::BadPixelPlan plan =
                planned ? filters::PlanBadPixelRows(table.data()) : filters::BadPixelPlan{};
            for (int width : {3, 7, 8, 9, 16, 23, 31, 64, 70})
                for (unsigned phase : {0u, 1u}) {
                    // Smooth rows with defects, stray bits above the depth and the depth's extremes.
                    for (auto& row : rowData)
                        for (uint16_t& v : row) {
                            const unsigned r = rng() % 16;
                            v = uint16_t(r == 0 ? kTop : r == 1 ? 0u : r == 2 ? rng() : 1500u + rng() % 400u);
                        }
                    for (bool bayer : {false, true}) {
                        uint16_t expected[kMaxWidth], actual[kMaxWidth];
                        const uint16_t* const* use = bayer ? rows : rows + 1;
                        if (bayer)
                            filters::BadPixelRow<uint16_t, kBits, true>(use, expected, 0, width, phase, 1,
                                                                        table.data());
                        else
                            filters::BadPixelRow<uint16_t, kBits, false>(use, expected, 0, width, phase, 1,
                                                                         table.data());
                        filters::WithRowIsa(filters::BadPixelRowIsa(), [&](auto isa) {
                            constexpr filters::RowIsa I = decltype(isa)::value;
                            if (bayer)
                                filters::BadPixelRowBest<uint16_t, kBits, true, I>(use, actual, 0, width, phase, 1,
                                                                                   table.data(), plan);
                            else
                                filters::BadPixelRowBest<uint16_t, kBits, false, I>(use, actual, 0, width, phase, 1,
                                                                                    table.data(), plan);
                        });
                        for (int x = 0; x < width; ++x)
                            ASSERT_EQ(actual[x], expected[x])
                                << "table " << (&table - tables.data()) << (planned ? " planned" : "") << " width "
                                << width << " phase " << phase << (bayer ? " Bayer" : " gray") << " x " << x;
                    }
                }
        }
}

TEST_F(BadPixelTest, StatusesAndTraceLines) {
    struct Case {
        const char* name;
        lumoSurfaceFormat_t format;
        bool createRecord;
        int createPattern;
        int fault;  // 0 none, 1 pinned allocation, 2 table upload
        lumoStatus_t createStatus;
        bool runRecord;
        int runPattern;
        unsigned runWidth;
        int runFault;  // 0 none, 1 launch
        lumoStatus_t runStatus;
        const char* text;
    } const cases[] = {
        {"never loaded", LUMO_I12, false, 0, 0, LUMO_OK, false, 0, 16, 0, LUMO_INVALID_VALUE,
         "Bad pixel remover filter is not initialized\n"},
        {"gray loads", LUMO_I12, true, 0, 0, LUMO_OK, false, 0, 16, 0, LUMO_OK, "Bad pixel correction reinit\n"},
        {"I8 gray", LUMO_I8, true, 0, 0, LUMO_OK, false, 0, 16, 0, LUMO_INVALID_VALUE, nullptr},
        {"I8 Bayer", LUMO_I8, true, 3, 0, LUMO_OK, false, 0, 16, 0, LUMO_OK, nullptr},
        {"width first", LUMO_I12, false, 0, 0, LUMO_OK, true, 1, 15, 0, LUMO_INVALID_SIZE,
         "Input width does not match surface width\n"},
        {"unknown pattern", LUMO_I16, true, 7, 0, LUMO_OK, false, 0, 16, 0, LUMO_INVALID_VALUE, nullptr},
        {"pinned memory", LUMO_I12, true, 0, 1, LUMO_INSUFFICIENT_HOST_MEMORY, false, 0, 16, 0, LUMO_OK, nullptr},
        {"upload", LUMO_I12, true, 0, 2, LUMO_EXECUTION_FAILURE, false, 0, 16, 0, LUMO_OK, nullptr},
        {"launch", LUMO_I14, true, 4, 0, LUMO_OK, false, 0, 16, 1, LUMO_INTERNAL_ERROR,
         "\tBadPixelCorrection5x5_Bayer_16bitsKernel failure: "},
        {"gray launch", LUMO_I10, true, 0, 0, LUMO_OK, false, 0, 16, 1, LUMO_INTERNAL_ERROR,
         "\tBadPixelCorrection5x5_Gray_16bitsKernel failure: "},
    };
    for (bool staged : {false, true})
        for (const Case& c : cases) {
            filters::SetStagedPasses(staged);
            DeviceSurface src(c.format, 16, 4);
            src.Upload(FilledImage(c.format, 16, 4, 40));
            TraceCapture capture;
            Filter filter;
            lumoBayerPattern_t created = lumoBayerPattern_t(c.createPattern);
            if (c.fault == 1) cudaCpuFailNextHostAlloc();
            if (c.fault == 2) cudaCpuFailNextMemcpy();
            EXPECT_EQ(filter.Create(LUMO_BAD_PIXEL_CORRECTION_5X5, c.createRecord ? &created : nullptr, 16, 4,
                                    src.get()),
                      c.createStatus)
                << c.name;
            cudaCpuClearFaults();
            if (c.createStatus == LUMO_OK) {
                lumoBayerPattern_t ran = lumoBayerPattern_t(c.runPattern);
                if (c.runFault == 1) cudaCpuFailNextLaunch();
                EXPECT_EQ(filter.Run(c.runRecord ? &ran : nullptr, c.runWidth, 4), c.runStatus) << c.name;
                cudaCpuClearFaults();
                (void)cudaGetLastError();
                if (c.runWidth != 16) {
                    // The pattern of the refused call was not loaded.
                    EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_INVALID_VALUE) << c.name;
                }
            }
            const std::string text = capture.CloseAndRead();
            // The staged kernels (asked for, or the GPU forms' road) start with the apron copy: an
            // injected launch failure hits that launch and is reported under its name.
            const bool apronFirst = staged || cudaCpuGpuForms() != 0;
            const char* expected = apronFirst && c.runFault == 1 ? "\tGpuCopyApron failure: " : c.text;
            if (expected != nullptr) {
                EXPECT_NE(text.find(expected), std::string::npos) << c.name << "\n" << text;
            }
        }
}

}  // namespace
