// ImageFilterBinning.cpp - binning filter, its launchers and kernel
#include "ImageFilterBinning.h"

#include <cuda_model.h>

#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// A sample as it counts in a block sum: 12-bit samples by their low 12 bits.
template <unsigned Bits>
__host__ __device__ inline uint32_t BinningSample(uint32_t v) {
    return v & (Bits == 12 ? 0x0FFFu : 0xFFFFu);
}

// The output of a block sum of factor F by the mode. In mode "none" a 16-bit sum above 65535 is
// stored as 65535.
template <unsigned Bits, unsigned F>
__host__ __device__ inline uint32_t BinningResult(uint32_t s, unsigned mode) {
    uint32_t o;
    if (mode == LUMO_BINNING_SUM) {
        o = s < 65535u ? s : 65535u;
        if (Bits == 12) o = o < 4095u ? o : 4095u;
    } else if (mode == LUMO_BINNING_AVERAGE) {
        o = s / (F * F);
    } else {
        o = s < 65535u ? s : 65535u;
    }
    return o;
}

// One output row of factor F: block sums, then the mode's result.
template <unsigned Bits, unsigned F>
LUMO_ROW_SIMD inline void BinningRow(const uint16_t* const* rows, uint16_t* LUMO_RESTRICT d, unsigned width,
                                     unsigned mode) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t s = 0;
        for (unsigned j = 0; j < F; ++j)
            for (unsigned i = 0; i < F; ++i) s += BinningSample<Bits>(rows[j][x * F + i]);
        d[x] = uint16_t(BinningResult<Bits, F>(s, mode));
    }
}

// The GPU form: blocks of 32 x 16 threads cover 64 F source columns and 16 F source rows; thread
// (x, y) writes one 32-bit word (output samples 2X and 2X + 1, X = 32 blockIdx.x + x) of output
// row Y = 16 blockIdx.y + y. For each of the F source rows of a block's output rows, the block
// stages the 16 rows' 64 F samples in shared memory (2048 F bytes), each thread reading F words
// of a row; source words past the pitch or rows past the last read as 0. The last sample of an odd
// output width is written alone, so that the row's padding stays as it was.
template <unsigned Bits, unsigned F>
__global__ void __launch_bounds__(512) BinningGpu(const uint32_t* src, unsigned srcPitch, uint32_t* dst,
                                                  unsigned dstPitch, unsigned width, unsigned height, unsigned mode) {
    __shared__ uint32_t tile[16][32 * F];
    const unsigned tx = threadIdx.x, ty = threadIdx.y;
    const unsigned outW = width / F, outH = height / F;
    const unsigned X = blockIdx.x * 32u + tx, Y = blockIdx.y * 16u + ty;
    const unsigned firstWord = blockIdx.x * 32u * F;
    uint32_t sum0 = 0, sum1 = 0;
    for (unsigned j = 0; j < F; ++j) {
        const unsigned row = Y * F + j;
        for (unsigned k = 0; k < F; ++k) {
            const unsigned c = tx + 32u * k, word = firstWord + c;
            tile[ty][c] = row < height && word < srcPitch ? src[size_t(srcPitch) * row + word] : 0u;
        }
        __syncthreads();
        const uint16_t* samples = reinterpret_cast<const uint16_t*>(tile[ty]);
        for (unsigned i = 0; i < F; ++i) {
            sum0 += BinningSample<Bits>(samples[2 * tx * F + i]);
            sum1 += BinningSample<Bits>(samples[(2 * tx + 1) * F + i]);
        }
        __syncthreads();
    }
    if (Y >= outH || 2 * X >= outW) return;
    uint32_t* out = dst + size_t(dstPitch) * Y + X;
    const uint32_t lo = BinningResult<Bits, F>(sum0, mode);
    if (2 * X + 1 < outW)
        *out = lo | (BinningResult<Bits, F>(sum1, mode) << 16);
    else
        *reinterpret_cast<uint16_t*>(out) = uint16_t(lo);
}

#if LUMO_ROW_X86
// AVX2 form of a factor-2 row: each 32-bit lane of a source row holds one pixel pair, summed by
// mask and shift; the same integer results. The rows `ahead` samples below are asked for as the
// step goes. Returns where it stopped.
template <unsigned Bits>
__attribute__((target("avx2"))) inline unsigned BinningRow2Avx2(const uint16_t* r0, const uint16_t* r1, uint16_t* d,
                                                                unsigned width, unsigned mode, size_t ahead) {
    const __m256i mask = _mm256_set1_epi32(Bits == 12 ? 0x0FFF0FFF : -1), low = _mm256_set1_epi32(0xFFFF);
    const __m256i cap = _mm256_set1_epi32(mode == LUMO_BINNING_SUM && Bits == 12 ? 4095 : 65535);
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i out[2];
        _mm_prefetch(reinterpret_cast<const char*>(r0 + ahead + 2 * x), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(r1 + ahead + 2 * x), _MM_HINT_T0);
        for (int h = 0; h < 2; ++h) {
            const __m256i a =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * x + 16 * h)), mask);
            const __m256i b =
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * x + 16 * h)), mask);
            const __m256i sa = _mm256_add_epi32(_mm256_and_si256(a, low), _mm256_srli_epi32(a, 16));
            const __m256i sb = _mm256_add_epi32(_mm256_and_si256(b, low), _mm256_srli_epi32(b, 16));
            const __m256i sum = _mm256_add_epi32(sa, sb);
            out[h] = mode == LUMO_BINNING_AVERAGE ? _mm256_srli_epi32(sum, 2) : _mm256_min_epu32(sum, cap);
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), packed);
    }
    return x;
}
#endif

#if LUMO_ROW_NEON
// NEON form of a factor-2 row: pixel pairs of both rows summed by pairwise widening adds, eight
// outputs a step; the same integer results. Returns where it stopped.
template <unsigned Bits>
inline unsigned BinningRow2Neon(const uint16_t* r0, const uint16_t* r1, uint16_t* d, unsigned width, unsigned mode) {
    const uint16x8_t mask = vdupq_n_u16(Bits == 12 ? 0x0FFF : 0xFFFF);
    const uint32x4_t cap = vdupq_n_u32(mode == LUMO_BINNING_SUM && Bits == 12 ? 4095u : 65535u);
    const bool average = mode == LUMO_BINNING_AVERAGE;
    unsigned x = 0;
    for (; x + 8 <= width; x += 8) {
        uint32x4_t out[2];
        for (int h = 0; h < 2; ++h) {
            const uint16x8_t a = vandq_u16(vld1q_u16(r0 + 2 * x + 8 * h), mask);
            const uint16x8_t b = vandq_u16(vld1q_u16(r1 + 2 * x + 8 * h), mask);
            const uint32x4_t sum = vpadalq_u16(vpaddlq_u16(a), b);
            out[h] = average ? vshrq_n_u32(sum, 2) : vminq_u32(sum, cap);
        }
        vst1q_u16(d + x, vcombine_u16(vmovn_u32(out[0]), vmovn_u32(out[1])));
    }
    return x;
}
#endif

}  // namespace filters

namespace {

// The 2 x 2 rows' form on this host, asked once: AVX2 where the processor has it, NEON on aarch64.
filters::RowIsa BinningRowIsa() {
    static const filters::RowIsa isa = filters::PickRowIsa(filters::HostHasAvx2(), false, false);
    return isa;
}

// Output row Y from source rows fY .. fY + f - 1; 12-bit samples keep their low 12 bits. In mode
// "none" a 16-bit sum above 65535 is stored as 65535. The 2 x 2 rows in form I.
template <unsigned Bits, unsigned F, filters::RowIsa I = filters::RowIsa::Scalar>
struct BinningKernel {
    const uint16_t* src;
    unsigned srcPitch;  // samples
    uint16_t* dst;
    unsigned dstPitch;  // samples
    unsigned width;  // output samples
    unsigned mode;
    unsigned rowsOut;

    __host__ __device__ void operator()(unsigned y) const {
        const uint16_t* rows[F];
        for (unsigned j = 0; j < F; ++j) rows[j] = src + size_t(srcPitch) * (y * F + j);
        unsigned x = 0;
        uint16_t* d = dst + size_t(dstPitch) * y;
#if LUMO_ROW_X86
        if constexpr (F == 2 && I >= filters::RowIsa::Avx2)
            x = filters::BinningRow2Avx2<Bits>(rows[0], rows[1], d, width, mode,
                                               y + 2 < rowsOut ? size_t(srcPitch) * 2 * F : 0);
#endif
#if LUMO_ROW_NEON
        if constexpr (F == 2 && I == filters::RowIsa::Neon)
            x = filters::BinningRow2Neon<Bits>(rows[0], rows[1], d, width, mode);
#endif
        if (x < width) {
            for (unsigned j = 0; j < F; ++j) rows[j] += size_t(x) * F;
            filters::BinningRow<Bits, F>(rows, d + x, width - x, mode);
        }
    }
};

template <unsigned Bits>
void LaunchBinning(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                   unsigned mode, unsigned f) {
    if (f < 2 || f > 4) return;
    const unsigned outW = width / f, outH = height / f;
    if (outW == 0 || outH == 0) return;
    filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * 2);
    filters::CheckRowGeometry(dst, dstPitch, uint64_t(outW) * 2);
    const dim3 grid(filters::CeilDiv(width, 64 * f), filters::CeilDiv(height, 16 * f), 1);
    const dim3 block(32, 16, 1);
    auto s = static_cast<const uint16_t*>(src);
    auto d = static_cast<uint16_t*>(dst);
    cudacpu::pickForm(
        [&](auto) {
            switch (f) {
                case 2:
                    filters::WithRowIsa<filters::RowIsa::Avx2>(filters::LaunchRowIsa(BinningRowIsa()), [&](auto isa) {
                        filters::LaunchRows(grid, block, outH,
                                            BinningKernel<Bits, 2, decltype(isa)::value>{s, srcPitch / 2, d,
                                                                                         dstPitch / 2, outW, mode,
                                                                                         outH});
                    });
                    break;
                case 3:
                    filters::LaunchRows(grid, block, outH,
                                        BinningKernel<Bits, 3>{s, srcPitch / 2, d, dstPitch / 2, outW, mode, outH});
                    break;
                default:
                    filters::LaunchRows(grid, block, outH,
                                        BinningKernel<Bits, 4>{s, srcPitch / 2, d, dstPitch / 2, outW, mode, outH});
                    break;
            }
        },
        [&](auto) {
            auto* kernel = f == 2   ? &filters::BinningGpu<Bits, 2>
                           : f == 3 ? &filters::BinningGpu<Bits, 3>
                                    : &filters::BinningGpu<Bits, 4>;
            (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(), static_cast<const uint32_t*>(src),
                                        srcPitch / 4, static_cast<uint32_t*>(dst), dstPitch / 4, width, height, mode);
        });
}

}  // namespace

int GPUBinning(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
               unsigned width, unsigned height, lumoBinningMode_t mode, uint2 factor) {
    if (factor.x == factor.y) {
        if (format == LUMO_I12)
            LaunchBinning<12>(src, srcPitch, dst, dstPitch, width, height, unsigned(mode), factor.x);
        if (format == LUMO_I16)
            LaunchBinning<16>(src, srcPitch, dst, dstPitch, width, height, unsigned(mode), factor.x);
    }
    LogCudaError("GPUBinning");
    return 0;
}

template <class Trait>
void ImageFilterBinning<Trait>::CheckFactors(const lumoBinning_t* record) const {
    if (record->factorX != record->factorY) {
        trace.WriteMessage("Factors X and Y mismatch");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (record->factorX > 4) {
        trace.WriteMessage("Factor size more than 4");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    // No kernel bins by 0 or 1: such a record would report success with an unwritten destination.
    if (record->factorX < 2) {
        trace.WriteMessage("Factor size less than 2");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
}

template <class Trait>
void ImageFilterBinning<Trait>::SetFactor(const lumoBinning_t* record) {
    if (record == nullptr) return;
    CheckFactors(record);
    factorX = record->factorX;
    factorY = record->factorY;
}

template <class Trait>
void ImageFilterBinning<Trait>::ReConfigureParameters(const lumoBinning_t* record) {
    if (record == nullptr) return;
    trace.Write(record);
    CheckFactors(record);
    initialized = true;
    mode = record->mode;
    SetFactor(record);
}

template <class Trait>
void ImageFilterBinning<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                       void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                       lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const lumoBinning_t* record = static_cast<const lumoBinning_t*>(staticParameters);
    SetFactor(record);
    const unsigned fx = factorX, fy = factorY;
    ImageFilterBase::Create(srcFormat, type, src->surfaceFmt, maxWidth, maxHeight, fx == 0 ? 0 : src->maxWidth / fx,
                            fy == 0 ? 0 : src->maxHeight / fy, src, dst);
    ReConfigureParameters(record);
}

template <class Trait>
void ImageFilterBinning<Trait>::BeforeAllocation() {
    if (filterType != LUMO_BINNING) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
    mode = LUMO_BINNING_NONE;
    factorX = 1;
    factorY = 1;
}

template <class Trait>
void ImageFilterBinning<Trait>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    ReConfigureParameters(static_cast<const lumoBinning_t*>(parameters));
    dstBuffer->SetImageSize(factorX == 0 ? 0 : width / factorX, factorY == 0 ? 0 : height / factorY);
    RequireInitialized("Binning filter is not initialized");
    GPUBinning(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(),
               dstBuffer->pitch, width, height, mode, make_uint2(factorX, factorY));
}

template class ImageFilterBinning<SurfaceTrait<LUMO_I12>>;
template class ImageFilterBinning<SurfaceTrait<LUMO_I16>>;

IImageFilter* MakeBinningFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I12:
            return new ImageFilterBinning<SurfaceTrait<LUMO_I12>>();
        case LUMO_I16:
            return new ImageFilterBinning<SurfaceTrait<LUMO_I16>>();
        default:
            return nullptr;
    }
}
