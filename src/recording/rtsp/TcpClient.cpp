// TcpClient.cpp - an RTSP session: framing, line parser, state machine, replies, SDP and media output
#include "TcpClient.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace {

constexpr int kIoBufferSize = 4096;
constexpr int kRtpPacketSize = 1400;

// Port draws: seeded per process, so servers started side by side do not all pick the same ports.
int draw(int range) {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(gen() % static_cast<unsigned>(range));
}

QString avError(int code) {
    char text[100] = {0};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isRequestMethod(const QString& key) {
    static const char* const methods[] = {"OPTIONS", "DESCRIBE", "SETUP",         "PLAY",
                                          "PAUSE",   "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
    for (const char* m : methods)
        if (key == QLatin1String(m)) return true;
    return false;
}

// Unsigned decimal number of at most `limit`; false for anything else.
bool decimal(const QString& text, int limit, int& value) {
    if (text.isEmpty() || text.size() > 9) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    value = text.toInt();
    return value <= limit;
}

}  // namespace

TcpClient::TcpClient(QTcpSocket* socket, const QString& url, AVCodecContext* context, EncoderType type, QObject* parent)
    : QObject(parent), mSocket(socket), mUrl(url), mType(type), mContext(context) {
    if (mContext != nullptr && mContext->codec != nullptr) mCodec = avcodec_find_encoder_by_name(mContext->codec->name);
    mRtpSeq = static_cast<uint16_t>(draw(65536));
    mSsrc = static_cast<uint32_t>(draw(65536)) << 16 | static_cast<uint32_t>(draw(65536));
    const int r = draw(5000);
    mServerPort[0] = static_cast<uint16_t>(50000 + r);
    mServerPort[1] = static_cast<uint16_t>(50001 + r);
    if (mSocket != nullptr) {
        // The session owns its connection: the socket goes with the session, not only when the listening
        // server goes (each player that came and went would otherwise keep its socket and buffers).
        mSocket->setParent(this);
        mPeerAddress = mSocket->peerAddress().toString();
        mPeerPort = mSocket->peerPort();
        mLocalAddress = mSocket->localAddress().toString();
        connect(mSocket, &QTcpSocket::connected, this, &TcpClient::connected);
        connect(mSocket, &QTcpSocket::disconnected, this, &TcpClient::disconnected);
        connect(mSocket, &QTcpSocket::readyRead, this, &TcpClient::readyRead);
        connect(mSocket, &QTcpSocket::bytesWritten, this, [this](qint64) {
            if (mSocket != nullptr) mBacklog = mSocket->bytesToWrite();
        });
    }
}

TcpClient::~TcpClient() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        closeCtpSocket();
        release();
        freeServerPorts();
    }
    // The connection and its buffers go now, and the heap they took goes back to the system: a crowd of players
    // that came and went would otherwise leave the process as large as they made it.
    if (mSocket != nullptr) {
        mSocket->disconnect(this);
        delete mSocket;
        mSocket = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue = QByteArray();
    }
    mBuffer = QByteArray();
    malloc_trim(0);
}

void TcpClient::setIdleTimeout(int ms) {
    if (mSocket == nullptr || ms <= 0) return;
    if (mIdle == nullptr) {
        mIdle = new QTimer(this);
        mIdle->setSingleShot(true);
        connect(mIdle, &QTimer::timeout, this, [this] {
            if (!mPlaying) abandon(QStringLiteral("idle before PLAY"));
        });
    }
    mIdle->start(ms);
}

void TcpClient::abandon(const QString& why) {
    if (mSocket == nullptr || mSocket->state() == QAbstractSocket::UnconnectedState) return;
    qDebug("rtsp: %s:%d %s; connection closed", qPrintable(mPeerAddress), mPeerPort, qPrintable(why));
    mClosing = true;
    // Whatever is still queued for it is dropped with the connection (disconnected() follows).
    mSocket->abort();
}

void TcpClient::connected() {}

void TcpClient::disconnected() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReady = false;
        release();
    }
    emit removeClient(this);
}

void TcpClient::readyRead() {
    if (mSocket == nullptr) return;
    char chunk[8192];
    for (;;) {
        const qint64 n = mSocket->read(chunk, sizeof chunk);
        if (n <= 0) break;
        mBuffer.append(chunk, static_cast<int>(n));
        parseBuffer();
        if (mClosing) return;
    }
}

// ---------------------------------------------------------------- framing and parsing

void TcpClient::feed(const QByteArray& bytes) {
    if (mClosing) return;
    mBuffer.append(bytes);
    parseBuffer();
}

void TcpClient::parseBuffer() {
    while (!mBuffer.isEmpty() && !mClosing) {
        if (mBodyExpected) {
            if (mBuffer.size() < mContentLength) return;
            mBody = mBuffer.left(mContentLength);
            mBuffer.remove(0, mContentLength);
            mBodyExpected = false;
            continue;
        }
        if (mBuffer.at(0) == '$') {
            // An interleaved frame of the client (receiver reports): skipped whole.
            if (mBuffer.size() < 4) return;
            const int length = (static_cast<uint8_t>(mBuffer.at(2)) << 8) | static_cast<uint8_t>(mBuffer.at(3));
            if (mBuffer.size() < 4 + length) return;
            mBuffer.remove(0, 4 + length);
            continue;
        }
        const int end = mBuffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (mBuffer.size() > kMaxHeaderBlock + 3) badRequest();
            return;
        }
        if (end > kMaxHeaderBlock) {
            badRequest();
            return;
        }
        const QByteArray block = mBuffer.left(end);
        mBuffer.remove(0, end + 4);
        for (QByteArray piece : block.split('\n')) {
            piece = piece.trimmed();
            const int zero = piece.indexOf('\0');
            if (zero >= 0) piece.truncate(zero);
            mLines.append(QString::fromLatin1(piece));
        }
        qDebug("----- begin ------");
        parseLines();
        qDebug("----- end ------");
        if (mIdle != nullptr) mIdle->start();
    }
}

void TcpClient::parseLines() {
    QString method;  // the request's method ("RTSP/1.0" for a response of the client)
    bool optionsOk = false;  // an OPTIONS after the first one: plain OK
    bool badLength = false;
    int lengths = 0;  // Content-Length headers of this request
    int length = 0;
    bool transportSeen = false;
    QString transport;  // taken only by a SETUP that is answered
    bool sessionSeen = false;
    QString session;
    const int previous = mState;
    mSeq.clear();
    while (!mLines.isEmpty()) {
        const QString line = mLines.takeFirst();
        const int space = line.indexOf(QLatin1Char(' '));
        if (line.isEmpty() || space < 0) continue;
        const QString key = line.left(space);
        const QString value = line.mid(space + 1);
        if (method.isEmpty() && !key.endsWith(QLatin1Char(':'))) method = key;
        if (key == QLatin1String("RTSP/1.0")) {
            const int status = value.section(QLatin1Char(' '), 0, 0).toInt();
            if (status == 200 && mState == 5) mState = 7;
        } else if (key == QLatin1String("Transport:")) {
            transportSeen = true;
            transport = value;
        } else if (key == QLatin1String("SETUP")) {
            mState = 8;
        } else if (key == QLatin1String("PLAY")) {
            mState = 11;
        } else if (key == QLatin1String("OPTIONS")) {
            if (mState == 0)
                mState = 1;
            else
                optionsOk = true;
        } else if (key == QLatin1String("ClientChallenge:")) {
            mState = 13;
            mSessionId = value;
        } else if (key == QLatin1String("Require:")) {
            mState = 14;
        } else if (key == QLatin1String("SET_PARAMETER")) {
            mState = 9;
        } else if (key == QLatin1String("GET_PARAMETER")) {
            mState = 10;
        } else if (key == QLatin1String("User-Agent:")) {
            mUserAgent = value;
        } else if (key == QLatin1String("CSeq:")) {
            mSeq = value;
        } else if (key.compare(QLatin1String("Content-Length:"), Qt::CaseInsensitive) == 0) {
            // Header names are case-insensitive: a body announced in any spelling is a body, and a second
            // announcement is refused (which one would frame the bytes that follow?).
            ++lengths;
            if (!decimal(value.trimmed(), kMaxContentLength, length)) badLength = true;
        } else if (key.compare(QLatin1String("Session:"), Qt::CaseInsensitive) == 0) {
            sessionSeen = true;
            session = value.section(QLatin1Char(';'), 0, 0).trimmed();
        } else if (key == QLatin1String("DESCRIBE")) {
            if (mState == 2) mState = 4;
        }
        qDebug("command: %s option: %s;  state %d", qPrintable(key), qPrintable(value), mState);
    }

    if (badLength || lengths > 1) {
        badRequest();
        return;
    }
    if (length != 0) {
        mContentLength = length;
        mBody.clear();
        mBodyExpected = true;
    }
    const bool request = !method.isEmpty() && method != QLatin1String("RTSP/1.0");
    // A refused request leaves the session as it was.
    auto refuse = [&](int code, const char* reason) {
        mState = previous;
        sendStatus(code, reason);
    };
    if (request && !isRequestMethod(method)) {
        refuse(501, "Not Implemented");
        return;
    }
    // A request naming a session acts on that session only: this connection's.
    if (request && sessionSeen && (session.isEmpty() || session != mSessionId)) {
        refuse(454, "Session Not Found");
        return;
    }
    if (method == QLatin1String("TEARDOWN")) {
        sendOk();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReady = false;
            release();
        }
        mPlaying = false;
        mSetUp = false;
        mState = 5;
        return;
    }
    if (method == QLatin1String("PAUSE")) {
        if (!mSetUp) {
            refuse(455, "Method Not Valid in This State");
            return;
        }
        sendOk();
        mPaused = true;
        return;
    }
    if (method == QLatin1String("OPTIONS") && optionsOk) {
        sendOk();
        return;
    }
    if (method == QLatin1String("SETUP")) {
        // A player that keeps setting up without ever playing (one that cannot take the reply retries at once,
        // thousands of times a second) is sent away instead of being answered for ever.
        if (++mSetupsWithoutPlay > kMaxSetupsWithoutPlay) {
            qDebug("rtsp: %s:%d sent %d SETUP requests without PLAY; connection closed", qPrintable(mPeerAddress),
                   mPeerPort, mSetupsWithoutPlay);
            refuse(503, "Service Unavailable");
            closeConnection();
            return;
        }
        // The media goes only where a valid Transport of this request says.
        if (!transportSeen || !parseTransport(transport)) {
            refuse(461, "Unsupported Transport");
            return;
        }
        if (mType == MJPEG && mTransportKind != Ctp && !rtpJpegRefusal().isEmpty()) {
            refuse(461, "Unsupported Transport");
            return;
        }
    } else if (method == QLatin1String("PLAY") && !mSetUp) {
        // No transport set up: there is nowhere to send the media.
        refuse(455, "Method Not Valid in This State");
        return;
    }
    switch (mState) {
        case 1:
            sendConnect();
            mState = 2;
            break;
        case 4:
            if (mType == MJPEG && !rtpJpegRefusal().isEmpty()) {
                // No RTP description of a stream RTP cannot carry: the player says so instead of waiting for
                // packets that never come. A CTP receiver sets up without one.
                qDebug("rtsp: DESCRIBE refused: %s", qPrintable(rtpJpegRefusal()));
                refuse(415, "Unsupported Media Type");
                break;
            }
            sendDescribe();
            mState = 5;
            break;
        case 7:
            mState = 11;
            break;
        case 8:
            mState = 11;
            sendSetupOk();
            mSetUp = true;
            break;
        case 9:
            sendOk();
            mState = 15;
            break;
        case 10:
            sendGetParameter(mSeq);
            break;
        case 11:
            // Only a PLAY starts the media (a SETUP leaves the session here too).
            if (method != QLatin1String("PLAY")) break;
            sendOk();
            mPaused = false;
            mSetupsWithoutPlay = 0;
            setPlay();
            mPlaying = true;
            mState = 12;
            break;
        case 13:
            sendReallChallenge();
            mState = 14;
            break;
        case 14:
            sendRequiredReply();
            mState = 15;
            break;
        default:
            // A request the session cannot take now (DESCRIBE before OPTIONS, a second DESCRIBE).
            if (request) sendStatus(455, "Method Not Valid in This State");
            break;
    }
}

namespace {

// "a" or "a-b" of numbers up to `limit`: a lone "a" stands for a and a + 1. False for anything else, for a pair
// that would not fit (a lone `limit`) and for a second number that repeats the first.
bool numberPair(const QString& text, int limit, int& first, int& second) {
    const QStringList pieces = text.trimmed().split(QLatin1Char('-'));
    if (pieces.size() > 2 || !decimal(pieces[0], limit, first)) return false;
    if (pieces.size() == 1) {
        second = first + 1;
        return second <= limit;
    }
    return decimal(pieces[1], limit, second) && second != first;
}

// Client ports: a pair of real ports, or 0-0 (or a lone 0) for "choose them for me".
bool portPair(const QString& text, int& first, int& second) {
    if (text.trimmed() == QLatin1String("0-0")) {
        first = second = 0;
        return true;
    }
    return numberPair(text, 65535, first, second) && (first == 0 ? second == 1 : second != 0);
}

}  // namespace

bool TcpClient::parseTransport(const QString& value) {
    // A list of transports in the client's order of preference: the first one this server can serve.
    for (const QString& spec : value.split(QLatin1Char(','))) {
        int kind = mTransportKind;
        QString text = mTransportText;
        bool ok = true, ports = false, channels = false;
        int port[2] = {0, 0}, channel[2] = {0, 1};
        for (const QString& part : spec.split(QLatin1Char(';'))) {
            if (part.contains(QLatin1Char('='))) {
                const QString key = part.section(QLatin1Char('='), 0, 0).trimmed();
                const QString number = part.section(QLatin1Char('='), 1);
                if (key == QLatin1String("client_port")) {
                    ports = true;
                    ok = ok && portPair(number, port[0], port[1]);
                } else if (key == QLatin1String("interleaved")) {
                    channels = true;
                    ok = ok && numberPair(number, 255, channel[0], channel[1]);
                }
            } else if (part.contains(QLatin1String("AVP"))) {
                if (part.contains(QLatin1String("UDP"))) {
                    kind = RtpUdp;
                    text = QStringLiteral("RTP/AVP/UDP");
                }
                if (part.contains(QLatin1String("TCP"))) {
                    kind = RtpTcp;
                    text = QStringLiteral("RTP/AVP/TCP");
                }
                if (part.contains(QLatin1String("CTP"))) {
                    kind = Ctp;
                    text = QStringLiteral("RTP/AVP/CTP");
                }
            }
        }
        // Datagrams go only to ports the client named.
        if (!ok || (kind != RtpTcp && !ports)) continue;
        mTransportKind = kind;
        mTransportText = text;
        if (kind == Ctp) mCtp = true;
        if (ports) {
            mClientPort[0] = static_cast<uint16_t>(port[0]);
            mClientPort[1] = static_cast<uint16_t>(port[1]);
        }
        if (channels) {
            mChannels[0] = static_cast<uint8_t>(channel[0]);
            mChannels[1] = static_cast<uint8_t>(channel[1]);
        }
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- replies

void TcpClient::write(const QByteArray& bytes) {
    // Queued on the socket; the server thread never waits for a slow client.
    if (mSocket == nullptr || mSocket->state() != QAbstractSocket::ConnectedState) return;
    // A client that keeps asking and never reads the answers is not queued for without end (its media stops
    // at the backlog bound; the replies get room for one more frame on top).
    if (mSocket->bytesToWrite() > kMaxReplyBacklog) {
        if (!mClosing)
            QMetaObject::invokeMethod(this, "abandon", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("does not read its replies")));
        mClosing = true;
        return;
    }
    mSocket->write(bytes);
}

void TcpClient::reply(const QString& header, const QByteArray& body) {
    write(header.toLatin1());
    if (!body.isEmpty()) write(body);
}

void TcpClient::sendConnect() {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\n") +
          QStringLiteral("Server: %1\r\n").arg(mUserAgent) +
          QStringLiteral(
              "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n"));
}

void TcpClient::sendOk() {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nServer: Custom\r\nCSeq: ") + mSeq + QStringLiteral("\r\n\r\n"));
}

void TcpClient::sendStatus(int code, const char* reason) {
    reply(QStringLiteral("RTSP/1.0 %1 %2\r\nServer: Custom\r\nCSeq: ").arg(code).arg(QLatin1String(reason)) + mSeq +
          QStringLiteral("\r\n\r\n"));
}

void TcpClient::badRequest() {
    sendStatus(400, "Bad Request");
    closeConnection();
}

void TcpClient::closeConnection() {
    mClosing = true;
    mBuffer.clear();
    mLines.clear();
    if (mSocket != nullptr) mSocket->disconnectFromHost();
}

void TcpClient::sendDescribe() {
    mSessionId = QString::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray body = generateSDP(0).toLatin1();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\n") +
              QStringLiteral("Content-Base: %1\r\n").arg(mUrl) +
              QStringLiteral("Content-Type: application/sdp\r\nContent-Length: ") + QString::number(body.size()) +
              QStringLiteral("\r\n\r\n"),
          body);
}

void TcpClient::drawClientPorts() {
    if (mClientPort[0] != 0) return;
    const int p = 5000 + draw(60000);
    mClientPort[0] = static_cast<uint16_t>(p);
    mClientPort[1] = static_cast<uint16_t>(p + 1);
}

namespace {

// A UDP socket bound to the port on every address, or -1 when the port is taken.
int bindUdp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void TcpClient::reserveServerPorts() {
    if (mReservedPorts[0] >= 0) return;
    // The drawn pair first; another process may hold it (the range lies among the ephemeral ports),
    // so a few more draws before the drawn pair is announced as it is.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (attempt > 0) {
            const int r = draw(5000);
            mServerPort[0] = static_cast<uint16_t>(50000 + r);
            mServerPort[1] = static_cast<uint16_t>(50001 + r);
        }
        const int rtp = bindUdp(mServerPort[0]);
        const int rtcp = rtp >= 0 ? bindUdp(mServerPort[1]) : -1;
        if (rtcp >= 0) {
            mReservedPorts[0] = rtp;
            mReservedPorts[1] = rtcp;
            return;
        }
        if (rtp >= 0) ::close(rtp);
    }
    qDebug("no free server ports, announcing %d-%d", mServerPort[0], mServerPort[1]);
}

void TcpClient::freeServerPorts() {
    for (int& fd : mReservedPorts) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TcpClient::sendSetupOk() {
    // A session set up without a DESCRIBE (a CTP receiver) still gets its own id.
    if (mSessionId.isEmpty()) mSessionId = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString transport;
    if (mTransportKind == RtpTcp) {
        freeServerPorts();
        transport = QStringLiteral("RTP/AVP/TCP;unicast;interleaved=%1-%2\r\n").arg(mChannels[0]).arg(mChannels[1]);
    } else {
        drawClientPorts();
        reserveServerPorts();
        transport = QStringLiteral("%5;unicast;client_port=%1-%2;server_port=%3-%4;\r\n")
                        .arg(mClientPort[0])
                        .arg(mClientPort[1])
                        .arg(mServerPort[0])
                        .arg(mServerPort[1])
                        .arg(mTransportText);
    }
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\nServer: ") +
          QStringLiteral("Custom") + QStringLiteral("\r\nTransport: ") + transport + QStringLiteral("Session: ") +
          mSessionId + QStringLiteral("\r\n\r\n"));
}

void TcpClient::sendGetParameter(const QString& cseq) {
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + cseq + QStringLiteral("\r\n") +
              QStringLiteral("Date: %1\r\n").arg(QDateTime::currentDateTime().toString(Qt::TextDate)) +
              QStringLiteral("Session: ") + mSessionId + QStringLiteral("\r\nContent-Length: 10") +
              QStringLiteral("\r\n\r\n"),
          QByteArrayLiteral("2023.07.13"));
    if (mPlaying) mState = 12;
}

void TcpClient::sendReallChallenge() {
    drawClientPorts();
    reserveServerPorts();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nCSeq: ") + mSeq + QStringLiteral("\r\nRealChallenge1: ") + mSessionId +
          QStringLiteral("\r\nETag: ") + mSessionId + QStringLiteral("\r\n") +
          QStringLiteral("Transport: %3;client_port=%1;server_port=%2\r\n")
              .arg(mClientPort[0])
              .arg(mServerPort[0])
              .arg(mTransportText) +
          QStringLiteral("\r\n"));
}

void TcpClient::sendRequiredReply() {
    const QByteArray body = generateSDP(0).toLatin1();
    reply(QStringLiteral("RTSP/1.0 200 OK\r\nETag: ") + mSessionId + QStringLiteral("\r\nCSeq: ") + mSeq +
              QStringLiteral("\r\nDate: Tue, 10 Oct 2006 13:46:05 GMT\r\nSession: ") + mSessionId +
              QStringLiteral("\r\nx-real-usestrackid: 2\r\nWWW-Authenticate: RN5 realm=") + mLocalAddress +
              QStringLiteral(", nonce=\"7302591846027315\"") + QStringLiteral("\r\nContent-Length: ") +
              QString::number(body.size()) + QStringLiteral("\r\n\r\n"),
          body);
}

void TcpClient::sendSetup() {
    reply(QStringLiteral("Transport: %1;unicast;client_port=5000-20000;mode=record\r\n").arg(mTransportText) +
          QStringLiteral("CSeq: ") + mSeq + QStringLiteral("\r\nUser-Agent: ") + QStringLiteral("Custom") +
          QStringLiteral("\r\n\r\n"));
}

// ---------------------------------------------------------------- SDP and media output

QString TcpClient::generateSDP(unsigned short port) {
    const QString local = mLocalAddress;
    QString sdp;
    if (mType == MJPEG) {
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 57.83.100\r\nm=video %2 RTP/AVP 26\r\nb=AS:200\r\n"
                  "a=control:streamid=0")
                  .arg(local)
                  .arg(port);
    } else if (mType == H264 && mCodec != nullptr) {
        // Parameter sets of the stream itself once the encoder has made them.
        QString fmtp = QStringLiteral("packetization-mode=1");
        if (mParameterSets) {
            std::lock_guard<std::mutex> lock(mParameterSets->mutex);
            const QByteArray& sps = mParameterSets->sps;
            if (sps.size() >= 4 && !mParameterSets->pps.isEmpty())
                fmtp +=
                    QStringLiteral("; sprop-parameter-sets=%1,%2; profile-level-id=%3")
                        .arg(QString::fromLatin1(sps.toBase64()), QString::fromLatin1(mParameterSets->pps.toBase64()),
                             QString::fromLatin1(sps.mid(1, 3).toHex().toUpper()));
        }
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 58.29.100\r\nm=video %2 RTP/AVP 96\r\na=rtpmap:96 H264/%3\r\n"
                  "a=fmtp:96 %4\r\na=control:streamid=0\r\n")
                  .arg(local)
                  .arg(port)
                  .arg(90000)
                  .arg(fmtp);
    } else if (mType == H265 && mCodec != nullptr) {
        sdp = QStringLiteral(
                  "v=0\r\no=- 0 0 IN IP4 %1\r\ns=No Name\r\nc=IN IP4 %1\r\nt=0 0\r\n"
                  "a=tool:libavformat 58.29.100\r\nm=video %2 RTP/AVP 96\r\na=rtpmap:96 H265/%3\r\n")
                  .arg(local)
                  .arg(port)
                  .arg(90000);
    }
    return sdp;
}

int TcpClient::interr_callback(void* session) {
    auto* self = static_cast<TcpClient*>(session);
    if (self->mKeepRunning) return 0;
    qDebug("stop");
    return 1;
}

void TcpClient::closeCtpSocket() {
    if (mUdp >= 0) {
        ::close(mUdp);
        mUdp = -1;
    }
}

void TcpClient::setPlay() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A second PLAY starts a new output; the earlier one is closed first.
    release();
    // The output binds the announced ports itself.
    freeServerPorts();
    const QString peer = mPeerAddress.isEmpty() ? QStringLiteral("127.0.0.1") : mPeerAddress;
    if (mCtp) {
        closeCtpSocket();
        mUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (mUdp >= 0) {
            const int one = 1;
            ::setsockopt(mUdp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(mServerPort[0]);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(mUdp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                qDebug("ctp: cannot bind port %d", mServerPort[0]);
            const int size = 5000000;
            ::setsockopt(mUdp, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        mReady = mUdp >= 0;
        return;
    }
    if (mCodec == nullptr || mContext == nullptr) return;
    if (mTransportKind == RtpTcp) {
        openInterleaved();
        return;
    }
    openRtp(QStringLiteral("rtp://%1:%2?localport=%3").arg(peer).arg(mClientPort[0]).arg(mServerPort[0]));
}

bool TcpClient::openRtp(const QString& url) {
    const AVOutputFormat* format = av_guess_format("rtp", url.toLocal8Bit().constData(), nullptr);
    if (format == nullptr) return false;
    int r = avformat_alloc_output_context2(&mFormat, format, nullptr, nullptr);
    if (r < 0 || mFormat == nullptr) {
        qDebug("error: %s", qPrintable(avError(r)));
        mFormat = nullptr;
        return false;
    }
    mKeepRunning = true;
    mFormat->interrupt_callback.callback = &TcpClient::interr_callback;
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
    return addStreamAndWriteHeader();
}

// The video stream of the output context opened by the caller, and its header: ready to send.
bool TcpClient::addStreamAndWriteHeader() {
    mStream = avformat_new_stream(mFormat, mCodec);
    if (mStream == nullptr) {
        release();
        return false;
    }
    mStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    mStream->codecpar->codec_id = mCodec->id;
    mStream->codecpar->bit_rate = mContext->bit_rate;
    mStream->codecpar->width = mContext->width;
    mStream->codecpar->height = mContext->height;
    mStream->codecpar->format = mContext->pix_fmt;
    mStream->time_base = mContext->time_base;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "nobuffer", "1", 0);
    av_dict_set(&opts, "flush_packets", "1", 0);
    const int r = avformat_write_header(mFormat, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        qDebug("error: %s", qPrintable(avError(r)));
        release();
        return false;
    }
    mHeaderWritten = true;
    mReady = true;
    return true;
}

bool TcpClient::openInterleaved() {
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
              ? avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &TcpClient::writeInterleaved, nullptr)
              : nullptr;
    if (mIo == nullptr) {
        av_free(buffer);
        avformat_free_context(mFormat);
        mFormat = nullptr;
        return false;
    }
    // One RTP or RTCP packet per flush, each one interleaved frame.
    mIo->max_packet_size = kRtpPacketSize;
    mFormat->pb = mIo;
    mFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    return addStreamAndWriteHeader();
}

int TcpClient::writeInterleaved(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<TcpClient*>(opaque);
    if (size <= 0 || size > 65535) return size;
    // RTCP (packet types 200 to 204) goes on the second channel.
    const bool rtcp = size >= 2 && buf[1] >= 200 && buf[1] <= 204;
    char head[4] = {'$', static_cast<char>(self->mChannels[rtcp ? 1 : 0]), static_cast<char>(size >> 8),
                    static_cast<char>(size & 0xff)};
    std::lock_guard<std::mutex> lock(self->mQueueMutex);
    self->mQueue.append(head, 4);
    self->mQueue.append(reinterpret_cast<const char*>(buf), size);
    return size;
}

void TcpClient::flushInterleaved() {
    mFlushPending = false;
    QByteArray bytes;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        bytes.swap(mQueue);
    }
    if (bytes.isEmpty() || mSocket == nullptr || mSocket->state() != QAbstractSocket::ConnectedState) return;
    mSocket->write(bytes);
    mBacklog = mSocket->bytesToWrite();
}

void TcpClient::release() {
    if (mFormat == nullptr) return;
    mReady = false;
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
    mRtpTime = 0;
    mLastSend = std::numeric_limits<int64_t>::max();
}

// What RFC 2435 needs of a baseline JPEG: sampling type, size, restart interval, the two quantisation tables
// (luma, chroma) and the entropy-coded data. False for pictures it cannot describe: grey, 4:4:4 and other
// samplings, sides above 2040, 16-bit or missing tables, progressive or damaged files.
bool TcpClient::parseJpeg(const uint8_t* data, int size, RtpJpeg& out) {
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    const uint8_t* tables[4] = {nullptr, nullptr, nullptr, nullptr};
    int tableOf[3] = {-1, -1, -1};
    bool frame = false;
    out.restartInterval = 0;
    for (int i = 2; i + 4 <= size;) {
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        const uint8_t marker = data[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const int length = (data[i + 2] << 8) | data[i + 3];
        if (length < 2 || i + 2 + length > size) return false;
        const uint8_t* seg = data + i + 4;
        const int segLength = length - 2;
        switch (marker) {
            case 0xDB:  // quantisation tables
                for (int k = 0; k < segLength;) {
                    const int pq = seg[k] >> 4, tq = seg[k] & 15;
                    if (pq != 0 || tq > 3 || k + 65 > segLength) return false;
                    tables[tq] = seg + k + 1;
                    k += 65;
                }
                break;
            case 0xC0: {  // baseline frame
                if (segLength < 6 + 9 || seg[0] != 8 || seg[5] != 3) return false;
                out.height = (seg[1] << 8) | seg[2];
                out.width = (seg[3] << 8) | seg[4];
                if (out.width <= 0 || out.height <= 0 || out.width > 2040 || out.height > 2040) return false;
                const int y = seg[7], cb = seg[10], cr = seg[13];
                if (cb != 0x11 || cr != 0x11) return false;
                if (y == 0x21)
                    out.type = 0;
                else if (y == 0x22)
                    out.type = 1;
                else
                    return false;
                for (int c = 0; c < 3; ++c) tableOf[c] = seg[8 + 3 * c] & 3;
                if (tableOf[1] != tableOf[2]) return false;
                frame = true;
                break;
            }
            case 0xDD:  // restart interval
                if (segLength < 2) return false;
                out.restartInterval = (seg[0] << 8) | seg[1];
                break;
            case 0xDA: {  // start of scan: the entropy-coded data follows
                if (!frame || tables[tableOf[0]] == nullptr || tables[tableOf[1]] == nullptr) return false;
                out.luma = tables[tableOf[0]];
                out.chroma = tables[tableOf[1]];
                out.scan = data + i + 2 + length;
                out.scanSize = size - (i + 2 + length);
                if (out.scanSize >= 2 && out.scan[out.scanSize - 2] == 0xFF && out.scan[out.scanSize - 1] == 0xD9)
                    out.scanSize -= 2;
                return out.scanSize > 0;
            }
            default:
                if ((marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC))
                    return false;  // not baseline
                break;
        }
        i += 2 + length;
    }
    return false;
}

QString TcpClient::rtpJpegRefusal() {
    if (!mParameterSets) return QString();
    std::lock_guard<std::mutex> lock(mParameterSets->mutex);
    return mParameterSets->rtpJpegRefusal;
}

// One JPEG as RTP/JPEG packets (RFC 2435) of at most 1400 bytes, written one by one to the output's I/O.
void TcpClient::sendRtpJpeg(const RtpJpeg& j, uint32_t timestamp) {
    const bool restart = j.restartInterval > 0;
    const int type = j.type + (restart ? 64 : 0);
    uint8_t packet[kRtpPacketSize];
    for (int offset = 0; offset < j.scanSize;) {
        int h = 0;
        packet[h++] = 0x80;
        packet[h++] = 26;
        packet[h++] = static_cast<uint8_t>(mRtpSeq >> 8);
        packet[h++] = static_cast<uint8_t>(mRtpSeq);
        ++mRtpSeq;
        for (int k = 3; k >= 0; --k) packet[h++] = static_cast<uint8_t>(timestamp >> (8 * k));
        for (int k = 3; k >= 0; --k) packet[h++] = static_cast<uint8_t>(mSsrc >> (8 * k));
        packet[h++] = 0;  // type-specific
        packet[h++] = static_cast<uint8_t>(offset >> 16);
        packet[h++] = static_cast<uint8_t>(offset >> 8);
        packet[h++] = static_cast<uint8_t>(offset);
        packet[h++] = static_cast<uint8_t>(type);
        packet[h++] = 255;  // the tables travel in band
        packet[h++] = static_cast<uint8_t>(j.width / 8);
        packet[h++] = static_cast<uint8_t>(j.height / 8);
        if (restart) {
            packet[h++] = static_cast<uint8_t>(j.restartInterval >> 8);
            packet[h++] = static_cast<uint8_t>(j.restartInterval);
            // Fragments are not cut at restart markers: first and last bits set, count 0x3FFF.
            packet[h++] = 0xFF;
            packet[h++] = 0xFF;
        }
        if (offset == 0) {
            packet[h++] = 0;  // MBZ
            packet[h++] = 0;  // 8-bit tables
            packet[h++] = 0;
            packet[h++] = 128;  // two tables of 64 bytes
            std::memcpy(packet + h, j.luma, 64);
            std::memcpy(packet + h + 64, j.chroma, 64);
            h += 128;
        }
        const int n = std::min(j.scanSize - offset, kRtpPacketSize - h);
        std::memcpy(packet + h, j.scan + offset, static_cast<size_t>(n));
        offset += n;
        if (offset >= j.scanSize) packet[1] |= 0x80;  // marker: the frame's last packet
        avio_write(mFormat->pb, packet, h + n);
        avio_flush(mFormat->pb);
    }
}

void TcpClient::sendpkt(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReady || mPaused || packet == nullptr) return;
    if (mCtp && mUdp >= 0) {
        mTransport.createPacket(packet->data, packet->size, mDatagrams);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(mClientPort[0]);
        const QString peer = mPeerAddress.isEmpty() ? QStringLiteral("127.0.0.1") : mPeerAddress;
        if (::inet_pton(AF_INET, peer.toLatin1().constData(), &to.sin_addr) != 1) return;
        for (const QByteArray& d : mDatagrams)
            ::sendto(mUdp, d.constData(), static_cast<size_t>(d.size()), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        return;
    }
    if (mFormat == nullptr || mStream == nullptr) return;
    RtpJpeg jpeg;
    if (mType == MJPEG && !parseJpeg(packet->data, packet->size, jpeg)) {
        if (!mJpegRefusedLogged)
            qDebug("rtp: this JPEG cannot be sent as RTP/JPEG (size, sampling or gray); use the CTP transport");
        mJpegRefusedLogged = true;
        return;
    }
    if (mIo != nullptr) {
        int64_t queued;
        {
            std::lock_guard<std::mutex> q(mQueueMutex);
            queued = mQueue.size();
        }
        // A slow client loses whole frames; the pacing thread never waits for it. One that takes nothing for
        // long loses its session, and its backlog with it.
        if (queued + mBacklog.load() > kMaxBacklog) {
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
    packet->stream_index = mStream->index;
    // 90 kHz stamps from 0 at the session's first packet, spaced as the server paces its frames (0, then 3600
    // for each frame at 25 fps): evenly spaced, so players see a steady rate whatever the send jitter.
    const int64_t now = nowNs();
    if (mLastSend == std::numeric_limits<int64_t>::max()) {
        mLastSend = now;
        mFirstPts = pts;
    }
    mLastSend = now;
    mRtpTime = static_cast<double>(pts - mFirstPts);
    packet->pts = packet->dts = static_cast<int64_t>(mRtpTime);
    if (mType == MJPEG) {
        sendRtpJpeg(jpeg, static_cast<uint32_t>(packet->pts));
    } else {
        const int r = av_write_frame(mFormat, packet);
        if (r < 0) qDebug("av_write_frame: %d", r);
    }
    packet->pts = pts;
    packet->dts = dts;
    packet->stream_index = index;
    if (mIo != nullptr && !mFlushPending.exchange(true))
        QMetaObject::invokeMethod(this, "flushInterleaved", Qt::QueuedConnection);
}
