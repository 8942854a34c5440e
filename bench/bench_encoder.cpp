// bench_encoder.cpp - MP4 recording of 2448 x 2048 frames through AVFileWriter (callback copy, hardware encoder hand-over,
// muxing) beside libx264 / libx265 driven directly through libavcodec with the encoder device's settings
#include "bench_common.h"

#include "avfilewriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <QCoreApplication>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kW = static_cast<int>(bench::kFrameWidth);
constexpr int kH = static_cast<int>(bench::kFrameHeight);
constexpr int kFramesPerRound = 8;
constexpr int kBitrate = 20000000;

// A smooth moving test scene, one 4:2:0 frame per phase, made once.
struct Scene {
    std::vector<uint8_t> y, u, v;
    Scene() : y(size_t(kW) * kH), u(size_t(kW / 2) * (kH / 2)), v(u.size()) {
        for (int j = 0; j < kH; ++j)
            for (int i = 0; i < kW; ++i) {
                const int dx = i - kW / 3, dy = j - kH / 2;
                y[size_t(j) * kW + i] = dx * dx + dy * dy < (kH / 5) * (kH / 5) ? 220 : uint8_t(40 + 150 * i / kW);
            }
        for (int j = 0; j < kH / 2; ++j)
            for (int i = 0; i < kW / 2; ++i) {
                u[size_t(j) * (kW / 2) + i] = uint8_t(90 + 60 * i / (kW / 2));
                v[size_t(j) * (kW / 2) + i] = uint8_t(160 - 50 * j / (kH / 2));
            }
    }
};
const Scene& scene() {
    static const Scene s;
    return s;
}

void ensureQt() {
    static int argc = 1;
    static char name[] = "quorvex_bench";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QCoreApplication(argc, argv);  // lives to the end of the program: the writer's base thread runs an event loop
}

// The recording control's side: hands out up to `allowed` frames, copying the scene like its ring take does.
struct Source {
    std::atomic<int> allowed{0};
    std::atomic<int> taken{0};
    void take(unsigned char* records) {
        auto* p = reinterpret_cast<lumoChannelDescription_t*>(records);
        if (taken.load() >= allowed.load()) {
            p[0].pitch = 0;
            return;
        }
        const Scene& s = scene();
        for (int r = 0; r < kH; ++r)
            std::memcpy(p[0].data + size_t(r) * p[0].pitch, &s.y[size_t(r) * kW], size_t(kW));
        for (int r = 0; r < kH / 2; ++r) {
            std::memcpy(p[1].data + size_t(r) * p[1].pitch, &s.u[size_t(r) * (kW / 2)], size_t(kW / 2));
            std::memcpy(p[2].data + size_t(r) * p[2].pitch, &s.v[size_t(r) * (kW / 2)], size_t(kW / 2));
        }
        ++taken;
    }
};

// Frames recorded into an MP4 file per second: rounds of kFramesPerRound frames taken from the source by the
// FrameThread, encoded and muxed; the last round ends with the closed file.
void BM_Encoder_Mp4Writer(benchmark::State& state) {
    ensureQt();
    const auto type = static_cast<AVFileWriter::EncoderType>(state.range(0));
    char folder[] = "/tmp/quorvex_bench_mp4_XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string file = std::string(folder) + "/bench.mp4";
    Source source;
    AVFileWriter writer;
    writer.setEncodeYUV420Fun([&source](unsigned char* records, int) { source.take(records); });
    AVFileWriter::Params p;
    p.width = kW;
    p.height = kH;
    p.bitrate = kBitrate;
    p.fps = 30;
    p.encoder = type;
    p.fileName = QString::fromStdString(file);
    if (!writer.open(p)) {
        state.SkipWithError("open failed");
        rmdir(folder);
        return;
    }
    lumoChannelDescription_t planes[3];
    writer.getFrameSizes(planes);
    // The first frame sets the encoder device up; it is not timed.
    source.allowed = 1;
    while (source.taken.load() < 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int round = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int target = 1 + ++round * kFramesPerRound;
        source.allowed = target;
        while (source.taken.load() < target)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (round == static_cast<int>(state.max_iterations))
            writer.close();  // the last frame is encoded and the trailer written
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    writer.close();
    unlink(file.c_str());
    rmdir(folder);
    state.counters["fps"] = benchmark::Counter(kFramesPerRound, benchmark::Counter::kIsIterationInvariantRate);
    bench::SetRates(state, uint64_t(kW) * kH * kFramesPerRound);
}
BENCHMARK(BM_Encoder_Mp4Writer)->Arg(0)->Arg(1)->ArgName("h265")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The peer: the same encoder with the encoder device's settings (preset, zero latency, every frame an IDR frame,
// bit rate; High profile with the 8x8 transform at level 5.0 for H.264), frames sent straight from memory.
void BM_Encoder_LibavcodecDirect(benchmark::State& state) {
    const bool hevc = state.range(0) != 0;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) {
        state.SkipWithError("encoder not available");
        return;
    }
    const char* preset = std::getenv("QUORVEX_JETSON_PRESET");
    ctx->width = kW;
    ctx->height = kH;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->bit_rate = kBitrate;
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
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (r < 0 || !frame || !packet) {
        state.SkipWithError("encoder did not open");
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&packet);
        return;
    }
    // A reference-counted frame, so libavcodec takes it without a copy.
    const Scene& s = scene();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kW;
    frame->height = kH;
    if (av_frame_get_buffer(frame, 0) < 0) {
        state.SkipWithError("no frame buffer");
        return;
    }
    for (int r = 0; r < kH; ++r)
        std::memcpy(frame->data[0] + size_t(r) * frame->linesize[0], &s.y[size_t(r) * kW], size_t(kW));
    for (int r = 0; r < kH / 2; ++r) {
        std::memcpy(frame->data[1] + size_t(r) * frame->linesize[1], &s.u[size_t(r) * (kW / 2)], size_t(kW / 2));
        std::memcpy(frame->data[2] + size_t(r) * frame->linesize[2], &s.v[size_t(r) * (kW / 2)], size_t(kW / 2));
    }
    int64_t pts = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kFramesPerRound; ++n) {
            frame->pts = pts++;
            frame->pict_type = AV_PICTURE_TYPE_I;
            if (avcodec_send_frame(ctx, frame) < 0)
                break;
            while (avcodec_receive_packet(ctx, packet) == 0) {
                bytes += size_t(packet->size);
                av_packet_unref(packet);
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(bytes);
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
    state.counters["fps"] = benchmark::Counter(kFramesPerRound, benchmark::Counter::kIsIterationInvariantRate);
    bench::SetRates(state, uint64_t(kW) * kH * kFramesPerRound);
}
BENCHMARK(BM_Encoder_LibavcodecDirect)->Arg(0)->Arg(1)->ArgName("h265")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
