/* lumoDenoise.h - the wavelet denoiser of libbrenholt_sdk: gray, colour and stacked Bayer-plane
 * denoise by wavelet shrinkage (CDF 9/7 or 5/3 lifting, hard, soft or garrote thresholds) */
#ifndef LUMO_DENOISE_H
#define LUMO_DENOISE_H

#include "lumoBase.h"
#include "lumoImageFilters.h"

typedef struct lumoDenoiseHandleStruct lumoDenoiseHandleStruct;
typedef lumoDenoiseHandleStruct* lumoDenoiseHandle_t;

/* Builds a denoiser for a source surface of maxWidth x maxHeight (equal to the source's maxima,
   else LUMO_INVALID_VALUE) and returns its destination surface (the source's format and maxima),
   owned by the denoiser. Sources: I8, I10, I12, I14, I16 and RGB8, RGB12/RGB16 planar
   (lumoDenoiseTransform); I8, I12 and I16 holding four stacked Bayer planes
   (lumoDenoiseTransformBayerPlanes); other formats: LUMO_UNSUPPORTED_SURFACE. staticParameters
   points to a lumoDenoiseStaticParameters_t (threshold function and wavelet, fixed for the
   denoiser's life); surfaceFormat is traced only. A null handle pointer, record or source:
   LUMO_INVALID_VALUE. The handle and the destination are written only on success.

   Work memory: the destination and N/4 + 3N floats (one channel) or N/4 + 5N floats (colour),
   N = maxWidth * maxHeight, all in one device allocation. */
LUMO_API lumoStatus_t lumoDenoiseCreate(lumoDenoiseHandleStruct** handle, lumoSurfaceFormat_t surfaceFormat,
                                        void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                        lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);

/* Denoises the source's current image (width x height must be its current size, else
   LUMO_INVALID_SIZE) into the destination. parameters points to a lumoDenoiseParameters_t:
   levels = dwtLevels clamped to 0..11 and lowered while 2^levels >= 2 * max(width, height)
   (0 still transforms one level, without shrinkage); the threshold of channel c (0 Y or gray,
   1 Cb, 2 Cr) at level L (1 finest) is threshold[c] * thresholdPerLevel[L-1][c] / 2^(L-1); every
   shrunk detail coefficient is multiplied by enhance[c]. Colour sources go through the
   irreversible colour transform. Results are clamped to the format's range (1023, 4095 and
   16383 for I10, I12 and I14). */
LUMO_API lumoStatus_t lumoDenoiseTransform(lumoDenoiseHandleStruct* handle, lumoDenoiseParameters_t* parameters,
                                           unsigned width, unsigned height);

/* Denoises, each as a gray image with the same parameters, the four planes of a width x height
   Bayer frame stacked as the Bayer splitter writes them: ceil(width/2) samples wide, planes of
   ceil(height/2), ceil(height/2), floor(height/2), floor(height/2) rows starting at rows 0, R0,
   2 R0 and 2 R0 + R1 (R0, R1 the row counts of planes 0 and 2 rounded up to multiples of 8). The
   rows between the planes are not written. The source must be I8, I12 or I16
   (LUMO_UNSUPPORTED_SURFACE) and hold the stack (LUMO_INVALID_VALUE). */
LUMO_API lumoStatus_t lumoDenoiseTransformBayerPlanes(lumoDenoiseHandleStruct* handle,
                                                      lumoDenoiseParameters_t* parameters, unsigned width,
                                                      unsigned height);

/* Another source of the maxima and the format the component was made for, compared with those
   and not with the current source's, which may have changed in place since (a JPEG 2000 decoder
   changes its surface's maxima with the picture and its format when asked for another). */
LUMO_API lumoStatus_t lumoDenoiseChangeSrcBuffer(lumoDenoiseHandleStruct* handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoDenoiseGetAllocatedGpuMemorySize(lumoDenoiseHandleStruct* handle, size_t* size);
LUMO_API lumoStatus_t lumoDenoiseDestroy(lumoDenoiseHandleStruct* handle);

#endif
