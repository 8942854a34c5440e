// RawProcessor.cpp - the "CUDA Thread" loop: newest frame, Transform, auto exposure start, recording by output format
#include "RawProcessor.h"

#include "RawProcessorLayout.h"
#include "AEAGCalculator.h"
#include "LocalOutput.h"

#include "processing/CUDAProcessorGray.h"

#include "recording/rtsp/RTSPStreamerServer.h"
#include "CommonComponents/allocators.h"
#include "recording/avfilewriter/avfilewriter.h"
#include "processing/dng/dng_ext_color_spec.h"
#include <dng_temperature.h>

#include <cuda_runtime.h>

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRgba64>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

void swapSamples(uint8_t* data, size_t samples) {
    auto* p = reinterpret_cast<uint16_t*>(data);
    for (size_t i = 0; i < samples; ++i) {
        uint16_t v;
        std::memcpy(&v, p + i, 2);
        v = static_cast<uint16_t>((v << 8) | (v >> 8));
        std::memcpy(p + i, &v, 2);
    }
}

}  // namespace

RawProcessor::RawProcessor(QSharedPointer<GPUCameraBase> camera) : mCamera(camera) {
    // Monochrome cameras run the grey chain.
    if (mCamera && !mCamera->isColor)
        mProcessor.reset(new CUDAProcessorGray);
    else
        mProcessor.reset(new CUDAProcessorBase);
    connect(mProcessor.data(), &CUDAProcessorBase::error, this, QOverload<>::of(&RawProcessor::error));
    connect(mProcessor.data(), &CUDAProcessorBase::finished, this, &RawProcessor::finished);
    mAeag = new AEAGCalculator;
    if (mCamera && mCamera->profile) {
        try {
            mColorSpec = new dng_ext_color_spec(mCamera->profile.data());
            mColorSpec->SetWhiteXY(mColorSpec->NeutralToXY(mCamera->neutral));
        } catch (...) {
            qDebug("Camera profile cannot be used for the camera colour model");
            delete mColorSpec;
            mColorSpec = nullptr;
        }
    }
    mCudaThread.setObjectName(QStringLiteral("CUDA Thread"));
    moveToThread(&mCudaThread);
    mCudaThread.start(QThread::InheritPriority);
}

RawProcessor::~RawProcessor() {
    stopRtspServer();
    stopWriting();
    {
        std::lock_guard<std::mutex> lock(mControlMutex);
        mControlQuit = true;
        mControlCond.notify_all();
    }
    if (mControlThread.joinable()) mControlThread.join();
    mRunning = false;
    if (mPrepThread.joinable()) mPrepThread.join();
    stop();
    mCudaThread.quit();
    if (!mCudaThread.wait(3000)) {
        qDebug("CUDA thread timeout");
        // The loop ends after the frame it is in; the thread cannot outlive this object.
        mCudaThread.wait();
    }
    mRing.buffers.clear();
    delete mColorSpec;
    deleteWriters();
    delete mAeag;
    mProcessor.reset();
    mCamera.reset();
}

int RawProcessor::init() {
    if (mProcessor.isNull()) return LUMO_INVALID_VALUE;
    return mProcessor->Init(mOptions);
}

void RawProcessor::start() {
    if (mProcessor.isNull() || mCamera.isNull()) return;
    mStarted = true;
    if (mRunning) return;
    {
        QMutexLocker lock(&mWaitMutex);
        mStopRequested = false;
    }
    QTimer::singleShot(0, this, &RawProcessor::startWorking);
}

void RawProcessor::wake() {
    QMutexLocker lock(&mWaitMutex);
    mFramePending = true;
    mFrameCond.wakeAll();
}

void RawProcessor::stop() {
    // The writers are the control thread's while it opens or closes a recording.
    waitRecordingControl();
    {
        QMutexLocker lock(&mWaitMutex);
        mStopRequested = true;
        mStarted = false;
        mRunning = false;
        mFramePending = true;
        mFrameCond.wakeAll();
    }
    for (AsyncWriter* w : mWriters)
        if (w != nullptr) {
            w->waitFinish();
            w->stop();
        }
}

FrameProcessor::CalibrationState RawProcessor::calibrationState() const {
    CalibrationState s;
    if (mProcessor.isNull()) return s;
    CUDAProcessorBase::PriorityLock lock(*mProcessor);
    s.r = mOptions.wbRed;
    s.g = mOptions.wbGreen;
    s.b = mOptions.wbBlue;
    s.temp = mOptions.temperature;
    s.tint = mOptions.tint;
    s.enableBPC = mOptions.enableBPC;
    s.enableSAM = mOptions.enableSAM;
    return s;
}

void RawProcessor::updateOptions(const CUDAProcessorOptions& options) {
    if (mProcessor.isNull()) return;
    CUDAProcessorBase::PriorityLock lock(*mProcessor);
    mOptions = options;
}

void RawProcessor::startWorking() {
    {
        QMutexLocker lock(&mWaitMutex);
        if (mStopRequested || mRunning.exchange(true)) return;
        mFramePending = false;
    }
    QElapsedTimer timer;
    timer.start();
    qint64 lastAeag = 0;
    uint64_t lastSequence = 0;  // the ring's number of the frame processed last
    if (!mProcessor.isNull() && !mProcessor->isInitialized()) init();
    while (mRunning) {
        {
            // A frame published while the loop was busy is taken at once; stop always ends a wait.
            QMutexLocker lock(&mWaitMutex);
            while (!mFramePending && mRunning) mFrameCond.wait(&mWaitMutex);
            mFramePending = false;
        }
        if (!mRunning) break;
        if (mProcessor.isNull() || mCamera.isNull()) continue;
        GPUImage<unsigned char>* frame = mCamera->frameBuffer.getLastImage();
        if (frame == nullptr) continue;
        // A wake-up without a new frame (one published between the wait's end and the take above woke the loop
        // for the frame it has just taken) hands back the frame done last: it is not processed or recorded twice.
        const uint64_t sequence = mCamera->frameBuffer.heldSequence();
        if (sequence == lastSequence) {
            mCamera->frameBuffer.releaseLastImage();
            continue;
        }
        lastSequence = sequence;
        // The frame's capture time as far as the recording knows it: the moment the loop takes it.
        mFrameTime =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        mProcessor->Transform(frame, mOptions);
        const unsigned exposure = frame->exposure;
        const float gain = frame->gain;
        const unsigned bits = frame->bitsPerChannel;
        const uint64_t frameId = frame->frameId;
        mCamera->frameBuffer.releaseLastImage();
        {
            // The RTSP pacing thread pulls frames itself; it only learns that a new one is there.
            QMutexLocker lock(&mRtspMutex);
            if (mRtsp != nullptr && mRtsp->isConnected()) mRtsp->setNewFrame();
        }

        const qint64 t = timer.elapsed();
        AEAGOptions ao = mCamera->getAEAGOptions();
        if (t - lastAeag > 249 && ao.enableAEAG) {
            ao.bayerPattern = mCamera->bayerPattern;
            GPUCameraBase::cmrParameterInfo info;
            info.paramId = GPUCameraBase::prmExposure;
            if (mCamera->getParameterInfo(info)) ao.maxExposure = std::min(ao.maxExposure, info.maxValue);
            info.paramId = GPUCameraBase::prmGain;
            if (mCamera->getParameterInfo(info)) ao.maxGainDb = std::min(ao.maxGainDb, info.maxValue);
            ao.exposure = static_cast<float>(exposure);
            ao.gain = gain;
            mAeag->calculate(ao, mProcessor);
            lastAeag = t;
        }

        if (mWriting) {
            GPUImage<unsigned char> info;
            info.bitsPerChannel = bits;
            info.frameId = frameId;
            recordFrame(info);
        }
        ++mFramesProcessed;
    }
}

void RawProcessor::recordFrame(const GPUImage<unsigned char>& frame) {
    QMutexLocker rec(&mRecMutex);
    AsyncWriter* w = mWriters[mWriterIndex];
    if (!mWriting || w == nullptr) return;
    if (mStartFrameId == -1) {
        // The recording starts at this frame: its own number where the camera numbers its frames (the
        // camera may have delivered more since the loop took it), else the camera's latest.
        unsigned long id = 0;
        if (frame.frameId != GPUImage<unsigned char>::kNoFrameId)
            mStartFrameId = static_cast<int64_t>(frame.frameId);
        else
            mStartFrameId = mCamera->GetStatistics(GPUCameraBase::statCurrFrameID, id) ? static_cast<int64_t>(id) : 0;
        mRecStart = QDateTime::currentDateTime();
    }
    // A write into the recording's files failed: the recording ends here.
    for (AsyncWriter* x : mWriters)
        if (x != nullptr && x->writeFailed()) {
            endOnWriteFailure(x);
            return;
        }
    int quality;
    {
        QMutexLocker lock(&mProcessor->mut);
        quality = mOptions.jpegQuality;
    }
    switch (mRecFormat) {
        case vcJPG:
            recordJpeg(w, quality);
            break;
        case vcMJPG:
            if (!w->restartPending() && w->total() >= mPieceLimit) {
                ++mPiece;
                w->restart(pieceName(mPiece, "avi"));
                mWriterIndex = 1 - mWriterIndex;
                w = mWriters[mWriterIndex];
                if (w == nullptr) return;
            }
            recordJpeg(w, quality);
            break;
        case vcH264:
        case vcH265:
        case vcAV1:
            ringPush();
            break;
        case vcPGM:
            recordPgm(w, false, frame.bitsPerChannel);
            break;
        case vcRawPGM:
            recordPgm(w, true, 16);
            break;
        default:
            break;
    }
}

bool RawProcessor::bufferFor(AsyncWriter* w, uint8_t*& buffer) {
    // A frame without a free buffer is skipped: the writer counts it as dropped, and the written count (which
    // also numbers the files) stays that of the frames handed over.
    buffer = w->getBuffer();
    return buffer != nullptr;
}

void RawProcessor::handOver(AsyncWriter* w, uint8_t* buffer, int size, const QString& name) {
    auto* task = new FileWriterTask;
    task->buffer = buffer;
    task->size = size;
    task->fileName = name;
    w->put(task);
    w->wake();
    ++mFramesWritten;
}

void RawProcessor::recordJpeg(AsyncWriter* w, int quality) {
    uint8_t* buffer = nullptr;
    if (!bufferFor(w, buffer)) return;
    unsigned size = w->bufferSize();
    if (mProcessor->exportJPEGData(buffer, static_cast<unsigned>(quality), size) != 0 || size == 0 ||
        size > w->bufferSize()) {
        w->releaseBuffer(buffer);
        return;
    }
    handOver(w, buffer, static_cast<int>(size), mRecFormat == vcJPG ? fileName("jpg") : QString());
}

void RawProcessor::recordPgm(AsyncWriter* w, bool linear, unsigned bits) {
    uint8_t* buffer = nullptr;
    if (!bufferFor(w, buffer)) return;
    unsigned width = 0, height = 0, pitch = 0;
    const int sized = linear ? mProcessor->exportLinearizedRaw(nullptr, width, height, pitch)
                             : mProcessor->exportRawData(nullptr, width, height, pitch);
    const unsigned bytes = linear ? 2u : (pitch >= alignedWidth(width) * 2u ? 2u : 1u);
    if (sized != 0 || width == 0 || height == 0 || pitch < width * bytes) {
        w->releaseBuffer(buffer);
        return;
    }
    if (bytes == 1) bits = std::min(bits, 8u);
    const unsigned maxval = linear || bits >= 16 || bits == 0 ? (bytes == 1 ? 255u : 65535u) : (1u << bits) - 1u;
    char header[kHeaderRoom];
    const int headerBytes = std::snprintf(header, sizeof header, "P5\n%u %u\n%u\n", width, height, maxval);
    const uint64_t needed = static_cast<uint64_t>(headerBytes) + static_cast<uint64_t>(pitch) * height;
    if (headerBytes <= 0 || needed > w->bufferSize()) {
        w->releaseBuffer(buffer);
        return;
    }
    std::memcpy(buffer, header, static_cast<size_t>(headerBytes));
    uint8_t* samples = buffer + headerBytes;
    const int exported = linear ? mProcessor->exportLinearizedRaw(samples, width, height, pitch)
                                : mProcessor->exportRawData(samples, width, height, pitch);
    if (exported != 0) {
        w->releaseBuffer(buffer);
        return;
    }
    // PGM rows are packed at the image width; 16-bit samples are big-endian.
    const size_t row = static_cast<size_t>(width) * bytes;
    if (row != pitch)
        for (unsigned y = 1; y < height; ++y)
            std::memmove(samples + y * row, samples + static_cast<size_t>(y) * pitch, row);
    if (bytes == 2) swapSamples(samples, static_cast<size_t>(width) * height);
    handOver(w, buffer, static_cast<int>(headerBytes + row * height), fileName("pgm"));
}
