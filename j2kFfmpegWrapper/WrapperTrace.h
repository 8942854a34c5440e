// WrapperTrace.h - the wrapper library's trace object and its record writer
#pragma once

#include "core/BaseTrace.h"
#include "lumo/lumoJ2kFfmpegWrapper.h"

class J2kFfmpegWrapperTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    void Write(const lumoJ2kDecoderFfmpegWrapperOptions_t* options);
};

// Built when the library loads; writes nowhere until a library init binds it.
extern J2kFfmpegWrapperTrace j2kFfmpegWrapperTrace;
