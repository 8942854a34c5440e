/* lumoJpeg.h - JPEG codec of libbrenholt_sdk: the JPEG description record and the encoder and decoder families */
#ifndef LUMO_JPEG_H
#define LUMO_JPEG_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Sampling format of a JPEG image (texts "grayscale", "444", "422", "420"). */
typedef enum {
    LUMO_GRAYSCALE = 0, /* one component, MCU 8 x 8 */
    LUMO_444 = 1, /* Y, Cb, Cr, MCU 8 x 8 */
    LUMO_422 = 2, /* Y0, Y1, Cb, Cr, MCU 16 wide x 8 high */
    LUMO_420 = 3 /* Y00, Y01, Y10, Y11, Cb, Cr, MCU 16 x 16 */
} lumoJpegFormat_t;

/* Coding process of a JPEG image. */
typedef enum {
    LUMO_JPEG_SEQUENTIAL_DCT = 0, /* baseline sequential DCT, the only process the codec handles */
    LUMO_JPEG_LOSSLESS = 1 /* set only by the JFIF reader for lossless files */
} lumoJpegMode_t;

/* One quantisation table: 64 entries. Zigzag order inside lumoJfifInfo_t (as in a DQT segment);
 * natural (row-major) order when handed to the encode calls with quantisation tables. */
typedef struct {
    uint16_t data[64];
} lumoQuantTable_t;

/* Four quantisation tables indexed by table id. */
typedef struct {
    lumoQuantTable_t table[4];
} lumoJpegQuantState_t;

/* One Huffman table as a DHT segment holds it. */
typedef struct {
    uint8_t bucket[16]; /* number of codes of each length 1 to 16 */
    uint8_t alphabet[256]; /* symbols in code order; entries beyond the code count are 0 */
} lumoHuffmanTable_t;

/* Huffman tables indexed [class: 0 DC, 1 AC][table id 0 luma, 1 chroma]. */
typedef struct {
    lumoHuffmanTable_t table[2][2];
} lumoJpegHuffmanState_t;

/* Component-to-table map; byte k of each word belongs to frame component (or scan position) k. */
typedef struct {
    uint32_t quantTableMask; /* quantisation table id of frame component k */
    uint32_t huffmanTableMask[2]; /* DC, then AC Huffman table id of scan position k */
    uint32_t scanChannelMask; /* frame component index of scan position k */
    uint32_t scanGroupMask; /* number of components in the scan (written by the JFIF reader) */
} lumoJpegScanStruct_t;

/* One application section written by the JFIF writer in place of the default APP0.
 * Both field spellings name the same storage. */
typedef struct {
    union {
        uint16_t code; /* full marker code, for example 0xFFE1 */
        uint16_t exifCode;
    };
    union {
        unsigned char* data; /* payload bytes, without the two length bytes */
        unsigned char* exifData;
    };
    union {
        int32_t length; /* payload bytes; 0 or negative writes no payload */
        uint32_t exifLength;
    };
} lumoJpegExifSection_t;

/* The JPEG description: everything a JFIF file holds but its marker syntax, plus the
 * entropy-coded data in host memory. */
typedef struct {
    lumoJpegMode_t jpegMode;
    lumoJpegFormat_t jpegFmt;
    int32_t predictor; /* -1 for the DCT process, the predictor for lossless files */
    union {
        unsigned char* bytestream; /* host bytes owned by the caller: the entropy-coded data, ending with EOI */
        unsigned char* h_Bytestream;
    };
    uint32_t bytestreamSize; /* encoder and JFIF writer input: capacity of bytestream; output: data bytes */
    uint32_t headerSize; /* offset of the entropy-coded data in the stream it was read from */
    uint32_t height;
    uint32_t width;
    uint32_t bitsPerChannel; /* 8 or 12 */
    lumoJpegExifSection_t* exifSections;
    uint32_t exifSectionsCount;
    lumoJpegQuantState_t quantState; /* zigzag order */
    lumoJpegHuffmanState_t huffmanState;
    lumoJpegScanStruct_t scanMap;
    uint32_t restartInterval; /* MCUs per interval, 0 for none */
} lumoJfifInfo_t;

/* The same description for the asynchronous encode: bytestream is a device address inside the
 * encoder's own memory, valid until the next encode on the same encoder or its destruction. */
typedef struct {
    lumoJpegMode_t jpegMode;
    lumoJpegFormat_t jpegFmt;
    unsigned char* bytestream;
    uint32_t bytestreamSize;
    uint32_t height;
    uint32_t width;
    uint32_t bitsPerChannel;
    lumoJpegExifSection_t* exifSections;
    uint32_t exifSectionsCount;
    lumoJpegQuantState_t quantState;
    lumoJpegHuffmanState_t huffmanState;
    lumoJpegScanStruct_t scanMap;
    uint32_t restartInterval;
} lumoJfifInfoAsync_t;

typedef struct lumoJpegEncoderHandleStruct* lumoJpegEncoderHandle_t;
typedef struct lumoJpegDecoderHandleStruct* lumoJpegDecoderHandle_t;

/* Encoder on an I8, RGB8, I12 or planar 12-bit RGB source buffer of the given maxima. */
LUMO_API lumoStatus_t lumoJpegEncoderCreate(lumoJpegEncoderHandle_t* handle, unsigned maxWidth, unsigned maxHeight,
                                            lumoDeviceSurfaceBuffer_t* srcBuffer);
/* Encodes the source's current image with a quality 1..100; the entropy-coded data is copied to
 * info->bytestream, whose capacity info->bytestreamSize gives on input. */
LUMO_API lumoStatus_t lumoJpegEncode(lumoJpegEncoderHandle_t handle, unsigned quality, lumoJfifInfo_t* info);
LUMO_API lumoStatus_t lumoJpegEncodeAsync(lumoJpegEncoderHandle_t handle, unsigned quality, lumoJfifInfoAsync_t* info);
/* The same with the caller's luma (table[0]) and chroma (table[1]) tables in natural order. */
LUMO_API lumoStatus_t lumoJpegEncodeWithQuantTable(lumoJpegEncoderHandle_t handle, lumoJpegQuantState_t* quantState,
                                                   lumoJfifInfo_t* info);
LUMO_API lumoStatus_t lumoJpegEncodeAsyncWithQuantTable(lumoJpegEncoderHandle_t handle,
                                                        lumoJpegQuantState_t* quantState, lumoJfifInfoAsync_t* info);
LUMO_API lumoStatus_t lumoJpegEncoderChangeSrcBuffer(lumoJpegEncoderHandle_t handle,
                                                     lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoJpegEncoderGetAllocatedGpuMemorySize(lumoJpegEncoderHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoJpegEncoderDestroy(lumoJpegEncoderHandle_t handle);

/* Decoder into its own destination buffer of format I8, RGB8, CrCbY, YCbCr or three float channels. */
LUMO_API lumoStatus_t lumoJpegDecoderCreate(lumoJpegDecoderHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                            unsigned maxWidth, unsigned maxHeight, bool checkBytestream,
                                            lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoJpegDecode(lumoJpegDecoderHandle_t handle, lumoJfifInfo_t* info);
LUMO_API lumoStatus_t lumoJpegDecoderGetAllocatedGpuMemorySize(lumoJpegDecoderHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoJpegDecoderDestroy(lumoJpegDecoderHandle_t handle);

#endif
