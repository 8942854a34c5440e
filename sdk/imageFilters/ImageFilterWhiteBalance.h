// ImageFilterWhiteBalance.h - white balance of a raw Bayer mosaic (filter type 34): per-site
// gains kept on the host and handed to the kernel as arguments
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// The launcher: pitches in bytes; a pattern outside 1..4 fails with LUMO_INVALID_VALUE before
// any launch; ends with LogCudaError("GPUWhiteBalance").
template <class Trait>
void GPUWhiteBalance(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                     const lumoWhiteBalance_t* whiteBalance);

template <class Trait>
class ImageFilterWhiteBalance : public ImageFilterBase {
public:
    ImageFilterWhiteBalance() = default;
    ~ImageFilterWhiteBalance() override = default;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    void Load(const lumoWhiteBalance_t* record);

    lumoWhiteBalance_t whiteBalance{};
};

// The white-balance filter of a source format (I8, I12, I16), or null.
IImageFilter* MakeWhiteBalanceFilter(lumoSurfaceFormat_t format);
