// MemorySpace.h - all device and pinned host memory of one encoder: one device block and one
// pinned host block, carved into the Tier-1 pools and the buffers of every batch slot, and the
// number of tiles of a picture held in device memory at once (lowered and retried when the
// device allocation fails)
#pragma once

#include <cstdint>
#include <vector>

#include "Tier1.h"
#include "lumo/lumoEncoderJ2k.h"

// A stretch of one of the two blocks: byte offset and element count.
struct PlanRef {
    int block = -1;  // 0 device, 1 host
    uint64_t offset = 0;
    uint64_t count = 0;
};

// The planned buffers of one batch slot (T tiles of the picture, H held at once, C channels,
// K code-blocks per tile, N bit-planes, M MQ bytes per code-block, P output bytes per tile).
struct SlotMemory {
    PlanRef components;  // device: H x (C + 1) sample buffers of `bufferElements` int32 each
    PlanRef rawHost, rawDevice;  // RawCodeblock, K x H
    PlanRef recordsHost;  // Codeblock, K x T
    PlanRef recordsDevice;  // Codeblock, K x H
    PlanRef truncations;  // device CodeblockTruncations, K x H
    PlanRef contexts, passA, passB;  // device data of the staged coder (planned, see Allocate)
    PlanRef mqHost, mqDevice;  // K x H x M bytes
    PlanRef outputHost;  // T x P bytes
    PlanRef outputDevice;  // H x P bytes
    PlanRef tables[4];  // two 256-entry tables, host then device, twice
    PlanRef quarterHost, quarterDevice;  // H x ((K + 3) / 4) int32
    PlanRef lblock;  // host int32 per code-block of the picture, K x T
    // Pinned staging of the device records and truncation records, K x H (GPU road only): the
    // rate allocation and the checks run on the host over copies.
    PlanRef recordsStage, truncationsStage;
    // Code-blocks whose codeword passed its MQ buffer are coded again into the P bytes of their
    // tile's place here (device, H x P bytes: whatever the gathering could take of the tile); the
    // GPU road also compacts their descriptors and records (device, K x H each, GPU road only)
    // through pinned staging (K x H each).
    PlanRef spill;
    PlanRef spillRawDevice, spillRecordsDevice, spillRawStage, spillRecordsStage;
    int32_t K = 0, tilesHeld = 0, tiles = 0, N = 0, M = 0;
    int64_t KT = 0, KH = 0;
    uint64_t mqTotal = 0;  // K x H x M
    uint64_t bufferElements = 0;  // samples of one component buffer
    uint64_t outputTileSize = 0;  // P
    uint64_t outputHostBytes = 0, outputDeviceBytes = 0;
    bool cleared = false;
    // The code-block records the division forms on the host, K per tile held, before their copy
    // to the device records (grows with the planned records).
    std::vector<Codeblock> recordStage;
};

class EncoderJ2kMemorySpace {
public:
    explicit EncoderJ2kMemorySpace(const lumoEncoderJ2kStaticParameters_t* params);
    ~EncoderJ2kMemorySpace();
    EncoderJ2kMemorySpace(const EncoderJ2kMemorySpace&) = delete;
    EncoderJ2kMemorySpace& operator=(const EncoderJ2kMemorySpace&) = delete;

    // Plans and commits; *ok tells success. Throws the SDK exception with its status for the
    // failures that have one (7, 9, 4, 5).
    void Reconfigure(const lumoEncoderJ2kStaticParameters_t* params, uint32_t maxWidth, uint32_t maxHeight,
                     uint32_t channels, uint32_t bitDepth, uint32_t batchSize, bool reallocationAllowed, bool* ok);
    // Device bytes a plan would need; tilesHeld 0 means all tiles.
    uint64_t EstimateDeviceMemorySize(uint32_t maxWidth, uint32_t maxHeight, uint32_t channels, uint32_t bitDepth,
                                      uint32_t tileWidth, uint32_t tileHeight, uint32_t tilesHeld, int codeblockWidth,
                                      int codeblockHeight, float quality, bool lossless, int levels) const;
    // Lays out the pools and every slot's buffers for the current tiles held; returns the device
    // size.
    uint64_t Allocate(uint32_t maxWidth, uint32_t maxHeight, uint32_t channels, uint32_t bitDepth, uint32_t tileWidth,
                      uint32_t tileHeight, bool lossless, int codeblockWidth, int codeblockHeight, int levels);

    bool IsInitialized() const { return initialized_; }
    uint64_t GetAllocatedGpuMemorySize() const { return device_.requested; }
    uint64_t DeviceCapacity() const { return device_.capacity; }
    uint64_t HostCapacity() const { return host_.capacity; }
    int32_t TilesHeld() const { return tilesHeld_; }
    uint64_t Limit() const { return limit_; }

    SlotMemory& Slot(size_t i) { return slots_[i]; }
    const SlotMemory& Slot(size_t i) const { return slots_[i]; }
    template <typename T>
    T* Ptr(const PlanRef& r) const {
        const Block& b = r.block == 0 ? device_ : host_;
        return b.base == nullptr ? nullptr : reinterpret_cast<T*>(b.base + r.offset);
    }
    // The Tier-1 pool of tile group `i` (one per tile held) in host memory.
    Tier1BuffersPool* HostPool(int i) const;
    // Its device twin.
    Tier1BuffersPool* DevicePool(int i) const;
    // The largest hull slope of each entry of a Tier-1 pool (256 cells): device cells the coding
    // raises, and their pinned host copies.
    float* SlopeCells() const { return Ptr<float>(slopeCells_); }
    float* SlopeCellsHost() const { return Ptr<float>(slopeCellsHost_); }

private:
    struct Block {
        uint8_t* base = nullptr;
        uint64_t requested = 0;
        uint64_t reserve = 0;
        uint64_t capacity = 0;
    };
    PlanRef Plan(Block& block, int index, uint64_t count, uint64_t elementSize);
    int CommitDevice(bool reallocationAllowed);
    int CommitHost(bool reallocationAllowed);

    Block device_;
    Block host_;
    uint32_t batchSize_ = 0, maxWidth_ = 0, maxHeight_ = 0, channels_ = 0, bitDepth_ = 0;
    float quality_ = 0.0f;
    uint64_t lastDeviceSize_ = 0;
    uint64_t freeMemory_ = 0;
    uint64_t limit_ = 0;
    int32_t tilesHeld_ = 1;
    bool initialized_ = false;
    PlanRef hostPools_, devicePools_;
    PlanRef slopeCells_, slopeCellsHost_;
    std::vector<SlotMemory> slots_;
    lumoEncoderJ2kStaticParameters_t params_{};
};
