// UnsharpLaunchers.cpp - launchers of the unsharp-mask kernels on the per-thread default stream
#include "UnsharpLaunchers.h"

#include <cuda_kernel.h>
#include <cuda_model.h>

#include "UnsharpGpuKernels.h"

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
        const dim3 grid2(1, DivUp(extHeight, 16), 1);
        cudacpu::pickForm(
            [&](auto) {
                ExtendAndCopyKernel copy{dst,     dstPitch / 4, src,   srcPitch / 4, border1,
                                         border2, border3,      width, height};
                (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, copy);
                if (border2 != 0) {
                    DuplicateElementsKernel dup{dst, dstPitch, extWidth, extHeight, border2};
                    (void)cudacpu::launchRows(grid2, block, GetDefaultStream(), 2 * border2, dup);
                }
            },
            [&](auto) {
                (void)cudacpu::launchKernel(&unsharpgpu::ExtendAndCopyKernel, grid, block, 0, GetDefaultStream(), dst,
                                            dstPitch / 4, src, srcPitch / 4, border1, border2, border3, DivUp(width, 4),
                                            width, height);
                if (border2 != 0)
                    (void)cudacpu::launchKernel(&unsharpgpu::DuplicateElementsKernel, grid2, block, 0,
                                                GetDefaultStream(), dst, dstPitch, extWidth, extHeight, border2);
            });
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
    const bool eight = f == LUMO_I8 || f == LUMO_RGB8;
    const bool sixteen = f == LUMO_I12 || f == 13 || f == LUMO_I16 || f == 14;
    const unsigned top = (f == LUMO_I12 || f == 13) ? 4095u : 65535u;
    const dim3 grid8(DivUp(width, 128), DivUp(height, 256), 1), grid16(DivUp(width, 64), DivUp(height, 256), 1);
    const auto* in16 = reinterpret_cast<const uint16_t*>(input);
    const auto* blurred16 = reinterpret_cast<const uint16_t*>(blurred);
    auto* dst16 = reinterpret_cast<uint16_t*>(dst);
    cudacpu::pickForm(
        [&](auto) {
            if (eight && table8 != nullptr) {
                filters::WithRowIsa<filters::RowIsa::Avx2>(UnsharpRowIsa(), [&](auto form) {
                    SharpenTable8Kernel<decltype(form)::value> k{input,
                                                                 inputPitch,
                                                                 dst,
                                                                 dstPitch,
                                                                 blurred,
                                                                 blurredPitch,
                                                                 width,
                                                                 static_cast<unsigned>(offsetX),
                                                                 static_cast<unsigned>(offsetY),
                                                                 table8};
                    (void)cudacpu::launchRows(grid8, block, GetDefaultStream(), height, k);
                });
            } else if (eight) {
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
                (void)cudacpu::launchRows(grid8, block, GetDefaultStream(), height, k);
            } else if (sixteen) {
                filters::WithRowIsa<filters::RowIsa::Avx2>(UnsharpRowIsa(), [&](auto form) {
                    SharpenKernel<uint16_t, Hard, decltype(form)::value> k{
                        in16,      inputPitch / 2u,   dst16,          dstPitch / 2u,
                        blurred16, blurredPitch / 2u, width,          0u,
                        0u,        weights,           envelop.amount, envelop.threshold,
                        top};
                    (void)cudacpu::launchRows(grid16, block, GetDefaultStream(), height, k);
                });
            }
        },
        [&](auto) {
            if (eight)
                (void)cudacpu::launchKernel(&unsharpgpu::Sharpen8Kernel<Hard>, grid8, block, 0, GetDefaultStream(),
                                            static_cast<const uint8_t*>(input), size_t(inputPitch), dst,
                                            size_t(dstPitch), static_cast<const uint8_t*>(blurred),
                                            size_t(blurredPitch), width, height, unsigned(offsetX), unsigned(offsetY),
                                            weights, envelop.amount, envelop.threshold, table8);
            else if (sixteen)
                (void)cudacpu::launchKernel(&unsharpgpu::Sharpen16Kernel<Hard>, grid16, block, 0, GetDefaultStream(),
                                            in16, size_t(inputPitch / 2u), dst16, size_t(dstPitch / 2u), blurred16,
                                            size_t(blurredPitch / 2u), width, height, weights, envelop.amount,
                                            envelop.threshold, top);
        });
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
// The GPU forms of the two conversions, by depth.
template <unsigned Bits>
struct ToYCbCr {
    static constexpr auto kernel = &unsharpgpu::Rgb2YCbCrKernel<Bits>;
};
template <unsigned Bits>
struct ToRgb {
    static constexpr auto kernel = &unsharpgpu::YCbCr2RgbKernel<Bits>;
};

template <template <unsigned, filters::RowIsa> class K, template <unsigned> class G>
void Convert(lumoSurfaceFormat_t format, const unsigned short* a, const unsigned short* b, const unsigned short* c,
             unsigned srcPitch, unsigned short* x, unsigned short* y, unsigned short* z, unsigned dstPitch,
             unsigned width, unsigned height) {
    const unsigned f = static_cast<unsigned>(format);
    if (f != 13 && f != 14) LUMO_THROW(LUMO_INVALID_VALUE);
    if (width != 0 && height != 0) {
        const dim3 block(32, 32, 1);
        const dim3 grid(DivUp(width, 64), DivUp(height, 128), 1);
        cudacpu::pickForm(
            [&](auto) {
                filters::WithRowIsa<filters::RowIsa::Avx2>(UnsharpRowIsa(), [&](auto form) {
                    constexpr filters::RowIsa kForm = decltype(form)::value;
                    if (f == 13) {
                        K<12, kForm> k{a, b, c, srcPitch / 2u, x, y, z, dstPitch / 2u, width};
                        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
                    } else {
                        K<16, kForm> k{a, b, c, srcPitch / 2u, x, y, z, dstPitch / 2u, width};
                        (void)cudacpu::launchRows(grid, block, GetDefaultStream(), height, k);
                    }
                });
            },
            [&](auto) {
                (void)cudacpu::launchKernel(f == 13 ? G<12>::kernel : G<16>::kernel, grid, block, 0, GetDefaultStream(),
                                            a, b, c, size_t(srcPitch / 2u), x, y, z, size_t(dstPitch / 2u), width,
                                            height);
            });
    }
    LogCudaError("RGB to YCbCr");
}
}  // namespace

void GPURgb2YCbCr(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                  unsigned srcPitch, unsigned short* dstY, unsigned short* dstCb, unsigned short* dstCr,
                  unsigned dstPitch, unsigned width, unsigned height) {
    Convert<Rgb2YCbCrKernel, ToYCbCr>(format, srcR, srcG, srcB, srcPitch, dstY, dstCb, dstCr, dstPitch, width, height);
}

void GPUYCbCr2Rgb(lumoSurfaceFormat_t format, unsigned short* srcY, unsigned short* srcCb, unsigned short* srcCr,
                  unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                  unsigned dstPitch, unsigned width, unsigned height) {
    Convert<YCbCr2RgbKernel, ToRgb>(format, srcY, srcCb, srcCr, srcPitch, dstR, dstG, dstB, dstPitch, width, height);
}
