// SurfaceConverterExports.cpp - the exported lumoSurfaceConverter family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoSurfaceConverter.h"
#include "surfaceConverter/SurfaceConverter.h"

struct lumoSurfaceConverterHandleStruct : ComponentHandle<ISurfaceConverter> {};

LUMO_API lumoStatus_t lumoSurfaceConverterCreate(lumoSurfaceConverterHandle_t* handle, lumoSurfaceConverter_t kind,
                                                 void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t* srcBuffer,
                                                 lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "SurfaceConverter. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("surface converter type", static_cast<int>(kind));
            t.Write("static surface converter parameters", staticParameters);
            t.Write("source buffer", srcBuffer);
        },
        [&](lumoSurfaceConverterHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            if (static_cast<unsigned>(kind) > 5) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
            if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            if (!SurfaceConverterAcceptsSource(kind, srcBuffer->surfaceFmt)) {
                trace.Write("Unsupported surface format", srcBuffer->surfaceFmt);
                LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            }
            h.component = NewSurfaceConverter(kind);
            h.component->Create(kind, staticParameters, maxWidth, maxHeight, srcBuffer, &made);
            made = h.component->Destination();
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoSurfaceConverterHandleStruct&) { t.Write("destination buffer", made); });
}

LUMO_API lumoStatus_t lumoSurfaceConverterTransform(lumoSurfaceConverterHandle_t handle, void* parameters,
                                                    unsigned width, unsigned height) {
    return frame::Work(
        trace, "SurfaceConverter. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("surface converter parameters", parameters);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoSurfaceConverterHandleStruct& h) { frame::Component(h).Transform(parameters, width, height); });
}

LUMO_API lumoStatus_t lumoSurfaceConverterChangeSrcBuffer(lumoSurfaceConverterHandle_t handle,
                                                          lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "SurfaceConverter. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoSurfaceConverterGetAllocatedGpuMemorySize(lumoSurfaceConverterHandle_t handle, size_t* size) {
    return frame::GetSize(handle, reinterpret_cast<unsigned long*>(size));
}

LUMO_API lumoStatus_t lumoSurfaceConverterDestroy(lumoSurfaceConverterHandle_t handle) {
    return frame::Destroy(trace, "SurfaceConverter", handle);
}
