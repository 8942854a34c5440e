/* lumoNpp.h - the NPP plug-in libraries: Gaussian sharpen and unsharp mask (libbrenholt_nppFilter),
   rotation (libbrenholt_nppRotate) and resize (libbrenholt_nppResize). Each library binds to the
   SDK loaded in the process: the host calls its LibraryInit with the record of
   lumoGetSdkParametersHandle before any other call of that library. */
#ifndef LUMO_NPP_H
#define LUMO_NPP_H

#include "lumoBase.h"
#include "lumoSetup.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filter types of libbrenholt_nppFilter. */
typedef enum LUMO_ENUM_INT {
    NPP_GAUSSIAN_SHARPEN = 1,
    NPP_UNSHARP_MASK_SOFT = 2,
    NPP_UNSHARP_MASK_HARD = 3
} lumoNPPImageFilterType_t;

/* Gaussian sharpen: radius (1 to 7 pixels) and sigma (above 0) of the kernel. */
typedef struct lumoNPPGaussianFilter_t {
    double radius;
    double sigma;
} lumoNPPGaussianFilter_t;

/* Unsharp mask. The blur is a Gaussian of `sigma` pixels (radius max(1, round(3 sigma)), up to
   24). Each output sample is input + amount * weight * (input - blurred), where weight is the
   envelope of the normalised input level v:
       weight(v) = exp(envelopCoef * |(v - envelopMedian) / envelopSigma| ^ envelopRank)
   (1 at the median, falling towards black and white), with envelopCoef truncated to an
   integer. The HARD type changes only samples whose |input - blurred| exceeds threshold
   (a fraction of full scale, 0 to 1); the result is clamped to the sample range. */
typedef struct lumoNPPUnsharpMaskFilter_t {
    float amount;
    float sigma;
    float envelopMedian; /* strictly between 0 and 1 */
    float envelopSigma; /* above 0 */
    int envelopRank; /* even, at least 2 */
    float envelopCoef; /* below 0 */
    float threshold; /* 0 to 1, tested for the HARD type */
} lumoNPPUnsharpMaskFilter_t;

/* Corners of a rotated rectangle (x, then y): left bottom, left top, right top, right bottom
   (as seen with the y axis pointing up; with y pointing down: the corners of (x, y),
   (x, y + h), (x + w, y + h), (x + w, y) of the source rectangle). */
typedef struct NppQuadCorners_t {
    double corners[4][2];
} NppQuadCorners_t;

typedef struct lumoNppFilterHandleStruct* lumoNppFilterHandle_t;
typedef struct lumoNppRotateHandleStruct* lumoNppRotateHandle_t;
typedef struct lumoNppResizeHandleStruct* lumoNppResizeHandle_t;

/* libbrenholt_nppFilter */
LUMO_API lumoStatus_t lumoNppFilterLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoNppFilterCreate(lumoNppFilterHandle_t* handle, lumoNPPImageFilterType_t filterType,
                                          void* filterParameters, unsigned maxWidth, unsigned maxHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoNppFilterTransform(lumoNppFilterHandle_t handle, unsigned width, unsigned height,
                                             void* filterParameters);
LUMO_API lumoStatus_t lumoNppFilterChangeSrcBuffer(lumoNppFilterHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoNppFilterGetAllocatedGpuMemorySize(lumoNppFilterHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoNppFilterDestroy(lumoNppFilterHandle_t handle);

/* libbrenholt_nppRotate */
LUMO_API lumoStatus_t lumoNppRotateLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoNppRotateCreate(lumoNppRotateHandle_t* handle, lumoNPPImageInterpolation_t interpolation,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoNppRotateTransform(lumoNppRotateHandle_t handle, unsigned width, unsigned height,
                                             unsigned dstRoiWidth, unsigned dstRoiHeight, double angle, double shiftX,
                                             double shiftY);
LUMO_API lumoStatus_t lumoNppRotateGetRotateQuad(lumoNppRotateHandle_t handle, unsigned width, unsigned height,
                                                 double angle, double shiftX, double shiftY, NppQuadCorners_t* corners);
LUMO_API lumoStatus_t lumoNppRotateChangeSrcBuffer(lumoNppRotateHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoNppRotateGetAllocatedGpuMemorySize(lumoNppRotateHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoNppRotateDestroy(lumoNppRotateHandle_t handle);

/* libbrenholt_nppResize */
LUMO_API lumoStatus_t lumoNppResizeLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoNppResizeCreate(lumoNppResizeHandle_t* handle, unsigned maxDstWidth, unsigned maxDstHeight,
                                          lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoNppResizeTransform(lumoNppResizeHandle_t handle, lumoNPPImageInterpolation_t interpolation,
                                             unsigned width, unsigned height, unsigned resizedWidth, int* resizedHeight,
                                             double shiftX, double shiftY);
LUMO_API lumoStatus_t lumoNppResizeTransformStretch(lumoNppResizeHandle_t handle,
                                                    lumoNPPImageInterpolation_t interpolation, unsigned width,
                                                    unsigned height, unsigned resizedWidth, unsigned resizedHeight,
                                                    double shiftX, double shiftY);
LUMO_API lumoStatus_t lumoNppResizeChangeSrcBuffer(lumoNppResizeHandle_t handle, lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoNppResizeGetAllocatedGpuMemorySize(lumoNppResizeHandle_t handle, unsigned long* size);
LUMO_API lumoStatus_t lumoNppResizeDestroy(lumoNppResizeHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* LUMO_NPP_H */
