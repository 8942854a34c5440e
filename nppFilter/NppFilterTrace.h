// NppFilterTrace.h - the filter library's trace object and its record writers
#pragma once

#include "core/BaseTrace.h"
#include "lumo/lumoNpp.h"

const char* EnumToString(lumoNPPImageFilterType_t value);

class NppFilterTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    // "\tname: NPP_GAUSSIAN_SHARPEN" (or "Other").
    void Write(const char* name, lumoNPPImageFilterType_t type);
    void Write(const lumoNPPGaussianFilter_t* record);
    void Write(const lumoNPPUnsharpMaskFilter_t* record);
};

// Built when the library loads, without a file until the library is bound to the SDK.
extern NppFilterTrace nppFilterTrace;
