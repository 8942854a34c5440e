// FilterPasses.h - which form of a filter runs on this device: the staged kernels meant for the
// GPU (apron copy, work planes) or the fused CPU pass that reads the source once; both write the
// same bytes
#pragma once

namespace filters {

// True unless the staged kernels were asked for.
bool UseFusedPasses();
// Makes every later Transform of the filters that have both forms run the staged kernels (true)
// or the fused pass (false); for tests and benchmarks.
void SetStagedPasses(bool staged);

}  // namespace filters
