// ImageFilterFfc.cpp - flat-field filter, its launcher and kernel
#include "ImageFilterFfc.h"

#include "FilterKernelCommon.h"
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
        for (unsigned x0 = 0; x0 < width; x0 += kChunk) {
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
