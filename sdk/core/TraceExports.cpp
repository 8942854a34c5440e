// TraceExports.cpp - the exported lumoTrace family: open, configure and close the trace file
#include "lumo/lumoTrace.h"

#include "core/CallFrame.h"
#include "core/SdkTrace.h"

namespace {
// Opens, configures and closes the trace file through two shared objects: traceFile holds the file
// and its settings, trace writes the messages. Multiple or cyclic files must be chosen before
// lumoTraceCreate, because the open decides whether the name carries a number. The flush setting
// comes after it, as it is ignored while no file is open.
constexpr const char* kProductName = "Brenholt SDK";
constexpr const char* kProductVersion = "0.19.2.0";
}  // namespace

LUMO_API lumoStatus_t lumoTraceCreate(const char* path) {
    return frame::Untraced([&] {
        traceFile.Open(path);
        trace.WriteMessage("Product Name", kProductName);
        trace.WriteMessage("Product Version", kProductVersion);
    });
}

LUMO_API lumoStatus_t lumoTraceClose(void) {
    lumoStatus_t flushed = LUMO_OK;
    const lumoStatus_t status = frame::Untraced([&] {
        // Flushed before the close, while the file can still receive text; the result is reported
        // only if the body itself succeeds.
        flushed = trace.FlushStream();
        traceFile.Close();
    });
    return status != LUMO_OK ? status : flushed;
}

LUMO_API lumoStatus_t lumoTraceEnableFlush(bool enable) {
    return frame::Untraced([&] { traceFile.SetFlush(enable); });
}

LUMO_API lumoStatus_t lumoTraceEnableLUTDump(bool enable) {
    return frame::Untraced([&] { trace.SetLUTDump(enable); });
}

LUMO_API lumoStatus_t lumoTraceEnableMultipleFiles(int messagesPerFile) {
    return frame::Untraced([&] { traceFile.EnableMultipleFiles(messagesPerFile); });
}

LUMO_API lumoStatus_t lumoTraceEnableCyclicFiles(int messagesPerFile, int maxFiles) {
    return frame::Untraced([&] { traceFile.EnableCyclicFiles(messagesPerFile, maxFiles); });
}
