// DebayerExports.cpp - the exported debayer family and the factory that picks the algorithm by
// debayer type and source format
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "debayer/DebayerBinning.h"
#include "debayer/DebayerDirectional.h"
#include "debayer/DebayerMalvar.h"
#include "debayer/DebayerTypes.h"
#include "lumo/lumoDebayer.h"

struct lumoDebayerHandleStruct : ComponentHandle<IDebayer> {};

namespace {

// The algorithm class of a debayer type and source format. MG and L7 have no 8-bit kernels:
// an I8 source is refused before anything is allocated. Other types are unserved values.
IDebayer* MakeDebayer(lumoDebayerType_t type, const lumoDeviceSurfaceBuffer_t* src) {
    switch (type) {
        case LUMO_DFPD:
            if (src->surfaceFmt == LUMO_I8) return new lumoDFPD8<LUMO_DFPD>();
            return new lumoDFPD16<LUMO_DFPD>();
        case LUMO_HQLI:
            return new lumoDebayerMalvar<LUMO_HQLI>();
        case LUMO_MG:
            if (src->surfaceFmt == LUMO_I8) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
            return new lumoMG16<LUMO_MG>();
        case LUMO_L7:
            if (src->surfaceFmt == LUMO_I8) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
            return new DebayerL7<LUMO_L7>();
        case LUMO_BINNING_2X2:
        case LUMO_BINNING_4X4:
        case LUMO_BINNING_8X8:
            if (src->surfaceFmt == LUMO_I12) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            return new DebayerBinning();
        default:
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
}

using frame::Component;

}  // namespace

LUMO_API lumoStatus_t lumoDebayerCreate(lumoDebayerHandle_t* handle, lumoDebayerType_t debayerType, unsigned maxWidth,
                                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                        lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return frame::Create(
        trace, "Debayer. Create", handle,
        [&](SdkTrace& t) {
            t.Write("debayer type", debayerType);
            t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
        },
        [&](lumoDebayerHandleStruct& h) {
            if (srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
            frame::RequireOut(dstBuffer);
            h.component = MakeDebayer(debayerType, srcBuffer);
            h.component->Create(srcBuffer->surfaceFmt, debayerType, maxWidth, maxHeight, srcBuffer, dstBuffer);
        },
        [&](SdkTrace& t, lumoDebayerHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(*dstBuffer));
        });
}

LUMO_API lumoStatus_t lumoDebayerTransform(lumoDebayerHandle_t handle, lumoBayerPattern_t pattern, unsigned width,
                                           unsigned height) {
    return frame::Work(
        trace, "Debayer. Transform", handle,
        [&](SdkTrace& t) {
            t.Write("bayer pattern", pattern);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoDebayerHandleStruct& h) { Component(h).Transform(pattern, width, height); });
}

LUMO_API lumoStatus_t lumoDebayerChangeSrcBuffer(lumoDebayerHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "Debayer. Change source buffer", handle, srcBuffer, trace);
}

LUMO_API lumoStatus_t lumoDebayerGetAllocatedGpuMemorySize(lumoDebayerHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoDebayerDestroy(lumoDebayerHandle_t handle) {
    return frame::Destroy(trace, "Debayer", handle);
}
