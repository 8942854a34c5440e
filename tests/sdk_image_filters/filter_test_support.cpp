// filter_test_support.cpp - host images, device surfaces, filter handles and trace capture of the
// image-filter tests
#include "filter_test_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cuda_cpu.h>
#include <cuda_runtime.h>
#include <dirent.h>
#include <unistd.h>

#include "lumo/lumoSurface.h"
#include "lumo/lumoTrace.h"

namespace ftest {

namespace {

// Gives samples per pixel whether they are interleaved (RGB8) or split into planes. Any format not
// listed counts as one channel, so a new colour format must be added here, or HostImage would be
// sized with a third of the samples.
unsigned ChannelsOf(lumoSurfaceFormat_t f) {
    return f == LUMO_RGB8 || f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR ? 3u : 1u;
}
// Everything except I8 and RGB8 takes two bytes per sample, even when its depth is only 10, 12 or
// 14 bits.
bool Wide(lumoSurfaceFormat_t f) { return f != LUMO_I8 && f != LUMO_RGB8; }
bool Planar(lumoSurfaceFormat_t f) { return f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR; }

// Any index other than 0 or 1 falls through to channel B, so callers keep to 0..2, and to plane 0
// for formats that are not planar.
void* PlaneOf(const lumoDeviceSurfaceBuffer_t* b, int plane) {
    return plane == 0 ? b->GetChannelR() : plane == 1 ? b->GetChannelG() : b->GetChannelB();
}

}  // namespace

// The cast to size_t makes the whole product 64-bit on 64-bit hosts, so large images don't wrap in
// unsigned. A 4x2 RGB8 image gets 4 * 2 * 3 = 24 zeroed samples.
HostImage::HostImage(lumoSurfaceFormat_t f, unsigned w, unsigned h)
    : format(f), width(w), height(h), channels(ChannelsOf(f)), samples(size_t(w) * h * ChannelsOf(f), 0) {}

HostImage RandomImage(lumoSurfaceFormat_t format, unsigned width, unsigned height, uint32_t maxValue, uint32_t seed) {
    HostImage image(format, width, height);
    // Seeding a fresh engine on each call makes the image depend on the arguments alone, so a
    // failing case can be repeated from its seed.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> dist(0, maxValue);
    for (uint32_t& v : image.samples) v = dist(rng);
    return image;
}

HostImage FilledImage(lumoSurfaceFormat_t format, unsigned width, unsigned height, uint32_t value) {
    HostImage image(format, width, height);
    for (uint32_t& v : image.samples) v = value;
    return image;
}

DeviceSurface::DeviceSurface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight)
    : surface_(maxWidth, maxHeight, format) {
    space_.Register(surface_.GetBuffer(), surface_.GetBufferSize());
    space_.Commit();
    // Presets the memory so that samples nobody wrote are easy to tell from zeros: a 16-bit sample
    // reads 0xA5A5 = 42405, beyond the range of the 10, 12 and 14-bit formats.
    cudaMemset(surface_.GetChannelR(), 0xA5, size_t(surface_.GetBufferSize()));
}

void DeviceSurface::Upload(const HostImage& image) {
    surface_.SetImageSize(image.width, image.height);
    // Read after SetImageSize, so the offsets below use the pitch that belongs to the new size.
    const unsigned pitch = surface_.pitch;
    const bool wide = Wide(surface_.surfaceFmt);
    const bool planar = Planar(surface_.surfaceFmt);
    const int planes = planar ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
        // A whole plane including its padding is staged on the host and then sent in one copy.
        // Planar formats go round three times with one sample per pixel, the others once with all
        // channels side by side.
        std::vector<uint8_t> bytes(size_t(pitch) * image.height, 0xA5);
        const unsigned perRow = planar ? 1u : image.channels;
        for (unsigned y = 0; y < image.height; ++y)
            for (unsigned x = 0; x < image.width; ++x)
                for (unsigned c = 0; c < perRow; ++c) {
                    const uint32_t v = image.at(x, y, planar ? unsigned(p) : c);
                    // Byte offset of the sample. With a pitch of 64, RGB8 at x=2, y=1, c=1 lands
                    // at 64 + (2 * 3 + 1) * 1 = 71, and I12 at x=2, y=1 at 64 + 2 * 2 = 68.
                    // Download must use the same formula.
                    const size_t at = size_t(y) * pitch + (size_t(x) * perRow + c) * (wide ? 2 : 1);
                    if (wide) {
                        // Keeps the low 16 bits without masking to the format's depth, so stray
                        // high bits reach the device as given.
                        const uint16_t s = uint16_t(v);
                        std::memcpy(&bytes[at], &s, 2);
                    } else {
                        bytes[at] = uint8_t(v);
                    }
                }
        if (!bytes.empty()) cudaMemcpy(PlaneOf(&surface_, p), bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
    }
}

std::vector<uint8_t> DownloadPlaneBytes(const lumoDeviceSurfaceBuffer_t* buffer, int plane, unsigned rows) {
    // Filters may still be running on the device; waiting here makes the copy see their finished
    // output.
    cudaDeviceSynchronize();
    std::vector<uint8_t> bytes(size_t(buffer->pitch) * rows);
    if (!bytes.empty()) cudaMemcpy(bytes.data(), PlaneOf(buffer, plane), bytes.size(), cudaMemcpyDeviceToHost);
    return bytes;
}

HostImage Download(const lumoDeviceSurfaceBuffer_t* buffer) {
    HostImage image(buffer->surfaceFmt, buffer->width, buffer->height);
    const bool wide = Wide(buffer->surfaceFmt);
    const bool planar = Planar(buffer->surfaceFmt);
    const unsigned pitch = buffer->pitch;
    for (int p = 0; p < (planar ? 3 : 1); ++p) {
        const std::vector<uint8_t> bytes = DownloadPlaneBytes(buffer, p, image.height);
        const unsigned perRow = planar ? 1u : image.channels;
        for (unsigned y = 0; y < image.height; ++y)
            for (unsigned x = 0; x < image.width; ++x)
                for (unsigned c = 0; c < perRow; ++c) {
                    const size_t at = size_t(y) * pitch + (size_t(x) * perRow + c) * (wide ? 2 : 1);
                    // Samples come back unmasked, so bits above the format's depth show up in a
                    // comparison.
                    uint32_t v = bytes[at];
                    if (wide) {
                        uint16_t s;
                        std::memcpy(&s, &bytes[at], 2);
                        v = s;
                    }
                    image.at(x, y, planar ? unsigned(p) : c) = v;
                }
    }
    return image;
}

lumoDeviceSurfaceBufferInfo_t Info(const lumoDeviceSurfaceBuffer_t* buffer) {
    lumoDeviceSurfaceBufferInfo_t info{};
    lumoGetDeviceSurfaceBufferInfo(buffer, &info);
    return info;
}

lumoStatus_t Filter::Create(lumoImageFilterType_t type, void* parameters, unsigned maxWidth, unsigned maxHeight,
                            lumoDeviceSurfaceBuffer_t* source) {
    // Lets go of any earlier handle first, since the call below overwrites handle_ and dst_.
    Reset();
    return lumoImageFilterCreate(&handle_, type, parameters, maxWidth, maxHeight, source, &dst_);
}

lumoStatus_t Filter::Run(void* parameters, unsigned width, unsigned height) {
    return lumoImageFiltersTransform(handle_, parameters, width, height);
}

void Filter::Reset() {
    // The null check, with the clearing below, lets Reset run repeatedly and again from the
    // destructor without destroying a handle twice. dst_ is only forgotten here, not freed.
    if (handle_ != nullptr) {
        EXPECT_EQ(lumoImageFiltersDestroy(handle_), LUMO_OK);
    }
    handle_ = nullptr;
    dst_ = nullptr;
}

void FilterTest::SetUp() {
    cudaCpuResetSettings();
    // Reading the last error also clears it, so one left by earlier code isn't blamed on this
    // test.
    cudaGetLastError();
}

void FilterTest::TearDown() {
    // Waits first, so work the test queued finishes before the settings change, and its errors are
    // cleared with the rest.
    cudaDeviceSynchronize();
    cudaCpuResetSettings();
    cudaGetLastError();
}

TraceCapture::TraceCapture() {
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/sdk_filters_XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    path_ = dir_ + "/trace.txt";
    open_ = lumoTraceCreate(path_.c_str()) == LUMO_OK;
    EXPECT_TRUE(open_);
}

TraceCapture::~TraceCapture() {
    // Skipped once CloseAndRead has closed the trace. The file is unlinked before rmdir, which
    // only removes empty directories.
    if (open_) lumoTraceClose();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

std::string TraceCapture::CloseAndRead() {
    if (open_) {
        EXPECT_EQ(lumoTraceClose(), LUMO_OK);
    }
    // A second call skips the close and just reads the file again.
    open_ = false;
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reference rounding for expected values. With maxValue 255, 2.5 gives r = 3.0 and returns 3,
// while 254.6 gives r = 255.1 and returns 255.
uint32_t RoundSat(float v, uint32_t maxValue) {
    const float r = v + 0.5f;
    // Written as a negated comparison so that NaN also ends up as 0.
    if (!(r > 0.0f)) return 0;
    // Saturates before the cast, because converting a float beyond the uint32_t range is
    // undefined.
    if (r >= float(maxValue)) return maxValue;
    return uint32_t(std::trunc(r));
}

uint32_t MaxOf(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
        case LUMO_RGB8:
            return 255;
        case LUMO_I10:
            return 1023;
        case LUMO_I12:
        case LUMO_RGB12_PLANAR:
            return 4095;
        case LUMO_I14:
            return 16383;
        // Covers I16 and RGB16 planar, and also any format not listed above.
        default:
            return 65535;
    }
}

std::string Describe(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
            return "I8";
        case LUMO_I10:
            return "I10";
        case LUMO_I12:
            return "I12";
        case LUMO_I14:
            return "I14";
        case LUMO_I16:
            return "I16";
        case LUMO_RGB8:
            return "RGB8";
        case LUMO_RGB12_PLANAR:
            return "RGB12 planar";
        case LUMO_RGB16_PLANAR:
            return "RGB16 planar";
        default:
            return "format " + std::to_string(int(format));
    }
}

std::string FirstDifference(const HostImage& e, const HostImage& a) {
    std::ostringstream out;
    // Geometry goes first because the loops index both images with the bounds of the expected one.
    if (e.format != a.format || e.width != a.width || e.height != a.height) {
        out << "geometry: expected " << Describe(e.format) << " " << e.width << "x" << e.height << ", got "
            << Describe(a.format) << " " << a.width << "x" << a.height;
        return out.str();
    }
    for (unsigned y = 0; y < e.height; ++y)
        for (unsigned x = 0; x < e.width; ++x)
            for (unsigned c = 0; c < e.channels; ++c)
                if (e.at(x, y, c) != a.at(x, y, c)) {
                    out << "at (" << x << ", " << y << ") channel " << c << ": expected " << e.at(x, y, c) << ", got "
                        << a.at(x, y, c);
                    return out.str();
                }
    return "";
}

}  // namespace ftest
