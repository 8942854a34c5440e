// SurfaceTraits.h - geometry of each surface format: channels, bytes and bits per channel,
// pitch and buffer size; run-time functions and a compile-time description per format
#pragma once

#include <cstdint>

#include "lumo/lumoBase.h"

// Pitches are aligned to this many bytes.
constexpr unsigned kSurfacePitchAlignment = 4;

// Formats outside the table give 0 from every trait.
unsigned GetNumberOfChannelsFromSurface(lumoSurfaceFormat_t format);
unsigned GetBytesPerChannelFromSurface(lumoSurfaceFormat_t format);
unsigned GetBitsPerChannelFromSurface(lumoSurfaceFormat_t format);
// Bytes of one row of `width` pixels (of one plane for the planar formats), rounded up to a
// multiple of 4. A row that does not fit 32 bits gives 0.
unsigned GetPitchFromSurface(lumoSurfaceFormat_t format, unsigned width);
// Bytes of a width x height image (three planes for the planar formats), in 64 bits.
uint64_t GetBufferSizeFromSurface(lumoSurfaceFormat_t format, unsigned width, unsigned height);

// The same for the library's own formats 10..14 only; the functions above hand every value
// above 9 to these.
unsigned GetNumberOfChannelsFromSurfaceInternal(lumoSurfaceFormat_t format);
unsigned GetBytesPerChannelFromSurfaceInternal(lumoSurfaceFormat_t format);
unsigned GetBitsPerChannelFromSurfaceInternal(lumoSurfaceFormat_t format);
unsigned GetPitchFromSurfaceInternal(lumoSurfaceFormat_t format, unsigned width);
uint64_t GetBufferSizeFromSurfaceInternal(lumoSurfaceFormat_t format, unsigned width, unsigned height);

// Row bytes in 64 bits without the 32-bit limit (for checks before a pitch is stored).
uint64_t GetPitchFromSurface64(lumoSurfaceFormat_t format, uint64_t width);

// 12- and 16-bit RGB of a caller are held as the planar formats inside the library.
lumoSurfaceFormat_t GetInternalSurfaceFromUser(lumoSurfaceFormat_t format);
lumoSurfaceFormat_t GetUserSurfaceFromInternal(lumoSurfaceFormat_t format);

// width x channels x bytesPerChannel rounded up to a multiple of alignment (0 counts as 1).
unsigned GetAlignedPitch(unsigned width, unsigned channels, unsigned bytesPerChannel, unsigned alignment);
// The same with fractional bytes per pixel (packed raw rows of 1.25 or 1.5 bytes per pixel):
// the product in single precision rounded up to a whole byte, then to the alignment.
unsigned GetAlignedPitch(unsigned width, unsigned channels, float bytesPerChannel, unsigned alignment);

// True for the formats stored as three separate planes.
constexpr bool IsPlanarSurface(lumoSurfaceFormat_t format) {
    return format == LUMO_RGB12_PLANAR || format == LUMO_RGB16_PLANAR;
}

// Compile-time description of one format, the template argument of launchers and
// components instantiated per format.
template <lumoSurfaceFormat_t F>
struct SurfaceTrait;

#define LUMO_SURFACE_TRAIT(fmt, sample, ch, bits, isPlanar)                                                     \
    template <>                                                                                                 \
    struct SurfaceTrait<fmt> {                                                                                  \
        using SampleType = sample;                                                                              \
        static constexpr lumoSurfaceFormat_t format = fmt;                                                      \
        static constexpr unsigned channels = ch;                                                                \
        static constexpr unsigned bytesPerChannel = sizeof(sample);                                             \
        static constexpr unsigned bitsPerChannel = bits;                                                        \
        static constexpr unsigned maxValue = bits >= 32 ? 0xFFFFFFFFu : ((1u << (bits >= 32 ? 0 : bits)) - 1u); \
        static constexpr bool planar = isPlanar;                                                                \
    }

LUMO_SURFACE_TRAIT(LUMO_I8, uint8_t, 1, 8, false);
LUMO_SURFACE_TRAIT(LUMO_I10, uint16_t, 1, 10, false);
LUMO_SURFACE_TRAIT(LUMO_I12, uint16_t, 1, 12, false);
LUMO_SURFACE_TRAIT(LUMO_I14, uint16_t, 1, 14, false);
LUMO_SURFACE_TRAIT(LUMO_I16, uint16_t, 1, 16, false);
LUMO_SURFACE_TRAIT(LUMO_RGB8, uint8_t, 3, 8, false);
LUMO_SURFACE_TRAIT(LUMO_BGR8, uint8_t, 3, 8, false);
LUMO_SURFACE_TRAIT(LUMO_RGB12, uint16_t, 3, 12, false);
LUMO_SURFACE_TRAIT(LUMO_RGB16, uint16_t, 3, 16, false);
LUMO_SURFACE_TRAIT(LUMO_BGRX8, uint8_t, 4, 8, false);
LUMO_SURFACE_TRAIT(LUMO_CRCBY, uint8_t, 3, 8, false);
LUMO_SURFACE_TRAIT(LUMO_YCBCR, uint8_t, 3, 8, false);
LUMO_SURFACE_TRAIT(LUMO_C3X32, uint32_t, 3, 32, false);
LUMO_SURFACE_TRAIT(LUMO_RGB12_PLANAR, uint16_t, 3, 12, true);
LUMO_SURFACE_TRAIT(LUMO_RGB16_PLANAR, uint16_t, 3, 16, true);

#undef LUMO_SURFACE_TRAIT
