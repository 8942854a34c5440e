// AffineExports.cpp - the exported lumoAffine family
#include "AffineBase.h"
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoGeometry.h"

struct lumoAffineHandleStruct : ComponentHandle<AffineBase> {};

namespace {
bool AffineServes(lumoSurfaceFormat_t f) {
    switch (static_cast<int>(f)) {
        case LUMO_I8:
        case LUMO_I12:
        case LUMO_I16:
        case LUMO_RGB8:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            return true;
        default:
            return false;
    }
}
}  // namespace

LUMO_API lumoStatus_t lumoAffineCreate(lumoAffineHandle_t* handle, unsigned affineTransforms, unsigned maxWidth,
                                       unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                       lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "Affine. Create", handle,
        [&](SdkTrace& t) {
            t.Write("affine transforms", affineTransforms);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoAffineHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            if (!AffineServes(srcBuffer->surfaceFmt)) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            h.component = new AffineBase();
            h.component->Create(srcBuffer->surfaceFmt, static_cast<unsigned char>(affineTransforms & 0xFFu), maxWidth,
                                maxHeight, srcBuffer, &made);
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoAffineHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoAffineTransform(lumoAffineHandle_t handle, lumoAffineTransformations_t affineType,
                                          unsigned width, unsigned height) {
    return frame::Work(
        trace, "Affine. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("affine type", affineType);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoAffineHandleStruct& h) { frame::Component(h).Transform(affineType, width, height); });
}

LUMO_API lumoStatus_t lumoAffineChangeSrcBuffer(lumoAffineHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Affine. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoAffineGetAllocatedGpuMemorySize(lumoAffineHandle_t handle, size_t* size) {
    unsigned long s = 0;
    const lumoStatus_t status = frame::GetSize(handle, size == nullptr ? nullptr : &s);
    if (status == LUMO_OK) *size = s;
    return status;
}

LUMO_API lumoStatus_t lumoAffineDestroy(lumoAffineHandle_t handle) { return frame::Destroy(trace, "Affine", handle); }
