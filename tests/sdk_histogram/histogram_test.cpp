// histogram_test.cpp - common, Bayer and parade histograms against a scalar count, the launch
// set-up, the failure table and the traces
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_kernel.h>
#include <cuda_model.h>
#include <cuda_runtime.h>

#include "core/CallFrame.h"
#include "histogram/Histogram.h"
#include "histogram_support.h"
#include "lumo/lumoHistogram.h"

namespace {

using histotest::Contains;
using histotest::DeviceGuard;
using histotest::InOrder;
using histotest::Surface;
using histotest::TraceFile;

unsigned Bits(lumoSurfaceFormat_t f) { return GetBitsPerChannelFromSurface(f); }

// Scalar bin: the value itself for 8 bits, floor(v * bins / 2^bits) otherwise, the last bin above range.
unsigned RefBin(unsigned v, unsigned bins, unsigned bits) {
    // The bin count is not used here, so 8-bit references are correct only with 256 bins.
    if (bits == 8) return v;
    // With 1000 bins of 12 bits, 4095 gives 4095000 / 4096 = 999, the last bin.
    const uint64_t b = uint64_t(v) * bins / (uint64_t(1) << bits);
    // A 12-bit surface stores samples in wider containers, so values above 4095 can occur: 5000
    // with 1536 bins gives 1875 and is counted in bin 1535.
    return b < bins ? unsigned(b) : bins - 1;
}

// Counts one channel after another: bin b of channel c is at c * bins + b. The region must lie
// inside the surface, as nothing is checked here; an empty one gives zeros.
std::vector<unsigned> RefCommon(const Surface& s, lumoSurfaceFormat_t f, unsigned bins, unsigned x0, unsigned y0,
                                unsigned w, unsigned h) {
    std::vector<unsigned> out(size_t(s.Channels()) * bins, 0);
    for (unsigned y = y0; y < y0 + h; ++y)
        for (unsigned x = x0; x < x0 + w; ++x)
            for (unsigned c = 0; c < s.Channels(); ++c) ++out[c * bins + RefBin(s.Get(c, x, y), bins, Bits(f))];
    return out;
}

// Colour of the cell position under a pattern: 0 R, 1 G1 (red row), 2 G2 (blue row), 3 B.
int CellColour(int pattern, unsigned x, unsigned y) {
    // x and y are positions in the image, not in the region. Pattern 1 has R at (0, 0), G1 at (1,
    // 0), G2 at (0, 1) and B at (1, 1); pattern 4 keeps red in the even rows but starts them with
    // G1.
    const bool redRow = pattern == 1 || pattern == 4 ? (y % 2 == 0) : (y % 2 == 1);
    const bool redFirst = pattern == 1 || pattern == 3;  // R in column parity 0 of the red row
    // Blue comes first in its row exactly when red comes second in the other, because the two lie
    // on a diagonal of the cell.
    const bool blueFirst = pattern == 2 || pattern == 4;
    if (redRow) return (x % 2 == (redFirst ? 0u : 1u)) ? 0 : 1;
    return (x % 2 == (blueFirst ? 0u : 1u)) ? 3 : 2;
}

// Three or four groups of bins one after another, in the order of CellColour. Since the colour
// follows from the image position, callers pass the region already moved to an even origin.
std::vector<unsigned> RefBayer(const Surface& s, lumoSurfaceFormat_t f, unsigned bins, bool g1g2, int pattern,
                               unsigned x0, unsigned y0, unsigned w, unsigned h) {
    const unsigned n = g1g2 ? 4 : 3;
    std::vector<unsigned> out(size_t(n) * bins, 0);
    for (unsigned y = y0; y < y0 + h; ++y)
        for (unsigned x = x0; x < x0 + w; ++x) {
            int c = CellColour(pattern, x, y);
            // Without separate greens the groups are R, G, B: colours 1 and 2 both go to group 1,
            // and B moves from 3 to 2.
            if (!g1g2) c = c == 0 ? 0 : c == 3 ? 2 : 1;
            ++out[c * bins + RefBin(s.Get(0, x, y), bins, Bits(f))];
        }
    return out;
}

// Destroys the histogram when the scope ends, also when an ASSERT leaves the test early. A failed
// creation leaves h null and nothing is done. The tests declare it after the source surface, so
// the histogram goes first.
struct Handle {
    lumoHistogramHandle_t h = nullptr;
    ~Handle() {
        if (h != nullptr) lumoHistogramDestroy(h);
    }
};

TEST(HistogramCommon, CountsEqualAScalarCountOverTheRoi) {
    DeviceGuard guard;
    // Bin counts that are no power of two (1000, 1536, 3) exercise the rounding of the bin
    // formula. The 12-bit case with samples up to 5000 also reaches the limit to the last bin.
    struct Case {
        lumoSurfaceFormat_t format;
        unsigned bins, max;
    } cases[] = {{LUMO_I8, 256, 255},    {LUMO_I12, 256, 4095},   {LUMO_I12, 1000, 4095}, {LUMO_I12, 1536, 5000},
                 {LUMO_I16, 256, 65535}, {LUMO_I16, 1536, 65535}, {LUMO_I16, 3, 65535},   {LUMO_RGB8, 256, 255}};
    // The whole image, an inner region, one reaching the right and bottom edges, the last row, the
    // last column, and one of zero width.
    const struct {
        unsigned x, y, w, h;
    } rois[] = {{0, 0, 101, 67}, {3, 5, 40, 20}, {7, 1, 94, 66}, {0, 66, 101, 1}, {100, 0, 1, 67}, {4, 4, 0, 9}};
    for (const Case& c : cases)
        for (int workers : {1, 3}) {
            cudaCpuSetWorkerCount(workers);
            Surface s(c.format, 101, 67);
            s.Fill(c.bins + workers, c.max);
            Handle h;
            ASSERT_EQ(lumoHistogramCreate(&h.h, LUMO_HISTOGRAM_COMMON, nullptr, c.bins, 101, 67, s.Get()), LUMO_OK);
            for (const auto& r : rois) {
                // The filler shows whether the call also writes the bins that nothing falls into;
                // a counter left alone would stay at 0xDEAD.
                std::vector<unsigned> got(size_t(s.Channels()) * c.bins, 0xDEAD);
                ASSERT_EQ(lumoHistogramCalculate(h.h, nullptr, r.x, r.y, r.w, r.h, got.data()), LUMO_OK);
                EXPECT_EQ(got, RefCommon(s, c.format, c.bins, r.x, r.y, r.w, r.h))
                    << "format " << c.format << " bins " << c.bins << " roi " << r.x << "," << r.y << " " << r.w << "x"
                    << r.h;
                // Each pixel counts once in each channel. This check does not rely on the
                // reference, so it would also catch a mistake that RefBin shared with the library.
                for (unsigned ch = 0; ch < s.Channels(); ++ch) {
                    uint64_t sum = 0;
                    for (unsigned b = 0; b < c.bins; ++b) sum += got[ch * c.bins + b];
                    EXPECT_EQ(sum, uint64_t(r.w) * r.h);
                }
            }
        }
}

TEST(HistogramBayer, FourPatternsBothTypesAgainstCellPositions) {
    DeviceGuard guard;
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (int pattern = 1; pattern <= 4; ++pattern)
            for (lumoHistogramType_t type : {LUMO_HISTOGRAM_BAYER, LUMO_HISTOGRAM_BAYER_G1G2}) {
                const unsigned bins = f == LUMO_I8 ? 256 : 1024;
                Surface s(f, 90, 51);
                s.Fill(unsigned(pattern * 7 + type), (1u << Bits(f)) - 1);
                Handle h;
                lumoBayerPattern_t p = lumoBayerPattern_t(pattern);
                ASSERT_EQ(lumoHistogramCreate(&h.h, type, &p, bins, 90, 51, s.Get()), LUMO_OK);
                const bool g1g2 = type == LUMO_HISTOGRAM_BAYER_G1G2;
                // An odd origin moves to the next even column or row and the size drops by one, so
                // the far edge stays: 1 + 10 = 2 + 9. Only whole cells are cut off at the left and
                // top; the right and bottom may end in half a cell.
                const struct {
                    unsigned x, y, w, h;  // asked
                    unsigned ex, ey, ew, eh;  // counted
                } rois[] = {{0, 0, 90, 51, 0, 0, 90, 51},
                            {1, 1, 10, 10, 2, 2, 9, 9},
                            {3, 2, 87, 49, 4, 2, 86, 49},
                            {2, 5, 7, 46, 2, 6, 7, 45},
                            {89, 50, 1, 1, 90, 51, 0, 0}};
                for (const auto& r : rois) {
                    // Three or four groups of bins, depending on whether the greens are counted
                    // apart.
                    std::vector<unsigned> got((g1g2 ? 4 : 3) * bins, 0xDEAD);
                    ASSERT_EQ(lumoHistogramCalculate(h.h, nullptr, r.x, r.y, r.w, r.h, got.data()), LUMO_OK);
                    const std::vector<unsigned> expected = RefBayer(s, f, bins, g1g2, pattern, r.ex, r.ey, r.ew, r.eh);
                    EXPECT_EQ(got, expected)
                        << "format " << f << " pattern " << pattern << " type " << type << " roi " << r.x << "," << r.y;
                    // All groups together count each sample of the moved region once. The 1 x 1
                    // region at column 89 shrinks to width 0, so its call succeeds with all
                    // counters at zero.
                    uint64_t sum = 0;
                    for (unsigned v : got) sum += v;
                    EXPECT_EQ(sum, uint64_t(r.ew) * r.eh);
                }
            }
}

TEST(HistogramParade, GroupsOfColumnsInGroupMajorOrder) {
    Surface s(LUMO_RGB8, 100, 30);
    s.Fill(5, 255);
    Handle h;
    // The step at creation, with the maximum width, fixes the room for counters: 100 / 10 = 10
    // groups of 3 x 256.
    unsigned step = 10;
    ASSERT_EQ(lumoHistogramCreate(&h.h, LUMO_HISTOGRAM_PARADE, &step, 256, 100, 30, s.Get()), LUMO_OK);
    // Each entry is x, y, width, height and step.
    for (const auto& roi : {std::vector<unsigned>{0, 0, 95, 30, 10}, std::vector<unsigned>{3, 4, 100 - 3, 26, 7},
                            std::vector<unsigned>{0, 0, 100, 30, 1000}}) {
        unsigned stepNow = roi[4];
        // A last group of fewer columns still counts as a group: 95 columns at step 10 make 10
        // groups, the last of 5 columns. A step wider than the region makes one.
        const unsigned groups = (roi[2] + stepNow - 1) / stepNow;
        std::vector<unsigned> got(3 * groups * 256, 0xDEAD), expected(got.size(), 0);
        // Regions that need more than the 10 groups provided for are passed over without a call;
        // 97 columns at step 7 would make 14.
        if (3u * groups * 256 > 3u * 10 * 256) continue;
        ASSERT_EQ(lumoHistogramCalculate(h.h, &stepNow, roi[0], roi[1], roi[2], roi[3], got.data()), LUMO_OK);
        // The group changes slowest, then the channel, then the value. At step 10, column 23 of
        // the region is in group 2, so its channel 1 counters start at (2 * 3 + 1) * 256 = 1792.
        for (unsigned y = roi[1]; y < roi[1] + roi[3]; ++y)
            for (unsigned x = roi[0]; x < roi[0] + roi[2]; ++x)
                for (unsigned c = 0; c < 3; ++c) ++expected[((x - roi[0]) / stepNow * 3 + c) * 256 + s.Get(c, x, y)];
        EXPECT_EQ(got, expected) << "step " << stepNow;
    }
    // The step given last stays in force: 7 still, 15 groups.
    std::vector<unsigned> got(3 * 15 * 256);
    EXPECT_EQ(lumoHistogramCalculate(h.h, nullptr, 0, 0, 100, 30, got.data()), LUMO_OK);
    // Step 5 needs 3 x 19 x 256 counters of an area sized for 3 x 10 x 256.
    unsigned five = 5;
    EXPECT_EQ(lumoHistogramCalculate(h.h, &five, 0, 0, 95, 30, got.data()), LUMO_INTERNAL_ERROR);
    // The number of groups is a division by the step, so zero has to be turned down as a bad value
    // before that.
    unsigned zero = 0;
    EXPECT_EQ(lumoHistogramCalculate(h.h, &zero, 0, 0, 95, 30, got.data()), LUMO_INVALID_VALUE);
}

TEST(HistogramSetUp, KernelParametersFollowTheDevice) {
    DeviceGuard guard;
    cudaCpuSetWorkerCount(2);  // 2 "SMs" of 2048 threads: B = 4 * 2 * 16 = 128
    struct Case {
        unsigned w, h;
        unsigned gx, gy;
    } cases[] = {
        {640, 480, 8, 16},  // x = 160 * 128 / 480 = 42, sqrt 6, next power 8
        {2448, 2048, 16, 8},  // x = 612 * 128 / 2048 = 38, sqrt 6 -> 8 ... see below
        {3, 100, 1, 128},  // narrower than 4 pixels: x = 0, at least one block
        {64, 0, 1, 128},  // height 0
    };
    // Replaces the grid given in the table for the second case: 612 * 128 / 2048 = 38, its root 6,
    // the next power of two 8, and then (128 + 7) / 8 = 16 rows of blocks.
    cases[1].gx = NextPow2(unsigned(std::sqrt(double(612u * 128u / 2048u))));
    cases[1].gy = (128 + cases[1].gx - 1) / cases[1].gx;
    for (const Case& c : cases) {
        // A surface of zero rows is allocated with one and then set to its current size. The
        // expected grid for 64 x 0 is therefore that of an empty image, not of the one-row
        // maximum, where 16 * 128 / 1 = 2048 would lead to 64.
        Surface s(LUMO_RGB8, std::max(c.w, 1u), std::max(c.h, 1u));
        s.SetSize(c.w, c.h);
        Handle h;
        ASSERT_EQ(lumoHistogramCreate(&h.h, LUMO_HISTOGRAM_COMMON, nullptr, 256, std::max(c.w, 1u), std::max(c.h, 1u),
                                      s.Get()),
                  LUMO_OK);
        // Looks behind the opaque handle at the component itself. The cast holds only for a handle
        // that lumoHistogramCreate has returned.
        auto* component = reinterpret_cast<ComponentHandle<HistogramBase>*>(h.h)->component;
        const kernelParams_t& p = component->GetKernelParams();
        EXPECT_EQ(p.gridX, c.gx) << c.w;
        EXPECT_EQ(p.gridY, c.gy) << c.w;
        // Each block keeps one partial histogram per channel: 3 * 8 * 16 = 384 for 640 x 480.
        EXPECT_EQ(p.partialCount, 3 * c.gx * c.gy);
        EXPECT_EQ(p.shared, 12u * 257);
        // 256 bins in each partial histogram, so 384 of them hold 98304 counters.
        EXPECT_EQ(component->GetPartialCounters(), 256ull * p.partialCount);
        size_t size = 0;
        ASSERT_EQ(lumoHistogramGetAllocatedGpuMemorySize(h.h, &size), LUMO_OK);
        // The counters of the three channels, 3072 bytes, plus the partial ones rounded up to a
        // multiple of 128. For 640 x 480 that is 3072 + 393216 = 396288.
        EXPECT_EQ(size, 3 * 256 * 4 + (256ull * p.partialCount * 4 + 127) / 128 * 128);
    }
    // Zero stays zero and a power of two is returned as it is. The minimum of one block, which the
    // narrow and the empty image above rely on, must therefore come from the caller.
    EXPECT_EQ(NextPow2(0), 0u);
    EXPECT_EQ(NextPow2(1), 1u);
    EXPECT_EQ(NextPow2(5), 8u);
    EXPECT_EQ(NextPow2(64), 64u);
    const kernelParams_t gray = CommonKernelParams(1, 300, 10, 10, 1, 2048);
    EXPECT_EQ(gray.partialCount, 240u);
    // 32 bytes a bin, so 300 bins take 9600 bytes of shared memory for each block.
    EXPECT_EQ(gray.shared, 32u * 300);
    // With one channel the merge starts one block per bin.
    EXPECT_EQ(gray.mergeGridX, 300u);
    EXPECT_EQ(BayerKernelParams(LUMO_HISTOGRAM_BAYER_G1G2, 256).partialCount, 1024u);
    EXPECT_EQ(BayerKernelParams(LUMO_HISTOGRAM_BAYER, 1024).shared, 12u * 1024);
    // Blocks are 32 columns wide, so 100 columns need 4.
    EXPECT_EQ(ParadeKernelParams(256, 100).gridX, 4u);
}

TEST(HistogramSetUp, LaunchAskingMoreSharedMemoryThanABlockGetsFails) {
    DeviceGuard guard;
    // Does nothing when run, so the outcome of the launches depends on their configuration alone.
    struct Nothing {
        void operator()(dim3) const {}
    };
    // 49152 bytes are 48 KiB, the most a block may ask for; the limit itself is still allowed and
    // one byte more is not.
    EXPECT_EQ(cudacpu::launchBlocks(dim3(2, 1, 1), dim3(32, 1, 1), 49152, cudaStreamPerThread, Nothing{}), cudaSuccess);
    EXPECT_EQ(cudacpu::launchBlocks(dim3(2, 1, 1), dim3(32, 1, 1), 49153, cudaStreamPerThread, Nothing{}),
              cudaErrorInvalidValue);
    // A refused launch also leaves its code as the last error. Reading it clears it, so the second
    // call gives success.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(HistogramFailures, Table) {
    DeviceGuard guard;
    Surface i8(LUMO_I8, 64, 32), i12(LUMO_I12, 64, 32), rgb(LUMO_RGB8, 64, 32), i10(LUMO_I10, 64, 32);
    i12.Fill(1, 4095);
    lumoBayerPattern_t rggb = LUMO_BAYER_RGGB, none = LUMO_BAYER_NONE, five = lumoBayerPattern_t(5);
    unsigned zeroStep = 0;
    // Room for the largest result asked for here, so that a call that wrongly succeeds still
    // writes inside the buffer.
    std::vector<unsigned> out(4 * 4096 * 10);
    // A row gives the arguments of one creation, the status it must return and, if message is not
    // null, a line it must leave in the trace. Apart from its fault a row is otherwise valid, so
    // the status points to that one test.
    struct CreateCase {
        const char* what;
        lumoHistogramType_t type;
        void* parameters;
        unsigned bins, maxWidth, maxHeight;
        lumoDeviceSurfaceBuffer_t* src;
        lumoStatus_t status;
        const char* message;
    } creates[] = {
        {"type 4", lumoHistogramType_t(4), nullptr, 256, 64, 32, i8.Get(), LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"common of I10", LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 32, i10.Get(), LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"Bayer of RGB8", LUMO_HISTOGRAM_BAYER, &rggb, 256, 64, 32, rgb.Get(), LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"parade of I8", LUMO_HISTOGRAM_PARADE, nullptr, 256, 64, 32, i8.Get(), LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"null source", LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 32, nullptr, LUMO_INVALID_VALUE, nullptr},
        {"Bayer without parameters", LUMO_HISTOGRAM_BAYER, nullptr, 256, 64, 32, i8.Get(), LUMO_INVALID_VALUE,
         "Static Parameters have not to be NULL"},
        {"Bayer pattern 0", LUMO_HISTOGRAM_BAYER_G1G2, &none, 256, 64, 32, i8.Get(), LUMO_INVALID_FORMAT,
         "Wrong bayer pattern"},
        {"4097 bins of I12", LUMO_HISTOGRAM_COMMON, nullptr, 4097, 64, 32, i12.Get(), LUMO_INVALID_SIZE,
         "Incorrect number of bins was provided for histogram calculation of 12-bit image."},
        {"0 bins", LUMO_HISTOGRAM_COMMON, nullptr, 0, 64, 32, i12.Get(), LUMO_INVALID_SIZE,
         "Incorrect number of bins was provided for histogram calculation of 12-bit image."},
        {"257 bins of I8", LUMO_HISTOGRAM_COMMON, nullptr, 257, 64, 32, i8.Get(), LUMO_INVALID_SIZE,
         "Incorrect number of bins was provided for histogram calculation of 8-bit image."},
        {"max width above 65535", LUMO_HISTOGRAM_COMMON, nullptr, 256, 65536, 32, i8.Get(), LUMO_INVALID_SIZE,
         "MaxWidth exceeds max component width"},
        {"max height above 65535", LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 70000, i8.Get(), LUMO_INVALID_SIZE,
         "MaxHeight exceeds max component height"},
        {"max width not the source's", LUMO_HISTOGRAM_COMMON, nullptr, 256, 63, 32, i8.Get(), LUMO_INVALID_VALUE,
         "Input width does not match surface width"},
        {"max height not the source's", LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 33, i8.Get(), LUMO_INVALID_VALUE,
         "Input height does not match surface height"},
        {"parade step 0", LUMO_HISTOGRAM_PARADE, &zeroStep, 256, 64, 32, rgb.Get(), LUMO_INVALID_VALUE, nullptr},
    };
    // A new trace and a new handle for each row keep the message of one row from satisfying the
    // next, and show that a failed creation leaves the handle null.
    for (const CreateCase& c : creates) {
        TraceFile trace;
        lumoHistogramHandle_t h = nullptr;
        EXPECT_EQ(lumoHistogramCreate(&h, c.type, c.parameters, c.bins, c.maxWidth, c.maxHeight, c.src), c.status)
            << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(trace.Lines(), c.message)) << c.what;
        }
    }
    EXPECT_EQ(lumoHistogramCreate(nullptr, LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 32, i8.Get()), LUMO_INVALID_VALUE);

    // Faults found only when calculating. Creation accepts 128 bins for 8-bit samples, although
    // values used directly as bins need 256, and it accepts pattern 5 while refusing pattern 0.
    Handle i8Half, bayer5, common;
    ASSERT_EQ(lumoHistogramCreate(&i8Half.h, LUMO_HISTOGRAM_COMMON, nullptr, 128, 64, 32, i8.Get()), LUMO_OK);
    ASSERT_EQ(lumoHistogramCreate(&bayer5.h, LUMO_HISTOGRAM_BAYER, &five, 256, 64, 32, i8.Get()), LUMO_OK);
    ASSERT_EQ(lumoHistogramCreate(&common.h, LUMO_HISTOGRAM_COMMON, nullptr, 256, 64, 32, i12.Get()), LUMO_OK);
    // Stands for a handle whose signature does not match. Calculation and destruction must both
    // recognise it.
    uint32_t badSignature[4] = {1, 2, 3, 4};
    auto* bad = reinterpret_cast<lumoHistogramHandle_t>(badSignature);
    // got is filled while the array is being initialised, so the calls run in the order of the
    // rows before any result is compared. A width of 0xFFFFFFFF at column 10 would add up to 9 in
    // 32 bits and seem to fit, so the bound has to be tested without that sum.
    struct CalcCase {
        const char* what;
        lumoStatus_t got, status;
    } calcs[] = {
        {"I8 with 128 bins", lumoHistogramCalculate(i8Half.h, nullptr, 0, 0, 64, 32, out.data()), LUMO_INVALID_SIZE},
        {"pattern 5", lumoHistogramCalculate(bayer5.h, nullptr, 0, 0, 64, 32, out.data()), LUMO_INTERNAL_ERROR},
        {"zero-width Bayer ROI at an odd column", lumoHistogramCalculate(bayer5.h, nullptr, 3, 0, 0, 4, out.data()),
         LUMO_INVALID_SIZE},
        {"ROI to the right edge", lumoHistogramCalculate(common.h, nullptr, 10, 0, 54, 32, out.data()), LUMO_OK},
        {"one column more", lumoHistogramCalculate(common.h, nullptr, 10, 0, 55, 32, out.data()), LUMO_INVALID_SIZE},
        {"width that would wrap", lumoHistogramCalculate(common.h, nullptr, 10, 0, 0xFFFFFFFFu, 32, out.data()),
         LUMO_INVALID_SIZE},
        {"origin beyond the image", lumoHistogramCalculate(common.h, nullptr, 65, 0, 0, 32, out.data()),
         LUMO_INVALID_SIZE},
        {"one row more", lumoHistogramCalculate(common.h, nullptr, 0, 1, 64, 32, out.data()), LUMO_INVALID_SIZE},
        {"null result", lumoHistogramCalculate(common.h, nullptr, 0, 0, 64, 32, nullptr), LUMO_INVALID_VALUE},
        {"null handle", lumoHistogramCalculate(nullptr, nullptr, 0, 0, 64, 32, out.data()), LUMO_INVALID_HANDLE},
        {"wrong signature", lumoHistogramCalculate(bad, nullptr, 0, 0, 64, 32, out.data()), LUMO_INVALID_HANDLE},
        {"other source of another format", lumoHistogramChangeSrcBuffer(common.h, i8.Get()), LUMO_UNSUPPORTED_SURFACE},
        {"destroy with a wrong signature", lumoHistogramDestroy(bad), LUMO_INVALID_HANDLE},
    };
    for (const CalcCase& c : calcs) EXPECT_EQ(c.got, c.status) << c.what;
    // An empty region counts nothing.
    std::fill(out.begin(), out.end(), 7u);
    // An origin just past the last column and row is allowed if the region is empty, whereas
    // column 65 above is not.
    ASSERT_EQ(lumoHistogramCalculate(common.h, nullptr, 64, 32, 0, 0, out.data()), LUMO_OK);
    // The counters held 7 before the call, so zeros show that an empty region still writes its
    // result.
    for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(out[b], 0u);
    // Failures of the clearing and of the copy back are execution failures.
    cudaCpuFailNextMemcpy();
    // Only one copy is made to fail. The same call succeeds right after it, so the fault must not
    // stay with the handle.
    EXPECT_EQ(lumoHistogramCalculate(common.h, nullptr, 0, 0, 64, 32, out.data()), LUMO_EXECUTION_FAILURE);
    EXPECT_EQ(lumoHistogramCalculate(common.h, nullptr, 0, 0, 64, 32, out.data()), LUMO_OK);
}

// The bin counts a thread block's 48 KiB of shared memory serves: the last one of each kind is created and counts as
// the scalar count does; one more is refused at creation with the status every calculation would give (32 bytes a
// bin for the common 12/16-bit kernel, 12 for Bayer type 1, 16 for type 2). Counts above 2^bits stay a size fault.
TEST(HistogramFailures, BinCountLimitsOfTheSharedMemory) {
    DeviceGuard guard;
    // 49152 bytes divided by 32, 12 and 16 give the limits 1536, 4096 and 3072. For 12-bit Bayer
    // type 1 the limit equals 2^12, so 4097 bins break both rules and the size fault is the one
    // reported; with 16 bits the same count is a shared memory fault.
    struct Case {
        lumoHistogramType_t type;
        lumoSurfaceFormat_t format;
        unsigned bins;
        lumoStatus_t status;
    } cases[] = {
        {LUMO_HISTOGRAM_COMMON, LUMO_I12, 1536, LUMO_OK},
        {LUMO_HISTOGRAM_COMMON, LUMO_I12, 1537, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_COMMON, LUMO_I12, 4096, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_COMMON, LUMO_I16, 1536, LUMO_OK},
        {LUMO_HISTOGRAM_COMMON, LUMO_I16, 1537, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_COMMON, LUMO_I16, 65536, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_COMMON, LUMO_RGB8, 256, LUMO_OK},
        {LUMO_HISTOGRAM_BAYER, LUMO_I12, 4096, LUMO_OK},
        {LUMO_HISTOGRAM_BAYER, LUMO_I12, 4097, LUMO_INVALID_SIZE},
        {LUMO_HISTOGRAM_BAYER, LUMO_I16, 4096, LUMO_OK},
        {LUMO_HISTOGRAM_BAYER, LUMO_I16, 4097, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I12, 3072, LUMO_OK},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I12, 3073, LUMO_INTERNAL_ERROR},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I16, 3072, LUMO_OK},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I16, 3073, LUMO_INTERNAL_ERROR},
    };
    const unsigned w = 48, h = 20;
    lumoBayerPattern_t pattern = LUMO_BAYER_GRBG;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " format " + std::to_string(c.format) + " bins " +
                     std::to_string(c.bins));
        Surface s(c.format, w, h);
        // Samples cover the full range of the format, so the upper bins are in use as well.
        s.Fill(c.bins, (1u << Bits(c.format)) - 1);
        TraceFile trace;
        Handle handle;
        const bool bayer = c.type != LUMO_HISTOGRAM_COMMON;
        ASSERT_EQ(lumoHistogramCreate(&handle.h, c.type, bayer ? &pattern : nullptr, c.bins, w, h, s.Get()), c.status);
        if (c.status == LUMO_INTERNAL_ERROR) {
            EXPECT_EQ(handle.h, nullptr);
            // The message names the exact need: 1537 bins of the common kind take 1537 * 32 =
            // 49184 bytes.
            const unsigned perBin = c.type == LUMO_HISTOGRAM_COMMON ? 32 : c.type == LUMO_HISTOGRAM_BAYER ? 12 : 16;
            EXPECT_TRUE(Contains(trace.Lines(), std::to_string(c.bins) + " bins need " +
                                                    std::to_string(perBin * c.bins) +
                                                    " bytes of shared memory per block, more than the 49152"));
        }
        if (c.status != LUMO_OK) continue;
        const bool g1g2 = c.type == LUMO_HISTOGRAM_BAYER_G1G2;
        // Sized for three channels even where the common histogram has one.
        std::vector<unsigned> got(size_t(g1g2 ? 4 : 3) * c.bins, 0xDEAD);
        ASSERT_EQ(lumoHistogramCalculate(handle.h, nullptr, 0, 0, w, h, got.data()), LUMO_OK);
        const std::vector<unsigned> expected = bayer ? RefBayer(s, c.format, c.bins, g1g2, pattern, 0, 0, w, h)
                                                     : RefCommon(s, c.format, c.bins, 0, 0, w, h);
        // Drops the part that a one-channel histogram does not write, which would still hold the
        // filler.
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
    }
}

TEST(HistogramFailures, SamplesAboveTheRangeCountIntoTheLastBin) {
    Surface s(LUMO_I12, 4, 1);
    // 4095 * 16 / 4096 is 15 by itself. The next two samples would give bins 16 and 255 and are
    // held at 15, which makes three there, and the zero goes to bin 0.
    s.Set(0, 0, 0, 4095);
    s.Set(0, 1, 0, 4096);
    s.Set(0, 2, 0, 65535);
    s.Set(0, 3, 0, 0);
    // Set changes the samples on the host; the histogram reads the device, so they have to be
    // copied over first.
    s.Upload();
    Handle h;
    ASSERT_EQ(lumoHistogramCreate(&h.h, LUMO_HISTOGRAM_COMMON, nullptr, 16, 4, 1, s.Get()), LUMO_OK);
    std::vector<unsigned> got(16);
    ASSERT_EQ(lumoHistogramCalculate(h.h, nullptr, 0, 0, 4, 1, got.data()), LUMO_OK);
    EXPECT_EQ(got[15], 3u);
    EXPECT_EQ(got[0], 1u);
}

TEST(HistogramTrace, LinesOfTheCallsAndADestroyThatWaitsForTheNextFlush) {
    Surface s(LUMO_I8, 16, 8);
    TraceFile trace;
    lumoHistogramHandle_t h = nullptr;
    ASSERT_EQ(lumoHistogramCreate(&h, LUMO_HISTOGRAM_COMMON, nullptr, 256, 16, 8, s.Get()), LUMO_OK);
    std::vector<unsigned> out(256);
    // Four different numbers, so that each traced value can belong to one argument only.
    ASSERT_EQ(lumoHistogramCalculate(h, nullptr, 1, 2, 3, 4, out.data()), LUMO_OK);
    ASSERT_EQ(lumoHistogramDestroy(h), LUMO_OK);
    // The lines of the destruction are held back at this point, and the creation that follows
    // brings them out.
    EXPECT_FALSE(Contains(trace.Peek(), "Histogram. Destroy"));
    lumoHistogramHandle_t other = nullptr;
    ASSERT_EQ(lumoHistogramCreate(&other, LUMO_HISTOGRAM_COMMON, nullptr, 256, 16, 8, s.Get()), LUMO_OK);
    const std::vector<std::string> lines = trace.Peek();
    // The list ends with the second creation, so the lines of the destruction must come before
    // those of the call that flushed them.
    EXPECT_TRUE(InOrder(lines, {"Histogram. Create",     "\thistogram type", "\thistogram parameters",
                                "\tbin count ",          "\tmax width",      "\tmax height",
                                "\tsource buffer",       "\thandle",         "\tStatus",
                                "Histogram. Calculate",  "\thandle",         "\tHistogram parameters",
                                "\troiLeftTopX: 1",      "\troiLeftTopY: 2", "\troiWidth: 3",
                                "\troiHeight: 4",        "\tStatus",         "Histogram. Destroy",
                                "Histogram. Destroyed.", "Histogram. Create"}));
    ASSERT_EQ(lumoHistogramDestroy(other), LUMO_OK);
}

}  // namespace

// Serves only as a marker: it is launched before the calculation, and finding it as the last
// launch would mean that the GPU form started no kernel.
__global__ void NoKernel() {}

// The GPU forms, run in CUDA's execution model at the component's launch set-up (per-block histograms in
// shared memory, then the merge), count what the fused passes count, byte for byte, and what a scalar
// count gives; the last launch is the merge (or the parade) at its configuration.
TEST(HistogramGpuForm, EqualsTheFusedPassAndTheScalarCount) {
    DeviceGuard guard;
    cudaCpuSetWorkerCount(3);
    struct Roi {
        unsigned x, y, w, h;
    };
    // Regions are chosen for the edges of the kernels: samples before the first whole word, fewer
    // rows than blocks, no rows at all, odd Bayer origins, and bin counts at the limit of the
    // shared memory.
    struct Case {
        lumoHistogramType_t type;
        lumoSurfaceFormat_t format;
        unsigned bins;
        unsigned param;  // Bayer pattern or parade step
        unsigned w, h;
        Roi roi;
    } cases[] = {
        {LUMO_HISTOGRAM_COMMON, LUMO_I8, 256, 0, 101, 67, {0, 0, 101, 67}},
        {LUMO_HISTOGRAM_COMMON, LUMO_I8, 256, 0, 101, 67, {5, 3, 94, 60}},  // 3 samples before a word
        {LUMO_HISTOGRAM_COMMON, LUMO_I8, 256, 0, 101, 67, {4, 1, 2, 9}},  // narrower than its lead
        {LUMO_HISTOGRAM_COMMON, LUMO_I8, 256, 0, 300, 3, {1, 0, 299, 3}},  // fewer rows than blocks
        {LUMO_HISTOGRAM_COMMON, LUMO_I12, 1000, 0, 101, 67, {3, 5, 40, 20}},
        {LUMO_HISTOGRAM_COMMON, LUMO_I12, 1536, 0, 64, 40, {0, 0, 64, 40}},
        {LUMO_HISTOGRAM_COMMON, LUMO_I16, 256, 0, 101, 67, {7, 1, 94, 66}},
        {LUMO_HISTOGRAM_COMMON, LUMO_I16, 3, 0, 33, 17, {1, 1, 32, 16}},
        {LUMO_HISTOGRAM_COMMON, LUMO_RGB8, 256, 0, 101, 67, {0, 0, 101, 67}},
        {LUMO_HISTOGRAM_COMMON, LUMO_RGB8, 256, 0, 101, 67, {3, 5, 40, 0}},
        {LUMO_HISTOGRAM_BAYER, LUMO_I8, 256, 1, 90, 51, {1, 1, 88, 49}},
        {LUMO_HISTOGRAM_BAYER, LUMO_I12, 1024, 2, 90, 51, {0, 0, 90, 51}},
        {LUMO_HISTOGRAM_BAYER, LUMO_I16, 4096, 3, 48, 20, {2, 3, 45, 17}},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I8, 256, 4, 90, 51, {3, 2, 87, 49}},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I12, 3072, 1, 48, 20, {0, 0, 48, 20}},
        {LUMO_HISTOGRAM_BAYER_G1G2, LUMO_I16, 700, 2, 90, 51, {1, 0, 89, 51}},
        {LUMO_HISTOGRAM_PARADE, LUMO_RGB8, 256, 1, 100, 30, {0, 0, 100, 30}},
        {LUMO_HISTOGRAM_PARADE, LUMO_RGB8, 256, 7, 100, 30, {3, 4, 97, 26}},
        {LUMO_HISTOGRAM_PARADE, LUMO_RGB8, 256, 1000, 100, 30, {0, 0, 100, 30}},
        {LUMO_HISTOGRAM_PARADE, LUMO_RGB8, 256, 3, 700, 9, {1, 2, 699, 7}},  // more groups than a pass holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " format " + std::to_string(c.format) + " bins " +
                     std::to_string(c.bins) + " param " + std::to_string(c.param) + " roi " + std::to_string(c.roi.x) +
                     "," + std::to_string(c.roi.y) + " " + std::to_string(c.roi.w) + "x" + std::to_string(c.roi.h));
        Surface s(c.format, c.w, c.h);
        s.Fill(c.bins + c.param + c.roi.x, (1u << Bits(c.format)) - 1);
        Handle h;
        // One number serves as Bayer pattern or as parade step, according to the type; the common
        // histogram gets null instead.
        unsigned param = c.param;
        const bool bayer = c.type == LUMO_HISTOGRAM_BAYER || c.type == LUMO_HISTOGRAM_BAYER_G1G2;
        ASSERT_EQ(lumoHistogramCreate(&h.h, c.type, c.type == LUMO_HISTOGRAM_COMMON ? nullptr : &param, c.bins, c.w,
                                      c.h, s.Get()),
                  LUMO_OK);
        std::vector<unsigned> expected;
        const bool g1g2 = c.type == LUMO_HISTOGRAM_BAYER_G1G2;
        if (c.type == LUMO_HISTOGRAM_COMMON) {
            expected = RefCommon(s, c.format, c.bins, c.roi.x, c.roi.y, c.roi.w, c.roi.h);
        } else if (bayer) {
            // The library starts at the next even column and row, so the reference does too: 3, 2,
            // 87 x 49 becomes 4, 2, 86 x 49.
            const unsigned ex = c.roi.x + (c.roi.x & 1), ey = c.roi.y + (c.roi.y & 1);
            const unsigned ew = c.roi.w - (c.roi.x & 1), eh = c.roi.h - (c.roi.y & 1);
            expected = RefBayer(s, c.format, c.bins, g1g2, int(c.param), ex, ey, ew, eh);
        } else {
            // Rounded up to whole groups: 699 columns at step 3 make 233 groups of 3 x 256
            // counters, and at step 1000 there is just one.
            expected.assign(size_t(3) * ((c.roi.w + c.param - 1) / c.param) * 256, 0);
            for (unsigned y = c.roi.y; y < c.roi.y + c.roi.h; ++y)
                for (unsigned x = c.roi.x; x < c.roi.x + c.roi.w; ++x)
                    for (unsigned ch = 0; ch < 3; ++ch)
                        ++expected[((x - c.roi.x) / c.param * 3 + ch) * 256 + s.Get(ch, x, y)];
        }
        // Two different fillers, so a counter that neither pass writes makes the results differ
        // instead of agreeing by accident.
        std::vector<unsigned> fused(expected.size(), 0xDEAD), gpu(expected.size(), 0xBEEF);
        ASSERT_EQ(lumoHistogramCalculate(h.h, nullptr, c.roi.x, c.roi.y, c.roi.w, c.roi.h, fused.data()), LUMO_OK);
        // A launch of our own first, so that the last launch below is the calculation's.
        ASSERT_EQ(cudacpu::launchKernel(&NoKernel, dim3(1, 1, 1), dim3(1, 1, 1), 0, cudaStreamPerThread), cudaSuccess);
        cudaCpuSetGpuForms(1);
        // The status is kept and tested after the switch is back at 0, because a failing ASSERT
        // leaves the test at once.
        const lumoStatus_t status =
            lumoHistogramCalculate(h.h, nullptr, c.roi.x, c.roi.y, c.roi.w, c.roi.h, gpu.data());
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(status, LUMO_OK);
        EXPECT_EQ(gpu, fused);
        EXPECT_EQ(gpu, expected);
        const void* kernel = nullptr;
        dim3 grid, block;
        size_t shared = 0;
        ASSERT_EQ(cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared), cudaSuccess);
        // Counters the merge has to sum for the kinds with several channels, three for RGB and
        // Bayer, four with separate greens.
        const unsigned counters = bayer ? (g1g2 ? 4 : 3) * c.bins : 3 * c.bins;
        const bool oneChannel = c.type == LUMO_HISTOGRAM_COMMON && c.format != LUMO_RGB8;
        // Holds for the region without rows as well: the merge still runs and delivers the zeros.
        EXPECT_NE(kernel, reinterpret_cast<const void*>(&NoKernel));
        if (c.type == LUMO_HISTOGRAM_PARADE) {
            // The parade has no merge after it, so its own kernel is the last one: a block for
            // every 32 columns, 22 for a width of 700.
            EXPECT_EQ(grid.x, (c.w + 31) / 32);
            EXPECT_EQ(block.x * block.y, 1024u);
            EXPECT_EQ(shared, 128u * c.bins);
        } else if (oneChannel) {
            // The merge of one channel gives each bin a block of 256 threads that sums its partial
            // counts, with 1024 bytes of shared memory.
            EXPECT_EQ(grid.x, c.bins);
            EXPECT_EQ(block.x, 256u);
            EXPECT_EQ(shared, 1024u);
        } else {
            // With several channels a block sums 128 counters, one per thread: 768 for RGB need 6
            // blocks, and 4 * 700 = 2800 need 22.
            EXPECT_EQ(grid.x, (counters + 127) / 128);
            EXPECT_EQ(block.x, 128u);
            EXPECT_EQ(shared, 0u);
        }
        // Each of these last kernels is launched as a single row of blocks.
        EXPECT_EQ(grid.y, 1u);
    }
}
