// j2k_batch_encode_test.cpp - encoder batches: every codestream equals Transform's bytes, written
// in the order added, any batch size; the statuses of refused pictures and an empty batch; no
// added picture lost to a single picture, a failed call or a refused Reconfigure between the
// batch's calls
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

class J2kBatchEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    }
};

using Bytes = std::vector<unsigned char>;

// Host picture bytes (8 bits or 16-bit little-endian samples) of a smooth scene with edges.
Bytes MakeHost(int w, int h, int channels, int bits, int seed) {
    const int bpc = bits > 8 ? 2 : 1;
    Bytes b(size_t(w) * h * channels * bpc);
    const int maxv = (1 << bits) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                double v = 0.5 + 0.4 * std::sin((x + seed) * 0.13 + c) * std::cos((y - seed) * 0.09);
                if (((x + seed) / 8 + y / 8) % 4 == 0) v = 0.1 * (c + 1);
                const int s = int(v * maxv + 0.5) ^ ((x * 7 + y * 13 + seed) & 3);
                const size_t i = (size_t(y) * w + x) * channels + c;
                if (bpc == 1)
                    b[i] = uint8_t(std::min(s, maxv));
                else {
                    const uint16_t u = uint16_t(std::min(s, maxv));
                    std::memcpy(&b[2 * i], &u, 2);
                }
            }
    return b;
}

// An import surface and an encoder of batch size B over it.
struct Rig {
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoEncoderJ2kHandle_t batch = nullptr, single = nullptr;
    lumoSurfaceFormat_t format;
    int channels, bits;
    lumoStatus_t status = LUMO_OK;
    Rig(lumoSurfaceFormat_t f, int ch, int bt, unsigned maxW, unsigned maxH, unsigned B,
        lumoEncoderJ2kStaticParameters_t s)
        : format(f), channels(ch), bits(bt) {
        status = lumoImportFromHostCreate(&import, f, maxW, maxH, &surface);
        if (status == LUMO_OK) status = lumoEncoderJ2kCreate(&batch, &s, f, maxW, maxH, B, surface);
        if (status == LUMO_OK) status = lumoEncoderJ2kCreate(&single, &s, f, maxW, maxH, 1, surface);
    }
    ~Rig() {
        if (batch) lumoEncoderJ2kDestroy(batch);
        if (single) lumoEncoderJ2kDestroy(single);
        if (import) lumoImportFromHostDestroy(import);
    }
    void Load(const Bytes& b, int w, int h) {
        const unsigned pitch = unsigned(w * channels * (bits > 8 ? 2 : 1));
        ASSERT_EQ(lumoImportFromHostCopy(import, const_cast<unsigned char*>(b.data()), unsigned(w), pitch, unsigned(h)),
                  LUMO_OK);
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

TEST_F(J2kBatchEncode, EveryCodestreamEqualsTransformInTheOrderAdded) {
    struct Case {
        const char* what;
        lumoSurfaceFormat_t format;
        int channels, bits;
        bool lossless;
        int levels, cb, w, h, count;
        int64_t target;  // bytes per picture (0: none)
        bool jp2;
    };
    const Case cases[] = {
        {"RGB8 5/3", LUMO_RGB8, 3, 8, true, 4, 32, 70, 52, 4, 0, false},
        {"RGB8 9/7", LUMO_RGB8, 3, 8, false, 3, 64, 64, 48, 3, 0, true},
        {"RGB8 9/7 at a target", LUMO_RGB8, 3, 8, false, 3, 32, 64, 64, 3, 1500, false},
        {"I12 5/3", LUMO_I12, 1, 12, true, 2, 16, 40, 30, 2, 0, false},
        {"RGB16 5/3", LUMO_RGB16, 3, 16, true, 3, 32, 33, 29, 2, 0, false},
        {"I8, more pictures than one Tier-1 launch takes", LUMO_I8, 1, 8, true, 1, 8, 8, 6, 300, 0, false},
    };
    for (const Case& c : cases) {
        Rig rig(c.format, c.channels, c.bits, unsigned(c.w), unsigned(c.h), unsigned(c.count),
                Params(c.lossless, c.levels, c.cb));
        ASSERT_EQ(rig.status, LUMO_OK) << c.what;
        std::vector<Bytes> hosts, singles;
        std::vector<int> widths, heights;
        for (int i = 0; i < c.count; ++i) {
            const int w = std::max(c.w - (i % 5) * 3, 2 + i % 5), h = std::max(c.h - (i % 3) * 2, 2);
            widths.push_back(w);
            heights.push_back(h);
            hosts.push_back(MakeHost(w, h, c.channels, c.bits, i));
            rig.Load(hosts.back(), w, h);
            Bytes out(size_t(w) * h * c.channels * 4 + 4096);
            lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
            lumoEncoderJ2kDynamicParameters_t d{c.jp2, 1.0f, c.target, nullptr};
            lumoEncoderJ2kReport_t r{};
            ASSERT_EQ(lumoEncoderJ2kTransform(rig.single, &d, unsigned(w), unsigned(h), &o, &r), LUMO_OK) << c.what;
            ASSERT_GT(o.streamSize, 100u) << c.what;
            out.resize(o.streamSize);
            singles.push_back(out);
        }
        // The pictures go in one after the other through the one surface.
        for (int i = 0; i < c.count; ++i) {
            rig.Load(hosts[size_t(i)], widths[size_t(i)], heights[size_t(i)]);
            lumoEncoderJ2kDynamicParameters_t d{c.jp2, 1.0f, c.target, nullptr};
            ASSERT_EQ(lumoEncoderJ2kAddImageToBatch(rig.batch, &d, unsigned(widths[size_t(i)]),
                                                    unsigned(heights[size_t(i)])),
                      LUMO_OK)
                << c.what << " " << i;
        }
        uint32_t waiting = 0;
        ASSERT_EQ(lumoEncoderJ2kUnprocessedImagesCount(rig.batch, &waiting), LUMO_OK);
        EXPECT_EQ(waiting, uint32_t(c.count));
        Bytes out(size_t(c.w) * c.h * c.channels * 4 + 4096);
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        lumoEncoderJ2kReport_t r{};
        ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig.batch, &o, &r), LUMO_OK) << c.what;
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(o.streamSize)) == singles[0]) << c.what << " picture 0";
        for (int i = 1; i <= c.count; ++i) {
            int left = -1;
            o = lumoEncoderJ2kOutput_t{out.data(), out.size(), 0, false};
            ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.batch, &o, &r, &left), LUMO_OK);
            if (i == c.count) {
                EXPECT_EQ(o.streamSize, 0u);
                EXPECT_EQ(left, 0);
                break;
            }
            EXPECT_EQ(left, c.count - 1 - i);
            EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(o.streamSize)) == singles[size_t(i)])
                << c.what << " picture " << i;
        }
        uint32_t free = 0;
        ASSERT_EQ(lumoEncoderJ2kFreeSlotsInBatch(rig.batch, &free), LUMO_OK);
        EXPECT_EQ(free, uint32_t(c.count)) << c.what;
    }
}

TEST_F(J2kBatchEncode, StatusesOfRefusedPictures) {
    lumoEncoderJ2kStaticParameters_t s = Params(true, 3, 32);
    s.tileWidth = 32;
    Rig rig(LUMO_RGB8, 3, 8, 64, 48, 2, s);
    ASSERT_EQ(rig.status, LUMO_OK);
    rig.Load(MakeHost(64, 48, 3, 8, 1), 64, 48);
    // Nothing queued: the output stays as it was.
    Bytes out(64 * 48 * 3 * 4);
    lumoEncoderJ2kOutput_t o{out.data(), out.size(), 77, false};
    lumoEncoderJ2kReport_t r{};
    EXPECT_EQ(lumoEncoderJ2kTransformBatch(rig.batch, &o, &r), LUMO_OK);
    EXPECT_EQ(o.streamSize, 77u);
    int left = -1;
    EXPECT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.batch, &o, &r, &left), LUMO_OK);
    EXPECT_EQ(o.streamSize, 0u);
    EXPECT_EQ(left, 0);
    struct Case {
        const char* what;
        float quality;
        int64_t target;
        unsigned w, h;
        lumoStatus_t status;
    };
    const Case cases[] = {
        {"wider than the tile", 1.0f, 0, 40, 20, LUMO_INVALID_VALUE},
        {"quality 0", 0.0f, 0, 32, 20, LUMO_INVALID_VALUE},
        {"quality above the maximum", 3.0f, 0, 32, 20, LUMO_INVALID_VALUE},
        {"negative target", 1.0f, -1, 32, 20, LUMO_INVALID_VALUE},
        {"no width", 1.0f, 0, 0, 20, LUMO_INVALID_SIZE},
        {"taller than the maximum", 1.0f, 0, 32, 49, LUMO_INVALID_SIZE},
        {"first slot", 1.0f, 0, 32, 20, LUMO_OK},
        {"second slot", 1.0f, 0, 32, 48, LUMO_OK},
        {"no slot left", 1.0f, 0, 32, 20, LUMO_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        lumoEncoderJ2kDynamicParameters_t d{false, c.quality, c.target, nullptr};
        EXPECT_EQ(lumoEncoderJ2kAddImageToBatch(rig.batch, &d, c.w, c.h), c.status) << c.what;
    }
    // An output record with a capacity but no buffer is refused and leaves the batch waiting.
    lumoEncoderJ2kOutput_t none{nullptr, out.size(), 0, false};
    EXPECT_EQ(lumoEncoderJ2kTransformBatch(rig.batch, &none, &r), LUMO_INVALID_VALUE);
    o = lumoEncoderJ2kOutput_t{out.data(), out.size(), 0, false};
    ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig.batch, &o, &r), LUMO_OK);
    EXPECT_GT(o.streamSize, 0u);
    EXPECT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.batch, &none, &r, &left), LUMO_INVALID_VALUE);
    ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig.batch, &o, &r, &left), LUMO_OK);
    EXPECT_GT(o.streamSize, 0u);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(lumoEncoderJ2kTransform(rig.single, nullptr, 32, 20, &none, &r), LUMO_INVALID_VALUE);
    lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
    EXPECT_EQ(lumoEncoderJ2kTransform(rig.single, &d, 32, 20, &none, &r), LUMO_INVALID_VALUE);
}

// A fresh encoder's stream of one picture (batch size 1, its own surface): what every stream of
// that picture must equal, whatever ran before it on another encoder.
Bytes FreshStream(lumoSurfaceFormat_t f, int channels, int bits, unsigned maxW, unsigned maxH,
                  lumoEncoderJ2kStaticParameters_t s, const Bytes& host, int w, int h, bool jp2) {
    Rig rig(f, channels, bits, maxW, maxH, 1, s);
    if (rig.status != LUMO_OK) return {};
    rig.Load(host, w, h);
    Bytes out(size_t(w) * h * channels * 4 + 4096);
    lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
    lumoEncoderJ2kDynamicParameters_t d{jp2, 1.0f, 0, nullptr};
    lumoEncoderJ2kReport_t r{};
    if (lumoEncoderJ2kTransform(rig.single, &d, unsigned(w), unsigned(h), &o, &r) != LUMO_OK || o.truncated) return {};
    out.resize(o.streamSize);
    return out;
}

// A failure of the device layer, armed for the next matching call.
struct Armed {
    const char* name;
    void (*arm)(cudaError_t);
    cudaError_t error;
};

// One sequence of calls on a batch encoder: pictures 0, 1, ... of slightly different sizes, each
// stream held to a fresh encoder's stream of its picture.
struct Sequence {
    const char* what;
    lumoSurfaceFormat_t format;
    int channels, bits;
    unsigned batchSize;
    bool jp2;
    Rig* rig = nullptr;
    lumoEncoderJ2kStaticParameters_t params{};
    static constexpr unsigned kMaxW = 64, kMaxH = 48;
    std::vector<Bytes> hosts, references;
    std::vector<int> widths, heights;
    lumoEncoderJ2kReport_t report{};

    Sequence(const char* w, lumoSurfaceFormat_t f, int ch, int bt, unsigned b, bool j)
        : what(w), format(f), channels(ch), bits(bt), batchSize(b), jp2(j) {}

    void Picture(int k) {
        while (int(hosts.size()) <= k) {
            const int n = int(hosts.size());
            // Picture 9 is small, as a single picture sent between a batch's calls would be.
            const int w = n == 9 ? 16 : int(kMaxW) - (n % 4) * 5, h = n == 9 ? 16 : int(kMaxH) - (n % 3) * 7;
            widths.push_back(w);
            heights.push_back(h);
            hosts.push_back(MakeHost(w, h, channels, bits, 11 * n + 3));
            references.push_back(Bytes());
        }
        if (references[size_t(k)].empty())
            references[size_t(k)] = FreshStream(format, channels, bits, kMaxW, kMaxH, params, hosts[size_t(k)],
                                                widths[size_t(k)], heights[size_t(k)], jp2);
        ASSERT_FALSE(references[size_t(k)].empty()) << what << ": no reference for picture " << k;
    }
    void Load(int k) {
        Picture(k);
        rig->Load(hosts[size_t(k)], widths[size_t(k)], heights[size_t(k)]);
    }
    lumoEncoderJ2kDynamicParameters_t Dynamic() const { return {jp2, 1.0f, 0, nullptr}; }

    void Add(int k) {
        Load(k);
        lumoEncoderJ2kDynamicParameters_t d = Dynamic();
        EXPECT_EQ(lumoEncoderJ2kAddImageToBatch(rig->batch, &d, unsigned(widths[size_t(k)]),
                                                unsigned(heights[size_t(k)])),
                  LUMO_OK)
            << what << ": adding picture " << k;
    }
    // The stream in `o` is picture k's (k < 0: no stream).
    void Holds(const Bytes& out, const lumoEncoderJ2kOutput_t& o, int k, const std::string& call) {
        if (k < 0) {
            EXPECT_EQ(o.streamSize, 0u) << what << ": " << call;
            return;
        }
        EXPECT_FALSE(o.truncated) << what << ": " << call;
        ASSERT_LE(o.streamSize, out.size()) << what << ": " << call;
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(o.streamSize)) == references[size_t(k)])
            << what << ": " << call << " did not give picture " << k << "'s stream";
    }
    // Transform of picture k: its stream with `expected` LUMO_OK; a refusal writes nothing into the
    // output record, its buffer or the report. With a fault armed just before the call, the call
    // fails with `expected`.
    void Single(int k, lumoStatus_t expected, const Armed* fault = nullptr) {
        Load(k);
        Bytes out(size_t(kMaxW) * kMaxH * channels * 4 + 4096, 0xA5);
        const uint64_t stale = 1129;  // what the record held from an earlier picture
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), stale, false};
        lumoEncoderJ2kReport_t r{};
        r.streamSize = 77;
        lumoEncoderJ2kDynamicParameters_t d = Dynamic();
        if (fault != nullptr) fault->arm(fault->error);
        const lumoStatus_t s =
            lumoEncoderJ2kTransform(rig->batch, &d, unsigned(widths[size_t(k)]), unsigned(heights[size_t(k)]), &o, &r);
        if (expected == LUMO_UNAPPLICABLE_OPERATION) {
            EXPECT_EQ(s, expected) << what << ": Transform while pictures wait to be coded";
            EXPECT_EQ(o.streamSize, stale) << what;
            EXPECT_EQ(r.streamSize, 77u) << what;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0xA5; })) << what;
        } else if (fault != nullptr) {
            EXPECT_EQ(s, expected) << what << ": Transform with a fault armed";
        } else {
            EXPECT_EQ(s, expected) << what << ": Transform";
            Holds(out, o, k, "Transform");
        }
    }
    // TransformBatch: picture k's stream first (k < 0 with LUMO_OK: nothing queued).
    void Batch(int k) {
        Bytes out(size_t(kMaxW) * kMaxH * channels * 4 + 4096);
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        ASSERT_EQ(lumoEncoderJ2kTransformBatch(rig->batch, &o, &report), LUMO_OK) << what << ": TransformBatch";
        Holds(out, o, k, "TransformBatch");
    }
    // TransformBatch with a fault armed: it fails (with 13 or 14, as the failing copy or launch is
    // met before or after Tier-1, which differs between the CPU road and the GPU forms).
    void BatchFails() {
        Bytes out(size_t(kMaxW) * kMaxH * channels * 4 + 4096);
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        EXPECT_NE(lumoEncoderJ2kTransformBatch(rig->batch, &o, &report), LUMO_OK)
            << what << ": TransformBatch with a fault armed";
    }
    void BatchRefused(lumoStatus_t expected) {
        Bytes out(64);
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        EXPECT_EQ(lumoEncoderJ2kTransformBatch(rig->batch, &o, &report), expected) << what;
    }
    void Next(int k, int left) {
        Bytes out(size_t(kMaxW) * kMaxH * channels * 4 + 4096);
        lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
        int l = -1;
        ASSERT_EQ(lumoEncoderJ2kGetNextEncodedImage(rig->batch, &o, &report, &l), LUMO_OK) << what;
        Holds(out, o, k, "GetNextEncodedImage");
        EXPECT_EQ(l, left) << what << ": images left after picture " << k;
    }
    void Slots(unsigned free) {
        uint32_t f = 0, held = 0;
        ASSERT_EQ(lumoEncoderJ2kFreeSlotsInBatch(rig->batch, &f), LUMO_OK);
        ASSERT_EQ(lumoEncoderJ2kUnprocessedImagesCount(rig->batch, &held), LUMO_OK);
        EXPECT_EQ(f, free) << what << ": free slots";
        EXPECT_EQ(held, batchSize - free) << what << ": slots held";
    }
};

TEST_F(J2kBatchEncode, NoAddedPictureIsLostToWhatRunsBetweenTheBatchsCalls) {
    const std::string tracePath = ::testing::TempDir() + "j2k_batch_encode_" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(lumoTraceCreate(tracePath.c_str()), LUMO_OK);
    // A failed copy, synchronisation or event gives 13, a failed launch 14.
    const std::pair<Armed, lumoStatus_t> transformFaults[] = {
        {{"a device copy", cudaCpuFailNextMemcpy, cudaErrorInvalidValue}, LUMO_EXECUTION_FAILURE},
        {{"a kernel launch", cudaCpuFailNextLaunch, cudaErrorLaunchOutOfResources}, LUMO_INTERNAL_ERROR},
        {{"a stream synchronisation", cudaCpuFailNextStreamSync, cudaErrorLaunchFailure}, LUMO_EXECUTION_FAILURE},
        {{"an event", cudaCpuFailNextEvent, cudaErrorInvalidResourceHandle}, LUMO_EXECUTION_FAILURE},
    };
    const Armed batchFaults[] = {
        {"a device copy", cudaCpuFailNextMemcpy, cudaErrorInvalidValue},
        {"a kernel launch", cudaCpuFailNextLaunch, cudaErrorLaunchOutOfResources},
    };
    struct Row {
        Sequence seq;
        std::function<void(Sequence&)> run;
    };
    std::vector<Row> rows;
    rows.push_back({Sequence("a Transform between adding and coding", LUMO_RGB8, 3, 8, 4, false), [](Sequence& q) {
                        q.Add(0);
                        q.Single(9, LUMO_UNAPPLICABLE_OPERATION);
                        q.Slots(3);
                        q.Batch(0);
                        q.Next(-1, 0);
                        q.Add(1);
                        q.Add(2);
                        q.Single(9, LUMO_UNAPPLICABLE_OPERATION);
                        q.Batch(1);
                        // Coded pictures waiting for their hand-outs leave slot 0 to a picture.
                        q.Single(9, LUMO_OK);
                        q.Next(2, 0);
                        q.Slots(4);
                    }});
    rows.push_back({Sequence("a batch of one slot", LUMO_I8, 1, 8, 1, false), [](Sequence& q) {
                        q.Add(0);
                        q.Single(9, LUMO_UNAPPLICABLE_OPERATION);
                        q.Batch(0);
                        q.Next(-1, 0);
                        q.Single(9, LUMO_OK);
                        q.Slots(1);
                    }});
    rows.push_back({Sequence("a picture added into the slot the first hand-out freed", LUMO_RGB8, 3, 8, 4, false),
                    [](Sequence& q) {
                        q.Add(0);
                        q.Add(1);
                        q.Add(2);
                        q.Batch(0);
                        q.Add(3);  // slot 0
                        q.Single(9, LUMO_UNAPPLICABLE_OPERATION);
                        q.Next(1, 1);
                        q.Next(2, 0);
                        q.Batch(3);
                        q.Next(-1, 0);
                        q.Slots(4);
                    }});
    for (const auto& [f, status] : transformFaults)
        rows.push_back({Sequence(f.name, LUMO_I12, 1, 12, 1, false), [f = f, status = status](Sequence& q) {
                            // A Transform that fails on the device leaves no picture behind.
                            q.Single(9, status, &f);
                            cudaCpuResetSettings();
                            (void)cudaGetLastError();
                            q.Slots(1);
                            q.Batch(-1);
                            q.Add(0);
                            q.Batch(0);
                            q.Single(9, LUMO_OK);
                            q.Slots(1);
                        }});
    for (const Armed& f : batchFaults)
        rows.push_back({Sequence(f.name, LUMO_RGB8, 3, 8, 4, false), [f](Sequence& q) {
                            // A failed TransformBatch ends its batch; the next one is whole.
                            for (int k = 0; k < 4; ++k) q.Add(k);
                            f.arm(f.error);
                            q.BatchFails();
                            cudaCpuResetSettings();
                            (void)cudaGetLastError();
                            q.Slots(4);
                            q.Next(-1, 0);
                            for (int k = 4; k < 8; ++k) q.Add(k);
                            q.Batch(4);
                            q.Next(5, 2);
                            q.Next(6, 1);
                            q.Next(7, 0);
                            // A picture coded by an earlier call still waits when the next batch fails.
                            q.Add(0);
                            q.Add(1);
                            q.Batch(0);
                            q.Add(2);
                            f.arm(f.error);
                            q.BatchFails();
                            cudaCpuResetSettings();
                            (void)cudaGetLastError();
                            q.Slots(3);
                            q.Next(1, 0);
                            q.Slots(4);
                            q.Single(9, LUMO_OK);
                        }});
    rows.push_back(
        {Sequence("a refused Reconfigure with JP2 pictures waiting", LUMO_I16, 1, 16, 4, true), [](Sequence& q) {
             q.Add(0);
             q.Add(1);
             q.Add(2);
             q.Batch(0);
             lumoEncoderJ2kStaticParameters_t refused = q.params;
             refused.maxQuality = 0.0f;
             EXPECT_EQ(lumoEncoderJ2kReconfigure(q.rig->batch, &refused, LUMO_I12, q.kMaxW, q.kMaxH, 4),
                       LUMO_INVALID_VALUE);
             // The pictures coded at 16 bits come out as coded.
             q.Next(1, 1);
             q.Slots(3);
             q.BatchRefused(LUMO_INTERNAL_ERROR);
             // A plan that passes drops the picture still waiting.
             EXPECT_EQ(lumoEncoderJ2kReconfigure(q.rig->batch, &q.params, LUMO_I16, q.kMaxW, q.kMaxH, 4), LUMO_OK);
             q.Slots(4);
             q.Next(-1, 0);
             q.Add(3);
             q.Batch(3);
         }});
    for (Row& row : rows) {
        Sequence& q = row.seq;
        q.params = Params(true, 3, 32);
        Rig rig(q.format, q.channels, q.bits, q.kMaxW, q.kMaxH, q.batchSize, q.params);
        ASSERT_EQ(rig.status, LUMO_OK) << q.what;
        q.rig = &rig;
        row.run(q);
        cudaCpuResetSettings();
    }
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    std::ifstream f(tracePath);
    const std::string trace((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(tracePath.c_str());
    for (const char* line :
         {"images added to the batch wait to be coded: a single image is encoded once TransformBatch has coded them.",
          "Error: TransformBatch failed: the batch ends, 4 images are dropped.",
          "Error: TransformBatch failed: the batch ends, 1 images are dropped.",
          "Warning: Reconfigure drops the batch: 1 images added or waiting to be handed out are not encoded."})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace
