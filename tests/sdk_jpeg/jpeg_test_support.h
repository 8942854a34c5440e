// jpeg_test_support.h - shared pieces of the JPEG tests: scenes, device surfaces, libjpeg peer, reference
// transform, marker walk and a small independent baseline decoder (8 and 12 bits)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoJpeg.h"

namespace jpegtest {

// A natural-looking scene: smooth gradients, hard edges and noise. Interleaved, `channels`
// samples per pixel, values 0..maxValue.
std::vector<uint16_t> MakeScene(unsigned width, unsigned height, unsigned channels, unsigned maxValue,
                                unsigned seed = 1);

// A device surface of the given format and maximum size, in a memory space of its own.
class DeviceSurface {
public:
    DeviceSurface(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight);
    // Uploads an interleaved scene of the current size (samples as the format stores them).
    void Upload(const std::vector<uint16_t>& samples, unsigned width, unsigned height);
    lumoDeviceSurfaceBuffer_t* get() { return &surface_; }

private:
    MemSpace<DeviceAllocator> space_;
    lumoDeviceSurfaceBuffer_t surface_;
};

// A JPEG record with a host buffer of `capacity` bytes for the entropy-coded data.
struct EncodedRecord {
    lumoJfifInfo_t info{};
    std::vector<unsigned char> data;
    explicit EncodedRecord(lumoJpegFormat_t format, size_t capacity = 1 << 22);
};

// The complete JPEG stream of a filled record (through the JFIF writer).
std::vector<unsigned char> StoreToMemory(const lumoJfifInfo_t& info);

// libjpeg peer: decodes an 8-bit stream to interleaved samples (components 1 or 3, RGB for
// colour). Returns false when libjpeg reports an error; `message` then holds it.
bool DecodeWithLibjpeg(const std::vector<unsigned char>& stream, std::vector<uint8_t>& pixels, unsigned& width,
                       unsigned& height, unsigned& components, std::string* message = nullptr);
// libjpeg peer: encodes like cjpeg at a quality and sampling (format 0..3; gray for 0).
std::vector<unsigned char> EncodeWithLibjpeg(const std::vector<uint8_t>& pixels, unsigned width, unsigned height,
                                             lumoJpegFormat_t format, int quality);

// libjpeg peer with options: restart interval in MCUs (0: none) and optimised Huffman tables.
std::vector<unsigned char> EncodeWithLibjpegOptions(const std::vector<uint8_t>& pixels, unsigned width, unsigned height,
                                                    lumoJpegFormat_t format, int quality, unsigned restartMcus,
                                                    bool optimize);
// libjpeg peer as a transcoder: the same file with the quantised DC value of every luma block (blocks in raster
// order of the luma block grid) replaced by dc(block, its value), coded again losslessly.
std::vector<unsigned char> RewriteLumaDcWithLibjpeg(const std::vector<unsigned char>& stream,
                                                    const std::function<int(unsigned block, int dc)>& dc);
// libjpeg peer as a reference decoder: float inverse DCT, chroma replicated (no smoothing), RGB or,
// with `ycc`, the unconverted Y, Cb, Cr samples. False on any libjpeg error.
bool DecodeWithLibjpegFloat(const std::vector<unsigned char>& stream, std::vector<uint8_t>& pixels, bool ycc);

// PSNR in dB of two interleaved images of the same size, for samples of 0..maxValue.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, double maxValue = 255.0);
double Psnr16(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, double maxValue);
std::vector<uint8_t> To8(const std::vector<uint16_t>& v);

// Markers of a complete JPEG stream: the marker codes in order (entropy-coded bytes skipped,
// stuffed zeros and RST markers inside the scan included), and the DRI interval.
struct MarkerWalk {
    std::vector<unsigned> markers;
    std::vector<unsigned> restartMarkers;  // RSTn and the final EOI inside/after the scan
    unsigned restartInterval = 0;
    bool ok = false;
};
MarkerWalk WalkMarkers(const std::vector<unsigned char>& stream);

// Quantised coefficients of one component: blocks in raster order of the component's block grid,
// 64 values each in natural order.
struct ComponentCoefficients {
    unsigned blocksWide = 0;
    unsigned blocksHigh = 0;
    std::vector<int> values;
};

// An independent baseline/extended sequential Huffman decoder for 8- and 12-bit streams:
// coefficients of every component, and the reconstructed image (double IDCT, replicated chroma,
// JFIF YCbCr to RGB), interleaved with 1 or 3 components. False on any error.
struct DecodedJpeg {
    unsigned width = 0, height = 0, precision = 0, components = 0;
    unsigned hMax = 1, vMax = 1;
    unsigned h[3] = {1, 1, 1}, v[3] = {1, 1, 1};
    unsigned restartInterval = 0;
    unsigned restartsSeen = 0;
    std::vector<ComponentCoefficients> coefficients;
    std::vector<uint16_t> pixels;
};
bool DecodeIndependent(const std::vector<unsigned char>& stream, DecodedJpeg& out, std::string* error = nullptr);

// Reference of the forward stage in double precision: the quantised coefficients of every
// component of an interleaved source (1 or 3 channels, samples 0..2^bits - 1) for a JPEG format,
// quantised with the natural-order tables `luma` and `chroma`. Colour is converted to integer Y,
// Cb, Cr samples (nearest), subsampled chroma is the integer mean with a column-alternating offset.
// `nearHalf` marks values whose unrounded quotient lies within 0.01 of a rounding boundary, widened
// by what colour samples lying on a rounding tie can move (either rounding is right).
struct ReferenceCoefficients {
    std::vector<ComponentCoefficients> components;
    std::vector<std::vector<uint8_t>> nearHalf;
};
ReferenceCoefficients ReferenceForward(const std::vector<uint16_t>& source, unsigned width, unsigned height,
                                       unsigned channels, unsigned bits, lumoJpegFormat_t format, const uint16_t* luma,
                                       const uint16_t* chroma, bool grayAsColour = false);

// Natural-order table of a record table in zigzag order.
std::vector<uint16_t> Natural(const lumoQuantTable_t& zigzagTable);
// The zigzag walk of T.81 built from the anti-diagonals: element k is the natural index of the k-th
// coefficient.
std::vector<unsigned> ZigzagWalk();

}  // namespace jpegtest
