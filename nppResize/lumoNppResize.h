// lumoNppResize.h - square-pixel resize of RGB8 and three 16-bit planes: the factor is searched
// so that NPP's destination rectangle has the requested width (and height)
#pragma once

#include "core/Component.h"
#include "lumo/lumoNpp.h"

class INppResize : public virtual IAttachable {
public:
    ~INppResize() override = default;
    virtual void Create(unsigned /*maxWidth*/, unsigned /*maxHeight*/, lumoDeviceSurfaceBuffer_t* /*src*/,
                        lumoDeviceSurfaceBuffer_t** /*dst*/) {}
    virtual unsigned Transform(lumoNPPImageInterpolation_t /*interpolation*/, unsigned /*width*/, unsigned /*height*/,
                               unsigned /*resizedWidth*/, unsigned /*resizedHeight*/, double /*shiftX*/,
                               double /*shiftY*/) {
        return 0;
    }
};

class lumoNppResize : public virtual INppResize, public AttachableComponent {
public:
    // Steps of 0.5 in the factor's denominator before a search gives up.
    static constexpr int kMaxSearchSteps = 64;

    lumoNppResize() = default;
    ~lumoNppResize() override;

    void GetAllocatedGpuMemorySize(unsigned long* size) override;
    void Create(unsigned maxDstWidth, unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* src,
                lumoDeviceSurfaceBuffer_t** dst) override;
    // resizedHeight 0 keeps the aspect ratio; returns the destination height.
    unsigned Transform(lumoNPPImageInterpolation_t interpolation, unsigned width, unsigned height,
                       unsigned resizedWidth, unsigned resizedHeight, double shiftX, double shiftY) override;
    using BaseComponent::Create;

private:
    void BeforeAllocation() override;

    lumoDeviceSurfaceBuffer_t* dstBuffer_ = nullptr;
};
