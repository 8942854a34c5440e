// TcpClient.h - one RTSP session on the "RTSP Server thread": request framing and parsing, the session's state
// machine and replies, and its media output (RTP through FFmpeg's "rtp" muxer over UDP or interleaved on the
// RTSP connection, or the CTP datagram transport)
#pragma once

#include "CTPTransport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

class QTcpSocket;
class QTimer;
struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

// What the sessions share of the stream: the newest H.264 parameter sets (the server updates them from every
// encoded frame) and, for MJPEG, why RTP/JPEG cannot carry it (empty when it can).
struct RtspParameterSets {
    std::mutex mutex;
    QByteArray sps;
    QByteArray pps;
    QString rtpJpegRefusal;
};

class TcpClient : public QObject {
    Q_OBJECT
public:
    enum EncoderType { H264 = 0, H265 = 1, MJPEG = 2 };
    // Transport kinds of a SETUP.
    enum TransportKind { RtpUdp = 0, RtpTcp = 1, Ctp = 2 };

    static constexpr int kMaxHeaderBlock = 65536;  // a longer request header block is refused
    static constexpr int kMaxContentLength = 65536;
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

    // ---- media output (pacing thread: sendpkt; server thread: setPlay, release) ----
    QString generateSDP(unsigned short port);
    void setPlay();
    // Sends one encoded packet; the packet stays the caller's.
    void sendpkt(AVPacket* packet);
    bool isInit() const { return mReady.load(); }
    // Closes the RTP output; the caller holds the session mutex.
    void release();
    static int interr_callback(void* session);

    // ---- replies ----
    void sendConnect();
    void sendOk();
    void sendDescribe();
    void sendSetupOk();
    void sendGetParameter(const QString& cseq);
    void sendReallChallenge();
    void sendRequiredReply();
    void sendSetup();
    void sendStatus(int code, const char* reason);

    // ---- parser ----
    // Bytes as they arrive on the connection (readyRead's work without a socket: tests and fuzzing).
    void feed(const QByteArray& bytes);
    int pendingBytes() const { return mBuffer.size(); }
    bool isClosing() const { return mClosing; }
    void parseBuffer();
    void parseLines();
    // Takes the first usable transport of a Transport value (a list of alternatives); false when none is usable.
    bool parseTransport(const QString& value);

    int state() const { return mState; }
    int transportKind() const { return mTransportKind; }
    uint16_t serverRtpPort() const { return mServerPort[0]; }
    uint16_t clientRtpPort() const { return mClientPort[0]; }
    bool isPlaying() const { return mPlaying.load(); }
    // Packets dropped because the interleaved backlog was full.
    uint64_t droppedPackets() const { return mDropped.load(); }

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
    void write(const QByteArray& bytes);
    void reply(const QString& header, const QByteArray& body = QByteArray());
    void badRequest();
    // Nothing more is read; the connection closes once the replies are out.
    void closeConnection();
    void drawClientPorts();
    // Finds a free pair of server ports and keeps both bound until the output opens on them.
    void reserveServerPorts();
    void freeServerPorts();
    bool openRtp(const QString& url);
    bool openInterleaved();
    bool addStreamAndWriteHeader();
    void closeCtpSocket();
    static int writeInterleaved(void* opaque, uint8_t* buf, int size);

public:
    // A JPEG as RFC 2435 describes it.
    struct RtpJpeg {
        int type = 0;  // 0 4:2:2, 1 4:2:0
        int width = 0, height = 0;
        int restartInterval = 0;
        const uint8_t* luma = nullptr;
        const uint8_t* chroma = nullptr;
        const uint8_t* scan = nullptr;
        int scanSize = 0;
    };
    static bool parseJpeg(const uint8_t* data, int size, RtpJpeg& out);
    // Why RTP/JPEG cannot carry this stream: empty when it can.
    QString rtpJpegRefusal();

private:
    void sendRtpJpeg(const RtpJpeg& jpeg, uint32_t timestamp);

    QTcpSocket* mSocket;
    QByteArray mBuffer;
    QList<QString> mLines;
    std::atomic<bool> mReady{false};
    std::mutex mMutex;
    std::atomic<bool> mKeepRunning{false};
    double mRtpTime = 0;
    int64_t mLastSend = std::numeric_limits<int64_t>::max();
    int64_t mFirstPts = 0;  // the server's stamp of the session's first packet
    std::atomic<bool> mPlaying{false};
    std::atomic<bool> mPaused{false};
    bool mCtp = false;
    int mUdp = -1;  // CTP datagram socket
    CTPTransport mTransport;
    std::vector<QByteArray> mDatagrams;
    QString mUserAgent;
    QString mSeq;
    QString mSessionId;
    QString mUrl;
    EncoderType mType;
    uint16_t mClientPort[2] = {5000, 5001};
    uint16_t mServerPort[2] = {50000, 50001};
    int mReservedPorts[2] = {-1, -1};  // sockets holding the announced server ports before PLAY
    uint8_t mChannels[2] = {0, 1};
    bool mSetUp = false;  // a SETUP was answered: the media has somewhere to go
    int mSetupsWithoutPlay = 0;
    bool mBodyExpected = false;
    int mContentLength = 0;
    QByteArray mBody;
    QString mTransportText = QStringLiteral("RTP/AVP/UDP");
    int mTransportKind = RtpUdp;
    int mState = 0;
    bool mClosing = false;
    bool mJpegRefusedLogged = false;
    uint16_t mRtpSeq = 0;  // RTP/JPEG packets (the muxer numbers the others)
    uint32_t mSsrc = 0;
    QString mPeerAddress;
    uint16_t mPeerPort = 0;
    QString mLocalAddress;

    AVFormatContext* mFormat = nullptr;
    const AVCodec* mCodec = nullptr;
    AVCodecContext* mContext = nullptr;
    AVStream* mStream = nullptr;
    AVIOContext* mIo = nullptr;  // our own I/O of the interleaved output
    bool mHeaderWritten = false;  // the output's header went out: it ends with its trailer

    // Interleaved frames waiting for the server thread (guarded by mQueueMutex).
    std::mutex mQueueMutex;
    QByteArray mQueue;
    std::atomic<int64_t> mBacklog{0};
    std::atomic<bool> mFlushPending{false};
    std::atomic<uint64_t> mDropped{0};
    int mDroppedInARow = 0;  // pacing thread, under the session mutex
    QTimer* mIdle = nullptr;
    std::shared_ptr<RtspParameterSets> mParameterSets;
};
