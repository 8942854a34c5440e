/* lumoHdr.h - HDR import (a 16- or 32-bit host image mapped logarithmically onto 16 bits) and the
 * HDR builder (three 12-bit exposures merged into one 16-bit image) */
#ifndef LUMO_HDR_H
#define LUMO_HDR_H

#include "lumoBase.h"
#include "lumoConversion.h"

typedef struct lumoHDRImportHandleStruct* lumoHDRImportHandle_t;
typedef struct lumoHdrBuilderHandleStruct* lumoHdrBuilderHandle_t;

/* ---- HDR import ----
   Each copy finds the image's minimum and maximum sample and maps a sample v to
     65535 x ln(1 + (v - min) / o) / ln(1 + (max - min) / o), rounded to nearest,
   o being the LOG offset of the parameters (0 counts as 1): 0 at the minimum, 65535 at the
   maximum, monotonic between; a small offset lifts the dark end, a large one tends to a straight
   line. An image whose samples are all equal maps to 0. */

/* An import of type LUMO_HDR_16_BITS or LUMO_HDR_32_BITS (else LUMO_INVALID_VALUE) for images up
   to maxWidth x maxHeight (at most 65535); hands out its I16 destination. */
LUMO_API lumoStatus_t lumoHDRImportCreate(lumoHDRImportHandle_t* handle, lumoHDRImportType_t type, unsigned maxWidth,
                                          unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Imports a width x height image of host memory with rows of `pitch` bytes (at least the row's
   samples: LUMO_INVALID_SIZE otherwise). `parameters` is required. */
LUMO_API lumoStatus_t lumoHDRImportCopy(lumoHDRImportHandle_t handle, lumoHdrImport_t* parameters, void* src,
                                        unsigned pitch, unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoHDRImportGetAllocatedGpuMemorySize(lumoHDRImportHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoHDRImportDestroy(lumoHDRImportHandle_t handle);

/* ---- HDR builder, format LUMO_GRAY_3X12 ----
   Exposures x1, x4 and x16 of one scene in an I12 source. Per pixel the longest exposure that is
   not saturated (sample below 4095) is taken, on the x16 scale L (x16: s, x4: 4 s, x1: 16 s):
     x16 not saturated:   lut12[s16]            (L = s16 < 4096)
     else x4 not:         lut14[s4]             (L / 4)
     else:                lut14[min(4 s1, 16383)] (L / 4)
   so lut12 shapes the darkest 4096 levels at full resolution and lut14 the whole range 0..65535
   at a quarter of it. Store two exposures with Fill (an exposure stored again replaces its image),
   then merge with FillAndTransform and the third one in the source; each stored image must have
   the size of the merge (LUMO_INVALID_SIZE otherwise). */
LUMO_API lumoStatus_t lumoHdrBuilderCreate(lumoHdrBuilderHandle_t* handle, lumoHDRBuilderFormat_t format,
                                           void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                           lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoHdrBuilderFill(lumoHdrBuilderHandle_t handle, lumoHDRImageExposure_t exposure);
LUMO_API lumoStatus_t lumoHdrBuilderFillAndTransform(lumoHdrBuilderHandle_t handle, lumoHDRImageExposure_t exposure,
                                                     lumoHdrGray_3x12_t* dynamicParameters, unsigned width,
                                                     unsigned height);
LUMO_API lumoStatus_t lumoHdrBuilderChangeSrcBuffer(lumoHdrBuilderHandle_t handle,
                                                    lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoHdrBuilderGetAllocatedGpuMemorySize(lumoHdrBuilderHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoHdrBuilderDestroy(lumoHdrBuilderHandle_t handle);

#endif
