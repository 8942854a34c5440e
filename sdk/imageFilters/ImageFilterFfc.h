// ImageFilterFfc.h - flat-field correction (filter type 44): every sample times a gain
// interpolated bilinearly from a grid of 16-bit nodes (one every 4 pixels) over a divider
#pragma once

#include <vector>

#include "ImageFilterBase.h"
#include "lumo/lumoImageFilters.h"

// Pitches in bytes, `grid` a device address; I12 and I16 only. `nodeGains`: null, or (the CPU
// form) every node's gain node / divider already divided, laid out as the grid's samples.
// Ends with LogCudaError("GPUFfc").
void GPUFfc(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
            unsigned width, unsigned height, const void* grid, unsigned gridPitch, unsigned short divider,
            const float* nodeGains = nullptr);

class ImageFilterFfc : public ImageFilterBase {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;
    // Loads a record; null keeps the last one. A divider of 0 (infinite gains) is refused with
    // LUMO_INVALID_VALUE and nothing is stored.
    void Reinit(void* record);

    // Bytes of a grid row and the grid for an image of width x height.
    static unsigned GridPitch(unsigned width);
    static uint64_t GridBytes(unsigned width, unsigned height);

private:
    unsigned short divider = 0;
    DeviceMem<unsigned char> gridBuffer;
    // The CPU form divides every node once when the grid or the divider changes, not in every
    // frame: the gains of the whole grid buffer, sample for sample.
    std::vector<float> nodeGains;
    std::vector<uint16_t> gridHost;  // what the grid buffer holds, for the gains
    bool nodeGainsValid = false;
};

IImageFilter* MakeFfcFilter(lumoSurfaceFormat_t format);
