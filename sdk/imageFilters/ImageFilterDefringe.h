// ImageFilterDefringe.h - removal of colour fringes of one hue from planar RGB (filter type 40):
// step one marks fringe pixels (hue near the fringe hue, chroma strong enough) and writes the
// weighted chroma quantities into zero-padded planes; step two gives every marked pixel the
// weighted mean chroma of its (2r + 1)^2 window cut at the image edge, keeping its luma
#pragma once

#include <cuda_runtime.h>

#include "ImageFilterBase.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoImageFilters.h"

// Tiles of 256 x 128 pixels: each step-two block keeps running column sums down its tile.
constexpr unsigned kDefringeTileWidth = 256;
constexpr unsigned kDefringeTileHeight = 128;
constexpr unsigned kDefringeMaxWindow = 40;

// True for 12-bit samples (the grain of the quantities and the chroma offset follow the depth).
inline bool DefringeTwelveBits(lumoSurfaceFormat_t format) { return GetBitsPerChannelFromSurface(format) == 12; }

// Step one: the three quantities of every pixel at (x + r, y + r) of the planes (zero around the
// image) and the fringe mask; window = (r + 1, r + 1). Ends with LogCudaError("Step 1").
int GPUDefringeStep1(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, int2 window, float* plane0, float* plane1, float* plane2, unsigned planeWidth,
                     unsigned char* mask, unsigned maskPitch, unsigned width, unsigned height, float fi, float hueRange,
                     float chromaThreshold);
// Step two: marked pixels take the window's mean chroma, the others are copied. Ends with
// LogCudaError("Step 2").
int GPUDefringeStep2(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, const float* plane0,
                     const float* plane1, const float* plane2, unsigned planeWidth, const unsigned char* mask,
                     unsigned maskPitch, unsigned width, unsigned height, int r);

// The CPU pass of both steps: a block per band of rows across the image (DefringeBandRows) that
// copies the band and takes window sums only around the pixels that can be fringe pixels; the
// same bytes as the two steps (the sums are exact). Ends with LogCudaError("Step 1"), the tag a
// failed launch of the pair reports.
int GPUDefringeFused(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                     unsigned height, int r, float fi, float hueRange, float chromaThreshold);

template <class Trait>
class ImageFilterDefringe : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // floor((windowSize - 1) / 2) in float, 0 below.
    static unsigned GetWindowSize(unsigned windowSize);
    // Mask bytes per row of words (4 x width rounded up to 4) and rows (one per 8 image rows).
    static uint2 GetMaskSize(uint2 size);
    // Floats of a border table's slot (a tile's 256 column and 128 row sums) and its slots (the tiles
    // padded by one on every side).
    static uint2 GetWeightEdgeSize(uint2 size);
    // Tiles across and down.
    static uint2 GetTiles(uint2 size);
    // The fringe hue: fi itself within -180..180, else the hue of the tint.
    static float UpdateFi_tint(lumoSurfaceFormat_t format, float fi, float3 tint);
    void Reinit(lumoSurfaceFormat_t format, const void* record);

    unsigned PlaneWidth() const { return planeWidth; }
    unsigned HalfWindow() const { return r; }
    float Fi() const { return fi; }

private:
    DeviceMem<float> plane[3];
    unsigned planeWidth = 0;
    unsigned planeHeight = 0;
    DeviceMem<unsigned char> mask;
    DeviceMem<float> border[3];
    unsigned r = 0;
    unsigned rMax = 0;
    float fi = 0.0f;
    float hueRange = 0.0f;
    float chromaThreshold = 0.0f;
};

IImageFilter* MakeDefringeFilter(lumoSurfaceFormat_t format);
