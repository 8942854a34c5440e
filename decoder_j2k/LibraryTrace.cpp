// LibraryTrace.cpp - the trace object the shared core code of this library writes to
#include "DecoderTrace.h"
#include "core/GlobalOptions.h"

BaseTrace* GetBaseTrace() { return &j2kDecoderTrace; }
