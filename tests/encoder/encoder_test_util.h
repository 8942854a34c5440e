// encoder_test_util.h - helpers of the encoder suite: synthetic 4:2:0 frames, running the FFmpeg tools, PSNR, device controls
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#include <gtest/gtest.h>
#include <jetson_v4l2.h>
#include <libv4l2.h>

namespace enctest {

// The current value of one MPEG control of an open encoder device.
inline int32_t GetControl(int fd, uint32_t id) {
    v4l2_ext_control c{};
    c.id = id;
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_CLASS_MPEG;
    cs.count = 1;
    cs.controls = &c;
    EXPECT_EQ(v4l2_ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs), 0);
    return c.value;
}

// One planar 4:2:0 frame: Y w x h, U and V (w/2) x (h/2), each plane tightly packed.
struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
};

// A smooth moving scene (gradients and a bright disc) that codecs compress well; frame `n` moves it.
inline Frame MakeFrame(int w, int h, int n) {
    Frame f;
    f.w = w;
    f.h = h;
    f.y.resize(size_t(w) * h);
    f.u.resize(size_t(w / 2) * (h / 2));
    f.v.resize(f.u.size());
    const double cx = w * (0.3 + 0.05 * n), cy = h * 0.5, r = h * 0.2;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            double val = 40 + 120.0 * i / w + 40.0 * j / h;
            if ((i - cx) * (i - cx) + (j - cy) * (j - cy) < r * r) val = 220;
            f.y[size_t(j) * w + i] = static_cast<uint8_t>(val);
        }
    for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
            f.u[size_t(j) * (w / 2) + i] = static_cast<uint8_t>(90 + 60.0 * i / (w / 2));
            f.v[size_t(j) * (w / 2) + i] = static_cast<uint8_t>(160 - 50.0 * j / (h / 2) + n);
        }
    return f;
}

// Runs a shell command; its standard output (and standard error when `withErr`) comes back as text.
inline std::string Run(const std::string& command, bool withErr = false) {
    return testsupport::RunCommand(command + (withErr ? " 2>&1" : " 2>/dev/null"));
}

// Counts the occurrences of `what` in `text`.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Decodes a video file with ffmpeg into planar 4:2:0 frames of w x h, each frame of the file once.
inline std::vector<Frame> Decode(const std::string& file, int w, int h) {
    const std::string raw =
        Run("ffmpeg -v error -i '" + file + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    std::vector<Frame> frames;
    const size_t ySize = size_t(w) * h, cSize = size_t(w / 2) * (h / 2), frameSize = ySize + 2 * cSize;
    for (size_t at = 0; at + frameSize <= raw.size(); at += frameSize) {
        Frame f;
        f.w = w;
        f.h = h;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data()) + at;
        f.y.assign(p, p + ySize);
        f.u.assign(p + ySize, p + ySize + cSize);
        f.v.assign(p + ySize + cSize, p + frameSize);
        frames.push_back(std::move(f));
    }
    return frames;
}

inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Sets or clears an environment setting for the lifetime of the object.
class EnvSetting {
public:
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Waits until `done()` holds: true as soon as it does, false after the bound for a hang.
template <class Done>
bool WaitUntil(Done&& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kHangBoundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The stand-in device encodes on the CPU: on a loaded machine one frame can take longer than the
// device's 2 s dequeue bound. A test that waits for real encoded frames (not for the bound) holds
// one of these, so the device waits as long as the encoding takes (within two minutes).
class PatientEncoder : public EnvSetting {
public:
    PatientEncoder() : EnvSetting("QUORVEX_JETSON_DQBUF_MS", "120000") {}
};

}  // namespace enctest
