// DeviceCalls.h - what a failed device call does to the encoding call that made it
#pragma once

#include <cuda_runtime.h>

#include "lumo/lumoBase.h"

// A device call that fails inside an encoding call (Transform, AddImageToBatch, TransformBatch,
// GetNextEncodedImage) fails that call: the "Internal error" line goes to the library trace and
// the call ends with a lumoException of the status below, which the exported function returns
// (and whose pending device error it takes back). Nothing that the failed step should have
// delivered is used after it.
//   - a copy, a clear, an event record or wait, a stream synchronisation (where a kernel that
//     failed while running shows): LUMO_EXECUTION_FAILURE;
//   - a launch, or host work run on a stream in a launch's place: LUMO_INTERNAL_ERROR.
namespace j2kdevice {

// Writes "Internal error" and throws `status`.
[[noreturn]] void Failed(lumoStatus_t status);

inline void RequireCopy(cudaError_t e) {
    if (e != cudaSuccess) Failed(LUMO_EXECUTION_FAILURE);
}
inline void RequireEvent(cudaError_t e) {
    if (e != cudaSuccess) Failed(LUMO_EXECUTION_FAILURE);
}
inline void RequireSync(cudaError_t e) {
    if (e != cudaSuccess) Failed(LUMO_EXECUTION_FAILURE);
}
inline void RequireLaunch(cudaError_t e) {
    if (e != cudaSuccess) Failed(LUMO_INTERNAL_ERROR);
}

}  // namespace j2kdevice
