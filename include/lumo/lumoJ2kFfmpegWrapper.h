/* lumoJ2kFfmpegWrapper.h - libbrenholt_j2kFfmpegWrapper: JPEG 2000 encoders and decoders on
 * worker threads behind send/receive calls that take FFmpeg frames and packets. The library
 * reads the packets' data and size and the frames' first three planes, line sizes, width and
 * height, and of the decoder's frames also the pixel format; it never allocates, copies or frees
 * them, and calls no FFmpeg function. */
#ifndef LUMO_J2K_FFMPEG_WRAPPER_H
#define LUMO_J2K_FFMPEG_WRAPPER_H
#include "lumoBase.h"
#include "lumoDecoderJ2k.h"
#include <libavutil/pixfmt.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#ifdef __cplusplus
extern "C" {
#endif

struct AVPacket;
struct AVFrame;

typedef struct lumoJ2kEncoderFfmpegWrapperOptions_t {
    bool importFromHost; /* frame planes in host memory, else in device memory */
    int32_t threadCount; /* worker threads, one encoder each */
    int32_t batchSize; /* pictures per encoder batch; 1 = one picture at a time */
    uint32_t maxWidth;
    uint32_t maxHeight;
    bool lossless;
    bool pcrdEnabled;
    bool noMCT;
    int32_t overwriteSurfaceBitDepth;
    int32_t outputBitDepth; /* 0: from the pixel format */
    int32_t dwtLevels;
    int32_t codeblockWidth;
    int32_t codeblockHeight;
    float maxQuality; /* also the quality coefficient of every picture */
    float compressionRatio;
    int32_t tileWidth;
    int32_t tileHeight;
} lumoJ2kEncoderFfmpegWrapperOptions_t;

typedef struct lumoJ2kDecoderFfmpegWrapperOptions_t {
    bool convertTo8Bits; /* 8-bit output */
    bool convertTo420; /* 4:2:0 output (NV12 or P010) */
    bool convertToRGB; /* interleaved RGB through the plain export */
    bool exportToHost; /* frame planes in host memory, else in device memory */
    int32_t threadCount;
    int32_t batchSize;
    int32_t decodePasses; /* coding passes to decode (0: all); capped at 22 with convertTo8Bits */
    uint32_t width;
    uint32_t height;
} lumoJ2kDecoderFfmpegWrapperOptions_t;

typedef struct lumoJ2kEncoderFfmpegWrapperHandleStruct* lumoJ2kEncoderFfmpegWrapperHandle_t;
typedef struct lumoJ2kDecoderFfmpegWrapperHandleStruct* lumoJ2kDecoderFfmpegWrapperHandle_t;

LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperLibraryInit(vevoRizParameters* sdkParametersHandle);
LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperLibraryInit(vevoRizParameters* sdkParametersHandle);

/* Creates the handle (when *handle is null) and its workers. A handle whose set-up failed is
 * still stored in *handle and is destroyed by the caller. */
LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperCreate(lumoJ2kEncoderFfmpegWrapperHandle_t* handle,
                                                        enum AVPixelFormat pixelFmt,
                                                        lumoJ2kEncoderFfmpegWrapperOptions_t* options);
/* Queues a frame with the packet that receives its codestream (the packet's size is the buffer's
 * capacity); a null frame ends the stream. Blocks while the input ring is full. */
LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperSendFrame(lumoJ2kEncoderFfmpegWrapperHandle_t handle,
                                                           struct AVPacket* packet, struct AVFrame* frame);
/* Hands back the next pair in the order sent, or two nulls when none is ready (after the end of
 * the stream it waits for each). Returns the worker's status for that pair: on a failure the
 * packet's size is 0. A device failure while a batch of frames is imported or encoded fails the
 * frames of that batch alone, with the encoder's status for it (LUMO_EXECUTION_FAILURE for a
 * copy, event or synchronisation, LUMO_INTERNAL_ERROR for a launch); the next batch is coded as
 * if nothing had happened. */
LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperReceivePacket(lumoJ2kEncoderFfmpegWrapperHandle_t handle,
                                                               struct AVPacket** packet, struct AVFrame** frame);
LUMO_API lumoStatus_t lumoJ2kEncoderFfmpegWrapperDestroy(lumoJ2kEncoderFfmpegWrapperHandle_t handle);

/* Creates the handle for a stream of pictures sharing the header information `imageInfo`
 * (lumoDecoderJ2kPredecode of the first); writes the planned stream size into it.
 *
 * The output form follows from the stream and the options, and each frame's pixel format
 * (AVFrame.format) must be the layout it gives; a frame of any other format is refused with
 * LUMO_INVALID_VALUE and left as it was (a frame always receives the whole picture or nothing):
 *   convertToRGB, 8-bit output   AV_PIX_FMT_RGB24; of a grey stream also AV_PIX_FMT_GRAY8
 *   convertToRGB, deeper streams AV_PIX_FMT_RGB48LE, the samples scaled to 16 bits as FFmpeg's
 *                                decoder does (10 bits << 6, 12 bits << 4); digital-cinema X'Y'Z'
 *                                streams come out of the X'Y'Z'-to-RGB stage at 12 bits
 *   otherwise                    the wire format chosen from depth and sampling: AV_PIX_FMT_NV12,
 *                                AV_PIX_FMT_P010LE, AV_PIX_FMT_YUV444P or AV_PIX_FMT_YUV444P16LE
 *                                (BT.709, limited range); 16-bit streams kept at 16 bits have
 *                                none (this call gives LUMO_UNSUPPORTED_FORMAT)
 * Grey streams go into colour layouts as R = G = B (in the wire formats: luma, neutral chroma).
 * Every picture is decoded to RGB before it is exported: a stream of YCbCr 4:2:0 (as FFmpeg's
 * jpeg2000 and libopenjpeg encoders write yuv420p) comes out as the BT.709 NV12 of that RGB, not
 * as the coded planes FFmpeg's decoder hands over (luma some codes off where chroma changes
 * quickly). */
LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperCreate(lumoJ2kDecoderFfmpegWrapperHandle_t* handle,
                                                        lumoJ2kImageInfo_t* imageInfo,
                                                        lumoJ2kDecoderFfmpegWrapperOptions_t* options);
/* Queues a codestream with the frame that receives its picture; a null packet ends the stream. */
LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperSendPacket(lumoJ2kDecoderFfmpegWrapperHandle_t handle,
                                                            struct AVPacket* packet, struct AVFrame* frame);
/* Hands back the next pair in the order sent (two nulls when none is ready) and the worker's
 * status for it: on a failure the frame's planes are not written (LUMO_INVALID_VALUE: a pair
 * without a frame or bytes, or a frame whose format cannot take the picture; LUMO_INVALID_SIZE:
 * a frame of another size than the picture). A device failure costs the frames of its batch only
 * (LUMO_EXECUTION_FAILURE or LUMO_INTERNAL_ERROR); where the worker's closing synchronisation is
 * what failed, after the export, the frames of that batch may hold their own pictures, never
 * another's. */
LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperReceiveFrame(lumoJ2kDecoderFfmpegWrapperHandle_t handle,
                                                              struct AVPacket** packet, struct AVFrame** frame);
LUMO_API lumoStatus_t lumoJ2kDecoderFfmpegWrapperDestroy(lumoJ2kDecoderFfmpegWrapperHandle_t handle);

#ifdef __cplusplus
}
#endif
#endif
