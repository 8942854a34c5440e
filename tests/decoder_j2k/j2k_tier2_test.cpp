// j2k_tier2_test.cpp - packet reading on OpenJPEG's codestreams: every tile-part consumed to
// its end in every progression and tiling, packet lengths against PLT, code-block gathering,
// refusals, and a seeded mutation loop over the header and tile readers
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FileFormatJP2Reader.h"
#include "Image.h"
#include "J2kExceptions.h"
#include "Tier2/BitStreamReader.h"
#include "Tier2/BitStreamTileReader.h"
#include "Tier2/HeaderDecoder.h"
#include "j2k_corpus.h"

using namespace j2k;
using namespace j2ktest;

namespace {

// The readers of one stream, each tile read and every code-block gathered.
struct Tier2Run {
    lumoDecoderJ2kStaticParametersInternal_t params;
    lumoDecoderJ2kDynamicParameters_t dyn{};
    std::unique_ptr<UnmanagedMemoryStream> stream;
    std::unique_ptr<BinaryReader> reader;
    std::unique_ptr<HeaderJP2> jp2;
    std::unique_ptr<HeaderDecoder> decoder;
    std::unique_ptr<Image> image;
    BitStreamReader codestream;
    BitStreamTileReader tiles;
    std::string error;
    // Per tile: the packets read and the ends of its tile-parts' bodies.
    std::vector<std::vector<PacketSpan>> packets;
    std::vector<std::vector<uint64_t>> partEnds;
    size_t codeblocks = 0, gatheredBytes = 0;

    explicit Tier2Run(const Bytes& b, float rate = 1000.0f, uint64_t length = 0, bool mode = false, bool dump = false) {
        params.dumpMainHeader = params.dumpTilePartHeaders = params.printMarkerPositions = dump;
        dyn.truncationRate = rate;
        dyn.truncationLength = length;
        dyn.truncationMode = mode;
        try {
            stream.reset(new UnmanagedMemoryStream(b.data(), b.size()));
            reader.reset(new BinaryReader(stream.get()));
            FileFormatJP2_Reader jr(reader.get(), &params);
            jp2.reset(jr.Read());
            decoder.reset(new HeaderDecoder(jp2.get(), reader.get(), &params));
            image.reset(decoder->GetImage());
            image->SetTileComponentsParameters();
            codestream.Init(decoder.get(), reader.get(), image.get(), &params, &dyn);
            tiles.Init(&codestream);
            std::vector<unsigned char> buffer;
            for (int t = 0; t < image->tileCount; ++t) {
                tiles.SetTile(t % image->tilesX, t / image->tilesX);
                packets.push_back(tiles.Packets());
                std::vector<uint64_t> ends;
                for (int k = 0; k < codestream.tilePartsRead[size_t(t)]; ++k)
                    ends.push_back(codestream.tilePartOffset[size_t(t)][size_t(k)] +
                                   uint64_t(codestream.tilePartLength[size_t(t)][size_t(k)]) -
                                   uint64_t(codestream.tilePartHeaderLength[size_t(t)][size_t(k)]));
                partEnds.push_back(ends);
                Gather(buffer, t);
            }
        } catch (const JP2Exception& e) {
            error = e.Message();
        } catch (const char* e) {
            error = std::string("plain: ") + e;
        }
    }

    void Gather(std::vector<unsigned char>& buffer, int t) {
        auto& table = tiles.Codeblocks();
        size_t blocks = 0;
        for (auto& comp : table)
            for (auto& res : comp)
                for (auto& band : res) blocks += band.blocks.size();
        buffer.assign(stream->Length() + 16 * blocks + 16, 0);
        uint64_t offset = 0;
        for (int c = 0; c < image->componentCount; ++c) {
            Subband* root = tiles.GetSubbandTree(c);
            const int nl = root->resolution;
            for (int r = 0; r <= nl; ++r)
                for (int b = r == 0 ? 0 : 1; b < (r == 0 ? 1 : 4); ++b) {
                    Subband* band = root->GetSubbandByIndex(r, b);
                    const IntPoint n = band->GetCodeblocksNumber();
                    for (int y = 0; y < n.y; ++y)
                        for (int x = 0; x < n.x; ++x) {
                            CodeblockLayers rec;
                            tiles.GetCodeblock(c, y, x, band, 1, -1, &rec, buffer.data(), buffer.size(), offset, 1.0);
                            ++codeblocks;
                            gatheredBytes += size_t(rec.length);
                            if (rec.length > 0) {
                                EXPECT_EQ(buffer[rec.dataOffset + size_t(rec.length)], 0xFF);
                                EXPECT_EQ(rec.dataOffset % 8, 0u);
                            }
                        }
                }
        }
        (void)t;
    }
};

struct Tier2Case {
    int w, h, channels;
    const char* options;
};

const std::vector<Tier2Case>& Tier2Corpus() {
    static const std::vector<Tier2Case> cases = {
        {64, 48, 1, "-n 3"},
        {257, 131, 3, "-p LRCP -r 40,20,10 -n 5"},
        {257, 131, 3, "-p RLCP -r 40,20,10 -c [64,64],[32,32] -n 4"},
        {257, 131, 3, "-p RPCL -r 40,10 -c [64,64],[32,32] -n 4 -b 16,16"},
        {257, 131, 3, "-p PCRL -c [64,64],[32,32],[16,16] -n 3 -b 8,8"},
        {257, 131, 3, "-p CPRL -c [32,32],[16,16] -n 3 -b 4,4"},
        {200, 150, 3, "-t 64,64 -TP R -p RPCL -r 30,10"},
        {200, 150, 1, "-t 64,64 -TP L -r 30,20,10"},
        {200, 150, 3, "-t 100,64 -TP C -p CPRL"},
        {120, 90, 1, "-d 10,20 -t 64,64 -T 5,5 -n 3 -p PCRL -c [16,16]"},
        {96, 64, 3, "-SOP -EPH -PLT -TLM -t 48,32 -r 20,5"},
        {96, 64, 1, "-POC T0=0,0,2,3,1,LRCP/T0=0,0,2,6,1,RPCL -n 5 -r 30,20,10"},
        {64, 64, 1, "-M 63 -n 4"},
        {64, 64, 3, "-I -r 20 -n 4"},
        {7, 3, 1, "-n 2"},
        {1, 1, 1, "-n 1"},
    };
    return cases;
}

// The header description and the marker and packet lines the reader switches print, against
// opj_dump's reading of the same stream and a hand-made POC segment.
TEST(J2kTier2, DiagnosticTextOfHeadersAndPackets) {
    Bytes b = Compress(MakePicture(64, 48, 1, 8, 77), "-I -n 3 -t 32,48 -TLM", "dump.j2k");
    ASSERT_FALSE(b.empty());
    const std::string dump = Capture("opj_dump -i " + Dir().File("dump.j2k"));
    // A main-header POC: resolutions 0..2, component 0, one layer, RLCP.
    size_t sot = 2;
    while (uint16_t(b[sot] << 8 | b[sot + 1]) != 0xFF90) sot += 2 + size_t(b[sot + 2] << 8 | b[sot + 3]);
    const Bytes poc{0xFF, 0x5F, 0, 9, 0, 0, 0, 1, 3, 1, 1};
    b.insert(b.begin() + long(sot), poc.begin(), poc.end());
    testing::internal::CaptureStdout();
    {
        Tier2Run run(b, 1000.0f, 0, false, true);
        EXPECT_EQ(run.error, "");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    auto has = [&](const std::string& text) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    };
    has("Main header:\n[SIZ]\n Capabilities      : 0\n Image size        : 64 x 48, (offset = 0, 0)\n"
        " Tile size         : 32 x 48, (offset = 0, 0)\n Component(s)      : 1\n Bit depth         : 8\n"
        " Origin signed     : False\n Subsampling factor: (1, 1)\n");
    has("[COD]\n Coding style    : 0\n DWT levels      : 2\n Progression type: LRCP\n Number of layers: 1\n");
    has(" DWT type        : CDF 9/7 (Lossy/Irreversible)\n MCT used        : False\n");
    has("[POC]\n Change_idx RS CS LE RE CE P\n   0      0     0     1      3     1  RLCP progression\n");
    // Exponents and step sizes in subband order, as opj_dump reads them.
    std::string steps = "[QCD]\n Quantization type : ";
    const size_t at = out.find(steps);
    ASSERT_NE(at, std::string::npos);
    size_t d = dump.find("stepsizes (m,e)=");
    ASSERT_NE(d, std::string::npos);
    d += 16;
    std::string expected = " Exp / Step        : \n";
    for (int k = 0; k < 7; ++k) {
        int m = 0, e = 0;
        ASSERT_EQ(std::sscanf(dump.c_str() + dump.find('(', d), "(%d,%d)", &m, &e), 2);
        d = dump.find(')', dump.find('(', d)) + 1;
        char line[96];
        std::snprintf(line, sizeof(line), "   %d, %d = %2d \t%.8f\n", k == 0 ? 0 : (k - 1) / 3 + 1,
                      k == 0 ? 0 : (k - 1) % 3 + 1, e, (1.0 + m / 2048.0) / double(1 << e));
        expected += line;
    }
    has(expected);
    // TLM entries carry each tile-part's Psot.
    std::vector<uint32_t> psot;
    for (size_t i = sot; i + 10 <= b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0x90)
            psot.push_back(uint32_t(b[i + 6]) << 24 | b[i + 7] << 16 | b[i + 8] << 8 | b[i + 9]);
    ASSERT_EQ(psot.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        char line[96];
        std::snprintf(line, sizeof(line), "   length[%3d]: tile = %3d, tile-part length = %d\n", t, t,
                      int(psot[size_t(t)]));
        has(line);
    }
    // Stored segments at opj_dump's positions (ours: the length field; opj_dump: the marker).
    for (const char* marker : {"0xff51", "0xff52", "0xff5c", "0xff55"}) {
        const size_t m = dump.find(std::string("type=") + marker);
        ASSERT_NE(m, std::string::npos) << marker;
        const long pos = DumpValue(dump, "pos=", m), len = DumpValue(dump, "len=", m);
        const char* name = std::string(marker) == "0xff51"   ? "SIZ"
                           : std::string(marker) == "0xff52" ? "COD"
                           : std::string(marker) == "0xff5c" ? "QCD"
                                                             : "TLM0";
        has(std::string("Found marker ") + name + " pos " + std::to_string(pos + 2) + " len " +
            std::to_string(len - 2) + ".\n");
    }
    has("\nHeader of tile 1, tile-part 0:\n");
    // One packet per tile: its three resolutions' seven subbands, one code-block each, sized
    // from the 32 x 48 tile's subbands.
    size_t count = 0;
    for (size_t i = out.find("ph subband "); i != std::string::npos; i = out.find("ph subband ", i + 1)) ++count;
    EXPECT_EQ(count, 14u);
    has("read codeblock info: w 8 h 12 ");
    has("read codeblock info: w 16 h 24 ");
    EXPECT_NE(out.find("ph subband 3 at 0x"), std::string::npos);
}

TEST(J2kTier2, EveryTilePartIsConsumedToItsEnd) {
    int index = 0;
    for (const Tier2Case& c : Tier2Corpus()) {
        const Bytes b = Compress(MakePicture(c.w, c.h, c.channels, 8, uint32_t(40 + index)), c.options,
                                 "t2_" + std::to_string(index) + ".j2k");
        ++index;
        ASSERT_FALSE(b.empty()) << c.options;
        Tier2Run run(b);
        ASSERT_EQ(run.error, "") << c.options;
        ASSERT_EQ(int(run.packets.size()), run.image->tileCount) << c.options;
        for (size_t t = 0; t < run.packets.size(); ++t) {
            const auto& ends = run.partEnds[t];
            ASSERT_FALSE(ends.empty()) << c.options << " tile " << t;
            std::vector<uint64_t> last(ends.size(), 0);
            for (const PacketSpan& p : run.packets[t]) {
                ASSERT_LT(size_t(p.tilePart), ends.size());
                EXPECT_LE(p.end, ends[size_t(p.tilePart)]) << c.options;
                last[size_t(p.tilePart)] = std::max(last[size_t(p.tilePart)], p.end);
            }
            for (size_t k = 0; k < ends.size(); ++k)
                EXPECT_EQ(last[k], ends[k]) << c.options << " tile " << t << " part " << k;
        }
        EXPECT_GT(run.codeblocks, 0u);
        EXPECT_GT(run.gatheredBytes, 0u) << c.options;
    }
}

// The Iplt values of every PLT segment, in stream order.
std::vector<uint64_t> PltLengths(const Bytes& b) {
    std::vector<uint64_t> lengths;
    size_t i = 2;
    while (i + 4 <= b.size() && !(b[i] == 0xFF && b[i + 1] == 0x90)) i += 2 + size_t(b[i + 2] << 8 | b[i + 3]);
    // Tile-part by tile-part: the segments of its header up to SOD.
    while (i + 12 <= b.size() && b[i] == 0xFF && b[i + 1] == 0x90) {
        const size_t psot = size_t(b[i + 6]) << 24 | size_t(b[i + 7]) << 16 | size_t(b[i + 8]) << 8 | b[i + 9];
        size_t k = i + 12;
        while (k + 4 <= b.size() && !(b[k] == 0xFF && b[k + 1] == 0x93)) {
            const size_t len = size_t(b[k + 2] << 8 | b[k + 3]);
            if (b[k + 1] == 0x58) {
                uint64_t v = 0;
                for (size_t j = k + 5; j < k + 2 + len; ++j) {
                    v = (v << 7) | (b[j] & 0x7F);
                    if (!(b[j] & 0x80)) {
                        lengths.push_back(v);
                        v = 0;
                    }
                }
            }
            k += 2 + len;
        }
        i += psot;
    }
    return lengths;
}

TEST(J2kTier2, PacketLengthsMatchPlt) {
    const char* options[] = {"-PLT -p LRCP -r 20,10 -n 4", "-PLT -SOP -EPH -p RPCL -c [32,32] -n 3",
                             "-PLT -t 64,48 -p CPRL -r 10,5"};
    int index = 0;
    for (const char* o : options) {
        const Bytes b =
            Compress(MakePicture(130, 97, 3, 8, uint32_t(60 + index)), o, "plt" + std::to_string(index) + ".j2k");
        ASSERT_FALSE(b.empty());
        Tier2Run run(b);
        ASSERT_EQ(run.error, "") << o;
        std::vector<uint64_t> read;
        for (const auto& tile : run.packets)
            for (const PacketSpan& p : tile) read.push_back(p.end - p.start);
        ++index;
        const std::vector<uint64_t> plt = PltLengths(b);
        EXPECT_EQ(read.size(), plt.size()) << o;
        for (size_t i = 0; i < std::min(read.size(), plt.size()); ++i)
            if (read[i] != plt[i]) {
                ADD_FAILURE() << o << " packet " << i << ": " << read[i] << " != " << plt[i];
                break;
            }
    }
}

TEST(J2kTier2, RefusalsOfTheCodestreamAndPacketReaders) {
    const Bytes base = Compress(MakePicture(64, 48, 1, 8, 70), "-n 3 -r 10,5", "t2base.j2k");
    size_t sot = 0;
    while (!(base[sot] == 0xFF && base[sot + 1] == 0x90)) ++sot;
    struct Case {
        const char* name;
        Bytes stream;
        float rate;
        uint64_t length;
        const char* message;
    };
    Bytes lsot = base;
    lsot[sot + 3] = 11;
    Bytes isot = base;
    isot[sot + 5] = 9;
    Bytes psot = base;
    psot[sot + 6] = 0x80;
    const Bytes nine = Compress(MakePicture(32, 32, 1, 8, 71), "-n 2 -r 90,80,70,60,50,40,30,20,10", "nine.j2k");
    const std::vector<Case> cases = {
        {"both budgets", base, 2.0f, 100,
         "Cannot use 'truncationLength' and 'truncationRate' parameters at the same time."},
        {"tiny rate", Compress(MakePicture(64, 48, 1, 8, 70), "-n 3 -C " + std::string(200, 'c'), "t2com.j2k"), 0.0001f,
         0, "Requested bitrate is too small."},
        {"Lsot", lsot, 1000.0f, 0, "Wrong length for SOT marker segment: 11"},
        {"Isot", isot, 1000.0f, 0, "Tile index too high in tile-part."},
        {"Psot", psot, 1000.0f, 0, "Tile length larger than maximum supported"},
        {"nine layers", nine, 1000.0f, 0, "No more than 8 quality layers are allowed\n"},
    };
    for (const Case& c : cases) {
        Tier2Run run(c.stream, c.rate, c.length);
        EXPECT_EQ(run.error, c.message) << c.name;
    }
}

TEST(J2kTier2, BudgetKeepsWholeLowLayersFirst) {
    const Bytes b = Compress(MakePicture(128, 128, 1, 8, 72), "-n 4 -r 40,20,10,5", "budget.j2k");
    Tier2Run full(b);
    ASSERT_EQ(full.error, "");
    uint64_t last = 0;
    for (uint64_t budget :
         {uint64_t(b.size() / 8), uint64_t(b.size() / 3), uint64_t(b.size() / 2), uint64_t(b.size())}) {
        Tier2Run cut(b, 0.0f, budget);
        ASSERT_EQ(cut.error, "");
        EXPECT_LE(cut.codestream.NumberOfReadBytes(), budget);
        EXPECT_GE(cut.gatheredBytes, last);
        last = cut.gatheredBytes;
    }
    EXPECT_EQ(last, full.gatheredBytes);
}

// ---- packed packet headers (PPM, PPT) on hand-made codestreams ----

Bytes MarkerSegment(uint16_t marker, const Bytes& contents) {
    Bytes b;
    Put16(b, marker);
    Put16(b, uint32_t(contents.size() + 2));
    b.insert(b.end(), contents.begin(), contents.end());
    return b;
}

// One tile-part of a hand-made codestream: its SOT values and the segments of its header.
struct HandPart {
    int tile, part, parts;
    std::vector<Bytes> segments;
};

// A bare codestream of a 64 x 32 grey picture in tiles of 32 x 32 (two tiles), one layer, no
// decomposition: the main header with `mainExtra` before its first SOT, then the tile-parts in
// the order given, each with a body of one byte, then EOC.
Bytes HandMadeStream(const std::vector<Bytes>& mainExtra, const std::vector<HandPart>& parts) {
    Bytes b{0xFF, 0x4F};
    Bytes siz;
    Put16(siz, 0);
    for (uint32_t v : {64u, 32u, 0u, 0u, 32u, 32u, 0u, 0u}) Put32(siz, v);
    Put16(siz, 1);
    for (uint8_t v : {uint8_t(7), uint8_t(1), uint8_t(1)}) siz.push_back(v);
    for (const Bytes& seg : {MarkerSegment(0xFF51, siz), MarkerSegment(0xFF52, {0, 0, 0, 1, 0, 0, 4, 4, 0, 1}),
                             MarkerSegment(0xFF5C, {0x40, 0x40})})
        b.insert(b.end(), seg.begin(), seg.end());
    for (const Bytes& seg : mainExtra) b.insert(b.end(), seg.begin(), seg.end());
    for (const HandPart& part : parts) {
        size_t header = 0;
        for (const Bytes& seg : part.segments) header += seg.size();
        Bytes sot;
        Put16(sot, uint32_t(part.tile));
        Put32(sot, uint32_t(12 + header + 2 + 1));
        sot.push_back(uint8_t(part.part));
        sot.push_back(uint8_t(part.parts));
        const Bytes s = MarkerSegment(0xFF90, sot);
        b.insert(b.end(), s.begin(), s.end());
        for (const Bytes& seg : part.segments) b.insert(b.end(), seg.begin(), seg.end());
        for (uint8_t v : {uint8_t(0xFF), uint8_t(0x93), uint8_t(0)}) b.push_back(v);
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

// The packed packet headers the header decoder hands out for each tile of a stream, once all
// tile-part headers are read. The tile reader refuses such tiles before laying them out.
struct PackedRun {
    Tier2Run run;
    std::vector<Bytes> heads;
    explicit PackedRun(const Bytes& b) : run(b) {
        if (!run.image || !run.decoder) return;
        for (int t = 0; t < run.image->tileCount; ++t) {
            std::unique_ptr<ManagedMemoryStream> s(run.decoder->GetPackedPacketHead(t));
            heads.emplace_back(s->data(), s->data() + s->Length());
            // Every call hands out a copy of its own, from the start.
            std::unique_ptr<ManagedMemoryStream> again(run.decoder->GetPackedPacketHead(t));
            EXPECT_EQ(again->Position(), 0u);
            EXPECT_EQ(Bytes(again->data(), again->data() + again->Length()), heads.back()) << "tile " << t;
            EXPECT_NE(again.get(), s.get());
        }
    }
};

// PPT segments in two tiles of two tile-parts each, the tiles' tile-parts interleaved, one
// header's segments out of their Zppt order and one segment without bytes: each tile's stream is
// its own segments' bytes, tile-part by tile-part, each tile-part's by Zppt.
TEST(J2kTier2, PackedHeadersOfPptSegmentsGoToTheirTilesInOrder) {
    auto ppt = [](uint8_t z, const Bytes& data) {
        Bytes c{z};
        c.insert(c.end(), data.begin(), data.end());
        return MarkerSegment(0xFF61, c);
    };
    const Bytes b = HandMadeStream({}, {{0, 0, 2, {ppt(0, {0xA0, 0xA1})}},
                                        {1, 0, 2, {ppt(0, {0xB0})}},
                                        {0, 1, 2, {ppt(1, {0xA4, 0xA5}), ppt(0, {0xA2, 0xA3})}},
                                        {1, 1, 2, {ppt(0, {0xB1, 0xB2}), ppt(1, {})}}});
    const PackedRun r(b);
    EXPECT_EQ(r.run.error, "PacketDecoder: MemoryStream is not used");
    EXPECT_FALSE(r.run.tiles.TileLaidOut());
    ASSERT_EQ(r.heads.size(), 2u);
    EXPECT_EQ(r.heads[0], (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(r.heads[1], (Bytes{0xB0, 0xB1, 0xB2}));
}

// PPM data split over segments whose boundaries fall inside an Nppm field and inside a tile-part's
// packet headers: each tile gets exactly its tile-parts' bytes. An Nppm larger than what is left,
// or one the data end inside, takes only what is there: nothing is read past the data.
TEST(J2kTier2, PackedHeadersOfPpmSegmentsAreSplitByTileParts) {
    // Tile-parts in stream order: tile 0 part 0, tile 1 part 0, tile 0 part 1.
    const std::vector<HandPart> parts = {{0, 0, 2, {}}, {1, 0, 1, {}}, {0, 1, 2, {}}};
    const Bytes whole{0, 0, 0, 3, 0xC0, 0xC1, 0xC2, 0, 0, 0, 2, 0xD0, 0xD1, 0, 0, 0, 4, 0xC3, 0xC4, 0xC5, 0xC6};
    Bytes longLast = whole;
    longLast[15] = 0x03;
    longLast[16] = 0xE8;  // 1000 bytes claimed, 4 there
    const Bytes cutField(whole.begin(), whole.begin() + 15);  // the data end inside the last Nppm
    struct Case {
        const char* what;
        Bytes data;
        std::vector<size_t> splits;  // where one segment ends and the next begins
        Bytes tile0, tile1;
    };
    const Bytes c7{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}, d2{0xD0, 0xD1};
    const std::vector<Case> cases = {
        {"one segment", whole, {}, c7, d2},
        {"boundary inside an Nppm field", whole, {9}, c7, d2},
        {"boundary inside packet headers", whole, {19}, c7, d2},
        {"three segments", whole, {2, 9, 19}, c7, d2},
        {"a segment without bytes", whole, {9, 9}, c7, d2},
        {"last Nppm past the data", longLast, {9}, c7, d2},
        {"data ending inside an Nppm field", cutField, {9}, {0xC0, 0xC1, 0xC2}, d2},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> segments;
        size_t from = 0;
        std::vector<size_t> ends = c.splits;
        ends.push_back(c.data.size());
        for (size_t z = 0; z < ends.size(); ++z) {
            Bytes contents{uint8_t(z)};
            contents.insert(contents.end(), c.data.begin() + long(from), c.data.begin() + long(ends[z]));
            segments.push_back(MarkerSegment(0xFF60, contents));
            from = ends[z];
        }
        const PackedRun r(HandMadeStream(segments, parts));
        EXPECT_EQ(r.run.error, "PacketDecoder: MemoryStream is not used") << c.what;
        ASSERT_EQ(r.heads.size(), 2u) << c.what;
        EXPECT_EQ(r.heads[0], c.tile0) << c.what;
        EXPECT_EQ(r.heads[1], c.tile1) << c.what;
    }
}

// PPT segments the tile-part counts do not expect are a malformed header, refused with the format
// exception (the segment store would otherwise be asked for a segment it never got).
TEST(J2kTier2, PptSegmentsTheCountsDoNotExpectAreRefused) {
    const Bytes seg = MarkerSegment(0xFF61, {0, 0x11});
    struct Case {
        const char* what;
        std::vector<HandPart> parts;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a tile-part that comes twice",
         {{0, 0, 2, {seg}}, {0, 0, 2, {seg}}, {1, 0, 1, {seg}}},
         "PPT marker segment of tile-part 0 of tile 0 found in a second header of that tile-part"},
        {"a tile index changed into another tile's",
         {{0, 0, 1, {seg}}, {0, 0, 1, {seg}}},
         "PPT marker segment of tile-part 0 of tile 0 found in a second header of that tile-part"},
        {"a tile-part index beyond the tile's tile-parts",
         {{0, 0, 2, {seg}}, {1, 0, 1, {seg}}, {0, 3, 2, {seg}}},
         "PPT marker segment in tile-part 3 of tile 0, which has 2 tile-parts"},
        {"a Zppt beyond the header's segments",
         {{0, 0, 1, {MarkerSegment(0xFF61, {1, 0x11})}}, {1, 0, 1, {seg}}},
         "Zppt index out of range in PPT marker segment"},
    };
    for (const Case& c : cases) {
        Tier2Run run(HandMadeStream({}, c.parts));
        EXPECT_EQ(run.error, c.message) << c.what;
    }
    // The same tile-parts once each are read to the packet decoder's refusal.
    EXPECT_EQ(Tier2Run(HandMadeStream({}, {{0, 0, 1, {seg}}, {1, 0, 1, {seg}}})).error,
              "PacketDecoder: MemoryStream is not used");
}

// A bounded, seeded mutation loop: byte flips, cuts and length fields of the headers.
TEST(J2kTier2, MutatedStreamsGiveErrorsNeverCrashes) {
    const Bytes seeds[] = {
        Compress(MakePicture(96, 64, 3, 8, 80), "-SOP -EPH -t 48,32 -r 20,5 -p RPCL", "fuzz0.j2k"),
        Compress(MakePicture(96, 64, 1, 12, 81),
                 "-n 4 -c [32,32] -b 16,16 -r 30,10 -POC T0=0,0,2,1,1,LRCP/T0=0,0,5,1,2,RLCP", "fuzz1.j2k"),
        Compress(MakePicture(64, 48, 3, 8, 82), "-I -r 20 -n 3", "fuzz2.jp2"),
    };
    testsupport::Random rnd(1234);
    for (const Bytes& seed : seeds) {
        ASSERT_FALSE(seed.empty());
        for (int i = 0; i < 400; ++i) {
            Bytes m = seed;
            const int kind = int(rnd.Next() % 4);
            if (kind == 0) {
                m.resize(rnd.Next() % m.size());
            } else if (kind == 1) {
                for (int k = 0; k < 1 + int(rnd.Next() % 4); ++k)
                    m[rnd.Next() % m.size()] ^= uint8_t(1 + rnd.Next() % 255);
            } else if (kind == 2) {
                // A length field of the main header or a tile-part header.
                const size_t at = rnd.Next() % std::min<size_t>(m.size(), 300);
                m[at] = uint8_t(rnd.Next());
                if (at + 1 < m.size()) m[at + 1] = uint8_t(rnd.Next());
            } else {
                // Bytes of the packet area.
                const size_t at = m.size() / 3 + rnd.Next() % (m.size() - m.size() / 3);
                m[at] = uint8_t(rnd.Next());
            }
            Tier2Run run(m);
            (void)run;
        }
    }
}

}  // namespace
