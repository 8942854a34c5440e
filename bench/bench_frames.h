// bench_frames.h - test frames shared by the benchmark cases: an RGB16 scene for the filters, a 4:2:0 scene for the
// video encoders and their libavcodec peer
#pragma once
#include "bench_common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// A 2448 x 2048 RGB frame of 16-bit samples: shading, edges and texture.
inline std::vector<uint16_t> FrameRgb16() {
    const unsigned w = kFrameWidth, h = kFrameHeight;
    std::vector<uint16_t> v(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                double s = 0.2 + 0.5 * double(x) / w + 0.1 * c + 0.05 * std::sin(0.7 * x) * std::cos(0.9 * y);
                if ((x / 300 + y / 250) % 2) s += 0.2;
                v[(size_t(y) * w + x) * 3 + c] = uint16_t(std::min(1.0, std::max(0.0, s)) * 65535.0);
            }
    return v;
}

// A smooth 4:2:0 test scene (a bright disc on a ramp, ramps in the chroma planes) of even width and height.
struct Yuv420Scene {
    int width, height;
    std::vector<uint8_t> y, u, v;
    Yuv420Scene(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const int dx = i - w / 3, dy = j - h / 2;
                y[size_t(j) * w + i] = dx * dx + dy * dy < (h / 5) * (h / 5) ? 220 : uint8_t(40 + 150 * i / w);
            }
        for (int j = 0; j < h / 2; ++j)
            for (int i = 0; i < w / 2; ++i) {
                u[size_t(j) * (w / 2) + i] = uint8_t(90 + 60 * i / (w / 2));
                v[size_t(j) * (w / 2) + i] = uint8_t(160 - 50 * j / (h / 2));
            }
    }
    // Copies the three planes row by row into planes of the given pitches.
    void CopyTo(uint8_t* dy, size_t pitchY, uint8_t* du, size_t pitchU, uint8_t* dv, size_t pitchV) const {
        const int cw = width / 2;
        for (int r = 0; r < height; ++r) std::memcpy(dy + size_t(r) * pitchY, &y[size_t(r) * width], size_t(width));
        for (int r = 0; r < height / 2; ++r) {
            std::memcpy(du + size_t(r) * pitchU, &u[size_t(r) * cw], size_t(cw));
            std::memcpy(dv + size_t(r) * pitchV, &v[size_t(r) * cw], size_t(cw));
        }
    }
};

// The peer of the encoder device: libx264 (libx265 for `hevc`) on 4:2:0 frames of `width` x `height` at `fps`, with
// the device's settings (preset, zero latency, every frame an IDR frame, bit rate; High profile with the 8x8
// transform at level 5.0 for H.264). Returns nullptr and sets `why` where the encoder is missing or does not open.
inline AVCodecContext* OpenEncoderPeer(bool hevc, int width, int height, int fps, int bitrate, const char** why) {
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        *why = "encoder not available";
        return nullptr;
    }
    const char* preset = std::getenv("QUORVEX_JETSON_PRESET");
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, fps};
    ctx->framerate = AVRational{fps, 1};
    ctx->bit_rate = bitrate;
    ctx->gop_size = 600;
    ctx->max_b_frames = 0;
    ctx->thread_count = hevc ? 1 : 0;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", preset && *preset ? preset : "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    if (hevc) {
        av_dict_set(&opts, "profile", "main", 0);
        av_dict_set(&opts, "x265-params", "scenecut=0:open-gop=0:log-level=error:repeat-headers=1", 0);
    } else {
        av_dict_set(&opts, "profile", "high", 0);
        ctx->level = 50;
        av_dict_set(&opts, "x264-params", "log=-1:scenecut=0:8x8dct=1:repeat-headers=1", 0);
    }
    const int r = avcodec_open2(ctx, codec, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        *why = "encoder did not open";
        avcodec_free_context(&ctx);
        return nullptr;
    }
    return ctx;
}

// The peer opened as above with a 4:2:0 frame of its size (buffer allocated) and a packet, all freed on destruction;
// `why` names what failed when ok() is false.
struct EncoderPeer {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    const char* why = nullptr;

    EncoderPeer(bool hevc, int width, int height, int fps, int bitrate) {
        ctx = OpenEncoderPeer(hevc, width, height, fps, bitrate, &why);
        if (!ctx) return;
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!frame || !packet) {
            why = "encoder did not open";
            return;
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame, 0) < 0) why = "no frame buffer";
    }
    ~EncoderPeer() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    EncoderPeer(const EncoderPeer&) = delete;
    EncoderPeer& operator=(const EncoderPeer&) = delete;
    bool ok() const { return why == nullptr; }
};

}  // namespace bench
