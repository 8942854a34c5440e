// RawProcessorWriting.cpp - recording control: output folder and file names, the writers of each output format,
// starting and stopping a recording, and the MP4 frame ring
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
#include <QHash>
#include <QPair>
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

void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// The recording's error for a writer whose write failed: the MP4 writer names its file beside the reason, the
// other writers name it in the reason.
QString writeFailureText(AsyncWriter& writer) {
    const QString why = writer.writeError();
    return qobject_cast<AVFileWriter*>(&writer) != nullptr
               ? QStringLiteral("Recording stopped: cannot write %1: %2").arg(writer.fileName(), why)
               : QStringLiteral("Recording stopped: cannot write %1").arg(why);
}

}  // namespace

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
        .arg(mRecPath, mRecPrefix, QString::number(static_cast<qint64>(mFileNumberOffset) + mFramesWritten.load()),
             QLatin1String(suffix));
}

QString RawProcessor::pieceName(int piece, const char* suffix) const {
    return QDir::toNativeSeparators(QStringLiteral("%1/%2_%3.%4")
                                        .arg(mRecPath, mRecPrefix,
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
    // The reason is in place before the recording shows as ended, so a status never reads one without the other.
    setRecordingError(writeFailureText(*writer));
    mWriting = false;
    // An MP4 keeps the frames up to its last complete fragment, and those are the frames written; the other
    // writers count theirs once they have finished (stopWriting).
    if (auto* v = qobject_cast<AVFileWriter*>(writer))
        mFramesWritten = static_cast<uint32_t>(v->framesInFile());
    else
        mCountWrittenAtStop = true;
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

RawProcessor::RecordingRequest RawProcessor::recordingRequest() const {
    RecordingRequest r;
    r.options = mOptions;
    r.path = mOutPath;
    r.prefix = mFilePrefix;
    return r;
}

bool RawProcessor::checkRecording(const RecordingRequest& r) {
    setRecordingError(QString());
    if (mCamera.isNull()) {
        setRecordingError(QStringLiteral("No camera to record from"));
        return false;
    }
    auto refuse = [this](const QString& why) {
        // As a start that opens nothing: the frames stop going to the recording under way.
        mWriting = false;
        setRecordingError(why);
        return false;
    };
    if (hasUrlScheme(r.path)) return refuse(QStringLiteral("%1 is not a local folder").arg(r.path));
    if (QFileInfo(r.path).exists() && !QFileInfo(r.path).isDir())
        return refuse(QStringLiteral("%1 is not a folder").arg(r.path));
    if (!QDir(r.path).exists() && !QDir().mkpath(r.path))
        return refuse(QStringLiteral("Cannot create folder %1").arg(r.path));
    if (!QFileInfo(r.path).isDir()) return refuse(QStringLiteral("%1 is not a folder").arg(r.path));
    const VideoCodec format = r.options.outFormat;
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
            return refuse(QStringLiteral("Output format %1 cannot be recorded").arg(static_cast<int>(format)));
    }
    // Encoder options the encoder of this recording refuses would fail every attempt to open its file: the
    // recording does not start, and says why at once.
    if (format == vcH264 || format == vcH265 || format == vcAV1) {
        const QString refused = encoderOptionsError(r.options.ffmpegCmd, format);
        if (!refused.isEmpty())
            return refuse(QStringLiteral("Recording not started: the encoder options \"%1\" cannot be used: %2")
                              .arg(r.options.ffmpegCmd, refused));
    }
    return true;
}

bool RawProcessor::startWriting() {
    waitRecordingControl();
    const RecordingRequest r = recordingRequest();
    if (!checkRecording(r)) return false;
    mStopAsked = false;
    return openRecording(r);
}

bool RawProcessor::requestStartWriting() {
    const RecordingRequest r = recordingRequest();
    if (!checkRecording(r)) return false;
    mStopAsked = false;
    ++mStartsAsked;
    postRecordingControl([this, r] {
        openRecording(r);
        ++mStartsDone;
    });
    return true;
}

void RawProcessor::stopWriting() {
    mStopAsked = true;
    waitRecordingControl();
    const bool wasWriting = mWriting.exchange(false);
    closeRecording(wasWriting, QDateTime::currentDateTime());
}

void RawProcessor::requestStopWriting() {
    mStopAsked = true;
    // No frame goes to the recording from here on; its files close on the control thread.
    const bool wasWriting = mWriting.exchange(false);
    const QDateTime at = QDateTime::currentDateTime();
    postRecordingControl([this, wasWriting, at] { closeRecording(wasWriting, at); });
}

void RawProcessor::postRecordingControl(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mControlMutex);
    mControlJobs.push_back(std::move(job));
    if (!mControlThread.joinable()) mControlThread = std::thread([this] { recordingControlLoop(); });
    mControlCond.notify_all();
}

void RawProcessor::recordingControlLoop() {
    std::unique_lock<std::mutex> lock(mControlMutex);
    for (;;) {
        mControlCond.wait(lock, [this] { return mControlQuit || !mControlJobs.empty(); });
        if (mControlJobs.empty()) return;
        std::function<void()> job = std::move(mControlJobs.front());
        mControlJobs.pop_front();
        mControlBusy = true;
        lock.unlock();
        job();
        lock.lock();
        mControlBusy = false;
        mControlCond.notify_all();
    }
}

void RawProcessor::waitRecordingControl() {
    std::unique_lock<std::mutex> lock(mControlMutex);
    mControlCond.wait(lock, [this] { return mControlJobs.empty() && !mControlBusy; });
}

bool RawProcessor::openRecording(const RecordingRequest& r) {
    mCountWrittenAtStop = false;
    mWriting = false;
    if (mPrepThread.joinable()) mPrepThread.join();
    {
        QMutexLocker lock(&mRecMutex);
        mRecOptions = r.options;
        mRecPath = r.path;
        mRecPrefix = r.prefix;
    }
    const VideoCodec format = r.options.outFormat;
    QRect roi;
    mCamera->getRoi(roi);
    const unsigned width = static_cast<unsigned>(std::max(roi.width(), 0));
    const unsigned height = static_cast<unsigned>(std::max(roi.height(), 0));
    deleteWriters();
    mWriterIndex = 0;
    mPiece = 1;

    if (format == vcH264 || format == vcH265 || format == vcAV1) {
        // The MP4 writer is opened by the preparation thread; frames flow once it is open.
        const unsigned ringWidth = alignedWidth(std::max(mRecOptions.roiWidth, width));
        const unsigned ringHeight = std::max(mRecOptions.roiHeight, height);
        rebuildRing(static_cast<size_t>(ringWidth) * ringHeight * 2u, 3);
        mPiece = firstFreeNumber(mRecPath, mRecPrefix + QLatin1Char('_'), QStringLiteral(".mp4"), true);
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
        const lumoJpegFormat_t jpegFormat =
            mCamera->isColor ? mRecOptions.jpegFormat : static_cast<lumoJpegFormat_t>(0);
        mPiece = firstFreeNumber(mRecPath, mRecPrefix + QLatin1Char('_'), QStringLiteral(".avi"), true);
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
        mFileNumberOffset = firstFreeNumber(mRecPath, mRecPrefix,
                                            format == vcJPG ? QStringLiteral(".jpg") : QStringLiteral(".pgm"), false);
    }
    const unsigned poolWidth = alignedWidth(std::max(mRecOptions.roiWidth, width));
    const unsigned poolHeight = std::max(mRecOptions.roiHeight, height);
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

void RawProcessor::closeRecording(bool wasWriting, const QDateTime& stopTime) {
    // A start asked for before the stop may have opened the recording since.
    if (mWriting.exchange(false)) wasWriting = true;
    if (mPrepThread.joinable()) mPrepThread.join();
    AsyncWriter* writers[2];
    {
        // The processing thread is out of its recording step once this lock is had.
        QMutexLocker lock(&mRecMutex);
        writers[0] = mWriters[0];
        writers[1] = mWriters[1];
    }
    // A stop asked for before the control thread opened the recording ends it as it opened.
    if (wasWriting) mRecStop = mRecStart.isValid() && stopTime < mRecStart ? mRecStart : stopTime;
    // Writers end as the kind they are, whatever the output format is by now. The frames a file writer still
    // holds reach their files before the stop is done (its reply comes then), not while the next recording
    // opens.
    for (AsyncWriter* w : writers)
        if (auto* m = qobject_cast<AsyncMJPEGWriter*>(w)) {
            m->waitFinish();
            m->close();
        } else if (w != nullptr && qobject_cast<AVFileWriter*>(w) == nullptr) {
            w->waitFinish();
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
            // The frames the recording counts are those in the file; frames that got no packet are dropped. A
            // write that failed before the stop was seen (the file's folder removed while the encoder held the
            // frames), or while the file closed, is the file's fate, whatever it holds.
            if (wasWriting && !mCountWrittenAtStop) {
                mFramesWritten = static_cast<uint32_t>(v->framesInFile());
                if (v->writeFailed())
                    setRecordingError(writeFailureText(*v));
                else if (v->framesTaken() > 0 && v->framesInFile() == 0)
                    setRecordingError(
                        QStringLiteral("Recording %1 has no frame: %2").arg(v->params().fileName, droppedSummary(*v)));
            }
        }
    if (video) {
        // Frames the encoder had not taken when the recording stopped (it was slower than the camera) are
        // dropped: the stop costs what the encoder holds, not its backlog.
        const int waiting = ringDrop();
        if (wasWriting && waiting > 0)
            qDebug("Recording stopped with %d frames waiting for the encoder: they are dropped", waiting);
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
    QMutexLocker lock(&mRecMutex);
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
    if (mRecOptions.bitrate > 0) params.bitrate = mRecOptions.bitrate;
    params.fps = fps;
    params.encoder = type != types.end() ? type->second : AVFileWriter::H264;
    params.fileName = fileName;
    params.ffmpegCmd = mRecOptions.ffmpegCmd;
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
        const uint64_t poolBytes =
            static_cast<uint64_t>(alignedWidth(mRecOptions.roiWidth)) * mRecOptions.roiHeight * 3u;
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
    // The file is opened once at least: a recording stopped before its encoder was open (the stop came while
    // the control thread still closed the recording before) still leaves its file.
    bool first = true;
    while (first || mWriting) {
        first = false;
        startFileWriting();
        if (!mWriting) break;
        sleepMs(100);
    }
    qDebug("stop");
}

void RawProcessor::rebuildRing(size_t planeSize, int planes) {
    QMutexLocker lock(&mRingMutex);
    // The ring of the last recording at the same size is emptied, not made again: filling hundreds of
    // megabytes anew delayed every start on a busy machine.
    if (mRing.buffers.size() == static_cast<size_t>(kRingSlots) && mRing.planeSize == planeSize &&
        mRing.planes == planes) {
        mRing.times.assign(kRingSlots, -1);
        mRing.read = 0;
        mRing.write = 0;
        return;
    }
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

int RawProcessor::ringDrop() {
    QMutexLocker lock(&mRingMutex);
    const int n = static_cast<int>(mRing.buffers.size());
    if (n == 0 || mRing.read < 0 || mRing.write < 0) return 0;
    const int waiting = (mRing.write - mRing.read + n) % n;
    mRing.read = mRing.write.load();
    return waiting;
}

QString RawProcessor::droppedSummary(const AVFileWriter& writer) {
    QStringList causes;
    for (const auto& [cause, n] : writer.dropCauses()) causes << QStringLiteral("%1 frames: %2").arg(n).arg(cause);
    return causes.isEmpty() ? QStringLiteral("no frame was encoded") : causes.join(QStringLiteral("; "));
}

QString RawProcessor::encoderOptionsError(const QString& optionString, VideoCodec format) {
    const AVFileWriter::EncoderType type = format == vcH265  ? AVFileWriter::H265
                                           : format == vcAV1 ? AVFileWriter::AV1
                                                             : AVFileWriter::H264;
    // The answer is had by opening the encoder, which takes a second or more for some (SVT-AV1, x265) on a
    // busy machine; the encoders do not change while the program runs, so each string is asked about once.
    static QMutex cacheMutex;
    static QHash<QPair<int, QString>, QString> answers;
    const QPair<int, QString> key(static_cast<int>(type), optionString);
    {
        QMutexLocker lock(&cacheMutex);
        const auto it = answers.constFind(key);
        if (it != answers.constEnd()) return it.value();
    }
    const QString answer = ::encoderOptionsError(optionString, type);
    QMutexLocker lock(&cacheMutex);
    if (answers.size() >= 64) answers.clear();  // a client sending ever new strings keeps no more than this
    answers.insert(key, answer);
    return answer;
}
