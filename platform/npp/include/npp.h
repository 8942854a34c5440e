/* npp.h - the NPP image-processing subset the plug-in libraries call, with NPP's names, types,
 * status values and semantics, implemented on the device layer's memory.
 *
 * Conventions of every function:
 *  - images are device memory (or managed memory) addressed by a plane pointer and a row step
 *    in bytes; a pointer outside device memory, or an image that does not fit its allocation,
 *    gives NPP_CUDA_KERNEL_EXECUTION_ERROR and writes nothing;
 *  - a null pointer gives NPP_NULL_POINTER_ERROR, a region with a side of 0 or below
 *    NPP_SIZE_ERROR, a step below the row or not positive NPP_STEP_ERROR;
 *  - work is queued on the stream of nppSetStream (the legacy stream by default) and runs in
 *    order with the other work of that stream;
 *  - 32-bit float results are rounded to nearest (halves away from zero) and saturated to
 *    the destination type.
 */
#ifndef QUORVEX_NPP_H
#define QUORVEX_NPP_H

#include <cuda_runtime.h>

#ifdef __cplusplus
#define NPP_EXTERN_C extern "C"
#else
#define NPP_EXTERN_C
#endif
#define NPP_FN NPP_EXTERN_C __attribute__((visibility("default")))

typedef unsigned char Npp8u;
typedef unsigned short Npp16u;
typedef short Npp16s;
typedef int Npp32s;
typedef float Npp32f;
typedef double Npp64f;

typedef struct {
    int width;
    int height;
} NppiSize;

typedef struct {
    int x;
    int y;
} NppiPoint;

typedef struct {
    int x;
    int y;
    int width;
    int height;
} NppiRect;

typedef enum {
    NPP_NOT_SUPPORTED_MODE_ERROR = -9999,
    NPP_CUDA_KERNEL_EXECUTION_ERROR = -1000,
    NPP_RESIZE_FACTOR_ERROR = -23,
    NPP_INTERPOLATION_ERROR = -22,
    NPP_STEP_ERROR = -14,
    NPP_MASK_SIZE_ERROR = -33,
    NPP_ANCHOR_ERROR = -34,
    NPP_NULL_POINTER_ERROR = -8,
    NPP_SIZE_ERROR = -6,
    NPP_BAD_ARGUMENT_ERROR = -5,
    NPP_NO_ERROR = 0,
    NPP_SUCCESS = 0,
    NPP_NO_OPERATION_WARNING = 1,
    NPP_WRONG_INTERSECTION_ROI_WARNING = 29
} NppStatus;

typedef enum {
    NPPI_INTER_UNDEFINED = 0,
    NPPI_INTER_NN = 1,
    NPPI_INTER_LINEAR = 2,
    NPPI_INTER_CUBIC = 4,
    NPPI_INTER_CUBIC2P_BSPLINE = 5,
    NPPI_INTER_CUBIC2P_CATMULLROM = 6,
    NPPI_INTER_CUBIC2P_B05C03 = 7,
    NPPI_INTER_SUPER = 8,
    NPPI_INTER_LANCZOS = 16
} NppiInterpolationMode;

typedef enum {
    NPP_BORDER_UNDEFINED = 0,
    NPP_BORDER_NONE = 0,
    NPP_BORDER_CONSTANT = 1,
    NPP_BORDER_REPLICATE = 2,
    NPP_BORDER_WRAP = 3,
    NPP_BORDER_MIRROR = 4
} NppiBorderType;

/* Stream of the calling process's NPP work (one per process, as NPP's). */
NPP_FN NppStatus nppSetStream(cudaStream_t stream);
NPP_FN cudaStream_t nppGetStream(void);

/* Separable Gaussian with a caller kernel: the nFilterTaps weights are applied along the rows,
 * then along the columns, of the region that starts at oSrcOffset of an oSrcSize image; pixels
 * outside the image take the nearest image pixel (only NPP_BORDER_REPLICATE is served). The
 * taps are centred: tap j weighs the pixel at distance j - nFilterTaps / 2. */
NPP_FN NppStatus nppiFilterGaussAdvancedBorder_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                      NppiPoint oSrcOffset, Npp8u* pDst, Npp32s nDstStep,
                                                      NppiSize oSizeROI, int nFilterTaps, const Npp32f* pFilterTaps,
                                                      NppiBorderType eBorderType);
NPP_FN NppStatus nppiFilterGaussAdvancedBorder_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                       NppiPoint oSrcOffset, Npp16u* pDst, Npp32s nDstStep,
                                                       NppiSize oSizeROI, int nFilterTaps, const Npp32f* pFilterTaps,
                                                       NppiBorderType eBorderType);
NPP_FN NppStatus nppiFilterGaussAdvancedBorder_8u_C3R(const Npp8u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                      NppiPoint oSrcOffset, Npp8u* pDst, Npp32s nDstStep,
                                                      NppiSize oSizeROI, int nFilterTaps, const Npp32f* pFilterTaps,
                                                      NppiBorderType eBorderType);

/* One-dimensional filters without border handling: dst(x, y) = sum over j of
 * kernel[j] * src(x, y - nAnchor + j) (column) or src(x - nAnchor + j, y) (row), a
 * correlation; the caller keeps every pixel read inside the source's allocation. */
NPP_FN NppStatus nppiFilterColumn32f_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, Npp8u* pDst, Npp32s nDstStep,
                                            NppiSize oROI, const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor);
NPP_FN NppStatus nppiFilterRow32f_8u_C1R(const Npp8u* pSrc, Npp32s nSrcStep, Npp8u* pDst, Npp32s nDstStep,
                                         NppiSize oROI, const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor);
/* The same correlation over the region at oSrcOffset of an oSrcSize image; reads outside the
 * image take the nearest image pixel (only NPP_BORDER_REPLICATE is served). */
NPP_FN NppStatus nppiFilterColumnBorder32f_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                   NppiPoint oSrcOffset, Npp16u* pDst, Npp32s nDstStep,
                                                   NppiSize oSizeROI, const Npp32f* pKernel, Npp32s nMaskSize,
                                                   Npp32s nAnchor, NppiBorderType eBorderType);
NPP_FN NppStatus nppiFilterRowBorder32f_16u_C1R(const Npp16u* pSrc, Npp32s nSrcStep, NppiSize oSrcSize,
                                                NppiPoint oSrcOffset, Npp16u* pDst, Npp32s nDstStep, NppiSize oSizeROI,
                                                const Npp32f* pKernel, Npp32s nMaskSize, Npp32s nAnchor,
                                                NppiBorderType eBorderType);

/* Video-range BT.601 between interleaved RGB and three YCbCr planes:
 *   Y  =  0.257 R + 0.504 G + 0.098 B + 16
 *   Cb = -0.148 R - 0.291 G + 0.439 B + 128
 *   Cr =  0.439 R - 0.368 G - 0.071 B + 128
 *   R = 1.164 (Y - 16) + 1.596 (Cr - 128)
 *   G = 1.164 (Y - 16) - 0.813 (Cr - 128) - 0.392 (Cb - 128)
 *   B = 1.164 (Y - 16) + 2.017 (Cb - 128)
 * pDst / pSrc of the planar side hold three plane pointers; one step serves all three planes. */
NPP_FN NppStatus nppiRGBToYCbCr_8u_C3P3R(const Npp8u* pSrc, int nSrcStep, Npp8u* pDst[3], int nDstStep,
                                         NppiSize oSizeROI);
NPP_FN NppStatus nppiYCbCrToRGB_8u_P3C3R(const Npp8u* const pSrc[3], int nSrcStep, Npp8u* pDst, int nDstStep,
                                         NppiSize oSizeROI);

/* Rotation by nAngle degrees about the origin, then a shift: a point (x, y) moves to
 *   x' = x cos a + y sin a + nShiftX,   y' = -x sin a + y cos a + nShiftY
 * (counter-clockwise on screen, where y points down). Pixel (i, j) covers [i, i + 1) x [j, j + 1).
 * aQuad receives the images of the source rectangle's corners in this order:
 * [0] (x, y), [1] (x, y + height), [2] (x + width, y + height), [3] (x + width, y): left bottom,
 * left top, right top and right bottom as seen with the y axis pointing up. */
NPP_FN NppStatus nppiGetRotateQuad(NppiRect oSrcROI, double aQuad[4][2], double nAngle, double nShiftX, double nShiftY);
/* Every destination pixel of oDstROI whose centre maps back into oSrcROI is sampled from the
 * source (NPPI_INTER_NN, NPPI_INTER_LINEAR or NPPI_INTER_CUBIC; any other mode gives
 * NPP_INTERPOLATION_ERROR); the other pixels are left as they are. */
NPP_FN NppStatus nppiRotate_8u_C1R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp8u* pDst,
                                   int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                                   int eInterpolation);
NPP_FN NppStatus nppiRotate_16u_C1R(const Npp16u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp16u* pDst,
                                    int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                                    int eInterpolation);
NPP_FN NppStatus nppiRotate_8u_C3R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI, Npp8u* pDst,
                                   int nDstStep, NppiRect oDstROI, double nAngle, double nShiftX, double nShiftY,
                                   int eInterpolation);

/* The destination rectangle of a square-pixel resize: the source rectangle's edges mapped by
 * x' = x * nXFactor + nXShift (likewise y), the left and top edges rounded down, the right and
 * bottom edges rounded to nearest; its size never shrinks when a factor grows. */
NPP_FN NppStatus nppiGetResizeRect(NppiRect oSrcROI, NppiRect* pDstRect, double nXFactor, double nYFactor,
                                   double nXShift, double nYShift, int eInterpolation);
/* Square-pixel resize: destination pixel (x, y) of oDstROI samples the source at
 * ((x + 0.5 - nXShift) / nXFactor - 0.5, (y + 0.5 - nYShift) / nYFactor - 0.5), reads outside
 * oSrcROI taking the nearest pixel inside it. Modes: NPPI_INTER_NN, NPPI_INTER_LINEAR,
 * NPPI_INTER_CUBIC (Catmull-Rom), NPPI_INTER_CUBIC2P_BSPLINE (B = 1, C = 0),
 * NPPI_INTER_CUBIC2P_CATMULLROM (B = 0, C = 1/2), NPPI_INTER_CUBIC2P_B05C03 (B = 1/2, C = 3/10),
 * NPPI_INTER_LANCZOS (a = 3, widened by the factor when shrinking) and NPPI_INTER_SUPER
 * (area average, factors up to 1 only: NPP_RESIZE_FACTOR_ERROR otherwise); any other mode gives
 * NPP_INTERPOLATION_ERROR, a factor that is not positive and finite NPP_RESIZE_FACTOR_ERROR. */
NPP_FN NppStatus nppiResizeSqrPixel_8u_C3R(const Npp8u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI,
                                           Npp8u* pDst, int nDstStep, NppiRect oDstROI, double nXFactor,
                                           double nYFactor, double nXShift, double nYShift, int eInterpolation);
NPP_FN NppStatus nppiResizeSqrPixel_16u_C1R(const Npp16u* pSrc, NppiSize oSrcSize, int nSrcStep, NppiRect oSrcROI,
                                            Npp16u* pDst, int nDstStep, NppiRect oDstROI, double nXFactor,
                                            double nYFactor, double nXShift, double nYShift, int eInterpolation);

#endif /* QUORVEX_NPP_H */
