/* lumoPipeline.h - stage records of a component chain (the simple raw-to-NV12 pipeline) */
#ifndef LUMO_PIPELINE_H
#define LUMO_PIPELINE_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include "lumoJpeg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One stage: its kind and its own parameter record. */
typedef struct lumoPipelineParam_t {
    lumoComponentType_t componentType;
    void* param;
    size_t paramSize;
} lumoPipelineParam_t;

typedef struct lumoRawImportCreateParam_t {
    lumoRawFormat_t rawFmt;
    void* staticParameters;
} lumoRawImportCreateParam_t;

typedef struct lumoRawImportTransformParam_t {
    unsigned int pitch;
} lumoRawImportTransformParam_t;

typedef struct lumoImageFilterCreate_t {
    lumoImageFilterType_t filterType;
    void* staticFilterParameters;
} lumoImageFilterCreate_t;

typedef struct lumoDebayerCreateParam_t {
    lumoDebayerType_t debayerType;
} lumoDebayerCreateParam_t;

typedef struct lumoDebayerTransformParam_t {
    lumoBayerPattern_t bayerFmt;
} lumoDebayerTransformParam_t;

typedef struct lumoSDIExportToCreateParam_t {
    lumoSDIFormat_t sdiFmt;
    void* staticParameters;
} lumoSDIExportToCreateParam_t;

typedef struct lumoJpegEncodeParam_t {
    unsigned int quality;
    bool async;
    bool isCustomeQuantTable;
    void* quantTable;
    lumoJfifInfo_t* jfifInfo;
    lumoJfifInfoAsync_t* jfifInfoAsync;
} lumoJpegEncodeParam_t;

/* The simple pipeline: a packed 12-bit Bayer frame (raw format 0) in managed memory to NV12
   (full-range BT.601: w x h luma, then ceil(h / 2) rows of interleaved Cb, Cr, each the mean
   of a 2 x 2 block) in managed memory, through the fixed stage list: raw import, LUT 12->12,
   white balance, HQLI debayer, base colour correction, LUT 12->8, NV12 export. Create takes
   that list of 7 create records (anything else: LUMO_UNSUPPORTED_FORMAT) and maxima of 64 to
   65535; each Transform takes the same positions with per-call records (NULL keeps a value):
   the source pitch (stage 1, a multiple of 4 of at least 3w / 2), the input table, the gains,
   the pattern (stage 4), the matrix and white levels, the output table. The width must be a
   multiple of 8. Before a table or gains arrive: identity input table, unit gains, identity
   matrix, white levels at the sample range, output table i >> 4. Both buffers are attached to
   the device for the call and back to the host before it returns. */
typedef struct lumoSimplePipelineHandleStruct* lumoSimplePipelineHandle_t;
LUMO_API lumoStatus_t lumoSimplePipelineCreate(lumoSimplePipelineHandle_t* handle, lumoPipelineParam_t* params,
                                               size_t count, unsigned maxWidth, unsigned maxHeight);
LUMO_API lumoStatus_t lumoSimplePipelineTransform(lumoSimplePipelineHandle_t handle, lumoPipelineParam_t* params,
                                                  size_t count, unsigned width, unsigned height, void* src,
                                                  size_t srcSize, void* dst, size_t dstSize);
LUMO_API lumoStatus_t lumoSimplePipelineGetAllocatedGpuMemorySize(lumoSimplePipelineHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoSimplePipelineDestroy(lumoSimplePipelineHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
