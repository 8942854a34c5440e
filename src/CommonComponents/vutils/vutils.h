// vutils.h - video helpers: a rectangle cut out of a host image, a CUDA frame pool for an FFmpeg encoder, a hardware device's frame limits
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <vector>

// Copies `rows` rows of `rowBytes` bytes starting at src + y * pitch + a * b (a and b give the
// byte offset in the row: a column and the bytes per pixel, in either order); the source
// advances by `pitch`, the destination is packed (advances by `rowBytes`).
void copyPartImage(const uint8_t* src, int a, int y, int b, int pitch, int rows, int rowBytes, uint8_t* dst);

// Attaches a pool of 20 CUDA frames (software format `swFormat`, width x height) of the device
// to the encoder context's hw_frames_ctx. 0 on success, else an FFmpeg error code: -1 when no
// frame context can be made, the initialisation's result, AVERROR(ENOMEM) when the reference
// cannot be taken, AVERROR(EINVAL) for a null context or device.
int set_hwframe_ctx(AVCodecContext* ctx, AVBufferRef* hwDevice, int width, int height, AVPixelFormat swFormat);

// Frame limits of a hardware device.
struct Constraints {
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    std::vector<AVPixelFormat> formats;
};

// Whether a width x height frame of `format` fits the device: the format must be one of the
// device's software formats and the size within its maxima. With `out`, the record receives the
// device's maxima and formats, and for H.264 (4096) and HEVC (8192) the codec's limit replaces
// both maxima (also for the test). False without a device or constraints.
bool check_hw_device_constraints(AVCodecID codec, AVBufferRef* hwDevice, int width, int height, AVPixelFormat format,
                                 Constraints* out = nullptr);
