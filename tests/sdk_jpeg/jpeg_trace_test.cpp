// jpeg_trace_test.cpp - what the JPEG functions write to the trace file: headers, argument lines, messages, status
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg_test_support.h"
#include "lumo/lumoJpeg.h"
#include "lumo/lumoTrace.h"

namespace {

// Drives one encoder through good and refused calls, plus one refused decoder creation, with
// tracing on, then reads the trace file back as a single string. The file is read after
// lumoTraceClose, so the final frame is in it. The expected texts form one ordered list that
// mirrors the order of the calls, and ExpectInOrder searches it with a cursor that moves forward.
// A call added or moved in the test therefore needs the same change in the list.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Expects every text in order in the trace.
void ExpectInOrder(const std::string& trace, const std::vector<std::string>& texts) {
    // The cursor moves past each match, so a repeated text such as "Status" needs a new occurrence
    // each time, while other output in between is tolerated.
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = trace.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << t << "\n" << trace;
        at = found + t.size();
    }
}

TEST(JpegTrace, EncoderCallsWriteTheirFrames) {
    char path[] = "/tmp/quorvex_jpeg_trace_XXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file. Just the name is needed, so the
    // descriptor is closed before the trace opens the path.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(lumoTraceCreate(path), LUMO_OK);
    jpegtest::DeviceSurface surface(LUMO_RGB8, 48, 32);
    surface.Upload(jpegtest::MakeScene(48, 32, 3, 255), 48, 32);
    lumoJpegEncoderHandle_t h = nullptr;
    ASSERT_EQ(lumoJpegEncoderCreate(&h, 48, 32, surface.get()), LUMO_OK);
    jpegtest::EncodedRecord r(LUMO_422);
    ASSERT_EQ(lumoJpegEncode(h, 77, &r.info), LUMO_OK);
    size_t size = 0;
    ASSERT_EQ(lumoJpegEncoderGetAllocatedGpuMemorySize(h, &size), LUMO_OK);
    // Refused for its mode alone: the 4:4:4 format would suit the RGB source.
    jpegtest::EncodedRecord lossless(LUMO_444);
    lossless.info.jpegMode = LUMO_JPEG_LOSSLESS;
    EXPECT_EQ(lumoJpegEncode(h, 77, &lossless.info), LUMO_INVALID_VALUE);
    // The mode is left as constructed here. The refusal comes from a one-component format against
    // a three-channel source.
    jpegtest::EncodedRecord gray(LUMO_GRAYSCALE);
    EXPECT_EQ(lumoJpegEncode(h, 77, &gray.info), LUMO_INVALID_VALUE);
    lumoJpegQuantState_t q{};
    lumoJfifInfoAsync_t a{};
    a.jpegFmt = LUMO_420;
    EXPECT_EQ(lumoJpegEncodeAsyncWithQuantTable(h, &q, &a), LUMO_OK);
    // 40 columns against the 48 the encoder was created with; the height matches, so the width
    // message is the one expected.
    jpegtest::DeviceSurface other(LUMO_RGB8, 40, 32);
    EXPECT_EQ(lumoJpegEncoderChangeSrcBuffer(h, other.get()), LUMO_INVALID_SIZE);
    ASSERT_EQ(lumoJpegEncoderDestroy(h), LUMO_OK);
    lumoJpegDecoderHandle_t d = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoJpegDecoderCreate(&d, LUMO_RGB12, 64, 64, true, &dst), LUMO_UNSUPPORTED_SURFACE);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);

    const std::string trace = ReadFile(path);
    // With KEEP_TRACE set in the environment the file stays on disk for inspection.
    if (std::getenv("KEEP_TRACE") == nullptr) std::remove(path);
    ExpectInOrder(trace, {"JPEG encoder. Create",
                          "max width: 48",
                          "max height: 32",
                          "source buffer",
                          "cudaMalloc. Requested size, KB",
                          "cudaMalloc: SUCCESS",
                          "handle",
                          "Status",
                          "JPEG encoder. Encode",
                          "quality: 77",
                          "JPEG format",
                          "422",
                          "restart interval",
                          "source buffer",
                          "Status",
                          "LUMO_OK",
                          "JPEG encoder. Encode",
                          "Unsupported JPEG mode: just sequential DCT",
                          "LUMO_INVALID_VALUE",
                          "JPEG encoder. Encode",
                          "JPEG format mismatch with number of colors",
                          "LUMO_INVALID_VALUE",
                          "JPEG encoder. Encode",
                          "lumoJfifInfoAsync_t",
                          "lumoJpegQuantState_t",
                          "table[",
                          "Status",
                          "JPEG Encoder. Change source buffer",
                          "Input width does not match surface width",
                          "LUMO_INVALID_SIZE",
                          "JPEG encoder. Destroy",
                          "JPEG encoder. Destroyed.",
                          "JPEG decoder. Create",
                          "surface format",
                          "check Bytestream: true",
                          "LUMO_UNSUPPORTED_SURFACE"});
    // The size query writes nothing: exactly two headers sit between create and the lossless encode.
    const size_t create = trace.find("JPEG encoder. Create");
    const size_t losslessAt = trace.find("Unsupported JPEG mode");
    size_t headers = 0;
    // Starting one past the create header leaves it out of the count. The search is
    // case-sensitive, and a traced size query would raise the count to three.
    for (size_t p = trace.find("JPEG encoder.", create + 1); p < losslessAt; p = trace.find("JPEG encoder.", p + 1))
        ++headers;
    EXPECT_EQ(headers, 2u);  // the good encode and the lossless one
}

}  // namespace
