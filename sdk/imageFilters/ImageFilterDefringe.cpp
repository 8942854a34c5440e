// ImageFilterDefringe.cpp - the defringe filter: its settings, memory plan and choice between
// the CPU pass (DefringeFused.cpp) and the two staged kernels (DefringeStaged.cpp)
#include "ImageFilterDefringe.h"

#include <cmath>

#include "DefringePixel.h"
#include "FilterKernelCommon.h"
#include "FilterPasses.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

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
uint2 ImageFilterDefringe<Trait>::GetWeightEdgeSize(uint2 size) {
    const uint2 tiles = GetTiles(size);
    return make_uint2(kDefringeTileWidth + kDefringeTileHeight, (tiles.x + 2) * (tiles.y + 2));
}

template <class Trait>
uint2 ImageFilterDefringe<Trait>::GetTiles(uint2 size) {
    return make_uint2(filters::CeilDiv(size.x, kDefringeTileWidth), filters::CeilDiv(size.y, kDefringeTileHeight));
}

template <class Trait>
float ImageFilterDefringe<Trait>::UpdateFi_tint(lumoSurfaceFormat_t format, float value, float3 tint) {
    if (value >= -180.0f && value <= 180.0f) return value;
    const float half = DefringeTwelveBits(format) ? 2048.0f : 32768.0f;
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
    // A tile's column and row sums for each quantity, over the tile grid padded by one tile on every side. The
    // zero-padded planes above give every window sum without them, but they stay part of the component's memory,
    // so that its size is the same wherever it runs.
    const uint2 e = GetWeightEdgeSize(make_uint2(srcBuffer->maxWidth, srcBuffer->maxHeight));
    for (DeviceMem<float>& b : border) Register(b, uint64_t(e.x) * e.y);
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
    if (filters::UseFusedPasses() && cudacpu::hostPasses()) {
        GPUDefringeFused(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                         srcBuffer->GetChannelB(), srcBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(),
                         dstBuffer->GetChannelB(), dstBuffer->pitch, width, height, int(r), fi, hueRange,
                         chromaThreshold);
        return;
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
        case LUMO_RGB12_PLANAR:
            return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB12_PLANAR>>();
        case LUMO_RGB16_PLANAR:
            return new ImageFilterDefringe<SurfaceTrait<LUMO_RGB16_PLANAR>>();
        default:
            return nullptr;
    }
}
