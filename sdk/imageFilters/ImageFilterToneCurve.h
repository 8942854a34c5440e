// ImageFilterToneCurve.h - hue-preserving tone curve on planar 16-bit RGB (filter type 30): a
// 1024-entry curve on the largest and smallest channel, the middle one kept in proportion
#pragma once

#include "ImageFilterBase.h"

// Entries of the expanded curve: one per 16-bit value and one of padding (vector rows read
// each entry together with the next).
constexpr unsigned kToneCurveEntries = 65537;

// Expands the 1024-entry `table` into `curve` (kToneCurveEntries entries, device addresses): the
// table's value of every 16-bit sample, entry v >> 6 blended with the next by the low 6 bits.
// Null addresses: LUMO_INTERNAL_ERROR. Ends with LogCudaError("GPUToneCurve").
int GPUToneCurveExpand(const unsigned short* table, unsigned short* curve);

// Pitches in bytes, `curve` as GPUToneCurveExpand makes it; a null curve or a format other than
// planar 16-bit RGB: LUMO_INTERNAL_ERROR.
int GPUToneCurve(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                 unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                 unsigned dstPitch, unsigned width, unsigned height, const unsigned short* curve);

class ImageFilterToneCurve : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    // Uploads the caller's 1024 entries and expands them to the curve of every value; null keeps
    // the table.
    void ToneCurveTableReinit(void* table);

private:
    DeviceMem<unsigned short> table;
    DeviceMem<unsigned short> curve;
};

IImageFilter* MakeToneCurveFilter(lumoSurfaceFormat_t format);
