// avfilewriter.h - the MP4 writer: H.264/H.265 frames from the hardware encoder muxed into one MP4 file per
// recording on the writer's "FrameThread"; the FFmpeg option string parser, log sink and hardware-device holder
#pragma once

#include "recording/AsyncWriter.h"
#include "recording/HostBuffer.h"

#include <lumoSDK.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
class v4l2Encoder;

// Holder of one FFmpeg hardware device context (CUDA); empty until init succeeds.
class HWDevice {
public:
    HWDevice() = default;
    ~HWDevice();
    HWDevice(const HWDevice&) = delete;
    HWDevice& operator=(const HWDevice&) = delete;

    // Creates a CUDA device context unless one is held; true when one is held afterwards.
    bool init();
    // Unreferences the held context.
    void release();
    AVBufferRef* device() const { return mDevice; }

private:
    AVBufferRef* mDevice = nullptr;
};

class AVFileWriter : public AsyncWriter {
    Q_OBJECT
public:
    enum EncoderType : int32_t { H264 = 0, H265 = 1, AV1 = 2 };

    struct Params {
        int32_t width = 1920;
        int32_t height = 1080;
        int32_t bitrate = 10000000;  // bit/s
        int32_t fps = 25;  // time-stamp step and encoder rate; below 1 taken as 25
        EncoderType encoder = H264;
        QString fileName;  // full path of the MP4 file
        QString ffmpegCmd;  // option string: blank-separated "-key value" pairs
    };

    explicit AVFileWriter(QObject* parent = nullptr);
    ~AVFileWriter() override;

    void setEncodeNv12Fun(std::function<void(unsigned char*, int)> fun);
    // The frame callback: gets three lumoChannelDescription_t records (as a byte pointer) and 8; copies the
    // oldest frame into the planes they describe, or sets record 0's pitch to 0 when it has none.
    void setEncodeYUV420Fun(std::function<void(unsigned char*, int)> fun);
    void setEndWriteFrame(std::function<void()> fun);
    // Called by the frame callback for the frame it hands over: its capture time in microseconds (any clock, the
    // same for every frame). Frames are stamped from these times, the first frame of a file at 0, so frames
    // dropped before the writer leave their gap in the file; frames without one are stamped 1000000 / fps apart.
    // Stamps lie on a grid of stampRate() steps a second (a multiple of the frame rate, at least 31): capture times
    // closer than one step apart are a step apart in the file, so stamps always increase, and players reading
    // the file at its stated rate (the grid's) see every frame at its own time.
    void setFrameTime(int64_t microseconds) { mFrameTime = microseconds; }

    // Opens a new file (closing the current one); false with lastError() set when it cannot.
    bool open(const Params& params);
    // Describes the Y, U and V planes the frame callback fills (each w wide with rows w bytes apart; U and V h/2
    // rows) and sizes the writer's own planes; 0.
    int getFrameSizes(lumoChannelDescription_t* planes);
    // Ends the recording after the frame in hand: the frames the encoder still holds reach the file (or are
    // counted as dropped when it cannot hand them back), then the trailer; frames the source still holds stay
    // there. A file that got no frame is deleted. Safe when nothing is open.
    void close();

    void restart(const QString& fileName) override;
    void processTask(FileWriterTask* task) override;
    void restartAsync() override;

    // Closes and opens again with another file name; false without an open file.
    bool newopen(const QString& fileName);
    // Bytes per sample of the stream's frames.
    int depth() const;

    QString lastError() const { return mLastError; }
    bool isError() const { return mIsError; }
    bool isOpened() const { return mOpened.load(); }
    const Params& params() const { return mParams; }
    // Milliseconds spent on the last frame (or on the last attempt to get one).
    double encodeTimeMs() const { return mEncodeTimeMs.load(); }
    float writeFps() const { return mWriteFps.load(); }
    // A write into the file failed (disk full, file size limit, I/O error): the file was cut back to its last
    // complete fragment, which stays readable, and the writer takes no more frames. A file deleted while it is
    // written (its folder removed) fails so at the next frame or within a tenth of a second without one.
    // (writeFailed() tells it.) The reason of the failed write ("No space left on device"); empty before one.
    QString writeError() const override;
    // Frames in the fragments that reached the file (all of them once a file closed normally).
    int64_t framesInFile() const { return mFramesConfirmed.load(); }
    // Frames of the current or last file: taken from the source, and of those the ones that got no packet, by
    // cause ("the encoder handed back no packet (Resource temporarily unavailable)", ...). Every frame taken
    // ends in the file or among the dropped ones once the file is closed.
    int64_t framesTaken() const { return mFramesTaken.load(); }
    std::map<QString, int> dropCauses() const;
    // Steps a second of the stamp grid of the current or last file.
    int stampRate() const { return mStampRate; }

    static HWDevice mHwDevice;

private:
    bool addInternalFrame();
    void doEncodeFrame();
    int encodeWriteFrame(AVFrame* frame, int* gotPacket);
    int encodeWriteFrame(uint8_t* data, int width, int height);
    int sendPkt(AVPacket* packet);
    int write_pkt(AVPacket* packet, int keepStamp);
    // Writes a packet whose duration is known into the current fragment (ending it first when due).
    int emitPacket(AVPacket* packet);
    // Writes the packet waiting for its successor, as the file's last.
    int emitHeldPacket();
    // Ends the current fragment and makes it reach the file; false (the write failure recorded) when it did not.
    bool flushFragment();
    // Records the first failed write, logs it once and cuts the file back to its last complete fragment.
    void writeFailure(int code);
    // A file deleted while it is written (its folder removed) is a failed write at once: the fragment being
    // gathered may be many frames from the file, and at a slow encoder's pace many seconds.
    void checkFileInPlace();
    // The stamp of the frame just taken, in units of 1 / mTimeBaseDen seconds.
    int64_t nextStamp();
    // One frame to the hardware encoder; the packets it hands back go to the file.
    void encodeHardware(std::unique_lock<std::mutex>& planes, int64_t stamp);
    // Takes the packets of the frames the hardware encoder owes, oldest first, until it has none ready. At close
    // (`last`) the frames it cannot hand back are counted as dropped.
    void collectHardwarePackets(bool last);
    // The libavcodec encoder (AV1): one frame, or the end of the stream (null); its packets go to the file.
    void encodeSoftware(AVFrame* frame, int64_t stamp);
    // `frames` taken frames get no packet; the first of each cause in a file is logged.
    void dropFrames(int frames, const QString& cause);
    void closeLocked();

    QString mLastError;
    bool mIsError = false;
    Params mParams;
    int64_t mPts = 0;  // presentation time of the next frame in microseconds; 0 at each open
    std::atomic<bool> mOpened{false};
    std::function<void(unsigned char*, int)> mEncodeNv12Fun;
    std::function<void(unsigned char*, int)> mEncodeYUV420Fun;
    std::function<void()> mEndWriteFrame;
    std::atomic<float> mWriteFps{0};
    int32_t mCodecId = 0;
    int32_t mPixFmt = 0;
    AVFormatContext* mFormatCtx = nullptr;
    AVStream* mStream = nullptr;
    AVCodecContext* mCodecCtx = nullptr;
    const AVCodec* mCodec = nullptr;
    std::shared_ptr<std::thread> mFrameThread;
    HostBuffer mFrameBuffer;
    std::vector<uint8_t> mEncodedData;
    v4l2Encoder* mHwEncoder = nullptr;
    // Stamps of the frames queued to the hardware encoder whose packets have not come back yet, oldest
    // first: a packet that comes late still carries its own frame's stamp.
    std::deque<int64_t> mHwPending;
    int64_t mSwPending = 0;  // frames the libavcodec encoder took and has not handed back yet
    std::mutex mMutex;  // close and processTask
    std::atomic<bool> mStop{false};  // the FrameThread ends
    std::atomic<double> mEncodeTimeMs{0};

    std::recursive_mutex mLifeMutex;  // open, close and restarts from the caller's and the writer's thread
    std::mutex mFrameMutex;  // the host planes between getFrameSizes and the FrameThread
    bool mPlanesSized = false;
    lumoChannelDescription_t mPlanes[3] = {};
    std::atomic<int64_t> mFramesTaken{0};  // frames of this file taken from the source
    int64_t mPacketsInFile = 0;  // packets the muxer took into the open file
    QString mOpenFile;  // the file the muxer writes
    int64_t mFrameTime = -1;  // capture time of the frame the callback handed over; -1 without one
    int mStampRate = 60;  // steps a second of the stamp grid
    int mFrameSteps = 1;  // steps of the grid per frame interval
    int mTimeBaseDen = 60000;  // the stamps count 1 / mTimeBaseDen seconds: a thousandth of a step
    int64_t mAnchorTime = -1;  // capture time of the file's first frame with one, and its step
    int64_t mAnchorStep = 0;
    int64_t mLastStep = -1;  // step of the file's last frame
    int64_t mFragmentStart = 0;  // stamp of the current fragment's first packet
    int64_t mPacketsInFragment = 0;  // packets of the fragment not yet in the file
    int64_t mGoodSize = 0;  // bytes of the file up to its last complete fragment
    std::atomic<int64_t> mFramesConfirmed{0};
    int mWriteError = 0;
    // The open file was deleted: its name may since name another file, which is not cut back or removed.
    bool mFileGone = false;
    mutable std::mutex mErrorMutex;  // mWriteErrorText, mDropCauses
    QString mWriteErrorText;
    std::map<QString, int> mDropCauses;
    AVPacket* mPacket = nullptr;
    AVPacket* mHeld = nullptr;  // the last packet given, waiting for the next one
    bool mHeldPacket = false;
    int64_t mPacketsGiven = 0;  // packets handed to write_pkt for the open file
    AVFrame* mAvFrame = nullptr;  // AV1: the host planes as the encoder's input frame
    QList<QByteArray> mTaskList;
};

// Parses an option string of blank-separated "-key value" pairs into `dict` and `map`. The value of "vcodec" sets
// `type` ("h264_nvenc" 0, "hevc_nvenc" 1, "av1_nvenc" 2; -1 when absent) and goes into neither; keys outside the
// encoder options the recording accepts are dropped with one log line. False for an unknown "vcodec" value.
bool set_dict_params(const QString& optionString, AVDictionary** dict, AVFileWriter::EncoderType& type,
                     QMap<QString, QString>& map);

// Why the option string cannot be used by the encoder a recording of encoder type `type` would open (a "vcodec"
// in the string wins): an unknown "vcodec", or an option or value that encoder refuses or does not know; empty
// when it can. The check opens that encoder on a small frame with the options, as a recording would.
QString encoderOptionsError(const QString& optionString, AVFileWriter::EncoderType type);

// The most B-frames every encoder of the program takes (the hardware encoder, libx264 and libx265).
constexpr int kMaxBFrames = 16;

// FFmpeg log callback: "<level name>: <message>" into fsLog (opened as fsLogFileName when closed).
void log_callback(void* context, int level, const char* format, va_list arguments);
// Opens a time-stamped FFmpeg log file in the working folder and installs log_callback; once per process.
void set_log_callback();

extern QFile fsLog;
extern QString fsLogFileName;
