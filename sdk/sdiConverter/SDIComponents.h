// SDIComponents.h - the SDI import and export components: their bases (size limits, source and
// destination surfaces, static parameters) and the YCbCr 4:2:0 export
#pragma once

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoSDI.h"
#include "sdiConverter/SDIFormat.h"

class BaseTrace;

// Imports: a wire-format frame from caller memory into an RGB surface the import owns.
class SDIImportBase : public BaseComponent {
public:
    ~SDIImportBase() override;
    using BaseComponent::Create;
    // Size limits, the destination surface (RGB8, or 13, or 14 when output16Bit is asked for
    // a 10- or 12-bit format) and the allocation; *dst receives the surface.
    virtual void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth,
                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst);
    virtual void Decode(void* src, unsigned width, unsigned height);
    virtual void Decode(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v);
    virtual void Decode(void* src, unsigned pitch, unsigned width, unsigned height);
    void BeforeAllocation() override;
    lumoDeviceSurfaceBuffer_t* Destination() const { return dstBuffer; }

protected:
    bool toHost = true;
    lumoSDIFormat_t format = LUMO_NV12_BT_601;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
    void* staticParameters = nullptr;
    lumoSurfaceFormat_t dstFormat = LUMO_RGB8;
};

// Exports: the current image of an RGB surface into caller memory in a wire format.
class SDIExportBase : public AttachableComponent {
public:
    using BaseComponent::Create;
    // Size limits, the source's channels and bits against the format, the allocation.
    virtual void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth,
                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src);
    virtual void Export(void* dst, unsigned* width, unsigned* height);
    virtual void Export(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v);
    // The first step of both copies: a source no longer in the format the export was made for is
    // refused (LUMO_UNSUPPORTED_SURFACE) before the caller's memory is touched.
    using AttachableComponent::RequireSourceFormat;

protected:
    bool toHost = true;
    lumoSDIFormat_t format = LUMO_NV12_BT_601;
};

class YCbCrExportBase : public SDIExportBase {
public:
    // bitDepth: the static parameters' sourceBitDepth when given and not 0 (above 16:
    // LUMO_INVALID_VALUE), else the source's bits per channel.
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;

protected:
    unsigned bitDepth = 8;
};

class YCbCr420Export : public YCbCrExportBase {
public:
    ~YCbCr420Export() override;
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Export(void* dst, unsigned* width, unsigned* height) override;
    void Export(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v) override;
    void BeforeAllocation() override;

private:
    // Checks the source's current size and makes it the record's.
    void BeginExport();
    // Runs the launcher of the format into planes at the given pitches.
    void Convert(unsigned char* y, unsigned yPitch, unsigned char* first, unsigned char* second, unsigned chromaPitch);

    YCbCrDeviceBuffer* record = nullptr;
};

// The 4:2:2 and 4:4:4 exports: RGB rows into any of their planar or packed layouts.
class YCbCrWireExport : public YCbCrExportBase {
public:
    ~YCbCrWireExport() override;
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Export(void* dst, unsigned* width, unsigned* height) override;
    void Export(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v) override;
    void BeforeAllocation() override;

protected:
    bool is444() const;
    // Converts the source's current image into planes at the given pitches.
    void Convert(unsigned char* planes[3], const unsigned pitches[3]);
    YCbCrDeviceBuffer* record = nullptr;
};
class YCbCr422Export : public YCbCrWireExport {};
class YCbCr444Export : public YCbCrWireExport {};

// The YCbCr imports (4:2:0, 4:2:2, 4:4:4): a wire frame back to RGB.
class YCbCrWireImport : public SDIImportBase {
public:
    ~YCbCrWireImport() override;
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t** dst) override;
    void Decode(void* src, unsigned width, unsigned height) override;
    void Decode(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v) override;
    void Decode(void* src, unsigned pitch, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

protected:
    // The planar and semi-planar decode of three described planes.
    void DecodePlanes(const lumoChannelDescription_t& y, const lumoChannelDescription_t& u,
                      const lumoChannelDescription_t& v);
    void CheckSize(unsigned width, unsigned height);
    void Launch(unsigned char* planes[3], const unsigned pitches[3], unsigned width, unsigned height);
    YCbCrDeviceBuffer* record = nullptr;
};
class YCbCr420Import : public YCbCrWireImport {};
class YCbCr422Import : public YCbCrWireImport {};
class YCbCr444Import : public YCbCrWireImport {};

class RGBAExport : public SDIExportBase {
public:
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Export(void* dst, unsigned* width, unsigned* height) override;
    void BeforeAllocation() override;

private:
    uint64_t stagingSize = 0;
    uint32_t alpha = 0;
    DeviceMem<unsigned char> staging;
};

class RGBAImport : public SDIImportBase {
public:
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t** dst) override;
    void Decode(void* src, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    unsigned stagingRowBytes = 0;
    uint64_t stagingRows = 0;
    DeviceMem<unsigned char> staging;
};

class BMRExport : public SDIExportBase {
public:
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Export(void* dst, unsigned* width, unsigned* height) override;
    void BeforeAllocation() override;

private:
    uint64_t stagingSize = 0;
    DeviceMem<unsigned char> staging;
};

class BMRImport : public SDIImportBase {
public:
    void Create(bool toHost, lumoSDIFormat_t format, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t** dst) override;
    void Decode(void* src, unsigned width, unsigned height) override;
    void BeforeAllocation() override;

private:
    uint64_t stagingSize = 0;
    unsigned maxW = 0, maxH = 0;
    DeviceMem<unsigned char> staging;
};

// Whether host exports and imports convert through the component's staging area (made at Create),
// with copies between it and the caller's host rows. A device's kernels cannot reach pageable host
// memory, so wherever the GPU forms run the transfers are staged. The fused CPU passes may read and
// write the caller's host rows directly (the same bytes); tests stage them too with the switch.
extern bool sdiStageHostTransfers;
bool SDIStageHostTransfers();

// The export class of a format, or null for a format that direction refuses.
SDIExportBase* NewSDIExport(lumoSDIFormat_t format, bool toHost);
// The import class of a format, or null for a format that direction refuses.
SDIImportBase* NewSDIImport(lumoSDIFormat_t format, bool toHost);
