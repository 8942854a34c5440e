// EnumToString.cpp - display texts of the SDK's enumerations, as the trace shows them
#include "core/EnumToString.h"

namespace {

// The status overload recognises the fallback by this pointer's address, so Lookup has to return
// kOther itself and not another literal spelled the same.
constexpr const char* kOther = "Other";

// Text of `value` in a table indexed by value; a missing entry or a value outside the table
// gives "Other".
template <size_t N>
const char* Lookup(const char* const (&table)[N], int value) {
    // The range tests stand before the table read, and short-circuiting keeps an out-of-range
    // value from indexing the array. N comes from the initialiser, so a table's length sets its
    // own limit. With kResizeTexts (N = 2), 1 gives "lanczos", 0 reads a null entry and gives
    // "Other", and 2 gives "Other" without touching the table.
    if (value < 0 || static_cast<size_t>(value) >= N || table[value] == nullptr) return kOther;
    return table[value];
}

// The position in the list is the status value, so the null entries at 1, 19 and 20 are
// placeholders that keep later texts in place. Counting from 0, LUMO_INVALID_VALUE lands on 7,
// LUMO_INVALID_SIZE on 9 and LUMO_TIMEOUT on 21. Removing a placeholder would shift the name of
// each status after it.
constexpr const char* kStatusTexts[] = {
    "LUMO_OK",
    nullptr,
    "LUMO_INVALID_DEVICE",
    "LUMO_INCOMPATIBLE_DEVICE",
    "LUMO_INSUFFICIENT_DEVICE_MEMORY",
    "LUMO_INSUFFICIENT_HOST_MEMORY",
    "LUMO_INVALID_HANDLE",
    "LUMO_INVALID_VALUE",
    "LUMO_UNAPPLICABLE_OPERATION",
    "LUMO_INVALID_SIZE",
    "LUMO_UNALIGNED_DATA",
    "LUMO_INVALID_TABLE",
    "LUMO_BITSTREAM_CORRUPT",
    "LUMO_EXECUTION_FAILURE",
    "LUMO_INTERNAL_ERROR",
    "LUMO_UNSUPPORTED_SURFACE",
    "LUMO_IO_ERROR",
    "LUMO_INVALID_FORMAT",
    "LUMO_UNSUPPORTED_FORMAT",
    nullptr,
    nullptr,
    "LUMO_TIMEOUT",
};

// Entry 9 is a gap that shows as "Other"; it keeps "CrCbY" at 10 and "YCbCr" at 11.
constexpr const char* kSurfaceTexts[] = {"I8",   "I10",   "I12",   "I14",   "I16",   "RGB8",
                                         "BGR8", "RGB12", "RGB16", nullptr, "CrCbY", "YCbCr"};
// Value 0 has a text of its own, so an image without a pattern shows "none" and not "Other".
constexpr const char* kBayerTexts[] = {"none", "RGGB", "BGGR", "GBRG", "GRBG"};
// The five nulls fill 3 to 7, which puts "L7" at 8 and "AMAZE" at 9.
constexpr const char* kDebayerTexts[] = {"DFPD",  "HQLI",  "MG",    nullptr, nullptr,
                                         nullptr, nullptr, nullptr, "L7",    "AMAZE"};
constexpr const char* kBinningTexts[] = {"none", "sum", "average"};
constexpr const char* kConvertTexts[] = {"none", "BGR"};
constexpr const char* kRawTexts[] = {
    "Monochrome 12-bit packed",
    "Monochrome 12-bit packed (PTG specific format)",
    "Monochrome 10-bit packed",
    "Monochrome 10-bit packed (GigE Vision specific format)",
    "Monochrome 12-bit packed (GigE Vision specific format)",
};
constexpr const char* kJpegTexts[] = {"grayscale", "444", "422", "420"};
constexpr const char* kChannelTexts[] = {"R", "G", "B"};
// Value 0 is deliberately null and reads as "Other"; the only named value is 1.
constexpr const char* kResizeTexts[] = {nullptr, "lanczos"};
constexpr const char* kSaturationTexts[] = {"LUMO_OP_REPLACE", "LUMO_OP_ADD", "LUMO_OP_MULTIPLY"};
constexpr const char* kHistogramTexts[] = {"LUMO_HISTOGRAM_COMMON", "LUMO_HISTOGRAM_BAYER", "LUMO_HISTOGRAM_BAYER_G1G2",
                                           "LUMO_HISTOGRAM_PARADE"};
constexpr const char* kHdrImportTexts[] = {"16 bits", "32 bits"};
// With a single entry, 0 is the only value that has a text; 1 already falls outside the table.
constexpr const char* kHdrBuilderTexts[] = {"gray 3x12"};
constexpr const char* kHdrExposureTexts[] = {"exposure x1", "exposure x4", "exposure x16"};
// "Unknown" is a regular entry for value 0, distinct from the "Other" given to a value past 3.
constexpr const char* kThresholdTexts[] = {"Unknown", "Hard", "Soft", "Garrote"};
constexpr const char* kWaveletTexts[] = {"CDF 9/7", "CDF 5/3"};

// The trailing numbers are the enumeration values and must stay equal to the positions, so a new
// text goes in at its own value and not where it reads best. The nulls at 43 and 44 hold
// "Highlight recovery" at 45. The null at 46 gives the same "Other" that 47 gets from the range
// test.
constexpr const char* kFilterTexts[] = {
    nullptr,  // 0
    "Gaussian Sharpen",  // 1
    "LUT 8->8",  // 2
    "LUT 8->8 color",  // 3
    "LUT 8->12",  // 4
    "LUT 8->12 color",  // 5
    "LUT 8->16",  // 6
    "LUT 8->16 color",  // 7
    "LUT 8->16 bayer",  // 8
    "LUT 10->16",  // 9
    "LUT 10->16 bayer",  // 10
    "LUT 12->8",  // 11
    "LUT 12->8 color",  // 12
    "LUT 12->12",  // 13
    "LUT 12->12 color",  // 14
    "LUT 12->16",  // 15
    "LUT 12->16 color",  // 16
    "LUT 12->16 bayer",  // 17
    "LUT 14->16",  // 18
    "LUT 14->16 bayer",  // 19
    "LUT 16->16",  // 20
    "LUT 16->16 color",  // 21
    "LUT 16->8",  // 22
    "LUT 16->8 color",  // 23
    "LUT 16->16 bayer",  // 24
    "LUT 16->16 (full range)",  // 25
    "LUT 16->16 (full range, color)",  // 26
    "LUT 16->16 (full range, bayer)",  // 27
    "HSV 3D LUT",  // 28
    "RGB 3D LUT",  // 29
    "Tone Curve",  // 30
    "SAM",  // 31
    "SAM16",  // 32
    "base color correction",  // 33
    "white balance",  // 34
    "column filter",  // 35
    "color saturation HSL",  // 36
    "color saturation HSV",  // 37
    "Median filter",  // 38
    "Bayer black shift",  // 39
    "Defringe",  // 40
    "Bad Pixel Correction (5x5)",  // 41
    "Binning",  // 42
    nullptr,  // 43
    nullptr,  // 44
    "Highlight recovery",  // 45
    nullptr,  // 46
};

// Most groups of four run BT.601 full range, BT.601, BT.709, BT.2020, but 32 to 35 start with
// BT.2020 and then go on with the two BT.601 forms and BT.709. A text therefore can't be worked
// out from the value modulo 4; 32 modulo 4 is 0, yet it is BT.2020. From 56 on the entries follow
// no such grouping.
constexpr const char* kSdiTexts[] = {
    "YV12 BT.601 (full range)",  // 0
    "YV12 BT.601",  // 1
    "YV12 BT.709",  // 2
    "YV12 BT.2020",  // 3
    "NV12 BT.601 (full range)",  // 4
    "NV12 BT.601",  // 5
    "NV12 BT.709",  // 6
    "NV12 BT.2020",  // 7
    "P010 BT.601 (full range)",  // 8
    "P010 BT.601",  // 9
    "P010 BT.709",  // 10
    "P010 BT.2020",  // 11
    "YCbCr420 BT.601 (full range)",  // 12
    "YCbCr420 BT.601",  // 13
    "YCbCr420 BT.709",  // 14
    "YCbCr420 BT.2020",  // 15
    "YCbCr420 BT.601 (10 bit LSBZ, full range)",  // 16
    "YCbCr420 BT.601 (10 bit LSBZ)",  // 17
    "YCbCr420 BT.709 (10 bit LSBZ)",  // 18
    "YCbCr420 BT.2020 (10 bit LSBZ)",  // 19
    "YCbCr420 BT.601 (10 bit MSBZ, full range)",  // 20
    "YCbCr420 BT.601 (10 bit MSBZ)",  // 21
    "YCbCr420 BT.709 (10 bit MSBZ)",  // 22
    "YCbCr420 BT.2020 (10 bit MSBZ)",  // 23
    "CbYCrY422 BT.601 (full range)",  // 24
    "CbYCrY422 BT.601",  // 25
    "CbYCrY422 BT.709",  // 26
    "CbYCrY422 BT.2020",  // 27
    "CrYCbY422 BT.601 (full range)",  // 28
    "CrYCbY422 BT.601",  // 29
    "CrYCbY422 BT.709",  // 30
    "CrYCbY422 BT.2020",  // 31
    "CrYCbY422 (10 bit, packed, BT.2020)",  // 32
    "CrYCbY422 BT.601 (10 bit, packed, full range)",  // 33
    "CrYCbY422 (10 bit, packed, BT.601)",  // 34
    "CrYCbY422 (10 bit, packed, BT.709)",  // 35
    "YCbCr422 BT.601 (full range)",  // 36
    "YCbCr422 BT.601",  // 37
    "YCbCr422 BT.709",  // 38
    "YCbCr422 BT.2020",  // 39
    "YCbCr422 BT.601 (10 bit MSBZ, full range)",  // 40
    "YCbCr422 BT.601 (10 bit MSBZ)",  // 41
    "YCbCr422 BT.709 (10 bit MSBZ)",  // 42
    "YCbCr422 BT.2020 (10 bit MSBZ)",  // 43
    "YCbCr422 BT.601 (10 bit LSBZ, full range)",  // 44
    "YCbCr422 BT.601 (10 bit LSBZ)",  // 45
    "YCbCr422 BT.709 (10 bit LSBZ)",  // 46
    "YCbCr422 BT.2020 (10 bit LSBZ)",  // 47
    "YCbCr444 BT.601 (full range)",  // 48
    "YCbCr444 BT.601",  // 49
    "YCbCr444 BT.709",  // 50
    "YCbCr444 BT.2020",  // 51
    "YCbCr444 BT.601 (10 bit LSBZ, full range)",  // 52
    "YCbCr444 BT.601 (10 bit LSBZ)",  // 53
    "YCbCr444 BT.709 (10 bit LSBZ)",  // 54
    "YCbCr444 BT.2020 (10 bit LSBZ)",  // 55
    "RGBA (Alpha)",  // 56
    "BMR (10 bits)",  // 57
    "BMR (12 bits, big endian)",  // 58
    "BMR (12 bits)",  // 59
    "BMR (10 bits, big endian)",  // 60
};

// This table has no gaps: 0 to 20 each have a text, and 21 is the first value to give "Other".
constexpr const char* kComponentTexts[] = {
    "import from host",  // 0
    "import from device",  // 1
    "RAW import from host",  // 2
    "RAW import from device",  // 3
    "SDI import from host",  // 4
    "SDI import from device",  // 5
    "export to host",  // 6
    "export to device",  // 7
    "RAW export to host",  // 8
    "RAW export to device",  // 9
    "SDI export to host",  // 10
    "SDI export to device",  // 11
    "JPEG encoder",  // 12
    "JPEG decoder",  // 13
    "debayer",  // 14
    "resize",  // 15
    "filter",  // 16
    "crop",  // 17
    "affine",  // 18
    "surface converter",  // 19
    "denoise",  // 20
};

}  // namespace

// Lookup's fallback is swapped for a lower-case "other" by comparing pointers, not characters.
// Status 1 hits a null entry, Lookup returns kOther, the addresses match and the result is
// "other"; status 21 returns its table text unchanged.
const char* EnumToString(lumoStatus_t value) {
    const char* text = Lookup(kStatusTexts, static_cast<int>(value));
    return text == kOther ? "other" : text;
}
// In this overload and those below, the argument's enumeration type alone picks the table, so a
// raw integer must be cast to the right enumeration first. The result points to a string literal:
// it stays valid for the whole run and the caller must not free it.
const char* EnumToString(lumoSurfaceFormat_t value) { return Lookup(kSurfaceTexts, value); }
const char* EnumToString(lumoBayerPattern_t value) { return Lookup(kBayerTexts, value); }
const char* EnumToString(lumoDebayerType_t value) { return Lookup(kDebayerTexts, value); }
const char* EnumToString(lumoBinningMode_t value) { return Lookup(kBinningTexts, value); }
const char* EnumToString(lumoConvertType_t value) { return Lookup(kConvertTexts, value); }
const char* EnumToString(lumoRawFormat_t value) { return Lookup(kRawTexts, value); }
const char* EnumToString(lumoJpegFormat_t value) { return Lookup(kJpegTexts, value); }
const char* EnumToString(lumoChannelType_t value) { return Lookup(kChannelTexts, value); }
const char* EnumToString(lumoResizeType_t value) { return Lookup(kResizeTexts, value); }
const char* EnumToString(lumoColorSaturationOperationType_t value) { return Lookup(kSaturationTexts, value); }
const char* EnumToString(lumoHistogramType_t value) { return Lookup(kHistogramTexts, value); }
const char* EnumToString(lumoHDRImportType_t value) { return Lookup(kHdrImportTexts, value); }
const char* EnumToString(lumoHDRBuilderFormat_t value) { return Lookup(kHdrBuilderTexts, value); }
const char* EnumToString(lumoHDRImageExposure_t value) { return Lookup(kHdrExposureTexts, value); }
const char* EnumToString(lumoDenoiseThresholdFunctionType_t value) { return Lookup(kThresholdTexts, value); }
const char* EnumToString(lumoWaveletType_t value) { return Lookup(kWaveletTexts, value); }
const char* EnumToString(lumoComponentType_t value) { return Lookup(kComponentTexts, value); }
const char* EnumToString(lumoImageFilterType_t value) { return Lookup(kFilterTexts, value); }
const char* EnumToString(lumoSDIFormat_t value) { return Lookup(kSdiTexts, value); }

// Single flags only: any combination gives "Other".
const char* EnumToString(lumoAffineTransformations_t value) {
    // The values are bit flags with wide gaps, so a switch serves here instead of a table. Right
    // rotation is 32, not 16: both 16 and 0 end in the default, as does 3, which is flip and flop
    // together.
    switch (static_cast<int>(value)) {
        case 1:
            return "flip";
        case 2:
            return "flop";
        case 4:
            return "rotation 180";
        case 8:
            return "rotation 90 left";
        case 32:
            return "rotation 90 right";
        default:
            return kOther;
    }
}
