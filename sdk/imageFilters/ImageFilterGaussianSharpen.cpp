// ImageFilterGaussianSharpen.cpp - Gaussian sharpen and blur, their launchers and kernels
#include "ImageFilterGaussianSharpen.h"

#include <cmath>

#include "FilterKernelCommon.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

namespace {

// centre x sample + edge x (its four direct neighbours) + corner x (its four diagonal ones), the
// coordinates clamped at the image edges; `Channels` interleaved channels of type T.
template <class T, unsigned Channels, unsigned Max>
struct SharpenRowKernel {
    const uint32_t* src;
    unsigned srcPitch;  // words
    uint32_t* dst;
    unsigned dstPitch;  // words
    unsigned width;
    unsigned height;
    float centre, edge, corner;

    __host__ __device__ void operator()(unsigned y) const {
        const unsigned ya = y == 0 ? 0 : y - 1;
        const unsigned yb = y + 1 < height ? y + 1 : height - 1;
        const T* a = reinterpret_cast<const T*>(src + size_t(srcPitch) * ya);
        const T* c = reinterpret_cast<const T*>(src + size_t(srcPitch) * y);
        const T* b = reinterpret_cast<const T*>(src + size_t(srcPitch) * yb);
        T* d = reinterpret_cast<T*>(dst + size_t(dstPitch) * y);
        for (unsigned x = 0; x < width; ++x) {
            const unsigned xl = (x == 0 ? 0 : x - 1) * Channels;
            const unsigned xr = (x + 1 < width ? x + 1 : width - 1) * Channels;
            const unsigned xc = x * Channels;
            for (unsigned k = 0; k < Channels; ++k) {
                const int direct = int(a[xc + k]) + int(c[xl + k]) + int(c[xr + k]) + int(b[xc + k]);
                const int diagonal = int(a[xl + k]) + int(a[xr + k]) + int(b[xl + k]) + int(b[xr + k]);
                const float v = centre * float(int(c[xc + k])) + edge * float(direct) + corner * float(diagonal);
                d[xc + k] = T(filters::RoundSaturate(v, float(Max)));
            }
        }
    }
};

template <class T, unsigned Channels, unsigned Max>
void LaunchSharpen(dim3 grid, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                   unsigned height, float3 c) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (width != 0 && height != 0) {
        filters::CheckRowGeometry(src, srcPitch, uint64_t(width) * Channels * sizeof(T));
        filters::CheckRowGeometry(dst, dstPitch, uint64_t(width) * Channels * sizeof(T));
    }
    filters::LaunchRows(grid, dim3(32, 4, 1), height,
                        SharpenRowKernel<T, Channels, Max>{static_cast<const uint32_t*>(src), srcPitch / 4,
                                                           static_cast<uint32_t*>(dst), dstPitch / 4, width, height,
                                                           c.x, c.y, c.z});
}

}  // namespace

bool IsGaussianSourceFormat(lumoSurfaceFormat_t format) {
    switch (format) {
        case LUMO_I8:
        case LUMO_I12:
        case LUMO_I16:
        case LUMO_RGB8:
        case LUMO_BGR8:
        case LUMO_CRCBY:
        case LUMO_YCBCR:
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR: return true;
        default: return false;
    }
}

int GPUSharpenImage8(lumoSurfaceFormat_t format, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                     unsigned width, unsigned height, unsigned multiprocessorCount, float3 c) {
    const unsigned gx = filters::CeilDiv(width, 128);
    if (GetNumberOfChannelsFromSurface(format) == 1) {
        LaunchSharpen<uint8_t, 1, 255>(dim3(gx, filters::CeilDiv(height, 64), 1), src, srcPitch, dst, dstPitch,
                                       width, height, c);
    } else {
        const unsigned mp = multiprocessorCount == 0 ? 1u : multiprocessorCount;
        const unsigned work = gx * filters::CeilDiv(height, 16) / (9 * mp);
        const unsigned rows = work > 32 ? 64 : work <= 16 ? 16 : 32;
        LaunchSharpen<uint8_t, 3, 255>(dim3(gx, filters::CeilDiv(height, rows), 1), src, srcPitch, dst, dstPitch,
                                       width, height, c);
    }
    LogCudaError("GPUSharpenImage8");
    return 0;
}

int GPUSharpenImage16(lumoSurfaceFormat_t format, const void* srcR, const void* srcG, const void* srcB,
                      unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
                      unsigned height, unsigned, float3 c) {
    const dim3 grid(filters::CeilDiv(width, 64), filters::CeilDiv(height, 64), 1);
    switch (format) {
        case LUMO_I12: LaunchSharpen<uint16_t, 1, 4095>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c); break;
        case LUMO_I16: LaunchSharpen<uint16_t, 1, 65535>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c); break;
        case LUMO_RGB12_PLANAR:
            LaunchSharpen<uint16_t, 1, 4095>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
            LaunchSharpen<uint16_t, 1, 4095>(grid, srcG, srcPitch, dstG, dstPitch, width, height, c);
            LaunchSharpen<uint16_t, 1, 4095>(grid, srcB, srcPitch, dstB, dstPitch, width, height, c);
            break;
        case LUMO_RGB16_PLANAR:
            LaunchSharpen<uint16_t, 1, 65535>(grid, srcR, srcPitch, dstR, dstPitch, width, height, c);
            LaunchSharpen<uint16_t, 1, 65535>(grid, srcG, srcPitch, dstG, dstPitch, width, height, c);
            LaunchSharpen<uint16_t, 1, 65535>(grid, srcB, srcPitch, dstB, dstPitch, width, height, c);
            break;
        default: break;
    }
    LogCudaError("GPUSharpenImage16");
    return 0;
}

int ImageFilterGaussianSharpen::GetOptimalKernelWidth1D(double radius, double) const {
    return radius > 0.0 ? 2 * int(std::ceil(radius)) + 1 : 1;
}

void ImageFilterGaussianSharpen::FilterCoeffsGenerator(double, double sigma) {
    float g[3][3];
    float sum = 0.0f;
    const float denominator = float(6.283185307179586 * sigma * sigma);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const float squares = float(dx * dx + dy * dy);
            const float e = float(std::exp(-double(squares) / (2.0 * sigma * sigma)));
            g[dy + 1][dx + 1] = e / denominator;
            sum += g[dy + 1][dx + 1];
        }
    if (sharpen) {
        const float c = g[1][1];
        g[1][1] = -2.0f * sum;
        sum = (sum - c) + (-2.0f * sum);
    }
    const float factor = std::fabs(sum) <= 1e-12f ? 1.0f : 1.0f / sum;
    for (auto& row : g)
        for (float& v : row) v *= factor;
    centre = g[1][1];
    edge = g[0][1];
    corner = g[0][0];
}

void ImageFilterGaussianSharpen::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void*,
                                        unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                                        lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, maxWidth, maxHeight, src, dst);
    int device = 0;
    cudaDeviceProp properties;
    if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&properties, device) != cudaSuccess) {
        (void)cudaGetLastError();
        LUMO_THROW(LUMO_INVALID_DEVICE);
    }
    multiprocessorCount = unsigned(properties.multiProcessorCount);
}

void ImageFilterGaussianSharpen::BeforeAllocation() {
    if (filterType != LUMO_GAUSSIAN_SHARPEN && filterType != LUMO_GAUSSIAN_BLUR) LUMO_THROW(LUMO_INVALID_VALUE);
    ImageFilterBase::BeforeAllocation();
}

void ImageFilterGaussianSharpen::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    FollowSourceSize();
    if (parameters == nullptr) {
        trace.WriteMessage("Dynamic Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    const lumoGaussianFilter_t* record = static_cast<const lumoGaussianFilter_t*>(parameters);
    trace.Write(record);
    // A Gaussian needs a positive, finite width.
    if (!(record->sigma > 0.0) || !std::isfinite(record->sigma)) LUMO_THROW(LUMO_INVALID_VALUE);
    FilterCoeffsGenerator(1.0, record->sigma);
    const float3 c = make_float3(centre, edge, corner);
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    if (GetBytesPerChannelFromSurface(format) == 1) {
        GPUSharpenImage8(format, srcBuffer->GetChannelR(), srcBuffer->pitch, dstBuffer->GetChannelR(),
                         dstBuffer->pitch, width, height, multiprocessorCount, c);
    } else {
        const bool planar = IsPlanarSurface(format);
        GPUSharpenImage16(format, srcBuffer->GetChannelR(), planar ? srcBuffer->GetChannelG() : nullptr,
                          planar ? srcBuffer->GetChannelB() : nullptr, srcBuffer->pitch, dstBuffer->GetChannelR(),
                          planar ? dstBuffer->GetChannelG() : nullptr, planar ? dstBuffer->GetChannelB() : nullptr,
                          dstBuffer->pitch, width, height, multiprocessorCount, c);
    }
}

IImageFilter* MakeGaussianFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (!IsGaussianSourceFormat(format)) return nullptr;
    return new ImageFilterGaussianSharpen(type == LUMO_GAUSSIAN_SHARPEN);
}
