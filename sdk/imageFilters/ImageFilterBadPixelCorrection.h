// ImageFilterBadPixelCorrection.h - bad-pixel correction of gray and Bayer raw images (filter
// type 41): a fixed tolerance table on the device and the source extended by its apron
#pragma once

#include "ImageFilterBase.h"
#include "core/MemSpace.h"
#include "lumo/lumoBase.h"

// Launchers: src is the apron plane (the image at (A, A)), pitches in bytes, width and height
// those of the image; each ends with LogCudaError and the kernel's name.
void GPUBadPixelCorrection5x5_8bits(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                                    unsigned height, lumoBayerPattern_t pattern, const float* table);
void GPUBadPixelCorrection5x5_Gray_16bits(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst,
                                          unsigned dstPitch, unsigned width, unsigned height, const float* table);
void GPUBadPixelCorrection5x5_Bayer_16bits(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst,
                                           unsigned dstPitch, unsigned width, unsigned height,
                                           lumoBayerPattern_t pattern, const float* table);
// The fused pass of the CPU device: reads the source itself (no apron copy), the same bytes.
void GPUBadPixelCorrectionFused(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst,
                                unsigned dstPitch, unsigned width, unsigned height, lumoBayerPattern_t pattern,
                                const float* table);

template <class Trait>
class ImageFilterBadPixelCorrection : public ImageFilterBase {
public:
    ImageFilterBadPixelCorrection() = default;
    ~ImageFilterBadPixelCorrection() override;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // Loads the pattern the parameters point to; null changes nothing.
    void TableReinit(void* parameters);

private:
    DeviceMem<float> coefficientTable;
    lumoDeviceSurfaceBuffer_t* apronBuffer = nullptr;
    lumoBayerPattern_t bayerPattern = LUMO_BAYER_NONE;
    HostMem<float> hostCoefficientTable;
    MemSpace<HostAllocator> hostMemory;
};

// The bad-pixel filter of a source format (I8 .. I16), or null.
IImageFilter* MakeBadPixelCorrectionFilter(lumoSurfaceFormat_t format);
