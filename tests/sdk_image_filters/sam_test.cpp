// sam_test.cpp - the SAM filters: dark frame (8-bit or 16-bit black shift) and per-pixel gain on
// every gray format, saturated pixels, rounding, and partial reloads
#include <functional>
#include <limits>
#include <random>

#include "ImageFilterMad.h"
#include "core/lumoException.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

class SamTest : public FilterTest {};

// Per-pixel matrices of a test, with their values per pixel (rows of exactly W).
struct Matrices {
    std::vector<uint32_t> black;  // empty: none
    std::vector<float> gain;  // empty: none
};

HostImage Reference(const HostImage& in, const Matrices& m) {
    HostImage out = in;
    const uint32_t maxValue = MaxOf(in.format);
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x) {
            const size_t i = size_t(y) * in.width + x;
            const uint32_t s = in.at(x, y);
            float v = float(s);
            if (!m.black.empty() && s != maxValue) v = v - float(m.black[i]);
            if (!m.gain.empty()) v = v * m.gain[i];
            out.at(x, y) = RoundSat(v, maxValue);
        }
    return out;
}

unsigned RoundUp(unsigned v, unsigned to) { return (v + to - 1) / to * to; }

// The black shift in the caller's layout: one byte per pixel in rows of the image pitch (I8) or
// half the image pitch (10 to 16 bits); row padding holds junk that must not be read as pixels.
std::vector<unsigned char> BlackBytes(const Matrices& m, lumoSurfaceFormat_t format, unsigned w, unsigned h) {
    const unsigned row = format == LUMO_I8 ? RoundUp(w, 4) : RoundUp(w, 2);
    std::vector<unsigned char> bytes(size_t(row) * h, 0xEE);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) bytes[size_t(y) * row + x] = uint8_t(m.black[size_t(y) * w + x]);
    return bytes;
}

// The 16-bit black shift in rows of the image pitch.
std::vector<unsigned short> BlackWords(const Matrices& m, unsigned w, unsigned h) {
    const unsigned row = RoundUp(w, 2);
    std::vector<unsigned short> words(size_t(row) * h, 0xEEEE);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) words[size_t(y) * row + x] = uint16_t(m.black[size_t(y) * w + x]);
    return words;
}

Matrices RandomMatrices(unsigned w, unsigned h, uint32_t maxBlack, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> black(0, maxBlack);
    std::uniform_real_distribution<float> gain(0.5f, 2.0f);
    Matrices m;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        m.black.push_back(black(rng));
        m.gain.push_back(gain(rng));
    }
    return m;
}

// Random samples with some saturated ones.
HostImage Scene(lumoSurfaceFormat_t format, unsigned w, unsigned h, uint32_t seed) {
    HostImage in = RandomImage(format, w, h, MaxOf(format), seed);
    for (size_t i = 0; i < in.samples.size(); i += 7) in.samples[i] = MaxOf(format);
    return in;
}

TEST_F(SamTest, BlackShiftAndGainOnEveryFormatAndWidth) {
    const unsigned sizes[][2] = {{37, 5}, {64, 3}, {1, 2}, {6, 4}, {3, 3}};
    struct {
        lumoImageFilterType_t type;
        lumoSurfaceFormat_t format;
    } const cases[] = {
        {LUMO_SAM, LUMO_I8},    {LUMO_SAM, LUMO_I10},   {LUMO_SAM, LUMO_I12},
        {LUMO_SAM, LUMO_I14},   {LUMO_SAM, LUMO_I16},   {LUMO_SAM16, LUMO_I10},
        {LUMO_SAM16, LUMO_I12}, {LUMO_SAM16, LUMO_I14}, {LUMO_SAM16, LUMO_I16},
    };
    uint32_t seed = 1;
    for (const auto& c : cases)
        for (const auto& size : sizes) {
            const unsigned w = size[0], h = size[1];
            const uint32_t maxBlack = c.type == LUMO_SAM ? 255u : MaxOf(c.format) / 4;
            const Matrices m = RandomMatrices(w, h, maxBlack, ++seed);
            const HostImage in = Scene(c.format, w, h, ++seed);
            DeviceSurface src(c.format, w, h);
            src.Upload(in);
            std::vector<unsigned char> bytes;
            std::vector<unsigned short> words;
            std::vector<float> gain = m.gain;
            lumoSam_t sam{nullptr, gain.data()};
            lumoSam16_t sam16{nullptr, gain.data()};
            if (c.type == LUMO_SAM) {
                bytes = BlackBytes(m, c.format, w, h);
                sam.blackShiftMatrix = bytes.data();
            } else {
                words = BlackWords(m, w, h);
                sam16.blackShiftMatrix = words.data();
            }
            Filter filter;
            ASSERT_EQ(filter.Create(c.type, c.type == LUMO_SAM ? static_cast<void*>(&sam) : &sam16, w, h, src.get()),
                      LUMO_OK);
            ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
            EXPECT_EQ(FirstDifference(Reference(in, m), Download(filter.destination())), "")
                << "type " << int(c.type) << " " << Describe(c.format) << " " << w << "x" << h;
        }
}

TEST_F(SamTest, SaturatedPixelsKeepTheirValueThroughTheBlackShift) {
    struct {
        lumoSurfaceFormat_t format;
        uint32_t sample, black;
        float gain;
        uint32_t expected;
    } const cases[] = {
        {LUMO_I12, 4095, 100, 1.0f, 4095}, {LUMO_I12, 4094, 100, 1.0f, 3994}, {LUMO_I12, 1000, 200, 1.5f, 1200},
        {LUMO_I12, 100, 200, 1.0f, 0},     {LUMO_I8, 250, 0, 1.1f, 255},      {LUMO_I8, 3, 0, 1.5f, 5},
        {LUMO_I8, 255, 40, 0.5f, 128},     {LUMO_I16, 65535, 9, 1.0f, 65535}, {LUMO_I10, 1023, 50, 0.5f, 512},
        {LUMO_I14, 16383, 1, 2.0f, 16383},
    };
    for (const auto& c : cases) {
        const unsigned w = 5, h = 2;
        Matrices m;
        m.black.assign(w * h, c.black);
        m.gain.assign(w * h, c.gain);
        const std::vector<unsigned char> bytes = BlackBytes(m, c.format, w, h);
        lumoSam_t sam{const_cast<unsigned char*>(bytes.data()), m.gain.data()};
        DeviceSurface src(c.format, w, h);
        src.Upload(FilledImage(c.format, w, h, c.sample));
        Filter filter;
        ASSERT_EQ(filter.Create(LUMO_SAM, &sam, w, h, src.get()), LUMO_OK);
        ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
        const HostImage out = Download(filter.destination());
        EXPECT_EQ(out.at(0, 0), c.expected)
            << Describe(c.format) << " " << c.sample << " - " << c.black << " x " << c.gain;
        EXPECT_EQ(out.at(4, 1), c.expected);
    }
}

TEST_F(SamTest, EachMatrixIsReplacedOnItsOwnAndNeitherMeansACopy) {
    const unsigned w = 13, h = 6;
    const HostImage in = Scene(LUMO_I12, w, h, 5);
    const Matrices first = RandomMatrices(w, h, 255, 6);
    const Matrices second = RandomMatrices(w, h, 255, 7);
    std::vector<unsigned char> firstBlack = BlackBytes(first, LUMO_I12, w, h);
    std::vector<unsigned char> secondBlack = BlackBytes(second, LUMO_I12, w, h);
    std::vector<float> firstGain = first.gain;
    std::vector<float> secondGain = second.gain;
    DeviceSurface src(LUMO_I12, w, h);
    src.Upload(in);

    // Neither matrix: the image passes unchanged (and the record counts as loaded).
    lumoSam_t none{nullptr, nullptr};
    Filter copy;
    ASSERT_EQ(copy.Create(LUMO_SAM, &none, w, h, src.get()), LUMO_OK);
    ASSERT_EQ(copy.Run(nullptr, w, h), LUMO_OK);
    EXPECT_EQ(FirstDifference(in, Download(copy.destination())), "");

    lumoSam_t both{firstBlack.data(), firstGain.data()};
    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_SAM, &both, w, h, src.get()), LUMO_OK);
    // The records were read at the call: changing the caller's memory later changes nothing.
    std::fill(firstBlack.begin(), firstBlack.end(), 0);
    std::fill(firstGain.begin(), firstGain.end(), 9.0f);

    lumoSam_t blackOnly{secondBlack.data(), nullptr};
    ASSERT_EQ(filter.Run(&blackOnly, w, h), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, {second.black, first.gain}), Download(filter.destination())), "");

    lumoSam_t gainOnly{nullptr, secondGain.data()};
    ASSERT_EQ(filter.Run(&gainOnly, w, h), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, {second.black, second.gain}), Download(filter.destination())), "");

    // One matrix loaded from the start: the other step is skipped.
    lumoSam_t gainFirst{nullptr, secondGain.data()};
    Filter gainFilter;
    ASSERT_EQ(gainFilter.Create(LUMO_SAM, &gainFirst, w, h, src.get()), LUMO_OK);
    ASSERT_EQ(gainFilter.Run(nullptr, w, h), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, {{}, second.gain}), Download(gainFilter.destination())), "");
}

TEST_F(SamTest, SmallerCurrentImageUsesItsOwnRowLayout) {
    // Matrices follow the source's current size when they are loaded.
    const unsigned w = 9, h = 3;
    DeviceSurface src(LUMO_I16, 40, 8);
    const HostImage in = Scene(LUMO_I16, w, h, 21);
    src.Upload(in);
    const Matrices m = RandomMatrices(w, h, 4000, 22);
    std::vector<unsigned short> words = BlackWords(m, w, h);
    std::vector<float> gain = m.gain;
    lumoSam16_t sam16{words.data(), gain.data()};
    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_SAM16, nullptr, 40, 8, src.get()), LUMO_OK);
    ASSERT_EQ(filter.Run(&sam16, w, h), LUMO_OK);
    EXPECT_EQ(FirstDifference(Reference(in, m), Download(filter.destination())), "");
}

lumoStatus_t StatusOf(const std::function<void()>& call) {
    try {
        call();
        return LUMO_OK;
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
}

TEST_F(SamTest, LaunchersRefuseFormatsTheyDoNotServeBeforeLaunching) {
    DeviceSurface gray(LUMO_I16, 8, 2);
    DeviceSurface bytes(LUMO_I8, 8, 2);
    gray.Upload(FilledImage(LUMO_I16, 8, 2, 1234));
    bytes.Upload(FilledImage(LUMO_I8, 8, 2, 12));
    void* g = gray.get()->GetChannelR();
    void* b = bytes.get()->GetChannelR();
    const unsigned gp = gray.get()->pitch, bp = bytes.get()->pitch;
    struct {
        const char* what;
        std::function<void()> call;
        lumoStatus_t status;
    } const cases[] = {
        {"SAM on RGB8", [&] { GPUMad(LUMO_RGB8, b, bp, b, bp, 2, 2, nullptr, nullptr); }, LUMO_INVALID_VALUE},
        {"SAM on planar 16", [&] { GPUMad(LUMO_RGB16_PLANAR, g, gp, g, gp, 4, 2, nullptr, nullptr); },
         LUMO_INVALID_VALUE},
        {"SAM16 on RGB16", [&] { GPUMad16(LUMO_RGB16, g, gp, g, gp, 2, 2, nullptr, 16, nullptr); }, LUMO_INVALID_VALUE},
        {"SAM16 on I8", [&] { GPUMad16(LUMO_I8, b, bp, b, bp, 8, 2, nullptr, 16, nullptr); }, LUMO_UNSUPPORTED_SURFACE},
        {"SAM on I16", [&] { GPUMad(LUMO_I16, g, gp, g, gp, 8, 2, nullptr, nullptr); }, LUMO_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusOf(c.call), c.status) << c.what;
    cudaDeviceSynchronize();
    // The refused calls wrote nothing; the accepted copy kept the values.
    EXPECT_EQ(FirstDifference(FilledImage(LUMO_I8, 8, 2, 12), Download(bytes.get())), "");
    EXPECT_EQ(FirstDifference(FilledImage(LUMO_I16, 8, 2, 1234), Download(gray.get())), "");
}

TEST_F(SamTest, NonFiniteGainsGiveDefinedSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        lumoSurfaceFormat_t format;
        float gain;
        uint32_t expected;
    } const cases[] = {
        {LUMO_I8, nan, 0},     {LUMO_I12, nan, 0},     {LUMO_I16, nan, 0},  {LUMO_I8, inf, 255},
        {LUMO_I12, inf, 4095}, {LUMO_I16, inf, 65535}, {LUMO_I14, -inf, 0}, {LUMO_I10, inf, 1023},
    };
    for (const auto& c : cases) {
        const unsigned w = 7, h = 2;
        std::vector<float> gain(w * h, c.gain);
        lumoSam_t sam{nullptr, gain.data()};
        DeviceSurface src(c.format, w, h);
        src.Upload(FilledImage(c.format, w, h, 5));
        Filter filter;
        ASSERT_EQ(filter.Create(LUMO_SAM, &sam, w, h, src.get()), LUMO_OK);
        ASSERT_EQ(filter.Run(nullptr, w, h), LUMO_OK);
        EXPECT_EQ(FirstDifference(FilledImage(c.format, w, h, c.expected), Download(filter.destination())), "")
            << Describe(c.format) << " x " << c.gain;
    }
}

}  // namespace
