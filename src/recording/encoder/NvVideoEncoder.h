// NvVideoEncoder.h - the Jetson V4L2 encoder device: one open device with its raw-frame (output) and encoded-data
// (capture) queues and their buffers mapped into the process
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Device node of the hardware encoder.
extern const char* nvhostenc;

namespace v4l2encoder {

// Format of one plane.
struct Plane {
    uint32_t bytesperline = 0;
    uint32_t sizeimage = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesperpixel = 1;
};

// One buffer of up to three planes.
struct mapbuffer {
    struct BufferPlane {
        int fd = -1;  // dmabuf descriptor, -1 when none
        uint8_t* data = nullptr;  // mapped address, null when unmapped
        uint32_t length = 0;  // bytes
        uint32_t mem_offset = 0;  // offset of the plane in its dmabuf
        size_t bytesused = 0;
        std::vector<uint8_t> storage;  // own memory for user-pointer buffers
        Plane fmt;
    };

    int32_t index = 0;
    int32_t buf_type = 0;
    int32_t memory_type = 0;  // V4L2_MEMORY_MMAP or V4L2_MEMORY_USERPTR
    int32_t n_planes = 0;
    BufferPlane planes[3];

    mapbuffer() = default;
    ~mapbuffer();
    mapbuffer(const mapbuffer&) = delete;
    mapbuffer& operator=(const mapbuffer&) = delete;

    void setpixfmt(const Plane fmt[3]);
    void setpixfmt(uint32_t pixfmt, uint32_t width, uint32_t height);
    int allocateMemory();
    int map();
    void release();
    // Closes the exported dmabuf descriptors (they belong to the buffer record).
    void closeExported();
};

// One queue of the device with its buffers.
class NvPlane {
public:
    int fd = 0;
    uint32_t buf_type = 0;  // V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE (9) or V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE (10)
    uint32_t memory_type = 0;
    uint32_t n_planes = 0;  // from the device
    uint32_t pixfmt = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Plane planefmts[3];
    std::vector<std::unique_ptr<mapbuffer>> buffers;

    NvPlane() = default;
    ~NvPlane() { release(); }
    NvPlane(const NvPlane&) = delete;
    NvPlane& operator=(const NvPlane&) = delete;

    int setFormat(v4l2_format& format);
    int setStreamParms(v4l2_streamparm& parm);
    int setStreamStatus(bool on);
    int reqbufs(uint32_t memType, uint32_t count);
    int setupPlane(uint32_t memType, uint32_t count, bool map, bool allocate);
    int queryBuffer(uint32_t index);
    int exportBuffer(uint32_t index);
    int qBuffer(v4l2_buffer& buffer);
    int dqBuffer(v4l2_buffer& buffer, mapbuffer** record = nullptr);
    int waitForDQThread(uint32_t ms) {
        (void)ms;
        return 0;
    }
    void release();

    uint32_t getNumBuffers() const { return static_cast<uint32_t>(buffers.size()); }
};

class NvVideoEncoder {
public:
    enum ET { H264 = 0, H265 = 1 };

    static NvVideoEncoder* createVideoEncoder(const char* name, ET type);
    explicit NvVideoEncoder(ET type);
    ~NvVideoEncoder();
    NvVideoEncoder(const NvVideoEncoder&) = delete;
    NvVideoEncoder& operator=(const NvVideoEncoder&) = delete;

    NvPlane capture_plane;  // encoded data
    NvPlane output_plane;  // raw frames

    int setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height, uint32_t sizeimage);
    int setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height);
    int setFrameRate(uint32_t numerator, uint32_t denominator);
    int setBitrate(uint32_t bitrate);
    int setNumBFrames(uint32_t count);
    int setIFrameInterval(uint32_t frames);
    int setProfile(uint32_t profile);
    int setLevel(uint32_t level);
    int setIDRInterval(uint32_t frames);
    int setInsertSpsPpsAtIdrEnabled(bool enabled);
    int setInsertVuiEnabled(bool enabled);
    int setEnableAllIFrameEncode(bool enabled);
    int forceIDR();
    void release();

    bool isOpen() const { return mOpen; }
    int fd() const { return mFd; }
    ET encoderType() const { return mType; }

private:
    int setControl(uint32_t id, int32_t value);
    int setExtControls(v4l2_ext_controls& controls);

    uint32_t mCaptureWidth = 0, mCaptureHeight = 0;
    uint32_t mOutputWidth = 0, mOutputHeight = 0;
    uint32_t mBitrate = 10000000;
    uint32_t mOutputPixfmt = 0;
    uint32_t mProfile = 0;
    uint32_t mLevel = 0;
    uint32_t mFrameRate = 60;
    int mFd = 0;
    uint32_t mCapturePixfmt = 0;
    uint32_t mBFrames = 0;
    uint32_t mIFrameInterval = 1;
    bool mOpen = false;
    ET mType = H264;
};

}  // namespace v4l2encoder
