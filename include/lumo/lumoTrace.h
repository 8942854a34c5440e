/* lumoTrace.h - the trace file of the process: open, configure and close it */
#ifndef LUMO_TRACE_H
#define LUMO_TRACE_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Opens the trace file (truncating it) and writes the product lines; LUMO_IO_ERROR when the
   file cannot be opened. Numbered and cyclic files must be enabled before this call. */
LUMO_API lumoStatus_t lumoTraceCreate(const char* path);
/* Writes the calling thread's pending lines and closes the trace file. */
LUMO_API lumoStatus_t lumoTraceClose(void);
/* Every single trace write becomes a block of its own; only while a trace file is open. */
LUMO_API lumoStatus_t lumoTraceEnableFlush(bool enable);
/* Table records are written whole. */
LUMO_API lumoStatus_t lumoTraceEnableLUTDump(bool enable);
/* A new numbered file after every `messagesPerFile` blocks (10..100000). */
LUMO_API lumoStatus_t lumoTraceEnableMultipleFiles(int messagesPerFile);
/* Numbered files reused in a cycle of `maxFiles` files (2..100). */
LUMO_API lumoStatus_t lumoTraceEnableCyclicFiles(int messagesPerFile, int maxFiles);

#endif
