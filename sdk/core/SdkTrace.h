// SdkTrace.h - the SDK's trace object: the base writers plus the writers of the SDK's own
// enumerations and records; the global trace objects of the SDK
#pragma once

#include "core/BaseTrace.h"
#include "core/GlobalOptions.h"
#include "core/TraceFile.h"
#include "lumo/lumoJpeg.h"

class SdkTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;

    // ---- enumeration writers: "\tname: <display text>" ----
    void Write(const char* name, lumoDebayerType_t value);
    void Write(const char* name, lumoRawFormat_t value);
    void Write(const char* name, lumoSDIFormat_t value);
    void Write(const char* name, lumoImageFilterType_t value);
    void Write(const char* name, lumoAffineTransformations_t value);
    void Write(const char* name, lumoResizeType_t value);
    void Write(const char* name, lumoJpegFormat_t value);
    void Write(const char* name, lumoChannelType_t value);
    void Write(const char* name, lumoHDRImportType_t value);
    void Write(const char* name, lumoHDRBuilderFormat_t value);
    void Write(const char* name, lumoHDRImageExposure_t value);
    void Write(const char* name, lumoHistogramType_t value);
    void Write(const char* name, lumoDenoiseThresholdFunctionType_t value);
    void Write(const char* name, lumoWaveletType_t value);
    void Write(const char* name, lumoColorSaturationOperationType_t value);

    // ==== record writers of the SDK's records (pipeline, export, filter, LUT, JPEG, ...) ====
    // Declared here by their owner and defined in core/SdkTraceRecords.cpp.
    // ==== end of record writers ====
};

// The SDK's global objects, built in this order when the library loads (core/Globals.cpp).
extern vevoRizParameters sdkParameters;
extern TraceFile traceFile;
extern SdkTrace trace;
