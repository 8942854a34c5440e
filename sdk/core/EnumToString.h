// EnumToString.h - display texts of every enumeration the trace shows; a value without a
// text of its own gives "Other" ("other" for a status)
#pragma once

#include "lumo/lumoBase.h"
#include "lumo/lumoJpeg.h"

const char* EnumToString(lumoStatus_t value);
const char* EnumToString(lumoSurfaceFormat_t value);
const char* EnumToString(lumoBayerPattern_t value);
const char* EnumToString(lumoDebayerType_t value);
const char* EnumToString(lumoBinningMode_t value);
const char* EnumToString(lumoConvertType_t value);
const char* EnumToString(lumoRawFormat_t value);
const char* EnumToString(lumoJpegFormat_t value);
const char* EnumToString(lumoChannelType_t value);
const char* EnumToString(lumoResizeType_t value);
const char* EnumToString(lumoAffineTransformations_t value);
const char* EnumToString(lumoColorSaturationOperationType_t value);
const char* EnumToString(lumoHistogramType_t value);
const char* EnumToString(lumoHDRImportType_t value);
const char* EnumToString(lumoHDRBuilderFormat_t value);
const char* EnumToString(lumoHDRImageExposure_t value);
const char* EnumToString(lumoDenoiseThresholdFunctionType_t value);
const char* EnumToString(lumoWaveletType_t value);
const char* EnumToString(lumoComponentType_t value);
const char* EnumToString(lumoImageFilterType_t value);
const char* EnumToString(lumoSDIFormat_t value);
const char* EnumToString(lumoNPPImageInterpolation_t value);

// The NPP interpolation mode number for an interpolation choice; any value outside 0..6
// gives 16 (Lanczos).
int ConvertInterpolationType(lumoNPPImageInterpolation_t value);
