// v4l2Encoder.h - the facade of the Jetson hardware video encoder: settings, a two-step frame hand-over and the
// encoded bytes of each frame; the device is set up lazily for the size of the first frame
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace v4l2encoder {
class NvVideoEncoder;
}

class v4l2EncoderPrivate;

class v4l2Encoder {
public:
    v4l2Encoder();
    ~v4l2Encoder();
    v4l2Encoder(const v4l2Encoder&) = delete;
    v4l2Encoder& operator=(const v4l2Encoder&) = delete;

    // Settings: each takes effect at the next set-up of the device (first frame or a new frame size).
    void setEncoder(int type);  // 0 H.264, 1 H.265
    void setInsertSpsPpsAtIdrEnabled(bool enabled);
    void setIDRInterval(int frames);
    void setInsertVuiEnabled(bool enabled);
    void setEnableAllIFrameEncode(bool enabled);
    void setIFrameInterval(int frames);
    void setNumBFrames(int count);
    void setFrameRate(int fps);
    void setBitrate(int bitrate);
    void setNumCaptureBuffers(int count);
    void setNumOutputBuffers(int count);

    // Hands out one raw-frame buffer (Y w x h, U and V w/2 x h/2) with the bytes per line of each plane; the
    // pointers stay valid until putInputBuffers3.
    bool getInputBuffers3(unsigned char* data[3], int pitch[3], int w, int h);
    // Queues the buffer handed out by getInputBuffers3 for encoding.
    bool putInputBuffers3();
    // Waits for the next encoded frame and replaces `out` with its bytes.
    bool getEncodedData(std::vector<uint8_t>& out);
    // A device object exists and its device file was opened.
    bool isInit() const;
    // The error number of the last frame request the device refused or timed out on (a raw-frame buffer, its
    // sync or queueing, an encoded frame; EAGAIN when the device's wait ran out); 0 when none since the set-up.
    int lastError() const;

    // One-call variants: copy a contiguous 4:2:0 frame (planar or NV12) or three planes, queue and fetch.
    bool encodeFrame(const unsigned char* data, int w, int h, std::vector<uint8_t>& out, bool nv12);
    bool encodeFrame3(const unsigned char* y, const unsigned char* u, const unsigned char* v, int w, int h,
                      std::vector<uint8_t>& out);

    // The open device (null before the first set-up), for diagnostics.
    const v4l2encoder::NvVideoEncoder* device() const;

private:
    bool setup(int w, int h);
    bool takeInputBuffer();
    bool queueCurrent();

    std::unique_ptr<v4l2EncoderPrivate> d;
};
