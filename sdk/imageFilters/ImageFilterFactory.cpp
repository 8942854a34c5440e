// ImageFilterFactory.cpp - the table of filter types and their source formats, and the factory
#include "ImageFilterFactory.h"

#include <memory>

#include "ImageFilterBadPixelCorrection.h"
#include "ImageFilterBaseColorCorrection.h"
#include "ImageFilterBayerBlackShift.h"
#include "ImageFilterBinning.h"
#include "ImageFilterColorSaturation.h"
#include "ImageFilterColumn.h"
#include "ImageFilterDefringe.h"
#include "ImageFilterFfc.h"
#include "ImageFilterGaussianSharpen.h"
#include "ImageFilterHighlightRecovery.h"
#include "ImageFilterLut.h"
#include "ImageFilterLut3D.h"
#include "ImageFilterLutBayer.h"
#include "ImageFilterMad.h"
#include "ImageFilterMedian.h"
#include "ImageFilterNlmDenoiser.h"
#include "ImageFilterToneCurve.h"
#include "ImageFilterWhiteBalance.h"
#include "core/lumoException.h"

namespace {

constexpr uint32_t Bit(lumoSurfaceFormat_t f) { return 1u << unsigned(f); }

constexpr uint32_t kI8 = Bit(LUMO_I8);
constexpr uint32_t kI10 = Bit(LUMO_I10);
constexpr uint32_t kI12 = Bit(LUMO_I12);
constexpr uint32_t kI14 = Bit(LUMO_I14);
constexpr uint32_t kI16 = Bit(LUMO_I16);
constexpr uint32_t kRGB8 = Bit(LUMO_RGB8);
constexpr uint32_t kP12 = Bit(LUMO_RGB12_PLANAR);
constexpr uint32_t kP16 = Bit(LUMO_RGB16_PLANAR);
// The Gaussian kernels serve 8-bit gray and three-channel formats, 12/16-bit gray and planar RGB.
constexpr uint32_t kGaussian =
    kI8 | kI12 | kI16 | kRGB8 | Bit(LUMO_BGR8) | Bit(LUMO_CRCBY) | Bit(LUMO_YCBCR) | kP12 | kP16;

// Source formats of each filter type (index = type).
constexpr uint32_t kSourceFormats[47] = {
    0,  // 0: no type
    kGaussian,  // 1 Gaussian sharpen
    kI8 | kRGB8,
    kRGB8,
    kI8 | kRGB8,
    kRGB8,  // 2..5
    kI8 | kRGB8,
    kRGB8,
    kI8,  // 6..8
    kI10,
    kI10,  // 9, 10
    kI12 | kP12,
    kP12,
    kI12 | kP12,
    kP12,  // 11..14
    kI12 | kP12,
    kP12,
    kI12,  // 15..17
    kI14,
    kI14,  // 18, 19
    kI16 | kP16,
    kP16,
    kI16 | kP16,
    kP16,  // 20..23
    kI16,
    kI16 | kP16,
    kP16,
    kI16,  // 24..27
    kP12 | kP16,
    kP12 | kP16,
    kP16,  // 28..30
    kI8 | kI10 | kI12 | kI14 | kI16,  // 31 SAM
    kI10 | kI12 | kI14 | kI16,  // 32 SAM16
    kI8 | kI12 | kI16 | kRGB8 | kP12 | kP16,  // 33 base colour correction
    kI8 | kI12 | kI16,  // 34 white balance
    kI12,  // 35 column filter
    kRGB8 | kP12 | kP16,
    kRGB8 | kP12 | kP16,  // 36, 37 colour saturation
    kI12 | kI16 | kP12 | kP16,  // 38 median
    kI12 | kI16,  // 39 Bayer black shift
    kP12 | kP16,  // 40 defringe
    kI8 | kI10 | kI12 | kI14 | kI16,  // 41 bad-pixel correction
    kI12 | kI16,  // 42 binning
    kGaussian,  // 43 Gaussian blur
    kI12 | kI16,  // 44 flat-field correction
    kP12 | kP16,  // 45 highlight recovery
    kI16 | kP16,  // 46 NLM denoiser
};

bool IsTableType(lumoImageFilterType_t type) {
    switch (type) {
        case LUMO_LUT_8_8:
        case LUMO_LUT_8_8_COLOR:
        case LUMO_LUT_8_12:
        case LUMO_LUT_8_12_COLOR:
        case LUMO_LUT_8_16:
        case LUMO_LUT_8_16_COLOR:
        case LUMO_LUT_10_16:
        case LUMO_LUT_12_8:
        case LUMO_LUT_12_8_COLOR:
        case LUMO_LUT_12_12:
        case LUMO_LUT_12_12_COLOR:
        case LUMO_LUT_12_16:
        case LUMO_LUT_12_16_COLOR:
        case LUMO_LUT_14_16:
        case LUMO_LUT_16_16:
        case LUMO_LUT_16_16_COLOR:
        case LUMO_LUT_16_8:
        case LUMO_LUT_16_8_COLOR:
        case LUMO_LUT_16_16_FULL_RANGE:
        case LUMO_LUT_16_16_FULL_RANGE_COLOR:
            return true;
        default:
            return false;
    }
}

bool IsKnownType(lumoImageFilterType_t type) { return int(type) >= 1 && int(type) <= 46; }

}  // namespace

bool IsFilterSourceFormat(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (!IsKnownType(type)) return false;
    if (unsigned(format) > 31u) return false;
    return (kSourceFormats[type] & Bit(format)) != 0;
}

IImageFilter* MakeImageFilter(lumoImageFilterType_t type, lumoSurfaceFormat_t format) {
    if (!IsKnownType(type)) LUMO_THROW(LUMO_INVALID_VALUE);
    if (!IsFilterSourceFormat(type, format)) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    IImageFilter* filter = nullptr;
    if (IsTableType(type)) {
        filter = MakeLutFilter(type, format);
    } else {
        switch (type) {
            case LUMO_SAM:
            case LUMO_SAM16:
                filter = MakeMadFilter(type, format);
                break;
            case LUMO_BASE_COLOR_CORRECTION:
                filter = MakeBaseColorCorrectionFilter(format);
                break;
            case LUMO_WHITE_BALANCE:
                filter = MakeWhiteBalanceFilter(format);
                break;
            case LUMO_BAD_PIXEL_CORRECTION_5X5:
                filter = MakeBadPixelCorrectionFilter(format);
                break;
            case LUMO_NLM_DENOISER:
                filter = MakeNlmDenoiserFilter(format);
                break;
            case LUMO_GAUSSIAN_SHARPEN:
            case LUMO_GAUSSIAN_BLUR:
                filter = MakeGaussianFilter(type, format);
                break;
            case LUMO_LUT_8_16_BAYER:
            case LUMO_LUT_10_16_BAYER:
            case LUMO_LUT_12_16_BAYER:
            case LUMO_LUT_14_16_BAYER:
            case LUMO_LUT_16_16_BAYER:
            case LUMO_LUT_16_16_FULL_RANGE_BAYER:
                filter = MakeLutBayerFilter(type, format);
                break;
            case LUMO_BAYER_BLACK_SHIFT:
                filter = MakeBayerBlackShiftFilter(format);
                break;
            case LUMO_FLAT_FIELD_CORRECTION:
                filter = MakeFfcFilter(format);
                break;
            case LUMO_TONE_CURVE:
                filter = MakeToneCurveFilter(format);
                break;
            case LUMO_HIGHLIGHT_RECOVERY:
                filter = MakeHighlightRecoveryFilter(format);
                break;
            case LUMO_MEDIAN_FILTER:
                filter = MakeMedianFilter(format);
                break;
            case LUMO_COLUMN_FILTER:
                filter = MakeColumnFilter(format);
                break;
            case LUMO_BINNING:
                filter = MakeBinningFilter(format);
                break;
            case LUMO_DEFRINGE:
                filter = MakeDefringeFilter(format);
                break;
            case LUMO_HSV_3D_LUT:
            case LUMO_RGB_3D_LUT:
                filter = MakeLut3DFilter(type, format);
                break;
            case LUMO_COLOR_SATURATION_HSL:
            case LUMO_COLOR_SATURATION_HSV:
                filter = MakeColorSaturationFilter(format);
                break;
            default:
                break;  // a type without a class in this library
        }
    }
    if (filter == nullptr) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    return filter;
}

void lumoImageFiltersHandleStruct::Build(lumoImageFilterType_t type, void* staticParameters, unsigned maxWidth,
                                         unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer,
                                         lumoDeviceSurfaceBuffer_t** dstBuffer) {
    signature = kLumoHandleSignature;
    filter = nullptr;
    if (!IsKnownType(type)) LUMO_THROW(LUMO_INVALID_VALUE);
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    std::unique_ptr<IImageFilter> made(MakeImageFilter(type, srcBuffer->surfaceFmt));
    made->Create(srcBuffer->surfaceFmt, type, staticParameters, maxWidth, maxHeight, srcBuffer, dstBuffer);
    filter = made.release();
}

void lumoImageFiltersHandleStruct::GetAllocatedGpuMemorySize(unsigned long* size) const {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = 0;
    if (filter != nullptr) filter->GetAllocatedGpuMemorySize(size);
}
