// CallFrame.h - the frame of every exported function: trace header and argument lines,
// handle check, the operation, optional device synchronisation, the "Status" line, and the
// turning of every failure into a status (no exception leaves an exported function).
//
// Usage, for a family whose handle is the usual record (signature, then the component):
//
//   struct lumoCropHandleStruct : ComponentHandle<Crop> {};   // public: lumoCropHandle_t
//
//   LUMO_API lumoStatus_t lumoCropCreate(lumoCropHandle_t* handle, unsigned maxW, unsigned maxH,
//                                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
//       return frame::Create(trace, "Crop. Create", handle,
//           [&](SdkTrace& t) { t.Write("max width", maxW); t.Write("max height", maxH); t.Write("source buffer", src); },
//           [&](lumoCropHandleStruct& h) { frame::RequireOut(dst); h.component = new Crop(); h.component->Create(maxW, maxH, src, dst); },
//           [&](SdkTrace& t, lumoCropHandleStruct&) { t.Write("destination buffer", *dst); });
//   }
//   LUMO_API lumoStatus_t lumoCropTransform(lumoCropHandle_t handle, unsigned w, unsigned h) {
//       return frame::Work(trace, "Crop. Transform", handle,
//           [&](SdkTrace& t) { t.Write("width", w); t.Write("height", h); },
//           [&](lumoCropHandleStruct& r) { r.component->Transform(w, h); });
//   }
//   LUMO_API lumoStatus_t lumoCropGetAllocatedGpuMemorySize(lumoCropHandle_t handle, unsigned long* size) {
//       return frame::GetSize(handle, size);
//   }
//   LUMO_API lumoStatus_t lumoCropDestroy(lumoCropHandle_t handle) { return frame::Destroy(trace, "Crop", handle); }
//
// The usual ChangeSrcBuffer is frame::ChangeSrcBuffer; other calls without GPU work pass
// frame::Sync::None as the last argument of frame::Work (no device synchronisation).
// frame::Component(record) is the record's component, a record without one refused. The
// argument lambda runs only while the trace is active; the "handle" line is written by the frame. A handle class that is the component
// itself derives from lumoSignature. A null out pointer is refused with frame::RequireOut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

#include <cuda_runtime.h>

#include "core/BaseTrace.h"
#include "core/Component.h"
#include "core/GlobalOptions.h"
#include "core/HandleSignature.h"
#include "core/lumoException.h"

// The usual handle record: the signature, then the component it owns.
template <class Component>
struct ComponentHandle {
    uint32_t signature = kLumoHandleSignature;
    Component* component = nullptr;

    ComponentHandle() = default;
    ~ComponentHandle() { delete component; }
    ComponentHandle(const ComponentHandle&) = delete;
    ComponentHandle& operator=(const ComponentHandle&) = delete;
};

namespace frame {

// Whether a work call ends with GlobalMethods::Synchronize (every call that runs GPU work).
enum class Sync { Device, None };

// Fails with LUMO_INVALID_VALUE when an out pointer is null.
inline void RequireOut(const void* pointer) {
    if (pointer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
}

// A failed runtime call (copy, allocation, launch) leaves its error pending on the calling
// thread. Once the failure has become the status of the exported call, the pending error is
// taken back, so that the launch check of a later, healthy call does not report it again.
// A sticky device fault stays: the runtime keeps returning it.
inline void ClearPendingDeviceError() noexcept { (void)cudaGetLastError(); }

// Runs `fn`; a lumoException gives its status, any other exception LUMO_UNKNOWN_ERROR.
template <class Fn>
inline lumoStatus_t Guard(Fn&& fn) noexcept {
    try {
        fn();
        return LUMO_OK;
    } catch (const lumoException& e) {
        ClearPendingDeviceError();
        return e.GetStatus();
    } catch (...) {
        ClearPendingDeviceError();
        return LUMO_UNKNOWN_ERROR;
    }
}

// An untraced exported function (options, descriptors, size queries): failures to statuses.
template <class Fn>
inline lumoStatus_t Untraced(Fn&& fn) noexcept {
    return Guard(std::forward<Fn>(fn));
}

namespace detail {

template <class H, class = void>
struct HasSizeQuery : std::false_type {};
template <class H>
struct HasSizeQuery<H,
                    std::void_t<decltype(std::declval<H&>().GetAllocatedGpuMemorySize(std::declval<unsigned long*>()))>>
    : std::true_type {};

// The allocation size of a handle: the handle's own query, or its component's.
template <class Handle>
inline unsigned long MemorySize(Handle& handle) {
    unsigned long size = 0;
    if constexpr (HasSizeQuery<Handle>::value) {
        handle.GetAllocatedGpuMemorySize(&size);
    } else {
        if (handle.component != nullptr) handle.component->GetAllocatedGpuMemorySize(&size);
    }
    return size;
}

// The "Status" line and the hand-over of the block; a trace failure never changes the status.
template <class Trace>
inline lumoStatus_t Finish(Trace& trace, lumoStatus_t status) noexcept {
    try {
        trace.Write("Status", status);
        trace.FlushStream();
    } catch (...) {}
    return status;
}

template <class Trace, class ArgsFn>
inline void Header(Trace& trace, const char* header, const void* handle, ArgsFn& args, bool withHandle) {
    trace.FlushStream();
    if (!trace.IsActive()) return;
    trace.WriteMessage(header);
    if (withHandle) trace.Write("handle", handle);
    args(trace);
}

}  // namespace detail

// A traced work call (Transform, Copy, Select, ChangeSrcBuffer ...): header, "handle", the
// argument lines, the handle check, op(handle record), the synchronisation, "Status".
template <class Trace, class Handle, class ArgsFn, class OpFn>
inline lumoStatus_t Work(Trace& trace, const char* header, Handle* handle, ArgsFn&& args, OpFn&& op,
                         Sync sync = Sync::Device) noexcept {
    const lumoStatus_t status = Guard([&] {
        detail::Header(trace, header, static_cast<const void*>(handle), args, true);
        CheckHandle(handle);
        op(*handle);
        if (sync == Sync::Device) globalMethods.Synchronize();
    });
    return detail::Finish(trace, status);
}

// The component of the usual handle record; a record without one is refused as an invalid handle.
template <class Handle>
inline auto& Component(Handle& handle) {
    if (handle.component == nullptr) LUMO_THROW(LUMO_INVALID_HANDLE);
    return *handle.component;
}

// The usual ChangeSrcBuffer: header, "handle", the "source buffer" line, the handle check, then the component's
// ChangeSrcBuffer, which writes its own lines to `componentTrace`; no device synchronisation.
template <class Trace, class Handle, class ComponentTrace>
inline lumoStatus_t ChangeSrcBuffer(Trace& trace, const char* header, Handle* handle, lumoDeviceSurfaceBuffer_t* src,
                                    ComponentTrace& componentTrace) noexcept {
    return Work(
        trace, header, handle,
        [&](Trace& t) { t.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(src)); },
        [&](Handle& h) { frame::Component(h).ChangeSrcBuffer(src, componentTrace); }, Sync::None);
}

// A traced Create: header, the creation lines, the memory line, then a new handle that
// build(handle) completes (component built and created). Only on success is the handle
// written to `out`, traced as "handle" with the outputs(trace, handle) lines and the
// memory line of its allocation. On failure the handle and its component are deleted and
// `out` is left as it was. A null `out`: LUMO_INVALID_VALUE.
template <class Trace, class Handle, class ArgsFn, class BuildFn, class OutputsFn>
inline lumoStatus_t Create(Trace& trace, const char* header, Handle** out, ArgsFn&& args, BuildFn&& build,
                           OutputsFn&& outputs) noexcept {
    const lumoStatus_t status = Guard([&] {
        detail::Header(trace, header, nullptr, args, false);
        trace.WriteMemInfo(0);
        RequireOut(out);
        std::unique_ptr<Handle> handle(new Handle());
        build(*handle);
        Handle* made = handle.release();
        *out = made;
        if (trace.IsActive()) {
            trace.Write("handle", static_cast<const void*>(made));
            outputs(trace, *made);
            trace.WriteMemInfo(detail::MemorySize(*made));
        }
    });
    return detail::Finish(trace, status);
}

// A traced Destroy with its own header and closing texts: header, "handle", the handle check
// (a wrong signature frees nothing), the memory line, the deletion, `destroyed`, the memory
// line after it, "Status".
template <class Trace, class Handle>
inline lumoStatus_t Destroy(Trace& trace, const char* header, const char* destroyed, Handle* handle) noexcept {
    const lumoStatus_t status = Guard([&] {
        auto none = [](Trace&) {
        };
        detail::Header(trace, header, static_cast<const void*>(handle), none, true);
        CheckHandle(handle);
        if (trace.IsActive()) trace.WriteMemInfo(detail::MemorySize(*handle));
        delete handle;
        if (trace.IsActive()) {
            trace.WriteMessage(destroyed);
            trace.WriteMemInfo(0);
        }
    });
    return detail::Finish(trace, status);
}

// The usual Destroy: header "<family>. Destroy", closing text "<family>. Destroyed.".
template <class Trace, class Handle>
inline lumoStatus_t Destroy(Trace& trace, const char* family, Handle* handle) noexcept {
    char header[160];
    char destroyed[160];
    std::snprintf(header, sizeof(header), "%s. Destroy", family);
    std::snprintf(destroyed, sizeof(destroyed), "%s. Destroyed.", family);
    return Destroy(trace, header, destroyed, handle);
}

// The untraced size query: handle check, then the allocation size in bytes.
template <class Handle>
inline lumoStatus_t GetSize(Handle* handle, unsigned long* size) noexcept {
    return Guard([&] {
        CheckHandle(handle);
        RequireOut(size);
        *size = detail::MemorySize(*handle);
    });
}

}  // namespace frame
