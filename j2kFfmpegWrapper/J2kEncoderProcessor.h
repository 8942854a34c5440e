// J2kEncoderProcessor.h - raw frames into JPEG 2000 codestreams on worker threads: each worker
// imports a frame into its own surface (plain or SDI import) and encodes it with its own encoder
#pragma once

#include <memory>
#include <vector>

#include "PixelFormats.h"
#include "Processor.h"
#include "lumo/lumoEncoderJ2k.h"
#include "lumoSDK.h"

namespace j2kwrap {

struct J2kImportOptions {
    int32_t pixelFormat = 0;
    uint32_t maxWidth = 0, maxHeight = 0;
    bool fromHost = true;
};

class J2kImportComponent {
public:
    lumoStatus_t Init(const J2kImportOptions& options);
    static bool IsSdiImport(AVPixelFormat format) { return j2kwrap::IsSdiImport(format); }
    lumoStatus_t Import(uint8_t* const* planes, const int* linesizes, unsigned width, unsigned height);
    size_t GetAllocatedGpuMemorySize() const;
    lumoStatus_t Destroy();
    lumoDeviceSurfaceBuffer_t* GetDeviceBuffer() const { return surface_; }

private:
    lumoImportFromHostHandle_t fromHost_ = nullptr;
    lumoImportFromDeviceHandle_t fromDevice_ = nullptr;
    lumoSDIImportFromHostHandle_t sdiFromHost_ = nullptr;
    lumoSDIImportFromDeviceHandle_t sdiFromDevice_ = nullptr;
    lumoDeviceSurfaceBuffer_t* surface_ = nullptr;
    bool fromHostFlag_ = true;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
};

class J2kEncoderPipeline {
public:
    lumoStatus_t Init(AVPixelFormat format, const lumoJ2kEncoderFfmpegWrapperOptions_t* options);
    static lumoEncoderJ2kStaticParameters_t ConfigureEncoder(const lumoJ2kEncoderFfmpegWrapperOptions_t* options,
                                                             AVPixelFormat format);
    lumoStatus_t ProcessSingle(uint8_t* const* planes, const int* linesizes, unsigned width, unsigned height,
                               lumoEncoderJ2kOutput_t* output);
    lumoStatus_t AddImageToBatch(uint8_t* const* planes, const int* linesizes, unsigned width, unsigned height);
    lumoStatus_t ProcessFirstBatchImage(lumoEncoderJ2kOutput_t* output);
    lumoStatus_t ProcessNextBatchImage(lumoEncoderJ2kOutput_t* output, int* imagesLeft);
    lumoStatus_t GetFreeSlots(int* count);
    lumoStatus_t GetUnprocessedImagesCount(int* count);
    // Drops what a failed batch left in the encoder's slots.
    lumoStatus_t Reset();
    size_t GetAllocatedGpuMemorySize() const;
    lumoStatus_t Destroy();
    int index = 0;
    // Positions of a batch's pairs that reached the encoder, kept from batch to batch.
    std::vector<int> added;

private:
    J2kImportComponent import_;
    lumoEncoderJ2kHandle_t handle_ = nullptr;
    lumoEncoderJ2kStaticParameters_t static_{};
    lumoEncoderJ2kDynamicParameters_t dynamic_{};
    lumoSurfaceFormat_t surfaceFormat_ = LUMO_I8;
    uint32_t maxWidth_ = 0, maxHeight_ = 0;
    int32_t batchSize_ = 1;
};

class J2kEncoderProcessor : public RingProcessor {
public:
    ~J2kEncoderProcessor() override;
    lumoStatus_t Create(AVPixelFormat format, const lumoJ2kEncoderFfmpegWrapperOptions_t* options);
    lumoStatus_t AddNewFrame(AVPacket* packet, AVFrame* frame);
    lumoStatus_t ReceivePacket(AVPacket** packet, AVFrame** frame);
    lumoStatus_t Close();

protected:
    void Work(int worker, Batch<QueueItem>& frames, Batch<QueueItem>& packets) override;
    // Every encoding call has finished its work, and the import of its frame, before it returns
    // LUMO_OK: a packet handed out whole depends on nothing still queued (only the import of a
    // frame that already failed can be), so a failed closing synchronisation fails no packet.
    bool PairsWaitForStream() const override { return false; }

private:
    void EncodeSingle(J2kEncoderPipeline& pipeline, Batch<QueueItem>& frames, Batch<QueueItem>& packets);
    void EncodeBatch(J2kEncoderPipeline& pipeline, Batch<QueueItem>& frames, Batch<QueueItem>& packets);
    std::vector<std::unique_ptr<J2kEncoderPipeline>> pipelines_;
    bool closed_ = false;
};

}  // namespace j2kwrap
