// WrapperMuxTest.cpp - the external buffer wrapper (checks, sizes, what a consumer reads from a
// wrapped buffer) and the surface multiplexer (input checks, selection, aliasing)
#include <gtest/gtest.h>

#include <cuda_cpu.h>

#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDataTransfer.h"
#include "lumo/lumoMux.h"
#include "lumo/lumoSurface.h"

namespace {

using xfertest::DeviceBuffer;
using xfertest::RandomRows;

// ---- external buffer wrapper ----

lumoStatus_t Wrap(lumoExternalBufferWrapperHandle_t* handle, lumoSurfaceFormat_t f, void* buffer, uint64_t size,
                  unsigned maxW, unsigned maxPitch, unsigned maxH, lumoDeviceSurfaceBuffer_t** dst) {
    // The maximum pitch stands before the maximum height, so swapping the two would compile
    // without notice, both being unsigned.
    return lumoExternalBufferWrapperCreate(handle, f, buffer, size, maxW, maxPitch, maxH, dst);
}

// Each row of the table breaks one rule or sits exactly on a limit, and the loop checks the
// status, the untouched handle on refusal and the descriptor on success.
TEST(ExternalBufferWrapper, CreateChecks) {
    // The 64 spare bytes put the allocation at 2211904 bytes. The row with pitch 2050 claims
    // 2214000, more than that, and still expects LUMO_INVALID_SIZE, so the pitch rule has to be
    // applied before the memory is looked up.
    DeviceBuffer device(2048 * 1080 + 64);
    std::vector<uint8_t> host(2048 * 1080);
    unsigned char* d = device.data();
    // Sizes are chosen to isolate the rule. In I16 a width of 1024 fills the pitch of 2048 exactly
    // and 1025 needs 2050. The refused formats all have rows that fit, such as 680 * 3 = 2040 for
    // BGR8, so the format decides.
    struct Case {
        const char* name;
        lumoSurfaceFormat_t format;
        void* buffer;
        // The size the caller claims, which need not be the real one: 4096 * 1080 satisfies the
        // arithmetic but exceeds the allocation and must be caught by a look at the memory itself.
        uint64_t size;
        unsigned maxW, maxPitch, maxH;
        lumoStatus_t expected;
    } const cases[] = {
        {"I8 1920x1080 in a 2048-pitch buffer", LUMO_I8, d, 2048 * 1080, 1920, 2048, 1080, LUMO_OK},
        {"buffer one byte short", LUMO_I8, d, 2048 * 1080 - 1, 1920, 2048, 1080, LUMO_INVALID_SIZE},
        {"pitch not a multiple of 4", LUMO_I8, d, 2050 * 1080, 1920, 2050, 1080, LUMO_INVALID_SIZE},
        {"pitch below the row", LUMO_I16, d, 2048 * 1080, 1025, 2048, 1080, LUMO_INVALID_SIZE},
        {"max width above 65535", LUMO_I8, d, 65536, 65536, 65536, 1, LUMO_INVALID_SIZE},
        {"max height above 65535", LUMO_I8, d, 65536 * 4, 4, 4, 65536, LUMO_INVALID_SIZE},
        {"host memory", LUMO_I8, host.data(), 2048 * 1080, 1920, 2048, 1080, LUMO_INSUFFICIENT_DEVICE_MEMORY},
        {"null buffer", LUMO_I8, nullptr, 2048 * 1080, 1920, 2048, 1080, LUMO_INSUFFICIENT_DEVICE_MEMORY},
        {"size claimed beyond the allocation", LUMO_I8, d, 4096 * 1080, 1920, 4096, 1080,
         LUMO_INSUFFICIENT_DEVICE_MEMORY},
        {"RGB8", LUMO_RGB8, d, 2048 * 600, 680, 2048, 600, LUMO_OK},
        {"I16", LUMO_I16, d, 2048 * 1080, 1024, 2048, 1080, LUMO_OK},
        {"BGR8", LUMO_BGR8, d, 2048 * 1080, 680, 2048, 1080, LUMO_UNSUPPORTED_SURFACE},
        {"RGB16", LUMO_RGB16, d, 2048 * 1080, 300, 2048, 1080, LUMO_UNSUPPORTED_SURFACE},
        {"BGRX8", LUMO_BGRX8, d, 2048 * 1080, 500, 2048, 1080, LUMO_UNSUPPORTED_SURFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumoExternalBufferWrapperHandle_t handle = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        EXPECT_EQ(Wrap(&handle, c.format, c.buffer, c.size, c.maxW, c.maxPitch, c.maxH, &dst), c.expected);
        if (c.expected != LUMO_OK) {
            // A refused create leaves the handle null, so there is nothing to destroy before the
            // next case.
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(dst, nullptr);
        EXPECT_TRUE(dst->externalMemory);
        // The descriptor points at the caller's own address, so wrapping makes no copy of the
        // data.
        EXPECT_EQ(dst->GetChannelR(), c.buffer);
        EXPECT_EQ(dst->surfaceFmt, c.format);
        // Directly after create the current size equals the maximum, so the surface can be used
        // before the first Copy.
        EXPECT_EQ(dst->width, c.maxW);
        EXPECT_EQ(dst->height, c.maxH);
        EXPECT_EQ(dst->pitch, c.maxPitch);
        EXPECT_EQ(dst->maxPitch, c.maxPitch);
        // Destroying the wrapper leaves the caller's buffer in place; later cases wrap the same
        // allocation again.
        EXPECT_EQ(lumoExternalBufferWrapperDestroy(handle), LUMO_OK);
    }
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoExternalBufferWrapperHandle_t handle = nullptr;
    // 16 * 16 = 256 bytes fit well within the 2048 claimed, so the missing output pointer is the
    // ground for refusal in both calls.
    EXPECT_EQ(Wrap(nullptr, LUMO_I8, d, 2048, 16, 16, 16, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(Wrap(&handle, LUMO_I8, d, 2048, 16, 16, 16, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, nullptr);
}

TEST(ExternalBufferWrapper, CopyAndChangeBuffer) {
    DeviceBuffer first(2048 * 1080), second(2048 * 1080);
    lumoExternalBufferWrapperHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(Wrap(&handle, LUMO_I8, first.data(), first.size(), 1920, 2048, 1080, &dst), LUMO_OK);

    // Copy changes the size recorded in the descriptor, here to 1280 by 720 with the pitch kept at
    // 2048.
    EXPECT_EQ(lumoExternalBufferWrapperCopy(handle, 1280, 2048, 720), LUMO_OK);
    EXPECT_EQ(dst->width, 1280u);
    EXPECT_EQ(dst->height, 720u);
    EXPECT_EQ(dst->pitch, 2048u);
    // The pitch may go below its maximum as long as it holds the row: 1920 one-byte pixels in 1920
    // bytes.
    EXPECT_EQ(lumoExternalBufferWrapperCopy(handle, 1920, 1920, 1080), LUMO_OK);
    EXPECT_EQ(dst->pitch, 1920u);
    struct Case {
        // The first three each exceed one maximum by the smallest step; for the pitch that is
        // 2052, since it has to stay a multiple of 4. The last is within all maximums, but its 999
        // bytes cannot hold a row of 1000.
        unsigned w, pitch, h;
    } const refused[] = {{1921, 2048, 1080}, {1920, 2048, 1081}, {1920, 2052, 1080}, {1000, 999, 10}};
    for (const Case& c : refused) {
        EXPECT_EQ(lumoExternalBufferWrapperCopy(handle, c.w, c.pitch, c.h), LUMO_INVALID_SIZE) << c.w << " " << c.pitch;
        EXPECT_EQ(dst->width, 1920u);  // the previous size stays
        EXPECT_EQ(dst->pitch, 1920u);
    }

    std::vector<uint8_t> host(2048 * 1080);
    // The new buffer must cover the maximum size of 2048 * 1080, not the 1920 * 1080 bytes of the
    // current one, so one byte less is refused.
    EXPECT_EQ(lumoExternalBufferWrapperChangeBuffer(handle, second.data(), second.size() - 1), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoExternalBufferWrapperChangeBuffer(handle, host.data(), host.size()), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    // Neither refused change may move the pointer, so consumers keep reading the first buffer.
    EXPECT_EQ(dst->GetChannelR(), first.data());
    EXPECT_EQ(lumoExternalBufferWrapperChangeBuffer(handle, second.data(), second.size()), LUMO_OK);
    EXPECT_EQ(dst->GetChannelR(), second.data());
    // Changing the buffer also resets the current size to the maximum: the pitch was 1920 after
    // the last accepted Copy and is 2048 again. A caller with smaller images has to call Copy
    // again.
    EXPECT_EQ(dst->width, 1920u);
    EXPECT_EQ(dst->height, 1080u);
    EXPECT_EQ(dst->pitch, 2048u);

    uint32_t garbage[32] = {0};
    auto* bad = reinterpret_cast<lumoExternalBufferWrapperHandle_t>(garbage);
    EXPECT_EQ(lumoExternalBufferWrapperCopy(bad, 16, 16, 16), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoExternalBufferWrapperChangeBuffer(bad, second.data(), second.size()), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(bad), LUMO_INVALID_HANDLE);
    // The valid wrapper is unaffected by the calls with the wrong handle and still destroys
    // normally.
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(handle), LUMO_OK);
}

// A component reads the caller's buffer through the wrapped descriptor at the recorded size
// and pitch.
TEST(ExternalBufferWrapper, ExportReadsTheWrappedRows) {
    // A row has 37 * 3 = 111 bytes, leaving 17 bytes of padding within the pitch of 128. A
    // consumer that ignored the pitch would read wrong pixels from the second row on.
    const unsigned w = 37, h = 9, pitch = 128;
    const std::vector<uint8_t> image = RandomRows(pitch, h, 31);
    DeviceBuffer device(pitch * h);
    device.Upload(image);
    lumoExternalBufferWrapperHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(Wrap(&handle, LUMO_RGB8, device.data(), device.size(), 40, pitch, h, &dst), LUMO_OK);
    // The wrapper was made for a width of 40, so the real width of 37 has to be recorded before
    // the export, whose width must match the surface.
    ASSERT_EQ(lumoExternalBufferWrapperCopy(handle, w, pitch, h), LUMO_OK);
    lumoExportToHostHandle_t exporter = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    ASSERT_EQ(lumoExportToHostCreate(&exporter, &format, dst), LUMO_OK);
    std::vector<uint8_t> out(3 * w * h);
    // Reversing the channel order makes the result differ from a plain copy of the bytes, so the
    // test also shows that the wrapped rows are read as interleaved RGB.
    lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
    ASSERT_EQ(lumoExportToHostCopy(exporter, out.data(), w, 3 * w, h, &bgr), LUMO_OK);
    // The output rows are tight and the input rows padded. For y = 1, x = 0, c = 0, out[111] must
    // equal image[130], the third channel of that pixel.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c)
                ASSERT_EQ(out[3 * w * y + 3 * x + c], image[pitch * y + 3 * x + 2 - c]) << x << "," << y;
    EXPECT_EQ(device.Download(), image);  // the caller's buffer is left alone
    EXPECT_EQ(lumoExportToHostDestroy(exporter), LUMO_OK);
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(handle), LUMO_OK);
}

// ---- mux ----

struct Surfaces {
    // Runs parallel to buffers: index i in both refers to the same import. The handles own the
    // surfaces, so the buffer pointers are valid just as long as this object lives.
    std::vector<lumoImportFromHostHandle_t> handles;
    std::vector<lumoDeviceSurfaceBuffer_t*> buffers;
    // Entries are pushed even if the create fails, which keeps the indexes used by the tests in
    // step; the failure itself is reported by the expectation.
    void Add(lumoSurfaceFormat_t f, unsigned w, unsigned h) {
        lumoImportFromHostHandle_t handle = nullptr;
        lumoDeviceSurfaceBuffer_t* buffer = nullptr;
        EXPECT_EQ(lumoImportFromHostCreate(&handle, f, w, h, &buffer), LUMO_OK);
        handles.push_back(handle);
        buffers.push_back(buffer);
    }
    // Runs at the end of the test, after the explicit destroys of the muxes that refer to these
    // surfaces.
    ~Surfaces() {
        for (auto h : handles) lumoImportFromHostDestroy(h);
    }
};

// Equal channel pointers show that the output shares the input's memory instead of holding a copy.
// The current size is compared as well, so this holds just after a selection and can fail once the
// input receives a frame of another size.
void ExpectAliases(const lumoDeviceSurfaceBuffer_t* out, const lumoDeviceSurfaceBuffer_t* in) {
    EXPECT_EQ(out->GetChannelR(), in->GetChannelR());
    EXPECT_EQ(out->surfaceFmt, in->surfaceFmt);
    EXPECT_EQ(out->maxWidth, in->maxWidth);
    EXPECT_EQ(out->maxHeight, in->maxHeight);
    EXPECT_EQ(out->maxPitch, in->maxPitch);
    EXPECT_EQ(out->width, in->width);
    EXPECT_EQ(out->height, in->height);
    EXPECT_EQ(out->pitch, in->pitch);
}

TEST(Mux, SelectShowsOneInputAtATime) {
    Surfaces s;
    s.Add(LUMO_RGB8, 64, 32);
    s.Add(LUMO_RGB8, 64, 32);
    std::vector<uint8_t> image(64 * 3 * 32, 9);
    // Gives the second input a frame of 20 by 10 while the first keeps its size, so the two
    // selections differ in more than the address.
    ASSERT_EQ(lumoImportFromHostCopy(s.handles[1], image.data(), 20, 60, 10), LUMO_OK);

    lumoMuxHandle_t mux = nullptr;
    lumoDeviceSurfaceBuffer_t* out = nullptr;
    ASSERT_EQ(lumoMuxCreate(&mux, s.buffers.data(), 2, &out), LUMO_OK);
    // Input 0 is already selected after create, without a call to Select.
    ExpectAliases(out, s.buffers[0]);
    ASSERT_EQ(lumoMuxSelect(mux, 1), LUMO_OK);
    ExpectAliases(out, s.buffers[1]);
    EXPECT_EQ(out->width, 20u);
    // With two inputs, 2 is the first index out of range. The refusal must leave the earlier
    // selection in force, as the next check shows.
    EXPECT_EQ(lumoMuxSelect(mux, 2), LUMO_INVALID_SIZE);
    ExpectAliases(out, s.buffers[1]);
    // The size is a copy taken at Select: a later frame of the input shows after the next one.
    ASSERT_EQ(lumoImportFromHostCopy(s.handles[1], image.data(), 30, 90, 12), LUMO_OK);
    EXPECT_EQ(out->width, 20u);
    ASSERT_EQ(lumoMuxSelect(mux, 1), LUMO_OK);
    EXPECT_EQ(out->width, 30u);
    ASSERT_EQ(lumoMuxSelect(mux, 0), LUMO_OK);
    ExpectAliases(out, s.buffers[0]);

    // Zeroed storage that is not a mux: a non-null handle is refused with the same status as a
    // null one.
    uint32_t garbage[8] = {0};
    EXPECT_EQ(lumoMuxSelect(reinterpret_cast<lumoMuxHandle_t>(garbage), 0), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoMuxDestroy(reinterpret_cast<lumoMuxHandle_t>(garbage)), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoMuxSelect(nullptr, 0), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);

    // A single input is allowed, and index 1 is then already out of range.
    ASSERT_EQ(lumoMuxCreate(&mux, s.buffers.data(), 1, &out), LUMO_OK);
    EXPECT_EQ(lumoMuxSelect(mux, 0), LUMO_OK);
    EXPECT_EQ(lumoMuxSelect(mux, 1), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);
}

TEST(Mux, CreateChecksEveryInput) {
    Surfaces s;
    // The comments give the indexes that the lists below use, so inserting a surface shifts them
    // all.
    s.Add(LUMO_I16, 64, 32);  // 0: reference
    s.Add(LUMO_I16, 65, 32);  // 1: other max width
    s.Add(LUMO_I16, 64, 33);  // 2: other max height
    s.Add(LUMO_I12, 64, 32);  // 3: the same geometry, another format
    lumoDeviceSurfaceBuffer_t widerPitch = *s.buffers[0];
    widerPitch.maxPitch = 256;  // 4: only the maximum pitch differs
    // Fills slot 4 so that the next surface lands at index 5.
    s.Add(LUMO_I16, 64, 32);  // 4: unused, the lists take widerPitch
    s.Add(LUMO_I16, 64, 32);  // 5: equal
    // Turns indexes into pointers: -1 becomes a null entry, 4 the altered descriptor and the
    // others the surfaces at their index. For example, list({0, 4}) pairs the reference with
    // widerPitch. The pointers do not own anything, so s and widerPitch must outlive the cases.
    auto list = [&](std::initializer_list<int> idx) {
        std::vector<lumoDeviceSurfaceBuffer_t*> v;
        for (int i : idx) v.push_back(i < 0 ? nullptr : i == 4 ? &widerPitch : s.buffers[i]);
        return v;
    };
    struct Case {
        const char* name;
        std::vector<lumoDeviceSurfaceBuffer_t*> inputs;
        unsigned count;
        // Needed because data() of an empty vector is not guaranteed to be null; the flag passes a
        // real nullptr together with a count of 2.
        bool nullArray;
        lumoStatus_t expected;
    } const cases[] = {
        {"no inputs", list({0}), 0, false, LUMO_INVALID_VALUE},
        {"null array", {}, 2, true, LUMO_INVALID_VALUE},
        {"null entry at 2", list({0, 5, -1}), 3, false, LUMO_INVALID_VALUE},
        {"max width", list({0, 1}), 2, false, LUMO_INVALID_FORMAT},
        {"max height", list({5, 0, 2}), 3, false, LUMO_INVALID_FORMAT},
        {"format", list({0, 3}), 2, false, LUMO_INVALID_FORMAT},
        {"max pitch", list({0, 4}), 2, false, LUMO_INVALID_FORMAT},
        {"equal inputs", list({0, 5, 0}), 3, false, LUMO_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumoMuxHandle_t mux = nullptr;
        lumoDeviceSurfaceBuffer_t* out = nullptr;
        // The case is const, so a copy supplies the non-const entries for the call.
        auto inputs = c.inputs;
        EXPECT_EQ(lumoMuxCreate(&mux, c.nullArray ? nullptr : inputs.data(), c.count, &out), c.expected);
        if (c.expected == LUMO_OK) {
            ExpectAliases(out, inputs[0]);
            EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);
        } else {
            // A refused create must not leave a handle behind that a caller might destroy.
            EXPECT_EQ(mux, nullptr);
        }
    }
    // An input without geometry is not a reference: the next input takes its place.
    lumoDeviceSurfaceBuffer_t* empty = nullptr;
    // A descriptor of size 0 by 0, made through the stub call and so released by the matching stub
    // destroy rather than by Surfaces.
    ASSERT_EQ(lumoDeviceSurfaceBufferStubCreate(LUMO_I16, 0, 0, &empty), LUMO_OK);
    std::vector<lumoDeviceSurfaceBuffer_t*> inputs = {empty, s.buffers[0], s.buffers[1]};
    lumoMuxHandle_t mux = nullptr;
    lumoDeviceSurfaceBuffer_t* out = nullptr;
    // This refusal alone does not prove which input is the reference; the second call does.
    // Without the last input, the empty one and the 64 by 32 surface are accepted together, so the
    // empty one is not compared and the mismatch was 64 against 65.
    EXPECT_EQ(lumoMuxCreate(&mux, inputs.data(), 3, &out), LUMO_INVALID_FORMAT);  // 1 is the reference of 2
    inputs.pop_back();
    ASSERT_EQ(lumoMuxCreate(&mux, inputs.data(), 2, &out), LUMO_OK);
    EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);
    // Released after the mux that had it among its inputs.
    lumoDeviceSurfaceBufferStubDestroy(&empty);
    // Both output pointers are mandatory, even though the single input itself is acceptable.
    EXPECT_EQ(lumoMuxCreate(nullptr, s.buffers.data(), 1, &out), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoMuxCreate(&mux, s.buffers.data(), 1, nullptr), LUMO_INVALID_VALUE);
}

// A wrapped caller buffer has no place in a component's memory: a mux built on it shows no
// data, and a consumer of its output fails instead of reading some other memory.
TEST(Mux, WrappedInputGivesConsumersAnInternalError) {
    DeviceBuffer device(64 * 4);
    lumoExternalBufferWrapperHandle_t wrapper = nullptr;
    lumoDeviceSurfaceBuffer_t* wrapped = nullptr;
    ASSERT_EQ(Wrap(&wrapper, LUMO_I8, device.data(), device.size(), 64, 64, 4, &wrapped), LUMO_OK);
    lumoMuxHandle_t mux = nullptr;
    lumoDeviceSurfaceBuffer_t* out = nullptr;
    // The address of the one pointer serves as an array of length 1. Create accepts the wrapped
    // surface, so a caller learns nothing of the problem at this point.
    ASSERT_EQ(lumoMuxCreate(&mux, &wrapped, 1, &out), LUMO_OK);
    lumoExportToHostHandle_t exporter = nullptr;
    lumoSurfaceFormat_t format = LUMO_RGB8;
    // Creating the exporter succeeds as well; the failure appears when the copy needs the data.
    ASSERT_EQ(lumoExportToHostCreate(&exporter, &format, out), LUMO_OK);
    // The fill value makes any write visible: after the failed copy all 256 bytes must still be
    // 0x5A.
    std::vector<uint8_t> host(64 * 4, 0x5A);
    EXPECT_EQ(lumoExportToHostCopy(exporter, host.data(), 64, 64, 4, nullptr), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(host, std::vector<uint8_t>(64 * 4, 0x5A));
    // Released from the consumer back to the source, so that nothing refers to a surface already
    // destroyed.
    EXPECT_EQ(lumoExportToHostDestroy(exporter), LUMO_OK);
    EXPECT_EQ(lumoMuxDestroy(mux), LUMO_OK);
    EXPECT_EQ(lumoExternalBufferWrapperDestroy(wrapper), LUMO_OK);
}

}  // namespace
