// CudaHelpers.h - the check that follows every kernel launch
#pragma once

// With the kernel-trace option on, waits for the device first. Then a pending launch or
// kernel error is written as "<tag> failure: <error text>" and raised as LUMO_INTERNAL_ERROR.
void LogCudaError(const char* tag);
