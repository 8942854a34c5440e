// RawUnpacker.h - the raw import component: packed 10/12-bit frames from host or device memory
// unpacked into a 16-bit-per-sample surface
#pragma once

#include "core/CallFrame.h"
#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"
#include "rawUnpacker/DeviceBufferSingle.h"

class IRawUnpacker : public BaseComponent {
public:
    using BaseComponent::Create;
    virtual void Create(lumoRawFormat_t, void*, unsigned, unsigned, lumoDeviceSurfaceBuffer_t**, bool) {}
    virtual void Decode(void*, unsigned, unsigned, unsigned) {}
};

class RawUnpacker : public IRawUnpacker {
public:
    static constexpr unsigned kMaxDimension = 65535;

    RawUnpacker() = default;
    ~RawUnpacker() override;

    void BeforeAllocation() override;
    // Checks (maxima, raw format, even maximum width), chooses the destination format (I16
    // when the first byte of staticParameters is non-zero), builds the staging buffer (host
    // family) and the destination, and makes the one allocation.
    void Create(lumoRawFormat_t rawFormat, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t** dst, bool fromHost) override;
    // Unpacks a width x height frame whose packed rows start srcPitch bytes apart at src.
    void Decode(void* src, unsigned srcPitch, unsigned width, unsigned height) override;

private:
    lumoRawFormat_t rawFormat_ = LUMO_MONOCHROME_12_BIT_PACKED;
    lumoSurfaceFormat_t dstFormat_ = LUMO_I12;
    bool fromHost_ = false;
    DeviceBufferSingle* staging_ = nullptr;
    lumoDeviceSurfaceBuffer_t* destination_ = nullptr;
};

// The handle of both raw import families: the signature, then the component.
struct lumoRawImportHandleStruct : public ComponentHandle<RawUnpacker> {};
