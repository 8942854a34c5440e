// SDIComponents.cpp - the SDI bases and the YCbCr 4:2:0 export
#include "sdiConverter/SDIComponents.h"

#include <cstring>

#include <cuda_kernel.h>

#include "core/Checks.h"
#include "core/MemSpace.h"
#include "core/SdkTrace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "dataTransfer/CallerMemory.h"
#include "sdiConverter/YCbCr420Launchers.h"

bool sdiStageHostTransfers = false;

bool SDIStageHostTransfers() { return sdiStageHostTransfers || !cudacpu::hostPasses(); }

namespace {

constexpr unsigned kMaxComponentSize = 65535;

void RequirePointer(const void* p) {
    if (p == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
}

void RequireMinimalPitch(uint64_t pitch, uint64_t minimum) {
    if (pitch < minimum) {
        trace.WriteMessage("Destination pitch less than minimal required");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
}

}  // namespace

// ---- import base ----

SDIImportBase::~SDIImportBase() { delete dstBuffer; }

void SDIImportBase::Create(bool host, lumoSDIFormat_t f, void* parameters, unsigned maxWidth, unsigned maxHeight,
                           lumoDeviceSurfaceBuffer_t** dst) {
    RequirePointer(dst);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxComponentSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxComponentSize);
    toHost = host;
    format = f;
    dstFormat = GetSDIFormatDescriptor(f).surfaceFormat;
    if (parameters != nullptr && GetBitsPerChannelFromSurface(dstFormat) > 8) {
        unsigned char output16Bit = 0;
        std::memcpy(&output16Bit, parameters, 1);
        if (output16Bit != 0) dstFormat = LUMO_RGB16_PLANAR;
    }
    dstBuffer = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, dstFormat);
    staticParameters = parameters;
    BaseComponent::Create(&trace);
    *dst = dstBuffer;
}

void SDIImportBase::BeforeAllocation() { RegisterSurface(dstBuffer); }

void SDIImportBase::Decode(void*, unsigned, unsigned) {}
void SDIImportBase::Decode(lumoChannelDescription_t*, lumoChannelDescription_t*, lumoChannelDescription_t*) {
    LUMO_THROW(LUMO_INVALID_FORMAT);
}
void SDIImportBase::Decode(void*, unsigned, unsigned, unsigned) { LUMO_THROW(LUMO_INVALID_FORMAT); }

// ---- export bases ----

void SDIExportBase::Create(bool host, lumoSDIFormat_t f, void*, unsigned maxWidth, unsigned maxHeight,
                           lumoDeviceSurfaceBuffer_t* src) {
    RequirePointer(src);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxComponentSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxComponentSize);
    const SDIFormatDescriptor d = GetSDIFormatDescriptor(f);
    // The kernels read packed RGB8 (8-bit formats) or the planar 12- and 16-bit surfaces.
    const bool readable = d.bitDepth == 8 ? src->surfaceFmt == LUMO_RGB8 : IsPlanarSurface(src->surfaceFmt);
    if (GetNumberOfChannelsFromSurface(src->surfaceFmt) != d.channelCount ||
        GetBitsPerChannelFromSurface(src->surfaceFmt) < d.bitDepth || !readable) {
        trace.Write("Unsupported surface format", src->surfaceFmt);
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    AttachSource(src);
    toHost = host;
    format = f;
    BaseComponent::Create(&trace);
}

void SDIExportBase::Export(void*, unsigned*, unsigned*) {}
void SDIExportBase::Export(lumoChannelDescription_t*, lumoChannelDescription_t*, lumoChannelDescription_t*) {
    LUMO_THROW(LUMO_INVALID_FORMAT);
}

void YCbCrExportBase::Create(bool host, lumoSDIFormat_t f, void* parameters, unsigned maxWidth, unsigned maxHeight,
                             lumoDeviceSurfaceBuffer_t* src) {
    RequirePointer(src);
    uint32_t word = 0;
    if (parameters != nullptr) std::memcpy(&word, parameters, sizeof(word));
    if (word > 16) {
        trace.Write("source bit depth", static_cast<unsigned>(word));
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    bitDepth = word != 0 ? word : GetBitsPerChannelFromSurface(src->surfaceFmt);
    SDIExportBase::Create(host, f, parameters, maxWidth, maxHeight, src);
}

// ---- 4:2:0 export ----

YCbCr420Export::~YCbCr420Export() { delete record; }

void YCbCr420Export::Create(bool host, lumoSDIFormat_t f, void* parameters, unsigned maxWidth, unsigned maxHeight,
                            lumoDeviceSurfaceBuffer_t* src) {
    RequirePointer(src);
    CheckWidthAlign(maxWidth, GetSDIWidthAlignment(f));
    CheckHeightAlign(maxHeight, GetSDIHeightAlignment(f));
    CheckComponentMaxWidthAndSrcMaxWidth(maxWidth, src->maxWidth);
    CheckComponentMaxHeightAndSrcMaxHeight(maxHeight, src->maxHeight);
    toHost = host;
    format = f;
    record = new YCbCrDeviceBuffer(maxWidth, maxHeight, f);
    YCbCrExportBase::Create(host, f, parameters, maxWidth, maxHeight, src);
}

void YCbCr420Export::BeforeAllocation() {
    if (toHost) Register(record->memory, record->GetBufferSize());
}

void YCbCr420Export::BeginExport() {
    const unsigned w = srcBuffer->width, h = srcBuffer->height;
    CheckWidthAlign(w, GetSDIWidthAlignment(format));
    CheckHeightAlign(h, GetSDIHeightAlignment(format));
}

void YCbCr420Export::Convert(unsigned char* y, unsigned yPitch, unsigned char* first, unsigned char* second,
                             unsigned chromaPitch) {
    const unsigned w = record->width, h = record->height;
    if (GetSDIFormatDescriptor(format).bitDepth == 8) {
        GPURgbToYCbCr420(format, srcBuffer->GetChannelR(), srcBuffer->pitch, y, yPitch, first, second, chromaPitch, w,
                         h);
    } else {
        GPURgbToYCbCr420_16(format, bitDepth, srcBuffer->GetChannelR(), srcBuffer->GetChannelG(),
                            srcBuffer->GetChannelB(), srcBuffer->pitch, y, yPitch, first, second, chromaPitch, w, h);
    }
}

void YCbCr420Export::Export(void* dst, unsigned* width, unsigned* height) {
    RequirePointer(dst);
    RequirePointer(width);
    RequirePointer(height);
    BeginExport();
    const unsigned w = srcBuffer->width, h = srcBuffer->height;
    *width = w;
    *height = h;
    if (w > record->maxWidth || h > record->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    record->width = w;
    record->height = h;
    unsigned char* out = static_cast<unsigned char*>(dst);
    const SDIFrameLayout device = GetSDIDeviceLayout(format, w, h);
    const SDIFrameLayout host = GetSDIHostLayout(format, w, h);
    if (!toHost) {
        callermem::RequireDeviceRows(out, device.size, device.size, 1);
        Convert(out, unsigned(device.pitch[0]), out + device.offset[1], out + device.offset[2],
                unsigned(device.pitch[1]));
        return;
    }
    if (!SDIStageHostTransfers()) {
        Convert(out, unsigned(host.pitch[0]), out + host.offset[1], out + host.offset[2], unsigned(host.pitch[1]));
        DefaultStreamSynchronize();
        return;
    }
    unsigned char* staging = record->memory.GetBase();
    Convert(staging, unsigned(device.pitch[0]), staging + device.offset[1], staging + device.offset[2],
            unsigned(device.pitch[1]));
    for (unsigned p = 0; p < device.planes; ++p)
        Copy2DAsync(out + host.offset[p], host.pitch[p], staging + device.offset[p], device.pitch[p], host.rowBytes[p],
                    host.rows[p], cudaMemcpyDeviceToHost);
    DefaultStreamSynchronize();
}

void YCbCr420Export::Export(lumoChannelDescription_t* y, lumoChannelDescription_t* u, lumoChannelDescription_t* v) {
    RequirePointer(y);
    RequirePointer(u);
    RequirePointer(v);
    BeginExport();
    const unsigned w = srcBuffer->width, h = srcBuffer->height;
    if (w > record->maxWidth || h > record->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    record->width = w;
    record->height = h;
    const SDIFrameLayout device = GetSDIDeviceLayout(format, w, h);
    const SDIFrameLayout host = GetSDIHostLayout(format, w, h);
    const SDIFrameLayout& minimum = toHost ? host : device;
    RequireMinimalPitch(y->pitch, minimum.pitch[0]);
    RequireMinimalPitch(u->pitch, minimum.pitch[1]);
    const bool planar = device.planes == 3;
    y->width = w;
    y->height = h;
    u->width = planar ? w / 2 : w;
    u->height = h / 2;
    if (planar) {
        RequireMinimalPitch(v->pitch, minimum.pitch[2]);
        if (!toHost && v->pitch != u->pitch) {
            trace.WriteMessage("Destination pitches in buffer mismatch");
            LUMO_THROW(LUMO_INVALID_SIZE);
        }
        v->width = w / 2;
        v->height = h / 2;
    } else {
        v->width = 0;
        v->pitch = 0;
        v->height = 0;
    }
    lumoChannelDescription_t* planes[3] = {y, u, v};
    for (unsigned p = 0; p < device.planes; ++p) RequirePointer(planes[p]->data);
    if (!toHost) {
        for (unsigned p = 0; p < device.planes; ++p)
            callermem::RequireDeviceRows(planes[p]->data, planes[p]->pitch, device.rowBytes[p], device.rows[p]);
        Convert(y->data, y->pitch, u->data, planar ? v->data : nullptr, u->pitch);
        return;
    }
    if (!SDIStageHostTransfers() && (!planar || u->pitch == v->pitch)) {
        Convert(y->data, y->pitch, u->data, planar ? v->data : nullptr, u->pitch);
        DefaultStreamSynchronize();
        return;
    }
    unsigned char* staging = record->memory.GetBase();
    Convert(staging, unsigned(device.pitch[0]), staging + device.offset[1], staging + device.offset[2],
            unsigned(device.pitch[1]));
    for (unsigned p = 0; p < device.planes; ++p)
        Copy2DAsync(planes[p]->data, planes[p]->pitch, staging + device.offset[p], device.pitch[p], host.rowBytes[p],
                    host.rows[p], cudaMemcpyDeviceToHost);
    DefaultStreamSynchronize();
}

// ---- class choice ----

SDIExportBase* NewSDIExport(lumoSDIFormat_t format, bool toHost) {
    const SDIFormatEntry* entry = FindSDIFormat(format);
    if (entry == nullptr) return nullptr;
    switch (entry->component) {
        case SDIComponentKind::YCbCr420:
            return new YCbCr420Export();
        case SDIComponentKind::YCbCr422:
            return new YCbCr422Export();
        case SDIComponentKind::YCbCr422HostOnly:
            return toHost ? new YCbCr422Export() : nullptr;
        case SDIComponentKind::YCbCr444:
            return new YCbCr444Export();
        case SDIComponentKind::Rgba:
            return new RGBAExport();
        case SDIComponentKind::BmrHostOnly:
            return toHost ? new BMRExport() : nullptr;
    }
    return nullptr;
}

SDIImportBase* NewSDIImport(lumoSDIFormat_t format, bool toHost) {
    const SDIFormatEntry* entry = FindSDIFormat(format);
    if (entry == nullptr) return nullptr;
    switch (entry->component) {
        case SDIComponentKind::YCbCr420:
            return new YCbCr420Import();
        case SDIComponentKind::YCbCr422:
            return new YCbCr422Import();
        case SDIComponentKind::YCbCr422HostOnly:
            return toHost ? new YCbCr422Import() : nullptr;
        case SDIComponentKind::YCbCr444:
            return new YCbCr444Import();
        case SDIComponentKind::Rgba:
            return new RGBAImport();
        case SDIComponentKind::BmrHostOnly:
            return toHost ? new BMRImport() : nullptr;
    }
    return nullptr;
}
