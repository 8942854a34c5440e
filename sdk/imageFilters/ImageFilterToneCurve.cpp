// ImageFilterToneCurve.cpp - tone-curve filter, its launcher and kernel
#include "ImageFilterToneCurve.h"

#include "FilterKernelCommon.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// Entry v >> 6 blended with the next by the low 6 bits, rounded; the last entry is its own
// upper neighbour.
__host__ __device__ inline int32_t Curve(const uint16_t* t, uint32_t v) {
    const uint32_t i = v >> 6;
    const uint32_t j = i + 1 < 1023u ? i + 1 : 1023u;
    const float f = float(v & 63u) / 64.0f;
    return int32_t(uint16_t(uint32_t(float(t[i]) * (1.0f - f) + float(t[j]) * f + 0.5f)));
}

// The pixel's largest and smallest samples go through the curve; every sample c is then placed
// at lo' + (hi' - lo') (c - lo) / (hi - lo), truncated toward zero, which gives hi' and lo' for
// the extremes themselves and the middle sample in its old proportion (between the new values
// also for a falling curve). The quotient is taken in double: numerator and divisor are exact
// there and no quotient of such integers lies close enough to an integer to round across it.
// A pixel of three equal samples takes the curve of its value.
__host__ __device__ inline void TonePixel(const uint16_t* t, uint32_t& r, uint32_t& g, uint32_t& b) {
    const uint32_t hi = r > g ? (r > b ? r : b) : (g > b ? g : b);
    const uint32_t lo = r < g ? (r < b ? r : b) : (g < b ? g : b);
    const int32_t hi2 = Curve(t, hi), lo2 = Curve(t, lo);
    if (hi == lo) {
        r = g = b = uint32_t(hi2);
        return;
    }
    const double span = double(hi2 - lo2);
    const double range = double(int32_t(hi - lo));
    auto place = [&](uint32_t c) {
        return uint32_t(lo2 + int32_t((span * double(int32_t(c - lo))) / range));
    };
    r = place(r);
    g = place(g);
    b = place(b);
}

LUMO_ROW_SIMD inline void ToneRow(const uint16_t* LUMO_RESTRICT sr, const uint16_t* LUMO_RESTRICT sg,
                                  const uint16_t* LUMO_RESTRICT sb, uint16_t* LUMO_RESTRICT dr,
                                  uint16_t* LUMO_RESTRICT dg, uint16_t* LUMO_RESTRICT db, unsigned width,
                                  const uint16_t* LUMO_RESTRICT table) {
    for (unsigned x = 0; x < width; ++x) {
        uint32_t r = sr[x], g = sg[x], b = sb[x];
        TonePixel(table, r, g, b);
        dr[x] = uint16_t(r);
        dg[x] = uint16_t(g);
        db[x] = uint16_t(b);
    }
}

}  // namespace filters

namespace {

struct ToneCurveColorKernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;  // samples
    unsigned width;
    unsigned height;
    const uint16_t* table;

    __host__ __device__ void operator()(unsigned y) const {
        const size_t so = size_t(srcPitch) * y, dO = size_t(dstPitch) * y;
        filters::ToneRow(srcR + so, srcG + so, srcB + so, dstR + dO, dstG + dO, dstB + dO, width, table);
    }
};

}  // namespace

int GPUToneCurve(lumoSurfaceFormat_t format, unsigned short* srcR, unsigned short* srcG, unsigned short* srcB,
                 unsigned srcPitch, unsigned short* dstR, unsigned short* dstG, unsigned short* dstB,
                 unsigned dstPitch, unsigned width, unsigned height, const unsigned short* table) {
    if (table == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned words = filters::CeilDiv(width, 2);
    const dim3 grid(filters::CeilDiv(words, 32), filters::CeilDiv(height, 32), 1);
    if (format != LUMO_RGB16_PLANAR) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
        for (const void* p : {dstR, dstG, dstB}) filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
    }
    filters::LaunchRows(grid, dim3(32, 8, 1), height,
                        ToneCurveColorKernel{srcR, srcG, srcB, srcPitch / 2, dstR, dstG, dstB, dstPitch / 2, width,
                                             height, table});
    LogCudaError("GPUToneCurve");
    return 0;
}

void ImageFilterToneCurve::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters,
                                  unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                  lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, LUMO_RGB16_PLANAR, maxWidth, maxHeight, src, dst);
    ToneCurveTableReinit(staticParameters);
}

void ImageFilterToneCurve::BeforeAllocation() {
    ImageFilterBase::BeforeAllocation();
    Register(table, 1024);
}

void ImageFilterToneCurve::ToneCurveTableReinit(void* t) {
    if (t == nullptr) return;
    initialized = true;
    trace.WriteMessage("Tone curve reinit");
    CopyAsync(table, static_cast<const unsigned short*>(t));
}

void ImageFilterToneCurve::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    ToneCurveTableReinit(parameters);
    RequireInitialized("Tone Curve filter is not initialized");
    auto plane = [](void* p) { return static_cast<unsigned short*>(p); };
    GPUToneCurve(LUMO_RGB16_PLANAR, plane(srcBuffer->GetChannelR()), plane(srcBuffer->GetChannelG()),
                 plane(srcBuffer->GetChannelB()), srcBuffer->pitch, plane(dstBuffer->GetChannelR()),
                 plane(dstBuffer->GetChannelG()), plane(dstBuffer->GetChannelB()), dstBuffer->pitch, width, height,
                 table.GetBase());
}

IImageFilter* MakeToneCurveFilter(lumoSurfaceFormat_t format) {
    return format == LUMO_RGB16_PLANAR ? new ImageFilterToneCurve() : nullptr;
}
