// BayerPlanesExports.cpp - the exported Bayer plane splitter and merger families
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "lumo/lumoMergerSplitter.h"
#include "mergerSplitter/BayerPlanes.h"

// Exposes the Bayer splitter and merger as functions that work on handles and return a status.
// Each handle type wraps one component: Create builds it and hands out its destination surface,
// Split or Merge processes an image, and Destroy ends its life. The frame helpers receive the
// shared trace and small lambdas for logging the inputs, doing the work and logging the results,
// so the bodies here hold little beyond the arguments and the component call.
struct lumoBayerSplitterHandleStruct : ComponentHandle<BayerSplitter> {};
// A struct of its own, not an alias, so the compiler keeps merger and splitter handles apart.
struct lumoBayerMergerHandleStruct : ComponentHandle<BayerMerger> {};

namespace {

// The null test comes first because the format test reads the surface. A missing surface and an
// unsuitable format give different status codes, so callers can tell them apart.
void RequireMosaic(const lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (src->surfaceFmt != LUMO_I8 && src->surfaceFmt != LUMO_I12 && src->surfaceFmt != LUMO_I16)
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
}

using frame::Component;

}  // namespace

LUMO_API lumoStatus_t lumoBayerSplitterCreate(lumoBayerSplitterHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                              unsigned* planeWidth, unsigned* planeHeight,
                                              lumoDeviceSurfaceBuffer_t* srcBuffer,
                                              lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "Bayer splitter. Create", handle,
        [&](SdkTrace& t) {
            t.Write("max source width", maxWidth);
            t.Write("max source height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoBayerSplitterHandleStruct& h) {
            // Runs before the component is built, so a bad source is rejected without constructing
            // anything.
            RequireMosaic(srcBuffer);
            // The handle holds the component before its Create runs, so the object is still
            // reachable through the handle if that call throws.
            h.component = new BayerSplitter();
            h.component->Create(maxWidth, maxHeight, planeWidth, planeHeight, srcBuffer, dstBuffer);
        },
        [&](SdkTrace& t, lumoBayerSplitterHandleStruct&) {
            // The output pointers can be dereferenced here because the component's Create throws
            // when one of them is null and fills them all on success.
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
            t.Write("max destination width", *planeWidth);
            t.Write("max destination height", *planeHeight);
        });
}

LUMO_API lumoStatus_t lumoBayerSplitterSplit(lumoBayerSplitterHandle_t handle, unsigned width, unsigned height,
                                             unsigned* dstWidth, unsigned* dstHeight) {
    return frame::Work(
        trace, "Bayer splitter. Split", handle,
        [&](SdkTrace& t) {
            t.Write("source width", width);
            t.Write("source height", height);
        },
        [&](lumoBayerSplitterHandleStruct& h) {
            // Split rejects null outputs by throwing, so the two trace lines below run only with
            // valid pointers that have just been filled.
            Component(h).Split(width, height, dstWidth, dstHeight);
            trace.Write("destination width", *dstWidth);
            trace.Write("destination height", *dstHeight);
        });
}

LUMO_API lumoStatus_t lumoBayerSplitterChangeSrcBuffer(lumoBayerSplitterHandle_t handle,
                                                       lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // The destination keeps the size chosen at Create, which is why Split checks the format and
    // dimensions again on every call.
    return frame::ChangeSrcBuffer(trace, "Bayer splitter. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoBayerSplitterGetAllocatedGpuMemorySize(lumoBayerSplitterHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoBayerSplitterDestroy(lumoBayerSplitterHandle_t handle) {
    // The destination surface is deleted with the component, so the pointer obtained from Create
    // must not be used after this call.
    return frame::Destroy(trace, "Bayer splitter", handle);
}

LUMO_API lumoStatus_t lumoBayerMergerCreate(lumoBayerMergerHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "Bayer merger. Create", handle,
        [&](SdkTrace& t) {
            // The limits describe the mosaic to be produced, so they are logged as destination
            // sizes, whereas the splitter logs its limits as source sizes.
            t.Write("max destination width", maxWidth);
            t.Write("max destination height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoBayerMergerHandleStruct& h) {
            RequireMosaic(srcBuffer);
            h.component = new BayerMerger();
            // No plane sizes are returned, unlike in the splitter: the destination has exactly the
            // maximum size the caller passed in.
            h.component->Create(maxWidth, maxHeight, srcBuffer, dstBuffer);
        },
        [&](SdkTrace& t, lumoBayerMergerHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
        });
}

LUMO_API lumoStatus_t lumoBayerMergerMerge(lumoBayerMergerHandle_t handle, unsigned width, unsigned height) {
    return frame::Work(
        trace, "Bayer merger. Merge", handle,
        [&](SdkTrace& t) {
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoBayerMergerHandleStruct& h) { Component(h).Merge(width, height); });
}

LUMO_API lumoStatus_t lumoBayerMergerChangeSrcBuffer(lumoBayerMergerHandle_t handle,
                                                     lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Bayer merger. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoBayerMergerGetAllocatedGpuMemorySize(lumoBayerMergerHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoBayerMergerDestroy(lumoBayerMergerHandle_t handle) {
    return frame::Destroy(trace, "Bayer merger", handle);
}
