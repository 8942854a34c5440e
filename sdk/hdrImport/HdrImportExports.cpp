// HdrImportExports.cpp - the exported lumoHDRImport family
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "hdrImport/HdrImport.h"
#include "lumo/lumoHdr.h"

struct lumoHDRImportHandleStruct : ComponentHandle<HdrImport> {};

namespace {
using frame::Component;
}  // namespace

LUMO_API lumoStatus_t lumoHDRImportCreate(lumoHDRImportHandle_t* handle, lumoHDRImportType_t type, unsigned maxWidth,
                                          unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dstBuffer) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, "HDR Import. Create", handle,
        [&](SdkTrace& t) {
            t.Write("HDR type", type);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
        },
        [&](lumoHDRImportHandleStruct& h) {
            frame::RequireOut(dstBuffer);
            h.component = new HdrImport();
            h.component->Create(type, maxWidth, maxHeight, &made);
            *dstBuffer = made;
        },
        [&](SdkTrace& t, lumoHDRImportHandleStruct&) {
            t.Write("destination buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(made));
        });
}

LUMO_API lumoStatus_t lumoHDRImportCopy(lumoHDRImportHandle_t handle, lumoHdrImport_t* parameters, void* src,
                                        unsigned pitch, unsigned width, unsigned height) {
    return frame::Work(
        trace, "HDR Import. Copy", handle,
        [&](SdkTrace& t) {
            t.Write("parameters", static_cast<const void*>(parameters));
            t.Write("source pointer", static_cast<const void*>(src));
            t.Write("pitch", pitch);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoHDRImportHandleStruct& h) { Component(h).Copy(parameters, src, pitch, width, height); });
}

LUMO_API lumoStatus_t lumoHDRImportGetAllocatedGpuMemorySize(lumoHDRImportHandle_t handle, unsigned long* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoHDRImportDestroy(lumoHDRImportHandle_t handle) {
    return frame::Destroy(trace, "HDR Import", handle);
}
