// bench_j2k_encoder.cpp - the JPEG 2000 encoder on a 2448 x 2048 RGB 8-bit frame (lossless 5/3, and
// 9/7 at quality 0.6, without a target size) and on a 3840 x 2160 RGB 8-bit frame (lossless, and
// 9/7 with a target of a twentieth of the raw bytes), one worker and all, beside libopenjp2's
// encoder on the same frames (lossless, and 9/7 at 20:1) at one thread and at all threads
#include "bench_common.h"

#include <cuda_cpu.h>
#include <openjpeg.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "lumo/lumoEncoderJ2k.h"
#include "lumoSDK.h"

namespace {

constexpr unsigned kW = bench::kFrameWidth;
constexpr unsigned kH = bench::kFrameHeight;

constexpr unsigned kW4K = 3840;
constexpr unsigned kH4K = 2160;

std::vector<uint8_t> MakeScene(unsigned w, unsigned h) {
    std::vector<uint8_t> v(size_t(w) * h * 3);
    uint32_t s = 777;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                s = s * 1664525u + 1013904223u;
                const double d = 128 + 90 * std::sin(x * 0.004 * (c + 1)) * std::cos(y * 0.005) +
                                 (((x / 96 + y / 80) % 2) ? 25 : -25) + double((s >> 24) % 9) - 4;
                v[(size_t(y) * w + x) * 3 + c] = uint8_t(d < 0 ? 0 : (d > 255 ? 255 : d));
            }
    return v;
}

const std::vector<uint8_t>& Scene(unsigned w, unsigned h) {
    static const std::vector<uint8_t> frame = MakeScene(kW, kH);
    static const std::vector<uint8_t> uhd = MakeScene(kW4K, kH4K);
    return w == kW4K && h == kH4K ? uhd : frame;
}

bool Bound() {
    static bool bound = [] {
        vevoRizParameters* record = nullptr;
        return lumoInit(1, true) == LUMO_OK && lumoGetSdkParametersHandle(&record) == LUMO_OK &&
               lumoEncoderJ2kLibraryInit(record) == LUMO_OK;
    }();
    return bound;
}

// lossless, or 9/7 at quality 0.6 without a target (target 0) or at quality 1 cut to `target`
// bytes; range(1): workers (0 = all).
void EncodeOurs(benchmark::State& state, unsigned w, unsigned h, bool lossless, int64_t target) {
    if (!Bound()) {
        state.SkipWithError("library binding failed");
        return;
    }
    const int previous = cudaCpuWorkerCount();
    if (state.range(1) > 0) cudaCpuSetWorkerCount(int(state.range(1)));
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* surface = nullptr;
    lumoImportFromHostCreate(&import, LUMO_RGB8, w, h, &surface);
    lumoImportFromHostCopy(import, const_cast<uint8_t*>(Scene(w, h).data()), w, w * 3, h);
    lumoEncoderJ2kStaticParameters_t p{};
    p.lossless = lossless;
    p.dwtLevels = 5;
    p.codeblockWidth = p.codeblockHeight = 64;
    p.maxQuality = 1.0f;
    p.ss1_x = p.ss1_y = p.ss2_x = p.ss2_y = p.ss3_x = p.ss3_y = 1;
    lumoEncoderJ2kHandle_t encoder = nullptr;
    if (lumoEncoderJ2kCreate(&encoder, &p, LUMO_RGB8, w, h, 1, surface) != LUMO_OK) {
        state.SkipWithError("encoder creation failed");
        lumoImportFromHostDestroy(import);
        return;
    }
    std::vector<unsigned char> out(size_t(w) * h * 4);
    lumoEncoderJ2kOutput_t o{out.data(), out.size(), 0, false};
    lumoEncoderJ2kDynamicParameters_t d{false, target > 0 ? 1.0f : 0.6f, target, nullptr};
    for (auto _ : state) {
        if (lumoEncoderJ2kTransform(encoder, &d, w, h, &o, nullptr) != LUMO_OK) state.SkipWithError("encode failed");
    }
    bench::SetRates(state, uint64_t(w) * h);
    state.counters["workers"] = cudaCpuWorkerCount();
    state.counters["bytes"] = double(o.streamSize);
    lumoEncoderJ2kDestroy(encoder);
    lumoImportFromHostDestroy(import);
    cudaCpuSetWorkerCount(previous);
}

// range(0): 0 lossless, 1 9/7; range(1): workers (0 = all).
void BM_J2kEncode(benchmark::State& state) { EncodeOurs(state, kW, kH, state.range(0) == 0, 0); }
BENCHMARK(BM_J2kEncode)
    ->ArgNames({"case", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct MemoryOutput {
    std::vector<unsigned char> bytes;
    size_t pos = 0;
};

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T n, void* user) {
    MemoryOutput* m = static_cast<MemoryOutput*>(user);
    if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
    std::memcpy(m->bytes.data() + m->pos, buffer, n);
    m->pos += n;
    return n;
}
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
    MemoryOutput* m = static_cast<MemoryOutput*>(user);
    m->pos += size_t(n);
    if (m->pos > m->bytes.size()) m->bytes.resize(m->pos);
    return n;
}
OPJ_BOOL SeekFn(OPJ_OFF_T n, void* user) {
    static_cast<MemoryOutput*>(user)->pos = size_t(n);
    return OPJ_TRUE;
}

// range(0): 0 lossless, 1 9/7 at 20:1; range(1): threads (0 = all cores).
void EncodeOpenJpeg(benchmark::State& state, unsigned w, unsigned h) {
    const int threads = state.range(1) > 0 ? int(state.range(1)) : int(std::thread::hardware_concurrency());
    opj_image_cmptparm_t cp[3];
    std::memset(cp, 0, sizeof(cp));
    for (auto& c : cp) {
        c.dx = c.dy = 1;
        c.w = w;
        c.h = h;
        c.prec = 8;
    }
    // An image libopenjp2 has encoded is not fit for a second encode (encoding the same image again
    // crashes inside the library, with one thread or many): every iteration gets a fresh copy of the
    // scene, made outside the timing.
    const std::vector<uint8_t>& s = Scene(w, h);
    auto makeImage = [&] {
        opj_image_t* image = opj_image_create(3, cp, OPJ_CLRSPC_SRGB);
        image->x1 = w;
        image->y1 = h;
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (int c = 0; c < 3; ++c) image->comps[c].data[i] = s[i * 3 + size_t(c)];
        return image;
    };
    size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        opj_image_t* image = makeImage();
        state.ResumeTiming();
        opj_cparameters_t p;
        opj_set_default_encoder_parameters(&p);
        p.tcp_numlayers = 1;
        p.cp_disto_alloc = 1;
        p.tcp_rates[0] = state.range(0) == 0 ? 0.0f : 20.0f;
        p.irreversible = state.range(0) == 0 ? 0 : 1;
        p.tcp_mct = 1;
        opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
        opj_setup_encoder(codec, &p, image);
        opj_codec_set_threads(codec, threads);
        MemoryOutput m;
        opj_stream_t* st = opj_stream_default_create(OPJ_FALSE);
        opj_stream_set_user_data(st, &m, nullptr);
        opj_stream_set_write_function(st, WriteFn);
        opj_stream_set_skip_function(st, SkipFn);
        opj_stream_set_seek_function(st, SeekFn);
        if (!opj_start_compress(codec, image, st) || !opj_encode(codec, st) || !opj_end_compress(codec, st))
            state.SkipWithError("libopenjp2 failed");
        size = m.bytes.size();
        opj_stream_destroy(st);
        opj_destroy_codec(codec);
        state.PauseTiming();
        opj_image_destroy(image);
        state.ResumeTiming();
    }
    bench::SetRates(state, uint64_t(w) * h);
    state.counters["threads"] = threads;
    state.counters["bytes"] = double(size);
}

void BM_OpenJpegEncode(benchmark::State& state) { EncodeOpenJpeg(state, kW, kH); }
BENCHMARK(BM_OpenJpegEncode)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 3840 x 2160: range(0): 0 lossless, 1 9/7 cut to a twentieth of the raw bytes, as libopenjp2's
// rate 20 below; range(1): workers or threads (0 = all).
void BM_J2kEncode4K(benchmark::State& state) {
    const int64_t twentieth = int64_t(kW4K) * kH4K * 3 / 20;
    EncodeOurs(state, kW4K, kH4K, state.range(0) == 0, state.range(0) == 0 ? 0 : twentieth);
}
BENCHMARK(BM_J2kEncode4K)
    ->ArgNames({"case", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenJpegEncode4K(benchmark::State& state) { EncodeOpenJpeg(state, kW4K, kH4K); }
BENCHMARK(BM_OpenJpegEncode4K)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
