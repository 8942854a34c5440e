// j2k_encoder_faults_test.cpp - device failures inside the encoding calls: each device call of a
// call failed in turn, and the call fails with the status of what failed or gives the exact
// streams, loses no picture, leaves no error and no work behind; the surface refilled after a
// failed add, a Reconfigure over a dropped picture, and a Reconfigure refused for memory
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "lumo/lumoEncoderJ2k.h"
#include "lumo/lumoTrace.h"
#include "lumoSDK.h"

namespace {

using Bytes = std::vector<unsigned char>;

class J2kEncoderFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    }
    void TearDown() override {
        cudaCpuClearFaults();
        (void)cudaDeviceReset();
    }
};

// Host bytes of an 8-bit picture with edges and texture; `seed` makes pictures differ.
Bytes MakeHost(int w, int h, int channels, int seed) {
    Bytes b(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                double v = 0.5 + 0.4 * std::sin((x + seed) * 0.31 + c) * std::cos((y - seed) * 0.23);
                if (((x + seed) / 5 + y / 6) % 3 == 0) v = 0.15 * (c + 1);
                b[(size_t(y) * w + x) * channels + c] = uint8_t(int(v * 255 + 0.5) ^ ((x * 7 + y * 13 + seed) & 7));
            }
    return b;
}

// An import surface and one encoder over it.
struct Rig {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoEncoderJ2kHandle_t encoder = nullptr;
    int channels;
    lumoStatus_t status = LUMO_OK;
    Rig(lumoSurfaceFormat_t f, int ch, unsigned w, unsigned h, unsigned batch, lumoEncoderJ2kStaticParameters_t s)
        : channels(ch) {
        status = lumoImportFromHostCreate(&import, f, w, h, &surface);
        if (status == LUMO_OK) status = lumoEncoderJ2kCreate(&encoder, &s, f, w, h, batch, surface);
    }
    ~Rig() {
        if (encoder) lumoEncoderJ2kDestroy(encoder);
        if (import) lumoImportFromHostDestroy(import);
    }
    void Load(const Bytes& b, int w, int h) {
        ASSERT_EQ(lumoImportFromHostCopy(import, const_cast<unsigned char*>(b.data()), unsigned(w),
                                         unsigned(w * channels), unsigned(h)),
                  LUMO_OK);
    }
};

// One configuration: its pictures and each one's stream from a fresh encoder that never failed.
struct Config {
    const char* what;
    lumoSurfaceFormat_t format;
    int channels;
    int w, h;
    lumoEncoderJ2kStaticParameters_t params;
    lumoEncoderJ2kDynamicParameters_t dynamic;
    std::vector<Bytes> pictures, streams;

    void Make(int count) {
        for (int k = 0; k < count; ++k) {
            pictures.push_back(MakeHost(w, h, channels, 17 * k + 5));
            Rig fresh(format, channels, unsigned(w), unsigned(h), 1, params);
            ASSERT_EQ(fresh.status, LUMO_OK) << what;
            fresh.Load(pictures.back(), w, h);
            Bytes out(size_t(w) * h * channels * 4 + 4096);
            lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
            lumoEncoderJ2kReport_t r{};
            ASSERT_EQ(lumoEncoderJ2kTransform(fresh.encoder, &dynamic, unsigned(w), unsigned(h), &o, &r), LUMO_OK)
                << what;
            ASSERT_FALSE(o.truncated) << what;
            out.resize(o.streamSize);
            streams.push_back(out);
        }
    }
};

lumoEncoderJ2kStaticParameters_t Params(bool lossless, int levels, int cb) {
    lumoEncoderJ2kStaticParameters_t s{};
    s.lossless = lossless;
    s.dwtLevels = levels;
    s.codeblockWidth = s.codeblockHeight = cb;
    s.maxQuality = 2.0f;
    s.ss1_x = s.ss1_y = s.ss2_x = s.ss2_y = s.ss3_x = s.ss3_y = 1;
    return s;
}

// The kinds of device call failed in turn, the error each fails with and the status the call
// then gives: a launch 14, everything else 13 (a kernel that fails while running shows at the
// synchronisation after it).
struct Kind {
    const char* name;
    cudaCpuFaultKind kind;
    cudaError_t error;
    lumoStatus_t status;
};
const Kind kKinds[] = {
    {"copy", cudaCpuFaultMemcpy, cudaErrorInvalidValue, LUMO_EXECUTION_FAILURE},
    {"launch", cudaCpuFaultLaunch, cudaErrorLaunchOutOfResources, LUMO_INTERNAL_ERROR},
    {"kernel failing while it runs", cudaCpuFaultKernelAsync, cudaErrorLaunchFailure, LUMO_EXECUTION_FAILURE},
    {"event", cudaCpuFaultEvent, cudaErrorInvalidResourceHandle, LUMO_EXECUTION_FAILURE},
    {"stream synchronisation", cudaCpuFaultStreamSync, cudaErrorLaunchFailure, LUMO_EXECUTION_FAILURE},
    {"allocation", cudaCpuFaultMalloc, cudaErrorMemoryAllocation, LUMO_INSUFFICIENT_DEVICE_MEMORY},
};

// The calls under test on one encoder. Each step brings the encoder to the state the call needs
// (prepare), runs the call (with the fault armed around it), then checks what it gave and ends
// with the batch empty.
struct Sweep {
    Config& s;
    Rig& rig;
    std::string where;

    Bytes Buffer() const { return Bytes(size_t(s.w) * s.h * s.channels * 4 + 4096); }
    // The stream in `out` is picture k's.
    void Exact(const Bytes& out, const lumoEncoderJ2kOutput_t& o, int k, const char* call) {
        EXPECT_FALSE(o.truncated) << where << ": " << call;
        ASSERT_LE(o.streamSize, out.size()) << where << ": " << call;
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(o.streamSize)) == s.streams[size_t(k)])
            << where << ": " << call << " gave status 0 with another stream than picture " << k << "'s";
    }
    lumoStatus_t Add(int k) {
        rig.Load(s.pictures[size_t(k)], s.w, s.h);
        return lumoEncoderJ2kAddImageToBatch(rig.encoder, &s.dynamic, unsigned(s.w), unsigned(s.h));
    }
    void Held(uint32_t expected, const char* after) {
        uint32_t held = 99;
        ASSERT_EQ(lumoEncoderJ2kUnprocessedImagesCount(rig.encoder, &held), LUMO_OK);
        EXPECT_EQ(held, expected) << where << ": pictures held after " << after;
    }
    // Picture k through Transform, exact.
    void CleanSingle(int k) {
        rig.Load(s.pictures[size_t(k)], s.w, s.h);
        Bytes out = Buffer();
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        ASSERT_EQ(lumoEncoderJ2kTransform(rig.encoder, &s.dynamic, unsigned(s.w), unsigned(s.h), &o, &r), LUMO_OK)
            << where << ": a clean Transform";
        Exact(out, o, k, "a clean Transform");
    }
    // Pictures first..first+count-1 added and coded cleanly: the first comes from TransformBatch,
    // the others from GetNextEncodedImage, each exact, and the batch ends empty.
    void CleanBatch(int first, int count) {
        for (int k = 0; k < count; ++k) ASSERT_EQ(Add(first + k), LUMO_OK) << where << ": clean add " << k;
        Bytes out = Buffer();
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig.encoder, &o, &r), LUMO_OK) << where << ": clean TransformBatch";
        Exact(out, o, first, "a clean TransformBatch");
        for (int k = 1; k < count; ++k) {
            int left = -1;
            o = lumoEncoderJ2kOutput_t{out.data(), out.size(), 0, false};
            ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.encoder, &o, &r, &left), LUMO_OK) << where;
            Exact(out, o, first + k, "a clean GetNextEncodedImage");
            EXPECT_EQ(left, count - 1 - k) << where;
        }
        Held(0, "a clean batch");
    }
};

struct Call {
    const char* name;
    std::function<void(Sweep&)> prepare;
    std::function<lumoStatus_t(Sweep&)> run;
    // What the call gave: status `status`; `expected` is the kind's failure status.
    std::function<void(Sweep&, lumoStatus_t status, lumoStatus_t expected)> check;
};

std::vector<Call> Calls() {
    static Bytes out;
    static lumoEncoderJ2kOutput_t o;
    static int left;
    auto fresh = [](Sweep& w) {
        out = w.Buffer();
        o = lumoEncoderJ2kOutput_t{out.data(), out.size(), 0, false};
        left = -1;
    };
    auto failedAs = [](Sweep& w, lumoStatus_t status, lumoStatus_t expected) {
        EXPECT_EQ(status, expected) << w.where;
    };
    std::vector<Call> calls;
    calls.push_back({"Transform", [](Sweep& w) { w.rig.Load(w.s.pictures[0], w.s.w, w.s.h); },
                     [fresh](Sweep& w) {
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         return lumoEncoderJ2kTransform(w.rig.encoder, &w.s.dynamic, unsigned(w.s.w), unsigned(w.s.h),
                                                        &o, &r);
                     },
                     [failedAs](Sweep& w, lumoStatus_t status, lumoStatus_t expected) {
                         if (status == LUMO_OK)
                             w.Exact(out, o, 0, "Transform");
                         else
                             failedAs(w, status, expected);
                         w.Held(0, "Transform");
                     }});
    calls.push_back({"AddImageToBatch", [](Sweep& w) { w.rig.Load(w.s.pictures[1], w.s.w, w.s.h); },
                     [](Sweep& w) {
                         return lumoEncoderJ2kAddImageToBatch(w.rig.encoder, &w.s.dynamic, unsigned(w.s.w),
                                                              unsigned(w.s.h));
                     },
                     [fresh, failedAs](Sweep& w, lumoStatus_t status, lumoStatus_t expected) {
                         if (status != LUMO_OK) {
                             failedAs(w, status, expected);
                             // The slot came free.
                             w.Held(0, "a failed AddImageToBatch");
                             return;
                         }
                         // Taken in: the surface may change before the batch is coded.
                         w.rig.Load(w.s.pictures[2], w.s.w, w.s.h);
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         ASSERT_EQ(lumoEncoderJ2kTransformBatch(w.rig.encoder, &o, &r), LUMO_OK) << w.where;
                         w.Exact(out, o, 1, "AddImageToBatch, then TransformBatch");
                         w.Held(0, "the added picture's hand-out");
                     }});
    calls.push_back({"TransformBatch of three pictures",
                     [](Sweep& w) {
                         for (int k = 0; k < 3; ++k) ASSERT_EQ(w.Add(k), LUMO_OK) << w.where;
                     },
                     [fresh](Sweep& w) {
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         return lumoEncoderJ2kTransformBatch(w.rig.encoder, &o, &r);
                     },
                     [fresh, failedAs](Sweep& w, lumoStatus_t status, lumoStatus_t expected) {
                         if (status != LUMO_OK) {
                             failedAs(w, status, expected);
                             // The batch ended: every picture of it dropped, every slot free.
                             w.Held(0, "a failed TransformBatch");
                             return;
                         }
                         w.Exact(out, o, 0, "TransformBatch");
                         // No picture lost: the other two come out, exact.
                         for (int k = 1; k < 3; ++k) {
                             fresh(w);
                             lumoEncoderJ2kReport_t r{};
                             ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(w.rig.encoder, &o, &r, &left), LUMO_OK)
                                 << w.where;
                             w.Exact(out, o, k, "GetNextEncodedImage after TransformBatch");
                             EXPECT_EQ(left, 2 - k) << w.where;
                         }
                     }});
    calls.push_back({"GetNextEncodedImage",
                     [fresh](Sweep& w) {
                         for (int k = 0; k < 3; ++k) ASSERT_EQ(w.Add(k), LUMO_OK) << w.where;
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         ASSERT_EQ(lumoEncoderJ2kTransformBatch(w.rig.encoder, &o, &r), LUMO_OK) << w.where;
                         w.Exact(out, o, 0, "TransformBatch before GetNextEncodedImage");
                     },
                     [fresh](Sweep& w) {
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         return lumoEncoderJ2kGetNextEncodedImage(w.rig.encoder, &o, &r, &left);
                     },
                     [fresh, failedAs](Sweep& w, lumoStatus_t status, lumoStatus_t expected) {
                         // The picture behind the one handed out (or dropped) still waits.
                         EXPECT_EQ(left, 1) << w.where << ": images left";
                         if (status != LUMO_OK) {
                             failedAs(w, status, expected);
                             EXPECT_EQ(o.streamSize, 0u) << w.where;
                         } else {
                             w.Exact(out, o, 1, "GetNextEncodedImage");
                         }
                         fresh(w);
                         lumoEncoderJ2kReport_t r{};
                         ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(w.rig.encoder, &o, &r, &left), LUMO_OK) << w.where;
                         w.Exact(out, o, 2, "the last GetNextEncodedImage");
                         EXPECT_EQ(left, 0) << w.where;
                     }});
    return calls;
}

// Every device call of every call under test failed in turn, for each kind of failure, on the
// configurations below (small pictures: a lossless batch, a lossy batch with a target size, and
// tiles coded in several groups for Transform).
TEST_F(J2kEncoderFaults, EachDeviceCallOfACallFailsThatCallAloneOrChangesNothing) {
    std::vector<Config> setups;
    setups.push_back({"RGB8 5/3", LUMO_RGB8, 3, 24, 20, Params(true, 2, 16), {false, 1.0f, 0, nullptr}, {}, {}});
    setups.push_back(
        {"I8 9/7 at a target, JP2", LUMO_I8, 1, 24, 16, Params(false, 2, 8), {true, 1.0f, 300, nullptr}, {}, {}});
    {
        lumoEncoderJ2kStaticParameters_t tiled = Params(false, 1, 8);
        tiled.tileWidth = tiled.tileHeight = 16;
        tiled.sequentialTiles = true;  // one tile per group: several groups
        setups.push_back(
            {"RGB8 9/7 at a target, tiles", LUMO_RGB8, 3, 28, 20, tiled, {false, 1.0f, 700, nullptr}, {}, {}});
    }
    const std::vector<Call> calls = Calls();
    for (Config& s : setups) {
        s.Make(3);
        const bool tiles = s.params.tileWidth > 0;
        for (const Call& call : calls) {
            // A batch picture is one tile.
            if (tiles && std::string(call.name) != "Transform") continue;
            Rig rig(s.format, s.channels, unsigned(s.w), unsigned(s.h), 3, s.params);
            ASSERT_EQ(rig.status, LUMO_OK) << s.what;
            Sweep w{s, rig, std::string(s.what) + ", " + call.name};
            // A clean run first, then the points of each kind counted over another clean run.
            call.prepare(w);
            call.check(w, call.run(w), LUMO_OK);
            for (const Kind& kind : kKinds) {
                w.where = std::string(s.what) + ", " + call.name + ", " + kind.name;
                call.prepare(w);
                const unsigned long long before = cudaCpuFaultCalls(kind.kind);
                const lumoStatus_t clean = call.run(w);
                const unsigned long long points = cudaCpuFaultCalls(kind.kind) - before;
                ASSERT_EQ(clean, LUMO_OK) << w.where;
                call.check(w, clean, LUMO_OK);
                for (unsigned long long point = 0; point < points; ++point) {
                    w.where = std::string(s.what) + ", " + call.name + ", " + kind.name + " " +
                              std::to_string(point + 1) + " of " + std::to_string(points);
                    call.prepare(w);
                    ASSERT_EQ(cudaCpuFailAfter(kind.kind, point, kind.error), cudaSuccess);
                    const lumoStatus_t status = call.run(w);
                    cudaCpuClearFaults();
                    if (kind.kind == cudaCpuFaultKernelAsync) {
                        // Only a reset clears a kernel's failure; the call reported it.
                        EXPECT_NE(status, LUMO_OK) << w.where;
                        (void)cudaDeviceReset();
                    } else {
                        // The error a failed call reported was taken back with it.
                        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << w.where;
                    }
                    call.check(w, status, kind.status);
                    // The encoder works on: a clean batch (a clean picture where pictures are
                    // tiled) afterwards gives exact streams.
                    if (tiles)
                        w.CleanSingle(2);
                    else
                        w.CleanBatch(0, 2);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// The sync or event of an add fails where device work runs only at synchronisations: the caller
// refills the surface with Q as soon as the call returns. The add was refused, or P comes out.
TEST_F(J2kEncoderFaults, ASurfaceRefilledAfterAFailedAddNeverReplacesThePicture) {
    cudaCpuSetCheckMode(1);
    Config s{"RGB8 5/3", LUMO_RGB8, 3, 24, 20, Params(true, 2, 16), {false, 1.0f, 0, nullptr}, {}, {}};
    s.Make(2);
    const struct {
        const char* what;
        cudaCpuFaultKind kind;
        unsigned long long skip;
        cudaError_t error;
    } faults[] = {
        {"the synchronisation", cudaCpuFaultStreamSync, 0, cudaErrorLaunchFailure},
        {"the event record", cudaCpuFaultEvent, 0, cudaErrorInvalidResourceHandle},
        {"the wait for the event", cudaCpuFaultEvent, 1, cudaErrorInvalidResourceHandle},
    };
    for (const auto& f : faults) {
        Rig rig(s.format, s.channels, unsigned(s.w), unsigned(s.h), 3, s.params);
        ASSERT_EQ(rig.status, LUMO_OK);
        Sweep w{s, rig, f.what};
        rig.Load(s.pictures[0], s.w, s.h);
        ASSERT_EQ(cudaCpuFailAfter(f.kind, f.skip, f.error), cudaSuccess);
        const lumoStatus_t added = lumoEncoderJ2kAddImageToBatch(rig.encoder, &s.dynamic, unsigned(s.w), unsigned(s.h));
        cudaCpuClearFaults();
        rig.Load(s.pictures[1], s.w, s.h);
        Bytes out = w.Buffer();
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig.encoder, &o, &r), LUMO_OK) << f.what;
        if (added == LUMO_OK)
            w.Exact(out, o, 0, "the batch of the added picture");
        else
            EXPECT_EQ(o.streamSize, 0u) << f.what << ": a refused add left a picture";
        w.Held(0, "the batch");
        w.CleanBatch(0, 2);
    }
    cudaCpuResetSettings();
}

// A picture dropped by an accepted Reconfigure while its preprocessing could still be queued:
// the next picture, added into the slots of the new plan, comes out exact.
TEST_F(J2kEncoderFaults, APictureDroppedByReconfigureLeavesNoWorkOverTheNextOne) {
    cudaCpuSetCheckMode(1);
    Config s{"RGB8 5/3", LUMO_RGB8, 3, 24, 20, Params(true, 2, 16), {false, 1.0f, 0, nullptr}, {}, {}};
    s.Make(2);
    Rig rig(s.format, s.channels, unsigned(s.w), unsigned(s.h), 3, s.params);
    ASSERT_EQ(rig.status, LUMO_OK);
    Sweep w{s, rig, "after a Reconfigure"};
    rig.Load(s.pictures[0], s.w, s.h);
    cudaCpuFailNextStreamSync(cudaErrorLaunchFailure);
    (void)lumoEncoderJ2kAddImageToBatch(rig.encoder, &s.dynamic, unsigned(s.w), unsigned(s.h));
    cudaCpuClearFaults();
    ASSERT_EQ(lumoEncoderJ2kReconfigure(rig.encoder, &s.params, s.format, unsigned(s.w), unsigned(s.h), 3), LUMO_OK);
    w.Held(0, "the Reconfigure");
    w.CleanBatch(1, 1);
    cudaCpuResetSettings();
}

// A plan that passes its checks but not memory planning: the coded pictures waiting for their
// hand-outs are dropped (as the header says), a trace line counts them, and the encoder takes a
// plan again afterwards.
TEST_F(J2kEncoderFaults, AReconfigureRefusedForMemoryDropsTheWaitingPicturesAndSaysSo) {
    const std::string tracePath = ::testing::TempDir() + "j2k_encoder_faults_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(lumoTraceCreate(tracePath.c_str()), LUMO_OK);
    Config s{"I8 5/3", LUMO_I8, 1, 24, 16, Params(true, 2, 16), {false, 1.0f, 0, nullptr}, {}, {}};
    s.Make(3);
    for (int refusal = 0; refusal < 2; ++refusal) {
        Rig rig(s.format, s.channels, unsigned(s.w), unsigned(s.h), 3, s.params);
        ASSERT_EQ(rig.status, LUMO_OK);
        Sweep w{s, rig, refusal == 0 ? "a reserve beyond the device" : "an allocation that fails"};
        for (int k = 0; k < 3; ++k) ASSERT_EQ(w.Add(k), LUMO_OK);
        Bytes out = w.Buffer();
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig.encoder, &o, &r), LUMO_OK);
        w.Exact(out, o, 0, "TransformBatch");
        lumoEncoderJ2kStaticParameters_t larger = s.params;
        if (refusal == 0)
            larger.reserveMemorySize = 1ull << 44;
        else
            cudaCpuFailNextMalloc(cudaErrorMemoryAllocation);
        // A larger plan needs a larger block: the old one goes before the new one is asked for.
        const lumoStatus_t refused = lumoEncoderJ2kReconfigure(rig.encoder, &larger, s.format, unsigned(s.w),
                                                               unsigned(s.h), refusal == 0 ? 3 : 8);
        cudaCpuClearFaults();
        EXPECT_EQ(refused, LUMO_INSUFFICIENT_DEVICE_MEMORY) << w.where;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << w.where;
        int left = -1;
        o = lumoEncoderJ2kOutput_t{out.data(), out.size(), 0, false};
        ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.encoder, &o, &r, &left), LUMO_OK) << w.where;
        EXPECT_EQ(o.streamSize, 0u) << w.where;
        EXPECT_EQ(left, 0) << w.where;
        w.Held(0, "the refused Reconfigure");
        ASSERT_EQ(lumoEncoderJ2kReconfigure(rig.encoder, &s.params, s.format, unsigned(s.w), unsigned(s.h), 3), LUMO_OK)
            << w.where;
        w.CleanBatch(0, 3);
    }
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    std::ifstream f(tracePath);
    const std::string trace((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(tracePath.c_str());
    EXPECT_NE(trace.find(
                  "Warning: Reconfigure drops the batch: 2 images added or waiting to be handed out are not encoded."),
              std::string::npos);
}

}  // namespace
