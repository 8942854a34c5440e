// j2k_batch_decode_test.cpp - decoder batches: every handed-out image equals Transform's picture,
// in the order added; the statuses of refused batches and what they leave behind
#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"

using namespace j2ktest;

namespace {

class J2kBatchDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    }
};

// A decoder for batches of up to `batch` images like `b`, with its surface.
struct Decoder {
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoJ2kImageInfo_t info{};
    lumoStatus_t status = LUMO_OK;
    Decoder(const Bytes& b, unsigned maxW, unsigned maxH, unsigned batch, bool realloc = true) {
        status = lumoDecoderJ2kPredecode(&info, b.data(), b.size());
        if (status != LUMO_OK) return;
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = realloc;
        status = lumoDecoderJ2kCreate(&handle, &sp, maxW, maxH, batch, &surface);
    }
    ~Decoder() {
        if (handle) lumoDecoderJ2kDestroy(handle);
        delete[] info.components;
        delete[] info.comment;
    }
    unsigned Free() const {
        unsigned n = 0;
        EXPECT_EQ(lumoDecoderJ2kFreeSlotsInBatch(handle, &n), LUMO_OK);
        return n;
    }
    unsigned Waiting() const {
        unsigned n = 0;
        EXPECT_EQ(lumoDecoderJ2kUnprocessedImagesCount(handle, &n), LUMO_OK);
        return n;
    }
    // The surface's current picture as interleaved samples.
    Picture Export(const lumoDecoderJ2kReport_t& r) const {
        Picture p;
        lumoExportToHostHandle_t e = nullptr;
        lumoSurfaceFormat_t fmt;
        EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
        const int channels = fmt == LUMO_RGB8 || fmt == LUMO_RGB12 || fmt == LUMO_RGB16 ? 3 : 1;
        const int bytes = fmt == LUMO_I8 || fmt == LUMO_RGB8 ? 1 : 2;
        std::vector<unsigned char> raw(size_t(r.width) * r.height * channels * bytes);
        lumoExportParameters_t ep{LUMO_CONVERT_NONE};
        EXPECT_EQ(lumoExportToHostCopy(e, raw.data(), r.width, r.width * channels * bytes, r.height, &ep), LUMO_OK);
        lumoExportToHostDestroy(e);
        p.width = int(r.width);
        p.height = int(r.height);
        p.channels = channels;
        p.bits = int(r.bitsPerChannel);
        p.samples.resize(size_t(r.width) * r.height * channels);
        for (size_t i = 0; i < p.samples.size(); ++i)
            p.samples[i] = bytes == 1 ? raw[i] : uint32_t(raw[2 * i] | raw[2 * i + 1] << 8);
        return p;
    }
};

// Transform's picture of one codestream, from a decoder of the same plan.
Picture Single(const Bytes& b, unsigned maxW, unsigned maxH, const lumoDecoderJ2kDynamicParameters_t* dyn = nullptr) {
    Decoder d(b, maxW, maxH, 1);
    EXPECT_EQ(d.status, LUMO_OK);
    Bytes copy = b;
    lumoDecoderJ2kReport_t r{};
    EXPECT_EQ(lumoDecoderJ2kTransform(d.handle, const_cast<lumoDecoderJ2kDynamicParameters_t*>(dyn), copy.data(),
                                      copy.size(), 0, &r),
              LUMO_OK);
    delete[] r.comment;
    return d.Export(r);
}

bool Same(const Picture& a, const Picture& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.samples == b.samples;
}

TEST_F(J2kBatchDecode, EveryImageEqualsTransformInTheOrderAdded) {
    struct Case {
        int w, h, channels, bits;
        const char* options;
        int count;
    };
    const Case cases[] = {
        {64, 48, 3, 8, "-n 3", 4},  // 5/3 with the component transform
        {61, 37, 3, 8, "-n 4 -I -r 8", 3},  // 9/7, lossy
        {40, 33, 1, 12, "-n 2 -b 32,32", 5},  // grey, 12 bits, small code-blocks
        {48, 40, 3, 8, "-n 3", 1},  // a batch of one
    };
    int index = 0;
    for (const Case& c : cases) {
        std::vector<Bytes> streams;
        std::vector<Picture> singles;
        unsigned maxW = 0, maxH = 0;
        for (int i = 0; i < c.count; ++i) {
            // Sizes differ inside a batch.
            const Picture src =
                MakePicture(c.w - 3 * i, c.h - 2 * i, c.channels, c.bits, uint32_t(500 + 10 * index + i));
            streams.push_back(Compress(src, c.options, "b" + std::to_string(index) + "_" + std::to_string(i) + ".j2k"));
            ASSERT_FALSE(streams.back().empty()) << c.options;
            maxW = std::max<unsigned>(maxW, unsigned(src.width));
            maxH = std::max<unsigned>(maxH, unsigned(src.height));
        }
        for (const Bytes& b : streams) singles.push_back(Single(b, maxW, maxH));
        ASSERT_EQ(singles[0].samples.size(), size_t(c.w) * size_t(c.h) * size_t(c.channels));
        Decoder d(streams[0], maxW, maxH, unsigned(c.count) + 1);
        ASSERT_EQ(d.status, LUMO_OK);
        // Two batches through the same decoder: the slots come back free after each.
        for (int round = 0; round < 2; ++round) {
            std::vector<Bytes> copies = streams;
            for (Bytes& b : copies)
                ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, b.data(), b.size()), LUMO_OK);
            EXPECT_EQ(d.Waiting(), unsigned(c.count));
            lumoDecoderJ2kReport_t r{};
            ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK) << c.options;
            EXPECT_GT(r.codeblockCount, 0u);
            EXPECT_TRUE(Same(d.Export(r), singles[0])) << c.options << " image 0";
            for (int i = 1; i <= c.count; ++i) {
                int left = -1;
                delete[] r.comment;
                r.comment = nullptr;
                ASSERT_EQ(lumoDecoderJ2kGetNextDecodedImage(d.handle, &r, &left), LUMO_OK);
                if (i == c.count) {
                    EXPECT_EQ(left, 0);
                    break;
                }
                EXPECT_EQ(left, c.count - 1 - i) << c.options;
                EXPECT_TRUE(Same(d.Export(r), singles[size_t(i)])) << c.options << " image " << i;
            }
            delete[] r.comment;
            EXPECT_EQ(d.Free(), unsigned(c.count) + 1);
        }
        ++index;
    }
}

TEST_F(J2kBatchDecode, StatusesOfRefusedBatches) {
    const Picture rgb = MakePicture(48, 40, 3, 8, 7);
    const Bytes plain = Compress(rgb, "-n 3", "s_plain.j2k");
    const Bytes lossy = Compress(rgb, "-n 3 -I", "s_lossy.j2k");
    const Bytes small = Compress(rgb, "-n 3 -b 32,32", "s_small.j2k");
    const Bytes tiled = Compress(rgb, "-n 2 -t 32,32", "s_tiled.j2k");
    ASSERT_FALSE(plain.empty() || lossy.empty() || small.empty() || tiled.empty());
    Bytes broken = plain;
    broken.resize(20);

    struct Case {
        const char* what;
        std::vector<Bytes> images;
        lumoStatus_t add;  // status of the last add
        lumoStatus_t transform;  // status of TransformBatch after the adds
    };
    const std::vector<Case> cases = {
        {"5/3 then 9/7", {plain, lossy}, LUMO_OK, LUMO_UNAPPLICABLE_OPERATION},
        {"64 then 32 code-blocks", {plain, small}, LUMO_OK, LUMO_UNAPPLICABLE_OPERATION},
        {"a tiled image", {tiled}, LUMO_OK, LUMO_UNAPPLICABLE_OPERATION},
        {"one image too many", {plain, plain, plain, plain}, LUMO_INVALID_VALUE, LUMO_OK},
        {"a refused main header", {plain, broken}, LUMO_INVALID_FORMAT, LUMO_OK},
    };
    for (const Case& c : cases) {
        Decoder d(plain, 48, 40, 3);
        ASSERT_EQ(d.status, LUMO_OK);
        std::vector<Bytes> copies = c.images;
        lumoStatus_t last = LUMO_OK;
        for (Bytes& b : copies) last = lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, b.data(), b.size());
        EXPECT_EQ(last, c.add) << c.what;
        lumoDecoderJ2kReport_t r{};
        EXPECT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), c.transform) << c.what;
        // A refused batch gives its slots back: the next batch decodes. Each handed-out report's
        // comment copy is ours to free before the report is filled again.
        int left = 1;
        while (left > 0) {
            delete[] r.comment;
            r.comment = nullptr;
            ASSERT_EQ(lumoDecoderJ2kGetNextDecodedImage(d.handle, &r, &left), LUMO_OK);
        }
        EXPECT_EQ(d.Free(), 3u) << c.what;
        Bytes again = plain;
        ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, again.data(), again.size()), LUMO_OK);
        delete[] r.comment;
        r.comment = nullptr;
        ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK) << c.what;
        EXPECT_TRUE(Same(d.Export(r), rgb)) << c.what;
        delete[] r.comment;
    }

    // A later image asking for another output format; nothing added, nothing to hand out.
    Decoder d(plain, 48, 40, 2);
    Bytes a = plain, b = plain;
    ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, a.data(), a.size()), LUMO_OK);
    lumoDecoderJ2kDynamicParameters_t dyn{};
    dyn.useActualSurfaceFormat = true;
    dyn.surfaceFmt = LUMO_RGB16;
    EXPECT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, &dyn, b.data(), b.size()), LUMO_INVALID_VALUE);
    EXPECT_EQ(d.Waiting(), 1u);
    lumoDecoderJ2kReport_t r{};
    ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK);
    int left = -1;
    lumoDecoderJ2kReport_t kept = r;
    ASSERT_EQ(lumoDecoderJ2kGetNextDecodedImage(d.handle, &r, &left), LUMO_OK);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(r.width, 0u);
    EXPECT_EQ(r.codeblockCount, kept.codeblockCount);
    EXPECT_EQ(r.outputSize, kept.outputSize);
    // Nothing waiting: the report stays as it was.
    r.width = 1234;
    EXPECT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK);
    EXPECT_EQ(r.width, 1234u);
    delete[] kept.comment;
}

// A hand-out that fails late (its output kernel fails on the device, seen by the hand-out's
// closing synchronisation after the report was filled: LUMO_EXECUTION_FAILURE) gives the caller no
// comment copy: the report's comment fields stay as they were, and the decoder goes on with the
// next batch.
TEST_F(J2kBatchDecode, AFailedHandOutKeepsTheCallersComment) {
    const Picture rgb = MakePicture(48, 40, 3, 8, 7);
    const Bytes plain = Compress(rgb, "-n 3", "f_plain.j2k");
    ASSERT_FALSE(plain.empty());
    Decoder d(plain, 48, 40, 2);
    ASSERT_EQ(d.status, LUMO_OK);
    Bytes a = plain, b = plain;
    ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, a.data(), a.size()), LUMO_OK);
    ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, b.data(), b.size()), LUMO_OK);
    lumoDecoderJ2kReport_t r{};
    ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK);
    ASSERT_NE(r.comment, nullptr);  // the encoder names itself in a comment
    char* const first = r.comment;
    const uint32_t length = r.commentLength;

    {
        // Every call ends with a device synchronisation while this lasts.
        struct Synchronised {
            Synchronised() { EXPECT_EQ(lumoEnableInterfaceSynchronization(true), LUMO_OK); }
            ~Synchronised() {
                cudaDeviceReset();  // the device error is sticky until then
                lumoEnableInterfaceSynchronization(false);
            }
        } synchronised;
        cudaCpuFailNextKernelAsync();
        int left = -1;
        EXPECT_EQ(lumoDecoderJ2kGetNextDecodedImage(d.handle, &r, &left), LUMO_EXECUTION_FAILURE);
    }
    EXPECT_EQ(r.comment, first);
    EXPECT_EQ(r.commentLength, length);
    delete[] r.comment;
    r.comment = nullptr;

    EXPECT_EQ(d.Free(), 2u);
    Bytes again = plain;
    ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, again.data(), again.size()), LUMO_OK);
    ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK);
    EXPECT_TRUE(Same(d.Export(r), rgb));
    delete[] r.comment;
}

}  // namespace
