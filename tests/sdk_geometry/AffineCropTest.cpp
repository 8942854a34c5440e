// AffineCropTest.cpp - flip, flop and rotations, and crop, against plain index mappings for every
// format; pass-through and its undoing; external sources whose pitch exceeds their row; statuses
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumoSDK.h"
#include "test_support.h"

namespace {

// Bytes of one pixel of one plane and the plane count of a format.
unsigned PixelBytes(lumoSurfaceFormat_t f) { return f == LUMO_I8 ? 1 : f == LUMO_RGB8 ? 3 : 2; }
// Planar formats keep each channel in a plane of its own, so PixelBytes gives 2 for them;
// interleaved LUMO_RGB8 is one plane of 3-byte pixels.
unsigned Planes(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR ? 3 : 1; }
// Largest sample value to generate, inclusive. Source draws random numbers modulo this plus one,
// so 4095 here gives samples from 0 to 4095.
unsigned TopValue(lumoSurfaceFormat_t f) {
    return f == LUMO_I8 || f == LUMO_RGB8 ? 255 : (f == LUMO_I16 || f == LUMO_RGB16_PLANAR ? 65535 : 4095);
}

// A source surface owned by an external-buffer wrapper over device memory (rows `pitch`
// apart, possibly wider than the row); planar formats go through a stub over three planes.
struct Source {
    lumoSurfaceFormat_t fmt;
    // Width and height count pixels and pitch counts bytes. The constructor works the pitch out,
    // and it describes the host copies as well as the device rows.
    unsigned w, h, pitch;
    std::vector<std::vector<uint8_t>> planes;  // host copies, pitch bytes a row
    // Planar formats set import; the others set wrapper and device. The destructor tells the two
    // cases apart by which of these are non-null, so they must start out null.
    lumoImportFromHostHandle_t import = nullptr;
    lumoExternalBufferWrapperHandle_t wrapper = nullptr;
    void* device = nullptr;
    // Comes from the import or the wrapper and goes with it; the destructor never destroys it
    // separately. It stays null if creation fails, which most tests check before going on.
    lumoDeviceSurfaceBuffer_t* buffer = nullptr;

    // Fills the host copies and the device surface with the same random samples. googletest's
    // ASSERT macros can't be used in a constructor, so failures are recorded with EXPECT and the
    // object still gets built.
    Source(lumoSurfaceFormat_t f, unsigned width, unsigned height, unsigned extraPitch, uint32_t seed)
        : fmt(f), w(width), h(height) {
        testsupport::Random rnd(seed);
        const unsigned row = w * PixelBytes(f);
        // extraPitch is ignored on this path. Rows are only rounded up to whole 4-byte words: a
        // width of 1001 has 2002 bytes of samples and a pitch of 2004.
        if (Planes(f) == 3) {
            // Planar sources come from an interleaved host import.
            pitch = (row + 3) / 4 * 4;
            planes.assign(3, std::vector<uint8_t>(size_t(pitch) * h, 0));
            std::vector<uint16_t> interleaved(size_t(w) * h * 3);
            for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = uint16_t(rnd.Next() % (TopValue(f) + 1));
            // Splits the interleaved samples into the host planes, so they hold what the import is
            // expected to put on the device. Sample c of pixel (x, y) sits at index (y * w + x) *
            // 3 + c and lands in plane c, 2 * x bytes into row y.
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x)
                    for (unsigned c = 0; c < 3; ++c)
                        std::memcpy(&planes[c][size_t(y) * pitch + 2 * x], &interleaved[(size_t(y) * w + x) * 3 + c],
                                    2);
            // The import is created with the interleaved format of the same depth, while the
            // surface it hands back is read as three planes by the tests.
            EXPECT_EQ(lumoImportFromHostCreate(&import, f == LUMO_RGB12_PLANAR ? LUMO_RGB12 : LUMO_RGB16, w, h,
                                               &buffer),
                      LUMO_OK);
            // The host rows are packed: three 2-byte samples a pixel make w * 6 bytes a row.
            EXPECT_EQ(lumoImportFromHostCopy(import, interleaved.data(), w, w * 6, h), LUMO_OK);
            return;
        }
        // The requested padding is added first and the sum is rounded up to a multiple of 4, so
        // the real padding can be larger. For LUMO_I8 at width 1001 with 12 extra bytes, 1013
        // becomes 1016, leaving 15 bytes after each row.
        pitch = (row + extraPitch + 3) / 4 * 4;
        // Everything starts as 0xEE and only the row bytes are overwritten below. The padding
        // therefore holds a known filler, and a transform that reads past a row's end brings it
        // into the result, where the comparison can catch it.
        planes.assign(1, std::vector<uint8_t>(size_t(pitch) * h, 0xEE));
        // x counts bytes here, not pixels. It advances by one sample, so the three channels of a
        // LUMO_RGB8 pixel get independent values and a swap of channels can be noticed.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w * PixelBytes(f); x += (f == LUMO_I8 || f == LUMO_RGB8) ? 1 : 2) {
                const unsigned v = rnd.Next() % (TopValue(f) + 1);
                if (f == LUMO_I8 || f == LUMO_RGB8)
                    planes[0][size_t(y) * pitch + x] = uint8_t(v);
                else
                    std::memcpy(&planes[0][size_t(y) * pitch + x], &v, 2);
            }
        // The padding is uploaded along with the rows, because whole pitch * h bytes are copied.
        // The memory must be allocated and filled before the wrapper is pointed at it.
        EXPECT_EQ(cudaMalloc(&device, size_t(pitch) * h), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(device, planes[0].data(), size_t(pitch) * h, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(lumoExternalBufferWrapperCreate(&wrapper, f, device, uint64_t(pitch) * h, w, pitch, h, &buffer),
                  LUMO_OK);
        // Hands the wrapper the current width, pitch and height of the image. The last crop test
        // calls this again on the same memory to change the pitch alone.
        EXPECT_EQ(lumoExternalBufferWrapperCopy(wrapper, w, pitch, h), LUMO_OK);
    }
    // The wrapper goes before the device memory it refers to. Affine and crop objects made from
    // the buffer are destroyed by the tests while the Source is still in scope.
    ~Source() {
        if (import) lumoImportFromHostDestroy(import);
        if (wrapper) lumoExternalBufferWrapperDestroy(wrapper);
        if (device) cudaFree(device);
    }
    // Expected bytes come from the host copies, so checking a result doesn't depend on reading the
    // source back from the device.
    const uint8_t* Pixel(unsigned plane, unsigned x, unsigned y) const {
        return &planes[plane][size_t(y) * pitch + size_t(x) * PixelBytes(fmt)];
    }
};

// The planes of a surface's current image, read straight from device memory, rows packed.
std::vector<std::vector<uint8_t>> Read(const lumoDeviceSurfaceBuffer_t* s) {
    // Pointers, pitch and size are taken from the surface at the time of the call. That matters
    // after a pass-through, when the destination describes the source's memory instead of its own.
    std::vector<std::vector<uint8_t>> out;
    const unsigned row = s->width * PixelBytes(s->surfaceFmt);
    const void* planes[3] = {s->GetChannelR(), s->GetChannelG(), s->GetChannelB()};
    for (unsigned p = 0; p < Planes(s->surfaceFmt); ++p) {
        std::vector<uint8_t> v(size_t(row) * s->height);
        // The 2D copy drops the padding between rows. Two results can then be compared as plain
        // vectors, and pixel (x, y) is found at (y * width + x) * pixel bytes.
        EXPECT_EQ(cudaMemcpy2D(v.data(), row, planes[p], s->pitch, row, s->height, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        out.push_back(std::move(v));
    }
    return out;
}

// Source coordinates of destination pixel (x, y) for each transform.
void Map(unsigned type, unsigned w, unsigned h, unsigned x, unsigned y, unsigned& sx, unsigned& sy) {
    // w and h are the source's size. For quarter turns the destination is h wide and w high, so x
    // stays below h and y below w and none of the unsigned subtractions wraps.
    switch (type) {
        case 1:
            sx = x;
            sy = h - 1 - y;
            break;
        case 2:
            sx = w - 1 - x;
            sy = y;
            break;
        case 4:
            sx = w - 1 - x;
            sy = h - 1 - y;
            break;
        // Both values mean the same mapping. With a 7 x 3 source, destination (0, 0) comes from
        // (6, 0), the top right corner, which is a quarter turn to the left.
        case 8:
        case 16:
            sx = w - 1 - y;
            sy = x;
            break;
        // The quarter turn to the right: with a 7 x 3 source, destination (0, 0) comes from (0,
        // 2), the bottom left corner.
        default:
            sx = y;
            sy = h - 1 - x;
            break;  // 32, 64
    }
}

// Formats used by the affine tests. LUMO_I10 is left out because lumoAffineCreate refuses it, as
// the status test below checks; the crop tests have longer lists of their own.
const lumoSurfaceFormat_t kFormats[] = {LUMO_I8, LUMO_I12, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR};

}  // namespace

TEST(Affine, EveryTransformMapsPixelsAsDefined) {
    for (lumoSurfaceFormat_t fmt : kFormats)
        for (unsigned w : {1000u, 1001u, 1003u}) {
            // The three widths end their rows at different places in a 4-byte word. For LUMO_I8
            // the last word holds 4, 1 and 3 bytes of the row; for LUMO_RGB8 it holds 4, 3 and 1.
            const unsigned h = 67;
            // A wrapper source whose pitch exceeds its row by 12 bytes (planar ones are packed).
            Source src(fmt, w, h, 12, w + fmt);
            // The constructor can only record a failure, so the test has to stop here itself
            // before passing on a null surface.
            ASSERT_NE(src.buffer, nullptr);
            lumoAffineHandle_t a = nullptr;
            lumoDeviceSurfaceBuffer_t* dst = nullptr;
            // The mask 127 is the sum of the seven transform bits from 1 to 64, so a single object
            // can run them all in turn into one destination.
            ASSERT_EQ(lumoAffineCreate(&a, 127, w, h, src.buffer, &dst), LUMO_OK);
            for (unsigned type : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
                ASSERT_EQ(lumoAffineTransform(a, static_cast<lumoAffineTransformations_t>(type), w, h), LUMO_OK)
                    << "format " << fmt << " type " << type;
                // Types from 8 upwards are the quarter turns, which exchange width and height.
                const bool swap = type >= 8;
                ASSERT_EQ(dst->width, swap ? h : w);
                ASSERT_EQ(dst->height, swap ? w : h);
                const auto got = Read(dst);
                const unsigned pb = PixelBytes(fmt), dw = dst->width;
                for (unsigned p = 0; p < Planes(fmt); ++p)
                    for (unsigned y = 0; y < dst->height; ++y)
                        for (unsigned x = 0; x < dw; ++x) {
                            unsigned sx, sy;
                            Map(type, w, h, x, y, sx, sy);
                            // Whole pixels are compared, so a LUMO_RGB8 flop that mirrored bytes
                            // instead of pixels would fail by turning R, G, B into B, G, R. ASSERT
                            // ends the test at the first wrong pixel, which keeps one fault from
                            // producing thousands of messages.
                            ASSERT_EQ(std::memcmp(&got[p][(size_t(y) * dw + x) * pb], src.Pixel(p, sx, sy), pb), 0)
                                << "format " << fmt << " width " << w << " type " << type << " at " << x << "," << y;
                        }
            }
            lumoAffineDestroy(a);
        }
}

// Quarter turns of sizes that fill no whole tile or register block in one or both directions,
// by both directions and both flag families, for every format.
TEST(Affine, QuarterTurnsOfRaggedSizes) {
    struct Size {
        unsigned w, h;
    };
    for (lumoSurfaceFormat_t fmt : kFormats)
        for (const Size sz :
             {Size{1, 1}, Size{7, 3}, Size{33, 65}, Size{1000, 3}, Size{3, 1000}, Size{130, 75}, Size{77, 78}}) {
            // Size and format both enter the seed, so the cases don't all share one sequence of
            // samples.
            Source src(fmt, sz.w, sz.h, 12, sz.w * 7 + sz.h + fmt);
            ASSERT_NE(src.buffer, nullptr);
            lumoAffineHandle_t a = nullptr;
            lumoDeviceSurfaceBuffer_t* dst = nullptr;
            ASSERT_EQ(lumoAffineCreate(&a, 127, sz.w, sz.h, src.buffer, &dst), LUMO_OK);
            for (unsigned type : {8u, 16u, 32u, 64u}) {
                ASSERT_EQ(lumoAffineTransform(a, static_cast<lumoAffineTransformations_t>(type), sz.w, sz.h), LUMO_OK)
                    << "format " << fmt << " type " << type;
                // Every type in this loop is a quarter turn, so the destination's size is always
                // the source's with width and height exchanged.
                ASSERT_EQ(dst->width, sz.h);
                ASSERT_EQ(dst->height, sz.w);
                const auto got = Read(dst);
                const unsigned pb = PixelBytes(fmt), dw = dst->width;
                for (unsigned p = 0; p < Planes(fmt); ++p)
                    for (unsigned y = 0; y < dst->height; ++y)
                        for (unsigned x = 0; x < dw; ++x) {
                            unsigned sx, sy;
                            Map(type, sz.w, sz.h, x, y, sx, sy);
                            ASSERT_EQ(std::memcmp(&got[p][(size_t(y) * dw + x) * pb], src.Pixel(p, sx, sy), pb), 0)
                                << "format " << fmt << " size " << sz.w << "x" << sz.h << " type " << type << " at "
                                << x << "," << y;
                        }
            }
            lumoAffineDestroy(a);
        }
}

// The GPU forms, run in CUDA's execution model, write the bytes of the fused passes, at the
// device's configurations: flips 32 x 8 threads over 64 words of 32 rows; flops and rotations by
// 180 degrees 256 x 1 over 256 words of 8 rows, colour ones 32 x 4 (flop) or 32 x 32 (rotation)
// over 96 words of 32 rows; quarter turns 16 x 16 over a 64 x 64 tile.
TEST(Affine, GpuFormsWriteTheFusedPassBytes) {
    struct Size {
        unsigned w, h;
    };
    for (lumoSurfaceFormat_t fmt : kFormats)
        for (const Size sz :
             {Size{1, 1}, Size{7, 3}, Size{64, 64}, Size{65, 129}, Size{130, 75}, Size{3, 200}, Size{1001, 9}}) {
            // The padding requested here feeds into the expected grids below, since flips, flops
            // and half turns are laid out over the words of the pitch and not over the pixels of
            // the row.
            Source src(fmt, sz.w, sz.h, 12, sz.w * 5 + sz.h + fmt);
            ASSERT_NE(src.buffer, nullptr);
            lumoAffineHandle_t a = nullptr;
            lumoDeviceSurfaceBuffer_t* dst = nullptr;
            ASSERT_EQ(lumoAffineCreate(&a, 127, sz.w, sz.h, src.buffer, &dst), LUMO_OK);
            for (unsigned type : {1u, 2u, 4u, 8u, 16u, 32u, 64u}) {
                const auto transform = static_cast<lumoAffineTransformations_t>(type);
                ASSERT_EQ(lumoAffineTransform(a, transform, sz.w, sz.h), LUMO_OK);
                // Reference result from the default path, taken before the GPU forms are switched
                // on. Whether it is the right picture is checked against Map by the tests above;
                // here only equality counts.
                const auto fused = Read(dst);
                // Stale results of the fused pass must not survive into the comparison.
                ASSERT_EQ(lumoAffineTransform(a, type == 2 ? LUMO_FLIP : LUMO_FLOP, sz.w, sz.h), LUMO_OK);
                cudaCpuSetGpuForms(1);
                // The status is kept and checked only after the switch is back at 0. An ASSERT
                // between the two calls would leave the test with GPU forms still on for whatever
                // runs next.
                const lumoStatus_t status = lumoAffineTransform(a, transform, sz.w, sz.h);
                cudaCpuSetGpuForms(0);
                ASSERT_EQ(status, LUMO_OK);
                dim3 grid, block;
                // Starts at 1 so that the check for 0 below can pass only if the query really
                // wrote a value.
                size_t shared = 1;
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
                // Pitch in 4-byte words. For LUMO_RGB8 at width 1001 the row is 3003 bytes, the
                // pitch 3016, and words is 754.
                const unsigned words = src.pitch / 4;
                const bool colour = fmt == LUMO_RGB8;
                // The defaults are for quarter turns, whose grid counts 64 x 64 pixel tiles of the
                // source, rounded up: 65 x 129 gives 2 x 3 blocks. The branches below replace them
                // for the other types.
                dim3 expectBlock(16, 16), expectGrid((sz.w + 63) / 64, (sz.h + 63) / 64);
                if (type == 1) {
                    expectBlock = dim3(32, 8);
                    expectGrid = dim3((words + 63) / 64, (sz.h + 31) / 32);
                } else if (type == 2 || type == 4) {
                    expectBlock = colour ? dim3(32, type == 2 ? 4 : 32) : dim3(256, 1);
                    // With 754 words, a colour flop of 9 rows needs (754 + 95) / 96 = 8 blocks
                    // across and (9 + 31) / 32 = 1 down. For LUMO_I8 at the same size there are
                    // 254 words, giving 1 block across and (9 + 7) / 8 = 2 down.
                    expectGrid =
                        colour ? dim3((words + 95) / 96, (sz.h + 31) / 32) : dim3((words + 255) / 256, (sz.h + 7) / 8);
                }
                EXPECT_EQ(block.x, expectBlock.x) << "type " << type;
                EXPECT_EQ(block.y, expectBlock.y) << "type " << type;
                EXPECT_EQ(grid.x, expectGrid.x) << "type " << type;
                EXPECT_EQ(grid.y, expectGrid.y) << "type " << type;
                EXPECT_EQ(shared, 0u);
                EXPECT_EQ(Read(dst), fused) << "format " << fmt << " size " << sz.w << "x" << sz.h << " type " << type;
            }
            lumoAffineDestroy(a);
        }
}

TEST(Affine, DestinationSizesPassThroughAndStatuses) {
    testsupport::TempDir dir;
    const std::string path = dir.File("trace.txt");
    // Tracing starts before the first create, so the messages of all the calls below end up in the
    // file that is searched at the end.
    ASSERT_EQ(lumoTraceCreate(path.c_str()), LUMO_OK);
    Source src(LUMO_I8, 192, 108, 0, 1);
    lumoAffineHandle_t a = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    // The destination must hold the largest result its mask allows. Mask 9 joins flip (192 x 108)
    // and a quarter turn (108 x 192), so each side takes the maximum, 192 x 192. Mask 40 has
    // quarter turns only, giving 108 x 192, and masks without a quarter turn, 0 and 256 included,
    // keep the source's size.
    struct Size {
        unsigned mask, w, h;
    } sizes[] = {{9, 192, 192}, {40, 108, 192}, {7, 192, 108}, {0, 192, 108}, {256, 192, 108}};
    for (const Size& s : sizes) {
        ASSERT_EQ(lumoAffineCreate(&a, s.mask, 192, 108, src.buffer, &dst), LUMO_OK) << s.mask;
        EXPECT_EQ(dst->maxWidth, s.w) << s.mask;
        EXPECT_EQ(dst->maxHeight, s.h) << s.mask;
        size_t bytes = 0;
        ASSERT_EQ(lumoAffineGetAllocatedGpuMemorySize(a, &bytes), LUMO_OK);
        // The reported size is the destination buffer's, rounded up to a multiple of 128 bytes.
        EXPECT_EQ(bytes, (dst->GetBufferSize() + 127) / 128 * 128);
        if (s.mask == 0 || s.mask == 256) {
            EXPECT_EQ(lumoAffineTransform(a, LUMO_ROTATION_90_LEFT, 192, 108), LUMO_INVALID_VALUE);
        }
        lumoAffineDestroy(a);
    }

    // Pass-through with flip in the mask, and the next transform restores the destination.
    ASSERT_EQ(lumoAffineCreate(&a, 9, 192, 108, src.buffer, &dst), LUMO_OK);
    // The destination's own memory, noted before the pass-through replaces the pointer, so that
    // its return can be checked afterwards.
    void* own = dst->GetChannelR();
    // Type 0 copies nothing: the destination takes over the source's pointer and pitch. It
    // therefore shows the source's memory until the next real transform.
    ASSERT_EQ(lumoAffineTransform(a, static_cast<lumoAffineTransformations_t>(0), 192, 108), LUMO_OK);
    EXPECT_EQ(dst->GetChannelR(), src.buffer->GetChannelR());
    EXPECT_EQ(dst->pitch, src.pitch);
    ASSERT_EQ(lumoAffineTransform(a, LUMO_ROTATION_90_LEFT, 192, 108), LUMO_OK);
    EXPECT_EQ(dst->GetChannelR(), own);
    EXPECT_EQ(dst->width, 108u);
    EXPECT_EQ(dst->height, 192u);
    // Mask 9 has no bit for flop, so the type is refused. The next call uses an allowed type but a
    // width that differs from the surface's 192, which gives a different status.
    EXPECT_EQ(lumoAffineTransform(a, LUMO_FLOP, 192, 108), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoAffineTransform(a, LUMO_FLIP, 191, 108), LUMO_INVALID_SIZE);
    lumoAffineDestroy(a);

    // Type 3 passes the mask test, sets the size and fails in the launcher.
    ASSERT_EQ(lumoAffineCreate(&a, 7, 192, 108, src.buffer, &dst), LUMO_OK);
    EXPECT_EQ(lumoAffineTransform(a, static_cast<lumoAffineTransformations_t>(3), 192, 108), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(dst->width, 192u);
    EXPECT_EQ(lumoAffineTransform(nullptr, LUMO_FLIP, 192, 108), LUMO_INVALID_HANDLE);
    lumoAffineDestroy(a);

    // A recognisable non-null value that is never used as a handle. The failing creates below must
    // leave it alone, so a caller's variable isn't changed by an error.
    lumoAffineHandle_t untouched = reinterpret_cast<lumoAffineHandle_t>(0x10);
    a = untouched;
    EXPECT_EQ(lumoAffineCreate(&a, 7, 191, 108, src.buffer, &dst), LUMO_INVALID_VALUE);
    // 70000 also differs from the surface's width, yet the status is the one for size: the upper
    // limit is checked before the match with the surface.
    EXPECT_EQ(lumoAffineCreate(&a, 7, 70000, 108, src.buffer, &dst), LUMO_INVALID_SIZE);
    Source i10(LUMO_I10, 16, 16, 0, 2);
    EXPECT_EQ(lumoAffineCreate(&a, 7, 16, 16, i10.buffer, &dst), LUMO_UNSUPPORTED_SURFACE);
    EXPECT_EQ(a, untouched);
    // The trace is closed before the file is read, so that everything written is there to be
    // found.
    ASSERT_EQ(lumoTraceClose(), LUMO_OK);
    std::string text;
    {
        FILE* f = fopen(path.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
    }
    // Each text is searched for on its own, so the order of the messages isn't checked. The first
    // one also fixes how the mask is printed right after the create line.
    for (const char* line : {"Affine. Create\n\taffine transforms: 9\n", "\taffine type: rotation 90 left",
                             "Mismatch transform mask and affine type", "MaxWidth exceeds max component width",
                             "Input width does not match surface width", "Affine. Destroyed."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(Crop, WindowsEqualSlicesOfTheSource) {
    for (lumoSurfaceFormat_t fmt :
         {LUMO_I8, LUMO_I10, LUMO_I12, LUMO_I14, LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
        const unsigned w = 101, h = 37;
        Source src(fmt, w, h, 8, 3 + fmt);
        lumoCropHandle_t c = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        ASSERT_EQ(lumoCropCreate(&c, w, h, w, h, src.buffer, &dst), LUMO_OK) << fmt;
        // The left edges run through 0 to 7, so rows begin at every byte position within a source
        // word. From the third window on, most reach the right edge (2 + 99 = 101), and the last
        // is the single bottom right pixel.
        struct Window {
            unsigned x, y, cw, ch;
        } windows[] = {{0, 0, 50, 20}, {1, 1, 60, 5},  {2, 3, 99, 34}, {3, 0, 98, 37}, {4, 5, 17, 1},
                       {5, 2, 96, 35}, {6, 36, 95, 1}, {7, 7, 94, 30}, {100, 36, 1, 1}};
        for (const Window& win : windows) {
            ASSERT_EQ(lumoCropTransform(c, w, h, win.x, win.y, win.cw, win.ch), LUMO_OK) << fmt;
            ASSERT_EQ(dst->width, win.cw);
            ASSERT_EQ(dst->height, win.ch);
            const auto got = Read(dst);
            const unsigned pb = PixelBytes(fmt);
            for (unsigned p = 0; p < Planes(fmt); ++p)
                for (unsigned y = 0; y < win.ch; ++y)
                    ASSERT_EQ(std::memcmp(&got[p][size_t(y) * win.cw * pb], src.Pixel(p, win.x, win.y + y),
                                          size_t(win.cw) * pb),
                              0)
                        << "format " << fmt << " window at " << win.x << "," << win.y;
        }
        lumoCropDestroy(c);
    }
}

TEST(Crop, WholeImagePassesThroughAndStatuses) {
    Source src(LUMO_I16, 64, 40, 24, 9);  // caller memory, pitch wider than the row
    lumoCropHandle_t c = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(lumoCropCreate(&c, 64, 40, 64, 40, src.buffer, &dst), LUMO_OK);
    // As in the affine test, the crop's own memory is noted first, because the whole-image window
    // below makes the destination point at the caller's memory.
    void* own = dst->GetChannelR();
    ASSERT_EQ(lumoCropTransform(c, 64, 40, 0, 0, 64, 40), LUMO_OK);
    EXPECT_EQ(dst->GetChannelR(), src.device);
    EXPECT_EQ(dst->pitch, src.pitch);
    EXPECT_EQ(dst->width, 64u);
    // A window smaller than the image has to be copied, which brings the destination back to its
    // own memory.
    ASSERT_EQ(lumoCropTransform(c, 64, 40, 2, 2, 10, 10), LUMO_OK);
    EXPECT_EQ(dst->GetChannelR(), own);
    // In 32 bits 0xFFFFFFFF + 2 wraps round to 1, so a plain test of x + width against 64 would
    // accept this window. The next two overshoot by a single pixel: 55 + 10 = 65 and 31 + 10 = 41.
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 0xFFFFFFFFu, 0, 2, 2), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 55, 0, 10, 2), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 0, 31, 10, 10), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropTransform(c, 63, 40, 0, 0, 10, 10), LUMO_INVALID_SIZE);
    lumoCropDestroy(c);

    // A smaller destination refuses the whole-image window.
    ASSERT_EQ(lumoCropCreate(&c, 64, 40, 32, 40, src.buffer, &dst), LUMO_OK);
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 0, 0, 64, 40), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 0, 0, 33, 40), LUMO_INVALID_SIZE);
    // 32 x 40 fills the smaller destination exactly and is accepted, while one column more was
    // refused just above.
    EXPECT_EQ(lumoCropTransform(c, 64, 40, 0, 0, 32, 40), LUMO_OK);
    lumoCropDestroy(c);

    // A destination may not exceed the source in either direction. A source size that disagrees
    // with the surface is reported as an invalid value instead, and one above the limit as an
    // invalid size.
    EXPECT_EQ(lumoCropCreate(&c, 64, 40, 65, 40, src.buffer, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropCreate(&c, 64, 40, 64, 41, src.buffer, &dst), LUMO_INVALID_SIZE);
    EXPECT_EQ(lumoCropCreate(&c, 65, 40, 64, 40, src.buffer, &dst), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoCropCreate(&c, 70000, 40, 64, 40, src.buffer, &dst), LUMO_INVALID_SIZE);
    lumoDeviceSurfaceBuffer_t* b = nullptr;
    ASSERT_EQ(lumoDeviceSurfaceBufferStubCreate(LUMO_BGR8, 8, 8, &b), LUMO_OK);
    EXPECT_EQ(lumoCropCreate(&c, 8, 8, 8, 8, b, &dst), LUMO_UNSUPPORTED_SURFACE);
    lumoDeviceSurfaceBufferStubDestroy(&b);
    EXPECT_EQ(lumoCropTransform(nullptr, 1, 1, 0, 0, 1, 1), LUMO_INVALID_HANDLE);
}

TEST(Geometry, ResultsDoNotDependOnTheWorkerCount) {
    Source src(LUMO_RGB8, 517, 263, 4, 77);
    std::vector<std::vector<uint8_t>> results[2];
    for (int run = 0; run < 2; ++run) {
        // One worker against eight: if workers wrote overlapping output or depended on each
        // other's order, the two results could differ. Each run creates its own object and
        // destination.
        cudaCpuSetWorkerCount(run == 0 ? 1 : 8);
        lumoAffineHandle_t a = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        ASSERT_EQ(lumoAffineCreate(&a, 32, 517, 263, src.buffer, &dst), LUMO_OK);
        ASSERT_EQ(lumoAffineTransform(a, LUMO_ROTATION_90_RIGHT, 517, 263), LUMO_OK);
        results[run] = Read(dst);
        lumoAffineDestroy(a);
    }
    // The worker count is a global setting, so it is put back before other tests run.
    cudaCpuResetSettings();
    EXPECT_EQ(results[0], results[1]);
}

// The GPU forms of the crop, run in CUDA's execution model, write the bytes of the fused pass, the
// destination rows' padding included, at the device's configuration: blocks of 32 x 32 threads over
// 128 destination words of 32 rows for a corner on a source word, 124 words for the others.
TEST(Crop, GpuFormsWriteTheFusedPassBytes) {
    struct Window {
        unsigned x, y, cw, ch;
    };
    struct Case {
        unsigned w, h;
        std::vector<Window> windows;
    };
    // No window covers its whole source. Such a window would pass through and leave the
    // destination on the source's memory, whereas the plane pointers taken below must stay valid
    // for every run.
    const Case cases[] = {
        {2, 2, {{1, 1, 1, 1}, {0, 0, 1, 2}, {1, 0, 1, 2}}},
        {9, 5, {{1, 1, 7, 3}, {2, 0, 7, 5}, {3, 4, 5, 1}, {0, 0, 8, 5}}},
        // Rows of more than one block in each direction; windows at every corner phase, touching the
        // right edge and the last row.
        {601,
         70,
         {{0, 0, 600, 70},
          {1, 1, 600, 69},
          {2, 3, 599, 67},
          {3, 0, 598, 70},
          {4, 5, 597, 65},
          {5, 2, 596, 68},
          {6, 36, 595, 34},
          {7, 7, 1, 1},
          {600, 69, 1, 1},
          {130, 33, 471, 37}}},
    };
    const lumoSurfaceFormat_t formats[] = {LUMO_I8,  LUMO_I10,  LUMO_I12,          LUMO_I14,
                                           LUMO_I16, LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR};
    for (lumoSurfaceFormat_t fmt : formats)
        for (const Case& c : cases) {
            Source src(fmt, c.w, c.h, 8, c.w + fmt);
            ASSERT_NE(src.buffer, nullptr);
            lumoCropHandle_t crop = nullptr;
            lumoDeviceSurfaceBuffer_t* dst = nullptr;
            ASSERT_EQ(lumoCropCreate(&crop, c.w, c.h, c.w, c.h, src.buffer, &dst), LUMO_OK);
            const void* planes[3] = {dst->GetChannelR(), dst->GetChannelG(), dst->GetChannelB()};
            // Covers the full allocation of a plane, not just the current window, so a write
            // outside the window's rows shows up as well.
            const size_t planeBytes = size_t(dst->maxPitch) * dst->maxHeight;
            // Every destination plane, preset before each run so that both forms start alike.
            auto preset = [&] {
                for (unsigned p = 0; p < Planes(fmt); ++p)
                    ASSERT_EQ(cudaMemset(const_cast<void*>(planes[p]), 0x3C, planeBytes), cudaSuccess);
            };
            // Returns every plane's bytes, padding and unused rows included. It checks with EXPECT
            // because googletest's ASSERT needs a function that returns void.
            auto whole = [&] {
                std::vector<uint8_t> out(planeBytes * Planes(fmt));
                for (unsigned p = 0; p < Planes(fmt); ++p)
                    EXPECT_EQ(cudaMemcpy(&out[planeBytes * p], planes[p], planeBytes, cudaMemcpyDeviceToHost),
                              cudaSuccess);
                return out;
            };
            for (const Window& win : c.windows) {
                SCOPED_TRACE("format " + std::to_string(fmt) + " source " + std::to_string(c.w) + "x" +
                             std::to_string(c.h) + " window " + std::to_string(win.x) + "," + std::to_string(win.y) +
                             " " + std::to_string(win.cw) + "x" + std::to_string(win.ch));
                preset();
                ASSERT_EQ(lumoCropTransform(crop, c.w, c.h, win.x, win.y, win.cw, win.ch), LUMO_OK);
                const std::vector<uint8_t> fused = whole();
                // Without this second fill, the bytes left by the fused pass would hide anything
                // the GPU form failed to write.
                preset();
                cudaCpuSetGpuForms(1);
                const lumoStatus_t status = lumoCropTransform(crop, c.w, c.h, win.x, win.y, win.cw, win.ch);
                cudaCpuSetGpuForms(0);
                ASSERT_EQ(status, LUMO_OK);
                dim3 grid, block;
                size_t shared = 1;
                ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &grid, &block, &shared), cudaSuccess);
                // Words in a destination row for the current window; the pitch is read after the
                // transform because it can change with the window's width.
                const unsigned W = dst->pitch / 4;
                // Tells whether the window's left edge falls on a 4-byte boundary of the source.
                // With 2-byte samples that means an even x; for LUMO_RGB8 x = 4 starts at byte 12
                // and does, while x = 130 starts at byte 390 and doesn't.
                const bool onWord = PixelBytes(fmt) == 2 ? win.x % 2 == 0 : win.x * PixelBytes(fmt) % 4 == 0;
                EXPECT_EQ(block.x, 32u);
                EXPECT_EQ(block.y, 32u);
                // Rounded up to whole blocks. A row of 128 words needs (128 + 127) / 128 = 1 block
                // when the corner is on a word, but (128 + 123) / 124 = 2 when it isn't.
                EXPECT_EQ(grid.x, (W + (onWord ? 127 : 123)) / (onWord ? 128 : 124));
                EXPECT_EQ(grid.y, (win.ch + 31) / 32);
                EXPECT_EQ(shared, 0u);
                EXPECT_EQ(whole(), fused);
            }
            lumoCropDestroy(crop);
        }
    // The device's kernels address source rows in whole words: an external source whose rows are not
    // a whole number of words apart is refused there, and cropped by the fused pass.
    Source src(LUMO_I8, 64, 8, 8, 5);
    // The constructor made a pitch of 72 bytes. Declaring 71 keeps all eight rows inside the
    // allocation but starts most of them off a word boundary. The host copies no longer match this
    // layout, so only statuses are checked from here on.
    ASSERT_EQ(lumoExternalBufferWrapperCopy(src.wrapper, 64, src.pitch - 1, 8), LUMO_OK);
    lumoCropHandle_t crop = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    ASSERT_EQ(lumoCropCreate(&crop, 64, 8, 64, 8, src.buffer, &dst), LUMO_OK);
    EXPECT_EQ(lumoCropTransform(crop, 64, 8, 1, 1, 9, 5), LUMO_OK);
    cudaCpuSetGpuForms(1);
    // EXPECT lets the test carry on after a mismatch, so the switch on the next line is always
    // turned off again.
    EXPECT_EQ(lumoCropTransform(crop, 64, 8, 1, 1, 9, 5), LUMO_INTERNAL_ERROR);
    cudaCpuSetGpuForms(0);
    lumoCropDestroy(crop);
}
