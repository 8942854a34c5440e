// RawImportExports.cpp - the exported raw import functions of the host and device families
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoDataTransfer.h"
#include "rawUnpacker/RawUnpacker.h"

namespace {

lumoStatus_t RawCreate(const char* header, lumoRawImportHandleStruct** handle, lumoRawFormat_t rawFormat,
                       void* staticParameters, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst,
                       bool fromHost) {
    return frame::Create(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("RAW format", rawFormat);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
        },
        [&](lumoRawImportHandleStruct& h) {
            h.component = new RawUnpacker();
            h.component->Create(rawFormat, staticParameters, maxWidth, maxHeight, dst, fromHost);
        },
        [&](SdkTrace& t, lumoRawImportHandleStruct&) { t.Write("destination buffer", *dst); });
}

lumoStatus_t RawDecode(const char* header, lumoRawImportHandleStruct* handle, void* src, unsigned srcPitch,
                       unsigned width, unsigned height) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("source buffer", static_cast<const void*>(src));
            t.Write("source buffer pitch", srcPitch);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](lumoRawImportHandleStruct& h) { h.component->Decode(src, srcPitch, width, height); });
}

}  // namespace

LUMO_API lumoStatus_t lumoRawImportFromHostCreate(lumoRawImportFromHostHandle_t* handle, lumoRawFormat_t rawFmt,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return RawCreate("Raw import from host. Create", handle, rawFmt, staticParameters, maxWidth, maxHeight, dstBuffer,
                     true);
}

LUMO_API lumoStatus_t lumoRawImportFromHostDecode(lumoRawImportFromHostHandle_t handle, void* src, unsigned srcPitch,
                                                  unsigned width, unsigned height) {
    return RawDecode("Raw import from host. Decode", handle, src, srcPitch, width, height);
}

LUMO_API lumoStatus_t lumoRawImportFromHostGetAllocatedGpuMemorySize(lumoRawImportFromHostHandle_t handle,
                                                                     size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoRawImportFromHostDestroy(lumoRawImportFromHostHandle_t handle) {
    return frame::Destroy(trace, "Raw import from host", handle);
}

LUMO_API lumoStatus_t lumoRawImportFromDeviceCreate(lumoRawImportFromDeviceHandle_t* handle, lumoRawFormat_t rawFmt,
                                                    void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                    lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return RawCreate("Raw import from device. Create", handle, rawFmt, staticParameters, maxWidth, maxHeight, dstBuffer,
                     false);
}

LUMO_API lumoStatus_t lumoRawImportFromDeviceDecode(lumoRawImportFromDeviceHandle_t handle, void* src,
                                                    unsigned srcPitch, unsigned width, unsigned height) {
    return RawDecode("Raw import from device. Decode", handle, src, srcPitch, width, height);
}

LUMO_API lumoStatus_t lumoRawImportFromDeviceGetAllocatedGpuMemorySize(lumoRawImportFromDeviceHandle_t handle,
                                                                       size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoRawImportFromDeviceDestroy(lumoRawImportFromDeviceHandle_t handle) {
    return frame::Destroy(trace, "Raw import from device", handle);
}
