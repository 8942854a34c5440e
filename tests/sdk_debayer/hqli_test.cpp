// hqli_test.cpp - the HQLI debayer against a plain Malvar-He-Cutler reference built from the
// published 5 x 5 filters, for every pattern and source depth, borders included
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "debayer/DebayerMalvar.h"
#include "debayer/MalvarKernel.h"
#include "debayer_test_support.h"
#include "lumo/lumoDebayer.h"

using namespace debayertest;

namespace {

// ---- the reference: the filters as published (coefficients x 8), applied by convolution ----

const double kGreenAtRedOrBlue[5][5] = {
    {0, 0, -1, 0, 0}, {0, 0, 2, 0, 0}, {-1, 2, 4, 2, -1}, {0, 0, 2, 0, 0}, {0, 0, -1, 0, 0}};
// R (or B) at a green pixel whose R (or B) neighbours are left and right of it.
const double kAtGreenRowNeighbours[5][5] = {
    {0, 0, 0.5, 0, 0}, {0, -1, 0, -1, 0}, {-1, 4, 5, 4, -1}, {0, -1, 0, -1, 0}, {0, 0, 0.5, 0, 0}};
// R (or B) at a green pixel whose R (or B) neighbours are above and below it.
const double kAtGreenColumnNeighbours[5][5] = {
    {0, 0, -1, 0, 0}, {0, -1, 4, -1, 0}, {0.5, 0, 5, 0, 0.5}, {0, -1, 4, -1, 0}, {0, 0, -1, 0, 0}};
// R at a blue pixel, B at a red pixel.
const double kRedAtBlueOrBlueAtRed[5][5] = {
    {0, 0, -1.5, 0, 0}, {0, 2, 0, 2, 0}, {-1.5, 0, 6, 0, -1.5}, {0, 2, 0, 2, 0}, {0, 0, -1.5, 0, 0}};

// One reflection is enough for the filters' reach of 2 only if n is at least 3: for n = 3 index -2
// gives 2 and index 4 gives 0, while for n = 2 index -2 would already lie outside.
int Reflect(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

// Interleaved R, G, B of the demosaiced w x h mosaic: borders by reflection about the edge
// samples, every value rounded half up and clamped to 0..maxValue.
std::vector<int> Reference(const std::vector<uint16_t>& mosaic, int w, int h, int pattern, int maxValue) {
    auto at = [&](int x, int y) {
        return double(mosaic[size_t(Reflect(y, h)) * w + Reflect(x, w)]);
    };
    // Convolves one 5 x 5 filter around (x, y). The coefficients of each filter add up to 8, so
    // the division by 8 keeps flat areas: a constant 100 sums to 800 and returns 100.
    auto apply = [&](const double(&k)[5][5], int x, int y) {
        double sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) sum += k[dy + 2][dx + 2] * at(x + dx, y + dy);
        // Adding 0.5 before floor rounds halves upward: a sum of 20 is 2.5 and gives 3, and a sum
        // of -4 gives 0. The coefficients are multiples of one half and exact in double, so no
        // rounding error can tip a tie.
        const double v = std::floor(sum / 8.0 + 0.5);
        return int(std::min(std::max(v, 0.0), double(maxValue)));
    };
    std::vector<int> out(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int rgb[3];
            const int own = BayerColor(pattern, x, y);
            // The pixel's own colour is copied, not filtered, but it is still limited to maxValue.
            // This matters when a 12-bit surface holds samples above 4095.
            rgb[own] = std::min(int(at(x, y)), maxValue);
            if (own == 1) {
                // A green pixel with red to its left and right has blue above and below, so one
                // test decides both filters and they are always used as a pair. Asking for column
                // x + 1 is fine at the right edge, since the colour follows from the position
                // alone.
                const bool redBeside = BayerColor(pattern, x + 1, y) == 0;
                rgb[0] = apply(redBeside ? kAtGreenRowNeighbours : kAtGreenColumnNeighbours, x, y);
                rgb[2] = apply(redBeside ? kAtGreenColumnNeighbours : kAtGreenRowNeighbours, x, y);
            } else {
                rgb[1] = apply(kGreenAtRedOrBlue, x, y);
                // Maps red (0) to blue (2) and blue to red, so one statement fills the missing
                // opposite colour for both kinds of pixel.
                rgb[2 - own] = apply(kRedAtBlueOrBlueAtRed, x, y);
            }
            std::copy(rgb, rgb + 3, &out[(size_t(y) * w + x) * 3]);
        }
    return out;
}

// ---- running the component ----

void Upload(Source& src, const std::vector<uint16_t>& mosaic, unsigned w, unsigned h) {
    const unsigned bytes = src.surface.surfaceFmt == LUMO_I8 ? 1 : 2, pitch = src.surface.pitch;
    // The buffer covers the whole block, so samples beyond w x h and the row padding are uploaded
    // as zero and each run starts from the same source.
    std::vector<unsigned char> host(src.block->Bytes(), 0);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const uint16_t v = mosaic[size_t(y) * w + x];
            std::memcpy(&host[size_t(y) * pitch + x * bytes], &v, bytes);  // little-endian low byte for I8
        }
    src.block->Upload(host);
}

constexpr unsigned char kSentinel = 0x5A;

// Demosaics a w x h mosaic through the exported family on a source of maxW x maxH and returns
// interleaved R, G, B; fails the test when a byte outside the w x h region changed.
std::vector<int> RunHqli(lumoSurfaceFormat_t format, int pattern, const std::vector<uint16_t>& mosaic, unsigned w,
                         unsigned h, unsigned maxW, unsigned maxH) {
    Source src(format, maxW, maxH);
    Upload(src, mosaic, w, h);
    src.SetSize(w, h);
    lumoDebayerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in this function. The null check below therefore stops the run by hand.
    EXPECT_EQ(lumoDebayerCreate(&handle, LUMO_HQLI, maxW, maxH, &src.surface, &dst), LUMO_OK);
    if (handle == nullptr) return {};
    const size_t bufferBytes = size_t(dst->GetBufferSize());
    // The whole output buffer is marked before the transform, from the first channel on, so writes
    // outside the image can be found in all planes.
    EXPECT_EQ(cudaMemset(dst->GetChannelR(), kSentinel, bufferBytes), cudaSuccess);
    EXPECT_EQ(lumoDebayerTransform(handle, lumoBayerPattern_t(pattern), w, h), LUMO_OK);

    std::vector<unsigned char> bytes(bufferBytes);
    EXPECT_EQ(cudaMemcpy(bytes.data(), dst->GetChannelR(), bufferBytes, cudaMemcpyDeviceToHost), cudaSuccess);
    const bool planar = format != LUMO_I8;
    // The pitch is read after the transform, when it belongs to the current size. The lower bound
    // of 1 keeps the division and remainder below defined if the pitch is zero.
    const unsigned planes = planar ? 3 : 1, pitch = std::max(dst->pitch, 1u), rowBytes = planar ? 2 * w : 3 * w;
    // Planes are spaced by the maximum height and pitch, whereas the rows inside a plane use the
    // current pitch. Mixing the two up goes unnoticed when the image has the maximum size, which
    // is why smaller images are tested as well.
    const size_t planeBytes = size_t(dst->maxHeight) * dst->maxPitch;
    std::vector<int> out(size_t(w) * h * 3);
    for (unsigned p = 0; p < planes; ++p)
        for (size_t i = 0; i < planeBytes; ++i) {
            const size_t y = i / pitch, x = i % pitch;
            // Bytes inside the image are left to the comparison with the reference; what remains
            // must still be the sentinel. After the first stray byte the loop ends, so a plane
            // reports at most one failure.
            if (y < h && x < rowBytes) continue;
            if (bytes[p * planeBytes + i] != kSentinel) {
                ADD_FAILURE() << "byte outside the image written: plane " << p << " row " << y << " byte " << x;
                break;
            }
        }
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                int v;
                if (!planar) {
                    v = bytes[size_t(y) * pitch + 3 * x + c];
                } else {
                    uint16_t s;
                    std::memcpy(&s, &bytes[c * planeBytes + size_t(y) * pitch + 2 * x], 2);
                    v = s;
                }
                out[(size_t(y) * w + x) * 3 + c] = v;
            }
    // The handle is destroyed only after the pixels have been copied to the host, as dst came from
    // it.
    EXPECT_EQ(lumoDebayerDestroy(handle), LUMO_OK);
    return out;
}

unsigned MaxValue(lumoSurfaceFormat_t format) { return format == LUMO_I8 ? 255u : format == LUMO_I12 ? 4095u : 65535u; }

// First difference of two interleaved images, as text; empty when equal.
std::string FirstDifference(const std::vector<int>& got, const std::vector<int>& expected, unsigned w) {
    // Also covers the empty vector that RunHqli returns when no component could be created. An
    // empty image compares equal without entering the loop, so w = 0 never reaches the division by
    // w.
    if (got.size() != expected.size()) return "sizes differ";
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i])
            return "pixel (" + std::to_string(i / 3 % w) + ", " + std::to_string(i / 3 / w) + ") channel " +
                   std::to_string(i % 3) + ": " + std::to_string(got[i]) + " instead of " + std::to_string(expected[i]);
    return "";
}

}  // namespace

struct HqliCase {
    lumoSurfaceFormat_t format;
    // w and h are the size of the image being processed; maxW and maxH are the size the source and
    // the component are created for.
    unsigned w, h, maxW, maxH;
};

class HqliAgainstReference : public ::testing::TestWithParam<HqliCase> {};

TEST_P(HqliAgainstReference, EveryPatternEqualsThePublishedFiltersBordersIncluded) {
    const HqliCase c = GetParam();
    // The seed follows from the size, so a failing case can be repeated. The same scene serves all
    // four patterns; only the mosaic taken from it changes.
    const Scene scene(c.w, c.h, c.w * 7 + c.h);
    for (int pattern = 1; pattern <= 4; ++pattern) {
        SCOPED_TRACE(pattern);
        const auto mosaic = Mosaic(scene, pattern, MaxValue(c.format));
        const auto got = RunHqli(c.format, pattern, mosaic, c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(FirstDifference(got, Reference(mosaic, c.w, c.h, pattern, MaxValue(c.format)), c.w), "");
    }
}

// Sizes of 131 x 67 within 160 x 80 exercise odd dimensions and a current size below the maximum.
// The remaining cases fill the component completely.
INSTANTIATE_TEST_SUITE_P(Formats, HqliAgainstReference,
                         ::testing::Values(HqliCase{LUMO_I8, 131, 67, 160, 80}, HqliCase{LUMO_I12, 131, 67, 160, 80},
                                           HqliCase{LUMO_I16, 131, 67, 160, 80}, HqliCase{LUMO_I8, 64, 64, 64, 64},
                                           HqliCase{LUMO_I12, 64, 64, 64, 64}, HqliCase{LUMO_I16, 70, 65, 70, 65}),
                         [](const ::testing::TestParamInfo<HqliCase>& info) {
                             const HqliCase& c = info.param;
                             return std::string(c.format == LUMO_I8    ? "I8_"
                                                : c.format == LUMO_I12 ? "I12_"
                                                                       : "I16_") +
                                    std::to_string(c.w) + "x" + std::to_string(c.h) + "_of_" + std::to_string(c.maxW) +
                                    "x" + std::to_string(c.maxH);
                         });

// The GPU form, run in CUDA's execution model at the device's configuration (128 threads a block,
// the grid of the format's tile), writes what the fused pass writes: the published filters.
TEST(Hqli, GpuFormEqualsTheFusedPassAndTheReference) {
    const HqliCase cases[] = {{LUMO_I8, 131, 67, 160, 80}, {LUMO_I12, 131, 67, 160, 80}, {LUMO_I16, 131, 67, 160, 80},
                              {LUMO_I8, 64, 64, 64, 64},   {LUMO_I12, 64, 64, 64, 64},   {LUMO_I16, 257, 65, 257, 65}};
    for (const HqliCase& c : cases) {
        const Scene scene(c.w, c.h, c.w * 3 + c.h);
        for (int pattern = 1; pattern <= 4; ++pattern) {
            SCOPED_TRACE(std::to_string(int(c.format)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                         " pattern " + std::to_string(pattern));
            const auto mosaic = Mosaic(scene, pattern, MaxValue(c.format));
            // The fused result is taken first, with the GPU forms off, so the GPU run is the last
            // launch before its grid and block are queried.
            const auto fused = RunHqli(c.format, pattern, mosaic, c.w, c.h, c.maxW, c.maxH);
            cudaCpuSetGpuForms(1);
            const auto gpu = RunHqli(c.format, pattern, mosaic, c.w, c.h, c.maxW, c.maxH);
            // Switched off again before the first ASSERT, which may leave the test early and would
            // otherwise let the setting leak into later tests.
            cudaCpuSetGpuForms(0);
            dim3 grid, block;
            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
            // Patterns 2 and 4 need an extra column and patterns 2 and 3 an extra row in front of
            // the image. PortableKernelsEqualTheReference chooses its template arguments by the
            // same rule.
            const unsigned px = pattern == 2 || pattern == 4, py = pattern == 2 || pattern == 3;
            // The launch covers the image plus two border samples on each side and the parity: a
            // width of 131 becomes 135, or 136 with px = 1.
            const dim3 expected = MalvarGrid(c.format, px, c.w + 4 + px, c.h + 4 + py);
            EXPECT_EQ(block.x, 128u);
            EXPECT_EQ(block.y, 1u);
            EXPECT_EQ(grid.x, expected.x);
            EXPECT_EQ(grid.y, expected.y);
            EXPECT_EQ(FirstDifference(gpu, fused, c.w), "");
            EXPECT_EQ(FirstDifference(gpu, Reference(mosaic, c.w, c.h, pattern, MaxValue(c.format)), c.w), "");
        }
    }
}

TEST(Hqli, FourPatternsOfOneSceneGiveTheSameColours) {
    // Mirroring an RGGB mosaic of even size left-right gives a GRBG mosaic of the mirrored
    // scene, top-bottom a GBRG one, both a BGGR one. The filters are symmetric, so each result
    // must be the mirrored RGGB result exactly, at the borders too.
    const unsigned w = 96, h = 70;
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16}) {
        SCOPED_TRACE(int(format));
        const auto base = Mosaic(Scene(w, h, 5), LUMO_BAYER_RGGB, MaxValue(format));
        const auto rggb = RunHqli(format, LUMO_BAYER_RGGB, base, w, h, w, h);
        const struct {
            int pattern;
            bool flipX, flipY;
        } flips[] = {{LUMO_BAYER_GRBG, true, false}, {LUMO_BAYER_GBRG, false, true}, {LUMO_BAYER_BGGR, true, true}};
        for (const auto& f : flips) {
            // Gives the RGGB position that the flipped image shows at (x, y). With a width of 96,
            // column 0 reads column 95; as the size is even the parity changes, which turns one
            // Bayer pattern into the other.
            auto index = [&](unsigned x, unsigned y) {
                return size_t(f.flipY ? h - 1 - y : y) * w + (f.flipX ? w - 1 - x : x);
            };
            std::vector<uint16_t> mosaic(base.size());
            std::vector<int> expected(rggb.size());
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    mosaic[size_t(y) * w + x] = base[index(x, y)];
                    // The expected pixel is moved as a whole, with its channels in their usual
                    // order, because flipping changes where a colour is sampled but not which
                    // channel it belongs to.
                    for (int ch = 0; ch < 3; ++ch) expected[(size_t(y) * w + x) * 3 + ch] = rggb[index(x, y) * 3 + ch];
                }
            EXPECT_EQ(FirstDifference(RunHqli(format, f.pattern, mosaic, w, h, w, h), expected, w), "")
                << "pattern " << f.pattern;
        }
    }
}

TEST(Hqli, ResultDoesNotDependOnTheWorkerCount) {
    DeviceSettingsGuard settings;
    const unsigned w = 257, h = 131;
    const auto mosaic = Mosaic(Scene(w, h, 9), LUMO_BAYER_GBRG, 4095);
    // One worker gives the serial result and eight must reproduce it exactly, so neither the split
    // of the rows nor the order of the work may influence a pixel.
    cudaCpuSetWorkerCount(1);
    const auto serial = RunHqli(LUMO_I12, LUMO_BAYER_GBRG, mosaic, w, h, w, h);
    cudaCpuSetWorkerCount(8);
    EXPECT_EQ(FirstDifference(RunHqli(LUMO_I12, LUMO_BAYER_GBRG, mosaic, w, h, w, h), serial, w), "");
}

TEST(Hqli, TwelveBitSamplesOutOfRangeAreClampedLikeEveryResult) {
    // Garbage above 4095 in an I12 surface never leaves the 12-bit range.
    const unsigned w = 67, h = 64;
    Random random(3);
    std::vector<uint16_t> mosaic(size_t(w) * h);
    // Roughly one sample in three keeps its full 16 bits, the others stay below 4096. The
    // reference feeds the large samples into its filters unclamped and limits only the results, so
    // clamping the input first would give different colours.
    for (auto& v : mosaic) v = uint16_t(random.Next() % 3 == 0 ? random.Next() : random.Next() % 4096);
    for (int pattern = 1; pattern <= 4; ++pattern)
        EXPECT_EQ(FirstDifference(RunHqli(LUMO_I12, pattern, mosaic, w, h, w, h),
                                  Reference(mosaic, w, h, pattern, 4095), w),
                  "")
            << pattern;
}

TEST(Hqli, SmallCurrentImagesStayInsideTheirRegion) {
    // The source's current size may be far below the component's minimum maxima.
    for (unsigned w : {0u, 1u, 2u, 3u, 5u})
        for (unsigned h : {0u, 1u, 3u, 4u}) {
            SCOPED_TRACE(w * 10 + h);
            // The scene is at least 1 x 1 even when the image is empty. The mosaic may then hold
            // more samples than w * h, but Upload reads only the current size.
            const auto mosaic = Mosaic(Scene(std::max(w, 1u), std::max(h, 1u), 1), LUMO_BAYER_BGGR, 255);
            const auto got = RunHqli(LUMO_I8, LUMO_BAYER_BGGR, mosaic, w, h, 64, 64);
            // Below three samples a single reflection leaves the image and the reference has no
            // valid value. For those sizes the check inside RunHqli, that nothing outside the
            // region is written, is what counts.
            if (w >= 3 && h >= 3) {
                EXPECT_EQ(FirstDifference(got, Reference(mosaic, w, h, LUMO_BAYER_BGGR, 255), w), "");
            }
        }
}

// The kernels as built for every host (the component picks the AVX2 build where the processor
// has it): launched directly on a source and planes of our own.
template <unsigned X, unsigned Y>
void LaunchPortable(lumoSurfaceFormat_t format, const GPUDebayerArgs& args) {
    // X and Y are the parities. The width and height in args.in must already contain the border
    // and the parity, because the grid is computed from them as they stand.
    malvar::Launch<X, Y, 2>(format, MalvarGrid(format, X, args.in.width, args.in.height), dim3(128),
                            cudaStreamPerThread, args);
}

TEST(Hqli, PortableKernelsEqualTheReference) {
    const unsigned w = 77, h = 66;
    const Scene scene(w, h, 11);
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern) {
            SCOPED_TRACE(int(format) * 10 + pattern);
            const unsigned bytes = format == LUMO_I8 ? 1 : 2, maxValue = MaxValue(format);
            const auto mosaic = Mosaic(scene, pattern, maxValue);
            // Both buffers are packed without padding. The output takes the same w * h * 3 samples
            // whether it is interleaved for I8 or split into three planes for the 16-bit formats.
            DeviceBlock src(size_t(w) * h * bytes), dst(size_t(w) * h * 3 * bytes);
            std::vector<unsigned char> host(src.Bytes());
            for (size_t i = 0; i < mosaic.size(); ++i) std::memcpy(&host[i * bytes], &mosaic[i], bytes);
            src.Upload(host);
            const unsigned px = pattern == 2 || pattern == 4, py = pattern == 2 || pattern == 3;
            GPUDebayerArgs args;
            args.in.width = w + 4 + px;
            args.in.height = h + 4 + py;
            args.src.width = w;
            args.src.height = h;
            args.src.pitch = w * bytes;
            args.src.data = src.Get();
            args.out.pitch = format == LUMO_I8 ? 3 * w : 2 * w;
            args.out.data = args.out.r = dst.Get();
            if (format != LUMO_I8) {
                // Offsets are in bytes: 77 x 66 samples of two bytes put green at 10164 and blue
                // at 20328.
                args.out.g = dst.Get() + size_t(w) * h * 2;
                args.out.b = dst.Get() + size_t(w) * h * 4;
            }
            // The parities are template arguments and must be constants, so the run-time pattern
            // is matched against the four instantiations one by one. They have to agree with px
            // and py above, which set the size.
            if (pattern == 1) LaunchPortable<0, 0>(format, args);
            if (pattern == 2) LaunchPortable<1, 1>(format, args);
            if (pattern == 3) LaunchPortable<0, 1>(format, args);
            if (pattern == 4) LaunchPortable<1, 0>(format, args);
            const auto bytesOut = dst.Download<unsigned char>();
            std::vector<int> got(size_t(w) * h * 3);
            for (size_t p = 0; p < size_t(w) * h; ++p)
                for (unsigned c = 0; c < 3; ++c) {
                    // Both layouts are brought into interleaved R, G, B, the order that Reference
                    // returns, so that one comparison serves all formats.
                    uint16_t v = 0;
                    if (format == LUMO_I8)
                        v = bytesOut[p * 3 + c];
                    else
                        std::memcpy(&v, &bytesOut[(c * size_t(w) * h + p) * 2], 2);
                    got[p * 3 + c] = v;
                }
            EXPECT_EQ(FirstDifference(got, Reference(mosaic, w, h, pattern, maxValue), w), "");
        }
}

TEST(Hqli, GridCoversTheFrameInTilesOfTheFormat) {
    struct Case {
        lumoSurfaceFormat_t format;
        unsigned parityX, W, H, gridX, gridY;
    } cases[] = {
        // 1920 x 1080 for the four patterns.
        {LUMO_I8, 0, 1924, 1084, 15, 135},
        {LUMO_I8, 1, 1925, 1085, 16, 136},
        {LUMO_I8, 0, 1924, 1085, 15, 136},
        {LUMO_I8, 1, 1925, 1084, 16, 135},
        {LUMO_I12, 0, 1924, 1084, 30, 68},
        {LUMO_I12, 1, 1925, 1085, 31, 68},
        {LUMO_I16, 0, 1924, 1085, 30, 68},
        {LUMO_I16, 1, 1925, 1084, 31, 68},
        // 64 x 64 I12, RGGB and BGGR; 1921 wide I8 RGGB.
        {LUMO_I12, 0, 68, 68, 1, 4},
        {LUMO_I12, 1, 69, 69, 2, 5},
        {LUMO_I8, 0, 1925, 1084, 16, 135},
    };
    // The table agrees with rounding up (W - 4) / 128 by (H - 4) / 8 for I8 and (W - 4) / 64 by (H
    // - 4) / 16 for the 16-bit formats. An I12 size of 1925 x 1085 gives 1921 / 64, so 31, and
    // 1081 / 16, so 68.
    for (const Case& c : cases) {
        const dim3 grid = MalvarGrid(c.format, c.parityX, c.W, c.H);
        EXPECT_EQ(grid.x, c.gridX) << c.W << "x" << c.H;
        EXPECT_EQ(grid.y, c.gridY) << c.W << "x" << c.H;
        EXPECT_EQ(grid.z, 1u);
    }
}
