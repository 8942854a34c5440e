// HdrImport.cpp - HDR import: traits of the sample types, the device copy, the minimum/maximum
// reduction and the logarithmic mapping
#include "hdrImport/HdrImport.h"

#include <algorithm>

#include <cuda_kernel.h>

#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "hdrImport/HdrImportGpuKernels.h"
#include "hdrImport/HdrImportKernels.h"

namespace {
constexpr unsigned kMaxComponentSize = 65535;
bool Served(lumoHDRImportType_t type) { return type == LUMO_HDR_16_BITS || type == LUMO_HDR_32_BITS; }
}  // namespace

// ---- traits ----

unsigned GetBytesPerChannelFromHdrType(lumoHDRImportType_t type) {
    return type == LUMO_HDR_16_BITS ? 2u : type == LUMO_HDR_32_BITS ? 4u : 0u;
}
unsigned GetNumberOfChannelsFromHdrType(lumoHDRImportType_t type) { return Served(type) ? 1u : 0u; }
unsigned GetBitsPerChannelFromHdrType(lumoHDRImportType_t type) { return GetBytesPerChannelFromHdrType(type) * 8u; }
unsigned GetPitchFromHdrType(lumoHDRImportType_t type, unsigned width) {
    if (!Served(type)) return 0;
    return GetAlignedPitch(width, 1, GetBytesPerChannelFromHdrType(type), 4);
}
uint64_t GetBufferSizeFromHdrType(lumoHDRImportType_t type, unsigned width, unsigned height) {
    return uint64_t(height) * GetPitchFromHdrType(type, width) * GetNumberOfChannelsFromHdrType(type);
}

// ---- the device copy ----

void HdrDeviceBuffer::Init(unsigned maxW, unsigned maxH, lumoHDRImportType_t t) {
    type = t;
    maxWidth = width = maxW;
    maxHeight = height = maxH;
    maxPitch = pitch = GetPitchFromHdrType(t, maxW);
    pitchAlignment = 4;
    bytesPerChannel = GetBytesPerChannelFromHdrType(t);
    channels = GetNumberOfChannelsFromHdrType(t);
}

void* HdrDeviceBuffer::GetChannel() const {
    if (!buffer.IsRegistered()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    return buffer.GetBase() + GetOffsetToChannel();
}

void HdrDeviceBuffer::SetImageSize(unsigned w, unsigned h) {
    if (w > maxWidth || h > maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    width = w;
    height = h;
    pitch = GetPitchFromHdrType(type, w);
}

// ---- launchers ----

namespace {

// The two passes of the reduction, fused or in their GPU form.
template <unsigned kBits>
void LaunchMinMax(const uint32_t* words, unsigned pitchWords, unsigned width, unsigned height, unsigned* partial,
                  unsigned* result) {
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(dim3(1, 256), dim3(32, 8), GetDefaultStream(),
                                        MinMaxKernel<kBits>{words, pitchWords, width, height, partial});
            (void)cudacpu::launchBlocks(dim3(1, 1), dim3(256, 1), GetDefaultStream(),
                                        MergeMinMaxKernel{result, partial});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&hdrgpu::MinMaxKernel<kBits>, dim3(1, 256), dim3(32, 8), 0, GetDefaultStream(),
                                        words, pitchWords, width, height, partial);
            (void)cudacpu::launchKernel(&hdrgpu::mergeMinMaxKernel, dim3(1, 1), dim3(256, 1), 0, GetDefaultStream(),
                                        result, static_cast<const unsigned*>(partial));
        });
}

template <unsigned kBits>
void LaunchMapping(dim3 grid, const uint32_t* in, unsigned srcPitchWords, uint32_t* out, unsigned dstPitchWords,
                   unsigned width, unsigned height, const unsigned* minmax, unsigned logOffset) {
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(grid, dim3(32, 32), GetDefaultStream(),
                                        HdrImportKernel<kBits>{in, srcPitchWords, out, dstPitchWords, width, height,
                                                               minmax, logOffset});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&hdrgpu::HdrImportKernel<kBits>, grid, dim3(32, 32), 0, GetDefaultStream(), in,
                                        srcPitchWords, out, dstPitchWords, width, height, minmax, logOffset);
        });
}

}  // namespace

void GPUMinMax_16bit(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned width, unsigned height,
                     unsigned* partial, unsigned* result) {
    const unsigned bits = GetBitsPerChannelFromSurface(format);
    const auto* words = static_cast<const uint32_t*>(data);
    if (bits == 12)
        LaunchMinMax<12>(words, pitch / 4u, width, height, partial, result);
    else if (bits == 16)
        LaunchMinMax<16>(words, pitch / 4u, width, height, partial, result);
    LogCudaError("GPUMinMax_16bit");
}

void GPUMinMax_32bit(const void* data, unsigned pitch, unsigned width, unsigned height, unsigned* partial,
                     unsigned* result) {
    LaunchMinMax<32>(static_cast<const uint32_t*>(data), pitch / 4u, width, height, partial, result);
    LogCudaError("GPUMinMax_32bit");
}

void GPUHdrImport(lumoHDRImportType_t type, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                  unsigned width, unsigned height, const unsigned* minmax, unsigned logOffset) {
    if (width == 0 || height == 0) return;
    const dim3 grid((width + 15) / 16, (height + 127) / 128);
    const auto* in = static_cast<const uint32_t*>(src);
    auto* out = static_cast<uint32_t*>(dst);
    if (type == LUMO_HDR_16_BITS)
        LaunchMapping<16>(grid, in, srcPitch / 4u, out, dstPitch / 4u, width, height, minmax, logOffset);
    else if (type == LUMO_HDR_32_BITS)
        LaunchMapping<32>(grid, in, srcPitch / 4u, out, dstPitch / 4u, width, height, minmax, logOffset);
    else
        return;
    LogCudaError("HdrImport");
}

// ---- the component ----

HdrImport::~HdrImport() = default;

void HdrImport::Create(lumoHDRImportType_t type, unsigned maxWidth, unsigned maxHeight,
                       lumoDeviceSurfaceBuffer_t** dst) {
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxComponentSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxComponentSize);
    if (!Served(type)) LUMO_THROW(LUMO_INVALID_VALUE);
    hdrBuffer.reset(new HdrDeviceBuffer(maxWidth, maxHeight, type));
    dstBuffer.reset(new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, LUMO_I16));
    BaseComponent::Create(&trace);
    if (dst != nullptr) *dst = dstBuffer.get();
}

void HdrImport::BeforeAllocation() {
    deviceSpace.Register(hdrBuffer->buffer, hdrBuffer->GetBufferSize());
    RegisterSurface(dstBuffer.get());
    Register(partial, 512);
    Register(result, 2);
}

void HdrImport::Copy(const lumoHdrImport_t* parameters, const void* src, unsigned pitch, unsigned width,
                     unsigned height) {
    if (parameters == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    trace.Write(parameters);
    if (width > hdrBuffer->maxWidth || height > hdrBuffer->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    // Rows shorter than the image's samples would leave stale data in the device copy.
    if (height != 0 && uint64_t(pitch) < uint64_t(width) * hdrBuffer->bytesPerChannel) LUMO_THROW(LUMO_INVALID_SIZE);
    if (src == nullptr && width != 0 && height != 0) LUMO_THROW(LUMO_INVALID_VALUE);
    dstBuffer->SetImageSize(width, height);
    hdrBuffer->SetImageSize(width, height);
    if (width == 0 || height == 0) return;
    auto* device = static_cast<unsigned char*>(hdrBuffer->GetChannel());
    Copy2DAsync(device, hdrBuffer->pitch, static_cast<const unsigned char*>(src), pitch,
                std::min(pitch, hdrBuffer->pitch), height, cudaMemcpyHostToDevice);
    if (hdrBuffer->type == LUMO_HDR_16_BITS)
        GPUMinMax_16bit(LUMO_I16, device, hdrBuffer->pitch, width, height, partial.GetBase(), result.GetBase());
    else
        GPUMinMax_32bit(device, hdrBuffer->pitch, width, height, partial.GetBase(), result.GetBase());
    GPUHdrImport(hdrBuffer->type, device, hdrBuffer->pitch, dstBuffer->GetChannelR(), dstBuffer->pitch, width, height,
                 result.GetBase(), parameters->logOffset);
}
