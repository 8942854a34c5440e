// HdrImport.h - HDR import: a 16- or 32-bit single-channel image from host memory mapped
// logarithmically onto a 16-bit gray device surface between its own minimum and maximum
#pragma once

#include <memory>

#include "core/Component.h"
#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoConversion.h"

// Traits of the HDR sample types; 0 for types other than 0 and 1.
unsigned GetPitchFromHdrType(lumoHDRImportType_t type, unsigned width);
unsigned GetBytesPerChannelFromHdrType(lumoHDRImportType_t type);
unsigned GetNumberOfChannelsFromHdrType(lumoHDRImportType_t type);
unsigned GetBitsPerChannelFromHdrType(lumoHDRImportType_t type);
uint64_t GetBufferSizeFromHdrType(lumoHDRImportType_t type, unsigned width, unsigned height);

// The device copy of the host image.
struct HdrDeviceBuffer {
    lumoHDRImportType_t type = LUMO_HDR_16_BITS;
    unsigned maxWidth = 0;
    unsigned maxHeight = 0;
    unsigned maxPitch = 0;
    unsigned pitchAlignment = 4;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    unsigned bytesPerChannel = 0;
    unsigned channels = 0;
    DeviceMem<unsigned char> buffer;

    HdrDeviceBuffer(unsigned maxWidth, unsigned maxHeight, lumoHDRImportType_t type) {
        Init(maxWidth, maxHeight, type);
    }
    void Init(unsigned maxWidth, unsigned maxHeight, lumoHDRImportType_t type);
    uint64_t GetOffsetToChannel() const { return 0; }
    // Unbound: LUMO_INTERNAL_ERROR.
    void* GetChannel() const;
    uint64_t GetCurrentSize() const { return GetBufferSizeFromHdrType(type, width, height); }
    uint64_t GetBufferSize() const { return GetBufferSizeFromHdrType(type, maxWidth, maxHeight); }
    uint64_t GetCurrentSubPixelCount() const { return bytesPerChannel ? GetCurrentSize() / bytesPerChannel : 0; }
    uint64_t GetMaxSubPixelCount() const { return bytesPerChannel ? GetBufferSize() / bytesPerChannel : 0; }
    // Above a maximum: LUMO_INVALID_SIZE; the pitch follows the width.
    void SetImageSize(unsigned width, unsigned height);
};

class HdrImport : public BaseComponent {
public:
    ~HdrImport() override;
    using BaseComponent::Create;
    void BeforeAllocation() override;

    // Maxima above 65535: LUMO_INVALID_SIZE with its message; types other than 0 and 1:
    // LUMO_INVALID_VALUE. Hands out the I16 destination.
    void Create(lumoHDRImportType_t type, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst);
    // Copies the host image (rows of `pitch` bytes), finds its minimum and maximum and maps it
    // into the destination, whose current size becomes width x height.
    void Copy(const lumoHdrImport_t* parameters, const void* src, unsigned pitch, unsigned width, unsigned height);

    lumoDeviceSurfaceBuffer_t* Destination() const { return dstBuffer.get(); }
    // The (minimum, maximum) pair of the last copy, on the device.
    const DeviceMem<unsigned int>& MinMax() const { return result; }

private:
    std::unique_ptr<HdrDeviceBuffer> hdrBuffer;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> dstBuffer;
    DeviceMem<unsigned int> partial;
    DeviceMem<unsigned int> result;
};

// Launchers; each ends with its launch check.
void GPUMinMax_16bit(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned width, unsigned height,
                     unsigned* partial, unsigned* result);
void GPUMinMax_32bit(const void* data, unsigned pitch, unsigned width, unsigned height, unsigned* partial,
                     unsigned* result);
void GPUHdrImport(lumoHDRImportType_t type, const void* src, unsigned srcPitch, void* dst, unsigned dstPitch,
                  unsigned width, unsigned height, const unsigned* minmax, unsigned logOffset);
