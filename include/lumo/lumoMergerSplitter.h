/* lumoMergerSplitter.h - the Bayer plane splitter and merger: a Bayer mosaic (I8, I12, I16) to a
 * stack of its four colour planes and back
 *
 * Stack of a w x h mosaic (one surface of the mosaic's format, ceil(w/2) samples wide):
 *   plane 0: mosaic rows 0, 2, 4 ..., even columns; ceil(h/2) rows from stack row 0
 *   plane 1: mosaic rows 0, 2, 4 ..., odd columns;  ceil(h/2) rows from stack row R0
 *   plane 2: mosaic rows 1, 3, 5 ..., even columns; floor(h/2) rows from stack row 2 R0
 *   plane 3: mosaic rows 1, 3, 5 ..., odd columns;  floor(h/2) rows from stack row 2 R0 + R1
 * with R0 = ceil(h/2) and R1 = floor(h/2) rounded up to multiples of 8; the stack is
 * 2 R0 + R1 + floor(h/2) rows high (1080 rows: 2172; 7 rows: 27). The padding rows and, for an odd
 * width, the last sample of the odd-column planes are not defined. */
#ifndef LUMO_MERGER_SPLITTER_H
#define LUMO_MERGER_SPLITTER_H

#include "lumoBase.h"

typedef struct lumoBayerSplitterHandleStruct* lumoBayerSplitterHandle_t;
typedef struct lumoBayerMergerHandleStruct* lumoBayerMergerHandle_t;

/* A splitter for mosaics up to maxWidth x maxHeight (at most 65535; the source's maxima at least
   these). Writes the stack's maxima (planeWidth, planeHeight) and hands out the destination
   (owned by the splitter). Outputs are written only on success. */
LUMO_API lumoStatus_t lumoBayerSplitterCreate(lumoBayerSplitterHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                              unsigned* planeWidth, unsigned* planeHeight,
                                              lumoDeviceSurfaceBuffer_t* srcBuffer,
                                              lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Splits the source's current image (width x height must be its current size); writes the
   stack's size. */
LUMO_API lumoStatus_t lumoBayerSplitterSplit(lumoBayerSplitterHandle_t handle, unsigned width, unsigned height,
                                             unsigned* dstWidth, unsigned* dstHeight);
LUMO_API lumoStatus_t lumoBayerSplitterChangeSrcBuffer(lumoBayerSplitterHandle_t handle,
                                                       lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoBayerSplitterGetAllocatedGpuMemorySize(lumoBayerSplitterHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoBayerSplitterDestroy(lumoBayerSplitterHandle_t handle);

/* A merger of stacks (its source) into mosaics up to maxWidth x maxHeight (at most 65535). The
   source must be able to hold the stack of the maxima (LUMO_INVALID_SIZE). */
LUMO_API lumoStatus_t lumoBayerMergerCreate(lumoBayerMergerHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Interleaves the stack of a width x height mosaic (read at the source's current pitch) into the
   destination, whose current size becomes width x height. */
LUMO_API lumoStatus_t lumoBayerMergerMerge(lumoBayerMergerHandle_t handle, unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoBayerMergerChangeSrcBuffer(lumoBayerMergerHandle_t handle,
                                                     lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoBayerMergerGetAllocatedGpuMemorySize(lumoBayerMergerHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoBayerMergerDestroy(lumoBayerMergerHandle_t handle);

#endif
