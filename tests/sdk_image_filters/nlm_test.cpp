// nlm_test.cpp - NLM denoiser: window means and weighted search-window means against a plain
// float reference (integer window sums, clamped coordinates, the library exponential), the scalar
// and vector rows writing the same bytes, the window-mean rule and the filter's statuses
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "FilterPasses.h"
#include "ImageFilterNlmDenoiser.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

// The choice between scalar and vector rows is a namespace-level switch that outlives a test, and
// the plane comparison below ends with it on scalar. TearDown sets it back so that the next test
// starts from the vector rows, even after a fatal assertion.
class NlmTest : public FilterTest {
protected:
    void TearDown() override {
        filters::SetScalarRows(false);
        FilterTest::TearDown();
    }
};

// Repeats the border sample outside the plane: with n = 5, -2 becomes 0 and 6 becomes 4. n must be
// at least 1.
int Clamp(int i, int n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

// Window means of one plane: integer sums, float quotient, truncated, at most 65535.
std::vector<uint32_t> Means(const HostImage& in, unsigned c, int blurRadius) {
    // The window reaches blurRadius / 2 samples to each side, so it has an odd width: radius 3
    // gives 3 x 3, and radius 4 gives 5 x 5. blurRadius must not be 0, because its square is the
    // divisor below.
    const int w = int(in.width), h = int(in.height), b = blurRadius / 2;
    std::vector<uint32_t> means(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint64_t sum = 0;
            for (int dy = -b; dy <= b; ++dy)
                for (int dx = -b; dx <= b; ++dx)
                    sum += in.at(unsigned(Clamp(x + dx, w)), unsigned(Clamp(y + dy, h)), c);
            // The divisor is the square of the radius, not the number of samples summed, so even
            // radii brighten the mean. The largest window used here sums 25 x 65535 = 1638375,
            // below 2^24, so the sum converts to float exactly and only the quotient rounds.
            const float q = float(sum) / float(uint32_t(blurRadius) * uint32_t(blurRadius));
            // The limit is tested before the cast because an even radius can exceed 16 bits:
            // radius 2 on a flat 50000 gives 112500, stored as 65535.
            means[size_t(y) * w + x] = q >= 65535.0f ? 65535u : uint32_t(q);
        }
    return means;
}

HostImage Reference(const HostImage& in, lumoNlmDenoiser_t p) {
    HostImage out = in;
    const int w = int(in.width), h = int(in.height), s = p.searchRadius / 2;
    const float hf = float(p.filterCoefficient);
    // The coefficient is squared as a float. Squared as a 32-bit integer, the test value
    // 0x80000001 would wrap to 1 and give sharp weights, whereas here it gives about 2^62 and
    // weights that round to 1, a plain window average.
    const float k = 1.0f / (hf * hf);
    for (unsigned c = 0; c < in.channels; ++c) {
        // Weights come from the means of the same channel, so the planes are filtered
        // independently of each other.
        const std::vector<uint32_t> m = Means(in, c, p.blurRadius);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float ws = 0.0f, sw = 0.0f;
                for (int dy = -s; dy <= s; ++dy)
                    for (int dx = -s; dx <= s; ++dx) {
                        const int xx = Clamp(x + dx, w), yy = Clamp(y + dy, h);
                        // Similarity is judged on the blurred means, while the sum below takes the
                        // unblurred samples. At the centre d is 0 and the weight 1, so sw is at
                        // least 1 and the division cannot be by zero.
                        const float d = float(m[size_t(yy) * w + xx]) - float(m[size_t(y) * w + x]);
                        // 1.442695 is 1 / ln 2, which turns the power of two into exp(-d * d / (h
                        // * h)). With a coefficient of 400 and means 400 apart the weight is about
                        // 0.368.
                        const float wt = std::exp2(-d * d * k * 1.442695f);
                        ws += wt * float(in.at(unsigned(xx), unsigned(yy), c));
                        sw += wt;
                    }
                out.at(unsigned(x), unsigned(y), c) = uint32_t(std::min(ws / sw, 65535.0f));
            }
    }
    return out;
}

// Largest difference between two images of the same geometry.
uint32_t MaxDifference(const HostImage& a, const HostImage& b) {
    uint32_t worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        // The samples are unsigned, so the smaller is taken from the larger; 3 - 5 would wrap to a
        // huge difference.
        const uint32_t d = a.samples[i] > b.samples[i] ? a.samples[i] - b.samples[i] : b.samples[i] - a.samples[i];
        worst = std::max(worst, d);
    }
    return worst;
}

// A noisy picture: smooth ramps and a few edges, noise of about 3 %.
HostImage Noisy(lumoSurfaceFormat_t format, unsigned w, unsigned h, uint32_t seed) {
    std::mt19937 rng(seed);
    HostImage image(format, w, h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < image.channels; ++c) {
                // The remainder adds a hard edge where the ramp passes 50000, and the second term
                // a checkerboard of 7 x 5 cells. The base peaks at 58999, so with noise of -1500
                // to 1499 only the lower clamp below can take effect.
                const int base = int((x * 900 + y * 400 + c * 7000) % 50000) + ((x / 7 + y / 5) % 2 ? 9000 : 0);
                const int v = base + int(rng() % 3000) - 1500;
                image.at(x, y, c) = uint32_t(std::clamp(v, 0, 65535));
            }
    return image;
}

HostImage Denoise(const HostImage& in, lumoNlmDenoiser_t p) {
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    // Create gets no record; the parameters arrive with Run. The checks are EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(filter.Create(LUMO_NLM_DENOISER, nullptr, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(&p, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(NlmTest, PlanesEqualTheReferenceAndBothRowFormsWriteTheSameBytes) {
    // Each record is blur radius, search radius, coefficient. Even and odd radii are mixed because
    // halving gives 4 and 5 the same window but different divisors.
    const lumoNlmDenoiser_t params[] = {{3, 7, 1500}, {4, 5, 800}, {1, 3, 3000}, {5, 9, 400}, {2, 4, 0x80000001u}};
    // In the 1 x 1 plane every neighbour clamps to the one sample, and 17 x 1 clamps all vertical
    // steps.
    const unsigned sizes[][2] = {{37, 13}, {17, 1}, {1, 1}, {8, 20}, {45, 6}};
    uint32_t seed = 3;
    for (lumoSurfaceFormat_t format : {LUMO_I16, LUMO_RGB16_PLANAR})
        for (const auto& p : params)
            for (const auto& size : sizes) {
                const HostImage in = Noisy(format, size[0], size[1], seed++);
                // The previous round left the switch on scalar, so it must be reset before the
                // vector pass.
                filters::SetScalarRows(false);
                const HostImage vector = Denoise(in, p);
                filters::SetScalarRows(true);
                const HostImage scalar = Denoise(in, p);
                EXPECT_EQ(FirstDifference(scalar, vector), "") << Describe(format) << " " << size[0] << "x" << size[1];
                // The two row forms must agree exactly, but the reference may differ by one: it
                // uses the library exponential and truncates, so a tiny difference in a weight can
                // move a result across an integer.
                EXPECT_LE(MaxDifference(Reference(in, p), vector), 1u)
                    << Describe(format) << " blur " << p.blurRadius << " search " << p.searchRadius << " " << size[0]
                    << "x" << size[1];
            }
}

TEST_F(NlmTest, SearchRadiusBelowTwoAndFlatImagesReturnTheSource) {
    const HostImage noisy = Noisy(LUMO_RGB16_PLANAR, 29, 7, 5);
    // Search radii 0 and 1 both halve to 0, which leaves only the centre sample with weight 1.
    for (unsigned short search : {0, 1})
        EXPECT_EQ(FirstDifference(noisy, Denoise(noisy, {3, search, 50})), "") << "search " << search;
    const HostImage flat = FilledImage(LUMO_I16, 40, 9, 54321);
    EXPECT_EQ(FirstDifference(flat, Denoise(flat, {3, 7, 10})), "");
    // Blur radius 4 lifts the means of 54321 to 84876 and saturates them at 65535, but they stay
    // equal, so the weights are all 1 and the average is still the source value.
    EXPECT_EQ(FirstDifference(flat, Denoise(flat, {4, 9, 10})), "");
}

// The work plane after one launch on a 5 x 5 plane of `value` (centre `centre`).
uint32_t CentreMean(uint32_t value, uint32_t centre, int blurRadius) {
    HostImage in = FilledImage(LUMO_I16, 5, 5, value);
    in.at(2, 2) = centre;
    DeviceSurface src(LUMO_I16, 5, 5), dst(LUMO_I16, 5, 5);
    src.Upload(in);
    unsigned short* work = nullptr;
    EXPECT_EQ(cudaMalloc(&work, 25 * 2), cudaSuccess);
    // The pass is launched directly so that the caller owns the work plane and can read it
    // afterwards. A single-plane format passes null for the other two channels.
    GPUNlmDenoiser16(LUMO_I16, static_cast<unsigned short*>(src.get()->GetChannelR()), nullptr, nullptr,
                     src.get()->pitch, static_cast<unsigned short*>(dst.get()->GetChannelR()), nullptr, nullptr,
                     dst.get()->pitch, 5, 5, blurRadius, 3, 100.0f, work);
    unsigned short host[25];
    cudaMemcpy(host, work, sizeof(host), cudaMemcpyDeviceToHost);
    cudaFree(work);
    // Rows of the work plane are packed, 5 samples each, so the centre (2, 2) is at 2 * 5 + 2 =
    // 12. A 5 x 5 window around it stays inside the plane, so no clamping enters the result.
    return host[12];
}

TEST_F(NlmTest, WindowMeansSumTheOddWindowAndDivideByTheSquareOfTheRadius) {
    EXPECT_EQ(CentreMean(100, 100, 4), 156u);  // 25 x 100 / 16 = 156.25
    EXPECT_EQ(CentreMean(100, 1000, 3), 200u);  // (8 x 100 + 1000) / 9
    EXPECT_EQ(CentreMean(100, 1000, 1), 1000u);  // the sample itself
    EXPECT_EQ(CentreMean(65535, 65535, 4), 65535u);  // 25 / 16 of full scale saturates
    EXPECT_EQ(CentreMean(50000, 50000, 2), 65535u);  // 9 / 4 of 50000
}

TEST_F(NlmTest, StatusesAndTraceLines) {
    struct Case {
        const char* name;
        lumoSurfaceFormat_t format;
        // When false, Create gets a null pointer and the created record is ignored; runRecord does
        // the same for Run.
        bool createRecord;
        lumoNlmDenoiser_t created;
        lumoStatus_t createStatus;
        bool runRecord;
        lumoNlmDenoiser_t ran;
        unsigned runWidth;
        bool launchFault;
        // Not checked when createStatus is an error, because Run is then skipped.
        lumoStatus_t runStatus;
        const char* text;
    } const cases[] = {
        {"never loaded",
         LUMO_I16,
         false,
         {},
         LUMO_OK,
         false,
         {},
         16,
         false,
         LUMO_INVALID_VALUE,
         "LUT is not initialized\n"},
        {"loads at Create",
         LUMO_RGB16_PLANAR,
         true,
         {3, 5, 10},
         LUMO_OK,
         false,
         {},
         16,
         false,
         LUMO_OK,
         "\tNLM Denoiser parameters reinit\n"},
        {"blur radius 0 at Create",
         LUMO_I16,
         true,
         {0, 5, 10},
         LUMO_INVALID_VALUE,
         false,
         {},
         16,
         false,
         LUMO_OK,
         nullptr},
        {"coefficient 0", LUMO_I16, false, {}, LUMO_OK, true, {3, 5, 0}, 16, false, LUMO_INVALID_VALUE, nullptr},
        {"width first",
         LUMO_I16,
         false,
         {},
         LUMO_OK,
         true,
         {3, 5, 10},
         15,
         false,
         LUMO_INVALID_SIZE,
         "Input width does not match surface width\n"},
        {"launch",
         LUMO_RGB16_PLANAR,
         true,
         {3, 5, 10},
         LUMO_OK,
         false,
         {},
         16,
         true,
         LUMO_INTERNAL_ERROR,
         "\tGPUNlmDenoiser16 failure: "},
    };
    for (const Case& c : cases) {
        DeviceSurface src(c.format, 16, 4);
        src.Upload(FilledImage(c.format, 16, 4, 40));
        // Capture starts before Create so that the text holds the messages of both calls.
        TraceCapture capture;
        Filter filter;
        lumoNlmDenoiser_t created = c.created, ran = c.ran;
        EXPECT_EQ(filter.Create(LUMO_NLM_DENOISER, c.createRecord ? &created : nullptr, 16, 4, src.get()),
                  c.createStatus)
            << c.name;
        if (c.createStatus == LUMO_OK) {
            // Armed only after Create, so the failure hits a launch made by Run.
            if (c.launchFault) cudaCpuFailNextLaunch();
            EXPECT_EQ(filter.Run(c.runRecord ? &ran : nullptr, c.runWidth, 4), c.runStatus) << c.name;
            // An unused fault would otherwise hit a later Run, and the error code of the failed
            // launch would remain readable, so both are cleared.
            cudaCpuClearFaults();
            (void)cudaGetLastError();
            // A refused record or call loaded nothing.
            if (c.runStatus != LUMO_OK && !c.createRecord) {
                // The width case passed a valid record, yet the filter still reports nothing
                // loaded: the size is checked before the record is taken. The launch case is left
                // out because Create loaded its record.
                EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_INVALID_VALUE) << c.name;
            }
            if (c.runStatus == LUMO_OK) {
                // A later record of 0 is refused and the loaded one stays in force.
                lumoNlmDenoiser_t zero{0, 5, 10};
                EXPECT_EQ(filter.Run(&zero, 16, 4), LUMO_INVALID_VALUE) << c.name;
                EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_OK) << c.name;
            }
        }
        const std::string text = capture.CloseAndRead();
        if (c.text != nullptr) {
            // Only a part of the trace is matched, since the launch message continues after its
            // prefix.
            EXPECT_NE(text.find(c.text), std::string::npos) << c.name << "\n" << text;
        }
    }
}

}  // namespace
