/* xiApi.h - the xiAPI camera interface as quorvex's camera code uses it (simulated cameras on this machine) */
#ifndef QUORVEX_XIAPI_H
#define QUORVEX_XIAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int XI_RETURN;

/* Results: 0 is success, everything else a failure. */
#define XI_OK 0
#define XI_INVALID_HANDLE 1
#define XI_DEVICE_NOT_READY 3
#define XI_TIMEOUT 10
#define XI_INVALID_ARG 11
#define XI_NOT_SUPPORTED 12
#define XI_ACQUISITION_STOPPED 45
#define XI_NO_DEVICES_FOUND 56
#define XI_RESOURCE_OR_FUNCTION_LOCKED 57
#define XI_BUFFER_SIZE_TOO_SMALL 58
#define XI_DEVICE_OPEN_FAILED 60
#define XI_UNKNOWN_PARAM 100
#define XI_WRONG_PARAM_VALUE 101
#define XI_WRONG_PARAM_TYPE 103
#define XI_WRONG_PARAM_SIZE 104
#define XI_OUT_OF_RANGE 106

/* Type of a parameter value, as xiGetDeviceInfo reports it. */
typedef enum { xiTypeInteger = 0, xiTypeFloat = 1, xiTypeString = 2 } XI_PRM_TYPE;

/* Values of "imgdataformat". */
#define XI_RAW8 5
#define XI_RAW16 6
#define XI_FRM_TRANSPORT_DATA 7

/* Values of "cfa" (colour filter of the sensor). */
#define XI_CFA_NONE 0
#define XI_CFA_BAYER_RGGB 1
#define XI_CFA_CMY 2
#define XI_CFA_RGBE 3
#define XI_CFA_BAYER_BGGR 4
#define XI_CFA_BAYER_GRBG 5
#define XI_CFA_BAYER_GBRG 6

/* Values of "output_bit_packing_type" (packed transport data, "imgdataformat" 7):
   0: groups of 16 pixels: 16 bytes holding the 8 high bits of pixel 0..15, then the low bits
      of pixel 0..15 as one bit stream, least significant bit first (20 bytes at 10 bits, 24 at 12);
   1: no gaps, least significant bit first: 12-bit pixels in pairs of 3 bytes (a little-endian
      24-bit number, pixel i at bits 12i..12i+11), 10-bit pixels in fours of 5 bytes (a
      little-endian 40-bit number, pixel i at bits 10i..10i+9). */
#define XI_DATA_PACK_XI_GROUPING 0
#define XI_DATA_PACK_PFNC_LSB_PACKING 1

/* Values of "acq_timing_mode". */
#define XI_ACQ_TIMING_MODE_FREE_RUN 0
#define XI_ACQ_TIMING_MODE_FRAME_RATE 1
#define XI_ACQ_TIMING_MODE_FRAME_RATE_LIMIT 2

/* One image. The caller zeroes it, sets `size` to sizeof(XI_IMG), `bp` to its buffer and
   `bp_size` to the buffer's capacity; xiGetImage fills the rest and sets `bp_size` to the
   bytes of image data it wrote. */
typedef struct {
    DWORD size;
    void* bp;
    DWORD bp_size;
    int frm; /* "imgdataformat" of the data */
    DWORD width; /* pixels of one row */
    DWORD height; /* rows */
    DWORD nframe; /* frame number from the camera, from 1; gaps are lost frames */
    DWORD tsSec; /* time stamp of the exposure's end on the camera's clock */
    DWORD tsUSec;
    DWORD GPI_level;
    DWORD black_level; /* black level of the data */
    DWORD padding_x; /* bytes at the end of every row (0: rows follow each other) */
    DWORD AbsoluteOffsetX; /* region of the frame on the sensor */
    DWORD AbsoluteOffsetY;
    DWORD exposure_time_us;
    float gain_db;
    DWORD acq_nframe; /* frames since the acquisition started */
    DWORD image_user_data;
    DWORD data_bit_depth; /* significant bits of a sample */
    DWORD output_bit_packing;
    DWORD output_bit_packing_type;
    unsigned char reserved[212];
} XI_IMG;

XI_RETURN xiGetNumberDevices(DWORD* count);
/* Name ("device_name", "device_sn", ...) of a device that need not be open; a string into
   `value` of `*size` bytes, `*type` xiTypeString. */
XI_RETURN xiGetDeviceInfo(DWORD index, const char* name, void* value, DWORD* size, XI_PRM_TYPE* type);
XI_RETURN xiOpenDevice(DWORD index, HANDLE* handle);
XI_RETURN xiCloseDevice(HANDLE handle);
XI_RETURN xiStartAcquisition(HANDLE handle);
/* Ends the acquisition; an xiGetImage waiting on another thread returns XI_ACQUISITION_STOPPED. */
XI_RETURN xiStopAcquisition(HANDLE handle);
XI_RETURN xiGetImage(HANDLE handle, DWORD timeoutMs, XI_IMG* image);

/* Parameters by name; "<name>:min", "<name>:max" and "<name>:inc" ask for a range. */
XI_RETURN xiSetParamInt(HANDLE handle, const char* name, int value);
XI_RETURN xiGetParamInt(HANDLE handle, const char* name, int* value);
XI_RETURN xiSetParamFloat(HANDLE handle, const char* name, float value);
XI_RETURN xiGetParamFloat(HANDLE handle, const char* name, float* value);
XI_RETURN xiGetParamString(HANDLE handle, const char* name, void* value, DWORD size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(XI_IMG) == 304, "XI_IMG is 304 bytes on 64-bit systems");
#endif

#endif
