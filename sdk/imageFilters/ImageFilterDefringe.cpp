// ImageFilterDefringe.cpp - defringe filter, its launchers and kernels
#include "ImageFilterDefringe.h"

#include <cmath>

#include "FilterKernelCommon.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace filters {

// Full-range chroma of JFIF, raised by half the range and lowered again.
__host__ __device__ inline void DefringeChroma(float R, float G, float B, float half, float& cb, float& cr) {
    cb = ((-0.1687f * R - 0.3313f * G + 0.5f * B) + half) - half;
    cr = ((0.5f * R - 0.4187f * G - 0.0813f * B) + half) - half;
}

}  // namespace filters

namespace {

// One tile of 256 columns x 128 rows (16 groups of eight rows, so a mask word belongs to one
// tile): the quantities into the planes at (x + r, y + r), the tile's mask words, and the zero
// ring of r planes columns and rows next to the image edges the tile touches.
template <unsigned Bits>
struct DefringeStep1Kernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    int r;
    unsigned width, height;
    float* p0;
    float* p1;
    float* p2;
    unsigned planeWidth;
    uint32_t* mask;
    unsigned maskWords;
    float fi, hueRange, chromaThreshold;

    __host__ __device__ void Clear(unsigned row, unsigned c0, unsigned c1) const {
        const size_t o = size_t(row) * planeWidth;
        for (unsigned c = c0; c < c1; ++c) p0[o + c] = p1[o + c] = p2[o + c] = 0.0f;
    }

    __host__ __device__ void operator()(dim3 tile) const {
        constexpr float M = float(1u << Bits);
        constexpr float half = M * 0.5f;
        const unsigned ur = unsigned(r);
        const unsigned x0 = tile.x * kDefringeTileWidth, y0 = tile.y * kDefringeTileHeight;
        if (x0 >= width || y0 >= height) return;
        const unsigned x1 = x0 + kDefringeTileWidth < width ? x0 + kDefringeTileWidth : width;
        const unsigned y1 = y0 + kDefringeTileHeight < height ? y0 + kDefringeTileHeight : height;
        // Plane columns of this tile, with the side rings at the image's left and right edges.
        const unsigned c0 = x0 == 0 ? 0 : x0 + ur;
        const unsigned c1 = x1 == width ? width + 2 * ur : x1 + ur;
        if (y0 == 0)
            for (unsigned row = 0; row < ur; ++row) Clear(row, c0, c1);
        if (y1 == height)
            for (unsigned row = height + ur; row < height + 2 * ur; ++row) Clear(row, c0, c1);
        const float threshold = chromaThreshold * M;
        for (unsigned g = y0 / 8; g * 8 < y1; ++g) {
            uint32_t* words = mask + size_t(g) * maskWords;
            for (unsigned x = x0; x < x1; ++x) words[x] = 0;
        }
        for (unsigned y = y0; y < y1; ++y) {
            const unsigned row = y + ur;
            if (x0 == 0) Clear(row, 0, ur);
            if (x1 == width) Clear(row, width + ur, width + 2 * ur);
            const size_t o = size_t(row) * planeWidth + ur;
            uint32_t* words = mask + size_t(y / 8) * maskWords;
            const unsigned bit = 4 * (y % 8);
            const size_t s = size_t(srcPitch) * y;
            for (unsigned x = x0; x < x1; ++x) {
                float cb, cr;
                filters::DefringeChroma(float(srcR[s + x]), float(srcG[s + x]), float(srcB[s + x]), half, cb, cr);
                const float a = cb != 0.0f ? float(double(atanf(cr / cb)) * 57.29577951308232)
                                           : (cr > 0.0f ? 90.0f : -90.0f);
                const float w = (hueRange - fminf(fabsf(a - fi), hueRange)) / hueRange;
                const float ch = fabsf(cb) + fabsf(cr);
                if (w > 0.0f && ch >= threshold) words[x] |= 1u << bit;
                const float f = (2.0f - w) * (M - ch);
                p0[o + x] = (cb + half) * f;
                p1[o + x] = (cr + half) * f;
                p2[o + x] = f;
            }
        }
    }
};

// One tile: running sums of the window's rows per column, in double, slid down the tile; the
// window's column sums slid along each row that holds a fringe pixel.
template <unsigned Bits>
struct DefringeStep2Kernel {
    const uint16_t* srcR;
    const uint16_t* srcG;
    const uint16_t* srcB;
    unsigned srcPitch;  // samples
    uint16_t* dstR;
    uint16_t* dstG;
    uint16_t* dstB;
    unsigned dstPitch;  // samples
    unsigned width, height;
    const float* p0;
    const float* p1;
    const float* p2;
    unsigned planeWidth;
    const uint32_t* mask;
    unsigned maskWords;
    int r;

    __host__ __device__ void operator()(dim3 tile) const {
        constexpr unsigned kColumns = kDefringeTileWidth + kDefringeMaxWindow;
        constexpr float top = Bits == 12 ? 4095.0f : 65535.0f;
        constexpr float half = float(1u << Bits) * 0.5f;
        const unsigned x0 = tile.x * kDefringeTileWidth, y0 = tile.y * kDefringeTileHeight;
        if (x0 >= width || y0 >= height) return;
        const unsigned x1 = x0 + kDefringeTileWidth < width ? x0 + kDefringeTileWidth : width;
        const unsigned y1 = y0 + kDefringeTileHeight < height ? y0 + kDefringeTileHeight : height;
        const unsigned n = x1 - x0 + 2 * unsigned(r);  // plane columns x0 .. x1 - 1 + 2r
        double v[3][kColumns];
        const float* planes[3] = {p0, p1, p2};
        for (int k = 0; k < 3; ++k)
            for (unsigned c = 0; c < n; ++c) {
                double sum = 0.0;
                for (int j = 0; j <= 2 * r; ++j) sum += planes[k][size_t(y0 + unsigned(j)) * planeWidth + x0 + c];
                v[k][c] = sum;
            }
        for (unsigned y = y0; y < y1; ++y) {
            if (y > y0)
                for (int k = 0; k < 3; ++k) {
                    const float* add = planes[k] + size_t(y + 2 * unsigned(r)) * planeWidth + x0;
                    const float* sub = planes[k] + size_t(y - 1) * planeWidth + x0;
                    for (unsigned c = 0; c < n; ++c) v[k][c] += double(add[c]) - double(sub[c]);
                }
            const uint32_t* words = mask + size_t(y / 8) * maskWords;
            const unsigned bit = 4 * (y % 8);
            const size_t s = size_t(srcPitch) * y, d = size_t(dstPitch) * y;
            bool any = false;
            for (unsigned x = x0; x < x1; ++x) any |= ((words[x] >> bit) & 1u) != 0;
            if (!any) {
                for (unsigned x = x0; x < x1; ++x) {
                    dstR[d + x] = srcR[s + x];
                    dstG[d + x] = srcG[s + x];
                    dstB[d + x] = srcB[s + x];
                }
                continue;
            }
            double h[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c <= 2 * r; ++c) h[k] += v[k][c];
            for (unsigned x = x0; x < x1; ++x) {
                const unsigned c = x - x0;
                if (x > x0)
                    for (int k = 0; k < 3; ++k) h[k] += v[k][c + 2 * unsigned(r)] - v[k][c - 1];
                const float R = float(srcR[s + x]), G = float(srcG[s + x]), B = float(srcB[s + x]);
                if (((words[x] >> bit) & 1u) == 0) {
                    dstR[d + x] = srcR[s + x];
                    dstG[d + x] = srcG[s + x];
                    dstB[d + x] = srcB[s + x];
                    continue;
                }
                const float cb = float(h[0] / h[2]) - half;
                const float cr = float(h[1] / h[2]) - half;
                const float Y = 0.299f * R + 0.587f * G + 0.114f * B;
                dstR[d + x] = uint16_t(filters::RoundSaturate(Y + 1.402f * cr, top));
                dstG[d + x] = uint16_t(filters::RoundSaturate(Y - 0.3441f * cb - 0.7141f * cr, top));
                dstB[d + x] = uint16_t(filters::RoundSaturate(Y + 1.772f * cb, top));
            }
        }
    }
};

bool TwelveBits(lumoSurfaceFormat_t format) { return GetBitsPerChannelFromSurface(format) == 12; }

}  // namespace

int GPUDefringeStep1(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, int2 window, float* plane0, float* plane1, float* plane2, unsigned planeWidth,
                     unsigned char* mask, unsigned maskPitch, unsigned width, unsigned height, float fi,
                     float hueRange, float chromaThreshold) {
    if (plane0 == nullptr || plane1 == nullptr || plane2 == nullptr || mask == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const int r = window.x - 1;
    if (r < 0 || uint64_t(width) + 2 * unsigned(r) > planeWidth || maskPitch / 4 < width) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0)
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
    const dim3 grid(filters::CeilDiv(width, kDefringeTileWidth), filters::CeilDiv(height, kDefringeTileHeight), 1);
    auto in = [](const void* p) { return static_cast<const uint16_t*>(p); };
    uint32_t* m = reinterpret_cast<uint32_t*>(mask);
    if (grid.x != 0 && grid.y != 0) {
        if (TwelveBits(format))
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep1Kernel<12>{in(srcR), in(srcG), in(srcB), srcPitch / 2, r, width,
                                                                height, plane0, plane1, plane2, planeWidth, m,
                                                                maskPitch / 4, fi, hueRange, chromaThreshold});
        else
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep1Kernel<16>{in(srcR), in(srcG), in(srcB), srcPitch / 2, r, width,
                                                                height, plane0, plane1, plane2, planeWidth, m,
                                                                maskPitch / 4, fi, hueRange, chromaThreshold});
    }
    LogCudaError("Step 1");
    return 0;
}

int GPUDefringeStep2(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                     unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, const float* plane0,
                     const float* plane1, const float* plane2, unsigned planeWidth, const unsigned char* mask,
                     unsigned maskPitch, unsigned width, unsigned height, int r) {
    if (plane0 == nullptr || plane1 == nullptr || plane2 == nullptr || mask == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (r < 0 || unsigned(r) > (kDefringeMaxWindow - 1) / 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        for (const void* p : {srcR, srcG, srcB}) filters::CheckRowGeometry(p, srcPitch, uint64_t(width) * 2);
        for (const void* p : {static_cast<const void*>(dstR), static_cast<const void*>(dstG),
                              static_cast<const void*>(dstB)})
            filters::CheckRowGeometry(p, dstPitch, uint64_t(width) * 2);
    }
    const dim3 grid(filters::CeilDiv(width, kDefringeTileWidth), filters::CeilDiv(height, kDefringeTileHeight), 1);
    auto in = [](const void* p) { return static_cast<const uint16_t*>(p); };
    auto out = [](void* p) { return static_cast<uint16_t*>(p); };
    const uint32_t* m = reinterpret_cast<const uint32_t*>(mask);
    if (grid.x != 0 && grid.y != 0) {
        if (TwelveBits(format))
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep2Kernel<12>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height,
                                                                plane0, plane1, plane2, planeWidth, m, maskPitch / 4, r});
        else
            (void)cudacpu::launchBlocks(grid, dim3(256, 1, 1), GetDefaultStream(),
                                        DefringeStep2Kernel<16>{in(srcR), in(srcG), in(srcB), srcPitch / 2, out(dstR),
                                                                out(dstG), out(dstB), dstPitch / 2, width, height,
                                                                plane0, plane1, plane2, planeWidth, m, maskPitch / 4, r});
    }
    LogCudaError("Step 2");
    return 0;
}

template <class Trait>
unsigned ImageFilterDefringe<Trait>::GetWindowSize(unsigned windowSize) {
    const float h = floorf((float(windowSize) - 1.0f) * 0.5f);
    return h > 0.0f ? unsigned(h) : 0u;
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetMaskSize(uint2 size) {
    return make_uint2(4 * ((size.x + 3) / 4 * 4), (size.y + 7) / 8);
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetTiles(uint2 size) {
    return make_uint2(filters::CeilDiv(size.x, kDefringeTileWidth), filters::CeilDiv(size.y, kDefringeTileHeight));
}

template <class Trait>
float ImageFilterDefringe<Trait>::UpdateFi_tint(lumoSurfaceFormat_t format, float value, float3 tint) {
    if (value >= -180.0f && value <= 180.0f) return value;
    const float half = TwelveBits(format) ? 2048.0f : 32768.0f;
    float cb, cr;
    filters::DefringeChroma(tint.x, tint.y, tint.z, half, cb, cr);
    const float degrees = atanf(cr / cb) * 180.0f;
    return float(double(degrees) / 3.141592653589793);
}

template <class Trait>
void ImageFilterDefringe<Trait>::Reinit(lumoSurfaceFormat_t format, const void* parameters) {
    if (parameters == nullptr) return;
    const lumoDefringe_t* record = static_cast<const lumoDefringe_t*>(parameters);
    trace.WriteMessage("\tDefringe parameters reinit");
    if (record->windowSize > kDefringeMaxWindow) LUMO_THROW(LUMO_INVALID_VALUE);
    r = GetWindowSize(record->windowSize);
    fi = UpdateFi_tint(format, record->fi,
                       make_float3(float(record->tint[0]), float(record->tint[1]), float(record->tint[2])));
    hueRange = record->hueRange;
    chromaThreshold = record->chromaThreshold;
}

template <class Trait>
void ImageFilterDefringe<Trait>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                        void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (staticParameters == nullptr) {
        trace.WriteMessage("Static Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    Reinit(srcFormat, staticParameters);
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
}

template <class Trait>
void ImageFilterDefringe<Trait>::BeforeAllocation() {
    if (filterType != LUMO_DEFRINGE) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
    rMax = r;
    planeWidth = srcBuffer->maxWidth + 2 * rMax + 1;
    planeHeight = srcBuffer->maxHeight + 2 * rMax + 1;
    for (DeviceMem<float>& p : plane) Register(p, uint64_t(planeWidth) * planeHeight);
    const uint2 m = GetMaskSize(make_uint2(srcBuffer->maxWidth, srcBuffer->maxHeight));
    Register(mask, uint64_t(m.x) * m.y);
}

template <class Trait>
void ImageFilterDefringe<Trait>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    Reinit(srcBuffer->surfaceFmt, parameters);
    if (r > rMax) {
        trace.WriteMessage("Window sizez greater than max");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    const uint2 m = GetMaskSize(make_uint2(width, height));
    float* p0 = plane[0].GetBase();
    float* p1 = plane[1].GetBase();
    float* p2 = plane[2].GetBase();
    unsigned char* maskBase = mask.GetBase();
    GPUDefringeStep1(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                     srcBuffer->GetChannelB(), srcBuffer->pitch, make_int2(int(r) + 1, int(r) + 1), p0, p1, p2,
                     planeWidth, maskBase, m.x, width, height, fi, hueRange, chromaThreshold);
    GPUDefringeStep2(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                     srcBuffer->GetChannelB(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                     dstBuffer->GetChannelB(), dstBuffer->pitch, p0, p1, p2, planeWidth, maskBase, m.x, width, height,
                     int(r));
}

template class ImageFilterDefringe<SurfaceTrait<LUMO_RGB12_PLANAR>>;
template class ImageFilterDefringe<SurfaceTrait<LUMO_RGB16_PLANAR>>;

IImageFilter* MakeDefringeFilter(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_RGB12_PLANAR: return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR: return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default: return nullptr;
    }
}
