// vutils.cpp - rectangle copies out of host images and FFmpeg hardware frame pools and constraints
#include "vutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
}

// Copies a rectangle into tightly packed rows, so dst needs rows * rowBytes bytes. The start is y
// * pitch + a * b: with y = 2, pitch = 100, a = 10 and b = 3 that is byte 230. Nothing is checked
// against the source size.
void copyPartImage(const uint8_t* src, int a, int y, int b, int pitch, int rows, int rowBytes, uint8_t* dst) {
    if (src == nullptr || dst == nullptr || rows <= 0 || rowBytes <= 0) return;
    const uint8_t* s = src + static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(a) * b;
    for (int r = 0; r < rows; ++r) {
        std::memcpy(dst, s, static_cast<size_t>(rowBytes));
        s += pitch;
        dst += rowBytes;
    }
}

int set_hwframe_ctx(AVCodecContext* ctx, AVBufferRef* hwDevice, int width, int height, AVPixelFormat swFormat) {
    // FFmpeg would dereference a missing device.
    if (ctx == nullptr || hwDevice == nullptr) return AVERROR(EINVAL);
    AVBufferRef* framesRef = av_hwframe_ctx_alloc(hwDevice);
    if (framesRef == nullptr) {
        std::fprintf(stderr, "Failed to create VAAPI frame context.\n");
        return -1;
    }
    auto* frames = reinterpret_cast<AVHWFramesContext*>(framesRef->data);
    // FFmpeg reads these fields during av_hwframe_ctx_init, so they must be set before it.
    frames->format = AV_PIX_FMT_CUDA;
    frames->sw_format = swFormat;
    frames->width = width;
    frames->height = height;
    frames->initial_pool_size = 20;
    int err = av_hwframe_ctx_init(framesRef);
    if (err < 0) {
        std::printf("Failed to initialize CUDA frame context. Error code: %d\n", err);
        std::fflush(stdout);
    } else {
        // The old pool is dropped only once the new one is initialised, so a failed init leaves
        // the context unchanged. The context takes its own reference.
        av_buffer_unref(&ctx->hw_frames_ctx);
        ctx->hw_frames_ctx = av_buffer_ref(framesRef);
        if (ctx->hw_frames_ctx == nullptr) err = AVERROR(ENOMEM);
    }
    // Releases the local reference on both paths; after success the context's reference keeps the
    // pool alive.
    av_buffer_unref(&framesRef);
    return err;
}

bool check_hw_device_constraints(AVCodecID codec, AVBufferRef* hwDevice, int width, int height, AVPixelFormat format,
                                 Constraints* out) {
    if (hwDevice == nullptr) return false;
    AVHWFramesConstraints* c = av_hwdevice_get_hwframe_constraints(hwDevice, nullptr);
    if (c == nullptr) return false;
    bool found = false;
    std::vector<AVPixelFormat> formats;
    // A missing format list leaves found false, so the answer is then false whatever the size.
    if (c->valid_sw_formats != nullptr) {
        for (const AVPixelFormat* f = c->valid_sw_formats; *f != AV_PIX_FMT_NONE; ++f) {
            formats.push_back(*f);
            found = found || *f == format;
        }
    }
    int maxWidth = c->max_width, maxHeight = c->max_height;
    if (out != nullptr) {
        // Filled even when the answer turns out false.
        out->maxWidth = maxWidth;
        out->maxHeight = maxHeight;
        out->formats = formats;
        if (codec == AV_CODEC_ID_H264)
            out->maxWidth = out->maxHeight = 4096;
        else if (codec == AV_CODEC_ID_HEVC)
            out->maxWidth = out->maxHeight = 8192;
        maxWidth = out->maxWidth;
        maxHeight = out->maxHeight;
    }
    // The limits and formats were copied beforehand, as c is gone after this.
    av_hwframe_constraints_free(&c);
    return found && width <= maxWidth && height <= maxHeight;
}
