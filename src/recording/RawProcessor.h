// RawProcessor.h - the processing thread of one camera ("CUDA Thread"): newest frame through the GPU pipeline, auto exposure, recording
#pragma once

#include "AsyncWriter.h"
#include "HostBuffer.h"

#include "processing/CUDAProcessorBase.h"
#include "processing/CUDAProcessorOptions.h"
#include "camera/FrameProcessor.h"
#include "camera/GPUCameraBase.h"

#include <QColor>
#include <QDateTime>
#include <QMutex>
#include <QPoint>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

class AEAGCalculator;
class dng_ext_color_spec;
class RTSPStreamerServer;
class AVFileWriter;
struct Buffer;

// The ring of host frames between the processing thread and the MP4 writer's frame thread.
struct HostFrameRing {
    std::vector<HostBuffer> buffers;  // the slots ("slots" is a Qt keyword)
    std::vector<int64_t> times;  // capture time of each slot's frame, microseconds
    std::atomic<int> read{-1};
    std::atomic<int> write{-1};
    size_t planeSize = 0;
    int planes = 0;
};

class RawProcessor : public QObject, public FrameProcessor {
    Q_OBJECT
public:
    explicit RawProcessor(QSharedPointer<GPUCameraBase> camera);
    ~RawProcessor() override;

    // Builds the GPU chain with the current options; the processor's status (7 without one).
    int init();
    // Queues the loop on "CUDA Thread" (nothing while it runs, or without camera or processor).
    void start();
    // Ends the loop (at its next wake-up) and the writers' threads.
    void stop();
    // Camera threads: a frame was published.
    void wake() override;
    CalibrationState calibrationState() const override;

    // Starts a recording of the current output format into outPath with filePrefix; false,
    // with the reason in recordingError(), when it cannot start. Waits for what the recording
    // control thread has in hand first.
    bool startWriting();
    // Ends the recording and closes its files before it returns.
    void stopWriting();
    // The same for the control server's event loop, which never waits on an encoder: what a
    // request can refuse at once (no camera, no folder, options the encoder refuses) is checked
    // here (false, with the reason in recordingError()); opening the files and encoders, and
    // draining and closing them, run on the recording control thread in the order asked.
    // isWriting() follows the requests at once.
    bool requestStartWriting();
    void requestStopWriting();
    // Waits until the recording control thread has done what was asked of it.
    void waitRecordingControl();
    // Runs `job` on the recording control thread after what was asked of it before.
    void postRecordingControl(std::function<void()> job);
    // One attempt of the preparation thread to open the MP4 writer.
    bool startFileWriting();
    // Creates and opens the MP4 writer (null when it cannot be opened).
    AsyncWriter* getAVWriter(const QString& fileName);
    // The MP4 writer's frame callback: the oldest ring frame into the three plane records at
    // `planes`, or record 0's pitch set to 0 when there is none.
    void encodeNV12(unsigned char* planes, int bits);
    // Copies the options under the processor's processing mutex (nothing without a processor).
    void updateOptions(const CUDAProcessorOptions& options);

    // The MP4 ring: 20 slots of `planes` planes of `planeSize` bytes, emptied.
    void rebuildRing(size_t planeSize, int planes = 3);
    // One processed frame into the ring (processing thread); false when it was not recorded.
    bool ringPush();
    // Plane layout of one ring frame (set from the MP4 writer's frame sizes).
    void setRingPlanes(const lumoChannelDescription_t* planes);
    const HostFrameRing& ring() const { return mRing; }

    // The recording folder; a path with a URL scheme is refused (logged, the folder stays as it was): recordings
    // go to local files only.
    bool setOutPath(const QString& path);
    void setFilePrefix(const QString& prefix) { mFilePrefix = prefix; }
    const QString& outPath() const { return mOutPath; }
    const QString& filePrefix() const { return mFilePrefix; }
    // Size at which an MJPEG recording switches to its next piece.
    void setPieceLimit(int64_t bytes) { mPieceLimit = bytes; }

    // Recording, or asked to and not yet open; false from a stop request on.
    bool isWriting() const {
        return !mStopAsked.load() && (mStartsDone.load() < mStartsAsked.load() || mWriting.load());
    }
    // The frame loop runs now (snapshots come from it).
    bool isRunning() const { return mRunning.load(); }
    // The frame loop runs or a start() is on its way to the loop's thread: what a caller that stops the loop
    // for a change asks to know whether to start it again.
    bool isStarted() const { return mStarted.load(); }
    VideoCodec recordingFormat() const { return mRecFormat; }
    uint32_t framesWritten() const { return mFramesWritten.load(); }
    int64_t startFrameId() const { return mStartFrameId.load(); }
    // Frames of the current recording that reached (or are on their way to) its files: those written, less those
    // an MP4 writer took and its encoder gave no packet for.
    uint32_t framesRecorded();
    float avgFps() const { return mAvgFps; }
    int piece() const { return mPiece; }
    QString recordingError() const;
    // Records why a recording did not start (a refused request, say) until the next start; logged.
    void setRecordingError(const QString& text);
    // Why the last RTSP start failed; empty once a server started.
    QString rtspError() const;
    // Frames the writers refused in the current recording.
    int framesDropped();
    AsyncWriter* writer(int index);
    QSharedPointer<CUDAProcessorBase> processor() const { return mProcessor; }
    AEAGCalculator* aeag() const { return mAeag; }
    // Frames the loop has run through the pipeline.
    uint64_t framesProcessed() const { return mFramesProcessed.load(); }
    float acqTime() const { return mAcqTime; }

    // ---- RTSP streaming ----
    // Creates, opens and starts a new RTSP server for the current frame size and output format; an open failure
    // keeps the running server and emits error("Error open the rtsp server: ...").
    void setRtspServer(const QString& url);
    // Restarts streaming at the stored URL (with a camera).
    void startRtspServer();
    // Ends the server, its threads and sessions.
    void stopRtspServer();
    QString url() const { return mRtspUrl; }
    bool isStartedRtsp();
    bool isConnectedRtspClient();
    RTSPStreamerServer* rtspServer() { return mRtsp; }
    // Why an encoder option string cannot be used by MP4 recordings in `format` (H.264 for a format that is no
    // MP4 one; a "vcodec" in the string wins); empty when it can.
    static QString encoderOptionsError(const QString& optionString, VideoCodec format);
    // Codec of the RTSP server for an output format: 0 H.264, 1 H.265, 2 MJPEG.
    static int rtspCodec(VideoCodec format);
    // The server's frame callbacks (pacing thread).
    void rtspJpeg(int width, int height, int channels, Buffer& out);
    void rtspNv12(unsigned char* dst, int);
    void rtspYuv420(unsigned char* planes, int bits);

    // ---- statistics and frame queries ----
    // The GPU processor's statistics with the recording's "procFrames", "droppedFrames", "encoding", "acqTime".
    std::map<QString, float> getStats();
    int getLastError();
    QString getLastErrorDescription();
    // Sizes of the camera's newest frame and, with `dst`, a host copy of it; false before the first frame.
    bool exportRawFrame(void* dst, unsigned& width, unsigned& height, unsigned& pitch);
    // Mean raw colour of the 8 x 8 window at p (even coordinates, at least 4 from the edges); white without a
    // frame, invalid for an unknown Bayer pattern.
    QColor getAvgRawColor(QPoint p);
    void getDefWB(float& r, float& g, float& b, float& temperature, float& tint);
    void setShowVideo(bool on);
    bool showVideo() const { return mShowVideo; }
    // The recording's side file "<folder>/<prefix>.json".
    void writeJSON();
    const CUDAProcessorOptions& options() const { return mOptions; }

signals:
    void finished();
    void error();
    void error(const QString& text);
    void writeStoped();

public slots:
    void startWorking();

private:
    void recordFrame(const GPUImage<unsigned char>& frame);
    void recordJpeg(AsyncWriter* w, int quality);
    void recordPgm(AsyncWriter* w, bool linear, unsigned bits);
    void handOver(AsyncWriter* w, uint8_t* buffer, int size, const QString& name);
    bool bufferFor(AsyncWriter* w, uint8_t*& buffer);
    QString fileName(const char* suffix) const;
    QString pieceName(int piece, const char* suffix) const;
    void setRtspError(const QString& text);
    // Empties the MP4 ring; the frames it held.
    int ringDrop();
    // The causes of the frames an MP4 writer dropped, for a status line.
    static QString droppedSummary(const AVFileWriter& writer);
    // Ends the recording after its writer failed to write (processing thread, under mRecMutex).
    void endOnWriteFailure(AsyncWriter* writer);
    void deleteWriters();
    void prepLoop();
    // What a recording is started with, taken when it is asked for.
    struct RecordingRequest {
        CUDAProcessorOptions options;
        QString path;
        QString prefix;
    };
    RecordingRequest recordingRequest() const;
    // The checks a start makes at once; false with the reason set.
    bool checkRecording(const RecordingRequest& request);
    // Opens the writers of a recording (recording control thread, or a caller of startWriting).
    bool openRecording(const RecordingRequest& request);
    // Drains and closes the writers of the recording that `wasWriting`, stopped at `stopTime`.
    void closeRecording(bool wasWriting, const QDateTime& stopTime);
    void recordingControlLoop();
    static int firstFreeNumber(const QString& folder, const QString& prefix, const QString& suffix, bool piece);

    float mAcqTime = -1.0f;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStarted{false};  // from start() to stop()
    std::atomic<bool> mWriting{false};
    CUDAProcessorOptions mOptions;
    VideoCodec mRecFormat = vcNone;
    AEAGCalculator* mAeag = nullptr;
    AsyncWriter* mWriters[2] = {nullptr, nullptr};
    // The writer frames go to: the recording control thread sets it when a recording opens, the processing
    // thread when an AVI piece gives way to the next, the statistics read it.
    std::atomic<int> mWriterIndex{0};
    int mPiece = 1;
    QSharedPointer<CUDAProcessorBase> mProcessor;
    QSharedPointer<GPUCameraBase> mCamera;
    dng_ext_color_spec* mColorSpec = nullptr;
    QMutex mWaitMutex;
    QWaitCondition mFrameCond;
    bool mFramePending = false;
    // Set by stop(), cleared by start(): a start still queued for the loop's thread when stop()
    // came must not begin a loop that nobody would end.
    bool mStopRequested = false;
    QThread mCudaThread;
    QString mOutPath;
    QString mFilePrefix;
    std::atomic<uint32_t> mFramesWritten{0};
    std::atomic<int64_t> mStartFrameId{0};  // set by the processing thread, read by the statistics
    int mFileNumberOffset = 0;  // first free file number of the recording's folder and prefix
    HostFrameRing mRing;
    lumoChannelDescription_t mPlanes[3] = {};
    QMutex mRingMutex;
    QMutex mWriterMutex;
    QMutex mRecMutex;  // the writers between the processing thread and the recording control
    std::thread mPrepThread;
    // The recording control thread and the starts and stops it has still to do.
    std::thread mControlThread;
    std::mutex mControlMutex;
    std::condition_variable mControlCond;
    std::deque<std::function<void()>> mControlJobs;
    bool mControlBusy = false;
    bool mControlQuit = false;
    std::atomic<bool> mStopAsked{false};
    std::atomic<uint64_t> mStartsAsked{0};
    std::atomic<uint64_t> mStartsDone{0};
    // The options, folder and prefix of the recording under way (set under mRecMutex).
    CUDAProcessorOptions mRecOptions;
    QString mRecPath;
    QString mRecPrefix;
    int64_t mPieceLimit = 2147483648LL;
    QDateTime mRecStart;
    QDateTime mRecStop;
    float mAvgFps = 0.0f;
    mutable QMutex mErrorMutex;
    QString mRecError;
    QString mRtspError;
    std::atomic<uint64_t> mFramesProcessed{0};
    int64_t mFrameTime = 0;  // when the loop took the current frame from the camera, microseconds
    bool mCountWrittenAtStop = false;  // the recording ended on a failed write of a file or AVI writer
    int64_t mTakenTime = -1;  // capture time of the ring frame the MP4 writer took last
    RTSPStreamerServer* mRtsp = nullptr;
    QMutex mRtspMutex;  // the server pointer between the main thread and the processing thread
    QString mRtspUrl;
    bool mShowVideo = false;
};
