// TransferFailuresTest.cpp - every failure status of the import and export families: creation
// limits and formats, sizes, caller memory that cannot be read or written as described,
// alignment of word-read device sources, injected allocation, copy, wait and launch faults,
// wrong handles; a failed call leaves the handle usable
#include <gtest/gtest.h>

#include <cuda_cpu.h>

#include <functional>
#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDataTransfer.h"
#include "lumo/lumoSurface.h"

namespace {

using xfertest::DeviceBuffer;
using xfertest::RandomRows;

// Drives the import and export calls of the data transfer library into failure, one cause at a
// time, and compares the returned status. The table-driven copy tests create a fresh handle per
// case, pass a bad argument or arm one CUDA fault just before the copy, clear the faults, then
// copy again through the same handle with good arguments. The fault switches and the device
// allocation ledger are shared by the tests, so faults are cleared after use and ledger figures
// are compared with a reading taken just before. ExportCopy extends the base fixture with two
// filled surfaces that serve as export sources, while Stub supplies sources without memory.
// CallerPixelBytes gives the import test the tight row size for its second copy; its 2-byte
// default serves the one-channel 16-bit formats, so a format with another pixel size needs its own
// case.
unsigned CallerPixelBytes(lumoSurfaceFormat_t f) {
    switch (f) {
        case LUMO_I8:
            return 1;
        case LUMO_RGB8:
        case LUMO_BGR8:
            return 3;
        case LUMO_BGRX8:
            return 4;
        case LUMO_RGB12:
        case LUMO_RGB16:
            return 6;
        default:
            return 2;
    }
}

// An ASSERT that fails leaves a test body at once and skips the clearing done there. Clearing in
// teardown as well keeps a fault that is still armed from hitting the next test.
class TransferFailures : public ::testing::Test {
protected:
    void TearDown() override { cudaCpuClearFaults(); }
};

// One row of the creation tables. The import test passes the format and maxima to the create call;
// the export test builds a stub source from them, because an export takes both from its source.
struct CreateCase {
    const char* name;
    lumoSurfaceFormat_t format;
    unsigned maxWidth, maxHeight;
    // Arms a failure of the next device allocation just before the create call. It does not by
    // itself mean that an error is expected: a create that allocates nothing still succeeds.
    bool failAllocation;
    lumoStatus_t expected;
};

TEST_F(TransferFailures, ImportCreate) {
    // The limit is tested from both sides: 65535 is accepted and 65536 refused. The other
    // dimension is 1, so the accepted case needs little memory. The allocation case uses a format
    // and size that are otherwise valid, which leaves the injected fault as its sole cause of
    // failure.
    const CreateCase cases[] = {
        {"max width above 65535", LUMO_I8, 65536, 1, false, LUMO_INVALID_SIZE},
        {"max height above 65535", LUMO_I8, 1, 65536, false, LUMO_INVALID_SIZE},
        {"65535 wide", LUMO_I8, 65535, 1, false, LUMO_OK},
        {"CrCbY", LUMO_CRCBY, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"YCbCr", LUMO_YCBCR, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"C3X32", LUMO_C3X32, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"planar 12-bit", LUMO_RGB12_PLANAR, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"planar 16-bit", LUMO_RGB16_PLANAR, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"unknown format", static_cast<lumoSurfaceFormat_t>(99), 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"allocation fails", LUMO_RGB12, 64, 64, true, LUMO_INSUFFICIENT_DEVICE_MEMORY},
    };
    for (const CreateCase& c : cases) {
        for (bool host : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (host ? " host" : " device"));
            // Read anew in each pass, so a leak is charged to the case and family that caused it.
            const size_t before = cudaCpuAllocatedBytes();
            // A recognisable non-null value that is never dereferenced. Starting from null could
            // not tell a handle left alone from one overwritten with null.
            void* const untouched = reinterpret_cast<void*>(0x1234);
            void* handle = untouched;
            lumoDeviceSurfaceBuffer_t* dst = nullptr;
            if (c.failAllocation) cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
            // One void* stands in for both handle types, so the two families can share the loop;
            // it is cast back to the matching type before it is destroyed.
            const lumoStatus_t status =
                host ? lumoImportFromHostCreate(reinterpret_cast<lumoImportFromHostHandle_t*>(&handle), c.format,
                                                c.maxWidth, c.maxHeight, &dst)
                     : lumoImportFromDeviceCreate(reinterpret_cast<lumoImportFromDeviceHandle_t*>(&handle), c.format,
                                                  c.maxWidth, c.maxHeight, &dst);
            EXPECT_EQ(status, c.expected);
            if (status == LUMO_OK) {
                EXPECT_NE(dst, nullptr);
                if (host)
                    EXPECT_EQ(lumoImportFromHostDestroy(static_cast<lumoImportFromHostHandle_t>(handle)), LUMO_OK);
                else
                    EXPECT_EQ(lumoImportFromDeviceDestroy(static_cast<lumoImportFromDeviceHandle_t>(handle)), LUMO_OK);
            } else {
                // A refused create must not write its outputs, so a caller can't mistake a
                // leftover value for a new handle.
                EXPECT_EQ(handle, untouched);
                EXPECT_EQ(dst, nullptr);
            }
            // Holds on both paths: a successful create has been destroyed by now, and a failed one
            // must have released whatever it had taken. The destination surface is never freed
            // separately here, because destroying the import releases it.
            EXPECT_EQ(cudaCpuAllocatedBytes(), before);
            cudaCpuClearFaults();
        }
    }
    // A failed allocation leaves nothing behind that a later launch check would take for
    // its own failure.
    cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
    lumoImportFromHostHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoImportFromHostCreate(&handle, LUMO_BGR8, 8, 8, &dst), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    // No clearing of faults comes between the two creates: the injected fault is used up by the
    // first, and the second must succeed by itself.
    ASSERT_EQ(lumoImportFromHostCreate(&handle, LUMO_BGR8, 8, 8, &dst), LUMO_OK);
    std::vector<uint8_t> image(8 * 8 * 3, 1);
    // BGR8 is used because importing it launches an R/B exchange kernel, so an error left over
    // from the failed allocation would surface in this copy. The rows are tight: 8 pixels x 3
    // bytes = 24.
    EXPECT_EQ(lumoImportFromHostCopy(handle, image.data(), 8, 24, 8), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(handle), LUMO_OK);
    // Reset because the variable still holds the destroyed handle; the null check at the end then
    // shows that the refused creates wrote nothing.
    handle = nullptr;
    // Null out pointers.
    EXPECT_EQ(lumoImportFromHostCreate(nullptr, LUMO_I8, 8, 8, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoImportFromHostCreate(&handle, LUMO_I8, 8, 8, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, nullptr);
}

TEST_F(TransferFailures, ImportAllocationSizeIsStagingAndDestination) {
    lumoImportFromHostHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // A width of 101 makes both pitches round up to a multiple of 4: 101 x 6 = 606 becomes 608,
    // and 101 x 2 = 202 becomes 204. Each block is then rounded up to 128 bytes, and both 4256 and
    // 4284 land on 34 x 128 = 4352.
    ASSERT_EQ(lumoImportFromHostCreate(&handle, LUMO_RGB12, 101, 7, &dst), LUMO_OK);
    size_t size = 0;
    ASSERT_EQ(lumoImportFromHostGetAllocatedGpuMemorySize(handle, &size), LUMO_OK);
    // Staging RGB12: pitch 608 x 7 = 4256 -> 4352; planes: pitch 204 x 7 x 3 = 4284 -> 4352.
    EXPECT_EQ(size, 4352u + 4352u);
    EXPECT_EQ(lumoImportFromHostGetAllocatedGpuMemorySize(handle, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoImportFromHostDestroy(handle), LUMO_OK);
}

// One row of the import copy table. The host flag picks the import family and the kind of buffer
// used for the second, valid copy; it does not restrict the source that the failing call passes.
struct CopyCase {
    const char* name;
    bool host;
    lumoSurfaceFormat_t format;
    // Takes the copy as a callback because the handle does not exist when the table is built.
    // Being code rather than plain arguments, it can also arm a fault immediately before the call.
    std::function<lumoStatus_t(const std::function<lumoStatus_t(void*, unsigned, unsigned, unsigned)>&)> run;
    lumoStatus_t expected;
};

TEST_F(TransferFailures, ImportCopy) {
    // Imports of at most 64 x 32; sources of 64 x 32 pixels of 6 bytes with room to spare.
    DeviceBuffer device(64 * 6 * 40 + 64);
    // The size is 384 x 40 + 64 = 15424 bytes, the same as the device buffer. Tight 6-byte rows
    // need 384 x 32 = 12288, so the valid copies fit for each format in the table.
    std::vector<uint8_t> host(64 * 6 * 40 + 64, 7);
    void* d = device.data();
    void* h = host.data();
    // Two bytes past the start of the allocation, so not on a 4-byte boundary. A 12288-byte image
    // still fits behind it, which leaves alignment as the one thing wrong.
    unsigned char* odd = device.data() + 2;
    using Copy = std::function<lumoStatus_t(void*, unsigned, unsigned, unsigned)>;
    // Each row breaks a single rule. A pitch of 386 covers the 384-byte row but is no multiple of
    // 4, so it is unaligned; 380 is a multiple of 4 but too short, so it is an execution failure.
    // For rows beyond the buffer, a pitch of 512 starts the last row at 31 x 512 = 15872, past the
    // 15424 bytes available.
    const CopyCase cases[] = {
        {"width above max", true, LUMO_I8, [&](const Copy& c) { return c(h, 65, 65, 32); }, LUMO_INVALID_SIZE},
        {"height above max", false, LUMO_I8, [&](const Copy& c) { return c(d, 64, 64, 33); }, LUMO_INVALID_SIZE},
        {"host pitch below row", true, LUMO_RGB8, [&](const Copy& c) { return c(h, 64, 191, 32); },
         LUMO_EXECUTION_FAILURE},
        {"device pitch below row", false, LUMO_I16, [&](const Copy& c) { return c(d, 64, 127, 32); },
         LUMO_EXECUTION_FAILURE},
        {"device import of host memory", false, LUMO_I8, [&](const Copy& c) { return c(h, 64, 64, 32); },
         LUMO_EXECUTION_FAILURE},
        {"device rows beyond the buffer", false, LUMO_I8, [&](const Copy& c) { return c(d, 64, 512, 32); },
         LUMO_EXECUTION_FAILURE},
        {"host null source", true, LUMO_RGB16, [&](const Copy& c) { return c(nullptr, 64, 384, 32); },
         LUMO_EXECUTION_FAILURE},
        {"device null source", false, LUMO_BGR8, [&](const Copy& c) { return c(nullptr, 64, 192, 32); },
         LUMO_EXECUTION_FAILURE},
        {"copy fails", true, LUMO_I8,
         [&](const Copy& c) {
             // Armed inside the callback, after the handle was created, so that creation can't use
             // up the fault. The arguments are valid, and a failed memory copy is reported as an
             // execution failure.
             cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
             return c(h, 64, 64, 32);
         },
         LUMO_EXECUTION_FAILURE},
        {"word-read source misaligned", false, LUMO_RGB16, [&](const Copy& c) { return c(odd, 64, 384, 32); },
         LUMO_UNALIGNED_DATA},
        {"word-read pitch misaligned", false, LUMO_RGB12, [&](const Copy& c) { return c(d, 64, 386, 32); },
         LUMO_UNALIGNED_DATA},
        {"word-read pitch below row", false, LUMO_RGB16, [&](const Copy& c) { return c(d, 64, 380, 32); },
         LUMO_EXECUTION_FAILURE},
        {"word-read host memory", false, LUMO_RGB16, [&](const Copy& c) { return c(h, 64, 384, 32); },
         LUMO_EXECUTION_FAILURE},
        {"word-read rows beyond the buffer", false, LUMO_RGB16, [&](const Copy& c) { return c(d, 64, 4096, 32); },
         LUMO_EXECUTION_FAILURE},
        {"word-read null source", false, LUMO_RGB16, [&](const Copy& c) { return c(nullptr, 64, 384, 32); },
         LUMO_EXECUTION_FAILURE},
        {"exchange launch fails", true, LUMO_BGR8,
         [&](const Copy& c) {
             // A failed kernel launch gives an internal error, unlike a failed memory copy. Host
             // BGR8 is chosen because its import launches the exchange; the pitch is the tight 64
             // x 3 = 192.
             cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
             return c(h, 64, 192, 32);
         },
         LUMO_INTERNAL_ERROR},
        {"split launch fails", false, LUMO_RGB16,
         [&](const Copy& c) {
             // The source is aligned and large enough, so the call gets past the checks on caller
             // memory and reaches the kernel that splits the pixels into planes.
             cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
             return c(d, 64, 384, 32);
         },
         LUMO_INTERNAL_ERROR},
        {"packing launch fails", true, LUMO_BGRX8,
         [&](const Copy& c) {
             // The 4-byte caller pixels have to be packed, which takes a launch that can fail. The
             // pitch is the tight 64 x 4 = 256.
             cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
             return c(h, 64, 256, 32);
         },
         LUMO_INTERNAL_ERROR},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        // ASSERT rather than EXPECT: without a handle, the rest of the pass would report
        // misleading statuses.
        if (c.host)
            ASSERT_EQ(lumoImportFromHostCreate(reinterpret_cast<lumoImportFromHostHandle_t*>(&handle), c.format, 64, 32,
                                               &dst),
                      LUMO_OK);
        else
            ASSERT_EQ(lumoImportFromDeviceCreate(reinterpret_cast<lumoImportFromDeviceHandle_t*>(&handle), c.format, 64,
                                                 32, &dst),
                      LUMO_OK);
        // Captures the handle by reference and hides the family, so the failing call and the later
        // valid one go through the same path.
        const Copy copy = [&](void* src, unsigned w, unsigned pitch, unsigned rows) {
            return c.host ? lumoImportFromHostCopy(static_cast<lumoImportFromHostHandle_t>(handle), src, w, pitch, rows)
                          : lumoImportFromDeviceCopy(static_cast<lumoImportFromDeviceHandle_t>(handle), src, w, pitch,
                                                     rows);
        };
        EXPECT_EQ(c.run(copy), c.expected);
        // If the call returned before reaching the armed operation, the fault would still be
        // pending and would spoil the copy below.
        cudaCpuClearFaults();
        // Still usable.
        const unsigned row = 64 * CallerPixelBytes(c.format);
        // Reuses the handle that has just failed, with a full 64 x 32 image in tight rows from the
        // family's own kind of memory. A status left behind in the handle would show here.
        EXPECT_EQ(copy(c.host ? h : d, 64, row, 32), LUMO_OK);
        if (c.host)
            EXPECT_EQ(lumoImportFromHostDestroy(static_cast<lumoImportFromHostHandle_t>(handle)), LUMO_OK);
        else
            EXPECT_EQ(lumoImportFromDeviceDestroy(static_cast<lumoImportFromDeviceHandle_t>(handle)), LUMO_OK);
    }
}

// Passes bad handles to the copy, size, change-source and destroy calls, while real handles exist
// alongside to show that they are unaffected.
TEST_F(TransferFailures, WrongHandles) {
    lumoImportFromHostHandle_t importHandle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&importHandle, LUMO_RGB8, 8, 8, &surface), LUMO_OK);
    lumoExportToHostHandle_t exportHandle = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    ASSERT_EQ(lumoExportToHostCreate(&exportHandle, &format, surface), LUMO_OK);
    lumoExportToDeviceHandle_t deviceExport = nullptr;
    ASSERT_EQ(lumoExportToDeviceCreate(&deviceExport, &format, surface), LUMO_OK);

    // A record whose first words are not the signature, and null.
    uint32_t garbage[64] = {0xDEADBEEEu};
    // The four pointers share one block and differ only in type. It is a full array of 64 words
    // rather than a single word, so a check that looks at the start of a record has real memory to
    // read.
    auto* badImport = reinterpret_cast<lumoImportFromHostHandle_t>(garbage);
    auto* badDeviceImport = reinterpret_cast<lumoImportFromDeviceHandle_t>(garbage);
    auto* badExport = reinterpret_cast<lumoExportToHostHandle_t>(garbage);
    auto* badDeviceExport = reinterpret_cast<lumoExportToDeviceHandle_t>(garbage);
    // Large enough for the 8 x 8 RGB8 image that the calls describe. It is host memory even for
    // the device calls, which would fail for that reason with a valid handle; the expected status
    // requires the handle to be judged first.
    std::vector<uint8_t> buffer(8 * 8 * 3);
    size_t size = 0;
    // The first pass uses the bad record, the second null pointers; both must give the same
    // status.
    for (bool null : {false, true}) {
        auto* i = null ? nullptr : badImport;
        auto* di = null ? nullptr : badDeviceImport;
        auto* e = null ? nullptr : badExport;
        auto* de = null ? nullptr : badDeviceExport;
        EXPECT_EQ(lumoImportFromHostCopy(i, buffer.data(), 8, 24, 8), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoImportFromHostGetAllocatedGpuMemorySize(i, &size), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoImportFromHostDestroy(i), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoImportFromDeviceCopy(di, buffer.data(), 8, 24, 8), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoImportFromDeviceGetAllocatedGpuMemorySize(di, &size), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoImportFromDeviceDestroy(di), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToHostCopy(e, buffer.data(), 8, 24, 8, nullptr), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToHostChangeSrcBuffer(e, surface), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToHostGetAllocatedGpuMemorySize(e, &size), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToHostDestroy(e), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToDeviceCopy(de, buffer.data(), 8, 24, 8, nullptr), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToDeviceChangeSrcBuffer(de, surface), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToDeviceGetAllocatedGpuMemorySize(de, &size), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoExportToDeviceDestroy(de), LUMO_INVALID_HANDLE);
    }
    // The exports go first because they read from the surface that the import owns. These destroys
    // also confirm that the real handles survived the bad calls.
    EXPECT_EQ(lumoExportToDeviceDestroy(deviceExport), LUMO_OK);
    EXPECT_EQ(lumoExportToHostDestroy(exportHandle), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(importHandle), LUMO_OK);
}

// A stub descriptor of the given format and maxima (no memory), owned by the test.
struct Stub {
    lumoDeviceSurfaceBuffer_t* buffer = nullptr;
    // EXPECT is used because a constructor can't contain gtest's ASSERT macros, which return from
    // the function. On failure the test carries on and the buffer may still be null.
    Stub(lumoSurfaceFormat_t f, unsigned w, unsigned h) {
        EXPECT_EQ(lumoDeviceSurfaceBufferStubCreate(f, w, h, &buffer), LUMO_OK);
    }
    // Runs at the end of the scope, also when an ASSERT leaves the test early. An export made from
    // a stub must be destroyed inside that scope, since it refers to the descriptor.
    ~Stub() { lumoDeviceSurfaceBufferStubDestroy(&buffer); }
};

TEST_F(TransferFailures, ExportCreate) {
    // The stub accepts these formats and sizes, so the refusals come from the export itself. The
    // last two rows arm the same allocation fault: RGB16 needs a staging surface and fails, while
    // I12 never allocates and succeeds.
    const CreateCase cases[] = {
        {"max width above 65535", LUMO_I8, 65536, 1, false, LUMO_INVALID_SIZE},
        {"max height above 65535", LUMO_I16, 1, 65536, false, LUMO_INVALID_SIZE},
        {"BGRX8", LUMO_BGRX8, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"CrCbY", LUMO_CRCBY, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"YCbCr", LUMO_YCBCR, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"C3X32", LUMO_C3X32, 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"unknown format", static_cast<lumoSurfaceFormat_t>(15), 8, 8, false, LUMO_UNSUPPORTED_SURFACE},
        {"planar staging allocation fails", LUMO_RGB16, 64, 64, true, LUMO_INSUFFICIENT_DEVICE_MEMORY},
        {"plain source allocates nothing", LUMO_I12, 64, 64, true, LUMO_OK},
    };
    for (const CreateCase& c : cases) {
        for (bool host : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (host ? " host" : " device"));
            Stub source(c.format, c.maxWidth, c.maxHeight);
            // A copy of the descriptor itself, so a change made through the pointer during the
            // create call can be detected.
            const lumoDeviceSurfaceBuffer_t before = *source.buffer;
            // Read after the stub is built, so that the figure covers the export alone.
            const size_t allocated = cudaCpuAllocatedBytes();
            void* handle = nullptr;
            lumoSurfaceFormat_t format = LUMO_I8;
            if (c.failAllocation) cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
            const lumoStatus_t status =
                host ? lumoExportToHostCreate(reinterpret_cast<lumoExportToHostHandle_t*>(&handle), &format,
                                              source.buffer)
                     : lumoExportToDeviceCreate(reinterpret_cast<lumoExportToDeviceHandle_t*>(&handle), &format,
                                                source.buffer);
            EXPECT_EQ(status, c.expected);
            if (status == LUMO_OK) {
                // Starts at 1 so that the expected 0 must have been written by the query.
                size_t size = 1;
                if (host) {
                    EXPECT_EQ(lumoExportToHostGetAllocatedGpuMemorySize(static_cast<lumoExportToHostHandle_t>(handle),
                                                                        &size),
                              LUMO_OK);
                    EXPECT_EQ(lumoExportToHostDestroy(static_cast<lumoExportToHostHandle_t>(handle)), LUMO_OK);
                } else {
                    EXPECT_EQ(lumoExportToDeviceGetAllocatedGpuMemorySize(
                                  static_cast<lumoExportToDeviceHandle_t>(handle), &size),
                              LUMO_OK);
                    EXPECT_EQ(lumoExportToDeviceDestroy(static_cast<lumoExportToDeviceHandle_t>(handle)), LUMO_OK);
                }
                // Of the rows above, just the I12 one gets here, and it needs no staging surface.
                EXPECT_EQ(size, 0u);
            } else {
                EXPECT_EQ(handle, nullptr);
            }
            // The source is left as it was.
            EXPECT_EQ(source.buffer->surfaceFmt, before.surfaceFmt);
            EXPECT_EQ(source.buffer->maxWidth, before.maxWidth);
            EXPECT_EQ(cudaCpuAllocatedBytes(), allocated);
            // Needed above all after the I12 row, whose armed fault no allocation has used up.
            cudaCpuClearFaults();
        }
    }
    Stub source(LUMO_RGB16, 16, 4);
    lumoExportToHostHandle_t handle = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    // Each argument is null in turn while the other two are valid; the handle must still be null
    // afterwards.
    EXPECT_EQ(lumoExportToHostCreate(&handle, &format, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoExportToHostCreate(&handle, nullptr, source.buffer), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoExportToHostCreate(nullptr, &format, source.buffer), LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, nullptr);
    // The exclusive create builds the same component: format 14 is reported as RGB16 and the
    // allocation is the RGB16 staging surface (96 x 4 = 384 bytes, already a multiple of 128).
    ASSERT_EQ(lumoExportToHostExclusiveCreate(&handle, &format, source.buffer), LUMO_OK);
    EXPECT_EQ(format, LUMO_RGB16);
    size_t size = 0;
    EXPECT_EQ(lumoExportToHostGetAllocatedGpuMemorySize(handle, &size), LUMO_OK);
    EXPECT_EQ(size, 384u);
    EXPECT_EQ(lumoExportToHostDestroy(handle), LUMO_OK);
    lumoExportToDeviceHandle_t device = nullptr;
    // The device family offers the exclusive create too, with the same arguments as the ordinary
    // one.
    ASSERT_EQ(lumoExportToDeviceExclusiveCreate(&device, &format, source.buffer), LUMO_OK);
    EXPECT_EQ(lumoExportToDeviceDestroy(device), LUMO_OK);
}

// What an export allocates: planar sources an interleaved staging surface of the maximum size
// (rounded up to 128 bytes), every other source nothing, for the host and the device family
// alike; the R/B exchange of RGB8 needs no staging. The reported size is what the device ledger
// saw.
TEST_F(TransferFailures, ExportAllocationFollowsTheRule) {
    const lumoSurfaceFormat_t formats[] = {LUMO_I8,   LUMO_I10,   LUMO_I12,          LUMO_I16,
                                           LUMO_RGB8, LUMO_RGB12, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR};
    for (lumoSurfaceFormat_t f : formats) {
        for (bool host : {true, false}) {
            SCOPED_TRACE(std::to_string(f) + (host ? " host" : " device"));
            const unsigned w = 1920, h = 1080;
            Stub source(f, w, h);
            // RGB12 surfaces are held as 12-bit planes.
            const bool planar =
                source.buffer->surfaceFmt == LUMO_RGB12_PLANAR || source.buffer->surfaceFmt == LUMO_RGB16_PLANAR;
            // Ties the flag, read from the stub's stored format, back to the requested one. RGB12
            // and RGB12_PLANAR must both come out planar, otherwise the rule below would be
            // computed for the wrong kind of source.
            EXPECT_EQ(planar, f == LUMO_RGB12 || f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR);
            // Adding 127 before the integer division rounds up to a multiple of 128. Here 1920 x 6
            // x 1080 = 12441600 is already 97200 x 128, so the rounding changes nothing at this
            // size.
            const uint64_t rule = planar ? ((uint64_t{w} * 6 * h + 127) / 128) * 128 : 0;
            const size_t before = cudaCpuAllocatedBytes();
            void* handle = nullptr;
            lumoSurfaceFormat_t format = LUMO_I8;
            size_t size = 1;
            if (host) {
                ASSERT_EQ(lumoExportToHostCreate(reinterpret_cast<lumoExportToHostHandle_t*>(&handle), &format,
                                                 source.buffer),
                          LUMO_OK);
                // A lower bound, so the ledger may grow by more than the staging surface. With a
                // rule of 0 this comparison of unsigned values can't fail, which is why the exact
                // check follows.
                EXPECT_GE(cudaCpuAllocatedBytes() - before, rule);
                if (rule == 0) {
                    EXPECT_EQ(cudaCpuAllocatedBytes(), before);
                }
                EXPECT_EQ(lumoExportToHostGetAllocatedGpuMemorySize(static_cast<lumoExportToHostHandle_t>(handle),
                                                                    &size),
                          LUMO_OK);
                EXPECT_EQ(lumoExportToHostDestroy(static_cast<lumoExportToHostHandle_t>(handle)), LUMO_OK);
            } else {
                ASSERT_EQ(lumoExportToDeviceCreate(reinterpret_cast<lumoExportToDeviceHandle_t*>(&handle), &format,
                                                   source.buffer),
                          LUMO_OK);
                EXPECT_GE(cudaCpuAllocatedBytes() - before, rule);
                if (rule == 0) {
                    EXPECT_EQ(cudaCpuAllocatedBytes(), before);
                }
                EXPECT_EQ(lumoExportToDeviceGetAllocatedGpuMemorySize(static_cast<lumoExportToDeviceHandle_t>(handle),
                                                                      &size),
                          LUMO_OK);
                EXPECT_EQ(lumoExportToDeviceDestroy(static_cast<lumoExportToDeviceHandle_t>(handle)), LUMO_OK);
            }
            // The reported size must match the rule exactly, although the ledger above was held to
            // a lower bound.
            EXPECT_EQ(size, rule);
            EXPECT_EQ(cudaCpuAllocatedBytes(), before);
        }
    }
}

// Supplies one interleaved and one planar source, each with a current size of 32 x 8. RGB16 needs
// its planes merged on export; RGB8 does not.
class ExportCopy : public TransferFailures {
protected:
    void SetUp() override {
        ASSERT_EQ(lumoImportFromHostCreate(&rgb8Import, LUMO_RGB8, 32, 8, &rgb8), LUMO_OK);
        ASSERT_EQ(lumoImportFromHostCreate(&rgb16Import, LUMO_RGB16, 32, 8, &rgb16), LUMO_OK);
        // One image of 192 x 8 = 1536 random bytes feeds both imports: RGB8 reads the first 96 x 8
        // = 768 bytes and RGB16 reads the whole. The casts are there because the copy takes a
        // non-const source pointer.
        const std::vector<uint8_t> image = RandomRows(32 * 6, 8, 3);
        ASSERT_EQ(lumoImportFromHostCopy(rgb8Import, const_cast<uint8_t*>(image.data()), 32, 96, 8), LUMO_OK);
        ASSERT_EQ(lumoImportFromHostCopy(rgb16Import, const_cast<uint8_t*>(image.data()), 32, 192, 8), LUMO_OK);
    }
    // gtest calls this even when an ASSERT in SetUp failed. A handle may then still be null, and
    // destroying null just returns an invalid handle status. The base teardown has to be called
    // explicitly, or pending faults would outlive the test.
    void TearDown() override {
        lumoImportFromHostDestroy(rgb8Import);
        lumoImportFromHostDestroy(rgb16Import);
        TransferFailures::TearDown();
    }
    lumoImportFromHostHandle_t rgb8Import = nullptr;
    lumoImportFromHostHandle_t rgb16Import = nullptr;
    // Both surfaces belong to the imports above and go away with them, so tests must not release
    // them.
    lumoDeviceSurfaceBuffer_t* rgb8 = nullptr;
    lumoDeviceSurfaceBuffer_t* rgb16 = nullptr;
};

TEST_F(ExportCopy, Failures) {
    // Exactly the 1536 bytes of a tight 16-bit image, with no slack. For RGB8 a pitch of 300
    // starts the last row at 7 x 300 = 2100, outside the buffer, although one row needs just 96
    // bytes.
    DeviceBuffer device(32 * 6 * 8);
    std::vector<uint8_t> host(32 * 6 * 8);
    lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
    struct Case {
        const char* name;
        bool host;
        bool planar;
        // Called once the export exists and directly before its copy, so the fault can't hit the
        // creation.
        std::function<void()> arm;
        void* dst;
        unsigned width, pitch, height;
        lumoExportParameters_t* parameters;
        lumoStatus_t expected;
    };
    // An empty lambda rather than an empty std::function, because the loop calls it
    // unconditionally and calling an empty std::function throws.
    auto none = [] {
    };
    auto failCopy = [] {
        cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    };
    auto failLaunch = [] {
        cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
    };
    // Makes the wait on the stream fail rather than the copy itself, so the export must also pass
    // on an error that appears after the work was queued.
    auto failWait = [] {
        cudaCpuFailNextStreamSync(cudaErrorLaunchFailure);
    };
    // Tight rows are 96 bytes for RGB8 and 192 for RGB16, so pitches of 95 and 190 are too short.
    // The size must equal the current one: 31 is refused although it is smaller than 32. Launch
    // faults are paired with a merge or an R/B exchange, the cases that run a kernel.
    const Case cases[] = {
        {"width one less than current", true, false, none, host.data(), 31, 96, 8, nullptr, LUMO_INVALID_SIZE},
        {"height one more", false, true, none, device.data(), 32, 192, 9, nullptr, LUMO_INVALID_SIZE},
        {"host pitch below row", true, false, none, host.data(), 32, 95, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"device pitch below row", false, true, none, device.data(), 32, 190, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"device exchange pitch below row", false, false, none, device.data(), 32, 95, 8, &bgr, LUMO_EXECUTION_FAILURE},
        {"device exchange into host memory", false, false, none, host.data(), 32, 96, 8, &bgr, LUMO_EXECUTION_FAILURE},
        {"device exchange beyond the buffer", false, false, none, device.data(), 32, 300, 8, &bgr,
         LUMO_EXECUTION_FAILURE},
        {"device copy into host memory", false, false, none, host.data(), 32, 96, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"host exchange pitch below row", true, false, none, host.data(), 32, 95, 8, &bgr, LUMO_EXECUTION_FAILURE},
        {"host exchange into device memory", true, false, none, device.data(), 32, 96, 8, &bgr, LUMO_EXECUTION_FAILURE},
        {"host exchange to null", true, false, none, nullptr, 32, 96, 8, &bgr, LUMO_EXECUTION_FAILURE},
        {"null destination", true, false, none, nullptr, 32, 96, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"copy fails", true, true, failCopy, host.data(), 32, 192, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"wait fails", true, false, failWait, host.data(), 32, 96, 8, nullptr, LUMO_EXECUTION_FAILURE},
        {"merge launch fails", false, true, failLaunch, device.data(), 32, 192, 8, nullptr, LUMO_INTERNAL_ERROR},
        {"exchange launch fails", true, false, failLaunch, host.data(), 32, 96, 8, &bgr, LUMO_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumoDeviceSurfaceBuffer_t* source = c.planar ? rgb16 : rgb8;
        void* handle = nullptr;
        lumoSurfaceFormat_t format = LUMO_I8;
        if (c.host)
            ASSERT_EQ(lumoExportToHostCreate(reinterpret_cast<lumoExportToHostHandle_t*>(&handle), &format, source),
                      LUMO_OK);
        else
            ASSERT_EQ(lumoExportToDeviceCreate(reinterpret_cast<lumoExportToDeviceHandle_t*>(&handle), &format, source),
                      LUMO_OK);
        const unsigned row = c.planar ? 192 : 96;
        auto copy = [&](void* dst, unsigned w, unsigned pitch, unsigned h, lumoExportParameters_t* p) {
            return c.host
                       ? lumoExportToHostCopy(static_cast<lumoExportToHostHandle_t>(handle), dst, w, pitch, h, p)
                       : lumoExportToDeviceCopy(static_cast<lumoExportToDeviceHandle_t>(handle), dst, w, pitch, h, p);
        };
        c.arm();
        EXPECT_EQ(copy(c.dst, c.width, c.pitch, c.height, c.parameters), c.expected);
        cudaCpuClearFaults();
        // The second copy uses the family's own kind of memory and no parameters, so rows that
        // failed during an exchange recover through a plain export.
        EXPECT_EQ(copy(c.host ? static_cast<void*>(host.data()) : device.data(), 32, row, 8, nullptr), LUMO_OK);
        if (c.host)
            EXPECT_EQ(lumoExportToHostDestroy(static_cast<lumoExportToHostHandle_t>(handle)), LUMO_OK);
        else
            EXPECT_EQ(lumoExportToDeviceDestroy(static_cast<lumoExportToDeviceHandle_t>(handle)), LUMO_OK);
    }
    // A source without memory: reading its data fails inside the export.
    Stub stub(LUMO_I8, 8, 8);
    lumoExportToHostHandle_t handle = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    ASSERT_EQ(lumoExportToHostCreate(&handle, &format, stub.buffer), LUMO_OK);
    // The host buffer is large enough for 8 x 8 bytes and the creation succeeded. A source that
    // can't be read counts as an internal error, whereas bad caller memory gives an execution
    // failure.
    EXPECT_EQ(lumoExportToHostCopy(handle, host.data(), 8, 8, 8, nullptr), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(lumoExportToHostDestroy(handle), LUMO_OK);
}

TEST_F(ExportCopy, ChangeSourceBuffer) {
    lumoExportToHostHandle_t handle = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    ASSERT_EQ(lumoExportToHostCreate(&handle, &format, rgb8), LUMO_OK);
    // Each stub differs from the 32 x 8 RGB8 source in one property, so each refusal has a single
    // cause.
    Stub wider(LUMO_RGB8, 33, 8), taller(LUMO_RGB8, 32, 9), gray(LUMO_I8, 32, 8);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(handle, wider.buffer), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(handle, taller.buffer), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(handle, gray.buffer), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(handle, nullptr), LUMO_INVALID_VALUE);

    // The old source stays after each refusal; an equal one is taken, with its own current size.
    std::vector<uint8_t> out(96 * 8);
    // A full 32 x 8 copy succeeds only if the handle still refers to the first source.
    ASSERT_EQ(lumoExportToHostCopy(handle, out.data(), 32, 96, 8, nullptr), LUMO_OK);
    lumoImportFromHostHandle_t other = nullptr;
    lumoDeviceSurfaceBuffer_t* otherSurface = nullptr;
    // The import exchanges R and B, so its surface counts as RGB8 and is accepted in place of the
    // first one.
    ASSERT_EQ(lumoImportFromHostCreate(&other, LUMO_BGR8, 32, 8, &otherSurface), LUMO_OK);
    const std::vector<uint8_t> image = RandomRows(15, 2, 44);
    // Fills 5 x 2 pixels of a surface whose maximum is 32 x 8. The maxima decide whether the new
    // source is accepted, the current size what may be copied.
    ASSERT_EQ(lumoImportFromHostCopy(other, const_cast<uint8_t*>(image.data()), 5, 15, 2), LUMO_OK);
    ASSERT_EQ(lumoExportToHostChangeSrcBuffer(handle, otherSurface), LUMO_OK);
    // The size that worked for the old source is refused now, because the new one holds 5 x 2.
    EXPECT_EQ(lumoExportToHostCopy(handle, out.data(), 32, 96, 8, nullptr), LUMO_INVALID_SIZE);
    ASSERT_EQ(lumoExportToHostCopy(handle, out.data(), 5, 15, 2, nullptr), LUMO_OK);
    // The first byte of an exported pixel is the third byte of the imported BGR pixel. Both sides
    // have tight 15-byte rows, so one index runs across the two rows: pixel 7 compares out[21]
    // with image[23].
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(out[3 * i], image[3 * i + 2]) << "pixel " << i;
    // The export must go before the import that owns its present source.
    EXPECT_EQ(lumoExportToHostDestroy(handle), LUMO_OK);
    EXPECT_EQ(lumoImportFromHostDestroy(other), LUMO_OK);
}

}  // namespace
