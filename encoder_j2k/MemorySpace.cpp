// MemorySpace.cpp - planning and commit of the encoder's device and pinned host blocks
#include "MemorySpace.h"

#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "EncoderTrace.h"
#include "Quantization.h"
#include "RateAllocation.h"
#include "core/GlobalOptions.h"
#include "core/lumoException.h"

namespace {

// Plan grows a block only by multiples of this, starting from 0, so every offset it hands out is
// itself a multiple of 128.
constexpr uint64_t kAlign = 128;
constexpr uint64_t kFreeMemoryMargin = 251658240;  // 240 MiB the rest of the process keeps
constexpr uint64_t kLimitMargin = 73400320;  // 70 MiB below the caller's limit
constexpr int32_t kMaxTilesHeld = 256;

// Integer division does the rounding, so `a` may be any non-zero value and not only a power of
// two. 129 with 128 gives 256, 128 stays 128 and 0 stays 0.
uint64_t RoundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void Message(const char* text) {
    j2kTrace.WriteMessage(text);
    j2kTrace.FlushStream();
}

// The number is joined straight onto the text, so callers end their text with a blank.
void MessageSize(const char* text, uint64_t size) {
    const std::string line = std::string(text) + std::to_string(size);
    Message(line.c_str());
}

// Samples of one plane of a tile: the area plus one further row, rounded up to whole groups of
// 256. A 100 x 100 tile takes 10000 + 100 = 10100, rounded up to 10240. The cast comes before the
// product so that large tiles are multiplied in 64 bits.
uint64_t BufferElements(uint32_t tileWidth, uint32_t tileHeight) {
    return (uint64_t(tileWidth) * tileHeight + tileWidth + 255) / 256 * 256;
}

// Output bytes per tile of the gathering buffers.
uint64_t OutputTileSize(uint32_t bitDepth, uint32_t channels, uint32_t tileWidth, uint32_t tileHeight, bool lossless,
                        float quality) {
    // A sample takes whole bytes, so 10 bits count as 2. Tiny tiles are sized as if they held 1024
    // bytes.
    const double raw =
        double(std::max<uint64_t>(uint64_t((bitDepth + 7) / 8) * channels * tileWidth * tileHeight, 1024));
    // Room beyond the raw size, because coded data may come out larger than the samples. An 8-bit,
    // three-channel lossless tile of 1024 x 1024 has 3145728 raw bytes and gets 6291456.
    const double factor = (!lossless && quality > 1.0f) ? 3.0 : 2.0;
    return RoundUp(uint64_t(raw * factor), kAlign);
}

// Tier-1 codes a lossy picture with its quality capped where a band would need more bit-planes
// than a code-block holds (the cap depends on the levels the picture takes, at most `levels`),
// so the plan sizes for the capped qualities: above the cap the formulas run away (no step, no
// bit-plane bound, MQ buffers of gigabytes). Fewer levels leave fewer, coarser bands: the cap
// is highest at 0 levels and the bit-plane bound is the largest over the level counts.
float PlannedQuality(bool lossless, float quality, uint32_t bitDepth) {
    return lossless ? quality : CapQuality(quality, 0, int(bitDepth));
}

// Tries each level count from 0 up to `levels`, because a picture may take fewer levels than the
// plan allows, and each count has its own capped quality and step. A negative `levels` still tries
// 0, and a lossy bound is at least 1. The lossless bound depends on the bit depth alone.
int BitplaneBound(bool lossless, float quality, int levels, uint32_t bitDepth) {
    if (lossless) return MaxNumberOfBitplanes(true, 1.0f, int(bitDepth));
    int bound = 1;
    for (int l = 0; l <= std::max(levels, 0); ++l) {
        const float q = CapQuality(quality, l, int(bitDepth));
        bound = std::max(bound,
                         MaxNumberOfBitplanes(false, GetMinimumQuantizationStep(q, l, int(bitDepth)), int(bitDepth)));
    }
    return bound;
}

}  // namespace

// Only stores the parameters; no memory is taken until Reconfigure commits the blocks.
EncoderJ2kMemorySpace::EncoderJ2kMemorySpace(const lumoEncoderJ2kStaticParameters_t* params) {
    if (params != nullptr) {
        params_ = *params;
        device_.reserve = params->reserveMemorySize;
    }
}

// A failed release is reported and never thrown, since this is a destructor. Fetching the last
// error also resets it, so that a later, unrelated CUDA call is not blamed for it. The pinned host
// block has its own release call and must not go through cudaFree.
EncoderJ2kMemorySpace::~EncoderJ2kMemorySpace() {
    if (device_.base != nullptr && cudaFree(device_.base) != cudaSuccess) {
        (void)cudaGetLastError();
        Message("EncoderJ2kMemorySpace: releasing the device block failed");
    }
    if (host_.base != nullptr && cudaFreeHost(host_.base) != cudaSuccess) {
        (void)cudaGetLastError();
        Message("EncoderJ2kMemorySpace: releasing the host block failed");
    }
}

// Reserves a range by moving the block's running total; no memory is touched, so this works before
// the block exists. The result is an offset and not an address, which lets the same plan be made
// again with other counts. 3 elements of 4 bytes need 12 bytes and advance the total by 128.
// `index` must name the block passed with it: callers use 0 for the device and 1 for the host.
PlanRef EncoderJ2kMemorySpace::Plan(Block& block, int index, uint64_t count, uint64_t elementSize) {
    PlanRef r;
    r.block = index;
    r.offset = block.requested;
    r.count = count;
    block.requested += RoundUp(count * elementSize, kAlign);
    return r;
}

// There is one pool per tile held, so valid indices depend on the last plan; any other index gives
// null. The pointer goes stale when a later Reconfigure replaces the block.
Tier1BuffersPool* EncoderJ2kMemorySpace::HostPool(int i) const {
    if (i < 0 || uint64_t(i) >= hostPools_.count) return nullptr;
    return Ptr<Tier1BuffersPool>(hostPools_) + i;
}

// As HostPool, but the address lies in the device block, so on a GPU host code may only hand it to
// copies and kernels.
Tier1BuffersPool* EncoderJ2kMemorySpace::DevicePool(int i) const {
    if (i < 0 || uint64_t(i) >= devicePools_.count) return nullptr;
    return Ptr<Tier1BuffersPool>(devicePools_) + i;
}

// Predicts the device bytes for a given number of tiles held, without planning anything.
// Reconfigure calls it for 1 and 2 tiles to learn the cost of one more; the size really requested
// is the one Allocate returns. It reads batchSize_, which must be set first. A buffer added to
// Allocate's device plan needs a matching term here, or the tile count is chosen from too low a
// figure.
uint64_t EncoderJ2kMemorySpace::EstimateDeviceMemorySize(uint32_t maxWidth, uint32_t maxHeight, uint32_t channels,
                                                         uint32_t bitDepth, uint32_t tileWidth, uint32_t tileHeight,
                                                         uint32_t tilesHeld, int cw, int ch, float quality,
                                                         bool lossless, int levels) const {
    const uint64_t B = batchSize_;
    const uint64_t tw = tileWidth == 0 ? maxWidth : tileWidth;
    const uint64_t th = tileHeight == 0 ? maxHeight : tileHeight;
    const uint64_t T = ((maxWidth + tw - 1) / tw) * ((maxHeight + th - 1) / th);
    // 0 tiles held stands for all tiles of the picture.
    const uint64_t H = tilesHeld == 0 ? T : tilesHeld;
    const uint64_t C = channels;
    const uint64_t K =
        uint64_t(CountMaxCodeblocksInTile(int(maxWidth), int(maxHeight), int(tw), int(th), levels, cw, ch)) * C;
    const uint64_t N = uint64_t(BitplaneBound(lossless, quality, levels, bitDepth));
    const uint64_t M =
        uint64_t(SelectMQBufferSize(lossless, cw, ch, PlannedQuality(lossless, quality, bitDepth), int(bitDepth)));
    // One plane per channel and one more, 4 bytes a sample, for each tile held in each batch slot.
    // Allocate plans `components` by the same product.
    uint64_t total = BufferElements(uint32_t(tw), uint32_t(th)) * H * (C + 1) * 4 * B;
    total += RoundUp(uint64_t(cw * ch + 16) * B * (N + 1) * H * K, kAlign);
    total += 2048 * B + 36992;
    for (uint64_t size : {32u, 48u, 712u}) total += RoundUp(size * H * B * K, kAlign);
    total += RoundUp(K * B * M * H, kAlign);
    // One 4-byte entry per four code-blocks of a tile, rounded up: 10 code-blocks take 3 entries.
    total += RoundUp((K + 3) / 4 * H * B * 4, kAlign);
    // These factors serve the estimate of the main output buffer only; the buffer itself is
    // planned with the factors in OutputTileSize.
    const double factor = lossless ? 1.5 : (quality > 1.0f ? 3.0 : 1.25);
    const double out =
        double(std::max<uint64_t>(uint64_t((bitDepth + 7) / 8) * C * tw * th, 1024)) * factor * double(H);
    total += RoundUp(RoundUp(uint64_t(std::ceil(out)), kAlign) * B, kAlign);
    total += 2 * RoundUp(12 * B * N * H * K, kAlign);
    // The room of the code-blocks coded again, and their compacted descriptors and records.
    total += RoundUp(OutputTileSize(bitDepth, channels, uint32_t(tw), uint32_t(th), lossless, quality) * H * B, kAlign);
    total += RoundUp((sizeof(RawCodeblock) + sizeof(Codeblock)) * K * H * B, kAlign);
    return total;
}

// Lays out both blocks for the current tilesHeld_ and returns the device bytes requested. It
// commits nothing and appends to the running totals, so the caller must set both `requested`
// fields to 0 first and size slots_ beforehand. The PlanRefs it stores become usable addresses
// only after CommitDevice and CommitHost succeed.
uint64_t EncoderJ2kMemorySpace::Allocate(uint32_t maxWidth, uint32_t maxHeight, uint32_t channels, uint32_t bitDepth,
                                         uint32_t tileWidth, uint32_t tileHeight, bool lossless, int cw, int ch,
                                         int levels) {
    // The stored maxima only grow here, so the plan covers the largest picture and quality already
    // recorded as well as the arguments.
    maxWidth_ = std::max(maxWidth_, maxWidth);
    maxHeight_ = std::max(maxHeight_, maxHeight);
    bitDepth_ = std::max(bitDepth_, bitDepth);
    quality_ = std::max(quality_, params_.maxQuality);
    if (maxWidth_ == 0 || maxHeight_ == 0) LUMO_THROW(LUMO_INVALID_SIZE);
    if (channels == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    const uint32_t tw = tileWidth == 0 ? maxWidth_ : tileWidth;
    const uint32_t th = tileHeight == 0 ? maxHeight_ : tileHeight;
    // Tiles are counted by rounding up, so a partial tile at the edge counts as one. A 1000-wide
    // picture with 1500-wide tiles gives 2499 / 1500 = 1 column.
    const uint64_t T = uint64_t((maxWidth_ + tw - 1) / tw) * ((maxHeight_ + th - 1) / th);
    const uint64_t H = uint64_t(std::max(tilesHeld_, 1));
    const uint64_t C = channels;
    // The pools travel whole: one per tile held, in both blocks.
    hostPools_ = Plan(host_, 1, H, sizeof(Tier1BuffersPool));
    devicePools_ = Plan(device_, 0, H, sizeof(Tier1BuffersPool));
    // Planned outside the slot loop, like the pools: all slots share these cells.
    slopeCells_ = Plan(device_, 0, 256, sizeof(float));
    slopeCellsHost_ = Plan(host_, 1, 256, sizeof(float));
    const int64_t K =
        int64_t(CountMaxCodeblocksInTile(int(maxWidth_), int(maxHeight_), int(tw), int(th), levels, cw, ch)) *
        int64_t(C);
    const int N = BitplaneBound(lossless, quality_, levels, bitDepth_);
    const int M = SelectMQBufferSize(lossless, cw, ch, PlannedQuality(lossless, quality_, bitDepth_), int(bitDepth_));
    const uint64_t P = OutputTileSize(bitDepth_, channels, tw, th, lossless, quality_);
    // Two code-block totals matter below: KH for the tiles held at once and KT for the whole
    // picture. With 300 code-blocks a tile, 12 tiles and 4 held, KH is 1200 and KT is 3600.
    const uint64_t KH = uint64_t(K) * H;
    // Each batch slot gets a full set of buffers of its own, so both blocks grow with the batch
    // size.
    for (SlotMemory& s : slots_) {
        s.K = int32_t(K);
        s.tiles = int32_t(T);
        s.tilesHeld = int32_t(H);
        s.KT = K * int64_t(T);
        s.KH = int64_t(KH);
        s.N = N;
        s.M = M;
        s.mqTotal = KH * uint64_t(M);
        s.bufferElements = BufferElements(tw, th);
        s.outputTileSize = P;
        s.components = Plan(device_, 0, s.bufferElements * H * (C + 1), 4);
        s.rawHost = Plan(host_, 1, KH, sizeof(RawCodeblock));
        s.rawDevice = Plan(device_, 0, KH, sizeof(RawCodeblock));
        // The host keeps the records of the whole picture, while the device holds only those of
        // the tiles held; hence KT here and KH on the next line.
        s.recordsHost = Plan(host_, 1, uint64_t(s.KT), sizeof(Codeblock));
        s.recordsDevice = Plan(device_, 0, KH, sizeof(Codeblock));
        s.truncations = Plan(device_, 0, KH, sizeof(CodeblockTruncations));
        // The staged coder's context data (the GPU form's quantised samples and their states)
        // and pass arrays (its records of each pass end): the CPU road codes each code-block in one pass over per-worker
        // scratch, so they take no room there (the estimate still counts them, keeping the tile
        // count a device build would choose).
        s.contexts = cudacpu::hostPasses() ? PlanRef{0, device_.requested, 0}
                                           : Plan(device_, 0, KH * uint64_t(Tier1ContextBytes(cw, ch)), 1);
        s.passA = cudacpu::hostPasses() ? PlanRef{0, device_.requested, 0}
                                        : Plan(device_, 0, KH * uint64_t(Tier1PassBytes()), 1);
        // An empty reference: its count is 0 and it takes no room. Its offset is the one mqDevice
        // receives next, so nothing may be written through it. The same holds for the empty
        // references chosen when hostPasses() is true.
        s.passB = PlanRef{0, device_.requested, 0};
        s.mqHost = Plan(host_, 1, s.mqTotal, 1);
        s.mqDevice = Plan(device_, 0, s.mqTotal, 1);
        // Output follows the same split as the records: room for all T tiles on the host and for H
        // tiles on the device.
        s.outputHostBytes = T * P;
        s.outputHost = Plan(host_, 1, s.outputHostBytes, 1);
        s.outputDeviceBytes = H * P;
        s.outputDevice = Plan(device_, 0, s.outputDeviceBytes, 1);
        // Even entries lie in the host block and odd ones in the device block, giving two host and
        // device pairs of equal size.
        s.tables[0] = Plan(host_, 1, 256, 4);
        s.tables[1] = Plan(device_, 0, 256, 4);
        s.tables[2] = Plan(host_, 1, 256, 4);
        s.tables[3] = Plan(device_, 0, 256, 4);
        // Rounded up per tile before multiplying, so each tile starts on an entry of its own: 10
        // code-blocks and 4 tiles take 12 entries, not 10.
        s.quarterHost = Plan(host_, 1, H * uint64_t((K + 3) / 4), 4);
        s.quarterDevice = Plan(device_, 0, H * uint64_t((K + 3) / 4), 4);
        s.lblock = Plan(host_, 1, uint64_t(s.KT), 4);
        s.recordsStage = cudacpu::hostPasses() ? PlanRef{1, host_.requested, 0} : Plan(host_, 1, KH, sizeof(Codeblock));
        s.truncationsStage =
            cudacpu::hostPasses() ? PlanRef{1, host_.requested, 0} : Plan(host_, 1, KH, sizeof(CodeblockTruncations));
        // Sized like outputDevice, so even a slot whose code-blocks are all coded again has the
        // same room a second time.
        s.spill = Plan(device_, 0, H * P, 1);
        s.spillRawDevice =
            cudacpu::hostPasses() ? PlanRef{0, device_.requested, 0} : Plan(device_, 0, KH, sizeof(RawCodeblock));
        s.spillRecordsDevice =
            cudacpu::hostPasses() ? PlanRef{0, device_.requested, 0} : Plan(device_, 0, KH, sizeof(Codeblock));
        s.spillRawStage =
            cudacpu::hostPasses() ? PlanRef{1, host_.requested, 0} : Plan(host_, 1, KH, sizeof(RawCodeblock));
        s.spillRecordsStage =
            cudacpu::hostPasses() ? PlanRef{1, host_.requested, 0} : Plan(host_, 1, KH, sizeof(Codeblock));
    }
    lastDeviceSize_ = device_.requested;
    return device_.requested;
}

// Makes the device block at least as large as the plan or the reserve, whichever is greater, and
// returns 0 or a status. A block that is already large enough is kept, so it never shrinks.
// Growing frees the old block before allocating, which avoids holding both at once but loses the
// contents and every address into them. If the allocation then fails there is no block, and the
// next call allocates afresh whatever `reallocationAllowed` says.
int EncoderJ2kMemorySpace::CommitDevice(bool reallocationAllowed) {
    const uint64_t want = std::max(device_.requested, device_.reserve);
    if (want == 0) return 0;
    if (device_.base != nullptr && want <= device_.capacity) return 0;
    if (device_.base != nullptr) {
        if (!reallocationAllowed) return LUMO_INSUFFICIENT_DEVICE_MEMORY;
        if (cudaFree(device_.base) != cudaSuccess) {
            (void)cudaGetLastError();
            // The pointer is dropped even though the release failed, so that the destructor does
            // not free it a second time.
            device_.base = nullptr;
            device_.capacity = 0;
            return LUMO_INTERNAL_ERROR;
        }
        device_.base = nullptr;
        device_.capacity = 0;
    }
    void* p = nullptr;
    if (cudaMalloc(&p, want) != cudaSuccess) {
        (void)cudaGetLastError();
        return LUMO_INSUFFICIENT_DEVICE_MEMORY;
    }
    device_.base = static_cast<uint8_t*>(p);
    device_.capacity = want;
    return 0;
}

// Takes the same steps as CommitDevice for pinned host memory. Its shortage status is not retried
// with fewer tiles: Reconfigure throws on it.
int EncoderJ2kMemorySpace::CommitHost(bool reallocationAllowed) {
    const uint64_t want = std::max(host_.requested, host_.reserve);
    if (want == 0) return 0;
    if (host_.base != nullptr && want <= host_.capacity) return 0;
    if (host_.base != nullptr) {
        if (!reallocationAllowed) return LUMO_INSUFFICIENT_HOST_MEMORY;
        if (cudaFreeHost(host_.base) != cudaSuccess) {
            (void)cudaGetLastError();
            host_.base = nullptr;
            host_.capacity = 0;
            return LUMO_INTERNAL_ERROR;
        }
        host_.base = nullptr;
        host_.capacity = 0;
    }
    void* p = nullptr;
    if (cudaHostAlloc(&p, want, 0) != cudaSuccess) {
        (void)cudaGetLastError();
        return LUMO_INSUFFICIENT_HOST_MEMORY;
    }
    host_.base = static_cast<uint8_t*>(p);
    host_.capacity = want;
    return 0;
}

// Chooses how many tiles to hold, plans and commits the device block, clears the sample regions,
// then commits and fills the host block. Bad arguments and lack of memory throw; other failures
// return early with `*ok` false and initialized_ false. Addresses taken from an earlier plan must
// not be used after this call, because offsets and blocks may both change.
void EncoderJ2kMemorySpace::Reconfigure(const lumoEncoderJ2kStaticParameters_t* params, uint32_t maxWidth,
                                        uint32_t maxHeight, uint32_t channels, uint32_t bitDepth, uint32_t batchSize,
                                        bool reallocationAllowed, bool* ok) {
    if (ok != nullptr) *ok = false;
    if (params == nullptr || maxWidth == 0 || maxHeight == 0 || batchSize == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    initialized_ = false;
    batchSize_ = batchSize;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    channels_ = channels;
    bitDepth_ = bitDepth;
    params_ = *params;
    // Keeps the highest quality asked for so far, so a later call with a lower one still plans for
    // the higher.
    quality_ = std::max(quality_, params->maxQuality);
    device_.reserve = params->reserveMemorySize;
    slots_.resize(batchSize);

    // The limit is taken once per memory space.
    if (freeMemory_ == 0) {
        // On both failure branches below freeMemory_ stays 0, so the next Reconfigure asks again.
        // After a successful non-zero reading the limit is kept.
        unsigned long freeBytes = 0;
        if (globalOptions.GetNvmlDevice() == nullptr && cudaSetDevice(0) != cudaSuccess) {
            (void)cudaGetLastError();
            Message(
                "EncoderJ2kMemorySpace: Cannot set device for GetNvmlMemoryInfo routine. Assume the amount of "
                "available GPU memory is unlimited.");
            limit_ = std::numeric_limits<uint64_t>::max();
        } else if (!globalOptions.GetNvmlMemoryInfo(&freeBytes, nullptr)) {
            Message(
                "EncoderJ2kMemorySpace: GetNvmlMemoryInfo failed. Assume the amount of available GPU memory is "
                "unlimited.");
            limit_ = std::numeric_limits<uint64_t>::max();
        } else {
            freeMemory_ = freeBytes;
            // Both subtractions wrap as unsigned values do.
            limit_ = freeMemory_ - kFreeMemoryMargin;
            if (params->maxMemoryAvailable != 0) limit_ = std::min(limit_, params->maxMemoryAvailable - kLimitMargin);
        }
    }

    // Sides of zero or less mean one tile over the whole picture, and larger ones are cut to the
    // picture for the estimate.
    const uint32_t tw = params->tileWidth <= 0 ? maxWidth : std::min<uint32_t>(uint32_t(params->tileWidth), maxWidth);
    const uint32_t th =
        params->tileHeight <= 0 ? maxHeight : std::min<uint32_t>(uint32_t(params->tileHeight), maxHeight);
    const uint32_t T = ((maxWidth + tw - 1) / tw) * ((maxHeight + th - 1) / th);
    const int cw = params->codeblockWidth, ch = params->codeblockHeight;
    const int levels = params->dwtLevels + 1;
    // With sequential tiles or a batch of two or more, each slot holds a single tile and no
    // estimate is needed.
    if (params->sequentialTiles || batchSize >= 2) {
        tilesHeld_ = 1;
    } else {
        tilesHeld_ = int32_t(T);
        if (T >= 2) {
            const uint64_t e1 = EstimateDeviceMemorySize(maxWidth, maxHeight, channels, bitDepth, tw, th, 1, cw, ch,
                                                         quality_, params->lossless, levels);
            const uint64_t e2 = EstimateDeviceMemorySize(maxWidth, maxHeight, channels, bitDepth, tw, th, 2, cw, ch,
                                                         quality_, params->lossless, levels);
            // The cost of each further tile, taken as the difference between holding two and one.
            // The floor of 1 keeps the divisions below from dividing by zero.
            const uint64_t step = uint64_t(batchSize) * (e2 > e1 ? e2 - e1 : 1);
            // This test must come first: it ensures that `limit_ - e1` below cannot wrap.
            if (e1 >= limit_) {
                Message(
                    "EncoderJ2kMemorySpace: Not enough memory (within the specified limit) for encoding even 1 "
                    "tile of the image.");
                tilesHeld_ = 1;
            } else if (e1 + uint64_t(T - 1) * step > limit_ || (limit_ - e1) / step < uint64_t(T - 1)) {
                // The first tile costs e1 and each further one a step. With a limit of 1500, e1 of
                // 500 and a step of 300, 1000 / 300 = 3 more tiles fit, so 4 are held at a cost of
                // 1400. The division in the condition catches cases where the product beside it
                // would overflow.
                tilesHeld_ = int32_t(std::min<uint64_t>(T, 1 + (limit_ - e1) / step));
            }
        }
    }

    // A group of tiles is at most 256 tiles, so more are never held.
    tilesHeld_ = std::min(tilesHeld_, kMaxTilesHeld);
    // Commit, holding fewer tiles while the device block cannot be had.
    double t = tilesHeld_;
    bool retried = false;
    for (;;) {
        // Allocate appends to these totals, so without the reset each retry would ask for more
        // instead of less.
        device_.requested = 0;
        host_.requested = 0;
        const uint64_t size =
            Allocate(maxWidth, maxHeight, channels, bitDepth, uint32_t(params->tileWidth > 0 ? params->tileWidth : 0),
                     uint32_t(params->tileHeight > 0 ? params->tileHeight : 0), params->lossless, cw, ch, levels);
        const int status = CommitDevice(reallocationAllowed);
        if (status == 0) {
            if (retried) {
                MessageSize(
                    "EncoderJ2kMemorySpace: Commit done successfully when the amount of requested GPU memory "
                    "is ",
                    size);
                // The size that worked becomes the limit, so a later Reconfigure that keeps this
                // limit starts from a tile count likely to fit.
                limit_ = size;
            }
            break;
        }
        MessageSize("EncoderJ2kMemorySpace: Commit failed when the amount of requested GPU memory is ",
                    std::max(size, device_.reserve));
        // Only a shortage can be cured by holding fewer tiles. Any other status is logged and ends
        // the call with `*ok` still false.
        if (status == LUMO_INSUFFICIENT_DEVICE_MEMORY) {
            if (tilesHeld_ <= 1) {
                Message(
                    "Please, free more memory on this GPU or raise memory limit (if specified) or use another GPU "
                    "with greater memory size.");
                LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
            }
            // Large counts fall by about 5 percent a try and small ones by one tile. The fraction
            // is kept in `t` between tries: from 100 it goes to 95.24 and 90.70, holding 96 and
            // then 91 tiles. It keeps falling until one tile is held, where a further shortage
            // throws.
            t = t >= 20.0 ? t / 1.05 : t - 1.0;
            tilesHeld_ = std::max(1, int32_t(std::ceil(t)));
            std::printf("Retry Memory_tile_count = %d/%d\n", tilesHeld_, int(T));
            std::fflush(stdout);
            retried = true;
            continue;
        }
        size_t freeNow = 0, total = 0;
        if (cudaMemGetInfo(&freeNow, &total) != cudaSuccess) (void)cudaGetLastError();
        j2kTrace.Write("EncoderJ2kMemorySpace: CUDA error code", int(cudaErrorMemoryAllocation));
        j2kTrace.Write("EncoderJ2kMemorySpace: CUDA error", cudaErrorMemoryAllocation);
        j2kTrace.Write("EncoderJ2kMemorySpace: lumoStatus_t", lumoStatus_t(status));
        j2kTrace.Write("EncoderJ2kMemorySpace: line", __LINE__);
        const std::string file = std::string("\tfile: ") + __FILE__;
        Message(file.c_str());
        j2kTrace.Write("EncoderJ2kMemorySpace: free memory", static_cast<unsigned long long>(freeNow));
        j2kTrace.FlushStream();
        return;
    }

    // No encoder work is pending once the slots' sample regions are cleared. A clear that fails
    // fails the plan: a slot is not handed out over memory in an unknown state.
    for (SlotMemory& s : slots_) {
        void* region = Ptr<void>(s.components);
        // Set false before the clear, so that a failed cudaMemset leaves the slot marked as not
        // cleared.
        s.cleared = false;
        if (region != nullptr && cudaMemset(region, 0, s.components.count * 4) != cudaSuccess) {
            (void)cudaGetLastError();
            Message("Internal error");
            return;
        }
        s.cleared = true;
    }

    // The host block comes after the device loop because its size also depends on the tiles held,
    // which is settled only once the device block is had.
    const int hostStatus = CommitHost(reallocationAllowed);
    if (hostStatus == LUMO_INSUFFICIENT_HOST_MEMORY) {
        MessageSize("EncoderJ2kMemorySpace: Commit failed when the amount of requested CPU memory is ",
                    host_.requested);
        LUMO_THROW(LUMO_INSUFFICIENT_HOST_MEMORY);
    }
    if (hostStatus != 0 || (host_.requested > 0 && host_.base == nullptr)) return;
    // The pools start empty in both blocks: the device block's are copies of an empty host one,
    // made after the clearing above.
    for (uint64_t i = 0; i < hostPools_.count; ++i) new (Ptr<Tier1BuffersPool>(hostPools_) + i) Tier1BuffersPool();
    cudaError_t pooled = cudaSuccess;
    // Every device pool is copied from the first host pool, which is enough because all were just
    // constructed alike. The loop stops at the first failed copy, so `pooled` keeps that error.
    for (uint64_t i = 0; i < devicePools_.count && hostPools_.count > 0 && pooled == cudaSuccess; ++i)
        pooled = cudaMemcpy(Ptr<Tier1BuffersPool>(devicePools_) + i, Ptr<Tier1BuffersPool>(hostPools_),
                            sizeof(Tier1BuffersPool), cudaMemcpyHostToDevice);
    if (pooled != cudaSuccess) {
        (void)cudaGetLastError();
        Message("Internal error");
        return;
    }
    for (SlotMemory& s : slots_) {
        int32_t* lblock = Ptr<int32_t>(s.lblock);
        // JPEG 2000 starts the Lblock value of each code-block at 3. The array covers all tiles of
        // the picture and can be filled only now that the host block exists.
        for (uint64_t i = 0; lblock != nullptr && i < s.lblock.count; ++i) lblock[i] = 3;
    }
    // Set last, so the space counts as initialized only when both blocks are committed and their
    // starting contents are in place.
    initialized_ = true;
    if (ok != nullptr) *ok = true;
}
