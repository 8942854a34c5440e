// j2k_encoder_roundtrip_test.cpp - pictures encoded by libbrenholt_encoder_j2k and decoded by
// OpenJPEG's opj_decompress: lossless streams give every sample back, the 9/7 path gives PSNR
// figures that rise with the quality; headers as opj_dump reads them; truncation of the output
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/lumoEncoderJ2k.h"
#include "lumoSDK.h"
#include <cuda_cpu.h>

#include "peer_process.h"

namespace {

// Channels and bits must be given by hand to match the surface format; nothing here derives one
// from the other. The bit depth fixes the sample range, 0 to (1 << bits) - 1, and the storage
// size: one byte up to 8 bits, two bytes above.
struct Format {
    lumoSurfaceFormat_t format;
    int channels, bits;
};

// Host picture in the caller layout of the format (interleaved, 16-bit samples for > 8 bits).
struct HostPicture {
    Format f;
    int w, h;
    // Sample c of pixel (x, y) sits at (y * w + x) * channels + c. Samples are held in 16 bits
    // even for 8-bit formats, and Encoder narrows them when it builds the upload buffer.
    std::vector<uint16_t> samples;  // w * h * channels, interleaved
};

enum class Content { Noise, Checkerboard, Impulses, Smooth, Textured };

// The generator is a mt19937 seeded by the caller and drawn from in y, x, c order, so the same
// arguments give the same picture on each run. Tests rely on this when they build one picture and
// encode it several times.
HostPicture MakePicture(Format f, int w, int h, Content content, unsigned seed) {
    HostPicture p{f, w, h, std::vector<uint16_t>(size_t(w) * h * f.channels)};
    std::mt19937 rng(seed);
    const int maxv = (1 << f.bits) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < f.channels; ++c) {
                int v = 0;
                switch (content) {
                    case Content::Noise:
                        // The range maxv + 1 is a power of two, 256 for 8 bits and 65536 for 16,
                        // so the remainder favours no value.
                        v = int(rng() % unsigned(maxv + 1));
                        break;
                    case Content::Checkerboard:
                        // Adding c shifts the phase per channel: at pixel (0, 0) the channels hold
                        // 0, maxv, 0. Neighbouring samples and neighbouring channels therefore
                        // differ by the full range, which drives the wavelet and the colour
                        // transform to large differences.
                        v = ((x + y + c) & 1) ? maxv : 0;
                        break;
                    case Content::Impulses:
                        // About one sample in 97 is at the maximum, the rest sit at half range,
                        // 127 for 8 bits.
                        v = (rng() % 97 == 0) ? maxv : maxv / 2;
                        break;
                    case Content::Smooth:
                        // The factor stays between 0.1 and 0.9, so the value needs no clamp: at 8
                        // bits it runs from about 25 to 229.
                        v = int(maxv * (0.5 + 0.4 * std::sin(x * 0.11 + c) * std::cos(y * 0.07 - c)));
                        break;
                    case Content::Textured:
                        // The sine part covers 0.15 to 0.85 of the range and the noise adds -16 to
                        // 16 whatever the bit depth. At 8 bits that gives values from about 22 to
                        // 232; at 16 bits the noise is tiny beside the signal.
                        v = int(maxv * (0.5 + 0.35 * std::sin(x * 0.11 + c) * std::cos(y * 0.07 - c))) +
                            int(rng() % 33) - 16;
                        v = std::min(std::max(v, 0), maxv);
                        break;
                }
                p.samples[(size_t(y) * w + x) * f.channels + c] = uint16_t(v);
            }
    return p;
}

// The defaults describe a lossless, untiled raw codestream with no target size and no memory
// limit. Each test changes just the fields it is about, and Encoder copies them into the static
// and dynamic parameter records.
struct Options {
    bool lossless = true;
    int levels = 5;
    int cb = 64;
    // Zero in both leaves the picture as a single tile.
    int tileW = 0, tileH = 0;
    bool noMCT = false;
    bool jp2 = false;
    // The quality belongs to one encode, while maxQuality goes into the static parameters when the
    // handle is created. The tests keep quality at or below maxQuality, so a test that raises one
    // past 2 has to raise the other.
    float quality = 1.0f;
    float maxQuality = 2.0f;
    // Wanted stream size in bytes; 0 asks for no rate target.
    int64_t target = 0;
    bool info = false;
    // Memory plan.
    uint64_t maxMemory = 0, reserve = 0;
    bool sequential = false;
    int chromaX = 1, chromaY = 1;  // subsampling of components 1 and 2
    // Set just before the encoder is created: device memory the ledger then allows on top of
    // what is allocated (0: the ledger is left as it is).
    size_t deviceRoom = 0;
    // What the output record says before the call: a record reused from a larger picture.
    uint64_t staleStreamSize = 0;
};

// One complete encode done in the constructor: upload, create, transform, destroy. The handles are
// gone when it returns, and the results stay in the public fields. A test checks status first,
// because after a failure the later fields keep their initial values.
class Encoder {
public:
    // Holds the first failure of the import, copy, create or transform calls, since each of them
    // runs only when the one before it succeeded.
    lumoStatus_t status = LUMO_OK;
    std::vector<unsigned char> stream;
    lumoEncoderJ2kOutput_t out{};
    lumoEncoderJ2kReport_t report{};
    size_t planned = 0;  // the plan's device bytes
    // Measured as the growth of allocated bytes across the create call. It can exceed planned, for
    // instance when a reserve is asked for, and it is also measured when the create call fails.
    size_t deviceBlock = 0;  // device bytes the encoder took

    // A capacity of 0 picks a roomy output buffer of four bytes per sample plus 4096: a 40x30
    // single-channel picture gets 8896 bytes. Other values are used as they are, which is how the
    // truncation tests get their short buffers.
    Encoder(const HostPicture& p, const Options& o, size_t capacity = 0) {
        lumoImportFromHostHandle_t import = nullptr;
        lumoDeviceSurfaceBuffer_t* surface = nullptr;
        status = lumoImportFromHostCreate(&import, p.f.format, unsigned(p.w), unsigned(p.h), &surface);
        if (status != LUMO_OK) return;
        std::vector<unsigned char> bytes;
        const int bpc = p.f.bits > 8 ? 2 : 1;
        // Rows are packed without padding, so a 45-pixel RGB8 row has a pitch of 135 bytes and a
        // 31-pixel RGB16 row one of 186.
        const unsigned pitch = unsigned(p.w * p.f.channels * bpc);
        bytes.resize(size_t(pitch) * p.h);
        // Samples of one byte are narrowed, those of two bytes are copied in host byte order to
        // offset 2 * i.
        for (size_t i = 0; i < p.samples.size(); ++i) {
            if (bpc == 1)
                bytes[i] = uint8_t(p.samples[i]);
            else
                std::memcpy(&bytes[2 * i], &p.samples[i], 2);
        }
        status = lumoImportFromHostCopy(import, bytes.data(), unsigned(p.w), pitch, unsigned(p.h));
        if (status == LUMO_OK) {
            // Value initialisation clears the fields that are not set below.
            lumoEncoderJ2kStaticParameters_t s{};
            s.lossless = o.lossless;
            s.dwtLevels = o.levels;
            s.codeblockWidth = s.codeblockHeight = o.cb;
            s.maxQuality = o.maxQuality;
            s.tileWidth = o.tileW;
            s.tileHeight = o.tileH;
            s.noMCT = o.noMCT;
            s.info = o.info;
            s.maxMemoryAvailable = o.maxMemory;
            s.reserveMemorySize = o.reserve;
            s.sequentialTiles = o.sequential;
            // The first component always keeps full resolution; the second and third share one
            // pair of factors, so 2 and 2 give 4:2:0, and 2 and 1 give 4:2:2.
            s.ss1_x = s.ss1_y = 1;
            s.ss2_x = s.ss3_x = o.chromaX;
            s.ss2_y = s.ss3_y = o.chromaY;
            lumoEncoderJ2kHandle_t h = nullptr;
            // Read after the import has made its surface, so that the surface is not counted as
            // part of the encoder's block.
            const size_t before = cudaCpuAllocatedBytes();
            // The ledger's limit is a total and not a remainder, so the room is added to what is
            // already allocated.
            if (o.deviceRoom != 0) cudaCpuSetMemoryLimit(before + o.deviceRoom);
            status = lumoEncoderJ2kCreate(&h, &s, p.f.format, unsigned(p.w), unsigned(p.h), 1, surface);
            // Taken before status is looked at, which lets a test show that a refused plan holds
            // zero bytes.
            deviceBlock = cudaCpuAllocatedBytes() - before;
            if (status == LUMO_OK) {
                lumoEncoderJ2kGetAllocatedGpuMemorySize(h, &planned);
                stream.resize(capacity ? capacity : size_t(p.w) * p.h * p.f.channels * 4 + 4096);
                // The size field starts with the stale count, so a transform that left it
                // untouched would be caught by the tests that expect 0.
                out = lumoEncoderJ2kOutput_t{stream.data(), stream.size(), o.staleStreamSize, false};
                lumoEncoderJ2kDynamicParameters_t d{o.jp2, o.quality, o.target, nullptr};
                status = lumoEncoderJ2kTransform(h, &d, unsigned(p.w), unsigned(p.h), &out, &report);
                // From here stream.size() is the number of bytes written and no longer the
                // capacity. Decode and the comparisons between streams depend on that.
                stream.resize(out.streamSize);
                lumoEncoderJ2kDestroy(h);
            }
            // Also reached when the create call failed, so a limit set for this encoder does not
            // carry over to the next one.
            if (o.deviceRoom != 0) cudaCpuResetSettings();
        }
        // Destroyed after the encoder, which was created on the surface that came with this
        // import. It is reached after a failed copy or create as well.
        lumoImportFromHostDestroy(import);
    }
};

// The process id keeps test processes running side by side from sharing files. Within one process
// the same name gives the same path, so each user overwrites or removes what an earlier call left.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "j2kenc_" + std::to_string(getpid()) + "_" + name;
}

// Decodes with opj_decompress into component planes (empty on failure).
std::vector<std::vector<int>> Decode(const std::vector<unsigned char>& stream, bool jp2, int w, int h, int comps,
                                     int bits) {
    const std::string in = TempPath(jp2 ? "s.jp2" : "s.j2k"), out = TempPath("d.raw");
    // The stream object is a temporary, so the file is flushed and closed at the end of this
    // statement, before the decoder is started.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    // An output left by an earlier call would otherwise be read as this stream's result if the
    // decoder wrote nothing.
    std::remove(out.c_str());
    const std::string cmd = "opj_decompress -i '" + in + "' -o '" + out + "' >/dev/null 2>&1";
    const int rc = testsupport::System(cmd);
    std::vector<std::vector<int>> planes;
    std::ifstream f(out, std::ios::binary);
    // When the decoder made no file this comes out empty, and the size check below turns it into a
    // failure.
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Both files are removed before the result is judged, so the early return leaves nothing
    // behind.
    std::remove(in.c_str());
    std::remove(out.c_str());
    const size_t bpc = bits > 8 ? 2 : 1;
    // The output must hold full-size planes of each component: 45x37 RGB8 needs 4995 bytes, 31x17
    // RGB16 needs 3162. Streams with subsampled components do not have that size, so tests must
    // not expect planes for them.
    if (rc != 0 || raw.size() != size_t(w) * h * comps * bpc) return planes;
    planes.assign(size_t(comps), std::vector<int>(size_t(w) * h));
    for (int c = 0; c < comps; ++c)
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            // The raw file is planar while HostPicture is interleaved. For a 45x37 8-bit picture,
            // component 1 starts at byte 1665.
            const size_t k = (size_t(c) * w * h + i) * bpc;
            // Two-byte samples are read low byte first.
            planes[size_t(c)][i] = bpc == 1 ? raw[k] : (raw[k] | (raw[k + 1] << 8));
        }
    return planes;
}

class J2kEncoderRoundTrip : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The order matters: the SDK is initialised
    // first, then its parameter record is fetched, and the encoder library is initialised with
    // that record.
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    }
};

// The SDK's import holds a BGR8 picture as RGB8, so components come out as R, G, B.
int ChannelOf(const Format& f, int c) {
    // Maps a decoded component to its place in the caller's pixel: component 0 is red, which BGR8
    // stores at index 2; 1 stays at 1, and 2 goes to 0. Comparing without this map would fail for
    // BGR8 although the stream is right.
    if (f.format == LUMO_BGR8) return 2 - c;
    return c;
}

// Each case is encoded once and compared sample by sample with the source. The cases spread over
// bit depths, channel counts, odd sizes, a single pixel, a very wide picture, decomposition
// levels, code-block sizes, tiles and the jp2 container.
TEST_F(J2kEncoderRoundTrip, LosslessStreamsDecodeBitExactWithOpenJpeg) {
    const Format I8{LUMO_I8, 1, 8}, I12{LUMO_I12, 1, 12}, I16{LUMO_I16, 1, 16}, RGB8{LUMO_RGB8, 3, 8},
        RGB12{LUMO_RGB12, 3, 12}, RGB16{LUMO_RGB16, 3, 16}, BGR8{LUMO_BGR8, 3, 8};
    struct Case {
        const char* what;
        Format f;
        int w, h;
        Content content;
        Options o;
    };
    // Starts from the default Options and applies the given change, so that a case in the table
    // spells out only what differs.
    auto opt = [](auto change) {
        Options o;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"I8 noise", I8, 61, 47, Content::Noise, Options{}},
        {"I12 smooth", I12, 64, 64, Content::Smooth, Options{}},
        {"I16 noise", I16, 33, 29, Content::Noise, Options{}},
        {"RGB8 noise", RGB8, 45, 37, Content::Noise, Options{}},
        {"RGB8 checkerboard", RGB8, 40, 40, Content::Checkerboard, Options{}},
        {"RGB12 smooth", RGB12, 50, 30, Content::Smooth, Options{}},
        {"RGB16 noise", RGB16, 31, 17, Content::Noise, Options{}},
        {"BGR8 impulses", BGR8, 32, 32, Content::Impulses, Options{}},
        {"1x1", I8, 1, 1, Content::Noise, Options{}},
        {"4097x3", I8, 4097, 3, Content::Noise, Options{}},
        {"levels 0", RGB8, 33, 21, Content::Noise, opt([](Options& o) { o.levels = 0; })},
        {"levels 6 cb 8", I8, 70, 70, Content::Smooth, opt([](Options& o) {
             // Six halvings take the 70-sample side through 35, 18, 9, 5, 3 and 2, so the deepest
             // bands are smaller than even an 8x8 code-block.
             o.levels = 6;
             o.cb = 8;
         })},
        {"cb 16 noMCT", RGB8, 48, 40, Content::Noise, opt([](Options& o) {
             o.cb = 16;
             o.noMCT = true;
         })},
        {"tiles 32x32", RGB8, 70, 50, Content::Smooth, opt([](Options& o) { o.tileW = o.tileH = 32; })},
        {"tiles 30x20 cb 32", I16, 71, 45, Content::Noise, opt([](Options& o) {
             // On 71x45 this makes 3 by 3 tiles, with a last column 11 wide and a last row 5 high,
             // so tile edges do not line up with code-block sizes or with powers of two.
             o.tileW = 30;
             o.tileH = 20;
             o.cb = 32;
         })},
        {"jp2", RGB8, 24, 16, Content::Noise, opt([](Options& o) { o.jp2 = true; })},
        {"checkerboard 16 bits", I16, 32, 32, Content::Checkerboard, Options{}},
    };
    for (const Case& c : cases) {
        // The seed is derived from the size, 474 for 61x47, so a failing case can be repeated
        // exactly.
        const HostPicture p = MakePicture(c.f, c.w, c.h, c.content, unsigned(c.w * 7 + c.h));
        Encoder e(p, c.o);
        ASSERT_EQ(e.status, LUMO_OK) << c.what;
        ASSERT_FALSE(e.out.truncated) << c.what;
        const auto planes = Decode(e.stream, c.o.jp2, c.w, c.h, c.f.channels, c.f.bits);
        // Decode reports failure as an empty list; stopping here keeps the loop below from
        // indexing it.
        ASSERT_EQ(planes.size(), size_t(c.f.channels)) << c.what << ": opj_decompress failed";
        for (int comp = 0; comp < c.f.channels; ++comp)
            for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
                ASSERT_EQ(planes[size_t(comp)][i], p.samples[i * c.f.channels + ChannelOf(c.f, comp)])
                    << c.what << " component " << comp << " sample " << i;
    }
}

// Mean squared error over all components, set against the peak value. Component c is compared with
// channel c directly, without ChannelOf, so this suits formats whose channel order is that of the
// decoded stream and not BGR8.
double Psnr(const HostPicture& p, const std::vector<std::vector<int>>& planes) {
    double se = 0;
    for (int c = 0; c < p.f.channels; ++c)
        for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
            const double d = planes[size_t(c)][i] - p.samples[i * p.f.channels + c];
            se += d * d;
        }
    const double mse = se / (double(p.w) * p.h * p.f.channels);
    const double peak = (1 << p.f.bits) - 1;
    // The floor on the error avoids dividing by zero when the planes are identical: an exact 8-bit
    // match gives about 168 dB in place of infinity.
    return 10.0 * std::log10(peak * peak / std::max(mse, 1e-12));
}

// Each quality step has to beat the PSNR of the one before it and also stay above 25 dB. Starting
// last at 0 makes the first step pass the rising check with any positive figure.
TEST_F(J2kEncoderRoundTrip, IrreversiblePsnrRisesWithQuality) {
    for (Format f : {Format{LUMO_I8, 1, 8}, Format{LUMO_RGB8, 3, 8}}) {
        const HostPicture p = MakePicture(f, 96, 80, Content::Smooth, 5);
        double last = 0;
        for (float q : {0.3f, 0.6f, 0.9f, 1.1f}) {
            Options o;
            o.lossless = false;
            o.quality = q;
            Encoder e(p, o);
            ASSERT_EQ(e.status, LUMO_OK);
            const auto planes = Decode(e.stream, false, p.w, p.h, f.channels, 8);
            ASSERT_EQ(planes.size(), size_t(f.channels));
            const double psnr = Psnr(p, planes);
            std::printf("quality %.1f: %zu bytes, PSNR %.2f dB\n", q, e.stream.size(), psnr);
            EXPECT_GT(psnr, last) << q;
            EXPECT_GT(psnr, 25.0) << q;
            last = psnr;
        }
    }
}

// Every maxQuality the encoder accepts, from the smallest positive float to 150, on both paths,
// with the picture coded at a quality of 1 (or the maximum when that is lower) and at the
// maximum itself: the plan stays near the one for maxQuality 1 (the quality is applied only up
// to where the bands' bit-planes run out, so larger maxima need no more room), and
// opj_decompress reads every stream (lossless ones bit-exact).
TEST_F(J2kEncoderRoundTrip, EveryAcceptedMaxQualityPlansASaneSizeAndCodes) {
    const Format I8{LUMO_I8, 1, 8}, RGB16{LUMO_RGB16, 3, 16};
    // The list has both ends of the accepted range and values close together around 3 to 4. With
    // two formats, two paths and two qualities each it leads to 88 encodes.
    const float maxima[] = {
        std::numeric_limits<float>::denorm_min(), 1e-6f, 0.5f, 1.0f, 2.0f, 3.0f, 3.5f, 4.0f, 10.0f, 149.0f, 150.0f};
    for (Format f : {I8, RGB16}) {
        const HostPicture p = MakePicture(f, 64, 64, Content::Textured, 21);
        for (bool lossless : {false, true}) {
            Options base;
            base.lossless = lossless;
            base.maxQuality = 1.0f;
            // One reference per format and path, planned for a maxQuality of 1; the plans below
            // are measured against it.
            const Encoder reference(p, base);
            ASSERT_EQ(reference.status, LUMO_OK);
            // The second loop codes at the smaller of 1 and the maximum, then at the maximum
            // itself. For maxima up to 1 both are the same value, so 0.5 is coded twice at 0.5,
            // while 150 is coded at 1 and at 150.
            for (float maxQuality : maxima)
                for (float quality : {std::min(1.0f, maxQuality), maxQuality}) {
                    Options o = base;
                    o.maxQuality = maxQuality;
                    o.quality = quality;
                    std::ostringstream what;
                    what << (f.bits == 8 ? "I8" : "RGB16") << (lossless ? " lossless" : " lossy") << " maxQuality "
                         << maxQuality << " quality " << quality;
                    const Encoder e(p, o);
                    ASSERT_EQ(e.status, LUMO_OK) << what.str();
                    // The bound is twice the reference, so a plan that grew in step with
                    // maxQuality would fail long before 150.
                    EXPECT_LE(e.planned, 2 * reference.planned) << what.str();
                    ASSERT_FALSE(e.out.truncated) << what.str();
                    const auto planes = Decode(e.stream, false, p.w, p.h, f.channels, f.bits);
                    ASSERT_EQ(planes.size(), size_t(f.channels)) << what.str() << ": opj_decompress failed";
                    // The lossy path is only required to decode to the right number of planes;
                    // exact samples are asked of the reversible path alone.
                    if (!lossless) continue;
                    for (int c = 0; c < f.channels; ++c)
                        for (size_t i = 0; i < size_t(p.w) * p.h; ++i)
                            ASSERT_EQ(planes[size_t(c)][i], p.samples[i * f.channels + size_t(c)])
                                << what.str() << " component " << c << " sample " << i;
                }
        }
    }
}

TEST_F(J2kEncoderRoundTrip, HeaderAsOpenJpegReadsIt) {
    const HostPicture p = MakePicture(Format{LUMO_RGB8, 3, 8}, 40, 30, Content::Noise, 2);
    Encoder e(p, Options{});
    ASSERT_EQ(e.status, LUMO_OK);
    const std::string in = TempPath("h.j2k"), dump = TempPath("h.txt");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(e.stream.data()), std::streamsize(e.stream.size()));
    // Error output goes into the same dump file, so the text printed with a failed check below
    // shows it too.
    ASSERT_EQ(testsupport::System("opj_dump -i '" + in + "' > '" + dump + "' 2>&1"), 0);
    std::ifstream f(dump);
    std::stringstream s;
    s << f.rdbuf();
    const std::string t = s.str();
    // The dump is searched for the coding parameters as text: one quality layer, progression order
    // 0 (layer, resolution, component, position), the colour transform on, two guard bits, and the
    // coding style bit for end-of-packet-header markers.
    EXPECT_NE(t.find("numlayers=1"), std::string::npos) << t;
    EXPECT_NE(t.find("prg=0"), std::string::npos);
    EXPECT_NE(t.find("mct=1"), std::string::npos);
    EXPECT_NE(t.find("numgbits=2"), std::string::npos);
    EXPECT_NE(t.find("csty=0x4"), std::string::npos) << t;
    bool tlm = false;
    // Looks for the TLM marker, FF 55, in the first 200 bytes only. Entropy-coded data may hold FF
    // followed by any byte up to 8F, so a search of the whole stream could find the pair by
    // chance.
    for (size_t i = 0; i + 1 < e.stream.size() && i < 200; ++i)
        if (e.stream[i] == 0xFF && e.stream[i + 1] == 0x55) tlm = true;
    EXPECT_TRUE(tlm);
    std::remove(in.c_str());
    std::remove(dump.c_str());
}

// A short buffer is not an error: the call returns LUMO_OK, sets truncated, and streamSize counts
// what was kept. The untruncated stream gives the exact size that the short and the exact buffers
// are made from.
TEST_F(J2kEncoderRoundTrip, OutputBuffersTooSmallAreCutAtWholeBuffers) {
    const HostPicture p = MakePicture(Format{LUMO_I8, 1, 8}, 40, 30, Content::Noise, 3);
    Encoder full(p, Options{});
    ASSERT_EQ(full.status, LUMO_OK);
    Encoder shortOne(p, Options{}, full.stream.size() - 1);
    ASSERT_EQ(shortOne.status, LUMO_OK);
    EXPECT_TRUE(shortOne.out.truncated);
    EXPECT_LT(shortOne.out.streamSize, full.stream.size());
    // A complete codestream ends with the EOC marker, FF D9, so a last byte of D9 would suggest
    // that the end had been written after all.
    EXPECT_NE(shortOne.stream[shortOne.stream.size() - 1], 0xD9);
    // A buffer of exactly the needed size must not count as too small, so this pins the boundary
    // from the other side.
    Encoder exact(p, Options{}, full.stream.size());
    EXPECT_FALSE(exact.out.truncated);
    EXPECT_EQ(exact.stream, full.stream);
    Options jp2;
    jp2.jp2 = true;
    // Nothing is kept here, in place of part of a buffer.
    Encoder tiny(p, jp2, 84);
    EXPECT_TRUE(tiny.out.truncated);
    EXPECT_EQ(tiny.out.streamSize, 0u);
    // Through a record that last held a larger stream: a caller reads streamSize bytes.
    for (size_t capacity : {size_t(1), size_t(80), size_t(84)}) {
        // Any non-zero count would do. If the call returned without writing the field, streamSize
        // would still read 1129, far more than the buffer of 1, 80 or 84 bytes can hold.
        jp2.staleStreamSize = 1129;
        Encoder reused(p, jp2, capacity);
        ASSERT_EQ(reused.status, LUMO_OK);
        EXPECT_TRUE(reused.out.truncated) << capacity;
        EXPECT_EQ(reused.out.streamSize, 0u) << capacity;
    }
}

// Bytes before the first tile-part: main header and TLM.
size_t HeaderBytes(const std::vector<unsigned char>& stream) {
    // FF 90 is the SOT marker that opens a tile-part. Without one the whole length is returned, as
    // if the stream were all header.
    for (size_t i = 0; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0x90) return i;
    return stream.size();
}

// Four target sizes on one lossy picture must each be met within a margin and decode with a PSNR
// that rises with the size. Then come two extremes: a target above the natural size and one too
// small for any picture data.
TEST_F(J2kEncoderRoundTrip, TargetSizesAreMetByTruncationAndDecode) {
    const Format rgb{LUMO_RGB8, 3, 8};
    const HostPicture p = MakePicture(rgb, 192, 160, Content::Textured, 11);
    Options base;
    base.lossless = false;
    base.quality = 1.1f;
    Encoder untargeted(p, base);
    ASSERT_EQ(untargeted.status, LUMO_OK);
    const double pixels = double(p.w) * p.h;
    double last = 0;
    for (double bpp : {0.25, 0.5, 1.0, 2.0}) {
        Options o = base;
        // Bits per pixel turned into bytes: the picture has 30720 pixels, so 0.25 gives 960 bytes
        // and 2.0 gives 7680.
        o.target = int64_t(bpp * pixels / 8.0);
        // The target must lie below the natural size, otherwise nothing would have to be cut and
        // the size check would say nothing about rate control.
        ASSERT_LT(o.target, int64_t(untargeted.stream.size())) << bpp;
        Encoder e(p, o);
        ASSERT_EQ(e.status, LUMO_OK) << bpp;
        // The margin is a tenth of the target but at least 400 bytes, plus the header. For 960
        // bytes the 400 applies, for 7680 it is 768. It holds in both directions, so a stream much
        // too small fails as well.
        const double slack = std::max(0.1 * double(o.target), 400.0) + double(HeaderBytes(e.stream));
        EXPECT_LE(std::fabs(double(e.stream.size()) - double(o.target)), slack)
            << bpp << " bpp: " << e.stream.size() << " bytes for " << o.target;
        const auto planes = Decode(e.stream, false, p.w, p.h, 3, 8);
        ASSERT_EQ(planes.size(), 3u) << bpp << " bpp: opj_decompress failed";
        const double psnr = Psnr(p, planes);
        std::printf("%.2f bpp: %zu bytes for %lld, PSNR %.2f dB\n", bpp, e.stream.size(), (long long)o.target, psnr);
        EXPECT_GT(psnr, last) << bpp;
        last = psnr;
    }
    // A target above the untargeted size keeps every hull point: no more bytes; only trailing
    // passes that the distortion model credits with nothing may go.
    Options roomy = base;
    roomy.target = int64_t(untargeted.stream.size()) * 2;
    Encoder all(p, roomy);
    ASSERT_EQ(all.status, LUMO_OK);
    EXPECT_LE(all.stream.size(), untargeted.stream.size());
    const auto full = Decode(untargeted.stream, false, p.w, p.h, 3, 8);
    const auto kept = Decode(all.stream, false, p.w, p.h, 3, 8);
    ASSERT_EQ(full.size(), 3u);
    ASSERT_EQ(kept.size(), 3u);
    // Dropping passes that the model gives no credit may still cost a little real quality, so up
    // to one dB is allowed.
    EXPECT_GT(Psnr(p, kept), Psnr(p, full) - 1.0);
    // A target the overhead alone reaches: every code-block empty, a flat mid-grey picture.
    Options tiny = base;
    tiny.target = 100;
    Encoder flat(p, tiny);
    ASSERT_EQ(flat.status, LUMO_OK);
    const auto grey = Decode(flat.stream, false, p.w, p.h, 3, 8);
    ASSERT_EQ(grey.size(), 3u);
    // With no coefficient coded the inverse transforms yield zero, and the level shift for 8-bit
    // samples adds 128, so each sample must be exactly that value.
    for (const auto& plane : grey)
        for (int v : plane) ASSERT_EQ(v, 128);
}

// Through the GPU forms in CUDA's execution model the encoder writes the CPU road's codestream
// byte for byte; OpenJPEG gives lossless ones back exactly.
TEST_F(J2kEncoderRoundTrip, GpuFormsWriteTheCpuRoadsCodestreams) {
    const Format I8{LUMO_I8, 1, 8}, I16{LUMO_I16, 1, 16}, RGB8{LUMO_RGB8, 3, 8}, RGB12{LUMO_RGB12, 3, 12},
        BGR8{LUMO_BGR8, 3, 8};
    struct Case {
        const char* what;
        Format f;
        int w, h;
        Options o;
    };
    auto opt = [](auto change) {
        Options o;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"1x1", I8, 1, 1, Options{}},
        {"I8 odd", I8, 61, 47, Options{}},
        {"I16 odd", I16, 33, 29, Options{}},
        {"RGB8 RCT", RGB8, 45, 37, Options{}},
        {"BGR8", BGR8, 32, 31, Options{}},
        {"RGB12 tiles", RGB12, 50, 30, opt([](Options& o) { o.tileW = o.tileH = 32; })},
        {"levels 0", RGB8, 33, 21, opt([](Options& o) { o.levels = 0; })},
        {"levels 6 cb 8", I8, 70, 70, opt([](Options& o) {
             // Small code-blocks on a deep decomposition give many blocks and bands of only a few
             // samples.
             o.levels = 6;
             o.cb = 8;
         })},
        {"noMCT cb 16", RGB8, 48, 40, opt([](Options& o) {
             o.cb = 16;
             o.noMCT = true;
         })},
        {"9/7 quality 1", RGB8, 77, 51, opt([](Options& o) { o.lossless = false; })},
        {"9/7 quality 0.5 tiles", RGB8, 90, 70, opt([](Options& o) {
             // On 90x70 this gives 3 by 3 tiles with a last column and row of 10 samples.
             o.lossless = false;
             o.quality = 0.5f;
             o.tileW = 40;
             o.tileH = 30;
         })},
        {"9/7 I16 quality 1.6", I16, 41, 37, opt([](Options& o) {
             o.lossless = false;
             o.quality = 1.6f;
         })},
        {"9/7 target", RGB8, 100, 60, opt([](Options& o) {
             o.lossless = false;
             o.quality = 1.1f;
             // For 6000 pixels this is 2 bits per pixel, so the rate allocation is part of the
             // comparison between the two roads.
             o.target = 1500;
         })},
        {"4:2:0 lossless", RGB8, 37, 23, opt([](Options& o) { o.chromaX = o.chromaY = 2; })},
        {"4:2:2 9/7", RGB8, 40, 21, opt([](Options& o) {
             o.lossless = false;
             o.chromaX = 2;
         })},
    };
    // Kept so that the setting the process came with can be put back after each pair of encodes.
    const int previous = cudaCpuGpuForms();
    for (const Case& c : cases) {
        const HostPicture p = MakePicture(c.f, c.w, c.h, Content::Textured, unsigned(c.w * 3 + c.h));
        cudaCpuSetGpuForms(0);
        Encoder cpu(p, c.o);
        cudaCpuSetGpuForms(1);
        Encoder gpu(p, c.o);
        // Restored before the checks, because a failed ASSERT leaves the test at once and the next
        // test would then run with the wrong road.
        cudaCpuSetGpuForms(previous);
        ASSERT_EQ(cpu.status, LUMO_OK) << c.what;
        ASSERT_EQ(gpu.status, LUMO_OK) << c.what;
        // Two empty streams would compare equal, so the stream must hold something before the
        // comparison means anything.
        ASSERT_FALSE(gpu.stream.empty()) << c.what;
        ASSERT_EQ(gpu.stream, cpu.stream) << c.what;
        // Lossy streams cannot be compared exactly, and subsampled ones decode to planes smaller
        // than Decode expects. Both kinds are covered by the byte comparison with the CPU road
        // alone.
        if (!c.o.lossless || c.o.chromaX * c.o.chromaY > 1) continue;
        const auto planes = Decode(gpu.stream, false, c.w, c.h, c.f.channels, c.f.bits);
        ASSERT_EQ(planes.size(), size_t(c.f.channels)) << c.what << ": opj_decompress failed";
        for (int comp = 0; comp < c.f.channels; ++comp)
            for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
                ASSERT_EQ(planes[size_t(comp)][i], p.samples[i * c.f.channels + ChannelOf(c.f, comp)])
                    << c.what << " component " << comp << " sample " << i;
    }
}

// Noise, the heaviest content for the coder, through the GPU road under the checking mode: the
// slopes come back from their device cells, the rate allocation runs on the host over copies of
// the device records and any host access to device memory stops the process. The codestreams
// equal the CPU road's, meet their targets, and the lossless ones decode exactly with OpenJPEG.
TEST_F(J2kEncoderRoundTrip, GpuFormsRateAllocateNoiseLikeTheCpuRoadUnderTheCheckingMode) {
    const Format I8{LUMO_I8, 1, 8}, RGB8{LUMO_RGB8, 3, 8}, I12{LUMO_I12, 1, 12};
    struct Case {
        const char* what;
        Format f;
        int w, h;
        Options o;
    };
    auto opt = [](auto change) {
        Options o;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"I8 noise cb 64", I8, 96, 80, Options{}},
        {"RGB8 noise cb 32 tiles", RGB8, 70, 50, opt([](Options& o) {
             o.cb = 32;
             o.tileW = o.tileH = 40;
         })},
        {"I12 noise cb 16", I12, 40, 36, opt([](Options& o) { o.cb = 16; })},
        {"9/7 noise quality 2 target", RGB8, 80, 64, opt([](Options& o) {
             o.lossless = false;
             // This is also the default maxQuality, so the coder works at the top of what the plan
             // was made for.
             o.quality = 2.0f;
             o.target = 4000;
         })},
        {"9/7 noise quality 2 target tiles", I8, 90, 70, opt([](Options& o) {
             o.lossless = false;
             o.quality = 2.0f;
             o.target = 3000;
             o.tileW = 48;
             o.tileH = 40;
         })},
    };
    const int previous = cudaCpuGpuForms();
    // The checking mode is saved like the road setting; both are put back before the first check
    // that could leave the test.
    const int checking = cudaCpuCheckMode();
    for (const Case& c : cases) {
        const HostPicture p = MakePicture(c.f, c.w, c.h, Content::Noise, unsigned(c.w + 7 * c.h));
        cudaCpuSetGpuForms(0);
        Encoder cpu(p, c.o);
        cudaCpuSetGpuForms(1);
        cudaCpuSetCheckMode(1);
        Encoder gpu(p, c.o);
        cudaCpuSetCheckMode(checking);
        cudaCpuSetGpuForms(previous);
        ASSERT_EQ(cpu.status, LUMO_OK) << c.what;
        ASSERT_EQ(gpu.status, LUMO_OK) << c.what;
        ASSERT_FALSE(gpu.stream.empty()) << c.what;
        ASSERT_EQ(gpu.stream, cpu.stream) << c.what;
        // Stricter than the tolerance in the target size test: for these noise cases the stream
        // may not exceed the target by a single byte.
        if (c.o.target > 0) {
            EXPECT_LE(int64_t(gpu.stream.size()), c.o.target) << c.what;
        }
        if (!c.o.lossless) continue;
        const auto planes = Decode(gpu.stream, false, c.w, c.h, c.f.channels, c.f.bits);
        ASSERT_EQ(planes.size(), size_t(c.f.channels)) << c.what << ": opj_decompress failed";
        for (int comp = 0; comp < c.f.channels; ++comp)
            for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
                ASSERT_EQ(planes[size_t(comp)][i], p.samples[i * c.f.channels + ChannelOf(c.f, comp)])
                    << c.what << " component " << comp << " sample " << i;
    }
}

// Samples at odd columns of odd rows at random, all others at random at either extreme: the
// reversible wavelet's detail coefficients and the colour transform's differences then fill their
// whole range at random, more bits a sample than the MQ buffers are planned with, so some
// code-blocks are coded again into the room planned beside them.
HostPicture LatticeNoise(Format f, int w, int h, unsigned seed) {
    HostPicture p{f, w, h, std::vector<uint16_t>(size_t(w) * h * f.channels)};
    std::mt19937 rng(seed);
    const unsigned maxv = (1u << f.bits) - 1;
    // x & y & 1 is 1 only when both coordinates are odd, as at (1, 1) or (3, 1), so one sample in
    // four on even-sized pictures takes any value. The others take 0 or maxv with equal chance.
    // Exactly one number is drawn per sample in either branch.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < f.channels; ++c)
                p.samples[(size_t(y) * w + x) * f.channels + c] = uint16_t((x & y & 1)   ? rng() % (maxv + 1)
                                                                           : (rng() & 1) ? maxv
                                                                                         : 0);
    return p;
}

// Frame after frame on one handle, on the CPU road and through the GPU forms, code-blocks whose
// codeword passes its MQ buffer are coded again without a frame allocating device memory: the
// encoder holds the device memory it reports, and every stream decodes with OpenJPEG to its
// source. One tile and tiles of their own share of the room.
TEST_F(J2kEncoderRoundTrip, OverflowingCodeblocksAreCodedAgainWithoutAllocating) {
    const Format RGB8{LUMO_RGB8, 3, 8};
    struct Case {
        const char* what;
        int w, h;
        int tileW, tileH, levels;
    };
    const Case cases[] = {
        {"one tile, 3 levels", 256, 256, 0, 0, 3},
        {"tiles 128x128, 1 level", 256, 128, 128, 128, 1},
    };
    const Format& f = RGB8;
    const int previous = cudaCpuGpuForms();
    for (const Case& c : cases) {
        // Indexed by the road, 0 for CPU and 1 for GPU forms; each holds the three frames in order
        // for the comparison at the end.
        std::vector<std::vector<unsigned char>> streams[2];
        for (const int forms : {0, 1}) {
            cudaCpuSetGpuForms(forms);
            lumoImportFromHostHandle_t import = nullptr;
            lumoDeviceSurfaceBuffer_t* surface = nullptr;
            ASSERT_EQ(lumoImportFromHostCreate(&import, f.format, unsigned(c.w), unsigned(c.h), &surface), LUMO_OK);
            lumoEncoderJ2kStaticParameters_t s{};
            s.lossless = true;
            s.dwtLevels = c.levels;
            s.codeblockWidth = s.codeblockHeight = 64;
            s.maxQuality = 1.0f;
            s.tileWidth = c.tileW;
            s.tileHeight = c.tileH;
            s.ss1_x = s.ss1_y = s.ss2_x = s.ss2_y = s.ss3_x = s.ss3_y = 1;
            lumoEncoderJ2kHandle_t h = nullptr;
            // Taken after the import made its surface, so the difference below is the encoder's
            // own memory.
            const size_t before = cudaCpuAllocatedBytes();
            ASSERT_EQ(lumoEncoderJ2kCreate(&h, &s, f.format, unsigned(c.w), unsigned(c.h), 1, surface), LUMO_OK)
                << c.what;
            size_t planned = 0;
            ASSERT_EQ(lumoEncoderJ2kGetAllocatedGpuMemorySize(h, &planned), LUMO_OK);
            // No reserve is asked for here, so the allocated bytes and the reported plan must
            // agree exactly.
            EXPECT_EQ(cudaCpuAllocatedBytes() - before, planned) << c.what << " forms " << forms;
            // The baseline for all frames, read once the handle is complete.
            const size_t allocations = cudaCpuAllocationCount(), held = cudaCpuAllocatedBytes();
            std::vector<unsigned char> bytes(size_t(c.w) * c.h * f.channels);
            // Three times the raw picture plus 4096, 593920 bytes for 256x256, leaves room for
            // content that codes to more than its raw size.
            std::vector<unsigned char> out(bytes.size() * 3 + 4096);
            for (unsigned frame = 0; frame < 3; ++frame) {
                // Seeds 40, 41 and 42 are the same on both roads, which is what makes their
                // streams comparable.
                const HostPicture p = LatticeNoise(f, c.w, c.h, 40 + frame);
                for (size_t i = 0; i < p.samples.size(); ++i) bytes[i] = uint8_t(p.samples[i]);
                ASSERT_EQ(lumoImportFromHostCopy(import, bytes.data(), unsigned(c.w), unsigned(c.w * f.channels),
                                                 unsigned(c.h)),
                          LUMO_OK);
                lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
                lumoEncoderJ2kReport_t report{};
                lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
                ASSERT_EQ(lumoEncoderJ2kTransform(h, &d, unsigned(c.w), unsigned(c.h), &o, &report), LUMO_OK)
                    << c.what << " frame " << frame << " forms " << forms;
                ASSERT_FALSE(o.truncated);
                // The output buffer is written again by the next frame, so the stream is copied
                // out first.
                streams[forms].emplace_back(out.begin(), out.begin() + std::ptrdiff_t(o.streamSize));
                const auto planes = Decode(streams[forms].back(), false, c.w, c.h, f.channels, f.bits);
                ASSERT_EQ(planes.size(), size_t(f.channels)) << c.what << ": opj_decompress failed";
                for (int comp = 0; comp < f.channels; ++comp)
                    for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
                        ASSERT_EQ(planes[size_t(comp)][i], p.samples[i * f.channels + size_t(comp)])
                            << c.what << " frame " << frame << " forms " << forms << " component " << comp << " sample "
                            << i;
            }
            // The count is checked as well as the bytes: freeing a block and allocating another of
            // equal size during a frame would leave the byte total unchanged.
            EXPECT_EQ(cudaCpuAllocationCount(), allocations) << c.what << " forms " << forms;
            EXPECT_EQ(cudaCpuAllocatedBytes(), held) << c.what << " forms " << forms;
            size_t after = 0;
            ASSERT_EQ(lumoEncoderJ2kGetAllocatedGpuMemorySize(h, &after), LUMO_OK);
            EXPECT_EQ(after, planned) << c.what;
            EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
            lumoImportFromHostDestroy(import);
        }
        cudaCpuSetGpuForms(previous);
        EXPECT_EQ(streams[0], streams[1]) << c.what << ": the GPU forms write the CPU road's streams";
    }
}

// Threads finish tiles and code-blocks in varying order, and a rate allocation that depended on it
// would cut at different places. The first stream, made with one worker, is the reference; the
// last entry in the list runs one worker again to show that repetition changes nothing either.
TEST_F(J2kEncoderRoundTrip, TargetedStreamsDoNotDependOnTheWorkerCount) {
    const HostPicture p = MakePicture(Format{LUMO_RGB8, 3, 8}, 150, 90, Content::Textured, 4);
    Options o;
    o.lossless = false;
    o.quality = 1.1f;
    o.target = 1500;
    o.tileW = 64;
    o.tileH = 64;
    // The count found at the start is used both as a test value and to restore the setting at the
    // end.
    const int all = cudaCpuWorkerCount();
    std::vector<unsigned char> first;
    for (int workers : {1, 2, all, 1}) {
        cudaCpuSetWorkerCount(workers);
        Encoder e(p, o);
        ASSERT_EQ(e.status, LUMO_OK);
        if (first.empty())
            first = e.stream;
        else
            EXPECT_EQ(e.stream, first) << workers << " workers";
    }
    cudaCpuSetWorkerCount(all);
}

// A lossy encode with a target and info switched on must report a time for each stage, and its
// counts must agree with the stream.
TEST_F(J2kEncoderRoundTrip, InfoFillsTheStageTimes) {
    const HostPicture p = MakePicture(Format{LUMO_I8, 1, 8}, 64, 48, Content::Textured, 6);
    Options o;
    o.lossless = false;
    o.target = 600;
    o.info = true;
    Encoder e(p, o);
    ASSERT_EQ(e.status, LUMO_OK);
    const lumoEncoderJ2kReport_t& r = e.report;
    for (double t : {r.preprocessingTime, r.dwtTime, r.tier1Time, r.pcrdTime, r.gatherTime, r.tier2Time, r.writeTime})
        EXPECT_GE(t, 0.0);
    // The kept bytes plus one record per code-block came back.
    EXPECT_GE(r.copiedBytes, 32u * r.codeblockCount);
    // Without this the check above could pass with zero code-blocks and zero bytes.
    EXPECT_GT(r.codeblockCount, 0u);
    EXPECT_GT(r.totalTime, 0.0);
    EXPECT_GE(r.totalTime, r.tier1Time + r.pcrdTime);
    EXPECT_EQ(r.streamSize, e.stream.size());
    // A default encode, with neither info nor a target, reports -1 for this stage. That value is
    // what lets the non-negative checks above tell a filled field from one left unset.
    Options plain;
    Encoder lossless(p, plain);
    EXPECT_EQ(lossless.report.pcrdTime, -1.0);
}

}  // namespace

// The memory plan under device capacities: ample holds every tile at once; tight fails the
// all-tile commit and retries with fewer tiles (one line per retry on standard output), still
// giving the same bytes; too small for one tile refuses with 4.
TEST_F(J2kEncoderRoundTrip, MemoryPlanRetriesWithFewerTilesAndKeepsTheBytes) {
    const Format RGB8{LUMO_RGB8, 3, 8};
    const HostPicture p = MakePicture(RGB8, 192, 128, Content::Noise, 77);
    Options o;
    o.levels = 2;
    o.tileW = o.tileH = 64;
    // 192x128 cut into 64x64 tiles gives 3 by 2.
    const int tiles = 6;
    Encoder all(p, o);
    ASSERT_EQ(all.status, LUMO_OK);
    const auto planes = Decode(all.stream, false, p.w, p.h, 3, 8);
    ASSERT_EQ(planes.size(), 3u);
    // The full plan's stream is proven against the source once; the streams of the smaller plans
    // are then only compared with it byte for byte.
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < size_t(p.w) * p.h; ++i)
            ASSERT_EQ(planes[size_t(c)][i], p.samples[i * 3 + size_t(c)]) << c << " " << i;
    Options one = o;
    one.sequential = true;
    Encoder single(p, one);
    ASSERT_EQ(single.status, LUMO_OK);
    EXPECT_EQ(single.stream, all.stream);
    // Needed before the next step as well: the sizes are unsigned, and a one-tile plan larger than
    // the full one would wrap the difference.
    ASSERT_LT(single.planned, all.planned);
    // The full plan holds five tiles more than the sequential one, so a fifth of the difference is
    // what one more tile costs.
    const size_t perTile = (all.planned - single.planned) / (tiles - 1);

    struct Case {
        const char* what;
        size_t room;
        lumoStatus_t status;
        // The ample case must see no retry at all; the others only have to retry at least once, as
        // the exact count depends on the plan's sizes.
        int retries;  // -1: some
    };
    // Room is built from the one-tile plan. Two more tiles and half a tile of margin make space
    // for three but not four; half a tile alone leaves space for one; half of the one-tile plan is
    // too little for any. Zero leaves the ledger unlimited.
    const Case cases[] = {
        {"ample", 0, LUMO_OK, 0},
        {"room for about three tiles", single.planned + 2 * perTile + perTile / 2, LUMO_OK, -1},
        {"room for one tile", single.planned + perTile / 2, LUMO_OK, -1},
        {"less than one tile", single.planned / 2, LUMO_INSUFFICIENT_DEVICE_MEMORY, -1},
    };
    for (const Case& c : cases) {
        Options t = o;
        t.deviceRoom = c.room;
        ::testing::internal::CaptureStdout();
        Encoder e(p, t);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(e.status, c.status) << c.what;
        // The attempt with all six tiles prints no line, so the first line must read 5/6, the next
        // 4/6, and so on. Starting lastHeld at the full count makes the check cover the first line
        // too.
        int retries = 0, lastHeld = tiles;
        for (size_t at = printed.find("Retry Memory_tile_count = "); at != std::string::npos;
             at = printed.find("Retry Memory_tile_count = ", at + 1)) {
            int held = 0, count = 0;
            ASSERT_EQ(std::sscanf(printed.c_str() + at, "Retry Memory_tile_count = %d/%d\n", &held, &count), 2);
            EXPECT_EQ(count, tiles) << c.what;
            EXPECT_EQ(held, lastHeld - 1) << c.what << ": below 20 tiles each retry holds one fewer";
            lastHeld = held;
            ++retries;
        }
        if (c.retries >= 0)
            EXPECT_EQ(retries, c.retries) << c.what;
        else
            EXPECT_GT(retries, 0) << c.what;
        if (c.status != LUMO_OK) {
            // After a refusal the lines must have gone all the way down to 1/6.
            EXPECT_EQ(lastHeld, 1) << c.what << ": refused only after trying one tile";
            EXPECT_EQ(e.deviceBlock, 0u) << c.what << ": a refused plan keeps nothing";
            continue;
        }
        // With no limit set the comparison is of the block with itself; only the limited cases put
        // a real bound on it.
        EXPECT_LE(e.deviceBlock, c.room == 0 ? e.deviceBlock : c.room) << c.what;
        EXPECT_EQ(e.stream, all.stream) << c.what;
    }
}

// The caller's limit and floor: maxMemoryAvailable makes the plan hold fewer tiles without a
// failed commit; reserveMemorySize raises the device block, not the plan.
TEST_F(J2kEncoderRoundTrip, MemoryLimitAndReserveShapeTheDeviceBlock) {
    const Format I8{LUMO_I8, 1, 8};
    const HostPicture p = MakePicture(I8, 200, 150, Content::Textured, 3);
    Options o;
    o.tileW = 50;
    o.tileH = 50;  // 12 tiles
    Encoder all(p, o);
    ASSERT_EQ(all.status, LUMO_OK);
    Options limited = o;
    const uint64_t limit = 70ull << 20;  // the plan's margin below the caller's limit
    // After the margin a third of the full plan is left, enough for some of the twelve tiles but
    // not all.
    limited.maxMemory = limit + all.planned / 3;
    ::testing::internal::CaptureStdout();
    Encoder e(p, limited);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(e.status, LUMO_OK);
    // The tile count is chosen from the limit beforehand, so no commit fails and no retry line is
    // printed.
    EXPECT_EQ(printed.find("Retry"), std::string::npos);
    EXPECT_LT(e.planned, all.planned / 3);
    EXPECT_EQ(e.stream, all.stream);

    // A limit below even one tile's estimate holds one tile and still encodes.
    Options one = o;
    one.sequential = true;
    Encoder single(p, one);
    Options starved = o;
    // Only 1024 bytes remain after the margin. Unlike a device that is really full, this limit
    // does not refuse the encode: the plan falls back to the sequential one.
    starved.maxMemory = limit + 1024;
    Encoder s(p, starved);
    ASSERT_EQ(s.status, LUMO_OK);
    EXPECT_EQ(s.planned, single.planned);
    EXPECT_EQ(s.stream, all.stream);

    Options reserved = o;
    // Three times the plan, so the block can reach this size only because of the reserve.
    reserved.reserve = uint64_t(all.planned) * 3;
    Encoder r(p, reserved);
    ASSERT_EQ(r.status, LUMO_OK);
    EXPECT_EQ(r.planned, all.planned);
    EXPECT_GE(r.deviceBlock, size_t(reserved.reserve));
    EXPECT_EQ(r.stream, all.stream);
}

// A failed pinned host allocation ends the plan with 5 and leaves no device block behind... but
// a later plan on the same handle succeeds.
TEST_F(J2kEncoderRoundTrip, PinnedHostFailureIsStatusFive) {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&import, LUMO_I8, 64, 64, &surface), LUMO_OK);
    lumoEncoderJ2kStaticParameters_t s{};
    s.lossless = true;
    s.dwtLevels = 3;
    s.codeblockWidth = s.codeblockHeight = 32;
    s.maxQuality = 1.0f;
    s.ss1_x = s.ss1_y = s.ss2_x = s.ss2_y = s.ss3_x = s.ss3_y = 1;
    lumoEncoderJ2kHandle_t h = nullptr;
    // Arms one failing host allocation; the faults are cleared afterwards so that the next create
    // call is not hit by a leftover.
    cudaCpuFailNextHostAlloc();
    EXPECT_EQ(lumoEncoderJ2kCreate(&h, &s, LUMO_I8, 64, 64, 1, surface), LUMO_INSUFFICIENT_HOST_MEMORY);
    cudaCpuClearFaults();
    ASSERT_EQ(lumoEncoderJ2kCreate(&h, &s, LUMO_I8, 64, 64, 1, surface), LUMO_OK);
    // The plan must really need a new host block, or the armed fault would not be met. Raising the
    // last argument from 1 to 4 makes it larger.
    cudaCpuFailNextHostAlloc();
    // A larger plan needs a larger host block.
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &s, LUMO_I8, 64, 64, 4), LUMO_INSUFFICIENT_HOST_MEMORY);
    // Starts as true so that the false expected below can only come from the call.
    bool initialised = true;
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, &initialised), LUMO_OK);
    EXPECT_FALSE(initialised);
    cudaCpuClearFaults();
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &s, LUMO_I8, 64, 64, 4), LUMO_OK);
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, &initialised), LUMO_OK);
    EXPECT_TRUE(initialised);
    // A smaller picture afterwards keeps the larger device block.
    const size_t before = cudaCpuAllocatedBytes();
    // The reconfiguration to 16x16 must leave the allocated byte total as it was, so going back to
    // a larger picture finds the block still there.
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &s, LUMO_I8, 16, 16, 1), LUMO_OK);
    EXPECT_EQ(cudaCpuAllocatedBytes(), before);
    EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
    lumoImportFromHostDestroy(import);
}

// From 20 tiles held up each retry divides the count by 1.05 (kept as a real number, rounded up
// when used), below it takes one tile off; a device that holds no tile ends with 4.
TEST_F(J2kEncoderRoundTrip, RetriesShrinkTheTileCountByFivePercentFromTwentyUp) {
    const Format I8{LUMO_I8, 1, 8};
    const HostPicture p = MakePicture(I8, 80, 32, Content::Noise, 9);
    Options o;
    o.levels = 1;
    o.cb = 8;
    o.tileW = o.tileH = 8;  // 40 tiles
    // Far less than one tile needs, so the plan goes through the whole series of retries before it
    // gives up.
    o.deviceRoom = 4096;
    ::testing::internal::CaptureStdout();
    Encoder e(p, o);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.status, LUMO_INSUFFICIENT_DEVICE_MEMORY);
    std::vector<int> expected;
    // The expected series is computed with the unrounded count carried along. From 40 it gives
    // 38.10, 36.28 and so on to 20.20 and 19.24, then 18.24 down to 0.24; rounded up the lines
    // read 39, 37, ..., 21, 20, 19, ..., 1. Carrying the rounded value instead would give other
    // numbers.
    for (double t = 40; t > 1.0;) {
        t = t >= 20.0 ? t / 1.05 : t - 1.0;
        expected.push_back(std::max(1, int(std::ceil(t))));
        if (expected.back() == 1) break;
    }
    std::vector<int> held;
    for (size_t at = printed.find("Retry Memory_tile_count = "); at != std::string::npos;
         at = printed.find("Retry Memory_tile_count = ", at + 1)) {
        int h = 0, tiles = 0;
        ASSERT_EQ(std::sscanf(printed.c_str() + at, "Retry Memory_tile_count = %d/%d\n", &h, &tiles), 2);
        EXPECT_EQ(tiles, 40);
        held.push_back(h);
    }
    EXPECT_EQ(held, expected);
    // Guards the two element reads below when nothing was printed.
    ASSERT_GE(held.size(), 3u);
    EXPECT_EQ(held[0], 39);
    EXPECT_EQ(held[1], 37);  // 40 / 1.05 / 1.05 = 36.28
}

// One handle encodes a run of pictures of changing size, quality and road (single pictures, a
// batch picture left unreleased, a reconfiguration to the reversible path): each stream equals
// the one a fresh handle makes of the same picture, so nothing kept from an earlier picture
// leaks into a later one.
TEST_F(J2kEncoderRoundTrip, AReusedHandleEncodesEveryPictureAsAFreshOne) {
    const HostPicture p = MakePicture(Format{LUMO_RGB8, 3, 8}, 96, 80, Content::Textured, 7);
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&import, LUMO_RGB8, 96, 80, &surface), LUMO_OK);
    std::vector<unsigned char> bytes(p.samples.begin(), p.samples.end());
    ASSERT_EQ(lumoImportFromHostCopy(import, bytes.data(), 96, 96 * 3, 80), LUMO_OK);
    using Bytes = std::vector<unsigned char>;
    // Shared by all encodes of this test, so encode returns a copy of the bytes it wrote.
    std::vector<unsigned char> buffer(96 * 80 * 3 * 4 + 4096);
    auto statics = [](bool lossless, int tile) {
        lumoEncoderJ2kStaticParameters_t s{};
        s.lossless = lossless;
        s.dwtLevels = 5;
        s.codeblockWidth = s.codeblockHeight = 16;
        s.maxQuality = 2.0f;
        s.tileWidth = s.tileHeight = tile;
        s.ss1_x = s.ss1_y = s.ss2_x = s.ss2_y = s.ss3_x = s.ss3_y = 1;
        return s;
    };
    // Runs one picture on the given handle by either road. The batch road adds the picture and
    // then transforms the batch. A failed call is recorded and yields an empty result, so
    // leftovers of an earlier picture in the buffer are never returned.
    auto encode = [&](lumoEncoderJ2kHandle_t h, unsigned w, unsigned ht, float q, bool batch) {
        lumoEncoderJ2kDynamicParameters_t d{false, q, 0, nullptr};
        lumoEncoderJ2kOutput_t o{buffer.data(), buffer.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        lumoStatus_t s = LUMO_OK;
        if (batch) {
            s = lumoEncoderJ2kAddImageToBatch(h, &d, w, ht);
            if (s == LUMO_OK) s = lumoEncoderJ2kTransformBatch(h, &o, &r);
        } else {
            s = lumoEncoderJ2kTransform(h, &d, w, ht, &o, &r);
        }
        EXPECT_EQ(s, LUMO_OK);
        return Bytes(buffer.begin(), buffer.begin() + long(s == LUMO_OK ? o.streamSize : 0));
    };
    // Created with the same picture size, batch count and surface as the reused handle, even for
    // smaller pictures, so the only difference between the two is what the reused one encoded
    // before.
    auto fresh = [&](lumoEncoderJ2kStaticParameters_t s, unsigned w, unsigned ht, float q) {
        lumoEncoderJ2kHandle_t h = nullptr;
        EXPECT_EQ(lumoEncoderJ2kCreate(&h, &s, LUMO_RGB8, 96, 80, 2, surface), LUMO_OK);
        Bytes b = h != nullptr ? encode(h, w, ht, q, false) : Bytes();
        if (h != nullptr) lumoEncoderJ2kDestroy(h);
        return b;
    };
    struct Step {
        const char* what;
        bool batch;
        unsigned w, h;
        float q;
    };
    // The order is the point of the test: a repeat, two smaller sizes, a return to full size at
    // another quality, then a batch followed by a single picture, each leaving different state for
    // the next step to trip over.
    const Step steps[] = {
        {"first", false, 96, 80, 0.9f},           {"again", false, 96, 80, 0.9f},
        {"smaller", false, 64, 48, 0.9f},         {"odd size", false, 77, 61, 0.9f},
        {"other quality", false, 96, 80, 0.5f},   {"batch", true, 96, 80, 0.9f},
        {"after the batch", false, 96, 80, 0.9f},
    };
    for (int tile : {0, 40}) {
        lumoEncoderJ2kStaticParameters_t s = statics(false, tile);
        lumoEncoderJ2kHandle_t h = nullptr;
        ASSERT_EQ(lumoEncoderJ2kCreate(&h, &s, LUMO_RGB8, 96, 80, 2, surface), LUMO_OK);
        for (const Step& step : steps) {
            if (step.batch && tile != 0) continue;  // batches take single-tile pictures only
            const Bytes reused = encode(h, step.w, step.h, step.q, step.batch);
            // Failed encodes on both handles would give equal empty results, so an empty stream is
            // reported separately.
            EXPECT_FALSE(reused.empty()) << step.what << " tile " << tile;
            EXPECT_TRUE(reused == fresh(s, step.w, step.h, step.q)) << step.what << " tile " << tile;
        }
        // The same handle, with the history of all steps behind it, is switched from the lossy to
        // the reversible path and must again match a fresh one.
        lumoEncoderJ2kStaticParameters_t reversible = statics(true, tile);
        ASSERT_EQ(lumoEncoderJ2kReconfigure(h, &reversible, LUMO_RGB8, 96, 80, 2), LUMO_OK);
        const Bytes reused = encode(h, 96, 80, 1.0f, false);
        EXPECT_TRUE(reused == fresh(reversible, 96, 80, 1.0f)) << "reconfigured, tile " << tile;
        lumoEncoderJ2kDestroy(h);
    }
    // Released last, as the handles in both rounds and those made by fresh were created on its
    // surface.
    lumoImportFromHostDestroy(import);
}
