// Crop.cpp - creation, window checks, the pass-through and the row copies of the crop
#include "Crop.h"

#include <cstring>

#include <cuda_kernel.h>

#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"
#include "crop/CropGpuKernels.h"

namespace {
constexpr unsigned kMaxSide = 65535;

void Fail(const char* message, lumoStatus_t status) {
    trace.WriteMessage(message);
    LUMO_THROW(status);
}

// One destination row: the window's bytes of source row y0 + r (the fused pass of the CPU build;
// the GPU forms are in CropGpuKernels.h).
struct CropRowKernel {
    LUMO_HOST_PASS
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    size_t byteOffset;  // of the window's left edge in a source row
    unsigned y0;
    size_t rowBytes;

    LUMO_DEVICE void operator()(unsigned r) const {
        const unsigned char* s = src + size_t(y0 + r) * srcPitch + byteOffset;
        unsigned char* d = dst + size_t(r) * dstPitch;
        memcpy(d, s, rowBytes);
    }
};

unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }
}  // namespace

lumoStatus_t GPUCrop(lumoSurfaceFormat_t format, const void* src1, const void* src2, const void* src3,
                     unsigned srcPitch, void* dst1, void* dst2, void* dst3, unsigned dstPitch, unsigned x, unsigned y,
                     unsigned W, unsigned H, unsigned croppedWidth) {
    unsigned pixelBytes = 0;
    bool planar = false;
    switch (static_cast<int>(format)) {
        case LUMO_I8:
            pixelBytes = 1;
            break;
        case LUMO_RGB8:
            pixelBytes = 3;
            break;
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
            pixelBytes = 2;
            break;
        case LUMO_RGB12_PLANAR:
        case LUMO_RGB16_PLANAR:
            pixelBytes = 2;
            planar = true;
            break;
        default:
            LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    // Whole-word corners take the fast kernel on the device, the others the remainder kernel
    // whose blocks make 124 words of a row.
    const bool wholeWords = pixelBytes == 2 ? x % 2 == 0 : (size_t(x) * pixelBytes) % 4 == 0;
    const dim3 block(32, 32, 1);
    const dim3 grid(CeilDiv(W, wholeWords ? 128 : 124), CeilDiv(H, 32), 1);
    if (H != 0 && croppedWidth != 0 && !cudacpu::hostPasses()) {
        // The kernels address source rows in words.
        if (srcPitch % 4 != 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
        const unsigned offsetBytes = x * pixelBytes;
        const unsigned rowBytes = croppedWidth * pixelBytes;
        void (*kernel)(const uint32_t*, unsigned, uint32_t*, unsigned, unsigned, unsigned, unsigned, unsigned,
                       unsigned) = &crop::CropKernel<32u, 32u, 4u>;
        unsigned offset = offsetBytes / 4;
        if (!wholeWords) {
            kernel = pixelBytes == 2 ? &crop::CropKernelRem16<32u, 32u, 4u> : &crop::CropKernelRem<32u, 32u, 4u>;
            if (pixelBytes != 2) offset = offsetBytes;
        }
        const void* srcs[3] = {src1, src2, src3};
        void* dsts[3] = {dst1, dst2, dst3};
        for (int p = 0; p < (planar ? 3 : 1); ++p)
            (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(),
                                        static_cast<const uint32_t*>(srcs[p]), srcPitch / 4,
                                        static_cast<uint32_t*>(dsts[p]), dstPitch / 4, offset, y, W, H, rowBytes);
    } else if (H != 0 && croppedWidth != 0) {
        const size_t offset = size_t(x) * pixelBytes, rowBytes = size_t(croppedWidth) * pixelBytes;
        const void* srcs[3] = {src1, src2, src3};
        void* dsts[3] = {dst1, dst2, dst3};
        for (int p = 0; p < (planar ? 3 : 1); ++p) {
            CropRowKernel k{static_cast<const unsigned char*>(srcs[p]),
                            srcPitch,
                            static_cast<unsigned char*>(dsts[p]),
                            dstPitch,
                            offset,
                            y,
                            rowBytes};
            (void)cudacpu::launchRows(grid, block, GetDefaultStream(), H, k);
        }
    }
    LogCudaError("Crop");
    return LUMO_OK;
}

lumoCrop::~lumoCrop() { delete dst_; }

void lumoCrop::Create(lumoSurfaceFormat_t /*format*/, unsigned maxSrcWidth, unsigned maxSrcHeight, unsigned maxDstWidth,
                      unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxSrcWidth > kMaxSide) Fail("MaxWidth exceeds max component width", LUMO_INVALID_SIZE);
    if (maxSrcHeight > kMaxSide) Fail("MaxHeight exceeds max component height", LUMO_INVALID_SIZE);
    if (maxSrcWidth != src->maxWidth) Fail("Input width does not match surface width", LUMO_INVALID_VALUE);
    if (maxSrcHeight != src->maxHeight) Fail("Input height does not match surface height", LUMO_INVALID_VALUE);
    if (maxDstWidth > src->maxWidth) Fail("Invalid size: maxDstWidth > maxSrcWidth", LUMO_INVALID_SIZE);
    if (maxDstHeight > src->maxHeight) Fail("Invalid size: maxDstHeight > maxSrcHeight", LUMO_INVALID_SIZE);
    AttachSource(src);
    dst_ = new lumoDeviceSurfaceBuffer_t(src, maxDstWidth, maxDstHeight);
    BaseComponent::Create(&trace);
    own_ = std::make_unique<lumoDeviceSurfaceBuffer_t>(*dst_);
    *dst = dst_;
}

void lumoCrop::BeforeAllocation() { RegisterSurface(dst_); }

void lumoCrop::Transform(unsigned width, unsigned height, unsigned x, unsigned y, unsigned cw, unsigned ch) {
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    RequireSourceFormat(trace);
    if (width != srcBuffer->width) Fail("Input width does not match surface width", LUMO_INVALID_SIZE);
    if (height != srcBuffer->height) Fail("Input height does not match surface height", LUMO_INVALID_SIZE);
    // Compared without wrap-around: a corner near 2^32 never passes.
    if (cw > width || x > width - cw)
        Fail("Invalid crop parameters: (leftTopCoordsX + croppedWidth) > width", LUMO_INVALID_SIZE);
    if (ch > height || y > height - ch)
        Fail("Invalid crop parameters: (leftTopCoordsY + croppedHeight) > height", LUMO_INVALID_SIZE);
    if (cw == width && ch == height) {
        if (width > own_->maxWidth || height > own_->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
        // The destination describes the source itself (caller memory and pitch included).
        *dst_ = *srcBuffer;
        return;
    }
    *dst_ = *own_;
    dst_->SetImageSize(cw, ch);
    GPUCrop(srcBuffer->surfaceFmt, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB(),
            srcBuffer->pitch, dst_->GetChannelR(), dst_->GetChannelG(), dst_->GetChannelB(), dst_->pitch, x, y,
            dst_->pitch / 4, ch, cw);
}
