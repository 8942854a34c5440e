// SimplePipelineTest.cpp - the simple pipeline's stage list, sizes, exact values on a flat frame,
// caller buffers attached back to the host on every path, and its statuses
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "lumoSDK.h"

namespace {

struct Stages {
    unsigned char wide = 0;
    lumoRawImportCreateParam_t s1{static_cast<lumoRawFormat_t>(0), &wide};
    lumoImageFilterCreate_t s2{LUMO_LUT_12_12, nullptr};
    lumoImageFilterCreate_t s3{static_cast<lumoImageFilterType_t>(34), nullptr};
    lumoDebayerCreateParam_t s4{static_cast<lumoDebayerType_t>(1)};
    lumoImageFilterCreate_t s5{static_cast<lumoImageFilterType_t>(33), nullptr};
    lumoImageFilterCreate_t s6{LUMO_LUT_12_8, nullptr};
    lumoSDIExportToCreateParam_t s7{static_cast<lumoSDIFormat_t>(4), nullptr};
    lumoPipelineParam_t list[7];
    Stages() {
        list[0] = {static_cast<lumoComponentType_t>(1), &s1, 16};
        list[1] = {static_cast<lumoComponentType_t>(16), &s2, 16};
        list[2] = {static_cast<lumoComponentType_t>(16), &s3, 16};
        list[3] = {static_cast<lumoComponentType_t>(14), &s4, 4};
        list[4] = {static_cast<lumoComponentType_t>(16), &s5, 16};
        list[5] = {static_cast<lumoComponentType_t>(16), &s6, 16};
        list[6] = {static_cast<lumoComponentType_t>(10), &s7, 16};
    }
};

struct Calls {
    lumoRawImportTransformParam_t pitch{0};
    lumoDebayerTransformParam_t pattern{LUMO_BAYER_RGGB};
    lumoPipelineParam_t list[7] = {};
    Calls(unsigned p, lumoBayerPattern_t b) {
        pitch.pitch = p;
        pattern.bayerFmt = b;
        list[0].param = &pitch;
        list[3].param = &pattern;
    }
};

// A flat packed frame: every sample v (two in three bytes, least significant bits first).
void FillFlat(uint8_t* p, unsigned pitch, unsigned w, unsigned h, unsigned v) {
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w / 2; ++x) {
            uint8_t* g = p + size_t(y) * pitch + 3 * x;
            g[0] = uint8_t(v & 0xFF);
            g[1] = uint8_t(((v >> 8) & 0x0F) | ((v & 0x0F) << 4));
            g[2] = uint8_t(v >> 4);
        }
}

struct Managed {
    void* p = nullptr;
    size_t size;
    // At rest on the host, as the pipeline leaves it.
    explicit Managed(size_t n) : size(n) { EXPECT_EQ(cudaMallocManaged(&p, n, cudaMemAttachHost), cudaSuccess); }
    ~Managed() { cudaFree(p); }
    unsigned Flags() const {
        unsigned f = 99;
        EXPECT_EQ(cudaCpuManagedAttachFlags(p, &f), cudaSuccess);
        return f;
    }
};

}  // namespace

TEST(SimplePipeline, FlatGreyGivesExactValuesAndTheLayout) {
    const unsigned w = 64, h = 65;  // odd height: 33 chroma rows
    for (unsigned char wide : {0, 1})
        for (lumoBayerPattern_t pattern : {LUMO_BAYER_RGGB, LUMO_BAYER_BGGR, LUMO_BAYER_GBRG, LUMO_BAYER_GRBG}) {
            Stages st;
            st.wide = wide;
            lumoSimplePipelineHandle_t pipe = nullptr;
            ASSERT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 64, 80), LUMO_OK);
            const unsigned pitch = w * 3 / 2;
            Managed src(size_t(pitch) * h), dst(size_t(w) * h + size_t(w) * 33 + 16);
            FillFlat(static_cast<uint8_t*>(src.p), pitch, w, h, 2000);
            std::memset(dst.p, 0xAB, dst.size);
            Calls calls(pitch, pattern);
            ASSERT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size),
                      LUMO_OK);
            // Identity tables and matrix: every channel 2000 (12 bits) -> output table 2000 >> 4 = 125;
            // grey: Y = 125, Cb = Cr = 128.
            const uint8_t* out = static_cast<const uint8_t*>(dst.p);
            for (unsigned i = 0; i < w * h; ++i) ASSERT_EQ(out[i], 125) << "luma " << i;
            for (unsigned i = 0; i < w * 33; ++i) ASSERT_EQ(out[w * h + i], 128) << "chroma " << i;
            EXPECT_EQ(out[w * h + w * 33], 0xAB) << "nothing written past the frame";
            EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
            EXPECT_EQ(dst.Flags(), unsigned(cudaMemAttachHost));
            lumoSimplePipelineDestroy(pipe);
        }
}

TEST(SimplePipeline, AllocationAndStatuses) {
    Stages st;
    lumoSimplePipelineHandle_t pipe = nullptr;
    ASSERT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 1920, 1080), LUMO_OK);
    size_t bytes = 0;
    ASSERT_EQ(lumoSimplePipelineGetAllocatedGpuMemorySize(pipe, &bytes), LUMO_OK);
    EXPECT_EQ(bytes, 8476928u);

    const unsigned w = 1920, h = 1080, pitch = 2880;
    Managed src(size_t(pitch) * h), dst(size_t(w) * h + size_t(w) * 540);
    FillFlat(static_cast<uint8_t*>(src.p), pitch, w, h, 1000);
    Calls none(0, LUMO_BAYER_RGGB);
    none.list[0].param = nullptr;
    // No pitch and no pattern yet.
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, none.list, 7, w, h, src.p, src.size, dst.p, dst.size),
              LUMO_INVALID_VALUE);
    Calls calls(pitch, LUMO_BAYER_RGGB);
    struct Case {
        unsigned w, h, pitch;
        size_t src, dst;
        lumoStatus_t want;
    } cases[] = {
        {1922, h, pitch, src.size, dst.size, LUMO_INVALID_SIZE},  // width not a multiple of 8
        {w, h, 2878, src.size, dst.size, LUMO_INVALID_SIZE},  // pitch below 3w / 2 ...
        {w, h, 2882, src.size, dst.size, LUMO_INVALID_SIZE},  // ... or not a multiple of 4
        {w, h, pitch, src.size - 1, dst.size, LUMO_INVALID_SIZE},  // source too small
        {w, h, pitch, src.size, dst.size - 1, LUMO_INVALID_SIZE},  // destination too small
        {w, h, pitch, src.size, dst.size, LUMO_OK},
    };
    for (const Case& c : cases) {
        calls.pitch.pitch = c.pitch;
        EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, c.w, c.h, src.p, c.src, dst.p, c.dst), c.want)
            << c.w << " " << c.pitch;
        EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
    }
    calls.pitch.pitch = pitch;
    // Pattern 0: the unknown-error status, buffers back on the host.
    calls.pattern.bayerFmt = LUMO_BAYER_NONE;
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size),
              LUMO_UNKNOWN_ERROR);
    EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
    EXPECT_EQ(dst.Flags(), unsigned(cudaMemAttachHost));
    calls.pattern.bayerFmt = LUMO_BAYER_RGGB;

    // A kernel failing while running: 14, both buffers back on the host.
    cudaCpuFailNextKernelAsync(cudaErrorLaunchFailure);
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size),
              LUMO_INTERNAL_ERROR);
    EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
    EXPECT_EQ(dst.Flags(), unsigned(cudaMemAttachHost));
    cudaDeviceReset();
    lumoSimplePipelineDestroy(pipe);
    ASSERT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 1920, 1080), LUMO_OK);

    // A failing destination attach: the source goes back to the host.
    cudaCpuFailNextAttach(cudaErrorInvalidValue);
    cudaCpuFailNextAttach(cudaErrorInvalidValue);
    cudaCpuClearFaults();
    std::vector<uint8_t> hostOnly(dst.size);
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, hostOnly.data(), dst.size),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
    // A source that is not managed memory.
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, hostOnly.data(), src.size, dst.p, dst.size),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    // An injected attach failure of the source.
    cudaCpuFailNextAttach(cudaErrorInvalidValue);
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(lumoSimplePipelineTransform(nullptr, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size),
              LUMO_INVALID_HANDLE);
    lumoSimplePipelineDestroy(pipe);
}

TEST(SimplePipeline, StageListAndLimits) {
    lumoSimplePipelineHandle_t pipe = reinterpret_cast<lumoSimplePipelineHandle_t>(0x20);
    const lumoSimplePipelineHandle_t untouched = pipe;
    {
        Stages st;
        EXPECT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 6, 64, 64), LUMO_UNSUPPORTED_FORMAT);
        EXPECT_EQ(lumoSimplePipelineCreate(&pipe, nullptr, 7, 64, 64), LUMO_UNSUPPORTED_FORMAT);
        EXPECT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 63, 64), LUMO_INVALID_VALUE);
        EXPECT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 64, 63), LUMO_INVALID_VALUE);
        EXPECT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, 70000, 64), LUMO_INVALID_SIZE);
    }
    auto refused = [&](auto change) {
        Stages st;
        change(st);
        return lumoSimplePipelineCreate(&pipe, st.list, 7, 64, 64);
    };
    EXPECT_EQ(refused([](Stages& s) { s.s4.debayerType = static_cast<lumoDebayerType_t>(0); }),
              LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.s6.filterType = LUMO_LUT_12_8_COLOR; }), LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.list[3].paramSize = 16; }), LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.list[6].paramSize = 8; }), LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.list[2].componentType = static_cast<lumoComponentType_t>(14); }),
              LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.list[4].param = nullptr; }), LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(refused([](Stages& s) { s.s1.rawFmt = static_cast<lumoRawFormat_t>(2); }), LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(pipe, untouched);
    Stages ok;
    ASSERT_EQ(lumoSimplePipelineCreate(&pipe, ok.list, 7, 64, 64), LUMO_OK);
    Calls calls(96, LUMO_BAYER_RGGB);
    Managed src(96 * 64), dst(64 * 64 + 64 * 32);
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 5, 64, 64, src.p, src.size, dst.p, dst.size),
              LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, 72, 64, src.p, src.size * 2, dst.p, dst.size * 2),
              LUMO_INVALID_SIZE);
    EXPECT_EQ(src.Flags(), unsigned(cudaMemAttachHost));
    EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, 64, 64, src.p, src.size, dst.p, dst.size), LUMO_OK);
    lumoSimplePipelineDestroy(pipe);
}

// Declared by the component: the CPU row pass (default) or the kernel meant for the GPU, the CPU
// pass in vector rows (where the processor has them) or portable rows, and sixteen-pixel colour
// steps where the processor has them or eight.
void SimplePipelineUseFusedPass(bool on);
void SimplePipelineUseVectorRows(bool on);
void SimpleRowsUseAvx512(bool on);

// The vector rows (both step widths), the portable rows, the kernel meant for the GPU (on the grid
// of its tiles) and the unpack kernel meant for the GPU (on the grid of its 256-pixel row blocks)
// write the same bytes: every pattern, both unpacked formats, row lengths off the vector widths and
// below them, both height parities, frames of one to a few rows (mirrored several times over),
// a random input table (entries past 4095 included) or the identity (which the CPU pass
// computes instead of looking up), a random 8-bit table or the default one (entry i = i >> 4,
// which the CPU pass computes too), random or unit gains, a random matrix or one of tiny
// coefficients.
TEST(SimplePipeline, CpuPassesWriteTheKernelsBytes) {
    struct Size {
        unsigned w, h, pitch;
    };
    for (const Size size : {Size{136, 71, 208}, Size{72, 66, 108}, Size{40, 1, 60}, Size{48, 2, 72}, Size{16, 5, 24},
                            Size{8, 3, 12}, Size{248, 35, 372}})
        for (unsigned char wide : {0, 1})
            for (lumoBayerPattern_t pattern : {LUMO_BAYER_RGGB, LUMO_BAYER_BGGR, LUMO_BAYER_GBRG, LUMO_BAYER_GRBG}) {
                for (int tables = 0; tables < 4; ++tables) {
                    // 0: random tables; 1: identity input table; 2: and the default output table
                    // and unit gains; 3: those with a matrix of tiny and zero coefficients.
                    const bool identity = tables > 0, shift = tables >= 2;
                    const unsigned w = size.w, h = size.h, pitch = size.pitch;
                    uint32_t x = 12345u + pattern + 7u * wide + w;
                    auto next = [&x]() {
                        x = x * 1664525u + 1013904223u;
                        return x >> 8;
                    };
                    Stages st;
                    st.wide = wide;
                    lumoWhiteBalance_t wb{1.7f, 0.95f, 1.05f, 1.4f, pattern};
                    if (shift) wb = lumoWhiteBalance_t{1.f, 1.f, 1.f, 1.f, pattern};
                    lumoBaseColorCorrection_t cc{{1.6f, -0.4f, -0.2f, 30.f, -0.3f, 1.5f, -0.2f, 12.f, -0.1f, -0.5f,
                                                  1.6f, 4.f},
                                                 {4000, wide ? 60000 : 4090, 3900}};
                    if (tables == 3)
                        cc = lumoBaseColorCorrection_t{{1.f, 1e-30f, 0.f, -1e-35f, 0.f, 0.9f, 3e-38f, 0.f, 0.f, 0.f,
                                                        1.1f, 2.f},
                                                       {4095, 3000, 4095}};
                    lumoImageFilterCreate_t s3{static_cast<lumoImageFilterType_t>(34), &wb};
                    lumoImageFilterCreate_t s5{static_cast<lumoImageFilterType_t>(33), &cc};
                    st.list[2].param = &s3;
                    st.list[4].param = &s5;
                    lumoLut_12_t input;
                    lumoLut_12_8_t output;
                    for (unsigned i = 0; i < 4096; ++i) {
                        input.lut[i] = identity ? uint16_t(i) : uint16_t(next() % 4400);
                        output.lut[i] = shift ? uint8_t(i >> 4) : uint8_t(next());
                    }
                    Managed src(size_t(pitch) * h);
                    for (size_t i = 0; i < src.size; ++i) static_cast<uint8_t*>(src.p)[i] = uint8_t(next());
                    std::vector<uint8_t> out[5];
                    for (int pass = 0; pass < 5; ++pass) {
                        // 0: vector rows, 1: portable rows, 2: the kernel, 3: vector rows of eight,
                        // 4: the unpack kernel's GPU form, then portable rows.
                        SimplePipelineUseFusedPass(pass != 2);
                        SimplePipelineUseVectorRows(pass == 0 || pass == 3);
                        SimpleRowsUseAvx512(pass != 3);
                        lumoSimplePipelineHandle_t pipe = nullptr;
                        ASSERT_EQ(lumoSimplePipelineCreate(&pipe, st.list, 7, w < 64 ? 64 : w, h < 64 ? 64 : h),
                                  LUMO_OK);
                        Managed dst(size_t(w) * h + size_t(w) * ((h + 1) / 2));
                        Calls calls(pitch, pattern);
                        calls.list[1].param = &input;
                        calls.list[5].param = &output;
                        cudaCpuSetGpuForms(pass == 4);
                        const lumoStatus_t status =
                            lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size);
                        cudaCpuSetGpuForms(0);
                        ASSERT_EQ(status, LUMO_OK);
                        if (pass == 4) {
                            // Blocks of 32 x 16 threads, 96 words of a packed row and 16 rows each.
                            dim3 grid, block;
                            size_t shared = 1;
                            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
                            const unsigned words = (w * 3 / 2 + 3) / 4;
                            EXPECT_EQ(block.x, 32u);
                            EXPECT_EQ(block.y, 16u);
                            EXPECT_EQ(grid.x, (words + 95) / 96);
                            EXPECT_EQ(grid.y, (h + 15) / 16);
                            EXPECT_EQ(shared, 0u);
                        }
                        if (pass == 2) {
                            // The kernel's blocks of 128 threads over tiles of 64 x 16 pixels, 62
                            // columns a step for an odd column parity.
                            dim3 grid, block;
                            size_t shared = 1;
                            ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
                            const unsigned px = pattern == LUMO_BAYER_BGGR || pattern == LUMO_BAYER_GRBG;
                            const unsigned py = pattern == LUMO_BAYER_BGGR || pattern == LUMO_BAYER_GBRG;
                            const unsigned step = px ? 62 : 64;
                            EXPECT_EQ(block.x * block.y * block.z, 128u);
                            EXPECT_EQ(block.x, 128u);
                            EXPECT_EQ(grid.x, (w + px + step - 1) / step);
                            EXPECT_EQ(grid.y, (h + py + 15) / 16);
                            EXPECT_EQ(shared, 0u);
                        }
                        const uint8_t* d = static_cast<const uint8_t*>(dst.p);
                        out[pass].assign(d, d + dst.size);
                        lumoSimplePipelineDestroy(pipe);
                    }
                    SimplePipelineUseFusedPass(true);
                    SimplePipelineUseVectorRows(true);
                    SimpleRowsUseAvx512(true);
                    const std::string what = " pattern " + std::to_string(pattern) + " wide " + std::to_string(wide) +
                                             " w " + std::to_string(w) + " tables " + std::to_string(tables);
                    EXPECT_EQ(out[3], out[2]) << "vector rows of eight" << what;
                    EXPECT_EQ(out[0], out[2]) << "vector rows" << what;
                    EXPECT_EQ(out[1], out[2]) << "portable rows" << what;
                    EXPECT_EQ(out[4], out[2]) << "unpack kernel" << what;
                }
            }
}

// A pipeline that runs frame after frame is given only the records that change: new gains, a
// new pattern, a new input or output table give the bytes of a fresh pipeline given all of them
// (the CPU pass keeps tables derived from them between frames), and going back to the first
// frame's records gives its bytes again.
TEST(SimplePipeline, ReusedPipelineFollowsNewGainsPatternAndTables) {
    const unsigned w = 136, h = 66, pitch = 208;
    Managed src(size_t(pitch) * h);
    uint32_t x = 777u;
    for (size_t i = 0; i < src.size; ++i) {
        x = x * 1664525u + 1013904223u;
        static_cast<uint8_t*>(src.p)[i] = uint8_t(x >> 24);
    }
    lumoWhiteBalance_t unit{1.f, 1.f, 1.f, 1.f, LUMO_BAYER_RGGB};
    lumoWhiteBalance_t warm{1.6f, 1.f, 1.1f, 1.3f, LUMO_BAYER_RGGB};
    lumoLut_12_t identity, curveIn;
    lumoLut_12_8_t shift, curveOut;
    for (unsigned i = 0; i < 4096; ++i) {
        identity.lut[i] = uint16_t(i);
        curveIn.lut[i] = uint16_t(4095 - i / 2);
        shift.lut[i] = uint8_t(i >> 4);
        curveOut.lut[i] = uint8_t(255 - i / 17);
    }
    struct Frame {
        const lumoWhiteBalance_t* gains;
        lumoBayerPattern_t pattern;
        const lumoLut_12_t* input;
        const lumoLut_12_8_t* output;
    };
    const Frame frames[] = {{&unit, LUMO_BAYER_RGGB, &identity, &shift},   {&warm, LUMO_BAYER_RGGB, &identity, &shift},
                            {&warm, LUMO_BAYER_RGGB, &curveIn, &shift},    {&warm, LUMO_BAYER_GRBG, &curveIn, &shift},
                            {&unit, LUMO_BAYER_GRBG, &curveIn, &curveOut}, {&unit, LUMO_BAYER_GRBG, &curveIn, &shift}};
    // Sends the records of f that differ from those of `before` (all of them without one).
    auto run = [&](lumoSimplePipelineHandle_t pipe, const Frame& f, const Frame* before) {
        Managed dst(size_t(w) * h + size_t(w) * (h / 2));
        Calls calls(pitch, f.pattern);
        lumoWhiteBalance_t gains = *f.gains;
        gains.bayerPattern = f.pattern;
        if (before == nullptr || before->input != f.input) calls.list[1].param = const_cast<lumoLut_12_t*>(f.input);
        if (before == nullptr || before->gains != f.gains) calls.list[2].param = &gains;
        if (before == nullptr || before->output != f.output)
            calls.list[5].param = const_cast<lumoLut_12_8_t*>(f.output);
        EXPECT_EQ(lumoSimplePipelineTransform(pipe, calls.list, 7, w, h, src.p, src.size, dst.p, dst.size), LUMO_OK);
        const uint8_t* d = static_cast<const uint8_t*>(dst.p);
        return std::vector<uint8_t>(d, d + dst.size);
    };
    Stages st;
    lumoSimplePipelineHandle_t reused = nullptr;
    ASSERT_EQ(lumoSimplePipelineCreate(&reused, st.list, 7, w, h), LUMO_OK);
    std::vector<uint8_t> first;
    const Frame* before = nullptr;
    for (const Frame& f : frames) {
        lumoSimplePipelineHandle_t fresh = nullptr;
        ASSERT_EQ(lumoSimplePipelineCreate(&fresh, st.list, 7, w, h), LUMO_OK);
        const std::vector<uint8_t> expected = run(fresh, f, nullptr);
        lumoSimplePipelineDestroy(fresh);
        const std::vector<uint8_t> got = run(reused, f, before);
        EXPECT_EQ(got, expected) << "frame " << (&f - frames);
        if (first.empty()) first = got;
        before = &f;
    }
    EXPECT_EQ(run(reused, frames[0], before), first);
    lumoSimplePipelineDestroy(reused);
}
