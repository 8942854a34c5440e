// Preprocess.cpp - the tile grid of a picture and the launchers of tile preprocessing
#include "Preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_common/VectorIsa.h"

// The fused CPU road is the CPU device layer's; nvcc (the GPU build) compiles the GPU forms alone.
#ifndef __CUDACC__
#include <cuda_cpu.h>
#if LUMO_X86
// Marks only that the AVX2 rows are compiled in. Whether the processor has AVX2 is asked at run
// time, by HostHasGatherBytes3.
#define J2KENC_HOST_AVX2 1
#endif
#endif

#include "DeviceCalls.h"
#include "ForwardDWT.h"
#include "ForwardDWTKernels.h"
#include "PreprocessGpu.h"
#include "PreprocessKernels.h"
#include "Quantization.h"
#include "core/SurfaceTraits.h"

using namespace j2kenc;

Picture::~Picture() { ReleaseTiles(); }

// Safe to call repeatedly, because the pointer and both counts are reset at the end. AllocateTiles
// relies on that when it replaces a grid, and the destructor may then run on an already empty
// picture.
void Picture::ReleaseTiles() {
    // Walks the capacity rather than tileCount: FormatTiles may use fewer tiles than were
    // allocated, and the unused ones own arrays too.
    for (int i = 0; i < tileCapacity; ++i) {
        Tile& t = tiles[i];
        if (t.subbands != nullptr) {
            for (int c = 0; c < t.componentCount; ++c) FreeSubbandsRecursive(t.subbands[c]);
            delete[] t.subbands;
        }
        delete[] t.componentWidth;
        delete[] t.componentHeight;
        delete[] t.componentX0;
        delete[] t.componentY0;
    }
    delete[] tiles;
    tiles = nullptr;
    tileCapacity = 0;
    tileCount = 0;
}

namespace {
// Rounds a quotient up, for a not negative and b positive: 1921 over 2 gives (1921 + 1) / 2 = 961.
// The sum is formed in 64 bits so that adding b - 1 cannot overflow an int.
int CeilDiv(long long a, long long b) { return int((a + b - 1) / b); }
}  // namespace

// A 1920 x 1080 maximum with 512 x 512 tiles gives 4 x 3 = 12 tiles. Any size that is zero or
// negative gives none. The picture's width and height are set to the maximum here, so the caller
// must put the real ones in before FormatTiles.
void AllocateTiles(Picture* p, lumoSurfaceFormat_t format, int bitDepth, int maxWidth, int maxHeight, int tileWidth,
                   int tileHeight) {
    p->componentCount = int(GetNumberOfChannelsFromSurface(format));
    p->bitDepth = bitDepth;
    p->width = maxWidth;
    p->height = maxHeight;
    p->tileWidth = tileWidth;
    p->tileHeight = tileHeight;
    const int count = (maxWidth <= 0 || maxHeight <= 0 || tileWidth <= 0 || tileHeight <= 0)
                          ? 0
                          : CeilDiv(maxWidth, tileWidth) * CeilDiv(maxHeight, tileHeight);
    // An existing grid is kept when it is large enough and has the same component count. The count
    // matters because the per-tile arrays are sized by it. When the grid is replaced, every Tile
    // pointer and subband tree of the old one is gone.
    if (p->tileCapacity < count || (p->tiles != nullptr && p->tiles[0].componentCount != p->componentCount)) {
        p->ReleaseTiles();
        p->tiles = new Tile[size_t(count)];
        // Set after ReleaseTiles, which zeroes it. ReleaseTiles later depends on this value to
        // find all the arrays allocated below.
        p->tileCapacity = count;
        for (int i = 0; i < count; ++i) {
            Tile& t = p->tiles[i];
            t.componentCount = p->componentCount;
            t.componentWidth = new int[size_t(p->componentCount)]();
            t.componentHeight = new int[size_t(p->componentCount)]();
            t.componentX0 = new int[size_t(p->componentCount)]();
            t.componentY0 = new int[size_t(p->componentCount)]();
            // The trailing parentheses zero the array, so each component starts with a null tree
            // until a wavelet transform attaches one.
            t.subbands = new Subband*[size_t(p->componentCount)]();
        }
    }
    p->tileCount = count;
}

// Tiles are numbered in raster order from the picture's top-left corner, and those at the right
// and bottom edges are clipped: a width of 1000 with 512-wide tiles gives 512 and 488. It
// allocates nothing, so AllocateTiles must have run with the same component count.
void FormatTiles(Picture* p, lumoSurfaceFormat_t format, int targetStreamSize) {
    const int W = p->width, H = p->height, tw = p->tileWidth, th = p->tileHeight;
    const size_t pitch = GetPitchFromSurface(format, unsigned(std::max(W, 0)));
    const size_t bpc = GetBytesPerChannelFromSurface(format);
    // Target bytes per pixel. Each tile takes its area times this, rounded on its own, so the
    // shares can differ from the total by a few bytes. A target of 100,000 for 1000 x 1000 gives
    // 0.1, and a 512 x 512 tile gets 26,214.
    const double ratio = (W > 0 && H > 0) ? double(targetStreamSize) / (double(W) * double(H)) : 0.0;
    int n = 0;
    for (int y0 = 0; y0 < H && th > 0; y0 += th) {
        for (int x0 = 0; x0 < W && tw > 0; x0 += tw) {
            // Keeps the writes inside the allocated tiles. The break leaves only this row, and
            // each later row then stops at its first tile.
            if (n >= p->tileCapacity) break;
            Tile& t = p->tiles[n];
            t.index = n;
            t.componentCount = p->componentCount;
            t.width = std::min(tw, W - x0);
            t.height = std::min(th, H - y0);
            t.x0 = x0;
            t.y0 = y0;
            // One-byte samples are interleaved, so a pixel step is componentCount bytes. Wider
            // samples are planar, so the step is 2 bytes within the first plane and the other
            // planes are reached through planeOffset.
            t.data = p->data == nullptr ? nullptr
                                        : p->data + size_t(y0) * pitch +
                                              size_t(x0) * (bpc == 1 ? size_t(p->componentCount) : size_t(2));
            t.targetSize = int(std::lround(double(t.width) * double(t.height) * ratio));
            for (int c = 0; c < p->componentCount; ++c) {
                // The factor tables have four entries, so components past the fourth share the
                // last one.
                const int fx = p->subsamplingX[std::min(c, 3)], fy = p->subsamplingY[std::min(c, 3)];
                t.componentX0[c] = CeilDiv(x0, fx);
                t.componentY0[c] = CeilDiv(y0, fy);
                // The size is the difference of two rounded-up corners, not the rounded-up tile
                // width, so neighbouring tiles meet without gap or overlap. With a factor of 2 and
                // 5-wide tiles, the first covers 0 to 3 and the second 3 to 5, which is 3 and 2
                // samples.
                t.componentWidth[c] = CeilDiv(x0 + t.width, fx) - t.componentX0[c];
                t.componentHeight[c] = CeilDiv(y0 + t.height, fy) - t.componentY0[c];
            }
            ++n;
        }
    }
    p->tileCount = n;
}

bool IsSubsampled(const Picture* p) {
    for (int c = 0; c < p->componentCount && c < 4; ++c)
        if (p->subsamplingX[c] * p->subsamplingY[c] > 1) return true;
    return false;
}

// Only three-component pictures get a transform. Subsampling rules out the reversible one: a
// reversible encode then takes the irreversible matrix in its rounded form, which keeps integer
// samples.
ColourTransform SelectColourTransform(const Picture* p, bool reversible, bool noMCT, bool yuvSubsampledFormat) {
    if (p->componentCount != 3 || noMCT || yuvSubsampledFormat) return ColourTransform::None;
    if (IsSubsampled(p)) return reversible ? ColourTransform::IrreversibleRounded : ColourTransform::Irreversible;
    return reversible ? ColourTransform::Reversible : ColourTransform::Irreversible;
}

#ifdef J2KENC_HOST_AVX2
#include "PreprocessRowsAvx2.h"

bool j2kenc::HostHasGatherBytes3() { return hostisa::Host().avx2; }

// Returns false and leaves the output untouched when the channel order is not made of 0, 1 and 2,
// so the caller must then gather another way. Only the order is checked here. Whether the
// instructions exist is the question HostHasGatherBytes3 answers, and it is to be asked first.
bool j2kenc::HostGatherBytes3(const uint8_t* pixels, const int* order, int n, int levelShift, int (*a)[256]) {
    if (order[0] < 0 || order[0] > 2 || order[1] < 0 || order[1] > 2 || order[2] < 0 || order[2] > 2) return false;
    GatherBytes3Avx2(pixels, order, n, levelShift, a);
    return true;
}
#elif LUMO_NEON
#include "PreprocessRowsNeon.h"

bool j2kenc::HostHasGatherBytes3() { return true; }

bool j2kenc::HostGatherBytes3(const uint8_t* pixels, const int* order, int n, int levelShift, int (*a)[256]) {
    if (order[0] < 0 || order[0] > 2 || order[1] < 0 || order[1] > 2 || order[2] < 0 || order[2] > 2) return false;
    GatherBytes3Neon(pixels, order, n, levelShift, a);
    return true;
}
#else
bool j2kenc::HostHasGatherBytes3() { return false; }
bool j2kenc::HostGatherBytes3(const uint8_t*, const int*, int, int, int (*)[256]) { return false; }
#endif

namespace {

constexpr size_t kSamplesPerLaunch = gpu::kPreprocessChunk;  // 65,280 blocks of 256 threads

// The staged launches: one per 16,711,680 samples, launch k starting at k x 16,711,680 (the
// count of pixels left kept in double precision, as the launch plan states it).
template <class K, class Make>
void LaunchChunks(void (*kernel)(K), size_t count, cudaStream_t stream, Make make) {
    double left = double(count);
    for (size_t k = 0; left > 0; ++k) {
        // While more than one launch's worth is left the launch is full, otherwise it has just
        // enough blocks. For 20,000,000 samples the first launch takes 16,711,680 and the second
        // covers the remaining 3,288,320 with 12,845 blocks of 256.
        const size_t blocks = size_t(std::ceil(left / double(kSamplesPerLaunch))) > 1
                                  ? gpu::kPreprocessBlocks
                                  : size_t(std::ceil(left / double(gpu::kPreprocessThreads)));
        const K record = make(k * kSamplesPerLaunch);
        // Both forms cover the same blocks x threads items with the same record. The first passes
        // the record alone, the second names the kernel function as well.
        cudacpu::pickForm(
            [&](auto) {
                j2kdevice::RequireLaunch(cudacpu::launchItems(dim3(unsigned(blocks)), dim3(gpu::kPreprocessThreads),
                                                              stream, blocks * gpu::kPreprocessThreads, record));
            },
            [&](auto) {
                j2kdevice::RequireLaunch(cudacpu::launchKernel(kernel, dim3(unsigned(blocks)),
                                                               dim3(gpu::kPreprocessThreads), 0, stream, record));
            });
        // The last launch is rounded up to whole blocks, so this can go below zero: 1000 samples
        // run as 4 x 256 = 1024 items and leave -24. That is why the loop tests for greater than
        // zero and the records carry the sample count beside their base.
        left -= double(blocks * gpu::kPreprocessThreads);
    }
}

// The kernel of a transform mode and sample type.
template <class T, bool Float>
void (*TransformKernelOf(ColourTransform mode))(TransformKernel<T, Float>) {
    // Both irreversible modes share one kernel. The rounded mode differs by the mode in the
    // evaluator and by Float being false.
    if (mode == ColourTransform::Irreversible || mode == ColourTransform::IrreversibleRounded)
        return &kernel_ICT_RGB_Aligned<T, Float>;
    // Must be if constexpr: the shift kernels take records of different types for float and
    // integer output, so the branch not chosen would not convert to the returned pointer type.
    if constexpr (Float)
        return &kernel_Irreversible_Shift_Aligned<T>;
    else
        return mode == ColourTransform::Reversible ? &kernel_RCT_RGB_Aligned<T> : &kernel_Reversible_Shift_Aligned<T>;
}

int ModeOf(ColourTransform t) {
    switch (t) {
        case ColourTransform::Reversible:
            return kModeRCT;
        case ColourTransform::Irreversible:
            return kModeICT;
        case ColourTransform::IrreversibleRounded:
            return kModeICTRounded;
        default:
            return kModeNone;
    }
}

// Builds the description of how a pixel is read and shifted. Pitches and strides are in samples of
// T, not bytes, hence the divisions of the surface pitch and planeOffset. Callers overwrite some
// of these fields for single channels and for separate planes.
template <class T>
PixelEvaluator<T> MakeEvaluator(const Picture* p, const PreprocessSetup& s, ColourTransform mode) {
    PixelEvaluator<T> e;
    e.src.data = reinterpret_cast<const T*>(p->data);
    e.src.pitch = GetPitchFromSurface(s.format, unsigned(p->width)) / sizeof(T);
    if (sizeof(T) == 1) {
        e.src.pixelStride = p->componentCount;
        e.src.channelStride = 1;
        // Stored blue first: output component 0 is read from channel 2 and component 2 from
        // channel 0, so the colour transform sees red, green, blue.
        if (s.format == LUMO_BGR8 || s.format == LUMO_BGRX8) {
            e.src.order[0] = 2;
            e.src.order[2] = 0;
        }
    } else {
        e.src.pixelStride = 1;
        e.src.channelStride = size_t(p->planeOffset / 2);
    }
    // Drops the low bits the codestream does not keep: a 16-bit surface coded at 12 bits shifts by
    // 4. A source shallower than the coded depth is not shifted.
    e.src.depthShift = std::max(0, p->sourceBitDepth - s.codedBitDepth);
    // Half the coded range, subtracted to centre unsigned samples on zero. At 12 bits this is 2048
    // and the limits lo and hi below are -2048 and 2047. Depths of 8 bits or less all use 128.
    e.src.levelShift = s.codedBitDepth <= 8 ? 128 : (1 << (s.codedBitDepth - 1));
    e.mode = ModeOf(mode);
    const int half = s.codedBitDepth <= 8 ? 128 : (1 << (s.codedBitDepth - 1));
    e.lo = -half;
    e.hi = half - 1;
    e.gatherBytes3 = sizeof(T) == 1 && HostHasGatherBytes3();
    return e;
}

template <class T, bool Float>
void LaunchTransform(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s, ColourTransform mode,
                     int firstComponent, int comps, cudaStream_t stream) {
    PixelEvaluator<T> e = MakeEvaluator<T>(p, s, mode);
    // A single-component launch reads its channel through order[0], so the wanted channel is moved
    // there. For component 0 of a BGR8 source that is channel 2.
    if (mode == ColourTransform::None && comps == 1) e.src.order[0] = e.src.order[firstComponent];
    const size_t count = size_t(t->width) * size_t(t->height);
    LaunchChunks(TransformKernelOf<T, Float>(mode), count, stream, [&](size_t base) {
        TransformKernel<T, Float> k{e, count, base, t->width, t->x0, t->y0, comps, {}};
        for (int c = 0; c < comps; ++c) k.dst[c] = buffers[firstComponent + c];
        return k;
    });
}

template <bool Float>
void DispatchTransform(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s, ColourTransform mode,
                       int first, int comps, cudaStream_t stream) {
    if (GetBytesPerChannelFromSurface(s.format) == 1)
        LaunchTransform<uint8_t, Float>(p, t, buffers, s, mode, first, comps, stream);
    else
        LaunchTransform<uint16_t, Float>(p, t, buffers, s, mode, first, comps, stream);
}

}  // namespace

// Writes the first three buffers in one pass. When the setup names no transform, the one matching
// the reversible flag is taken. The flag alone picks integer or float output, so a rounded
// irreversible transform in a reversible encode still leaves integers.
void PreprocessImageDataMCT_Aligned(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s, cudaStream_t stream) {
    const ColourTransform mode = s.transform == ColourTransform::None
                                     ? (s.reversible ? ColourTransform::Reversible : ColourTransform::Irreversible)
                                     : s.transform;
    if (s.reversible)
        DispatchTransform<false>(p, t, buffers, s, mode, 0, 3, stream);
    else
        DispatchTransform<true>(p, t, buffers, s, mode, 0, 3, stream);
}

// Runs each component as its own launches with no colour transform, so a sample is only brought to
// the coded depth and level shifted.
void PreprocessImageData_Aligned(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s, cudaStream_t stream) {
    for (int c = 0; c < p->componentCount; ++c) {
        if (s.reversible)
            DispatchTransform<false>(p, t, buffers, s, ColourTransform::None, c, 1, stream);
        else
            DispatchTransform<true>(p, t, buffers, s, ColourTransform::None, c, 1, stream);
    }
}

namespace {
// Reads a source whose planes are already subsampled and stored one after the other, each with its
// own size and pitch. There is no colour transform, as the components do not share a grid.
template <class T, bool Float>
void LaunchSubsampledPlanes(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s,
                            cudaStream_t stream) {
    const size_t bpc = sizeof(T);
    const T* plane = reinterpret_cast<const T*>(p->data);
    for (int c = 0; c < p->componentCount; ++c) {
        const int fx = p->subsamplingX[std::min(c, 3)], fy = p->subsamplingY[std::min(c, 3)];
        const int pw = CeilDiv(p->width, fx), ph = CeilDiv(p->height, fy);
        size_t pitch = GetPitchFromSurface(s.format, unsigned(pw)) / bpc;
        // A pitch wide enough for all channels side by side is taken as interleaved and divided
        // down to one plane: with three components 960 wide, 2880 becomes 960, while a pitch of
        // 960 is kept.
        if (pitch >= size_t(pw) * size_t(p->componentCount)) pitch /= size_t(p->componentCount);
        PixelEvaluator<T> e = MakeEvaluator<T>(p, s, ColourTransform::None);
        e.src.data = plane;
        e.src.pitch = pitch;
        e.src.pixelStride = 1;
        e.src.channelStride = 0;
        // Undoes the blue-first swap MakeEvaluator may have made: each plane holds a single
        // channel.
        e.src.order[0] = 0;
        const int cw = t->componentWidth[c], ch = t->componentHeight[c];
        const size_t count = size_t(cw) * size_t(ch);
        if (count > 0)
            LaunchChunks(TransformKernelOf<T, Float>(ColourTransform::None), count, stream, [&](size_t base) {
                return TransformKernel<T, Float>{e,
                                                 count,
                                                 base,
                                                 cw,
                                                 t->componentX0[c],
                                                 t->componentY0[c],
                                                 1,
                                                 {buffers[c], nullptr, nullptr, nullptr}};
            });
        // Advances by the height of the whole picture's plane, not the tile's, and also when this
        // tile has no samples of the component. Otherwise the next component would be read from
        // the wrong place.
        plane += size_t(ph) * pitch;
    }
}
}  // namespace

void PreprocessImageData_Aligned_Subsampled(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s,
                                            cudaStream_t stream) {
    const bool bytes = GetBytesPerChannelFromSurface(s.format) == 1;
    if (s.reversible) {
        if (bytes)
            LaunchSubsampledPlanes<uint8_t, false>(p, t, buffers, s, stream);
        else
            LaunchSubsampledPlanes<uint16_t, false>(p, t, buffers, s, stream);
    } else {
        if (bytes)
            LaunchSubsampledPlanes<uint8_t, true>(p, t, buffers, s, stream);
        else
            LaunchSubsampledPlanes<uint16_t, true>(p, t, buffers, s, stream);
    }
}

// Reduces a full-size component to its own grid. The result goes to the extra buffer after the
// last component and is then copied back, because writing in place would overwrite full-size
// samples that are still to be read.
void SubsampleImageData_Aligned(Picture* p, Tile* t, int** buffers, bool reversible, int c, int fx, int fy,
                                cudaStream_t stream) {
    const int cw = t->componentWidth[c], ch = t->componentHeight[c];
    const size_t n = size_t(cw) * size_t(ch);
    if (n == 0) return;
    int* scratch = buffers[p->componentCount];
    auto launch = [&](auto tag) {
        constexpr bool Float = decltype(tag)::value;
        void (*kernel)(SubsampleKernel<Float>);
        if constexpr (Float)
            kernel = &kernel_Irreversible_Subsampling;
        else
            kernel = &kernel_Reversible_Subsampling;
        LaunchChunks(kernel, n, stream, [&](size_t base) {
            return SubsampleKernel<Float>{buffers[c],        scratch,   n,     base,  cw,
                                          t->width,          t->height, t->x0, t->y0, t->componentX0[c],
                                          t->componentY0[c], fx,        fy};
        });
    };
    if (reversible)
        launch(std::false_type{});
    else
        launch(std::true_type{});
    // Samples are 4 bytes in both the integer and the float form. The copy is queued on the same
    // stream as the kernels, so it follows them and is done before the next component uses the
    // shared scratch buffer.
    j2kdevice::RequireCopy(cudaMemcpyAsync(buffers[c], scratch, n * 4, cudaMemcpyDeviceToDevice, stream));
}

// The order matters: the colour transform needs all components at full size, so subsampling comes
// after it. A source that is already subsampled returns early, otherwise it would be reduced
// twice. With subsampling, buffers needs one entry more than there are components.
void PreprocessTileStaged(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s, cudaStream_t stream) {
    if (s.alreadySubsampled) {
        PreprocessImageData_Aligned_Subsampled(p, t, buffers, s, stream);
        return;
    }
    if (s.transform != ColourTransform::None)
        PreprocessImageDataMCT_Aligned(p, t, buffers, s, stream);
    else
        PreprocessImageData_Aligned(p, t, buffers, s, stream);
    for (int c = 0; c < p->componentCount; ++c) {
        const int fx = p->subsamplingX[std::min(c, 3)], fy = p->subsamplingY[std::min(c, 3)];
        if (fx * fy > 1) SubsampleImageData_Aligned(p, t, buffers, s.reversible, c, fx, fy, stream);
    }
}

#ifndef __CUDACC__
namespace {
// Does the colour transform and any subsampling of all components in one launch over rows, where
// the staged road makes a launch per step and a copy.
template <class T, bool Float>
void LaunchFused(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s, cudaStream_t stream) {
    FusedKernel<T, Float> k{};
    k.eval = MakeEvaluator<T>(p, s, s.transform);
    k.comps = p->componentCount;
    k.x0 = t->x0;
    k.y0 = t->y0;
    k.width = t->width;
    k.height = t->height;
    k.subsampled = IsSubsampled(p);
    int rows = t->height;
    if (k.comps > 4) return;
    for (int c = 0; c < k.comps; ++c) {
        k.cw[c] = t->componentWidth[c];
        k.ch[c] = t->componentHeight[c];
        k.cx0[c] = t->componentX0[c];
        k.cy0[c] = t->componentY0[c];
        k.fx[c] = p->subsamplingX[std::min(c, 3)];
        k.fy[c] = p->subsamplingY[std::min(c, 3)];
        k.dst[c] = buffers[c];
        rows = std::max(rows, k.ch[c]);
    }
    if (rows <= 0 || t->width <= 0) return;
    if (k.subsampled) {
        // Bands of the largest vertical factor when every factor divides it and the block sums
        // stay far inside 32 bits (coded samples are below 2^17 in magnitude).
        int band = 1;
        for (int c = 0; c < k.comps; ++c) band = std::max(band, k.fy[c]);
        bool banded = true;
        // Every vertical factor must divide the band so that no block of samples straddles two
        // bands. The limit of 4096 samples per block keeps sums of values below 2^17 under 2^29.
        // If either test fails, bandRows stays 0 and the launch goes by rows.
        for (int c = 0; c < k.comps; ++c) banded = banded && band % k.fy[c] == 0 && k.fx[c] * k.fy[c] <= 4096;
        if (banded) {
            k.bandRows = band;
            // Counts the bands the tile touches on the picture's grid, not the tile's. With y0 =
            // 3, height 6 and bands of 2, rows 3 to 8 touch bands 1 to 4, so 5 - 1 = 4.
            rows = CeilDiv(t->y0 + t->height, band) - t->y0 / band;
        }
    }
    // A band is bandRows whole rows of work: the launch says so, so a large tile spreads over the
    // device's workers as its rows would.
    const int perUnit = k.bandRows > 0 ? std::min(1024, k.bandRows * t->width) : 1;
    j2kdevice::RequireLaunch(
        cudacpu::launchRows(dim3(unsigned(rows)), dim3(unsigned(perUnit)), stream, unsigned(rows), k));
}
}  // namespace

#endif  // !__CUDACC__

// Uses the setup's transform as it stands, so the caller must already have chosen it. Where the
// device layer has no host passes, the staged road gives the result instead.
void PreprocessTileFused(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s, cudaStream_t stream) {
    if (!cudacpu::hostPasses()) {  // the GPU forms are the staged kernels
        PreprocessTileStaged(p, t, buffers, s, stream);
        return;
    }
#ifndef __CUDACC__
    if (s.alreadySubsampled) {  // already one pass per plane
        PreprocessImageData_Aligned_Subsampled(p, t, buffers, s, stream);
        return;
    }
    const bool bytes = GetBytesPerChannelFromSurface(s.format) == 1;
    if (s.reversible) {
        if (bytes)
            LaunchFused<uint8_t, false>(p, t, buffers, s, stream);
        else
            LaunchFused<uint16_t, false>(p, t, buffers, s, stream);
    } else {
        if (bytes)
            LaunchFused<uint8_t, true>(p, t, buffers, s, stream);
        else
            LaunchFused<uint16_t, true>(p, t, buffers, s, stream);
    }
#endif  // !__CUDACC__
}

#ifndef __CUDACC__
namespace {
// Every level of the P components together: level 1 from the source rows, the next ones from
// the LL bands the level before left in the scratch buffer (one after the other), each
// component's other bands (and the last LL) in its own buffer at their places.
template <class T, bool Float, int P>
void FusedLevels(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s, int levels,
                 cudaStream_t stream) {
    using V = typename std::conditional<Float, float, int32_t>::type;
    V* out[P];
    for (int c = 0; c < P; ++c) out[c] = reinterpret_cast<V*>(buffers[c]);
    // The buffer after the last component, so buffers must have P + 1 entries. It is taken to hold
    // one full tile of samples, which is the capacity below.
    V* scratch = reinterpret_cast<V*>(buffers[P]);
    const int workers = cudaCpuWorkerCount();
    int w = t->width, h = t->height, x0 = t->x0, y0 = t->y0;
    const size_t capacity = size_t(w) * size_t(h);
    size_t used = 0;
    const V* from[P] = {};
    for (int level = 0; level < levels; ++level) {
        const int nw = LowPassCount(w, x0 & 1), nh = LowPassCount(h, y0 & 1);
        // No further level follows either when the requested count is reached or when the low band
        // has become empty in one direction.
        const bool last = level + 1 == levels || nw == 0 || nh == 0;
        const size_t band = size_t(nw) * size_t(nh);
        // With up to three components of even sizes the bands fit: 3/4 of the tile, then 3/16, and
        // so on. With four, a 1024 x 1024 tile is filled exactly by level 1 (4 x 262,144 samples),
        // so level 2 already finds no room.
        const bool aside = !last && used + size_t(P) * band <= capacity;
        V* ll[P];
        // The last low band, or one without room aside, goes straight to its component's own
        // buffer.
        for (int c = 0; c < P; ++c) ll[c] = aside ? scratch + used + size_t(c) * band : out[c];
        if (level == 0)
            LaunchFusedLevel<V>(PictureRowSource<T, Float, P>{MakeEvaluator<T>(p, s, s.transform), x0, y0, w}, out, w,
                                h, x0, y0, workers, stream, ll);
        else {
            PlanesSource<V, P> src{};
            for (int c = 0; c < P; ++c) src.data[c] = from[c];
            src.width = w;
            LaunchFusedLevel<V>(src, out, w, h, x0, y0, workers, stream, ll);
        }
        if (last) return;
        // The low band's origin is half the old one rounded up, 5 becoming 3. Its parity decides
        // which samples the next level treats as low-pass, so it must be carried along with the
        // size.
        const int nx0 = (x0 + 1) >> 1, ny0 = (y0 + 1) >> 1;
        if (!aside) {
            // No room left beside the earlier bands (tiny odd sizes): the rest one component at a
            // time through a copy of its LL band.
            for (int c = 0; c < P; ++c) {
                // Each component overwrites the start of the scratch buffer. That is allowed
                // because the launches that read the earlier bands, and the previous component's
                // transform, come before it on the same stream.
                CopyLowBand(out[c], scratch, nw, nh, stream);
                if (Float)
                    ForwardTransformFused97(reinterpret_cast<float*>(scratch), reinterpret_cast<float*>(out[c]), nw, nh,
                                            nx0, ny0, levels - level - 1, stream);
                else
                    ForwardTransformFused53(reinterpret_cast<int*>(scratch), reinterpret_cast<int*>(out[c]), nw, nh,
                                            nx0, ny0, levels - level - 1, stream);
            }
            return;
        }
        for (int c = 0; c < P; ++c) from[c] = ll[c];
        // Moves past the bands just written, since the next level reads them while it writes its
        // own.
        used += size_t(P) * band;
        w = nw;
        h = nh;
        x0 = nx0;
        y0 = ny0;
    }
}

// Turns the run-time component count into the template argument. Other counts return false with
// nothing launched.
template <class T, bool Float>
bool DispatchLevels(const Picture* p, const Tile* t, int** buffers, const PreprocessSetup& s, int levels,
                    cudaStream_t stream) {
    switch (p->componentCount) {
        case 1:
            FusedLevels<T, Float, 1>(p, t, buffers, s, levels, stream);
            return true;
        case 2:
            FusedLevels<T, Float, 2>(p, t, buffers, s, levels, stream);
            return true;
        case 3:
            FusedLevels<T, Float, 3>(p, t, buffers, s, levels, stream);
            return true;
        case 4:
            FusedLevels<T, Float, 4>(p, t, buffers, s, levels, stream);
            return true;
        default:
            return false;
    }
}
}  // namespace

#endif  // !__CUDACC__

// True means both the preprocessing and all wavelet levels have been queued. False means nothing
// was, and the caller must do both another way. On success the source samples go straight into the
// first level, without a full-size component picture in between.
bool PreprocessTransformTileFused(Picture* p, Tile* t, int** buffers, const PreprocessSetup& s, int levels,
                                  cudaStream_t stream) {
#ifdef __CUDACC__
    (void)p, (void)t, (void)buffers, (void)s, (void)levels, (void)stream;
    return false;
#else
    // Subsampled pictures are refused because the levels run all components together with one
    // width, height and origin.
    if (!cudacpu::hostPasses() || levels <= 0 || s.alreadySubsampled || IsSubsampled(p) || t->width <= 0 ||
        t->height <= 0 || p->componentCount < 1 || p->componentCount > 4)
        return false;
    // A colour transform needs exactly three components, and the rounded irreversible one is not
    // taken on this road.
    if (s.transform != ColourTransform::None &&
        (s.transform == ColourTransform::IrreversibleRounded || p->componentCount != 3))
        return false;
    const bool bytes = GetBytesPerChannelFromSurface(s.format) == 1;
    if (s.reversible)
        return bytes ? DispatchLevels<uint8_t, false>(p, t, buffers, s, levels, stream)
                     : DispatchLevels<uint16_t, false>(p, t, buffers, s, levels, stream);
    return bytes ? DispatchLevels<uint8_t, true>(p, t, buffers, s, levels, stream)
                 : DispatchLevels<uint16_t, true>(p, t, buffers, s, levels, stream);
#endif  // __CUDACC__
}
