// SimplePipelineAvx512.cpp - the HQLI interior of the simple pipeline's vector rows compiled for
// AVX-512 (x86-64 hosts), chosen at run time; integer filters, so the same samples
#include "simplePipeline/SimplePipelineRows.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

#include "core/GpuMemoryKernels.h"
#include "core/SurfaceTraits.h"
#include "debayer/DebayerTypes.h"
#include "lumo/lumoBase.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CUDACC__)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,prefer-vector-width=512")
namespace simplerows_avx512 {
#include "debayer/MalvarKernel.h"
}  // namespace simplerows_avx512

void SimpleInteriorAvx512(const uint16_t* const rows[5], int begin, int pairs, bool redRow, uint16_t* r, uint16_t* g,
                          uint16_t* b, int top) {
    simplerows_avx512::malvar::InteriorPlanar16{r, g, b, top}(rows, begin, pairs, redRow);
}
#pragma GCC pop_options

#else

void SimpleInteriorAvx512(const uint16_t* const*, int, int, bool, uint16_t*, uint16_t*, uint16_t*, int) {}

#endif
