/* lumoBase.h - export macro, status codes, surface formats, the shared enumerations and the surface records */
#ifndef LUMO_BASE_H
#define LUMO_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LUMO_EXTERN_C extern "C"
#else
#define LUMO_EXTERN_C
#endif
#define LUMO_API LUMO_EXTERN_C __attribute__((visibility("default")))

/* The enumerations are 32-bit ints on both sides; in C++ every int value is a valid value of
   them (a caller's out-of-range value is refused by the library, never undefined). */
#ifdef __cplusplus
#define LUMO_ENUM_INT : int
#else
#define LUMO_ENUM_INT
#endif

/* Result of every exported function. */
typedef enum LUMO_ENUM_INT {
    LUMO_OK = 0,
    LUMO_INVALID_DEVICE = 2, /* no usable device */
    LUMO_INCOMPATIBLE_DEVICE = 3, /* compute capability below 3.0 */
    LUMO_INSUFFICIENT_DEVICE_MEMORY = 4, /* a device allocation failed */
    LUMO_INSUFFICIENT_HOST_MEMORY = 5, /* a pinned host allocation failed */
    LUMO_INVALID_HANDLE = 6, /* the handle's signature word is wrong */
    LUMO_INVALID_VALUE = 7, /* an argument value is refused */
    LUMO_UNAPPLICABLE_OPERATION = 8, /* the operation does not apply to this component */
    LUMO_INVALID_SIZE = 9, /* a size, pitch or index is out of range */
    LUMO_UNALIGNED_DATA = 10, /* data or sizes are not aligned as needed */
    LUMO_INVALID_TABLE = 11, /* a caller's table is invalid */
    LUMO_BITSTREAM_CORRUPT = 12, /* a compressed bit stream is corrupt */
    LUMO_EXECUTION_FAILURE = 13, /* a device copy or stream synchronisation failed */
    LUMO_INTERNAL_ERROR = 14, /* a kernel launch or another device call failed */
    LUMO_UNSUPPORTED_SURFACE = 15, /* the surface format is not served here */
    LUMO_IO_ERROR = 16, /* a file cannot be opened */
    LUMO_INVALID_FORMAT = 17, /* a format or layout argument is wrong */
    LUMO_UNSUPPORTED_FORMAT = 18, /* an enumeration value that is not served */
    LUMO_TIMEOUT = 21, /* a wait timed out */
    LUMO_UNKNOWN_ERROR = 23, /* a failure that is not an SDK failure */
    LUMO_INSUFFICIENT_DRIVER = 24 /* the driver is older than the runtime */
} lumoStatus_t;

/* Surface formats. 0..9 are named by callers; 10..14 are the library's own. */
typedef enum LUMO_ENUM_INT {
    LUMO_I8 = 0,
    LUMO_I10 = 1, /* 10 significant bits in 16 */
    LUMO_I12 = 2, /* 12 bits in 16 */
    LUMO_I14 = 3, /* 14 bits in 16 */
    LUMO_I16 = 4,
    LUMO_RGB8 = 5, /* interleaved R, G, B */
    LUMO_BGR8 = 6, /* interleaved B, G, R */
    LUMO_RGB12 = 7, /* interleaved, 12 bits in 16 */
    LUMO_RGB16 = 8, /* interleaved, 16 bits */
    LUMO_BGRX8 = 9, /* B, G, R, unused; imported as RGB8 */
    LUMO_CRCBY = 10,
    LUMO_YCBCR = 11,
    LUMO_C3X32 = 12, /* three 32-bit channels */
    LUMO_RGB12_PLANAR = 13, /* three 16-bit planes holding 12 bits */
    LUMO_RGB16_PLANAR = 14 /* three 16-bit planes */
} lumoSurfaceFormat_t;

typedef enum LUMO_ENUM_INT {
    LUMO_BAYER_NONE = 0,
    LUMO_BAYER_RGGB = 1,
    LUMO_BAYER_BGGR = 2,
    LUMO_BAYER_GBRG = 3,
    LUMO_BAYER_GRBG = 4
} lumoBayerPattern_t;

typedef enum LUMO_ENUM_INT {
    LUMO_DFPD = 0,
    LUMO_HQLI = 1,
    LUMO_MG = 2,
    LUMO_BINNING_2X2 = 5,
    LUMO_BINNING_4X4 = 6,
    LUMO_BINNING_8X8 = 7,
    LUMO_L7 = 8,
    LUMO_AMAZE = 9
} lumoDebayerType_t;

typedef enum LUMO_ENUM_INT { LUMO_BINNING_NONE = 0, LUMO_BINNING_SUM = 1, LUMO_BINNING_AVERAGE = 2 } lumoBinningMode_t;

typedef enum LUMO_ENUM_INT { LUMO_CONVERT_NONE = 0, LUMO_CONVERT_BGR = 1 } lumoConvertType_t;

/* Packed raw layouts of a camera's sensor data. */
typedef enum LUMO_ENUM_INT {
    LUMO_MONOCHROME_12_BIT_PACKED = 0,
    LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT = 1,
    LUMO_MONOCHROME_10_BIT_PACKED = 2,
    LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT = 3,
    LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT = 4
} lumoRawFormat_t;

typedef enum LUMO_ENUM_INT { LUMO_CHANNEL_R = 0, LUMO_CHANNEL_G = 1, LUMO_CHANNEL_B = 2 } lumoChannelType_t;

typedef enum LUMO_ENUM_INT { LUMO_LANCZOS = 1 } lumoResizeType_t;

/* One bit per transform. 16 and 64 rotate like 8 and 32 with a second kernel family. */
typedef enum LUMO_ENUM_INT {
    LUMO_FLIP = 1,
    LUMO_FLOP = 2,
    LUMO_ROTATION_180 = 4,
    LUMO_ROTATION_90_LEFT = 8,
    LUMO_ROTATION_90_LEFT_ALT = 16,
    LUMO_ROTATION_90_RIGHT = 32,
    LUMO_ROTATION_90_RIGHT_ALT = 64
} lumoAffineTransformations_t;

typedef enum LUMO_ENUM_INT {
    LUMO_OP_REPLACE = 0,
    LUMO_OP_ADD = 1,
    LUMO_OP_MULTIPLY = 2
} lumoColorSaturationOperationType_t;

typedef enum LUMO_ENUM_INT {
    LUMO_HISTOGRAM_COMMON = 0,
    LUMO_HISTOGRAM_BAYER = 1,
    LUMO_HISTOGRAM_BAYER_G1G2 = 2,
    LUMO_HISTOGRAM_PARADE = 3
} lumoHistogramType_t;

typedef enum LUMO_ENUM_INT { LUMO_HDR_16_BITS = 0, LUMO_HDR_32_BITS = 1 } lumoHDRImportType_t;

typedef enum LUMO_ENUM_INT { LUMO_GRAY_3X12 = 0 } lumoHDRBuilderFormat_t;

typedef enum LUMO_ENUM_INT { LUMO_EXPOSURE_X1 = 0, LUMO_EXPOSURE_X4 = 1, LUMO_EXPOSURE_X16 = 2 } lumoHDRImageExposure_t;

typedef enum LUMO_ENUM_INT {
    LUMO_UNKNOWN = 0,
    LUMO_HARD = 1,
    LUMO_SOFT = 2,
    LUMO_GARROTE = 3
} lumoDenoiseThresholdFunctionType_t;

typedef enum LUMO_ENUM_INT { LUMO_CDF_9_7 = 0, LUMO_CDF_5_3 = 1 } lumoWaveletType_t;

/* Kinds of pipeline stages. */
typedef enum LUMO_ENUM_INT {
    LUMO_IMPORT_FROM_HOST = 0,
    LUMO_IMPORT_FROM_DEVICE = 1,
    LUMO_RAW_IMPORT_FROM_HOST = 2,
    LUMO_RAW_IMPORT_FROM_DEVICE = 3,
    LUMO_SDI_IMPORT_FROM_HOST = 4,
    LUMO_SDI_IMPORT_FROM_DEVICE = 5,
    LUMO_EXPORT_TO_HOST = 6,
    LUMO_EXPORT_TO_DEVICE = 7,
    LUMO_RAW_EXPORT_TO_HOST = 8,
    LUMO_RAW_EXPORT_TO_DEVICE = 9,
    LUMO_SDI_EXPORT_TO_HOST = 10,
    LUMO_SDI_EXPORT_TO_DEVICE = 11,
    LUMO_JPEG_ENCODER = 12,
    LUMO_JPEG_DECODER = 13,
    LUMO_DEBAYER = 14,
    LUMO_RESIZE = 15,
    LUMO_FILTER = 16,
    LUMO_CROP = 17,
    LUMO_AFFINE = 18,
    LUMO_SURFACE_CONVERTER = 19,
    LUMO_DENOISE = 20,
} lumoComponentType_t;

/* Image filter kinds; 43, 44 and 46 have no display text. */
typedef enum LUMO_ENUM_INT {
    LUMO_GAUSSIAN_SHARPEN = 1,
    LUMO_LUT_8_8 = 2,
    LUMO_LUT_8_8_COLOR = 3,
    LUMO_LUT_8_12 = 4,
    LUMO_LUT_8_12_COLOR = 5,
    LUMO_LUT_8_16 = 6,
    LUMO_LUT_8_16_COLOR = 7,
    LUMO_LUT_8_16_BAYER = 8,
    LUMO_LUT_10_16 = 9,
    LUMO_LUT_10_16_BAYER = 10,
    LUMO_LUT_12_8 = 11,
    LUMO_LUT_12_8_COLOR = 12,
    LUMO_LUT_12_12 = 13,
    LUMO_LUT_12_12_COLOR = 14,
    LUMO_LUT_12_16 = 15,
    LUMO_LUT_12_16_COLOR = 16,
    LUMO_LUT_12_16_BAYER = 17,
    LUMO_LUT_14_16 = 18,
    LUMO_LUT_14_16_BAYER = 19,
    LUMO_LUT_16_16 = 20,
    LUMO_LUT_16_16_COLOR = 21,
    LUMO_LUT_16_8 = 22,
    LUMO_LUT_16_8_COLOR = 23,
    LUMO_LUT_16_16_BAYER = 24,
    LUMO_LUT_16_16_FULL_RANGE = 25,
    LUMO_LUT_16_16_FULL_RANGE_COLOR = 26,
    LUMO_LUT_16_16_FULL_RANGE_BAYER = 27,
    LUMO_HSV_3D_LUT = 28,
    LUMO_RGB_3D_LUT = 29,
    LUMO_TONE_CURVE = 30,
    LUMO_SAM = 31,
    LUMO_SAM16 = 32,
    LUMO_BASE_COLOR_CORRECTION = 33,
    LUMO_WHITE_BALANCE = 34,
    LUMO_COLUMN_FILTER = 35,
    LUMO_COLOR_SATURATION_HSL = 36,
    LUMO_COLOR_SATURATION_HSV = 37,
    LUMO_MEDIAN_FILTER = 38,
    LUMO_BAYER_BLACK_SHIFT = 39,
    LUMO_DEFRINGE = 40,
    LUMO_BAD_PIXEL_CORRECTION_5X5 = 41,
    LUMO_BINNING = 42,
    LUMO_GAUSSIAN_BLUR = 43,
    LUMO_FLAT_FIELD_CORRECTION = 44,
    LUMO_HIGHLIGHT_RECOVERY = 45,
    LUMO_NLM_DENOISER = 46,
} lumoImageFilterType_t;

/* Wire formats of the SDI converters. */
typedef enum LUMO_ENUM_INT {
    LUMO_YV12_BT_601_FULL_RANGE = 0,
    LUMO_YV12_BT_601 = 1,
    LUMO_YV12_BT_709 = 2,
    LUMO_YV12_BT_2020 = 3,
    LUMO_NV12_BT_601_FULL_RANGE = 4,
    LUMO_NV12_BT_601 = 5,
    LUMO_NV12_BT_709 = 6,
    LUMO_NV12_BT_2020 = 7,
    LUMO_P010_BT_601_FULL_RANGE = 8,
    LUMO_P010_BT_601 = 9,
    LUMO_P010_BT_709 = 10,
    LUMO_P010_BT_2020 = 11,
    LUMO_YCBCR420_BT_601_FULL_RANGE = 12,
    LUMO_YCBCR420_BT_601 = 13,
    LUMO_YCBCR420_BT_709 = 14,
    LUMO_YCBCR420_BT_2020 = 15,
    LUMO_YCBCR420_BT_601_10_BIT_LSBZ_FULL_RANGE = 16,
    LUMO_YCBCR420_BT_601_10_BIT_LSBZ = 17,
    LUMO_YCBCR420_BT_709_10_BIT_LSBZ = 18,
    LUMO_YCBCR420_BT_2020_10_BIT_LSBZ = 19,
    LUMO_YCBCR420_BT_601_10_BIT_MSBZ_FULL_RANGE = 20,
    LUMO_YCBCR420_BT_601_10_BIT_MSBZ = 21,
    LUMO_YCBCR420_BT_709_10_BIT_MSBZ = 22,
    LUMO_YCBCR420_BT_2020_10_BIT_MSBZ = 23,
    LUMO_CBYCRY422_BT_601_FULL_RANGE = 24,
    LUMO_CBYCRY422_BT_601 = 25,
    LUMO_CBYCRY422_BT_709 = 26,
    LUMO_CBYCRY422_BT_2020 = 27,
    LUMO_CRYCBY422_BT_601_FULL_RANGE = 28,
    LUMO_CRYCBY422_BT_601 = 29,
    LUMO_CRYCBY422_BT_709 = 30,
    LUMO_CRYCBY422_BT_2020 = 31,
    LUMO_CRYCBY422_10_BIT_PACKED_BT_2020 = 32,
    LUMO_CRYCBY422_BT_601_10_BIT_PACKED_FULL_RANGE = 33,
    LUMO_CRYCBY422_10_BIT_PACKED_BT_601 = 34,
    LUMO_CRYCBY422_10_BIT_PACKED_BT_709 = 35,
    LUMO_YCBCR422_BT_601_FULL_RANGE = 36,
    LUMO_YCBCR422_BT_601 = 37,
    LUMO_YCBCR422_BT_709 = 38,
    LUMO_YCBCR422_BT_2020 = 39,
    LUMO_YCBCR422_BT_601_10_BIT_MSBZ_FULL_RANGE = 40,
    LUMO_YCBCR422_BT_601_10_BIT_MSBZ = 41,
    LUMO_YCBCR422_BT_709_10_BIT_MSBZ = 42,
    LUMO_YCBCR422_BT_2020_10_BIT_MSBZ = 43,
    LUMO_YCBCR422_BT_601_10_BIT_LSBZ_FULL_RANGE = 44,
    LUMO_YCBCR422_BT_601_10_BIT_LSBZ = 45,
    LUMO_YCBCR422_BT_709_10_BIT_LSBZ = 46,
    LUMO_YCBCR422_BT_2020_10_BIT_LSBZ = 47,
    LUMO_YCBCR444_BT_601_FULL_RANGE = 48,
    LUMO_YCBCR444_BT_601 = 49,
    LUMO_YCBCR444_BT_709 = 50,
    LUMO_YCBCR444_BT_2020 = 51,
    LUMO_YCBCR444_BT_601_10_BIT_LSBZ_FULL_RANGE = 52,
    LUMO_YCBCR444_BT_601_10_BIT_LSBZ = 53,
    LUMO_YCBCR444_BT_709_10_BIT_LSBZ = 54,
    LUMO_YCBCR444_BT_2020_10_BIT_LSBZ = 55,
    LUMO_RGBA_ALPHA = 56,
    LUMO_BMR_10_BITS = 57,
    LUMO_BMR_12_BITS_BIG_ENDIAN = 58,
    LUMO_BMR_12_BITS = 59,
    LUMO_BMR_10_BITS_BIG_ENDIAN = 60,
} lumoSDIFormat_t;

/* Interpolation choices of the NPP plug-in libraries. */
typedef enum LUMO_ENUM_INT {
    NPP_INTER_LINEAR = 0,
    NPP_INTER_CUBIC = 1,
    NPP_INTER_CUBIC2P_BSPLINE = 2,
    NPP_INTER_CUBIC2P_CATMULLROM = 3,
    NPP_INTER_CUBIC2P_B05C03 = 4,
    NPP_INTER_SUPER = 5,
    NPP_INTER_LANCZOS = 6
} lumoNPPImageInterpolation_t;

/* The device surface descriptor; opaque to callers, created and owned by components
   (or by lumoDeviceSurfaceBufferStubCreate). */
typedef struct lumoDeviceSurfaceBuffer_t lumoDeviceSurfaceBuffer_t;

/* What lumoGetDeviceSurfaceBufferInfo reports about a descriptor. */
typedef struct {
    uint32_t surfaceFmt;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t maxPitch;
} lumoDeviceSurfaceBufferInfo_t;

/* One plane of a caller's buffer. */
typedef struct {
    unsigned char* data;
    uint32_t width;
    uint32_t pitch; /* bytes between row starts */
    uint32_t height;
} lumoChannelDescription_t;

#endif
