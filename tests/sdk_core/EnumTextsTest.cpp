// EnumTextsTest.cpp - every display text of every enumeration, and "Other" for every value
// without one
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/EnumToString.h"

namespace {

struct TextRow {
    int value;
    const char* text;
};
struct NppRow {
    int value;
    const char* text;
    int mode;
};

const TextRow kSurfaceFormatRows[] = {
    {0, "I8"},   {1, "I10"},   {2, "I12"},   {3, "I14"},    {4, "I16"},    {5, "RGB8"},
    {6, "BGR8"}, {7, "RGB12"}, {8, "RGB16"}, {10, "CrCbY"}, {11, "YCbCr"},
};

const TextRow kBayerPatternRows[] = {
    {0, "none"}, {1, "RGGB"}, {2, "BGGR"}, {3, "GBRG"}, {4, "GRBG"},
};

const TextRow kDebayerTypeRows[] = {
    {0, "DFPD"}, {1, "HQLI"}, {2, "MG"}, {8, "L7"}, {9, "AMAZE"},
};

const TextRow kBinningModeRows[] = {
    {0, "none"},
    {1, "sum"},
    {2, "average"},
};

const TextRow kConvertTypeRows[] = {
    {0, "none"},
    {1, "BGR"},
};

const TextRow kRawFormatRows[] = {
    {0, "Monochrome 12-bit packed"},
    {1, "Monochrome 12-bit packed (PTG specific format)"},
    {2, "Monochrome 10-bit packed"},
    {3, "Monochrome 10-bit packed (GigE Vision specific format)"},
    {4, "Monochrome 12-bit packed (GigE Vision specific format)"},
};

const TextRow kJpegFormatRows[] = {
    {0, "grayscale"},
    {1, "444"},
    {2, "422"},
    {3, "420"},
};

const TextRow kChannelTypeRows[] = {
    {0, "R"},
    {1, "G"},
    {2, "B"},
};

const TextRow kResizeTypeRows[] = {
    {1, "lanczos"},
};

const TextRow kAffineTransformationsRows[] = {
    {1, "flip"}, {2, "flop"}, {4, "rotation 180"}, {8, "rotation 90 left"}, {32, "rotation 90 right"},
};

const TextRow kColorSaturationOperationTypeRows[] = {
    {0, "LUMO_OP_REPLACE"},
    {1, "LUMO_OP_ADD"},
    {2, "LUMO_OP_MULTIPLY"},
};

const TextRow kHistogramTypeRows[] = {
    {0, "LUMO_HISTOGRAM_COMMON"},
    {1, "LUMO_HISTOGRAM_BAYER"},
    {2, "LUMO_HISTOGRAM_BAYER_G1G2"},
    {3, "LUMO_HISTOGRAM_PARADE"},
};

const TextRow kHDRImportTypeRows[] = {
    {0, "16 bits"},
    {1, "32 bits"},
};

const TextRow kHDRBuilderFormatRows[] = {
    {0, "gray 3x12"},
};

const TextRow kHDRImageExposureRows[] = {
    {0, "exposure x1"},
    {1, "exposure x4"},
    {2, "exposure x16"},
};

const TextRow kDenoiseThresholdFunctionTypeRows[] = {
    {0, "Unknown"},
    {1, "Hard"},
    {2, "Soft"},
    {3, "Garrote"},
};

const TextRow kWaveletTypeRows[] = {
    {0, "CDF 9/7"},
    {1, "CDF 5/3"},
};

const TextRow kImageFilterTypeRows[] = {
    {1, "Gaussian Sharpen"},
    {2, "LUT 8->8"},
    {3, "LUT 8->8 color"},
    {4, "LUT 8->12"},
    {5, "LUT 8->12 color"},
    {6, "LUT 8->16"},
    {7, "LUT 8->16 color"},
    {8, "LUT 8->16 bayer"},
    {9, "LUT 10->16"},
    {10, "LUT 10->16 bayer"},
    {11, "LUT 12->8"},
    {12, "LUT 12->8 color"},
    {13, "LUT 12->12"},
    {14, "LUT 12->12 color"},
    {15, "LUT 12->16"},
    {16, "LUT 12->16 color"},
    {17, "LUT 12->16 bayer"},
    {18, "LUT 14->16"},
    {19, "LUT 14->16 bayer"},
    {20, "LUT 16->16"},
    {21, "LUT 16->16 color"},
    {22, "LUT 16->8"},
    {23, "LUT 16->8 color"},
    {24, "LUT 16->16 bayer"},
    {25, "LUT 16->16 (full range)"},
    {26, "LUT 16->16 (full range, color)"},
    {27, "LUT 16->16 (full range, bayer)"},
    {28, "HSV 3D LUT"},
    {29, "RGB 3D LUT"},
    {30, "Tone Curve"},
    {31, "SAM"},
    {32, "SAM16"},
    {33, "base color correction"},
    {34, "white balance"},
    {35, "column filter"},
    {36, "color saturation HSL"},
    {37, "color saturation HSV"},
    {38, "Median filter"},
    {39, "Bayer black shift"},
    {40, "Defringe"},
    {41, "Bad Pixel Correction (5x5)"},
    {42, "Binning"},
    {45, "Highlight recovery"},
};

const TextRow kSDIFormatRows[] = {
    {0, "YV12 BT.601 (full range)"},
    {1, "YV12 BT.601"},
    {2, "YV12 BT.709"},
    {3, "YV12 BT.2020"},
    {4, "NV12 BT.601 (full range)"},
    {5, "NV12 BT.601"},
    {6, "NV12 BT.709"},
    {7, "NV12 BT.2020"},
    {8, "P010 BT.601 (full range)"},
    {9, "P010 BT.601"},
    {10, "P010 BT.709"},
    {11, "P010 BT.2020"},
    {12, "YCbCr420 BT.601 (full range)"},
    {13, "YCbCr420 BT.601"},
    {14, "YCbCr420 BT.709"},
    {15, "YCbCr420 BT.2020"},
    {16, "YCbCr420 BT.601 (10 bit LSBZ, full range)"},
    {17, "YCbCr420 BT.601 (10 bit LSBZ)"},
    {18, "YCbCr420 BT.709 (10 bit LSBZ)"},
    {19, "YCbCr420 BT.2020 (10 bit LSBZ)"},
    {20, "YCbCr420 BT.601 (10 bit MSBZ, full range)"},
    {21, "YCbCr420 BT.601 (10 bit MSBZ)"},
    {22, "YCbCr420 BT.709 (10 bit MSBZ)"},
    {23, "YCbCr420 BT.2020 (10 bit MSBZ)"},
    {24, "CbYCrY422 BT.601 (full range)"},
    {25, "CbYCrY422 BT.601"},
    {26, "CbYCrY422 BT.709"},
    {27, "CbYCrY422 BT.2020"},
    {28, "CrYCbY422 BT.601 (full range)"},
    {29, "CrYCbY422 BT.601"},
    {30, "CrYCbY422 BT.709"},
    {31, "CrYCbY422 BT.2020"},
    {32, "CrYCbY422 (10 bit, packed, BT.2020)"},
    {33, "CrYCbY422 BT.601 (10 bit, packed, full range)"},
    {34, "CrYCbY422 (10 bit, packed, BT.601)"},
    {35, "CrYCbY422 (10 bit, packed, BT.709)"},
    {36, "YCbCr422 BT.601 (full range)"},
    {37, "YCbCr422 BT.601"},
    {38, "YCbCr422 BT.709"},
    {39, "YCbCr422 BT.2020"},
    {40, "YCbCr422 BT.601 (10 bit MSBZ, full range)"},
    {41, "YCbCr422 BT.601 (10 bit MSBZ)"},
    {42, "YCbCr422 BT.709 (10 bit MSBZ)"},
    {43, "YCbCr422 BT.2020 (10 bit MSBZ)"},
    {44, "YCbCr422 BT.601 (10 bit LSBZ, full range)"},
    {45, "YCbCr422 BT.601 (10 bit LSBZ)"},
    {46, "YCbCr422 BT.709 (10 bit LSBZ)"},
    {47, "YCbCr422 BT.2020 (10 bit LSBZ)"},
    {48, "YCbCr444 BT.601 (full range)"},
    {49, "YCbCr444 BT.601"},
    {50, "YCbCr444 BT.709"},
    {51, "YCbCr444 BT.2020"},
    {52, "YCbCr444 BT.601 (10 bit LSBZ, full range)"},
    {53, "YCbCr444 BT.601 (10 bit LSBZ)"},
    {54, "YCbCr444 BT.709 (10 bit LSBZ)"},
    {55, "YCbCr444 BT.2020 (10 bit LSBZ)"},
    {56, "RGBA (Alpha)"},
    {57, "BMR (10 bits)"},
    {58, "BMR (12 bits, big endian)"},
    {59, "BMR (12 bits)"},
    {60, "BMR (10 bits, big endian)"},
};

const TextRow kComponentTypeRows[] = {
    {0, "import from host"},
    {1, "import from device"},
    {2, "RAW import from host"},
    {3, "RAW import from device"},
    {4, "SDI import from host"},
    {5, "SDI import from device"},
    {6, "export to host"},
    {7, "export to device"},
    {8, "RAW export to host"},
    {9, "RAW export to device"},
    {10, "SDI export to host"},
    {11, "SDI export to device"},
    {12, "JPEG encoder"},
    {13, "JPEG decoder"},
    {14, "debayer"},
    {15, "resize"},
    {16, "filter"},
    {17, "crop"},
    {18, "affine"},
    {19, "surface converter"},
    {20, "denoise"},
};

const TextRow kStatusRows[] = {
    {0, "LUMO_OK"},
    {2, "LUMO_INVALID_DEVICE"},
    {3, "LUMO_INCOMPATIBLE_DEVICE"},
    {4, "LUMO_INSUFFICIENT_DEVICE_MEMORY"},
    {5, "LUMO_INSUFFICIENT_HOST_MEMORY"},
    {6, "LUMO_INVALID_HANDLE"},
    {7, "LUMO_INVALID_VALUE"},
    {8, "LUMO_UNAPPLICABLE_OPERATION"},
    {9, "LUMO_INVALID_SIZE"},
    {10, "LUMO_UNALIGNED_DATA"},
    {11, "LUMO_INVALID_TABLE"},
    {12, "LUMO_BITSTREAM_CORRUPT"},
    {13, "LUMO_EXECUTION_FAILURE"},
    {14, "LUMO_INTERNAL_ERROR"},
    {15, "LUMO_UNSUPPORTED_SURFACE"},
    {16, "LUMO_IO_ERROR"},
    {17, "LUMO_INVALID_FORMAT"},
    {18, "LUMO_UNSUPPORTED_FORMAT"},
    {21, "LUMO_TIMEOUT"},
};

const NppRow kNppRows[] = {
    {0, "NPP_INTER_LINEAR", 2},          {1, "NPP_INTER_CUBIC", 4},
    {2, "NPP_INTER_CUBIC2P_BSPLINE", 5}, {3, "NPP_INTER_CUBIC2P_CATMULLROM", 6},
    {4, "NPP_INTER_CUBIC2P_B05C03", 7},  {5, "NPP_INTER_SUPER", 8},
    {6, "NPP_INTER_LANCZOS", 16},
};

// Checks the table's values and that every other value from -3 to the table's end + 3 gives
// `other`.
template <class E, size_t N>
void ExpectTexts(const TextRow (&rows)[N], const char* other = "Other") {
    std::set<int> listed;
    int last = 0;
    for (const TextRow& row : rows) {
        EXPECT_STREQ(EnumToString(static_cast<E>(row.value)), row.text) << "value " << row.value;
        listed.insert(row.value);
        last = std::max(last, row.value);
    }
    for (int v = -3; v <= last + 3; ++v) {
        if (listed.count(v) == 0) {
            EXPECT_STREQ(EnumToString(static_cast<E>(v)), other) << "value " << v;
        }
    }
}

TEST(EnumTexts, StatusTextsAndLowerCaseOther) {
    ExpectTexts<lumoStatus_t>(kStatusRows, "other");
    EXPECT_STREQ(EnumToString(LUMO_UNKNOWN_ERROR), "other");
    EXPECT_STREQ(EnumToString(LUMO_INSUFFICIENT_DRIVER), "other");
    EXPECT_STREQ(EnumToString(static_cast<lumoStatus_t>(19)), "other");
}

TEST(EnumTexts, SurfaceFormats) {
    ExpectTexts<lumoSurfaceFormat_t>(kSurfaceFormatRows);
    EXPECT_STREQ(EnumToString(LUMO_BGRX8), "Other");
    EXPECT_STREQ(EnumToString(LUMO_RGB16_PLANAR), "Other");
}

TEST(EnumTexts, SmallEnumerations) {
    ExpectTexts<lumoBayerPattern_t>(kBayerPatternRows);
    ExpectTexts<lumoDebayerType_t>(kDebayerTypeRows);
    ExpectTexts<lumoBinningMode_t>(kBinningModeRows);
    ExpectTexts<lumoConvertType_t>(kConvertTypeRows);
    ExpectTexts<lumoRawFormat_t>(kRawFormatRows);
    ExpectTexts<lumoJpegFormat_t>(kJpegFormatRows);
    ExpectTexts<lumoChannelType_t>(kChannelTypeRows);
    ExpectTexts<lumoResizeType_t>(kResizeTypeRows);
    ExpectTexts<lumoColorSaturationOperationType_t>(kColorSaturationOperationTypeRows);
    ExpectTexts<lumoHistogramType_t>(kHistogramTypeRows);
    ExpectTexts<lumoHDRImportType_t>(kHDRImportTypeRows);
    ExpectTexts<lumoHDRBuilderFormat_t>(kHDRBuilderFormatRows);
    ExpectTexts<lumoHDRImageExposure_t>(kHDRImageExposureRows);
    ExpectTexts<lumoDenoiseThresholdFunctionType_t>(kDenoiseThresholdFunctionTypeRows);
    ExpectTexts<lumoWaveletType_t>(kWaveletTypeRows);
}

TEST(EnumTexts, AffineSingleFlagsOnly) {
    ExpectTexts<lumoAffineTransformations_t>(kAffineTransformationsRows);
    for (int v : {3, 5, 16, 64, 1 | 32, 127})
        EXPECT_STREQ(EnumToString(static_cast<lumoAffineTransformations_t>(v)), "Other") << v;
}

TEST(EnumTexts, ComponentFilterAndSdiTables) {
    ExpectTexts<lumoComponentType_t>(kComponentTypeRows);
    ExpectTexts<lumoImageFilterType_t>(kImageFilterTypeRows);
    ExpectTexts<lumoSDIFormat_t>(kSDIFormatRows);
    EXPECT_STREQ(EnumToString(LUMO_FLAT_FIELD_CORRECTION), "Other");
    EXPECT_STREQ(EnumToString(LUMO_HIGHLIGHT_RECOVERY), "Highlight recovery");
    EXPECT_STREQ(EnumToString(LUMO_CRYCBY422_10_BIT_PACKED_BT_2020), "CrYCbY422 (10 bit, packed, BT.2020)");
}

TEST(EnumTexts, NppInterpolationTextsAndModes) {
    for (const NppRow& row : kNppRows) {
        const auto value = static_cast<lumoNPPImageInterpolation_t>(row.value);
        EXPECT_STREQ(EnumToString(value), row.text);
        EXPECT_EQ(ConvertInterpolationType(value), row.mode);
    }
    for (int v : {-100, -1, 7, 8, 1000}) {
        const auto value = static_cast<lumoNPPImageInterpolation_t>(v);
        EXPECT_STREQ(EnumToString(value), "Other") << v;
        EXPECT_EQ(ConvertInterpolationType(value), 16) << v;
    }
}

// Identifiers of display-text enumerations are the text in capitals with every run of other
// characters one underscore.
TEST(EnumTexts, IdentifiersFollowTheTexts) {
    struct Id {
        int value;
        int expected;
    };
    const Id ids[] = {{LUMO_LUT_16_16_FULL_RANGE_COLOR, 26},
                      {LUMO_BAD_PIXEL_CORRECTION_5X5, 41},
                      {LUMO_GAUSSIAN_BLUR, 43},
                      {LUMO_NLM_DENOISER, 46},
                      {LUMO_YCBCR420_BT_601_10_BIT_LSBZ_FULL_RANGE, 16},
                      {LUMO_BMR_12_BITS_BIG_ENDIAN, 58},
                      {LUMO_RGBA_ALPHA, 56},
                      {LUMO_SURFACE_CONVERTER, 19},
                      {LUMO_RAW_EXPORT_TO_DEVICE, 9},
                      {LUMO_BINNING_8X8, 7},
                      {LUMO_RGB16_PLANAR, 14},
                      {LUMO_INSUFFICIENT_DRIVER, 24}};
    for (const Id& id : ids) EXPECT_EQ(id.value, id.expected);
}

}  // namespace
