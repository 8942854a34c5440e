// PluginBinding.h - the binding of a sibling library to the SDK loaded in the process: its
// trace object adopts the SDK's file and thread table, its options follow the SDK's
#pragma once

#include "core/BaseTrace.h"
#include "core/CallFrame.h"
#include "core/GlobalOptions.h"
#include "core/HandleSignature.h"

namespace plugin {

// Checks the record's signature (LUMO_INVALID_HANDLE, nothing traced, nothing changed), binds
// `libraryTrace` to the SDK's trace, adopts the SDK's options and writes the library's
// "Library Name", "Library Version" and "Product Version" lines. Failures write nothing.
inline lumoStatus_t Bind(BaseTrace& libraryTrace, vevoRizParameters* record, const char* name,
                         const char* version) noexcept {
    return frame::Guard([&] {
        if (record == nullptr || record->signature != kLumoHandleSignature) LUMO_THROW(LUMO_INVALID_HANDLE);
        libraryTrace.Init(record->trace);
        globalOptions.Init(record->options);
        globalMethods.SetOptions(record->options);
        libraryTrace.WriteMessage("Library Name", name);
        libraryTrace.WriteMessage("Library Version", version);
        libraryTrace.WriteMessage("Product Version", "0.19.2.0");
    });
}

}  // namespace plugin
