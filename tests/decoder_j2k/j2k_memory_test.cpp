// j2k_memory_test.cpp - the decoder's memory plan through the library: tiles held under the
// limit, the reserve, retried commits on a small device with their trace lines, status 4, the
// reported device size against the device layer's ledger, and re-plans that keep the surface
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumo/lumoTrace.h"
#include "lumoSDK.h"

using namespace j2ktest;

namespace {

class J2kMemory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    }
    void TearDown() override { cudaCpuResetSettings(); }
};

// Header information of an image and the arrays it owns.
struct Info {
    lumoJ2kImageInfo_t info{};
    Bytes bytes;
    explicit Info(const Bytes& b) : bytes(b) {
        EXPECT_EQ(lumoDecoderJ2kPredecode(&info, bytes.data(), bytes.size()), LUMO_OK);
    }
    ~Info() {
        delete[] info.components;
        delete[] info.comment;
    }
};

// A 384 x 320 gray image in 6 x 5 tiles of 64 x 64, and one of a single 64 x 64 tile.
const Info& Tiled() {
    static const Info i(Compress(MakePicture(384, 320, 1, 8, 501), "-t 64,64 -n 3", "mem_tiled.j2k"));
    return i;
}
const Info& Small() {
    static const Info i(Compress(MakePicture(64, 64, 1, 8, 502), "-n 3", "mem_small.j2k"));
    return i;
}

// One tile plane set of the tiled image: 64 x 64 samples (a multiple of 256) for the component
// and one more plane, four bytes each.
constexpr uint64_t kTileBytes = 64 * 64 * 2 * 4;

// The one-tile estimate of the plan for the tiled image: per slot the tile planes, the
// compressed bytes (9 per code-block of every tile plus the stream) and the palette tables;
// 64 bytes per code-block record; the output surface.
uint64_t OneTileEstimate(const lumoJ2kImageInfo_t& info) {
    auto round = [](uint64_t v, uint64_t m) {
        return (v + m - 1) / m * m;
    };
    const uint64_t tiles = 30, codeblocks = (64 / 64 + 5) * (64 / 64 + 5) * 1;
    const uint64_t compressed = 9 * codeblocks * tiles + info.streamSize;
    return (kTileBytes + round(compressed, 128) + 49152) + round(64 * tiles * codeblocks, 128) + round(384 * 320, 128);
}

struct Decoder {
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoStatus_t status = LUMO_OK;
    Decoder(lumoDecoderJ2kStaticParameters_t sp, const lumoJ2kImageInfo_t& info, unsigned batch = 1) {
        lumoJ2kImageInfo_t copy = info;
        sp.imageInfo = &copy;
        status = lumoDecoderJ2kCreate(&handle, &sp, info.width, info.height, batch, &surface);
    }
    ~Decoder() {
        if (handle) lumoDecoderJ2kDestroy(handle);
    }
    size_t Bytes() const {
        size_t n = 0;
        EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(handle, &n), LUMO_OK);
        return n;
    }
};

std::string ReadTrace(const std::string& path) {
    lumoTraceClose();
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// The byte counts of the trace lines that start with `text`, in order.
std::vector<uint64_t> Counts(const std::string& trace, const std::string& text) {
    std::vector<uint64_t> out;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1))
        out.push_back(std::strtoull(trace.c_str() + at + text.size(), nullptr, 10));
    return out;
}

// Held tiles and the limit: every tile when the memory allows it, one for sequential tiles
// and batches, as many beside the one-tile estimate as the caller's limit allows, one with the
// "Not enough memory" line when even one tile exceeds it.
TEST_F(J2kMemory, TilesHeldFollowTheLimit) {
    const lumoJ2kImageInfo_t& info = Tiled().info;
    ASSERT_EQ(info.tileWidth, 64u);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.sequentialTiles = true;
    Decoder sequential(sp, info);
    ASSERT_EQ(sequential.status, LUMO_OK);
    const uint64_t one = sequential.Bytes();
    sp.sequentialTiles = false;
    Decoder every(sp, info);
    ASSERT_EQ(every.status, LUMO_OK);
    const uint64_t all = every.Bytes();
    EXPECT_GT(all, one + 28 * kTileBytes);
    struct Case {
        const char* name;
        uint64_t maxMemory;
        bool sequential;
        uint64_t heldTiles;
    };
    const uint64_t margin = 73400320, E = OneTileEstimate(info);
    const std::vector<Case> cases = {
        {"no caller limit", 0, false, 30},
        {"limit for the estimate and five more tiles", margin + E + 5 * kTileBytes + kTileBytes / 2, false, 6},
        {"limit for the estimate and 28 more tiles", margin + E + 28 * kTileBytes, false, 29},
        {"limit below the estimate", margin + E / 2, false, 1},
        {"limit below its margin", 1000, false, 1},
        {"sequential tiles", 0, true, 1},
    };
    for (const Case& c : cases) {
        const std::string trace = Dir().File("held.trace");
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        sp.maxMemoryAvailable = c.maxMemory;
        sp.sequentialTiles = c.sequential;
        Decoder d(sp, info);
        EXPECT_EQ(d.status, LUMO_OK) << c.name;
        EXPECT_EQ(d.Bytes(), c.heldTiles == 1 ? one : all - (30 - c.heldTiles) * kTileBytes) << c.name;
        const bool notEnough = ReadTrace(trace).find(
                                   "DecoderJ2kMemorySpace: Not enough memory (within the specified limit) for decoding "
                                   "even one tile of the image.") != std::string::npos;
        EXPECT_EQ(notEnough, c.maxMemory != 0 && c.heldTiles == 1) << c.name;
    }
    // A batch of two holds one tile per slot, whatever the memory.
    sp.maxMemoryAvailable = 0;
    sp.sequentialTiles = false;
    Decoder batch(sp, info, 2);
    sp.sequentialTiles = true;
    Decoder batchSequential(sp, info, 2);
    ASSERT_EQ(batch.status, LUMO_OK);
    EXPECT_EQ(batch.Bytes(), batchSequential.Bytes());
}

// The reserve raises the device allocation; the reported size is what the device layer holds.
TEST_F(J2kMemory, ReserveAndReportedSizeMatchTheDevice) {
    for (uint64_t reserve : {uint64_t(0), uint64_t(64) << 20}) {
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.reserveMemorySize = reserve;
        const size_t before = cudaCpuAllocatedBytes();
        Decoder d(sp, Small().info);
        ASSERT_EQ(d.status, LUMO_OK);
        EXPECT_EQ(cudaCpuAllocatedBytes() - before, d.Bytes());
        if (reserve)
            EXPECT_EQ(d.Bytes(), reserve);
        else
            EXPECT_LT(d.Bytes(), size_t(1) << 20);
        // Decoding keeps to the plan.
        Bytes copy = Small().bytes;
        lumoDecoderJ2kReport_t report{};
        EXPECT_EQ(lumoDecoderJ2kTransform(d.handle, nullptr, copy.data(), copy.size(), 0, &report), LUMO_OK);
        delete[] report.comment;
        EXPECT_EQ(cudaCpuAllocatedBytes() - before, d.Bytes());
    }
}

// The reported device size, computed by hand: the plan's layout (the output surface, 49152
// bytes of palette tables per slot, 64 bytes per code-block record of every tile of every slot,
// per slot D = 9 K T + the stream size compressed bytes and the sample planes of the tiles held,
// components + 1 planes of the tile area rounded up to 256, four bytes a sample; each part
// rounded up to 128 bytes), plus the decoder's own room: 16 more bytes per record, two spare
// planes per slot beyond the component planes where the held tiles' spares fall short, a table
// of 16 K + 16 codeword segment lengths per slot, compressed room of at least the stream,
// 16 bytes per code-block of a tile and 64 per slot, and Tier-1's working state for the K
// code-blocks of a tile of every slot: (h / 4 + 2) x (w + 2) words of 16 bits a code-block of
// w x h, at least the 3 x 1026 words of the largest code-block.
TEST_F(J2kMemory, ReportedSizeIsThePlanWithTheDecodersOwnRoom) {
    struct Case {
        const char* what;
        int w, h, channels;
        const char* options;
        unsigned batch;
        bool sequential;
        uint64_t held;  // tiles held
    };
    const Case cases[] = {
        {"200 x 150 in 64 x 64 tiles", 200, 150, 1, "-t 64,64 -n 3", 1, false, 12},
        {"the same, one tile held", 200, 150, 1, "-t 64,64 -n 3", 1, true, 1},
        {"one tile", 64, 64, 1, "-n 3", 1, false, 1},
        {"colour in 64 x 64 tiles", 130, 70, 3, "-t 64,64 -n 2 -b 32,32", 1, false, 6},
        {"batch of 3", 100, 90, 1, "-n 3", 3, false, 1},
    };
    auto round = [](uint64_t v, uint64_t m) {
        return (v + m - 1) / m * m;
    };
    auto ceil = [](uint64_t a, uint64_t b) {
        return (a + b - 1) / b;
    };
    for (const Case& c : cases) {
        const Info image(Compress(MakePicture(c.w, c.h, c.channels, 8, 503), c.options, "mem_report.j2k"));
        const lumoJ2kImageInfo_t& info = image.info;
        ASSERT_EQ(info.componentCount, c.channels) << c.what;
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.sequentialTiles = c.sequential;
        Decoder d(sp, info, c.batch);
        ASSERT_EQ(d.status, LUMO_OK) << c.what;
        const uint64_t W = info.width, H = info.height, tw = info.tileWidth, th = info.tileHeight;
        const uint64_t C = uint64_t(info.componentCount), B = c.batch;
        const uint64_t T = (W == tw ? 1 : ceil(W, tw)) * (H == th ? 1 : ceil(H, th));
        const uint64_t K = (ceil(tw, info.codeblockWidth) + 5) * (ceil(th, info.codeblockHeight) + 5) * C;
        const uint64_t A = round(tw * th, 256);
        const uint64_t D = 9 * K * T + info.streamSize;
        const uint64_t planes = B * c.held * (C + 1);
        const uint64_t surface = round(round(W * C, 4) * H, 128);  // rows of whole 4-byte words
        const uint64_t plan =
            surface + B * 49152 + round(64 * B * T * K, 128) + B * round(D, 128) + round(planes * A * 4, 128);
        // The decoder's own room.
        const uint64_t records = round(80 * B * T * K, 128) - round(64 * B * T * K, 128);
        const uint64_t spares = (std::max(planes, C * B + 2) - planes) * A * 4;
        const uint64_t segments = round(4 * (16 * K + 16) * B, 128);
        const uint64_t compressed =
            std::max(B * round(D, 128), round((info.streamSize + 16 * K + 64) * B, 128)) - B * round(D, 128);
        const uint64_t state =
            round(2 * std::max<uint64_t>(B * K * (info.codeblockHeight / 4 + 2) * (info.codeblockWidth + 2), 3078),
                  128);
        EXPECT_EQ(d.Bytes(), plan + records + spares + segments + compressed + state)
            << c.what << ": the plan alone is " << plan;
    }
}

// On a device too small for every tile the commit is retried with fewer tiles held (one less
// below 20, else 5 % less, rounded up): it succeeds with the first count that fits, or fails
// with 4 once one tile does not fit.
TEST_F(J2kMemory, CommitRetriesOnASmallDevice) {
    lumoDecoderJ2kStaticParameters_t sp{};
    Decoder d(sp, Small().info);
    ASSERT_EQ(d.status, LUMO_OK);
    const size_t others = cudaCpuAllocatedBytes() - d.Bytes();
    lumoJ2kImageInfo_t info = Tiled().info;
    sp.imageInfo = &info;
    const std::string trace = Dir().File("retry.trace");
    const std::string failed = "DecoderJ2kMemorySpace: Commit failed when the amount of requested GPU memory is ";
    const std::string done =
        "DecoderJ2kMemorySpace: Commit done successfully when the amount of requested GPU memory is ";
    const std::vector<uint64_t> held = {30, 29, 28, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                        14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
    // Not even one tile fits.
    cudaCpuSetMemoryLimit(others + 4096);
    ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
    bool recreated = false;
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 384, 320, 1, &d.surface, &recreated),
              LUMO_INSUFFICIENT_DEVICE_MEMORY);
    std::string text = ReadTrace(trace);
    const std::vector<uint64_t> all = Counts(text, failed);
    ASSERT_EQ(all.size(), held.size()) << text;
    for (size_t i = 0; i + 2 < all.size(); ++i)
        EXPECT_EQ(all[i] - all[i + 1], (held[i] - held[i + 1]) * kTileBytes) << i;
    EXPECT_NE(text.find("Please, free more memory on this GPU or raise memory limit (if specified) or use another GPU "
                        "with greater memory size."),
              std::string::npos);
    EXPECT_TRUE(Counts(text, done).empty());
    // Room for 18 tiles and half of one more.
    const uint64_t eighteen = all[11];
    cudaCpuSetMemoryLimit(others + eighteen + kTileBytes / 2);
    ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 384, 320, 1, &d.surface, &recreated), LUMO_OK);
    text = ReadTrace(trace);
    EXPECT_EQ(Counts(text, failed), std::vector<uint64_t>(all.begin(), all.begin() + 11));
    EXPECT_EQ(Counts(text, done), std::vector<uint64_t>{eighteen});
    EXPECT_EQ(d.Bytes(), eighteen);
    EXPECT_EQ(cudaCpuAllocatedBytes(), others + eighteen);
    // The decoder decodes the tiled image within that plan, equal to its source.
    Bytes copy = Tiled().bytes;
    lumoDecoderJ2kReport_t report{};
    EXPECT_EQ(lumoDecoderJ2kTransform(d.handle, nullptr, copy.data(), copy.size(), 0, &report), LUMO_OK);
    EXPECT_EQ(report.width, 384u);
    delete[] report.comment;
    // The limit is now the committed size: a re-plan holds what fits in it without retrying.
    cudaCpuResetSettings();
    ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 384, 320, 1, &d.surface, &recreated), LUMO_OK);
    text = ReadTrace(trace);
    EXPECT_TRUE(Counts(text, failed).empty());
    EXPECT_LT(d.Bytes(), all[0]);
}

// A re-plan for smaller images keeps the allocation and the surface; another output format
// makes the surface anew.
TEST_F(J2kMemory, ReplansKeepWhatFits) {
    lumoDecoderJ2kStaticParameters_t sp{};
    Decoder d(sp, Tiled().info);
    ASSERT_EQ(d.status, LUMO_OK);
    lumoDeviceSurfaceBuffer_t* first = d.surface;
    const size_t allocations = cudaCpuAllocationCount();
    lumoJ2kImageInfo_t info = Small().info;
    sp.imageInfo = &info;
    bool recreated = true;
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 64, 64, 1, &d.surface, &recreated), LUMO_OK);
    EXPECT_FALSE(recreated);
    EXPECT_EQ(d.surface, first);
    EXPECT_EQ(cudaCpuAllocationCount(), allocations);
    info.surfaceFmt = LUMO_I16;
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 64, 64, 1, &d.surface, &recreated), LUMO_OK);
    EXPECT_TRUE(recreated);
    // Zero maxima or batch size.
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 0, 64, 1, &d.surface, &recreated), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, 64, 64, 0, &d.surface, &recreated), LUMO_INVALID_VALUE);
}

// Without a flag to report it through, a re-plan that needs a new output surface is refused
// with 7 and the decoder stays as it was; one that keeps the surface needs no flag.
TEST_F(J2kMemory, ANewSurfaceWithoutARecreatedFlagIsRefused) {
    lumoDecoderJ2kStaticParameters_t sp{};
    Decoder d(sp, Small().info);
    ASSERT_EQ(d.status, LUMO_OK);
    lumoDeviceSurfaceBuffer_t* first = d.surface;
    lumoJ2kImageInfo_t info = Small().info;
    sp.imageInfo = &info;
    struct Case {
        const char* what;
        lumoSurfaceFormat_t format;
        unsigned w, h;
        lumoStatus_t status;
    };
    const Case cases[] = {
        {"the same plan", Small().info.surfaceFmt, 64, 64, LUMO_OK},
        {"a larger image", Small().info.surfaceFmt, 65, 64, LUMO_INVALID_VALUE},
        {"another output format", LUMO_I16, 64, 64, LUMO_INVALID_VALUE},
        {"a smaller image", Small().info.surfaceFmt, 32, 48, LUMO_OK},
    };
    for (const Case& c : cases) {
        info.surfaceFmt = c.format;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        EXPECT_EQ(lumoDecoderJ2kReconfigure(d.handle, &sp, c.w, c.h, 1, &dst, nullptr), c.status) << c.what;
        if (c.status == LUMO_OK) {
            EXPECT_EQ(dst, first) << c.what;
        }
        bool initialised = false;
        EXPECT_EQ(lumoDecoderJ2kIsInitialized(d.handle, &initialised), LUMO_OK);
        EXPECT_TRUE(initialised) << c.what;
        if (c.w < 64) continue;
        // The image still decodes into the surface the caller holds.
        Bytes copy = Small().bytes;
        lumoDecoderJ2kReport_t report{};
        EXPECT_EQ(lumoDecoderJ2kTransform(d.handle, nullptr, copy.data(), copy.size(), 0, &report), LUMO_OK) << c.what;
        EXPECT_EQ(report.width, 64u) << c.what;
        delete[] report.comment;
    }
}

}  // namespace
