// SurfaceConverter.h - the surface converters: one device surface into another of a different
// bit depth, channel layout or kind (gray, RGB, Bayer mosaic); one class per converter kind
#pragma once

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoConversion.h"
#include "lumo/lumoSurfaceConverter.h"

class BaseTrace;

class ISurfaceConverter : public virtual IAttachable {
public:
    virtual void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) = 0;
    virtual void Transform(void* parameters, unsigned width, unsigned height) = 0;
    // The destination surface the converter owns.
    virtual lumoDeviceSurfaceBuffer_t* Destination() const = 0;
};

class SurfaceConverterBase : public AttachableComponent, public virtual ISurfaceConverter {
public:
    ~SurfaceConverterBase() override;
    using AttachableComponent::ChangeSrcBuffer;
    using BaseComponent::Create;
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    // Re-attaches after checking the sizes against the new source's maxima, which must be those
    // the converter was made for (AttachableComponent::ChangeSrcBuffer).
    void ChangeSrcBuffer(unsigned width, unsigned height, lumoDeviceSurfaceBuffer_t* src);
    void BeforeAllocation() override;

    lumoDeviceSurfaceBuffer_t* Destination() const override { return dstBuffer; }

protected:
    // The common part: size limits and the source's maxima, the destination descriptor of
    // `dstFormat`, the allocation. *dst is written by the caller of the converter only.
    void CreateCommon(lumoSurfaceFormat_t dstFormat, lumoSurfaceConverter_t kind, unsigned maxWidth, unsigned maxHeight,
                      lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst);
    // The source's format against the made one, then the size check against the source's current
    // size and the destination's new size.
    void BeginTransform(unsigned width, unsigned height);

    lumoSurfaceConverter_t kind = LUMO_BIT_DEPTH_CONVERTER;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
};

// Kind 0.
class lumoBitDepthConverter : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    // The destination format for a target bit depth (1..16) and the source's channel count.
    static lumoSurfaceFormat_t DestinationFormat(unsigned targetBits, lumoSurfaceFormat_t source);

private:
    unsigned sourceBits = 0;
    unsigned targetBits = 0;
};

// Kind 1.
class lumoSelectChannel : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    lumoChannelType_t channel = LUMO_CHANNEL_R;
};

// Kind 2.
class lumoRgbToGray : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override { SurfaceConverterBase::BeforeAllocation(); }

private:
    float coefficients[3] = {0.0f, 0.0f, 0.0f};
};

// Kind 3.
class GrayToGrayRgb : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override { SurfaceConverterBase::BeforeAllocation(); }
};

// Kind 4.
class BayerToRgb : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override { SurfaceConverterBase::BeforeAllocation(); }

private:
    unsigned pattern = 0;
};

// Kind 5.
class GrayToRgb : public SurfaceConverterBase {
public:
    void Create(lumoSurfaceConverter_t kind, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override { SurfaceConverterBase::BeforeAllocation(); }
};

// Whether a kind reads a source format (the exported Create refuses the others with 15).
bool SurfaceConverterAcceptsSource(lumoSurfaceConverter_t kind, lumoSurfaceFormat_t format);
// A new converter object of a kind (0..5); other kinds give null.
ISurfaceConverter* NewSurfaceConverter(lumoSurfaceConverter_t kind);
