// SurfaceConverterLaunchers.cpp - grids, format checks and launches of the surface converter kernels
#include "surfaceConverter/SurfaceConverterLaunchers.h"

#include <cuda_kernel.h>
#include <cuda_model.h>

#include "core/CudaHelpers.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "surfaceConverter/SurfaceConverterGpuKernels.h"
#include "surfaceConverter/SurfaceConverterKernels.h"

namespace {

unsigned CeilDiv(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

// Grid of the GPU form (a block of 32 x 8 threads covering `columns` x `rows` of the image).
dim3 Grid(unsigned width, unsigned height, unsigned columns, unsigned rows) {
    return dim3(width == 0 ? 1 : CeilDiv(width, columns), height == 0 ? 1 : CeilDiv(height, rows));
}
const dim3 kBlock(32, 8);

// The fused row pass where the CPU runs it, the GPU form (kernel with its arguments) otherwise, both
// on the configuration of the GPU form; then the launch check.
template <class Fused, class Gpu>
void Launch(dim3 grid, unsigned height, const Fused& fused, const char* tag, Gpu gpu) {
    cudacpu::pickForm([&](auto) { (void)cudacpu::launchRows(grid, kBlock, GetDefaultStream(), height, fused); },
                      [&](auto) { gpu(grid); });
    LogCudaError(tag);
}

// Planes addressed in 32-bit words (pitches in words on the GPU).
const uint32_t* W(const void* p) { return static_cast<const uint32_t*>(p); }
uint32_t* W(void* p) { return static_cast<uint32_t*>(p); }

// The planes of a GPU form's source and destination (pitches in words).
surfconvgpu::SrcPlanes InPlanes(const void* r, const void* g, const void* b, unsigned pitch) {
    return {{W(r), W(g), W(b)}, pitch / 4};
}
surfconvgpu::SrcPlanes InPlanes(const void* p, unsigned pitch) { return InPlanes(p, nullptr, nullptr, pitch); }
surfconvgpu::DstPlanes OutPlanes(void* r, void* g, void* b, unsigned pitch) { return {{W(r), W(g), W(b)}, pitch / 4}; }
surfconvgpu::DstPlanes OutPlanes(void* p, unsigned pitch) { return OutPlanes(p, nullptr, nullptr, pitch); }

// The GPU form of conversion Op with its arguments.
template <class Op>
auto GpuForm(surfconvgpu::SrcPlanes src, surfconvgpu::DstPlanes dst, unsigned width, unsigned height,
             typename Op::Params params = {}) {
    return [=](dim3 g) {
        (void)cudacpu::launchKernel(&surfconvgpu::Convert<Op>, g, kBlock, 0, GetDefaultStream(), src, dst, width,
                                    height, params);
    };
}

// The GPU form of a kernel over one 8-bit source and one destination.
using Gray8Kernel = void (*)(const uint32_t*, unsigned, uint32_t*, unsigned, unsigned, unsigned);
auto Gray8(Gray8Kernel kernel, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
           unsigned height) {
    return [=](dim3 g) {
        (void)cudacpu::launchKernel(kernel, g, kBlock, 0, GetDefaultStream(), static_cast<const uint32_t*>(src),
                                    srcPitch / 4, static_cast<uint32_t*>(dst), dstPitch / 4, width, height);
    };
}

uint32_t MaxCode(unsigned bits) { return bits >= 16 ? 0xFFFFu : (1u << bits) - 1u; }

const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }

}  // namespace

BitDepthPath GetBitDepthPath(lumoSurfaceFormat_t source, lumoSurfaceFormat_t destination) {
    const unsigned sb = GetBytesPerChannelFromSurface(source), db = GetBytesPerChannelFromSurface(destination);
    const unsigned sc = GetNumberOfChannelsFromSurface(source), dc = GetNumberOfChannelsFromSurface(destination);
    const bool srcPlanarOrGray16 = sb == 2 && (sc == 1 || IsPlanarSurface(source));
    const bool dstPlanarOrGray16 = db == 2 && (dc == 1 || IsPlanarSurface(destination));
    if (srcPlanarOrGray16 && dstPlanarOrGray16 && sc == dc) return BitDepthPath::Plane16;
    if (sc == 1 && dc == 1) {
        if (sb == 2 && db == 1) return BitDepthPath::Gray16To8;
        if (sb == 1 && db == 2) return BitDepthPath::Gray8To16;
        if (sb == 1 && db == 1) return BitDepthPath::Gray8To8;
        return BitDepthPath::None;
    }
    if (sc == 3 && dc == 3) {
        if (IsPlanarSurface(source) && destination == LUMO_RGB8) return BitDepthPath::Color16To8;
        if (source == LUMO_RGB8 && IsPlanarSurface(destination)) return BitDepthPath::Color8To16;
        if (source == LUMO_RGB8 && destination == LUMO_RGB8) return BitDepthPath::Color8To8;
    }
    return BitDepthPath::None;
}

bool IsDownShiftPath(BitDepthPath path) {
    return path == BitDepthPath::Gray16To8 || path == BitDepthPath::Gray8To8 || path == BitDepthPath::Color16To8 ||
           path == BitDepthPath::Color8To8;
}

void GPUBitDepthConverter(lumoSurfaceFormat_t srcFormat, lumoSurfaceFormat_t dstFormat, unsigned srcBits,
                          unsigned targetBits, const void* srcR, const void* srcG, const void* srcB, unsigned srcPitch,
                          void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width, unsigned height) {
    const BitDepthPath path = GetBitDepthPath(srcFormat, dstFormat);
    if (path == BitDepthPath::None) return;
    const bool down = IsDownShiftPath(path) || (path == BitDepthPath::Plane16 && targetBits <= srcBits);
    if (down ? srcBits < targetBits : targetBits < srcBits) LUMO_THROW(LUMO_INVALID_VALUE);
    const unsigned shift = down ? srcBits - targetBits : targetBits - srcBits;
    if (shift > 16) LUMO_THROW(LUMO_INVALID_VALUE);
    const uint32_t maxValue = MaxCode(targetBits);
    if (width == 0 || height == 0) return;
    using namespace surfconv;
    switch (path) {
        case BitDepthPath::Plane16: {
            const dim3 grid = Grid(width, height, 64, 32);
            const bool planar = IsPlanarSurface(srcFormat);
            const void* s[3] = {srcR, srcG, srcB};
            void* d[3] = {dstR, dstG, dstB};
            for (unsigned p = 0; p < (planar ? 3u : 1u); ++p) {
                const BitDepthConverter16_16 k{In(s[p]), srcPitch, Out(d[p]), dstPitch, width, !down, shift, maxValue};
                const auto src = InPlanes(s[p], srcPitch);
                const auto dst = OutPlanes(d[p], dstPitch);
                if (down)
                    Launch(grid, height, k, "GPUBitDepthConverter16to16",
                           GpuForm<surfconvgpu::BitDepthConverter16_16<false>>(src, dst, width, height,
                                                                               {shift, maxValue}));
                else
                    Launch(grid, height, k, "GPUBitDepthConverter16to16",
                           GpuForm<surfconvgpu::BitDepthConverter16_16<true>>(src, dst, width, height,
                                                                              {shift, maxValue}));
            }
            return;
        }
        case BitDepthPath::Gray16To8:
        case BitDepthPath::Gray8To16:
        case BitDepthPath::Gray8To8: {
            const auto mode = path == BitDepthPath::Gray16To8   ? BitDepthConverterGray::k16To8
                              : path == BitDepthPath::Gray8To16 ? BitDepthConverterGray::k8To16
                                                                : BitDepthConverterGray::k8To8;
            const BitDepthConverterGray k{In(srcR), srcPitch, Out(dstR), dstPitch, width, mode, shift, maxValue};
            const auto src = InPlanes(srcR, srcPitch);
            const auto dst = OutPlanes(dstR, dstPitch);
            const dim3 grid = Grid(width, height, 128, 32);
            const char* tag = "GPUBitDepthConverter_Gray";
            if (mode == BitDepthConverterGray::k16To8)
                Launch(grid, height, k, tag,
                       GpuForm<surfconvgpu::BitDepthConverter_Gray_16_8>(src, dst, width, height, {shift, maxValue}));
            else if (mode == BitDepthConverterGray::k8To16)
                Launch(grid, height, k, tag,
                       GpuForm<surfconvgpu::BitDepthConverter_Gray_8_16>(src, dst, width, height, {shift, maxValue}));
            else
                Launch(grid, height, k, tag,
                       GpuForm<surfconvgpu::BitDepthConverter_Gray_8_8>(src, dst, width, height, {shift, maxValue}));
            return;
        }
        case BitDepthPath::Color16To8: {
            const BitDepthConverterColor k{{In(srcR), In(srcG), In(srcB)},
                                           srcPitch,
                                           {Out(dstR), nullptr, nullptr},
                                           dstPitch,
                                           width,
                                           BitDepthConverterColor::k16To8,
                                           shift,
                                           maxValue};
            Launch(Grid(width, height, 128, 32), height, k, "GPUBitDepthConverter_Color",
                   GpuForm<surfconvgpu::BitDepthConverter_Color_16_8>(InPlanes(srcR, srcG, srcB, srcPitch),
                                                                      OutPlanes(dstR, dstPitch), width, height,
                                                                      {shift, maxValue}));
            return;
        }
        case BitDepthPath::Color8To16: {
            const BitDepthConverterColor k{{In(srcR), nullptr, nullptr},
                                           srcPitch,
                                           {Out(dstR), Out(dstG), Out(dstB)},
                                           dstPitch,
                                           width,
                                           BitDepthConverterColor::k8To16,
                                           shift,
                                           maxValue};
            // The GPU form walks 96 source words (128 pixels) by 16 rows per block.
            Launch(Grid(srcPitch / 4, height, 96, 16), height, k, "GPUBitDepthConverter_Color",
                   GpuForm<surfconvgpu::BitDepthConverter_Color_8_16>(InPlanes(srcR, srcPitch),
                                                                      OutPlanes(dstR, dstG, dstB, dstPitch), width,
                                                                      height, {shift, maxValue}));
            return;
        }
        case BitDepthPath::Color8To8: {
            const BitDepthConverterColor k{{In(srcR), nullptr, nullptr},
                                           srcPitch,
                                           {Out(dstR), nullptr, nullptr},
                                           dstPitch,
                                           width,
                                           BitDepthConverterColor::k8To8,
                                           shift,
                                           maxValue};
            Launch(Grid(width, height, 128, 32), height, k, "GPUBitDepthConverter_Color",
                   GpuForm<surfconvgpu::BitDepthConverter_Color_8_8>(InPlanes(srcR, srcPitch),
                                                                     OutPlanes(dstR, dstPitch), width, height,
                                                                     {shift, maxValue}));
            return;
        }
        case BitDepthPath::None:
            return;
    }
}

void GPUSelectChannel8(lumoSurfaceFormat_t format, unsigned channel, const void* src, unsigned srcPitch, void* dst,
                       unsigned dstPitch, unsigned width, unsigned height) {
    if (format != LUMO_RGB8) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (channel > 2 || width == 0 || height == 0) return;
    const surfconv::SelectChannel8 k{In(src), srcPitch, Out(dst), dstPitch, width, channel};
    const dim3 grid = Grid(width, height, 128, 32);
    const auto s = InPlanes(src, srcPitch);
    const auto d = OutPlanes(dst, dstPitch);
    if (channel == 0)
        Launch(grid, height, k, "GPUSelectChannel8", GpuForm<surfconvgpu::SelectChannel8<0>>(s, d, width, height));
    else if (channel == 1)
        Launch(grid, height, k, "GPUSelectChannel8", GpuForm<surfconvgpu::SelectChannel8<1>>(s, d, width, height));
    else
        Launch(grid, height, k, "GPUSelectChannel8", GpuForm<surfconvgpu::SelectChannel8<2>>(s, d, width, height));
}

void GPURgbToGray(lumoSurfaceFormat_t format, const float coefficients[3], const void* srcR, const void* srcG,
                  const void* srcB, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height) {
    if (format != LUMO_RGB8 && !IsPlanarSurface(format)) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return;
    const float c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2];
    const surfconvgpu::GrayWeights weights{{c0, c1, c2}};
    const auto s = InPlanes(srcR, srcG, srcB, srcPitch);
    const auto d = OutPlanes(dst, dstPitch);
    if (format == LUMO_RGB8) {
        const surfconv::RgbToGray8 k{In(srcR), srcPitch, Out(dst), dstPitch, width, {c0, c1, c2}};
        Launch(Grid(width, height, 128, 32), height, k, "GPURgbToGray",
               GpuForm<surfconvgpu::RgbToGray8>(s, d, width, height, weights));
    } else if (format == LUMO_RGB12_PLANAR) {
        const surfconv::RgbToGray16<12> k{
            {In(srcR), In(srcG), In(srcB)}, srcPitch, Out(dst), dstPitch, width, {c0, c1, c2}};
        Launch(Grid(width, height, 64, 32), height, k, "GPURgbToGray",
               GpuForm<surfconvgpu::RgbToGray16<12>>(s, d, width, height, weights));
    } else {
        const surfconv::RgbToGray16<16> k{
            {In(srcR), In(srcG), In(srcB)}, srcPitch, Out(dst), dstPitch, width, {c0, c1, c2}};
        Launch(Grid(width, height, 64, 32), height, k, "GPURgbToGray",
               GpuForm<surfconvgpu::RgbToGray16<16>>(s, d, width, height, weights));
    }
}

void GPUGrayToGrayRgb(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                      unsigned width, unsigned height) {
    if (format != LUMO_I8) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return;
    const surfconv::GrayToGrayRgb k{In(src), srcPitch, Out(dst), dstPitch, width};
    Launch(Grid(width, height, 128, 32), height, k, "GPUGrayToGrayRgb",
           GpuForm<surfconvgpu::GrayToGrayRgb>(InPlanes(src, srcPitch), OutPlanes(dst, dstPitch), width, height));
}

void GPUBayerToRgb(lumoSurfaceFormat_t format, unsigned pattern, const void* src, unsigned srcPitch, void* dst,
                   unsigned dstPitch, unsigned width, unsigned height) {
    if (format != LUMO_I8) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return;
    const dim3 grid = Grid(width, height, 128, 32);
    auto gpu = [&](auto* kernel) {
        return Gray8(kernel, src, srcPitch, dst, dstPitch, width, height);
    };
    switch (pattern) {
        case 1:
            Launch(grid, height, surfconv::BayerToRgb<1>{In(src), srcPitch, Out(dst), dstPitch, width, height},
                   "GPUBayerToRgb", gpu(&surfconvgpu::BayerToRgb<1>));
            break;
        case 2:
            Launch(grid, height, surfconv::BayerToRgb<2>{In(src), srcPitch, Out(dst), dstPitch, width, height},
                   "GPUBayerToRgb", gpu(&surfconvgpu::BayerToRgb<2>));
            break;
        case 3:
            Launch(grid, height, surfconv::BayerToRgb<3>{In(src), srcPitch, Out(dst), dstPitch, width, height},
                   "GPUBayerToRgb", gpu(&surfconvgpu::BayerToRgb<3>));
            break;
        case 4:
            Launch(grid, height, surfconv::BayerToRgb<4>{In(src), srcPitch, Out(dst), dstPitch, width, height},
                   "GPUBayerToRgb", gpu(&surfconvgpu::BayerToRgb<4>));
            break;
        default:
            break;
    }
}

void GPUGrayToRgb(lumoSurfaceFormat_t format, unsigned channel, const void* src, unsigned srcPitch, void* dst,
                  unsigned dstPitch, unsigned width, unsigned height) {
    if (format != LUMO_I8 || channel > 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width == 0 || height == 0) return;
    const dim3 grid = Grid(width, height, 128, 32);
    const auto s = InPlanes(src, srcPitch);
    const auto d = OutPlanes(dst, dstPitch);
    switch (channel) {
        case 0:
            Launch(grid, height, surfconv::GrayToRgb<0>{In(src), srcPitch, Out(dst), dstPitch, width}, "GPUGrayToRgb",
                   GpuForm<surfconvgpu::GrayToRgb<0>>(s, d, width, height));
            break;
        case 1:
            Launch(grid, height, surfconv::GrayToRgb<1>{In(src), srcPitch, Out(dst), dstPitch, width}, "GPUGrayToRgb",
                   GpuForm<surfconvgpu::GrayToRgb<1>>(s, d, width, height));
            break;
        default:
            Launch(grid, height, surfconv::GrayToRgb<2>{In(src), srcPitch, Out(dst), dstPitch, width}, "GPUGrayToRgb",
                   GpuForm<surfconvgpu::GrayToRgb<2>>(s, d, width, height));
            break;
    }
}
