// ImageFilterGaussianSharpen.cpp - Gaussian sharpen and blur, their launchers and kernels
#include "ImageFilterGaussianSharpen.h"

#include <cuda_model.h>

#include <cmath>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "SharpenRowsAvx2.h"
#include "SharpenRowsAvx512.h"
#include "SharpenRowsNeon.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {

// One output sample from the sample and the sums of its direct and diagonal neighbours.
template <class T, unsigned Max>
__host__ __device__ inline T SharpenSample(float centre, float edge, float corner, int c, int direct, int diagonal) {
    const float v = centre * float(c) + edge * float(direct) + corner * float(diagonal);
    return T(filters::RoundSaturate(v, float(Max)));
}

// Samples i0 .. i1 - 1 of a row whose neighbours lie C samples to either side (interleaved
// channels): no clamping. The scalar reference of the AVX2 form.
template <class T, unsigned C, unsigned Max>
LUMO_ROW_SIMD inline void SharpenInterior(const T* LUMO_RESTRICT a, const T* LUMO_RESTRICT c, const T* LUMO_RESTRICT b,
                                          T* LUMO_RESTRICT d, unsigned i0, unsigned i1, float centre, float edge,
                                          float corner) {
    for (unsigned i = i0; i < i1; ++i) {
        const int direct = int(a[i]) + int(c[i - C]) + int(c[i + C]) + int(b[i]);
        const int diagonal = int(a[i - C]) + int(a[i + C]) + int(b[i - C]) + int(b[i + C]);
        d[i] = SharpenSample<T, Max>(centre, edge, corner, int(c[i]), direct, diagonal);
    }
}

// The rows' form on this host, asked once: AVX2, AVX-512 with 16-bit lanes, and the VNNI dot
// products of the 8-bit rows.
filters::RowIsa SharpenRowIsa() {
    static const filters::RowIsa isa =
        filters::PickRowIsa(filters::HostHasAvx2(), filters::HostHasAvx512() && filters::HostHasAvx512Bw(),
                            filters::HostHasAvx512Vnni());
    return isa;
}

// centre x sample + edge x (its four direct neighbours) + corner x (its four diagonal ones), the
// coordinates clamped at the image edges; `Channels` interleaved channels of type T.
template <class T, unsigned Channels, unsigned Max, filters::RowIsa I>
struct SharpenRowKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    float centre, edge, corner;

    __host__ __device__ void Edge(const T* a, const T* c, const T* b, T* d, unsigned x) const {
        const unsigned xl = (x == 0 ? 0 : x - 1) * Channels;
        const unsigned xr = (x + 1 < width ? x + 1 : width - 1) * Channels;
        const unsigned xc = x * Channels;
        for (unsigned k = 0; k < Channels; ++k) {
            const int direct = int(a[xc + k]) + int(c[xl + k]) + int(c[xr + k]) + int(b[xc + k]);
            const int diagonal = int(a[xl + k]) + int(a[xr + k]) + int(b[xl + k]) + int(b[xr + k]);
            d[xc + k] = SharpenSample<T, Max>(centre, edge, corner, int(c[xc + k]), direct, diagonal);
        }
    }

    __host__ __device__ const T* Source(unsigned y) const {
        return reinterpret_cast<const T*>(src + size_t(srcPitch) * (y < height ? y : height - 1));
    }
    __host__ __device__ T* Destination(unsigned y) const { return reinterpret_cast<T*>(dst + size_t(dstPitch) * y); }

    __host__ __device__ void operator()(unsigned y) const { Row(y, Channels); }

    // Row y from sample i of its interior on (the samples before i already written), then its
    // two edge pixels.
    __host__ __device__ void Row(unsigned y, unsigned i) const {
        const unsigned yb = y + 1 < height ? y + 1 : height - 1;
        const T* a = Source(y == 0 ? 0 : y - 1);
        const T* c = Source(y);
        const T* b = Source(yb);
        T* d = Destination(y);
        if (width == 0) return;
        if (width <= 2) {
            Edge(a, c, b, d, 0);
            if (width > 1) Edge(a, c, b, d, width - 1);
            return;
        }
        const unsigned end = (width - 1) * Channels;
#if LUMO_ROW_X86
        if constexpr (sizeof(T) == 1) {
            if constexpr (I >= filters::RowIsa::Avx512Ext)
                i = filters::SharpenInterior8Avx512<Channels>(
                    a, c, b, d, i, end, centre, edge, corner,
                    reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb)));
        } else if constexpr (Channels == 1) {
            if constexpr (I >= filters::RowIsa::Avx512) {
                const T* below = reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb));
                i = filters::SharpenInterior16Avx512Ahead<Max>(a, c, b, d, i, end, centre, edge, corner, below);
                i = filters::SharpenInterior16Avx512<Max>(a, c, b, d, i, end, centre, edge, corner, below);
            }
        }
        if constexpr (I >= filters::RowIsa::Avx512)
            i = filters::SharpenInteriorAvx512<T, Channels, Max>(
                a, c, b, d, i, end, centre, edge, corner,
                reinterpret_cast<const T*>(src + size_t(srcPitch) * (y + 4 < height ? y + 4 : yb)));
        if constexpr (I >= filters::RowIsa::Avx2)
            i = filters::SharpenInteriorAvx2<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner);
#endif
#if LUMO_ROW_NEON
        // The interleaved rows; the compiler vectorises the gray ones itself.
        if constexpr (I == filters::RowIsa::Neon && Channels > 1)
            i = filters::SharpenInteriorNeon<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner);
#endif
        SharpenInterior<T, Channels, Max>(a, c, b, d, i, end, centre, edge, corner);
        // The two edge pixels last, when the interior has brought their lines in.
        Edge(a, c, b, d, 0);
        Edge(a, c, b, d, width - 1);
    }
};

// The 8-bit rows two at a time (rows 2u and 2u + 1), their interiors in joint steps where the
// host has them, the rest of each row as a single row's.
template <unsigned Channels, filters::RowIsa I>
struct SharpenRowPairKernel {
    SharpenRowKernel<uint8_t, Channels, 255, I> row;

    __host__ __device__ void operator()(unsigned u) const {
        const unsigned y = 2 * u;
        if (y + 1 >= row.height) {
            row(y);
            return;
        }
#if LUMO_ROW_X86
        if (I >= filters::RowIsa::Avx512Ext && row.width * Channels >= 128) {
            const uint8_t* const rows[4] = {row.Source(y == 0 ? 0 : y - 1), row.Source(y), row.Source(y + 1),
                                            row.Source(y + 2)};
            filters::SharpenRows8PairAvx512<Channels>(rows, row.Destination(y), row.Destination(y + 1),
                                                      row.width * Channels, row.centre, row.edge, row.corner,
                                                      row.Source(y + 5));
            return;
        }
#endif
        row(y);
        row(y + 1);
    }
};

// Host pass over the units of K (rows or row pairs): the calls of every `piece`-th unit take
// the next `piece` units from a counter the launch shares until none are left (the other calls
// do nothing), so the work goes to the workers in small pieces whatever bands the launch is cut
// into. A worker that starts late or is held up takes fewer pieces, and all of them finish
// within a piece of each other. Each unit is the kernel's own, so the bytes do not depend on
// who writes them; the launch is the one of the units themselves (spread or not alike).
template <class K>
struct SharpenSharedKernel {
    LUMO_HOST_PASS
    K kernel;
    unsigned units;
    unsigned piece;
    unsigned* next;  // the launch's counter, from 0

    void operator()(unsigned u) const {
        if (u % piece != 0) return;
        for (;;) {
            const unsigned b = __atomic_fetch_add(next, piece, __ATOMIC_RELAXED);  // host code in every build
            if (b >= units) return;
            const unsigned e = units - b > piece ? b + piece : units;
            for (unsigned i = b; i < e; ++i) kernel(i);
        }
    }
};

// Launches k over `units` units: on a device that runs host passes, handed out `piece` at a time
// (SharpenSharedKernel), else one unit per call.
template <class K>
void LaunchUnits(dim3 grid, unsigned units, unsigned piece, const K& k) {
    if constexpr (cudacpu::kHostPasses) {
        unsigned next = 0;
        filters::LaunchRows(grid, dim3(32, 4, 1), units, SharpenSharedKernel<K>{k, units, piece, &next});
    } else {
        filters::LaunchRows(grid, dim3(32, 4, 1), units, k);
    }
}

template <class T, unsigned Channels, unsigned Max>
void LaunchSharpen(dim3 grid, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                   unsigned height, float3 c) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * Channels * sizeof(T));
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * Channels * sizeof(T));
    }
    filters::WithRowIsa(filters::LaunchRowIsa(SharpenRowIsa()), [&](auto isa) {
        constexpr filters::RowIsa I = decltype(isa)::value;
        const SharpenRowKernel<T, Channels, Max, I> rows{static_cast<const uint32_t*>(src),
                                                         srcPitch / 4,
                                                         static_cast<uint32_t*>(dst),
                                                         dstPitch / 4,
                                                         width,
                                                         height,
                                                         c.x,
                                                         c.y,
                                                         c.z};
        if constexpr (sizeof(T) == 1)
            LaunchUnits(grid, filters::CeilDiv(height, 2), 8, SharpenRowPairKernel<Channels, I>{rows});
        else
            LaunchUnits(grid, height, 16, rows);
    });
}

// The three planes of a planar image in one launch, plane after plane: one wait for the workers
// instead of three.
template <class T, unsigned Max, filters::RowIsa I>
struct SharpenPlanesKernel {
    SharpenRowKernel<T, 1, Max, I> plane[3];

    __host__ __device__ void operator()(unsigned u) const { plane[u / plane[0].height](u % plane[0].height); }
};

template <class T, unsigned Max>
void LaunchSharpenPlanes(dim3 grid, const void* const* src, unsigned srcPitch, void* const* dst, unsigned dstPitch,
                         unsigned width, unsigned height, float3 c) {
    for (int p = 0; p < 3; ++p) {
        if (src[p] == nullptr || dst[p] == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (width != 0 && height != 0) {
            filters::CheckRowGeometry(src[p], srcPitch, uint64_t(width) * sizeof(T));
            filters::CheckRowGeometry(dst[p], dstPitch, uint64_t(width) * sizeof(T));
        }
    }
    if (height == 0) return;
    filters::WithRowIsa(filters::LaunchRowIsa(SharpenRowIsa()), [&](auto isa) {
        constexpr filters::RowIsa I = decltype(isa)::value;
        SharpenPlanesKernel<T, Max, I> k;
        for (int p = 0; p < 3; ++p)
            k.plane[p] = SharpenRowKernel<T, 1, Max, I>{static_cast<const uint32_t*>(src[p]),
                                                        srcPitch / 4,
                                                        static_cast<uint32_t*>(dst[p]),
                                                        dstPitch / 4,
                                                        width,
                                                        height,
                                                        c.x,
                                                        c.y,
                                                        c.z};
        LaunchUnits(dim3(grid.x, grid.y * 3, 1), 3 * height, 16, k);
    });
}

// The GPU forms: blocks of 32 x 4 threads over a tile of the image, Rows rows a thread (4 Rows
// rows a block). The block walks its rows in steps of 11: it stages the 13 source rows a step needs
// (the step's rows and one above and below) with one word of apron on either side of its columns in
// static shared memory, at their coordinates clamped to the image, then each thread row takes every
// fourth of the step's rows. A row of the tile is the block's words plus the two apron words: 34
// words for the gray kernels (128 8-bit or 64 16-bit samples; 1768 bytes), 98 for the colour kernel
// (128 pixels of three bytes; 5096 bytes). Words that lie inside the row are read whole; the
// apron's samples past the image edges come by their clamped columns. Every output sample is
// SharpenSample of the staged neighbours; samples past the width are not written.
constexpr unsigned kSharpenStep = 11;
constexpr unsigned kSharpenTileRows = kSharpenStep + 2;

// floor(a / b) for b > 0.
__device__ inline long long SharpenFloorDiv(long long a, long long b) { return a >= 0 ? a / b : -((b - 1 - a) / b); }

// Stages the tile rows for the output rows from y: tile row r holds source row y - 1 + r (clamped
// to the image), words firstWord - 1 onwards of it. A word that lies inside the row is read whole;
// each sample of another comes from its pixel clamped to the row (same channel).
template <class T, unsigned Channels, unsigned Words>
__device__ inline void SharpenStage(uint32_t (*tile)[Words], const uint32_t* src, unsigned srcPitch, unsigned width,
                                    unsigned height, unsigned firstWord, unsigned y) {
    constexpr unsigned kBytes = sizeof(T);
    const long long rowBytes = (long long)width * Channels * kBytes;
    for (unsigned e = threadIdx.y * 32u + threadIdx.x; e < kSharpenTileRows * Words; e += 128u) {
        const unsigned r = e / Words, k = e - r * Words;
        const int sy = int(y) - 1 + int(r);
        const unsigned row = sy < 0 ? 0u : (unsigned(sy) >= height ? height - 1 : unsigned(sy));
        const uint32_t* line = src + size_t(srcPitch) * row;
        const long long word = (long long)firstWord - 1 + k;
        uint32_t v = 0;
        if (word >= 0 && (word + 1) * 4 <= rowBytes) {
            v = line[word];
        } else {
            const T* samples = reinterpret_cast<const T*>(line);
            for (unsigned i = 0; i < 4 / kBytes; ++i) {
                const long long sample = word * (4 / kBytes) + i;
                long long pixel = SharpenFloorDiv(sample, Channels);
                const long long channel = sample - pixel * Channels;
                pixel = pixel < 0 ? 0 : (pixel >= (long long)width ? (long long)width - 1 : pixel);
                v |= uint32_t(samples[pixel * Channels + channel]) << (8 * kBytes * i);
            }
        }
        tile[r][k] = v;
    }
}

// The output of tile sample j (its index in the tile row, the apron word included) of tile row r.
template <class T, unsigned Channels, unsigned Max, unsigned Words>
__device__ inline T SharpenAt(const uint32_t (*tile)[Words], unsigned r, unsigned j, float centre, float edge,
                              float corner) {
    const T* a = reinterpret_cast<const T*>(tile[r - 1]);
    const T* c = reinterpret_cast<const T*>(tile[r]);
    const T* b = reinterpret_cast<const T*>(tile[r + 1]);
    const int direct = int(a[j]) + int(c[j - Channels]) + int(c[j + Channels]) + int(b[j]);
    const int diagonal = int(a[j - Channels]) + int(a[j + Channels]) + int(b[j - Channels]) + int(b[j + Channels]);
    return SharpenSample<T, Max>(centre, edge, corner, int(c[j]), direct, diagonal);
}

// A block of the GPU forms: T the sample type, Channels 1 or 3 (interleaved 8-bit); a thread owns
// one word of each of its rows (gray) or three (four RGB8 pixels).
template <class T, unsigned Channels, unsigned Max, unsigned Rows>
__device__ inline void SharpenGpuBlock(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch,
                                       unsigned width, unsigned height, float centre, float edge, float corner) {
    constexpr unsigned kPerThread = Channels == 3 ? 3u : 1u;  // words
    constexpr unsigned kWords = 32 * kPerThread + 2;
    constexpr unsigned kPerWord = 4 / sizeof(T);
    __shared__ uint32_t tile[kSharpenTileRows][kWords];
    const unsigned firstWord = blockIdx.x * 32u * kPerThread;
    const unsigned y0 = blockIdx.y * 4u * Rows, y1 = y0 + 4u * Rows < height ? y0 + 4u * Rows : height;
    const unsigned rowSamples = width * Channels;
    for (unsigned y = y0; y < y1; y += kSharpenStep) {
        SharpenStage<T, Channels, kWords>(tile, src, srcPitch, width, height, firstWord, y);
        __syncthreads();
        for (unsigned i = threadIdx.y; i < kSharpenStep && y + i < y1; i += 4) {
            uint32_t* out = dst + size_t(dstPitch) * (y + i) + firstWord + kPerThread * threadIdx.x;
            T* outSamples = reinterpret_cast<T*>(out);
            for (unsigned k = 0; k < kPerThread; ++k) {
                const unsigned first = (firstWord + kPerThread * threadIdx.x + k) * kPerWord;  // row sample
                if (first >= rowSamples) break;
                const unsigned j = kPerWord * (1 + kPerThread * threadIdx.x + k);  // tile sample
                if (first + kPerWord <= rowSamples) {
                    uint32_t w = 0;
                    for (unsigned m = 0; m < kPerWord; ++m)
                        w |= uint32_t(SharpenAt<T, Channels, Max, kWords>(tile, i + 1, j + m, centre, edge, corner))
                             << (8 * sizeof(T) * m);
                    out[k] = w;
                } else {
                    for (unsigned m = 0; first + m < rowSamples; ++m)
                        outSamples[kPerWord * k + m] =
                            SharpenAt<T, Channels, Max, kWords>(tile, i + 1, j + m, centre, edge, corner);
                }
            }
        }
        __syncthreads();
    }
}

template <unsigned A, unsigned B, unsigned Rows>
__global__ void __launch_bounds__(128)
    SharpenImageGrayGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                        unsigned height, float centre, float edge, float corner) {
    SharpenGpuBlock<uint8_t, 1, 255, Rows>(src, srcPitch, dst, dstPitch, width, height, centre, edge, corner);
}

template <unsigned A, unsigned B, unsigned Rows, unsigned Channels>
__global__ void __launch_bounds__(128) SharpenImageColorGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                            unsigned dstPitch, int3 size, float3 coefficients) {
    SharpenGpuBlock<uint8_t, Channels, 255, Rows>(src, srcPitch, dst, dstPitch, unsigned(size.x), unsigned(size.y),
                                                  coefficients.x, coefficients.y, coefficients.z);
}

template <unsigned Bits, unsigned A, unsigned B, unsigned Rows>
__global__ void __launch_bounds__(128)
    SharpenImageGray16Gpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                          unsigned height, float centre, float edge, float corner) {
    SharpenGpuBlock<uint16_t, 1, (1u << Bits) - 1u, Rows>(src, srcPitch, dst, dstPitch, width, height, centre, edge,
                                                          corner);
}

}  // namespace

bool IsGaussianSourceFormat(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
        case LUMO_I12:
        case LUMO_I16:
        case LUMO_RGB8:
        case LUMO_BGR8:
        case LUMO_CRCBY:
        case LUMO_YCBCR:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            return true;
        default:
            return false;
    }
}

namespace {

// The planes a GPU form reads and writes, checked as the fused launchers check theirs.
void CheckSharpenPlane(const void* src, unsigned srcPitch, const void* dst, unsigned dstPitch, unsigned width,
                       unsigned height, unsigned pixelBytes) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * pixelBytes);
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * pixelBytes);
    }
}

const uint32_t* Words(const void* p) { return static_cast<const uint32_t*>(p); }
uint32_t* Words(void* p) { return static_cast<uint32_t*>(p); }

}  // namespace

int GPUSharpenImage8(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                     unsigned width, unsigned height, unsigned multiprocessorCount, float3 c) {
    const unsigned gx = filters::CeilDiv(width, 128);
    if (GetNumberOfChannelsFromSurface(format) == 1) {
        const dim3 grid(gx, filters::CeilDiv(height, 64), 1);
        cudacpu::pickForm(
            [&](auto) { LaunchSharpen<uint8_t, 1, 255>(grid, src, srcPitch, dst, dstPitch, width, height, c); },
            [&](auto) {
                CheckSharpenPlane(src, srcPitch, dst, dstPitch, width, height, 1);
                if (grid.x == 0 || grid.y == 0) return;
                (void)cudacpu::launchKernel(&SharpenImageGrayGpu<32, 4, 16>, grid, dim3(32, 4, 1), 0,
                                            GetDefaultStream(), Words(src), srcPitch / 4, Words(dst), dstPitch / 4,
                                            width, height, c.x, c.y, c.z);
            });
    } else {
        const unsigned mp = multiprocessorCount == 0 ? 1u : multiprocessorCount;
        const unsigned work = gx * filters::CeilDiv(height, 16) / (9 * mp);
        const unsigned rows = work > 32 ? 64 : work <= 16 ? 16 : 32;
        const dim3 grid(gx, filters::CeilDiv(height, rows), 1);
        cudacpu::pickForm(
            [&](auto) { LaunchSharpen<uint8_t, 3, 255>(grid, src, srcPitch, dst, dstPitch, width, height, c); },
            [&](auto) {
                CheckSharpenPlane(src, srcPitch, dst, dstPitch, width, height, 3);
                if (grid.x == 0 || grid.y == 0) return;
                auto* kernel = rows == 64   ? &SharpenImageColorGpu<32, 4, 16, 3>
                               : rows == 32 ? &SharpenImageColorGpu<32, 4, 8, 3>
                                            : &SharpenImageColorGpu<32, 4, 4, 3>;
                const int3 size = make_int3(int(width), int(height), int(filters::CeilDiv(3 * width, 4)));
                (void)cudacpu::launchKernel(kernel, grid, dim3(32, 4, 1), 0, GetDefaultStream(), Words(src),
                                            srcPitch / 4, Words(dst), dstPitch / 4, size, c);
            });
    }
    LogCudaError("GPUSharpenImage8");
    return 0;
}

int GPUSharpenImage16(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                      unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                      unsigned height, unsigned, float3 c) {
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
    const void* const src[3] = {srcR, srcG, srcB};
    void* const dst[3] = {dstR, dstG, dstB};
    cudacpu::pickForm(
        [&](auto) {
            switch (format) {
                case LUMO_I12:
                    LaunchSharpen<uint16_t, 1, 4095>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
                    break;
                case LUMO_I16:
                    LaunchSharpen<uint16_t, 1, 65535>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
                    break;
                case LUMO_RGB12_PLANAR:
                    LaunchSharpenPlanes<uint16_t, 4095>(grid, src, srcPitch, dst, dstPitch, width, height, c);
                    break;
                case LUMO_RGB16_PLANAR:
                    LaunchSharpenPlanes<uint16_t, 65535>(grid, src, srcPitch, dst, dstPitch, width, height, c);
                    break;
                default:
                    break;
            }
        },
        [&](auto) {
            // One launch a plane, in the order R, G, B.
            const bool twelve = format == LUMO_I12 || format == LUMO_RGB12_PLANAR;
            const unsigned planes = format == LUMO_I12 || format == LUMO_I16                     ? 1u
                                    : format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR ? 3u
                                                                                                 : 0u;
            for (unsigned p = 0; p < planes; ++p)
                CheckSharpenPlane(src[p], srcPitch, dst[p], dstPitch, width, height, 2);
            if (grid.x == 0 || grid.y == 0) return;
            auto* kernel = twelve ? &SharpenImageGray16Gpu<12, 32, 4, 16> : &SharpenImageGray16Gpu<16, 32, 4, 16>;
            for (unsigned p = 0; p < planes; ++p)
                (void)cudacpu::launchKernel(kernel, grid, dim3(32, 4, 1), 0, GetDefaultStream(), Words(src[p]),
                                            srcPitch / 4, Words(dst[p]), dstPitch / 4, width, height, c.x, c.y, c.z);
        });
    LogCudaError("GPUSharpenImage16");
    return 0;
}

int ImageFilterGaussianSharpen::GetOptimalKernelWidth1D(double radius, double) const {
    return radius > 0.0 ? 2 * int(std::ceil(radius)) + 1 : 1;
}

void ImageFilterGaussianSharpen::FilterCoeffsGenerator(double, double sigma) {
    float g[3][3];
    float sum = 0.0f;
    const float denominator = float(6.283185307179586 * sigma * sigma);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const float squares = float(dx * dx + dy * dy);
            const float e = float(std::exp(-double(squares) / (2.0 * sigma * sigma)));
            g[dy + 1][dx + 1] = e / denominator;
            sum += g[dy + 1][dx + 1];
        }
    if (sharpen) {
        const float c = g[1][1];
        g[1][1] = -2.0f * sum;
        sum = (sum - c) + (-2.0f * sum);
    }
    const float factor = std::fabs(sum) <= 1e-12f ? 1.0f : 1.0f / sum;
    for (auto& row : g)
        for (float& v : row) v *= factor;
    // A sigma so small or so large that the Gaussian underflows or overflows in single precision
    // gives weights that are not numbers or no longer sum to 1 (a black image): refused, and the
    // coefficients of the last call stay.
    const double total = double(g[1][1]) + 4.0 * double(g[0][1]) + 4.0 * double(g[0][0]);
    if (!std::isfinite(total) || std::fabs(total - 1.0) > 1e-3) LUMO_THROW(LUMO_INVALID_VALUE);
    centre = g[1][1];
    edge = g[0][1];
    corner = g[0][0];
}

void ImageFilterGaussianSharpen::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void*,
                                        unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                        lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    int device = 0;
    cudaDeviceProp properties;
    if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
        (void)cudaGetLastError();
        LUMO_THROW(LUMO_INVALID_DEVICE);
    }
    multiprocessorCount = unsigned(properties.multiProcessorCount);
}

void ImageFilterGaussianSharpen::BeforeAllocation() {
    if (filterType != LUMO_GAUSSIAN_SHARPEN && filterType != LUMO_GAUSSIAN_BLUR) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

void ImageFilterGaussianSharpen::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    if (parameters == nullptr) {
        trace.WriteMessage("Dynamic Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    const lumoGaussianFilter_t* record = static_cast<const lumoGaussianFilter_t*>(parameters);
    trace.Write(record);
    // A Gaussian needs a positive, finite width.
    if (!(record->sigma > 0.0) || !std::isfinite(record->sigma)) LUMO_THROW(LUMO_INVALID_VALUE);
    FilterCoeffsGenerator(1.0, record->sigma);
    const float3 c = make_float3(centre, edge, corner);
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    if (GetBytesPerChannelFromSurface(format) == 1) {
        GPUSharpenImage8(format, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->pitch,
                         width, height, multiprocessorCount, c);
    } else {
        const bool planar = IsPlanarSurface(format);
        GPUSharpenImage16(format, srcBuffer->GetChannelR(), planar ? srcBuffer->GetChannelG() : nullptr,
                          planar ? srcBuffer->GetChannelB() : nullptr, srcBuffer->pitch, dstBuffer->GetChannelR(),
                          planar ? dstBuffer->GetChannelG() : nullptr, planar ? dstBuffer->GetChannelB() : nullptr,
                          dstBuffer->pitch, width, height, multiprocessorCount, c);
    }
}

IImageFilter* MakeGaussianFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (!IsGaussianSourceFormat(format)) return nullptr;
    return new ImageFilterGaussianSharpen(type == LUMO_GAUSSIAN_SHARPEN);
}
