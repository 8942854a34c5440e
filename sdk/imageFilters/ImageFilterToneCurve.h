// ImageFilterToneCurve.h - hue-preserving tone curve on planar 16-bit RGB (filter type 30): a
// 1024-entry curve on the largest and smallest channel, the middle one kept in proportion
#pragma once

#include "ImageFilterBase.h"

// Pitches in bytes, `table` the 1024 entries on the device; a null table or a format other than
// planar 16-bit RGB: LUMO_INTERNAL_ERROR.
int GPUToneCurve(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                 unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                 unsigned dstPitch, unsigned width, unsigned height, unsigned short* table);

class ImageFilterToneCurve : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    // Uploads the caller's 1024 entries; null keeps the table.
    void ToneCurveTableReinit(void* table);

private:
    DeviceMem<unsigned short> table;
};

IImageFilter* MakeToneCurveFilter(lumoSurfaceFormat_t format);
