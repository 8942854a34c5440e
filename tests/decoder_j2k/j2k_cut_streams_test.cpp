// j2k_cut_streams_test.cpp - codestreams and JP2 files that opj_compress wrote, cut short at a table of positions
// as a damaged file or a hostile upload would be, and decoded through every resolution level, alone and in
// batches: a cut inside the main header is refused as a format error, every later cut decodes and never touches
// memory outside its buffers (run it in the sanitizer build), and what lies wholly before the cut decodes as in
// the whole stream
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "j2k_corpus.h"
#include "j2k_planned_decoder.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"

using namespace j2ktest;

namespace {

// ---- the streams ----

struct StreamCase {
    const char* name;  // file name (.j2k or .jp2)
    int width, height, channels, bits;
    const char* options;  // opj_compress's
    bool raw;  // the picture goes to opj_compress as planar raw samples (-F), which takes four components
};

// The stream's name stands for the case in test names and messages.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// 8, 12 and 16 bits; 1, 3 and 4 components; one and several tiles, tile-parts, layers, every progression, 5/3 and
// 9/7, precincts, the arithmetic-coder bypass with termination on each pass, SOP and EPH markers, a JP2 file.
const StreamCase kStreams[] = {
    {"gray8_layers.j2k", 96, 80, 1, 8, "-n 4 -r 30,10,4 -b 32,32", false},
    {"gray12_rpcl_tileparts.j2k", 96, 80, 1, 12, "-n 4 -p RPCL -TP R", false},
    {"gray16_lossless.j2k", 128, 128, 1, 16, "", false},
    {"gray16_bypass_termall.j2k", 112, 96, 1, 16, "-n 4 -M 5 -SOP -EPH", false},
    {"rgb8_tiles.j2k", 112, 96, 3, 8, "-t 48,48 -n 3", false},
    {"rgb16_tiles_layers.j2k", 96, 96, 3, 16, "-t 64,64 -n 3 -r 8,3,1 -p RLCP", false},
    {"rgb12_97_precincts.jp2", 96, 80, 3, 12, "-I -r 10,4 -c [32,32],[32,32] -p PCRL", false},
    {"cmyk8_cprl.j2k", 64, 64, 4, 8, "-n 3 -p CPRL -t 32,64", true},
};

// FNV-1a of the table: a changed table makes its streams anew.
std::string CorpusKey() {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const std::string& s) {
        for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    };
    for (const StreamCase& c : kStreams)
        mix(std::string(c.name) + c.options + std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
            std::to_string(c.channels) + "x" + std::to_string(c.bits) + (c.raw ? "r" : "p"));
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string CorpusDir() {
#ifdef J2K_CUT_CORPUS
    const std::string base = J2K_CUT_CORPUS;
#else
    const std::string base = "/tmp/j2k_cut_corpus";
#endif
    return base + "/" + CorpusKey();
}

// Four planes of 8-bit samples one after the other, as opj_compress reads a .raw file.
void WritePlanarRaw(const std::string& path, const Picture& p) {
    Bytes b;
    for (int c = 0; c < p.channels; ++c)
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) b.push_back(uint8_t(p.at(x, y, c)));
    WriteFile(path, b);
}

// Makes every stream of the table into the corpus folder (once: a folder made before is kept). It runs before the
// first call of the SDK: opj_compress is a child process, and a process forks safely only while it has one thread
// (qemu-user may hang on a fork in a threaded guest).
bool MakeCorpus() {
    const std::string dir = CorpusDir();
    struct stat st;
    if (stat((dir + "/complete").c_str(), &st) == 0) return true;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    Run("mkdir -p " + parent);
    // Made aside and renamed into place, so that test processes started together never read half a corpus.
    const std::string work = dir + ".tmp" + std::to_string(getpid());
    Run("rm -rf " + work);
    if (Run("mkdir -p " + work) != 0) return false;
    uint32_t seed = 700;
    for (const StreamCase& c : kStreams) {
        const Picture p = MakePicture(c.width, c.height, c.channels, c.bits, seed++);
        std::string src, extra;
        if (c.raw) {
            src = work + "/" + c.name + ".raw";
            WritePlanarRaw(src, p);
            extra = " -F " + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                    std::to_string(c.channels) + "," + std::to_string(c.bits) + ",u";
        } else {
            src = work + "/" + c.name + (c.channels == 1 ? ".pgm" : ".ppm");
            WritePnm(src, p);
        }
        if (Run("opj_compress -i " + src + " -o " + work + "/" + c.name + extra + " " + c.options) != 0) {
            std::fprintf(stderr, "j2k_cut_stream_tests: opj_compress refused %s (%s)\n", c.name, c.options);
            Run("rm -rf " + work);
            return false;
        }
        std::remove(src.c_str());
    }
    WriteFile(work + "/complete", Bytes{'1'});
    if (rename(work.c_str(), dir.c_str()) != 0) Run("rm -rf " + work);  // another process was first
    return stat((dir + "/complete").c_str(), &st) == 0;
}

// ---- codestream layout, read independently of the decoder ----

struct TilePart {
    int tile = 0;
    uint64_t start = 0, end = 0;  // from the SOT marker to the end of its data
};

struct Layout {
    uint64_t mainHeaderEnd = 0;  // the first SOT marker
    std::vector<TilePart> parts;  // in stream order
    std::vector<uint64_t> sops;  // SOP marker segments in the tile-parts' data (FF 91 00 04)
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
    int tilesX = 1;
};

uint32_t Be(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | (at + size_t(i) < b.size() ? b[at + size_t(i)] : 0u);
    return v;
}

// The main header's end and the tile-parts of a whole codestream (or of the jp2c box of a JP2 file).
Layout ReadLayout(const Bytes& b) {
    Layout l;
    size_t p = 0;
    while (p + 1 < b.size() && !(b[p] == 0xFF && b[p + 1] == 0x4F && b[p + 2] == 0xFF && b[p + 3] == 0x51)) ++p;
    p += 2;
    while (p + 4 <= b.size() && Be(b, p, 2) != 0xFF90) {
        if (Be(b, p, 2) == 0xFF51) {
            // Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz behind the marker, Lsiz and Rsiz.
            l.width = Be(b, p + 6, 4) - Be(b, p + 14, 4);
            l.height = Be(b, p + 10, 4) - Be(b, p + 18, 4);
            l.tileWidth = Be(b, p + 22, 4);
            l.tileHeight = Be(b, p + 26, 4);
            l.tilesX = int((Be(b, p + 6, 4) - Be(b, p + 30, 4) + l.tileWidth - 1) / l.tileWidth);
        }
        p += 2 + Be(b, p + 2, 2);
    }
    l.mainHeaderEnd = p;
    while (p + 12 <= b.size() && Be(b, p, 2) == 0xFF90) {
        TilePart t;
        t.tile = int(Be(b, p + 4, 2));
        t.start = p;
        const uint32_t psot = Be(b, p + 6, 4);
        t.end = psot == 0 ? b.size() - 2 : p + psot;
        l.parts.push_back(t);
        p = t.end;
    }
    // Coded data never holds FF 91: every such pair behind a tile-part header starts an SOP marker segment.
    for (const TilePart& t : l.parts)
        for (uint64_t q = t.start + 12; q + 4 <= t.end && q + 4 <= b.size(); ++q)
            if (Be(b, size_t(q), 4) == 0xFF910004) l.sops.push_back(q);
    return l;
}

// ---- decoding ----

class J2kCutStreams : public ::testing::TestWithParam<StreamCase> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(lumoInit(1, true), LUMO_OK);
        vevoRizParameters* record = nullptr;
        ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
        ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    }
};

Picture Export(lumoDeviceSurfaceBuffer_t* surface, const lumoDecoderJ2kReport_t& r) {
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

// A decoder planned from the header information of the bytes it is made with, as a user makes one.
struct Decoder : PlannedDecoder {
    explicit Decoder(const Bytes& b, unsigned batch = 1) : PlannedDecoder(b, batch, true) {}
    // One image at `levels` resolution levels (0: all); the picture when the status is LUMO_OK.
    lumoStatus_t Decode(const Bytes& b, uint32_t levels, Picture* picture) {
        Bytes copy = b;  // the decoder may work in the bytes it is given
        lumoDecoderJ2kDynamicParameters_t dyn{};
        dyn.resolutionLevels = levels;
        lumoDecoderJ2kReport_t r{};
        const lumoStatus_t s = lumoDecoderJ2kTransform(handle, &dyn, copy.data(), copy.size(), 0, &r);
        delete[] r.comment;
        if (s == LUMO_OK && picture != nullptr) *picture = r.width > 0 ? Export(surface, r) : Picture();
        return s;
    }
};

// The w x h part of a picture at (x0, y0).
Picture Part(const Picture& p, int x0, int y0, int w, int h) {
    Picture c = p;
    c.width = w;
    c.height = h;
    c.samples.clear();
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int k = 0; k < p.channels; ++k) c.samples.push_back(p.at(x, y, k));
    return c;
}

long CeilShift(long v, int d) { return (v + (1L << d) - 1) >> d; }

// Where the streams are cut: inside the main header, at and inside tile-part headers, at and just past the end of
// every tile-part, a spread of fractions of the whole, at the EOC marker, and at and inside the first, a middle and the
// last SOP marker segment.
std::vector<size_t> CutPositions(const Bytes& b, const Layout& l) {
    std::set<size_t> at = {2,
                           20,
                           size_t(l.mainHeaderEnd) - 1,
                           size_t(l.mainHeaderEnd),
                           size_t(l.mainHeaderEnd) + 7,
                           b.size() - 2,
                           b.size() - 1};
    for (const TilePart& t : l.parts) {
        at.insert(size_t(t.start) + 13);  // inside the SOD marker
        at.insert(size_t(t.start) + 14);  // just behind it
        at.insert(size_t(t.end));
        at.insert(size_t(t.end) + 5);  // inside the next SOT marker segment
    }
    for (int k = 1; k < 40; ++k) at.insert(size_t(double(b.size()) * k / 40.0) + size_t(k % 7));
    if (!l.sops.empty())
        for (const uint64_t sop : {l.sops.front(), l.sops[l.sops.size() / 2], l.sops.back()})
            for (size_t into = 0; into < 6; ++into) at.insert(size_t(sop) + into);
    std::vector<size_t> out;
    for (size_t n : at)
        if (n > 0 && n < b.size()) out.push_back(n);
    return out;
}

TEST_P(J2kCutStreams, CutsAfterTheMainHeaderDecodeWhatTheyHold) {
    const StreamCase& c = GetParam();
    const Bytes whole = ReadFile(CorpusDir() + "/" + c.name);
    ASSERT_FALSE(whole.empty()) << c.name;
    const Layout layout = ReadLayout(whole);
    ASSERT_FALSE(layout.parts.empty()) << c.name;
    Decoder full(whole);
    ASSERT_EQ(full.status, LUMO_OK) << c.name;
    const uint32_t levels = full.info.resolutionLevels;
    ASSERT_GE(levels, 2u);
    // The whole stream at every resolution level.
    std::vector<Picture> ref(levels + 1);
    for (uint32_t r = 1; r <= levels; ++r) {
        ASSERT_EQ(full.Decode(whole, r, &ref[r]), LUMO_OK) << c.name << " level " << r;
        ASSERT_GT(ref[r].width, 0) << c.name;
    }
    // Tile-parts of each tile; with one tile cut into tile-parts by resolution, tile-part k holds resolution k.
    const bool byResolution = std::string(c.options).find("-TP R") != std::string::npos;
    int tiles = 0;
    for (const TilePart& t : layout.parts) tiles = std::max(tiles, t.tile + 1);
    auto tileWhole = [&](int tile, size_t cut) {
        for (const TilePart& t : layout.parts)
            if (t.tile == tile && t.end > cut) return false;
        return true;
    };
    // The pictures of the cuts at an SOP marker: a cut 2 to 5 bytes behind one (the marker read, its segment not)
    // holds no more packet data, and decodes to the same picture.
    std::map<size_t, std::vector<Picture>> atSop;
    auto sopBefore = [&](size_t n) -> const std::vector<Picture>* {
        for (size_t back = 2; back < 6 && back <= n; ++back) {
            const auto it = atSop.find(n - back);
            if (it != atSop.end()) return &it->second;
        }
        return nullptr;
    };
    for (const size_t n : CutPositions(whole, layout)) {
        const Bytes cut(whole.begin(), whole.begin() + long(n));
        const bool cutAtSop = std::find(layout.sops.begin(), layout.sops.end(), uint64_t(n)) != layout.sops.end();
        if (cutAtSop) atSop[n].resize(levels + 1);
        const std::vector<Picture>* sameAs = sopBefore(n);
        Decoder d(cut);
        // A cut inside the main header is refused by the header information as a format error; a cut after it
        // decodes at every level what the stream still holds.
        if (n <= layout.mainHeaderEnd) {
            EXPECT_EQ(d.status, LUMO_INVALID_FORMAT) << c.name << " cut at " << n;
            continue;
        }
        EXPECT_EQ(d.status, LUMO_OK) << c.name << " cut at " << n;
        if (d.status != LUMO_OK) continue;
        for (uint32_t r = 1; r <= levels; ++r) {
            Picture p;
            const lumoStatus_t s = d.Decode(cut, r, &p);
            EXPECT_EQ(s, LUMO_OK) << c.name << " cut at " << n << " level " << r;
            if (s != LUMO_OK) continue;
            const bool sized = p.width == ref[r].width && p.height == ref[r].height && p.channels == ref[r].channels;
            EXPECT_TRUE(sized) << c.name << " cut at " << n << " level " << r << ": " << p.width << " x " << p.height
                               << " x " << p.channels;
            if (!sized) continue;
            if (cutAtSop) atSop[n][r] = p;
            if (sameAs != nullptr) {
                EXPECT_TRUE(p.samples == (*sameAs)[r].samples)
                    << c.name << " cut at " << n << " level " << r << ": not the picture of the cut at its SOP marker";
            }
            const int dropped = int(levels - r);
            if (byResolution) {
                // Resolutions 0 to r - 1 lie in tile-parts 0 to r - 1.
                if (r - 1 < layout.parts.size() && layout.parts[r - 1].end <= n) {
                    EXPECT_TRUE(p.samples == ref[r].samples) << c.name << " cut at " << n << " level " << r;
                }
                continue;
            }
            for (int t = 0; t < tiles; ++t) {
                if (!tileWhole(t, n)) continue;
                const long tx = t % layout.tilesX, ty = t / layout.tilesX;
                const long x0 = CeilShift(tx * long(layout.tileWidth), dropped);
                const long y0 = CeilShift(ty * long(layout.tileHeight), dropped);
                const long x1 = CeilShift(std::min<long>((tx + 1) * long(layout.tileWidth), layout.width), dropped);
                const long y1 = CeilShift(std::min<long>((ty + 1) * long(layout.tileHeight), layout.height), dropped);
                if (x1 <= x0 || y1 <= y0) continue;
                EXPECT_TRUE(Part(p, int(x0), int(y0), int(x1 - x0), int(y1 - y0)).samples ==
                            Part(ref[r], int(x0), int(y0), int(x1 - x0), int(y1 - y0)).samples)
                    << c.name << " cut at " << n << " level " << r << " tile " << t;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OpenJpegStreams, J2kCutStreams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Tile-part lengths (Psot) that lie, as a damaged or hostile file has them: longer than the stream, 0 (to the end),
// shorter than the tile-part's own header, one byte off: each decodes or fails as a format error, at every level.
TEST(J2kDamagedStreams, TilePartLengthsThatLieGiveStatusesOnly) {
    ASSERT_EQ(lumoInit(1, true), LUMO_OK);
    vevoRizParameters* record = nullptr;
    ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
    ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    for (const char* name : {"gray12_rpcl_tileparts.j2k", "rgb8_tiles.j2k", "rgb16_tiles_layers.j2k"}) {
        const Bytes whole = ReadFile(CorpusDir() + "/" + name);
        ASSERT_FALSE(whole.empty()) << name;
        const Layout layout = ReadLayout(whole);
        Decoder d(whole);
        ASSERT_EQ(d.status, LUMO_OK) << name;
        const uint32_t levels = d.info.resolutionLevels;
        for (size_t k = 0; k < layout.parts.size(); ++k) {
            const uint32_t real = uint32_t(layout.parts[k].end - layout.parts[k].start);
            for (uint32_t lie : {0x7FFFFFFFu, 0x80000000u, 0u, 1u, 13u, real - 1, real + 1}) {
                Bytes b = whole;
                const size_t at = size_t(layout.parts[k].start) + 6;
                for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(lie >> (24 - 8 * i));
                for (uint32_t r = 1; r <= levels; ++r) {
                    Picture p;
                    const lumoStatus_t s = d.Decode(b, r, &p);
                    EXPECT_TRUE(s == LUMO_OK || s == LUMO_INTERNAL_ERROR || s == LUMO_INVALID_FORMAT)
                        << name << " tile-part " << k << " Psot " << lie << " level " << r << ": status " << s;
                }
            }
        }
    }
}

// Batches of cuts of one single-tile stream: each image of a batch is Transform's picture of the same cut.
TEST(J2kCutStreamBatches, EveryCutInABatchEqualsItsTransform) {
    ASSERT_EQ(lumoInit(1, true), LUMO_OK);
    vevoRizParameters* record = nullptr;
    ASSERT_EQ(lumoGetSdkParametersHandle(&record), LUMO_OK);
    ASSERT_EQ(lumoDecoderJ2kLibraryInit(record), LUMO_OK);
    for (const char* name : {"gray16_lossless.j2k", "gray16_bypass_termall.j2k", "gray8_layers.j2k"}) {
        const Bytes whole = ReadFile(CorpusDir() + "/" + name);
        ASSERT_FALSE(whole.empty()) << name;
        const Layout layout = ReadLayout(whole);
        // Cuts after the main header, spread over the packets.
        std::vector<Bytes> cuts;
        for (int k = 1; k <= 6; ++k) {
            const size_t n = size_t(layout.mainHeaderEnd) + 14 +
                             size_t(double(whole.size() - layout.mainHeaderEnd - 14) * k / 7.0) + size_t(k);
            cuts.emplace_back(whole.begin(), whole.begin() + long(n));
        }
        std::vector<Picture> singles;
        for (const Bytes& cut : cuts) {
            Decoder d(whole);
            ASSERT_EQ(d.status, LUMO_OK);
            Picture p;
            ASSERT_EQ(d.Decode(cut, 0, &p), LUMO_OK) << name << " cut at " << cut.size();
            singles.push_back(p);
        }
        Decoder d(whole, unsigned(cuts.size()));
        ASSERT_EQ(d.status, LUMO_OK);
        for (int round = 0; round < 2; ++round) {
            std::vector<Bytes> copies = cuts;
            for (Bytes& b : copies)
                ASSERT_EQ(lumoDecoderJ2kAddImageToBatch(d.handle, nullptr, b.data(), b.size()), LUMO_OK) << name;
            lumoDecoderJ2kReport_t r{};
            ASSERT_EQ(lumoDecoderJ2kTransformBatch(d.handle, &r), LUMO_OK) << name;
            for (size_t i = 0; i < cuts.size(); ++i) {
                if (i > 0) {
                    int left = -1;
                    delete[] r.comment;
                    r.comment = nullptr;
                    ASSERT_EQ(lumoDecoderJ2kGetNextDecodedImage(d.handle, &r, &left), LUMO_OK);
                    EXPECT_EQ(left, int(cuts.size() - 1 - i));
                }
                const Picture p = Export(d.surface, r);
                EXPECT_TRUE(p.samples == singles[i].samples && p.width == singles[i].width)
                    << name << " cut at " << cuts[i].size() << " round " << round;
            }
            delete[] r.comment;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool made = MakeCorpus();
    if (argc > 1 && std::strcmp(argv[1], "--make-corpus") == 0) return made ? 0 : 1;
    if (!made) std::fprintf(stderr, "j2k_cut_stream_tests: the streams could not be made in %s\n", CorpusDir().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
