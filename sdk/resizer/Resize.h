// Resize.h - the Lanczos resizer component: keep-aspect, stretch and centred transforms of its
// source into a destination of its own (or an alias of the source for the unchanged size)
#pragma once

#include <memory>

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoConversion.h"
#include "resizer/GpuResize.h"

class BaseTrace;

class IResize : public virtual IAttachable {
public:
    virtual void Create(lumoSurfaceFormat_t format, unsigned maxSrcWidth, unsigned maxSrcHeight, unsigned maxDstWidth,
                        unsigned maxDstHeight, double maxScaleFactor, float shiftX, float shiftY,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) = 0;
    // Keep aspect (resizedHeight 0) or stretch; returns the resized height.
    virtual unsigned Transform(lumoResizeType_t type, unsigned width, unsigned height, unsigned resizedWidth,
                               unsigned resizedHeight) = 0;
    // Into resizedWidth x resizedHeight, aspect kept, centred on a border of `colour`.
    virtual void Transform(lumoResizeType_t type, unsigned width, unsigned height, lumoRgb_t colour,
                           unsigned resizedWidth, unsigned resizedHeight) = 0;
};

class Resize : public AttachableComponent, public virtual IResize {
public:
    Resize() = default;
    ~Resize() override;

    // The component allocation plus the engine's.
    void GetAllocatedGpuMemorySize(unsigned long* size) override;
    using BaseComponent::Create;
    void BeforeAllocation() override;
    void AfterAllocation() override;
    using AttachableComponent::ChangeSrcBuffer;

    // Maxima equal to the source's (else LUMO_INVALID_SIZE); the engine and its allocation,
    // then the destination (*dst), the component allocation.
    void Create(lumoSurfaceFormat_t format, unsigned maxSrcWidth, unsigned maxSrcHeight, unsigned maxDstWidth,
                unsigned maxDstHeight, double maxScaleFactor, float shiftX, float shiftY,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    unsigned Transform(lumoResizeType_t type, unsigned width, unsigned height, unsigned resizedWidth,
                       unsigned resizedHeight) override;
    void Transform(lumoResizeType_t type, unsigned width, unsigned height, lumoRgb_t colour, unsigned resizedWidth,
                   unsigned resizedHeight) override;

    lumoDeviceSurfaceBuffer_t* Destination() const { return dstBuffer.get(); }
    GpuResize* Engine() const { return engine.get(); }
    // Whether the destination shows the source's memory (after a transform to the same size).
    bool Aliased() const { return aliased; }

    // The smallest output side the component makes.
    static constexpr unsigned kMinimumSize = 32;

private:
    void CheckCommon(lumoResizeType_t type, unsigned width, unsigned height);
    void AliasSource();
    // Gives the destination its own memory back, with the current size width x height.
    void OwnMemory(unsigned width, unsigned height);
    void CheckScale(double scaleX, double scaleY) const;

    lumoSurfaceFormat_t format = LUMO_I8;
    double maxScaleFactor = 0.0;
    std::unique_ptr<GpuResize> engine;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> dstBuffer;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> spareBuffer;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> intermediate;
    DeviceMem<unsigned char> destinationMemory;
    bool aliased = false;
};
