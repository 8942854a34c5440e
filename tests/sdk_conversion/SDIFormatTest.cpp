// SDIFormatTest.cpp - the 61 wire formats: texts, descriptors, alignments, row sizes, device and
// host layouts and buffer sizes, each computed here from the published family rules
#include <gtest/gtest.h>

#include <string>

#include "core/EnumToString.h"
#include "lumoSDK.h"
#include "sdiConverter/SDIFormat.h"

namespace {

struct Group {
    unsigned first, last;
    const char* texts[4];
    unsigned sampling, layout, bits;
    bool flag;
    lumoSurfaceFormat_t surface;
    unsigned wAlign, hAlign;
    // layout rule: 'p' planar, 's' semi-planar, 'k' packed
    char kind;
    unsigned bytes;  // per sample (planar, semi-planar)
    unsigned cw, ch;  // chroma subsampling divisors (1 or 2)
};

const Group kGroups[] = {
    {0,
     3,
     {"YV12 BT.601 (full range)", "YV12 BT.601", "YV12 BT.709", "YV12 BT.2020"},
     3,
     2,
     8,
     false,
     LUMO_RGB8,
     2,
     2,
     'p',
     1,
     2,
     2},
    {4,
     7,
     {"NV12 BT.601 (full range)", "NV12 BT.601", "NV12 BT.709", "NV12 BT.2020"},
     3,
     1,
     8,
     false,
     LUMO_RGB8,
     2,
     2,
     's',
     1,
     2,
     2},
    {8,
     11,
     {"P010 BT.601 (full range)", "P010 BT.601", "P010 BT.709", "P010 BT.2020"},
     3,
     1,
     10,
     true,
     LUMO_RGB12_PLANAR,
     2,
     2,
     's',
     2,
     2,
     2},
    {12,
     15,
     {"YCbCr420 BT.601 (full range)", "YCbCr420 BT.601", "YCbCr420 BT.709", "YCbCr420 BT.2020"},
     3,
     2,
     8,
     false,
     LUMO_RGB8,
     2,
     2,
     'p',
     1,
     2,
     2},
    {16,
     19,
     {"YCbCr420 BT.601 (10 bit LSBZ, full range)", "YCbCr420 BT.601 (10 bit LSBZ)", "YCbCr420 BT.709 (10 bit LSBZ)",
      "YCbCr420 BT.2020 (10 bit LSBZ)"},
     3,
     2,
     10,
     false,
     LUMO_RGB12_PLANAR,
     2,
     2,
     'p',
     2,
     2,
     2},
    {20,
     23,
     {"YCbCr420 BT.601 (10 bit MSBZ, full range)", "YCbCr420 BT.601 (10 bit MSBZ)", "YCbCr420 BT.709 (10 bit MSBZ)",
      "YCbCr420 BT.2020 (10 bit MSBZ)"},
     3,
     2,
     10,
     false,
     LUMO_RGB12_PLANAR,
     2,
     2,
     'p',
     2,
     2,
     2},
    {24,
     27,
     {"CbYCrY422 BT.601 (full range)", "CbYCrY422 BT.601", "CbYCrY422 BT.709", "CbYCrY422 BT.2020"},
     2,
     3,
     8,
     false,
     LUMO_RGB8,
     2,
     1,
     'k',
     0,
     0,
     0},
    {28,
     31,
     {"CrYCbY422 BT.601 (full range)", "CrYCbY422 BT.601", "CrYCbY422 BT.709", "CrYCbY422 BT.2020"},
     2,
     3,
     8,
     false,
     LUMO_RGB8,
     2,
     1,
     'k',
     0,
     0,
     0},
    {32,
     35,
     {"CrYCbY422 (10 bit, packed, BT.2020)", "CrYCbY422 BT.601 (10 bit, packed, full range)",
      "CrYCbY422 (10 bit, packed, BT.601)", "CrYCbY422 (10 bit, packed, BT.709)"},
     2,
     3,
     10,
     false,
     LUMO_RGB12_PLANAR,
     6,
     1,
     'k',
     0,
     0,
     0},
    {36,
     39,
     {"YCbCr422 BT.601 (full range)", "YCbCr422 BT.601", "YCbCr422 BT.709", "YCbCr422 BT.2020"},
     2,
     2,
     8,
     false,
     LUMO_RGB8,
     2,
     1,
     'p',
     1,
     2,
     1},
    {40,
     43,
     {"YCbCr422 BT.601 (10 bit MSBZ, full range)", "YCbCr422 BT.601 (10 bit MSBZ)", "YCbCr422 BT.709 (10 bit MSBZ)",
      "YCbCr422 BT.2020 (10 bit MSBZ)"},
     2,
     2,
     10,
     false,
     LUMO_RGB12_PLANAR,
     2,
     1,
     'p',
     2,
     2,
     1},
    {44,
     47,
     {"YCbCr422 BT.601 (10 bit LSBZ, full range)", "YCbCr422 BT.601 (10 bit LSBZ)", "YCbCr422 BT.709 (10 bit LSBZ)",
      "YCbCr422 BT.2020 (10 bit LSBZ)"},
     2,
     2,
     10,
     false,
     LUMO_RGB12_PLANAR,
     2,
     1,
     'p',
     2,
     2,
     1},
    {48,
     51,
     {"YCbCr444 BT.601 (full range)", "YCbCr444 BT.601", "YCbCr444 BT.709", "YCbCr444 BT.2020"},
     1,
     2,
     8,
     false,
     LUMO_RGB8,
     1,
     1,
     'p',
     1,
     1,
     1},
    {52,
     55,
     {"YCbCr444 BT.601 (10 bit LSBZ, full range)", "YCbCr444 BT.601 (10 bit LSBZ)", "YCbCr444 BT.709 (10 bit LSBZ)",
      "YCbCr444 BT.2020 (10 bit LSBZ)"},
     1,
     2,
     10,
     true,
     LUMO_RGB12_PLANAR,
     1,
     1,
     'p',
     2,
     1,
     1},
    {56, 56, {"RGBA (Alpha)"}, 0, 0, 8, false, LUMO_RGB8, 0, 0, 'k', 0, 0, 0},
    {57, 57, {"BMR (10 bits)"}, 0, 3, 10, false, LUMO_RGB12_PLANAR, 4, 1, 'k', 0, 0, 0},
    {58, 58, {"BMR (12 bits, big endian)"}, 0, 3, 12, false, LUMO_RGB12_PLANAR, 8, 1, 'k', 0, 0, 0},
    {59, 59, {"BMR (12 bits)"}, 0, 3, 12, false, LUMO_RGB12_PLANAR, 8, 1, 'k', 0, 0, 0},
    {60, 60, {"BMR (10 bits, big endian)"}, 0, 3, 10, false, LUMO_RGB12_PLANAR, 4, 1, 'k', 0, 0, 0},
};

uint64_t up4(uint64_t v) { return (v + 3) / 4 * 4; }
uint64_t up2(uint64_t v) { return (v + 1) / 2 * 2; }
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Row bytes of a packed format by the published rule.
uint64_t PackedRow(unsigned f, uint64_t w) {
    if (f >= 24 && f <= 31) return 2 * w;
    if (f >= 32 && f <= 35) return 8 * w / 3;
    if (f == 57 || f == 60 || f == 56) return 4 * w;
    if (f == 58 || f == 59) return 36 * ceilDiv(w, 8);
    return 0;
}

}  // namespace

TEST(SDIFormats, TextsDescriptorsAlignmentsRowSizesLayoutsAndBufferSizesOfAll61) {
    const unsigned sizes[][2] = {{1920, 1080}, {1918, 1080}, {1001, 7}, {6, 4}, {1926, 1081}};
    unsigned seen = 0;
    for (const Group& g : kGroups) {
        for (unsigned f = g.first; f <= g.last; ++f, ++seen) {
            const auto format = static_cast<lumoSDIFormat_t>(f);
            const unsigned member = f - g.first;
            SCOPED_TRACE(testing::Message() << "format " << f);
            EXPECT_STREQ(EnumToString(format), g.texts[member]);
            const SDIFormatDescriptor d = GetSDIFormatDescriptor(format);
            unsigned range = 0, matrix = 0;
            if (f < 56) {
                // Group order: BT.601 full, BT.601, BT.709, BT.2020; the packed 10-bit group
                // BT.2020, BT.601 full, BT.601, BT.709.
                const bool packed10 = f >= 32 && f <= 35;
                const unsigned standard = packed10 ? (member == 0 ? 3 : member - 1) : member;  // 0 full 601 ...
                range = standard == 0 ? 0 : 1;
                matrix = standard <= 1 ? 1 : standard;
            }
            EXPECT_EQ(d.range, range);
            EXPECT_EQ(d.matrix, matrix);
            EXPECT_EQ(d.chromaSampling, g.sampling);
            EXPECT_EQ(d.planeLayout, g.layout);
            EXPECT_EQ(d.channelCount, 3u);
            EXPECT_EQ(d.bitDepth, g.bits);
            EXPECT_EQ(d.flag, g.flag);
            EXPECT_EQ(d.surfaceFormat, g.surface);
            EXPECT_EQ(GetSDIWidthAlignment(format), g.wAlign);
            EXPECT_EQ(GetSDIHeightAlignment(format), g.hAlign);
            for (const auto& s : sizes) {
                const uint64_t w = s[0], h = s[1];
                SCOPED_TRACE(testing::Message() << w << " x " << h);
                EXPECT_EQ(GetSDIRowSizeInByte(format, unsigned(w)), f == 56 ? 0 : PackedRow(f, w));
                const SDIFrameLayout dev = GetSDIDeviceLayout(format, unsigned(w), unsigned(h));
                const SDIFrameLayout host = GetSDIHostLayout(format, unsigned(w), unsigned(h));
                YCbCrDeviceBuffer record(unsigned(w), unsigned(h), format);
                if (g.kind == 'k') {
                    EXPECT_EQ(dev.planes, 1u);
                    EXPECT_EQ(host.size, h * PackedRow(f, w));
                    uint64_t bufferSize = h * PackedRow(f, w);
                    if (f >= 24 && f <= 31) bufferSize = h * 2 * up2(w);
                    if (f >= 32 && f <= 35) bufferSize = h * up4(8 * w / 3);
                    EXPECT_EQ(record.GetBufferSize(), bufferSize);
                    continue;
                }
                const uint64_t c = g.kind == 's' ? up2(w) : ceilDiv(w, g.cw);
                const uint64_t crows = ceilDiv(h, g.ch);
                const unsigned planes = g.kind == 's' ? 2 : 3;
                ASSERT_EQ(dev.planes, planes);
                EXPECT_EQ(dev.pitch[0], up4(w * g.bytes));
                EXPECT_EQ(dev.pitch[1], up4(c * g.bytes));
                EXPECT_EQ(dev.offset[1], h * up4(w * g.bytes));
                if (planes == 3) {
                    EXPECT_EQ(dev.offset[2], h * up4(w * g.bytes) + crows * up4(c * g.bytes));
                }
                EXPECT_EQ(host.pitch[0], w * g.bytes);
                EXPECT_EQ(host.pitch[1], c * g.bytes);
                EXPECT_EQ(host.offset[1], h * w * g.bytes);
                EXPECT_EQ(host.size, h * w * g.bytes + (planes - 1) * crows * c * g.bytes);
                EXPECT_EQ(record.GetBufferSize(), h * up4(w * g.bytes) + (planes - 1) * crows * up4(c * g.bytes));
            }
        }
    }
    EXPECT_EQ(seen, 61u);
    EXPECT_STREQ(EnumToString(static_cast<lumoSDIFormat_t>(61)), "Other");
    const SDIFormatDescriptor none = GetSDIFormatDescriptor(static_cast<lumoSDIFormat_t>(61));
    EXPECT_EQ(none.channelCount, 0u);
    EXPECT_EQ(GetSDIRowSizeInByte(static_cast<lumoSDIFormat_t>(61), 100), 0u);
}

// The published figures: NV12 1920 x 1080 takes 1920 * 1080 + 540 * 1920 bytes with chroma at
// 2 073 600; format 49 at width 1001 has device rows of 1004 bytes and host rows of 1001.
TEST(SDIFormats, PublishedLayoutFigures) {
    const SDIFrameLayout nv12 = GetSDIDeviceLayout(LUMO_NV12_BT_601, 1920, 1080);
    EXPECT_EQ(nv12.size, 3110400u);
    EXPECT_EQ(nv12.offset[1], 2073600u);
    EXPECT_EQ(GetSDIHostLayout(LUMO_NV12_BT_601, 1920, 1080).size, 3110400u);
    EXPECT_EQ(GetSDIDeviceLayout(LUMO_YCBCR444_BT_601, 1001, 3).pitch[0], 1004u);
    EXPECT_EQ(GetSDIHostLayout(LUMO_YCBCR444_BT_601, 1001, 3).pitch[0], 1001u);
    const SDIFrameLayout yv12 = GetSDIDeviceLayout(LUMO_YV12_BT_709, 6, 4);
    EXPECT_EQ(yv12.pitch[0], 8u);
    EXPECT_EQ(yv12.pitch[1], 4u);
    EXPECT_EQ(yv12.offset[1], 8u * 4);
    EXPECT_EQ(yv12.offset[2], 8u * 4 + 4u * 2);
    EXPECT_EQ(GetSDIRowSizeInByte(LUMO_CRYCBY422_10_BIT_PACKED_BT_2020, 1920), 5120u);
    EXPECT_EQ(GetSDIRowSizeInByte(LUMO_CRYCBY422_10_BIT_PACKED_BT_2020, 1926), 5136u);
    EXPECT_EQ(GetSDIRowSizeInByte(LUMO_BMR_12_BITS, 1001), 36u * 126);
}
