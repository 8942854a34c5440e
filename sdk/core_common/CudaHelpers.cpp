// CudaHelpers.cpp - the launch check after every kernel
#include "core/CudaHelpers.h"

#include <cuda_runtime.h>

#include "core/BaseTrace.h"
#include "core/GlobalOptions.h"
#include "core/lumoException.h"

void LogCudaError(const char* tag) {
    const GlobalOptions* options = globalMethods.GetOptions();
    if (options != nullptr && options->GetKernelTrace()) (void)cudaDeviceSynchronize();
    const cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) return;
    if (BaseTrace* trace = GetBaseTrace()) trace->Write(tag != nullptr ? tag : "", error);
    LUMO_THROW(LUMO_INTERNAL_ERROR);
}
