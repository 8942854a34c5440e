// ImageFilterLut3D.h - three-dimensional table filters on planar 12/16-bit RGB: an HSV table
// (type 28: hue shift, saturation and value factors) or an RGB cube (type 29), held in three float
// CUDA arrays outside the component's allocation and sampled through texture objects. Without a
// loaded table the filter passes its source through (its destination then describes the source).
#pragma once

#include <cuda_runtime.h>

#include "ImageFilterBase.h"
#include "core/MemSpace.h"
#include "lumo/lumoLut.h"

// Dispatcher: type 28 or 29 on format 13 or 14 (else LUMO_INTERNAL_ERROR); type 28 needs the
// operations (add, multiply, multiply) (else "Unsupported operation type", LUMO_INVALID_VALUE).
// extent = (dim1, dim2, dim3) of the loaded table. Ends with LogCudaError("GPULut3D (3D mode)").
int GPULut3D(lumoSurfaceFormat_t format, lumoImageFilterType_t filterType, const void* srcR, const void* srcG,
             const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch, unsigned width,
             unsigned height, const cudaTextureObject_t* textures, cudaExtent extent,
             const lumoColorSaturationOperationType_t* operations);

// The fused form for the CPU device: linear copies of the three tables (dim3 innermost), sampled
// with the texture rule the device layer applies, so it writes the texture path's bytes. `blocks`,
// when not null, holds a cube's cells (see Lut3DBlockKernel), read by the vector rows.
int GPULut3DLinear(lumoSurfaceFormat_t format, lumoImageFilterType_t filterType, const void* srcR, const void* srcG,
                   const void* srcB, unsigned srcPitch, void* dstR, void* dstG, void* dstB, unsigned dstPitch,
                   unsigned width, unsigned height, const float* const* tables, cudaExtent extent,
                   const lumoColorSaturationOperationType_t* operations, const float* blocks = nullptr);

template <class SrcTrait, lumoImageFilterType_t Type>
class ImageFilterLut3D : public ImageFilterBase {
public:
    ImageFilterLut3D() = default;
    ~ImageFilterLut3D() override;

    void Create(lumoSurfaceFormat_t srcFormat, lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                lumoDeviceSurfaceBuffer_t** dstBuffer) override;
    void Transform(void* parameters, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // Loads the record's tables; whether a table is in force for this call. `fromTransform`: a
    // record with fewer than 2 nodes on the hue/saturation (or any RGB) axis is refused with
    // "Invalide LUT size" before anything changes.
    bool LutTableReinit(const void* record, bool fromTransform);
    static unsigned GetLutSize(bool hsv, unsigned d1, unsigned d2, unsigned d3);
    cudaError_t Copy(const float* hostTable, cudaArray_t array, cudaExtent extent);
    static cudaResourceDesc InitResourceDesc(cudaArray_t array);
    static cudaTextureDesc InitTextureDesc();

private:
    bool IsHsv() const { return filterType == LUMO_HSV_3D_LUT; }

    cudaArray_t array[3] = {nullptr, nullptr, nullptr};
    uint64_t allocated[3] = {0, 0, 0};
    uint64_t current[3] = {0, 0, 0};
    cudaResourceDesc resourceDesc[3]{};
    cudaTextureDesc textureDesc[3]{};
    cudaTextureObject_t texture[3] = {0, 0, 0};
    bool textureCreated[3] = {false, false, false};
    lumoDeviceSurfaceBuffer_t* savedOutput = nullptr;
    lumoColorSaturationOperationType_t operation[3] = {LUMO_OP_REPLACE, LUMO_OP_REPLACE, LUMO_OP_REPLACE};
    DeviceMem<float> linear[3];
    DeviceMem<float> blocks;  // RGB cubes: the cells of the vector rows
    MemSpace<DeviceAllocator> linearMemory;
};

// The 3-D table filter of a type (28, 29) and source format (13, 14), or null.
IImageFilter* MakeLut3DFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format);
