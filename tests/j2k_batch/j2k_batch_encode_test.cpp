// j2k_batch_encode_test.cpp - encoder batches: every codestream equals Transform's bytes, written
// in the order added, any batch size; the statuses of refused pictures and an empty batch
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "lumo/lumoEncoderJ2k.h"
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

}  // namespace
