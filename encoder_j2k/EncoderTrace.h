// EncoderTrace.h - the encoder library's trace object and its record writers
#pragma once

#include "core/BaseTrace.h"
#include "lumo/lumoEncoderJ2k.h"

// The record writers are exported from the library for hosts that trace the encoder's records
// themselves; each writes nothing while the trace is inactive.
class __attribute__((visibility("default"))) J2KTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    ~J2KTrace() = default;
    // A block: "\tlumoEncoderJ2kStaticParameters_t:", one "\t\t<label>: <value>" line per traced
    // field, an empty line; a null record: "\tlumoEncoderJ2kStaticParameters_t: NULL".
    void Write(const lumoEncoderJ2kStaticParameters_t* record);
    void Write(const lumoEncoderJ2kDynamicParameters_t* record);
    void Write(const lumoEncoderJ2kOutput_t* record);
    // "\t<name>: <algorithm text>".
    void Write(const char* name, lumoEncoderJ2kAlgorithmType_t value);
};

// Built when the library loads; writes nowhere until lumoEncoderJ2kLibraryInit binds it.
extern J2KTrace j2kTrace;

// "Unknown", "Reversible", "Irreversible"; "Other" for any other value.
const char* J2kAlgorithmTypeText(int value);
