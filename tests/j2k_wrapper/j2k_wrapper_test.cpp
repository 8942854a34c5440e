// j2k_wrapper_test.cpp - FFmpeg frames through the wrapper's encoder and decoder handles: the
// pixel-format table, the order of the pairs handed back, the end of a stream inside a batch,
// round trips of every wire layout against swscale's colours, the encoder's packets read by
// opj_decompress, and failures that come back with their pair and a status
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "J2kDecoderProcessor.h"
#include "PixelFormats.h"
#include "cuda_cpu.h"
#include "cuda_runtime.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumo/lumoEncoderJ2k.h"
#include "lumo/lumoJ2kFfmpegWrapper.h"
#include "lumoSDK.h"
#include "peer_process.h"

namespace {

// Synthetic pictures are pushed through encoder and decoder handles, and what comes back is
// compared with the source, with OpenJPEG's reading or with FFmpeg's. Scene and MakeFrame build
// the pictures, Frame and Packet own the memory the handles work on, and RunStream sends the
// pairs, marks the end of the stream with two nulls and collects pairs and statuses. Tests check
// the returned pointers for order and the sizes of the result lists before they index into them.
// The fixture keeps no state of its own; its suite set-up initialises the SDK and the J2K
// libraries once, before the first test.
class J2kWrapper : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one initialised SDK. The order matters:
    // lumoInit comes first, then the parameter record is fetched, and that same record is handed
    // to the decoder, the encoder and both wrapper libraries. A fatal assertion returns at the
    // first step that fails, so no later library is initialised with a null record.
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperLibraryInit(record), LUMO_OK);
        ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperLibraryInit(record), LUMO_OK);
    }
};

// A frame with its own plane memory (host), every byte `fill` until written.
struct Frame {
    // Value-initialised, so planes the format lacks keep a null pointer and a zero line size. The
    // AVFrame only borrows its memory: no reference-counted buffer is attached, and `planes` below
    // owns the bytes.
    AVFrame f{};
    // Growing the outer vector moves the inner ones without moving their heap blocks, so pointers
    // already stored in f.data stay valid during construction. Copying a Frame would leave the
    // copy's f.data pointing at the original's bytes, which is why the tests hold frames by
    // unique_ptr.
    std::vector<std::vector<uint8_t>> planes;
    // The default fill of 0x5A is relied on later: tests that expect an untouched output frame
    // compare whole planes, padding included, with 0x5A. Change it here and those comparisons must
    // change too.
    Frame(AVPixelFormat fmt, int w, int h, uint8_t fill = 0x5A) {
        f.width = w;
        f.height = h;
        f.format = fmt;
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
        int count = 0;
        // The number of planes is one more than the highest plane index among the components:
        // RGB24 has its three components in plane 0 and gives 1, NV12 uses planes 0, 1, 1 and
        // gives 2, YUV420P gives 3.
        for (int i = 0; i < d->nb_components; ++i) count = std::max(count, d->comp[i].plane + 1);
        // Bytes per sample, rounded up from the depth of the first component: 8 bits take 1 byte,
        // 10 bits take (10 + 7) / 8 = 2, and 16 bits take 2.
        const int bytes = (d->comp[0].depth + 7) / 8;
        for (int p = 0; p < count; ++p) {
            const bool chroma = p > 0;
            // Negating before and after the shift rounds the chroma width up instead of down. For
            // w = 5 and a shift of 1, -5 >> 1 is -3, so cw is 3; a plain 5 >> 1 would lose the
            // last column.
            const int cw = chroma ? -((-w) >> d->log2_chroma_w) : w;
            const int ch = chroma ? -((-h) >> d->log2_chroma_h) : h;
            // A plane of a planar format holds one sample per position, a packed one holds all
            // components side by side. An RGB24 row 48 pixels wide is 48 * 1 * 3 = 144 bytes.
            int line = cw * bytes * ((d->flags & AV_PIX_FMT_FLAG_PLANAR) ? 1 : d->nb_components);
            if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && p == 0) line = w * bytes * d->nb_components;
            if (chroma && count == 2) line = cw * bytes * 2;  // interleaved chroma
            // Rounds the row up to a multiple of 32 bytes, so 144 becomes 160. The 16 spare bytes
            // keep the fill value, which lets tests see a write past the end of a row, and they
            // make sure that readers honour linesize instead of assuming packed rows.
            line = (line + 31) / 32 * 32;
            planes.emplace_back(size_t(line) * ch, fill);
            // Taken from the vector that was just appended, after it has its final size; nothing
            // resizes that inner vector afterwards.
            f.data[p] = planes.back().data();
            f.linesize[p] = line;
        }
    }
};

// An RGB48 scene of smooth gradients and edges.
std::vector<uint16_t> Scene(int w, int h, int seed) {
    // Three interleaved 16-bit samples per pixel without row padding, so sample c of pixel (x, y)
    // is at (y * w + x) * 3 + c.
    std::vector<uint16_t> s(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Stays between 0.15 and 0.85, so the conversion to 16 bits cannot overflow. The
                // seed shifts the pattern, which makes frames of one stream differ: a pair
                // returned with another frame's samples then fails the comparison, not just the
                // pointer check.
                double v = 0.5 + 0.35 * std::sin((x + 5 * seed) * 0.09 + c) * std::cos((y + seed) * 0.07 - c);
                // One 12 x 12 cell in four, along diagonals, is replaced by a flat colour (0.2,
                // 0.45, 0.7 for the three channels), which puts sharp edges beside the smooth
                // gradients. With seed 0 the cell at the origin is flat, as 0 / 12 + 0 / 12 is 0.
                if (((x + seed) / 12 + y / 12) % 4 == 0) v = 0.2 + 0.25 * c;
                s[(size_t(y) * w + x) * 3 + c] = uint16_t(v * 65535.0);
            }
    return s;
}

// Changes the pixel format only; both sides have the same size. It returns nothing so that a fatal
// assertion can be used inside. When the context cannot be made the test is marked as failed, but
// only this function returns: the caller goes on with the destination as it was.
void Convert(const uint8_t* const* src, const int* srcLines, AVPixelFormat from, uint8_t* const* dst,
             const int* dstLines, AVPixelFormat to, int w, int h) {
    // Source and destination sizes are equal, so the point filter picks existing samples and only
    // chroma planes of another size are resampled. Accurate rounding and full horizontal chroma
    // interpolation keep swscale's own error small next to the PSNR bounds the tests set.
    SwsContext* c = sws_getContext(w, h, from, w, h, to, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // The whole picture is passed as one slice, from row 0 with h rows.
    sws_scale(c, src, srcLines, 0, h, dst, dstLines);
    sws_freeContext(c);
}

// A frame of `fmt` made by swscale from the scene.
std::unique_ptr<Frame> MakeFrame(AVPixelFormat fmt, int w, int h, int seed) {
    // The scene depends on nothing but the size and the seed, so two calls with the same arguments
    // give the same picture. That lets a test rebuild or compare frames by their seed.
    std::vector<uint16_t> rgb = Scene(w, h, seed);
    std::unique_ptr<Frame> f(new Frame(fmt, w, h));
    // swscale takes arrays of four plane pointers and four strides; an interleaved source fills
    // the first entry and leaves the others null.
    const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(rgb.data()), nullptr, nullptr, nullptr};
    // Six bytes per pixel, three 16-bit samples, and no padding, as Scene lays its rows out.
    const int lines[4] = {w * 6, 0, 0, 0};
    Convert(src, lines, AV_PIX_FMT_RGB48LE, f->f.data, f->f.linesize, fmt, w, h);
    return f;
}

// PSNR of two frames after swscale turns both into RGB48.
double Psnr(const Frame& a, AVPixelFormat fa, const Frame& b, AVPixelFormat fb) {
    // Only the size of `a` is read, so `b` must describe a picture at least as large; both are
    // brought to the same tightly packed RGB48 layout before they are compared.
    const int w = a.f.width, h = a.f.height;
    std::vector<uint16_t> ra(size_t(w) * h * 3), rb(ra.size());
    // The three entries not listed are null, which is what swscale expects for an interleaved
    // destination.
    uint8_t* da[4] = {reinterpret_cast<uint8_t*>(ra.data())};
    uint8_t* db[4] = {reinterpret_cast<uint8_t*>(rb.data())};
    const int lines[4] = {w * 6};
    Convert(a.f.data, a.f.linesize, fa, da, lines, AV_PIX_FMT_RGB48LE, w, h);
    Convert(b.f.data, b.f.linesize, fb, db, lines, AV_PIX_FMT_RGB48LE, w, h);
    double se = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        const double d = double(ra[i]) - double(rb[i]);
        se += d * d;
    }
    const double mse = se / double(ra.size());
    // Identical pictures have no error to divide by and give 99.0. For the small 8-bit pictures
    // here a bound of 99 dB therefore means exact: in a 48 x 32 frame one sample off by one 8-bit
    // code is about 257 steps of 65535, a mean square of 257 * 257 / 4608, or 14.3, and roughly 85
    // dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

// The common starting point of the encoder tests: host memory, lossless, four wavelet levels and
// 32 x 32 code-blocks, with the remaining fields zero. Tests change single fields on the returned
// copy before Create. The maximum size must cover each frame sent; a larger frame comes back with
// an error.
lumoJ2kEncoderFfmpegWrapperOptions_t EncoderOptions(int threads, int batch, unsigned w, unsigned h) {
    lumoJ2kEncoderFfmpegWrapperOptions_t o{};
    o.importFromHost = true;
    o.threadCount = threads;
    o.batchSize = batch;
    o.maxWidth = w;
    o.maxHeight = h;
    o.lossless = true;
    o.dwtLevels = 4;
    o.codeblockWidth = o.codeblockHeight = 32;
    o.maxQuality = 1.0f;
    return o;
}

// A packet buffer owned by the caller. On the way into the encoder p.size is the capacity; when
// the pair comes back it is the length of the codestream, or 0 if the frame failed. A Packet that
// is to be encoded into again therefore needs p.size put back to bytes.size(). Like Frame it must
// not be copied, since p.data would still point at the original's bytes.
struct Packet {
    AVPacket p{};
    std::vector<uint8_t> bytes;
    explicit Packet(size_t capacity) : bytes(capacity) {
        // `bytes` is initialised before the body runs, so its address is final here. Code that
        // resizes `bytes` later has to set p.data again.
        p.data = bytes.data();
        p.size = int(capacity);
    }
};

// Sends every frame (receiving as it goes) and the end of the stream; returns the pairs in the
// order they came back with their statuses.
template <class Send, class Receive>
void RunStream(size_t count, Send send, Receive receive, std::vector<std::pair<AVPacket*, AVFrame*>>& got,
               std::vector<lumoStatus_t>& statuses) {
    // Takes pairs until the handle gives back two nulls. Both pointers have to be null for that: a
    // pair sent with a null packet or a null frame returns with one null and still counts as a
    // pair.
    auto drain = [&] {
        for (;;) {
            // Reset on each turn, so a receive call that writes nothing is read as the end and not
            // as the previous pair again.
            AVPacket* p = nullptr;
            AVFrame* f = nullptr;
            const lumoStatus_t s = receive(&p, &f);
            if (p == nullptr && f == nullptr) return;
            // Appended and never cleared here, so a caller that reuses the two vectors for a
            // second stream has to empty them first. The pair and its status share one index.
            got.emplace_back(p, f);
            statuses.push_back(s);
        }
    };
    // A fatal assertion in this template returns to the test, not out of it; the tests notice a
    // stream cut short by checking got.size() next.
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(send(i), LUMO_OK);
        // Receiving between sends means that pairs may come back while later frames are still
        // being sent, so the order is checked under overlap as well as at the end.
        drain();
    }
    // The index one past the last pair is the agreed signal for the end: each `send` lambda
    // answers it with two nulls. The drain after it must yield all the remaining pairs, so the
    // handle may not report two nulls while a pair is still in work.
    ASSERT_EQ(send(count), LUMO_OK);  // end of stream
    drain();
}

// Checks five lookups against one table row per format. The rows show the pattern the mappings
// keep: surface format 56 of the SDI column goes with no SDI import, and an output depth of 10
// goes with the LUMO_RGB12 surface.
TEST_F(J2kWrapper, PixelFormatTableByFfmpegNames) {
    struct Row {
        AVPixelFormat f;
        lumoSurfaceFormat_t surface;
        lumoSDIFormat_t sdi;
        bool sdiImport;
        int sampling, depth;
    };
    // `sampling` is 3 for 4:2:0, 2 for 4:2:2 and 1 where chroma has full size or there is none.
    // The last two rows are formats the table does not know; they fall back to one 8-bit channel,
    // and Create has to refuse such formats itself, apart from 8-bit grey.
    const Row rows[] = {
        {AV_PIX_FMT_YUV420P, LUMO_RGB8, lumoSDIFormat_t(14), true, 3, 0},
        {AV_PIX_FMT_RGB24, LUMO_RGB8, lumoSDIFormat_t(56), false, 1, 0},
        {AV_PIX_FMT_YUV422P, LUMO_RGB8, lumoSDIFormat_t(38), true, 2, 0},
        {AV_PIX_FMT_YUV444P, LUMO_RGB8, lumoSDIFormat_t(50), true, 1, 0},
        {AV_PIX_FMT_NV12, LUMO_RGB8, lumoSDIFormat_t(6), true, 3, 0},
        {AV_PIX_FMT_RGB48LE, LUMO_RGB16, lumoSDIFormat_t(56), false, 1, 0},
        {AV_PIX_FMT_YUV420P16LE, LUMO_RGB12, lumoSDIFormat_t(18), true, 3, 10},
        {AV_PIX_FMT_YUV422P16LE, LUMO_RGB12, lumoSDIFormat_t(46), true, 2, 10},
        {AV_PIX_FMT_YUV444P16LE, LUMO_RGB12, lumoSDIFormat_t(54), true, 1, 10},
        {AV_PIX_FMT_YUV422P10LE, LUMO_RGB12, lumoSDIFormat_t(42), true, 2, 10},
        {AV_PIX_FMT_P010LE, LUMO_RGB12, lumoSDIFormat_t(10), true, 3, 10},
        {AV_PIX_FMT_GRAY16LE, LUMO_I8, lumoSDIFormat_t(56), false, 1, 0},  // any other
        {AV_PIX_FMT_BGR0, LUMO_I8, lumoSDIFormat_t(56), false, 1, 0},
    };
    for (const Row& r : rows) {
        // FFmpeg's name of the format is added to each message, since the enum values alone would
        // not tell which row failed.
        const char* name = av_get_pix_fmt_name(r.f);
        EXPECT_EQ(j2kwrap::ConvertToSurfaceFmt(r.f), r.surface) << name;
        EXPECT_EQ(j2kwrap::ConvertToSdiFmt(r.f), r.sdi) << name;
        EXPECT_EQ(j2kwrap::IsSdiImport(r.f), r.sdiImport) << name;
        EXPECT_EQ(j2kwrap::ConvertToSubsampling(r.f), r.sampling) << name;
        EXPECT_EQ(j2kwrap::ConvertToOutputBitDepth(r.f), r.depth) << name;
    }
    // Chroma planes: P010 of a frame 5 samples wide has 6 interleaved chroma samples per row.
    EXPECT_EQ(j2kwrap::ChromaWidth(lumoSDIFormat_t(10), 5), 6u);
    // 4:2:0 halves the rows too and rounds up: 5 rows of luma need (5 + 1) / 2 = 3 rows of chroma.
    EXPECT_EQ(j2kwrap::ChromaHeight(lumoSDIFormat_t(10), 5), 3u);
    // The planar 4:2:0 layout has separate chroma planes, so a width of 5 gives 3 samples, half of
    // the 6 that the interleaved layout above has.
    EXPECT_EQ(j2kwrap::ChromaWidth(lumoSDIFormat_t(14), 5), 3u);
    EXPECT_EQ(j2kwrap::ChromaWidth(lumoSDIFormat_t(42), 5), 3u);
    // 4:2:2 halves the columns only; the 5 rows stay 5.
    EXPECT_EQ(j2kwrap::ChromaHeight(lumoSDIFormat_t(42), 5), 5u);
    EXPECT_EQ(j2kwrap::ChromaWidth(lumoSDIFormat_t(54), 5), 5u);
}

// The decoder wrapper's output form, chosen from the stream's depth, sampling and capability and
// the caller's options: the X'Y'Z' stage only for 12-bit 4:4:4 digital-cinema streams, the SDI
// layout by output depth and sampling (none where no layout fits), and the surface that sizes the
// largest picture.
TEST_F(J2kWrapper, DecoderOutputFormFollowsDepthSamplingAndOptions) {
    // `sx` and `sy` are the subsampling of the second and third component. `sdi` means something
    // only where sdiChosen is true.
    struct Row {
        int depth, sx, sy, capability;
        bool to8, to420, toRgb;
        bool xyz, sdiChosen;
        int sdi;
        lumoSurfaceFormat_t surface;
        int outputDepth;
    };
    // The first row, traced: 12 bits, 4:4:4 and capability 3 turn the X'Y'Z' stage on, which sets
    // an RGB12 surface, while toRgb asks for 16 bits per output sample. The same stream with
    // capability 0 skips the stage and gets an RGB16 surface. With the stage on, the surface stays
    // RGB12 even when the output is cut to 8 bits.
    const Row rows[] = {
        // X'Y'Z' only for 12 bits, 4:4:4 and the four cinema capabilities.
        {12, 1, 1, 3, false, false, true, true, true, 54, LUMO_RGB12, 16},
        {12, 1, 1, 4, false, false, false, true, true, 54, LUMO_RGB12, 12},
        {12, 1, 1, 5, false, false, false, true, true, 54, LUMO_RGB12, 12},
        {12, 1, 1, 6, true, false, false, true, true, 50, LUMO_RGB12, 8},
        {12, 1, 1, 0, false, false, true, false, true, 54, LUMO_RGB16, 16},
        {12, 1, 1, 7, false, false, true, false, true, 54, LUMO_RGB16, 16},
        {12, 1, 1, 2, false, false, false, false, true, 54, LUMO_RGB12, 12},
        {10, 1, 1, 3, false, false, false, false, true, 54, LUMO_RGB12, 10},
        {12, 2, 1, 3, false, false, false, false, true, 54, LUMO_RGB12, 12},
        // 4:2:0 output.
        {10, 1, 1, 0, false, true, false, false, true, 10, LUMO_RGB12, 10},
        {12, 2, 2, 0, false, true, false, false, true, 10, LUMO_RGB12, 12},
        {8, 1, 1, 0, false, true, false, false, true, 6, LUMO_RGB8, 8},
        {12, 1, 1, 0, true, true, false, false, true, 6, LUMO_RGB8, 8},
        // Full or half chroma without 4:2:0 asked for.
        {10, 2, 1, 0, false, false, false, false, true, 54, LUMO_RGB12, 10},
        {10, 2, 2, 0, false, false, false, false, true, 10, LUMO_RGB12, 10},
        {8, 1, 1, 0, false, false, false, false, true, 50, LUMO_RGB8, 8},
        {8, 2, 1, 0, false, false, false, false, true, 50, LUMO_RGB8, 8},
        {8, 2, 2, 0, false, false, false, false, true, 6, LUMO_RGB8, 8},
        {16, 2, 2, 0, true, false, false, false, true, 6, LUMO_RGB8, 8},
        // No SDI layout: 16 bits kept, or 4:4:0 sampling.
        {16, 1, 1, 0, false, false, false, false, false, 0, LUMO_RGB16, 16},
        {16, 1, 1, 0, false, true, true, false, false, 0, LUMO_RGB16, 16},
        {8, 1, 2, 0, false, false, false, false, false, 0, LUMO_RGB8, 8},
        // RGB out of a deeper stream is 16 bits per sample.
        {16, 1, 1, 0, false, false, true, false, false, 0, LUMO_RGB16, 16},
        {8, 1, 1, 0, false, false, true, false, true, 50, LUMO_RGB8, 8},
    };
    for (const Row& r : rows) {
        lumoJ2kComponentInfo_t comps[3]{};
        for (int c = 0; c < 3; ++c) {
            comps[c].bitDepth = r.depth;
            // The first component is at full resolution in each row; only the other two carry the
            // row's sampling.
            comps[c].subsamplingX = c == 0 ? 1 : r.sx;
            comps[c].subsamplingY = c == 0 ? 1 : r.sy;
        }
        lumoJ2kImageInfo_t info{};
        info.capability = lumoJ2kCapability_t(r.capability);
        info.componentCount = 3;
        info.components = comps;
        lumoJ2kDecoderFfmpegWrapperOptions_t o{};
        o.convertTo8Bits = r.to8;
        o.convertTo420 = r.to420;
        o.convertToRGB = r.toRgb;
        o.exportToHost = false;
        // Above the limit of 22, so the rows that convert to 8 bits show the cap and the others
        // show that the value is left alone.
        o.decodePasses = 30;
        o.threadCount = 2;
        o.batchSize = 4;
        o.width = 64;
        o.height = 32;
        j2kwrap::J2kDecoderInternalOptions io;
        // Convert takes both records by pointer: it may write the pass cap into the options, and
        // it keeps the pointer to `info`, as the last check of the loop shows. `info` and the
        // component array must therefore outlive `io`.
        io.Convert(&info, &o);
        const std::string what = "depth " + std::to_string(r.depth) + " sampling " + std::to_string(r.sx) + "x" +
                                 std::to_string(r.sy) + " capability " + std::to_string(r.capability) +
                                 (r.to8 ? " to8" : "") + (r.to420 ? " to420" : "") + (r.toRgb ? " toRGB" : "");
        EXPECT_EQ(io.xyzConversion, r.xyz) << what;
        EXPECT_EQ(io.sdiChosen, r.sdiChosen) << what;
        // Rows without a fitting layout carry 0 in the table, and the field is not compared for
        // them.
        if (r.sdiChosen) {
            EXPECT_EQ(int(io.sdiFormat), r.sdi) << what;
        }
        EXPECT_EQ(io.surfaceFormat, r.surface) << what;
        EXPECT_EQ(io.inputBitDepth, r.depth) << what;
        EXPECT_EQ(io.outputBitDepth, r.outputDepth) << what;
        // The pass cap reaches the caller's record; the internal options keep what was asked.
        EXPECT_EQ(o.decodePasses, r.to8 ? 22 : 30) << what;
        EXPECT_EQ(io.decodePasses, 30) << what;
        EXPECT_FALSE(io.exportToHost) << what;
        EXPECT_EQ(io.convertToRGB, r.toRgb) << what;
        EXPECT_EQ(io.width, 64u) << what;
        EXPECT_EQ(io.height, 32u) << what;
        EXPECT_EQ(io.info, &info) << what;
    }
}

// The decoder's output form of each sent format: 4:2:0 comes back semi-planar, 10-bit 4:2:2 as
// 10-bit 4:4:4 in 16-bit samples, RGB as RGB.
struct RoundTrip {
    // `back` is the format the receiving frame is allocated in, and `rgb` goes into convertToRGB.
    // The two have to agree, because the decoder refuses a frame whose layout does not match its
    // output form.
    AVPixelFormat sent, back;
    bool rgb;
};

// Each format is encoded by one handle and decoded by another, with three workers on each side.
// Several workers can finish out of turn, so the pointer checks prove that the handle restores the
// order in which the pairs were sent.
TEST_F(J2kWrapper, FramesMakeTheRoundTripInOrderThroughBothHandles) {
    const RoundTrip trips[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, false},  {AV_PIX_FMT_NV12, AV_PIX_FMT_NV12, false},
        {AV_PIX_FMT_P010LE, AV_PIX_FMT_P010LE, false}, {AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P16LE, false},
        {AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, true},    {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_RGB48LE, true},
    };
    const int w = 48, h = 32;
    // With batches of 4 the counts do not divide evenly: 7 frames make one full batch and a rest
    // of 3, and 50 make twelve and a rest of 2. So the end of the stream also has to release a
    // batch that is not full.
    for (int batch : {1, 4}) {
        for (const RoundTrip& t : trips) {
            const std::string what = std::string(av_get_pix_fmt_name(t.sent)) + " B=" + std::to_string(batch);
            // Frames numbered by their scene; the YUV420P run sends 50 of them.
            const size_t count = t.sent == AV_PIX_FMT_YUV420P ? 50 : 7;
            std::vector<std::unique_ptr<Frame>> frames;
            std::vector<std::unique_ptr<Packet>> packets;
            for (size_t i = 0; i < count; ++i) {
                frames.push_back(MakeFrame(t.sent, w, h, int(i)));
                // Twelve bytes per pixel is twice the size of an RGB48 picture, and the 4096
                // covers the headers: 48 * 32 * 12 + 4096 = 22528 bytes. A shortage of room is
                // thus no cause of failure in this test.
                packets.emplace_back(new Packet(size_t(w) * h * 12 + 4096));
            }
            lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
            lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(3, batch, w, h);
            ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, t.sent, &eo), LUMO_OK) << what;
            std::vector<std::pair<AVPacket*, AVFrame*>> got;
            std::vector<lumoStatus_t> statuses;
            RunStream(
                count,
                [&](size_t i) {
                    // For i == count the two nulls mark the end of the stream, as RunStream
                    // expects.
                    return i < count ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f)
                                     : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
                statuses);
            EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
            // Fatal, because the loop below indexes `got` and `statuses` up to count.
            ASSERT_EQ(got.size(), count) << what;
            for (size_t i = 0; i < count; ++i) {
                // Compares addresses: the handle gives back the caller's own packet and frame
                // objects.
                EXPECT_EQ(got[i].first, &packets[i]->p) << what << " pair " << i;
                EXPECT_EQ(got[i].second, &frames[i]->f) << what << " pair " << i;
                EXPECT_EQ(statuses[i], LUMO_OK) << what << " pair " << i;
                // Fatal, since the packets are the input of the decoding half.
                ASSERT_GT(packets[i]->p.size, 0) << what;
            }

            // Decoding: the header information of the first codestream sets the form.
            lumoJ2kImageInfo_t info{};
            // Fills `info` and allocates its component array and comment, which belong to the
            // caller and are released with delete[] below.
            ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packets[0]->p.data, size_t(packets[0]->p.size)), LUMO_OK) << what;
            lumoJ2kDecoderFfmpegWrapperOptions_t dopt{};
            dopt.convertToRGB = t.rgb;
            dopt.exportToHost = true;
            dopt.threadCount = 3;
            dopt.batchSize = batch;
            dopt.width = w;
            dopt.height = h;
            lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
            ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK) << what;
            std::vector<std::unique_ptr<Frame>> outs;
            for (size_t i = 0; i < count; ++i) outs.emplace_back(new Frame(t.back, w, h));
            // RunStream only appends, so the encoder's results must go before the decoder's are
            // collected.
            got.clear();
            statuses.clear();
            RunStream(
                count,
                [&](size_t i) {
                    return i < count ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packets[i]->p, &outs[i]->f)
                                     : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
                statuses);
            EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
            // Released after the decoder handle is destroyed, as the handle was created from this
            // record.
            delete[] info.components;
            delete[] info.comment;
            ASSERT_EQ(got.size(), count) << what;
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(got[i].first, &packets[i]->p) << what;
                EXPECT_EQ(got[i].second, &outs[i]->f) << what;
                EXPECT_EQ(statuses[i], LUMO_OK) << what << " frame " << i;
                // The encoding is lossless, so the loss allowed here is that of the colour
                // conversions and chroma resampling between the wire layouts and RGB.
                EXPECT_GE(Psnr(*frames[i], t.sent, *outs[i], t.back), 40.0) << what << " frame " << i;
            }
        }
    }
}

// A frame whose planes live in device memory, laid out as a host frame of the same format.
struct DeviceFrame {
    // Same size, format and line sizes as the host frame, but the plane pointers are device
    // addresses; host code must not read through them.
    AVFrame f{};
    // One entry per plane that was allocated. Its length also tells the destructor and CopyTo how
    // many entries of f.data are this object's own.
    std::vector<size_t> sizes;
    explicit DeviceFrame(const Frame& like) {
        // Copies the whole record, host pointers included; the loop then replaces each plane
        // pointer that `like` has memory for.
        f = like.f;
        for (size_t p = 0; p < like.planes.size(); ++p) {
            void* d = nullptr;
            // Non-fatal, as a fatal assertion cannot be used in a constructor. After a failure the
            // test goes on but is already marked as failed.
            EXPECT_EQ(cudaMalloc(&d, like.planes[p].size()), cudaSuccess);
            EXPECT_EQ(cudaMemcpy(d, like.planes[p].data(), like.planes[p].size(), cudaMemcpyHostToDevice), cudaSuccess);
            f.data[p] = static_cast<uint8_t*>(d);
            sizes.push_back(like.planes[p].size());
        }
    }
    // Frees the planes, so a copy of the object would free them twice; the tests hold it by
    // unique_ptr. The handle that uses the planes has to be destroyed first, as its workers may
    // still read or write them.
    ~DeviceFrame() {
        for (size_t p = 0; p < sizes.size(); ++p) cudaFree(f.data[p]);
    }
    // The device planes copied back into a host frame of the same layout.
    void CopyTo(Frame& host) const {
        // Copies whole planes with their padding. `host` must have the planes of the frame this
        // object was made from, since the lengths come from `sizes` and not from `host`.
        for (size_t p = 0; p < sizes.size(); ++p)
            EXPECT_EQ(cudaMemcpy(host.planes[p].data(), f.data[p], sizes[p], cudaMemcpyDeviceToHost), cudaSuccess);
    }
};

// Frames in device memory go through both handles as host frames do: the encoder's packets are the
// same bytes, and the decoder writes the same samples into the device planes (grey pictures into
// colour frames through the grey-to-RGB stage).
void DeviceMemoryRoundTrips() {
    // Shared by the two tests below, which differ only in the CUDA emulation's settings. The last
    // trip sends grey and takes back RGB24, so the one decoded channel has to be spread over
    // three.
    const RoundTrip trips[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, false},
        {AV_PIX_FMT_P010LE, AV_PIX_FMT_P010LE, false},
        {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_RGB48LE, true},
        {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24, true},  // grey as R = G = B
    };
    // Five frames in batches of two leave a single frame for the last batch. The height of 26 is
    // even, as the 4:2:0 layouts need.
    const int w = 40, h = 26, count = 5;
    for (const RoundTrip& t : trips) {
        const std::string what = av_get_pix_fmt_name(t.sent);
        std::vector<std::unique_ptr<Frame>> frames;
        for (int i = 0; i < count; ++i) frames.push_back(MakeFrame(t.sent, w, h, 20 + i));
        // Encodes every frame, from host or device planes, into packets.
        auto encode = [&](bool fromHost, std::vector<std::unique_ptr<Packet>>& packets) {
            // Lives until the lambda ends, which is after Destroy, so the workers never see a
            // freed plane.
            std::vector<std::unique_ptr<DeviceFrame>> device;
            for (int i = 0; i < count; ++i) {
                packets.emplace_back(new Packet(size_t(w) * h * 12 + 4096));
                if (!fromHost) device.emplace_back(new DeviceFrame(*frames[size_t(i)]));
            }
            lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(2, 2, w, h);
            // Tells the handle which kind of address the frames carry; with false the plane
            // pointers are taken as device memory.
            eo.importFromHost = fromHost;
            lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
            ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, t.sent, &eo), LUMO_OK) << what;
            std::vector<std::pair<AVPacket*, AVFrame*>> got;
            std::vector<lumoStatus_t> statuses;
            RunStream(
                count,
                [&](size_t i) {
                    // The lambda has one return type for both branches, so the end marker is sent
                    // in a return of its own.
                    if (i == size_t(count)) return lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
                    AVFrame* f = fromHost ? &frames[i]->f : &device[i]->f;
                    return lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, f);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
                statuses);
            EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
            ASSERT_EQ(got.size(), size_t(count)) << what;
            for (int i = 0; i < count; ++i) ASSERT_EQ(statuses[size_t(i)], LUMO_OK) << what << " frame " << i;
        };
        std::vector<std::unique_ptr<Packet>> fromHost, fromDevice;
        // The same host frames are encoded twice, once directly and once through copies on the
        // device, so the codestreams can differ only through the import path.
        encode(true, fromHost);
        encode(false, fromDevice);
        for (int i = 0; i < count; ++i) {
            const Packet& a = *fromHost[size_t(i)];
            const Packet& b = *fromDevice[size_t(i)];
            ASSERT_GT(a.p.size, 0) << what;
            // Fatal, because memcmp below reads a.p.size bytes from both buffers.
            ASSERT_EQ(a.p.size, b.p.size) << what << " packet " << i;
            EXPECT_EQ(std::memcmp(a.p.data, b.p.data, size_t(a.p.size)), 0) << what << " packet " << i;
        }

        // Decodes every packet into host or device planes.
        auto decode = [&](bool toHost, std::vector<std::unique_ptr<Frame>>& outs) {
            lumoJ2kImageInfo_t info{};
            // Both decoding runs use the packets made from host frames; those made from device
            // frames were just shown to be the same bytes.
            ASSERT_EQ(lumoDecoderJ2kPredecode(&info, fromHost[0]->p.data, size_t(fromHost[0]->p.size)), LUMO_OK);
            lumoJ2kDecoderFfmpegWrapperOptions_t dopt{};
            dopt.convertToRGB = t.rgb;
            dopt.exportToHost = toHost;
            dopt.threadCount = 2;
            dopt.batchSize = 2;
            dopt.width = w;
            dopt.height = h;
            std::vector<std::unique_ptr<DeviceFrame>> device;
            for (int i = 0; i < count; ++i) {
                outs.emplace_back(new Frame(t.back, w, h));
                // Made from the freshly filled output frame, so the device planes start with 0x5A
                // in the padding as the host planes do. Without that the comparison of whole
                // planes below would fail on bytes that no picture covers.
                if (!toHost) device.emplace_back(new DeviceFrame(*outs.back()));
            }
            lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
            ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK) << what;
            std::vector<std::pair<AVPacket*, AVFrame*>> got;
            std::vector<lumoStatus_t> statuses;
            RunStream(
                count,
                [&](size_t i) {
                    if (i == size_t(count)) return lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
                    AVFrame* f = toHost ? &outs[i]->f : &device[i]->f;
                    return lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &fromHost[i]->p, f);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
                statuses);
            EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
            delete[] info.components;
            delete[] info.comment;
            ASSERT_EQ(got.size(), size_t(count)) << what;
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(statuses[size_t(i)], LUMO_OK) << what << " frame " << i;
                // The copy back happens after Destroy, when no work on the planes is left, and
                // before `device` goes out of scope and frees them.
                if (!toHost) device[size_t(i)]->CopyTo(*outs[size_t(i)]);
            }
        };
        std::vector<std::unique_ptr<Frame>> toHost, toDevice;
        decode(true, toHost);
        decode(false, toDevice);
        for (int i = 0; i < count; ++i) {
            EXPECT_GE(Psnr(*frames[size_t(i)], t.sent, *toHost[size_t(i)], t.back), 40.0) << what << " frame " << i;
            // Compares whole planes, padding included, so the device export has to leave the same
            // bytes alone as the host export.
            for (size_t p = 0; p < toHost[size_t(i)]->planes.size(); ++p)
                EXPECT_EQ(toHost[size_t(i)]->planes[p], toDevice[size_t(i)]->planes[p])
                    << what << " frame " << i << " plane " << p;
        }
    }
}

// Runs with the emulation's default settings; the next test repeats it with queued work held back.
TEST_F(J2kWrapper, DeviceMemoryFramesGiveTheHostFramesBytes) { DeviceMemoryRoundTrips(); }

// The same with the kernels' GPU forms in the checking mode, where work queued on a stream runs
// only at its synchronisation point, as on a device: the export's work left on a worker's stream
// would run only when the worker ends, after the memory it reads is gone.
TEST_F(J2kWrapper, DeviceMemoryFramesOnTheGpuFormsWithWorkRunAtItsSynchronisation) {
    // Both settings are global and would carry over into later tests. A fatal assertion inside the
    // shared function returns only from that function, so the reset below still takes place.
    cudaCpuSetGpuForms(1);
    cudaCpuSetCheckMode(1);
    DeviceMemoryRoundTrips();
    cudaCpuResetSettings();
}

// Three frames go into a batch of four, so no batch ever fills up and only the end marker can set
// the work going. The calls are written out here instead of using RunStream, to check each reply.
TEST_F(J2kWrapper, EncoderPacketsDecodeWithOpenJpegAndAShortStreamEndsInsideABatch) {
    const int w = 40, h = 24;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 10 + i));
        packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
    }
    lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
    lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(2, 4, w, h);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
    // Nothing sent yet: two nulls at once.
    AVPacket* p = &packets[0]->p;
    // Both variables start out non-null, so the nulls expected next prove that the call writes
    // them.
    AVFrame* f = &frames[0]->f;
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(f, nullptr);
    // Three frames into a batch of four, then the end: exactly the three pairs come back.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f), LUMO_OK);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr), LUMO_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
        EXPECT_EQ(p, &packets[i]->p);
        EXPECT_EQ(f, &frames[i]->f);
    }
    // One more call after the last pair reports two nulls again, and LUMO_OK: an empty stream is
    // not an error.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
    // opj_decompress reads the lossless codestreams back to the very samples sent.
    for (int i = 0; i < 3; ++i) {
        // The process id and the packet number are part of the name, so test processes running
        // side by side do not overwrite each other's files.
        const std::string base = ::testing::TempDir() + "j2kwrap_" + std::to_string(getpid()) + "_" + std::to_string(i);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before opj_decompress is started.
        std::ofstream(base + ".j2k", std::ios::binary)
            .write(reinterpret_cast<const char*>(packets[size_t(i)]->p.data), packets[size_t(i)]->p.size);
        ASSERT_EQ(testsupport::System("opj_decompress -i " + base + ".j2k -o " + base + ".raw >/dev/null 2>&1"), 0);
        std::ifstream in(base + ".raw", std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::vector<uint8_t> planar((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fatal, as the loop below indexes the vector by picture size: 40 * 24 * 3 = 2880 bytes.
        ASSERT_EQ(planar.size(), size_t(w) * h * 3);
        const Frame& src = *frames[size_t(i)];
        size_t diff = 0;
        // opj_decompress writes one component after the other, while the frame interleaves them.
        // Component 1 of pixel (2, 0) is at 960 + 2 = 962 in the file and at 2 * 3 + 1 = 7 in the
        // frame, whose rows are 128 bytes apart and not 120.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    diff += planar[size_t(c) * w * h + size_t(y) * w + x] !=
                            src.f.data[0][y * src.f.linesize[0] + x * 3 + c];
        EXPECT_EQ(diff, 0u) << "packet " << i;
        std::remove((base + ".j2k").c_str());
        std::remove((base + ".raw").c_str());
    }
}

// Run with batches of 1 and 4. With 4, all three frames share a batch, so the good neighbours show
// that one bad packet does not spoil the batch it is in.
TEST_F(J2kWrapper, FailuresComeBackWithTheirPairAndAStatus) {
    const int w = 40, h = 24;
    for (int batch : {1, 4}) {
        // A packet buffer too small for its codestream, between two good ones.
        std::vector<std::unique_ptr<Frame>> frames;
        std::vector<std::unique_ptr<Packet>> packets;
        for (int i = 0; i < 3; ++i) {
            frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, i));
            // The middle packet gets 64 bytes, less than the codestream needs; the other two have
            // ample room.
            packets.emplace_back(new Packet(i == 1 ? 64 : size_t(w) * h * 6 + 4096));
        }
        lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
        lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(2, batch, w, h);
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
        std::vector<std::pair<AVPacket*, AVFrame*>> got;
        std::vector<lumoStatus_t> statuses;
        RunStream(
            3,
            [&](size_t i) {
                return i < 3 ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f)
                             : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
            statuses);
        lumoJ2kEncoderFfmpegWrapperDestroy(enc);
        ASSERT_EQ(got.size(), 3u);
        // The status sits at the index of the pair that failed, with the good ones on either side.
        EXPECT_EQ(statuses, (std::vector<lumoStatus_t>{LUMO_OK, LUMO_INVALID_SIZE, LUMO_OK})) << "B=" << batch;
        // A failed frame leaves an empty packet, not a partial codestream.
        EXPECT_EQ(packets[1]->p.size, 0);
        EXPECT_GT(packets[2]->p.size, 0);

        // A corrupt packet between two good ones: its frame is left as it was.
        packets[1]->bytes.assign(packets[2]->bytes.begin(), packets[2]->bytes.begin() + packets[2]->p.size);
        // Needed because `assign` outgrew the 64 bytes the vector had and moved it to a new block.
        packets[1]->p.data = packets[1]->bytes.data();
        // Cuts the codestream inside its SIZ segment, which for three components runs to byte 51
        // (2 for SOC, 2 for the marker, 47 for the segment), so the header cannot be read.
        packets[1]->p.size = 30;
        lumoJ2kImageInfo_t info{};
        // The handle is set up from a good packet; the damaged one first shows up when it is
        // decoded.
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packets[0]->p.data, size_t(packets[0]->p.size)), LUMO_OK);
        lumoJ2kDecoderFfmpegWrapperOptions_t dopt{};
        dopt.convertToRGB = true;
        dopt.exportToHost = true;
        dopt.threadCount = 2;
        dopt.batchSize = batch;
        dopt.width = w;
        dopt.height = h;
        lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
        ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
        std::vector<std::unique_ptr<Frame>> outs;
        for (int i = 0; i < 3; ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
        // A three-plane frame cannot take interleaved RGB.
        std::unique_ptr<Frame> planar(new Frame(AV_PIX_FMT_YUV444P, w, h));
        got.clear();
        statuses.clear();
        RunStream(
            4,
            [&](size_t i) {
                // The fourth pair is a good packet with a frame of the wrong layout, so its
                // failure comes from the export and not from the codestream.
                if (i == 3) return lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packets[0]->p, &planar->f);
                return i < 3 ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packets[i]->p, &outs[i]->f)
                             : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
            statuses);
        lumoJ2kDecoderFfmpegWrapperDestroy(dec);
        delete[] info.components;
        delete[] info.comment;
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(statuses[0], LUMO_OK);
        EXPECT_NE(statuses[1], LUMO_OK);
        EXPECT_EQ(statuses[2], LUMO_OK);
        EXPECT_NE(statuses[3], LUMO_OK);
        EXPECT_EQ(got[1].second, &outs[1]->f);
        // The whole plane, padding included, still holds the fill value, so the failed decode
        // wrote nothing at all.
        EXPECT_EQ(outs[1]->planes[0], std::vector<uint8_t>(outs[1]->planes[0].size(), 0x5A)) << "B=" << batch;
        // 99.0 is what Psnr returns for identical pictures, so this asks for an exact result after
        // the failure before it.
        EXPECT_GE(Psnr(*frames[2], AV_PIX_FMT_RGB24, *outs[2], AV_PIX_FMT_RGB24), 99.0);
    }
}

// Eight frames make two batches of four. The device failure hits the first; the second has to come
// out whole, which shows that the worker recovers.
TEST_F(J2kWrapper, AnEncoderBatchThatFailsOnTheDeviceLeavesTheNextBatchWhole) {
    // `count` must stay a multiple of `batch` for the rule used below, that index 4 and up belong
    // to the second batch.
    const int w = 40, h = 24, batch = 4, count = 2 * batch;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < count; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 20 + i));
    // One worker codes the frames in two batches; `arm`, when given, arms a device failure as the
    // first frame goes in, which the first batch meets.
    auto encode = [&](void (*arm)(cudaError_t), std::vector<std::unique_ptr<Packet>>& packets,
                      std::vector<lumoStatus_t>& statuses) {
        for (int i = 0; i < count; ++i) packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
        lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
        // One worker, so the frames are batched in the order they are sent and the armed failure
        // meets the first batch.
        lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(1, batch, w, h);
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
        std::vector<std::pair<AVPacket*, AVFrame*>> got;
        RunStream(
            size_t(count),
            [&](size_t i) {
                // Armed after Create and before the first frame, so the calls made while the
                // handle is set up cannot use the failure up.
                if (i == 0 && arm != nullptr) arm(cudaErrorLaunchFailure);
                return i < size_t(count) ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f)
                                         : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
            statuses);
        // Withdraws a failure that was not consumed before Destroy runs, and restores the settings
        // for later tests.
        cudaCpuResetSettings();
        (void)cudaGetLastError();
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
        ASSERT_EQ(got.size(), size_t(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(got[size_t(i)].first, &packets[size_t(i)]->p);
    };
    std::vector<std::unique_ptr<Packet>> clean;
    std::vector<lumoStatus_t> cleanStatuses;
    encode(nullptr, clean, cleanStatuses);
    // The undisturbed run is the reference for the comparison of bytes, so a failure here makes
    // the rest meaningless.
    ASSERT_EQ(cleanStatuses, std::vector<lumoStatus_t>(size_t(count), LUMO_OK));
    // The list holds two functions with the same signature: one makes the next kernel launch fail,
    // the other the next copy. `encode` calls whichever it gets.
    for (void (*arm)(cudaError_t) : {cudaCpuFailNextLaunch, cudaCpuFailNextMemcpy}) {
        std::vector<std::unique_ptr<Packet>> packets;
        std::vector<lumoStatus_t> statuses;
        encode(arm, packets, statuses);
        ASSERT_EQ(statuses.size(), size_t(count));
        // The failure costs frames of the first batch only; what comes out is what a clean run gives.
        EXPECT_TRUE(
            std::any_of(statuses.begin(), statuses.begin() + batch, [](lumoStatus_t s) { return s != LUMO_OK; }));
        for (int i = 0; i < count; ++i) {
            const Packet& a = *packets[size_t(i)];
            const Packet& b = *clean[size_t(i)];
            // Frames of the second batch have to succeed; those of the first may do either.
            if (i >= batch) {
                EXPECT_EQ(statuses[size_t(i)], LUMO_OK) << "frame " << i;
            }
            // A failed frame must have an empty packet. One of the first batch that did succeed
            // falls through to the comparison and must match the reference.
            if (statuses[size_t(i)] != LUMO_OK) {
                EXPECT_EQ(a.p.size, 0) << "frame " << i;
                continue;
            }
            // The sizes are compared first, so std::equal never reads beyond the reference's
            // codestream.
            EXPECT_TRUE(a.p.size == b.p.size &&
                        std::equal(a.bytes.begin(), a.bytes.begin() + a.p.size, b.bytes.begin()))
                << "frame " << i;
        }
    }
}

// Each copy, launch, event and stream synchronisation made while frames go through an encoder
// handle fails in turn: the frames of the batch that met it fail with the encoder's status for it
// (14 for a launch, 13 otherwise) and an empty packet, every other frame comes out as a clean run
// gives it, and nothing crashes. The worker's closing synchronisation, which no packet waits for,
// fails no frame.
TEST_F(J2kWrapper, EveryDeviceCallOfAnEncodedBatchFailsThatBatchAlone) {
    // Four frames give four batches of one or two batches of two, so at least one batch remains in
    // which the failure must not show.
    const int w = 48, h = 32, count = 4;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < count; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 40 + i));
    // `error` is what the emulated call returns, `status` is what the pair has to report for it.
    struct Kind {
        const char* name;
        cudaCpuFaultKind kind;
        cudaError_t error;
        lumoStatus_t status;
    };
    const Kind kinds[] = {{"copy", cudaCpuFaultMemcpy, cudaErrorInvalidValue, LUMO_EXECUTION_FAILURE},
                          {"launch", cudaCpuFaultLaunch, cudaErrorLaunchOutOfResources, LUMO_INTERNAL_ERROR},
                          {"event", cudaCpuFaultEvent, cudaErrorInvalidResourceHandle, LUMO_EXECUTION_FAILURE},
                          {"stream synchronisation", cudaCpuFaultStreamSync, cudaErrorLaunchFailure,
                           LUMO_EXECUTION_FAILURE}};
    for (int batch : {1, 2}) {
        // One worker: `arm`, when set, arms the failure as the first frame goes in.
        std::function<void()> arm;
        // `arm` is captured by reference, so each run calls whatever function it holds at that
        // moment. Packets and statuses are appended; pass empty vectors, because the lambda
        // indexes the packets from 0.
        auto encode = [&](std::vector<std::unique_ptr<Packet>>& packets, std::vector<lumoStatus_t>& statuses) {
            for (int i = 0; i < count; ++i) packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
            lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
            lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(1, batch, w, h);
            ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
            std::vector<std::pair<AVPacket*, AVFrame*>> got;
            RunStream(
                size_t(count),
                [&](size_t i) {
                    // Runs after Create, so the calls that set up the handle are neither counted
                    // nor made to fail.
                    if (i == 0 && arm) arm();
                    return i < size_t(count) ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f)
                                             : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
                statuses);
            // A failure still waiting is removed here, so that it does not strike in Destroy or in
            // the next run. The call counters have to keep running through this, since the caller
            // subtracts an earlier reading from a later one.
            cudaCpuClearFaults();
            EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
            ASSERT_EQ(got.size(), size_t(count));
        };
        std::vector<std::unique_ptr<Packet>> clean;
        std::vector<lumoStatus_t> cleanStatuses;
        for (const Kind& kind : kinds) {
            // `encode` appends, so the results of the previous kind have to go first. The
            // reference is made again for each kind because the number of calls is counted per
            // kind.
            clean.clear();
            cleanStatuses.clear();
            unsigned long long from = 0;
            // Arms nothing: it only notes the counter as the first frame goes in, so that the
            // difference covers the stream and not the set-up.
            arm = [&] {
                from = cudaCpuFaultCalls(kind.kind);
            };
            encode(clean, cleanStatuses);
            // Read after the handle is destroyed, so it includes the calls a worker makes while it
            // closes. That is why some points may fail no frame at all, and why no check below
            // demands a failure.
            const unsigned long long points = cudaCpuFaultCalls(kind.kind) - from;
            ASSERT_EQ(cleanStatuses, std::vector<lumoStatus_t>(size_t(count), LUMO_OK));
            // Each point makes another call fail: point 0 the first one after the first frame goes
            // in, points - 1 the last one counted.
            for (unsigned long long point = 0; point < points; ++point) {
                const std::string where = "B=" + std::to_string(batch) + ", " + kind.name + " " +
                                          std::to_string(point + 1) + " of " + std::to_string(points);
                arm = [&] {
                    // Set up through a lambda so that the failure starts counting at the first
                    // send of the run and not here.
                    ASSERT_EQ(cudaCpuFailAfter(kind.kind, point, kind.error), cudaSuccess);
                };
                std::vector<std::unique_ptr<Packet>> packets;
                std::vector<lumoStatus_t> statuses;
                encode(packets, statuses);
                ASSERT_EQ(statuses.size(), size_t(count)) << where;
                // No error may be left pending on the calling thread, where it could be taken for
                // a failure of a later, unrelated call.
                EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << where;
                int failedBatch = -1;
                for (int i = 0; i < count; ++i) {
                    if (statuses[size_t(i)] != LUMO_OK) {
                        EXPECT_EQ(statuses[size_t(i)], kind.status) << where << ", frame " << i;
                        EXPECT_EQ(packets[size_t(i)]->p.size, 0) << where << ", frame " << i;
                        // The first failed frame names the batch: with two per batch, frames 2 and
                        // 3 both give 2 / 2 = 3 / 2 = 1. A failed frame with another quotient
                        // means that the failure spread.
                        if (failedBatch < 0) failedBatch = i / batch;
                        EXPECT_EQ(i / batch, failedBatch) << where << ": frames of two batches failed";
                        continue;
                    }
                    const Packet& a = *packets[size_t(i)];
                    const Packet& b = *clean[size_t(i)];
                    // Frames with status LUMO_OK are held to the bytes of the undisturbed run, so
                    // a failure that silently changed a codestream is caught.
                    EXPECT_TRUE(a.p.size == b.p.size &&
                                std::equal(a.bytes.begin(), a.bytes.begin() + a.p.size, b.bytes.begin()))
                        << where << ": frame " << i << " came out with status 0 and another codestream";
                }
                // Stops at the first point that goes wrong; without it one fault could repeat its
                // messages for each remaining point.
                if (::testing::Test::HasFailure()) return;
            }
        }
        arm = nullptr;
    }
}

// One worker decodes lossless frames in batches of two; each device copy, launch and stream
// synchronisation of the run fails in turn. A failure costs frames of one batch only: every frame
// that comes back with status 0 holds its exact picture, and the decoder goes on with the next.
TEST_F(J2kWrapper, ADecoderBatchThatFailsOnTheDeviceCostsOnlyItsFrames) {
    // Six frames in three batches of two, decoded by one worker, so that there are batches before
    // and after most points of failure.
    const int w = 48, h = 32, batch = 2, count = 3 * batch;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < count; ++i) {
        frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 40 + i));
        packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
    }
    {
        // The packets are made first, with nothing armed. One frame per batch and one worker are
        // enough here, as the encoder is not what is being tested.
        lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
        lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(1, 1, w, h);
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
        std::vector<std::pair<AVPacket*, AVFrame*>> got;
        std::vector<lumoStatus_t> statuses;
        RunStream(
            size_t(count),
            [&](size_t i) {
                return i < size_t(count) ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[i]->p, &frames[i]->f)
                                         : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
            statuses);
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
        ASSERT_EQ(statuses, std::vector<lumoStatus_t>(size_t(count), LUMO_OK));
    }
    lumoJ2kImageInfo_t info{};
    // The record is used to create the decoder of each run, so it is released only at the end of
    // the test.
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packets[0]->p.data, size_t(packets[0]->p.size)), LUMO_OK);
    // Decodes every packet; with `kind`, the call of that kind `skip` calls after the first packet
    // is sent fails. The statuses in frame order, and the calls of the kind the run made.
    auto decode = [&](const cudaCpuFaultKind* kind, unsigned long long skip, cudaError_t error,
                      std::vector<std::unique_ptr<Frame>>& outs, std::vector<lumoStatus_t>& statuses,
                      unsigned long long* calls) {
        lumoJ2kDecoderFfmpegWrapperOptions_t dopt{};
        dopt.convertToRGB = true;
        dopt.exportToHost = true;
        dopt.threadCount = 1;
        dopt.batchSize = batch;
        dopt.width = w;
        dopt.height = h;
        lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
        // Created before the counter is read and the failure armed, so its own device calls do not
        // count.
        ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
        for (int i = 0; i < count; ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
        std::vector<std::pair<AVPacket*, AVFrame*>> got;
        const cudaCpuFaultKind counted = kind != nullptr ? *kind : cudaCpuFaultMemcpy;
        // The counter is not reset between runs; the calls of this run are the difference from
        // this reading.
        const unsigned long long before = cudaCpuFaultCalls(counted);
        if (kind != nullptr) {
            // With `skip` larger than the number of calls in the run the failure is never reached,
            // which is how the first pass of each kind counts its calls.
            ASSERT_EQ(cudaCpuFailAfter(*kind, skip, error), cudaSuccess);
        }
        RunStream(
            size_t(count),
            [&](size_t i) {
                return i < size_t(count) ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packets[i]->p, &outs[i]->f)
                                         : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
            statuses);
        *calls = cudaCpuFaultCalls(counted) - before;
        // Withdraws a failure that has not struck, so that Destroy and the next run are not hit by
        // it.
        cudaCpuClearFaults();
        EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
        ASSERT_EQ(got.size(), size_t(count));
        // The order of the frames must hold even when some of them fail.
        for (int i = 0; i < count; ++i) EXPECT_EQ(got[size_t(i)].second, &outs[size_t(i)]->f);
    };
    const struct {
        const char* name;
        cudaCpuFaultKind kind;
        cudaError_t error;
    } kinds[] = {
        {"copy", cudaCpuFaultMemcpy, cudaErrorInvalidValue},
        {"launch", cudaCpuFaultLaunch, cudaErrorLaunchOutOfResources},
        {"stream synchronisation", cudaCpuFaultStreamSync, cudaErrorLaunchFailure},
    };
    for (const auto& k : kinds) {
        unsigned long long points = 0;
        {
            std::vector<std::unique_ptr<Frame>> outs;
            std::vector<lumoStatus_t> statuses;
            // A skip of 2^63 - 1 calls is out of reach, so this run succeeds and only fills
            // `points`.
            decode(&k.kind, ~0ull >> 1, k.error, outs, statuses, &points);
            ASSERT_EQ(statuses, std::vector<lumoStatus_t>(size_t(count), LUMO_OK)) << k.name;
        }
        // Guards the loop below: with no calls counted it would test nothing and still pass.
        EXPECT_GT(points, 0u) << k.name;
        for (unsigned long long point = 0; point < points; ++point) {
            const std::string what =
                std::string(k.name) + " " + std::to_string(point + 1) + " of " + std::to_string(points);
            // New frames for each point, filled with 0x5A, so a picture from an earlier run cannot
            // pass for the result of this one.
            std::vector<std::unique_ptr<Frame>> outs;
            std::vector<lumoStatus_t> statuses;
            unsigned long long calls = 0;
            decode(&k.kind, point, k.error, outs, statuses, &calls);
            (void)cudaGetLastError();
            ASSERT_EQ(statuses.size(), size_t(count)) << what;
            int failedBatch = -1;
            for (int i = 0; i < count; ++i) {
                if (statuses[size_t(i)] != LUMO_OK) {
                    // The frames that fail are of one batch. A frame that fails holds no other
                    // picture than its own: it is left as it was, or (the worker's closing
                    // synchronisation failed after the export) holds its picture.
                    if (failedBatch < 0) failedBatch = i / batch;
                    // Frame numbers divided by the batch size must agree: with batches of two,
                    // frames 2 and 3 are batch 1, and frame 4 failing as well would be batch 2.
                    EXPECT_EQ(i / batch, failedBatch) << what << ", frame " << i;
                    const std::vector<uint8_t>& plane = outs[size_t(i)]->planes[0];
                    // Tells an untouched frame from a written one by the whole plane. If anything
                    // was written, the frame must hold its own picture exactly; a partial picture
                    // or another frame's would fall below the bound.
                    if (plane != std::vector<uint8_t>(plane.size(), 0x5A)) {
                        EXPECT_GE(Psnr(*frames[size_t(i)], AV_PIX_FMT_RGB24, *outs[size_t(i)], AV_PIX_FMT_RGB24), 99.0)
                            << what << ", failed frame " << i;
                    }
                    continue;
                }
                // A status of LUMO_OK is a promise about the samples, so it is held to the exact
                // picture.
                EXPECT_GE(Psnr(*frames[size_t(i)], AV_PIX_FMT_RGB24, *outs[size_t(i)], AV_PIX_FMT_RGB24), 99.0)
                    << what << ", frame " << i;
            }
        }
    }
    delete[] info.components;
    delete[] info.comment;
}

// Covers what Create and the other calls check before they do any work, and what Create writes
// back into the caller's records.
TEST_F(J2kWrapper, HandleChecksAndCapsOfTheDecoderOptions) {
    const int w = 32, h = 16;
    std::unique_ptr<Frame> frame = MakeFrame(AV_PIX_FMT_RGB24, w, h, 3);
    // An existing handle is left as it is.
    lumoJ2kEncoderFfmpegWrapperHandle_t enc = reinterpret_cast<lumoJ2kEncoderFfmpegWrapperHandle_t>(frame.get());
    lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(1, 1, w, h);
    // Create with a handle variable that is not null does nothing and still returns LUMO_OK. A
    // variable that is to be used again therefore has to be set to null first, as the tests do
    // before each new Create.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
    EXPECT_EQ(enc, reinterpret_cast<lumoJ2kEncoderFfmpegWrapperHandle_t>(frame.get()));
    // A record whose first word is not the signature.
    uint32_t junk[64] = {};
    // The 256 zero bytes are real memory, so reading the signature from them is defined, and the
    // value does not match.
    auto badEnc = reinterpret_cast<lumoJ2kEncoderFfmpegWrapperHandle_t>(junk);
    auto badDec = reinterpret_cast<lumoJ2kDecoderFfmpegWrapperHandle_t>(junk);
    AVPacket* p = nullptr;
    AVFrame* f = nullptr;
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(badEnc, nullptr, nullptr), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(badEnc, &p, &f), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(badEnc), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperSendPacket(badDec, nullptr, nullptr), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperReceiveFrame(badDec, &p, &f), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(badDec), LUMO_INVALID_HANDLE);
    // The record is required; null gives the same status as a bad handle.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperLibraryInit(nullptr), LUMO_INVALID_HANDLE);

    // The decoder caps the passes at 22 in the caller's options under convertTo8Bits and writes
    // the planned stream size into the header information.
    Packet packet(size_t(w) * h * 6 + 4096);
    // Still holds the frame's address from the check above, and Create would otherwise leave it
    // alone.
    enc = nullptr;
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packet.p, &frame->f), LUMO_OK);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr), LUMO_OK);
    // Called right after the end marker, while the worker may still be busy. The call has to wait
    // for the pair, as two nulls would fail the next check.
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    ASSERT_EQ(p, &packet.p);
    lumoJ2kEncoderFfmpegWrapperDestroy(enc);
    // 30 lies above the cap and must come back as 22. 0 lies below it and must stay 0.
    for (int passes : {30, 0}) {
        lumoJ2kImageInfo_t info{};
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packet.p.data, size_t(packet.p.size)), LUMO_OK);
        lumoJ2kDecoderFfmpegWrapperOptions_t dopt{};
        dopt.convertTo8Bits = true;
        dopt.convertToRGB = true;
        dopt.exportToHost = true;
        dopt.threadCount = 1;
        dopt.batchSize = 1;
        dopt.decodePasses = passes;
        dopt.width = w;
        dopt.height = h;
        lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
        ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
        // Create changes the caller's options, so an options record used for several handles
        // carries the capped value on.
        EXPECT_EQ(dopt.decodePasses, passes == 30 ? 22 : 0);
        // 32 * 3 * 16 = 1536 bytes.
        EXPECT_EQ(info.streamSize, uint64_t(w) * 3 * h);  // the RGB8 picture's bytes
        lumoJ2kDecoderFfmpegWrapperDestroy(dec);
        delete[] info.components;
        delete[] info.comment;
    }

    // A picture of more than 4 GB (an RGB8 frame of 40000 x 40000) is planned whole: its bytes,
    // not their remainder modulo 2^32, reach the caller's record, however the set-up then ends
    // (the device here has 1 GB).
    lumoJ2kImageInfo_t info{};
    // A fresh record, since the ones in the loop above were released at the end of each turn.
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packet.p.data, size_t(packet.p.size)), LUMO_OK);
    lumoJ2kDecoderFfmpegWrapperOptions_t big{};
    big.convertToRGB = big.exportToHost = true;
    big.threadCount = big.batchSize = 1;
    // 40000 * 3 * 40000 is 4,800,000,000 bytes, above 2^32 = 4,294,967,296. Computed in 32 bits it
    // would come out as 505,032,704.
    big.width = big.height = 40000;
    // Gives the emulated device 1 GB, so the set-up fails in a controlled way and does not depend
    // on the memory of the machine that runs the test.
    cudaCpuSetMemoryLimit(size_t(1) << 30);
    lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
    EXPECT_NE(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &big), LUMO_OK);
    cudaCpuResetSettings();
    // The planned size must have been written although Create failed, so it is computed before the
    // memory is asked for.
    EXPECT_EQ(info.streamSize, uint64_t(40000) * 3 * 40000);
    // A failed Create still leaves a handle, and the caller has to destroy it.
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
    delete[] info.components;
    delete[] info.comment;
}

}  // namespace

namespace {

// A digital-cinema stream (X'Y'Z', 12 bits, capability 3) comes out of the decoder handle as RGB:
// the 2.6-gamma table, the matrix and the 1/2.2 table applied to the decoded X'Y'Z' samples by a
// plain scalar computation give the same values within one code.
TEST_F(J2kWrapper, CinemaStreamsGoThroughTheXyzStage) {
    // The frame size of 2K digital cinema, which the -cinema2K option of opj_compress is made for.
    const int w = 2048, h = 1080;
    const std::string base = ::testing::TempDir() + "j2kwrap_cinema_" + std::to_string(getpid());
    {
        std::ofstream ppm(base + ".ppm", std::ios::binary);
        // A maximum of 4095 makes PPM samples two bytes long, the high byte first.
        ppm << "P6\n" << w << " " << h << "\n4095\n";
        std::vector<uint8_t> row(size_t(w) * 6);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Three patterns that wrap at 4096, so the samples cover nearly the whole 12-bit
                // range, with a sharp jump at each wrap.
                const int v[3] = {(x * 2) % 4096, (y * 3 + x / 7) % 4096, ((x + y) * 5) % 4096};
                for (int c = 0; c < 3; ++c) {
                    // Big-endian as PPM asks: a sample of 0x0ABC is stored as 0x0A and then 0xBC.
                    row[size_t(x) * 6 + 2 * c] = uint8_t(v[c] >> 8);
                    row[size_t(x) * 6 + 2 * c + 1] = uint8_t(v[c]);
                }
            }
            ppm.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
    }
    // The enclosing block has closed the PPM, so the encoder reads a complete file.
    ASSERT_EQ(testsupport::System("opj_compress -i " + base + ".ppm -o " + base + ".j2k -cinema2K 24 >/dev/null 2>&1"),
              0);
    std::ifstream in(base + ".j2k", std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((base + ".ppm").c_str());
    std::remove((base + ".j2k").c_str());
    ASSERT_FALSE(stream.empty());
    lumoJ2kImageInfo_t info{};
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, stream.data(), stream.size()), LUMO_OK);
    // Fatal, as only the cinema capabilities turn the X'Y'Z' stage on; with another value the rest
    // would compare the wrong path.
    ASSERT_EQ(int(info.capability), 3);

    // The decoded X'Y'Z' samples, from the decoder library alone.
    std::vector<uint16_t> xyz(size_t(w) * h * 3);
    {
        // The same codestream is decoded once without the wrapper, to get the samples as they are
        // before the colour stage.
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = true;
        lumoDecoderJ2kHandle_t d = nullptr;
        lumoDeviceSurfaceBuffer_t* surface = nullptr;
        // Create also returns the decoder's output surface, which the export reads from. The
        // surface belongs to the decoder.
        ASSERT_EQ(lumoDecoderJ2kCreate(&d, &sp, w, h, 1, &surface), LUMO_OK);
        lumoDecoderJ2kReport_t r{};
        ASSERT_EQ(lumoDecoderJ2kTransform(d, nullptr, stream.data(), stream.size(), 0, &r), LUMO_OK);
        // The report's comment is allocated for the caller, as is the one in the image
        // information.
        delete[] r.comment;
        lumoExportToHostHandle_t e = nullptr;
        lumoSurfaceFormat_t fmt;
        ASSERT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
        // RGB12 samples take 16 bits each, which is what the vector of uint16_t and the stride of
        // w * 6 bytes below rely on.
        ASSERT_EQ(fmt, LUMO_RGB12);
        lumoExportParameters_t none{};
        ASSERT_EQ(lumoExportToHostCopy(e, xyz.data(), w, w * 6, h, &none), LUMO_OK);
        // The export handle was made on the decoder's surface, so it is destroyed before the
        // decoder.
        lumoExportToHostDestroy(e);
        lumoDecoderJ2kDestroy(d);
    }

    // Through the wrapper, as RGB.
    Frame out(AV_PIX_FMT_RGB48LE, w, h);
    lumoJ2kDecoderFfmpegWrapperOptions_t o{};
    o.convertToRGB = true;
    o.exportToHost = true;
    o.threadCount = 1;
    o.batchSize = 1;
    o.width = w;
    o.height = h;
    lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
    ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &o), LUMO_OK);
    AVPacket packet{};
    packet.data = stream.data();
    // The packet only points at the stream, so `stream` has to stay alive and unchanged until the
    // pair has come back.
    packet.size = int(stream.size());
    ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packet, &out.f), LUMO_OK);
    ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr), LUMO_OK);
    AVPacket* p = nullptr;
    AVFrame* f = nullptr;
    ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, &p, &f), LUMO_OK);
    // The picture may be read from `out` once its pair has been received, not before.
    ASSERT_EQ(f, &out.f);
    lumoJ2kDecoderFfmpegWrapperDestroy(dec);
    delete[] info.components;
    delete[] info.comment;

    // The scalar chain: table, matrix (column 3 zero, white levels 4095), table.
    uint16_t t1[4096], t2[4096];
    for (int i = 0; i < 4096; ++i) {
        // First table, raising to the power 2.6 to make the samples linear: entry 2048 is 4095 *
        // (2048 / 4095)^2.6, which rounds to 676. The exponents are float values widened to
        // double, so they are those of a single-precision constant.
        t1[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 4095.0, double(2.6f))));
        // Second table, from linear back to display values with the power 1 / 2.2: entry 2048
        // rounds to 2989.
        t2[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 4095.0, double(1.0f / 2.2f))));
    }
    // Row by row, one row for each of R, G and B, applied to linear X, Y and Z. Some entries are
    // negative, so the result can leave the range on either side.
    const float m[9] = {3.23974609375f, -1.536865234375f, -0.498291015625f, -0.968994140625f, 1.87548828125f,
                        0.04150390625f, 0.0556640625f,    -0.203857421875f, 1.056884765625f};
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(out.f.data[0] + size_t(y) * out.f.linesize[0]);
        for (int x = 0; x < w; ++x) {
            // `xyz` is tightly packed, while `row` above steps by the frame's line size. The
            // samples index tables of 4096 entries, so they must be 12-bit values.
            const uint16_t* s = &xyz[(size_t(y) * w + x) * 3];
            const float a = t1[s[0]], b = t1[s[1]], c = t1[s[2]];
            for (int k = 0; k < 3; ++k) {
                const float v = m[3 * k] * a + m[3 * k + 1] * b + m[3 * k + 2] * c;
                // Rounds to the nearest code and clamps to 0..4095, which also keeps the index
                // into t2 in range. With Y at full scale and X and Z at zero, the red row gives
                // about -6293 and becomes 0.
                const int q = std::min(4095, std::max(0, int(std::floor(v + 0.5f))));
                // The frame's 16-bit samples are compared as they stand with codes from 0 to 4095,
                // without any scaling.
                worst = std::max(worst, std::abs(int(row[3 * x + k]) - int(t2[q])));
            }
        }
    }
    EXPECT_LE(worst, 1);
}

}  // namespace

namespace {

// ---- the handles used as a program that batches frames uses them ----

// Encodes `frames` (of `fmt`) through an encoder handle; the packets, in the order sent, with the
// statuses they came back with.
struct Encoded {
    // The packets sit on the heap behind unique_ptr, so the addresses in `got` stay valid when the
    // struct is returned or moved.
    std::vector<std::unique_ptr<Packet>> packets;
    std::vector<lumoStatus_t> statuses;
    std::vector<std::pair<AVPacket*, AVFrame*>> got;
};
// Takes the options by value, so what Create may write into them does not reach the caller. The
// checks are non-fatal because the function returns a value: after a failure the result may be
// short, and callers check got.size() before they index.
Encoded EncodeFrames(AVPixelFormat fmt, const std::vector<std::unique_ptr<Frame>>& frames,
                     lumoJ2kEncoderFfmpegWrapperOptions_t eo) {
    Encoded e;
    // Sized for each frame on its own. A 1 x 1 frame gets 12 + 4096 bytes, where nearly all the
    // room is for the headers.
    for (const auto& f : frames) e.packets.emplace_back(new Packet(size_t(f->f.width) * f->f.height * 12 + 4096));
    lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, fmt, &eo), LUMO_OK);
    RunStream(
        frames.size(),
        [&](size_t i) {
            return i < frames.size() ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &e.packets[i]->p, &frames[i]->f)
                                     : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
        },
        [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, e.got,
        e.statuses);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
    return e;
}

// `statuses` and `got` share their index with the packets that were sent, provided that no pair
// got lost; callers check the size first.
struct Decoded {
    std::vector<lumoStatus_t> statuses;
    std::vector<std::pair<AVPacket*, AVFrame*>> got;
};
// Decodes `packets` into `outs` through a decoder handle made from the first packet's header.
Decoded DecodePackets(const std::vector<AVPacket*>& packets, std::vector<std::unique_ptr<Frame>>& outs,
                      lumoJ2kDecoderFfmpegWrapperOptions_t dopt, const AVPacket* headerOf = nullptr) {
    Decoded d;
    // The handle takes its output form from this header. A test whose first packet is not
    // representative can name another one; otherwise packets[0] is used, so the list must not be
    // empty.
    if (headerOf == nullptr) headerOf = packets[0];
    lumoJ2kImageInfo_t info{};
    EXPECT_EQ(lumoDecoderJ2kPredecode(&info, headerOf->data, size_t(headerOf->size)), LUMO_OK);
    lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
    // `outs` needs a frame for each packet, as both are indexed by i. The same packet may appear
    // several times, since the decoder only reads it.
    RunStream(
        packets.size(),
        [&](size_t i) {
            return i < packets.size() ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, packets[i], &outs[i]->f)
                                      : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
        },
        [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, d.got,
        d.statuses);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
    // `info` is local to this call and its arrays are released after the handle is gone.
    delete[] info.components;
    delete[] info.comment;
    return d;
}

// Host frames, full depth and no 4:2:0 unless the test sets the fields afterwards; the number of
// passes stays 0. `w` and `h` are the largest picture the handle is set up for.
lumoJ2kDecoderFfmpegWrapperOptions_t DecoderOptions(int threads, int batch, unsigned w, unsigned h, bool rgb) {
    lumoJ2kDecoderFfmpegWrapperOptions_t o{};
    o.convertToRGB = rgb;
    o.exportToHost = true;
    o.threadCount = threads;
    o.batchSize = batch;
    o.width = w;
    o.height = h;
    return o;
}

// opj_decompress's reading of a codestream: planar samples (8 or 16 bits) of every component.
std::vector<uint8_t> OpenJpegRaw(const uint8_t* data, size_t size, const std::string& tag) {
    // One name per tag and process. Calls with the same tag follow each other and remove their
    // files, so the name can be used again.
    const std::string base = ::testing::TempDir() + "j2kwrap_" + tag + "_" + std::to_string(getpid());
    std::ofstream(base + ".j2k", std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // A codestream that opj_decompress rejects gives an empty vector. A comparison with a picture
    // then fails on the size, and callers that only want to know whether it was readable test for
    // empty.
    const int rc = testsupport::System("opj_decompress -i " + base + ".j2k -o " + base + ".raw >/dev/null 2>&1");
    std::vector<uint8_t> raw;
    if (rc == 0) {
        std::ifstream in(base + ".raw", std::ios::binary);
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove((base + ".j2k").c_str());
    std::remove((base + ".raw").c_str());
    return raw;
}

// Interleaved samples of a frame (RGB24, RGB48LE, GRAY8) as planar values, as OpenJPEG writes them.
std::vector<uint8_t> Planar(const Frame& f, int channels, int bytes) {
    // Drops the row padding and reorders the samples, so that two frames can be compared with ==
    // on the picture alone, whatever their padding holds.
    const int w = f.f.width, h = f.f.height;
    std::vector<uint8_t> out(size_t(w) * h * channels * bytes);
    // For an RGB24 frame of 3 x 2, component 2 of pixel (0, 1) goes to ((2 * 2 + 1) * 3 + 0) = 15
    // and comes from byte 32 + 2, since the 9-byte rows are padded to 32. The bytes of a 16-bit
    // sample keep their stored order.
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int b = 0; b < bytes; ++b)
                    out[((size_t(c) * h + y) * w + x) * bytes + b] =
                        f.f.data[0][size_t(y) * f.f.linesize[0] + (size_t(x) * channels + c) * bytes + b];
    return out;
}

// Lossless interleaved formats at tiny and odd sizes, single and batched, several workers: every
// packet read by opj_decompress gives the frame's samples exactly, and the decoder handle gives
// the frame back exactly.
TEST_F(J2kWrapper, LosslessInterleavedFramesAtTinyAndOddSizes) {
    // `channels` and `bytes` are passed to Planar and must match the format.
    struct Fmt {
        AVPixelFormat f;
        int channels, bytes;
    };
    const Fmt fmts[] = {{AV_PIX_FMT_RGB24, 3, 1}, {AV_PIX_FMT_RGB48LE, 3, 2}};
    // Single rows, single columns and one pixel are the cases where a wavelet level has nothing to
    // split. The odd sizes 33 x 17 and 65 x 31 lie just beside multiples of the 32-sample
    // code-block.
    const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 2}, {33, 17}, {65, 31}};
    for (const Fmt& fm : fmts) {
        for (const auto& sz : sizes) {
            // Seven frames in batches of three give two full batches and one of a single frame.
            for (int batch : {1, 3}) {
                const int w = sz[0], h = sz[1];
                const std::string what = std::string(av_get_pix_fmt_name(fm.f)) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " B=" + std::to_string(batch);
                std::vector<std::unique_ptr<Frame>> frames;
                for (int i = 0; i < 7; ++i) frames.push_back(MakeFrame(fm.f, w, h, 3 * i + 1));
                lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(2, batch, unsigned(w), unsigned(h));
                // More levels than the small pictures can halve, so the encoder has to cope with
                // bands that are empty.
                eo.dwtLevels = 5;
                Encoded e = EncodeFrames(fm.f, frames, eo);
                ASSERT_EQ(e.got.size(), frames.size()) << what;
                std::vector<AVPacket*> ps;
                for (size_t i = 0; i < frames.size(); ++i) {
                    ASSERT_EQ(e.statuses[i], LUMO_OK) << what << " frame " << i;
                    ASSERT_EQ(e.got[i].first, &e.packets[i]->p) << what;
                    ASSERT_EQ(e.got[i].second, &frames[i]->f) << what;
                    ps.push_back(&e.packets[i]->p);
                    // Each reading starts a process, so only the first two packets of a run go
                    // through opj_decompress; the round trip below checks all seven.
                    if (i < 2) {
                        EXPECT_EQ(OpenJpegRaw(e.packets[i]->p.data, size_t(e.packets[i]->p.size), "tiny"),
                                  Planar(*frames[i], fm.channels, fm.bytes))
                            << what << " frame " << i;
                    }
                }
                std::vector<std::unique_ptr<Frame>> outs;
                for (size_t i = 0; i < frames.size(); ++i) outs.emplace_back(new Frame(fm.f, w, h));
                // RGB output and the same frame format as the input, so no colour conversion lies
                // between the two and equality can be asked for.
                Decoded d = DecodePackets(ps, outs, DecoderOptions(2, batch, unsigned(w), unsigned(h), true));
                ASSERT_EQ(d.got.size(), frames.size()) << what;
                for (size_t i = 0; i < frames.size(); ++i) {
                    EXPECT_EQ(d.statuses[i], LUMO_OK) << what << " frame " << i;
                    EXPECT_EQ(d.got[i].second, &outs[i]->f) << what;
                    EXPECT_EQ(Planar(*outs[i], fm.channels, fm.bytes), Planar(*frames[i], fm.channels, fm.bytes))
                        << what << " frame " << i;
                }
            }
        }
    }
}

// The planar YCbCr formats not covered above, lossless and 9/7 (the SDK's wire layouts take even
// sizes only).
TEST_F(J2kWrapper, PlanarYuvFormatsLosslessAndIrreversible) {
    // The trips with subsampled chroma come back in another layout: 4:2:0 as semi-planar, 4:2:2
    // with chroma at full size. The comparison therefore goes through Psnr and not through the
    // bytes.
    const RoundTrip trips[] = {
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, false},
        {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P, false},
        {AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_P010LE, false},
        {AV_PIX_FMT_YUV422P16LE, AV_PIX_FMT_YUV444P16LE, false},
        {AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV444P16LE, false},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, false},
    };
    // Both even, as 4:2:0 needs, but not multiples of 32, so that rows have padding and
    // code-blocks at the edge are cut short.
    const int w = 38, h = 22;
    for (bool lossless : {true, false}) {
        for (const RoundTrip& t : trips) {
            const std::string what = std::string(av_get_pix_fmt_name(t.sent)) + (lossless ? " 5/3" : " 9/7");
            std::vector<std::unique_ptr<Frame>> frames;
            for (int i = 0; i < 6; ++i) frames.push_back(MakeFrame(t.sent, w, h, 7 * i));
            lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(3, 2, w, h);
            // Selects the reversible 5/3 transform when true and the 9/7 one when false.
            eo.lossless = lossless;
            Encoded e = EncodeFrames(t.sent, frames, eo);
            ASSERT_EQ(e.got.size(), frames.size()) << what;
            std::vector<AVPacket*> ps;
            for (size_t i = 0; i < frames.size(); ++i) {
                ASSERT_EQ(e.statuses[i], LUMO_OK) << what << " frame " << i;
                ASSERT_GT(e.packets[i]->p.size, 0) << what;
                ps.push_back(&e.packets[i]->p);
                // OpenJPEG reads every codestream (subsampled chroma signals no component transform).
                EXPECT_FALSE(OpenJpegRaw(e.packets[i]->p.data, size_t(e.packets[i]->p.size), "yuv").empty()) << what;
            }
            std::vector<std::unique_ptr<Frame>> outs;
            for (size_t i = 0; i < frames.size(); ++i) outs.emplace_back(new Frame(t.back, w, h));
            // Batches of three here against two in the encoder: the packets carry nothing about
            // how they were batched.
            Decoded d = DecodePackets(ps, outs, DecoderOptions(2, 3, w, h, false));
            ASSERT_EQ(d.got.size(), frames.size()) << what;
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(d.statuses[i], LUMO_OK) << what << " frame " << i;
                EXPECT_EQ(d.got[i].second, &outs[i]->f) << what;
                // The 9/7 transform is allowed a lower bound, since its quantisation adds to the
                // loss of the colour conversions.
                EXPECT_GE(Psnr(*frames[i], t.sent, *outs[i], t.back), lossless ? 40.0 : 30.0) << what << " frame " << i;
            }
        }
    }
}

// 8-bit grey frames go through the plain import as one channel.
TEST_F(J2kWrapper, GreyFramesMakeTheRoundTripExactly) {
    // Odd in both directions, which a single channel allows because there is no chroma to halve.
    const int w = 29, h = 13;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_GRAY8, w, h, i));
    for (int batch : {1, 2}) {
        Encoded e = EncodeFrames(AV_PIX_FMT_GRAY8, frames, EncoderOptions(2, batch, w, h));
        ASSERT_EQ(e.got.size(), frames.size());
        std::vector<AVPacket*> ps;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(e.statuses[i], LUMO_OK) << i;
            ps.push_back(&e.packets[i]->p);
        }
        // One packet per batch size is read by opj_decompress, which must find a single component:
        // the raw data has to be as long as one plane.
        EXPECT_EQ(OpenJpegRaw(ps[1]->data, size_t(ps[1]->size), "grey"), Planar(*frames[1], 1, 1));
        std::vector<std::unique_ptr<Frame>> outs;
        for (size_t i = 0; i < frames.size(); ++i) outs.emplace_back(new Frame(AV_PIX_FMT_GRAY8, w, h));
        // With convertToRGB set, a one-component stream goes unchanged into a GRAY8 frame; the
        // same options with an RGB24 frame would copy the grey into three channels.
        Decoded d = DecodePackets(ps, outs, DecoderOptions(2, batch, w, h, true));
        ASSERT_EQ(d.got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(d.statuses[i], LUMO_OK) << "B=" << batch << " frame " << i;
            EXPECT_EQ(Planar(*outs[i], 1, 1), Planar(*frames[i], 1, 1)) << "B=" << batch << " frame " << i;
        }
    }
}

// Frames of different sizes in one batch: each packet holds its own frame, and each comes back
// into a frame of its own size.
TEST_F(J2kWrapper, FramesOfDifferentSizesInOneBatch) {
    // The sizes rise and fall within a batch of four, so data left over from a larger frame would
    // show in a smaller one after it. None exceeds 48 x 32, the maximum given to both handles.
    const int sizes[][2] = {{48, 32}, {17, 9}, {48, 31}, {1, 1}, {40, 32}, {33, 20}, {2, 3}, {48, 32}};
    for (int batch : {1, 4}) {
        std::vector<std::unique_ptr<Frame>> frames;
        // The seed is the index, so the two frames of 48 x 32 differ as well.
        for (size_t i = 0; i < 8; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, sizes[i][0], sizes[i][1], int(i)));
        Encoded e = EncodeFrames(AV_PIX_FMT_RGB24, frames, EncoderOptions(2, batch, 48, 32));
        ASSERT_EQ(e.got.size(), frames.size());
        std::vector<AVPacket*> ps;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(e.statuses[i], LUMO_OK) << "B=" << batch << " frame " << i;
            EXPECT_EQ(OpenJpegRaw(e.packets[i]->p.data, size_t(e.packets[i]->p.size), "sizes"),
                      Planar(*frames[i], 3, 1))
                << "B=" << batch << " frame " << i;
            ps.push_back(&e.packets[i]->p);
        }
        std::vector<std::unique_ptr<Frame>> outs;
        for (size_t i = 0; i < frames.size(); ++i)
            outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, sizes[i][0], sizes[i][1]));
        // The handle is created from the header of the first packet, which is of the largest size;
        // the later packets are smaller than that header says.
        Decoded d = DecodePackets(ps, outs, DecoderOptions(2, batch, 48, 32, true));
        ASSERT_EQ(d.got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(d.statuses[i], LUMO_OK) << "B=" << batch << " frame " << i;
            EXPECT_EQ(Planar(*outs[i], 3, 1), Planar(*frames[i], 3, 1)) << "B=" << batch << " frame " << i;
        }
    }
}

}  // namespace

namespace {

// Pairs the caller got wrong come back with an error and never take the worker down: a frame
// without a packet, a packet without a buffer, a frame without planes, a frame larger than the
// maximum; a decoder packet without bytes. The good pairs around them come out in order.
TEST_F(J2kWrapper, MalformedPairsReportTheirErrorAndTheOthersComeOut) {
    // Good and bad pairs alternate, and with batches of three they also share batches. The bad
    // ones must come back in their place with an error.
    const int w = 24, h = 16;
    for (int batch : {1, 3}) {
        std::vector<std::unique_ptr<Frame>> frames;
        std::vector<std::unique_ptr<Packet>> packets;
        for (int i = 0; i < 6; ++i) {
            frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, i));
            packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
        }
        AVPacket noBuffer{};  // data null, size 0
        AVPacket nullData{};  // data null, a size
        nullData.size = 100000;
        // A copy of the record with the same size and format, so that the missing plane is its
        // only fault. The original frame is not changed.
        AVFrame noPlanes = frames[0]->f;
        noPlanes.data[0] = nullptr;
        // Two columns wider than the maximum of 24 that the handle is created with.
        std::unique_ptr<Frame> big = MakeFrame(AV_PIX_FMT_RGB24, w + 2, h, 9);
        std::unique_ptr<Frame> zero(new Frame(AV_PIX_FMT_RGB24, w, h));
        // The planes are there, but the frame describes a picture without columns.
        zero->f.width = 0;
        struct Pair {
            AVPacket* p;
            AVFrame* f;
            bool good;
        };
        // A pair with one null is still a pair; only two nulls mean the end of the stream. Packets
        // 0, 2 and 5 belong to the good pairs and are checked and decoded below.
        const std::vector<Pair> pairs = {
            {&packets[0]->p, &frames[0]->f, true}, {nullptr, &frames[1]->f, false},
            {&packets[2]->p, &frames[2]->f, true}, {&noBuffer, &frames[1]->f, false},
            {&nullData, &frames[1]->f, false},     {&packets[3]->p, &noPlanes, false},
            {&packets[4]->p, &big->f, false},      {&packets[1]->p, &zero->f, false},
            {&packets[5]->p, &frames[5]->f, true},
        };
        lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
        lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(2, batch, w, h);
        ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
        std::vector<std::pair<AVPacket*, AVFrame*>> got;
        std::vector<lumoStatus_t> statuses;
        RunStream(
            pairs.size(),
            [&](size_t i) {
                return i < pairs.size() ? lumoJ2kEncoderFfmpegWrapperSendFrame(enc, pairs[i].p, pairs[i].f)
                                        : lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, p, f); }, got,
            statuses);
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
        ASSERT_EQ(got.size(), pairs.size()) << "B=" << batch;
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(got[i].first, pairs[i].p) << "B=" << batch << " pair " << i;
            EXPECT_EQ(got[i].second, pairs[i].f) << "B=" << batch << " pair " << i;
            // Only success or failure is compared, since the different faults may carry different
            // codes.
            EXPECT_EQ(statuses[i] == LUMO_OK, pairs[i].good)
                << "B=" << batch << " pair " << i << " status " << statuses[i];
        }
        for (int i : {0, 2, 5})
            EXPECT_EQ(OpenJpegRaw(packets[size_t(i)]->p.data, size_t(packets[size_t(i)]->p.size), "bad"),
                      Planar(*frames[size_t(i)], 3, 1))
                << "B=" << batch << " frame " << i;

        // The decoder: a packet without bytes, a packet of zero bytes, and a frame without planes.
        std::vector<std::unique_ptr<Frame>> outs;
        for (int i = 0; i < 6; ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
        // Has a valid pointer but no bytes, while nullData has a size but no pointer; the decoder
        // has to check both.
        AVPacket empty = packets[0]->p;
        empty.size = 0;
        AVFrame outNoPlanes = outs[3]->f;
        outNoPlanes.data[0] = nullptr;
        // The last pair has a packet but no frame. Outputs 0, 2 and 5 belong to the good pairs;
        // outs[1] serves two bad ones.
        const std::vector<Pair> dpairs = {
            {&packets[0]->p, &outs[0]->f, true},   {&nullData, &outs[1]->f, false},
            {&empty, &outs[1]->f, false},          {&packets[2]->p, &outs[2]->f, true},
            {&packets[0]->p, &outNoPlanes, false}, {&packets[5]->p, &outs[5]->f, true},
            {&packets[0]->p, nullptr, false},
        };
        lumoJ2kImageInfo_t info{};
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packets[0]->p.data, size_t(packets[0]->p.size)), LUMO_OK);
        lumoJ2kDecoderFfmpegWrapperOptions_t dopt = DecoderOptions(2, batch, w, h, true);
        lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
        ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
        got.clear();
        statuses.clear();
        RunStream(
            dpairs.size(),
            [&](size_t i) {
                return i < dpairs.size() ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, dpairs[i].p, dpairs[i].f)
                                         : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
            },
            [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
            statuses);
        EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
        delete[] info.components;
        delete[] info.comment;
        ASSERT_EQ(got.size(), dpairs.size()) << "B=" << batch;
        for (size_t i = 0; i < dpairs.size(); ++i) {
            EXPECT_EQ(got[i].first, dpairs[i].p) << "B=" << batch << " pair " << i;
            EXPECT_EQ(statuses[i] == LUMO_OK, dpairs[i].good)
                << "B=" << batch << " pair " << i << " status " << statuses[i];
        }
        // The same numbers as before by design: output i belongs to packet i, and packet i was
        // made from frame i.
        for (int i : {0, 2, 5})
            EXPECT_EQ(Planar(*outs[size_t(i)], 3, 1), Planar(*frames[size_t(i)], 3, 1))
                << "B=" << batch << " frame " << i;
    }
}

// Calls out of order: a frame sent after the end of the stream is refused (it would never come
// back), as is a pair sent to a handle whose creation failed; neither is lost in silence.
TEST_F(J2kWrapper, CallsOutOfOrderAreRefused) {
    // The statuses tell two cases apart: LUMO_UNAPPLICABLE_OPERATION for a pair sent at a time
    // when it cannot be taken, and LUMO_OK with two nulls when there is nothing to receive.
    const int w = 16, h = 8;
    std::unique_ptr<Frame> frame = MakeFrame(AV_PIX_FMT_RGB24, w, h, 1);
    Packet packet(size_t(w) * h * 6 + 4096), late(size_t(w) * h * 6 + 4096);
    lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
    lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(1, 2, w, h);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
    // One frame in a batch of two, so it is the end marker that makes the worker start.
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packet.p, &frame->f), LUMO_OK);
    ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr), LUMO_OK);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr), LUMO_OK);  // a second end is harmless
    // Refused at once by the send call, so the pair never enters the handle; the caller keeps both
    // objects and must not wait for them.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &late.p, &frame->f), LUMO_UNAPPLICABLE_OPERATION);
    AVPacket* p = nullptr;
    AVFrame* f = nullptr;
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    EXPECT_EQ(p, &packet.p);
    // Nothing follows the first pair, which confirms that the late one was not queued.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    EXPECT_EQ(p, nullptr);
    // Both output pointers are required, even when nothing is waiting.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, nullptr, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);

    // A handle whose set-up failed (a maximum the import refuses) takes no pair and is destroyed.
    enc = nullptr;
    eo.maxWidth = 0;
    EXPECT_NE(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
    // The handle exists although Create failed. It has to answer further calls without crashing
    // and has to be destroyed.
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packet.p, &frame->f), LUMO_UNAPPLICABLE_OPERATION);
    // Returns at once with two nulls; with no worker running, waiting here would hang.
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperReceivePacket(enc, &p, &f), LUMO_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
    // Null options, and no worker at all.
    enc = nullptr;
    // The options are checked before they are read. Destroy is expected to work afterwards here
    // too.
    EXPECT_NE(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, nullptr), LUMO_OK);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
    enc = nullptr;
    eo = EncoderOptions(0, 1, w, h);
    lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo);
    // With no worker a pair would never come back, so sending has to fail. The result of Create is
    // left open.
    EXPECT_NE(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packet.p, &frame->f), LUMO_OK);
    EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);

    // Pixel formats outside the table other than 8-bit grey would be read as one 8-bit channel
    // of the frame's width: a wrong picture. The handle refuses them.
    for (AVPixelFormat other : {AV_PIX_FMT_BGR24, AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_RGBA}) {
        enc = nullptr;
        eo = EncoderOptions(1, 1, w, h);
        // A format the handle cannot map is refused when it is created, before any frame is sent.
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, other, &eo), LUMO_UNSUPPORTED_FORMAT)
            << av_get_pix_fmt_name(other);
        // The frame itself is a good RGB24 one; it is refused because the handle was never set up.
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packet.p, &frame->f), LUMO_UNAPPLICABLE_OPERATION);
        EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
    }

    lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
    lumoJ2kDecoderFfmpegWrapperOptions_t dopt = DecoderOptions(1, 1, w, h, true);
    // Without the header information the decoder cannot choose its output form, so the set-up
    // fails. The handle left behind acts like the encoder's: it refuses pairs, has nothing to give
    // and can be destroyed.
    EXPECT_NE(lumoJ2kDecoderFfmpegWrapperCreate(&dec, nullptr, &dopt), LUMO_OK);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packet.p, &frame->f), LUMO_UNAPPLICABLE_OPERATION);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, &p, &f), LUMO_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
}

// Destroying handles with pairs still in flight, and with a full ring, stops the workers and
// hands nothing back; the frames and packets stay the caller's.
TEST_F(J2kWrapper, DestroyWithPairsInFlight) {
    // Nothing is received in the loops below, so all 40 sends have to return although no pair is
    // taken back.
    const int w = 64, h = 48, count = 40;
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < count; ++i) {
        frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, i));
        packets.emplace_back(new Packet(size_t(w) * h * 6 + 4096));
    }
    for (int batch : {1, 4}) {
        // One pair leaves a batch of four unfilled, seven leave one full and one part batch, and
        // 40 spread over all three workers.
        for (int sent : {1, 7, count}) {
            lumoJ2kEncoderFfmpegWrapperHandle_t enc = nullptr;
            lumoJ2kEncoderFfmpegWrapperOptions_t eo = EncoderOptions(3, batch, w, h);
            ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperCreate(&enc, AV_PIX_FMT_RGB24, &eo), LUMO_OK);
            for (int i = 0; i < sent; ++i)
                ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, &packets[size_t(i)]->p, &frames[size_t(i)]->f),
                          LUMO_OK);
            // Only the longest run sends the end marker, so Destroy is tried on streams that are
            // still open and on one that has ended.
            if (sent == count) {
                ASSERT_EQ(lumoJ2kEncoderFfmpegWrapperSendFrame(enc, nullptr, nullptr), LUMO_OK);
            }
            // The frames and packets live on after this call, so the workers must have stopped
            // using them by the time it returns.
            EXPECT_EQ(lumoJ2kEncoderFfmpegWrapperDestroy(enc), LUMO_OK);
        }
        // The decoder, likewise, with packets of a stream encoded to its end.
        Encoded e = EncodeFrames(AV_PIX_FMT_RGB24, frames, EncoderOptions(3, batch, w, h));
        ASSERT_EQ(e.got.size(), frames.size());
        // Takes over the Packet objects with their buffers; the addresses of the AVPackets do not
        // change by the move.
        for (int i = 0; i < count; ++i) packets[size_t(i)] = std::move(e.packets[size_t(i)]);
        lumoJ2kImageInfo_t info{};
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, packets[0]->p.data, size_t(packets[0]->p.size)), LUMO_OK);
        std::vector<std::unique_ptr<Frame>> outs;
        for (int i = 0; i < count; ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
        for (int sent : {1, 7, count}) {
            lumoJ2kDecoderFfmpegWrapperOptions_t dopt = DecoderOptions(3, batch, w, h, true);
            lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
            ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &dopt), LUMO_OK);
            for (int i = 0; i < sent; ++i)
                ASSERT_EQ(lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packets[size_t(i)]->p, &outs[size_t(i)]->f),
                          LUMO_OK);
            EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK);
        }
        // Sets each size back to the capacity, since the next batch size encodes into these
        // packets again and the encoder reads p.size as the room it has.
        for (auto& p : packets) p->p.size = int(p->bytes.size());
        delete[] info.components;
        delete[] info.comment;
    }
}

}  // namespace

namespace {

// Damaged codestreams in the middle of a stream: each good packet around them still gives its
// picture exactly and in order, whether one worker decodes a picture at a time or batches of
// them; a packet whose header cannot be read reports an error and leaves its frame as it was.
// Nothing a damaged packet does to a decoder (a size no surface can hold, headers that do not
// add up) reaches the pictures after it.
TEST_F(J2kWrapper, DamagedPacketsInsideABatchLeaveTheOthersIntact) {
    // Eight frames with the damaged packet fifth, so that in batches of three it has neighbours
    // before and after it.
    const int w = 48, h = 32;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 5 * i));
    // One good set of packets serves all the cases; each case damages a copy of packet 4.
    Encoded e = EncodeFrames(AV_PIX_FMT_RGB24, frames, EncoderOptions(2, 1, w, h));
    ASSERT_EQ(e.got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(e.statuses[i], LUMO_OK);
    struct Damage {
        const char* what;
        bool headerLost;  // the packet must report an error
        // Changes the copied bytes in place and may make them shorter or longer; the packet takes
        // its pointer and size from the vector afterwards.
        std::function<void(std::vector<uint8_t>&)> apply;
        lumoStatus_t status = LUMO_OK;  // the error it must report (LUMO_OK: any)
    };
    // The first three cases damage only coded data. A decoder may still deliver a picture from it,
    // so the status of that packet is left open. The others ruin the headers and must be reported.
    const std::vector<Damage> damages = {
        {"cut in the data", false,
         [](std::vector<uint8_t>& b) {
             // Keeps the first three fifths, so the headers are whole and the data ends too early.
             b.resize(b.size() * 3 / 5);
         }},
        {"data overwritten", false,
         [](std::vector<uint8_t>& b) {
             // Starts at the middle, behind the headers, and leaves the last two bytes, the
             // end-of-codestream marker.
             for (size_t k = b.size() / 2; k < b.size() - 2; ++k) b[k] = uint8_t(k * 37);
         }},
        {"data of 0xFF", false,
         [](std::vector<uint8_t>& b) {
             // 0xFF is the first byte of each JPEG 2000 marker, so the reader meets long runs that
             // look like the start of one.
             for (size_t k = b.size() / 3; k < b.size() - 2; ++k) b[k] = 0xFF;
         }},
        {"cut in the header", true,
         [](std::vector<uint8_t>& b) {
             // Ends inside the SIZ segment, before the sizes of the components.
             b.resize(30);
         }},
        {"no codestream", true,
         [](std::vector<uint8_t>& b) {
             // Overwritten from the start: the first byte becomes 7, so not even the
             // start-of-codestream marker is left.
             for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(k * 91 + 7);
         }},
        {"two bytes", true,
         [](std::vector<uint8_t>& b) {
             b.resize(2);
         }},
        {"SIZ of a larger picture", true,
         [](std::vector<uint8_t>& b) {
             // Xsiz is held in bytes 8 to 11, the highest first. Setting byte 8 to 0x10 adds
             // 268,435,456 to the width of 48.
             b[8] = 0x10;  // Xsiz high byte: a picture wider than the handle's frames
         }},
        {"SIZ height beyond the largest surface", true,
         [](std::vector<uint8_t>& b) {
             b[13] = 0x01;  // Ysiz 0x00010020: 65568 rows
         },
         LUMO_INVALID_SIZE},
        {"PPT segments of a tile-part that comes twice", true,
         [](std::vector<uint8_t>& b) {
             // The length of the marker segment at `at`, with the two marker bytes. The length
             // field after the marker counts itself but not the marker.
             auto segment = [&](size_t at) {
                 return 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
             };
             // Behind the two bytes of the start-of-codestream marker. From there the loop steps
             // from one segment to the next until it finds SOT (0xFF90).
             size_t sot = 2;
             while (!(b[sot] == 0xFF && b[sot + 1] == 0x90)) sot += segment(sot);
             // Goes on from the end of the SOT segment through the tile-part's header to SOD
             // (0xFF93), which has no length field.
             size_t sod = sot + segment(sot);
             while (!(b[sod] == 0xFF && b[sod + 1] == 0x93)) sod += segment(sod);
             // The smallest PPT segment that carries data: the marker, a length of 4, index 0 and
             // a single byte of packed packet headers, 6 bytes in all.
             const std::vector<uint8_t> ppt{0xFF, 0x61, 0x00, 0x04, 0x00, 0x00};
             // Put right in front of SOD, so it becomes the last segment of the tile-part's
             // header.
             b.insert(b.begin() + long(sod), ppt.begin(), ppt.end());
             // Psot grows by the segment; TNsot 2 lets the reader take the tile-part again.
             const size_t psot =
                 (size_t(b[sot + 6]) << 24 | size_t(b[sot + 7]) << 16 | size_t(b[sot + 8]) << 8 | b[sot + 9]) +
                 ppt.size();
             // Writes the new length back into bytes 6 to 9 of the SOT segment, the highest first.
             for (int k = 0; k < 4; ++k) b[sot + 6 + size_t(k)] = uint8_t(psot >> (24 - 8 * k));
             b[sot + 11] = 2;
             // Copied into a vector of its own, since a vector cannot be given a range of itself
             // to insert.
             const std::vector<uint8_t> part(b.begin() + long(sot), b.begin() + long(sot + psot));
             // The copy follows the original directly and carries the same tile-part index and the
             // same PPT index, so the reader meets both a second time.
             b.insert(b.begin() + long(sot + psot), part.begin(), part.end());
         },
         LUMO_INTERNAL_ERROR},
    };
    for (const Damage& d : damages) {
        for (int batch : {1, 3}) {
            const std::string what = std::string(d.what) + " B=" + std::to_string(batch);
            // A new copy for each batch size, as `apply` changes the bytes and may insert some.
            std::vector<uint8_t> bad(e.packets[4]->p.data, e.packets[4]->p.data + e.packets[4]->p.size);
            d.apply(bad);
            AVPacket badPacket{};
            badPacket.data = bad.data();
            badPacket.size = int(bad.size());
            std::vector<AVPacket*> ps;
            for (size_t i = 0; i < frames.size(); ++i) ps.push_back(i == 4 ? &badPacket : &e.packets[i]->p);
            std::vector<std::unique_ptr<Frame>> outs;
            for (size_t i = 0; i < frames.size(); ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
            // The handle is set up from the intact first packet, so that what fails is the
            // decoding of packet 4 and not the creation of the handle.
            Decoded r = DecodePackets(ps, outs, DecoderOptions(2, batch, w, h, true), &e.packets[0]->p);
            ASSERT_EQ(r.got.size(), frames.size()) << what;
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(r.got[i].first, ps[i]) << what;
                EXPECT_EQ(r.got[i].second, &outs[i]->f) << what;
                // The damaged packet must come back in its place with its own frame; what it
                // reports is checked after the loop.
                if (i == 4) continue;
                EXPECT_EQ(r.statuses[i], LUMO_OK) << what << " frame " << i;
                EXPECT_EQ(Planar(*outs[i], 3, 1), Planar(*frames[i], 3, 1)) << what << " frame " << i;
            }
            if (d.headerLost) {
                EXPECT_NE(r.statuses[4], LUMO_OK) << what;
                if (d.status != LUMO_OK) {
                    EXPECT_EQ(r.statuses[4], d.status) << what;
                }
                // No byte of the frame may change, padding included, when the header could not be
                // read.
                EXPECT_EQ(outs[4]->planes[0], std::vector<uint8_t>(outs[4]->planes[0].size(), 0x5A)) << what;
            }
        }
    }
}

// Codestreams made by opj_compress, in the forms a peer may send (5/3 and 9/7, other code-block
// sizes and progression orders, SOP and EPH markers, several layers, fewer levels, a JP2 file,
// tiles):
// the decoder handle gives OpenJPEG's own reading of each, exactly for 5/3 and within one code
// for 9/7, one picture at a time and in batches.
TEST_F(J2kWrapper, OpenJpegCodestreamsDecodeAsOpenJpegReadsThem) {
    // With tiles of 40 x 33 this gives three columns and two rows, the last column a single sample
    // wide.
    const int w = 81, h = 66;
    std::unique_ptr<Frame> src = MakeFrame(AV_PIX_FMT_RGB24, w, h, 3);
    const std::string base = ::testing::TempDir() + "j2kwrap_opj_" + std::to_string(getpid());
    {
        std::ofstream ppm(base + ".ppm", std::ios::binary);
        ppm << "P6\n" << w << " " << h << "\n255\n";
        // Written row by row with w * 3 = 243 bytes each, since the frame's rows are padded to
        // 256.
        for (int y = 0; y < h; ++y)
            ppm.write(reinterpret_cast<const char*>(src->f.data[0] + size_t(y) * src->f.linesize[0]), w * 3);
    }
    // `tolerance` is the largest difference allowed per sample: 0 for the reversible transform and
    // 1 for the 9/7 one, whose rounding may differ between two decoders.
    struct Form {
        const char* args;
        const char* ext;
        int tolerance;
    };
    // In the form with three layers the last rate is 1, which keeps the final layer lossless, so
    // it can be held to a tolerance of 0 like the other 5/3 forms.
    const Form forms[] = {
        {"", "j2k", 0},
        {"-I -r 8", "j2k", 1},
        {"-b 16,16", "j2k", 0},
        {"-b 64,16 -p RPCL", "j2k", 0},
        {"-p CPRL -SOP -EPH", "j2k", 0},
        {"-r 40,10,1 -p RLCP", "j2k", 0},
        {"-n 2 -p PCRL", "j2k", 0},
        {"-I -q 30,45", "j2k", 1},
        {"-mct 0", "j2k", 0},
        {"", "jp2", 0},
        {"-t 40,33 -n 3", "j2k", 0},  // tiles: decoded one picture at a time when batches refuse them
    };
    for (const Form& fm : forms) {
        const std::string what = std::string("opj_compress ") + fm.args + " ." + fm.ext;
        const std::string out = base + "." + fm.ext;
        ASSERT_EQ(testsupport::System("opj_compress -i " + base + ".ppm -o " + out + " " + fm.args +
                                      " >/dev/null 2>&1"),
                  0)
            << what;
        std::vector<uint8_t> stream;
        {
            std::ifstream in(out, std::ios::binary);
            stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::remove(out.c_str());
        ASSERT_FALSE(stream.empty()) << what;
        // The reference is OpenJPEG's decode of the very same file, not the source picture, so
        // lossy forms can be held to one code as well.
        const std::vector<uint8_t> reference = OpenJpegRaw(stream.data(), stream.size(), "opjref");
        ASSERT_EQ(reference.size(), size_t(w) * h * 3) << what;
        for (int batch : {1, 3}) {
            AVPacket packet{};
            packet.data = stream.data();
            packet.size = int(stream.size());
            // The same packet five times with five different frames; with batches of three this
            // gives one full batch and one of two.
            std::vector<AVPacket*> ps(5, &packet);
            std::vector<std::unique_ptr<Frame>> outs;
            for (size_t i = 0; i < ps.size(); ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
            Decoded r = DecodePackets(ps, outs, DecoderOptions(2, batch, w, h, true));
            ASSERT_EQ(r.got.size(), ps.size()) << what;
            for (size_t i = 0; i < ps.size(); ++i) {
                EXPECT_EQ(r.statuses[i], LUMO_OK) << what << " B=" << batch << " frame " << i;
                const std::vector<uint8_t> got = Planar(*outs[i], 3, 1);
                int worst = 0;
                for (size_t k = 0; k < got.size(); ++k)
                    worst = std::max(worst, std::abs(int(got[k]) - int(reference[k])));
                // The largest single difference is compared, not an average, so one wrong sample
                // is enough to fail.
                EXPECT_LE(worst, fm.tolerance) << what << " B=" << batch << " frame " << i;
            }
        }
    }
    std::remove((base + ".ppm").c_str());
}

}  // namespace

namespace {

// A frame whose size is not the picture's: the export either refuses it or writes the picture
// inside the frame; nothing is written past the rows and planes the frame describes.
TEST_F(J2kWrapper, FramesOfAnotherSizeThanThePictureAreNeverOverrun) {
    // One packet of 48 x 32 is decoded into frames that claim other sizes or have a layout the
    // output form does not match.
    const int w = 48, h = 32;
    std::vector<std::unique_ptr<Frame>> frames;
    frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 2));
    Encoded e = EncodeFrames(AV_PIX_FMT_RGB24, frames, EncoderOptions(1, 1, w, h));
    ASSERT_EQ(e.statuses, std::vector<lumoStatus_t>{LUMO_OK});
    struct Case {
        AVPixelFormat memory;  // the layout the frame's planes are allocated in, at w x h
        bool rgb;
        int fw, fh;  // the size the frame says it has
    };
    // The last case has the right size but a single grey plane while no RGB output was asked for,
    // so only the layout is in conflict.
    const Case cases[] = {
        {AV_PIX_FMT_RGB24, true, 40, 24},  {AV_PIX_FMT_NV12, false, 40, 24}, {AV_PIX_FMT_YUV444P, false, 40, 24},
        {AV_PIX_FMT_GRAY8, false, 40, 24}, {AV_PIX_FMT_RGB24, true, 40, 32}, {AV_PIX_FMT_NV12, false, 48, 16},
        {AV_PIX_FMT_GRAY8, false, 48, 32},
    };
    for (const Case& c : cases) {
        for (int batch : {1, 2}) {
            const std::string what = std::string(av_get_pix_fmt_name(c.memory)) + " " + std::to_string(c.fw) + "x" +
                                     std::to_string(c.fh) + " B=" + std::to_string(batch);
            std::vector<std::unique_ptr<Frame>> outs;
            outs.emplace_back(new Frame(c.memory, w, h));
            // The planes were allocated for the full picture and the frame then claims less. A
            // write beyond the described rows lands in memory the test owns, where it is counted,
            // and does not corrupt the heap.
            outs[0]->f.width = c.fw;
            outs[0]->f.height = c.fh;
            std::vector<AVPacket*> ps = {&e.packets[0]->p};
            Decoded r = DecodePackets(ps, outs, DecoderOptions(1, batch, w, h, c.rgb));
            ASSERT_EQ(r.got.size(), 1u) << what;
            const Frame& o = *outs[0];
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.memory);
            for (size_t p = 0; p < o.planes.size(); ++p) {
                // Rows of the plane by the claimed height, with chroma rounded up: an NV12 frame
                // that claims 24 rows has 12 rows of chroma.
                const int rows = p == 0 ? c.fh : -((-c.fh) >> d->log2_chroma_h);
                // The first byte after the last described row. For RGB24 claiming 24 rows, with
                // rows of 160 bytes, that is 3840 of the plane's 5120.
                const size_t from = size_t(rows) * size_t(o.f.linesize[p]);
                size_t touched = 0;
                for (size_t k = from; k < o.planes[p].size(); ++k) touched += o.planes[p][k] != 0x5A;
                // The status is only printed: refusing the frame and writing inside its limits are
                // both accepted.
                EXPECT_EQ(touched, 0u) << what << " plane " << p << " status " << r.statuses[0];
            }
        }
    }
}

}  // namespace

namespace {

// A stream that mixes 5/3 and 9/7 codestreams and code-block sizes cannot share decoder batches;
// every picture still comes out, in order: the 5/3 ones exactly, the 9/7 ones as OpenJPEG reads
// them within one code.
TEST_F(J2kWrapper, MixedCodestreamsInOneBatchAllComeOut) {
    // Two encodings of the same six frames are interleaved, so within each batch the transform and
    // the code-block size change from one packet to the next.
    const int w = 40, h = 24;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(MakeFrame(AV_PIX_FMT_RGB24, w, h, 11 * i));
    lumoJ2kEncoderFfmpegWrapperOptions_t lossy = EncoderOptions(2, 2, w, h);
    lossy.lossless = false;
    // Different from the 32 x 32 of the lossless packets, so the two kinds differ in the layout of
    // their code-blocks as well as in the transform.
    lossy.codeblockWidth = lossy.codeblockHeight = 16;
    Encoded a = EncodeFrames(AV_PIX_FMT_RGB24, frames, EncoderOptions(2, 2, w, h));
    Encoded b = EncodeFrames(AV_PIX_FMT_RGB24, frames, lossy);
    std::vector<AVPacket*> ps;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(a.statuses[i], LUMO_OK);
        ASSERT_EQ(b.statuses[i], LUMO_OK);
        // Even positions are lossless, odd ones lossy; the checks below use the same rule.
        ps.push_back(i % 2 ? &b.packets[i]->p : &a.packets[i]->p);
    }
    // With two, each batch holds one packet of each kind; with three, a kind is repeated within
    // the batch.
    for (int batch : {2, 3}) {
        std::vector<std::unique_ptr<Frame>> outs;
        for (size_t i = 0; i < frames.size(); ++i) outs.emplace_back(new Frame(AV_PIX_FMT_RGB24, w, h));
        Decoded r = DecodePackets(ps, outs, DecoderOptions(2, batch, w, h, true));
        ASSERT_EQ(r.got.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(r.got[i].second, &outs[i]->f) << "B=" << batch << " frame " << i;
            EXPECT_EQ(r.statuses[i], LUMO_OK) << "B=" << batch << " frame " << i;
            const std::vector<uint8_t> got = Planar(*outs[i], 3, 1);
            // A lossy picture cannot be compared with its source exactly, so OpenJPEG's decode of
            // the same packet is the reference for those.
            const std::vector<uint8_t> want =
                i % 2 ? OpenJpegRaw(ps[i]->data, size_t(ps[i]->size), "mixed") : Planar(*frames[i], 3, 1);
            ASSERT_EQ(got.size(), want.size());
            int worst = 0;
            for (size_t k = 0; k < got.size(); ++k) worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
            EXPECT_LE(worst, i % 2 ? 1 : 0) << "B=" << batch << " frame " << i;
        }
    }
}

}  // namespace

namespace {

// ---- FFmpeg as the peer, in this process: its libopenjpeg and jpeg2000 encoders make the
// codestreams, its jpeg2000 decoder reads them ----

struct FrameFree {
    // av_frame_free takes the address of the pointer and sets it to null; here that is the local
    // copy, which is enough as unique_ptr gives up its own.
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Makes a picture with reference-counted buffers, unlike Frame. Format and size have to be set
// before the buffers are asked for, as the allocation is computed from them; the 0 lets FFmpeg
// choose the alignment.
FramePtr NewPicture(AVPixelFormat fmt, int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// A picture of `fmt` (grey or colour, `depth` significant bits in each sample) spanning the whole
// range: gradients, an edge every few columns and noise.
FramePtr TestPicture(AVPixelFormat fmt, int depth, int w, int h, uint32_t seed) {
    // Each component is written at the picture's full size, so `fmt` must not have subsampled
    // chroma. The samples go into the low bits of their container.
    FramePtr f = NewPicture(fmt, w, h);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    // The largest sample: 255 for 8 bits, 4095 for 12, 65535 for 16.
    const uint32_t top = (1u << depth) - 1;
    // State of a xorshift generator, which must not be zero or it would stay zero; the
    // multiplication and the added 1 see to that for the small seeds used here. The same seed
    // gives the same picture.
    uint32_t r = seed * 2654435761u + 1;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& cd = d->comp[c];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                r ^= r << 13;
                r ^= r >> 17;
                r ^= r << 5;
                double v = 0.5 + 0.45 * std::sin(x * 0.21 + c * 1.7) * std::cos(y * 0.17 - c);
                // Cells of 5 x 7 jump to full scale in the second component and to zero in the
                // others, so that both ends of the range occur.
                if ((x / 5 + y / 7 + c) % 5 == 0) v = c == 1 ? 1.0 : 0.0;
                uint32_t s = uint32_t(std::lrint(v * top));
                // Adds 0, 1 or 2 as noise and caps the sum, since a sample already at the top
                // would otherwise overflow its depth.
                s = std::min(top, s + (r % 3));
                // The descriptor supplies the plane, the step between samples and the offset, so
                // the same line serves packed RGB, planar GBR and grey.
                uint8_t* at = f->data[cd.plane] + size_t(y) * f->linesize[cd.plane] + size_t(x) * cd.step + cd.offset;
                if (cd.depth > 8) {
                    const uint16_t s16 = uint16_t(s);
                    std::memcpy(at, &s16, 2);  // a little-endian 16-bit container
                } else {
                    at[0] = uint8_t(s);
                }
            }
    }
    return f;
}

// Encodes one picture and returns the codestream, or an empty vector when the encoder is missing
// or refuses; callers check for empty. The checks inside do not stop the function, so that the
// context and the packet are still freed.
std::vector<uint8_t> FfmpegEncode(const char* encoder, const AVFrame* picture,
                                  const std::vector<std::pair<const char*, const char*>>& options) {
    std::vector<uint8_t> out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    EXPECT_NE(codec, nullptr) << encoder;
    if (codec == nullptr) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = picture->width;
    c->height = picture->height;
    c->pix_fmt = AVPixelFormat(picture->format);
    // Must be set before the encoder is opened, although it has no bearing on a single picture.
    c->time_base = AVRational{1, 25};
    c->thread_count = 1;
    AVDictionary* dict = nullptr;
    for (const auto& o : options) av_dict_set(&dict, o.first, o.second, 0);
    // Takes the options it knows out of the dictionary; what remains is freed without being looked
    // at.
    const int opened = avcodec_open2(c, codec, &dict);
    av_dict_free(&dict);
    EXPECT_EQ(opened, 0) << encoder << " " << av_get_pix_fmt_name(c->pix_fmt);
    // The time stamp is set on a clone, so the caller's picture stays as it was. For a frame
    // without reference-counted buffers, such as the one inside Frame, FFmpeg copies the data
    // here.
    FramePtr copy(av_frame_clone(picture));
    copy->pts = 0;
    AVPacket* p = av_packet_alloc();
    // The null frame puts the encoder into draining, so the loop also gets a packet that was held
    // back. Each packet replaces the one before; a single picture gives one.
    if (opened == 0 && avcodec_send_frame(c, copy.get()) == 0 && avcodec_send_frame(c, nullptr) == 0)
        while (avcodec_receive_packet(c, p) == 0) {
            out.assign(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    av_packet_free(&p);
    avcodec_free_context(&c);
    return out;
}

// FFmpeg's own decode of a codestream (its native jpeg2000 decoder).
FramePtr FfmpegDecode(const std::vector<uint8_t>& stream) {
    // A second reader, independent of both OpenJPEG and the decoder under test, which supplies the
    // reference samples. On failure the frame comes back without a size or data and the test is
    // marked as failed.
    const AVCodec* codec = avcodec_find_decoder_by_name("jpeg2000");
    EXPECT_NE(codec, nullptr);
    FramePtr out(av_frame_alloc());
    if (codec == nullptr) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    AVPacket* p = av_packet_alloc();
    bool got = false;
    // av_new_packet allocates the padding that FFmpeg's readers need behind the data, which the
    // caller's vector does not have; hence the copy.
    if (avcodec_open2(c, codec, nullptr) == 0 && av_new_packet(p, int(stream.size())) == 0) {
        std::memcpy(p->data, stream.data(), stream.size());
        // The null packet drains the decoder, so the picture comes out even if the decoder would
        // wait for more input.
        if (avcodec_send_packet(c, p) == 0 && avcodec_send_packet(c, nullptr) == 0)
            got = avcodec_receive_frame(c, out.get()) == 0;
    }
    EXPECT_TRUE(got) << "FFmpeg's decoder read no picture";
    av_packet_free(&p);
    avcodec_free_context(&c);
    return out;
}

// Sample (x, y) of component c of an FFmpeg picture, as stored (8 or 16 bits).
uint32_t SampleAt(const AVFrame* f, int c, int x, int y) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    const AVComponentDescriptor& cd = d->comp[c];
    // Only the second and third components of a colour format are looked up at reduced
    // coordinates; grey has no chroma, and for RGB the shifts are 0.
    const int cx = c == 0 || d->nb_components < 3 ? x : x >> d->log2_chroma_w;
    const int cy = c == 0 || d->nb_components < 3 ? y : y >> d->log2_chroma_h;
    const uint8_t* at = f->data[cd.plane] + size_t(cy) * f->linesize[cd.plane] + size_t(cx) * cd.step + cd.offset;
    // One byte is enough when the sample, with any shift, fits into 8 bits. Otherwise the 16-bit
    // container is returned without undoing the shift; the caller has to do that.
    if (cd.depth + cd.shift <= 8) return at[0];
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

// The picture area of each plane of a frame of `fmt`: rows and bytes per row.
std::vector<std::pair<int, int>> PictureArea(AVPixelFormat fmt, int w, int h) {
    int lines[4] = {};
    // Gives the bytes per row without padding: for NV12 at a width of 46, 46 bytes in each of its
    // two planes.
    EXPECT_GE(av_image_fill_linesizes(lines, fmt, w), 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    std::vector<std::pair<int, int>> area;
    // Stops at the first plane without bytes. Chroma rows are rounded up; 30 rows of luma give 15
    // in the 4:2:0 formats.
    for (int p = 0; p < 4 && lines[p] > 0; ++p) area.emplace_back(p == 0 ? h : -((-h) >> d->log2_chroma_h), lines[p]);
    return area;
}

// Packets of one component or three, 8 to 16 bits, into every frame format the wrapper maps (the
// encoder's formats and 8-bit grey), with each output form: a frame receives the whole picture in
// its own layout (every byte of the picture area written, the same whatever the frame held
// before, nothing past it) with the values FFmpeg's decode gives (grey as R = G = B in colour
// layouts, deeper samples rounded to 8 bits or taken to 16 as FFmpeg takes them; grey in the wire
// layouts as BT.709 limited-range luma with neutral chroma), or it is refused with 7 and left as
// it was. One handle serves a stream of frames of every format, one picture at a time and in
// batches.
TEST_F(J2kWrapper, GreyAndColourPacketsFillEveryFrameFormatWholeOrAreRefused) {
    // Every combination of stream, output options and batch size gets one handle, and that handle
    // is given frames of all twelve formats in turn, so a refused frame is followed by others on
    // the same handle.
    const int w = 46, h = 30;
    struct Kind {
        const char* name;
        AVPixelFormat source;
        int depth;
        bool grey;
    };
    // Index into `kinds` and, through it, into `streams` and `references`; the order of the names
    // must be that of the table below.
    enum { kGrey8, kGrey10, kGrey12, kGrey16, kRgb8, kRgb12, kRgb16 };
    const Kind kinds[] = {
        {"grey 8-bit", AV_PIX_FMT_GRAY8, 8, true},      {"grey 10-bit", AV_PIX_FMT_GRAY10LE, 10, true},
        {"grey 12-bit", AV_PIX_FMT_GRAY12LE, 12, true}, {"grey 16-bit", AV_PIX_FMT_GRAY16LE, 16, true},
        {"RGB 8-bit", AV_PIX_FMT_RGB24, 8, false},      {"RGB 12-bit", AV_PIX_FMT_GBRP12LE, 12, false},
        {"RGB 16-bit", AV_PIX_FMT_RGB48LE, 16, false},
    };
    const AVPixelFormat formats[] = {AV_PIX_FMT_GRAY8,       AV_PIX_FMT_RGB24,       AV_PIX_FMT_RGB48LE,
                                     AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,
                                     AV_PIX_FMT_NV12,        AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_YUV422P16LE,
                                     AV_PIX_FMT_YUV444P16LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_P010LE};
    // `taken` names the formats this output form may write; a format that is not in the list has
    // to be refused.
    struct Row {
        int kind;
        bool rgb, to8, to420;
        std::vector<AVPixelFormat> taken;  // every other format is refused
        bool created;  // false: no output form keeps the stream (Create refuses it)
    };
    // Grey streams may fill both GRAY8 and RGB24 where the output is 8-bit RGB, while colour
    // streams fill only RGB24. Each of the other forms has exactly one format.
    const Row rows[] = {
        {kGrey8, true, false, false, {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24}, true},
        {kGrey8, false, false, false, {AV_PIX_FMT_YUV444P}, true},
        {kGrey8, false, false, true, {AV_PIX_FMT_NV12}, true},
        {kGrey10, true, false, false, {AV_PIX_FMT_RGB48LE}, true},
        {kGrey10, true, true, false, {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24}, true},
        {kGrey10, false, false, false, {AV_PIX_FMT_YUV444P16LE}, true},
        {kGrey10, false, false, true, {AV_PIX_FMT_P010LE}, true},
        {kGrey12, true, false, false, {AV_PIX_FMT_RGB48LE}, true},
        {kGrey12, true, true, false, {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24}, true},
        {kGrey12, false, false, false, {AV_PIX_FMT_YUV444P16LE}, true},
        {kGrey12, false, true, true, {AV_PIX_FMT_NV12}, true},
        {kGrey16, true, false, false, {AV_PIX_FMT_RGB48LE}, true},
        {kGrey16, true, true, false, {AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24}, true},
        {kGrey16, false, false, false, {}, false},  // no wire layout keeps 16 bits
        {kGrey16, false, true, false, {AV_PIX_FMT_YUV444P}, true},
        {kRgb8, true, false, false, {AV_PIX_FMT_RGB24}, true},
        {kRgb8, false, false, false, {AV_PIX_FMT_YUV444P}, true},
        {kRgb8, false, false, true, {AV_PIX_FMT_NV12}, true},
        {kRgb12, true, false, false, {AV_PIX_FMT_RGB48LE}, true},
        {kRgb12, true, true, false, {AV_PIX_FMT_RGB24}, true},
        {kRgb12, false, false, false, {AV_PIX_FMT_YUV444P16LE}, true},
        {kRgb12, false, false, true, {AV_PIX_FMT_P010LE}, true},
        {kRgb16, true, false, false, {AV_PIX_FMT_RGB48LE}, true},
        {kRgb16, false, false, false, {}, false},
        {kRgb16, false, true, true, {AV_PIX_FMT_NV12}, true},
    };
    // Lossless codestreams from FFmpeg's libopenjpeg encoder, and FFmpeg's decode of each.
    std::vector<std::vector<uint8_t>> streams;
    std::vector<FramePtr> references;
    for (const Kind& k : kinds) {
        FramePtr picture = TestPicture(k.source, k.depth, w, h, uint32_t(k.depth + 3 * k.grey));
        // The stream is lossless and FFmpeg's decode of it is kept as the reference, so the
        // comparisons do not depend on how the source picture was generated.
        streams.push_back(FfmpegEncode("libopenjpeg", picture.get(), {{"format", "j2k"}, {"numresolution", "4"}}));
        ASSERT_FALSE(streams.back().empty()) << k.name;
        references.push_back(FfmpegDecode(streams.back()));
        ASSERT_EQ(references.back()->width, w) << k.name;
    }
    for (const Row& row : rows) {
        const Kind& kind = kinds[row.kind];
        const AVFrame* ref = references[size_t(row.kind)].get();
        const int d = kind.depth;
        // The stream's sample c at (x, y) (FFmpeg holds deeper samples in the high bits of 16).
        auto stream = [&](int c, int x, int y) {
            // A grey stream has one component, which stands for R, G and B alike.
            const uint32_t v = SampleAt(ref, kind.grey ? 0 : c, x, y);
            // Brings the stored value back to the stream's own depth: for 12 bits the value is
            // shifted right by 4.
            return d == 8 ? v : v >> (16 - d);
        };
        auto to8 = [&](uint32_t v) {
            // Rounds to the nearest 8-bit value. For 12 bits that is (v + 8) >> 4; 4095 would
            // become 256, hence the cap at 255. Depth 8 is handled apart, as the shift by d - 9
            // would be negative.
            return d == 8 ? v : std::min(255u, (v + (1u << (d - 9))) >> (d - 8));
        };
        for (int batch : {1, 3}) {
            const std::string what = std::string(kind.name) + (row.rgb ? " toRGB" : "") + (row.to8 ? " to8" : "") +
                                     (row.to420 ? " to420" : "") + " B=" + std::to_string(batch);
            lumoJ2kImageInfo_t info{};
            ASSERT_EQ(lumoDecoderJ2kPredecode(&info, streams[size_t(row.kind)].data(),
                                              streams[size_t(row.kind)].size()),
                      LUMO_OK)
                << what;
            lumoJ2kDecoderFfmpegWrapperOptions_t o = DecoderOptions(2, batch, w, h, row.rgb);
            o.convertTo8Bits = row.to8;
            o.convertTo420 = row.to420;
            lumoJ2kDecoderFfmpegWrapperHandle_t dec = nullptr;
            const lumoStatus_t created = lumoJ2kDecoderFfmpegWrapperCreate(&dec, &info, &o);
            // Released right after Create and before the first packet, so this test also needs the
            // handle to work without the component array and the comment from then on.
            delete[] info.components;
            delete[] info.comment;
            if (!row.created) {
                // Full depth without RGB asks for a wire layout with 16 bits, and there is none.
                // Create has to say so, instead of leaving each frame to fail.
                EXPECT_EQ(created, LUMO_UNSUPPORTED_FORMAT) << what;
                EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK) << what;
                continue;
            }
            ASSERT_EQ(created, LUMO_OK) << what;
            // Every format twice, into frames of two different fills.
            AVPacket packet{};
            packet.data = streams[size_t(row.kind)].data();
            packet.size = int(streams[size_t(row.kind)].size());
            std::vector<std::unique_ptr<Frame>> outs;
            // The two fills are bitwise complements, so a byte the decoder leaves unwritten
            // differs between the two frames of a pair. Frames i and i + 1 therefore have the same
            // format.
            for (AVPixelFormat f : formats)
                for (uint8_t fill : {uint8_t(0x5A), uint8_t(0xA5)}) outs.emplace_back(new Frame(f, w, h, fill));
            std::vector<std::pair<AVPacket*, AVFrame*>> got;
            std::vector<lumoStatus_t> statuses;
            RunStream(
                outs.size(),
                [&](size_t i) {
                    return i < outs.size() ? lumoJ2kDecoderFfmpegWrapperSendPacket(dec, &packet, &outs[i]->f)
                                           : lumoJ2kDecoderFfmpegWrapperSendPacket(dec, nullptr, nullptr);
                },
                [&](AVPacket** p, AVFrame** f) { return lumoJ2kDecoderFfmpegWrapperReceiveFrame(dec, p, f); }, got,
                statuses);
            EXPECT_EQ(lumoJ2kDecoderFfmpegWrapperDestroy(dec), LUMO_OK) << what;
            ASSERT_EQ(got.size(), outs.size()) << what;
            // Steps over the pairs of equal format: the even index has the fill 0x5A, the odd one
            // 0xA5.
            for (size_t i = 0; i < outs.size(); i += 2) {
                const Frame& a = *outs[i];
                const Frame& b = *outs[i + 1];
                const AVPixelFormat fmt = AVPixelFormat(a.f.format);
                const std::string in = what + " into " + av_get_pix_fmt_name(fmt);
                EXPECT_EQ(got[i].second, &a.f) << in;
                const bool taken = std::find(row.taken.begin(), row.taken.end(), fmt) != row.taken.end();
                if (!taken) {
                    // Both frames of the pair are refused, so the answer does not depend on what
                    // the frame held.
                    EXPECT_EQ(statuses[i], LUMO_INVALID_VALUE) << in;
                    EXPECT_EQ(statuses[i + 1], LUMO_INVALID_VALUE) << in;
                    for (size_t p = 0; p < a.planes.size(); ++p) {
                        // A refused frame keeps its fill in each plane, which shows that the
                        // layout is checked before anything is written.
                        EXPECT_EQ(a.planes[p], std::vector<uint8_t>(a.planes[p].size(), 0x5A)) << in << " plane " << p;
                        EXPECT_EQ(b.planes[p], std::vector<uint8_t>(b.planes[p].size(), 0xA5)) << in << " plane " << p;
                    }
                    continue;
                }
                ASSERT_EQ(statuses[i], LUMO_OK) << in;
                ASSERT_EQ(statuses[i + 1], LUMO_OK) << in;
                // The whole picture area written, nothing past it.
                const std::vector<std::pair<int, int>> area = PictureArea(fmt, w, h);
                // Fatal, as the loop uses the same index for the planes of the frame and for their
                // areas.
                ASSERT_EQ(area.size(), a.planes.size()) << in;
                for (size_t p = 0; p < area.size(); ++p) {
                    size_t differing = 0, past = 0;
                    for (int y = 0; y < area[p].first; ++y) {
                        const size_t row0 = size_t(y) * size_t(a.f.linesize[p]);
                        // A written byte is the same in both frames, because both got the same
                        // picture. One that differs was left at its fill.
                        for (int x = 0; x < area[p].second; ++x)
                            differing += a.planes[p][row0 + size_t(x)] != b.planes[p][row0 + size_t(x)];
                        // From the end of the picture's row to the end of the stride, both frames
                        // must still hold their own fill.
                        for (int x = area[p].second; x < a.f.linesize[p]; ++x)
                            past += a.planes[p][row0 + size_t(x)] != 0x5A || b.planes[p][row0 + size_t(x)] != 0xA5;
                    }
                    EXPECT_EQ(differing, 0u) << in << " plane " << p << ": bytes of the picture left unwritten";
                    EXPECT_EQ(past, 0u) << in << " plane " << p << ": bytes written past the rows";
                }
                // The values.
                const uint8_t* p0 = a.f.data[0];
                const int l0 = a.f.linesize[0];
                size_t wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        switch (fmt) {
                            case AV_PIX_FMT_GRAY8:
                                // Grey streams deeper than 8 bits reach this case only with the
                                // conversion to 8 bits, so the rounding in to8 applies; at 8 bits
                                // to8 changes nothing.
                                wrong += p0[y * l0 + x] != to8(stream(0, x, y));
                                break;
                            case AV_PIX_FMT_RGB24:
                                for (int c = 0; c < 3; ++c) wrong += p0[y * l0 + 3 * x + c] != to8(stream(c, x, y));
                                break;
                            case AV_PIX_FMT_RGB48LE:
                                for (int c = 0; c < 3; ++c) {
                                    uint16_t v;
                                    std::memcpy(&v, p0 + y * l0 + 6 * x + 2 * c, 2);
                                    // Deeper samples are placed in the high bits and the low ones
                                    // are left zero: the 12-bit value 0xABC becomes 0xABC0. The
                                    // bits are not repeated downwards, so white is 0xFFF0 and not
                                    // 0xFFFF.
                                    wrong += v != uint16_t(stream(c, x, y) << (16 - d));
                                }
                                break;
                            default: {
                                if (!kind.grey) break;  // colour through the wire layouts: the round trips above
                                // Grey: limited-range luma, neutral chroma (BT.709's weights sum to one).
                                const bool deep = fmt == AV_PIX_FMT_P010LE || fmt == AV_PIX_FMT_YUV444P16LE;
                                // The grey level from 0 to 1, taken after the reduction to 8 bits
                                // when that was asked for, since the wire layout is made from the
                                // reduced samples.
                                const double g = double(row.to8 ? to8(stream(0, x, y)) : stream(0, x, y)) /
                                                 double(row.to8 ? 255 : (1u << d) - 1);
                                const int y8 = deep ? 0 : p0[y * l0 + x];
                                uint16_t y16 = 0;
                                if (deep) std::memcpy(&y16, p0 + y * l0 + 2 * x, 2);
                                // Limited range: black is 16 and white is 235 with 8 bits, 64 and
                                // 940 with 10 bits.
                                const double want = deep ? 64 + 876 * g : 16 + 219 * g;
                                // The 10-bit formats hold their samples in the upper bits of 16,
                                // so the shift by 6 gives the code.
                                const int have = deep ? y16 >> 6 : y8;
                                // Within a code of the exact value (a code and a half at 10 bits, whose
                                // samples come from 12).
                                wrong += std::abs(have - want) > (deep ? 1.5 : 1.0) || (deep && (y16 & 63) != 0);
                                const bool semi = fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_P010LE;
                                // The semi-planar formats have one chroma pair for each 2 x 2
                                // block, which is checked once, at the block's upper left pixel.
                                // The break leaves the switch for this pixel.
                                if (semi && (x % 2 != 0 || y % 2 != 0)) break;
                                for (int c = 1; c < 3; ++c) {
                                    const int plane = semi ? 1 : c;
                                    // Interleaved chroma: for x = 6 the pair is at samples 6 and
                                    // 7, Cb first. In the planar layouts each component has its
                                    // own plane at full size.
                                    const int cx = semi ? (x / 2) * 2 + (c - 1) : x, cy = semi ? y / 2 : y;
                                    const uint8_t* at = a.f.data[plane] + size_t(cy) * a.f.linesize[plane];
                                    int v = deep ? 0 : at[cx];
                                    if (deep) {
                                        uint16_t s16;
                                        std::memcpy(&s16, at + 2 * cx, 2);
                                        v = s16 >> 6;
                                    }
                                    // Grey has no colour, so both chroma samples must be at the
                                    // middle of the range, within one code.
                                    wrong += std::abs(v - (deep ? 512 : 128)) > 1;
                                }
                            }
                        }
                    }
                EXPECT_EQ(wrong, 0u) << in << ": samples unlike FFmpeg's decode";
            }
        }
    }
}

}  // namespace

namespace {

// The decoder library alone: a codestream into its RGB8 output surface, exported to the host.
std::vector<uint8_t> LibraryRgb8(std::vector<uint8_t>& stream, int w, int h) {
    // Gives the RGB picture before the wrapper's export to a wire layout, so that a test can
    // compute the expected planes itself. It is only for streams whose output surface is RGB8, as
    // the check on the format below says.
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    lumoJ2kImageInfo_t info{};
    EXPECT_EQ(lumoDecoderJ2kPredecode(&info, stream.data(), stream.size()), LUMO_OK);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t d = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    EXPECT_EQ(lumoDecoderJ2kCreate(&d, &sp, unsigned(w), unsigned(h), 1, &surface), LUMO_OK);
    lumoDecoderJ2kReport_t r{};
    EXPECT_EQ(lumoDecoderJ2kTransform(d, nullptr, stream.data(), stream.size(), 0, &r), LUMO_OK);
    delete[] r.comment;
    lumoExportToHostHandle_t e = nullptr;
    lumoSurfaceFormat_t fmt;
    EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
    // The vector holds one byte per sample, so a deeper surface would need a larger buffer for the
    // copy that follows.
    EXPECT_EQ(fmt, LUMO_RGB8);
    lumoExportParameters_t none{};
    // The stride equals the row length, so the rows in the vector follow each other without
    // padding.
    EXPECT_EQ(lumoExportToHostCopy(e, rgb.data(), unsigned(w), unsigned(w) * 3, unsigned(h), &none), LUMO_OK);
    // The export handle goes before the decoder whose surface it reads; the arrays of the image
    // information are released last.
    lumoExportToHostDestroy(e);
    lumoDecoderJ2kDestroy(d);
    delete[] info.components;
    delete[] info.comment;
    return rgb;
}

// Codestreams of three components sampled 4:2:0, as FFmpeg's jpeg2000 and libopenjpeg encoders
// write them losslessly from yuv420p, come through the NV12 export the way the decoder wrapper
// takes every stream: decoded to RGB (chroma brought to full size, YCbCr to RGB), then BT.709
// limited-range NV12 of that RGB (the chroma of each 2 x 2 block's mean colour). So the planes
// are not the coded ones FFmpeg's decoder hands over: luma moves by some codes where chroma
// changes quickly; the picture stays within the bound below.
TEST_F(J2kWrapper, YuvFourTwoZeroStreamsReachNv12ThroughRgbNotAsTheCodedPlanesFfmpegHandsOver) {
    // Both even and with 42 / 2 = 21 chroma rows, so each 2 x 2 block is complete.
    const int w = 64, h = 42;
    std::unique_ptr<Frame> source = MakeFrame(AV_PIX_FMT_YUV420P, w, h, 17);
    struct Encoder {
        const char* name;
        std::vector<std::pair<const char*, const char*>> options;
    };
    const Encoder encoders[] = {
        {"jpeg2000", {{"format", "j2k"}, {"pred", "dwt53"}}},
        {"libopenjpeg", {{"format", "j2k"}, {"numresolution", "4"}}},
    };
    for (const Encoder& enc : encoders) {
        std::vector<uint8_t> stream = FfmpegEncode(enc.name, &source->f, enc.options);
        ASSERT_FALSE(stream.empty()) << enc.name;
        // FFmpeg's decode hands the coded planes over: the source's, the streams being lossless.
        FramePtr ff = FfmpegDecode(stream);
        ASSERT_EQ(ff->format, AV_PIX_FMT_YUV420P) << enc.name;
        // Counts the samples in which FFmpeg's decode differs from the source over all three
        // planes. Zero proves that the stream is lossless, so the differences found later come
        // from the decoder's road through RGB.
        size_t lost = 0;
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < (c ? h / 2 : h); ++y)
                for (int x = 0; x < (c ? w / 2 : w); ++x)
                    lost += ff->data[c][y * ff->linesize[c] + x] != source->f.data[c][y * source->f.linesize[c] + x];
        ASSERT_EQ(lost, 0u) << enc.name;

        // The RGB picture from the decoder library alone, from which the expected NV12 samples are
        // computed below.
        const std::vector<uint8_t> rgb = LibraryRgb8(stream, w, h);
        for (int batch : {1, 2}) {
            const std::string what = std::string(enc.name) + " B=" + std::to_string(batch);
            std::vector<std::unique_ptr<Frame>> outs;
            for (int i = 0; i < 3; ++i) outs.emplace_back(new Frame(AV_PIX_FMT_NV12, w, h));
            AVPacket packet{};
            packet.data = stream.data();
            packet.size = int(stream.size());
            std::vector<AVPacket*> ps(outs.size(), &packet);
            lumoJ2kDecoderFfmpegWrapperOptions_t o = DecoderOptions(2, batch, w, h, false);
            // With convertToRGB false and 8-bit samples this chooses NV12, the format of the
            // output frames.
            o.convertTo420 = true;
            Decoded r = DecodePackets(ps, outs, o);
            ASSERT_EQ(r.got.size(), outs.size()) << what;
            for (size_t i = 0; i < outs.size(); ++i) {
                ASSERT_EQ(r.statuses[i], LUMO_OK) << what;
                const AVFrame& nv = outs[i]->f;
                // The road: BT.709 limited range of the decoded RGB, within a code.
                int worstY = 0, worstC = 0, worstFromFfmpeg = 0;
                double se = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                        // BT.709 weights. They add up to 1, so white (255, 255, 255) gives 255 and
                        // then 16 + 219 = 235 in limited range.
                        const double luma = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                        const int have = nv.data[0][y * nv.linesize[0] + x];
                        // The distance from the exact value, rounded up to whole codes; the 1e-9
                        // keeps a distance of exactly 1 from being counted as 2 through rounding
                        // noise. A worst value of 1 thus means at most one code away.
                        worstY = std::max(worstY, int(std::ceil(std::abs(have - (16 + luma * 219 / 255)) - 1e-9)));
                        const int coded = ff->data[0][y * ff->linesize[0] + x];
                        worstFromFfmpeg = std::max(worstFromFfmpeg, std::abs(have - coded));
                        se += double(have - coded) * (have - coded);
                    }
                for (int y = 0; y < h / 2; ++y)
                    for (int x = 0; x < w / 2; ++x) {
                        // The mean colour of the four pixels that share one chroma pair: k / 2
                        // chooses the row and k % 2 the column.
                        double m[3] = {0, 0, 0};
                        for (int k = 0; k < 4; ++k)
                            for (int c = 0; c < 3; ++c)
                                m[c] += rgb[(size_t(2 * y + k / 2) * w + 2 * x + k % 2) * 3 + c] / 4.0;
                        const double luma = 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2];
                        // 1.8556 is 2 * (1 - 0.0722) and 1.5748 is 2 * (1 - 0.2126), which bring
                        // the differences to a range of -127.5 to 127.5. Pure blue has a luma of
                        // 18.4, so (255 - 18.4) / 1.8556 is 127.5, and scaled by 224 / 255 it
                        // gives 128 + 112 = 240.
                        const double cb = 128 + (m[2] - luma) / 1.8556 * 224 / 255;
                        const double cr = 128 + (m[0] - luma) / 1.5748 * 224 / 255;
                        // Cb and Cr alternate in the second plane, so the pair of column x starts
                        // at byte 2 * x.
                        const uint8_t* at = nv.data[1] + y * nv.linesize[1] + 2 * x;
                        worstC = std::max({worstC, int(std::ceil(std::abs(at[0] - cb) - 1e-9)),
                                           int(std::ceil(std::abs(at[1] - cr) - 1e-9))});
                    }
                EXPECT_LE(worstY, 1) << what << " frame " << i;
                EXPECT_LE(worstC, 1) << what << " frame " << i;
                // Against the coded planes: not exact, but a picture within 25 dB.
                const double psnr = 10 * std::log10(255.0 * 255.0 / (se / (w * h)));
                // Some difference is expected. If the wrapper began to hand over the coded planes
                // directly, this check would report it and the description of this test would have
                // to change.
                EXPECT_GT(worstFromFfmpeg, 0) << what << ": the luma is the coded plane; the road changed";
                // Luma only, averaged over the picture; the message also gives the largest single
                // difference.
                EXPECT_GE(psnr, 25.0) << what << " frame " << i << ", luma off by up to " << worstFromFfmpeg;
            }
        }
    }
}

}  // namespace
