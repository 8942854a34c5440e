/* lumoResizer.h - the Lanczos resizer: scales the image of a device surface (I8, I12, I16, RGB8
 * and the planar 12/16-bit formats) with a separable Lanczos filter (a = 3)
 *
 * Filter: output sample i of a direction lies at (i + 0.5) / scale in source pixels (positions at
 * pixel centres); its window covers the source lines from (int)(c - support + 0.5) to
 * (int)(c + support + 0.5), clamped to the image, with support 3 (upscaling) or 3 / scale
 * (downscaling, the kernel stretched by the same factor); each window's weights are normalised to
 * unit sum. Rows are filtered first, into an image of the source's format (rounded to nearest and
 * clamped), then columns; results are rounded to nearest and clamped to the format's range. */
#ifndef LUMO_RESIZER_H
#define LUMO_RESIZER_H

#include "lumoBase.h"
#include "lumoConversion.h"

typedef struct lumoResizerHandleStruct* lumoResizerHandle_t;

/* A resizer of sources of exactly maxSourceWidth x maxSourceHeight maxima (the source's) into
   destinations up to maxDestinationWidth x maxDestinationHeight. Sizes are 32 .. 65535
   (above: LUMO_INVALID_SIZE; below 32: LUMO_INVALID_VALUE); maxScaleFactor (at most 40.0, else
   LUMO_INVALID_VALUE) bounds the downscale factor of every later transform. shiftX and shiftY are
   traced and have no effect. The handle and *dstBuffer are written only on success; the
   destination belongs to the resizer. */
LUMO_API lumoStatus_t lumoResizerCreate(lumoResizerHandle_t* handle, unsigned maxSourceWidth, unsigned maxSourceHeight,
                                        unsigned maxDestinationWidth, unsigned maxDestinationHeight,
                                        double maxScaleFactor, float shiftX, float shiftY,
                                        lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);

/* Resizes the source's current image (width x height must be its current size) to resizedWidth
   and the height that keeps the aspect ratio, (unsigned)(height x resizedWidth / width + 0.5),
   written to *resizedHeight. The unchanged size makes the destination a view of the source (no
   work). A source that has grown in place past maxSourceWidth x maxSourceHeight is refused with
   LUMO_INVALID_SIZE by every transform, before the destination changes. */
LUMO_API lumoStatus_t lumoResizerTransform(lumoResizerHandle_t handle, lumoResizeType_t type, unsigned width,
                                           unsigned height, unsigned resizedWidth, unsigned* resizedHeight);

/* Into resizedWidth x resizedHeight with the aspect ratio kept: the image scaled by
   u = min(resizedWidth / width, resizedHeight / height) to (width u + 0.5) x (height u + 0.5),
   centred (offsets rounded down); every row and column it does not cover takes `background`
   (R, G, B; R alone for gray formats). */
LUMO_API lumoStatus_t lumoResizerTransformWithPaddingCentered(lumoResizerHandle_t handle, lumoResizeType_t type,
                                                              unsigned width, unsigned height, lumoRgb_t background,
                                                              unsigned resizedWidth, unsigned resizedHeight);

/* To resizedWidth x resizedHeight regardless of the aspect ratio (resizedHeight 0: as
   lumoResizerTransform). */
LUMO_API lumoStatus_t lumoResizerTransformStretch(lumoResizerHandle_t handle, lumoResizeType_t type, unsigned width,
                                                  unsigned height, unsigned resizedWidth, unsigned resizedHeight);

/* Another source of the maxima and the format the component was made for, compared with those
   and not with the current source's, which may have changed in place since (a JPEG 2000 decoder
   changes its surface's maxima with the picture and its format when asked for another). */
LUMO_API lumoStatus_t lumoResizerChangeSrcBuffer(lumoResizerHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
/* The component's allocation plus its filter engine's. */
LUMO_API lumoStatus_t lumoResizerGetAllocatedGpuMemorySize(lumoResizerHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoResizerDestroy(lumoResizerHandle_t handle);

#endif
