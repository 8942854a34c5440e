// ImageFilterExports.cpp - the exported functions of the image-filter family
#include "ImageFilterFactory.h"
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoImageFilters.h"

LUMO_API lumoStatus_t lumoImageFilterCreate(lumoImageFiltersHandle_t* handle, lumoImageFilterType_t filterType,
                                            void* staticFilterParameters, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "Image filter. Create", handle,
        [&](SdkTrace& t) {
            t.Write("filter type", filterType);
            t.Write("filter parameters", static_cast<const void*>(staticFilterParameters));
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoImageFiltersHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            h.Build(filterType, staticFilterParameters, maxWidth, maxHeight, srcBuffer, &made);
            // The caller's destination pointer is written only for a filter that exists.
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoImageFiltersHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoImageFiltersTransform(lumoImageFiltersHandle_t handle, void* filterParameters, unsigned width,
                                                unsigned height) {
    return frame::Work(
        trace, "Image filter. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("filter parameters", static_cast<const void*>(filterParameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoImageFiltersHandleStruct& h) {
            if (h.filter == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
            h.filter->Transform(filterParameters, width, height);
        });
}

LUMO_API lumoStatus_t lumoImageFiltersChangeSrcBuffer(lumoImageFiltersHandle_t handle,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::Work(
        trace, "Image filter. Change source buffer", handle,
        [&](SdkTrace& t) { t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer)); },
        [&](lumoImageFiltersHandleStruct& h) {
            if (h.filter == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
            h.filter->ChangeSrcBuffer(srcBuffer, trace);
        },
        frame::Sync::None);
}

LUMO_API lumoStatus_t lumoImageFiltersGetAllocatedGpuMemorySize(lumoImageFiltersHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoImageFiltersDestroy(lumoImageFiltersHandle_t handle) {
    return frame::Destroy(trace, "Image filter", handle);
}
