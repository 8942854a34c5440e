// ImageFilterMad.h - the SAM filters (types 31 and 32): dark-frame subtraction and per-pixel
// gain of gray and raw Bayer images, with the matrices kept in the filter's device memory
#pragma once

#include "ImageFilterBase.h"
#include "core/MemSpace.h"
#include "lumo/lumoImageFilters.h"

// Launchers; pitches in bytes, matrices as device addresses or null. GPUMad takes an 8-bit
// black shift: rows of the source pitch for I8, of half the source pitch for 10 to 16 bits.
// GPUMad16 takes a 16-bit black shift in rows of `blackShiftPitch` bytes.
void GPUMad(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
            unsigned width, unsigned height, const unsigned char* blackShift, const float* correction);
void GPUMad16(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
              unsigned width, unsigned height, const unsigned short* blackShift, unsigned blackShiftPitch,
              const float* correction);

template <class Trait>
class ImageFilterMad : public ImageFilterBase {
public:
    ImageFilterMad() = default;
    ~ImageFilterMad() override = default;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    void ReConfigureParameters(const lumoSam_t* record);
    void ReConfigureParameters(const lumoSam16_t* record);

private:
    template <class Record>
    void Load(const Record& record, uint64_t blackShiftBytes);

    DeviceMem<unsigned char> blackShiftBuffer;
    bool blackShiftLoaded = false;
    DeviceMem<float> correctionBuffer;
    bool correctionLoaded = false;
};

// The SAM filter of a source format for type 31 (I8 to I16) or 32 (I10 to I16), or null.
IImageFilter* MakeMadFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);
