// RTSPStreamerServer.h - the RTSP server: codec set-up (hardware encoder for H.264/H.265, JPEG from the pipeline),
// the "RTSP Server thread" with its TCP server and sessions, and the pacing thread that pulls, encodes and fans
// out one frame per period
#pragma once

#include "TcpClient.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTcpServer;
class QThread;
class v4l2Encoder;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct RtspOptions {
    int width = 0;
    int height = 0;
    float fps = 0;
    int bitrate = 0;
    int bFrames = 0;
    QString url;
    int codec = 0;  // 0 H.264, 1 H.265, 2 MJPEG
};

// One JPEG picture handed over by the JPEG callback: `size` valid bytes at the start of `data`.
struct Buffer {
    std::vector<unsigned char> data;
    uint64_t size = 0;
};

class RTSPStreamerServer : public QObject {
    Q_OBJECT
public:
    explicit RTSPStreamerServer(QObject* parent = nullptr);
    ~RTSPStreamerServer() override;

    bool open(const RtspOptions& options);
    bool startServer();
    void close();

    void setEncodeFun(std::function<void(int, int, int, Buffer&)> fun) { mJpegFun = std::move(fun); }
    void setEncodeNv12Fun(std::function<void(unsigned char*, int)> fun) { mNv12Fun = std::move(fun); }
    void setEncodeYUV420Fun(std::function<void(unsigned char*, int)> fun) { mYuvFun = std::move(fun); }
    void setMultithreading(bool on) { mMultithreading = on; }
    bool multithreading() const { return mMultithreading; }
    void setUseCustomEncodeJpeg(bool on) { mCustomJpeg = on; }
    void setUseCustomEncodeH264(bool on) { mCustomH264 = on; }
    void setBitrate(long long bitrate) { mBitrate = bitrate; }
    void setNewFrame() { mNewFrame = true; }

    // Concurrent RTSP connections a server takes ("Rtsp/MaxClients"); one over it is closed and logged.
    static constexpr int kDefaultMaxClients = 32;
    // The limit of the servers started from now on (a value below 1 means the default).
    static void setClientLimit(int clients);
    static int clientLimit();
    // This server's own limits for the connections it accepts from now on: how many, and how long one that does
    // not play may go without completing a request (milliseconds).
    void setMaxClients(int clients) { mMaxClients = clients < 1 ? kDefaultMaxClients : clients; }
    void setIdleTimeout(int ms) { mIdleTimeout = ms; }

    bool isError() const { return mError; }
    QString errorStr() const { return mErrorStr; }
    bool isStarted() const;
    bool isConnected();
    bool isAnyClientInit();
    double duration() const { return mDuration; }

    // Pacing thread: one frame pulled, encoded and sent to every session.
    bool addInternalFrame();
    void sendPkt(AVPacket* packet);
    void encodeWriteFrame(unsigned char* data, int width, int height);
    void encodeWriteFrame(AVFrame* frame);

    // ---- observation (tests and statistics) ----
    uint16_t port() const { return mPort; }
    QHostAddress address() const { return mAddress; }
    float fps() const { return mFps; }
    int64_t timeStamp() const { return mTimeStamp; }
    int clientCount();
    uint64_t framesSent() const { return mFramesSent.load(); }
    bool clientSeen() const { return mClientSeen.load(); }
    // Packets the sessions (those gone too) left out because their interleaved backlog was full.
    uint64_t droppedPackets();
    // The pacing period's start and bounds for a frame rate, in milliseconds.
    struct Pacing {
        int period, lower, upper;
    };
    static Pacing pacingFor(float fps);
    // The period after one 3 s measurement (clamped to the bounds).
    static double adjustPeriod(double period, float fps, double measured, const Pacing& bounds);
    // What RTP/JPEG (RFC 2435) cannot carry: sides above 2040 pixels, samplings other than 4:2:0 and 4:2:2, grey.
    // The text naming the limit and the CTP transport, or empty when a stream of this size and JPEG sampling
    // (4:4:4 = 1, 4:2:2 = 2, 4:2:0 = 3, grey = 0) can be sent as RTP/JPEG.
    static QString rtpJpegLimit(int width, int height, int sampling);
    // Listen address, port and the failure text of a server URL (empty when it is accepted). A host name is looked
    // up, within a few seconds, and is accepted only when it names this host (see RtspHost.h).
    static QString parseUrl(const QString& url, QHostAddress& host, uint16_t& port);

    // Picture routines.
    static void RGB2Yuv420p(unsigned char* dst, const unsigned char* rgb, int width, int height);
    static void Gray2Yuv420p(unsigned char* dst, const unsigned char* gray, int width, int height);
    static void drawTimeToImage(unsigned char* data, int width, int height, int64_t time);
    static void drawTimeToImageGray(unsigned char* data, int width, int height, int64_t time);

public slots:
    void newConnection();
    void removeClient(TcpClient* client);

private slots:
    void doServer();
    // Server thread: sessions and the TCP server go, and the object returns to `home`.
    void shutdown(QThread* home);

private:
    void doFrameBuffer();
    void updateParameterSets(const std::vector<unsigned char>& data);
    // MJPEG: records whether RTP/JPEG can carry this picture (the sessions refuse DESCRIBE while it cannot).
    void checkRtpJpeg(const unsigned char* data, uint64_t size);
    void dropClients();

    std::atomic<bool> mError{false};
    QString mErrorStr;
    int mWidth = 0;
    int mHeight = 0;
    int mChannels = 0;
    QString mUrl;
    std::atomic<bool> mClientSeen{false};
    int mCodec = 0;
    std::function<void(int, int, int, Buffer&)> mJpegFun;
    std::function<void(unsigned char*, int)> mNv12Fun;
    std::function<void(unsigned char*, int)> mYuvFun;
    bool mMultithreading = true;
    bool mCustomJpeg = true;
    bool mCustomH264 = false;
    double mDuration = 0;
    float mFps = 120.0f;
    int64_t mTimeStamp = 0;
    long long mBitrate = 20000000;
    std::atomic<bool> mNewFrame{false};
    QTcpServer* mServer = nullptr;
    std::shared_ptr<QThread> mThread;
    std::shared_ptr<std::thread> mPacing;
    std::vector<unsigned char> mEncoded;
    v4l2Encoder* mEncoder = nullptr;
    std::mutex mMutex;
    std::atomic<bool> mStop{false};
    QHostAddress mAddress;
    uint16_t mPort = 0;
    int mCodecId = 7;
    int mPixFmt = 0;
    AVCodecContext* mContext = nullptr;
    const AVCodec* mAvCodec = nullptr;
    std::list<TcpClient*> mClients;
    std::vector<Buffer> mJpegBuffers;
    std::atomic<bool> mListening{false};
    std::atomic<bool> mAnyInit{false};
    std::atomic<uint64_t> mFramesSent{0};
    uint64_t mDroppedGone = 0;  // packets dropped by sessions that have gone (under the server mutex)
    std::atomic<int> mMaxClients{clientLimit()};
    std::atomic<int> mIdleTimeout{60000};
    std::shared_ptr<RtspParameterSets> mParameterSets;
    AVPacket* mPacket = nullptr;
    bool mClosed = false;
};
