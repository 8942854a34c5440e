// SDIExports.cpp - the exported SDI families: import from host and device, export to host and device
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "lumo/lumoSDI.h"
#include "sdiConverter/SDIComponents.h"

struct lumoSDIImportFromHostHandleStruct : ComponentHandle<SDIImportBase> {};
struct lumoSDIImportFromDeviceHandleStruct : ComponentHandle<SDIImportBase> {};
struct lumoSDIExportToHostHandleStruct : ComponentHandle<SDIExportBase> {};
struct lumoSDIExportToDeviceHandleStruct : ComponentHandle<SDIExportBase> {};

namespace {

template <class Handle>
lumoStatus_t ImportCreate(const char* header, bool toHost, Handle** handle, lumoSDIFormat_t format,
                          void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                          lumoDeviceSurfaceBuffer_t** dst) {
    lumoDeviceSurfaceBuffer_t* made = nullptr;
    return frame::Create(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("SDI format", format);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
        },
        [&](Handle& h) {
            frame::RequireOut(dst);
            h.component = NewSDIImport(format, toHost);
            if (h.component == nullptr) LUMO_THROW(LUMO_INVALID_FORMAT);
            h.component->Create(toHost, format, staticParameters, maxWidth, maxHeight, &made);
            *dst = made;
        },
        [&](SdkTrace& t, Handle&) { t.Write("destination buffer", made); });
}

template <class Handle>
lumoStatus_t ImportCopy(const char* header, Handle* handle, void* src, unsigned width, unsigned height) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("source buffer", static_cast<const void*>(src));
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](Handle& h) { frame::Component(h).Decode(src, width, height); });
}

template <class Handle>
lumoStatus_t ImportCopyPacked(const char* header, Handle* handle, void* src, unsigned pitch, unsigned width,
                              unsigned height) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("source buffer", static_cast<const void*>(src));
            t.Write("pitch", pitch);
            t.Write("width", width);
            t.Write("height", height);
        },
        [&](Handle& h) { frame::Component(h).Decode(src, pitch, width, height); });
}

template <class Handle>
lumoStatus_t ImportCopy3(const char* header, Handle* handle, lumoChannelDescription_t* y, lumoChannelDescription_t* u,
                         lumoChannelDescription_t* v) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("source Y", y);
            t.Write("source U", u);
            t.Write("source V", v);
        },
        [&](Handle& h) { frame::Component(h).Decode(y, u, v); });
}

template <class Handle>
lumoStatus_t ExportCreate(const char* header, bool toHost, Handle** handle, lumoSDIFormat_t format,
                          void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                          lumoDeviceSurfaceBuffer_t* src) {
    return frame::Create(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("SDI format", format);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
        },
        [&](Handle& h) {
            h.component = NewSDIExport(format, toHost);
            if (h.component == nullptr) LUMO_THROW(LUMO_INVALID_FORMAT);
            h.component->Create(toHost, format, staticParameters, maxWidth, maxHeight, src);
        },
        [&](SdkTrace&, Handle&) {});
}

template <class Handle>
lumoStatus_t ExportCopy(const char* header, Handle* handle, void* dst, unsigned* width, unsigned* height) {
    return frame::Work(
        trace, header, handle, [&](SdkTrace& t) { t.Write("destination pointer", static_cast<const void*>(dst)); },
        [&](Handle& h) {
            frame::Component(h).RequireSourceFormat(trace);
            frame::Component(h).Export(dst, width, height);
            trace.Write("width", *width);
            trace.Write("height", *height);
        });
}

template <class Handle>
lumoStatus_t ExportCopy3(const char* header, Handle* handle, lumoChannelDescription_t* y, lumoChannelDescription_t* u,
                         lumoChannelDescription_t* v) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("destination Y", y);
            t.Write("destination U", u);
            t.Write("destination V", v);
        },
        [&](Handle& h) {
            frame::Component(h).RequireSourceFormat(trace);
            frame::Component(h).Export(y, u, v);
        });
}

}  // namespace

// ---- import from host ----

LUMO_API lumoStatus_t lumoSDIImportFromHostCreate(lumoSDIImportFromHostHandle_t* handle, lumoSDIFormat_t format,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return ImportCreate("SDI Import from host. Create", true, handle, format, staticParameters, maxWidth, maxHeight,
                        dstBuffer);
}
LUMO_API lumoStatus_t lumoSDIImportFromHostCopy(lumoSDIImportFromHostHandle_t handle, void* src, unsigned width,
                                                unsigned height) {
    return ImportCopy("SDI Import from host. Copy", handle, src, width, height);
}
LUMO_API lumoStatus_t lumoSDIImportFromHostCopyPacked(lumoSDIImportFromHostHandle_t handle, void* src, unsigned pitch,
                                                      unsigned width, unsigned height) {
    return ImportCopyPacked("SDI Import from host. Copy packed", handle, src, pitch, width, height);
}
LUMO_API lumoStatus_t lumoSDIImportFromHostCopy3(lumoSDIImportFromHostHandle_t handle, lumoChannelDescription_t* y,
                                                 lumoChannelDescription_t* u, lumoChannelDescription_t* v) {
    return ImportCopy3("SDI Import from host. Copy3", handle, y, u, v);
}
LUMO_API lumoStatus_t lumoSDIImportFromHostGetAllocatedGpuMemorySize(lumoSDIImportFromHostHandle_t handle,
                                                                     size_t* size) {
    return frame::GetSize(handle, reinterpret_cast<unsigned long*>(size));
}
LUMO_API lumoStatus_t lumoSDIImportFromHostDestroy(lumoSDIImportFromHostHandle_t handle) {
    return frame::Destroy(trace, "SDI Import from host", handle);
}

// ---- import from device ----

LUMO_API lumoStatus_t lumoSDIImportFromDeviceCreate(lumoSDIImportFromDeviceHandle_t* handle, lumoSDIFormat_t format,
                                                    void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                    lumoDeviceSurfaceBuffer_t** dstBuffer) {
    return ImportCreate("SDI Import from Device. Create", false, handle, format, staticParameters, maxWidth, maxHeight,
                        dstBuffer);
}
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopy(lumoSDIImportFromDeviceHandle_t handle, void* src, unsigned width,
                                                  unsigned height) {
    return ImportCopy("SDI Import from Device. Copy", handle, src, width, height);
}
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopyPacked(lumoSDIImportFromDeviceHandle_t handle, void* src,
                                                        unsigned pitch, unsigned width, unsigned height) {
    return ImportCopyPacked("SDI Import from Device. Copy packed", handle, src, pitch, width, height);
}
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopy3(lumoSDIImportFromDeviceHandle_t handle, lumoChannelDescription_t* y,
                                                   lumoChannelDescription_t* u, lumoChannelDescription_t* v) {
    return ImportCopy3("SDI Import from Device. Copy3", handle, y, u, v);
}
LUMO_API lumoStatus_t lumoSDIImportFromDeviceGetAllocatedGpuMemorySize(lumoSDIImportFromDeviceHandle_t handle,
                                                                       size_t* size) {
    return frame::GetSize(handle, reinterpret_cast<unsigned long*>(size));
}
LUMO_API lumoStatus_t lumoSDIImportFromDeviceDestroy(lumoSDIImportFromDeviceHandle_t handle) {
    return frame::Destroy(trace, "SDI Import from Device", handle);
}

// ---- export to host ----

LUMO_API lumoStatus_t lumoSDIExportToHostCreate(lumoSDIExportToHostHandle_t* handle, lumoSDIFormat_t format,
                                                void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return ExportCreate("SDI Export to host. Create", true, handle, format, staticParameters, maxWidth, maxHeight,
                        srcBuffer);
}
LUMO_API lumoStatus_t lumoSDIExportToHostCopy(lumoSDIExportToHostHandle_t handle, void* dst, unsigned* width,
                                              unsigned* height) {
    return ExportCopy("SDI Export to host. Copy", handle, dst, width, height);
}
LUMO_API lumoStatus_t lumoSDIExportToHostCopy3(lumoSDIExportToHostHandle_t handle, lumoChannelDescription_t* y,
                                               lumoChannelDescription_t* u, lumoChannelDescription_t* v) {
    return ExportCopy3("SDI Export to host. Copy", handle, y, u, v);
}
LUMO_API lumoStatus_t lumoSDIExportToHostChangeSrcBuffer(lumoSDIExportToHostHandle_t handle,
                                                         lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "SDI Export to host. Change source buffer", handle, srcBuffer, trace);
}
LUMO_API lumoStatus_t lumoSDIExportToHostGetAllocatedGpuMemorySize(lumoSDIExportToHostHandle_t handle, size_t* size) {
    return frame::GetSize(handle, reinterpret_cast<unsigned long*>(size));
}
LUMO_API lumoStatus_t lumoSDIExportToHostDestroy(lumoSDIExportToHostHandle_t handle) {
    return frame::Destroy(trace, "SDI Export to host", handle);
}

// ---- export to device ----

LUMO_API lumoStatus_t lumoSDIExportToDeviceCreate(lumoSDIExportToDeviceHandle_t* handle, lumoSDIFormat_t format,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return ExportCreate("SDI Export to Device. Create", false, handle, format, staticParameters, maxWidth, maxHeight,
                        srcBuffer);
}
LUMO_API lumoStatus_t lumoSDIExportToDeviceCopy(lumoSDIExportToDeviceHandle_t handle, void* dst, unsigned* width,
                                                unsigned* height) {
    return ExportCopy("SDI Export to Device. Copy", handle, dst, width, height);
}
LUMO_API lumoStatus_t lumoSDIExportToDeviceCopy3(lumoSDIExportToDeviceHandle_t handle, lumoChannelDescription_t* y,
                                                 lumoChannelDescription_t* u, lumoChannelDescription_t* v) {
    return ExportCopy3("SDI Export to device. Copy", handle, y, u, v);
}
LUMO_API lumoStatus_t lumoSDIExportToDeviceChangeSrcBuffer(lumoSDIExportToDeviceHandle_t handle,
                                                           lumoDeviceSurfaceBuffer_t* srcBuffer) {
    return frame::ChangeSrcBuffer(trace, "SDI Export to device. Change source buffer", handle, srcBuffer, trace);
}
LUMO_API lumoStatus_t lumoSDIExportToDeviceGetAllocatedGpuMemorySize(lumoSDIExportToDeviceHandle_t handle,
                                                                     size_t* size) {
    return frame::GetSize(handle, reinterpret_cast<unsigned long*>(size));
}
LUMO_API lumoStatus_t lumoSDIExportToDeviceDestroy(lumoSDIExportToDeviceHandle_t handle) {
    return frame::Destroy(trace, "SDI Export to Device", handle);
}
