// RtpOutput.cpp - FFmpeg's "rtp" muxer over UDP or over our own interleaving I/O
#include "RtpOutput.h"

#include "RtpJpeg.h"
#include "RtspInterleaved.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <QDebug>

namespace {

constexpr int kIoBufferSize = 4096;

QString avError(int code) {
    char text[100] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

}  // namespace

int RtpOutput::interrupted(void* output) {
    auto* self = static_cast<RtpOutput*>(output);
    if (self->mKeepRunning) return 0;
    qDebug("stop");
    return 1;
}

bool RtpOutput::openUrl(const QString& url, const AVCodec* codec, const AVCodecContext* context) {
    const AVOutputFormat* format = av_guess_format("rtp", url.toLocal8Bit().constData(), nullptr);
    if (format == nullptr) return false;
    int r = avformat_alloc_output_context2(&mFormat, format, nullptr, nullptr);
    if (r < 0 || mFormat == nullptr) {
        qDebug("error: %s", qPrintable(avError(r)));
        mFormat = nullptr;
        return false;
    }
    mKeepRunning = true;
    mFormat->interrupt_callback.callback = &RtpOutput::interrupted;
    mFormat->interrupt_callback.opaque = this;
    AVDictionary* io = nullptr;
    av_dict_set(&io, "protocol_whitelist", "tcp,udp,rtp", 0);
    r = avio_open2(&mFormat->pb, url.toUtf8().constData(), AVIO_FLAG_WRITE, &mFormat->interrupt_callback, &io);
    av_dict_free(&io);
    if (r < 0) {
        qDebug("error: %s", qPrintable(avError(r)));
        avformat_free_context(mFormat);
        mFormat = nullptr;
        return false;
    }
    return addStreamAndWriteHeader(codec, context);
}

bool RtpOutput::openInterleaved(InterleavedQueue* queue, const AVCodec* codec, const AVCodecContext* context) {
    const AVOutputFormat* format = av_guess_format("rtp", nullptr, nullptr);
    if (format == nullptr) return false;
    int r = avformat_alloc_output_context2(&mFormat, format, nullptr, nullptr);
    if (r < 0 || mFormat == nullptr) {
        qDebug("error: %s", qPrintable(avError(r)));
        mFormat = nullptr;
        return false;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    mIo = buffer != nullptr
              ? avio_alloc_context(buffer, kIoBufferSize, 1, queue, nullptr, &RtpOutput::writeInterleaved, nullptr)
              : nullptr;
    if (mIo == nullptr) {
        av_free(buffer);
        avformat_free_context(mFormat);
        mFormat = nullptr;
        return false;
    }
    // One RTP or RTCP packet per flush, each one interleaved frame.
    mIo->max_packet_size = RtpJpegPacketiser::kPacketSize;
    mFormat->pb = mIo;
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    return addStreamAndWriteHeader(codec, context);
}

int RtpOutput::writeInterleaved(void* queue, uint8_t* buf, int size) {
    static_cast<InterleavedQueue*>(queue)->append(buf, size);
    return size;
}

// The video stream of the output context just opened, and its header: ready to send.
bool RtpOutput::addStreamAndWriteHeader(const AVCodec* codec, const AVCodecContext* context) {
    mStream = avformat_new_stream(mFormat, codec);
    if (mStream == nullptr) {
        close();
        return false;
    }
    mStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    mStream->codecpar->codec_id = codec->id;
    mStream->codecpar->bit_rate = context->bit_rate;
    mStream->codecpar->width = context->width;
    mStream->codecpar->height = context->height;
    mStream->codecpar->format = context->pix_fmt;
    mStream->time_base = context->time_base;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "nobuffer", "1", 0);
    av_dict_set(&opts, "flush_packets", "1", 0);
    const int r = avformat_write_header(mFormat, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        qDebug("error: %s", qPrintable(avError(r)));
        close();
        return false;
    }
    mHeaderWritten = true;
    return true;
}

void RtpOutput::close() {
    if (mFormat == nullptr) return;
    // The muxer's packet buffer lives from the header to the trailer: an output that wrote its header ends
    // with the trailer, or every session would leave it behind.
    if (mHeaderWritten) av_write_trailer(mFormat);
    mHeaderWritten = false;
    mKeepRunning = false;
    if (mIo != nullptr) {
        av_freep(&mIo->buffer);
        avio_context_free(&mIo);
        mFormat->pb = nullptr;
    } else {
        avio_close(mFormat->pb);
        mFormat->pb = nullptr;
    }
    avformat_free_context(mFormat);
    mFormat = nullptr;
    mStream = nullptr;
}

int RtpOutput::streamIndex() const { return mStream != nullptr ? mStream->index : 0; }

int RtpOutput::writeFrame(AVPacket* packet) { return av_write_frame(mFormat, packet); }

AVIOContext* RtpOutput::io() const { return mFormat != nullptr ? mFormat->pb : nullptr; }
