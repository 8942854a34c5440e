// DirectionalNeon.cpp - the directional debayers' row pipeline compiled for aarch64 hosts, whose
// vectors are NEON's: the float stages as the compiler vectorises them, the pairs of sites
// interleaved into the output by structure stores
#include "debayer/DirectionalIsa.h"

#include <cuda_kernel.h>

#include "core/GpuMemoryKernels.h"
#include "core_common/VectorIsa.h"

#if LUMO_NEON

#include <arm_neon.h>

// The kernel once more, in a namespace of its own (the build uses no fused multiply-add, so
// every value is rounded as in the portable pass). Floating-point comparisons are taken as not
// trapping, so the direction choices compile to selects.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
namespace directional_neon {
#include "debayer/DirectionalKernel.h"

#include "debayer/DirectionalStream.h"
#include "debayer/DirectionalDfpd8.h"
}  // namespace directional_neon
#pragma GCC pop_options

namespace directional {

bool UseNeon() { return true; }

cudaError_t RunPlanarNeon(int method, int tileCellsY, dim3 grid, dim3 block, cudaStream_t stream, const uint16_t* src,
                          size_t srcPitch, int w, int h, int pattern, uint16_t* r, uint16_t* g, uint16_t* b,
                          size_t dstPitch, float top, float eps) {
    // The row-pipelined pass: one tile height whatever the launch's variant, the same bytes.
    (void)tileCellsY;
    return directional_neon::directional::RunPlanarStream(method, grid, block, stream, src, srcPitch, w, h, pattern, r,
                                                          g, b, dstPitch, top, eps);
}

cudaError_t RunRgb8Neon(dim3 grid, dim3 block, cudaStream_t stream, const uint8_t* src, size_t srcPitch, int w, int h,
                        int pattern, uint8_t* dst, size_t dstPitch) {
    return directional_neon::directional::RunRgb8Int(grid, block, stream, src, srcPitch, w, h, pattern, dst, dstPitch);
}

}  // namespace directional

#else

namespace directional {
bool UseNeon() { return false; }
cudaError_t RunPlanarNeon(int, int, dim3, dim3, cudaStream_t, const uint16_t*, size_t, int, int, int, uint16_t*,
                          uint16_t*, uint16_t*, size_t, float, float) {
    return cudaErrorInvalidDeviceFunction;
}
cudaError_t RunRgb8Neon(dim3, dim3, cudaStream_t, const uint8_t*, size_t, int, int, int, uint8_t*, size_t) {
    return cudaErrorInvalidDeviceFunction;
}
}  // namespace directional

#endif
