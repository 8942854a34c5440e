// OutputStage.cpp - the launch of the output stage: a thread a row of the region on the CPU road, the
// GPU form's kernels where the GPU forms run
#include "OutputStage.h"

#include "OutputStageGpu.h"

namespace j2k {

cudaError_t LaunchOutputStage(const OutputKernel& k, unsigned rows, cudaStream_t stream) {
    cudaError_t made = cudaSuccess;
    cudacpu::pickForm([&](auto) { made = cudacpu::launchRows(dim3((rows + 63) / 64), dim3(64), stream, rows, k); },
                      [&](auto) { made = gpu::LaunchOutput(k, rows, stream); });
    return made;
}

}  // namespace j2k
