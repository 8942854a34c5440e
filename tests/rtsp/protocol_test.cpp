// protocol_test.cpp - RTSP replies byte for byte through a raw socket, framing (split, joined, bodies, '$'
// frames), refusals (400, 455, 501) and the server's URL, pacing and picture tables
#include "rtsp_test_support.h"

#include "recording/rtsp/TcpClient.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QUdpSocket>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rtsptest;

namespace {

const QByteArray kH264Sdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "a=tool:libavformat 58.29.100\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n";
const QByteArray kMjpegSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "a=tool:libavformat 57.83.100\r\nm=video 0 RTP/AVP 26\r\nb=AS:200\r\na=control:streamid=0";
const QByteArray kH265Sdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "a=tool:libavformat 58.29.100\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";

QByteArray ok(int cseq) {
    return "RTSP/1.0 200 OK\r\nServer: Custom\r\nCSeq: " + QByteArray::number(cseq) + "\r\n\r\n";
}
QByteArray status(int code, const char* reason, int cseq) {
    return "RTSP/1.0 " + QByteArray::number(code) + " " + reason +
           "\r\nServer: Custom\r\nCSeq: " + QByteArray::number(cseq) + "\r\n\r\n";
}
QByteArray request(const char* method, int cseq, const QByteArray& extra = QByteArray()) {
    return QByteArray(method) + " rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" +
           extra + "\r\n";
}
QByteArray describeReply(int cseq, const QString& url, const QByteArray& sdp) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) + "\r\nContent-Base: " + url.toLatin1() +
           "\r\nContent-Type: application/sdp\r\nContent-Length: " + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
}

// Server ports of a SETUP reply: both in 50000..55000 and consecutive.
void expectServerPorts(int first, int second) {
    EXPECT_GE(first, 50000);
    EXPECT_LE(first, 54999);
    EXPECT_EQ(second, first + 1);
}

}  // namespace

TEST(RtspProtocol, RepliesOfAPlayerSessionByteForByte) {
    FedServer s(0);
    ASSERT_TRUE(s.started);
    RawClient c;
    ASSERT_TRUE(c.connect(s.port));
    EXPECT_EQ(c.exchange(request("DESCRIBE", 1)), status(455, "Method Not Valid in This State", 1));
    EXPECT_EQ(c.exchange(request("OPTIONS", 2, "User-Agent: Tester/1.0\r\n")),
              QByteArray("RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: Tester/1.0\r\nPublic: OPTIONS, DESCRIBE, SETUP, "
                         "TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n"));
    // CSeq before the method line.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(c.exchange("CSeq: 3\r\nDESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nAccept: application/sdp\r\n\r\n"),
              describeReply(3, s.url, kH264Sdp));
    EXPECT_EQ(c.exchange(request("DESCRIBE", 4)), status(455, "Method Not Valid in This State", 4));
    EXPECT_EQ(c.exchange(request("OPTIONS", 5)), ok(5));

    const QByteArray setup = c.exchange(request("SETUP", 6, "Transport: RTP/AVP;unicast;client_port=6970-6971\r\n"));
    const QRegularExpression re(
        QStringLiteral("^RTSP/1.0 200 OK\r\nCSeq: 6\r\nServer: Custom\r\nTransport: RTP/AVP/UDP;unicast;"
                       "client_port=6970-6971;server_port=(\\d+)-(\\d+);\r\nSession: (\\d+)\r\n\r\n$"));
    const auto m = re.match(QString::fromLatin1(setup));
    ASSERT_TRUE(m.hasMatch()) << setup.toStdString();
    expectServerPorts(m.captured(1).toInt(), m.captured(2).toInt());
    const QString session = m.captured(3);
    EXPECT_GE(session.toLongLong(), before);
    EXPECT_LE(session.toLongLong(), QDateTime::currentMSecsSinceEpoch());

    const QByteArray get = c.exchange(request("GET_PARAMETER", 7, "Session: " + session.toLatin1() + "\r\n"));
    const QRegularExpression getRe(QStringLiteral("^RTSP/1.0 200 OK\r\nCSeq: 7\r\nDate: [^\r\n]+\r\nSession: %1\r\n"
                                                  "Content-Length: 10\r\n\r\n2023.07.13$")
                                       .arg(session));
    EXPECT_TRUE(getRe.match(QString::fromLatin1(get)).hasMatch()) << get.toStdString();

    // A body, then the next request in the same piece; then a client's '$' frame before a request.
    c.send(request("SET_PARAMETER", 8, "Content-Length: 12\r\n") + "abcdefghijkl" + request("OPTIONS", 9));
    EXPECT_EQ(c.reply(), ok(8));
    EXPECT_EQ(c.reply(), ok(9));
    c.send(QByteArray("$\x01\x00\x05", 4) + "RTCP!" + request("OPTIONS", 10));
    EXPECT_EQ(c.reply(), ok(10));
    // A request arriving a byte at a time.
    const QByteArray split = request("OPTIONS", 11);
    for (char ch : split) {
        c.send(QByteArray(1, ch));
        QThread::usleep(200);
    }
    EXPECT_EQ(c.reply(), ok(11));
    EXPECT_EQ(c.exchange(request("ANNOUNCE", 12)), status(501, "Not Implemented", 12));
    EXPECT_EQ(c.exchange(request("PLAY", 13)), ok(13));
    EXPECT_EQ(c.exchange(request("PAUSE", 14)), ok(14));
    EXPECT_EQ(c.exchange(request("TEARDOWN", 15)), ok(15));
    // After TEARDOWN a new SETUP may follow.
    EXPECT_TRUE(c.exchange(request("SETUP", 16, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"))
                    .startsWith("RTSP/1.0 200 OK\r\nCSeq: 16\r\nServer: Custom\r\nTransport: "
                                "RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: "));
}

TEST(RtspProtocol, TransportsPortsChallengeAndSdpByCodec) {
    struct Case {
        int codec;
        QByteArray sdp;
    };
    for (const Case& k : {Case{2, kMjpegSdp}, Case{1, kH265Sdp}}) {
        FedServer s(k.codec);
        ASSERT_TRUE(s.started);
        RawClient c;
        ASSERT_TRUE(c.connect(s.port));
        // No User-Agent: an empty Server header.
        EXPECT_EQ(c.exchange(request("OPTIONS", 1)),
                  QByteArray("RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: \r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, "
                             "PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n"));
        EXPECT_EQ(c.exchange(request("DESCRIBE", 2)), describeReply(2, s.url, k.sdp));
        const QByteArray setup = c.exchange(request("SETUP", 3, "Transport: RTP/AVP/UDP;unicast;client_port=0-0\r\n"));
        const auto m = QRegularExpression(QStringLiteral("client_port=(\\d+)-(\\d+);server_port=(\\d+)-(\\d+);"))
                           .match(QString::fromLatin1(setup));
        ASSERT_TRUE(m.hasMatch()) << setup.toStdString();
        EXPECT_GE(m.captured(1).toInt(), 5000);
        EXPECT_LT(m.captured(1).toInt(), 65000);
        EXPECT_EQ(m.captured(2).toInt(), m.captured(1).toInt() + 1);
        expectServerPorts(m.captured(3).toInt(), m.captured(4).toInt());
    }

    // The challenge exchange, each reply with its CSeq.
    FedServer s(2);
    RawClient c;
    ASSERT_TRUE(c.connect(s.port));
    const QByteArray challenge = c.exchange(request("OPTIONS", 1, "ClientChallenge: 9a8b7c\r\n"));
    const auto m = QRegularExpression(QStringLiteral("^RTSP/1.0 200 OK\r\nCSeq: 1\r\nRealChallenge1: 9a8b7c\r\nETag: "
                                                     "9a8b7c\r\nTransport: RTP/AVP/UDP;client_port=5000;"
                                                     "server_port=(\\d+)\r\n\r\n$"))
                       .match(QString::fromLatin1(challenge));
    ASSERT_TRUE(m.hasMatch()) << challenge.toStdString();
    expectServerPorts(m.captured(1).toInt(), m.captured(1).toInt() + 1);
    EXPECT_EQ(c.exchange(request("DESCRIBE", 2, "Require: com.real.retain-entity-for-setup\r\n")),
              "RTSP/1.0 200 OK\r\nETag: 9a8b7c\r\nCSeq: 2\r\nDate: Tue, 10 Oct 2006 13:46:05 GMT\r\nSession: 9a8b7c\r\n"
              "x-real-usestrackid: 2\r\nWWW-Authenticate: RN5 realm=127.0.0.1, nonce=\"7302591846027315\"\r\n"
              "Content-Length: " +
                  QByteArray::number(kMjpegSdp.size()) + "\r\n\r\n" + kMjpegSdp);
}

TEST(RtspProtocol, MalformedRequestsGet400AndTheStreamStillServesNewClients) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    const QByteArray cases[] = {
        request("OPTIONS", 1, "Content-Length: abc\r\n"), request("OPTIONS", 1, "Content-Length: 70000\r\n"),
        request("OPTIONS", 1, "Content-Length: -5\r\n"),
        // Two lengths: the body of one would be read as a request by the other (smuggling); any spelling counts.
        request("SET_PARAMETER", 1, "Content-Length: 52\r\nContent-Length: 0\r\n") + request("OPTIONS", 9),
        request("SET_PARAMETER", 1, "Content-Length: 0\r\ncontent-length: 52\r\n") + request("OPTIONS", 9),
        request("SET_PARAMETER", 1, "Content-Length: 4\r\nContent-Length: 4\r\n") + "abcd",
        "OPTIONS rtsp://x RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + QByteArray(70000, 'a'),  // no end within 64 KiB
    };
    for (const QByteArray& bad : cases) {
        RawClient c;
        ASSERT_TRUE(c.connect(s.port));
        c.send(bad);
        const QByteArray r = c.reply();
        EXPECT_TRUE(r.startsWith("RTSP/1.0 400 Bad Request\r\n")) << r.left(80).toStdString();
        // Nothing after the refused request is answered.
        EXPECT_EQ(c.reply(300), QByteArray());
        // The connection is closed.
        EXPECT_TRUE(waitFor([&] {
            c.socket.waitForReadyRead(20);
            return c.socket.state() == QAbstractSocket::UnconnectedState;
        }));
        const std::string probe = RunCommand(
            "timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width "
            "-of csv=p=0 " +
            s.url.toStdString() + " 2>&1");
        EXPECT_EQ(probe, "h264,320\n");
    }
    // Nonsense without a blank line stays pending and harms nobody; binary noise is dropped line by line.
    RawClient noise;
    ASSERT_TRUE(noise.connect(s.port));
    noise.send(QByteArray("\x00\xff\x10 garbage\r\n\r\n", 15));
    EXPECT_EQ(noise.exchange(request("OPTIONS", 2)).left(20), QByteArray("RTSP/1.0 200 OK\r\nCSe"));
}

TEST(RtspServerTables, UrlsPacingAndStartRefusals) {
    struct UrlCase {
        const char* url;
        const char* failure;
        const char* host;
        int port;
    };
    const UrlCase urls[] = {
        {"rtsp://0.0.0.0:1234", "", "0.0.0.0", 1234},
        {"rtsp://0.0.0.0:8554/live", "", "0.0.0.0", 8554},
        {"rtsp://127.0.0.1:65535/a/b", "", "127.0.0.1", 65535},
        {"rtsp://0.0.0.0", "wrong url. port", "", 0},
        {"rtsp://0.0.0.0:0", "wrong url. port", "", 0},
        {"rtsp://0.0.0.0:http", "wrong url. port", "", 0},
        {"rtsp://0.0.0.0:70000", "wrong url. port", "", 0},
        {"0.0.0.0:1234", "wrong url. name", "", 0},
        // The URL is repeated in the DESCRIBE reply (Content-Base): no control character may end its line there.
        {"rtsp://0.0.0.0:8554/a\r\nX-Injected: yes", "wrong url. name", "", 0},
        {"rtsp://0.0.0.0:8554/a\nb", "wrong url. name", "", 0},
        {"rtsp://0.0.0.0:8554/a\tb", "wrong url. name", "", 0}};
    for (const UrlCase& u : urls) {
        QHostAddress host;
        uint16_t port = 0;
        EXPECT_EQ(RTSPStreamerServer::parseUrl(QString::fromLatin1(u.url), host, port), QString::fromLatin1(u.failure))
            << u.url;
        if (*u.failure == 0) {
            EXPECT_EQ(host, QHostAddress(QString::fromLatin1(u.host)));
            EXPECT_EQ(port, u.port);
        }
    }

    struct PaceCase {
        float fps;
        int period, lower, upper;
    };
    for (const PaceCase& p :
         {PaceCase{25, 40, 20, 60}, PaceCase{5, 200, 180, 100}, PaceCase{2000, 1, 0, 21}, PaceCase{60, 16, 0, 36}}) {
        const auto b = RTSPStreamerServer::pacingFor(p.fps);
        EXPECT_EQ(b.period, p.period) << p.fps;
        EXPECT_EQ(b.lower, p.lower) << p.fps;
        EXPECT_EQ(b.upper, p.upper) << p.fps;
    }
    // 5 fps: clamped to 100 ms at the first adjustment; 25 fps measured 20: 40 - (25 - 20) * 0.1 = 39.5; a rate
    // far above the target lengthens the period up to its bound.
    EXPECT_EQ(RTSPStreamerServer::adjustPeriod(200, 5, 5, RTSPStreamerServer::pacingFor(5)), 100);
    EXPECT_DOUBLE_EQ(RTSPStreamerServer::adjustPeriod(40, 25, 20, RTSPStreamerServer::pacingFor(25)), 39.5);
    EXPECT_EQ(RTSPStreamerServer::adjustPeriod(40, 25, 500, RTSPStreamerServer::pacingFor(25)), 60);

    RTSPStreamerServer unopened;
    EXPECT_FALSE(unopened.startServer());
    EXPECT_FALSE(unopened.isError());
    RTSPStreamerServer badUrl;
    RtspOptions o;
    o.width = 64;
    o.height = 64;
    o.fps = 25;
    o.url = QStringLiteral("0.0.0.0:1234");
    o.codec = 2;
    ASSERT_TRUE(badUrl.open(o));
    EXPECT_FALSE(badUrl.startServer());
    EXPECT_TRUE(badUrl.isError());
    EXPECT_EQ(badUrl.errorStr(), QStringLiteral("wrong url. name"));
    EXPECT_FALSE(badUrl.startServer());
    EXPECT_FALSE(badUrl.isStarted());

    // A port already taken: the server reports that it is not listening.
    FedServer first(2);
    ASSERT_TRUE(first.server->isStarted());
    RTSPStreamerServer second;
    o.url = first.url;
    ASSERT_TRUE(second.open(o));
    EXPECT_TRUE(second.startServer());
    EXPECT_FALSE(second.isStarted());
}

TEST(RtspServerTables, PictureRoutinesFollowBt601StudioRange) {
    // Published BT.601 studio-range codes of the primaries (Y, Cb, Cr); the integer routine may truncate by one.
    struct Colour {
        uint8_t r, g, b;
        int y, u, v;
    };
    const Colour colours[] = {{255, 255, 255, 235, 128, 128},
                              {0, 0, 0, 16, 128, 128},
                              {255, 0, 0, 81, 90, 240},
                              {0, 255, 0, 145, 54, 34},
                              {0, 0, 255, 41, 240, 110}};
    const int w = 4, h = 2;
    for (const Colour& c : colours) {
        std::vector<uint8_t> rgb(size_t(w) * h * 3), yuv(size_t(w) * h * 3 / 2, 0xEE);
        for (int i = 0; i < w * h; ++i) {
            rgb[size_t(i) * 3] = c.r;
            rgb[size_t(i) * 3 + 1] = c.g;
            rgb[size_t(i) * 3 + 2] = c.b;
        }
        RTSPStreamerServer::RGB2Yuv420p(yuv.data(), rgb.data(), w, h);
        for (int i = 0; i < w * h; ++i) EXPECT_NEAR(yuv[size_t(i)], c.y, 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(yuv[size_t(w * h + i)], c.u, 1);
            EXPECT_NEAR(yuv[size_t(w * h * 5 / 4 + i)], c.v, 1);
        }
    }
    // Chroma is taken from the pixel at the even row and column, not averaged.
    std::vector<uint8_t> rgb(2 * 2 * 3, 0), yuv(6);
    rgb[0] = 255;  // pixel (0, 0) red, the rest black
    RTSPStreamerServer::RGB2Yuv420p(yuv.data(), rgb.data(), 2, 2);
    EXPECT_NEAR(yuv[4], 90, 1);
    EXPECT_NEAR(yuv[5], 240, 1);
    const uint8_t gray[4] = {0, 255, 128, 64};
    std::vector<uint8_t> g(6);
    RTSPStreamerServer::Gray2Yuv420p(g.data(), gray, 2, 2);
    EXPECT_EQ(g[0], 16);
    EXPECT_EQ(g[1], 235);
    EXPECT_NEAR(g[2], 16 + 128 * 219 / 255.0, 1);
    EXPECT_EQ(g[4], 128);
    EXPECT_EQ(g[5], 128);
    // The time overlay leaves a null picture alone.
    RTSPStreamerServer::drawTimeToImage(nullptr, 16, 16, 0);
    RTSPStreamerServer::drawTimeToImageGray(nullptr, 16, 16, 0);
}

// The server ports a SETUP announces are free when announced and held for the session until PLAY: a pair
// another process holds (the range lies among the machine's ephemeral ports) is never announced.
TEST(RtspProtocol, AnnouncedServerPortsAreFreeAndHeldUntilPlay) {
    auto bindUdp = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (const char* transport :
         {"RTP/AVP;unicast;client_port=6970-6971", "RTP/AVP/CTP;unicast;client_port=6970-6971"}) {
        TcpClient session(nullptr, QStringLiteral("rtsp://127.0.0.1:8554/live"), nullptr, TcpClient::H264);
        // The session's first choice is taken by someone else.
        const int drawn = session.serverRtpPort();
        const int busy = bindUdp(drawn);
        session.feed(request("OPTIONS", 1) + request("DESCRIBE", 2) +
                     request("SETUP", 3, QByteArray("Transport: ") + transport + "\r\n"));
        ASSERT_EQ(session.state(), RtspState::ReadyToPlay) << transport;
        const int port = session.serverRtpPort();
        expectServerPorts(port, port + 1);
        EXPECT_NE(port, drawn) << transport;
        // Nobody else gets the announced ports before PLAY.
        for (int p : {port, port + 1}) {
            const int fd = bindUdp(p);
            EXPECT_LT(fd, 0) << transport << " port " << p;
            if (fd >= 0) ::close(fd);
        }
        if (busy >= 0) ::close(busy);
    }
}

// Every RTP output a session opens is closed whole: by TEARDOWN, by a new PLAY or by the session going away while
// it plays (a dropped client). A server whose players come and go for weeks keeps its heap; the sanitizer build
// reports any muxer buffer left behind at exit.
TEST(RtspProtocol, PlayTeardownAndDropCyclesLeaveNoHeapBehind) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_NE(context, nullptr);
    context->width = 320;
    context->height = 240;
    context->time_base = AVRational{1, 90000};
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    int opened = 0;
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i)
            for (const char* transport :
                 {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;unicast;client_port=6970-6971"}) {
                TcpClient session(nullptr, QStringLiteral("rtsp://127.0.0.1:8554/live"), context, TcpClient::MJPEG);
                const QByteArray setup = request("SETUP", 3, QByteArray("Transport: ") + transport + "\r\n");
                session.feed(request("OPTIONS", 1) + request("DESCRIBE", 2) + setup + request("PLAY", 4));
                opened += session.isInit();
                session.feed(request("TEARDOWN", 5));
                EXPECT_FALSE(session.isInit());
                // PLAY twice: the second output replaces the first; then the session ends while it plays.
                session.feed(setup + request("PLAY", 6) + request("PLAY", 7));
                opened += session.isInit();
            }
    };
    cycles(4);
    const size_t before = mallinfo2().uordblks;
    cycles(150);
    const size_t after = mallinfo2().uordblks;
    qInstallMessageHandler(previous);
    avcodec_free_context(&context);
    EXPECT_EQ(opened, 2 * 2 * 154);
    // Each output left behind would hold one RTP packet buffer (1400 to 1472 bytes): 600 outputs, over 800 KB.
    EXPECT_LT(after > before ? after - before : 0, size_t(128 * 1024));
}

// A CR or LF that does not end a line is refused with 400 wherever it stands, and nothing of the request reaches
// a reply: a peer that splits lines at a lone CR or LF would otherwise read the client's own header lines in the
// server's replies (the CSeq in every reply, the User-Agent in Server, the challenge in RealChallenge1 and ETag).
TEST(RtspProtocol, ALoneCrOrLfInARequestHeaderIsRefusedAndNeverRepeated) {
    FedServer s(2, 320, 240);
    ASSERT_TRUE(s.started);
    struct Case {
        const char* what;
        QByteArray request;
        QByteArray cseq;  // the CSeq the 400 carries: the request's when its own line is clean
    };
    const QByteArray injected = "X-Injected: yes";
    const Case cases[] = {
        {"CSeq, CR", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r" + injected + "\r\n\r\n", ""},
        {"CSeq, LF", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\n" + injected + "\r\n\r\n", ""},
        {"CSeq, CR before the line end",
         "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r\r\n" + injected + "\r\n\r\n", ""},
        {"User-Agent, CR", request("OPTIONS", 7, "User-Agent: Tester\r" + injected + "\r\n"), "7"},
        {"User-Agent, LF", request("OPTIONS", 7, "User-Agent: Tester\n" + injected + "\r\n"), "7"},
        {"ClientChallenge", request("OPTIONS", 8, "ClientChallenge: 9a8b\r" + injected + "\r\n"), "8"},
        {"Require", request("DESCRIBE", 9, "Require: com.real\r" + injected + "\r\n"), "9"},
        {"Transport",
         request("SETUP", 10, "Transport: RTP/AVP/CTP;unicast;client_port=6970-6971\r" + injected + "\r\n"), "10"},
        {"Session", request("GET_PARAMETER", 11, "Session: 1\r" + injected + "\r\n"), "11"},
        {"Content-Length", request("SET_PARAMETER", 12, "Content-Length: 0\r" + injected + "\r\n"), "12"},
        {"an unknown header", request("OPTIONS", 13, "Accept: text/plain\n" + injected + "\r\n"), "13"},
        {"the request line", "OPTIONS rtsp://127.0.0.1/live\r" + injected + " RTSP/1.0\r\nCSeq: 14\r\n\r\n", "14"},
    };
    for (const Case& k : cases) {
        RawClient c;
        ASSERT_TRUE(c.connect(s.port)) << k.what;
        // A session under way: the bad request must not change what it answers either.
        ASSERT_TRUE(c.exchange(request("OPTIONS", 1, "User-Agent: Good/1.0\r\n")).startsWith("RTSP/1.0 200 OK\r\n"))
            << k.what;
        c.send(k.request);
        const QByteArray r = c.reply();
        EXPECT_EQ(r, "RTSP/1.0 400 Bad Request\r\nServer: Custom\r\nCSeq: " + k.cseq + "\r\n\r\n") << k.what;
        // The connection ends; nothing more comes, and none of the request's bytes came at all.
        EXPECT_TRUE(waitFor([&] {
            if (c.socket.waitForReadyRead(20)) c.pending += c.socket.readAll();
            return c.socket.state() == QAbstractSocket::UnconnectedState;
        })) << k.what;
        c.pending += c.socket.readAll();
        EXPECT_EQ(c.pending, QByteArray()) << k.what;
        EXPECT_FALSE(r.contains("Injected")) << k.what;
    }
    // Lines that end in CR LF with blanks around their values are still taken.
    RawClient c;
    ASSERT_TRUE(c.connect(s.port));
    EXPECT_EQ(c.exchange("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2 \t\r\nUser-Agent: Tester/1.0\t\r\n\r\n"),
              QByteArray("RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: Tester/1.0\r\nPublic: OPTIONS, DESCRIBE, SETUP, "
                         "TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n"));
}

// The server stops calling back before the state its callbacks use goes: a fed server torn down while its pacing
// thread is inside the JPEG callback for a connected player, which then reads the picture (AddressSanitizer sees
// any use after the free).
TEST(RtspServerTeardown, CallbacksEndBeforeTheStateTheyUse) {
    for (int round = 0; round < 10; ++round) {
        RawClient c;
        auto s = std::make_unique<FedServer>(2, 64, 48, 1000.0f);
        ASSERT_TRUE(s->started);
        s->setJpeg(std::vector<unsigned char>(65536, 0xAB));
        s->jpegDelayMs = 20;
        ASSERT_TRUE(c.connect(s->port));
        const int calls = s->jpegCalls.load();
        ASSERT_TRUE(waitFor([&] { return s->jpegCalls.load() > calls + 3; }));
        s.reset();
    }
}

// A session owns its connection: when the session goes (its player left, or the server dropped it), the socket
// goes too rather than waiting, with its buffers, for the listening server to be closed.
TEST(RtspProtocol, ASessionTakesItsConnectionWithIt) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket player;
    player.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    ASSERT_TRUE(player.waitForConnected(testsupport::kHangBoundMs));
    ASSERT_TRUE(listener.waitForNewConnection(testsupport::kHangBoundMs));
    QPointer<QTcpSocket> connection = listener.nextPendingConnection();
    ASSERT_FALSE(connection.isNull());
    auto* session = new TcpClient(connection, QStringLiteral("rtsp://127.0.0.1:8554/live"), nullptr, TcpClient::H264);
    session->feed(request("OPTIONS", 1));
    EXPECT_FALSE(connection.isNull());
    delete session;
    EXPECT_TRUE(connection.isNull());
    // The listener still serves and closes cleanly.
    EXPECT_TRUE(listener.isListening());
}

// Requests the session must refuse, each refused with its status and with no media started: PLAY or PAUSE before
// any SETUP, a Session header naming another session, Transport values out of range, without a destination or
// missing. A Transport value listing alternatives takes the first usable one.
TEST(RtspProtocol, RequestsOutOfStateForeignSessionsAndBadTransportsAreRefused) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    struct Case {
        const char* what;
        QByteArray setup;  // Transport of a SETUP answered first; empty: none
        const char* method;
        QByteArray headers;  // "%S" is the session of the SETUP, "%X" another one
        int status;
        QByteArray replyHas;
    };
    const QByteArray udp = "RTP/AVP;unicast;client_port=6970-6971";
    const QByteArray tcp = "RTP/AVP/TCP;unicast;interleaved=0-1";
    const Case cases[] = {
        {"PLAY without SETUP", "", "PLAY", "", 455, ""},
        {"PAUSE without SETUP", "", "PAUSE", "", 455, ""},
        {"PLAY naming another session", tcp, "PLAY", "Session: %X\r\n", 454, ""},
        {"PLAY naming a session before any", "", "PLAY", "Session: 12345\r\n", 454, ""},
        {"GET_PARAMETER naming another session", udp, "GET_PARAMETER", "Session: %X\r\n", 454, ""},
        {"TEARDOWN naming another session", udp, "TEARDOWN", "Session: %X\r\n", 454, ""},
        {"SETUP naming another session", udp, "SETUP", "Session: %X\r\nTransport: " + tcp + "\r\n", 454, ""},
        {"interleaved channel 255 alone", "", "SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=255\r\n", 461, ""},
        {"interleaved channels above 255", "", "SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=256-257\r\n", 461,
         ""},
        {"interleaved channel not a number", "", "SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=a-b\r\n", 461,
         ""},
        {"client port 65535 alone", "", "SETUP", "Transport: RTP/AVP;unicast;client_port=65535\r\n", 461, ""},
        {"client ports above 65535", "", "SETUP", "Transport: RTP/AVP;unicast;client_port=70000-70001\r\n", 461, ""},
        {"client port 0 for RTCP", "", "SETUP", "Transport: RTP/AVP;unicast;client_port=6970-0\r\n", 461, ""},
        {"client ports not numbers", "", "SETUP", "Transport: RTP/AVP;unicast;client_port=x-y\r\n", 461, ""},
        {"UDP without client ports", "", "SETUP", "Transport: RTP/AVP;unicast\r\n", 461, ""},
        {"CTP without client ports", "", "SETUP", "Transport: RTP/AVP/CTP;unicast\r\n", 461, ""},
        {"SETUP without Transport", "", "SETUP", "", 461, ""},
        {"a list: the first usable transport", "", "SETUP",
         "Transport: RTP/AVP;multicast,RTP/AVP/TCP;unicast;interleaved=2-3,RTP/AVP;unicast;client_port=6970-6971\r\n",
         200, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"},
        {"client port alone: RTCP on the next", "", "SETUP", "Transport: RTP/AVP;unicast;client_port=6970\r\n", 200,
         "client_port=6970-6971;"},
        // Last: it starts the media.
        {"PLAY naming its own session with a timeout", udp, "PLAY", "Session: %S;timeout=60\r\n", 200, ""},
    };
    const QRegularExpression sessionRe(QStringLiteral("\r\nSession: (\\d+)\r\n"));
    for (const Case& k : cases) {
        RawClient c;
        ASSERT_TRUE(c.connect(s.port));
        ASSERT_TRUE(c.exchange(request("OPTIONS", 1)).startsWith("RTSP/1.0 200 OK")) << k.what;
        ASSERT_TRUE(c.exchange(request("DESCRIBE", 2)).startsWith("RTSP/1.0 200 OK")) << k.what;
        QByteArray session = "0";
        if (!k.setup.isEmpty()) {
            const QByteArray r = c.exchange(request("SETUP", 3, "Transport: " + k.setup + "\r\n"));
            const auto m = sessionRe.match(QString::fromLatin1(r));
            ASSERT_TRUE(m.hasMatch()) << k.what << ": " << r.toStdString();
            session = m.captured(1).toLatin1();
        }
        QByteArray headers = k.headers;
        headers.replace("%S", session).replace("%X", QByteArray::number(session.toLongLong() + 1));
        const QByteArray r = c.exchange(request(k.method, 4, headers));
        EXPECT_TRUE(r.startsWith("RTSP/1.0 " + QByteArray::number(k.status) + " "))
            << k.what << ": " << r.toStdString();
        EXPECT_TRUE(r.contains("\r\nCSeq: 4\r\n")) << k.what;
        EXPECT_TRUE(r.contains(k.replyHas)) << k.what << ": " << r.toStdString();
        if (k.status != 200) {
            // Refused: the session is where it was; it still answers and has started nothing.
            EXPECT_TRUE(c.exchange(request("OPTIONS", 5)).startsWith("RTSP/1.0 200 OK\r\n")) << k.what;
            EXPECT_FALSE(s.server->isAnyClientInit()) << k.what;
        }
    }
}

// PLAY without SETUP sends nothing anywhere (before, media went to UDP port 5000 of the caller); the same session,
// once set up, streams to the port it named.
TEST(RtspProtocol, MediaGoesOnlyToThePortASetupNamed) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    QUdpSocket fallback, named;
    const bool watch = fallback.bind(QHostAddress(QHostAddress::LocalHost), 5000);
    ASSERT_TRUE(named.bind(QHostAddress(QHostAddress::LocalHost), 0));
    RawClient c;
    ASSERT_TRUE(c.connect(s.port));
    c.exchange(request("OPTIONS", 1));
    c.exchange(request("DESCRIBE", 2));
    EXPECT_EQ(c.exchange(request("PLAY", 3)), status(455, "Method Not Valid in This State", 3));
    const QByteArray port = QByteArray::number(named.localPort());
    ASSERT_TRUE(c.exchange(request("SETUP", 4,
                                   "Transport: RTP/AVP;unicast;client_port=" + port + "-" +
                                       QByteArray::number(named.localPort() + 1) + "\r\n"))
                    .startsWith("RTSP/1.0 200 OK"));
    EXPECT_EQ(c.exchange(request("PLAY", 5)), ok(5));
    // Frames arrive at the named port; by then anything sent to port 5000 would have arrived too.
    int got = 0;
    ASSERT_TRUE(waitFor([&] {
        while (named.hasPendingDatagrams()) {
            char d[2048];
            named.readDatagram(d, sizeof d);
            ++got;
        }
        named.waitForReadyRead(20);
        return got >= 20;
    }));
    if (watch) {
        fallback.waitForReadyRead(20);
        EXPECT_FALSE(fallback.hasPendingDatagrams());
    }
}

// A player that cannot take a SETUP reply may retry at once, without end: past a bound of SETUPs without a PLAY the
// connection is refused and closed, and the server goes on serving others.
TEST(RtspProtocol, ASetupRetryLoopIsCutOff) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    RawClient looping;
    ASSERT_TRUE(looping.connect(s.port));
    QByteArray burst = request("OPTIONS", 1) + request("DESCRIBE", 2);
    const int bound = TcpClient::kMaxSetupsWithoutPlay;
    for (int i = 0; i < bound + 20; ++i)
        burst += request("SETUP", 3 + i, "Transport: RTP/AVP;unicast;client_port=6970-6971\r\n");
    looping.send(burst);
    looping.reply();
    looping.reply();
    for (int i = 0; i < bound; ++i)
        ASSERT_TRUE(looping.reply().startsWith("RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(3 + i) + "\r\n")) << i;
    EXPECT_EQ(looping.reply(), status(503, "Service Unavailable", 3 + bound));
    EXPECT_TRUE(waitFor([&] {
        looping.socket.waitForReadyRead(20);
        return looping.socket.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(looping.pending, QByteArray());
    // A PLAY resets the count: a player that plays, pauses and sets up again is not cut off.
    RawClient other;
    ASSERT_TRUE(other.connect(s.port));
    other.exchange(request("OPTIONS", 1));
    other.exchange(request("DESCRIBE", 2));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < bound; ++i)
            ASSERT_TRUE(other.exchange(request("SETUP", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
                            .startsWith("RTSP/1.0 200 OK"));
        ASSERT_TRUE(other.exchange(request("PLAY", 4)).startsWith("RTSP/1.0 200 OK"));
    }
    EXPECT_EQ(other.socket.state(), QAbstractSocket::ConnectedState);
}

// Connections are bounded: one over the server's limit is closed at once (and logged) while those within it are
// served, and a place freed is taken again; a connection that does not play and completes no request within the
// idle time is closed, while a playing one stays.
TEST(RtspProtocol, ConnectionsOverTheLimitAndIdleOnesAreClosed) {
    struct Limit {
        Limit() { RTSPStreamerServer::setClientLimit(2); }
        ~Limit() { RTSPStreamerServer::setClientLimit(0); }
    };
    std::unique_ptr<FedServer> s;
    {
        Limit limit;
        s.reset(new FedServer(0, 320, 240, 50.0f));
    }
    ASSERT_TRUE(s->started);
    EXPECT_EQ(RTSPStreamerServer::clientLimit(), RTSPStreamerServer::kDefaultMaxClients);
    auto closed = [](RawClient& c) {
        return waitFor([&] {
            c.socket.waitForReadyRead(20);
            return c.socket.state() == QAbstractSocket::UnconnectedState;
        });
    };
    RawClient a, b, over;
    ASSERT_TRUE(a.connect(s->port));
    EXPECT_EQ(a.exchange(request("OPTIONS", 1)).left(15), QByteArray("RTSP/1.0 200 OK"));
    ASSERT_TRUE(b.connect(s->port));
    EXPECT_EQ(b.exchange(request("OPTIONS", 1)).left(15), QByteArray("RTSP/1.0 200 OK"));
    ASSERT_TRUE(over.connect(s->port));
    over.send(request("OPTIONS", 1));
    EXPECT_TRUE(closed(over));
    EXPECT_EQ(over.pending, QByteArray());
    EXPECT_EQ(s->server->clientCount(), 2);
    b.socket.disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return s->server->clientCount() == 1; }));
    RawClient again;
    ASSERT_TRUE(again.connect(s->port));
    EXPECT_EQ(again.exchange(request("OPTIONS", 1)).left(15), QByteArray("RTSP/1.0 200 OK"));
    again.socket.disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return s->server->clientCount() == 1; }));

    // Idle connections: nothing sent, a request that never ends, a request and then nothing. A player that
    // started before them all, and has sent nothing since, stays.
    a.socket.disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return s->server->clientCount() == 0; }));
    s->server->setIdleTimeout(1000);
    s->server->setMaxClients(8);
    RawClient player;
    ASSERT_TRUE(player.connect(s->port));
    player.exchange(request("OPTIONS", 1));
    player.exchange(request("DESCRIBE", 2));
    player.exchange(request("SETUP", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(player.exchange(request("PLAY", 4)).startsWith("RTSP/1.0 200 OK"));
    RawClient silent, endless, once;
    ASSERT_TRUE(silent.connect(s->port));
    ASSERT_TRUE(endless.connect(s->port));
    endless.send("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n");
    ASSERT_TRUE(once.connect(s->port));
    EXPECT_EQ(once.exchange(request("OPTIONS", 1)).left(15), QByteArray("RTSP/1.0 200 OK"));
    EXPECT_TRUE(closed(silent));
    EXPECT_TRUE(closed(endless));
    EXPECT_TRUE(closed(once));
    EXPECT_EQ(player.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_GE(player.frames(20).size(), 20u);
    // A peer sees its connection reset as soon as the server aborts it; the server takes the session off its list
    // only after that, and may first wait for the pacing thread to finish the frame it holds the list for.
    EXPECT_TRUE(waitFor([&] { return s->server->clientCount() == 1; })) << s->server->clientCount();
}

// A client that keeps sending requests and never reads the replies is closed once its unread replies pass the
// bound, rather than having them queued without end; the server goes on serving others.
TEST(RtspProtocol, AClientThatNeverReadsItsRepliesIsClosedAtTheBound) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    struct Quiet {
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        ~Quiet() { qInstallMessageHandler(previous); }
    } quiet;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const QByteArray first = request("OPTIONS", 1) + request("DESCRIBE", 2);
    ASSERT_EQ(::send(fd, first.constData(), size_t(first.size()), MSG_NOSIGNAL), first.size());
    // Requests of 40 bytes whose replies take about 110: 64 MB of replies at most before the loop gives up.
    QByteArray burst;
    for (int i = 0; i < 1000; ++i) burst += request("GET_PARAMETER", 3);
    bool refused = false;
    for (int round = 0; round < 600 && !refused; ++round)
        for (int at = 0; at < burst.size() && !refused;) {
            const ssize_t n = ::send(fd, burst.constData() + at, size_t(burst.size() - at), MSG_NOSIGNAL);
            refused = n <= 0;
            at += n > 0 ? int(n) : 0;
        }
    // The system may take the whole burst into the server's receive buffer (it grows to tens of MB) before a busy
    // server has answered enough of it to reach the bound: the server then closes the connection once it has. Either
    // way it is the server that ends it, while this client is still connected and has read nothing.
    EXPECT_TRUE(waitFor([&] { return s.server->clientCount() == 0; }));
    ::close(fd);
    RawClient other;
    ASSERT_TRUE(other.connect(s.port));
    EXPECT_EQ(other.exchange(request("OPTIONS", 1)).left(15), QByteArray("RTSP/1.0 200 OK"));
}

// A player may end its session at any moment: PAUSE and TEARDOWN written back to back while the media flows get
// both their replies, whole and in order, among whatever interleaved frames were already on the way; so does a
// player that half-closes its connection right after asking (it has nothing more to say but waits for the answers).
TEST(RtspProtocol, PauseAndTeardownBackToBackWhileMediaFlowsAreAnsweredInOrder) {
    FedServer s(0, 640, 480, 50.0f, 8000000);
    ASSERT_TRUE(s.started);
    struct Case {
        const char* transport;
        bool halfClose;
    };
    const Case cases[] = {{"RTP/AVP/TCP;unicast;interleaved=0-1", false},
                          {"RTP/AVP/TCP;unicast;interleaved=0-1", true},
                          {"RTP/AVP;unicast;client_port=6970-6971", false},
                          {"RTP/AVP;unicast;client_port=6970-6971", true}};
    for (const Case& k : cases) {
        const std::string what = std::string(k.transport) + (k.halfClose ? ", half-closed" : "");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        auto sendAll = [&](const QByteArray& bytes) {
            return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
        };
        // What arrived, split into replies (header block and body) and interleaved frames; the bytes after the
        // last whole piece stay in `in`. Returns false once the connection has ended or `ms` have passed.
        QByteArray in;
        std::vector<QByteArray> replies;
        int frames = 0;
        bool ended = false;
        auto receive = [&](int ms) {
            pollfd p{fd, POLLIN, 0};
            if (ended || ::poll(&p, 1, ms) <= 0) return false;
            char chunk[65536];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ended = true;
                return false;
            }
            in.append(chunk, int(n));
            for (;;) {
                if (!in.isEmpty() && in.at(0) == '$') {
                    if (in.size() < 4) break;
                    const int length = (uint8_t(in.at(2)) << 8) | uint8_t(in.at(3));
                    if (in.size() < 4 + length) break;
                    in.remove(0, 4 + length);
                    ++frames;
                    continue;
                }
                const int end = in.indexOf("\r\n\r\n");
                if (end < 0) break;
                const int cl = in.indexOf("Content-Length: ");
                const int body = cl >= 0 && cl < end ? in.mid(cl + 16, in.indexOf("\r\n", cl) - cl - 16).toInt() : 0;
                if (in.size() < end + 4 + body) break;
                replies.push_back(in.left(end + 4 + body));
                in.remove(0, end + 4 + body);
            }
            return true;
        };
        auto until = [&](const std::function<bool()>& done) {
            QElapsedTimer t;
            t.start();
            while (!done() && !ended && t.elapsed() < testsupport::kHangBoundMs) receive(50);
            return done();
        };
        ASSERT_TRUE(sendAll(request("OPTIONS", 1) + request("DESCRIBE", 2) +
                            request("SETUP", 3, QByteArray("Transport: ") + k.transport + "\r\n")))
            << what;
        ASSERT_TRUE(until([&] { return replies.size() == 3; })) << what;
        const QByteArray session = QRegularExpression(QStringLiteral("Session: (\\d+)"))
                                       .match(QString::fromLatin1(replies[2]))
                                       .captured(1)
                                       .toLatin1();
        ASSERT_FALSE(session.isEmpty()) << what << ": " << replies[2].toStdString();
        const QByteArray header = "Session: " + session + "\r\n";
        ASSERT_TRUE(sendAll(request("PLAY", 4, header))) << what;
        ASSERT_TRUE(until([&] { return replies.size() == 4; })) << what;
        EXPECT_EQ(replies[3], ok(4)) << what;
        // The stream runs (over TCP the frames arrive here; over UDP the pacing thread has sent some).
        const bool tcp = std::string(k.transport).find("TCP") != std::string::npos;
        const uint64_t sent = s.server->framesSent();
        ASSERT_TRUE(until([&] { return tcp ? frames >= 40 : s.server->framesSent() >= sent + 10; })) << what;
        ASSERT_TRUE(sendAll(request("PAUSE", 5, header) + request("TEARDOWN", 6, header))) << what;
        if (k.halfClose) ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(until([&] { return replies.size() == 6; })) << what;
        ASSERT_EQ(replies.size(), 6u) << what << ", left unparsed: " << in.left(200).toStdString();
        EXPECT_EQ(replies[4], ok(5)) << what;
        EXPECT_EQ(replies[5], ok(6)) << what;
        // After the answers the server closes the half-closed connection, with nothing but whole interleaved
        // frames before the end; once the player closes, the session goes.
        if (k.halfClose) {
            EXPECT_TRUE(until([&] { return ended; })) << what;
            EXPECT_TRUE(in.isEmpty()) << what;
        }
        ::close(fd);
        EXPECT_TRUE(waitFor([&] { return s.server->clientCount() == 0; })) << what;
    }
}
