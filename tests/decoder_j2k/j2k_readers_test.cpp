// j2k_readers_test.cpp - the decoder's readers from the inside: byte streams, the segment store,
// number texts, subband geometry, the JP2 box walk and the main-header refusals
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "FileFormatJP2Reader.h"
#include "Image.h"
#include "J2kExceptions.h"
#include "Reconstruction.h"
#include "Tier2/HeaderDecoder.h"
#include "Util/ConsoleUtil.h"
#include "Util/HashTable.h"
#include "j2k_corpus.h"

using namespace j2k;
using namespace j2ktest;

namespace {

// ---- byte streams ----
TEST(J2kStreams, BigEndianReadsAndEnds) {
    // Eleven bytes, split by the reads below into one 8-byte value and one 3-byte value, so the
    // next ReadByte meets the end exactly.
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C};
    UnmanagedMemoryStream s(bytes, sizeof(bytes));
    BinaryReader r(&s);
    EXPECT_EQ(r.ReadUInt64BE(), 0x0102030405060708ull);
    EXPECT_EQ(r.ReadUInt24BE(), 0x0A0B0Cu);
    EXPECT_EQ(r.ReadByte(), -1);
    // Seeking past the end is allowed: the call does not throw, and the reads that follow return 0
    // bytes. Seeking before the beginning is the case that throws.
    s.Seek(100, End);
    unsigned char buf[10];
    EXPECT_EQ(s.Read(buf, 0, 10), 0u);
    // From position 7 just four of the eleven bytes are left, so a request for 10 comes back short
    // with 4 rather than failing.
    s.Seek(7, Begin);
    EXPECT_EQ(s.Read(buf, 0, 10), 4u);
    EXPECT_THROW(s.Seek(-1, Begin), const char*);
    // A multi-byte read meeting the end takes the missing bytes as 0.
    s.Seek(9, Begin);
    EXPECT_EQ(r.ReadUInt32BE(), 0x0B0C0000u);
    // The caller owns the array from ReadChars and frees it with delete[]. Even a request for 0
    // characters gives a terminated string, which EXPECT_STREQ relies on.
    char* empty = r.ReadChars(0);
    EXPECT_STREQ(empty, "");
    delete[] empty;
}

TEST(J2kStreams, ManagedStreamCopiesAndMoves) {
    std::vector<unsigned char> v{1, 2, 3, 4, 5, 6};
    ManagedMemoryStream source(v, true);
    // Building the copy must not leave the source's cursor moved: the first Write further down
    // still takes the source's bytes from 1 on.
    ManagedMemoryStream copy(&source, 0, true);
    EXPECT_EQ(copy.Length(), 6u);
    EXPECT_EQ(copy.ReadByte(), 1);
    ManagedMemoryStream target;
    // Write takes its bytes at the source's cursor and advances it, so two calls of 2 bytes append
    // 1, 2 and then 3, 4. If the cursor stayed put, the value read back would be 0x01020102.
    target.Write(&source, 2);
    target.Write(&source, 2);
    // The cursor stands behind the written bytes, so it has to go back to the start before the
    // reader can see them.
    target.Seek(0, Begin);
    BinaryReader r(&target);
    EXPECT_EQ(r.ReadUInt32BE(), 0x01020304u);
    EXPECT_THROW(target.Seek(-1, Begin), const char*);
}

TEST(J2kStreams, FileStreamReadsThroughItsBuffer) {
    Bytes bytes(10000);
    // i * 7 alone repeats after 256 bytes, and a read from the wrong block could then pass
    // unnoticed. The i / 251 term shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1,
    // which is 1 modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    const std::string path = Dir().File("stream.bin");
    WriteFile(path, bytes);
    FileStream f(path.c_str());
    EXPECT_EQ(f.GetStreamType(), 0);
    EXPECT_EQ(f.Length(), 10000u);
    // This single read fills the buffer and moves the position to 1, which is why the block read
    // next is compared from bytes.begin() + 1 and ends at 5001.
    EXPECT_EQ(f.ReadByte(), bytes[0]);
    // Across the buffer's end, then back inside the buffered bytes and past them.
    Bytes got(5000);
    EXPECT_EQ(f.Read(got.data(), 0, 5000), 5000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 1));
    EXPECT_EQ(f.Position(), 5001u);
    // Relative seeks count from the logical position, not from how far the file has been read into
    // the buffer: 5001 - 900 = 4101.
    f.Seek(-900, Current);
    EXPECT_EQ(f.Position(), 4101u);
    EXPECT_EQ(f.ReadByte(), bytes[4101]);
    f.Seek(100, Begin);
    EXPECT_EQ(f.ReadByte(), bytes[100]);
    // A request of a whole buffer or more while it is empty goes straight to the caller.
    f.Seek(1000, Begin);
    Bytes big(8192);
    // The position has to follow even where the buffer is bypassed: 1000 + 8192 = 9192, checked
    // below along with the bytes.
    EXPECT_EQ(f.Read(big.data(), 0, 8192), 8192u);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes.begin() + 1000));
    EXPECT_EQ(f.Position(), 9192u);
    // The end: -1, 0 bytes, and big-endian values filled with zeros.
    f.Seek(-2, End);
    BinaryReader r(&f);
    // From position 9998 two bytes remain. They land in the two high bytes of the value, and the
    // low 16 bits are the zeros that stand for the missing ones.
    EXPECT_EQ(r.ReadUInt32BE(), uint32_t(bytes[9998]) << 24 | uint32_t(bytes[9999]) << 16);
    EXPECT_EQ(f.ReadByte(), -1);
    EXPECT_EQ(f.Read(got.data(), 0, 10), 0u);
    // A position other than 0 shows two things about GetMemoryStream: it returns the whole file
    // and not just the rest of it, and it puts the file's cursor back where it was.
    f.Seek(3, Begin);
    MemoryStream* whole = f.GetMemoryStream();
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->Length(), 10000u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole->data()));
    EXPECT_EQ(f.Position(), 3u);
    EXPECT_EQ(f.ReadByte(), bytes[3]);
    // Turns a thrown const char* into a string so that messages can be compared by content. A call
    // that throws nothing gives an empty string, which matches none of the expected messages, so a
    // missing refusal fails as well.
    auto text = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const char* e) {
            return std::string(e);
        }
        return std::string();
    };
    EXPECT_EQ(text([&] { f.Seek(-1, Begin); }), "FileStream: seek before begin");
    EXPECT_EQ(text([&] { f.Read(nullptr, 0, 1); }), "FileStream: null reference for buffer");
    EXPECT_EQ(text([] { FileStream g(nullptr); }), "FileStream: Invalid path");
    EXPECT_EQ(text([] { FileStream g(""); }), "FileStream: Invalid path");
    EXPECT_EQ(text([&] { FileStream g((path + ".missing").c_str()); }), "FileStream: Cannot open the specified file");
}

TEST(J2kStreams, ParallelCursorOverAMemoryStream) {
    std::vector<unsigned char> v{9, 8, 1, 2, 3, 4, 5, 6};
    ManagedMemoryStream source(v, 2, 6, true);  // origin 2: positions count from the byte 1
    EXPECT_EQ(source.ReadByte(), 1);
    // The parallel cursor starts at the source's current position, here 1, and moves on its own
    // from there. Both positions and lengths are relative to the source's origin, so its length is
    // 6 and not 8.
    MemoryStreamParallel p(&source);
    EXPECT_EQ(p.Position(), 1u);
    EXPECT_EQ(p.Length(), 6u);
    EXPECT_EQ(p.ReadByte(), 2);
    unsigned char buf[8] = {};
    // The second argument is an offset into buf, not into the stream. The four bytes left, 3 to 6,
    // go to buf[1] through buf[4], and the request for 10 is cut to 4.
    EXPECT_EQ(p.Read(buf, 1, 10), 4u);
    EXPECT_EQ(buf[1], 3);
    EXPECT_EQ(buf[4], 6);
    EXPECT_EQ(p.ReadByte(), -1);
    // The source's cursor did not move.
    EXPECT_EQ(source.Position(), 1u);
    EXPECT_EQ(source.ReadByte(), 2);
    p.Seek(0, Begin);
    BinaryReader r(&p);
    EXPECT_EQ(r.ReadUInt16BE(), 0x0102u);
    p.Seek(-1, End);
    EXPECT_EQ(p.ReadByte(), 6);
    // One variable serves the three refusals below. Each expects a different text, so if a call
    // fails to throw, the text left from the previous one makes the comparison fail.
    const char* error = "";
    try {
        // The cursor is at 6 after the last byte was read, so this step is valid and ends at 3.
        // The next one would reach -1 and throws, and the position must still be 3 afterwards: a
        // refused seek changes nothing.
        p.Seek(-3, Current);
        p.Seek(-4, Current);
    } catch (const char* e) {
        error = e;
    }
    EXPECT_STREQ(error, "MemoryStreamParallel: seek before begin");
    EXPECT_EQ(p.Position(), 3u);
    try {
        // The cast makes an origin outside the named ones, to reach the branch that handles an
        // unknown value.
        p.Seek(0, SeekOrigin(7));
    } catch (const char* e) {
        error = e;
    }
    EXPECT_STREQ(error, "MemoryStreamParallel: invalid origin argument");
    try {
        p.Read(buf, -1, 1);
    } catch (const char* e) {
        error = e;
    }
    EXPECT_STREQ(error, "MemoryStreamParallel: negative offset");
}

// ---- segment store ----
TEST(J2kHashTable, GrowsThroughPrimesAndRefusesDuplicates) {
    // A capacity of 0 still gives a usable table of 3 buckets, so the first insert needs no
    // special case.
    HashTable<std::vector<unsigned char>> t(0, 1.0f);
    EXPECT_EQ(t.HashSize(), 3u);
    std::vector<unsigned char> v{1};
    // Bucket counts after each insert. The third insert takes the table from 3 to 7 and the sixth
    // from 7 to 17, so even at load factor 1.0 a table of 3 holds two entries and a table of 7
    // holds five before it grows.
    const uint32_t sizes[] = {3, 3, 7, 7, 7, 17};
    for (int i = 0; i < 6; ++i) {
        std::string k = "COC" + std::to_string(i);
        t.Insert(k, v, true);
        EXPECT_EQ(t.HashSize(), sizes[i]) << i;
    }
    std::string dup = "COC0";
    // The last argument of Insert decides what an existing key means: true refuses it by throwing,
    // false replaces the value. The replacement further down leaves the count at 6.
    EXPECT_THROW(t.Insert(dup, v, true), const char*);
    std::vector<unsigned char> w{9};
    t.Insert(dup, w, false);
    EXPECT_EQ(t["COC0"][0], 9);
    EXPECT_EQ(t.Count(), 6);
    t.Clear();
    // Clear drops the entries but keeps the grown bucket array, so the size stays at 17 instead of
    // going back to 3.
    EXPECT_EQ(t.HashSize(), 17u);
    try {
        // Indexing a missing key throws; it does not add a default entry as std::map does. FAIL is
        // reached only when the lookup returns normally.
        t["COC1"];
        FAIL();
    } catch (const char* e) {
        EXPECT_STREQ(e, "HashTable: key not found");
    }
    // The extra parentheses keep the comma between the template's constructor arguments from being
    // taken as a separator of macro arguments. A negative capacity and a load factor as low as
    // 0.05 are both refused in the constructor.
    EXPECT_THROW((HashTable<int>(-1, 1.0f)), const char*);
    EXPECT_THROW((HashTable<int>(0, 0.05f)), const char*);
    // For a large request the result is checked by its properties, not against a fixed number: at
    // least as large as asked, prime, and with p - 1 not divisible by 101. A change to the search
    // has to keep all three.
    const int p = HashHelpers::GetPrime(8000000);
    EXPECT_GE(p, 8000000);
    EXPECT_TRUE(HashHelpers::IsPrime(p));
    EXPECT_NE((p - 1) % 101, 0);
}

TEST(J2kConsoleUtil, HexAndBoxTexts) {
    // The second argument is a minimum width, not a limit: 0xFF52 keeps its four digits, while 5
    // and 0 are padded to two. A negative number is cut to that width, so -1 gives FF and not
    // eight digits.
    EXPECT_EQ(ConsoleUtil::HexNumberToString(0xFF52, 2), "FF52");
    EXPECT_EQ(ConsoleUtil::HexNumberToString(5, 2), "05");
    EXPECT_EQ(ConsoleUtil::HexNumberToString(0, 2), "00");
    EXPECT_EQ(ConsoleUtil::HexNumberToString(-1, 2), "FF");
    // The four bytes are taken from the highest down: 6A, 70, 32, 68 are j, p, 2, h. In the next
    // line the highest byte is 0, and the text comes back empty although printable bytes follow
    // it.
    EXPECT_EQ(ConsoleUtil::IntToChars(0x6A703268), "jp2h");
    EXPECT_EQ(ConsoleUtil::IntToChars(0x00703268), "");
    EXPECT_STREQ(QuantizationToString(3), "Unknown");
    // Numbers without a known text give an empty string and not an error, at 0 as well as at 37.
    EXPECT_EQ(rreq_standard_flag_to_string(37), "");
    EXPECT_EQ(rreq_standard_flag_to_string(0), "");
    EXPECT_EQ(rreq_standard_flag_to_string(12), "Codestream is contiguous");
    // Hexadecimal rows of 16 on the offset's grid, with a bar after the eighth column.
    unsigned char data[32];
    // Each byte's low digits show its index (index 5 is A5, index 16 is B0), so a wrong offset is
    // visible in the printed text.
    for (int i = 0; i < 32; ++i) data[i] = uint8_t(0xA0 + i);
    testing::internal::CaptureStdout();
    // Skipped columns are filled with three spaces each: an offset of 5 gives 15 and an offset of
    // 14 gives 42, with no room added for the bar. The second call starts in the last two columns,
    // so its four bytes break into two rows.
    ConsoleUtil::PrintHexBlock(data, 5, 4);
    ConsoleUtil::PrintHexBlock(data, 14, 4);
    // The int form prints two rows of two values, each with eight digits, so -1 appears as
    // FFFFFFFF.
    const int values[] = {1, -1, 255, 16};
    ConsoleUtil::PrintHexBlock(values, 2, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(15, ' ') + "A5 A6 A7 | A8 \n" + std::string(42, ' ') +
                                                          "AE AF \nB0 B1 \n"
                                                          "00000001 FFFFFFFF \n000000FF 00000010 \n");
}

// ---- geometry ----
TEST(J2kGeometry, SubbandSplitAndIndex) {
    // The region covers x from 3 to 12 and y from 1 to 8. Low bands take both ends halved and
    // rounded up, high bands halved and rounded down: low x runs from 2 to 6, width 4, and high x
    // from 1 to 6, width 5. In y the low part is 1 to 4 and the high part 0 to 4. Plain halving of
    // the width would miss this dependence on the origin.
    Subband root(nullptr, 9, 7, 3, 1, 1);
    const Subband* LL = root.children[0];
    const Subband* HL = root.children[1];
    const Subband* LH = root.children[2];
    const Subband* HH = root.children[3];
    EXPECT_EQ((std::vector<int>{LL->x0, LL->y0, LL->width, LL->height}), (std::vector<int>{2, 1, 4, 3}));
    EXPECT_EQ((std::vector<int>{HL->x0, HL->y0, HL->width, HL->height}), (std::vector<int>{1, 1, 5, 3}));
    EXPECT_EQ((std::vector<int>{LH->x0, LH->y0, LH->width, LH->height}), (std::vector<int>{2, 0, 4, 4}));
    EXPECT_EQ((std::vector<int>{HH->x0, HH->y0, HH->width, HH->height}), (std::vector<int>{1, 0, 5, 4}));
    // The layout position says where a band lies in the packed plane: HH comes after the 4 columns
    // and 3 rows of LL, whatever its own x0 and y0 are.
    EXPECT_EQ(HH->layoutX, 4);
    EXPECT_EQ(HH->layoutY, 3);
    // The constructor has already split this band for its one level, so a second Split on it is
    // refused instead of replacing the children.
    EXPECT_THROW(root.Split(), JP2Exception);

    Subband tree(nullptr, 64, 64, 0, 0, 3);
    // Index 0 is the lowest resolution, which has just the LL band: after three halvings 64
    // becomes 8. Resolution 1 has bands of 8 as well, and each resolution above doubles that, so
    // resolution 2 gives 16.
    EXPECT_EQ(tree.GetSubbandByIndex(0, 0)->width, 8);
    Subband* hh2 = tree.GetSubbandByIndex(2, 3);
    EXPECT_EQ(hh2->orientation, 3);
    EXPECT_EQ(hh2->resolution, 2);
    EXPECT_EQ(hh2->width, 16);
    // An LL band exists at resolution 0 alone, since above it the LL is what gets split further.
    // The next line asks for resolution 4, one beyond the three levels of this tree.
    EXPECT_THROW(tree.GetSubbandByIndex(2, 0), JP2Exception);
    EXPECT_THROW(tree.GetSubbandByIndex(4, 1), JP2Exception);

    // This band is filled in by hand to test the codeblock count alone, without a split tree
    // around it.
    Subband band(nullptr);
    band.family = 1;
    band.width = 100;
    band.x0 = 30;
    band.height = 10;
    band.codeblockWidth = band.codeblockHeight = 64;
    // Codeblocks lie on a grid anchored at 0, not at the band's own corner. Columns 30 to 130
    // touch the cells 0-64, 64-128 and 128-192, so the count is 3, though 100 columns from an
    // aligned start would need 2. Below, 64 to 128 fills exactly one cell.
    EXPECT_EQ(band.GetCodeblocksNumber().x, 3);
    band.width = 64;
    band.x0 = 64;
    EXPECT_EQ(band.GetCodeblocksNumber().x, 1);
    // An exact power of two is also moved up: the result for 4 is 3, one more than the floor form
    // gives. Code that calls this form depends on that, so the two are not interchangeable even
    // for powers of two.
    EXPECT_EQ(MathUtil::CeilLog2Int(4), 3);
    EXPECT_EQ(MathUtil::FloorLog2Int(4), 2);
    EXPECT_THROW(MathUtil::FloorLog2Int(0), const char*);
}

TEST(J2kGeometry, MixedBitDepthsOfComponentTransforms) {
    std::vector<int> bits{8, 8, 8};
    // With 1 as the second argument, the last two components gain a bit: they hold differences of
    // two 8-bit samples, -255 to 255, which need 9 bits. With 2 the depths stay as they are. The
    // transform joins three components, so a list of two is refused.
    EXPECT_EQ(InverseMCT::CalculateMixedBitDepths(bits, 1), (std::vector<int>{8, 9, 9}));
    EXPECT_EQ(InverseMCT::CalculateMixedBitDepths(bits, 2), (std::vector<int>{8, 8, 8}));
    std::vector<int> two{8, 8};
    EXPECT_THROW(InverseMCT::CalculateMixedBitDepths(two, 1), JP2Exception);
    // CreateFilter returns an object the caller must delete, hence the unique_ptr. Filter 0 is the
    // irreversible one, and a number past the known filters throws instead of giving null.
    std::unique_ptr<ASynthesisFilter> f(ASynthesisFilter::CreateFilter(0));
    EXPECT_FALSE(f->IsReversible());
    EXPECT_THROW(ASynthesisFilter::CreateFilter(2), JP2Exception);
}

// ---- main header reading on crafted streams ----
struct Parsed {
    // The decoder is built with a pointer to jp2, and the image comes from the decoder. Members
    // are destroyed in reverse order of declaration, so image goes first, then decoder, then jp2;
    // keep this order when adding fields.
    std::unique_ptr<HeaderJP2> jp2;
    std::unique_ptr<HeaderDecoder> decoder;
    std::unique_ptr<Image> image;
    // Empty when all stages passed. Text from a thrown const char* begins with "plain: ", so that
    // it can be told from a JP2Exception's message.
    std::string error;
};

// Runs the stages in the order a decoder needs: the box walk finds the codestream, the header
// decoder reads its main header, the image is taken from it, and the tile components are sized
// last. A throw ends the chain, with the stages already done kept in the result and the later
// pointers null. Tests must therefore check error or the pointer before using a stage.
Parsed Parse(const Bytes& b) {
    Parsed p;
    try {
        // The parameters, the stream and the reader live just for this call, while the decoder
        // built on them is returned. The tests ask it afterwards only for the comment it has
        // already read.
        lumoDecoderJ2kStaticParametersInternal_t params;
        UnmanagedMemoryStream s(b.data(), b.size());
        BinaryReader r(&s);
        FileFormatJP2_Reader jr(&r, &params);
        p.jp2.reset(jr.Read());
        p.decoder.reset(new HeaderDecoder(p.jp2.get(), &r, &params));
        p.image.reset(p.decoder->GetImage());
        p.image->SetTileComponentsParameters();
    } catch (const JP2Exception& e) {
        p.error = e.Message();
    } catch (const char* e) {
        p.error = std::string("plain: ") + e;
    }
    return p;
}

// Position of the first main-header segment with this marker (its marker bytes), or 0.
size_t FindSegment(const Bytes& b, uint16_t marker) {
    // The walk starts behind the two bytes of SOC, so a real hit is at least 2 and 0 is free to
    // mean that nothing was found.
    size_t i = 2;
    while (i + 4 <= b.size()) {
        const uint16_t m = uint16_t(b[i] << 8 | b[i + 1]);
        // This test comes before the one for SOT, so a search for FF90 itself returns its
        // position. For other markers SOT ends the search, because tile data after it cannot be
        // walked by segment lengths.
        if (m == marker) return i;
        if (m == 0xFF90) return 0;
        // A segment's length counts its own two bytes but not the marker's, so the next marker is
        // at length + 2. A COM with length 7 takes 9 bytes in all.
        i += 2 + size_t(b[i + 2] << 8 | b[i + 3]);
    }
    return 0;
}

// Returns a changed copy with the segment placed as the last one of the main header, directly
// before the first SOT. What the stream already has stays in front of it, which is how a second
// COD comes to be a duplicate.
Bytes InsertBeforeSot(Bytes b, const Bytes& segment) {
    size_t at = FindSegment(b, 0xFF90);
    size_t i = 2;
    while (i + 4 <= b.size() && uint16_t(b[i] << 8 | b[i + 1]) != 0xFF90) i += 2 + size_t(b[i + 2] << 8 | b[i + 3]);
    at = i;
    b.insert(b.begin() + long(at), segment.begin(), segment.end());
    return b;
}

const Bytes& BaseStream() {
    // Compressed once, on first use, and shared by the tests; the patches work on copies. The
    // picture is 64 x 48 with one 8-bit component, and -n 3 asks for three resolutions, so the
    // stream has two decomposition levels.
    static const Bytes base = Compress(MakePicture(64, 48, 1, 8, 1), "-n 3", "base.j2k");
    return base;
}

struct Refusal {
    const char* name;
    // Takes the good stream by value and returns it with one thing changed, so the cases cannot
    // influence each other.
    std::function<Bytes(Bytes)> patch;
    const char* message;
};

// Overwrites bytes counted from the segment's marker and leaves its length alone. The marker must
// be in the stream: a search without result gives 0, and the bytes would then be written near the
// start.
Bytes Set(Bytes b, uint16_t marker, size_t offset, std::initializer_list<uint8_t> values) {
    const size_t at = FindSegment(b, marker);
    size_t k = 0;
    for (uint8_t v : values) b[at + offset + k++] = v;
    return b;
}

TEST(J2kHeaderDecoder, RefusesHostileAndMalformedHeaders) {
    // The patches index into the stream without checking its size, so an empty result from the
    // compressor has to end the test here.
    ASSERT_FALSE(BaseStream().empty());
    // Offsets count from the marker: SIZ: 4 Rsiz, 6 Xsiz, 10 Ysiz, 14 XOsiz, 18 YOsiz, 22 XTsiz,
    // 26 YTsiz, 38 Csiz, 40 Ssiz, 41 XRsiz. COD: 4 Scod, 5 order, 6 layers, 8 MCT, 9 levels,
    // 10 xcb, 11 ycb, 12 style, 13 transform. QCD: 4 Sqcd.
    const std::vector<Refusal> cases = {
        {"no SOC",
         [](Bytes b) {
             // SOC is FF 4F. With its second byte changed the data has neither a JP2 signature nor
             // a codestream start.
             b[1] = 0x4E;
             return b;
         },
         "File is neither valid JP2 file nor valid JPEG 2000 codestream"},
        {"XRsiz 0", [](Bytes b) { return Set(b, 0xFF51, 41, {0}); }, "Invalid subsampling factor of component 0"},
        {"empty area",
         [](Bytes b) {
             // XOsiz becomes 64, equal to Xsiz. The area spans from the offset to the size, so
             // equality already leaves no columns.
             return Set(b, 0xFF51, 14, {0, 0, 0, 64});
         },
         "Empty image area: the image offset is not below the image size"},
        {"Csiz 0",
         [](Bytes b) {
             return Set(b, 0xFF51, 38, {0, 0});
         },
         "Number of components should be in range 1-16384: 0"},
        {"signed 38 bits", [](Bytes b) { return Set(b, 0xFF51, 40, {0x80 | 37}); },
         "The bit depth exceeds 38 for component 0"},
        {"39 bits", [](Bytes b) { return Set(b, 0xFF51, 40, {38}); }, "The bit depth exceeds 38 for component 0"},
        {"tiles",
         [](Bytes b) {
             // One write covers the fields from Xsiz to YTsiz: size 1024 x 1024, offsets 0, tiles
             // of 1 x 1. That makes 1024 * 1024 = 1048576 tiles, while the tile index in a
             // tile-part header has 16 bits.
             return Set(b, 0xFF51, 6, {0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
         },
         "Too many tiles: a tile-part header cannot address 1048576 tiles"},
        {"tile offset",
         [](Bytes b) {
             // Offset 30 is XTOsiz. A tile grid starting at column 1 would leave column 0 of the
             // image outside the first tile.
             return Set(b, 0xFF51, 30, {0, 0, 0, 1});
         },
         "Tile offsets do not fit the image origin"},
        {"levels 33", [](Bytes b) { return Set(b, 0xFF52, 9, {33}); },
         "Number of decomposition levels out of range: 0-32"},
        {"cblk area",
         [](Bytes b) {
             // The fields store the exponent less 2, so 5 means 2^7 = 128 each way. Either side is
             // allowed alone, but 128 x 128 is 16384 samples and a codeblock may hold at most
             // 4096.
             return Set(b, 0xFF52, 10, {5, 5});
         },
         "Invalid codeblock area in SPcod field, COD marker"},
        {"layers 0",
         [](Bytes b) {
             return Set(b, 0xFF52, 6, {0, 0});
         },
         "Number of layers out of range: 1-65535"},
        {"style", [](Bytes b) { return Set(b, 0xFF52, 12, {0x40}); },
         "Unknown \"codeblock coding style\" in SPcod field, COD marker: 0x40"},
        {"transform", [](Bytes b) { return Set(b, 0xFF52, 13, {2}); }, "The specified wavelet filter is not supported"},
        {"MCT 2", [](Bytes b) { return Set(b, 0xFF52, 8, {2}); },
         "Invalid value for \"MCT used\" field in COD marker segment"},
        {"Sqcd 3", [](Bytes b) { return Set(b, 0xFF5C, 4, {3}); },
         "Unknown or unsupported quantization style in Sqcd field, QCD marker, main header"},
        {"QCD short", [](Bytes b) { return Set(b, 0xFF52, 9, {5}); },
         "QCD marker segment is too short for the decomposition levels"},
        {"SIZ first",
         [](Bytes b) {
             // Changing 51 to 52 turns SIZ into a COD marker, and the message ends with the marker
             // found in its place.
             b[FindSegment(b, 0xFF51) + 1] = 0x52;
             return b;
         },
         "First marker after SOC must be SIZ FF52"},
        {"cut short",
         [](Bytes b) {
             // Cuts on a segment boundary, so what is left, SOC and SIZ, is well formed in itself.
             // The refusal has to come from the missing tile-part and not from a broken segment.
             b.resize(FindSegment(b, 0xFF52));
             return b;
         },
         "Main header is cut short: no tile-part follows it"},
        {"two COD",
         [](Bytes b) {
             // Copies the COD segment whole, from its marker over length + 2 bytes, so that the
             // second one is valid and just its presence is wrong.
             const size_t at = FindSegment(b, 0xFF52);
             const Bytes cod(b.begin() + long(at), b.begin() + long(at + 2 + (b[at + 2] << 8 | b[at + 3])));
             return InsertBeforeSot(b, cod);
         },
         "More than one COD marker found in main header"},
        {"RGN Srgn",
         [](Bytes b) {
             // Length 5 covers component 0, Srgn 1 and a shift of 3. The one style the standard
             // defines is 0.
             return InsertBeforeSot(b, Bytes{0xFF, 0x5E, 0, 5, 0, 1, 3});
         },
         "Unknown or unsupported Srgn parameter in ROI marker"},
        {"COM short",
         [](Bytes b) {
             // Length 3 leaves a single byte after the length field, too few for the two-byte
             // registration value that opens a comment.
             return InsertBeforeSot(b, Bytes{0xFF, 0x64, 0, 3, 0});
         },
         "Invalid length of COM marker segment"},
        {"TLM short",
         [](Bytes b) {
             // The one byte left is the index of the marker segment; the byte that gives the sizes
             // of the entries is missing.
             return InsertBeforeSot(b, Bytes{0xFF, 0x55, 0, 3, 0});
         },
         "Invalid length of TLM marker segment"},
        {"Zppm",
         [](Bytes b) {
             // This is the header's single PPM segment, and it carries index 5. The value fits its
             // byte, so the refusal comes from a narrower range than the field's own.
             return InsertBeforeSot(b, Bytes{0xFF, 0x60, 0, 4, 5, 0});
         },
         "Zppm index out of range in PPM marker segment"},
        {"COC levels",
         [](Bytes b) {
             // The segment is complete: length 9 covers component 0, style 0 and five coding
             // fields. Just the level count of 33 is wrong, which shows that COC is held to the
             // same limit as COD.
             return InsertBeforeSot(b, Bytes{0xFF, 0x53, 0, 9, 0, 0, 33, 4, 4, 0, 1});
         },
         "Number of decomposition levels out of range: 0-32"},
        {"POC CEpoc",
         [](Bytes b) {
             // The fields are RSpoc 0, CSpoc 0, LYEpoc 1, REpoc 3, CEpoc 0 and order 0. The
             // component range runs from CSpoc up to but not including CEpoc, so 0 to 0 is empty.
             return InsertBeforeSot(b, Bytes{0xFF, 0x5F, 0, 9, 0, 0, 0, 1, 3, 0, 0});
         },
         "CEpoc value must be greater than CSpoc in POC marker segment of tile 0, tile - part 0"},
        {"POC LYEpoc",
         [](Bytes b) {
             // Here CEpoc is 1, so the component range passes, and the layer end of 0 is what gets
             // refused.
             return InsertBeforeSot(b, Bytes{0xFF, 0x5F, 0, 9, 0, 0, 0, 0, 3, 1, 0});
         },
         "LYEpoc value must be greater than 1 in POC marker segment of tile 0, tile - part 0"},
        {"EOC",
         [](Bytes b) {
             // EOC is a bare marker without a length field, so it must be recognised before a
             // length is read from what follows.
             return InsertBeforeSot(b, Bytes{0xFF, 0xD9});
         },
         "EOC found in main header"},
        {"segment length 1",
         [](Bytes b) {
             // The length field counts its own two bytes, so 1 is impossible for any segment.
             // Taken at face value it would put the next marker inside this segment.
             return InsertBeforeSot(b, Bytes{0xFF, 0x64, 0, 1});
         },
         "Invalid length of marker segment COM1"},
    };
    for (const Refusal& c : cases) {
        // Each case patches a fresh copy. None of the expected texts starts with "plain: ", so the
        // refusal must also arrive as a JP2Exception and not as a bare string.
        const Parsed p = Parse(c.patch(BaseStream()));
        EXPECT_EQ(p.error, c.message) << c.name;
    }
    // The unpatched stream passes.
    EXPECT_EQ(Parse(BaseStream()).error, "");
}

TEST(J2kHeaderDecoder, KeepsCommentsTilesAndPrecinctSizes) {
    const Bytes b = Compress(MakePicture(1000, 40, 1, 8, 2), "-n 3 -t 256,40 -c [128,128],[256,256],[512,512] -C hello",
                             "tiles.j2k");
    const Parsed p = Parse(b);
    ASSERT_EQ(p.error, "");
    // Tiles of 256 columns over 1000 give four, the last one starting at 768 and 232 wide. Tile
    // sizes must be cut at the image's edge.
    EXPECT_EQ(p.image->tilesX, 4);
    EXPECT_EQ(p.image->tileComponents[3][0]->width, 1000 - 768);
    // The compressor takes its precinct sizes from the highest resolution down, while the last
    // index here counts from the lowest up. The first size, 128, therefore belongs to resolution 2
    // and the third, 512, to resolution 0.
    EXPECT_EQ(p.image->GetPPX(0, 0, 2), 128);
    EXPECT_EQ(p.image->GetPPX(0, 0, 1), 256);
    EXPECT_EQ(p.image->GetPPX(0, 0, 0), 512);
    EXPECT_EQ(p.decoder->Comment(), "hello");
}

// ---- JP2 boxes ----
struct BoxCase {
    const char* name;
    Bytes file;
    const char* error;  // "" when accepted
};

Bytes Codestream() { return BaseStream(); }

TEST(J2kFileFormat, BoxWalkAcceptsAndRefuses) {
    const Bytes cs = Codestream();
    // The 7 is the bit depth as the image header stores it, one less than the 8 bits of the
    // stream.
    const Bytes sig = Signature(), ftyp = FileType("jp2 ", {"jp2 "}), ihdr = ImageHeader(64, 48, 1, 7);
    const Bytes jp2h = Box("jp2h", Cat({ihdr, ColourEnum(17)}));
    // Builds a reader requirements box for a mask length of ml bytes: two masks of all ones, one
    // standard feature (number 5) with its own mask, and no vendor features. The mask length sets
    // the size of three fields, so a wrong one would misread all that follows; 1, 2, 4 and 8 are
    // accepted and 3 is refused.
    auto rreq = [](uint8_t ml) {
        Bytes c{ml};
        for (int i = 0; i < 2 * ml; ++i) c.push_back(0xFF);
        Put16(c, 1);
        Put16(c, 5);
        for (int i = 0; i < ml; ++i) c.push_back(1);
        Put16(c, 0);
        return Box("rreq", c);
    };
    // Two entries of three columns at 8 bits each (7 is the depth less one), followed by the
    // values entry by entry: 1, 2, 3 and then 4, 5, 6.
    Bytes pclrContents{0, 2, 3, 7, 7, 7, 1, 2, 3, 4, 5, 6};
    const Bytes pclr = Box("pclr", pclrContents);
    // Three channels of four bytes: component 0, mapping type 1 for the palette, and the column 0,
    // 1 or 2. This is how one coded component becomes three channels.
    const Bytes cmap = Box("cmap", Bytes{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2});
    const Bytes palJp2h = Box("jp2h", Cat({ihdr, ColourEnum(16), pclr, cmap}));
    // Method 2, precedence 0, approximation 0 and then four bytes that are no real ICC profile.
    // The case is accepted, so the box walk does not check the profile's contents.
    Bytes colrIcc{2, 0, 0, 1, 2, 3, 4};
    // An association inside another, each with its own label, to test how nesting is recorded.
    const Bytes inner = Box("asoc", Box("lbl ", Bytes{'i', 'n'}));
    const Bytes outer = Box("asoc", Cat({Box("lbl ", Bytes{'o', 'u', 't'}), inner}));
    // A uuid box opens with a 16-byte identifier; the one byte after it is the payload.
    Bytes uuidContents(16, 0xAB);
    uuidContents.push_back(1);
    // A count of 2 and then 32 bytes, two identifiers of 16. The url box beside it has four bytes
    // of version and flags before its text.
    Bytes ulst{0, 2};
    ulst.insert(ulst.end(), 32, 0x11);
    const Bytes uinf = Box("uinf", Cat({Box("ulst", ulst), Box("url ", Bytes{0, 0, 0, 1, 'a', 'b', 0})}));
    Bytes ihdr23 = ihdr;
    // The box is made one byte longer in its length field and in its contents alike, 23 instead of
    // 22. The walk can step over it correctly, so the refusal is about the fixed size of an image
    // header.
    ihdr23[3] = 23;
    ihdr23.push_back(0);
    // The refused files cover order (a codestream before its header), number (two headers or no
    // codestream), lengths and required partners. "short box" claims 4 bytes where the header
    // alone has 8. "XLBox 0" has length 1, which announces a 64-bit length, and that is 0 where
    // the header has 16. A jpx brand passes only if jp2 stands in its compatibility list.
    const std::vector<BoxCase> cases = {
        {"plain", Cat({sig, ftyp, jp2h, Box("jp2c", cs)}), ""},
        {"palette", Cat({sig, ftyp, palJp2h, Box("jp2c", cs)}), ""},
        {"ICC colour", Cat({sig, ftyp, Box("jp2h", Cat({ihdr, Box("colr", colrIcc)})), Box("jp2c", cs)}), ""},
        {"rreq 1", Cat({sig, ftyp, rreq(1), jp2h, Box("jp2c", cs)}), ""},
        {"rreq 2", Cat({sig, ftyp, rreq(2), jp2h, Box("jp2c", cs)}), ""},
        {"rreq 4", Cat({sig, ftyp, rreq(4), jp2h, Box("jp2c", cs)}), ""},
        {"rreq 8", Cat({sig, ftyp, rreq(8), jp2h, Box("jp2c", cs)}), ""},
        {"rreq 3", Cat({sig, ftyp, rreq(3), jp2h, Box("jp2c", cs)}),
         "Invalid mask length in Reader Requirement box (rreq)."},
        {"asoc", Cat({sig, ftyp, jp2h, outer, Box("jp2c", cs)}), ""},
        {"uuid", Cat({sig, ftyp, jp2h, Box("uuid", uuidContents), Box("jp2c", cs)}), ""},
        {"uinf", Cat({sig, ftyp, jp2h, uinf, Box("jp2c", cs)}), ""},
        {"jpx only", Cat({sig, FileType("jpx ", {"jpx "}), jp2h, Box("jp2c", cs)}),
         "File Type box is missing or invalid"},
        {"jpx with jp2", Cat({sig, FileType("jpx ", {"jpx ", "jp2 "}), jp2h, Box("jp2c", cs)}), ""},
        {"jp2c first", Cat({sig, ftyp, Box("jp2c", cs), jp2h}),
         "JP2 Header box is not found before Contiguous Codestream box"},
        {"two jp2h", Cat({sig, ftyp, jp2h, jp2h, Box("jp2c", cs)}), "Multiple JP2 Header boxes found"},
        {"ihdr 23", Cat({sig, ftyp, Box("jp2h", ihdr23), Box("jp2c", cs)}), "Invalid length of image header box."},
        {"no jp2c", Cat({sig, ftyp, jp2h}), "Contiguous Codestream box is missing"},
        {"short box", Cat({sig, ftyp, jp2h, Bytes{0, 0, 0, 4, 'x', 'm', 'l', ' '}, Box("jp2c", cs)}),
         "Invalid length of a box: shorter than its header"},
        {"XLBox 0",
         Cat({sig, ftyp, jp2h, Bytes{0, 0, 0, 1, 'x', 'm', 'l', ' ', 0, 0, 0, 0, 0, 0, 0, 0}, Box("jp2c", cs)}),
         "Invalid length of a box: shorter than its header"},
        {"pclr without cmap", Cat({sig, ftyp, Box("jp2h", Cat({ihdr, pclr})), Box("jp2c", cs)}),
         "Component Mapping box is missing, while Palette box is present"},
    };
    for (const BoxCase& c : cases) {
        const Parsed p = Parse(c.file);
        EXPECT_EQ(p.error, c.error) << c.name;
        // A refused file has no further contents to check. An accepted one must yield exactly one
        // codestream, whose length leaves out the 8 bytes of the jp2c header.
        if (*c.error) continue;
        ASSERT_TRUE(p.jp2) << c.name;
        EXPECT_TRUE(p.jp2->recognised) << c.name;
        EXPECT_EQ(p.jp2->codestreams.size(), 1u) << c.name;
        EXPECT_EQ(p.jp2->codestreams[0].length, cs.size()) << c.name;
    }
    // Contents of the accepted cases.
    Parsed pal = Parse(Cat({sig, ftyp, palJp2h, Box("jp2c", cs)}));
    ASSERT_TRUE(pal.jp2);
    EXPECT_EQ(pal.jp2->paletteEntryCount, 2u);
    EXPECT_EQ(pal.jp2->paletteValues[5], 6u);
    // The codestream has one component, but the image reports three: the palette and its mapping
    // are applied before the image is handed out.
    EXPECT_EQ(pal.image->componentCount, 3);
    Parsed nested = Parse(Cat({sig, ftyp, jp2h, outer, Box("jp2c", cs)}));
    // The inner box is complete before the outer one, so it comes first in the list and is marked
    // as nested. The outer one is at index 1 and refers to its child by index, here 0, instead of
    // owning it.
    ASSERT_EQ(nested.jp2->associations.size(), 2u);
    EXPECT_TRUE(nested.jp2->associations[0].isNested);
    EXPECT_EQ(nested.jp2->associations[1].children, std::vector<uint32_t>{0});
    EXPECT_EQ(nested.jp2->associations[1].labels[0], "out");
    Parsed info = Parse(Cat({sig, ftyp, jp2h, uinf, Box("jp2c", cs)}));
    EXPECT_EQ(info.jp2->uuidInfo.uuids.size(), 2u);
    // The stored text keeps its closing zero: a, b and 0 make three.
    EXPECT_EQ(info.jp2->uuidInfo.url.size(), 3u);
    Parsed req = Parse(Cat({sig, ftyp, rreq(2), jp2h, Box("jp2c", cs)}));
    // With ml = 2 the mask is two bytes of FF, read as one big-endian number, 0xFFFF.
    EXPECT_EQ(req.jp2->readerRequirements.fullyUnderstandMask, 0xFFFFu);
    EXPECT_EQ(req.jp2->readerRequirements.standardFeatures, std::vector<uint16_t>{5});
    // A trailing box of unknown type stretches the codestream to the end of the file.
    Parsed trailing = Parse(Cat({sig, ftyp, jp2h, Box("jp2c", cs), Box("abcd", Bytes{1, 2, 3})}));
    // The 11 extra bytes are the unknown box in full, 8 of header and 3 of contents.
    EXPECT_EQ(trailing.jp2->codestreams[0].length, cs.size() + 11);
    // FF 4F without FF 51: no JP2 header, the codestream from 0.
    Bytes odd = cs;
    // Byte 3 is the low byte of the SIZ marker, so FF 51 becomes FF 50 while SOC stays intact.
    odd[3] = 0x50;
    Parsed bare = Parse(odd);
    // Just jp2 is looked at here. Parse stores it before it reads the main header, so it is
    // available whatever that later stage makes of the changed marker.
    ASSERT_TRUE(bare.jp2 != nullptr);
    EXPECT_FALSE(bare.jp2->recognised);
}

}  // namespace

namespace {

// ---- the main header against opj_dump over the corpus ----
struct CorpusCase {
    int w, h, channels, bits;
    const char* options;
};

const std::vector<CorpusCase>& HeaderCorpus() {
    // The rows vary one group of options after another: a single sample, sizes with many levels,
    // the five progression orders, tiles with tile-parts, offsets of image and tiles, extra marker
    // segments, and progression changes. A new header field is best covered by a new row here.
    static const std::vector<CorpusCase> cases = {
        {1, 1, 1, 8, "-n 1"},
        {7, 3, 1, 8, "-n 2"},
        {257, 131, 1, 8, "-n 8"},
        {257, 131, 3, 8, "-n 4 -p RLCP -b 4,4"},
        {64, 48, 3, 12, "-p RPCL -b 1024,4 -r 20,10"},
        {64, 48, 1, 16, "-p PCRL -b 16,64 -c [32,32],[16,16]"},
        {128, 96, 3, 8, "-p CPRL -t 64,48 -TP R -I"},
        {100, 80, 1, 12, "-d 10,20 -t 64,64 -T 0,0 -n 3"},
        {64, 64, 3, 8, "-SOP -EPH -PLT -TLM -t 32,32 -TP C -mct 0"},
        {96, 64, 1, 8, "-POC T0=0,0,2,3,1,LRCP/T0=0,0,2,6,1,RPCL -n 5 -r 30,20,10"},
    };
    return cases;
}

TEST(J2kHeaderDecoder, AgreesWithOpjDumpOverTheCorpus) {
    int index = 0;
    for (const CorpusCase& c : HeaderCorpus()) {
        // The index is raised after it is used in the name, so corpus0.j2k has a picture made from
        // seed 1. The name is needed again below, where opj_dump reads the same file.
        const std::string name = "corpus" + std::to_string(index++) + ".j2k";
        const Bytes b = Compress(MakePicture(c.w, c.h, c.channels, c.bits, uint32_t(index)), c.options, name);
        ASSERT_FALSE(b.empty()) << c.options;
        const std::string dump = Capture("opj_dump -i " + Dir().File(name));
        const Parsed p = Parse(b);
        ASSERT_EQ(p.error, "") << c.options;
        const Image& im = *p.image;
        SCOPED_TRACE(c.options);
        EXPECT_EQ(im.offsetX, DumpValue(dump, "x0="));
        EXPECT_EQ(im.offsetY, DumpValue(dump, "y0="));
        // The dump gives end coordinates, while the image keeps an offset and a size, so the two
        // are added before comparing. This matters for the row with -d, where the offset is not 0.
        EXPECT_EQ(im.offsetX + im.width, DumpValue(dump, "x1="));
        EXPECT_EQ(im.offsetY + im.height, DumpValue(dump, "y1="));
        EXPECT_EQ(im.componentCount, DumpValue(dump, "numcomps="));
        size_t at = 0;
        for (int k = 0; k < im.componentCount; ++k) {
            // Moves the search start to this component's section, so that dx= and prec= are taken
            // from there. Without it each component would be compared with the first match in the
            // dump.
            at = dump.find("component " + std::to_string(k), at);
            EXPECT_EQ(im.components[k]->subsamplingX, DumpValue(dump, "dx=", at));
            EXPECT_EQ(im.components[k]->bitDepth, DumpValue(dump, "prec=", at));
        }
        EXPECT_EQ(im.tileOffsetX, DumpValue(dump, "tx0="));
        EXPECT_EQ(im.tileWidth, DumpValue(dump, "tdx="));
        EXPECT_EQ(im.tileHeight, DumpValue(dump, "tdy="));
        EXPECT_EQ(im.tilesX, DumpValue(dump, "tw="));
        EXPECT_EQ(im.tilesY, DumpValue(dump, "th="));
        EXPECT_EQ(im.progressionOrder, DumpValue(dump, "prg="));
        EXPECT_EQ(im.layers, DumpValue(dump, "numlayers="));
        EXPECT_EQ(im.mctUsed ? 1 : 0, DumpValue(dump, "mct="));
        // A stream has one resolution more than it has levels, since the lowest LL band counts as
        // a resolution of its own.
        EXPECT_EQ(im.decompositionLevels + 1, DumpValue(dump, "numresolutions="));
        // The dump prints exponents and the image holds sizes in samples: 2^6 corresponds to 64.
        EXPECT_EQ(1L << DumpValue(dump, "cblkw=2^"), im.codeblockSize[0]);
        EXPECT_EQ(1L << DumpValue(dump, "cblkh=2^"), im.codeblockSize[1]);
        EXPECT_EQ(im.waveletType, DumpValue(dump, "qmfbid="));
        EXPECT_EQ(int(im.guardBits), DumpValue(dump, "numgbits="));
        EXPECT_EQ(int(im.quantizationStyle), DumpValue(dump, "qntsty="));
    }
}

}  // namespace

#include <cstring>

#include <cuda_cpu.h>

#include "InverseWavelet.h"
#include "InverseWaveletGpu.h"

namespace {

// The CPU road of the transform for host samples, whatever the run asks for (the GPU forms read
// device memory only; GpuFormEqualsTheCpuRoad checks them there); the setting is restored after.
struct CpuRoad {
    // The member is initialised before the constructor's body runs, so it holds the setting as it
    // was before the change to 0. The destructor puts it back even when an ASSERT leaves the test
    // early, so these objects belong on the stack.
    const int forms = cudaCpuGpuForms();
    CpuRoad() { cudaCpuSetGpuForms(0); }
    ~CpuRoad() { cudaCpuSetGpuForms(forms); }
};

// The level-parallel inverse transform writes what the plain one-dimensional synthesis writes,
// for odd sizes and origins of both parities, and levels no sample wide or high.
TEST(J2kInverseWavelet, EqualsThePlainSynthesis) {
    const CpuRoad road;
    // A fixed seed gives the same samples in each run, so a failure can be repeated.
    testsupport::Random rnd(77);
    struct Shape {
        int w, h, x0, y0, levels;
    };
    // Take the 2 x 90 shape at x 301. Its columns run from 301 to 303; the first low band runs
    // from 151 to 152, one column, and the next from 76 to 76, none. The deeper levels then have
    // rows but no columns, which the transform must pass through without touching memory.
    const Shape shapes[] = {{1, 1, 0, 0, 1},
                            {7, 3, 1, 0, 2},
                            {64, 48, 0, 0, 3},
                            {33, 17, 5, 3, 4},
                            {100, 9, 2, 7, 5},
                            {1100, 70, 3, 1, 2},
                            {2, 2, 1, 1, 1},
                            {40, 300, 1, 1, 2},
                            {3, 203, 0, 1, 3},
                            // an edge tile two samples wide or high at an odd origin: its lowest levels hold none
                            {2, 90, 301, 2, 5},
                            {90, 2, 4, 301, 5}};
    for (const Shape& s : shapes) {
        const size_t n = size_t(s.w) * s.h;
        std::vector<int32_t> packed(n), ref(n), out(n), scratch(n);
        std::vector<float> fpacked(n), fref(n), fout(n), fscratch(n);
        for (size_t i = 0; i < n; ++i) {
            // Whole numbers from -1000 to 1000; the same values scaled by 0.37 serve as the float
            // samples.
            packed[i] = int32_t(rnd.Next() % 2001) - 1000;
            fpacked[i] = float(packed[i]) * 0.37f;
        }
        InverseDWT53(packed.data(), s.w, s.h, s.x0, s.y0, s.levels, ref.data());
        EXPECT_EQ(rdwt53_block(packed.data(), out.data(), scratch.data(), s.w, s.h, s.x0, s.y0, s.levels, nullptr),
                  cudaSuccess);
        // The 5/3 transform works in integers, so the results must match exactly, with no
        // tolerance.
        EXPECT_EQ(out, ref) << s.w << "x" << s.h;
        InverseDWT97(fpacked.data(), s.w, s.h, s.x0, s.y0, s.levels, fref.data());
        EXPECT_EQ(rdwt97_block(fpacked.data(), fout.data(), fscratch.data(), s.w, s.h, s.x0, s.y0, s.levels, nullptr),
                  cudaSuccess);
        // The 9/7 result may differ in the last bits, because the order of float operations is not
        // the same. The tolerance grows with the value: about 0.001 near 0 and about 0.5 at 500.
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(fout[i], fref[i], 1e-3f * (1.0f + std::fabs(fref[i]))) << s.w << "x" << s.h;
    }
}

// The base build of the row loops (for hosts without AVX2 or AVX-512) gives the same samples, bit
// for bit, as the build this host runs, for odd sizes and origins of both parities.
TEST(J2kInverseWavelet, BaseRowLoopsGiveTheSameSamples) {
    testsupport::Random rnd(79);
    struct Shape {
        int w, h, x0, y0, levels;
    };
    const Shape shapes[] = {
        {1, 1, 0, 0, 1}, {33, 17, 5, 3, 4}, {1100, 70, 3, 1, 2}, {257, 333, 1, 0, 5}, {90, 2, 4, 301, 5}};
    for (const Shape& s : shapes) {
        const size_t n = size_t(s.w) * s.h;
        std::vector<int32_t> packed(n), scratch(n), out[2];
        std::vector<float> fpacked(n), fscratch(n), fout[2];
        for (size_t i = 0; i < n; ++i) {
            packed[i] = int32_t(rnd.Next() % 4001) - 2000;
            fpacked[i] = float(packed[i]) * 0.731f;
        }
        // The first pass uses the build chosen for this host and the second the base build, each
        // with its own outputs, so that both results are still there to compare.
        for (int base = 0; base < 2; ++base) {
            out[base].resize(n);
            fout[base].resize(n);
            j2k::InverseWaveletForceBaseInstructionSet(base == 1);
            rdwt53_block(packed.data(), out[base].data(), scratch.data(), s.w, s.h, s.x0, s.y0, s.levels, nullptr);
            rdwt97_block(fpacked.data(), fout[base].data(), fscratch.data(), s.w, s.h, s.x0, s.y0, s.levels, nullptr);
        }
        // The choice is a global switch, so it must be turned off again or later transforms in
        // this process would keep running on the base build.
        j2k::InverseWaveletForceBaseInstructionSet(false);
        EXPECT_EQ(out[0], out[1]) << s.w << "x" << s.h;
        // memcmp compares the bits themselves. A plain float comparison would take 0 and -0 as
        // equal and so miss a difference between the builds.
        EXPECT_EQ(0, std::memcmp(fout[0].data(), fout[1].data(), n * sizeof(float))) << s.w << "x" << s.h;
    }
}

// The fused CPU pass (the last level's rows handed out as they are finished) gives, for one to
// three components at once and any band of rows, exactly the rows of the staged transform, each
// row once, whatever the worker count.
struct FusedRows {
    // Target planes for one run. Either ints or floats is filled and the other is all null, and
    // Emit tells the sample type from ints[0].
    std::vector<int32_t>* ints[3];
    std::vector<float>* floats[3];
    int w, count;
    // A pointer, because Emit receives the sink as const void* and must still count the rows it is
    // given.
    std::vector<int>* seen;
    static void Emit(const void* user, int f, const void* const* rows) {
        const FusedRows& o = *static_cast<const FusedRows*>(user);
        // Counts calls for each row, so the test can tell a row that was left out from one handed
        // out twice. Workers that deliver different rows touch different elements.
        ++(*o.seen)[size_t(f)];
        for (int i = 0; i < 3; ++i) {
            // With one component, rows[1] and rows[2] are not read; component 0 goes to all three
            // planes instead. The comparison later looks at the first count planes alone.
            const int from = i < o.count ? i : 0;
            if (o.ints[0] != nullptr)
                std::memcpy(o.ints[i]->data() + size_t(f) * size_t(o.w), rows[from], sizeof(int32_t) * size_t(o.w));
            else
                std::memcpy(o.floats[i]->data() + size_t(f) * size_t(o.w), rows[from], sizeof(float) * size_t(o.w));
        }
    }
};

TEST(J2kInverseWavelet, FusedPassEqualsTheStagedTransform) {
    const CpuRoad road;
    testsupport::Random rnd(78);
    struct Shape {
        // r0 and r1 bound the wanted rows, with r1 not included: 2 to 15 for the height of 17
        // means rows 2 to 14.
        int w, h, x0, y0, levels, r0, r1;
    };
    const Shape shapes[] = {{1, 1, 0, 0, 1, 0, 1},     {7, 3, 1, 0, 2, 0, 3},      {64, 48, 0, 0, 3, 0, 48},
                            {33, 17, 5, 3, 4, 2, 15},  {100, 9, 2, 7, 5, 0, 9},    {1100, 70, 3, 1, 2, 11, 69},
                            {2, 2, 1, 1, 1, 1, 2},     {40, 300, 1, 1, 2, 0, 300}, {3, 203, 0, 1, 3, 100, 101},
                            {2, 90, 301, 2, 5, 0, 90}, {90, 2, 4, 301, 5, 0, 2},   {257, 333, 1, 0, 5, 5, 330}};
    // The worker count is global to the process, so it is remembered here and set again after the
    // loops.
    const int previous = cudaCpuWorkerCount();
    for (const int workers : {1, 3})
        for (const int count : {1, 3})
            for (const Shape& s : shapes) {
                cudaCpuSetWorkerCount(workers);
                const size_t n = size_t(s.w) * s.h;
                // The fused pass keeps just the lower levels in memory, since the last level's
                // rows go straight to Emit. This is the number of samples it needs for them in one
                // component.
                const size_t low = j2k::FusedLowSamples(s.w, s.h, s.x0, s.y0, s.levels);
                // The extra element keeps the vectors non-empty when low is 0, as for a shape
                // whose lower level holds no sample, so data() still points to real storage.
                std::vector<int32_t> packed[3], staged[3], fused[3], lowI(3 * low + 1), scratchI(3 * low + 1),
                    scratch(n);
                std::vector<float> fpacked[3], fstaged[3], ffused[3], lowF(3 * low + 1), scratchF(3 * low + 1),
                    fscratch(n);
                const int32_t* in[3];
                const float* fin[3];
                int32_t *lowOf[3], *scratchOf[3];
                float *flowOf[3], *fscratchOf[3];
                for (int c = 0; c < 3; ++c) {
                    for (size_t i = 0; i < n; ++i) {
                        packed[c].push_back(int32_t(rnd.Next() % 2001) - 1000);
                        fpacked[c].push_back(float(packed[c][i]) * 0.37f);
                    }
                    staged[c].resize(n);
                    fstaged[c].resize(n);
                    // Filled with a value the transform is not expected to produce, so a row that
                    // is never written stands out.
                    fused[c].assign(n, 0x5A5A5A5A);
                    ffused[c].assign(n, -7.0f);
                    // The staged transform writes the whole plane and is the reference; the fused
                    // rows are later compared with the same rows of it.
                    rdwt53_block(packed[c].data(), staged[c].data(), scratch.data(), s.w, s.h, s.x0, s.y0, s.levels,
                                 nullptr);
                    rdwt97_block(fpacked[c].data(), fstaged[c].data(), fscratch.data(), s.w, s.h, s.x0, s.y0, s.levels,
                                 nullptr);
                    in[c] = packed[c].data();
                    fin[c] = fpacked[c].data();
                    // The components share one block, each with its own slice of low samples:
                    // component 1 starts at low and component 2 at 2 * low. The slices must not
                    // overlap, as the components are worked on together.
                    lowOf[c] = lowI.data() + low * size_t(c);
                    scratchOf[c] = scratchI.data() + low * size_t(c);
                    flowOf[c] = lowF.data() + low * size_t(c);
                    fscratchOf[c] = scratchF.data() + low * size_t(c);
                }
                std::vector<int> seen(size_t(s.h), 0);
                // The sink holds pointers to the planes and to the counters, so all of them have
                // to live until the fused call returns.
                FusedRows sink{{&fused[0], &fused[1], &fused[2]}, {nullptr, nullptr, nullptr}, s.w, count, &seen};
                rdwt53_fused(in, lowOf, scratchOf, count, s.w, s.h, s.x0, s.y0, s.levels, s.r0, s.r1, &FusedRows::Emit,
                             &sink);
                std::vector<int> fseen(size_t(s.h), 0);
                FusedRows fsink{{nullptr, nullptr, nullptr}, {&ffused[0], &ffused[1], &ffused[2]}, s.w, count, &fseen};
                rdwt97_fused(fin, flowOf, fscratchOf, count, s.w, s.h, s.x0, s.y0, s.levels, s.r0, s.r1,
                             &FusedRows::Emit, &fsink);
                for (int y = 0; y < s.h; ++y) {
                    const bool kept = y >= s.r0 && y < s.r1;
                    // Exactly one call for a row inside the band and none outside it. A row
                    // emitted early or late from a neighbouring strip of work would show up here
                    // before any sample is compared.
                    ASSERT_EQ(seen[size_t(y)], kept ? 1 : 0) << s.w << "x" << s.h << " row " << y;
                    ASSERT_EQ(fseen[size_t(y)], kept ? 1 : 0) << s.w << "x" << s.h << " row " << y;
                    if (!kept) continue;
                    for (int c = 0; c < count; ++c) {
                        const size_t at = size_t(y) * size_t(s.w);
                        // Compared bit for bit for 5/3 and 9/7 alike, since the fused pass must do
                        // the same float operations in the same order as the staged one, with any
                        // number of workers.
                        ASSERT_EQ(0, std::memcmp(fused[c].data() + at, staged[c].data() + at,
                                                 sizeof(int32_t) * size_t(s.w)))
                            << "5/3 " << s.w << "x" << s.h << " row " << y << " component " << c << " workers "
                            << workers;
                        ASSERT_EQ(0, std::memcmp(ffused[c].data() + at, fstaged[c].data() + at,
                                                 sizeof(float) * size_t(s.w)))
                            << "9/7 " << s.w << "x" << s.h << " row " << y << " component " << c << " workers "
                            << workers;
                    }
                }
            }
    cudaCpuSetWorkerCount(previous);
}

// A buffer of device memory with the given samples.
template <class T>
struct DeviceSamples {
    T* p = nullptr;
    size_t n = 0;
    explicit DeviceSamples(const std::vector<T>& v) : n(v.size()) {
        // At least one element is requested, so an empty vector still gets a valid pointer. EXPECT
        // is used because ASSERT returns from its function and cannot be used in a constructor.
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&p), sizeof(T) * (n ? n : 1)), cudaSuccess);
        if (n) {
            EXPECT_EQ(cudaMemcpy(p, v.data(), sizeof(T) * n, cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    ~DeviceSamples() { cudaFree(p); }
    // Copies the buffer back to host memory; the samples cannot be compared where they are.
    std::vector<T> Read() const {
        std::vector<T> v(n);
        if (n) {
            EXPECT_EQ(cudaMemcpy(v.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost), cudaSuccess);
        }
        return v;
    }
};

// The GPU form (a launch a level, 52 x 32 samples a block of up to 56 threads for 5/3, 84 x 24 of
// up to 92 for 9/7) gives the CPU road's samples bit for bit, and for 5/3 the plain synthesis's:
// one and several blocks, odd sizes and origins of both parities, lone rows and columns, levels no
// sample wide. The last launch is the finest level's, at the configuration of its size.
TEST(J2kInverseWavelet, GpuFormEqualsTheCpuRoad) {
    testsupport::Random rnd(80);
    struct Shape {
        int w, h, x0, y0, levels;
    };
    // 53 x 33 is one more than the 52 x 32 of a 5/3 block and so needs two blocks each way; 85 x
    // 25 does the same for the 84 x 24 of 9/7. The last shape has no levels at all, where the
    // bands are already the picture.
    const Shape shapes[] = {{1, 1, 0, 0, 1},    {1, 1, 1, 1, 1},    {7, 3, 1, 0, 2},     {64, 48, 0, 0, 3},
                            {33, 17, 5, 3, 4},  {100, 9, 2, 7, 5},  {1, 40, 3, 0, 2},    {40, 1, 0, 3, 2},
                            {2, 2, 1, 1, 1},    {53, 33, 0, 1, 1},  {257, 131, 1, 0, 5}, {85, 25, 1, 1, 1},
                            {2, 90, 301, 2, 5}, {90, 2, 4, 301, 5}, {1100, 70, 3, 1, 2}, {5, 5, 0, 0, 0}};
    for (const Shape& s : shapes) {
        const size_t n = size_t(s.w) * s.h;
        std::vector<int32_t> packed(n), ref(n), cpu(n), scratch(n);
        std::vector<float> fpacked(n), fcpu(n), fscratch(n);
        for (size_t i = 0; i < n; ++i) {
            packed[i] = int32_t(rnd.Next() % 4001) - 2000;
            fpacked[i] = float(packed[i]) * 0.731f;
        }
        if (s.levels > 0) {
            // The plain synthesis is used for at least one level. Without levels the expected
            // output is simply the input.
            InverseDWT53(packed.data(), s.w, s.h, s.x0, s.y0, s.levels, ref.data());
        } else {
            ref = packed;
        }
        {
            // Limited to this scope, so that the former setting is back before the GPU forms are
            // switched on below.
            const CpuRoad road;
            EXPECT_EQ(rdwt53_block(packed.data(), cpu.data(), scratch.data(), s.w, s.h, s.x0, s.y0, s.levels, nullptr),
                      cudaSuccess);
            EXPECT_EQ(rdwt97_block(fpacked.data(), fcpu.data(), fscratch.data(), s.w, s.h, s.x0, s.y0, s.levels,
                                   nullptr),
                      cudaSuccess);
        }
        // The output begins with a fill value, so samples the kernel fails to write do not pass by
        // accident. The input plane is read back later to show that it was not used as working
        // space.
        DeviceSamples<int32_t> plane(packed), out(std::vector<int32_t>(n, 0x5A5A5A5A)), work(scratch);
        DeviceSamples<float> fplane(fpacked), fout(std::vector<float>(n, -7.0f)), fwork(fscratch);
        const void* kernel[2] = {nullptr, nullptr};
        dim3 grid[2], block[2];
        // Starts at 1 so that the 0 expected below must have been written by the query.
        size_t shared = 1;
        cudaCpuSetGpuForms(1);
        EXPECT_EQ(rdwt53_block(plane.p, out.p, work.p, s.w, s.h, s.x0, s.y0, s.levels, nullptr), cudaSuccess);
        // Must be asked before the 9/7 transform runs, because the query reports the most recent
        // launch alone and the next one would replace it.
        const bool launched53 = cudaCpuLastKernelLaunch(&kernel[0], &grid[0], &block[0], &shared) == cudaSuccess;
        EXPECT_EQ(shared, 0u);
        EXPECT_EQ(rdwt97_block(fplane.p, fout.p, fwork.p, s.w, s.h, s.x0, s.y0, s.levels, nullptr), cudaSuccess);
        const bool launched97 = cudaCpuLastKernelLaunch(&kernel[1], &grid[1], &block[1], &shared) == cudaSuccess;
        cudaCpuSetGpuForms(0);
        const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) + " at " + std::to_string(s.x0) + "," +
                                 std::to_string(s.y0) + " levels " + std::to_string(s.levels);
        EXPECT_EQ(out.Read(), ref) << what;
        EXPECT_EQ(out.Read(), cpu) << what;
        const std::vector<float> fgpu = fout.Read();
        EXPECT_EQ(0, std::memcmp(fgpu.data(), fcpu.data(), n * sizeof(float))) << what;
        EXPECT_EQ(plane.Read(), packed) << "the bands stay as they are, " << what;
        // Without levels there is no transform launch whose configuration could be checked.
        if (s.levels == 0) continue;
        ASSERT_TRUE(launched53 && launched97) << what;
        EXPECT_EQ(kernel[0], reinterpret_cast<const void*>(&j2k::gpu::kernel_inverse_CDF53_lifting)) << what;
        EXPECT_EQ(kernel[1], reinterpret_cast<const void*>(&j2k::gpu::kernel_inverse_CDF97_lifting)) << what;
        // The block count rounds up: for 53 x 33 it is (53 + 51) / 52 = 2 across and (33 + 31) /
        // 32 = 2 down.
        EXPECT_EQ(grid[0].x, unsigned((s.w + 51) / 52)) << what;
        EXPECT_EQ(grid[0].y, unsigned((s.h + 31) / 32)) << what;
        // Each block needs 4 threads beyond its 52 samples for the neighbours the lifting steps
        // read, hence the limit of 56. Small levels use fewer: 33 x 17 gives 33 + 4 = 37. For 9/7
        // the margin is 8, so 84 becomes 92.
        EXPECT_EQ(block[0].x, unsigned(std::min(std::max(s.w, s.h) + 4, 56))) << what;
        EXPECT_EQ(grid[1].x, unsigned((s.w + 83) / 84)) << what;
        EXPECT_EQ(grid[1].y, unsigned((s.h + 23) / 24)) << what;
        EXPECT_EQ(block[1].x, unsigned(std::min(std::max(s.w, s.h) + 8, 92))) << what;
        // The product is 1 only if all six sizes are 1, so one check covers the dimensions the
        // kernels leave unused.
        EXPECT_EQ(grid[0].z * grid[1].z * block[0].y * block[1].y * block[0].z * block[1].z, 1u) << what;
    }
}

// The column-strip form (a launch a level, 64-thread blocks sliding down 64-column strips in steps
// of 8 rows for 5/3 and 6 for 9/7, at most 15 bands of blocks down a level) gives the CPU road's
// samples bit for bit for a tile-component at the origin, and for 5/3 the plain synthesis's: lone
// samples, rows and columns, odd sizes, one and several strips and step counts, levels 1 to 5. The
// last launch is the finest level's, at the configuration of its size, with no dynamic shared
// memory.
TEST(J2kInverseWavelet, StripFormEqualsTheCpuRoad) {
    testsupport::Random rnd(81);
    struct Shape {
        int w, h, levels;
    };
    // 64 x 8 fills exactly one strip and one 5/3 step, and 65 x 9 goes one beyond in both
    // directions. There is no origin in these shapes, because this form is for tile-components
    // that start at 0, 0.
    const Shape shapes[] = {{1, 1, 1},  {1, 1, 3},     {7, 3, 2},     {64, 8, 1},   {65, 9, 2},
                            {1, 37, 3}, {37, 1, 3},    {129, 121, 4}, {200, 91, 5}, {63, 250, 5},
                            {2, 2, 1},  {131, 181, 3}, {70, 1080, 1}};
    for (const Shape& s : shapes) {
        const size_t n = size_t(s.w) * s.h;
        std::vector<int32_t> packed(n), ref(n), cpu(n), scratch(n);
        std::vector<float> fpacked(n), fcpu(n), fscratch(n);
        for (size_t i = 0; i < n; ++i) {
            packed[i] = int32_t(rnd.Next() % 4001) - 2000;
            fpacked[i] = float(packed[i]) * 0.731f;
        }
        InverseDWT53(packed.data(), s.w, s.h, 0, 0, s.levels, ref.data());
        {
            const CpuRoad road;
            EXPECT_EQ(dwt_lifting::ReverseTransformCDF53(packed.data(), cpu.data(), scratch.data(), s.w, s.h, s.levels,
                                                         nullptr),
                      cudaSuccess);
            // The 9/7 reference comes from the block entry point with origin 0, 0, so this also
            // shows that the two entry points agree.
            EXPECT_EQ(rdwt97_block(fpacked.data(), fcpu.data(), fscratch.data(), s.w, s.h, 0, 0, s.levels, nullptr),
                      cudaSuccess);
        }
        DeviceSamples<int32_t> plane(packed), out(std::vector<int32_t>(n, 0x5A5A5A5A)), work(scratch);
        DeviceSamples<float> fplane(fpacked), fout(std::vector<float>(n, -7.0f)), fwork(fscratch);
        const void* kernel[2] = {nullptr, nullptr};
        dim3 grid[2], block[2];
        size_t shared[2] = {1, 1};
        cudaCpuSetGpuForms(1);
        EXPECT_EQ(dwt_lifting::ReverseTransformCDF53(plane.p, out.p, work.p, s.w, s.h, s.levels, nullptr), cudaSuccess);
        const bool launched53 = cudaCpuLastKernelLaunch(&kernel[0], &grid[0], &block[0], &shared[0]) == cudaSuccess;
        EXPECT_EQ(dwt_lifting::ReverseTransformCDF97(fplane.p, fout.p, fwork.p, s.w, s.h, s.levels, nullptr),
                  cudaSuccess);
        const bool launched97 = cudaCpuLastKernelLaunch(&kernel[1], &grid[1], &block[1], &shared[1]) == cudaSuccess;
        cudaCpuSetGpuForms(0);
        const std::string what =
            std::to_string(s.w) + "x" + std::to_string(s.h) + " levels " + std::to_string(s.levels);
        EXPECT_EQ(cpu, ref) << what;
        EXPECT_EQ(out.Read(), ref) << what;
        const std::vector<float> fgpu = fout.Read();
        EXPECT_EQ(0, std::memcmp(fgpu.data(), fcpu.data(), n * sizeof(float))) << what;
        EXPECT_EQ(plane.Read(), packed) << "the bands stay as they are, " << what;
        ASSERT_TRUE(launched53 && launched97) << what;
        EXPECT_EQ(kernel[0], reinterpret_cast<const void*>(&dwt_lifting::kernel_RDWT_CDF53<64, 8>)) << what;
        EXPECT_EQ(kernel[1], reinterpret_cast<const void*>(&dwt_lifting::kernel_RDLUMO_J2K_WT_CDF97<64, 6>)) << what;
        // Steps a block takes so that 15 bands are enough: 15 * 8 = 120 rows for 5/3 and 15 * 6 =
        // 90 for 9/7, rounded up. A height of 121 gives 2 steps for both, so the 5/3 bands are 16
        // rows high and the 9/7 bands 12.
        const unsigned k53 = unsigned((s.h + 119) / 120), k97 = unsigned((s.h + 89) / 90);
        EXPECT_EQ(grid[0].x, unsigned((s.w + 63) / 64)) << what;
        // Bands down the level, rounded up: for 121 rows (121 + 15) / 16 = 8, and for 9/7 (121 +
        // 11) / 12 = 11. Both stay within the limit of 15 checked below.
        EXPECT_EQ(grid[0].y, (unsigned(s.h) + 8 * k53 - 1) / (8 * k53)) << what;
        EXPECT_EQ(grid[1].x, unsigned((s.w + 63) / 64)) << what;
        EXPECT_EQ(grid[1].y, (unsigned(s.h) + 6 * k97 - 1) / (6 * k97)) << what;
        EXPECT_LE(grid[0].y, 15u) << what;
        EXPECT_LE(grid[1].y, 15u) << what;
        EXPECT_EQ(block[0].x, 64u) << what;
        EXPECT_EQ(block[1].x, 64u) << what;
        EXPECT_EQ(shared[0] + shared[1], 0u) << what;
        EXPECT_EQ(grid[0].z * grid[1].z * block[0].y * block[1].y * block[0].z * block[1].z, 1u) << what;
    }
    // 1080 rows: 12 steps of 6 rows a block, 15 bands down the level.
    const dim3 g = j2k::gpu::GridStrips(1920, 1080, j2k::gpu::kStripRows97, j2k::gpu::StripSteps97(1080));
    EXPECT_EQ(j2k::gpu::StripSteps97(1080), 12);
    // 1920 columns in strips of 64 make 30. Each band covers 12 * 6 = 72 rows, and 1080 / 72 = 15.
    EXPECT_EQ(g.x, 30u);
    EXPECT_EQ(g.y, 15u);
    // Twice the height doubles the steps and not the bands: 24 * 6 = 144 rows, and 2160 / 144 is
    // again 15.
    EXPECT_EQ(j2k::gpu::StripSteps97(2160), 24);
}

}  // namespace

#include <cmath>
#include <limits>

#include "OutputStage.h"

namespace {

// Rows of three 8-bit components to interleaved pixels (the common case, vectorised where the host
// allows) equal the published component transforms worked out per pixel in 64-bit integers or
// floats: every tail length, both channel orders, samples that clamp, extremes (huge, NaN,
// infinities) that must clamp the same way, and halves that must round to even. Every form the
// host has: the per-pixel path, the straight rows (SSE on x86, NEON on aarch64) and the AVX2 rows
// where the processor has them.
TEST(J2kOutputStage, RgbRowsEqualThePlainTransforms) {
    testsupport::Random rnd(91);
    // Widths below, at and just past multiples of 8, so that vector loops end with no tail, a
    // short one and a long one; 1 and 7 never fill a group of 8.
    const int widths[] = {1, 7, 8, 9, 16, 23, 64, 67};
    enum class Form { PerPixel, Rows, Avx2Rows };
    std::vector<Form> forms = {Form::PerPixel, Form::Rows};
#ifdef J2K_OUTPUT_AVX2
    if (j2k::HostHasAvx2()) forms.push_back(Form::Avx2Rows);
#endif
    // Indexed by the value of Form, so the order must follow the enumeration.
    const char* const formNames[] = {"per pixel", "rows", "AVX2 rows"};
    for (const bool reversible : {true, false})
        for (const bool transform : {true, false})
            for (const bool bgr : {false, true})
                for (const int width : widths) {
                    std::vector<int32_t> ints[3];
                    std::vector<float> floats[3];
                    for (int c = 0; c < 3; ++c)
                        for (int x = 0; x < width; ++x) {
                            // One random number drives all the choices for a sample through
                            // different remainders and bits. Later choices override earlier ones,
                            // so a sample picked for several special cases gets the last of them.
                            const uint32_t r = rnd.Next();
                            int32_t v = int32_t(r % 1001) - 400;
                            // Values near 2^29 are huge but leave room for the transform: the
                            // largest sum it can form is about 2^30 + 2^28, which still fits 32
                            // bits.
                            if (r % 29 == 0) v = (r & 64) ? (1 << 29) - int32_t(r % 7) : -(1 << 29) + int32_t(r % 5);
                            // The integer limits are used just without the transform, whose sums
                            // would overflow on them. The level shift by 128 still applies, and
                            // the result must clamp instead of wrapping round.
                            if (!transform && r % 31 == 0)
                                v = (r & 64) ? std::numeric_limits<int32_t>::max()
                                             : std::numeric_limits<int32_t>::min();
                            ints[c].push_back(v);
                            float f = float(v % 1000) * 0.731f;
                            // Infinities of opposite sign can meet in the transform and give NaN
                            // there too, so NaN has to be handled after the sums and not just in
                            // the input.
                            if (r % 37 == 0)
                                f = (r & 128)   ? std::numeric_limits<float>::quiet_NaN()
                                    : (r & 256) ? std::numeric_limits<float>::infinity()
                                                : -std::numeric_limits<float>::infinity();
                            // Finite, but outside the range of a 32-bit integer, so a conversion
                            // done before clamping would give a wrong code.
                            if (r % 41 == 0) f = (r & 128) ? 3.0e9f : -3.0e9f;
                            // Halves that the level shift leaves halfway between two codes: ties go to even.
                            if (r % 43 == 0) f = float(int(r % 256) - 128) + 0.5f;
                            floats[c].push_back(f);
                        }
                    for (const Form form : forms) {
                        // Five bytes more than the row needs, all 0xEE. A vector store that runs
                        // past the last pixel changes them and is caught at the end.
                        std::vector<unsigned char> out(size_t(width) * 3 + 5, 0xEE);
                        j2k::OutputKernel k{};
                        for (int c = 0; c < 3; ++c) {
                            j2k::OutputComponent& oc = k.comp[c];
                            oc.plane = reversible ? static_cast<const void*>(ints[c].data()) : floats[c].data();
                            oc.width = width;
                            oc.height = 1;
                            // Factors of 1 mean one sample for each pixel in both directions,
                            // which the row forms need to read the planes straight through.
                            oc.fx = oc.fy = 1;
                            oc.bits = 8;
                        }
                        k.channels = 3;
                        k.components = 3;
                        k.reversible = reversible;
                        // The transform must match the sample type: the reversible one works on
                        // integers and the irreversible one on floats.
                        k.transform = !transform   ? j2k::OutputTransform::None
                                      : reversible ? j2k::OutputTransform::RCT
                                                   : j2k::OutputTransform::ICT;
                        k.outBits = 8;
                        k.bgr = bgr;
                        k.out[0] = out.data();
                        k.pitch = out.size();
                        k.width = width;
                        // Set for one form only, so that plain Rows stays on the SSE or NEON code
                        // even on a host with AVX2.
                        k.avx2 = form == Form::Avx2Rows;
                        if (form == Form::PerPixel) {
                            // No plane rows handed in: every pixel from its components' samples.
                            const void* const none[3] = {nullptr, nullptr, nullptr};
                            k.Row(0, none);
                        } else {
                            // The usual entry, which finds the plane rows for row 0 itself and
                            // then picks the vector form where it applies.
                            k(0);
                        }
                        for (int x = 0; x < width; ++x) {
                            int64_t expected[3];
                            if (reversible) {
                                const int64_t y0 = ints[0][x], y1 = ints[1][x], y2 = ints[2][x];
                                // The shift rounds down for negative sums too, as the reversible
                                // transform requires. With 10, 20 and -6 the sum is 14 and a
                                // quarter of it 3, so green is 7, red -6 + 7 = 1 and blue 20 + 7 =
                                // 27, before 128 is added.
                                const int64_t g = transform ? y0 - ((y1 + y2) >> 2) : y1;
                                const int64_t v[3] = {transform ? y2 + g : y0, g, transform ? y1 + g : y2};
                                for (int c = 0; c < 3; ++c)
                                    expected[c] = std::min<int64_t>(255, std::max<int64_t>(0, v[c] + 128));
                            } else {
                                const float a = floats[0][x], b = floats[1][x], cr = floats[2][x];
                                // Done in float and in this order, since the result must equal the
                                // kernel's exactly; double precision could round to another code
                                // near a half.
                                const float v[3] = {transform ? a + 1.402f * cr : a,
                                                    transform ? a - 0.34413f * b - 0.71414f * cr : b,
                                                    transform ? a + 1.772f * b : cr};
                                for (int c = 0; c < 3; ++c) {
                                    const float s = v[c] + 128.0f;
                                    // Written as not greater than 0 so that NaN, for which each
                                    // comparison is false, goes to 0 along with the negative
                                    // values. Large values and infinity are caught before the
                                    // conversion, which is undefined for them. In the default mode
                                    // nearbyint rounds 0.5 to 0 and 1.5 to 2.
                                    expected[c] = !(s > 0.0f) ? 0 : s >= 255.0f ? 255 : int64_t(std::nearbyint(s));
                                }
                            }
                            // In BGR order channel c is stored at 2 - c, so red and blue trade
                            // places and green stays in the middle.
                            for (int c = 0; c < 3; ++c)
                                ASSERT_EQ(int(out[size_t(x) * 3 + size_t(bgr ? 2 - c : c)]), int(expected[c]))
                                    << formNames[int(form)] << " " << (reversible ? "5/3" : "9/7")
                                    << (transform ? " transform" : "") << (bgr ? " bgr" : "") << " width " << width
                                    << " pixel " << x << " channel " << c;
                        }
                        // The guard bytes behind the pixels must be untouched, whatever the width
                        // leaves as a tail.
                        for (size_t i = size_t(width) * 3; i < out.size(); ++i)
                            ASSERT_EQ(out[i], 0xEE) << formNames[int(form)] << " past the row";
                    }
                }
}

}  // namespace
