// denoise_component_test.cpp - the lumoDenoise family: results against the scalar reference over
// formats, sizes and parameters, Bayer planes, a noisy photograph, statuses, traces and threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "denoise/Dispatcher.h"
#include "denoise/WaveletTransforms.h"
#include "denoise_reference.h"
#include "lumo/lumoTrace.h"
#include "trace_file.h"

namespace {

using denoisetest::Compare;
using denoisetest::Difference;
using denoisetest::MakeImage;
using denoisetest::Parameters;
using denoisetest::Random;
using denoisetest::Surface;
using testsupport::TraceFile;

// Puts the process-wide emulator settings and the AVX2 switch back when a test ends, on a failed
// assertion too. Declare it first in the test, so that it is destroyed last, after the denoisers
// that ran under the changed settings. The final call reads and drops a pending CUDA error so that
// it does not reach the next test.
struct DeviceGuard {
    ~DeviceGuard() {
        cudaCpuResetSettings();
        SetWaveletAvx2Allowed(true);
        (void)cudaGetLastError();
    }
};

// One denoiser over its own source surface.
class Denoiser {
public:
    // The create result is kept in `status` rather than asserted here, so a test that wants to
    // stop on failure asserts it itself. The handle then stays null and the destructor skips the
    // destroy.
    Denoiser(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, lumoDenoiseThresholdFunctionType_t f,
             lumoWaveletType_t w)
        : source(format, maxWidth, maxHeight) {
        lumoDenoiseStaticParameters_t sp{f, w};
        status = lumoDenoiseCreate(&handle, format, &sp, maxWidth, maxHeight, source.Get(), &destination);
    }
    // The destructor body runs before the members are destroyed, so the denoiser is gone before
    // the source surface it was created over.
    ~Denoiser() {
        if (handle != nullptr) {
            EXPECT_EQ(lumoDenoiseDestroy(handle), LUMO_OK);
        }
    }
    // Uploads the image, denoises at the image's own size and reads the result back. The
    // parameters come by value because the call takes a pointer to a non-const record. The status
    // is checked with EXPECT since gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    ref::Image Run(const ref::Image& in, lumoDenoiseParameters_t p) {
        source.Upload(in);
        EXPECT_EQ(lumoDenoiseTransform(handle, &p, unsigned(in.w), unsigned(in.h)), LUMO_OK);
        return Surface::Read(*destination, static_cast<unsigned char*>(destination->GetChannelR()));
    }

    // Declared first: it must exist before the create call in the constructor body and must
    // outlive the handle.
    Surface source;
    lumoDenoiseHandle_t handle = nullptr;
    // Set by the create call and never released here; the tests only read, paint and measure it.
    lumoDeviceSurfaceBuffer_t* destination = nullptr;
    lumoStatus_t status = LUMO_OK;
};

// ---- results against the reference ----

TEST(DenoiseResults, FormatsSizesAndParametersAgainstTheReference) {
    const lumoSurfaceFormat_t formats[] = {LUMO_I8,  LUMO_I10,  LUMO_I12,          LUMO_I14,
                                           LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR};
    // A single column, a single row, a tiny odd image, a power of two, and odd sizes where the low
    // and high halves differ in length.
    const struct { int w, h; } sizes[] = {{1, 37}, {41, 1}, {5, 3}, {16, 16}, {17, 9}};
    // Zero, negative and excessive counts are included on purpose. Halving 41 samples reaches one
    // after six steps (21, 11, 6, 3, 2, 1), so 20 asks for far more levels than these sizes hold.
    const int levels[] = {0, 1, 2, 3, 4, 5, 6, 20, -2};
    size_t runs = 0, differing = 0;
    for (lumoSurfaceFormat_t format : formats)
        for (const auto& s : sizes)
            for (lumoWaveletType_t wavelet : {LUMO_CDF_9_7, LUMO_CDF_5_3})
                for (int f = 0; f <= 3; ++f) {
                    // Format, size, wavelet and shrink function are fixed at creation, so one
                    // denoiser serves all 81 parameter sets below (9 level counts, 3 thresholds, 3
                    // enhancements). Reusing it also shows that a run leaves nothing behind that
                    // alters the next one.
                    Denoiser d(format, unsigned(s.w), unsigned(s.h), lumoDenoiseThresholdFunctionType_t(f), wavelet);
                    ASSERT_EQ(d.status, LUMO_OK);
                    const ref::Image in = MakeImage(format, s.w, s.h, unsigned(format * 131 + s.w * 7 + s.h + f));
                    // Thresholds 0, 1, 2 in units of an 8-bit step of the format, and once as they are.
                    const float unit = float(in.Max()) / 255.0f * 8.0f;
                    // Picks raw or scaled thresholds by parity. Each level count takes nine steps,
                    // an odd number, so a threshold and enhancement pair that runs raw at one
                    // level count runs scaled at the next.
                    int k = 0;
                    for (int level : levels)
                        for (float t : {0.0f, 1.0f, 2.0f})
                            for (float e : {0.0f, 1.0f, 2.0f}) {
                                const lumoDenoiseParameters_t p = Parameters(level, (k++ % 2) ? t * unit : t, e);
                                const lumoDenoiseStaticParameters_t sp{lumoDenoiseThresholdFunctionType_t(f), wavelet};
                                const Difference diff = Compare(d.Run(in, p), ref::Denoise(in, sp, p));
                                // One step of difference is allowed for rounding; the message
                                // carries the whole parameter set, because the loops would
                                // otherwise hide which run failed.
                                ASSERT_LE(diff.max, 1) << "format " << format << " " << s.w << "x" << s.h << " wavelet "
                                                       << wavelet << " function " << f << " levels " << level
                                                       << " threshold " << t << " enhance " << e;
                                // Counts images, while `differing` counts samples. The limit after
                                // the loops is therefore fewer than one differing sample per ten
                                // images, not one in ten samples.
                                ++runs;
                                differing += diff.count;
                            }
                }
    // The stages round alike: samples off by one are rare.
    EXPECT_LT(differing, runs / 10);
}

// Large frames take the sizes that the small grid above leaves out. Up to one step per sample is
// accepted, and fewer than 2073 samples may differ (1920 * 1080 / 1000 in integer arithmetic).
TEST(DenoiseResults, FullHdFramesAgainstTheReference) {
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_RGB8}) {
        Denoiser d(format, 1920, 1080, LUMO_SOFT, LUMO_CDF_9_7);
        ASSERT_EQ(d.status, LUMO_OK);
        const ref::Image in = MakeImage(format, 1920, 1080, 77);
        // The I12 threshold is larger because its range is about 16 times that of 8 bits: 40 there
        // is roughly 2.5 in 8-bit steps, close to the 3 used for RGB8.
        const lumoDenoiseParameters_t p = Parameters(5, format == LUMO_I12 ? 40.0f : 3.0f, 1.0f);
        const Difference diff = Compare(d.Run(in, p), ref::Denoise(in, {LUMO_SOFT, LUMO_CDF_9_7}, p));
        EXPECT_LE(diff.max, 1) << format;
        EXPECT_LT(diff.count, size_t(1920 * 1080 / 1000)) << format;
    }
}

// The threshold of 5 and enhancement of 2 are passed although the image must come back unchanged,
// so they may have no effect with this function at one level. Odd sides make the two halves
// unequal. The 5/3 wavelet must be exact on I12 and I16; the other combinations may be off by one.
TEST(DenoiseResults, OneLevelWithoutShrinkageGivesTheImageBack) {
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16, LUMO_I8})
        for (lumoWaveletType_t wavelet : {LUMO_CDF_5_3, LUMO_CDF_9_7}) {
            Denoiser d(format, 67, 45, LUMO_UNKNOWN, wavelet);
            const ref::Image in = MakeImage(format, 67, 45, 3);
            const Difference diff = Compare(d.Run(in, Parameters(1, 5.0f, 2.0f)), in);
            if (wavelet == LUMO_CDF_5_3 && format != LUMO_I8)
                EXPECT_EQ(diff.max, 0) << format;
            else
                EXPECT_LE(diff.max, 1) << format << " " << wavelet;
        }
}

TEST(DenoiseResults, OtherWaveletOnlyConvertsAndClampsToTheFormat) {
    // Values above the format's range (an I12 surface holding 5000) come back at its maximum.
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I12, LUMO_I14}) {
        // The value 7 is neither of the two wavelets, so the call succeeds without a transform and
        // the threshold of 10 must leave the samples alone.
        Denoiser d(format, 8, 2, LUMO_SOFT, static_cast<lumoWaveletType_t>(7));
        ref::Image in(format, 8, 2);
        // The largest value is 15 * 4000 = 60000, which still fits a 16-bit sample. With a maximum
        // of 4095 for I12, samples 0 and 1 (0 and 4000) survive and those from 8000 up come back
        // as 4095.
        for (int i = 0; i < 16; ++i) in.c[0][i] = i * 4000;
        const ref::Image out = d.Run(in, Parameters(3, 10.0f, 1.0f));
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out.c[0][i], std::min(i * 4000, in.Max())) << format;
    }
}

// ---- Bayer planes ----

TEST(DenoiseBayerPlanes, FourPlanesOfAFrameEachAsTheReferenceOnItsOwn) {
    // A plane is half the frame each way, 2000 x 1500, and each plane starts on a multiple of 8
    // rows, so 1500 rows take 1504. The last plane needs no padding after it: 3 * 1504 + 1500 =
    // 6012 rows in all.
    const unsigned W = 4000, H = 3000, PW = 2000, stack = 2 * 1504 + 1504 + 1500;
    Denoiser d(LUMO_I12, PW, stack, LUMO_SOFT, LUMO_CDF_9_7);
    ASSERT_EQ(d.status, LUMO_OK);
    const unsigned pitch = PW * 2;
    // The stack with every row filled (padding rows too), and a marked destination.
    ref::Image whole = MakeImage(LUMO_I12, int(PW), int(stack), 11);
    d.source.Upload(whole);
    // The mark shows which bytes the call wrote. Two mark bytes read as 0xABAB, far above the I12
    // range, so they cannot pass for a denoised sample. As the source has image data in its
    // padding rows, copying those rows would destroy the mark too.
    std::vector<unsigned char> marked(size_t(d.destination->GetBufferSize()), 0xAB);
    ASSERT_EQ(cudaMemcpy(d.destination->GetChannelR(), marked.data(), marked.size(), cudaMemcpyHostToDevice),
              cudaSuccess);
    lumoDenoiseParameters_t p = Parameters(4, 30.0f, 1.0f);
    ASSERT_EQ(lumoDenoiseTransformBayerPlanes(d.handle, &p, W, H), LUMO_OK);
    // The call resizes the destination to one plane's width and the height of the whole stack, not
    // to the frame's size.
    EXPECT_EQ(d.destination->width, PW);
    EXPECT_EQ(d.destination->height, stack);
    std::vector<unsigned char> out(marked.size());
    ASSERT_EQ(cudaMemcpy(out.data(), d.destination->GetChannelR(), out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    const unsigned firstRow[4] = {0, 1504, 3008, 4512};
    for (int plane = 0; plane < 4; ++plane) {
        ref::Image in(LUMO_I12, int(PW), 1500);
        // Cuts the plane out of the uploaded stack, so the reference sees it as an image of its
        // own. If the denoiser let samples of a neighbouring plane or of the padding into the
        // border, the two would differ.
        for (size_t i = 0; i < in.c[0].size(); ++i) in.c[0][i] = whole.c[0][size_t(firstRow[plane]) * PW + i];
        const ref::Image expected = ref::Denoise(in, {LUMO_SOFT, LUMO_CDF_9_7}, p);
        size_t differing = 0;
        int worst = 0;
        for (unsigned y = 0; y < 1500; ++y)
            for (unsigned x = 0; x < PW; ++x) {
                uint16_t v;
                // Copies the two bytes out, because the buffer holds bytes and reading it through
                // a uint16_t pointer would break the aliasing rules.
                std::memcpy(&v, &out[size_t(firstRow[plane] + y) * pitch + 2 * x], 2);
                const int e = std::abs(int(v) - expected.c[0][size_t(y) * PW + x]);
                worst = std::max(worst, e);
                differing += e != 0;
            }
        EXPECT_LE(worst, 1) << "plane " << plane;
        // Fewer than 3000 of a plane's 3,000,000 samples may be off, even by one step.
        EXPECT_LT(differing, size_t(PW) * 1500 / 1000) << "plane " << plane;
    }
    // The padding rows between the planes keep what they held.
    for (unsigned row : {1500u, 1503u, 3004u, 3007u, 4508u, 4511u})
        for (unsigned x = 0; x < pitch; ++x) ASSERT_EQ(out[size_t(row) * pitch + x], 0xAB) << row;
}

TEST(DenoiseBayerPlanes, OddFrameSizes) {
    // 9 x 7: planes of 5 samples, 4, 4, 3, 3 rows at rows 0, 8, 16, 24.
    const unsigned PW = 5, stack = 27;
    Denoiser d(LUMO_I8, PW, stack, LUMO_HARD, LUMO_CDF_5_3);
    const ref::Image whole = MakeImage(LUMO_I8, int(PW), int(stack), 5);
    d.source.Upload(whole);
    lumoDenoiseParameters_t p = Parameters(2, 6.0f, 2.0f);
    ASSERT_EQ(lumoDenoiseTransformBayerPlanes(d.handle, &p, 9, 7), LUMO_OK);
    const ref::Image out = Surface::Read(*d.destination, static_cast<unsigned char*>(d.destination->GetChannelR()));
    const unsigned first[4] = {0, 8, 16, 24}, rows[4] = {4, 4, 3, 3};
    for (int plane = 0; plane < 4; ++plane) {
        ref::Image in(LUMO_I8, int(PW), int(rows[plane]));
        // The length of `in` sets how much is copied, so the shorter planes stop after 3 rows and
        // the padding is left out.
        for (size_t i = 0; i < in.c[0].size(); ++i) in.c[0][i] = whole.c[0][first[plane] * PW + i];
        const ref::Image expected = ref::Denoise(in, {LUMO_HARD, LUMO_CDF_5_3}, p);
        for (size_t i = 0; i < in.c[0].size(); ++i)
            EXPECT_NEAR(out.c[0][first[plane] * PW + i], expected.c[0][i], 1) << plane << " " << i;
    }
}

// ---- a noisy photograph ----

ref::Image ReadPpm(const std::string& path) {
    // Reads a binary PPM with a plain header; a comment line in the header would make the number
    // extraction fail. A file that cannot be opened leaves the sizes at 0 and fails the check
    // below, and the caller then stops on the width.
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    file >> magic >> w >> h >> max;
    // Takes exactly one whitespace byte after the maximum. Skipping more could swallow pixel bytes
    // that happen to equal a space or newline.
    file.get();
    ref::Image image(LUMO_RGB8, w, h);
    std::vector<unsigned char> bytes(size_t(w) * h * 3);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(file.good() && magic == "P6" && max == 255) << path;
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c = 0; c < 3; ++c) image.c[c][i] = bytes[3 * i + c];
    return image;
}

double Psnr(const ref::Image& a, const ref::Image& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t c = 0; c < a.c.size(); ++c)
        for (size_t i = 0; i < a.c[c].size(); ++i, ++n) sum += double(a.c[c][i] - b.c[c][i]) * (a.c[c][i] - b.c[c][i]);
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST(DenoiseResults, NoisyPhotographComesCloserToTheCleanOne) {
    const ref::Image clean = ReadPpm(std::string(DENOISE_TEST_DATA) + "/astronaut256.ppm");
    ASSERT_EQ(clean.w, 256);
    // Gaussian noise of sigma 10 (Box-Muller over a fixed sequence).
    ref::Image noisy = clean;
    // The fixed seed makes the noise, and with it the measured gain, the same on each run.
    Random random(2024);
    for (auto& channel : noisy.c)
        for (int& v : channel) {
            // The lower bound keeps the logarithm finite if the generator returns 0. It also
            // limits the noise to about 6.4 sigma, or 64 steps. The two draws are made in
            // declaration order, so the sequence is reproducible.
            const double u1 = std::max(random.Uniform(), 1e-9), u2 = random.Uniform();
            const double n = 10.0 * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
            // Clamps before rounding so the result stays within 0 to 255; noise on very dark or
            // bright pixels is therefore cut off.
            v = int(std::lround(std::min(255.0, std::max(0.0, v + n))));
        }
    // Soft 9/7, four levels; thresholds 9 (Y) and 10 (Cb, Cr) at the finest level.
    lumoDenoiseParameters_t p{};
    p.dwtLevels = 4;
    for (int c = 0; c < 3; ++c) {
        p.threshold[c] = c == 0 ? 9.0f : 10.0f;
        p.enhance[c] = 1.0f;
        // The record starts zeroed, so the per-level factors must be set explicitly; all 11 rows
        // are filled although only four levels run.
        for (int k = 0; k < 11; ++k) p.thresholdPerLevel[k][c] = 1.0f;
    }
    Denoiser d(LUMO_RGB8, 256, 256, LUMO_SOFT, LUMO_CDF_9_7);
    const ref::Image denoised = d.Run(noisy, p);
    const double before = Psnr(noisy, clean), after = Psnr(denoised, clean);
    // A gain of 2 dB means the mean squared error falls by a factor of about 1.6.
    EXPECT_GE(after - before, 2.0) << "noisy " << before << " dB, denoised " << after << " dB";
    // The gray path: the green channel as I8.
    ref::Image grayClean(LUMO_I8, 256, 256), grayNoisy(LUMO_I8, 256, 256);
    grayClean.c[0] = clean.c[1];
    grayNoisy.c[0] = noisy.c[1];
    Denoiser g(LUMO_I8, 256, 256, LUMO_SOFT, LUMO_CDF_9_7);
    const double grayBefore = Psnr(grayNoisy, grayClean), grayAfter = Psnr(g.Run(grayNoisy, p), grayClean);
    EXPECT_GE(grayAfter - grayBefore, 2.0) << grayBefore << " -> " << grayAfter;
}

// ---- workers and threads ----

TEST(DenoiseThreads, WorkerCountAndConcurrentDenoisersChangeNothing) {
    DeviceGuard guard;
    const ref::Image colour = MakeImage(LUMO_RGB16_PLANAR, 301, 157, 9);
    const ref::Image gray = MakeImage(LUMO_I12, 523, 211, 10);
    const lumoDenoiseParameters_t p = Parameters(4, 400.0f, 1.5f);
    // The worker count holds for the whole process. The results taken with one worker are the
    // baseline for everything below.
    cudaCpuSetWorkerCount(1);
    ref::Image colourOne, grayOne;
    {
        Denoiser a(LUMO_RGB16_PLANAR, 301, 157, LUMO_GARROTE, LUMO_CDF_9_7);
        Denoiser b(LUMO_I12, 523, 211, LUMO_SOFT, LUMO_CDF_5_3);
        colourOne = a.Run(colour, p);
        grayOne = b.Run(gray, p);
    }
    cudaCpuSetWorkerCount(4);
    Denoiser a(LUMO_RGB16_PLANAR, 301, 157, LUMO_GARROTE, LUMO_CDF_9_7);
    Denoiser b(LUMO_I12, 523, 211, LUMO_SOFT, LUMO_CDF_5_3);
    // Exact equality is required here, unlike against the reference: splitting the work among
    // workers may not change a single sample.
    EXPECT_EQ(Compare(a.Run(colour, p), colourOne).count, 0u);
    ref::Image colourTwo, grayTwo;
    // The two threads share only the constant inputs and parameters; each has its own denoiser and
    // its own output image. One denoiser is never used by both at once.
    std::thread first([&] {
        for (int i = 0; i < 5; ++i) colourTwo = a.Run(colour, p);
    });
    std::thread second([&] {
        for (int i = 0; i < 5; ++i) grayTwo = b.Run(gray, p);
    });
    // Both joins must come before the comparisons, which read the images the threads write. Only
    // the last of the five results is compared.
    first.join();
    second.join();
    EXPECT_EQ(Compare(colourTwo, colourOne).count, 0u);
    EXPECT_EQ(Compare(grayTwo, grayOne).count, 0u);
}

TEST(DenoiseThreads, BayerPlanesGiveTheSameBytesOnOneWorkerAndOnMany) {
    DeviceGuard guard;
    // 600 x 400 frame: planes of 300 x 200, stacked 800 rows high (all four denoised together).
    const ref::Image stack = MakeImage(LUMO_I16, 300, 800, 21);
    lumoDenoiseParameters_t p = Parameters(4, 900.0f, 1.25f);
    std::vector<unsigned char> first;
    for (int workers : {1, 5}) {
        cudaCpuSetWorkerCount(workers);
        Denoiser d(LUMO_I16, 300, 800, LUMO_GARROTE, LUMO_CDF_9_7);
        d.source.Upload(stack);
        ASSERT_EQ(lumoDenoiseTransformBayerPlanes(d.handle, &p, 600, 400), LUMO_OK);
        std::vector<unsigned char> out(size_t(d.destination->GetBufferSize()));
        ASSERT_EQ(cudaMemcpy(out.data(), d.destination->GetChannelR(), out.size(), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        // The first pass, on one worker, stores its bytes; the pass on five workers is compared
        // with them.
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first);
    }
}

// ---- the GPU forms ----

// Paints the destination, runs one denoise (or the Bayer planes of a `frameW` x `frameH` frame)
// with the GPU forms on or off, and gives every byte of the destination's allocation.
std::vector<unsigned char> RunForms(Denoiser& d, const lumoDenoiseParameters_t& p, int w, int h, bool gpu, int frameW,
                                    int frameH) {
    // The caller uploads the source beforehand. Sized by the allocation rather than the image, so
    // a write past the last row shows up as well.
    std::vector<unsigned char> out(size_t(d.destination->GetBufferSize()));
    // Both runs start from the same paint, so a byte that only one of them touches makes the two
    // results differ.
    EXPECT_EQ(cudaMemset(d.destination->GetChannelR(), 0x5A, out.size()), cudaSuccess);
    // Switched on just around the call and off again afterwards, so that later runs use the fused
    // passes. A positive `frameW` selects the Bayer call, and `w` and `h` are then ignored.
    cudaCpuSetGpuForms(gpu ? 1 : 0);
    lumoDenoiseParameters_t q = p;
    if (frameW > 0)
        EXPECT_EQ(lumoDenoiseTransformBayerPlanes(d.handle, &q, unsigned(frameW), unsigned(frameH)), LUMO_OK);
    else
        EXPECT_EQ(lumoDenoiseTransform(d.handle, &q, unsigned(w), unsigned(h)), LUMO_OK);
    cudaCpuSetGpuForms(0);
    EXPECT_EQ(cudaMemcpy(out.data(), d.destination->GetChannelR(), out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

// The GPU forms in CUDA's execution model (a lifting level per block of 64 threads over 64 columns
// and 6 ceil(h / 90) rows for 9/7 or 8 ceil(h / 120) for 5/3, through a shared-memory tile; the
// element-wise stages a thread per sample in blocks of 256) write the fused passes' bytes, and
// nothing outside the image: every format, both wavelets, every shrink rule, sizes from 1 x 1 to
// frames of several blocks and tile chunks, Bayer planes, and a wavelet that only converts.
TEST(DenoiseGpuForms, WriteTheFusedPassBytesAtTheirLaunchConfiguration) {
    DeviceGuard guard;
    struct Case {
        lumoSurfaceFormat_t format;
        int w, h;
        int frameW = 0, frameH = 0;  // Bayer planes of a frame of this size
    };
    std::vector<Case> cases;
    for (lumoSurfaceFormat_t format :
         {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const auto& s : {std::pair<int, int>{1, 1}, {1, 9}, {7, 1}, {5, 3}, {67, 45}})
            cases.push_back({format, s.first, s.second});
    // Tall enough for several blocks: 800 rows give 54 rows per block for 9/7 and 56 for 5/3, 15
    // blocks down in both cases, and 131 columns need 3 blocks across.
    cases.push_back({LUMO_I16, 131, 800});
    cases.push_back({LUMO_RGB12_PLANAR, 130, 750});
    cases.push_back({LUMO_I8, 66, 217, 131, 99});  // planes 66 x 50 and 66 x 49, stacked 217 rows high
    // Four planes of 65 x 50, each starting 56 rows after the last: 3 * 56 + 50 = 218.
    cases.push_back({LUMO_I12, 65, 218, 130, 100});
    int run = 0;
    for (const Case& c : cases)
        for (lumoWaveletType_t wavelet : {LUMO_CDF_9_7, LUMO_CDF_5_3, lumoWaveletType_t(5)}) {
            // Another wavelet only converts the samples and back (the Bayer frames keep to the two).
            if (c.frameW > 0 && wavelet != LUMO_CDF_9_7 && wavelet != LUMO_CDF_5_3) continue;
            // One counter chooses all the parameters, which avoids a full product of loops. Run 5,
            // for example, has function 1, three levels, a threshold of 2 units and an enhancement
            // of 1.5. Function and level count both follow run % 4, so they change together.
            // Adding or moving a case shifts the choices of the runs after it.
            ++run;
            const auto f = lumoDenoiseThresholdFunctionType_t(run % 4);
            SCOPED_TRACE("format " + std::to_string(int(c.format)) + " " + std::to_string(c.w) + "x" +
                         std::to_string(c.h) + " wavelet " + std::to_string(int(wavelet)) + " function " +
                         std::to_string(int(f)));
            Denoiser d(c.format, unsigned(c.w), unsigned(c.h), f, wavelet);
            ASSERT_EQ(d.status, LUMO_OK);
            const ref::Image in = MakeImage(c.format, c.w, c.h, unsigned(run));
            d.source.Upload(in);
            const float unit = float(in.Max()) / 255.0f * 8.0f;
            const lumoDenoiseParameters_t p = Parameters(2 + run % 4, unit * float(run % 3), run % 2 ? 1.5f : 1.0f);
            // Both runs use the same denoiser and the same uploaded source, so the switch is the
            // only difference between them.
            const std::vector<unsigned char> fused = RunForms(d, p, c.w, c.h, false, c.frameW, c.frameH);
            const std::vector<unsigned char> gpu = RunForms(d, p, c.w, c.h, true, c.frameW, c.frameH);
            EXPECT_TRUE(gpu == fused);
            dim3 grid, block;
            // Describes the most recent launch, which is the last stage of the GPU run just made.
            // Another launch in between would replace it.
            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
            const bool colour = c.format == LUMO_RGB8 || c.format == LUMO_RGB12_PLANAR || c.format == LUMO_RGB16_PLANAR;
            if (colour || wavelet == lumoWaveletType_t(5)) {
                // The inverse colour transform or level shift, a thread per pixel.
                EXPECT_EQ(block.x, 256u);
                // One block per 256 pixels, rounded up: 67 x 45 is 3015 pixels and needs 12
                // blocks.
                EXPECT_EQ(grid.x, unsigned(c.w * c.h + 255) / 256);
            } else {
                // The finest inverse level, written into the surface.
                const int h = c.frameW > 0 ? (c.frameH + 1) / 2 : c.h, w = c.frameW > 0 ? (c.frameW + 1) / 2 : c.w;
                // Rows per block grow with the height so that the grid stays at 15 blocks down or
                // fewer. With 9/7, a height of 45 gives 6 rows and 8 blocks; 5/3 gives 8 rows and
                // 6 blocks. For Bayer frames `h` is the taller planes' height, so a frame 131 x 99
                // is checked as 66 x 50.
                const int rows = wavelet == LUMO_CDF_9_7 ? 6 * ((h + 89) / 90) : 8 * ((h + 119) / 120);
                EXPECT_EQ(block.x, 64u);
                EXPECT_EQ(block.y, 1u);
                EXPECT_EQ(grid.x, unsigned(w + 63) / 64);
                EXPECT_EQ(grid.y, unsigned((h + rows - 1) / rows));
            }
        }
}

// ---- statuses, memory and traces ----

// True when `wanted` appear in `lines` in this order (each as the start of a line).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // Walks the trace once and moves to the next wanted text at each match, so other lines may lie
    // between. Taking the earliest match never spoils a later one. Leading tabs count, and the
    // search runs on across calls: the wanted lines need not all come from the same one.
    size_t at = 0;
    for (const std::string& line : lines)
        if (at < wanted.size() && line.rfind(wanted[at], 0) == 0) ++at;
    return at == wanted.size();
}

TEST(DenoiseStatus, FailureTable) {
    DeviceGuard guard;
    // The sizes matter to the cases below: `i10` is 200 rows tall so that a Bayer stack would fit
    // and only its format is at fault, and `wider` differs from `gray` by a single column.
    Surface gray(LUMO_I12, 64, 48), colour(LUMO_RGB8, 64, 48), i10(LUMO_I10, 64, 200), bgr(LUMO_BGR8, 64, 48),
        wider(LUMO_I12, 65, 48);
    lumoDenoiseStaticParameters_t sp{LUMO_SOFT, LUMO_CDF_9_7};
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoDenoiseHandle_t h = nullptr;
    struct CreateCase {
        const char* what;
        lumoDenoiseHandle_t* handle;
        void* parameters;
        unsigned maxWidth;
        lumoDeviceSurfaceBuffer_t* src;
        lumoDeviceSurfaceBuffer_t** dst;
        lumoStatus_t status;
    } creates[] = {
        {"null handle pointer", nullptr, &sp, 64, gray.Get(), &dst, LUMO_INVALID_VALUE},
        {"null static record", &h, nullptr, 64, gray.Get(), &dst, LUMO_INVALID_VALUE},
        {"null source", &h, &sp, 64, nullptr, &dst, LUMO_INVALID_VALUE},
        {"null destination pointer", &h, &sp, 64, gray.Get(), nullptr, LUMO_INVALID_VALUE},
        {"maximum width one larger", &h, &sp, 65, gray.Get(), &dst, LUMO_INVALID_VALUE},
        {"unsupported format", &h, &sp, 64, bgr.Get(), &dst, LUMO_UNSUPPORTED_SURFACE},
    };
    // The cases share `h` and `dst`, so both must still be null after each refusal; a create that
    // fails may not leave a partial result behind.
    for (const CreateCase& c : creates) {
        EXPECT_EQ(lumoDenoiseCreate(c.handle, LUMO_I12, c.parameters, c.maxWidth, 48, c.src, c.dst), c.status)
            << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_EQ(dst, nullptr) << c.what;
    }
    // Makes only the next allocation fail, so the same create call succeeds right after it.
    cudaCpuFailNextMalloc();
    EXPECT_EQ(lumoDenoiseCreate(&h, LUMO_I12, &sp, 64, 48, gray.Get(), &dst), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(h, nullptr);

    ASSERT_EQ(lumoDenoiseCreate(&h, LUMO_I12, &sp, 64, 48, gray.Get(), &dst), LUMO_OK);
    lumoDenoiseHandle_t hc = nullptr, h10 = nullptr;
    lumoDeviceSurfaceBuffer_t *dc = nullptr, *d10 = nullptr;
    ASSERT_EQ(lumoDenoiseCreate(&hc, LUMO_RGB8, &sp, 64, 48, colour.Get(), &dc), LUMO_OK);
    ASSERT_EQ(lumoDenoiseCreate(&h10, LUMO_I10, &sp, 64, 200, i10.Get(), &d10), LUMO_OK);
    size_t size = 0;
    ASSERT_EQ(lumoDenoiseGetAllocatedGpuMemorySize(h, &size), LUMO_OK);
    // The destination image plus the work area, each rounded up to 128 bytes. The image part is 64
    // * 48 * 2 = 6144 bytes, already a multiple.
    EXPECT_EQ(size, (64u * 48 * 2 + 127) / 128 * 128 + (DenoiseWorkAreaFloats(64, 48, 1) * 4 + 127) / 128 * 128);
    ASSERT_EQ(lumoDenoiseGetAllocatedGpuMemorySize(hc, &size), LUMO_OK);
    EXPECT_EQ(size, (64u * 3 * 48 + 127) / 128 * 128 + (DenoiseWorkAreaFloats(64, 48, 3) * 4 + 127) / 128 * 128);

    lumoDenoiseParameters_t p = Parameters(3, 1.0f, 1.0f);
    // Only 16 bytes, so the calls must reject it by its signature before reading deeper into a
    // real handle's fields.
    uint32_t badSignature[4] = {0x12345678u, 0, 0, 0};
    auto* bad = reinterpret_cast<lumoDenoiseHandle_t>(badSignature);
    // The transform accepts only the source's current size, and nothing has been uploaded here to
    // set it.
    gray.Get()->SetImageSize(64, 48);
    // The calls run while the table is built, from top to bottom as a braced list guarantees.
    // Their order matters: the last successful one is the 64 x 14 Bayer call, and the
    // destination's size is checked against it below.
    struct WorkCase {
        const char* what;
        lumoStatus_t got;
        lumoStatus_t status;
    } works[] = {
        {"transform", lumoDenoiseTransform(h, &p, 64, 48), LUMO_OK},
        {"null handle", lumoDenoiseTransform(nullptr, &p, 64, 48), LUMO_INVALID_HANDLE},
        {"wrong signature", lumoDenoiseTransform(bad, &p, 64, 48), LUMO_INVALID_HANDLE},
        {"width not the current one", lumoDenoiseTransform(h, &p, 63, 48), LUMO_INVALID_SIZE},
        {"height not the current one", lumoDenoiseTransform(h, &p, 64, 47), LUMO_INVALID_SIZE},
        {"null parameters", lumoDenoiseTransform(h, nullptr, 64, 48), LUMO_INVALID_VALUE},
        {"Bayer planes of RGB8", lumoDenoiseTransformBayerPlanes(hc, &p, 64, 48), LUMO_UNSUPPORTED_SURFACE},
        {"Bayer planes of I10", lumoDenoiseTransformBayerPlanes(h10, &p, 64, 48), LUMO_UNSUPPORTED_SURFACE},
        {"Bayer planes wider than the source", lumoDenoiseTransformBayerPlanes(h, &p, 130, 20), LUMO_INVALID_VALUE},
        {"Bayer stack taller than the source", lumoDenoiseTransformBayerPlanes(h, &p, 64, 40), LUMO_INVALID_VALUE},
        {"Bayer size that would wrap", lumoDenoiseTransformBayerPlanes(h, &p, 0xFFFFFFFFu, 20), LUMO_INVALID_VALUE},
        {"Bayer null parameters", lumoDenoiseTransformBayerPlanes(h, nullptr, 64, 14), LUMO_INVALID_VALUE},
        {"Bayer planes", lumoDenoiseTransformBayerPlanes(h, &p, 64, 14), LUMO_OK},
        {"Bayer wrong signature", lumoDenoiseTransformBayerPlanes(bad, &p, 64, 14), LUMO_INVALID_HANDLE},
        {"other source of another width", lumoDenoiseChangeSrcBuffer(h, wider.Get()), LUMO_INVALID_SIZE},
        {"other source of another format", lumoDenoiseChangeSrcBuffer(h, i10.Get()), LUMO_INVALID_SIZE},
        {"change source, wrong signature", lumoDenoiseChangeSrcBuffer(bad, gray.Get()), LUMO_INVALID_HANDLE},
        {"size query, null size", lumoDenoiseGetAllocatedGpuMemorySize(h, nullptr), LUMO_INVALID_VALUE},
        {"size query, wrong signature", lumoDenoiseGetAllocatedGpuMemorySize(bad, &size), LUMO_INVALID_HANDLE},
        {"destroy, wrong signature", lumoDenoiseDestroy(bad), LUMO_INVALID_HANDLE},
        {"destroy, null", lumoDenoiseDestroy(nullptr), LUMO_INVALID_HANDLE},
    };
    // The refused Bayer sizes are worked out as follows. A width of 130 gives planes of 65 columns
    // against 64. A height of 40 gives 20 rows per plane, stacked to 3 * 24 + 20 = 92 against 48.
    // For 0xFFFFFFFF, adding 1 before halving would wrap to 0 in 32 bits and look small enough.
    for (const WorkCase& c : works) EXPECT_EQ(c.got, c.status) << c.what;
    EXPECT_EQ(dst->width, 32u);  // the destination follows the last call: the Bayer stack
    EXPECT_EQ(dst->height, 31u);  // 8 + 8 + 8 + 7 rows
    // A failed launch inside a call is reported, on the gray and the colour path; the denoiser
    // stays usable.
    cudaCpuFailNextLaunch();
    // Only one launch fails, so the repeated call must succeed. The size 64 x 48 is accepted
    // again, so the Bayer call changed the destination's size but not the source's.
    EXPECT_EQ(lumoDenoiseTransform(h, &p, 64, 48), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(lumoDenoiseTransform(h, &p, 64, 48), LUMO_OK);
    // The colour source has had no upload either, so its current size is set before the transform.
    colour.Get()->SetImageSize(64, 48);
    cudaCpuFailNextLaunch();
    EXPECT_EQ(lumoDenoiseTransform(hc, &p, 64, 48), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(lumoDenoiseTransform(hc, &p, 64, 48), LUMO_OK);
    EXPECT_EQ(lumoDenoiseDestroy(h), LUMO_OK);
    EXPECT_EQ(lumoDenoiseDestroy(hc), LUMO_OK);
    EXPECT_EQ(lumoDenoiseDestroy(h10), LUMO_OK);
}

TEST(DenoiseStatus, TraceLinesOfTheCalls) {
    Surface gray(LUMO_I8, 32, 40), planes(LUMO_I10, 32, 40);
    lumoDenoiseStaticParameters_t sp{LUMO_GARROTE, LUMO_CDF_5_3};
    lumoDenoiseHandle_t h = nullptr, h10 = nullptr;
    lumoDeviceSurfaceBuffer_t *dst = nullptr, *d10 = nullptr;
    std::vector<std::string> lines;
    {
        // The scope ends the trace before the checks, so the lines are copied out while the file
        // object still lives.
        TraceFile trace;
        ASSERT_EQ(lumoDenoiseCreate(&h, LUMO_I8, &sp, 32, 40, gray.Get(), &dst), LUMO_OK);
        ASSERT_EQ(lumoDenoiseCreate(&h10, LUMO_I10, &sp, 32, 40, planes.Get(), &d10), LUMO_OK);
        lumoDenoiseParameters_t p = Parameters(2, 1.0f, 1.0f);
        ASSERT_EQ(lumoDenoiseTransform(h, &p, 32, 40), LUMO_OK);
        // Planes of 20 rows start 24 rows apart, so the stack needs 3 * 24 + 20 = 92 rows and the
        // surface has 40.
        ASSERT_EQ(lumoDenoiseTransformBayerPlanes(h, &p, 64, 40), LUMO_INVALID_VALUE);
        // This stack would be too tall as well (3 * 16 + 10 = 58 rows), yet the status names the
        // format, so the format is checked before the height.
        ASSERT_EQ(lumoDenoiseTransformBayerPlanes(h10, &p, 64, 20), LUMO_UNSUPPORTED_SURFACE);
        ASSERT_EQ(lumoDenoiseDestroy(h), LUMO_OK);
        ASSERT_EQ(lumoDenoiseDestroy(h10), LUMO_OK);
        lines = trace.Lines();
    }
    EXPECT_TRUE(InOrder(lines, {"Denoise. Create", "\tsurface format", "\tstatic denoise parameters", "\tmax width",
                                "\tmax height", "\tsource buffer",
                                "\tlumoDenoiseStaticParameters_t:", "\t\tThreshold Function:: Garrote",
                                "\t\tWavelet:: CDF 5/3", "\thandle", "\tdestination buffer", "\tStatus"}));
    EXPECT_TRUE(InOrder(lines, {"Denoise. Transform", "\thandle", "\tdenoise parameters", "\twidth", "\theight",
                                "\tlumoDenoiseParameters_t:", "\t\tChannels:2", "\tsource buffer", "\tStatus"}));
    // Here the source buffer is listed before the parameter record, the reverse of the plain
    // transform. The refusal's reason comes before the status line.
    EXPECT_TRUE(InOrder(lines, {"Denoise. TransformBayerPlanes", "\thandle", "\tdenoise parameters", "\twidth",
                                "\theight", "\tsource buffer", "\tlumoDenoiseParameters_t:",
                                "Input height does not match surface height", "\tStatus"}));
    // The search begins at the first Bayer call, the one refused for its height, and runs on to
    // the unsupported-format line of the second.
    EXPECT_TRUE(InOrder(lines, {"Denoise. TransformBayerPlanes", "\tUnsupported surface format", "\tStatus"}));
    EXPECT_TRUE(InOrder(lines, {"Denoise. Destroy", "\thandle", "Denoise. Destroyed.", "\tStatus"}));
}

}  // namespace
