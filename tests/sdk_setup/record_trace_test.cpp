// record_trace_test.cpp - trace lines of parameter records and tables, compared line by line
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>
#include <unistd.h>

#include <cuda_runtime.h>

#include "core/SdkTrace.h"
#include "lumoSDK.h"

namespace {

// Opens a fresh trace file for one test, hands the calling thread's lines to it and reads it
// back with the "thread id" lines and the empty lines after them dropped.
class RecordTrace : public ::testing::Test {
protected:
    // A failed create is fatal here, so the test body is skipped while TearDown still runs. The
    // LUT dump is switched off explicitly because the switch is set through a free function and is
    // no part of the fixture object, which is new for each test.
    void SetUp() override {
        // Test name plus process id keeps the files apart when several test processes run at the
        // same time and share one temp directory.
        path_ = ::testing::TempDir() + "record_trace_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()) +
                ".txt";
        ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
        // Flushing now closes the product lines as a block of their own, so records written later
        // do not land in the same block and SkipHeader() finds the header already in the file.
        trace.FlushStream();  // the product lines
        lumoTraceEnableLUTDump(false);
    }
    void TearDown() override {
        // Several tests end with the dump still on, so it is reset here. The trace is closed
        // before its file is removed.
        lumoTraceEnableLUTDump(false);
        lumoTraceClose();
        std::remove(path_.c_str());
    }

    // Every line written since the last call.
    std::vector<std::string> Lines() {
        trace.FlushStream();
        std::ifstream in(path_);
        std::vector<std::string> all;
        std::string line;
        while (std::getline(in, line)) all.push_back(line);
        std::vector<std::string> result;
        // A "thread id" line and its successor are both stepped over: one increment here, the
        // other by the loop after continue. Other empty lines are kept, because some records write
        // empty lines as part of their own layout.
        for (size_t i = seen_; i < all.size(); ++i) {
            if (all[i].rfind("thread id: ", 0) == 0) {
                ++i;  // the empty line that closes a block
                continue;
            }
            result.push_back(all[i]);
        }
        // Counts raw lines, dropped ones included, because it is an index into the file and not
        // into the result. Using result.size() would make the next call return old lines again.
        seen_ = all.size();
        return result;
    }

    // Product lines of the file header are not part of any test.
    void SkipHeader() { Lines(); }

    std::string path_;
    // Number of raw file lines already consumed by Lines().
    size_t seen_ = 0;
};

// Pointers differ per run: "0x0x7ffd..." becomes "0x<p>", null stays "0x0".
std::string MaskPointers(const std::string& line) {
    static const std::regex pointer("0x[0-9a-f]{4,}");
    return std::regex_replace(line, pointer, "<p>");
}

// Takes the lines by value and edits that copy, so the result of Lines() can be passed straight
// in.
std::vector<std::string> Masked(std::vector<std::string> lines) {
    for (auto& l : lines) l = MaskPointers(l);
    return lines;
}

// Pins the text of the simple filter records, labels, tabs and colons included. All of them are
// written before a single Lines() call, so the order of the records is compared as well.
TEST_F(RecordTrace, FilterRecords) {
    SkipHeader();
    lumoWhiteBalance_t wb{1.5f, 1.0f, 1.0f, 2.25f, LUMO_BAYER_RGGB};
    trace.Write(&wb);
    // The matrix values come out in three rows of four, the first on the same line as its label.
    // 1.125 is exactly halfway at three significant digits and rounds to the even digit, giving
    // 1.12. The white levels print in full, as integers do; a float 4000 would read 4e+03 at this
    // precision.
    lumoBaseColorCorrection_t cc{{1.5f, -0.25f, 0.0f, 64.0f, 0.0f, 1.0f, 0.0f, 0.0f, -0.125f, 0.0f, 1.125f, 0.5f},
                                 {4095, 4000, 3900}};
    trace.Write(&cc);
    lumoBinning_t binning{LUMO_BINNING_SUM, 2u, 2u};
    trace.Write(&binning);
    lumoNlmDenoiser_t nlm{5, 21, 300u};
    trace.Write(&nlm);
    lumoGaussianFilter_t gauss{0.1234};
    trace.Write(&gauss);
    // At three significant digits 65.5 fits as it is, while 1234.5 has more integer digits than
    // the precision allows and switches to exponent form, 1.23e+03.
    lumoBayerBlackShift_t black{{64.0f, 65.5f, 1234.5f}, LUMO_BAYER_GRBG};
    trace.Write(&black);
    lumoColumnFilter_t column{-3};
    trace.Write(&column);
    const std::vector<std::string> expected = {
        "\tlumoWhiteBalance_t:",
        "\t\tR: 1.5",
        "\t\tG1: 1",
        "\t\tG2: 1",
        "\t\tB: 2.25",
        "\t\tbayer pattern: RGGB",
        "\tlumoBaseColorCorrection_t:",
        "\t\twhite level: 4095 4000 3900",
        "\t\tmatrix: \t\t\t1.5 -0.25 0 64",
        "\t\t\t0 1 0 0",
        "\t\t\t-0.125 0 1.12 0.5",
        "\tlumoBinning_t:",
        "\t\tBinning mode: sum",
        "\t\tBinning factor X: : 2",
        "\t\tBinning factor Y: : 2",
        "\tlumoNlmDenoiser_t:",
        "\t\tblur radius:5",
        "\t\tsearch radius:21",
        "\t\tfilter coefficient:300",
        "\tlumoGaussianFilter_t:",
        "\t\tsigma: 0.123",
        "\tlumoBayerBlackShift_t:",
        "\t\tblack shift coefficients: 64 65.5 1.23e+03",
        "\tbayer pattern: GRBG",
        "\tlumoColumnFilter_t:",
        "\t\tcolumn offset: -3",
    };
    EXPECT_EQ(Lines(), expected);
}

// Covers the denoise records, whose per-level line has its own precision, and records that consist
// of pointers, where null and non-null addresses must look different after masking.
TEST_F(RecordTrace, DenoiseRecordsAndPointerRecords) {
    SkipHeader();
    lumoDenoiseParameters_t d{};
    d.dwtLevels = 4;
    d.threshold[0] = 0.5f;
    d.threshold[1] = 1.0f;
    d.threshold[2] = 2.0f;
    // The three values are chosen for one significant digit: 0.25 is a tie and rounds to the even
    // 0.2, 2 stays 2, and 30 needs two integer digits and so becomes 3e+01.
    for (int level = 0; level < 11; ++level) {
        d.thresholdPerLevel[level][0] = 0.25f;
        d.thresholdPerLevel[level][1] = 2.0f;
        d.thresholdPerLevel[level][2] = 30.0f;
    }
    trace.Write(&d);
    lumoDenoiseStaticParameters_t ds{LUMO_SOFT, LUMO_CDF_5_3};
    trace.Write(&ds);
    lumoSam_t sam{nullptr, nullptr};
    trace.Write(&sam);
    // A real array gives the record a non-null address, which differs per run and is why this test
    // compares masked lines.
    unsigned short grid[4] = {};
    lumoFFC_t ffc{1024, grid};
    trace.Write(&ffc);
    // The cast selects the overload, as a bare nullptr would fit every pointer version of Write. A
    // null record yields one line with its type name and NULL.
    trace.Write(static_cast<const lumoSam16_t*>(nullptr));

    // Builds the per-level texts with a space between values but none before the first. The record
    // puts all three channels on one line, joined by single spaces, so they form one entry of the
    // expected list.
    std::string y = "Thresholds per level Y = ", cb = "Thresholds per level Cb = ", cr = "Thresholds per level Cr = ";
    for (int level = 0; level < 11; ++level) {
        y += (level ? " " : "") + std::string("0.2");
        cb += (level ? " " : "") + std::string("2");
        cr += (level ? " " : "") + std::string("3e+01");
    }
    const std::vector<std::string> expected = {
        "\tlumoDenoiseParameters_t:",
        "\t\tChannels:4",
        "\t\tThreshold:0.5 1 2",
        y + " " + cb + " " + cr,
        "\tlumoDenoiseStaticParameters_t:",
        "\t\tThreshold Function:: Soft",
        "\t\tWavelet:: CDF 5/3",
        "\tlumoSam_t:",
        "\t\tblack shift matrix pointer: 0x0",
        "\t\tcorrection matrix pointer: 0x0",
        "\tlumoFFC_t:",
        "\t\tDivider: 1024",
        "\t\tCorrection matrix pointer: 0x<p>",
        "\tlumoSam16_t: NULL",
    };
    EXPECT_EQ(Masked(Lines()), expected);
}

// No masking is needed here, as the one pointer shown is null. It is printed as a plain 0 without
// the 0x prefix that other records use, and the override flag is printed as 1, not as true.
TEST_F(RecordTrace, ConversionRecords) {
    SkipHeader();
    lumoBitDepthConverter_t bd{12u, true, 8u};
    trace.Write(&bd);
    lumoRgbToGrayscale_t gray{0.299f, 0.587f, 0.114f};
    trace.Write(&gray);
    lumoSelectChannel_t channel{LUMO_CHANNEL_G};
    trace.Write(&channel);
    // This record is passed by value, so unlike its neighbours it has no null form to cover.
    trace.Write(lumoRgb_t{1, 2, 65535});
    lumoHdrImport_t hdr{12};
    trace.Write(&hdr);
    lumoChannelDescription_t y{nullptr, 1920, 1920, 1080};
    // The caller's text takes the place of the type name in the heading, in the null form too.
    // That lets a trace tell several planes of the same type apart.
    trace.Write("source Y", &y);
    trace.Write("source U", static_cast<const lumoChannelDescription_t*>(nullptr));
    const std::vector<std::string> expected = {
        "\tlumoBitDepthConverter_t:",
        "\t\tis override source bits per channel: 1",
        "\t\toverride source bits per channel: 12",
        "\t\ttarget bits per channel: 8",
        "\tlumoRgbToGrayscale_t:",
        "\t\tCoefficient R:: 0.299",
        "\t\tCoefficient G:: 0.587",
        "\t\tCoefficient B:: 0.114",
        "\tlumoSelectChannel_t:",
        "\t\tSelected channel:: G",
        "\tlumoRgb_t:",
        "\t\tR: 1",
        "\t\tG: 2",
        "\t\tB: 65535",
        "\tlumoHdrImport_t:",
        "\t\tLOG offset: 12",
        "\tsource Y:",
        "\t\tdata: 0",
        "\t\twidth: 1920",
        "\t\tpitch: 1920",
        "\t\theight: 1080",
        "\tsource U: NULL",
    };
    EXPECT_EQ(Lines(), expected);
}

TEST_F(RecordTrace, PipelineAndExportRecords) {
    SkipHeader();
    // The stage points at the filter record, but its trace shows just that address; the filter's
    // own fields appear because it is written separately. The size of 16 is a 4-byte enum, 4 bytes
    // of padding and an 8-byte pointer, so the expected text assumes a 64-bit build.
    lumoImageFilterCreate_t filter{LUMO_WHITE_BALANCE, nullptr};
    lumoPipelineParam_t stage{LUMO_FILTER, &filter, sizeof(filter)};
    trace.Write(&stage);
    trace.Write(&filter);
    lumoDebayerTransformParam_t debayer{LUMO_BAYER_BGGR};
    trace.Write(&debayer);
    lumoExportParameters_t ex{LUMO_CONVERT_BGR};
    trace.Write(&ex);
    const std::vector<std::string> expected = {
        "\tlumoPipelineParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\tcomponentType: filter",
        "\t\tparamSize: 16",
        "\t\tparam: 0x<p>",
        "\tlumoImageFilterCreate_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tfilterType: 34",
        "\t\t\tstaticFilterParameters: 0x0",
        "\tlumoDebayerTransformParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tbayerFmt: BGGR",
        "\tlumoExportParameters_t:",
        "\t\tconvert: BGR",
    };
    EXPECT_EQ(Masked(Lines()), expected);
}

TEST_F(RecordTrace, JpegRecords) {
    SkipHeader();
    lumoJfifInfo_t info{};
    info.jpegFmt = LUMO_420;
    info.bytestreamSize = 1000;
    info.width = 1920;
    info.height = 1080;
    info.restartInterval = 8;
    trace.Write(&info);
    // A valid pointer with a count of zero still writes the heading and the count line, which
    // differs from the null form.
    lumoJpegExifSection_t none{};
    trace.Write(&none, 0u);
    // Masks are printed in decimal: 0x010100 is 65536 + 256 = 65792, and 0x020100 is 131072 + 256
    // = 131328.
    lumoJpegScanStruct_t scan{0x010100u, {0x010100u, 0x010100u}, 0x020100u, 3u};
    trace.Write(&scan);
    const std::vector<std::string> expected = {
        "\tlumoJfifInfo_t:",
        "\t\tJPEG format: 420",
        "\t\tbytestream pointer: 0x0",
        "\t\tbytestream size: 1000",
        "\t\twidth: 1920",
        "\t\theight: 1080",
        "\t\trestart interval: 8",
        "\tlumoJpegExifSection_t:",
        "\t\tEXIF count: 0",
        "\tlumoJpegScanStruct_t:",
        "\t\t\tquant table mask: 65792",
        "\t\t\thuffman table mask: 65792 65792",
        "\t\t\tscan channel mask: 131328",
        "\t\t\tscan group mask: 3",
    };
    EXPECT_EQ(Lines(), expected);

    // Table t holds t * 100 + k, so each table has its own range and a swapped table or a shifted
    // entry changes the row.
    lumoJpegQuantState_t quant{};
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k) quant.table[t].data[k] = static_cast<uint16_t>(t * 100 + k);
    trace.Write(&quant);
    const auto lines = Lines();
    // One heading, then a name line and a row line for each of the four tables: 1 + 4 * 2 = 9.
    // Table 1 therefore has its name at index 3 and its 64 values at index 4, each value with a
    // tab in front.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[3], "\t\ttable[1]");
    std::string row;
    for (int k = 0; k < 64; ++k) row += "\t" + std::to_string(100 + k);
    EXPECT_EQ(lines[4], row);
}

// Separates what the dump switch controls from what it does not: table contents depend on it,
// while null lines and the descriptions of 3D tables are written either way.
TEST_F(RecordTrace, TablesOnlyWithTheLutDump) {
    SkipHeader();
    static lumoLut_16_t lut16{};
    trace.Write(&lut16);  // dump off: nothing
    trace.Write(static_cast<const lumoLut_16_t*>(nullptr));  // null: always shown
    lumoHsvLut3D_t hsv{36, 8, 16, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, nullptr, nullptr, nullptr};
    trace.Write(&hsv);  // descriptions: always
    lumoRGBLut_3D_t rgb{nullptr, nullptr, nullptr, 33};
    trace.Write(&rgb);
    // 33 * 4 = 132 is passed as both pitch and row size of the source, so the text "132 x 33 @
    // 132" is row size, rows and pitch. In the size line the number after @ is the depth, 33.
    cudaMemcpy3DParms copy{};
    copy.srcPtr = make_cudaPitchedPtr(nullptr, 33 * 4, 33 * 4, 33);
    copy.extent = make_cudaExtent(33 * 4, 33, 33);
    trace.Write(&copy);
    const std::vector<std::string> expected = {
        "\tlumoLut_16_t: NULL",
        "\tlumoHsvLut3D_t:",
        "\t\tdimH: 36",
        "\t\toperationH: LUMO_OP_ADD",
        "\t\tdimS: 8",
        "\t\toperationS: LUMO_OP_MULTIPLY",
        "\t\tdimV: 16",
        "\t\toperationV: LUMO_OP_MULTIPLY",
        "\tlumoRGBLut_3D_t:",
        "\t\tsize1D: 33",
        "\tcudaMemcpy3DParms:",
        "\t\tsource pointer: 132 x 33 @ 132",
        "\t\tsize: 132 x 33 @ 33",
    };
    EXPECT_EQ(Lines(), expected);

    ASSERT_EQ(lumoTraceEnableLUTDump(true), LUMO_OK);
    lumoLut_8_t lut8{};
    for (int i = 0; i < 256; ++i) lut8.lut[i] = static_cast<unsigned char>(255 - i);
    trace.Write(&lut8);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_EQ(lines[0], "\tlumoLut_8_t:");
    EXPECT_EQ(lines[1], "\t\t255");
    EXPECT_EQ(lines[246], "\t\t10");  // a number, never a raw byte

    static lumoLut_12_8_C_t lutC{};
    lutC.lutR[7] = 1;
    lutC.lutG[7] = 2;
    lutC.lutB[7] = 250;
    trace.Write(&lutC);
    lines = Lines();
    // Heading, column titles and 4096 entries make 4098 lines, so entry n is found at index 2 + n.
    ASSERT_EQ(lines.size(), 4098u);
    EXPECT_EQ(lines[1], "\t\tR\tG\tB");
    EXPECT_EQ(lines[2 + 7], "\t\t1 2 250");

    static lumoHdrGray_3x12_t hdr{};
    trace.Write(&hdr);
    lines = Lines();
    // The first table has its title at index 1 and its entries at 2 to 4097. The empty separator
    // follows at 4098, the second title at 4099, and then 16384 entries.
    ASSERT_EQ(lines.size(), 1u + 1u + 4096u + 1u + 1u + 16384u);
    EXPECT_EQ(lines[1], "\t\tlut12");
    EXPECT_EQ(lines[4098], "");
    EXPECT_EQ(lines[4099], "\t\tlut14");
}

TEST_F(RecordTrace, FlushModeMakesOneBlockPerRecord) {
    SkipHeader();
    // TearDown resets just the LUT dump, so this test has to switch flushing off again itself.
    ASSERT_EQ(lumoTraceEnableFlush(true), LUMO_OK);
    lumoWhiteBalance_t wb{1.0f, 1.0f, 1.0f, 1.0f, LUMO_BAYER_RGGB};
    trace.Write(&wb);
    trace.Write(&wb);
    ASSERT_EQ(lumoTraceEnableFlush(false), LUMO_OK);
    // Read the raw file: each record is one block closed by its own "thread id" line.
    std::ifstream in(path_);
    std::string line;
    int blocks = 0;
    int wbHeads = 0;
    while (std::getline(in, line)) {
        if (line.rfind("thread id: ", 0) == 0) ++blocks;
        if (line == "\tlumoWhiteBalance_t:") ++wbHeads;
    }
    EXPECT_EQ(wbHeads, 2);
    EXPECT_EQ(blocks, 3);  // the product lines, then one block per record
}

// Writes to a closed trace and then opens a new one. Had the closed trace kept the lines in a
// buffer, they would turn up after the product lines and the count of two would fail.
TEST_F(RecordTrace, InactiveTraceWritesNothing) {
    SkipHeader();
    lumoTraceClose();
    lumoWhiteBalance_t wb{1.0f, 1.0f, 1.0f, 1.0f, LUMO_BAYER_RGGB};
    trace.Write(&wb);
    trace.Write(static_cast<const lumoLut_16_t*>(nullptr));
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);  // truncates; only the product lines
    // The recreated file starts over at its first line, so the old count would make Lines() skip
    // the product lines.
    seen_ = 0;
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Product Name: ", 0), 0u);
}

// Huffman tables: per table its name line, a "bucket" line, 16 counts, an empty line, an
// "alphabet" line and 256 symbols; an empty line after the two tables of each class.
TEST_F(RecordTrace, HuffmanTablesLineByLine) {
    SkipHeader();
    static lumoJpegHuffmanState_t huffman{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            // The largest bucket count is 100 + 20 + 15 = 135, which fits a byte. The alphabet can
            // go below zero: with k = 255 and i = j = 1 it is -2, stored as 254, which the & 0xFF
            // in the expected text reproduces.
            for (int k = 0; k < 16; ++k) huffman.table[i][j].bucket[k] = static_cast<uint8_t>(i * 100 + j * 20 + k);
            for (int k = 0; k < 256; ++k) huffman.table[i][j].alphabet[k] = static_cast<uint8_t>(255 - k - i - j);
        }
    trace.Write(&huffman);
    std::vector<std::string> expected = {"\tlumoJpegHuffmanState_t:"};
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            expected.push_back("\t\ttable[" + std::to_string(i) + "][" + std::to_string(j) + "]");
            expected.push_back("\t\t\tbucket: ");
            for (int k = 0; k < 16; ++k) expected.push_back("\t" + std::to_string(i * 100 + j * 20 + k));
            expected.push_back("");
            expected.push_back("\t\t\talphabet");
            for (int k = 0; k < 256; ++k) expected.push_back("\t" + std::to_string((255 - k - i - j) & 0xFF));
        }
        expected.push_back("");
    }
    EXPECT_EQ(Lines(), expected);
}

// EXIF sections: the count, then one line per section; JFIF records of both layouts share
// their line shapes under their own type names.
TEST_F(RecordTrace, ExifSectionsAndBothJfifLayouts) {
    SkipHeader();
    unsigned char payload[4] = {};
    // The codes are expected in decimal, 0xFFE1 as 65505. The second section has a null pointer
    // and a length of -1, which shows that the length is printed signed and that such a section
    // still gets its line.
    lumoJpegExifSection_t sections[2]{};
    sections[0].code = 0xFFE1;
    sections[0].data = payload;
    sections[0].length = 4;
    sections[1].code = 0xFFE2;
    sections[1].data = nullptr;
    sections[1].length = -1;
    trace.Write(sections, 2u);
    // The null form wins over the count: 3 is passed, yet neither a count line nor section lines
    // appear.
    trace.Write(static_cast<const lumoJpegExifSection_t*>(nullptr), 3u);

    // Zero initialisation leaves the bytestream pointer null, so that line reads 0x0 without
    // masking.
    static lumoJfifInfoAsync_t async{};
    async.jpegFmt = LUMO_GRAYSCALE;
    async.bytestreamSize = 77;
    async.width = 640;
    async.height = 480;
    async.restartInterval = 0;
    trace.Write(&async);
    trace.Write(static_cast<const lumoJfifInfo_t*>(nullptr));
    trace.Write(static_cast<const lumoJfifInfoAsync_t*>(nullptr));
    const std::vector<std::string> expected = {
        "\tlumoJpegExifSection_t:",
        "\t\tEXIF count: 2",
        "\t\t\tEXIF[0]: code = 65505, length = 4, data pointer = 0x<p>",
        "\t\t\tEXIF[1]: code = 65506, length = -1, data pointer = 0x0",
        "\tlumoJpegExifSection_t: NULL",
        "\tlumoJfifInfoAsync_t:",
        "\t\tJPEG format: grayscale",
        "\t\tbytestream pointer: 0x0",
        "\t\tbytestream size: 77",
        "\t\twidth: 640",
        "\t\theight: 480",
        "\t\trestart interval: 0",
        "\tlumoJfifInfo_t: NULL",
        "\tlumoJfifInfoAsync_t: NULL",
    };
    EXPECT_EQ(Masked(Lines()), expected);
}

// The stage records not covered above: numbers where the record shows a number, texts where
// it shows a text, true/false for its flags, and each one's own null line.
TEST_F(RecordTrace, RemainingStageRecords) {
    SkipHeader();
    // Supplies a non-null address for the table pointer; the trace shows the address and not the
    // content.
    int table = 0;
    lumoJpegEncodeParam_t jpeg{90u, true, false, &table, nullptr, nullptr};
    trace.Write(&jpeg);
    // Debayer type, raw format and SDI format are printed as enum numbers, here 6, 3 and 4.
    // Reordering those enums or inserting a value ahead of these changes the expected text.
    lumoDebayerCreateParam_t debayer{LUMO_BINNING_4X4};
    trace.Write(&debayer);
    lumoRawImportCreateParam_t raw{LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT, nullptr};
    trace.Write(&raw);
    lumoRawImportTransformParam_t rawPitch{3672u};
    trace.Write(&rawPitch);
    lumoSDIExportToCreateParam_t sdi{LUMO_NV12_BT_601_FULL_RANGE, nullptr};
    trace.Write(&sdi);
    const std::vector<std::string> expected = {
        "\tlumoJpegEncodeParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tquality: 90",
        "\t\t\tasync: true",
        "\t\t\tisCustomeQuantTable: false",
        "\t\t\tquantTable: 0x<p>",
        "\t\t\tjfifInfo: 0x0",
        "\t\t\tjfifInfoAsync: 0x0",
        "\tlumoDebayerCreateParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tdebayerType: 6",
        "\tlumoRawImportCreateParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\trawFmt: 3",
        "\t\t\tstaticParameters: 0x0",
        "\tlumoRawImportTransformParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tpitch: 3672",
        "\tlumoSDIExportToCreateParam_t:",
        "\t\tpointer: 0x<p>",
        "\t\t\tsdiFmt: 4",
        "\t\t\tstaticParameters: 0x0",
    };
    EXPECT_EQ(Masked(Lines()), expected);
}

// Every record writer's null form names its own type, with the LUT dump off and on.
TEST_F(RecordTrace, NullRecordsNameTheirType) {
    SkipHeader();
    // Write is overloaded per type and resolved at compile time, so each case wraps its own call
    // in a function that the loop can run.
    struct Case {
        const char* type;
        std::function<void()> write;
    };
// The name text and the cast come from the same macro argument, so a case cannot pair one type's
// name with another type's overload. A new record type needs one line in the list.
#define NULL_CASE(Type)                                     \
    Case {                                                  \
#Type, [] {                                         \
            trace.Write(static_cast<const Type*>(nullptr)); \
        }                                                   \
    }
    const std::vector<Case> cases = {
        NULL_CASE(lumoPipelineParam_t),
        NULL_CASE(lumoJpegEncodeParam_t),
        NULL_CASE(lumoDebayerCreateParam_t),
        NULL_CASE(lumoDebayerTransformParam_t),
        NULL_CASE(lumoRawImportCreateParam_t),
        NULL_CASE(lumoRawImportTransformParam_t),
        NULL_CASE(lumoImageFilterCreate_t),
        NULL_CASE(lumoSDIExportToCreateParam_t),
        NULL_CASE(lumoExportParameters_t),
        NULL_CASE(lumoGaussianFilter_t),
        NULL_CASE(lumoColumnFilter_t),
        NULL_CASE(lumoNlmDenoiser_t),
        NULL_CASE(lumoSam_t),
        NULL_CASE(lumoSam16_t),
        NULL_CASE(lumoBayerBlackShift_t),
        NULL_CASE(lumoBaseColorCorrection_t),
        NULL_CASE(lumoWhiteBalance_t),
        NULL_CASE(lumoBinning_t),
        NULL_CASE(lumoFFC_t),
        NULL_CASE(lumoDenoiseParameters_t),
        NULL_CASE(lumoDenoiseStaticParameters_t),
        NULL_CASE(lumoJpegQuantState_t),
        NULL_CASE(lumoJpegHuffmanState_t),
        NULL_CASE(lumoJpegScanStruct_t),
        NULL_CASE(lumoJfifInfo_t),
        NULL_CASE(lumoJfifInfoAsync_t),
        NULL_CASE(lumoRgbToGrayscale_t),
        NULL_CASE(lumoBitDepthConverter_t),
        NULL_CASE(lumoSelectChannel_t),
        NULL_CASE(lumoHdrImport_t),
        NULL_CASE(lumoLut_8_t),
        NULL_CASE(lumoLut_8_C_t),
        NULL_CASE(lumoLut_8_16_t),
        NULL_CASE(lumoLut_8_16_C_t),
        NULL_CASE(lumoLut_10_t),
        NULL_CASE(lumoLut_12_8_t),
        NULL_CASE(lumoLut_12_8_C_t),
        NULL_CASE(lumoLut_12_t),
        NULL_CASE(lumoLut_12_C_t),
        NULL_CASE(lumoLut_16_t),
        NULL_CASE(lumoLut_16_C_t),
        NULL_CASE(lumoLut_16_FR_t),
        NULL_CASE(lumoLut_16_FR_C_t),
        NULL_CASE(lumoLut_16_8_t),
        NULL_CASE(lumoLut_16_8_C_t),
        NULL_CASE(lumoColorSaturation_t),
        NULL_CASE(lumoHdrGray_3x12_t),
        NULL_CASE(lumoHsvLut3D_t),
        NULL_CASE(lumoRGBLut_3D_t),
        NULL_CASE(cudaMemcpy3DParms),
    };
#undef NULL_CASE
    // Lines() is called after each write, so every comparison sees one case alone. The
    // expectations are non-fatal, which lets the remaining types run after a mismatch, and the
    // message names the type and the dump state.
    for (bool dump : {false, true}) {
        ASSERT_EQ(lumoTraceEnableLUTDump(dump), LUMO_OK);
        for (const Case& c : cases) {
            c.write();
            EXPECT_EQ(Lines(), std::vector<std::string>{"\t" + std::string(c.type) + ": NULL"})
                << c.type << " dump " << dump;
        }
    }
}

// Every 1D table dumps all of its entries as numbers: a single table one per line, a colour
// record an "R\tG\tB" line and then R, G and B of each index. Entries are filled with values
// that differ per table and index, so a wrong length, table or order shows.
TEST_F(RecordTrace, EveryTableDumpsAllEntries) {
    SkipHeader();
    ASSERT_EQ(lumoTraceEnableLUTDump(true), LUMO_OK);
    struct Case {
        const char* type;
        size_t entries;
        bool colour;
        unsigned mask;  // entry width
        std::function<void()> write;
    };
    // Value of entry i of table t (0 for a single table; R, G, B = 0, 1, 2).
    auto value = [](size_t i, int t, unsigned mask) {
        return static_cast<unsigned>((i * 7 + t * 1000 + 3) & mask);
    };
// The unary plus promotes the entry, so decltype yields a plain integer type instead of a
// reference; the mask has already limited the value to the entry's width. The fill loop runs to N,
// so N must not exceed the array's length, and a smaller N shows up as surplus lines in the dump.
#define SINGLE(Type, N, Mask)                                                                                  \
    Case {                                                                                                     \
#Type, N, false, Mask, [&] {                                                                           \
            static Type lut;                                                                                   \
            for (size_t i = 0; i < N; ++i) lut.lut[i] = static_cast<decltype(+lut.lut[0])>(value(i, 0, Mask)); \
            trace.Write(&lut);                                                                                 \
        }                                                                                                      \
    }
// The largest of these records holds 3 * 65536 = 196608 values, so the table is static and stays
// off the stack. Each expansion is a separate lambda and has its own table.
#define COLOUR(Type, N, Mask)                                                         \
    Case {                                                                            \
#Type, N, true, Mask, [&] {                                                   \
            static Type lut;                                                          \
            for (size_t i = 0; i < N; ++i) {                                          \
                lut.lutR[i] = static_cast<decltype(+lut.lutR[0])>(value(i, 0, Mask)); \
                lut.lutG[i] = static_cast<decltype(+lut.lutG[0])>(value(i, 1, Mask)); \
                lut.lutB[i] = static_cast<decltype(+lut.lutB[0])>(value(i, 2, Mask)); \
            }                                                                         \
            trace.Write(&lut);                                                        \
        }                                                                             \
    }
    // Lengths are written out by hand and not taken from the types, so a changed array size or
    // dump length fails the comparison.
    const std::vector<Case> cases = {
        SINGLE(lumoLut_8_t, 256, 0xFFu),           COLOUR(lumoLut_8_C_t, 256, 0xFFu),
        SINGLE(lumoLut_8_16_t, 256, 0xFFFFu),      COLOUR(lumoLut_8_16_C_t, 256, 0xFFFFu),
        SINGLE(lumoLut_10_t, 1024, 0xFFFFu),       SINGLE(lumoLut_12_8_t, 4096, 0xFFu),
        COLOUR(lumoLut_12_8_C_t, 4096, 0xFFu),     SINGLE(lumoLut_12_t, 4096, 0xFFFFu),
        COLOUR(lumoLut_12_C_t, 4096, 0xFFFFu),     SINGLE(lumoLut_16_t, 16384, 0xFFFFu),
        COLOUR(lumoLut_16_C_t, 16384, 0xFFFFu),    SINGLE(lumoLut_16_FR_t, 65536, 0xFFFFu),
        COLOUR(lumoLut_16_FR_C_t, 65536, 0xFFFFu), SINGLE(lumoLut_16_8_t, 16384, 0xFFu),
        COLOUR(lumoLut_16_8_C_t, 16384, 0xFFu),
    };
#undef SINGLE
#undef COLOUR
    for (const Case& c : cases) {
        c.write();
        const std::vector<std::string> lines = Lines();
        std::vector<std::string> expected = {"\t" + std::string(c.type) + ":"};
        if (c.colour) expected.push_back("\t\tR\tG\tB");
        for (size_t i = 0; i < c.entries; ++i) {
            if (c.colour)
                expected.push_back("\t\t" + std::to_string(value(i, 0, c.mask)) + " " +
                                   std::to_string(value(i, 1, c.mask)) + " " + std::to_string(value(i, 2, c.mask)));
            else
                expected.push_back("\t\t" + std::to_string(value(i, 0, c.mask)));
        }
        // The size is checked on its own to give a readable number. The contents are compared as a
        // bool, since EXPECT_EQ on a mismatch would print vectors of up to tens of thousands of
        // lines.
        EXPECT_EQ(lines.size(), expected.size()) << c.type;
        EXPECT_TRUE(lines == expected) << c.type;
    }
}

// The saturation tables: H, S and L of each index separated by tabs, three significant digits.
TEST_F(RecordTrace, ColorSaturationDump) {
    SkipHeader();
    static lumoColorSaturation_t saturation{};
    // H grows by a third per index, S runs from 1 to just below 2, and L is constant, so the three
    // columns can be told apart.
    for (int i = 0; i < 1024; ++i) {
        saturation.lut[0][i] = static_cast<float>(i) / 3.0f;
        saturation.lut[1][i] = 1.0f + static_cast<float>(i) / 1024.0f;
        saturation.lut[2][i] = -0.5f;
    }
    trace.Write(&saturation);
    EXPECT_TRUE(Lines().empty());  // dump off: a table says nothing

    ASSERT_EQ(lumoTraceEnableLUTDump(true), LUMO_OK);
    trace.Write(&saturation);
    const auto lines = Lines();
    // Heading, column titles and 1024 entries. At three digits 1 + 1/1024 shows as 1, 512/3 =
    // 170.67 as 171, and 1 + 1023/1024 = 1.999 as 2.
    ASSERT_EQ(lines.size(), 1026u);
    EXPECT_EQ(lines[0], "\tlumoColorSaturation_t:");
    EXPECT_EQ(lines[1], "\t\tH\tS\tL");
    EXPECT_EQ(lines[2], "\t\t0\t1\t-0.5");
    EXPECT_EQ(lines[2 + 1], "\t\t0.333\t1\t-0.5");
    EXPECT_EQ(lines[2 + 512], "\t\t171\t1.5\t-0.5");
    EXPECT_EQ(lines[2 + 1023], "\t\t341\t2\t-0.5");
}

// The per-level thresholds are written with one significant digit; the line writers after
// the record are back at three.
TEST_F(RecordTrace, PrecisionReturnsToThreeAfterTheDenoiseRecord) {
    SkipHeader();
    lumoDenoiseParameters_t d{};
    trace.Write(&d);
    // These values expose a precision left at one digit: 0.1234 would read 0.1, 1234.5 would read
    // 1e+03, and the sigma below would read 3.
    trace.Write("float", 0.1234f);
    trace.Write("double", 1234.5);
    lumoGaussianFilter_t gauss{2.71828};
    trace.Write(&gauss);
    const auto lines = Lines();
    // The denoise record takes four lines, at 0 to 3, then come the two single values and the two
    // lines of the Gaussian record.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[4], "\tfloat: 0.123");
    EXPECT_EQ(lines[5], "\tdouble: 1.23e+03");
    EXPECT_EQ(lines[7], "\t\tsigma: 2.72");
}
}  // namespace
