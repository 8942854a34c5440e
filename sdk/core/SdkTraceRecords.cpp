// SdkTraceRecords.cpp - trace lines of the SDK's parameter records and tables
#include <cstddef>
#include <ostream>

#include "core/EnumToString.h"
#include "core/SdkTrace.h"

namespace {

// "\t<type>: NULL" for a null record.
void NullLine(std::ostream& s, const char* type) { s << BaseTrace::prefix << type << ": NULL\n"; }
// "\t<type>:" head line of a record.
void HeadLine(std::ostream& s, const char* type) { s << BaseTrace::prefix << type << ":\n"; }
// "\t\t<label>: " start of a field line.
std::ostream& Field(std::ostream& s, const char* label) { return s << BaseTrace::double_prefix << label << ": "; }
// Floats and doubles go out with three significant digits in general notation.
std::ostream& Floats(std::ostream& s) {
    s.precision(3);
    s.unsetf(std::ios_base::floatfield);
    return s;
}
// Pointers in the stream's own form after a literal "0x".
std::ostream& Pointer(std::ostream& s, const void* p) { return s << "0x" << p; }

}  // namespace

// ---- pipeline stages and export options ----
// Each (but the export options) starts with the record's own address on a "\tpointer" line.

void SdkTrace::Write(const lumoPipelineParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoPipelineParam_t");
    HeadLine(*s, "lumoPipelineParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\tcomponentType", r->componentType);
    Write("\tparamSize", static_cast<unsigned long long>(r->paramSize));
    Write("\tparam", static_cast<const void*>(r->param));
}

void SdkTrace::Write(const lumoJpegEncodeParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoJpegEncodeParam_t");
    HeadLine(*s, "lumoJpegEncodeParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tquality", r->quality);
    Write("\t\tasync", static_cast<bool>(r->async));
    Write("\t\tisCustomeQuantTable", static_cast<bool>(r->isCustomeQuantTable));
    Write("\t\tquantTable", static_cast<const void*>(r->quantTable));
    Write("\t\tjfifInfo", static_cast<const void*>(r->jfifInfo));
    Write("\t\tjfifInfoAsync", static_cast<const void*>(r->jfifInfoAsync));
}

void SdkTrace::Write(const lumoDebayerCreateParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoDebayerCreateParam_t");
    HeadLine(*s, "lumoDebayerCreateParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tdebayerType", static_cast<int>(r->debayerType));
}

void SdkTrace::Write(const lumoDebayerTransformParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoDebayerTransformParam_t");
    HeadLine(*s, "lumoDebayerTransformParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tbayerFmt", r->bayerFmt);
}

void SdkTrace::Write(const lumoRawImportCreateParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoRawImportCreateParam_t");
    HeadLine(*s, "lumoRawImportCreateParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\trawFmt", static_cast<int>(r->rawFmt));
    Write("\t\tstaticParameters", static_cast<const void*>(r->staticParameters));
}

void SdkTrace::Write(const lumoRawImportTransformParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoRawImportTransformParam_t");
    HeadLine(*s, "lumoRawImportTransformParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tpitch", r->pitch);
}

void SdkTrace::Write(const lumoImageFilterCreate_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoImageFilterCreate_t");
    HeadLine(*s, "lumoImageFilterCreate_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tfilterType", static_cast<int>(r->filterType));
    Write("\t\tstaticFilterParameters", static_cast<const void*>(r->staticFilterParameters));
}

void SdkTrace::Write(const lumoSDIExportToCreateParam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoSDIExportToCreateParam_t");
    HeadLine(*s, "lumoSDIExportToCreateParam_t");
    Write("\tpointer", static_cast<const void*>(r));
    Write("\t\tsdiFmt", static_cast<int>(r->sdiFmt));
    Write("\t\tstaticParameters", static_cast<const void*>(r->staticParameters));
}

void SdkTrace::Write(const lumoExportParameters_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoExportParameters_t");
    HeadLine(*s, "lumoExportParameters_t");
    Write("\tconvert", r->convert);
}

// ---- filters and denoiser ----

void SdkTrace::Write(const lumoGaussianFilter_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoGaussianFilter_t");
    HeadLine(*s, "lumoGaussianFilter_t");
    Floats(Field(*s, "sigma")) << r->sigma << '\n';
}

void SdkTrace::Write(const lumoColumnFilter_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoColumnFilter_t");
    HeadLine(*s, "lumoColumnFilter_t");
    Field(*s, "column offset") << r->columnOffset << '\n';
}

void SdkTrace::Write(const lumoNlmDenoiser_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoNlmDenoiser_t");
    HeadLine(*s, "lumoNlmDenoiser_t");
    *s << double_prefix << "blur radius:" << r->blurRadius << '\n';
    *s << double_prefix << "search radius:" << r->searchRadius << '\n';
    *s << double_prefix << "filter coefficient:" << r->filterCoefficient << '\n';
}

void SdkTrace::Write(const lumoSam_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoSam_t");
    HeadLine(*s, "lumoSam_t");
    Pointer(Field(*s, "black shift matrix pointer"), r->blackShiftMatrix) << '\n';
    Pointer(Field(*s, "correction matrix pointer"), r->correctionMatrix) << '\n';
}

void SdkTrace::Write(const lumoSam16_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoSam16_t");
    HeadLine(*s, "lumoSam16_t");
    Pointer(Field(*s, "black shift matrix pointer"), r->blackShiftMatrix) << '\n';
    Pointer(Field(*s, "correction matrix pointer"), r->correctionMatrix) << '\n';
}

void SdkTrace::Write(const lumoBayerBlackShift_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoBayerBlackShift_t");
    HeadLine(*s, "lumoBayerBlackShift_t");
    Floats(Field(*s, "black shift coefficients")) << r->blackShiftCoefficients[0] << ' ' << r->blackShiftCoefficients[1]
                                                  << ' ' << r->blackShiftCoefficients[2] << '\n';
    Write("bayer pattern", r->bayerPattern);
}

void SdkTrace::Write(const lumoBaseColorCorrection_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoBaseColorCorrection_t");
    HeadLine(*s, "lumoBaseColorCorrection_t");
    Field(*s, "white level") << r->whiteLevel[0] << ' ' << r->whiteLevel[1] << ' ' << r->whiteLevel[2] << '\n';
    // The first row of the matrix stands on the "matrix" line itself.
    Floats(Field(*s, "matrix"));
    for (int row = 0; row < 3; ++row) {
        const float* m = r->matrix + 4 * row;
        *s << double_prefix << prefix << m[0] << ' ' << m[1] << ' ' << m[2] << ' ' << m[3] << '\n';
    }
}

void SdkTrace::Write(const lumoWhiteBalance_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoWhiteBalance_t");
    HeadLine(*s, "lumoWhiteBalance_t");
    Floats(*s);
    Field(*s, "R") << r->R << '\n';
    Field(*s, "G1") << r->G1 << '\n';
    Field(*s, "G2") << r->G2 << '\n';
    Field(*s, "B") << r->B << '\n';
    Write("\tbayer pattern", r->bayerPattern);
}

void SdkTrace::Write(const lumoBinning_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoBinning_t");
    HeadLine(*s, "lumoBinning_t");
    Write("\tBinning mode", r->mode);
    Write("\tBinning factor X: ", r->factorX);
    Write("\tBinning factor Y: ", r->factorY);
}

void SdkTrace::Write(const lumoFFC_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoFFC_t");
    HeadLine(*s, "lumoFFC_t");
    Write("\tDivider", static_cast<int>(r->divider));
    Write("\tCorrection matrix pointer", static_cast<const void*>(r->correctionMatrix));
}

void SdkTrace::Write(const lumoDenoiseParameters_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoDenoiseParameters_t");
    HeadLine(*s, "lumoDenoiseParameters_t");
    *s << double_prefix << "Channels:" << r->dwtLevels << '\n';
    Floats(*s) << double_prefix << "Threshold:" << r->threshold[0] << ' ' << r->threshold[1] << ' ' << r->threshold[2]
               << '\n';
    // The per-level factors of the three channels, one line, one significant digit.
    static const char* const labels[3] = {"Thresholds per level Y = ", "Thresholds per level Cb = ",
                                          "Thresholds per level Cr = "};
    s.Stream().precision(1);
    for (int c = 0; c < 3; ++c) {
        if (c > 0) *s << ' ';
        *s << labels[c];
        for (int level = 0; level < 11; ++level) {
            if (level > 0) *s << ' ';
            *s << r->thresholdPerLevel[level][c];
        }
    }
    *s << '\n';
    s.Stream().precision(3);
}

void SdkTrace::Write(const lumoDenoiseStaticParameters_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoDenoiseStaticParameters_t");
    HeadLine(*s, "lumoDenoiseStaticParameters_t");
    Write("\tThreshold Function:", r->thresholdFunction);
    Write("\tWavelet:", r->wavelet);
}

// ---- JPEG ----

void SdkTrace::Write(const lumoJpegQuantState_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoJpegQuantState_t");
    HeadLine(*s, "lumoJpegQuantState_t");
    for (int i = 0; i < 4; ++i) {
        *s << double_prefix << "table[" << i << "]\n";
        for (int k = 0; k < 64; ++k) *s << prefix << r->table[i].data[k];
        *s << '\n';
    }
}

void SdkTrace::Write(const lumoJpegHuffmanState_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoJpegHuffmanState_t");
    HeadLine(*s, "lumoJpegHuffmanState_t");
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const lumoHuffmanTable_t& t = r->table[i][j];
            *s << double_prefix << "table[" << i << "][" << j << "]\n";
            *s << double_prefix << prefix << "bucket"
               << ": \n";
            for (int k = 0; k < 16; ++k) *s << prefix << static_cast<unsigned>(t.bucket[k]) << '\n';
            *s << '\n';
            *s << double_prefix << prefix << "alphabet\n";
            for (int k = 0; k < 256; ++k) *s << prefix << static_cast<unsigned>(t.alphabet[k]) << '\n';
        }
        *s << '\n';
    }
}

void SdkTrace::Write(const lumoJpegScanStruct_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoJpegScanStruct_t");
    HeadLine(*s, "lumoJpegScanStruct_t");
    *s << double_prefix << prefix << "quant table mask: " << r->quantTableMask << '\n';
    *s << double_prefix << prefix << "huffman table mask: " << r->huffmanTableMask[0] << ' ' << r->huffmanTableMask[1]
       << '\n';
    *s << double_prefix << prefix << "scan channel mask: " << r->scanChannelMask << '\n';
    *s << double_prefix << prefix << "scan group mask: " << r->scanGroupMask << '\n';
}

void SdkTrace::Write(const lumoJpegExifSection_t* sections, unsigned int count) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (sections == nullptr) return NullLine(*s, "lumoJpegExifSection_t");
    HeadLine(*s, "lumoJpegExifSection_t");
    Field(*s, "EXIF count") << count << '\n';
    for (unsigned int i = 0; i < count; ++i) {
        *s << double_prefix << prefix << "EXIF[" << i << "]: code = " << sections[i].code << ", "
           << "length = " << sections[i].length << ", "
           << "data pointer = ";
        Pointer(*s, sections[i].data) << '\n';
    }
}

namespace {

template <class Record>
void WriteJfif(SdkTrace& trace, std::ostream& s, const char* type, const Record* r) {
    if (r == nullptr) return NullLine(s, type);
    HeadLine(s, type);
    trace.Write("\tJPEG format", r->jpegFmt);
    Pointer(Field(s, "bytestream pointer"), r->bytestream) << '\n';
    Field(s, "bytestream size") << r->bytestreamSize << '\n';
    Field(s, "width") << r->width << '\n';
    Field(s, "height") << r->height << '\n';
    Field(s, "restart interval") << r->restartInterval << '\n';
}

}  // namespace

void SdkTrace::Write(const lumoJfifInfo_t* r) {
    auto s = GetCurrentStream();
    if (s) WriteJfif(*this, *s, "lumoJfifInfo_t", r);
}

void SdkTrace::Write(const lumoJfifInfoAsync_t* r) {
    auto s = GetCurrentStream();
    if (s) WriteJfif(*this, *s, "lumoJfifInfoAsync_t", r);
}

// ---- conversion, resize and HDR ----

void SdkTrace::Write(lumoRgb_t r) {
    auto s = GetCurrentStream();
    if (!s) return;
    HeadLine(*s, "lumoRgb_t");
    Field(*s, "R") << r.R << '\n';
    Field(*s, "G") << r.G << '\n';
    Field(*s, "B") << r.B << '\n';
}

void SdkTrace::Write(const lumoRgbToGrayscale_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoRgbToGrayscale_t");
    HeadLine(*s, "lumoRgbToGrayscale_t");
    Write("\tCoefficient R:", r->R);
    Write("\tCoefficient G:", r->G);
    Write("\tCoefficient B:", r->B);
}

void SdkTrace::Write(const lumoBitDepthConverter_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoBitDepthConverter_t");
    HeadLine(*s, "lumoBitDepthConverter_t");
    Field(*s, "is override source bits per channel") << (r->isOverrideSourceBitsPerChannel ? 1 : 0) << '\n';
    Field(*s, "override source bits per channel") << r->overrideSourceBitsPerChannel << '\n';
    Field(*s, "target bits per channel") << r->targetBitsPerChannel << '\n';
}

void SdkTrace::Write(const lumoSelectChannel_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoSelectChannel_t");
    HeadLine(*s, "lumoSelectChannel_t");
    Write("\tSelected channel:", r->selectedChannel);
}

void SdkTrace::Write(const char* name, const lumoChannelDescription_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, name);
    HeadLine(*s, name);
    Field(*s, "data") << static_cast<const void*>(r->data) << '\n';
    Field(*s, "width") << r->width << '\n';
    Field(*s, "pitch") << r->pitch << '\n';
    Field(*s, "height") << r->height << '\n';
}

void SdkTrace::Write(const lumoHdrImport_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoHdrImport_t");
    HeadLine(*s, "lumoHdrImport_t");
    *s << double_prefix << "LOG offset: " << static_cast<int>(r->logOffset) << '\n';
}

// ---- tables ----
// Entries are written as numbers (8-bit entries too), one index per line.

template <class Lut, class Entry, size_t N>
void SdkTrace::WriteLut(const char* type, const Lut* record, const Entry (&table)[N]) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (record == nullptr) return NullLine(*s, type);
    if (!GetLUTDump()) return;
    HeadLine(*s, type);
    for (size_t i = 0; i < N; ++i) *s << double_prefix << static_cast<unsigned>(table[i]) << '\n';
}

template <class Lut, class Entry, size_t N>
void SdkTrace::WriteLutColor(const char* type, const Lut* record, const Entry (&r)[N], const Entry (&g)[N],
                             const Entry (&b)[N]) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (record == nullptr) return NullLine(*s, type);
    if (!GetLUTDump()) return;
    HeadLine(*s, type);
    *s << double_prefix << "R\tG\tB\n";
    for (size_t i = 0; i < N; ++i) {
        *s << double_prefix << static_cast<unsigned>(r[i]) << ' ' << static_cast<unsigned>(g[i]) << ' '
           << static_cast<unsigned>(b[i]) << '\n';
    }
}

// The table arrays of a null record are never read: the writers return at the null line.
#define SDK_TRACE_LUT(Type)                                   \
    void SdkTrace::Write(const Type* r) {                     \
        static const Type empty{};                            \
        WriteLut(#Type, r, (r != nullptr ? r : &empty)->lut); \
    }
#define SDK_TRACE_LUT_C(Type)                               \
    void SdkTrace::Write(const Type* r) {                   \
        static const Type empty{};                          \
        const Type* t = r != nullptr ? r : &empty;          \
        WriteLutColor(#Type, r, t->lutR, t->lutG, t->lutB); \
    }
SDK_TRACE_LUT(lumoLut_8_t)
SDK_TRACE_LUT_C(lumoLut_8_C_t)
SDK_TRACE_LUT(lumoLut_8_16_t)
SDK_TRACE_LUT_C(lumoLut_8_16_C_t)
SDK_TRACE_LUT(lumoLut_10_t)
SDK_TRACE_LUT(lumoLut_12_8_t)
SDK_TRACE_LUT_C(lumoLut_12_8_C_t)
SDK_TRACE_LUT(lumoLut_12_t)
SDK_TRACE_LUT_C(lumoLut_12_C_t)
SDK_TRACE_LUT(lumoLut_16_t)
SDK_TRACE_LUT_C(lumoLut_16_C_t)
SDK_TRACE_LUT(lumoLut_16_FR_t)
SDK_TRACE_LUT_C(lumoLut_16_FR_C_t)
SDK_TRACE_LUT(lumoLut_16_8_t)
SDK_TRACE_LUT_C(lumoLut_16_8_C_t)
#undef SDK_TRACE_LUT
#undef SDK_TRACE_LUT_C

void SdkTrace::Write(const lumoColorSaturation_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoColorSaturation_t");
    if (!GetLUTDump()) return;
    HeadLine(*s, "lumoColorSaturation_t");
    *s << double_prefix << "H" << prefix << "S" << prefix << "L\n";
    Floats(*s);
    for (int i = 0; i < 1024; ++i) {
        *s << double_prefix << r->lut[0][i] << prefix << r->lut[1][i] << prefix << r->lut[2][i] << '\n';
    }
}

void SdkTrace::Write(const lumoHdrGray_3x12_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoHdrGray_3x12_t");
    if (!GetLUTDump()) return;
    HeadLine(*s, "lumoHdrGray_3x12_t");
    *s << double_prefix << "lut12\n";
    for (unsigned short v : r->lut12) *s << double_prefix << v << '\n';
    *s << '\n';
    *s << double_prefix << "lut14\n";
    for (unsigned short v : r->lut14) *s << double_prefix << v << '\n';
}

void SdkTrace::Write(const lumoHsvLut3D_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoHsvLut3D_t");
    HeadLine(*s, "lumoHsvLut3D_t");
    Field(*s, "dimH") << r->dimH << '\n';
    Field(*s, "operationH") << EnumToString(r->operationH) << '\n';
    Field(*s, "dimS") << r->dimS << '\n';
    Field(*s, "operationS") << EnumToString(r->operationS) << '\n';
    Field(*s, "dimV") << r->dimV << '\n';
    Field(*s, "operationV") << EnumToString(r->operationV) << '\n';
}

void SdkTrace::Write(const lumoRGBLut_3D_t* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "lumoRGBLut_3D_t");
    HeadLine(*s, "lumoRGBLut_3D_t");
    Field(*s, "size1D") << r->size1D << '\n';
}

void SdkTrace::Write(const cudaMemcpy3DParms* r) {
    auto s = GetCurrentStream();
    if (!s) return;
    if (r == nullptr) return NullLine(*s, "cudaMemcpy3DParms");
    HeadLine(*s, "cudaMemcpy3DParms");
    Field(*s, "source pointer") << static_cast<unsigned long long>(r->srcPtr.xsize) << " x "
                                << static_cast<unsigned long long>(r->srcPtr.ysize) << " @ "
                                << static_cast<unsigned long long>(r->srcPtr.pitch) << '\n';
    Field(*s, "size") << static_cast<unsigned long long>(r->extent.width) << " x "
                      << static_cast<unsigned long long>(r->extent.height) << " @ "
                      << static_cast<unsigned long long>(r->extent.depth) << '\n';
}
