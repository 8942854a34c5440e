// ChannelLaunchers.cpp - launch configuration and checks of the channel kernels
#include "dataTransfer/ChannelLaunchers.h"

#include <cuda_kernel.h>

#include "core/CudaHelpers.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"
#include "dataTransfer/ChannelGpuKernels.h"
#include "dataTransfer/ChannelKernels.h"

namespace {

unsigned CeilDiv(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

uint32_t* Words(void* p) { return static_cast<uint32_t*>(p); }
const uint32_t* Words(const void* p) { return static_cast<const uint32_t*>(p); }

// On the CPU the fused pass converts whole rows; the GPU form is the kernel written for the device
// (also run on the CPU device layer when its GPU forms are asked for).
template <class Kernel, class... P, class... A>
void Launch(dim3 grid, dim3 block, unsigned height, const Kernel& kernel, void (*gpuForm)(P...), const char* tag,
            A... gpuArgs) {
    if (cudacpu::hostPasses())
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, kernel);
    else
        (void)cudacpu::launchKernel(gpuForm, grid, block, 0, GetDefaultStream(), gpuArgs...);
    LogCudaError(tag);
}

}  // namespace

int GPUColorChannelReplace(lumoSurfaceFormat_t, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                           unsigned width, unsigned height) {
    if (width == 0 || height == 0) return 0;
    const datatransfer::ColorChannelReplaceKernel kernel{
        static_cast<uint8_t*>(dst), dstPitch, static_cast<const uint8_t*>(src), srcPitch, width, height};
    Launch(dim3(CeilDiv(width, 128), CeilDiv(height, 32)), dim3(32, 16), height, kernel,
           &datatransfer::ColorChannelReplaceGpu, "GPUColorChannelReplace", static_cast<uint8_t*>(dst), dstPitch,
           static_cast<const uint8_t*>(src), srcPitch, width, height);
    return 0;
}

int GPUColorChannelSplit(lumoSurfaceFormat_t format, void* r, void* g, void* b, unsigned planePitch, const void* src,
                         unsigned srcPitch, unsigned width, unsigned height) {
    if (format != LUMO_RGB12 && format != LUMO_RGB16) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return 0;
    const datatransfer::ColorChannelSplitKernel kernel{static_cast<uint8_t*>(r),
                                                       static_cast<uint8_t*>(g),
                                                       static_cast<uint8_t*>(b),
                                                       planePitch,
                                                       static_cast<const uint8_t*>(src),
                                                       srcPitch,
                                                       width,
                                                       height};
    Launch(dim3(CeilDiv(width, 64), CeilDiv(height, 16)), dim3(32, 8), height, kernel,
           &datatransfer::ColorChannelSplitGpu, "Color channel Splitter", Words(r), Words(g), Words(b), planePitch / 4,
           Words(src), srcPitch / 4, width, height);
    return 0;
}

int GPUColorChannelMerge(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* r, const void* g,
                         const void* b, unsigned planePitch, unsigned width, unsigned height) {
    if (width == 0 || height == 0) return 0;
    // The grid's width follows the plane pitch in words, as the GPU kernel walks words.
    const unsigned words = planePitch / 4;
    const dim3 grid(CeilDiv(words > 0 ? words : 1, 64), CeilDiv(height, 16));
    const dim3 block(32, 8);
    auto* d = static_cast<uint8_t*>(dst);
    auto* pr = static_cast<const uint8_t*>(r);
    auto* pg = static_cast<const uint8_t*>(g);
    auto* pb = static_cast<const uint8_t*>(b);
    if (format == LUMO_RGB12_PLANAR) {
        const datatransfer::ColorChannelMergeKernel<12> kernel{d, dstPitch, pr, pg, pb, planePitch, width, height};
        Launch(grid, block, height, kernel, &datatransfer::ColorChannelMergeGpu<12>, "Color Channel Merger", Words(dst),
               dstPitch / 4, Words(r), Words(g), Words(b), words, width, height);
    } else if (format == LUMO_RGB16_PLANAR) {
        const datatransfer::ColorChannelMergeKernel<16> kernel{d, dstPitch, pr, pg, pb, planePitch, width, height};
        Launch(grid, block, height, kernel, &datatransfer::ColorChannelMergeGpu<16>, "Color Channel Merger", Words(dst),
               dstPitch / 4, Words(r), Words(g), Words(b), words, width, height);
    }
    return 0;
}

int GPUBGRXPacker(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                  unsigned width, unsigned height) {
    if (format != LUMO_BGRX8) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return 0;
    const datatransfer::BGRXPackerKernel<32, 16, 2> kernel{
        static_cast<uint8_t*>(dst), dstPitch, static_cast<const uint8_t*>(src), srcPitch, width, height};
    Launch(dim3(CeilDiv(width, 128), CeilDiv(height, 32)), dim3(32, 16), height, kernel, &datatransfer::BGRXPackerGpu,
           "GPUBGRXPacker", Words(dst), dstPitch / 4, Words(src), srcPitch / 4, width, height);
    return 0;
}
