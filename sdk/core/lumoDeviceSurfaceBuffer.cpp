// lumoDeviceSurfaceBuffer.cpp - operations of the device surface descriptor
#include "core/lumoDeviceSurfaceBuffer.h"

#include <limits>

#include "core/lumoException.h"

namespace {
const lumoDeviceSurfaceBuffer_t& Require(const lumoDeviceSurfaceBuffer_t* other) {
    if (other == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    return *other;
}
}  // namespace

lumoDeviceSurfaceBuffer_t::lumoDeviceSurfaceBuffer_t(unsigned maxW, unsigned maxH, lumoSurfaceFormat_t format) {
    Init(maxW, maxH, format);
}

lumoDeviceSurfaceBuffer_t::lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other) {
    const lumoDeviceSurfaceBuffer_t& o = Require(other);
    Init(o.maxWidth, o.maxHeight, o.surfaceFmt);
}

lumoDeviceSurfaceBuffer_t::lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other, unsigned maxW,
                                                     unsigned maxH) {
    Init(maxW, maxH, Require(other).surfaceFmt);
}

lumoDeviceSurfaceBuffer_t::lumoDeviceSurfaceBuffer_t(const lumoDeviceSurfaceBuffer_t* other,
                                                     lumoSurfaceFormat_t format) {
    const lumoDeviceSurfaceBuffer_t& o = Require(other);
    Init(o.maxWidth, o.maxHeight, format);
}

void lumoDeviceSurfaceBuffer_t::Init(unsigned maxW, unsigned maxH, lumoSurfaceFormat_t format) {
    const uint64_t rowBytes = GetPitchFromSurface64(format, maxW);
    if (rowBytes > std::numeric_limits<unsigned>::max()) LUMO_THROW(LUMO_INVALID_SIZE);
    surfaceFmt = format;
    channels = static_cast<int>(GetNumberOfChannelsFromSurface(format));
    bytesPerChannel = static_cast<float>(GetBytesPerChannelFromSurface(format));
    maxWidth = maxW;
    maxHeight = maxH;
    width = maxW;
    height = maxH;
    maxPitch = static_cast<unsigned>(rowBytes);
    pitch = maxPitch;
    pitchAlignment = kSurfacePitchAlignment;
    externalMemory = false;
    externalPointer = nullptr;
}

void lumoDeviceSurfaceBuffer_t::SetImageSize(unsigned w, unsigned h) {
    if (w > maxWidth || h > maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    width = w;
    height = h;
    pitch = GetPitchFromSurface(surfaceFmt, w);
}

void lumoDeviceSurfaceBuffer_t::SetExternalPointer(lumoSurfaceFormat_t format, void* pointer, unsigned externalPitch,
                                                   unsigned w, unsigned h) {
    Init(w, h, format);
    externalPointer = pointer;
    maxPitch = externalPitch;
    pitch = externalPitch;
    externalMemory = true;
}

void lumoDeviceSurfaceBuffer_t::Replace(const lumoDeviceSurfaceBuffer_t* other) {
    const lumoDeviceSurfaceBuffer_t& o = Require(other);
    if (&o == this) return;
    buffer = o.buffer;
    surfaceFmt = o.surfaceFmt;
    maxWidth = o.maxWidth;
    maxHeight = o.maxHeight;
    maxPitch = o.maxPitch;
    width = o.width;
    height = o.height;
    pitch = o.pitch;
    bytesPerChannel = o.bytesPerChannel;
    channels = o.channels;
}

void lumoDeviceSurfaceBuffer_t::Replace(const lumoDeviceSurfaceBuffer_t* other, lumoSurfaceFormat_t format,
                                        unsigned byteOffset) {
    const lumoDeviceSurfaceBuffer_t& o = Require(other);
    if (!o.buffer.IsRegistered()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const uint64_t maxRow = GetPitchFromSurface64(format, o.maxWidth);
    if (maxRow > std::numeric_limits<unsigned>::max()) LUMO_THROW(LUMO_INVALID_SIZE);
    const DeviceMem<unsigned char> view(o.buffer.GetOwner(), o.buffer.GetOffset() + byteOffset,
                                        static_cast<uint64_t>(o.maxHeight) * maxRow);
    const unsigned w = o.width;
    const unsigned h = o.height;
    const unsigned mw = o.maxWidth;
    const unsigned mh = o.maxHeight;
    surfaceFmt = format;
    channels = static_cast<int>(GetNumberOfChannelsFromSurface(format));
    bytesPerChannel = static_cast<float>(GetBytesPerChannelFromSurface(format));
    maxWidth = mw;
    maxHeight = mh;
    width = w;
    height = h;
    maxPitch = static_cast<unsigned>(maxRow);
    pitch = GetPitchFromSurface(format, w);
    buffer = view;
}

void* lumoDeviceSurfaceBuffer_t::GetChannelR() const {
    if (externalMemory) return externalPointer;
    return buffer.GetBase();
}

void* lumoDeviceSurfaceBuffer_t::GetChannelG() const {
    if (!IsPlanarSurface(surfaceFmt)) return nullptr;
    unsigned char* base = buffer.GetBase();
    return base == nullptr ? nullptr : base + GetOffsetToChannelG();
}

void* lumoDeviceSurfaceBuffer_t::GetChannelB() const {
    if (!IsPlanarSurface(surfaceFmt)) return nullptr;
    unsigned char* base = buffer.GetBase();
    return base == nullptr ? nullptr : base + GetOffsetToChannelB();
}

uint64_t lumoDeviceSurfaceBuffer_t::GetCurrentSubPixelCount() const {
    const uint64_t bytes = static_cast<uint64_t>(bytesPerChannel);
    return bytes == 0 ? 0 : GetCurrentSize() / bytes;
}

uint64_t lumoDeviceSurfaceBuffer_t::GetMaxSubPixelCount() const {
    const uint64_t bytes = static_cast<uint64_t>(bytesPerChannel);
    return bytes == 0 ? 0 : GetBufferSize() / bytes;
}

ImageInfo lumoDeviceSurfaceBuffer_t::GetImageInfo() const {
    ImageInfo info;
    info.surfaceFmt = surfaceFmt;
    info.r = GetChannelR();
    info.g = GetChannelG();
    info.b = GetChannelB();
    info.pitch = pitch;
    info.width = width;
    info.height = height;
    return info;
}
