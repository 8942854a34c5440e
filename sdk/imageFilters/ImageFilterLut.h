// ImageFilterLut.h - the one-dimensional table filters (types 2 to 7, 9, 11 to 16, 18, 20 to
// 23, 25, 26): a table record in a device allocation of its own, reloaded by any Transform
#pragma once

#include <cuda_runtime.h>

#include "ImageFilterBase.h"
#include "LutTraits.h"
#include "core/MemSpace.h"

template <class SrcTrait, class LutTraitT>
class ImageFilterLut : public ImageFilterBase {
public:
    using Record = typename LutTraitT::Record;

    ImageFilterLut() = default;
    ~ImageFilterLut() override;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;

    // Loads a record (null: nothing changes) with one copy on the calling thread's stream.
    void LutTableReinit(void* record);
    // A texture resource over `entries` 16-bit entries of linear device memory.
    static cudaResourceDesc InitResourceDesc(void* table, unsigned entries);
    // Point sampling, element reads, unnormalised coordinates, clamped addressing.
    static cudaTextureDesc InitTextureDesc();

    // Texture handles (R, G, B; 0 where none was made).
    const cudaTextureObject_t* GetTextures() const { return texture; }

private:
    void MakeTexture(int channel, size_t byteOffset);

    DeviceMem<Record> lutTable;
    cudaResourceDesc resourceDesc[3]{};
    cudaTextureDesc textureDesc[3]{};
    cudaTextureObject_t texture[3] = {0, 0, 0};
    MemSpace<DeviceAllocator> lutMemory;
};

// The table filter of a type and source format, or null when the pair has no instance.
IImageFilter* MakeLutFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);
