// DebayerBinning.cpp - the binning debayer: creation, transform and the cell-mean kernels
#include "debayer/DebayerBinning.h"

#include <cstdint>
#include <cstring>

#include <cuda_kernel.h>

#include "core/BaseTrace.h"
#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "debayer/BinningGpuKernels.h"
#include "core_common/VectorIsa.h"

// The 2 x 2 rows run whole from the x86 and NEON rows (BinningAvx2.cpp, BinningNeon.cpp).
#if defined(__SSE2__) && !defined(__CUDACC__)
#define BINNING_SSE2 1
#endif
#if LUMO_NEON
#define BINNING_NEON 1
#endif

namespace {

unsigned CeilDiv(unsigned value, unsigned divisor) { return (value + divisor - 1) / divisor; }

// One output row of an f x f binning: the means of the red, green and blue samples of each
// cell, rounded half up (sum + count / 2) / count, so results stay in the source's range.
// (rx, ry) is the red site of the pattern inside a 2 x 2 cell.
template <unsigned F, class S, class Out>
struct BinningRows {
    const S* src;
    size_t srcPitch;  // samples
    unsigned outWidth;
    unsigned rx, ry;
    Out out;

    LUMO_DEVICE void operator()(unsigned j) const {
        if (F == 2) return Pairs(j);
        const S* rows = src + size_t(j) * F * srcPitch;
        for (unsigned i = 0; i < outWidth; ++i) {
            uint32_t sums[2][2] = {{0, 0}, {0, 0}};  // by row parity, column parity
            for (unsigned y = 0; y < F; ++y) {
                const S* p = rows + size_t(y) * srcPitch + size_t(i) * F;
                uint32_t even = 0, odd = 0;
                for (unsigned x = 0; x < F; x += 2) even += p[x], odd += p[x + 1];
                sums[y & 1][0] += even;
                sums[y & 1][1] += odd;
            }
            uint32_t red, green, blue;
            binning::CellMeans<F>(sums, rx, ry, red, green, blue);
            out(j, i, red, green, blue);
        }
    }

    // 2 x 2: one sample each of red and blue, the rounded mean of the two greens; the row in
    // chunks so the loop runs on vectors.
    LUMO_DEVICE void Pairs(unsigned j) const {
        const S* __restrict redRow = src + (size_t(j) * 2 + ry) * srcPitch;
        const S* __restrict blueRow = src + (size_t(j) * 2 + (ry ^ 1u)) * srcPitch;
#if defined(BINNING_SSE2) || defined(BINNING_NEON)
        if constexpr (Out::kPairRows) return out.PairRow(j, redRow, blueRow, rx, outWidth);
#endif
        constexpr unsigned kChunk = 256;
        S r[kChunk], g[kChunk], b[kChunk];
        for (unsigned first = 0; first < outWidth; first += kChunk) {
            const unsigned n = outWidth - first < kChunk ? outWidth - first : kChunk;
            const S* __restrict rr = redRow + 2 * size_t(first);
            const S* __restrict br = blueRow + 2 * size_t(first);
            for (unsigned i = 0; i < n; ++i) {
                r[i] = rr[2 * i + rx];
                g[i] = S((uint32_t(rr[2 * i + (rx ^ 1u)]) + br[2 * i + rx] + 1u) >> 1);
                b[i] = br[2 * i + (rx ^ 1u)];
            }
            out.Run(j, first, n, r, g, b);
        }
    }
};

struct OutRgb8 {
    uint8_t* data;
    size_t pitch;  // bytes
#if defined(BINNING_NEON)
    // 2 x 2 row j straight from the cells' red row and blue row.
    static constexpr bool kPairRows = true;
    void PairRow(unsigned j, const uint8_t* redRow, const uint8_t* blueRow, unsigned rx, unsigned n) const {
        BinningPairRowRgb8Neon(redRow, blueRow, rx, n, data + size_t(j) * pitch);
    }
#else
    static constexpr bool kPairRows = false;
#endif
    LUMO_DEVICE void operator()(unsigned j, unsigned i, uint32_t r, uint32_t g, uint32_t b) const {
        uint8_t* p = data + size_t(j) * pitch + 3 * size_t(i);
        p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b);
    }
    // Pixels first .. first + n - 1 of row j.
    LUMO_DEVICE void Run(unsigned j, unsigned first, unsigned n, const uint8_t* r, const uint8_t* g,
                         const uint8_t* b) const {
        uint8_t* __restrict p = data + size_t(j) * pitch + 3 * size_t(first);
        for (unsigned i = 0; i < n; ++i) p[3 * i] = r[i], p[3 * i + 1] = g[i], p[3 * i + 2] = b[i];
    }
};

struct OutPlanar16 {
    uint16_t* r;
    uint16_t* g;
    uint16_t* b;
    size_t pitch;  // samples
    static constexpr bool kPairRows = true;
    LUMO_DEVICE void operator()(unsigned j, unsigned i, uint32_t rv, uint32_t gv, uint32_t bv) const {
        const size_t k = size_t(j) * pitch + i;
        r[k] = uint16_t(rv), g[k] = uint16_t(gv), b[k] = uint16_t(bv);
    }
    LUMO_DEVICE void Run(unsigned j, unsigned first, unsigned n, const uint16_t* rs, const uint16_t* gs,
                         const uint16_t* bs) const {
        const size_t k = size_t(j) * pitch + first;
        std::memcpy(r + k, rs, n * sizeof(uint16_t));
        std::memcpy(g + k, gs, n * sizeof(uint16_t));
        std::memcpy(b + k, bs, n * sizeof(uint16_t));
    }
#if defined(BINNING_SSE2)
    // 2 x 2 row j straight from the cells' red row and blue row (BinningPairRowAvx2 or
    // BinningPairRowSse2).
    void PairRow(unsigned j, const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n) const {
        const size_t k = size_t(j) * pitch;
        const auto row = BinningUseAvx2() ? &BinningPairRowAvx2 : &BinningPairRowSse2;
        row(redRow, blueRow, rx, n, r + k, g + k, b + k);
    }
#elif defined(BINNING_NEON)
    void PairRow(unsigned j, const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n) const {
        const size_t k = size_t(j) * pitch;
        BinningPairRowNeon(redRow, blueRow, rx, n, r + k, g + k, b + k);
    }
#endif
};

bool RedSite(lumoBayerPattern_t pattern, unsigned& rx, unsigned& ry) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            rx = 0, ry = 0;
            return true;
        case LUMO_BAYER_BGGR:
            rx = 1, ry = 1;
            return true;
        case LUMO_BAYER_GBRG:
            rx = 0, ry = 1;
            return true;
        case LUMO_BAYER_GRBG:
            rx = 1, ry = 0;
            return true;
        default:
            return false;
    }
}

#if defined(BINNING_SSE2) || defined(BINNING_NEON)
// Groups of 16 output rows, one work item each.
template <class Rows>
struct RowGroups {
    static constexpr unsigned kRows = 16;
    Rows rows;
    unsigned count;
    void operator()(unsigned group) const {
        const unsigned end = (group + 1) * kRows < count ? (group + 1) * kRows : count;
        for (unsigned j = group * kRows; j < end; ++j) rows(j);
    }
};
#endif

template <unsigned F, class S, class Out>
void LaunchBinning(dim3 grid, unsigned rx, unsigned ry, const S* src, size_t srcPitch, unsigned w, unsigned h,
                   const Out& out) {
    const BinningRows<F, S, Out> kernel{src, srcPitch, w / F, rx, ry, out};
#if defined(BINNING_SSE2) || defined(BINNING_NEON)
    if constexpr (F == 2 && Out::kPairRows) {
        using Groups = RowGroups<BinningRows<F, S, Out>>;
        const Groups groups{kernel, h / F};
        (void)cudacpu::launchRows(grid, dim3(32, 16, 1), GetDefaultStream(),
                                  (h / F + Groups::kRows - 1) / Groups::kRows, groups);
        return;
    }
#endif
    (void)cudacpu::launchRows(grid, dim3(32, 16, 1), GetDefaultStream(), h / F, kernel);
}

template <class S, class Out>
void Dispatch(bool sixteenBit, unsigned f, unsigned rx, unsigned ry, const S* src, size_t srcPitch, unsigned w,
              unsigned h, const Out& out) {
    const dim3 grid = BinningGrid(sixteenBit, f, w, h);
    if (w / f == 0 || h / f == 0) return;  // no whole cell: nothing to write
    switch (f) {
        case 2:
            LaunchBinning<2>(grid, rx, ry, src, srcPitch, w, h, out);
            break;
        case 4:
            LaunchBinning<4>(grid, rx, ry, src, srcPitch, w, h, out);
            break;
        case 8:
            LaunchBinning<8>(grid, rx, ry, src, srcPitch, w, h, out);
            break;
        default:
            break;
    }
}

}  // namespace

dim3 BinningGrid(bool sixteenBit, unsigned f, unsigned w, unsigned h) {
    const unsigned columns = sixteenBit && f != 8 ? 128 : 256;
    return dim3(CeilDiv(w, columns), CeilDiv(h, 16 * f), 1);
}

int GPUDebayerBinning8(lumoBayerPattern_t pattern, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                       unsigned width, unsigned height, uint2 factor) {
    unsigned rx = 0, ry = 0;
    if (RedSite(pattern, rx, ry) && factor.x != 0 && width / factor.x != 0 && height / factor.x != 0)
        cudacpu::pickForm(
            [&](auto) {
                Dispatch(false, factor.x, rx, ry, static_cast<const uint8_t*>(src), srcPitch, width, height,
                         OutRgb8{static_cast<uint8_t*>(dst), dstPitch});
            },
            [&](auto) {
                // The kernels address rows in 32-bit words.
                if (srcPitch % 4 != 0 || dstPitch % 4 != 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
                binning::LaunchGpuForm8(pattern, factor.x, BinningGrid(false, factor.x, width, height),
                                        GetDefaultStream(), src, srcPitch, dst, dstPitch, width, height);
            });
    LogCudaError("DebayerBinning8Kernel");
    return 0;
}

int GPUDebayerBinning16(lumoBayerPattern_t pattern, const void* src, unsigned srcPitch, void* r, void* g, void* b,
                        unsigned dstPitch, unsigned width, unsigned height, uint2 factor) {
    unsigned rx = 0, ry = 0;
    if (RedSite(pattern, rx, ry) && factor.x != 0 && width / factor.x != 0 && height / factor.x != 0)
        cudacpu::pickForm(
            [&](auto) {
                Dispatch(true, factor.x, rx, ry, static_cast<const uint16_t*>(src), srcPitch / 2u, width, height,
                         OutPlanar16{static_cast<uint16_t*>(r), static_cast<uint16_t*>(g), static_cast<uint16_t*>(b),
                                     dstPitch / 2u});
            },
            [&](auto) {
                // The kernels address rows in 32-bit words.
                if (srcPitch % 4 != 0 || dstPitch % 4 != 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
                binning::LaunchGpuForm16(pattern, factor.x, BinningGrid(true, factor.x, width, height),
                                         GetDefaultStream(), src, srcPitch, r, g, b, dstPitch, width, height);
            });
    LogCudaError("DebayerBinning16Kernel");
    return 0;
}

DebayerBinning::~DebayerBinning() { delete dstBuffer; }

uint2 DebayerBinning::GetScaleFactor(lumoDebayerType_t type) {
    switch (type) {
        case LUMO_BINNING_2X2:
            return make_uint2(2, 2);
        case LUMO_BINNING_4X4:
            return make_uint2(4, 4);
        case LUMO_BINNING_8X8:
            return make_uint2(8, 8);
        default:
            return make_uint2(0, 0);
    }
}

lumoSurfaceFormat_t DebayerBinning::GetResultSurfaceFmt() const {
    switch (srcFormat) {
        case LUMO_I8:
            return LUMO_RGB8;
        case LUMO_I12:
            return LUMO_RGB12_PLANAR;
        case LUMO_I16:
            return LUMO_RGB16_PLANAR;
        default:
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
}

void DebayerBinning::Create(lumoSurfaceFormat_t format, lumoDebayerType_t type, unsigned maxWidth, unsigned maxHeight,
                            lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckInputWidth(maxWidth, src->maxWidth);
    CheckInputHeight(maxHeight, src->maxHeight);
    factor = GetScaleFactor(type);
    if (factor.x == 0) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    AttachSource(src);
    srcFormat = format;
    const lumoSurfaceFormat_t dstFormat = GetResultSurfaceFmt();
    dstBuffer = new lumoDeviceSurfaceBuffer_t(maxWidth / factor.x, maxHeight / factor.y, dstFormat);
    BaseComponent::Create(GetBaseTrace());
    *dst = dstBuffer;
}

void DebayerBinning::BeforeAllocation() { RegisterSurface(dstBuffer); }

void DebayerBinning::Transform(lumoBayerPattern_t pattern, unsigned width, unsigned height) {
    if (BaseTrace* trace = GetBaseTrace()) trace->Write("source buffer", srcBuffer);
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    RequireSourceFormat(*GetBaseTrace());
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    unsigned rx = 0, ry = 0;
    if (!RedSite(pattern, rx, ry)) LUMO_THROW(LUMO_UNKNOWN_ERROR);
    dstBuffer->SetImageSize(width / factor.x, height / factor.y);
    const ImageInfo source = srcBuffer->GetImageInfo();
    if (GetBytesPerChannelFromSurface(srcFormat) == 1)
        (void)GPUDebayerBinning8(pattern, source.r, source.pitch, dstBuffer->GetChannelR(), dstBuffer->pitch, width,
                                 height, factor);
    else
        (void)GPUDebayerBinning16(pattern, source.r, source.pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                                  dstBuffer->GetChannelB(), dstBuffer->pitch, width, height, factor);
}
