// SdkTrace.cpp - the SDK trace's enumeration writers
#include "core/SdkTrace.h"

#include "core/EnumToString.h"

void SdkTrace::Write(const char* name, lumoDebayerType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoRawFormat_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoSDIFormat_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoImageFilterType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoAffineTransformations_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoResizeType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoJpegFormat_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoChannelType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoHDRImportType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoHDRBuilderFormat_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoHDRImageExposure_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoHistogramType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoDenoiseThresholdFunctionType_t value) {
    WriteText(name, EnumToString(value));
}
void SdkTrace::Write(const char* name, lumoWaveletType_t value) { WriteText(name, EnumToString(value)); }
void SdkTrace::Write(const char* name, lumoColorSaturationOperationType_t value) {
    WriteText(name, EnumToString(value));
}
