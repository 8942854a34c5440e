// processing_thread_test.cpp - the "CUDA Thread" loop and recording: files and AVI pieces read back by djpeg, netpbm, Pillow and FFmpeg
#include <gtest/gtest.h>

#include "qt_log_capture.h"
#include "recording_test_support.h"
#include "stamp_camera.h"

#include "recording/MJPEGEncoder.h"
#include "recording/avfilewriter/avfilewriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <mutex>

using namespace rectest;

namespace {

// Files of a folder with a prefix and suffix, by their number.
std::map<int, QString> numberedFiles(const QString& folder, const QString& prefix, const QString& suffix) {
    std::map<int, QString> out;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        if (!name.startsWith(prefix) || !name.endsWith(suffix)) continue;
        bool ok = false;
        const int n = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toInt(&ok);
        if (ok) out[n] = folder + "/" + name;
    }
    return out;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The samples of a PGM read by Pillow (Debian's python3), as "w h maxval" and then one value a line.
std::vector<long> pillowSamples(const QString& path, int& w, int& h) {
    const std::string out = RunCommand(
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.size[0], im.size[1]); print('\\n'.join(str(v) for v in im.getdata()))\" " +
        quoted(path));
    std::vector<long> v;
    const auto l = lines(out);
    if (l.empty()) return v;
    std::sscanf(l[0].c_str(), "%d %d", &w, &h);
    for (size_t i = 1; i < l.size(); ++i) v.push_back(std::atol(l[i].c_str()));
    return v;
}

// The stamp read back from the first two samples of a raw PGM (big-endian 16-bit).
unsigned pgmStamp(const QByteArray& file, int headerBytes) {
    auto at = [&](int i) {
        return unsigned(uint8_t(file[headerBytes + 2 * i])) << 8 | uint8_t(file[headerBytes + 2 * i + 1]);
    };
    return at(0) | at(1) << 12;
}

// Checks one raw PGM file against the mosaic of the stamp it carries; returns the stamp.
unsigned checkRawPgm(const QString& path, int w, int h) {
    const QByteArray f = readAll(path);
    const QByteArray header = QStringLiteral("P5\n%1 %2\n4095\n").arg(w).arg(h).toUtf8();
    EXPECT_TRUE(f.startsWith(header)) << path.toStdString();
    EXPECT_EQ(f.size(), header.size() + w * h * 2);
    const unsigned stamp = pgmStamp(f, header.size());
    const std::vector<uint16_t> want = stampedMosaic(w, h, stamp);
    for (int i = 0; i < w * h; ++i) {
        const unsigned got = unsigned(uint8_t(f[header.size() + 2 * i])) << 8 | uint8_t(f[header.size() + 2 * i + 1]);
        if (got != want[i]) {
            ADD_FAILURE() << path.toStdString() << " sample " << i << " " << got << " != " << want[i];
            break;
        }
    }
    return stamp;
}

}  // namespace

// ---- the loop ----

TEST(ProcessingLoop, StartsOnceNamesItsThreadAndNeverLosesAWake) {
    Rig rig(256, 64, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    EXPECT_EQ(rig.rp->thread()->objectName(), QStringLiteral("CUDA Thread"));
    rig.rp->start();  // a running loop is not entered again
    ASSERT_TRUE(rig.step(1));
    // Frames published back to back: the newest is always processed, even when it arrived
    // while the previous one was in Transform.
    for (unsigned n = 2; n < 40; ++n) rig.camera->push(n);
    ASSERT_TRUE(waitFor([&] {
        unsigned w = 0, h = 0, p = 0;
        std::vector<uint16_t> raw(256 * 64);
        rig.rp->processor()->exportRawData(raw.data(), w, h, p);
        // The counter follows the frame's Transform: wait for both.
        return raw[0] == 39 && rig.rp->framesProcessed() >= 2;
    }));
    const uint64_t done = rig.rp->framesProcessed();
    EXPECT_GE(done, 2u);
    EXPECT_LE(done, 39u);
}

TEST(ProcessingLoop, StopUnderLoadEndsTheLoopAndStartRunsItAgain) {
    Rig rig(256, 64, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.camera->startFeed(0);
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesProcessed() > 20; }));
    rig.rp->stop();
    ASSERT_TRUE(waitFor([&] { return !rig.rp->isRunning(); }));
    const uint64_t stopped = rig.rp->framesProcessed();
    QThread::msleep(50);
    EXPECT_LE(rig.rp->framesProcessed(), stopped + 1);
    rig.rp->start();
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesProcessed() > stopped + 5; }));
    rig.camera->stopFeed();
}

// A stop that comes while a start is still queued for the loop's thread ends it: the queued
// start must not open a loop nobody would end (the program then hung at exit).
TEST(ProcessingLoop, StopRightAfterStartLeavesNoLoopRunning) {
    Rig rig(256, 64, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->stop();
    ASSERT_TRUE(waitFor([&] { return !rig.rp->isRunning(); }));
    for (int i = 0; i < 200; ++i) {
        rig.rp->start();
        rig.rp->stop();
    }
    QThread::msleep(100);
    EXPECT_FALSE(rig.rp->isRunning());
    rig.rp->stop();  // lets a wrongly started loop end, so the rig can go
    // And a later start still runs frames.
    rig.rp->start();
    ASSERT_TRUE(waitFor([&] { return rig.rp->isRunning(); }));
    const uint64_t before = rig.rp->framesProcessed();
    rig.camera->push(7);
    EXPECT_TRUE(waitFor([&] { return rig.rp->framesProcessed() > before; }));
}

// A start still on its way to a busy loop thread counts as started, so a change that stops the loop and starts it
// again (a region or format change right after another) does not leave it stopped; the stop ends that start.
TEST(ProcessingLoop, AStartOnItsWayCountsAsStarted) {
    Rig rig(256, 64, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    EXPECT_TRUE(rig.rp->isStarted());
    rig.rp->stop();
    ASSERT_TRUE(waitFor([&] { return !rig.rp->isRunning(); }));
    EXPECT_FALSE(rig.rp->isStarted());
    // The loop's thread is kept busy, as on a loaded machine.
    std::atomic<bool> busy{false}, release{false};
    QMetaObject::invokeMethod(rig.rp.get(), [&] {
        busy = true;
        while (!release) QThread::msleep(1);
    });
    ASSERT_TRUE(waitFor([&] { return busy.load(); }));
    rig.rp->start();
    EXPECT_FALSE(rig.rp->isRunning());
    EXPECT_TRUE(rig.rp->isStarted());
    rig.rp->stop();
    EXPECT_FALSE(rig.rp->isStarted());
    rig.rp->start();
    release = true;
    ASSERT_TRUE(waitFor([&] { return rig.rp->isRunning(); }));
    EXPECT_TRUE(rig.rp->isStarted());
    EXPECT_TRUE(rig.step(3));
}

TEST(ProcessingLoop, AutoExposureStartsAtMostEveryQuarterSecond) {
    // The finishing times are taken on the auto-exposure thread, which may still finish a calculation while the
    // rig goes: they outlive it.
    std::mutex atMutex;
    std::vector<qint64> finished;
    QElapsedTimer t;
    Rig rig(256, 64, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    AEAGOptions ao;
    ao.enableAEAG = true;
    ao.targetBrightness = 0.9f;
    rig.camera->updateAEAGOptions(ao);
    QObject::connect(
        rig.rp->aeag(), &AEAGCalculator::AEAGComplete, rig.rp->aeag(),
        [&](float, float) {
            std::lock_guard<std::mutex> lock(atMutex);
            finished.push_back(t.elapsed());
        },
        Qt::DirectConnection);
    t.start();
    rig.camera->startFeed(10000);
    // At least 1.1 s of frames, and on a loaded machine until the first result came.
    QThread::msleep(1100);
    waitFor([&] {
        std::lock_guard<std::mutex> lock(atMutex);
        return !finished.empty();
    });
    rig.camera->stopFeed();
    rig.rp->stop();
    waitFor([&] { return !rig.rp->isRunning(); });
    // Results still on their way come from starts within the loop's time.
    QThread::msleep(300);
    const qint64 window = t.elapsed();
    std::vector<qint64> at;
    {
        std::lock_guard<std::mutex> lock(atMutex);
        at = finished;
    }
    // At most one start per 250 ms of the loop's time: a count bounded by the time the loop ran
    // (how long each calculation takes, and so the spacing of their ends, depends on the load).
    ASSERT_GE(at.size(), 1u);
    EXPECT_LE(at.size(), size_t(window / 250 + 1)) << window << " ms";
}

TEST(ProcessingLoop, CalibrationStateAndOptionsCopy) {
    Rig rig(256, 64, vcNone);
    CUDAProcessorOptions o = rig.options;
    o.wbRed = 1.5f;
    o.wbBlue = 2.0f;
    o.temperature = 4000;
    o.tint = 7;
    o.enableBPC = true;
    rig.rp->updateOptions(o);
    const FrameProcessor::CalibrationState s = rig.rp->calibrationState();
    EXPECT_EQ(s.r, 1.5f);
    EXPECT_EQ(s.g, 1.0f);
    EXPECT_EQ(s.b, 2.0f);
    EXPECT_EQ(s.temp, 4000.0f);
    EXPECT_EQ(s.tint, 7.0f);
    EXPECT_TRUE(s.enableBPC);
    EXPECT_FALSE(s.enableSAM);
}

// ---- recording ----

TEST(Recording, StartRefusals) {
    QTemporaryDir dir;
    Rig rig(256, 64, vcJPG);
    {
        QFile f(dir.path() + "/file");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    struct Case {
        QString path;
        VideoCodec format;
        const char* text;
    } const cases[] = {
        {dir.path() + "/file/sub", vcJPG, "Cannot create folder"},
        {dir.path() + "/file", vcJPG, "is not a folder"},
        {dir.path() + "/ok", vcDNG, "cannot be recorded"},
        {dir.path() + "/ok", vcNone, "cannot be recorded"},
        {dir.path() + "/ok", VideoCodec(9), "cannot be recorded"},
        {dir.path() + "/avi", vcMJPG, "Error opening video file"},
    };
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/avi/r_001.avi"));  // a folder where the file would go
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rig.setFormat(c.format);
        rig.rp->setOutPath(c.path);
        rig.rp->setFilePrefix("r");
        EXPECT_FALSE(rig.rp->startWriting());
        EXPECT_FALSE(rig.rp->isWriting());
        EXPECT_TRUE(rig.rp->recordingError().contains(c.text)) << rig.rp->recordingError().toStdString();
    }
    // A folder that does not exist is made.
    rig.setFormat(vcJPG);
    rig.rp->setOutPath(dir.path() + "/new/deep");
    EXPECT_TRUE(rig.rp->startWriting());
    EXPECT_TRUE(rig.rp->recordingError().isEmpty());
    ASSERT_TRUE(rig.step(5));
    rig.rp->stopWriting();
    rig.rp->writer(0)->waitFinish();
    EXPECT_EQ(numberedFiles(dir.path() + "/new/deep", "r", ".jpg").size(), 1u);
}

TEST(Recording, JpegFilesDecodeWithDjpegAndASecondRecordingKeepsTheFirst) {
    QTemporaryDir dir;
    const int w = 326, h = 120;
    Rig rig(w, h, vcJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("shot");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(rig.rp->startWriting());
        for (unsigned n = 1; n <= 4; ++n) ASSERT_TRUE(rig.step(100 * round + n));
        EXPECT_EQ(rig.rp->startFrameId(), 100 * round + 1);
        rig.rp->stopWriting();  // returns at once; the writer finishes on its own
        rig.rp->writer(0)->waitFinish();
        EXPECT_EQ(rig.rp->framesWritten(), 4u);
    }
    const auto files = numberedFiles(dir.path(), "shot", ".jpg");
    ASSERT_EQ(files.size(), 8u);
    int i = 0;
    for (const auto& f : files) {
        EXPECT_EQ(f.first, i);
        const std::string pgm = djpegGray(f.second);
        ASSERT_GT(pgm.size(), size_t(w * h));
        const auto* pixels = reinterpret_cast<const uint8_t*>(pgm.data() + pgm.size() - size_t(w) * h);
        EXPECT_EQ(stampOfGray(pixels, w), unsigned(100 * (i / 4) + i % 4 + 1)) << f.second.toStdString();
        ++i;
    }
}

// A wake-up that brings no new frame (the camera's wake for a frame the loop took before it looked, or any other)
// leaves the frame done last alone: every frame of the camera is processed and recorded once.
TEST(Recording, AWakeWithoutANewFrameRecordsNothingTwice) {
    QTemporaryDir dir;
    const int w = 326, h = 64;
    Rig rig(w, h, vcJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("once");
    ASSERT_TRUE(rig.rp->startWriting());
    ASSERT_TRUE(rig.step(1));
    // The loop wakes and takes the ring's newest frame again, the one it has just done.
    const int taken = rig.camera->frameBuffer.readCount();
    rig.rp->wake();
    ASSERT_TRUE(waitFor([&] { return rig.camera->frameBuffer.readCount() > taken; }));
    ASSERT_TRUE(rig.step(2));
    rig.rp->stopWriting();
    rig.rp->writer(0)->waitFinish();
    std::vector<unsigned> stamps;
    for (const auto& f : numberedFiles(dir.path(), "once", ".jpg")) {
        const std::string pgm = djpegGray(f.second);
        ASSERT_GT(pgm.size(), size_t(w * h));
        stamps.push_back(stampOfGray(reinterpret_cast<const uint8_t*>(pgm.data() + pgm.size() - size_t(w) * h), w));
    }
    EXPECT_EQ(stamps, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(rig.rp->framesProcessed(), 2u);
}

TEST(Recording, RawPgmFilesHoldTheRawExportForPeers) {
    QTemporaryDir dir;
    const int w = 326, h = 64;
    Rig rig(w, h, vcPGM);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("raw");
    ASSERT_TRUE(rig.rp->startWriting());
    for (unsigned n = 1; n <= 3; ++n) ASSERT_TRUE(rig.step(n + 4096 * n));
    rig.rp->stopWriting();
    rig.rp->writer(0)->waitFinish();
    const auto files = numberedFiles(dir.path(), "raw", ".pgm");
    ASSERT_EQ(files.size(), 3u);
    unsigned n = 1;
    for (const auto& f : files) {
        EXPECT_EQ(checkRawPgm(f.second, w, h), n + 4096 * n);
        EXPECT_NE(RunCommand("pamfile " + quoted(f.second)).find("326 by 64  maxval 4095"), std::string::npos)
            << RunCommand("pamfile " + quoted(f.second));
        int pw = 0, ph = 0;
        const std::vector<long> samples = pillowSamples(f.second, pw, ph);
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        const std::vector<uint16_t> want = stampedMosaic(w, h, n + 4096 * n);
        ASSERT_EQ(samples.size(), want.size());
        // Pillow scales samples to 16 bits by 65535 / maxval.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(samples[i], want[i] * 65535.0 / 4095.0, 1.0) << i;
        ++n;
    }
}

TEST(Recording, LinearPgmFilesCarryTheLinearisedSamples) {
    QTemporaryDir dir;
    const int w = 258, h = 64;
    Rig rig(w, h, vcRawPGM);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("lin");
    ASSERT_TRUE(rig.rp->startWriting());
    ASSERT_TRUE(rig.step(77));
    rig.rp->stopWriting();
    rig.rp->writer(0)->waitFinish();
    const auto files = numberedFiles(dir.path(), "lin", ".pgm");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(RunCommand("pamfile " + quoted(files.begin()->second)).find("258 by 64  maxval 65535"),
              std::string::npos);
    int pw = 0, ph = 0;
    const std::vector<long> samples = pillowSamples(files.begin()->second, pw, ph);
    const std::vector<uint16_t> mosaic = stampedMosaic(w, h, 77);
    ASSERT_EQ(samples.size(), mosaic.size());
    // Black 0, white 4095: the table maps x to trunc(x / 4095 * 65535).
    for (size_t i = 0; i < mosaic.size(); ++i) ASSERT_EQ(samples[i], long(mosaic[i] / 4095.0 * 65535.0)) << i;
}

TEST(Recording, MjpegPiecesRollOverWithoutLosingFramesAndPassFFprobe) {
    QTemporaryDir dir;
    const int w = 320, h = 96;
    Rig rig(w, h, vcMJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("clip");
    rig.rp->setPieceLimit(25000);  // several frames a piece
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(rig.rp->startWriting());
        if (round == 0) {
            EXPECT_EQ(rig.rp->piece(), 2);  // 001 and 002 open
        }
        rig.camera->startFeed(3000);
        ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 30; })) << rig.rp->framesWritten();
        rig.camera->stopFeed();
        QThread::msleep(30);
        rig.rp->stopWriting();
    }
    const auto pieces = numberedFiles(dir.path(), "clip_", ".avi");
    ASSERT_GE(pieces.size(), 4u);
    int expect = 1;
    unsigned last = 0;
    size_t frames = 0;
    for (const auto& p : pieces) {
        SCOPED_TRACE(p.second.toStdString());
        EXPECT_EQ(p.first, expect++);  // contiguous from 001, three digits
        EXPECT_TRUE(p.second.endsWith(QStringLiteral("_%1.avi").arg(p.first, 3, 10, QLatin1Char('0'))));
        const Probe pr = probe(p.second);
        EXPECT_EQ(pr.codec, "mjpeg");
        EXPECT_EQ(pr.width, w);
        EXPECT_EQ(pr.height, h);
        EXPECT_EQ(pr.rate, "30/1");
        EXPECT_GE(pr.frames, 1);  // empty pieces are deleted
        for (size_t i = 0; i < pr.pts.size(); ++i) EXPECT_EQ(pr.pts[i], long(i));
        EXPECT_EQ(decodeErrors(p.second), "");
        for (const auto& f : decodeGrayFrames(p.second, w, h)) {
            const unsigned s = stampOfGray(f.data(), w);
            if (s < last) break;  // the second recording starts again at frame 1
            EXPECT_GT(s, last);
            last = s;
            ++frames;
        }
    }
    EXPECT_GT(frames, 30u);
}

// Small regions: a JPEG's markers and tables outweigh its pixels, and still every frame reaches
// its file.
TEST(Recording, SmallRegionsRecordEveryFrame) {
    const int w = 16, h = 8;
    for (VideoCodec format : {vcJPG, vcMJPG}) {
        SCOPED_TRACE(int(format));
        QTemporaryDir dir;
        Rig rig(w, h, format);
        // A region of a larger sensor, as the server sets it up.
        rig.options.maxWidth = 256;
        rig.options.maxHeight = 64;
        rig.rp->updateOptions(rig.options);
        ASSERT_EQ(rig.rp->init(), 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
        rig.rp->setOutPath(dir.path());
        rig.rp->setFilePrefix("tiny");
        ASSERT_TRUE(rig.rp->startWriting());
        // A plain gradient (the stamped frames need a wider picture).
        std::vector<uint16_t> mosaic(size_t(w) * h);
        for (int i = 0; i < w * h; ++i) mosaic[size_t(i)] = uint16_t(500 + 20 * i);
        for (int n = 1; n <= 3; ++n) {
            GPUImage<unsigned char>* slot = rig.camera->frameBuffer.getImage();
            cudaMemcpy2D(slot->data.get(), slot->pitch, mosaic.data(), size_t(w) * 2, size_t(w) * 2, h,
                         cudaMemcpyHostToDevice);
            slot->width = w;
            slot->height = h;
            rig.camera->frameBuffer.release();
            const uint64_t before = rig.rp->framesProcessed();
            rig.rp->wake();
            ASSERT_TRUE(waitFor([&] { return rig.rp->framesProcessed() > before; }));
        }
        rig.rp->stopWriting();
        if (rig.rp->writer(0) != nullptr) rig.rp->writer(0)->waitFinish();
        if (format == vcJPG) {
            const auto files = numberedFiles(dir.path(), "tiny", ".jpg");
            EXPECT_EQ(files.size(), 3u);
            for (const auto& f : files) {
                const std::string pnm = djpegGray(f.second);
                EXPECT_EQ(pnm.rfind("P5\n16 8\n", 0), 0u) << f.second.toStdString();
            }
        } else {
            const auto pieces = numberedFiles(dir.path(), "tiny_", ".avi");
            ASSERT_EQ(pieces.size(), 1u);
            const Probe pr = probe(pieces.begin()->second);
            EXPECT_EQ(pr.frames, 3);
            EXPECT_EQ(pr.width, w);
            EXPECT_EQ(decodeErrors(pieces.begin()->second), "");
        }
    }
}

TEST(Recording, UnderLoadEveryFileIsItsFramesExportAndDropsAreCounted) {
    QTemporaryDir dir;
    const int w = 258, h = 64;
    Rig rig(w, h, vcPGM);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("load");
    ASSERT_TRUE(rig.rp->startWriting());
    AsyncWriter* writer = rig.rp->writer(0);
    // Every frame the loop takes from the camera's ring is counted as processed once the loop is done with it.
    const int64_t notTaken = int64_t(rig.rp->framesProcessed()) - rig.camera->frameBuffer.readCount();
    rig.camera->startFeed(200);
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 20; }));
    writer->setHold(true);  // the disk stalls: the pool runs dry, frames are skipped
    ASSERT_TRUE(waitFor([&] { return writer->droppedTotal() >= 10; }));
    writer->setHold(false);
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 120; }));
    rig.camera->stopFeed();
    // The pipeline drains what the camera delivered before the feed stopped (on a loaded machine
    // that takes a while, with pauses of any length): wait until the loop has taken the camera's last
    // frame (the processor's raw frame then carries its number) and is done with every frame it took.
    const unsigned lastFed = rig.camera->fed;
    unsigned rawWidth = 0, rawHeight = 0, rawPitch = 0;
    ASSERT_EQ(rig.rp->processor()->exportRawData(nullptr, rawWidth, rawHeight, rawPitch), 0);
    std::vector<uint16_t> raw(size_t(rawPitch) * rawHeight / 2 + 1);
    ASSERT_TRUE(waitFor([&] {
        if (rig.rp->processor()->exportRawData(raw.data(), rawWidth, rawHeight, rawPitch) != 0) return false;
        if ((unsigned(raw[0]) | unsigned(raw[1]) << 12) != lastFed) return false;
        const int64_t processed = int64_t(rig.rp->framesProcessed());
        return processed - rig.camera->frameBuffer.readCount() == notTaken;
    })) << "the loop did not finish the camera's last frame "
        << lastFed;
    // Every camera frame from the recording's first on is either written or dropped, never both.
    unsigned long lastId = 0;
    ASSERT_TRUE(rig.camera->GetStatistics(GPUCameraBase::statCurrFrameID, lastId));
    const auto stats = rig.rp->getStats();
    const float written = stats.at(QStringLiteral("procFrames")), dropped = stats.at(QStringLiteral("droppedFrames"));
    EXPECT_GE(dropped, float(writer->droppedTotal()));
    EXPECT_EQ(int64_t(written + dropped), int64_t(lastId) - rig.rp->startFrameId() + 1);
    rig.rp->stopWriting();
    // The stop waits for the writer a few seconds at most; on a loaded machine its last files may come later.
    EXPECT_TRUE(waitFor([&] { return writer->writtenTotal() >= int(rig.rp->framesWritten()); }))
        << writer->writtenTotal() << " of " << rig.rp->framesWritten() << " files written";
    const auto files = numberedFiles(dir.path(), "load", ".pgm");
    EXPECT_EQ(int(files.size()), int(rig.rp->framesWritten()));
    EXPECT_EQ(float(files.size()), written);
    // Skipped frames take no file number: the files are numbered 0, 1, 2, ... without gaps.
    int expected = 0;
    for (const auto& f : files) EXPECT_EQ(f.first, expected++) << f.second.toStdString();
    unsigned last = 0;
    for (const auto& f : files) {
        const unsigned s = checkRawPgm(f.second, w, h);
        EXPECT_GT(s, last) << f.second.toStdString();
        last = s;
    }
}

// ---- the MP4 frame ring ----

// A stream address that cannot be served is refused and leaves the running stream as it was.
TEST(Streaming, RefusedAddressKeepsTheRunningServer) {
    Rig rig(256, 64, vcMJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    quint16 port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString url = QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port);
    rig.rp->setRtspServer(url);
    ASSERT_TRUE(rig.rp->isStartedRtsp());
    for (const char* bad : {"rtsp://127.0.0.1:99999/x", "http://127.0.0.1:8554/x", "rtsp://127.0.0.1/x"}) {
        rig.rp->setRtspServer(QString::fromLatin1(bad));
        EXPECT_TRUE(rig.rp->isStartedRtsp()) << bad;
        EXPECT_EQ(rig.rp->url().toStdString(), url.toStdString()) << bad;
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(client.waitForConnected(10000)) << "the running server still listens";
    client.abort();
    rig.rp->stopRtspServer();
}

TEST(FrameRing, PushTakeFullAndEmpty) {
    const int w = 256, h = 64;
    Rig rig(w, h, vcNone);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    ASSERT_TRUE(rig.step(3));
    rig.rp->stop();
    ASSERT_TRUE(waitFor([&] { return !rig.rp->isRunning(); }));
    lumoChannelDescription_t layout[3] = {{nullptr, unsigned(w), unsigned(w), unsigned(h)},
                                          {nullptr, unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)},
                                          {nullptr, unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)}};
    rig.rp->setRingPlanes(layout);
    EXPECT_FALSE(rig.rp->ringPush());  // no slots before a recording
    rig.rp->rebuildRing(size_t(w) * h, 3);
    // The consumer's planes; an empty ring hands nothing over and changes nothing else.
    std::vector<uint8_t> y(size_t(w) * h, 1), u(size_t(w / 2) * h / 2, 1), v(u.size(), 1);
    lumoChannelDescription_t out[3] = {{y.data(), unsigned(w), unsigned(w), unsigned(h)},
                                       {u.data(), unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)},
                                       {v.data(), unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)}};
    rig.rp->encodeNV12(reinterpret_cast<unsigned char*>(out), 8);
    EXPECT_EQ(out[0].pitch, 0u);
    EXPECT_EQ(out[1].pitch, unsigned(w / 2));
    EXPECT_EQ(y[0], 1);
    // 19 frames fill the ring; the 20th is dropped.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(rig.rp->ringPush()) << i;
    EXPECT_FALSE(rig.rp->ringPush());
    EXPECT_EQ(rig.rp->ring().write.load(), 19);
    // The processor's own export of the same frame is what the consumer gets.
    std::vector<uint8_t> ry(y.size()), ru(u.size()), rv(v.size());
    lumoChannelDescription_t ref[3] = {{ry.data(), unsigned(w), unsigned(w), unsigned(h)},
                                       {ru.data(), unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)},
                                       {rv.data(), unsigned(w / 2), unsigned(w / 2), unsigned(h / 2)}};
    ASSERT_EQ(rig.rp->processor()->exportYuv8Data(ref), 0);
    out[0].pitch = unsigned(w);
    const uint32_t before = rig.rp->framesWritten();
    rig.rp->encodeNV12(reinterpret_cast<unsigned char*>(out), 8);
    EXPECT_EQ(out[0].pitch, unsigned(w));
    EXPECT_EQ(y, ry);
    EXPECT_EQ(u, ru);
    EXPECT_EQ(v, rv);
    EXPECT_EQ(rig.rp->framesWritten(), before + 1);
    EXPECT_EQ(rig.rp->ring().read.load(), 1);
    EXPECT_TRUE(rig.rp->ringPush());  // room again
}

// ---- MP4 recordings ----

// A camera set to 25 fps measures 24.99 or 25.01 frames a second; a 29.97 fps setting is 30 in
// whole frames. The files take the nearest whole rate, which ffprobe reads back: an AVI's frame rate, and an
// MP4's stamp grid, which is that rate times the largest whole factor keeping it at 60 steps a second or fewer
// (frames stamped from their capture times), so frames closer together than one interval keep their order.
TEST(Recording, FilesCarryTheCameraRateRoundedToWholeFrames) {
    const struct {
        VideoCodec format;
        float cameraFps;
        unsigned long measured100;  // 0: none measured yet
        double rate;
    } cases[] = {
        {vcH264, 29.97f, 0, 30},   {vcMJPG, 29.97f, 0, 30},   {vcH264, 25.0f, 2499, 25},
        {vcH264, 25.0f, 2501, 25}, {vcH265, 30.0f, 2996, 30}, {vcMJPG, 24.6f, 2460, 25},
    };
    QTemporaryDir dir;
    const int w = 320, h = 128;
    Rig rig(w, h, vcH264);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.format) << " " << c.cameraFps << " " << c.measured100);
        const QString prefix = QStringLiteral("r%1").arg(n++);
        rig.rp->setFilePrefix(prefix);
        rig.camera->fps = c.cameraFps;
        if (c.measured100 > 0) rig.camera->setMeasuredFps100(c.measured100);
        ASSERT_TRUE(rig.record(c.format, 3));
        const auto files = numberedFiles(dir.path(), prefix + "_", c.format == vcMJPG ? ".avi" : ".mp4");
        ASSERT_FALSE(files.empty());
        const std::string rate = probe(files.begin()->second).rate;
        double num = 0, den = 1;
        ASSERT_EQ(std::sscanf(rate.c_str(), "%lf/%lf", &num, &den), 2) << rate;
        const double grid = c.format == vcMJPG ? c.rate : c.rate * std::max(1, 60 / int(c.rate));
        EXPECT_NEAR(num / den, grid, 0.01) << rate;
    }
}

// A folder or prefix with "%1" or "%03d" in it names its files as written, in every format.
TEST(Recording, FolderAndPrefixAreTakenLiterallyInFileNames) {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/a%2b%1";
    const QString prefix = "p%1%03d";
    const struct {
        VideoCodec format;
        const char* first;  // the first file's name after the prefix
    } cases[] = {{vcJPG, "0.jpg"}, {vcPGM, "0.pgm"}, {vcMJPG, "_001.avi"}, {vcH264, "_001.mp4"}};
    Rig rig(320, 128, vcJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(folder);
    rig.rp->setFilePrefix(prefix);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_TRUE(rig.record(c.format, 3));
        const QString name = folder + "/" + prefix + c.first;
        EXPECT_TRUE(waitFor([&] { return QFile::exists(name); })) << name.toStdString();
    }
    // Nothing went to a folder of another name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"a%2b%1"});
}

// An MP4 recording whose frames the hardware encoder never encodes (absent here; a region below the
// device's smallest size does the same) leaves no file without a stream behind.
TEST(Recording, Mp4WithoutEncodedFramesLeavesNoFile) {
    const EnvGuard absent("QUORVEX_JETSON_ENCODER", "absent");
    QTemporaryDir dir;
    {
        Rig rig(320, 128, vcH264);
        ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
        rig.rp->setOutPath(dir.path());
        rig.rp->setFilePrefix("n");
        ::testing::internal::CaptureStdout();  // the device's complaints, one a frame
        ASSERT_TRUE(rig.rp->startWriting());
        ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
        EXPECT_EQ(numberedFiles(dir.path(), "n_", ".mp4").size(), 1u);  // open while recording
        rig.camera->startFeed(20000);
        ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 5; }));
        rig.camera->stopFeed();
        rig.rp->stopWriting();
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(numberedFiles(dir.path(), "n_", ".mp4").size(), 0u);
}

// A hardware encoder that stops answering (its wait for an encoded frame forced short here) or refuses a
// request part-way never ends the recording: every later frame is taken and counted as dropped with its
// cause, and stopping the recording, which the control server does on its main thread, does not wait on the
// device frame after frame. The file keeps the frames encoded before the fault, which are the frames the
// recording counts as written; a recording of which nothing was encoded leaves no file and says why.
TEST(Recording, Mp4FailingHardwareEncoderNeverEndsTheRecording) {
    const struct {
        const char* faults;
        int encoded;  // frames in the file
        const char* cause;
    } cases[] = {
        {"ENCODE@3", 2, "the encoder had no free input buffer (Resource temporarily unavailable)"},
        {"DQBUF@4", 3, "the encoder had no free input buffer (Input/output error)"},
        {"ENCODE", 0, "the encoder handed back no packet (Resource temporarily unavailable)"},
    };
    QTemporaryDir dir;
    Rig rig(320, 128, vcH264);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    const EnvGuard wait("QUORVEX_JETSON_DQBUF_MS", "100");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        const EnvGuard faults("QUORVEX_JETSON_FAULTS", c.faults);
        const QString prefix = QStringLiteral("f%1").arg(n++);
        rig.rp->setFilePrefix(prefix);
        testsupport::QtLogCapture log;
        ASSERT_TRUE(rig.rp->startWriting());
        ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
        rig.camera->startFeed(20000);
        ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 12; }));
        EXPECT_TRUE(rig.rp->isWriting()) << rig.rp->recordingError().toStdString();
        // Frames keep coming while the recording stops, as from a running camera.
        const auto start = std::chrono::steady_clock::now();
        rig.rp->stopWriting();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rig.camera->stopFeed();
        EXPECT_LT(seconds, 30.0) << "the stop waited on the failed device frame after frame";
        EXPECT_EQ(int(rig.rp->framesWritten()), c.encoded);
        // Every frame the writer took is in the file or counted as dropped, with its cause.
        const std::string text = log.text();
        const size_t at = text.find(" frames taken got no packet: ");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t of = text.rfind(" of ", at);
        const size_t begin = text.rfind(": ", of);
        const int dropped = std::atoi(text.c_str() + begin + 2), taken = std::atoi(text.c_str() + of + 4);
        EXPECT_GE(taken, 12);
        EXPECT_EQ(taken - dropped, c.encoded);
        EXPECT_TRUE(log.contains(c.cause)) << text;
        const auto files = numberedFiles(dir.path(), prefix + "_", ".mp4");
        if (c.encoded == 0) {
            EXPECT_TRUE(files.empty());
            EXPECT_TRUE(rig.rp->recordingError().startsWith("Recording " + dir.path() + "/" + prefix + "_001.mp4" +
                                                            " has no frame: "))
                << rig.rp->recordingError().toStdString();
        } else {
            ASSERT_EQ(files.size(), 1u);
            const Probe p = probe(files.begin()->second);
            EXPECT_EQ(p.codec, "h264");
            EXPECT_EQ(p.frames, c.encoded);
            EXPECT_EQ(decodeErrors(files.begin()->second), "");
        }
    }
}

TEST(Recording, Mp4RecordingsPassFFprobeAndRefusedEncoderOptionsSayWhy) {
    QTemporaryDir dir;
    const int w = 320, h = 128;
    Rig rig(w, h, vcH264);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("v");
    std::vector<int> written;
    for (VideoCodec format : {vcH264, vcH265, vcAV1}) {
        SCOPED_TRACE(int(format));
        ASSERT_TRUE(rig.record(format, 12));
        EXPECT_EQ(rig.rp->writer(0), nullptr);
        written.push_back(int(rig.rp->framesWritten()));
    }
    const auto files = numberedFiles(dir.path(), "v_", ".mp4");
    ASSERT_EQ(files.size(), 3u);  // 001, 002, 003: each recording keeps the ones before
    EXPECT_EQ(files.begin()->first, 1);
    const char* codecs[3] = {"h264", "hevc", "av1"};
    int i = 0;
    for (const auto& f : files) {
        const Probe p = probe(f.second);
        EXPECT_EQ(p.codec, codecs[i]);
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, h);
        EXPECT_EQ(p.frames, written[i++]);  // every frame the writer took reached the file
        EXPECT_EQ(decodeErrors(f.second), "");
    }
    // An encoder option string the encoder of the recording refuses: the recording does not start and says
    // why at once, naming the option; the next recording that starts clears the reason.
    const struct {
        VideoCodec format;
        const char* cmd;
        const char* why;
    } refused[] = {{vcH264, "-vcodec nonsense", "unknown codec"},
                   {vcAV1, "-preset fast", "refuses the options (-preset fast)"},
                   {vcH265, "-tune zerolatency", "refuses the options (-tune zerolatency)"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.cmd);
        CUDAProcessorOptions o = rig.options;
        o.outFormat = r.format;
        o.ffmpegCmd = QString::fromLatin1(r.cmd);
        rig.rp->updateOptions(o);
        EXPECT_FALSE(rig.rp->startWriting());
        EXPECT_FALSE(rig.rp->isWriting());
        const QString why = rig.rp->recordingError();
        EXPECT_TRUE(why.startsWith("Recording not started: the encoder options \"" + QString::fromLatin1(r.cmd)))
            << why.toStdString();
        EXPECT_TRUE(why.contains(QString::fromLatin1(r.why))) << why.toStdString();
        rig.rp->stopWriting();
    }
    EXPECT_EQ(numberedFiles(dir.path(), "v_", ".mp4").size(), 3u);
    ASSERT_TRUE(rig.record(vcH264, 3));
    EXPECT_EQ(rig.rp->recordingError(), QString());
}

// A recording destination is a local folder or file: a path with a URL scheme is refused where the folder is
// set (the folder stays as it was) and where a recording starts, and the writers never open a URL, so nothing
// connects to the test's listening socket.
TEST(Recording, UrlDestinationsAreRefusedAndNothingConnects) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(listener.serverPort());
    const QString urls[] = {"tcp://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/rec", "file:/tmp",
                            "udp://127.0.0.1:" + port, "rtmp+tcp.x-y://127.0.0.1:" + port};
    QTemporaryDir dir;
    Rig rig(256, 64, vcMJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    ASSERT_TRUE(rig.rp->setOutPath(dir.path()));
    rig.rp->setFilePrefix("u");
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        testsupport::QtLogCapture log;
        EXPECT_FALSE(rig.rp->setOutPath(url));
        EXPECT_EQ(rig.rp->outPath(), dir.path());
        EXPECT_TRUE(log.contains("refused")) << log.text();
    }
    // Local names that only look like one stay local.
    for (const QString& local : {dir.path() + "/a:b", QStringLiteral("./tcp://x"), QStringLiteral(":x")}) {
        EXPECT_TRUE(rig.rp->setOutPath(local)) << local.toStdString();
    }
    ASSERT_TRUE(rig.rp->setOutPath(dir.path()));

    // The writers themselves open local files only ("file:" names one).
    for (const QString& url : urls) {
        if (url.startsWith("file:")) continue;
        SCOPED_TRACE(url.toStdString());
        ::testing::internal::CaptureStdout();
        {
            MJPEGEncoder avi(64, 64, 25, LUMO_420, url + "/u.avi");
            EXPECT_LT(avi.status(), 0);
        }
        AVFileWriter mp4;
        AVFileWriter::Params p;
        p.width = 64;
        p.height = 64;
        p.fileName = url + "/u.mp4";
        EXPECT_FALSE(mp4.open(p));
        ::testing::internal::GetCapturedStdout();
    }
    EXPECT_FALSE(listener.waitForNewConnection(200)) << "a writer connected out";
    EXPECT_FALSE(listener.hasPendingConnections());

    // The recording still goes to the local folder.
    ASSERT_TRUE(rig.record(vcMJPG, 3));
    EXPECT_EQ(numberedFiles(dir.path(), "u_", ".avi").size(), 1u);
}

// ---- MP4 time stamps, abrupt ends and failed writes ----

namespace {

double mp4Duration(const QString& file) {
    return std::atof(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file)).c_str());
}

double secondsSince(const std::chrono::steady_clock::time_point& origin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

// Runs the recording child of this program (the disabled test below) with `env` set; its standard output is read
// line by line; its process id is in `pid` once it said it.
struct Child {
    FILE* out = nullptr;
    pid_t pid = 0;
    // `wrap`, when given, is a shell command line that ends by running its last argument, the child's own
    // command line (for example in a mount namespace of its own).
    explicit Child(const std::string& env, const QString& errors, const std::string& wrap = std::string()) {
        const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
        const std::string run =
            env + " exec " + self + " --gtest_also_run_disabled_tests --gtest_filter=RecordingChild.DISABLED_Mp4";
        const std::string command = (wrap.empty() ? run : wrap + " '" + run + "'") + " 2>" + quoted(errors);
        out = popen(command.c_str(), "r");
    }
    // The next line of the child starting with "CHILD " (without it), empty at its end.
    std::string next() {
        char line[4096];
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            std::string l(line);
            if (l.rfind("CHILD ", 0) != 0) continue;
            l = l.substr(6);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l.rfind("pid ", 0) == 0) pid = pid_t(std::atol(l.c_str() + 4));
            return l;
        }
        return std::string();
    }
    int close() {
        const int status = out != nullptr ? pclose(out) : -1;
        out = nullptr;
        return status;
    }
    ~Child() { close(); }
};

}  // namespace

// The recording child: records H.264 MP4 (H.265 MP4, MJPEG AVI, JPEG or PGM files with QUORVEX_TEST_CHILD_FORMAT
// h265, mjpg, jpg or pgm)
// of the stamp camera
// into QUORVEX_TEST_CHILD_DIR, prefix "c", reporting
// "CHILD written N" every 50 ms. With QUORVEX_TEST_CHILD_FSIZE its files may grow to that many bytes only (a full
// disk). It records until the recording ends by itself (a write failed) or the parent ends it, however slowly
// the frames come; then it reports "CHILD stopped N <error>", stops and exits. A recording that stays on
// without writing a frame for minutes, or for far longer than any write limit needs, is a hang: the child
// gives up and says so in place of the error.
TEST(RecordingChild, DISABLED_Mp4) {
    const QString folder = qEnvironmentVariable("QUORVEX_TEST_CHILD_DIR");
    ASSERT_FALSE(folder.isEmpty());
    const long limit = qEnvironmentVariableIntValue("QUORVEX_TEST_CHILD_FSIZE");
    std::printf("CHILD pid %ld\n", long(getpid()));
    std::fflush(stdout);
    const QString name = qEnvironmentVariable("QUORVEX_TEST_CHILD_FORMAT");
    const VideoCodec format = name == "mjpg"   ? vcMJPG
                              : name == "jpg"  ? vcJPG
                              : name == "pgm"  ? vcPGM
                              : name == "h265" ? vcH265
                                               : vcH264;
    Rig rig(320, 128, format);
    ASSERT_EQ(rig.init, 0);
    rig.rp->setOutPath(folder);
    rig.rp->setFilePrefix("c");
    if (limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit r{rlim_t(limit), rlim_t(limit)};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    ASSERT_TRUE(rig.rp->startWriting());
    ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
    rig.camera->startFeed(20000);
    // Bounds for a hang only, never a speed: under the race detector, on a machine loaded far beyond its cores,
    // a few frames a second are written.
    const qint64 stillMs = testsupport::kHangBoundMs, allMs = 2 * stillMs;
    QElapsedTimer all, still;
    all.start();
    still.start();
    QString hang;
    for (unsigned last = 0; rig.rp->isWriting();) {
        const unsigned written = rig.rp->framesWritten();
        if (written != last) {
            last = written;
            still.restart();
        }
        if (still.elapsed() > stillMs || all.elapsed() > allMs) {
            hang = QStringLiteral("still writing after %1 s, %2 s without a new frame")
                       .arg(all.elapsed() / 1000)
                       .arg(still.elapsed() / 1000);
            break;
        }
        std::printf("CHILD written %u\n", written);
        std::fflush(stdout);
        QThread::msleep(50);
    }
    rig.camera->stopFeed();
    const QString why = hang.isEmpty() ? rig.rp->recordingError() : hang;
    std::printf("CHILD stopped %u %s\n", rig.rp->framesWritten(), why.toUtf8().constData());
    std::fflush(stdout);
    rig.rp->stopWriting();
    std::printf("CHILD closed %u\n", rig.rp->framesWritten());
    std::fflush(stdout);
}

// A recording killed outright (kill -9, a power cut) leaves an MP4 that players read, holding every frame up to
// its last complete fragment (fragments of about a second at 50 frames a second).
TEST(Recording, Mp4KilledOutrightStaysReadable) {
    QTemporaryDir dir;
    Child child("QUORVEX_TEST_CHILD_DIR=" + quoted(dir.path()), dir.path() + "/child.log");
    ASSERT_NE(child.out, nullptr);
    unsigned written = 0;
    for (std::string l = child.next(); !l.empty(); l = child.next()) {
        if (l.rfind("written ", 0) == 0) written = unsigned(std::atol(l.c_str() + 8));
        if (written >= 130 && child.pid > 0) break;
    }
    ASSERT_GT(child.pid, 0);
    ASSERT_GE(written, 130u);
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    child.close();
    const auto files = numberedFiles(dir.path(), "c_", ".mp4");
    ASSERT_EQ(files.size(), 1u);
    const Probe p = probe(files.begin()->second);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_GE(p.frames, 50) << "at least the first second's fragment";
    EXPECT_LE(p.frames, int(written) + 20);
    EXPECT_EQ(decodeErrors(files.begin()->second), "");
}

// A write that fails for lack of room (here the file size limit) ends an MP4 or AVI recording at once with the
// cause in the recording's error, logged once; the file stays readable and holds exactly the frames counted as
// written.
TEST(Recording, FailedWriteEndsTheRecordingWithAReadableFile) {
    const struct {
        const char* format;
        const char* suffix;
        const char* codec;
        const char* cause;
    } cases[] = {{"h264", ".mp4", "h264", "File too large"}, {"mjpg", ".avi", "mjpeg", "File too large"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        QTemporaryDir dir;
        const QString errors = dir.path() + "/child.log";
        Child child("QUORVEX_TEST_CHILD_DIR=" + quoted(dir.path()) + " QUORVEX_TEST_CHILD_FSIZE=1500000" +
                        " QUORVEX_TEST_CHILD_FORMAT=" + c.format,
                    errors);
        ASSERT_NE(child.out, nullptr);
        std::string stopped, closed;
        for (std::string l = child.next(); !l.empty(); l = child.next()) {
            if (l.rfind("stopped ", 0) == 0) stopped = l.substr(8);
            if (l.rfind("closed ", 0) == 0) closed = l.substr(7);
        }
        EXPECT_EQ(child.close(), 0);
        ASSERT_FALSE(stopped.empty());
        EXPECT_NE(stopped.find("Recording stopped: cannot write"), std::string::npos) << stopped;
        EXPECT_NE(stopped.find(c.cause), std::string::npos) << stopped;
        const unsigned written = unsigned(std::atol(closed.c_str()));
        const std::string log = readAll(errors).toStdString();
        size_t lines = 0;
        for (const char* line : {"Error writing video file", "Error writing video frame"})
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << "the failure is logged once";
        const auto files = numberedFiles(dir.path(), "c_", c.suffix);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_LE(QFileInfo(files.begin()->second).size(), 1500000);
        const Probe p = probe(files.begin()->second);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_GT(p.frames, 0);
        EXPECT_EQ(p.frames, int(written)) << "the frames counted as written are those in the file";
        EXPECT_EQ(decodeErrors(files.begin()->second), "");
    }

    // JPEG files larger than the limit: the first file cannot be written, so the recording ends with none, and
    // the file cut short is not left behind.
    QTemporaryDir dir;
    Child child("QUORVEX_TEST_CHILD_DIR=" + quoted(dir.path()) + " QUORVEX_TEST_CHILD_FSIZE=1000" +
                    " QUORVEX_TEST_CHILD_FORMAT=jpg",
                dir.path() + "/child.log");
    ASSERT_NE(child.out, nullptr);
    std::string stopped, closed;
    for (std::string l = child.next(); !l.empty(); l = child.next()) {
        if (l.rfind("stopped ", 0) == 0) stopped = l.substr(8);
        if (l.rfind("closed ", 0) == 0) closed = l.substr(7);
    }
    EXPECT_EQ(child.close(), 0);
    EXPECT_NE(stopped.find("Recording stopped: cannot write " + dir.path().toStdString() + "/c0.jpg"),
              std::string::npos)
        << stopped;
    EXPECT_EQ(closed, "0");
    EXPECT_TRUE(numberedFiles(dir.path(), "c", ".jpg").empty());
}

// A recording whose writes fail ends with the real cause in its error, whatever the format: a disk that fills up
// (a small file system mounted for the child in a mount namespace of its own, when this machine allows it) gives
// "No space left on device".
TEST(Recording, FullDiskEndsEveryFormatWithItsCause) {
    for (const char* format : {"jpg", "pgm", "mjpg", "h264", "h265"}) {
        SCOPED_TRACE(format);
        QTemporaryDir dir, logs;
        const std::string mount = quoted(dir.path());
        // The child's shell mounts 1 MB over the folder; the mount goes with the namespace when the child ends.
        const std::string wrap = "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=1m tmpfs " + mount +
                                 " 2>/dev/null || { echo CHILD nomount; exit 0; }; eval \"$0\"'";
        Child child("QUORVEX_TEST_CHILD_DIR=" + mount + " QUORVEX_TEST_CHILD_FORMAT=" + format,
                    logs.path() + "/child.log", wrap);
        ASSERT_NE(child.out, nullptr);
        std::string stopped;
        bool mounted = true;
        for (std::string l = child.next(); !l.empty(); l = child.next()) {
            if (l == "nomount") mounted = false;
            if (l.rfind("stopped ", 0) == 0) stopped = l.substr(8);
        }
        child.close();
        if (!mounted) GTEST_SKIP() << "no small file system can be mounted here";
        EXPECT_NE(stopped.find("Recording stopped: cannot write"), std::string::npos) << stopped;
        EXPECT_NE(stopped.find("No space left on device"), std::string::npos) << stopped;
    }
}

// A recording folder removed during the recording: JPEG and PGM recordings make it again and go on; AVI and MP4
// files, whose writes would go nowhere, end the recording with "No such file or directory". A folder replaced
// by a file ends every format with its cause.
TEST(Recording, RemovedFolderEndsTheRecordingWithItsCause) {
    const struct {
        VideoCodec format;
        bool replace;  // a file takes the folder's place
        const char* cause;  // null: the recording goes on
    } cases[] = {
        {vcJPG, false, nullptr},
        {vcPGM, false, nullptr},
        {vcMJPG, false, "No such file or directory"},
        {vcH264, false, "No such file or directory"},
        {vcH265, false, "No such file or directory"},
        {vcJPG, true, "Not a directory"},
        {vcPGM, true, "Not a directory"},
        {vcMJPG, true, "No such file or directory"},
        {vcH265, true, "No such file or directory"},
    };
    QTemporaryDir dir;
    Rig rig(320, 128, vcJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.format) << (c.replace ? " replaced" : " removed"));
        const QString folder = dir.path() + QStringLiteral("/rec%1").arg(n++);
        rig.rp->setOutPath(folder);
        rig.rp->setFilePrefix("d");
        rig.setFormat(c.format);
        ASSERT_TRUE(rig.rp->startWriting());
        if (c.format == vcH264 || c.format == vcH265) {
            ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
        }
        rig.camera->startFeed(20000);
        ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 5; }, 60000));
        // The writer goes on meanwhile: a file it adds while the folder is removed, or a JPEG or PGM writer
        // making the folder again before the file takes its place, makes a try fail; it is tried again.
        ASSERT_TRUE(waitFor([&] {
            if (!QDir(folder).removeRecursively()) return false;
            if (!c.replace) return true;
            QFile file(folder);
            return file.open(QIODevice::WriteOnly);
        }));
        const uint32_t before = rig.rp->framesWritten();
        if (c.cause == nullptr) {
            // Frames go on into the folder made again.
            EXPECT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= before + 10; }, 60000));
            EXPECT_TRUE(rig.rp->isWriting());
            EXPECT_TRUE(waitFor([&] { return QDir(folder).entryList(QDir::Files).size() >= 5; }, 60000));
        } else {
            // MP4 files notice at their next fragment, about a second on.
            EXPECT_TRUE(waitFor([&] { return !rig.rp->isWriting(); }, 60000));
            const std::string why = rig.rp->recordingError().toStdString();
            EXPECT_NE(why.find("Recording stopped: cannot write"), std::string::npos) << why;
            EXPECT_NE(why.find(c.cause), std::string::npos) << why;
        }
        rig.camera->stopFeed();
        rig.rp->stopWriting();
        QFile::remove(folder);
    }
}

// An MP4 whose folder is removed before a fragment of it reached the file (an encoder slower than the camera
// holds the first one for seconds; here the camera delivers two frames and then none): the writer notices without
// waiting for another frame or fragment, and the recording ends with the cause. A stop that comes first names the
// cause too, never "no frame". A file made meanwhile under the recording's name is not the recording's: it is
// neither cut nor removed.
TEST(Recording, Mp4FolderRemovedBeforeItsFirstFragmentEndsWithItsCause) {
    const struct {
        VideoCodec format;
        bool stopAtOnce;  // the stop comes right after the removal
    } cases[] = {{vcH264, false}, {vcH265, false}, {vcH265, true}, {vcAV1, true}};
    QTemporaryDir dir;
    Rig rig(320, 128, vcH264);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.format) << (c.stopAtOnce ? " stopped at once" : " noticed"));
        const QString folder = dir.path() + QStringLiteral("/rec%1").arg(n++);
        const QString file = folder + "/g_001.mp4";
        rig.rp->setOutPath(folder);
        rig.rp->setFilePrefix("g");
        rig.setFormat(c.format);
        ASSERT_TRUE(rig.rp->startWriting());
        ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
        ASSERT_TRUE(rig.step(1));
        ASSERT_TRUE(rig.step(2));
        ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 2; }));
        ASSERT_TRUE(QDir(folder).removeRecursively());
        if (!c.stopAtOnce) {
            ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0)->writeFailed(); }))
                << "the removal is noticed with no frame to come";
            // The next frame finds the recording ended, with its cause.
            ASSERT_TRUE(rig.step(3));
            EXPECT_FALSE(rig.rp->isWriting());
        }
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile other(file);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("another file");
        other.close();
        rig.rp->stopWriting();
        EXPECT_EQ(rig.rp->recordingError().toStdString(),
                  "Recording stopped: cannot write " + file.toStdString() + ": No such file or directory");
        EXPECT_EQ(rig.rp->framesWritten(), 0u) << "the file went with its frames";
        EXPECT_EQ(readAll(file).toStdString(), "another file");
        QDir(folder).removeRecursively();
    }
}

// An AVI whose folder is removed and made again, with another file under the recording's name, before its next
// frame: that frame's write ends the recording with the cause, and the other file is neither cut back nor
// removed, at the failed write or at the stop.
TEST(Recording, AviFolderRemovedLeavesAFileOfTheSameNameAlone) {
    QTemporaryDir dir;
    Rig rig(320, 128, vcMJPG);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    const QString folder = dir.path() + QStringLiteral("/rec");
    const QString file = folder + "/a_001.avi";
    rig.rp->setOutPath(folder);
    rig.rp->setFilePrefix("a");
    ASSERT_TRUE(rig.rp->startWriting());
    ASSERT_TRUE(rig.step(1));
    ASSERT_TRUE(rig.step(2));
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 2; }));
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile other(file);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("another file");
    other.close();
    // The write of the next frame fails; the frame after it finds the recording ended.
    unsigned n = 3;
    ASSERT_TRUE(waitFor([&] { return !rig.step(n++) || !rig.rp->isWriting(); }));
    rig.rp->stopWriting();
    const std::string why = rig.rp->recordingError().toStdString();
    EXPECT_NE(why.find("Recording stopped: cannot write"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_EQ(QFileInfo(file).size(), qint64(12)) << "the other file keeps its size";
    EXPECT_TRUE(readAll(file).startsWith("another file"));
}

// Frames the recording never got (here a camera that pauses for a second) leave their time in the file: the
// MP4 lasts from the first frame's capture to the last one's plus one frame, not ten frame intervals.
TEST(Recording, Mp4StampsFollowCaptureTimesAcrossDroppedFrames) {
    QTemporaryDir dir;
    Rig rig(320, 128, vcH264);
    ASSERT_EQ(rig.init, 0) << rig.rp->processor()->getLastErrorDescription().toStdString();
    rig.camera->fps = 25.0f;
    rig.rp->setOutPath(dir.path());
    rig.rp->setFilePrefix("t");
    ASSERT_TRUE(rig.rp->startWriting());
    ASSERT_TRUE(waitFor([&] { return rig.rp->writer(0) != nullptr; }));
    const auto origin = std::chrono::steady_clock::now();
    double firstBefore = 0, firstAfter = 0, lastBefore = 0, lastAfter = 0;
    for (unsigned n = 1; n <= 10; ++n) {
        // A camera at 25 frames a second that delivers nothing for a second after its fifth frame.
        QThread::msleep(n == 6 ? 1000 : 45);
        const double before = secondsSince(origin);
        ASSERT_TRUE(rig.step(n));
        const double after = secondsSince(origin);
        if (n == 1) firstBefore = before, firstAfter = after;
        lastBefore = before, lastAfter = after;
    }
    ASSERT_TRUE(waitFor([&] { return rig.rp->framesWritten() >= 10; }));
    rig.rp->stopWriting();
    const auto files = numberedFiles(dir.path(), "t_", ".mp4");
    ASSERT_EQ(files.size(), 1u);
    const Probe p = probe(files.begin()->second);
    ASSERT_EQ(p.frames, 10);
    // Stamps sit on the 20 ms grid (twice the camera's rate) nearest to the capture times; the last frame lasts
    // a frame interval.
    EXPECT_EQ(p.rate, "50/1");
    const double frame = 0.04, step = 0.02, duration = mp4Duration(files.begin()->second);
    EXPECT_GE(duration - frame, lastBefore - firstAfter - step / 2 - 0.001) << duration;
    EXPECT_LE(duration - frame, lastAfter - firstBefore + step / 2 + 0.001) << duration;
}
