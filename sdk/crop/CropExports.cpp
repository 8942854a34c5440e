// CropExports.cpp - the exported lumoCrop family
#include "Crop.h"
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoGeometry.h"

struct lumoCropHandleStruct : ComponentHandle<lumoCrop> {};

namespace {
bool CropServes(lumoSurfaceFormat_t f) {
    const int v = static_cast<int>(f);
    return (v >= LUMO_I8 && v <= LUMO_RGB8) || v == LUMO_RGB12_PLANAR || v == LUMO_RGB16_PLANAR;
}
}  // namespace

LUMO_API lumoStatus_t lumoCropCreate(lumoCropHandle_t* handle, unsigned maxSrcWidth, unsigned maxSrcHeight,
                                     unsigned maxDstWidth, unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                     lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "Crop. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max source width", maxSrcWidth);
            t.Write("max source height", maxSrcHeight);
            t.Write("max destination width", maxDstWidth);
            t.Write("max destination height", maxDstHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoCropHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            if (!CropServes(srcBuffer->surfaceFmt)) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            h.component = new lumoCrop();
            h.component->Create(srcBuffer->surfaceFmt, maxSrcWidth, maxSrcHeight, maxDstWidth, maxDstHeight, srcBuffer,
                                &made);
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoCropHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoCropTransform(lumoCropHandle_t handle, unsigned width, unsigned height,
                                        unsigned leftTopCoordsX, unsigned leftTopCoordsY, unsigned croppedWidth,
                                        unsigned croppedHeight) {
    return frame::Work(
        trace, "Crop. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("width", width);
            t.Write("height", height);
            t.Write("left top x coordinate", leftTopCoordsX);
            t.Write("left top y coordinate", leftTopCoordsY);
            t.Write("cropped width", croppedWidth);
            t.Write("cropped height", croppedHeight);
        },
        [&](lumoCropHandleStruct& h) {
            frame::Component(h).Transform(width, height, leftTopCoordsX, leftTopCoordsY, croppedWidth, croppedHeight);
        });
}

LUMO_API lumoStatus_t lumoCropChangeSrcBuffer(lumoCropHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Crop. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoCropGetAllocatedGpuMemorySize(lumoCropHandle_t handle, size_t* size) {
    unsigned long s = 0;
    const lumoStatus_t status = frame::GetSize(handle, size == nullptr ? nullptr : &s);
    if (status == LUMO_OK) *size = s;
    return status;
}

LUMO_API lumoStatus_t lumoCropDestroy(lumoCropHandle_t handle) { return frame::Destroy(trace, "Crop", handle); }
