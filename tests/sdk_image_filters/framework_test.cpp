// framework_test.cpp - the image-filter family as a whole: the factory's table of types and
// formats, size limits, handle checks, out pointers, allocation sizes, source changes, device
// failures, trace lines and independence from the worker count
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "filter_test_support.h"

namespace {

using namespace ftest;

// Exercises the filter API on device surfaces kept by small RAII helpers: a test makes a source,
// creates a filter on it, runs it with or without a parameter record and reads the destination
// back. White balance with a first gain of 2 is the usual probe, because a flat image of 1000 must
// come out as 2000 at the top left. Checks on leaks compare the runtime's allocated byte count
// before and after a call, so the baseline is read once the source exists. Injected device
// failures and the memory limit are runtime state outside the filters, armed just before the call
// they are meant to hit.
class FilterFrameworkTest : public FilterTest {};

// With the RGGB pattern the sample at (0, 0) takes the first gain, 2.0, which is why the tests
// below expect exactly twice the uploaded value there: 100 gives 200 and 1000 gives 2000.
lumoWhiteBalance_t Gains() { return lumoWhiteBalance_t{2.0f, 1.0f, 1.0f, 1.5f, LUMO_BAYER_RGGB}; }

// A type number that is refused must leave both out pointers as they were and take no device
// memory. The source is made before the loop so that its own memory is part of the baseline.
TEST_F(FilterFrameworkTest, TypesOutsideTheTableAreRefusedBeforeAnythingIsAllocated) {
    DeviceSurface src(LUMO_I12, 64, 32);
    // 0 and 47 sit directly outside the range 1 to 46 that the factory test walks. 100 and -1 are
    // far outside, one on each side.
    for (int type : {0, 47, 100, -1}) {
        const size_t before = cudaCpuAllocatedBytes();
        // Both out pointers start at recognisable addresses that are not null. They are only
        // compared, never dereferenced, and they show that Create did not even write null into
        // them.
        auto* handle = reinterpret_cast<lumoImageFiltersHandle_t>(uintptr_t(0x1234));
        auto* dst = reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(uintptr_t(0x5678));
        EXPECT_EQ(lumoImageFilterCreate(&handle, lumoImageFilterType_t(type), nullptr, 64, 32, src.get(), &dst),
                  LUMO_INVALID_VALUE)
            << "type " << type;
        EXPECT_EQ(handle, reinterpret_cast<lumoImageFiltersHandle_t>(uintptr_t(0x1234)));
        EXPECT_EQ(dst, reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(uintptr_t(0x5678)));
        EXPECT_EQ(cudaCpuAllocatedBytes(), before);
    }
}

// Every pair of type and source format this library builds, with the destination format.
const std::map<std::pair<int, int>, lumoSurfaceFormat_t>& BuiltPairs() {
    // Built once, on the first call. Keys hold plain ints so that the loop counters of the factory
    // test can be looked up directly. A repeated key would be dropped silently by the map, with
    // the first entry kept, so a changed destination format has to be edited in place.
    static const std::map<std::pair<int, int>, lumoSurfaceFormat_t> pairs = {
        {{2, LUMO_I8}, LUMO_I8},
        {{2, LUMO_RGB8}, LUMO_RGB8},
        {{3, LUMO_RGB8}, LUMO_RGB8},
        {{4, LUMO_I8}, LUMO_I12},
        {{4, LUMO_RGB8}, LUMO_RGB12_PLANAR},
        {{5, LUMO_RGB8}, LUMO_RGB12_PLANAR},
        {{6, LUMO_I8}, LUMO_I16},
        {{6, LUMO_RGB8}, LUMO_RGB16_PLANAR},
        {{7, LUMO_RGB8}, LUMO_RGB16_PLANAR},
        {{9, LUMO_I10}, LUMO_I16},
        {{11, LUMO_I12}, LUMO_I8},
        {{11, LUMO_RGB12_PLANAR}, LUMO_RGB8},
        {{12, LUMO_RGB12_PLANAR}, LUMO_RGB8},
        {{13, LUMO_I12}, LUMO_I12},
        {{13, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{14, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{15, LUMO_I12}, LUMO_I16},
        {{15, LUMO_RGB12_PLANAR}, LUMO_RGB16_PLANAR},
        {{16, LUMO_RGB12_PLANAR}, LUMO_RGB16_PLANAR},
        {{18, LUMO_I14}, LUMO_I16},
        {{20, LUMO_I16}, LUMO_I16},
        {{20, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{21, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{22, LUMO_I16}, LUMO_I8},
        {{22, LUMO_RGB16_PLANAR}, LUMO_RGB8},
        {{23, LUMO_RGB16_PLANAR}, LUMO_RGB8},
        {{25, LUMO_I16}, LUMO_I16},
        {{25, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{26, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{31, LUMO_I8}, LUMO_I8},
        {{31, LUMO_I10}, LUMO_I10},
        {{31, LUMO_I12}, LUMO_I12},
        {{31, LUMO_I14}, LUMO_I14},
        {{31, LUMO_I16}, LUMO_I16},
        {{32, LUMO_I10}, LUMO_I10},
        {{32, LUMO_I12}, LUMO_I12},
        {{32, LUMO_I14}, LUMO_I14},
        {{32, LUMO_I16}, LUMO_I16},
        {{33, LUMO_I8}, LUMO_I8},
        {{33, LUMO_I12}, LUMO_I12},
        {{33, LUMO_I16}, LUMO_I16},
        {{33, LUMO_RGB8}, LUMO_RGB8},
        {{33, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{33, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{34, LUMO_I8}, LUMO_I8},
        {{34, LUMO_I12}, LUMO_I12},
        {{34, LUMO_I16}, LUMO_I16},
        {{28, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{28, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{29, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{29, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{36, LUMO_RGB8}, LUMO_RGB8},
        {{36, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{36, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{37, LUMO_RGB8}, LUMO_RGB8},
        {{37, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{37, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{35, LUMO_I12}, LUMO_I12},
        {{38, LUMO_I12}, LUMO_I12},
        {{38, LUMO_I16}, LUMO_I16},
        {{38, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{38, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{40, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{40, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{42, LUMO_I12}, LUMO_I12},
        {{42, LUMO_I16}, LUMO_I16},
        {{41, LUMO_I8}, LUMO_I8},
        {{41, LUMO_I10}, LUMO_I10},
        {{41, LUMO_I12}, LUMO_I12},
        {{41, LUMO_I14}, LUMO_I14},
        {{41, LUMO_I16}, LUMO_I16},
        {{1, LUMO_I8}, LUMO_I8},
        {{1, LUMO_I12}, LUMO_I12},
        {{1, LUMO_I16}, LUMO_I16},
        {{1, LUMO_RGB8}, LUMO_RGB8},
        {{1, LUMO_BGR8}, LUMO_BGR8},
        {{1, LUMO_CRCBY}, LUMO_CRCBY},
        {{1, LUMO_YCBCR}, LUMO_YCBCR},
        {{1, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{1, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{43, LUMO_I8}, LUMO_I8},
        {{43, LUMO_I12}, LUMO_I12},
        {{43, LUMO_I16}, LUMO_I16},
        {{43, LUMO_RGB8}, LUMO_RGB8},
        {{43, LUMO_BGR8}, LUMO_BGR8},
        {{43, LUMO_CRCBY}, LUMO_CRCBY},
        {{43, LUMO_YCBCR}, LUMO_YCBCR},
        {{43, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{43, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{8, LUMO_I8}, LUMO_I16},
        {{10, LUMO_I10}, LUMO_I16},
        {{17, LUMO_I12}, LUMO_I16},
        {{19, LUMO_I14}, LUMO_I16},
        {{24, LUMO_I16}, LUMO_I16},
        {{27, LUMO_I16}, LUMO_I16},
        {{30, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{39, LUMO_I12}, LUMO_I12},
        {{44, LUMO_I12}, LUMO_I12},
        {{39, LUMO_I16}, LUMO_I16},
        {{44, LUMO_I16}, LUMO_I16},
        {{45, LUMO_RGB12_PLANAR}, LUMO_RGB12_PLANAR},
        {{45, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
        {{46, LUMO_I16}, LUMO_I16},
        {{46, LUMO_RGB16_PLANAR}, LUMO_RGB16_PLANAR},
    };
    // The reference matters: the factory test compares an iterator from one call with end() from
    // another, which is valid only because both calls give the same map.
    return pairs;
}

// Walks 15 formats by 46 types, 690 pairs. A pair found in the map must build with the listed
// destination format, and one that is not found must be refused as an unsupported surface. A new
// type number above 46 or a format above 14 is not reached until these loop bounds grow.
TEST_F(FilterFrameworkTest, FactoryBuildsExactlyTheListedPairsAndRefusesEveryOtherFormat) {
    for (int format = 0; format <= 14; ++format) {
        // One source per format serves all 46 types, which works because Create alone is tested
        // and no transform runs here.
        DeviceSurface src(lumoSurfaceFormat_t(format), 20, 6);
        for (int type = 1; type <= 46; ++type) {
            // Declared inside the inner loop, so each filter is released before the next type is
            // tried.
            Filter filter;
            // The cube tables need their sizes at Create (tables may follow later).
            lumoHsvLut3D_t hsv{2, 2, 2, LUMO_OP_ADD, LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY, nullptr, nullptr, nullptr};
            lumoRGBLut_3D_t rgb{nullptr, nullptr, nullptr, 2};
            unsigned short level = 1000;  // highlight recovery needs its level at Create
            // Column 2 lies inside the 20 samples of a row.
            lumoColumnFilter_t column{2};
            lumoDefringe_t defringe{3, {0, 0, 0}, 0.0f, 10.0f, 0.1f};
            lumoBinning_t binning{LUMO_BINNING_AVERAGE, 2, 2};
            // Six types get a record at Create and the rest get null. The casts give the branches
            // of the conditional one common type. The records are locals of this iteration, so
            // they are still alive when Create reads them.
            void* record = type == LUMO_HSV_3D_LUT           ? static_cast<void*>(&hsv)
                           : type == LUMO_RGB_3D_LUT         ? static_cast<void*>(&rgb)
                           : type == LUMO_HIGHLIGHT_RECOVERY ? static_cast<void*>(&level)
                           : type == LUMO_COLUMN_FILTER      ? static_cast<void*>(&column)
                           : type == LUMO_DEFRINGE           ? static_cast<void*>(&defringe)
                           : type == LUMO_BINNING            ? static_cast<void*>(&binning)
                                                             : nullptr;
            const lumoStatus_t status = filter.Create(lumoImageFilterType_t(type), record, 20, 6, src.get());
            const auto built = BuiltPairs().find({type, format});
            if (built == BuiltPairs().end()) {
                EXPECT_EQ(status, LUMO_UNSUPPORTED_SURFACE)
                    << "type " << type << " on " << Describe(lumoSurfaceFormat_t(format));
                // A refused pair has no destination, so the queries below must not be reached.
                continue;
            }
            // ASSERT stops the whole test here, since Info would otherwise be asked about a
            // destination that was not made.
            ASSERT_EQ(status, LUMO_OK) << "type " << type << " on " << Describe(lumoSurfaceFormat_t(format));
            const lumoDeviceSurfaceBufferInfo_t info = Info(filter.destination());
            EXPECT_EQ(info.surfaceFmt, uint32_t(built->second)) << "type " << type;
            // Binning by 2 halves the maxima.
            EXPECT_EQ(info.maxWidth, type == LUMO_BINNING ? 10u : 20u);
            EXPECT_EQ(info.maxHeight, type == LUMO_BINNING ? 3u : 6u);
        }
    }
}

// One row of the limits test: the bounds given to Create, the source's own size, the expected
// status, and the trace message that must appear. A null message means that the trace is not
// searched.
struct LimitCase {
    unsigned maxWidth, maxHeight, srcWidth, srcHeight;
    lumoStatus_t status;
    const char* message;
};

// Bounds may be larger than the source but not smaller, and neither may exceed 65535. The rows
// with 65536 use a source of 64 x 4 that fits easily, so only the component limit can refuse them.
// The rows with 63 and 3 are one short of the source and give a different status,
// LUMO_INVALID_VALUE.
TEST_F(FilterFrameworkTest, MaxSizesBoundTheSourceAndTheComponentLimit) {
    const LimitCase cases[] = {
        {65535, 4, 65535, 4, LUMO_OK, nullptr},
        {65536, 4, 64, 4, LUMO_INVALID_SIZE, "MaxWidth exceeds max component width"},
        {64, 65536, 64, 4, LUMO_INVALID_SIZE, "MaxHeight exceeds max component height"},
        {63, 4, 64, 4, LUMO_INVALID_VALUE, "Input width does not match surface width"},
        {64, 3, 64, 4, LUMO_INVALID_VALUE, "Input height does not match surface height"},
        {1000, 900, 64, 4, LUMO_OK, nullptr},
    };
    for (const LimitCase& c : cases) {
        DeviceSurface src(LUMO_I8, c.srcWidth, c.srcHeight);
        lumoWhiteBalance_t wb = Gains();
        // Started before Create and closed straight after it, so the text holds the lines of this
        // one case and not those of the filter's later destruction.
        TraceCapture capture;
        Filter filter;
        EXPECT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, c.maxWidth, c.maxHeight, src.get()), c.status)
            << c.maxWidth << " x " << c.maxHeight;
        const std::string text = capture.CloseAndRead();
        if (c.message != nullptr) {
            // The added newline demands that the message ends its line, so a longer message with
            // the same beginning would not pass.
            EXPECT_NE(text.find(std::string(c.message) + "\n"), std::string::npos) << text;
        }
        if (c.status == LUMO_OK) {
            // The destination has the source's maximum size, whatever the bounds.
            const lumoDeviceSurfaceBufferInfo_t info = Info(filter.destination());
            // In the last row the bounds are 1000 x 900 and the source is 64 x 4: the
            // destination's maxima must be 64 x 4.
            EXPECT_EQ(info.maxWidth, c.srcWidth);
            EXPECT_EQ(info.maxHeight, c.srcHeight);
        } else {
            EXPECT_EQ(filter.handle(), nullptr);
        }
    }
}

// The size passed to Transform must be the size of the image now in the source, here 20 x 10, and
// not the maxima of 32 x 16 that Create was given.
TEST_F(FilterFrameworkTest, TransformNeedsTheSourceCurrentSize) {
    DeviceSurface src(LUMO_I12, 32, 16);
    // The upload is smaller than the surface, so current size and maximum size differ from here
    // on. With equal sizes the test could not tell which of the two Transform compares against.
    src.Upload(FilledImage(LUMO_I12, 20, 10, 1000));
    lumoWhiteBalance_t wb = Gains();
    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, 32, 16, src.get()), LUMO_OK);
    {
        TraceCapture capture;
        EXPECT_EQ(filter.Run(nullptr, 32, 16), LUMO_INVALID_SIZE);
        // The width is right this time, so the height check has to be the one that refuses. The
        // call above is wrong in both dimensions and may stop at the width.
        EXPECT_EQ(filter.Run(nullptr, 20, 16), LUMO_INVALID_SIZE);
        const std::string text = capture.CloseAndRead();
        EXPECT_NE(text.find("Input width does not match surface width\n"), std::string::npos);
        EXPECT_NE(text.find("Input height does not match surface height\n"), std::string::npos);
    }
    // The two refusals must not have changed the filter: the same handle now runs, and the
    // destination takes over the current size.
    ASSERT_EQ(filter.Run(nullptr, 20, 10), LUMO_OK);
    const lumoDeviceSurfaceBufferInfo_t info = Info(filter.destination());
    EXPECT_EQ(info.width, 20u);
    EXPECT_EQ(info.height, 10u);
    EXPECT_EQ(Download(filter.destination()).at(0, 0), 2000u);
}

// Every call that takes a handle is given a foreign object and must answer LUMO_INVALID_HANDLE,
// yet still write its trace lines first.
TEST_F(FilterFrameworkTest, HandleWithoutSignatureIsRefusedAfterItsTraceLines) {
    // Laid out as a 32-bit word followed by a pointer, with a word that the calls must not accept.
    // It lives on the stack, so a Destroy that went ahead would try to release memory that was
    // never allocated.
    struct {
        uint32_t signature;
        void* filter;
    } fake{0x12345678u, nullptr};
    auto handle = reinterpret_cast<lumoImageFiltersHandle_t>(&fake);
    DeviceSurface src(LUMO_I8, 8, 8);
    TraceCapture capture;
    EXPECT_EQ(lumoImageFiltersTransform(handle, nullptr, 8, 8), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoImageFiltersChangeSrcBuffer(handle, src.get()), LUMO_INVALID_HANDLE);
    // 77 is a marker: a refused size query must leave the caller's variable alone and not set it
    // to zero.
    size_t size = 77;
    EXPECT_EQ(lumoImageFiltersGetAllocatedGpuMemorySize(handle, &size), LUMO_INVALID_HANDLE);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(lumoImageFiltersDestroy(handle), LUMO_INVALID_HANDLE);
    // A null handle gives the same status as a wrong signature, so the calls must test for null
    // before they read the word.
    EXPECT_EQ(lumoImageFiltersTransform(nullptr, nullptr, 8, 8), LUMO_INVALID_HANDLE);
    const std::string text = capture.CloseAndRead();
    const size_t transform = text.find("Image filter. Transform\n\thandle: ");
    // ASSERT, because the next search starts at this position, and starting at npos would find
    // nothing and report a misleading second failure.
    ASSERT_NE(transform, std::string::npos) << text;
    // Searching from the Transform line on ties the size and status lines to a place after that
    // call's header. The literal spans three lines, which also fixes their order.
    const size_t lines = text.find("\twidth: 8\n\theight: 8\n\tStatus: LUMO_INVALID_HANDLE\n", transform);
    EXPECT_NE(lines, std::string::npos) << text;
    EXPECT_NE(text.find("Image filter. Change source buffer\n\thandle: "), std::string::npos);
    EXPECT_NE(text.find("Image filter. Destroy\n\thandle: "), std::string::npos);
    // The closing line belongs to a completed destruction only. A refused Destroy has its header
    // line and nothing that claims success.
    EXPECT_EQ(text.find("Image filter. Destroyed."), std::string::npos);
    // The word is unchanged, so the refused Destroy did not clear or overwrite the object it was
    // handed.
    EXPECT_EQ(fake.signature, 0x12345678u);
}

// Null is passed for each pointer in turn while the other arguments stay good, so each refusal has
// exactly one cause.
TEST_F(FilterFrameworkTest, NullOutPointersGiveInvalidValueAndLeaveNothingBehind) {
    DeviceSurface src(LUMO_I12, 64, 32);
    lumoWhiteBalance_t wb = Gains();
    // Read after the source was allocated. The single comparison further down then covers all
    // three refused calls.
    const size_t before = cudaCpuAllocatedBytes();
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    EXPECT_EQ(lumoImageFilterCreate(nullptr, LUMO_WHITE_BALANCE, &wb, 64, 32, src.get(), &dst), LUMO_INVALID_VALUE);
    lumoImageFiltersHandle_t handle = nullptr;
    EXPECT_EQ(lumoImageFilterCreate(&handle, LUMO_WHITE_BALANCE, &wb, 64, 32, src.get(), nullptr), LUMO_INVALID_VALUE);
    // Nothing may be handed out when the destination pointer is missing, or the caller would hold
    // a filter whose output it cannot reach.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lumoImageFilterCreate(&handle, LUMO_WHITE_BALANCE, &wb, 64, 32, nullptr, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(cudaCpuAllocatedBytes(), before);

    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, 64, 32, src.get()), LUMO_OK);
    // With a good handle a null argument gives LUMO_INVALID_VALUE, which keeps it apart from the
    // LUMO_INVALID_HANDLE of a bad handle.
    EXPECT_EQ(lumoImageFiltersGetAllocatedGpuMemorySize(filter.handle(), nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoImageFiltersChangeSrcBuffer(filter.handle(), nullptr), LUMO_INVALID_VALUE);
}

// One row of the size test, where bytes is the exact total that the query must report, rounding
// included.
struct SizeCase {
    lumoImageFilterType_t type;
    lumoSurfaceFormat_t format;
    unsigned width, height;
    size_t bytes;
};

// Each expected total is written as the sum of its parts, the destination first. For the planar
// rows that is three planes of pitch 64 * 2 = 128 bytes and 32 rows, so 3 * 128 * 32 = 12288, and
// the tone curve adds 1024 * 2 = 2048 bytes. A filter that gains a new buffer needs its row
// changed here.
TEST_F(FilterFrameworkTest, SizeQueryReportsTheSingleAllocation) {
    // An I12 destination of 1920 x 544 (pitch 3840) is 2 088 960 bytes, a multiple of 128.
    const SizeCase cases[] = {
        {LUMO_WHITE_BALANCE, LUMO_I12, 1920, 544, 2088960},
        {LUMO_BASE_COLOR_CORRECTION, LUMO_I12, 1920, 544, 2088960 + 256},
        // destination, gains (4 bytes a pixel), 8-bit black shift (half the pitch a row)
        {LUMO_SAM, LUMO_I12, 1920, 544, 2088960 + 4177920 + 1044480},
        {LUMO_SAM16, LUMO_I12, 1920, 544, 2088960 + 4177920 + 2088960},
        // odd sizes round every part up to 128 bytes: destination 3 * 4 * 3 = 36 -> 128
        {LUMO_SAM, LUMO_I8, 3, 3, 128 + 128 + 128},
        // tables live outside the component's allocation
        {LUMO_LUT_16_16_FULL_RANGE_COLOR, LUMO_RGB16_PLANAR, 64, 32, 3 * 128 * 32},
        {LUMO_LUT_12_12, LUMO_I12, 64, 32, 128 * 32},
        // the tone curve's 1024 entries follow the destination
        {LUMO_TONE_CURVE, LUMO_RGB16_PLANAR, 64, 32, 3 * 128 * 32 + 2048},
    };
    for (const SizeCase& c : cases) {
        DeviceSurface src(c.format, c.width, c.height);
        Filter filter;
        // No record is passed, so the totals show that room for matrices and gains is reserved at
        // Create, before it is known whether any will arrive.
        ASSERT_EQ(filter.Create(c.type, nullptr, c.width, c.height, src.get()), LUMO_OK);
        size_t size = 0;
        EXPECT_EQ(lumoImageFiltersGetAllocatedGpuMemorySize(filter.handle(), &size), LUMO_OK);
        EXPECT_EQ(size, c.bytes) << "type " << int(c.type);
    }
}

// A source can be swapped only for one of equal maximum size and format. After each refusal the
// filter must go on with the source it had.
TEST_F(FilterFrameworkTest, ChangeSrcBufferNeedsTheSameMaximaAndFormat) {
    DeviceSurface first(LUMO_I12, 16, 8);
    first.Upload(FilledImage(LUMO_I12, 16, 8, 100));
    lumoWhiteBalance_t wb = Gains();
    Filter filter;
    ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, 16, 8, first.get()), LUMO_OK);

    // The size messages are the same texts that Create writes for bounds that are too small, but
    // here they come with LUMO_INVALID_SIZE instead of LUMO_INVALID_VALUE.
    struct {
        lumoSurfaceFormat_t format;
        unsigned width, height;
        lumoStatus_t status;
        const char* message;
    } const cases[] = {
        {LUMO_I12, 17, 8, LUMO_INVALID_SIZE, "Input width does not match surface width"},
        {LUMO_I12, 16, 9, LUMO_INVALID_SIZE, "Input height does not match surface height"},
        {LUMO_I16, 16, 8, LUMO_UNSUPPORTED_SURFACE, "\tUnsupported surface format: "},
    };
    for (const auto& c : cases) {
        // Released at the end of each iteration. A filter that had kept hold of a refused source
        // would read freed memory in the run after the loop.
        DeviceSurface other(c.format, c.width, c.height);
        TraceCapture capture;
        EXPECT_EQ(lumoImageFiltersChangeSrcBuffer(filter.handle(), other.get()), c.status);
        // Searched without a newline, since the format message is only the beginning of its line.
        EXPECT_NE(capture.CloseAndRead().find(c.message), std::string::npos) << c.message;
    }
    // The refused sources left the first one attached.
    ASSERT_EQ(filter.Run(nullptr, 16, 8), LUMO_OK);
    EXPECT_EQ(Download(filter.destination()).at(0, 0), 200u);

    DeviceSurface second(LUMO_I12, 16, 8);
    second.Upload(FilledImage(LUMO_I12, 16, 8, 300));
    // Both sources are still alive, and only their contents tell them apart: 100 doubles to 200
    // and 300 doubles to 600.
    ASSERT_EQ(lumoImageFiltersChangeSrcBuffer(filter.handle(), second.get()), LUMO_OK);
    ASSERT_EQ(filter.Run(nullptr, 16, 8), LUMO_OK);
    EXPECT_EQ(Download(filter.destination()).at(0, 0), 600u);
}

// Create accepts a null record, but Transform refuses until one has been given. After that a null
// record means that the last one is used again, so each filter runs three times: without a record,
// with one, and without again.
TEST_F(FilterFrameworkTest, FiltersStayUninitialisedUntilARecordArrives) {
    lumoWhiteBalance_t wb = Gains();
    // Both matrices are null and the record still counts as one: the filter becomes initialised
    // and passes the samples through unchanged.
    lumoSam_t sam{nullptr, nullptr};
    lumoSam16_t sam16{nullptr, nullptr};
    // An identity matrix in three rows of four, with the offset last in each row, so a sample of
    // 700 stays 700.
    lumoBaseColorCorrection_t cc{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {65535, 65535, 65535}};
    // Static to keep the 4096 entries off the stack. Entry i holds i, which makes the table
    // neutral for every 12-bit sample.
    static lumoLut_12_t lut;
    for (int i = 0; i < 4096; ++i) lut.lut[i] = uint16_t(i);
    struct {
        lumoImageFilterType_t type;
        lumoSurfaceFormat_t format;
        void* record;
        const char* message;
    } const cases[] = {
        {LUMO_WHITE_BALANCE, LUMO_I12, &wb, "White Balance filter is not initialized"},
        {LUMO_SAM, LUMO_I12, &sam, "MAD filter is not initialized"},
        {LUMO_SAM16, LUMO_I12, &sam16, "MAD 16 filter is not initialized"},
        {LUMO_BASE_COLOR_CORRECTION, LUMO_I12, &cc, "Base Color Correction filter is not initialized"},
        {LUMO_LUT_12_12, LUMO_I12, &lut, "LUT is not initialized"},
    };
    for (const auto& c : cases) {
        DeviceSurface src(c.format, 10, 4);
        src.Upload(FilledImage(c.format, 10, 4, 700));
        Filter filter;
        ASSERT_EQ(filter.Create(c.type, nullptr, 10, 4, src.get()), LUMO_OK);
        TraceCapture capture;
        EXPECT_EQ(filter.Run(nullptr, 10, 4), LUMO_INVALID_VALUE) << c.message;
        EXPECT_NE(capture.CloseAndRead().find(std::string(c.message) + "\n"), std::string::npos) << c.message;
        EXPECT_EQ(filter.Run(c.record, 10, 4), LUMO_OK) << c.message;
        EXPECT_EQ(filter.Run(nullptr, 10, 4), LUMO_OK) << c.message;
        // White balance is the only case with a record that is not neutral: 700 * 2 = 1400. The
        // others must give back 700.
        const uint32_t expected = c.type == LUMO_WHITE_BALANCE ? 1400u : 700u;
        EXPECT_EQ(Download(filter.destination()).at(0, 0), expected) << c.message;
    }
}

// Failures are injected at the allocation, the table allocation, the parameter upload and the
// launch, in the order in which a filter's life meets them. Each must become its own status, and
// the filter or the thread must work again afterwards.
TEST_F(FilterFrameworkTest, DeviceFailuresBecomeStatusesAndLeaveNothingBehind) {
    DeviceSurface src(LUMO_I12, 64, 32);
    src.Upload(FilledImage(LUMO_I12, 64, 32, 1000));
    lumoWhiteBalance_t wb = Gains();
    lumoBaseColorCorrection_t cc{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {4095, 4095, 4095}};

    // The single allocation fails: no handle, no memory.
    const size_t before = cudaCpuAllocatedBytes();
    // Armed for a single allocation. It has to stand directly before Create, because any
    // allocation in between would use it up.
    cudaCpuFailNextMalloc();
    Filter failed;
    EXPECT_EQ(failed.Create(LUMO_WHITE_BALANCE, &wb, 64, 32, src.get()), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(failed.handle(), nullptr);
    EXPECT_EQ(cudaCpuAllocatedBytes(), before);
    // The failure is not reported again by the next filter of this thread.
    Filter next;
    ASSERT_EQ(next.Create(LUMO_WHITE_BALANCE, &wb, 64, 32, src.get()), LUMO_OK);
    EXPECT_EQ(next.Run(nullptr, 64, 32), LUMO_OK);
    next.Reset();

    // The table's own allocation fails after the component's: both are gone again.
    DeviceSurface wide(LUMO_I16, 64, 32);
    const size_t held = cudaCpuAllocatedBytes();
    // Leaves room for the destination, 64 * 32 * 2 = 4096 bytes, and another 4096. The component's
    // allocation therefore succeeds and the table, which needs more than what is left, fails.
    cudaCpuSetMemoryLimit(held + 64 * 32 * 2 + 4096);
    Filter table;
    EXPECT_EQ(table.Create(LUMO_LUT_16_16_FULL_RANGE, nullptr, 64, 32, wide.get()), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    EXPECT_EQ(table.handle(), nullptr);
    // Back at the level from before Create, so the destination that had already been allocated was
    // released as well.
    EXPECT_EQ(cudaCpuAllocatedBytes(), held);
    // The limit stays in force until it is reset, unlike the one-shot failures. Without this line
    // the Create below would run into it again.
    cudaCpuResetSettings();
    ASSERT_EQ(table.Create(LUMO_LUT_16_16_FULL_RANGE, nullptr, 64, 32, wide.get()), LUMO_OK);
    // The filter was built without a table, so it exists but refuses to run.
    EXPECT_EQ(table.Run(nullptr, 64, 32), LUMO_INVALID_VALUE);

    // A parameter upload fails: 13, and the filter stays usable.
    Filter matrix;
    ASSERT_EQ(matrix.Create(LUMO_BASE_COLOR_CORRECTION, nullptr, 64, 32, src.get()), LUMO_OK);
    // Armed after Create, so that the copy it hits is the upload of the record inside Run.
    cudaCpuFailNextMemcpy();
    EXPECT_EQ(matrix.Run(&cc, 64, 32), LUMO_EXECUTION_FAILURE);
    // The same record again: the failed upload must not be remembered as done, and the filter must
    // still take it.
    EXPECT_EQ(matrix.Run(&cc, 64, 32), LUMO_OK);

    // A launch fails: 14 with the launcher's tag in the trace.
    Filter balance;
    ASSERT_EQ(balance.Create(LUMO_WHITE_BALANCE, &wb, 64, 32, src.get()), LUMO_OK);
    TraceCapture capture;
    // Armed inside the capture, so the failure text that the launch writes ends up in the text
    // searched below.
    cudaCpuFailNextLaunch();
    EXPECT_EQ(balance.Run(nullptr, 64, 32), LUMO_INTERNAL_ERROR);
    const std::string text = capture.CloseAndRead();
    EXPECT_NE(text.find("\tGPUWhiteBalance failure: "), std::string::npos) << text;
    EXPECT_EQ(balance.Run(nullptr, 64, 32), LUMO_OK);
    EXPECT_EQ(Download(balance.destination()).at(0, 0), 2000u);
}

// Collects the trace of several filters, accepted and refused, and looks for the pieces that each
// kind of call must write.
TEST_F(FilterFrameworkTest, TraceNamesTheCallsTheirArgumentsAndTheTypes) {
    DeviceSurface src(LUMO_I12, 32, 8);
    src.Upload(FilledImage(LUMO_I12, 32, 8, 10));
    lumoWhiteBalance_t wb = Gains();
    // Opened outside the inner block on purpose: the filters are destroyed when that block ends,
    // and their Destroy lines must still be captured.
    TraceCapture capture;
    {
        Filter filter;
        ASSERT_EQ(filter.Create(LUMO_WHITE_BALANCE, &wb, 32, 8, src.get()), LUMO_OK);
        // The record is passed again at Run, so that Transform has parameters to print as well.
        ASSERT_EQ(filter.Run(&wb, 32, 8), LUMO_OK);
        // Types without a display text, on formats they do not take.
        DeviceSurface gray8(LUMO_I8, 32, 8);
        Filter untitled;
        EXPECT_EQ(untitled.Create(LUMO_FLAT_FIELD_CORRECTION, nullptr, 32, 8, gray8.get()), LUMO_UNSUPPORTED_SURFACE);
        // The wrapper is used a second time after its refused Create, which left it without a
        // handle.
        EXPECT_EQ(untitled.Create(LUMO_GAUSSIAN_BLUR, nullptr, 32, 8, src.get()), LUMO_OK);
        DeviceSurface gray10(LUMO_I10, 32, 8);
        Filter refused;
        EXPECT_EQ(refused.Create(LUMO_GAUSSIAN_BLUR, nullptr, 32, 8, gray10.get()), LUMO_UNSUPPORTED_SURFACE);
    }
    const std::string text = capture.CloseAndRead();
    // Addresses change from run to run, so the pieces stop at 0x. The pieces are searched
    // independently of each other, and order is checked only inside a piece that spans several
    // lines.
    for (const char* line :
         {"Image filter. Create\n\tfilter type: white balance\n\tfilter parameters: 0x",
          "\tmax width: 32\n\tmax height: 8\n", "\tsource buffer:", "\thandle: 0x",
          "\tdestination buffer:", "\tStatus: LUMO_OK\n", "Image filter. Transform\n\thandle: 0x",
          "\tlumoWhiteBalance_t:", "\tbayer pattern: RGGB", "\tfilter type: Other\n",
          "\tStatus: LUMO_UNSUPPORTED_SURFACE\n", "Image filter. Destroy\n\thandle: 0x", "Image filter. Destroyed.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

// Two chained filters run once with one worker and once with eight. Everything else is the same in
// both runs, so a difference can come only from how the work was split.
TEST_F(FilterFrameworkTest, ResultsDoNotDependOnTheWorkerCount) {
    const unsigned w = 613, h = 1100;
    // Drawn once, with a fixed seed, and uploaded in both runs.
    const HostImage image = RandomImage(LUMO_I16, w, h, 65535, 7);
    static lumoLut_16_t lut;
    // Neighbouring entries differ by 37 and wrap at 65536, for example entry 2000 holds 74000 -
    // 65536 = 8464. A sample that is even slightly wrong then lands on a clearly different output.
    for (int i = 0; i < 16384; ++i) lut.lut[i] = uint16_t((i * 37) & 0xFFFF);
    // Four different gains, so a sample treated as the wrong position of the Bayer pattern shows
    // up.
    lumoWhiteBalance_t wb{1.7f, 0.9f, 1.1f, 2.3f, LUMO_BAYER_GBRG};
    HostImage results[2][2];
    for (int run = 0; run < 2; ++run) {
        // Set before anything is launched in this run, so both filters work under the same count.
        cudaCpuSetWorkerCount(run == 0 ? 1 : 8);
        DeviceSurface src(LUMO_I16, w, h);
        src.Upload(image);
        Filter balance, table;
        ASSERT_EQ(balance.Create(LUMO_WHITE_BALANCE, &wb, w, h, src.get()), LUMO_OK);
        // The second filter reads the first one's destination, which exists only after the first
        // Create. The runs below have to keep the same order, or the table would map stale
        // samples.
        ASSERT_EQ(table.Create(LUMO_LUT_16_16, &lut, w, h, balance.destination()), LUMO_OK);
        ASSERT_EQ(balance.Run(nullptr, w, h), LUMO_OK);
        ASSERT_EQ(table.Run(nullptr, w, h), LUMO_OK);
        // Copied to the host, because the filters and their destinations are gone when the
        // iteration ends.
        results[run][0] = Download(balance.destination());
        results[run][1] = Download(table.destination());
    }
    // An empty text means equal. The two stages are compared separately, so a failure tells
    // whether the first filter or only the table went wrong.
    EXPECT_EQ(FirstDifference(results[0][0], results[1][0]), "");
    EXPECT_EQ(FirstDifference(results[0][1], results[1][1]), "");
}

}  // namespace
