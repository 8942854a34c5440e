// ImageFilterBinning.h - binning of 12/16-bit gray images (filter type 42): each square block of
// factor x factor samples becomes its sum, its saturated sum or its mean
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Pitches in bytes; I12 and I16 (any other format launches nothing), factors 2 to 4 (any other
// launches nothing). Ends with LogCudaError("GPUBinning").
int GPUBinning(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
               unsigned width, unsigned height, lumoBinningMode_t mode, uint2 factor);

template <class Trait>
class ImageFilterBinning : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // Checks a record's factors (equal, 2 to 4) before anything is stored: "Factors X and Y
    // mismatch", "Factor size more than 4" or "Factor size less than 2", LUMO_INVALID_SIZE.
    void CheckFactors(const lumoBinning_t* record) const;
    void SetFactor(const lumoBinning_t* record);
    void ReConfigureParameters(const lumoBinning_t* record);

private:
    lumoBinningMode_t mode = LUMO_BINNING_NONE;
    unsigned factorX = 0;
    unsigned factorY = 0;
};

IImageFilter* MakeBinningFilter(lumoSurfaceFormat_t format);
