// j2k_encoder_test.cpp - libbrenholt_encoder_j2k bound to the SDK: binding, the handle frame,
// refusals of the engine's configuration and the trace of its records
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoEncoderJ2k.h"
#include "lumoSDK.h"

namespace {

// Value-initialises the struct, so fields not set here are zero, false or null. The result is a
// configuration that Create accepts, and tests change a field or two of it to isolate one refusal.
// The maxQuality of 1.0 also caps the quality coefficient that Transform takes later: 1.0 passes
// and the next float above it is refused.
lumoEncoderJ2kStaticParameters_t Defaults() {
    lumoEncoderJ2kStaticParameters_t p{};
    p.lossless = true;
    p.dwtLevels = 5;
    p.codeblockWidth = 64;
    p.codeblockHeight = 64;
    p.maxQuality = 1.0f;
    p.ss1_x = p.ss1_y = p.ss2_x = p.ss2_y = p.ss3_x = p.ss3_y = 1;
    p.tileThreads = 1;
    p.tier2Threads = 1;
    return p;
}

// Gives each test its own 64 x 48 RGB8 host import, while the SDK and the encoder library are
// bound once for the suite. surface_ comes out of the import call and is not released on its own:
// TearDown destroys the import alone, so an encoder made on surface_ has to be destroyed inside
// the test body.
class J2kEncoderLibrary : public ::testing::Test {
protected:
    // The order matters: lumoInit comes first, then the SDK hands out its parameter record, and
    // the encoder library is bound to that record. An ASSERT here returns from this function at
    // the first failure, so a later step does not run on a null record.
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    }
    // The refusal tests lean on these numbers: 65 x 48 and 64 x 49 each exceed the surface by one
    // in a single direction.
    void SetUp() override { ASSERT_EQ(lumoImportFromHostCreate(&import_, LUMO_RGB8, 64, 48, &surface_), LUMO_OK); }
    void TearDown() override { lumoImportFromHostDestroy(import_); }
    lumoImportFromHostHandle_t import_ = nullptr;
    lumoDeviceSurfaceBuffer_t* surface_ = nullptr;
};

// A file that cannot be opened yields an empty string and no error. Searches for expected text
// then fail as they should, but a check that some text is absent would pass, so such a check needs
// a positive one beside it.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(J2kEncoderLibrary, InitRefusesAForeignRecord) {
    // A stand-alone record with a made-up signature in its first field. In a run in declaration
    // order the tests below create encoders without binding again, so these two refused calls must
    // leave the suite's binding in force.
    struct {
        uint32_t signature;
        void* a;
        void* b;
    } fake{0x12345678u, nullptr, nullptr};
    EXPECT_EQ(lumoEncoderJ2kLibraryInit(reinterpret_cast<vevoRizParameters*>(&fake)), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoEncoderJ2kLibraryInit(nullptr), LUMO_INVALID_HANDLE);
}

TEST_F(J2kEncoderLibrary, CreateRefusalsLeaveTheHandleUntouched) {
    // One row per refusal. The picture size and format are arguments of Create and not fields of
    // the parameters, so they have columns of their own.
    struct Case {
        const char* what;
        lumoEncoderJ2kStaticParameters_t p;
        lumoSurfaceFormat_t format;
        uint32_t w, h;
        lumoStatus_t status;
    };
    // Builds a row's parameters from a new copy of Defaults, so a change made for one row cannot
    // leak into another.
    auto with = [](auto change) {
        lumoEncoderJ2kStaticParameters_t p = Defaults();
        change(p);
        return p;
    };
    // The status depends on the kind of fault: a picture larger than the 64 x 48 surface is
    // LUMO_INVALID_SIZE, while a zero dimension is LUMO_INVALID_VALUE, like a bad parameter. Rows
    // that test a parameter keep the size and format that fit the surface, so nothing else can
    // cause the refusal.
    const Case cases[] = {
        {"wider than the surface", Defaults(), LUMO_RGB8, 65, 48, LUMO_INVALID_SIZE},
        {"higher than the surface", Defaults(), LUMO_RGB8, 64, 49, LUMO_INVALID_SIZE},
        {"channel count", Defaults(), LUMO_I8, 64, 48, LUMO_INVALID_VALUE},
        {"outputBitDepth 7", with([](auto& p) { p.outputBitDepth = 7; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"overwriteSurfaceBitDepth 7", with([](auto& p) { p.overwriteSurfaceBitDepth = 7; }), LUMO_RGB8, 64, 48,
         LUMO_INVALID_VALUE},
        {"maxQuality 0", with([](auto& p) { p.maxQuality = 0.0f; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"maxQuality 151", with([](auto& p) { p.maxQuality = 151.0f; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"code-block 128", with([](auto& p) { p.codeblockWidth = 128; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"code-block 24", with([](auto& p) { p.codeblockHeight = 24; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"levels 33", with([](auto& p) { p.dwtLevels = 33; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"negative tile", with([](auto& p) { p.tileWidth = -4; }), LUMO_RGB8, 64, 48, LUMO_INVALID_VALUE},
        {"size 0", Defaults(), LUMO_RGB8, 0, 48, LUMO_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        lumoEncoderJ2kStaticParameters_t p = c.p;
        // The handle starts as a marker that is compared and not dereferenced. Finding 0x1234
        // afterwards shows that a refused Create wrote nothing, not even null, to the caller's
        // variable.
        lumoEncoderJ2kHandle_t h = reinterpret_cast<lumoEncoderJ2kHandle_t>(0x1234);
        EXPECT_EQ(lumoEncoderJ2kCreate(&h, &p, c.format, c.w, c.h, 1, surface_), c.status) << c.what;
        EXPECT_EQ(h, reinterpret_cast<lumoEncoderJ2kHandle_t>(0x1234)) << c.what;
    }
    lumoEncoderJ2kStaticParameters_t p = Defaults();
    lumoEncoderJ2kHandle_t h = nullptr;
    // A missing source surface is refused even though the parameters, format and size are good.
    // Here the handle starts as null and has to stay null.
    EXPECT_EQ(lumoEncoderJ2kCreate(&h, &p, LUMO_RGB8, 64, 48, 1, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(h, nullptr);
}

// Every refusal of the engine's configuration and of the single-picture call, with the values
// just inside each limit accepted. A configuration row goes through Create and through
// Reconfigure of a working handle alike.
TEST_F(J2kEncoderLibrary, RefusalTableOfConfigurationAndTransform) {
    // Unlike the table above, a row holds a function to apply to the defaults. The lambdas capture
    // nothing, which is what lets them convert to the plain function pointer in this struct.
    struct ConfigCase {
        const char* what;
        void (*change)(lumoEncoderJ2kStaticParameters_t&);
        lumoSurfaceFormat_t format;
        uint32_t w, h, batch;
        lumoStatus_t status;
    };
    using P = lumoEncoderJ2kStaticParameters_t;
    // Limits are tested from both sides: 150 is accepted and the next float above it is refused.
    // With 1 x 1 tiles, 255 x 257 gives 65535 tiles and passes, while 256 x 256 gives 65536 and
    // fails. Both pictures fit the 256 x 257 surface, so the tile count decides and not the size.
    // NaN has its own row because it compares false with both limits, so a check for values out of
    // range could let it through.
    const ConfigCase config[] = {
        {"defaults", [](P&) {}, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"width 0", [](P&) {}, LUMO_I8, 0, 48, 1, LUMO_INVALID_VALUE},
        {"height 0", [](P&) {}, LUMO_I8, 64, 0, 1, LUMO_INVALID_VALUE},
        {"batch 0", [](P&) {}, LUMO_I8, 64, 48, 0, LUMO_INVALID_VALUE},
        {"outputBitDepth 1", [](P& p) { p.outputBitDepth = 1; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"outputBitDepth 7", [](P& p) { p.outputBitDepth = 7; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"outputBitDepth 8", [](P& p) { p.outputBitDepth = 8; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"outputBitDepth 12 over 8 bits", [](P& p) { p.outputBitDepth = 12; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"overwriteSurfaceBitDepth 7", [](P& p) { p.overwriteSurfaceBitDepth = 7; }, LUMO_I8, 64, 48, 1,
         LUMO_INVALID_VALUE},
        {"maxQuality 0", [](P& p) { p.maxQuality = 0.0f; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"maxQuality negative", [](P& p) { p.maxQuality = -1.0f; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"maxQuality NaN", [](P& p) { p.maxQuality = std::nanf(""); }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"maxQuality 150", [](P& p) { p.maxQuality = 150.0f; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"maxQuality just above 150", [](P& p) { p.maxQuality = std::nextafter(150.0f, 200.0f); }, LUMO_I8, 64, 48, 1,
         LUMO_INVALID_VALUE},
        {"maxQuality 151", [](P& p) { p.maxQuality = 151.0f; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block width 4", [](P& p) { p.codeblockWidth = 4; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block width 128", [](P& p) { p.codeblockWidth = 128; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block height 128", [](P& p) { p.codeblockHeight = 128; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block height 24", [](P& p) { p.codeblockHeight = 24; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block width 0", [](P& p) { p.codeblockWidth = 0; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"code-block 8 x 64", [](P& p) { p.codeblockWidth = 8; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"code-block 64 x 16", [](P& p) { p.codeblockHeight = 16; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"levels -1", [](P& p) { p.dwtLevels = -1; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"levels 0", [](P& p) { p.dwtLevels = 0; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"levels 32", [](P& p) { p.dwtLevels = 32; }, LUMO_I8, 64, 48, 1, LUMO_OK},
        {"levels 33", [](P& p) { p.dwtLevels = 33; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"tile width -1", [](P& p) { p.tileWidth = -1; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"tile height -7", [](P& p) { p.tileHeight = -7; }, LUMO_I8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"65535 tiles", [](P& p) { p.tileWidth = p.tileHeight = 1; }, LUMO_I8, 255, 257, 1, LUMO_OK},
        {"65536 tiles", [](P& p) { p.tileWidth = p.tileHeight = 1; }, LUMO_I8, 256, 256, 1, LUMO_INVALID_VALUE},
        // A plan the grey 8-bit surface cannot serve, at Create and when reconfigured.
        {"wider than the surface", [](P&) {}, LUMO_I8, 257, 48, 1, LUMO_INVALID_SIZE},
        {"three channels", [](P&) {}, LUMO_RGB8, 64, 48, 1, LUMO_INVALID_VALUE},
        {"16-bit samples", [](P&) {}, LUMO_I16, 64, 48, 1, LUMO_UNSUPPORTED_SURFACE},
        {"12-bit samples", [](P&) {}, LUMO_I12, 64, 48, 1, LUMO_UNSUPPORTED_SURFACE},
    };
    // One grey surface large enough for every row.
    lumoImportFromHostHandle_t greyImport = nullptr;
    lumoDeviceSurfaceBuffer_t* grey = nullptr;
    // The size is chosen for the table: 257 rows are needed by the 255 x 257 picture, and a width
    // of 256 makes the 257-wide row one sample too wide.
    ASSERT_EQ(lumoImportFromHostCreate(&greyImport, LUMO_I8, 256, 257, &grey), LUMO_OK);
    lumoEncoderJ2kStaticParameters_t good = Defaults();
    lumoEncoderJ2kHandle_t live = nullptr;
    // This handle lives through the whole table and is planned anew for each row. An accepted row
    // that follows a refused one, such as outputBitDepth 8 after 7, therefore also shows that a
    // handle recovers from a failed plan.
    ASSERT_EQ(lumoEncoderJ2kCreate(&live, &good, LUMO_I8, 64, 48, 1, grey), LUMO_OK);
    for (const ConfigCase& c : config) {
        lumoEncoderJ2kStaticParameters_t p = Defaults();
        c.change(p);
        lumoEncoderJ2kHandle_t h = reinterpret_cast<lumoEncoderJ2kHandle_t>(0x1234);
        EXPECT_EQ(lumoEncoderJ2kCreate(&h, &p, c.format, c.w, c.h, c.batch, grey), c.status) << "create " << c.what;
        // An accepted row produced a real encoder that must be destroyed before the next one. A
        // refused row must have left the marker, which must not be passed to Destroy.
        if (c.status == LUMO_OK)
            EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK) << c.what;
        else
            EXPECT_EQ(h, reinterpret_cast<lumoEncoderJ2kHandle_t>(0x1234)) << c.what;
        // The same parameters go to the living handle and must give the same status as Create did.
        // No surface is passed, so the size and format rows are judged against the surface given
        // when the handle was made.
        EXPECT_EQ(lumoEncoderJ2kReconfigure(live, &p, c.format, c.w, c.h, c.batch), c.status)
            << "reconfigure " << c.what;
        // The query succeeds in either case; its answer follows the latest Reconfigure. A refused
        // plan does not fall back to the plan before it.
        bool initialised = false;
        EXPECT_EQ(lumoEncoderJ2kIsInitialized(live, &initialised), LUMO_OK);
        EXPECT_EQ(initialised, c.status == LUMO_OK) << c.what;
    }

    // The single-picture call on a 64 x 48 plan with maxQuality 1.
    ASSERT_EQ(lumoEncoderJ2kReconfigure(live, &good, LUMO_I8, 64, 48, 1), LUMO_OK);
    // 12288 + 4096 = 16384 bytes, against 64 x 48 = 3072 bytes of grey samples, so the accepted
    // rows have ample room and can demand that the stream is not truncated.
    std::vector<unsigned char> buffer(64 * 48 * 4 + 4096);
    struct TransformCase {
        const char* what;
        float quality;
        int64_t target;
        uint32_t w, h;
        lumoStatus_t status;
    };
    // The planned 64 x 48 is an upper bound and not a fixed size: 1 x 1 is encoded on the same
    // plan. A zero dimension is LUMO_INVALID_SIZE here, whereas the same zero given to Create or
    // Reconfigure is LUMO_INVALID_VALUE.
    const TransformCase transform[] = {
        {"at the maxima", 1.0f, 0, 64, 48, LUMO_OK},
        {"a target on the lossless path", 1.0f, 100, 64, 48, LUMO_OK},
        {"quality just above the maximum", std::nextafter(1.0f, 2.0f), 0, 64, 48, LUMO_INVALID_VALUE},
        {"quality 0", 0.0f, 0, 64, 48, LUMO_INVALID_VALUE},
        {"quality negative", -0.5f, 0, 64, 48, LUMO_INVALID_VALUE},
        {"quality NaN", std::nanf(""), 0, 64, 48, LUMO_INVALID_VALUE},
        {"negative target", 1.0f, -1, 64, 48, LUMO_INVALID_VALUE},
        {"width 0", 1.0f, 0, 0, 48, LUMO_INVALID_SIZE},
        {"height 0", 1.0f, 0, 64, 0, LUMO_INVALID_SIZE},
        {"wider than planned", 1.0f, 0, 65, 48, LUMO_INVALID_SIZE},
        {"higher than planned", 1.0f, 0, 64, 49, LUMO_INVALID_SIZE},
        {"1 x 1", 1.0f, 0, 1, 1, LUMO_OK},
    };
    for (const TransformCase& c : transform) {
        // The fields in order are the write-header flag, the quality coefficient, the target
        // stream size in bytes and a pointer left null. A target of 0 is accepted, a negative one
        // is refused.
        lumoEncoderJ2kDynamicParameters_t d{false, c.quality, c.target, nullptr};
        // Made anew for each row with a stream size of 0, so a size above 0 after the call was
        // written by that call and not left over from an earlier row.
        lumoEncoderJ2kOutput_t out{buffer.data(), buffer.size(), 0, false};
        EXPECT_EQ(lumoEncoderJ2kTransform(live, &d, c.w, c.h, &out, nullptr), c.status) << c.what;
        if (c.status == LUMO_OK) {
            EXPECT_GT(out.streamSize, 0u) << c.what;
            EXPECT_FALSE(out.truncated) << c.what;
        }
    }
    // A plan that failed leaves nothing to encode with.
    lumoEncoderJ2kStaticParameters_t wrong = Defaults();
    wrong.codeblockWidth = 128;
    EXPECT_EQ(lumoEncoderJ2kReconfigure(live, &wrong, LUMO_I8, 64, 48, 1), LUMO_INVALID_VALUE);
    // Quality, target, size and buffer are all ones that succeeded in the table above, so
    // LUMO_INTERNAL_ERROR can come from the failed plan alone.
    lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
    lumoEncoderJ2kOutput_t out{buffer.data(), buffer.size(), 0, false};
    EXPECT_EQ(lumoEncoderJ2kTransform(live, &d, 64, 48, &out, nullptr), LUMO_INTERNAL_ERROR);
    // Destroy still succeeds on a handle whose last plan failed. The encoder goes before the
    // import because it was created on the import's surface.
    EXPECT_EQ(lumoEncoderJ2kDestroy(live), LUMO_OK);
    lumoImportFromHostDestroy(greyImport);
}

TEST_F(J2kEncoderLibrary, HandleFrameAndQueries) {
    lumoEncoderJ2kStaticParameters_t p = Defaults();
    lumoEncoderJ2kHandle_t h = nullptr;
    ASSERT_EQ(lumoEncoderJ2kCreate(&h, &p, LUMO_RGB8, 64, 48, 1, surface_), LUMO_OK);
    bool initialised = false;
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, &initialised), LUMO_OK);
    EXPECT_TRUE(initialised);
    // Both start at values other than the expected 1 and 0, so a query that returned LUMO_OK
    // without writing its result would be caught.
    uint32_t free = 0, pending = 7;
    EXPECT_EQ(lumoEncoderJ2kFreeSlotsInBatch(h, &free), LUMO_OK);
    EXPECT_EQ(free, 1u);
    EXPECT_EQ(lumoEncoderJ2kUnprocessedImagesCount(h, &pending), LUMO_OK);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, nullptr), LUMO_INVALID_VALUE);

    lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
    // No buffer is offered, because the calls made with this output are all expected to be
    // refused. The statuses they name are those of the bad quality, target or size, so those
    // arguments are checked ahead of the missing buffer.
    lumoEncoderJ2kOutput_t out{nullptr, 0, 0, false};
    d.qualityCoefficient = 1.5f;
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INVALID_VALUE);
    d.qualityCoefficient = 0.0f;
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INVALID_VALUE);
    d.qualityCoefficient = 1.0f;
    d.targetStreamSize = -1;
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INVALID_VALUE);
    d.targetStreamSize = 0;
    // The quality and target were set back to good values first, which leaves the size as the
    // fault under test: 65 is one more than the planned width.
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 65, 48, &out, nullptr), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 0, &out, nullptr), LUMO_INVALID_SIZE);

    // A tile grid beyond what SIZ can hold.
    lumoEncoderJ2kStaticParameters_t tiny = Defaults();
    // 1 x 1 tiles on a 300 x 300 picture make 90000 tiles, above the 65535 accepted in the table
    // test. The surface is the full 300 x 300, so the size itself is no reason to refuse.
    tiny.tileWidth = 1;
    tiny.tileHeight = 1;
    lumoImportFromHostHandle_t bigImport = nullptr;
    lumoDeviceSurfaceBuffer_t* big = nullptr;
    ASSERT_EQ(lumoImportFromHostCreate(&bigImport, LUMO_I8, 300, 300, &big), LUMO_OK);
    lumoEncoderJ2kHandle_t g = nullptr;
    EXPECT_EQ(lumoEncoderJ2kCreate(&g, &tiny, LUMO_I8, 300, 300, 1, big), LUMO_INVALID_VALUE);
    EXPECT_EQ(g, nullptr);
    lumoImportFromHostDestroy(bigImport);

    // A wrong signature: 6 from every traced call; the queries do not look at it.
    uint32_t saved;
    // The signature is the first four bytes behind the handle. It is saved so that the handle can
    // be repaired and used again further down.
    std::memcpy(&saved, h, 4);
    const uint32_t bad = 0;
    std::memcpy(h, &bad, 4);
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &p, LUMO_RGB8, 64, 48, 1), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoEncoderJ2kAddImageToBatch(h, &d, 64, 48), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoEncoderJ2kTransformBatch(h, &out, nullptr), LUMO_INVALID_HANDLE);
    int left = 0;
    EXPECT_EQ(lumoEncoderJ2kGetNextEncodedImage(h, &out, nullptr, &left), LUMO_INVALID_HANDLE);
    // Destroy must refuse as well and release nothing: the next lines still query this handle and
    // write the saved signature back into it.
    EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, &initialised), LUMO_OK);
    std::memcpy(h, &saved, 4);

    // A failed re-plan leaves the encoder not initialised.
    lumoEncoderJ2kStaticParameters_t wrong = Defaults();
    // 200 lies above the limit of 150, so the handle stays valid while its plan is lost.
    wrong.maxQuality = 200.0f;
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &wrong, LUMO_RGB8, 64, 48, 1), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoEncoderJ2kIsInitialized(h, &initialised), LUMO_OK);
    EXPECT_FALSE(initialised);
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INTERNAL_ERROR);
    // A good plan brings the same handle back into use, here with a picture smaller than the
    // surface. The surface is a ceiling for a plan, not a size it has to match.
    EXPECT_EQ(lumoEncoderJ2kReconfigure(h, &p, LUMO_RGB8, 32, 32, 1), LUMO_OK);
    EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
}

TEST_F(J2kEncoderLibrary, TraceWritesTheFrameAndTheRecordLabels) {
    // The process id in the name keeps test processes that run at the same time from writing to
    // one another's trace.
    const std::string path = ::testing::TempDir() + "j2k_encoder_trace_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    vevoRizParameters* record = nullptr;
    ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
    // The suite has already bound the library; binding it again to the SDK's own record is
    // accepted.
    ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    lumoEncoderJ2kStaticParameters_t p = Defaults();
    // A number unlikely to turn up in the trace by chance, so that its absence can be checked
    // below.
    p.maxMemoryAvailable = 123456789;
    lumoEncoderJ2kHandle_t h = nullptr;
    ASSERT_EQ(lumoEncoderJ2kCreate(&h, &p, LUMO_RGB8, 64, 48, 1, surface_), LUMO_OK);
    uint32_t saved;
    std::memcpy(&saved, h, 4);
    const uint32_t bad = 0;
    std::memcpy(h, &bad, 4);
    // These values differ from those in the other tests because the trace is searched for them:
    // the header flag and the target of 1000 must be written even though the call is refused.
    lumoEncoderJ2kDynamicParameters_t d{true, 0.5f, 1000, nullptr};
    lumoEncoderJ2kOutput_t out{nullptr, 0, 0, false};
    EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr), LUMO_INVALID_HANDLE);
    std::memcpy(h, &saved, 4);
    int left = 0;
    // The status is left unchecked since no picture was added to a batch; the call is made for the
    // line it leaves in the trace.
    lumoEncoderJ2kGetNextEncodedImage(h, &out, nullptr, &left);
    EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
    // Closing comes before reading, so that the file holds everything that was traced.
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string t = ReadFile(path);
    EXPECT_NE(t.find("Library Name: J2K Encoder"), std::string::npos);
    EXPECT_NE(t.find("J2K encoder. Create"), std::string::npos);
    // The list is in the order in which the trace must print the fields, because the loop below
    // searches forwards only. A field added to the trace between two of these does not break the
    // test; a reordered one does.
    const char* labels[] = {"Lossless mode",
                            "PCRD enabled",
                            "DWT levels",
                            "Code-block width",
                            "Code-block height",
                            "Max Quality",
                            "Compression ratio",
                            "Info",
                            "Tier 2 threads",
                            "noMCT",
                            "tileWidth",
                            "tileHeight",
                            "yuvSubsampledFormat",
                            "ss1_x",
                            "ss1_y",
                            "ss2_x",
                            "ss2_y",
                            "ss3_x",
                            "ss3_y",
                            "overwriteSurfaceBitDepth",
                            "outputBitDepth"};
    size_t at = t.find("lumoEncoderJ2kStaticParameters_t:");
    ASSERT_NE(at, std::string::npos);
    for (const char* l : labels) {
        // The two tabs before and the colon after pin the whole label, so a longer label that
        // merely contains this one does not match. Each search starts at the previous hit.
        const size_t next = t.find(std::string("\t\t") + l + ": ", at);
        ASSERT_NE(next, std::string::npos) << l;
        at = next;
    }
    EXPECT_EQ(t.find("123456789"), std::string::npos);  // the memory limit is not traced
    // The bad signature is found after the argument lines.
    const size_t transform = t.find("J2K encoder. Transform");
    ASSERT_NE(transform, std::string::npos);
    const size_t height = t.find("\theight: 48", transform);
    const size_t status = t.find("Status: LUMO_INVALID_HANDLE", transform);
    EXPECT_NE(t.find("Write header: true", transform), std::string::npos);
    EXPECT_NE(t.find("Target stream size: 1000", transform), std::string::npos);
    ASSERT_NE(height, std::string::npos);
    // Needed before the comparison: npos is the largest size_t, so a status line that was not
    // found would otherwise count as coming after the height.
    ASSERT_NE(status, std::string::npos);
    EXPECT_LT(height, status);
    EXPECT_NE(t.find("J2K encoder. Get next decoded image"), std::string::npos);
    EXPECT_NE(t.find("J2K encoder. Destroyed."), std::string::npos);
    std::remove(path.c_str());
}

// A target the whole picture fits keeps every pass; with `info` the rate allocator says so in
// the library's trace, not on the process's standard output.
TEST_F(J2kEncoderLibrary, RateAllocatorWritesItsNoTruncationLineToTheTrace) {
    const std::string path = ::testing::TempDir() + "j2k_encoder_pcrd_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    vevoRizParameters* record = nullptr;
    ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
    ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    lumoEncoderJ2kStaticParameters_t p = Defaults();
    // With lossless off the target size is handled by the rate allocator, and info makes it report
    // its decision.
    p.lossless = false;
    p.info = true;
    lumoEncoderJ2kHandle_t h = nullptr;
    ASSERT_EQ(lumoEncoderJ2kCreate(&h, &p, LUMO_RGB8, 64, 48, 1, surface_), LUMO_OK);
    std::vector<unsigned char> buffer(64 * 48 * 4 + 4096);
    // The target of 1000000 bytes is far above the 64 x 48 x 3 = 9216 bytes of raw samples, so
    // nothing has to be cut. The trace shows it as 1000.0K, with K standing for 1000 bytes.
    lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 1000000, nullptr};
    lumoEncoderJ2kOutput_t out{buffer.data(), buffer.size(), 0, false};
    ::testing::internal::CaptureStdout();
    // The status is kept and checked after the capture ends, so a failure message is not swallowed
    // by the captured output.
    const lumoStatus_t status = lumoEncoderJ2kTransform(h, &d, 64, 48, &out, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, LUMO_OK);
    EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string t = ReadFile(path);
    EXPECT_NE(t.find("PCRD: no truncation required. Current size = "), std::string::npos) << t;
    EXPECT_NE(t.find("K < 1000.0K."), std::string::npos);
    EXPECT_EQ(printed.find("PCRD"), std::string::npos) << printed;
    std::remove(path.c_str());
}

// A JPEG 2000 decoder asked for another output format changes the format of the surface it
// handed out, in place. The encoder serves the format its source had when it was made: on a
// switched source the single and the batch call say 15 and "Unsupported surface format" with the
// offered format, the caller's output (bytes, size, truncation flag) stays as it was and no batch
// slot is taken; with the source back both calls give the bytes of a fresh encoder. RGB12 is the
// SDK's three-plane surface of an RGB12 picture.
TEST_F(J2kEncoderLibrary, SourceSwitchedToAnotherFormatIsRefused) {
    const std::string path = ::testing::TempDir() + "j2k_encoder_switch_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    const unsigned W = 40, H = 24;
    // The pairs cover a change of channel count, of bit depth and of layout. I12 to I16 is the
    // subtle one: both are single-channel with samples wider than 8 bits, so the encoder has to
    // compare the format itself.
    struct Case {
        lumoSurfaceFormat_t made, switched;
    } cases[] = {{LUMO_I8, LUMO_RGB8}, {LUMO_I12, LUMO_I16}, {LUMO_RGB8, LUMO_RGB12_PLANAR}, {LUMO_RGB12, LUMO_I8}};
    lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
    // The stream of one picture, from the single call or through a batch of one.
    auto encode = [&](lumoEncoderJ2kHandle_t h, bool batch) {
        // 40 x 24 x 8 + 4096 = 11776 bytes, while the largest raw picture here, RGB12, takes 40 x
        // 24 x 3 x 2 = 5760.
        std::vector<unsigned char> stream(W * H * 8 + 4096);
        lumoEncoderJ2kOutput_t out{stream.data(), stream.size(), 0, false};
        lumoEncoderJ2kReport_t report{};
        if (batch) {
            // The encoders are made for batches of 2, so this also shows that a batch that is not
            // full can be encoded.
            EXPECT_EQ(lumoEncoderJ2kAddImageToBatch(h, &d, W, H), LUMO_OK);
            EXPECT_EQ(lumoEncoderJ2kTransformBatch(h, &out, &report), LUMO_OK);
        } else {
            EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, W, H, &out, nullptr), LUMO_OK);
        }
        EXPECT_GT(out.streamSize, 0u);
        // Cuts the buffer to the bytes written, so that comparing two results compares streams and
        // not the unused tail.
        stream.resize(out.streamSize);
        return stream;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "made " << c.made << " switched to " << c.switched);
        const bool colour = c.made == LUMO_RGB8 || c.made == LUMO_RGB12;
        const unsigned channels = colour ? 3 : 1, bytes = c.made == LUMO_I8 || c.made == LUMO_RGB8 ? 1 : 2;
        lumoImportFromHostHandle_t import = nullptr;
        lumoDeviceSurfaceBuffer_t* src = nullptr;
        ASSERT_EQ(lumoImportFromHostCreate(&import, c.made, W, H, &src), LUMO_OK);
        std::vector<unsigned char> samples(size_t(W) * H * channels * bytes);
        // The seed depends on the format alone, so each run feeds the same samples. The unsigned
        // arithmetic wraps modulo 2^32 by definition, and the bytes are taken from bit 16 upwards
        // because the low bits of such a generator repeat quickly.
        unsigned v = 7u + unsigned(c.made);
        for (size_t i = 0; i < samples.size(); ++i) {
            v = v * 1103515245u + 12345u;
            // 16-bit samples of a 12-bit format keep their top nibble clear.
            samples[i] =
                (bytes == 2 && (i & 1) && (c.made == LUMO_I12 || c.made == LUMO_RGB12)) ? (v >> 16) & 15 : v >> 16;
        }
        // Rows are packed without padding: for RGB12 a row is 40 x 3 x 2 = 240 bytes.
        ASSERT_EQ(lumoImportFromHostCopy(import, samples.data(), W, W * channels * bytes, H), LUMO_OK);
        // Read from the surface and not taken from c.made, since the two can differ: an RGB12
        // picture has a three-plane surface. This is the value that must be put back later.
        const lumoSurfaceFormat_t made = src->surfaceFmt;
        lumoEncoderJ2kStaticParameters_t p = Defaults();
        lumoEncoderJ2kHandle_t h = nullptr;
        ASSERT_EQ(lumoEncoderJ2kCreate(&h, &p, c.made, W, H, 2, src), LUMO_OK);

        // Re-initialises the same surface object with its size unchanged, so the encoder still
        // points at it and the format is all that was asked to change.
        src->Init(src->maxWidth, src->maxHeight, c.switched);
        // The fill byte, the size of 12345 and the raised truncation flag are recognisable values:
        // a refused call that cleared or wrote any part of the output would show.
        std::vector<unsigned char> untouched(4096, 0xa5);
        lumoEncoderJ2kOutput_t out{untouched.data(), untouched.size(), 12345, true};
        EXPECT_EQ(lumoEncoderJ2kTransform(h, &d, W, H, &out, nullptr), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(lumoEncoderJ2kAddImageToBatch(h, &d, W, H), LUMO_UNSUPPORTED_SURFACE);
        EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xa5), std::ptrdiff_t(untouched.size()));
        EXPECT_EQ(out.streamSize, 12345u);
        EXPECT_TRUE(out.truncated);
        uint32_t free = 0;
        EXPECT_EQ(lumoEncoderJ2kFreeSlotsInBatch(h, &free), LUMO_OK);
        // Both slots of the batch of 2 are still free, so the refused picture was not queued.
        EXPECT_EQ(free, 2u);

        src->Init(src->maxWidth, src->maxHeight, made);
        const std::vector<unsigned char> single = encode(h, false), batch = encode(h, true);
        // Made after the format is back, so it never saw the switch and serves as the reference
        // for both streams. Single is compared with single and batch with batch; the two are not
        // compared with each other.
        lumoEncoderJ2kHandle_t fresh = nullptr;
        ASSERT_EQ(lumoEncoderJ2kCreate(&fresh, &p, c.made, W, H, 2, src), LUMO_OK);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both streams.
        EXPECT_TRUE(single == encode(fresh, false));
        EXPECT_TRUE(batch == encode(fresh, true));
        EXPECT_EQ(lumoEncoderJ2kDestroy(fresh), LUMO_OK);
        EXPECT_EQ(lumoEncoderJ2kDestroy(h), LUMO_OK);
        lumoImportFromHostDestroy(import);
    }
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    const std::string t = ReadFile(path);
    // The trace covers all the cases and is read once. The newline ends the format name, so a
    // longer name starting with the same characters does not match.
    for (const char* line : {"Unsupported surface format: RGB8\n", "Unsupported surface format: I16\n",
                             "Unsupported surface format: I8\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
    std::remove(path.c_str());
}

}  // namespace
