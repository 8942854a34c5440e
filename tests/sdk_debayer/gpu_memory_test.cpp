// gpu_memory_test.cpp - fills, copies with offset, mirrored border extension and the 12-bit
// clamp, checked sample by sample against plain references
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/GpuMemory.h"
#include "core/ImageClamp.h"
#include "core/lumoException.h"
#include "debayer_test_support.h"

#include <cuda_kernel.h>

using namespace debayertest;

namespace {

// Byte that marks memory as untouched. The tests preset a destination with it and then expect it
// outside the region a routine may write, so one stray byte fails the comparison. Read as a 16-bit
// sample, two of them give 0xA5A5.
constexpr unsigned char kSentinel = 0xA5;

// A device plane (or three) of `rows` rows of `pitch` bytes, preset to the sentinel.
struct Plane {
    unsigned pitch, rows;
    DeviceBlock block;
    // The size is widened to size_t before multiplying, and the block is filled at once, so a
    // fresh Plane needs no further preparation before it serves as a destination. A source Plane
    // is filled or uploaded afterwards.
    Plane(unsigned p, unsigned r, unsigned planes = 1) : pitch(p), rows(r), block(size_t(p) * r * planes) {
        block.Fill(kSentinel);
    }
    // Planes lie back to back, each taking pitch * rows bytes. With a pitch of 64 and 6 rows,
    // plane 2 starts at byte 768.
    unsigned char* At(unsigned plane = 0) const { return block.Get() + size_t(plane) * pitch * rows; }
    // Describes an image inside this allocation. Width and height may be smaller than the
    // allocation, even zero, while the plane pointers still advance by the allocated rows; what
    // lies between the image and the allocation acts as a guard area.
    ImageInfo Info(lumoSurfaceFormat_t format, unsigned width, unsigned height) const {
        ImageInfo info;
        info.surfaceFmt = format;
        info.r = At(0);
        // Planar formats need a Plane constructed with three planes, otherwise these pointers lead
        // past the end of the block. For the other formats g and b keep whatever ImageInfo starts
        // with.
        if (format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR) {
            info.g = At(1);
            info.b = At(2);
        }
        info.pitch = pitch;
        info.width = width;
        info.height = height;
        return info;
    }
    // Downloads the whole block, guard rows and row padding included, so that callers can check
    // the bytes around the image as well.
    std::vector<unsigned char> Bytes() const { return block.Download<unsigned char>(); }
};

// Turns a thrown lumoException into its status. The callable's own result is dropped and LUMO_OK
// stands for a normal return, so an expected error status here proves that the routine threw.
// Exceptions of other types pass through to the test framework.
template <class Fn>
lumoStatus_t StatusOfCall(Fn fn) {
    try {
        fn();
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
    return LUMO_OK;
}

// Offset counts bytes, not samples. The copy through memcpy avoids reading a byte buffer through a
// uint16_t pointer, which would break aliasing rules and might be misaligned.
uint16_t Sample16(const std::vector<unsigned char>& bytes, size_t offset) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + offset, 2);
    return v;
}

// Reflection about the first and last sample without repeating them: the border rule.
int Mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

}  // namespace

// ---------------------------------------------------------------- fills

struct MemsetCase {
    lumoSurfaceFormat_t format;
    unsigned width;
    unsigned bytesPerColumn;  // bytes of one pixel of one plane
    unsigned planes;
    // The row size rounded up to a multiple of four: 13 pixels of I12 take 26 bytes and fill 28,
    // and 13 pixels of RGB8 take 39 and fill 40.
    unsigned wordBytes;  // bytes of the row that are written: whole words
};

TEST(GpuMemset, FillsEveryPlaneInWholeWordsAndNothingPastThem) {
    const MemsetCase cases[] = {
        {LUMO_I8, 13, 1, 1, 16},   {LUMO_I12, 13, 2, 1, 28},         {LUMO_I16, 12, 2, 1, 24},
        {LUMO_RGB8, 13, 3, 1, 40}, {LUMO_RGB12_PLANAR, 7, 2, 3, 16}, {LUMO_RGB16_PLANAR, 9, 2, 3, 20},
    };
    for (const MemsetCase& c : cases) {
        SCOPED_TRACE(int(c.format));
        // One row more than the image height leaves a guard row at the end of each plane, and the
        // 64-byte pitch exceeds the longest fill of 40 bytes.
        const unsigned pitch = 64, rows = 6, height = 5;
        Plane plane(pitch, rows, c.planes);
        // The three values differ in both of their bytes, so a swapped plane, a swapped byte order
        // or a lost high byte would show up in the comparison.
        ASSERT_EQ(GpuMemset(plane.Info(c.format, c.width, height), make_uint3(0x1ABC, 0x0234, 0x0F56)), LUMO_OK);
        const auto bytes = plane.Bytes();
        for (unsigned p = 0; p < c.planes; ++p)
            for (unsigned y = 0; y < rows; ++y)
                for (unsigned x = 0; x < pitch; ++x) {
                    const size_t at = (size_t(p) * rows + y) * pitch + x;
                    // A byte must have changed when it is within the image height and the whole
                    // words of the row. The bytes between the last pixel and the end of its word
                    // count as written, hence wordBytes and not the pixel width.
                    const bool written = y < height && x < c.wordBytes;
                    if (!written) {
                        ASSERT_EQ(bytes[at], kSentinel) << "plane " << p << " row " << y << " byte " << x;
                        continue;
                    }
                    // Eight-bit formats keep the low byte of each component, so 0x1ABC becomes
                    // 0xBC. In RGB8 the colour cycle carries on into the rounding: byte 39 of the
                    // 13-pixel row has 39 % 3 = 0 and holds red again.
                    unsigned expected;
                    if (c.format == LUMO_I8)
                        expected = 0xBC;
                    else if (c.format == LUMO_RGB8)
                        expected = (x % 3 == 0) ? 0xBC : (x % 3 == 1) ? 0x34 : 0x56;
                    else {
                        const unsigned value = p == 0 ? 0x1ABC : p == 1 ? 0x0234 : 0x0F56;
                        // Samples are little-endian, so even bytes carry the low half and odd
                        // bytes the high half: 0x1ABC is stored as BC, 1A. For the 12-bit formats
                        // too the value is expected as given, although 0x1ABC is above 4095; the
                        // fill does not clamp.
                        expected = (x & 1) ? value >> 8 : value & 0xFF;
                    }
                    ASSERT_EQ(bytes[at], expected) << "plane " << p << " row " << y << " byte " << x;
                }
    }
}

// The refusal has to come before the first write: the status arrives as an exception, and the
// plane, made afresh for each format, must still hold the sentinel everywhere.
TEST(GpuMemset, RefusesFormatsWithoutAFillAndWritesNothing) {
    for (lumoSurfaceFormat_t format : {LUMO_I10, LUMO_I14, LUMO_BGR8, LUMO_RGB12, LUMO_BGRX8, LUMO_C3X32}) {
        SCOPED_TRACE(int(format));
        Plane plane(64, 4);
        EXPECT_EQ(StatusOfCall([&] { GpuMemset(plane.Info(format, 8, 4), make_uint3(1, 2, 3)); }), LUMO_INVALID_VALUE);
        for (unsigned char b : plane.Bytes()) ASSERT_EQ(b, kSentinel);
    }
}

TEST(GpuApronMemset, FillsBandsAndStripsFromWordAlignedColumns) {
    // I8 of 30 x 20 with apron (5, 3): left strip columns 0..7 (two words), right strip from
    // column 24 (30 - 5 rounded down to 4) to the end of its last word, bands of 3 rows.
    const unsigned pitch = 32, w = 30, h = 20;
    Plane plane(pitch, h);
    ASSERT_EQ(GpuApronMemset(plane.Info(LUMO_I8, w, h), make_uint3(7, 0, 0), make_uint2(5, 3)), LUMO_OK);
    const auto bytes = plane.Bytes();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < pitch; ++x) {
            // Bands are expected across all 32 bytes of the pitch, because a 30-pixel row ends
            // inside the word at 28..31. With 20 rows the lower band is rows 17 to 19.
            const bool band = y < 3 || y >= h - 3;
            const bool strip = x < 8 || x >= 24;
            ASSERT_EQ(bytes[size_t(y) * pitch + x], (band || strip) ? 7 : kSentinel) << y << "," << x;
        }
}

TEST(GpuApronMemset, AdvancesEveryPlaneOfPlanarImages) {
    // Here the strips need no rounding: 4 samples are 8 bytes, exactly two words, and the right
    // strip starts at 16 - 4 = 12. What this size tests is the step from plane to plane, not word
    // alignment.
    const unsigned pitch = 32, w = 16, h = 6;
    Plane plane(pitch, h, 3);
    ASSERT_EQ(GpuApronMemset(plane.Info(LUMO_RGB16_PLANAR, w, h), make_uint3(1, 2, 3), make_uint2(4, 1)), LUMO_OK);
    const auto bytes = plane.Bytes();
    for (unsigned p = 0; p < 3; ++p)
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const bool filled = y == 0 || y == h - 1 || x < 4 || x >= 12;
                // The plane step is h rows because the Plane was allocated with exactly the image
                // height. Each plane has its own fill value, p + 1, so a fill that lands in the
                // wrong plane is noticed.
                const uint16_t v = Sample16(bytes, (size_t(p) * h + y) * pitch + 2 * x);
                ASSERT_EQ(v, filled ? p + 1 : 0xA5A5) << p << ":" << y << "," << x;
            }
}

TEST(GpuApronMemset, ColourStripsStartTheirPixelsAtTheStripColumn) {
    // RGB8 of 20 x 6, apron (3, 1): the left strip is 3 words (pixels 0..3), the right one
    // starts at column 16 (17 rounded down to 4), byte 48, and runs to the row's end; both
    // repeat R, G, B from their first byte.
    const unsigned pitch = 64, w = 20, h = 6;
    Plane plane(pitch, h);
    ASSERT_EQ(GpuApronMemset(plane.Info(LUMO_RGB8, w, h), make_uint3(0x11, 0x22, 0x33), make_uint2(3, 1)), LUMO_OK);
    const auto bytes = plane.Bytes();
    const unsigned char rgb[3] = {0x11, 0x22, 0x33};
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < pitch; ++x) {
            // 20 pixels are 60 bytes, already a whole number of words, so bytes 60 to 63 of the
            // pitch must stay untouched even in the band rows.
            const bool band = (y == 0 || y == h - 1) && x < 60;
            const bool strip = x < 12 || (x >= 48 && x < 60);
            // One x % 3 serves both strips and the bands, because byte 48 is a multiple of 3 as
            // well as of 4. A strip starting at column 17 would begin at byte 51, which is no word
            // boundary.
            ASSERT_EQ(bytes[size_t(y) * pitch + x], (band || strip) ? rgb[x % 3] : kSentinel) << y << "," << x;
        }
}

TEST(GpuApronMemset, ApronsWiderThanTheImageStayInsideIt) {
    // An apron beyond the image size fills the image and nothing past its rows or its last
    // word.
    const struct {
        lumoSurfaceFormat_t format;
        // The rows cover an apron too wide, one too tall, both at once, and for RGB8 a width of 9
        // over 8 pixels with two bands of 3 that overlap in 5 rows. filledBytes is the row rounded
        // up to words, such as 30 to 32.
        unsigned w, h, ax, ay, filledBytes;
    } cases[] = {
        {LUMO_I8, 30, 20, 40, 0, 32},
        {LUMO_I8, 30, 20, 0, 25, 32},
        {LUMO_I16, 10, 6, 11, 7, 20},
        {LUMO_RGB8, 8, 5, 9, 3, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        // Four guard rows below the image catch a band whose height was not limited to the image.
        const unsigned pitch = 64, rows = c.h + 4;
        Plane plane(pitch, rows);
        // The fill colour is zero, which differs from the sentinel, so filled and untouched bytes
        // cannot be confused.
        ASSERT_EQ(GpuApronMemset(plane.Info(c.format, c.w, c.h), make_uint3(0, 0, 0), make_uint2(c.ax, c.ay)), LUMO_OK);
        const auto bytes = plane.Bytes();
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned x = 0; x < pitch; ++x)
                ASSERT_EQ(bytes[size_t(y) * pitch + x], y < c.h && x < c.filledBytes ? 0 : kSentinel) << y << "," << x;
    }
}

TEST(GpuApronMemset, ZeroApronWritesNothing) {
    Plane plane(64, 8);
    // A zero apron is a valid request: the call reports success and leaves the plane alone.
    ASSERT_EQ(GpuApronMemset(plane.Info(LUMO_RGB8, 20, 8), make_uint3(1, 2, 3), make_uint2(0, 0)), LUMO_OK);
    for (unsigned char b : plane.Bytes()) ASSERT_EQ(b, kSentinel);
}

// ---------------------------------------------------------------- copies

TEST(MemCopyWithOffset, PlacesTheImageAndLeavesEveryOtherByte) {
    struct Case {
        lumoSurfaceFormat_t format;
        unsigned bytesPerPixel, planes;
    } cases[] = {{LUMO_I8, 1, 1}, {LUMO_RGB8, 3, 1}, {LUMO_I12, 2, 1}, {LUMO_RGB16_PLANAR, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        // The offset of 3 pixels puts the I8 and RGB8 images at bytes 3 and 9, off any word
        // boundary, so the copy must keep the neighbouring bytes of the words it shares. The
        // destination has rows to spare above and below the image.
        const unsigned w = 9, h = 4, srcPitch = 32, dstPitch = 64, dstRows = 8, ox = 3, oy = 2;
        Plane src(srcPitch, h, c.planes), dst(dstPitch, dstRows, c.planes);
        std::vector<unsigned char> host(size_t(srcPitch) * h * c.planes);
        // Multiplying by an odd number makes the byte sequence repeat only after 256 steps, so a
        // copy shifted by a few bytes cannot match by chance.
        for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 7 + 1);
        src.block.Upload(host);
        // The destination is described with size 0 x 0 and the copy must still be complete: the
        // extent comes from the source, and the destination supplies only its pointers and pitch.
        ASSERT_EQ(MemCopyWithOffset(src.Info(c.format, w, h), dst.Info(c.format, 0, 0), make_uint2(ox, oy)), LUMO_OK);
        const auto bytes = dst.Bytes();
        const unsigned rowBytes = w * c.bytesPerPixel, xb = ox * c.bytesPerPixel;
        for (unsigned p = 0; p < c.planes; ++p)
            for (unsigned y = 0; y < dstRows; ++y)
                for (unsigned x = 0; x < dstPitch; ++x) {
                    const bool image = y >= oy && y < oy + h && x >= xb && x < xb + rowBytes;
                    // Source and destination planes have different strides, h rows of srcPitch
                    // against dstRows rows of dstPitch, so the offset has to be taken off before
                    // the source is indexed.
                    const unsigned char expected =
                        image ? host[(size_t(p) * h + (y - oy)) * srcPitch + (x - xb)] : kSentinel;
                    ASSERT_EQ(bytes[(size_t(p) * dstRows + y) * dstPitch + x], expected) << p << ":" << y << "," << x;
                }
    }
}

// An unsupported format counts as a success without work here, unlike in the fills, which throw.
// The source is filled with 1 so that any copied byte would differ from the sentinel.
TEST(MemCopyWithOffset, OtherFormatsCopyNothing) {
    Plane src(64, 4), dst(64, 4);
    src.block.Fill(1);
    EXPECT_EQ(MemCopyWithOffset(src.Info(LUMO_BGR8, 8, 4), dst.Info(LUMO_BGR8, 8, 4), make_uint2(0, 0)), LUMO_OK);
    for (unsigned char b : dst.Bytes()) ASSERT_EQ(b, kSentinel);
}

TEST(MemCopyWithOffsetAndFillApronVertically, ColourAndPlanarImagesAreLeftAlone) {
    for (lumoSurfaceFormat_t format : {LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
        // Both Planes get three planes even for RGB8, so the pointers for the planar formats are
        // valid and the check covers all the memory the call could reach.
        Plane src(64, 8, 3), dst(64, 16, 3);
        src.block.Fill(1);
        EXPECT_EQ(MemCopyWithOffsetAndFillApronVertically(src.Info(format, 8, 8), dst.Info(format, 8, 8), 2,
                                                          make_uint2(2, 2)),
                  LUMO_OK);
        for (unsigned char b : dst.Bytes()) ASSERT_EQ(b, kSentinel);
    }
}

// ---------------------------------------------------------------- extension with apron

// Host reference of an extended plane: the image at (ox, oy) and every border sample the
// mirror of an image sample; samples outside the extended region keep the sentinel.
std::vector<unsigned char> ExtendedReference(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                                             unsigned bytes, unsigned ox, unsigned oy, unsigned extW, unsigned extH,
                                             unsigned pitch, unsigned rows) {
    std::vector<unsigned char> out(size_t(pitch) * rows, kSentinel);
    for (unsigned y = 0; y < extH; ++y)
        for (unsigned x = 0; x < extW; ++x) {
            // With ox = 2 and w = 100, column 0 maps to -2 and then to sample 2, and column 102
            // maps to 100 and then to 98. One reflection stays inside the image as long as the
            // border is no wider than the size minus one, so the cases must respect that.
            const int sx = Mirror(int(x) - int(ox), int(w)), sy = Mirror(int(y) - int(oy), int(h));
            // The image is packed at w samples a row, whereas the output is laid out by pitch in
            // bytes. Copying whole samples keeps the function independent of the sample size.
            std::memcpy(&out[size_t(y) * pitch + x * bytes], &image[(size_t(sy) * w + sx) * bytes], bytes);
        }
    return out;
}

struct ExtendCase {
    lumoSurfaceFormat_t format;
    unsigned w, h;
    // Selects the routine under test and how the apron fields are read: the Bayer routine takes
    // one apron for both axes plus a parity, the plain one takes an apron per axis.
    bool bayer;
    unsigned apronX, apronY;  // plain: (ax, ay); Bayer: A in apronX
    // Parity of the Bayer offset, 0 or 1 per axis. It adds one column or row in front of the
    // image. Plain cases leave both at zero.
    unsigned px, py;
};

class ApronExtension : public ::testing::TestWithParam<ExtendCase> {};

// Builds the test name from letters, digits and underscores, which is what the framework accepts,
// and from enough parameters to keep names unique within a suite. A new case that differs only in
// parameters left out of the name would clash.
std::string ExtendName(const ::testing::TestParamInfo<ExtendCase>& info) {
    const ExtendCase& c = info.param;
    std::string name = "F" + std::to_string(int(c.format)) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
    if (c.bayer)
        return name + "_A" + std::to_string(c.apronX) + "_parity" + std::to_string(c.px) + std::to_string(c.py);
    return name + "_apron" + std::to_string(c.apronX) + "x" + std::to_string(c.apronY);
}

TEST_P(ApronExtension, EveryBorderSampleMirrorsTheImage) {
    const ExtendCase c = GetParam();
    const unsigned bytes = c.format == LUMO_I8 ? 1 : 2;
    // The parity moves the image start but is added once to the size, not on both sides. For I12
    // 51 x 40 with A = 12 and parity (1, 1) the image starts at (13, 13) and the extended plane is
    // 76 x 65.
    const unsigned ox = c.bayer ? c.apronX + c.px : c.apronX, oy = c.bayer ? c.apronX + c.py : c.apronY;
    const unsigned extW = c.bayer ? c.w + c.px + 2 * c.apronX : c.w + 2 * c.apronX;
    const unsigned extH = c.bayer ? c.h + c.py + 2 * c.apronX : c.h + 2 * c.apronY;
    // The source pitch is rounded up to words with one spare word, so 37 bytes a row give 44. The
    // destination pitch is a multiple of 128, so 152 bytes give 256. Three guard rows follow the
    // extended image.
    const unsigned srcPitch = (c.w * bytes + 3) / 4 * 4 + 4, pitch = (extW * bytes + 127) / 128 * 128, rows = extH + 3;

    std::vector<unsigned char> image(size_t(c.w) * c.h * bytes), padded(size_t(srcPitch) * c.h, 0);
    Random random(c.w * 31 + c.h);
    // The bytes are random for the 10, 12 and 14-bit formats too, so samples exceed their nominal
    // range. The extension has to move them unchanged, without masking or clamping.
    for (auto& b : image) b = uint8_t(random.Next());
    for (unsigned y = 0; y < c.h; ++y)
        std::memcpy(&padded[size_t(y) * srcPitch], &image[size_t(y) * c.w * bytes], c.w * bytes);
    const auto expected = ExtendedReference(image, c.w, c.h, bytes, ox, oy, extW, extH, pitch, rows);

    // The first pass forces a single worker; the 0 makes no call and runs with the count that is
    // then in force. Both must produce the same bytes.
    for (int workers : {1, 0}) {
        DeviceSettingsGuard settings;
        if (workers != 0) cudaCpuSetWorkerCount(workers);
        Plane src(srcPitch, c.h), dst(pitch, rows);
        src.block.Upload(padded);
        const ImageInfo source = src.Info(c.format, c.w, c.h), target = dst.Info(c.format, extW, extH);
        if (c.bayer)
            ASSERT_EQ(ExtendBayerImageWithApronCopy(source, target, c.apronX, make_uint2(c.px, c.py)), LUMO_OK);
        else
            ASSERT_EQ(ExtendImageWithApronCopy(source, target, make_uint2(c.apronX, c.apronY)), LUMO_OK);
        const auto got = dst.Bytes();
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned x = 0; x < pitch; ++x)
                ASSERT_EQ(got[size_t(y) * pitch + x], expected[size_t(y) * pitch + x])
                    << "row " << y << " byte " << x << " workers " << workers;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plain, ApronExtension,
    ::testing::Values(ExtendCase{LUMO_I8, 100, 50, false, 2, 2, 0, 0}, ExtendCase{LUMO_I8, 37, 9, false, 1, 1, 0, 0},
                      ExtendCase{LUMO_I8, 33, 20, false, 3, 5, 0, 0}, ExtendCase{LUMO_I12, 41, 17, false, 2, 2, 0, 0},
                      ExtendCase{LUMO_I16, 30, 30, false, 9, 4, 0, 0}, ExtendCase{LUMO_I10, 20, 12, false, 1, 1, 0, 0}),
    ExtendName);

// The cases cover all four parities and aprons from 2 to 12. apronY is zero throughout, since the
// Bayer form takes its single apron from apronX.
INSTANTIATE_TEST_SUITE_P(
    Bayer, ApronExtension,
    ::testing::Values(ExtendCase{LUMO_I16, 64, 64, true, 2, 0, 1, 1}, ExtendCase{LUMO_I8, 64, 64, true, 2, 0, 1, 1},
                      ExtendCase{LUMO_I8, 45, 30, true, 2, 0, 0, 0}, ExtendCase{LUMO_I8, 45, 30, true, 3, 0, 1, 0},
                      ExtendCase{LUMO_I8, 45, 30, true, 6, 0, 0, 1}, ExtendCase{LUMO_I12, 51, 40, true, 12, 0, 1, 1},
                      ExtendCase{LUMO_I12, 51, 40, true, 3, 0, 0, 1}, ExtendCase{LUMO_I16, 40, 31, true, 6, 0, 1, 0},
                      ExtendCase{LUMO_I14, 40, 31, true, 2, 0, 0, 0}),
    ExtendName);

TEST(ApronExtensionBayer, OddParityKeepsTheMosaicPhaseOnEverySide) {
    // A 64 x 64 16-bit mosaic whose samples carry their own Bayer phase; with A = 2 and parity
    // (1, 1) the image starts at (3, 3) of a 69 x 69 plane, rows 67 and 68 take image rows 63
    // and 62 (plane rows 65 and 64) and every border sample keeps the phase of its position.
    const unsigned w = 64, h = 64, A = 2, ext = 69, pitch = 256;
    // Each sample is its phase times 1000 plus a position term of at most 63 * 10 + 9 = 639.
    // Dividing by 1000 therefore recovers the phase, and the position term tells rows apart.
    std::vector<uint16_t> image(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            image[size_t(y) * w + x] = uint16_t(((y & 1) * 2 + (x & 1)) * 1000 + y * 10 + x % 10);
    Plane src(w * 2, h), dst(pitch, ext);
    src.block.Upload(image);
    ASSERT_EQ(ExtendBayerImageWithApronCopy(src.Info(LUMO_I16, w, h), dst.Info(LUMO_I16, ext, ext), A,
                                            make_uint2(1, 1)),
              LUMO_OK);
    const auto bytes = dst.Bytes();
    auto at = [&](unsigned x, unsigned y) {
        return Sample16(bytes, size_t(y) * pitch + 2 * x);
    };
    EXPECT_EQ(at(3, 3), image[0]);
    // The last image row lies at 3 + 63 = 66, so a plane row y below it mirrors to 132 - y, which
    // is 65 for row 67 and 64 for row 68.
    for (unsigned x = 0; x < ext; ++x) {
        EXPECT_EQ(at(x, 67), at(x, 65));
        EXPECT_EQ(at(x, 68), at(x, 64));
    }
    for (unsigned y = 0; y < ext; ++y)
        for (unsigned x = 0; x < ext; ++x) {
            // For positions before the image the unsigned subtraction wraps, but wrapping keeps
            // the lowest bit, so the parity is still right. Mirroring about an edge sample moves a
            // position by an even distance, which is why the phase survives.
            const unsigned phase = at(x, y) / 1000, expected = (((y - 3) & 1) * 2 + ((x - 3) & 1));
            ASSERT_EQ(phase, expected) << x << "," << y;
        }
}

TEST(CopyForms, EightBitSingleLaunchEqualsTheCopyForm) {
    // The rows leave room for both offsets: image and bands take rows 0 to 16 for oy = 3 and rows
    // 1 to 17 for oy = 4, out of 19.
    const unsigned w = 29, h = 11, n = 3, srcPitch = 32, pitch = 64, rows = h + 2 * n + 2;
    for (unsigned oy : {n, n + 1}) {
        SCOPED_TRACE(oy);
        std::vector<unsigned char> host(size_t(srcPitch) * h);
        for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i * 13 + 5);
        Plane src(srcPitch, h), a(pitch, rows), b(pitch, rows);
        src.block.Upload(host);
        // The two forms take their arguments in opposite order, destination first here and source
        // first in the call below. Swapping them would still compile, apart from the const
        // qualifiers.
        ASSERT_EQ(GpuMemCopyWithOffsetAndFillApronVertically(a.At(), pitch, src.At(), srcPitch, n, make_uint2(5, oy), w,
                                                             h),
                  LUMO_OK);
        ASSERT_EQ(CudaMemCopyWithOffsetAndFillApronVertically(src.At(), srcPitch, b.At(), pitch, n, make_uint2(5, oy),
                                                              w, h),
                  LUMO_OK);
        // Compares the whole planes, so the two forms must also agree on the bytes they leave
        // alone.
        EXPECT_EQ(a.Bytes(), b.Bytes());
    }
}

TEST(CopyForms, NullSourceRefillsTheBandsAroundAnImageInPlace) {
    const unsigned w = 20, h = 10, n = 2, pitch = 32, rows = h + 2 * n;
    for (bool singleLaunch : {false, true}) {
        Plane dst(pitch, rows);
        // The band rows start out as sentinel and the image rows as y * 16 + x. That is at most 9
        // * 16 + 19 = 163, which fits a byte and stays below the sentinel's 165, and it differs
        // between all rows of a column.
        std::vector<unsigned char> host(size_t(pitch) * rows, kSentinel);
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) host[size_t(y + n) * pitch + x] = uint8_t(y * 16 + x);
        dst.block.Upload(host);
        if (singleLaunch)
            GpuMemCopyWithOffsetAndFillApronVertically(dst.At(), pitch, nullptr, 0, n, make_uint2(0, n), w, h);
        else
            CudaMemCopyWithOffsetAndFillApronVertically(nullptr, 0, dst.At(), pitch, n, make_uint2(0, n), w, h);
        const auto got = dst.Bytes();
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned x = 0; x < pitch; ++x) {
                // With n = 2 and h = 10, plane row 0 takes image row 2 and row 13 takes image row
                // 7. Rows inside the image map to themselves, so the same test shows that the
                // image was not disturbed.
                const unsigned image = unsigned(Mirror(int(y) - int(n), int(h)));
                const unsigned char expected = x < w ? uint8_t(image * 16 + x) : kSentinel;
                ASSERT_EQ(got[size_t(y) * pitch + x], expected) << y << "," << x;
            }
    }
}

TEST(GpuCopyApron, ApronOfSixteenOrMoreLeavesTheSideBands) {
    const unsigned pitch = 128, rows = 4;
    Plane plane(pitch, rows);
    // An apron of 16 is accepted with LUMO_OK, yet no side band is written. A caller cannot tell
    // from the status that the bands were left out.
    ASSERT_EQ(GpuCopyApron(LUMO_I8, reinterpret_cast<uint32_t*>(plane.At()), pitch, 60, rows, 16, 0), LUMO_OK);
    for (unsigned char b : plane.Bytes()) ASSERT_EQ(b, kSentinel);
}

TEST(ApronExtension, TinyAndEmptyImagesStayInsideTheirPlanes) {
    // Images smaller than the border never make the routines read or write outside the
    // extended region.
    for (unsigned h : {0u, 1u, 2u}) {
        const unsigned w = 3, A = 3, pitch = 64, rows = 16;
        // The source holds a single value, so the expected border is 9 no matter which row or
        // column a clamped reflection picks. The border of up to 4 exceeds w - 1 = 2, where one
        // reflection alone would leave the image.
        Plane src(4, 2), dst(pitch, rows);
        src.block.Fill(9);
        ASSERT_EQ(ExtendBayerImageWithApronCopy(src.Info(LUMO_I8, w, h),
                                                dst.Info(LUMO_I8, w + 1 + 2 * A, h + 1 + 2 * A), A, make_uint2(1, 1)),
                  LUMO_OK);
        const auto got = dst.Bytes();
        for (unsigned y = 0; y < rows; ++y)
            for (unsigned x = 0; x < pitch; ++x) {
                // A height of zero must leave the whole destination untouched, although the target
                // description still has 7 rows. Heights 1 and 2 must fill the extended region
                // completely.
                const bool inside = h != 0 && y < h + 1 + 2 * A && x < w + 1 + 2 * A;
                if (!inside)
                    ASSERT_EQ(got[size_t(y) * pitch + x], kSentinel) << h << ":" << y << "," << x;
                else
                    ASSERT_EQ(got[size_t(y) * pitch + x], 9) << h << ":" << y << "," << x;
            }
    }
}

// ---------------------------------------------------------------- clamp to 12 bits

TEST(GPUImageClamp, ClampsAllThreePlanesOfTwelveBitRgb) {
    const unsigned w = 4, h = 2, pitch = 8;
    // Values on both sides of the limit, including 4095 itself, which must pass unchanged, and the
    // largest 16-bit value. The second row reverses the first.
    const std::vector<uint16_t> plane = {0, 4095, 4096, 65535, 65535, 4096, 4095, 0};
    std::vector<uint16_t> host;
    for (int p = 0; p < 3; ++p) host.insert(host.end(), plane.begin(), plane.end());
    DeviceBlock block(host.size() * 2);
    block.Upload(host);
    uint16_t* base = block.Get<uint16_t>();
    const size_t planeSamples = plane.size();
    // Source and destination are the same pointers, so this is the clamp in place. The pitch of 8
    // bytes is exactly four samples, which makes the planes contiguous.
    ASSERT_EQ(GPUImageClamp(LUMO_RGB12_PLANAR, base, base + planeSamples, base + 2 * planeSamples, pitch, base,
                            base + planeSamples, base + 2 * planeSamples, pitch, w, h),
              LUMO_OK);
    const std::vector<uint16_t> expected = {0, 4095, 4095, 4095, 4095, 4095, 4095, 0};
    const auto got = block.Download<uint16_t>();
    for (int p = 0; p < 3; ++p)
        for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(got[p * planeSamples + i], expected[i]) << p << ":" << i;
}

TEST(GPUImageClamp, CopiesOutOfPlaceWithinTheRowPitches) {
    // Ten samples a row, a 24-byte source pitch and a 32-byte destination pitch: every row is
    // clamped into its own destination row and nothing past the last row is written.
    const unsigned w = 10, h = 3, srcPitch = 24, dstPitch = 32;
    // A row holds 12 samples at this pitch, of which 10 are image. Values rise by 1000 per sample,
    // so they pass 4095 from index 5 on, and the largest, 35000, still fits.
    std::vector<uint16_t> src(srcPitch / 2 * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(i * 1000);
    // The 64 extra bytes after the third destination row are a guard area that the last loop reads
    // back as 0xA5A5.
    DeviceBlock in(src.size() * 2), out(dstPitch * h + 64);
    in.Upload(src);
    out.Fill(0xA5);
    ASSERT_EQ(GPUImageClamp(LUMO_I12, in.Get<uint16_t>(), nullptr, nullptr, srcPitch, out.Get<uint16_t>(), nullptr,
                            nullptr, dstPitch, w, h),
              LUMO_OK);
    const auto got = out.Download<uint16_t>();
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const uint16_t v = src[y * (srcPitch / 2) + x];
            ASSERT_EQ(got[y * (dstPitch / 2) + x], v > 4095 ? 4095 : v) << y << "," << x;
        }
    for (size_t i = dstPitch * h / 2; i < got.size(); ++i) ASSERT_EQ(got[i], 0xA5A5) << i;
}

TEST(GPUImageClamp, RefusesOtherFormats) {
    DeviceBlock block(64);
    uint16_t* p = block.Get<uint16_t>();
    for (lumoSurfaceFormat_t format : {LUMO_RGB16_PLANAR, LUMO_I16, LUMO_I8, LUMO_RGB12}) {
        // The arguments are otherwise valid, two rows of 16 bytes within a 64-byte block, so the
        // exception can be put down to the format.
        EXPECT_EQ(StatusOfCall([&] { GPUImageClamp(format, p, p, p, 16, p, p, p, 16, 8, 2); }), LUMO_INVALID_VALUE)
            << int(format);
    }
}

// ---------------------------------------------------------------- device failures

TEST(GpuMemoryFailures, LaunchAndCopyFailuresBecomeStatuses) {
    DeviceSettingsGuard settings;
    Plane src(64, 8), dst(64, 16);
    TraceCapture trace;

    // Each failure is armed directly before the call it is meant for. A launch or copy inserted
    // between them would use it up instead.
    cudaCpuFailNextLaunch();
    EXPECT_EQ(StatusOfCall([&] { GpuMemset(dst.Info(LUMO_I8, 16, 4), make_uint3(1, 0, 0)); }), LUMO_INTERNAL_ERROR);

    cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
    // A plain try block is used because the exception's device error and function name are checked
    // too, which StatusOfCall would discard. ADD_FAILURE covers the case where nothing is thrown.
    try {
        CudaMemCopyWithOffsetAndFillApronVertically(src.At(), 64, dst.At(), 64, 2, make_uint2(0, 2), 16, 8);
        ADD_FAILURE() << "the 2D copy failure was not raised";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
        EXPECT_EQ(e.GetCudaError(), cudaErrorInvalidValue);
        EXPECT_STREQ(e.GetCudaFunction(), "cudaMemcpy2DAsync");
    }

    // The band rows: the 2D copy passes, the first row copy fails without a device code.
    CudaMemCopyWithOffsetAndFillApronVertically(src.At(), 64, dst.At(), 64, 0, make_uint2(0, 2), 16, 8);
    // The null source makes the next call refill the bands in place, so the armed failure hits a
    // band row copy instead of the 2D copy.
    cudaCpuFailNextMemcpy();
    try {
        CudaMemCopyWithOffsetAndFillApronVertically(nullptr, 64, dst.At(), 64, 2, make_uint2(0, 2), 16, 8);
        ADD_FAILURE() << "the band row failure was not raised";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_EXECUTION_FAILURE);
        // This failure has the same status as the 2D one but carries cudaSuccess, so callers
        // cannot rely on the device code to detect it.
        EXPECT_EQ(e.GetCudaError(), cudaSuccess);
    }

    cudaCpuFailNextLaunch();
    EXPECT_EQ(StatusOfCall([&] {
                  ExtendBayerImageWithApronCopy(src.Info(LUMO_I8, 16, 8), dst.Info(LUMO_I8, 21, 13), 2,
                                                make_uint2(1, 1));
              }),
              LUMO_INTERNAL_ERROR);
    // The capture was opened before the first failure, so it still holds the message of the
    // GpuMemset call at the start of the test.
    EXPECT_TRUE(trace.Contains("\tGpuMemset failure: "));
}

TEST(GpuMemoryFailures, EveryLaunchCheckNamesItsRoutine) {
    // A failed launch surfaces, as LUMO_INTERNAL_ERROR, in the launch check of the routine that
    // queued it, which writes its own tag to the trace.
    DeviceSettingsGuard settings;
    Plane src(64, 8), dst(256, 32, 3);
    uint16_t* words = reinterpret_cast<uint16_t*>(dst.At());
    const struct {
        // The tag is the name written to the trace, which is not always that of the function
        // called: GpuApronMemset reports as GpuMemset, and MemCopyWithOffset as
        // GpuMemCopyWithOffset.
        const char* tag;
        std::function<void()> call;
    } cases[] = {
        {"GpuMemset",
         [&] {
             GpuMemset(dst.Info(LUMO_I12, 16, 4), make_uint3(1, 0, 0));
         }},
        {"GpuMemset",
         [&] {
             GpuMemset(dst.Info(LUMO_RGB12_PLANAR, 16, 4), make_uint3(1, 2, 3));
         }},
        {"GpuMemset",
         [&] {
             GpuApronMemset(dst.Info(LUMO_I8, 16, 8), make_uint3(1, 0, 0), make_uint2(2, 0));
         }},
        {"GpuMemCopyWithOffset",
         [&] {
             MemCopyWithOffset(src.Info(LUMO_I8, 16, 8), dst.Info(LUMO_I8, 20, 12), make_uint2(2, 2));
         }},
        {"GpuMemCopyWithOffset",
         [&] {
             GpuMemCopyWithOffset(dst.At(), 256, src.At(), 64, make_uint2(1, 0), 16, 8);
         }},
        {"MemCopyWithOffsetAndFillApronVertically",
         [&] {
             MemCopyWithOffsetAndFillApronVertically(src.Info(LUMO_I8, 16, 8), dst.Info(LUMO_I8, 20, 12), 2,
                                                     make_uint2(2, 2));
         }},
        {"GpuCopyApron",
         [&] {
             GpuCopyApron(LUMO_I16, reinterpret_cast<uint32_t*>(dst.At()), 256, 24, 12, 3, 1);
         }},
        {"GpuCopyApron",
         [&] {
             GpuCopyApron(LUMO_I10, reinterpret_cast<uint32_t*>(dst.At()), 256, 40, 12, 9, 0);
         }},
        // 16-bit: the vertical bands are copies, the first launch is the side bands'.
        {"GpuCopyApron",
         [&] {
             ExtendImageWithApronCopy(src.Info(LUMO_I12, 16, 8), dst.Info(LUMO_I12, 20, 12), make_uint2(2, 2));
         }},
        {"Image clamp",
         [&] {
             GPUImageClamp(LUMO_I12, words, nullptr, nullptr, 256, words, nullptr, nullptr, 256, 16, 4);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // A new capture for each case, so that a message from an earlier case with the same tag
        // cannot satisfy the check. It has to exist before the call that writes to the trace.
        TraceCapture trace;
        cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
        EXPECT_EQ(StatusOfCall(c.call), LUMO_INTERNAL_ERROR);
        EXPECT_TRUE(trace.Contains(std::string("\t") + c.tag + " failure: "));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the check took the error back
    }
}

struct NoWork {
    void operator()(unsigned) const {}
};

TEST(GpuMemoryFailures, SideBandCheckRunsAlsoWhenNothingIsLaunched) {
    // An apron of 16 launches nothing, yet the check still reports an error left pending by
    // earlier work on the stream; a format without side bands makes no check at all.
    DeviceSettingsGuard settings;
    Plane plane(128, 4);
    // Leaves an error behind on purpose: the launch goes straight to the runtime, outside any
    // routine that would check it, so the failure stays pending for the next cudaGetLastError.
    auto leavePendingError = [] {
        cudaCpuFailNextLaunch(cudaErrorLaunchOutOfResources);
        EXPECT_NE(cudacpu::launchRows(dim3(1), dim3(1), cudaStreamPerThread, 1, NoWork{}), cudaSuccess);
    };
    uint32_t* words = reinterpret_cast<uint32_t*>(plane.At());

    leavePendingError();
    EXPECT_EQ(GpuCopyApron(LUMO_RGB8, words, 128, 60, 4, 2, 0), LUMO_OK);
    // Reading the error also clears it, so the second half starts with nothing pending and has to
    // create its own error again.
    EXPECT_NE(cudaGetLastError(), cudaSuccess);  // still pending: nobody checked

    leavePendingError();
    TraceCapture trace;
    EXPECT_EQ(StatusOfCall([&] { GpuCopyApron(LUMO_I8, words, 128, 60, 4, 16, 0); }), LUMO_INTERNAL_ERROR);
    EXPECT_TRUE(trace.Contains("\tGpuCopyApron failure: "));
    for (unsigned char b : plane.Bytes()) ASSERT_EQ(b, kSentinel);
}
