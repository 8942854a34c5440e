// resize_run.cpp - resizes one raw image file with the Lanczos resizer for the Pillow comparison:
//   resize_run <format> <width> <height> <resized width> <resized height> <in.raw> <out.raw>
// Files hold packed rows (interleaved samples; the planar formats as three planes one after the
// other), 16-bit samples in host order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoResizer.h"

namespace {

size_t RowBytes(lumoSurfaceFormat_t f, unsigned w) {
    return size_t(w) * GetBytesPerChannelFromSurface(f) * (IsPlanarSurface(f) ? 1 : GetNumberOfChannelsFromSurface(f));
}

// Copies between packed host planes and a surface's planes.
void Transfer(lumoSurfaceFormat_t f, const ImageInfo& info, std::vector<unsigned char>& host, bool up) {
    const size_t row = RowBytes(f, info.width);
    const size_t plane = row * info.height;
    void* planes[3] = {info.r, info.g, info.b};
    for (int p = 0; p < (IsPlanarSurface(f) ? 3 : 1); ++p) {
        if (up)
            cudaMemcpy2D(planes[p], info.pitch, host.data() + p * plane, row, row, info.height, cudaMemcpyHostToDevice);
        else
            cudaMemcpy2D(host.data() + p * plane, row, planes[p], info.pitch, row, info.height, cudaMemcpyDeviceToHost);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: resize_run format width height resizedWidth resizedHeight in.raw out.raw\n");
        return 2;
    }
    const auto f = static_cast<lumoSurfaceFormat_t>(std::atoi(argv[1]));
    const unsigned w = unsigned(std::atoi(argv[2])), h = unsigned(std::atoi(argv[3]));
    const unsigned W = unsigned(std::atoi(argv[4])), H = unsigned(std::atoi(argv[5]));
    const size_t planes = IsPlanarSurface(f) ? 3 : 1;
    std::vector<unsigned char> in(RowBytes(f, w) * h * planes);
    FILE* file = std::fopen(argv[6], "rb");
    if (file == nullptr || std::fread(in.data(), 1, in.size(), file) != in.size()) {
        std::fprintf(stderr, "cannot read %s\n", argv[6]);
        return 1;
    }
    std::fclose(file);

    lumoDeviceSurfaceBuffer_t source(w, h, f);
    void* base = nullptr;
    if (cudaMalloc(&base, size_t(source.GetBufferSize())) != cudaSuccess) return 1;
    source.SetBuffer(DeviceMem<unsigned char>(&base, 0, source.GetBufferSize()));
    Transfer(f, source.GetImageInfo(), in, true);

    lumoResizerHandle_t handle = nullptr;
    lumoDeviceSurfaceBuffer_t* dst = nullptr;
    lumoStatus_t status = lumoResizerCreate(&handle, w, h, W, H, 2.0, 0.0f, 0.0f, &source, &dst);
    if (status == LUMO_OK) status = lumoResizerTransformStretch(handle, LUMO_LANCZOS, w, h, W, H);
    if (status != LUMO_OK) {
        std::fprintf(stderr, "resize failed with %d\n", int(status));
        return 1;
    }
    std::vector<unsigned char> out(RowBytes(f, W) * H * planes);
    Transfer(f, dst->GetImageInfo(), out, false);
    lumoResizerDestroy(handle);
    cudaFree(base);
    file = std::fopen(argv[7], "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size()) return 1;
    std::fclose(file);
    return 0;
}
