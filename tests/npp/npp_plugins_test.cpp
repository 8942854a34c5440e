// npp_plugins_test.cpp - the three NPP plug-in libraries through their exported functions: the
// unsharp mask against a scalar Gaussian, the Gaussian sharpen kernel, rotation and resize,
// and the statuses and trace lines of their failure cases
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoNpp.h"
#include "lumoSDK.h"
#include "test_support.h"

namespace {

// A device surface of the SDK filled from host samples, and its export back to the host.
struct Surface {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* buffer = nullptr;
    lumoSurfaceFormat_t callerFmt;
    unsigned w, h, channels, bytes;

    Surface(lumoSurfaceFormat_t fmt, unsigned width, unsigned height) : callerFmt(fmt), w(width), h(height) {
        channels = (fmt == LUMO_RGB8 || fmt == LUMO_RGB12 || fmt == LUMO_RGB16) ? 3 : 1;
        bytes = fmt == LUMO_I8 || fmt == LUMO_RGB8 ? 1 : 2;
        EXPECT_EQ(lumoImportFromHostCreate(&import, fmt, w, h, &buffer), LUMO_OK);
    }
    ~Surface() { lumoImportFromHostDestroy(import); }
    template <class T>
    void Load(std::vector<T>& samples) {
        ASSERT_EQ(lumoImportFromHostCopy(import, samples.data(), w, w * channels * bytes, h), LUMO_OK);
    }
};

template <class T>
std::vector<T> Export(lumoDeviceSurfaceBuffer_t* buffer, unsigned w, unsigned h, unsigned channels) {
    lumoExportToHostHandle_t e = nullptr;
    lumoSurfaceFormat_t fmt;
    std::vector<T> out(size_t(w) * h * channels);
    EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, buffer), LUMO_OK);
    lumoExportParameters_t p{LUMO_CONVERT_NONE};
    EXPECT_EQ(lumoExportToHostCopy(e, out.data(), w, unsigned(w * channels * sizeof(T)), h, &p), LUMO_OK);
    lumoExportToHostDestroy(e);
    return out;
}

class NppPlugins : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoNppFilterLibraryInit(record), LUMO_OK);
        ASSERT_EQ(lumoNppRotateLibraryInit(record), LUMO_OK);
        ASSERT_EQ(lumoNppResizeLibraryInit(record), LUMO_OK);
    }
};

// Parameters whose envelope weight is 1 at every level: amount -1 then gives the blurred image.
lumoNPPUnsharpMaskFilter_t BlurOnly(float sigma) {
    return lumoNPPUnsharpMaskFilter_t{-1.f, sigma, 0.5f, 1e6f, 2, -1.f, 0.f};
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Separable Gaussian of radius max(1, round(3 sigma)), unit sum, replicated borders.
std::vector<double> ScalarBlur(const std::vector<double>& img, int W, int H, double sigma) {
    int r = static_cast<int>(3 * sigma + 0.5);
    if (r < 1) r = 1;
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-double(i * i) / (2 * sigma * sigma));
    for (double& v : k) v /= sum;
    std::vector<double> tmp(img.size()), out(img.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double a = 0;
            for (int j = -r; j <= r; ++j) a += k[j + r] * img[Clamp(y + j, 0, H - 1) * W + x];
            tmp[y * W + x] = a;
        }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double a = 0;
            for (int j = -r; j <= r; ++j) a += k[j + r] * tmp[y * W + Clamp(x + j, 0, W - 1)];
            out[y * W + x] = a;
        }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The whole memory of a surface (every plane, padding included).
std::vector<uint8_t> DeviceBytes(const lumoDeviceSurfaceBuffer_t* b) {
    std::vector<uint8_t> out(b->GetBufferSize());
    EXPECT_EQ(cudaMemcpy(out.data(), b->GetChannelR(), out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

void FillDevice(lumoDeviceSurfaceBuffer_t* b, int value) {
    ASSERT_EQ(cudaMemset(b->GetChannelR(), value, b->GetBufferSize()), cudaSuccess);
}

// A surface of the SDK's import loaded with random samples of the format's range.
void LoadRandom(Surface& s, uint32_t seed) {
    testsupport::Random rnd(seed);
    const size_t n = size_t(s.w) * s.h * s.channels;
    const bool twelve = s.callerFmt == LUMO_I12 || s.callerFmt == LUMO_RGB12;
    if (s.bytes == 1) {
        std::vector<uint8_t> v(n);
        for (auto& x : v) x = uint8_t(rnd.Next());
        s.Load(v);
    } else {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = uint16_t(twelve ? rnd.Next() % 4096 : rnd.Next());
        s.Load(v);
    }
}

// One plug-in component behind the exported functions of its library.
enum class Plugin { Gaussian, Unsharp, Rotate, Resize, ResizeSameSize };

struct PluginComponent {
    Plugin kind;
    lumoNppFilterHandle_t filter = nullptr;
    lumoNppRotateHandle_t rotate = nullptr;
    lumoNppResizeHandle_t resize = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    unsigned w = 0, h = 0;

    PluginComponent(Plugin k, lumoDeviceSurfaceBuffer_t* src, unsigned width, unsigned height)
        : kind(k), w(width), h(height) {
        lumoNPPUnsharpMaskFilter_t p{1.5f, 1.0f, 0.5f, 0.3f, 2, -2.f, 0.f};
        switch (kind) {
            case Plugin::Gaussian:
                EXPECT_EQ(lumoNppFilterCreate(&filter, NPP_GAUSSIAN_SHARPEN, nullptr, w, h, src, &dst), LUMO_OK);
                break;
            case Plugin::Unsharp:
                EXPECT_EQ(lumoNppFilterCreate(&filter, NPP_UNSHARP_MASK_SOFT, &p, w, h, src, &dst), LUMO_OK);
                break;
            case Plugin::Rotate:
                EXPECT_EQ(lumoNppRotateCreate(&rotate, NPP_INTER_LINEAR, src, &dst), LUMO_OK);
                break;
            case Plugin::Resize:
            case Plugin::ResizeSameSize:
                EXPECT_EQ(lumoNppResizeCreate(&resize, w, h, src, &dst), LUMO_OK);
                break;
        }
    }
    ~PluginComponent() {
        if (filter) lumoNppFilterDestroy(filter);
        if (rotate) lumoNppRotateDestroy(rotate);
        if (resize) lumoNppResizeDestroy(resize);
    }
    lumoStatus_t Run() {
        lumoNPPGaussianFilter_t g{1.0, 1.0};
        switch (kind) {
            case Plugin::Gaussian:
                return lumoNppFilterTransform(filter, w, h, &g);
            case Plugin::Unsharp:
                return lumoNppFilterTransform(filter, w, h, nullptr);
            case Plugin::Rotate:
                return lumoNppRotateTransform(rotate, w, h, w, h, 15.0, 4.0, -2.0);
            case Plugin::Resize:
                return lumoNppResizeTransformStretch(resize, NPP_INTER_LINEAR, w, h, w / 2, h / 2, 0, 0);
            case Plugin::ResizeSameSize:
                return lumoNppResizeTransformStretch(resize, NPP_INTER_LINEAR, w, h, w, h, 0, 0);
        }
        return LUMO_UNKNOWN_ERROR;
    }
    lumoStatus_t ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* src) {
        if (filter) return lumoNppFilterChangeSrcBuffer(filter, src);
        if (rotate) return lumoNppRotateChangeSrcBuffer(rotate, src);
        return lumoNppResizeChangeSrcBuffer(resize, src);
    }
    // The destination's memory after a run into a cleared destination.
    std::vector<uint8_t> CleanRun() {
        FillDevice(dst, 0);
        EXPECT_EQ(Run(), LUMO_OK);
        return DeviceBytes(dst);
    }
};

}  // namespace

TEST_F(NppPlugins, UnsharpBlurEqualsScalarGaussian) {
    const unsigned W = 41, H = 29;
    testsupport::Random rnd(4);
    struct Case {
        lumoSurfaceFormat_t fmt;
        unsigned top;
        float sigma;
    } cases[] = {{LUMO_I8, 255, 1.0f}, {LUMO_I16, 65535, 2.0f}, {LUMO_I12, 4095, 0.7f}};
    for (const Case& c : cases) {
        Surface src(c.fmt, W, H);
        std::vector<double> ref(W * H);
        std::vector<uint8_t> s8(W * H);
        std::vector<uint16_t> s16(W * H);
        for (unsigned i = 0; i < W * H; ++i) {
            const unsigned v = rnd.Next() % (c.top + 1);
            ref[i] = v;
            s8[i] = static_cast<uint8_t>(v);
            s16[i] = static_cast<uint16_t>(v);
        }
        if (c.fmt == LUMO_I8)
            src.Load(s8);
        else
            src.Load(s16);
        lumoNppFilterHandle_t f = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        lumoNPPUnsharpMaskFilter_t p = BlurOnly(c.sigma);
        ASSERT_EQ(lumoNppFilterCreate(&f, NPP_UNSHARP_MASK_SOFT, &p, W, H, src.buffer, &dst), LUMO_OK);
        ASSERT_EQ(lumoNppFilterTransform(f, W, H, nullptr), LUMO_OK);
        const std::vector<double> blur = ScalarBlur(ref, W, H, c.sigma);
        if (c.fmt == LUMO_I8) {
            const auto got = Export<uint8_t>(dst, W, H, 1);
            for (unsigned i = 0; i < W * H; ++i) ASSERT_NEAR(got[i], blur[i], 1.0) << "I8 at " << i;
        } else {
            const auto got = Export<uint16_t>(dst, W, H, 1);
            for (unsigned i = 0; i < W * H; ++i) ASSERT_NEAR(got[i], blur[i], 1.0) << "16-bit at " << i;
        }
        lumoNppFilterDestroy(f);
    }
}

// The sharpen step on 8-bit samples against the rule in double precision: the blurred image
// comes from the same filter with blur-only parameters, the weight from the envelope formula.
// The sharpen step against the rule in double precision, on 8-bit samples (the pair table) and
// 16-bit samples (the weight table): the blurred image comes from the same filter with blur-only
// parameters, the weight from the envelope formula.
template <class T>
void CheckSharpenRule(lumoSurfaceFormat_t fmt, unsigned bits) {
    const unsigned W = 67, H = 23;  // odd sizes, rows off any vector width
    const double top = double((1u << bits) - 1u);
    testsupport::Random rnd(11);
    Surface src(fmt, W, H);
    std::vector<T> v(W * H);
    for (unsigned i = 0; i < W * H; ++i) v[i] = T(rnd.Next() % (1u << bits));
    src.Load(v);
    lumoNppFilterHandle_t blurOnly = nullptr;
    lumoDeviceSurfaceBuffer_t* bd = nullptr;
    lumoNPPUnsharpMaskFilter_t bp = BlurOnly(1.0f);
    ASSERT_EQ(lumoNppFilterCreate(&blurOnly, NPP_UNSHARP_MASK_SOFT, &bp, W, H, src.buffer, &bd), LUMO_OK);
    ASSERT_EQ(lumoNppFilterTransform(blurOnly, W, H, nullptr), LUMO_OK);
    const auto blurred = Export<T>(bd, W, H, 1);
    lumoNppFilterDestroy(blurOnly);
    struct Case {
        lumoNPPImageFilterType_t type;
        lumoNPPUnsharpMaskFilter_t p;
    } cases[] = {{NPP_UNSHARP_MASK_SOFT, {1.5f, 1.0f, 0.5f, 0.3f, 2, -2.f, 0.f}},
                 {NPP_UNSHARP_MASK_SOFT, {3.0f, 1.0f, 0.25f, 0.6f, 4, -3.f, 0.f}},
                 {NPP_UNSHARP_MASK_HARD, {2.0f, 1.0f, 0.5f, 0.4f, 2, -1.f, 0.05f}}};
    for (const Case& c : cases) {
        lumoNppFilterHandle_t f = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        ASSERT_EQ(lumoNppFilterCreate(&f, c.type, nullptr, W, H, src.buffer, &dst), LUMO_OK);
        lumoNPPUnsharpMaskFilter_t p = c.p;
        ASSERT_EQ(lumoNppFilterTransform(f, W, H, &p), LUMO_OK);
        const auto got = Export<T>(dst, W, H, 1);
        const int threshold = int(c.p.threshold * float(1u << bits));
        for (unsigned i = 0; i < W * H; ++i) {
            const int diff = int(v[i]) - int(blurred[i]);
            if (c.type == NPP_UNSHARP_MASK_HARD && std::abs(diff) <= threshold) {
                ASSERT_EQ(got[i], v[i]) << "gated sample " << i;
                continue;
            }
            const double d = std::fabs((v[i] / top - c.p.envelopMedian) / c.p.envelopSigma);
            const double w = std::exp(double(int(c.p.envelopCoef)) * std::pow(d, c.p.envelopRank));
            const double want = std::min(top, std::max(0.0, v[i] + c.p.amount * w * diff));
            ASSERT_NEAR(got[i], std::floor(want + 0.5), 1.0) << bits << "-bit sample " << i << " type " << c.type;
        }
        lumoNppFilterDestroy(f);
    }
}

TEST_F(NppPlugins, UnsharpSharpenStepFollowsTheEnvelopeRule) {
    CheckSharpenRule<uint8_t>(LUMO_I8, 8);
    CheckSharpenRule<uint16_t>(LUMO_I16, 16);
    CheckSharpenRule<uint16_t>(LUMO_I12, 12);
}

// RGB8 sharpens the luma: a gray image with blur-only parameters comes back as its blur,
// within the video-range round trip.
TEST_F(NppPlugins, UnsharpRgb8BlursTheLumaOfAGrayImage) {
    const unsigned W = 45, H = 19;
    testsupport::Random rnd(12);
    Surface src(LUMO_RGB8, W, H);
    std::vector<uint8_t> v(W * H * 3);
    std::vector<double> gray(W * H);
    for (unsigned i = 0; i < W * H; ++i) {
        gray[i] = 16 + rnd.Next() % 220;
        v[3 * i] = v[3 * i + 1] = v[3 * i + 2] = uint8_t(gray[i]);
    }
    src.Load(v);
    lumoNppFilterHandle_t f = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoNPPUnsharpMaskFilter_t p = BlurOnly(1.0f);
    ASSERT_EQ(lumoNppFilterCreate(&f, NPP_UNSHARP_MASK_SOFT, &p, W, H, src.buffer, &dst), LUMO_OK);
    ASSERT_EQ(lumoNppFilterTransform(f, W, H, nullptr), LUMO_OK);
    const auto got = Export<uint8_t>(dst, W, H, 3);
    const std::vector<double> blur = ScalarBlur(gray, W, H, 1.0);
    for (unsigned i = 0; i < W * H * 3; ++i) ASSERT_NEAR(got[i], blur[i / 3], 3.0) << i;
    lumoNppFilterDestroy(f);
}

// Three-plane 12- and 16-bit RGB sharpens the full-range BT.601 luma: with blur-only parameters
// every channel comes back as the colour of the blurred luma and the source chroma (double-
// precision reference), within the rounding of the two conversions.
TEST_F(NppPlugins, UnsharpPlanarRgbBlursTheLumaAndKeepsTheChroma) {
    const unsigned W = 53, H = 13;  // rows of several vector steps and a remainder
    for (lumoSurfaceFormat_t fmt : {LUMO_RGB12, LUMO_RGB16}) {
        const double top = fmt == LUMO_RGB12 ? 4095 : 65535, off = fmt == LUMO_RGB12 ? 2048 : 32768;
        testsupport::Random rnd(fmt == LUMO_RGB12 ? 21 : 22);
        Surface src(fmt, W, H);
        std::vector<uint16_t> v(W * H * 3);
        std::vector<double> y(W * H), cb(W * H), cr(W * H);
        for (unsigned i = 0; i < W * H; ++i) {
            // Smooth colours so that no channel meets the clamp after the luma changes.
            const double base = top * (0.3 + 0.3 * std::sin(0.2 * (i % W)) * std::cos(0.3 * (i / W)));
            const double r = base + rnd.Next() % unsigned(top * 0.05), g = base * 0.9, b = base * 1.1;
            v[3 * i] = uint16_t(r), v[3 * i + 1] = uint16_t(g), v[3 * i + 2] = uint16_t(b);
            const double R = v[3 * i], G = v[3 * i + 1], B = v[3 * i + 2];
            y[i] = std::floor(0.299 * R + 0.587 * G + 0.114 * B + 0.5);
            cb[i] = std::floor(-0.168736 * R - 0.331264 * G + 0.5 * B + off + 0.5);
            cr[i] = std::floor(0.5 * R - 0.418688 * G - 0.081312 * B + off + 0.5);
        }
        src.Load(v);
        lumoNppFilterHandle_t f = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        lumoNPPUnsharpMaskFilter_t p = BlurOnly(1.0f);
        ASSERT_EQ(lumoNppFilterCreate(&f, NPP_UNSHARP_MASK_SOFT, &p, W, H, src.buffer, &dst), LUMO_OK);
        ASSERT_EQ(lumoNppFilterTransform(f, W, H, nullptr), LUMO_OK);
        const auto got = Export<uint16_t>(dst, W, H, 3);
        const std::vector<double> blur = ScalarBlur(y, W, H, 1.0);
        for (unsigned i = 0; i < W * H; ++i) {
            const double l = blur[i], u = cb[i] - off, w = cr[i] - off;
            const double want[3] = {l + 1.402 * w, l - 0.344136 * u - 0.714136 * w, l + 1.772 * u};
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(got[3 * i + c], want[c], 2.5) << "format " << fmt << " pixel " << i << " channel " << c;
        }
        lumoNppFilterDestroy(f);
    }
}

TEST_F(NppPlugins, UnsharpLeavesFlatImagesAsTheyAre) {
    const unsigned W = 33, H = 17;
    lumoNPPUnsharpMaskFilter_t p{1.5f, 1.2f, 0.5f, 0.3f, 2, -2.f, 0.1f};
    for (lumoNPPImageFilterType_t type : {NPP_UNSHARP_MASK_SOFT, NPP_UNSHARP_MASK_HARD}) {
        {
            Surface s(LUMO_I8, W, H);
            std::vector<uint8_t> v(W * H, 173);
            s.Load(v);
            lumoNppFilterHandle_t f;
            lumoDeviceSurfaceBuffer_t* dst;
            ASSERT_EQ(lumoNppFilterCreate(&f, type, &p, W, H, s.buffer, &dst), LUMO_OK);
            ASSERT_EQ(lumoNppFilterTransform(f, W, H, &p), LUMO_OK);
            EXPECT_EQ(Export<uint8_t>(dst, W, H, 1), v);
            lumoNppFilterDestroy(f);
        }
        for (lumoSurfaceFormat_t fmt : {LUMO_I12, LUMO_I16, LUMO_RGB12, LUMO_RGB16}) {
            Surface s(fmt, W, H);
            const unsigned n = W * H * s.channels;
            std::vector<uint16_t> v(n);
            for (unsigned i = 0; i < n; ++i) v[i] = fmt == LUMO_I12 || fmt == LUMO_RGB12 ? 3001 : 50001;
            s.Load(v);
            lumoNppFilterHandle_t f;
            lumoDeviceSurfaceBuffer_t* dst;
            ASSERT_EQ(lumoNppFilterCreate(&f, type, nullptr, W, H, s.buffer, &dst), LUMO_OK);
            ASSERT_EQ(lumoNppFilterTransform(f, W, H, &p), LUMO_OK);
            EXPECT_EQ(Export<uint16_t>(dst, W, H, s.channels), v) << "format " << fmt;
            lumoNppFilterDestroy(f);
        }
        {
            // RGB8 goes through video-range YCbCr: a flat colour comes back within the round trip.
            Surface s(LUMO_RGB8, W, H);
            std::vector<uint8_t> v(W * H * 3);
            for (unsigned i = 0; i < W * H; ++i) {
                v[3 * i] = 200;
                v[3 * i + 1] = 90;
                v[3 * i + 2] = 30;
            }
            s.Load(v);
            lumoNppFilterHandle_t f;
            lumoDeviceSurfaceBuffer_t* dst;
            ASSERT_EQ(lumoNppFilterCreate(&f, type, &p, W, H, s.buffer, &dst), LUMO_OK);
            ASSERT_EQ(lumoNppFilterTransform(f, W, H, nullptr), LUMO_OK);
            const auto got = Export<uint8_t>(dst, W, H, 3);
            for (unsigned i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], v[i], 2) << i;
            lumoNppFilterDestroy(f);
        }
    }
}

TEST_F(NppPlugins, UnsharpSharpensAnEdge) {
    // A step edge gets overshoot on both sides with SOFT; HARD with a threshold above the edge's
    // local difference changes nothing.
    const unsigned W = 32, H = 8;
    Surface s(LUMO_I8, W, H);
    std::vector<uint8_t> v(W * H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) v[y * W + x] = x < W / 2 ? 100 : 160;
    s.Load(v);
    lumoNppFilterHandle_t soft, hard;
    lumoDeviceSurfaceBuffer_t *d1, *d2;
    lumoNPPUnsharpMaskFilter_t p{1.0f, 1.0f, 0.5f, 0.5f, 2, -1.f, 0.5f};
    ASSERT_EQ(lumoNppFilterCreate(&soft, NPP_UNSHARP_MASK_SOFT, &p, W, H, s.buffer, &d1), LUMO_OK);
    ASSERT_EQ(lumoNppFilterCreate(&hard, NPP_UNSHARP_MASK_HARD, &p, W, H, s.buffer, &d2), LUMO_OK);
    ASSERT_EQ(lumoNppFilterTransform(soft, W, H, nullptr), LUMO_OK);
    ASSERT_EQ(lumoNppFilterTransform(hard, W, H, nullptr), LUMO_OK);
    const auto a = Export<uint8_t>(d1, W, H, 1), b = Export<uint8_t>(d2, W, H, 1);
    EXPECT_LT(a[3 * W + W / 2 - 1], 100);
    EXPECT_GT(a[3 * W + W / 2], 160);
    EXPECT_EQ(a[3 * W + 2], 100);
    EXPECT_EQ(b, v);
    lumoNppFilterDestroy(soft);
    lumoNppFilterDestroy(hard);
}

// The unsharp mask's own kernels in their GPU form (CUDA's execution model) give the image of the fused
// passes for every format, both types and sizes that end inside a word and span several blocks; the
// last of them runs on its configuration: the sharpen step 32 x 32 threads over 128 (8-bit) or 64
// (16-bit) columns of 256 rows, the conversion back of the three-plane formats over 64 columns of 128,
// NPP's conversion back to interleaved RGB 32 x 8 threads over as many pixels.
TEST_F(NppPlugins, UnsharpGpuFormsGiveTheFusedImage) {
    const int workers = cudaCpuWorkerCount();
    cudaCpuSetWorkerCount(3);
    const struct { unsigned w, h; } sizes[] = {{5, 3}, {37, 9}, {130, 260}};
    // Radius 4 puts the image of the border-extended plane at whole words, radius 3 off them.
    const lumoNPPUnsharpMaskFilter_t params[] = {{0.8f, 1.2f, 0.45f, 0.3f, 2, -2.f, 0.02f},
                                                 {1.5f, 1.0f, 0.6f, 0.2f, 4, -1.f, 0.05f}};
    for (lumoNPPUnsharpMaskFilter_t p : params)
        for (lumoSurfaceFormat_t fmt : {LUMO_I8, LUMO_I12, LUMO_I16, LUMO_RGB8, LUMO_RGB12, LUMO_RGB16})
            for (lumoNPPImageFilterType_t type : {NPP_UNSHARP_MASK_SOFT, NPP_UNSHARP_MASK_HARD})
                for (const auto& sz : sizes) {
                    SCOPED_TRACE(testing::Message() << "format " << fmt << " type " << type << " sigma " << p.sigma
                                                    << " " << sz.w << "x" << sz.h);
                    Surface s(fmt, sz.w, sz.h);
                    testsupport::Random rnd(sz.w * 3 + sz.h);
                    const unsigned top = fmt == LUMO_I8 || fmt == LUMO_RGB8     ? 255
                                         : fmt == LUMO_I12 || fmt == LUMO_RGB12 ? 4095
                                                                                : 65535;
                    std::vector<uint8_t> v8(size_t(sz.w) * sz.h * s.channels);
                    std::vector<uint16_t> v16(v8.size());
                    for (size_t i = 0; i < v8.size(); ++i) {
                        v16[i] = uint16_t(rnd.Next() % (top + 1));
                        v8[i] = uint8_t(v16[i]);
                    }
                    if (s.bytes == 1)
                        s.Load(v8);
                    else
                        s.Load(v16);
                    lumoNppFilterHandle_t f = nullptr;
                    lumoDeviceSurfaceBuffer_t* dst = nullptr;
                    ASSERT_EQ(lumoNppFilterCreate(&f, type, &p, sz.w, sz.h, s.buffer, &dst), LUMO_OK);
                    std::vector<uint16_t> out[2];
                    for (int gpu = 0; gpu < 2; ++gpu) {
                        cudaCpuSetGpuForms(gpu);
                        ASSERT_EQ(lumoNppFilterTransform(f, sz.w, sz.h, nullptr), LUMO_OK);
                        cudaCpuSetGpuForms(0);
                        if (s.bytes == 1) {
                            const auto got = Export<uint8_t>(dst, sz.w, sz.h, s.channels);
                            out[gpu].assign(got.begin(), got.end());
                        } else {
                            out[gpu] = Export<uint16_t>(dst, sz.w, sz.h, s.channels);
                        }
                    }
                    EXPECT_TRUE(out[0] == out[1]);
                    dim3 grid, block;
                    ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                    if (fmt == LUMO_RGB8) {
                        // Interleaved RGB goes back through NPP's conversion: 32 x 8 threads a pixel each.
                        EXPECT_EQ(block.x, 32u);
                        EXPECT_EQ(block.y, 8u);
                        EXPECT_EQ(grid.x, (sz.w + 31) / 32);
                        EXPECT_EQ(grid.y, (sz.h + 7) / 8);
                        lumoNppFilterDestroy(f);
                        continue;
                    }
                    EXPECT_EQ(block.x, 32u);
                    EXPECT_EQ(block.y, 32u);
                    const bool planar = fmt == LUMO_RGB12 || fmt == LUMO_RGB16;
                    EXPECT_EQ(grid.x, (sz.w + (s.bytes == 1 ? 127 : 63)) / (s.bytes == 1 ? 128 : 64));
                    EXPECT_EQ(grid.y, (sz.h + (planar ? 127 : 255)) / (planar ? 128 : 256));
                    lumoNppFilterDestroy(f);
                }
    cudaCpuSetWorkerCount(workers);
}

TEST_F(NppPlugins, GaussianSharpenKernelHasUnitSumAndSharpens) {
    // A flat image stays flat (unit sum); a single bright pixel gets darker neighbours.
    const unsigned W = 15, H = 15;
    Surface s(LUMO_I8, W, H);
    std::vector<uint8_t> v(W * H, 100);
    v[7 * W + 7] = 200;
    s.Load(v);
    lumoNppFilterHandle_t f;
    lumoDeviceSurfaceBuffer_t* dst;
    ASSERT_EQ(lumoNppFilterCreate(&f, NPP_GAUSSIAN_SHARPEN, nullptr, W, H, s.buffer, &dst), LUMO_OK);
    lumoNPPGaussianFilter_t g{1.0, 1.0};
    ASSERT_EQ(lumoNppFilterTransform(f, W, H, &g), LUMO_OK);
    const auto got = Export<uint8_t>(dst, W, H, 1);
    EXPECT_EQ(got[0], 100);
    EXPECT_GT(got[7 * W + 7], 200 - 1);
    EXPECT_LT(got[7 * W + 6], 100);
    EXPECT_EQ(got[7 * W + 6], got[7 * W + 8]);
    EXPECT_EQ(got[6 * W + 7], got[8 * W + 7]);
    lumoNppFilterDestroy(f);
}

TEST_F(NppPlugins, FilterStatusesAndMessages) {
    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    const unsigned W = 16, H = 8;
    Surface i8(LUMO_I8, W, H), i12(LUMO_I12, W, H), i10(LUMO_I10, W, H);
    lumoNppFilterHandle_t f = reinterpret_cast<lumoNppFilterHandle_t>(0x1234);
    const lumoNppFilterHandle_t untouched = f;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoNPPUnsharpMaskFilter_t good{1.f, 1.f, 0.5f, 0.3f, 2, -2.f, 0.5f};
    lumoNPPGaussianFilter_t g{1.0, 1.0};

    // Creation refusals leave the caller's handle and allocate nothing.
    EXPECT_EQ(lumoNppFilterCreate(&f, static_cast<lumoNPPImageFilterType_t>(0), nullptr, W, H, i8.buffer, &dst),
              LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoNppFilterCreate(&f, static_cast<lumoNPPImageFilterType_t>(4), nullptr, W, H, i8.buffer, &dst),
              LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoNppFilterCreate(&f, NPP_GAUSSIAN_SHARPEN, nullptr, W, H, i12.buffer, &dst), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(lumoNppFilterCreate(&f, NPP_UNSHARP_MASK_SOFT, nullptr, W + 1, H, i8.buffer, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(f, untouched);

    struct Bad {
        lumoNPPUnsharpMaskFilter_t p;
        lumoNPPImageFilterType_t type;
        lumoStatus_t want;
        const char* message;
    } bad[] = {
        {{1, 1, 0.f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopMedian <= 0"},
        {{1, 1, 1.f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopMedian >= 1"},
        {{1, 1, 0.5f, 0.f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopSigma <= 0"},
        {{1, 1, 0.5f, 0.3f, 1, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopRank < 2"},
        {{1, 1, 0.5f, 0.3f, 3, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopRank % 2 == 1"},
        {{1, 1, 0.5f, 0.3f, 2, 0, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "envelopCoef >= 0"},
        {{1, 1, 0.5f, 0.3f, 2, -2, 1.5f}, NPP_UNSHARP_MASK_HARD, LUMO_INVALID_VALUE, "threshold > 1"},
        {{1, 1, 0.5f, 0.3f, 2, -2, -0.1f}, NPP_UNSHARP_MASK_HARD, LUMO_INVALID_VALUE, "threshold < 0"},
        {{1, 8.2f, 0.5f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_SIZE, "Filter radius is too big"},
        // Sigmas whose radius 3 sigma + 0.5 lies past the range of int are as much too big.
        {{1, 1e9f, 0.5f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_SIZE, "radius past int"},
        {{1, 3e38f, 0.5f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_HARD, LUMO_INVALID_SIZE, "radius past int (largest)"},
        {{1, -1e9f, 0.5f, 0.3f, 2, -2, 0.5f}, NPP_UNSHARP_MASK_SOFT, LUMO_INVALID_VALUE, "sigma far below 0"},
    };
    for (Bad& b : bad) {
        lumoNppFilterHandle_t h;
        ASSERT_EQ(lumoNppFilterCreate(&h, b.type, &good, W, H, i8.buffer, &dst), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &b.p), b.want) << b.message;
        // The refused record leaves the accepted one in force.
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, nullptr), LUMO_OK) << b.message;
        lumoNppFilterDestroy(h);
    }
    {
        // A threshold above 1 is a HARD-only refusal; sigma 8.0 is the largest radius (24).
        lumoNppFilterHandle_t h;
        lumoNPPUnsharpMaskFilter_t wide{1, 8.0f, 0.5f, 0.3f, 2, -2, 1.5f};
        ASSERT_EQ(lumoNppFilterCreate(&h, NPP_UNSHARP_MASK_SOFT, &wide, W, H, i8.buffer, &dst), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, nullptr), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W + 1, H, nullptr), LUMO_INVALID_SIZE);
        lumoNppFilterDestroy(h);
    }
    {
        // No record yet: nothing to run.
        lumoNppFilterHandle_t h;
        ASSERT_EQ(lumoNppFilterCreate(&h, NPP_UNSHARP_MASK_SOFT, nullptr, W, H, i8.buffer, &dst), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, nullptr), LUMO_INVALID_VALUE);
        lumoNppFilterDestroy(h);
        // I10 is created and refused at its first transform.
        ASSERT_EQ(lumoNppFilterCreate(&h, NPP_UNSHARP_MASK_SOFT, &good, W, H, i10.buffer, &dst), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, nullptr), LUMO_UNSUPPORTED_FORMAT);
        lumoNppFilterDestroy(h);
        ASSERT_EQ(lumoNppFilterCreate(&h, NPP_GAUSSIAN_SHARPEN, nullptr, W, H, i10.buffer, &dst), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &g), LUMO_UNSUPPORTED_FORMAT);
        lumoNppFilterDestroy(h);
    }
    {
        // Gaussian sharpen: radius limits and the required record.
        lumoNppFilterHandle_t h;
        ASSERT_EQ(lumoNppFilterCreate(&h, NPP_GAUSSIAN_SHARPEN, nullptr, W, H, i8.buffer, &dst), LUMO_OK);
        lumoNPPGaussianFilter_t half{0.5, 1.0}, seven{7.0, 2.0}, over{7.01, 2.0}, flat{1.0, 0.0};
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &half), LUMO_INVALID_VALUE);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &seven), LUMO_OK);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &over), LUMO_INVALID_VALUE);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, &flat), LUMO_INVALID_VALUE);
        EXPECT_EQ(lumoNppFilterTransform(h, W, H, nullptr), LUMO_INVALID_VALUE);
        lumoNppFilterDestroy(h);
    }
    EXPECT_EQ(lumoNppFilterTransform(nullptr, W, H, nullptr), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoNppFilterDestroy(nullptr), LUMO_INVALID_HANDLE);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);

    const std::string text = ReadFile(path);
    for (const char* line :
         {"NPP Image filter. Create", "\tfilter type: Other", "\tfilter type: NPP_UNSHARP_MASK_SOFT",
          "Incorrect value envelopRank: envelopRank % 2 == 1", "Incorrect value threshold: threshold > 1",
          "Filter radius is too big", "Filter radius is invalid (radius < 1)", "Filter parameters have not to be NULL",
          "Unsupported surface format", "NPP Image filter. Transform\n\thandle: 0x", "NPP Image filter Destroyed.",
          "\tlumoNPPUnsharpMaskFilter_t:\n\t\tamount: 1\n\t\tsigma: 1\n\t\tenvelop:\n\t\tmedian: 0.5\n\t\tsigma: "
          "0.3\n\t\trank: 2\n\t\tcoof: -2\n\t\tthreshold: 0.5\n",
          "\tStatus: "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The parameter pointer is traced before the size although it is the last argument.
    const size_t t = text.find("NPP Image filter. Transform");
    ASSERT_NE(t, std::string::npos);
    EXPECT_LT(text.find("\tfilter parameters:", t), text.find("\twidth:", t));
}

TEST_F(NppPlugins, RotateDestinationQuadAndClamp) {
    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    const unsigned W = 30, H = 40;  // diagonal 50
    Surface s(LUMO_RGB12, W, H);
    std::vector<uint16_t> v(W * H * 3);
    testsupport::Random rnd(8);
    for (auto& x : v) x = static_cast<uint16_t>(rnd.Next() % 4096);
    s.Load(v);
    lumoNppRotateHandle_t r = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoNppRotateCreate(&r, NPP_INTER_SUPER, s.buffer, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoNppRotateCreate(&r, NPP_INTER_LANCZOS, s.buffer, &dst), LUMO_INVALID_VALUE);
    ASSERT_EQ(lumoNppRotateCreate(&r, NPP_INTER_CUBIC, s.buffer, &dst), LUMO_OK);
    lumoDeviceSurfaceBufferInfo_t info;
    ASSERT_EQ(lumoGetDeviceSurfaceBufferInfo(dst, &info), LUMO_OK);
    EXPECT_EQ(info.maxWidth, 50u);
    EXPECT_EQ(info.maxHeight, 50u);
    unsigned long size = 0;
    ASSERT_EQ(lumoNppRotateGetAllocatedGpuMemorySize(r, &size), LUMO_OK);
    const unsigned long buffer = 3ul * info.maxPitch * info.maxHeight;
    EXPECT_EQ(size, (3 * buffer + 127) / 128 * 128);

    NppQuadCorners_t q;
    ASSERT_EQ(lumoNppRotateGetRotateQuad(r, W, H, 0.0, 0.0, 0.0, &q), LUMO_OK);
    EXPECT_DOUBLE_EQ(q.corners[2][0], W);
    EXPECT_DOUBLE_EQ(q.corners[2][1], H);
    EXPECT_EQ(lumoNppRotateTransform(r, W, H, 51, 10, 30.0, 0, 0), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoNppRotateTransform(r, W, H, 10, 51, 30.0, 0, 0), LUMO_INVALID_SIZE);
    ASSERT_EQ(lumoNppRotateTransform(r, W, H, 50, 50, 30.0, 20.0, 5.0), LUMO_OK);
    const auto got = Export<uint16_t>(dst, 50, 50, 3);
    for (uint16_t x : got) ASSERT_LE(x, 4095);
    lumoNppRotateDestroy(r);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string text = ReadFile(path);
    for (const char* line : {"NPP Rotate. Create", "\tinterpolation: 1", "ROI width greater than MaxWidth",
                             "ROI height greater than MaxWidth",
                             "\tQuad corners:\n\t\tleft bottom corner: (0, 0)\n"
                             "\t\tleft top corner: (0, 40)\n\t\tright top corner: (30, 40)\n"
                             "\t\tright bottom corner: (30, 0)\n",
                             "NPP Rotate. Destroyed"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(NppPlugins, ResizeFindsTheRequestedWidth) {
    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    const unsigned W = 192, H = 108;
    Surface s(LUMO_RGB8, W, H);
    std::vector<uint8_t> v(W * H * 3, 77);
    s.Load(v);
    lumoNppResizeHandle_t r = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(lumoNppResizeCreate(&r, 200, 120, s.buffer, &dst), LUMO_OK);
    int height = -1;
    ASSERT_EQ(lumoNppResizeTransform(r, NPP_INTER_LINEAR, W, H, 96, &height, 0, 0), LUMO_OK);
    EXPECT_EQ(height, 54);
    lumoDeviceSurfaceBufferInfo_t info;
    lumoGetDeviceSurfaceBufferInfo(dst, &info);
    EXPECT_EQ(info.width, 96u);
    EXPECT_EQ(info.height, 54u);
    EXPECT_EQ(Export<uint8_t>(dst, 96, 54, 3), std::vector<uint8_t>(96 * 54 * 3, 77));
    ASSERT_EQ(lumoNppResizeTransformStretch(r, NPP_INTER_CUBIC, W, H, 150, 40, 0, 0), LUMO_OK);
    lumoGetDeviceSurfaceBufferInfo(dst, &info);
    EXPECT_EQ(info.width, 150u);
    EXPECT_EQ(info.height, 40u);
    EXPECT_EQ(lumoNppResizeTransform(r, NPP_INTER_LINEAR, W, H, 400, &height, 0, 0), LUMO_INVALID_SIZE);
    lumoNppResizeDestroy(r);

    Surface g(LUMO_I8, W, H);
    ASSERT_EQ(lumoNppResizeCreate(&r, 200, 120, g.buffer, &dst), LUMO_OK);
    EXPECT_EQ(lumoNppResizeTransform(r, NPP_INTER_LINEAR, W, H, 96, &height, 0, 0), LUMO_UNSUPPORTED_FORMAT);
    lumoNppResizeDestroy(r);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string text = ReadFile(path);
    for (const char* line :
         {"NPP Resize. Transform", "\tinterpolation: NPP_INTER_LINEAR", "\tresize type: NPP_INTER_CUBIC",
          "\tresized height: 54", "\tresized height: 40", "NPP Resize. Destroyed"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// A JPEG 2000 decoder asked for another output format changes the format of the surface it
// handed out, in place. A plug-in component serves the format it was made for: on a switched
// source it says 15 and "Unsupported surface format" with the offered format, reads and writes
// nothing (the destination keeps its bytes, size and format, also through a resize at the same
// size), and once the source is back it gives what a fresh component gives. RGB12 is the SDK's
// three-plane surface of an RGB12 picture.
TEST_F(NppPlugins, SourceSwitchedToAnotherFormatIsRefused) {
    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    const unsigned W = 24, H = 16;
    struct Case {
        Plugin kind;
        lumoSurfaceFormat_t made, switched;
    } cases[] = {
        // The Gaussian filter is made on neither I12 nor the three 12-bit planes.
        {Plugin::Gaussian, LUMO_I8, LUMO_RGB8},
        {Plugin::Gaussian, LUMO_RGB8, LUMO_RGB12_PLANAR},
        {Plugin::Unsharp, LUMO_I8, LUMO_RGB8},
        {Plugin::Unsharp, LUMO_I12, LUMO_I16},
        {Plugin::Unsharp, LUMO_RGB8, LUMO_RGB12_PLANAR},
        {Plugin::Unsharp, LUMO_RGB12, LUMO_I8},
        {Plugin::Rotate, LUMO_I8, LUMO_RGB8},
        {Plugin::Rotate, LUMO_I12, LUMO_I16},
        {Plugin::Rotate, LUMO_RGB8, LUMO_RGB12_PLANAR},
        {Plugin::Rotate, LUMO_RGB12, LUMO_I8},
        // The resize serves RGB8 and the three-plane formats only.
        {Plugin::Resize, LUMO_RGB8, LUMO_RGB12_PLANAR},
        {Plugin::ResizeSameSize, LUMO_RGB12, LUMO_I8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "component " << int(c.kind) << " made " << c.made << " switched to "
                                        << c.switched);
        Surface src(c.made, W, H);
        LoadRandom(src, W + c.made);
        const lumoSurfaceFormat_t made = src.buffer->surfaceFmt;
        PluginComponent component(c.kind, src.buffer, W, H);
        ASSERT_NE(component.dst, nullptr);
        ASSERT_EQ(component.Run(), LUMO_OK);

        lumoDeviceSurfaceBufferInfo_t before, after;
        ASSERT_EQ(lumoGetDeviceSurfaceBufferInfo(component.dst, &before), LUMO_OK);
        FillDevice(component.dst, 0x5a);
        src.buffer->Init(src.buffer->maxWidth, src.buffer->maxHeight, c.switched);
        EXPECT_EQ(component.Run(), LUMO_UNSUPPORTED_SURFACE);
        const std::vector<uint8_t> kept = DeviceBytes(component.dst);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), uint8_t(0x5a)), std::ptrdiff_t(kept.size()));
        ASSERT_EQ(lumoGetDeviceSurfaceBufferInfo(component.dst, &after), LUMO_OK);
        EXPECT_EQ(after.surfaceFmt, before.surfaceFmt);
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.height, before.height);

        src.buffer->Init(src.buffer->maxWidth, src.buffer->maxHeight, made);
        const std::vector<uint8_t> again = component.CleanRun();
        PluginComponent fresh(c.kind, src.buffer, W, H);
        EXPECT_TRUE(again == fresh.CleanRun());
    }
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string text = ReadFile(path);
    for (const char* line : {"Unsupported surface format: RGB8\n", "Unsupported surface format: I16\n",
                             "Unsupported surface format: I8\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// After a switch ChangeSrcBuffer compares an offered source with the format the component was
// made for, not with the switched source's: a surface of the made format is taken and works, one
// of the picture's format is refused with 15.
TEST_F(NppPlugins, ChangeSrcBufferAfterASwitchTakesTheMadeFormat) {
    const unsigned W = 20, H = 12;
    for (Plugin kind : {Plugin::Unsharp, Plugin::Rotate, Plugin::Resize}) {
        SCOPED_TRACE(testing::Message() << "component " << int(kind));
        Surface src(LUMO_RGB8, W, H), same(LUMO_RGB8, W, H), other(LUMO_RGB12, W, H);
        LoadRandom(src, 1);
        LoadRandom(same, 2);
        PluginComponent component(kind, src.buffer, W, H);
        ASSERT_NE(component.dst, nullptr);
        src.buffer->Init(W, H, LUMO_RGB12_PLANAR);
        EXPECT_EQ(component.ChangeSrcBuffer(other.buffer), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(component.Run(), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(component.ChangeSrcBuffer(same.buffer), LUMO_OK);
        const std::vector<uint8_t> got = component.CleanRun();
        PluginComponent fresh(kind, same.buffer, W, H);
        EXPECT_TRUE(got == fresh.CleanRun());
        src.buffer->Init(W, H, LUMO_RGB8);
    }
}

// The same for the maxima: after the source took other maxima in place (a decoder's surface for a
// picture of other sides), a surface of those maxima is refused with 9 and the component reads its
// source as before; one of the maxima it was made for is taken and works.
TEST_F(NppPlugins, ChangeSrcBufferAfterAResizeTakesTheMadeMaxima) {
    const unsigned W = 20, H = 12;
    for (Plugin kind : {Plugin::Unsharp, Plugin::Rotate, Plugin::Resize}) {
        SCOPED_TRACE(testing::Message() << "component " << int(kind));
        // RGB8 rows of 2W x H/2 fill the memory of W x H.
        Surface src(LUMO_RGB8, W, H), same(LUMO_RGB8, W, H), wide(LUMO_RGB8, 2 * W, H / 2);
        LoadRandom(src, 1);
        LoadRandom(same, 2);
        LoadRandom(wide, 3);
        PluginComponent component(kind, src.buffer, W, H);
        ASSERT_NE(component.dst, nullptr);
        const std::vector<uint8_t> first = component.CleanRun();
        src.buffer->Init(2 * W, H / 2, LUMO_RGB8);
        EXPECT_EQ(component.ChangeSrcBuffer(wide.buffer), LUMO_INVALID_SIZE);
        src.buffer->Init(W, H, LUMO_RGB8);
        EXPECT_TRUE(component.CleanRun() == first) << "the refused surface was taken";
        src.buffer->Init(2 * W, H / 2, LUMO_RGB8);
        EXPECT_EQ(component.ChangeSrcBuffer(same.buffer), LUMO_OK);
        const std::vector<uint8_t> got = component.CleanRun();
        PluginComponent fresh(kind, same.buffer, W, H);
        EXPECT_TRUE(got == fresh.CleanRun());
        src.buffer->Init(W, H, LUMO_RGB8);
    }
}
