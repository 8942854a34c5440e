// ImageFilterHighlightRecovery.h - highlight recovery on planar RGB (filter type 45): pixels with a
// channel above the level keep their mean and hue, their chroma scaled to that of the samples
// clipped at the level
#pragma once

#include "ImageFilterBase.h"

// Pitches in bytes; formats 13 and 14 (any other launches nothing). Ends with
// LogCudaError("GPUHighlightRecovery").
int GPUHighlightRecovery(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                         unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                         unsigned height, unsigned short level);

template <class Trait>
class ImageFilterHighlightRecovery : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    void Reinit(lumoSurfaceFormat_t format, void* parameters);

private:
    unsigned short level = 0;
};

IImageFilter* MakeHighlightRecoveryFilter(lumoSurfaceFormat_t format);
