// UnsharpLaunchers.cpp - launchers of the unsharp-mask kernels on the per-thread default stream
#include "UnsharpLaunchers.h"

#include "core/CudaHelpers.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {
unsigned DivUp(unsigned a, unsigned b) { return (a + b - 1) / b; }
}  // namespace

void GPUExtendAndCopy(const unsigned char* src, unsigned srcPitch, unsigned char* dst, unsigned dstPitch,
                      unsigned border1, unsigned border2, unsigned border3, unsigned width, unsigned height,
                      unsigned extWidth, unsigned extHeight) {
    if (width != 0 && height != 0) {
        const dim3 block(256, 1, 1);
        const dim3 grid(DivUp(DivUp(width, 4), 256), DivUp(height, 8), 1);
        ExtendAndCopyKernel copy{dst, dstPitch / 4, src, srcPitch / 4, border1, border2, border3, width, height};
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, copy);
        if (border2 != 0) {
            const dim3 grid2(1, DivUp(extHeight, 16), 1);
            DuplicateElementsKernel dup{dst, dstPitch, extWidth, extHeight, border2};
            (void)cudacpu::launchRows(grid2, block, GetDefaultStream(), 2 * border2, dup);
        }
    }
    LogCudaError("Extend and copy");
}

namespace {
template <bool Hard>
void Sharpen(lumoSurfaceFormat_t format, unsigned char* input, unsigned inputPitch, unsigned char* dst,
             unsigned dstPitch, unsigned char* blurred, unsigned blurredPitch, unsigned width, unsigned height,
             int offsetX, int offsetY, const Envelop& envelop, const float* weights, const uint32_t* table8) {
    const dim3 block(32, 32, 1);
    const unsigned f = static_cast<unsigned>(format);
    if ((f == LUMO_I8 || f == LUMO_RGB8) && table8 != nullptr) {
        const dim3 grid(DivUp(width, 128), DivUp(height, 256), 1);
        SharpenTable8Kernel k{input,
                              inputPitch,
                              dst,
                              dstPitch,
                              blurred,
                              blurredPitch,
                              width,
                              static_cast<unsigned>(offsetX),
                              static_cast<unsigned>(offsetY),
                              table8};
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
    } else if (f == LUMO_I8 || f == LUMO_RGB8) {
        const dim3 grid(DivUp(width, 128), DivUp(height, 256), 1);
        SharpenKernel<uint8_t, Hard> k{input,
                                       inputPitch,
                                       dst,
                                       dstPitch,
                                       blurred,
                                       blurredPitch,
                                       width,
                                       static_cast<unsigned>(offsetX),
                                       static_cast<unsigned>(offsetY),
                                       weights,
                                       envelop.amount,
                                       envelop.threshold,
                                       255u};
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
    } else if (f == LUMO_I12 || f == 13 || f == LUMO_I16 || f == 14) {
        const dim3 grid(DivUp(width, 64), DivUp(height, 256), 1);
        const unsigned top = (f == LUMO_I12 || f == 13) ? 4095u : 65535u;
        SharpenKernel<uint16_t, Hard> k{reinterpret_cast<const uint16_t*>(input),
                                        inputPitch / 2u,
                                        reinterpret_cast<uint16_t*>(dst),
                                        dstPitch / 2u,
                                        reinterpret_cast<const uint16_t*>(blurred),
                                        blurredPitch / 2u,
                                        width,
                                        0u,
                                        0u,
                                        weights,
                                        envelop.amount,
                                        envelop.threshold,
                                        top};
        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
    }
}
}  // namespace

void GPUSharpen(lumoSurfaceFormat_t format, lumoNPPImageFilterType_t type, unsigned char* input, unsigned inputPitch,
                unsigned char* dst, unsigned dstPitch, unsigned char* blurred, unsigned blurredPitch, unsigned width,
                unsigned height, int offsetX, int offsetY, Envelop envelop, const float* weights,
                const uint32_t* table8) {
    if (width != 0 && height != 0) {
        if (type == NPP_UNSHARP_MASK_HARD)
            Sharpen<true>(format, input, inputPitch, dst, dstPitch, blurred, blurredPitch, width, height, offsetX,
                          offsetY, envelop, weights, table8);
        else
            Sharpen<false>(format, input, inputPitch, dst, dstPitch, blurred, blurredPitch, width, height, offsetX,
                           offsetY, envelop, weights, table8);
    }
    LogCudaError("Sharpen");
}

namespace {
template <template <unsigned> class K>
void Convert(lumoSurfaceFormat_t format, const unsigned short* a, const unsigned short* b, const unsigned short* c,
             unsigned srcPitch, unsigned short* x, unsigned short* y, unsigned short* z, unsigned dstPitch,
             unsigned width, unsigned height) {
    const unsigned f = static_cast<unsigned>(format);
    if (f != 13 && f != 14) LUMO_THROW(LUMO_INVALID_VALUE);
    if (width != 0 && height != 0) {
        const dim3 block(32, 32, 1);
        const dim3 grid(DivUp(width, 64), DivUp(height, 128), 1);
        if (f == 13) {
            K<12> k{a, b, c, srcPitch / 2u, x, y, z, dstPitch / 2u, width};
            (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
        } else {
            K<16> k{a, b, c, srcPitch / 2u, x, y, z, dstPitch / 2u, width};
            (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
        }
    }
    LogCudaError("RGB to YCbCr");
}
}  // namespace

void GPURgb2YCbCr(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                  unsigned srcPitch, unsigned short* dstY, unsigned short* dstCb, unsigned short* dstCr,
                  unsigned dstPitch, unsigned width, unsigned height) {
    Convert<Rgb2YCbCrKernel>(format, srcR, srcG, srcB, srcPitch, dstY, dstCb, dstCr, dstPitch, width, height);
}

void GPUYCbCr2Rgb(lumoSurfaceFormat_t format, unsigned short* srcY, unsigned short* srcCb, unsigned short* srcCr,
                  unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                  unsigned dstPitch, unsigned width, unsigned height) {
    Convert<YCbCr2RgbKernel>(format, srcY, srcCb, srcCr, srcPitch, dstR, dstG, dstB, dstPitch, width, height);
}
