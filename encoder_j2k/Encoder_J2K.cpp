// Encoder_J2K.cpp - construction, configuration and the checks of the encoding calls
#include "Encoder_J2K.h"

#include <algorithm>

#include "EncoderTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

namespace {

void Message(const char* text) {
    j2kTrace.WriteMessage(text);
    j2kTrace.FlushStream();
}

bool IsCodeblockSide(int v) { return v == 8 || v == 16 || v == 32 || v == 64; }

int Log2Side(int v) {
    switch (v) {
        case 8:
            return 3;
        case 16:
            return 4;
        case 64:
            return 6;
        default:
            return 5;
    }
}

}  // namespace

Encoder_J2K::Encoder_J2K(const lumoEncoderJ2kStaticParameters_t* params, lumoSurfaceFormat_t surfaceFmt,
                         uint32_t maxWidth, uint32_t maxHeight, uint32_t maxBatchSize, uint32_t bytesPerChannel,
                         uint32_t channels, lumoDeviceSurfaceBuffer_t* src) {
    if (params == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (src == nullptr || src->GetChannelR() == nullptr) {
        Message("Surface buffer is NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (maxWidth > src->maxWidth) {
        Message("Input maxWidth does not match surface maxWidth");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (maxHeight > src->maxHeight) {
        Message("Input maxHeight does not match surface maxHeight");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (channels != GetNumberOfChannelsFromSurface(src->surfaceFmt)) {
        Message("Input number of channels does not match surface number of channels");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (cudaEventCreateWithFlags(&event_, cudaEventDisableTiming) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    source_ = src;
    Reconfigure(params, surfaceFmt, maxWidth, maxHeight, maxBatchSize, bytesPerChannel, channels);
}

Encoder_J2K::~Encoder_J2K() {
    for (cudaStream_t s : streams_) (void)cudaStreamDestroy(s);
    if (event_ != nullptr) (void)cudaEventDestroy(event_);
}

void Encoder_J2K::Reconfigure(const lumoEncoderJ2kStaticParameters_t* params, lumoSurfaceFormat_t surfaceFmt,
                              uint32_t maxWidth, uint32_t maxHeight, uint32_t maxBatchSize, uint32_t bytesPerChannel,
                              uint32_t channels) {
    initialized_ = false;
    if (params == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth == 0 || maxHeight == 0 || maxBatchSize == 0 || (bytesPerChannel != 1 && bytesPerChannel != 2) ||
        channels == 0)
        LUMO_THROW(LUMO_INVALID_VALUE);
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    sourcePitch_ = GetAlignedPitch(maxWidth, channels, bytesPerChannel, 4);
    frameSize_ = maxHeight * sourcePitch_;
    maxBatchSize_ = maxBatchSize;
    internalFormat_ = GetInternalSurfaceFromUser(surfaceFmt);

    sourceBitDepth_ = GetBitsPerChannelFromSurface(surfaceFmt);
    codedBitDepth_ = sourceBitDepth_;
    if (params->outputBitDepth > 0) {
        if (params->outputBitDepth < 8) LUMO_THROW(LUMO_INVALID_VALUE);
        codedBitDepth_ = std::min<uint32_t>(codedBitDepth_, uint32_t(params->outputBitDepth));
    }
    if (codedBitDepth_ == 0 || codedBitDepth_ > 16) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);

    params_.reset(new lumoEncoderJ2kStaticParameters_t(*params));
    maxQuality_ = params_->maxQuality;
    j2kTrace.Write(params_.get());
    if (!(maxQuality_ > 0.0f) || maxQuality_ > 150.0f) LUMO_THROW(LUMO_INVALID_VALUE);
    // Kernel instances exist for these code-block sides and level counts only.
    if (!IsCodeblockSide(params_->codeblockWidth) || !IsCodeblockSide(params_->codeblockHeight) ||
        params_->dwtLevels < 0 || params_->dwtLevels > 32)
        LUMO_THROW(LUMO_INVALID_VALUE);

    slots_.resize(maxBatchSize);
    for (auto& slot : slots_) {
        if (!slot) slot.reset(new EncoderImageBuffersSet());
        EncoderImageBuffersSet& s = *slot;
        s.state = 0;
        s.streamIndex = -1;
        s.noMCT = params_->noMCT;
        Picture& p = s.picture;
        const int32_t factors[3][2] = {{params_->ss1_x, params_->ss1_y},
                                       {params_->ss2_x, params_->ss2_y},
                                       {params_->ss3_x, params_->ss3_y}};
        s.subsampled = false;
        for (int c = 0; c < 4; ++c) {
            const bool read = c == 0 || (c < 3 && channels >= 3);
            p.subsamplingX[c] = read ? std::max(1, factors[c][0]) : 1;
            p.subsamplingY[c] = read ? std::max(1, factors[c][1]) : 1;
            if (read && (factors[c][0] < 0 || factors[c][1] < 0 || factors[c][0] > 255 || factors[c][1] > 255))
                LUMO_THROW(LUMO_INVALID_VALUE);
            if (c < int(channels) && p.subsamplingX[c] * p.subsamplingY[c] > 1) s.subsampled = true;
        }
        uint32_t slotDepth = codedBitDepth_;
        if (params_->overwriteSurfaceBitDepth > 0) {
            if (params_->overwriteSurfaceBitDepth < 8) LUMO_THROW(LUMO_INVALID_VALUE);
            slotDepth = std::min<uint32_t>(slotDepth, uint32_t(params_->overwriteSurfaceBitDepth));
        }
        if (slotDepth == 0 || slotDepth > 16) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
        s.bitDepth = slotDepth;
        const int64_t tw = params_->tileWidth == 0 ? int64_t(maxWidth) : std::min<int64_t>(params_->tileWidth, maxWidth);
        const int64_t th =
            params_->tileHeight == 0 ? int64_t(maxHeight) : std::min<int64_t>(params_->tileHeight, maxHeight);
        if (tw <= 0 || th <= 0) LUMO_THROW(LUMO_INVALID_VALUE);
        // The SIZ segment holds at most 65535 tiles.
        if (((int64_t(maxWidth) + tw - 1) / tw) * ((int64_t(maxHeight) + th - 1) / th) > 65535)
            LUMO_THROW(LUMO_INVALID_VALUE);
        s.tileWidth = uint32_t(tw);
        s.tileHeight = uint32_t(th);
        s.log2CodeblockWidth = Log2Side(params_->codeblockWidth);
        s.log2CodeblockHeight = Log2Side(params_->codeblockHeight);
        AllocateTiles(&p, internalFormat_, int(slotDepth), int(maxWidth), int(maxHeight), int(tw), int(th));
        p.codedBitDepth = int(codedBitDepth_);
        p.sourceBitDepth = int(sourceBitDepth_);
    }

    const size_t streamCount = maxBatchSize < 2 ? 1 : 20;
    while (streams_.size() < streamCount) {
        cudaStream_t s = nullptr;
        if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
        streams_.push_back(s);
    }
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    initialized_ = true;
}

void Encoder_J2K::Transform(const lumoEncoderJ2kDynamicParameters_t* dyn, uint32_t width, uint32_t height,
                            lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report) {
    if (!initialized_) {
        Message("Library init failed");
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (dyn == nullptr || output == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (dyn->targetStreamSize < 0 || !(dyn->qualityCoefficient > 0.0f) || dyn->qualityCoefficient > maxQuality_)
        LUMO_THROW(LUMO_INVALID_VALUE);
    if (width == 0 || height == 0 || width > maxWidth_ || height > maxHeight_) LUMO_THROW(LUMO_INVALID_SIZE);
    (void)report;
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

void Encoder_J2K::AddImageToBatch(const lumoEncoderJ2kDynamicParameters_t*, uint32_t, uint32_t) {
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

void Encoder_J2K::TransformBatch(lumoEncoderJ2kOutput_t*, lumoEncoderJ2kReport_t*) {
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

void Encoder_J2K::GetNextEncodedImage(lumoEncoderJ2kOutput_t*, lumoEncoderJ2kReport_t*, int*) {
    LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
}

uint32_t Encoder_J2K::FreeSlotsInBatch() const {
    uint32_t n = 0;
    for (const auto& s : slots_) n += s->state == 0 ? 1 : 0;
    return n;
}

uint32_t Encoder_J2K::UnprocessedImagesCount() const { return uint32_t(slots_.size()) - FreeSlotsInBatch(); }

void Encoder_J2K::GetAllocatedGpuMemorySize(size_t* size) const {
    if (size != nullptr) *size = 0;
}
