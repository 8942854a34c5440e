// debayer_component_test.cpp - the debayer family: factory by type and format, creation limits,
// apron geometry and allocation, transform checks, handles, source change and the trace lines
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "debayer/DebayerMalvar.h"
#include "debayer_test_support.h"
#include "lumo/lumoDebayer.h"

using namespace debayertest;

namespace {

// Filler for the apron buffer before each transform. Two filler bytes read as one 16-bit sample
// give 0xC3C3, so the same byte marks untouched memory at both sample widths.
constexpr unsigned char kApronSentinel = 0xC3;

// Starting value for handles that a refused create must leave alone. It is neither null nor a real
// handle, so a call that clears the output shows up just like one that stores something in it.
lumoDebayerHandle_t const kUntouched = reinterpret_cast<lumoDebayerHandle_t>(0x1234);

// Destroys the component when a test ends, also when an ASSERT leaves the test early. The tests
// declare it after their Source objects, so the component goes first, while the surfaces it was
// created on still exist.
struct Debayer {
    lumoDebayerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ~Debayer() {
        // A create that was refused leaves the handle null. Passing that on would only produce a
        // call that ends in LUMO_INVALID_HANDLE.
        if (handle != nullptr) lumoDebayerDestroy(handle);
    }
};

}  // namespace

// ---------------------------------------------------------------- creation

struct CreateCase {
    const char* name;
    lumoDebayerType_t type;
    lumoSurfaceFormat_t format;
    // Source size first, then the maxima passed to the create call. "128, 64, 64, 64" is therefore
    // a source 128 wide offered with a maximum width of 64, which fails the width comparison.
    unsigned srcWidth, srcHeight, maxWidth, maxHeight;
    lumoStatus_t status;
    const char* message;  // trace line expected, or null
};

// Runs each row through lumoDebayerCreate and checks that a refusal is complete: the status is
// right, both outputs keep their values, no device memory was allocated, and the trace holds the
// expected status, type and message.
TEST(DebayerCreate, RefusesEveryCaseOfTheFactoryAndTheLimits) {
    // The last row passes every size limit and fails on the product. With 16-bit samples the apron
    // is 46405 wide, so a row takes 92810 bytes, rounded up to a pitch of 92928; 46405 rows round
    // up to 46432. Together that is 4314832896 bytes, more than the 4294967295 an unsigned 32-bit
    // size can hold.
    const CreateCase cases[] = {
        {"width above 65535", LUMO_HQLI, LUMO_I8, 64, 64, 65536, 64, LUMO_INVALID_SIZE,
         "MaxWidth exceeds max component width"},
        {"height above 65535", LUMO_HQLI, LUMO_I8, 64, 64, 64, 65536, LUMO_INVALID_SIZE,
         "MaxHeight exceeds max component height"},
        {"width differs from the source", LUMO_HQLI, LUMO_I12, 128, 64, 64, 64, LUMO_INVALID_SIZE,
         "Input width does not match surface width"},
        {"height differs from the source", LUMO_HQLI, LUMO_I12, 64, 128, 64, 64, LUMO_INVALID_SIZE,
         "Input height does not match surface height"},
        {"width 63", LUMO_HQLI, LUMO_I8, 63, 64, 63, 64, LUMO_INVALID_VALUE,
         "Output image width less than minimal width of component"},
        {"63 x 63 reports the height", LUMO_HQLI, LUMO_I8, 63, 63, 63, 63, LUMO_INVALID_VALUE,
         "Output image height less than minimal height of component"},
        {"I10 source", LUMO_HQLI, LUMO_I10, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"I14 source", LUMO_HQLI, LUMO_I14, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"RGB8 source", LUMO_HQLI, LUMO_RGB8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"binning 2x2 on I12", LUMO_BINNING_2X2, LUMO_I12, 64, 64, 64, 64, LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"binning 4x4 on I12", LUMO_BINNING_4X4, LUMO_I12, 64, 64, 64, 64, LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"binning 8x8 on I12", LUMO_BINNING_8X8, LUMO_I12, 64, 64, 64, 64, LUMO_UNSUPPORTED_SURFACE, nullptr},
        {"binning 2x2 on I10", LUMO_BINNING_2X2, LUMO_I10, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"binning 8x8 on RGB8", LUMO_BINNING_8X8, LUMO_RGB8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"binning width differs from the source", LUMO_BINNING_4X4, LUMO_I16, 128, 64, 64, 64, LUMO_INVALID_SIZE,
         "Input width does not match surface width"},
        {"DFPD on I14", LUMO_DFPD, LUMO_I14, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"MG has no 8-bit kernel", LUMO_MG, LUMO_I8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"L7 has no 8-bit kernel", LUMO_L7, LUMO_I8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"MG on I10", LUMO_MG, LUMO_I10, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"AMAZE", LUMO_AMAZE, LUMO_I8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"type 4", lumoDebayerType_t(4), LUMO_I16, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"type 3", lumoDebayerType_t(3), LUMO_I8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        {"type 1000", lumoDebayerType_t(1000), LUMO_I8, 64, 64, 64, 64, LUMO_UNSUPPORTED_FORMAT, nullptr},
        // The checks run in their order: the first failing one names the call's fault.
        {"both maxima above 65535", LUMO_HQLI, LUMO_I8, 64, 64, 65536, 65536, LUMO_INVALID_SIZE,
         "MaxWidth exceeds max component width"},
        {"maximum above 65535 before the source comparison", LUMO_HQLI, LUMO_I8, 64, 64, 64, 70000, LUMO_INVALID_SIZE,
         "MaxHeight exceeds max component height"},
        {"both sizes differ from the source", LUMO_HQLI, LUMO_I8, 128, 128, 64, 64, LUMO_INVALID_SIZE,
         "Input width does not match surface width"},
        {"source comparison before the minimum", LUMO_HQLI, LUMO_I8, 63, 63, 64, 63, LUMO_INVALID_SIZE,
         "Input width does not match surface width"},
        {"minimum before the source format", LUMO_HQLI, LUMO_I10, 63, 64, 63, 64, LUMO_INVALID_VALUE,
         "Output image width less than minimal width of component"},
        {"height 63", LUMO_HQLI, LUMO_I16, 64, 63, 64, 63, LUMO_INVALID_VALUE,
         "Output image height less than minimal height of component"},
        {"apron buffer beyond 32-bit sizes", LUMO_HQLI, LUMO_I16, 46400, 46400, 46400, 46400, LUMO_INVALID_SIZE,
         nullptr},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Source src(c.format, c.srcWidth, c.srcHeight, false);
        lumoDebayerHandle_t handle = kUntouched;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        // The count is read after the Source is built, so whatever the source itself needs is not
        // charged to the create call.
        const size_t allocations = cudaCpuAllocationCount();
        TraceCapture trace;
        EXPECT_EQ(lumoDebayerCreate(&handle, c.type, c.maxWidth, c.maxHeight, &src.surface, &dst), c.status);
        // The handle is compared with its starting value and not with null, because a refused
        // create must not write to it at all.
        EXPECT_EQ(handle, kUntouched);
        EXPECT_EQ(dst, nullptr);
        EXPECT_EQ(cudaCpuAllocationCount(), allocations);
        const auto lines = trace.Lines();
        // Only four statuses are spelled out, and the last branch takes whatever remains. A new
        // row with another status needs its own branch here, or the test will look for
        // LUMO_UNSUPPORTED_FORMAT.
        const std::string status =
            std::string("\tStatus: ") + (c.status == LUMO_INVALID_SIZE          ? "LUMO_INVALID_SIZE"
                                         : c.status == LUMO_INVALID_VALUE       ? "LUMO_INVALID_VALUE"
                                         : c.status == LUMO_UNSUPPORTED_SURFACE ? "LUMO_UNSUPPORTED_SURFACE"
                                                                                : "LUMO_UNSUPPORTED_FORMAT");
        EXPECT_NE(std::find(lines.begin(), lines.end(), status), lines.end());
        if (c.message != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
        }
        // Exactly one refusal message, none for the refusals that have none: the only lines
        // without a leading tab between the header and the status are the check messages.
        std::vector<std::string> messages;
        // Counting starts behind the header, so lines the trace wrote before the create call
        // cannot be mistaken for a refusal message.
        const auto header = std::find(lines.begin(), lines.end(), "Debayer. Create");
        ASSERT_NE(header, lines.end());
        for (auto line = header + 1; line != lines.end(); ++line)
            if (!line->empty() && (*line)[0] != '\t' && line->rfind("thread id: ", 0) != 0) messages.push_back(*line);
        // The earlier search shows that the expected message is present; this count shows that
        // checking stopped at the first failure. With both maxima at 65536 a second message about
        // the height would make it 2.
        EXPECT_EQ(messages.size(), c.message != nullptr ? 1u : 0u);
        // The trace names the type before the factory decides on it. AMAZE therefore appears under
        // its own name although it is refused, while the values 3, 4 and 1000 print as Other.
        const std::string typeText = c.type == LUMO_HQLI    ? "HQLI"
                                     : c.type == LUMO_DFPD  ? "DFPD"
                                     : c.type == LUMO_MG    ? "MG"
                                     : c.type == LUMO_L7    ? "L7"
                                     : c.type == LUMO_AMAZE ? "AMAZE"
                                                            : "Other";
        EXPECT_NE(std::find(lines.begin(), lines.end(), "\tdebayer type: " + typeText), lines.end());
    }
}

// Each call passes one null and keeps the other arguments valid, so the status can come only from
// that null.
TEST(DebayerCreate, RefusesNullArgumentsWithoutWritingThroughThem) {
    Source src(LUMO_I8, 64, 64, false);
    lumoDebayerHandle_t handle = kUntouched;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoDebayerCreate(nullptr, LUMO_HQLI, 64, 64, &src.surface, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoDebayerCreate(&handle, LUMO_HQLI, 64, 64, nullptr, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoDebayerCreate(&handle, LUMO_HQLI, 64, 64, &src.surface, nullptr), LUMO_INVALID_VALUE);
    // One check after all three calls is enough: a write by either the second or the third call
    // would still be visible here.
    EXPECT_EQ(handle, kUntouched);
}

// Pins down the memory layout of the HQLI component: the apron buffer starts at offset 0 and the
// destination follows directly behind it, so the allocated total is the sum of the two.
TEST(DebayerCreate, HqliRegistersTheApronBufferBeforeTheDestination) {
    struct Case {
        lumoSurfaceFormat_t format;
        lumoSurfaceFormat_t dstFormat;
        // The pitch is the apron row rounded up to a multiple of 128 bytes: 1925 bytes become
        // 2048, and 1925 samples of two bytes, 3850, become 3968. The size is pitch times 1088
        // rows, for example 2048 * 1088 = 2228224.
        unsigned apronPitch, apronSize;
        // Apron size plus destination size. The 8-bit destination is interleaved, 1920 * 3 * 1080
        // = 6220800 bytes; the deeper ones have three planes with rows of 3840 bytes.
        unsigned long total;
    } cases[] = {
        // 1920 x 1080: apron width 1925, height 1085, rows 1088.
        {LUMO_I8, LUMO_RGB8, 2048, 2228224, 2228224ul + 6220800ul},
        {LUMO_I12, LUMO_RGB12_PLANAR, 3968, 4317184, 4317184ul + 3ul * 3840 * 1080},
        {LUMO_I16, LUMO_RGB16_PLANAR, 3968, 4317184, 4317184ul + 3ul * 3840 * 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        Source src(c.format, 1920, 1080, false);
        // The component class is used directly because the apron geometry is read through its
        // getters, and the handle functions used in these tests do not return it.
        lumoDebayerMalvar<LUMO_HQLI> component;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        component.Create(c.format, LUMO_HQLI, 1920, 1080, &src.surface, &dst);
        ASSERT_NE(dst, nullptr);
        EXPECT_EQ(dst->surfaceFmt, c.dstFormat);
        EXPECT_EQ(dst->maxWidth, 1920u);
        EXPECT_EQ(dst->maxHeight, 1080u);
        EXPECT_EQ(component.GetApronWidth(), 1925u);
        EXPECT_EQ(component.GetApronPitch(), c.apronPitch);
        EXPECT_EQ(component.GetApronHeight(), 1085u);
        EXPECT_EQ(component.GetApronRows(), 1088u);
        EXPECT_EQ(component.GetApronSize(), c.apronSize);
        EXPECT_EQ(component.GetApronBuffer().GetOffset(), 0u);
        // The destination must begin exactly where the apron ends. A gap or an overlap between the
        // two buffers changes this offset.
        EXPECT_EQ(dst->buffer.GetOffset(), c.apronSize);
        unsigned long size = 0;
        component.GetAllocatedGpuMemorySize(&size);
        EXPECT_EQ(size, c.total);
    }
    // The same I12 component once more through the handle interface: its size query has to report
    // the same total as the class.
    Source src(LUMO_I12, 1920, 1080);
    Debayer d;
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 1920, 1080, &src.surface, &d.dst), LUMO_OK);
    size_t size = 0;
    EXPECT_EQ(lumoDebayerGetAllocatedGpuMemorySize(d.handle, &size), LUMO_OK);
    EXPECT_EQ(size, 4317184ul + 3ul * 3840 * 1080);
}

// When the device is out of memory, create must report it and leave both outputs as they were, so
// a caller has nothing to destroy.
TEST(DebayerCreate, FailedAllocationLeavesNoHandle) {
    DeviceSettingsGuard settings;
    Source src(LUMO_I8, 64, 64, false);
    lumoDebayerHandle_t handle = kUntouched;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // Armed as the last step before create, so that the allocation that fails is the component's
    // own and not one made while setting up the test.
    cudaCpuFailNextMalloc();
    EXPECT_EQ(lumoDebayerCreate(&handle, LUMO_HQLI, 64, 64, &src.surface, &dst), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_EQ(dst, nullptr);
}

// ---------------------------------------------------------------- transform checks

TEST(DebayerTransform, RefusesSizesAndPatternsBeforeTouchingTheDestination) {
    Source src(LUMO_I12, 96, 80);
    // The current size becomes smaller than the maxima of 96 x 80. Transform has to match the
    // current size, which is why the row asking for 96 x 80 below is refused although the
    // component was created for it.
    src.SetSize(70, 66);
    Debayer d;
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 96, 80, &src.surface, &d.dst), LUMO_OK);
    struct Case {
        // The first two rows use values outside the four mosaic patterns, 0 and 5, with the
        // correct size, so the pattern alone causes the refusal.
        lumoBayerPattern_t pattern;
        unsigned w, h;
        lumoStatus_t status;
        const char* message;
    } cases[] = {
        {LUMO_BAYER_NONE, 70, 66, LUMO_UNKNOWN_ERROR, nullptr},
        {lumoBayerPattern_t(5), 70, 66, LUMO_UNKNOWN_ERROR, nullptr},
        {LUMO_BAYER_RGGB, 69, 66, LUMO_INVALID_SIZE, "Input width does not match surface width"},
        {LUMO_BAYER_RGGB, 70, 65, LUMO_INVALID_SIZE, "Input height does not match surface height"},
        {LUMO_BAYER_RGGB, 96, 80, LUMO_INVALID_SIZE, "Input width does not match surface width"},
    };
    for (const Case& c : cases) {
        // Packs the case into one number for the failure output: pattern 5 at 70 x 66 shows as
        // 70665.
        SCOPED_TRACE(c.w * 1000 + c.h * 10 + c.pattern);
        TraceCapture trace;
        EXPECT_EQ(lumoDebayerTransform(d.handle, c.pattern, c.w, c.h), c.status);
        // Create leaves the destination at its maximum size, and an accepted transform sets it to
        // the image size. Still reading 96 x 80 here means the refused call stopped before that
        // step.
        EXPECT_EQ(d.dst->width, 96u);
        EXPECT_EQ(d.dst->height, 80u);
        const auto lines = trace.Lines();
        if (c.message != nullptr) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
        }
        // The trace has no name of its own for this status and writes "other" instead.
        if (c.status == LUMO_UNKNOWN_ERROR) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "\tStatus: other"), lines.end());
        }
    }
    // The accepted call closes the test: it shows that the refusals left the component working,
    // and that the destination size does change once the checks pass.
    EXPECT_EQ(lumoDebayerTransform(d.handle, LUMO_BAYER_GBRG, 70, 66), LUMO_OK);
    EXPECT_EQ(d.dst->width, 70u);
    EXPECT_EQ(d.dst->height, 66u);
}

// A kernel launch that fails must come back as a status, with a line in the trace, and must not
// spoil the component for later calls.
TEST(DebayerTransform, LaunchFailureIsReportedAndTheComponentStaysUsable) {
    DeviceSettingsGuard settings;
    Source src(LUMO_I8, 64, 64);
    Debayer d;
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 64, 64, &src.surface, &d.dst), LUMO_OK);
    {
        TraceCapture trace;
        // Affects the next launch only, so the repeated transform at the end of the test runs
        // normally.
        cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
        EXPECT_EQ(lumoDebayerTransform(d.handle, LUMO_BAYER_RGGB, 64, 64), LUMO_INTERNAL_ERROR);
        const auto lines = trace.Lines();
        bool found = false;
        // Only the fixed beginning of the line is compared; the error text behind it is left open.
        for (const std::string& line : lines) found |= line.rfind("\tGPUMalvarDebayer failure: ", 0) == 0;
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(lumoDebayerTransform(d.handle, LUMO_BAYER_RGGB, 64, 64), LUMO_OK);
}

// Calls the algorithm's own entry directly. Through lumoDebayerTransform pattern 0 ends in
// LUMO_UNKNOWN_ERROR, so the algorithm's own refusal, with another status and a message, would not
// be seen.
TEST(DebayerTransform, AlgorithmRefusesAPatternItDoesNotServe) {
    Source src(LUMO_I16, 64, 64);
    lumoDebayerMalvar<LUMO_HQLI> component;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    component.Create(LUMO_I16, LUMO_HQLI, 64, 64, &src.surface, &dst);
    TraceCapture trace;
    GPUDebayerArgs args;
    try {
        component.CallGpu(LUMO_BAYER_NONE, args);
        // Reached only if the call returns without throwing. Without this line a pattern that was
        // wrongly accepted would pass the status check unnoticed.
        ADD_FAILURE() << "pattern 0 was served";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_UNSUPPORTED_FORMAT);
    }
    const auto lines = trace.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Unsupported bayer format"), lines.end());
}

// Checks the column and row shift that places an image in the apron. A full shift makes each
// pattern look like RGGB: BGGR has its first red sample at (1, 1), and a shift of (1, 1) moves it
// to (2, 2), an even position where RGGB has red. GBRG needs only the row shift, GRBG only the
// column shift.
TEST(DebayerParity, FollowsTheTableOfPatternsDepthsAndAlgorithms) {
    struct Case {
        lumoDebayerType_t type;
        unsigned bytes;
        // Each pair is the column shift, then the row shift. With two-byte samples DFPD keeps only
        // the row part, while MG and L7 are not shifted at all.
        unsigned expected[4][2];  // RGGB, BGGR, GBRG, GRBG
    } cases[] = {
        {LUMO_HQLI, 1, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}}, {LUMO_DFPD, 1, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}},
        {LUMO_MG, 1, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}},   {LUMO_HQLI, 2, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}},
        {LUMO_DFPD, 2, {{0, 0}, {0, 1}, {0, 1}, {0, 0}}}, {LUMO_MG, 2, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {LUMO_L7, 2, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    };
    // The patterns are numbered 1 to 4 in the column order of the table, hence the index p - 1.
    for (const Case& c : cases)
        for (int p = 1; p <= 4; ++p) {
            const uint2 parity = DebayerParity(c.type, lumoBayerPattern_t(p), c.bytes);
            EXPECT_EQ(parity.x, c.expected[p - 1][0]) << c.type << " " << c.bytes << " " << p;
            EXPECT_EQ(parity.y, c.expected[p - 1][1]) << c.type << " " << c.bytes << " " << p;
        }
}

// ---------------------------------------------------------------- handles and source change

TEST(DebayerHandles, WrongSignatureIsRefusedByEveryCallAfterItsLines) {
    // Real memory behind the wrong handle: a call that looks at the start of the object finds a
    // readable value that does not match, and not an invalid address.
    uint32_t forged[4] = {0xDEADBEEEu, 0, 0, 0};
    const auto bad = reinterpret_cast<lumoDebayerHandle_t>(forged);
    Source src(LUMO_I8, 64, 64);
    size_t size = 0;
    // Null and a foreign object must be refused with the same status by each of the four calls,
    // destroy included.
    for (lumoDebayerHandle_t handle : {bad, lumoDebayerHandle_t(nullptr)}) {
        EXPECT_EQ(lumoDebayerTransform(handle, LUMO_BAYER_RGGB, 64, 64), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoDebayerChangeSrcBuffer(handle, &src.surface), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoDebayerGetAllocatedGpuMemorySize(handle, &size), LUMO_INVALID_HANDLE);
        EXPECT_EQ(lumoDebayerDestroy(handle), LUMO_INVALID_HANDLE);
    }
    // The capture starts after the loop, so the block compared below can come only from the one
    // call that follows.
    TraceCapture trace;
    lumoDebayerTransform(bad, LUMO_BAYER_GRBG, 64, 64);
    const auto lines = trace.Lines();
    // The arguments are written before the handle is checked. No source buffer lines appear
    // between the height and the status, unlike in a transform on a valid handle.
    const std::vector<std::string> expected = {"Debayer. Transform",    "\thandle: 0x<ptr>",
                                               "\tbayer pattern: GRBG", "\twidth: 64",
                                               "\theight: 64",          "\tStatus: LUMO_INVALID_HANDLE"};
    EXPECT_NE(std::search(lines.begin(), lines.end(), expected.begin(), expected.end()), lines.end());
}

// The handle is valid here, so the refusal concerns the output pointer and has to be
// LUMO_INVALID_VALUE, not LUMO_INVALID_HANDLE.
TEST(DebayerHandles, SizeQueryRefusesANullOutput) {
    Source src(LUMO_I8, 64, 64);
    Debayer d;
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 64, 64, &src.surface, &d.dst), LUMO_OK);
    EXPECT_EQ(lumoDebayerGetAllocatedGpuMemorySize(d.handle, nullptr), LUMO_INVALID_VALUE);
}

// A replacement source must agree with the component in maximum size and format, and a refused one
// must not replace the current source. The final transform then proves that the new source is
// really the one read.
TEST(DebayerChangeSrcBuffer, TakesASourceOfTheSameShapeOnly) {
    Source first(LUMO_I8, 64, 64), second(LUMO_I8, 64, 64), wider(LUMO_I8, 72, 64), deeper(LUMO_I16, 64, 64);
    second.block->Fill(100);
    // Only the current size changes; the maximum stays 64 x 64. That is why this source is
    // accepted although its image is 64 x 40.
    second.SetSize(64, 40);
    Debayer d;
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 64, 64, &first.surface, &d.dst), LUMO_OK);
    {
        TraceCapture trace;
        // One refusal for each reason: another maximum width, another sample format, and no
        // surface at all. Each has its own status.
        EXPECT_EQ(lumoDebayerChangeSrcBuffer(d.handle, &wider.surface), LUMO_INVALID_SIZE);
        EXPECT_EQ(lumoDebayerChangeSrcBuffer(d.handle, &deeper.surface), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(lumoDebayerChangeSrcBuffer(d.handle, nullptr), LUMO_INVALID_VALUE);
        const auto lines = trace.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Input width does not match surface width"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "\tUnsupported surface format: I16"), lines.end());
    }
    // The refused sources left the first one in place.
    EXPECT_EQ(lumoDebayerTransform(d.handle, LUMO_BAYER_RGGB, 64, 40), LUMO_INVALID_SIZE);

    // The same 64 x 40 transform that was refused just before must now succeed, because the size
    // check follows the new source.
    ASSERT_EQ(lumoDebayerChangeSrcBuffer(d.handle, &second.surface), LUMO_OK);
    ASSERT_EQ(lumoDebayerTransform(d.handle, LUMO_BAYER_RGGB, 64, 40), LUMO_OK);
    // The loop below checks whole rows including the pitch, so it counts on rows without padding.
    // 64 pixels of three bytes take 192 bytes, already a multiple of the 4-byte pitch alignment.
    std::vector<uint8_t> out(size_t(d.dst->pitch) * 40);
    // For 8-bit output the colours are interleaved, so the red channel pointer is also the start
    // of the whole image.
    ASSERT_EQ(cudaMemcpy(out.data(), d.dst->GetChannelR(), out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (uint8_t v : out) ASSERT_EQ(v, 100);  // a flat mosaic stays flat in every colour
}

// ---------------------------------------------------------------- trace of a whole life

TEST(DebayerTrace, CreateTransformSizeAndDestroyWriteTheirLines) {
    // Follows one component from create to destroy in a single capture and expects all its lines
    // as one unbroken block. Any additional, missing or reordered line between the first header
    // and the last status breaks the match.
    Source src(LUMO_I12, 64, 64);
    // A plain handle and not the Debayer helper, because the destroy call is itself part of the
    // traced sequence and must happen before the lines are read.
    lumoDebayerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    TraceCapture trace;
    ASSERT_EQ(lumoDebayerCreate(&handle, LUMO_HQLI, 64, 64, &src.surface, &dst), LUMO_OK);
    ASSERT_EQ(lumoDebayerTransform(handle, LUMO_BAYER_BGGR, 64, 64), LUMO_OK);
    // The size query writes nothing, and the expected lines show it: the block of destroy follows
    // directly on that of transform.
    size_t size = 0;
    ASSERT_EQ(lumoDebayerGetAllocatedGpuMemorySize(handle, &size), LUMO_OK);
    ASSERT_EQ(lumoDebayerDestroy(handle), LUMO_OK);
    const auto lines = trace.Lines();
    // Builds the lines for one 64 x 64 surface. Current and maximum size are the same here, so one
    // text serves both; the pitch of 128 is 64 samples of two bytes.
    auto surface = [](const char* name, unsigned format, unsigned pitch) {
        const std::string size = "width = 64, height = 64, pitch = " + std::to_string(pitch);
        return std::vector<std::string>{
            std::string("\t") + name + ":", "\t\tpointer: 0x<ptr>",  "\t\tsurface format: " + std::to_string(format),
            "\t\tpitch alignment: 4",       "\t\tmax size: " + size, "\t\tcurrent size: " + size};
    };
    std::vector<std::string> expected = {"Debayer. Create", "\tdebayer type: HQLI"};
    for (const auto& line : surface("source buffer", 2, 128)) expected.push_back(line);
    // A single cudaMalloc request is expected between the source and the handle: the apron buffer
    // and the destination share one allocation.
    for (const char* line :
         {"\tavailable memory (CUDA), KB: <n>", "\tcudaMalloc. Requested size, KB: <n>", "thread id: <tid>", "",
          "\tcudaMalloc: SUCCESS", "thread id: <tid>", "", "\thandle: 0x<ptr>"})
        expected.push_back(line);
    // The format changes from 2 for the I12 source to 13 for the destination, while the pitch
    // stays 128, because each destination plane has rows as long as those of the source.
    for (const auto& line : surface("destination buffer", 13, 128)) expected.push_back(line);
    for (const char* line : {"\tallocated component memory, KB: <n>", "\tavailable memory (CUDA), KB: <n>",
                             "\tStatus: LUMO_OK", "thread id: <tid>", "", "Debayer. Transform", "\thandle: 0x<ptr>",
                             "\tbayer pattern: BGGR", "\twidth: 64", "\theight: 64"})
        expected.push_back(line);
    // Transform prints the source but not the destination, and then goes straight to its status.
    for (const auto& line : surface("source buffer", 2, 128)) expected.push_back(line);
    for (const char* line :
         {"\tStatus: LUMO_OK", "thread id: <tid>", "", "Debayer. Destroy", "\thandle: 0x<ptr>",
          "\tallocated component memory, KB: <n>", "\tavailable memory (CUDA), KB: <n>", "Debayer. Destroyed.",
          "\tavailable memory (CUDA), KB: <n>", "\tStatus: LUMO_OK", "thread id: <tid>", ""})
        expected.push_back(line);
    const auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(at, lines.end());
    // On a mismatch the whole captured trace is printed, since the search itself cannot say which
    // line was different.
    if (at == lines.end())
        for (const auto& line : lines) ADD_FAILURE() << "trace: " << line;
}

// ---------------------------------------------------------------- the apron-based base

namespace {

// An algorithm that only records what the base hands to it; the base fills the apron buffer
// itself (the separate apron copy that DFPD, MG and L7 rely on).
template <lumoDebayerType_t T>
class ProbeDebayer : public lumoDebayer<T> {
public:
    // Takes the place of the kernel call. It copies both buffer descriptions so they can be
    // examined after Transform has returned, and the 0 it returns lets Transform finish normally.
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override {
        ++calls;
        seenPattern = pattern;
        seenIn = in;
        seenOut = out;
        return 0;
    }
    // The test resets this before each transform, so a value of 1 afterwards means the base called
    // the algorithm exactly once.
    int calls = 0;
    lumoBayerPattern_t seenPattern = LUMO_BAYER_NONE;
    DebayerBuffer seenIn, seenOut;
};

// Mirrors an index about the first or last sample without repeating the edge: with n = 75, index
// -1 gives 1 and index 75 gives 73. It folds once only, so the apron must be narrower than the
// image, which holds for the largest reach here, 13 samples on a side of 66.
int Reflect(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

struct BaseCase {
    lumoDebayerType_t type;
    // Border samples on each side of the image, before any pattern shift.
    unsigned apron;
    // Apron geometry for maxima of 120 x 90: width, height, rows, pitch for 8 and for 16 bits.
    unsigned width, height, rows, pitch8, pitch16;
    // Parity (x, y) for RGGB, BGGR, GBRG, GRBG at 16 bits (8 bits: always the full shift).
    unsigned parity16[4][2];
};

// The order matters: the test at the end of this section picks the entries by index and pairs each
// with a template argument.
const BaseCase kBaseCases[] = {
    {LUMO_DFPD, 6, 133, 103, 128, 256, 384, {{0, 0}, {0, 1}, {0, 1}, {0, 0}}},
    {LUMO_HQLI, 2, 125, 95, 96, 128, 256, {{0, 0}, {1, 1}, {0, 1}, {1, 0}}},
    {LUMO_MG, 12, 145, 115, 128, 256, 384, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
    {LUMO_L7, 3, 127, 97, 128, 128, 256, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
};
// Shifts that turn each pattern into RGGB, in the order RGGB, BGGR, GBRG, GRBG. They apply to all
// 8-bit cases and serve as the reference for the colour check on 16-bit ones.
const unsigned kFullShift[4][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};

template <lumoDebayerType_t T>
void CheckBase(const BaseCase& c, lumoSurfaceFormat_t format) {
    // The image is smaller than the maxima, so geometry taken from the maximum size and geometry
    // taken from the current size give different numbers and cannot be confused.
    const unsigned maxW = 120, maxH = 90, w = 75, h = 66;
    const unsigned bytes = format == LUMO_I8 ? 1 : 2;
    Source src(format, maxW, maxH);
    std::vector<unsigned char> host(src.block->Bytes());
    // A fixed seed for each algorithm and sample width makes a failure repeatable.
    Random random(unsigned(c.type) * 10 + bytes);
    // All bits are random, for I12 as well. The comparison is on raw samples, so the apron copy
    // has to pass the bits through unchanged.
    for (auto& b : host) b = uint8_t(random.Next());
    src.block->Upload(host);
    // The size is reduced after the full block was uploaded. Samples beyond 75 x 66 therefore hold
    // unrelated random values, and a copy that reads them in place of mirroring will almost surely
    // mismatch.
    src.SetSize(w, h);
    const unsigned srcPitch = src.surface.pitch;
    auto sample = [&](unsigned x, unsigned y) {
        unsigned v = 0;
        // Copies one or two bytes into a zeroed value, so the same lambda serves both sample
        // widths without a cast to an unaligned type.
        std::memcpy(&v, &host[size_t(y) * srcPitch + x * bytes], bytes);
        return v;
    };

    ProbeDebayer<T> component;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    component.Create(format, T, maxW, maxH, &src.surface, &dst);
    ASSERT_NE(dst, nullptr);
    const unsigned pitch = bytes == 1 ? c.pitch8 : c.pitch16;
    EXPECT_EQ(component.GetApronWidth(), c.width);
    EXPECT_EQ(component.GetApronHeight(), c.height);
    EXPECT_EQ(component.GetApronRows(), c.rows);
    EXPECT_EQ(component.GetApronPitch(), pitch);
    EXPECT_EQ(component.GetApronSize(), pitch * c.rows);
    EXPECT_EQ(component.GetApronBuffer().GetOffset(), 0u);
    EXPECT_EQ(dst->buffer.GetOffset(), uint64_t(pitch) * c.rows);

    // The base address can be used as the start of the apron because the offset was just checked
    // to be 0.
    unsigned char* apron = component.GetApronBuffer().GetBase();
    for (int pattern = 1; pattern <= 4; ++pattern) {
        SCOPED_TRACE(pattern);
        const unsigned* parity = bytes == 1 ? kFullShift[pattern - 1] : c.parity16[pattern - 1];
        const unsigned px = parity[0], py = parity[1], A = c.apron;
        // Refilled for each pattern, so samples written by the previous transform cannot pass for
        // samples written by this one.
        ASSERT_EQ(cudaMemset(apron, kApronSentinel, component.GetApronSize()), cudaSuccess);
        component.calls = 0;
        component.Transform(lumoBayerPattern_t(pattern), w, h);
        ASSERT_EQ(component.calls, 1);
        EXPECT_EQ(component.seenPattern, pattern);
        EXPECT_EQ(dst->width, w);
        EXPECT_EQ(dst->height, h);

        const DebayerBuffer& in = component.seenIn;
        // The apron handed to the algorithm is laid out for the current image, not for the maxima.
        // For DFPD at 16 bits with RGGB the width is 75 + 12 + 0 = 87 samples, or 174 bytes, and
        // the pitch 256, although the buffer was allocated with a pitch of 384.
        const unsigned W = w + 2 * A + px, H = h + 2 * A + py, inPitch = (W * bytes + 127) / 128 * 128;
        EXPECT_EQ(in.width, W);
        EXPECT_EQ(in.height, H);
        EXPECT_EQ(in.pitch, inPitch);
        EXPECT_EQ(in.data, static_cast<void*>(apron));
        const DebayerBuffer& out = component.seenOut;
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
        EXPECT_EQ(out.pitch, dst->pitch);
        EXPECT_EQ(out.data, dst->GetChannelR());
        EXPECT_EQ(out.r, dst->GetChannelR());
        // Interleaved 8-bit output has a single pointer, and the other two stay null; 16-bit
        // output has one pointer for each plane.
        EXPECT_EQ(out.g, bytes == 1 ? nullptr : dst->GetChannelG());
        EXPECT_EQ(out.b, bytes == 1 ? nullptr : dst->GetChannelB());
        if (bytes == 2) {
            EXPECT_NE(out.g, nullptr);
            EXPECT_NE(out.b, nullptr);
        }

        // The apron image: the source at (A + x, A + y), every border sample the mirror of an
        // image sample about the first or last image row and column; nothing else written.
        std::vector<unsigned char> got(component.GetApronSize());
        ASSERT_EQ(cudaMemcpy(got.data(), apron, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        // First image sample inside the apron. The shift is added on the left and top only, so
        // those borders are one sample wider when a shift applies.
        const int ox = int(A + px), oy = int(A + py);
        // Goes through all allocated rows and the full current pitch, past the image on the right
        // and below, to catch writes outside it. The current pitch is at most the allocated one,
        // so the index stays inside the copy.
        for (unsigned Y = 0; Y < c.rows; ++Y)
            for (unsigned X = 0; X * bytes < inPitch; ++X) {
                unsigned v = 0;
                std::memcpy(&v, &got[size_t(Y) * inPitch + X * bytes], bytes);
                if (X >= W || Y >= H) {
                    ASSERT_EQ(v, bytes == 1 ? kApronSentinel : kApronSentinel * 0x101u) << X << "," << Y;
                    continue;
                }
                // The subtraction is done on signed values, because positions in the left and top
                // border become negative and Reflect depends on the sign.
                const unsigned sx = unsigned(Reflect(int(X) - ox, int(w))), sy = unsigned(Reflect(int(Y) - oy, int(h)));
                ASSERT_EQ(v, sample(sx, sy)) << "apron " << X << "," << Y;
                // The colour a sample carries under the pattern: with the full shift every
                // pattern reads as RGGB from (A, A); a row shift alone sets the row phase.
                const int colour = BayerColor(pattern, sx, sy);
                if (px == kFullShift[pattern - 1][0] && py == kFullShift[pattern - 1][1]) {
                    ASSERT_EQ(colour, BayerColor(LUMO_BAYER_RGGB, X - A, Y - A)) << X << "," << Y;
                } else if (py == kFullShift[pattern - 1][1]) {
                    // A green sample does not tell its row by itself, so its right neighbour
                    // decides: red there means a red row. A blue sample means the other kind of
                    // row.
                    const bool redRow = colour == 1 ? BayerColor(pattern, sx + 1, sy) == 0 : colour == 0;
                    // In RGGB the red rows lie at even distances from the start. Above the image Y
                    // - A wraps around as an unsigned value, which leaves its lowest bit correct.
                    // Patterns whose row shift is missing, such as BGGR for MG at 16 bits, get
                    // neither colour check.
                    ASSERT_EQ(redRow, ((Y - A) & 1u) == 0) << "row phase " << X << "," << Y;
                }
            }
    }
}

}  // namespace

// Creates the classes directly and so also covers MG and L7 with 8-bit sources, which the factory
// refuses. The geometry of the base is defined for them all the same.
TEST(DebayerBase, ApronGeometryParityAndApronImageOfEveryAlgorithm) {
    for (lumoSurfaceFormat_t format : {LUMO_I8, LUMO_I12, LUMO_I16}) {
        SCOPED_TRACE(int(format));
        CheckBase<LUMO_DFPD>(kBaseCases[0], format);
        CheckBase<LUMO_HQLI>(kBaseCases[1], format);
        CheckBase<LUMO_MG>(kBaseCases[2], format);
        CheckBase<LUMO_L7>(kBaseCases[3], format);
    }
}

// ---------------------------------------------------------------- exact lines of each call

namespace {

// Lines for one surface whose current size equals its maximum, since the same text is used for
// both. Pointers are expected in masked form, so two surfaces of equal shape give the same block.
std::vector<std::string> SurfaceBlock(const char* name, unsigned format, unsigned width, unsigned height,
                                      unsigned pitch) {
    const std::string size = "width = " + std::to_string(width) + ", height = " + std::to_string(height) +
                             ", pitch = " + std::to_string(pitch);
    return {std::string("\t") + name + ":", "\t\tpointer: 0x<ptr>",  "\t\tsurface format: " + std::to_string(format),
            "\t\tpitch alignment: 4",       "\t\tmax size: " + size, "\t\tcurrent size: " + size};
}

// The block a call wrote, from its header to the status line.
std::vector<std::string> Block(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> lines;
    for (const auto& part : parts) lines.insert(lines.end(), part.begin(), part.end());
    return lines;
}

// Looks for the expected lines as one unbroken run. An empty expectation would match at the start
// of any trace that has lines, so calls that must write nothing need a separate check.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    if (std::search(lines.begin(), lines.end(), expected.begin(), expected.end()) != lines.end()) return;
    ADD_FAILURE() << "expected block not found";
    for (const auto& line : expected) ADD_FAILURE() << "expected: " << line;
    for (const auto& line : lines) ADD_FAILURE() << "trace: " << line;
}

}  // namespace

// Checks the complete block of each call, for success and refusal alike: header, arguments,
// surface lines, an optional message and the status, with nothing in between.
TEST(DebayerTrace, EveryCallWritesItsLinesAlsoWhenItFails) {
    uint32_t forged[4] = {0x0BADBEEFu, 0, 0, 0};
    const auto bad = reinterpret_cast<lumoDebayerHandle_t>(forged);
    Source src(LUMO_I8, 64, 64), other(LUMO_I8, 64, 64);
    Debayer d;
    // Created before any capture starts, so its own lines do not appear in the blocks compared
    // below. The cases share this component and run in table order; the change of source leaves it
    // reading from the other surface.
    ASSERT_EQ(lumoDebayerCreate(&d.handle, LUMO_HQLI, 64, 64, &src.surface, &d.dst), LUMO_OK);
    // Describes both surfaces of this test: they agree in format, size and pitch, and the pointer
    // is masked. It is therefore also right for the calls that print the replacement source.
    const auto source = SurfaceBlock("source buffer", 0, 64, 64, 64);
    struct Case {
        const char* name;
        // Stored as a function so that the call runs inside the loop, after its own capture has
        // begun, and not while the table is being built.
        std::function<lumoStatus_t()> call;
        lumoStatus_t status;
        // Lines from the header to the status; empty for a call that must write none. Changing the
        // source prints the new surface even with a wrong handle, whereas transform and destroy
        // with a wrong handle print no surface.
        std::vector<std::string> block;
    } cases[] = {
        {"create over the limit",
         [&] {
             // Local outputs are enough here, because the call is refused and leaves nothing to
             // destroy.
             lumoDebayerHandle_t h = nullptr;
             lumoDeviceSurfaceBuffer_t* dst = nullptr;
             return lumoDebayerCreate(&h, LUMO_HQLI, 65536, 64, &src.surface, &dst);
         },
         LUMO_INVALID_SIZE,
         Block({{"Debayer. Create", "\tdebayer type: HQLI"},
                source,
                {"\tavailable memory (CUDA), KB: <n>", "MaxWidth exceeds max component width",
                 "\tStatus: LUMO_INVALID_SIZE"}})},
        {"create of an unserved type",
         [&] {
             lumoDebayerHandle_t h = nullptr;
             lumoDeviceSurfaceBuffer_t* dst = nullptr;
             return lumoDebayerCreate(&h, lumoDebayerType_t(3), 64, 64, &src.surface, &dst);
         },
         LUMO_UNSUPPORTED_FORMAT,
         Block({{"Debayer. Create", "\tdebayer type: Other"},
                source,
                {"\tavailable memory (CUDA), KB: <n>", "\tStatus: LUMO_UNSUPPORTED_FORMAT"}})},
        {"transform of another width", [&] { return lumoDebayerTransform(d.handle, LUMO_BAYER_RGGB, 63, 64); },
         LUMO_INVALID_SIZE,
         Block({{"Debayer. Transform", "\thandle: 0x<ptr>", "\tbayer pattern: RGGB", "\twidth: 63", "\theight: 64"},
                source,
                {"Input width does not match surface width", "\tStatus: LUMO_INVALID_SIZE"}})},
        {"transform of an unknown pattern",
         [&] { return lumoDebayerTransform(d.handle, lumoBayerPattern_t(5), 64, 64); }, LUMO_UNKNOWN_ERROR,
         Block({{"Debayer. Transform", "\thandle: 0x<ptr>", "\tbayer pattern: Other", "\twidth: 64", "\theight: 64"},
                source,
                {"\tStatus: other"}})},
        {"change of source", [&] { return lumoDebayerChangeSrcBuffer(d.handle, &other.surface); }, LUMO_OK,
         Block({{"Debayer. Change source buffer", "\thandle: 0x<ptr>"}, source, {"\tStatus: LUMO_OK"}})},
        {"change of source, wrong handle", [&] { return lumoDebayerChangeSrcBuffer(bad, &other.surface); },
         LUMO_INVALID_HANDLE,
         Block({{"Debayer. Change source buffer", "\thandle: 0x<ptr>"}, source, {"\tStatus: LUMO_INVALID_HANDLE"}})},
        {"destroy, wrong handle",
         [&] { return lumoDebayerDestroy(bad); },
         LUMO_INVALID_HANDLE,
         {"Debayer. Destroy", "\thandle: 0x<ptr>", "\tStatus: LUMO_INVALID_HANDLE"}},
        {"size query, wrong handle",
         [&] {
             size_t size = 0;
             return lumoDebayerGetAllocatedGpuMemorySize(bad, &size);
         },
         LUMO_INVALID_HANDLE,
         {}},
        {"size query",
         [&] {
             size_t size = 0;
             return lumoDebayerGetAllocatedGpuMemorySize(d.handle, &size);
         },
         LUMO_OK,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        EXPECT_EQ(c.call(), c.status);
        const auto lines = trace.Lines();
        if (c.block.empty()) {
            // Past the trace file's own header, nothing: no block, no status.
            for (const std::string& line : lines) {
                // A header starts with this word at the beginning of the line, so finding it there
                // means the size query wrote a block. The same test holds for a valid and for a
                // wrong handle.
                EXPECT_EQ(line.rfind("Debayer", 0), std::string::npos) << line;
                EXPECT_EQ(line.find("Status"), std::string::npos) << line;
            }
        } else {
            auto expected = c.block;
            // Each block ends with the thread line and an empty line. They are added here for all
            // cases, which keeps them out of the table and also proves that nothing follows the
            // status within the block.
            expected.insert(expected.end(), {"thread id: <tid>", ""});
            ExpectLines(lines, expected);
        }
    }
}
