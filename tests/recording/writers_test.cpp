// writers_test.cpp - host frame buffers, the writer queue and pool, the file writer, MJPEG in AVI read back by FFmpeg
#include <gtest/gtest.h>

#include "recording/AsyncWriter.h"
#include "recording/HostBuffer.h"
#include "recording/MJPEGEncoder.h"
#include "recording_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstring>
#include <numeric>

using namespace rectest;

namespace {

// A writer whose tasks only count (and may wait for a gate), for the queue and pool cases.
class CountingWriter : public AsyncWriter {
public:
    CountingWriter() : AsyncWriter(-1, nullptr) {}
    ~CountingWriter() override { shutdown(); }
    void processTask(FileWriterTask* task) override { seen.push_back(task->size); }
    std::vector<int> seen;  // written on the writer thread, read after waitFinish
};

FileWriterTask* task(uint8_t* buffer, int size, const QString& name = QString()) {
    auto* t = new FileWriterTask;
    t->buffer = buffer;
    t->size = size;
    t->fileName = name;
    return t;
}

bool waitUntil(const std::function<bool()>& done, int ms = testsupport::kHangBoundMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(2);
    }
    return true;
}

}  // namespace

// ---- HostBuffer and memcpy2d ----

TEST(HostBuffer, PlanesFollowInitAndRelease) {
    HostBuffer b;
    EXPECT_TRUE(b.empty());
    b.init(100, 3);
    EXPECT_EQ(b.channels(), 3);
    EXPECT_TRUE(b.isEqual(100));
    for (int j = 0; j < 3; ++j) {
        ASSERT_NE(b.item(j), nullptr);
        EXPECT_EQ(b.mem[j].size(), 100u);
        EXPECT_EQ(std::accumulate(b.mem[j].begin(), b.mem[j].end(), 0), 0);
    }
    b.item(0)[5] = 7;
    b.init(50, 2);  // fewer planes, smaller: kept bytes stay
    EXPECT_EQ(b.channels(), 2);
    EXPECT_EQ(b.item(0)[5], 7);
    EXPECT_EQ(b.item(2), nullptr);
    EXPECT_EQ(b.item(-1), nullptr);
    b.init(80, 4);  // grown: new bytes zero
    EXPECT_EQ(b.channels(), 4);
    EXPECT_EQ(b.mem[0][79], 0);
    EXPECT_EQ(b.mem[3].size(), 80u);
    b.release();
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(b.isEqual(80));
}

TEST(HostBuffer, Memcpy2dPacksRowsAndReturnsTheLastRow) {
    std::vector<uint8_t> src(7 * 5);
    std::iota(src.begin(), src.end(), 1);
    std::vector<uint8_t> dst(5 * 5, 0xee);
    void* last = memcpy2d(dst.data(), 5, src.data(), 7, 4);
    EXPECT_EQ(last, dst.data() + 15);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) ASSERT_EQ(dst[r * 5 + c], src[r * 7 + c]);
    EXPECT_EQ(dst[20], 0xee);  // fifth row untouched
    EXPECT_EQ(memcpy2d(dst.data(), 5, src.data(), 7, 0), dst.data());
}

// ---- the writer queue and pool ----

TEST(AsyncWriterQueue, ThirtyThreeTasksQueueAndTheNextIsDropped) {
    CountingWriter w;
    w.initBuffers(64);
    w.setHold(true);
    std::vector<uint8_t> outside(64);
    for (int i = 0; i < 33; ++i) w.put(task(outside.data(), i));
    EXPECT_EQ(w.queued(), 33);
    EXPECT_EQ(w.dropped(), 0);
    w.put(task(outside.data(), 99));
    EXPECT_EQ(w.queued(), 33);
    EXPECT_EQ(w.dropped(), 1);
    EXPECT_EQ(w.droppedTotal(), 1);
    w.setHold(false);
    w.wake();
    w.waitFinish();
    ASSERT_EQ(w.seen.size(), 33u);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(w.seen[i], i);  // oldest first
}

TEST(AsyncWriterQueue, PoolHandsOutOnlyFreeBuffersRoundRobin) {
    CountingWriter w;
    EXPECT_EQ(w.getBuffer(), nullptr);  // no pool yet: nothing, not counted
    EXPECT_EQ(w.droppedTotal(), 0);
    w.initBuffers(256);
    std::vector<uint8_t*> got;
    for (int i = 0; i < 32; ++i) got.push_back(w.getBuffer());
    std::vector<uint8_t*> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 32);
    // Every buffer is held: the 33rd call finds none and counts a dropped frame.
    EXPECT_EQ(w.getBuffer(), nullptr);
    EXPECT_EQ(w.droppedTotal(), 1);
    // Once released, the 33rd hand-out is the first buffer again.
    for (uint8_t* b : got) w.releaseBuffer(b);
    EXPECT_EQ(w.getBuffer(), got[0]);
    EXPECT_EQ(w.getBuffer(), got[1]);
    // A buffer in a queued task stays held until the task is written.
    w.setHold(true);
    uint8_t* b = w.getBuffer();
    w.put(task(b, 1));
    w.releaseBuffer(got[0]);
    w.releaseBuffer(got[1]);
    for (int i = 0; i < 31; ++i) ASSERT_NE(w.getBuffer(), b);
    EXPECT_EQ(w.getBuffer(), nullptr);
    w.setHold(false);
    w.wake();
    w.waitFinish();
    EXPECT_EQ(w.getBuffer(), b);  // the written task gave it back
}

TEST(AsyncWriterQueue, PoolsOnlyGrow) {
    CountingWriter w;
    w.initBuffers(1000);
    EXPECT_EQ(w.bufferSize(), 1000u);
    w.initBuffers(10);
    EXPECT_EQ(w.bufferSize(), 1000u);
    w.initBuffers(4096);
    EXPECT_EQ(w.bufferSize(), 4096u);
    uint8_t* b = w.getBuffer();
    std::memset(b, 1, 4096);  // the whole block is there
}

TEST(AsyncWriterQueue, WaitFinishReturnsAtOnceWhenIdleAndAfterThreeSecondsWhenHeld) {
    CountingWriter w;
    QElapsedTimer t;
    t.start();
    w.waitFinish();
    EXPECT_LT(t.elapsed(), 1000);
    w.initBuffers(16);
    w.setHold(true);
    w.put(task(w.getBuffer(), 3));
    w.wake();
    t.restart();
    w.waitFinish();
    EXPECT_GE(t.elapsed(), 2900);
    EXPECT_TRUE(w.seen.empty());
    w.setHold(false);
    w.waitFinish();
    EXPECT_EQ(w.seen.size(), 1u);
}

TEST(AsyncWriterQueue, ProgressOnlyWithAnExpectedCount) {
    for (int expected : {-1, 4}) {
        CountingWriter w;
        std::vector<int> percents;
        QObject::connect(&w, &AsyncWriter::progress, [&](int p) { percents.push_back(p); });
        w.setMaxSize(expected);
        w.initBuffers(8);
        for (int i = 0; i < 4; ++i) w.put(task(w.getBuffer(), i));
        w.wake();
        w.waitFinish();
        if (expected < 0)
            EXPECT_TRUE(percents.empty());
        else
            EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
    }
}

TEST(AsyncWriterQueue, ThreadIsNamedAndStopEndsTheLoop) {
    AsyncFileWriter f;
    AsyncMJPEGWriter m;
    EXPECT_TRUE(waitUntil([&] { return f.isActive() && m.isActive(); }));
    EXPECT_EQ(f.thread()->objectName(), QStringLiteral("File Writer Thread"));
    EXPECT_EQ(m.thread()->objectName(), QStringLiteral("MJPEG Writer Thread"));
    f.stop();
    EXPECT_TRUE(waitUntil([&] { return !f.isActive(); }));
}

// ---- the file writer ----

TEST(AsyncFileWriter, WritesNewFilesIntoNewFoldersAndNeverReplacesOne) {
    QTemporaryDir dir;
    AsyncFileWriter w;
    w.initBuffers(100);
    const QString inNew = dir.path() + "/a/b/frame0.jpg";
    uint8_t* b = w.getBuffer();
    for (int i = 0; i < 100; ++i) b[i] = uint8_t(i);
    w.put(task(b, 60, inNew));
    // An existing file stays as it is; the task counts as dropped.
    const QString existing = dir.path() + "/old.jpg";
    {
        QFile f(existing);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    uint8_t* c = w.getBuffer();
    std::memset(c, 9, 100);
    w.put(task(c, 100, existing));
    // A size beyond the buffer is refused, not read past its end.
    w.put(task(w.getBuffer(), 101, dir.path() + "/big.jpg"));
    w.wake();
    w.waitFinish();
    QFile written(inNew);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    ASSERT_EQ(bytes.size(), 60);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(uint8_t(bytes[i]), i);
    QFile old(existing);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("keep"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/big.jpg"));
    EXPECT_EQ(w.droppedTotal(), 2);
}

// ---- MJPEG in AVI ----

namespace {

std::vector<uint8_t> stampedJpeg(int w, int h, unsigned stamp) {
    std::vector<uint8_t> img(size_t(w) * h);
    stampGray(img, w, h, stamp);
    return jpegOf(img, w, h, 1);
}

}  // namespace

TEST(MJPEGEncoder, FramesReadBackByFFmpegWithTheirTimeStamps) {
    struct Case {
        int w, h, fps, frames;
        lumoJpegFormat_t format;
    } const cases[] = {{160, 120, 25, 7, LUMO_420}, {200, 96, 30, 3, LUMO_444}, {136, 64, 0, 2, LUMO_422}};
    QTemporaryDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " fps " << c.fps);
        const QString file = dir.path() + QStringLiteral("/m_%1.avi").arg(n++);
        {
            MJPEGEncoder e(c.w, c.h, c.fps, c.format, file);
            ASSERT_GE(e.status(), 0);
            for (int i = 0; i < c.frames; ++i) {
                std::vector<uint8_t> j = stampedJpeg(c.w, c.h, 100 + i);
                ASSERT_TRUE(e.addJPEGFrame(j.data(), int(j.size())));
            }
            EXPECT_EQ(e.frameCount(), c.frames);
            e.close();
            std::vector<uint8_t> late = stampedJpeg(c.w, c.h, 1);
            EXPECT_FALSE(e.addJPEGFrame(late.data(), int(late.size())));
        }
        const Probe p = probe(file);
        EXPECT_EQ(p.codec, "mjpeg");
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.rate, std::to_string(c.fps < 1 ? 25 : c.fps) + "/1");
        EXPECT_EQ(p.frames, c.frames);
        ASSERT_EQ(p.pts.size(), size_t(c.frames));
        for (int i = 0; i < c.frames; ++i) {
            EXPECT_EQ(p.pts[i], i);
            EXPECT_TRUE(p.key[i]);
        }
        EXPECT_EQ(decodeErrors(file), "");
        const auto frames = decodeGrayFrames(file, c.w, c.h);
        ASSERT_EQ(frames.size(), size_t(c.frames));
        for (int i = 0; i < c.frames; ++i) EXPECT_EQ(readStampGray(frames[i].data(), c.w), unsigned(100 + i));
    }
}

TEST(MJPEGEncoder, EmptyFileIsDeletedAndMissingFolderFails) {
    QTemporaryDir dir;
    const QString empty = dir.path() + "/empty.avi";
    {
        MJPEGEncoder e(64, 64, 25, LUMO_420, empty);
        ASSERT_GE(e.status(), 0);
        EXPECT_TRUE(QFile::exists(empty));
        e.close();
        EXPECT_FALSE(QFile::exists(empty));
        e.close();  // a second close does nothing
    }
    MJPEGEncoder bad(64, 64, 25, LUMO_420, dir.path() + "/no/such/folder/x.avi");
    EXPECT_LT(bad.status(), 0);
    std::vector<uint8_t> j = stampedJpeg(64, 64, 1);
    EXPECT_FALSE(bad.addJPEGFrame(j.data(), int(j.size())));
    bad.close();
    EXPECT_FALSE(QDir(dir.path() + "/no").exists());
    // No picture, no frame.
    MJPEGEncoder e(64, 64, 25, LUMO_420, dir.path() + "/zero.avi");
    EXPECT_FALSE(e.addJPEGFrame(j.data(), 0));
    EXPECT_FALSE(e.addJPEGFrame(nullptr, 10));
    EXPECT_EQ(e.frameCount(), 0);
}

TEST(AsyncMJPEGWriter, RestartWritesQueuedFramesIntoTheOldFileFirst) {
    QTemporaryDir dir;
    const int w = 128, h = 64;
    AsyncMJPEGWriter m;
    EXPECT_FALSE(m.open(w, h, 25, LUMO_420, dir.path() + "/missing/x.avi"));
    ASSERT_TRUE(m.open(w, h, 25, LUMO_420, dir.path() + "/p_001.avi"));
    m.initBuffers(64 * 1024);
    auto queue = [&](unsigned stamp) {
        std::vector<uint8_t> j = stampedJpeg(w, h, stamp);
        uint8_t* b = m.getBuffer();
        std::memcpy(b, j.data(), j.size());
        m.put(task(b, int(j.size())));
    };
    m.setHold(true);
    for (unsigned s = 0; s < 4; ++s) queue(s);
    m.restart(dir.path() + "/p_002.avi");
    for (unsigned s = 4; s < 6; ++s) queue(s);
    m.setHold(false);
    m.waitFinish();
    EXPECT_FALSE(m.restartPending());
    m.close();
    const auto first = decodeGrayFrames(dir.path() + "/p_001.avi", w, h);
    const auto second = decodeGrayFrames(dir.path() + "/p_002.avi", w, h);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 2u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(readStampGray(first[i].data(), w), i);
    for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(readStampGray(second[i].data(), w), 4 + i);
    EXPECT_EQ(m.droppedTotal(), 0);
    // After close a frame is refused and counted.
    queue(9);
    m.wake();
    m.waitFinish();
    EXPECT_EQ(m.droppedTotal(), 1);
}

TEST(AsyncMJPEGWriter, RestartIntoAMissingFolderStaysPending) {
    QTemporaryDir dir;
    AsyncMJPEGWriter m;
    ASSERT_TRUE(m.open(64, 64, 25, LUMO_420, dir.path() + "/a_001.avi"));
    m.restart(dir.path() + "/later/a_002.avi");
    m.waitFinish();
    EXPECT_TRUE(m.restartPending());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/later"));
    m.initBuffers(32 * 1024);
    std::vector<uint8_t> j = stampedJpeg(64, 64, 5);
    uint8_t* b = m.getBuffer();
    std::memcpy(b, j.data(), j.size());
    m.put(task(b, int(j.size())));
    m.wake();
    m.waitFinish();
    EXPECT_FALSE(m.restartPending());
    m.close();
    EXPECT_EQ(probe(dir.path() + "/later/a_002.avi").frames, 1);
    EXPECT_FALSE(QFile::exists(dir.path() + "/a_001.avi"));  // no frame: deleted at the switch
}
