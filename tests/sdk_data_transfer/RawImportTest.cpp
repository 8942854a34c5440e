// RawImportTest.cpp - raw import and unpacking: every packed format against packings written
// here from the documented bit layouts, native and 16-bit destinations, host and device
// sources, partly covered last groups, stale staging bytes, sizes and every failure status
#include <gtest/gtest.h>

#include <cuda_cpu.h>

#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDataTransfer.h"

namespace {

using xfertest::DeviceBuffer;
using xfertest::Random;

// Tests the numeric format value: 2 and 3 carry 10-bit samples and every other value counts as 12.
// The sample masks, the expected native surface format and the shifts in CheckSurface all depend
// on this, so another 10-bit format must be added here first.
unsigned Bits(lumoRawFormat_t f) { return f == 2 || f == 3 ? 10 : 12; }

// Bits written one by one into a byte stream, least or most significant bit of each byte first.
class BitStream {
public:
    // The bit order is fixed for the whole stream, because Put uses it both for the order in which
    // it takes bits from a value and for where they land in a byte.
    explicit BitStream(bool msbFirst) : msbFirst_(msbFirst) {}
    // Appends the low `bits` bits of value; higher bits are ignored. For 0xABC in 12 bits, the
    // least-significant-first stream gives 0xBC and then 0xA in the low half of the next byte. The
    // other order gives 0xAB and then 0xC in the high half.
    void Put(unsigned value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned bit = msbFirst_ ? (value >> (bits - 1 - i)) & 1u : (value >> i) & 1u;
            // A zero byte is opened only when the previous one is full, so back() is always the
            // byte being filled and the unused bits of a last partial byte stay 0.
            if (pos_ % 8 == 0) bytes_.push_back(0);
            if (bit) bytes_.back() |= static_cast<uint8_t>(msbFirst_ ? 0x80u >> (pos_ % 8) : 1u << (pos_ % 8));
            ++pos_;
        }
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    bool msbFirst_;
    // Counts bits, not bytes; its remainder by 8 is the position inside the last byte.
    size_t pos_ = 0;
    std::vector<uint8_t> bytes_;
};

// One packed row of the samples in the layout of `format`.
std::vector<uint8_t> PackRow(lumoRawFormat_t format, const std::vector<unsigned>& px) {
    // These three layouts are continuous bit streams, and only format 1 puts the most significant
    // bit first. A row ends on a whole byte: six 10-bit samples are 60 bits and take 8 bytes.
    if (format == 0 || format == 1 || format == 2) {
        BitStream stream(format == 1);
        for (unsigned v : px) stream.Put(v, Bits(format));
        return stream.Bytes();
    }
    std::vector<uint8_t> out;
    // The remaining layouts store two samples in three bytes, so px must hold an even number of
    // samples; px[i + 1] is read without a check.
    for (size_t i = 0; i < px.size(); i += 2) {
        const unsigned p0 = px[i], p1 = px[i + 1];
        // The outer bytes hold the high bits of each sample and the middle byte the low bits of
        // both. With p0 = 0x2A7 and p1 = 0x155 the 10-bit form writes 0xA9, 0x13, 0x55. Two bits
        // in each half of the middle byte stay 0.
        if (format == 3)  // Mono10Packed
            out.insert(out.end(), {uint8_t(p0 >> 2), uint8_t((p0 & 3) | ((p1 & 3) << 4)), uint8_t(p1 >> 2)});
        else  // Mono12Packed
            out.insert(out.end(), {uint8_t(p0 >> 4), uint8_t((p0 & 15) | ((p1 & 15) << 4)), uint8_t(p1 >> 4)});
    }
    return out;
}

// A frame of random samples, packed rows `pitch` apart with random padding.
struct Frame {
    // Indexed as samples[y][x]; these unpacked values are what CheckSurface compares against, so
    // they must stay in step with the packed bytes.
    std::vector<std::vector<unsigned>> samples;
    std::vector<uint8_t> packed;
    unsigned pitch;
};

// Needs w of at least 2, h of at least 1 and a pitch no shorter than the packed row. The same
// arguments give the same frame, which lets a test repeat an input.
Frame MakeFrame(lumoRawFormat_t format, unsigned w, unsigned h, unsigned pitch, uint32_t seed) {
    // The whole buffer starts out random and the rows are copied over it, so whatever lies past
    // each packed row is noise. An unpacker that strays into the padding then yields wrong samples
    // instead of harmless zeros. The padding uses a different seed from the samples.
    Frame frame{{}, xfertest::RandomRows(pitch, h, seed ^ 0x5555u), pitch};
    Random random(seed);
    for (unsigned y = 0; y < h; ++y) {
        std::vector<unsigned> row(w);
        for (unsigned& v : row) v = random.Next() & ((1u << Bits(format)) - 1u);
        // Full scale and zero in every row.
        row[0] = (1u << Bits(format)) - 1u;
        // The extremes sit at the two ends of the row, so the last, possibly partly covered, group
        // always has a known zero sample next to random padding.
        row[w - 1] = 0;
        const std::vector<uint8_t> bytes = PackRow(format, row);
        EXPECT_LE(bytes.size(), pitch);
        std::copy(bytes.begin(), bytes.end(), frame.packed.begin() + size_t(pitch) * y);
        frame.samples.push_back(row);
    }
    return frame;
}

// Either family behind one face.
struct RawImport {
    bool host;
    // Kept untyped because the two families have different handle types; `host` decides which type
    // it is cast back to, so it must not change after construction.
    void* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoStatus_t created;

    // Does not check the result itself but leaves it in `created`, so that tests of failing
    // creation can use the same wrapper. Tests that go on to decode must assert on `created`
    // first. The surface pointer is filled in by the create call.
    RawImport(bool h, lumoRawFormat_t f, void* staticParameters, unsigned maxW, unsigned maxH) : host(h) {
        created = h ? lumoRawImportFromHostCreate(reinterpret_cast<lumoRawImportFromHostHandle_t*>(&handle), f,
                                                  staticParameters, maxW, maxH, &surface)
                    : lumoRawImportFromDeviceCreate(reinterpret_cast<lumoRawImportFromDeviceHandle_t*>(&handle), f,
                                                    staticParameters, maxW, maxH, &surface);
    }
    ~RawImport() {
        // Creation that failed leaves the handle null, and then there is nothing to destroy.
        if (handle == nullptr) return;
        // EXPECT is used because the ASSERT macros return from the function and cannot be used in
        // a destructor.
        EXPECT_EQ(host ? lumoRawImportFromHostDestroy(static_cast<lumoRawImportFromHostHandle_t>(handle))
                       : lumoRawImportFromDeviceDestroy(static_cast<lumoRawImportFromDeviceHandle_t>(handle)),
                  LUMO_OK);
    }
    // Hands the pointer and sizes on unchanged, so the failure tests can pass null, misaligned or
    // wrong-side pointers through it.
    lumoStatus_t Decode(void* src, unsigned pitch, unsigned w, unsigned h) {
        return host ? lumoRawImportFromHostDecode(static_cast<lumoRawImportFromHostHandle_t>(handle), src, pitch, w, h)
                    : lumoRawImportFromDeviceDecode(static_cast<lumoRawImportFromDeviceHandle_t>(handle), src, pitch, w,
                                                    h);
    }
    // Decodes a frame from this family's side of memory.
    lumoStatus_t Decode(const Frame& frame, unsigned w, unsigned h) {
        // The const is cast away only because the other overload takes a plain void pointer.
        if (host) return Decode(const_cast<uint8_t*>(frame.packed.data()), frame.pitch, w, h);
        DeviceBuffer device(frame.packed.size());
        device.Upload(frame.packed);
        const lumoStatus_t status = Decode(device.data(), frame.pitch, w, h);
        // The device buffer dies when this function returns, so the per-thread stream is drained
        // first; otherwise work still queued there could read freed memory.
        EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
        return status;
    }
};

// Every destination sample against the frame's samples: unchanged for I10/I12; for I16 the
// native bits on top with the native value's top bits repeated below them.
void CheckSurface(const lumoDeviceSurfaceBuffer_t* surface, const Frame& frame, lumoRawFormat_t format, bool wide) {
    // The expected size comes from the frame, not from the maximum given at creation, so the frame
    // must have at least one row.
    const unsigned w = static_cast<unsigned>(frame.samples[0].size());
    const unsigned h = static_cast<unsigned>(frame.samples.size());
    const unsigned n = Bits(format);
    ASSERT_EQ(surface->surfaceFmt, wide ? LUMO_I16 : (n == 10 ? LUMO_I10 : LUMO_I12));
    ASSERT_EQ(surface->width, w);
    ASSERT_EQ(surface->height, h);
    // Two bytes per sample, rounded up to a multiple of 4. Even widths need no rounding: 1922
    // gives 3844. A width of 3 would give 6, rounded to 8.
    ASSERT_EQ(surface->pitch, (2 * w + 3) & ~3u);
    // Only the 2 * w sample bytes of each row are fetched, and they come back without padding;
    // that is why the index below steps by 2 * w and not by the surface pitch.
    const std::vector<uint8_t> data = xfertest::ReadPlane(surface->GetChannelR(), surface->pitch, 2 * w, h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const unsigned v = frame.samples[y][x];
            const unsigned got = xfertest::Sample16(&data[size_t(2) * w * y], x);
            if (!wide) {
                ASSERT_EQ(got, v) << "pixel " << x << "," << y;
            } else {
                // Taking the 10-bit value 0x2A7, the 16-bit result is 0xA9EA: the top ten bits
                // give back 0x2A7.
                ASSERT_EQ(got >> (16 - n), v) << "pixel " << x << "," << y;
                // The low 16 - n bits repeat the top of the value: for 0x2A7 that is 0x2A7 >> 4 =
                // 0x2A, and for 12 bits it is v >> 8. This maps zero to 0 and full scale to 65535.
                ASSERT_EQ(got & ((1u << (16 - n)) - 1u), v >> (2 * n - 16)) << "pixel " << x << "," << y;
            }
        }
}

const lumoRawFormat_t kFormats[] = {LUMO_MONOCHROME_12_BIT_PACKED, LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT,
                                    LUMO_MONOCHROME_10_BIT_PACKED,
                                    LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT,
                                    LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT};

// Bytes a packed row really occupies. Format 2 rounds up to a whole byte: 1922 samples are 19220
// bits, so 2403 bytes. The others take three bytes per pair, 2883 for the same width, which is
// exact only for even widths. Format 3 belongs here although its samples have 10 bits.
uint64_t PackedBytes(lumoRawFormat_t f, unsigned w) {
    return f == 2 ? (uint64_t(w) * 10 + 7) / 8 : uint64_t(w) * 3 / 2;
}

TEST(RawImport, EveryFormatUnpacksExactly) {
    // Host widths with a partly covered last 10-bit group; device widths multiples of 8.
    using Sizes = std::vector<std::pair<unsigned, unsigned>>;
    // Four 10-bit samples share five bytes, and each of these widths leaves a remainder of 2 by 4,
    // so the last group is half used.
    const Sizes hostSizes = {{1922, 5}, {2, 1}, {6, 2}};
    const Sizes deviceSizes = {{1928, 5}, {8, 1}};
    uint32_t seed = 100;
    for (lumoRawFormat_t f : kFormats)
        for (bool wide : {false, true})
            for (bool host : {true, false}) {
                // Its address is passed as the static parameter; a value of 1 selects the 16-bit
                // destination and 0 the native one.
                unsigned char wideFlag = wide ? 1 : 0;
                for (const auto& size : host ? hostSizes : deviceSizes) {
                    const unsigned w = size.first, h = size.second;
                    SCOPED_TRACE("format " + std::to_string(f) + (wide ? " I16 " : " native ") +
                                 (host ? "host " : "device ") + std::to_string(w) + "x" + std::to_string(h));
                    const unsigned row = static_cast<unsigned>(PackedBytes(f, w));
                    // Host rows get three spare bytes, which need not leave an aligned pitch.
                    // Device pitches must be multiples of 4, so the row is rounded up before 8
                    // bytes are added: 2410 bytes become 2412 and then 2420.
                    const unsigned pitch = host ? row + 3 : ((row + 3) & ~3u) + 8;
                    // The maximum is larger than the frame in both directions, so a surface that
                    // took its size or pitch from the maximum would fail CheckSurface. Adding 2
                    // keeps the width even, as creation requires.
                    RawImport raw(host, f, &wideFlag, w + 2, h + 1);
                    ASSERT_EQ(raw.created, LUMO_OK);
                    // Two different frames through the same component: nothing of the first
                    // may show in the second.
                    for (int pass = 0; pass < 2; ++pass) {
                        // The seed moves on with each pass, so samples left over from the previous
                        // frame would not match.
                        const Frame frame = MakeFrame(f, w, h, pitch, seed++);
                        ASSERT_EQ(raw.Decode(frame, w, h), LUMO_OK);
                        CheckSurface(raw.surface, frame, f, wide);
                    }
                }
            }
}

TEST(RawImport, ResultsDoNotDependOnWorkerCount) {
    // The worker count is a process-wide setting, so it is saved here and put back at the end.
    const int workers = cudaCpuWorkerCount();
    for (int count : {1, 8}) {
        cudaCpuSetWorkerCount(count);
        for (lumoRawFormat_t f : {LUMO_MONOCHROME_12_BIT_PACKED, LUMO_MONOCHROME_10_BIT_PACKED}) {
            RawImport raw(false, f, nullptr, 1928, 300);
            const unsigned pitch = static_cast<unsigned>((PackedBytes(f, 1928) + 3) & ~3u);
            // The fixed seed gives both worker counts the same input. Each result is checked
            // against the samples themselves, so the two runs need not be compared with each
            // other.
            const Frame frame = MakeFrame(f, 1928, 300, pitch, 7);
            ASSERT_EQ(raw.Decode(frame, 1928, 300), LUMO_OK);
            CheckSurface(raw.surface, frame, f, false);
        }
    }
    cudaCpuSetWorkerCount(workers);
}

// The GPU forms of the unpackers, run in CUDA's execution model, write the bytes the fused pass
// writes, at the launch configuration the device gets: 32 x 16 threads, a block over 256 (2-in-3
// layouts) or 512 (4-in-5) pixels of 16 rows.
TEST(RawImport, GpuFormsWriteTheFusedPassBytes) {
    // Scope guard for a global switch. Its destructor also runs when an ASSERT leaves the test
    // early, and at the end of each iteration, so the next fused decode starts with the switch
    // off.
    struct GpuForms {
        GpuForms() { cudaCpuSetGpuForms(1); }
        ~GpuForms() { cudaCpuSetGpuForms(0); }
    };
    // Widths sit two pixels to either side of 256 and just above 512 and 1024, and heights include
    // 16, 17 and 33, so blocks at the right and bottom edges are only partly covered.
    const std::vector<std::pair<unsigned, unsigned>> sizes = {{2, 1},    {6, 3},    {254, 17},
                                                              {258, 16}, {514, 33}, {1026, 5}};
    uint32_t seed = 900;
    for (lumoRawFormat_t f : kFormats)
        for (bool wide : {false, true})
            for (const auto& size : sizes) {
                const unsigned w = size.first, h = size.second;
                SCOPED_TRACE("format " + std::to_string(f) + (wide ? " I16 " : " native ") + std::to_string(w) + "x" +
                             std::to_string(h));
                unsigned char wideFlag = wide ? 1 : 0;
                const unsigned pitch = static_cast<unsigned>((PackedBytes(f, w) + 3) & ~3u) + 4;
                const Frame frame = MakeFrame(f, w, h, pitch, seed++);
                // The reference decode must finish before the guard below is created, or both
                // results would come from the same code path.
                RawImport fused(true, f, &wideFlag, w, h);
                ASSERT_EQ(fused.created, LUMO_OK);
                ASSERT_EQ(fused.Decode(frame, w, h), LUMO_OK);
                const std::vector<uint8_t> expected =
                    xfertest::ReadPlane(fused.surface->GetChannelR(), fused.surface->pitch, 2 * w, h);
                GpuForms gpu;
                // This uses the host family despite its name, because widths such as 254 are not
                // multiples of 8 and the device family refuses those.
                RawImport device(true, f, &wideFlag, w, h);
                ASSERT_EQ(device.created, LUMO_OK);
                ASSERT_EQ(device.Decode(frame, w, h), LUMO_OK);
                dim3 grid, block;
                // Starts at 1 so that the later check for 0 shows the launch query really wrote
                // it.
                size_t shared = 1;
                // Reports the most recent launch only, so nothing that launches a kernel may come
                // between the decode and this query.
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
                const unsigned perBlock = f == LUMO_MONOCHROME_10_BIT_PACKED ? 512 : 256;
                EXPECT_EQ(block.x, 32u);
                EXPECT_EQ(block.y, 16u);
                // Rounds up to whole blocks: width 514 needs three blocks of 256 but two of 512.
                EXPECT_EQ(grid.x, (w + perBlock - 1) / perBlock);
                EXPECT_EQ(grid.y, (h + 15) / 16);
                EXPECT_EQ(shared, 0u);
                EXPECT_EQ(xfertest::ReadPlane(device.surface->GetChannelR(), device.surface->pitch, 2 * w, h),
                          expected);
                // Equality with the fused output alone would miss an error shared by both forms,
                // so the samples are checked as well.
                CheckSurface(device.surface, frame, f, wide);
            }
}

TEST(RawImport, SurfaceSizesAndAllocation) {
    {
        // 2048 x 1536 of format 0 from device memory at pitch 3072: I12 of pitch 4096; with the
        // static parameter set, I16.
        unsigned char one = 1, zero = 0;
        // A null parameter must behave like a flag of 0, and both give the native 12-bit surface.
        for (unsigned char* flag : {&zero, &one, static_cast<unsigned char*>(nullptr)}) {
            RawImport raw(false, LUMO_MONOCHROME_12_BIT_PACKED, flag, 2048, 1536);
            ASSERT_EQ(raw.created, LUMO_OK);
            // The buffer is not filled, since only the format and geometry of the surface are
            // checked here.
            DeviceBuffer device(size_t(3072) * 1536);
            ASSERT_EQ(raw.Decode(device.data(), 3072, 2048, 1536), LUMO_OK);
            EXPECT_EQ(raw.surface->surfaceFmt, flag == &one ? LUMO_I16 : LUMO_I12);
            EXPECT_EQ(raw.surface->pitch, 4096u);
            EXPECT_EQ(raw.surface->width, 2048u);
            EXPECT_EQ(raw.surface->height, 1536u);
        }
    }
    {
        // Host format 4 at 4096 x 3000: staging 6144 x 3000 and I12 8192 x 3000 in one block.
        const size_t count = cudaCpuAllocationCount();
        RawImport raw(true, LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT, nullptr, 4096, 3000);
        ASSERT_EQ(raw.created, LUMO_OK);
        // Counts allocation calls, not bytes: staging and surface must come from one call, which
        // also means one point of failure at creation.
        EXPECT_EQ(cudaCpuAllocationCount(), count + 1);
        size_t size = 0;
        ASSERT_EQ(lumoRawImportFromHostGetAllocatedGpuMemorySize(static_cast<lumoRawImportFromHostHandle_t>(raw.handle),
                                                                 &size),
                  LUMO_OK);
        EXPECT_EQ(size, 6144u * 3000u + 8192u * 3000u);
    }
    {
        // Host format 2 of width 2046: staging pitch ceil(2046 x 1.25) = 2558 -> 2560, rows
        // 2558 bytes long are read from the caller (pitch exactly 2558 works).
        RawImport raw(true, LUMO_MONOCHROME_10_BIT_PACKED, nullptr, 2046, 2);
        const Frame frame = MakeFrame(LUMO_MONOCHROME_10_BIT_PACKED, 2046, 2, 2558, 3);
        ASSERT_EQ(raw.Decode(frame, 2046, 2), LUMO_OK);
        CheckSurface(raw.surface, frame, LUMO_MONOCHROME_10_BIT_PACKED, false);
        size_t size = 0;
        ASSERT_EQ(lumoRawImportFromHostGetAllocatedGpuMemorySize(static_cast<lumoRawImportFromHostHandle_t>(raw.handle),
                                                                 &size),
                  LUMO_OK);
        EXPECT_EQ(size, 5120u + 8192u);  // 2560 x 2 -> 5120; I10 4092 x 2 = 8184 -> 8192
    }
}

// Injected faults are global. Clearing them after each test keeps a fault that was never used up,
// for example after an early return, from hitting the next test.
class RawFailures : public ::testing::Test {
protected:
    void TearDown() override { cudaCpuClearFaults(); }
};

TEST_F(RawFailures, Create) {
    // 65536 is the first size past the limit. An odd maximum width is an invalid value at
    // creation, whereas an odd width at decode is an invalid size.
    struct Case {
        const char* name;
        lumoRawFormat_t format;
        unsigned maxW, maxH;
        bool failAllocation;
        lumoStatus_t expected;
    } const cases[] = {
        {"max width above 65535", LUMO_MONOCHROME_12_BIT_PACKED, 65536, 2, false, LUMO_INVALID_SIZE},
        {"max height above 65535", LUMO_MONOCHROME_12_BIT_PACKED, 64, 65536, false, LUMO_INVALID_SIZE},
        {"raw format 5", static_cast<lumoRawFormat_t>(5), 64, 2, false, LUMO_INVALID_VALUE},
        {"odd max width", LUMO_MONOCHROME_10_BIT_PACKED, 2047, 2, false, LUMO_INVALID_VALUE},
        {"allocation fails", LUMO_MONOCHROME_12_BIT_PACKED, 64, 2, true, LUMO_INSUFFICIENT_DEVICE_MEMORY},
    };
    for (const Case& c : cases)
        for (bool host : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (host ? " host" : " device"));
            const size_t bytes = cudaCpuAllocatedBytes();
            // Armed right before creation so that the allocation inside it is the one that fails.
            if (c.failAllocation) cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
            RawImport raw(host, c.format, nullptr, c.maxW, c.maxH);
            EXPECT_EQ(raw.created, c.expected);
            EXPECT_EQ(raw.handle, nullptr);
            // Checked while the wrapper is still alive, so a failed creation must itself have
            // released everything it allocated.
            EXPECT_EQ(cudaCpuAllocatedBytes(), bytes);
            cudaCpuClearFaults();
        }
    lumoRawImportFromHostHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    EXPECT_EQ(lumoRawImportFromHostCreate(nullptr, LUMO_MONOCHROME_12_BIT_PACKED, nullptr, 8, 8, &surface),
              LUMO_INVALID_VALUE);
    // With no place for the surface pointer creation must fail without handing out a handle, which
    // the check below confirms.
    EXPECT_EQ(lumoRawImportFromHostCreate(&handle, LUMO_MONOCHROME_12_BIT_PACKED, nullptr, 8, 8, nullptr),
              LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(RawFailures, Decode) {
    DeviceBuffer device(4096 * 40);
    std::vector<uint8_t> host(4096 * 40, 1);
    void* d = device.data();
    void* h = host.data();
    // Each row should break one rule while meeting the others. At width 64 a packed row is 96
    // bytes: pitch 92 is aligned but short, 98 is long enough but misaligned. Width 66 needs 99
    // bytes, so pitch 200 leaves the maximum as the only cause. Pitch 8192 puts the last row at
    // byte 253952, beyond the 163840-byte buffer.
    struct Case {
        const char* name;
        bool host;
        void* src;
        unsigned pitch, width, height;
        bool failCopy, failLaunch;
        lumoStatus_t expected;
    } const cases[] = {
        {"host odd width", true, h, 96, 63, 32, false, false, LUMO_INVALID_SIZE},
        {"host width 60 accepted", true, h, 96, 60, 32, false, false, LUMO_OK},
        {"device width not a multiple of 8", false, d, 96, 60, 32, false, false, LUMO_INVALID_SIZE},
        {"width above max", true, h, 200, 66, 32, false, false, LUMO_INVALID_SIZE},
        {"height above max", false, d, 96, 64, 33, false, false, LUMO_INVALID_SIZE},
        {"host pitch below row", true, h, 95, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
        {"host copy fails", true, h, 96, 64, 32, true, false, LUMO_EXECUTION_FAILURE},
        {"device pointer misaligned", false, device.data() + 1, 96, 64, 32, false, false, LUMO_UNALIGNED_DATA},
        {"device pitch misaligned", false, d, 98, 64, 32, false, false, LUMO_UNALIGNED_DATA},
        {"device pitch below row", false, d, 92, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
        {"device source in host memory", false, h, 96, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
        {"device rows beyond the buffer", false, d, 8192, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
        {"launch fails", false, d, 96, 64, 32, false, true, LUMO_INTERNAL_ERROR},
        {"host null source", true, nullptr, 96, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
        {"device null source", false, nullptr, 96, 64, 32, false, false, LUMO_EXECUTION_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new component per case, with a maximum of exactly 64 x 32, keeps one case from
        // affecting another.
        RawImport raw(c.host, LUMO_MONOCHROME_12_BIT_PACKED, nullptr, 64, 32);
        ASSERT_EQ(raw.created, LUMO_OK);
        // Faults are armed after creation, so creation cannot use them up and the decode meets
        // them.
        if (c.failCopy) cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
        if (c.failLaunch) cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
        EXPECT_EQ(raw.Decode(c.src, c.pitch, c.width, c.height), c.expected);
        // Must come before the second decode, which would otherwise run into a fault the first one
        // did not reach.
        cudaCpuClearFaults();
        EXPECT_EQ(raw.Decode(c.host ? h : d, 96, 64, 32), LUMO_OK);  // still usable
    }
    // Ordinary readable memory that is not a component: the calls must report an invalid handle
    // rather than use its contents. The last two calls expect the same for null.
    uint32_t garbage[16] = {0x12345678u};
    size_t size = 0;
    auto* badHost = reinterpret_cast<lumoRawImportFromHostHandle_t>(garbage);
    auto* badDevice = reinterpret_cast<lumoRawImportFromDeviceHandle_t>(garbage);
    EXPECT_EQ(lumoRawImportFromHostDecode(badHost, h, 96, 64, 32), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoRawImportFromHostGetAllocatedGpuMemorySize(badHost, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoRawImportFromHostDestroy(badHost), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoRawImportFromDeviceDecode(badDevice, d, 96, 64, 32), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoRawImportFromDeviceGetAllocatedGpuMemorySize(nullptr, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoRawImportFromDeviceDestroy(nullptr), LUMO_INVALID_HANDLE);
}

// The host family reads exactly the packed bytes of each row from the caller: a pitch one
// byte shorter than the row overlaps the next row and is refused; the row's own length works.
TEST_F(RawFailures, HostRowLengthOfEachLayout) {
    // The row lengths are written out rather than taken from PackedBytes, so they check
    // independently: 2046 samples of 10 bits are 2557.5 bytes, hence 2558, while format 3 needs
    // 3072 bytes for 2048 samples.
    struct Case {
        lumoRawFormat_t format;
        unsigned width;
        unsigned rowBytes;
    } const cases[] = {
        {LUMO_MONOCHROME_10_BIT_PACKED, 2048, 2560},
        {LUMO_MONOCHROME_10_BIT_PACKED, 2046, 2558},
        {LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT, 2048, 3072},
        {LUMO_MONOCHROME_12_BIT_PACKED, 2046, 3069},
        {LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " width " + std::to_string(c.width));
        RawImport raw(true, c.format, nullptr, c.width, 3);
        ASSERT_EQ(raw.created, LUMO_OK);
        // Holds exactly three rows with no slack, so a read past the packed length of the last row
        // would leave the buffer. The fill value does not matter, as only the status is checked.
        std::vector<uint8_t> host(size_t(c.rowBytes) * 3, 0x33);
        EXPECT_EQ(raw.Decode(host.data(), c.rowBytes - 1, c.width, 3), LUMO_EXECUTION_FAILURE);
        cudaCpuClearFaults();
        // The same component must accept the exact row length right after refusing the shorter
        // pitch.
        EXPECT_EQ(raw.Decode(host.data(), c.rowBytes, c.width, 3), LUMO_OK);
    }
}

}  // namespace
