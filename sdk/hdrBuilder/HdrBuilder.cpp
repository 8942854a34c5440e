// HdrBuilder.cpp - the HDR builder gray 3 x 12: stored exposures, the merge and its launch
#include "hdrBuilder/HdrBuilder.h"

#include <cuda_kernel.h>

#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"
#include "hdrBuilder/HdrBuilderGpuKernels.h"
#include "hdrBuilder/HdrBuilderKernels.h"

namespace {
constexpr unsigned kExposureCodes[3] = {1u, 2u, 4u};
constexpr unsigned kAllExposures = 7;
}  // namespace

void GPUGray3x12(const void* x1, const void* x4, const void* x16, int pitch, void* output, int outputPitch, int width,
                 int height, const unsigned short* lut12, const unsigned short* lut14) {
    if (width <= 0 || height <= 0) return;
    const dim3 grid((unsigned(width) + 255u) / 256u, (unsigned(height) + 127u) / 128u);
    const auto* a = static_cast<const uint32_t*>(x1);
    const auto* b = static_cast<const uint32_t*>(x4);
    const auto* c = static_cast<const uint32_t*>(x16);
    auto* out = static_cast<uint32_t*>(output);
    const unsigned inWords = unsigned(pitch) / 4u, outWords = unsigned(outputPitch) / 4u;
    cudacpu::pickForm(
        [&](auto) {
            const Gray3x12Kernel k{a, b, c, inWords, out, outWords, unsigned(width), unsigned(height), lut12, lut14};
            (void)cudacpu::launchBlocks(grid, dim3(128, 4), GetDefaultStream(), k);
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&hdrgpu::Gray3x12Kernel, grid, dim3(128, 4), 0, GetDefaultStream(), a, b, c,
                                        inWords, out, outWords, unsigned(width), unsigned(height), lut12, lut14);
        });
    LogCudaError("Gray3x12");
}

Gray3x12::~Gray3x12() = default;

unsigned Gray3x12::GetExposureCode(lumoHDRImageExposure_t exposure) const {
    const unsigned e = static_cast<unsigned>(exposure);
    return e <= 2 ? kExposureCodes[e] : 0u;
}

void Gray3x12::Create(void*, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                      lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxWidth(src->maxWidth, maxWidth);
    CheckSurfaceHeightCompareToMaxHeight(src->maxHeight, maxHeight);
    if (src->surfaceFmt != LUMO_I12) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    AttachSource(src);
    BaseComponent::Create(&trace);
    if (dst != nullptr) *dst = output.get();
    a.filled = b.filled = false;
    mask = 0;
}

void Gray3x12::BeforeAllocation() {
    a.image.reset(new lumoDeviceSurfaceBuffer_t(srcBuffer));
    b.image.reset(new lumoDeviceSurfaceBuffer_t(srcBuffer));
    output.reset(new lumoDeviceSurfaceBuffer_t(srcBuffer->maxWidth, srcBuffer->maxHeight, LUMO_I16));
    RegisterSurface(a.image.get());
    RegisterSurface(b.image.get());
    RegisterSurface(output.get());
    Register(lut12, 4096);
    Register(lut14, 16384);
}

void Gray3x12::Store(Stored& slot, lumoHDRImageExposure_t exposure) {
    // The source's whole buffer, device to device; it must be a part of a component allocation.
    if (srcBuffer->externalMemory || !srcBuffer->buffer.IsRegistered()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (srcBuffer->GetBufferSize() != slot.image->GetBufferSize()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    DeviceMem<unsigned char> to = slot.image->buffer;
    Copy(to, srcBuffer->buffer);
    slot.exposure = exposure;
    slot.filled = true;
    slot.width = srcBuffer->width;
    slot.height = srcBuffer->height;
    slot.pitch = srcBuffer->pitch;
}

void Gray3x12::Fill(lumoHDRImageExposure_t exposure) {
    RequireSourceFormat(trace);
    const unsigned code = GetExposureCode(exposure);
    if (code == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    // An exposure stored again replaces its image.
    if (a.filled && a.exposure == exposure) {
        Store(a, exposure);
    } else if (b.filled && b.exposure == exposure) {
        Store(b, exposure);
    } else if (!a.filled) {
        Store(a, exposure);
    } else if (!b.filled) {
        Store(b, exposure);
    } else {
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    mask |= code;
}

void Gray3x12::FillAndTransform(lumoHDRImageExposure_t exposure, const lumoHdrGray_3x12_t* parameters, unsigned width,
                                unsigned height) {
    if (parameters == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    trace.Write(parameters);
    RequireSourceFormat(trace);
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    const unsigned code = GetExposureCode(exposure);
    if (code == 0 || (mask | code) != kAllExposures) LUMO_THROW(LUMO_INVALID_VALUE);
    // The stored images are read at the merge's pitch: they must have its size.
    for (const Stored* slot : {&a, &b})
        if (slot->filled && (slot->width != width || slot->height != height || slot->pitch != srcBuffer->pitch))
            LUMO_THROW(LUMO_INVALID_SIZE);
    CopyAsync(lut12, parameters->lut12, 4096);
    DefaultStreamSynchronize();
    CopyAsync(lut14, parameters->lut14, 16384);
    DefaultStreamSynchronize();

    const void* images[3] = {nullptr, nullptr, nullptr};
    for (const Stored* slot : {&a, &b})
        if (slot->filled) images[static_cast<unsigned>(slot->exposure)] = slot->image->GetChannelR();
    images[static_cast<unsigned>(exposure)] = srcBuffer->GetChannelR();
    output->SetImageSize(srcBuffer->width, srcBuffer->height);
    GPUGray3x12(images[0], images[1], images[2], int(srcBuffer->pitch), output->GetChannelR(), int(output->pitch),
                int(width), int(height), lut12.GetBase(), lut14.GetBase());
    a.filled = b.filled = false;
    mask = 0;
}
