// HdrBuilder.h - the HDR builder: two exposures of an I12 source stored, the third merged with
// them into an I16 image through two tables
#pragma once

#include <memory>

#include "core/Component.h"
#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoConversion.h"

class Gray3x12 : public AttachableComponent {
public:
    ~Gray3x12() override;
    using AttachableComponent::ChangeSrcBuffer;
    using BaseComponent::Create;
    void BeforeAllocation() override;

    // The source (I12, maxima within maxWidth x maxHeight) is attached; every buffer takes the
    // source's maxima. Hands out the I16 output.
    void Create(void* staticParameters, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                lumoDeviceSurfaceBuffer_t** dst);
    // Stores the source's image as `exposure`: over a stored image of the same exposure, else
    // into the free slot; both slots taken by other exposures: LUMO_INVALID_VALUE.
    void Fill(lumoHDRImageExposure_t exposure);
    // Merges the two stored images and the source's (as `exposure`) into the output.
    void FillAndTransform(lumoHDRImageExposure_t exposure, const lumoHdrGray_3x12_t* parameters, unsigned width,
                          unsigned height);
    // 1, 2, 4 for x1, x4, x16; 0 for other values.
    unsigned GetExposureCode(lumoHDRImageExposure_t exposure) const;

    lumoDeviceSurfaceBuffer_t* Destination() const { return output.get(); }
    unsigned Mask() const { return mask; }

private:
    struct Stored {
        std::unique_ptr<lumoDeviceSurfaceBuffer_t> image;
        lumoHDRImageExposure_t exposure = LUMO_EXPOSURE_X1;
        bool filled = false;
        unsigned width = 0, height = 0, pitch = 0;
    };
    void Store(Stored& slot, lumoHDRImageExposure_t exposure);

    Stored a;
    Stored b;
    unsigned mask = 0;
    DeviceMem<unsigned short> lut12;
    DeviceMem<unsigned short> lut14;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> output;
};

// The merge launch; ends with its launch check ("Gray3x12").
void GPUGray3x12(const void* x1, const void* x4, const void* x16, int pitch, void* output, int outputPitch, int width,
                 int height, const unsigned short* lut12, const unsigned short* lut14);
