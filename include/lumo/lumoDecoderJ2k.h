/* lumoDecoderJ2k.h - libbrenholt_decoder_j2k: decodes JPEG 2000 codestreams and JP2 files into a
   device surface of the SDK. The library binds to the SDK loaded in the process: the host calls
   lumoDecoderJ2kLibraryInit with the record of lumoGetSdkParametersHandle before any other call
   but lumoDecoderJ2kPredecode. */
#ifndef LUMO_DECODER_J2K_H
#define LUMO_DECODER_J2K_H

#include <stddef.h>
#include <stdint.h>

#include "lumoBase.h"
#include "lumoSetup.h"
#include "lumoSurface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rsiz capability of the codestream (values from 7 up read as 7, "Other"). */
typedef enum LUMO_ENUM_INT {
    LUMO_J2K_CAPABILITY_ANY = 0,
    LUMO_J2K_CAPABILITY_PROFILE0 = 1,
    LUMO_J2K_CAPABILITY_PROFILE1 = 2,
    LUMO_J2K_CAPABILITY_CINEMA2K = 3,
    LUMO_J2K_CAPABILITY_CINEMA4K = 4,
    LUMO_J2K_CAPABILITY_SCALABLE_CINEMA2K = 5,
    LUMO_J2K_CAPABILITY_SCALABLE_CINEMA4K = 6,
    LUMO_J2K_CAPABILITY_OTHER = 7
} lumoJ2kCapability_t;

typedef enum LUMO_ENUM_INT {
    LUMO_J2K_WAVELET_CUSTOM = -1,
    LUMO_J2K_WAVELET_CDF97 = 0, /* irreversible */
    LUMO_J2K_WAVELET_CDF53 = 1 /* reversible */
} lumoJ2kWavelet_t;

typedef enum LUMO_ENUM_INT {
    LUMO_J2K_MCT_NONE = 0,
    LUMO_J2K_MCT_REVERSIBLE = 1,
    LUMO_J2K_MCT_IRREVERSIBLE = 2
} lumoJ2kMCT_t;

typedef enum LUMO_ENUM_INT {
    LUMO_J2K_LRCP = 0,
    LUMO_J2K_RLCP = 1,
    LUMO_J2K_RPCL = 2,
    LUMO_J2K_PCRL = 3,
    LUMO_J2K_CPRL = 4
} lumoJ2kProgression_t;

/* Accepted and ignored by the decoder; any value may be passed. */
typedef int32_t lumoJ2kDecodingHeredity_t;

/* A UUID as stored in the file (16 bytes) and 8 bytes of zero. */
typedef struct lumoJ2kUuid_t {
    unsigned char bytes[24];
} lumoJ2kUuid_t;

typedef struct lumoJ2kComponentInfo_t {
    int bitDepth; /* precision in bits */
    int subsamplingX;
    int subsamplingY;
} lumoJ2kComponentInfo_t;

typedef struct lumoJ2kReaderRequirements_t {
    uint32_t maskLength;
    uint64_t fullyUnderstandMask;
    uint64_t decodeCompletelyMask;
    uint32_t standardFeatureCount;
    uint16_t* standardFeatures;
    uint64_t* standardFeatureMasks;
    uint32_t vendorFeatureCount;
    lumoJ2kUuid_t* vendorFeatures;
    uint64_t* vendorFeatureMasks;
} lumoJ2kReaderRequirements_t;

typedef struct lumoJ2kUuidInfo_t {
    uint32_t uuidCount;
    lumoJ2kUuid_t* uuids;
    unsigned char urlVersion;
    uint32_t urlFlags;
    uint32_t urlLength;
    char* url; /* urlLength bytes, no terminating NUL */
} lumoJ2kUuidInfo_t;

typedef struct lumoJ2kAsocBox_t {
    bool isNested;
    uint32_t childCount;
    struct lumoJ2kAsocBox_t** children; /* into the same asocBoxes array */
    uint32_t labelCount;
    uint32_t* labelLengths; /* each label's length + 1 */
    char** labels;
    uint32_t xmlCount;
    uint32_t* xmlLengths;
    char** xmlTexts;
} lumoJ2kAsocBox_t;

typedef struct lumoJ2kUuidBox_t {
    lumoJ2kUuid_t uuid;
    uint32_t dataLength;
    unsigned char* data;
} lumoJ2kUuidBox_t;

/* Header information of one image (lumoDecoderJ2kPredecode). Every array is made with array new
   and belongs to the caller. */
typedef struct lumoJ2kImageInfo_t {
    lumoSurfaceFormat_t surfaceFmt;
    lumoJ2kCapability_t capability;
    uint32_t width;
    uint32_t height;
    uint32_t tileWidth;
    uint32_t tileHeight;
    uint32_t codeblockWidth;
    uint32_t codeblockHeight;
    uint32_t resolutionLevels;
    uint64_t streamSize;
    bool subsamplingUsed;
    int componentCount;
    lumoJ2kComponentInfo_t* components;
    bool paletteUsed;
    bool containsRreqBox;
    lumoJ2kReaderRequirements_t rreq;
    uint32_t asocBoxesCount;
    lumoJ2kAsocBox_t* asocBoxes;
    uint32_t uuidBoxesCount;
    lumoJ2kUuidBox_t* uuidBoxes;
    bool containsUuidInfoBox;
    lumoJ2kUuidInfo_t uinf;
    char* comment;
    uint32_t commentLength;
} lumoJ2kImageInfo_t;

typedef struct lumoDecoderJ2kStaticParameters_t {
    uint64_t maxStreamSize;
    uint64_t maxMemoryAvailable;
    uint64_t reserveMemorySize;
    uint32_t maxTileWidth;
    uint32_t maxTileHeight;
    uint32_t maxWindowWidth;
    uint32_t maxWindowHeight;
    bool enableMemoryReallocation;
    bool sequentialTiles;
    bool enableROI;
    int32_t verboseLevel;
    lumoJ2kImageInfo_t* imageInfo; /* required: the images to expect, as Predecode fills it */
} lumoDecoderJ2kStaticParameters_t;

/* Per-image parameters (64 bytes); a null pointer counts as all zero. */
typedef struct lumoDecoderJ2kDynamicParameters_t {
    /* Decode into surfaceFmt instead of the surface's format. The decoder changes the format of
       the very surface it handed out (in place, or on a new plan): SDK components made on that
       surface serve only the format they were made for and refuse it (LUMO_UNSUPPORTED_SURFACE)
       until they are made again, or re-pointed with their ChangeSrcBuffer at a surface of their
       format and of the maxima they were made for (or the picture after is decoded in their
       format again). */
    bool useActualSurfaceFormat;
    lumoSurfaceFormat_t surfaceFmt;
    uint64_t maxStreamSizeInBatch;
    uint32_t resolutionLevels; /* 0: all; N: N - 1 inverse wavelet levels */
    uint32_t decodePasses; /* 0: all coding passes */
    uint32_t tier2Threads; /* 0: 3 */
    bool truncationMode; /* true: cut in stream order; false: share among tiles by layers */
    float truncationRate; /* 0 with truncationLength 0: 1000.0 */
    uint64_t truncationLength;
    int32_t windowX0;
    int32_t windowY0;
    int32_t windowWidth; /* 0: no window */
    int32_t windowHeight;
} lumoDecoderJ2kDynamicParameters_t;

typedef struct lumoDecoderJ2kReport_t {
    double reallocationTime;
    double tier2Time;
    double copyTime;
    double tier1Time;
    double dwtTime;
    double outputTime;
    double totalTime;
    uint32_t codeblockCount;
    uint32_t transferredBytes;
    uint64_t readBytes;
    uint64_t outputSize;
    uint32_t width;
    uint32_t height;
    uint32_t componentCount;
    uint32_t bitsPerChannel;
    uint32_t tileCount;
    uint32_t tilesX;
    uint32_t tilesY;
    uint32_t resolutionLevels;
    uint32_t codeblockWidth;
    uint32_t codeblockHeight;
    lumoJ2kProgression_t progression;
    lumoJ2kWavelet_t wavelet;
    lumoJ2kMCT_t mct;
    char* comment; /* array new; the caller frees it with array delete */
    uint32_t commentLength;
} lumoDecoderJ2kReport_t;

typedef struct lumoDecoderJ2kHandleStruct* lumoDecoderJ2kHandle_t;

LUMO_API lumoStatus_t lumoDecoderJ2kLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoDecoderJ2kPredecode(lumoJ2kImageInfo_t* info, const unsigned char* byteStream,
                                              size_t streamSize);
LUMO_API lumoStatus_t lumoDecoderJ2kCreate(lumoDecoderJ2kHandle_t* handle,
                                           lumoDecoderJ2kStaticParameters_t* staticParameters, unsigned maxWidth,
                                           unsigned maxHeight, unsigned maxBatchSize,
                                           lumoDeviceSurfaceBuffer_t** dstBuffer);
/* Plans the decoder anew. It ends an open batch: images added or waiting to be handed out are
   dropped (a trace line says how many), and the batch's next TransformBatch or
   GetNextDecodedImage is refused once with LUMO_UNAPPLICABLE_OPERATION (imagesLeft 0).
   A Reconfigure whose device memory cannot be committed returns LUMO_INSUFFICIENT_DEVICE_MEMORY
   and leaves the decoder configured with the new parameters but holding no plan (0 bytes from
   GetAllocatedGpuMemorySize; IsInitialized stays true): the next Transform, or the next batch's
   first AddImageToBatch, commits the configured plan as Create would, with reallocation on or
   off, and is refused with LUMO_INSUFFICIENT_DEVICE_MEMORY only where that plan cannot be had. */
LUMO_API lumoStatus_t lumoDecoderJ2kReconfigure(lumoDecoderJ2kHandle_t handle,
                                                lumoDecoderJ2kStaticParameters_t* staticParameters, unsigned maxWidth,
                                                unsigned maxHeight, unsigned maxBatchSize,
                                                lumoDeviceSurfaceBuffer_t** dstBuffer, bool* bufferRecreated);
/* Device failures, in every call that decodes (Transform, AddImageToBatch, TransformBatch,
   GetNextDecodedImage): a device copy, event or stream or device synchronisation that fails fails
   the call with LUMO_EXECUTION_FAILURE; a kernel launch that fails, with LUMO_INTERNAL_ERROR. A
   kernel that failed while it ran shows at the next synchronisation and fails the call that
   synchronises (LUMO_EXECUTION_FAILURE). The trace keeps its CUDA error lines. No call returns
   LUMO_OK with a picture other than its stream's.
   No device work outlives the call that queued it: before a call returns a failure or a refusal,
   it finishes the work it queued on the decoder's streams (and on the calling thread's default
   stream), so none of it touches memory a later call uses. Work the caller queued on the calling
   thread's stream before a Transform or a hand-out (an export of the previous picture) is finished
   before the picture is written into the surface. A device error the call reported is
   consumed by it: a later clean call on the same thread, of this library or another, does not
   fail because of it. An error that stays until cudaDeviceReset (a kernel that failed while it
   ran) is the exception.
   In a batch: a failed AddImageToBatch gives its slot back; a failed TransformBatch, or its first
   hand-out, ends the batch (every slot freed, a trace line counting the dropped images); a failed
   GetNextDecodedImage drops its own image (its slot freed, a trace line saying how many images
   still wait) and sets imagesLeft to the images still waiting behind it, which the next calls
   hand out.
   One picture. While a batch is open (from its first AddImageToBatch until GetNextDecodedImage has
   handed out its last image) it is refused with LUMO_UNAPPLICABLE_OPERATION and a trace line, and
   changes nothing: the batch's images keep their samples in the planes a picture would use. */
LUMO_API lumoStatus_t lumoDecoderJ2kTransform(lumoDecoderJ2kHandle_t handle,
                                              lumoDecoderJ2kDynamicParameters_t* dynamicParameters,
                                              unsigned char* byteStream, size_t streamSize,
                                              lumoJ2kDecodingHeredity_t heredity, lumoDecoderJ2kReport_t* report);
LUMO_API lumoStatus_t lumoDecoderJ2kAddImageToBatch(lumoDecoderJ2kHandle_t handle,
                                                    lumoDecoderJ2kDynamicParameters_t* dynamicParameters,
                                                    unsigned char* byteStream, size_t streamSize);
LUMO_API lumoStatus_t lumoDecoderJ2kTransformBatch(lumoDecoderJ2kHandle_t handle, lumoDecoderJ2kReport_t* report);
LUMO_API lumoStatus_t lumoDecoderJ2kGetNextDecodedImage(lumoDecoderJ2kHandle_t handle, lumoDecoderJ2kReport_t* report,
                                                        int* imagesLeft);
LUMO_API lumoStatus_t lumoDecoderJ2kFreeSlotsInBatch(lumoDecoderJ2kHandle_t handle, unsigned* count);
LUMO_API lumoStatus_t lumoDecoderJ2kUnprocessedImagesCount(lumoDecoderJ2kHandle_t handle, unsigned* count);
LUMO_API lumoStatus_t lumoDecoderJ2kIsInitialized(lumoDecoderJ2kHandle_t handle, bool* initialized);
// The device bytes the decoder holds: its memory plan's layout plus its own working room (larger
// code-block records, spare sample planes, a codeword segment table); a request that failed is
// never reported. The plan follows the pictures: a surface that covers the picture is kept, and a
// picture's tile work is sized from its own tiles, its Tier-1 room (on a device) taking the
// largest code-block of each tile: bytes, codeword segment lengths and working state. With
// reallocation on, a picture a fresh decoder decodes is never refused for room, one at a time or
// in a batch. With reallocation off too, a picture whose sample planes, laid out at its own tile
// area, and Tier-1 room fit the allocation held decodes there; one that needs more is refused with
// LUMO_INSUFFICIENT_DEVICE_MEMORY before the work of the tile that needs it is launched (before
// any work of a one-tile picture or of a batch). After each picture every part of the
// allocation is no larger than the larger of what it held before and what a decoder planned from
// that picture holds, so the decoder never holds more than those two added up. A refused picture
// restores the plan from before it (in an allocation of that plan's size where the picture
// replaced the old one, so this may shrink) and the surface's format, maxima and current size; the
// surface's pixels are then undefined. With reallocation off a picture never replaces the
// allocation, so a refusal keeps the plan. With it on, where the plan from before no longer fits,
// the decoder holds nothing (0 here) until the next picture plans anew.
LUMO_API lumoStatus_t lumoDecoderJ2kGetAllocatedGpuMemorySize(lumoDecoderJ2kHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoDecoderJ2kDestroy(lumoDecoderJ2kHandle_t handle);

/* Display texts of the enumerations (any other value gives the last text of each). */
LUMO_API const char* lumoJ2kCapabilityToString(lumoJ2kCapability_t value);
LUMO_API const char* lumoJ2kWaveletToString(lumoJ2kWavelet_t value);
LUMO_API const char* lumoJ2kMCTToString(lumoJ2kMCT_t value);
LUMO_API const char* lumoJ2kProgressionToString(lumoJ2kProgression_t value);

#ifdef __cplusplus
}
#endif

#endif
