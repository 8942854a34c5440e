// bench_conversion.cpp - surface converters, SDI exports and imports at 2448 x 2048 and 1920 x 1080,
// beside FFmpeg's libswscale doing the same conversion with the same thread count in the same run
#include "bench_common.h"

#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "lumoSDK.h"

namespace {

const unsigned kSizes[2][2] = {{bench::kFrameWidth, bench::kFrameHeight}, {1920, 1080}};

enum CaseId {
    kPlanar16ToRgb8,  // kind 0, format 14 -> RGB8
    kGray16ToGray8,  // kind 0, I16 -> I8
    kGrayToRgb,  // kind 3, I8 -> RGB8
    kNv12Host,  // format 5, one buffer to host
    kNv12Device,  // format 5, one buffer to device
    kP010Host,  // format 10 from a 16-bit planar source, to host
    kPlanar420Host,  // format 14, three planes to host
    kPlanar420Device,  // format 14, three planes to device
    kNv12Import,  // format 5 from host to RGB8
    kP010Import,  // format 10 from host to the 12-bit planar surface
    kPlanar422Export,  // format 38 to host
    kPlanar422Import,  // format 38 from host
    kUyvyExport,  // format 25 to host
    kUyvyImport,  // format 25 from host
    kPlanar444Export,  // format 49 to host
    kCaseCount
};

struct CaseInfo {
    lumoSurfaceFormat_t importFormat;  // what the import family takes (RGB16 becomes format 14)
    unsigned channels, bytes;
    AVPixelFormat peerIn, peerOut;
};
const CaseInfo kInfo[kCaseCount] = {
    {LUMO_RGB16, 3, 2, AV_PIX_FMT_GBRP16LE, AV_PIX_FMT_RGB24},
    {LUMO_I16, 1, 2, AV_PIX_FMT_GRAY16LE, AV_PIX_FMT_GRAY8},
    {LUMO_I8, 1, 1, AV_PIX_FMT_GRAY8, AV_PIX_FMT_RGB24},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_NV12},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_NV12},
    {LUMO_RGB16, 3, 2, AV_PIX_FMT_RGB48LE, AV_PIX_FMT_P010LE},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24},
    {LUMO_RGB16, 3, 2, AV_PIX_FMT_P010LE, AV_PIX_FMT_RGB48LE},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV422P},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_YUV422P, AV_PIX_FMT_RGB24},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_UYVY422},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_UYVY422, AV_PIX_FMT_RGB24},
    {LUMO_RGB8, 3, 1, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV444P},
};

// The wire format of the SDI cases (imports read a frame exported once from the scene).
lumoSDIFormat_t WireOf(CaseId id) {
    switch (id) {
        case kNv12Import:
            return LUMO_NV12_BT_601;
        case kP010Import:
            return LUMO_P010_BT_709;
        case kPlanar422Export:
        case kPlanar422Import:
            return LUMO_YCBCR422_BT_709;
        case kUyvyExport:
        case kUyvyImport:
            return LUMO_CBYCRY422_BT_601;
        case kPlanar444Export:
            return LUMO_YCBCR444_BT_601;
        default:
            return LUMO_NV12_BT_601;
    }
}
bool IsImport(CaseId id) {
    return id == kNv12Import || id == kP010Import || id == kPlanar422Import || id == kUyvyImport;
}

// Camera-like samples: a gradient with noise.
std::vector<uint8_t> Scene(unsigned w, unsigned h, unsigned channels, unsigned bytes) {
    std::vector<uint8_t> out(size_t(w) * h * channels * bytes);
    uint32_t s = 777;
    for (size_t i = 0; i < size_t(w) * h * channels; ++i) {
        s = s * 1664525u + 1013904223u;
        const unsigned x = unsigned(i / channels % w), y = unsigned(i / channels / w);
        const unsigned v = ((x * 37 + y * 11) & 0xFFFF) ^ (s >> 20);
        if (bytes == 2) {
            out[2 * i] = uint8_t(v);
            out[2 * i + 1] = uint8_t(v >> 8);
        } else {
            out[i] = uint8_t(v);
        }
    }
    return out;
}

// range(0): case, range(1): frame size.
void BM_Conversion(benchmark::State& state) {
    const CaseId id = CaseId(state.range(0));
    const CaseInfo& info = kInfo[id];
    const unsigned w = kSizes[state.range(1)][0], h = kSizes[state.range(1)][1];
    lumoImportFromHostHandle_t import = nullptr;
    lumoDeviceSurfaceBuffer_t* src = nullptr;
    if (lumoImportFromHostCreate(&import, info.importFormat, w, h, &src) != LUMO_OK) {
        state.SkipWithError("import create failed");
        return;
    }
    std::vector<uint8_t> scene = Scene(w, h, info.channels, info.bytes);
    lumoImportFromHostCopy(import, scene.data(), w, w * info.channels * info.bytes, h);

    lumoSurfaceConverterHandle_t conv = nullptr;
    lumoSDIExportToHostHandle_t toHost = nullptr;
    lumoSDIExportToDeviceHandle_t toDevice = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoBitDepthConverter_t to8{0, false, 8};
    lumoStatus_t status = LUMO_OK;
    switch (id) {
        case kPlanar16ToRgb8:
        case kGray16ToGray8:
            status = lumoSurfaceConverterCreate(&conv, LUMO_BIT_DEPTH_CONVERTER, &to8, w, h, src, &dst);
            break;
        case kGrayToRgb:
            status = lumoSurfaceConverterCreate(&conv, LUMO_GRAY_TO_GRAY_RGB, nullptr, w, h, src, &dst);
            break;
        case kNv12Host:
            status = lumoSDIExportToHostCreate(&toHost, LUMO_NV12_BT_601, nullptr, w, h, src);
            break;
        case kNv12Device:
            status = lumoSDIExportToDeviceCreate(&toDevice, LUMO_NV12_BT_601, nullptr, w, h, src);
            break;
        case kP010Host:
            status = lumoSDIExportToHostCreate(&toHost, LUMO_P010_BT_709, nullptr, w, h, src);
            break;
        case kPlanar420Host:
            status = lumoSDIExportToHostCreate(&toHost, LUMO_YCBCR420_BT_709, nullptr, w, h, src);
            break;
        case kPlanar420Device:
            status = lumoSDIExportToDeviceCreate(&toDevice, LUMO_YCBCR420_BT_709, nullptr, w, h, src);
            break;
        default:
            status = lumoSDIExportToHostCreate(&toHost, WireOf(id), nullptr, w, h, src);
            break;
    }
    // Imports read the frame that the export of their format makes of the scene.
    lumoSDIImportFromHostHandle_t importer = nullptr;
    std::vector<uint8_t> wire;
    if (status == LUMO_OK && IsImport(id)) {
        wire.resize(size_t(w) * h * 4);
        unsigned ew = 0, eh = 0;
        status = lumoSDIExportToHostCopy(toHost, wire.data(), &ew, &eh);
        lumoDeviceSurfaceBuffer_t* made = nullptr;
        if (status == LUMO_OK) status = lumoSDIImportFromHostCreate(&importer, WireOf(id), nullptr, w, h, &made);
    }
    if (status != LUMO_OK) {
        state.SkipWithError("create failed");
        lumoImportFromHostDestroy(import);
        return;
    }
    const size_t frameBytes = size_t(w) * h * 4;  // enough for every frame here
    std::vector<uint8_t> host(frameBytes);
    void* device = nullptr;
    cudaMalloc(&device, frameBytes);
    uint8_t* d = static_cast<uint8_t*>(device);
    unsigned ow = 0, oh = 0;
    for (auto _ : state) {
        switch (id) {
            case kPlanar16ToRgb8:
            case kGray16ToGray8:
            case kGrayToRgb:
                status = lumoSurfaceConverterTransform(conv, nullptr, w, h);
                break;
            case kNv12Host:
            case kP010Host:
                status = lumoSDIExportToHostCopy(toHost, host.data(), &ow, &oh);
                break;
            case kNv12Device:
                status = lumoSDIExportToDeviceCopy(toDevice, device, &ow, &oh);
                break;
            case kPlanar420Host: {
                lumoChannelDescription_t y{host.data(), 0, w, 0}, u{host.data() + size_t(w) * h, 0, w / 2, 0},
                    v{host.data() + size_t(w) * h * 5 / 4, 0, w / 2, 0};
                status = lumoSDIExportToHostCopy3(toHost, &y, &u, &v);
                break;
            }
            case kPlanar420Device: {
                const unsigned cp = (w / 2 + 3) / 4 * 4;
                lumoChannelDescription_t y{d, 0, w, 0}, u{d + size_t(w) * h, 0, cp, 0},
                    v{d + size_t(w) * h + size_t(cp) * h / 2, 0, cp, 0};
                status = lumoSDIExportToDeviceCopy3(toDevice, &y, &u, &v);
                break;
            }
            case kPlanar422Export:
            case kUyvyExport:
            case kPlanar444Export:
                status = lumoSDIExportToHostCopy(toHost, host.data(), &ow, &oh);
                break;
            default:
                status = lumoSDIImportFromHostCopy(importer, wire.data(), w, h);
                break;
        }
        if (status != LUMO_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
    }
    cudaDeviceSynchronize();
    state.counters["workers"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(w) * h);
    if (conv != nullptr) lumoSurfaceConverterDestroy(conv);
    if (toHost != nullptr) lumoSDIExportToHostDestroy(toHost);
    if (toDevice != nullptr) lumoSDIExportToDeviceDestroy(toDevice);
    if (importer != nullptr) lumoSDIImportFromHostDestroy(importer);
    cudaFree(device);
    lumoImportFromHostDestroy(import);
}
BENCHMARK(BM_Conversion)
    ->ArgNames({"case", "size"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, kCaseCount - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libswscale on the same conversion: same size, accurate rounding, as many slice threads as
// the device has workers.
void BM_SwscalePeer(benchmark::State& state) {
    const CaseInfo& info = kInfo[state.range(0)];
    const unsigned w = kSizes[state.range(1)][0], h = kSizes[state.range(1)][1];
    SwsContext* ctx = sws_alloc_context();
    av_opt_set_int(ctx, "srcw", w, 0);
    av_opt_set_int(ctx, "srch", h, 0);
    av_opt_set_int(ctx, "src_format", info.peerIn, 0);
    av_opt_set_int(ctx, "dstw", w, 0);
    av_opt_set_int(ctx, "dsth", h, 0);
    av_opt_set_int(ctx, "dst_format", info.peerOut, 0);
    av_opt_set_int(ctx, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND, 0);
    av_opt_set_int(ctx, "threads", cudaCpuWorkerCount(), 0);
    if (sws_init_context(ctx, nullptr, nullptr) < 0) {
        state.SkipWithError("swscale init failed");
        sws_freeContext(ctx);
        return;
    }
    AVFrame* in = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    in->format = info.peerIn;
    in->width = int(w);
    in->height = int(h);
    out->format = info.peerOut;
    out->width = int(w);
    out->height = int(h);
    av_frame_get_buffer(in, 64);
    av_frame_get_buffer(out, 64);
    const std::vector<uint8_t> scene = Scene(w, h, info.channels, info.bytes);
    // The scene's bytes over every buffer of the input frame (all its planes).
    for (int b = 0; b < AV_NUM_DATA_POINTERS && in->buf[b] != nullptr; ++b)
        for (size_t i = 0; i < in->buf[b]->size; ++i) in->buf[b]->data[i] = scene[i % scene.size()];
    for (auto _ : state) {
        if (sws_scale_frame(ctx, out, in) < 0) {
            state.SkipWithError("swscale failed");
            break;
        }
    }
    state.counters["threads"] = cudaCpuWorkerCount();
    bench::SetRates(state, uint64_t(w) * h);
    av_frame_free(&in);
    av_frame_free(&out);
    sws_freeContext(ctx);
}
BENCHMARK(BM_SwscalePeer)
    ->ArgNames({"case", "size"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, kCaseCount - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
