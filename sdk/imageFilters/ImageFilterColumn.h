// ImageFilterColumn.h - repair of one sensor column of a 12-bit raw image in place (filter type
// 35): the column takes the samples two columns to its left; the destination is the source
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Strides in samples. Ends with LogCudaError("GPUColumnFilter").
int GPUColumnFilter(const void* src, unsigned srcStride, void* dst, unsigned dstStride, unsigned width, unsigned height,
                    int columnOffset);

class ImageFilterColumn : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    int columnOffset = 0;
};

IImageFilter* MakeColumnFilter(lumoSurfaceFormat_t format);
