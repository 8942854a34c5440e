// writer_test.cpp - the MP4 writer fed known 4:2:0 frames; every file is read back by ffprobe and ffmpeg
#include "recording/avfilewriter/avfilewriter.h"
#include "encoder_test_util.h"
#include "qt_log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// The frame ring of the recording control as the writer sees it: frames handed out oldest first through the
// YUV 4:2:0 callback, record 0's pitch 0 when empty.
class FrameSource {
public:
    void Push(const enctest::Frame& f, int64_t captureUs = -1) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(f);
        mTimes.push_back(captureUs);
    }
    // Frames handed out with a capture time go with it to this writer, as the recording control's ring does.
    void StampFor(AVFileWriter* writer) { mWriter = writer; }
    size_t Pending() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFrames.size();
    }
    int Calls() const { return mCalls.load(); }
    // Frames handed to the writer.
    int Given() const { return mGiven.load(); }
    std::function<void(unsigned char*, int)> Callback() {
        return [this](unsigned char* records, int bits) {
            Take(reinterpret_cast<lumoChannelDescription_t*>(records), bits);
        };
    }
    // Waits until the writer took every frame (a loaded machine encodes slowly; the bound is for a hang).
    bool Drained() {
        return enctest::WaitUntil([this] { return Pending() == 0; });
    }

private:
    void Take(lumoChannelDescription_t* p, int bits) {
        ++mCalls;
        EXPECT_EQ(bits, 8);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFrames.empty()) {
            p[0].pitch = 0;
            return;
        }
        const enctest::Frame f = std::move(mFrames.front());
        mFrames.pop_front();
        const int64_t time = mTimes.front();
        mTimes.pop_front();
        ++mGiven;
        if (mWriter != nullptr && time >= 0) mWriter->setFrameTime(time);
        EXPECT_EQ(p[0].width, uint32_t(f.w));
        EXPECT_EQ(p[0].height, uint32_t(f.h));
        EXPECT_EQ(p[1].height, uint32_t(f.h / 2));
        for (int r = 0; r < f.h; ++r)
            std::memcpy(p[0].data + size_t(r) * p[0].pitch, &f.y[size_t(r) * f.w], size_t(f.w));
        for (int r = 0; r < f.h / 2; ++r) {
            std::memcpy(p[1].data + size_t(r) * p[1].pitch, &f.u[size_t(r) * (f.w / 2)], size_t(f.w / 2));
            std::memcpy(p[2].data + size_t(r) * p[2].pitch, &f.v[size_t(r) * (f.w / 2)], size_t(f.w / 2));
        }
    }

    std::mutex mMutex;
    std::deque<enctest::Frame> mFrames;
    std::deque<int64_t> mTimes;
    AVFileWriter* mWriter = nullptr;
    std::atomic<int> mCalls{0};
    std::atomic<int> mGiven{0};
};

AVFileWriter::Params MakeParams(const std::string& file, int w, int h, int fps, AVFileWriter::EncoderType type,
                                const char* cmd = "") {
    AVFileWriter::Params p;
    p.width = w;
    p.height = h;
    p.bitrate = 20000000;
    p.fps = fps;
    p.encoder = type;
    p.fileName = QString::fromStdString(file);
    p.ffmpegCmd = QString::fromUtf8(cmd);
    return p;
}

// Opens, sizes the planes and records `frames` frames of the test scene (first frame number `first`).
bool Record(AVFileWriter& writer, FrameSource& source, const AVFileWriter::Params& p, int frames, int first = 0) {
    if (!writer.open(p)) return false;
    lumoChannelDescription_t planes[3] = {};
    EXPECT_EQ(writer.getFrameSizes(planes), 0);
    for (int n = 0; n < frames; ++n) source.Push(enctest::MakeFrame(p.width, p.height, first + n));
    EXPECT_TRUE(source.Drained());
    return true;
}

struct Probe {
    std::string codec, profile;
    int level = 0, width = 0, height = 0, frames = -1;
    int tbNum = 0, tbDen = 0;
    std::vector<int64_t> pts;
    int keyIFrames = 0;
};

Probe ProbeFile(const std::string& file) {
    Probe p;
    std::istringstream s(
        enctest::Run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,profile,level,width,height,nb_read_frames,time_base -of default=nw=1 '" +
                     file + "'"));
    std::string line;
    while (std::getline(s, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "codec_name")
            p.codec = v;
        else if (k == "profile")
            p.profile = v;
        else if (k == "level")
            p.level = atoi(v.c_str());
        else if (k == "width")
            p.width = atoi(v.c_str());
        else if (k == "height")
            p.height = atoi(v.c_str());
        else if (k == "nb_read_frames")
            p.frames = atoi(v.c_str());
        else if (k == "time_base")
            sscanf(v.c_str(), "%d/%d", &p.tbNum, &p.tbDen);
    }
    std::istringstream pk(
        enctest::Run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + file + "'"));
    while (std::getline(pk, line))
        if (!line.empty()) p.pts.push_back(atoll(line.c_str()));
    const std::string frames = enctest::Run(
        "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type -of csv=p=0 '" + file + "'");
    p.keyIFrames = enctest::Count(frames, "1,I");
    return p;
}

// Time stamps from 0 in steps of 1 / fps seconds.
void ExpectStamps(const Probe& p, int frames, int fps) {
    ASSERT_EQ(p.pts.size(), size_t(frames));
    ASSERT_GT(p.tbDen, 0);
    for (int n = 0; n < frames; ++n) {
        const double us = double(p.pts[size_t(n)]) * 1000000.0 * p.tbNum / p.tbDen;
        EXPECT_NEAR(us, n * 1000000.0 / fps, 0.5) << "frame " << n;
    }
}

TEST(Mp4Writer, FilesPassFfprobeAndDecodeToTheFedFrames) {
    struct Case {
        int w, h, fps, frames;
        AVFileWriter::EncoderType type;
        bool compare;
    } cases[] = {
        {640, 480, 25, 5, AVFileWriter::H264, true},
        {640, 480, 30, 5, AVFileWriter::H265, true},
        {2448, 2048, 30, 2, AVFileWriter::H264, false},
        {2448, 2048, 25, 2, AVFileWriter::H265, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " type " + std::to_string(c.type));
        testsupport::TempDir dir;
        const std::string file = dir.File("rec001.mp4");
        FrameSource source;
        {
            AVFileWriter writer;
            writer.setEncodeYUV420Fun(source.Callback());
            ASSERT_TRUE(Record(writer, source, MakeParams(file, c.w, c.h, c.fps, c.type), c.frames));
            EXPECT_GT(writer.encodeTimeMs(), 0.0);
            writer.close();
            EXPECT_FALSE(writer.isOpened());
        }
        const Probe p = ProbeFile(file);
        if (c.type == AVFileWriter::H264) {
            EXPECT_EQ(p.codec, "h264");
            EXPECT_EQ(p.profile, "High");
            EXPECT_EQ(p.level, 50);
        } else {
            EXPECT_EQ(p.codec, "hevc");
            EXPECT_EQ(p.profile, "Main");
        }
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.frames, c.frames);
        EXPECT_EQ(p.keyIFrames, c.frames);
        ExpectStamps(p, c.frames, c.fps);
        EXPECT_EQ(enctest::Run("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
        if (c.compare) {
            const std::vector<enctest::Frame> decoded = enctest::Decode(file, c.w, c.h);
            ASSERT_EQ(decoded.size(), size_t(c.frames));
            for (int n = 0; n < c.frames; ++n) {
                const enctest::Frame src = enctest::MakeFrame(c.w, c.h, n);
                EXPECT_GE(enctest::Psnr(decoded[size_t(n)].y, src.y), 35.0) << "frame " << n;
                EXPECT_GE(enctest::Psnr(decoded[size_t(n)].v, src.v), 35.0) << "frame " << n;
            }
        }
    }
}

// Frames stamped with their capture times, whatever the gaps between them (a camera slower or faster than the
// rate the recording was opened with, frames dropped before the writer, a busy machine's jitter): the stamps
// keep the capture order and spacing on the writer's grid, the file states the grid's rate, and FFmpeg reads
// every frame without a complaint.
TEST(Mp4Writer, CaptureTimesWithUnevenGapsDecodeWithoutAMessage) {
    struct Case {
        const char* name;
        int fps;
        AVFileWriter::EncoderType type;
        std::vector<int64_t> gaps;  // microseconds between capture times, repeated to 40 frames
    } cases[] = {
        // The measured rate at the start, every other frame dropped for 20 frames, then every frame.
        {"two intervals, then one", 9, AVFileWriter::H265, {222222, 222222, 222222, 222222, 222222, 222222,
                                                            222222, 222222, 222222, 222222, 222222, 222222,
                                                            222222, 222222, 222222, 222222, 222222, 222222,
                                                            222222, 222222, 111111, 111111, 111111, 111111}},
        {"faster than the rate", 5, AVFileWriter::H264, {40000, 40000, 10000, 260000}},
        {"jitter", 30, AVFileWriter::H264, {33000, 34100, 32900, 66700, 1000, 33333, 50000, 16000}},
        {"long pause", 25, AVFileWriter::H265, {40000, 40000, 3000000, 40000, 39999, 40001}},
        {"above the fine rate", 100, AVFileWriter::H264, {10000, 10000, 10100, 9900, 20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string file = dir.File("uneven.mp4");
        FrameSource source;
        std::vector<int64_t> times;
        int rate = 0;
        {
            AVFileWriter writer;
            source.StampFor(&writer);
            writer.setEncodeYUV420Fun(source.Callback());
            ASSERT_TRUE(writer.open(MakeParams(file, 320, 240, c.fps, c.type)));
            lumoChannelDescription_t planes[3] = {};
            writer.getFrameSizes(planes);
            int64_t t = 5000000;
            for (int n = 0; n < 40; ++n) {
                times.push_back(t);
                source.Push(enctest::MakeFrame(320, 240, n), t);
                t += c.gaps[size_t(n) % c.gaps.size()];
            }
            ASSERT_TRUE(source.Drained());
            writer.close();
            rate = writer.stampRate();
        }
        // A multiple of the frame rate, fine enough for the jitter of a camera.
        EXPECT_EQ(rate % c.fps, 0);
        EXPECT_GE(rate, std::min(c.fps, 60));
        const double step = 1000000.0 / rate;
        const Probe p = ProbeFile(file);
        ASSERT_EQ(p.frames, 40);
        ASSERT_EQ(p.pts.size(), 40u);
        EXPECT_EQ(enctest::Run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" +
                               file + "'"),
                  std::to_string(rate) + "/1\n");
        for (size_t n = 1; n < p.pts.size(); ++n) {
            EXPECT_GT(p.pts[n], p.pts[n - 1]) << "frame " << n;
            const double us = double(p.pts[n] - p.pts[0]) * 1000000.0 * p.tbNum / p.tbDen;
            // The second frame starts one step after the first; every later one within a step of its capture
            // time (half a step to the grid, a step more where it came within a step of the frame before).
            if (n == 1)
                EXPECT_NEAR(us, step, 1.0);
            else
                EXPECT_NEAR(us, double(times[n] - times[0]), step + 1.0) << "frame " << n;
        }
        EXPECT_EQ(enctest::Run("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1"), "");
    }
}

TEST(Mp4Writer, RecordingWithoutFramesLeavesNoFile) {
    testsupport::TempDir dir;
    const std::string file = dir.File("empty.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, AVFileWriter::H264), 0));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(file)));
    writer.close();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
    writer.close();  // nothing open: nothing happens
}

TEST(Mp4Writer, EachOpenStartsAFileWithStampsFromZero) {
    testsupport::TempDir dir;
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(dir.File("a.mp4"), 640, 480, 25, AVFileWriter::H264), 3));
    ASSERT_TRUE(Record(writer, source, MakeParams(dir.File("b.mp4"), 640, 480, 25, AVFileWriter::H264), 4, 3));
    writer.close();
    for (const auto& [name, frames] : {std::pair<std::string, int>{"a.mp4", 3}, {"b.mp4", 4}}) {
        const Probe p = ProbeFile(dir.File(name));
        EXPECT_EQ(p.frames, frames) << name;
        ExpectStamps(p, frames, 25);
        EXPECT_EQ(enctest::Run("ffmpeg -v error -i '" + dir.File(name) + "' -f null - 2>&1"), "") << name;
    }
}

TEST(Mp4Writer, RejectedOptionStringLeavesTheRunningRecording) {
    testsupport::TempDir dir;
    const std::string file = dir.File("run.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, AVFileWriter::H264), 2));
    EXPECT_FALSE(writer.open(MakeParams(dir.File("other.mp4"), 320, 240, 30, AVFileWriter::H265, "-vcodec x264")));
    EXPECT_TRUE(writer.isOpened());
    EXPECT_FALSE(writer.isError());
    EXPECT_TRUE(writer.lastError().isEmpty());
    EXPECT_EQ(writer.params().fileName.toStdString(), file);
    for (int n = 2; n < 4; ++n) source.Push(enctest::MakeFrame(640, 480, n));
    ASSERT_TRUE(source.Drained());
    writer.close();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.File("other.mp4"))));
    const Probe p = ProbeFile(file);
    EXPECT_EQ(p.frames, 4);
    EXPECT_EQ(p.width, 640);
}

TEST(Mp4Writer, OpenFailuresAndTheirTexts) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string file;
        AVFileWriter::EncoderType type;
        const char* cmd;
        std::string error;
    } cases[] = {
        {"encoder refuses its options", dir.File("bad.mp4"), AVFileWriter::H264, "-preset nonsense",
         "Unable to open codec 'libx264' for recording. Error: -16 (Invalid argument)"},
        {"missing folder", dir.File("no/such/folder/x.mp4"), AVFileWriter::H264, "",
         "Could not open output file: " + dir.File("no/such/folder/x.mp4")},
        {"unknown type", dir.File("t9.mp4"), static_cast<AVFileWriter::EncoderType>(9), "", ""},
    };
    for (const Case& c : cases) {
        AVFileWriter writer;
        EXPECT_FALSE(writer.open(MakeParams(c.file, 640, 480, 25, c.type, c.cmd))) << c.name;
        EXPECT_EQ(writer.lastError().toStdString(), c.error) << c.name;
        EXPECT_EQ(writer.isError(), !c.error.empty()) << c.name;
        EXPECT_FALSE(writer.isOpened());
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(c.file))) << c.name;
    }
    EXPECT_EQ(dir.Files().size(), 0u);
}

TEST(Mp4Writer, FrameRateBelowOneIsTakenAs25) {
    testsupport::TempDir dir;
    const std::string file = dir.File("fps0.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 0, AVFileWriter::H264), 3));
    EXPECT_EQ(writer.params().fps, 25);
    writer.close();
    ExpectStamps(ProbeFile(file), 3, 25);
}

TEST(Mp4Writer, FramesBeforeGetFrameSizesAreNeitherTakenNorStamped) {
    testsupport::TempDir dir;
    const std::string file = dir.File("late.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(writer.open(MakeParams(file, 640, 480, 30, AVFileWriter::H264)));
    for (int n = 0; n < 3; ++n) source.Push(enctest::MakeFrame(640, 480, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(source.Pending(), 3u);
    EXPECT_EQ(source.Calls(), 0);
    lumoChannelDescription_t planes[3] = {};
    writer.getFrameSizes(planes);
    EXPECT_EQ(planes[0].width, 640u);
    EXPECT_EQ(planes[0].pitch, 640u);
    EXPECT_EQ(planes[0].height, 480u);
    EXPECT_EQ(planes[2].width, 640u);
    EXPECT_EQ(planes[2].pitch, 640u);
    EXPECT_EQ(planes[2].height, 240u);
    ASSERT_TRUE(source.Drained());
    writer.close();
    ExpectStamps(ProbeFile(file), 3, 30);
}

TEST(Mp4Writer, CodecNamedInTheOptionStringWins) {
    testsupport::TempDir dir;
    const std::string file = dir.File("h.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, AVFileWriter::H264, "-vcodec hevc_nvenc"), 2));
    EXPECT_EQ(writer.params().encoder, AVFileWriter::H265);
    writer.close();
    const Probe p = ProbeFile(file);
    EXPECT_EQ(p.codec, "hevc");
    EXPECT_EQ(p.frames, 2);
}

// Frames that got no packet, by cause, and their sum.
int Dropped(const AVFileWriter& writer) {
    int n = 0;
    for (const auto& entry : writer.dropCauses()) n += entry.second;
    return n;
}
std::string Causes(const AVFileWriter& writer) {
    std::string text;
    for (const auto& [cause, n] : writer.dropCauses()) text += std::to_string(n) + " " + cause.toStdString() + "; ";
    return text;
}

// Close ends with the frame in hand and what the encoder holds: frames still waiting at the source stay
// there (a slow encoder's backlog does not make the close wait for each of them), and every frame the writer
// took is in the file.
TEST(Mp4Writer, CloseEndsWithTheFrameInHandAndLeavesTheRestAtTheSource) {
    enctest::EnvSetting slow("QUORVEX_JETSON_ENCODE_MS", "500");
    testsupport::TempDir dir;
    const std::string file = dir.File("tail.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(writer.open(MakeParams(file, 640, 480, 25, AVFileWriter::H264)));
    lumoChannelDescription_t planes[3] = {};
    writer.getFrameSizes(planes);
    for (int n = 0; n < 10; ++n) source.Push(enctest::MakeFrame(640, 480, n));
    enctest::WaitUntil([&] { return source.Given() >= 1; });
    writer.close();
    const int taken = source.Given();
    EXPECT_GE(taken, 1);
    EXPECT_GT(source.Pending(), 0u) << "close encoded the frames waiting at the source";
    EXPECT_EQ(size_t(taken) + source.Pending(), 10u);
    EXPECT_EQ(writer.framesTaken(), taken);
    EXPECT_EQ(Dropped(writer), 0) << Causes(writer);
    const Probe p = ProbeFile(file);
    EXPECT_EQ(p.frames, taken);
    ExpectStamps(p, taken, 25);
}

// A device slower than its own wait for a finished buffer (a busy host, a large frame) slows the recording
// down and loses nothing: the wait follows the device's progress, so a frame being encoded is waited for.
TEST(Mp4Writer, SlowEncoderSlowsTheRecordingAndLosesNothing) {
    const struct {
        const char* name;
        const char* waitMs;  // the device's bound; null: its default (2 s)
        const char* encodeMs;
        AVFileWriter::EncoderType type;
        int frames;
    } cases[] = {
        {"each frame 7 times the wait", "20", "150", AVFileWriter::H264, 6},
        {"each frame longer than the default wait", nullptr, "2100", AVFileWriter::H265, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enctest::EnvSetting wait("QUORVEX_JETSON_DQBUF_MS", c.waitMs);
        enctest::EnvSetting slow("QUORVEX_JETSON_ENCODE_MS", c.encodeMs);
        testsupport::TempDir dir;
        const std::string file = dir.File("slow.mp4");
        FrameSource source;
        {
            AVFileWriter writer;
            writer.setEncodeYUV420Fun(source.Callback());
            ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, c.type), c.frames));
            writer.close();
            EXPECT_EQ(writer.framesTaken(), c.frames);
            EXPECT_EQ(Dropped(writer), 0) << Causes(writer);
            EXPECT_EQ(writer.droppedTotal(), 0);
        }
        const Probe p = ProbeFile(file);
        EXPECT_EQ(p.frames, c.frames);
        ExpectStamps(p, c.frames, 25);
        EXPECT_EQ(enctest::Run("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1"), "");
    }
}

// A device whose wait for a finished buffer is bound to nothing: a frame it is encoding is still waited for
// (the bound counts only while it has no frame in hand), so every frame reaches the file in order.
TEST(Mp4Writer, LatePacketsKeepTheirStampsAndCloseWaitsForThem) {
    enctest::EnvSetting impatient("QUORVEX_JETSON_DQBUF_MS", "0");
    for (AVFileWriter::EncoderType type : {AVFileWriter::H264, AVFileWriter::H265}) {
        SCOPED_TRACE(int(type));
        testsupport::TempDir dir;
        const std::string file = dir.File("late.mp4");
        FrameSource source;
        {
            AVFileWriter writer;
            writer.setEncodeYUV420Fun(source.Callback());
            // As many frames as the encoder has input buffers: none waits for a free one.
            ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, type), 4));
            writer.close();
        }
        const Probe p = ProbeFile(file);
        EXPECT_EQ(p.frames, 4);
        ExpectStamps(p, 4, 25);
        const std::vector<enctest::Frame> decoded = enctest::Decode(file, 640, 480);
        ASSERT_EQ(decoded.size(), 4u);
        for (int n = 0; n < 4; ++n) {
            const enctest::Frame src = enctest::MakeFrame(640, 480, n);
            EXPECT_GE(enctest::Psnr(decoded[size_t(n)].y, src.y), 35.0) << "frame " << n;
            EXPECT_GE(enctest::Psnr(decoded[size_t(n)].v, src.v), 35.0) << "frame " << n;
        }
    }
}

TEST(Mp4Writer, RestartSwitchesToTheNewFileOnTheWriterThread) {
    testsupport::TempDir dir;
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(dir.File("p001.mp4"), 640, 480, 25, AVFileWriter::H264), 2));
    writer.restart(QString::fromStdString(dir.File("missing/p002.mp4")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(writer.restartPending());  // its folder does not exist: nothing happens
    EXPECT_EQ(writer.params().fileName.toStdString(), dir.File("p001.mp4"));
    writer.restart(QString::fromStdString(dir.File("p002.mp4")));
    enctest::WaitUntil([&] { return !writer.restartPending(); });
    ASSERT_FALSE(writer.restartPending());
    ASSERT_TRUE(writer.isOpened());
    lumoChannelDescription_t planes[3] = {};
    writer.getFrameSizes(planes);
    for (int n = 0; n < 3; ++n) source.Push(enctest::MakeFrame(640, 480, n));
    ASSERT_TRUE(source.Drained());
    writer.close();
    EXPECT_EQ(ProbeFile(dir.File("p001.mp4")).frames, 2);
    EXPECT_EQ(ProbeFile(dir.File("p002.mp4")).frames, 3);
}

TEST(Mp4Writer, ReopenAndSampleDepth) {
    testsupport::TempDir dir;
    FrameSource source;
    AVFileWriter writer;
    EXPECT_FALSE(writer.newopen(QString::fromStdString(dir.File("n.mp4"))));  // nothing open
    writer.setEncodeYUV420Fun(source.Callback());
    ASSERT_TRUE(Record(writer, source, MakeParams(dir.File("m.mp4"), 640, 480, 25, AVFileWriter::H264), 2));
    EXPECT_EQ(writer.depth(), 1);
    ASSERT_TRUE(writer.newopen(QString::fromStdString(dir.File("n.mp4"))));
    lumoChannelDescription_t planes[3] = {};
    writer.getFrameSizes(planes);
    source.Push(enctest::MakeFrame(640, 480, 0));
    ASSERT_TRUE(source.Drained());
    writer.close();
    EXPECT_EQ(ProbeFile(dir.File("m.mp4")).frames, 2);
    EXPECT_EQ(ProbeFile(dir.File("n.mp4")).frames, 1);
}

// Seconds a call takes.
template <class F>
double SecondsOf(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Log lines holding `part`.
int LinesWith(const testsupport::QtLogCapture& log, const std::string& part) {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find(part) != std::string::npos;
    return n;
}

// The software road (AV1): an encoder of FFmpeg's, here at a slow preset, takes frames as fast as it can and
// hands back every one by the close; every frame the writer took reaches the file, none is dropped, and the
// frames the writer had not taken stay at the source.
TEST(Mp4Writer, SoftwareEncoderLosesNoFrameItTakes) {
    const int w = 1280, h = 720, frames = 40;
    testsupport::TempDir dir;
    const std::string file = dir.File("sw.mp4");
    FrameSource source;
    int taken = 0;
    {
        AVFileWriter writer;
        writer.setEncodeYUV420Fun(source.Callback());
        ASSERT_TRUE(writer.open(MakeParams(file, w, h, 25, AVFileWriter::AV1, "-preset 4")))
            << writer.lastError().toStdString();
        lumoChannelDescription_t planes[3] = {};
        writer.getFrameSizes(planes);
        for (int n = 0; n < frames; ++n) source.Push(enctest::MakeFrame(w, h, n));
        enctest::WaitUntil([&] { return source.Given() >= frames / 4; });
        writer.close();
        taken = source.Given();
        EXPECT_EQ(writer.framesTaken(), taken);
        EXPECT_EQ(Dropped(writer), 0) << Causes(writer);
        EXPECT_EQ(writer.framesInFile(), taken);
    }
    EXPECT_EQ(size_t(taken) + source.Pending(), size_t(frames));
    const Probe p = ProbeFile(file);
    EXPECT_EQ(p.codec, "av1");
    EXPECT_EQ(p.frames, taken);
    ExpectStamps(p, taken, 25);
    EXPECT_EQ(enctest::Run("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1"), "");
}

// A device that stops encoding part-way (its wait forced short): the recording goes on, every later frame is
// taken and counted as dropped with its cause, the frames the device holds are dropped at close, and the file
// keeps the frames encoded before. One that never encodes leaves no file, and the log says why.
TEST(Mp4Writer, StalledEncoderKeepsTheFileAndCountsEveryFrame) {
    enctest::EnvSetting wait("QUORVEX_JETSON_DQBUF_MS", "100");
    const struct {
        const char* faults;
        int encoded;
    } cases[] = {{"ENCODE@3", 2}, {"ENCODE", 0}};
    for (AVFileWriter::EncoderType type : {AVFileWriter::H264, AVFileWriter::H265})
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.faults << " type " << int(type));
            enctest::EnvSetting stalled("QUORVEX_JETSON_FAULTS", c.faults);
            testsupport::TempDir dir;
            const std::string file = dir.File("stalled.mp4");
            FrameSource source;
            testsupport::QtLogCapture log;
            {
                AVFileWriter writer;
                writer.setEncodeYUV420Fun(source.Callback());
                ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, type), 12));
                writer.close();
                EXPECT_EQ(source.Given(), 12);
                EXPECT_EQ(writer.framesTaken(), 12);
                EXPECT_EQ(Dropped(writer), 12 - c.encoded) << Causes(writer);
                EXPECT_EQ(writer.droppedTotal(), 12 - c.encoded);
                const auto causes = writer.dropCauses();
                // Four raw buffers: the device holds four frames, the rest find no free buffer.
                EXPECT_EQ(causes.count(QStringLiteral("the encoder handed back no packet (Resource temporarily "
                                                      "unavailable)")),
                          1u)
                    << Causes(writer);
                EXPECT_EQ(causes.count(QStringLiteral("the encoder had no free input buffer (Resource temporarily "
                                                      "unavailable)")),
                          1u)
                    << Causes(writer);
            }
            EXPECT_EQ(LinesWith(log, "of 12 frames taken got no packet"), 1) << log.text();
            if (c.encoded == 0) {
                EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
                EXPECT_EQ(LinesWith(log, "Error writing video file: " + file + " (no frame was encoded"), 1)
                    << log.text();
                continue;
            }
            const Probe p = ProbeFile(file);
            EXPECT_EQ(p.frames, c.encoded);
            ExpectStamps(p, c.encoded, 25);
            EXPECT_EQ(enctest::Run("ffmpeg -nostdin -v warning -i '" + file + "' -f null - 2>&1"), "");
        }
}

// A device that stops for longer than its wait and then goes on: the frames it held come back with their own
// stamps, frames that found no free buffer meanwhile are dropped with that cause, and the recording goes on
// with the device once it is back.
TEST(Mp4Writer, EncoderBackFromAStallTakesFramesAgain) {
    enctest::EnvSetting wait("QUORVEX_JETSON_DQBUF_MS", "50");
    enctest::EnvSetting pause("QUORVEX_JETSON_FAULTS", "ENCODE@3:2100");
    testsupport::TempDir dir;
    const std::string file = dir.File("pause.mp4");
    FrameSource source;
    int frames = 6;
    {
        AVFileWriter writer;
        writer.setEncodeYUV420Fun(source.Callback());
        ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, AVFileWriter::H264), frames));
        // One frame at a time until two in a row are taken without a drop: the device is back.
        int accepted = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kHangBoundMs);
        while (accepted < 2 && std::chrono::steady_clock::now() < end) {
            const int before = Dropped(writer);
            source.Push(enctest::MakeFrame(640, 480, frames++));
            ASSERT_TRUE(source.Drained());
            accepted = Dropped(writer) == before ? accepted + 1 : 0;
        }
        ASSERT_EQ(accepted, 2) << "the encoder never took a frame again: " << Causes(writer);
        writer.close();
        EXPECT_EQ(writer.framesTaken(), frames);
        const auto causes = writer.dropCauses();
        EXPECT_EQ(causes.size(), 1u) << Causes(writer);
        EXPECT_EQ(causes.count(QStringLiteral("the encoder had no free input buffer (Resource temporarily "
                                              "unavailable)")),
                  1u)
            << Causes(writer);
        const int dropped = Dropped(writer);
        const Probe p = ProbeFile(file);
        EXPECT_EQ(p.frames, frames - dropped);
        ASSERT_EQ(p.pts.size(), size_t(frames - dropped));
        for (size_t n = 1; n < p.pts.size(); ++n) EXPECT_GT(p.pts[n], p.pts[n - 1]) << "frame " << n;
        // The frames held over the stall (the third to the sixth) and the last ones are the fed pictures.
        const std::vector<enctest::Frame> decoded = enctest::Decode(file, 640, 480);
        ASSERT_EQ(decoded.size(), size_t(frames - dropped));
        for (int n : {2, 5})
            EXPECT_GE(enctest::Psnr(decoded[size_t(n)].y, enctest::MakeFrame(640, 480, n).y), 35.0) << "frame " << n;
        EXPECT_GE(enctest::Psnr(decoded.back().y, enctest::MakeFrame(640, 480, frames - 1).y), 35.0);
    }
}

// A device that refuses requests part-way (an encoded frame it cannot hand back, a raw frame it cannot queue):
// the file keeps the frames encoded before, whole and stamped in order; every later frame is still offered,
// and each one the device does not take is counted as dropped with its cause.
TEST(Mp4Writer, RefusingHardwareEncoderKeepsTheFramesEncodedBefore) {
    enctest::EnvSetting wait("QUORVEX_JETSON_DQBUF_MS", "100");
    const struct {
        const char* faults;
        int encoded;
        std::map<std::string, int> causes;
    } cases[] = {
        // The fourth frame's encoded data cannot be dequeued, nor any raw buffer after.
        {"DQBUF@4",
         3,
         {{"the encoder had no free input buffer (Input/output error)", 8},
          {"the encoder handed back no packet (Input/output error)", 1}}},
        // Four capture buffers queued at set-up, then two requests a frame: the third raw frame is refused, and
        // so is every one after; once the refused buffers are used up none comes free.
        {"QBUF@9",
         2,
         {{"the encoder refused the frame (Input/output error)", 4},
          {"the encoder had no free input buffer (Resource temporarily unavailable)", 6}}},
    };
    for (AVFileWriter::EncoderType type : {AVFileWriter::H264, AVFileWriter::H265})
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.faults << " type " << int(type));
            enctest::EnvSetting faults("QUORVEX_JETSON_FAULTS", c.faults);
            testsupport::TempDir dir;
            const std::string file = dir.File("refused.mp4");
            FrameSource source;
            {
                AVFileWriter writer;
                writer.setEncodeYUV420Fun(source.Callback());
                ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, type), 8));
                for (int n = 8; n < 12; ++n) source.Push(enctest::MakeFrame(640, 480, n));
                ASSERT_TRUE(source.Drained());
                writer.close();
                EXPECT_EQ(writer.droppedTotal(), 12 - c.encoded);
                std::map<std::string, int> causes;
                for (const auto& [cause, n] : writer.dropCauses()) causes[cause.toStdString()] = n;
                EXPECT_EQ(causes, c.causes);
            }
            const Probe p = ProbeFile(file);
            EXPECT_EQ(p.codec, type == AVFileWriter::H264 ? "h264" : "hevc");
            EXPECT_EQ(p.frames, c.encoded);
            ExpectStamps(p, c.encoded, 25);
            EXPECT_EQ(enctest::Run("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1"), "");
            const std::vector<enctest::Frame> decoded = enctest::Decode(file, 640, 480);
            ASSERT_EQ(decoded.size(), size_t(c.encoded));
            for (int n = 0; n < c.encoded; ++n) {
                const enctest::Frame src = enctest::MakeFrame(640, 480, n);
                EXPECT_GE(enctest::Psnr(decoded[size_t(n)].y, src.y), 35.0) << "frame " << n;
                EXPECT_GE(enctest::Psnr(decoded[size_t(n)].v, src.v), 35.0) << "frame " << n;
            }
        }
}

TEST(Mp4Writer, AbsentHardwareEncoderTakesFramesButWritesNoPackets) {
    enctest::EnvSetting absent("QUORVEX_JETSON_ENCODER", "absent");
    testsupport::TempDir dir;
    const std::string file = dir.File("nohw.mp4");
    FrameSource source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun(source.Callback());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Record(writer, source, MakeParams(file, 640, 480, 25, AVFileWriter::H264), 2));
    writer.close();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("error num -1"), std::string::npos);
    EXPECT_EQ(ProbeFile(file).pts.size(), 0u);
}

}  // namespace

namespace {

// A full-size textured picture (fine stripes, blocks and a ramp) that no encoder can code in a few bits.
enctest::Frame TexturedFrame(int w, int h, int n) {
    enctest::Frame f = enctest::MakeFrame(w, h, n);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int block = ((i / 24) * 7 + (j / 24) * 13 + n) % 5;
            const int stripes = ((i + j + 2 * n) / 3) % 2;
            f.y[size_t(j) * w + i] = static_cast<uint8_t>(30 + 35 * block + 30 * stripes + (i * 20) / w);
        }
    return f;
}

double LumaDeviation(const std::vector<uint8_t>& y) {
    double sum = 0, squares = 0;
    for (uint8_t v : y) {
        sum += v;
        squares += double(v) * v;
    }
    const double mean = sum / double(y.size());
    return std::sqrt(std::max(0.0, squares / double(y.size()) - mean * mean));
}

}  // namespace

// Low bit rates at the camera's full size give a coarse picture in every frame, never a blank one.
TEST(Mp4Writer, LowBitRatesAtFullSizeKeepThePicture) {
    const int w = 2464, h = 2056, frames = 8;
    const double textured = LumaDeviation(TexturedFrame(w, h, 0).y);
    ASSERT_GT(textured, 30.0);
    for (int bitrate : {1000000, 2000000, 5000000}) {
        SCOPED_TRACE("bit rate " + std::to_string(bitrate));
        testsupport::TempDir dir;
        const std::string file = dir.File("low.mp4");
        FrameSource source;
        {
            AVFileWriter writer;
            writer.setEncodeYUV420Fun(source.Callback());
            AVFileWriter::Params p = MakeParams(file, w, h, 25, AVFileWriter::H264);
            p.bitrate = bitrate;
            ASSERT_TRUE(writer.open(p));
            lumoChannelDescription_t planes[3] = {};
            ASSERT_EQ(writer.getFrameSizes(planes), 0);
            for (int n = 0; n < frames; ++n) source.Push(TexturedFrame(w, h, n));
            ASSERT_TRUE(source.Drained());
            writer.close();
        }
        const std::vector<enctest::Frame> decoded = enctest::Decode(file, w, h);
        ASSERT_EQ(decoded.size(), size_t(frames));
        for (int n = 0; n < frames; ++n) {
            // A flat frame has no deviation at all; a coarse one keeps most of the picture's.
            EXPECT_GT(LumaDeviation(decoded[size_t(n)].y), 0.6 * textured) << "frame " << n;
            EXPECT_GT(enctest::Psnr(decoded[size_t(n)].y, TexturedFrame(w, h, n).y), 20.0) << "frame " << n;
        }
    }
}

// AV1 recordings: without the GPU's AV1 encoder an AV1 encoder of FFmpeg's encodes the frames, chosen by the
// encoder type or by "vcodec" in the option string; ffprobe reads every frame and they decode to the fed ones.
TEST(Mp4Writer, Av1RecordingsEncodeEveryFrame) {
    const struct {
        AVFileWriter::EncoderType type;
        const char* cmd;
    } cases[] = {{AVFileWriter::AV1, ""}, {AVFileWriter::H264, "-vcodec av1_nvenc"}};
    const int w = 320, h = 240, frames = 12;
    {
        // An AV1 recording that got no frame closes (its encoder is told the end of a stream without frames) and
        // leaves no file.
        testsupport::TempDir dir;
        const std::string file = dir.File("none.mp4");
        AVFileWriter writer;
        ASSERT_TRUE(writer.open(MakeParams(file, w, h, 25, AVFileWriter::AV1)));
        writer.close();
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        testsupport::TempDir dir;
        const std::string file = dir.File("av1.mp4");
        FrameSource source;
        {
            AVFileWriter writer;
            writer.setEncodeYUV420Fun(source.Callback());
            ASSERT_TRUE(Record(writer, source, MakeParams(file, w, h, 25, c.type, c.cmd), frames))
                << writer.lastError().toStdString();
            EXPECT_EQ(writer.params().encoder, AVFileWriter::AV1);
            writer.close();
            EXPECT_EQ(writer.framesInFile(), frames);
        }
        const Probe p = ProbeFile(file);
        EXPECT_EQ(p.codec, "av1");
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
        EXPECT_EQ(p.frames, frames);
        ExpectStamps(p, frames, 25);
        EXPECT_EQ(enctest::Run("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
        const std::vector<enctest::Frame> decoded = enctest::Decode(file, w, h);
        ASSERT_EQ(decoded.size(), size_t(frames));
        for (int n = 0; n < frames; ++n) {
            const enctest::Frame src = enctest::MakeFrame(w, h, n);
            EXPECT_GE(enctest::Psnr(decoded[size_t(n)].y, src.y), 30.0) << "frame " << n;
            EXPECT_GE(enctest::Psnr(decoded[size_t(n)].u, src.u), 30.0) << "frame " << n;
        }
    }
}
