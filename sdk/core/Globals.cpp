// Globals.cpp - the SDK's global objects, built in this order when the library loads and
// destroyed in the reverse order at process exit
#include "core/GlobalOptions.h"
#include "core/HandleSignature.h"
#include "core/SdkTrace.h"
#include "core/TraceFile.h"

vevoRizParameters sdkParameters = {kLumoHandleSignature, nullptr, nullptr};
TraceFile traceFile;
SdkTrace trace(&traceFile);
GlobalOptions globalOptions;
GlobalMethods globalMethods(&globalOptions);

BaseTrace* GetBaseTrace() { return &trace; }
