// LibraryGlobals.cpp - the encoder library's own options pair and the trace object the shared
// core code of this library writes to. lumoEncoderJ2kLibraryInit fills them from the SDK.
#include "EncoderTrace.h"
#include "core/GlobalOptions.h"

GlobalOptions globalOptions;
GlobalMethods globalMethods(nullptr);

BaseTrace* GetBaseTrace() { return &j2kTrace; }
