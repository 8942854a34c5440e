// AsyncWriter.cpp - the writer thread loop, the task queue and the buffer pool; file and MJPEG writers
#include "AsyncWriter.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr int kWaitMs = 3000;
}  // namespace

AsyncWriter::AsyncWriter(int maxSize, QObject* parent) : QObject(parent), mMaxSize(maxSize) {
    mWriterThread.setObjectName(QStringLiteral("File Writer Thread"));
    moveToThread(&mWriterThread);
    mWriterThread.start(QThread::InheritPriority);
    start();
}

AsyncWriter::~AsyncWriter() { shutdown(); }

void AsyncWriter::shutdown() {
    if (mShutDown) return;
    mShutDown = true;
    stop();
    clear();
    mWriterThread.quit();
    if (!mWriterThread.wait(kWaitMs)) {
        // A thread still inside a write cannot be left behind with this object gone.
        qDebug("%s timeout", qPrintable(mWriterThread.objectName()));
        mWriterThread.wait();
    }
}

void AsyncWriter::restart(const QString&) {}

void AsyncWriter::restartAsync() {}

void AsyncWriter::start() {
    QTimer::singleShot(0, this, [this] { run(); });
}

void AsyncWriter::run() {
    if (mActive.exchange(true)) return;
    // The counters start at zero with the writer and are not reset here: this loop starts on the
    // writer thread some time after the constructor returns, and frames the producer dropped in
    // between must stay counted.
    QMutexLocker lock(&mQueueMutex);
    while (!mStop) {
        while (!mStop && !mRestartNew && (mQueue.isEmpty() || mHold)) mWorkCond.wait(&mQueueMutex);
        if (mStop) break;
        mRestartNew = false;
        bool tried = false;
        auto restartHere = [&] {
            tried = true;
            mInTask = true;
            lock.unlock();
            restartAsync();
            qDebug("Done");
            lock.relock();
            mInTask = false;
        };
        for (;;) {
            // Tasks queued before the restart request belong to the old file.
            if (mRestart && mRestartAt <= 0 && !tried) restartHere();
            if (mStop || mHold || mQueue.isEmpty()) break;
            FileWriterTask* task = mQueue.takeFirst();
            if (mRestartAt > 0) --mRestartAt;
            mInTask = true;
            lock.unlock();
            processTask(task);
            const int n = ++mProcessed;
            if (mMaxSize > 0 && mMaxSize >= n) emit progress(n * 100 / mMaxSize);
            freeTask(task);
            lock.relock();
            mInTask = false;
        }
        if (mRestart && mRestartAt <= 0 && !tried && !mStop) restartHere();
        mDoneCond.wakeAll();
    }
    mActive = false;
    mDoneCond.wakeAll();
}

void AsyncWriter::freeTask(FileWriterTask* task) {
    releaseBuffer(task->buffer);
    delete task;
}

uint8_t* AsyncWriter::getBuffer() {
    QMutexLocker lock(&mPoolMutex);
    const size_t n = mPool.size();
    if (n == 0 || mBufferSize == 0) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        const size_t index = (mNextBuffer + i) % n;
        if (!mBusy[index]) {
            mBusy[index] = true;
            mNextBuffer = static_cast<unsigned>((index + 1) % n);
            return mPool[index].get();
        }
    }
    lock.unlock();
    countDropped();
    return nullptr;
}

void AsyncWriter::releaseBuffer(uint8_t* buffer) {
    if (buffer == nullptr) return;
    QMutexLocker lock(&mPoolMutex);
    for (size_t i = 0; i < mPool.size(); ++i)
        if (mPool[i].get() == buffer) {
            mBusy[i] = false;
            return;
        }
}

void AsyncWriter::initBuffers(unsigned size) {
    QMutexLocker lock(&mPoolMutex);
    if (mBufferSize >= size) return;
    if (mPool.empty()) {
        mPool.resize(static_cast<size_t>(mPoolSize));
        mBusy.assign(static_cast<size_t>(mPoolSize), false);
    }
    LumoAllocator allocator;
    for (auto& holder : mPool) holder.reset(static_cast<uint8_t*>(allocator.allocate(size)));
    mBufferSize = size;
}

void AsyncWriter::put(FileWriterTask* task) {
    if (task == nullptr) return;
    QMutexLocker lock(&mQueueMutex);
    if (mQueue.size() > mPoolSize) {
        lock.unlock();
        freeTask(task);
        countDropped();
        return;
    }
    mQueue.append(task);
}

void AsyncWriter::wake() {
    QMutexLocker lock(&mQueueMutex);
    mWorkCond.wakeAll();
}

void AsyncWriter::writeFailure(const QString& text) {
    {
        QMutexLocker lock(&mWriteErrorMutex);
        if (mWriteFailed.load()) return;
        mWriteError = text;
        mWriteFailed = true;
    }
    qDebug("Error writing %s; the recording takes no more frames", qPrintable(text));
}

QString AsyncWriter::writeError() const {
    QMutexLocker lock(&mWriteErrorMutex);
    return mWriteError;
}

void AsyncWriter::countDropped() {
    ++mDropped;
    ++mDroppedTotal;
}

void AsyncWriter::waitFinish() {
    QElapsedTimer timer;
    timer.start();
    QMutexLocker lock(&mQueueMutex);
    while (!mStop && (!mQueue.isEmpty() || mInTask || mRestartNew)) {
        const qint64 left = kWaitMs - timer.elapsed();
        if (left <= 0) break;
        mDoneCond.wait(&mQueueMutex, static_cast<unsigned long>(left));
    }
}

void AsyncWriter::stop() {
    QMutexLocker lock(&mQueueMutex);
    mStop = true;
    mWorkCond.wakeAll();
}

void AsyncWriter::clear() {
    QMutexLocker clearLock(&mClearMutex);
    QList<FileWriterTask*> tasks;
    {
        QMutexLocker lock(&mQueueMutex);
        tasks.swap(mQueue);
        mRestartAt = 0;
    }
    for (FileWriterTask* task : tasks) freeTask(task);
}

void AsyncWriter::setMaxSize(int n) {
    if (n > 0) {
        mMaxSize = n;
        mProcessed = 0;
    }
}

void AsyncWriter::setHold(bool hold) {
    QMutexLocker lock(&mQueueMutex);
    mHold = hold;
    mWorkCond.wakeAll();
}

int AsyncWriter::queued() {
    QMutexLocker lock(&mQueueMutex);
    return mQueue.size();
}

QString AsyncWriter::fileName() {
    QMutexLocker lock(&mQueueMutex);
    return mFileName;
}

// ---- AsyncFileWriter ----

AsyncFileWriter::AsyncFileWriter(int maxSize, QObject* parent) : AsyncWriter(maxSize, parent) {
    setThreadName(QStringLiteral("File Writer Thread"));
}

AsyncFileWriter::~AsyncFileWriter() { shutdown(); }

namespace {

// How often a file's folder is made again when it goes between its check and the file's creation.
constexpr int kFolderAttempts = 5;

// Creates `folder` with its missing parents; 0 or the error number of the step that failed.
int makeFolder(const QByteArray& folder) {
    struct stat st {};
    if (::stat(folder.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const int slash = folder.lastIndexOf('/');
    if (slash > 0) {
        const int parent = makeFolder(folder.left(slash));
        if (parent != 0) return parent;
    }
    if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Writes `size` bytes to `fd` whole; 0 or the error number of the write that failed.
int writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

QString reason(int error) { return QString::fromLocal8Bit(strerror(error)); }

}  // namespace

void AsyncFileWriter::processTask(FileWriterTask* task) {
    // After a failed write no file is begun: the recording ends.
    if (task->buffer == nullptr || task->size < 0 || static_cast<unsigned>(task->size) > mBufferSize ||
        mWriteFailed.load()) {
        countDropped();
        return;
    }
    // A folder removed during the recording is made again, also when it goes between its check and the file's
    // creation (a few times at most); one that cannot be made ends the recording with the system's reason, as
    // does a file that cannot be made or written (a full disk).
    const QByteArray name = QFile::encodeName(task->fileName);
    const QByteArray folder = QFile::encodeName(QFileInfo(task->fileName).path());
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        if (const int error = makeFolder(folder)) {
            writeFailure(QStringLiteral("%1: %2").arg(QFile::decodeName(folder), reason(error)));
            countDropped();
            return;
        }
        // A recording never replaces a file that is already there.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        const int error = errno;
        if (error == ENOENT && attempt < kFolderAttempts) continue;
        if (error != EEXIST) writeFailure(QStringLiteral("%1: %2").arg(task->fileName, reason(error)));
        countDropped();
        return;
    }
    int error = writeAll(fd, task->buffer, static_cast<size_t>(task->size));
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        // A file cut short is no frame: it goes, and the recording ends with the files before it.
        writeFailure(QStringLiteral("%1: %2").arg(task->fileName, reason(error)));
        ::unlink(name.constData());
        countDropped();
        return;
    }
    ++mWrittenTotal;
}

// ---- AsyncMJPEGWriter ----

AsyncMJPEGWriter::AsyncMJPEGWriter(int maxSize, QObject* parent) : AsyncWriter(maxSize, parent) {
    setThreadName(QStringLiteral("MJPEG Writer Thread"));
}

AsyncMJPEGWriter::~AsyncMJPEGWriter() {
    shutdown();
    QMutexLocker lock(&mEncoderMutex);
    delete mEncoder;
    mEncoder = nullptr;
}

bool AsyncMJPEGWriter::open(int width, int height, int fps, lumoJpegFormat_t format, const QString& fileName) {
    if (!QDir(QFileInfo(fileName).path()).exists()) return false;
    QMutexLocker lock(&mEncoderMutex);
    if (mEncoder != nullptr) mEncoder->close();
    mWidth = width;
    mHeight = height;
    mFps = fps;
    mJpegFormat = format;
    {
        QMutexLocker queueLock(&mQueueMutex);
        mFileName = fileName;
    }
    delete mEncoder;
    mEncoder = new MJPEGEncoder(width, height, fps, format, fileName);
    mTotal = 0;
    return mEncoder->status() >= 0;
}

void AsyncMJPEGWriter::restart(const QString& fileName) {
    QMutexLocker lock(&mQueueMutex);
    mFileName = fileName;
    mRestart = true;
    mRestartAt = mQueue.size();
    mRestartNew = true;
    mWorkCond.wakeAll();
}

void AsyncMJPEGWriter::close() {
    QMutexLocker lock(&mEncoderMutex);
    if (mEncoder != nullptr) mEncoder->close();
}

void AsyncMJPEGWriter::processTask(FileWriterTask* task) {
    QMutexLocker lock(&mEncoderMutex);
    if (mEncoder != nullptr && task->size > 0 && static_cast<unsigned>(task->size) <= mBufferSize &&
        !mWriteFailed.load() && mEncoder->addJPEGFrame(task->buffer, task->size)) {
        mTotal += task->size;
        ++mWrittenTotal;
        return;
    }
    countDropped();
    if (mEncoder != nullptr && mEncoder->writeFailed())
        writeFailure(QStringLiteral("%1: %2").arg(mEncoder->fileName(), mEncoder->writeError()));
}

void AsyncMJPEGWriter::restartAsync() {
    const QString name = fileName();
    if (!QDir(QFileInfo(name).path()).exists()) return;
    QMutexLocker lock(&mEncoderMutex);
    if (mEncoder != nullptr) mEncoder->close();
    delete mEncoder;
    mEncoder = new MJPEGEncoder(mWidth, mHeight, mFps, mJpegFormat, name);
    mRestart = false;
    mProcessed = 0;
    mDropped = 0;
    mTotal = 0;
}

int AsyncMJPEGWriter::frameCount() {
    QMutexLocker lock(&mEncoderMutex);
    return mEncoder != nullptr ? mEncoder->frameCount() : 0;
}
