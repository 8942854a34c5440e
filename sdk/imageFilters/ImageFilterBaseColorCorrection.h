// ImageFilterBaseColorCorrection.h - the colour matrix (filter type 33): 3 x 4 matrix and white
// levels in the filter's device memory, applied to gray, RGB8 and planar RGB surfaces
#pragma once

#include "ImageFilterBase.h"
#include "core/MemSpace.h"
#include "lumo/lumoImageFilters.h"

// The launcher: planes as device pointers (G and B only for the planar formats), pitches in
// bytes, matrix (12 floats) and white levels (3 ints) as device pointers. Returns 0; failures
// are raised. Ends with LogCudaError("GPUColorCorrection").
template <class Trait>
int GPUColorCorrection(const void* srcR, const void* srcG, const void* srcB, unsigned srcPitch, void* dstR, void* dstG,
                       void* dstB, unsigned dstPitch, unsigned width, unsigned height, const float* matrix,
                       const int* whiteLevel);

template <class Trait>
class ImageFilterBaseColorCorrection : public ImageFilterBase {
public:
    ImageFilterBaseColorCorrection() = default;
    ~ImageFilterBaseColorCorrection() override = default;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    void Load(const lumoBaseColorCorrection_t* record);

    DeviceMem<float> matrixBuffer;
    DeviceMem<int> whiteLevelBuffer;
};

// The colour-matrix filter of a source format (I8, I12, I16, RGB8, planar 12 and 16), or null.
IImageFilter* MakeBaseColorCorrectionFilter(lumoSurfaceFormat_t format);
