// TcpClient.h - one RTSP session on the "RTSP Server thread": it reads the connection's requests, moves the
// session's state, answers, and sends the media where the SETUP said (RTP through FFmpeg's "rtp" muxer over UDP or
// interleaved on the RTSP connection, RTP/JPEG packets of our own, or the CTP datagram transport)
#pragma once

#include "CtpOutput.h"
#include "RtpJpeg.h"
#include "RtpOutput.h"
#include "RtspFraming.h"
#include "RtspInterleaved.h"
#include "RtspParameterSets.h"
#include "RtspPorts.h"
#include "RtspRequest.h"
#include "RtspState.h"
#include "RtspTransport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

class QTcpSocket;
class QTimer;
struct AVCodec;
struct AVCodecContext;
struct AVPacket;

class TcpClient : public QObject {
    Q_OBJECT
public:
    enum EncoderType { H264 = 0, H265 = 1, MJPEG = 2 };
    // Transport kinds of a SETUP.
    enum TransportKind { RtpUdp = RtspTransport::RtpUdp, RtpTcp = RtspTransport::RtpTcp, Ctp = RtspTransport::Ctp };

    static constexpr int kMaxHeaderBlock = RtspFramer::kMaxHeaderBlock;  // a longer request header block is refused
    static constexpr int kMaxContentLength = RtspRequest::kMaxContentLength;
    static constexpr int64_t kMaxBacklog = 4 * 1024 * 1024;  // interleaved bytes not yet taken by the socket
    static constexpr int64_t kMaxReplyBacklog = 2 * kMaxBacklog;  // unread bytes over which replies end it
    static constexpr int kMaxSetupsWithoutPlay = 16;  // more, and the connection is closed
    // Frames in a row lost to a full backlog: a player that does not read for that long loses its session.
    static constexpr int kMaxDroppedFrames = 50;

    TcpClient(QTcpSocket* socket, const QString& url, AVCodecContext* context, EncoderType type,
              QObject* parent = nullptr);
    ~TcpClient() override;

    void setParameterSets(std::shared_ptr<RtspParameterSets> sets) { mParameterSets = std::move(sets); }
    // A connection that has not completed a request for this long while it does not play is closed (0: never).
    void setIdleTimeout(int ms);

    // ---- media output (TcpClientMedia.cpp; pacing thread: sendpkt; server thread: setPlay, release) ----
    void setPlay();
    // Sends one encoded packet; the packet stays the caller's.
    void sendpkt(AVPacket* packet);
    bool isInit() const { return mReady.load(); }
    // Closes the RTP output; the caller holds the session mutex.
    void release();
    bool isPlaying() const { return mPlaying.load(); }
    // Packets dropped because the interleaved backlog was full.
    uint64_t droppedPackets() const { return mDropped.load(); }

    // ---- requests ----
    // Bytes as they arrive on the connection (readyRead's work without a socket: tests and fuzzing).
    void feed(const QByteArray& bytes);
    int pendingBytes() const { return mFramer.pendingBytes(); }
    bool isClosing() const { return mClosing; }

    RtspState state() const { return mState.state(); }
    int transportKind() const { return mTransport.kind; }
    uint16_t serverRtpPort() const { return mServerPorts.rtp(); }
    uint16_t clientRtpPort() const { return mTransport.clientPort[0]; }

signals:
    void removeClient(TcpClient* client);

public slots:
    void connected();
    void disconnected();
    void readyRead();

private slots:
    // Server thread: hands the queued interleaved frames to the control socket.
    void flushInterleaved();
    // Server thread: ends a session whose player stopped reading or never got going.
    void abandon(const QString& why);

private:
    void parseBuffer();
    // One header block: its lines move the state, then the request is refused or the state's action runs.
    void handleRequest(const QList<QString>& block);
    // Why RTP/JPEG cannot carry this stream: empty when it can.
    QString rtpJpegRefusal();
    QString sdp();

    // ---- replies (TcpClientReplies.cpp) ----
    void write(const QByteArray& bytes);
    void reply(const QString& header, const QByteArray& body = QByteArray());
    void sendConnect();
    void sendOk();
    void sendStatus(int code, const char* reason);
    void sendDescribe();
    void sendSetupOk();
    void sendGetParameter(const QString& cseq);
    void sendRealChallenge();
    void sendRequiredReply();
    void badRequest();
    // Nothing more is read; the connection closes once the replies are out.
    void closeConnection();

    QString peer() const;

    QTcpSocket* mSocket;
    RtspFramer mFramer;
    RtspStateMachine mState;
    RtspTransport mTransport;
    RtspServerPorts mServerPorts;
    std::atomic<bool> mReady{false};
    std::mutex mMutex;  // the session's media output
    int64_t mLastSend = std::numeric_limits<int64_t>::max();
    int64_t mFirstPts = 0;  // the server's stamp of the session's first packet
    std::atomic<bool> mPlaying{false};
    std::atomic<bool> mPaused{false};
    QString mUserAgent;
    QString mSeq;
    QString mSessionId;
    QString mUrl;
    EncoderType mType;
    bool mSetUp = false;  // a SETUP was answered: the media has somewhere to go
    int mSetupsWithoutPlay = 0;
    bool mClosing = false;
    bool mJpegRefusedLogged = false;
    QString mPeerAddress;
    uint16_t mPeerPort = 0;
    QString mLocalAddress;

    const AVCodec* mCodec = nullptr;
    AVCodecContext* mContext = nullptr;
    RtpOutput mRtp;
    RtpJpegPacketiser mJpeg;
    CtpOutput mCtp;

    // Interleaved frames waiting for the server thread.
    InterleavedQueue mQueue{mTransport.channels};
    std::atomic<int64_t> mBacklog{0};
    std::atomic<bool> mFlushPending{false};
    std::atomic<uint64_t> mDropped{0};
    int mDroppedInARow = 0;  // pacing thread, under the session mutex
    QTimer* mIdle = nullptr;
    std::shared_ptr<RtspParameterSets> mParameterSets;
};
