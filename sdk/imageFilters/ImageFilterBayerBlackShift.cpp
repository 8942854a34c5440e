// ImageFilterBayerBlackShift.cpp - Bayer black shift filter, its launcher and kernel
#include "ImageFilterBayerBlackShift.h"

#include <cuda_model.h>

#include "BayerSites.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// One word of two samples: the coefficient of the even column from the low half, the odd one from
// the high half; v - coefficient + 0.5 truncated and limited to [0, top].
__host__ __device__ inline uint32_t BlackShiftWord(uint32_t w, float even, float odd, float top) {
    const uint32_t lo = uint32_t(RoundSaturate(float(int(w & 0xFFFFu)) - even, top));
    const uint32_t hi = uint32_t(RoundSaturate(float(int(w >> 16)) - odd, top));
    return lo | (hi << 16);
}

// n words of two samples.
LUMO_ROW_SIMD inline void BlackShiftRow(const uint32_t* LUMO_RESTRICT s, uint32_t* LUMO_RESTRICT d, unsigned n,
                                        float even, float odd, float top) {
    for (unsigned i = 0; i < n; ++i) d[i] = BlackShiftWord(s[i], even, odd, top);
}

// The coefficient of a site's colour (0 red, 1 green, 2 blue).
__host__ __device__ inline float BlackShiftOf(float3 c, unsigned colour) {
    return colour == 0 ? c.x : (colour == 1 ? c.y : c.z);
}

// The GPU form: blocks of 32 x 8 threads, thread (x, y) owns word 32 blockIdx.x + x (two samples)
// of the eight rows 8 (8 blockIdx.y + y) onwards; the second sample of a word is treated even past
// an odd width, inside the pitch.
template <unsigned Bits, unsigned Pattern>
__global__ void __launch_bounds__(256)
    BayerBlackShiftGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst, unsigned dstPitch, unsigned width,
                       unsigned height, float3 coefficients) {
    constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
    const unsigned w = blockIdx.x * 32u + threadIdx.x;
    if (2 * w >= width) return;
    const unsigned y0 = (blockIdx.y * 8u + threadIdx.y) * 8u;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned y = y0 + i;
        if (y >= height) break;
        const float even = BlackShiftOf(coefficients, BayerSiteColour(Pattern, 0, y));
        const float odd = BlackShiftOf(coefficients, BayerSiteColour(Pattern, 1, y));
        dst[size_t(dstPitch) * y + w] = BlackShiftWord(src[size_t(srcPitch) * y + w], even, odd, top);
    }
}

// The rows' form on this host, asked once: the AVX-512 row needs the 16-bit lane instructions of
// the tail's masked loads and stores.
inline RowIsa BlackShiftRowIsa() {
    static const RowIsa isa = PickRowIsa(HostHasAvx2(), HostHasAvx512() && HostHasAvx512Bw(), false);
    return isa;
}

#if LUMO_ROW_X86

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512 form of BlackShiftRow, sixteen words (32 samples) a step, the last step masked: the
// even and odd columns split off by shifts, each the scalar row's subtraction, +0.5 and
// limits (a NaN gives 0 as there), joined back by a shift. Handles the whole row.
__attribute__((target("avx512f,avx512bw"))) inline void BlackShiftRowAvx512(const uint32_t* s, uint32_t* d, unsigned n,
                                                                            float even, float odd, float top) {
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 ce = _mm512_set1_ps(even), co = _mm512_set1_ps(odd);
    const __m512 half = _mm512_set1_ps(0.5f), zero = _mm512_setzero_ps(), T = _mm512_set1_ps(top);
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    for (unsigned i = 0; i < n; i += 16) {
        const unsigned left = n - i;
        const __mmask16 m = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1u);
        // A kilobyte ahead in both rows: the source's lines, and the destination's taken for
        // writing before the stores reach them.
        __builtin_prefetch(s + i + 256, 0, 3);
        __builtin_prefetch(d + i + 256, 1, 3);
        const __m512i w = left >= 16 ? _mm512_loadu_si512(s + i) : _mm512_maskz_loadu_epi32(m, s + i);
        __m512 lo = _mm512_cvtepi32_ps(_mm512_and_si512(w, low));
        __m512 hi = _mm512_cvtepi32_ps(_mm512_srli_epi32(w, 16));
        lo = _mm512_add_round_ps(_mm512_sub_round_ps(lo, ce, kNearest), half, kNearest);
        hi = _mm512_add_round_ps(_mm512_sub_round_ps(hi, co, kNearest), half, kNearest);
        // max(v, 0) is v > 0 ? v : 0 and min(v, top) is v < top ? v : top, as in RoundSaturate.
        lo = _mm512_min_ps(_mm512_max_ps(lo, zero), T);
        hi = _mm512_min_ps(_mm512_max_ps(hi, zero), T);
        const __m512i q = _mm512_or_si512(_mm512_cvttps_epi32(lo), _mm512_slli_epi32(_mm512_cvttps_epi32(hi), 16));
        if (left >= 16)
            _mm512_storeu_si512(d + i, q);
        else
            _mm512_mask_storeu_epi32(d + i, m, q);
    }
}
#pragma GCC diagnostic pop
#endif

}  // namespace filters

namespace {

// Rows of whole words: the second sample of the last word is treated even past an odd width.
template <unsigned Bits, unsigned Pattern, filters::RowIsa I>
struct BayerBlackShiftKernel16 {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    float3 coefficients;

    __host__ __device__ void operator()(unsigned y) const {
        const float even = filters::BlackShiftOf(coefficients, filters::BayerSiteColour(Pattern, 0, y));
        const float odd = filters::BlackShiftOf(coefficients, filters::BayerSiteColour(Pattern, 1, y));
        constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
        const uint32_t* s = src + size_t(srcPitch) * y;
        uint32_t* d = dst + size_t(dstPitch) * y;
#if LUMO_ROW_X86
        if constexpr (I >= filters::RowIsa::Avx512) {
            filters::BlackShiftRowAvx512(s, d, (width + 1) / 2, even, odd, top);
            return;
        }
#endif
        filters::BlackShiftRow(s, d, (width + 1) / 2, even, odd, top);
    }
};

template <unsigned Bits, unsigned Pattern>
void Launch(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
            float3 c) {
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
    const uint32_t* s = static_cast<const uint32_t*>(src);
    uint32_t* d = static_cast<uint32_t*>(dst);
    cudacpu::pickForm(
        [&](auto) {
            filters::WithRowIsa<filters::RowIsa::Avx512>(
                filters::LaunchRowIsa(filters::BlackShiftRowIsa()), [&](auto isa) {
                    filters::LaunchRows(grid, dim3(32, 8, 1), height,
                                        BayerBlackShiftKernel16<Bits, Pattern, decltype(isa)::value>{s, srcPitch / 4, d,
                                                                                                     dstPitch / 4,
                                                                                                     width, height, c});
                });
        },
        [&](auto) {
            if (grid.x == 0 || grid.y == 0) return;
            (void)cudacpu::launchKernel(&filters::BayerBlackShiftGpu<Bits, Pattern>, grid, dim3(32, 8, 1), 0,
                                        GetDefaultStream(), s, srcPitch / 4, d, dstPitch / 4, width, height, c);
        });
}

template <unsigned Bits>
int GPUBayerBlackShift16(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                         unsigned height, float3 c, lumoBayerPattern_t pattern) {
    switch (pattern) {
        case LUMO_BAYER_RGGB:
            Launch<Bits, 1>(src, srcPitch, dst, dstPitch, width, height, c);
            break;
        case LUMO_BAYER_BGGR:
            Launch<Bits, 2>(src, srcPitch, dst, dstPitch, width, height, c);
            break;
        case LUMO_BAYER_GBRG:
            Launch<Bits, 3>(src, srcPitch, dst, dstPitch, width, height, c);
            break;
        case LUMO_BAYER_GRBG:
            Launch<Bits, 4>(src, srcPitch, dst, dstPitch, width, height, c);
            break;
        default:
            LUMO_THROW(LUMO_INVALID_FORMAT);
    }
    LogCudaError("GPUBayerBlackShift16");
    return 0;
}

}  // namespace

int GPUBayerBlackShift(lumoSurfaceFormat_t format, unsigned short* src, unsigned srcPitch, unsigned short* dst,
                       unsigned dstPitch, unsigned width, unsigned height, float3 coefficients,
                       lumoBayerPattern_t pattern) {
    if (GetNumberOfChannelsFromSurface(format) != 1) LUMO_THROW(LUMO_INVALID_VALUE);
    if (format != LUMO_I12 && format != LUMO_I16) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    if (width != 0 && height != 0) {
        const uint64_t rowBytes = (uint64_t(width) + 1) / 2 * 4;
        filters::CheckRowGeometry(src, srcPitch, rowBytes);
        filters::CheckRowGeometry(dst, dstPitch, rowBytes);
    }
    if (format == LUMO_I12)
        return GPUBayerBlackShift16<12>(src, srcPitch, dst, dstPitch, width, height, coefficients, pattern);
    return GPUBayerBlackShift16<16>(src, srcPitch, dst, dstPitch, width, height, coefficients, pattern);
}

template <class Trait>
void ImageFilterBayerBlackShift<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                               void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                               lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    ReConfigureParameters(static_cast<const lumoBayerBlackShift_t*>(staticParameters));
}

template <class Trait>
void ImageFilterBayerBlackShift<Trait>::BeforeAllocation() {
    if (filterType != LUMO_BAYER_BLACK_SHIFT) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

template <class Trait>
void ImageFilterBayerBlackShift<Trait>::ReConfigureParameters(const lumoBayerBlackShift_t* record) {
    trace.Write(record);
    if (record == nullptr) return;
    initialized = true;
    for (int k = 0; k < 3; ++k) coefficient[k] = record->blackShiftCoefficients[k];
    bayerPattern = record->bayerPattern;
}

template <class Trait>
void ImageFilterBayerBlackShift<Trait>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    ReConfigureParameters(static_cast<const lumoBayerBlackShift_t*>(parameters));
    RequireInitialized("Bayer Black Shift filter is not initialized");
    GPUBayerBlackShift(srcBuffer->surfaceFmt, static_cast<unsigned short*>(srcBuffer->GetChannelR()), srcBuffer->pitch,
                       static_cast<unsigned short*>(dstBuffer->GetChannelR()), dstBuffer->pitch, width, height,
                       make_float3(coefficient[0], coefficient[1], coefficient[2]), bayerPattern);
}

template class ImageFilterBayerBlackShift<SurfaceTrait<LUMO_I12>>;
template class ImageFilterBayerBlackShift<SurfaceTrait<LUMO_I16>>;

IImageFilter* MakeBayerBlackShiftFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I12:
            return new ImageFilterBayerBlackShift<SurfaceTrait<LUMO_I12>>();
        case LUMO_I16:
            return new ImageFilterBayerBlackShift<SurfaceTrait<LUMO_I16>>();
        default:
            return nullptr;
    }
}
