// v4l2Encoder.cpp - the hardware encoder facade: lazy set-up of the V4L2 device, raw-frame hand-over and the
// encoded-data queue
#include "v4l2Encoder.h"

#include "NvVideoEncoder.h"

#include <jetson_v4l2.h>
#include <nvbuf_utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns raw frames into encoded data, opening the device at the first frame request and not at
// construction. Setters store values in this shared private state, and setup applies them and
// starts both queues. A frame then passes through takeInputBuffer, a copy into the mapped planes,
// queueCurrent and getEncodedData; encodeFrame and encodeFrame3 run these in one call, while
// getInputBuffers3 and putInputBuffers3 let the caller fill the planes. The current buffer and
// scratch record carry the frame between steps, so one frame must be queued before the next is
// taken.
class v4l2EncoderPrivate {
public:
    bool initialized = false;
    int width = 0;
    int height = 0;
    int bitrate = 10000000;
    int frameRate = 60;
    // Restarts at 0 with each new set-up. Until it reaches the number of raw-frame buffers it is
    // also the index of the next unused one.
    int framesQueued = 0;
    int iFrameInterval = 1;
    int numBFrames = 0;
    int numCaptureBuffers = 4;
    int numOutputBuffers = 4;
    bool enableAllIFrameEncode = false;
    bool insertSpsPpsAtIdr = false;
    bool insertVui = false;
    int idrInterval = 256;
    int encoderType = 0;
    std::shared_ptr<v4l2encoder::NvVideoEncoder> encoder;
    // Describes the raw-frame buffer in hand; its plane pointer refers to the array below, so the
    // two belong together.
    v4l2_buffer buffer{};
    v4l2_plane planes[3]{};
    // Borrowed from the encoder's raw-frame queue; null when no buffer is waiting to be queued.
    v4l2encoder::mapbuffer* currentBuffer = nullptr;
    int lastError = 0;  // errno of the last refused frame request since the set-up

    // Keeps the error number of a refused request (never 0).
    void refused() { lastError = errno != 0 ? errno : EIO; }

    // Stops both queues before the encoder is destroyed, so the device is no longer working on
    // buffers while they are unmapped. The borrowed buffer pointer dies with them and is cleared.
    void dropDevice() {
        if (encoder) {
            encoder->output_plane.setStreamStatus(false);
            encoder->capture_plane.setStreamStatus(false);
            encoder.reset();
        }
        currentBuffer = nullptr;
    }
};

v4l2Encoder::v4l2Encoder() : d(std::make_unique<v4l2EncoderPrivate>()) {}

v4l2Encoder::~v4l2Encoder() { d->dropDevice(); }

// The setters just store. Values reach the device when setup next rebuilds it, so a change made
// after a successful set-up has no effect while the frame size stays the same.
void v4l2Encoder::setEncoder(int type) { d->encoderType = type; }
void v4l2Encoder::setInsertSpsPpsAtIdrEnabled(bool enabled) { d->insertSpsPpsAtIdr = enabled; }
void v4l2Encoder::setIDRInterval(int frames) { d->idrInterval = frames; }
void v4l2Encoder::setInsertVuiEnabled(bool enabled) { d->insertVui = enabled; }
void v4l2Encoder::setEnableAllIFrameEncode(bool enabled) { d->enableAllIFrameEncode = enabled; }
void v4l2Encoder::setIFrameInterval(int frames) { d->iFrameInterval = frames; }
void v4l2Encoder::setNumBFrames(int count) { d->numBFrames = count; }
void v4l2Encoder::setFrameRate(int fps) { d->frameRate = fps; }
void v4l2Encoder::setBitrate(int bitrate) { d->bitrate = bitrate; }
void v4l2Encoder::setNumCaptureBuffers(int count) { d->numCaptureBuffers = count; }
void v4l2Encoder::setNumOutputBuffers(int count) { d->numOutputBuffers = count; }

// Tells that the device was opened, which can be true even if a later set-up step failed; the
// initialized flag covers the whole set-up.
bool v4l2Encoder::isInit() const { return d->encoder && d->encoder->isOpen(); }

int v4l2Encoder::lastError() const { return d->lastError; }

// The caller gets a borrowed pointer: null before the first set-up, and no longer valid once a new
// size rebuilds the device.
const v4l2encoder::NvVideoEncoder* v4l2Encoder::device() const { return d->encoder.get(); }

bool v4l2Encoder::setup(int w, int h) {
    if (w <= 0 || h <= 0) return false;
    // Makes the call cheap for each frame. After a failure initialized is false, so the same size
    // tries again from the start.
    if (d->initialized && w == d->width && h == d->height) return true;
    using v4l2encoder::NvVideoEncoder;
    d->dropDevice();
    d->initialized = false;
    d->width = w;
    d->height = h;
    d->framesQueued = 0;
    d->lastError = 0;
    d->encoder.reset(
        NvVideoEncoder::createVideoEncoder("enc0", d->encoderType != 0 ? NvVideoEncoder::H265 : NvVideoEncoder::H264));
    NvVideoEncoder& e = *d->encoder;
    const uint32_t uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
    int r = 0;
    // Runs one step unless an earlier one failed; a negative result ends the set-up.
    auto step = [&r](auto&& call) {
        if (r >= 0) r = call();
    };
    // Formats must precede the setupPlane steps, because plane count and plane sizes come from the
    // format call, and streaming comes last, once the buffers exist.
    step([&] { return e.setBitrate(static_cast<uint32_t>(d->bitrate)); });
    if (d->encoderType == 0 || d->encoderType == 1) {
        step([&] {
            // Proposes one and a half bytes per pixel for a compressed frame, the size of a raw
            // 4:2:0 picture: 1920x1080 gives 2073600 + 1036800 = 3110400 bytes.
            return e.setCapturePlaneFormat(d->encoderType == 0 ? V4L2_PIX_FMT_H264 : V4L2_PIX_FMT_H265, uw, uh,
                                           uw * uh + uw * uh / 2);
        });
        step([&] { return e.setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, uw, uh); });
    }
    // Whole frames per second over 1, which setFrameRate turns into the time per frame.
    step([&] { return e.setFrameRate(static_cast<uint32_t>(d->frameRate), 1); });
    step([&] { return e.setNumBFrames(static_cast<uint32_t>(d->numBFrames)); });
    step([&] { return e.setIFrameInterval(static_cast<uint32_t>(d->iFrameInterval)); });
    if (d->encoderType == 0) {
        step([&] { return e.setProfile(V4L2_MPEG_VIDEO_H264_PROFILE_HIGH); });
        step([&] { return e.setLevel(V4L2_MPEG_VIDEO_H264_LEVEL_5_0); });
    } else if (d->encoderType == 1) {
        step([&] { return e.setProfile(0); });
        step([&] { return e.setLevel(20); });
    }
    step([&] {
        return e.output_plane.setupPlane(V4L2_MEMORY_MMAP, static_cast<uint32_t>(d->numOutputBuffers), true, false);
    });
    step([&] {
        return e.capture_plane.setupPlane(V4L2_MEMORY_MMAP, static_cast<uint32_t>(d->numCaptureBuffers), true, false);
    });
    step([&] { return e.setEnableAllIFrameEncode(d->enableAllIFrameEncode); });
    step([&] { return e.setIDRInterval(static_cast<uint32_t>(d->idrInterval)); });
    step([&] { return e.setInsertVuiEnabled(d->insertVui); });
    step([&] { return e.setInsertSpsPpsAtIdrEnabled(d->insertSpsPpsAtIdr); });
    if (r >= 0 && d->iFrameInterval != 0) e.forceIDR();  // its result does not matter
    step([&] { return e.output_plane.setStreamStatus(true); });
    step([&] { return e.capture_plane.setStreamStatus(true); });
    if (r < 0) {
        printf("error num %d\n", r);
        fflush(stdout);
        return false;
    }
    d->initialized = true;
    // Hands the empty encoded-data buffers to the device so that it has somewhere to write;
    // without this getEncodedData would have nothing to dequeue.
    for (uint32_t i = 0; i < e.capture_plane.getNumBuffers(); ++i) {
        v4l2_buffer buf{};
        v4l2_plane planes[VIDEO_MAX_PLANES]{};
        buf.index = i;
        buf.m.planes = planes;
        if (e.capture_plane.qBuffer(buf) < 0) break;
    }
    return true;
}

// Takes the next raw-frame buffer into the scratch record: each buffer first in order, then those the device
// has finished with.
bool v4l2Encoder::takeInputBuffer() {
    v4l2encoder::NvPlane& out = d->encoder->output_plane;
    // Cleared for each frame so that flags, index and sizes from the previous one are not sent
    // again.
    d->buffer = v4l2_buffer{};
    std::memset(d->planes, 0, sizeof(d->planes));
    d->buffer.m.planes = d->planes;
    d->buffer.length = out.n_planes;
    v4l2encoder::mapbuffer* b = nullptr;
    // Dequeueing works only for buffers queued before, so the first round goes by index. With 4
    // buffers, frames 0 to 3 use indexes 0 to 3, and the fifth frame waits for the device to
    // return one.
    if (d->framesQueued < static_cast<int>(out.getNumBuffers())) {
        d->buffer.index = static_cast<uint32_t>(d->framesQueued);
        b = out.buffers[d->buffer.index].get();
    } else if (out.dqBuffer(d->buffer, &b) < 0 || !b) {
        d->refused();
        return false;
    }
    d->currentBuffer = b;
    // Raw planes are declared full. This is repeated for each frame because dqBuffer overwrites
    // the counts and qBuffer sends them from the record.
    for (int i = 0; i < b->n_planes; ++i) b->planes[i].bytesused = b->planes[i].fmt.sizeimage;
    return true;
}

// Expects a current buffer; putInputBuffers3 checks for one and the encode methods have just taken
// it.
bool v4l2Encoder::queueCurrent() {
    v4l2encoder::mapbuffer* b = d->currentBuffer;
    for (int i = 0; i < b->n_planes; ++i) {
        void* address = b->planes[i].data;
        // The planes were written by the CPU, and the data may still sit in its cache. The sync
        // makes it visible to the hardware and so has to come before the buffer is queued.
        if (NvBufferMemSyncForDevice(b->planes[0].fd, static_cast<unsigned>(i), &address) < 0) {
            d->refused();
            return false;
        }
    }
    const int r = d->encoder->output_plane.qBuffer(d->buffer);
    if (r != 0) d->refused();
    // After the request the buffer is no longer the caller's, so a second putInputBuffers3 without
    // a new getInputBuffers3 returns false.
    d->currentBuffer = nullptr;
    ++d->framesQueued;
    return r == 0;
}

// Lends the mapped planes to the caller, who writes rows at the given pitch and then calls
// putInputBuffers3. The addresses must not be used after that, nor after a set-up with another
// size.
bool v4l2Encoder::getInputBuffers3(unsigned char* data[3], int pitch[3], int w, int h) {
    if (!setup(w, h) || !takeInputBuffer()) return false;
    const v4l2encoder::mapbuffer* b = d->currentBuffer;
    for (int i = 0; i < 3; ++i) {
        // Entries beyond the buffer's plane count get null and pitch 0, so the caller can tell
        // them apart.
        data[i] = i < b->n_planes ? b->planes[i].data : nullptr;
        pitch[i] = i < b->n_planes ? static_cast<int>(b->planes[i].fmt.bytesperline) : 0;
    }
    return true;
}

bool v4l2Encoder::putInputBuffers3() {
    if (!d->currentBuffer || !d->encoder) return false;
    return queueCurrent();
}

// Waits for one encoded buffer, copies it out and returns it to the device. If the dequeue fails,
// out keeps its old content.
bool v4l2Encoder::getEncodedData(std::vector<uint8_t>& out) {
    if (!d->initialized || !d->encoder) return false;
    v4l2encoder::NvPlane& cap = d->encoder->capture_plane;
    v4l2_buffer buf{};
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    buf.m.planes = planes;
    v4l2encoder::mapbuffer* b = nullptr;
    if (cap.dqBuffer(buf, &b) < 0 || !b) {
        d->refused();
        return false;
    }
    // Limits the reported size to the mapped length, so the copy stays inside the mapping.
    const size_t bytes = std::min<size_t>(planes[0].bytesused, b->planes[0].length);
    out.resize(bytes);
    if (bytes) std::memcpy(out.data(), b->planes[0].data, bytes);
    // Queued again after the copy, since the device may overwrite it from then on. The index left
    // by the dequeue selects the buffer. A refusal here returns false although out already holds
    // the data.
    if (cap.qBuffer(buf) != 0) {
        d->refused();
        return false;
    }
    return true;
}

namespace {
// Copies row by row because the device may pad its rows: with a source pitch of 1920 and a target
// pitch of 2048, row 1 goes from offset 1920 to offset 2048. The caller keeps rowBytes within the
// target pitch.
void copyRows(uint8_t* dst, int dstPitch, const uint8_t* src, int srcPitch, int rowBytes, int rows) {
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + size_t(r) * dstPitch, src + size_t(r) * srcPitch, size_t(rowBytes));
}
}  // namespace

// Expects tightly packed 4:2:0 data, luma first, then interleaved UV or separate U and V. A true
// result means the set-up succeeded; refused buffer requests are recorded for lastError.
bool v4l2Encoder::encodeFrame(const unsigned char* data, int w, int h, std::vector<uint8_t>& out, bool nv12) {
    if (!setup(w, h)) return false;
    if (!takeInputBuffer()) return true;
    v4l2encoder::mapbuffer* b = d->currentBuffer;
    // With null data the copy is skipped and the buffer is queued with whatever it already holds.
    if (d->encoder->output_plane.pixfmt == V4L2_PIX_FMT_YUV420M && data && b->n_planes == 3) {
        const int p0 = static_cast<int>(b->planes[0].fmt.bytesperline);
        const int p1 = static_cast<int>(b->planes[1].fmt.bytesperline);
        copyRows(b->planes[0].data, p0, data, w, std::min(w, p0), h);
        // Chroma follows w * h luma bytes, at offset 2073600 for 1920x1080.
        const uint8_t* chroma = data + size_t(w) * h;
        if (nv12) {
            const int half = std::min(w / 2, p1);
            for (int r = 0; r < h / 2; ++r) {
                // An interleaved chroma row holds w / 2 pairs and so is w bytes long, like a luma
                // row.
                const uint8_t* s = chroma + size_t(r) * w;
                uint8_t* u = b->planes[1].data + size_t(r) * p1;
                uint8_t* v = b->planes[2].data + size_t(r) * p1;
                for (int x = 0; x < half; ++x) {
                    // Splits the pairs into the device's separate planes: for a width of 1920, the
                    // last step, x = 959, reads U from byte 1918 and V from byte 1919.
                    u[x] = s[2 * x];
                    v[x] = s[2 * x + 1];
                }
            }
        } else {
            const int half = std::min(w / 2, p1);
            copyRows(b->planes[1].data, p1, chroma, w / 2, half, h / 2);
            // V starts a quarter of the luma size after U: 518400 bytes further on for 1920x1080.
            copyRows(b->planes[2].data, p1, chroma + size_t(w) * h / 4, w / 2, half, h / 2);
        }
        for (int i = 0; i < 3; ++i) b->planes[i].bytesused = b->planes[i].fmt.sizeimage;
    }
    if (queueCurrent()) getEncodedData(out);
    return true;
}

bool v4l2Encoder::encodeFrame3(const unsigned char* y, const unsigned char* u, const unsigned char* v, int w, int h,
                               std::vector<uint8_t>& out) {
    // As in encodeFrame, false is kept for a failed set-up, and a refused buffer still returns
    // true.
    if (!setup(w, h)) return false;
    if (!takeInputBuffer()) return true;
    v4l2encoder::mapbuffer* b = d->currentBuffer;
    const unsigned char* src[3] = {y, u, v};
    for (int i = 0; i < b->n_planes && i < 3; ++i) {
        const int pitch = static_cast<int>(b->planes[i].fmt.bytesperline);
        // A null source plane is skipped and keeps the buffer's earlier content. Source rows are
        // read w bytes apart for the three planes alike, and chroma has half the rows.
        if (src[i]) copyRows(b->planes[i].data, pitch, src[i], w, std::min(pitch, w), i == 0 ? h : h / 2);
    }
    // Data is fetched only after the frame was accepted; otherwise the wait could be for output
    // that is not coming.
    if (queueCurrent()) getEncodedData(out);
    return true;
}
