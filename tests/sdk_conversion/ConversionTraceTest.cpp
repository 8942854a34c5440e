// ConversionTraceTest.cpp - trace lines of the converter and SDI families: headers, argument
// lines, the written size of an export, and the messages that name each refusal
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConversionTestSupport.h"

using convtest::SourceSurface;

namespace {

class ConversionTrace : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lumoTraceCreate(dir_.File("trace.txt").c_str()), LUMO_OK); }
    void TearDown() override { lumoTraceClose(); }
    std::string Read() {
        EXPECT_EQ(lumoTraceClose(), LUMO_OK);
        std::ifstream in(dir_.File("trace.txt"));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    testsupport::TempDir dir_;
};

// Each expected line appears, in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << text;
        at = found + line.size();
    }
}

}  // namespace

TEST_F(ConversionTrace, SurfaceConverterRefusalsNameTheirCause) {
    SourceSurface gray(LUMO_I8, 16, 8), gray12(LUMO_I12, 16, 8);
    lumoSurfaceConverterHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    uint32_t pattern0 = 0;
    EXPECT_EQ(lumoSurfaceConverterCreate(&h, LUMO_BAYER_TO_RGB, &pattern0, 16, 8, gray.get(), &dst),
              LUMO_INVALID_FORMAT);
    EXPECT_EQ(lumoSurfaceConverterCreate(&h, LUMO_SELECT_CHANNEL, nullptr, 16, 8, gray.get(), &dst),
              LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(lumoSurfaceConverterCreate(&h, LUMO_BIT_DEPTH_CONVERTER, nullptr, 16, 8, gray.get(), &dst),
              LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoSurfaceConverterCreate(&h, LUMO_GRAY_TO_GRAY_RGB, nullptr, 65536, 8, gray.get(), &dst),
              LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSurfaceConverterCreate(&h, LUMO_GRAY_TO_GRAY_RGB, nullptr, 15, 8, gray.get(), &dst),
              LUMO_INVALID_VALUE);
    ASSERT_EQ(lumoSurfaceConverterCreate(&h, LUMO_GRAY_TO_GRAY_RGB, nullptr, 16, 8, gray.get(), &dst), LUMO_OK);
    EXPECT_EQ(lumoSurfaceConverterTransform(h, nullptr, 17, 8), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSurfaceConverterChangeSrcBuffer(h, gray12.get()), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(lumoSurfaceConverterDestroy(h), LUMO_OK);
    ExpectInOrder(Read(),
                  {
                      "SurfaceConverter. Create\n\tmax width: 16\n\tmax height: 8\n\tsurface converter type: 4\n",
                      "\tstatic surface converter parameters: 0x",
                      "\tsource buffer:\n",
                      "Wrong bayer pattern\n",
                      "Status: ",
                      "Unsupported surface format: I8",
                      "Static Parameters have not to be NULL",
                      "MaxWidth exceeds max component width",
                      "Input width does not match surface width",
                      "SurfaceConverter. Create",
                      "\thandle: 0x",
                      "\tdestination buffer:\n",
                      "\t\tsurface format: 5\n",
                      "SurfaceConverter. Transform\n\thandle: 0x",
                      "\tsurface converter parameters: 0x",
                      "\twidth: 17\n",
                      "Input width does not match surface width",
                      "SurfaceConverter. Change source buffer",
                      "Unsupported surface format: I12",
                      "SurfaceConverter. Destroy",
                      "SurfaceConverter. Destroyed.",
                  });
}

TEST_F(ConversionTrace, SdiExportLinesAndMessages) {
    SourceSurface rgb(LUMO_RGB8, 8, 4), odd(LUMO_RGB8, 7, 4), planar(LUMO_RGB12_PLANAR, 8, 4);
    lumoSDIExportToHostHandle_t h = nullptr;
    EXPECT_EQ(lumoSDIExportToHostCreate(&h, LUMO_NV12_BT_601, nullptr, 7, 4, odd.get()), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSDIExportToHostCreate(&h, LUMO_NV12_BT_601, nullptr, 8, 2, rgb.get()), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSDIExportToHostCreate(&h, LUMO_P010_BT_709, nullptr, 8, 4, rgb.get()), LUMO_UNSUPPORTED_SURFACE);
    ASSERT_EQ(lumoSDIExportToHostCreate(&h, LUMO_NV12_BT_601, nullptr, 8, 4, rgb.get()), LUMO_OK);
    std::vector<uint8_t> out(64);
    unsigned w = 0, ht = 0;
    rgb.Load(std::vector<uint16_t>(8 * 4 * 3, 9), 8, 4);
    EXPECT_EQ(lumoSDIExportToHostCopy(h, out.data(), &w, &ht), LUMO_OK);
    lumoChannelDescription_t y{out.data(), 0, 7, 0}, u{out.data(), 0, 8, 0}, v{out.data(), 0, 8, 0};
    EXPECT_EQ(lumoSDIExportToHostCopy3(h, &y, &u, &v), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSDIExportToHostDestroy(h), LUMO_OK);
    lumoSDIExportToDeviceHandle_t dh = nullptr;
    ASSERT_EQ(lumoSDIExportToDeviceCreate(&dh, LUMO_YCBCR420_BT_709, nullptr, 8, 4, rgb.get()), LUMO_OK);
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 256), cudaSuccess);
    uint8_t* d = static_cast<uint8_t*>(device);
    lumoChannelDescription_t dy{d, 0, 8, 0}, du{d + 64, 0, 4, 0}, dv{d + 128, 0, 8, 0};
    EXPECT_EQ(lumoSDIExportToDeviceCopy3(dh, &dy, &du, &dv), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSDIExportToDeviceDestroy(dh), LUMO_OK);
    cudaFree(device);
    ExpectInOrder(Read(),
                  {
                      "SDI Export to host. Create\n\tSDI format: NV12 BT.601\n\tmax width: 7\n\tmax height: 4\n",
                      "Unsupported image width. Image width has to be aligned on 2",
                      "Input maxHeight does not match surface maxHeight",
                      "Unsupported surface format: RGB8",
                      "SDI Export to host. Create",
                      "\thandle: 0x",
                      "SDI Export to host. Copy\n\thandle: 0x",
                      "\tdestination pointer: 0x",
                      "\twidth: 8\n\theight: 4\n",
                      "SDI Export to host. Copy\n\thandle: 0x",
                      "\tdestination Y:",
                      "Destination pitch less than minimal required",
                      "SDI Export to host. Destroy",
                      "SDI Export to host. Destroyed.",
                      "SDI Export to Device. Create\n\tSDI format: YCbCr420 BT.709",
                      "SDI Export to device. Copy\n\thandle: 0x",
                      "Destination pitches in buffer mismatch",
                      "SDI Export to Device. Destroyed.",
                  });
}
