// lut3d_test.cpp - three-dimensional tables: RGB cubes against a plain trilinear reference (node
// coordinates R s, G s, B s, clamped at the edges), identity cube and identity HSV tables (also
// with one value node), smaller tables after larger ones, pass-through by aliasing, and the
// filter's statuses and trace lines
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "FilterPasses.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

// The two switches are set through free functions and so outlast a test. TearDown puts both back
// to false even when an ASSERT leaves a test early, so the next test starts on the default path.
class Lut3DTest : public FilterTest {
protected:
    void TearDown() override {
        filters::SetStagedPasses(false);
        filters::SetScalarRows(false);
        FilterTest::TearDown();
    }
};

// Any format other than the planar 12-bit one counts as 16 bits; the tests here pass only the two
// planar formats.
unsigned BitsOf(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR ? 12 : 16; }

// Host copy of a cube, one table per output channel. Red runs fastest, then green, then blue.
struct Cube {
    unsigned size = 0;
    std::vector<float> t[3];
    // The record borrows the vectors' storage: the cube must outlive each use of the record, and
    // its tables must not be resized meanwhile.
    lumoRGBLut_3D_t record() { return {t[0].data(), t[1].data(), t[2].data(), size}; }
    // With 17 nodes, r = 1, g = 2, b = 3 reads element (3 * 17 + 2) * 17 + 1 = 902.
    float at(int c, int r, int g, int b) const { return t[c][(size_t(b) * size + g) * size + r]; }
};

Cube RandomCube(unsigned size, unsigned bits, uint32_t seed) {
    std::mt19937 rng(seed);
    // Node values run 200 past both ends of the sample range, for 12 bits from -200 to 4296, so
    // interpolated results also have to be clamped at zero and at full scale.
    std::uniform_real_distribution<float> v(-200.0f, float(1u << bits) + 200.0f);
    Cube cube;
    cube.size = size;
    for (auto& t : cube.t) {
        // The cast comes first so that the whole product is formed in size_t.
        t.resize(size_t(size) * size * size);
        for (float& x : t) x = v(rng);
    }
    return cube;
}

// Node n of an axis holds n * 2^bits / (size - 1), the inverse of the coordinate scale in
// Reference, so interpolation gives back the sample. Needs at least two nodes, since size - 1 is
// the divisor.
Cube IdentityCube(unsigned size, unsigned bits) {
    Cube cube;
    cube.size = size;
    for (auto& t : cube.t) t.resize(size_t(size) * size * size);
    // 17 nodes at 12 bits lie 256 apart, and the last one holds 4096, one more than the largest
    // sample.
    const double step = double(1u << bits) / double(size - 1);
    for (unsigned b = 0; b < size; ++b)
        for (unsigned g = 0; g < size; ++g)
            for (unsigned r = 0; r < size; ++r) {
                const size_t i = (size_t(b) * size + g) * size + r;
                cube.t[0][i] = float(r * step);
                cube.t[1][i] = float(g * step);
                cube.t[2][i] = float(b * step);
            }
    return cube;
}

// Trilinear interpolation at node coordinates, each clamped into the cube (map_coordinates with
// order 1 and mode "nearest"), in double, with the texture unit's blend weights: each fraction
// rounded to the nearest 1/256 (9-bit fixed point with 8 fractional bits, as the CUDA programming
// guide's texture fetching describes; ties to even).
HostImage Reference(const HostImage& in, const Cube& cube) {
    const unsigned bits = BitsOf(in.format);
    // The divisor is 2^bits and not the largest sample: with 17 nodes at 12 bits s is 1/256, so
    // 4095 lands at 15.996, just short of the last node.
    const double s = double(cube.size - 1) / double(1u << bits);
    const double top = double((1u << bits) - 1);
    HostImage out = in;
    for (unsigned y = 0; y < in.height; ++y)
        for (unsigned x = 0; x < in.width; ++x) {
            double u[3];
            int i0[3];
            double f[3];
            for (int a = 0; a < 3; ++a) {
                // The upper clamp matters for 12-bit samples with stray high bits: at s = 1/256 a
                // sample of 65535 would land near 256 and is held at node 16.
                u[a] = std::min(std::max(double(in.at(x, y, a)) * s, 0.0), double(cube.size - 1));
                // The cell starts at most at size - 2, so its upper neighbour exists. A coordinate
                // of exactly 16 in a 17-node cube becomes cell 15 with fraction 1. A cube of one
                // node stays at cell 0.
                i0[a] = std::min(int(u[a]), int(cube.size) - 2 < 0 ? 0 : int(cube.size) - 2);
                // A fraction of 0.3 gives 76.8, rounded to 77/256. The result may be a full 1, and
                // then the upper node takes all the weight. The rounding of ties relies on the
                // default floating-point rounding mode.
                f[a] = std::nearbyint((u[a] - i0[a]) * 256.0) / 256.0;
            }
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                // The bits of k choose the corner: bit 0 is the upper red node, bit 1 green, bit 2
                // blue. So k = 5 reads upper red, lower green and upper blue, with weight f[0] *
                // (1 - f[1]) * f[2]. The eight weights add up to 1.
                for (int k = 0; k < 8; ++k) {
                    double w = 1;
                    int idx[3];
                    for (int a = 0; a < 3; ++a) {
                        const int bit = (k >> a) & 1;
                        // The limit takes effect only for a cube of one node, where both corners
                        // of an axis are node 0.
                        idx[a] = std::min(i0[a] + bit, int(cube.size) - 1);
                        w *= bit ? f[a] : 1 - f[a];
                    }
                    v += w * cube.at(c, idx[0], idx[1], idx[2]);
                }
                // Rounds half up, then clamps while still in double, because converting a negative
                // double to an unsigned integer is undefined. At 12 bits -200 becomes 0 and 4296
                // becomes 4095.
                out.at(x, y, c) = uint32_t(std::min(std::max(std::trunc(v + 0.5), 0.0), top));
            }
        }
    return out;
}

// Largest difference over all samples of all channels. The smaller value is taken from the larger,
// as an unsigned difference would otherwise wrap. The loop follows a's sample count, so b must
// hold at least as many.
uint32_t MaxDifference(const HostImage& a, const HostImage& b) {
    uint32_t worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        worst =
            std::max(worst, a.samples[i] > b.samples[i] ? a.samples[i] - b.samples[i] : b.samples[i] - a.samples[i]);
    return worst;
}

// One whole round: Create gets the table and Run gets a null record, so the image goes through the
// table given at Create. The expectations here do not stop the test; a failed status is reported
// and the download is still tried.
HostImage Apply(const HostImage& in, lumoImageFilterType_t type, void* record) {
    // Declared before the filter and so destroyed after it, which keeps the source alive for a
    // destination that may alias it.
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    EXPECT_EQ(filter.Create(type, record, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

TEST_F(Lut3DTest, RgbCubesEqualTheTrilinearReference) {
    // The seed moves on with every cube and image, so the inputs differ from case to case and yet
    // repeat from run to run.
    uint32_t seed = 41;
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
        const unsigned bits = BitsOf(format);
        for (unsigned size : {17u, 33u, 2u}) {
            Cube cube = RandomCube(size, bits, seed++);
            lumoRGBLut_3D_t record = cube.record();
            const HostImage in = RandomImage(format, 37, 9, (1u << bits) - 1, seed++);
            EXPECT_LE(MaxDifference(Reference(in, cube), Apply(in, LUMO_RGB_3D_LUT, &record)), 1u)
                << Describe(format) << " " << size;
            // An identity cube keeps the image up to the weights' rounding: at most half of 1/256 of
            // the step between nodes, and the rounding of the result.
            Cube identity = IdentityCube(size, bits);
            lumoRGBLut_3D_t id = identity.record();
            const HostImage kept = Apply(in, LUMO_RGB_3D_LUT, &id);
            EXPECT_LE(MaxDifference(Reference(in, identity), kept), 1u) << Describe(format) << " " << size;
            // For 17 nodes at 16 bits the step is 4096, so the bound is 8 + 1 = 9; for 2 nodes it
            // is 128 + 1 = 129; for 33 nodes at 12 bits the quotient falls to 0 and only the 1 is
            // left.
            const double nodeStep = double(1u << bits) / double(size - 1);
            EXPECT_LE(MaxDifference(in, kept), uint32_t(nodeStep / 512.0) + 1u) << Describe(format) << " " << size;
        }
    }
    // Stray bits above 12 reach past the cube and read its last nodes.
    Cube cube = RandomCube(9, 12, 3);
    lumoRGBLut_3D_t record = cube.record();
    // With 9 nodes the scale is 8/4096 = 1/512, so any sample from 4096 upwards is held at node 8.
    const HostImage in = RandomImage(LUMO_RGB12_PLANAR, 20, 5, 65535, 4);
    EXPECT_LE(MaxDifference(Reference(in, cube), Apply(in, LUMO_RGB_3D_LUT, &record)), 1u);
}

TEST_F(Lut3DTest, IdentityHsvTablesKeepTheImageAlsoWithOneValueNode) {
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (unsigned dimV : {1u, 8u}) {
            const unsigned dimH = 12, dimS = 5, n = dimH * dimS * dimV;
            // The neutral entries: a hue shift of 0 is added, and saturation and value are
            // multiplied by 1.
            std::vector<float> dh(n, 0.0f), ks(n, 1.0f), kv(n, 1.0f);
            lumoHsvLut3D_t record{dimH,      dimS,      dimV,     LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY,
                                  dh.data(), ks.data(), kv.data()};
            const HostImage in = RandomImage(format, 41, 7, (1u << BitsOf(format)) - 1, 9 + dimV);
            EXPECT_LE(MaxDifference(in, Apply(in, LUMO_HSV_3D_LUT, &record)), 1u) << Describe(format) << " " << dimV;
        }
    // A hue shift of 120 degrees everywhere turns red into green; halving value halves it.
    const unsigned n = 4 * 2 * 2;
    std::vector<float> dh(n, 120.0f), ks(n, 1.0f), kv(n, 0.5f);
    lumoHsvLut3D_t record{4, 2, 2, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, dh.data(), ks.data(), kv.data()};
    HostImage red(LUMO_RGB16_PLANAR, 1, 1);
    // Pure red has hue 0 and full saturation. The shift moves it to hue 120, pure green, and the
    // value becomes 40000 * 0.5 = 20000, with no tolerance in the comparison.
    red.samples = {40000, 0, 0};
    EXPECT_EQ(Apply(red, LUMO_HSV_3D_LUT, &record).samples, (std::vector<uint32_t>{0, 20000, 0}));
}

TEST_F(Lut3DTest, SmallerTablesLoadAndPassThroughAliasesTheSource) {
    const HostImage in = RandomImage(LUMO_RGB16_PLANAR, 30, 6, 65535, 77);
    DeviceSurface src(LUMO_RGB16_PLANAR, 30, 6);
    src.Upload(in);
    Filter filter;
    // Null tables with a size of 33: Create accepts them and nothing is loaded, so the run passes
    // through. The size still counts, as the 17-node table loaded later has to fit within it.
    lumoRGBLut_3D_t empty{nullptr, nullptr, nullptr, 33};
    // ASSERT and not EXPECT, because every later step works on this same filter.
    ASSERT_EQ(filter.Create(LUMO_RGB_3D_LUT, &empty, 30, 6, src.get()), LUMO_OK);
    ASSERT_EQ(filter.Run(nullptr, 30, 6), LUMO_OK);
    // Equal channel pointers show that the destination describes the source's own memory, not a
    // copy with the same content.
    EXPECT_EQ(filter.destination()->GetChannelR(), src.get()->GetChannelR());
    EXPECT_EQ(FirstDifference(in, Download(filter.destination())), "");

    Cube small = RandomCube(17, 16, 8);
    lumoRGBLut_3D_t record = small.record();
    // A record given to Run is loaded and applied in the same call, and the destination goes back
    // to memory of its own.
    ASSERT_EQ(filter.Run(&record, 30, 6), LUMO_OK);
    EXPECT_NE(filter.destination()->GetChannelR(), src.get()->GetChannelR());
    EXPECT_LE(MaxDifference(Reference(in, small), Download(filter.destination())), 1u);

    // A zero size passes one call through and keeps the table for the next.
    lumoRGBLut_3D_t zero{small.t[0].data(), small.t[1].data(), small.t[2].data(), 0};
    ASSERT_EQ(filter.Run(&zero, 30, 6), LUMO_OK);
    EXPECT_EQ(filter.destination()->GetChannelR(), src.get()->GetChannelR());
    // A null record means the table already loaded, so this checks that the zero size did not drop
    // it.
    ASSERT_EQ(filter.Run(nullptr, 30, 6), LUMO_OK);
    EXPECT_LE(MaxDifference(Reference(in, small), Download(filter.destination())), 1u);

    // The reported memory is the output surface only.
    size_t bytes = 0;
    ASSERT_EQ(lumoImageFiltersGetAllocatedGpuMemorySize(filter.handle(), &bytes), LUMO_OK);
    // The buffer size is rounded up to a multiple of 128: 300 bytes would be reported as 384. The
    // memory of the tables is not part of the figure.
    EXPECT_EQ(bytes, size_t(filter.destination()->GetBufferSize() + 127) / 128 * 128);
}

TEST_F(Lut3DTest, FusedPassWritesTheBytesOfTheTexturePath) {
    std::mt19937 rng(3);
    // v gives hue shifts of either sign and k gives factors on both sides of 1, so saturation and
    // value are raised as well as lowered.
    std::uniform_real_distribution<float> v(-30.0f, 30.0f), k(0.2f, 1.8f);
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
        // The limit is 65535 for the 12-bit format too, so these frames carry bits above the
        // sample depth.
        const HostImage in = RandomImage(format, 45, 7, 65535, rng());
        Cube cube = RandomCube(17, BitsOf(format), rng());
        lumoRGBLut_3D_t rgb = cube.record();
        for (unsigned dimV : {1u, 6u}) {
            const unsigned n = 10 * 4 * dimV;
            std::vector<float> dh(n), ks(n), kv(n);
            for (unsigned i = 0; i < n; ++i) {
                dh[i] = v(rng);
                ks[i] = k(rng);
                kv[i] = k(rng);
            }
            lumoHsvLut3D_t hsv{10,        4,         dimV,     LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY,
                               dh.data(), ks.data(), kv.data()};
            // Set before Apply, so that both the table load in Create and the run happen under the
            // same setting. The results must then agree byte for byte, with no tolerance.
            filters::SetStagedPasses(true);
            const HostImage staged = Apply(in, LUMO_HSV_3D_LUT, &hsv);
            filters::SetStagedPasses(false);
            EXPECT_EQ(FirstDifference(staged, Apply(in, LUMO_HSV_3D_LUT, &hsv)), "") << Describe(format) << " " << dimV;
        }
        filters::SetStagedPasses(true);
        const HostImage staged = Apply(in, LUMO_RGB_3D_LUT, &rgb);
        filters::SetStagedPasses(false);
        EXPECT_EQ(FirstDifference(staged, Apply(in, LUMO_RGB_3D_LUT, &rgb)), "") << Describe(format);
        // Other extents and a row of several vector steps with a remainder; the 12-bit frame
        // carries stray bits that reach past the cube.
        // A smooth image, where runs of neighbours share a cell and others straddle two, goes
        // with them.
        HostImage smooth(format, 211, 4);
        // At 12 bits red, green and blue rise by 1, 2 and 3 a pixel, at 16 bits by 16, 32 and 48,
        // plus noise of 0 to 7. With 33 nodes a cell spans 128 steps of red at either depth, so
        // neighbours mostly share it. The mask wraps the sum back into the sample range.
        const uint32_t mask = (1u << BitsOf(format)) - 1u;
        for (unsigned y = 0; y < smooth.height; ++y)
            for (unsigned x = 0; x < smooth.width; ++x)
                for (unsigned c = 0; c < 3; ++c)
                    smooth.at(x, y, c) =
                        (x * (1u + c) * ((mask + 1u) >> 12) + y * (mask / 5u) + c * 977u + (rng() & 7u)) & mask;
        // The two sizes are far apart: with 2 nodes the whole sample range is one cell, with 33 it
        // is split into 32 an axis.
        for (unsigned size : {2u, 33u}) {
            const HostImage wide = RandomImage(format, 83, 3, 65535, rng());
            Cube other = RandomCube(size, BitsOf(format), rng());
            lumoRGBLut_3D_t record = other.record();
            const HostImage* images[] = {&wide, &smooth};
            for (const HostImage* image : images) {
                filters::SetStagedPasses(true);
                const HostImage texture = Apply(*image, LUMO_RGB_3D_LUT, &record);
                filters::SetStagedPasses(false);
                EXPECT_EQ(FirstDifference(texture, Apply(*image, LUMO_RGB_3D_LUT, &record)), "")
                    << Describe(format) << " " << size << " " << image->width;
                // The plain rows of the fused pass too.
                filters::SetScalarRows(true);
                EXPECT_EQ(FirstDifference(texture, Apply(*image, LUMO_RGB_3D_LUT, &record)), "")
                    << Describe(format) << " " << size << " " << image->width << " scalar rows";
                // Cleared inside the loop, so that the next image is first compared through the
                // default rows again.
                filters::SetScalarRows(false);
            }
            // Equal bytes alone would not show an error common to both paths, so the smooth image
            // is also held against the independent reference.
            EXPECT_LE(MaxDifference(Reference(smooth, other), Apply(smooth, LUMO_RGB_3D_LUT, &record)), 1u)
                << Describe(format) << " " << size;
        }
    }
}

// Runs a filter with the GPU forms on or off for the table load (the cells of the vector rows)
// and for the run.
HostImage ApplyForms(const HostImage& in, lumoImageFilterType_t type, void* record, bool gpuLoad, bool gpuRun) {
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    // The switch is read around two separate calls: this setting covers Create, where the table is
    // loaded, and the one below covers Run.
    cudaCpuSetGpuForms(gpuLoad ? 1 : 0);
    EXPECT_EQ(filter.Create(type, record, in.width, in.height, src.get()), LUMO_OK);
    cudaCpuSetGpuForms(gpuRun ? 1 : 0);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    // Off again before returning, so that later filters start from the plain forms.
    cudaCpuSetGpuForms(0);
    return Download(filter.destination());
}

// The GPU form (2 x 2 pixels a thread, blocks of 32 x 16 threads over 64 x 32 pixels) writes the
// fused pass's bytes through the texture objects and through the linear tables; the cells the GPU
// form builds for the vector rows are the fused pass's.
TEST_F(Lut3DTest, GpuFormsWriteTheFusedPassBytes) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> v(-30.0f, 30.0f), k(0.2f, 1.8f);
    // In blocks of 64 x 32 pixels: a single pixel, a part of one block, and 131 x 66, which needs
    // 3 x 3 blocks with 3 columns and 2 rows left for the last ones. The odd extents also leave 2
    // x 2 groups only partly inside the image.
    const unsigned sizes[][2] = {{1, 1}, {45, 7}, {131, 66}};
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const auto& size : sizes) {
            const HostImage in = RandomImage(format, size[0], size[1], 65535, rng());
            // Owns the table data that the records in hsv point to; the vectors filled in the loop
            // below end with each pass, so copies are kept here.
            std::vector<std::vector<float>> hsvTables;
            std::vector<lumoHsvLut3D_t> hsv;
            for (unsigned dimV : {1u, 6u}) {
                const unsigned n = 10 * 4 * dimV;
                std::vector<float> dh(n), ks(n), kv(n);
                for (unsigned i = 0; i < n; ++i) {
                    dh[i] = v(rng);
                    ks[i] = k(rng);
                    kv[i] = k(rng);
                }
                hsvTables.push_back(dh);
                hsvTables.push_back(ks);
                hsvTables.push_back(kv);
            }
            // The records are built only once all tables are stored, three to a record: i = 1
            // takes entries 3, 4 and 5, the tables with 6 value nodes.
            for (unsigned i = 0; i < 2; ++i)
                hsv.push_back({10, 4, i == 0 ? 1u : 6u, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY,
                               hsvTables[3 * i].data(), hsvTables[3 * i + 1].data(), hsvTables[3 * i + 2].data()});
            Cube small = RandomCube(2, BitsOf(format), rng()), large = RandomCube(17, BitsOf(format), rng());
            lumoRGBLut_3D_t cubes[] = {small.record(), large.record()};
            std::vector<std::pair<lumoImageFilterType_t, void*>> runs;
            // The loops go by reference because runs keeps the addresses of the elements; hsv must
            // not grow after this.
            for (auto& h : hsv) runs.push_back({LUMO_HSV_3D_LUT, &h});
            for (auto& c : cubes) runs.push_back({LUMO_RGB_3D_LUT, &c});
            for (const auto& run : runs) {
                SCOPED_TRACE(Describe(format) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                             " type " + std::to_string(int(run.first)));
                // The expected bytes come from the fused pass with the GPU forms off for both load
                // and run.
                const HostImage fused = ApplyForms(in, run.first, run.second, false, false);
                // Staged passes select the texture objects; without them the GPU form reads the
                // linear tables.
                for (bool textures : {true, false}) {
                    filters::SetStagedPasses(textures);
                    const HostImage gpu = ApplyForms(in, run.first, run.second, true, true);
                    filters::SetStagedPasses(false);
                    dim3 grid, block;
                    // Reports the latest launch only, so it has to be asked before the next filter
                    // runs.
                    ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
                    EXPECT_EQ(block.x, 32u);
                    EXPECT_EQ(block.y, 16u);
                    // Rounded up, so a partly filled block still counts: a width of 131 gives 194
                    // / 64 = 3, a width of 1 gives 1.
                    EXPECT_EQ(grid.x, (size[0] + 63) / 64);
                    EXPECT_EQ(grid.y, (size[1] + 31) / 32);
                    EXPECT_EQ(FirstDifference(fused, gpu), "") << (textures ? "textures" : "linear tables");
                }
                // Cells built by the GPU form, run by the fused pass's vector rows.
                EXPECT_EQ(FirstDifference(fused, ApplyForms(in, run.first, run.second, true, false)), "");
            }
        }
}

TEST_F(Lut3DTest, StatusesAndTraceLines) {
    // The sizes are chosen around the 9 nodes most cases give to Create: 5 fits, 10 is one node
    // too many, and 1 leaves no cell to interpolate in.
    Cube big = RandomCube(9, 12, 1), small = RandomCube(5, 12, 2), huge = RandomCube(10, 12, 3),
         one = RandomCube(1, 12, 4);
    lumoRGBLut_3D_t bigRecord = big.record(), smallRecord = small.record(), hugeRecord = huge.record(),
                    oneRecord = one.record(), zero{nullptr, nullptr, nullptr, 0};
    std::vector<float> h(4 * 3 * 2, 0.0f), k(4 * 3 * 2, 1.0f);
    lumoHsvLut3D_t hsvWrongOps{4,        3,        2,       LUMO_OP_REPLACE, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY,
                               h.data(), k.data(), k.data()};
    lumoHsvLut3D_t hsvZero{0, 3, 2, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, h.data(), k.data(), k.data()};
    lumoHsvLut3D_t hsvOneHue{1, 3, 2, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, h.data(), k.data(), k.data()};
    // One scenario each: Create with an optional fault, then a run with an optional fault. The
    // fields for the run are not looked at when Create is expected to fail.
    struct Case {
        const char* name;
        lumoImageFilterType_t type;
        // The record given to Create; null stands for no parameters at all.
        void* created;
        int createFault;  // 1 array allocation, 2 texture, 3 copy
        lumoStatus_t createStatus;
        // The record given to Run; null keeps the table loaded by Create.
        void* ran;
        int runFault;  // 3 copy
        lumoStatus_t runStatus;
        bool aliasAfter;  // the destination describes the source after the run
        // Has to appear somewhere in the trace captured over the whole case, not necessarily as
        // its last line.
        const char* text;
    } const cases[] = {
        {"null static", LUMO_RGB_3D_LUT, nullptr, 0, LUMO_INVALID_VALUE, nullptr, 0, LUMO_OK, false,
         "Static Parameters have not to be NULL\n"},
        {"zero size", LUMO_RGB_3D_LUT, &zero, 0, LUMO_INVALID_SIZE, nullptr, 0, LUMO_OK, false,
         "Unsupported LUT size\n"},
        {"zero hue nodes", LUMO_HSV_3D_LUT, &hsvZero, 0, LUMO_INVALID_SIZE, nullptr, 0, LUMO_OK, false,
         "Unsupported LUT size\n"},
        {"array allocation", LUMO_RGB_3D_LUT, &bigRecord, 1, LUMO_INSUFFICIENT_DEVICE_MEMORY, nullptr, 0, LUMO_OK,
         false, "CUDA Array allocation failed\n"},
        {"texture", LUMO_RGB_3D_LUT, &bigRecord, 2, LUMO_INVALID_SIZE, nullptr, 0, LUMO_OK, false,
         "Texture init failed\n"},
        {"copy at Create", LUMO_RGB_3D_LUT, &bigRecord, 3, LUMO_INVALID_SIZE, nullptr, 0, LUMO_OK, false,
         "\tcudaMemcpy3D success: false\n"},
        {"loads", LUMO_RGB_3D_LUT, &bigRecord, 0, LUMO_OK, &smallRecord, 0, LUMO_OK, false,
         "Allocating CUDA Array 1\n"},
        {"bigger table", LUMO_RGB_3D_LUT, &bigRecord, 0, LUMO_OK, &hugeRecord, 0, LUMO_INVALID_SIZE, false,
         "New LUT size is greater than allocated memory\n"},
        {"one node later", LUMO_RGB_3D_LUT, &bigRecord, 0, LUMO_OK, &oneRecord, 0, LUMO_INVALID_VALUE, false,
         "Invalide LUT size\n"},
        {"one node at Create", LUMO_RGB_3D_LUT, &oneRecord, 0, LUMO_OK, &bigRecord, 0, LUMO_INVALID_VALUE, false,
         "Invalide LUT size\n"},
        {"one hue node", LUMO_HSV_3D_LUT, &hsvOneHue, 0, LUMO_OK, nullptr, 0, LUMO_INVALID_VALUE, false,
         "Invalide LUT size\n"},
        {"operations", LUMO_HSV_3D_LUT, &hsvWrongOps, 0, LUMO_OK, nullptr, 0, LUMO_INVALID_VALUE, false,
         "Unsupported operation type\n"},
        {"copy later", LUMO_RGB_3D_LUT, &bigRecord, 0, LUMO_OK, &smallRecord, 3, LUMO_INVALID_SIZE, true,
         "CUDA Array copy failed\n"},
    };
    for (const Case& c : cases) {
        DeviceSurface src(LUMO_RGB12_PLANAR, 16, 4);
        src.Upload(RandomImage(LUMO_RGB12_PLANAR, 16, 4, 4095, 5));
        // Opened before the filter exists, so that the lines written during Create are captured.
        TraceCapture capture;
        Filter filter;
        // Each call arms a fault for the next operation of its kind. The source was uploaded
        // before this point, so the copy fault meets the table's copy and not the upload.
        if (c.createFault == 1) cudaCpuFailNextMalloc();
        if (c.createFault == 2) cudaCpuFailNextTexture();
        if (c.createFault == 3) cudaCpuFailNextMemcpy();
        // The arrays are allocated before the component's own allocation.
        EXPECT_EQ(filter.Create(c.type, c.created, 16, 4, src.get()), c.createStatus) << c.name;
        // Drops a fault that was not used up, so that it cannot reach the run or the next case.
        cudaCpuClearFaults();
        if (c.createFault == 0 && c.createStatus == LUMO_OK) {
            // Armed only after Create has loaded its table, so the failure falls on the reload in
            // Run.
            if (c.runFault == 3) cudaCpuFailNextMemcpy();
            EXPECT_EQ(filter.Run(c.ran, 16, 4), c.runStatus) << c.name;
            cudaCpuClearFaults();
            if (c.aliasAfter) {
                // Unloaded after the failed copy: the next calls pass through until a whole table loads.
                EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_OK) << c.name;
                EXPECT_EQ(filter.destination()->GetChannelR(), src.get()->GetChannelR()) << c.name;
                // The same record again, now with no fault armed: the table loads and the
                // destination leaves the source's memory.
                EXPECT_EQ(filter.Run(c.ran, 16, 4), LUMO_OK) << c.name;
                EXPECT_NE(filter.destination()->GetChannelR(), src.get()->GetChannelR()) << c.name;
            }
            // Of the cases listed only "one node later" gets here. Those refused for what was
            // given to Create have no usable table to fall back on.
            if (c.runStatus == LUMO_INVALID_VALUE && c.created == &bigRecord) {
                // The refused record changed nothing: the loaded table still runs.
                EXPECT_EQ(filter.Run(nullptr, 16, 4), LUMO_OK) << c.name;
            }
        }
        // Read while the filter is still alive, so the text holds nothing from its destruction.
        const std::string text = capture.CloseAndRead();
        if (c.text != nullptr) {
            EXPECT_NE(text.find(c.text), std::string::npos) << c.name << "\n" << text;
        }
        // Compared as a string, since comparing the bare pointers would not compare the text. A
        // successful load must leave each of these progress lines; they are searched one by one,
        // so their order is not checked.
        if (std::string(c.name) == "loads") {
            for (const char* line :
                 {"Allocating CUDA Array 1\n", "CUDA Array 1 has been Allocated\n", "Allocating CUDA Array 2\n",
                  "CUDA Array 3 has been Allocated\n", "\tResource init\n", "\tTexture init\n",
                  "\tCreate texture objects\n", "\tCreate: SUCCESS\n", "\tLut3D reinit\n", "\tCopy arrays\n",
                  "\tcudaMemcpy3D success: true\n", "\tLut3D reinit: SUCCESS\n"})
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
}

}  // namespace
