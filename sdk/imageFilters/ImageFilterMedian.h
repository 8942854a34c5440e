// ImageFilterMedian.h - exact 3 x 3 median of 12/16-bit gray and planar RGB images (filter type
// 38), each plane alone, edges clamped
#pragma once

#include "ImageFilterBase.h"

// Planes of 16-bit samples, one pitch in bytes for source and destination; the second and third
// planes run when all four of their pointers are given. Ends with LogCudaError("GPUMedian16").
int GPUMedian16(const void* srcR, const void* srcG, const void* srcB, void* dstR, void* dstG, void* dstB,
                unsigned pitch, unsigned width, unsigned height);

template <class Trait>
class ImageFilterMedian : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
};

IImageFilter* MakeMedianFilter(lumoSurfaceFormat_t format);
