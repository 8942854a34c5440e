// SDIExportTest.cpp - the 4:2:0 exports: codes against FFmpeg's libswscale and against the
// published BT.601/709/2020 equations, layouts of host and device buffers and planes, the
// refusals of the export and import families
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "ConversionTestSupport.h"
#include "sdiConverter/SDIComponents.h"

using convtest::FlatBlocks;
using convtest::PublishedYCbCr;
using convtest::RandomSamples;
using convtest::SourceSurface;

namespace {

// A frame of one of the 4:2:0 formats unpacked from its host layout: Y, Cb and Cr as codes.
struct Frame420 {
    unsigned w = 0, h = 0;
    std::vector<int> y, cb, cr;
    int Y(unsigned x, unsigned yy) const { return y[size_t(yy) * w + x]; }
    int Cb(unsigned x, unsigned yy) const { return cb[size_t(yy) * (w / 2) + x]; }
    int Cr(unsigned x, unsigned yy) const { return cr[size_t(yy) * (w / 2) + x]; }
};

bool TenBit(unsigned f) { return (f >= 8 && f <= 11) || f >= 16; }

// Reads our host buffer by the wire layouts: YV12 Y, Cr, Cb; NV12/P010 Y, CbCr pairs; planar
// Y, Cb, Cr; 10-bit samples in the high bits (P010, LSBZ) or low bits (MSBZ).
Frame420 Unpack(unsigned f, const std::vector<uint8_t>& bytes, unsigned w, unsigned h) {
    Frame420 out;
    out.w = w;
    out.h = h;
    const bool ten = TenBit(f);
    const unsigned shift = ten && f <= 19 ? 6 : 0;
    auto sample = [&](size_t i) {
        return ten ? int((bytes[2 * i] | (bytes[2 * i + 1] << 8)) >> shift) : int(bytes[i]);
    };
    const size_t ny = size_t(w) * h, nc = ny / 4;
    for (size_t i = 0; i < ny; ++i) out.y.push_back(sample(i));
    const bool semi = f >= 4 && f <= 11;
    for (size_t i = 0; i < nc; ++i) {
        if (semi) {
            out.cb.push_back(sample(ny + 2 * i));
            out.cr.push_back(sample(ny + 2 * i + 1));
        } else if (f <= 3) {
            out.cr.push_back(sample(ny + i));
            out.cb.push_back(sample(ny + nc + i));
        } else {
            out.cb.push_back(sample(ny + i));
            out.cr.push_back(sample(ny + nc + i));
        }
    }
    if (ten && f <= 19) {
        // The six low bits of high-placed samples are zero.
        for (size_t i = 0; i < bytes.size() / 2; ++i) EXPECT_EQ(bytes[2 * i] & 0x3F, 0) << "sample " << i;
    }
    return out;
}

int Standard(unsigned f) { return f % 4; }  // 0 BT.601 full, 1 BT.601, 2 BT.709, 3 BT.2020

// True when the 2 x 2 block of chroma sample (cx, cy) lies inside a flat 16 x 16 block with a
// margin of two pixels.
bool Interior(unsigned cx, unsigned cy) {
    const unsigned x = 2 * cx % 16, y = 2 * cy % 16;
    return x >= 2 && x <= 12 && y >= 2 && y <= 12;
}

struct Exporter {
    lumoSDIExportToHostHandle_t handle = nullptr;
    ~Exporter() {
        if (handle != nullptr) lumoSDIExportToHostDestroy(handle);
    }
};

// Our host export of a frame (one buffer).
std::vector<uint8_t> ExportHost(unsigned f, lumoDeviceSurfaceBuffer_t* src, void* parameters = nullptr) {
    Exporter e;
    const auto format = static_cast<lumoSDIFormat_t>(f);
    EXPECT_EQ(lumoSDIExportToHostCreate(&e.handle, format, parameters, src->maxWidth, src->maxHeight, src), LUMO_OK);
    std::vector<uint8_t> out(GetSDIHostLayout(format, src->width, src->height).size);
    unsigned w = 0, h = 0;
    EXPECT_EQ(lumoSDIExportToHostCopy(e.handle, out.data(), &w, &h), LUMO_OK);
    EXPECT_EQ(w, src->width);
    EXPECT_EQ(h, src->height);
    return out;
}

// libswscale's conversion of interleaved RGB24 or RGB48LE into `dst` with the standard's
// matrix and range; planes are returned as codes (10-bit formats by their 16-bit words).
Frame420 Swscale(unsigned f, const std::vector<uint16_t>& rgb, unsigned w, unsigned h) {
    const bool ten = TenBit(f);
    const AVPixelFormat in = ten ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24;
    const AVPixelFormat out = (f >= 4 && f <= 7)    ? AV_PIX_FMT_NV12
                              : (f >= 8 && f <= 11) ? AV_PIX_FMT_P010LE
                              : ten                 ? AV_PIX_FMT_YUV420P10LE
                                                    : AV_PIX_FMT_YUV420P;
    std::vector<uint8_t> src(size_t(w) * h * 3 * (ten ? 2 : 1));
    for (size_t i = 0; i < rgb.size(); ++i) {
        if (ten) {
            src[2 * i] = uint8_t(rgb[i]);
            src[2 * i + 1] = uint8_t(rgb[i] >> 8);
        } else {
            src[i] = uint8_t(rgb[i]);
        }
    }
    SwsContext* ctx = sws_getContext(int(w), int(h), in, int(w), int(h), out,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    const int cs = Standard(f) == 2 ? SWS_CS_ITU709 : Standard(f) == 3 ? SWS_CS_BT2020 : SWS_CS_ITU601;
    const int* table = sws_getCoefficients(cs);
    sws_setColorspaceDetails(ctx, sws_getCoefficients(SWS_CS_DEFAULT), 1, table, Standard(f) == 0 ? 1 : 0, 0, 1 << 16,
                             1 << 16);
    std::vector<uint8_t> dst(size_t(av_image_get_buffer_size(out, int(w), int(h), 1)));
    uint8_t* planes[4];
    int strides[4];
    av_image_fill_arrays(planes, strides, dst.data(), out, int(w), int(h), 1);
    const uint8_t* srcPlanes[1] = {src.data()};
    const int srcStrides[1] = {int(w * 3 * (ten ? 2 : 1))};
    sws_scale(ctx, srcPlanes, srcStrides, 0, int(h), planes, strides);
    sws_freeContext(ctx);
    // Lay the result out as our format of the same family would, then unpack it.
    std::vector<uint8_t> ours(dst.size());
    if (out == AV_PIX_FMT_YUV420P && f <= 3) {  // YV12: Cr before Cb
        const size_t ny = size_t(w) * h, nc = ny / 4;
        std::memcpy(ours.data(), dst.data(), ny);
        std::memcpy(ours.data() + ny, dst.data() + ny + nc, nc);
        std::memcpy(ours.data() + ny + nc, dst.data() + ny, nc);
    } else {
        ours = dst;
    }
    if (f >= 16 && f <= 19) {  // LSBZ: the same codes placed in the high bits
        for (size_t i = 0; i < ours.size() / 2; ++i) {
            const unsigned v = (ours[2 * i] | (ours[2 * i + 1] << 8)) << 6;
            ours[2 * i] = uint8_t(v);
            ours[2 * i + 1] = uint8_t(v >> 8);
        }
    }
    return Unpack(f, ours, w, h);
}

}  // namespace

// Every 4:2:0 format against libswscale: luma within one code everywhere on a noisy frame,
// chroma within one code in the interiors of flat blocks.
TEST(SDIExport420, AllFormatsAgreeWithLibswscale) {
    const unsigned w = 64, h = 48;
    for (unsigned f = 0; f <= 23; ++f) {
        SCOPED_TRACE(testing::Message() << "format " << f);
        const bool ten = TenBit(f);
        const lumoSurfaceFormat_t surface = ten ? LUMO_RGB16_PLANAR : LUMO_RGB8;
        const unsigned bits = ten ? 16 : 8;
        SourceSurface src(surface, w, h);
        const std::vector<uint16_t> noise = RandomSamples(size_t(w) * h * 3, bits, 100 + f);
        src.Load(noise, w, h);
        const Frame420 ours = Unpack(f, ExportHost(f, src.get()), w, h);
        const Frame420 peer = Swscale(f, noise, w, h);
        // libswscale's 10-bit output from 16-bit RGB strays up to 3.7 codes from the published
        // equations (its 8-bit output half a code, as ours at either depth): the 10-bit codes are
        // held to the equations within one code and to the peer within four.
        const double peerTolerance = ten ? 4.0 : 1.0;
        for (size_t i = 0; i < ours.y.size(); ++i) {
            double ry, rb, rr;
            PublishedYCbCr(Standard(f), ten ? 10 : 8, noise[3 * i] / double((1u << bits) - 1),
                           noise[3 * i + 1] / double((1u << bits) - 1), noise[3 * i + 2] / double((1u << bits) - 1), ry,
                           rb, rr);
            ASSERT_NEAR(ours.y[i], ry, 1.0) << "luma " << i;
            ASSERT_NEAR(ours.y[i], peer.y[i], peerTolerance) << "luma " << i << ", published " << ry;
        }

        const std::vector<uint16_t> blocks = FlatBlocks(w, h, bits, 200 + f);
        src.Load(blocks, w, h);
        const Frame420 oursFlat = Unpack(f, ExportHost(f, src.get()), w, h);
        const Frame420 peerFlat = Swscale(f, blocks, w, h);
        for (unsigned cy = 0; cy < h / 2; ++cy)
            for (unsigned cx = 0; cx < w / 2; ++cx) {
                if (!Interior(cx, cy)) continue;
                ASSERT_NEAR(oursFlat.Cb(cx, cy), peerFlat.Cb(cx, cy), peerTolerance) << cx << "," << cy;
                ASSERT_NEAR(oursFlat.Cr(cx, cy), peerFlat.Cr(cx, cy), peerTolerance) << cx << "," << cy;
            }
    }
}

// Every format from 8- and 12-bit sources against the published equations: luma within one
// code, chroma (the chroma of the block's mean colour) within one code.
TEST(SDIExport420, AllFormatsFollowThePublishedEquations) {
    const unsigned w = 32, h = 16;
    for (unsigned run = 0; run < 36; ++run) {
        // 0-23 from 8- and 12-bit sources, then the 10-bit formats again from 16-bit sources.
        const unsigned f = run < 24 ? run : (run - 24 < 4 ? 8 + (run - 24) : 16 + (run - 28));
        SCOPED_TRACE(testing::Message() << "format " << f << " run " << run);
        const bool ten = TenBit(f);
        const unsigned srcBits = ten ? (run < 24 ? 12 : 16) : 8, outBits = ten ? 10 : 8;
        SourceSurface src(ten ? (run < 24 ? LUMO_RGB12_PLANAR : LUMO_RGB16_PLANAR) : LUMO_RGB8, w, h);
        const std::vector<uint16_t> rgb = RandomSamples(size_t(w) * h * 3, srcBits, 300 + run);
        src.Load(rgb, w, h);
        const Frame420 ours = Unpack(f, ExportHost(f, src.get()), w, h);
        const double top = std::ldexp(1.0, int(srcBits)) - 1;
        auto at = [&](unsigned x, unsigned y, unsigned c) {
            return rgb[(size_t(y) * w + x) * 3 + c] / top;
        };
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                double ry, rb, rr;
                PublishedYCbCr(Standard(f), outBits, at(x, y, 0), at(x, y, 1), at(x, y, 2), ry, rb, rr);
                ASSERT_NEAR(ours.Y(x, y), ry, 1.0) << x << "," << y;
            }
        for (unsigned cy = 0; cy < h / 2; ++cy)
            for (unsigned cx = 0; cx < w / 2; ++cx) {
                double m[3];
                for (unsigned c = 0; c < 3; ++c)
                    m[c] = (at(2 * cx, 2 * cy, c) + at(2 * cx + 1, 2 * cy, c) + at(2 * cx, 2 * cy + 1, c) +
                            at(2 * cx + 1, 2 * cy + 1, c)) /
                           4;
                double ry, rb, rr;
                PublishedYCbCr(Standard(f), outBits, m[0], m[1], m[2], ry, rb, rr);
                ASSERT_NEAR(ours.Cb(cx, cy), rb, 1.0) << cx << "," << cy;
                ASSERT_NEAR(ours.Cr(cx, cy), rr, 1.0) << cx << "," << cy;
            }
    }
}

// White, black, red, green and blue give the textbook codes of each standard (8 bits), and
// the BT.709 10-bit colour-bar codes through P010.
TEST(SDIExport420, PrimariesGiveTheTextbookCodes) {
    const uint16_t colours[5][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // Y, Cb, Cr of white, black, red, green, blue per standard (BT.601 full, 601, 709, 2020).
    const int codes[4][5][3] = {
        {{255, 128, 128}, {0, 128, 128}, {76, 85, 255}, {150, 44, 21}, {29, 255, 107}},
        {{235, 128, 128}, {16, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}},
        {{235, 128, 128}, {16, 128, 128}, {63, 102, 240}, {173, 42, 26}, {32, 240, 118}},
        {{235, 128, 128}, {16, 128, 128}, {74, 97, 240}, {164, 47, 25}, {29, 240, 119}},
    };
    for (unsigned f = 4; f <= 7; ++f)
        for (unsigned c = 0; c < 5; ++c) {
            SCOPED_TRACE(testing::Message() << "format " << f << " colour " << c);
            SourceSurface src(LUMO_RGB8, 2, 2);
            std::vector<uint16_t> rgb;
            for (int i = 0; i < 4; ++i) rgb.insert(rgb.end(), colours[c], colours[c] + 3);
            src.Load(rgb, 2, 2);
            const Frame420 ours = Unpack(f, ExportHost(f, src.get()), 2, 2);
            EXPECT_EQ(ours.Y(1, 1), codes[f - 4][c][0]);
            EXPECT_EQ(ours.Cb(0, 0), codes[f - 4][c][1]);
            EXPECT_EQ(ours.Cr(0, 0), codes[f - 4][c][2]);
        }
    const int bars[5][3] = {{940, 512, 512}, {64, 512, 512}, {250, 409, 960}, {691, 167, 105}, {127, 960, 471}};
    for (unsigned c = 0; c < 5; ++c) {
        SCOPED_TRACE(testing::Message() << "P010 colour " << c);
        SourceSurface src(LUMO_RGB16_PLANAR, 2, 2);
        std::vector<uint16_t> rgb;
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k) rgb.push_back(colours[c][k] == 255 ? 65535 : 0);
        src.Load(rgb, 2, 2);
        const Frame420 ours = Unpack(LUMO_P010_BT_709, ExportHost(LUMO_P010_BT_709, src.get()), 2, 2);
        EXPECT_EQ(ours.Y(0, 1), bars[c][0]);
        EXPECT_EQ(ours.Cb(0, 0), bars[c][1]);
        EXPECT_EQ(ours.Cr(0, 0), bars[c][2]);
    }
}

// One buffer to host (direct and staged), one buffer to device, three planes to host and to
// device: the same codes; device rows padded to 4 bytes; NV12 and P010 clear the third record.
TEST(SDIExport420, HostDeviceAndPlaneExportsWriteTheSameFrame) {
    const unsigned maxW = 70, maxH = 12, w = 66, h = 10;  // 66: 8-bit rows end mid-word
    for (unsigned f = 0; f <= 23; ++f) {
        SCOPED_TRACE(testing::Message() << "format " << f);
        const auto format = static_cast<lumoSDIFormat_t>(f);
        const bool ten = TenBit(f);
        SourceSurface src(ten ? LUMO_RGB12_PLANAR : LUMO_RGB8, maxW, maxH);
        src.Load(RandomSamples(size_t(w) * h * 3, ten ? 12 : 8, 400 + f), w, h);
        const SDIFrameLayout host = GetSDIHostLayout(format, w, h);
        const SDIFrameLayout dev = GetSDIDeviceLayout(format, w, h);
        const std::vector<uint8_t> direct = ExportHost(f, src.get());
        sdiStageHostTransfers = true;
        const std::vector<uint8_t> staged = ExportHost(f, src.get());
        sdiStageHostTransfers = false;
        EXPECT_EQ(direct, staged);
        ASSERT_EQ(direct.size(), host.size);

        // Device, one buffer.
        lumoSDIExportToDeviceHandle_t dh = nullptr;
        ASSERT_EQ(lumoSDIExportToDeviceCreate(&dh, format, nullptr, maxW, maxH, src.get()), LUMO_OK);
        size_t allocated = 1;
        EXPECT_EQ(lumoSDIExportToDeviceGetAllocatedGpuMemorySize(dh, &allocated), LUMO_OK);
        EXPECT_EQ(allocated, 0u);
        void* device = nullptr;
        ASSERT_EQ(cudaMalloc(&device, dev.size), cudaSuccess);
        unsigned ow = 0, oh = 0;
        ASSERT_EQ(lumoSDIExportToDeviceCopy(dh, device, &ow, &oh), LUMO_OK);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(oh, h);
        std::vector<uint8_t> fromDevice(host.size);
        for (unsigned p = 0; p < dev.planes; ++p)
            ASSERT_EQ(cudaMemcpy2D(fromDevice.data() + host.offset[p], host.pitch[p],
                                   static_cast<uint8_t*>(device) + dev.offset[p], dev.pitch[p], host.rowBytes[p],
                                   host.rows[p], cudaMemcpyDeviceToHost),
                      cudaSuccess);
        EXPECT_EQ(fromDevice, direct);

        // Device, three planes at the device pitches.
        ASSERT_EQ(cudaMemset(device, 0, dev.size), cudaSuccess);
        uint8_t* d = static_cast<uint8_t*>(device);
        uint8_t* marker = reinterpret_cast<uint8_t*>(0x10);
        lumoChannelDescription_t y{d + dev.offset[0], 0, uint32_t(dev.pitch[0]), 0};
        lumoChannelDescription_t u{d + dev.offset[1], 0, uint32_t(dev.pitch[1]), 0};
        lumoChannelDescription_t v{dev.planes == 3 ? d + dev.offset[2] : marker, 7, uint32_t(dev.pitch[1]), 7};
        ASSERT_EQ(lumoSDIExportToDeviceCopy3(dh, &y, &u, &v), LUMO_OK);
        EXPECT_EQ(y.width, w);
        EXPECT_EQ(y.height, h);
        EXPECT_EQ(u.width, dev.planes == 3 ? w / 2 : w);
        EXPECT_EQ(u.height, h / 2);
        if (dev.planes == 2) {
            EXPECT_EQ(v.data, marker);
            EXPECT_EQ(v.width, 0u);
            EXPECT_EQ(v.pitch, 0u);
            EXPECT_EQ(v.height, 0u);
        }
        std::vector<uint8_t> planes(host.size);
        for (unsigned p = 0; p < dev.planes; ++p)
            ASSERT_EQ(cudaMemcpy2D(planes.data() + host.offset[p], host.pitch[p], d + dev.offset[p], dev.pitch[p],
                                   host.rowBytes[p], host.rows[p], cudaMemcpyDeviceToHost),
                      cudaSuccess);
        EXPECT_EQ(planes, direct);
        lumoSDIExportToDeviceDestroy(dh);
        cudaFree(device);

        // Host, three planes with wider pitches, direct and staged.
        for (bool stage : {false, true}) {
            sdiStageHostTransfers = stage;
            Exporter e;
            ASSERT_EQ(lumoSDIExportToHostCreate(&e.handle, format, nullptr, maxW, maxH, src.get()), LUMO_OK);
            std::vector<uint8_t> buffers[3];
            lumoChannelDescription_t rec[3];
            for (unsigned p = 0; p < 3; ++p) {
                const uint32_t pitch = uint32_t(host.pitch[p < dev.planes ? p : 1] + 8 + 4 * p);
                buffers[p].assign(size_t(pitch) * (host.rows[p < dev.planes ? p : 1] + 1), 0xEE);
                rec[p] = {buffers[p].data(), 0, pitch, 0};
            }
            ASSERT_EQ(lumoSDIExportToHostCopy3(e.handle, &rec[0], &rec[1], &rec[2]), LUMO_OK);
            std::vector<uint8_t> gathered(host.size);
            for (unsigned p = 0; p < dev.planes; ++p)
                for (uint64_t r = 0; r < host.rows[p]; ++r)
                    std::memcpy(gathered.data() + host.offset[p] + r * host.pitch[p],
                                buffers[p].data() + r * (host.pitch[p] + 8 + 4 * p), host.rowBytes[p]);
            EXPECT_EQ(gathered, direct) << "staged " << stage;
            sdiStageHostTransfers = false;
        }
    }
}

// The published NV12 figures: a 1920 x 1080 host export takes 3 110 400 bytes with chroma at
// 2 073 600 and holds that much staging memory; the device export holds none; a current width
// of 1918 gives host rows of 1918 bytes.
TEST(SDIExport420, Nv12LayoutAndStagingSizes) {
    SourceSurface src(LUMO_RGB8, 1920, 1080);
    src.Load(RandomSamples(size_t(1918) * 1080 * 3, 8, 7), 1918, 1080);
    Exporter e;
    ASSERT_EQ(lumoSDIExportToHostCreate(&e.handle, LUMO_NV12_BT_601, nullptr, 1920, 1080, src.get()), LUMO_OK);
    size_t allocated = 0;
    ASSERT_EQ(lumoSDIExportToHostGetAllocatedGpuMemorySize(e.handle, &allocated), LUMO_OK);
    EXPECT_EQ(allocated, 3110400u);
    std::vector<uint8_t> out(size_t(1918) * 1080 * 3 / 2 + 16, 0xAB);
    unsigned w = 0, h = 0;
    ASSERT_EQ(lumoSDIExportToHostCopy(e.handle, out.data(), &w, &h), LUMO_OK);
    EXPECT_EQ(w, 1918u);
    EXPECT_EQ(h, 1080u);
    for (size_t i = size_t(1918) * 1080 * 3 / 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "past the frame";
    lumoSDIExportToDeviceHandle_t dh = nullptr;
    ASSERT_EQ(lumoSDIExportToDeviceCreate(&dh, LUMO_NV12_BT_601, nullptr, 1920, 1080, src.get()), LUMO_OK);
    ASSERT_EQ(lumoSDIExportToDeviceGetAllocatedGpuMemorySize(dh, &allocated), LUMO_OK);
    EXPECT_EQ(allocated, 0u);
    lumoSDIExportToDeviceDestroy(dh);
    EXPECT_EQ(GetSDIDeviceLayout(LUMO_NV12_BT_601, 1918, 1080).pitch[0], 1920u);
    EXPECT_EQ(GetSDIDeviceLayout(LUMO_NV12_BT_601, 1918, 1080).pitch[1], 1920u);
}

// One worker and many give the same bytes.
TEST(SDIExport420, ResultsDoNotDependOnTheWorkerCount) {
    const unsigned w = 640, h = 360;
    for (unsigned f : {5u, 10u, 14u, 21u}) {
        SCOPED_TRACE(f);
        const bool ten = TenBit(f);
        SourceSurface src(ten ? LUMO_RGB16_PLANAR : LUMO_RGB8, w, h);
        src.Load(RandomSamples(size_t(w) * h * 3, ten ? 16 : 8, 500 + f), w, h);
        std::vector<uint8_t> results[2];
        int run = 0;
        convtest::WithWorkerCounts([&](int) { results[run++] = ExportHost(f, src.get()); });
        EXPECT_EQ(results[0], results[1]);
    }
}

// Refusals of Create, Copy and Copy3 with their statuses; the handle is written only on success.
TEST(SDIExportFailures, RefusalsOfCreateAndCopies) {
    SourceSurface rgb(LUMO_RGB8, 64, 32), planar(LUMO_RGB12_PLANAR, 64, 32), gray(LUMO_I16, 64, 32),
        odd(LUMO_RGB8, 63, 32), wide16(LUMO_RGB16, 64, 32);
    uint32_t depth17 = 17;
    struct Case {
        const char* what;
        unsigned format;
        void* parameters;
        lumoDeviceSurfaceBuffer_t* src;
        unsigned maxWidth, maxHeight;
        bool host;
        lumoStatus_t status;
    };
    const Case cases[] = {
        {"odd max width", 5, nullptr, odd.get(), 63, 32, true, LUMO_INVALID_SIZE},
        {"odd max height", 5, nullptr, rgb.get(), 64, 31, true, LUMO_INVALID_SIZE},
        {"max width differs", 5, nullptr, rgb.get(), 62, 32, true, LUMO_INVALID_SIZE},
        {"max height differs", 5, nullptr, rgb.get(), 64, 30, false, LUMO_INVALID_SIZE},
        {"P010 on RGB8", 10, nullptr, rgb.get(), 64, 32, true, LUMO_UNSUPPORTED_SURFACE},
        {"NV12 on planar", 5, nullptr, planar.get(), 64, 32, false, LUMO_UNSUPPORTED_SURFACE},
        {"NV12 on gray", 5, nullptr, gray.get(), 64, 32, true, LUMO_UNSUPPORTED_SURFACE},
        {"source bits above 16", 10, &depth17, planar.get(), 64, 32, true, LUMO_INVALID_VALUE},
        {"format 61", 61, nullptr, rgb.get(), 64, 32, true, LUMO_INVALID_FORMAT},
        {"packed 10-bit to device", 33, nullptr, planar.get(), 64, 32, false, LUMO_INVALID_FORMAT},
        {"BMR to device", 58, nullptr, planar.get(), 64, 32, false, LUMO_INVALID_FORMAT},
        {"no source", 5, nullptr, nullptr, 64, 32, true, LUMO_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto format = static_cast<lumoSDIFormat_t>(c.format);
        if (c.host) {
            auto handle = reinterpret_cast<lumoSDIExportToHostHandle_t>(0x1234);
            EXPECT_EQ(lumoSDIExportToHostCreate(&handle, format, c.parameters, c.maxWidth, c.maxHeight, c.src),
                      c.status);
            EXPECT_EQ(handle, reinterpret_cast<lumoSDIExportToHostHandle_t>(0x1234));
        } else {
            auto handle = reinterpret_cast<lumoSDIExportToDeviceHandle_t>(0x1234);
            EXPECT_EQ(lumoSDIExportToDeviceCreate(&handle, format, c.parameters, c.maxWidth, c.maxHeight, c.src),
                      c.status);
            EXPECT_EQ(handle, reinterpret_cast<lumoSDIExportToDeviceHandle_t>(0x1234));
        }
    }
    Exporter maxed;
    EXPECT_EQ(lumoSDIExportToHostCreate(&maxed.handle, LUMO_NV12_BT_601, nullptr, 65536, 32, rgb.get()),
              LUMO_INVALID_SIZE);

    // Copies: an odd current size, pitches below the minimum, unequal device chroma pitches,
    // null records.
    Exporter e;
    ASSERT_EQ(lumoSDIExportToHostCreate(&e.handle, LUMO_YCBCR420_BT_709, nullptr, 64, 32, rgb.get()), LUMO_OK);
    rgb.Load(RandomSamples(size_t(63) * 32 * 3, 8, 1), 63, 32);
    std::vector<uint8_t> out(64 * 32 * 2);
    unsigned w = 0, h = 0;
    EXPECT_EQ(lumoSDIExportToHostCopy(e.handle, out.data(), &w, &h), LUMO_INVALID_SIZE);
    rgb.Load(RandomSamples(size_t(64) * 32 * 3, 8, 1), 64, 32);
    EXPECT_EQ(lumoSDIExportToHostCopy(e.handle, out.data(), nullptr, &h), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoSDIExportToHostCopy(e.handle, nullptr, &w, &h), LUMO_INVALID_VALUE);
    lumoChannelDescription_t y{out.data(), 0, 63, 0}, u{out.data(), 0, 32, 0}, v{out.data(), 0, 32, 0};
    EXPECT_EQ(lumoSDIExportToHostCopy3(e.handle, &y, &u, &v), LUMO_INVALID_SIZE);
    y.pitch = 64;
    u.pitch = 31;
    EXPECT_EQ(lumoSDIExportToHostCopy3(e.handle, &y, &u, &v), LUMO_INVALID_SIZE);
    u.pitch = 32;
    v.pitch = 31;
    EXPECT_EQ(lumoSDIExportToHostCopy3(e.handle, &y, &u, &v), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoSDIExportToHostCopy3(e.handle, &y, nullptr, &v), LUMO_INVALID_VALUE);

    lumoSDIExportToDeviceHandle_t dh = nullptr;
    ASSERT_EQ(lumoSDIExportToDeviceCreate(&dh, LUMO_YCBCR420_BT_709, nullptr, 64, 32, rgb.get()), LUMO_OK);
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 64 * 32 * 4), cudaSuccess);
    uint8_t* d = static_cast<uint8_t*>(device);
    lumoChannelDescription_t dy{d, 0, 64, 0}, du{d + 64 * 32, 0, 32, 0}, dv{d + 64 * 40, 0, 36, 0};
    EXPECT_EQ(lumoSDIExportToDeviceCopy3(dh, &dy, &du, &dv), LUMO_INVALID_SIZE);
    dv.pitch = 32;
    EXPECT_EQ(lumoSDIExportToDeviceCopy3(dh, &dy, &du, &dv), LUMO_OK);
    // A device destination outside device memory is refused, not written.
    lumoChannelDescription_t hy{out.data(), 0, 64, 0};
    EXPECT_EQ(lumoSDIExportToDeviceCopy3(dh, &hy, &du, &dv), LUMO_EXECUTION_FAILURE);
    EXPECT_EQ(lumoSDIExportToDeviceCopy(dh, out.data(), &w, &h), LUMO_EXECUTION_FAILURE);
    // Another source of other maxima or format.
    EXPECT_EQ(lumoSDIExportToDeviceChangeSrcBuffer(dh, planar.get()), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(lumoSDIExportToDeviceChangeSrcBuffer(dh, odd.get()), LUMO_INVALID_SIZE);
    lumoSDIExportToDeviceDestroy(dh);
    cudaFree(device);

    uint32_t fake[4] = {0xDEADBEEEu, 0, 0, 0};
    auto bad = reinterpret_cast<lumoSDIExportToHostHandle_t>(fake);
    EXPECT_EQ(lumoSDIExportToHostCopy(bad, out.data(), &w, &h), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSDIExportToHostCopy3(bad, &y, &u, &v), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSDIExportToHostChangeSrcBuffer(bad, rgb.get()), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoSDIExportToHostDestroy(bad), LUMO_INVALID_HANDLE);
    (void)wide16;
}

// The class table: packed 10-bit 4:2:2 and BMR only from and to host memory, every other format
// in both directions; the import's destination follows the format and the 16-bit request.
TEST(SDIExportFailures, ClassChoiceByFormatAndDirection) {
    SourceSurface planar(LUMO_RGB12_PLANAR, 60, 32), rgb(LUMO_RGB8, 60, 32);
    for (unsigned f : {33u, 58u}) {
        SCOPED_TRACE(f);
        lumoSDIExportToDeviceHandle_t dh = nullptr;
        EXPECT_EQ(lumoSDIExportToDeviceCreate(&dh, static_cast<lumoSDIFormat_t>(f), nullptr, 60, 32, planar.get()),
                  LUMO_INVALID_FORMAT);
        EXPECT_EQ(dh, nullptr);
        lumoSDIExportToHostHandle_t hh = nullptr;
        EXPECT_EQ(lumoSDIExportToHostCreate(&hh, static_cast<lumoSDIFormat_t>(f), nullptr, 60, 32, planar.get()),
                  LUMO_OK);
        lumoSDIExportToHostDestroy(hh);
    }
    lumoSDIImportFromDeviceHandle_t dh = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoSDIImportFromDeviceCreate(&dh, LUMO_BMR_10_BITS, nullptr, 64, 32, &dst), LUMO_INVALID_FORMAT);
    EXPECT_EQ(lumoSDIImportFromDeviceCreate(&dh, LUMO_CRYCBY422_10_BIT_PACKED_BT_2020, nullptr, 60, 32, &dst),
              LUMO_INVALID_FORMAT);
    ASSERT_EQ(lumoSDIImportFromDeviceCreate(&dh, LUMO_RGBA_ALPHA, nullptr, 64, 32, &dst), LUMO_OK);
    EXPECT_EQ(dst->surfaceFmt, LUMO_RGB8);
    lumoSDIImportFromDeviceDestroy(dh);
    lumoSDIImportStaticParameters_t wide{true}, narrow{false};
    struct Case {
        void* parameters;
        lumoSurfaceFormat_t expected;
    };
    for (const Case& c :
         {Case{&wide, LUMO_RGB16_PLANAR}, Case{&narrow, LUMO_RGB12_PLANAR}, Case{nullptr, LUMO_RGB12_PLANAR}}) {
        lumoSDIImportFromHostHandle_t hh = nullptr;
        ASSERT_EQ(lumoSDIImportFromHostCreate(&hh, LUMO_YCBCR444_BT_601_10_BIT_LSBZ, c.parameters, 64, 32, &dst),
                  LUMO_OK);
        EXPECT_EQ(dst->surfaceFmt, c.expected);
        lumoSDIImportFromHostDestroy(hh);
    }
    lumoSDIImportFromHostHandle_t hh = nullptr;
    EXPECT_EQ(lumoSDIImportFromHostCreate(&hh, static_cast<lumoSDIFormat_t>(61), nullptr, 64, 32, &dst),
              LUMO_INVALID_FORMAT);
    EXPECT_EQ(lumoSDIImportFromHostCreate(&hh, LUMO_NV12_BT_601, nullptr, 65536, 32, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(hh, nullptr);
    (void)rgb;
}
