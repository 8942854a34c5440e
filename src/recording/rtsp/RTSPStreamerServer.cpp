// RTSPStreamerServer.cpp - codec set-up, server thread, pacing loop, frame encoding and fan-out, picture routines
#include "RTSPStreamerServer.h"

#include "RtspHost.h"
#include "recording/encoder/v4l2Encoder.h"

#include <lumoSDK.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Uses the monotonic clock, so a change of the system time cannot stall or rush the pacing loop.
int64_t nowMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return ns / 1000 / 1000;
}

// nanosleep writes the time still left back into t, so a sleep interrupted by a signal resumes
// with the remainder. 1500 ms becomes 1 s and 500000000 ns.
void sleepMs(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

}  // namespace

// The parameter sets are shared with every session through newConnection, while mPacket is one
// packet reused for each outgoing frame.
RTSPStreamerServer::RTSPStreamerServer(QObject* parent)
    : QObject(parent), mParameterSets(std::make_shared<RtspParameterSets>()) {
    mPacket = av_packet_alloc();
}

RTSPStreamerServer::~RTSPStreamerServer() {
    // Must come first: it joins the pacing thread, which uses mEncoder and mPacket, before they
    // are freed.
    close();
    delete mEncoder;
    mEncoder = nullptr;
    delete mServer;
    mServer = nullptr;
    av_packet_free(&mPacket);
}

// Prepares the encoder and a codec context that newConnection hands to the sessions. A failure
// leaves its text in mErrorStr and sets mError, which makes startServer refuse.
bool RTSPStreamerServer::open(const RtspOptions& options) {
    mWidth = options.width;
    mHeight = options.height;
    mUrl = options.url;
    mCodec = options.codec;
    // The rate is a divisor in pacingFor and in the timestamp step, so zero or a negative value
    // must not get through.
    mFps = options.fps < 1.0f ? 25.0f : options.fps;
    // No rate set: the server's default rate rather than an encoder that refuses to start.
    if (options.bitrate > 0) mBitrate = options.bitrate;
    mChannels = 3;
    avformat_network_init();

    const char* name = nullptr;
    const char* label = nullptr;
    const AVCodec* codec = nullptr;
    switch (mCodec) {
        case 0:
        case 1:
            delete mEncoder;
            mEncoder = new v4l2Encoder;
            if (mCodec == 1) mEncoder->setEncoder(1);
            // With these settings each frame is an intra frame that brings its own parameter sets,
            // so a client can start decoding at whichever frame it joins. encodeWriteFrame relies
            // on this when it flags its packets as key frames.
            mEncoder->setIDRInterval(1);
            mEncoder->setEnableAllIFrameEncode(true);
            mEncoder->setInsertSpsPpsAtIdrEnabled(true);
            mEncoder->setInsertVuiEnabled(true);
            mEncoder->setIFrameInterval(1);
            // The encoder takes an int, so a larger rate is capped at the greatest int instead of
            // turning negative.
            mEncoder->setBitrate(static_cast<int>(std::min<long long>(mBitrate, 0x7fffffff)));
            name = mCodec == 0 ? "libx264" : "libx265";
            label = mCodec == 0 ? "h264" : "h265";
            codec = avcodec_find_encoder_by_name(name);
            // A libavcodec built without libx265 may still offer another HEVC encoder; H.264 has
            // no such second try.
            if (codec == nullptr && mCodec == 1) codec = avcodec_find_encoder(AV_CODEC_ID_HEVC);
            mPixFmt = mCodec == 0 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
            break;
        default:
            name = "mjpeg";
            label = "mjpeg";
            codec = avcodec_find_encoder_by_name(name);
            mPixFmt = AV_PIX_FMT_YUVJ420P;
            break;
    }
    if (mCodec == 2) {
        // Known before the first picture: a size RTP/JPEG cannot describe.
        const QString refusal = mWidth > 2040 || mHeight > 2040 ? rtpJpegLimit(mWidth, mHeight, 3) : QString();
        if (!refusal.isEmpty()) qDebug("rtsp: %s", qPrintable(refusal));
        // An empty refusal is stored as well, which clears one left by an earlier size. Sessions
        // share this object, hence its own mutex.
        std::lock_guard<std::mutex> lock(mParameterSets->mutex);
        mParameterSets->rtpJpegRefusal = refusal;
    }
    if (codec == nullptr) {
        mErrorStr = QStringLiteral("The Codec '%1' not supported").arg(QLatin1String(label));
        mError = true;
        return false;
    }
    mAvCodec = codec;
    mCodecId = codec->id;
    avcodec_free_context(&mContext);
    mContext = avcodec_alloc_context3(codec);
    if (mContext == nullptr) {
        mErrorStr = QStringLiteral("The Codec '%1' not supported").arg(QLatin1String(label));
        mError = true;
        return false;
    }
    mContext->bit_rate = mBitrate;
    mContext->width = mWidth;
    mContext->height = mHeight;
    // Ticks of 1/90000 s, the RTP video clock and the unit in which mTimeStamp counts.
    mContext->time_base = AVRational{1, 90000};
    // Kept as thousandths so that a fractional rate survives: 12.5 becomes 12500/1000.
    mContext->framerate = AVRational{static_cast<int>(mFps * 1000), 1000};
    // MJPEG has no B-frames; asking for them would leave the stream without an RTP description.
    mContext->max_b_frames = mCodec == 2 ? 0 : options.bFrames;
    // The group has to be longer than the run of B-frames; 2 B-frames give a group of 5.
    if (mCodec != 2 && options.bFrames > 1) mContext->gop_size = options.bFrames + 3;
    mContext->pix_fmt = static_cast<AVPixelFormat>(mPixFmt);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "c", "v", 0);
    if (mCodecId == AV_CODEC_ID_MJPEG) {
        av_dict_set(&opts, "q:v", "3", 0);
        av_dict_set(&opts, "huffman", "0", 0);
        av_dict_set(&opts, "force_duplicated_matrix", "1", 0);
    } else {
        av_dict_set(&opts, "surfaces", "4", 0);
    }
    // The context only describes the stream to the sessions; the encoder's banner is not wanted.
    av_dict_set(&opts, "x265-params", "log-level=error", 0);
    const int r = avcodec_open2(mContext, codec, &opts);
    // avcodec_open2 leaves the options it did not consume in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&opts);
    if (r < 0) {
        char text[100] = {0};
        av_strerror(r, text, sizeof text);
        // Not fatal for MJPEG: its pictures come ready-made from mJpegFun and do not pass through
        // this codec.
        if (mCodecId == AV_CODEC_ID_MJPEG) {
            qDebug("Can use only ctp protocol");
        } else {
            mErrorStr = QStringLiteral("Can not open the '%1' codec, code: %2 (%3)")
                            .arg(QLatin1String(codec->name))
                            .arg(QString::number(r, 16))
                            .arg(QString::fromLocal8Bit(text));
            mError = true;
            return false;
        }
    }
    return true;
}

// Returns an empty string when RTP/JPEG can carry the picture, otherwise the reason. sampling
// indexes the names, and a value outside 0 to 3 reads as "this sampling": 4096 x 2160 with
// sampling 1 yields "4096 x 2160 pixels, 4:4:4".
QString RTSPStreamerServer::rtpJpegLimit(int width, int height, int sampling) {
    static const char* const names[] = {"grey", "4:4:4", "4:2:2", "4:2:0"};
    const bool sized = width <= 2040 && height <= 2040;
    const bool sampled = sampling == 2 || sampling == 3;
    if (sized && sampled) return QString();
    QString what;
    if (!sized) what = QStringLiteral("%1 x %2 pixels").arg(width).arg(height);
    if (!sampled)
        what += QStringLiteral("%1%2").arg(what.isEmpty() ? QString() : QStringLiteral(", "),
                                           QLatin1String(sampling >= 0 && sampling <= 3 ? names[sampling]
                                                                                        : "this sampling"));
    return QStringLiteral(
               "RTP/JPEG carries colour JPEGs of at most 2040 x 2040 pixels in 4:2:0 or 4:2:2, not %1: "
               "play this stream over the CTP transport (RTP/AVP/CTP), or stream H.264")
        .arg(what);
}

// Lets parseRtpJpeg decide, and walks the JPEG markers itself only after a refusal, to find the
// size and sampling for the message. The result goes to the shared parameter sets for the sessions
// to read.
void RTSPStreamerServer::checkRtpJpeg(const unsigned char* data, uint64_t size) {
    RtpJpeg jpeg;
    QString refusal;
    if (!parseRtpJpeg(data, static_cast<int>(std::min<uint64_t>(size, 0x7fffffff)), jpeg)) {
        // Which limit: the frame header tells the size and sampling (a damaged picture names none).
        int w = mWidth, h = mHeight, sampling = -1;
        // Starts behind the two-byte start-of-image marker and steps from segment to segment; i +
        // 4 keeps the marker and its length field inside the data.
        for (uint64_t i = 2; i + 4 <= size && data[i] == 0xFF;) {
            const int marker = data[i + 1];
            // 0xFF may be repeated as padding before a marker, so move one byte and look again.
            if (marker == 0xFF) {
                ++i;
                continue;
            }
            // Frame headers are C0 to CF except C4, C8 and CC, which are a Huffman table, a
            // reserved code and an arithmetic-coding table.
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            // Past the start of scan there are no more segments to step over. A frame header cut
            // short stops the walk too, leaving the configured size and sampling -1.
            if (marker == 0xDA || (frame && i + 13 >= size)) break;
            if (frame) {
                h = data[i + 5] << 8 | data[i + 6];
                w = data[i + 7] << 8 | data[i + 8];
                const int components = data[i + 9], y = data[i + 11];
                // The factor byte of the first component holds the horizontal step in its high
                // half and the vertical in its low half: 0x21 is 4:2:2, 0x22 is 4:2:0.
                sampling = components == 1 ? 0 : y == 0x11 ? 1 : y == 0x21 ? 2 : y == 0x22 ? 3 : -1;
                break;
            }
            // The length counts its own two bytes but not the marker, so a length of 67 moves i on
            // by 69.
            i += 2 + static_cast<uint64_t>(data[i + 2] << 8 | data[i + 3]);
        }
        refusal = rtpJpegLimit(w, h, sampling);
        // Size and sampling are fine, yet the parser refused, as can happen with a picture that is
        // not baseline; the general message is used.
        if (refusal.isEmpty())
            refusal = QStringLiteral(
                "RTP/JPEG carries baseline colour JPEGs in 4:2:0 or 4:2:2 only: play this "
                "stream over the CTP transport (RTP/AVP/CTP), or stream H.264");
    }
    std::lock_guard<std::mutex> lock(mParameterSets->mutex);
    // Logged only when the reason changes, or the same line would appear with each frame.
    if (refusal != mParameterSets->rtpJpegRefusal && !refusal.isEmpty()) qDebug("rtsp: %s", qPrintable(refusal));
    mParameterSets->rtpJpegRefusal = refusal;
}

// Returns an empty string on success, otherwise the error text. With "localhost:8554/live" after
// the scheme, the host part is "localhost" and the port 8554; the path is dropped.
QString RTSPStreamerServer::parseUrl(const QString& url, QHostAddress& host, uint16_t& port) {
    if (!url.contains(QLatin1String("rtsp://"))) return QStringLiteral("wrong url. name");
    // The URL goes into replies (Content-Base): a control character (a CR or LF above all) would end its line there.
    for (const QChar c : url)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return QStringLiteral("wrong url. name");
    const QString rest = url.mid(7);
    const int colon = rest.indexOf(QLatin1Char(':'));
    if (colon < 0) return QStringLiteral("wrong url. port");
    QString p = rest.mid(colon + 1);
    const int slash = p.indexOf(QLatin1Char('/'));
    if (slash >= 0) p.truncate(slash);
    bool ok = false;
    const uint value = p.toUInt(&ok, 10);
    // Port 0 stands for every bad value, so "70000", "abc", an empty string and "0" all end in the
    // same error.
    port = ok && value <= 65535 ? static_cast<uint16_t>(value) : 0;
    if (port == 0) return QStringLiteral("wrong url. port");
    // A name is looked up (within a bound) and must name this host: a null address would listen everywhere.
    return rtspListenAddress(rest.left(colon), host);
}

// Returns true once the threads run, even if the port could not be opened; that failure shows in
// isStarted() and mErrorStr.
bool RTSPStreamerServer::startServer() {
    if (mError) return false;
    if (mWidth == 0 || mHeight == 0 || mChannels == 0 || mUrl.isEmpty()) {
        qDebug("did not set parameters");
        return false;
    }
    const QString failure = parseUrl(mUrl, mAddress, mPort);
    if (!failure.isEmpty()) {
        qDebug("%s", qPrintable(failure));
        mErrorStr = failure;
        mError = true;
        return false;
    }
    if (mThread) {
        mThread->quit();
        mThread->wait();
    }
    mThread = std::make_shared<QThread>();
    mThread->setObjectName(QStringLiteral("RTSP Server thread"));
    // From here on queued slots of this object run on the server thread, so the server and its
    // sockets are created where their events are handled.
    moveToThread(mThread.get());
    mThread->start(QThread::InheritPriority);
    // Listening is settled before this returns, so isStarted() answers at once.
    QMetaObject::invokeMethod(this, "doServer", Qt::BlockingQueuedConnection);
    // Created once and kept over a repeated start; it idles until mClientSeen is set.
    if (!mPacing) mPacing = std::make_shared<std::thread>([this] { doFrameBuffer(); });
    return true;
}

// Must run on the server thread, because a QTcpServer belongs to the thread that creates it.
// startServer waits for it with a blocking queued call.
void RTSPStreamerServer::doServer() {
    delete mServer;
    mServer = new QTcpServer;
    qDebug("---- server start -----");
    if (!mServer->listen(mAddress, mPort)) {
        mErrorStr = QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(mAddress.toString())
                        .arg(mPort)
                        .arg(mServer->errorString());
        qDebug("rtsp: %s", qPrintable(mErrorStr));
    }
    mListening = mServer->isListening();
    // No connection is missed by connecting after listen: its signal needs this thread's event
    // loop, which resumes only when this slot returns.
    connect(mServer, &QTcpServer::newConnection, this, &RTSPStreamerServer::newConnection);
}

bool RTSPStreamerServer::isStarted() const { return mServer != nullptr && mListening.load(); }

namespace {
// One limit for the whole process, atomic because it may be set and read from different threads.
std::atomic<int> sClientLimit{RTSPStreamerServer::kDefaultMaxClients};
}

// A limit below 1 selects the default; it does not mean unlimited or closed.
void RTSPStreamerServer::setClientLimit(int clients) { sClientLimit = clients < 1 ? kDefaultMaxClients : clients; }

int RTSPStreamerServer::clientLimit() { return sClientLimit.load(); }

// Runs on the server thread. The mutex is taken twice for short spans, so the session is built and
// configured without holding up the pacing thread.
void RTSPStreamerServer::newConnection() {
    QTcpSocket* socket = mServer != nullptr ? mServer->nextPendingConnection() : nullptr;
    if (socket == nullptr) return;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (static_cast<int>(mClients.size()) >= mMaxClients) {
            // Released early because refusing the socket needs nothing the mutex guards.
            lock.unlock();
            qDebug("rtsp: connection from %s:%d refused: %d clients already (Rtsp/MaxClients)",
                   qPrintable(socket->peerAddress().toString()), socket->peerPort(), mMaxClients.load());
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
    auto* client = new TcpClient(socket, mUrl, mContext, static_cast<TcpClient::EncoderType>(mCodec));
    // Configured before it enters mClients: once listed, the pacing thread may send it a frame at
    // any moment.
    client->setParameterSets(mParameterSets);
    client->setIdleTimeout(mIdleTimeout);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClients.push_back(client);
    }
    connect(client, &TcpClient::removeClient, this, &RTSPStreamerServer::removeClient);
    qDebug("new connection: %s:%d", qPrintable(socket->peerAddress().toString()), socket->peerPort());
    // Wakes doFrameBuffer, which looks at this flag at least every 100 ms while idle.
    mClientSeen = true;
    mNewFrame = true;
}

// Null drops all sessions. deleteLater is used because a session reports its own end through a
// signal and may still be running the code that emitted it.
void RTSPStreamerServer::removeClient(TcpClient* client) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (client == nullptr) {
        for (TcpClient* c : mClients) c->deleteLater();
        mClients.clear();
    } else {
        const auto it = std::find(mClients.begin(), mClients.end(), client);
        // A second signal from the same session finds nothing here, so it is neither counted nor
        // deleted twice.
        if (it == mClients.end()) return;
        mClients.erase(it);
        // Carries the departed session's losses over into the total that droppedPackets reports.
        mDroppedGone += client->droppedPackets();
        client->deleteLater();
    }
    // With nobody left the pacing thread idles again: no frame is pulled for nobody.
    if (mClients.empty()) {
        mClientSeen = false;
        mAnyInit = false;
    }
}

int RTSPStreamerServer::clientCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mClients.size());
}

uint64_t RTSPStreamerServer::droppedPackets() {
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t n = mDroppedGone;
    for (TcpClient* c : mClients) n += c->droppedPackets();
    return n;
}

bool RTSPStreamerServer::isAnyClientInit() {
    // The pacing thread holds the mutex for a whole frame; the processing thread then reads the last answer.
    std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
    if (!lock.owns_lock()) return mAnyInit.load();
    bool any = false;
    for (TcpClient* c : mClients) any = any || c->isInit();
    mAnyInit = any;
    return any;
}

bool RTSPStreamerServer::isConnected() { return mClientSeen.load() && isAnyClientInit(); }

// Gives the start period in milliseconds and the range adjustPeriod may use. 25 fps yields 40 with
// bounds 20 and 60; 100 fps yields 10 with bounds 0 and 30. Rates above 500 fps truncate to 1 or 0
// and take the fixed values.
RTSPStreamerServer::Pacing RTSPStreamerServer::pacingFor(float fps) {
    Pacing p{};
    p.period = static_cast<int>(1000.0f / fps);
    if (p.period > 1) {
        p.lower = std::max(0, p.period - 20);
        p.upper = std::min(100, p.period + 20);
    } else {
        p.period = 1;
        p.lower = 0;
        p.upper = 21;
    }
    return p;
}

// Shortens the period by a tenth of a millisecond for each missing frame per second and lengthens
// it likewise when too fast. At 25 fps wanted and 22 measured, 40 becomes 39.7.
double RTSPStreamerServer::adjustPeriod(double period, float fps, double measured, const Pacing& bounds) {
    period -= (static_cast<double>(fps) - measured) * 0.1;
    if (period > bounds.upper)
        period = bounds.upper;
    else if (period < bounds.lower)
        period = bounds.lower;
    return period;
}

// Body of the pacing thread: produces a frame whenever the period has run out, and about every
// three seconds corrects the period by the rate really reached.
void RTSPStreamerServer::doFrameBuffer() {
    const Pacing bounds = pacingFor(mFps);
    double period = bounds.period;
    int64_t last = nowMs();
    int64_t window = last;
    int count = 0;
    while (!mStop) {
        if (!mClientSeen) {
            sleepMs(100);
            // Restarts both clocks while nobody is connected; otherwise the idle time would count
            // as a very low frame rate and shorten the period.
            last = nowMs();
            window = last;
            count = 0;
            continue;
        }
        const int64_t now = nowMs();
        if (static_cast<double>(now - last) >= period) {
            // The period runs from this frame's start: a frame that takes longer is followed at once.
            addInternalFrame();
            last = now;
            ++count;
        } else {
            // Sleep until the next deadline (at most 100 ms, so a stop is seen soon).
            const double wait = period - static_cast<double>(now - last);
            // At least 1 ms, because a remainder such as 0.4 truncates to 0 and the loop would
            // spin.
            sleepMs(std::min<long>(100, std::max<long>(1, static_cast<long>(wait))));
        }
        const int64_t t = nowMs();
        if (t - window > 3000) {
            // For example, 75 frames in 3010 ms are 24.9 fps.
            const double measured = count * 1000.0 / static_cast<double>(t - window);
            period = adjustPeriod(period, mFps, measured, bounds);
            printf("fps %f delay %f\n", measured, period);
            fflush(stdout);
            count = 0;
            window = t;
        }
    }
}

// Collects the first SPS and the first PPS of an encoded H.264 frame for the sessions. They are
// published only as a pair under one lock, so a reader holding it never sees one without the
// other; a frame lacking either leaves the former pair in place.
void RTSPStreamerServer::updateParameterSets(const std::vector<unsigned char>& data) {
    QByteArray sps, pps;
    const size_t n = data.size();
    size_t i = 0;
    // Annex B: NAL units after 00 00 01 start codes; 7 is a sequence, 8 a picture parameter set.
    auto nextStart = [&](size_t from) {
        // Returns the position of the next start code, or n when there is none, which also ends
        // the walk below.
        for (size_t k = from; k + 3 <= n; ++k)
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) return k;
        return n;
    };
    i = nextStart(0);
    while (i < n) {
        const size_t begin = i + 3;
        size_t end = nextStart(begin);
        // Kept before end is moved back over trailing zeros. Those belong to the following
        // four-byte start code 00 00 00 01, not to the NAL unit.
        const size_t next = end;
        while (end > begin && data[end - 1] == 0) --end;
        if (begin < end) {
            // The low five bits hold the type: 0x67 gives 7, 0x68 gives 8 and 0x65 gives 5. Types
            // 5 and 1 are slices, and parameter sets come ahead of them, so the search stops
            // there.
            const int type = data[begin] & 0x1f;
            const QByteArray nal(reinterpret_cast<const char*>(data.data() + begin), static_cast<int>(end - begin));
            if (type == 7 && sps.isEmpty())
                sps = nal;
            else if (type == 8 && pps.isEmpty())
                pps = nal;
            else if (type == 5 || type == 1)
                break;
        }
        i = next;
    }
    if (sps.isEmpty() || pps.isEmpty()) return;
    std::lock_guard<std::mutex> lock(mParameterSets->mutex);
    mParameterSets->sps = sps;
    mParameterSets->pps = pps;
}

// Produces one frame and sends it to all sessions. The mutex is held throughout, so no session can
// be removed while its packet is being handed over; the price is that other users of mMutex may
// wait for a whole frame.
bool RTSPStreamerServer::addInternalFrame() {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto start = std::chrono::steady_clock::now();
    // Tested again under the lock, since the last client may have left after doFrameBuffer looked.
    if (!mClientSeen || mClients.empty()) return false;
    mNewFrame = false;
    const bool video = mCodecId == AV_CODEC_ID_H264 || mCodecId == AV_CODEC_ID_HEVC;
    if ((video && !mCustomH264) || (mCodec == 2 && !mCustomJpeg)) {
        bool queued = false;
        if (mChannels != 1 && mEncoder != nullptr) {
            unsigned char* data[3] = {nullptr, nullptr, nullptr};
            int pitch[3] = {0, 0, 0};
            if (mEncoder->getInputBuffers3(data, pitch, mWidth, mHeight)) {
                lumoChannelDescription_t planes[3];
                planes[0] = {data[0], static_cast<uint32_t>(mWidth), static_cast<uint32_t>(pitch[0]),
                             static_cast<uint32_t>(mHeight)};
                for (int j = 1; j < 3; ++j)
                    planes[j] = {data[j], static_cast<uint32_t>(mWidth), static_cast<uint32_t>(pitch[j]),
                                 static_cast<uint32_t>(mHeight / 2)};
                // The callback receives the address of the three plane descriptors, not of pixels,
                // and must cast it back. It has to write the picture before it returns, because
                // the buffer is queued next.
                if (mYuvFun) mYuvFun(reinterpret_cast<unsigned char*>(planes), 8);
                queued = mEncoder->putInputBuffers3();
            }
        }
        // Output is fetched only for a queued frame: an empty encoder would keep the pacing thread waiting.
        if ((mCodec == 0 || mCodec == 1) && queued) encodeWriteFrame(nullptr, mWidth, mHeight);
    } else if (mCodec == 2 && mJpegFun) {
        // One buffer is kept from frame to frame, and its size is zeroed so that an export that
        // writes nothing is recognised below.
        if (mJpegBuffers.size() != 1) mJpegBuffers.resize(1);
        Buffer& b = mJpegBuffers[0];
        b.size = 0;
        mJpegFun(mWidth, mHeight, mChannels, b);
        // A failed export hands over nothing; that frame is skipped.
        if (b.size > 0 && b.size <= b.data.size() && b.size <= 0x7fffffff) {
            checkRtpJpeg(b.data.data(), b.size);
            // Releases the previous frame's payload before the packet gets a new one.
            av_packet_unref(mPacket);
            if (av_new_packet(mPacket, static_cast<int>(b.size)) == 0) {
                mPacket->pts = mPacket->dts = mTimeStamp;
                std::memcpy(mPacket->data, b.data.data(), b.size);
                sendPkt(mPacket);
            }
        }
    }
    mDuration = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Advances one frame of the 90 kHz clock, 3600 ticks at 25 fps, with the fraction cut off. It
    // also advances when a frame was skipped, so later frames keep their place in time.
    mTimeStamp = static_cast<int64_t>(static_cast<double>(mTimeStamp) + 90000.0 / static_cast<double>(mFps));

    // These statics are shared by all servers in the process, which mMutex, being one per server,
    // could not protect. The logged rate therefore sums up their frames.
    static std::mutex rateMutex;
    static auto rateStart = std::chrono::steady_clock::now();
    static int rateCount = 0;
    {
        std::lock_guard<std::mutex> r(rateMutex);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - rateStart).count();
        if (seconds > 3.0) {
            qDebug("rtsp fps %.2f", rateCount / seconds);
            rateStart = std::chrono::steady_clock::now();
            rateCount = 0;
        }
        ++rateCount;
    }
    return true;
}

// Ignores its arguments: the picture was queued by addInternalFrame, and this fetches its encoded
// bytes into the reused mEncoded. A failed or empty fetch skips the frame.
void RTSPStreamerServer::encodeWriteFrame(unsigned char*, int, int) {
    if (mEncoder == nullptr || !mEncoder->getEncodedData(mEncoded) || mEncoded.empty()) return;
    // H.264 only, because HEVC numbers its NAL units differently and the types tested there would
    // not match.
    if (mCodec == 0) updateParameterSets(mEncoded);
    av_packet_unref(mPacket);
    if (av_new_packet(mPacket, static_cast<int>(mEncoded.size())) != 0) return;
    mPacket->pts = mPacket->dts = mTimeStamp;
    mPacket->flags |= AV_PKT_FLAG_KEY;
    std::memcpy(mPacket->data, mEncoded.data(), mEncoded.size());
    sendPkt(mPacket);
}

// Software path through mContext. One frame in may give no packet or several, so packets are
// drained until libavcodec reports that it has no more; a null frame starts the final flush.
void RTSPStreamerServer::encodeWriteFrame(AVFrame* frame) {
    if (mContext == nullptr || avcodec_send_frame(mContext, frame) < 0) return;
    AVPacket* p = av_packet_alloc();
    while (p != nullptr && avcodec_receive_packet(mContext, p) == 0) {
        sendPkt(p);
        av_packet_unref(p);
    }
    av_packet_free(&p);
}

// Walks mClients without locking, so the caller must hold mMutex, as addInternalFrame does.
// Locking here would deadlock, since std::mutex is not recursive. The answer kept in mAnyInit
// serves isAnyClientInit while the mutex is busy.
void RTSPStreamerServer::sendPkt(AVPacket* packet) {
    if (mClients.empty()) return;
    bool any = false;
    for (TcpClient* c : mClients) {
        c->sendpkt(packet);
        any = any || c->isInit();
    }
    mAnyInit = any;
    ++mFramesSent;
}

// Called by close() on the server thread, while its event loop still runs.
void RTSPStreamerServer::shutdown(QThread* home) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Sessions go before the server: sockets from nextPendingConnection are by default its
        // children and would be destroyed with it.
        for (TcpClient* c : mClients) delete c;
        mClients.clear();
        mClientSeen = false;
        mAnyInit = false;
    }
    delete mServer;
    mServer = nullptr;
    mListening = false;
    // Only the thread an object lives on may move it away, so this happens here, and last.
    // Afterwards the caller of close() owns the object's thread and may destroy it.
    moveToThread(home);
}

void RTSPStreamerServer::dropClients() { removeClient(nullptr); }

// Ends the pacing thread first, so that no frame is produced while sessions are being deleted,
// then the server thread, and last the context the sessions were given. A second call, such as the
// destructor's, does nothing.
void RTSPStreamerServer::close() {
    if (mClosed) return;
    mClosed = true;
    mStop = true;
    if (mPacing) {
        // The loop sees mStop after its current frame or a sleep of at most 100 ms.
        if (mPacing->joinable()) mPacing->join();
        mPacing.reset();
    }
    if (mThread) {
        // Sessions and sockets end on the thread they live on.
        if (mThread->isRunning())
            QMetaObject::invokeMethod(this, "shutdown", Qt::BlockingQueuedConnection,
                                      Q_ARG(QThread*, QThread::currentThread()));
        mThread->quit();
        mThread->wait();
        mThread.reset();
    } else {
        dropClients();
    }
    try {
        avcodec_free_context(&mContext);
    } catch (...) {
        qDebug("unknown error when close codec and context");
    }
}

// ---------------------------------------------------------------- picture routines

void RTSPStreamerServer::RGB2Yuv420p(unsigned char* dst, const unsigned char* rgb, int width, int height) {
    // The planes lie one after another: for 640 x 480, Y takes 307200 bytes, U starts at 307200
    // and V at 384000. Width and height must be even, since each chroma plane is given a quarter
    // of the frame.
    const size_t frame = static_cast<size_t>(width) * height;
    unsigned char* u = dst + frame;
    unsigned char* v = dst + frame * 5 / 4;
    size_t ui = 0, vi = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = rgb + 3 * (static_cast<size_t>(y) * width + x);
            const int R = p[0], G = p[1], B = p[2];
            // Fixed-point weights scaled by 2^18, giving limited-range luma: black becomes 16, and
            // white 225136 * 255 >> 18 = 219, plus 16 = 235.
            dst[static_cast<size_t>(y) * width + x] =
                static_cast<unsigned char>(((67316 * R + 132154 * G + 25666 * B) >> 18) + 16);
            // One chroma sample per 2 x 2 block, taken from its top left pixel without averaging.
            if (y % 2 == 0 && x % 2 == 0) {
                // In each chroma row the weights add up to zero, so a grey pixel yields exactly
                // 128; pure blue reaches 112 + 128 = 240 in U.
                u[ui++] = static_cast<unsigned char>(((115138 * B - 76282 * G - 38856 * R) >> 18) + 128);
                v[vi++] = static_cast<unsigned char>(((115138 * R - 96414 * G - 18724 * B) >> 18) + 128);
            }
        }
}

void RTSPStreamerServer::Gray2Yuv420p(unsigned char* dst, const unsigned char* gray, int width, int height) {
    const size_t frame = static_cast<size_t>(width) * height;
    // 225136 is the sum of the three luma weights in RGB2Yuv420p, so a grey value gets the same
    // luma as an RGB pixel with equal parts.
    for (size_t i = 0; i < frame; ++i) dst[i] = static_cast<unsigned char>(((225136 * gray[i]) >> 18) + 16);
    // 128 is neutral chroma; frame / 2 bytes cover U and V together.
    std::memset(dst + frame, 128, frame / 2);
}

namespace {

// Shared by both pixel formats. time is in milliseconds since the epoch and is shown as local
// time.
void drawTime(QImage& image, int64_t time) {
    const QString text = QDateTime::fromMSecsSinceEpoch(time).toString(QStringLiteral("hh:mm:ss.zzz"));
    // Text needs a GUI application's font database; a console program only logs the time.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        QPainter painter(&image);
        painter.setFont(QFont(QStringLiteral("Arial"), 80));
        painter.setPen(QPen(Qt::white, 2));
        // The point is the left end of the text's baseline, so the digits stand above y = 100.
        painter.drawText(QPoint(10, 100), text);
    }
    qDebug("time %s", qPrintable(text));
}

}  // namespace

void RTSPStreamerServer::drawTimeToImage(unsigned char* data, int width, int height, int64_t time) {
    if (data == nullptr) return;
    // QImage wraps the caller's memory without copying, so the text is painted straight into the
    // frame, which must stay alive during the call.
    QImage image(data, width, height, QImage::Format_RGB32);
    drawTime(image, time);
}

void RTSPStreamerServer::drawTimeToImageGray(unsigned char* data, int width, int height, int64_t time) {
    if (data == nullptr) return;
    // Without an explicit stride QImage expects rows aligned to four bytes, so the buffer's rows
    // must be laid out that way: a width of 642 means 644 bytes per row.
    QImage image(data, width, height, QImage::Format_Grayscale8);
    drawTime(image, time);
}
