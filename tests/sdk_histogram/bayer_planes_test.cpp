// bayer_planes_test.cpp - the Bayer plane splitter and merger: stack layout against a scalar
// reference, split then merge, failures and traces
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "histogram_support.h"
#include "lumo/lumoMergerSplitter.h"
#include "mergerSplitter/BayerPlanes.h"

namespace {

using histotest::Contains;
using histotest::DeviceGuard;
using histotest::InOrder;
using histotest::Surface;
using histotest::TraceFile;

// First stack row of each plane of a mosaic `h` rows high, from the layout's definition.
std::vector<unsigned> PlaneRows(unsigned h) {
    // Planes 0 and 1 hold the even mosaic rows and planes 2 and 3 the odd ones, so with an odd
    // height the first two are one row higher.
    const unsigned ceilH = (h + 1) / 2, floorH = h / 2;
    // Rows that fill a plane up to a multiple of 8. The outer % 8 turns a padding of 8 into 0 when
    // the plane already fits.
    const unsigned padA = (8 - ceilH % 8) % 8, padB = (8 - floorH % 8) % 8;
    // For 7 rows the planes have 4, 4, 3 and 3 rows, padded by 4 and 5, so they start at 0, 8, 16
    // and 24.
    return {0, ceilH + padA, 2 * (ceilH + padA), 2 * (ceilH + padA) + floorH + padB};
}

// The stack ends with the last sample row of plane 3, without padding after it. For 1080 rows each
// plane has 540, padded to 544, and the height is 3 * 544 + 540 = 2172; for 7 rows it is 24 + 3 =
// 27.
TEST(BayerPlanes, StackHeights) {
    EXPECT_EQ(BayerStackHeight(1080), 2172u);
    EXPECT_EQ(BayerStackHeight(7), 27u);
    EXPECT_EQ(BayerStackHeight(2), 25u);  // 8 + 8 + 8 + 1
    EXPECT_EQ(PlaneRows(7), (std::vector<unsigned>{0, 8, 16, 24}));
    // The result, 8589934591, does not fit in 32 bits, so the height has to be computed and
    // returned in 64.
    EXPECT_EQ(BayerStackHeight(0xFFFFFFFFull), 2 * 2147483648ull + 2147483648ull + 2147483647ull);
}

TEST(BayerPlanes, SplitLayoutAndMergeBackForEveryDepth) {
    DeviceGuard guard;
    // An even frame, one odd in both directions, one with a single row in each plane, and one of a
    // single row, where planes 2 and 3 are empty.
    const struct { unsigned w, h; } sizes[] = {{1920, 1080}, {1921, 7}, {6, 2}, {5, 1}};
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (const auto& sz : sizes)
            for (int workers : {1, 4}) {
                // The result must not depend on how the rows are shared out among workers. The
                // guard restores the setting when the test ends, also after a failed assertion.
                cudaCpuSetWorkerCount(workers);
                SCOPED_TRACE(testing::Message()
                             << "format " << f << " " << sz.w << "x" << sz.h << " workers " << workers);
                Surface mosaic(f, sz.w, sz.h);
                mosaic.Fill(sz.w + sz.h, f == LUMO_I8 ? 255 : f == LUMO_I12 ? 4095 : 65535);
                lumoBayerSplitterHandle_t split = nullptr;
                lumoBayerMergerHandle_t merge = nullptr;
                lumoDeviceSurfaceBuffer_t *stack = nullptr, *back = nullptr;
                unsigned pw = 0, ph = 0, dw = 0, dh = 0;
                ASSERT_EQ(lumoBayerSplitterCreate(&split, sz.w, sz.h, &pw, &ph, mosaic.Get(), &stack), LUMO_OK);
                // Planes of even columns have the extra column of an odd width: 1921 samples give
                // 961, of which planes 1 and 3 fill 960.
                EXPECT_EQ(pw, (sz.w + 1) / 2);
                EXPECT_EQ(ph, BayerStackHeight(sz.h));
                // The merger reads straight from the splitter's destination, so it can only be
                // created once the splitter has supplied stack, and the split must run before the
                // merge.
                ASSERT_EQ(lumoBayerMergerCreate(&merge, sz.w, sz.h, stack, &back), LUMO_OK);
                ASSERT_EQ(lumoBayerSplitterSplit(split, sz.w, sz.h, &dw, &dh), LUMO_OK);
                EXPECT_EQ(dw, pw);
                EXPECT_EQ(dh, ph);
                // Every sample at its place in the stack.
                std::vector<unsigned char> bytes(size_t(stack->GetBufferSize()));
                ASSERT_EQ(cudaMemcpy(bytes.data(), stack->GetChannelR(), bytes.size(), cudaMemcpyDeviceToHost),
                          cudaSuccess);
                const std::vector<unsigned> rows = PlaneRows(sz.h);
                const unsigned bps = GetBytesPerChannelFromSurface(f);
                for (unsigned y = 0; y < sz.h; ++y)
                    for (unsigned x = 0; x < sz.w; ++x) {
                        // Row parity picks the pair of planes and column parity the plane within
                        // it.
                        const unsigned plane = (y % 2) * 2 + x % 2;
                        // The sample at x = 3, y = 2 of the 7-row mosaic goes to plane 1, stack
                        // row 8 + 1 = 9, column 1.
                        const size_t at = size_t(rows[plane] + y / 2) * stack->pitch + size_t(x / 2) * bps;
                        unsigned v = bytes[at];
                        // Samples of two bytes are stored low byte first.
                        if (bps == 2) v |= unsigned(bytes[at + 1]) << 8;
                        ASSERT_EQ(v, mosaic.Get(0, x, y)) << x << "," << y;
                    }
                ASSERT_EQ(lumoBayerMergerMerge(merge, sz.w, sz.h), LUMO_OK);
                EXPECT_EQ(back->width, sz.w);
                EXPECT_EQ(back->height, sz.h);
                std::vector<unsigned char> merged(size_t(back->GetBufferSize()));
                ASSERT_EQ(cudaMemcpy(merged.data(), back->GetChannelR(), merged.size(), cudaMemcpyDeviceToHost),
                          cudaSuccess);
                for (unsigned y = 0; y < sz.h; ++y)
                    for (unsigned x = 0; x < sz.w; ++x) {
                        // The merged surface has a pitch of its own, so the rows are addressed one
                        // by one and the bytes between them are not compared.
                        const size_t at = size_t(y) * back->pitch + size_t(x) * bps;
                        unsigned v = merged[at];
                        if (bps == 2) v |= unsigned(merged[at + 1]) << 8;
                        ASSERT_EQ(v, mosaic.Get(0, x, y)) << x << "," << y;
                    }
                EXPECT_EQ(lumoBayerSplitterDestroy(split), LUMO_OK);
                EXPECT_EQ(lumoBayerMergerDestroy(merge), LUMO_OK);
            }
}

// The GPU forms, run in CUDA's execution model at the launchers' configuration (32 x 8 threads over 64
// words of 16 rows), write the bytes the fused passes write, the untouched ones included, and the merge
// gives the mosaic back.
TEST(BayerPlanes, GpuFormsEqualTheFusedPasses) {
    DeviceGuard guard;
    cudaCpuSetWorkerCount(3);
    // Widths and heights just past a block boundary are included: 257 and 129 samples, 33 and 17
    // rows.
    const struct { unsigned w, h; } sizes[] = {{1921, 7}, {6, 2}, {5, 1}, {300, 33}, {257, 40}, {129, 17}};
    // Copies the whole buffer, padding included. It reports a failed copy with EXPECT because
    // ASSERT returns without a value and cannot be used in a function that returns one.
    auto read = [](const lumoDeviceSurfaceBuffer_t* b) {
        std::vector<unsigned char> bytes(size_t(b->GetBufferSize()));
        EXPECT_EQ(cudaMemcpy(bytes.data(), b->GetChannelR(), bytes.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        return bytes;
    };
    // Gives every byte a known value before each pass. Without it the output of the first pass
    // would still be there for the second, and a pass that wrote too little would go unnoticed.
    auto smudge = [](const lumoDeviceSurfaceBuffer_t* b) {
        ASSERT_EQ(cudaMemset(b->GetChannelR(), 0xA5, size_t(b->GetBufferSize())), cudaSuccess);
    };
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_I12, LUMO_I16})
        for (const auto& sz : sizes) {
            SCOPED_TRACE(testing::Message() << "format " << f << " " << sz.w << "x" << sz.h);
            Surface mosaic(f, sz.w, sz.h);
            mosaic.Fill(sz.w * 3 + sz.h, f == LUMO_I8 ? 255 : f == LUMO_I12 ? 4095 : 65535);
            lumoBayerSplitterHandle_t split = nullptr;
            lumoBayerMergerHandle_t merge = nullptr;
            lumoDeviceSurfaceBuffer_t *stack = nullptr, *back = nullptr;
            unsigned pw = 0, ph = 0, dw = 0, dh = 0;
            ASSERT_EQ(lumoBayerSplitterCreate(&split, sz.w, sz.h, &pw, &ph, mosaic.Get(), &stack), LUMO_OK);
            ASSERT_EQ(lumoBayerMergerCreate(&merge, sz.w, sz.h, stack, &back), LUMO_OK);
            std::vector<unsigned char> stacks[2], merged[2];
            // Round 0 is the fused pass and round 1 the GPU form, on the same handles and
            // surfaces.
            for (int gpu = 0; gpu < 2; ++gpu) {
                cudaCpuSetGpuForms(gpu);
                smudge(stack);
                smudge(back);
                ASSERT_EQ(lumoBayerSplitterSplit(split, sz.w, sz.h, &dw, &dh), LUMO_OK);
                stacks[gpu] = read(stack);
                ASSERT_EQ(lumoBayerMergerMerge(merge, sz.w, sz.h), LUMO_OK);
                merged[gpu] = read(back);
            }
            cudaCpuSetGpuForms(0);
            dim3 grid, block;
            // The merge of round 1 was the last kernel started, so this is its configuration.
            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
            EXPECT_EQ(block.x, 32u);
            EXPECT_EQ(block.y, 8u);
            // Blocks cover the full pitch in four-byte words, 64 to a block, and not just the
            // image width.
            EXPECT_EQ(grid.x, (back->pitch / 4 + 63) / 64);
            // 33 rows need (33 + 15) / 16 = 3 blocks.
            EXPECT_EQ(grid.y, (sz.h + 15) / 16);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers.
            EXPECT_TRUE(stacks[1] == stacks[0]);
            EXPECT_TRUE(merged[1] == merged[0]);
            const unsigned bps = GetBytesPerChannelFromSurface(f);
            for (unsigned y = 0; y < sz.h; ++y)
                for (unsigned x = 0; x < sz.w; ++x) {
                    const size_t at = size_t(y) * back->pitch + size_t(x) * bps;
                    // Two equal results could still be wrong together, so the GPU form's output is
                    // also held against the mosaic.
                    const unsigned v = bps == 2 ? merged[1][at] | unsigned(merged[1][at + 1]) << 8 : merged[1][at];
                    ASSERT_EQ(v, mosaic.Get(0, x, y)) << x << "," << y;
                }
            EXPECT_EQ(lumoBayerSplitterDestroy(split), LUMO_OK);
            EXPECT_EQ(lumoBayerMergerDestroy(merge), LUMO_OK);
        }
}

TEST(BayerPlanes, FailureTable) {
    DeviceGuard guard;
    // A mosaic of 64 x 40 needs a stack of 32 x 92 (3 * 24 + 20 rows). smallStack is wide enough
    // but has only 40 rows.
    Surface i12(LUMO_I12, 64, 40), rgb(LUMO_RGB8, 64, 40), big(LUMO_I8, 4096, 100), smallStack(LUMO_I12, 32, 40);
    lumoBayerSplitterHandle_t s = nullptr;
    lumoBayerMergerHandle_t m = nullptr;
    lumoDeviceSurfaceBuffer_t* d = nullptr;
    unsigned pw = 0, ph = 0;
    struct Case {
        const char* what;
        lumoStatus_t got, status;
        const char* message;
    };
    std::vector<Case> cases;
    // Opens the trace just before the call, so the message has to come from that call. A null
    // message means that only the status is compared.
    auto run = [&](const char* what, lumoStatus_t status, const char* message, auto&& call) {
        TraceFile trace;
        const lumoStatus_t got = call();
        const std::vector<std::string> lines = trace.Lines();
        EXPECT_EQ(got, status) << what;
        if (message != nullptr) {
            EXPECT_TRUE(Contains(lines, message)) << what;
        }
    };
    run("splitter of RGB8", LUMO_UNSUPPORTED_SURFACE, nullptr,
        [&] { return lumoBayerSplitterCreate(&s, 64, 40, &pw, &ph, rgb.Get(), &d); });
    // The source is only 64 wide and does not match either, yet the status is the size fault: the
    // component limit is tested first.
    run("splitter wider than 65535", LUMO_INVALID_SIZE, "MaxWidth exceeds max component width",
        [&] { return lumoBayerSplitterCreate(&s, 65536, 40, &pw, &ph, i12.Get(), &d); });
    run("splitter taller than 65535", LUMO_INVALID_SIZE, "MaxHeight exceeds max component height",
        [&] { return lumoBayerSplitterCreate(&s, 64, 65536, &pw, &ph, i12.Get(), &d); });
    run("source narrower than the maxima", LUMO_INVALID_VALUE, "Input width does not match surface width",
        [&] { return lumoBayerSplitterCreate(&s, 66, 40, &pw, &ph, i12.Get(), &d); });
    run("source lower than the maxima", LUMO_INVALID_VALUE, "Input height does not match surface height",
        [&] { return lumoBayerSplitterCreate(&s, 64, 41, &pw, &ph, i12.Get(), &d); });
    run("merger of RGB8", LUMO_UNSUPPORTED_SURFACE, nullptr,
        [&] { return lumoBayerMergerCreate(&m, 64, 40, rgb.Get(), &d); });
    run("merger source too small for its maxima", LUMO_INVALID_SIZE, nullptr,
        [&] { return lumoBayerMergerCreate(&m, 64, 40, smallStack.Get(), &d); });
    // The creations above all failed, and none may have written to its output arguments.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(pw, 0u);

    // A splitter of a smaller maximum on a larger source: split of the larger size fails at the destination.
    i12.SetSize(64, 40);
    // Maxima below the size of the source are accepted; the table above shows that larger ones are
    // not.
    ASSERT_EQ(lumoBayerSplitterCreate(&s, 32, 20, &pw, &ph, i12.Get(), &d), LUMO_OK);
    unsigned dw = 0, dh = 0;
    run("split larger than the maxima", LUMO_INVALID_SIZE, nullptr,
        [&] { return lumoBayerSplitterSplit(s, 64, 40, &dw, &dh); });
    // A split must name exactly the current size of the source; a smaller region is refused as
    // well.
    run("split of another width", LUMO_INVALID_SIZE, "Input width does not match surface width",
        [&] { return lumoBayerSplitterSplit(s, 62, 40, &dw, &dh); });
    run("split of another height", LUMO_INVALID_SIZE, "Input height does not match surface height",
        [&] { return lumoBayerSplitterSplit(s, 64, 38, &dw, &dh); });
    // The failed splits have left the destination size alone.
    EXPECT_EQ(dw, 0u);
    EXPECT_EQ(lumoBayerSplitterDestroy(s), LUMO_OK);

    // A merger of 4096 x 4096 refuses a merge of 4097 x 100 (its source holds such a stack).
    Surface stack4k(LUMO_I8, 2048, unsigned(BayerStackHeight(4096)));
    // The source is 2048 wide and 4 * 2048 = 8192 rows high, just what the maxima need.
    ASSERT_EQ(lumoBayerMergerCreate(&m, 4096, 4096, stack4k.Get(), &d), LUMO_OK);
    run("merge wider than the maximum", LUMO_INVALID_SIZE, "Surface width greater than MaxWidth",
        [&] { return lumoBayerMergerMerge(m, 4097, 100); });
    run("merge taller than the maximum", LUMO_INVALID_SIZE, "Surface height greater than MaxHeight",
        [&] { return lumoBayerMergerMerge(m, 100, 4097); });
    // The source's current rows are too short for the planes of this width.
    stack4k.SetSize(100, 300);
    // Planes of a 4096 wide mosaic have 2048 columns, against the 100 now in a source row.
    run("merge whose planes are wider than the source rows", LUMO_INVALID_SIZE, nullptr,
        [&] { return lumoBayerMergerMerge(m, 4096, 100); });
    // This needs 100 columns and 3 * 56 + 50 = 218 rows, which fit in 100 x 300.
    run("merge within the source", LUMO_OK, nullptr, [&] { return lumoBayerMergerMerge(m, 200, 100); });
    // Memory that does not begin with a valid signature must be turned down as a handle before it
    // is used as a component.
    uint32_t badSignature[4] = {1, 2, 3, 4};
    EXPECT_EQ(lumoBayerMergerMerge(reinterpret_cast<lumoBayerMergerHandle_t>(badSignature), 8, 8), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoBayerSplitterDestroy(nullptr), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoBayerMergerDestroy(m), LUMO_OK);
}

TEST(BayerPlanes, TraceLines) {
    Surface mosaic(LUMO_I8, 16, 8);
    TraceFile trace;
    lumoBayerSplitterHandle_t s = nullptr;
    lumoDeviceSurfaceBuffer_t* d = nullptr;
    unsigned pw = 0, ph = 0, dw = 0, dh = 0;
    ASSERT_EQ(lumoBayerSplitterCreate(&s, 16, 8, &pw, &ph, mosaic.Get(), &d), LUMO_OK);
    ASSERT_EQ(lumoBayerSplitterSplit(s, 16, 8, &dw, &dh), LUMO_OK);
    ASSERT_EQ(lumoBayerSplitterDestroy(s), LUMO_OK);
    // The stack of an 8-row mosaic has 3 * 8 + 4 = 28 rows: planes of 4 rows, the first three
    // padded to 8.
    EXPECT_TRUE(InOrder(trace.Lines(), {"Bayer splitter. Create", "\tmax source width: 16", "\tmax source height: 8",
                                        "\tsource buffer", "\thandle", "\tdestination buffer",
                                        "\tmax destination width: 8", "\tmax destination height: 28", "\tStatus",
                                        "Bayer splitter. Split", "\thandle", "\tsource width: 16", "\tsource height: 8",
                                        "\tsource buffer", "\tdestination width: 8", "\tdestination height: 28",
                                        "\tStatus", "Bayer splitter. Destroy", "Bayer splitter. Destroyed."}));
}

}  // namespace
