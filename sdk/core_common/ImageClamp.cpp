// ImageClamp.cpp - the clamp of 16-bit samples to 12 bits, plane by plane
#include "core/ImageClamp.h"

#include <algorithm>

#include "core/CudaHelpers.h"
#include "core/ImageClampGpuKernels.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

void ClampPlane(const uint16_t* src, unsigned srcPitch, uint16_t* dst, unsigned dstPitch, unsigned width,
                unsigned height) {
    if (src == nullptr || dst == nullptr || width == 0 || height == 0) return;
    const dim3 grid(unsigned((uint64_t(width) + 63) / 64), unsigned((uint64_t(height) + 127) / 128));
    // The grid covers whole 64-sample columns; a row never reaches past either pitch.
    const uint64_t covered = uint64_t(grid.x) * 64u;
    const unsigned rowSamples = unsigned(std::min<uint64_t>({covered, srcPitch / 2u, dstPitch / 2u}));
    if (!cudacpu::hostPasses()) {
        (void)cudacpu::launchKernel(&imageclamp::ImageClamp16Kernel<12u, 4u>, grid, dim3(32, 32), 0, GetDefaultStream(),
                                    reinterpret_cast<const uint32_t*>(src), srcPitch / 4u,
                                    reinterpret_cast<uint32_t*>(dst), dstPitch / 4u, height);
        return;
    }
    const ImageClamp16Kernel<12u, 4u> kernel{src, srcPitch / 4u, dst, dstPitch / 4u, height, rowSamples};
    (void)cudacpu::launchRows(grid, dim3(32, 32), GetDefaultStream(), height, kernel);
}

}  // namespace

lumoStatus_t GPUImageClamp(lumoSurfaceFormat_t format, const uint16_t* src1, const uint16_t* src2, const uint16_t* src3,
                           unsigned srcPitch, uint16_t* dst1, uint16_t* dst2, uint16_t* dst3, unsigned dstPitch,
                           unsigned width, unsigned height) {
    switch (format) {
        case LUMO_I12:
            ClampPlane(src1, srcPitch, dst1, dstPitch, width, height);
            break;
        case LUMO_RGB12_PLANAR:
            ClampPlane(src1, srcPitch, dst1, dstPitch, width, height);
            ClampPlane(src2, srcPitch, dst2, dstPitch, width, height);
            ClampPlane(src3, srcPitch, dst3, dstPitch, width, height);
            break;
        default:
            LUMO_THROW(LUMO_INVALID_VALUE);
    }
    LogCudaError("Image clamp");
    return LUMO_OK;
}
