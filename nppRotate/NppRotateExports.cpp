// NppRotateExports.cpp - the exported functions of libbrenholt_nppRotate
#include "NppRotateTrace.h"
#include "core/CallFrame.h"
#include "core/PluginBinding.h"
#include "lumoNppRotate.h"

// Puts a C interface over lumoNppRotate, which lives in the handle from Create until Destroy. Each
// call that traces copies nppRotateTrace into a local object and passes it to a frame helper,
// together with lambdas that log the arguments and do the work. The init function binds the shared
// trace, so it belongs before the calls that copy it. Besides rotating, the interface can report
// the corners of the rotated image without asking for a transform.
struct lumoNppRotateHandleStruct : ComponentHandle<lumoNppRotate> {};

LUMO_API lumoStatus_t lumoNppRotateLibraryInit(vevoRizParameters* sdkParametersHandle) {
    return plugin::Bind(nppRotateTrace, sdkParametersHandle, "NPP Rotate", "1.0.1.0");
}

// The interpolation is chosen here for the life of the component; Transform takes no such
// argument, so another mode needs another handle.
LUMO_API lumoStatus_t lumoNppRotateCreate(lumoNppRotateHandle_t* handle, lumoNPPImageInterpolation_t interpolation,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    NppRotateTrace trace(nppRotateTrace);
    // Carries the new surface from the work lambda to the one that traces the result, and keeps
    // *dstBuffer from being assigned until the component's Create has returned.
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "NPP Rotate. Create", handle,
        [&](NppRotateTrace& t) {
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
            t.Write("interpolation", static_cast<int>(interpolation));
        },
        [&](lumoNppRotateHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            // The handle takes the pointer before Create runs, so a throw from Create does not
            // lose the object.
            h.component = new lumoNppRotate();
            h.component->Create(interpolation, srcBuffer, &made);
            *dstBuffer = made;
        },
        [&](NppRotateTrace& t, lumoNppRotateHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

// The size of the destination region is an input here, and no resulting size is handed back. A
// caller who needs to know where the rotated image falls can pass the same width, height, angle
// and shifts to lumoNppRotateGetRotateQuad.
LUMO_API lumoStatus_t lumoNppRotateTransform(lumoNppRotateHandle_t handle, unsigned width, unsigned height,
                                             unsigned dstRoiWidth, unsigned dstRoiHeight, double angle, double shiftX,
                                             double shiftY) {
    NppRotateTrace trace(nppRotateTrace);
    return frame::Work(
        trace, "NPP Rotate. Transform", handle,
        [&](NppRotateTrace& t) {
            t.Write("width", width);
            t.Write("height", height);
            t.Write("destination ROI width", dstRoiWidth);
            t.Write("destination ROI height", dstRoiHeight);
            t.Write("rotate angle", angle);
            t.Write("shift X", shiftX);
            t.Write("shift Y", shiftY);
        },
        [&](lumoNppRotateHandleStruct& h) {
            frame::Component(h).Transform(width, height, dstRoiWidth, dstRoiHeight, angle, shiftX, shiftY);
        });
}

LUMO_API lumoStatus_t lumoNppRotateGetRotateQuad(lumoNppRotateHandle_t handle, unsigned width, unsigned height,
                                                 double angle, double shiftX, double shiftY,
                                                 NppQuadCorners_t* corners) {
    NppRotateTrace trace(nppRotateTrace);
    return frame::Work(
        trace, "NPP Rotate. Get rotate quad", handle,
        [&](NppRotateTrace& t) {
            t.Write("width", width);
            t.Write("height", height);
            t.Write("rotate angle", angle);
            t.Write("shift X", shiftX);
            t.Write("shift Y", shiftY);
        },
        [&](lumoNppRotateHandleStruct& h) {
            auto& rotate = frame::Component(h);
            // Has to come before the next two statements: the component is given this pointer to
            // fill, and the trace then dereferences it.
            frame::RequireOut(corners);
            rotate.GetRotateQuad(width, height, angle, shiftX, shiftY, corners);
            // Logged inside the work lambda because the corners hold a result only once
            // GetRotateQuad has returned; the argument lambda could not show them.
            trace.Write("Quad corners", *corners);
        });
}

// Passes both the local copy and the library's own trace to the helper, unlike the other calls
// here, which hand over the copy alone.
LUMO_API lumoStatus_t lumoNppRotateChangeSrcBuffer(lumoNppRotateHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    NppRotateTrace trace(nppRotateTrace);
    return frame::ChangeSrcBuffer(trace, "NPP Rotate. Change source buffer", handle, srcBuffer, nppRotateTrace);
}

// Makes no trace copy, so this query writes nothing to the trace from here.
LUMO_API lumoStatus_t lumoNppRotateGetAllocatedGpuMemorySize(lumoNppRotateHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoNppRotateDestroy(lumoNppRotateHandle_t handle) {
    NppRotateTrace trace(nppRotateTrace);
    return frame::Destroy(trace, "NPP Rotate. Destroy", "NPP Rotate. Destroyed", handle);
}
