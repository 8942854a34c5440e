/* lumoConversion.h - records of the surface converters, the resizer and the HDR components */
#ifndef LUMO_CONVERSION_H
#define LUMO_CONVERSION_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Padding colour of the resizer, passed by value. */
typedef struct lumoRgb_t {
    unsigned short R;
    unsigned short G;
    unsigned short B;
} lumoRgb_t;

/* Bit-depth converter. */
typedef struct lumoBitDepthConverter_t {
    unsigned int overrideSourceBitsPerChannel;
    bool isOverrideSourceBitsPerChannel;
    unsigned int targetBitsPerChannel;
} lumoBitDepthConverter_t;

/* Channel selection. */
typedef struct lumoSelectChannel_t {
    lumoChannelType_t selectedChannel;
} lumoSelectChannel_t;

/* RGB to gray weights. */
typedef struct lumoRgbToGrayscale_t {
    float R;
    float G;
    float B;
} lumoRgbToGrayscale_t;

/* HDR import: LOG offset of a copy. */
typedef struct lumoHdrImport_t {
    unsigned int logOffset;
} lumoHdrImport_t;

/* HDR builder, gray 3 x 12: a 12-bit table and a 14-bit table. */
typedef struct lumoHdrGray_3x12_t {
    unsigned short lut12[4096];
    unsigned short lut14[16384];
} lumoHdrGray_3x12_t;

#ifdef __cplusplus
}
#endif

#endif
