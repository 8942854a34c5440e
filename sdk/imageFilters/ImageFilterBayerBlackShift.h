// ImageFilterBayerBlackShift.h - black level of a raw Bayer mosaic (filter type 39): the
// coefficient of each site's colour subtracted, rounded and limited to the sample range
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Pitches in bytes. A format with more than one channel: LUMO_INVALID_VALUE; other than I12 and
// I16: LUMO_UNSUPPORTED_SURFACE; a pattern outside 1..4: LUMO_INVALID_FORMAT, before any launch.
int GPUBayerBlackShift(lumoSurfaceFormat_t format, unsigned short* src, unsigned srcPitch, unsigned short* dst,
                       unsigned dstPitch, unsigned width, unsigned height, float3 coefficients,
                       lumoBayerPattern_t pattern);

template <class Trait>
class ImageFilterBayerBlackShift : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    void ReConfigureParameters(const lumoBayerBlackShift_t* record);

private:
    float coefficient[3] = {0.0f, 0.0f, 0.0f};
    lumoBayerPattern_t bayerPattern = LUMO_BAYER_NONE;
};

IImageFilter* MakeBayerBlackShiftFilter(lumoSurfaceFormat_t format);
