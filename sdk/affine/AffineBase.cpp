// AffineBase.cpp - creation, the destination's size rule, the pass-through and the transforms
#include "AffineBase.h"

#include <algorithm>

#include "AffineLaunchers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {
constexpr unsigned kKeepSize = 1 | 2 | 4;
constexpr unsigned kSwapSize = 8 | 16 | 32 | 64;
constexpr unsigned kMaxSide = 65535;

void Fail(const char* message, lumoStatus_t status) {
    trace.WriteMessage(message);
    LUMO_THROW(status);
}
}  // namespace

AffineBase::~AffineBase() { delete dst_; }

void AffineBase::Create(lumoSurfaceFormat_t /*format*/, unsigned char mask, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth > kMaxSide) Fail("MaxWidth exceeds max component width", LUMO_INVALID_SIZE);
    if (maxHeight > kMaxSide) Fail("MaxHeight exceeds max component height", LUMO_INVALID_SIZE);
    if (maxWidth != src->maxWidth) Fail("Input width does not match surface width", LUMO_INVALID_VALUE);
    if (maxHeight != src->maxHeight) Fail("Input height does not match surface height", LUMO_INVALID_VALUE);
    AttachSource(src);
    mask_ = mask != 0 ? mask : kKeepSize;
    BaseComponent::Create(&trace);
    *dst = dst_;
}

void AffineBase::BeforeAllocation() {
    const unsigned w = srcBuffer->maxWidth, h = srcBuffer->maxHeight;
    unsigned dw = w, dh = h;
    const bool keep = (mask_ & kKeepSize) != 0, swap = (mask_ & kSwapSize) != 0;
    if (keep && swap) {
        dw = dh = std::max(w, h);
    } else if (swap) {
        dw = h;
        dh = w;
    }
    dst_ = new lumoDeviceSurfaceBuffer_t(srcBuffer, dw, dh);
    RegisterSurface(dst_);
    // The image descriptor keeps the destination's own memory and maxima for the moment a
    // pass-through has pointed the destination at the source.
    image_ = std::make_unique<lumoDeviceSurfaceBuffer_t>(srcBuffer, dw, dh);
    image_->SetBuffer(dst_->GetBuffer());
}

void AffineBase::Transform(lumoAffineTransformations_t type, unsigned width, unsigned height) {
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    RequireSourceFormat(trace);
    if (width != srcBuffer->width) Fail("Input width does not match surface width", LUMO_INVALID_SIZE);
    if (height != srcBuffer->height) Fail("Input height does not match surface height", LUMO_INVALID_SIZE);
    const unsigned t = static_cast<unsigned>(type);
    if ((t & mask_) == 0) {
        if (t == 0 && (mask_ & LUMO_FLIP) != 0) {
            // The destination describes the source itself (caller memory and pitch included).
            *dst_ = *srcBuffer;
            return;
        }
        Fail("Mismatch transform mask and affine type", LUMO_INVALID_VALUE);
    }
    *dst_ = *image_;
    if (IsInverseSize(t))
        dst_->SetImageSize(height, width);
    else
        dst_->SetImageSize(width, height);
    const lumoSurfaceFormat_t f = srcBuffer->surfaceFmt;
    void* s1 = srcBuffer->GetChannelR();
    void* s2 = srcBuffer->GetChannelG();
    void* s3 = srcBuffer->GetChannelB();
    void* d1 = dst_->GetChannelR();
    void* d2 = dst_->GetChannelG();
    void* d3 = dst_->GetChannelB();
    if (t == LUMO_FLIP || t == LUMO_FLOP)
        GPUMirror(f, type, s1, s2, s3, srcBuffer->pitch, d1, d2, d3, dst_->pitch, width, height);
    else
        GPURotate(f, type, s1, s2, s3, srcBuffer->pitch, d1, d2, d3, dst_->pitch, width, height);
}
