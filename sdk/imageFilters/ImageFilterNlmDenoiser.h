// ImageFilterNlmDenoiser.h - non-local-means denoiser of 16-bit planes (filter type 46): a work
// plane of window means, then the search-window mean weighted by the closeness of those means
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Runs both kernels per plane (R, G, B for format 14; the one plane of I16); pitches in bytes.
// Any other format launches nothing. Ends with LogCudaError("GPUNlmDenoiser16").
int GPUNlmDenoiser16(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                     unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                     unsigned dstPitch, int width, int height, int blurRadius, int searchRadius,
                     float filterCoefficient, unsigned short* work);

class ImageFilterNlmDenoiser : public ImageFilterBase {
public:
    ImageFilterNlmDenoiser() = default;
    ~ImageFilterNlmDenoiser() override = default;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // Loads a record; null keeps the last one. A blur radius or filter coefficient of 0 (a
    // division by zero) is refused with LUMO_INVALID_VALUE and not stored.
    void Reinit(void* record);

private:
    unsigned short blurRadius = 0;
    unsigned short searchRadius = 0;
    unsigned filterCoefficient = 0;
    DeviceMem<unsigned short> workPlane;
};

// The NLM filter of a source format (I16, planar 16-bit RGB), or null.
IImageFilter* MakeNlmDenoiserFilter(lumoSurfaceFormat_t format);
