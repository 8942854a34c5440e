// lumoDeviceSurfaceBuffer.h - the device surface descriptor through which components hand
// images to one another, and the plain ImageInfo record handed to GPU launchers
#pragma once

#include <cstdint>

#include "core/MemSpace.h"
#include "core/SurfaceTraits.h"
#include "lumo/lumoBase.h"

// What a launcher needs of one image: format, plane addresses (G and B only for the planar
// formats), current pitch in bytes and size.
struct ImageInfo {
    lumoSurfaceFormat_t surfaceFmt = LUMO_RGB8;
    void* r = nullptr;
    void* g = nullptr;
    void* b = nullptr;
    unsigned pitch = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// Where an image lies in device memory (inside its owning component's single allocation, or
// at a caller's pointer) and its format and geometry. It owns no pixels. The planar formats
// keep three planes of maxHeight x maxPitch bytes one after the other.
struct lumoDeviceSurfaceBuffer_t {
    bool externalMemory = false;
    DeviceMem<unsigned char> buffer;
    void* externalPointer = nullptr;
    lumoSurfaceFormat_t surfaceFmt = LUMO_I8;
    unsigned maxWidth = 0;
    unsigned maxHeight = 0;
    unsigned maxPitch = 0;
    unsigned pitchAlignment = kSurfacePitchAlignment;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    float bytesPerChannel = 0.0f;
    int channels = 0;

    // Unbound descriptors; a row that does not fit 32 bits fails with LUMO_INVALID_SIZE.
    lumoDeviceSurfaceBuffer_t(unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format);
    explicit lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other);
    lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other, unsigned maxWidth, unsigned maxHeight);
    lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other, lumoSurfaceFormat_t format);

    // Format, channels, bytes, maxima; current size = maxima; pitches from the format;
    // internal memory, no external pointer. `buffer` stays as it is.
    void Init(unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format);

    DeviceMem<unsigned char>& GetBuffer() { return buffer; }
    void SetBuffer(const DeviceMem<unsigned char>& ref) { buffer = ref; }

    // Current size and pitch; above a maximum: LUMO_INVALID_SIZE, nothing changes.
    void SetImageSize(unsigned width, unsigned height);
    // Shows caller memory: Init(width, height, format), then the pointer and the given pitch.
    void SetExternalPointer(lumoSurfaceFormat_t format, void* pointer, unsigned pitch, unsigned width, unsigned height);
    // Shows the other's image (memory and geometry); keeps its own external flag, external
    // pointer and pitch alignment.
    void Replace(const lumoDeviceSurfaceBuffer_t* other);
    // A view of the other's memory plus `byteOffset`, in `format` (typically one plane).
    // The other unbound: LUMO_INTERNAL_ERROR.
    void Replace(const lumoDeviceSurfaceBuffer_t* other, lumoSurfaceFormat_t format, unsigned byteOffset);

    uint64_t GetOffsetToChannelR() const { return 0; }
    uint64_t GetOffsetToChannelG() const { return static_cast<uint64_t>(maxHeight) * maxPitch; }
    uint64_t GetOffsetToChannelB() const { return 2 * static_cast<uint64_t>(maxHeight) * maxPitch; }

    // Plane addresses; unbound owned memory: LUMO_INTERNAL_ERROR. G and B are null for
    // every format but the planar ones.
    void* GetChannelR() const;
    void* GetChannelG() const;
    void* GetChannelB() const;

    uint64_t GetCurrentSize() const { return GetBufferSizeFromSurface(surfaceFmt, width, height); }
    uint64_t GetBufferSize() const { return GetBufferSizeFromSurface(surfaceFmt, maxWidth, maxHeight); }
    uint64_t GetCurrentSubPixelCount() const;
    uint64_t GetMaxSubPixelCount() const;

    ImageInfo GetImageInfo() const;
};
