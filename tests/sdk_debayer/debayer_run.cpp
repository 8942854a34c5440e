// debayer_run.cpp - demosaics one raw mosaic file with the exported debayer family, for the
// quality script: debayer_run BITS PATTERN W H IN OUTPREFIX TYPE...
// IN holds W x H little-endian 16-bit samples (8-bit sources too); each TYPE (debayer type
// number) writes OUTPREFIX_TYPE.raw, the destination's current width x height x 3 interleaved
// 16-bit samples (W x H but for the binning types).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoDebayer.h"

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: debayer_run BITS PATTERN W H IN OUTPREFIX TYPE...\n");
        return 2;
    }
    const int bits = std::atoi(argv[1]);
    const int pattern = std::atoi(argv[2]);
    const unsigned w = unsigned(std::atoi(argv[3])), h = unsigned(std::atoi(argv[4]));
    const lumoSurfaceFormat_t format = bits == 8 ? LUMO_I8 : bits == 12 ? LUMO_I12 : LUMO_I16;
    std::vector<uint16_t> samples(size_t(w) * h);
    FILE* in = std::fopen(argv[5], "rb");
    if (in == nullptr || std::fread(samples.data(), 2, samples.size(), in) != samples.size()) {
        std::fprintf(stderr, "cannot read %s\n", argv[5]);
        return 2;
    }
    std::fclose(in);
    const unsigned bytes = bits == 8 ? 1 : 2;
    lumoDeviceSurfaceBuffer_t src(w, h, format);
    const unsigned pitch = src.maxPitch;
    void* device = nullptr;
    if (cudaMalloc(&device, size_t(pitch) * h) != cudaSuccess) return 2;
    std::vector<unsigned char> host(size_t(pitch) * h, 0);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) std::memcpy(&host[y * pitch + x * bytes], &samples[y * w + x], bytes);
    cudaMemcpy(device, host.data(), host.size(), cudaMemcpyHostToDevice);
    src.SetExternalPointer(format, device, pitch, w, h);
    int failures = 0;
    for (int a = 7; a < argc; ++a) {
        const int type = std::atoi(argv[a]);
        lumoDebayerHandle_t handle = nullptr;
        lumoDeviceSurfaceBuffer_t* dst = nullptr;
        lumoStatus_t status = lumoDebayerCreate(&handle, lumoDebayerType_t(type), w, h, &src, &dst);
        if (status == LUMO_OK) status = lumoDebayerTransform(handle, lumoBayerPattern_t(pattern), w, h);
        if (status != LUMO_OK) {
            std::fprintf(stderr, "type %d: status %d\n", type, int(status));
            ++failures;
            if (handle != nullptr) lumoDebayerDestroy(handle);
            continue;
        }
        const size_t bufferBytes = size_t(dst->GetBufferSize());
        std::vector<unsigned char> out(bufferBytes);
        cudaMemcpy(out.data(), dst->GetChannelR(), bufferBytes, cudaMemcpyDeviceToHost);
        const size_t planeBytes = size_t(dst->maxHeight) * dst->maxPitch;
        const size_t ow = dst->width, oh = dst->height;
        std::vector<uint16_t> rgb(ow * oh * 3);
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x)
                for (size_t c = 0; c < 3; ++c) {
                    uint16_t v = 0;
                    if (format == LUMO_I8)
                        v = out[y * dst->pitch + 3 * x + c];
                    else
                        std::memcpy(&v, &out[c * planeBytes + y * dst->pitch + 2 * x], 2);
                    rgb[(y * ow + x) * 3 + c] = v;
                }
        const std::string name = std::string(argv[6]) + "_" + std::to_string(type) + ".raw";
        FILE* o = std::fopen(name.c_str(), "wb");
        if (o == nullptr || std::fwrite(rgb.data(), 2, rgb.size(), o) != rgb.size()) ++failures;
        if (o != nullptr) std::fclose(o);
        lumoDebayerDestroy(handle);
    }
    cudaFree(device);
    return failures == 0 ? 0 : 1;
}
