// MJPEGEncoder.cpp - MJPEG in AVI through libavformat: one stream described by a libavcodec MJPEG context
#include "MJPEGEncoder.h"
#include "LocalOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <QDebug>
#include <QFile>

namespace {

AVPixelFormat pixelFormatOf(lumoJpegFormat_t format) {
    switch (static_cast<int>(format)) {
        case 0:  // grayscale
        case 1:  // 4:4:4
            return AV_PIX_FMT_YUVJ444P;
        case 2:
            return AV_PIX_FMT_YUVJ422P;
        default:
            return AV_PIX_FMT_YUVJ420P;
    }
}

}  // namespace

MJPEGEncoder::MJPEGEncoder(int width, int height, int fps, lumoJpegFormat_t format, const QString& fileName)
    : mFileName(fileName) {
    // A rate below one frame per second has no time base: such streams play at 25.
    if (fps < 1) fps = 25;
    const QByteArray name = fileName.toUtf8();
    mStatus = avformat_alloc_output_context2(&mFormatCtx, nullptr, nullptr, name.constData());
    if (mFormatCtx == nullptr) {
        qDebug("Could not create output context");
        if (mStatus >= 0) mStatus = AVERROR_UNKNOWN;
        return;
    }
    mFrameCount = 0;
    AVStream* stream = avformat_new_stream(mFormatCtx, nullptr);
    if (stream == nullptr) {
        qDebug("Failed allocating output stream");
        mStatus = AVERROR_UNKNOWN;
        return;
    }
    stream->time_base = AVRational{1, fps};

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    mCodecCtx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (mCodecCtx == nullptr) {
        qDebug("Cannot open video encoder for stream #%u", 0u);
        mStatus = AVERROR_ENCODER_NOT_FOUND;
        return;
    }
    mCodecCtx->time_base = AVRational{1, fps};
    mCodecCtx->width = width;
    mCodecCtx->height = height;
    mCodecCtx->gop_size = 0;
    mCodecCtx->sample_aspect_ratio = AVRational{1, 1};
    // The stream is described before the pixel format is chosen.
    avcodec_parameters_from_context(stream->codecpar, mCodecCtx);
    mCodecCtx->pix_fmt = pixelFormatOf(format);
    if (mFormatCtx->oformat->flags & AVFMT_GLOBALHEADER) mCodecCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    mStatus = avcodec_open2(mCodecCtx, codec, nullptr);
    if (mStatus < 0) {
        qDebug("Cannot open video encoder for stream #%u", 0u);
        return;
    }
    if (!(mFormatCtx->oformat->flags & AVFMT_NOFILE)) {
        mStatus = openLocalOutput(&mFormatCtx->pb, name);
        if (mStatus < 0) {
            qDebug("Could not open output file '%s'", fileName.toLocal8Bit().constData());
            return;
        }
    }
    mStatus = avformat_write_header(mFormatCtx, nullptr);
    if (mStatus < 0) qDebug("Error occurred when opening output file");
}

MJPEGEncoder::~MJPEGEncoder() {
    close();
    // A failed open leaves what it had built; it is released here.
    if (mCodecCtx != nullptr) avcodec_free_context(&mCodecCtx);
    if (mFormatCtx != nullptr) {
        if (!(mFormatCtx->oformat->flags & AVFMT_NOFILE)) closeLocalOutput(&mFormatCtx->pb);
        avformat_free_context(mFormatCtx);
        mFormatCtx = nullptr;
    }
}

bool MJPEGEncoder::addJPEGFrame(unsigned char* data, int size) {
    QMutexLocker lock(&mMutex);
    if (mStatus < 0 || data == nullptr || size <= 0) return false;
    if (mFormatCtx == nullptr || mCodecCtx == nullptr || mCodecCtx->codec_id != AV_CODEC_ID_MJPEG) return false;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) return false;
    packet->pts = mFrameCount;
    packet->dts = mFrameCount;
    packet->data = data;
    packet->size = size;
    packet->stream_index = 0;
    packet->flags |= AV_PKT_FLAG_KEY;
    if (mWriteFailed) {
        av_packet_free(&packet);
        return false;
    }
    ++mFrameCount;
    int ret = av_interleaved_write_frame(mFormatCtx, packet);
    av_packet_free(&packet);
    // Each frame goes to the file at once, whole, or fails with the system's reason (a full disk); a file
    // deleted meanwhile (its folder removed) takes nothing more either.
    int64_t end = 0;
    if (ret >= 0) {
        avio_flush(mFormatCtx->pb);
        ret = mFormatCtx->pb->error;
        end = avio_tell(mFormatCtx->pb);
        if (ret >= 0) ret = localOutputState(mFormatCtx->pb);
    }
    if (ret < 0) {
        char text[1024];
        av_strerror(ret, text, sizeof text);
        // Logged once: the file takes no more frames.
        qDebug("Error writing video frame: %s", text);
        --mFrameCount;
        mWriteFailed = true;
        mWriteError = QString::fromUtf8(text);
        mFileGone = localOutputState(mFormatCtx->pb) == AVERROR(ENOENT);
        if (!mFileGone) QFile::resize(mFileName, mGoodSize);
        return false;
    }
    mGoodSize = end;
    return true;
}

void MJPEGEncoder::close() {
    QMutexLocker lock(&mMutex);
    if (mStatus < 0) return;
    // After a failed write there is no room for the index: the file ends with its last complete frame, which
    // players read without one.
    if (!mFileGone) mFileGone = localOutputState(mFormatCtx->pb) == AVERROR(ENOENT);
    if (!mWriteFailed) av_write_trailer(mFormatCtx);
    avcodec_free_context(&mCodecCtx);
    if (!(mFormatCtx->oformat->flags & AVFMT_NOFILE)) closeLocalOutput(&mFormatCtx->pb);
    if (mWriteFailed && !mFileGone) QFile::resize(mFileName, mGoodSize);
    avformat_free_context(mFormatCtx);
    mFormatCtx = nullptr;
    mStatus = -1;
    if (mFrameCount == 0 && !mFileGone) QFile::remove(mFileName);
}
