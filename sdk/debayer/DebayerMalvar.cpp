// DebayerMalvar.cpp - the HQLI debayer: dispatch by pattern and launch by source format
#include "debayer/DebayerMalvar.h"

#include <cuda_kernel.h>

#include "core/BaseTrace.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "debayer/MalvarIsa.h"
#include "debayer/MalvarGpuKernels.h"
#include "debayer/MalvarKernel.h"

namespace {

unsigned CeilDiv(unsigned value, unsigned divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

dim3 MalvarGrid(lumoSurfaceFormat_t format, unsigned parityX, unsigned W, unsigned H) {
    const unsigned tileW = format == LUMO_I8 ? 128u : 64u;
    const unsigned tileH = format == LUMO_I8 ? 8u : 16u;
    // With an odd column shift a block covers four bytes less of output: 124 pixels of
    // 8 bits, 62 of 16 bits.
    const unsigned step = parityX != 0 ? tileW - (format == LUMO_I8 ? 4u : 2u) : tileW;
    return dim3(CeilDiv(W - 4u, step), CeilDiv(H - 4u, tileH), 1);
}

template <unsigned X, unsigned Y, unsigned A>
int GPUMalvarDebayer(lumoSurfaceFormat_t format, GPUDebayerArgs args) {
    const unsigned W = args.in.width, H = args.in.height;
    const bool empty = W <= 2u * A + X || H <= 2u * A + Y;
    const dim3 grid = MalvarGrid(format, X, W, H);
    const dim3 block(128, 1, 1);
    if (!empty && args.src.data != nullptr) {
        cudacpu::pickForm(
            [&](auto) {
                if (MalvarUseAvx2())
                    MalvarAvx2Launch<X, Y, A>(format, grid, block, GetDefaultStream(), args);
                else
                    malvar::Launch<X, Y, A>(format, grid, block, GetDefaultStream(), args);
            },
            [&](auto) { malvar::LaunchGpuForm<X, Y, A>(format, grid, block, GetDefaultStream(), args); });
    }
    LogCudaError("GPUMalvarDebayer");
    return 0;
}

template int GPUMalvarDebayer<0, 0, 2>(lumoSurfaceFormat_t, GPUDebayerArgs);
template int GPUMalvarDebayer<1, 1, 2>(lumoSurfaceFormat_t, GPUDebayerArgs);
template int GPUMalvarDebayer<0, 1, 2>(lumoSurfaceFormat_t, GPUDebayerArgs);
template int GPUMalvarDebayer<1, 0, 2>(lumoSurfaceFormat_t, GPUDebayerArgs);

template <lumoDebayerType_t T>
int lumoDebayerMalvar<T>::CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) {
    GPUDebayerArgs args;
    args.in = in;
    args.out = out;
    args.src = this->SourceImage();
    return CallGpu(pattern, args);
}

template <lumoDebayerType_t T>
int lumoDebayerMalvar<T>::CallGpu(lumoBayerPattern_t pattern, GPUDebayerArgs args) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            return GPUMalvarDebayer<0, 0, 2>(this->srcFormat, args);
        case LUMO_BAYER_BGGR:
            return GPUMalvarDebayer<1, 1, 2>(this->srcFormat, args);
        case LUMO_BAYER_GBRG:
            return GPUMalvarDebayer<0, 1, 2>(this->srcFormat, args);
        case LUMO_BAYER_GRBG:
            return GPUMalvarDebayer<1, 0, 2>(this->srcFormat, args);
        default:
            if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage("Unsupported bayer format");
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
}

template class lumoDebayerMalvar<LUMO_HQLI>;
