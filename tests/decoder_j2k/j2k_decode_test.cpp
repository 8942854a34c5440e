// j2k_decode_test.cpp - whole decodes through the library against the source pictures and
// against opj_decompress: lossless equality, 9/7 closeness, reduced resolutions, windows
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "j2k_corpus.h"
#include "lumo/lumoDecoderJ2k.h"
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

// Decodes with a fresh decoder and exports the surface to the host.
Decoded Decode(const Bytes& b, const lumoDecoderJ2kDynamicParameters_t* dyn = nullptr) {
    Decoded d;
    lumoJ2kImageInfo_t info;
    d.status = lumoDecoderJ2kPredecode(&info, b.data(), b.size());
    if (d.status != LUMO_OK) return d;
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    d.status = lumoDecoderJ2kCreate(&h, &sp, info.width, info.height, 1, &surface);
    if (d.status == LUMO_OK) {
        Bytes copy = b;
        d.status = lumoDecoderJ2kTransform(h, const_cast<lumoDecoderJ2kDynamicParameters_t*>(dyn), copy.data(), copy.size(),
                                           0, &d.report);
        if (d.status == LUMO_OK && d.report.width > 0 && d.report.height > 0) {
            lumoExportToHostHandle_t e = nullptr;
            lumoSurfaceFormat_t fmt;
            EXPECT_EQ(lumoExportToHostCreate(&e, &fmt, surface), LUMO_OK);
            const int channels = fmt == LUMO_RGB8 || fmt == LUMO_BGR8 || fmt == LUMO_RGB12 || fmt == LUMO_RGB16 ? 3 : 1;
            const int bytes = fmt == LUMO_I8 || fmt == LUMO_RGB8 || fmt == LUMO_BGR8 ? 1 : 2;
            const unsigned w = d.report.width, hgt = d.report.height;
            std::vector<unsigned char> raw(size_t(w) * hgt * channels * bytes);
            lumoExportParameters_t p{LUMO_CONVERT_NONE};
            EXPECT_EQ(lumoExportToHostCopy(e, raw.data(), w, unsigned(w * channels * bytes), hgt, &p), LUMO_OK);
            lumoExportToHostDestroy(e);
            d.picture.width = int(w);
            d.picture.height = int(hgt);
            d.picture.channels = channels;
            d.picture.bits = int(d.report.bitsPerChannel);
            d.picture.samples.resize(size_t(w) * hgt * channels);
            for (size_t i = 0; i < d.picture.samples.size(); ++i)
                d.picture.samples[i] = bytes == 1 ? raw[i] : uint32_t(raw[2 * i] | raw[2 * i + 1] << 8);
        }
        delete[] d.report.comment;
        lumoDecoderJ2kDestroy(h);
    }
    FreeInfoArrays(info);
    return d;
}

// Largest absolute difference of two pictures of one shape (-1 when the shapes differ).
long MaxDiff(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
    long m = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) m = std::max(m, std::labs(long(a.samples[i]) - long(b.samples[i])));
    return m;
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
        {7, 3, 1, 8, "-n 2"},
        {1, 1, 1, 8, "-n 1"},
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
        std::printf("%s: max diff %ld, PSNR %.3f vs %.3f\n", o, diff, Psnr(d.picture, src, 8), Psnr(ref, src, 8));
        EXPECT_NEAR(Psnr(d.picture, src, 8), Psnr(ref, src, 8), 0.1) << o;
    }
}

}  // namespace
