// SurfaceTraits.cpp - channels, bytes, bits, pitch and buffer size of every surface format
#include "core/SurfaceTraits.h"

#include <cmath>
#include <limits>

namespace {

struct FormatRow {
    unsigned channels;  // of the whole image
    unsigned bytesPerChannel;
    unsigned bitsPerChannel;
    unsigned rowChannels;  // channels stored in one row of one plane
    unsigned planes;
};

// Formats 0..14 by value; a row of zeros for anything else.
constexpr FormatRow kRows[] = {
    {1, 1, 8, 1, 1},  // I8
    {1, 2, 10, 1, 1},  // I10
    {1, 2, 12, 1, 1},  // I12
    {1, 2, 14, 1, 1},  // I14
    {1, 2, 16, 1, 1},  // I16
    {3, 1, 8, 3, 1},  // RGB8
    {3, 1, 8, 3, 1},  // BGR8
    {3, 2, 12, 3, 1},  // RGB12
    {3, 2, 16, 3, 1},  // RGB16
    {4, 1, 8, 4, 1},  // BGRX8
    {3, 1, 8, 3, 1},  // CrCbY
    {3, 1, 8, 3, 1},  // YCbCr
    {3, 4, 32, 3, 1},  // C3X32
    {3, 2, 12, 1, 3},  // RGB12 planar
    {3, 2, 16, 1, 3},  // RGB16 planar
};
constexpr FormatRow kNone = {0, 0, 0, 0, 0};
constexpr int kFirstInternal = 10;
constexpr int kFormatCount = sizeof(kRows) / sizeof(kRows[0]);

const FormatRow& Row(lumoSurfaceFormat_t format, int first, int last) {
    const int value = static_cast<int>(format);
    return value >= first && value <= last ? kRows[value] : kNone;
}
const FormatRow& UserRow(lumoSurfaceFormat_t format) { return Row(format, 0, kFirstInternal - 1); }
const FormatRow& InternalRow(lumoSurfaceFormat_t format) { return Row(format, kFirstInternal, kFormatCount - 1); }
bool IsInternal(lumoSurfaceFormat_t format) { return static_cast<int>(format) >= kFirstInternal; }

uint64_t Align(uint64_t bytes, uint64_t alignment) {
    if (alignment == 0) alignment = 1;
    const uint64_t r = bytes % alignment;
    return r == 0 ? bytes : bytes + (alignment - r);
}

uint64_t RowBytes(const FormatRow& row, uint64_t width) {
    return Align(width * row.rowChannels * row.bytesPerChannel, kSurfacePitchAlignment);
}

unsigned Narrow(uint64_t value) {
    return value > std::numeric_limits<unsigned>::max() ? 0u : static_cast<unsigned>(value);
}

uint64_t Size(const FormatRow& row, unsigned width, unsigned height) {
    return RowBytes(row, width) * height * row.planes;
}

}  // namespace

unsigned GetNumberOfChannelsFromSurfaceInternal(lumoSurfaceFormat_t format) { return InternalRow(format).channels; }
unsigned GetBytesPerChannelFromSurfaceInternal(lumoSurfaceFormat_t format) {
    return InternalRow(format).bytesPerChannel;
}
unsigned GetBitsPerChannelFromSurfaceInternal(lumoSurfaceFormat_t format) { return InternalRow(format).bitsPerChannel; }
unsigned GetPitchFromSurfaceInternal(lumoSurfaceFormat_t format, unsigned width) {
    return Narrow(RowBytes(InternalRow(format), width));
}
uint64_t GetBufferSizeFromSurfaceInternal(lumoSurfaceFormat_t format, unsigned width, unsigned height) {
    return Size(InternalRow(format), width, height);
}

unsigned GetNumberOfChannelsFromSurface(lumoSurfaceFormat_t format) {
    return IsInternal(format) ? GetNumberOfChannelsFromSurfaceInternal(format) : UserRow(format).channels;
}
unsigned GetBytesPerChannelFromSurface(lumoSurfaceFormat_t format) {
    return IsInternal(format) ? GetBytesPerChannelFromSurfaceInternal(format) : UserRow(format).bytesPerChannel;
}
unsigned GetBitsPerChannelFromSurface(lumoSurfaceFormat_t format) {
    return IsInternal(format) ? GetBitsPerChannelFromSurfaceInternal(format) : UserRow(format).bitsPerChannel;
}
unsigned GetPitchFromSurface(lumoSurfaceFormat_t format, unsigned width) {
    return IsInternal(format) ? GetPitchFromSurfaceInternal(format, width) : Narrow(RowBytes(UserRow(format), width));
}
uint64_t GetBufferSizeFromSurface(lumoSurfaceFormat_t format, unsigned width, unsigned height) {
    return IsInternal(format) ? GetBufferSizeFromSurfaceInternal(format, width, height)
                              : Size(UserRow(format), width, height);
}

uint64_t GetPitchFromSurface64(lumoSurfaceFormat_t format, uint64_t width) {
    const FormatRow& row = IsInternal(format) ? InternalRow(format) : UserRow(format);
    return RowBytes(row, width);
}

lumoSurfaceFormat_t GetInternalSurfaceFromUser(lumoSurfaceFormat_t format) {
    if (format == LUMO_RGB12) return LUMO_RGB12_PLANAR;
    if (format == LUMO_RGB16) return LUMO_RGB16_PLANAR;
    return format;
}

lumoSurfaceFormat_t GetUserSurfaceFromInternal(lumoSurfaceFormat_t format) {
    if (format == LUMO_RGB12_PLANAR) return LUMO_RGB12;
    if (format == LUMO_RGB16_PLANAR) return LUMO_RGB16;
    return format;
}

unsigned GetAlignedPitch(unsigned width, unsigned channels, unsigned bytesPerChannel, unsigned alignment) {
    return Narrow(Align(static_cast<uint64_t>(width) * channels * bytesPerChannel, alignment));
}

unsigned GetAlignedPitch(unsigned width, unsigned channels, float bytesPerChannel, unsigned alignment) {
    const float product = static_cast<float>(static_cast<uint64_t>(width) * channels) * bytesPerChannel;
    if (!(product >= 0.0f) || product >= 18446744073709551615.0f) return 0;
    return Narrow(Align(static_cast<uint64_t>(std::ceil(product)), alignment));
}
