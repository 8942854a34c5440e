// ExternalBufferWrapper.cpp - checks and binding of the external-buffer wrapper
#include "dataTransfer/ExternalBufferWrapper.h"

#include "core/Checks.h"
#include "core/SdkTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "dataTransfer/CallerMemory.h"

namespace {

uint64_t Span(unsigned pitch, unsigned height) { return static_cast<uint64_t>(pitch) * height; }

}  // namespace

void lumoExternalBufferWrapperStruct::Create(lumoSurfaceFormat_t format, void* buffer, uint64_t bufferSize,
                                             unsigned maxWidth, unsigned maxPitch, unsigned maxHeight,
                                             lumoDeviceSurfaceBuffer_t** dst) {
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const bool served = format == LUMO_RGB8 || GetNumberOfChannelsFromSurface(format) == 1;
    if (!served) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    CheckPitchAlign(maxPitch, 4);
    CheckBufferSizeCompareToMaxAllocated(Span(maxPitch, maxHeight), bufferSize);
    MemoryAdapter::Create(format, maxWidth, maxHeight, false);
    // Rows of the widest image must fit the pitch, or consumers would read across rows.
    if (maxPitch < RowBytes(maxWidth)) LUMO_THROW(LUMO_INVALID_SIZE);
    RequireDeviceBuffer(buffer, Span(maxPitch, maxHeight));
    secondSurface = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, format);
    secondSurface->SetExternalPointer(format, buffer, maxPitch, maxWidth, maxHeight);
    *dst = secondSurface;
}

bool lumoExternalBufferWrapperStruct::CheckMemory(void* buffer) { return callermem::IsDeviceMemory(buffer); }

void lumoExternalBufferWrapperStruct::RequireDeviceBuffer(void* buffer, uint64_t bytes) {
    if (!CheckMemory(buffer)) LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    if (bytes > 1) {
        const uintptr_t last = reinterpret_cast<uintptr_t>(buffer) + (bytes - 1);
        if (last < reinterpret_cast<uintptr_t>(buffer) || !CheckMemory(reinterpret_cast<void*>(last)))
            LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
}

void lumoExternalBufferWrapperStruct::ChangeSrcBuffer(void* buffer, uint64_t bufferSize) {
    lumoDeviceSurfaceBuffer_t* descriptor = Descriptor();
    if (descriptor == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned maxWidth = descriptor->maxWidth, maxHeight = descriptor->maxHeight;
    const unsigned maxPitch = descriptor->maxPitch;
    CheckBufferSizeCompareToMaxAllocated(Span(maxPitch, maxHeight), bufferSize);
    RequireDeviceBuffer(buffer, Span(maxPitch, maxHeight));
    descriptor->SetExternalPointer(surfaceFmt, buffer, maxPitch, maxWidth, maxHeight);
}

void lumoExternalBufferWrapperStruct::Copy(unsigned width, unsigned pitch, unsigned height) {
    lumoDeviceSurfaceBuffer_t* descriptor = Descriptor();
    if (descriptor == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    CheckSurfaceWidthCompareToMaxWidth(width, descriptor->maxWidth);
    CheckSurfaceHeightCompareToMaxHeight(height, descriptor->maxHeight);
    CheckSurfacePitchCompareToMaxPitch(pitch, descriptor->maxPitch);
    if (pitch < RowBytes(width)) LUMO_THROW(LUMO_INVALID_SIZE);
    descriptor->SetImageSize(width, height);
    descriptor->pitch = pitch;
}
