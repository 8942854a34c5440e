// Component.h - the component model: one device allocation per component, made in Create
// from the parts the component registers, and re-pointing a component at another source
#pragma once

#include <cstdint>

#include "core/MemSpace.h"
#include "lumo/lumoBase.h"

class BaseTrace;
struct lumoDeviceSurfaceBuffer_t;

// Everything that holds device memory.
class IAllocatable {
public:
    virtual void GetAllocatedGpuMemorySize(unsigned long* size) = 0;
    virtual ~IAllocatable() = default;
};

// Components that read a source surface.
class IAttachable : public virtual IAllocatable {
public:
    virtual void ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* buffer, BaseTrace& trace) = 0;
};

// Holds the component's device space. A concrete component validates its parameters,
// stores its source, makes its destination descriptors, then calls Create(trace): its
// BeforeAllocation registers every part, one cudaMalloc covers them all (none for a total
// of 0), and AfterAllocation binds what it needs.
class BaseComponent : public virtual IAllocatable {
public:
    BaseComponent() = default;
    BaseComponent(const BaseComponent&) = delete;
    BaseComponent& operator=(const BaseComponent&) = delete;

    // Writes the size of the allocation in bytes (0 before Create); a null pointer:
    // LUMO_INVALID_VALUE.
    void GetAllocatedGpuMemorySize(unsigned long* size) override;
    ~BaseComponent() override;
    // The allocation protocol; `trace` is the library's trace (null: the library's own).
    virtual void Create(BaseTrace* trace);
    virtual void BeforeAllocation() {}
    virtual void AfterAllocation() {}

protected:
    // Registers `count` elements of T in the component's device space (BeforeAllocation).
    template <class T>
    void Register(DeviceMem<T>& ref, uint64_t count) {
        deviceSpace.Register(ref, count);
    }
    // Registers a destination descriptor's memory at its size at the maxima.
    void RegisterSurface(lumoDeviceSurfaceBuffer_t* surface);

    MemSpace<DeviceAllocator> deviceSpace;
    uint64_t allocatedSize = 0;
};

// A source whose format is not `madeFormat`: "Unsupported surface format" with the source's
// format, LUMO_UNSUPPORTED_SURFACE. A component serves the format it was made for: what it made
// at Create (its destination, work areas, kernel class, staging) fits that format alone, and a
// surface can change format under it (a JPEG 2000 decoder asked for another output format, an
// external buffer shown in another format). Every call that reads a source checks it first, so
// such a source is refused before anything is read or written.
void RequireSourceFormat(const lumoDeviceSurfaceBuffer_t* source, lumoSurfaceFormat_t madeFormat, BaseTrace& trace);

// A component with a source surface buffer (not owned), bound to the format and the maxima the
// source had when the component was made.
class AttachableComponent : public BaseComponent, public virtual IAttachable {
public:
    // Another source of the maxima and the format the component was made for (compared with
    // those, not with the current source's, which may have changed in place since Create):
    // maxWidth differs: "Input width does not match surface width", 9; maxHeight: "Input height
    // does not match surface height", 9; format: "Unsupported surface format" with the offered
    // format, 15. On failure the source stays. A null buffer: LUMO_INVALID_VALUE.
    void ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* buffer, BaseTrace& trace) override;

protected:
    // Stores the source at Create and binds the component to its present format and maxima.
    void AttachSource(lumoDeviceSurfaceBuffer_t* source);
    // The first step of every call that reads the source: a source that has changed format
    // since Create is refused (RequireSourceFormat).
    void RequireSourceFormat(BaseTrace& trace) const;

    lumoDeviceSurfaceBuffer_t* srcBuffer = nullptr;
    // The format and the maxima the component was made for.
    lumoSurfaceFormat_t madeFormat = LUMO_I8;
    unsigned madeMaxWidth = 0;
    unsigned madeMaxHeight = 0;
};
