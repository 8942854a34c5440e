// avfilewriter.cpp - the MP4 writer (AVFileWriter and its "FrameThread") and its hardware-device holder
#include "avfilewriter.h"

#include "AVFileWriterEncoders.h"
#include "recording/LocalOutput.h"
#include "recording/encoder/v4l2Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Units of the stream's time base in one step of the stamp grid.
constexpr int64_t kUnitsPerStep = 1000;

// Between frames the writer looks this often whether its file is still there.
constexpr std::chrono::milliseconds kFileCheckInterval{100};

// The stamp grid's rate stays at or below this many steps a second where the frame rate allows: players read
// the file at the rate its first sample states, and FFmpeg takes a rate above 210 (or, for H.264, one well above
// the 60 frames a second the encoder's stream header states) as a time base to be replaced by a coarser one,
// in which frames closer than its step would collide.
constexpr int kFineStampRate = 60;

double msSince(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A result code in base 16 with its sign ("-16" for -22).
QString hexCode(int code) {
    const qint64 v = code;
    return (v < 0 ? QStringLiteral("-") : QString()) + QString::number(v < 0 ? -v : v, 16);
}

void keepPlane(void*, uint8_t*) {}  // the writer owns its host planes

void sleepOneMs() {
    timespec req{0, 1000000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Write rate of all MP4 writers of the process.
struct WriteRate {
    std::mutex mutex;
    bool started = false;
    std::chrono::steady_clock::time_point start;
    int frames = 0;
};
WriteRate& writeRate() {
    static WriteRate rate;
    return rate;
}

}  // namespace

// ---- HWDevice --------------------------------------------------------------------------------------------------

HWDevice::~HWDevice() { release(); }

bool HWDevice::init() {
    if (!mDevice && av_hwdevice_ctx_create(&mDevice, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0) < 0) mDevice = nullptr;
    return mDevice != nullptr;
}

void HWDevice::release() { av_buffer_unref(&mDevice); }

HWDevice AVFileWriter::mHwDevice;

// ---- AVFileWriter ----------------------------------------------------------------------------------------------

AVFileWriter::AVFileWriter(QObject* parent) : AsyncWriter(-1, parent) {
    mPacket = av_packet_alloc();
    mHeld = av_packet_alloc();
}

AVFileWriter::~AVFileWriter() {
    shutdown();  // the writer thread may be inside a restart
    close();
    delete mHwEncoder;
    mHwEncoder = nullptr;
    av_frame_free(&mAvFrame);
    av_packet_free(&mPacket);
    av_packet_free(&mHeld);
}

void AVFileWriter::setEncodeNv12Fun(std::function<void(unsigned char*, int)> fun) { mEncodeNv12Fun = std::move(fun); }
void AVFileWriter::setEncodeYUV420Fun(std::function<void(unsigned char*, int)> fun) {
    mEncodeYUV420Fun = std::move(fun);
}
void AVFileWriter::setEndWriteFrame(std::function<void()> fun) { mEndWriteFrame = std::move(fun); }

int AVFileWriter::depth() const { return mPixFmt == AV_PIX_FMT_P010LE ? 2 : 1; }

bool AVFileWriter::open(const Params& params) {
    std::lock_guard<std::recursive_mutex> life(mLifeMutex);
    Params next = params;
    AVDictionary* options = nullptr;
    EncoderType named = static_cast<EncoderType>(-1);
    QMap<QString, QString> map;
    if (!set_dict_params(next.ffmpegCmd, &options, named, map)) {
        av_dict_free(&options);
        return false;  // a running recording stays as it was
    }
    if (named != static_cast<EncoderType>(-1)) next.encoder = named;
    if (next.fps < 1) next.fps = 25;

    qDebug("ffmpeg open: w %d, h %d, bitrate %d, fps %d, encoder %d, fileName %s", next.width, next.height,
           next.bitrate, next.fps, static_cast<int>(next.encoder), next.fileName.toUtf8().constData());
    qDebug("ffmpeg cmd: %s", next.ffmpegCmd.toUtf8().constData());

    // The previous file's frame thread reads the parameters until it has ended: they change after the close.
    close();
    mParams = next;
    const auto start = std::chrono::steady_clock::now();
    mStop = false;
    mPts = 0;
    mHwPending.clear();
    mSwPending = 0;
    mFramesTaken = 0;
    mPacketsInFile = 0;
    mPacketsGiven = 0;
    if (mHeldPacket) av_packet_unref(mHeld);
    mHeldPacket = false;
    mFrameTime = -1;
    mFrameSteps = std::max(1, kFineStampRate / mParams.fps);
    mStampRate = mParams.fps * mFrameSteps;
    mTimeBaseDen = static_cast<int>(std::min<int64_t>(int64_t(mStampRate) * kUnitsPerStep, INT32_MAX));
    mAnchorTime = -1;
    mAnchorStep = 0;
    mLastStep = -1;
    mFragmentStart = 0;
    mPacketsInFragment = 0;
    mGoodSize = 0;
    mFramesConfirmed = 0;
    mWriteFailed = false;
    mWriteError = 0;
    mFileGone = false;
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        mWriteErrorText.clear();
        mDropCauses.clear();
    }
    mIsError = false;
    mLastError.clear();
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        mPlanesSized = false;
    }

    auto fail = [&](const QString& text) {
        if (!text.isEmpty()) {
            mIsError = true;
            mLastError = text;
        }
        av_dict_free(&options);
        return false;
    };

    switch (mParams.encoder) {
        case H264:
        case H265: {
            delete mHwEncoder;
            mHwEncoder = new v4l2Encoder();
            mHwEncoder->setEncoder(mParams.encoder == H264 ? 0 : 1);
            mHwEncoder->setIDRInterval(1);
            mHwEncoder->setEnableAllIFrameEncode(true);
            mHwEncoder->setInsertSpsPpsAtIdrEnabled(true);
            mHwEncoder->setInsertVuiEnabled(true);
            mHwEncoder->setIFrameInterval(3);
            mHwEncoder->setNumBFrames(3);
            mHwEncoder->setBitrate(mParams.bitrate);
            mPixFmt = AV_PIX_FMT_YUV420P;
            // Looked up at every open: a kept encoder would label H.265 data as H.264.
            if (mParams.encoder == H264) {
                mCodec = avcodec_find_encoder_by_name("libx264");
            } else {
                mCodec = avcodec_find_encoder_by_name("libx265");
                if (!mCodec) mCodec = avcodec_find_encoder(AV_CODEC_ID_HEVC);
            }
            if (!mCodec) return fail(QStringLiteral("Codec not found"));
            break;
        }
        case AV1:
            delete mHwEncoder;
            mHwEncoder = nullptr;
            mCodec = streamEncoder(AV1, mPixFmt);
            if (!mCodec) return fail(QString());
            break;
        default:
            mCodec = nullptr;
            return fail(QString());
    }
    mCodecId = mCodec->id;

    const QByteArray name = mParams.fileName.toUtf8();
    const AVOutputFormat* format = av_guess_format("mp4", name.constData(), nullptr);
    if (!format) return fail(QString());
    if (avformat_alloc_output_context2(&mFormatCtx, format, nullptr, name.constData()) < 0 || !mFormatCtx) {
        mFormatCtx = nullptr;
        return fail(QString());
    }
    mFormatCtx->oformat = format;
    const bool existed = QFileInfo::exists(mParams.fileName);
    if (openLocalOutput(&mFormatCtx->pb, name) < 0) {
        avformat_free_context(mFormatCtx);
        mFormatCtx = nullptr;
        return fail(QStringLiteral("Could not open output file: %1").arg(mParams.fileName));
    }
    // A failed open removes the file it created.
    auto abandon = [&](const QString& text) {
        closeLocked();
        if (!existed) QFile::remove(mParams.fileName);
        return fail(text);
    };

    mStream = avformat_new_stream(mFormatCtx, mCodec);
    if (!mStream) return abandon(QString());
    mStream->time_base = AVRational{1, mTimeBaseDen};
    mCodecCtx = avcodec_alloc_context3(mCodec);
    if (!mCodecCtx) return abandon(QString());
    avcodec_parameters_to_context(mCodecCtx, mStream->codecpar);
    mCodecCtx->codec_type = AVMEDIA_TYPE_VIDEO;  // the new stream names no codec yet
    mCodecCtx->codec_id = mCodec->id;
    mCodecCtx->bit_rate = mParams.bitrate;
    mCodecCtx->width = mParams.width;
    mCodecCtx->height = mParams.height;
    mCodecCtx->time_base = AVRational{1, mTimeBaseDen};
    mCodecCtx->framerate = AVRational{mParams.fps, 1};
    mCodecCtx->max_b_frames = 3;
    mCodecCtx->gop_size = std::max(mCodecCtx->max_b_frames, 2) + 1;
    mCodecCtx->pix_fmt = static_cast<AVPixelFormat>(mPixFmt);
    avcodec_parameters_from_context(mStream->codecpar, mCodecCtx);

    encoderDefaults(mCodec, &options);
    const bool av1 = mParams.encoder == AV1;
    // AV1 frames are encoded here: the stream's parameters come from the open encoder, in the header.
    if (av1 && (mFormatCtx->oformat->flags & AVFMT_GLOBALHEADER)) mCodecCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(mCodecCtx, mCodec, &options);
    if (r < 0) {
        char text[512] = {0};
        av_strerror(r, text, sizeof(text));
        return abandon(QStringLiteral("Unable to open codec '%1' for recording. Error: %2 (%3)")
                           .arg(QString::fromLatin1(mCodec->name), hexCode(r), QString::fromUtf8(text)));
    }
    av_dict_free(&options);
    if (av1) avcodec_parameters_from_context(mStream->codecpar, mCodecCtx);

    // Fragmented MP4: the writer ends a fragment at the first key frame a second or more after the last one (and
    // at close), and each fragment goes to the file at once, so an abrupt end (a killed process, a power cut, a
    // full disk) loses at most the fragment being gathered and the file still plays. The first fragment goes
    // into the movie header itself, whose sample table then states the frame rate, and its first frame carries
    // the parameter sets the header needs.
    AVDictionary* muxerOptions = nullptr;
    av_dict_set(&muxerOptions, "movflags", "frag_custom+default_base_moof", 0);
    const int h = avformat_write_header(mFormatCtx, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (h < 0) {
        char text[512] = {0};
        av_strerror(h, text, sizeof(text));
        return abandon(QStringLiteral("Unable to write the header of the recording. Error: %1 (%2)")
                           .arg(hexCode(h), QString::fromUtf8(text)));
    }
    mOpenFile = mParams.fileName;
    {
        QMutexLocker lock(&mQueueMutex);
        mFileName = mParams.fileName;
    }
    mOpened = true;
    if (!mFrameThread)
        mFrameThread = std::make_shared<std::thread>([this] {
            QThread::currentThread()->setObjectName(QStringLiteral("FrameThread"));
            pthread_setname_np(pthread_self(), "FrameThread");
            doEncodeFrame();
        });
    qDebug("Open File by %.2f ms", msSince(start));
    return true;
}

int AVFileWriter::getFrameSizes(lumoChannelDescription_t* planes) {
    const uint32_t w = static_cast<uint32_t>(std::max(mParams.width, 0));
    const uint32_t h = static_cast<uint32_t>(std::max(mParams.height, 0));
    planes[0].width = w;
    planes[0].pitch = w;
    planes[0].height = h;
    for (int i = 1; i < 3; ++i) {
        planes[i].width = w;
        planes[i].pitch = w;
        planes[i].height = h / 2;
    }
    std::lock_guard<std::mutex> lock(mFrameMutex);
    mFrameBuffer.init(size_t(w) * h, 3);
    mPlanesSized = w > 0 && h > 0;
    // An encoder of FFmpeg's reads the frames straight from the host planes (rows w bytes apart in each).
    av_frame_free(&mAvFrame);
    if (mPlanesSized && mCodecCtx && mParams.encoder == AV1) {
        mAvFrame = av_frame_alloc();
        bool ok = mAvFrame != nullptr;
        for (int i = 0; ok && i < 3; ++i) {
            mAvFrame->buf[i] = av_buffer_create(mFrameBuffer.item(i), size_t(w) * h, keepPlane, nullptr, 0);
            mAvFrame->data[i] = mFrameBuffer.item(i);
            mAvFrame->linesize[i] = static_cast<int>(w);
            ok = mAvFrame->buf[i] != nullptr;
        }
        if (ok) {
            mAvFrame->format = mPixFmt;
            mAvFrame->width = static_cast<int>(w);
            mAvFrame->height = static_cast<int>(h);
        } else {
            av_frame_free(&mAvFrame);
        }
    }
    return 0;
}

// Ends with the frame in hand when close asks: frames still waiting at the source are not taken, so a close
// costs what the encoder holds, not a backlog of frames an encoder slower than the camera left behind.
void AVFileWriter::doEncodeFrame() {
    auto checked = std::chrono::steady_clock::now();
    while (!mStop.load()) {
        while (!mStop.load() && addInternalFrame()) {}
        if (mStop.load()) break;
        // No frame to take: a file deleted meanwhile is still noticed.
        const auto now = std::chrono::steady_clock::now();
        if (now - checked >= kFileCheckInterval) {
            checked = now;
            checkFileInPlace();
        }
        sleepOneMs();
    }
}

bool AVFileWriter::addInternalFrame() {
    const auto start = std::chrono::steady_clock::now();
    if (!mOpened.load()) return false;
    std::unique_lock<std::mutex> lock(mFrameMutex);
    if (!mPlanesSized || !mEncodeYUV420Fun) {
        mEncodeTimeMs = msSince(start);
        return false;
    }
    // After a failed write the file takes nothing more: frames stay with their source.
    if (mWriteFailed.load()) {
        mEncodeTimeMs = msSince(start);
        return false;
    }
    const uint32_t w = static_cast<uint32_t>(mParams.width), h = static_cast<uint32_t>(mParams.height);
    mFrameTime = -1;
    mPlanes[0] = lumoChannelDescription_t{mFrameBuffer.item(0), w, w, h};
    mPlanes[1] = lumoChannelDescription_t{mFrameBuffer.item(1), w, w, h / 2};
    mPlanes[2] = lumoChannelDescription_t{mFrameBuffer.item(2), w, w, h / 2};
    mEncodeYUV420Fun(reinterpret_cast<unsigned char*>(mPlanes), 8);
    if (mPlanes[0].pitch == 0) {
        mEncodeTimeMs = msSince(start);
        return false;
    }
    ++mFramesTaken;
    const int64_t stamp = nextStamp();
    mPts = stamp;
    if (mParams.encoder == H264 || mParams.encoder == H265) {
        encodeHardware(lock, stamp);
    } else if (mAvFrame) {
        // AV1: the encoder takes the frame from the host planes (it copies what it keeps).
        mAvFrame->pts = stamp;
        encodeSoftware(mAvFrame, stamp);
    } else {
        dropFrames(1, QStringLiteral("no encoder for the frames"));
    }
    if (lock.owns_lock()) lock.unlock();
    checkFileInPlace();
    mEncodeTimeMs = msSince(start);

    WriteRate& rate = writeRate();
    std::lock_guard<std::mutex> rateLock(rate.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!rate.started) {
        rate.started = true;
        rate.start = now;
    }
    const double seconds = std::chrono::duration<double>(now - rate.start).count();
    if (seconds > 1.0) {
        const float fps = static_cast<float>(rate.frames / seconds);
        qDebug("write fps %.2f", fps);
        mWriteFps = fps;
        rate.frames = 0;
        rate.start = now;
    }
    ++rate.frames;
    return true;
}

int64_t AVFileWriter::nextStamp() {
    int64_t step;
    if (mFrameTime >= 0) {
        // The nearest step of the grid to the capture time, counted from the file's first captured frame.
        if (mAnchorTime < 0) {
            mAnchorTime = mFrameTime;
            mAnchorStep = mLastStep < 0 ? 0 : mLastStep + mFrameSteps;
        }
        const int64_t us = mFrameTime - mAnchorTime;
        const int64_t half = us >= 0 ? 500000 : -500000;
        step = mAnchorStep + (us * mStampRate + half) / 1000000;
    } else {
        step = mLastStep < 0 ? 0 : mLastStep + mFrameSteps;
    }
    // Two frames never share a step, and stamps never go back.
    if (mLastStep >= 0 && step <= mLastStep) step = mLastStep + 1;
    mLastStep = step;
    return step * kUnitsPerStep;
}

void AVFileWriter::dropFrames(int frames, const QString& cause) {
    if (frames <= 0) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        int& n = mDropCauses[cause];
        first = n == 0;
        n += frames;
    }
    for (int i = 0; i < frames; ++i) countDropped();
    if (first)
        qDebug("Video file %s: a frame got no packet and is dropped: %s (further ones are counted)",
               mOpenFile.toUtf8().constData(), cause.toUtf8().constData());
}

std::map<QString, int> AVFileWriter::dropCauses() const {
    std::lock_guard<std::mutex> lock(mErrorMutex);
    return mDropCauses;
}

namespace {
// "<what> (<the error's text>)".
QString withError(const char* what, int error) {
    return QStringLiteral("%1 (%2)").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(error)));
}
}  // namespace

void AVFileWriter::encodeHardware(std::unique_lock<std::mutex>& planes, int64_t stamp) {
    if (!mHwEncoder) {
        dropFrames(1, QStringLiteral("no hardware encoder"));
        return;
    }
    const uint32_t w = static_cast<uint32_t>(mParams.width), h = static_cast<uint32_t>(mParams.height);
    unsigned char* data[3] = {};
    int pitch[3] = {};
    // A frame that cannot be handed over is dropped; the next frame asks again (a device slower than the camera
    // makes the recording drop frames, never end).
    if (!mHwEncoder->getInputBuffers3(data, pitch, static_cast<int>(w), static_cast<int>(h))) {
        const int error = mHwEncoder->lastError();
        dropFrames(1, error != 0 ? withError("the encoder had no free input buffer", error)
                                 : QStringLiteral("the encoder could not be set up for %1 x %2").arg(w).arg(h));
        return;
    }
    for (int p = 0; p < 3; ++p) {
        // The callee may shorten a plane, never lengthen it.
        const uint32_t rows = std::min(mPlanes[p].height, p == 0 ? h : h / 2);
        const size_t rowBytes = std::min<size_t>(static_cast<size_t>(std::max(pitch[p], 0)), w);
        const uint8_t* src = mFrameBuffer.item(p);
        for (uint32_t r = 0; r < rows && data[p]; ++r)
            std::memcpy(data[p] + size_t(r) * pitch[p], src + size_t(r) * w, rowBytes);
    }
    if (!mHwEncoder->putInputBuffers3()) {
        dropFrames(1, withError("the encoder refused the frame", mHwEncoder->lastError()));
        return;
    }
    mHwPending.push_back(stamp);
    planes.unlock();
    collectHardwarePackets(false);
}

void AVFileWriter::collectHardwarePackets(bool last) {
    if (!mHwEncoder) return;
    // Packets come back in the order their frames were queued. The device's wait runs out only when it has had
    // no frame in hand for its whole bound: then the frames stay owed and are asked for again with the next
    // frame, and at close they are dropped.
    while (!mHwPending.empty() && !mWriteFailed.load()) {
        if (!mHwEncoder->getEncodedData(mEncodedData)) {
            if (last) {
                dropFrames(static_cast<int>(mHwPending.size()),
                           withError("the encoder handed back no packet", mHwEncoder->lastError()));
                mHwPending.clear();
            }
            return;
        }
        const int64_t stamp = mHwPending.front();
        mHwPending.pop_front();
        if (mEncodedData.empty()) {
            dropFrames(1, QStringLiteral("the encoder handed back an empty packet"));
            continue;
        }
        if (av_new_packet(mPacket, static_cast<int>(mEncodedData.size())) < 0) {
            dropFrames(1, QStringLiteral("no memory for the packet"));
            continue;
        }
        std::memcpy(mPacket->data, mEncodedData.data(), mEncodedData.size());
        mPacket->pts = mPacket->dts = stamp;
        mPacket->flags |= AV_PKT_FLAG_KEY;
        mPacket->stream_index = 0;
        write_pkt(mPacket, 1);
        av_packet_unref(mPacket);
    }
}

void AVFileWriter::encodeSoftware(AVFrame* frame, int64_t) {
    if (!mCodecCtx) {
        if (frame) dropFrames(1, QStringLiteral("no encoder for the frames"));
        return;
    }
    int r = avcodec_send_frame(mCodecCtx, frame);
    if (r < 0 && frame) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(r, text, sizeof(text));
        dropFrames(1, QStringLiteral("the encoder refused the frame (%1)").arg(QString::fromUtf8(text)));
        return;
    }
    if (frame) ++mSwPending;
    // An encoder that holds frames back hands them over with later frames or at the end of the stream.
    for (;;) {
        r = avcodec_receive_packet(mCodecCtx, mPacket);
        if (r < 0) break;
        if (mSwPending > 0) --mSwPending;
        mPacket->stream_index = 0;
        sendPkt(mPacket);
        av_packet_unref(mPacket);
    }
    if (!frame) {
        dropFrames(static_cast<int>(mSwPending), QStringLiteral("the encoder handed back no packet"));
        mSwPending = 0;
    }
}

int AVFileWriter::encodeWriteFrame(uint8_t*, int, int) {
    if (!mHwEncoder || !mHwEncoder->isInit()) return -1;
    const size_t before = mHwPending.size();
    collectHardwarePackets(false);
    return mHwPending.size() < before ? 0 : -1;
}

int AVFileWriter::encodeWriteFrame(AVFrame* frame, int* gotPacket) {
    if (!mCodecCtx) return -1;
    const int64_t before = mPacketsGiven;
    encodeSoftware(frame, frame ? frame->pts : 0);
    if (gotPacket && mPacketsGiven > before) *gotPacket = 1;
    return 0;
}

// Packets of an encoder of FFmpeg's carry their frames' stamps (the encoder may hand them back later).
int AVFileWriter::sendPkt(AVPacket* packet) { return write_pkt(packet, packet->pts != AV_NOPTS_VALUE); }

int AVFileWriter::write_pkt(AVPacket* packet, int keepStamp) {
    if (mWriteFailed.load()) return mWriteError;
    if (!keepStamp) packet->pts = mPts;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
    ++mPacketsGiven;
    // Each packet waits for the next one, which tells how long it lasts: the last sample of a fragment then
    // ends where the next fragment begins, and the muxer need not stretch or move a sample across the gap.
    int r = 0;
    if (mHeldPacket) {
        mHeld->duration = std::max<int64_t>(1, packet->dts - mHeld->dts);
        r = emitPacket(mHeld);
        av_packet_unref(mHeld);
        mHeldPacket = false;
    }
    if (r >= 0 && av_packet_ref(mHeld, packet) >= 0) mHeldPacket = true;
    return r;
}

int AVFileWriter::emitHeldPacket() {
    if (!mHeldPacket) return 0;
    // The last frame lasts a frame interval.
    mHeld->duration = int64_t(mFrameSteps) * kUnitsPerStep;
    const int r = emitPacket(mHeld);
    av_packet_unref(mHeld);
    mHeldPacket = false;
    return r;
}

int AVFileWriter::emitPacket(AVPacket* packet) {
    if (mWriteFailed.load()) return mWriteError;
    // The first sample is the whole first fragment, which the file's header holds: its duration is the rate
    // players read the stamps at. Frames stamped from capture times state the grid's rate (the second frame
    // then starts one step after the first); others the frame rate.
    if (mPacketsInFile == 0) packet->duration = (mAnchorTime >= 0 ? 1 : mFrameSteps) * kUnitsPerStep;
    // A fragment ends after the first frame, and then before the first key frame a second or more after its own
    // first frame.
    const int64_t stamp = packet->dts;
    const int64_t second = int64_t(mStampRate) * kUnitsPerStep;
    if (mPacketsInFragment > 0 &&
        (mPacketsInFile == 1 || ((packet->flags & AV_PKT_FLAG_KEY) && stamp - mFragmentStart >= second)) &&
        !flushFragment())
        return mWriteError;
    if (mPacketsInFragment == 0) mFragmentStart = stamp;
    // The muxer may have chosen another time base for the stream.
    av_packet_rescale_ts(packet, AVRational{1, mTimeBaseDen}, mStream->time_base);
    const int r = av_write_frame(mFormatCtx, packet);
    if (r < 0) {
        writeFailure(r);
        return r;
    }
    ++mPacketsInFile;
    ++mPacketsInFragment;
    return r;
}

bool AVFileWriter::flushFragment() {
    if (mWriteFailed.load()) return false;
    if (mPacketsInFragment == 0) return true;
    int r = av_write_frame(mFormatCtx, nullptr);
    if (r >= 0) {
        avio_flush(mFormatCtx->pb);
        r = mFormatCtx->pb->error;
    }
    // Writes fail whole with their reason (a full disk, the file size limit); a file deleted meanwhile (its
    // folder removed) takes nothing more either.
    const int64_t end = avio_tell(mFormatCtx->pb);
    if (r >= 0) r = localOutputState(mFormatCtx->pb);
    if (r < 0) {
        writeFailure(r);
        return false;
    }
    mFramesConfirmed += mPacketsInFragment;
    mPacketsInFragment = 0;
    mGoodSize = end;
    return true;
}

void AVFileWriter::writeFailure(int code) {
    if (mWriteFailed.load()) return;
    mWriteError = code < 0 ? code : AVERROR(EIO);
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(mWriteError, text, sizeof(text));
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        mWriteErrorText = QString::fromUtf8(text);
    }
    mWriteFailed = true;
    if (mFormatCtx && localOutputState(mFormatCtx->pb) == AVERROR(ENOENT)) mFileGone = true;
    if (mFileGone) {
        qDebug("Error writing video file: %s (%s); the file is gone", mOpenFile.toUtf8().constData(), text);
        return;
    }
    // What reached the file up to the last complete fragment stays; the part of a fragment after it goes.
    QFile::resize(mOpenFile, mGoodSize);
    qDebug("Error writing video file: %s (%s); the file keeps its first %lld frames", mOpenFile.toUtf8().constData(),
           text, static_cast<long long>(mFramesConfirmed.load()));
}

void AVFileWriter::checkFileInPlace() {
    if (mWriteFailed.load() || !mOpened.load() || !mFormatCtx) return;
    const int r = localOutputState(mFormatCtx->pb);
    if (r < 0) writeFailure(r);
}

QString AVFileWriter::writeError() const {
    std::lock_guard<std::mutex> lock(mErrorMutex);
    return mWriteErrorText;
}

void AVFileWriter::close() {
    std::lock_guard<std::recursive_mutex> life(mLifeMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    const auto start = std::chrono::steady_clock::now();
    mStop = true;
    if (mFrameThread) {
        if (mFrameThread->joinable()) mFrameThread->join();
        mFrameThread.reset();
    }
    try {
        // A file deleted meanwhile takes nothing more: the encoder is not drained for it.
        checkFileInPlace();
        if (mFormatCtx && mOpened.load() && mFramesTaken.load() > 0 && !mWriteFailed.load()) {
            // What the encoder still holds: a frame or two of the hardware encoder, the frames an encoder of
            // FFmpeg's keeps until the end of its stream.
            collectHardwarePackets(true);
            if (mParams.encoder == AV1) encodeSoftware(nullptr, 0);
            emitHeldPacket();
            // The trailer writes the last fragment and the fragment index.
            if (!mWriteFailed.load()) {
                int r = av_write_trailer(mFormatCtx);
                if (r >= 0) {
                    avio_flush(mFormatCtx->pb);
                    r = mFormatCtx->pb->error;
                }
                if (r >= 0) r = localOutputState(mFormatCtx->pb);
                if (r < 0) {
                    writeFailure(r);
                } else {
                    mFramesConfirmed += mPacketsInFragment;
                    mPacketsInFragment = 0;
                }
            }
        }
        if (mFormatCtx && localOutputState(mFormatCtx->pb) == AVERROR(ENOENT)) mFileGone = true;
        closeLocked();
        // Closing writes out what the I/O buffer held after a failed write: the file is cut back again.
        if (mWriteFailed.load() && !mFileGone && !mOpenFile.isEmpty()) QFile::resize(mOpenFile, mGoodSize);
    } catch (...) {
        qDebug("unknown error when close codec and context");
    }
    if (mOpened.load()) {
        const int64_t taken = mFramesTaken.load();
        int dropped = 0;
        QStringList causes;
        for (const auto& [cause, n] : dropCauses()) {
            dropped += n;
            causes << QStringLiteral("%1 %2").arg(n).arg(cause);
        }
        if (dropped > 0)
            qDebug("Video file %s: %lld of %lld frames taken got no packet: %s", mOpenFile.toUtf8().constData(),
                   static_cast<long long>(dropped), static_cast<long long>(taken),
                   causes.join(QStringLiteral(", ")).toUtf8().constData());
        // A recording without frames leaves no file, nor does one whose frames the encoder never turned into
        // packets (a file without a stream, which players reject).
        if ((taken == 0 || mPacketsInFile == 0 || (mWriteFailed.load() && mFramesConfirmed == 0)) && !mFileGone &&
            !mOpenFile.isEmpty() && QFileInfo::exists(mOpenFile)) {
            QFile::remove(mOpenFile);
            if (taken > 0 && mPacketsInFile == 0)
                qDebug("Error writing video file: %s (no frame was encoded; the file is removed)",
                       mOpenFile.toUtf8().constData());
        }
    }
    mOpenFile.clear();
    qDebug("Close File %.2f", msSince(start));
    mOpened = false;
}

// Frees the muxer and the stream encoder (no trailer).
void AVFileWriter::closeLocked() {
    if (!mFormatCtx) {
        freeEncoder(&mCodecCtx);
        return;
    }
    freeEncoder(&mCodecCtx);
    if (mFormatCtx->pb) closeLocalOutput(&mFormatCtx->pb);
    avformat_free_context(mFormatCtx);
    qDebug("close record");
    mFormatCtx = nullptr;
    mStream = nullptr;
}

void AVFileWriter::restart(const QString& fileName) {
    QMutexLocker lock(&mQueueMutex);
    mFileName = fileName;
    mRestart = true;
    mRestartAt = mQueue.size();
    mRestartNew = true;
    mWorkCond.wakeAll();
}

void AVFileWriter::restartAsync() {
    const QString name = fileName();
    if (!QDir(QFileInfo(name).path()).exists()) return;  // stays pending
    std::lock_guard<std::recursive_mutex> life(mLifeMutex);
    close();
    mParams.fileName = name;
    open(mParams);
    mRestart = false;
}

void AVFileWriter::processTask(FileWriterTask* task) {
    if (!task || !mOpened.load()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    {
        QMutexLocker queueLock(&mQueueMutex);
        if (mFileName.isEmpty()) mFileName = task->fileName;
    }
    while (mTaskList.size() < 2) mTaskList.append(QByteArray());
}

bool AVFileWriter::newopen(const QString& fileName) {
    std::lock_guard<std::recursive_mutex> life(mLifeMutex);
    if (!mOpened.load() || !mStream) return false;
    const auto start = std::chrono::steady_clock::now();
    mParams.fileName = fileName;
    close();
    const bool r = open(mParams);
    qDebug("Reopen File %.2f", msSince(start));
    return r;
}
