// NppRotateTrace.cpp - the rotate library's trace object
#include "NppRotateTrace.h"

NppRotateTrace nppRotateTrace;

BaseTrace* GetBaseTrace() { return &nppRotateTrace; }

void NppRotateTrace::Write(const char* name, NppQuadCorners_t corners) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    static const char* const kLabels[4] = {"left bottom corner", "left top corner", "right top corner",
                                           "right bottom corner"};
    std::ostream& o = *s;
    o << prefix << name << ":\n";
    for (int i = 0; i < 4; ++i)
        o << double_prefix << kLabels[i] << ": (" << corners.corners[i][0] << ", " << corners.corners[i][1] << ")\n";
}
