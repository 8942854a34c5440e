// npp_standin_test.cpp - the NPP subset on the device layer against plain scalar references,
// NPP's documented colour equations and OpenCV's bilinear resize; the kernels (CUDA's execution model)
// against the fused passes
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <npp.h>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace {

// A device image with a host copy of its rows.
template <class T>
struct DevImage {
    // Width and height count pixels and c the channels interleaved in each, so a host row is w * c
    // elements with no padding. A device row occupies pitch bytes, which may be more, so the two
    // layouts can't be copied as one block.
    int w, h, c;
    size_t pitch = 0;
    T* d = nullptr;
    // The pitch comes back from the allocation and is known only after it. The check is an EXPECT
    // because gtest's fatal assertions return from the function, which a constructor does not
    // allow.
    DevImage(int width, int height, int channels) : w(width), h(height), c(channels) {
        EXPECT_EQ(cudaMallocPitch(reinterpret_cast<void**>(&d), &pitch, size_t(w) * c * sizeof(T), h), cudaSuccess);
    }
    // The object is the single owner of d, so tests share images by reference, by pointer or
    // through d itself. A copied object would free the same block a second time.
    ~DevImage() { cudaFree(d); }
    // The host vector must hold w * h * c elements; its length is not checked here, and the copy
    // reads that many. A failed ASSERT leaves this method but not the calling test, which goes on
    // with the failure recorded.
    void Upload(const std::vector<T>& host) {
        ASSERT_EQ(cudaMemcpy2D(d, pitch, host.data(), size_t(w) * c * sizeof(T), size_t(w) * c * sizeof(T), h,
                               cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    // Drops the row padding, so channel k of pixel (x, y) is at (y * w + x) * c + k in the result,
    // the indexing the reference loops rely on. The check is non-fatal because the method has to
    // return a value.
    std::vector<T> Download() const {
        std::vector<T> host(size_t(w) * h * c);
        EXPECT_EQ(cudaMemcpy2D(host.data(), size_t(w) * c * sizeof(T), d, pitch, size_t(w) * c * sizeof(T), h,
                               cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return host;
    }
    // NPP takes row steps as int and in bytes, not in elements, so a 16-bit image passes the same
    // kind of number as an 8-bit one.
    int step() const { return static_cast<int>(pitch); }
};

// The values depend on the seed alone, so a failing case can be repeated. maxValue is included:
// 255 gives a remainder by 256, hence 0 to 255. It must stay below the largest unsigned value, as
// adding one to that would wrap to zero and divide by it.
template <class T>
std::vector<T> Noise(int count, unsigned maxValue, uint32_t seed) {
    testsupport::Random rnd(seed);
    std::vector<T> v(count);
    for (auto& x : v) x = static_cast<T>(rnd.Next() % (maxValue + 1));
    return v;
}

// Copies the taps into device memory, since the filters read their coefficients there and not from
// the host vector. The caller owns the returned pointer and releases it with cudaFree once the
// last filter call has finished.
float* DeviceTaps(const std::vector<float>& taps) {
    float* d = nullptr;
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), taps.size() * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, taps.data(), taps.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    return d;
}

// Both bounds are inclusive. Applied to a coordinate it replicates the edge: in a row of 37
// pixels, -2 becomes 0 and 38 becomes 36.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Rounds halves up and saturates to 0..top, so 2.5 gives 3. The limits are tested before the cast
// because converting a double outside the range of T is undefined. A value just under top, such as
// 254.7 for 255, still rounds to 255 and cannot pass it.
template <class T>
T RoundSat(double v, double top) {
    if (v <= 0) return 0;
    if (v >= top) return static_cast<T>(top);
    return static_cast<T>(std::floor(v + 0.5));
}

}  // namespace

// The taps are asymmetric and sum to 1, so a mask applied in mirrored order would give different
// pixels, while the overall brightness stays in range.
TEST(NppFilters, BorderFiltersEqualCorrelationWithReplicatedEdges) {
    const std::vector<float> taps = {0.05f, 0.2f, 0.4f, 0.25f, 0.1f};
    float* dTaps = DeviceTaps(taps);
    // Rows of a few vector blocks and a remainder.
    for (const auto& dims : {std::pair<int, int>{37, 23}, {70, 9}}) {
        const int W = dims.first, H = dims.second;
        const std::vector<uint16_t> src = Noise<uint16_t>(W * H, 65535, 3);
        DevImage<uint16_t> in(W, H, 1), out(W, H, 1);
        in.Upload(src);
        // First, middle and last tap. With anchor 0 the mask covers x to x + 4 and crosses only
        // the far edge, with 4 it covers x - 4 to x and crosses only the near one, and with 2 it
        // can cross both.
        for (int anchor : {0, 2, 4}) {
            for (bool column : {true, false}) {
                // The same size serves as source image and as region, with offset {0, 0}, so the
                // replicated edges are those of the image itself.
                const NppiSize size{W, H};
                const NppStatus s =
                    column ? nppiFilterColumnBorder32f_16u_C1R(in.d, in.step(), size, {0, 0}, out.d, out.step(), size,
                                                               dTaps, 5, anchor, NPP_BORDER_REPLICATE)
                           : nppiFilterRowBorder32f_16u_C1R(in.d, in.step(), size, {0, 0}, out.d, out.step(), size,
                                                            dTaps, 5, anchor, NPP_BORDER_REPLICATE);
                ASSERT_EQ(s, NPP_SUCCESS);
                // NPP calls on a CUDA device may return before the work is done, so the test waits
                // before it reads the result.
                cudaDeviceSynchronize();
                const std::vector<uint16_t> got = out.Download();
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        double acc = 0;
                        for (int j = 0; j < 5; ++j) {
                            // The filtered axis alone is clamped. At x = 0 with anchor 2 the
                            // indices -2..2 become 0, 0, 0, 1, 2, so the first pixel gets 0.05 +
                            // 0.2 + 0.4 = 0.65 of the weight.
                            const int sx = column ? x : Clamp(x - anchor + j, 0, W - 1);
                            const int sy = column ? Clamp(y - anchor + j, 0, H - 1) : y;
                            acc += taps[j] * src[sy * W + sx];
                        }
                        // The reference sums in double precision over float taps, so a sum close
                        // to a half can round the other way in the filter; one level of difference
                        // is therefore accepted.
                        ASSERT_NEAR(got[y * W + x], RoundSat<uint16_t>(acc, 65535), 1)
                            << "column " << column << " anchor " << anchor << " at " << x << "," << y << " width " << W;
                    }
            }
        }
    }
    cudaFree(dTaps);
}

TEST(NppFilters, PlainFiltersReadOnlyWhereTheCallerPointsThem) {
    // An image with a 3-pixel frame: the filters read into the frame, never outside it.
    const int W = 20, H = 11, B = 3, EW = W + 2 * B, EH = H + 2 * B;
    // Seven taps with anchor 3 reach three pixels to both sides, exactly the frame width B. The
    // two trailing zeros make the mask lopsided around its anchor, so reversed taps would shift
    // the picture and fail.
    const std::vector<float> taps = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f, 0.f, 0.f};
    float* dTaps = DeviceTaps(taps);
    const std::vector<uint8_t> src = Noise<uint8_t>(EW * EH, 255, 9);
    DevImage<uint8_t> in(EW, EH, 1), out(EW, EH, 1);
    in.Upload(src);
    std::vector<uint8_t> zeros(EW * EH, 0);
    for (bool column : {true, false}) {
        // Clearing the output between the two directions keeps the row pass from being compared
        // against pixels left by the column pass.
        out.Upload(zeros);
        // Skips B rows of pitch bytes and then B pixels. The plain byte arithmetic holds because a
        // pixel here is one byte; with a wider type the pitch would be scaled by the element size.
        const uint8_t* start = in.d + B * in.pitch + B;
        uint8_t* dst = out.d + B * out.pitch + B;
        const NppStatus s = column ? nppiFilterColumn32f_8u_C1R(start, in.step(), dst, out.step(), {W, H}, dTaps, 7, 3)
                                   : nppiFilterRow32f_8u_C1R(start, in.step(), dst, out.step(), {W, H}, dTaps, 7, 3);
        ASSERT_EQ(s, NPP_SUCCESS);
        cudaDeviceSynchronize();
        const std::vector<uint8_t> got = out.Download();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                double acc = 0;
                // The reference indexes the framed host image without clamping. For the last row,
                // y = 10 and j = 6 give 10 + 3 - 3 + 6 = 16, which is the last of the EH = 17
                // rows, so the frame is just wide enough.
                for (int j = 0; j < 7; ++j)
                    acc += taps[j] * (column ? src[(y + B - 3 + j) * EW + x + B] : src[(y + B) * EW + x + B - 3 + j]);
                ASSERT_NEAR(got[(y + B) * EW + x + B], RoundSat<uint8_t>(acc, 255), 1);
            }
    }
    cudaFree(dTaps);
}

// The 8-bit rows run in vector blocks with a scalar tail: at widths around the block sizes every
// byte equals a single-precision correlation summed in tap order from zero, rounded half up and
// saturated.
TEST(NppFilters, PlainFiltersEqualSinglePrecisionCorrelationAtEveryWidth) {
    // The mask is 2 * B + 1 taps with its anchor at B, so the reads fill the frame on both sides
    // and stay inside it. Changing one of the two numbers means changing the other.
    const int H = 3, B = 4, mask = 9;
    // The taps sum to 1, but the negative ends let a sum leave 0..255: the positive ones alone add
    // up to 1.12, so bright pixels between dark ends reach the upper clamp.
    const std::vector<float> taps = {-0.03f, 0.07f, 0.11f, 0.19f, 0.33f, 0.21f, 0.13f, 0.08f, -0.09f};
    float* dTaps = DeviceTaps(taps);
    // Widths below, at and just past multiples of 8 and 16, so that a result is checked where a
    // block ends and where the leftover pixels begin. The seed changes with the width.
    for (int W : {1, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 33, 47, 61}) {
        const int EW = W + 2 * B, EH = H + 2 * B;
        const std::vector<uint8_t> src = Noise<uint8_t>(EW * EH, 255, 100 + W);
        DevImage<uint8_t> in(EW, EH, 1), out(W, H, 1);
        in.Upload(src);
        for (bool column : {true, false}) {
            const uint8_t* start = in.d + B * in.pitch + B;
            const NppStatus s =
                column ? nppiFilterColumn32f_8u_C1R(start, in.step(), out.d, out.step(), {W, H}, dTaps, mask, B)
                       : nppiFilterRow32f_8u_C1R(start, in.step(), out.d, out.step(), {W, H}, dTaps, mask, B);
            ASSERT_EQ(s, NPP_SUCCESS);
            cudaDeviceSynchronize();
            const std::vector<uint8_t> got = out.Download();
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    float acc = 0.f;
                    for (int j = 0; j < mask; ++j) {
                        // The frame offset B and the anchor B cancel along the filtered axis,
                        // leaving y + j or x + j. The other axis keeps its + B to step over the
                        // frame.
                        const int sy = column ? y + j : y + B, sx = column ? x + B : x + j;
                        // The product is rounded to float by itself and then added. A fused
                        // multiply-add, a double sum or another tap order could change the last
                        // bit, and the comparison below is exact, so this form must match the
                        // filter's arithmetic.
                        const float product = taps[j] * static_cast<float>(src[sy * EW + sx]);
                        acc = acc + product;
                    }
                    const float half = acc + 0.5f;
                    // The cast truncates, which equals rounding down once half is above zero: a
                    // sum of 2.5 gives 3.0 and then 3, and 0.3 gives 0.8 and then 0. The limits
                    // are tested first, so the cast sees values between 0 and 255.
                    const int want = half <= 0.f ? 0 : (half >= 255.f ? 255 : static_cast<int>(half));
                    ASSERT_EQ(got[y * W + x], want) << "width " << W << " column " << column << " at " << x << "," << y;
                }
        }
    }
    cudaFree(dTaps);
}

TEST(NppFilters, GaussAdvancedIsTheSeparableFilterOfItsTaps) {
    const int W = 19, H = 14;
    // The taps sum to 1 but overshoot: in two dimensions the centre weighs 2.25, the four direct
    // neighbours -0.375 and the four corners 0.0625. On noise this leads to sums below 0 and above
    // 255, so saturation is exercised as well.
    const std::vector<float> taps = {-0.25f, 1.5f, -0.25f};
    float* dTaps = DeviceTaps(taps);
    const std::vector<uint8_t> src = Noise<uint8_t>(W * H * 3, 255, 5);
    DevImage<uint8_t> in(W, H, 3), out(W, H, 3);
    in.Upload(src);
    ASSERT_EQ(nppiFilterGaussAdvancedBorder_8u_C3R(in.d, in.step(), {W, H}, {0, 0}, out.d, out.step(), {W, H}, 3, dTaps,
                                                   NPP_BORDER_REPLICATE),
              NPP_SUCCESS);
    cudaDeviceSynchronize();
    const std::vector<uint8_t> got = out.Download();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                double acc = 0;
                // The reference takes both directions in one double sum and saturates once at the
                // end. A filter that cut its intermediate row or column results to 0..255 would
                // lose the overshoot of the first pass and differ from this.
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i)
                        acc += taps[j] * taps[i] *
                               src[(Clamp(y - 1 + j, 0, H - 1) * W + Clamp(x - 1 + i, 0, W - 1)) * 3 + c];
                ASSERT_NEAR(got[(y * W + x) * 3 + c], RoundSat<uint8_t>(acc, 255), 1);
            }
    cudaFree(dTaps);
}

TEST(NppColour, VideoRangeBt601PairFollowsTheDocumentedEquations) {
    const int W = 64, H = 4;
    const std::vector<uint8_t> rgb = Noise<uint8_t>(W * H * 3, 255, 11);
    DevImage<uint8_t> in(W, H, 3), y(W, H, 1), cb(W, H, 1), cr(W, H, 1), back(W, H, 3);
    in.Upload(rgb);
    // The call takes one step for the three planes, so y.step() also describes cb and cr. That
    // relies on images of equal width and type getting equal pitches.
    Npp8u* planes[3] = {y.d, cb.d, cr.d};
    ASSERT_EQ(nppiRGBToYCbCr_8u_C3P3R(in.d, in.step(), planes, y.step(), {W, H}), NPP_SUCCESS);
    const Npp8u* cplanes[3] = {y.d, cb.d, cr.d};
    // Reads the planes that the call before it writes. The one synchronisation after both is
    // enough because the device runs these calls in the order they were issued.
    ASSERT_EQ(nppiYCbCrToRGB_8u_P3C3R(cplanes, y.step(), back.d, back.step(), {W, H}), NPP_SUCCESS);
    cudaDeviceSynchronize();
    const auto Y = y.Download(), U = cb.Download(), V = cr.Download(), RGB = back.Download();
    for (int i = 0; i < W * H; ++i) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        // For white, 0.859 * 255 + 16 gives about 235, the top of the video range. In both chroma
        // equations the coefficients sum to zero, so greys land on 128.
        EXPECT_NEAR(Y[i], 0.257 * r + 0.504 * g + 0.098 * b + 16, 1.0);
        EXPECT_NEAR(U[i], -0.148 * r - 0.291 * g + 0.439 * b + 128, 1.0);
        EXPECT_NEAR(V[i], 0.439 * r - 0.368 * g - 0.071 * b + 128, 1.0);
        // The way back is measured from the downloaded, already rounded planes and not from the
        // source pixels, so the rounding of the first conversion does not count as an error here.
        // Y = 235 gives 1.164 * 219, about 254.9. Noise can also drive the equations out of range,
        // hence the clamps.
        const double l = 1.164 * (Y[i] - 16.0);
        EXPECT_NEAR(RGB[3 * i], std::min(255.0, std::max(0.0, l + 1.596 * (V[i] - 128.0))), 1.0);
        EXPECT_NEAR(RGB[3 * i + 2], std::min(255.0, std::max(0.0, l + 2.017 * (U[i] - 128.0))), 1.0);
    }
}

// Wide rows run in vector blocks: every pixel of a wide conversion equals the same pixel
// converted alone (a one-pixel row takes the plain per-pixel path), in both directions.
TEST(NppColour, WideRowsEqualPixelByPixelConversion) {
    // 16 and 64 are whole multiples of 16, while 17 and 33 are one pixel over and 31, 47 and 95
    // one short, so both the shortest and the longest remainders of a 16-pixel step occur.
    for (int W : {16, 17, 31, 33, 47, 61, 64, 95, 100}) {
        const int H = 2;
        const std::vector<uint8_t> rgb = Noise<uint8_t>(W * H * 3, 255, 200 + W);
        const std::vector<uint8_t> ycc = Noise<uint8_t>(W * H * 3, 255, 300 + W);
        DevImage<uint8_t> in(W, H, 3), y(W, H, 1), cb(W, H, 1), cr(W, H, 1), back(W, H, 3);
        // One-pixel images that are reused for the whole loop. In the backward check y1, cb1 and
        // cr1 are inputs, in the forward check below they are outputs.
        DevImage<uint8_t> y1(1, 1, 1), cb1(1, 1, 1), cr1(1, 1, 1), back1(1, 1, 3);
        in.Upload(rgb);
        Npp8u* planes[3] = {y.d, cb.d, cr.d};
        ASSERT_EQ(nppiRGBToYCbCr_8u_C3P3R(in.d, in.step(), planes, y.step(), {W, H}), NPP_SUCCESS);
        cudaDeviceSynchronize();
        // The converted planes have to be downloaded at this point, because the same device images
        // are overwritten with noise for the backward direction.
        const auto Y = y.Download(), U = cb.Download(), V = cr.Download();
        // The backward direction from noise planes, so clamping is met too.
        std::vector<uint8_t> ny(W * H), nu(W * H), nv(W * H);
        // Splits the interleaved noise into three planes of W * H bytes. Independent values for
        // the three give combinations that no RGB colour converts to.
        for (int i = 0; i < W * H; ++i) ny[i] = ycc[3 * i], nu[i] = ycc[3 * i + 1], nv[i] = ycc[3 * i + 2];
        y.Upload(ny), cb.Upload(nu), cr.Upload(nv);
        const Npp8u* cplanes[3] = {y.d, cb.d, cr.d};
        ASSERT_EQ(nppiYCbCrToRGB_8u_P3C3R(cplanes, y.step(), back.d, back.step(), {W, H}), NPP_SUCCESS);
        cudaDeviceSynchronize();
        const auto RGB = back.Download();
        for (int i = 0; i < W * H; ++i) {
            // The braces build a vector of one element holding that value, not a vector of that
            // length, which matches the single pixel Upload copies.
            y1.Upload({ny[i]}), cb1.Upload({nu[i]}), cr1.Upload({nv[i]});
            const Npp8u* c1[3] = {y1.d, cb1.d, cr1.d};
            ASSERT_EQ(nppiYCbCrToRGB_8u_P3C3R(c1, y1.step(), back1.d, back1.step(), {1, 1}), NPP_SUCCESS);
            cudaDeviceSynchronize();
            const auto b1 = back1.Download();
            // Both results come from the same function, so they must be identical and no tolerance
            // is allowed. The fatal check also stops a wide mismatch from printing a line for the
            // remaining pixels.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(RGB[3 * i + c], b1[c]) << "width " << W << " pixel " << i;
        }
        // The forward direction, compared with the planes downloaded before the noise replaced
        // them. The outputs are reread after the synchronisation for every pixel, since the next
        // conversion overwrites them.
        for (int i = 0; i < W * H; ++i) {
            DevImage<uint8_t> one(1, 1, 3);
            one.Upload({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
            Npp8u* p1[3] = {y1.d, cb1.d, cr1.d};
            ASSERT_EQ(nppiRGBToYCbCr_8u_C3P3R(one.d, one.step(), p1, y1.step(), {1, 1}), NPP_SUCCESS);
            cudaDeviceSynchronize();
            EXPECT_EQ(Y[i], y1.Download()[0]) << "width " << W << " pixel " << i;
            EXPECT_EQ(U[i], cb1.Download()[0]) << "width " << W << " pixel " << i;
            EXPECT_EQ(V[i], cr1.Download()[0]) << "width " << W << " pixel " << i;
        }
    }
}

TEST(NppGeometry, QuarterTurnWithNearestSamplingIsExact) {
    // Unequal sides make a swapped width and height visible: the output is H wide and W high, so
    // its rows are H elements long in the index below.
    const int W = 13, H = 7;
    const std::vector<uint16_t> src = Noise<uint16_t>(W * H, 65535, 2);
    DevImage<uint16_t> in(W, H, 1), out(H, W, 1);
    in.Upload(src);
    // 90 degrees moves (x, y) to (y, -x); shifting by W brings the image back into view.
    ASSERT_EQ(nppiRotate_16u_C1R(in.d, {W, H}, in.step(), {0, 0, W, H}, out.d, out.step(), {0, 0, H, W}, 90.0, 0.0,
                                 double(W), NPPI_INTER_NN),
              NPP_SUCCESS);
    cudaDeviceSynchronize();
    const std::vector<uint16_t> got = out.Download();
    // In terms of pixel centres, source column 12 lies at 12.5 and goes to 13 - 12.5 = 0.5, the
    // centre of row 0, hence W - 1 - y. The source row becomes the destination column. Nearest
    // sampling copies values, so equality is exact.
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < H; ++x) ASSERT_EQ(got[y * H + x], src[x * W + (W - 1 - y)]) << x << "," << y;

    // With no turn and no shift the quad must be the rectangle's own corners, running from (0, 0)
    // down the left side and round. The far corners are at W and H, the outer edges, and not at
    // the last pixel's index.
    double quad[4][2];
    ASSERT_EQ(nppiGetRotateQuad({0, 0, W, H}, quad, 0.0, 0.0, 0.0), NPP_SUCCESS);
    const double want[4][2] = {{0, 0}, {0, double(H)}, {double(W), double(H)}, {double(W), 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(quad[i][0], want[i][0]);
        EXPECT_DOUBLE_EQ(quad[i][1], want[i][1]);
    }
}

TEST(NppGeometry, LinearResizeAgreesWithOpenCv) {
    const int W = 97, H = 61;
    const std::vector<uint8_t> src = Noise<uint8_t>(W * H * 3, 255, 21);
    // A reduction to about half, an enlargement by about one and a half, and the unchanged size,
    // where the resize has to hand back the image.
    for (const auto& size : std::vector<std::pair<int, int>>{{48, 30}, {150, 95}, {97, 61}}) {
        const int DW = size.first, DH = size.second;
        DevImage<uint8_t> in(W, H, 3), out(DW, DH, 3);
        in.Upload(src);
        // The factors are computed from the integer sizes, so the whole source covers the
        // destination exactly. OpenCV derives the same ratios from the target size below, which
        // makes the two comparable.
        ASSERT_EQ(nppiResizeSqrPixel_8u_C3R(in.d, {W, H}, in.step(), {0, 0, W, H}, out.d, out.step(), {0, 0, DW, DH},
                                            double(DW) / W, double(DH) / H, 0, 0, NPPI_INTER_LINEAR),
                  NPP_SUCCESS);
        cudaDeviceSynchronize();
        const std::vector<uint8_t> got = out.Download();
        // The Mat wraps the host vector without copying it, so src must outlive it. The const_cast
        // is needed because the constructor takes a mutable pointer; the resize only reads from
        // it.
        cv::Mat a(H, W, CV_8UC3, const_cast<uint8_t*>(src.data())), b;
        cv::resize(a, b, cv::Size(DW, DH), 0, 0, cv::INTER_LINEAR);
        // A flat index works on both sides: Download returns rows without padding, and the Mat
        // that resize allocates for its result is continuous.
        for (int i = 0; i < DW * DH * 3; ++i) ASSERT_NEAR(got[i], b.data[i], 1) << DW << "x" << DH << " at " << i;
    }
}

namespace {

// The taps of one axis of the square-pixel resize as its description gives them, in double precision:
// (index clamped to [lo, hi], weight normalised to a unit sum).
std::vector<std::pair<int, double>> ReferenceTaps(int mode, double u, double factor, int lo, int hi) {
    // u is a source position with pixel centres at whole numbers, and factor is destination size
    // over source size. Indices are collected unclamped first, as near an edge they may be
    // negative or beyond hi.
    std::vector<std::pair<long long, double>> raw;
    // The cubic family with parameters B and C, zero from distance 2 on. With B = 0 and C = 0.5 it
    // is 1 at distance 0 and 0 at distance 1, so it passes through the source pixels; with B = 1
    // and C = 0 it is 2/3 and 1/6, so it smooths even at whole positions.
    const auto mitchell = [](double x, double B, double C) {
        x = std::fabs(x);
        if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
        if (x < 2)
            return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + 8 * B + 24 * C) / 6;
        return 0.0;
    };
    // The limit at zero is written out because the quotient would be 0 / 0 there, and that happens
    // whenever a position falls on a pixel centre.
    const auto sinc = [](double x) {
        return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    };
    // B and C matter to the cubic modes alone, which reach the default branch below. The plain
    // cubic mode and Catmull-Rom both get 0 and 0.5 and so share one reference.
    const double B = mode == NPPI_INTER_CUBIC2P_BSPLINE ? 1 : mode == NPPI_INTER_CUBIC2P_B05C03 ? 0.5 : 0;
    const double C = mode == NPPI_INTER_CUBIC2P_BSPLINE ? 0 : mode == NPPI_INTER_CUBIC2P_B05C03 ? 0.3 : 0.5;
    const long long f = static_cast<long long>(std::floor(u));
    switch (mode) {
        case NPPI_INTER_NN:
            // A position halfway between two pixels goes to the higher index: u = 2.5 gives 3.
            raw.push_back({static_cast<long long>(std::floor(u + 0.5)), 1});
            break;
        case NPPI_INTER_LINEAR:
            // The weights are the distances to the opposite neighbour: u = 2.25 gives 0.75 for
            // pixel 2 and 0.25 for pixel 3. At a whole position the second tap stays in the list
            // with weight zero.
            raw = {{f, 1 - (u - f)}, {f + 1, u - f}};
            break;
        case NPPI_INTER_LANCZOS: {
            // On a reduction the kernel is stretched over the source so that it averages what it
            // skips: factor 0.45 gives a radius of 3 / 0.45, about 6.7 pixels. On an enlargement
            // the scale stays 1 and the radius 3.
            const double scale = std::min(factor, 1.0), radius = 3 / scale;
            for (long long i = static_cast<long long>(std::ceil(u - radius)); i <= u + radius; ++i) {
                const double d = (u - i) * scale;
                raw.push_back({i, std::fabs(d) < 3 ? sinc(d) * sinc(d / 3) : 0});
            }
            break;
        }
        case NPPI_INTER_SUPER: {
            // The footprint of a destination pixel, measured from pixel edges, so source pixel i
            // covers i to i + 1 and is weighted by its overlap. For the first pixel at factor 0.45
            // it runs from 0 to 2.22: overlaps 1, 1 and 0.22, which normalise to 0.45, 0.45 and
            // 0.1.
            const double a = u + 0.5 - 0.5 / factor, b = u + 0.5 + 0.5 / factor;
            for (long long i = static_cast<long long>(std::floor(a)); i < b; ++i)
                raw.push_back({i, std::min<double>(b, i + 1) - std::max<double>(a, i)});
            break;
        }
        default:
            // Four taps around u, also on reductions, as the cubic is not stretched. Halfway
            // between pixels with B = 0 and C = 0.5 the weights are -0.0625, 0.5625, 0.5625 and
            // -0.0625.
            for (long long i = f - 1; i <= f + 2; ++i) raw.push_back({i, mitchell(u - i, B, C)});
    }
    // Weights are normalised over the unclamped taps, and clamping then moves indices without
    // merging entries. With lo = 0, linear at u = -0.25 gives index 0 twice, with weights 0.25 and
    // 0.75, so the edge pixel receives the full weight.
    double sum = 0;
    for (const auto& t : raw) sum += t.second;
    std::vector<std::pair<int, double>> taps;
    for (const auto& t : raw)
        taps.push_back({int(std::min<long long>(hi, std::max<long long>(lo, t.first))), t.second / sum});
    return taps;
}

}  // namespace

// Every mode of the resize against the reference taps above (Lanczos's sines from the C library), on
// reductions and enlargements of a noise image.
TEST(NppGeometry, ResizeModesFollowTheirFilters) {
    const int W = 23, H = 17;
    const std::vector<uint16_t> src = Noise<uint16_t>(W * H, 65535, 5);
    DevImage<uint16_t> in(W, H, 1);
    in.Upload(src);
    const int modes[] = {NPPI_INTER_NN,
                         NPPI_INTER_LINEAR,
                         NPPI_INTER_CUBIC,
                         NPPI_INTER_CUBIC2P_BSPLINE,
                         NPPI_INTER_CUBIC2P_CATMULLROM,
                         NPPI_INTER_CUBIC2P_B05C03,
                         NPPI_INTER_LANCZOS,
                         NPPI_INTER_SUPER};
    for (const auto& factors : {std::pair<double, double>{0.45, 0.6}, {1.7, 2.2}})
        for (int mode : modes) {
            const double fx = factors.first, fy = factors.second;
            // Supersampling averages a footprint and is defined for reductions only; the call
            // refuses larger factors, as the error test below expects.
            if (mode == NPPI_INTER_SUPER && fx > 1) continue;
            // The sizes are cut to whole pixels, 23 * 0.45 = 10.35 to 10, while the call and the
            // reference both use the unrounded factor. Deriving the factor from DW / W instead
            // would shift the sampling positions.
            const int DW = int(W * fx), DH = int(H * fy);
            DevImage<uint16_t> out(DW, DH, 1);
            ASSERT_EQ(nppiResizeSqrPixel_16u_C1R(in.d, {W, H}, in.step(), {0, 0, W, H}, out.d, out.step(),
                                                 {0, 0, DW, DH}, fx, fy, 0, 0, mode),
                      NPP_SUCCESS);
            const std::vector<uint16_t> got = out.Download();
            for (int y = 0; y < DH; ++y)
                for (int x = 0; x < DW; ++x) {
                    double v = 0;
                    // Maps a destination centre back to the source: at factor 1.7 the first pixel
                    // lands at 0.5 / 1.7 - 0.5, about -0.21, so its taps run over the edge and are
                    // clamped. The filters are separable, so the weight of a source pixel is the
                    // product of its two axis weights.
                    for (const auto& ty : ReferenceTaps(mode, (y + 0.5) / fy - 0.5, fy, 0, H - 1))
                        for (const auto& tx : ReferenceTaps(mode, (x + 0.5) / fx - 0.5, fx, 0, W - 1))
                            v += ty.second * tx.second * src[size_t(ty.first) * W + tx.first];
                    // Saturation belongs to the reference too, as the negative lobes of the cubic
                    // and Lanczos filters can carry a sum below 0 or above 65535.
                    ASSERT_NEAR(got[size_t(y) * DW + x], RoundSat<uint16_t>(v, 65535), 1)
                        << "mode " << mode << " factor " << fx << " at " << x << ", " << y;
                }
        }
}

TEST(NppGeometry, ResizeRectGrowsWithTheFactor) {
    NppiRect prev{0, 0, 0, 0};
    // A fine, uneven step visits many factors whose products with 1920 and 1080 are not whole. The
    // test asks that neither side shrinks from one factor to the next, not for particular sizes,
    // and equal neighbours are accepted.
    for (double f = 0.05; f < 3.0; f += 0.0137) {
        NppiRect r;
        ASSERT_EQ(nppiGetResizeRect({0, 0, 1920, 1080}, &r, f, f, 0, 0, NPPI_INTER_LINEAR), NPP_SUCCESS);
        EXPECT_GE(r.width, prev.width);
        EXPECT_GE(r.height, prev.height);
        prev = r;
    }
}

TEST(NppErrors, BadArgumentsGiveStatusesAndWriteNothing) {
    // The same image is source and destination in most of the cases, filled with 7, so a call that
    // wrote despite its error status could show up in the final comparison.
    DevImage<uint8_t> img(16, 16, 3);
    std::vector<uint8_t> host(16 * 16 * 3, 7);
    img.Upload(host);
    // Ordinary host memory that was not allocated through the CUDA calls. Its case passes the
    // valid step 16 * 3 = 48, which leaves the kind of memory as the one thing wrong.
    std::vector<uint8_t> hostOnly(16 * 16 * 3);
    const NppiRect r{0, 0, 16, 16};
    // The calls run while this array is being initialised, so the statuses are complete before the
    // first check. Each case spoils one condition, such as a step of 10 bytes for a 48-byte row,
    // or 4096 declared rows on an allocation of 16 although the region itself fits.
    struct Case {
        const char* what;
        NppStatus got;
        NppStatus want;
    } cases[] = {
        {"null source",
         nppiResizeSqrPixel_8u_C3R(nullptr, {16, 16}, img.step(), r, img.d, img.step(), r, 1, 1, 0, 0, 2),
         NPP_NULL_POINTER_ERROR},
        {"zero size", nppiResizeSqrPixel_8u_C3R(img.d, {0, 16}, img.step(), r, img.d, img.step(), r, 1, 1, 0, 0, 2),
         NPP_SIZE_ERROR},
        {"short step", nppiResizeSqrPixel_8u_C3R(img.d, {16, 16}, 10, r, img.d, img.step(), r, 1, 1, 0, 0, 2),
         NPP_STEP_ERROR},
        {"unknown mode", nppiResizeSqrPixel_8u_C3R(img.d, {16, 16}, img.step(), r, img.d, img.step(), r, 1, 1, 0, 0, 3),
         NPP_INTERPOLATION_ERROR},
        {"super upscale",
         nppiResizeSqrPixel_8u_C3R(img.d, {16, 16}, img.step(), r, img.d, img.step(), r, 2, 2, 0, 0, 8),
         NPP_RESIZE_FACTOR_ERROR},
        {"zero factor", nppiResizeSqrPixel_8u_C3R(img.d, {16, 16}, img.step(), r, img.d, img.step(), r, 0, 1, 0, 0, 2),
         NPP_RESIZE_FACTOR_ERROR},
        {"host memory",
         nppiResizeSqrPixel_8u_C3R(hostOnly.data(), {16, 16}, 48, r, img.d, img.step(), r, 1, 1, 0, 0, 2),
         NPP_CUDA_KERNEL_EXECUTION_ERROR},
        {"rotate supersampling", nppiRotate_8u_C3R(img.d, {16, 16}, img.step(), r, img.d, img.step(), r, 10, 0, 0, 8),
         NPP_INTERPOLATION_ERROR},
        {"image beyond its memory",
         nppiRotate_8u_C1R(img.d, {16, 4096}, img.step(), r, img.d, img.step(), r, 10, 0, 0, 2),
         NPP_CUDA_KERNEL_EXECUTION_ERROR},
    };
    // Non-fatal checks, so one wrong status does not hide the others; the label tells which case
    // failed.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(img.Download(), host);
}

// The kernels of every function in CUDA's execution model write the bytes of the fused CPU passes, on
// sizes from a single pixel to several blocks with partial ones at the right and bottom, and run a
// thread per pixel in blocks of 32 x 8.
namespace {

// Runs `call` with the fused passes and with the GPU forms, each after `reset`, and expects `read` to
// give the same bytes; the GPU form's launch covers width x height.
template <class Reset, class Call, class Read>
void ExpectFormsAgree(Reset reset, Call call, Read read, int width, int height, const std::string& what) {
    // The checks sit in this shared helper, so a failure would show the same place for every
    // caller; the trace adds the function, size and parameters of the case.
    SCOPED_TRACE(what);
    // decltype takes the type without running read, so one helper serves 8-bit and 16-bit images.
    // out[0] holds the fused result and out[1] that of the GPU form.
    decltype(read()) out[2];
    // The order matters: the GPU form has to run second, so that the launch queried after the loop
    // is the one made by this case.
    for (int gpu = 0; gpu < 2; ++gpu) {
        // Refills the destination before both runs. Otherwise the second could pass on pixels left
        // by the first, and pixels that a call leaves unwritten would not be compared from equal
        // beginnings.
        reset();
        cudaCpuSetGpuForms(gpu);
        const NppStatus s = call();
        // The switch outlives the call, so it is turned off before the status is checked. If the
        // ASSERT came first, a failure would return with the GPU forms still on for the tests that
        // follow.
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(s, NPP_SUCCESS);
        out[gpu] = read();
    }
    // Comparing inside EXPECT_TRUE reports just the fact of a mismatch, where EXPECT_EQ would
    // print the contents of both images.
    EXPECT_TRUE(out[0] == out[1]);
    const void* kernel = nullptr;
    dim3 grid, block;
    ASSERT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, nullptr), cudaSuccess);
    EXPECT_NE(kernel, nullptr);
    EXPECT_EQ(block.x, 32u);
    EXPECT_EQ(block.y, 8u);
    EXPECT_EQ(block.z, 1u);
    // Blocks are counted by rounding up, so partial ones at the right and bottom are included: 37
    // x 23 needs (37 + 31) / 32 = 2 by (23 + 7) / 8 = 3 blocks, and a single pixel needs one.
    EXPECT_EQ(grid.x, unsigned(width + 31) / 32);
    EXPECT_EQ(grid.y, unsigned(height + 7) / 8);
    EXPECT_EQ(grid.z, 1u);
}

// The three numbers mean what the caller puts there, such as mask and anchor or mode and angle;
// those left out appear as 0.
std::string Describe(const char* fn, int w, int h, int a = 0, int b = 0, int c = 0) {
    return std::string(fn) + " " + std::to_string(w) + "x" + std::to_string(h) + " (" + std::to_string(a) + ", " +
           std::to_string(b) + ", " + std::to_string(c) + ")";
}

// Sizes of the form comparisons: a pixel, rows of 16-pixel vector steps and a remainder, a narrow
// column, and a row whose interior takes a 16- and an 8-pixel step before its tail.
const std::pair<int, int> kFormSizes[] = {{1, 1}, {37, 23}, {70, 9}, {3, 41}, {29, 7}};

}  // namespace

TEST(NppGpuForms, PlainFiltersEqualTheFusedPasses) {
    // Shorter masks use the leading taps: one tap is 0.05, three sum to 0.75 and the seven to
    // 1.25. The full mask can therefore exceed 255, and the negative taps can take a sum below
    // zero, so both forms have to saturate alike.
    const std::vector<float> taps = {0.05f, -0.2f, 0.9f, 0.25f, 0.1f, 0.3f, -0.15f};
    float* dTaps = DeviceTaps(taps);
    for (const auto& size : kFormSizes) {
        const int W = size.first, H = size.second, M = int(taps.size());
        // The region sits inside a margin of the mask on every side, so every read stays in the image.
        DevImage<uint8_t> in(W + 2 * M, H + 2 * M, 1), out(W, H, 1);
        in.Upload(Noise<uint8_t>((W + 2 * M) * (H + 2 * M), 255, uint32_t(W * 7 + H)));
        const std::vector<uint8_t> fill(size_t(W) * H, 77);
        // Steps M rows and M pixels into the image. A margin of the full mask length covers the
        // reach on both sides for anchors from 0 to mask - 1.
        const uint8_t* region = in.d + size_t(M) * in.pitch + M;
        for (int mask : {1, 3, 7})
            for (int anchor : {0, mask / 2, mask - 1})
                for (bool column : {true, false}) {
                    const NppiSize roi{W, H};
                    ExpectFormsAgree([&] { out.Upload(fill); },
                                     [&] {
                                         return column
                                                    ? nppiFilterColumn32f_8u_C1R(region, in.step(), out.d, out.step(),
                                                                                 roi, dTaps, mask, anchor)
                                                    : nppiFilterRow32f_8u_C1R(region, in.step(), out.d, out.step(), roi,
                                                                              dTaps, mask, anchor);
                                     },
                                     [&] { return out.Download(); }, W, H,
                                     Describe(column ? "column" : "row", W, H, mask, anchor));
                }
    }
    cudaFree(dTaps);
}

TEST(NppGpuForms, BorderFiltersEqualTheFusedPasses) {
    const std::vector<float> taps = {0.05f, 0.2f, 0.4f, 0.25f, 0.1f, -0.3f, 0.3f};
    float* dTaps = DeviceTaps(taps);
    for (const auto& size : kFormSizes) {
        // The source exceeds the region by 3 columns and 2 rows, so offset {3, 2} puts the region
        // against the far corner, {0, 0} against the near one, and {1, 1} leaves real pixels on
        // all four sides.
        const int W = size.first, H = size.second;
        // A source a little larger than the region, the region at its corner or inside it.
        const int SW = W + 3, SH = H + 2;
        DevImage<uint16_t> in(SW, SH, 1), out(W, H, 1);
        in.Upload(Noise<uint16_t>(SW * SH, 65535, uint32_t(W * 3 + H)));
        const std::vector<uint16_t> fill(size_t(W) * H, 999);
        for (NppiPoint offset : {NppiPoint{0, 0}, NppiPoint{3, 2}, NppiPoint{1, 1}})
            for (int mask : {1, 3, 7})
                for (int anchor : {0, mask / 2, mask - 1})
                    for (bool column : {true, false}) {
                        const NppiSize src{SW, SH}, roi{W, H};
                        ExpectFormsAgree(
                            [&] { out.Upload(fill); },
                            [&] {
                                return column ? nppiFilterColumnBorder32f_16u_C1R(in.d, in.step(), src, offset, out.d,
                                                                                  out.step(), roi, dTaps, mask, anchor,
                                                                                  NPP_BORDER_REPLICATE)
                                              : nppiFilterRowBorder32f_16u_C1R(in.d, in.step(), src, offset, out.d,
                                                                               out.step(), roi, dTaps, mask, anchor,
                                                                               NPP_BORDER_REPLICATE);
                            },
                            [&] { return out.Download(); }, W, H,
                            Describe(column ? "column border" : "row border", W, H, mask, anchor, offset.x));
                    }
    }
    cudaFree(dTaps);
}

// Every format, the smallest, a middling and the largest kernel (its column pass spans the block's
// 32 columns and 15 more on each side), the region at the image's corner and inside it.
TEST(NppGpuForms, GaussAdvancedEqualsTheFusedPass) {
    for (int n : {3, 7, 31}) {
        std::vector<float> taps(n);
        // The taps fall off with the squared distance from the centre. They sum to 2 / 2.3 = 0.87
        // for 3 taps but 2.6 / 2.3 = 1.13 for 7, so the larger kernels brighten the image and
        // reach saturation.
        for (int j = 0; j < n; ++j) taps[j] = 1.0f / float(1 + (j - n / 2) * (j - n / 2)) / 2.3f;
        float* dTaps = DeviceTaps(taps);
        for (const auto& size : kFormSizes) {
            // Two extra columns and three extra rows, matched by offset {2, 3}, which places the
            // region in the far corner. The 31-tap kernel reaches 15 pixels, well past these
            // margins, so replicated edges enter the sums.
            const int W = size.first, H = size.second, SW = W + 2, SH = H + 3;
            for (NppiPoint offset : {NppiPoint{0, 0}, NppiPoint{2, 3}}) {
                const NppiSize src{SW, SH}, roi{W, H};
                {
                    // The block limits the device images to one format, so they are freed before
                    // the next format allocates its own.
                    DevImage<uint8_t> in(SW, SH, 1), out(W, H, 1);
                    in.Upload(Noise<uint8_t>(SW * SH, 255, uint32_t(n + W)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint8_t>(size_t(W) * H, 5)); },
                                     [&] {
                                         return nppiFilterGaussAdvancedBorder_8u_C1R(in.d, in.step(), src, offset,
                                                                                     out.d, out.step(), roi, n, dTaps,
                                                                                     NPP_BORDER_REPLICATE);
                                     },
                                     [&] { return out.Download(); }, W, H, Describe("gauss 8u C1", W, H, n, offset.x));
                }
                {
                    DevImage<uint16_t> in(SW, SH, 1), out(W, H, 1);
                    in.Upload(Noise<uint16_t>(SW * SH, 65535, uint32_t(n + H)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint16_t>(size_t(W) * H, 5)); },
                                     [&] {
                                         return nppiFilterGaussAdvancedBorder_16u_C1R(in.d, in.step(), src, offset,
                                                                                      out.d, out.step(), roi, n, dTaps,
                                                                                      NPP_BORDER_REPLICATE);
                                     },
                                     [&] { return out.Download(); }, W, H, Describe("gauss 16u C1", W, H, n, offset.x));
                }
                {
                    // With three channels the device row holds SW * 3 bytes, while width, offset
                    // and region stay in pixels, so the expected grid is the same as for one
                    // channel.
                    DevImage<uint8_t> in(SW, SH, 3), out(W, H, 3);
                    in.Upload(Noise<uint8_t>(SW * SH * 3, 255, uint32_t(n * W + H)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint8_t>(size_t(W) * H * 3, 5)); },
                                     [&] {
                                         return nppiFilterGaussAdvancedBorder_8u_C3R(in.d, in.step(), src, offset,
                                                                                     out.d, out.step(), roi, n, dTaps,
                                                                                     NPP_BORDER_REPLICATE);
                                     },
                                     [&] { return out.Download(); }, W, H, Describe("gauss 8u C3", W, H, n, offset.x));
                }
            }
        }
        cudaFree(dTaps);
    }
}

TEST(NppGpuForms, ColourConversionsEqualTheFusedPasses) {
    for (const auto& size : kFormSizes) {
        const int W = size.first, H = size.second;
        DevImage<uint8_t> rgb(W, H, 3), y(W, H, 1), cb(W, H, 1), cr(W, H, 1);
        // Pointers rather than copies, since an image owns its memory; the lambdas below go
        // through them to refill and read the planes together.
        DevImage<uint8_t>* planes[3] = {&y, &cb, &cr};
        const std::vector<uint8_t> pixels = Noise<uint8_t>(W * H * 3, 255, uint32_t(W + 11 * H));
        const std::vector<uint8_t> fill1(size_t(W) * H, 3), fill3(size_t(W) * H * 3, 3);
        // Planes and pitches alike, as the function takes one step for the three.
        ASSERT_EQ(y.pitch, cb.pitch);
        ASSERT_EQ(y.pitch, cr.pitch);
        rgb.Upload(pixels);
        Npp8u* dst[3] = {y.d, cb.d, cr.d};
        ExpectFormsAgree(
            [&] {
                for (DevImage<uint8_t>* p : planes) p->Upload(fill1);
            },
            [&] {
                return nppiRGBToYCbCr_8u_C3P3R(rgb.d, rgb.step(), dst, y.step(), {W, H});
            },
            [&] {
                // Joins the three planes into one vector, so the single comparison in the helper
                // covers all of them.
                std::vector<uint8_t> all;
                for (DevImage<uint8_t>* p : planes) {
                    const std::vector<uint8_t> plane = p->Download();
                    all.insert(all.end(), plane.begin(), plane.end());
                }
                return all;
            },
            W, H, Describe("to YCbCr", W, H));
        // Every (Y, Cb, Cr) the noise gives, the clamped corners of the cube included.
        for (int p = 0; p < 3; ++p) planes[p]->Upload(Noise<uint8_t>(W * H, 255, uint32_t(p + W * H)));
        const Npp8u* const src[3] = {y.d, cb.d, cr.d};
        // The roles are swapped here: rgb, the source above, is now the destination and is
        // refilled before both runs. The planes are inputs now and need no reset.
        ExpectFormsAgree([&] { rgb.Upload(fill3); },
                         [&] {
                             return nppiYCbCrToRGB_8u_P3C3R(src, y.step(), rgb.d, rgb.step(), {W, H});
                         },
                         [&] { return rgb.Download(); }, W, H, Describe("to RGB", W, H));
    }
}

// Every mode on enlargements and reductions (super-sampling on reductions only), with shifts and a
// source region inside the image, onto a destination region inside a larger image.
TEST(NppGpuForms, ResizeEqualsTheFusedPassInEveryMode) {
    const int modes[] = {NPPI_INTER_NN,
                         NPPI_INTER_LINEAR,
                         NPPI_INTER_CUBIC,
                         NPPI_INTER_CUBIC2P_BSPLINE,
                         NPPI_INTER_CUBIC2P_CATMULLROM,
                         NPPI_INTER_CUBIC2P_B05C03,
                         NPPI_INTER_LANCZOS,
                         NPPI_INTER_SUPER};
    // Factors and shifts per axis: a reduction, an enlargement, a mix with a fractional and a
    // negative shift, and the plain 1:1 case, which supersampling also takes because neither
    // factor exceeds 1.
    struct Scale {
        double fx, fy, sx, sy;
    } scales[] = {{0.5, 0.37, 0, 0}, {1.6, 2.3, 0, 0}, {0.8, 1.0, 1.5, -2.25}, {1.0, 1.0, 0, 0}};
    for (const auto& size : kFormSizes) {
        const int W = size.first, H = size.second;
        // Leaves out one column at both sides and the top row, so sampling has to respect the
        // region and not just the image. Narrow images use their full area, since W - 2 would
        // leave no width for a single pixel.
        const NppiRect srcRoi = W > 2 && H > 2 ? NppiRect{1, 1, W - 2, H - 1} : NppiRect{0, 0, W, H};
        for (const Scale& sc : scales)
            for (int mode : modes) {
                if (mode == NPPI_INTER_SUPER && (sc.fx > 1 || sc.fy > 1)) continue;
                // At least one pixel is kept: a width of 1 at factor 0.5 would otherwise be cut to
                // 0.
                const int DW = std::max(1, int(W * sc.fx)), DH = std::max(1, int(H * sc.fy));
                // The region starts at (1, 2) in an image of DW + 2 by DH + 3, so a border
                // surrounds it. The whole image is downloaded, so a write into the border by one
                // form shows up, while the expected grid counts the region alone.
                const NppiRect dstRoi{1, 2, DW, DH};
                {
                    DevImage<uint8_t> in(W, H, 3), out(DW + 2, DH + 3, 3);
                    in.Upload(Noise<uint8_t>(W * H * 3, 255, uint32_t(W + mode)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint8_t>(size_t(DW + 2) * (DH + 3) * 3, 9)); },
                                     [&] {
                                         return nppiResizeSqrPixel_8u_C3R(in.d, {W, H}, in.step(), srcRoi, out.d,
                                                                          out.step(), dstRoi, sc.fx, sc.fy, sc.sx,
                                                                          sc.sy, mode);
                                     },
                                     [&] { return out.Download(); }, DW, DH,
                                     Describe("resize 8u C3", W, H, mode, int(sc.fx * 100), int(sc.fy * 100)));
                }
                {
                    DevImage<uint16_t> in(W, H, 1), out(DW + 2, DH + 3, 1);
                    in.Upload(Noise<uint16_t>(W * H, 65535, uint32_t(H + mode)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint16_t>(size_t(DW + 2) * (DH + 3), 9)); },
                                     [&] {
                                         return nppiResizeSqrPixel_16u_C1R(in.d, {W, H}, in.step(), srcRoi, out.d,
                                                                           out.step(), dstRoi, sc.fx, sc.fy, sc.sx,
                                                                           sc.sy, mode);
                                     },
                                     [&] { return out.Download(); }, DW, DH,
                                     Describe("resize 16u C1", W, H, mode, int(sc.fx * 100), int(sc.fy * 100)));
                }
            }
    }
}

// Every mode and format about the centre at quarter turns (exact sines) and between them; the pixels
// that map outside the source keep the destination's own values.
TEST(NppGpuForms, RotateEqualsTheFusedPassInEveryMode) {
    for (const auto& size : kFormSizes) {
        const int W = size.first, H = size.second;
        // A square with a little room for both orientations. It can still be smaller than the
        // diagonal, 43.6 for 37 x 23 against D = 40, so at slanted angles corners may be cut off
        // as well.
        const int D = std::max(W, H) + 3;
        for (double angle : {0.0, 90.0, 30.0, -135.5})
            for (int mode : {NPPI_INTER_NN, NPPI_INTER_LINEAR, NPPI_INTER_CUBIC}) {
                // The centre of the source lands on the centre of the destination.
                double quad[4][2];
                ASSERT_EQ(nppiGetRotateQuad({0, 0, W, H}, quad, angle, 0, 0), NPP_SUCCESS);
                // Corners 0 and 2 are opposite, so their midpoint is the centre of the turned
                // image. At angle 0 a 37 x 23 source has it at (18.5, 11.5), and with D = 40 the
                // shifts become 1.5 and 8.5.
                const double cx = (quad[0][0] + quad[2][0]) / 2, cy = (quad[0][1] + quad[2][1]) / 2;
                const double shiftX = D / 2.0 - cx, shiftY = D / 2.0 - cy;
                // The region leaves out row 0 of the destination, which is why the launch is
                // expected to cover D - 1 rows. The full image is compared, so that row is checked
                // along with the rest.
                const NppiRect srcRoi{0, 0, W, H}, dstRoi{0, 1, D, D - 1};
                {
                    DevImage<uint8_t> in(W, H, 1), out(D, D, 1);
                    in.Upload(Noise<uint8_t>(W * H, 255, uint32_t(W + mode)));
                    // The fill of 200 shows through wherever no source pixel lands, so the two
                    // forms must also agree on which pixels they leave alone.
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint8_t>(size_t(D) * D, 200)); },
                                     [&] {
                                         return nppiRotate_8u_C1R(in.d, {W, H}, in.step(), srcRoi, out.d, out.step(),
                                                                  dstRoi, angle, shiftX, shiftY, mode);
                                     },
                                     [&] { return out.Download(); }, D, D - 1,
                                     Describe("rotate 8u C1", W, H, mode, int(angle)));
                }
                {
                    DevImage<uint16_t> in(W, H, 1), out(D, D, 1);
                    in.Upload(Noise<uint16_t>(W * H, 65535, uint32_t(H + mode)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint16_t>(size_t(D) * D, 200)); },
                                     [&] {
                                         return nppiRotate_16u_C1R(in.d, {W, H}, in.step(), srcRoi, out.d, out.step(),
                                                                   dstRoi, angle, shiftX, shiftY, mode);
                                     },
                                     [&] { return out.Download(); }, D, D - 1,
                                     Describe("rotate 16u C1", W, H, mode, int(angle)));
                }
                {
                    DevImage<uint8_t> in(W, H, 3), out(D, D, 3);
                    in.Upload(Noise<uint8_t>(W * H * 3, 255, uint32_t(W * H + mode)));
                    ExpectFormsAgree([&] { out.Upload(std::vector<uint8_t>(size_t(D) * D * 3, 200)); },
                                     [&] {
                                         return nppiRotate_8u_C3R(in.d, {W, H}, in.step(), srcRoi, out.d, out.step(),
                                                                  dstRoi, angle, shiftX, shiftY, mode);
                                     },
                                     [&] { return out.Download(); }, D, D - 1,
                                     Describe("rotate 8u C3", W, H, mode, int(angle)));
                }
            }
    }
}
