// Encoder_J2K.h - the engine behind one encoder handle: checked static parameters, batch slots
// with their pictures, streams and the drive of one picture through the encoding stages
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "MemorySpace.h"
#include "Picture.h"
#include "Tier1.h"
#include "Tier2.h"
#include "lumo/lumoEncoderJ2k.h"

struct lumoDeviceSurfaceBuffer_t;
struct EncoderBatchWork;

// Where the picture of a batch position stands, stage by stage.
enum class EncoderSlotState : uint32_t {
    Free = 0,
    Preprocessing = 1,  // taken: its samples are being read from the surface
    Preprocessed = 2,  // waiting for its wavelet transform
    Transformed = 3,
    Tier1 = 4,  // its code-blocks are being coded
    Coded = 5,  // waiting to be written out
    Tier2 = 6,  // its packets are being formed
    Writing = 7,  // its codestream is being copied to the caller
    Written = 8,  // its picture's trees are given back at the next release
};

// One batch position (Transform uses slot 0).
struct EncoderImageBuffersSet {
    EncoderSlotState state = EncoderSlotState::Free;
    int32_t streamIndex = -1;
    Picture picture;
    int log2CodeblockWidth = 5, log2CodeblockHeight = 5;
    bool subsampled = false;
    bool noMCT = false;
    uint32_t tileWidth = 0, tileHeight = 0;
    uint32_t bitDepth = 0;
    bool writeHeader = false;
    int64_t targetStreamSize = 0;
    float quality = 1.0f;
    int32_t levels = 0;
    lumoJ2kHeaderParameters_t* headerParameters = nullptr;
};

class Encoder_J2K {
public:
    Encoder_J2K(const lumoEncoderJ2kStaticParameters_t* params, lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth,
                uint32_t maxHeight, uint32_t maxBatchSize, uint32_t bytesPerChannel, uint32_t channels,
                lumoDeviceSurfaceBuffer_t* src);
    ~Encoder_J2K();
    Encoder_J2K(const Encoder_J2K&) = delete;
    Encoder_J2K& operator=(const Encoder_J2K&) = delete;

    // A plan for the bound source: maxima beyond the source's: "Input maxWidth (maxHeight) does not
    // match surface maxWidth (maxHeight)", 9; another channel count: "Input number of channels does
    // not match surface number of channels", 7; other sample bytes: "Unsupported surface format",
    // 15. A refused plan leaves the encoder uninitialised, as any refused plan does.
    void Reconfigure(const lumoEncoderJ2kStaticParameters_t* params, lumoSurfaceFormat_t surfaceFmt, uint32_t maxWidth,
                     uint32_t maxHeight, uint32_t maxBatchSize, uint32_t bytesPerChannel, uint32_t channels);
    void Transform(const lumoEncoderJ2kDynamicParameters_t* dyn, uint32_t width, uint32_t height,
                   lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report);
    void AddImageToBatch(const lumoEncoderJ2kDynamicParameters_t* dyn, uint32_t width, uint32_t height);
    void TransformBatch(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report);
    void GetNextEncodedImage(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report, int* imagesLeft);
    uint32_t FreeSlotsInBatch() const;
    uint32_t UnprocessedImagesCount() const;
    bool IsInitialized() const { return initialized_ && memory_ && memory_->IsInitialized(); }
    const EncoderJ2kMemorySpace* Memory() const { return memory_.get(); }
    EncoderJ2kMemorySpace* Memory() { return memory_.get(); }
    void GetAllocatedGpuMemorySize(size_t* size) const;

    const lumoEncoderJ2kStaticParameters_t& Parameters() const { return *params_; }
    uint32_t CodedBitDepth() const { return codedBitDepth_; }
    lumoSurfaceFormat_t InternalFormat() const { return internalFormat_; }
    EncoderImageBuffersSet& Slot(size_t i) { return *slots_[i]; }

private:
    // The maxima and channel count of a plan against the bound source, whose format is
    // `sourceFormat` (see Reconfigure).
    static void CheckSource(const lumoDeviceSurfaceBuffer_t* src, lumoSurfaceFormat_t sourceFormat, uint32_t maxWidth,
                            uint32_t maxHeight, uint32_t channels);
    // The first step of every call that reads the source surface: a surface whose format is no
    // longer the one it had at construction (a JPEG 2000 decoder asked for another output format
    // changes it in place) is refused with "Unsupported surface format" and
    // LUMO_UNSUPPORTED_SURFACE before anything is read or written; the tiles, bit depths and
    // memory were planned for that format.
    void RequireSourceFormat() const;
    // Batch steps (EncoderBatch.cpp).
    void SlotBuffers(size_t slot, int** buffers) const;
    // Transforms and codes every preprocessed picture (listed in the batch's `coding`) up to
    // results in host memory.
    void CodeBatch(EncoderBatchWork& work, lumoEncoderJ2kReport_t* report);
    // The batch's record, one entry per slot (made on first use).
    EncoderBatchWork& BatchWork();
    // Writes the picture of the lowest slot whose picture is coded; a picture whose writing fails
    // gives its slot back before the failure goes on to the caller.
    void WriteFirstFinished(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report);
    void ReleaseWritten();
    // Gives the slot back: its subband trees freed, state free.
    void ReleaseSlot(size_t index);
    // A slot held by a step that may fail: given back when the step ends without keeping it.
    struct SlotHold {
        Encoder_J2K& engine;
        size_t index;
        bool kept = false;
        ~SlotHold() {
            if (!kept) engine.ReleaseSlot(index);
        }
    };
    // Finishes the work queued on the engine's streams and on the calling thread's stream (the
    // gathering's copies), whatever errors the synchronisations report, and takes the thread's
    // pending error back: a call that fails, and a Reconfigure that drops waiting pictures, leave
    // no device work behind that could touch a slot used again.
    void SettleStreams() noexcept;
    // Held by an encoding call from its first device call on: a failure that leaves the call
    // settles the streams first.
    struct SettleOnFailure {
        Encoder_J2K& engine;
        int exceptions = std::uncaught_exceptions();
        ~SettleOnFailure() {
            if (std::uncaught_exceptions() > exceptions) engine.SettleStreams();
        }
    };
    // Pictures added to the batch and not yet coded by TransformBatch.
    uint32_t UncodedImagesCount() const;
    // Tier-1 of a group of tiles (Transform) or of pictures (batches).
    struct Tier1Entry {
        SlotMemory* memory = nullptr;
        Picture* picture = nullptr;
        const Tile* tile = nullptr;
        int levels = 0;
        int components = 0;
        int k = 0;  // place in the slot's held tiles
        int count = 0;
        float maxSlope = 0.0f;  // with rate allocation: the largest hull slope of its code-blocks
    };
    // Divides the entry's tile into code-blocks in packet order into the slot's descriptors and
    // (through a copy on the engine's stream) device records of place k; false when the tile has
    // more than the planned K or the copy cannot be queued.
    bool DivideTile(Tier1Entry& e, bool lossless, int cw, int ch) const;
    bool DivideTileWork(Tier1Entry& e, bool lossless, int cw, int ch) const;
    // Codes every code-block of the entries, all workers; a codeword that passes its MQ buffer
    // is coded again into its share of its tile's spill room.
    void EncodeEntries(std::vector<Tier1Entry>& entries, bool rateAllocation);
    void CodeEntries(std::vector<Tier1Entry>& entries, size_t count, Tier1BuffersPool* devicePool, bool rateAllocation);
    // Codes again every code-block whose codeword passed its MQ buffer, each into its share (by
    // samples) of its tile's spill room, planned with the rest of the memory (device work: the
    // records lie in device memory).
    void SpillOverflows(std::vector<Tier1Entry>& entries, size_t count, Tier1BuffersPool* devicePool,
                        bool rateAllocation);
    // The GPU road's form of it: the records read back to the host's staging, the overflowed
    // code-blocks coded again on the device into the same shares, and their records put back in
    // place.
    void SpillOverflowsOnDevice(std::vector<Tier1Entry>& entries, size_t count, bool rateAllocation);
    // With `truncate`: truncation towards the tile's target (rate allocation on). With `gather`:
    // gathering into the device output of place k and the copy of records and bytes to the host
    // arrays at the slot's running offsets; false when the gathered bytes would pass the planned
    // output (nothing is lost silently).
    bool FinishTile(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset, int64_t* dataOffset,
                    uint64_t* copied, bool truncate = true, bool gather = true);
    bool FinishTileWork(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset, int64_t* dataOffset,
                        uint64_t* copied, bool truncate, bool gather);
    // The GPU road: the rate allocation on the host over copies of the records and hulls (the
    // truncated records copied back), the gathering by the device's kernels.
    bool FinishTileOnDevice(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset,
                            int64_t* dataOffset, uint64_t* copied, bool truncate, bool gather);
    // The device's gathering of the entry's kept bytes into its output, then records and bytes
    // copied to the host arrays at the running offsets; *gathered receives the bytes.
    bool GatherOnDevice(Tier1Entry& e, Codeblock* records, const int64_t* codeblockOffset, const int64_t* dataOffset,
                        int64_t* gathered);
    // Host gathering (the CPU device): each kept block's place in the tile's stretch, in record
    // order (total bytes, -1 past a 32-bit offset); then its bytes copied there and the record
    // given its offset.
    int64_t GatherPlan(const Codeblock* records, int count);
    void GatherToHost(Codeblock* records, int count, uint8_t* to, int64_t total);
    // A subband tree of slot 0 kept between single pictures with what it was built from: a
    // picture of the same shape, quality and sample region takes it again as it stands.
    struct KeptTree {
        Subband* tree = nullptr;
        const Tile* tile = nullptr;
        const int32_t* samples = nullptr;
        bool lossless = false;
        float quality = 0.0f;
        int levels = 0, width = 0, height = 0, x0 = 0, y0 = 0;
    };
    // The tree of component c of a tile for this picture (kept at `index`): the kept one when
    // it matches, otherwise a new one, kept in its place.
    Subband* TileTree(size_t index, int c, Tile& tile, bool lossless, float quality, int levels, int32_t* samples);
    void ReleaseKeptTrees();

    std::unique_ptr<lumoEncoderJ2kStaticParameters_t> params_;
    uint32_t maxWidth_ = 0, maxHeight_ = 0;
    uint32_t sourcePitch_ = 0, frameSize_ = 0;
    uint32_t maxBatchSize_ = 0;
    float maxQuality_ = 0.0f;
    lumoSurfaceFormat_t internalFormat_ = LUMO_I8;
    lumoDeviceSurfaceBuffer_t* source_ = nullptr;
    // The source's format at construction; Reconfigure keeps the source and so this format.
    lumoSurfaceFormat_t sourceFormat_ = LUMO_I8;
    uint32_t codedBitDepth_ = 0;
    uint32_t sourceBitDepth_ = 0;
    std::vector<std::unique_ptr<EncoderImageBuffersSet>> slots_;
    // All device and pinned host memory: the slots' sample regions, descriptors, records, MQ
    // buffers and gathering buffers.
    std::unique_ptr<EncoderJ2kMemorySpace> memory_;
    // The code-blocks of a group coded again (entry in the high half, block below), room for
    // every code-block of the largest group reserved when configured.
    std::vector<uint64_t> spillList_;
    std::vector<ByteBuffer> buffers_;
    // Transform's working lists, sized for the largest picture when configured (per-picture
    // work allocates nothing).
    std::vector<Tier1Entry> entries_;
    std::vector<uint32_t> psot_;
    std::vector<const ByteBuffer*> bufferList_;
    // Tier-1's work items of a group, heaviest first (weight in the high half, item below).
    std::vector<uint64_t> tier1Order_;
    std::vector<int64_t> gatherOffsets_;  // host gathering's offsets (grows with the largest tile)
    std::vector<KeptTree> keptTrees_;  // tile-major, one per component
    std::vector<cudaStream_t> streams_;
    cudaEvent_t event_ = nullptr;
    bool initialized_ = false;
    // Code-blocks planned per tile (the largest tile of the largest picture, all components).
    int codeblocksPerTile_ = 0;
    // Batches: the next slot stream.
    int nextStream_ = 0;
    std::shared_ptr<EncoderBatchWork> batch_;
};
