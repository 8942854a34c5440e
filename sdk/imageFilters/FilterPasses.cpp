// FilterPasses.cpp - the process-wide choice between staged kernels and fused passes
#include "FilterPasses.h"

#include <cuda_kernel.h>

#include <atomic>

namespace filters {
namespace {
// The fused CPU passes where the device runs host passes, the staged kernels on a CUDA device.
std::atomic<bool> forceStaged{!cudacpu::kHostPasses};
std::atomic<bool> forceScalar{false};
}  // namespace

bool UseFusedPasses() { return !forceStaged.load(std::memory_order_relaxed); }
void SetStagedPasses(bool staged) { forceStaged.store(staged, std::memory_order_relaxed); }
bool UseVectorRows() { return !forceScalar.load(std::memory_order_relaxed); }
void SetScalarRows(bool scalar) { forceScalar.store(scalar, std::memory_order_relaxed); }

}  // namespace filters
