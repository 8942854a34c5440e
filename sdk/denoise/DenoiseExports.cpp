// DenoiseExports.cpp - the exported wavelet denoiser family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "denoise/Dispatcher.h"
#include "lumo/lumoDenoise.h"

// Exposes the wavelet denoiser as functions on a handle that holds a Dispatcher. Create and the
// two transforms give a frame helper one lambda that traces the arguments and one that does the
// work, and return the helper's status. The handle comes from lumoDenoiseCreate, and the other
// calls take it as their way to the component.
struct lumoDenoiseHandleStruct : ComponentHandle<Dispatcher> {};

namespace {

using frame::Component;

}  // namespace

LUMO_API lumoStatus_t lumoDenoiseCreate(lumoDenoiseHandleStruct** handle, lumoSurfaceFormat_t surfaceFormat,
                                        void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                        lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "Denoise. Create", handle,
        [&](SdkTrace& t) {
            t.Write("surface format", surfaceFormat);
            // Passed on as an untyped pointer; Dispatcher::Create traces the record itself after
            // checking the pointer and copying the contents.
            t.Write("static denoise parameters", static_cast<const void*>(staticParameters));
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoDenoiseHandleStruct& h) {
            // Checked before the component exists, so a missing output pointer costs no
            // allocation.
            frame::RequireOut(dstBuffer);
            // The handle receives the component before its Create runs, so a throw from there does
            // not leave it in a lost local.
            h.component = new Dispatcher();
            h.component->Create(surfaceFormat, staticParameters, maxWidth, maxHeight, srcBuffer, dstBuffer);
        },
        [&](SdkTrace& t, lumoDenoiseHandleStruct&) {
            // Reads through dstBuffer, which holds the new surface only after Dispatcher::Create
            // has reached its last statement.
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
        });
}

LUMO_API lumoStatus_t lumoDenoiseTransform(lumoDenoiseHandleStruct* handle, lumoDenoiseParameters_t* parameters,
                                           unsigned width, unsigned height) {
    return frame::Work(
        trace, "Denoise. Transform", handle,
        [&](SdkTrace& t) {
            // The record is not read here, so a null pointer gets as far as the check in
            // Dispatcher::Transform.
            t.Write("denoise parameters", static_cast<const void*>(parameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoDenoiseHandleStruct& h) { Component(h).Transform(parameters, width, height); });
}

// Width and height are those of the raw frame, not of the stacked planes in the source surface;
// Dispatcher derives the plane sizes from them.
LUMO_API lumoStatus_t lumoDenoiseTransformBayerPlanes(lumoDenoiseHandleStruct* handle,
                                                      lumoDenoiseParameters_t* parameters, unsigned width,
                                                      unsigned height) {
    return frame::Work(
        trace, "Denoise. TransformBayerPlanes", handle,
        [&](SdkTrace& t) {
            t.Write("denoise parameters", static_cast<const void*>(parameters));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoDenoiseHandleStruct& h) { Component(h).TransformBayerPlanes(parameters, width, height); });
}

// No trace lines of its own: only the messages of the source check.
LUMO_API lumoStatus_t lumoDenoiseChangeSrcBuffer(lumoDenoiseHandleStruct* handle,
                                                 lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::Untraced([&] {
        // The work lambda takes no handle from the helper here, so the handle is checked before it
        // is dereferenced.
        CheckHandle(handle);
        Component(*handle).ChangeSrcBuffer(srcBuffer, trace);
    });
}

LUMO_API lumoStatus_t lumoDenoiseGetAllocatedGpuMemorySize(lumoDenoiseHandleStruct* handle, size_t* size) {
    return frame::GetSize(handle, size);
}

// Destroying the Dispatcher also deletes the destination surface, so the pointer obtained from
// lumoDenoiseCreate must not be used afterwards.
LUMO_API lumoStatus_t lumoDenoiseDestroy(lumoDenoiseHandleStruct* handle) {
    return frame::Destroy(trace, "Denoise", handle);
}
