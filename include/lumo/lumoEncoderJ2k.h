/* lumoEncoderJ2k.h - libbrenholt_encoder_j2k: encodes the picture in a device surface of the SDK
   into a JPEG 2000 codestream or JP2 file in a caller's buffer. The library binds to the SDK
   loaded in the process: the host calls lumoEncoderJ2kLibraryInit with the record of
   lumoGetSdkParametersHandle before any other call. */
#ifndef LUMO_ENCODER_J2K_H
#define LUMO_ENCODER_J2K_H

#include <stddef.h>
#include <stdint.h>

#include "lumoBase.h"
#include "lumoSetup.h"
#include "lumoSurface.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lumoEncoderJ2kHandleStruct* lumoEncoderJ2kHandle_t;

/* Created once per encoder (and again at Reconfigure). */
typedef struct lumoEncoderJ2kStaticParameters_t {
    uint64_t maxMemoryAvailable; /* device memory limit in bytes; 0: the free memory */
    uint64_t reserveMemorySize; /* lower bound of the device allocation */
    bool sequentialTiles; /* hold one tile at a time in device memory */
    bool lossless; /* reversible 5/3 path; otherwise irreversible 9/7 */
    bool pcrdEnabled; /* traced only: a target size switches rate allocation on */
    bool noMCT; /* no component transform for 3-component pictures */
    bool yuvSubsampledFormat; /* the source already holds the (subsampled) component planes */
    int32_t overwriteSurfaceBitDepth; /* positive: cap of the bit-planes provided for (>= 8) */
    int32_t outputBitDepth; /* positive: cap of the coded bit depth (>= 8) */
    int32_t dwtLevels; /* wavelet decomposition levels */
    int32_t codeblockWidth; /* 8, 16, 32 or 64 */
    int32_t codeblockHeight; /* 8, 16, 32 or 64 */
    float maxQuality; /* upper bound of the quality coefficient, in (0, 150] */
    float compressionRatio; /* traced only */
    int32_t tileWidth; /* 0: as wide as the picture */
    int32_t tileHeight; /* 0: as high as the picture */
    int32_t tileThreads;
    int32_t tier2Threads;
    int32_t ss1_x, ss1_y; /* sampling factors of component 0 */
    int32_t ss2_x, ss2_y; /* of component 1 (3 or more components) */
    int32_t ss3_x, ss3_y; /* of component 2 */
    bool info; /* measure the stage times of the report */
} lumoEncoderJ2kStaticParameters_t;

#ifndef LUMO_J2K_HEADER_PARAMETERS_DEFINED
#define LUMO_J2K_HEADER_PARAMETERS_DEFINED
/* Text of the COM marker segment of the main header. */
typedef struct lumoJ2kHeaderParameters_t {
    const char* comment;
    uint32_t commentLength;
} lumoJ2kHeaderParameters_t;
#endif

/* One per picture. */
typedef struct lumoEncoderJ2kDynamicParameters_t {
    bool writeHeader; /* JP2 boxes around the codestream */
    float qualityCoefficient; /* in (0, maxQuality]; drives the quantisation steps of the 9/7 path */
    int64_t targetStreamSize; /* bytes; 0: no target (the 9/7 path only) */
    lumoJ2kHeaderParameters_t* headerParameters; /* may be null */
} lumoEncoderJ2kDynamicParameters_t;

/* A stream that does not fit is cut after the last whole part that does; a JP2 file whose boxes
   alone do not fit gets nothing (streamSize 0). streamSize never exceeds bufferSize. */
typedef struct lumoEncoderJ2kOutput_t {
    unsigned char* byteStream; /* caller buffer */
    uint64_t bufferSize; /* its capacity */
    uint64_t streamSize; /* bytes written */
    bool truncated; /* the stream did not fit */
} lumoEncoderJ2kOutput_t;

/* Times in seconds. */
typedef struct lumoEncoderJ2kReport_t {
    double preprocessingTime;
    double dwtTime;
    double tier1Time;
    double pcrdTime;
    double gatherTime;
    double copyToHostTime;
    double tier2Time;
    double writeTime;
    double totalTime;
    uint32_t codeblockCount;
    uint32_t maxCodeblockLength;
    uint64_t copiedBytes;
    uint64_t streamSize;
} lumoEncoderJ2kReport_t;

typedef enum LUMO_ENUM_INT {
    LUMO_J2K_ALGORITHM_UNKNOWN = 0,
    LUMO_J2K_ALGORITHM_REVERSIBLE = 1,
    LUMO_J2K_ALGORITHM_IRREVERSIBLE = 2
} lumoEncoderJ2kAlgorithmType_t;

/* Device failures, in every call that encodes (Transform, AddImageToBatch, TransformBatch,
   GetNextEncodedImage): a device copy, event or stream synchronisation that fails fails the call
   with LUMO_EXECUTION_FAILURE; a kernel launch that fails (or host work run on a stream in a
   launch's place), with LUMO_INTERNAL_ERROR. A kernel that failed while it ran shows at the next
   synchronisation and fails the call that synchronises (LUMO_EXECUTION_FAILURE). The trace keeps
   its "Internal error" line. No call returns LUMO_OK with a stream other than its picture's, and
   no kernel runs on data that a failed step did not deliver.
   No device work outlives the call that queued it: before a call returns a failure, it finishes
   the work it queued on the encoder's streams (and on the calling thread's default stream), so
   none of it touches memory a later call uses. A device error the call reported is consumed by
   it: a later clean call on the same thread, of this library or another, does not fail because
   of it. An error that stays until cudaDeviceReset (a kernel that failed while it ran) is the
   exception.
   In a batch: a failed AddImageToBatch gives its slot back; a failed TransformBatch, or its first
   hand-out, ends the batch it was coding (its slots freed, a trace line counting the dropped
   images; pictures coded by an earlier call still wait); a failed GetNextEncodedImage drops its
   own picture and sets imagesLeft to the pictures still waiting behind it. */
LUMO_API lumoStatus_t lumoEncoderJ2kLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoEncoderJ2kCreate(lumoEncoderJ2kHandle_t* handle,
                                           lumoEncoderJ2kStaticParameters_t* staticParameters,
                                           lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth, uint32_t maxHeight,
                                           uint32_t maxBatchSize, lumoDeviceSurfaceBuffer_t* srcBuffer);
/* Plans the encoder anew. Every check that can refuse the plan runs before anything changes: a
   refused plan leaves the encoder uninitialised (the work calls return LUMO_INTERNAL_ERROR), while
   the pictures already coded can still be handed out by GetNextEncodedImage as they were coded. A
   plan that passes its checks drops the pictures of the batch, added or waiting to be handed out
   (their device work is finished first); a trace line says how many. This holds also when memory
   planning then refuses the plan (LUMO_INSUFFICIENT_DEVICE_MEMORY or
   LUMO_INSUFFICIENT_HOST_MEMORY): a larger plan is tried only once the old memory is released, so
   the pictures are dropped by then. */
LUMO_API lumoStatus_t lumoEncoderJ2kReconfigure(lumoEncoderJ2kHandle_t handle,
                                                lumoEncoderJ2kStaticParameters_t* staticParameters,
                                                lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth, uint32_t maxHeight,
                                                uint32_t maxBatchSize);
/* One picture. While pictures added to the batch wait to be coded (from AddImageToBatch until
   TransformBatch has coded them) it is refused with LUMO_UNAPPLICABLE_OPERATION and a trace line,
   and changes nothing: the picture would work in the batch's first slot. Pictures coded and
   waiting only for their hand-outs do not stand in its way. */
LUMO_API lumoStatus_t lumoEncoderJ2kTransform(lumoEncoderJ2kHandle_t handle,
                                              lumoEncoderJ2kDynamicParameters_t* dynamicParameters, uint32_t width,
                                              uint32_t height, lumoEncoderJ2kOutput_t* output,
                                              lumoEncoderJ2kReport_t* report);
/* Takes the picture now in the source surface into a free slot of the batch. LUMO_OK is returned
   only once the picture has been read from the surface, so the surface may be refilled as soon as
   the call returns; a picture that cannot be taken in (a device failure while it is read) leaves
   its slot free. The dynamic parameters are copied, except the header parameters: that record and
   its comment are read when the picture is written (by TransformBatch or GetNextEncodedImage), so
   they must live until the picture is handed out. */
LUMO_API lumoStatus_t lumoEncoderJ2kAddImageToBatch(lumoEncoderJ2kHandle_t handle,
                                                    lumoEncoderJ2kDynamicParameters_t* dynamicParameters,
                                                    uint32_t width, uint32_t height);
/* Codes every picture added since the last batch and writes the first waiting picture, in slot
   order. A failure ends the batch: the pictures it was coding are dropped and their slots come
   free (a trace line says how many); pictures coded by an earlier call still wait. */
LUMO_API lumoStatus_t lumoEncoderJ2kTransformBatch(lumoEncoderJ2kHandle_t handle, lumoEncoderJ2kOutput_t* output,
                                                   lumoEncoderJ2kReport_t* report);
/* Writes the next waiting picture; imagesLeft says how many still wait (0: the batch is drained).
   A picture whose writing fails is dropped, and imagesLeft still counts the ones behind it. */
LUMO_API lumoStatus_t lumoEncoderJ2kGetNextEncodedImage(lumoEncoderJ2kHandle_t handle, lumoEncoderJ2kOutput_t* output,
                                                        lumoEncoderJ2kReport_t* report, int* imagesLeft);
LUMO_API lumoStatus_t lumoEncoderJ2kDestroy(lumoEncoderJ2kHandle_t handle);
LUMO_API lumoStatus_t lumoEncoderJ2kFreeSlotsInBatch(lumoEncoderJ2kHandle_t handle, uint32_t* count);
LUMO_API lumoStatus_t lumoEncoderJ2kUnprocessedImagesCount(lumoEncoderJ2kHandle_t handle, uint32_t* count);
LUMO_API lumoStatus_t lumoEncoderJ2kIsInitialized(lumoEncoderJ2kHandle_t handle, bool* initialized);
LUMO_API lumoStatus_t lumoEncoderJ2kGetAllocatedGpuMemorySize(lumoEncoderJ2kHandle_t handle, size_t* size);

#ifdef __cplusplus
}
#endif

#endif
