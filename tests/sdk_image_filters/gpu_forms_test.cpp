// gpu_forms_test.cpp - the GPU forms of the filters, run in CUDA's execution model at their launch
// configurations, write the bytes of the fused passes: a table of sizes (1 x 1, odd ones, more than
// one block), formats and parameters per filter family
#include <cuda_cpu.h>
#include <cuda_model.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "lumo/lumoImageFilters.h"

namespace {

using namespace ftest;

// Holds each filter's GPU form to the bytes of its fused pass. A test draws an image and
// parameters from a generator with a fixed seed and gives them to RunBothForms, which creates one
// filter, transforms once in each form and records the configuration of the last launch.
// ExpectSameBytesAt then compares the bytes and checks the launch against a grid and block that
// the test works out from the frame size. A change to a filter's launch configuration therefore
// needs the matching formula changed here. The switch between the forms is global, so it is turned
// on for a single run and off again at once.
class GpuFormsTest : public FilterTest {};

// Does nothing. Its address serves as a marker for "the filter has launched nothing since".
__global__ void NoKernel() {}

// Division rounded up, used to count blocks: Div(1024, 1024) is 1 and Div(1030, 256) is 5. b must
// not be 0, and a + b - 1 must fit in an unsigned, which the small sizes here guarantee.
unsigned Div(unsigned a, unsigned b) { return (a + b - 1) / b; }

// True for the formats that keep three separate planes. Packed RGB8 is a single plane and gives
// false.
bool PlanarFormat(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR; }

// What a run of both forms gave: the destination's bytes (every plane, padding included) of the
// fused pass and of the GPU form, and the configuration of the GPU form's last launch.
struct Forms {
    // One byte vector per plane. Both lists stay empty when the filter could not be created.
    std::vector<std::vector<uint8_t>> fused;
    std::vector<std::vector<uint8_t>> gpu;
    dim3 grid{0, 0, 0};
    dim3 block{0, 0, 0};
    // Starts at 1, because 0 is the value the checks expect. A result that was never filled in
    // then fails instead of passing by accident.
    size_t shared = 1;
    // True only if the last launch was a kernel other than NoKernel.
    bool launched = false;
};

// The destination of a transform, every plane with its padding.
std::vector<std::vector<uint8_t>> Bytes(const lumoDeviceSurfaceBuffer_t* dst) {
    std::vector<std::vector<uint8_t>> planes;
    // Rows are taken up to the destination's current height, which for binning is smaller than
    // that of the source.
    for (int p = 0; p < (PlanarFormat(dst->surfaceFmt) ? 3 : 1); ++p)
        planes.push_back(DownloadPlaneBytes(dst, p, dst->height));
    return planes;
}

// Creates the filter on a source holding `in` (of at most maxW x maxH), then runs one transform
// with `dynamic` through the fused pass and one through the GPU form; before each the source is
// written again and the destination filled with a pattern, so that bytes neither form writes
// compare equal and bytes one of them leaves out do not.
Forms RunBothForms(lumoImageFilterType_t type, void* staticParameters, void* dynamic, const HostImage& in,
                   unsigned maxW, unsigned maxH) {
    Forms forms;
    DeviceSurface src(in.format, maxW, maxH);
    src.Upload(in);
    Filter filter;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns Forms. The null check below takes over the early exit, and the empty result is
    // caught by ExpectSameBytesAt.
    EXPECT_EQ(filter.Create(type, staticParameters, maxW, maxH, src.get()), LUMO_OK);
    if (filter.destination() == nullptr) return forms;
    lumoDeviceSurfaceBuffer_t* dst = filter.destination();
    // A destination that starts at the same address as the source means that the filter works in
    // place.
    const bool inPlace = dst->GetChannelR() == src.get()->GetChannelR();
    auto prepare = [&] {
        // Needed before the second run too: a filter that works in place has overwritten its input
        // in the first.
        src.Upload(in);
        // Skipped in place, where the pattern would wipe out the input that was just uploaded.
        if (!inPlace) cudaMemset(dst->GetChannelR(), 0x5A, size_t(dst->GetBufferSize()));
    };
    prepare();
    EXPECT_EQ(filter.Run(dynamic, in.width, in.height), LUMO_OK);
    forms.fused = Bytes(dst);
    prepare();
    // A launch of our own first, so that the configuration read below is the filter's.
    EXPECT_EQ(cudacpu::launchKernel(&NoKernel, dim3(1, 1, 1), dim3(1, 1, 1), 0, cudaStreamPerThread), cudaSuccess);
    // Affects every filter run until it is turned off, so it surrounds just the one Run.
    cudaCpuSetGpuForms(1);
    const lumoStatus_t status = filter.Run(dynamic, in.width, in.height);
    // Turned off before the status is checked, so that later runs use the fused pass again
    // whatever the outcome.
    cudaCpuSetGpuForms(0);
    EXPECT_EQ(status, LUMO_OK);
    forms.gpu = Bytes(dst);
    const void* kernel = nullptr;
    // Reports the last launch alone. For a filter that launches several kernels, the expected grid
    // in its test is that of the final one.
    EXPECT_EQ(cudaCpuLastKernelLaunch(&kernel, &forms.grid, &forms.block, &forms.shared), cudaSuccess);
    // If the marker kernel is still the last one, the filter did its work without a launch, and
    // equal bytes would prove nothing about the GPU form.
    forms.launched = kernel != nullptr && kernel != reinterpret_cast<const void*>(&NoKernel);
    return forms;
}

// First differing byte of the two forms, as text ("" when equal).
std::string Difference(const Forms& f) {
    // Counts and sizes are compared before any byte, which keeps the indexes below within both
    // vectors.
    if (f.fused.size() != f.gpu.size()) return "plane count";
    for (size_t p = 0; p < f.fused.size(); ++p) {
        if (f.fused[p].size() != f.gpu[p].size()) return "plane " + std::to_string(p) + " size";
        for (size_t i = 0; i < f.fused[p].size(); ++i)
            if (f.fused[p][i] != f.gpu[p][i])
                return "plane " + std::to_string(p) + " byte " + std::to_string(i) + ": fused " +
                       std::to_string(f.fused[p][i]) + ", gpu " + std::to_string(f.gpu[p][i]);
    }
    return "";
}

// The checks every case makes: equal bytes, a launch in CUDA's model at the expected grid and block
// with no dynamic shared memory.
void ExpectSameBytesAt(const Forms& f, dim3 grid, dim3 block, const std::string& what) {
    // Adds the case's label to every failure below. The tests loop over many cases, and the bare
    // numbers would not say which one failed.
    SCOPED_TRACE(what);
    // Two empty results have no differing byte, so without this check a filter that was never
    // created would pass the comparison.
    EXPECT_FALSE(f.fused.empty());
    EXPECT_EQ(Difference(f), "");
    EXPECT_TRUE(f.launched);
    EXPECT_EQ(f.grid.x, grid.x);
    EXPECT_EQ(f.grid.y, grid.y);
    EXPECT_EQ(f.grid.z, 1u);
    EXPECT_EQ(f.block.x, block.x);
    EXPECT_EQ(f.block.y, block.y);
    EXPECT_EQ(f.block.z, 1u);
    // A filter that starts to ask for dynamic shared memory fails here, even if its bytes and grid
    // are right.
    EXPECT_EQ(f.shared, 0u);
}

struct Size {
    unsigned w, h;
};

std::string Describe(lumoSurfaceFormat_t format, Size s) {
    // The qualification is needed: this two-argument function hides the helper of the same name
    // that the using directive brings in.
    return ftest::Describe(format) + " " + std::to_string(s.w) + "x" + std::to_string(s.h);
}

// Random samples of the format's depth, some of them at the format's maximum.
HostImage Samples(lumoSurfaceFormat_t format, Size s, uint32_t seed) {
    // The same seed gives the same image, so a failing case can be repeated.
    HostImage in = RandomImage(format, s.w, s.h, MaxOf(format), seed);
    // Index 0 is among them, so the 1 x 1 frames contain a sample at the maximum. For colour the
    // step of 7 moves through the channels, since 0, 7 and 14 leave 0, 1 and 2 when divided by 3.
    for (size_t i = 0; i < in.samples.size(); i += 7) in.samples[i] = MaxOf(format);
    return in;
}

// Size of one sample, not of a pixel: a pixel of RGB8 has three samples of one byte each.
unsigned BytesPerSample(lumoSurfaceFormat_t f) { return f == LUMO_I8 || f == LUMO_RGB8 ? 1u : 2u; }

// Runs 3 formats, 4 patterns and 5 sizes, 60 cases. The surface is made 3 samples wider and one
// row taller than the frame, so a form that goes by the maximum size instead of the current one is
// noticed.
TEST_F(GpuFormsTest, WhiteBalance) {
    const Size sizes[] = {{1, 1}, {2, 3}, {37, 9}, {1029, 17}, {513, 33}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> gain(0.3f, 2.5f);
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern)
            for (const Size& s : sizes) {
                lumoWhiteBalance_t wb{gain(rng), gain(rng), gain(rng), gain(rng), lumoBayerPattern_t(pattern)};
                const Forms f =
                    RunBothForms(LUMO_WHITE_BALANCE, &wb, nullptr, Samples(format, s, rng()), s.w + 3, s.h + 1);
                // The row in bytes, rounded up to whole words of 4: 37 samples of I12 are 74 bytes
                // and become 76.
                const unsigned rowBytes = Div(s.w * BytesPerSample(format), 4) * 4;
                // A block of 256 threads covers 1024 bytes by 16 rows. For I12 at 1029 x 17 the
                // row is 2060 bytes, which gives a grid of 3 x 2.
                ExpectSameBytesAt(f, dim3(Div(rowBytes, 1024), Div(s.h, 16)), dim3(256, 1),
                                  Describe(format, s) + " pattern " + std::to_string(pattern));
            }
}

// One filter with three launch layouts, for packed colour, planar colour and gray. The grid is
// computed separately for each.
TEST_F(GpuFormsTest, ColorMatrix) {
    const Size sizes[] = {{1, 1}, {5, 3}, {131, 37}, {130, 129}, {1030, 9}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> weight(-0.6f, 1.8f);
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size& s : sizes) {
            lumoBaseColorCorrection_t cc{};
            for (float& m : cc.matrix) m = weight(rng);
            // Every fourth entry, at 3, 7 and 11, is the offset of its row. Scaled by 40 it lies
            // between -24 and 72, large enough to move a sample visibly, where a bare weight would
            // hardly count.
            for (int r = 0; r < 3; ++r) cc.matrix[4 * r + 3] = weight(rng) * 40.0f;
            // Three quarters of the maximum, 191 for 8 bits, so the samples that Samples puts at
            // the maximum lie above the white level.
            for (int& white : cc.whiteLevel) white = int(MaxOf(format) * 3 / 4);
            const Forms f =
                RunBothForms(LUMO_BASE_COLOR_CORRECTION, &cc, nullptr, Samples(format, s, rng()), s.w + 2, s.h);
            dim3 grid, block;
            if (format == LUMO_RGB8) {
                // Four packed pixels are 12 bytes, or three words. A width of 131 gives 33 groups
                // and 99 words, which need 2 blocks of 96 words.
                grid = dim3(Div(Div(s.w, 4) * 3, 96), Div(s.h, 32));
                block = dim3(32, 4);
            } else if (PlanarFormat(format)) {
                // Two 16-bit samples share a word: 131 samples are 66 words and need 3 blocks of
                // 32. A height of 129 needs 2 blocks of 128 rows.
                grid = dim3(Div(Div(s.w, 2), 32), Div(s.h, 128));
                block = dim3(32, 16);
            } else {
                // Counts words of four samples for I8 and of two otherwise. A width of 1030 is 258
                // words and 2 blocks for I8, but 515 words and 3 blocks for I12.
                grid = dim3(Div(Div(s.w, 4 / BytesPerSample(format)), 256), Div(s.h, 8));
                block = dim3(256, 1);
            }
            ExpectSameBytesAt(f, grid, block, Describe(format, s));
        }
}

// Covers the variants with 8-bit and with 16-bit black shifts, each with no matrix, either one, or
// both.
TEST_F(GpuFormsTest, Sam) {
    const Size sizes[] = {{1, 1}, {7, 5}, {1030, 9}, {2049, 3}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> gain(0.5f, 1.9f);
    // The 16-bit variant has no row for I8, a format the factory does not build for it.
    const struct {
        lumoImageFilterType_t type;
        lumoSurfaceFormat_t format;
    } kinds[] = {{LUMO_SAM, LUMO_I8},    {LUMO_SAM, LUMO_I10},   {LUMO_SAM, LUMO_I12},
                 {LUMO_SAM, LUMO_I14},   {LUMO_SAM, LUMO_I16},   {LUMO_SAM16, LUMO_I10},
                 {LUMO_SAM16, LUMO_I12}, {LUMO_SAM16, LUMO_I14}, {LUMO_SAM16, LUMO_I16}};
    for (const auto& k : kinds)
        for (const Size& s : sizes)
            for (int matrices = 0; matrices < 4; ++matrices) {
                // Black shifts up to a quarter of the range, in a buffer that holds every layout.
                const size_t count = size_t(s.w + 4) * s.h * 2;
                // Both black shift buffers are filled for every case, and the record chosen below
                // decides which one is read.
                std::vector<uint16_t> black16(count);
                std::vector<uint8_t> black8(count);
                std::uniform_int_distribution<uint32_t> black(0, MaxOf(k.format) / 4);
                for (size_t i = 0; i < count; ++i) {
                    black16[i] = uint16_t(black(rng));
                    // The cast keeps the low 8 bits, so for the deeper formats values above 255
                    // wrap and the shifts are spread over the whole byte.
                    black8[i] = uint8_t(black(rng));
                }
                // One gain per pixel, in rows without padding.
                std::vector<float> gains(size_t(s.w) * s.h);
                for (float& g : gains) g = gain(rng);
                // Bit 0 of the counter selects the black shift and bit 1 the gains, so 0 runs
                // without matrices and 3 with both.
                const bool withBlack = (matrices & 1) != 0, withGain = (matrices & 2) != 0;
                lumoSam_t sam{withBlack ? black8.data() : nullptr, withGain ? gains.data() : nullptr};
                lumoSam16_t sam16{withBlack ? black16.data() : nullptr, withGain ? gains.data() : nullptr};
                void* record = k.type == LUMO_SAM ? static_cast<void*>(&sam) : static_cast<void*>(&sam16);
                const Forms f = RunBothForms(k.type, record, nullptr, Samples(k.format, s, rng()), s.w, s.h);
                // Counted in samples and not in bytes, so the grid is the same for I8 and the
                // deeper formats: 1030 x 9 gives 2 x 2.
                ExpectSameBytesAt(f, dim3(Div(s.w, 1024), Div(s.h, 8)), dim3(256, 1),
                                  Describe(k.format, s) + (k.type == LUMO_SAM ? " SAM" : " SAM16") + " matrices " +
                                      std::to_string(matrices));
            }
}

// The sizes 65 x 64 and 129 x 70 go just beyond or exactly fill the 64 x 64 samples that one block
// covers, giving grids of 2 x 1 and 3 x 2.
TEST_F(GpuFormsTest, BayerBlackShift) {
    const Size sizes[] = {{1, 1}, {3, 5}, {65, 64}, {129, 70}};
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> shift(-50.0f, 300.0f);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern)
            for (const Size& s : sizes) {
                // Shifts of both signs, drawn separately for the three colours, so that mixing up
                // two positions of the pattern changes the result.
                lumoBayerBlackShift_t bs{{shift(rng), shift(rng), shift(rng)}, lumoBayerPattern_t(pattern)};
                const Forms f = RunBothForms(LUMO_BAYER_BLACK_SHIFT, &bs, nullptr, Samples(format, s, rng()), s.w, s.h);
                ExpectSameBytesAt(f, dim3(Div(s.w, 64), Div(s.h, 64)), dim3(32, 8),
                                  Describe(format, s) + " pattern " + std::to_string(pattern));
            }
}

// Covers each factor from 2 to 4 with each of the three modes.
TEST_F(GpuFormsTest, Binning) {
    std::mt19937 rng(17);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (unsigned factor = 2; factor <= 4; ++factor)
            for (unsigned mode = 0; mode <= 2; ++mode) {
                // The first size yields a single output sample. The others are not all multiples
                // of the factor, which brings in the handling of the left-over columns and rows.
                const Size sizes[] = {{factor, factor}, {131, 37}, {1001, 65}, {257, 100}};
                for (const Size& s : sizes) {
                    lumoBinning_t binning{lumoBinningMode_t(mode), factor, factor};
                    // Stray bits above the 12 of an I12 sample count for nothing.
                    const HostImage in = RandomImage(format, s.w, s.h, 65535, rng());
                    const Forms f = RunBothForms(LUMO_BINNING, &binning, nullptr, in, s.w, s.h);
                    // The block is fixed in output samples, 64 by 16, so its reach in the source
                    // grows with the factor. For factor 3 and 1001 x 65 it covers 192 x 48, and
                    // the grid is 6 x 2.
                    ExpectSameBytesAt(f, dim3(Div(s.w, 64 * factor), Div(s.h, 16 * factor)), dim3(32, 16),
                                      Describe(format, s) + " factor " + std::to_string(factor) + " mode " +
                                          std::to_string(mode));
                }
            }
}

// The correction nodes are coarser than the image, and the buffer passed in has to match the
// layout computed here.
TEST_F(GpuFormsTest, FlatField) {
    const Size sizes[] = {{1, 1}, {5, 3}, {129, 33}, {300, 70}};
    std::mt19937 rng(19);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16})
        for (const Size& s : sizes)
            for (unsigned short divider : {1000, 4096}) {
                // One node for every 4 samples, rounded up, and one more to close the last cell: a
                // width of 5 gives 2 + 1 = 3 nodes.
                const unsigned nodesX = Div(s.w, 4) + 1, nodesY = Div(s.h, 4) + 1;
                // An odd count is rounded up to an even one, so 3 nodes take a row of 4. A plain
                // row of 3 would shift every row after the first.
                const unsigned pitch = Div(nodesX, 2) * 2;  // 16-bit nodes, rows of whole words
                std::vector<unsigned short> nodes(size_t(pitch) * nodesY);
                std::uniform_int_distribution<unsigned> node(500, 3000);
                for (unsigned short& n : nodes) n = static_cast<unsigned short>(node(rng));
                lumoFFC_t ffc{divider, nodes.data()};
                const Forms f =
                    RunBothForms(LUMO_FLAT_FIELD_CORRECTION, &ffc, nullptr, Samples(format, s, rng()), s.w, s.h);
                // 129 x 33 is one more than a block's 128 x 32 in both directions and gives 2 x 2.
                ExpectSameBytesAt(f, dim3(Div(s.w, 128), Div(s.h, 32)), dim3(32, 8),
                                  Describe(format, s) + " divider " + std::to_string(divider));
            }
}

TEST_F(GpuFormsTest, Median) {
    // The first four sizes have at most three columns and rows, so neighbours of their samples
    // fall outside the frame and the border handling decides the result.
    const Size sizes[] = {{1, 1}, {2, 1}, {1, 3}, {3, 2}, {65, 65}, {130, 67}};
    std::mt19937 rng(23);
    for (lumoSurfaceFormat_t format : {LUMO_I12, LUMO_I16, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size& s : sizes) {
            // This filter takes no parameters: null is passed at Create and at Run, and the
            // transform must succeed all the same.
            const Forms f = RunBothForms(LUMO_MEDIAN_FILTER, nullptr, nullptr, Samples(format, s, rng()), s.w, s.h);
            ExpectSameBytesAt(f, dim3(Div(s.w, 64), Div(s.h, 64)), dim3(32, 8), Describe(format, s));
        }
}

TEST_F(GpuFormsTest, ColumnFilter) {
    // The corrected column is the last one in the first and third case and an inner one in the
    // others, so a missing right neighbour is covered as well.
    const struct {
        Size size;
        int column;
    } cases[] = {{{3, 1}, 2}, {{1001, 37}, 500}, {{64, 1030}, 63}, {{7, 513}, 4}};
    std::mt19937 rng(29);
    for (const auto& c : cases) {
        lumoColumnFilter_t column{c.column};
        const Forms f =
            RunBothForms(LUMO_COLUMN_FILTER, &column, nullptr, Samples(LUMO_I12, c.size, rng()), c.size.w, c.size.h);
        // The width plays no part, since only one column is worked on. A block takes 512 rows, so
        // a height of 513 needs 2 blocks and 1030 needs 3.
        ExpectSameBytesAt(f, dim3(Div(c.size.h, 512), 1), dim3(512, 1),
                          Describe(LUMO_I12, c.size) + " column " + std::to_string(c.column));
    }
}

// The level is tried below, inside and above the range of the samples: 60000 lies beyond the 4095
// of a 12-bit format, so no sample there can reach it.
TEST_F(GpuFormsTest, HighlightRecovery) {
    const Size sizes[] = {{1, 1}, {3, 2}, {33, 65}, {129, 130}};
    std::mt19937 rng(31);
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size& s : sizes)
            for (unsigned short level : {1000, 3000, 60000}) {
                HostImage in = Samples(format, s, rng());
                // Pixels with two equal samples take the road that skips the scaling.
                for (size_t p = 0; p + 2 < in.samples.size(); p += 33) in.samples[p + 1] = in.samples[p];
                const Forms f = RunBothForms(LUMO_HIGHLIGHT_RECOVERY, &level, nullptr, in, s.w, s.h);
                ExpectSameBytesAt(f, dim3(Div(s.w, 32), Div(s.h, 64)), dim3(32, 16),
                                  Describe(format, s) + " level " + std::to_string(level));
            }
}

TEST_F(GpuFormsTest, NlmDenoiser) {
    const Size sizes[] = {{1, 1}, {17, 1}, {20, 19}, {40, 33}};
    // From the smallest radii, 1 and 1, up to a search area larger than the smallest frames. The
    // last record's third value, 70000, does not fit in 16 bits.
    const lumoNlmDenoiser_t records[] = {{3, 7, 2000}, {4, 5, 500}, {1, 1, 100}, {5, 3, 70000}};
    std::mt19937 rng(37);
    for (lumoSurfaceFormat_t format : {LUMO_I16, LUMO_RGB16_PLANAR})
        for (const Size& s : sizes)
            for (lumoNlmDenoiser_t nlm : records) {
                const Forms f = RunBothForms(LUMO_NLM_DENOISER, &nlm, nullptr, Samples(format, s, rng()), s.w, s.h);
                // One thread per pixel in blocks of 16 x 16, so 17 x 1 already needs two blocks
                // and 40 x 33 needs 3 x 3.
                ExpectSameBytesAt(f, dim3(Div(s.w, 16), Div(s.h, 16)), dim3(16, 16),
                                  Describe(format, s) + " blur " + std::to_string(nlm.blurRadius) + " search " +
                                      std::to_string(nlm.searchRadius));
            }
}

// Equal samples within a pixel are a case of their own here, so they are planted in the image
// instead of being left to chance.
TEST_F(GpuFormsTest, ToneCurve) {
    const Size sizes[] = {{1, 1}, {3, 2}, {64, 32}, {65, 33}, {129, 70}};
    std::mt19937 rng(41);
    // A rising curve, a falling one and a random one.
    std::vector<std::vector<unsigned short>> curves(3, std::vector<unsigned short>(1024));
    std::uniform_int_distribution<unsigned> entry(0, 65535);
    for (unsigned i = 0; i < 1024; ++i) {
        // Reaches the cap at entry 656, where 100 * i would be 65600, and stays flat from there
        // on.
        curves[0][i] = static_cast<unsigned short>(std::min(65535u, 100u * i));
        // Falls in steps of 64 down to 65535 - 64 * 1023 = 63, so it never goes below zero.
        curves[1][i] = static_cast<unsigned short>(65535u - 64u * i);
        curves[2][i] = static_cast<unsigned short>(entry(rng));
    }
    for (const Size& s : sizes)
        for (auto& curve : curves) {
            HostImage in = Samples(LUMO_RGB16_PLANAR, s, rng());
            // Pixels with two or three equal samples.
            for (size_t p = 0; p + 2 < in.samples.size(); p += 30) in.samples[p + 1] = in.samples[p];
            // Runs after the pairs and wins where both hit the same pixel. The first pixel is one
            // of these, so a 1 x 1 frame is gray at the maximum. The step of 51 is 17 whole
            // pixels.
            for (size_t p = 0; p + 2 < in.samples.size(); p += 51)
                in.samples[p + 2] = in.samples[p + 1] = in.samples[p];
            const Forms f = RunBothForms(LUMO_TONE_CURVE, curve.data(), nullptr, in, s.w, s.h);
            // A block covers 64 samples, as 32 words of two, by 32 rows: 65 x 33 gives 2 x 2.
            ExpectSameBytesAt(f, dim3(Div(Div(s.w, 2), 32), Div(s.h, 32)), dim3(32, 8), Describe(LUMO_RGB16_PLANAR, s));
        }
}

TEST_F(GpuFormsTest, ColorSaturation) {
    const Size sizes[] = {{1, 1}, {5, 3}, {128, 64}, {129, 65}, {70, 130}};
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Kept on the heap because the record carries three tables, and reused: every case fills in
    // all of its tables and selectors again.
    auto record = std::make_unique<lumoColorSaturation_t>();
    for (lumoImageFilterType_t type : {LUMO_COLOR_SATURATION_HSL, LUMO_COLOR_SATURATION_HSV})
        for (lumoSurfaceFormat_t format : {LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
            for (int variant = 0; variant < 3; ++variant)
                for (const Size& s : sizes) {
                    // Hue tables in degrees, the others in [0, 1.2]; every operation and a selector
                    // outside the three components.
                    for (int k = 0; k < 3; ++k) {
                        for (float& e : record->lut[k]) e = unit(rng) * (k == 0 ? 360.0f : 1.2f);
                        // Rotates the operations over the components, so in the three variants
                        // each component meets each operation once.
                        record->operation[k] = lumoColorSaturationOperationType_t((k + variant) % 3);
                        // In the last variant the middle selector is 3, outside the valid 0 to 2.
                        // Both forms have to treat it alike.
                        record->channel[k] = lumoColorSaturationChannelType_t(variant == 2 && k == 1 ? 3 : k);
                    }
                    const Forms f = RunBothForms(type, record.get(), nullptr, Samples(format, s, rng()), s.w, s.h);
                    // Words are rounded up once for the whole row here: 3 * 129 = 387 bytes are 97
                    // words. The colour matrix test rounds to groups of four pixels first and
                    // would get 99, so the two formulas are not interchangeable.
                    const dim3 grid = format == LUMO_RGB8 ? dim3(Div(Div(3 * s.w, 4), 96), Div(s.h, 64))
                                                          : dim3(Div(Div(s.w, 2), 32), Div(s.h, 128));
                    ExpectSameBytesAt(f, grid, dim3(32, 16),
                                      Describe(format, s) + (type == LUMO_COLOR_SATURATION_HSL ? " HSL" : " HSV") +
                                          " variant " + std::to_string(variant));
                }
}

// Both filters get their sigma with the transform and not at Create, so the parameters travel
// through the dynamic argument.
TEST_F(GpuFormsTest, GaussianSharpenAndBlur) {
    const Size sizes[] = {{1, 1}, {2, 2}, {3, 1}, {128, 64}, {129, 17}, {130, 100}, {300, 700}};
    std::mt19937 rng(47);
    cudaDeviceProp properties{};
    ASSERT_EQ(cudaGetDeviceProperties(&properties, 0), cudaSuccess);
    // Needed for RGB8 alone, whose number of rows per block depends on the device.
    const unsigned mp = unsigned(properties.multiProcessorCount);
    for (lumoImageFilterType_t type : {LUMO_GAUSSIAN_SHARPEN, LUMO_GAUSSIAN_BLUR})
        for (lumoSurfaceFormat_t format :
             {LUMO_I8, LUMO_I12, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
            for (const Size& s : sizes)
                for (double sigma : {0.7, 2.5}) {
                    lumoGaussianFilter_t g{sigma};
                    const Forms f = RunBothForms(type, nullptr, &g, Samples(format, s, rng()), s.w, s.h);
                    dim3 grid(Div(s.w, 64), Div(s.h, 64));
                    if (format == LUMO_I8) grid = dim3(Div(s.w, 128), Div(s.h, 64));
                    if (format == LUMO_RGB8) {
                        // Blocks of 16 rows shared out over 9 per processor, in integer division.
                        // For 300 x 700 that is 3 * 44 = 132 divided by 9 * mp, at most 14, so the
                        // sizes listed here stay at 16 rows per block.
                        const unsigned work = Div(s.w, 128) * Div(s.h, 16) / (9 * mp);
                        // A work value above 32 takes 64 rows, 17 to 32 takes 32, and 16 or less
                        // takes 16.
                        grid = dim3(Div(s.w, 128), Div(s.h, work > 32 ? 64 : work <= 16 ? 16 : 32));
                    }
                    ExpectSameBytesAt(f, grid, dim3(32, 4),
                                      Describe(format, s) + (type == LUMO_GAUSSIAN_BLUR ? " blur" : " sharpen") +
                                          " sigma " + std::to_string(sigma));
                }
}

// Pattern 0 is run for the deeper formats but left out for I8, where the loop begins at 1.
TEST_F(GpuFormsTest, BadPixelCorrection) {
    const Size sizes[] = {{1, 1}, {2, 3}, {5, 4}, {129, 17}, {130, 70}};
    std::mt19937 rng(53);
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16})
        for (int pattern = format == LUMO_I8 ? 1 : 0; pattern <= 4; ++pattern)
            for (const Size& s : sizes) {
                // A smooth image with hot and dead samples, and stray bits above the depth.
                HostImage in(format, s.w, s.h);
                // Noise of at most a sixteenth of the range on a base of half the range: for I12
                // the samples lie between 2047 and 2302, well away from the planted defects.
                std::uniform_int_distribution<uint32_t> noise(0, MaxOf(format) / 16);
                for (unsigned y = 0; y < s.h; ++y)
                    for (unsigned x = 0; x < s.w; ++x) in.at(x, y) = MaxOf(format) / 2 + noise(rng);
                // Every eleventh sample is replaced, with 0 at even indexes and the maximum at odd
                // ones: 0 is dead, 11 is hot, 22 is dead. A 1 x 1 frame is thus a single dead
                // sample without neighbours.
                for (size_t i = 0; i < in.samples.size(); i += 11) in.samples[i] = i % 2 ? MaxOf(format) : 0;
                // Bit 15 lies above the depth of 10, 12 and 14 bits. In I16 it is part of the
                // value, and an I8 sample does not have it.
                if (format != LUMO_I8 && format != LUMO_I16) in.samples[in.samples.size() / 2] |= 0x8000;
                lumoBayerPattern_t p = lumoBayerPattern_t(pattern);
                const Forms f = RunBothForms(LUMO_BAD_PIXEL_CORRECTION_5X5, &p, nullptr, in, s.w, s.h);
                // A block covers 128 x 16 samples for I8. The deeper formats use 64 columns and 16
                // rows for pattern 0 but 32 for the others, so 130 x 70 gives 3 x 5 or 3 x 3.
                const dim3 grid = format == LUMO_I8 ? dim3(Div(s.w, 128), Div(s.h, 16))
                                                    : dim3(Div(s.w, 64), Div(s.h, pattern == 0 ? 16 : 32));
                ExpectSameBytesAt(f, grid, dim3(32, 8), Describe(format, s) + " pattern " + std::to_string(pattern));
            }
}

TEST_F(GpuFormsTest, Defringe) {
    const Size sizes[] = {{1, 1}, {3, 2}, {300, 200}, {257, 129}, {40, 300}};
    std::mt19937 rng(59);
    // The unusual records are a negative angle, a window of 0 and a hue range of 0. The last two
    // also have a threshold of 0.
    const struct {
        unsigned window;
        float fi, hueRange, threshold;
    } records[] = {{9, 30.0f, 40.0f, 0.02f},
                   {40, -45.0f, 60.0f, 0.01f},
                   {0, 10.0f, 90.0f, 0.0f},
                   {5, 20.0f, 0.0f, 0.0f}};
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (const Size& s : sizes)
            for (const auto& rec : records) {
                // Zeroed first, so the field that is not set below holds zeros and not whatever
                // was on the stack.
                lumoDefringe_t d{};
                d.windowSize = rec.window;
                d.fi = rec.fi;
                d.hueRange = rec.hueRange;
                d.chromaThreshold = rec.threshold;
                const Forms f = RunBothForms(LUMO_DEFRINGE, &d, nullptr, Samples(format, s, rng()), s.w, s.h);
                // The grid of the last launch, with one row of 256 threads for 256 x 128 samples:
                // 40 x 300 gives 1 x 3.
                ExpectSameBytesAt(f, dim3(Div(s.w, 256), Div(s.h, 128)), dim3(256, 1),
                                  Describe(format, s) + " window " + std::to_string(rec.window) + " range " +
                                      std::to_string(rec.hueRange));
            }
}

// The planes keep what a larger frame left there: the GPU form's ring of zeros around a smaller
// frame must be written again.
TEST_F(GpuFormsTest, DefringeAfterALargerFrame) {
    std::mt19937 rng(61);
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
        lumoDefringe_t d{};
        d.windowSize = 9;
        d.fi = 30.0f;
        d.hueRange = 40.0f;
        d.chromaThreshold = 0.02f;
        DeviceSurface src(format, 300, 200);
        // One filter must serve both frame sizes. A fresh one would have new planes with nothing
        // left over from a larger frame.
        Filter filter;
        ASSERT_EQ(filter.Create(LUMO_DEFRINGE, &d, 300, 200, src.get()), LUMO_OK);
        src.Upload(Samples(format, {300, 200}, rng()));
        cudaCpuSetGpuForms(1);
        // The run over the full 300 x 200 only serves to fill the filter's planes, and its output
        // is not looked at.
        EXPECT_EQ(filter.Run(nullptr, 300, 200), LUMO_OK);
        cudaCpuSetGpuForms(0);
        // Smaller than the first frame in both directions, so old values remain just outside its
        // right and lower edges.
        const HostImage small = Samples(format, {257, 129}, rng());
        src.Upload(small);
        ASSERT_EQ(filter.Run(nullptr, 257, 129), LUMO_OK);
        // Copied to the host before the next run writes to the same destination. The source is not
        // uploaded again, so the comparison counts on the transform leaving it unchanged.
        const HostImage fused = Download(filter.destination());
        cudaCpuSetGpuForms(1);
        EXPECT_EQ(filter.Run(nullptr, 257, 129), LUMO_OK);
        cudaCpuSetGpuForms(0);
        EXPECT_EQ(FirstDifference(fused, Download(filter.destination())), "") << ftest::Describe(format);
    }
}

}  // namespace
