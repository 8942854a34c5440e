// MalvarIsa.h - the HQLI kernels compiled for AVX2 on x86-64 hosts, and whether to use them
#pragma once

#include <cuda_runtime.h>

#include "debayer/DebayerTypes.h"
#include "lumo/lumoBase.h"

// True on an x86-64 host whose processor has AVX2 (decided once).
bool MalvarUseAvx2();

// The launch of malvar::Launch with every kernel compiled for AVX2; only called when
// MalvarUseAvx2() holds.
template <unsigned X, unsigned Y, unsigned A>
void MalvarAvx2Launch(lumoSurfaceFormat_t format, dim3 grid, dim3 block, cudaStream_t stream,
                      const GPUDebayerArgs& args);
