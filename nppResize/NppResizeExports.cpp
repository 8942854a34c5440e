// NppResizeExports.cpp - the exported functions of libbrenholt_nppResize
#include "NppResizeTrace.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"
#include "lumoNppResize.h"

// Puts a C interface over the resizer: callers hold a handle and get a lumoStatus_t back, while
// the work is done by a lumoNppResize kept in the handle as an INppResize. Create and the two
// transforms pass lambdas to the frame helpers, one to trace the arguments and one to do the work,
// and Create adds another to trace the result. The init function binds nppResizeTrace, and the
// functions that trace start from a copy of it, so init belongs before them.
struct lumoNppResizeHandleStruct : ComponentHandle<INppResize> {};

LUMO_API lumoStatus_t lumoNppResizeLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(nppResizeTrace, sdkParametersHandle, "NPP Resize", "1.0.1.0");
}

LUMO_API lumoStatus_t lumoNppResizeCreate(lumoNppResizeHandle_t* handle, unsigned maxDstWidth, unsigned maxDstHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    NppBaseTrace trace(nppResizeTrace);
    // Declared outside the lambdas because two of them share it: the work sets it and the last one
    // traces it. *dstBuffer is assigned from it after the component's Create has returned, so a
    // throw there skips the assignment.
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "NPP Resize. Create", handle,
        [&](NppBaseTrace& t) {
            t.Write("max destination width", maxDstWidth);
            t.Write("max destination height", maxDstHeight);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoNppResizeHandleStruct& h) {
            // The component's own null test sees &made, which is never null, so the caller's
            // pointer needs this separate test.
            frame::RequireOut(dstBuffer);
            // Stored in the handle before Create runs, so the object can still be reached through
            // the handle if Create throws.
            h.component = new lumoNppResize();
            h.component->Create(maxDstWidth, maxDstHeight, srcBuffer, &made);
            *dstBuffer = made;
        },
        [&](NppBaseTrace& t, lumoNppResizeHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoNppResizeTransform(lumoNppResizeHandle_t handle, lumoNPPImageInterpolation_t interpolation,
                                             unsigned width, unsigned height, unsigned resizedWidth, int* resizedHeight,
                                             double shiftX, double shiftY) {
    NppBaseTrace trace(nppResizeTrace);
    return frame::Work(
        trace, "NPP Resize. Transform", handle,
        [&](NppBaseTrace& t) {
            t.Write("interpolation", interpolation);
            t.Write("width", width);
            t.Write("height", height);
            t.Write("resized width", resizedWidth);
            t.Write("shift X", shiftX);
            t.Write("shift Y", shiftY);
        },
        [&](lumoNppResizeHandleStruct& h) {
            auto& resize = frame::Component(h);
            // Tested ahead of Transform, which already changes the size and content of the
            // destination.
            frame::RequireOut(resizedHeight);
            // Height 0 asks for one factor on both axes, which makes the height a result: 1920 x
            // 1080 at width 960 gives about 540.
            const unsigned got = resize.Transform(interpolation, width, height, resizedWidth, 0, shiftX, shiftY);
            *resizedHeight = static_cast<int>(got);
            nppResizeTrace.Write("resized height", got);
        });
}

// Both sides are given, so each axis gets its own factor and the proportions may change.
// resizedHeight must be non-zero for this, since 0 selects the aspect-ratio search. The returned
// height is dropped because a successful stretch search ends on exactly the requested one.
LUMO_API lumoStatus_t lumoNppResizeTransformStretch(lumoNppResizeHandle_t handle,
                                                    lumoNPPImageInterpolation_t interpolation, unsigned width,
                                                    unsigned height, unsigned resizedWidth, unsigned resizedHeight,
                                                    double shiftX, double shiftY) {
    NppBaseTrace trace(nppResizeTrace);
    return frame::Work(
        trace, "NPP Resize. Transform", handle,
        [&](NppBaseTrace& t) {
            t.Write("resize type", interpolation);
            t.Write("width", width);
            t.Write("height", height);
            t.Write("resized width", resizedWidth);
            t.Write("shift X", shiftX);
            t.Write("shift Y", shiftY);
        },
        [&](lumoNppResizeHandleStruct& h) {
            (void)frame::Component(h).Transform(interpolation, width, height, resizedWidth, resizedHeight, shiftX,
                                                shiftY);
            trace.Write("resized height", resizedHeight);
        });
}

LUMO_API lumoStatus_t lumoNppResizeChangeSrcBuffer(lumoNppResizeHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    NppBaseTrace trace(nppResizeTrace);
    return frame::ChangeSrcBuffer(trace, "NPP Resize. Change source buffer", handle, srcBuffer, nppResizeTrace);
}

LUMO_API lumoStatus_t lumoNppResizeGetAllocatedGpuMemorySize(lumoNppResizeHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

// The destination surface belongs to the component, whose destructor deletes it, so the pointer
// handed out by Create must not be used after this call.
LUMO_API lumoStatus_t lumoNppResizeDestroy(lumoNppResizeHandle_t handle) {
    NppBaseTrace trace(nppResizeTrace);
    return frame::Destroy(trace, "NPP Resize. Destroy", "NPP Resize. Destroyed", handle);
}
