// ImageFilterLutBayer.h - one table per Bayer colour (filter types 8, 10, 17, 19, 24, 27): each
// raw sample goes through the R, G or B table of its site into a 16-bit mosaic
#pragma once

#include <cuda_runtime.h>

#include "ImageFilterBase.h"
#include "core/MemSpace.h"
#include "lumo/lumoLut.h"

// Table launcher (types 8 to 24): a pattern outside 1..4 gives LUMO_UNSUPPORTED_FORMAT, a null
// table or a type it does not serve LUMO_INTERNAL_ERROR. Ends with LogCudaError("GPULutBayer").
int GPULutBayer(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, lumoImageFilterType_t filterType,
                const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                const unsigned short* table);
// Texture launcher (type 27): the R, G, B texture objects. Ends with
// LogCudaError("GPULutBayer (texture)").
int GPULutBayer(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, lumoImageFilterType_t filterType,
                const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height,
                const cudaTextureObject_t* textures);

template <class SrcTrait, lumoImageFilterType_t Type>
class ImageFilterLutBayer : public ImageFilterBase {
public:
    static constexpr unsigned kEntries = Type == LUMO_LUT_8_16_BAYER               ? 256u
                                         : Type == LUMO_LUT_10_16_BAYER            ? 1024u
                                         : Type == LUMO_LUT_12_16_BAYER            ? 4096u
                                         : Type == LUMO_LUT_16_16_FULL_RANGE_BAYER ? 65536u
                                                                                   : 16384u;

    ImageFilterLutBayer() = default;
    ~ImageFilterLutBayer() override;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;

    void LutTableReinit(const void* record);
    static cudaResourceDesc InitResourceDesc(void* devicePointer, unsigned count);
    static cudaTextureDesc InitTextureDesc();

private:
    DeviceMem<unsigned short> table;
    lumoBayerPattern_t bayerPattern = LUMO_BAYER_NONE;
    cudaResourceDesc resourceDesc[3]{};
    cudaTextureDesc textureDesc[3]{};
    cudaTextureObject_t texture[3] = {0, 0, 0};
    MemSpace<DeviceAllocator> tableMemory;
};

IImageFilter* MakeLutBayerFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);
