/* lumoSurfaceConverter.h - surface-to-surface converters: bit depth, channel selection,
 * RGB to gray, gray to RGB and Bayer mosaic to RGB */
#ifndef LUMO_SURFACE_CONVERTER_H
#define LUMO_SURFACE_CONVERTER_H

#include "lumoBase.h"
#include "lumoConversion.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converter kinds. Sources and destinations:
 *   LUMO_BIT_DEPTH_CONVERTER  I8..I16, RGB8, 13, 14 -> by the static target t (1..16):
 *                             gray: t<=8 I8, 9-10 I10, 11-12 I12, 13-14 I14, 15-16 I16;
 *                             colour: t<=8 RGB8, 9-12 format 13, 13-16 format 14.
 *                             Static record lumoBitDepthConverter_t required; a non-null
 *                             dynamic record replaces the stored values (the source bits only
 *                             when its flag is set) and they stay. A dynamic target of another
 *                             destination class, or a pair whose shift would be negative
 *                             (more target bits than source bits on the 16-to-8 and 8-bit
 *                             paths, fewer on the 8-to-16 path): LUMO_INVALID_VALUE.
 *                             Arithmetic: a right shift rounds to nearest, (v + 2^(s-1)) >> s,
 *                             a left shift is exact; results saturate at the target's largest
 *                             code. 8-bit to 8-bit (gray or colour) is the same shifted copy.
 *   LUMO_SELECT_CHANNEL       RGB8 -> I8, 13 -> I12, 14 -> I16 (13/14: a view of the plane,
 *                             no memory of its own); lumoSelectChannel_t required, channel 0..2.
 *   LUMO_RGB_TO_GRAY          RGB8 -> I8, 13 -> I12, 14 -> I16; lumoRgbToGrayscale_t required;
 *                             gray = R*cR + G*cG + B*cB rounded to nearest and clamped to
 *                             0..255, 4095 or 65535 (a non-finite sum gives 0).
 *   LUMO_GRAY_TO_GRAY_RGB     I8 -> RGB8, I12 -> 13, I16 -> 14, R = G = B = gray.
 *   LUMO_BAYER_TO_RGB         I8 mosaic -> RGB8; a 32-bit lumoBayerPattern_t 1..4 required.
 *                             Every pixel takes the colours of its 2 x 2 cell (the cell whose
 *                             top-left sample has even coordinates): R and B from their sites,
 *                             G the rounded mean of the two green sites; a cell cut by an odd
 *                             right or bottom edge takes its missing column or row from the one
 *                             before it.
 *   LUMO_GRAY_TO_RGB          I8 -> RGB8, I12 -> 13, I16 -> 14; the dynamic lumoSelectChannel_t
 *                             of every Transform names the channel that receives the gray
 *                             value; on RGB8 the two other channels are 0, on 13/14 the two
 *                             other planes are not written. */
typedef enum LUMO_ENUM_INT {
    LUMO_BIT_DEPTH_CONVERTER = 0,
    LUMO_SELECT_CHANNEL = 1,
    LUMO_RGB_TO_GRAY = 2,
    LUMO_GRAY_TO_GRAY_RGB = 3,
    LUMO_BAYER_TO_RGB = 4,
    LUMO_GRAY_TO_RGB = 5
} lumoSurfaceConverter_t;

typedef struct lumoSurfaceConverterHandleStruct* lumoSurfaceConverterHandle_t;

/* Creates a converter for images up to the source's maxima (maxWidth and maxHeight must equal
 * them: LUMO_INVALID_VALUE otherwise; above 65535: LUMO_INVALID_SIZE). A source the kind does
 * not read: LUMO_UNSUPPORTED_SURFACE; a kind above 5: LUMO_UNSUPPORTED_FORMAT; a null required
 * record: LUMO_INVALID_VALUE ("Static Parameters have not to be NULL"); a Bayer pattern other
 * than 1..4: LUMO_INVALID_FORMAT ("Wrong bayer pattern"). The destination (owned by the
 * converter, valid until Destroy) is written only on success. */
LUMO_API lumoStatus_t lumoSurfaceConverterCreate(lumoSurfaceConverterHandle_t* handle, lumoSurfaceConverter_t kind,
                                                 void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t* srcBuffer,
                                                 lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Converts the source's current image; width and height must equal it (LUMO_INVALID_SIZE). */
LUMO_API lumoStatus_t lumoSurfaceConverterTransform(lumoSurfaceConverterHandle_t handle, void* parameters,
                                                    unsigned width, unsigned height);
/* Another source of the maxima and the format the component was made for, compared with those
   and not with the current source's, which may have changed in place since (a JPEG 2000 decoder
   changes its surface's maxima with the picture and its format when asked for another). */
LUMO_API lumoStatus_t lumoSurfaceConverterChangeSrcBuffer(lumoSurfaceConverterHandle_t handle,
                                                          lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoSurfaceConverterGetAllocatedGpuMemorySize(lumoSurfaceConverterHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoSurfaceConverterDestroy(lumoSurfaceConverterHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
