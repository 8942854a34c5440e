// DataTransferExports.cpp - the exported import, export and external-buffer functions
#include "core/CallFrame.h"
#include "core/SdkTrace.h"
#include "dataTransfer/DataExport.h"
#include "dataTransfer/DataImport.h"
#include "dataTransfer/ExternalBufferWrapper.h"
#include "lumo/lumoDataTransfer.h"

namespace {

// ---- import ----

template <class Handle>
lumoStatus_t ImportCreate(const char* header, Handle** handle, lumoSurfaceFormat_t format, unsigned maxWidth,
                          unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst) {
    // The callbacks log the arguments, build the component and log the result. The last one reads
    // *dst, which DataImport::Create fills only as its final step, after rejecting a null dst.
    return frame::Create(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("surface format", format);
            t.Write("max width", maxWidth);
            t.Write("max height", maxHeight);
        },
        [&](Handle& h) { h.Create(format, maxWidth, maxHeight, dst); },
        [&](SdkTrace& t, Handle&) { t.Write("destination buffer", *dst); });
}

// Shared by both import families; Handle decides whether src is read as host or device memory,
// through the flag its constructor sets.
template <class Handle>
lumoStatus_t ImportCopy(const char* header, Handle* handle, void* src, unsigned width, unsigned pitch,
                        unsigned height) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            // The pointer is logged as a plain address. The trace order is width, height, pitch,
            // while the call itself passes width, pitch, height, so take care when editing either
            // list.
            t.Write("source pointer", static_cast<const void*>(src));
            t.Write("width", width);
            t.Write("height", height);
            t.Write("pitch", pitch);
        },
        [&](Handle& h) { h.Copy(src, width, pitch, height); });
}

// ---- export ----

template <class Handle>
lumoStatus_t ExportCreate(const char* header, Handle** handle, lumoSurfaceFormat_t* format,
                          lumoDeviceSurfaceBuffer_t* src) {
    // Only the source is known on entry. The format is an output, so it is logged by the last
    // callback, once DataExport::Create has stored it.
    return frame::Create(
        trace, header, handle, [&](SdkTrace& t) { t.Write("source buffer", src); },
        [&](Handle& h) {
            // The output pointer is checked before the component does any work with the source.
            frame::RequireOut(format);
            h.Create(format, src);
        },
        [&](SdkTrace& t, Handle&) { t.Write("surface format", *format); });
}

// Shared by both export families. The size must equal the source's current image, and parameters
// may be null, in which case no R/B exchange is made.
template <class Handle>
lumoStatus_t ExportCopy(const char* header, Handle* handle, void* dst, unsigned width, unsigned pitch, unsigned height,
                        lumoExportParameters_t* parameters) {
    return frame::Work(
        trace, header, handle,
        [&](SdkTrace& t) {
            t.Write("destination pointer", static_cast<const void*>(dst));
            t.Write("width", width);
            t.Write("height", height);
            t.Write("pitch", pitch);
            t.Write("export parameters", static_cast<const void*>(parameters));
        },
        [&](Handle& h) { h.Export(dst, width, pitch, height, parameters); });
}

// Rebinding checks the new source and swaps a pointer without queuing a copy or a kernel, hence
// Sync::None, unlike the two copy helpers above.
template <class Handle>
lumoStatus_t ExportChangeSrcBuffer(const char* header, Handle* handle, lumoDeviceSurfaceBuffer_t* src) {
    return frame::Work(
        trace, header, handle, [&](SdkTrace& t) { t.Write("source buffer", src); },
        [&](Handle& h) { h.ChangeSrcBuffer(src); }, frame::Sync::None);
}

}  // namespace

// ==== Import from host ====

LUMO_API lumoStatus_t lumoImportFromHostCreate(lumoImportFromHostHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                               unsigned maxWidth, unsigned maxHeight,
                                               lumoDeviceSurfaceBuffer_t** dstBuffer) {
    // The handle type selects lumoImportFromHostStruct, whose constructor sets the host flag. The
    // surface returned in dstBuffer belongs to the component, so callers must not use it after the
    // handle is destroyed.
    return ImportCreate("Import from host. Create", handle, surfaceFmt, maxWidth, maxHeight, dstBuffer);
}

LUMO_API lumoStatus_t lumoImportFromHostCopy(lumoImportFromHostHandle_t handle, void* src, unsigned width,
                                             unsigned pitch, unsigned height) {
    // The import is queued and DataImport::Copy does not itself wait for it, in contrast to the
    // host export, which synchronizes the stream before it returns.
    return ImportCopy("Import from host. Copy", handle, src, width, pitch, height);
}

LUMO_API lumoStatus_t lumoImportFromHostGetAllocatedGpuMemorySize(lumoImportFromHostHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoImportFromHostDestroy(lumoImportFromHostHandle_t handle) {
    return frame::Destroy(trace, "Import from host", handle);
}

// ==== Import from device ====

LUMO_API lumoStatus_t lumoImportFromDeviceCreate(lumoImportFromDeviceHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                                 unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t** dstBuffer) {
    // Same path as the host family with the host flag off, so RGB12 and RGB16 get no staging
    // surface and need a smaller allocation.
    return ImportCreate("Import from device. Create", handle, surfaceFmt, maxWidth, maxHeight, dstBuffer);
}

LUMO_API lumoStatus_t lumoImportFromDeviceCopy(lumoImportFromDeviceHandle_t handle, void* src, unsigned width,
                                               unsigned pitch, unsigned height) {
    // For RGB12 and RGB16 the source address and pitch must also meet the word alignment that
    // DataImport::Copy requires, since the kernel reads the caller's memory directly.
    return ImportCopy("Import from device. Copy", handle, src, width, pitch, height);
}

LUMO_API lumoStatus_t lumoImportFromDeviceGetAllocatedGpuMemorySize(lumoImportFromDeviceHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoImportFromDeviceDestroy(lumoImportFromDeviceHandle_t handle) {
    return frame::Destroy(trace, "Import from device", handle);
}

// ==== Export to host ====

LUMO_API lumoStatus_t lumoExportToHostCreate(lumoExportToHostHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                             lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // surfaceFmt is an output here: it receives the caller-side format of the source, so a planar
    // RGB source is reported as its interleaved counterpart.
    return ExportCreate("Export to host. Create", handle, surfaceFmt, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToHostExclusiveCreate(lumoExportToHostHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // Builds the same component as lumoExportToHostCreate; only the trace header differs.
    return ExportCreate("Export to host. Create (exclusive)", handle, surfaceFmt, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToHostCopy(lumoExportToHostHandle_t handle, void* dst, unsigned width, unsigned pitch,
                                           unsigned height, lumoExportParameters_t* parameters) {
    // DataExport::Export waits for the stream at its end in this family, so dst holds the image
    // once the call succeeds.
    return ExportCopy("Export to host. Copy", handle, dst, width, pitch, height, parameters);
}

LUMO_API lumoStatus_t lumoExportToHostChangeSrcBuffer(lumoExportToHostHandle_t handle,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // A source that fails the checks leaves the earlier one bound, so the handle stays usable with
    // it.
    return ExportChangeSrcBuffer("Export to host. Change source buffer", handle, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToHostGetAllocatedGpuMemorySize(lumoExportToHostHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

// The memory line of this family is taken through the size query before the handle check:
// a wrong handle shows no allocation and then fails.
LUMO_API lumoStatus_t lumoExportToHostDestroy(lumoExportToHostHandle_t handle) {
    // The whole body runs inside the guard, which yields the status that Finish receives at the
    // end. A failed handle check therefore skips the deletion and the closing lines.
    const lumoStatus_t status = frame::Guard([&] {
        // Destroy has no arguments to log beyond the handle, so the header gets an empty callback.
        auto none = [](SdkTrace&) {
        };
        frame::detail::Header(trace, "Export to host. Destroy", static_cast<const void*>(handle), none, true);
        size_t size = 0;
        // The size is reset on failure, so the memory line shows 0 whatever the query left behind.
        if (lumoExportToHostGetAllocatedGpuMemorySize(handle, &size) != LUMO_OK) size = 0;
        trace.WriteMemInfo(size);
        // This must stay ahead of the delete, because the failed size query above is deliberately
        // not treated as an error.
        CheckHandle(handle);
        // The DataExport destructor clears its source pointer first, so the surface owned by the
        // other component survives this deletion.
        delete handle;
        if (trace.IsActive()) {
            trace.WriteMessage("Export to host. Destroyed.");
            trace.WriteMemInfo(0);
        }
    });
    return frame::detail::Finish(trace, status);
}

// ==== Export to device ====

LUMO_API lumoStatus_t lumoExportToDeviceCreate(lumoExportToDeviceHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                               lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // With the host flag off, the later copies go from device to device and Export adds no wait of
    // its own.
    return ExportCreate("Export to device. Create", handle, surfaceFmt, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToDeviceExclusiveCreate(lumoExportToDeviceHandle_t* handle,
                                                        lumoSurfaceFormat_t* surfaceFmt,
                                                        lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // Differs from lumoExportToDeviceCreate only in its trace header.
    return ExportCreate("Export to device. Create (exclusive)", handle, surfaceFmt, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToDeviceCopy(lumoExportToDeviceHandle_t handle, void* dst, unsigned width,
                                             unsigned pitch, unsigned height, lumoExportParameters_t* parameters) {
    // dst is a device address here. With LUMO_CONVERT_BGR on an LUMO_RGB8 source, the exchange
    // kernel writes straight into these rows and leaves the source unchanged.
    return ExportCopy("Export to device. Copy", handle, dst, width, pitch, height, parameters);
}

LUMO_API lumoStatus_t lumoExportToDeviceChangeSrcBuffer(lumoExportToDeviceHandle_t handle,
                                                        lumoDeviceSurfaceBuffer_t* srcBuffer) {
    // The new source is compared with the maxima and format recorded at Create, so several changes
    // in a row cannot drift away from them.
    return ExportChangeSrcBuffer("Export to device. Change source buffer", handle, srcBuffer);
}

LUMO_API lumoStatus_t lumoExportToDeviceGetAllocatedGpuMemorySize(lumoExportToDeviceHandle_t handle, size_t* size) {
    return frame::GetSize(handle, size);
}

LUMO_API lumoStatus_t lumoExportToDeviceDestroy(lumoExportToDeviceHandle_t handle) {
    // Uses the common destroy path, without the separate size query that the host export makes.
    return frame::Destroy(trace, "Export to device", handle);
}

// ==== External buffer wrapper ====

// Create writes the creation lines and, after success, the handle and the descriptor; the
// wrapper holds no device memory, so no memory line follows them.
LUMO_API lumoStatus_t lumoExternalBufferWrapperCreate(lumoExternalBufferWrapperHandle_t* handle,
                                                      lumoSurfaceFormat_t surfaceFmt, void* buffer, uint64_t bufferSize,
                                                      unsigned maxWidth, unsigned maxPitch, unsigned maxHeight,
                                                      lumoDeviceSurfaceBuffer_t** dstBuffer) {
    const lumoStatus_t status = frame::Guard([&] {
        // Kept as a named callback because this function calls the header step itself instead of
        // going through frame::Create.
        auto args = [&](SdkTrace& t) {
            t.Write("surface format", surfaceFmt);
            t.Write("max width", maxWidth);
            t.Write("max pitch", maxPitch);
            t.Write("max height", maxHeight);
            t.Write("buffer pointer", static_cast<const void*>(buffer));
            t.Write("buffer size", static_cast<unsigned long>(bufferSize));
        };
        // The arguments are logged before anything is checked, so a rejected call still has them
        // in the trace. The handle is passed as null because none exists yet.
        frame::detail::Header(trace, "External Buffer Wrapper. Create", nullptr, args, false);
        trace.WriteMemInfo(0);
        frame::RequireOut(handle);
        // The unique_ptr owns the wrapper until Create has succeeded. If Create throws, the
        // wrapper is freed and *handle is not written.
        std::unique_ptr<lumoExternalBufferWrapperStruct> wrapper(new lumoExternalBufferWrapperStruct());
        wrapper->Create(surfaceFmt, buffer, bufferSize, maxWidth, maxPitch, maxHeight, dstBuffer);
        *handle = wrapper.release();
        // Both outputs are read only here, after the wrapper's Create has returned and the handle
        // has been stored.
        if (trace.IsActive()) {
            trace.Write("handle", static_cast<const void*>(*handle));
            trace.Write("destination buffer", *dstBuffer);
        }
    });
    return frame::detail::Finish(trace, status);
}

LUMO_API lumoStatus_t lumoExternalBufferWrapperChangeBuffer(lumoExternalBufferWrapperHandle_t handle, void* buffer,
                                                            uint64_t bufferSize) {
    // Changing the buffer asks for no stream synchronization, as with the source change of the
    // exports.
    return frame::Work(
        trace, "External Buffer Wrapper. Change source buffer", handle,
        [&](SdkTrace& t) {
            t.Write("buffer pointer", static_cast<const void*>(buffer));
            t.Write("buffer size", static_cast<unsigned long>(bufferSize));
        },
        [&](lumoExternalBufferWrapperStruct& w) { w.ChangeSrcBuffer(buffer, bufferSize); }, frame::Sync::None);
}

LUMO_API lumoStatus_t lumoExternalBufferWrapperCopy(lumoExternalBufferWrapperHandle_t handle, unsigned width,
                                                    unsigned pitch, unsigned height) {
    // No pointer is passed: the image is taken from the buffer given at Create or at the last
    // change, and only its width, pitch and height come with the call.
    return frame::Work(
        trace, "External Buffer Wrapper. Copy", handle,
        [&](SdkTrace& t) {
            t.Write("width", width);
            t.Write("pitch", pitch);
            t.Write("height", height);
        },
        [&](lumoExternalBufferWrapperStruct& w) { w.Copy(width, pitch, height); });
}

// Destroy: the handle check, the deletion, then the memory line (the wrapper had none).
LUMO_API lumoStatus_t lumoExternalBufferWrapperDestroy(lumoExternalBufferWrapperHandle_t handle) {
    const lumoStatus_t status = frame::Guard([&] {
        auto none = [](SdkTrace&) {
        };
        frame::detail::Header(trace, "External Buffer Wrapper. Destroy", static_cast<const void*>(handle), none, true);
        // A handle that fails this check leaves through the guard, so neither the deletion nor the
        // memory line below it runs.
        CheckHandle(handle);
        delete handle;
        trace.WriteMemInfo(0);
    });
    return frame::detail::Finish(trace, status);
}
