// ResizerExports.cpp - the exported lumoResizer family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "lumo/lumoResizer.h"
#include "resizer/Resize.h"

struct lumoResizerHandleStruct : ComponentHandle<Resize> {};

namespace {

constexpr unsigned kMaxSize = 65535;
constexpr double kMaxScaleFactor = 40.0;

using frame::Component;

}  // namespace

LUMO_API lumoStatus_t lumoResizerCreate(lumoResizerHandle_t* handle, unsigned maxSourceWidth, unsigned maxSourceHeight,
                                        unsigned maxDestinationWidth, unsigned maxDestinationHeight,
                                        double maxScaleFactor, float shiftX, float shiftY,
                                        lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "Resize. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max source width", maxSourceWidth);
            t.Write("max source height", maxSourceHeight);
            t.Write("max destination width", maxDestinationWidth);
            t.Write("max destination height", maxDestinationHeight);
            t.Write("max scale factor", maxScaleFactor);
            t.Write("shift X", shiftX);
            t.Write("shift Y", shiftY);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoResizerHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            if (maxSourceWidth > kMaxSize || maxSourceHeight > kMaxSize || maxDestinationWidth > kMaxSize ||
                maxDestinationHeight > kMaxSize)
                LUMO_THROW(LUMO_INVALID_SIZE);
            if (maxScaleFactor > kMaxScaleFactor || maxScaleFactor != maxScaleFactor) LUMO_THROW(LUMO_INVALID_VALUE);
            if (maxSourceWidth < Resize::kMinimumSize || maxSourceHeight < Resize::kMinimumSize ||
                maxDestinationWidth < Resize::kMinimumSize || maxDestinationHeight < Resize::kMinimumSize)
                LUMO_THROW(LUMO_INVALID_VALUE);
            if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            h.component = new Resize();
            h.component->Create(srcBuffer->surfaceFmt, maxSourceWidth, maxSourceHeight, maxDestinationWidth,
                                maxDestinationHeight, maxScaleFactor, shiftX, shiftY, srcBuffer, &made);
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoResizerHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoResizerTransform(lumoResizerHandle_t handle, lumoResizeType_t type, unsigned width,
                                           unsigned height, unsigned resizedWidth, unsigned* resizedHeight) {
    return frame::Work(
        trace, "Resize. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("resize type", type);
            t.Write("width", width);
            t.Write("height", height);
            t.Write("resized width", resizedWidth);
        },
        [&](lumoResizerHandleStruct& h) {
            Resize& r = Component(h);
            frame::RequireOut(resizedHeight);
            const unsigned computed = r.Transform(type, width, height, resizedWidth, 0);
            *resizedHeight = computed;
            trace.Write("calculated resized height", computed);
        });
}

LUMO_API lumoStatus_t lumoResizerTransformWithPaddingCentered(lumoResizerHandle_t handle, lumoResizeType_t type,
                                                              unsigned width, unsigned height, lumoRgb_t background,
                                                              unsigned resizedWidth, unsigned resizedHeight) {
    return frame::Work(
        trace, "Resize. Transform Centered", handle,
        [&](SdkTrace& t) {
            t.Write("resize type", type);
            t.Write("width", width);
            t.Write("height", height);
            t.Write(background);
            t.Write("resized width", resizedWidth);
            t.Write("resized height", resizedHeight);
        },
        [&](lumoResizerHandleStruct& h) {
            Component(h).Transform(type, width, height, background, resizedWidth, resizedHeight);
        });
}

LUMO_API lumoStatus_t lumoResizerTransformStretch(lumoResizerHandle_t handle, lumoResizeType_t type, unsigned width,
                                                  unsigned height, unsigned resizedWidth, unsigned resizedHeight) {
    return frame::Work(
        trace, "Resize. Transform Stretch", handle,
        [&](SdkTrace& t) {
            t.Write("resize type", type);
            t.Write("width", width);
            t.Write("height", height);
            t.Write("resized width", resizedWidth);
            t.Write("resized height", resizedHeight);
        },
        [&](lumoResizerHandleStruct& h) {
            (void)Component(h).Transform(type, width, height, resizedWidth, resizedHeight);
        });
}

LUMO_API lumoStatus_t lumoResizerChangeSrcBuffer(lumoResizerHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Resize. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoResizerGetAllocatedGpuMemorySize(lumoResizerHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoResizerDestroy(lumoResizerHandle_t handle) { return frame::Destroy(trace, "Resize", handle); }
