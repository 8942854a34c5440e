// RawProcessor.cpp - the "CUDA Thread" loop: newest frame, Transform, auto exposure start, recording by output format
#include "RawProcessor.h"

#include "AEAGCalculator.h"
#include "LocalOutput.h"

#include <CUDAProcessorGray.h>

#include <RTSPStreamerServer.h>
#include <allocators.h>
#include <avfilewriter.h>
#include <dng_ext_color_spec.h>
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

constexpr int kRingSlots = 20;
constexpr unsigned kHeaderRoom = 64;  // room for a PGM header in every pool buffer
// Room for a JPEG's markers and tables (about 600 bytes of quantisation and Huffman tables) in every
// pool buffer: in a small region they outweigh the pixels, and a frame whose JPEG does not fit is lost.
constexpr unsigned kJpegRoom = 4096;

unsigned alignedWidth(unsigned width) { return (width + 3u) & ~3u; }

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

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
    if (mProcessor.isNull() || mCamera.isNull() || mRunning) return;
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
    {
        QMutexLocker lock(&mWaitMutex);
        mStopRequested = true;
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
    QMutexLocker lock(&mProcessor->mut);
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
    QMutexLocker lock(&mProcessor->mut);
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
        // The frame's capture time as far as the recording knows it: the moment the loop takes it.
        mFrameTime =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        mProcessor->Transform(frame, mOptions);
        const unsigned exposure = frame->exposure;
        const float gain = frame->gain;
        const unsigned bits = frame->bitsPerChannel;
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
        unsigned long id = 0;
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

bool RawProcessor::setOutPath(const QString& path) {
    if (hasUrlScheme(path)) {
        qDebug("Recording folder '%s' refused: recordings go to local folders only", qPrintable(path));
        return false;
    }
    mOutPath = path;
    return true;
}

// File names are filled in one pass: a folder or prefix holding "%1" or "%03" is taken as it is,
// not as a place for the number that follows.
QString RawProcessor::fileName(const char* suffix) const {
    return QStringLiteral("%1/%2%3.%4")
        .arg(mOutPath, mFilePrefix, QString::number(static_cast<qint64>(mFileNumberOffset) + mFramesWritten.load()),
             QLatin1String(suffix));
}

QString RawProcessor::pieceName(int piece, const char* suffix) const {
    return QDir::toNativeSeparators(QStringLiteral("%1/%2_%3.%4")
                                        .arg(mOutPath, mFilePrefix,
                                             QStringLiteral("%1").arg(piece, 3, 10, QLatin1Char('0')),
                                             QLatin1String(suffix)));
}

int RawProcessor::firstFreeNumber(const QString& folder, const QString& prefix, const QString& suffix, bool piece) {
    int next = piece ? 1 : 0;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!name.startsWith(prefix) || !name.endsWith(suffix) || name.size() <= prefix.size() + suffix.size())
            continue;
        const QStringRef digits = name.midRef(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (std::any_of(digits.begin(), digits.end(), [](QChar c) { return !c.isDigit(); })) continue;
        bool ok = false;
        const int n = digits.toInt(&ok);
        if (ok && n >= next && n < 2147483647) next = n + 1;
    }
    return next;
}

void RawProcessor::endOnWriteFailure(AsyncWriter* writer) {
    mWriting = false;
    // An MP4 keeps the frames up to its last complete fragment, and those are the frames written; the other
    // writers count theirs once they have finished (stopWriting).
    if (auto* v = qobject_cast<AVFileWriter*>(writer))
        mFramesWritten = static_cast<uint32_t>(v->framesInFile());
    else
        mCountWrittenAtStop = true;
    const QString why = writer->writeError();
    setRecordingError(qobject_cast<AVFileWriter*>(writer) != nullptr
                          ? QStringLiteral("Recording stopped: cannot write %1: %2").arg(writer->fileName(), why)
                          : QStringLiteral("Recording stopped: cannot write %1").arg(why));
    emit error(recordingError());
}

void RawProcessor::setRecordingError(const QString& text) {
    QMutexLocker lock(&mErrorMutex);
    mRecError = text;
    if (!text.isEmpty()) qDebug("%s", qPrintable(text));
}

QString RawProcessor::recordingError() const {
    QMutexLocker lock(&mErrorMutex);
    return mRecError;
}

AsyncWriter* RawProcessor::writer(int index) {
    QMutexLocker lock(&mRecMutex);
    return index == 0 || index == 1 ? mWriters[index] : nullptr;
}

int RawProcessor::framesDropped() {
    QMutexLocker lock(&mRecMutex);
    int n = 0;
    for (AsyncWriter* w : mWriters)
        if (w != nullptr) n += w->droppedTotal();
    return n;
}

void RawProcessor::deleteWriters() {
    AsyncWriter* old[2];
    {
        QMutexLocker lock(&mRecMutex);
        old[0] = mWriters[0];
        old[1] = mWriters[1];
        mWriters[0] = mWriters[1] = nullptr;
    }
    // What a previous recording queued reaches its files before the writer goes.
    for (AsyncWriter* w : old)
        if (w != nullptr) w->waitFinish();
    delete old[0];
    delete old[1];
}

bool RawProcessor::startWriting() {
    setRecordingError(QString());
    mCountWrittenAtStop = false;
    if (mCamera.isNull()) {
        setRecordingError(QStringLiteral("No camera to record from"));
        return false;
    }
    mWriting = false;
    if (mPrepThread.joinable()) mPrepThread.join();
    if (hasUrlScheme(mOutPath)) {
        setRecordingError(QStringLiteral("%1 is not a local folder").arg(mOutPath));
        return false;
    }
    if (QFileInfo(mOutPath).exists() && !QFileInfo(mOutPath).isDir()) {
        setRecordingError(QStringLiteral("%1 is not a folder").arg(mOutPath));
        return false;
    }
    if (!QDir(mOutPath).exists() && !QDir().mkpath(mOutPath)) {
        setRecordingError(QStringLiteral("Cannot create folder %1").arg(mOutPath));
        return false;
    }
    if (!QFileInfo(mOutPath).isDir()) {
        setRecordingError(QStringLiteral("%1 is not a folder").arg(mOutPath));
        return false;
    }
    const VideoCodec format = mOptions.outFormat;
    switch (format) {
        case vcJPG:
        case vcMJPG:
        case vcPGM:
        case vcRawPGM:
        case vcH264:
        case vcH265:
        case vcAV1:
            break;
        default:
            setRecordingError(QStringLiteral("Output format %1 cannot be recorded").arg(static_cast<int>(format)));
            return false;
    }
    QRect roi;
    mCamera->getRoi(roi);
    const unsigned width = static_cast<unsigned>(std::max(roi.width(), 0));
    const unsigned height = static_cast<unsigned>(std::max(roi.height(), 0));
    deleteWriters();
    mWriterIndex = 0;
    mPiece = 1;

    if (format == vcH264 || format == vcH265 || format == vcAV1) {
        // The MP4 writer is opened by the preparation thread; frames flow once it is open.
        const unsigned ringWidth = alignedWidth(std::max(mOptions.roiWidth, width));
        const unsigned ringHeight = std::max(mOptions.roiHeight, height);
        rebuildRing(static_cast<size_t>(ringWidth) * ringHeight * 2u, 3);
        mPiece = firstFreeNumber(mOutPath, mFilePrefix + QLatin1Char('_'), QStringLiteral(".mp4"), true);
        {
            QMutexLocker lock(&mRecMutex);
            mRecFormat = format;
            mFramesWritten = 0;
            mStartFrameId = -1;
            mRecStart = QDateTime::currentDateTime();
            mWriting = true;
        }
        mPrepThread = std::thread([this] { prepLoop(); });
        return true;
    }

    AsyncWriter* made[2] = {nullptr, nullptr};
    if (format == vcMJPG) {
        int fps = static_cast<int>(std::lround(mCamera->fps));
        if (fps < 1) fps = 25;
        const lumoJpegFormat_t jpegFormat = mCamera->isColor ? mOptions.jpegFormat : static_cast<lumoJpegFormat_t>(0);
        mPiece = firstFreeNumber(mOutPath, mFilePrefix + QLatin1Char('_'), QStringLiteral(".avi"), true);
        for (int i = 0; i < 2; ++i) {
            auto* m = new AsyncMJPEGWriter(-1);
            made[i] = m;
            if (i == 1) ++mPiece;
            if (!m->open(static_cast<int>(width), static_cast<int>(height), fps, jpegFormat,
                         pieceName(mPiece, "avi"))) {
                setRecordingError(QStringLiteral("Error opening video file: %1").arg(pieceName(mPiece, "avi")));
                delete made[0];
                delete made[1];
                return false;
            }
        }
    } else {
        made[0] = new AsyncFileWriter(-1);
        mFileNumberOffset = firstFreeNumber(mOutPath, mFilePrefix,
                                            format == vcJPG ? QStringLiteral(".jpg") : QStringLiteral(".pgm"), false);
    }
    const unsigned poolWidth = alignedWidth(std::max(mOptions.roiWidth, width));
    const unsigned poolHeight = std::max(mOptions.roiHeight, height);
    const uint64_t poolBytes = static_cast<uint64_t>(poolWidth) * poolHeight * 3u + kHeaderRoom + kJpegRoom;
    try {
        if (poolBytes > 0x7fffffffu) throw std::bad_alloc();
        for (AsyncWriter* w : made)
            if (w != nullptr) w->initBuffers(static_cast<unsigned>(poolBytes));
    } catch (const std::bad_alloc&) {
        setRecordingError(QStringLiteral("Cannot allocate the recording buffers"));
        for (AsyncMJPEGWriter* m : {qobject_cast<AsyncMJPEGWriter*>(made[0]), qobject_cast<AsyncMJPEGWriter*>(made[1])})
            if (m != nullptr) m->close();
        delete made[0];
        delete made[1];
        return false;
    }
    {
        QMutexLocker lock(&mRecMutex);
        mWriters[0] = made[0];
        mWriters[1] = made[1];
        mRecFormat = format;
        mFramesWritten = 0;
        mStartFrameId = -1;
        mRecStart = QDateTime::currentDateTime();
        mWriting = true;
    }
    return true;
}

void RawProcessor::stopWriting() {
    const bool wasWriting = mWriting.exchange(false);
    if (mPrepThread.joinable()) mPrepThread.join();
    AsyncWriter* writers[2];
    {
        // The processing thread is out of its recording step once this lock is had.
        QMutexLocker lock(&mRecMutex);
        writers[0] = mWriters[0];
        writers[1] = mWriters[1];
    }
    if (wasWriting) mRecStop = QDateTime::currentDateTime();
    // Writers end as the kind they are, whatever the output format is by now.
    for (AsyncWriter* w : writers)
        if (auto* m = qobject_cast<AsyncMJPEGWriter*>(w)) {
            m->waitFinish();
            m->close();
        }
    // A recording that ended on a failed write counts the frames its files got.
    if (mCountWrittenAtStop) {
        mCountWrittenAtStop = false;
        int written = 0;
        for (AsyncWriter* w : writers)
            if (w != nullptr && qobject_cast<AVFileWriter*>(w) == nullptr) {
                w->waitFinish();
                written += w->writtenTotal();
            }
        mFramesWritten = static_cast<uint32_t>(written);
    }
    bool video = false;
    for (AsyncWriter* w : writers)
        if (auto* v = qobject_cast<AVFileWriter*>(w)) {
            v->close();
            video = true;
        }
    if (video) {
        {
            QMutexLocker lock(&mRecMutex);
            mWriters[0] = mWriters[1] = nullptr;
        }
        delete writers[0];
        delete writers[1];
    }
    if (wasWriting) {
        // Counted once the writers are closed: a video encoder still takes the frames left in the ring
        // while it closes, and each of them is in the file.
        const qint64 ms = mRecStart.isValid() ? mRecStart.msecsTo(mRecStop) : 0;
        mAvgFps = ms > 0 ? static_cast<float>(mFramesWritten.load()) / (static_cast<float>(ms) / 1000.0f) : 0.0f;
        qDebug("Avg fps = %f, msec = %d, frames = %d", static_cast<double>(mAvgFps), static_cast<int>(ms),
               static_cast<int>(mFramesWritten.load()));
        // An AVI plays its frames at one constant rate: frames the camera delivered and the recording dropped
        // shorten it, which the log says.
        unsigned long id = 0;
        if (mRecFormat == vcMJPG && mStartFrameId >= 0 && !mCamera.isNull() &&
            mCamera->GetStatistics(GPUCameraBase::statCurrFrameID, id)) {
            const int64_t delivered = static_cast<int64_t>(id) - mStartFrameId + 1;
            const int64_t dropped = std::max<int64_t>(0, delivered - static_cast<int64_t>(mFramesWritten.load()));
            qDebug("AVI recording: %lld of %lld camera frames dropped; the file plays the rest at a constant rate",
                   static_cast<long long>(dropped), static_cast<long long>(delivered));
        }
    }
    mRecFormat = vcNone;
}

bool RawProcessor::startFileWriting() {
    {
        QMutexLocker lock(&mRecMutex);
        if (mWriters[mWriterIndex] != nullptr) return true;
    }
    if (!mWriterMutex.tryLock()) return false;
    AsyncWriter* opened = getAVWriter(QString());
    mWriterMutex.unlock();
    if (opened == nullptr) {
        // A file that cannot be opened now will not open 100 ms later: the recording ends.
        mWriting = false;
    }
    return true;
}

AsyncWriter* RawProcessor::getAVWriter(const QString& name) {
    QRect roi;
    mCamera->getRoi(roi);
    auto* writer = new AVFileWriter;
    // Each frame goes with its capture time, so frames dropped before the writer leave their gap in the file.
    auto frames = [this, writer](unsigned char* planes, int bits) {
        encodeNV12(planes, bits);
        if (reinterpret_cast<lumoChannelDescription_t*>(planes)[0].pitch != 0 && mTakenTime >= 0)
            writer->setFrameTime(mTakenTime);
    };
    writer->setEncodeNv12Fun(frames);
    writer->setEncodeYUV420Fun(frames);
    const QString fileName = name.isEmpty() ? pieceName(mPiece, "mp4") : name;
    unsigned long fps100 = 0;
    mCamera->GetStatistics(GPUCameraBase::statCurrFps100, fps100);
    // The measured rate jitters around the camera's rate (2499 for 25 fps): the nearest whole rate,
    // or a 25 fps recording would be stamped, and play, at 24 fps.
    int fps = static_cast<int>(std::lround(static_cast<double>(fps100) * 0.01));
    if (fps < 1) fps = static_cast<int>(std::lround(mCamera->fps));
    if (fps < 1) fps = 25;
    static const std::map<VideoCodec, AVFileWriter::EncoderType> types = {{vcH264, AVFileWriter::H264},
                                                                          {vcH265, AVFileWriter::H265},
                                                                          {vcAV1, AVFileWriter::AV1}};
    const auto type = types.find(mRecFormat);
    AVFileWriter::Params params;
    params.width = roi.width();
    params.height = roi.height();
    // No rate set yet: the writer's default rate rather than a stream the encoder refuses.
    if (mOptions.bitrate > 0) params.bitrate = mOptions.bitrate;
    params.fps = fps;
    params.encoder = type != types.end() ? type->second : AVFileWriter::H264;
    params.fileName = fileName;
    params.ffmpegCmd = mOptions.ffmpegCmd;
    if (type == types.end() || !writer->open(params)) {
        const QString text = QStringLiteral("Error opening video file: %1")
                                 .arg(writer->lastError().isEmpty() ? fileName : writer->lastError());
        setRecordingError(text);
        emit error(text);
        delete writer;
        AsyncWriter* old[2];
        {
            QMutexLocker lock(&mRecMutex);
            old[0] = mWriters[0];
            old[1] = mWriters[1];
            mWriters[0] = mWriters[1] = nullptr;
        }
        delete old[0];
        delete old[1];
        return nullptr;
    }
    lumoChannelDescription_t planes[3] = {};
    writer->getFrameSizes(planes);
    setRingPlanes(planes);
    try {
        const uint64_t poolBytes = static_cast<uint64_t>(alignedWidth(mOptions.roiWidth)) * mOptions.roiHeight * 3u;
        if (poolBytes > 0 && poolBytes <= 0x7fffffffu) writer->initBuffers(static_cast<unsigned>(poolBytes));
    } catch (const std::bad_alloc&) {
        // The MP4 road takes its frames from the ring; the pool is not on it.
    }
    AsyncWriter* previous;
    {
        QMutexLocker lock(&mRecMutex);
        previous = mWriters[0];
        mWriters[0] = writer;
    }
    if (previous != writer) delete previous;
    return writer;
}

void RawProcessor::prepLoop() {
    while (mWriting) {
        startFileWriting();
        if (!mWriting) break;
        sleepMs(100);
    }
    qDebug("stop");
}

void RawProcessor::rebuildRing(size_t planeSize, int planes) {
    QMutexLocker lock(&mRingMutex);
    mRing.buffers.clear();
    mRing.buffers.resize(kRingSlots);
    mRing.times.assign(kRingSlots, -1);
    for (HostBuffer& slot : mRing.buffers) slot.init(planeSize, planes);
    mRing.planeSize = planeSize;
    mRing.planes = planes;
    mRing.read = 0;
    mRing.write = 0;
}

void RawProcessor::setRingPlanes(const lumoChannelDescription_t* planes) {
    QMutexLocker lock(&mRingMutex);
    for (int j = 0; j < 3; ++j) mPlanes[j] = planes[j];
}

bool RawProcessor::ringPush() {
    if (mRing.buffers.empty()) return false;
    QMutexLocker lock(&mRingMutex);
    const int n = static_cast<int>(mRing.buffers.size());
    if (n == 0 || (mRing.write + 1) % n == mRing.read) return false;
    const int slot = mRing.write;
    HostBuffer& b = mRing.buffers[static_cast<size_t>(slot)];
    for (int j = 0; j < 3; ++j) {
        mPlanes[j].data = b.item(j);
        // A plane layout larger than the slot would be written past its end.
        if (static_cast<uint64_t>(mPlanes[j].pitch) * mPlanes[j].height > mRing.planeSize) return false;
    }
    if (mPlanes[0].data == nullptr) {
        qDebug("oops");
        return false;
    }
    if (mProcessor->exportYuv8Data(mPlanes) != 0) return false;
    mRing.times[static_cast<size_t>(slot)] = mFrameTime;
    mRing.write = (slot + 1) % n;
    return true;
}

void RawProcessor::encodeNV12(unsigned char* planes, int) {
    auto* records = reinterpret_cast<lumoChannelDescription_t*>(planes);
    if (!mWriterMutex.tryLock()) {
        records[0].pitch = 0;
        return;
    }
    if (!mRingMutex.tryLock()) {
        mWriterMutex.unlock();
        records[0].pitch = 0;
        return;
    }
    const int n = static_cast<int>(mRing.buffers.size());
    if (n == 0 || mRing.read == mRing.write) {
        records[0].pitch = 0;
    } else {
        const int slot = mRing.read;
        mRing.read = (slot + 1) % n;
        HostBuffer& b = mRing.buffers[static_cast<size_t>(slot)];
        mTakenTime = static_cast<size_t>(slot) < mRing.times.size() ? mRing.times[static_cast<size_t>(slot)] : -1;
        for (int j = 0; j < mRing.planes && j < 3; ++j) {
            const size_t bytes = std::min(static_cast<size_t>(records[j].pitch) * records[j].height, mRing.planeSize);
            if (records[j].data != nullptr) std::memcpy(records[j].data, b.item(j), bytes);
        }
        ++mFramesWritten;
    }
    mRingMutex.unlock();
    mWriterMutex.unlock();
}

QString RawProcessor::encoderOptionsError(const QString& optionString, VideoCodec format) {
    const AVFileWriter::EncoderType type = format == vcH265  ? AVFileWriter::H265
                                           : format == vcAV1 ? AVFileWriter::AV1
                                                             : AVFileWriter::H264;
    return ::encoderOptionsError(optionString, type);
}

// ---------------------------------------------------------------- RTSP streaming

int RawProcessor::rtspCodec(VideoCodec format) {
    switch (format) {
        case vcH264:
            return 0;
        case vcH265:
            return 1;
        default:
            return 2;
    }
}

void RawProcessor::setRtspServer(const QString& url) {
    if (url.isEmpty() || mOptions.roiWidth == 0 || mOptions.roiHeight == 0) return;
    {
        // An address no server can take is refused before the running server goes.
        QHostAddress host;
        uint16_t port = 0;
        const QString failure = RTSPStreamerServer::parseUrl(url, host, port);
        if (!failure.isEmpty()) {
            const QString text = QStringLiteral("Error open the rtsp server: %1").arg(failure);
            qDebug("%s", qPrintable(text));
            emit error(text);
            return;
        }
    }
    mRtspUrl = url;
    unsigned long fps100 = 0;
    if (!mCamera.isNull()) mCamera->GetStatistics(GPUCameraBase::statCurrFps100, fps100);
    float fps = static_cast<float>(fps100) * 0.01f;
    // No measured rate yet: the camera's set rate, else 25.
    if (fps < 1.0f && !mCamera.isNull()) fps = mCamera->fps;
    if (fps < 1.0f) fps = 25.0f;
    RtspOptions o;
    o.width = static_cast<int>(mOptions.roiWidth);
    o.height = static_cast<int>(mOptions.roiHeight);
    o.fps = fps;
    o.bitrate = mOptions.bitrate;
    o.bFrames = mOptions.bFrames;
    o.url = url;
    o.codec = rtspCodec(mOptions.outFormat);
    auto* server = new RTSPStreamerServer;
    if (!server->open(o)) {
        const QString text = QStringLiteral("Error open the rtsp server: %1").arg(server->errorStr());
        qDebug("%s", qPrintable(text));
        emit error(text);
        delete server;
        return;
    }
    RTSPStreamerServer* previous;
    {
        QMutexLocker lock(&mRtspMutex);
        previous = mRtsp;
        mRtsp = nullptr;
    }
    delete previous;
    server->setMultithreading(false);
    server->setUseCustomEncodeJpeg(true);
    server->setEncodeFun([this](int w, int h, int c, Buffer& out) { rtspJpeg(w, h, c, out); });
    server->setEncodeNv12Fun([this](unsigned char* dst, int n) { rtspNv12(dst, n); });
    server->setEncodeYUV420Fun([this](unsigned char* planes, int bits) { rtspYuv420(planes, bits); });
    server->startServer();
    QMutexLocker lock(&mRtspMutex);
    mRtsp = server;
}

void RawProcessor::startRtspServer() {
    if (mRtspUrl.isEmpty() || mCamera.isNull()) return;
    // The recording format stays the recording's own.
    setRtspServer(mRtspUrl);
}

void RawProcessor::stopRtspServer() {
    RTSPStreamerServer* server;
    {
        QMutexLocker lock(&mRtspMutex);
        server = mRtsp;
        mRtsp = nullptr;
    }
    delete server;
}

bool RawProcessor::isStartedRtsp() {
    QMutexLocker lock(&mRtspMutex);
    return mRtsp != nullptr && mRtsp->isStarted();
}

bool RawProcessor::isConnectedRtspClient() {
    QMutexLocker lock(&mRtspMutex);
    return mRtsp != nullptr && mRtsp->isConnected();
}

void RawProcessor::rtspJpeg(int width, int height, int, Buffer& out) {
    out.size = 0;
    if (mProcessor.isNull() || width <= 0 || height <= 0) return;
    const bool gray = qobject_cast<CUDAProcessorGray*>(mProcessor.data()) != nullptr;
    const size_t size = static_cast<size_t>(alignedWidth(static_cast<unsigned>(width))) * height * (gray ? 1u : 3u);
    if (out.data.size() < size) out.data.resize(size);
    unsigned length = static_cast<unsigned>(std::min<size_t>(size, 0xffffffffu));
    int quality;
    {
        QMutexLocker lock(&mProcessor->mut);
        quality = mOptions.jpegQuality;
    }
    // RTP/JPEG carries 4:2:0 (or 4:2:2) colour pictures: the stream is 4:2:0 whatever sampling a
    // recording chose. A failed export hands over nothing.
    const int status =
        gray ? mProcessor->exportJPEGData(out.data.data(), static_cast<unsigned>(quality), length)
             : mProcessor->exportJPEGDataAs(out.data.data(), static_cast<unsigned>(quality), length, LUMO_420);
    if (status != 0 || length > size) return;
    out.size = length;
}

void RawProcessor::rtspNv12(unsigned char* dst, int) {
    if (!mProcessor.isNull()) mProcessor->exportNV12DataDevice(dst);
}

void RawProcessor::rtspYuv420(unsigned char* planes, int bits) {
    if (mProcessor.isNull()) return;
    if (bits == 8)
        mProcessor->exportYuv8Data(planes);
    else
        mProcessor->exportP010Data(planes);
}

// ---------------------------------------------------------------- statistics and frame queries

std::map<QString, float> RawProcessor::getStats() {
    std::map<QString, float> m;
    if (mProcessor.isNull()) return m;
    const QMap<QString, float> own = mProcessor->getStats();
    for (auto it = own.constBegin(); it != own.constEnd(); ++it) m[it.key()] = it.value();
    if (mWriting) {
        const uint64_t written = mFramesWritten.load();
        m[QStringLiteral("procFrames")] = static_cast<float>(written);
        uint64_t dropped = 0;
        unsigned long id = 0;
        // Before the first recorded frame there is no start to count from: nothing dropped yet.
        if (mStartFrameId >= 0 && !mCamera.isNull() && mCamera->GetStatistics(GPUCameraBase::statCurrFrameID, id)) {
            const uint64_t d = (static_cast<uint64_t>(id) - static_cast<uint64_t>(mStartFrameId)) - written;
            if (static_cast<int64_t>(d) > 0) dropped = d;
        }
        m[QStringLiteral("droppedFrames")] = static_cast<float>(dropped);
        QMutexLocker lock(&mRecMutex);
        if (auto* v = qobject_cast<AVFileWriter*>(mWriters[mWriterIndex]))
            m[QStringLiteral("encoding")] = static_cast<float>(v->encodeTimeMs());
    } else {
        m[QStringLiteral("procFrames")] = -1.0f;
        m[QStringLiteral("droppedFrames")] = -1.0f;
    }
    m[QStringLiteral("acqTime")] = mAcqTime;
    return m;
}

int RawProcessor::getLastError() { return mProcessor.isNull() ? 0 : static_cast<int>(mProcessor->getLastError()); }

QString RawProcessor::getLastErrorDescription() {
    return mProcessor.isNull() ? QString() : mProcessor->getLastErrorDescription();
}

bool RawProcessor::exportRawFrame(void* dst, unsigned& width, unsigned& height, unsigned& pitch) {
    if (mCamera.isNull()) return false;
    GPUImage<unsigned char>* frame = mCamera->frameBuffer.getLastImage();
    if (frame == nullptr) return false;
    width = frame->width;
    height = frame->height;
    pitch = frame->pitch;
    bool ok = true;
    if (dst != nullptr)
        ok = cudaMemcpy(dst, frame->data.get(), static_cast<size_t>(pitch) * height, cudaMemcpyDeviceToHost) ==
             cudaSuccess;
    mCamera->frameBuffer.releaseLastImage();
    return ok;
}

QColor RawProcessor::getAvgRawColor(QPoint p) {
    QColor result(Qt::white);
    if (mProcessor.isNull()) return result;
    unsigned width = 0, height = 0, pitch = 0;
    // The export takes the processing mutex itself, so it never overlaps a frame's transform.
    if (mProcessor->exportLinearizedRaw(nullptr, width, height, pitch) != 0 || width < 12 || height < 12 ||
        pitch < width * 2)
        return result;
    LumoAllocator alloc;
    void* buffer = nullptr;
    const size_t bytes = static_cast<size_t>(2) * height * pitch;
    try {
        buffer = alloc.allocate(bytes);
    } catch (const std::bad_alloc&) {
        return result;
    }
    unsigned w2 = width, h2 = height, p2 = pitch;
    if (mProcessor->exportLinearizedRaw(buffer, w2, h2, p2) != 0 || w2 != width || h2 != height || p2 != pitch) {
        alloc.deallocate(buffer);
        return result;
    }
    auto even = [](int v) {
        return v & ~1;
    };
    const int x = std::min(std::max(even(p.x()), 4), static_cast<int>(width) - 4);
    const int y = std::min(std::max(even(p.y()), 4), static_cast<int>(height) - 4);
    // Offsets (column, row) of R, G1, G2 and B in a 2 x 2 quad.
    int r[2], g1[2], g2[2], b[2];
    switch (mOptions.bayerPattern) {
        case LUMO_BAYER_RGGB:
            r[0] = 0, r[1] = 0, g1[0] = 1, g1[1] = 0, g2[0] = 0, g2[1] = 1, b[0] = 1, b[1] = 1;
            break;
        case LUMO_BAYER_BGGR:
            b[0] = 0, b[1] = 0, g1[0] = 1, g1[1] = 0, g2[0] = 0, g2[1] = 1, r[0] = 1, r[1] = 1;
            break;
        case LUMO_BAYER_GBRG:
            g1[0] = 0, g1[1] = 0, b[0] = 1, b[1] = 0, r[0] = 0, r[1] = 1, g2[0] = 1, g2[1] = 1;
            break;
        case LUMO_BAYER_GRBG:
            g1[0] = 0, g1[1] = 0, r[0] = 1, r[1] = 0, b[0] = 0, b[1] = 1, g2[0] = 1, g2[1] = 1;
            break;
        default:
            alloc.deallocate(buffer);
            return QColor();
    }
    const auto* base = static_cast<const uint8_t*>(buffer);
    auto at = [&](int cx, int cy) {
        uint16_t v;
        std::memcpy(&v, base + static_cast<size_t>(cy) * pitch + static_cast<size_t>(cx) * 2, 2);
        return static_cast<uint64_t>(v);
    };
    uint64_t sr = 0, sg = 0, sb = 0;
    for (int qy = y - 4; qy <= y + 2; qy += 2)
        for (int qx = x - 4; qx <= x + 2; qx += 2) {
            sr += at(qx + r[0], qy + r[1]);
            sg += at(qx + g1[0], qy + g1[1]) + at(qx + g2[0], qy + g2[1]);
            sb += at(qx + b[0], qy + b[1]);
        }
    alloc.deallocate(buffer);
    return QColor(QRgba64::fromRgba64(static_cast<quint16>(sr / 16), static_cast<quint16>(sg / 32),
                                      static_cast<quint16>(sb / 16), 0));
}

void RawProcessor::getDefWB(float& r, float& g, float& b, float& temperature, float& tint) {
    if (mCamera.isNull()) return;
    if (mCamera->profile.isNull() || mColorSpec == nullptr) {
        r = mOptions.wbRed;
        g = mOptions.wbGreen;
        b = mOptions.wbBlue;
        temperature = 6504;
        tint = 0;
        return;
    }
    r = g = b = 1.0f;
    const dng_temperature t(mColorSpec->WhiteXY());
    temperature = static_cast<float>(t.Temperature());
    tint = static_cast<float>(t.Tint());
}

void RawProcessor::setShowVideo(bool on) {
    mShowVideo = on;
    if (on) wake();
}

void RawProcessor::writeJSON() {
    QFile file(QStringLiteral("%1/%2.json").arg(mOutPath, mFilePrefix));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning("Couldn't open json file.");
        return;
    }
    auto stamp = [](const QDateTime& local) {
        const QDateTime t = local.toUTC();
        QJsonObject o;
        o.insert(QStringLiteral("year"), t.date().year());
        o.insert(QStringLiteral("month"), t.date().month());
        o.insert(QStringLiteral("day"), t.date().day());
        o.insert(QStringLiteral("hour"), t.time().hour());
        o.insert(QStringLiteral("minute"), t.time().minute());
        o.insert(QStringLiteral("second"), t.time().second());
        o.insert(QStringLiteral("millisecond"), t.time().msec());
        return o;
    };
    QJsonObject o;
    o.insert(QStringLiteral("GUID"), mOptions.guid);
    o.insert(QStringLiteral("recStart"), stamp(mRecStart));
    o.insert(QStringLiteral("recStop"), stamp(mRecStop));
    o.insert(QStringLiteral("framesWritten"), static_cast<qint64>(mFramesWritten.load()));
    o.insert(QStringLiteral("avgFPS"), static_cast<double>(mAvgFps));
    file.write(QJsonDocument(o).toJson(QJsonDocument::Indented));
}
