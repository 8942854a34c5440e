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

#ifdef __cplusplus
}
#endif

#endif
