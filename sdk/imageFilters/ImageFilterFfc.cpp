// ImageFilterFfc.cpp - flat-field filter, its launcher and kernel
#include "ImageFilterFfc.h"

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"
#include "dataTransfer/BufferGeometry.h"

namespace filters {

// sample x gain + 0.5, truncated and limited to [0, top].
LUMO_ROW_SIMD inline void GainRow(const uint16_t* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d,
                                  const float* LUMO_RESTRICT gain, unsigned n, float top) {
    for (unsigned x = 0; x < n; ++x) d[x] = uint16_t(RoundSaturate(float(int(s[x])) * gain[x], top));
}

#if LUMO_ROW_X86
// AVX2 form of a row, eight pixels (two cells) a step with the kernel's operations in its order:
// the node gains of a chunk divided once into a small table, each cell's two nodes spread over
// its four lanes by permutes. Returns where it stopped (a multiple of 8).
__attribute__((target("avx2"))) inline unsigned FfcRowAvx2(const uint16_t* s, uint16_t* d, const uint16_t* n0,
                                                           const uint16_t* n1, unsigned width, float divider, float fj,
                                                           float top) {
    constexpr unsigned kChunk = 512;           // pixels
    constexpr unsigned kNodes = kChunk / 4 + 8;  // nodes of a chunk, with room for the last 8-wide load
    alignas(32) float g0[kNodes], g1[kNodes];
    const unsigned end = width / 8 * 8;
    const __m256 div = _mm256_set1_ps(divider);
    const __m256i left = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), right = _mm256_setr_epi32(1, 1, 1, 1, 2, 2, 2, 2);
    const __m256 fi = _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3);
    const __m256 wi = _mm256_sub_ps(_mm256_set1_ps(4.0f), fi);
    const __m256 quarter = _mm256_set1_ps(0.25f), J = _mm256_set1_ps(fj);
    const __m256 wj = _mm256_set1_ps(4.0f - fj);
    const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps(), T = _mm256_set1_ps(top);
    for (unsigned x0 = 0; x0 < end; x0 += kChunk) {
        const unsigned n = end - x0 < kChunk ? end - x0 : kChunk;
        const unsigned p0 = x0 / 4, nodes = n / 4 + 1;  // a cell's right node is the next cell's left
        for (unsigned k = 0; k < nodes; k += 8) {
            const unsigned m = nodes - k < 8 ? nodes - k : 8;
            if (m == 8) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n0 + p0 + k));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n1 + p0 + k));
                _mm256_store_ps(g0 + k, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(a)), div));
                _mm256_store_ps(g1 + k, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(b)), div));
            } else {
                for (unsigned i = 0; i < m; ++i) {
                    g0[k + i] = float(n0[p0 + k + i]) / divider;
                    g1[k + i] = float(n1[p0 + k + i]) / divider;
                }
            }
        }
        for (unsigned c = 0; c < n; c += 8) {
            const __m256 a = _mm256_loadu_ps(g0 + c / 4), b = _mm256_loadu_ps(g1 + c / 4);
            const __m256 upper = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wi, _mm256_permutevar8x32_ps(a, left)),
                                                             _mm256_mul_ps(fi, _mm256_permutevar8x32_ps(a, right))),
                                               quarter);
            const __m256 lower = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wi, _mm256_permutevar8x32_ps(b, left)),
                                                             _mm256_mul_ps(fi, _mm256_permutevar8x32_ps(b, right))),
                                               quarter);
            const __m256 gain = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(wj, upper), _mm256_mul_ps(J, lower)), quarter);
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x0 + c));
            __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(in)), gain), half);
            v = _mm256_min_ps(_mm256_max_ps(v, zero), T);  // as RoundSaturate
            const __m256i q = _mm256_cvttps_epi32(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x0 + c),
                             _mm_packus_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1)));
        }
    }
    return end;
}
#endif

}  // namespace filters

namespace {

// One row: the gains of the row's two node rows, blended per cell of 4 columns.
template <unsigned Bits>
struct FfcKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    const uint32_t* grid;
    unsigned gridPitch;  // words
    float divider;

    __host__ __device__ void operator()(unsigned y) const {
        constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
        constexpr unsigned kChunk = 512;  // pixels, a multiple of the 4-pixel cell
        const unsigned q = y / 4;
        const float fj = float(y % 4);
        const uint16_t* n0 = reinterpret_cast<const uint16_t*>(grid + size_t(gridPitch) * q);
        const uint16_t* n1 = reinterpret_cast<const uint16_t*>(grid + size_t(gridPitch) * (q + 1));
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src + size_t(srcPitch) * y);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        float gain[kChunk];
        unsigned start = 0;
#if LUMO_ROW_X86
        if (filters::HostHasAvx2() && filters::UseVectorRows())
            start = filters::FfcRowAvx2(s, d, n0, n1, width, divider, fj, top);
#endif
        for (unsigned x0 = start; x0 < width; x0 += kChunk) {
            const unsigned n = width - x0 < kChunk ? width - x0 : kChunk;
            // The gains of the chunk, cell by cell; each node's gain is one division.
            unsigned p = x0 / 4;
            float g00 = float(n0[p]) / divider, g01 = float(n1[p]) / divider;
            for (unsigned c = 0; c < n; c += 4, ++p) {
                const float g10 = float(n0[p + 1]) / divider, g11 = float(n1[p + 1]) / divider;
                for (unsigned i = 0; i < 4; ++i) {
                    const float fi = float(i);
                    const float top0 = ((4.0f - fi) * g00 + fi * g10) * 0.25f;
                    const float bottom = ((4.0f - fi) * g01 + fi * g11) * 0.25f;
                    gain[c + i] = ((4.0f - fj) * top0 + fj * bottom) * 0.25f;
                }
                g00 = g10;
                g01 = g11;
            }
            filters::GainRow(s + x0, d + x0, gain, n, top);
        }
    }
};

}  // namespace

unsigned ImageFilterFfc::GridPitch(unsigned width) { return GetPitchFromSurface(LUMO_I16, GetCompactedFfcWidth(width)); }

uint64_t ImageFilterFfc::GridBytes(unsigned width, unsigned height) {
    return uint64_t(GridPitch(width)) * GetCompactedFfcHeight(height);
}

void GPUFfc(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
            unsigned width, unsigned height, const void* grid, unsigned gridPitch, unsigned short divider) {
    if (grid == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(grid, gridPitch, uint64_t(GetCompactedFfcWidth(width)) * 2);
    }
    const dim3 grid2(filters::CeilDiv(width, 128), filters::CeilDiv(height, 32), 1);
    const dim3 block(32, 8, 1);
    const uint32_t* s = static_cast<const uint32_t*>(src);
    uint32_t* d = static_cast<uint32_t*>(dst);
    const uint32_t* g = static_cast<const uint32_t*>(grid);
    if (format == LUMO_I12)
        filters::LaunchRows(grid2, block, height,
                            FfcKernel<12>{s, srcPitch / 4, d, dstPitch / 4, width, height, g, gridPitch / 4,
                                          float(divider)});
    else if (format == LUMO_I16)
        filters::LaunchRows(grid2, block, height,
                            FfcKernel<16>{s, srcPitch / 4, d, dstPitch / 4, width, height, g, gridPitch / 4,
                                          float(divider)});
    LogCudaError("GPUFfc");
}

void ImageFilterFfc::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                            unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                            lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    Reinit(staticParameters);
}

void ImageFilterFfc::BeforeAllocation() {
    if (filterType != LUMO_FLAT_FIELD_CORRECTION) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
    Register(gridBuffer, GridBytes(srcBuffer->maxWidth, srcBuffer->maxHeight));
}

void ImageFilterFfc::Reinit(void* record) {
    if (record == nullptr) return;
    const lumoFFC_t* r = static_cast<const lumoFFC_t*>(record);
    trace.Write(r);
    // A divider of 0 would make every gain infinite.
    if (r->divider == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    initialized = true;
    divider = r->divider;
    CopyAsync(gridBuffer, reinterpret_cast<const unsigned char*>(r->correctionMatrix),
              GridBytes(srcBuffer->width, srcBuffer->height));
}

void ImageFilterFfc::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    Reinit(parameters);
    RequireInitialized("FFC filter is not initialized");
    FollowSourceSize();
    GPUFfc(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(),
           dstBuffer->pitch, width, height, gridBuffer.GetBase(), GridPitch(width), divider);
}

IImageFilter* MakeFfcFilter(lumoSurfaceFormat_t format) {
    return format == LUMO_I12 || format == LUMO_I16 ? new ImageFilterFfc() : nullptr;
}
