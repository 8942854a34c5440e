// TcpClientMedia.cpp - a session's media: the output opened by PLAY, each encoded frame stamped and sent, and the
// interleaved backlog a slow player may build
#include "TcpClient.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QDebug>
#include <QTcpSocket>

#include <chrono>

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void TcpClient::setPlay() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A second PLAY starts a new output; the earlier one is closed first.
    release();
    // The output binds the announced ports itself.
    mServerPorts.free();
    if (mTransport.ctp) {
        mReady = mCtp.open(mServerPorts.rtp());
        return;
    }
    if (mCodec == nullptr || mContext == nullptr) return;
    if (mTransport.kind == RtspTransport::RtpTcp) {
        mReady = mRtp.openInterleaved(&mQueue, mCodec, mContext);
        return;
    }
    mReady = mRtp.openUrl(
        QStringLiteral("rtp://%1:%2?localport=%3").arg(peer()).arg(mTransport.clientPort[0]).arg(mServerPorts.rtp()),
        mCodec, mContext);
}

void TcpClient::release() {
    if (!mRtp.isOpen()) return;
    mReady = false;
    mRtp.close();
    mLastSend = std::numeric_limits<int64_t>::max();
}

void TcpClient::flushInterleaved() {
    mFlushPending = false;
    const QByteArray bytes = mQueue.take();
    if (bytes.isEmpty() || mSocket == nullptr || mSocket->state() != QAbstractSocket::ConnectedState) return;
    mSocket->write(bytes);
    mBacklog = mSocket->bytesToWrite();
}

void TcpClient::sendpkt(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReady || mPaused || packet == nullptr) return;
    if (mTransport.ctp && mCtp.isOpen()) {
        mCtp.send(packet->data, packet->size, peer(), mTransport.clientPort[0]);
        return;
    }
    if (!mRtp.isOpen() || !mRtp.hasStream()) return;
    RtpJpeg jpeg;
    if (mType == MJPEG && !parseRtpJpeg(packet->data, packet->size, jpeg)) {
        if (!mJpegRefusedLogged)
            qDebug("rtp: this JPEG cannot be sent as RTP/JPEG (size, sampling or gray); use the CTP transport");
        mJpegRefusedLogged = true;
        return;
    }
    if (mRtp.interleaved()) {
        // A slow client loses whole frames; the pacing thread never waits for it. One that takes nothing for
        // long loses its session, and its backlog with it.
        if (mQueue.size() + mBacklog.load() > kMaxBacklog) {
            ++mDropped;
            if (++mDroppedInARow == kMaxDroppedFrames)
                QMetaObject::invokeMethod(this, "abandon", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("does not read its stream")));
            return;
        }
        mDroppedInARow = 0;
    }
    const int64_t pts = packet->pts, dts = packet->dts;
    const int index = packet->stream_index;
    packet->stream_index = mRtp.streamIndex();
    // 90 kHz stamps from 0 at the session's first packet, spaced as the server paces its frames (0, then 3600
    // for each frame at 25 fps): evenly spaced, so players see a steady rate whatever the send jitter.
    const int64_t now = nowNs();
    if (mLastSend == std::numeric_limits<int64_t>::max()) mFirstPts = pts;
    mLastSend = now;
    packet->pts = packet->dts = pts - mFirstPts;
    if (mType == MJPEG) {
        mJpeg.send(jpeg, static_cast<uint32_t>(packet->pts), mRtp.io());
    } else {
        const int r = mRtp.writeFrame(packet);
        if (r < 0) qDebug("av_write_frame: %d", r);
    }
    packet->pts = pts;
    packet->dts = dts;
    packet->stream_index = index;
    if (mRtp.interleaved() && !mFlushPending.exchange(true))
        QMetaObject::invokeMethod(this, "flushInterleaved", Qt::QueuedConnection);
}
