// device_test.cpp - the V4L2 device layer (NvVideoEncoder, NvPlane, mapbuffer) on the Jetson encoder device
#include "recording/encoder/NvVideoEncoder.h"
#include "encoder_test_util.h"

#include <jetson_v4l2.h>
#include <libv4l2.h>
#include <nvbuf_utils.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

using v4l2encoder::NvVideoEncoder;

namespace {

using enctest::GetControl;

// The count includes the "." and ".." entries and the descriptor opendir itself uses. That surplus
// is the same on each call, so only the difference between two counts means anything. It is 0 if
// the directory can't be opened.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A device set up as the facade does it, for w x h frames.
std::unique_ptr<NvVideoEncoder> StreamingDevice(NvVideoEncoder::ET type, uint32_t w, uint32_t h,
                                                uint32_t captureBytes) {
    // The checks in this function are EXPECT and not ASSERT, because a gtest ASSERT can't be used
    // in a function that returns a value.
    std::unique_ptr<NvVideoEncoder> e(NvVideoEncoder::createVideoEncoder("enc0", type));
    EXPECT_TRUE(e->isOpen());
    // The order matters: formats come first because the buffers are sized from them, then the
    // buffers, then streaming. In V4L2 terms the capture plane carries the coded stream out of the
    // device, and the output plane carries raw frames into it.
    EXPECT_EQ(e->setCapturePlaneFormat(type == NvVideoEncoder::H264 ? V4L2_PIX_FMT_H264 : V4L2_PIX_FMT_H265, w, h,
                                       captureBytes),
              0);
    EXPECT_EQ(e->setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, w, h), 0);
    // Two buffers per plane, so tests built on this helper may use indexes 0 and 1 only.
    EXPECT_EQ(e->output_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
    EXPECT_EQ(e->capture_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
    // With intra frames only, each access unit is a keyframe, which OneAccessUnitPerQueuedFrame
    // relies on.
    EXPECT_EQ(e->setEnableAllIFrameEncode(true), 0);
    EXPECT_EQ(e->output_plane.setStreamStatus(true), 0);
    EXPECT_EQ(e->capture_plane.setStreamStatus(true), 0);
    return e;
}

TEST(EncoderDevice, OpensWithUniqueNonZeroDescriptorsAndRefusesOtherNodes) {
    NvVideoEncoder a(NvVideoEncoder::H264), b(NvVideoEncoder::H265);
    ASSERT_TRUE(a.isOpen());
    ASSERT_TRUE(b.isOpen());
    // The encoder class reports 0 as its descriptor when it is closed, so an open device must have
    // a higher one.
    EXPECT_GT(a.fd(), 0);
    EXPECT_GT(b.fd(), 0);
    EXPECT_NE(a.fd(), b.fd());
    // 9 and 10 are V4L2's multi-planar capture and output buffer types.
    EXPECT_EQ(a.capture_plane.buf_type, 9u);
    EXPECT_EQ(a.output_plane.buf_type, 10u);
    // errno is cleared first so that a value left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(v4l2_open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(v4l2_ioctl(12345, VIDIOC_QUERYCAP, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(EncoderDevice, AbsentDeviceLeavesTheEncoderClosedAndReleaseClosesNothing) {
    // The constructor opens the device, so the setting must be in place before the encoder is
    // created.
    enctest::EnvSetting absent("QUORVEX_JETSON_ENCODER", "absent");
    const int before = OpenDescriptors();
    NvVideoEncoder e(NvVideoEncoder::H264);
    EXPECT_FALSE(e.isOpen());
    EXPECT_EQ(e.fd(), 0);
    EXPECT_LT(e.setBitrate(1000000), 0);
    // The descriptor is 0 here, and that number normally belongs to standard input. Closing it
    // would show up as a lower count below.
    e.release();
    EXPECT_EQ(e.fd(), 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(EncoderDevice, FailedQueryReleasesTheDevice) {
    // Here the device node opens and the capability query after it fails, so the constructor has a
    // descriptor to give back. The count is taken while the encoder still exists, which rules out
    // its destructor doing that work.
    enctest::EnvSetting faults("QUORVEX_JETSON_FAULTS", "QUERYCAP");
    const int before = OpenDescriptors();
    NvVideoEncoder e(NvVideoEncoder::H264);
    EXPECT_FALSE(e.isOpen());
    EXPECT_EQ(e.fd(), 0);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(EncoderDevice, OutputFormatPlaneCountsAndPaddedRows) {
    struct Case {
        uint32_t fourcc;
        uint32_t planes;
    } cases[] = {{V4L2_PIX_FMT_YUV420M, 3}, {V4L2_PIX_FMT_NV12M, 2}};
    for (const Case& c : cases) {
        NvVideoEncoder e(NvVideoEncoder::H264);
        ASSERT_EQ(e.setOutputPlaneFormat(c.fourcc, 640, 480), 0);
        EXPECT_EQ(e.output_plane.n_planes, c.planes);
        EXPECT_GT(e.output_plane.planefmts[0].bytesperline, 640u);  // rows padded beyond the width
        EXPECT_GE(e.output_plane.planefmts[0].sizeimage, e.output_plane.planefmts[0].bytesperline * 480);
        // Both layouts halve the chroma in each direction. YUV420M has separate U and V rows of
        // 320 bytes; NV12M interleaves 320 pairs into 640 bytes. Either way there are 240 chroma
        // rows.
        const uint32_t chromaRow = c.planes == 3 ? 320u : 640u;
        EXPECT_GE(e.output_plane.planefmts[1].bytesperline, chromaRow);
        EXPECT_GE(e.output_plane.planefmts[1].sizeimage, e.output_plane.planefmts[1].bytesperline * 240);
    }
}

TEST(EncoderDevice, FormatsWithWrongPlaneCountOrSizeAreRefused) {
    // The requests go to the device by ioctl because setOutputPlaneFormat takes no plane count, so
    // a wrong one could not be passed through it.
    NvVideoEncoder e(NvVideoEncoder::H264);
    struct Case {
        uint32_t type, fourcc, w, h, planes;
    } cases[] = {
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_YUV420M, 640, 480, 2},  // three planes expected
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_NV12M, 640, 480, 3},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_YUV420M, 641, 480, 3},  // odd width
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_YUV420M, 0, 480, 3},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_YUV420M, 640, 100000, 3},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_GREY, 640, 480, 1},  // not a raw format of the device
        {V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_PIX_FMT_H264, 640, 480, 2},
        {V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_PIX_FMT_MJPEG, 640, 480, 1},
        {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_PIX_FMT_H264, 640, 480, 1},
    };
    for (const Case& c : cases) {
        v4l2_format f{};
        f.type = c.type;
        f.fmt.pix_mp.pixelformat = c.fourcc;
        f.fmt.pix_mp.width = c.w;
        f.fmt.pix_mp.height = c.h;
        f.fmt.pix_mp.num_planes = static_cast<uint8_t>(c.planes);
        // Cleared on each pass, or the EINVAL of the previous case would satisfy the check for
        // this one.
        errno = 0;
        EXPECT_EQ(v4l2_ioctl(e.fd(), VIDIOC_S_FMT, &f), -1) << c.fourcc << " " << c.w << "x" << c.h;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(EncoderDevice, FrameRateIsTheTimePerFrame) {
    NvVideoEncoder e(NvVideoEncoder::H264);
    ASSERT_EQ(e.setFrameRate(60, 1), 0);
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    ASSERT_EQ(v4l2_ioctl(e.fd(), VIDIOC_G_PARM, &p), 0);
    // The rate is turned upside down on its way to the driver: 60/1 frames per second becomes 1/60
    // second per frame.
    EXPECT_EQ(p.parm.output.timeperframe.numerator, 1u);
    EXPECT_EQ(p.parm.output.timeperframe.denominator, 60u);
    // A rate of zero would give a time per frame with a zero denominator.
    EXPECT_EQ(e.setFrameRate(0, 1), -1);
}

TEST(EncoderDevice, ProfileAndLevelFollowTheEncoderType) {
    NvVideoEncoder h264(NvVideoEncoder::H264);
    ASSERT_EQ(h264.setProfile(4), 0);
    EXPECT_EQ(GetControl(h264.fd(), V4L2_CID_MPEG_VIDEO_H264_PROFILE), 4);
    ASSERT_EQ(h264.setLevel(14), 0);
    EXPECT_EQ(GetControl(h264.fd(), V4L2_CID_MPEG_VIDEO_H264_LEVEL), 14);

    NvVideoEncoder h265(NvVideoEncoder::H265);
    // Read before and after the refused call, to show that an H.265 encoder doesn't pass its
    // profile on to the H.264 control.
    const int32_t h264Before = GetControl(h265.fd(), V4L2_CID_MPEG_VIDEO_H264_PROFILE);
    EXPECT_NE(h265.setProfile(4), 0);  // the device's H.265 profile control knows Main only
    EXPECT_EQ(GetControl(h265.fd(), V4L2_CID_MPEG_VIDEO_H264_PROFILE), h264Before);
    ASSERT_EQ(h265.setLevel(20), 0);
    EXPECT_EQ(GetControl(h265.fd(), V4L2_CID_JETSON_H265_LEVEL), 20);
    ASSERT_EQ(h265.setProfile(0), 0);
    EXPECT_EQ(GetControl(h265.fd(), V4L2_CID_JETSON_H265_PROFILE), 0);
}

TEST(EncoderDevice, ControlsOnlyThroughSetExtControlsPrintTheirFailure) {
    // With this fault in place each setter below fails. What the table separates is whether the
    // failure is also printed.
    enctest::EnvSetting faults("QUORVEX_JETSON_FAULTS", "S_EXT_CTRLS");
    NvVideoEncoder e(NvVideoEncoder::H264);
    ASSERT_TRUE(e.isOpen());
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and fit in the
        // table.
        int (*call)(NvVideoEncoder&);
        bool prints;
    } cases[] = {
        {"bitrate", [](NvVideoEncoder& x) { return x.setBitrate(1000); }, false},
        {"b-frames", [](NvVideoEncoder& x) { return x.setNumBFrames(0); }, false},
        {"gop", [](NvVideoEncoder& x) { return x.setIFrameInterval(1); }, false},
        {"profile", [](NvVideoEncoder& x) { return x.setProfile(4); }, false},
        {"level", [](NvVideoEncoder& x) { return x.setLevel(14); }, false},
        {"idr", [](NvVideoEncoder& x) { return x.setIDRInterval(1); }, true},
        {"sps/pps", [](NvVideoEncoder& x) { return x.setInsertSpsPpsAtIdrEnabled(true); }, true},
        {"vui", [](NvVideoEncoder& x) { return x.setInsertVuiEnabled(true); }, true},
        {"all-I", [](NvVideoEncoder& x) { return x.setEnableAllIFrameEncode(true); }, true},
        {"force IDR", [](NvVideoEncoder& x) { return x.forceIDR(); }, true},
    };
    for (const Case& c : cases) {
        // Captured anew for each case, so a message can only come from the setter under test. The
        // comparison is exact, and a second line of output would fail as well.
        testing::internal::CaptureStdout();
        EXPECT_LT(c.call(e), 0) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.prints ? "Error setting controls\n" : "") << c.name;
    }
}

TEST(EncoderDevice, ReqbufsKeepsExactlyTheRequestedRecords) {
    NvVideoEncoder e(NvVideoEncoder::H264);
    ASSERT_EQ(e.setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, 640, 480), 0);
    ASSERT_EQ(e.output_plane.setupPlane(V4L2_MEMORY_MMAP, 6, true, false), 0);
    ASSERT_EQ(e.output_plane.getNumBuffers(), 6u);
    // Asking again with a smaller count has to drop the two surplus records. If they stayed,
    // getNumBuffers would still report 6 and the plane would hold records with no device buffer
    // behind them.
    ASSERT_EQ(e.output_plane.reqbufs(V4L2_MEMORY_MMAP, 4), 0);
    ASSERT_EQ(e.output_plane.getNumBuffers(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(e.output_plane.buffers[i]->index, static_cast<int32_t>(i));
        EXPECT_EQ(e.output_plane.buffers[i]->n_planes, 3);
        // The remaining records must carry the layout set by setOutputPlaneFormat, since callers
        // step through rows with this value.
        EXPECT_EQ(e.output_plane.buffers[i]->planes[1].fmt.bytesperline, e.output_plane.planefmts[1].bytesperline);
    }
}

TEST(EncoderDevice, MappedPlanesShareTheDeviceMemoryAtPageAlignedOffsets) {
    NvVideoEncoder e(NvVideoEncoder::H264);
    ASSERT_EQ(e.setOutputPlaneFormat(V4L2_PIX_FMT_YUV420M, 640, 480), 0);
    ASSERT_EQ(e.output_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), 0);
    const v4l2encoder::mapbuffer& b = *e.output_plane.buffers[1];
    for (int p = 0; p < 3; ++p) {
        EXPECT_NE(b.planes[p].data, nullptr);
        EXPECT_GT(b.planes[p].fd, 0);
        // mmap accepts only offsets that are a multiple of the page size.
        EXPECT_EQ(b.planes[p].mem_offset % 4096, 0u);
        EXPECT_GE(b.planes[p].length, e.output_plane.planefmts[p].sizeimage);
    }
    // A second mapping of plane 2 through its own descriptor sees what was written through the first.
    b.planes[2].data[7] = 0x5a;
    // MAP_SHARED makes writes through one mapping visible in the other. The test passes only if
    // the plane's descriptor and offset lead to the very memory that data points to.
    void* again = mmap(nullptr, b.planes[2].length, PROT_READ, MAP_SHARED, b.planes[2].fd, b.planes[2].mem_offset);
    ASSERT_NE(again, MAP_FAILED);
    EXPECT_EQ(static_cast<uint8_t*>(again)[7], 0x5a);
    munmap(again, b.planes[2].length);
    // The sync call takes the address of a pointer, so it is given a local copy and not the
    // plane's own field.
    void* address = b.planes[0].data;
    EXPECT_EQ(NvBufferMemSyncForDevice(b.planes[0].fd, 0, &address), 0);
}

TEST(EncoderDevice, SetUpAndReleaseLeakNoDescriptors) {
    { auto warm = StreamingDevice(NvVideoEncoder::H264, 640, 480, 640 * 480 * 3 / 2); }
    // The device built and released above comes before this count, so descriptors that are opened
    // once and then stay open are already in the baseline.
    const int before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        // Released at the end of each pass. Over three passes even a single leaked descriptor per
        // device would raise the final count.
        auto e = StreamingDevice(NvVideoEncoder::H264, 640, 480, 640 * 480 * 3 / 2);
        EXPECT_EQ(e->output_plane.setupPlane(V4L2_MEMORY_MMAP, 2, true, false), -1);  // not while streaming
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(EncoderDevice, QueueRulesOfRawBuffers) {
    auto e = StreamingDevice(NvVideoEncoder::H264, 640, 480, 640 * 480 * 3 / 2);
    v4l2_buffer b{};
    v4l2_plane planes[3]{};
    b.index = 0;
    // A multi-planar v4l2_buffer holds only a pointer to its planes, so the caller supplies the
    // array and keeps it alive during the call.
    b.m.planes = planes;
    // The byte count is set in the buffer's record and not in the local planes array, because
    // qBuffer takes it from the record.
    e->output_plane.buffers[0]->planes[0].bytesused = e->output_plane.buffers[0]->planes[0].length + 1;
    errno = 0;
    EXPECT_EQ(e->output_plane.qBuffer(b), -1);  // more bytes than the plane holds
    EXPECT_EQ(errno, EINVAL);
    // Put back to a valid count, so that the next refusal can only come from the index.
    e->output_plane.buffers[0]->planes[0].bytesused = 0;
    b.index = 7;
    EXPECT_EQ(e->output_plane.qBuffer(b), -1);  // no such buffer
    b.index = 0;
    ASSERT_EQ(e->output_plane.qBuffer(b), 0);
    // A queued buffer belongs to the device until it is dequeued.
    EXPECT_EQ(e->output_plane.qBuffer(b), -1);  // already queued
}

TEST(EncoderDevice, OneAccessUnitPerQueuedFrame) {
    enctest::PatientEncoder patient;
    for (NvVideoEncoder::ET type : {NvVideoEncoder::H264, NvVideoEncoder::H265}) {
        auto e = StreamingDevice(type, 640, 480, 640 * 480 * 3 / 2);
        for (int n = 0; n < 3; ++n) {
            // Three frames over two buffers use slots 0, 1 and 0, so the third has to wait until
            // the first is handed back.
            const uint32_t slot = static_cast<uint32_t>(n % 2);
            if (n >= 2) {
                v4l2_buffer done{};
                v4l2_plane dp[3]{};
                done.m.planes = dp;
                // The raw buffer must be taken back before it is filled again, or the frame would
                // be written into memory the device may still be reading.
                ASSERT_EQ(e->output_plane.dqBuffer(done), 0);
                EXPECT_EQ(done.index, slot);
            }
            const enctest::Frame f = enctest::MakeFrame(640, 480, n);
            v4l2encoder::mapbuffer& in = *e->output_plane.buffers[slot];
            // Copied row by row because the device pads its rows. A single copy of the whole plane
            // would shift each row after the first.
            for (int r = 0; r < 480; ++r)
                memcpy(in.planes[0].data + size_t(r) * in.planes[0].fmt.bytesperline, &f.y[size_t(r) * 640], 640);
            for (int r = 0; r < 240; ++r) {
                memcpy(in.planes[1].data + size_t(r) * in.planes[1].fmt.bytesperline, &f.u[size_t(r) * 320], 320);
                memcpy(in.planes[2].data + size_t(r) * in.planes[2].fmt.bytesperline, &f.v[size_t(r) * 320], 320);
            }
            v4l2_buffer b{};
            v4l2_plane planes[3]{};
            b.index = slot;
            b.m.planes = planes;
            ASSERT_EQ(e->output_plane.qBuffer(b), 0);
            // The capture buffers are queued once, with the first frame. After that each pass
            // returns the one it has just emptied.
            if (n == 0) {
                for (uint32_t i = 0; i < 2; ++i) {
                    v4l2_buffer c{};
                    v4l2_plane cp[1]{};
                    c.index = i;
                    c.m.planes = cp;
                    ASSERT_EQ(e->capture_plane.qBuffer(c), 0);
                }
            }
            v4l2_buffer c{};
            v4l2_plane cp[1]{};
            c.m.planes = cp;
            v4l2encoder::mapbuffer* rec = nullptr;
            // dqBuffer fills in the index of c as well as rec, which is why c can be queued again
            // below without being set up anew.
            ASSERT_EQ(e->capture_plane.dqBuffer(c, &rec), 0);
            ASSERT_NE(rec, nullptr);
            EXPECT_GT(rec->planes[0].bytesused, 100u) << "type " << type << " flags " << c.flags;
            EXPECT_TRUE(c.flags & V4L2_BUF_FLAG_KEYFRAME);
            // Annex-B: the access unit starts with a start code.
            EXPECT_EQ(rec->planes[0].data[0], 0);
            EXPECT_EQ(rec->planes[0].data[1], 0);
            ASSERT_EQ(e->capture_plane.qBuffer(c), 0);
        }
    }
}

TEST(EncoderDevice, AccessUnitLargerThanTheCaptureBufferIsAnErrorWithNoBytes) {
    enctest::PatientEncoder patient;
    auto e = StreamingDevice(NvVideoEncoder::H264, 640, 480, 1024);
    v4l2encoder::mapbuffer& out = *e->capture_plane.buffers[0];
    // A known pattern shows afterwards whether the device wrote anything. Only this capture buffer
    // is queued, so the result has to come back in it.
    memset(out.planes[0].data, 0xab, out.planes[0].length);
    // Noise does not fit into 1 KiB.
    uint32_t seed = 1;
    v4l2encoder::mapbuffer& in = *e->output_plane.buffers[0];
    for (int p = 0; p < 3; ++p)
        for (uint32_t i = 0; i < in.planes[p].length; ++i) {
            // A linear congruential generator with a fixed seed gives the same noise on each run.
            // The overflow is harmless because unsigned arithmetic wraps. The top byte is used
            // because the low bits of such a generator repeat quickly.
            seed = seed * 1664525u + 1013904223u;
            in.planes[p].data[i] = static_cast<uint8_t>(seed >> 24);
        }
    v4l2_buffer c{};
    v4l2_plane cp[1]{};
    c.index = 0;
    c.m.planes = cp;
    ASSERT_EQ(e->capture_plane.qBuffer(c), 0);
    v4l2_buffer b{};
    v4l2_plane planes[3]{};
    b.index = 0;
    b.m.planes = planes;
    ASSERT_EQ(e->output_plane.qBuffer(b), 0);
    v4l2_buffer d{};
    v4l2_plane dp[1]{};
    d.m.planes = dp;
    // Dequeuing itself succeeds. The failure shows only in the buffer's flags, so a caller that
    // checks nothing but the return value would miss it.
    ASSERT_EQ(e->capture_plane.dqBuffer(d), 0);
    EXPECT_TRUE(d.flags & V4L2_BUF_FLAG_ERROR);
    EXPECT_EQ(dp[0].bytesused, 0u);
    // ASSERT stops at the first changed byte, where EXPECT would report each one.
    for (uint32_t i = 0; i < out.planes[0].length; ++i) ASSERT_EQ(out.planes[0].data[i], 0xab) << i;
}

TEST(EncoderDevice, DequeueWaitsAtMostTheBound) {
    enctest::EnvSetting bound("QUORVEX_JETSON_DQBUF_MS", "200");
    // The fault keeps the device from finishing the frame, so the dequeue below can end only by
    // running out of time.
    enctest::EnvSetting faults("QUORVEX_JETSON_FAULTS", "ENCODE");
    auto e = StreamingDevice(NvVideoEncoder::H265, 640, 480, 640 * 480 * 3 / 2);
    v4l2_buffer c{};
    v4l2_plane cp[1]{};
    c.index = 0;
    c.m.planes = cp;
    // Both sides are queued, so the device has a frame to encode and a place to put the result,
    // and the wait doesn't end early for want of a buffer.
    ASSERT_EQ(e->capture_plane.qBuffer(c), 0);
    v4l2_buffer b{};
    v4l2_plane planes[3]{};
    b.index = 0;
    b.m.planes = planes;
    ASSERT_EQ(e->output_plane.qBuffer(b), 0);
    const auto start = std::chrono::steady_clock::now();
    v4l2_buffer d{};
    v4l2_plane dp[1]{};
    d.m.planes = dp;
    errno = 0;
    EXPECT_EQ(e->capture_plane.dqBuffer(d), -1);
    EXPECT_EQ(errno, EAGAIN);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The limits leave room around the 200 ms bound: a little below for timer granularity, and
    // much more above for a busy host.
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, 1900);
}

// The wait for a finished buffer counts only while the device has no frame in hand: a frame that takes longer
// than the bound to encode (a slow device, a busy host) is handed back, while a device that holds its frame
// back (a stall, a pause) runs the wait out, and hands the frame back once it goes on.
TEST(EncoderDevice, DequeueWaitFollowsTheDevicesProgress) {
    const struct {
        // A null entry in either of the next two columns means that the case doesn't use that
        // setting.
        const char* name;
        const char* encodeMs;
        const char* faults;
        bool timesOut;  // the first wait runs out
    } cases[] = {
        {"a frame six times the bound", "600", nullptr, false},
        {"a pause longer than the bound", nullptr, "ENCODE@1:500", true},
        {"a stall", nullptr, "ENCODE", true},
    };
    // The other times are measured against these 100 ms: encoding takes 600 ms in the first case,
    // and the pause in the second lasts 500 ms.
    enctest::EnvSetting bound("QUORVEX_JETSON_DQBUF_MS", "100");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enctest::EnvSetting slow("QUORVEX_JETSON_ENCODE_MS", c.encodeMs);
        enctest::EnvSetting faults("QUORVEX_JETSON_FAULTS", c.faults);
        // Built inside the loop, after the settings, so each case gets a device that starts with
        // its own delays and faults.
        auto e = StreamingDevice(NvVideoEncoder::H264, 640, 480, 640 * 480 * 3 / 2);
        v4l2_buffer cap{};
        v4l2_plane cp[1]{};
        cap.index = 0;
        cap.m.planes = cp;
        ASSERT_EQ(e->capture_plane.qBuffer(cap), 0);
        v4l2_buffer b{};
        v4l2_plane planes[3]{};
        b.index = 0;
        b.m.planes = planes;
        ASSERT_EQ(e->output_plane.qBuffer(b), 0);
        v4l2_buffer d{};
        v4l2_plane dp[1]{};
        d.m.planes = dp;
        v4l2encoder::mapbuffer* rec = nullptr;
        errno = 0;
        const int first = e->capture_plane.dqBuffer(d, &rec);
        // The frame needs 600 ms against a bound of 100 ms, yet the first call must deliver it,
        // because the device is working on it all the while.
        if (!c.timesOut) {
            ASSERT_EQ(first, 0) << strerror(errno);
            EXPECT_GT(rec->planes[0].bytesused, 100u);
            continue;
        }
        EXPECT_EQ(first, -1);
        EXPECT_EQ(errno, EAGAIN);
        // A null faults pointer never gets here: the one case that has it left the loop above. A
        // full stall brings no frame, so nothing more can be asked of it.
        if (std::string(c.faults) == "ENCODE") continue;
        // Back from the pause: the frame comes (asked for again until it does; the bound is for a hang).
        int r = -1;
        // Each call may itself run out after 100 ms, so it is repeated. r starts at -1 and keeps
        // the last result, so the check after the loop fails if no frame came.
        enctest::WaitUntil([&] { return (r = e->capture_plane.dqBuffer(d, &rec)) == 0; });
        ASSERT_EQ(r, 0);
        EXPECT_GT(rec->planes[0].bytesused, 100u);
    }
}

TEST(EncoderDevice, UnknownControlsAndValuesAreRefusedWithTheirIndex) {
    NvVideoEncoder e(NvVideoEncoder::H264);
    v4l2_ext_control c[2]{};
    c[0].id = V4L2_CID_MPEG_VIDEO_BITRATE;
    c[0].value = 4000000;
    // The first control is valid and the second unknown, so the reported index must be 1. The
    // request is all or nothing: the valid bitrate of 4000000 must not take effect either.
    c[1].id = 0x990fff;
    v4l2_ext_controls cs{};
    cs.which = V4L2_CTRL_CLASS_MPEG;
    cs.count = 2;
    cs.controls = c;
    EXPECT_EQ(v4l2_ioctl(e.fd(), VIDIOC_S_EXT_CTRLS, &cs), -1);
    EXPECT_EQ(cs.error_idx, 1u);
    EXPECT_EQ(GetControl(e.fd(), V4L2_CID_MPEG_VIDEO_BITRATE), 10000000);  // nothing applied
    EXPECT_NE(e.setBitrate(0), 0);
}

}  // namespace

namespace {

TEST(EncoderDevice, BufferLayoutsByPixelFormat) {
    struct Case {
        uint32_t fourcc;
        int planes;
        uint32_t w[3], h[3], bpp[3];
    } cases[] = {
        {V4L2_PIX_FMT_NV12M, 2, {64, 32, 0}, {48, 24, 0}, {1, 2, 1}},
        {V4L2_PIX_FMT_YUV420M, 3, {64, 32, 32}, {48, 24, 24}, {1, 1, 1}},
        {V4L2_PIX_FMT_YUV422M, 3, {64, 32, 32}, {48, 48, 48}, {1, 1, 1}},
        {V4L2_PIX_FMT_YUV444M, 3, {64, 64, 64}, {48, 48, 48}, {1, 1, 1}},
        {V4L2_PIX_FMT_GREY, 1, {64, 0, 0}, {48, 0, 0}, {1, 1, 1}},
        {V4L2_PIX_FMT_H264, 0, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},  // changes nothing
    };
    for (const Case& c : cases) {
        // A new buffer for each case, so planes the format doesn't use still show their defaults:
        // no width or height, and one byte per pixel.
        v4l2encoder::mapbuffer b;
        b.setpixfmt(c.fourcc, 64, 48);
        EXPECT_EQ(b.n_planes, c.planes) << c.fourcc;
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(b.planes[p].fmt.width, c.w[p]) << c.fourcc << " plane " << p;
            EXPECT_EQ(b.planes[p].fmt.height, c.h[p]) << c.fourcc << " plane " << p;
            EXPECT_EQ(b.planes[p].fmt.bytesperpixel, c.bpp[p]) << c.fourcc << " plane " << p;
            // Setting a format only describes the planes. No descriptor is attached yet, which is
            // marked by -1 because 0 is a valid descriptor.
            EXPECT_EQ(b.planes[p].fd, -1);
        }
    }
    // User-pointer buffers get storage of their own, at least the image size.
    v4l2encoder::mapbuffer u;
    u.memory_type = V4L2_MEMORY_USERPTR;
    u.setpixfmt(V4L2_PIX_FMT_YUV420M, 64, 48);
    // Larger than the 64 * 48 = 3072 bytes of the picture itself, so the bigger size must win.
    // Plane 1 has no such setting and gets its 32 * 24 = 768 bytes.
    u.planes[0].fmt.sizeimage = 5000;
    ASSERT_EQ(u.allocateMemory(), 0);
    EXPECT_EQ(u.planes[0].storage.size(), 5000u);
    EXPECT_EQ(u.planes[1].storage.size(), 32u * 24u);
    EXPECT_EQ(u.planes[2].data, u.planes[2].storage.data());
    u.release();
    // data points into storage, so both must be cleared together or the pointer would be left
    // dangling.
    EXPECT_EQ(u.planes[0].data, nullptr);
    EXPECT_TRUE(u.planes[0].storage.empty());
}

}  // namespace
