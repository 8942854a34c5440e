// SdkTrace.h - the SDK's trace object: the base writers plus the writers of the SDK's own
// enumerations and records; the global trace objects of the SDK
#pragma once

#include "core/BaseTrace.h"
#include "core/GlobalOptions.h"
#include "core/TraceFile.h"
#include "lumo/lumoJpeg.h"
#include "lumo/lumoConversion.h"
#include "lumo/lumoDataTransfer.h"
#include "lumo/lumoImageFilters.h"
#include "lumo/lumoLut.h"
#include "lumo/lumoPipeline.h"

class SdkTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;

    // ---- enumeration writers: "\tname: <display text>" ----
    void Write(const char* name, lumoDebayerType_t value);
    void Write(const char* name, lumoRawFormat_t value);
    void Write(const char* name, lumoSDIFormat_t value);
    void Write(const char* name, lumoImageFilterType_t value);
    void Write(const char* name, lumoAffineTransformations_t value);
    void Write(const char* name, lumoResizeType_t value);
    void Write(const char* name, lumoJpegFormat_t value);
    void Write(const char* name, lumoChannelType_t value);
    void Write(const char* name, lumoHDRImportType_t value);
    void Write(const char* name, lumoHDRBuilderFormat_t value);
    void Write(const char* name, lumoHDRImageExposure_t value);
    void Write(const char* name, lumoHistogramType_t value);
    void Write(const char* name, lumoDenoiseThresholdFunctionType_t value);
    void Write(const char* name, lumoWaveletType_t value);
    void Write(const char* name, lumoColorSaturationOperationType_t value);

    // ==== record writers of the SDK's records (pipeline, export, filter, LUT, JPEG, ...) ====
    // Declared here by their owner and defined in core/SdkTraceRecords.cpp.
    // Each writes a head line "\t<type>:" and the record's lines, or "\t<type>: NULL".
    // Pipeline stages and export options.
    void Write(const lumoPipelineParam_t* record);
    void Write(const lumoJpegEncodeParam_t* record);
    void Write(const lumoDebayerCreateParam_t* record);
    void Write(const lumoDebayerTransformParam_t* record);
    void Write(const lumoRawImportCreateParam_t* record);
    void Write(const lumoRawImportTransformParam_t* record);
    void Write(const lumoImageFilterCreate_t* record);
    void Write(const lumoSDIExportToCreateParam_t* record);
    void Write(const lumoExportParameters_t* record);
    // Filters and denoiser.
    void Write(const lumoGaussianFilter_t* record);
    void Write(const lumoColumnFilter_t* record);
    void Write(const lumoNlmDenoiser_t* record);
    void Write(const lumoSam_t* record);
    void Write(const lumoSam16_t* record);
    void Write(const lumoBayerBlackShift_t* record);
    void Write(const lumoBaseColorCorrection_t* record);
    void Write(const lumoWhiteBalance_t* record);
    void Write(const lumoBinning_t* record);
    void Write(const lumoFFC_t* record);
    void Write(const lumoDenoiseParameters_t* record);
    void Write(const lumoDenoiseStaticParameters_t* record);
    // JPEG.
    void Write(const lumoJpegQuantState_t* record);
    void Write(const lumoJpegHuffmanState_t* record);
    void Write(const lumoJpegScanStruct_t* record);
    void Write(const lumoJpegExifSection_t* sections, unsigned int count);
    void Write(const lumoJfifInfo_t* record);
    void Write(const lumoJfifInfoAsync_t* record);
    // Conversion, resize and HDR.
    void Write(lumoRgb_t record);
    void Write(const lumoRgbToGrayscale_t* record);
    void Write(const lumoBitDepthConverter_t* record);
    void Write(const lumoSelectChannel_t* record);
    void Write(const char* name, const lumoChannelDescription_t* record);
    void Write(const lumoHdrImport_t* record);
    // Tables: written whole only with the LUT dump on (a null record always shows).
    void Write(const lumoLut_8_t* record);
    void Write(const lumoLut_8_C_t* record);
    void Write(const lumoLut_8_16_t* record);
    void Write(const lumoLut_8_16_C_t* record);
    void Write(const lumoLut_10_t* record);
    void Write(const lumoLut_12_8_t* record);
    void Write(const lumoLut_12_8_C_t* record);
    void Write(const lumoLut_12_t* record);
    void Write(const lumoLut_12_C_t* record);
    void Write(const lumoLut_16_t* record);
    void Write(const lumoLut_16_C_t* record);
    void Write(const lumoLut_16_FR_t* record);
    void Write(const lumoLut_16_FR_C_t* record);
    void Write(const lumoLut_16_8_t* record);
    void Write(const lumoLut_16_8_C_t* record);
    void Write(const lumoColorSaturation_t* record);
    void Write(const lumoHdrGray_3x12_t* record);
    // 3D tables and their upload, written whatever the LUT dump.
    void Write(const lumoHsvLut3D_t* record);
    void Write(const lumoRGBLut_3D_t* record);
    void Write(const cudaMemcpy3DParms* record);

private:
    template <class Lut, class Entry, size_t N>
    void WriteLut(const char* type, const Lut* record, const Entry (&table)[N]);
    template <class Lut, class Entry, size_t N>
    void WriteLutColor(const char* type, const Lut* record, const Entry (&r)[N], const Entry (&g)[N],
                       const Entry (&b)[N]);

public:
    // ==== end of record writers ====
};

// The SDK's global objects, built in this order when the library loads (core/Globals.cpp).
extern vevoRizParameters sdkParameters;
extern TraceFile traceFile;
extern SdkTrace trace;
