// LutLaunchers.cpp - launchers of the one-dimensional table kernels
#include "LutLaunchers.h"

#include "LutGpuKernels.h"
#include "LutKernels.h"
#include "core/CudaHelpers.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"

#include <initializer_list>
#include <utility>

namespace {

using filters::CeilDiv;

// Geometry of a block of bx x by threads, each handling k words of 8 rows.
void Geometry(unsigned words, unsigned height, unsigned bx, unsigned by, unsigned k, dim3& grid, dim3& block) {
    block = dim3(bx, by, 1);
    grid = dim3(CeilDiv(words, bx * k), CeilDiv(height, by * 8), 1);
}

// Queues the GPU form of a kernel on the calling thread's default stream; an empty image launches
// nothing. The caller checks the launch with LogCudaError.
template <class... P, class... A>
void LaunchGpu(void (*kernel)(P...), dim3 grid, dim3 block, A&&... args) {
    if (grid.x == 0 || grid.y == 0) return;
    (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(), std::forward<A>(args)...);
}

template <class T>
const uint32_t* Words(const T* p) {
    return reinterpret_cast<const uint32_t*>(p);
}
template <class T>
uint32_t* Words(T* p) {
    return reinterpret_cast<uint32_t*>(p);
}

void CheckPlanes(unsigned height, unsigned pitch, uint64_t rowBytes, std::initializer_list<const void*> planes) {
    if (height == 0) return;
    for (const void* plane : planes) filters::CheckRowGeometry(plane, pitch, rowBytes);
}

}  // namespace

void GPULut(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* src, unsigned srcPitch, void* dstR,
            void* dstG, void* dstB, unsigned dstPitch, unsigned width, unsigned height, const void* table) {
    if (table == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (type < LUMO_LUT_8_8 || type > LUMO_LUT_8_16_COLOR) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (format != LUMO_I8 && format != LUMO_RGB8) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    const unsigned channels = format == LUMO_RGB8 ? 3u : 1u;
    const unsigned words = CeilDiv(width, 4) * channels;
    const uint64_t samples = uint64_t(width) * channels;
    const auto* s = static_cast<const uint8_t*>(src);
    dim3 grid, block;
    switch (type) {
        case LUMO_LUT_8_8:
            CheckPlanes(height, srcPitch, samples, {src});
            CheckPlanes(height, dstPitch, samples, {dstR});
            Geometry(words, height, 256, 1, 1, grid, block);
            cudacpu::pickForm(
                [&](auto) {
                    filters::WithRowIsa(filters::LaunchRowIsa(filters::ByteTableRowIsa()), [&](auto isa) {
                        filters::LaunchRows(grid, block, height,
                                            Lut8Kernel<256, 1, 8, decltype(isa)::value>{
                                                s, srcPitch / 4, static_cast<uint8_t*>(dstR), dstPitch / 4,
                                                unsigned(samples), height, static_cast<const uint8_t*>(table)});
                    });
                },
                [&](auto) {
                    LaunchGpu(&lutgpu::Lut8Kernel<uint8_t, lutgpu::ByteTable<uint8_t>, 256, 1, 8>, grid, block,
                              Words(s), srcPitch / 4, Words(dstR), dstPitch / 4, unsigned(samples), height,
                              Words(table));
                });
            break;
        case LUMO_LUT_8_8_COLOR:
            if (channels != 3) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            CheckPlanes(height, srcPitch, samples, {src});
            CheckPlanes(height, dstPitch, samples, {dstR});
            Geometry(words, height, 32, 4, 3, grid, block);
            cudacpu::pickForm(
                [&](auto) {
                    filters::WithRowIsa(filters::LaunchRowIsa(filters::ByteTableRowIsa()), [&](auto isa) {
                        filters::LaunchRows(grid, block, height,
                                            LutColorKernel<32, 4, 8, decltype(isa)::value>{
                                                s, srcPitch / 4, static_cast<uint8_t*>(dstR), dstPitch / 4, width,
                                                height, static_cast<const uint8_t*>(table)});
                    });
                },
                [&](auto) {
                    LaunchGpu(&lutgpu::LutColorKernel<32, 4, 8>, grid, block, Words(s), srcPitch / 4, Words(dstR),
                              dstPitch / 4, width, height, Words(table));
                });
            break;
        case LUMO_LUT_8_12:
        case LUMO_LUT_8_16:
        case LUMO_LUT_8_12_COLOR:
        case LUMO_LUT_8_16_COLOR: {
            const bool threeTables = type == LUMO_LUT_8_12_COLOR || type == LUMO_LUT_8_16_COLOR;
            const auto* t = static_cast<const uint16_t*>(table);
            CheckPlanes(height, srcPitch, samples, {src});
            if (channels == 1 && !threeTables) {
                CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR});
                Geometry(words, height, 256, 1, 1, grid, block);
                cudacpu::pickForm(
                    [&](auto) {
                        filters::LaunchRows(grid, block, height,
                                            Lut8to16GrayKernel<256, 1, 8>{s, srcPitch / 4, static_cast<uint16_t*>(dstR),
                                                                          dstPitch / 4, width, height, t});
                    },
                    [&](auto) {
                        LaunchGpu(&lutgpu::Lut8Kernel<uint16_t, lutgpu::ByteTable<uint16_t>, 256, 1, 8>, grid, block,
                                  Words(s), srcPitch / 4, Words(dstR), dstPitch / 4, width, height, Words(t));
                    });
                break;
            }
            if (channels != 3) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
            CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR, dstG, dstB});
            Geometry(words, height, 32, 4, 3, grid, block);
            auto* dr = static_cast<uint16_t*>(dstR);
            auto* dg = static_cast<uint16_t*>(dstG);
            auto* db = static_cast<uint16_t*>(dstB);
            cudacpu::pickForm(
                [&](auto) {
                    if (threeTables) {
                        filters::LaunchRows(grid, block, height,
                                            Lut8to16ColorKernel<true, 32, 4, 8>{s, srcPitch / 4, dr, dg, db,
                                                                                dstPitch / 4, width, height, t});
                    } else {
                        filters::LaunchRows(grid, block, height,
                                            Lut8to16ColorKernel<false, 32, 4, 8>{s, srcPitch / 4, dr, dg, db,
                                                                                 dstPitch / 4, width, height, t});
                    }
                },
                [&](auto) {
                    LaunchGpu(threeTables ? &lutgpu::Lut8to16ColorKernel<true, 32, 4, 8>
                                          : &lutgpu::Lut8to16ColorKernel<false, 32, 4, 8>,
                              grid, block, Words(s), srcPitch / 4, Words(dr), Words(dg), Words(db), dstPitch / 4, width,
                              height, Words(t));
                });
            break;
        }
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    LogCudaError("GPULut");
}

namespace {

// A table as a GPU form reads it: the entries as words, or the texture object.
const uint32_t* GpuTable(const unsigned short* t) { return Words(t); }
cudaTextureObject_t GpuTable(cudaTextureObject_t t) { return t; }

// One plane of a 16-bit table kernel: the fused row functor, its rows in the host's form, or the
// GPU form `gpu`.
template <class Kernel, class Gpu, class Table>
void LaunchPlane(Gpu gpu, dim3 grid, dim3 block, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                 unsigned width, unsigned height, Table table) {
    cudacpu::pickForm(
        [&](auto) {
            filters::WithRowIsa<Kernel::kTopIsa>(filters::LutRowIsa(), [&](auto isa) {
                using Form = typename Kernel::template WithIsa<decltype(isa)::value>;
                filters::LaunchRows(grid, block, height,
                                    Form{static_cast<const uint16_t*>(src), srcPitch / 4, static_cast<uint16_t*>(dst),
                                         dstPitch / 4, width, height, table});
            });
        },
        [&](auto) {
            LaunchGpu(gpu, grid, block, Words(src), srcPitch / 4, Words(dst), dstPitch / 4, width, height,
                      GpuTable(table));
        });
}

template <unsigned Bits>
void LaunchLut12(bool planar, const void* const (&src)[3], unsigned srcPitch, void* const (&dst)[3], unsigned dstPitch,
                 unsigned width, unsigned height, const unsigned short* const (&tables)[3]) {
    dim3 grid, block;
    Geometry(CeilDiv(width * 2, 4), height, 32, 16, 1, grid, block);
    for (int p = 0; p < (planar ? 3 : 1); ++p)
        LaunchPlane<Lut12Kernel<32, 16, 8, Bits>>(&lutgpu::Lut16Kernel<lutgpu::MaskedTable<Bits>, 32, 16, 8, 1>, grid,
                                                  block, src[p], srcPitch, dst[p], dstPitch, width, height, tables[p]);
}

}  // namespace

void GPULut16(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
              const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
              unsigned width, unsigned height, const unsigned short* tableR, const unsigned short* tableG,
              const unsigned short* tableB) {
    if (tableR == nullptr || GetBytesPerChannelFromSurface(format) != 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const bool threeTables = type == LUMO_LUT_12_12_COLOR || type == LUMO_LUT_12_16_COLOR ||
                             type == LUMO_LUT_16_16_COLOR || type == LUMO_LUT_16_16_FULL_RANGE_COLOR;
    if (threeTables && (tableG == nullptr || tableB == nullptr)) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (format != LUMO_I10 && format != LUMO_I12 && format != LUMO_I14 && format != LUMO_I16 &&
        format != LUMO_RGB12_PLANAR && format != LUMO_RGB16_PLANAR)
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    const unsigned words = CeilDiv(width * 2, 4);
    const unsigned short* const tables[3] = {tableR, tableG != nullptr ? tableG : tableR,
                                             tableB != nullptr ? tableB : tableR};
    const void* const src[3] = {srcR, srcG, srcB};
    void* const dst[3] = {dstR, dstG, dstB};
    // Only the planes the type works on are looked at.
    auto check = [&](bool allPlanes) {
        if (allPlanes) {
            CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR, srcG, srcB});
            CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR, dstG, dstB});
        } else {
            CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR});
            CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR});
        }
    };
    switch (type) {
        case LUMO_LUT_10_16:
            check(false);
            LaunchLut12<10>(false, src, srcPitch, dst, dstPitch, width, height, tables);
            break;
        case LUMO_LUT_12_12:
        case LUMO_LUT_12_12_COLOR:
        case LUMO_LUT_12_16:
        case LUMO_LUT_12_16_COLOR: {
            const bool all = format == LUMO_RGB12_PLANAR;
            check(all);
            LaunchLut12<12>(all, src, srcPitch, dst, dstPitch, width, height, tables);
            break;
        }
        case LUMO_LUT_14_16:
            check(false);
            LaunchLut12<14>(false, src, srcPitch, dst, dstPitch, width, height, tables);
            break;
        case LUMO_LUT_16_16:
        case LUMO_LUT_16_16_COLOR: {
            const bool all = format == LUMO_RGB16_PLANAR;
            check(all);
            dim3 grid, block;
            Geometry(words, height, 32, 32, 4, grid, block);
            for (int p = 0; p < (all ? 3 : 1); ++p)
                LaunchPlane<Lut16Kernel<32, 32, 8, 4>>(&lutgpu::Lut16Kernel<lutgpu::InterpolatedTable, 32, 32, 8, 4>,
                                                       grid, block, src[p], srcPitch, dst[p], dstPitch, width, height,
                                                       tables[p]);
            break;
        }
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    LogCudaError("GPULut16");
}

void GPULut16(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
              const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
              unsigned width, unsigned height, const unsigned long long* textures) {
    if (format != LUMO_I16 && format != LUMO_RGB16_PLANAR) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    if (type != LUMO_LUT_16_16_FULL_RANGE && type != LUMO_LUT_16_16_FULL_RANGE_COLOR) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (textures == nullptr || textures[0] == 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const bool planar = format == LUMO_RGB16_PLANAR;
    if (planar) {
        CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR, srcG, srcB});
        CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR, dstG, dstB});
    } else {
        CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR});
        CheckPlanes(height, dstPitch, uint64_t(width) * 2, {dstR});
    }
    dim3 grid, block;
    Geometry(CeilDiv(width * 2, 4), height, 32, 32, 4, grid, block);
    const void* const src[3] = {srcR, srcG, srcB};
    void* const dst[3] = {dstR, dstG, dstB};
    for (int p = 0; p < (planar ? 3 : 1); ++p) {
        const cudaTextureObject_t texture = textures[p] != 0 ? textures[p] : textures[0];
        LaunchPlane<Lut16_fr_Kernel<32, 32, 8, 4>>(&lutgpu::Lut16Kernel<lutgpu::TextureTable, 32, 32, 8, 4>, grid,
                                                   block, src[p], srcPitch, dst[p], dstPitch, width, height, texture);
    }
    LogCudaError("GPULut16 (texture)");
}

void GPULutTo8(lumoSurfaceFormat_t format, lumoImageFilterType_t type, const void* srcR, const void* srcG,
               const void* srcB, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
               const unsigned char* tableR, const unsigned char* tableG, const unsigned char* tableB) {
    if (tableR == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned words = CeilDiv(width, 2);
    const bool twelve = type == LUMO_LUT_12_8 || type == LUMO_LUT_12_8_COLOR;
    const bool threeTables = type == LUMO_LUT_12_8_COLOR || type == LUMO_LUT_16_8_COLOR;
    if (!twelve && type != LUMO_LUT_16_8 && type != LUMO_LUT_16_8_COLOR) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (threeTables && (tableG == nullptr || tableB == nullptr)) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const lumoSurfaceFormat_t gray = twelve ? LUMO_I12 : LUMO_I16;
    const lumoSurfaceFormat_t planar = twelve ? LUMO_RGB12_PLANAR : LUMO_RGB16_PLANAR;
    if (format != planar && (threeTables || format != gray)) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    dim3 grid, block;
    if (type == LUMO_LUT_12_8) {
        Geometry(words, height, 32, 8, 2, grid, block);
    } else {
        Geometry(words, height, 32, 32, 2, grid, block);
    }
    auto* d = static_cast<uint8_t*>(dst);
    if (format == gray) {
        CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR});
        CheckPlanes(height, dstPitch, width, {dst});
        const auto* s = static_cast<const uint16_t*>(srcR);
        cudacpu::pickForm(
            [&](auto) {
                if (twelve) {
                    filters::LaunchRows(grid, block, height,
                                        Lut12to8GrayKernel{s, srcPitch / 4, d, dstPitch / 4, width, height, tableR});
                } else {
                    filters::LaunchRows(grid, block, height,
                                        Lut16to8GrayKernel{s, srcPitch / 4, d, dstPitch / 4, width, height, tableR});
                }
            },
            [&](auto) {
                const lutgpu::Planes planes{{Words(s), nullptr, nullptr}};
                const lutgpu::ByteTables tables{{Words(tableR), nullptr, nullptr}};
                LaunchGpu(twelve ? &lutgpu::LutTo8Kernel<12, 1, false, 32, 8, 8>
                                 : &lutgpu::LutTo8Kernel<16, 1, false, 32, 32, 8>,
                          grid, block, planes, srcPitch / 4, Words(d), dstPitch / 4, width, height, tables);
            });
    } else {
        CheckPlanes(height, srcPitch, uint64_t(width) * 2, {srcR, srcG, srcB});
        CheckPlanes(height, dstPitch, uint64_t(width) * 3, {dst});
        const auto* sr = static_cast<const uint16_t*>(srcR);
        const auto* sg = static_cast<const uint16_t*>(srcG);
        const auto* sb = static_cast<const uint16_t*>(srcB);
        const unsigned char* tg = threeTables ? tableG : tableR;
        const unsigned char* tb = threeTables ? tableB : tableR;
        cudacpu::pickForm(
            [&](auto) {
                if (twelve && threeTables) {
                    filters::LaunchRows(grid, block, height,
                                        Lut12to8Lut3Kernel{sr, sg, sb, srcPitch / 4, d, dstPitch / 4, width, height,
                                                           tableR, tg, tb});
                } else if (twelve) {
                    filters::LaunchRows(grid, block, height,
                                        Lut12to8ColorKernel{sr, sg, sb, srcPitch / 4, d, dstPitch / 4, width, height,
                                                            tableR, tg, tb});
                } else {
                    filters::LaunchRows(grid, block, height,
                                        Lut16to8ColorKernel{sr, sg, sb, srcPitch / 4, d, dstPitch / 4, width, height,
                                                            tableR, tg, tb});
                }
            },
            [&](auto) {
                const lutgpu::Planes planes{{Words(sr), Words(sg), Words(sb)}};
                const lutgpu::ByteTables tables{{Words(tableR), Words(tg), Words(tb)}};
                if (threeTables)
                    LaunchGpu(twelve ? &lutgpu::LutTo8Kernel<12, 3, true, 32, 32, 8>
                                     : &lutgpu::LutTo8Kernel<16, 3, true, 32, 32, 8>,
                              grid, block, planes, srcPitch / 4, Words(d), dstPitch / 4, width, height, tables);
                else
                    LaunchGpu(twelve ? &lutgpu::LutTo8Kernel<12, 3, false, 32, 8, 8>
                                     : &lutgpu::LutTo8Kernel<16, 3, false, 32, 32, 8>,
                              grid, block, planes, srcPitch / 4, Words(d), dstPitch / 4, width, height, tables);
            });
    }
    LogCudaError("GPULutTo8");
}
