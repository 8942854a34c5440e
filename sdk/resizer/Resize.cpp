// Resize.cpp - the resizer component: creation, size rules of the three transforms, aliasing
// and the centred transform's border
#include "resizer/Resize.h"

#include <algorithm>

#include "core/Checks.h"
#include "core/GpuMemory.h"
#include "core/SdkTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"

Resize::~Resize() = default;

void Resize::GetAllocatedGpuMemorySize(unsigned long* size) {
    BaseComponent::GetAllocatedGpuMemorySize(size);
    if (engine) *size += static_cast<unsigned long>(engine->RequestedGpuMemSpace());
}

void Resize::Create(lumoSurfaceFormat_t fmt, unsigned maxSrcWidth, unsigned maxSrcHeight, unsigned maxDstWidth,
                    unsigned maxDstHeight, double maxScale, float, float, lumoDeviceSurfaceBuffer_t* src,
                    lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckComponentMaxWidthAndSrcMaxWidth(maxSrcWidth, src->maxWidth);
    if (maxSrcHeight != src->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    format = fmt;
    maxScaleFactor = maxScale;
    engine.reset(new GpuResize(fmt, maxSrcWidth, maxSrcHeight, maxDstWidth, maxDstHeight, maxScale));
    engine->Create(maxScale);
    dstBuffer.reset(new lumoDeviceSurfaceBuffer_t(maxDstWidth, maxDstHeight, fmt));
    spareBuffer.reset(new lumoDeviceSurfaceBuffer_t(maxDstWidth, maxDstHeight, fmt));
    intermediate.reset(new lumoDeviceSurfaceBuffer_t(maxDstWidth, maxDstHeight, fmt));
    AttachSource(src);
    BaseComponent::Create(&trace);
    if (dst != nullptr) *dst = dstBuffer.get();
}

void Resize::BeforeAllocation() {
    Register(destinationMemory, dstBuffer->GetBufferSize());
    RegisterSurface(intermediate.get());
}

void Resize::AfterAllocation() {
    dstBuffer->SetBuffer(destinationMemory);
    spareBuffer->SetBuffer(destinationMemory);
}

void Resize::CheckCommon(lumoResizeType_t type, unsigned width, unsigned height) {
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    RequireSourceFormat(trace);
    if (type != LUMO_LANCZOS) {
        trace.WriteMessage("Unsupported algorithm");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    // A source that grew in place past the maxima the resizer was made for (a decoder's surface
    // holding a larger picture) is refused here, before the destination changes: neither the
    // filter passes nor an alias of the source serve a picture larger than those maxima.
    CheckSurfaceWidthCompareToMaxWidth(width, madeMaxWidth);
    CheckSurfaceHeightCompareToMaxHeight(height, madeMaxHeight);
}

void Resize::AliasSource() {
    *dstBuffer = *srcBuffer;
    aliased = true;
}

void Resize::OwnMemory(unsigned width, unsigned height) {
    *dstBuffer = *spareBuffer;
    dstBuffer->SetImageSize(width, height);
    aliased = false;
}

void Resize::CheckScale(double scaleX, double scaleY) const {
    if (maxScaleFactor < 1.0 / scaleX || maxScaleFactor < 1.0 / scaleY || !(maxScaleFactor > 0.0)) {
        trace.WriteMessage("Current scale factor exceeds max scale factor");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
}

unsigned Resize::Transform(lumoResizeType_t type, unsigned width, unsigned height, unsigned resizedWidth,
                           unsigned resizedHeight) {
    CheckCommon(type, width, height);
    CheckSurfaceWidthCompareToMaxWidth(resizedWidth, spareBuffer->maxWidth);
    CheckWidthLessComponentMin(resizedWidth, kMinimumSize);
    if (resizedWidth == width && (resizedHeight == 0 || resizedHeight == height)) {
        AliasSource();
        return height;
    }
    if (width == 0 || height == 0) LUMO_THROW(LUMO_INVALID_SIZE);
    if (resizedHeight == 0)
        resizedHeight = static_cast<unsigned>(height * (static_cast<double>(resizedWidth) / width) + 0.5);
    CheckSurfaceHeightCompareToMaxHeight(resizedHeight, spareBuffer->maxHeight);
    CheckHeightLessComponentMin(resizedHeight, kMinimumSize);
    OwnMemory(resizedWidth, resizedHeight);
    const double scaleX = static_cast<double>(resizedWidth) / width;
    const double scaleY = static_cast<double>(resizedHeight) / height;
    CheckScale(scaleX, scaleY);
    engine->Resize(srcBuffer->GetImageInfo(), dstBuffer->GetImageInfo(), scaleX, scaleY);
    return resizedHeight;
}

void Resize::Transform(lumoResizeType_t type, unsigned width, unsigned height, lumoRgb_t colour, unsigned W,
                       unsigned H) {
    CheckCommon(type, width, height);
    CheckSurfaceWidthCompareToMaxWidth(W, spareBuffer->maxWidth);
    CheckSurfaceHeightCompareToMaxHeight(H, spareBuffer->maxHeight);
    CheckWidthLessComponentMin(W, kMinimumSize);
    CheckHeightLessComponentMin(H, kMinimumSize);
    trace.WriteMessage("Resize Transform Center\n");
    if (W == width && H == height) {
        AliasSource();
        return;
    }
    OwnMemory(W, H);
    if (width == 0 || height == 0) LUMO_THROW(LUMO_INVALID_SIZE);
    const double rw = static_cast<double>(W) / width;
    const double rh = static_cast<double>(H) / height;
    const double u = std::min(rw, rh);
    CheckScale(u, u);
    const unsigned v = std::min(W, static_cast<unsigned>(width * u + 0.5));
    const unsigned s = std::min(H, static_cast<unsigned>(height * u + 0.5));
    const unsigned B = (W - v) / 2;
    const unsigned A = (H - s) / 2;

    // Every column and row the scaled image leaves uncovered takes the colour: strips of B + 1
    // columns reach the right edge also when W - v is odd; the image is written after the fill.
    const uint3 value = make_uint3(colour.R, colour.G, colour.B);
    const uint2 apron = make_uint2(W > v ? B + 1 : 0, H > s ? A + 1 : 0);
    const ImageInfo out = dstBuffer->GetImageInfo();
    if (apron.x != 0 || apron.y != 0) GpuApronMemset(out, value, apron);

    if (W > v) {
        ImageInfo scaled = intermediate->GetImageInfo();
        scaled.pitch = GetPitchFromSurface(format, v);
        scaled.width = v;
        scaled.height = s;
        engine->Resize(srcBuffer->GetImageInfo(), scaled, u, u);
        MemCopyWithOffset(scaled, out, make_uint2(B, A));
        return;
    }
    // Full width: straight into the destination from row A.
    ImageInfo band = out;
    const uint64_t skip = static_cast<uint64_t>(A) * out.pitch;
    band.r = static_cast<unsigned char*>(out.r) + skip;
    if (out.g != nullptr) band.g = static_cast<unsigned char*>(out.g) + skip;
    if (out.b != nullptr) band.b = static_cast<unsigned char*>(out.b) + skip;
    band.height = s;
    engine->Resize(srcBuffer->GetImageInfo(), band, u, u);
}
