// ImageFilterGaussianSharpen.h - 3 x 3 Gaussian sharpen (type 1) and blur (type 43) with
// coefficients computed on the host from the sigma of each Transform
#pragma once

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Launchers: coefficients (centre, edge, corner); pitches in bytes. The 8-bit one serves gray and
// three-channel interleaved 8-bit formats, the 16-bit one I12, I16 and the planar 13 and 14.
int GPUSharpenImage8(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                     unsigned width, unsigned height, unsigned multiprocessorCount, float3 coefficients);
int GPUSharpenImage16(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                      unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                      unsigned height, unsigned multiprocessorCount, float3 coefficients);

// Source formats the filter works on: I8, I12, I16, three-channel 8-bit, planar 12/16-bit RGB.
bool IsGaussianSourceFormat(lumoSurfaceFormat_t format);

class ImageFilterGaussianSharpen : public ImageFilterBase {
public:
    explicit ImageFilterGaussianSharpen(bool sharpen) : sharpen(sharpen) {}

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    void FilterCoeffsGenerator(double radius, double sigma);
    int GetOptimalKernelWidth1D(double radius, double sigma) const;
    float Centre() const { return centre; }
    float Edge() const { return edge; }
    float Corner() const { return corner; }

private:
    bool sharpen;
    float centre = 1.0f;
    float edge = 0.0f;
    float corner = 0.0f;
    unsigned multiprocessorCount = 1;
};

IImageFilter* MakeGaussianFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);
