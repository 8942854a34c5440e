// RawUnpackLaunchers.cpp - launch configuration, kernel choice and checks of raw unpacking
#include "rawUnpacker/RawUnpackLaunchers.h"

#include <cuda_kernel.h>

#include "core/CudaHelpers.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "rawUnpacker/RawUnpackGpuKernels.h"
#include "rawUnpacker/RawUnpackKernels.h"

namespace {

unsigned CeilDiv(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

// Blocks of 32 x 16 threads over `pixelsPerBlockRow` pixels of 16 rows. On the CPU the fused pass
// unpacks whole rows; the GPU form is the kernel written for the device (also run on the CPU
// device layer when its GPU forms are asked for).
template <class Kernel, class... P>
void Launch(unsigned width, unsigned height, unsigned pixelsPerBlockRow, const Kernel& kernel, void (*gpuForm)(P...),
            const char* tag) {
    const dim3 grid(CeilDiv(width, pixelsPerBlockRow), CeilDiv(height, 16));
    cudacpu::pickForm([&](auto) { (void)cudacpu::launchRows(grid, dim3(32, 16), GetDefaultStream(), height, kernel); },
                      [&](auto) {
                          (void)cudacpu::launchKernel(gpuForm, grid, dim3(32, 16), 0, GetDefaultStream(), kernel.bits,
                                                      kernel.dst, kernel.dstPitch, kernel.src, kernel.srcPitch,
                                                      kernel.width, kernel.height);
                      });
    LogCudaError(tag);
}

template <unsigned RawFormat>
void Launch12(unsigned bits, void* dst, unsigned dstPitch, const void* src, unsigned srcPitch, unsigned width,
              unsigned height) {
    const rawunpack::Raw12UnpackKernel<32, 16, RawFormat> kernel{bits,         static_cast<uint32_t*>(dst),
                                                                 dstPitch / 4, static_cast<const uint32_t*>(src),
                                                                 srcPitch / 4, width,
                                                                 height};
    Launch(width, height, 256, kernel, &rawunpack::Raw12UnpackGpu<RawFormat>, "Raw12Unpack");
}

}  // namespace

int GPURaw10Unpack(lumoRawFormat_t rawFormat, lumoSurfaceFormat_t dstFormat, void* dst, unsigned dstPitch,
                   const void* src, unsigned srcPitch, unsigned width, unsigned height) {
    if (width % 2 != 0) LUMO_THROW(LUMO_INVALID_VALUE);
    if (rawFormat != LUMO_MONOCHROME_10_BIT_PACKED) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return 0;
    const rawunpack::Raw10UnpackKernel<2> kernel{GetBitsPerChannelFromSurface(dstFormat),
                                                 static_cast<uint32_t*>(dst),
                                                 dstPitch / 4,
                                                 static_cast<const uint32_t*>(src),
                                                 srcPitch / 4,
                                                 width,
                                                 height};
    Launch(width, height, 512, kernel, &rawunpack::Raw10UnpackGpu, "Raw10Unpack");
    return 0;
}

int GPURaw12Unpack(lumoRawFormat_t rawFormat, lumoSurfaceFormat_t dstFormat, void* dst, unsigned dstPitch,
                   const void* src, unsigned srcPitch, unsigned width, unsigned height) {
    if (width % 2 != 0) LUMO_THROW(LUMO_INVALID_VALUE);
    const unsigned bits = GetBitsPerChannelFromSurface(dstFormat);
    switch (rawFormat) {
        case LUMO_MONOCHROME_12_BIT_PACKED:
            if (width != 0 && height != 0) Launch12<0>(bits, dst, dstPitch, src, srcPitch, width, height);
            break;
        case LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT:
            if (width != 0 && height != 0) Launch12<1>(bits, dst, dstPitch, src, srcPitch, width, height);
            break;
        case LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT:
            if (width != 0 && height != 0) Launch12<3>(bits, dst, dstPitch, src, srcPitch, width, height);
            break;
        case LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT:
            if (width != 0 && height != 0) Launch12<4>(bits, dst, dstPitch, src, srcPitch, width, height);
            break;
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    return 0;
}
