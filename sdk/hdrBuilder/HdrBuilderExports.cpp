// HdrBuilderExports.cpp - the exported lumoHdrBuilder family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "hdrBuilder/HdrBuilder.h"
#include "lumo/lumoHdr.h"

struct lumoHdrBuilderHandleStruct : ComponentHandle<Gray3x12> {};

namespace {
using frame::Component;
}  // namespace

LUMO_API lumoStatus_t lumoHdrBuilderCreate(lumoHdrBuilderHandle_t* handle, lumoHDRBuilderFormat_t format,
                                           void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                           lumoDeviceSurfaceBuffer_t* srcBuffer,
                                           lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "HDR Builder. Create", handle,
        [&](SdkTrace& t) {
            t.Write("format", format);
            t.Write("staticParameters", static_cast<const void*>(staticParameters));
            t.Write("maxWidth", maxWidth);
            t.Write("maxHeight", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoHdrBuilderHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            if (format != LUMO_GRAY_3X12) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
            h.component = new Gray3x12();
            h.component->Create(staticParameters, maxWidth, maxHeight, srcBuffer, &made);
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoHdrBuilderHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoHdrBuilderFill(lumoHdrBuilderHandle_t handle, lumoHDRImageExposure_t exposure) {
    return frame::Work(
        trace, "HDR Builder. Fill", handle, [&](SdkTrace& t) { t.Write("hdrImageExposure", exposure); },
        [&](lumoHdrBuilderHandleStruct& h) { Component(h).Fill(exposure); });
}

LUMO_API lumoStatus_t lumoHdrBuilderFillAndTransform(lumoHdrBuilderHandle_t handle, lumoHDRImageExposure_t exposure,
                                                     lumoHdrGray_3x12_t* dynamicParameters, unsigned width,
                                                     unsigned height) {
    return frame::Work(
        trace, "HDR Builder. Fill And Transform", handle,
        [&](SdkTrace& t) {
            t.Write("hdrImageExposure", exposure);
            t.Write("dynamicParameters", static_cast<const void*>(dynamicParameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoHdrBuilderHandleStruct& h) {
            Component(h).FillAndTransform(exposure, dynamicParameters, width, height);
        });
}

LUMO_API lumoStatus_t lumoHdrBuilderChangeSrcBuffer(lumoHdrBuilderHandle_t handle,
                                                    lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "HDR Builder. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoHdrBuilderGetAllocatedGpuMemorySize(lumoHdrBuilderHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoHdrBuilderDestroy(lumoHdrBuilderHandle_t handle) {
    return frame::Destroy(trace, "HDR Builder", handle);
}
