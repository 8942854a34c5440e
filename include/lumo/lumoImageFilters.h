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

#ifdef __cplusplus
}
#endif

#endif
