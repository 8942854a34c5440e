// ImageFilterBase.cpp - the shared part of every image filter: limits, destination surface,
// allocation of its memory, and the checks at the start of each Transform
#include "ImageFilterBase.h"

#include "core/Checks.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

ImageFilterBase::~ImageFilterBase() { delete dstBuffer; }

void ImageFilterBase::Create(lumoSurfaceFormat_t /*srcFormat*/, lumoImageFilterType_t type,
                             lumoSurfaceFormat_t dstFormat, unsigned maxWidth, unsigned maxHeight, unsigned dstWidth,
                             unsigned dstHeight, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // A component exists only once: a second Create would replace a live destination.
    if (dstBuffer != nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxFilterWidth);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxFilterHeight);
    if (src->maxWidth > maxWidth) {
        trace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (src->maxHeight > maxHeight) {
        trace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    AttachSource(src);
    filterType = type;
    initialized = false;
    dstBuffer = new lumoDeviceSurfaceBuffer_t(dstWidth, dstHeight, dstFormat);
    *dst = dstBuffer;
    BaseComponent::Create(&trace);
}

void ImageFilterBase::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, lumoSurfaceFormat_t dstFormat,
                             unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                             lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    Create(srcFormat, type, dstFormat, maxWidth, maxHeight, src->maxWidth, src->maxHeight, src, dst);
}

void ImageFilterBase::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, unsigned maxWidth,
                             unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    Create(srcFormat, type, src->surfaceFmt, maxWidth, maxHeight, src->maxWidth, src->maxHeight, src, dst);
}

void ImageFilterBase::BeforeAllocation() {
    if (filterType == LUMO_COLUMN_FILTER) return;
    RegisterSurface(dstBuffer);
}

void ImageFilterBase::ChangeSrcBuffer(unsigned width, unsigned height, lumoDeviceSurfaceBuffer_t* buffer) {
    if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckInputWidth(width, madeMaxWidth);
    CheckInputHeight(height, madeMaxHeight);
    AttachableComponent::ChangeSrcBuffer(buffer, trace);
}

void ImageFilterBase::CheckTransformSize(unsigned width, unsigned height) {
    if (srcBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    RequireSourceFormat(trace);
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
}

void ImageFilterBase::RequireInitialized(const char* message) const {
    if (initialized) return;
    trace.WriteMessage(message);
    LUMO_THROW(LUMO_INVALID_VALUE);
}

void ImageFilterBase::FollowSourceSize() { dstBuffer->SetImageSize(srcBuffer->width, srcBuffer->height); }
