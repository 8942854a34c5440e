// j2k_device_failure_test.cpp - the decoder against a device that fails: every device call of a
// Transform, a batch and a hand-out failed in turn (the status, or the exact picture, and a larger
// picture exact after it), a plan made for small pictures growing on the GPU road, a refused call
// that leaves no work queued behind it, and a Reconfigure whose commit failed
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "j2k_corpus.h"
#include "j2k_planned_decoder.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"

using namespace j2ktest;

namespace {

class J2kDeviceFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    }
    void TearDown() override {
        cudaCpuClearFaults();
        cudaCpuResetSettings();
    }
};

// A lossless single-tile stream of a picture and the picture itself.
struct Stream {
    Picture picture;
    Bytes bytes;
};

const Stream& Gray(int w, int h, int bits, const char* options = "-n 3") {
    static std::vector<std::unique_ptr<Stream>> made;
    const std::string name =
        "fail_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(bits) + ".j2k";
    for (const auto& s : made)
        if (s->picture.width == w && s->picture.height == h && s->picture.bits == bits) return *s;
    std::unique_ptr<Stream> s(new Stream());
    s->picture = MakePicture(w, h, 1, bits, uint32_t(w * 7919 + h * 31 + bits));
    s->bytes = Compress(s->picture, options, name);
    made.push_back(std::move(s));
    return *made.back();
}

const Stream& Tiny() { return Gray(1, 1, 8, "-n 1"); }
const Stream& Small() { return Gray(7, 5, 8, "-n 1"); }
const Stream& Square8() { return Gray(64, 64, 8); }
const Stream& Square16() { return Gray(128, 128, 16); }
const Stream& Wide8() { return Gray(300, 200, 8); }

// The device calls of one kind that the decoder's calls under test make: from the arming of a
// fault (or the count of a clean run) until the window closes, before anything of the test's own
// (an export) touches the device.
struct FaultWindow {
    cudaCpuFaultKind kind = cudaCpuFaultMemcpy;
    bool open = false;
    unsigned long long end = 0;
};
FaultWindow window;

void OpenWindow(cudaCpuFaultKind kind) {
    window.kind = kind;
    window.open = true;
    window.end = 0;
}

void CloseWindow() {
    if (window.open) {
        window.end = cudaCpuFaultCalls(window.kind);
        window.open = false;
    }
    cudaCpuClearFaults();
}

// The surface's picture of the report's size, read through an export made anew (the surface's
// format may change from picture to picture).
Picture Exported(lumoDeviceSurfaceBuffer_t* surface, const lumoDecoderJ2kReport_t& report) {
    Picture p;
    CloseWindow();
    lumoExportToHostHandle_t e = nullptr;
    lumoSurfaceFormat_t fmt;
    EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
    if (e == nullptr) return p;
    const int bytes = fmt == LUMO_I8 ? 1 : 2;
    std::vector<unsigned char> raw(size_t(report.width) * report.height * bytes);
    lumoExportParameters_t x{LUMO_CONVERT_NONE};
    EXPECT_EQ(lumoExportToHostCopy(e, raw.data(), report.width, report.width * bytes, report.height, &x), LUMO_OK);
    lumoExportToHostDestroy(e);
    p.width = int(report.width);
    p.height = int(report.height);
    p.channels = 1;
    p.bits = int(report.bitsPerChannel);
    p.samples.resize(size_t(report.width) * report.height);
    for (size_t i = 0; i < p.samples.size(); ++i)
        p.samples[i] = bytes == 1 ? raw[i] : uint32_t(raw[2 * i] | raw[2 * i + 1] << 8);
    return p;
}

bool Same(const Picture& a, const Picture& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.samples == b.samples;
}

// Decodes into the stream's own output format (the surface's format changes with it).
lumoDecoderJ2kDynamicParameters_t OwnFormat(const Bytes& b) {
    lumoJ2kImageInfo_t info{};
    lumoDecoderJ2kDynamicParameters_t dyn{};
    if (lumoDecoderJ2kPredecode(&info, b.data(), b.size()) == LUMO_OK) {
        dyn.useActualSurfaceFormat = true;
        dyn.surfaceFmt = info.surfaceFmt;
    }
    delete[] info.components;
    delete[] info.comment;
    return dyn;
}

// A decoder planned from a stream's header information.
struct Decoder : PlannedDecoder {
    using PlannedDecoder::PlannedDecoder;

    // One picture; its status, and the picture when the status is 0.
    lumoStatus_t Transform(const Stream& s, Picture* out) {
        Bytes copy = s.bytes;
        lumoDecoderJ2kDynamicParameters_t dyn = OwnFormat(copy);
        lumoDecoderJ2kReport_t report{};
        const lumoStatus_t r = lumoDecoderJ2kTransform(handle, &dyn, copy.data(), copy.size(), 0, &report);
        CloseWindow();
        if (r == LUMO_OK && out != nullptr) *out = Exported(surface, report);
        delete[] report.comment;
        return r;
    }
    lumoStatus_t Add(Bytes& copy) {
        lumoDecoderJ2kDynamicParameters_t dyn = OwnFormat(copy);
        return lumoDecoderJ2kAddImageToBatch(handle, &dyn, copy.data(), copy.size());
    }
    lumoStatus_t Batch(Picture* out) {
        lumoDecoderJ2kReport_t report{};
        const lumoStatus_t r = lumoDecoderJ2kTransformBatch(handle, &report);
        CloseWindow();
        if (r == LUMO_OK && out != nullptr) *out = Exported(surface, report);
        delete[] report.comment;
        return r;
    }
    lumoStatus_t Next(Picture* out, int* left) {
        lumoDecoderJ2kReport_t report{};
        *left = -1;
        const lumoStatus_t r = lumoDecoderJ2kGetNextDecodedImage(handle, &report, left);
        CloseWindow();
        if (r == LUMO_OK && out != nullptr) *out = Exported(surface, report);
        delete[] report.comment;
        return r;
    }
    unsigned Occupied() {
        unsigned n = 0;
        EXPECT_EQ(lumoDecoderJ2kUnprocessedImagesCount(handle, &n), LUMO_OK);
        return n;
    }
};

// Forces the road a device takes (the kernels' GPU forms) for the life of the object.
struct GpuRoad {
    GpuRoad() { cudaCpuSetGpuForms(1); }
    ~GpuRoad() { cudaCpuResetSettings(); }
};

// A decoder planned for small pictures grows on the GPU road as the CPU road does: every picture
// a fresh decoder decodes, one at a time or in a batch, comes out exact, never refused for room.
TEST_F(J2kDeviceFailure, APlanForSmallPicturesGrowsOnTheGpuRoad) {
    GpuRoad road;
    const Stream* plans[] = {&Tiny(), &Small(), &Square8()};
    const Stream* pictures[] = {&Square8(), &Square16(), &Wide8()};
    for (const Stream* p : pictures) ASSERT_FALSE(p->bytes.empty());
    for (const Stream* from : plans) {
        ASSERT_FALSE(from->bytes.empty());
        for (const Stream* s : pictures) {
            const std::string what = "planned from " + std::to_string(from->picture.width) + "x" +
                                     std::to_string(from->picture.height) + ", picture " +
                                     std::to_string(s->picture.width) + "x" + std::to_string(s->picture.height) +
                                     " of " + std::to_string(s->picture.bits) + " bits";
            {
                Decoder d(from->bytes, 1, true);
                ASSERT_EQ(d.status, LUMO_OK) << what;
                Picture out;
                ASSERT_EQ(d.Transform(*s, &out), LUMO_OK) << what << ", single";
                EXPECT_TRUE(Same(out, s->picture)) << what << ", single";
            }
            {
                Decoder d(from->bytes, 2, true);
                ASSERT_EQ(d.status, LUMO_OK) << what;
                Bytes a = s->bytes, b = s->bytes;
                ASSERT_EQ(d.Add(a), LUMO_OK) << what << ", batch";
                ASSERT_EQ(d.Add(b), LUMO_OK) << what << ", batch";
                Picture first, second;
                int left = -1;
                ASSERT_EQ(d.Batch(&first), LUMO_OK) << what << ", batch";
                ASSERT_EQ(d.Next(&second, &left), LUMO_OK) << what << ", batch";
                EXPECT_EQ(left, 0) << what;
                EXPECT_TRUE(Same(first, s->picture)) << what << ", batch, first";
                EXPECT_TRUE(Same(second, s->picture)) << what << ", batch, second";
            }
        }
    }
}

// A call that ends with a refusal or a failure leaves none of its work queued on the device: the
// next picture, laid out anew in the same memory, is never overwritten by it. With the work run
// at the synchronisation points (as on a device), a batch whose pictures grow the plan, then a
// larger single picture, come out exact.
TEST_F(J2kDeviceFailure, NoWorkOfACallOutlivesIt) {
    GpuRoad road;
    cudaCpuSetCheckMode(1);
    const Stream& planFrom = Gray(3, 2, 16, "-n 1");
    const Stream& last = Gray(97, 97, 16);
    ASSERT_FALSE(planFrom.bytes.empty());
    ASSERT_FALSE(last.bytes.empty());
    Decoder d(planFrom.bytes, 4, true);
    ASSERT_EQ(d.status, LUMO_OK);
    lumoJ2kImageInfo_t info{};
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, Square8().bytes.data(), Square8().bytes.size()), LUMO_OK);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    bool recreated = false;
    ASSERT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 32, 32, 1, &d.surface, &recreated), LUMO_OK);
    delete[] info.components;
    delete[] info.comment;
    for (const Stream* s : {&Wide8(), &Square16()}) {
        Bytes copy = s->bytes;
        ASSERT_EQ(d.Add(copy), LUMO_OK);
        Picture out;
        ASSERT_EQ(d.Batch(&out), LUMO_OK);
        EXPECT_TRUE(Same(out, s->picture)) << s->picture.width << "x" << s->picture.height;
    }
    // A synchronisation that fails mid-picture: refused, and its work settled before it returns.
    cudaCpuFailNextStreamSync();
    EXPECT_NE(d.Transform(Square16(), nullptr), LUMO_OK);
    cudaCpuClearFaults();
    Picture out;
    ASSERT_EQ(d.Transform(last, &out), LUMO_OK);
    EXPECT_TRUE(Same(out, last.picture));
}

// With reallocation off, a Reconfigure whose device allocation fails returns 4 and holds nothing;
// the decoder stays initialised and the next picture commits the configured plan, as Create
// would have, and decodes.
TEST_F(J2kDeviceFailure, AFailedReconfigureLeavesThePlanToTheNextPicture) {
    Decoder d(Small().bytes, 1, false);
    ASSERT_EQ(d.status, LUMO_OK);
    lumoJ2kImageInfo_t info{};
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, Wide8().bytes.data(), Wide8().bytes.size()), LUMO_OK);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = false;
    bool recreated = false;
    cudaCpuFailNextMalloc();
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, info.width, info.height, 1, &d.surface, &recreated),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    cudaCpuClearFaults();
    size_t held = 1;
    EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(d.handle, &held), LUMO_OK);
    EXPECT_EQ(held, 0u);
    bool initialised = false;
    EXPECT_EQ(lumoDecoderJ2kIsInitialized(d.handle, &initialised), LUMO_OK);
    EXPECT_TRUE(initialised);
    for (int round = 0; round < 2; ++round) {
        Picture out;
        ASSERT_EQ(d.Transform(Wide8(), &out), LUMO_OK) << "round " << round;
        EXPECT_TRUE(Same(out, Wide8().picture)) << "round " << round;
        EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(d.handle, &held), LUMO_OK);
        EXPECT_GT(held, 0u);
    }
    // A batch on it takes the configured plan as well.
    Decoder b(Small().bytes, 1, false);
    ASSERT_EQ(b.status, LUMO_OK);
    cudaCpuFailNextMalloc();
    EXPECT_EQ(lumoDecoderJ2kReconfigure(b.handle, &sp, info.width, info.height, 1, &b.surface, &recreated),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    cudaCpuClearFaults();
    Bytes copy = Wide8().bytes;
    ASSERT_EQ(b.Add(copy), LUMO_OK);
    Picture out;
    ASSERT_EQ(b.Batch(&out), LUMO_OK);
    EXPECT_TRUE(Same(out, Wide8().picture));
    delete[] info.components;
    delete[] info.comment;
}

// A picture decoded while the caller's export of the previous one is still queued on the calling
// thread's stream waits for it: with the work run at the synchronisation points (as on a device),
// the export holds the previous picture on both roads, also where the next picture (a constant
// one) gives Tier-1 nothing to decode, and the next picture comes out exact.
TEST_F(J2kDeviceFailure, APictureWaitsForTheExportQueuedBeforeIt) {
    static Stream flat;
    if (flat.bytes.empty()) {
        flat.picture = MakePicture(48, 40, 1, 8, 5);
        std::fill(flat.picture.samples.begin(), flat.picture.samples.end(), 0u);
        flat.bytes = Compress(flat.picture, "-n 3", "fail_flat_48x40_8.j2k");
    }
    const Stream& other = Gray(48, 40, 8);
    ASSERT_FALSE(flat.bytes.empty());
    ASSERT_FALSE(other.bytes.empty());
    ASSERT_FALSE(Square8().bytes.empty());
    for (int gpu = 0; gpu < 2; ++gpu) {
        for (const Stream* next : {&other, static_cast<const Stream*>(&flat)}) {
            const std::string what =
                std::string(gpu ? "GPU road" : "CPU road") + ", next picture " + (next == &flat ? "constant" : "48x40");
            cudaCpuSetGpuForms(gpu);
            cudaCpuSetCheckMode(1);
            {
                Decoder d(Square8().bytes, 1, true);
                ASSERT_EQ(d.status, LUMO_OK) << what;
                Picture first;
                ASSERT_EQ(d.Transform(Square8(), &first), LUMO_OK) << what;
                ASSERT_TRUE(Same(first, Square8().picture)) << what;
                lumoExportToDeviceHandle_t e = nullptr;
                lumoSurfaceFormat_t fmt;
                ASSERT_EQ(lumoExportToDeviceCreate(&e, &fmt, d.surface), LUMO_OK) << what;
                ASSERT_EQ(fmt, LUMO_I8) << what;
                const size_t bytes = 64 * 64;
                void* dst = nullptr;
                ASSERT_EQ(cudaMalloc(&dst, bytes), cudaSuccess);
                lumoExportParameters_t x{LUMO_CONVERT_NONE};
                ASSERT_EQ(lumoExportToDeviceCopy(e, dst, 64, 64, 64, &x), LUMO_OK) << what;
                Picture out;
                EXPECT_EQ(d.Transform(*next, &out), LUMO_OK) << what;
                EXPECT_TRUE(Same(out, next->picture)) << what;
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
                std::vector<unsigned char> held(bytes);
                ASSERT_EQ(cudaMemcpy(held.data(), dst, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
                std::vector<unsigned char> want(Square8().picture.samples.begin(), Square8().picture.samples.end());
                EXPECT_TRUE(held == want) << what << ": the queued export saw the next picture";
                cudaFree(dst);
                lumoExportToDeviceDestroy(e);
            }
            cudaCpuResetSettings();
        }
    }
}

// The kinds of device calls failed in turn, with the error each gives.
struct Kind {
    const char* name;
    cudaCpuFaultKind kind;
    cudaError_t error;
};
const Kind kKinds[] = {
    {"copy", cudaCpuFaultMemcpy, cudaErrorInvalidValue},
    {"launch", cudaCpuFaultLaunch, cudaErrorLaunchOutOfResources},
    {"kernel failing while it runs", cudaCpuFaultKernelAsync, cudaErrorLaunchFailure},
    {"event", cudaCpuFaultEvent, cudaErrorInvalidResourceHandle},
    {"stream synchronisation", cudaCpuFaultStreamSync, cudaErrorLaunchFailure},
    {"allocation", cudaCpuFaultMalloc, cudaErrorMemoryAllocation},
};

// One call under test on a decoder set up for it; `checked` runs it and checks what it gave.
struct Call {
    const char* name;
    const Stream& (*planFrom)();
    unsigned batch;
    // Before the call (not failed): a batch added and decoded, ready for a hand-out.
    void (*prepare)(Decoder&);
    // The call; non-zero, or the exact picture(s) it hands out. Leaves no batch open.
    void (*checked)(Decoder&, const std::string& what);
};

void NoPreparation(Decoder&) {}

void TransformChecked(Decoder& d, const std::string& what) {
    Picture out;
    const lumoStatus_t s = d.Transform(Square8(), &out);
    if (s == LUMO_OK) {
        EXPECT_TRUE(Same(out, Square8().picture)) << what;
    }
}

// A Transform that grows the plan (a larger, deeper picture than the plan's).
void GrowingTransformChecked(Decoder& d, const std::string& what) {
    Picture out;
    const lumoStatus_t s = d.Transform(Square16(), &out);
    if (s == LUMO_OK) {
        EXPECT_TRUE(Same(out, Square16().picture)) << what;
    }
}

// Three pictures added and decoded; the first handed out, then the others (not failed).
void BatchChecked(Decoder& d, const std::string& what) {
    const Stream* in[] = {&Square8(), &Small(), &Square8()};
    std::vector<Bytes> copies;
    std::vector<const Stream*> added;
    for (const Stream* s : in) {
        copies.push_back(s->bytes);
        if (d.Add(copies.back()) == LUMO_OK) added.push_back(s);
    }
    if (added.empty()) {
        CloseWindow();
        return;
    }
    Picture out;
    const lumoStatus_t s = d.Batch(&out);
    if (s != LUMO_OK) {
        // The batch ends with its failure: every slot is free again.
        EXPECT_EQ(d.Occupied(), 0u) << what;
        return;
    }
    EXPECT_TRUE(Same(out, added[0]->picture)) << what << ", first";
    for (size_t n = 1; n < added.size(); ++n) {
        int left = -1;
        ASSERT_EQ(d.Next(&out, &left), LUMO_OK) << what;
        EXPECT_EQ(left, int(added.size() - n - 1)) << what;
        EXPECT_TRUE(Same(out, added[n]->picture)) << what << ", image " << n;
    }
}

void BatchOfThree(Decoder& d) {
    static std::vector<Bytes> copies;
    copies = {Square8().bytes, Small().bytes, Square8().bytes};
    for (Bytes& c : copies) ASSERT_EQ(d.Add(c), LUMO_OK);
    Picture out;
    ASSERT_EQ(d.Batch(&out), LUMO_OK);
    ASSERT_TRUE(Same(out, Square8().picture));
}

// The second hand-out of three: a failure drops its own picture; the third still waits and comes
// out exact.
void HandOutChecked(Decoder& d, const std::string& what) {
    Picture out;
    int left = -1;
    const lumoStatus_t s = d.Next(&out, &left);
    EXPECT_EQ(left, 1) << what;
    if (s == LUMO_OK) {
        EXPECT_TRUE(Same(out, Small().picture)) << what;
    }
    // A kernel that failed while it ran leaves the device failing until it is reset.
    if (s != LUMO_OK && cudaDeviceSynchronize() != cudaSuccess) {
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess) << what;
    }
    ASSERT_EQ(d.Next(&out, &left), LUMO_OK) << what;
    EXPECT_EQ(left, 0) << what;
    EXPECT_TRUE(Same(out, Square8().picture)) << what << ", the image behind it";
}

const Call kCalls[] = {
    {"Transform", Square8, 1, NoPreparation, TransformChecked},
    {"Transform that grows the plan", Small, 1, NoPreparation, GrowingTransformChecked},
    {"AddImageToBatch and TransformBatch", Square8, 3, NoPreparation, BatchChecked},
    {"GetNextDecodedImage", Square8, 3, BatchOfThree, HandOutChecked},
};

// Every device call of each call fails in turn, of every kind: the call fails with a status or
// hands out its exact picture, never crashes, leaves no error behind for a later call, and a
// different, larger picture decoded next on the same decoder comes out exact.
TEST_F(J2kDeviceFailure, EveryFaultPointFailsTheCallOrGivesTheExactPicture) {
    for (const Stream* s : {&Small(), &Square8(), &Square16(), &Wide8()}) ASSERT_FALSE(s->bytes.empty());
    for (const Call& call : kCalls) {
        unsigned long long everyKind = 0;
        for (const Kind& kind : kKinds) {
            // The points of a clean call.
            unsigned long long points = 0;
            {
                Decoder d(call.planFrom().bytes, call.batch, true);
                ASSERT_EQ(d.status, LUMO_OK);
                call.prepare(d);
                OpenWindow(kind.kind);
                const unsigned long long before = cudaCpuFaultCalls(kind.kind);
                call.checked(d, std::string(call.name) + ", clean");
                CloseWindow();
                points = window.end - before;
                everyKind += points;
            }
            for (unsigned long long point = 0; point < points; ++point) {
                const std::string what = std::string(call.name) + ", " + kind.name + " " + std::to_string(point + 1) +
                                         " of " + std::to_string(points);
                Decoder d(call.planFrom().bytes, call.batch, true);
                ASSERT_EQ(d.status, LUMO_OK) << what;
                call.prepare(d);
                OpenWindow(kind.kind);
                ASSERT_EQ(cudaCpuFailAfter(kind.kind, point, kind.error), cudaSuccess);
                call.checked(d, what);
                CloseWindow();
                if (kind.kind == cudaCpuFaultKernelAsync) {
                    // Sticky until the device is reset.
                    ASSERT_EQ(cudaDeviceReset(), cudaSuccess) << what;
                } else {
                    // The call consumed what it reported.
                    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << what;
                }
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
                EXPECT_EQ(d.Occupied(), 0u) << what;
                Picture out;
                ASSERT_EQ(d.Transform(Wide8(), &out), LUMO_OK) << what;
                EXPECT_TRUE(Same(out, Wide8().picture)) << what << ", the larger picture after";
            }
        }
        EXPECT_GT(everyKind, 0u) << call.name << ": no device call was counted";
    }
}

}  // namespace
