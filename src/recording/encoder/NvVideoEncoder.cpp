// NvVideoEncoder.cpp - nvvideoencoder: the Jetson encoder device, its two queues and mapped buffers over libv4l2
#include "NvVideoEncoder.h"

#include <jetson_v4l2.h>
#include <libv4l2.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Drives the Jetson hardware encoder through libv4l2. The encoder object opens the device node
// once and lends the descriptor to two queues, one taking raw frames and one returning encoded
// data. A queue keeps one record per buffer with its plane sizes, exported descriptors and mapped
// addresses. Order matters: formats come first because they fix the plane count and sizes, then
// setupPlane requests, exports and maps the buffers, then streaming starts, and then qBuffer and
// dqBuffer pass buffers back and forth by index.
const char* nvhostenc = "/dev/nvhost-msenc";

namespace v4l2encoder {

// ---- mapbuffer ---------------------------------------------------------------------------------------------------

mapbuffer::~mapbuffer() {
    // Unmapping needs the address and length still held in the planes; the descriptors are closed
    // separately because release leaves them open.
    release();
    closeExported();
}

void mapbuffer::setpixfmt(const Plane fmt[3]) {
    for (int i = 0; i < 3; ++i) planes[i].fmt = fmt[i];
}

// Fills in plane count and dimensions from the pixel format alone; stride and image size in fmt
// are left as they were. For NV12M at 1920x1080, plane 0 becomes 1920x1080 at 1 byte and plane 1
// becomes 960x540 at 2 bytes, since one chroma sample is a U and V pair.
void mapbuffer::setpixfmt(uint32_t pixfmt, uint32_t w, uint32_t h) {
    struct Layout {
        uint32_t w, h, bpp;
    };
    Layout l[3] = {};
    int n = 0;
    switch (pixfmt) {
        case V4L2_PIX_FMT_NV12M:
            n = 2;
            l[0] = {w, h, 1};
            l[1] = {w / 2, h / 2, 2};
            break;
        case V4L2_PIX_FMT_YUV420M:
            n = 3;
            l[0] = {w, h, 1};
            l[1] = l[2] = {w / 2, h / 2, 1};
            break;
        case V4L2_PIX_FMT_YUV422M:
            n = 3;
            l[0] = {w, h, 1};
            // 4:2:2 halves chroma across but not down, so the height stays h.
            l[1] = l[2] = {w / 2, h, 1};
            break;
        case V4L2_PIX_FMT_YUV444M:
            n = 3;
            l[0] = l[1] = l[2] = {w, h, 1};
            break;
        case V4L2_PIX_FMT_GREY:
            n = 1;
            l[0] = {w, h, 1};
            break;
        default:
            // An unlisted format leaves the record untouched, including its old plane count.
            return;
    }
    n_planes = n;
    for (int i = 0; i < n; ++i) {
        planes[i].fmt.width = l[i].w;
        planes[i].fmt.height = l[i].h;
        planes[i].fmt.bytesperpixel = l[i].bpp;
    }
}

int mapbuffer::allocateMemory() {
    if (memory_type != V4L2_MEMORY_USERPTR) return -1;
    for (int i = 0; i < n_planes; ++i) {
        BufferPlane& p = planes[i];
        // Takes the larger of the size the device reported and the size the dimensions give, so a
        // missing value on either side does not shrink the buffer. With sizeimage 0 and a
        // 1920x1080 plane at 1 byte, this is 2073600 bytes.
        const size_t want = std::max<size_t>(p.fmt.sizeimage, size_t(p.fmt.width) * p.fmt.height * p.fmt.bytesperpixel);
        p.storage.resize(want);
        // The pointer is taken after the resize, which may have moved the vector's memory.
        p.data = p.storage.data();
    }
    return 0;
}

// Needs length and mem_offset from queryBuffer and fd from exportBuffer. An old mapping is dropped
// first so that it does not leak.
int mapbuffer::map() {
    release();
    for (int i = 0; i < n_planes; ++i) {
        BufferPlane& p = planes[i];
        void* m = mmap(nullptr, p.length, PROT_READ | PROT_WRITE, MAP_SHARED, p.fd, p.mem_offset);
        if (m == MAP_FAILED) {
            // Undoes the planes already mapped, so a failed call leaves no half-mapped record.
            // Planes not yet reached have null data and are skipped.
            release();
            return -1;
        }
        p.data = static_cast<uint8_t*>(m);
    }
    return 0;
}

// Frees the memory according to memory_type, so that field must still describe how the planes were
// obtained. A new record has type 0, matches neither branch and is left alone. The descriptors
// stay open, as map calls this just before it uses them.
void mapbuffer::release() {
    for (BufferPlane& p : planes) {
        if (memory_type == V4L2_MEMORY_MMAP) {
            if (p.data) munmap(p.data, p.length);
            p.data = nullptr;
        } else if (memory_type == V4L2_MEMORY_USERPTR) {
            p.data = nullptr;
            // Swapping with an empty vector gives the memory back; clear would keep the capacity.
            std::vector<uint8_t>().swap(p.storage);
        }
    }
}

void mapbuffer::closeExported() {
    for (BufferPlane& p : planes) {
        if (p.fd >= 0) close(p.fd);
        // Setting -1 keeps a repeated call from closing a number the process may have reused
        // since.
        p.fd = -1;
    }
}

// ---- NvPlane -----------------------------------------------------------------------------------------------------

int NvPlane::setFormat(v4l2_format& format) {
    // Stored before the ioctl, so these three fields hold what was requested, even when the device
    // refuses or adjusts it.
    pixfmt = format.fmt.pix_mp.pixelformat;
    width = format.fmt.pix_mp.width;
    height = format.fmt.pix_mp.height;
    format.type = buf_type;
    const int r = v4l2_ioctl(fd, VIDIOC_S_FMT, &format);
    if (r == 0) {
        // VIDIOC_S_FMT writes the accepted format back into the struct, so plane count, stride and
        // image size are read after it. The limit of 3 matches the size of planefmts.
        n_planes = std::min<uint32_t>(format.fmt.pix_mp.num_planes, 3);
        for (uint32_t i = 0; i < n_planes; ++i) {
            planefmts[i].bytesperline = format.fmt.pix_mp.plane_fmt[i].bytesperline;
            planefmts[i].sizeimage = format.fmt.pix_mp.plane_fmt[i].sizeimage;
        }
        for (Plane& p : planefmts) p.height = format.fmt.pix_mp.height;
    }
    return r;
}

int NvPlane::setStreamParms(v4l2_streamparm& parm) {
    parm.type = buf_type;
    return v4l2_ioctl(fd, VIDIOC_S_PARM, &parm);
}

int NvPlane::setStreamStatus(bool on) {
    // The stream ioctls take a pointer to an int holding the queue type, hence the local copy.
    int type = static_cast<int>(buf_type);
    return v4l2_ioctl(fd, on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
}

int NvPlane::reqbufs(uint32_t memType, uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = buf_type;
    req.memory = V4L2_MEMORY_MMAP;
    const int r = v4l2_ioctl(fd, VIDIOC_REQBUFS, &req);
    if (r == 0) {
        // Shrinking destroys the surplus records, which unmaps and closes them; records that
        // remain are reused by the loop.
        buffers.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (!buffers[i]) buffers[i] = std::make_unique<mapbuffer>();
            mapbuffer& b = *buffers[i];
            // Must run before memory_type changes here and before queryBuffer replaces the
            // lengths, because the old mapping has to be undone with its own type and length.
            b.release();
            b.index = static_cast<int32_t>(i);
            b.buf_type = static_cast<int32_t>(buf_type);
            b.memory_type = static_cast<int32_t>(memType);
            b.n_planes = static_cast<int32_t>(n_planes);
            // Gives the record the stride and image size that setFormat obtained, which is why the
            // format has to be set before buffers are requested.
            b.setpixfmt(planefmts);
        }
    }
    return r;
}

// Requests the buffers and makes them reachable from the process; memType alone decides how. On
// failure part way, buffers already prepared stay in the list until release or the next set-up.
int NvPlane::setupPlane(uint32_t memType, uint32_t count, bool, bool) {
    memory_type = memType;
    const int r = reqbufs(memType, count);
    if (r != 0) return r;
    for (uint32_t i = 0; i < count; ++i) {
        if (memType == V4L2_MEMORY_MMAP) {
            // The query supplies length and offset and the export supplies the descriptor; map
            // below needs the three together.
            if (queryBuffer(i) != 0 || exportBuffer(i) != 0) return -1;
            if (buffers[i]->map() != 0) return -1;
        } else if (memType == V4L2_MEMORY_USERPTR) {
            buffers[i]->allocateMemory();
        }
    }
    return r;
}

int NvPlane::queryBuffer(uint32_t index) {
    if (index >= buffers.size()) {
        errno = EINVAL;
        return -1;
    }
    v4l2_buffer buf{};
    // For multi-planar queues the per-plane data goes through a separate array, and buf.length is
    // the number of its entries, not a byte count.
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    buf.index = index;
    buf.type = buf_type;
    buf.memory = memory_type;
    buf.length = n_planes;
    buf.m.planes = planes;
    const int r = v4l2_ioctl(fd, VIDIOC_QUERYBUF, &buf);
    if (r == 0) {
        mapbuffer& b = *buffers[index];
        for (uint32_t p = 0; p < n_planes; ++p) {
            b.planes[p].length = planes[p].length;
            // Kept in the record because the local array is gone once this returns.
            b.planes[p].mem_offset = planes[p].m.mem_offset;
        }
    }
    return r;
}

int NvPlane::exportBuffer(uint32_t index) {
    if (index >= buffers.size()) {
        errno = EINVAL;
        return -1;
    }
    mapbuffer& b = *buffers[index];
    b.closeExported();  // descriptors of an earlier set-up of this record
    for (uint32_t p = 0; p < n_planes; ++p) {
        v4l2_exportbuffer e{};
        e.type = buf_type;
        e.index = index;
        e.plane = p;
        e.flags = 0;
        // A failure leaves the planes exported so far in the record, where closeExported finds
        // them later.
        if (v4l2_ioctl(fd, VIDIOC_EXPBUF, &e) != 0) return -1;
        b.planes[p].fd = e.fd;
    }
    return 0;
}

// Queues the buffer chosen by buffer.index, which the caller must set. Type, memory and plane
// count are filled in here, and the byte counts come from the record, so the caller sets bytesused
// there and not in its own plane array.
int NvPlane::qBuffer(v4l2_buffer& buffer) {
    if (buffer.index >= buffers.size()) {
        errno = EINVAL;
        return -1;
    }
    v4l2_plane local[VIDEO_MAX_PLANES]{};
    // A caller without a plane array borrows a local one; the pointer is cleared after the ioctl
    // so that it does not outlive this call.
    if (!buffer.m.planes) buffer.m.planes = local;
    const mapbuffer& b = *buffers[buffer.index];
    buffer.type = buf_type;
    buffer.memory = memory_type;
    buffer.length = n_planes;
    for (uint32_t p = 0; p < n_planes; ++p) {
        buffer.m.planes[p].bytesused = static_cast<uint32_t>(b.planes[p].bytesused);
        if (memory_type == V4L2_MEMORY_USERPTR) {
            // User-pointer buffers have no device-side memory, so address and capacity are passed
            // at each queueing.
            buffer.m.planes[p].m.userptr = reinterpret_cast<unsigned long>(b.planes[p].data);
            buffer.m.planes[p].length = static_cast<uint32_t>(b.planes[p].storage.size());
        }
    }
    const int r = v4l2_ioctl(fd, VIDIOC_QBUF, &buffer);
    if (buffer.m.planes == local) buffer.m.planes = nullptr;
    return r;
}

// Takes back a buffer the device has finished with. The device is opened without O_NONBLOCK, so
// this waits until one is ready. On failure the record argument is not written, so callers start
// it at null.
int NvPlane::dqBuffer(v4l2_buffer& buffer, mapbuffer** record) {
    v4l2_plane local[VIDEO_MAX_PLANES]{};
    const bool own = buffer.m.planes == nullptr;
    if (own) buffer.m.planes = local;
    buffer.type = buf_type;
    buffer.memory = memory_type;
    buffer.length = n_planes;
    int r = v4l2_ioctl(fd, VIDIOC_DQBUF, &buffer);
    if (r == 0) {
        if (buffer.index >= buffers.size()) {
            errno = EINVAL;
            r = -1;
        } else {
            mapbuffer& b = *buffers[buffer.index];
            // Copies the filled sizes into the record, overwriting what was set before queueing; a
            // raw-frame buffer therefore needs its bytesused set again before reuse.
            for (uint32_t p = 0; p < n_planes; ++p) b.planes[p].bytesused = buffer.m.planes[p].bytesused;
            if (record) *record = &b;
        }
    }
    if (own) buffer.m.planes = nullptr;
    return r;
}

void NvPlane::release() {
    buffers.clear();  // each record unmaps its planes and closes its descriptors
}

// ---- NvVideoEncoder ----------------------------------------------------------------------------------------------

NvVideoEncoder* NvVideoEncoder::createVideoEncoder(const char*, ET type) { return new NvVideoEncoder(type); }

// A failed open or capability query is not reported from here: the object exists with mFd at 0 and
// mOpen false, so callers can ask isOpen.
NvVideoEncoder::NvVideoEncoder(ET type) : mType(type) {
    const int fd = v4l2_open(nvhostenc, O_RDWR);
    if (fd < 0) return;
    v4l2_capability cap{};
    if (v4l2_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        v4l2_close(fd);
        return;
    }
    mFd = fd;
    // Both queues share one descriptor; the buffer type is what tells the device which of them a
    // request is for.
    capture_plane.fd = output_plane.fd = fd;
    capture_plane.buf_type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    output_plane.buf_type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    mOpen = true;
}

NvVideoEncoder::~NvVideoEncoder() { release(); }

void NvVideoEncoder::release() {
    // The buffers go before the device is closed. The queues' own destructors run this again later
    // and then find empty lists.
    capture_plane.release();
    output_plane.release();
    if (mFd != 0) v4l2_close(mFd);
    // Zero stands for no device, so a second call skips the close.
    mFd = 0;
    capture_plane.fd = output_plane.fd = 0;
}

// Encoded data has one plane, and its size cannot be derived from the dimensions, so the caller
// proposes the buffer size.
int NvVideoEncoder::setCapturePlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height, uint32_t sizeimage) {
    mCapturePixfmt = pixfmt;
    mCaptureWidth = width;
    mCaptureHeight = height;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    format.fmt.pix_mp.pixelformat = pixfmt;
    format.fmt.pix_mp.width = width;
    format.fmt.pix_mp.height = height;
    format.fmt.pix_mp.num_planes = 1;
    format.fmt.pix_mp.plane_fmt[0].sizeimage = sizeimage;
    return capture_plane.setFormat(format);
}

int NvVideoEncoder::setOutputPlaneFormat(uint32_t pixfmt, uint32_t width, uint32_t height) {
    mOutputPixfmt = pixfmt;
    mOutputWidth = width;
    mOutputHeight = height;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    format.fmt.pix_mp.pixelformat = pixfmt;
    format.fmt.pix_mp.width = width;
    format.fmt.pix_mp.height = height;
    // Semi-planar formats carry luma plus one interleaved chroma plane; the rest are treated as
    // separate Y, U and V.
    switch (pixfmt) {
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV12M:
        case V4L2_PIX_FMT_NV21:
        case V4L2_PIX_FMT_NV21M:
        case V4L2_PIX_FMT_P010:
        case V4L2_PIX_FMT_P010M:
            format.fmt.pix_mp.num_planes = 2;
            break;
        default:
            format.fmt.pix_mp.num_planes = 3;
            break;
    }
    return output_plane.setFormat(format);
}

int NvVideoEncoder::setFrameRate(uint32_t numerator, uint32_t denominator) {
    mFrameRate = numerator;
    v4l2_streamparm parm{};
    // V4L2 wants the time per frame, the inverse of the rate, so the two are swapped: 60 and 1
    // become 1/60 second.
    parm.parm.output.timeperframe.numerator = denominator;
    parm.parm.output.timeperframe.denominator = numerator;
    return output_plane.setStreamParms(parm);
}

int NvVideoEncoder::setControl(uint32_t id, int32_t value) {
    v4l2_ext_control control{};
    control.id = id;
    // The control lives on the stack, which is enough because the ioctl finishes before this
    // returns.
    control.value = value;
    v4l2_ext_controls controls{};
    controls.which = V4L2_CTRL_CLASS_MPEG;
    controls.count = 1;
    controls.controls = &control;
    return v4l2_ioctl(mFd, VIDIOC_S_EXT_CTRLS, &controls);
}

int NvVideoEncoder::setExtControls(v4l2_ext_controls& controls) {
    const int r = v4l2_ioctl(mFd, VIDIOC_S_EXT_CTRLS, &controls);
    if (r != 0) printf("Error setting controls\n");
    return r;
}

int NvVideoEncoder::setBitrate(uint32_t bitrate) {
    // The requested value is remembered even if the device refuses it; the return value tells
    // which happened. The setters below work the same way.
    mBitrate = bitrate;
    return setControl(V4L2_CID_MPEG_VIDEO_BITRATE, static_cast<int32_t>(bitrate));
}

int NvVideoEncoder::setNumBFrames(uint32_t count) {
    mBFrames = count;
    return setControl(V4L2_CID_MPEG_VIDEO_B_FRAMES, static_cast<int32_t>(count));
}

int NvVideoEncoder::setIFrameInterval(uint32_t frames) {
    mIFrameInterval = frames;
    return setControl(V4L2_CID_MPEG_VIDEO_GOP_SIZE, static_cast<int32_t>(frames));
}

int NvVideoEncoder::setProfile(uint32_t profile) {
    mProfile = profile;
    // H.264 and H.265 number their profiles differently and use separate controls, so the value
    // must match the encoder type.
    return setControl(mType == H264 ? V4L2_CID_MPEG_VIDEO_H264_PROFILE : V4L2_CID_JETSON_H265_PROFILE,
                      static_cast<int32_t>(profile));
}

int NvVideoEncoder::setLevel(uint32_t level) {
    mLevel = level;
    return setControl(mType == H264 ? V4L2_CID_MPEG_VIDEO_H264_LEVEL : V4L2_CID_JETSON_H265_LEVEL,
                      static_cast<int32_t>(level));
}

namespace {
// Fills a one-entry control list. The list points at the caller's control, so both must stay alive
// until the ioctl has run; that is why they are passed by reference and not returned.
int extControl(uint32_t id, int32_t value, v4l2_ext_control& control, v4l2_ext_controls& controls) {
    control = v4l2_ext_control{};
    control.id = id;
    control.value = value;
    controls = v4l2_ext_controls{};
    controls.which = V4L2_CTRL_CLASS_MPEG;
    controls.count = 1;
    controls.controls = &control;
    return 0;
}
}  // namespace

int NvVideoEncoder::setIDRInterval(uint32_t frames) {
    v4l2_ext_control c;
    v4l2_ext_controls cs;
    extControl(V4L2_CID_JETSON_IDR_INTERVAL, static_cast<int32_t>(frames), c, cs);
    return setExtControls(cs);
}

int NvVideoEncoder::setInsertSpsPpsAtIdrEnabled(bool enabled) {
    v4l2_ext_control c;
    v4l2_ext_controls cs;
    extControl(V4L2_CID_JETSON_SPS_PPS_AT_IDR, enabled ? 1 : 0, c, cs);
    return setExtControls(cs);
}

int NvVideoEncoder::setInsertVuiEnabled(bool enabled) {
    v4l2_ext_control c;
    v4l2_ext_controls cs;
    extControl(V4L2_CID_JETSON_INSERT_VUI, enabled ? 1 : 0, c, cs);
    return setExtControls(cs);
}

int NvVideoEncoder::setEnableAllIFrameEncode(bool enabled) {
    v4l2_ext_control c;
    v4l2_ext_controls cs;
    extControl(V4L2_CID_JETSON_ALL_IFRAME, enabled ? 1 : 0, c, cs);
    return setExtControls(cs);
}

int NvVideoEncoder::forceIDR() {
    v4l2_ext_control c;
    v4l2_ext_controls cs;
    extControl(V4L2_CID_MPEG_MFC51_VIDEO_FORCE_FRAME_TYPE, 0, c, cs);
    return setExtControls(cs);
}

}  // namespace v4l2encoder
