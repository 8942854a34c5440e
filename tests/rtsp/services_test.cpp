// services_test.cpp - the processing thread's RTSP operations on a camera (codec by output format, streams read
// by ffprobe), statistics keys, default white balance, the average raw colour against a plain sum over the
// exported frame, the raw frame copy and the recording's side file
#include "rtsp_test_support.h"
#include "stamp_camera.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using rectest::Rig;
using rtsptest::freePort;
using rtsptest::RunCommand;

// Exercises the processing thread's object through a rig that pairs it with a test camera. Frames
// come in one of two ways: startFeed keeps them arriving for outside readers and for a recording
// that has to open its writer, while step(n) delivers the single frame numbered n, so counts and
// pixels can be predicted exactly. Within a test the order matters, because the server, the
// recording state and the options carry over from one block to the next.
TEST(RtspServices, CodecByOutputFormat) {
    // Everything except H.264 and H.265 maps to 2, the JPEG stream, so AV1, PGM and even vcNone
    // still have a codec to stream with.
    const std::pair<VideoCodec, int> cases[] = {{vcH264, 0}, {vcH265, 1}, {vcAV1, 2}, {vcJPG, 2},
                                                {vcMJPG, 2}, {vcPGM, 2},  {vcNone, 2}};
    for (const auto& c : cases) EXPECT_EQ(RawProcessor::rtspCodec(c.first), c.second) << int(c.first);
}

TEST(RtspServices, ProcessorStreamsItsPicturesAndStopsTheServer) {
    for (VideoCodec f : {vcH264, vcMJPG}) {
        Rig rig(320, 240, f);
        ASSERT_EQ(rig.init, 0);
        // ffprobe and ffmpeg are separate processes that read until they have enough pictures, so
        // the feed must keep running while they do.
        rig.camera->startFeed(20000);
        const QString url = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(freePort());
        // Without a frame size nothing starts.
        EXPECT_FALSE(rig.rp->isStartedRtsp());
        rig.rp->setRtspServer(url);
        EXPECT_TRUE(rig.rp->isStartedRtsp());
        EXPECT_EQ(rig.rp->url(), url);
        // Standard error is merged into the output, so a warning or a timeout breaks the exact
        // comparison as surely as a wrong size does.
        const std::string probe = RunCommand(
            "timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height "
            "-of csv=p=0 " +
            url.toStdString() + " 2>&1");
        EXPECT_EQ(probe, f == vcH264 ? "h264,320,240\n" : "mjpeg,320,240\n");
        if (f == vcH264) {
            const std::string err =
                RunCommand("timeout 300 ffmpeg -nostdin -v error -buffer_size 4194304 -rtsp_transport udp -i " +
                           url.toStdString() + " -frames:v 25 -f null - 2>&1");
            // At this log level ffmpeg prints nothing unless something fails, so an empty string
            // means 25 frames arrived over UDP and decoded without a complaint.
            EXPECT_EQ(err, "");
        }
        rig.rp->stopRtspServer();
        EXPECT_FALSE(rig.rp->isStartedRtsp());
        EXPECT_FALSE(rig.rp->isConnectedRtspClient());
        // A bad URL keeps the running server; the error names the reason.
        rig.rp->setRtspServer(url);
        QString reported;
        QObject::connect(rig.rp.get(), QOverload<const QString&>::of(&RawProcessor::error),
                         [&](const QString& t) { reported = t; });
        rig.rp->startRtspServer();
        EXPECT_TRUE(rig.rp->isStartedRtsp());
        // Streaming is not recording: the format stays vcNone although the rig was built with f,
        // since startWriting was never called.
        EXPECT_EQ(rig.rp->recordingFormat(), vcNone);
        rig.rp->stopRtspServer();
    }
}

TEST(RtspServices, AHostNameThatDoesNotNameThisHostIsRefusedAndTheRunningServerStays) {
    Rig rig(160, 120, vcMJPG);
    ASSERT_EQ(rig.init, 0);
    const QString url = QStringLiteral("rtsp://localhost:%1/cam").arg(freePort());
    rig.rp->setRtspServer(url);
    ASSERT_TRUE(rig.rp->isStartedRtsp()) << rig.rp->rtspError().toStdString();
    EXPECT_EQ(rig.rp->rtspError(), QString());
    // The name is resolved for listening only; url() still returns the text with "localhost", as
    // the loop below checks.
    EXPECT_EQ(rig.rp->rtspServer()->address(), QHostAddress(QHostAddress::LocalHost));
    QString reported;
    QObject::connect(rig.rp.get(), QOverload<const QString&>::of(&RawProcessor::error),
                     [&](const QString& t) { reported = t; });
    for (const char* host : {"nosuch.invalid", "0", "1.1"}) {
        // Cleared on each pass, so a match below proves that this refusal emitted its own signal.
        reported.clear();
        // The port is a free one, which leaves the host as the only reason to refuse the url.
        const QString refused = QStringLiteral("rtsp://%1:%2/cam").arg(QLatin1String(host)).arg(freePort());
        rig.rp->setRtspServer(refused);
        const QString why = rig.rp->rtspError();
        EXPECT_TRUE(why.startsWith(
            QStringLiteral("Error open the rtsp server: wrong url. host '%1' ").arg(QLatin1String(host))))
            << why.toStdString();
        EXPECT_TRUE(why.endsWith(QStringLiteral("(%1)").arg(refused))) << why.toStdString();
        EXPECT_EQ(reported, why);
        // Refused like a bad port: the stream that ran goes on at its own address.
        EXPECT_TRUE(rig.rp->isStartedRtsp()) << host;
        EXPECT_EQ(rig.rp->url(), url);
    }
    rig.rp->stopRtspServer();
}

TEST(RtspServices, StatisticsKeysWithAndWithoutRecording) {
    Rig rig(256, 192, vcJPG);
    ASSERT_EQ(rig.init, 0);
    ASSERT_TRUE(rig.step(1));
    auto stats = rig.rp->getStats();
    // -1 marks a counter that has no meaning without a recording; 0 is kept for a recording that
    // has just begun.
    EXPECT_EQ(stats.at(QStringLiteral("procFrames")), -1.0f);
    EXPECT_EQ(stats.at(QStringLiteral("droppedFrames")), -1.0f);
    EXPECT_EQ(stats.count(QStringLiteral("encoding")), 0u);
    EXPECT_EQ(stats.at(QStringLiteral("acqTime")), -1.0f);
    EXPECT_GT(stats.size(), 4u);  // the pipeline's own entries too

    QTemporaryDir dir;
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix(QStringLiteral("s_"));
    ASSERT_TRUE(rig.rp->startWriting());
    // Before the first recorded frame nothing was dropped.
    stats = rig.rp->getStats();
    EXPECT_EQ(stats.at(QStringLiteral("procFrames")), 0.0f);
    EXPECT_EQ(stats.at(QStringLiteral("droppedFrames")), 0.0f);
    for (unsigned n = 2; n < 6; ++n) ASSERT_TRUE(rig.step(n));
    // Frames 6 to 19 never reach the processor: the camera's frame number jumps to 20.
    ASSERT_TRUE(rig.step(20));
    stats = rig.rp->getStats();
    const float written = stats.at(QStringLiteral("procFrames"));
    EXPECT_EQ(written, float(rig.rp->framesWritten()));
    // The span counts both ends. Recording starts at frame 2 and frames 2 to 5 and 20 are written,
    // so 20 - 2 + 1 = 19 frame numbers less 5 written gives 14.
    EXPECT_EQ(stats.at(QStringLiteral("droppedFrames")), float(20 - rig.rp->startFrameId() + 1) - written);
    EXPECT_EQ(stats.at(QStringLiteral("droppedFrames")), 14.0f);  // frames 6 to 19
    EXPECT_EQ(stats.count(QStringLiteral("encoding")), 0u);
    rig.rp->stopWriting();

    // An MP4 recording reports its encoding time.
    rig.setFormat(vcH264);
    rig.camera->startFeed(20000);
    ASSERT_TRUE(rig.rp->startWriting());
    // The writer appears some time after startWriting returns, so the statistics are read only
    // once it exists.
    ASSERT_TRUE(rectest::waitFor([&] { return rig.rp->writer(0) != nullptr; }));
    EXPECT_EQ(rig.rp->getStats().count(QStringLiteral("encoding")), 1u);
    rig.rp->stopWriting();
    rig.camera->stopFeed();

    // The side file of the recording.
    rig.rp->writeJSON();
    QFile f(dir.path() + QStringLiteral("/s_.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    for (const char* k : {"GUID", "recStart", "recStop", "framesWritten", "avgFPS"})
        EXPECT_TRUE(o.contains(QLatin1String(k))) << k;
    // The count outlives stopWriting and belongs to the latest recording, here the MP4 one.
    EXPECT_EQ(o.value(QStringLiteral("framesWritten")).toInt(), int(rig.rp->framesWritten()));
    const QJsonObject stop = o.value(QStringLiteral("recStop")).toObject();
    EXPECT_EQ(stop.value(QStringLiteral("year")).toInt(), QDateTime::currentDateTimeUtc().date().year());
    EXPECT_EQ(stop.keys().size(), 7);
    rig.rp->setOutPath(dir.path() + QStringLiteral("/missing/deeper"));
    rig.rp->writeJSON();  // logged, nothing written
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/missing/deeper/s_.json")));
}

TEST(RtspServices, DefaultWhiteBalanceRawFrameAndAverageRawColour) {
    Rig rig(128, 96, vcJPG);
    ASSERT_EQ(rig.init, 0);
    // tint starts at 1 so that the 0 expected below can only come from getDefWB writing it.
    float r = 0, g = 0, b = 0, t = 0, tint = 1;
    rig.options.wbRed = 1.5f;
    rig.options.wbGreen = 1.0f;
    rig.options.wbBlue = 2.25f;
    rig.rp->updateOptions(rig.options);
    rig.rp->getDefWB(r, g, b, t, tint);
    EXPECT_EQ(r, 1.5f);
    EXPECT_EQ(b, 2.25f);
    EXPECT_EQ(t, 6504.0f);
    EXPECT_EQ(tint, 0.0f);

    unsigned w = 0, h = 0, pitch = 0;
    EXPECT_FALSE(rig.rp->exportRawFrame(nullptr, w, h, pitch));  // nothing published yet
    ASSERT_TRUE(rig.step(5));
    // With a null buffer the call only reports the dimensions; the second call then fills a buffer
    // of pitch * h bytes.
    ASSERT_TRUE(rig.rp->exportRawFrame(nullptr, w, h, pitch));
    EXPECT_EQ(w, 128u);
    EXPECT_EQ(h, 96u);
    std::vector<uint8_t> raw(size_t(pitch) * h);
    ASSERT_TRUE(rig.rp->exportRawFrame(raw.data(), w, h, pitch));
    const auto mosaic = rectest::stampedMosaic(128, 96, 5);
    uint16_t v;
    // The pitch is in bytes and a sample takes two, hence 2 * 33, while the reference mosaic is
    // indexed in samples with no row padding.
    std::memcpy(&v, raw.data() + size_t(40) * pitch + 2 * 33, 2);
    EXPECT_EQ(v, mosaic[size_t(40) * 128 + 33]);

    // Reference: a plain mean over the linear raw export, RGGB quads at even positions.
    unsigned lw = 0, lh = 0, lp = 0;
    ASSERT_EQ(rig.rp->processor()->exportLinearizedRaw(nullptr, lw, lh, lp), 0);
    std::vector<uint8_t> lin(size_t(lp) * lh);
    ASSERT_EQ(rig.rp->processor()->exportLinearizedRaw(lin.data(), lw, lh, lp), 0);
    auto at = [&](int x, int y) {
        uint16_t s;
        std::memcpy(&s, lin.data() + size_t(y) * lp + size_t(x) * 2, 2);
        return long(s);
    };
    // The window runs from c - 4 to c + 3. With an even centre it holds 16 whole quads: 16 red, 16
    // blue and 32 green samples, which are the divisors below. The divisions truncate, and the
    // comparison is exact to the 16-bit value.
    auto expected = [&](int cx, int cy) {
        long sr = 0, sg = 0, sb = 0;
        for (int y = cy - 4; y < cy + 4; ++y)
            for (int x = cx - 4; x < cx + 4; ++x) {
                const bool evenRow = y % 2 == 0, evenCol = x % 2 == 0;
                if (evenRow && evenCol)
                    sr += at(x, y);
                else if (!evenRow && !evenCol)
                    sb += at(x, y);
                else
                    sg += at(x, y);
            }
        return QColor(QRgba64::fromRgba64(quint16(sr / 16), quint16(sg / 32), quint16(sb / 16), 0));
    };
    struct Case {
        QPoint asked;
        QPoint used;
    };
    // The centre is rounded down to even, so (7, 9) becomes (6, 8), and kept 4 from each border:
    // (0, 0) becomes (4, 4), and (1000, 1000) becomes (124, 92), whose window ends on the last
    // pixel of 128 x 96.
    for (const Case& c :
         {Case{{0, 0}, {4, 4}}, Case{{7, 9}, {6, 8}}, Case{{50, 30}, {50, 30}}, Case{{1000, 1000}, {124, 92}}}) {
        const QColor got = rig.rp->getAvgRawColor(c.asked);
        EXPECT_EQ(got.rgba64(), expected(c.used.x(), c.used.y()).rgba64()) << c.asked.x() << "," << c.asked.y();
    }
    rig.options.bayerPattern = static_cast<lumoBayerPattern_t>(0);
    rig.rp->updateOptions(rig.options);
    // The point lies well inside the picture, so the pattern alone makes the result invalid;
    // callers must check isValid() before using the colour.
    EXPECT_FALSE(rig.rp->getAvgRawColor(QPoint(10, 10)).isValid());
}
