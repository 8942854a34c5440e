// NppBaseTrace.h - the trace writer of the NPP plug-in libraries: adds the interpolation line
#pragma once

#include "core/BaseTrace.h"

class NppBaseTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    // "\tname: NPP_INTER_..." (or "Other").
    void Write(const char* name, lumoNPPImageInterpolation_t value);
};
