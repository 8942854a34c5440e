/* lumoSDI.h - conversion of RGB device surfaces to and from the SDI wire formats (planar,
 * semi-planar and packed YCbCr, RGBA, packed RGB): the format descriptor, row sizes and the
 * import and export families */
#ifndef LUMO_SDI_H
#define LUMO_SDI_H

#include "lumoBase.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a wire format is (lumoSDIFormat_t, lumoBase.h).
 *   range           0 full range, 1 limited (video) range
 *   matrix          0 none (RGB formats), 1 BT.601, 2 BT.709, 3 BT.2020
 *   chromaSampling  0 none, 1 4:4:4, 2 4:2:2, 3 4:2:0
 *   planeLayout     0 interleaved, 1 semi-planar, 2 planar, 3 packed
 *   channelCount    3
 *   bitDepth        bits per sample: 8, 10 or 12
 *   flag            set for formats 8-11 and 52-55 (informational)
 *   surfaceFormat   the RGB surface on the SDK side: RGB8 for 8-bit formats, the 12-bit
 *                   planar format 13 for 10- and 12-bit formats */
typedef struct SDIFormatDescriptor {
    uint32_t range;
    uint32_t matrix;
    uint32_t chromaSampling;
    uint32_t planeLayout;
    uint32_t channelCount;
    uint32_t bitDepth;
    bool flag;
    lumoSurfaceFormat_t surfaceFormat;
} SDIFormatDescriptor;

/* The descriptor of a format; a value above 60 gives a record of zeros. */
LUMO_API SDIFormatDescriptor GetSDIFormatDescriptor(lumoSDIFormat_t format);
/* Bytes of one row of a packed format: 2w for 24-31, floor(8w/3) for 32-35, 4w for 57 and 60,
 * 36 * ceil(w/8) for 58 and 59; 0 for every other format. */
LUMO_API unsigned GetSDIRowSizeInByte(lumoSDIFormat_t format, unsigned width);

/* Static parameters of the imports: output16Bit asks the 10- and 12-bit formats for a
 * destination of 16-bit scale (format 14) instead of 12-bit (format 13). */
typedef struct lumoSDIImportStaticParameters_t {
    bool output16Bit;
} lumoSDIImportStaticParameters_t;

/* Static parameters of the YCbCr exports: the significant bits of the source samples
 * (0: the source surface's own; at most 16). */
typedef struct lumoSDIExportStaticParameters_t {
    unsigned int sourceBitDepth;
} lumoSDIExportStaticParameters_t;

typedef struct lumoSDIImportFromHostHandleStruct* lumoSDIImportFromHostHandle_t;
typedef struct lumoSDIImportFromDeviceHandleStruct* lumoSDIImportFromDeviceHandle_t;
typedef struct lumoSDIExportToHostHandleStruct* lumoSDIExportToHostHandle_t;
typedef struct lumoSDIExportToDeviceHandleStruct* lumoSDIExportToDeviceHandle_t;

/* ---- Exports ---------------------------------------------------------------------------
 * Create: maxWidth and maxHeight must equal the source's maxima and meet the format's
 * alignment (LUMO_INVALID_SIZE). Sources: the 8-bit formats read RGB8, the 10-bit formats the
 * planar 12- and 16-bit surfaces (13, 14); any other source: LUMO_UNSUPPORTED_SURFACE.
 * Copy converts the source's current image into one contiguous buffer and writes its width
 * and height. Host buffers have tight rows (Y rows of w * bytes per sample, chroma rows of
 * their samples); device buffers have rows padded to 4 bytes, planes one behind the other.
 * Copy3 converts into three caller planes (pointer and pitch given, width and height filled
 * in; the third is cleared for NV12 and P010, whose second plane holds Cb, Cr pairs; for YV12
 * the second plane holds Cr and the third Cb). Device planes must share one chroma pitch.
 * 4:2:0 arithmetic: the standard's matrix and range, round to nearest, a 2 x 2 block's chroma
 * is the chroma of the mean of its four pixels; 10-bit codes of 12- and 16-bit sources are
 * computed from the source value scaled to the 0..1 range and rounded once. P010 and the
 * LSBZ formats hold the 10 bits in bits 15..6, the MSBZ formats in bits 9..0.
 * Host exports are complete on return; device exports are queued on the calling thread's
 * stream. */
LUMO_API lumoStatus_t lumoSDIExportToHostCreate(lumoSDIExportToHostHandle_t* handle, lumoSDIFormat_t format,
                                                void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoSDIExportToHostCopy(lumoSDIExportToHostHandle_t handle, void* dst, unsigned* width,
                                              unsigned* height);
LUMO_API lumoStatus_t lumoSDIExportToHostCopy3(lumoSDIExportToHostHandle_t handle, lumoChannelDescription_t* y,
                                               lumoChannelDescription_t* u, lumoChannelDescription_t* v);
LUMO_API lumoStatus_t lumoSDIExportToHostChangeSrcBuffer(lumoSDIExportToHostHandle_t handle,
                                                         lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoSDIExportToHostGetAllocatedGpuMemorySize(lumoSDIExportToHostHandle_t handle, size_t* size);
LUMO_API lumoStatus_t lumoSDIExportToHostDestroy(lumoSDIExportToHostHandle_t handle);

LUMO_API lumoStatus_t lumoSDIExportToDeviceCreate(lumoSDIExportToDeviceHandle_t* handle, lumoSDIFormat_t format,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoSDIExportToDeviceCopy(lumoSDIExportToDeviceHandle_t handle, void* dst, unsigned* width,
                                                unsigned* height);
LUMO_API lumoStatus_t lumoSDIExportToDeviceCopy3(lumoSDIExportToDeviceHandle_t handle, lumoChannelDescription_t* y,
                                                 lumoChannelDescription_t* u, lumoChannelDescription_t* v);
LUMO_API lumoStatus_t lumoSDIExportToDeviceChangeSrcBuffer(lumoSDIExportToDeviceHandle_t handle,
                                                           lumoDeviceSurfaceBuffer_t* srcBuffer);
LUMO_API lumoStatus_t lumoSDIExportToDeviceGetAllocatedGpuMemorySize(lumoSDIExportToDeviceHandle_t handle,
                                                                     size_t* size);
LUMO_API lumoStatus_t lumoSDIExportToDeviceDestroy(lumoSDIExportToDeviceHandle_t handle);

/* Wire layouts (rows top to bottom; multi-byte words little-endian unless said otherwise):
 *   0-23    4:2:0 as above; 36-47 planar 4:2:2 (Y, Cb, Cr; chroma w/2 x h; 40-43 10 bits in
 *           bits 9..0, 44-47 in bits 15..6); 48-55 planar 4:4:4 (52-55 in bits 15..6).
 *   24-27   bytes Cb, Y0, Cr, Y1 per pixel pair; 28-31 Cr, Y0, Cb, Y1.
 *   32-35   6 pixels in 16 bytes: four 32-bit words of three 10-bit samples, the first sample in
 *           bits 9..0: (Cr0 Y0 Cb0) (Y1 Cr1 Y2) (Cb1 Y3 Cr2) (Y4 Cb2 Y5) - the v210 word layout
 *           with Cb and Cr exchanged; rows of floor(8w/3) bytes, w a multiple of 6.
 *   56      bytes R, G, B, A; A is 255 when the export's first static word is 1, else 0.
 *   57, 60  one 32-bit word per pixel: R in bits 29..20, G in 19..10, B in 9..0 (the r210 word);
 *           60 stores it big-endian (as r210), 57 little-endian.
 *   58, 59  eight pixels in nine 32-bit words: the 24 12-bit components R0 G0 B0 R1 ... B7 fill
 *           the 288 bits from bit 0 of the first word upwards; 59 stores the words
 *           little-endian, 58 big-endian; a row that ends inside a group leaves the group's
 *           remaining bits 0.
 * 4:2:2 and 4:4:4 chroma is the chroma of the mean of a pixel pair (or of the pixel); imports
 * replicate each chroma sample over its pixels. Sources deeper or shallower than the wire's
 * 10 or 12 bits are scaled with rounding (BMR: rounded shifts; 12-bit BMR to a 12-bit surface
 * is exact). */

/* ---- Imports ---------------------------------------------------------------------------
 * The destination surface (RGB8 for 8-bit formats, format 13 or 14 for 10- and 12-bit ones)
 * belongs to the import and dies with it; every decode sets its current size to the frame's.
 * Copy reads one buffer (host: tight rows; device: rows padded to 4 bytes), CopyPacked one
 * buffer of a 4:2:2 format with the given row pitch, Copy3 three planes of a planar or
 * semi-planar YCbCr format. Host planes may not be taller than the format allows (4:2:0
 * chroma: ceil(h/2) rows) nor have pitches below their row bytes (LUMO_INVALID_SIZE); device
 * chroma planes share one pitch. Packed 10-bit 4:2:2 and BMR are served from host memory only;
 * device sources start at 4-byte boundaries. */
LUMO_API lumoStatus_t lumoSDIImportFromHostCreate(lumoSDIImportFromHostHandle_t* handle, lumoSDIFormat_t format,
                                                  void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                  lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoSDIImportFromHostCopy(lumoSDIImportFromHostHandle_t handle, void* src, unsigned width,
                                                unsigned height);
LUMO_API lumoStatus_t lumoSDIImportFromHostCopyPacked(lumoSDIImportFromHostHandle_t handle, void* src, unsigned pitch,
                                                      unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoSDIImportFromHostCopy3(lumoSDIImportFromHostHandle_t handle, lumoChannelDescription_t* y,
                                                 lumoChannelDescription_t* u, lumoChannelDescription_t* v);
LUMO_API lumoStatus_t lumoSDIImportFromHostGetAllocatedGpuMemorySize(lumoSDIImportFromHostHandle_t handle,
                                                                     size_t* size);
LUMO_API lumoStatus_t lumoSDIImportFromHostDestroy(lumoSDIImportFromHostHandle_t handle);

LUMO_API lumoStatus_t lumoSDIImportFromDeviceCreate(lumoSDIImportFromDeviceHandle_t* handle, lumoSDIFormat_t format,
                                                    void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                                                    lumoDeviceSurfaceBuffer_t** dstBuffer);
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopy(lumoSDIImportFromDeviceHandle_t handle, void* src, unsigned width,
                                                  unsigned height);
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopyPacked(lumoSDIImportFromDeviceHandle_t handle, void* src,
                                                        unsigned pitch, unsigned width, unsigned height);
LUMO_API lumoStatus_t lumoSDIImportFromDeviceCopy3(lumoSDIImportFromDeviceHandle_t handle, lumoChannelDescription_t* y,
                                                   lumoChannelDescription_t* u, lumoChannelDescription_t* v);
LUMO_API lumoStatus_t lumoSDIImportFromDeviceGetAllocatedGpuMemorySize(lumoSDIImportFromDeviceHandle_t handle,
                                                                       size_t* size);
LUMO_API lumoStatus_t lumoSDIImportFromDeviceDestroy(lumoSDIImportFromDeviceHandle_t handle);

#ifdef __cplusplus
}
#endif

#endif
