// ImportExportTest.cpp - round trips caller memory -> device surface -> caller memory for every
// caller format, host and device on both ends, odd widths and padded pitches; the surfaces
// in between and the R/B exchange of an export checked against references written here
#include <gtest/gtest.h>

#include <cuda_cpu.h>

#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDataTransfer.h"

namespace {

using xfertest::DeviceBuffer;
using xfertest::RandomRows;
using xfertest::ReadPlane;

enum class Side { Host, Device };

const char* SideName(Side s) { return s == Side::Host ? "host" : "device"; }

// Bytes of one caller pixel of each caller format.
unsigned PixelBytes(lumoSurfaceFormat_t f) {
    switch (f) {
        case LUMO_I8:
            return 1;
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
            return 2;
        case LUMO_RGB8:
        case LUMO_BGR8:
            return 3;
        case LUMO_RGB12:
        case LUMO_RGB16:
            return 6;
        case LUMO_BGRX8:
            return 4;
        default:
            return 0;
    }
}

// What the import's destination holds and what an export of it reports.
lumoSurfaceFormat_t SurfaceFormat(lumoSurfaceFormat_t f) {
    switch (f) {
        case LUMO_BGR8:
        case LUMO_BGRX8:
            return LUMO_RGB8;
        case LUMO_RGB12:
            return LUMO_RGB12_PLANAR;
        case LUMO_RGB16:
            return LUMO_RGB16_PLANAR;
        default:
            return f;
    }
}
lumoSurfaceFormat_t ExportedFormat(lumoSurfaceFormat_t f) {
    const lumoSurfaceFormat_t s = SurfaceFormat(f);
    return s == LUMO_RGB12_PLANAR ? LUMO_RGB12 : s == LUMO_RGB16_PLANAR ? LUMO_RGB16 : s;
}

// The exported row a caller row must give: BGR8 and BGRX8 come back as R, G, B.
std::vector<uint8_t> ExpectedRow(lumoSurfaceFormat_t f, const uint8_t* row, unsigned width) {
    std::vector<uint8_t> out;
    for (unsigned x = 0; x < width; ++x) {
        if (f == LUMO_BGR8) {
            out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
        } else if (f == LUMO_BGRX8) {
            out.insert(out.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x]});
        } else {
            out.insert(out.end(), row + x * PixelBytes(f), row + (x + 1) * PixelBytes(f));
        }
    }
    return out;
}

unsigned RoundUp4(unsigned n) { return (n + 3) & ~3u; }

// Either import family behind one face.
struct Importer {
    Side side;
    void* handle = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoStatus_t created = LUMO_UNKNOWN_ERROR;

    Importer(Side s, lumoSurfaceFormat_t f, unsigned maxW, unsigned maxH) : side(s) {
        if (s == Side::Host)
            created = lumoImportFromHostCreate(reinterpret_cast<lumoImportFromHostHandle_t*>(&handle), f, maxW, maxH,
                                               &surface);
        else
            created = lumoImportFromDeviceCreate(reinterpret_cast<lumoImportFromDeviceHandle_t*>(&handle), f, maxW,
                                                 maxH, &surface);
    }
    ~Importer() {
        if (handle == nullptr) return;
        if (side == Side::Host)
            EXPECT_EQ(lumoImportFromHostDestroy(static_cast<lumoImportFromHostHandle_t>(handle)), LUMO_OK);
        else
            EXPECT_EQ(lumoImportFromDeviceDestroy(static_cast<lumoImportFromDeviceHandle_t>(handle)), LUMO_OK);
    }
    lumoStatus_t Copy(void* src, unsigned w, unsigned pitch, unsigned h) {
        return side == Side::Host
                   ? lumoImportFromHostCopy(static_cast<lumoImportFromHostHandle_t>(handle), src, w, pitch, h)
                   : lumoImportFromDeviceCopy(static_cast<lumoImportFromDeviceHandle_t>(handle), src, w, pitch, h);
    }
};

// Either export family behind one face.
struct Exporter {
    Side side;
    void* handle = nullptr;
    lumoSurfaceFormat_t format = LUMO_I8;
    lumoStatus_t created = LUMO_UNKNOWN_ERROR;

    Exporter(Side s, lumoDeviceSurfaceBuffer_t* src) : side(s) {
        if (s == Side::Host)
            created = lumoExportToHostCreate(reinterpret_cast<lumoExportToHostHandle_t*>(&handle), &format, src);
        else
            created = lumoExportToDeviceCreate(reinterpret_cast<lumoExportToDeviceHandle_t*>(&handle), &format, src);
    }
    ~Exporter() {
        if (handle == nullptr) return;
        if (side == Side::Host)
            EXPECT_EQ(lumoExportToHostDestroy(static_cast<lumoExportToHostHandle_t>(handle)), LUMO_OK);
        else
            EXPECT_EQ(lumoExportToDeviceDestroy(static_cast<lumoExportToDeviceHandle_t>(handle)), LUMO_OK);
    }
    lumoStatus_t Copy(void* dst, unsigned w, unsigned pitch, unsigned h, lumoExportParameters_t* p = nullptr) {
        return side == Side::Host
                   ? lumoExportToHostCopy(static_cast<lumoExportToHostHandle_t>(handle), dst, w, pitch, h, p)
                   : lumoExportToDeviceCopy(static_cast<lumoExportToDeviceHandle_t>(handle), dst, w, pitch, h, p);
    }
    // Exports into a caller buffer on this side whose padding holds 0xA5; gives the whole buffer.
    std::vector<uint8_t> Run(unsigned w, unsigned pitch, unsigned h, lumoExportParameters_t* p = nullptr,
                             lumoStatus_t expected = LUMO_OK) {
        std::vector<uint8_t> out(size_t(pitch) * h, 0xA5);
        if (side == Side::Host) {
            EXPECT_EQ(Copy(out.data(), w, pitch, h, p), expected);
            return out;
        }
        DeviceBuffer device(out.size() + 1);
        device.Upload(out);
        EXPECT_EQ(Copy(device.data(), w, pitch, h, p), expected);
        EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
        std::vector<uint8_t> back = device.Download();
        back.resize(out.size());
        return back;
    }
};

// Imports `image` (rows `pitch` apart) from the given side.
lumoStatus_t ImportImage(Importer& importer, const std::vector<uint8_t>& image, unsigned w, unsigned pitch,
                         unsigned h) {
    if (importer.side == Side::Host) return importer.Copy(const_cast<uint8_t*>(image.data()), w, pitch, h);
    DeviceBuffer device(image.size());
    device.Upload(image);
    const lumoStatus_t status = importer.Copy(device.data(), w, pitch, h);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    return status;
}

struct RoundTrip {
    lumoSurfaceFormat_t format;
    Side in, out;
    unsigned width, height;
};

std::string Describe(const RoundTrip& c) {
    return "format " + std::to_string(c.format) + " " + SideName(c.in) + "->" + SideName(c.out) + " " +
           std::to_string(c.width) + "x" + std::to_string(c.height);
}

// Caller pitches larger than a row: odd for copies, word multiples where the device side
// is read in words.
unsigned CallerPitch(lumoSurfaceFormat_t f, Side side, unsigned rowBytes) {
    if (side == Side::Device && (f == LUMO_RGB12 || f == LUMO_RGB16)) return RoundUp4(rowBytes) + 4;
    return rowBytes + 3;
}

void CheckRoundTrip(const RoundTrip& c, uint32_t seed) {
    SCOPED_TRACE(Describe(c));
    const unsigned rowBytes = c.width * PixelBytes(c.format);
    const unsigned inPitch = CallerPitch(c.format, c.in, rowBytes);
    const std::vector<uint8_t> image = RandomRows(inPitch, c.height, seed);

    Importer importer(c.in, c.format, c.width + 2, c.height + 1);
    ASSERT_EQ(importer.created, LUMO_OK);
    ASSERT_EQ(ImportImage(importer, image, c.width, inPitch, c.height), LUMO_OK);
    lumoDeviceSurfaceBuffer_t* surface = importer.surface;
    ASSERT_EQ(surface->surfaceFmt, SurfaceFormat(c.format));
    ASSERT_EQ(surface->width, c.width);
    ASSERT_EQ(surface->height, c.height);
    ASSERT_EQ(surface->pitch, GetPitchFromSurface(SurfaceFormat(c.format), c.width));

    // The surface itself: planes of samples for the 12/16-bit colour formats, else the
    // exported layout row by row.
    if (c.format == LUMO_RGB12 || c.format == LUMO_RGB16) {
        void* planes[3] = {surface->GetChannelR(), surface->GetChannelG(), surface->GetChannelB()};
        for (unsigned p = 0; p < 3; ++p) {
            const std::vector<uint8_t> plane = ReadPlane(planes[p], surface->pitch, 2 * c.width, c.height);
            for (unsigned y = 0; y < c.height; ++y)
                for (unsigned x = 0; x < c.width; ++x)
                    ASSERT_EQ(xfertest::Sample16(&plane[2 * c.width * y], x),
                              xfertest::Sample16(&image[size_t(inPitch) * y], 3 * x + p))
                        << "plane " << p << " at " << x << "," << y;
        }
    } else {
        const unsigned surfaceRow = c.width * (SurfaceFormat(c.format) == LUMO_RGB8 ? 3 : PixelBytes(c.format));
        const std::vector<uint8_t> data = ReadPlane(surface->GetChannelR(), surface->pitch, surfaceRow, c.height);
        for (unsigned y = 0; y < c.height; ++y)
            ASSERT_EQ(std::vector<uint8_t>(data.begin() + size_t(surfaceRow) * y,
                                           data.begin() + size_t(surfaceRow) * (y + 1)),
                      ExpectedRow(c.format, &image[size_t(inPitch) * y], c.width))
                << "row " << y;
    }

    Exporter exporter(c.out, surface);
    ASSERT_EQ(exporter.created, LUMO_OK);
    ASSERT_EQ(exporter.format, ExportedFormat(c.format));
    const unsigned outRow = c.width * PixelBytes(ExportedFormat(c.format));
    const unsigned outPitch = outRow + 5;
    const std::vector<uint8_t> out = exporter.Run(c.width, outPitch, c.height);
    for (unsigned y = 0; y < c.height; ++y) {
        const uint8_t* row = &out[size_t(outPitch) * y];
        ASSERT_EQ(std::vector<uint8_t>(row, row + outRow), ExpectedRow(c.format, &image[size_t(inPitch) * y], c.width))
            << "row " << y;
        for (unsigned i = outRow; i < outPitch; ++i) ASSERT_EQ(row[i], 0xA5) << "padding of row " << y;
    }
}

const lumoSurfaceFormat_t kCallerFormats[] = {LUMO_I8,   LUMO_I10,  LUMO_I12,   LUMO_I14,   LUMO_I16,
                                              LUMO_RGB8, LUMO_BGR8, LUMO_RGB12, LUMO_RGB16, LUMO_BGRX8};

TEST(ImportExport, RoundTripsAreExactForEveryFormatAndSide) {
    const Side sides[] = {Side::Host, Side::Device};
    const unsigned sizes[][2] = {{1921, 5}, {1, 1}, {7, 3}};
    uint32_t seed = 1;
    for (lumoSurfaceFormat_t f : kCallerFormats)
        for (Side in : sides)
            for (Side out : sides)
                for (const auto& size : sizes) CheckRoundTrip({f, in, out, size[0], size[1]}, seed++);
}

// Frames large enough to be spread over the workers give the same bytes with one worker
// and with several.
TEST(ImportExport, ResultsDoNotDependOnWorkerCount) {
    const int workers = cudaCpuWorkerCount();
    for (int count : {1, 3, 8}) {
        cudaCpuSetWorkerCount(count);
        for (lumoSurfaceFormat_t f : {LUMO_BGR8, LUMO_RGB16, LUMO_BGRX8}) {
            CheckRoundTrip({f, Side::Host, Side::Host, 1001, 211}, 77);
            CheckRoundTrip({f, Side::Device, Side::Device, 1001, 211}, 78);
        }
    }
    cudaCpuSetWorkerCount(workers);
}

TEST(ImportExport, GrayImportKeepsTheSurfacePitchWhateverTheCallerPitch) {
    const std::vector<uint8_t> image = RandomRows(2048, 1080, 5);
    Importer importer(Side::Host, LUMO_I8, 1920, 1080);
    ASSERT_EQ(importer.created, LUMO_OK);
    ASSERT_EQ(ImportImage(importer, image, 1920, 2048, 1080), LUMO_OK);
    EXPECT_EQ(importer.surface->pitch, 1920u);
    const std::vector<uint8_t> data = ReadPlane(importer.surface->GetChannelR(), 1920, 1920, 1080);
    for (unsigned y = 0; y < 1080; y += 359)
        EXPECT_EQ(0, std::memcmp(&data[1920 * y], &image[2048 * y], 1920)) << "row " << y;
}

TEST(ImportExport, DeviceSplitOfAnOddWidthUsesPlanePitchOfTheWidth) {
    // 1921 pixels of RGB16: 11526 bytes, caller pitch 11528; planes of 3844 bytes.
    const std::vector<uint8_t> image = RandomRows(11528, 2, 9);
    Importer importer(Side::Device, LUMO_RGB16, 1921, 2);
    ASSERT_EQ(importer.created, LUMO_OK);
    ASSERT_EQ(ImportImage(importer, image, 1921, 11528, 2), LUMO_OK);
    EXPECT_EQ(importer.surface->pitch, 3844u);
    EXPECT_EQ(importer.surface->surfaceFmt, LUMO_RGB16_PLANAR);
}

// The R/B exchange of an export happens on the way into the caller's memory: the source keeps
// its bytes, and other formats or other convert values change nothing.
TEST(ImportExport, BgrConvertExchangesOnTheWayOutOnly) {
    const unsigned w = 333, h = 17, row = 3 * w;
    const std::vector<uint8_t> image = RandomRows(row, h, 11);
    for (Side side : {Side::Host, Side::Device}) {
        SCOPED_TRACE(SideName(side));
        Importer importer(Side::Host, LUMO_RGB8, w, h);
        ASSERT_EQ(importer.created, LUMO_OK);
        ASSERT_EQ(ImportImage(importer, image, w, row, h), LUMO_OK);
        Exporter exporter(side, importer.surface);
        ASSERT_EQ(exporter.created, LUMO_OK);

        lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
        for (int pass = 0; pass < 2; ++pass) {  // the same export twice gives the same bytes
            const std::vector<uint8_t> out = exporter.Run(w, row, h, &bgr);
            for (unsigned y = 0; y < h; ++y)
                ASSERT_EQ(std::vector<uint8_t>(out.begin() + row * y, out.begin() + row * (y + 1)),
                          ExpectedRow(LUMO_BGR8, &image[row * y], w));
        }
        const std::vector<uint8_t> surface =
            ReadPlane(importer.surface->GetChannelR(), importer.surface->pitch, row, h);
        EXPECT_EQ(surface, image);
        lumoExportParameters_t none{LUMO_CONVERT_NONE};
        lumoExportParameters_t unknown{static_cast<lumoConvertType_t>(2)};
        EXPECT_EQ(exporter.Run(w, row, h, nullptr), image);
        EXPECT_EQ(exporter.Run(w, row, h, &none), image);
        EXPECT_EQ(exporter.Run(w, row, h, &unknown), image);
    }
    // Into wider caller rows: the padding between rows is left as it was.
    {
        Importer importer(Side::Host, LUMO_RGB8, w, h);
        ASSERT_EQ(ImportImage(importer, image, w, row, h), LUMO_OK);
        lumoExportToHostHandle_t handle = nullptr;
        lumoSurfaceFormat_t format = LUMO_I8;
        ASSERT_EQ(lumoExportToHostCreate(&handle, &format, importer.surface), LUMO_OK);
        const unsigned pitch = row + 7;
        std::vector<uint8_t> out(static_cast<size_t>(pitch) * h, 0xA5);
        lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
        ASSERT_EQ(lumoExportToHostCopy(handle, out.data(), w, pitch, h, &bgr), LUMO_OK);
        for (unsigned y = 0; y < h; ++y) {
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + pitch * y, out.begin() + pitch * y + row),
                      ExpectedRow(LUMO_BGR8, &image[row * y], w));
            if (y + 1 < h) {
                EXPECT_EQ(std::vector<uint8_t>(out.begin() + pitch * y + row, out.begin() + pitch * (y + 1)),
                          std::vector<uint8_t>(7, 0xA5));
            }
        }
        EXPECT_EQ(lumoExportToHostDestroy(handle), LUMO_OK);
    }
    // BGR on a gray or a 16-bit colour source: no change.
    for (lumoSurfaceFormat_t f : {LUMO_I8, LUMO_RGB16}) {
        const unsigned bytes = w * PixelBytes(f);
        const std::vector<uint8_t> source = RandomRows(bytes, h, 12);
        Importer importer(Side::Host, f, w, h);
        ASSERT_EQ(ImportImage(importer, source, w, bytes, h), LUMO_OK);
        Exporter exporter(Side::Host, importer.surface);
        lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
        EXPECT_EQ(exporter.Run(w, bytes, h, &bgr), source) << "format " << f;
    }
}

// Every plane of a surface, `rows` whole pitches each (padding included).
std::vector<uint8_t> SurfaceBytes(const lumoDeviceSurfaceBuffer_t* s, unsigned rows) {
    std::vector<uint8_t> out = ReadPlane(s->GetChannelR(), s->pitch, s->pitch, rows);
    if (s->surfaceFmt == LUMO_RGB12_PLANAR || s->surfaceFmt == LUMO_RGB16_PLANAR)
        for (const void* plane : {s->GetChannelG(), s->GetChannelB()}) {
            const std::vector<uint8_t> more = ReadPlane(plane, s->pitch, s->pitch, rows);
            out.insert(out.end(), more.begin(), more.end());
        }
    return out;
}

// Presets every plane of a surface (all its maximum rows) to `value`.
void FillSurface(const lumoDeviceSurfaceBuffer_t* s, uint8_t value) {
    const size_t bytes = size_t(s->maxPitch) * s->maxHeight;
    ASSERT_EQ(cudaMemset(s->GetChannelR(), value, bytes), cudaSuccess);
    if (s->surfaceFmt == LUMO_RGB12_PLANAR || s->surfaceFmt == LUMO_RGB16_PLANAR) {
        ASSERT_EQ(cudaMemset(s->GetChannelG(), value, bytes), cudaSuccess);
        ASSERT_EQ(cudaMemset(s->GetChannelB(), value, bytes), cudaSuccess);
    }
}

struct GpuForms {
    GpuForms() { cudaCpuSetGpuForms(1); }
    ~GpuForms() { cudaCpuSetGpuForms(0); }
};

void ExpectLaunch(dim3 block, dim3 grid) {
    dim3 g, b;
    size_t shared = 1;
    ASSERT_EQ(cudaCpuLastKernelLaunch(nullptr, &g, &b, &shared), cudaSuccess);
    EXPECT_EQ(b.x, block.x);
    EXPECT_EQ(b.y, block.y);
    EXPECT_EQ(g.x, grid.x);
    EXPECT_EQ(g.y, grid.y);
    EXPECT_EQ(shared, 0u);
}

unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

// The GPU forms of the channel kernels, run in CUDA's execution model, write the bytes of the fused
// passes, padding included, at the device's configurations: the R/B exchange and the BGRX packing
// 32 x 16 threads over 128 pixels of 32 rows, the split 32 x 8 over 64 pixels of 16 rows, the merge
// 32 x 8 over 64 words of the plane pitch and 16 rows. Images are smaller than the surfaces' maxima.
TEST(ImportExport, GpuFormsWriteTheFusedPassBytes) {
    const unsigned sizes[][2] = {{1, 1}, {2, 1}, {7, 3}, {129, 33}, {130, 64}, {3, 70}, {1921, 5}};
    const lumoSurfaceFormat_t formats[] = {LUMO_BGR8, LUMO_RGB12, LUMO_RGB16, LUMO_BGRX8};
    uint32_t seed = 300;
    for (lumoSurfaceFormat_t f : formats)
        for (Side side : {Side::Host, Side::Device})
            for (const auto& size : sizes) {
                const unsigned w = size[0], h = size[1];
                SCOPED_TRACE("format " + std::to_string(f) + " " + SideName(side) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                const unsigned pitch = CallerPitch(f, side, w * PixelBytes(f));
                const std::vector<uint8_t> image = RandomRows(pitch, h, seed++);
                Importer importer(side, f, w + 5, h + 3);
                ASSERT_EQ(importer.created, LUMO_OK);
                lumoDeviceSurfaceBuffer_t* surface = importer.surface;

                // Import: fused, then the GPU form over a preset surface.
                FillSurface(surface, 0x5A);
                ASSERT_EQ(ImportImage(importer, image, w, pitch, h), LUMO_OK);
                const std::vector<uint8_t> fused = SurfaceBytes(surface, h);
                FillSurface(surface, 0x5A);
                {
                    GpuForms gpu;
                    ASSERT_EQ(ImportImage(importer, image, w, pitch, h), LUMO_OK);
                }
                if (f == LUMO_RGB12 || f == LUMO_RGB16)
                    ExpectLaunch(dim3(32, 8), dim3(CeilDiv(w, 64), CeilDiv(h, 16)));
                else
                    ExpectLaunch(dim3(32, 16), dim3(CeilDiv(w, 128), CeilDiv(h, 32)));
                EXPECT_EQ(SurfaceBytes(surface, h), fused);

                // Export to this side: planes merged, or RGB8 exchanged into the caller's rows of an
                // odd pitch.
                Exporter exporter(side, surface);
                ASSERT_EQ(exporter.created, LUMO_OK);
                const unsigned outPitch = w * PixelBytes(exporter.format) + 5;
                lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
                const std::vector<uint8_t> fusedOut = exporter.Run(w, outPitch, h, &bgr);
                std::vector<uint8_t> gpuOut;
                {
                    GpuForms gpu;
                    gpuOut = exporter.Run(w, outPitch, h, &bgr);
                }
                if (exporter.format == LUMO_RGB8)
                    ExpectLaunch(dim3(32, 16), dim3(CeilDiv(w, 128), CeilDiv(h, 32)));
                else
                    ExpectLaunch(dim3(32, 8), dim3(CeilDiv(surface->pitch / 4, 64), CeilDiv(h, 16)));
                EXPECT_EQ(gpuOut, fusedOut);
                EXPECT_EQ(SurfaceBytes(surface, h), fused);
            }
}

// On a device the exchange of a host export runs on the source and is undone after the copy: the
// caller gets B, G, R, and the source keeps its bytes, also when the copy fails.
TEST(ImportExport, GpuFormsOfTheHostBgrExportGiveTheSourceItsBytesBack) {
    const unsigned w = 133, h = 35, row = 3 * w;
    const std::vector<uint8_t> image = RandomRows(row, h, 41);
    Importer importer(Side::Host, LUMO_RGB8, w, h);
    ASSERT_EQ(importer.created, LUMO_OK);
    ASSERT_EQ(ImportImage(importer, image, w, row, h), LUMO_OK);
    Exporter exporter(Side::Host, importer.surface);
    ASSERT_EQ(exporter.created, LUMO_OK);
    lumoExportParameters_t bgr{LUMO_CONVERT_BGR};
    GpuForms gpu;
    for (bool copyFails : {false, true}) {
        SCOPED_TRACE(copyFails ? "copy fails" : "copy succeeds");
        if (copyFails) cudaCpuFailNextMemcpy(cudaErrorInvalidValue);
        const std::vector<uint8_t> out = exporter.Run(w, row, h, &bgr, copyFails ? LUMO_EXECUTION_FAILURE : LUMO_OK);
        cudaCpuClearFaults();
        if (!copyFails) {
            for (unsigned y = 0; y < h; ++y)
                ASSERT_EQ(std::vector<uint8_t>(out.begin() + row * y, out.begin() + row * (y + 1)),
                          ExpectedRow(LUMO_BGR8, &image[row * y], w))
                    << "row " << y;
        }
        EXPECT_EQ(ReadPlane(importer.surface->GetChannelR(), importer.surface->pitch, row, h), image);
    }
}

// A smaller current size after a larger one: rows keep their start, only the new image moves.
TEST(ImportExport, SmallerFramesAfterLargerOnes) {
    Importer importer(Side::Host, LUMO_RGB12, 64, 16);
    ASSERT_EQ(importer.created, LUMO_OK);
    const std::vector<uint8_t> big = RandomRows(64 * 6, 16, 21);
    ASSERT_EQ(ImportImage(importer, big, 64, 64 * 6, 16), LUMO_OK);
    const std::vector<uint8_t> small = RandomRows(9 * 6, 3, 22);
    ASSERT_EQ(ImportImage(importer, small, 9, 9 * 6, 3), LUMO_OK);
    Exporter exporter(Side::Host, importer.surface);
    EXPECT_EQ(exporter.Run(9, 9 * 6, 3), small);
    // An empty frame is accepted and moves nothing.
    ASSERT_EQ(ImportImage(importer, small, 0, 9 * 6, 0), LUMO_OK);
    EXPECT_EQ(importer.surface->width, 0u);
}

}  // namespace
