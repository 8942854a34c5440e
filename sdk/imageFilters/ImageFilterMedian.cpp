// ImageFilterMedian.cpp - median filter, its launcher and kernel
#include "ImageFilterMedian.h"

#include "FilterKernelCommon.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

template <class T>
__host__ __device__ inline void Sort2(T& a, T& b) {
    const T lo = a < b ? a : b;
    b = a < b ? b : a;
    a = lo;
}

// Median of nine: each column sorted, then the median of (largest low, middle median, smallest
// high).
template <class T>
__host__ __device__ inline T Median9(T a0, T a1, T a2, T b0, T b1, T b2, T c0, T c1, T c2) {
    Sort2(a0, a1); Sort2(a1, a2); Sort2(a0, a1);
    Sort2(b0, b1); Sort2(b1, b2); Sort2(b0, b1);
    Sort2(c0, c1); Sort2(c1, c2); Sort2(c0, c1);
    T lo = a0 > b0 ? a0 : b0;
    lo = lo > c0 ? lo : c0;
    T hi = a2 < b2 ? a2 : b2;
    hi = hi < c2 ? hi : c2;
    T m0 = a1, m1 = b1, m2 = c1;
    Sort2(m0, m1); Sort2(m1, m2); Sort2(m0, m1);
    T x = lo, y = m1, z = hi;
    Sort2(x, y); Sort2(y, z); Sort2(x, y);
    return y;
}

LUMO_ROW_SIMD inline void MedianRow(const uint16_t* LUMO_RESTRICT a, const uint16_t* LUMO_RESTRICT c,
                                    const uint16_t* LUMO_RESTRICT b, uint16_t* LUMO_RESTRICT d, unsigned width) {
    auto at = [&](const uint16_t* row, int x) { return row[x < 0 ? 0 : (x >= int(width) ? int(width) - 1 : x)]; };
    if (width == 0) return;
    for (int x : {0, int(width) - 1})
        d[x] = uint16_t(Median9<uint16_t>(at(a, x - 1), at(c, x - 1), at(b, x - 1), at(a, x), at(c, x), at(b, x), at(a, x + 1),
                                at(c, x + 1), at(b, x + 1)));
    for (unsigned x = 1; x + 1 < width; ++x)
        d[x] = Median9<uint16_t>(a[x - 1], c[x - 1], b[x - 1], a[x], c[x], b[x], a[x + 1], c[x + 1], b[x + 1]);
}

}  // namespace filters

namespace {

struct MedianFilter16 {
    const uint16_t* src;
    uint16_t* dst;
    unsigned pitch;  // samples
    unsigned width;
    unsigned height;

    __host__ __device__ void operator()(unsigned y) const {
        const unsigned ya = y == 0 ? 0 : y - 1;
        const unsigned yb = y + 1 < height ? y + 1 : height - 1;
        filters::MedianRow(src + size_t(pitch) * ya, src + size_t(pitch) * y, src + size_t(pitch) * yb,
                           dst + size_t(pitch) * y, width);
    }
};

void LaunchPlane(const void* src, void* dst, unsigned pitch, unsigned width, unsigned height) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, pitch, uint64_t(width) * 2);
        filters::CheckRowGeometry(dst, pitch, uint64_t(width) * 2);
    }
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
    filters::LaunchRows(grid, dim3(32, 8, 1), height,
                        MedianFilter16{static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), pitch / 2,
                                       width, height});
}

}  // namespace

int GPUMedian16(const void* srcR, const void* srcG, const void* srcB, void* dstR, void* dstG, void* dstB,
                unsigned pitch, unsigned width, unsigned height) {
    LaunchPlane(srcR, dstR, pitch, width, height);
    if (srcG != nullptr && dstG != nullptr && srcB != nullptr && dstB != nullptr) {
        LaunchPlane(srcG, dstG, pitch, width, height);
        LaunchPlane(srcB, dstB, pitch, width, height);
    }
    LogCudaError("GPUMedian16");
    return 0;
}

template <class Trait>
void ImageFilterMedian<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void*,
                                      unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                      lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
}

template <class Trait>
void ImageFilterMedian<Trait>::BeforeAllocation() {
    if (filterType != LUMO_MEDIAN_FILTER) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

template <class Trait>
void ImageFilterMedian<Trait>::Transform(void*, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    const bool planar = Trait::planar;
    GPUMedian16(srcBuffer->GetChannelR(), planar ? srcBuffer->GetChannelG() : nullptr,
                planar ? srcBuffer->GetChannelB() : nullptr, dstBuffer->GetChannelR(),
                planar ? dstBuffer->GetChannelG() : nullptr, planar ? dstBuffer->GetChannelB() : nullptr,
                srcBuffer->pitch, width, height);
}

template class ImageFilterMedian<SurfaceTrait<LUMO_I12>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_I16>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_RGB12_PLANAR>>;
template class ImageFilterMedian<SurfaceTrait<LUMO_RGB16_PLANAR>>;

IImageFilter* MakeMedianFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I12: return new ImageFilterMedian<SurfaceTrait<LUMO_I12>>();
        case LUMO_I16: return new ImageFilterMedian<SurfaceTrait<LUMO_I16>>();
        case LUMO_RGB12_PLANAR: return new ImageFilterMedian<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR: return new ImageFilterMedian<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default: return nullptr;
    }
}
