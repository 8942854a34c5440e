// NppFilterExports.cpp - the exported functions of libbrenholt_nppFilter
#include "INppFilter.h"
#include "NppFilterTrace.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"
#include "lumoNppGaussianFilter.h"
#include "lumoNppUnsharpMaskFilter.h"

struct lumoNppFilterHandleStruct : ComponentHandle<INppFilter> {};

LUMO_API lumoStatus_t lumoNppFilterLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(nppFilterTrace, sdkParametersHandle, "NPP Filters", "1.0.1.1");
}

LUMO_API lumoStatus_t lumoNppFilterCreate(lumoNppFilterHandle_t* handle, lumoNPPImageFilterType_t filterType,
                                          void* filterParameters, unsigned maxWidth, unsigned maxHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    NppFilterTrace trace(nppFilterTrace);
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "NPP Image filter. Create", handle,
        [&](NppFilterTrace& t) {
            t.Write("filter type", filterType);
            t.Write("filter parameters", static_cast<const void*>(filterParameters));
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoNppFilterHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            switch (static_cast<int>(filterType)) {
                case NPP_GAUSSIAN_SHARPEN:
                    h.component = new lumoNppGaussianFilter();
                    break;
                case NPP_UNSHARP_MASK_SOFT:
                case NPP_UNSHARP_MASK_HARD:
                    h.component = new lumoNppUnsharpMaskFilter();
                    break;
                default:
                    LUMO_THROW(LUMO_INVALID_VALUE);
            }
            h.component->Create(filterType, maxWidth, maxHeight, srcBuffer, &made, filterParameters);
            *dstBuffer = made;
        },
        [&](NppFilterTrace& t, lumoNppFilterHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoNppFilterTransform(lumoNppFilterHandle_t handle, unsigned width, unsigned height,
                                             void* filterParameters) {
    NppFilterTrace trace(nppFilterTrace);
    return frame::Work(
        trace, "NPP Image filter. Transform", handle,
        [&](NppFilterTrace& t) {
            t.Write("filter parameters", static_cast<const void*>(filterParameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoNppFilterHandleStruct& h) { frame::Component(h).Transform(width, height, filterParameters); });
}

LUMO_API lumoStatus_t lumoNppFilterChangeSrcBuffer(lumoNppFilterHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    NppFilterTrace trace(nppFilterTrace);
    return frame::ChangeSrcBuffer(trace, "NPP Image filter. Change source buffer", handle, srcBuffer, nppFilterTrace);
}

LUMO_API lumoStatus_t lumoNppFilterGetAllocatedGpuMemorySize(lumoNppFilterHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoNppFilterDestroy(lumoNppFilterHandle_t handle) {
    NppFilterTrace trace(nppFilterTrace);
    return frame::Destroy(trace, "NPP Image filter. Destroy", "NPP Image filter Destroyed.", handle);
}
