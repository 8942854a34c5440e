// hdr_test.cpp - HDR import against a scalar reference of its logarithmic curve and a scalar
// minimum/maximum scan; the HDR builder against a scalar reference of its merge rule and its
// state table; failure tables and traces of both families
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "hdrBuilder/HdrBuilder.h"
#include "hdrImport/HdrImport.h"
#include "hdrImport/HdrImportKernels.h"
#include "lumo/lumoHdr.h"
#include "resize_support.h"

namespace {

using namespace resizetest;

// ---- HDR import ----

// The documented curve in double precision.
unsigned RefCurve(uint64_t v, uint64_t lo, uint64_t hi, unsigned offset) {
    // The flat-image test comes first because log1p(0) would make the divisor below zero, and v <=
    // lo must return before the unsigned v - lo can wrap.
    if (hi <= lo || v <= lo) return 0;
    if (v >= hi) return 65535;
    // An offset of 0 counts as 1, which keeps the division defined. With lo 0, hi 7 and offset 1,
    // v = 1 gives 65535 * ln 2 / ln 8 = 21845.
    const double o = offset == 0 ? 1.0 : offset;
    const double out = 65535.0 * std::log1p(double(v - lo) / o) / std::log1p(double(hi - lo) / o);
    return unsigned(std::floor(out + 0.5));
}

// Owns the handle, so an ASSERT that leaves the test early still destroys it. dst comes from the
// create call and is not released here. A test that destroys the handle itself must set h to null
// afterwards.
struct Import {
    lumoHDRImportHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ~Import() {
        if (h != nullptr) lumoHDRImportDestroy(h);
    }
};

// The layout these tests assume behind an import handle: a signature, then the component pointer.
// It is read through reinterpret_cast, so the compiler will not notice if the library's own record
// changes; keep the two in step.
struct Record {
    uint32_t signature;
    void* component;
};

// A host image of `bytes`-byte samples with rows of `pitch` bytes.
struct HostImage {
    // pitch is in bytes and may exceed width * bytes. The 0xEE fill makes row padding visible:
    // with 333 four-byte samples in rows of 1400 bytes, 68 bytes are padding, and a scan that read
    // them as samples would find 0xEEEEEEEE, far above that case's limit of 900000.
    unsigned width, height, pitch, bytes;
    std::vector<unsigned char> data;
    HostImage(unsigned w, unsigned h, unsigned p, unsigned b)
        : width(w), height(h), pitch(p), bytes(b), data(size_t(p) * h, 0xEE) {}
    // With two-byte samples v is cut to its low 16 bits. memcpy keeps the access valid whatever
    // the alignment of the byte buffer.
    void Set(unsigned x, unsigned y, uint32_t v) {
        unsigned char* at = &data[size_t(y) * pitch + size_t(x) * bytes];
        if (bytes == 2) {
            const uint16_t u = uint16_t(v);
            std::memcpy(at, &u, 2);
        } else {
            std::memcpy(at, &v, 4);
        }
    }
    // Returns the value as stored, after any cut to 16 bits, which is why the first test scans
    // minimum and maximum through it.
    uint32_t Get(unsigned x, unsigned y) const {
        const unsigned char* at = &data[size_t(y) * pitch + size_t(x) * bytes];
        if (bytes == 2) {
            uint16_t u;
            std::memcpy(&u, at, 2);
            return u;
        }
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
};

// The reference curve runs between the minimum and maximum scanned from the generated samples, not
// between the case's lo and hi, because random samples need not reach either limit.
TEST(HdrImport, MapsTheDocumentedCurveBetweenTheImagesOwnMinimumAndMaximum) {
    DeviceGuard guard;
    const struct {
        lumoHDRImportType_t type;
        unsigned w, h, pitch;
        // Limits for the sample generator. 64 bits keep hi - lo + 1 from wrapping for the wide
        // 32-bit ranges.
        uint64_t lo, hi;
        unsigned offset;
    } cases[] = {
        {LUMO_HDR_16_BITS, 1921, 37, 3842, 300, 60000, 0},  // host pitch narrower than the device's 3844
        {LUMO_HDR_16_BITS, 1921, 37, 4000, 0, 65535, 100},      {LUMO_HDR_16_BITS, 200, 300, 400, 1000, 1200, 10000},
        {LUMO_HDR_32_BITS, 333, 41, 1332, 5, 4000000000ull, 1}, {LUMO_HDR_32_BITS, 333, 41, 1400, 70000, 900000, 50000},
    };
    for (const auto& c : cases)
        for (int workers : {1, 4}) {
            // One worker and four must give the same pair and the same mapping, however the rows
            // are shared out.
            cudaCpuSetWorkerCount(workers);
            const unsigned bytes = c.type == LUMO_HDR_16_BITS ? 2 : 4;
            HostImage img(c.w, c.h, c.pitch, bytes);
            // The seed depends on the case alone, so both worker counts see the same image.
            Random random(c.w + c.offset);
            uint64_t lo = UINT64_MAX, hi = 0;
            for (unsigned y = 0; y < c.h; ++y)
                for (unsigned x = 0; x < c.w; ++x) {
                    // Log-uniform samples, as HDR data spreads over decades.
                    const double t = random.Uniform();
                    // The exponent spreads the range over t: t = 0 gives pow 1 and thus c.lo, and
                    // t = 1 would give c.hi. For 0..65535, t = 0.5 gives 256 - 1 = 255, so half of
                    // the samples would lie in the lowest 256 values.
                    const uint64_t v = c.lo + uint64_t(std::pow(double(c.hi - c.lo + 1), t)) - 1;
                    img.Set(x, y, uint32_t(v));
                    lo = std::min<uint64_t>(lo, img.Get(x, y));
                    hi = std::max<uint64_t>(hi, img.Get(x, y));
                }
            Import im;
            // The maximum size exceeds every case, so the current size of the destination has to
            // come from the copy, as the width and height checks below confirm.
            ASSERT_EQ(lumoHDRImportCreate(&im.h, c.type, 2000, 400, &im.dst), LUMO_OK);
            lumoHdrImport_t p{c.offset};
            ASSERT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), c.pitch, c.w, c.h), LUMO_OK);
            // The pair on the device equals a scalar scan.
            auto* component = static_cast<HdrImport*>(reinterpret_cast<Record*>(im.h)->component);
            // The device holds two 32-bit words, minimum first, for 16-bit images too, hence the 8
            // bytes copied.
            unsigned pair[2] = {0, 0};
            ASSERT_EQ(cudaMemcpy(pair, component->MinMax().GetBase(), 8, cudaMemcpyDeviceToHost), cudaSuccess);
            EXPECT_EQ(pair[0], lo);
            EXPECT_EQ(pair[1], hi);
            ASSERT_EQ(im.dst->width, c.w);
            ASSERT_EQ(im.dst->height, c.h);
            ASSERT_EQ(im.dst->surfaceFmt, LUMO_I16);
            const Image got(im.dst);
            unsigned largest = 0, zeros = 0, tops = 0;
            for (unsigned y = 0; y < c.h; ++y)
                for (unsigned x = 0; x < c.w; ++x) {
                    const unsigned a = got.Get(0, x, y), b = RefCurve(img.Get(x, y), lo, hi, c.offset);
                    // Both values are unsigned, so the smaller is taken from the larger; a plain a
                    // - b would wrap.
                    largest = std::max(largest, a > b ? a - b : b - a);
                    // The ends are held tighter than the one-level tolerance below: at least one
                    // sample at the minimum must map to exactly 0 and one at the maximum to
                    // exactly 65535, where the tolerance alone would pass 1 or 65534.
                    if (img.Get(x, y) == lo) zeros += a == 0;
                    if (img.Get(x, y) == hi) tops += a == 65535;
                }
            EXPECT_LE(largest, 1u) << "type " << c.type << " offset " << c.offset;
            EXPECT_GT(zeros, 0u);
            EXPECT_GT(tops, 0u);
        }
}

// The GPU forms, run in CUDA's execution model at the launchers' configuration (a 1 x 256 grid of
// 32 x 8 threads and one block of 256 for the minimum and maximum, blocks of 32 x 32 threads over 16
// columns by 128 rows for the mapping), find the pair a scalar scan finds and map every sample to the
// bytes of the fused passes.
TEST(HdrImport, GpuFormsEqualTheFusedPasses) {
    DeviceGuard guard;
    cudaCpuSetWorkerCount(3);
    // The sizes sit around the 16 x 128 area that one mapping block covers: 1921 columns leave one
    // column for a last block, 513 rows leave one row, and 16 x 1 needs a single block.
    const struct {
        lumoHDRImportType_t type;
        unsigned w, h, offset;
    } cases[] = {{LUMO_HDR_16_BITS, 1921, 37, 0}, {LUMO_HDR_16_BITS, 37, 300, 100},  {LUMO_HDR_16_BITS, 16, 1, 7},
                 {LUMO_HDR_32_BITS, 333, 41, 1},  {LUMO_HDR_32_BITS, 5, 513, 50000}, {LUMO_HDR_16_BITS, 64, 3, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.w << "x" << c.h);
        const unsigned bytes = c.type == LUMO_HDR_16_BITS ? 2 : 4;
        HostImage img(c.w, c.h, c.w * bytes, bytes);
        Random random(c.w * 7 + c.h);
        uint64_t lo = UINT64_MAX, hi = 0;
        for (unsigned y = 0; y < c.h; ++y)
            for (unsigned x = 0; x < c.w; ++x) {
                // A flat image when it is 64 x 3: minimum and maximum equal.
                const uint32_t v = c.w == 64    ? 4242u
                                   : bytes == 2 ? uint32_t(random.Next() % 65536)
                                                : uint32_t(random.Next());
                // Rows have no padding in this test, since the pitch passed is width times sample
                // size.
                img.Set(x, y, v);
                lo = std::min<uint64_t>(lo, v);
                hi = std::max<uint64_t>(hi, v);
            }
        Import im;
        ASSERT_EQ(lumoHDRImportCreate(&im.h, c.type, 2000, 600, &im.dst), LUMO_OK);
        auto* component = static_cast<HdrImport*>(reinterpret_cast<Record*>(im.h)->component);
        lumoHdrImport_t p{c.offset};
        std::vector<unsigned char> out[2];
        unsigned pairs[2][2] = {};
        // Run 0 takes the fused passes and run 1 the GPU forms. The order matters, because the
        // launch inspected after the loop has to be the one from the GPU forms.
        for (int gpu = 0; gpu < 2; ++gpu) {
            cudaCpuSetGpuForms(gpu);
            // Both runs start from the same pattern. Without it, a sample missed by the second run
            // would keep the right value left by the first, and bytes that neither run writes
            // could differ.
            ASSERT_EQ(cudaMemset(im.dst->GetChannelR(), 0xA5, size_t(im.dst->GetBufferSize())), cudaSuccess);
            ASSERT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), c.w * bytes, c.w, c.h), LUMO_OK);
            out[gpu].resize(size_t(im.dst->GetBufferSize()));
            ASSERT_EQ(cudaMemcpy(out[gpu].data(), im.dst->GetChannelR(), out[gpu].size(), cudaMemcpyDeviceToHost),
                      cudaSuccess);
            ASSERT_EQ(cudaMemcpy(pairs[gpu], component->MinMax().GetBase(), 8, cudaMemcpyDeviceToHost), cudaSuccess);
        }
        // Puts the fused passes back for the tests that follow in this process; the launch queried
        // below was recorded before this.
        cudaCpuSetGpuForms(0);
        dim3 grid, block;
        ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
        // The last launch is the mapping, not the minimum and maximum scan. For 1921 x 37 the grid
        // is (1921 + 15) / 16 = 121 by (37 + 127) / 128 = 1.
        EXPECT_EQ(grid.x, (c.w + 15) / 16);
        EXPECT_EQ(grid.y, (c.h + 127) / 128);
        EXPECT_EQ(block.x, 32u);
        EXPECT_EQ(block.y, 32u);
        EXPECT_EQ(pairs[1][0], lo);
        EXPECT_EQ(pairs[1][1], hi);
        EXPECT_EQ(pairs[0][0], lo);
        EXPECT_EQ(pairs[0][1], hi);
        // Compares the whole buffer, row padding included, so a write outside the image in just
        // one of the forms also fails.
        EXPECT_TRUE(out[1] == out[0]);
    }
}

// Calls the curve function directly on the host, without a handle or a device image, so a failure
// here points at the curve and not at the passes around it.
TEST(HdrImport, CurveIsMonotonicAndShapedByTheOffset) {
    unsigned previous = 0;
    // Steps of 7 from 100 end at 65529. Equal neighbours are allowed, as rounding can map close
    // inputs to one level.
    for (unsigned v = 100; v <= 65535; v += 7) {
        const unsigned out = paramLut(v, 100, 65535, 10);
        ASSERT_GE(out, previous) << v;
        previous = out;
    }
    // A small offset lifts the dark end more than a large one.
    EXPECT_GT(paramLut(1000, 0, 65535, 1), paramLut(1000, 0, 65535, 1000));
    // At a fixed input the output falls as the offset grows, since a larger offset pulls the curve
    // down towards a straight line.
    EXPECT_GT(paramLut(1000, 0, 65535, 1000), paramLut(1000, 0, 65535, 1000000));
    // When the offset dwarfs the range, log1p(x) is close to x, so the middle input 30000 of 60000
    // lands near 65535 / 2 = 32767.5.
    EXPECT_NEAR(double(paramLut(30000, 0, 60000, 4000000000u)), 32768.0, 2.0);  // nearly a line
}

// A flat image has a logarithmic range of zero, so there is nothing to divide by; the rule is that
// every sample becomes 0, as in RefCurve.
TEST(HdrImport, EqualSamplesMapToZero) {
    DeviceGuard guard;
    HostImage img(64, 10, 128, 2);
    for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 64; ++x) img.Set(x, y, 777);
    Import im;
    ASSERT_EQ(lumoHDRImportCreate(&im.h, LUMO_HDR_16_BITS, 64, 10, &im.dst), LUMO_OK);
    lumoHdrImport_t p{5};
    ASSERT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 128, 64, 10), LUMO_OK);
    const Image got(im.dst);
    for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 64; ++x) ASSERT_EQ(got.Get(0, x, y), 0u);
}

// Walks through refused creations, refused copies and injected device faults, then checks the
// trace. The trace is opened first so that the failed creations are in it too.
TEST(HdrImport, FailureTable) {
    DeviceGuard guard;
    TraceFile trace;
    lumoHDRImportHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoHDRImportCreate(&h, LUMO_HDR_16_BITS, 65536, 10, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHDRImportCreate(&h, LUMO_HDR_16_BITS, 10, 65536, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHDRImportCreate(&h, lumoHDRImportType_t(2), 10, 10, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoHDRImportCreate(&h, LUMO_HDR_16_BITS, 10, 10, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoHDRImportCreate(nullptr, LUMO_HDR_16_BITS, 10, 10, &dst), LUMO_INVALID_VALUE);
    // Refused creations leave the caller's handle and destination pointer as they were, so there
    // is nothing to destroy.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(dst, nullptr);
    // Arms a fault in the next device allocation. The handle must still be null afterwards.
    cudaCpuFailNextMalloc();
    EXPECT_EQ(lumoHDRImportCreate(&h, LUMO_HDR_16_BITS, 10, 10, &dst), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(h, nullptr);

    Import im;
    ASSERT_EQ(lumoHDRImportCreate(&im.h, LUMO_HDR_32_BITS, 100, 50, &im.dst), LUMO_OK);
    unsigned long size = 0;
    ASSERT_EQ(lumoHDRImportGetAllocatedGpuMemorySize(im.h, &size), LUMO_OK);
    // Rounds up to a multiple of 128 bytes.
    auto up = [](uint64_t b) {
        return (b + 127) / 128 * 128;
    };
    // The first term is 100 four-byte source samples by 50 rows, the second 100 two-byte results
    // by 50 rows. 20000 rounds up to 20096 and 10000 to 10112, and with the fixed 2048 + 128 the
    // total is 32384.
    EXPECT_EQ(size, up(400ull * 50) + up(200ull * 50) + 2048 + 128);
    HostImage img(100, 50, 400, 4);
    for (unsigned y = 0; y < 50; ++y)
        for (unsigned x = 0; x < 100; ++x) img.Set(x, y, x * y);
    lumoHdrImport_t p{10};
    ASSERT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 100, 50), LUMO_OK);
    // Taken after a good copy and compared with a second reading after the five refusals below: a
    // refused copy must not touch the previous result.
    const Image before(im.dst);
    EXPECT_EQ(lumoHDRImportCopy(im.h, nullptr, img.data.data(), 400, 100, 50), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 101, 50), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 100, 51), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 396, 100, 50), LUMO_INVALID_SIZE);  // rows too short
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, nullptr, 400, 100, 50), LUMO_INVALID_VALUE);
    const Image after(im.dst);
    for (unsigned y = 0; y < 50; ++y)
        for (unsigned x = 0; x < 100; ++x) ASSERT_EQ(before.Get(0, x, y), after.Get(0, x, y));
    // A failed transfer and a failed kernel launch report different codes. Each fault is armed
    // just before the call it is meant for.
    cudaCpuFailNextMemcpy();
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 100, 50), LUMO_EXECUTION_FAILURE);
    cudaCpuFailNextLaunch();
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 100, 50), LUMO_INTERNAL_ERROR);
    // Drops any fault still armed, so the next copy shows that the same handle works again after
    // both failures.
    cudaCpuClearFaults();
    EXPECT_EQ(lumoHDRImportCopy(im.h, &p, img.data.data(), 400, 100, 50), LUMO_OK);
    EXPECT_EQ(lumoHDRImportCopy(nullptr, &p, img.data.data(), 400, 100, 50), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHDRImportGetAllocatedGpuMemorySize(nullptr, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHDRImportGetAllocatedGpuMemorySize(im.h, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoHDRImportDestroy(nullptr), LUMO_INVALID_HANDLE);
    ASSERT_EQ(lumoHDRImportDestroy(im.h), LUMO_OK);
    // Keeps the destructor of Import from destroying the handle a second time.
    im.h = nullptr;
    // Read after the destroy call so that its frame is included.
    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "MaxWidth exceeds max component width"));
    EXPECT_TRUE(Contains(lines, "MaxHeight exceeds max component height"));
    // The launch fault above is the source of this line; its text names the sample width, 32 bits
    // for this handle.
    EXPECT_TRUE(Contains(lines, "GPUMinMax_32bit failure"));
    EXPECT_TRUE(InOrder(lines, {"HDR Import. Create", "HDR type: 32 bits", "max width", "max height", "handle",
                                "destination buffer", "Status: LUMO_OK"}));
    EXPECT_TRUE(InOrder(lines, {"HDR Import. Copy", "handle", "parameters", "source pointer", "pitch", "width",
                                "height", "LOG offset: 10", "Status: LUMO_OK"}));
    EXPECT_TRUE(InOrder(lines, {"HDR Import. Destroy", "handle", "HDR Import. Destroyed.", "Status: LUMO_OK"}));
}

// ---- HDR builder ----

std::vector<uint16_t> Ramp(unsigned n, unsigned mul) {
    // The tests pass an odd mul, which keeps all entries of a table different even when they wrap
    // at 65536, so a lookup at a wrong index shows as a wrong value.
    std::vector<uint16_t> t(n);
    for (unsigned i = 0; i < n; ++i) t[i] = uint16_t((i * mul + 13) & 0xFFFF);
    return t;
}

// Owns the builder handle in the same way as Import does. Declare it after the source surface, so
// that it is destroyed before the surface it was created on.
struct Builder {
    lumoHdrBuilderHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ~Builder() {
        if (h != nullptr) lumoHdrBuilderDestroy(h);
    }
};

// Exposure e of a scene: radiance scaled by 1, 4, 16, clipped at 4095.
void Expose(Surface& s, const std::vector<unsigned>& radiance, unsigned factor) {
    // Multiplies before dividing by 16, so the factors act as 1/16, 1/4 and 1. A radiance of 5000
    // becomes 312, 1250 and 4095, the last one clipped. Radiance goes up to 65536 here, so the
    // product stays well within 32 bits.
    for (unsigned y = 0; y < s.Height(); ++y)
        for (unsigned x = 0; x < s.Width(); ++x)
            s.Set(0, x, y, std::min(4095u, radiance[size_t(y) * s.Width() + x] * factor / 16));
    s.Upload();
}

// Takes the longest exposure that is not saturated at 4095. lut14 is indexed in units of the x4
// exposure, so an x1 sample is multiplied by 4 first. With s16 = 4095 and s4 = 1000 the result is
// lut14[1000]; with both at 4095 and s1 = 9 it is lut14[36]. The largest x1 index, 4 * 4095 =
// 16380, stays under the cap for 12-bit samples.
unsigned RefMerge(unsigned s1, unsigned s4, unsigned s16, const lumoHdrGray_3x12_t& t) {
    if (s16 < 4095) return t.lut12[s16];
    if (s4 < 4095) return t.lut14[s4];
    return t.lut14[std::min(4u * s1, 16383u)];
}

TEST(HdrBuilder, MergeEqualsTheDocumentedRuleInAnyOrderOfExposures) {
    DeviceGuard guard;
    // The two tables take 40 KB together, so they live on the heap.
    auto tables = std::make_unique<lumoHdrGray_3x12_t>();
    const auto l12 = Ramp(4096, 7), l14 = Ramp(16384, 3);
    std::memcpy(tables->lut12, l12.data(), sizeof(tables->lut12));
    std::memcpy(tables->lut14, l14.data(), sizeof(tables->lut14));
    const unsigned w = 301, h = 150;  // odd width: the last word holds one sample
    std::vector<unsigned> radiance(size_t(w) * h);
    Random random(3);
    // Log-uniform radiance reaches all three branches of the rule: below 4095 the x16 sample is
    // used, from there up to 16379 the x4 sample, and from 16380 on the x1 sample.
    for (auto& r : radiance) r = unsigned(std::pow(65536.0, random.Uniform()));
    const lumoHDRImageExposure_t orders[][3] = {{LUMO_EXPOSURE_X1, LUMO_EXPOSURE_X4, LUMO_EXPOSURE_X16},
                                                {LUMO_EXPOSURE_X16, LUMO_EXPOSURE_X1, LUMO_EXPOSURE_X4},
                                                {LUMO_EXPOSURE_X4, LUMO_EXPOSURE_X16, LUMO_EXPOSURE_X1}};
    const unsigned factors[3] = {1, 4, 16};
    // Each exposure comes last in one of the orders. That matters because the last one is handed
    // over with the merge call, while the other two are stored by Fill.
    for (const auto& order : orders)
        for (int workers : {1, 4}) {
            cudaCpuSetWorkerCount(workers);
            // The surface is larger than the image, so rows are shorter than the pitch allows and
            // the merge has to use the current size.
            Surface s(LUMO_I12, 320, 160);
            s.SetSize(w, h);
            Builder b;
            ASSERT_EQ(lumoHdrBuilderCreate(&b.h, LUMO_GRAY_3X12, nullptr, 320, 160, s.Get(), &b.dst), LUMO_OK);
            for (int i = 0; i < 3; ++i) {
                // The exposure value doubles as an index into factors. All three images pass
                // through the same source surface, so Fill has to keep its own copy before the
                // next Expose overwrites the samples.
                Expose(s, radiance, factors[order[i]]);
                if (i < 2)
                    ASSERT_EQ(lumoHdrBuilderFill(b.h, order[i]), LUMO_OK);
                else
                    ASSERT_EQ(lumoHdrBuilderFillAndTransform(b.h, order[i], tables.get(), w, h), LUMO_OK);
            }
            ASSERT_EQ(b.dst->surfaceFmt, LUMO_I16);
            ASSERT_EQ(b.dst->width, w);
            ASSERT_EQ(b.dst->height, h);
            const Image got(b.dst);
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    const unsigned r = radiance[size_t(y) * w + x];
                    // The three arguments repeat the arithmetic of Expose for factors 1, 4 and 16,
                    // so the reference sees the same clipped samples as the builder.
                    const unsigned e =
                        RefMerge(std::min(4095u, r / 16), std::min(4095u, r * 4 / 16), std::min(4095u, r), *tables);
                    ASSERT_EQ(got.Get(0, x, y), e) << x << "," << y << " order " << order[0] << order[1];
                }
        }
}

// The GPU form, run in CUDA's execution model at the launcher's configuration (blocks of 128 x 4
// threads over 256 columns by 128 rows), writes the bytes of the fused pass, the documented rule.
TEST(HdrBuilder, GpuFormEqualsTheFusedPassAndTheRule) {
    DeviceGuard guard;
    cudaCpuSetWorkerCount(3);
    auto tables = std::make_unique<lumoHdrGray_3x12_t>();
    const auto l12 = Ramp(4096, 5), l14 = Ramp(16384, 11);
    std::memcpy(tables->lut12, l12.data(), sizeof(tables->lut12));
    std::memcpy(tables->lut14, l14.data(), sizeof(tables->lut14));
    // Sizes on and around the 256 x 128 area of one block: 256 x 128 fills it exactly, 257 x 129
    // spills over by one in each direction, and odd widths leave a single sample in the last word.
    const struct { unsigned w, h; } sizes[] = {{301, 150}, {256, 128}, {257, 129}, {1, 1}, {3, 300}, {520, 7}};
    const unsigned factors[3] = {1, 4, 16};
    for (const auto& sz : sizes) {
        SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h);
        std::vector<unsigned> radiance(size_t(sz.w) * sz.h);
        Random random(sz.w + sz.h);
        for (auto& r : radiance) r = unsigned(std::pow(65536.0, random.Uniform()));
        Surface s(LUMO_I12, 600, 300);
        s.SetSize(sz.w, sz.h);
        Builder b;
        ASSERT_EQ(lumoHdrBuilderCreate(&b.h, LUMO_GRAY_3X12, nullptr, 600, 300, s.Get(), &b.dst), LUMO_OK);
        std::vector<unsigned char> out[2];
        for (int gpu = 0; gpu < 2; ++gpu) {
            cudaCpuSetGpuForms(gpu);
            // Resets the destination before each run, so the second cannot pass on samples left by
            // the first.
            ASSERT_EQ(cudaMemset(b.dst->GetChannelR(), 0xA5, size_t(b.dst->GetBufferSize())), cudaSuccess);
            // Both runs store and merge the full set again, because a successful merge empties the
            // builder.
            for (int e = 0; e < 3; ++e) {
                Expose(s, radiance, factors[e]);
                if (e < 2)
                    ASSERT_EQ(lumoHdrBuilderFill(b.h, lumoHDRImageExposure_t(e)), LUMO_OK);
                else
                    ASSERT_EQ(lumoHdrBuilderFillAndTransform(b.h, LUMO_EXPOSURE_X16, tables.get(), sz.w, sz.h),
                              LUMO_OK);
            }
            out[gpu].resize(size_t(b.dst->GetBufferSize()));
            ASSERT_EQ(cudaMemcpy(out[gpu].data(), b.dst->GetChannelR(), out[gpu].size(), cudaMemcpyDeviceToHost),
                      cudaSuccess);
        }
        // Back to the fused pass for later tests; the launch read next is the merge of run 1.
        cudaCpuSetGpuForms(0);
        dim3 grid, block;
        ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, nullptr), cudaSuccess);
        // For 257 x 129 this is (257 + 255) / 256 = 2 by (129 + 127) / 128 = 2.
        EXPECT_EQ(grid.x, (sz.w + 255) / 256);
        EXPECT_EQ(grid.y, (sz.h + 127) / 128);
        EXPECT_EQ(block.x, 128u);
        EXPECT_EQ(block.y, 4u);
        EXPECT_TRUE(out[1] == out[0]);
        // Checking one buffer against the rule is enough, since the two were just compared byte
        // for byte.
        for (unsigned y = 0; y < sz.h; ++y)
            for (unsigned x = 0; x < sz.w; ++x) {
                const unsigned r = radiance[size_t(y) * sz.w + x];
                // Indexes the raw bytes by the destination's pitch and joins each sample low byte
                // first.
                const unsigned char* at = &out[1][size_t(y) * b.dst->pitch + 2 * size_t(x)];
                ASSERT_EQ(unsigned(at[0] | at[1] << 8),
                          RefMerge(std::min(4095u, r / 16), std::min(4095u, r * 4 / 16), std::min(4095u, r), *tables))
                    << x << "," << y;
            }
    }
}

// Follows one builder through its states: empty, one stored, two stored, and empty again after a
// merge. The steps depend on each other, since each starts from what the earlier calls left
// stored.
TEST(HdrBuilder, StateTable) {
    DeviceGuard guard;
    auto tables = std::make_unique<lumoHdrGray_3x12_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    // Simple tables let a result tell which branch was taken: lut12 returns its index and lut14
    // four times its index. The largest entry, 16383 * 4 = 65532, still fits in 16 bits.
    for (unsigned i = 0; i < 4096; ++i) tables->lut12[i] = uint16_t(i);
    for (unsigned i = 0; i < 16384; ++i) tables->lut14[i] = uint16_t(i * 4);
    Surface s(LUMO_I12, 64, 40);
    Builder b;
    ASSERT_EQ(lumoHdrBuilderCreate(&b.h, LUMO_GRAY_3X12, nullptr, 64, 40, s.Get(), &b.dst), LUMO_OK);
    auto fillAll = [&](unsigned v) {
        for (unsigned y = 0; y < 40; ++y)
            for (unsigned x = 0; x < 64; ++x) s.Set(0, x, y, v);
        s.Upload();
    };
    const auto X1 = LUMO_EXPOSURE_X1, X4 = LUMO_EXPOSURE_X4, X16 = LUMO_EXPOSURE_X16;
    // Empty: a merge is refused.
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 64, 40), LUMO_INVALID_VALUE);
    // One stored: refused, and the state stays.
    fillAll(4095);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X1), LUMO_OK);
    // X1 stored plus X4 supplied makes two of the three exposures. X1 stays stored, which is why
    // storing X16 next is enough for the merge below.
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X4, tables.get(), 64, 40), LUMO_INVALID_VALUE);
    fillAll(4095);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X16), LUMO_OK);
    fillAll(1000);
    // X4 is supplied straight from the source surface here and was never stored: the refused merge
    // did not keep it either.
    ASSERT_EQ(lumoHdrBuilderFillAndTransform(b.h, X4, tables.get(), 64, 40), LUMO_OK);
    EXPECT_EQ(Image(b.dst).Get(0, 5, 5), 4000u);  // x16 saturated, x4 = 1000: lut14[1000]
    // The same exposure twice replaces the stored image; the set completes afterwards.
    fillAll(7);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X1), LUMO_OK);
    fillAll(9);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X1), LUMO_OK);
    fillAll(4095);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X4), LUMO_OK);
    // A third Fill after two is refused and keeps both.
    fillAll(1);
    // The surface holds 1 at this point. Had the refused call replaced a stored image, the merge
    // below would not give 36 * 4.
    EXPECT_EQ(lumoHdrBuilderFill(b.h, X16), LUMO_INVALID_VALUE);
    fillAll(4095);
    ASSERT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 64, 40), LUMO_OK);
    EXPECT_EQ(Image(b.dst).Get(0, 0, 0), 36u * 4);  // x1 = 9 (the replacement): lut14[36]
    // Back to empty.
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 64, 40), LUMO_INVALID_VALUE);
    // Null tables: refused before any work; bad exposures.
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, nullptr, 64, 40), LUMO_INVALID_VALUE);
    // 3 lies just past the three exposure values 0 to 2.
    EXPECT_EQ(lumoHdrBuilderFill(b.h, lumoHDRImageExposure_t(3)), LUMO_INVALID_VALUE);
    // Stored at another size than the merge's.
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X1), LUMO_OK);
    // X1 is now stored at 64 x 40 while X4 is stored at 60 x 40, so no single merge size fits
    // both.
    s.SetSize(60, 40);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X4), LUMO_OK);
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 60, 40), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 64, 40), LUMO_INVALID_SIZE);  // not current
    // Both refusals kept the stored pair. Filling X1 again replaces the 64 x 40 image, and the set
    // then agrees at 60 x 40.
    ASSERT_EQ(lumoHdrBuilderFill(b.h, X1), LUMO_OK);  // stored again at 60 x 40
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, X16, tables.get(), 60, 40), LUMO_OK);
    // The destination takes the size of the merge, below its maximum of 64.
    EXPECT_EQ(b.dst->width, 60u);
}

// Covers refused creations, refused fills and merges, injected faults and null handles, then the
// text each of them leaves in the trace.
TEST(HdrBuilder, FailureTableAndTraces) {
    DeviceGuard guard;
    TraceFile trace;
    Surface i16(LUMO_I16, 64, 40), big(LUMO_I12, 4096, 3072), s(LUMO_I12, 64, 40);
    lumoHdrBuilderHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoHdrBuilderCreate(&h, LUMO_GRAY_3X12, nullptr, 64, 40, i16.Get(), &dst), LUMO_UNSUPPORTED_SURFACE);
    // A maximum below the surface's own is refused, first for the width and then for the height.
    // The opposite case, a maximum above the surface's, is accepted further down.
    EXPECT_EQ(lumoHdrBuilderCreate(&h, LUMO_GRAY_3X12, nullptr, 4000, 3072, big.Get(), &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHdrBuilderCreate(&h, LUMO_GRAY_3X12, nullptr, 4096, 3000, big.Get(), &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHdrBuilderCreate(&h, lumoHDRBuilderFormat_t(1), nullptr, 64, 40, s.Get(), &dst),
              LUMO_UNSUPPORTED_FORMAT);
    EXPECT_EQ(lumoHdrBuilderCreate(&h, LUMO_GRAY_3X12, nullptr, 64, 40, s.Get(), nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(dst, nullptr);

    Builder b;
    // An arbitrary non-null pointer for the static parameters; creation succeeds with it as it
    // does with null elsewhere.
    int statics = 0;
    ASSERT_EQ(lumoHdrBuilderCreate(&b.h, LUMO_GRAY_3X12, &statics, 100, 100, s.Get(), &b.dst), LUMO_OK);
    EXPECT_EQ(b.dst->maxWidth, 64u);  // the source's maxima
    unsigned long size = 0;
    ASSERT_EQ(lumoHdrBuilderGetAllocatedGpuMemorySize(b.h, &size), LUMO_OK);
    auto up = [](uint64_t v) {
        return (v + 127) / 128 * 128;
    };
    // Three buffers of 64 two-byte samples by 40 rows, each 5120 bytes and already a multiple of
    // 128, plus 8192 bytes for the 4096-entry table and 32768 for the 16384-entry one: 56320 in
    // all.
    EXPECT_EQ(size, 3 * up(128ull * 40) + 8192 + 32768);
    // A source in caller memory cannot be stored.
    lumoDeviceSurfaceBuffer_t external(64, 40, LUMO_I12);
    // Wraps the memory of s without taking it over, so s has to outlive this surface.
    external.SetExternalPointer(LUMO_I12, s.Get()->GetChannelR(), 128, 64, 40);
    ASSERT_EQ(lumoHdrBuilderChangeSrcBuffer(b.h, &external), LUMO_OK);
    // The change of source itself succeeds; the refusal comes when the image is to be stored.
    EXPECT_EQ(lumoHdrBuilderFill(b.h, LUMO_EXPOSURE_X1), LUMO_INTERNAL_ERROR);
    ASSERT_EQ(lumoHdrBuilderChangeSrcBuffer(b.h, s.Get()), LUMO_OK);
    // A refused change keeps the previous source, so the fills below still read s.
    EXPECT_EQ(lumoHdrBuilderChangeSrcBuffer(b.h, i16.Get()), LUMO_UNSUPPORTED_SURFACE);
    // The failed transfer uses up the fault, so the same Fill succeeds on the next line.
    cudaCpuFailNextMemcpy();
    EXPECT_EQ(lumoHdrBuilderFill(b.h, LUMO_EXPOSURE_X1), LUMO_EXECUTION_FAILURE);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, LUMO_EXPOSURE_X1), LUMO_OK);
    ASSERT_EQ(lumoHdrBuilderFill(b.h, LUMO_EXPOSURE_X4), LUMO_OK);
    auto tables = std::make_unique<lumoHdrGray_3x12_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    // Two exposures are stored and the third is supplied, so the size, one short in width and then
    // in height, is the one reason for refusal.
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, LUMO_EXPOSURE_X16, tables.get(), 63, 40), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, LUMO_EXPOSURE_X16, tables.get(), 64, 39), LUMO_INVALID_SIZE);
    // The sizes match this time, so the call gets as far as the kernel launch, and its failure
    // produces the "Gray3x12 failure" line checked below.
    cudaCpuFailNextLaunch();
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(b.h, LUMO_EXPOSURE_X16, tables.get(), 64, 40), LUMO_INTERNAL_ERROR);
    cudaCpuClearFaults();
    EXPECT_EQ(lumoHdrBuilderFill(nullptr, LUMO_EXPOSURE_X1), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHdrBuilderFillAndTransform(nullptr, LUMO_EXPOSURE_X1, tables.get(), 64, 40), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHdrBuilderChangeSrcBuffer(nullptr, s.Get()), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHdrBuilderGetAllocatedGpuMemorySize(nullptr, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoHdrBuilderDestroy(nullptr), LUMO_INVALID_HANDLE);
    ASSERT_EQ(lumoHdrBuilderDestroy(b.h), LUMO_OK);
    // The handle is already destroyed; null keeps the destructor of Builder from doing it again.
    b.h = nullptr;
    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "Surface width greater than MaxWidth"));
    EXPECT_TRUE(Contains(lines, "Surface height greater than MaxHeight"));
    EXPECT_TRUE(Contains(lines, "Input width does not match surface width"));
    EXPECT_TRUE(Contains(lines, "Input height does not match surface height"));
    EXPECT_TRUE(Contains(lines, "Gray3x12 failure"));
    EXPECT_TRUE(InOrder(lines, {"HDR Builder. Create", "format: gray 3x12", "staticParameters", "maxWidth", "maxHeight",
                                "source buffer", "handle", "destination buffer", "Status: LUMO_OK"}));
    EXPECT_TRUE(InOrder(lines, {"HDR Builder. Fill", "handle", "hdrImageExposure: exposure x4", "Status: LUMO_OK"}));
    // No merge succeeds in this test, so the expected lines stop at the height instead of ending
    // in an OK status.
    EXPECT_TRUE(InOrder(lines, {"HDR Builder. Fill And Transform", "handle", "hdrImageExposure: exposure x16",
                                "dynamicParameters", "width", "height"}));
    EXPECT_TRUE(InOrder(lines, {"HDR Builder. Destroy", "handle", "HDR Builder. Destroyed.", "Status: LUMO_OK"}));
}

}  // namespace
