// ImageFilterLutBayer.cpp - Bayer table filters, their launchers and kernels
#include "ImageFilterLutBayer.h"

#include <cstring>

#include "BayerSites.h"
#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "LutGpuKernels.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {

// How a sample finds its entry: 8 bits as they are, the low Bits bits, or (16-bit tables of 16384
// entries) entry s >> 2 blended with the next by s & 3, the last entry its own neighbour.
enum class Lookup { Direct, Interpolated, Texture };

// Direct lookups of a row, even columns from one table and odd columns from the other.
template <class T, unsigned Mask>
LUMO_ROW_SIMD inline void LookupRow(const T* LUMO_RESTRICT s, uint16_t* LUMO_RESTRICT d, unsigned width,
                                    const uint16_t* LUMO_RESTRICT even, const uint16_t* LUMO_RESTRICT odd) {
    unsigned x = 0;
    for (; x + 1 < width; x += 2) {
        d[x] = even[uint32_t(s[x]) & Mask];
        d[x + 1] = odd[uint32_t(s[x + 1]) & Mask];
    }
    if (x < width) d[x] = even[uint32_t(s[x]) & Mask];
}

// The 16-bit rows' form on this host, asked once: AVX2, and AVX-512 with 16-bit lanes (NEON on
// aarch64).
filters::RowIsa LutBayerRowIsa() {
    static const filters::RowIsa isa =
        filters::PickRowIsa(filters::HostHasAvx2(), filters::HostHasAvx512() && filters::HostHasAvx512Bw(), false);
    return isa;
}

#if LUMO_ROW_X86
// AVX2 form of LookupRow for 16-bit samples, sixteen a step: one 32-bit gather per eight brings
// each sample's entry (even and odd columns from their own tables) and the one after it; a
// table's last entry is read as the upper half of the pair before it, so no read passes the
// table. Returns where it stopped.
template <unsigned Mask>
__attribute__((target("avx2"))) inline unsigned LookupRowAvx2(const uint16_t* s, uint16_t* d, unsigned width,
                                                              const uint16_t* even, const uint16_t* odd) {
    const int toOdd = int(odd - even);
    const __m256i offsets = _mm256_setr_epi32(0, toOdd, 0, toOdd, 0, toOdd, 0, toOdd);
    const __m256i mask = _mm256_set1_epi32(int(Mask)), last = _mm256_set1_epi32(int(Mask));
    const __m256i beforeLast = _mm256_set1_epi32(int(Mask) - 1), low = _mm256_set1_epi32(0xFFFF);
    unsigned x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i out[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_and_si256(_mm256_cvtepu16_epi32(
                                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 8 * h))),
                                               mask);
            const __m256i at = _mm256_min_epi32(v, beforeLast);
            const __m256i pair =
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(even), _mm256_add_epi32(offsets, at), 2);
            out[h] = _mm256_blendv_epi8(_mm256_and_si256(pair, low), _mm256_srli_epi32(pair, 16),
                                        _mm256_cmpeq_epi32(v, last));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                            _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xD8));
    }
    return x;
}

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// AVX-512 form of LookupRow for 16-bit samples, 32 a step (the tail masked): the even and odd
// columns are split off by shifts and each half takes one 16-lane gather from its own table, of
// the entry and the one after it as for the AVX2 form; the halves are joined back by shifts.
// Handles the whole row.
template <unsigned Mask>
__attribute__((target("avx512f,avx512bw"))) inline void LookupRowAvx512(const uint16_t* s, uint16_t* d, unsigned width,
                                                                        const uint16_t* even, const uint16_t* odd) {
    const __m512i mask = _mm512_set1_epi32(int(Mask)), beforeLast = _mm512_set1_epi32(int(Mask) - 1);
    const __m512i low = _mm512_set1_epi32(0xFFFF), high = _mm512_set1_epi32(int(0xFFFF0000u));
    const int* te = reinterpret_cast<const int*>(even);
    const int* to = reinterpret_cast<const int*>(odd);
    for (unsigned x = 0; x < width; x += 32) {
        const unsigned left = width - x;
        const __mmask32 m = left >= 32 ? ~__mmask32(0) : __mmask32((1u << left) - 1u);
        _mm_prefetch(reinterpret_cast<const char*>(s + x + 512), _MM_HINT_T0);
        __builtin_prefetch(d + x + 512, 1, 3);  // the destination's line taken for writing
        const __m512i v = left >= 32 ? _mm512_loadu_si512(s + x) : _mm512_maskz_loadu_epi16(m, s + x);
        const __m512i ve = _mm512_and_si512(v, mask), vo = _mm512_and_si512(_mm512_srli_epi32(v, 16), mask);
        const __m512i pe = _mm512_i32gather_epi32(_mm512_min_epi32(ve, beforeLast), te, 2);
        const __m512i po = _mm512_i32gather_epi32(_mm512_min_epi32(vo, beforeLast), to, 2);
        // A table's last entry is the upper half of the pair before it.
        const __m512i oe = _mm512_mask_srli_epi32(_mm512_and_si512(pe, low), _mm512_cmpeq_epi32_mask(ve, mask), pe, 16);
        const __m512i oo =
            _mm512_mask_and_epi32(_mm512_slli_epi32(po, 16), _mm512_cmpeq_epi32_mask(vo, mask), po, high);
        if (left >= 32)
            _mm512_storeu_si512(d + x, _mm512_or_si512(oe, oo));
        else
            _mm512_mask_storeu_epi16(d + x, m, _mm512_or_si512(oe, oo));
    }
}
#pragma GCC diagnostic pop
#endif

template <class T, unsigned Bits, Lookup Mode, filters::RowIsa I>
struct LutBayerKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    unsigned pattern;
    unsigned entries;
    const uint16_t* table;
    cudaTextureObject_t t0, t1, t2;

    __host__ __device__ void operator()(unsigned y) const {
        const T* s = reinterpret_cast<const T*>(src + size_t(srcPitch) * y);
        uint16_t* d = reinterpret_cast<uint16_t*>(dst + size_t(dstPitch) * y);
        const unsigned colour[2] = {filters::BayerSiteColour(pattern, 0, y), filters::BayerSiteColour(pattern, 1, y)};
        if constexpr (Mode == Lookup::Texture) {
            const cudaTextureObject_t tex[3] = {t0, t1, t2};
            for (unsigned x = 0; x < width; ++x) d[x] = tex1Dfetch<unsigned short>(tex[colour[x & 1u]], int(s[x]));
        } else {
            const uint16_t* tab[2] = {table + size_t(colour[0]) * entries, table + size_t(colour[1]) * entries};
            if constexpr (Mode == Lookup::Direct) {
                unsigned x = 0;
#if LUMO_ROW_X86
                if constexpr (sizeof(T) == 2) {
                    if constexpr (I >= filters::RowIsa::Avx512) {
                        LookupRowAvx512<(1u << Bits) - 1u>(s, d, width, tab[0], tab[1]);
                        return;
                    }
                    if constexpr (I >= filters::RowIsa::Avx2)
                        x = LookupRowAvx2<(1u << Bits) - 1u>(s, d, width, tab[0], tab[1]);
                }
#endif
#if LUMO_ROW_NEON
                if constexpr (sizeof(T) == 2 && I == filters::RowIsa::Neon)
                    x = filters::LookupPairRowNeon<(1u << Bits) - 1u>(s, d, width, tab[0], tab[1]);
#endif
                LookupRow<T, (1u << Bits) - 1u>(s + x, d + x, width - x, tab[0], tab[1]);
            } else {
                for (unsigned x = 0; x < width; ++x) {
                    const uint16_t* t = tab[x & 1u];
                    const uint32_t v = s[x];
                    if constexpr (Mode == Lookup::Interpolated) {
                        const uint32_t i = v >> 2, f = v & 3u;
                        d[x] = filters::InterpolateEntries(t[i], i + 1 < 16384u ? t[i + 1] : t[16383], f);
                    } else {
                        d[x] = filters::LookupMasked<(1u << Bits) - 1u>(t, v);
                    }
                }
            }
        }
    }
};

// The GPU form of pattern P: the block covers the launch's 64 (8-bit: 128) columns and 1024, 2048,
// 512 or 384 rows, so each thread takes one word in each of Rows rows.
template <unsigned P, class T, unsigned Bits, Lookup Mode>
void LaunchGpu(dim3 grid, dim3 block, const uint32_t* s, unsigned sp, uint32_t* d, unsigned dp, unsigned width,
               unsigned height, const unsigned short* table, const cudaTextureObject_t* tex) {
    const auto* t = reinterpret_cast<const uint32_t*>(table);
    const cudaStream_t stream = GetDefaultStream();
    if constexpr (Mode == Lookup::Texture)
        (void)cudacpu::launchKernel(&lutgpu::Lut16Kernel<lutgpu::BayerTextureTables<P>, 32, 32, 12, 1>, grid, block, 0,
                                    stream, s, sp, d, dp, width, height, lutgpu::BayerTextures{tex[0], tex[1], tex[2]});
    else if constexpr (sizeof(T) == 1)
        (void)cudacpu::launchKernel(&lutgpu::Lut8Kernel<uint16_t, lutgpu::BayerMaskedTables<P, 8>, 32, 16, 64>, grid,
                                    block, 0, stream, s, sp, d, dp, width, height, t);
    else if constexpr (Mode == Lookup::Interpolated)
        (void)cudacpu::launchKernel(&lutgpu::Lut16BayerKernel<P, 32, 32, 12, 16>, grid, block, 0, stream, s, sp, d, dp,
                                    width, height, t);
    else if constexpr (Bits == 14)
        (void)cudacpu::launchKernel(&lutgpu::Lut16BayerKernel<P, 32, 32, 16, 14>, grid, block, 0, stream, s, sp, d, dp,
                                    width, height, t);
    else
        (void)cudacpu::launchKernel(&lutgpu::Lut16Kernel<lutgpu::BayerMaskedTables<P, Bits>, 32, 32, 64, 1>, grid,
                                    block, 0, stream, s, sp, d, dp, width, height, t);
}

template <class T, unsigned Bits, Lookup Mode>
void Launch(dim3 grid, dim3 block, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
            unsigned height, unsigned pattern, unsigned entries, const unsigned short* table,
            const cudaTextureObject_t* tex) {
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * sizeof(T));
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * 2);
    }
    const uint32_t* s = static_cast<const uint32_t*>(src);
    uint32_t* d = static_cast<uint32_t*>(dst);
    // The rows' form on this host for the 16-bit direct look-ups, the scalar rows for the rest.
    constexpr filters::RowIsa top =
        sizeof(T) == 2 && Mode == Lookup::Direct ? filters::RowIsa::Avx512 : filters::RowIsa::Scalar;
    cudacpu::pickForm(
        [&](auto) {
            filters::WithRowIsa<top>(filters::LaunchRowIsa(LutBayerRowIsa()), [&](auto isa) {
                LutBayerKernel<T, Bits, Mode, decltype(isa)::value> k{
                    s, srcPitch / 4, d, dstPitch / 4, width, height, pattern, entries, table, 0, 0, 0};
                if (tex != nullptr) {
                    k.t0 = tex[0];
                    k.t1 = tex[1];
                    k.t2 = tex[2];
                }
                filters::LaunchRows(grid, block, height, k);
            });
        },
        [&](auto) {
            if (width == 0 || height == 0) return;
            auto gpu = &LaunchGpu<1, T, Bits, Mode>;
            if (pattern == 2) gpu = &LaunchGpu<2, T, Bits, Mode>;
            if (pattern == 3) gpu = &LaunchGpu<3, T, Bits, Mode>;
            if (pattern == 4) gpu = &LaunchGpu<4, T, Bits, Mode>;
            gpu(grid, block, s, srcPitch / 4, d, dstPitch / 4, width, height, table, tex);
        });
}

}  // namespace

int GPULutBayer(lumoSurfaceFormat_t, lumoBayerPattern_t pattern, lumoImageFilterType_t filterType, const void* src,
                unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                const unsigned short* table) {
    if (unsigned(pattern) < 1u || unsigned(pattern) > 4u) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    if (table == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned p = unsigned(pattern);
    const dim3 block32(32, 32, 1);
    switch (filterType) {
        case LUMO_LUT_8_16_BAYER:
            Launch<uint8_t, 8, Lookup::Direct>(dim3(filters::CeilDiv(width, 128), filters::CeilDiv(height, 1024), 1),
                                               dim3(32, 16, 1), src, srcPitch, dst, dstPitch, width, height, p, 256,
                                               table, nullptr);
            break;
        case LUMO_LUT_10_16_BAYER:
            Launch<uint16_t, 10, Lookup::Direct>(dim3(filters::CeilDiv(width, 64), filters::CeilDiv(height, 2048), 1),
                                                 block32, src, srcPitch, dst, dstPitch, width, height, p, 1024, table,
                                                 nullptr);
            break;
        case LUMO_LUT_12_16_BAYER:
            Launch<uint16_t, 12, Lookup::Direct>(dim3(filters::CeilDiv(width, 64), filters::CeilDiv(height, 2048), 1),
                                                 block32, src, srcPitch, dst, dstPitch, width, height, p, 4096, table,
                                                 nullptr);
            break;
        case LUMO_LUT_14_16_BAYER:
            Launch<uint16_t, 14, Lookup::Direct>(dim3(filters::CeilDiv(width, 64), filters::CeilDiv(height, 512), 1),
                                                 block32, src, srcPitch, dst, dstPitch, width, height, p, 16384, table,
                                                 nullptr);
            break;
        case LUMO_LUT_16_16_BAYER:
            Launch<uint16_t, 16, Lookup::Interpolated>(dim3(filters::CeilDiv(width, 64), filters::CeilDiv(height, 384),
                                                            1),
                                                       block32, src, srcPitch, dst, dstPitch, width, height, p, 16384,
                                                       table, nullptr);
            break;
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    LogCudaError("GPULutBayer");
    return 0;
}

int GPULutBayer(lumoSurfaceFormat_t, lumoBayerPattern_t pattern, lumoImageFilterType_t filterType, const void* src,
                unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                const cudaTextureObject_t* textures) {
    if (unsigned(pattern) < 1u || unsigned(pattern) > 4u) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    if (filterType != LUMO_LUT_16_16_FULL_RANGE_BAYER || textures == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    Launch<uint16_t, 16, Lookup::Texture>(dim3(filters::CeilDiv(width, 64), filters::CeilDiv(height, 384), 1),
                                          dim3(32, 32, 1), src, srcPitch, dst, dstPitch, width, height,
                                          unsigned(pattern), 65536, nullptr, textures);
    LogCudaError("GPULutBayer (texture)");
    return 0;
}

template <class SrcTrait, lumoImageFilterType_t Type>
ImageFilterLutBayer<SrcTrait, Type>::~ImageFilterLutBayer() {
    for (cudaTextureObject_t& t : texture) {
        if (t != 0) (void)cudaDestroyTextureObject(t);
        t = 0;
    }
}

template <class SrcTrait, lumoImageFilterType_t Type>
cudaResourceDesc ImageFilterLutBayer<SrcTrait, Type>::InitResourceDesc(void* devicePointer, unsigned count) {
    cudaResourceDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.resType = cudaResourceTypeLinear;
    desc.res.linear.devPtr = devicePointer;
    desc.res.linear.desc.x = 16;
    desc.res.linear.desc.f = cudaChannelFormatKindUnsigned;
    desc.res.linear.sizeInBytes = size_t(count) * 2;
    return desc;
}

template <class SrcTrait, lumoImageFilterType_t Type>
cudaTextureDesc ImageFilterLutBayer<SrcTrait, Type>::InitTextureDesc() {
    cudaTextureDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.addressMode[0] = cudaAddressModeClamp;
    desc.filterMode = cudaFilterModePoint;
    desc.readMode = cudaReadModeElementType;
    return desc;
}

template <class SrcTrait, lumoImageFilterType_t Type>
void ImageFilterLutBayer<SrcTrait, Type>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                                 void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, LUMO_I16, maxWidth, maxHeight, src, dst);
    tableMemory.Register(table, 3 * uint64_t(kEntries));
    tableMemory.Commit();
    LutTableReinit(staticParameters);
    if (type != LUMO_LUT_16_16_FULL_RANGE_BAYER) return;
    unsigned char* base = reinterpret_cast<unsigned char*>(table.GetBase());
    for (int k = 0; k < 3; ++k) {
        resourceDesc[k] = InitResourceDesc(base + size_t(k) * 2 * kEntries, kEntries);
        textureDesc[k] = InitTextureDesc();
    }
    for (int k = 0; k < 3; ++k) {
        if (cudaCreateTextureObject(&texture[k], &resourceDesc[k], &textureDesc[k], nullptr) != cudaSuccess) {
            texture[k] = 0;
            (void)cudaGetLastError();
            trace.WriteMessage("Texture init failed");
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
    }
}

template <class SrcTrait, lumoImageFilterType_t Type>
void ImageFilterLutBayer<SrcTrait, Type>::LutTableReinit(const void* record) {
    if (record == nullptr) return;
    initialized = true;
    trace.WriteMessage("\tLut reinit");
    CopyAsync(table, static_cast<const unsigned short*>(record), 3 * uint64_t(kEntries));
    // The pattern follows the last table entry.
    std::memcpy(&bayerPattern, static_cast<const unsigned char*>(record) + 3 * size_t(kEntries) * 2,
                sizeof(bayerPattern));
}

template <class SrcTrait, lumoImageFilterType_t Type>
void ImageFilterLutBayer<SrcTrait, Type>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    dstBuffer->SetImageSize(width, height);
    LutTableReinit(parameters);
    RequireInitialized("LUT is not initialized");
    if (filterType == LUMO_LUT_16_16_FULL_RANGE_BAYER) {
        GPULutBayer(SrcTrait::format, bayerPattern, filterType, srcBuffer->GetChannelR(), srcBuffer->pitch,
                    dstBuffer->GetChannelR(), dstBuffer->pitch, width, height, texture);
    } else {
        GPULutBayer(SrcTrait::format, bayerPattern, filterType, srcBuffer->GetChannelR(), srcBuffer->pitch,
                    dstBuffer->GetChannelR(), dstBuffer->pitch, width, height, table.GetBase());
    }
}

template class ImageFilterLutBayer<SurfaceTrait<LUMO_I8>, LUMO_LUT_8_16_BAYER>;
template class ImageFilterLutBayer<SurfaceTrait<LUMO_I10>, LUMO_LUT_10_16_BAYER>;
template class ImageFilterLutBayer<SurfaceTrait<LUMO_I12>, LUMO_LUT_12_16_BAYER>;
template class ImageFilterLutBayer<SurfaceTrait<LUMO_I14>, LUMO_LUT_14_16_BAYER>;
template class ImageFilterLutBayer<SurfaceTrait<LUMO_I16>, LUMO_LUT_16_16_BAYER>;
template class ImageFilterLutBayer<SurfaceTrait<LUMO_I16>, LUMO_LUT_16_16_FULL_RANGE_BAYER>;

IImageFilter* MakeLutBayerFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (type == LUMO_LUT_8_16_BAYER && format == LUMO_I8)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I8>, LUMO_LUT_8_16_BAYER>();
    if (type == LUMO_LUT_10_16_BAYER && format == LUMO_I10)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I10>, LUMO_LUT_10_16_BAYER>();
    if (type == LUMO_LUT_12_16_BAYER && format == LUMO_I12)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I12>, LUMO_LUT_12_16_BAYER>();
    if (type == LUMO_LUT_14_16_BAYER && format == LUMO_I14)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I14>, LUMO_LUT_14_16_BAYER>();
    if (type == LUMO_LUT_16_16_BAYER && format == LUMO_I16)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I16>, LUMO_LUT_16_16_BAYER>();
    if (type == LUMO_LUT_16_16_FULL_RANGE_BAYER && format == LUMO_I16)
        return new ImageFilterLutBayer<SurfaceTrait<LUMO_I16>, LUMO_LUT_16_16_FULL_RANGE_BAYER>();
    return nullptr;
}
