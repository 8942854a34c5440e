/* lumoGeometry.h - affine transforms (flip, flop, rotations by 180 and 90 degrees) and crop */
#ifndef LUMO_GEOMETRY_H
#define LUMO_GEOMETRY_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumoAffineHandleStruct* lumoAffineHandle_t;
typedef struct lumoCropHandleStruct* lumoCropHandle_t;

/* Affine transforms. affineTransforms is the mask of lumoAffineTransformations_t bits the
   component may perform (its low 8 bits; 0 means flip, flop and rotation 180). The destination
   is sized for every allowed transform: M x M (M the larger side) when size-keeping and
   90-degree transforms are both allowed. Formats I8, I12, I16, RGB8 and the planar 12/16-bit
   ones; maxima up to 65535 and equal to the source's. A transform of type 0 with flip in the
   mask passes the source through (the destination then describes the source). */
LUMO_API lumoStatus_t lumoAffineCreate(lumoAffineHandle_t* handle, unsigned affineTransforms, unsigned maxWidth,
                                       unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                       lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoAffineTransform(lumoAffineHandle_t handle, lumoAffineTransformations_t affineType,
                                          unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoAffineChangeSrcBuffer(lumoAffineHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoAffineGetAllocatedGpuMemorySize(lumoAffineHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoAffineDestroy(lumoAffineHandle_t handle);

/* Crop: a window (left top corner and size, in pixels) of the source's current image into the
   destination. The whole image passes through without a copy (the destination then
   describes the source). Formats I8 to I16, RGB8 and the planar 12/16-bit ones. */
LUMO_API lumoStatus_t lumoCropCreate(lumoCropHandle_t* handle, unsigned maxSrcWidth, unsigned maxSrcHeight,
                                     unsigned maxDstWidth, unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                     lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoCropTransform(lumoCropHandle_t handle, unsigned width, unsigned height,
                                        unsigned leftTopCoordsX, unsigned leftTopCoordsY, unsigned croppedWidth,
                                        unsigned croppedHeight);
LUMO_API lumoStatus_t lumoCropChangeSrcBuffer(lumoCropHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoCropGetAllocatedGpuMemorySize(lumoCropHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoCropDestroy(lumoCropHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_GEOMETRY_H */
