/* lumoImageFilters.h - parameter records of the image filters and of the wavelet denoiser */
#ifndef LUMO_IMAGE_FILTERS_H
#define LUMO_IMAGE_FILTERS_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gaussian sharpen and blur: standard deviation in pixels. */
typedef struct lumoGaussianFilter_t {
    double sigma;
} lumoGaussianFilter_t;

/* Column filter: the column index it repairs (at least 2). */
typedef struct lumoColumnFilter_t {
    int columnOffset;
} lumoColumnFilter_t;

/* NLM denoiser filter. */
typedef struct lumoNlmDenoiser_t {
    unsigned short blurRadius;
    unsigned short searchRadius;
    unsigned int filterCoefficient;
} lumoNlmDenoiser_t;

/* Dark frame (black shift per pixel) and flat field (gain per pixel); tables in host memory, may be NULL. */
typedef struct lumoSam_t {
    unsigned char* blackShiftMatrix;
    float* correctionMatrix;
} lumoSam_t;

typedef struct lumoSam16_t {
    unsigned short* blackShiftMatrix;
    float* correctionMatrix;
} lumoSam16_t;

/* Black level subtracted at the red, green and blue sites of a mosaic. */
typedef struct lumoBayerBlackShift_t {
    float blackShiftCoefficients[3];
    lumoBayerPattern_t bayerPattern;
} lumoBayerBlackShift_t;

/* Colour matrix: row r is output channel r (R, G, B); columns 0..2 weigh input R, G, B,
 * column 3 is an offset in sample units subtracted from the weighted sum. Inputs are first
 * limited to whiteLevel[c] (sample units of the source format). */
typedef struct lumoBaseColorCorrection_t {
    float matrix[12];
    int whiteLevel[3];
} lumoBaseColorCorrection_t;

/* White balance gains per site of the 2 x 2 Bayer cell. */
typedef struct lumoWhiteBalance_t {
    float R;
    float G1;
    float G2;
    float B;
    lumoBayerPattern_t bayerPattern;
} lumoWhiteBalance_t;

/* Selector handed with each colour-saturation table: the component that indexes it. */
typedef enum lumoColorSaturationChannelType_t {
    LUMO_SATURATION_CHANNEL_H = 0,
    LUMO_SATURATION_CHANNEL_S = 1,
    LUMO_SATURATION_CHANNEL_L = 2
} lumoColorSaturationChannelType_t;

/* Colour saturation (HSL or HSV): tables H, S, L (or V) of 1024 floats. */
typedef struct lumoColorSaturation_t {
    float lut[3][1024];
    lumoColorSaturationOperationType_t operation[3];
    lumoColorSaturationChannelType_t channel[3];
} lumoColorSaturation_t;

/* Binning filter. */
typedef struct lumoBinning_t {
    lumoBinningMode_t mode;
    unsigned int factorX;
    unsigned int factorY;
} lumoBinning_t;

/* Flat-field correction: gain grid of 16-bit nodes, each divided by `divider`. */
typedef struct lumoFFC_t {
    unsigned short divider;
    unsigned short* correctionMatrix;
} lumoFFC_t;

/* Defringe: window size (at most 40; half window (windowSize - 1) / 2), the fringe colour (R, G, B,
 * used when fi is outside -180..180), the fringe hue in degrees, the band of hues around it that
 * counts as fringe, and the least chroma of a fringe pixel as a fraction of the sample range. */
typedef struct lumoDefringe_t {
    unsigned int windowSize;
    unsigned short tint[3];
    float fi;
    float hueRange;
    float chromaThreshold;
} lumoDefringe_t;

/* Wavelet denoiser: creation parameters. */
typedef struct lumoDenoiseStaticParameters_t {
    lumoDenoiseThresholdFunctionType_t thresholdFunction;
    lumoWaveletType_t wavelet;
} lumoDenoiseStaticParameters_t;

/* Wavelet denoiser: per-call parameters. thresholdPerLevel[k][c] is level k+1 (1 = finest), channel c. */
typedef struct lumoDenoiseParameters_t {
    int dwtLevels;
    float enhance[3];
    float threshold[3];
    float thresholdPerLevel[11][3];
} lumoDenoiseParameters_t;

/* ---- the image-filter family ----
 * A filter is created for a filter type on a source surface buffer and returns its own
 * destination buffer; each Transform reads the source's current image and writes the
 * destination. Parameter records are those of the type (see each record above, and the
 * table records of lumoLut.h); NULL at Create leaves the filter without parameters, NULL at
 * Transform keeps the record loaded last. Records are read before the call returns (tables
 * and matrices are copied to the device on the calling thread's stream; from pinned memory the
 * copy may still run after the return, so such memory stays untouched until the stream has run).
 *
 * Per-pixel matrices of the dark-frame / gain filters (lumoSam_t, lumoSam16_t), for a source of
 * W x H pixels whose format pitch is P bytes:
 *   correctionMatrix: W * H floats, rows of exactly W floats;
 *   blackShiftMatrix of lumoSam_t on an I8 source: rows of P bytes (P * H bytes);
 *   blackShiftMatrix of lumoSam_t on a 10- to 16-bit source: rows of P / 2 bytes, that is W
 *     rounded up to an even count (P / 2 * H bytes);
 *   blackShiftMatrix of lumoSam16_t: rows of P bytes of 16-bit values (P * H bytes). */
typedef struct lumoImageFiltersHandleStruct* lumoImageFiltersHandle_t;

/* Builds a filter of `filterType` for the source's format; maxWidth and maxHeight (at most
 * 65535) bound the source. The destination buffer belongs to the filter. */
LUMO_API lumoStatus_t lumoImageFilterCreate(lumoImageFiltersHandle_t* handle, lumoImageFilterType_t filterType,
                                            void* staticFilterParameters, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Runs the filter on the source's current image; width and height must be its current size. */
LUMO_API lumoStatus_t lumoImageFiltersTransform(lumoImageFiltersHandle_t handle, void* filterParameters, unsigned width,
                                                unsigned height);
/* Attaches the filter to another source of the maxima and the format it was made for (compared
   with those, not with the current source's, which may have changed in place since). */
LUMO_API lumoStatus_t lumoImageFiltersChangeSrcBuffer(lumoImageFiltersHandle_t handle,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer);
/* Bytes of the filter's device allocation (its destination and parameter buffers). */
LUMO_API lumoStatus_t lumoImageFiltersGetAllocatedGpuMemorySize(lumoImageFiltersHandle_t handle, size_t* size);
/* Frees the filter, its device memory, its destination buffer and the handle. */
LUMO_API lumoStatus_t lumoImageFiltersDestroy(lumoImageFiltersHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
