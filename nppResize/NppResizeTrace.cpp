// NppResizeTrace.cpp - the resize library's trace object
#include "NppResizeTrace.h"

NppBaseTrace nppResizeTrace;

BaseTrace* GetBaseTrace() { return &nppResizeTrace; }
