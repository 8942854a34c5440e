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

// True unless the plain scalar rows were asked for: rows with a hand-written vector form use it
// where the processor has it (both forms write the same bytes).
bool UseVectorRows();
// Makes every later launch of those rows use the scalar form (true) or the vector form (false);
// for tests and benchmarks.
void SetScalarRows(bool scalar);

}  // namespace filters
