// Crop.h - the crop component: a window of the source's current image into its destination;
// the whole image passes through without a copy
#pragma once

#include <memory>

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"

class lumoCrop : public AttachableComponent {
public:
    lumoCrop() = default;
    ~lumoCrop() override;

    virtual void Create(lumoSurfaceFormat_t format, unsigned maxSrcWidth, unsigned maxSrcHeight, unsigned maxDstWidth,
                        unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst);
    virtual void Transform(unsigned width, unsigned height, unsigned leftTopCoordsX, unsigned leftTopCoordsY,
                           unsigned croppedWidth, unsigned croppedHeight);
    using BaseComponent::Create;

private:
    void BeforeAllocation() override;

    lumoDeviceSurfaceBuffer_t* dst_ = nullptr;
    // The destination as it is over its own memory, restored after a pass-through.
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> own_;
};

// Copies croppedHeight rows of the window at (x, y) of the source into the destination, plane
// by plane for the planar formats; only the window's pixels are read and written. Formats
// other than I8 to I16, RGB8, 13 and 14: LUMO_INTERNAL_ERROR. Launch check "Crop".
lumoStatus_t GPUCrop(lumoSurfaceFormat_t format, const void* src1, const void* src2, const void* src3,
                     unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned leftTopCoordsX,
                     unsigned leftTopCoordsY, unsigned W, unsigned H, unsigned croppedWidth);
