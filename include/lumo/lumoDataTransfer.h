/* lumoDataTransfer.h - moving images between caller memory and device surfaces: import from
 * host and device memory, raw import with unpacking of packed 10/12-bit data, export to host
 * and device memory, and the wrapper that shows a caller's device buffer as a surface */
#ifndef LUMO_DATA_TRANSFER_H
#define LUMO_DATA_TRANSFER_H

#include "lumoBase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-copy export option; a NULL record means no conversion. */
typedef struct lumoExportParameters_t {
    lumoConvertType_t convert;
} lumoExportParameters_t;

typedef struct lumoImportFromHostStruct* lumoImportFromHostHandle_t;
typedef struct lumoImportFromDeviceStruct* lumoImportFromDeviceHandle_t;
typedef struct lumoExportToHostStruct* lumoExportToHostHandle_t;
typedef struct lumoExportToDeviceStruct* lumoExportToDeviceHandle_t;
typedef struct lumoExternalBufferWrapperStruct* lumoExternalBufferWrapperHandle_t;
typedef struct lumoRawImportHandleStruct* lumoRawImportFromHostHandle_t;
typedef struct lumoRawImportHandleStruct* lumoRawImportFromDeviceHandle_t;

/* ---- Import ----------------------------------------------------------------------------
 * One image per Copy from caller memory into a surface the component owns (the destination
 * handed out by Create, valid until Destroy). Caller formats and what the destination holds:
 *   I8, I10, I12, I14, I16, RGB8   the same format
 *   BGR8                           RGB8 (R and B exchanged)
 *   RGB12, RGB16                   three separate 16-bit planes R, G, B (LUMO_RGB12_PLANAR,
 *                                  LUMO_RGB16_PLANAR)
 *   LUMO_BGRX8                     RGB8 (the fourth byte dropped)
 * Every other format is refused with LUMO_UNSUPPORTED_SURFACE. Maxima above 65535:
 * LUMO_INVALID_SIZE. Copy queues its work on the calling thread's stream and returns; the
 * caller's source must stay unchanged until that stream has passed it.
 * Caller memory that cannot be read as described (a row longer than the pitch, a device
 * source outside device memory): LUMO_EXECUTION_FAILURE. The device family reads RGB12 and
 * RGB16 straight from the caller's memory as 32-bit words: a pointer or pitch that is not a
 * multiple of 4 is refused with LUMO_UNALIGNED_DATA. */
LUMO_API lumoStatus_t lumoImportFromHostCreate(lumoImportFromHostHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                               unsigned maxWidth, unsigned maxHeight,
                                               lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoImportFromHostCopy(lumoImportFromHostHandle_t handle, void* src, unsigned width,
                                             unsigned pitch, unsigned height);
LUMO_API lumoStatus_t lumoImportFromHostGetAllocatedGpuMemorySize(lumoImportFromHostHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoImportFromHostDestroy(lumoImportFromHostHandle_t handle);

LUMO_API lumoStatus_t lumoImportFromDeviceCreate(lumoImportFromDeviceHandle_t* handle, lumoSurfaceFormat_t surfaceFmt,
                                                 unsigned maxWidth, unsigned maxHeight,
                                                 lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoImportFromDeviceCopy(lumoImportFromDeviceHandle_t handle, void* src, unsigned width,
                                               unsigned pitch, unsigned height);
LUMO_API lumoStatus_t lumoImportFromDeviceGetAllocatedGpuMemorySize(lumoImportFromDeviceHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoImportFromDeviceDestroy(lumoImportFromDeviceHandle_t handle);

/* ---- Export ----------------------------------------------------------------------------
 * Copies the current image of a surface owned by another component into caller memory.
 * surfaceFmt receives the caller-side format: the source's, with the planar 12/16-bit RGB
 * reported (and delivered) as interleaved RGB12/RGB16. LUMO_BGRX8, LUMO_CRCBY, LUMO_YCBCR,
 * LUMO_C3X32 and unknown formats are refused with LUMO_UNSUPPORTED_SURFACE. Width and height
 * of a Copy must equal the source's current size (LUMO_INVALID_SIZE otherwise).
 * With convert LUMO_CONVERT_BGR an RGB8 source arrives as B, G, R; the exchange is made while
 * copying into the caller's memory, the source surface is never changed. The host family
 * keeps a staging surface for that exchange (RGB8 sources) and for the planar merge; the
 * device family writes straight into the caller's memory.
 * The host export is complete on return; the device export is queued on the calling thread's
 * stream. A destination that cannot hold the rows (pitch below the row length, memory outside
 * device memory for the device family): LUMO_EXECUTION_FAILURE. */
LUMO_API lumoStatus_t lumoExportToHostCreate(lumoExportToHostHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                             lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToHostExclusiveCreate(lumoExportToHostHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToHostCopy(lumoExportToHostHandle_t handle, void* dst, unsigned width, unsigned pitch,
                                           unsigned height, lumoExportParameters_t* parameters);
LUMO_API lumoStatus_t lumoExportToHostChangeSrcBuffer(lumoExportToHostHandle_t handle,
                                                      lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToHostGetAllocatedGpuMemorySize(lumoExportToHostHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoExportToHostDestroy(lumoExportToHostHandle_t handle);

LUMO_API lumoStatus_t lumoExportToDeviceCreate(lumoExportToDeviceHandle_t* handle, lumoSurfaceFormat_t* surfaceFmt,
                                               lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToDeviceExclusiveCreate(lumoExportToDeviceHandle_t* handle,
                                                        lumoSurfaceFormat_t* surfaceFmt,
                                                        lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToDeviceCopy(lumoExportToDeviceHandle_t handle, void* dst, unsigned width,
                                             unsigned pitch, unsigned height, lumoExportParameters_t* parameters);
LUMO_API lumoStatus_t lumoExportToDeviceChangeSrcBuffer(lumoExportToDeviceHandle_t handle,
                                                        lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoExportToDeviceGetAllocatedGpuMemorySize(lumoExportToDeviceHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoExportToDeviceDestroy(lumoExportToDeviceHandle_t handle);

/* ---- External buffer wrapper -------------------------------------------------------------
 * Shows a caller's device (or managed) buffer as a surface without copying: I8..I16 and RGB8.
 * maxPitch must be a multiple of 4 and at least the row length of maxWidth, the buffer at
 * least maxPitch x maxHeight bytes (LUMO_INVALID_SIZE); a buffer that is not device or managed
 * memory: LUMO_INSUFFICIENT_DEVICE_MEMORY. Copy only records the size and pitch of the image
 * now in the buffer (the pitch at least the row length of the width). */
LUMO_API lumoStatus_t lumoExternalBufferWrapperCreate(lumoExternalBufferWrapperHandle_t* handle,
                                                      lumoSurfaceFormat_t surfaceFmt, void* buffer, uint64_t bufferSize,
                                                      unsigned maxWidth, unsigned maxPitch, unsigned maxHeight,
                                                      lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoExternalBufferWrapperChangeBuffer(lumoExternalBufferWrapperHandle_t handle, void* buffer,
                                                            uint64_t bufferSize);
LUMO_API lumoStatus_t lumoExternalBufferWrapperCopy(lumoExternalBufferWrapperHandle_t handle, unsigned width,
                                                    unsigned pitch, unsigned height);
LUMO_API lumoStatus_t lumoExternalBufferWrapperDestroy(lumoExternalBufferWrapperHandle_t handle);

/* ---- Raw import ----------------------------------------------------------------------------
 * Unpacks packed 10- and 12-bit sensor rows into one 16-bit sample per pixel: I12 for the
 * 12-bit formats, I10 for the 10-bit ones, I16 when the first byte of staticParameters is
 * non-zero (staticParameters may be NULL). Bit order inside a packed group, with p0 the
 * left pixel, b0 the first byte and [m:n] bits m down to n of a sample:
 *   LUMO_MONOCHROME_12_BIT_PACKED (2 pixels in 3 bytes, least significant bits first):
 *     b0 = p0[7:0]; b1 = p0[11:8] in bits 3..0, p1[3:0] in bits 7..4; b2 = p1[11:4]
 *   LUMO_MONOCHROME_12_BIT_PACKED_PTG_SPECIFIC_FORMAT (2 in 3, most significant bits first):
 *     b0 = p0[11:4]; b1 = p0[3:0] in bits 7..4, p1[11:8] in bits 3..0; b2 = p1[7:0]
 *   LUMO_MONOCHROME_10_BIT_PACKED (4 pixels in 5 bytes, least significant bits first): the
 *     five bytes form a little-endian 40-bit number in which pixel i holds bits 10i..10i+9
 *   LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT (GigE Vision Mono10Packed):
 *     b0 = p0[9:2]; b1 = p0[1:0] in bits 1..0, p1[1:0] in bits 5..4; b2 = p1[9:2]
 *   LUMO_MONOCHROME_12_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT (GigE Vision Mono12Packed):
 *     b0 = p0[11:4]; b1 = p0[3:0] in bits 3..0, p1[3:0] in bits 7..4; b2 = p1[11:4]
 * A packed row of width w takes ceil(w x 1.5) or ceil(w x 1.25) bytes. I16 samples are the
 * native value with its top bits repeated below it (v << 4 | v >> 8 for 12 bits, v << 6 |
 * v >> 4 for 10 bits), so full scale stays full scale.
 * The maximum width must be even. Decode widths: even for the host family, a multiple of 8
 * for the device family. The device family reads the caller's rows as 32-bit words: a
 * pointer or pitch that is not a multiple of 4 is refused with LUMO_UNALIGNED_DATA. */
LUMO_API lumoStatus_t lumoRawImportFromHostCreate(lumoRawImportFromHostHandle_t* handle, lumoRawFormat_t rawFmt,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoRawImportFromHostDecode(lumoRawImportFromHostHandle_t handle, void* src, unsigned srcPitch,
                                                  unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoRawImportFromHostGetAllocatedGpuMemorySize(lumoRawImportFromHostHandle_t handle,
                                                                     size_t* size);
LUMO_API lumoStatus_t lumoRawImportFromHostDestroy(lumoRawImportFromHostHandle_t handle);

LUMO_API lumoStatus_t lumoRawImportFromDeviceCreate(lumoRawImportFromDeviceHandle_t* handle, lumoRawFormat_t rawFmt,
                                                    void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                    lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoRawImportFromDeviceDecode(lumoRawImportFromDeviceHandle_t handle, void* src,
                                                    unsigned srcPitch, unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoRawImportFromDeviceGetAllocatedGpuMemorySize(lumoRawImportFromDeviceHandle_t handle,
                                                                       size_t* size);
LUMO_API lumoStatus_t lumoRawImportFromDeviceDestroy(lumoRawImportFromDeviceHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
