// record_trace_test.cpp - trace lines of parameter records and tables, compared line by line
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "core/SdkTrace.h"
#include "lumoSDK.h"

namespace {

// Opens a fresh trace file for one test, hands the calling thread's lines to it and reads it
// back with the "thread id" lines and the empty lines after them dropped.
class RecordTrace : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "record_trace_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);
        trace.FlushStream();  // the product lines
        lumoTraceEnableLUTDump(false);
    }
    void TearDown() override {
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
        for (size_t i = seen_; i < all.size(); ++i) {
            if (all[i].rfind("thread id: ", 0) == 0) {
                ++i;  // the empty line that closes a block
                continue;
            }
            result.push_back(all[i]);
        }
        seen_ = all.size();
        return result;
    }

    // Product lines of the file header are not part of any test.
    void SkipHeader() { Lines(); }

    std::string path_;
    size_t seen_ = 0;
};

// Pointers differ per run: "0x0x7ffd..." becomes "0x<p>", null stays "0x0".
std::string MaskPointers(const std::string& line) {
    static const std::regex pointer("0x[0-9a-f]{4,}");
    return std::regex_replace(line, pointer, "<p>");
}

std::vector<std::string> Masked(std::vector<std::string> lines) {
    for (auto& l : lines) l = MaskPointers(l);
    return lines;
}

TEST_F(RecordTrace, FilterRecords) {
    SkipHeader();
    lumoWhiteBalance_t wb{1.5f, 1.0f, 1.0f, 2.25f, LUMO_BAYER_RGGB};
    trace.Write(&wb);
    lumoBaseColorCorrection_t cc{{1.5f, -0.25f, 0.0f, 64.0f, 0.0f, 1.0f, 0.0f, 0.0f, -0.125f, 0.0f, 1.125f, 0.5f},
                                 {4095, 4000, 3900}};
    trace.Write(&cc);
    lumoBinning_t binning{LUMO_BINNING_SUM, 2u, 2u};
    trace.Write(&binning);
    lumoNlmDenoiser_t nlm{5, 21, 300u};
    trace.Write(&nlm);
    lumoGaussianFilter_t gauss{0.1234};
    trace.Write(&gauss);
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

TEST_F(RecordTrace, DenoiseRecordsAndPointerRecords) {
    SkipHeader();
    lumoDenoiseParameters_t d{};
    d.dwtLevels = 4;
    d.threshold[0] = 0.5f;
    d.threshold[1] = 1.0f;
    d.threshold[2] = 2.0f;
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
    unsigned short grid[4] = {};
    lumoFFC_t ffc{1024, grid};
    trace.Write(&ffc);
    trace.Write(static_cast<const lumoSam16_t*>(nullptr));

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

TEST_F(RecordTrace, ConversionRecords) {
    SkipHeader();
    lumoBitDepthConverter_t bd{12u, true, 8u};
    trace.Write(&bd);
    lumoRgbToGrayscale_t gray{0.299f, 0.587f, 0.114f};
    trace.Write(&gray);
    lumoSelectChannel_t channel{LUMO_CHANNEL_G};
    trace.Write(&channel);
    trace.Write(lumoRgb_t{1, 2, 65535});
    lumoHdrImport_t hdr{12};
    trace.Write(&hdr);
    lumoChannelDescription_t y{nullptr, 1920, 1920, 1080};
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
    lumoJpegExifSection_t none{};
    trace.Write(&none, 0u);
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

    lumoJpegQuantState_t quant{};
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k) quant.table[t].data[k] = static_cast<uint16_t>(t * 100 + k);
    trace.Write(&quant);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[3], "\t\ttable[1]");
    std::string row;
    for (int k = 0; k < 64; ++k) row += "\t" + std::to_string(100 + k);
    EXPECT_EQ(lines[4], row);
}

TEST_F(RecordTrace, TablesOnlyWithTheLutDump) {
    SkipHeader();
    static lumoLut_16_t lut16{};
    trace.Write(&lut16);                                          // dump off: nothing
    trace.Write(static_cast<const lumoLut_16_t*>(nullptr));       // null: always shown
    lumoHsvLut3D_t hsv{36, 8, 16, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, nullptr, nullptr, nullptr};
    trace.Write(&hsv);                                            // descriptions: always
    lumoRGBLut_3D_t rgb{nullptr, nullptr, nullptr, 33};
    trace.Write(&rgb);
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
    ASSERT_EQ(lines.size(), 4098u);
    EXPECT_EQ(lines[1], "\t\tR\tG\tB");
    EXPECT_EQ(lines[2 + 7], "\t\t1 2 250");

    static lumoHdrGray_3x12_t hdr{};
    trace.Write(&hdr);
    lines = Lines();
    ASSERT_EQ(lines.size(), 1u + 1u + 4096u + 1u + 1u + 16384u);
    EXPECT_EQ(lines[1], "\t\tlut12");
    EXPECT_EQ(lines[4098], "");
    EXPECT_EQ(lines[4099], "\t\tlut14");
}

TEST_F(RecordTrace, FlushModeMakesOneBlockPerRecord) {
    SkipHeader();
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

TEST_F(RecordTrace, InactiveTraceWritesNothing) {
    SkipHeader();
    lumoTraceClose();
    lumoWhiteBalance_t wb{1.0f, 1.0f, 1.0f, 1.0f, LUMO_BAYER_RGGB};
    trace.Write(&wb);
    trace.Write(static_cast<const lumoLut_16_t*>(nullptr));
    ASSERT_EQ(lumoTraceCreate(path_.c_str()), LUMO_OK);  // truncates; only the product lines
    seen_ = 0;
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Product Name: ", 0), 0u);
}

}  // namespace
