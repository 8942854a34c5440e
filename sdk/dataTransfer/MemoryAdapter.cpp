// MemoryAdapter.cpp - the shared base of import, export and the external-buffer wrapper
#include "dataTransfer/MemoryAdapter.h"

#include "core/BaseTrace.h"
#include "core/Checks.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "dataTransfer/ChannelLaunchers.h"

MemoryAdapter::~MemoryAdapter() {
    delete firstSurface;
    delete secondSurface;
    deviceSpace.Release();
}

void MemoryAdapter::Create(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, bool hostMemory) {
    host = hostMemory;
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxDimension);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxDimension);
    surfaceFmt = format;
    channels = GetNumberOfChannelsFromSurface(format);
    bytesPerChannel = GetBytesPerChannelFromSurface(format);
}

int MemoryAdapter::ColorChannelReplace(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                                       unsigned height) {
    return GPUColorChannelReplace(surfaceFmt, src, srcPitch, dst, dstPitch, width, height);
}

int MemoryAdapter::ColorChannelSplit(void* r, void* g, void* b, unsigned planePitch, const void* src, unsigned srcPitch,
                                     unsigned width, unsigned height) {
    if (surfaceFmt != LUMO_RGB12 && surfaceFmt != LUMO_RGB16) return -1;
    return GPUColorChannelSplit(surfaceFmt, r, g, b, planePitch, src, srcPitch, width, height);
}

int MemoryAdapter::BGRXPacker(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                              unsigned height) {
    return GPUBGRXPacker(surfaceFmt, src, srcPitch, dst, dstPitch, width, height);
}

int MemoryAdapter::ColorChannelMerge(void* dst, unsigned dstPitch, const void* r, const void* g, const void* b,
                                     unsigned planePitch, unsigned width, unsigned height) {
    return GPUColorChannelMerge(surfaceFmt, dst, dstPitch, r, g, b, planePitch, width, height);
}

void MemoryAdapter::RegisterSurface(lumoDeviceSurfaceBuffer_t* surface) {
    if (surface == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    deviceSpace.Register(surface->GetBuffer(), surface->GetBufferSize());
}

void MemoryAdapter::Allocate(BaseTrace& trace) {
    const uint64_t requested = deviceSpace.GetRequestedSize();
    trace.Write("cudaMalloc. Requested size, KB", static_cast<float>(requested) / 1024.0f);
    trace.FlushStream();
    deviceSpace.Commit();
    trace.WriteMessage("\tcudaMalloc: SUCCESS");
    trace.FlushStream();
}
