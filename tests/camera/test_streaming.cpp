// test_streaming.cpp - the XIMEA camera streaming on its own thread into the ring and waking a consumer: order, torn frames,
// statistics, stop and close under load, queued exposure, unpacking on the way, failure paths
#include "camera/XimeaCamera.h"
#include "camera_test_util.h"
#include "wait_bound.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <xiSim.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using camtest::LogCapture;
using camtest::smallModel;
using Clock = std::chrono::steady_clock;

namespace {

// A processing thread in miniature: woken by the camera, it takes the newest frame, reads the
// frame number stamped at the start of its first row (8-bit or unpacked 16-bit samples), works on it for a while, then reads the
// stamp of its last row. Its work lasts a time, or a number of frames handed over by the camera
// (a slowness that holds however busy the machine is). Both must agree, and numbers must only grow: a take is a newer frame than
// the one before, or that same frame again (the same publication of the ring, with the same stamp)
// when the camera's wake-up for a frame comes after the consumer has already taken it.
class SlowConsumer : public FrameProcessor {
public:
    SlowConsumer(CircularBuffer& ring, std::chrono::milliseconds work) : ring_(ring), work_(work) {
        thread_ = std::thread([this] { run(); });
    }
    // Works on each frame until the camera has handed `workFrames` frames over to the ring after it. A hold
    // that reaches the hang bound first ends the consumer, and waitFrames reports what it waited for.
    SlowConsumer(CircularBuffer& ring, int workFrames) : ring_(ring), work_(0), workFrames_(workFrames) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowConsumer() override {
        {
            std::lock_guard<std::mutex> l(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void wake() override {
        wakes.fetch_add(1);
        {
            std::lock_guard<std::mutex> l(m_);
            pending_ = true;
        }
        cv_.notify_all();
    }
    CalibrationState calibrationState() const override { return CalibrationState(); }

    // Waits until `n` frames were checked (the bound is for a hang); fails at once when the consumer gave up
    // a hold, saying what either side waited for.
    ::testing::AssertionResult waitFrames(
        int n, std::chrono::milliseconds limit = std::chrono::milliseconds(testsupport::kHangBoundMs)) {
        const auto until = Clock::now() + limit;
        while (checked.load() < n && !gaveUp_.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (checked.load() >= n) return ::testing::AssertionSuccess();
        std::lock_guard<std::mutex> l(m_);
        ::testing::AssertionResult r = ::testing::AssertionFailure();
        r << "the consumer checked " << checked.load() << " of the " << n << " frames waited for";
        if (gaveUp_.load())
            r << ": " << whyGaveUp_;
        else if (awaited_ > 0)
            r << " in " << limit.count() << " ms; it holds frame " << held_
              << " of the ring, waiting for the camera to have handed " << awaited_ << " frames over (" << wakes.load()
              << " so far)";
        else
            r << " in " << limit.count() << " ms (" << wakes.load() << " frames handed over)";
        return r;
    }

    std::atomic<int> wakes{0};
    std::atomic<int> checked{0};
    std::atomic<int> torn{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<uint32_t> lastFrame{0};
    std::atomic<unsigned> lastExposure{0};
    std::atomic<unsigned> maxSample{0};
    // How far a take trailed the newest frame handed over to the ring, at most, counted in frames
    // handed over: the wake-ups so far, read just before the take, less the ring's number of the
    // frame taken. The camera wakes the consumer after it has handed a frame over, so every frame
    // counted is in the ring before the take; frame numbers the device skips count for nothing.
    // Both counts start at the ring's first frame: the lag means something for a consumer woken
    // from that frame on.
    std::atomic<long> maxLag{0};
    // Runs on the consumer's thread after each wake-up, before the take.
    std::function<void()> beforeTake;

private:
    uint32_t stampAt(const GPUImage<unsigned char>& s, unsigned row) {
        const unsigned bytes = s.surfaceFmt == LUMO_I8 ? 1 : 2;
        unsigned char raw[8] = {};
        cudaMemcpy(raw, s.data.get() + size_t(row) * s.pitch, 4 * bytes, cudaMemcpyDeviceToHost);
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= uint32_t(raw[i * bytes]) << (8 * i);
        return n;
    }

    // While the consumer holds the frame the ring numbered `held`: until the camera has handed `frames` more
    // over (true), the consumer is stopped, or the hang bound, which is recorded as why the consumer gave up.
    // Each wake-up follows the publication of a frame, so once the wake-ups reach held + frames, the
    // ring has published the `frames` frames after the one held (or more, should the ring have
    // published frames the consumer was not woken for).
    bool holdWhileHandedOver(uint64_t held, int frames) {
        const long count = static_cast<long>(held) + frames;
        const auto until = Clock::now() + std::chrono::milliseconds(testsupport::kHangBoundMs);
        std::unique_lock<std::mutex> l(m_);
        held_ = held;
        awaited_ = count;
        const bool ended = cv_.wait_until(l, until, [&] { return wakes.load() >= count || quit_; });
        awaited_ = 0;
        if (ended) return !quit_;
        std::ostringstream why;
        why << "it held frame " << held << " of the ring for the hang bound (" << testsupport::kHangBoundMs
            << " ms), waiting for the camera to hand over " << frames << " frames after it; "
            << wakes.load() - static_cast<long>(held) << " came";
        whyGaveUp_ = why.str();
        gaveUp_.store(true);
        return false;
    }

    void run() {
        std::vector<unsigned char> row;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return pending_ || quit_; });
                if (quit_) return;
                if (!pending_) continue;
                pending_ = false;
            }
            if (beforeTake) beforeTake();
            const long handedOver = wakes.load();
            GPUImage<unsigned char>* s = ring_.getLastImage();
            if (s == nullptr) continue;
            const uint64_t sequence = ring_.heldSequence();
            maxLag.store(std::max(maxLag.load(), handedOver - static_cast<long>(sequence)));
            const uint32_t head = stampAt(*s, 0);
            if (workFrames_ > 0) {
                // A hold cut short (stopped, or at the hang bound) checks nothing; the consumer ends.
                if (!holdWhileHandedOver(sequence, workFrames_)) {
                    ring_.releaseLastImage();
                    return;
                }
            } else {
                std::this_thread::sleep_for(work_);
            }
            const uint32_t tail = stampAt(*s, s->height - 1);
            if (head != tail) torn.fetch_add(1);
            // The frame taken last, taken again, must be unchanged; any other must be newer.
            const bool again = sequence == lastSequence_;
            if (again ? head != lastFrame.load() : lastFrame.load() != 0 && head <= lastFrame.load())
                outOfOrder.fetch_add(1);
            lastSequence_ = sequence;
            if (head == tail && s->surfaceFmt != LUMO_I8) {
                // Samples of the middle row.
                row.resize(size_t(s->width) * 2);
                cudaMemcpy(row.data(), s->data.get() + size_t(s->height / 2) * s->pitch, row.size(),
                           cudaMemcpyDeviceToHost);
                unsigned m = 0;
                for (size_t i = 0; i + 1 < row.size(); i += 2) m = std::max<unsigned>(m, row[i] | (row[i + 1] << 8));
                maxSample.store(std::max(maxSample.load(), m));
            }
            lastFrame.store(head);
            lastExposure.store(s->exposure);
            ring_.releaseLastImage();
            checked.fetch_add(1);
        }
    }

    CircularBuffer& ring_;
    std::chrono::milliseconds work_;
    int workFrames_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool quit_ = false;
    uint64_t lastSequence_ = 0;  // the ring's number of the frame taken last (consumer thread only)
    // A hold under way (under m_): the ring's number of the frame held, and the wake-ups it waits for (0: none).
    uint64_t held_ = 0;
    long awaited_ = 0;
    std::atomic<bool> gaveUp_{false};
    std::string whyGaveUp_;  // under m_
    std::thread thread_;
};

class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override { xisim::setStampFrames(true); }
    void TearDown() override {
        xisim::resetFromEnvironment();
        cudaCpuClearFaults();
    }
};

// Declared after a consumer: stops the camera's loop before the consumer goes, also when a
// test ends early.
struct LoopStopper {
    XimeaCamera& cam;
    ~LoopStopper() {
        cam.stop();
        cam.processor = nullptr;
    }
};

unsigned long stat(GPUCameraBase& cam, GPUCameraBase::cmrCameraStatistic key) {
    unsigned long v = 0;
    cam.GetStatistics(key, v);
    return v;
}

template <typename Pred>
bool waitFor(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(testsupport::kHangBoundMs)) {
    const auto until = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// The camera streams at the set rate on its own thread; a slow consumer gets the newest frames,
// in order, never a frame that changes under it, while the camera goes on past the slot it holds.
TEST_F(StreamingTest, SlowConsumerGetsNewestFramesIntact) {
    xisim::setCameras({smallModel("MX-TEST", 256, 64)});
    std::vector<int> states;  // outlives the camera, which reports its last stop when it goes
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 1000.0f));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 200.0f));
    // The consumer holds each frame while the camera hands over more frames than the ring has slots, so
    // the camera must go past the slot held every time, and the frame in it must stay intact.
    SlowConsumer consumer(cam.frameBuffer, cam.frameBuffer.slotCount() + 1);
    cam.processor = &consumer;
    LoopStopper stopper{cam};

    QObject::connect(&cam, &GPUCameraBase::stateChanged,
                     [&states](GPUCameraBase::cmrCameraState s) { states.push_back(s); });
    ASSERT_TRUE(cam.start());
    EXPECT_EQ(cam.state.load(), GPUCameraBase::cmrStreaming);
    // Each frame checked was held while the camera handed over more frames than the ring has slots. A camera
    // that waited for the consumer's release to write the slot held never would: this wait fails at the hang
    // bound (or, should the camera write the slot once its own wait is over, the frame is torn).
    ASSERT_TRUE(consumer.waitFrames(12));
    ASSERT_TRUE(cam.stop());
    EXPECT_FALSE(cam.acquiring.load());
    EXPECT_EQ(states, (std::vector<int>{2, 1}));

    EXPECT_EQ(consumer.torn.load(), 0);
    EXPECT_EQ(consumer.outOfOrder.load(), 0);
    // The consumer is slower than the camera: it skips frames rather than falling behind, and the
    // camera holds none back for it (every frame it counted, but for the last at most, was handed over).
    const unsigned long total = stat(cam, GPUCameraBase::statFramesTotal);
    EXPECT_GE(static_cast<unsigned long>(consumer.wakes.load()), total - 1);
    // Each take is the newest frame handed over to the ring, however late the consumer wakes: no
    // frame handed over before the take is newer than the one taken. (A frame the camera has
    // counted in its statistics may be newer, by as many frame numbers as the device skipped
    // before it, until it is handed over.)
    EXPECT_LE(consumer.maxLag.load(), 0);
    // A measured rate, paced by the set 200 frames per second: never far above it (how far below
    // depends on how busy the machine is).
    const unsigned long fps100 = stat(cam, GPUCameraBase::statCurrFps100);
    EXPECT_GT(fps100, 0u);
    EXPECT_LT(fps100, 30000u);
    // A slow consumer costs the camera no frames: it skips them in the ring, and the camera keeps
    // receiving (more frames than the ring has slots during each hold, above). Frames the camera counts as
    // dropped are only those the device lost because the camera thread came late, which a loaded
    // machine makes as many as it likes (two in three at five times the cores, in the checking
    // mode); none is lost to the consumer.
    const unsigned long dropped = stat(cam, GPUCameraBase::statFramesDropped);
    EXPECT_LE(dropped, static_cast<unsigned long>(xisim::counters(0).framesLost));
    EXPECT_EQ(consumer.lastExposure.load(), 1000u);
    unsigned long upload = 0;
    EXPECT_TRUE(cam.GetStatistics(GPUCameraBase::statUploadTimeUs, upload));
}

// Frames the device loses (as when the camera thread comes late) make the frame numbers jump. A
// consumer that takes the moment the camera has counted the frame after a jump, often before that
// frame is in the ring, still gets the newest frame handed over, intact and in order.
TEST_F(StreamingTest, ConsumerGetsNewestFrameAcrossDroppedFrames) {
    xisim::setCameras({smallModel("MX-TEST", 256, 64)});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 1000.0f));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 200.0f));
    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    consumer.beforeTake = [&cam] {
        // The device loses the frames after the one counted now; the take follows as soon as the
        // camera counts the next frame it receives.
        const unsigned long counted = stat(cam, GPUCameraBase::statCurrFrameID);
        xisim::dropFrames(0, 5);
        const auto until = Clock::now() + std::chrono::milliseconds(testsupport::kHangBoundMs);
        while (stat(cam, GPUCameraBase::statCurrFrameID) == counted && cam.acquiring.load() && Clock::now() < until)
            std::this_thread::yield();
    };
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(consumer.waitFrames(30));
    ASSERT_TRUE(cam.stop());

    EXPECT_GE(stat(cam, GPUCameraBase::statFramesDropped), 5u);
    EXPECT_EQ(consumer.torn.load(), 0);
    EXPECT_EQ(consumer.outOfOrder.load(), 0);
    EXPECT_LE(consumer.maxLag.load(), 0);
}

TEST_F(StreamingTest, LostFramesAreCounted) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 500.0f));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 400.0f));
    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(consumer.waitFrames(3));
    xisim::dropFrames(0, 5);
    ASSERT_TRUE(waitFor([&] { return stat(cam, GPUCameraBase::statFramesDropped) >= 5; }));
    ASSERT_TRUE(cam.stop());
    // Every injected loss is counted. On a loaded machine the camera may also fall behind and
    // lose more; losses after the last delivered frame cannot be seen, so the camera's count
    // may trail the simulator's by those.
    const unsigned long dropped = stat(cam, GPUCameraBase::statFramesDropped);
    EXPECT_GE(dropped, 5u);
    EXPECT_LE(dropped, static_cast<unsigned long>(xisim::counters(0).framesLost));
    EXPECT_EQ(consumer.torn.load(), 0);
}

// Grouped 12-bit data is unpacked on the camera thread; the consumer sees 16-bit samples.
TEST_F(StreamingTest, GroupedDataArrivesUnpacked) {
    xisim::CameraModel m = smallModel("MX-TEST", 256, 64);
    m.packingType = XI_DATA_PACK_XI_GROUPING;
    xisim::setCameras({m});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    for (auto format : {GPUCameraBase::cmrFmt12g192, GPUCameraBase::cmrFmt10g160}) {
        ASSERT_TRUE(cam.setImageFormat(format));
        LogCapture log;
        ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 300.0f));
        SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(1));
        cam.processor = &consumer;
        LoopStopper stopper{cam};
        ASSERT_TRUE(cam.start());
        ASSERT_TRUE(consumer.waitFrames(5));
        ASSERT_TRUE(cam.stop());
        cam.processor = nullptr;
        EXPECT_EQ(consumer.torn.load(), 0) << format;
        EXPECT_EQ(consumer.outOfOrder.load(), 0) << format;
        EXPECT_GT(consumer.maxSample.load(), 0u) << format;
        EXPECT_LE(consumer.maxSample.load(), format == GPUCameraBase::cmrFmt12g192 ? 4095u : 1023u) << format;
        // The slot holds 16-bit samples at the I10/I12 pitch.
        EXPECT_EQ(cam.frameBuffer.getLastImage()->pitch, 512u);
        cam.frameBuffer.releaseLastImage();
        // The loop reports the sample bits it unpacks and the packing it found.
        EXPECT_TRUE(log.contains(format == GPUCameraBase::cmrFmt12g192 ? "bits 12 packed 1" : "bits 10 packed 1"))
            << log.text();
    }
}

// stop() ends a wait for a frame that does not come, instead of waiting out the time-out.
TEST_F(StreamingTest, StopUnblocksAWaitingLoop) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    xisim::setStalled(0, true);
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(waitFor([&] { return xisim::counters(0).getImageCalls >= 1 && cam.acquiring.load(); }));
    LogCapture log;
    EXPECT_TRUE(cam.stop());
    EXPECT_FALSE(cam.acquiring.load());
    EXPECT_GE(xisim::counters(0).aborted, 1u);
    EXPECT_EQ(xisim::counters(0).timeouts, 0u);
    EXPECT_FALSE(log.contains("stop timeout"));
    EXPECT_FALSE(xisim::counters(0).acquiring);
}

// A device that fails at once is asked again after a pause, not in a tight loop.
TEST_F(StreamingTest, FailingDeviceIsNotPolledInATightLoop) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    xisim::injectErrors(0, 1000000);
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(waitFor([&] { return xisim::counters(0).errors >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(cam.stop());
    // About 20 tries in 200 ms; without a pause it would be hundreds of thousands.
    EXPECT_LT(xisim::counters(0).getImageCalls, 500u);
    EXPECT_EQ(stat(cam, GPUCameraBase::statFramesTotal), 0u);

    // Time-outs likewise are skipped: no frame counted, nobody woken.
    xisim::injectErrors(0, 0);
    xisim::injectTimeouts(0, 3);
    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(consumer.waitFrames(2));
    ASSERT_TRUE(cam.stop());
    EXPECT_EQ(xisim::counters(0).timeouts, 3u);
    EXPECT_EQ(consumer.torn.load(), 0);
}

// Exposure set while streaming is queued and applied by the loop before its next frame, in order.
TEST_F(StreamingTest, ExposureSetWhileStreamingIsApplied) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 200.0f));
    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(consumer.waitFrames(2));
    // Hold the loop in its wait so both values are queued for one frame.
    xisim::setStalled(0, true);
    const uint64_t calls = xisim::counters(0).getImageCalls;
    ASSERT_TRUE(waitFor([&] { return xisim::counters(0).getImageCalls > calls; }));
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 1000.0f));
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 2000.0f));
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmGain, 3.0f));
    // Values the device refuses are refused here too, not queued and reported as set.
    EXPECT_FALSE(cam.setParameter(GPUCameraBase::prmGain, 1.0e6f));
    EXPECT_FALSE(cam.setParameter(GPUCameraBase::prmGain, -1.0f));
    EXPECT_FALSE(cam.setParameter(GPUCameraBase::prmExposure, 1.0e12f));
    xisim::setStalled(0, false);
    ASSERT_TRUE(waitFor([&] { return consumer.lastExposure.load() == 2000u; }));
    ASSERT_TRUE(cam.stop());
    float v = 0.0f;
    ASSERT_TRUE(cam.getParameter(GPUCameraBase::prmExposure, v));
    EXPECT_FLOAT_EQ(v, 2000.0f);  // the value set last stays
    ASSERT_TRUE(cam.getParameter(GPUCameraBase::prmGain, v));
    EXPECT_FLOAT_EQ(v, 3.0f);
    // The slot carries the gain and exposure the frame was taken with.
    GPUImage<unsigned char>* last = cam.frameBuffer.getLastImage();
    ASSERT_NE(last, nullptr);
    EXPECT_FLOAT_EQ(last->gain, 3.0f);
    EXPECT_EQ(last->exposure, 2000u);
    // A reset of the statistics keeps the upload time of the last frame.
    unsigned long upload = 0;
    ASSERT_TRUE(cam.GetStatistics(GPUCameraBase::statUploadTimeUs, upload));
    cam.resetStatistics();
    unsigned long kept = upload + 1;
    EXPECT_TRUE(cam.GetStatistics(GPUCameraBase::statUploadTimeUs, kept));
    EXPECT_EQ(kept, upload);
}

// Without ring slots frames are counted but nobody is woken.
TEST_F(StreamingTest, FramesWithoutARingAreCountedNotDelivered) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    cudaCpuFailNextMalloc();
    ASSERT_FALSE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    cudaCpuClearFaults();
    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 300.0f));
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(waitFor([&] { return stat(cam, GPUCameraBase::statFramesTotal) >= 5; }));
    ASSERT_TRUE(cam.stop());
    EXPECT_EQ(consumer.wakes.load(), 0);
}

// Stop, start, close and destruction while frames flow: nothing hangs or breaks.
TEST_F(StreamingTest, LifecycleUnderLoad) {
    xisim::setCameras({smallModel("MX-TEST", 256, 64), smallModel("MX-TEST", 256, 64)});
    {
        XimeaCamera cam;
        ASSERT_TRUE(cam.open(0));
        ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
        ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 100.0f));
        ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, -1.0f));  // as fast as it goes
        SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(3));
        cam.processor = &consumer;
        LoopStopper stopper{cam};
        for (int round = 0; round < 4; ++round) {
            ASSERT_TRUE(cam.start());
            EXPECT_TRUE(cam.start());  // already streaming
            const int before = consumer.checked.load();
            ASSERT_TRUE(consumer.waitFrames(before + 2));
            ASSERT_TRUE(cam.stop());
            EXPECT_FALSE(cam.acquiring.load());
        }
        ASSERT_TRUE(cam.start());
        ASSERT_TRUE(consumer.waitFrames(consumer.checked.load() + 2));
        cam.close();  // stops the loop before the device goes
        EXPECT_EQ(cam.state.load(), GPUCameraBase::cmrClosed);
        EXPECT_FALSE(xisim::counters(0).open);
        EXPECT_EQ(consumer.torn.load(), 0);
        EXPECT_FALSE(cam.start());
    }
    {
        // A camera destroyed while streaming ends its loop and closes its device.
        auto cam = std::make_unique<XimeaCamera>();
        ASSERT_TRUE(cam->open(1));
        ASSERT_TRUE(cam->start());
        ASSERT_TRUE(waitFor([&] { return stat(*cam, GPUCameraBase::statFramesTotal) >= 2; }));
        cam.reset();
        EXPECT_FALSE(xisim::counters(1).open);
        EXPECT_FALSE(xisim::counters(1).acquiring);
    }
}

// The rates the camera's timing models give reach the simulated device and are kept: 516 frames
// per second on the CMV300 at full frame, 10000 on the IMX255 at 10 bits. Streaming at 10000, every
// frame number is either delivered or counted as dropped, so the statistics show any shortfall.
TEST_F(StreamingTest, TimingModelRatesAreAcceptedAndPaced) {
    xisim::setStampFrames(false);
    {
        xisim::CameraModel m = xisim::cameraModel("MQ003CG-CM", "SIM-Q");
        xisim::setCameras({m});
        XimeaCamera cam;
        ASSERT_TRUE(cam.open(0));
        ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 100.0f));
        EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 516.0f));
        EXPECT_NEAR(cam.fps, 516.0f, 0.05f);
        EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 600.0f));  // cut to the model's 516.14
        EXPECT_NEAR(cam.fps, 516.14f, 0.05f);
    }
    xisim::CameraModel m = xisim::cameraModel("MC089CG-SY", "SIM-I");
    m.width = 256;
    m.height = 64;
    xisim::setCameras({m});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_EQ(cam.imageFormat, GPUCameraBase::cmrFmt10g160);
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 28.0f));
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 10000.0f));
    EXPECT_NEAR(cam.fps, 10000.0f, 1.0f);
    float v = 0.0f;
    ASSERT_TRUE(cam.getParameter(GPUCameraBase::prmFrameRate, v));
    EXPECT_NEAR(v, 10000.0f, 1.0f);

    SlowConsumer consumer(cam.frameBuffer, std::chrono::milliseconds(0));
    cam.processor = &consumer;
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    ASSERT_TRUE(waitFor([&] { return stat(cam, GPUCameraBase::statFramesTotal) >= 200; }));
    ASSERT_TRUE(cam.stop());
    const unsigned long total = stat(cam, GPUCameraBase::statFramesTotal);
    const unsigned long dropped = stat(cam, GPUCameraBase::statFramesDropped);
    const unsigned long last = stat(cam, GPUCameraBase::statCurrFrameID);
    // The camera counts as dropped only the gaps between frames it received; frames the
    // simulator lost before the first delivered one (a loaded machine starts late) show only in
    // the frame number. So both sides miss the same early frames, give or take the last frame's
    // bookkeeping.
    const uint64_t lost = xisim::counters(0).framesLost;
    ASSERT_LE(total + dropped, last + 1);
    ASSERT_LE(uint64_t(dropped), lost + 1);
    const int64_t unseenByFrameNumber = int64_t(last) - int64_t(total + dropped);
    const int64_t unseenByLosses = int64_t(lost) - int64_t(dropped);
    EXPECT_LE(std::llabs(unseenByFrameNumber - unseenByLosses), 1);
    EXPECT_GT(stat(cam, GPUCameraBase::statCurrFps100), 0u);
    EXPECT_LE(stat(cam, GPUCameraBase::statCurrFps100), 10000u * 100u * 11u / 10u);
}

// A loop that failed to start queues nothing: exposure and gain go to the device at once and
// report the device's result.
TEST_F(StreamingTest, FailedStartQueuesNothing) {
    xisim::setCameras({smallModel()});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    // The device is already acquiring, so the loop's start fails.
    ASSERT_EQ(xiStartAcquisition(cam.handle), XI_OK);
    LoopStopper stopper{cam};
    ASSERT_TRUE(cam.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(cam.acquiring.load());
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmExposure, 1234.0f));
    EXPECT_TRUE(cam.setParameter(GPUCameraBase::prmGain, 2.0f));
    float v = 0.0f;
    ASSERT_TRUE(cam.getParameter(GPUCameraBase::prmExposure, v));
    EXPECT_FLOAT_EQ(v, 1234.0f);
    ASSERT_TRUE(cam.getParameter(GPUCameraBase::prmGain, v));
    EXPECT_FLOAT_EQ(v, 2.0f);
    EXPECT_FALSE(cam.setParameter(GPUCameraBase::prmGain, 99.0f));  // the device's refusal shows
    ASSERT_TRUE(cam.stop());
    xiStopAcquisition(cam.handle);
}

// A processor that holds a slot across a format change: the ring is reallocated only after it
// released the slot, and the frame it reads stays intact meanwhile; one that keeps its slot past
// the wait has the change refused, with nothing changed.
TEST_F(StreamingTest, ProcessorHoldsASlotAcrossAFormatChange) {
    xisim::setCameras({smallModel("MX-TEST", 256, 64)});
    XimeaCamera cam;
    ASSERT_TRUE(cam.open(0));
    ASSERT_TRUE(cam.setImageFormat(GPUCameraBase::cmrFmt8));
    ASSERT_TRUE(cam.setParameter(GPUCameraBase::prmFrameRate, 300.0f));

    // A hold far shorter than the ring's wait is waited for; one far longer is refused at the wait's end. The
    // margins hold on a machine loaded far beyond its cores (and under the race detector).
    struct Hold {
        int holdMs, waitMs;
    };
    for (const Hold h : {Hold{150, 5000}, Hold{3000, 300}}) {
        const int holdMs = h.holdMs;
        {
            LoopStopper stopper{cam};
            ASSERT_TRUE(cam.start());
            ASSERT_TRUE(waitFor([&] { return cam.frameBuffer.writeCount() >= 3; }));
            ASSERT_TRUE(cam.stop());
        }
        cam.frameBuffer.readerWaitMs = h.waitMs;
        std::atomic<bool> holding{false}, released{false}, intact{true};
        GPUImage<unsigned char>* s = cam.frameBuffer.getLastImage();
        ASSERT_NE(s, nullptr);
        std::thread processor([&] {
            const size_t bytes = size_t(s->pitch) * s->height;
            std::vector<unsigned char> first(bytes), again(bytes);
            ASSERT_EQ(cudaMemcpy(first.data(), s->data.get(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
            holding = true;
            const auto until = Clock::now() + std::chrono::milliseconds(holdMs);
            while (Clock::now() < until) {
                if (cudaMemcpy(again.data(), s->data.get(), bytes, cudaMemcpyDeviceToHost) != cudaSuccess ||
                    again != first)
                    intact = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            released = true;
            cam.frameBuffer.releaseLastImage();
        });
        ASSERT_TRUE(waitFor([&] { return holding.load(); }));
        const auto before = Clock::now();
        const GPUCameraBase::cmrImageFormat target =
            cam.imageFormat == GPUCameraBase::cmrFmt8 ? GPUCameraBase::cmrFmt12Packed : GPUCameraBase::cmrFmt8;
        const GPUCameraBase::cmrImageFormat old = cam.imageFormat;
        const bool changed = cam.setImageFormat(target);
        const bool wasReleased = released.load();
        processor.join();
        EXPECT_TRUE(intact.load()) << holdMs;
        if (holdMs < h.waitMs) {
            EXPECT_TRUE(changed);
            EXPECT_TRUE(wasReleased);  // it waited for the processor
            EXPECT_EQ(cam.imageFormat, target);
            EXPECT_EQ(cam.frameBuffer.surfaceFmt(), cam.surfaceFormat);
        } else {
            EXPECT_FALSE(changed);
            EXPECT_FALSE(wasReleased);
            EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(250));
            EXPECT_EQ(cam.imageFormat, old);
            // Once released, the change goes through.
            EXPECT_TRUE(cam.setImageFormat(target));
        }
        // After the change the reader gets nothing stale.
        EXPECT_EQ(cam.frameBuffer.getLastImage(), nullptr);
    }
}
