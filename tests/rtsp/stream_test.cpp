// stream_test.cpp - streams read by Debian's ffmpeg and ffprobe over UDP and TCP (codec, size, luma PSNR against
// the fed frames), clients joining and leaving, in-band parameter sets in the SDP, RTP/JPEG headers and the CTP
// transport read back by a receiver
#include "qt_log_capture.h"
#include "rtsp_test_support.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <jpeglib.h>

#include <csignal>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace rtsptest;

namespace {

// A player's receive buffer for RTP over UDP: a frame's packets leave in a burst, and a player starved of the
// processor on a busy machine would lose those past its socket's default buffer.
constexpr const char* kUdpRoom = " -buffer_size 4194304";

// ffmpeg in the background; its exit status and standard error.
struct Background {
    pid_t pid = -1;
    std::string errFile;
    // `limit`: the run ends after 300 s (through timeout(1)); without it the pid is ffmpeg's own.
    Background(const std::string& args, const std::string& err, bool limit = true) : errFile(err) {
        pid = fork();
        if (pid == 0) {
            const std::string cmd = std::string(limit ? "exec timeout 300 ffmpeg" : "exec ffmpeg") +
                                    " -nostdin -v error " + args + " 2>" + err;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    int wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string errors() const { return RunCommand("cat " + errFile); }
};

// A baseline JPEG of the synthetic picture: grey, or colour in 4:2:0 (libjpeg's default) or 4:4:4.
std::vector<unsigned char> makeJpeg(int w, int h, bool gray, int restartRows, bool full = false) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = gray ? 1 : 3;
    c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    c.restart_in_rows = restartRows;
    if (full && !gray) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(size_t(w) * (gray ? 1 : 3));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < (gray ? 1 : 3); ++k)
                row[size_t(x) * (gray ? 1 : 3) + k] = lumaAt(x, int(c.next_scanline));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<unsigned char> v(out, out + size);
    jpeg_destroy_compress(&c);
    free(out);
    return v;
}

// A raw client that plays over TCP interleaved; the SDP of its DESCRIBE is kept.
struct Player {
    RawClient c;
    QByteArray sdp;
    bool start(uint16_t port, const QByteArray& transport = "RTP/AVP/TCP;unicast;interleaved=0-1",
               int receiveBuffer = 0) {
        if (!c.connect(port, receiveBuffer)) return false;
        c.exchange("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        const QByteArray d = c.exchange("DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        sdp = d.mid(d.indexOf("\r\n\r\n") + 4);
        c.exchange("SETUP rtsp://127.0.0.1/live/streamid=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport +
                   "\r\n\r\n");
        return c.exchange("PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 4\r\n\r\n").startsWith("RTSP/1.0 200 OK");
    }
};

}  // namespace

TEST(RtspStream, FFmpegReadsH264AndH265OverUdpAndTcpAtTheFedPicture) {
    for (int codec : {0, 1}) {
        FedServer s(codec, 640, 480, 50.0f, 8000000);
        ASSERT_TRUE(s.started) << s.server->errorStr().toStdString();
        for (const char* transport : {"udp", "tcp"}) {
            const std::string url = s.url.toStdString();
            const std::string probe =
                RunCommand(std::string("timeout 120 ffprobe -v error -rtsp_transport ") + transport +
                           " -show_entries stream=codec_name,width,height -of csv=p=0 " + url + " 2>&1");
            EXPECT_EQ(probe, codec == 0 ? "h264,640,480\n" : "hevc,640,480\n") << transport;
            QTemporaryDir dir;
            const std::string raw = dir.path().toStdString() + "/y.raw", err = dir.path().toStdString() + "/err";
            RunCommand(std::string("timeout 300 ffmpeg -nostdin -v error") + kUdpRoom + " -rtsp_transport " +
                       transport + " -i " + url + " -frames:v 100 -f rawvideo -pix_fmt yuv420p " + raw + " 2>" + err);
            EXPECT_EQ(RunCommand("cat " + err), "") << transport;
            const std::string y = RunCommand("cat " + raw);
            // The luma plane of each decoded 4:2:0 frame, in the stream's own range.
            const size_t frame = 640 * 480 * 3 / 2;
            ASSERT_EQ(y.size(), 100 * frame) << transport;
            for (size_t i = 0; i < 100; i += 9)
                EXPECT_GE(lumaPsnr(reinterpret_cast<const uint8_t*>(y.data()) + i * frame, 640, 480), 35.0)
                    << transport << " frame " << i;
        }
    }
}

namespace {

// The methods of the requests the server read, in order (from its log of each request's lines).
std::string requestsRead(const testsupport::QtLogCapture& log) {
    std::string methods;
    for (const std::string& line : log.lines())
        if (line.rfind("command: ", 0) == 0 && line.find(" RTSP/1.0") != std::string::npos)
            methods += (methods.empty() ? "" : " ") + line.substr(9, line.find(' ', 9) - 9);
    return methods;
}

// Whether a player's errors are only rtspsrc's own race at shutdown: on the end of the stream it sends PAUSE from
// its worker thread while the pipeline goes on to READY at once, and the TEARDOWN command cancels the PAUSE still
// being written (or, when the PAUSE was cancelled before it was written, leaves the connection flushing, so the
// TEARDOWN's own write fails in gst_rtspsrc_close); GStreamer 1.22 reports such a cancelled write as "Received
// end-of-file" from the send, not from waiting for the reply, and exits 1. Mostly such a PAUSE never leaves the
// player; when it did (its reply still queued behind the frames of a TCP connection as the TEARDOWN cancelled the
// wait), the server read it, and the connection was still the player's to close: the server logs every
// connection it closes itself ("...; connection closed"), and there is no such line.
bool onlyPauseCancelledByTeardown(const std::string& errors, bool serverClosed) {
    static const std::regex cancelled(
        R"((ERROR: from element [^\n]*GstRTSPSrc:[^\n]*: Could not write to resource\.\n)"
        R"(Additional debug info:\n[^\n]*: (gst_rtspsrc_try_send|gst_rtspsrc_pause|gst_rtspsrc_close) \(\): [^\n]*\n)"
        R"(Could not send message\. \(Received end-of-file\)\n)+)");
    const bool atShutdown =
        errors.find("gst_rtspsrc_pause") != std::string::npos || errors.find("gst_rtspsrc_close") != std::string::npos;
    return std::regex_match(errors, cancelled) && atShutdown && !serverClosed;
}

}  // namespace

// GStreamer's rtspsrc plays the stream over UDP and over TCP (it refuses a SETUP reply whose Transport is not for
// playing, and then retries without end): H.264, at the camera's full size too, and RTP/JPEG.
TEST(RtspStream, GStreamerPlaysH264AndRtpJpegOverUdpAndTcpAtTheFedPicture) {
    ASSERT_FALSE(RunCommand("command -v gst-launch-1.0").empty()) << "scripts/setup.sh installs GStreamer";
    struct Case {
        int codec;
        int width, height;
        float fps;
        int bitrate;
        const char* protocols;
        int frames;
    };
    // The camera's full size goes over TCP: over UDP on a loaded machine the receiver's socket buffer
    // drops datagrams of 40 Mbit/s frames now and then, which is UDP's nature, not the server's.
    const Case cases[] = {{0, 320, 240, 50.0f, 4000000, "udp", 30},
                          {0, 320, 240, 50.0f, 4000000, "tcp", 30},
                          {0, 2464, 2056, 10.0f, 40000000, "tcp", 4},
                          {2, 640, 480, 50.0f, 0, "udp", 30},
                          {2, 640, 480, 50.0f, 0, "tcp", 30}};
    for (const Case& k : cases) {
        const std::string what = std::string(k.codec == 0 ? "h264 " : "jpeg ") + std::to_string(k.width) + "x" +
                                 std::to_string(k.height) + " " + k.protocols;
        testsupport::QtLogCapture log;  // the server's log of the requests it read
        FedServer s(k.codec, k.width, k.height, k.fps, k.bitrate);
        ASSERT_TRUE(s.started) << what;
        if (k.codec == 2) s.setJpeg(makeJpeg(k.width, k.height, false, 0));
        QTemporaryDir dir;
        const std::string raw = dir.path().toStdString() + "/y.raw", err = dir.path().toStdString() + "/err";
        // identity turns the buffer after the last wanted one into the end of the stream.
        const std::string cmd =
            "timeout 300 gst-launch-1.0 -q rtspsrc udp-buffer-size=4194304 location=" + s.url.toStdString() +
            " protocols=" + k.protocols +
            (k.codec == 0 ? " ! rtph264depay ! h264parse ! avdec_h264" : " ! rtpjpegdepay ! jpegdec") +
            " ! videoconvert ! video/x-raw,format=I420 ! identity eos-after=" + std::to_string(k.frames + 1) +
            " ! filesink location=" + raw + " >/dev/null 2>" + err + "; echo $?";
        const std::string status = RunCommand(cmd);
        const std::string y = RunCommand("cat " + raw);
        const size_t frame = size_t(k.width) * k.height * 3 / 2;
        // What the player saw, for any failure below: its exit status and errors, the pictures it wrote, the
        // luma PSNR of each checked one, and the packets the server dropped for a player that did not read.
        std::string seen = what + ": gst-launch exit " + status.substr(0, status.find('\n')) + ", " +
                           std::to_string(y.size() / frame) + " whole pictures of " + std::to_string(k.frames) + " (+" +
                           std::to_string(y.size() % frame) + " bytes), " + std::to_string(s.server->droppedPackets()) +
                           " packets dropped by the server; PSNR";
        std::vector<double> psnr;
        for (int i = 0; i < k.frames && size_t(i + 1) * frame <= y.size(); i += 3) {
            psnr.push_back(lumaPsnr(reinterpret_cast<const uint8_t*>(y.data()) + size_t(i) * frame, k.width, k.height));
            seen += " " + std::to_string(i) + ":" + std::to_string(int(psnr.back()));
        }
        // Every request the player sent has been read once its session is gone.
        const bool drained = waitFor([&] { return s.server->clientCount() == 0; });
        const std::string requests = requestsRead(log), errors = RunCommand("cat " + err);
        seen += "; the server read: " + requests + "; errors: " + RunCommand("tail -c 2000 " + err);
        // The player's own race at shutdown is not the server's doing; any other failure of the player is.
        bool serverClosed = false;
        for (const std::string& line : log.lines())
            serverClosed = serverClosed || line.find("; connection closed") != std::string::npos;
        if (!(status == "1\n" && drained && onlyPauseCancelledByTeardown(errors, serverClosed))) {
            EXPECT_EQ(status, "0\n") << seen;
        }
        ASSERT_EQ(y.size(), size_t(k.frames) * frame) << seen;
        for (size_t i = 0; i < psnr.size(); ++i) EXPECT_GE(psnr[i], 35.0) << "picture " << 3 * i << " of " << seen;
        // One player, one session: its SETUP was taken the first time (the session goes a moment after
        // the player closes its connection).
        EXPECT_TRUE(waitFor([&] { return s.server->clientCount() <= 1; }))
            << what << ": " << s.server->clientCount() << " sessions left";
    }
}

TEST(RtspStream, ClientsJoinAtDifferentTimesOneIsKilledTheOthersFinishAndThenNothingIsPulled) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    // Nobody connected yet: nothing is encoded and the callbacks are never called.
    QThread::msleep(300);
    EXPECT_EQ(s.yuvCalls.load(), 0);
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString(), url = s.url.toStdString();
    Background a(std::string(kUdpRoom) + " -rtsp_transport udp -i " + url + " -frames:v 100 -f null -", d + "/a");
    QThread::msleep(500);
    Background b("-rtsp_transport tcp -i " + url + " -frames:v 60 -f null -", d + "/b");
    QThread::msleep(400);
    Background k("-rtsp_transport udp -i " + url + " -frames:v 100000 -f null -", d + "/k", false);
    QThread::msleep(700);
    kill(k.pid, SIGKILL);
    k.wait();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(a.errors(), "");
    EXPECT_EQ(b.errors(), "");
    ASSERT_TRUE(waitFor([&] { return s.server->clientCount() == 0; }));
    EXPECT_FALSE(s.server->isConnected());
    const int calls = s.yuvCalls.load();
    QThread::msleep(400);
    EXPECT_EQ(s.yuvCalls.load(), calls);
    // 90 kHz stamps advance by 1800 a frame at 50 fps.
    EXPECT_EQ(s.server->timeStamp() % 1800, 0);
    EXPECT_GT(s.server->timeStamp(), 0);
}

TEST(RtspStream, SdpCarriesTheInBandParameterSetsAndInterleavedFramesUseTheirChannels) {
    FedServer s(0, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    Player first;
    ASSERT_TRUE(first.start(s.port, "RTP/AVP/TCP;unicast;interleaved=4-5"));
    EXPECT_FALSE(first.sdp.contains("sprop"));  // nothing encoded yet
    const auto frames = first.c.frames(40);
    ASSERT_GE(frames.size(), 40u);
    bool rtcp = false;
    for (const auto& f : frames) {
        if (f.first == 5) {
            rtcp = rtcp || uint8_t(f.second.at(1)) == 200;  // sender report
        } else {
            ASSERT_EQ(f.first, 4);
            EXPECT_EQ(uint8_t(f.second.at(0)) >> 6, 2);  // RTP version 2
            EXPECT_EQ(uint8_t(f.second.at(1)) & 0x7f, 96);  // dynamic payload type
            EXPECT_LE(f.second.size(), 1400);
        }
    }
    EXPECT_TRUE(rtcp);

    Player second;
    ASSERT_TRUE(second.start(s.port));
    const auto m =
        QRegularExpression(QStringLiteral("sprop-parameter-sets=([^,;]+),([^;\r]+); profile-level-id=([0-9A-F]{6})"))
            .match(QString::fromLatin1(second.sdp));
    ASSERT_TRUE(m.hasMatch()) << second.sdp.toStdString();
    const QByteArray sps = QByteArray::fromBase64(m.captured(1).toLatin1());
    const QByteArray pps = QByteArray::fromBase64(m.captured(2).toLatin1());
    EXPECT_EQ(sps.at(0) & 0x1f, 7);
    EXPECT_EQ(pps.at(0) & 0x1f, 8);
    EXPECT_EQ(m.captured(3).toLatin1(), sps.mid(1, 3).toHex().toUpper());
    // The same parameter sets arrive in band (single NAL unit packets before each IDR frame).
    QByteArray inSps, inPps;
    for (const auto& f : second.c.frames(60)) {
        if (f.first != 0 || f.second.size() < 13) continue;
        const QByteArray payload = f.second.mid(12);
        // Single NAL unit packets, or small units aggregated into one STAP-A (type 24).
        std::vector<QByteArray> nals;
        if ((payload.at(0) & 0x1f) == 24) {
            for (int i = 1; i + 2 <= payload.size();) {
                const int n = (uint8_t(payload.at(i)) << 8) | uint8_t(payload.at(i + 1));
                nals.push_back(payload.mid(i + 2, n));
                i += 2 + n;
            }
        } else {
            nals.push_back(payload);
        }
        for (const QByteArray& nal : nals) {
            if (!nal.isEmpty() && (nal.at(0) & 0x1f) == 7) inSps = nal;
            if (!nal.isEmpty() && (nal.at(0) & 0x1f) == 8) inPps = nal;
        }
    }
    EXPECT_EQ(inSps, sps);
    EXPECT_EQ(inPps, pps);
}

TEST(RtspStream, RtpJpegHeadersFollowRfc2435AndPicturesItCannotCarryAreLeftOut) {
    FedServer s(2, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    struct Case {
        bool gray;
        int restartRows;
        int type;  // RFC 2435 type, -1: no RTP packets (grey)
    };
    for (const Case& k : {Case{false, 0, 1}, Case{false, 2, 65}, Case{true, 0, -1}}) {
        s.setJpeg(makeJpeg(320, 240, k.gray, k.restartRows));
        Player p;
        // A grey picture is refused at DESCRIBE once the server has encoded one, or, when the player came first,
        // its frames are left out: no RTP packet either way.
        const bool playing = p.start(s.port);
        if (k.type >= 0) {
            ASSERT_TRUE(playing);
        }
        const auto frames = p.c.frames(k.type < 0 ? 1 : 30, k.type < 0 ? 1500 : testsupport::kHangBoundMs);
        int rtp = 0, firsts = 0, lasts = 0;
        for (const auto& f : frames) {
            if (f.first != 0) continue;
            ++rtp;
            const auto* b = reinterpret_cast<const uint8_t*>(f.second.constData());
            EXPECT_EQ(b[1] & 0x7f, 26);
            const uint8_t* j = b + 12;
            EXPECT_EQ(j[0], 0);  // type-specific
            EXPECT_EQ(j[4], k.type);  // 1: 4:2:0, 65: 4:2:0 with restart markers
            EXPECT_EQ(j[6], 320 / 8);
            EXPECT_EQ(j[7], 240 / 8);
            const int offset = j[1] << 16 | j[2] << 8 | j[3];
            EXPECT_EQ(j[5], 255);  // quantisation tables in band
            const uint8_t* next = j + 8;
            if (k.type == 65) {
                EXPECT_EQ(next[0] << 8 | next[1], 2 * 320 / 16);  // restart interval in MCUs
                EXPECT_EQ(next[2], 0xFF);  // first and last bits, count 0x3FFF
                EXPECT_EQ(next[3], 0xFF);
                next += 4;
            }
            if (offset == 0) {
                EXPECT_EQ(next[0], 0);  // MBZ
                EXPECT_EQ(next[1], 0);  // 8-bit tables
                EXPECT_EQ(next[2] << 8 | next[3], 128);  // luma and chroma table
                ++firsts;
            }
            const bool last = (b[1] & 0x80) != 0;
            lasts += last ? 1 : 0;
        }
        if (k.type < 0) {
            EXPECT_EQ(rtp, 0);
        } else {
            EXPECT_GE(rtp, 10);
            // Every frame opens with offset 0 and closes with the marker bit.
            EXPECT_GE(firsts, 2);
            EXPECT_NEAR(firsts, lasts, 1);
        }
    }
}

namespace {

// JPEG frames reassembled from the CTP datagrams that reach `rx`, until `count` or the bound.
std::vector<QByteArray> ctpFrames(QUdpSocket& rx, size_t count, int ms = testsupport::kHangBoundMs) {
    CTPTransport ctp;
    std::vector<QByteArray> units;
    QElapsedTimer t;
    t.start();
    while (units.size() < count && t.elapsed() < ms) {
        if (!rx.waitForReadyRead(100)) continue;
        while (rx.hasPendingDatagrams()) {
            QByteArray d(int(rx.pendingDatagramSize()), 0);
            rx.readDatagram(d.data(), d.size());
            ctp.addUdpPacket(reinterpret_cast<const unsigned char*>(d.constData()), d.size());
            if (ctp.isPacketAssembly()) {
                units.push_back(ctp.getPacket());
                ctp.clearPacket();
            }
        }
    }
    return units;
}

QByteArray statusLine(const QByteArray& reply) { return reply.left(reply.indexOf("\r\n")); }

}  // namespace

// RTP/JPEG cannot describe sides above 2040 pixels, nor 4:4:4 or grey pictures: such a stream's DESCRIBE fails with
// 415 (a player says so instead of waiting for packets that never come), its RTP SETUP with 461, and the CTP
// transport still carries every picture as it is.
TEST(RtspStream, MjpegThatRtpCannotCarryIsRefusedAtDescribeAndCtpStillCarriesIt) {
    struct LimitCase {
        int width, height, sampling;
        const char* names;  // empty: carried
    };
    for (const LimitCase& k :
         {LimitCase{2040, 2040, 3, ""}, LimitCase{2040, 16, 2, ""}, LimitCase{2041, 2040, 3, "2041 x 2040 pixels"},
          LimitCase{2464, 2056, 3, "2464 x 2056"}, LimitCase{640, 480, 1, "4:4:4"}, LimitCase{640, 480, 0, "grey"},
          LimitCase{640, 2056, 1, "640 x 2056 pixels, 4:4:4"}}) {
        const QString text = RTSPStreamerServer::rtpJpegLimit(k.width, k.height, k.sampling);
        if (*k.names == 0) {
            EXPECT_EQ(text, QString()) << k.width << "x" << k.height;
            continue;
        }
        EXPECT_TRUE(text.contains(QLatin1String(k.names))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("2040"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String("RTP/AVP/CTP"))) << text.toStdString();
    }

    auto describe = [](uint16_t port) {
        RawClient c;
        if (!c.connect(port)) return QByteArray();
        c.exchange("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        return statusLine(c.exchange("DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    };
    // The camera's full size: known from the start.
    {
        FedServer s(2, 2464, 2056, 25.0f);
        ASSERT_TRUE(s.started);
        s.setJpeg(makeJpeg(2464, 2056, false, 0));
        const std::string probe =
            RunCommand("timeout 120 ffprobe -v error -rtsp_transport tcp " + s.url.toStdString() + " 2>&1");
        EXPECT_NE(probe.find("415 Unsupported Media Type"), std::string::npos) << probe;
        RawClient c;
        ASSERT_TRUE(c.connect(s.port));
        c.exchange("OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        EXPECT_EQ(statusLine(c.exchange("DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n")),
                  "RTSP/1.0 415 Unsupported Media Type");
        for (const char* rtp : {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;unicast;client_port=6970-6971"})
            EXPECT_EQ(statusLine(
                          c.exchange(QByteArray("SETUP rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nTransport: ") +
                                     rtp + "\r\n\r\n")),
                      "RTSP/1.0 461 Unsupported Transport")
                << rtp;
        QUdpSocket rx;
        ASSERT_TRUE(rx.bind(QHostAddress(QHostAddress::LocalHost), 0));
        rx.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024 * 1024);
        const QByteArray port = QByteArray::number(rx.localPort());
        const QByteArray setup = c.exchange(
            "SETUP rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/CTP;unicast;"
            "client_port=" +
            port + "-" + QByteArray::number(rx.localPort() + 1) + "\r\n\r\n");
        EXPECT_EQ(statusLine(setup), "RTSP/1.0 200 OK");
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("\r\nSession: \\d+\r\n")).match(QString::fromLatin1(setup)).hasMatch())
            << setup.toStdString();
        EXPECT_EQ(statusLine(c.exchange("PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 5\r\n\r\n")), "RTSP/1.0 200 OK");
        const auto frames = ctpFrames(rx, 2);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0], QByteArray(reinterpret_cast<const char*>(s.jpeg.data()), int(s.jpeg.size())));
    }
    // A sampling or grey picture: known from the first picture on, and the refusal ends when the pictures change.
    FedServer s(2, 320, 240, 50.0f);
    ASSERT_TRUE(s.started);
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress(QHostAddress::LocalHost), 0));
    Player receiver;
    ASSERT_TRUE(receiver.start(s.port, "RTP/AVP/CTP;unicast;client_port=" + QByteArray::number(rx.localPort()) + "-" +
                                           QByteArray::number(rx.localPort() + 1)));
    struct SamplingCase {
        bool gray, full;
        const char* status;
    };
    for (const SamplingCase& k : {SamplingCase{false, true, "RTSP/1.0 415 Unsupported Media Type"},
                                  SamplingCase{false, false, "RTSP/1.0 200 OK"},
                                  SamplingCase{true, false, "RTSP/1.0 415 Unsupported Media Type"},
                                  SamplingCase{false, false, "RTSP/1.0 200 OK"}}) {
        s.setJpeg(makeJpeg(320, 240, k.gray, 0, k.full));
        // Two pictures pulled after the change: the second one's check is done.
        const int seen = s.jpegCalls.load();
        ASSERT_TRUE(waitFor([&] { return s.jpegCalls.load() >= seen + 2; }));
        EXPECT_EQ(describe(s.port), QByteArray(k.status)) << k.gray << k.full;
        const auto frames = ctpFrames(rx, 1);
        ASSERT_FALSE(frames.empty());
    }
}

TEST(RtspStream, CtpReceiverReassemblesJpegsAndAccessUnits) {
    for (int codec : {2, 0}) {
        FedServer s(codec, 320, 240, 50.0f);
        ASSERT_TRUE(s.started);
        s.setJpeg(makeJpeg(320, 240, false, 0));
        QUdpSocket rx;
        ASSERT_TRUE(rx.bind(QHostAddress(QHostAddress::LocalHost), 0));
        const int port = rx.localPort();
        Player p;
        ASSERT_TRUE(p.start(s.port, "RTP/AVP/CTP;unicast;client_port=" + QByteArray::number(port) + "-" +
                                        QByteArray::number(port + 1)));
        CTPTransport ctp;
        std::vector<QByteArray> units;
        QElapsedTimer t;
        t.start();
        while (units.size() < 10 && t.elapsed() < testsupport::kHangBoundMs) {
            if (!rx.waitForReadyRead(100)) continue;
            while (rx.hasPendingDatagrams()) {
                QByteArray d(int(rx.pendingDatagramSize()), 0);
                rx.readDatagram(d.data(), d.size());
                EXPECT_LE(d.size(), 60020);
                ctp.addUdpPacket(reinterpret_cast<const unsigned char*>(d.constData()), d.size());
                if (ctp.isPacketAssembly()) {
                    units.push_back(ctp.getPacket());
                    ctp.clearPacket();
                }
            }
        }
        ASSERT_GE(units.size(), 10u) << codec;
        if (codec == 2) {
            for (const QByteArray& u : units)
                EXPECT_EQ(u, QByteArray(reinterpret_cast<const char*>(s.jpeg.data()), int(s.jpeg.size())));
            QTemporaryDir dir;
            QFile f(dir.path() + "/f.jpg");
            f.open(QIODevice::WriteOnly);
            f.write(units[0]);
            f.close();
            EXPECT_EQ(RunCommand("djpeg -pnm " + f.fileName().toStdString() + " | head -c 11"), "P6\n320 240\n");
        } else {
            QTemporaryDir dir;
            QFile f(dir.path() + "/s.h264");
            f.open(QIODevice::WriteOnly);
            for (const QByteArray& u : units) f.write(u);
            f.close();
            const std::string path = f.fileName().toStdString();
            EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null - 2>&1"), "");
            EXPECT_EQ(RunCommand(
                          "ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width -of csv=p=0 " +
                          path),
                      "320," + std::to_string(units.size()) + "\n");
        }
    }
}

TEST(RtspStream, AClientThatDoesNotReadLosesWholeFramesAndHoldsUpNobody) {
    // 20 kB frames: the server's backlog bound (4 MB) stands for some hundred frames, seconds of the stream at the
    // set rate, so a reader held up by a loaded machine, or the server's own event loop held up under the race
    // detector, stays inside it; the stalled player passes it all the same, even at a frame or two a second.
    FedServer s(0, 640, 480, 50.0f, 8000000);
    ASSERT_TRUE(s.started);
    // The stalled player announces a small window: the server's backlog for it passes its bound after some hundred
    // frames instead of after the megabytes loopback's own buffers would take as well.
    Player stalled;
    ASSERT_TRUE(stalled.start(s.port, "RTP/AVP/TCP;unicast;interleaved=0-1", 4096));  // never reads again
    Player reader;
    ASSERT_TRUE(reader.start(s.port, "RTP/AVP/TCP;unicast;interleaved=0-1"));
    // The reader keeps getting frames while the stalled session's backlog passes its bound and it drops frames.
    // Every wait ends as soon as what it waits for is seen; the bounds only stop a broken build (a loaded
    // machine, or one under the race detector, encodes a frame or two a second).
    const auto readFrames = [&](int wanted, const std::function<bool()>& more) {
        int frames = 0;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300000 && (frames < wanted || more()))
            for (const auto& f : reader.c.frames(200, 100))
                if (f.first == 0 && (uint8_t(f.second.at(1)) & 0x80)) ++frames;  // the marker bit ends a frame
        return frames;
    };
    EXPECT_GE(readFrames(100, [&] { return s.server->droppedPackets() == 0; }), 100);
    EXPECT_GT(s.server->droppedPackets(), 0u);
    EXPECT_GE(s.server->framesSent(), 100u);
    // Still not reading: the stalled session goes, with its backlog, and the reader goes on.
    EXPECT_TRUE(waitFor(
        [&] {
            reader.c.frames(200, 20);
            return s.server->clientCount() == 1;
        },
        300000));
    EXPECT_GE(readFrames(50, [] { return false; }), 50);
}
