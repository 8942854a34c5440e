// avfilewriter.cpp - the MP4 writer (AVFileWriter and its "FrameThread") and its hardware-device holder
#include "avfilewriter.h"

#include "AVFileWriterEncoders.h"
#include "LocalOutput.h"
#include "v4l2Encoder.h"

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

// Frames the recording control's ring holds at most; close takes no more than that.
constexpr int kMaxDrainFrames = 19;

// How long the hardware encoder may owe frames without handing one back before it counts as stalled (the
// device's own wait for an encoded frame).
constexpr std::chrono::milliseconds kHwPatience(2000);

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

AVFileWriter::AVFileWriter(QObject* parent) : AsyncWriter(-1, parent) { mPacket = av_packet_alloc(); }

AVFileWriter::~AVFileWriter() {
    shutdown();  // the writer thread may be inside a restart
    close();
    delete mHwEncoder;
    mHwEncoder = nullptr;
    av_frame_free(&mAvFrame);
    av_packet_free(&mPacket);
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
    mParams = next;

    qDebug("ffmpeg open: w %d, h %d, bitrate %d, fps %d, encoder %d, fileName %s", mParams.width, mParams.height,
           mParams.bitrate, mParams.fps, static_cast<int>(mParams.encoder), mParams.fileName.toUtf8().constData());
    qDebug("ffmpeg cmd: %s", mParams.ffmpegCmd.toUtf8().constData());

    close();
    const auto start = std::chrono::steady_clock::now();
    mStop = false;
    mDrain = false;
    mPts = 0;
    mHwPending.clear();
    mHwProgress = std::chrono::steady_clock::now();
    mHwFailed = false;
    mHwError = 0;
    mHwDropped = 0;
    mFramesInFile = 0;
    mPacketsInFile = 0;
    mFrameTime = mFirstFrameTime = mLastPts = -1;
    mFragmentStart = 0;
    mPacketsInFragment = 0;
    mGoodSize = 0;
    mFramesConfirmed = 0;
    mWriteFailed = false;
    mWriteError = 0;
    {
        std::lock_guard<std::mutex> lock(mErrorMutex);
        mWriteErrorText.clear();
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
    mStream->time_base = AVRational{1, 1000000};
    mCodecCtx = avcodec_alloc_context3(mCodec);
    if (!mCodecCtx) return abandon(QString());
    avcodec_parameters_to_context(mCodecCtx, mStream->codecpar);
    mCodecCtx->codec_type = AVMEDIA_TYPE_VIDEO;  // the new stream names no codec yet
    mCodecCtx->codec_id = mCodec->id;
    mCodecCtx->bit_rate = mParams.bitrate;
    mCodecCtx->width = mParams.width;
    mCodecCtx->height = mParams.height;
    mCodecCtx->time_base = AVRational{1, 1000000};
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

void AVFileWriter::doEncodeFrame() {
    while (!mStop.load()) {
        while (!mStop.load() && addInternalFrame()) {}
        if (!mStop.load()) sleepOneMs();
    }
    // The frames the source held when close began reach the file; frames arriving later are not waited for.
    if (mDrain.load())
        for (int i = 0; i < kMaxDrainFrames && addInternalFrame(); ++i) {}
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
    // A frame with its capture time is stamped at the frame interval nearest to it, so the stream keeps its
    // frame rate, frames dropped before the writer leave whole intervals free and the file lasts as long as the
    // recording did; two frames never share an interval.
    if (mFrameTime >= 0) {
        const int64_t step = 1000000 / mParams.fps;
        if (mFirstFrameTime < 0 || mFramesInFile == 0) mFirstFrameTime = mFrameTime;
        int64_t stamp = step > 0 ? (mFrameTime - mFirstFrameTime + step / 2) / step * step : 0;
        if (mFramesInFile > 0 && stamp <= mLastPts) stamp = mLastPts + std::max<int64_t>(step, 1);
        mPts = stamp;
    }
    // Once the hardware encoder has failed it is not fed again: the frame is taken and dropped.
    auto drop = [&] {
        ++mHwDropped;
        countDropped();
        mEncodeTimeMs = msSince(start);
        return true;
    };
    if (mHwFailed) return drop();
    bool queued = false;
    bool refused = false;
    if (mHwEncoder) {
        unsigned char* data[3] = {};
        int pitch[3] = {};
        if (mHwEncoder->getInputBuffers3(data, pitch, static_cast<int>(w), static_cast<int>(h))) {
            for (int p = 0; p < 3; ++p) {
                // The callee may shorten a plane, never lengthen it.
                const uint32_t rows = std::min(mPlanes[p].height, p == 0 ? h : h / 2);
                const size_t rowBytes = std::min<size_t>(static_cast<size_t>(std::max(pitch[p], 0)), w);
                const uint8_t* src = mFrameBuffer.item(p);
                for (uint32_t r = 0; r < rows && data[p]; ++r)
                    std::memcpy(data[p] + size_t(r) * pitch[p], src + size_t(r) * w, rowBytes);
            }
            queued = mHwEncoder->putInputBuffers3();
            if (queued) {
                if (mHwPending.empty()) mHwProgress = std::chrono::steady_clock::now();
                mHwPending.push_back(mPts);
            } else {
                refused = true;
            }
        } else {
            // A failed set-up is tried again with the next frame; only a request the set-up device refused counts.
            refused = mHwEncoder->lastError() != 0;
        }
    }
    lock.unlock();
    if (refused) {
        hardwareRefused();
        if (mHwFailed) return drop();
    }
    // Encoded data is fetched only for a queued frame, so the device is never waited on for nothing.
    if (queued && (mParams.encoder == H264 || mParams.encoder == H265)) encodeWriteFrame(nullptr, 0, 0);
    // AV1: the encoder takes the frame from the host planes (it copies what it keeps).
    if (mParams.encoder == AV1 && mAvFrame) {
        std::lock_guard<std::mutex> planes(mFrameMutex);
        mAvFrame->pts = mPts;
        encodeWriteFrame(mAvFrame, nullptr);
    }
    mEncodeTimeMs = msSince(start);
    mLastPts = mPts;
    if (mFrameTime < 0) mPts += 1000000 / mParams.fps;
    ++mFramesInFile;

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

int AVFileWriter::encodeWriteFrame(uint8_t*, int, int) {
    if (!mHwEncoder || !mHwEncoder->isInit()) return -1;
    // Packets come back in the order their frames were queued; one that did not come within the
    // device's wait stays owed and is taken with a later frame or when the file closes.
    if (mHwPending.empty()) return -1;
    if (!mHwEncoder->getEncodedData(mEncodedData)) {
        hardwareRefused();
        return -1;
    }
    mHwProgress = std::chrono::steady_clock::now();
    const int64_t stamp = mHwPending.front();
    mHwPending.pop_front();
    if (mEncodedData.empty()) return -1;
    if (av_new_packet(mPacket, static_cast<int>(mEncodedData.size())) < 0) return -1;
    std::memcpy(mPacket->data, mEncodedData.data(), mEncodedData.size());
    mPacket->pts = mPacket->dts = stamp;
    mPacket->duration = 1000000 / mParams.fps;
    mPacket->flags |= AV_PKT_FLAG_KEY;
    mPacket->stream_index = 0;
    const int r = write_pkt(mPacket, 1);
    av_packet_unref(mPacket);
    return r;
}

int AVFileWriter::encodeWriteFrame(AVFrame* frame, int* gotPacket) {
    if (!mCodecCtx) return -1;
    int r = avcodec_send_frame(mCodecCtx, frame);
    if (r < 0) return r;
    for (;;) {
        r = avcodec_receive_packet(mCodecCtx, mPacket);
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN) || r < 0) break;
        if (gotPacket) *gotPacket = 1;
        sendPkt(mPacket);
        av_packet_unref(mPacket);
    }
    return r;
}

// Packets of an encoder of FFmpeg's carry their frames' stamps (the encoder may hand them back later).
int AVFileWriter::sendPkt(AVPacket* packet) { return write_pkt(packet, packet->pts != AV_NOPTS_VALUE); }

int AVFileWriter::write_pkt(AVPacket* packet, int keepStamp) {
    if (mWriteFailed.load()) return mWriteError;
    if (!keepStamp) packet->pts = mPts;
    if (packet->dts == AV_NOPTS_VALUE) packet->dts = mPts;
    // A fragment ends before the first key frame a second or more after its own first frame.
    const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (mPacketsInFragment > 0 && (packet->flags & AV_PKT_FLAG_KEY) && stamp - mFragmentStart >= 1000000 &&
        !flushFragment())
        return mWriteError;
    if (mPacketsInFragment == 0) mFragmentStart = stamp;
    // Stamps count in microseconds; the muxer may have chosen another time base for the stream.
    av_packet_rescale_ts(packet, AVRational{1, 1000000}, mStream->time_base);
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
    // A write cut short (the disk filled, the file reached its size limit) counts as a failure too.
    const int64_t end = avio_tell(mFormatCtx->pb);
    if (r >= 0 && QFileInfo(mOpenFile).size() < end) r = AVERROR(ENOSPC);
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
    // What reached the file up to the last complete fragment stays; the part of a fragment after it goes.
    QFile::resize(mOpenFile, mGoodSize);
    qDebug("Error writing video file: %s (%s); the file keeps its first %lld frames", mOpenFile.toUtf8().constData(),
           text, static_cast<long long>(mFramesConfirmed.load()));
}

QString AVFileWriter::writeError() const {
    std::lock_guard<std::mutex> lock(mErrorMutex);
    return mWriteErrorText;
}

void AVFileWriter::close() {
    std::lock_guard<std::recursive_mutex> life(mLifeMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    const auto start = std::chrono::steady_clock::now();
    mDrain = mOpened.load();
    mStop = true;
    if (mFrameThread) {
        if (mFrameThread->joinable()) mFrameThread->join();
        mFrameThread.reset();
    }
    mDrain = false;
    try {
        if (mFormatCtx && mOpened.load() && mFramesInFile > 0 && !mWriteFailed.load()) {
            drainHardwareEncoder();
            int got = 0;
            do {
                got = 0;
                encodeWriteFrame(static_cast<AVFrame*>(nullptr), &got);
                if (got) sleepOneMs();
            } while (got);
            // The trailer writes the last fragment and the fragment index.
            if (!mWriteFailed.load()) {
                int r = av_write_trailer(mFormatCtx);
                if (r >= 0) {
                    avio_flush(mFormatCtx->pb);
                    r = mFormatCtx->pb->error;
                }
                if (r >= 0 && QFileInfo(mOpenFile).size() < avio_tell(mFormatCtx->pb)) r = AVERROR(ENOSPC);
                if (r < 0) {
                    writeFailure(r);
                } else {
                    mFramesConfirmed += mPacketsInFragment;
                    mPacketsInFragment = 0;
                }
            }
        }
        closeLocked();
        // Closing writes out what the I/O buffer held after a failed write: the file is cut back again.
        if (mWriteFailed.load() && !mOpenFile.isEmpty()) QFile::resize(mOpenFile, mGoodSize);
    } catch (...) {
        qDebug("unknown error when close codec and context");
    }
    // A recording without frames leaves no file, nor does one whose frames the encoder never
    // turned into packets (a file without a stream, which players reject).
    if (mOpened.load() &&
        (mFramesInFile == 0 || mPacketsInFile == 0 || (mWriteFailed.load() && mFramesConfirmed == 0)) &&
        !mOpenFile.isEmpty() && QFileInfo::exists(mOpenFile))
        QFile::remove(mOpenFile);
    if (mOpened.load() && mHwFailed) {
        qDebug("hardware encoder: %d frames dropped", mHwDropped);
        if (mPacketsInFile == 0)
            qDebug("Error writing video file: %s (the hardware encoder encoded no frame: %s)",
                   mOpenFile.toUtf8().constData(), strerror(mHwError));
    }
    mOpenFile.clear();
    qDebug("Close File %.2f", msSince(start));
    mOpened = false;
}

// The packets the hardware encoder still owes reach the file before its trailer, unless the device
// refuses or stalls (the rest are then counted as dropped).
void AVFileWriter::drainHardwareEncoder() {
    if (!mHwEncoder || !mHwEncoder->isInit()) return;
    while (!mHwPending.empty() && !mHwFailed) {
        const size_t before = mHwPending.size();
        encodeWriteFrame(nullptr, 0, 0);
        if (mHwPending.size() == before && !mHwFailed) sleepOneMs();
    }
}

void AVFileWriter::hardwareRefused() {
    if (mHwFailed || !mHwEncoder) return;
    const int error = mHwEncoder->lastError();
    const auto quiet = std::chrono::steady_clock::now() - mHwProgress;
    // A device slower than its own wait still hands the frames back later.
    if (error == EAGAIN && (mHwPending.empty() || quiet < kHwPatience)) return;
    mHwFailed = true;
    mHwError = error != 0 ? error : EIO;
    const int owed = static_cast<int>(mHwPending.size());
    mHwPending.clear();
    mHwDropped += owed;
    for (int i = 0; i < owed; ++i) countDropped();
    if (error == EAGAIN)
        qDebug("hardware encoder: no encoded frame for %lld ms (%s); frames are dropped from here on",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()),
               strerror(mHwError));
    else
        qDebug("hardware encoder: frame refused (%s); frames are dropped from here on", strerror(mHwError));
}

// Frees the muxer and the stream encoder (no trailer).
void AVFileWriter::closeLocked() {
    if (!mFormatCtx) {
        freeEncoder(&mCodecCtx);
        return;
    }
    freeEncoder(&mCodecCtx);
    if (mFormatCtx->pb) avio_closep(&mFormatCtx->pb);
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
