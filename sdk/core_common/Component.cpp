// Component.cpp - the allocation protocol of every component and the change of its source
#include "core/Component.h"

#include "core/BaseTrace.h"
#include "core/GlobalOptions.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

void BaseComponent::GetAllocatedGpuMemorySize(unsigned long* size) {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = static_cast<unsigned long>(allocatedSize);
}

BaseComponent::~BaseComponent() { deviceSpace.Release(); }

void BaseComponent::Create(BaseTrace* trace) {
    if (trace == nullptr) trace = GetBaseTrace();
    BeforeAllocation();
    allocatedSize = deviceSpace.GetRequestedSize();
    if (trace != nullptr) {
        trace->Write("cudaMalloc. Requested size, KB", static_cast<float>(allocatedSize) / 1024.0f);
        trace->FlushStream();
    }
    deviceSpace.Commit();
    if (trace != nullptr) {
        trace->WriteMessage("\tcudaMalloc: SUCCESS");
        trace->FlushStream();
    }
    AfterAllocation();
}

void BaseComponent::RegisterSurface(lumoDeviceSurfaceBuffer_t* surface) {
    if (surface == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    deviceSpace.Register(surface->GetBuffer(), surface->GetBufferSize());
}

void RequireSourceFormat(const lumoDeviceSurfaceBuffer_t* source, lumoSurfaceFormat_t madeFormat, BaseTrace& trace) {
    if (source == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (source->surfaceFmt == madeFormat) return;
    trace.Write("Unsupported surface format", source->surfaceFmt);
    LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
}

void AttachableComponent::AttachSource(lumoDeviceSurfaceBuffer_t* source) {
    if (source == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    srcBuffer = source;
    madeFormat = source->surfaceFmt;
    madeMaxWidth = source->maxWidth;
    madeMaxHeight = source->maxHeight;
}

void AttachableComponent::RequireSourceFormat(BaseTrace& trace) const {
    ::RequireSourceFormat(srcBuffer, madeFormat, trace);
}

void AttachableComponent::ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* buffer, BaseTrace& trace) {
    if (buffer == nullptr || srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // The component's own maxima and format, not the current source's: that source may have
    // changed maxima or format since Create.
    if (buffer->maxWidth != madeMaxWidth) {
        trace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (buffer->maxHeight != madeMaxHeight) {
        trace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    ::RequireSourceFormat(buffer, madeFormat, trace);
    srcBuffer = buffer;
}
