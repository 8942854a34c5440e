// StreamGlobal.cpp - the per-thread default stream and the wait for it
#include "core/StreamGlobal.h"

#include "core/lumoException.h"

cudaStream_t GetDefaultStream() { return cudaStreamPerThread; }

void DefaultStreamSynchronize() {
    const cudaError_t error = cudaStreamSynchronize(GetDefaultStream());
    if (error != cudaSuccess)
        lumoException::ThrowCuda(LUMO_EXECUTION_FAILURE, __FILE__, __LINE__, error, "cudaStreamSynchronize");
}
