// bench_j2k_decoder.cpp - the JPEG 2000 decoder on a 2448 x 2048 and a 3840 x 2160 RGB picture
// (lossless 5/3 and 9/7 at 20:1, made by opj_compress), one worker and all, beside libopenjp2's
// decoder on the same codestream at one thread and at all threads
#include <benchmark/benchmark.h>

#include <openjpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "cuda_cpu.h"
#include "lumo/lumoDecoderJ2k.h"
#include "lumoSDK.h"

namespace {

constexpr unsigned kW = bench::kFrameWidth, kH = bench::kFrameHeight;
constexpr unsigned kW4K = 3840, kH4K = 2160;

// The codestream of case 0 (lossless) or 1 (9/7, 20:1) of a kW x kH (uhd false) or 3840 x 2160
// picture, made once.
const std::vector<unsigned char>& Codestream(int which, bool uhd = false) {
    static std::vector<unsigned char> streams[2][2];
    std::vector<unsigned char>& s = streams[uhd][which];
    if (!s.empty()) return s;
    const unsigned w = uhd ? kW4K : kW, h = uhd ? kH4K : kH;
    const std::string dir = "/tmp/quorvex_bench_j2k_" + std::to_string(getpid()) + (uhd ? "_uhd" : "");
    const std::string ppm = dir + ".ppm", out = dir + (which == 0 ? "_ll.j2k" : "_97.j2k");
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        std::vector<unsigned char> row(size_t(w) * 3);
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x)
                for (unsigned c = 0; c < 3; ++c) {
                    const double v = 128 + 90 * std::sin(x * 0.013 + c) * std::cos(y * 0.011) +
                                     20 * std::sin((x * y) * 0.0007 + c) + double((x * 7 + y * 13 + c * 5) % 9);
                    row[x * 3 + c] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
                }
            f.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
    }
    const std::string cmd =
        "opj_compress -i " + ppm + " -o " + out + (which == 0 ? "" : " -I -r 20") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        s.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(ppm.c_str());
    std::remove(out.c_str());
    return s;
}

void Bind() {
    static bool bound = [] {
        vevoRizParameters* record = nullptr;
        return lumoInit(1, true) == LUMO_OK && lumoGetSdkParametersHandle(&record) == LUMO_OK &&
               lumoDecoderJ2kLibraryInit(record) == LUMO_OK;
    }();
    (void)bound;
}

// range(0): case (0 lossless, 1 9/7 20:1); range(1): workers (0 = all).
void DecodeOurs(benchmark::State& state, unsigned width, unsigned height) {
    Bind();
    std::vector<unsigned char> stream = Codestream(int(state.range(0)), width == kW4K);
    if (stream.empty()) {
        state.SkipWithError("opj_compress is missing");
        return;
    }
    const int previous = cudaCpuWorkerCount();
    if (state.range(1) > 0) cudaCpuSetWorkerCount(int(state.range(1)));
    lumoJ2kImageInfo_t info;
    lumoDecoderJ2kHandle_t h = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoDecoderJ2kStaticParameters_t sp{};
    sp.imageInfo = &info;
    sp.enableMemoryReallocation = true;
    if (lumoDecoderJ2kPredecode(&info, stream.data(), stream.size()) != LUMO_OK ||
        lumoDecoderJ2kCreate(&h, &sp, width, height, 1, &dst) != LUMO_OK) {
        state.SkipWithError("decoder set-up failed");
        return;
    }
    lumoDecoderJ2kReport_t report{};
    for (auto _ : state) {
        if (lumoDecoderJ2kTransform(h, nullptr, stream.data(), stream.size(), 0, &report) != LUMO_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        delete[] report.comment;
        report.comment = nullptr;
    }
    state.counters["workers"] = cudaCpuWorkerCount();
    state.counters["codeblocks"] = report.codeblockCount;
    if (std::getenv("QUORVEX_BENCH_J2K_STAGES")) {
        sp.verboseLevel = 1;
        lumoDecoderJ2kReconfigure(h, &sp, width, height, 1, &dst, nullptr);
        lumoDecoderJ2kTransform(h, nullptr, stream.data(), stream.size(), 0, &report);
        std::printf("tier2 %.3f copy %.3f tier1 %.3f dwt %.3f output %.3f total %.3f\n", report.tier2Time,
                    report.copyTime, report.tier1Time, report.dwtTime, report.outputTime, report.totalTime);
        delete[] report.comment;
    }
    bench::SetRates(state, uint64_t(width) * height);
    lumoDecoderJ2kDestroy(h);
    delete[] info.components;
    delete[] info.comment;
    cudaCpuSetWorkerCount(previous);
}
void BM_J2kDecode(benchmark::State& state) { DecodeOurs(state, kW, kH); }
BENCHMARK(BM_J2kDecode)
    ->ArgNames({"case", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libopenjp2's decoder reading the same codestream from memory.
struct MemoryInput {
    const std::vector<unsigned char>* bytes;
    size_t at;
};
OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T n, void* user) {
    MemoryInput* m = static_cast<MemoryInput*>(user);
    if (m->at >= m->bytes->size()) return OPJ_SIZE_T(-1);
    const size_t k = std::min<size_t>(n, m->bytes->size() - m->at);
    std::memcpy(buffer, m->bytes->data() + m->at, k);
    m->at += k;
    return k;
}
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
    MemoryInput* m = static_cast<MemoryInput*>(user);
    m->at = size_t(std::max<OPJ_OFF_T>(0, OPJ_OFF_T(m->at) + n));
    return n;
}
OPJ_BOOL SeekFn(OPJ_OFF_T n, void* user) {
    MemoryInput* m = static_cast<MemoryInput*>(user);
    m->at = size_t(n);
    return OPJ_TRUE;
}

// range(0): case; range(1): threads (0 = all cores).
void DecodeOpenJpeg(benchmark::State& state, unsigned w, unsigned h) {
    const std::vector<unsigned char>& stream = Codestream(int(state.range(0)), w == kW4K);
    if (stream.empty()) {
        state.SkipWithError("opj_compress is missing");
        return;
    }
    const int threads = state.range(1) > 0 ? int(state.range(1)) : int(std::thread::hardware_concurrency());
    for (auto _ : state) {
        MemoryInput input{&stream, 0};
        opj_stream_t* s = opj_stream_default_create(OPJ_TRUE);
        opj_stream_set_user_data(s, &input, nullptr);
        opj_stream_set_user_data_length(s, stream.size());
        opj_stream_set_read_function(s, ReadFn);
        opj_stream_set_skip_function(s, SkipFn);
        opj_stream_set_seek_function(s, SeekFn);
        opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_dparameters_t p;
        opj_set_default_decoder_parameters(&p);
        opj_setup_decoder(codec, &p);
        opj_codec_set_threads(codec, threads);
        opj_image_t* image = nullptr;
        if (!opj_read_header(s, codec, &image) || !opj_decode(codec, s, image) || !opj_end_decompress(codec, s))
            state.SkipWithError("libopenjp2 failed");
        opj_image_destroy(image);
        opj_destroy_codec(codec);
        opj_stream_destroy(s);
    }
    state.counters["threads"] = threads;
    bench::SetRates(state, uint64_t(w) * h);
}
void BM_OpenJpegDecode(benchmark::State& state) { DecodeOpenJpeg(state, kW, kH); }
BENCHMARK(BM_OpenJpegDecode)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same at 3840 x 2160.
void BM_J2kDecode4K(benchmark::State& state) { DecodeOurs(state, kW4K, kH4K); }
BENCHMARK(BM_J2kDecode4K)
    ->ArgNames({"case", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
void BM_OpenJpegDecode4K(benchmark::State& state) { DecodeOpenJpeg(state, kW4K, kH4K); }
BENCHMARK(BM_OpenJpegDecode4K)
    ->ArgNames({"case", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
