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

#if defined(__SSE2__) && !defined(__CUDACC__)
#include <emmintrin.h>
#define BINNING_SSE2 1
#endif
#if LUMO_NEON
#include <arm_neon.h>
#define BINNING_NEON 1
#endif

#if defined(BINNING_SSE2)
namespace {
__m128i EvenOdd(__m128i v) {  // a0 b0 a1 b1 a2 b2 a3 b3 -> a0 a1 a2 a3 b0 b1 b2 b3
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}
}  // namespace

// Eight cells a step: each row's samples split into even and odd columns by word shuffles, the
// greens' rounded mean by the unsigned average, the planes written with ordinary stores (the
// next stage reads them, so they are left in the caches).
void BinningPairRowSse2(const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n, uint16_t* ro,
                        uint16_t* go, uint16_t* bo) {
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i* pr = reinterpret_cast<const __m128i*>(redRow + 2 * size_t(i));
        const __m128i* pb = reinterpret_cast<const __m128i*>(blueRow + 2 * size_t(i));
        const __m128i r0 = EvenOdd(_mm_loadu_si128(pr)), r1 = EvenOdd(_mm_loadu_si128(pr + 1));
        const __m128i b0 = EvenOdd(_mm_loadu_si128(pb)), b1 = EvenOdd(_mm_loadu_si128(pb + 1));
        const __m128i redEven = _mm_unpacklo_epi64(r0, r1), redOdd = _mm_unpackhi_epi64(r0, r1);
        const __m128i blueEven = _mm_unpacklo_epi64(b0, b1), blueOdd = _mm_unpackhi_epi64(b0, b1);
        const __m128i red = rx ? redOdd : redEven, greenR = rx ? redEven : redOdd;
        const __m128i blue = rx ? blueEven : blueOdd, greenB = rx ? blueOdd : blueEven;
        const __m128i green = _mm_avg_epu16(greenR, greenB);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ro + i), red);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(go + i), green);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bo + i), blue);
    }
    for (; i < n; ++i) {
        ro[i] = redRow[2 * i + rx];
        go[i] = uint16_t((uint32_t(redRow[2 * i + (rx ^ 1u)]) + blueRow[2 * i + rx] + 1u) >> 1);
        bo[i] = blueRow[2 * i + (rx ^ 1u)];
    }
}
#else
void BinningPairRowSse2(const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n, uint16_t* ro,
                        uint16_t* go, uint16_t* bo) {
    for (unsigned i = 0; i < n; ++i) {
        ro[i] = redRow[2 * i + rx];
        go[i] = uint16_t((uint32_t(redRow[2 * i + (rx ^ 1u)]) + blueRow[2 * i + rx] + 1u) >> 1);
        bo[i] = blueRow[2 * i + (rx ^ 1u)];
    }
}
#endif

#if defined(BINNING_NEON)
bool BinningUseNeon() { return true; }

// Sixteen cells a step: each row's even and odd columns split by the de-interleaving loads, the
// greens' mean rounded half up by the rounding halving add (exact: it keeps the carry).
void BinningPairRowNeon(const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n, uint16_t* ro,
                        uint16_t* go, uint16_t* bo) {
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) {
        for (unsigned h = 0; h < 16; h += 8) {
            const uint16x8x2_t red = vld2q_u16(redRow + 2 * size_t(i + h));
            const uint16x8x2_t blue = vld2q_u16(blueRow + 2 * size_t(i + h));
            const uint16x8_t redSite = rx ? red.val[1] : red.val[0], greenR = rx ? red.val[0] : red.val[1];
            const uint16x8_t blueSite = rx ? blue.val[0] : blue.val[1], greenB = rx ? blue.val[1] : blue.val[0];
            vst1q_u16(ro + i + h, redSite);
            vst1q_u16(go + i + h, vrhaddq_u16(greenR, greenB));
            vst1q_u16(bo + i + h, blueSite);
        }
    }
    for (; i < n; ++i) {
        ro[i] = redRow[2 * i + rx];
        go[i] = uint16_t((uint32_t(redRow[2 * i + (rx ^ 1u)]) + blueRow[2 * i + rx] + 1u) >> 1);
        bo[i] = blueRow[2 * i + (rx ^ 1u)];
    }
}

namespace {
// 2 x 2 cells of 8-bit samples straight into RGB8 as the plain chunks compute them: sixteen
// cells a step, split by the de-interleaving loads, the greens' mean by the rounding halving
// add, the pixels interleaved by the structure store.
void BinningPairRowRgb8Neon(const uint8_t* redRow, const uint8_t* blueRow, unsigned rx, unsigned n, uint8_t* out) {
    unsigned i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16x2_t red = vld2q_u8(redRow + 2 * size_t(i));
        const uint8x16x2_t blue = vld2q_u8(blueRow + 2 * size_t(i));
        uint8x16x3_t rgb;
        rgb.val[0] = rx ? red.val[1] : red.val[0];
        rgb.val[1] = vrhaddq_u8(rx ? red.val[0] : red.val[1], rx ? blue.val[1] : blue.val[0]);
        rgb.val[2] = rx ? blue.val[0] : blue.val[1];
        vst3q_u8(out + 3 * size_t(i), rgb);
    }
    for (; i < n; ++i) {
        out[3 * i] = redRow[2 * i + rx];
        out[3 * i + 1] = uint8_t((unsigned(redRow[2 * i + (rx ^ 1u)]) + blueRow[2 * i + rx] + 1u) >> 1);
        out[3 * i + 2] = blueRow[2 * i + (rx ^ 1u)];
    }
}
}  // namespace
#else
bool BinningUseNeon() { return false; }
void BinningPairRowNeon(const uint16_t* redRow, const uint16_t* blueRow, unsigned rx, unsigned n, uint16_t* ro,
                        uint16_t* go, uint16_t* bo) {
    BinningPairRowSse2(redRow, blueRow, rx, n, ro, go, bo);
}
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
    srcBuffer = src;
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
