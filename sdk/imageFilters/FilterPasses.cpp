// FilterPasses.cpp - the process-wide choice between staged kernels and fused passes
#include "FilterPasses.h"

#include <atomic>

namespace filters {
namespace {
std::atomic<bool> forceStaged{false};
}

bool UseFusedPasses() { return !forceStaged.load(std::memory_order_relaxed); }
void SetStagedPasses(bool staged) { forceStaged.store(staged, std::memory_order_relaxed); }

}  // namespace filters
