// SurfaceTest.cpp - surface format traits, the device surface descriptor and the exported
// descriptor functions
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "core/Component.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoSurface.h"

namespace {

lumoStatus_t StatusOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const lumoException& e) {
        return e.GetStatus();
    }
    return LUMO_OK;
}

struct FormatCase {
    int format;
    unsigned channels, bytes, bits;
    unsigned width;
    unsigned pitch;  // at `width`
    unsigned height;
    uint64_t size;  // at width x height
};

// Reference geometry worked out by hand from the layouts: rows of width x channels x bytes
// rounded up to 4 bytes, three planes for the planar formats.
const FormatCase kFormats[] = {
    {0, 1, 1, 8, 1, 4, 3, 12},  // I8 at width 1: 4
    {1, 1, 2, 10, 3, 8, 2, 16},  // I10
    {2, 1, 2, 12, 5, 12, 1, 12},  // I12
    {3, 1, 2, 14, 2, 4, 7, 28},  // I14
    {4, 1, 2, 16, 3, 8, 10, 80},  // I16 at width 3: 8
    {5, 3, 1, 8, 5, 16, 2, 32},  // RGB8 at width 5: 16
    {6, 3, 1, 8, 1, 4, 1, 4},  // BGR8
    {7, 3, 2, 12, 1, 8, 2, 16},  // RGB12 interleaved
    {8, 3, 2, 16, 3, 20, 1, 20},  // RGB16 interleaved
    {9, 4, 1, 8, 3, 12, 2, 24},  // BGRX8 at width 3: 12
    {10, 3, 1, 8, 2, 8, 1, 8},  // CrCbY
    {11, 3, 1, 8, 7, 24, 1, 24},  // YCbCr
    {12, 3, 4, 32, 3, 36, 2, 72},  // C3X32
    {13, 3, 2, 12, 5, 12, 2, 72},  // RGB12 planar: one plane's pitch, three planes
    {14, 3, 2, 16, 3, 8, 10, 240},  // RGB16 planar at width 3: 8, size at height 10: 240
    {15, 0, 0, 0, 9, 0, 9, 0},  // outside the table
    {-1, 0, 0, 0, 9, 0, 9, 0},
};

TEST(SurfaceTraits, GeometryOfEveryFormat) {
    for (const FormatCase& c : kFormats) {
        const auto f = static_cast<lumoSurfaceFormat_t>(c.format);
        EXPECT_EQ(GetNumberOfChannelsFromSurface(f), c.channels) << c.format;
        EXPECT_EQ(GetBytesPerChannelFromSurface(f), c.bytes) << c.format;
        EXPECT_EQ(GetBitsPerChannelFromSurface(f), c.bits) << c.format;
        EXPECT_EQ(GetPitchFromSurface(f, c.width), c.pitch) << c.format;
        EXPECT_EQ(GetBufferSizeFromSurface(f, c.width, c.height), c.size) << c.format;
        // The internal set answers only for 10..14.
        const bool internal = c.format >= 10 && c.format <= 14;
        EXPECT_EQ(GetNumberOfChannelsFromSurfaceInternal(f), internal ? c.channels : 0u) << c.format;
        EXPECT_EQ(GetPitchFromSurfaceInternal(f, c.width), internal ? c.pitch : 0u) << c.format;
        EXPECT_EQ(GetBufferSizeFromSurfaceInternal(f, c.width, c.height), internal ? c.size : 0u) << c.format;
    }
}

TEST(SurfaceTraits, LargeSizesStayIn64Bits) {
    // 65535 x 65535 RGB16 planar: 131072-byte rows, three planes.
    EXPECT_EQ(GetBufferSizeFromSurface(LUMO_RGB16_PLANAR, 65535, 65535), 3ull * 131072 * 65535);
    // A row beyond 32 bits is not wrapped: the pitch trait gives 0, the size stays exact.
    EXPECT_EQ(GetPitchFromSurface(LUMO_C3X32, 0x20000000u), 0u);
    EXPECT_EQ(GetBufferSizeFromSurface(LUMO_C3X32, 0x20000000u, 2), 2ull * 12 * 0x20000000ull);
}

TEST(SurfaceTraits, UserAndInternalFormats) {
    for (int f = -1; f <= 15; ++f) {
        const auto format = static_cast<lumoSurfaceFormat_t>(f);
        const int in = f == 7 ? 13 : (f == 8 ? 14 : f);
        const int out = f == 13 ? 7 : (f == 14 ? 8 : f);
        EXPECT_EQ(GetInternalSurfaceFromUser(format), in);
        EXPECT_EQ(GetUserSurfaceFromInternal(format), out);
    }
}

TEST(SurfaceTraits, AlignedPitch) {
    EXPECT_EQ(GetAlignedPitch(100u, 1u, 1.5f, 4u), 152u);
    EXPECT_EQ(GetAlignedPitch(100u, 1u, 1.25f, 4u), 128u);
    EXPECT_EQ(GetAlignedPitch(3u, 1u, 1.25f, 4u), 4u);  // 3.75 bytes rounds up to 4
    EXPECT_EQ(GetAlignedPitch(5u, 3u, 2u, 4u), 32u);
    EXPECT_EQ(GetAlignedPitch(7u, 1u, 1u, 64u), 64u);
    EXPECT_EQ(GetAlignedPitch(7u, 1u, 1u, 0u), 7u);
}

TEST(SurfaceDescriptor, InitAndConstructors) {
    lumoDeviceSurfaceBuffer_t rgb(1920, 1080, LUMO_RGB8);
    EXPECT_EQ(rgb.maxPitch, 5760u);
    EXPECT_EQ(rgb.pitch, 5760u);
    EXPECT_EQ(rgb.width, 1920u);
    EXPECT_EQ(rgb.height, 1080u);
    EXPECT_EQ(rgb.pitchAlignment, 4u);
    EXPECT_EQ(rgb.channels, 3);
    EXPECT_EQ(rgb.bytesPerChannel, 1.0f);
    EXPECT_FALSE(rgb.externalMemory);
    EXPECT_EQ(rgb.GetBufferSize(), 6220800u);
    EXPECT_FALSE(rgb.buffer.IsRegistered());

    lumoDeviceSurfaceBuffer_t copy(&rgb);
    EXPECT_EQ(copy.surfaceFmt, LUMO_RGB8);
    EXPECT_EQ(copy.maxWidth, 1920u);
    lumoDeviceSurfaceBuffer_t smaller(&rgb, 640u, 480u);
    EXPECT_EQ(smaller.surfaceFmt, LUMO_RGB8);
    EXPECT_EQ(smaller.maxPitch, 1920u);
    lumoDeviceSurfaceBuffer_t gray(&rgb, LUMO_I16);
    EXPECT_EQ(gray.maxWidth, 1920u);
    EXPECT_EQ(gray.maxPitch, 3840u);
    EXPECT_EQ(gray.channels, 1);
    EXPECT_EQ(gray.bytesPerChannel, 2.0f);
    // A row that does not fit 32 bits is refused, not wrapped.
    EXPECT_EQ(StatusOf([] { lumoDeviceSurfaceBuffer_t huge(0x80000000u, 1, LUMO_RGB16); }), LUMO_INVALID_SIZE);
}

TEST(SurfaceDescriptor, SetImageSizeLimits) {
    lumoDeviceSurfaceBuffer_t d(100, 50, LUMO_RGB8);
    EXPECT_EQ(StatusOf([&] { d.SetImageSize(100, 50); }), LUMO_OK);
    EXPECT_EQ(StatusOf([&] { d.SetImageSize(5, 2); }), LUMO_OK);
    EXPECT_EQ(d.pitch, 16u);
    EXPECT_EQ(StatusOf([&] { d.SetImageSize(101, 1); }), LUMO_INVALID_SIZE);
    EXPECT_EQ(StatusOf([&] { d.SetImageSize(1, 51); }), LUMO_INVALID_SIZE);
    EXPECT_EQ(d.width, 5u);  // unchanged by the failures
    EXPECT_EQ(d.height, 2u);
    EXPECT_EQ(d.pitch, 16u);
    EXPECT_EQ(d.maxPitch, 300u);
    EXPECT_EQ(d.GetCurrentSize(), 32u);
    EXPECT_EQ(d.GetCurrentSubPixelCount(), 32u);
}

// A component that owns one planar destination and one RGB8 destination.
class TwoSurfaces : public BaseComponent {
public:
    TwoSurfaces() : planar(4096 / 2, 100, LUMO_RGB16_PLANAR), rgb(8, 8, LUMO_RGB8) {}
    void BeforeAllocation() override {
        RegisterSurface(&planar);
        RegisterSurface(&rgb);
    }
    void* Base() const { return deviceSpace.GetBasePointer(); }
    lumoDeviceSurfaceBuffer_t planar;
    lumoDeviceSurfaceBuffer_t rgb;
};

TEST(SurfaceDescriptor, PlanesAndChannelAddresses) {
    TwoSurfaces c;
    // Unbound: no address.
    EXPECT_EQ(StatusOf([&] { c.planar.GetChannelR(); }), LUMO_INTERNAL_ERROR);
    EXPECT_EQ(StatusOf([&] { c.planar.GetChannelG(); }), LUMO_INTERNAL_ERROR);
    c.Create(nullptr);
    auto* base = static_cast<unsigned char*>(c.Base());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(c.planar.maxPitch, 4096u);
    EXPECT_EQ(c.planar.GetChannelR(), base);
    EXPECT_EQ(c.planar.GetChannelG(), base + 409600);
    EXPECT_EQ(c.planar.GetChannelB(), base + 819200);
    c.planar.SetImageSize(10, 10);  // the planes stay where they are
    EXPECT_EQ(c.planar.GetChannelG(), base + 409600);
    EXPECT_EQ(c.planar.GetChannelB(), base + 819200);
    EXPECT_EQ(c.planar.GetCurrentSize(), 3u * 10 * 20);
    EXPECT_EQ(c.planar.GetMaxSubPixelCount(), 3u * 100 * 4096 / 2);
    // The second descriptor starts after the first, on a 128-byte boundary.
    EXPECT_EQ(c.rgb.GetChannelR(), base + 3 * 409600);
    EXPECT_EQ(c.rgb.GetChannelG(), nullptr);
    EXPECT_EQ(c.rgb.GetChannelB(), nullptr);

    const ImageInfo info = c.planar.GetImageInfo();
    EXPECT_EQ(info.surfaceFmt, LUMO_RGB16_PLANAR);
    EXPECT_EQ(info.r, base);
    EXPECT_EQ(info.g, base + 409600);
    EXPECT_EQ(info.b, base + 819200);
    EXPECT_EQ(info.pitch, 20u);
    EXPECT_EQ(info.width, 10u);
    EXPECT_EQ(info.height, 10u);
    const ImageInfo empty;
    EXPECT_EQ(empty.surfaceFmt, LUMO_RGB8);
    EXPECT_EQ(empty.r, nullptr);
    EXPECT_EQ(empty.width, 0u);

    // A view of the G plane as a gray image.
    lumoDeviceSurfaceBuffer_t plane(1, 1, LUMO_I8);
    plane.Replace(&c.planar, LUMO_I16, static_cast<unsigned>(c.planar.GetOffsetToChannelG()));
    EXPECT_EQ(plane.surfaceFmt, LUMO_I16);
    EXPECT_EQ(plane.width, 10u);
    EXPECT_EQ(plane.maxWidth, 2048u);
    EXPECT_EQ(plane.pitch, 20u);
    EXPECT_EQ(plane.maxPitch, 4096u);
    EXPECT_EQ(plane.channels, 1);
    EXPECT_EQ(plane.GetChannelR(), base + 409600);
    EXPECT_EQ(plane.buffer.GetCount(), 409600u);
    // A view of an unbound descriptor is refused.
    lumoDeviceSurfaceBuffer_t unbound(4, 4, LUMO_I8);
    EXPECT_EQ(StatusOf([&] { plane.Replace(&unbound, LUMO_I8, 0); }), LUMO_INTERNAL_ERROR);
}

TEST(SurfaceDescriptor, ExternalMemoryAndReplace) {
    alignas(16) unsigned char pixels[64 * 4] = {};
    lumoDeviceSurfaceBuffer_t ext(1, 1, LUMO_I8);
    ext.SetExternalPointer(LUMO_I8, pixels, 64, 50, 4);
    EXPECT_TRUE(ext.externalMemory);
    EXPECT_EQ(ext.pitch, 64u);
    EXPECT_EQ(ext.maxPitch, 64u);
    EXPECT_EQ(ext.width, 50u);
    EXPECT_EQ(ext.GetChannelR(), pixels);
    ext.SetImageSize(10, 4);  // the pitch follows the format, also over external memory
    EXPECT_EQ(ext.pitch, 12u);

    TwoSurfaces c;
    c.Create(nullptr);
    ext.Replace(&c.rgb);  // keeps the external flag and pointer
    EXPECT_TRUE(ext.externalMemory);
    EXPECT_EQ(ext.GetChannelR(), pixels);
    EXPECT_EQ(ext.surfaceFmt, LUMO_RGB8);
    EXPECT_EQ(ext.maxPitch, 24u);

    lumoDeviceSurfaceBuffer_t alias(1, 1, LUMO_I8);
    alias.Replace(&c.rgb);
    EXPECT_EQ(alias.GetChannelR(), c.rgb.GetChannelR());
    EXPECT_EQ(alias.channels, 3);
    EXPECT_EQ(alias.width, 8u);
}

TEST(SurfaceExports, StubCreateInfoDestroy) {
    lumoDeviceSurfaceBuffer_t* stub = nullptr;
    ASSERT_EQ(lumoDeviceSurfaceBufferStubCreate(LUMO_RGB12, 33, 7, &stub), LUMO_OK);
    ASSERT_NE(stub, nullptr);
    lumoDeviceSurfaceBufferInfo_t info{};
    ASSERT_EQ(lumoGetDeviceSurfaceBufferInfo(stub, &info), LUMO_OK);
    EXPECT_EQ(info.surfaceFmt, 13u);  // as stored, not turned back
    EXPECT_EQ(info.width, 33u);
    EXPECT_EQ(info.height, 7u);
    EXPECT_EQ(info.pitch, 68u);
    EXPECT_EQ(info.maxWidth, 33u);
    EXPECT_EQ(info.maxHeight, 7u);
    EXPECT_EQ(info.maxPitch, 68u);
    EXPECT_EQ(StatusOf([&] { stub->GetChannelR(); }), LUMO_INTERNAL_ERROR);  // a stub has no memory
    ASSERT_EQ(lumoDeviceSurfaceBufferStubDestroy(&stub), LUMO_OK);
    EXPECT_EQ(stub, nullptr);
    EXPECT_EQ(lumoDeviceSurfaceBufferStubDestroy(&stub), LUMO_OK);
    EXPECT_EQ(stub, nullptr);
}

TEST(SurfaceExports, NullsAndUnsupportedCalls) {
    lumoDeviceSurfaceBufferInfo_t info;
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(lumoGetDeviceSurfaceBufferInfo(nullptr, &info), LUMO_OK);
    const uint32_t* words = &info.surfaceFmt;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(words[i], 0u) << i;

    lumoDeviceSurfaceBuffer_t* keep = reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(&info);
    EXPECT_EQ(lumoDeviceSurfaceBufferStubCreate(LUMO_I8, 4, 4, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoDeviceSurfaceBufferStubCreate(LUMO_RGB16, 0x80000000u, 1, &keep), LUMO_INVALID_SIZE);
    EXPECT_EQ(keep, reinterpret_cast<lumoDeviceSurfaceBuffer_t*>(&info));
    EXPECT_EQ(lumoGetDeviceSurfaceBufferInfo(nullptr, nullptr), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoDeviceSurfaceBufferStubDestroy(nullptr), LUMO_INVALID_VALUE);
    void* pointer = nullptr;
    EXPECT_EQ(lumoSetExternalBufferToDeviceSurfaceBuffer(nullptr, nullptr, 0), LUMO_INVALID_VALUE);
    EXPECT_EQ(lumoGetDeviceBufferFromDeviceSurfaceBuffer(nullptr, &pointer), LUMO_INVALID_VALUE);
}

}  // namespace
