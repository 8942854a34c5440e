// white_balance_test.cpp - white balance: the gain of each site of the 2 x 2 cell for every Bayer
// pattern and format, rounding and saturation, pattern refusal and reloads
#include <limits>
#include <random>
#include <vector>

#include "ImageFilterWhiteBalance.h"
#include "WhiteBalanceKernels.h"
#include "core/lumoException.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

class WhiteBalanceTest : public FilterTest {};

// The site of (x, y) in the cell of each pattern, as in the camera's data sheet:
// 'R', 'B', '1' (green of the first row) or '2' (green of the second row).
char Site(lumoBayerPattern_t pattern, unsigned x, unsigned y) {
    static const char cells[5][2][3] = {{"??", "??"}, {"R1", "2B"}, {"B1", "2R"}, {"1B", "R2"}, {"1R", "B2"}};
    return cells[pattern][y % 2][x % 2];
}

float Gain(const lumoWhiteBalance_t& wb, char site) {
    switch (site) {
        case 'R':
            return wb.R;
        case 'B':
            return wb.B;
        case '1':
            return wb.G1;
        default:
            return wb.G2;
    }
}

HostImage Reference(const HostImage& in, const lumoWhiteBalance_t& wb) {
    HostImage out = in;
    const uint32_t maxValue = MaxOf(in.format);
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x)
            out.at(x, y) = RoundSat(float(in.at(x, y)) * Gain(wb, Site(wb.bayerPattern, x, y)), maxValue);
    return out;
}

HostImage RunOnce(const HostImage& in, lumoWhiteBalance_t wb) {
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    EXPECT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(WhiteBalanceTest, EverySiteGetsItsGainForEveryPatternAndFormat) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> gain(0.25f, 3.0f);
    const unsigned sizes[][2] = {{37, 9}, {1, 1}, {2, 3}, {64, 17}, {5, 2}};
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern)
            for (const auto& size : sizes) {
                const HostImage in = RandomImage(format, size[0], size[1], MaxOf(format), rng());
                const lumoWhiteBalance_t wb{gain(rng), gain(rng), gain(rng), gain(rng), lumoBayerPattern_t(pattern)};
                EXPECT_EQ(FirstDifference(Reference(in, wb), RunOnce(in, wb)), "")
                    << Describe(format) << " pattern " << pattern << " " << size[0] << "x" << size[1];
            }
}

TEST_F(WhiteBalanceTest, CellOfAFlatImageShowsTheSites) {
    const HostImage flat = FilledImage(LUMO_I12, 6, 4, 1000);
    struct {
        lumoBayerPattern_t pattern;
        uint32_t topLeft, topRight, bottomLeft, bottomRight;
    } const cases[] = {
        {LUMO_BAYER_RGGB, 2000, 1000, 1000, 1500},
        {LUMO_BAYER_BGGR, 1500, 1000, 1000, 2000},
        {LUMO_BAYER_GBRG, 1000, 1500, 2000, 1000},
        {LUMO_BAYER_GRBG, 1000, 2000, 1500, 1000},
    };
    for (const auto& c : cases) {
        // G2 gets its own gain so that the two greens can be told apart.
        const HostImage out = RunOnce(flat, {2.0f, 1.0f, 1.0f, 1.5f, c.pattern});
        for (unsigned y = 0; y < 4; y += 2)
            for (unsigned x = 0; x < 6; x += 2) {
                EXPECT_EQ(out.at(x, y), c.topLeft) << "pattern " << c.pattern;
                EXPECT_EQ(out.at(x + 1, y), c.topRight) << "pattern " << c.pattern;
                EXPECT_EQ(out.at(x, y + 1), c.bottomLeft) << "pattern " << c.pattern;
                EXPECT_EQ(out.at(x + 1, y + 1), c.bottomRight) << "pattern " << c.pattern;
            }
    }
    // GBRG: G2 sits at the bottom right of the cell, R at the bottom left.
    const HostImage gbrg = RunOnce(flat, {3.0f, 1.0f, 2.0f, 1.0f, LUMO_BAYER_GBRG});
    EXPECT_EQ(gbrg.at(1, 1), 2000u);
    EXPECT_EQ(gbrg.at(0, 1), 3000u);
}

TEST_F(WhiteBalanceTest, ResultsRoundHalfUpAndSaturateAtTheFormatMaximum) {
    struct {
        lumoSurfaceFormat_t format;
        uint32_t sample;
        float gain;
        uint32_t expected;
    } const cases[] = {
        {LUMO_I12, 3000, 2.0f, 4095}, {LUMO_I8, 200, 1.5f, 255}, {LUMO_I16, 40000, 2.0f, 65535},
        {LUMO_I12, 3, 0.5f, 2},       {LUMO_I8, 3, 0.5f, 2},     {LUMO_I16, 1, 0.4f, 0},
        {LUMO_I12, 4095, 0.0f, 0},    {LUMO_I8, 255, 1.0f, 255}, {LUMO_I16, 65535, 1.0f, 65535},
        {LUMO_I12, 100, -1.0f, 0},
    };
    for (const auto& c : cases) {
        const HostImage out =
            RunOnce(FilledImage(c.format, 2, 2, c.sample), {c.gain, c.gain, c.gain, c.gain, LUMO_BAYER_RGGB});
        EXPECT_EQ(out.at(0, 0), c.expected) << Describe(c.format) << " " << c.sample << " x " << c.gain;
        EXPECT_EQ(out.at(1, 1), c.expected);
    }
}

TEST_F(WhiteBalanceTest, PatternOutsideTheTableFailsAtEveryTransformUntilReplaced) {
    DeviceSurface src(LUMO_I8, 8, 4);
    src.Upload(FilledImage(LUMO_I8, 8, 4, 10));
    lumoWhiteBalance_t none{2.0f, 2.0f, 2.0f, 2.0f, LUMO_BAYER_NONE};
    Filter filter;
    TraceCapture capture;
    ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &none, 8, 4, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, 8, 4), LUMO_INVALID_VALUE);
    lumoWhiteBalance_t five = none;
    five.bayerPattern = lumoBayerPattern_t(5);
    EXPECT_EQ(filter.Run(&five, 8, 4), LUMO_INVALID_VALUE);
    EXPECT_EQ(filter.Run(nullptr, 8, 4), LUMO_INVALID_VALUE);
    const std::string text = capture.CloseAndRead();
    EXPECT_NE(text.find("\tbayer pattern: none"), std::string::npos) << text;
    lumoWhiteBalance_t good{3.0f, 1.0f, 1.0f, 1.0f, LUMO_BAYER_BGGR};
    ASSERT_EQ(filter.Run(&good, 8, 4), LUMO_OK);
    ASSERT_EQ(filter.Run(nullptr, 8, 4), LUMO_OK);
    const HostImage out = Download(filter.destination());
    EXPECT_EQ(out.at(1, 1), 30u);
    EXPECT_EQ(out.at(0, 0), 10u);
}

TEST_F(WhiteBalanceTest, ARecordAtTransformReplacesGainsAndPattern) {
    const HostImage in = RandomImage(LUMO_I16, 33, 7, 65535, 3);
    DeviceSurface src(LUMO_I16, 33, 7);
    src.Upload(in);
    lumoWhiteBalance_t first{1.2f, 0.8f, 0.9f, 1.7f, LUMO_BAYER_RGGB};
    lumoWhiteBalance_t second{0.6f, 1.3f, 1.1f, 0.7f, LUMO_BAYER_GRBG};
    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &first, 33, 7, src.get()), LUMO_OK);
    ASSERT_EQ(filter.Run(&second, 33, 7), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, second), Download(filter.destination())), "");
    ASSERT_EQ(filter.Run(nullptr, 33, 7), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, second), Download(filter.destination())), "");
}

TEST_F(WhiteBalanceTest, LauncherRefusesAPatternOutsideTheTableBeforeLaunching) {
    DeviceSurface src(LUMO_I12, 6, 2);
    DeviceSurface dst(LUMO_I12, 6, 2);
    src.Upload(FilledImage(LUMO_I12, 6, 2, 100));
    dst.Upload(FilledImage(LUMO_I12, 6, 2, 77));
    for (int pattern : {0, 5, -1}) {
        const lumoWhiteBalance_t wb{2, 2, 2, 2, lumoBayerPattern_t(pattern)};
        lumoStatus_t status = LUMO_OK;
        try {
            GPUWhiteBalance<SurfaceTrait<LUMO_I12>>(src.get()->GetChannelR(), src.get()->pitch,
                                                    dst.get()->GetChannelR(), dst.get()->pitch, 6, 2, &wb);
        } catch (const lumoException& e) {
            status = e.GetStatus();
        }
        EXPECT_EQ(status, LUMO_INVALID_VALUE) << "pattern " << pattern;
    }
    EXPECT_EQ(FirstDifference(FilledImage(LUMO_I12, 6, 2, 77), Download(dst.get())), "");
}

TEST_F(WhiteBalanceTest, NonFiniteGainsGiveDefinedSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16}) {
        // R NaN, G1 +inf, G2 -inf, B 1: 0, maximum, 0 and the sample itself.
        const HostImage out = RunOnce(FilledImage(format, 4, 2, 9), {nan, inf, -inf, 1.0f, LUMO_BAYER_RGGB});
        EXPECT_EQ(out.at(0, 0), 0u) << Describe(format);
        EXPECT_EQ(out.at(1, 0), MaxOf(format)) << Describe(format);
        EXPECT_EQ(out.at(0, 1), 0u) << Describe(format);
        EXPECT_EQ(out.at(1, 1), 9u) << Describe(format);
    }
}

#if LUMO_ROW_X86 || LUMO_ROW_NEON
TEST_F(WhiteBalanceTest, VectorFormsOfTheRowsEqualThePlainRows) {
    using Row = void (*)(const uint32_t*, uint32_t*, unsigned, float, float);
    struct {
        const char* what;
        bool available;
        Row form, reference;
        unsigned perWord;
    } const forms[] = {
#if LUMO_ROW_NEON
        {"I8, NEON", true, filters::WhiteBalanceRow8Neon, filters::WhiteBalanceRow8, 4},
        {"I12, NEON", true, filters::WhiteBalanceRow16Neon<4095>, filters::WhiteBalanceRow16<4095>, 2},
        {"I16, NEON", true, filters::WhiteBalanceRow16Neon<65535>, filters::WhiteBalanceRow16<65535>, 2},
#else
        {"I8, AVX2", filters::HostHasAvx2(), filters::WhiteBalanceRow8Form<filters::RowIsa::Avx2>,
         filters::WhiteBalanceRow8, 4},
        {"I8, AVX-512", filters::WhiteBalanceRowIsa() >= filters::RowIsa::Avx512,
         filters::WhiteBalanceRow8Form<filters::RowIsa::Avx512>, filters::WhiteBalanceRow8, 4},
#endif
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Gains that round half up, saturate at both ends, and non-finite ones.
    const float gains[][2] = {{1.0f, 1.0f}, {0.5f, 1.5f}, {3.0f, 0.25f},     {-1.0f, 1.9f},
                              {nan, inf},   {-inf, 0.0f}, {1.0001f, 0.999f}, {65537.0f, 1e-3f}};
    std::mt19937 rng(29);
    for (const auto& f : forms) {
        if (!f.available) continue;
        // Every sample value in both columns of a pair, then random words.
        const unsigned bits = 32 / f.perWord, values = 1u << bits;
        std::vector<uint32_t> src(2 * values / f.perWord + 37);
        for (unsigned i = 0; i < src.size(); ++i) {
            uint32_t w = 0;
            for (unsigned k = 0; k < f.perWord; ++k) {
                const unsigned v = f.perWord * i + k + (i >= values / f.perWord ? 1u : 0u);
                w |= uint32_t(v & (values - 1)) << (bits * k);
            }
            src[i] = i < 2 * values / f.perWord ? w : uint32_t(rng());
        }
        const unsigned n = unsigned(src.size());
        for (const auto& g : gains)
            for (unsigned len :
                 {n, 65u, 64u, 63u, 33u, 32u, 31u, 25u, 24u, 23u, 17u, 16u, 15u, 9u, 8u, 7u, 4u, 3u, 1u, 0u}) {
                std::vector<uint32_t> expected(n, 0x5A5A5A5A), actual(n, 0x5A5A5A5A);
                f.reference(src.data(), expected.data(), len, g[0], g[1]);
                f.form(src.data(), actual.data(), len, g[0], g[1]);
                ASSERT_EQ(actual, expected) << f.what << " gains " << g[0] << ", " << g[1] << " length " << len;
            }
    }
}
#endif

}  // namespace
