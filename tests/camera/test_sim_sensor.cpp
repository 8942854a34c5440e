// test_sim_sensor.cpp - what the simulated sensors give the processing side to correct: the seeded dark pattern,
// hot and dead pixels, noise fresh in every frame, determinism; and the frame rates their timing allows
#include "camera_test_util.h"

#include <gtest/gtest.h>

#include <xiApi.h>
#include <xiSim.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using camtest::smallModel;

namespace {

class SensorTest : public ::testing::Test {
protected:
    void TearDown() override { xisim::resetFromEnvironment(); }
};

constexpr unsigned kW = 256, kH = 64;
constexpr size_t kPixels = size_t(kW) * kH;
constexpr double kBlack12 = 36.0;

struct Device {
    HANDLE h = nullptr;
    explicit Device(unsigned index = 0) { EXPECT_EQ(xiOpenDevice(index, &h), XI_OK); }
    ~Device() {
        if (h != nullptr) xiCloseDevice(h);
    }
    void set(const char* name, int v) { EXPECT_EQ(xiSetParamInt(h, name, v), XI_OK) << name << " " << v; }
    void setF(const char* name, float v) { EXPECT_EQ(xiSetParamFloat(h, name, v), XI_OK) << name << " " << v; }
    // 12-bit samples in 16-bit words.
    void raw12() {
        set("imgdataformat", XI_RAW16);
        set("sensor_bit_depth", 12);
        set("output_bit_depth", 12);
    }
};

// Frame `n` of device 0 as 16-bit samples.
std::vector<uint16_t> frame(uint64_t n) {
    std::vector<uint16_t> f(kPixels);
    EXPECT_EQ(xisim::renderFrame(0, n, f.data(), f.size() * 2), kPixels * 2);
    return f;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

}  // namespace

// With the lens capped, the mean of 100 frames at every pixel is the black level plus the dark
// offset the sensor was seeded with; the pattern belongs to the serial number.
TEST_F(SensorTest, DarkFrameMeanIsTheSeededPattern) {
    xisim::setCameras({smallModel("MX-TEST", kW, kH)});
    xisim::setSceneMotion(false);
    std::vector<float> pattern;
    std::vector<xisim::SensorDefect> defects;
    std::vector<double> sum(kPixels, 0.0);
    {
        Device d;
        d.raw12();
        d.setF("exposure", 28.0f);
        xisim::setCovered(0, true);
        ASSERT_TRUE(xisim::sensorPattern(0, pattern, defects));
        ASSERT_EQ(pattern.size(), kPixels);
        for (uint64_t n = 1; n <= 100; ++n) {
            const std::vector<uint16_t> f = frame(n);
            for (size_t i = 0; i < kPixels; ++i) sum[i] += f[i];
        }
    }
    std::vector<bool> defective(kPixels, false);
    for (const auto& e : defects) defective[size_t(e.y) * kW + e.x] = true;
    // The pattern is worth correcting: a few steps of spread.
    double spread = 0;
    for (float v : pattern) spread += double(v) * v;
    spread = std::sqrt(spread / kPixels);
    EXPECT_GT(spread, 1.0);
    // Read noise of 6 electrons is about 2.5 steps at 12 bits: the mean of 100 frames has 0.25.
    size_t off = 0;
    double worst = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        if (defective[i]) continue;
        const double err = std::fabs(sum[i] / 100.0 - (kBlack12 + pattern[i]));
        worst = std::max(worst, err);
        off += err > 1.5 ? 1 : 0;
    }
    EXPECT_EQ(off, 0u) << "worst " << worst;

    // Another serial, another pattern; the same serial, the same pattern.
    xisim::CameraModel other = smallModel("MX-TEST", kW, kH);
    other.serial = "SIM-T2";
    xisim::setCameras({smallModel("MX-TEST", kW, kH), other});
    std::vector<float> a, b, c;
    std::vector<xisim::SensorDefect> da, db;
    {
        Device d0(0), d1(1);
        ASSERT_TRUE(xisim::sensorPattern(0, a, da));
        ASSERT_TRUE(xisim::sensorPattern(1, b, db));
    }
    EXPECT_EQ(a, pattern);
    EXPECT_NE(a, b);
    std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end());
    EXPECT_LT(std::fabs(correlation(ad, bd)), 0.1);
    EXPECT_FALSE(xisim::sensorPattern(0, c, da));  // closed
}

// Hot pixels sit far above black and dead pixels read 0 at the same places in every frame, dark
// or lit, still or moving; nothing else stands out of a dark frame like a hot pixel.
TEST_F(SensorTest, DefectsStayWhereTheyAre) {
    xisim::setCameras({smallModel("MX-TEST", kW, kH)});
    Device d;
    d.raw12();
    std::vector<float> pattern;
    std::vector<xisim::SensorDefect> defects;
    ASSERT_TRUE(xisim::sensorPattern(0, pattern, defects));
    size_t hot = 0;
    for (const auto& e : defects) hot += e.hot ? 1 : 0;
    EXPECT_GE(hot, 3u);
    EXPECT_GE(defects.size() - hot, 3u);

    xisim::setCovered(0, true);
    const std::vector<uint16_t> dark = frame(1);
    std::vector<size_t> outliers;
    for (size_t i = 0; i < kPixels; ++i)
        if (dark[i] > kBlack12 + 400) outliers.push_back(i);
    std::vector<size_t> hotPlaces;
    for (const auto& e : defects)
        if (e.hot) hotPlaces.push_back(size_t(e.y) * kW + e.x);
    std::sort(hotPlaces.begin(), hotPlaces.end());
    EXPECT_EQ(outliers, hotPlaces);

    xisim::setCovered(0, false);
    d.setF("exposure", 5000.0f);
    std::vector<double> first(defects.size());
    for (uint64_t n = 1; n <= 100; n += 3) {
        const std::vector<uint16_t> f = frame(n);
        for (size_t k = 0; k < defects.size(); ++k) {
            const unsigned v = f[size_t(defects[k].y) * kW + defects[k].x];
            if (!defects[k].hot) {
                EXPECT_EQ(v, 0u) << "dead " << defects[k].x << "," << defects[k].y << " frame " << n;
                continue;
            }
            if (n == 1) first[k] = v;
            EXPECT_GT(v, kBlack12 + 0.25 * (4095 - kBlack12));
            EXPECT_NEAR(v, first[k], 20.0) << "hot " << defects[k].x << "," << defects[k].y << " frame " << n;
        }
    }
}

// Frames of a still scene differ only by their noise, and no two frames share it; the same frame
// number and settings give the same bytes.
TEST_F(SensorTest, NoiseIsNewInEveryFrame) {
    xisim::setCameras({smallModel("MX-TEST", kW, kH)});
    xisim::setSceneMotion(false);
    Device d;
    d.raw12();
    d.setF("exposure", 4000.0f);
    std::vector<std::vector<uint16_t>> frames;
    std::vector<double> mean(kPixels, 0.0);
    for (uint64_t n = 1; n <= 100; ++n) {
        frames.push_back(frame(n));
        for (size_t i = 0; i < kPixels; ++i) mean[i] += frames.back()[i] / 100.0;
    }
    std::vector<std::vector<double>> residual(frames.size(), std::vector<double>(kPixels));
    for (size_t f = 0; f < frames.size(); ++f)
        for (size_t i = 0; i < kPixels; ++i) residual[f][i] = frames[f][i] - mean[i];
    double worst = 0;
    for (size_t a = 0; a < frames.size(); ++a)
        for (size_t b = a + 1; b < frames.size(); ++b)
            worst = std::max(worst, std::fabs(correlation(residual[a], residual[b])));
    // Independent noise: |r| about 0.01 (plus -0.01 from the shared mean) for 16384 pixels.
    EXPECT_LT(worst, 0.06);
    // The noise is real: a few steps on a lit scene.
    double var = 0;
    for (double r : residual[0]) var += r * r;
    EXPECT_GT(std::sqrt(var / kPixels), 2.0);
    EXPECT_EQ(frame(7), frames[6]);
}

// A moving scene: the same frame number gives the same frame, and the scene is somewhere else a
// second later, by a shift that is not a whole number of pixels in general.
TEST_F(SensorTest, MovingFramesAreDeterministic) {
    xisim::setCameras({smallModel("MX-TEST", kW, kH)});
    Device d;
    d.raw12();
    d.set("acq_timing_mode", XI_ACQ_TIMING_MODE_FRAME_RATE);
    d.setF("exposure", 4000.0f);
    d.setF("framerate", 50.0f);
    const std::vector<uint16_t> a = frame(10), b = frame(60);
    EXPECT_EQ(frame(10), a);
    double diff = 0;
    for (size_t i = 0; i < kPixels; ++i) diff += std::fabs(double(a[i]) - b[i]);
    EXPECT_GT(diff / kPixels, 10.0);
}

// The rates the camera's own timing models allow are accepted, read back and paced at: frame
// stamps advance by 1/rate, and frames the reader did not take show as lost frame numbers.
TEST_F(SensorTest, FrameRatesOfTheTimingModels) {
    struct Case {
        const char* model;
        unsigned width, height;
        int format, depth, packing;
        float exposure, rate;
    } cases[] = {
        {"MQ003CG-CM", 648, 488, XI_FRM_TRANSPORT_DATA, 10, 1, 100.0f, 516.14f},  // CMV300, full frame
        {"MC089CG-SY", 256, 64, XI_FRM_TRANSPORT_DATA, 10, 1, 28.0f, 10000.0f},  // IMX255 at 10 bits: no line time
        {"MC050CG-SY", 256, 64, XI_RAW8, 8, 0, 28.0f, 2000.0f},
    };
    for (const Case& c : cases) {
        xisim::CameraModel m = xisim::cameraModel(c.model, "SIM-R");
        m.width = c.width;
        m.height = c.height;
        xisim::setCameras({m});
        Device d;
        d.set("imgdataformat", c.format);
        if (c.format != XI_RAW8) {
            d.set("output_bit_depth", c.depth);
            d.set("sensor_bit_depth", c.depth);
            d.set("output_bit_packing", c.packing);
        }
        d.setF("exposure", c.exposure);
        d.set("acq_timing_mode", XI_ACQ_TIMING_MODE_FRAME_RATE);
        ASSERT_EQ(xiSetParamFloat(d.h, "framerate", c.rate), XI_OK) << c.model;
        float back = 0.0f;
        ASSERT_EQ(xiGetParamFloat(d.h, "framerate", &back), XI_OK);
        EXPECT_NEAR(back, c.rate, c.rate * 1e-4) << c.model;

        std::vector<unsigned char> buf(size_t(c.width) * c.height * 2);
        XI_IMG img;
        std::memset(&img, 0, sizeof(img));
        img.size = sizeof(img);
        ASSERT_EQ(xiStartAcquisition(d.h), XI_OK);
        std::vector<std::pair<uint64_t, uint64_t>> got;  // frame number, stamp in microseconds
        for (int i = 0; i < 40; ++i) {
            img.bp = buf.data();
            img.bp_size = static_cast<DWORD>(buf.size());
            ASSERT_EQ(xiGetImage(d.h, 1000, &img), XI_OK);
            got.emplace_back(img.nframe, uint64_t(img.tsSec) * 1000000 + img.tsUSec);
        }
        xiStopAcquisition(d.h);
        const double period = 1e6 / c.rate;
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_GT(got[i].first, got[i - 1].first);
            const double expect = double(got[i].first - got[0].first) * period;
            EXPECT_NEAR(double(got[i].second - got[0].second), expect, 1.5) << c.model << " frame " << got[i].first;
        }
        // Every frame number is either delivered or counted as lost.
        const xisim::DeviceCounters k = xisim::counters(0);
        EXPECT_EQ(k.framesDelivered + k.framesLost, got.back().first) << c.model;
    }
}
