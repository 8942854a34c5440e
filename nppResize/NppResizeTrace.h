// NppResizeTrace.h - the resize library's trace object (the NPP trace with interpolation texts)
#pragma once

#include "core/NppBaseTrace.h"

extern NppBaseTrace nppResizeTrace;
