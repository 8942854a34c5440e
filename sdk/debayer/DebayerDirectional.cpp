// DebayerDirectional.cpp - DFPD, MG and L7: creation, plane registration, dispatch by pattern
// and launch of the tiled pass by source format
#include "debayer/DebayerDirectional.h"

#include <cuda_kernel.h>

#include "core/BaseTrace.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "debayer/DfpdGpuKernels.h"
#include "debayer/DirectionalIsa.h"
#include "debayer/MgGpuKernels.h"

// Floating-point comparisons are taken as not trapping, so the direction choices of the
// portable build compile to selects as well (a host compiler option; nvcc has its own).
#if !defined(__CUDACC__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif
#include "debayer/DirectionalKernel.h"
#include "debayer/L7GpuKernels.h"
#if !defined(__CUDACC__)
#pragma GCC pop_options
#endif

namespace {

// The empty launch that reports the launch status of an empty output (Tag as RunPlanar's).
template <class Tag>
struct NoItems {
    LUMO_DEVICE void operator()(size_t) const {}
};

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }
unsigned CeilDiv(unsigned value, unsigned divisor) { return (value + divisor - 1) / divisor; }

void ThrowUnsupportedPattern() {
    if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage("Unsupported bayer format");
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

using directional::BlendOffset;

// The pass of the widest vector build the processor runs (NEON on aarch64), or none.
template <class Pass>
Pass* VectorPass(Pass* avx512, Pass* avx2, Pass* neon) {
    if (directional::UseAvx512()) return avx512;
    if (directional::UseAvx2()) return avx2;
    if (directional::UseNeon()) return neon;
    return nullptr;
}

// The tiled pass of method M over the record's source into 16-bit planes (I12, I16) or RGB8
// (I8). An empty image launches nothing. (Tag only makes a call from a form's generic lambda
// depend on it, so a GPU build never instantiates the pass.)
template <directional::Method M, int TY, class Tag = int>
void RunPlanar(dim3 grid, dim3 block, lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const DebayerBuffer& src,
               const DebayerBuffer& out) {
    if (src.data == nullptr || out.width == 0 || out.height == 0) return;
    const float top = format == LUMO_I12 ? 4095.f : 65535.f;
    if (directional::PlanarPass* run =
            VectorPass(&directional::RunPlanarAvx512, &directional::RunPlanarAvx2, &directional::RunPlanarNeon)) {
        (void)run(M == directional::Method::DFPD ? 0
                  : M == directional::Method::MG ? 1
                                                 : 2,
                  TY, grid, block, GetDefaultStream(), static_cast<const uint16_t*>(src.data), src.pitch / 2u,
                  int(out.width), int(out.height), int(pattern), static_cast<uint16_t*>(out.r),
                  static_cast<uint16_t*>(out.g), static_cast<uint16_t*>(out.b), out.pitch / 2u, top, BlendOffset(top));
        return;
    }
    const directional::StorePlanar16 store{static_cast<uint16_t*>(out.r), static_cast<uint16_t*>(out.g),
                                           static_cast<uint16_t*>(out.b), out.pitch / 2u, top};
    (void)directional::Run<M, TY>(grid, block, GetDefaultStream(), static_cast<const uint16_t*>(src.data),
                                  src.pitch / 2u, int(out.width), int(out.height), int(pattern), store,
                                  BlendOffset(top));
}

// The 8-bit DFPD pass into RGB8 (Tag as RunPlanar's).
template <class Tag>
void RunRgb8(dim3 grid, dim3 block, int pattern, const DebayerBuffer& src, const DebayerBuffer& out) {
    if (directional::Rgb8Pass* run =
            VectorPass(&directional::RunRgb8Avx512, &directional::RunRgb8Avx2, &directional::RunRgb8Neon)) {
        (void)run(grid, block, GetDefaultStream(), static_cast<const uint8_t*>(src.data), src.pitch, int(out.width),
                  int(out.height), pattern, static_cast<uint8_t*>(out.data), out.pitch);
        return;
    }
    const directional::StoreRgb8 store{static_cast<uint8_t*>(out.data), out.pitch, 255.f};
    (void)directional::Run<directional::Method::DFPD, 32>(grid, block, GetDefaultStream(),
                                                          static_cast<const uint8_t*>(src.data), src.pitch,
                                                          int(out.width), int(out.height), pattern, store, 1.f);
}

}  // namespace

// ---------------------------------------------------------------- DFPD

uint2 DfpdTile(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
            return make_uint2(128, 16);
        case LUMO_I12:
        case LUMO_I16:
            return make_uint2(64, 32);
        default:
            return make_uint2(0, 0);
    }
}

MenonPlaneGeometry ComputeMenonPlanes(uint64_t w, uint64_t h, uint64_t s, uint2 tile) {
    MenonPlaneGeometry g;
    g.u = (w + tile.x + 5) / 2;
    g.v = (h + s + tile.y + 5) / 2;
    g.pitch16 = AlignUp(2 * g.u, 128);
    g.pitch8 = AlignUp(g.u, 128);
    return g;
}

unsigned DfpdRowShift(lumoBayerPattern_t pattern) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
        case LUMO_BAYER_GRBG:
            return 0;
        case LUMO_BAYER_BGGR:
        case LUMO_BAYER_GBRG:
            return 1;
        default:
            LUMO_THROW(LUMO_UNKNOWN_ERROR);
    }
}

dim3 DfpdGreenGrid(unsigned w, unsigned h, unsigned s) { return dim3(CeilDiv(w + 8, 64), CeilDiv(h + s + 8, 32), 1); }
dim3 DfpdColourGrid(unsigned w, unsigned h, unsigned s) { return dim3(CeilDiv(w, 64), CeilDiv(h + s, 32), 1); }
dim3 Dfpd8Grid(unsigned apronW, unsigned apronH) {
    return dim3(CeilDiv(apronW - 2 * DebayerApron(LUMO_DFPD), 128), CeilDiv(apronH - 2 * DebayerApron(LUMO_DFPD), 16),
                1);
}

template <lumoDebayerType_t T>
void lumoDFPD16<T>::Create(lumoSurfaceFormat_t format, lumoDebayerType_t, unsigned maxW, unsigned maxH,
                           lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    const uint2 tile = DfpdTile(format);
    maxWidth = maxW;
    maxHeight = maxH;
    rowShiftAllowance = 1;
    tileWidth = tile.x;
    tileHeight = tile.y;
    lumoDebayer<T>::Create(format, LUMO_DFPD, maxW, maxH, src, dst);
}

template <lumoDebayerType_t T>
void lumoDFPD16<T>::BeforeAllocation() {
    lumoDebayer<T>::BeforeAllocation();
    const MenonPlaneGeometry g = ComputeMenonPlanes(maxWidth, maxHeight, rowShiftAllowance,
                                                    make_uint2(unsigned(tileWidth), unsigned(tileHeight)));
    this->Register(plane1, g.v * g.pitch16 / 2);
    this->Register(plane2, g.v * g.pitch16 / 2);
    this->Register(plane3, g.v * g.pitch8);
    this->Register(plane4, g.v * g.pitch8);
}

template <lumoDebayerType_t T>
int lumoDFPD16<T>::CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) {
    const unsigned s = DfpdRowShift(pattern);
    const MenonPlaneGeometry g = ComputeMenonPlanes(out.width, out.height, s, DfpdTile(this->srcFormat));
    GPUMenon16DebayerArgs args;
    args.input = in;
    args.output = out;
    args.planes[0] = plane1.GetBase();
    args.planes[1] = plane2.GetBase();
    args.planes[2] = plane3.GetBase();
    args.planes[3] = plane4.GetBase();
    args.u16 = args.u8 = g.u;
    args.v16 = args.v8 = g.v;
    args.pitch16 = g.pitch16;
    args.pitch8 = g.pitch8;
    args.src = this->SourceImage();
    return CallGpu(pattern, args);
}

template <lumoDebayerType_t T>
int lumoDFPD16<T>::CallGpu(lumoBayerPattern_t pattern, GPUMenon16DebayerArgs args) {
    if (pattern < LUMO_BAYER_RGGB || pattern > LUMO_BAYER_GRBG) ThrowUnsupportedPattern();
    return GPUMenonDebayer16Bit(this->srcFormat, pattern, args);
}

namespace {

// The GPU form's view of the record: the source image read through the mirror rule, the planes and
// the destination.
dfpd::Frame<uint16_t> DfpdFrame(const GPUMenon16DebayerArgs& args) {
    return dfpd::Frame<uint16_t>{static_cast<const uint16_t*>(args.src.data), size_t(args.src.pitch / 2u),
                                 int(args.output.width), int(args.output.height)};
}

dfpd::Planes DfpdPlanes(const GPUMenon16DebayerArgs& args) {
    dfpd::Planes p;
    p.green[0] = static_cast<uint16_t*>(args.planes[0]);
    p.green[1] = static_cast<uint16_t*>(args.planes[1]);
    p.code[0] = static_cast<uint8_t*>(args.planes[2]);
    p.code[1] = static_cast<uint8_t*>(args.planes[3]);
    p.pitch16 = size_t(args.pitch16 / 2);
    p.pitch8 = size_t(args.pitch8);
    p.u = int(args.u16);
    p.v = int(args.v16);
    return p;
}

// The pattern of a parity.
constexpr lumoBayerPattern_t PatternOf(unsigned x, unsigned y) {
    return x != 0 ? (y != 0 ? LUMO_BAYER_BGGR : LUMO_BAYER_GRBG) : (y != 0 ? LUMO_BAYER_GBRG : LUMO_BAYER_RGGB);
}

}  // namespace

template <unsigned X, unsigned Y>
int GPUMenonDebayer16Bit_Kernel1(lumoSurfaceFormat_t format, const GPUMenon16DebayerArgs& args) {
    const unsigned w = args.output.width, h = args.output.height;
    const dim3 grid = DfpdGreenGrid(w, h, Y), block(256, 1, 1);
    cudacpu::pickForm(
        [&](auto tag) {
            // Green and colour passes in one tiled pass, under the green pass's launch.
            RunPlanar<directional::Method::DFPD, 32, decltype(tag)>(grid, block, format, PatternOf(X, Y), args.src,
                                                                    args.output);
        },
        [&](auto) {
            if (args.src.data != nullptr && w != 0 && h != 0)
                (void)cudacpu::launchKernel(&dfpd::MenonGpuGrGbKernel16<X, Y>, grid, block, 0, GetDefaultStream(),
                                            DfpdFrame(args), DfpdPlanes(args));
        });
    LogCudaError("GPUMenonDebayer 1");
    return 0;
}

template <unsigned X, unsigned Y>
int GPUMenonDebayer16Bit_Kernel2(lumoSurfaceFormat_t format, const GPUMenon16DebayerArgs& args) {
    const unsigned w = args.output.width, h = args.output.height;
    const dim3 grid = DfpdColourGrid(w, h, Y), block(256, 1, 1);
    cudacpu::pickForm([&](auto) {},  // the first pass's launch did it all
                      [&](auto) {
                          if (args.src.data == nullptr || w == 0 || h == 0) return;
                          const dfpd::Output out{static_cast<uint16_t*>(args.output.r),
                                                 static_cast<uint16_t*>(args.output.g),
                                                 static_cast<uint16_t*>(args.output.b), size_t(args.output.pitch / 2u)};
                          if (format == LUMO_I12)
                              (void)cudacpu::launchKernel(&dfpd::MenonGpuRgbKernel16<X, Y, 4095>, grid, block, 0,
                                                          GetDefaultStream(), DfpdFrame(args), DfpdPlanes(args), out);
                          else
                              (void)cudacpu::launchKernel(&dfpd::MenonGpuRgbKernel16<X, Y, 65535>, grid, block, 0,
                                                          GetDefaultStream(), DfpdFrame(args), DfpdPlanes(args), out);
                      });
    LogCudaError("GPUMenonDebayer 2");
    return 0;
}

template int GPUMenonDebayer16Bit_Kernel1<0, 0>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel1<1, 1>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel1<0, 1>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel1<1, 0>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel2<0, 0>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel2<1, 1>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel2<0, 1>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);
template int GPUMenonDebayer16Bit_Kernel2<1, 0>(lumoSurfaceFormat_t, const GPUMenon16DebayerArgs&);

namespace {

template <unsigned X, unsigned Y>
int MenonDebayer16(lumoSurfaceFormat_t format, const GPUMenon16DebayerArgs& args) {
    GPUMenonDebayer16Bit_Kernel1<X, Y>(format, args);
    return GPUMenonDebayer16Bit_Kernel2<X, Y>(format, args);
}

}  // namespace

int GPUMenonDebayer16Bit(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMenon16DebayerArgs& args) {
    if (format != LUMO_I12 && format != LUMO_I16) return 0;
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            return MenonDebayer16<0, 0>(format, args);
        case LUMO_BAYER_BGGR:
            return MenonDebayer16<1, 1>(format, args);
        case LUMO_BAYER_GBRG:
            return MenonDebayer16<0, 1>(format, args);
        case LUMO_BAYER_GRBG:
            return MenonDebayer16<1, 0>(format, args);
        default:
            LUMO_THROW(LUMO_UNKNOWN_ERROR);
    }
}

template <lumoDebayerType_t T>
int lumoDFPD8<T>::CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) {
    GPUDebayerArgs args;
    args.in = in;
    args.out = out;
    args.src = this->SourceImage();
    return CallGpu(pattern, args);
}

template <lumoDebayerType_t T>
int lumoDFPD8<T>::CallGpu(lumoBayerPattern_t pattern, GPUDebayerArgs args) {
    if (pattern < LUMO_BAYER_RGGB || pattern > LUMO_BAYER_GRBG) ThrowUnsupportedPattern();
    return GPUMenonDebayer8Bit(this->srcFormat, pattern, args);
}

namespace {

template <unsigned X, unsigned Y>
void MenonDebayer8(const GPUDebayerArgs& args) {
    const DebayerBuffer& out = args.out;
    if (args.src.data == nullptr || out.width == 0 || out.height == 0) return;
    const dim3 grid = Dfpd8Grid(args.in.width, args.in.height), block(256, 1, 1);
    const int pattern = PatternOf(X, Y);
    cudacpu::pickForm([&](auto tag) { RunRgb8<decltype(tag)>(grid, block, pattern, args.src, out); },
                      [&](auto) {
                          const dfpd::Frame<uint8_t> frame{static_cast<const uint8_t*>(args.src.data),
                                                           size_t(args.src.pitch), int(out.width), int(out.height)};
                          (void)cudacpu::launchKernel(&dfpd::MenonKernelBGR<X, Y>, grid, block, 0, GetDefaultStream(),
                                                      frame, static_cast<uint8_t*>(out.data), size_t(out.pitch));
                      });
}

}  // namespace

int GPUMenonDebayer8Bit(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUDebayerArgs& args) {
    if (format != LUMO_I8) return 0;
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            MenonDebayer8<0, 0>(args);
            break;
        case LUMO_BAYER_BGGR:
            MenonDebayer8<1, 1>(args);
            break;
        case LUMO_BAYER_GBRG:
            MenonDebayer8<0, 1>(args);
            break;
        case LUMO_BAYER_GRBG:
            MenonDebayer8<1, 0>(args);
            break;
        default:
            break;
    }
    LogCudaError("GPUMenonDebayer8Bit");
    return 0;
}

// ---------------------------------------------------------------- MG

uint2 MgTiles(unsigned apronW, unsigned apronH) {
    return make_uint2(CeilDiv(apronW - 20, 64), CeilDiv(apronH - 20, 32));
}

template <lumoDebayerType_t T>
constexpr MgTileShape lumoMG16<T>::kTileShapes[11];

template <lumoDebayerType_t T>
void lumoMG16<T>::Create(lumoSurfaceFormat_t format, lumoDebayerType_t, unsigned maxW, unsigned maxH,
                         lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    // No MG kernel reads 8-bit samples: refused before anything is allocated.
    if (format == LUMO_I8) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    tilesX = CeilDiv(maxW + 6, 64);
    tilesY = CeilDiv(maxH + 5, 32);
    lumoDebayer<T>::Create(format, LUMO_MG, maxW, maxH, src, dst);
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    cudaDeviceProp properties;
    if (cudaGetDeviceProperties(&properties, device) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    sharedMemPerSM = properties.sharedMemPerMultiprocessor;
}

template <lumoDebayerType_t T>
void lumoMG16<T>::BeforeAllocation() {
    lumoDebayer<T>::BeforeAllocation();
    const uint64_t tiles = tilesX * tilesY;
    auto cells = [&](int shape) {
        return kTileShapes[shape].height * kTileShapes[shape].pitch * tiles;
    };
    for (auto& plane : planesA) this->Register(plane, cells(2));
    for (auto& plane : planesC) this->Register(plane, cells(4));
    for (auto& plane : planesB) this->Register(plane, cells(3));
    for (auto& plane : planes16) this->Register(plane, cells(9));
}

template <lumoDebayerType_t T>
int lumoMG16<T>::CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) {
    const uint2 tiles = MgTiles(in.width, in.height);
    tilesX = tiles.x;
    tilesY = tiles.y;
    if (out.width % 2 != 0) {
        if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage("Unsupported odd image width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    GPUMgDebayerArgs args;
    args.in = in;
    args.out = out;
    args.largeSharedMemory = sharedMemPerSM > kMgLargeSharedMemory - 1;
    for (int i = 0; i < 4; ++i) {
        args.planesA[i] = planesA[i].GetBase();
        args.planesB[i] = planesB[i].GetBase();
        args.planesC[i] = planesC[i].GetBase();
    }
    args.planes16[0] = planes16[0].GetBase();
    args.planes16[1] = planes16[1].GetBase();
    args.pitchA = args.pitchB = args.pitchC = unsigned(tilesX * 32);
    args.pitch16 = unsigned(tilesX * 64);
    args.cellsX = CeilDiv(in.width - 20, 2);
    args.cellsY = CeilDiv(in.height - 20, 2);
    args.src = this->SourceImage();
    lastArgs = args;
    return CallGpu(pattern, args);
}

template <lumoDebayerType_t T>
int lumoMG16<T>::CallGpu(lumoBayerPattern_t pattern, GPUMgDebayerArgs args) {
    if (pattern < LUMO_BAYER_RGGB || pattern > LUMO_BAYER_GRBG) ThrowUnsupportedPattern();
    return GPUMGDebayer(this->srcFormat, pattern, args);
}

namespace {

// The GPU form's view of the record: the source image read through the mirror rule and the cell
// planes.
mg::Mosaic MgMosaic(const GPUMgDebayerArgs& args) {
    return mg::Mosaic{static_cast<const uint16_t*>(args.src.data), size_t(args.src.pitch / 2u), int(args.out.width),
                      int(args.out.height)};
}

mg::Planes MgPlanes(const GPUMgDebayerArgs& args) {
    const uint2 tiles = MgTiles(args.in.width, args.in.height);
    mg::Planes p;
    p.kr = args.planesA[0];
    p.kb = args.planesA[1];
    p.kr2 = args.planesA[2];
    p.kb2 = args.planesA[3];
    p.nr = args.planesB[0];
    p.nb = args.planesB[1];
    p.m4b = args.planesB[2];
    p.m4r = args.planesB[3];
    p.codes = static_cast<uint16_t*>(args.planes16[0]);
    p.pitch = args.pitchA;
    p.pitch16 = args.pitch16 / 2u;
    p.tilesX = int(tiles.x);
    p.tilesY = int(tiles.y);
    return p;
}

mg::Output MgOutput(const GPUMgDebayerArgs& args) {
    return mg::Output{static_cast<uint16_t*>(args.out.r), static_cast<uint16_t*>(args.out.g),
                      static_cast<uint16_t*>(args.out.b), size_t(args.out.pitch / 2u)};
}

template <int Pattern, unsigned Depth>
void LaunchMgPass1(const GPUMgDebayerArgs& args, dim3 first, dim3 second, dim3 block) {
    const mg::Mosaic m = MgMosaic(args);
    const mg::Planes p = MgPlanes(args);
    if (args.largeSharedMemory) {
        (void)cudacpu::launchKernel(&mg::MGKernel1e_g<Pattern, 32, Depth>, first, block, 0, GetDefaultStream(), m, p);
        (void)cudacpu::launchKernel(&mg::MGKernel1e_hv<Pattern, 32, Depth>, second, block, 0, GetDefaultStream(), m, p,
                                    MgOutput(args));
    } else {
        (void)cudacpu::launchKernel(&mg::MGKernel1_g<Pattern, 32, Depth>, first, block, 0, GetDefaultStream(), m, p);
        (void)cudacpu::launchKernel(&mg::MGKernel1_hv<Pattern, 32, Depth>, second, block, 0, GetDefaultStream(), m, p,
                                    MgOutput(args));
    }
}

template <unsigned Depth>
void LaunchMgPass1(lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args, dim3 first, dim3 second, dim3 block) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            return LaunchMgPass1<1, Depth>(args, first, second, block);
        case LUMO_BAYER_BGGR:
            return LaunchMgPass1<2, Depth>(args, first, second, block);
        case LUMO_BAYER_GBRG:
            return LaunchMgPass1<3, Depth>(args, first, second, block);
        default:
            return LaunchMgPass1<4, Depth>(args, first, second, block);
    }
}

template <int Pattern, unsigned Depth>
void LaunchMgPass2(const GPUMgDebayerArgs& args, dim3 grid, dim3 block) {
    (void)cudacpu::launchKernel(&mg::MGKernel2<Pattern, Depth>, grid, block, 0, GetDefaultStream(), MgMosaic(args),
                                MgPlanes(args), args.cellsX, args.cellsY, MgOutput(args));
}

template <unsigned Depth>
void LaunchMgPass2(lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args, dim3 grid, dim3 block) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            return LaunchMgPass2<1, Depth>(args, grid, block);
        case LUMO_BAYER_BGGR:
            return LaunchMgPass2<2, Depth>(args, grid, block);
        case LUMO_BAYER_GBRG:
            return LaunchMgPass2<3, Depth>(args, grid, block);
        default:
            return LaunchMgPass2<4, Depth>(args, grid, block);
    }
}

}  // namespace

int GPUMGDebayer1(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args) {
    const uint2 tiles = MgTiles(args.in.width, args.in.height);
    const dim3 block(32, 8, 1);
    // (tiles - 1) blocks each way, which fails for images narrower than 61 or lower than 29 pixels;
    // the second launch then still runs, and the check reports the first's failure.
    const dim3 first(tiles.x - 1, tiles.y - 1, 1), second(tiles.x, tiles.y, 1);
    cudacpu::pickForm(
        [&](auto tag) {
            // The whole method in one tiled pass under the first launch; the large-memory variant
            // works on tiles twice as tall, both write the same pixels.
            if (args.largeSharedMemory)
                RunPlanar<directional::Method::MG, 32, decltype(tag)>(first, block, format, pattern, args.src,
                                                                      args.out);
            else
                RunPlanar<directional::Method::MG, 16, decltype(tag)>(first, block, format, pattern, args.src,
                                                                      args.out);
            if (args.out.width == 0 || args.out.height == 0)
                (void)cudacpu::launchItems(first, block, GetDefaultStream(), 0, NoItems<decltype(tag)>{});
        },
        [&](auto) {
            if (format == LUMO_I12)
                LaunchMgPass1<12>(pattern, args, first, second, block);
            else
                LaunchMgPass1<16>(pattern, args, first, second, block);
        });
    LogCudaError("GPUMGDebayer1");
    return 0;
}

int GPUMGDebayer2(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args) {
    const dim3 grid(CeilDiv(args.out.width, 64), CeilDiv(args.out.height, 32), 1), block(32, 8, 1);
    cudacpu::pickForm([&](auto) {},  // the first pass's launch did it all
                      [&](auto) {
                          if (format == LUMO_I12)
                              LaunchMgPass2<12>(pattern, args, grid, block);
                          else
                              LaunchMgPass2<16>(pattern, args, grid, block);
                      });
    LogCudaError("GPUMGDebayer2");
    return 0;
}

int GPUMGDebayer(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args) {
    GPUMGDebayer1(format, pattern, args);
    return GPUMGDebayer2(format, pattern, args);
}

// ---------------------------------------------------------------- L7

namespace {

// The GPU form reads the source through the mirror and addresses rows in 32-bit words.
void LaunchL7GpuForm(dim3 grid, dim3 block, lumoSurfaceFormat_t format, lumoBayerPattern_t pattern,
                     const GPUDebayerArgs& args) {
    if (args.src.data == nullptr || args.out.width == 0 || args.out.height == 0) return;
    if (args.src.pitch % 4 != 0 || args.out.pitch % 4 != 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const auto* src = static_cast<const uint32_t*>(args.src.data);
    auto* r = static_cast<uint32_t*>(args.out.r);
    auto* g = static_cast<uint32_t*>(args.out.g);
    auto* b = static_cast<uint32_t*>(args.out.b);
    const auto launch = format == LUMO_I12 ? &l7::LaunchBits<12> : &l7::LaunchBits<16>;
    launch(pattern, grid, block, GetDefaultStream(), src, args.src.pitch / 4, r, g, b, args.out.pitch / 4,
           args.in.width, args.in.height, args.out.width, args.out.height);
}

}  // namespace

dim3 L7Grid(unsigned w, unsigned h) { return dim3(CeilDiv(w, 64), CeilDiv(h, 16), 1); }

template <lumoDebayerType_t T>
int DebayerL7<T>::CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) {
    GPUDebayerArgs args;
    args.in = in;
    args.out = out;
    args.src = this->SourceImage();
    return GPUDebayerL7(this->srcFormat, pattern, args);
}

int GPUDebayerL7(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, GPUDebayerArgs args) {
    const dim3 grid = L7Grid(args.out.width, args.out.height), block(32, 4, 1);
    if ((format == LUMO_I12 || format == LUMO_I16) && pattern >= LUMO_BAYER_RGGB && pattern <= LUMO_BAYER_GRBG)
        cudacpu::pickForm(
            [&](auto) { RunPlanar<directional::Method::L7, 32>(grid, block, format, pattern, args.src, args.out); },
            [&](auto) { LaunchL7GpuForm(grid, block, format, pattern, args); });
    LogCudaError("GPUDebayerL7");
    return 0;
}

template class lumoDFPD16<LUMO_DFPD>;
template class lumoDFPD8<LUMO_DFPD>;
template class lumoMG16<LUMO_MG>;
template class DebayerL7<LUMO_L7>;
