// ImageFilterBase.h - what every image filter shares: the filter interface, the base class
// that holds the destination surface, and the checks of Create and Transform
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"

class BaseTrace;

// Largest source a filter accepts, in each direction.
constexpr unsigned kMaxFilterWidth = 65535;
constexpr unsigned kMaxFilterHeight = 65535;

// The operations the exported functions call on a filter.
class IImageFilter : public virtual IAttachable {
public:
    // Called once by the factory on a new filter, with the source buffer's format.
    virtual void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                        unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                        lumoDeviceSurfaceBuffer_t** dstBuffer) = 0;
    // Runs the filter on the source's current image; `parameters` null keeps the last record.
    virtual void Transform(void* parameters, unsigned width, unsigned height) = 0;
};

// Base of every concrete filter: the type it was made for, its destination surface (one part
// of the component's single device allocation) and whether parameters have been loaded.
class ImageFilterBase : public AttachableComponent, public virtual IImageFilter {
public:
    ImageFilterBase() = default;
    ~ImageFilterBase() override;

    using AttachableComponent::ChangeSrcBuffer;
    // Another source whose maxima are `width` x `height`, both checked against the maxima the
    // filter was made for.
    virtual void ChangeSrcBuffer(unsigned width, unsigned height, lumoDeviceSurfaceBuffer_t* buffer);

    // Registers the destination surface (the column filter registers nothing here).
    void BeforeAllocation() override;

    lumoImageFilterType_t GetFilterType() const { return filterType; }
    bool IsInitialized() const { return initialized; }

protected:
    // The full form: checks the limits, keeps the source, makes the destination descriptor of
    // `dstFormat` at dstWidth x dstHeight, hands it out and makes the single allocation.
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, lumoSurfaceFormat_t dstFormat,
                unsigned maxWidth, unsigned maxHeight, unsigned dstWidth, unsigned dstHeight,
                lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
    // Destination of `dstFormat` at the source's maximum size.
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, lumoSurfaceFormat_t dstFormat,
                unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer);
    // Destination of the source's format and maximum size.
    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);

    // First step of every Transform: traces the source under "source buffer", refuses a source
    // no longer in the format the filter was made for (LUMO_UNSUPPORTED_SURFACE) and checks that
    // width x height is its current size (LUMO_INVALID_SIZE with the usual messages).
    void CheckTransformSize(unsigned width, unsigned height);
    // Without loaded parameters: traces `message` and fails with LUMO_INVALID_VALUE.
    void RequireInitialized(const char* message) const;
    // The destination takes the source's current size.
    void FollowSourceSize();

    lumoImageFilterType_t filterType = static_cast<lumoImageFilterType_t>(0);
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
    bool initialized = false;
};
