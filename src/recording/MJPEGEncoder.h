// MJPEGEncoder.h - ready JPEG pictures muxed as the frames of one MJPEG stream in an AVI file (libavformat)
#pragma once

#include <lumoSDK.h>

#include <QMutex>
#include <QString>

#include <cstdint>

struct AVFormatContext;
struct AVCodecContext;

// One object is one file. Nothing is encoded: each picture becomes one key-frame packet; frame n
// has the time stamp n in the stream's time base 1/fps. A negative status (a failed open, or
// after close) makes every call a no-op.
class MJPEGEncoder {
public:
    MJPEGEncoder(int width, int height, int fps, lumoJpegFormat_t format, const QString& fileName);
    ~MJPEGEncoder();
    MJPEGEncoder(const MJPEGEncoder&) = delete;
    MJPEGEncoder& operator=(const MJPEGEncoder&) = delete;

    // Appends one JPEG picture; false when the file is not open, the size is not positive or the
    // muxer refuses the packet (logged). The muxer copies what it keeps.
    bool addJPEGFrame(unsigned char* data, int size);
    // Writes the trailer and closes the file; a file that got no frame is deleted.
    void close();

    int status() const { return mStatus; }
    // A frame did not reach the file (disk full, file size limit): the file keeps the frames before it, and
    // takes no more.
    bool writeFailed() const { return mWriteFailed; }
    QString writeError() const { return mWriteError; }
    int frameCount() const { return mFrameCount; }
    const QString& fileName() const { return mFileName; }

private:
    AVFormatContext* mFormatCtx = nullptr;
    AVCodecContext* mCodecCtx = nullptr;
    int32_t mFrameCount = 0;
    int32_t mStatus = 0;
    QString mFileName;
    int64_t mGoodSize = 0;  // bytes of the file up to its last complete frame
    bool mWriteFailed = false;
    // The file was deleted (its folder removed): its name is no longer the recording's, so nothing under it is
    // cut back or removed.
    bool mFileGone = false;
    QString mWriteError;
    QMutex mMutex;
};
