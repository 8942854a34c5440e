// j2k_decode_test.cpp - whole decodes through the library against the source pictures and
// against opj_decompress: lossless equality, 9/7 closeness, reduced resolutions, windows
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_cpu.h>

#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumo/lumoEncoderJ2k.h"
#include "lumo/lumoTrace.h"
#include "lumoSDK.h"

using namespace j2ktest;

namespace {

class J2kDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
        // Some cases code their streams with the project's own encoder.
        ASSERT_EQ(lumoEncoderJ2kLibraryInit(record), LUMO_OK);
    }
};

struct Decoded {
    lumoStatus_t status = LUMO_OK;
    lumoDecoderJ2kReport_t report{};
    Picture picture;
};

void FreeInfoArrays(lumoJ2kImageInfo_t& info) {
    delete[] info.components;
    delete[] info.comment;
}

// The surface's current picture of w x h through the export e of format fmt, as interleaved
// samples; the copy's status.
lumoStatus_t CopyOut(lumoExportToHostHandle_t e, lumoSurfaceFormat_t fmt, unsigned w, unsigned hgt, int bits,
                     Picture* p) {
    const int channels = fmt == LUMO_RGB8 || fmt == LUMO_BGR8 || fmt == LUMO_RGB12 || fmt == LUMO_RGB16 ? 3 : 1;
    const int bytes = fmt == LUMO_I8 || fmt == LUMO_RGB8 || fmt == LUMO_BGR8 ? 1 : 2;
    std::vector<unsigned char> raw(size_t(w) * hgt * channels * bytes);
    lumoExportParameters_t x{LUMO_CONVERT_NONE};
    const lumoStatus_t s = lumoExportToHostCopy(e, raw.data(), w, unsigned(w * channels * bytes), hgt, &x);
    if (s != LUMO_OK) return s;
    p->width = int(w);
    p->height = int(hgt);
    p->channels = channels;
    p->bits = bits;
    p->samples.resize(size_t(w) * hgt * channels);
    for (size_t i = 0; i < p->samples.size(); ++i)
        p->samples[i] = bytes == 1 ? raw[i] : uint32_t(raw[2 * i] | raw[2 * i + 1] << 8);
    return LUMO_OK;
}

// The surface's current picture (the report's size) as interleaved samples.
Picture ExportSurface(lumoDeviceSurfaceBuffer_t* surface, const lumoDecoderJ2kReport_t& report) {
    Picture p;
    lumoExportToHostHandle_t e = nullptr;
    lumoSurfaceFormat_t fmt;
    EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
    EXPECT_EQ(CopyOut(e, fmt, report.width, report.height, int(report.bitsPerChannel), &p), LUMO_OK);
    lumoExportToHostDestroy(e);
    return p;
}

// Decodes with a fresh decoder planned from the stream's own header information and exports the
// surface to the host; `reallocate` false holds the decoder to that plan.
Decoded Decode(const Bytes& b, const lumoDecoderJ2kDynamicParameters_t* dyn = nullptr, bool reallocate = true) {
    Decoded d;
    lumoJ2kImageInfo_t info;
    d.status = lumoDecoderJ2kPredecode(&info, b.data(), b.size());
    if (d.status != LUMO_OK) return d;
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = reallocate;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    d.status = lumoDecoderJ2kCreate(&h, &sp, info.width, info.height, 1, &surface);
    if (d.status == LUMO_OK) {
        Bytes copy = b;
        d.status = lumoDecoderJ2kTransform(h, const_cast<lumoDecoderJ2kDynamicParameters_t*>(dyn), copy.data(),
                                           copy.size(), 0, &d.report);
        if (d.status == LUMO_OK && d.report.width > 0 && d.report.height > 0)
            d.picture = ExportSurface(surface, d.report);
        delete[] d.report.comment;
        lumoDecoderJ2kDestroy(h);
    }
    FreeInfoArrays(info);
    return d;
}

// Decodes `count` copies of b as one batch on a fresh decoder planned from the stream's own
// header information (`reallocate` as for Decode); one entry per image in the order handed out,
// fewer when a call fails (the last entry then holds its status).
std::vector<Decoded> DecodeBatch(const Bytes& b, int count, bool reallocate) {
    std::vector<Decoded> out;
    lumoJ2kImageInfo_t info;
    Decoded d;
    d.status = lumoDecoderJ2kPredecode(&info, b.data(), b.size());
    if (d.status != LUMO_OK) return {d};
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = reallocate;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    d.status = lumoDecoderJ2kCreate(&h, &sp, info.width, info.height, unsigned(count), &surface);
    std::vector<Bytes> copies(size_t(count), b);
    for (Bytes& c : copies)
        if (d.status == LUMO_OK) d.status = lumoDecoderJ2kAddImageToBatch(h, nullptr, c.data(), c.size());
    if (d.status == LUMO_OK) d.status = lumoDecoderJ2kTransformBatch(h, &d.report);
    for (int i = 0; d.status == LUMO_OK && i < count; ++i) {
        if (i > 0) {
            int left = -1;
            d.status = lumoDecoderJ2kGetNextDecodedImage(h, &d.report, &left);
            if (d.status != LUMO_OK) break;
        }
        d.picture = ExportSurface(surface, d.report);
        delete[] d.report.comment;
        d.report.comment = nullptr;
        out.push_back(d);
    }
    if (d.status != LUMO_OK) {
        delete[] d.report.comment;
        out.push_back(d);
    }
    if (h != nullptr) lumoDecoderJ2kDestroy(h);
    FreeInfoArrays(info);
    return out;
}

// One decoder planned from a first stream and kept across decodes, its 8-bit RGB surface read
// back after each; `status()` tells whether the set-up succeeded.
class ReusedDecoder {
public:
    explicit ReusedDecoder(const Bytes& planFrom) {
        status_ = lumoDecoderJ2kPredecode(&info_, planFrom.data(), planFrom.size());
        if (status_ != LUMO_OK) return;
        predecoded_ = true;
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info_;
        sp.enableMemoryReallocation = true;
        lumoDeviceSurfaceBuffer_t* surface = nullptr;
        status_ = lumoDecoderJ2kCreate(&h_, &sp, info_.width, info_.height, 1, &surface);
        if (status_ != LUMO_OK) return;
        lumoSurfaceFormat_t fmt;
        status_ = lumoExportToHostCreate(&e_, &fmt, surface);
        if (status_ == LUMO_OK && fmt != LUMO_RGB8) status_ = LUMO_INVALID_FORMAT;
    }
    ~ReusedDecoder() {
        if (e_ != nullptr) lumoExportToHostDestroy(e_);
        if (h_ != nullptr) lumoDecoderJ2kDestroy(h_);
        if (predecoded_) FreeInfoArrays(info_);
    }
    ReusedDecoder(const ReusedDecoder&) = delete;
    ReusedDecoder& operator=(const ReusedDecoder&) = delete;
    lumoStatus_t status() const { return status_; }

    // Decodes a copy of b (the decoder may write into the bytes it is given); the picture when
    // *status is LUMO_OK.
    Picture Decode(Bytes b, lumoStatus_t* status) {
        Picture p;
        lumoDecoderJ2kReport_t report{};
        *status = lumoDecoderJ2kTransform(h_, nullptr, b.data(), b.size(), 0, &report);
        delete[] report.comment;
        if (*status != LUMO_OK) return p;
        std::vector<unsigned char> raw(size_t(report.width) * report.height * 3);
        lumoExportParameters_t x{LUMO_CONVERT_NONE};
        EXPECT_EQ(lumoExportToHostCopy(e_, raw.data(), report.width, report.width * 3, report.height, &x), LUMO_OK);
        p.width = int(report.width);
        p.height = int(report.height);
        p.channels = 3;
        p.bits = 8;
        p.samples.assign(raw.begin(), raw.end());
        return p;
    }

private:
    lumoJ2kImageInfo_t info_{};
    bool predecoded_ = false;
    lumoDecoderJ2kHandle_t h_ = nullptr;
    lumoExportToHostHandle_t e_ = nullptr;
    lumoStatus_t status_ = LUMO_OK;
};

// Largest absolute difference of two pictures of one shape (-1 when the shapes differ).
long MaxDiff(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
    long m = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) m = std::max(m, std::labs(long(a.samples[i]) - long(b.samples[i])));
    return m;
}

// A JP2 file of a one-component codestream of w x h samples whose palette (pclr's contents) maps
// it to three channels.
Bytes PaletteJp2(const Bytes& codestream, uint32_t w, uint32_t h, const Bytes& pclr) {
    Bytes cmap;
    for (uint8_t c = 0; c < 3; ++c) {
        Put16(cmap, 0);
        cmap.push_back(1);
        cmap.push_back(c);
    }
    Bytes header = ImageHeader(w, h, 1, 7);
    for (const Bytes& b : {ColourEnum(16), Box("pclr", pclr), Box("cmap", cmap)})
        header.insert(header.end(), b.begin(), b.end());
    Bytes out = Signature();
    for (const Bytes& b : {FileType("jp2 ", {"jp2 "}), Box("jp2h", header), Box("jp2c", codestream)})
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The w x h part of a picture at (x0, y0).
Picture Crop(const Picture& p, int x0, int y0, int w, int h) {
    Picture c = p;
    c.width = w;
    c.height = h;
    c.samples.clear();
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int k = 0; k < p.channels; ++k) c.samples.push_back(p.at(x, y, k));
    return c;
}

double Psnr(const Picture& a, const Picture& b, int bits) {
    double se = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = double(a.samples[i]) - double(b.samples[i]);
        se += d * d;
    }
    const double mse = se / double(a.samples.size());
    const double peak = double((1 << bits) - 1);
    return mse == 0 ? 99.0 : 10.0 * std::log10(peak * peak / mse);
}

TEST_F(J2kDecode, LosslessEqualsTheSource) {
    struct Case {
        int w, h, channels, bits;
        const char* options;
    };
    const Case cases[] = {
        {64, 48, 1, 8, "-n 3"},
        {257, 131, 3, 8, "-n 5 -p RPCL -c [64,64],[32,32]"},
        {200, 150, 3, 8, "-t 64,64 -TP R -r 20,10,1 -p PCRL"},
        {96, 64, 1, 12, "-SOP -EPH -b 16,16 -p CPRL"},
        {64, 64, 3, 16, "-n 4 -p RLCP"},
        // Termination on each pass: some 45 codeword segments per code-block, more than a
        // tile's plan of 16 per code-block holds.
        {128, 128, 1, 16, "-b 16,16 -M 4"},
        {7, 3, 1, 8, "-n 2"},
        {1, 1, 1, 8, "-n 1"},
        // Headers longer than 1000 bits a sample: read whole all the same.
        {1, 1, 1, 8,
         "-n 1 -C "
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, c.bits, uint32_t(90 + index));
        const Bytes b = Compress(src, c.options, "ll" + std::to_string(index++) + ".j2k");
        ASSERT_FALSE(b.empty()) << c.options;
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << c.options;
        EXPECT_EQ(MaxDiff(d.picture, src), 0) << c.options;
    }
}

// Through the GPU forms (the staged road, each stage in CUDA's model) every picture is the CPU
// road's byte for byte, and the source's where the coding is lossless: sizes of one pixel and
// odd ones, grey, colour with both component transforms and none, 12 and 16 bits, tiles, several
// levels, reduced resolutions, code-block styles, a window, 4:2:0 chroma and a palette. The last launch is the output stage's, a thread a
// pixel in blocks of 256.
TEST_F(J2kDecode, GpuFormsDecodeAsTheCpuRoad) {
    struct Case {
        int w, h, channels, bits;
        const char* options;
        uint32_t resolutionLevels;  // 0: all
        bool lossless;
    };
    const Case cases[] = {
        {1, 1, 1, 8, "-n 1", 0, true},
        {7, 3, 1, 8, "-n 2", 0, true},
        {257, 131, 3, 8, "-n 5 -p RPCL -c [64,64],[32,32]", 0, true},
        {200, 150, 3, 8, "-t 64,64 -TP R -r 20,10,1 -p PCRL", 0, true},
        {96, 64, 1, 12, "-SOP -EPH -b 16,16 -p CPRL", 0, true},
        {64, 64, 3, 16, "-n 4 -p RLCP", 0, true},
        {333, 217, 3, 8, "-I -r 20 -n 5", 0, false},
        {300, 200, 3, 8, "-t 128,96 -I -r 10", 0, false},
        {161, 97, 1, 8, "-I -q 40 -n 4 -d 3,5", 0, false},
        {150, 100, 3, 8, "-n 4 -t 64,64", 2, false},
        {151, 101, 3, 8, "-I -n 4", 3, false},
        {160, 120, 3, 8, "-mct 0 -n 3", 0, true},
        {1, 1, 3, 8, "-I -n 1", 0, false},
        // Code-block styles: raw passes, resets, terminations, causal stripes, segment symbols.
        {64, 64, 1, 8, "-n 4 -r 30,10,1 -M 1", 0, true},
        {64, 64, 1, 8, "-n 4 -r 30,10,1 -M 63", 0, true},
        {67, 45, 3, 8, "-I -r 12 -M 13", 0, false},
        // Offset images in small tiles: odd origins, components with no sample at a reduced resolution.
        {49, 20, 3, 8, "-d 15,3 -t 16,16 -n 3", 1, false},
        {33, 9, 3, 8, "-d 31,1 -t 32,4 -n 3 -mct 0", 2, false},
        {49, 20, 3, 8, "-I -d 15,3 -t 32,32 -n 2", 0, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, c.bits, uint32_t(300 + index));
        const Bytes b = Compress(src, c.options, "gpuforms" + std::to_string(index++) + ".j2k");
        ASSERT_FALSE(b.empty()) << c.options;
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.resolutionLevels = c.resolutionLevels;
        const Decoded cpu = Decode(b, &dyn);
        cudaCpuSetGpuForms(1);
        const Decoded gpu = Decode(b, &dyn);
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(cpu.status, LUMO_OK) << c.options;
        ASSERT_EQ(gpu.status, LUMO_OK) << c.options;
        EXPECT_FALSE(gpu.picture.samples.empty()) << c.options;
        EXPECT_EQ(gpu.picture.samples, cpu.picture.samples) << c.options;
        if (c.lossless && c.resolutionLevels == 0) {
            EXPECT_EQ(MaxDiff(gpu.picture, src), 0) << c.options;
        }
    }
    // A batch: one Tier-1 launch over the code-blocks of every image.
    const Picture batchSource = MakePicture(97, 61, 3, 8, 329);
    for (const char* options : {"-n 3", "-I -r 10 -n 4"}) {
        const Bytes b = Compress(batchSource, options, "gpuformsbatch.j2k");
        ASSERT_FALSE(b.empty()) << options;
        const std::vector<Decoded> cpu = DecodeBatch(b, 3, true);
        cudaCpuSetGpuForms(1);
        const std::vector<Decoded> gpu = DecodeBatch(b, 3, true);
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(cpu.size(), 3u) << options;
        ASSERT_EQ(gpu.size(), 3u) << options;
        for (size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(gpu[i].status, LUMO_OK) << options;
            EXPECT_EQ(gpu[i].picture.samples, cpu[i].picture.samples) << options << " image " << i;
        }
    }

    // Precincts smaller than the code-blocks: many more code-blocks than the plan made from the
    // header holds, decoded without growing the device memory (in several launches), alone and in
    // a batch.
    const Picture precinctSource = MakePicture(256, 192, 3, 8, 331);
    for (const char* options : {"-c [8,8],[16,16] -n 5", "-c [8,8],[16,16] -I -r 20 -n 5"}) {
        const Bytes b = Compress(precinctSource, options, "gpuformsprecinct.j2k");
        ASSERT_FALSE(b.empty()) << options;
        const Decoded cpu = Decode(b, nullptr, false);
        const std::vector<Decoded> cpuBatch = DecodeBatch(b, 2, false);
        cudaCpuSetGpuForms(1);
        const Decoded gpu = Decode(b, nullptr, false);
        const std::vector<Decoded> gpuBatch = DecodeBatch(b, 2, false);
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(cpu.status, LUMO_OK) << options;
        ASSERT_EQ(gpu.status, LUMO_OK) << options;
        EXPECT_EQ(gpu.picture.samples, cpu.picture.samples) << options;
        ASSERT_EQ(cpuBatch.size(), 2u) << options;
        ASSERT_EQ(gpuBatch.size(), 2u) << options;
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(gpuBatch[i].status, LUMO_OK) << options;
            EXPECT_EQ(gpuBatch[i].picture.samples, cpuBatch[i].picture.samples) << options << " image " << i;
        }
    }

    // A window of a tiled image: the output launches cover the window's part of each tile; the
    // last one is the last tile's.
    const Picture src = MakePicture(150, 100, 3, 8, 330);
    const Bytes b = Compress(src, "-n 4 -t 64,64", "gpuformswindow.j2k");
    ASSERT_FALSE(b.empty());
    lumoDecoderJ2kDynamicParameters_t dyn{};
    dyn.windowX0 = 10;
    dyn.windowY0 = 20;
    dyn.windowWidth = 120;
    dyn.windowHeight = 70;
    const Decoded cpu = Decode(b, &dyn);
    cudaCpuSetGpuForms(1);
    const Decoded gpu = Decode(b, &dyn);
    dim3 grid, block;
    size_t shared = 1;
    const void* kernel = nullptr;
    const cudaError_t read = cudaCpuLastKernelLaunch(&kernel, &grid, &block, &shared);
    cudaCpuSetGpuForms(0);
    ASSERT_EQ(gpu.status, LUMO_OK);
    EXPECT_EQ(gpu.picture.samples, cpu.picture.samples);
    EXPECT_EQ(MaxDiff(gpu.picture, Crop(src, 10, 20, 120, 70)), 0);
    ASSERT_EQ(read, cudaSuccess);
    // The last tile's part of the window: columns 128 to 130, rows 64 to 90, one block.
    EXPECT_EQ(block.x * block.y * block.z, 256u);
    EXPECT_EQ(grid.x, unsigned((2 * 26 + 255) / 256));
    EXPECT_EQ(grid.y * grid.z, 1u);
    EXPECT_EQ(shared, 0u);

    // 4:2:0 chroma (sYCC, the chroma planes spread over the full grid), reversible and not.
    const int cw = 65, chh = 47;
    Bytes raw;
    testsupport::Random rnd(331);
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? cw : (cw + 1) / 2, ph = c == 0 ? chh : (chh + 1) / 2;
        for (int i = 0; i < pw * ph; ++i)
            raw.push_back(uint8_t(c == 0 ? (i * 7) % 251 : 90 + c * 30 + rnd.Next() % 20));
    }
    WriteFile(Dir().File("gpuforms420.raw"), raw);
    for (const char* options : {"-n 3", "-I -n 3"}) {
        const std::string out = Dir().File("gpuforms420.j2k");
        ASSERT_EQ(j2ktest::Run("opj_compress -i " + Dir().File("gpuforms420.raw") + " -o " + out +
                               " -F 65,47,3,8,u@1x1:2x2:2x2 " + options),
                  0);
        const Bytes yuv = ReadFile(out);
        const Decoded onCpu = Decode(yuv);
        cudaCpuSetGpuForms(1);
        const Decoded onGpu = Decode(yuv);
        cudaCpuSetGpuForms(0);
        ASSERT_EQ(onCpu.status, LUMO_OK) << options;
        ASSERT_EQ(onGpu.status, LUMO_OK) << options;
        EXPECT_FALSE(onGpu.picture.samples.empty()) << options;
        EXPECT_EQ(onGpu.picture.samples, onCpu.picture.samples) << options;
    }

    // A grey codestream in a JP2 file with a palette of three columns: each pixel is its index's entry.
    const Picture indices = MakePicture(37, 29, 1, 8, 332);
    const Bytes codestream = Compress(indices, "-n 2", "gpuformsindex.j2k");
    ASSERT_FALSE(codestream.empty());
    Bytes pclr;
    Put16(pclr, 256);
    pclr.push_back(3);
    for (int c = 0; c < 3; ++c) pclr.push_back(7);
    auto entry = [](uint32_t i, int c) {
        return uint32_t(c == 0 ? i : c == 1 ? 255 - i : (i * 7) & 255);
    };
    for (uint32_t i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) pclr.push_back(uint8_t(entry(i, c)));
    const Bytes jp2 = PaletteJp2(codestream, 37, 29, pclr);
    const Decoded paletteCpu = Decode(jp2);
    cudaCpuSetGpuForms(1);
    const Decoded paletteGpu = Decode(jp2);
    cudaCpuSetGpuForms(0);
    ASSERT_EQ(paletteCpu.status, LUMO_OK);
    ASSERT_EQ(paletteGpu.status, LUMO_OK);
    EXPECT_EQ(paletteGpu.picture.samples, paletteCpu.picture.samples);
    ASSERT_EQ(paletteGpu.picture.channels, 3);
    ASSERT_EQ(paletteGpu.picture.width, 37);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 37; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(paletteGpu.picture.at(x, y, c), entry(indices.at(x, y, 0), c)) << x << "," << y << " " << c;
}

// The decoded bytes do not depend on how many workers share the work: tiled and untiled, odd
// sizes and origins, both wavelets, grey and colour.
TEST_F(J2kDecode, PicturesDoNotDependOnTheWorkerCount) {
    struct Case {
        int w, h, channels;
        const char* options;
    };
    const Case cases[] = {{333, 217, 3, "-n 5"},
                          {333, 217, 3, "-I -r 20 -n 5"},
                          {300, 200, 3, "-t 128,96 -I -r 10"},
                          {257, 131, 1, "-d 3,5 -n 4"},
                          {160, 120, 3, "-s 2,2 -I -r 8"}};
    const int previous = cudaCpuWorkerCount();
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, 8, uint32_t(140 + index));
        const Bytes b = Compress(src, c.options, "workers" + std::to_string(index++) + ".j2k");
        ASSERT_FALSE(b.empty()) << c.options;
        cudaCpuSetWorkerCount(1);
        const Decoded one = Decode(b);
        cudaCpuSetWorkerCount(5);
        const Decoded five = Decode(b);
        cudaCpuSetWorkerCount(previous);
        ASSERT_EQ(one.status, LUMO_OK) << c.options;
        ASSERT_EQ(five.status, LUMO_OK) << c.options;
        EXPECT_EQ(one.picture.samples, five.picture.samples) << c.options;
        EXPECT_FALSE(one.picture.samples.empty()) << c.options;
    }
}

TEST_F(J2kDecode, IrreversibleIsCloseToOpenJpeg) {
    const char* options[] = {"-I -r 20", "-I -q 40 -n 4"};
    int index = 0;
    for (const char* o : options) {
        const Picture src = MakePicture(128, 96, 3, 8, uint32_t(120 + index));
        const std::string name = "lossy" + std::to_string(index++) + ".j2k";
        const Bytes b = Compress(src, o, name);
        ASSERT_FALSE(b.empty());
        const Picture ref = Decompress(Dir().File(name), "", 3);
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << o;
        const long diff = MaxDiff(d.picture, ref);
        EXPECT_GE(diff, 0) << o;
        EXPECT_LE(diff, 2) << o;
        EXPECT_NEAR(Psnr(d.picture, src, 8), Psnr(ref, src, 8), 0.1) << o;
    }
}

}  // namespace

namespace {

TEST_F(J2kDecode, EveryCodeblockStyleIsLossless) {
    const Picture src = MakePicture(64, 64, 1, 8, 200);
    std::vector<int> styles;
    for (int m = 1; m <= 32; ++m) styles.push_back(m);
    styles.push_back(63);
    for (int m : styles) {
        const Bytes b = Compress(src, "-n 4 -r 30,10,1 -M " + std::to_string(m), "style.j2k");
        ASSERT_FALSE(b.empty()) << m;
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << "-M " << m;
        EXPECT_EQ(MaxDiff(d.picture, src), 0) << "-M " << m;
    }
}

TEST_F(J2kDecode, LosslessLayoutsEqualOpenJpegAndTheSource) {
    struct Case {
        int w, h, channels, bits;
        const char* options;
        bool equalsSource;
    };
    const Case cases[] = {
        {96, 64, 3, 8, "-POC T0=0,0,2,3,1,LRCP/T0=0,0,6,3,3,RPCL -n 5 -r 30,20,1", true},
        {130, 97, 3, 8, "-t 48,40 -TP L -r 20,10,1 -p LRCP -c [32,32],[16,16] -n 3", true},
        {130, 97, 1, 8, "-t 48,40 -TP C -p CPRL", true},
        {120, 90, 1, 8, "-d 10,20 -t 64,64 -T 0,0 -n 3", true},
        {120, 90, 3, 8, "-d 13,7 -t 50,40 -T 5,3 -p RPCL", false},
        {96, 64, 3, 8, "-SOP -EPH -r 10,5,1", true},
        {1100, 1030, 1, 8, "-n 11 -b 64,64", true},
        {96, 64, 1, 8, "-ROI c=0,U=10", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, c.bits, uint32_t(210 + index));
        const std::string name = "layout" + std::to_string(index++) + ".j2k";
        const Bytes b = Compress(src, c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        const Picture ref = Decompress(Dir().File(name), "", c.channels);
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << c.options;
        EXPECT_EQ(MaxDiff(d.picture, ref), 0) << c.options;
        if (c.equalsSource) {
            EXPECT_EQ(MaxDiff(d.picture, src), 0) << c.options;
        }
    }
}

TEST_F(J2kDecode, ReducedResolutionsAndWindowsEqualOpenJpeg) {
    const Picture src = MakePicture(150, 100, 3, 8, 230);
    const Bytes b = Compress(src, "-n 4 -p LRCP -r 30,10,1 -t 64,64", "reduce.j2k");
    ASSERT_FALSE(b.empty());
    for (uint32_t k = 1; k <= 4; ++k) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.resolutionLevels = k;
        const Decoded d = Decode(b, &dyn);
        ASSERT_EQ(d.status, LUMO_OK) << k;
        const Picture ref = Decompress(Dir().File("reduce.j2k"), "-r " + std::to_string(4 - k), 3);
        EXPECT_EQ(MaxDiff(d.picture, ref), 0) << "resolutionLevels " << k;
    }
    struct Window {
        int x0, y0, x1, y1;
    };
    for (const Window& w :
         {Window{0, 0, 150, 100}, Window{10, 20, 90, 80}, Window{63, 63, 66, 65}, Window{100, 0, 150, 30}}) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.windowX0 = w.x0;
        dyn.windowY0 = w.y0;
        dyn.windowWidth = w.x1 - w.x0;
        dyn.windowHeight = w.y1 - w.y0;
        const Decoded d = Decode(b, &dyn);
        ASSERT_EQ(d.status, LUMO_OK);
        const Picture ref = Decompress(Dir().File("reduce.j2k"),
                                       "-d " + std::to_string(w.x0) + "," + std::to_string(w.y0) + "," +
                                           std::to_string(w.x1) + "," + std::to_string(w.y1),
                                       3);
        EXPECT_EQ(MaxDiff(d.picture, ref), 0) << w.x0 << "," << w.y0;
    }
}

TEST_F(J2kDecode, SubsampledChromaDecodesAsSycc) {
    // A raw 4:2:0 picture: Y at full size, Cb and Cr halved.
    const int w = 64, h = 48;
    Bytes raw;
    testsupport::Random rnd(240);
    for (int c = 0; c < 3; ++c) {
        const int cw = c == 0 ? w : w / 2, ch = c == 0 ? h : h / 2;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) raw.push_back(uint8_t(c == 0 ? (x * 3 + y * 2) : 100 + c * 20 + (x + y) % 9));
    }
    WriteFile(Dir().File("yuv.raw"), raw);
    const std::string out = Dir().File("yuv.j2k");
    ASSERT_EQ(j2ktest::Run("opj_compress -i " + Dir().File("yuv.raw") + " -o " + out +
                           " -F 64,48,3,8,u@1x1:2x2:2x2 -n 3"),
              0);
    const Bytes b = ReadFile(out);
    const Picture ref = Decompress(out, "", 3);
    const Decoded d = Decode(b);
    ASSERT_EQ(d.status, LUMO_OK);
    EXPECT_GE(MaxDiff(d.picture, ref), 0);
    EXPECT_LE(MaxDiff(d.picture, ref), 1);
}

TEST_F(J2kDecode, TruncationKeepsQualityMonotoneAndTheBudget) {
    const Picture src = MakePicture(128, 128, 1, 8, 250);
    const Bytes b = Compress(src, "-n 4 -r 60,30,15,5,1", "trunc.j2k");
    ASSERT_FALSE(b.empty());
    double last = 0;
    for (uint32_t passes : {1u, 4u, 8u, 13u, 18u, 22u}) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.decodePasses = passes;
        const Decoded d = Decode(b, &dyn);
        ASSERT_EQ(d.status, LUMO_OK);
        const double q = Psnr(d.picture, src, 8);
        EXPECT_GE(q + 1e-9, last) << passes;
        last = q;
    }
    last = 0;
    for (uint64_t length :
         {uint64_t(b.size() / 10), uint64_t(b.size() / 4), uint64_t(b.size() / 2), uint64_t(b.size())}) {
        for (bool mode : {false, true}) {
            lumoDecoderJ2kDynamicParameters_t dyn{};
            dyn.truncationLength = length;
            dyn.truncationMode = mode;
            const Decoded d = Decode(b, &dyn);
            ASSERT_EQ(d.status, LUMO_OK) << length;
            EXPECT_LE(d.report.readBytes, length) << length << " mode " << mode;
            if (!mode) {
                const double q = Psnr(d.picture, src, 8);
                EXPECT_GE(q + 1e-9, last) << length;
                last = q;
            }
        }
    }
    lumoDecoderJ2kDynamicParameters_t both{};
    both.truncationLength = 1000;
    both.truncationRate = 2.0f;
    EXPECT_EQ(Decode(b, &both).status, LUMO_INTERNAL_ERROR);
    // Streams cut short still decode what they hold.
    for (double part : {0.1, 0.5, 0.9}) {
        Bytes cut(b.begin(), b.begin() + long(double(b.size()) * part));
        EXPECT_EQ(Decode(cut).status, LUMO_OK) << part;
    }
}

TEST_F(J2kDecode, StatusesOfRefusedCalls) {
    const Picture src = MakePicture(64, 48, 1, 8, 260);
    Bytes b = Compress(src, "-n 3", "status.j2k");
    ASSERT_FALSE(b.empty());
    lumoJ2kImageInfo_t info;
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, b.data(), b.size()), LUMO_OK);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoDecoderJ2kCreate(&h, &sp, 64, 48, 1, &surface), LUMO_OK);
    lumoDecoderJ2kReport_t report{};
    // A null parameter record decodes the whole image.
    ASSERT_EQ(lumoDecoderJ2kTransform(h, nullptr, b.data(), b.size(), 7, &report), LUMO_OK);
    EXPECT_EQ(report.width, 64u);
    EXPECT_EQ(report.readBytes, b.size());
    delete[] report.comment;
    // A main header the header decoder refuses.
    Bytes broken = b;
    broken[3] = 0x52;
    EXPECT_EQ(lumoDecoderJ2kTransform(h, nullptr, broken.data(), broken.size(), 0, &report), LUMO_INVALID_FORMAT);
    // A JP2 file without a codestream box.
    Bytes noBox = Cat({Signature(), FileType("jp2 ", {"jp2 "}), Box("jp2h", ImageHeader(64, 48, 1, 7))});
    EXPECT_EQ(lumoDecoderJ2kTransform(h, nullptr, noBox.data(), noBox.size(), 0, &report), LUMO_INTERNAL_ERROR);
    // Another component count than the header information announced.
    Bytes rgb = Compress(MakePicture(64, 48, 3, 8, 261), "-n 3", "status_rgb.j2k");
    lumoDecoderJ2kDynamicParameters_t gray{};
    EXPECT_EQ(lumoDecoderJ2kTransform(h, &gray, rgb.data(), rgb.size(), 0, &report), LUMO_INVALID_VALUE);
    // A bigger image without reallocation.
    Bytes big = Compress(MakePicture(200, 100, 1, 8, 262), "-n 3", "status_big.j2k");
    EXPECT_EQ(lumoDecoderJ2kTransform(h, nullptr, big.data(), big.size(), 0, &report), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    // The handle stays usable.
    EXPECT_EQ(lumoDecoderJ2kTransform(h, nullptr, b.data(), b.size(), 0, &report), LUMO_OK);
    delete[] report.comment;
    bool ready = false;
    EXPECT_EQ(lumoDecoderJ2kIsInitialized(h, &ready), LUMO_OK);
    EXPECT_TRUE(ready);
    size_t bytes = 0;
    EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(h, &bytes), LUMO_OK);
    EXPECT_GT(bytes, 0u);
    // Batches take the same image.
    EXPECT_EQ(lumoDecoderJ2kAddImageToBatch(h, nullptr, b.data(), b.size()), LUMO_OK);
    // A handle whose signature was overwritten.
    uint32_t saved;
    std::memcpy(&saved, h, 4);
    const uint32_t bad = 0;
    std::memcpy(h, &bad, 4);
    EXPECT_EQ(lumoDecoderJ2kTransform(h, nullptr, b.data(), b.size(), 0, &report), LUMO_INVALID_HANDLE);
    EXPECT_EQ(lumoDecoderJ2kDestroy(h), LUMO_INVALID_HANDLE);
    std::memcpy(h, &saved, 4);
    EXPECT_EQ(lumoDecoderJ2kDestroy(h), LUMO_OK);
    // A device too small for the plan.
    cudaCpuSetMemoryLimit(cudaCpuAllocatedBytes() + 1000);
    EXPECT_EQ(lumoDecoderJ2kCreate(&h, &sp, 64, 48, 1, &surface), LUMO_INSUFFICIENT_DEVICE_MEMORY);
    cudaCpuResetSettings();
    delete[] info.components;
    delete[] info.comment;
}

// Byte flips in the packet area: statuses, never a crash.
TEST_F(J2kDecode, MutatedPacketsGiveStatusesNeverCrashes) {
    const Picture src = MakePicture(96, 64, 3, 8, 270);
    const Bytes seeds[] = {Compress(src, "-n 4 -r 20,5 -SOP -EPH -t 48,32", "mut0.j2k"),
                           Compress(src, "-I -r 10 -M 63 -n 3", "mut1.j2k")};
    testsupport::Random rnd(99);
    for (const Bytes& seed : seeds) {
        ASSERT_FALSE(seed.empty());
        for (int i = 0; i < 500; ++i) {
            Bytes m = seed;
            const size_t at = 120 + rnd.Next() % (m.size() - 120);
            m[at] ^= uint8_t(1 + rnd.Next() % 255);
            const Decoded d = Decode(m);
            EXPECT_TRUE(d.status == LUMO_OK || d.status == LUMO_INTERNAL_ERROR || d.status == LUMO_INVALID_FORMAT)
                << d.status;
        }
    }
}

}  // namespace

namespace {

// A decoder planned for a tiny image grows its plan inside a bigger one; tiles written before
// the growth stay in the surface.
TEST_F(J2kDecode, PlanGrowsInsideAnImageWithoutLosingTiles) {
    const Bytes tiny = Compress(MakePicture(8, 8, 1, 8, 280), "-n 2", "tiny.j2k");
    const Picture src = MakePicture(200, 150, 1, 8, 281);
    const Bytes big = Compress(src, "-d 60,60 -t 64,64 -T 0,0 -n 3", "grow.j2k");
    ASSERT_FALSE(tiny.empty());
    ASSERT_FALSE(big.empty());
    lumoJ2kImageInfo_t info;
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, tiny.data(), tiny.size()), LUMO_OK);
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    ASSERT_EQ(lumoDecoderJ2kCreate(&h, &sp, 8, 8, 1, &surface), LUMO_OK);
    size_t before = 0, after = 0;
    lumoDecoderJ2kGetAllocatedGpuMemorySize(h, &before);
    lumoDecoderJ2kReport_t report{};
    Bytes copy = big;
    ASSERT_EQ(lumoDecoderJ2kTransform(h, nullptr, copy.data(), copy.size(), 0, &report), LUMO_OK);
    lumoDecoderJ2kGetAllocatedGpuMemorySize(h, &after);
    EXPECT_GT(after, before);
    lumoExportToHostHandle_t e = nullptr;
    lumoSurfaceFormat_t fmt;
    ASSERT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
    std::vector<unsigned char> pixels(size_t(200) * 150);
    lumoExportParameters_t p{LUMO_CONVERT_NONE};
    ASSERT_EQ(lumoExportToHostCopy(e, pixels.data(), 200, 200, 150, &p), LUMO_OK);
    lumoExportToHostDestroy(e);
    long worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i)
        worst = std::max(worst, std::labs(long(pixels[i]) - long(src.samples[i])));
    EXPECT_EQ(worst, 0);
    delete[] report.comment;
    lumoDecoderJ2kDestroy(h);
    delete[] info.components;
    delete[] info.comment;
}

}  // namespace

namespace {

// One decoder takes a run of streams of different layouts with a damaged one among them: every
// picture equals the source and what a fresh decoder gives, so nothing the decoder keeps from
// an earlier image leaks into a later one.
TEST_F(J2kDecode, AReusedDecoderDecodesEveryStreamAsAFreshOne) {
    const Picture src = MakePicture(130, 97, 3, 8, 300);
    const char* layouts[] = {"-n 5 -r 30,20,1 -p LRCP", "-t 48,40 -TP L -c [32,32],[16,16] -n 3",
                             "-SOP -EPH -p RPCL -b 16,16", "-n 2 -p CPRL", "-n 5 -r 30,20,1 -p LRCP"};
    std::vector<Bytes> streams;
    for (const char* options : layouts) {
        streams.push_back(Compress(src, options, "reuse" + std::to_string(streams.size()) + ".j2k"));
        ASSERT_FALSE(streams.back().empty()) << options;
    }
    ReusedDecoder decoder(streams[0]);
    ASSERT_EQ(decoder.status(), LUMO_OK);
    testsupport::Random rnd(7);
    for (size_t i = 0; i < streams.size(); ++i) {
        lumoStatus_t status = LUMO_OK;
        const Picture reused = decoder.Decode(streams[i], &status);
        ASSERT_EQ(status, LUMO_OK) << layouts[i];
        EXPECT_EQ(MaxDiff(reused, src), 0) << layouts[i];
        EXPECT_EQ(MaxDiff(reused, Decode(streams[i]).picture), 0) << layouts[i];
        // Damaged packet data between two images: a status, and the next image is whole.
        Bytes damaged = streams[i];
        for (int k = 0; k < 4; ++k) damaged[120 + rnd.Next() % (damaged.size() - 120)] ^= 0x5A;
        (void)decoder.Decode(damaged, &status);
        EXPECT_TRUE(status == LUMO_OK || status == LUMO_INTERNAL_ERROR || status == LUMO_INVALID_FORMAT) << status;
    }
}

}  // namespace

namespace {

// What a code-block leaves alone (it has no bytes, or the stream ends before any packet names
// it) decodes as zero, not as what the decoder's previous image left in its sample planes: after
// a busy picture, a flat one (its detail blocks carry nothing) and a stream cut short decode on
// the same decoder as on a fresh one, for both wavelets.
TEST_F(J2kDecode, BlocksWithoutBytesKeepNothingOfTheImageBefore) {
    const Picture busy = MakePicture(130, 97, 3, 8, 310);
    Picture flat = busy;
    std::fill(flat.samples.begin(), flat.samples.end(), 77u);
    const Picture other = MakePicture(130, 97, 3, 8, 311);
    struct Case {
        const char* options;
        bool cut;  // the second stream is the other picture's, cut at 40 %
        bool exact;
    };
    const Case cases[] = {{"-n 4", false, true},
                          {"-n 4", true, false},
                          {"-n 4 -I -r 20", false, false},
                          {"-n 4 -I -r 20", true, false}};
    int index = 0;
    for (const Case& c : cases) {
        const Bytes first = Compress(busy, c.options, "stale" + std::to_string(index) + "a.j2k");
        Bytes second = Compress(c.cut ? other : flat, c.options, "stale" + std::to_string(index) + "b.j2k");
        ++index;
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        if (c.cut) second.resize(second.size() * 4 / 10);
        ReusedDecoder decoder(first);
        ASSERT_EQ(decoder.status(), LUMO_OK);
        lumoStatus_t status = LUMO_OK;
        (void)decoder.Decode(first, &status);
        ASSERT_EQ(status, LUMO_OK) << c.options;
        const Picture reused = decoder.Decode(second, &status);
        ASSERT_EQ(status, LUMO_OK) << c.options;
        const Decoded fresh = Decode(second);
        ASSERT_EQ(fresh.status, LUMO_OK);
        EXPECT_EQ(MaxDiff(reused, fresh.picture), 0) << c.options << (c.cut ? " cut" : " flat");
        if (c.exact) {
            EXPECT_EQ(MaxDiff(reused, flat), 0) << c.options;
        }
    }
}

}  // namespace

namespace {

// Precincts smaller than the code-blocks cut them down (a band's code-blocks are no larger than
// its precincts, halved above the lowest resolution), so such a stream holds many more and
// smaller code-blocks than its main header's code-block size tells. A decoder planned from the
// stream's own header information, and not allowed to grow its device memory, decodes every one
// as opj_decompress does, alone and in a batch: bit for bit on the 5/3 path (and equal to the
// source), within 2 on the 9/7 one.
TEST_F(J2kDecode, PrecinctsSmallerThanTheCodeblocksEqualOpenJpeg) {
    struct Case {
        int w, h, channels;
        const char* options;
        bool lossless;
    };
    const Case cases[] = {
        {256, 192, 3, "-c [8,8],[16,16]", true},
        {256, 192, 3, "-c [8,8],[16,16] -I -r 20", false},
        {301, 203, 1, "-c [16,16] -n 4 -p RPCL", true},
        {301, 203, 3, "-c [16,16] -n 4 -p PCRL -I -r 20", false},
        {333, 217, 3, "-c [32,32],[64,64] -b 64,64 -p RPCL", true},
        {333, 217, 1, "-c [8,8] -b 16,16 -n 3 -p PCRL", true},
        {333, 217, 3, "-c [8,8] -b 16,16 -n 3 -I -r 20", false},
        {600, 400, 3, "-c [8,8],[16,16] -t 256,256 -p RPCL", true},
        {600, 400, 1, "-c [16,16] -t 256,256 -n 3 -p PCRL -I -r 20", false},
        {1025, 769, 1, "-c [8,8],[16,16] -n 6 -p PCRL", true},
        {7, 5, 1, "-c [8,8] -n 2", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, 8, uint32_t(320 + index));
        const std::string name = "precinct" + std::to_string(index++) + ".j2k";
        const Bytes b = Compress(src, c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        const Picture ref = Decompress(Dir().File(name), "", c.channels);
        const Decoded d = Decode(b, nullptr, false);
        EXPECT_EQ(d.status, LUMO_OK) << c.options;
        if (d.status != LUMO_OK) continue;
        const long diff = MaxDiff(d.picture, ref);
        EXPECT_GE(diff, 0) << c.options;
        EXPECT_LE(diff, c.lossless ? 0 : 2) << c.options;
        if (c.lossless) {
            EXPECT_EQ(MaxDiff(d.picture, src), 0) << c.options;
        }
        // Batches take untiled images: each of two gives the single picture.
        if (std::string(c.options).find("-t ") == std::string::npos) {
            const std::vector<Decoded> batch = DecodeBatch(b, 2, false);
            ASSERT_EQ(batch.size(), 2u) << c.options;
            for (const Decoded& one : batch) {
                EXPECT_EQ(one.status, LUMO_OK) << c.options;
                EXPECT_EQ(MaxDiff(one.picture, d.picture), 0) << c.options << " (batch)";
            }
        }
    }
}

// opj_compress halves a single precinct size for each lower resolution, so 16 x 16 over five
// levels (or 8 x 8 over four) reaches a zero exponent above resolution 0, which no stream may
// carry: opj_decompress refuses such a stream, and so does the decoder, with a status.
TEST_F(J2kDecode, AZeroPrecinctExponentAboveTheLowestResolutionIsRefused) {
    const Picture src = MakePicture(301, 203, 3, 8, 340);
    int index = 0;
    for (const char* options : {"-c [16,16]", "-c [8,8] -b 16,16 -n 5 -I -r 20"}) {
        const std::string name = "zeroprecinct" + std::to_string(index++) + ".j2k";
        const Bytes b = Compress(src, options, name);
        ASSERT_FALSE(b.empty()) << options;
        EXPECT_NE(j2ktest::Run("opj_decompress -i " + Dir().File(name) + " -o " + Dir().File(name) + ".pgm"), 0)
            << options;
        for (bool reallocate : {false, true}) {
            const Decoded d = Decode(b, nullptr, reallocate);
            EXPECT_EQ(d.status, LUMO_INTERNAL_ERROR) << options;
        }
    }
}

}  // namespace

namespace {

// A damaged 94-byte stream: a 49 x 64 picture at x offset 15 in 16 x 16 tiles, so its first tile
// column is one sample wide on the reference grid and has none once a level is dropped.
const unsigned char kOneColumnTileStream[] = {0xff, 0x4f, 0xff, 0x51, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
                                              0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01,
                                              0x07, 0x01, 0x01, 0xff, 0x52, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x01, 0x01,
                                              0x02, 0x04, 0x04, 0x1f, 0x00, 0xff, 0x5c, 0x00, 0x0a, 0x40, 0x40, 0x48,
                                              0x48, 0x50, 0x48, 0x48, 0x30, 0xff, 0x90, 0x00, 0x0a, 0x00, 0x00, 0x58,
                                              0xa2, 0x14, 0xc7, 0x5d, 0x58, 0x55, 0x56, 0x8d, 0x09, 0x0e};

// Components with no sample in a tile at a reduced resolution (narrow edge tiles at odd offsets,
// subsampled chroma of tiny tiles) are read as empty planes, never outside them: every
// resolution decodes (or a damaged stream gets a status), and where opj_decompress decodes the
// same stream the picture is its picture. Run under the sanitizers, this is the check that no
// plane is read out of its bounds.
TEST_F(J2kDecode, ComponentsVanishingAtAReducedResolutionStayInsideTheirPlanes) {
    const Bytes damaged(std::begin(kOneColumnTileStream), std::end(kOneColumnTileStream));
    for (uint32_t k = 0; k <= 4; ++k) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.resolutionLevels = k;
        const Decoded d = Decode(damaged, &dyn);
        EXPECT_TRUE(d.status == LUMO_OK || d.status == LUMO_INTERNAL_ERROR) << k << ": " << d.status;
    }
    struct Case {
        int w, h, channels;
        const char* options;
        int resolutions;
    };
    const Case cases[] = {
        {49, 20, 1, "-d 15,0 -t 16,16 -n 3", 3},
        {49, 20, 3, "-d 15,3 -t 16,16 -n 3", 3},
        {21, 19, 1, "-d 5,7 -T 3,5 -t 3,3 -n 2", 2},
        {33, 9, 3, "-d 31,1 -t 32,4 -n 3 -mct 0", 3},
        {5, 3, 1, "-d 3,3 -n 3", 3},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "vanish" + std::to_string(index) + ".j2k";
        const Bytes b = Compress(MakePicture(c.w, c.h, c.channels, 8, uint32_t(350 + index++)), c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        for (int k = 1; k <= c.resolutions; ++k) {
            lumoDecoderJ2kDynamicParameters_t dyn{};
            dyn.resolutionLevels = uint32_t(k);
            const Decoded d = Decode(b, &dyn);
            ASSERT_EQ(d.status, LUMO_OK) << c.options << " resolutionLevels " << k;
            const Picture ref = Decompress(Dir().File(name), "-r " + std::to_string(c.resolutions - k), c.channels);
            EXPECT_EQ(MaxDiff(d.picture, ref), 0) << c.options << " resolutionLevels " << k;
        }
    }
    // 4:2:0 chroma of 4 x 4 tiles at an odd offset: the chroma of the first tile column has no
    // sample at any resolution.
    Bytes raw;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < (c == 0 ? 9 * 7 : 5 * 4); ++i) raw.push_back(uint8_t(i * 7 + c * 50));
    WriteFile(Dir().File("vanish.raw"), raw);
    const std::string out = Dir().File("vanish420.j2k");
    ASSERT_EQ(j2ktest::Run("opj_compress -i " + Dir().File("vanish.raw") + " -o " + out +
                           " -F 9,7,3,8,u@1x1:2x2:2x2 -d 3,1 -t 4,4 -n 2"),
              0);
    const Bytes sub = ReadFile(out);
    for (uint32_t k = 1; k <= 3; ++k) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.resolutionLevels = k;
        const Decoded d = Decode(sub, &dyn);
        EXPECT_EQ(d.status, LUMO_OK) << k;
    }
}

// A reduced resolution of an image at an odd offset is ceil(x1 / 2^r) - ceil(x0 / 2^r) samples
// wide (and so high), as opj_decompress -r makes it: the same size, and the same pixels (within
// 2 on the 9/7 path); so is a window of it, its corners taken to the reduced grid the same way,
// with or without an offset.
TEST_F(J2kDecode, ReducedResolutionsOfAnOffsetImageEqualOpenJpeg) {
    struct Case {
        int w, h, channels;
        const char* options;
        int ox, oy;  // the offset the options give
        long tolerance;
    };
    const Case cases[] = {
        {75, 50, 1, "-d 7,3 -n 4", 7, 3, 0}, {75, 50, 3, "-d 7,3 -n 4 -I", 7, 3, 2},
        {76, 51, 3, "-d 1,1 -n 4", 1, 1, 0}, {64, 33, 1, "-d 5,6 -n 4 -t 32,16 -T 3,2", 5, 6, 0},
        {75, 50, 1, "-n 4", 0, 0, 0},
    };
    struct Window {
        int x0, y0, x1, y1;  // from the image's origin; 0 x 0 for none
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "offset" + std::to_string(index) + ".j2k";
        const Bytes b = Compress(MakePicture(c.w, c.h, c.channels, 8, uint32_t(360 + index++)), c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        for (int r = 1; r <= 3; ++r)
            for (const Window& w :
                 {Window{0, 0, 0, 0}, Window{10, 20, 40, 31}, Window{11, 21, 40, 32}, Window{13, 7, 20, 30}}) {
                lumoDecoderJ2kDynamicParameters_t dyn{};
                dyn.resolutionLevels = uint32_t(4 - r);
                std::string options = "-r " + std::to_string(r);
                if (w.x1 > 0) {
                    dyn.windowX0 = uint32_t(c.ox + w.x0);
                    dyn.windowY0 = uint32_t(c.oy + w.y0);
                    dyn.windowWidth = uint32_t(w.x1 - w.x0);
                    dyn.windowHeight = uint32_t(w.y1 - w.y0);
                    options += " -d " + std::to_string(c.ox + w.x0) + "," + std::to_string(c.oy + w.y0) + "," +
                               std::to_string(c.ox + w.x1) + "," + std::to_string(c.oy + w.y1);
                }
                const Decoded d = Decode(b, &dyn);
                ASSERT_EQ(d.status, LUMO_OK) << c.options << " " << options;
                const Picture ref = Decompress(Dir().File(name), options, c.channels);
                ASSERT_GT(ref.width, 0) << c.options << " " << options;
                EXPECT_EQ(d.report.width, unsigned(ref.width)) << c.options << " " << options;
                EXPECT_EQ(d.report.height, unsigned(ref.height)) << c.options << " " << options;
                const long diff = MaxDiff(d.picture, ref);
                EXPECT_GE(diff, 0) << c.options << " " << options;
                EXPECT_LE(diff, c.tolerance) << c.options << " " << options;
            }
    }
}

}  // namespace

namespace {

// The tile-parts of a codestream: where each starts (its SOT marker), where its packets start
// (behind SOD) and where it ends.
struct TilePart {
    size_t start, body, end;
};
std::vector<TilePart> TileParts(const Bytes& b) {
    std::vector<TilePart> parts;
    auto segment = [&](size_t at) {
        return 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
    };
    size_t at = 2;
    while (at + 4 <= b.size() && !(b[at] == 0xFF && b[at + 1] == 0x90)) at += segment(at);
    while (at + 12 <= b.size() && b[at] == 0xFF && b[at + 1] == 0x90) {
        const size_t psot = size_t(b[at + 6]) << 24 | size_t(b[at + 7]) << 16 | size_t(b[at + 8]) << 8 | b[at + 9];
        if (psot == 0) break;
        size_t body = at + segment(at);
        while (body + 4 <= b.size() && !(b[body] == 0xFF && b[body + 1] == 0x93)) body += segment(body);
        parts.push_back({at, body + 2, at + psot});
        at += psot;
    }
    return parts;
}

// A stream with one tile-part per layer, truncated at every length from its main header to its
// end, by position (truncationMode) and by byte count: from the first length that decodes (at
// the latest the first tile-part whole) every longer one decodes, and a length that holds k
// whole layers gives opj_decompress's picture of k layers (by position: the k-th tile-part's
// end). The stream is small: every length is decoded.
TEST_F(J2kDecode, TruncationInsideTilePartsByLayerKeepsTheLayersBefore) {
    const Picture src = MakePicture(64, 48, 1, 8, 370);
    const Bytes b = Compress(src, "-r 100,80,60,40,30,20,10,1 -TP L", "tplayers.j2k");
    ASSERT_FALSE(b.empty());
    const std::vector<TilePart> parts = TileParts(b);
    ASSERT_EQ(parts.size(), 8u);
    std::vector<Picture> layers;
    for (size_t k = 1; k <= parts.size(); ++k)
        layers.push_back(Decompress(Dir().File("tplayers.j2k"), "-l " + std::to_string(k), 1));
    for (bool byPosition : {true, false}) {
        // The length holding k whole layers, for k = 1 .. 8.
        std::vector<size_t> whole;
        size_t headers = parts[0].start + 2, bodies = 0;
        for (const TilePart& p : parts) headers += p.body - p.start;
        for (const TilePart& p : parts) {
            bodies += p.end - p.body;
            whole.push_back(byPosition ? p.end : headers + bodies);
        }
        bool decodes = false;
        for (size_t length = parts[0].start; length <= b.size(); ++length) {
            lumoDecoderJ2kDynamicParameters_t dyn{};
            dyn.truncationLength = length;
            dyn.truncationMode = byPosition;
            const Decoded d = Decode(b, &dyn);
            if (!decodes && d.status != LUMO_OK && length < parts[0].end + 2) continue;
            decodes = true;
            ASSERT_EQ(d.status, LUMO_OK) << "truncationLength " << length
                                         << (byPosition ? " by position" : " by count");
            // By count, a contribution exactly as large as what is left of the budget is dropped
            // and passes without bytes of the next layer are kept, so only the whole stream's
            // count is compared.
            for (size_t k = 0; k < whole.size(); ++k)
                if (length == whole[k] && (byPosition || k + 1 == whole.size())) {
                    EXPECT_EQ(MaxDiff(d.picture, layers[k]), 0) << "truncationLength " << length << ", layers " << k + 1
                                                                << (byPosition ? " by position" : " by count");
                }
        }
    }
    lumoDecoderJ2kDynamicParameters_t rate{};
    rate.truncationRate = 0.03f;
    EXPECT_EQ(Decode(b, &rate).status, LUMO_OK);
}

}  // namespace

namespace {

// FFmpeg's own JPEG 2000 encoder writes JP2 files whose image header box gives another depth
// (9 bits) than the codestream's SIZ segment (8 bits): the codestream's depth governs, in the
// header information and in the pictures, which equal opj_decompress's (within 1 on FFmpeg's
// default 9/7 path, exactly on its 5/3 one).
TEST_F(J2kDecode, ImageHeaderBoxDepthYieldsToTheCodestreams) {
    struct Case {
        int channels;
        const char* options;
        long tolerance;
    };
    int index = 0;
    for (const Case& c : {Case{3, "", 1}, Case{1, "", 1}, Case{3, "-pred dwt53", 0}, Case{1, "-pred dwt53", 0}}) {
        const int channels = c.channels;
        const Picture src = MakePicture(64, 48, channels, 8, uint32_t(380 + index));
        const std::string in = Dir().File("ffsrc" + std::to_string(index) + (channels == 1 ? ".pgm" : ".ppm"));
        const std::string out = Dir().File("ffmpeg" + std::to_string(index++) + ".jp2");
        WritePnm(in, src);
        ASSERT_EQ(j2ktest::Run("ffmpeg -nostdin -y -i " + in + " -c:v jpeg2000 " + c.options + " " + out), 0);
        const Bytes b = ReadFile(out);
        ASSERT_FALSE(b.empty());
        lumoJ2kImageInfo_t info;
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, b.data(), b.size()), LUMO_OK);
        EXPECT_EQ(info.surfaceFmt, channels == 1 ? LUMO_I8 : LUMO_RGB8);
        for (int c = 0; c < info.componentCount; ++c) EXPECT_EQ(info.components[c].bitDepth, 8);
        FreeInfoArrays(info);
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK);
        EXPECT_EQ(d.report.bitsPerChannel, 8u);
        const Picture ref = Decompress(out, "", channels);
        const long diff = MaxDiff(d.picture, ref);
        EXPECT_GE(diff, 0) << channels << " " << c.options;
        EXPECT_LE(diff, c.tolerance) << channels << " " << c.options;
    }
}

}  // namespace

namespace {

// Decodes `images` with one decoder planned from planFrom's header information: one Transform
// when `batch` is false (of the first image), else one batch of them all, the same dynamic
// parameters for each. One entry per image handed out; fewer when a call fails (the last entry
// then holds its status).
std::vector<Decoded> DecodeWithPlanOf(const Bytes& planFrom, const std::vector<Bytes>& images,
                                      const lumoDecoderJ2kDynamicParameters_t& dyn, bool batch) {
    std::vector<Decoded> out;
    lumoJ2kImageInfo_t info;
    Decoded d;
    d.status = lumoDecoderJ2kPredecode(&info, planFrom.data(), planFrom.size());
    if (d.status != LUMO_OK) return {d};
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    const size_t count = batch ? images.size() : 1;
    d.status = lumoDecoderJ2kCreate(&h, &sp, info.width, info.height, unsigned(count), &surface);
    std::vector<Bytes> copies(images.begin(), images.begin() + long(count));
    auto* params = const_cast<lumoDecoderJ2kDynamicParameters_t*>(&dyn);
    if (d.status == LUMO_OK && !batch)
        d.status = lumoDecoderJ2kTransform(h, params, copies[0].data(), copies[0].size(), 0, &d.report);
    if (batch) {
        for (Bytes& c : copies)
            if (d.status == LUMO_OK) d.status = lumoDecoderJ2kAddImageToBatch(h, params, c.data(), c.size());
        if (d.status == LUMO_OK) d.status = lumoDecoderJ2kTransformBatch(h, &d.report);
    }
    for (size_t i = 0; d.status == LUMO_OK && i < count; ++i) {
        if (i > 0) {
            int left = -1;
            d.status = lumoDecoderJ2kGetNextDecodedImage(h, &d.report, &left);
            if (d.status != LUMO_OK) break;
        }
        if (d.report.width > 0 && d.report.height > 0) d.picture = ExportSurface(surface, d.report);
        delete[] d.report.comment;
        d.report.comment = nullptr;
        out.push_back(d);
    }
    if (d.status != LUMO_OK) {
        delete[] d.report.comment;
        out.push_back(d);
    }
    if (h != nullptr) lumoDecoderJ2kDestroy(h);
    FreeInfoArrays(info);
    return out;
}

// A JP2 file whose image header box gives a width or a height of 0 (one byte changed in a sound
// file): the codestream's size holds, nothing is sized from the zero. Its header information
// gives the codestream's size; decoded by a decoder planned from the sound file, at every
// resolution, alone and in a batch beside the sound file, it gives opj_decompress's picture of
// the sound file.
TEST_F(J2kDecode, AZeroImageHeaderSizeYieldsToTheCodestreams) {
    const int width = 96, height = 64, resolutions = 4;
    const Picture src = MakePicture(width, height, 1, 8, 960);
    // So few bytes per sample that, by that measure alone, the header's empty picture would look
    // the likelier one.
    const Bytes intact = Compress(src, "-n 4 -r 200", "zero_ihdr.jp2");
    ASSERT_FALSE(intact.empty());
    const Bytes ihdr = {'i', 'h', 'd', 'r'};
    const auto at = std::search(intact.begin(), intact.end(), ihdr.begin(), ihdr.end());
    ASSERT_NE(at, intact.end());
    const size_t heightAt = size_t(at - intact.begin()) + 4, widthAt = heightAt + 4;
    ASSERT_EQ(intact[heightAt + 3], height);
    ASSERT_EQ(intact[widthAt + 3], width);
    struct Case {
        const char* what;
        bool zeroWidth, zeroHeight;
    };
    for (const Case& c : {Case{"width 0", true, false}, Case{"height 0", false, true}, Case{"both 0", true, true}}) {
        Bytes damaged = intact;
        if (c.zeroWidth) damaged[widthAt + 3] = 0;
        if (c.zeroHeight) damaged[heightAt + 3] = 0;
        lumoJ2kImageInfo_t info;
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, damaged.data(), damaged.size()), LUMO_OK) << c.what;
        EXPECT_EQ(info.width, unsigned(width)) << c.what;
        EXPECT_EQ(info.height, unsigned(height)) << c.what;
        FreeInfoArrays(info);
        // 0 and more than the stream has decode the full resolution.
        for (uint32_t k : {0u, 1u, 2u, 4u, 7u}) {
            const int reduce = k == 0 || k > uint32_t(resolutions) ? 0 : resolutions - int(k);
            const Picture ref = Decompress(Dir().File("zero_ihdr.jp2"), "-r " + std::to_string(reduce), 1);
            ASSERT_GT(ref.width, 0);
            const std::string what = std::string(c.what) + ", resolutionLevels " + std::to_string(k);
            lumoDecoderJ2kDynamicParameters_t dyn{};
            dyn.resolutionLevels = k;
            const std::vector<Decoded> alone = DecodeWithPlanOf(intact, {damaged}, dyn, false);
            ASSERT_EQ(alone.size(), 1u) << what;
            ASSERT_EQ(alone[0].status, LUMO_OK) << what;
            EXPECT_EQ(MaxDiff(alone[0].picture, ref), 0) << what;
            const std::vector<Decoded> batch = DecodeWithPlanOf(intact, {damaged, intact}, dyn, true);
            ASSERT_EQ(batch.size(), 2u) << what << " (batch)";
            for (const Decoded& one : batch) EXPECT_EQ(MaxDiff(one.picture, ref), 0) << what << " (batch)";
        }
    }
}

}  // namespace

namespace {

// Signed components decode to opj_decompress's samples plus half the range (the level shift of
// every component), 8 and 16 bits, one and three components, both wavelets.
TEST_F(J2kDecode, SignedComponentsEqualOpenJpeg) {
    struct Case {
        int channels, bits;
        const char* options;
        long tolerance;
    };
    const Case cases[] = {{1, 16, "-n 4", 0},          {1, 8, "-n 3", 0},      {3, 8, "-n 3", 0},
                          {3, 16, "-n 3 -t 32,32", 0}, {1, 16, "-I -r 10", 2}, {3, 8, "-I -r 5", 2}};
    int index = 0;
    for (const Case& c : cases) {
        const int w = 64, h = 48;
        Bytes raw;
        testsupport::Random rnd(uint32_t(390 + index));
        for (int k = 0; k < c.channels; ++k)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Smooth, reaching both ends of the signed range, with some noise.
                    const double v = std::sin(x * 0.11 + k) * std::cos(y * 0.07) * 0.97 + (rnd.Uniform() - 0.5) * 0.03;
                    const long s = std::lround(v * double((1 << (c.bits - 1)) - 1));
                    if (c.bits > 8) raw.push_back(uint8_t(uint16_t(s) >> 8));
                    raw.push_back(uint8_t(s));
                }
        const std::string in = Dir().File("signed" + std::to_string(index) + ".raw");
        const std::string out = Dir().File("signed" + std::to_string(index++) + ".j2k");
        WriteFile(in, raw);
        ASSERT_EQ(j2ktest::Run("opj_compress -i " + in + " -o " + out + " -F 64,48," + std::to_string(c.channels) +
                               "," + std::to_string(c.bits) + ",s " + c.options),
                  0);
        const Bytes b = ReadFile(out);
        lumoJ2kImageInfo_t info;
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, b.data(), b.size()), LUMO_OK) << c.options;
        EXPECT_EQ(info.components[0].bitDepth, c.bits);
        FreeInfoArrays(info);
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << c.bits << " bits, " << c.options;
        // opj_decompress's raw output: the signed samples, planar, 16-bit ones little-endian.
        const std::string refRaw = out + ".ref.raw";
        ASSERT_EQ(j2ktest::Run("opj_decompress -i " + out + " -o " + refRaw), 0);
        const Bytes samples = ReadFile(refRaw);
        const size_t bytes = c.bits > 8 ? 2 : 1, n = size_t(w) * h;
        ASSERT_EQ(samples.size(), n * c.channels * bytes);
        Picture ref;
        ref.width = w;
        ref.height = h;
        ref.channels = c.channels;
        ref.bits = c.bits;
        ref.samples.resize(n * c.channels);
        for (int k = 0; k < c.channels; ++k)
            for (size_t i = 0; i < n; ++i) {
                const size_t at = (size_t(k) * n + i) * bytes;
                const int v =
                    bytes == 2 ? int(int16_t(uint16_t(samples[at] | samples[at + 1] << 8))) : int(int8_t(samples[at]));
                ref.samples[i * c.channels + k] = uint32_t(v + (1 << (c.bits - 1)));
            }
        const long diff = MaxDiff(d.picture, ref);
        EXPECT_GE(diff, 0) << c.bits << " bits, " << c.options;
        EXPECT_LE(diff, c.tolerance) << c.bits << " bits, " << c.options;
    }
}

// Components of 17 to 38 bits (a sign bit counted) are reported by the header information, with
// the surface format 0; decoding them gives a status, never a crash. 39 bits are refused.
TEST_F(J2kDecode, DeepComponentsAreReported) {
    Bytes raw(64 * 48 * 2);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 13);
    WriteFile(Dir().File("deep.raw"), raw);
    ASSERT_EQ(j2ktest::Run("opj_compress -i " + Dir().File("deep.raw") + " -o " + Dir().File("deep.j2k") +
                           " -F 64,48,1,16,u"),
              0);
    const Bytes b = ReadFile(Dir().File("deep.j2k"));
    ASSERT_GT(b.size(), 43u);
    ASSERT_EQ(b[42], 15);  // the first component's Ssiz: 16 bits, unsigned
    struct Case {
        uint8_t ssiz;
        int depth;
        lumoStatus_t status;
    };
    for (const Case& c : {Case{16, 17, LUMO_OK}, Case{19, 20, LUMO_OK}, Case{37, 38, LUMO_OK},
                          Case{0x80 | 36, 37, LUMO_OK}, Case{0x80 | 37, 38, LUMO_INVALID_FORMAT}}) {
        Bytes deep = b;
        deep[42] = c.ssiz;
        lumoJ2kImageInfo_t info;
        ASSERT_EQ(lumoDecoderJ2kPredecode(&info, deep.data(), deep.size()), c.status) << int(c.ssiz);
        if (c.status != LUMO_OK) continue;
        EXPECT_EQ(info.components[0].bitDepth, c.depth);
        EXPECT_EQ(int(info.surfaceFmt), 0);
        FreeInfoArrays(info);
        const Decoded d = Decode(deep);
        EXPECT_TRUE(d.status == LUMO_OK || d.status == LUMO_INTERNAL_ERROR || d.status == LUMO_UNSUPPORTED_SURFACE)
            << int(c.ssiz) << ": " << d.status;
    }
}

}  // namespace

namespace {

// The report counts every code-block of the bands decoded, with bytes or without: a flat picture
// (whose detail blocks carry nothing) counts as many as a busy one, by the bands' sizes; a batch
// of two counts both images.
TEST_F(J2kDecode, EveryCodeblockOfTheDecodedBandsIsCounted) {
    Picture flat = MakePicture(128, 128, 1, 8, 400);
    std::fill(flat.samples.begin(), flat.samples.end(), 90u);
    const Picture busy = MakePicture(128, 128, 1, 8, 401);
    struct Case {
        const char* options;
        uint32_t resolutionLevels;
        uint32_t count;  // 32 x 32 blocks of the bands kept (128 halves exactly)
    };
    // -n 1: the 128 x 128 band, 16 blocks; -n 3: LL 32 x 32 (1), three of 32 x 32 (3), three of
    // 64 x 64 (12); -n 6: LL 4 x 4 and five levels of three bands, 4 blocks each in the finest
    // (12) and 1 in the others (12); two of three resolutions: 1 + 3.
    const Case cases[] = {{"-n 1", 0, 16}, {"-n 3", 0, 16}, {"-n 6", 0, 25}, {"-n 3", 2, 4}};
    int index = 0;
    for (const Case& c : cases) {
        for (const Picture* p : {static_cast<const Picture*>(&flat), &busy}) {
            const std::string options = std::string("-b 32,32 ") + c.options;
            const Bytes b = Compress(*p, options, "count" + std::to_string(index++) + ".j2k");
            ASSERT_FALSE(b.empty());
            lumoDecoderJ2kDynamicParameters_t dyn{};
            dyn.resolutionLevels = c.resolutionLevels;
            const Decoded d = Decode(b, &dyn);
            ASSERT_EQ(d.status, LUMO_OK) << options;
            EXPECT_EQ(d.report.codeblockCount, c.count) << options << (p == &flat ? " flat" : " busy");
            if (c.resolutionLevels == 0) {
                const std::vector<Decoded> batch = DecodeBatch(b, 2, true);
                ASSERT_FALSE(batch.empty());
                EXPECT_EQ(batch[0].report.codeblockCount, 2 * c.count) << options << " (batch)";
            }
        }
    }
}

}  // namespace

namespace {

// Streams whose components have different decomposition level counts under derived
// quantisation, which opj_compress does not write: each component is compressed alone by
// opj_compress (9/7, its own level count, one layer, one precinct per resolution), and the
// pieces are put together as one tile in component-first order (CPRL), where a component's
// packets are exactly those of its own stream. The first component's coding style is the
// default, the others with another level count get their own (COC); each component's steps
// become derived ones (QCD, QCC) from its own stream's.
struct LoneStream {
    std::map<int, Bytes> segments;  // main header marker segment bodies (behind the length)
    Bytes packets;  // the tile's packets
};

LoneStream SplitLoneStream(const Bytes& b) {
    LoneStream s;
    size_t at = 2;
    auto length = [&](size_t p) {
        return size_t(b[p + 2]) << 8 | b[p + 3];
    };
    while (at + 4 <= b.size() && !(b[at] == 0xFF && b[at + 1] == 0x90)) {
        const int marker = b[at] << 8 | b[at + 1];
        s.segments[marker] = Bytes(b.begin() + long(at + 4), b.begin() + long(at + 2 + length(at)));
        at += 2 + length(at);
    }
    if (at + 12 > b.size()) return s;
    const size_t psot = size_t(b[at + 6]) << 24 | size_t(b[at + 7]) << 16 | size_t(b[at + 8]) << 8 | b[at + 9];
    size_t body = at + 2 + length(at);
    while (body + 4 <= b.size() && !(b[body] == 0xFF && b[body + 1] == 0x93)) body += 2 + length(body);
    const size_t end = std::min(at + psot, b.size());
    if (body + 2 <= end) s.packets.assign(b.begin() + long(body + 2), b.begin() + long(end));
    if (s.packets.size() >= 2 && s.packets[s.packets.size() - 2] == 0xFF && s.packets.back() == 0xD9)
        s.packets.resize(s.packets.size() - 2);
    return s;
}

// Sqcd and the one exponent / mantissa of derived steps standing in for a stream's expounded
// ones (levels decompositions). Every band's derived exponent (e0 - levels + n_b, n_b the
// band's level) is made at least its expounded one: the packet headers count the missing
// bit-planes from the top, so a band whose exponent grows by d has its indices read 2^d times
// larger and its step 2^d times smaller, the same values but for the mantissa, and no coded
// bit-plane falls outside the band.
Bytes DerivedSteps(const Bytes& qcd, int levels) {
    if (qcd.size() != size_t(1 + 2 * (3 * levels + 1)) || (qcd[0] & 0x1F) != 2) return Bytes();
    int e0 = 0;
    for (int k = 0; k <= 3 * levels; ++k) {
        const int exponent = qcd[size_t(1 + 2 * k)] >> 3;
        const int r = k == 0 ? 0 : 1 + (k - 1) / 3;  // the band's resolution; n_b = levels - r + 1
        e0 = std::max(e0, k == 0 ? exponent : exponent + r - 1);
    }
    const int mantissa = (qcd[1] & 7) << 8 | qcd[2];
    return Bytes{uint8_t((qcd[0] & 0xE0) | 1), uint8_t(e0 << 3 | mantissa >> 8), uint8_t(mantissa & 0xFF)};
}

Bytes Segment(int marker, const Bytes& body) {
    Bytes out{uint8_t(marker >> 8), uint8_t(marker & 0xFF)};
    Put16(out, uint32_t(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// One tile of the lone streams' components in their order (empty when a piece is not as
// expected).
Bytes AssembleComponents(const std::vector<Bytes>& lone) {
    std::vector<LoneStream> parts;
    for (const Bytes& b : lone) {
        parts.push_back(SplitLoneStream(b));
        const LoneStream& p = parts.back();
        if (!p.segments.count(0xFF51) || !p.segments.count(0xFF52) || !p.segments.count(0xFF5C) || p.packets.empty())
            return Bytes();
        if (p.segments.at(0xFF51).size() != 39 || p.segments.at(0xFF52).size() < 10) return Bytes();
    }
    auto levels = [&](size_t c) {
        return int(parts[c].segments.at(0xFF52)[5]);
    };
    // SIZ: the first stream's grid and tiling, then every stream's Ssiz, XRsiz, YRsiz.
    Bytes siz(parts[0].segments.at(0xFF51).begin(), parts[0].segments.at(0xFF51).begin() + 34);
    Put16(siz, uint32_t(parts.size()));
    for (const LoneStream& p : parts) {
        const Bytes& own = p.segments.at(0xFF51);
        siz.insert(siz.end(), own.begin() + 36, own.end());
    }
    Bytes cod = parts[0].segments.at(0xFF52);
    cod[1] = 4;  // CPRL
    cod[4] = 0;  // no component transform
    Bytes out = Cat({Bytes{0xFF, 0x4F}, Segment(0xFF51, siz), Segment(0xFF52, cod)});
    const Bytes qcd = DerivedSteps(parts[0].segments.at(0xFF5C), levels(0));
    if (qcd.empty()) return Bytes();
    out = Cat({out, Segment(0xFF5C, qcd)});
    Bytes packets;
    for (size_t c = 0; c < parts.size(); ++c) {
        if (c > 0) {
            const Bytes& own = parts[c].segments.at(0xFF52);
            if (levels(c) != levels(0)) {
                // Scoc, then SPcoc as the stream's own SPcod (levels onwards).
                Bytes coc{uint8_t(c), uint8_t(own[0] & 1)};
                coc.insert(coc.end(), own.begin() + 5, own.end());
                out = Cat({out, Segment(0xFF53, coc)});
            }
            Bytes qcc{uint8_t(c)};
            const Bytes steps = DerivedSteps(parts[c].segments.at(0xFF5C), levels(c));
            if (steps.empty()) return Bytes();
            qcc.insert(qcc.end(), steps.begin(), steps.end());
            out = Cat({out, Segment(0xFF5D, qcc)});
        }
        packets = Cat({packets, parts[c].packets});
    }
    Bytes sot{0xFF, 0x90};
    Put16(sot, 10);
    Put16(sot, 0);  // Isot
    Put32(sot, uint32_t(12 + 2 + packets.size()));  // Psot
    sot.push_back(0);  // TPsot
    sot.push_back(1);  // TNsot
    return Cat({out, sot, Bytes{0xFF, 0x93}, packets, Bytes{0xFF, 0xD9}});
}

// The grey picture of one channel of an interleaved picture.
Picture Channel(const Picture& p, int c) {
    Picture g;
    g.width = p.width;
    g.height = p.height;
    g.bits = p.bits;
    g.samples.resize(size_t(p.width) * p.height);
    for (size_t i = 0; i < g.samples.size(); ++i) g.samples[i] = p.samples[i * size_t(p.channels) + size_t(c)];
    return g;
}

// Derived steps follow each tile-component's own decomposition levels (e_b = e0 - N_L + n_b): a
// component with fewer levels than another is dequantised as opj_decompress does, and as the
// component alone in a stream of its own is; a step taken from the largest level count would
// scale it by 2 per level of difference.
TEST_F(J2kDecode, DerivedStepsFollowEachComponentsOwnLevels) {
    const std::vector<int> cases[] = {{4, 4, 2}, {2, 5, 3}, {1, 3, 3}};  // resolutions per component
    int index = 0;
    for (const std::vector<int>& resolutions : cases) {
        const std::string what = std::to_string(resolutions[0]) + "," + std::to_string(resolutions[1]) + "," +
                                 std::to_string(resolutions[2]) + " resolutions";
        const Picture src = MakePicture(96, 80, 3, 8, uint32_t(940 + index));
        std::vector<Bytes> lone;
        for (int c = 0; c < 3; ++c) {
            const std::string name = "levels" + std::to_string(index) + "_" + std::to_string(c) + ".j2k";
            lone.push_back(Compress(Channel(src, c), "-I -r 8 -n " + std::to_string(resolutions[size_t(c)]), name));
            ASSERT_FALSE(lone.back().empty()) << what;
        }
        const Bytes b = AssembleComponents(lone);
        ASSERT_FALSE(b.empty()) << what;
        const std::string name = "levels" + std::to_string(index++) + ".j2k";
        WriteFile(Dir().File(name), b);
        const Picture ref = Decompress(Dir().File(name), "", 3);
        ASSERT_EQ(ref.channels, 3) << what;
        // The stream is a sound one: opj_decompress gives each component close to its source, as
        // the component alone in a stream of its own with the same derived steps.
        for (int c = 0; c < 3; ++c) {
            const std::string alone = "levels_alone" + std::to_string(c) + ".j2k";
            WriteFile(Dir().File(alone), AssembleComponents({lone[size_t(c)]}));
            EXPECT_EQ(MaxDiff(Channel(ref, c), Decompress(Dir().File(alone), "", 1)), 0) << what << " component " << c;
            EXPECT_GT(Psnr(Channel(ref, c), Channel(src, c), 8), 25.0) << what << " component " << c;
        }
        const Decoded d = Decode(b);
        ASSERT_EQ(d.status, LUMO_OK) << what;
        ASSERT_EQ(d.picture.channels, 3) << what;
        for (int c = 0; c < 3; ++c) {
            const long diff = MaxDiff(Channel(d.picture, c), Channel(ref, c));
            EXPECT_GE(diff, 0) << what << " component " << c;
            EXPECT_LE(diff, 2) << what << " component " << c;
        }
        // A batch gathers its code-blocks through the same steps.
        const std::vector<Decoded> batch = DecodeBatch(b, 2, true);
        ASSERT_EQ(batch.size(), 2u) << what;
        for (const Decoded& one : batch) EXPECT_EQ(MaxDiff(one.picture, d.picture), 0) << what;
    }
}

}  // namespace

namespace {

// The position of the SOP marker segment numbered n, searched from the first SOD marker (inside
// a tile-part body the byte after 0xFF stays below 0x90, so no packet data looks like one).
size_t SopOf(const Bytes& b, unsigned n) {
    size_t i = 0;
    while (i + 1 < b.size() && !(b[i] == 0xFF && b[i + 1] == 0x93)) ++i;
    for (; i + 6 <= b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0x91 && b[i + 2] == 0 && b[i + 3] == 4 &&
            unsigned((b[i + 4] << 8) | b[i + 5]) == unsigned(n))
            return i;
    return std::string::npos;
}

std::string TraceOf(const std::string& path) {
    lumoTraceClose();
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// b with `bytes` inserted at `at`, inside the tile-part `part`, whose Psot grows by them.
Bytes InsertInTilePart(const Bytes& b, const TilePart& part, size_t at, const Bytes& bytes) {
    Bytes out(b.begin(), b.begin() + long(at));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), b.begin() + long(at), b.end());
    const uint64_t psot = part.end - part.start + bytes.size();
    for (int k = 0; k < 4; ++k) out[part.start + 6 + size_t(k)] = uint8_t(psot >> (24 - 8 * k));
    return out;
}

// A packet the reader refuses (its SOP marker segment, its header bits, its EPH marker) ends the
// tile's reading: a single picture is decoded from the packets before it, as opj_decompress
// decodes the intact stream's layers before the damaged packet's (every packet here lies in its
// own layer's run: LRCP, one precinct per resolution), with the refusal in the trace; damage in
// the first packet leaves nothing to decode, which is the mid-grey of an unsigned image; a tile
// after the damaged one decodes whole. A batch does not absorb the refusal: status 14.
TEST_F(J2kDecode, ARefusedPacketEndsTheTileAndKeepsThePacketsBefore) {
    enum Damage { kSopSequence, kSopLength, kEphMissing, kLblock, kPasses, kZeroBitplanes, kNinthLayer };
    struct Case {
        const char* what;
        int w, h, channels;
        const char* options;
        int layers, resolutions;  // -n counts resolutions
        bool nothingBefore;  // the damage is in packet 0 (else in the first of the last layer)
        Damage damage;
        const char* message;
    };
    const Case cases[] = {
        {"SOP out of sequence", 64, 48, 1, "-n 2 -r 20,5,1 -SOP -EPH", 3, 2, false, kSopSequence,
         "PacketDecoder: corrupted bitstream: SOP marker out of sequence"},
        {"SOP length", 64, 48, 3, "-n 2 -r 30,10,1 -SOP -EPH", 3, 2, false, kSopLength,
         "PacketDecoder: corrupted bitstream: Corrupted SOP marker length"},
        {"EPH missing", 64, 48, 1, "-n 2 -r 20,5,1 -SOP -EPH", 3, 2, false, kEphMissing,
         "PacketDecoder: corrupted bitstream: expected EPH marker"},
        {"Lblock past 32 bits", 64, 48, 1, "-n 2 -r 20,5,1 -SOP", 3, 2, false, kLblock,
         "PacketDecoder: corrupted bitstream: Lblock exceeds 32 bits"},
        {"Lblock past 32 bits, colour", 64, 48, 3, "-n 3 -r 40,12,4,1 -SOP", 4, 3, false, kLblock,
         "PacketDecoder: corrupted bitstream: Lblock exceeds 32 bits"},
        {"more passes than bit-planes", 64, 48, 1, "-n 2 -r 20,5,1 -SOP", 3, 2, false, kPasses,
         "PacketDecoder: corrupted bitstream: more coding passes than the band's bit-planes allow"},
        {"more zero bit-planes than the band", 64, 48, 3, "-n 2 -r 20,5,1 -SOP", 3, 2, true, kZeroBitplanes,
         "PacketDecoder: corrupted bitstream: more zero bit-planes than the band has"},
        {"first of two tiles", 64, 48, 1, "-n 2 -r 20,5,1 -SOP -t 32,48", 3, 2, false, kLblock,
         "PacketDecoder: corrupted bitstream: Lblock exceeds 32 bits"},
        // More layers than the reader takes (eight empty ones put before a lossless one): the
        // first inclusion, in the ninth, is refused.
        {"first data in a ninth layer", 64, 48, 1, "-n 2", 1, 2, true, kNinthLayer,
         "No more than 8 quality layers are allowed\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const Picture src = MakePicture(c.w, c.h, c.channels, 8, uint32_t(960 + index));
        const std::string name = "refused" + std::to_string(index++) + ".j2k";
        const Bytes intact = Compress(src, c.options, name);
        ASSERT_FALSE(intact.empty()) << c.what;
        const bool tiled = std::string(c.options).find("-t ") != std::string::npos;
        Bytes damaged = intact;
        if (c.damage == kNinthLayer) {
            // COD's layer count (after Scod and the progression order) becomes 9; the body starts
            // with the eight empty layers' packets, one zero byte each.
            size_t cod = 0;
            while (cod + 8 < damaged.size() && !(damaged[cod] == 0xFF && damaged[cod + 1] == 0x52)) ++cod;
            ASSERT_EQ(damaged[cod + 7], 1) << c.what;
            damaged[cod + 7] = 9;
            const std::vector<TilePart> parts = TileParts(damaged);
            ASSERT_EQ(parts.size(), 1u) << c.what;
            damaged = InsertInTilePart(damaged, parts[0], parts[0].body,
                                       Bytes(size_t(8 * c.resolutions * c.channels), uint8_t(0)));
        } else {
            // The damaged packet: the first of the first tile's last layer (or its packet 0).
            const unsigned packet = c.nothingBefore ? 0u : unsigned((c.layers - 1) * c.resolutions * c.channels);
            const size_t sop = SopOf(intact, packet);
            ASSERT_NE(sop, std::string::npos) << c.what;
            const size_t header = sop + 6;
            auto put = [&](std::initializer_list<uint8_t> bytes) {
                size_t at = header;
                for (uint8_t v : bytes) damaged[at++] = v;
            };
            switch (c.damage) {
                case kSopSequence:
                    damaged[sop + 5] ^= 0x40;
                    break;
                case kSopLength:
                    damaged[sop + 3] = 5;
                    break;
                case kEphMissing: {
                    size_t eph = header;
                    while (eph + 1 < damaged.size() && !(damaged[eph] == 0xFF && damaged[eph + 1] == 0x92)) ++eph;
                    ASSERT_LT(eph + 1, damaged.size()) << c.what;
                    damaged[eph + 1] = 0x00;
                    break;
                }
                case kLblock:
                    // Not empty, included (as in the layers before), one pass, then Lblock
                    // increments without end (a byte after 0xFF gives seven bits).
                    put({0xDF, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F});
                    break;
                case kPasses:
                    // Not empty, included, then the longest pass count codeword: 164 passes.
                    put({0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F});
                    break;
                case kZeroBitplanes:
                    // Not empty, included now, then zero bit-planes without end.
                    put({0xC0, 0x00, 0x00, 0x00, 0x00});
                    break;
                case kNinthLayer:
                    break;
            }
        }
        // What the packets before the damage hold.
        Picture expected;
        if (c.nothingBefore) {
            expected = src;
            std::fill(expected.samples.begin(), expected.samples.end(), 128u);
        } else {
            expected = Decompress(Dir().File(name), "-l " + std::to_string(c.layers - 1), c.channels);
            ASSERT_EQ(expected.width, c.w) << c.what;
            ASSERT_GT(MaxDiff(expected, src), 0) << c.what << ": the last layer must matter";
            if (tiled) {
                // The second tile is read whole: lossless.
                for (int y = 0; y < c.h; ++y)
                    for (int x = 32; x < c.w; ++x)
                        for (int k = 0; k < c.channels; ++k)
                            expected.samples[(size_t(y) * c.w + x) * c.channels + k] = src.at(x, y, k);
            }
        }
        const std::string trace = Dir().File(name + ".trace");
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        const Decoded d = Decode(damaged);
        const std::string text = TraceOf(trace);
        ASSERT_EQ(d.status, LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(d.picture, expected), 0) << c.what;
        EXPECT_NE(text.find(std::string("Tier2: SetTile() aborted due to exception:\n") + c.message + "\n"),
                  std::string::npos)
            << c.what << "\n"
            << text;
        // The intact stream is whole; the batch refuses the damaged one.
        EXPECT_EQ(MaxDiff(Decode(intact).picture, src), 0) << c.what;
        if (!tiled) {
            const std::vector<Decoded> batch = DecodeBatch(damaged, 1, true);
            ASSERT_FALSE(batch.empty()) << c.what;
            EXPECT_EQ(batch.back().status, LUMO_INTERNAL_ERROR) << c.what;
        }
    }
}

// b with `bytes` inserted before its first tile-part (the end of its main header).
Bytes InsertInMainHeader(const Bytes& b, const Bytes& bytes) {
    const size_t at = TileParts(b).front().start;
    Bytes out(b.begin(), b.begin() + long(at));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), b.begin() + long(at), b.end());
    return out;
}

// Packet headers packed into the headers (an empty PPM marker segment in the main header, or an
// empty PPT one in a tile-part header) are not read. Such a stream is valid, only beyond this
// decoder: the tile is refused before it is laid out, so a single picture fails with the format
// error's status, its trace showing the refusal and then the failed call's message, as a batch
// fails; never a picture with the tile left empty and a status of success.
TEST_F(J2kDecode, ATileWithPackedPacketHeadersIsRefused) {
    const Picture src = MakePicture(64, 48, 1, 8, 980);
    int index = 0;
    for (const char* options : {"-n 3", "-n 3 -t 32,48"}) {
        const std::string name = "packed" + std::to_string(index++) + ".j2k";
        const Bytes intact = Compress(src, options, name);
        ASSERT_FALSE(intact.empty()) << options;
        const bool tiled = std::string(options).find("-t ") != std::string::npos;
        const std::vector<TilePart> parts = TileParts(intact);
        ASSERT_EQ(parts.size(), tiled ? 2u : 1u) << options;
        for (const char* where : {"PPT", "PPM"}) {
            const std::string what = std::string(options) + ", " + where;
            // PPT: the last tile-part (of the last tile) gets the segment before its SOD marker.
            const Bytes packed =
                std::string(where) == "PPT"
                    ? InsertInTilePart(intact, parts.back(), parts.back().body - 2, {0xFF, 0x61, 0x00, 0x03, 0x00})
                    : InsertInMainHeader(intact, {0xFF, 0x60, 0x00, 0x03, 0x00});
            const std::string trace = Dir().File(name + where + ".trace");
            ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
            const Decoded d = Decode(packed);
            const std::string text = TraceOf(trace);
            EXPECT_EQ(d.status, LUMO_INTERNAL_ERROR) << what;
            EXPECT_NE(text.find("Tier2: SetTile() aborted due to exception:\nPacketDecoder: MemoryStream is not used\n"
                                "PacketDecoder: MemoryStream is not used\n"),
                      std::string::npos)
                << what << "\n"
                << text;
            if (!tiled) {
                const std::vector<Decoded> batch = DecodeBatch(packed, 1, true);
                ASSERT_FALSE(batch.empty()) << what;
                EXPECT_EQ(batch.back().status, LUMO_INTERNAL_ERROR) << what;
            }
        }
    }
}

// A decoder planned from a stream's own header information, with room for `batch` pictures and
// free to grow unless `reallocate` is false; `status` tells whether the set-up succeeded.
struct PlannedDecoder {
    lumoJ2kImageInfo_t info{};
    lumoDecoderJ2kHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoStatus_t status = LUMO_OK;
    bool predecoded = false;
    PlannedDecoder(const Bytes& planFrom, unsigned batch, bool reallocate = true) {
        status = lumoDecoderJ2kPredecode(&info, planFrom.data(), planFrom.size());
        if (status != LUMO_OK) return;
        predecoded = true;
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = reallocate;
        status = lumoDecoderJ2kCreate(&handle, &sp, info.width, info.height, batch, &surface);
    }
    ~PlannedDecoder() {
        if (handle != nullptr) lumoDecoderJ2kDestroy(handle);
        if (predecoded) FreeInfoArrays(info);
    }
    PlannedDecoder(const PlannedDecoder&) = delete;
    PlannedDecoder& operator=(const PlannedDecoder&) = delete;
};

// PPT segments whose tile-part comes twice (a tile-part header repeated, or a tile index changed
// into another tile's) do not match the header's counts: a format error, status 14 with its
// message in the trace, in single decodes and batches alike.
TEST_F(J2kDecode, PptSegmentsOfATilePartThatComesTwiceAreAFormatError) {
    const Picture src = MakePicture(64, 48, 1, 8, 985);
    const Bytes intact = Compress(src, "-n 3 -t 32,48", "pptagain.j2k");
    ASSERT_FALSE(intact.empty());
    // Both tile-parts get a PPT segment (the later one first, so that the earlier one's place holds).
    const Bytes ppt{0xFF, 0x61, 0x00, 0x04, 0x00, 0x00};
    std::vector<TilePart> parts = TileParts(intact);
    ASSERT_EQ(parts.size(), 2u);
    Bytes withPpt = InsertInTilePart(intact, parts[1], parts[1].body - 2, ppt);
    withPpt = InsertInTilePart(withPpt, parts[0], parts[0].body - 2, ppt);
    parts = TileParts(withPpt);
    ASSERT_EQ(parts.size(), 2u);
    // The first tile-part again right after itself; the second tile-part's Isot made 0.
    Bytes repeated(withPpt.begin(), withPpt.begin() + long(parts[0].end));
    repeated.insert(repeated.end(), withPpt.begin() + long(parts[0].start), withPpt.end());
    Bytes changed = withPpt;
    changed[parts[1].start + 5] = 0;
    const std::string message =
        "PPT marker segment of tile-part 0 of tile 0 found in a second header of that tile-part\n";
    for (const auto& c :
         {std::make_pair("repeated tile-part", repeated), std::make_pair("changed tile index", changed)}) {
        const std::string trace = Dir().File(std::string("pptagain ") + c.first + ".trace");
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        const Decoded d = Decode(c.second);
        const std::string text = TraceOf(trace);
        EXPECT_EQ(d.status, LUMO_INTERNAL_ERROR) << c.first;
        EXPECT_NE(text.find(message), std::string::npos) << c.first << "\n" << text;
        // A batch takes single-tile pictures: the damage is refused as the image is added.
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        {
            PlannedDecoder decoder(intact, 2);
            ASSERT_EQ(decoder.status, LUMO_OK);
            Bytes copy = c.second;
            EXPECT_EQ(lumoDecoderJ2kAddImageToBatch(decoder.handle, nullptr, copy.data(), copy.size()),
                      LUMO_INTERNAL_ERROR)
                << c.first;
            unsigned freeSlots = 0;
            EXPECT_EQ(lumoDecoderJ2kFreeSlotsInBatch(decoder.handle, &freeSlots), LUMO_OK);
            EXPECT_EQ(freeSlots, 2u) << c.first;
        }
        EXPECT_NE(TraceOf(trace).find(message), std::string::npos) << c.first;
    }
    EXPECT_EQ(Decode(withPpt).status, LUMO_INTERNAL_ERROR);  // valid, but packed: refused as such
    EXPECT_EQ(MaxDiff(Decode(intact).picture, src), 0);
}

// Decodes a copy of b on a planned decoder, one picture at a time or as a batch of one, and
// exports the surface through an export made anew, as a caller may; the decode's status.
lumoStatus_t DecodeOn(PlannedDecoder& decoder, const Bytes& b, bool batch, Picture* picture) {
    Bytes copy = b;
    lumoDecoderJ2kReport_t report{};
    lumoStatus_t s;
    if (batch) {
        s = lumoDecoderJ2kAddImageToBatch(decoder.handle, nullptr, copy.data(), copy.size());
        if (s == LUMO_OK) s = lumoDecoderJ2kTransformBatch(decoder.handle, &report);
    } else {
        s = lumoDecoderJ2kTransform(decoder.handle, nullptr, copy.data(), copy.size(), 0, &report);
    }
    if (s == LUMO_OK) *picture = ExportSurface(decoder.surface, report);
    delete[] report.comment;
    return s;
}

lumoDeviceSurfaceBufferInfo_t SurfaceInfo(const lumoDeviceSurfaceBuffer_t* surface) {
    lumoDeviceSurfaceBufferInfo_t info{};
    EXPECT_EQ(lumoGetDeviceSurfaceBufferInfo(surface, &info), LUMO_OK);
    return info;
}

// Where the SIZ marker segment of a codestream starts.
size_t SizAt(const Bytes& b) {
    size_t at = 0;
    while (at + 1 < b.size() && !(b[at] == 0xFF && b[at + 1] == 0x51)) ++at;
    return at;
}

// One damaged size field never costs the pictures after it. A decoder planned from an intact
// stream, free to grow, meets the same stream with its SIZ height raised beyond 65535 rows (one
// byte changed): a picture no surface of the SDK can hold, which every export would refuse. It is
// refused before the decoder grows anything, and the intact stream then decodes and exports as
// before, one picture at a time and in batches.
TEST_F(J2kDecode, APictureBeyondTheLargestSurfaceIsRefusedAndCostsNothingAfter) {
    const Picture src = MakePicture(64, 48, 3, 8, 990);
    const Bytes intact = Compress(src, "-n 3", "tall.j2k");
    ASSERT_FALSE(intact.empty());
    const size_t siz = SizAt(intact);
    Bytes tall = intact;
    ASSERT_EQ(tall[siz + 11], 0);
    tall[siz + 11] = 0x01;  // Ysiz 0x00010030: 65584 rows
    for (bool batch : {false, true}) {
        const char* road = batch ? "batch" : "single";
        PlannedDecoder decoder(intact, 1);
        ASSERT_EQ(decoder.status, LUMO_OK);
        const lumoDecoderJ2kHandle_t h = decoder.handle;
        size_t memory = 0;
        ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(h, &memory), LUMO_OK);
        Picture first, refused, third;
        ASSERT_EQ(DecodeOn(decoder, intact, batch, &first), LUMO_OK) << road;
        EXPECT_EQ(MaxDiff(first, src), 0) << road;
        const std::string trace = Dir().File(std::string("tall ") + road + ".trace");
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        EXPECT_EQ(DecodeOn(decoder, tall, batch, &refused), LUMO_INVALID_SIZE) << road;
        EXPECT_NE(TraceOf(trace).find("Error: the decoded image (64 x 65584) is larger than an image surface can be "
                                      "(65535 x 65535)\n"),
                  std::string::npos)
            << road;
        size_t after = 0;
        ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(h, &after), LUMO_OK);
        EXPECT_EQ(after, memory) << road;
        ASSERT_EQ(DecodeOn(decoder, intact, batch, &third), LUMO_OK) << road;
        EXPECT_EQ(MaxDiff(third, first), 0) << road;
    }
}

// The surface and the memory plan follow the picture being decoded. A decoder planned from a
// small stream, free to grow and under a device budget, meets the same stream with one SIZ byte
// changed into a picture 25936 columns wide, then with another into one 54848 rows tall. Each
// decodes as on a decoder of its own and costs no more than it does there: never a surface as
// wide as the one and as tall as the other (8.5 GB here, far over the budget). The intact stream
// then decodes whole, also after a picture as wide as the one and as tall as the other was
// refused for the budget, and an export made before the plan changed serves each picture or
// refuses it with a status (never a read outside the surface: the ASan round runs this too).
TEST_F(J2kDecode, ThePlanFollowsThePictureNeverTheLargestSidesSeen) {
    const Picture src = MakePicture(80, 64, 3, 12, 995);
    // A tile larger than every picture below keeps them single-tile, as batches take them.
    const Bytes intact = Compress(src, "-t 30000,60000", "follow.j2k");
    ASSERT_FALSE(intact.empty());
    const size_t siz = SizAt(intact);
    ASSERT_EQ(intact[siz + 8], 0);
    ASSERT_EQ(intact[siz + 12], 0);
    Bytes wide = intact, tall = intact;
    wide[siz + 8] = 0x65;  // Xsiz 0x00006550: 25936 columns
    tall[siz + 12] = 0xD6;  // Ysiz 0x0000D640: 54848 rows
    for (bool batch : {false, true}) {
        const std::string road = batch ? "batch" : "single";
        // What each damaged picture gives and costs on a decoder of its own.
        struct Alone {
            lumoStatus_t status = LUMO_OK;
            Picture picture;
            size_t memory = 0;
        };
        auto alone = [&](const Bytes& b) {
            Alone a;
            PlannedDecoder d(intact, 1);
            EXPECT_EQ(d.status, LUMO_OK);
            a.status = DecodeOn(d, b, batch, &a.picture);
            EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(d.handle, &a.memory), LUMO_OK);
            return a;
        };
        const Alone wideAlone = alone(wide), tallAlone = alone(tall);
        // A batch refuses what a packet's damage leaves, a single picture keeps it.
        if (!batch) {
            ASSERT_EQ(tallAlone.status, LUMO_OK);
        }
        const size_t most = std::max(wideAlone.memory, tallAlone.memory);

        cudaCpuSetMemoryLimit(cudaCpuAllocatedBytes() + (size_t(1) << 30));
        {
            PlannedDecoder decoder(intact, 1);
            ASSERT_EQ(decoder.status, LUMO_OK) << road;
            lumoExportToHostHandle_t early = nullptr;
            lumoSurfaceFormat_t fmt;
            ASSERT_EQ(lumoExportToHostCreate(&early, &fmt, decoder.surface), LUMO_OK);
            const std::pair<const Bytes*, const Alone*> steps[] = {{&wide, &wideAlone}, {&tall, &tallAlone}};
            for (const auto& step : steps) {
                const std::string what = road + (step.first == &wide ? ", wide" : ", tall");
                Picture p;
                EXPECT_EQ(DecodeOn(decoder, *step.first, batch, &p), step.second->status) << what;
                EXPECT_EQ(MaxDiff(p, step.second->picture), 0) << what;
                size_t memory = 0;
                ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &memory), LUMO_OK);
                EXPECT_LE(memory, most) << what;
                if (step.second->status != LUMO_OK) continue;
                Picture old;
                const lumoStatus_t s = CopyOut(early, fmt, unsigned(p.width), unsigned(p.height), p.bits, &old);
                if (s == LUMO_OK)
                    EXPECT_EQ(MaxDiff(old, p), 0) << what;
                else
                    EXPECT_EQ(s, LUMO_INVALID_SIZE) << what;
            }
            // As wide as the one and as tall as the other: beyond the budget, refused with 4, and
            // the memory of a failed commit is neither kept nor reported.
            Bytes both = wide;
            both[siz + 12] = 0xD6;
            Picture none;
            EXPECT_EQ(DecodeOn(decoder, both, batch, &none), LUMO_INSUFFICIENT_DEVICE_MEMORY) << road;
            size_t failed = 0;
            ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &failed), LUMO_OK);
            EXPECT_LE(failed, most) << road;
            Picture whole, old;
            ASSERT_EQ(DecodeOn(decoder, intact, batch, &whole), LUMO_OK) << road;
            EXPECT_EQ(MaxDiff(whole, src), 0) << road;
            size_t memory = 0;
            ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &memory), LUMO_OK);
            EXPECT_LE(memory, most) << road;
            ASSERT_EQ(CopyOut(early, fmt, 80, 64, 12, &old), LUMO_OK) << road;
            EXPECT_EQ(MaxDiff(old, src), 0) << road;
            lumoExportToHostDestroy(early);
        }
        cudaCpuResetSettings();
    }
}

// Decodes a copy of b on a planned decoder under a device budget of `budget` bytes beyond what is
// allocated elsewhere; the export runs with the budget lifted (it is the caller's, not the
// decoder's). The status, the picture and the bytes the decoder then reports.
struct Budgeted {
    lumoStatus_t status = LUMO_OK;
    Picture picture;
    size_t memory = 0;
};
Budgeted DecodeUnder(PlannedDecoder& decoder, const Bytes& b, bool batch, size_t limit) {
    size_t freeBytes = 0, total = 0;
    EXPECT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    Budgeted r;
    Bytes copy = b;
    lumoDecoderJ2kReport_t report{};
    cudaCpuSetMemoryLimit(limit);
    if (batch) {
        r.status = lumoDecoderJ2kAddImageToBatch(decoder.handle, nullptr, copy.data(), copy.size());
        if (r.status == LUMO_OK) r.status = lumoDecoderJ2kTransformBatch(decoder.handle, &report);
    } else {
        r.status = lumoDecoderJ2kTransform(decoder.handle, nullptr, copy.data(), copy.size(), 0, &report);
    }
    EXPECT_LE(cudaCpuAllocatedBytes(), limit);
    cudaCpuSetMemoryLimit(total);
    if (r.status == LUMO_OK) r.picture = ExportSurface(decoder.surface, report);
    delete[] report.comment;
    EXPECT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &r.memory), LUMO_OK);
    return r;
}

// A picture refused for memory leaves nothing behind. A decoder planned from a small 16-bit
// stream and held to a device budget meets a damaged copy whose size fields say 2000 x 2000 in
// one tile: its surface fits the budget, its tile's planes do not, and it is refused with 4. A
// wider intact picture that grows the plan then decodes as on a decoder that never met the
// damaged one: the same status, picture and memory, never a kept 2000 x 2000 surface with the
// growth beside it (which the budget does not hold twice). Both roads; the decoder reports what
// it holds, never the failed request, and never more than the budget.
TEST_F(J2kDecode, APictureRefusedForMemoryLeavesNothingBehind) {
    const Picture small = MakePicture(96, 80, 1, 16, 1001), wide = MakePicture(1500, 24, 1, 16, 1002);
    // A tile larger than every picture keeps them single-tile, as batches take them.
    const Bytes intact = Compress(small, "-t 30000,60000", "refused-small.j2k");
    const Bytes grows = Compress(wide, "-t 30000,60000", "refused-wide.j2k");
    ASSERT_FALSE(intact.empty());
    ASSERT_FALSE(grows.empty());
    const size_t siz = SizAt(intact);
    ASSERT_EQ(intact[siz + 8], 0);
    ASSERT_EQ(intact[siz + 12], 0);
    Bytes huge = intact;
    huge[siz + 8] = 0x07;  // Xsiz 0x000007D0: 2000 columns
    huge[siz + 9] = 0xD0;
    huge[siz + 12] = 0x07;  // Ysiz 0x000007D0: 2000 rows
    huge[siz + 13] = 0xD0;
    // The damaged picture's surface (8 MB) once beside the planned decoder, with room to spare,
    // but not twice, and far from its tile's planes (48 MB).
    const size_t surface = size_t(2000) * 2000 * 2, budget = surface + surface / 2;
    for (bool batch : {false, true}) {
        const std::string road = batch ? "batch" : "single";
        Budgeted fresh;
        {
            PlannedDecoder d(intact, 1);
            ASSERT_EQ(d.status, LUMO_OK) << road;
            fresh = DecodeUnder(d, grows, batch, cudaCpuAllocatedBytes() + budget);
        }
        ASSERT_EQ(fresh.status, LUMO_OK) << road;
        EXPECT_EQ(MaxDiff(fresh.picture, wide), 0) << road;
        PlannedDecoder decoder(intact, 1);
        ASSERT_EQ(decoder.status, LUMO_OK) << road;
        const size_t limit = cudaCpuAllocatedBytes() + budget;
        Budgeted first = DecodeUnder(decoder, intact, batch, limit);
        ASSERT_EQ(first.status, LUMO_OK) << road;
        EXPECT_EQ(MaxDiff(first.picture, small), 0) << road;
        size_t held = first.memory;
        for (int round = 0; round < 2; ++round) {
            const std::string what = road + ", round " + std::to_string(round);
            const Budgeted refused = DecodeUnder(decoder, huge, batch, limit);
            EXPECT_EQ(refused.status, LUMO_INSUFFICIENT_DEVICE_MEMORY) << what;
            EXPECT_LE(refused.memory, held) << what;
            const Budgeted after = DecodeUnder(decoder, grows, batch, limit);
            EXPECT_EQ(after.status, fresh.status) << what;
            EXPECT_EQ(MaxDiff(after.picture, wide), 0) << what;
            EXPECT_EQ(after.memory, fresh.memory) << what;
            held = after.memory;
        }
        const Budgeted again = DecodeUnder(decoder, intact, batch, limit);
        EXPECT_EQ(again.status, LUMO_OK) << road;
        EXPECT_EQ(MaxDiff(again.picture, small), 0) << road;
    }
    cudaCpuResetSettings();
}

// A legal tiled picture whose surface the budget holds once, beside one tile's work, but not
// twice decodes whole: a growth before any of its tiles is written leaves the old allocation
// behind first, and one after (the first tile column is narrower, its image offset cutting into
// the tile grid) carries the written tiles over without the old allocation beside the new.
// The decoder then takes a smaller picture as a fresh one does.
TEST_F(J2kDecode, APictureWhoseSurfaceFitsOnceDecodesUnderTheBudget) {
    const Picture small = MakePicture(96, 80, 1, 16, 1003), large = MakePicture(1024, 1024, 1, 16, 1004);
    const Bytes planFrom = Compress(small, "", "once-small.j2k");
    ASSERT_FALSE(planFrom.empty());
    const struct {
        const char* what;
        const char* options;
        const char* file;
    } cases[] = {
        {"tiles of 256", "-t 256,256", "once-even.j2k"},
        {"a narrower first tile", "-t 256,256 -d 200,120", "once-offset.j2k"},
    };
    for (const auto& c : cases) {
        const Bytes tiled = Compress(large, c.options, c.file);
        ASSERT_FALSE(tiled.empty()) << c.what;
        // What the picture holds on a decoder free of any budget.
        Budgeted free;
        {
            PlannedDecoder d(planFrom, 1);
            ASSERT_EQ(d.status, LUMO_OK);
            free = DecodeUnder(d, tiled, false, cudaCpuAllocatedBytes() + (size_t(1) << 32));
        }
        ASSERT_EQ(free.status, LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(free.picture, large), 0) << c.what;
        // That much and an eighth of the surface more: less than the surface twice.
        const size_t surface = size_t(1024) * 1024 * 2;
        ASSERT_LT(free.memory + surface / 8, 2 * surface) << c.what;
        PlannedDecoder decoder(planFrom, 1);
        ASSERT_EQ(decoder.status, LUMO_OK);
        const size_t limit = cudaCpuAllocatedBytes() + free.memory + surface / 8;
        const Budgeted tight = DecodeUnder(decoder, tiled, false, limit);
        ASSERT_EQ(tight.status, LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(tight.picture, large), 0) << c.what;
        EXPECT_EQ(tight.memory, free.memory) << c.what;
        const Budgeted after = DecodeUnder(decoder, planFrom, false, limit);
        EXPECT_EQ(after.status, LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(after.picture, small), 0) << c.what;
    }
    cudaCpuResetSettings();
}

// A picture decoded into another output format changes the format of the surface the decoder
// handed out. An export made on that surface serves the format it was made for: it refuses the
// switched surface (15) without touching the caller's buffer, while an export made anew serves
// the new format, and once a picture is decoded in the made format again the first export
// serves it as before.
TEST_F(J2kDecode, AComponentMadeOnTheSurfaceRefusesAnotherOutputFormat) {
    const Picture src = MakePicture(96, 80, 3, 8, 1005);
    const Bytes stream = Compress(src, "", "switch.j2k");
    ASSERT_FALSE(stream.empty());
    PlannedDecoder decoder(stream, 1);
    ASSERT_EQ(decoder.status, LUMO_OK);
    lumoExportToHostHandle_t made = nullptr;
    lumoSurfaceFormat_t fmt;
    ASSERT_EQ(lumoExportToHostCreate(&made, &fmt, decoder.surface), LUMO_OK);
    ASSERT_EQ(fmt, LUMO_RGB8);
    auto decodeIn = [&](lumoSurfaceFormat_t format, lumoDecoderJ2kReport_t* report) {
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.useActualSurfaceFormat = true;
        dyn.surfaceFmt = format;
        Bytes copy = stream;
        *report = lumoDecoderJ2kReport_t{};
        const lumoStatus_t s = lumoDecoderJ2kTransform(decoder.handle, &dyn, copy.data(), copy.size(), 0, report);
        delete[] report->comment;
        report->comment = nullptr;
        return s;
    };
    for (lumoSurfaceFormat_t switched : {LUMO_I8, LUMO_I16, LUMO_RGB12, LUMO_RGB16}) {
        const std::string what = "format " + std::to_string(int(switched));
        lumoDecoderJ2kReport_t report;
        ASSERT_EQ(decodeIn(switched, &report), LUMO_OK) << what;
        std::vector<unsigned char> host(size_t(96) * 80 * 3, 0xA5);
        lumoExportParameters_t x{LUMO_CONVERT_NONE};
        EXPECT_EQ(lumoExportToHostCopy(made, host.data(), 96, 96 * 3, 80, &x), LUMO_UNSUPPORTED_SURFACE) << what;
        EXPECT_EQ(std::count(host.begin(), host.end(), 0xA5), long(host.size())) << what;
        // A component made on the switched surface serves it.
        const Picture now = ExportSurface(decoder.surface, report);
        EXPECT_EQ(now.width, 96) << what;
        ASSERT_EQ(decodeIn(LUMO_RGB8, &report), LUMO_OK) << what;
        Picture back;
        ASSERT_EQ(CopyOut(made, fmt, 96, 80, 8, &back), LUMO_OK) << what;
        EXPECT_EQ(MaxDiff(back, src), 0) << what;
    }
    lumoExportToHostDestroy(made);
}

// A wider picture changes the maxima of the surface the decoder handed out. An export made on that
// surface compares a surface it is re-pointed at with the maxima it was made for: another
// decoder's surface of the wide picture's maxima is refused (9), the export still serving its
// decoder's pictures, and one of the first picture's maxima is taken and serves that decoder.
TEST_F(J2kDecode, AComponentMadeOnTheSurfaceKeepsTheMaximaItWasMadeFor) {
    const Picture src = MakePicture(96, 80, 3, 8, 1006), wide = MakePicture(200, 10, 3, 8, 1007);
    const Bytes stream = Compress(src, "-n 3", "maxima.j2k");
    const Bytes wideStream = Compress(wide, "-n 3", "maxima-wide.j2k");
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(wideStream.empty());
    PlannedDecoder decoder(stream, 1), same(stream, 1), wider(wideStream, 1);
    ASSERT_EQ(decoder.status, LUMO_OK);
    ASSERT_EQ(same.status, LUMO_OK);
    ASSERT_EQ(wider.status, LUMO_OK);
    lumoExportToHostHandle_t made = nullptr;
    lumoSurfaceFormat_t fmt;
    ASSERT_EQ(lumoExportToHostCreate(&made, &fmt, decoder.surface), LUMO_OK);
    ASSERT_EQ(fmt, LUMO_RGB8);
    const lumoDeviceSurfaceBufferInfo_t wideMaxima = SurfaceInfo(wider.surface);
    ASSERT_EQ(SurfaceInfo(same.surface).maxWidth, 96u);
    ASSERT_EQ(SurfaceInfo(same.surface).maxHeight, 80u);
    ASSERT_EQ(wideMaxima.maxWidth, 200u);
    ASSERT_EQ(wideMaxima.maxHeight, 10u);

    Picture p, back;
    ASSERT_EQ(DecodeOn(decoder, wideStream, false, &p), LUMO_OK);
    EXPECT_EQ(MaxDiff(p, wide), 0);
    ASSERT_EQ(SurfaceInfo(decoder.surface).maxWidth, wideMaxima.maxWidth);
    ASSERT_EQ(SurfaceInfo(decoder.surface).maxHeight, wideMaxima.maxHeight);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(made, wider.surface), LUMO_INVALID_SIZE);
    ASSERT_EQ(DecodeOn(decoder, stream, false, &p), LUMO_OK);
    ASSERT_EQ(CopyOut(made, fmt, 96, 80, 8, &back), LUMO_OK);
    EXPECT_EQ(MaxDiff(back, src), 0);

    ASSERT_EQ(DecodeOn(decoder, wideStream, false, &p), LUMO_OK);
    EXPECT_EQ(lumoExportToHostChangeSrcBuffer(made, same.surface), LUMO_OK);
    ASSERT_EQ(DecodeOn(same, stream, false, &p), LUMO_OK);
    back = Picture();
    ASSERT_EQ(CopyOut(made, fmt, 96, 80, 8, &back), LUMO_OK);
    EXPECT_EQ(MaxDiff(back, src), 0);
    lumoExportToHostDestroy(made);
}

// A plan that no surface of the SDK can hold is refused by Create and Reconfigure with 9 and a
// trace line, before anything is made: no handle, no device memory, and a reconfigured decoder
// keeps its plan. 65535 on a side is taken. The output is planned on the finest component's grid:
// a stream subsampled 2 x 2 whose reference grid is 131070 wide decodes into 65535 columns, and
// its export holds the source.
TEST_F(J2kDecode, APlanNoSurfaceCanHoldIsRefusedBeforeAnythingIsMade) {
    const Picture src = MakePicture(64, 48, 1, 8, 996);
    const Bytes intact = Compress(src, "-n 3", "plan.j2k");
    ASSERT_FALSE(intact.empty());
    Bytes deep = intact;
    const size_t siz = SizAt(deep);
    ASSERT_EQ(deep[siz + 11], 0);
    deep[siz + 11] = 0x23;  // Ysiz 0x00230030: 2293808 rows
    lumoJ2kImageInfo_t deepInfo;
    ASSERT_EQ(lumoDecoderJ2kPredecode(&deepInfo, deep.data(), deep.size()), LUMO_OK);
    ASSERT_EQ(deepInfo.height, 2293808u);
    FreeInfoArrays(deepInfo);
    struct Case {
        const char* what;
        unsigned w, h, windowW, windowH;
        const char* line;  // the trace line of a refusal
    };
    const Case cases[] = {
        {"65536 wide", 65536, 48, 0, 0, "(65536 x 48)"},
        {"65536 tall", 64, 65536, 0, 0, "(64 x 65536)"},
        {"a damaged height", 64, 2293808, 0, 0, "(64 x 2293808)"},
        {"a window 65536 wide", 64, 48, 65536, 16, "(65536 x 16)"},
        {"65535 wide", 65535, 48, 0, 0, nullptr},
        {"65535 tall", 64, 65535, 0, 0, nullptr},
    };
    lumoJ2kImageInfo_t info;
    ASSERT_EQ(lumoDecoderJ2kPredecode(&info, intact.data(), intact.size()), LUMO_OK);
    PlannedDecoder reconfigured(intact, 1);
    ASSERT_EQ(reconfigured.status, LUMO_OK);
    lumoDeviceSurfaceBuffer_t* const surface = reconfigured.surface;
    for (const Case& c : cases) {
        lumoDecoderJ2kStaticParameters_t sp{};
        sp.imageInfo = &info;
        sp.enableMemoryReallocation = true;
        sp.maxWindowWidth = c.windowW;
        sp.maxWindowHeight = c.windowH;
        const std::string trace = Dir().File(std::string("plan ") + c.what + ".trace");
        ASSERT_EQ(lumoTraceCreate(trace.c_str()), LUMO_OK);
        const size_t before = cudaCpuAllocatedBytes();
        lumoDecoderJ2kHandle_t h = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        const lumoStatus_t created = lumoDecoderJ2kCreate(&h, &sp, c.w, c.h, 1, &dst);
        const size_t during = cudaCpuAllocatedBytes();
        bool recreated = false;
        lumoDeviceSurfaceBuffer_t* again = nullptr;
        const lumoStatus_t replanned =
            lumoDecoderJ2kReconfigure(reconfigured.handle, &sp, c.w, c.h, 1, &again, &recreated);
        const std::string text = TraceOf(trace);
        if (c.line != nullptr) {
            EXPECT_EQ(created, LUMO_INVALID_SIZE) << c.what;
            EXPECT_EQ(h, nullptr) << c.what;
            EXPECT_EQ(dst, nullptr) << c.what;
            EXPECT_EQ(during, before) << c.what;
            EXPECT_EQ(replanned, LUMO_INVALID_SIZE) << c.what;
            const std::string line = std::string("Error: the planned output ") + c.line +
                                     " is larger than an image surface can be (65535 x 65535)\n";
            EXPECT_NE(text.find(line), std::string::npos) << c.what << "\n" << text;
        } else {
            EXPECT_EQ(created, LUMO_OK) << c.what;
            const lumoDeviceSurfaceBufferInfo_t made = SurfaceInfo(dst);
            EXPECT_EQ(made.maxWidth, c.w) << c.what;
            EXPECT_EQ(made.maxHeight, c.h) << c.what;
            if (h != nullptr) lumoDecoderJ2kDestroy(h);
            EXPECT_EQ(replanned, LUMO_OK) << c.what;
        }
        // Back to the plan of the stream, and it decodes into the surface the caller holds.
        sp.maxWindowWidth = sp.maxWindowHeight = 0;
        ASSERT_EQ(lumoDecoderJ2kReconfigure(reconfigured.handle, &sp, 64, 48, 1, &again, &recreated), LUMO_OK);
        EXPECT_EQ(again, surface) << c.what;
        Picture p;
        ASSERT_EQ(DecodeOn(reconfigured, intact, false, &p), LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(p, src), 0) << c.what;
    }
    FreeInfoArrays(info);

    // Every component subsampled 2 x 2 on a grid of 131070 x 4: 65535 x 2 samples.
    Bytes raw;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 65535; ++x) raw.push_back(uint8_t((x * 7 + y * 91) % 251));
    WriteFile(Dir().File("halved.raw"), raw);
    const std::string out = Dir().File("halved.j2k");
    ASSERT_EQ(j2ktest::Run("opj_compress -i " + Dir().File("halved.raw") + " -o " + out +
                           " -F 131070,4,1,8,u@2x2 -n 2"),
              0);
    PlannedDecoder halved(ReadFile(out), 1);
    ASSERT_EQ(halved.status, LUMO_OK);
    EXPECT_EQ(halved.info.width, 131070u);
    EXPECT_EQ(SurfaceInfo(halved.surface).maxWidth, 65535u);
    EXPECT_EQ(SurfaceInfo(halved.surface).maxHeight, 2u);
    Picture p;
    ASSERT_EQ(DecodeOn(halved, ReadFile(out), false, &p), LUMO_OK);
    ASSERT_EQ(p.width, 65535);
    ASSERT_EQ(p.height, 2);
    ASSERT_EQ(p.samples.size(), raw.size());
    long worst = 0;
    for (size_t i = 0; i < raw.size(); ++i) worst = std::max(worst, std::labs(long(p.samples[i]) - long(raw[i])));
    EXPECT_EQ(worst, 0);
}

}  // namespace

// A gray picture coded losslessly by the project's own encoder in tiles of tileW x tileH (0: one
// tile), three wavelet levels; empty when the encoder refuses it.
Bytes EncodeOwn(const Picture& p, int tileW, int tileH) {
    const lumoSurfaceFormat_t format = p.bits > 8 ? LUMO_I16 : LUMO_I8;
    const int bytes = p.bits > 8 ? 2 : 1;
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    if (p.channels != 1 ||
        lumoImportFromHostCreate(&import, format, unsigned(p.width), unsigned(p.height), &surface) != LUMO_OK)
        return {};
    std::vector<unsigned char> raw(p.samples.size() * size_t(bytes));
    for (size_t i = 0; i < p.samples.size(); ++i) {
        raw[size_t(bytes) * i] = uint8_t(p.samples[i]);
        if (bytes == 2) raw[2 * i + 1] = uint8_t(p.samples[i] >> 8);
    }
    Bytes out;
    if (lumoImportFromHostCopy(import, raw.data(), unsigned(p.width), unsigned(p.width * bytes), unsigned(p.height)) ==
        LUMO_OK) {
        lumoEncoderJ2kStaticParameters_t s{};
        s.lossless = true;
        s.dwtLevels = 3;
        s.codeblockWidth = s.codeblockHeight = 32;
        s.maxQuality = 1.0f;
        s.tileWidth = tileW;
        s.tileHeight = tileH;
        s.ss1_x = s.ss1_y = s.ss2_x = s.ss2_y = s.ss3_x = s.ss3_y = 1;
        lumoEncoderJ2kHandle_t h = nullptr;
        if (lumoEncoderJ2kCreate(&h, &s, format, unsigned(p.width), unsigned(p.height), 1, surface) == LUMO_OK) {
            out.resize(raw.size() * 2 + 4096);
            lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
            lumoEncoderJ2kDynamicParameters_t d{false, 1.0f, 0, nullptr};
            lumoEncoderJ2kReport_t report{};
            if (lumoEncoderJ2kTransform(h, &d, unsigned(p.width), unsigned(p.height), &o, &report) == LUMO_OK &&
                !o.truncated)
                out.resize(o.streamSize);
            else
                out.clear();
            lumoEncoderJ2kDestroy(h);
        }
    }
    lumoImportFromHostDestroy(import);
    return out;
}

// One picture coded in other tiles than the stream the decoder was planned from: its tile work is
// sized from that picture, never the plan's held tiles times the picture's tile area. Under a
// budget of the planned decoder's size plus a fresh decoder's size for the picture, it decodes as
// the fresh decoder does, and holds no more than those two added up; the stream it was planned
// from then decodes as before. Both roads where the picture is one tile (batches take no other).
TEST_F(J2kDecode, APictureInOtherTilesThanThePlanDecodesWithinTheTwoPlans) {
    const Picture large = MakePicture(384, 320, 1, 16, 1101), small = MakePicture(160, 120, 1, 16, 1102);
    const struct {
        const char* what;
        const Picture* planPicture;
        int planTile;  // 0: one tile
        int pictureTile;
    } cases[] = {
        {"small tiles to one tile", &large, 32, 0},
        {"small tiles to larger tiles", &large, 32, 128},
        {"larger tiles to one tile", &large, 128, 0},
        {"one tile to many", &large, 0, 32},
        {"a smaller picture in small tiles to a larger one in one tile", &small, 32, 0},
    };
    for (const auto& c : cases) {
        const Bytes planFrom = EncodeOwn(*c.planPicture, c.planTile, c.planTile);
        const Bytes picture = EncodeOwn(large, c.pictureTile, c.pictureTile);
        ASSERT_FALSE(planFrom.empty()) << c.what;
        ASSERT_FALSE(picture.empty()) << c.what;
        for (bool batch : {false, true}) {
            if (batch && c.pictureTile != 0) continue;
            const std::string what = std::string(c.what) + (batch ? ", batch" : ", single");
            Budgeted fresh;
            {
                PlannedDecoder d(picture, 1);
                ASSERT_EQ(d.status, LUMO_OK) << what;
                fresh = DecodeUnder(d, picture, batch, cudaCpuAllocatedBytes() + (size_t(1) << 32));
            }
            ASSERT_EQ(fresh.status, LUMO_OK) << what;
            ASSERT_EQ(MaxDiff(fresh.picture, large), 0) << what;
            PlannedDecoder decoder(planFrom, 1);
            ASSERT_EQ(decoder.status, LUMO_OK) << what;
            size_t planned = 0;
            ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &planned), LUMO_OK);
            const size_t limit = cudaCpuAllocatedBytes() + fresh.memory;
            const Budgeted after = DecodeUnder(decoder, picture, batch, limit);
            EXPECT_EQ(after.status, LUMO_OK) << what;
            EXPECT_EQ(MaxDiff(after.picture, fresh.picture), 0) << what;
            EXPECT_LE(after.memory, planned + fresh.memory) << what;
            // (A batch takes no tiled picture: the stream it was planned from is for the single road.)
            if (batch) continue;
            const Budgeted back = DecodeUnder(decoder, planFrom, batch, limit);
            EXPECT_EQ(back.status, LUMO_OK) << what;
            EXPECT_EQ(MaxDiff(back.picture, *c.planPicture), 0) << what;
            EXPECT_LE(back.memory, planned + fresh.memory) << what;
        }
    }
    cudaCpuResetSettings();
}

// A refused picture whose plan cannot be had back (there was none, after a failed Reconfigure, or
// it no longer fits) still gives the surface back its format: the next picture decoded without
// parameters comes out in the decoder's own format, not in the format the refused one asked for.
TEST_F(J2kDecode, ARefusedPictureWithoutAPlanToGoBackToLeavesTheFormat) {
    const Picture src = MakePicture(384, 320, 1, 16, 1103);
    const Bytes planFrom = EncodeOwn(src, 32, 32);
    // One tile: its planes need more than the plan from small tiles holds.
    const Bytes grows = EncodeOwn(src, 0, 0);
    ASSERT_FALSE(planFrom.empty());
    ASSERT_FALSE(grows.empty());
    size_t freeBytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBytes, &total), cudaSuccess);
    for (bool afterFailedReconfigure : {false, true}) {
        const std::string what = afterFailedReconfigure ? "no plan after a failed Reconfigure" : "plan no longer fits";
        PlannedDecoder decoder(planFrom, 1);
        ASSERT_EQ(decoder.status, LUMO_OK) << what;
        size_t planned = 0;
        ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &planned), LUMO_OK);
        size_t limit = 0;
        if (afterFailedReconfigure) {
            // A plan for pictures twice the size does not fit beside nothing more.
            lumoDecoderJ2kStaticParameters_t sp{};
            sp.imageInfo = &decoder.info;
            sp.enableMemoryReallocation = true;
            bool recreated = false;
            cudaCpuSetMemoryLimit(cudaCpuAllocatedBytes());
            EXPECT_EQ(lumoDecoderJ2kReconfigure(decoder.handle, &sp, 2 * decoder.info.width, 2 * decoder.info.height, 1,
                                                &decoder.surface, &recreated),
                      LUMO_INSUFFICIENT_DEVICE_MEMORY)
                << what;
            cudaCpuSetMemoryLimit(total);
            size_t held = 1;
            ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &held), LUMO_OK);
            EXPECT_EQ(held, 0u) << what;
            // Room for the picture's surface in 8 bits beside the plan from before, not for its
            // tile's planes.
            limit = cudaCpuAllocatedBytes() + planned;
        } else {
            // Nothing more than is allocated: neither the growth nor the plan again once released.
            limit = cudaCpuAllocatedBytes() - 1;
        }
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.useActualSurfaceFormat = true;
        dyn.surfaceFmt = LUMO_I8;
        Bytes copy = grows;
        lumoDecoderJ2kReport_t report{};
        cudaCpuSetMemoryLimit(limit);
        EXPECT_EQ(lumoDecoderJ2kTransform(decoder.handle, &dyn, copy.data(), copy.size(), 0, &report),
                  LUMO_INSUFFICIENT_DEVICE_MEMORY)
            << what;
        cudaCpuSetMemoryLimit(total);
        delete[] report.comment;
        const Budgeted next = DecodeUnder(decoder, planFrom, false, total);
        ASSERT_EQ(next.status, LUMO_OK) << what;
        EXPECT_EQ(next.picture.bits, 16) << what;
        EXPECT_EQ(MaxDiff(next.picture, src), 0) << what;
    }
    cudaCpuResetSettings();
}

// What runs between a batch's calls never spoils the images waiting in it. A decoder with eight
// slots, planned from one small single-tile picture, takes eight different ones; between adding
// them and the batch, or between the batch's first hand-out and the others, comes a single
// picture larger than the plan, one of the batch's own size, or a Reconfigure. A single picture is
// refused while the batch is open (8) and changes nothing: every picture of the batch is then
// handed out exactly, and the single one decodes exactly once the batch is done. A Reconfigure
// ends the batch and the next call of the batch says so (8), once; a new batch then decodes whole.
TEST_F(J2kDecode, BatchImagesSurviveWhatRunsBetweenTheBatchsCalls) {
    constexpr int kImages = 8;
    std::vector<Picture> pictures;
    std::vector<Bytes> streams;
    for (int i = 0; i < kImages; ++i) {
        pictures.push_back(MakePicture(64, 64, 1, 16, 1201 + uint32_t(i)));
        streams.push_back(EncodeOwn(pictures.back(), 0, 0));
        ASSERT_FALSE(streams.back().empty());
    }
    const Picture larger = MakePicture(256, 256, 1, 16, 1210), same = MakePicture(64, 64, 1, 16, 1211);
    const Bytes largerStream = EncodeOwn(larger, 0, 0), sameStream = EncodeOwn(same, 0, 0);
    ASSERT_FALSE(largerStream.empty());
    ASSERT_FALSE(sameStream.empty());
    enum class Between { AddAndBatch, BatchAndHandOuts };
    enum class Middle { Larger, Same, Reconfigure };
    const struct {
        const char* what;
        Middle middle;
    } middles[] = {{"a larger picture", Middle::Larger},
                   {"a picture of the batch's size", Middle::Same},
                   {"a Reconfigure", Middle::Reconfigure}};
    for (const auto& m : middles)
        for (Between between : {Between::AddAndBatch, Between::BatchAndHandOuts}) {
            const std::string what =
                std::string(m.what) + (between == Between::AddAndBatch ? " between adding and the batch"
                                                                       : " between the batch and its hand-outs");
            PlannedDecoder decoder(streams[0], kImages);
            ASSERT_EQ(decoder.status, LUMO_OK) << what;
            std::vector<Bytes> copies = streams;
            for (Bytes& c : copies)
                ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(decoder.handle, nullptr, c.data(), c.size()), LUMO_OK) << what;
            lumoDecoderJ2kReport_t report{};
            std::vector<Picture> out;
            if (between == Between::BatchAndHandOuts) {
                ASSERT_EQ(lumoDecoderJ2kTransformBatch(decoder.handle, &report), LUMO_OK) << what;
                out.push_back(ExportSurface(decoder.surface, report));
                delete[] report.comment;
                report.comment = nullptr;
            }
            size_t before = 0, after = 0;
            ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &before), LUMO_OK);
            const lumoDeviceSurfaceBufferInfo_t surfaceBefore = SurfaceInfo(decoder.surface);
            const Picture& single = m.middle == Middle::Larger ? larger : same;
            const Bytes& singleStream = m.middle == Middle::Larger ? largerStream : sameStream;
            if (m.middle == Middle::Reconfigure) {
                lumoDecoderJ2kStaticParameters_t sp{};
                sp.imageInfo = &decoder.info;
                sp.enableMemoryReallocation = true;
                bool recreated = true;
                ASSERT_EQ(lumoDecoderJ2kReconfigure(decoder.handle, &sp, decoder.info.width, decoder.info.height,
                                                    kImages, &decoder.surface, &recreated),
                          LUMO_OK)
                    << what;
                EXPECT_FALSE(recreated) << what;
                // The batch is over, and its next call says so once.
                int left = -1;
                lumoDecoderJ2kReport_t next{};
                const lumoStatus_t s = between == Between::AddAndBatch
                                           ? lumoDecoderJ2kTransformBatch(decoder.handle, &next)
                                           : lumoDecoderJ2kGetNextDecodedImage(decoder.handle, &next, &left);
                EXPECT_EQ(s, LUMO_UNAPPLICABLE_OPERATION) << what;
                if (between == Between::BatchAndHandOuts) {
                    EXPECT_EQ(left, 0) << what;
                }
                delete[] next.comment;
                left = -1;
                EXPECT_EQ(lumoDecoderJ2kGetNextDecodedImage(decoder.handle, &next, &left), LUMO_OK) << what;
                EXPECT_EQ(left, 0) << what;
                // A new batch decodes whole.
                copies = streams;
                for (Bytes& c : copies)
                    ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(decoder.handle, nullptr, c.data(), c.size()), LUMO_OK)
                        << what;
                out.clear();
                ASSERT_EQ(lumoDecoderJ2kTransformBatch(decoder.handle, &report), LUMO_OK) << what;
                out.push_back(ExportSurface(decoder.surface, report));
                delete[] report.comment;
                report.comment = nullptr;
            } else {
                Bytes copy = singleStream;
                lumoDecoderJ2kReport_t r{};
                EXPECT_EQ(lumoDecoderJ2kTransform(decoder.handle, nullptr, copy.data(), copy.size(), 0, &r),
                          LUMO_UNAPPLICABLE_OPERATION)
                    << what;
                delete[] r.comment;
                ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &after), LUMO_OK);
                EXPECT_EQ(after, before) << what;
                const lumoDeviceSurfaceBufferInfo_t surfaceAfter = SurfaceInfo(decoder.surface);
                EXPECT_EQ(surfaceAfter.surfaceFmt, surfaceBefore.surfaceFmt) << what;
                EXPECT_EQ(surfaceAfter.maxWidth, surfaceBefore.maxWidth) << what;
                EXPECT_EQ(surfaceAfter.maxHeight, surfaceBefore.maxHeight) << what;
                if (between == Between::AddAndBatch) {
                    ASSERT_EQ(lumoDecoderJ2kTransformBatch(decoder.handle, &report), LUMO_OK) << what;
                    out.push_back(ExportSurface(decoder.surface, report));
                    delete[] report.comment;
                    report.comment = nullptr;
                }
            }
            for (int left = kImages - int(out.size()); left > 0;) {
                const int expected = left - 1;
                ASSERT_EQ(lumoDecoderJ2kGetNextDecodedImage(decoder.handle, &report, &left), LUMO_OK) << what;
                ASSERT_EQ(left, expected) << what;
                out.push_back(ExportSurface(decoder.surface, report));
                delete[] report.comment;
                report.comment = nullptr;
            }
            ASSERT_EQ(out.size(), size_t(kImages)) << what;
            for (int i = 0; i < kImages; ++i)
                EXPECT_EQ(MaxDiff(out[size_t(i)], pictures[size_t(i)]), 0) << what << ", " << i;
            // The batch done, the single picture decodes.
            if (m.middle != Middle::Reconfigure) {
                Picture p;
                EXPECT_EQ(DecodeOn(decoder, singleStream, false, &p), LUMO_OK) << what;
                EXPECT_EQ(MaxDiff(p, single), 0) << what;
            }
        }
}

// With reallocation off, a picture coded in other tiles than the stream the decoder was planned
// from decodes where its planes, laid out at its own tile area, fit the plane region the decoder
// holds, and is refused with 4 only where they do not. The region of a plan holding every tile is
// (tiles x (components + 1)) planes of the tile area (in 256-sample steps); a picture's tile needs
// (decoded components + 2) planes of its own tile area.
TEST_F(J2kDecode, WithoutReallocationAPictureInOtherTilesDecodesWhereItFits) {
    const Picture gray = MakePicture(256, 256, 1, 16, 1221), rgb = MakePicture(160, 120, 3, 8, 1222);
    const struct {
        const char* what;
        const Picture* picture;
        const char* plan;  // opj_compress tiling of the stream planned from
        const char* coded;  // and of the picture decoded
        lumoStatus_t status;
    } cases[] = {
        // 64 tiles x 2 planes x 1024 = 131072 samples held.
        {"gray 32-px tiles, then 64-px (3 x 4096)", &gray, "-t 32,32", "-t 64,64", LUMO_OK},
        {"gray 32-px tiles, then 128-px (3 x 16384)", &gray, "-t 32,32", "-t 128,128", LUMO_OK},
        {"gray 32-px tiles, then one tile (3 x 65536)", &gray, "-t 32,32", "", LUMO_INSUFFICIENT_DEVICE_MEMORY},
        // 80 tiles x 4 planes x 256 = 81920 samples held.
        {"RGB 16-px tiles, then 64-px (5 x 4096)", &rgb, "-t 16,16", "-t 64,64", LUMO_OK},
        {"RGB 16-px tiles, then one tile (5 x 19200)", &rgb, "-t 16,16", "", LUMO_INSUFFICIENT_DEVICE_MEMORY},
        // One tile held: the plan's floor of 3 + 2 planes of 19200 samples, which smaller tiles fit.
        {"RGB one tile, then 40-px tiles (5 x 1792)", &rgb, "", "-t 40,40", LUMO_OK},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string tag = "realloc-off-" + std::to_string(n++);
        const Bytes planFrom = Compress(*c.picture, std::string("-n 3 ") + c.plan, tag + "-plan.j2k");
        const Bytes coded = Compress(*c.picture, std::string("-n 3 ") + c.coded, tag + "-coded.j2k");
        ASSERT_FALSE(planFrom.empty()) << c.what;
        ASSERT_FALSE(coded.empty()) << c.what;
        PlannedDecoder decoder(planFrom, 1, false);
        ASSERT_EQ(decoder.status, LUMO_OK) << c.what;
        size_t planned = 0, held = 0;
        ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &planned), LUMO_OK);
        Picture p;
        EXPECT_EQ(DecodeOn(decoder, coded, false, &p), c.status) << c.what;
        if (c.status == LUMO_OK) {
            EXPECT_EQ(MaxDiff(p, *c.picture), 0) << c.what;
        }
        ASSERT_EQ(lumoDecoderJ2kGetAllocatedGpuMemorySize(decoder.handle, &held), LUMO_OK);
        EXPECT_EQ(held, planned) << c.what;
        // The stream it was planned from decodes as before, whatever came between.
        ASSERT_EQ(DecodeOn(decoder, planFrom, false, &p), LUMO_OK) << c.what;
        EXPECT_EQ(MaxDiff(p, *c.picture), 0) << c.what;
    }
}
