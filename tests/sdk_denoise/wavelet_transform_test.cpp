// wavelet_transform_test.cpp - subband geometry, launch chunks, thresholds, shrink rules and the
// CDF 9/7 and 5/3 transforms against the scalar reference
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "denoise/Dispatcher.h"
#include "denoise/WaveletTransforms.h"
#include "denoise_reference.h"

namespace {

using denoisetest::Random;

// Floats in device memory.
class DeviceFloats {
public:
    // Allocates room for at least one float, so a count of zero still yields a block. The contents
    // are not initialised; a test has to upload before it relies on them.
    explicit DeviceFloats(size_t count) : count_(count) {
        EXPECT_EQ(cudaMalloc(&p_, (count ? count : 1) * sizeof(float)), cudaSuccess);
    }
    ~DeviceFloats() { cudaFree(p_); }
    float* Get() const { return static_cast<float*>(p_); }
    void Upload(const std::vector<float>& v) {
        // The length must match exactly, because Download and the transforms work with the full
        // count.
        ASSERT_EQ(v.size(), count_);
        ASSERT_EQ(cudaMemcpy(p_, v.data(), v.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<float> Download() const {
        std::vector<float> v(count_);
        EXPECT_EQ(cudaMemcpy(v.data(), p_, v.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }

private:
    void* p_ = nullptr;
    size_t count_;
};

// Puts the settings back when the test scope ends, including when an ASSERT leaves it early.
// Without it, a test that switched AVX2 off, changed the worker count or turned on the GPU forms
// would influence those that follow. Reading the last error also clears it.
struct DeviceGuard {
    ~DeviceGuard() {
        cudaCpuResetSettings();
        SetWaveletAvx2Allowed(true);
        (void)cudaGetLastError();
    }
};

// floor makes the samples whole numbers, and subtracting 128 centres them as the 8-bit level shift
// does. The wave gives neighbouring samples some correlation, and the noise keeps the details from
// vanishing.
ref::Plane RandomPlane(int w, int h, uint32_t seed, float scale = 255.0f) {
    ref::Plane p(w, h);
    Random random(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.at(x, y) = std::floor(float(
                             scale * (0.5 + 0.4 * std::sin(0.3 * x) * std::cos(0.2 * y) + 0.1 * random.Uniform()))) -
                         128.0f;
    return p;
}

// Uploads the plane, runs one wavelet and returns the packed coefficients in the same layout as
// ref::Forward, so the two vectors can be compared directly. Any value other than kCdf97 selects
// the 5/3 transform.
std::vector<float> RunForward(int wavelet, const ref::Plane& p, int levels) {
    DeviceFloats in(p.v.size()), out(p.v.size());
    in.Upload(p.v);
    if (wavelet == ref::kCdf97)
        dwt_lifting::ForwardTransformCDF97(in.Get(), out.Get(), p.w, p.h, levels);
    else
        dwt_lifting::ForwardTransformCDF53(in.Get(), out.Get(), p.w, p.h, levels);
    return out.Download();
}

// The counterpart of RunForward. It takes its coefficients from the host, which lets a test feed
// the reference's output and check the inverse on its own, independent of the forward code.
std::vector<float> RunReverse(int wavelet, const std::vector<float>& c, int w, int h, int levels) {
    DeviceFloats in(c.size()), out(c.size());
    in.Upload(c);
    if (wavelet == ref::kCdf97)
        dwt_lifting::ReverseTransformCDF97(in.Get(), out.Get(), w, h, levels);
    else
        dwt_lifting::ReverseTransformCDF53(in.Get(), out.Get(), w, h, levels);
    return out.Download();
}

// ---- geometry ----

TEST(WaveletGeometry, FiveByThreeLayoutInSubbandOrder) {
    const DyadicTree tree(5, 3, 1);
    const Rectangle hl = tree.GetSubbandRectangle(1, HL), lh = tree.GetSubbandRectangle(1, LH),
                    hh = tree.GetSubbandRectangle(1, HH), ll = tree.GetSubbandRectangle(1, LL);
    // Left and top are offsets within the subband mosaic: HL sits right of the 3 x 2 LL, LH below
    // it, and HH on the diagonal.
    auto box = [](const Rectangle& r) {
        return std::vector<int>{r.left, r.top, r.Width(), r.Height()};
    };
    EXPECT_EQ(box(ll), (std::vector<int>{0, 0, 3, 2}));
    EXPECT_EQ(box(hl), (std::vector<int>{3, 0, 2, 2}));
    EXPECT_EQ(box(lh), (std::vector<int>{0, 2, 3, 1}));
    EXPECT_EQ(box(hh), (std::vector<int>{3, 2, 2, 1}));
    EXPECT_EQ(ll.Size() + hl.Size() + lh.Size() + hh.Size(), 15);
    EXPECT_EQ(tree.GetSubbandRectangle(2, HL).Size(), 0);  // no such level
    // A subband type outside the enumeration has to give an empty rectangle as well.
    EXPECT_EQ(tree.GetSubbandRectangle(1, static_cast<SubbandType>(7)).Size(), 0);
    // The buffer holds LL, then HL, LH, HH: coefficient 6 is HL's first, 10 LH's, 13 HH's.
    ref::Plane p(5, 3);
    // The values are small whole numbers without a constant slope, so bands stored in the wrong
    // order would not go unnoticed, and 5/3 arithmetic on them is exact in float.
    for (int i = 0; i < 15; ++i) p.v[i] = float(i * i % 7);
    EXPECT_EQ(RunForward(ref::kCdf53, p, 1), ref::Forward(p, 1, ref::kCdf53));
}

TEST(WaveletGeometry, ThreeLevelsOfSeventeenByNine) {
    // Each level rounds up: 17 x 9 becomes 9 x 5, then 5 x 3, then 3 x 2.
    const DyadicTree tree(17, 9, 3);
    EXPECT_EQ(tree.GetFinalWidth(), 3);
    EXPECT_EQ(tree.GetFinalHeight(), 2);
    // The final LL holds 6 coefficients, and the details add 9, 30 and 108 from level 3 to level
    // 1, which makes 153 = 17 * 9. The subbands cover the plane without gap or overlap in count.
    int total = tree.GetFinalWidth() * tree.GetFinalHeight();
    for (int level = 1; level <= 3; ++level)
        for (SubbandType t : {HL, LH, HH}) total += tree.GetSubbandRectangle(level, t).Size();
    EXPECT_EQ(total, 17 * 9);
    EXPECT_EQ(tree.GetSubbandRectangle(3, LL).Size(), 6);
    // LL exists at the last level only, since the LL of earlier levels has been split further.
    EXPECT_EQ(tree.GetSubbandRectangle(2, LL).Size(), 0);
}

TEST(WaveletGeometry, ElementwiseChunks) {
    // A block covers 256 elements and a launch takes at most 65024 blocks, that is 16646144
    // elements. One more element needs a second launch of a single block, and 20000000 leaves
    // 3353856, exactly 13101 blocks.
    struct Case {
        uint64_t elements;
        std::vector<unsigned> blocks;
    } cases[] = {
        {0, {}},
        {1, {1}},
        {256, {1}},
        {257, {2}},
        {16646144, {65024}},
        {16646145, {65024, 1}},
        {20000000, {65024, 13101}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ElementwiseChunkCount(c.elements), c.blocks.size()) << c.elements;
        for (unsigned i = 0; i < c.blocks.size(); ++i) EXPECT_EQ(ElementwiseChunkBlocks(c.elements, i), c.blocks[i]);
        // An index one past the last chunk reports zero blocks, and so does index 0 for an empty
        // range.
        EXPECT_EQ(ElementwiseChunkBlocks(c.elements, unsigned(c.blocks.size())), 0u);
    }
}

TEST(WaveletGeometry, EffectiveLevelCount) {
    // The count is held to 0 through 11 and lowered while 2^levels is at least twice the longer
    // side. For 9 x 1, 4 levels stay because 16 < 18, but 5 drop to 4 because 32 >= 18. For 4 x 3,
    // a request of 6 falls to 2. The shorter side plays no part, so 8000 x 20 keeps 11.
    struct Case {
        int dwt;
        unsigned w, h;
        int levels;
    } cases[] = {
        {5, 16, 16, 4},     {5, 1920, 1080, 5}, {12, 1920, 1080, 11}, {40, 1920, 1080, 11},
        {40, 8000, 20, 11}, {-3, 640, 480, 0},  {0, 640, 480, 0},     {1, 1, 1, 0},
        {3, 1, 9, 3},       {4, 9, 1, 4},       {5, 9, 1, 4},         {6, 4, 3, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(EffectiveDenoiseLevels(c.dwt, c.w, c.h), c.levels) << c.dwt << " " << c.w;
    // An 8 x 4 plane has 32 floats: one channel needs three such planes and three channels need
    // five, each time with 8 floats on top.
    EXPECT_EQ(DenoiseWorkAreaFloats(8, 4, 1), 8u + 96u);
    EXPECT_EQ(DenoiseWorkAreaFloats(8, 4, 3), 8u + 160u);
}

// ---- thresholds and shrink rules ----

TEST(WaveletShrink, ThresholdsHalveTowardCoarserLevels) {
    // 33 factors are 11 levels times 3 channels, stored level by level.
    float factors[33];
    for (float& f : factors) f = 1.0f;
    float t[9];
    ComputeLevelThresholds(8.0f, factors, 3, t);
    // The output has three equal entries per level, one for each detail subband, and starts with
    // the coarsest level: 8 / 4 = 2, then 8 / 2 = 4, then 8.
    const float expected[9] = {2, 2, 2, 4, 4, 4, 8, 8, 8};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t[i], expected[i]);
    factors[3] = 3.0f;  // level 2 of channel 0
    ComputeLevelThresholds(8.0f, factors, 3, t);
    // Entry 3 is the first one of level 2: 8 * 3 / 2 = 12.
    EXPECT_EQ(t[3], 12.0f);
}

TEST(WaveletShrink, RulesOnTheDetailsOfOneLevel) {
    DeviceGuard guard;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN rows pin down how the rules differ: function 1 lets NaN through, while 2 and 3 turn
    // it into zero. The gain applies after the shrink, so function 2 with threshold 1 and gain 2
    // maps 3 to (3 - 1) * 2 = 4. Functions 0 and 4 ignore the gain too.
    struct Case {
        int function;
        float threshold, gain;
        std::vector<float> in, out;
    } cases[] = {
        {2, 1.0f, 1.0f, {3.0f, -3.0f, 0.5f, nan}, {2.0f, -2.0f, 0.0f, 0.0f}},
        {3, 2.0f, 1.0f, {4.0f, 2.0f, -2.0f, nan}, {3.0f, 0.0f, 0.0f, 0.0f}},
        {1, 2.0f, 1.0f, {2.0f, 1.9f, -2.5f, nan}, {2.0f, 0.0f, -2.5f, nan}},
        {2, 1.0f, 2.0f, {3.0f, -3.0f, 0.5f, 1.5f}, {4.0f, -4.0f, 0.0f, 1.0f}},
        {1, 0.0f, 2.0f, {3.0f, -1.0f, 0.0f, 0.25f}, {6.0f, -2.0f, 0.0f, 0.5f}},  // a pure detail gain
        {0, 1.0f, 2.0f, {3.0f, -1.0f, 0.5f, 7.0f}, {3.0f, -1.0f, 0.5f, 7.0f}},  // "Unknown": untouched
        {4, 1.0f, 1.0f, {3.0f, -1.0f, 0.5f, 7.0f}, {3.0f, -1.0f, 0.5f, 7.0f}},
    };
    // The same table runs with AVX2 refused and allowed, as the vector comparisons have to treat
    // NaN and the exact threshold like the scalar ones.
    for (int avx2 = 0; avx2 < 2; ++avx2) {
        SetWaveletAvx2Allowed(avx2 == 1);
        for (const Case& c : cases) {
            // An 8 x 1 plane of one level: LL of 4, then HL of 4.
            std::vector<float> host{100, 101, 102, 103};
            host.insert(host.end(), c.in.begin(), c.in.end());
            DeviceFloats d(8);
            d.Upload(host);
            // One level needs three thresholds, for HL, LH and HH. With a height of 1 the last two
            // subbands are empty.
            const float thresholds[3] = {c.threshold, c.threshold, c.threshold};
            ShrinkSubbandsScalar(d.Get(), 8, 1, static_cast<lumoDenoiseThresholdFunctionType_t>(c.function), 1,
                                 thresholds, c.gain);
            const std::vector<float> got = d.Download();
            // The low-pass half must come back unchanged; its values lie far above the thresholds,
            // so a gain applied there by mistake would show.
            for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], 100.0f + i);
            for (int i = 0; i < 4; ++i) {
                // NaN compares unequal to itself, so it needs its own check in place of EXPECT_EQ.
                if (std::isnan(c.out[i]))
                    EXPECT_TRUE(std::isnan(got[4 + i])) << c.function << " " << i;
                else
                    EXPECT_EQ(got[4 + i], c.out[i]) << "function " << c.function << " value " << c.in[i];
            }
        }
    }
}

TEST(WaveletShrink, NothingAtThresholdZeroAndGainOne) {
    std::vector<float> host{1, 2, 3, 4, 5, 6, 7, 8};
    DeviceFloats d(8);
    d.Upload(host);
    float factors[33];
    for (float& f : factors) f = 1.0f;
    float* result = nullptr;
    EXPECT_EQ(RunShrinkageAlgorithm(&result, d.Get(), 8, 1, nullptr, LUMO_SOFT, 1, 0.0f, factors, 1.0f), 0);
    // With nothing to do, the result is the input buffer itself and not a copy. A caller must
    // therefore expect both pointers to name the same memory.
    EXPECT_EQ(result, d.Get());
    EXPECT_EQ(d.Download(), host);
}

// The one-launch shrink of all levels writes the bits of the launch per subband.
TEST(WaveletShrink, OneLaunchOverAllLevelsEqualsALaunchPerSubband) {
    DeviceGuard guard;
    // The sizes include single rows and columns, where two of the three detail subbands are empty
    // at every level, and a wide flat plane with long rows.
    const struct { int w, h, levels; } cases[] = {{301, 157, 5}, {17, 9, 3}, {1, 40, 4}, {40, 1, 4}, {5000, 3, 2}};
    for (const auto& c : cases)
        for (int f = 1; f <= 3; ++f)
            for (float gain : {1.0f, 1.5f})
                for (int avx2 = 0; avx2 < 2; ++avx2) {
                    SetWaveletAvx2Allowed(avx2 == 1);
                    std::vector<float> host(size_t(c.w) * c.h);
                    Random random(uint32_t(c.w + f));
                    for (float& v : host) v = float(random.Uniform() * 40.0 - 20.0);
                    float factors[33];
                    // The factors vary with the index, so a level that took another level's
                    // threshold would change the bits.
                    for (int i = 0; i < 33; ++i) factors[i] = 1.0f + 0.1f * float(i % 5);
                    // Sixteen levels of three entries is more than the 11 levels that the denoiser
                    // allows.
                    float thresholds[3 * 16];
                    ComputeLevelThresholds(6.0f, factors, c.levels, thresholds);
                    DeviceFloats a(host.size()), b(host.size());
                    a.Upload(host);
                    b.Upload(host);
                    ShrinkSubbandsScalar(a.Get(), c.w, c.h, lumoDenoiseThresholdFunctionType_t(f), c.levels, thresholds,
                                         gain);
                    ShrinkLevelsFused(b.Get(), c.w, c.h, lumoDenoiseThresholdFunctionType_t(f), c.levels, thresholds,
                                      gain);
                    const std::vector<float> pa = a.Download(), pb = b.Download();
                    // memcmp is stricter than comparing floats: it also tells 0.0 from -0.0 and
                    // does not trip over equal NaN patterns.
                    EXPECT_EQ(0, std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(float)))
                        << c.w << "x" << c.h << " function " << f << " gain " << gain;
                    // Guards against an empty success: two functions that both did nothing would
                    // also agree.
                    EXPECT_NE(pa, host);
                }
}

// The GPU forms of the shrinks (a thread per coefficient, blocks of 256) change the bits the fused
// passes change.
TEST(WaveletShrink, GpuFormsShrinkTheFusedPassBits) {
    DeviceGuard guard;
    const struct { int w, h, levels; } cases[] = {{301, 157, 5}, {17, 9, 3}, {1, 1, 1}, {1, 40, 4}, {40, 1, 4}};
    for (const auto& c : cases)
        for (int f = 1; f <= 3; ++f)
            for (float gain : {1.0f, 1.5f})
                for (int perSubband = 0; perSubband < 2; ++perSubband) {
                    std::vector<float> host(size_t(c.w) * c.h);
                    Random random(uint32_t(c.w * 3 + f));
                    for (float& v : host) v = float(random.Uniform() * 40.0 - 20.0);
                    float factors[33];
                    for (int i = 0; i < 33; ++i) factors[i] = 1.0f + 0.1f * float(i % 5);
                    float thresholds[3 * 16];
                    ComputeLevelThresholds(6.0f, factors, c.levels, thresholds);
                    std::vector<float> out[2];
                    for (int gpu = 0; gpu < 2; ++gpu) {
                        DeviceFloats a(host.size());
                        a.Upload(host);
                        // The switch is on only around the shrink and goes back to 0 before the
                        // download. The second round uses the GPU form, so the launch queried
                        // below belongs to it.
                        cudaCpuSetGpuForms(gpu);
                        const auto function = lumoDenoiseThresholdFunctionType_t(f);
                        if (perSubband)
                            ShrinkSubbandsScalar(a.Get(), c.w, c.h, function, c.levels, thresholds, gain);
                        else
                            ShrinkLevelsFused(a.Get(), c.w, c.h, function, c.levels, thresholds, gain);
                        cudaCpuSetGpuForms(0);
                        out[gpu] = a.Download();
                    }
                    EXPECT_EQ(0, std::memcmp(out[0].data(), out[1].data(), host.size() * sizeof(float)))
                        << c.w << "x" << c.h << " function " << f << " gain " << gain << " per subband " << perSubband;
                    dim3 grid, block;
                    // A 1 x 1 plane consists of its LL alone. It has no details to shrink, so
                    // there is no launch whose block size could be checked.
                    if (c.w * c.h > 1) {
                        ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                        EXPECT_EQ(block.x, 256u);
                    }
                }
}

// ---- transforms ----

TEST(WaveletTransform, ConstantPlaneThroughOneFiveThreeLevel) {
    const float c = 7.0f;
    // The column pass turns 7 into 7 - 0.5 * 14 = 0 in odd rows and 7 + 0.25 * 2 = 7.5 in even
    // ones. The row pass adds another 0.5 to each low-pass sample, which leaves 8 in LL and 0.5 in
    // LH.
    ref::Plane p(6, 4);
    for (float& v : p.v) v = c;
    const std::vector<float> coefficients = RunForward(ref::kCdf53, p, 1);
    // LL 3 x 2, HL 3 x 2, LH 3 x 2, HH 3 x 2.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(coefficients[i], c + 1.0f);
    for (int i = 6; i < 12; ++i) EXPECT_EQ(coefficients[i], 0.0f);
    // LH is not zero because the row pass adds its 0.5 even where the column pass left zeros. HL
    // and HH are high-pass along the rows and stay at 0.
    for (int i = 12; i < 18; ++i) EXPECT_EQ(coefficients[i], 0.5f);
    for (int i = 18; i < 24; ++i) EXPECT_EQ(coefficients[i], 0.0f);
    for (float v : RunReverse(ref::kCdf53, coefficients, 6, 4, 1)) EXPECT_EQ(v, c);
}

TEST(WaveletTransform, OneDimensionalFiveThreePassMirrorsAtTheEnds) {
    ref::Plane p(4, 1);
    p.v = {1, 2, 3, 4};
    // The high-pass values come first in the computation: 2 - 0.5 * (1 + 3) = 0 and 4 - 0.5 * (3 +
    // 3) = 1. From them follow 1 + 0.25 * (0 + 0 + 2) = 1.5 and 3 + 0.25 * (0 + 1 + 2) = 3.75.
    // These fractions are exact in binary, so equality can be demanded.
    const std::vector<float> expected{1.5f, 3.75f, 0.0f, 1.0f};  // low-pass, then high-pass
    EXPECT_EQ(RunForward(ref::kCdf53, p, 1), expected);
    // The same samples as a single column must give the same coefficients, which ties the vertical
    // pass to the horizontal one.
    ref::Plane column(1, 4);
    column.v = {1, 2, 3, 4};
    EXPECT_EQ(RunForward(ref::kCdf53, column, 1), expected);
    EXPECT_EQ(RunReverse(ref::kCdf53, expected, 4, 1, 1), p.v);
}

// Forward coefficients equal the reference, the inverse of the reference's coefficients equals
// the reference's inverse, and forward then inverse gives the plane back.
TEST(WaveletTransform, BothWaveletsAgainstTheReference) {
    DeviceGuard guard;
    const struct {
        int w, h;
    } sizes[] = {{1, 9},   {9, 1},  {1, 1},    {2, 2},    {5, 3},    {3, 2},
                 {16, 16}, {17, 9}, {70, 131}, {200, 67}, {129, 65}, {530, 141}};
    for (int wavelet : {ref::kCdf97, ref::kCdf53})
        for (const auto& s : sizes)
            for (int levels = 1; levels <= 6; ++levels) {
                // Leaves out level counts whose preceding level already reaches twice the longer
                // side. For 3 x 2, level 3 runs because 4 < 6, and level 4 is skipped because 8 >=
                // 6. One level runs for every size, even 1 x 1.
                if (levels > 1 && (1 << (levels - 1)) >= 2 * std::max(s.w, s.h)) continue;
                SCOPED_TRACE(testing::Message()
                             << "wavelet " << wavelet << " " << s.w << "x" << s.h << " levels " << levels);
                const ref::Plane p = RandomPlane(s.w, s.h, uint32_t(s.w * 31 + s.h + levels));
                const std::vector<float> expected = ref::Forward(p, levels, ref::Wavelet(wavelet));
                const std::vector<float> got = RunForward(wavelet, p, levels);
                // Both round every product and sum alike: the same bits.
                ASSERT_EQ(got, expected);
                const ref::Plane back = ref::Inverse(expected, s.w, s.h, levels, ref::Wavelet(wavelet));
                // The inverse gets the reference's coefficients, so its result does not depend on
                // the forward transform under test.
                const std::vector<float> inverse = RunReverse(wavelet, expected, s.w, s.h, levels);
                ASSERT_EQ(inverse, back.v);
                // Returning to the input can only hold approximately, since the 9/7 factors round
                // at each step. The tolerance covers that loss for samples of magnitude up to
                // about 128.
                for (size_t i = 0; i < inverse.size(); ++i)
                    ASSERT_NEAR(inverse[i], p.v[i], 2e-3f) << "perfect reconstruction " << i;
            }
}

// The AVX2 form writes the bits of the portable form, and the worker count changes nothing.
TEST(WaveletTransform, FormsAndWorkerCountsWriteTheSameBits) {
    DeviceGuard guard;
    const ref::Plane p = RandomPlane(301, 157, 5);
    for (int wavelet : {ref::kCdf97, ref::kCdf53}) {
        // The baseline is the portable form on a single worker. The second run changes both
        // settings at once, so a failure alone does not say which of them caused it.
        SetWaveletAvx2Allowed(false);
        cudaCpuSetWorkerCount(1);
        const std::vector<float> base = RunForward(wavelet, p, 4);
        const std::vector<float> baseBack = RunReverse(wavelet, base, p.w, p.h, 4);
        SetWaveletAvx2Allowed(true);
        cudaCpuSetWorkerCount(4);
        EXPECT_EQ(RunForward(wavelet, p, 4), base);
        // Both inverse runs start from `base`, which keeps a difference in the forward pass from
        // spreading into this check.
        EXPECT_EQ(RunReverse(wavelet, base, p.w, p.h, 4), baseBack);
    }
}

// The CPU form of a gray denoise (level shift inside the first and last levels) writes the

// The GPU forms of the levels (a block of 64 threads over 64 columns and 6 ceil(h / 90) rows for
// 9/7, 8 ceil(h / 120) for 5/3, through a shared-memory tile) write the fused passes' bits, forward
// and inverse, from planes of one sample to frames of several blocks and tile chunks.
TEST(WaveletTransform, GpuFormsWriteTheFusedPassBits) {
    DeviceGuard guard;
    const struct { int w, h; } sizes[] = {{1, 1}, {1, 40}, {40, 1}, {5, 3}, {2, 2}, {301, 157}, {70, 800}};
    for (const auto& sz : sizes)
        for (int wavelet : {ref::kCdf97, ref::kCdf53})
            for (int levels : {1, 4}) {
                SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + " wavelet " + std::to_string(wavelet) +
                             " levels " + std::to_string(levels));
                const ref::Plane p = RandomPlane(sz.w, sz.h, uint32_t(sz.w * 7 + sz.h + levels));
                // The fused results are taken first, while the GPU forms are still off, and serve
                // as the expected bits for both directions.
                const std::vector<float> fused = RunForward(wavelet, p, levels);
                const std::vector<float> fusedBack = RunReverse(wavelet, fused, p.w, p.h, levels);
                cudaCpuSetGpuForms(1);
                const std::vector<float> gpu = RunForward(wavelet, p, levels);
                cudaCpuSetGpuForms(0);
                EXPECT_EQ(0, std::memcmp(gpu.data(), fused.data(), fused.size() * sizeof(float)));
                cudaCpuSetGpuForms(1);
                // The GPU inverse is fed the fused coefficients, not those of the GPU forward
                // pass, so each direction is judged separately. It must also stay the last launch
                // before the query below.
                const std::vector<float> gpuBack = RunReverse(wavelet, fused, p.w, p.h, levels);
                cudaCpuSetGpuForms(0);
                EXPECT_EQ(0, std::memcmp(gpuBack.data(), fusedBack.data(), fusedBack.size() * sizeof(float)));
                // The last launch is the finest inverse level.
                dim3 grid, block;
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                // Rows per block grow with the height. For 301 x 157 and 9/7, (157 + 89) / 90 = 2
                // gives 12 rows, so the grid is 5 blocks wide and 14 high. At height 800 the 9/7
                // transform uses 54 rows and the 5/3 transform 56, both with 15 blocks.
                const int rows = wavelet == ref::kCdf97 ? 6 * ((sz.h + 89) / 90) : 8 * ((sz.h + 119) / 120);
                EXPECT_EQ(block.x, 64u);
                EXPECT_EQ(grid.x, unsigned(sz.w + 63) / 64);
                EXPECT_EQ(grid.y, unsigned(sz.h + rows - 1) / unsigned(rows));
            }
}
// bytes of the staged form: Forward_shift, RunDenoiseGPU, Inverse_shift.
TEST(WaveletTransform, FusedGrayDenoiseWritesTheStagedBytes) {
    DeviceGuard guard;
    const struct { int w, h; } sizes[] = {{1, 37}, {41, 1}, {17, 9}, {300, 70}};
    // The running number seeds the samples and also picks function, level count and gain through
    // different remainders, which spreads many combinations over few runs.
    int run = 0;
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I16})
        for (const auto& sz : sizes)
            for (lumoWaveletType_t wavelet : {LUMO_CDF_9_7, LUMO_CDF_5_3, lumoWaveletType_t(5)})
                for (int avx2 = 0; avx2 < 2; ++avx2) {
                    SetWaveletAvx2Allowed(avx2 == 1);
                    ++run;
                    const unsigned pitch = GetPitchFromSurface(format, unsigned(sz.w));
                    const size_t bytes = size_t(pitch) * sz.h, n = size_t(sz.w) * sz.h;
                    std::vector<unsigned char> host(bytes);
                    Random random{uint32_t(run)};
                    const unsigned max = (1u << GetBitsPerChannelFromSurface(format)) - 1;
                    // Samples are written as byte pairs, low byte first for the wide formats, and
                    // the row padding gets values too. OR-ing with max forces a full-scale sample
                    // now and then, so that the upper clamp is reached.
                    for (size_t i = 0; i + 1 < bytes; i += 2) {
                        const unsigned v = (random.Next() % (max + 1)) | ((i % 37 == 0) ? max : 0);  // some at the top
                        if (format == LUMO_I8)
                            host[i] = uint8_t(v), host[i + 1] = uint8_t(random.Next());
                        else
                            host[i] = uint8_t(v), host[i + 1] = uint8_t(v >> 8);
                    }
                    // The buffers hold bytes but are counted in floats. The division rounds down,
                    // and the extra float covers the rest: 37 bytes get 10 floats, or 40 bytes.
                    DeviceFloats src(bytes / 4 + 1), staged(bytes / 4 + 1), fused(bytes / 4 + 1);
                    ASSERT_EQ(cudaMemcpy(src.Get(), host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
                    DeviceFloats p0(n), p3(n), p4(n);
                    // A single channel fills only slots 0, 3 and 4, the three planes that the work
                    // area size allows for one channel. The other slots are null, so neither form
                    // may use them here.
                    float* planes[6] = {p0.Get(), nullptr, nullptr, p3.Get(), p4.Get(), nullptr};
                    const lumoDenoiseThresholdFunctionType_t f = lumoDenoiseThresholdFunctionType_t(run % 4);
                    // The level count passes through the same limit as in the denoiser, so the
                    // narrow sizes do not ask for more levels than they have.
                    const int levels = EffectiveDenoiseLevels(1 + run % 5, unsigned(sz.w), unsigned(sz.h));
                    const float threshold[3] = {format == LUMO_I8 ? 6.0f : 300.0f, 0, 0};
                    const float enhance[3] = {run % 3 == 0 ? 1.5f : 1.0f, 1, 1};
                    float factors[33];
                    for (float& v : factors) v = 1.0f;
                    auto* s = reinterpret_cast<unsigned char*>(src.Get());
                    // The staged path works through planes[0]: shifted samples go in, the denoised
                    // plane replaces them, and Inverse_shift turns it into bytes.
                    Forward_shift(format, planes[0], s, sz.w, sz.h);
                    RunDenoiseGPU(planes, sz.w, sz.h, f, threshold, factors, wavelet, levels, enhance);
                    Inverse_shift(format, reinterpret_cast<unsigned char*>(staged.Get()), planes[0], sz.w, sz.h);
                    // The fused form receives the same scratch planes, so it has to run after the
                    // staged bytes have been written out. It starts from the source surface again
                    // and needs nothing from the planes' contents.
                    DenoiseGrayFused(format, s, reinterpret_cast<unsigned char*>(fused.Get()), planes, sz.w, sz.h, f,
                                     threshold[0], factors, wavelet, levels, enhance[0]);
                    std::vector<unsigned char> a(bytes), b(bytes);
                    ASSERT_EQ(cudaMemcpy(a.data(), staged.Get(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
                    ASSERT_EQ(cudaMemcpy(b.data(), fused.Get(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
                    // Compare the samples of each row (the pitch padding is not written).
                    const unsigned rowBytes = unsigned(sz.w) * GetBytesPerChannelFromSurface(format);
                    for (int y = 0; y < sz.h; ++y)
                        ASSERT_EQ(0, std::memcmp(&a[size_t(y) * pitch], &b[size_t(y) * pitch], rowBytes))
                            << "format " << format << " " << sz.w << "x" << sz.h << " wavelet " << wavelet << " row "
                            << y;
                }
}

// Levels that pass their LL through a spare plane give the coefficients and the plane of levels
// that copy it between them.
TEST(WaveletTransform, SparePlaneInPlaceOfTheCopiesGivesTheSameBits) {
    for (int wavelet : {ref::kCdf97, ref::kCdf53})
        for (int levels : {1, 2, 3, 6}) {
            const ref::Plane p = RandomPlane(283, 77, uint32_t(levels + 10 * wavelet));
            const std::vector<float> copied = RunForward(wavelet, p, levels);
            // The spare plane is as large as the input, and its contents start out undefined, so
            // the result must not depend on them.
            DeviceFloats in(p.v.size()), out(p.v.size()), spare(p.v.size());
            in.Upload(p.v);
            if (wavelet == ref::kCdf97)
                dwt_lifting::ForwardTransformCDF97(in.Get(), out.Get(), p.w, p.h, levels, {}, spare.Get());
            else
                dwt_lifting::ForwardTransformCDF53(in.Get(), out.Get(), p.w, p.h, levels, spare.Get());
            EXPECT_EQ(out.Download(), copied) << "forward, levels " << levels;
            DeviceFloats back(p.v.size());
            if (wavelet == ref::kCdf97)
                dwt_lifting::ReverseTransformCDF97(out.Get(), back.Get(), p.w, p.h, levels, {}, spare.Get());
            else
                dwt_lifting::ReverseTransformCDF53(out.Get(), back.Get(), p.w, p.h, levels, spare.Get());
            EXPECT_EQ(back.Download(), RunReverse(wavelet, copied, p.w, p.h, levels)) << "inverse, levels " << levels;
            // The inverse may use the spare plane as scratch but not its input, so the
            // coefficients can be used again afterwards.
            EXPECT_EQ(out.Download(), copied) << "the coefficients stay";
        }
}

TEST(WaveletTransform, FailedCopyBetweenLevelsIsAnExecutionFailure) {
    DeviceGuard guard;
    DeviceFloats in(64 * 64), out(64 * 64);
    // Armed after the buffers exist and without an upload in between, because an upload is itself
    // a cudaMemcpy and would meet the failure first. The buffer contents do not matter, since only
    // the status is checked.
    cudaCpuFailNextMemcpy();
    try {
        // Three levels and no spare plane force a copy of the LL between levels, which is the call
        // that has to fail and surface as a lumoException.
        dwt_lifting::ForwardTransformCDF97(in.Get(), out.Get(), 64, 64, 3);
        FAIL() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
    }
    // Armed again for the inverse, which with two levels also has to pass a rebuilt LL on to the
    // finer level.
    cudaCpuFailNextMemcpy();
    try {
        dwt_lifting::ReverseTransformCDF53(in.Get(), out.Get(), 64, 64, 2);
        FAIL() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
    }
}

}  // namespace
