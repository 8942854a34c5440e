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

// The middle sample between the new extremes in its old proportion, truncated toward zero; in
// signed arithmetic, so a falling curve places it between the two new values too.
__host__ __device__ inline uint32_t Middle(int32_t hi2, int32_t lo2, uint32_t hi, uint32_t mid, uint32_t lo) {
    return uint32_t(int64_t(lo2) + (int64_t(hi2 - lo2) * int64_t(mid - lo)) / int64_t(hi - lo));
}

__host__ __device__ inline void TonePixel(const uint16_t* t, uint32_t& r, uint32_t& g, uint32_t& b) {
    if (r >= g) {
        if (g > b) {
            const int32_t hi = Curve(t, r), lo = Curve(t, b);
            g = Middle(hi, lo, r, g, b);
            r = uint32_t(hi);
            b = uint32_t(lo);
        } else if (b > r) {
            const int32_t hi = Curve(t, b), lo = Curve(t, g);
            r = Middle(hi, lo, b, r, g);
            b = uint32_t(hi);
            g = uint32_t(lo);
        } else if (b > g) {
            const int32_t hi = Curve(t, r), lo = Curve(t, g);
            b = Middle(hi, lo, r, b, g);
            r = uint32_t(hi);
            g = uint32_t(lo);
        } else {
            r = uint32_t(Curve(t, r));
            g = uint32_t(Curve(t, g));
            b = g;
        }
    } else if (r >= b) {
        const int32_t hi = Curve(t, g), lo = Curve(t, b);
        r = Middle(hi, lo, g, r, b);
        g = uint32_t(hi);
        b = uint32_t(lo);
    } else if (b > g) {
        const int32_t hi = Curve(t, b), lo = Curve(t, r);
        g = Middle(hi, lo, b, g, r);
        b = uint32_t(hi);
        r = uint32_t(lo);
    } else {
        const int32_t hi = Curve(t, g), lo = Curve(t, r);
        b = Middle(hi, lo, g, b, r);
        g = uint32_t(hi);
        r = uint32_t(lo);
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
        for (unsigned x = 0; x < width; ++x) {
            uint32_t r = srcR[so + x], g = srcG[so + x], b = srcB[so + x];
            filters::TonePixel(table, r, g, b);
            dstR[dO + x] = uint16_t(r);
            dstG[dO + x] = uint16_t(g);
            dstB[dO + x] = uint16_t(b);
        }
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
