// MemoryAdapter.h - the base of the import, export and external-buffer classes: the caller-side
// format, up to two surfaces, one device allocation, and the channel operations on them
#pragma once

#include <cstdint>

#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"

class BaseTrace;

class MemoryAdapter {
public:
    // Largest maximum width and height an adapter accepts.
    static constexpr unsigned kMaxDimension = 65535;

    MemoryAdapter() = default;
    MemoryAdapter(const MemoryAdapter&) = delete;
    MemoryAdapter& operator=(const MemoryAdapter&) = delete;
    // Deletes the surfaces still set and releases the device allocation.
    virtual ~MemoryAdapter();

    // Stores the host flag; maxima above 65535 fail with LUMO_INVALID_SIZE ("MaxWidth exceeds
    // max component width", then "MaxHeight exceeds max component height"); stores the format
    // with its channels and bytes per channel.
    void Create(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, bool host);

    // R/B exchange of 3-byte pixels (in place when src == dst).
    int ColorChannelReplace(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width,
                            unsigned height);
    // Interleaved RGB12/RGB16 into planes; -1 without a launch for any other adapter format.
    int ColorChannelSplit(void* r, void* g, void* b, unsigned planePitch, const void* src, unsigned srcPitch,
                          unsigned width, unsigned height);
    // B, G, R, X pixels into RGB8.
    int BGRXPacker(const void* src, unsigned srcPitch, void* dst, unsigned dstPitch, unsigned width, unsigned height);
    // Planes of the adapter's (planar) format into interleaved RGB.
    int ColorChannelMerge(void* dst, unsigned dstPitch, const void* r, const void* g, const void* b,
                          unsigned planePitch, unsigned width, unsigned height);

protected:
    // Registers a surface's memory (its size at the maxima) in the device space; the surface
    // resolves to its part once the space is allocated.
    void RegisterSurface(lumoDeviceSurfaceBuffer_t* surface);
    // The one allocation of the registered total (none for 0) with its two trace lines.
    void Allocate(BaseTrace& trace);
    // Bytes of one caller-side row of `width` pixels.
    uint64_t RowBytes(unsigned width) const { return static_cast<uint64_t>(width) * channels * bytesPerChannel; }

    bool host = false;
    lumoSurfaceFormat_t surfaceFmt = LUMO_I8;
    unsigned bytesPerChannel = 0;
    unsigned channels = 0;
    lumoDeviceSurfaceBuffer_t* firstSurface = nullptr;
    lumoDeviceSurfaceBuffer_t* secondSurface = nullptr;
    MemSpace<DeviceAllocator> deviceSpace;
};
