// RawUnpacker.cpp - creation, staging copy and unpacking of the raw import
#include "rawUnpacker/RawUnpacker.h"

#include "core/Checks.h"
#include "core/SdkTrace.h"
#include "core/lumoException.h"
#include "dataTransfer/CallerMemory.h"
#include "rawUnpacker/RawUnpackKernels.h"
#include "rawUnpacker/RawUnpackLaunchers.h"

RawUnpacker::~RawUnpacker() {
    delete staging_;
    delete destination_;
}

void RawUnpacker::BeforeAllocation() {
    if (staging_ != nullptr) Register(staging_->memory, staging_->GetBufferSize());
    RegisterSurface(destination_);
}

void RawUnpacker::Create(lumoRawFormat_t rawFormat, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                         lumoDeviceSurfaceBuffer_t** dst, bool fromHost) {
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kMaxDimension);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kMaxDimension);
    if (static_cast<unsigned>(rawFormat) > 4u) {
        trace.WriteMessage("Unsupported RAW format");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (maxWidth % 2 != 0) {
        trace.WriteMessage("Unsupported odd image width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    rawFormat_ = rawFormat;
    fromHost_ = fromHost;
    const bool tenBit = rawFormat == LUMO_MONOCHROME_10_BIT_PACKED ||
                        rawFormat == LUMO_MONOCHROME_10_BIT_PACKED_GIGE_VISION_SPECIFIC_FORMAT;
    dstFormat_ = tenBit ? LUMO_I10 : LUMO_I12;
    if (staticParameters != nullptr && *static_cast<const unsigned char*>(staticParameters) != 0) dstFormat_ = LUMO_I16;
    if (fromHost)
        staging_ =
            new DeviceBufferSingle(maxWidth, maxHeight, rawFormat == LUMO_MONOCHROME_10_BIT_PACKED ? 1.25f : 1.5f);
    destination_ = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, dstFormat_);
    BaseComponent::Create(&trace);
    *dst = destination_;
}

void RawUnpacker::Decode(void* src, unsigned srcPitch, unsigned width, unsigned height) {
    if (destination_ == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (fromHost_ && width % 2 != 0) {
        trace.WriteMessage("Unsupported odd image width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (!fromHost_ && width % 8 != 0) {
        trace.WriteMessage("Image width has to be multiple of 8");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (width > destination_->maxWidth || height > destination_->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);

    // Every byte the pixels of a row need, the whole last group included.
    const uint64_t rowBytes = rawunpack::PackedRowBytes(rawFormat_, width);
    const void* packed = src;
    unsigned packedPitch = srcPitch;
    if (fromHost_) {
        staging_->SetSize(width, height);
        unsigned char* staged = staging_->memory.GetBase();
        Copy2DAsync(staged, staging_->pitch, static_cast<const unsigned char*>(src), srcPitch, rowBytes, height,
                    cudaMemcpyHostToDevice);
        packed = staged;
        packedPitch = staging_->pitch;
    } else {
        callermem::RequireWordAligned(src, srcPitch);
        callermem::RequireDeviceRows(src, srcPitch, rowBytes, height);
    }

    destination_->SetImageSize(width, height);
    void* out = destination_->GetChannelR();
    if (rawFormat_ == LUMO_MONOCHROME_10_BIT_PACKED)
        GPURaw10Unpack(rawFormat_, dstFormat_, out, destination_->pitch, packed, packedPitch, width, height);
    else
        GPURaw12Unpack(rawFormat_, dstFormat_, out, destination_->pitch, packed, packedPitch, width, height);
}
