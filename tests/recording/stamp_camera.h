// stamp_camera.h - a camera whose frames carry their frame number, and a RawProcessor set up on it
#pragma once

#include "recording/AEAGCalculator.h"
#include "recording/RawProcessor.h"

#include "camera/GPUCameraBase.h"

#include "wait_bound.h"

#include <cuda_runtime.h>

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace rectest {

// 12-bit RGGB frames: a gradient with the frame number in 16 blocks of 16 x 16 pixels at the top
// (bit i dark or bright in block i) and in the first two samples (low and high 12 bits).
inline std::vector<uint16_t> stampedMosaic(int w, int h, unsigned stamp) {
    std::vector<uint16_t> m(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m[size_t(y) * w + x] = uint16_t(1000 + ((x * 5 + y * 3 + stamp) & 1023));
    for (int b = 0; b < 16; ++b)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) m[size_t(y) * w + 16 + b * 16 + x] = (stamp >> b & 1) ? 3900 : 100;
    m[0] = uint16_t(stamp & 0xfff);
    m[1] = uint16_t(stamp >> 12 & 0xfff);
    return m;
}

// The stamp of a processed 8-bit gray rendering (w wide) of such a frame.
inline unsigned stampOfGray(const uint8_t* img, int pitch) {
    unsigned v = 0;
    for (int b = 0; b < 16; ++b)
        if (img[size_t(8) * pitch + 16 + b * 16 + 8] > 128) v |= 1u << b;
    return v;
}

class StampCamera : public GPUCameraBase {
public:
    StampCamera(int w, int h) {
        roi = {0, 0, w, h};
        sensorWidth = w;
        sensorHeight = h;
        isColor = true;
        bayerPattern = LUMO_BAYER_RGGB;
        surfaceFormat = LUMO_I12;
        fps = 30.0f;
        whiteLevel = 4095;
        frameBuffer.allocate(w, h, LUMO_I12);
    }
    ~StampCamera() override { stopFeed(); }
    bool open(unsigned) override { return true; }
    bool start() override { return true; }
    bool stop() override { return true; }
    void close() override {}
    bool getParameter(cmrCameraParameter, float&) override { return false; }
    bool setParameter(cmrCameraParameter, float) override { return false; }
    bool getParameterInfo(cmrParameterInfo& info) override {
        info.maxValue = info.paramId == prmExposure ? 100000.0f : 18.0f;
        return true;
    }
    QSharedPointer<GPUCameraBase> getInstance() const override { return {}; }
    QString getCameraSerial(unsigned) const override { return QStringLiteral("stamp"); }

    // Publishes frame n and wakes the processor.
    void push(unsigned n) {
        const std::vector<uint16_t> m = stampedMosaic(roi.width, roi.height, n);
        GPUImage<unsigned char>* slot = frameBuffer.getImage();
        cudaMemcpy2D(slot->data.get(), slot->pitch, m.data(), size_t(roi.width) * 2, size_t(roi.width) * 2, roi.height,
                     cudaMemcpyHostToDevice);
        slot->width = roi.width;
        slot->height = roi.height;
        slot->exposure = 20000;
        slot->gain = 0;
        slot->frameId = n;
        {
            QMutexLocker lock(&mutex);
            statistics[statCurrFrameID] = n;
        }
        frameBuffer.release();
        if (processor != nullptr) processor->wake();
    }

    // Frames 1, 2, 3 … every `intervalUs` on a thread of its own until stopFeed.
    void startFeed(int intervalUs) {
        feeding = true;
        feeder = std::thread([this, intervalUs] {
            while (feeding) {
                push(++fed);
                if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
            }
        });
    }
    void stopFeed() {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    }
    std::atomic<unsigned> fed{0};
    // The frame rate the camera measured, times 100, as a real camera reports it.
    void setMeasuredFps100(unsigned long fps100) {
        QMutexLocker lock(&mutex);
        statistics[statCurrFps100] = fps100;
    }

private:
    std::atomic<bool> feeding{false};
    std::thread feeder;
};

// Waits until `done` holds (true), or gives up after `ms` (false): a bound for a hang, not a speed.
inline bool waitFor(const std::function<bool()>& done, int ms = testsupport::kHangBoundMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(1);
    }
    return true;
}

// A camera and its processing thread, the pipeline built for its frames.
struct Rig {
    QSharedPointer<StampCamera> camera;
    std::unique_ptr<RawProcessor> rp;
    CUDAProcessorOptions options;
    int w, h;

    Rig(int width, int height, VideoCodec format) : w(width), h(height) {
        camera.reset(new StampCamera(w, h));
        rp.reset(new RawProcessor(camera));
        camera->processor = rp.get();
        options.gpuId = 0;
        options.roiWidth = options.maxWidth = unsigned(w);
        options.roiHeight = options.maxHeight = unsigned(h);
        options.surfaceFmt = LUMO_I12;
        options.bayerPattern = LUMO_BAYER_RGGB;
        options.debayerType = LUMO_HQLI;
        options.blackLevel = 0;
        options.whiteLevel = 4095;
        options.outFormat = format;
        options.enableDenoise = false;
        options.colorCorrection.matrix[0] = options.colorCorrection.matrix[5] = options.colorCorrection.matrix[10] = 1;
        for (int c = 0; c < 3; ++c) options.colorCorrection.whiteLevel[c] = 65535;
        for (int j = 0; j < 16384; ++j) rp->processor()->outLut.lut[j] = uint16_t(j * 4);
        rp->updateOptions(options);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        init = rp->init();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        rp->start();
        waitFor([&] { return rp->isRunning(); });
    }
    ~Rig() {
        camera->stopFeed();
        camera->processor = nullptr;
        rp.reset();
    }
    void setFormat(VideoCodec f) {
        options.outFormat = f;
        rp->updateOptions(options);
    }
    // Records in `format` while the camera feeds until at least `frames` frames are written, then
    // stops the feed and the recording; false when the recording did not start or got too few.
    bool record(VideoCodec format, unsigned frames) {
        setFormat(format);
        if (!rp->startWriting()) return false;
        // The MP4 writer is opened by the processing loop.
        if ((format == vcH264 || format == vcH265 || format == vcAV1) &&
            !waitFor([&] { return rp->writer(0) != nullptr; }))
            return false;
        camera->startFeed(20000);
        const bool written = waitFor([&] { return rp->framesWritten() >= frames; });
        camera->stopFeed();
        QThread::msleep(50);
        rp->stopWriting();
        return written;
    }
    // Pushes frame n and waits until the loop has run it through the pipeline.
    bool step(unsigned n) {
        const uint64_t before = rp->framesProcessed();
        camera->push(n);
        return waitFor([&] { return rp->framesProcessed() > before; });
    }
    int init = -1;
};

}  // namespace rectest
