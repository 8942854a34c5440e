// ImageFilterLut.cpp - the one-dimensional table filters and the table of their instances
#include "ImageFilterLut.h"

#include <cstring>

#include "LutLaunchers.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"

template <class SrcTrait, class LutTraitT>
ImageFilterLut<SrcTrait, LutTraitT>::~ImageFilterLut() {
    // A texture that cannot be destroyed is not reported: the filter goes all the same.
    for (cudaTextureObject_t& t : texture) {
        if (t != 0) (void)cudaDestroyTextureObject(t);
        t = 0;
    }
}

template <class SrcTrait, class LutTraitT>
cudaResourceDesc ImageFilterLut<SrcTrait, LutTraitT>::InitResourceDesc(void* table, unsigned entries) {
    cudaResourceDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.resType = cudaResourceTypeLinear;
    desc.res.linear.devPtr = table;
    desc.res.linear.desc.x = 16;
    desc.res.linear.desc.y = 0;
    desc.res.linear.desc.z = 0;
    desc.res.linear.desc.w = 0;
    desc.res.linear.desc.f = cudaChannelFormatKindUnsigned;
    desc.res.linear.sizeInBytes = size_t(entries) * 2;
    return desc;
}

template <class SrcTrait, class LutTraitT>
cudaTextureDesc ImageFilterLut<SrcTrait, LutTraitT>::InitTextureDesc() {
    cudaTextureDesc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.addressMode[0] = cudaAddressModeClamp;
    return desc;
}

template <class SrcTrait, class LutTraitT>
void ImageFilterLut<SrcTrait, LutTraitT>::MakeTexture(int channel, size_t byteOffset) {
    unsigned char* base = reinterpret_cast<unsigned char*>(lutTable.GetBase());
    resourceDesc[channel] = InitResourceDesc(base + byteOffset, 65536);
    textureDesc[channel] = InitTextureDesc();
    if (cudaCreateTextureObject(&texture[channel], &resourceDesc[channel], &textureDesc[channel], nullptr) !=
        cudaSuccess) {
        texture[channel] = 0;
        (void)cudaGetLastError();
        trace.WriteMessage("Texture init failed");
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
}

template <class SrcTrait, class LutTraitT>
void ImageFilterLut<SrcTrait, LutTraitT>::Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type,
                                                 void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    ImageFilterBase::Create(srcFormat, type, LutDestinationFormat(LutTraitT::type, SrcTrait::format), maxWidth,
                            maxHeight, src, dst);
    lutMemory.Register(lutTable, 1);
    lutMemory.Commit();
    LutTableReinit(staticParameters);
    if (type != LUMO_LUT_16_16_FULL_RANGE && type != LUMO_LUT_16_16_FULL_RANGE_COLOR) return;
    MakeTexture(0, 0);
    texture[1] = 0;
    texture[2] = 0;
    if (type == LUMO_LUT_16_16_FULL_RANGE_COLOR) {
        MakeTexture(1, 131072);
        MakeTexture(2, 262144);
    }
}

template <class SrcTrait, class LutTraitT>
void ImageFilterLut<SrcTrait, LutTraitT>::LutTableReinit(void* record) {
    if (record == nullptr) return;
    initialized = true;
    trace.WriteMessage("\tLut reinit");
    const Record* r = static_cast<const Record*>(record);
    trace.Write(r);
    CopyAsync(lutTable, r);
}

template <class SrcTrait, class LutTraitT>
void ImageFilterLut<SrcTrait, LutTraitT>::Transform(void* parameters, unsigned width, unsigned height) {
    CheckTransformSize(width, height);
    dstBuffer->SetImageSize(width, height);
    LutTableReinit(parameters);
    RequireInitialized("LUT is not initialized");

    const lumoSurfaceFormat_t format = SrcTrait::format;
    const unsigned char* table = reinterpret_cast<const unsigned char*>(lutTable.GetBase());
    const size_t tableBytes = LutTraitT::tableBytes;
    const unsigned char* tableG = LutTraitT::tables == 3 ? table + tableBytes : nullptr;
    const unsigned char* tableB = LutTraitT::tables == 3 ? table + 2 * tableBytes : nullptr;
    const unsigned srcPitch = srcBuffer->pitch;
    const unsigned dstPitch = dstBuffer->pitch;

    if (filterType == LUMO_LUT_16_16_FULL_RANGE || filterType == LUMO_LUT_16_16_FULL_RANGE_COLOR) {
        GPULut16(format, filterType, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB(),
                 srcPitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(), dstBuffer->GetChannelB(), dstPitch,
                 width, height, texture);
        return;
    }
    switch (LutTraitT::launcher) {
        case LutLauncher::Lut8:
            GPULut(format, filterType, srcBuffer->GetChannelR(), srcPitch, dstBuffer->GetChannelR(),
                   dstBuffer->GetChannelG(), dstBuffer->GetChannelB(), dstPitch, width, height, table);
            break;
        case LutLauncher::Lut16:
            GPULut16(format, filterType, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB(),
                     srcPitch, dstBuffer->GetChannelR(), dstBuffer->GetChannelG(), dstBuffer->GetChannelB(), dstPitch,
                     width, height, reinterpret_cast<const unsigned short*>(table),
                     reinterpret_cast<const unsigned short*>(tableG), reinterpret_cast<const unsigned short*>(tableB));
            break;
        case LutLauncher::LutTo8:
            GPULutTo8(format, filterType, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB(),
                      srcPitch, dstBuffer->GetChannelR(), dstPitch, width, height, table, tableG, tableB);
            break;
        case LutLauncher::Texture:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
}

// ---- the instances: every pair of table type and source format the factory builds ----

#define LUMO_LUT_INSTANCES(X)                       \
    X(LUMO_LUT_8_8, LUMO_I8)                        \
    X(LUMO_LUT_8_8, LUMO_RGB8)                      \
    X(LUMO_LUT_8_8_COLOR, LUMO_RGB8)                \
    X(LUMO_LUT_8_12, LUMO_I8)                       \
    X(LUMO_LUT_8_12, LUMO_RGB8)                     \
    X(LUMO_LUT_8_12_COLOR, LUMO_RGB8)               \
    X(LUMO_LUT_8_16, LUMO_I8)                       \
    X(LUMO_LUT_8_16, LUMO_RGB8)                     \
    X(LUMO_LUT_8_16_COLOR, LUMO_RGB8)               \
    X(LUMO_LUT_10_16, LUMO_I10)                     \
    X(LUMO_LUT_12_8, LUMO_I12)                      \
    X(LUMO_LUT_12_8, LUMO_RGB12_PLANAR)             \
    X(LUMO_LUT_12_8_COLOR, LUMO_RGB12_PLANAR)       \
    X(LUMO_LUT_12_12, LUMO_I12)                     \
    X(LUMO_LUT_12_12, LUMO_RGB12_PLANAR)            \
    X(LUMO_LUT_12_12_COLOR, LUMO_RGB12_PLANAR)      \
    X(LUMO_LUT_12_16, LUMO_I12)                     \
    X(LUMO_LUT_12_16, LUMO_RGB12_PLANAR)            \
    X(LUMO_LUT_12_16_COLOR, LUMO_RGB12_PLANAR)      \
    X(LUMO_LUT_14_16, LUMO_I14)                     \
    X(LUMO_LUT_16_16, LUMO_I16)                     \
    X(LUMO_LUT_16_16, LUMO_RGB16_PLANAR)            \
    X(LUMO_LUT_16_16_COLOR, LUMO_RGB16_PLANAR)      \
    X(LUMO_LUT_16_8, LUMO_I16)                      \
    X(LUMO_LUT_16_8, LUMO_RGB16_PLANAR)             \
    X(LUMO_LUT_16_8_COLOR, LUMO_RGB16_PLANAR)       \
    X(LUMO_LUT_16_16_FULL_RANGE, LUMO_I16)          \
    X(LUMO_LUT_16_16_FULL_RANGE, LUMO_RGB16_PLANAR) \
    X(LUMO_LUT_16_16_FULL_RANGE_COLOR, LUMO_RGB16_PLANAR)

#define LUMO_LUT_CLASS(TYPE, FORMAT) template class ImageFilterLut<SurfaceTrait<FORMAT>, LutTrait<TYPE>>;
LUMO_LUT_INSTANCES(LUMO_LUT_CLASS)
#undef LUMO_LUT_CLASS

IImageFilter* MakeLutFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
#define LUMO_LUT_MAKE(TYPE, FORMAT) \
    if (type == TYPE && format == FORMAT) return new ImageFilterLut<SurfaceTrait<FORMAT>, LutTrait<TYPE>>();
    LUMO_LUT_INSTANCES(LUMO_LUT_MAKE)
#undef LUMO_LUT_MAKE
    return nullptr;
}
