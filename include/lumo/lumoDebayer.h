/* lumoDebayer.h - demosaicing of Bayer surfaces: the debayer family of libbrenholt_sdk */
#ifndef LUMO_DEBAYER_H
#define LUMO_DEBAYER_H

#include "lumoBase.h"

typedef struct lumoDebayerHandleStruct* lumoDebayerHandle_t;

/* Builds a debayer of the given type for a source surface (I8, I12 or I16) of maxWidth x
   maxHeight (64 to 65535 each, equal to the source's maxima) and returns its destination
   surface (RGB8 for I8, planar 12- or 16-bit RGB for I12 and I16), owned by the debayer.
   Types without an algorithm in this build: LUMO_UNSUPPORTED_FORMAT (a binning type on an
   I12 source: LUMO_UNSUPPORTED_SURFACE). */
LUMO_API lumoStatus_t lumoDebayerCreate(lumoDebayerHandle_t* handle, lumoDebayerType_t debayerType, unsigned maxWidth,
                                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                        lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Demosaics the source's current image; width and height must equal its current size. */
LUMO_API lumoStatus_t lumoDebayerTransform(lumoDebayerHandle_t handle, lumoBayerPattern_t pattern, unsigned width,
                                           unsigned height);
/* Another source of the maxima and the format the component was made for, compared with those
   and not with the current source's, which may have changed in place since (a JPEG 2000 decoder
   changes its surface's maxima with the picture and its format when asked for another). */
LUMO_API lumoStatus_t lumoDebayerChangeSrcBuffer(lumoDebayerHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoDebayerGetAllocatedGpuMemorySize(lumoDebayerHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoDebayerDestroy(lumoDebayerHandle_t handle);

#endif
