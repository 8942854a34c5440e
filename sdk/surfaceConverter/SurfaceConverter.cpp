// SurfaceConverter.cpp - creation checks, destination formats and the work of each converter kind
#include "surfaceConverter/SurfaceConverter.h"

#include <cstring>

#include "core/Checks.h"
#include "core/MemSpace.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "surfaceConverter/SurfaceConverterLaunchers.h"

namespace {

constexpr unsigned kMaxComponentSize = 65535;

void RequireStatic(const void* parameters) {
    if (parameters == nullptr) {
        trace.WriteMessage("Static Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
}

// Copies the source's current image (one 16-bit plane) into one plane of the destination and
// waits for the stream.
void CopyPlane(void* dst, unsigned dstPitch, const void* src, unsigned srcPitch, unsigned width, unsigned height) {
    if (width == 0 || height == 0) return;
    Copy2DAsync(static_cast<unsigned char*>(dst), dstPitch, static_cast<const unsigned char*>(src), srcPitch,
                static_cast<unsigned long>(width) * 2, height, cudaMemcpyDeviceToDevice);
    DefaultStreamSynchronize();
}

// The class of a target bit depth: one value per destination format the target selects.
bool ValidTarget(unsigned targetBits) { return targetBits >= 1 && targetBits <= 16; }

// The format of one channel of a colour source: a missing source or one of 9, 10, 13 or 14 bits is refused (the
// format traced); RGB8 gives I8, planar RGB12 gives I12, the others I16.
lumoSurfaceFormat_t OneChannelFormat(const lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const unsigned bits = GetBitsPerChannelFromSurface(src->surfaceFmt);
    if ((bits >= 9 && bits <= 10) || (bits >= 13 && bits <= 14)) {
        trace.Write("Unsupported surface format", src->surfaceFmt);
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    return src->surfaceFmt == LUMO_RGB8 ? LUMO_I8 : src->surfaceFmt == LUMO_RGB12_PLANAR ? LUMO_I12 : LUMO_I16;
}

}  // namespace

// ---- base ----

SurfaceConverterBase::~SurfaceConverterBase() { delete dstBuffer; }

void SurfaceConverterBase::Create(lumoSurfaceConverter_t k, void*, unsigned maxWidth, unsigned maxHeight,
                                  lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CreateCommon(src->surfaceFmt, k, maxWidth, maxHeight, src, dst);
}

void SurfaceConverterBase::CreateCommon(lumoSurfaceFormat_t dstFormat, lumoSurfaceConverter_t k, unsigned maxWidth,
                                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                        lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxComponentSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxComponentSize);
    if (maxWidth != src->maxWidth) {
        trace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (maxHeight != src->maxHeight) {
        trace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    AttachSource(src);
    kind = k;
    dstBuffer = new lumoDeviceSurfaceBuffer_t(src->maxWidth, src->maxHeight, dstFormat);
    BaseComponent::Create(&trace);
}

void SurfaceConverterBase::BeforeAllocation() {
    if (kind != LUMO_SELECT_CHANNEL) RegisterSurface(dstBuffer);
}

void SurfaceConverterBase::ChangeSrcBuffer(unsigned width, unsigned height, lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckInputWidth(width, src->maxWidth);
    CheckInputHeight(height, src->maxHeight);
    AttachableComponent::ChangeSrcBuffer(src, trace);
}

void SurfaceConverterBase::BeginTransform(unsigned width, unsigned height) {
    trace.Write("source buffer", srcBuffer);
    RequireSourceFormat(trace);
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    dstBuffer->SetImageSize(srcBuffer->width, srcBuffer->height);
}

// ---- kind 0: bit depth ----

lumoSurfaceFormat_t lumoBitDepthConverter::DestinationFormat(unsigned t, lumoSurfaceFormat_t source) {
    if (GetNumberOfChannelsFromSurface(source) == 1) {
        if (t <= 8) return LUMO_I8;
        if (t <= 10) return LUMO_I10;
        if (t <= 12) return LUMO_I12;
        if (t <= 14) return LUMO_I14;
        if (t <= 16) return LUMO_I16;
        return LUMO_I8;
    }
    if (t <= 8) return LUMO_RGB8;
    if (t <= 12) return LUMO_RGB12_PLANAR;
    if (t <= 16) return LUMO_RGB16_PLANAR;
    return LUMO_I8;
}

void lumoBitDepthConverter::Create(lumoSurfaceConverter_t k, void* staticParameters, unsigned maxWidth,
                                   unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                   lumoDeviceSurfaceBuffer_t** dst) {
    const auto* p = static_cast<const lumoBitDepthConverter_t*>(staticParameters);
    trace.Write(p);
    RequireStatic(p);
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (!ValidTarget(p->targetBitsPerChannel)) {
        trace.Write("target bits per channel", p->targetBitsPerChannel);
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    sourceBits = p->isOverrideSourceBitsPerChannel ? p->overrideSourceBitsPerChannel
                                                   : GetBitsPerChannelFromSurface(src->surfaceFmt);
    targetBits = p->targetBitsPerChannel;
    CreateCommon(DestinationFormat(targetBits, src->surfaceFmt), k, maxWidth, maxHeight, src, dst);
}

void lumoBitDepthConverter::Transform(void* parameters, unsigned width, unsigned height) {
    BeginTransform(width, height);
    unsigned source = sourceBits, target = targetBits;
    if (parameters != nullptr) {
        const auto* p = static_cast<const lumoBitDepthConverter_t*>(parameters);
        trace.Write(p);
        if (p->isOverrideSourceBitsPerChannel) source = p->overrideSourceBitsPerChannel;
        target = p->targetBitsPerChannel;
        // The destination format is fixed: a target of another class is refused.
        if (!ValidTarget(target) || DestinationFormat(target, srcBuffer->surfaceFmt) != dstBuffer->surfaceFmt) {
            trace.Write("target bits per channel", target);
            LUMO_THROW(LUMO_INVALID_VALUE);
        }
    }
    const BitDepthPath path = GetBitDepthPath(srcBuffer->surfaceFmt, dstBuffer->surfaceFmt);
    const bool down = IsDownShiftPath(path) || (path == BitDepthPath::Plane16 && target <= source);
    if ((down ? source < target : target < source) || source > 16) {
        trace.Write("source bits per channel", source);
        trace.Write("target bits per channel", target);
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    sourceBits = source;
    targetBits = target;
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    GPUBitDepthConverter(s.surfaceFmt, d.surfaceFmt, sourceBits, targetBits, s.r, s.g, s.b, s.pitch, d.r, d.g, d.b,
                         d.pitch, s.width, s.height);
}

// ---- kind 1: select channel ----

void lumoSelectChannel::Create(lumoSurfaceConverter_t k, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                               lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    const auto* p = static_cast<const lumoSelectChannel_t*>(staticParameters);
    trace.Write(p);
    RequireStatic(p);
    const lumoSurfaceFormat_t format = OneChannelFormat(src);
    if (static_cast<unsigned>(p->selectedChannel) > 2) {
        trace.Write("Selected channel", static_cast<int>(p->selectedChannel));
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    channel = p->selectedChannel;
    CreateCommon(format, k, maxWidth, maxHeight, src, dst);
}

void lumoSelectChannel::BeforeAllocation() {
    if (srcBuffer->surfaceFmt == LUMO_RGB8) RegisterSurface(dstBuffer);
}

void lumoSelectChannel::Transform(void*, unsigned width, unsigned height) {
    trace.Write("source buffer", srcBuffer);
    RequireSourceFormat(trace);
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    const unsigned c = static_cast<unsigned>(channel);
    if (IsPlanarSurface(srcBuffer->surfaceFmt)) {
        // A view of the selected plane, re-pointed at every call.
        const uint64_t plane = static_cast<uint64_t>(srcBuffer->maxHeight) * srcBuffer->maxPitch;
        dstBuffer->Replace(srcBuffer, dstBuffer->surfaceFmt, static_cast<unsigned>(plane * c));
        return;
    }
    dstBuffer->SetImageSize(srcBuffer->width, srcBuffer->height);
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    GPUSelectChannel8(s.surfaceFmt, c, s.r, s.pitch, d.r, d.pitch, s.width, s.height);
}

// ---- kind 2: RGB to gray ----

void lumoRgbToGray::Create(lumoSurfaceConverter_t k, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                           lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    const auto* p = static_cast<const lumoRgbToGrayscale_t*>(staticParameters);
    trace.Write(p);
    RequireStatic(p);
    const lumoSurfaceFormat_t format = OneChannelFormat(src);
    CreateCommon(format, k, maxWidth, maxHeight, src, dst);
    coefficients[0] = p->R;
    coefficients[1] = p->G;
    coefficients[2] = p->B;
}

void lumoRgbToGray::Transform(void*, unsigned width, unsigned height) {
    BeginTransform(width, height);
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    GPURgbToGray(s.surfaceFmt, coefficients, s.r, s.g, s.b, s.pitch, d.r, d.pitch, s.width, s.height);
}

// ---- kind 3: gray to gray RGB ----

void GrayToGrayRgb::Create(lumoSurfaceConverter_t k, void*, unsigned maxWidth, unsigned maxHeight,
                           lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const lumoSurfaceFormat_t format = src->surfaceFmt == LUMO_I8    ? LUMO_RGB8
                                       : src->surfaceFmt == LUMO_I12 ? LUMO_RGB12_PLANAR
                                                                     : LUMO_RGB16_PLANAR;
    CreateCommon(format, k, maxWidth, maxHeight, src, dst);
}

void GrayToGrayRgb::Transform(void*, unsigned width, unsigned height) {
    BeginTransform(width, height);
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    if (s.surfaceFmt == LUMO_I8) {
        GPUGrayToGrayRgb(s.surfaceFmt, s.r, s.pitch, d.r, d.pitch, s.width, s.height);
        return;
    }
    CopyPlane(d.r, d.pitch, s.r, s.pitch, s.width, s.height);
    CopyPlane(d.g, d.pitch, s.r, s.pitch, s.width, s.height);
    CopyPlane(d.b, d.pitch, s.r, s.pitch, s.width, s.height);
}

// ---- kind 4: Bayer to RGB ----

void BayerToRgb::Create(lumoSurfaceConverter_t k, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    RequireStatic(staticParameters);
    uint32_t value = 0;
    std::memcpy(&value, staticParameters, sizeof(value));
    if (value == 0 || value > 4) {
        trace.WriteMessage("Wrong bayer pattern");
        LUMO_THROW(LUMO_INVALID_FORMAT);
    }
    pattern = value;
    CreateCommon(LUMO_RGB8, k, maxWidth, maxHeight, src, dst);
}

void BayerToRgb::Transform(void*, unsigned width, unsigned height) {
    BeginTransform(width, height);
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    GPUBayerToRgb(s.surfaceFmt, pattern, s.r, s.pitch, d.r, d.pitch, s.width, s.height);
}

// ---- kind 5: gray into one channel ----

void GrayToRgb::Create(lumoSurfaceConverter_t k, void*, unsigned maxWidth, unsigned maxHeight,
                       lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const lumoSurfaceFormat_t format = src->surfaceFmt == LUMO_I8    ? LUMO_RGB8
                                       : src->surfaceFmt == LUMO_I12 ? LUMO_RGB12_PLANAR
                                                                     : LUMO_RGB16_PLANAR;
    CreateCommon(format, k, maxWidth, maxHeight, src, dst);
}

void GrayToRgb::Transform(void* parameters, unsigned width, unsigned height) {
    const auto* p = static_cast<const lumoSelectChannel_t*>(parameters);
    trace.Write(p);
    if (p == nullptr) {
        trace.WriteMessage("Static Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    BeginTransform(width, height);
    const unsigned c = static_cast<unsigned>(p->selectedChannel);
    const ImageInfo s = srcBuffer->GetImageInfo();
    const ImageInfo d = dstBuffer->GetImageInfo();
    if (s.surfaceFmt == LUMO_I8) {
        GPUGrayToRgb(s.surfaceFmt, c, s.r, s.pitch, d.r, d.pitch, s.width, s.height);
        return;
    }
    if (c > 2) {
        trace.Write("Selected channel", static_cast<int>(c));
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    void* plane = c == 0 ? d.r : c == 1 ? d.g : d.b;
    CopyPlane(plane, d.pitch, s.r, s.pitch, s.width, s.height);
}

// ---- kinds ----

bool SurfaceConverterAcceptsSource(lumoSurfaceConverter_t kind, lumoSurfaceFormat_t f) {
    switch (kind) {
        case LUMO_BIT_DEPTH_CONVERTER:
            return (f >= LUMO_I8 && f <= LUMO_RGB8) || f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR;
        case LUMO_SELECT_CHANNEL:
        case LUMO_RGB_TO_GRAY:
            return f == LUMO_RGB8 || f == LUMO_RGB12_PLANAR || f == LUMO_RGB16_PLANAR;
        case LUMO_GRAY_TO_GRAY_RGB:
        case LUMO_GRAY_TO_RGB:
            return f == LUMO_I8 || f == LUMO_I12 || f == LUMO_I16;
        case LUMO_BAYER_TO_RGB:
            return f == LUMO_I8;
        default:
            return false;
    }
}

ISurfaceConverter* NewSurfaceConverter(lumoSurfaceConverter_t kind) {
    switch (kind) {
        case LUMO_BIT_DEPTH_CONVERTER:
            return new lumoBitDepthConverter();
        case LUMO_SELECT_CHANNEL:
            return new lumoSelectChannel();
        case LUMO_RGB_TO_GRAY:
            return new lumoRgbToGray();
        case LUMO_GRAY_TO_GRAY_RGB:
            return new GrayToGrayRgb();
        case LUMO_BAYER_TO_RGB:
            return new BayerToRgb();
        case LUMO_GRAY_TO_RGB:
            return new GrayToRgb();
        default:
            return nullptr;
    }
}
