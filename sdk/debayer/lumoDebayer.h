// lumoDebayer.h - the base of the apron-based demosaicing algorithms: size limits, destination
// surface, apron buffer, Bayer parity, the apron copy and the hand-over to the algorithm's CallGPU
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "core/MemSpace.h"
#include "debayer/DebayerTypes.h"
#include "lumo/lumoBase.h"

// Width of the mirrored border each algorithm reads around a pixel.
constexpr unsigned DebayerApron(lumoDebayerType_t type) {
    return type == LUMO_DFPD ? 6u : type == LUMO_HQLI ? 2u : type == LUMO_MG ? 12u : type == LUMO_L7 ? 3u : 0u;
}

constexpr unsigned kDebayerMaxSize = 65535;  // largest maximum width and height
constexpr unsigned kDebayerMinSize = 64;  // smallest maximum width and height
constexpr unsigned kDebayerApronPitchAlignment = 128;
constexpr unsigned kDebayerApronRowAlignment = 32;

// Column and row shift (0 or 1 each) of the image inside the apron buffer for a pattern and the
// bytes per channel of the source. With the full shift (8-bit data, and HQLI at 16 bits) every
// pattern reaches the apron image in the phase of an RGGB mosaic whose first R sample is at
// (A, A); DFPD at 16 bits shifts rows only; MG and L7 at 16 bits do not shift. A pattern
// outside RGGB..GRBG: LUMO_UNKNOWN_ERROR.
uint2 DebayerParity(lumoDebayerType_t type, lumoBayerPattern_t pattern, unsigned bytesPerChannel);

// Apron geometry at the maxima: width and height grow by 2A + 1 (room for the parity shift),
// the pitch is aligned to 128 bytes and the rows to 32.
struct DebayerApronGeometry {
    uint64_t width = 0;
    uint64_t pitch = 0;
    uint64_t height = 0;
    uint64_t rows = 0;
    uint64_t size = 0;
};
DebayerApronGeometry ComputeDebayerApron(unsigned apron, unsigned maxWidth, unsigned maxHeight,
                                         unsigned bytesPerChannel);

template <lumoDebayerType_t T>
class lumoDebayer : public IDebayer, public AttachableComponent {
public:
    static constexpr unsigned kApron = DebayerApron(T);

    lumoDebayer() = default;
    ~lumoDebayer() override;
    lumoDebayer(const lumoDebayer&) = delete;
    lumoDebayer& operator=(const lumoDebayer&) = delete;

    using BaseComponent::Create;
    // Limits (65535 at most, the source's maxima at least 64 and equal to the given ones),
    // destination format (I8 -> RGB8, I12 -> 13, I16 -> 14, any other: LUMO_UNSUPPORTED_FORMAT),
    // apron geometry (an apron buffer beyond 32-bit sizes: LUMO_INVALID_SIZE), then the one
    // allocation: apron buffer first, destination after it.
    void Create(lumoSurfaceFormat_t srcFormat, lumoDebayerType_t type, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    // Traces the source, checks the size against the source's current size, takes the parity,
    // sets the destination's size, fills the apron image and calls CallGPU.
    void Transform(lumoBayerPattern_t pattern, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

    // The algorithm's work for one frame: `in` is the apron image (the source at column A + x,
    // row A + y), `out` the destination of width x height. Launches on the default stream,
    // checks its launches and writes every pixel of the destination region, nothing outside.
    virtual int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) = 0;

    lumoSurfaceFormat_t GetSourceFormat() const { return srcFormat; }
    unsigned GetApronWidth() const { return apronWidth; }
    unsigned GetApronPitch() const { return apronPitch; }
    unsigned GetApronHeight() const { return apronHeight; }
    unsigned GetApronRows() const { return apronRows; }
    unsigned GetApronSize() const { return apronSize; }
    const DeviceMem<unsigned char>& GetApronBuffer() const { return apronBuffer; }
    lumoDeviceSurfaceBuffer_t* GetDestination() const { return dstBuffer; }

protected:
    // True for an algorithm that reads the source through the mirror rule itself while it
    // interpolates (one pass over the frame); the separate apron copy is then skipped and the
    // apron buffer is left as it is.
    virtual bool ReadsSourceThroughMirror() const { return false; }
    // The source's current image (size, pitch, first byte), for an algorithm that reads it itself.
    DebayerBuffer SourceImage() const;

    lumoSurfaceFormat_t srcFormat = LUMO_I8;
    unsigned apronWidth = 0;
    unsigned apronPitch = 0;
    unsigned apronHeight = 0;
    unsigned apronRows = 0;
    unsigned apronSize = 0;
    DeviceMem<unsigned char> apronBuffer;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
};

extern template class lumoDebayer<LUMO_DFPD>;
extern template class lumoDebayer<LUMO_HQLI>;
extern template class lumoDebayer<LUMO_MG>;
extern template class lumoDebayer<LUMO_L7>;
