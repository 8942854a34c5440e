/* lumoHistogram.h - histograms of a region of a device surface: common (per channel), Bayer
 * (per colour of the mosaic) and parade (per colour and column group) */
#ifndef LUMO_HISTOGRAM_H
#define LUMO_HISTOGRAM_H

#include "lumoBase.h"

typedef struct lumoHistogramHandleStruct* lumoHistogramHandle_t;

/* Builds a histogram of `type` with `bins` bins per channel over a source of maxWidth x maxHeight
   (at most 65535, equal to the source's maxima).
   - LUMO_HISTOGRAM_COMMON: I8, I12, I16 (one channel) and RGB8; parameters not read.
   - LUMO_HISTOGRAM_BAYER, LUMO_HISTOGRAM_BAYER_G1G2: I8, I12, I16 mosaics; parameters points to
     the lumoBayerPattern_t (required; 0 gives LUMO_INVALID_FORMAT).
   - LUMO_HISTOGRAM_PARADE: RGB8; parameters points to an unsigned column step (null: 1; 0 is
     refused with LUMO_INVALID_VALUE). The result area is sized for this step.
   Bins: 1 .. 2^bits (8-bit sources must use 256 at calculation), and no more than the per-block
   histograms of the counting kernel fit in the shared memory a thread block gets (48 KiB: common
   I12 and I16 up to 1536 bins, Bayer type 1 up to 4096, type 2 up to 3072); a larger count is
   refused with LUMO_INTERNAL_ERROR. The handle is written only on success. */
LUMO_API lumoStatus_t lumoHistogramCreate(lumoHistogramHandle_t* handle, lumoHistogramType_t type, void* parameters,
                                          unsigned bins, unsigned maxWidth, unsigned maxHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer);

/* Counts the samples of the region (roiLeftTopX, roiLeftTopY, roiWidth, roiHeight) of the
   source's current image into `result` (host memory), which must hold:
   - common: channels x bins counters: the bins of R, then G, then B (one block for gray);
   - Bayer type 1: 3 x bins: R, G (both greens), B; type 2: 4 x bins: R, G1, G2, B, G1 being the
     green of the rows that hold red;
   - parade: 3 x ceil(roiWidth / step) x bins, group-major: group 0's R, G, B blocks, then group
     1's, ...; group g holds the columns [g step, (g + 1) step) of the region.
   An 8-bit sample counts into bin v; a 12- or 16-bit sample into bin floor(v * bins / 2^bits), and
   samples above the format's range into the last bin. The Bayer region starts on even
   coordinates: an odd roiLeftTopX (Y) moves one column (row) right (down) and the width (height)
   shrinks by one. The region must lie inside the current image (LUMO_INVALID_SIZE); an empty one
   counts nothing. For the parade a non-null `parameters` replaces the column step for this and
   later calls. */
LUMO_API lumoStatus_t lumoHistogramCalculate(lumoHistogramHandle_t handle, void* parameters, unsigned roiLeftTopX,
                                             unsigned roiLeftTopY, unsigned roiWidth, unsigned roiHeight,
                                             unsigned* result);

/* Another source of the maxima and the format the component was made for, compared with those
   and not with the current source's, which may have changed in place since (the launch set-up
   made at creation stays). */
LUMO_API lumoStatus_t lumoHistogramChangeSrcBuffer(lumoHistogramHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoHistogramGetAllocatedGpuMemorySize(lumoHistogramHandle_t handle, size_t* size);
/* Its trace lines reach the trace file with the thread's next flushed call. */
LUMO_API lumoStatus_t lumoHistogramDestroy(lumoHistogramHandle_t handle);

#endif
