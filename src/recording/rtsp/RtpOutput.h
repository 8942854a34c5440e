// RtpOutput.h - a session's RTP output through FFmpeg's "rtp" muxer: to the client's UDP ports, or packet by
// packet into the interleaved queue of its RTSP connection
#pragma once

#include <QString>

#include <atomic>

class InterleavedQueue;
struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;

class RtpOutput {
public:
    RtpOutput() = default;
    ~RtpOutput() { close(); }
    RtpOutput(const RtpOutput&) = delete;
    RtpOutput& operator=(const RtpOutput&) = delete;

    // Opens the output on an "rtp://" URL, or on `queue`, for a stream of `codec` as `context` describes it, and
    // writes its header; false (logged) on failure, with nothing left open.
    bool openUrl(const QString& url, const AVCodec* codec, const AVCodecContext* context);
    bool openInterleaved(InterleavedQueue* queue, const AVCodec* codec, const AVCodecContext* context);
    // Ends the output with its trailer and frees it; nothing happens when none is open.
    void close();
    bool isOpen() const { return mFormat != nullptr; }
    bool hasStream() const { return mStream != nullptr; }
    bool interleaved() const { return mIo != nullptr; }
    int streamIndex() const;
    // Writes one packet through the muxer; its stamps are the output's.
    int writeFrame(AVPacket* packet);
    // The output's byte stream (for packets made outside the muxer).
    AVIOContext* io() const;

private:
    bool addStreamAndWriteHeader(const AVCodec* codec, const AVCodecContext* context);
    static int interrupted(void* output);
    static int writeInterleaved(void* queue, uint8_t* buf, int size);

    AVFormatContext* mFormat = nullptr;
    AVStream* mStream = nullptr;
    AVIOContext* mIo = nullptr;  // our own I/O of the interleaved output
    bool mHeaderWritten = false;  // the output's header went out: it ends with its trailer
    std::atomic<bool> mKeepRunning{false};
};
