// StreamGlobal.h - the per-thread default stream on which every launch, copy and event of the
// library is issued, and the wait for it
#pragma once

#include <cuda_runtime.h>

// The calling thread's own default stream: calls from different threads never serialise on
// one stream, and a call sees the results of the earlier calls of its thread in order.
cudaStream_t GetDefaultStream();

// Waits for the calling thread's default stream; a device failure raises
// LUMO_EXECUTION_FAILURE with the device error and "cudaStreamSynchronize".
void DefaultStreamSynchronize();
