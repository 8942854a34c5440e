// test_sim.cpp - the simulated cameras behind xiAPI: packings against the samples, brightness, pacing, settings
#include "camera_test_util.h"

#include <gtest/gtest.h>

#include <xiApi.h>
#include <xiSim.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

using camtest::smallModel;

namespace {

class SimTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("QUORVEX_SIM_CAMERAS");
        unsetenv("QUORVEX_SIM_MODELS");
        unsetenv("QUORVEX_SIM_SIZE");
        xisim::resetFromEnvironment();
    }
};

struct Device {
    HANDLE h = nullptr;
    explicit Device(unsigned index = 0) { EXPECT_EQ(xiOpenDevice(index, &h), XI_OK); }
    ~Device() {
        if (h != nullptr) xiCloseDevice(h);
    }
    void set(const char* name, int v) { EXPECT_EQ(xiSetParamInt(h, name, v), XI_OK) << name << " " << v; }
};

// Decoders written from the documented layouts.
std::vector<unsigned> decodeGrouped(const std::vector<unsigned char>& in, int bits, size_t pixels) {
    std::vector<unsigned> out(pixels);
    const int low = bits - 8;
    const size_t groupBytes = 2 * static_cast<size_t>(bits);
    for (size_t i = 0; i < pixels; ++i) {
        const unsigned char* g = in.data() + (i / 16) * groupBytes;
        const size_t k = i % 16;
        const size_t bit = k * low;
        unsigned field = 0;
        for (int b = 0; b < low; ++b) field |= ((g[16 + (bit + b) / 8] >> ((bit + b) % 8)) & 1u) << b;
        out[i] = (unsigned(g[k]) << low) | field;
    }
    return out;
}

// Packing without gaps, least significant bit first: pixel i occupies stream bits
// bits*i .. bits*i + bits - 1, bit b of the stream being bit b % 8 of byte b / 8.
std::vector<unsigned> decodePlain(const std::vector<unsigned char>& in, int bits, size_t pixels) {
    std::vector<unsigned> out(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        unsigned v = 0;
        for (int b = 0; b < bits; ++b) {
            const size_t bit = i * bits + b;
            v |= ((in[bit / 8] >> (bit % 8)) & 1u) << b;
        }
        out[i] = v;
    }
    return out;
}

std::vector<unsigned> words(const std::vector<unsigned char>& in, size_t pixels) {
    std::vector<unsigned> out(pixels);
    for (size_t i = 0; i < pixels; ++i) out[i] = in[2 * i] | (unsigned(in[2 * i + 1]) << 8);
    return out;
}

double meanOf(const std::vector<unsigned>& v) {
    double s = 0;
    for (unsigned x : v) s += x;
    return s / static_cast<double>(v.size());
}

}  // namespace

// Every packing of the transport carries the same samples as 16-bit data of that depth.
TEST_F(SimTest, PackingsCarryTheSamples) {
    struct Case {
        const char* what;
        unsigned width;
        int depth;
        int packingType;
    } cases[] = {
        {"grouped 12", 256, 12, XI_DATA_PACK_XI_GROUPING},
        {"grouped 10", 256, 10, XI_DATA_PACK_XI_GROUPING},
        {"plain 12", 256, 12, XI_DATA_PACK_PFNC_LSB_PACKING},
        {"plain 10", 256, 10, XI_DATA_PACK_PFNC_LSB_PACKING},
        // Rows that do not end on a whole group or pair.
        {"grouped 12, 200 wide", 200, 12, XI_DATA_PACK_XI_GROUPING},
        {"plain 10, 202 wide", 202, 10, XI_DATA_PACK_PFNC_LSB_PACKING},
    };
    for (const Case& c : cases) {
        xisim::CameraModel m = smallModel("MX-TEST", c.width, 48);
        m.widthInc = 2;
        m.packingType = c.packingType;
        xisim::setCameras({m});
        Device d;
        const size_t pixels = size_t(c.width) * 48;
        std::vector<unsigned char> raw(pixels * 2), packed(pixels * 2);
        d.set("imgdataformat", XI_RAW16);
        d.set("sensor_bit_depth", c.depth);
        d.set("output_bit_depth", c.depth);
        ASSERT_EQ(xisim::renderFrame(0, 0, raw.data(), raw.size()), pixels * 2) << c.what;
        d.set("imgdataformat", XI_FRM_TRANSPORT_DATA);
        d.set("output_bit_packing", 1);
        const uint64_t n = xisim::renderFrame(0, 0, packed.data(), packed.size());
        ASSERT_GT(n, 0u) << c.what;
        EXPECT_EQ(n, c.packingType == 0 ? (pixels + 15) / 16 * 2 * c.depth : (pixels * c.depth + 7) / 8) << c.what;
        const std::vector<unsigned> expect = words(raw, pixels);
        const std::vector<unsigned> got =
            c.packingType == 0 ? decodeGrouped(packed, c.depth, pixels) : decodePlain(packed, c.depth, pixels);
        ASSERT_EQ(got, expect) << c.what;
        EXPECT_LE(*std::max_element(expect.begin(), expect.end()), (1u << c.depth) - 1u) << c.what;
    }
}

// Brightness above black follows exposure x gain; a dark frame sits at the black level.
TEST_F(SimTest, BrightnessFollowsExposureAndGain) {
    xisim::setCameras({smallModel("MX-TEST", 256, 64)});
    Device d;
    d.set("imgdataformat", XI_RAW16);
    d.set("sensor_bit_depth", 12);
    d.set("output_bit_depth", 12);
    const size_t pixels = 256 * 64;
    std::vector<unsigned char> buf(pixels * 2);
    auto mean = [&](float exposure, float gain) {
        EXPECT_EQ(xiSetParamFloat(d.h, "exposure", exposure), XI_OK);
        EXPECT_EQ(xiSetParamFloat(d.h, "gain", gain), XI_OK);
        EXPECT_EQ(xisim::renderFrame(0, 0, buf.data(), buf.size()), pixels * 2);
        return meanOf(words(buf, pixels));
    };
    const double black = 36.0;
    const double dark = mean(28.0f, 0.0f);
    EXPECT_NEAR(dark, black, 3.0);
    const double e1 = mean(1000.0f, 0.0f) - black;
    const double e2 = mean(2000.0f, 0.0f) - black;
    const double g6 = mean(1000.0f, 6.0f) - black;
    EXPECT_GT(e1, 20.0);
    EXPECT_NEAR(e2 / e1, 2.0, 0.05);
    EXPECT_NEAR(g6 / e1, std::pow(10.0, 6.0 / 20.0), 0.05);
}

// Frames follow the frame rate on the camera's clock; a reader that falls behind loses the old ones.
TEST_F(SimTest, PacingAndLateReader) {
    xisim::setCameras({smallModel("MX-TEST", 64, 16)});
    Device d;
    d.set("imgdataformat", XI_RAW8);
    d.set("acq_timing_mode", XI_ACQ_TIMING_MODE_FRAME_RATE);
    ASSERT_EQ(xiSetParamFloat(d.h, "exposure", 1000.0f), XI_OK);
    ASSERT_EQ(xiSetParamFloat(d.h, "framerate", 200.0f), XI_OK);
    std::vector<unsigned char> buf(64 * 16);
    XI_IMG img;
    std::memset(&img, 0, sizeof(img));
    img.size = sizeof(img);
    auto grab = [&] {
        img.bp = buf.data();
        img.bp_size = static_cast<DWORD>(buf.size());
        return xiGetImage(d.h, 1000, &img);
    };
    EXPECT_EQ(grab(), XI_ACQUISITION_STOPPED);  // not acquiring yet
    ASSERT_EQ(xiStartAcquisition(d.h), XI_OK);
    std::vector<uint64_t> stamps;
    std::vector<DWORD> numbers;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(grab(), XI_OK);
        numbers.push_back(img.nframe);
        EXPECT_EQ(img.width, 64u);
        EXPECT_EQ(img.bp_size, 64u * 16u);
        EXPECT_EQ(img.exposure_time_us, 1000u);
        stamps.push_back(uint64_t(img.tsSec) * 1000000 + img.tsUSec);
    }
    // A reader that keeps up gets frames 1, 2, 3, ...; one the machine holds up finds the newest
    // frame instead. Either way the stamps lie 1/rate apart per frame number.
    EXPECT_GE(numbers[0], 1u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        ASSERT_GT(numbers[i], numbers[i - 1]);
        EXPECT_NEAR(static_cast<double>(stamps[i] - stamps[i - 1]), 5000.0 * (numbers[i] - numbers[i - 1]), 2.0);
    }
    // 100 ms without asking: the camera keeps only its newest frames.
    const DWORD before = img.nframe;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(grab(), XI_OK);
    EXPECT_GT(img.nframe, before + 5);
    EXPECT_GT(xisim::counters(0).framesLost, 0u);
    // A buffer too small is refused and told the size it needs.
    img.bp = buf.data();
    img.bp_size = 100;
    EXPECT_EQ(xiGetImage(d.h, 1000, &img), XI_BUFFER_SIZE_TOO_SMALL);
    EXPECT_EQ(img.bp_size, 64u * 16u);
    ASSERT_EQ(xiStopAcquisition(d.h), XI_OK);
    EXPECT_EQ(grab(), XI_ACQUISITION_STOPPED);
    // A closed handle is refused, never followed.
    HANDLE old = d.h;
    xiCloseDevice(d.h);
    d.h = nullptr;
    int v = 0;
    EXPECT_EQ(xiGetParamInt(old, "width", &v), XI_INVALID_HANDLE);
    EXPECT_EQ(xiGetImage(old, 10, &img), XI_INVALID_HANDLE);
}

TEST_F(SimTest, SettingsFromTheEnvironment) {
    setenv("QUORVEX_SIM_CAMERAS", "3", 1);
    setenv("QUORVEX_SIM_MODELS", "MQ003CG-CM, MC089CG-SY", 1);
    setenv("QUORVEX_SIM_SIZE", "320x200", 1);
    xisim::resetFromEnvironment();
    std::vector<xisim::CameraModel> list = xisim::cameras();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "MQ003CG-CM");
    EXPECT_EQ(list[1].name, "MC089CG-SY");
    EXPECT_EQ(list[2].name, "MQ003CG-CM");
    EXPECT_EQ(list[1].width, 320u);
    EXPECT_EQ(list[1].height, 200u);
    EXPECT_EQ(list[1].packingType, XI_DATA_PACK_XI_GROUPING);
    EXPECT_NE(list[0].serial, list[2].serial);

    setenv("QUORVEX_SIM_CAMERAS", "0", 1);
    xisim::resetFromEnvironment();
    DWORD count = 7;
    ASSERT_EQ(xiGetNumberDevices(&count), XI_OK);
    EXPECT_EQ(count, 0u);

    // Values that make no sense leave the defaults: one camera of the default model and size.
    setenv("QUORVEX_SIM_CAMERAS", "lots", 1);
    setenv("QUORVEX_SIM_SIZE", "1x1", 1);
    unsetenv("QUORVEX_SIM_MODELS");
    xisim::resetFromEnvironment();
    list = xisim::cameras();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "MC050CG-SY");
    EXPECT_EQ(list[0].width, 2464u);
}
