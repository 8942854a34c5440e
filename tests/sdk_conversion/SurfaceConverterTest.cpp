// SurfaceConverterTest.cpp - the surface converters against scalar references: bit depth for
// every source and target class, channel selection, weighted gray, gray to RGB, Bayer cells;
// creation and transform refusals
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ConversionTestSupport.h"

using convtest::RandomSamples;
using convtest::ReadSurface;
using convtest::SourceSurface;

namespace {

// The expected values take sample widths and channel counts from the library's own format queries,
// so a wrong answer from either query would shift both the generated input and the reference.
unsigned Bits(lumoSurfaceFormat_t f) { return GetBitsPerChannelFromSurface(f); }
unsigned Channels(lumoSurfaceFormat_t f) { return GetNumberOfChannelsFromSurface(f); }

// Interleaved colour samples to the plane order ReadSurface gives for 13/14.
std::vector<uint16_t> ToPlanes(const std::vector<uint16_t>& interleaved, size_t pixels) {
    // Two pixels r0 g0 b0 r1 g1 b1 become r0 r1 g0 g1 b0 b1. The input must hold at least 3 *
    // pixels samples, since the loops index it without a check.
    std::vector<uint16_t> out(interleaved.size());
    for (size_t p = 0; p < pixels; ++p)
        for (size_t c = 0; c < 3; ++c) out[c * pixels + p] = interleaved[3 * p + c];
    return out;
}

// The documented arithmetic: right shifts round to nearest, left shifts are exact, both
// saturate at the target's largest code.
uint16_t ShiftReference(uint32_t v, unsigned sourceBits, unsigned targetBits) {
    // The largest code follows the target bits and not the container, so a target of 7 saturates
    // at 127 even though the samples are stored in I8.
    const uint32_t maxCode = (1u << targetBits) - 1u;
    uint32_t r;
    if (targetBits >= sourceBits) {
        // Widening does not stretch to the full range: 255 from 8 to 16 bits gives 255 << 8 =
        // 65280, not 65535.
        r = v << (targetBits - sourceBits);
    } else {
        const unsigned s = sourceBits - targetBits;
        // In this branch s is at least 1, so s - 1 is a valid shift. From 16 to 8 bits, 4736 (18.5
        // * 256) gives (4736 + 128) >> 8 = 19, so halves go up. 65535 gives 256, which only the
        // clamp below brings back to 255.
        r = (v + (1u << (s - 1))) >> s;
    }
    return uint16_t(r < maxCode ? r : maxCode);
}

// Owns one converter handle for the length of a scope. The tests declare it after the source
// surface, so it is destroyed first, while the source still exists. Use a fresh instance for each
// successful Create, because a second one would overwrite the handle without destroying the first.
struct Converter {
    lumoSurfaceConverterHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ~Converter() {
        // A refused Create leaves the handle null, so there is nothing to destroy then.
        if (handle != nullptr) lumoSurfaceConverterDestroy(handle);
    }
    // Passes the source's own maximum size, because creation refuses a size that differs from it.
    // It reads through src, so src must not be null; the null-source case calls the library
    // function directly.
    lumoStatus_t Create(lumoSurfaceConverter_t kind, void* parameters, lumoDeviceSurfaceBuffer_t* src) {
        return lumoSurfaceConverterCreate(&handle, kind, parameters, src->maxWidth, src->maxHeight, src, &dst);
    }
};

// With 37 pixels a row holds 37 bytes in I8, 74 in the 16-bit formats and 111 in RGB8, and none of
// these is a multiple of 4.
constexpr unsigned kW = 37, kH = 9;  // odd width: rows end inside a 32-bit word

// One row of the bit depth table: what goes in, the record passed to the converter, and the
// destination format it must choose.
struct BitDepthCase {
    lumoSurfaceFormat_t source;
    // When false, the source width comes from the format and overrideBits has no part in the
    // expected values.
    bool override;
    unsigned overrideBits;  // significant bits of the source samples when overridden
    unsigned target;
    // The container can be wider than the target: targets 5 and 7 land in I8, and target 10 from
    // RGB12 planar stays in RGB12 planar.
    lumoSurfaceFormat_t destination;
};

}  // namespace

// Every source class to every target class the converter serves, with and without the
// source-bits override, equals the scalar reference, with one worker and with many.
TEST(SurfaceConverterBitDepth, EverySourceAndTargetClassMatchesTheScalarReference) {
    // Rows with equal source and target bits exercise a shift of zero, and rows with a target
    // below the container's width exercise saturation at the smaller code. The RGB rows also cross
    // between planar and interleaved layouts.
    const BitDepthCase cases[] = {
        {LUMO_I16, false, 0, 8, LUMO_I8},
        {LUMO_I16, true, 12, 8, LUMO_I8},
        {LUMO_I12, false, 0, 8, LUMO_I8},
        {LUMO_I10, false, 0, 8, LUMO_I8},
        {LUMO_I14, false, 0, 7, LUMO_I8},
        {LUMO_I16, false, 0, 12, LUMO_I12},
        {LUMO_I12, false, 0, 16, LUMO_I16},
        {LUMO_I12, false, 0, 14, LUMO_I14},
        {LUMO_I10, false, 0, 10, LUMO_I10},
        {LUMO_I16, true, 12, 10, LUMO_I10},
        {LUMO_I8, false, 0, 16, LUMO_I16},
        {LUMO_I8, false, 0, 12, LUMO_I12},
        {LUMO_I8, false, 0, 8, LUMO_I8},
        {LUMO_I8, false, 0, 5, LUMO_I8},
        {LUMO_RGB16_PLANAR, false, 0, 8, LUMO_RGB8},
        {LUMO_RGB12_PLANAR, false, 0, 8, LUMO_RGB8},
        {LUMO_RGB16_PLANAR, true, 12, 8, LUMO_RGB8},
        {LUMO_RGB8, false, 0, 12, LUMO_RGB12_PLANAR},
        {LUMO_RGB8, false, 0, 16, LUMO_RGB16_PLANAR},
        {LUMO_RGB8, false, 0, 8, LUMO_RGB8},
        {LUMO_RGB8, false, 0, 6, LUMO_RGB8},
        {LUMO_RGB16_PLANAR, false, 0, 12, LUMO_RGB12_PLANAR},
        {LUMO_RGB12_PLANAR, false, 0, 16, LUMO_RGB16_PLANAR},
        {LUMO_RGB12_PLANAR, false, 0, 10, LUMO_RGB12_PLANAR},
    };
    for (const BitDepthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source << " override " << c.override << "/" << c.overrideBits
                                        << " target " << c.target);
        SourceSurface src(c.source, kW, kH);
        const unsigned sourceBits = c.override ? c.overrideBits : Bits(c.source);
        // Samples up to the container's range, so saturation of an override shows too.
        const unsigned fill = c.override ? sourceBits + 1 : Bits(c.source);
        // With an override of 12 the samples are 13 bits wide. For a target of 8, 8191 becomes
        // (8191 + 8) >> 4 = 512 and must saturate at 255; samples kept to 12 bits would reach the
        // clamp only through rounding.
        const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH * Channels(c.source), fill, 17);
        src.Load(samples, kW, kH);
        // The record is filled by position: source bits, override flag, target bits.
        lumoBitDepthConverter_t parameters{c.overrideBits, c.override, c.target};
        Converter conv;
        // A fatal assertion, because conv.dst stays null after a refused creation and the next
        // line reads through it.
        ASSERT_EQ(conv.Create(LUMO_BIT_DEPTH_CONVERTER, &parameters, src.get()), LUMO_OK);
        EXPECT_EQ(conv.dst->surfaceFmt, c.destination);
        std::vector<uint16_t> expected(samples.size());
        // The reference runs in the interleaved order of the loaded samples. Load takes that order
        // for planar sources too, so only the destination's layout decides whether the result must
        // be reordered.
        for (size_t i = 0; i < samples.size(); ++i) expected[i] = ShiftReference(samples[i], sourceBits, c.target);
        if (IsPlanarSurface(c.destination)) expected = ToPlanes(expected, size_t(kW) * kH);
        // The same converter and source serve each worker count. A fatal assertion inside the
        // lambda leaves only the lambda, so the remaining counts and table rows still run.
        convtest::WithWorkerCounts([&](int workers) {
            SCOPED_TRACE(workers);
            ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
            EXPECT_EQ(ReadSurface(conv.dst), expected);
        });
    }
}

// A dynamic record replaces the stored values and they stay; a null one keeps them; a target
// of another destination class or a negative shift is refused and changes nothing.
TEST(SurfaceConverterBitDepth, DynamicRecordsReplaceStoredValuesWithinTheDestinationClass) {
    SourceSurface src(LUMO_I16, kW, kH);
    const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH, 16, 5);
    src.Load(samples, kW, kH);
    // No transform runs with these values. They fix the destination class at creation, I8 for a
    // target of 8, and the later records must stay within it.
    lumoBitDepthConverter_t statics{0, false, 8};
    Converter conv;
    ASSERT_EQ(conv.Create(LUMO_BIT_DEPTH_CONVERTER, &statics, src.get()), LUMO_OK);
    // Captures by reference and reads the destination at the time of the call, so each use checks
    // the most recent transform.
    auto expect = [&](unsigned sourceBits, unsigned target) {
        std::vector<uint16_t> expected(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) expected[i] = ShiftReference(samples[i], sourceBits, target);
        EXPECT_EQ(ReadSurface(conv.dst), expected);
    };
    // Target 7 still belongs to the I8 class, so it is accepted. The 16-bit samples exceed the
    // claimed 12 bits: from 4080 upwards (v + 16) >> 5 reaches 128 or more and saturates at 127.
    lumoBitDepthConverter_t dynamic{12, true, 7};
    ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, &dynamic, kW, kH), LUMO_OK);
    expect(12, 7);
    // With a null record the result must still be 12 to 7 bits; falling back to the creation
    // values would give 16 to 8.
    ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
    expect(12, 7);
    lumoBitDepthConverter_t otherClass{0, false, 10};  // would be I10: the destination is I8
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, &otherClass, kW, kH), LUMO_INVALID_VALUE);
    // The shift would be 6 - 8 = -2. ShiftReference would turn that into a left shift, but the
    // converter refuses it here, so no expected samples are computed.
    lumoBitDepthConverter_t negative{6, true, 8};  // 6 source bits to 8 on the 16-to-8 path
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, &negative, kW, kH), LUMO_INVALID_VALUE);
    lumoBitDepthConverter_t zero{0, false, 0};
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, &zero, kW, kH), LUMO_INVALID_VALUE);
    // Runs after three refused records. If one of them had been stored before it was checked, this
    // null-record transform would no longer give the 12 to 7 result.
    ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
    expect(12, 7);
    EXPECT_EQ(conv.dst->surfaceFmt, LUMO_I8);
}

// Covers both ways a channel is delivered: a planar source already holds it as a plane that the
// destination can point to, while in RGB8 the samples are interleaved and have to be gathered.
TEST(SurfaceConverterSelectChannel, PlanarSourcesGiveAViewAndRgb8GivesTheChannel) {
    SourceSurface planar(LUMO_RGB16_PLANAR, kW, kH);
    const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH * 3, 16, 8);
    planar.Load(samples, kW, kH);
    lumoSelectChannel_t blue{LUMO_CHANNEL_B};
    Converter view;
    ASSERT_EQ(view.Create(LUMO_SELECT_CHANNEL, &blue, planar.get()), LUMO_OK);
    // Starts at 1 so that the 0 expected below can only come from the call.
    size_t size = 1;
    ASSERT_EQ(lumoSurfaceConverterGetAllocatedGpuMemorySize(view.handle, &size), LUMO_OK);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(lumoSurfaceConverterTransform(view.handle, nullptr, kW, kH), LUMO_OK);
    EXPECT_EQ(view.dst->surfaceFmt, LUMO_I16);
    // The destination's first plane is the source's blue plane itself, not a copy. The source must
    // therefore outlive the view, and writes to that plane show through both.
    EXPECT_EQ(view.dst->GetChannelR(), planar.get()->GetChannelB());
    const std::vector<uint16_t> planes = ToPlanes(samples, size_t(kW) * kH);
    // Blue is the last third of the plane order, starting at sample 2 * 37 * 9 = 666.
    EXPECT_EQ(ReadSurface(view.dst), std::vector<uint16_t>(planes.begin() + 2 * kW * kH, planes.end()));

    SourceSurface packed(LUMO_RGB8, kW, kH);
    const std::vector<uint16_t> bytes = RandomSamples(size_t(kW) * kH * 3, 8, 9);
    packed.Load(bytes, kW, kH);
    lumoSelectChannel_t green{LUMO_CHANNEL_G};
    Converter conv;
    ASSERT_EQ(conv.Create(LUMO_SELECT_CHANNEL, &green, packed.get()), LUMO_OK);
    ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
    std::vector<uint16_t> expected;
    // Green is the second of the three interleaved samples of a pixel.
    for (size_t p = 0; p < size_t(kW) * kH; ++p) expected.push_back(bytes[3 * p + 1]);
    EXPECT_EQ(ReadSurface(conv.dst), expected);
}

// The weighted sum rounded to nearest and clamped, against a double reference (a sum within
// 1/1000 of a half may round either way).
TEST(SurfaceConverterRgbToGray, WeightedSumsMatchAFloatingPointReference) {
    struct Case {
        lumoSurfaceFormat_t source;
        lumoRgbToGrayscale_t weights;
    };
    // The first two weight sets sum to about 1, while the others force the clamp. Three weights of
    // 0.5 take a white 16-bit pixel to 98302.5, above 65535. The set -1, 2, 0 gives -100 for R
    // 200, G 50 and 400 for R 0, G 200, so both ends are reached.
    const Case cases[] = {{LUMO_RGB8, {0.299f, 0.587f, 0.114f}},
                          {LUMO_RGB12_PLANAR, {0.2126f, 0.7152f, 0.0722f}},
                          {LUMO_RGB16_PLANAR, {0.5f, 0.5f, 0.5f}},
                          {LUMO_RGB8, {-1.0f, 2.0f, 0.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        SourceSurface src(c.source, kW, kH);
        const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH * 3, Bits(c.source), 21);
        src.Load(samples, kW, kH);
        // Create takes a non-const pointer and the table is const, so the weights are copied
        // first.
        lumoRgbToGrayscale_t weights = c.weights;
        Converter conv;
        ASSERT_EQ(conv.Create(LUMO_RGB_TO_GRAY, &weights, src.get()), LUMO_OK);
        ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
        const std::vector<uint16_t> got = ReadSurface(conv.dst);
        const double maxCode = double((1u << Bits(c.source)) - 1u);
        for (size_t p = 0; p < size_t(kW) * kH; ++p) {
            // The float weights are widened to double and not written again as double literals, so
            // the reference starts from the same rounded weights that the converter receives.
            const double v = samples[3 * p] * double(weights.R) + samples[3 * p + 1] * double(weights.G) +
                             samples[3 * p + 2] * double(weights.B);
            const double clamped = std::min(std::max(v, 0.0), maxCode);
            const double expected = std::floor(clamped + 0.5);
            // A sum of 100.5 is a tie: the reference gives 101, and 100 passes as well. Away from
            // ties the tolerance is 0. A sum clamped to either end has no fraction and so is never
            // treated as a tie.
            const bool tie = std::fabs(clamped - std::floor(clamped) - 0.5) < 1e-3;
            ASSERT_NEAR(got[p], expected, tie ? 1.0 : 0.0) << "pixel " << p << " sum " << v;
        }
    }
}

// The repeated sample is laid out by destination: I8 becomes interleaved RGB8, and the wider
// formats become three planes.
TEST(SurfaceConverterGray, GrayToGrayRgbRepeatsTheSampleInEveryChannel) {
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I12, LUMO_I16}) {
        SCOPED_TRACE(f);
        SourceSurface src(f, kW, kH);
        const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH, Bits(f), 33);
        src.Load(samples, kW, kH);
        Converter conv;
        // This conversion needs no record, so null parameters are accepted at creation.
        ASSERT_EQ(conv.Create(LUMO_GRAY_TO_GRAY_RGB, nullptr, src.get()), LUMO_OK);
        ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, kW, kH), LUMO_OK);
        std::vector<uint16_t> expected;
        if (f == LUMO_I8) {
            EXPECT_EQ(conv.dst->surfaceFmt, LUMO_RGB8);
            for (uint16_t v : samples) expected.insert(expected.end(), {v, v, v});
        } else {
            EXPECT_EQ(conv.dst->surfaceFmt, f == LUMO_I12 ? LUMO_RGB12_PLANAR : LUMO_RGB16_PLANAR);
            // In plane order, equal channels mean the whole gray image three times in a row, not
            // each sample three times.
            for (int p = 0; p < 3; ++p) expected.insert(expected.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(ReadSurface(conv.dst), expected);
    }
}

// The selected channel receives the gray value: on RGB8 the others are 0, on the planar
// formats the other planes keep what they held.
TEST(SurfaceConverterGray, GrayToRgbFillsTheSelectedChannel) {
    SourceSurface gray8(LUMO_I8, kW, kH);
    const std::vector<uint16_t> bytes = RandomSamples(size_t(kW) * kH, 8, 41);
    gray8.Load(bytes, kW, kH);
    Converter conv8;
    // The channel is not given at creation. It has to come with each transform.
    ASSERT_EQ(conv8.Create(LUMO_GRAY_TO_RGB, nullptr, gray8.get()), LUMO_OK);
    lumoSelectChannel_t green{LUMO_CHANNEL_G};
    ASSERT_EQ(lumoSurfaceConverterTransform(conv8.handle, &green, kW, kH), LUMO_OK);
    std::vector<uint16_t> expected;
    for (uint16_t v : bytes) expected.insert(expected.end(), {0, v, 0});
    EXPECT_EQ(ReadSurface(conv8.dst), expected);
    // An out-of-range channel gives a different status on each path: an internal error for the I8
    // source here, an invalid value for the I12 source below.
    lumoSelectChannel_t none{static_cast<lumoChannelType_t>(3)};
    EXPECT_EQ(lumoSurfaceConverterTransform(conv8.handle, &none, kW, kH), LUMO_INTERNAL_ERROR);
    // Null is refused even after a successful transform with green, so the channel is not
    // remembered between calls. The bit depth converter, by contrast, keeps its last record.
    EXPECT_EQ(lumoSurfaceConverterTransform(conv8.handle, nullptr, kW, kH), LUMO_INVALID_VALUE);

    SourceSurface gray12(LUMO_I12, kW, kH);
    const std::vector<uint16_t> samples = RandomSamples(size_t(kW) * kH, 12, 43);
    gray12.Load(samples, kW, kH);
    Converter conv12;
    ASSERT_EQ(conv12.Create(LUMO_GRAY_TO_RGB, nullptr, gray12.get()), LUMO_OK);
    lumoSelectChannel_t blue{LUMO_CHANNEL_B};
    ASSERT_EQ(lumoSurfaceConverterTransform(conv12.handle, &blue, kW, kH), LUMO_OK);
    const std::vector<uint16_t> got = ReadSurface(conv12.dst);
    // Only the blue plane, from sample 666 on, is compared. The other two keep their earlier
    // contents, which this test never sets.
    EXPECT_EQ(std::vector<uint16_t>(got.begin() + 2 * kW * kH, got.end()), samples);
    EXPECT_EQ(lumoSurfaceConverterTransform(conv12.handle, &none, kW, kH), LUMO_INVALID_VALUE);
}

// A mosaic of one flat colour gives that colour at every pixel, for every pattern, also at
// odd right and bottom edges.
TEST(SurfaceConverterBayer, FlatMosaicsGiveTheirColourForEveryPattern) {
    // Both sizes are odd, so the last column and the last row each hold only half of a 2 x 2 cell
    // and the edge pixels lack neighbours on one side.
    const unsigned w = 9, h = 7;
    // Three different values, so swapped channels or a shifted pattern would change the expected
    // result.
    const uint16_t r = 200, g = 90, b = 30;
    for (uint32_t pattern = 1; pattern <= 4; ++pattern) {
        SCOPED_TRACE(pattern);
        // Colour of each site of a 2 x 2 cell: top-left, top-right, bottom-left, bottom-right.
        const uint16_t sites[5][4] = {{0, 0, 0, 0}, {r, g, g, b}, {b, g, g, r}, {g, b, r, g}, {g, r, b, g}};
        std::vector<uint16_t> mosaic(size_t(w) * h);
        // The site index is the row parity times 2 plus the column parity. Pixel x 3, y 2 gives 0
        // * 2 + 1 = 1, the top-right site, which is g for pattern 1. Row 0 of the table is a
        // filler that lets the pattern number index it directly.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) mosaic[y * w + x] = sites[pattern][(y % 2) * 2 + x % 2];
        SourceSurface src(LUMO_I8, w, h);
        src.Load(mosaic, w, h);
        Converter conv;
        ASSERT_EQ(conv.Create(LUMO_BAYER_TO_RGB, &pattern, src.get()), LUMO_OK);
        ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, w, h), LUMO_OK);
        std::vector<uint16_t> expected;
        for (unsigned i = 0; i < w * h; ++i) expected.insert(expected.end(), {r, g, b});
        EXPECT_EQ(ReadSurface(conv.dst), expected);
    }
}

// Refusals of Create: status, and neither the handle nor the destination written.
TEST(SurfaceConverterFailures, CreateRefusalsLeaveTheOutArgumentsAlone) {
    SourceSurface gray8(LUMO_I8, 16, 8), gray12(LUMO_I12, 16, 8), rgb(LUMO_RGB8, 16, 8);
    lumoBitDepthConverter_t to8{0, false, 8}, to0{0, false, 0}, to17{0, false, 17};
    lumoSelectChannel_t channel3{static_cast<lumoChannelType_t>(3)};
    uint32_t pattern0 = 0, pattern5 = 5, pattern1 = 1;
    // One refused creation, with its own maximum size, so that the limits can be tested apart from
    // the surface's real size.
    struct Case {
        const char* what;
        lumoSurfaceConverter_t kind;
        void* parameters;
        lumoDeviceSurfaceBuffer_t* src;
        unsigned maxWidth, maxHeight;
        lumoStatus_t status;
    };
    // Some rows break two rules and so fix the order of the checks. Selecting channel 3 on I8
    // reports the unsupported surface, not the bad channel. A maximum of 65536 also differs from
    // the surface's 16, yet reports the size limit and not the mismatch.
    const Case cases[] = {
        {"kind 6", static_cast<lumoSurfaceConverter_t>(6), &to8, gray8.get(), 16, 8, LUMO_UNSUPPORTED_FORMAT},
        {"Bayer on I12", LUMO_BAYER_TO_RGB, &pattern1, gray12.get(), 16, 8, LUMO_UNSUPPORTED_SURFACE},
        {"gray to RGB on RGB8", LUMO_GRAY_TO_RGB, nullptr, rgb.get(), 16, 8, LUMO_UNSUPPORTED_SURFACE},
        {"select on I8", LUMO_SELECT_CHANNEL, &channel3, gray8.get(), 16, 8, LUMO_UNSUPPORTED_SURFACE},
        {"max width above 65535", LUMO_BIT_DEPTH_CONVERTER, &to8, gray8.get(), 65536, 8, LUMO_INVALID_SIZE},
        {"max height above 65535", LUMO_BIT_DEPTH_CONVERTER, &to8, gray8.get(), 16, 65536, LUMO_INVALID_SIZE},
        {"max width one less", LUMO_BIT_DEPTH_CONVERTER, &to8, gray8.get(), 15, 8, LUMO_INVALID_VALUE},
        {"max height one more", LUMO_BIT_DEPTH_CONVERTER, &to8, gray8.get(), 16, 9, LUMO_INVALID_VALUE},
        {"bit depth without record", LUMO_BIT_DEPTH_CONVERTER, nullptr, gray8.get(), 16, 8, LUMO_INVALID_VALUE},
        {"target 0", LUMO_BIT_DEPTH_CONVERTER, &to0, gray8.get(), 16, 8, LUMO_INVALID_VALUE},
        {"target 17", LUMO_BIT_DEPTH_CONVERTER, &to17, gray8.get(), 16, 8, LUMO_INVALID_VALUE},
        {"select without record", LUMO_SELECT_CHANNEL, nullptr, rgb.get(), 16, 8, LUMO_INVALID_VALUE},
        {"select channel 3", LUMO_SELECT_CHANNEL, &channel3, rgb.get(), 16, 8, LUMO_INVALID_VALUE},
        {"gray without record", LUMO_RGB_TO_GRAY, nullptr, rgb.get(), 16, 8, LUMO_INVALID_VALUE},
        {"Bayer without record", LUMO_BAYER_TO_RGB, nullptr, gray8.get(), 16, 8, LUMO_INVALID_VALUE},
        {"Bayer pattern 0", LUMO_BAYER_TO_RGB, &pattern0, gray8.get(), 16, 8, LUMO_INVALID_FORMAT},
        {"Bayer pattern 5", LUMO_BAYER_TO_RGB, &pattern5, gray8.get(), 16, 8, LUMO_INVALID_FORMAT},
        {"no source", LUMO_GRAY_TO_GRAY_RGB, nullptr, nullptr, 16, 8, LUMO_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made-up pointer values that are only compared, never followed. Unlike null, they would
        // reveal a refusal that resets the out-arguments. The Converter helper is not used because
        // its destructor would try to destroy such a handle.
        auto* handle = reinterpret_cast<lumoSurfaceConverterHandle_t>(0x1234);
        auto* dst = reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(0x5678);
        EXPECT_EQ(lumoSurfaceConverterCreate(&handle, c.kind, c.parameters, c.maxWidth, c.maxHeight, c.src, &dst),
                  c.status);
        EXPECT_EQ(handle, reinterpret_cast<lumoSurfaceConverterHandle_t>(0x1234));
        EXPECT_EQ(dst, reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(0x5678));
    }
    // The largest size is accepted.
    SourceSurface wide(LUMO_I8, 65535, 1);
    // A width of 65535 passes where the table's 65536 is refused, which pins the limit from both
    // sides.
    Converter conv;
    EXPECT_EQ(conv.Create(LUMO_GRAY_TO_GRAY_RGB, nullptr, wide.get()), LUMO_OK);
    // Null out-arguments.
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoSurfaceConverterCreate(nullptr, LUMO_GRAY_TO_GRAY_RGB, nullptr, 16, 8, gray8.get(), &dst),
              LUMO_INVALID_VALUE);
    lumoSurfaceConverterHandle_t handle = nullptr;
    EXPECT_EQ(lumoSurfaceConverterCreate(&handle, LUMO_GRAY_TO_GRAY_RGB, nullptr, 16, 8, gray8.get(), nullptr),
              LUMO_INVALID_VALUE);
    // With no place to return the destination, the call must not hand out a converter either.
    EXPECT_EQ(handle, nullptr);
}

// Walks one converter through refused sizes and sources, then a valid change of source, and ends
// with handles that are not converters.
TEST(SurfaceConverterFailures, TransformSizesChangeOfSourceAndBadHandles) {
    SourceSurface gray8(LUMO_I8, 16, 8), other8(LUMO_I8, 16, 8), gray12(LUMO_I12, 16, 8), small(LUMO_I8, 8, 8);
    Converter conv;
    ASSERT_EQ(conv.Create(LUMO_GRAY_TO_GRAY_RGB, nullptr, gray8.get()), LUMO_OK);
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, 17, 8), LUMO_INVALID_SIZE);
    // A height of 7 would fit inside the 8 allocated rows and is refused all the same, so for this
    // converter staying below the maximum is not enough.
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, 16, 7), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSurfaceConverterChangeSrcBuffer(conv.handle, gray12.get()), LUMO_UNSUPPORTED_SURFACE);
    // The format matches this time, so the refusal comes from the size alone: 8 pixels wide
    // instead of 16.
    EXPECT_EQ(lumoSurfaceConverterChangeSrcBuffer(conv.handle, small.get()), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSurfaceConverterChangeSrcBuffer(conv.handle, other8.get()), LUMO_OK);
    // Shows that the converter still works after the two refused changes and the accepted one.
    EXPECT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, 16, 8), LUMO_OK);
    size_t size = 0;
    ASSERT_EQ(lumoSurfaceConverterGetAllocatedGpuMemorySize(conv.handle, &size), LUMO_OK);
    // 16 pixels of 3 bytes over 8 rows make 384 bytes, which is 3 * 128.
    EXPECT_EQ(size, 16u * 3 * 8);  // the RGB8 destination, already a multiple of 128

    // The bad handle points at a real array, so a call that inspects the first words before
    // refusing reads valid memory. Destroy has to refuse it as well, since the array lives on the
    // stack.
    uint32_t fake[4] = {0xDEADBEEEu, 0, 0, 0};
    auto bad = reinterpret_cast<lumoSurfaceConverterHandle_t>(fake);
    EXPECT_EQ(lumoSurfaceConverterTransform(bad, nullptr, 16, 8), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSurfaceConverterChangeSrcBuffer(bad, gray8.get()), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSurfaceConverterGetAllocatedGpuMemorySize(bad, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSurfaceConverterDestroy(bad), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSurfaceConverterTransform(nullptr, nullptr, 16, 8), LUMO_INVALID_HANDLE);
}

// Frames large enough to be spread over the workers give the bytes of one worker.
TEST(SurfaceConverterBitDepth, ResultsDoNotDependOnTheWorkerCount) {
    // The height is odd, so the rows cannot be split evenly between an even number of workers.
    const unsigned w = 1282, h = 361;
    for (lumoSurfaceFormat_t f : {LUMO_RGB16_PLANAR, LUMO_I16}) {
        SCOPED_TRACE(f);
        SourceSurface src(f, w, h);
        src.Load(RandomSamples(size_t(w) * h * Channels(f), 16, 3), w, h);
        lumoBitDepthConverter_t to8{0, false, 8};
        Converter conv;
        ASSERT_EQ(conv.Create(LUMO_BIT_DEPTH_CONVERTER, &to8, src.get()), LUMO_OK);
        // There is one slot for each run, so WithWorkerCounts must call the lambda exactly twice.
        // A third worker count would write past the array.
        std::vector<uint16_t> results[2];
        int run = 0;
        convtest::WithWorkerCounts([&](int) {
            ASSERT_EQ(lumoSurfaceConverterTransform(conv.handle, nullptr, w, h), LUMO_OK);
            results[run++] = ReadSurface(conv.dst);
        });
        // The two runs are compared only with each other. Whether the values are right is covered
        // by the scalar reference test on the small frame.
        EXPECT_EQ(results[0], results[1]);
    }
}
