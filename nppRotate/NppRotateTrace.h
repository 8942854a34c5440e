// NppRotateTrace.h - the rotate library's trace object and its quad writer
#pragma once

#include "core/BaseTrace.h"
#include "lumo/lumoNpp.h"

class NppRotateTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    // "\tname:" and the four corners: left bottom, left top, right top, right bottom.
    void Write(const char* name, NppQuadCorners_t corners);
};

extern NppRotateTrace nppRotateTrace;
