// NppBaseTrace.cpp - the interpolation line of the NPP plug-in libraries
#include "core/NppBaseTrace.h"

#include "core/EnumToString.h"

void NppBaseTrace::Write(const char* name, lumoNPPImageInterpolation_t value) { WriteText(name, EnumToString(value)); }
