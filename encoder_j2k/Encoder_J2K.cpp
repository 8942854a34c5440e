// Encoder_J2K.cpp - construction, configuration and the checks of the encoding calls
#include "Encoder_J2K.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "DeviceCalls.h"
#include "EncoderTrace.h"
#include "ForwardDWT.h"
#include "RateAllocation.h"
#include "Preprocess.h"
#include "Quantization.h"
#include <chrono>
#include <cuda_kernel.h>
// The fused CPU road runs on the CPU device layer (cuda_cpu.h); the GPU build has no such header and
// takes the staged kernels alone.
#if __has_include(<cuda_cpu.h>)
#include <cuda_cpu.h>
#define J2KENC_CPU_ROAD 1
#else
#define J2KENC_CPU_ROAD 0
#endif
#include "core/Component.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

namespace {

void Message(const char* text) {
    j2kTrace.WriteMessage(text);
    j2kTrace.FlushStream();
}

bool IsCodeblockSide(int v) { return v == 8 || v == 16 || v == 32 || v == 64; }

// The room of a code-block coded again after its codeword passed its MQ buffer: its share, by
// samples, of its tile's spill room among the tile's code-blocks coded again, so that together
// they fill at most the tile's room, which holds whatever the gathering could take of the tile.
int32_t SpillRoom(uint64_t tileRoom, const RawCodeblock& raw, uint64_t tileSamples) {
    const uint64_t samples = uint64_t(std::max(raw.width, 0)) * uint64_t(std::max(raw.height, 0));
    if (tileSamples == 0 || samples == 0) return 0;
    return int32_t(std::min<uint64_t>(tileRoom / tileSamples * samples + tileRoom % tileSamples * samples / tileSamples,
                                      uint64_t(INT32_MAX / 2)));
}

#if J2KENC_CPU_ROAD
// The coder's state of this worker, shared by the first coding and the coding again.
Tier1Scratch& WorkerScratch() {
    thread_local Tier1Scratch scratch;
    return scratch;
}
#endif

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
    CheckSource(src, src->surfaceFmt, maxWidth, maxHeight, channels);
    if (cudaEventCreateWithFlags(&event_, cudaEventDisableTiming) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    memory_.reset(new EncoderJ2kMemorySpace(params));
    source_ = src;
    sourceFormat_ = src->surfaceFmt;
    Reconfigure(params, surfaceFmt, maxWidth, maxHeight, maxBatchSize, bytesPerChannel, channels);
}

Encoder_J2K::~Encoder_J2K() {
    ReleaseKeptTrees();
    for (cudaStream_t s : streams_) (void)cudaStreamDestroy(s);
    if (event_ != nullptr) (void)cudaEventDestroy(event_);
}

void Encoder_J2K::CheckSource(const lumoDeviceSurfaceBuffer_t* src, lumoSurfaceFormat_t sourceFormat, uint32_t maxWidth,
                              uint32_t maxHeight, uint32_t channels) {
    if (maxWidth > src->maxWidth) {
        Message("Input maxWidth does not match surface maxWidth");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (maxHeight > src->maxHeight) {
        Message("Input maxHeight does not match surface maxHeight");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (channels != GetNumberOfChannelsFromSurface(sourceFormat)) {
        Message("Input number of channels does not match surface number of channels");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
}

void Encoder_J2K::Reconfigure(const lumoEncoderJ2kStaticParameters_t* params, lumoSurfaceFormat_t surfaceFmt,
                              uint32_t maxWidth, uint32_t maxHeight, uint32_t maxBatchSize, uint32_t bytesPerChannel,
                              uint32_t channels) {
    initialized_ = false;
    // Every check that can refuse the plan comes before anything changes: pictures still waiting
    // for their hand-outs keep the depth, parameters and slots they were coded with.
    if (params == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // A plan the bound source cannot serve (larger, other channels or sample bytes) is refused
    // as at Create, against the format the source had then (it may have changed since).
    CheckSource(source_, sourceFormat_, maxWidth, maxHeight, channels);
    if (maxWidth == 0 || maxHeight == 0 || maxBatchSize == 0 || (bytesPerChannel != 1 && bytesPerChannel != 2) ||
        channels == 0)
        LUMO_THROW(LUMO_INVALID_VALUE);
    // Samples are read at the plan's width: other sample bytes than the source's would read past
    // its rows.
    if (bytesPerChannel != GetBytesPerChannelFromSurface(sourceFormat_)) {
        j2kTrace.Write("Unsupported surface format", surfaceFmt);
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    const uint32_t sourceBitDepth = GetBitsPerChannelFromSurface(surfaceFmt);
    uint32_t codedBitDepth = sourceBitDepth;
    if (params->outputBitDepth > 0) {
        if (params->outputBitDepth < 8) LUMO_THROW(LUMO_INVALID_VALUE);
        codedBitDepth = std::min<uint32_t>(codedBitDepth, uint32_t(params->outputBitDepth));
    }
    if (codedBitDepth == 0 || codedBitDepth > 16) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    j2kTrace.Write(params);
    if (!(params->maxQuality > 0.0f) || params->maxQuality > 150.0f) LUMO_THROW(LUMO_INVALID_VALUE);
    // Kernel instances exist for these code-block sides and level counts only.
    if (!IsCodeblockSide(params->codeblockWidth) || !IsCodeblockSide(params->codeblockHeight) ||
        params->dwtLevels < 0 || params->dwtLevels > 32)
        LUMO_THROW(LUMO_INVALID_VALUE);
    const int32_t factors[3][2] = {{params->ss1_x, params->ss1_y},
                                   {params->ss2_x, params->ss2_y},
                                   {params->ss3_x, params->ss3_y}};
    for (int c = 0; c < 3; ++c) {
        const bool read = c == 0 || channels >= 3;
        if (read && (factors[c][0] < 0 || factors[c][1] < 0 || factors[c][0] > 255 || factors[c][1] > 255))
            LUMO_THROW(LUMO_INVALID_VALUE);
    }
    uint32_t slotDepth = codedBitDepth;
    if (params->overwriteSurfaceBitDepth > 0) {
        if (params->overwriteSurfaceBitDepth < 8) LUMO_THROW(LUMO_INVALID_VALUE);
        slotDepth = std::min<uint32_t>(slotDepth, uint32_t(params->overwriteSurfaceBitDepth));
    }
    if (slotDepth == 0 || slotDepth > 16) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    const int64_t tw = params->tileWidth == 0 ? int64_t(maxWidth) : std::min<int64_t>(params->tileWidth, maxWidth);
    const int64_t th = params->tileHeight == 0 ? int64_t(maxHeight) : std::min<int64_t>(params->tileHeight, maxHeight);
    if (tw <= 0 || th <= 0) LUMO_THROW(LUMO_INVALID_VALUE);
    // The SIZ segment holds at most 65535 tiles.
    if (((int64_t(maxWidth) + tw - 1) / tw) * ((int64_t(maxHeight) + th - 1) / th) > 65535)
        LUMO_THROW(LUMO_INVALID_VALUE);

    // The new plan replaces the batch: what waits in it is dropped, once nothing queued for it
    // can still run over the slots the new plan hands out again.
    if (const uint32_t waiting = UnprocessedImagesCount()) {
        Message(("Warning: Reconfigure drops the batch: " + std::to_string(waiting) +
                 " images added or waiting to be handed out are not encoded.")
                    .c_str());
        SettleStreams();
    }
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    sourcePitch_ = GetAlignedPitch(maxWidth, channels, bytesPerChannel, 4);
    frameSize_ = maxHeight * sourcePitch_;
    maxBatchSize_ = maxBatchSize;
    internalFormat_ = GetInternalSurfaceFromUser(surfaceFmt);
    sourceBitDepth_ = sourceBitDepth;
    codedBitDepth_ = codedBitDepth;
    params_.reset(new lumoEncoderJ2kStaticParameters_t(*params));
    maxQuality_ = params_->maxQuality;

    // The kept trees point into slot 0's tiles, which are laid out again below.
    ReleaseKeptTrees();
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->state != EncoderSlotState::Free) ReleaseSlot(i);
    slots_.resize(maxBatchSize);
    for (auto& slot : slots_) {
        if (!slot) slot.reset(new EncoderImageBuffersSet());
        EncoderImageBuffersSet& s = *slot;
        s.state = EncoderSlotState::Free;
        s.streamIndex = -1;
        s.noMCT = params_->noMCT;
        Picture& p = s.picture;
        s.subsampled = false;
        for (int c = 0; c < 4; ++c) {
            const bool read = c == 0 || (c < 3 && channels >= 3);
            p.subsamplingX[c] = read ? std::max(1, factors[c][0]) : 1;
            p.subsamplingY[c] = read ? std::max(1, factors[c][1]) : 1;
            if (c < int(channels) && p.subsamplingX[c] * p.subsamplingY[c] > 1) s.subsampled = true;
        }
        s.bitDepth = slotDepth;
        s.tileWidth = uint32_t(tw);
        s.tileHeight = uint32_t(th);
        s.log2CodeblockWidth = Log2Side(params_->codeblockWidth);
        s.log2CodeblockHeight = Log2Side(params_->codeblockHeight);
        codeblocksPerTile_ =
            CountMaxCodeblocksInTile(int(maxWidth), int(maxHeight), params_->tileWidth, params_->tileHeight,
                                     params_->dwtLevels, params_->codeblockWidth, params_->codeblockHeight) *
            int(channels);
        AllocateTiles(&p, internalFormat_, int(slotDepth), int(maxWidth), int(maxHeight), int(tw), int(th));
        p.codedBitDepth = int(codedBitDepth_);
        p.sourceBitDepth = int(sourceBitDepth_);
    }

    // Transform's lists for the largest picture's tiles.
    {
        const Picture& p = slots_[0]->picture;
        const size_t tiles = size_t(std::max(p.tileCapacity, 0));
        keptTrees_.assign(tiles * size_t(std::max(p.componentCount, 0)), KeptTree());
        // A group: the held tiles of one picture, or one tile of each of up to 256 batch pictures.
        entries_.reserve(std::min<size_t>(std::max<size_t>(tiles, maxBatchSize), 256));
        psot_.reserve(tiles);
        bufferList_.reserve(tiles + 2);
        if (buffers_.size() < tiles + 2) buffers_.resize(tiles + 2);
    }

    const size_t streamCount = maxBatchSize < 2 ? 1 : 20;
    while (streams_.size() < streamCount) {
        cudaStream_t s = nullptr;
        if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess)
            LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
        streams_.push_back(s);
    }
    // Every batch slot keeps its preprocessed tile until the batch is coded; a single picture
    // holds as many tiles at once as the device memory allows.
    bool ok = false;
    memory_->Reconfigure(params_.get(), maxWidth, maxHeight, channels, codedBitDepth_, maxBatchSize, true, &ok);
    if (!ok) {
        Message("Error: more memory is needed to decode this image, but memory reallocation is failed.");
        LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    // A group codes the held tiles of one picture or one tile of each of up to 256 pictures.
    spillList_.reserve(size_t(std::min<uint32_t>(maxBatchSize, 256)) *
                       size_t(std::max<int64_t>(memory_->Slot(0).KH, 0)));
    if (batch_) batch_.reset();
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    initialized_ = true;
}

void Encoder_J2K::SettleStreams() noexcept {
    // The errors met here belong to the failure being reported (or to work being dropped); an
    // injected or passing failure of a synchronisation leaves the work queued, so it is tried
    // once more.
    auto settle = [](cudaStream_t s) {
        if (cudaStreamSynchronize(s) != cudaSuccess) (void)cudaStreamSynchronize(s);
    };
    for (cudaStream_t s : streams_) settle(s);
    // The gathering's copies run on the calling thread's stream.
    settle(cudaStreamPerThread);
    (void)cudaGetLastError();
}

void Encoder_J2K::ReleaseKeptTrees() {
    for (KeptTree& k : keptTrees_) {
        FreeSubbandsRecursive(k.tree);
        k = KeptTree();
    }
}

Subband* Encoder_J2K::TileTree(size_t i, int c, Tile& tile, bool lossless, float quality, int levels,
                               int32_t* samples) {
    if (keptTrees_.size() <= i) keptTrees_.resize(i + 1);
    KeptTree& k = keptTrees_[i];
    const int w = tile.componentWidth[c], h = tile.componentHeight[c];
    const int x0 = tile.componentX0[c], y0 = tile.componentY0[c];
    if (k.tree != nullptr && k.tile == &tile && k.samples == samples && k.lossless == lossless &&
        k.quality == quality && k.levels == levels && k.width == w && k.height == h && k.x0 == x0 && k.y0 == y0)
        return k.tree;
    FreeSubbandsRecursive(k.tree);
    k = KeptTree();
    Subband* tree = AllocateSubbandsRecursive(&tile, lossless, quality, 1, levels, w, h, x0, y0, x0, y0, samples,
                                              int(codedBitDepth_));
    SetSubbandCodeblocks(tree, params_->codeblockWidth, params_->codeblockHeight);
    k.tree = tree;
    k.tile = &tile;
    k.samples = samples;
    k.lossless = lossless;
    k.quality = quality;
    k.levels = levels;
    k.width = w;
    k.height = h;
    k.x0 = x0;
    k.y0 = y0;
    return tree;
}

bool Encoder_J2K::DivideTile(Tier1Entry& e, bool lossless, int cw, int ch) const {
    SlotMemory& m = *e.memory;
    // The records are device memory: they are formed on the host and copied there.
    const size_t first = size_t(e.k) * size_t(m.K);
    if (m.recordStage.size() < first + size_t(m.K))
        m.recordStage.resize(std::max<size_t>(size_t(m.KH), first + size_t(m.K)));
    if (!DivideTileWork(e, lossless, cw, ch)) return false;
    Codeblock* records = memory_->Ptr<Codeblock>(m.recordsDevice) + first;
    if (e.count > 0)
        j2kdevice::RequireCopy(cudaMemcpyAsync(records, m.recordStage.data() + first,
                                               size_t(e.count) * sizeof(Codeblock), cudaMemcpyHostToDevice,
                                               streams_[0]));
    return true;
}

bool Encoder_J2K::DivideTileWork(Tier1Entry& e, bool lossless, int cw, int ch) const {
    SlotMemory& m = *e.memory;
    RawCodeblock* raws = memory_->Ptr<RawCodeblock>(m.rawHost) + size_t(e.k) * size_t(m.K);
    Codeblock* records = m.recordStage.data() + size_t(e.k) * size_t(m.K);
    CodeblockTruncations* truncations = memory_->Ptr<CodeblockTruncations>(m.truncations) + size_t(e.k) * size_t(m.K);
    uint8_t* mq = memory_->Ptr<uint8_t>(m.mqDevice) + size_t(e.k) * size_t(m.K) * size_t(m.M);
    const Tile& tile = *e.tile;
    const int levels = e.levels;
    int n = 0;
    // Code-blocks in packet order: components, resolutions, bands, raster order.
    for (int c = 0; c < e.components; ++c)
        for (int r = 0; r <= levels; ++r)
            for (int b = (r == 0 ? 0 : 1); b <= (r == 0 ? 0 : 3); ++b) {
                const Subband* s = tile.subbands[c];
                for (int i = 0; i < levels - r && s->type == SUBBAND_NODE; ++i) s = s->children[0];
                if (r > 0) s = s->children[b];
                for (int j = 0; j < s->codeblock_rows; ++j)
                    for (int i = 0; i < s->codeblock_columns; ++i) {
                        if (n >= m.K) return false;
                        const int bx0 = std::max(s->x0, (s->x0 / cw + i) * cw) - s->x0;
                        const int bx1 = std::min(s->x0 + s->width, (s->x0 / cw + i + 1) * cw) - s->x0;
                        const int by0 = std::max(s->y0, (s->y0 / ch + j) * ch) - s->y0;
                        const int by1 = std::min(s->y0 + s->height, (s->y0 / ch + j + 1) * ch) - s->y0;
                        RawCodeblock& raw = raws[n];
                        raw = RawCodeblock();
                        raw.width = bx1 - bx0;
                        raw.height = by1 - by0;
                        raw.stride = s->width;
                        raw.samples = s->samples + size_t(by0) * size_t(s->width) + size_t(bx0);
                        raw.type = s->type;
                        raw.lossless = lossless;
                        raw.step = s->step;
                        raw.reciprocalStep = 1.0f / s->step;
                        raw.component = c;
                        raw.level = r == 0 ? levels : levels - r;
                        Codeblock& rec = records[n];
                        rec = Codeblock();
                        rec.bytes = mq + size_t(n) * size_t(m.M);
                        rec.truncations = truncations + n;
                        ++n;
                    }
            }
    e.count = n;
    return true;
}

void Encoder_J2K::EncodeEntries(std::vector<Tier1Entry>& entries, bool rateAllocation) {
    // The group's Tier-1 pool: each entry's slices of its slot's buffers, filled on the host and
    // copied whole to its device twin, which the coding reads.
    Tier1BuffersPool* pool = memory_->HostPool(0);
    Tier1BuffersPool* devicePool = memory_->DevicePool(0);
    if (pool == nullptr || devicePool == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const size_t count = std::min<size_t>(entries.size(), size_t(pool->capacity = 256));
    pool->tile_count = int32_t(count);
    pool->max_codeblock_count = 0;
    pool->max_bitplanes = 0;
    cudaStream_t stream = streams_[0];
    for (size_t k = 0; k < count; ++k) {
        Tier1Entry& e = entries[k];
        SlotMemory& m = *e.memory;
        const size_t first = size_t(e.k) * size_t(m.K);
        pool->pictures[k] = e.picture;
        pool->tiles[k] = const_cast<Tile*>(e.tile);
        pool->max_codeblocks[k] = &m.K;
        pool->codeblock_count[k] = e.count;
        pool->allocated_codeblock_count[k] = m.K;
        pool->max_codeblock_count = std::max(pool->max_codeblock_count, e.count);
        pool->codeblocks[k] = memory_->Ptr<Codeblock>(m.recordsDevice) + first;
        pool->codeblocks_host[k] = memory_->Ptr<Codeblock>(m.recordsHost);
        pool->raw_codeblocks[k] = memory_->Ptr<RawCodeblock>(m.rawDevice) + first;
        pool->raw_codeblocks_host[k] = memory_->Ptr<RawCodeblock>(m.rawHost) + first;
        pool->truncations[k] = memory_->Ptr<CodeblockTruncations>(m.truncations) + first;
        pool->contexts[k] = m.contexts.count == 0
                                ? nullptr
                                : memory_->Ptr<uint8_t>(m.contexts) +
                                      first * Tier1ContextBytes(params_->codeblockWidth, params_->codeblockHeight);
        pool->pass_data_a[k] = m.passA.count == 0 ? nullptr : memory_->Ptr<uint8_t>(m.passA) + first * Tier1PassBytes();
        pool->pass_data_b[k] = memory_->Ptr<uint8_t>(m.passB);
        pool->max_bitplanes = std::max(pool->max_bitplanes, m.N);
        pool->mq_buffers[k] = memory_->Ptr<uint8_t>(m.mqDevice) + first * size_t(m.M);
        pool->mq_buffers_host[k] = memory_->Ptr<uint8_t>(m.mqHost) + first * size_t(m.M);
        pool->mq_total[k] = pool->mq_total_copy[k] = int32_t(std::min<uint64_t>(m.mqTotal, INT32_MAX));
        pool->mq_buffer_size[k] = m.M;
        pool->output_size[k] = int32_t(std::min<uint64_t>(m.outputTileSize, INT32_MAX));
        e.maxSlope = 0.0f;
        pool->max_slope[k] = memory_->SlopeCells() + k;
        pool->lblock[k] = memory_->Ptr<int32_t>(m.lblock);
        if (e.count > 0)
            j2kdevice::RequireCopy(cudaMemcpyAsync(pool->raw_codeblocks[k], pool->raw_codeblocks_host[k],
                                                   size_t(e.count) * sizeof(RawCodeblock), cudaMemcpyHostToDevice,
                                                   stream));
    }
    // The coding reads the pool through its device twin: without it there is nothing to code.
    j2kdevice::RequireCopy(cudaMemcpyAsync(devicePool, pool, sizeof(Tier1BuffersPool), cudaMemcpyHostToDevice, stream));
    // Each entry's largest hull slope starts at 0 (all bits clear) in its device cell.
    if (count > 0) j2kdevice::RequireCopy(cudaMemsetAsync(memory_->SlopeCells(), 0, count * sizeof(float), stream));
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    cudacpu::pickForm(
        [&](auto) {
#if J2KENC_CPU_ROAD
            // The coding reads and writes the device pool's buffers: device work of the stream.
            j2kdevice::RequireLaunch(
                cudacpu::runAsDeviceWork(stream, [&] { CodeEntries(entries, count, devicePool, rateAllocation); }));
#endif
        },
        [&](auto) {
            // The pool already lies in device memory.
            j2kdevice::RequireLaunch(EncodeAllCodeblocksGPU(rateAllocation, params_->codeblockWidth,
                                                            params_->codeblockHeight, devicePool, int(count),
                                                            pool->max_codeblock_count, stream));
            SpillOverflowsOnDevice(entries, count, rateAllocation);
        });
    // The slopes are read back once the stream's coding is done; a kernel that failed while
    // running shows at this synchronisation.
    if (rateAllocation && count > 0) {
        float* slopes = memory_->SlopeCellsHost();
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(slopes, memory_->SlopeCells(), count * sizeof(float), cudaMemcpyDeviceToHost, stream));
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
        for (size_t k = 0; k < count; ++k) entries[k].maxSlope = slopes[k];
    } else {
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    }
}

void Encoder_J2K::SpillOverflowsOnDevice(std::vector<Tier1Entry>& entries, size_t count, bool rateAllocation) {
    // The records come back to the host to find the codewords that passed their MQ buffer.
    cudaStream_t stream = streams_[0];
    Tier1BuffersPool* pool = memory_->HostPool(0);
    Tier1BuffersPool* devicePool = memory_->DevicePool(0);
    for (size_t k = 0; k < count; ++k) {
        const Tier1Entry& e = entries[k];
        const SlotMemory& m = *e.memory;
        const size_t first = size_t(e.k) * size_t(m.K);
        if (e.count > 0)
            j2kdevice::RequireCopy(cudaMemcpyAsync(memory_->Ptr<Codeblock>(m.recordsStage) + first, pool->codeblocks[k],
                                                   size_t(e.count) * sizeof(Codeblock), cudaMemcpyDeviceToHost,
                                                   stream));
    }
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    // Those code-blocks are coded again on the device, each into its share of its tile's spill
    // room (the record carries the room): the same coder, so the same bytes. Their compacted
    // descriptors and records go through the pool of the group, each entry keeping its context
    // data, pass data, truncation records and slope cell. A block whose share is no larger than
    // its MQ buffer keeps its overflow flag: the gathering reports the loss.
    int32_t most = 0;
    uint64_t tileSamples[256];
    for (size_t k = 0; k < count; ++k) {
        const Tier1Entry& e = entries[k];
        const SlotMemory& m = *e.memory;
        const size_t first = size_t(e.k) * size_t(m.K);
        const Codeblock* staged = memory_->Ptr<Codeblock>(m.recordsStage) + first;
        const RawCodeblock* described = memory_->Ptr<RawCodeblock>(m.rawHost) + first;
        uint64_t& samples = tileSamples[k];
        samples = 0;
        for (int j = 0; j < e.count; ++j)
            if (staged[j].overflow)
                samples += uint64_t(std::max(described[j].width, 0)) * uint64_t(std::max(described[j].height, 0));
        pool->codeblock_count[k] = 0;
        if (samples == 0) continue;
        RawCodeblock* rawsHost = memory_->Ptr<RawCodeblock>(m.spillRawStage) + first;
        Codeblock* recordsHost = memory_->Ptr<Codeblock>(m.spillRecordsStage) + first;
        RawCodeblock* raws = memory_->Ptr<RawCodeblock>(m.spillRawDevice) + first;
        Codeblock* records = memory_->Ptr<Codeblock>(m.spillRecordsDevice) + first;
        uint8_t* room = memory_->Ptr<uint8_t>(m.spill) + size_t(e.k) * m.outputTileSize;
        // (Planned where the encoder was made for the GPU road.)
        if (room == nullptr || m.spillRawStage.count < first + size_t(e.count) ||
            m.spillRecordsStage.count < first + size_t(e.count) || m.spillRawDevice.count < first + size_t(e.count) ||
            m.spillRecordsDevice.count < first + size_t(e.count)) {
            Message("Internal error");
            return;
        }
        int32_t n = 0;
        uint64_t used = 0;
        for (int j = 0; j < e.count; ++j) {
            if (!staged[j].overflow) continue;
            const int32_t share = SpillRoom(m.outputTileSize, described[j], samples);
            if (share <= pool->mq_buffer_size[k]) continue;
            rawsHost[n] = described[j];
            recordsHost[n] = Codeblock();
            recordsHost[n].truncations = staged[j].truncations;
            recordsHost[n].bytes = room + used;
            recordsHost[n].length = share;
            used += uint64_t(share);
            ++n;
        }
        pool->codeblock_count[k] = n;
        pool->raw_codeblocks[k] = raws;
        pool->codeblocks[k] = records;
        most = std::max(most, n);
        if (n > 0) {
            j2kdevice::RequireCopy(
                cudaMemcpyAsync(raws, rawsHost, size_t(n) * sizeof(RawCodeblock), cudaMemcpyHostToDevice, stream));
            j2kdevice::RequireCopy(
                cudaMemcpyAsync(records, recordsHost, size_t(n) * sizeof(Codeblock), cudaMemcpyHostToDevice, stream));
        }
    }
    if (most == 0) return;
    pool->max_codeblock_count = most;
    j2kdevice::RequireCopy(cudaMemcpyAsync(devicePool, pool, sizeof(Tier1BuffersPool), cudaMemcpyHostToDevice, stream));
    j2kdevice::RequireLaunch(EncodeAllCodeblocksGPU(rateAllocation, params_->codeblockWidth, params_->codeblockHeight,
                                                    devicePool, int(count), most, stream));
    for (size_t k = 0; k < count; ++k) {
        const SlotMemory& m = *entries[k].memory;
        const size_t first = size_t(entries[k].k) * size_t(m.K);
        const int32_t n = pool->codeblock_count[k];
        if (n > 0)
            j2kdevice::RequireCopy(cudaMemcpyAsync(memory_->Ptr<Codeblock>(m.spillRecordsStage) + first,
                                                   pool->codeblocks[k], size_t(n) * sizeof(Codeblock),
                                                   cudaMemcpyDeviceToHost, stream));
    }
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    // Each record coded again back to its place among the group's device records (one still
    // flagged keeps the flag there).
    for (size_t k = 0; k < count; ++k) {
        const Tier1Entry& e = entries[k];
        const SlotMemory& m = *e.memory;
        const size_t first = size_t(e.k) * size_t(m.K);
        const Codeblock* staged = memory_->Ptr<Codeblock>(m.recordsStage) + first;
        const RawCodeblock* described = memory_->Ptr<RawCodeblock>(m.rawHost) + first;
        const Codeblock* recordsHost = memory_->Ptr<Codeblock>(m.spillRecordsStage) + first;
        Codeblock* placed = memory_->Ptr<Codeblock>(m.recordsDevice) + first;
        int32_t i = 0;
        for (int j = 0; j < e.count && i < pool->codeblock_count[k]; ++j) {
            // The compacted records are those of the blocks chosen above, in their order.
            if (!staged[j].overflow ||
                SpillRoom(m.outputTileSize, described[j], tileSamples[k]) <= pool->mq_buffer_size[k])
                continue;
            j2kdevice::RequireCopy(
                cudaMemcpyAsync(placed + j, recordsHost + i, sizeof(Codeblock), cudaMemcpyHostToDevice, stream));
            ++i;
        }
    }
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
}

#if J2KENC_CPU_ROAD
// The CPU road's coding (the GPU build codes on the device only).
void Encoder_J2K::CodeEntries(std::vector<Tier1Entry>& entries, size_t count, Tier1BuffersPool* devicePool,
                              bool rateAllocation) {
    // Code-block i of the flattened list lies in entry k where starts[k] <= i < starts[k + 1].
    size_t starts[257];
    starts[0] = 0;
    for (size_t k = 0; k < count; ++k) starts[k + 1] = starts[k] + size_t(devicePool->codeblock_count[k]);
    const size_t total = starts[count];
    const size_t* st = starts;
    const Tier1BuffersPool* dp = devicePool;
    // Work items of two code-blocks: their MQ coding runs side by side. The items go heaviest
    // first (samples weighted by level: coarser bands carry more bit-planes) and each worker
    // takes the next one as it comes free, so the frame ends on small items instead of on one
    // worker's last share. Each item writes only its own records, so the order changes no byte.
    const size_t items = (total + 1) / 2;
    std::vector<uint64_t>& order = tier1Order_;
    order.resize(items);  // grows only with the largest group seen
    {
        auto locate = [&](size_t i, size_t* k, size_t* j) {
            *k = size_t(std::upper_bound(st, st + count + 1, i) - st) - 1;
            *j = i - st[*k];
        };
        auto weight = [&](size_t i) -> uint64_t {
            size_t k, j;
            locate(i, &k, &j);
            const RawCodeblock& r = dp->raw_codeblocks[k][j];
            return uint64_t(std::max(r.width, 0)) * uint64_t(std::max(r.height, 0)) *
                   uint64_t(8 + std::max(r.level, 0));
        };
        for (size_t item = 0; item < items; ++item) {
            uint64_t w = weight(2 * item) + (2 * item + 1 < total ? weight(2 * item + 1) : 0);
            w = std::min<uint64_t>(w, 0xFFFFFFFFull);
            // Heaviest first, then in packet order: the key sorts ascending.
            order[item] = ((0xFFFFFFFFull - w) << 32) | uint64_t(item);
        }
        std::sort(order.begin(), order.end());
    }
    const uint64_t* queue = order.data();
    std::atomic<size_t> next{0};
    const int workers = std::max(1, cudaCpuWorkerCount());
    const bool bmi2 = Tier1UseBmi2();
    cudacpu::parallelFor(0, std::min<size_t>(size_t(workers), items), 1,
                         [&next, queue, items, st, dp, count, total, rateAllocation, bmi2](size_t, size_t) {
                             Tier1Scratch& scratch = WorkerScratch();
                             for (;;) {
                                 const size_t q = next.fetch_add(1, std::memory_order_relaxed);
                                 if (q >= items) break;
                                 const size_t item = size_t(queue[q] & 0xFFFFFFFFull);
                                 const size_t i0 = 2 * item;
                                 const size_t k0 = size_t(std::upper_bound(st, st + count + 1, i0) - st) - 1;
                                 const size_t j0 = i0 - st[k0];
                                 float slope0 = 0.0f, slope1 = 0.0f;
                                 if (i0 + 1 < total) {
                                     const size_t k1 = size_t(std::upper_bound(st, st + count + 1, i0 + 1) - st) - 1;
                                     const size_t j1 = i0 + 1 - st[k1];
                                     EncodeCodeblockPair(dp->raw_codeblocks[k0][j0], dp->codeblocks[k0][j0],
                                                         dp->mq_buffer_size[k0], &slope0, dp->raw_codeblocks[k1][j1],
                                                         dp->codeblocks[k1][j1], dp->mq_buffer_size[k1], &slope1,
                                                         scratch, rateAllocation, bmi2);
                                     if (rateAllocation) atomicMaxFloat(dp->max_slope[k1], slope1);
                                 } else {
                                     EncodeCodeblock(dp->raw_codeblocks[k0][j0], dp->codeblocks[k0][j0],
                                                     dp->mq_buffer_size[k0], scratch, rateAllocation, &slope0, bmi2);
                                 }
                                 if (rateAllocation) atomicMaxFloat(dp->max_slope[k0], slope0);
                             }
                         });
    SpillOverflows(entries, count, devicePool, rateAllocation);
}
#endif

#if J2KENC_CPU_ROAD
void Encoder_J2K::SpillOverflows(std::vector<Tier1Entry>& entries, size_t count, Tier1BuffersPool* devicePool,
                                 bool rateAllocation) {
    // Codewords longer than their MQ buffer: coded again, each into its share of its tile's spill
    // room (by all workers). A block whose share is no larger than its MQ buffer keeps its
    // overflow flag: the gathering reports the loss.
    std::vector<uint64_t>& spilled = spillList_;
    spilled.clear();
    uint64_t tileSamples[256];
    for (size_t k = 0; k < count; ++k) {
        tileSamples[k] = 0;
        for (int j = 0; j < entries[k].count; ++j) {
            const Codeblock& rec = devicePool->codeblocks[k][j];
            const RawCodeblock& raw = devicePool->raw_codeblocks[k][j];
            if (!rec.overflow) continue;
            tileSamples[k] += uint64_t(std::max(raw.width, 0)) * uint64_t(std::max(raw.height, 0));
            // Planned for every code-block of the largest group (never reached).
            if (spilled.size() < spilled.capacity()) spilled.push_back(uint64_t(k) << 32 | uint32_t(j));
        }
    }
    if (spilled.empty()) return;
    uint64_t used[256] = {};
    size_t n = 0;
    for (const uint64_t item : spilled) {
        const size_t k = size_t(item >> 32), j = size_t(item & 0xFFFFFFFFu);
        const SlotMemory& m = *entries[k].memory;
        Codeblock& rec = devicePool->codeblocks[k][j];
        const int32_t share = SpillRoom(m.outputTileSize, devicePool->raw_codeblocks[k][j], tileSamples[k]);
        if (share <= devicePool->mq_buffer_size[k]) continue;
        rec.bytes = memory_->Ptr<uint8_t>(m.spill) + size_t(entries[k].k) * m.outputTileSize + used[k];
        rec.length = share;  // the room, until the block is coded
        used[k] += uint64_t(share);
        spilled[n++] = item;
    }
    const uint64_t* list = spilled.data();
    std::atomic<size_t> next{0};
    const bool bmi2 = Tier1UseBmi2();
    const int workers = std::max(1, cudaCpuWorkerCount());
    cudacpu::parallelFor(0, std::min<size_t>(size_t(workers), n), 1,
                         [&next, list, n, devicePool, rateAllocation, bmi2](size_t, size_t) {
                             Tier1Scratch& scratch = WorkerScratch();
                             for (;;) {
                                 const size_t q = next.fetch_add(1, std::memory_order_relaxed);
                                 if (q >= n) break;
                                 const size_t k = size_t(list[q] >> 32), j = size_t(list[q] & 0xFFFFFFFFu);
                                 Codeblock& rec = devicePool->codeblocks[k][j];
                                 const int room = rec.length;
                                 float slope = 0.0f;
                                 if (EncodeCodeblock(devicePool->raw_codeblocks[k][j], rec, room, scratch,
                                                     rateAllocation, &slope, bmi2)) {
                                     if (rateAllocation) atomicMaxFloat(devicePool->max_slope[k], slope);
                                 } else {
                                     rec.length = 0;
                                 }
                             }
                         });
}
#endif

int64_t Encoder_J2K::GatherPlan(const Codeblock* records, int count) {
    if (gatherOffsets_.size() < size_t(std::max(count, 0))) gatherOffsets_.resize(size_t(count));
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        gatherOffsets_[size_t(i)] = int64_t(total);
        if (records[i].passes > 0) total += uint64_t(records[i].length) + 1;
    }
    // The offsets must stay within a 32-bit counter, as the device's gathering keeps them.
    return total > uint64_t(INT32_MAX) ? -1 : int64_t(total);
}

void Encoder_J2K::GatherToHost(Codeblock* records, int count, uint8_t* to, int64_t total) {
    const int64_t* offsets = gatherOffsets_.data();
    auto copy = [records, offsets, to](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            Codeblock& cb = records[i];
            if (cb.passes <= 0) continue;
            std::memcpy(to + offsets[i], cb.bytes, size_t(cb.length) + 1);
            cb.offset = offsets[i];
        }
    };
    if (total < (int64_t(1) << 20))
        copy(0, size_t(std::max(count, 0)));
    else
        cudacpu::parallelFor(0, size_t(count), 64, copy);
}

bool Encoder_J2K::FinishTile(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset,
                             int64_t* dataOffset, uint64_t* copied, bool truncate, bool gather) {
    bool finished = false;
    cudacpu::pickForm(
        [&](auto) {
#if J2KENC_CPU_ROAD
            // The device's memory is the host's: the work on the records and the coded bytes runs
            // in place as device work.
            j2kdevice::RequireLaunch(cudacpu::runAsDeviceWork(streams_[0], [&] {
                finished =
                    FinishTileWork(e, tile, rateAllocation, codeblockOffset, dataOffset, copied, truncate, gather);
            }));
#endif
        },
        [&](auto) {
            finished =
                FinishTileOnDevice(e, tile, rateAllocation, codeblockOffset, dataOffset, copied, truncate, gather);
        });
    return finished;
}

bool Encoder_J2K::FinishTileOnDevice(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset,
                                     int64_t* dataOffset, uint64_t* copied, bool truncate, bool gather) {
    // The records stay on the device; the host works on copies in the slot's pinned staging.
    SlotMemory& m = *e.memory;
    const size_t first = size_t(e.k) * size_t(m.K);
    Codeblock* records = memory_->Ptr<Codeblock>(m.recordsDevice) + first;
    Codeblock* staged = memory_->Ptr<Codeblock>(m.recordsStage) + first;
    cudaStream_t stream = cudaStreamPerThread;
    const size_t recordBytes = size_t(std::max(e.count, 0)) * sizeof(Codeblock);
    if (truncate && rateAllocation && tile.targetSize > 0 && e.count > 0) {
        // The rate allocation runs on the host over the records and their truncation hulls; the
        // truncated records go back.
        CodeblockTruncations* hulls = memory_->Ptr<CodeblockTruncations>(m.truncations) + first;
        CodeblockTruncations* hullsHost = memory_->Ptr<CodeblockTruncations>(m.truncationsStage) + first;
        j2kdevice::RequireCopy(cudaMemcpyAsync(staged, records, recordBytes, cudaMemcpyDeviceToHost, stream));
        j2kdevice::RequireCopy(cudaMemcpyAsync(hullsHost, hulls, size_t(e.count) * sizeof(CodeblockTruncations),
                                               cudaMemcpyDeviceToHost, stream));
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
        for (int i = 0; i < e.count; ++i) {
            if (staged[i].truncations != hulls + i) {
                Message("Internal error");
                return false;
            }
            staged[i].truncations = hullsHost + i;
        }
        PCRD_Optimize(staged, e.count, codeblocksPerTile_, params_->codeblockWidth, params_->codeblockHeight,
                      e.components, tile.targetSize, params_->info, e.maxSlope);
        for (int i = 0; i < e.count; ++i) staged[i].truncations = hulls + i;
        j2kdevice::RequireCopy(cudaMemcpyAsync(records, staged, recordBytes, cudaMemcpyHostToDevice, stream));
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    }
    if (!gather) return true;
    if (e.count > 0) {
        j2kdevice::RequireCopy(cudaMemcpyAsync(staged, records, recordBytes, cudaMemcpyDeviceToHost, stream));
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    }
    for (int i = 0; i < e.count; ++i)
        if (staged[i].overflow) {
            Message("ERROR: Encoded data may be lost");
            return false;
        }
    int64_t length = 0;
    if (!GatherOnDevice(e, records, codeblockOffset, dataOffset, &length)) return false;
    tile.codeblockOffset = int(*codeblockOffset);
    tile.codeblockCount = e.count;
    tile.dataOffset = *dataOffset;
    *codeblockOffset += e.count;
    *dataOffset += length;
    if (copied != nullptr) *copied += uint64_t(length) + sizeof(Codeblock) * uint64_t(e.count);
    return true;
}

bool Encoder_J2K::GatherOnDevice(Tier1Entry& e, Codeblock* records, const int64_t* codeblockOffset,
                                 const int64_t* dataOffset, int64_t* gathered) {
    SlotMemory& m = *e.memory;
    uint8_t* output = memory_->Ptr<uint8_t>(m.outputDevice) + size_t(e.k) * m.outputTileSize;
    Codeblock* hostRecords = memory_->Ptr<Codeblock>(m.recordsHost) + *codeblockOffset;
    uint8_t* hostOutput = memory_->Ptr<uint8_t>(m.outputHost) + *dataOffset;
    // The slot's device length table holds the counters (tiles are gathered one at a time).
    uint64_t needed = 0;
    const int64_t length =
        Gather(records, e.count, output, m.outputTileSize, memory_->Ptr<unsigned long long>(m.tables[1]), &needed);
    if (length < 0) {
        j2kTrace.Write("ERROR: Gathering buffer overflow, MB", double(needed) / 1048576.0);
        Message("ERROR: Encoded data may be lost");
        return false;
    }
    if (*codeblockOffset + e.count > m.KT || uint64_t(*dataOffset + length) > m.outputHostBytes) {
        Message("ERROR: Encoded data may be lost");
        return false;
    }
    // On this thread's stream (the tile's work is done): a copy on the legacy stream would
    // also wait for the work every other encoder in the process has under way.
    if (e.count > 0)
        j2kdevice::RequireCopy(cudaMemcpyAsync(hostRecords, records, size_t(e.count) * sizeof(Codeblock),
                                               cudaMemcpyDeviceToHost, cudaStreamPerThread));
    if (length > 0)
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(hostOutput, output, size_t(length), cudaMemcpyDeviceToHost, cudaStreamPerThread));
    if (e.count > 0 || length > 0) j2kdevice::RequireSync(cudaStreamSynchronize(cudaStreamPerThread));
    *gathered = length;
    return true;
}

bool Encoder_J2K::FinishTileWork(Tier1Entry& e, Tile& tile, bool rateAllocation, int64_t* codeblockOffset,
                                 int64_t* dataOffset, uint64_t* copied, bool truncate, bool gather) {
    SlotMemory& m = *e.memory;
    Codeblock* records = memory_->Ptr<Codeblock>(m.recordsDevice) + size_t(e.k) * size_t(m.K);
    if (truncate && rateAllocation && tile.targetSize > 0)
        PCRD_Optimize(records, e.count, codeblocksPerTile_, params_->codeblockWidth, params_->codeblockHeight,
                      e.components, tile.targetSize, params_->info, e.maxSlope);
    if (!gather) return true;
    for (int i = 0; i < e.count; ++i)
        if (records[i].overflow) {
            Message("ERROR: Encoded data may be lost");
            return false;
        }
    Codeblock* hostRecords = memory_->Ptr<Codeblock>(m.recordsHost) + *codeblockOffset;
    uint8_t* hostOutput = memory_->Ptr<uint8_t>(m.outputHost) + *dataOffset;
    int64_t length = 0;
    if (cudacpu::kHostPasses) {
        // The device's memory is the host's: the kept bytes go straight to the host stretch, each
        // block at the sum of the ones before it (the same stretch on any worker count), copied
        // by all workers.
        const int64_t total = GatherPlan(records, e.count);
        if (total < 0 || uint64_t(total) > m.outputTileSize) {
            j2kTrace.Write("ERROR: Gathering buffer overflow, MB", double(total < 0 ? 0 : total) / 1048576.0);
            Message("ERROR: Encoded data may be lost");
            return false;
        }
        if (*codeblockOffset + e.count > m.KT || uint64_t(*dataOffset + total) > m.outputHostBytes) {
            Message("ERROR: Encoded data may be lost");
            return false;
        }
        GatherToHost(records, e.count, hostOutput, total);
        length = total;
        if (e.count > 0) {
            j2kdevice::RequireCopy(cudaMemcpyAsync(hostRecords, records, size_t(e.count) * sizeof(Codeblock),
                                                   cudaMemcpyDeviceToHost, cudaStreamPerThread));
            j2kdevice::RequireSync(cudaStreamSynchronize(cudaStreamPerThread));
        }
    } else if (!GatherOnDevice(e, records, codeblockOffset, dataOffset, &length)) {
        return false;
    }
    tile.codeblockOffset = int(*codeblockOffset);
    tile.codeblockCount = e.count;
    tile.dataOffset = *dataOffset;
    *codeblockOffset += e.count;
    *dataOffset += length;
    if (copied != nullptr) *copied += uint64_t(length) + sizeof(Codeblock) * uint64_t(e.count);
    return true;
}

void Encoder_J2K::RequireSourceFormat() const {
    try {
        ::RequireSourceFormat(source_, sourceFormat_, j2kTrace);
    } catch (...) {
        j2kTrace.FlushStream();
        throw;
    }
}

void Encoder_J2K::Transform(const lumoEncoderJ2kDynamicParameters_t* dyn, uint32_t width, uint32_t height,
                            lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report) {
    // Nothing of the picture, the output or the report is touched for a source that has changed
    // format.
    RequireSourceFormat();
    if (!initialized_) {
        Message("Library init failed");
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (dyn == nullptr || output == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (output->byteStream == nullptr && output->bufferSize > 0) LUMO_THROW(LUMO_INVALID_VALUE);
    // A picture works in slot 0, where a picture added to the batch may wait to be coded (the
    // first one always does): it waits until TransformBatch has coded them. Pictures coded and
    // waiting only for their hand-outs keep their codestreams in their own slots (slot 0's, the
    // lowest, is always handed out first, by the call that coded it).
    if (const uint32_t uncoded = UncodedImagesCount()) {
        Message(("Error: " + std::to_string(uncoded) +
                 " images added to the batch wait to be coded: a single image is encoded once TransformBatch "
                 "has coded them.")
                    .c_str());
        LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    }
    if (dyn->targetStreamSize < 0 || !(dyn->qualityCoefficient > 0.0f) || dyn->qualityCoefficient > maxQuality_)
        LUMO_THROW(LUMO_INVALID_VALUE);
    if (width == 0 || height == 0 || width > maxWidth_ || height > maxHeight_) LUMO_THROW(LUMO_INVALID_SIZE);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (report != nullptr) *report = lumoEncoderJ2kReport_t{};
    // A failure finishes what the call queued before it goes on to the caller.
    const SettleOnFailure settle{*this};
    EncoderImageBuffersSet& slot = *slots_[0];
    // However the picture ends, slot 0 is free again: a failure leaves no picture behind that the
    // batch calls would take for one of theirs.
    struct SlotReturn {
        EncoderImageBuffersSet& slot;
        ~SlotReturn() { slot.state = EncoderSlotState::Free; }
    } slotReturn{slot};
    cudaStream_t stream = streams_[0];
    slot.streamIndex = 0;
    // The caller's earlier work on the source surface comes first.
    j2kdevice::RequireEvent(cudaEventRecord(event_, cudaStreamPerThread));
    j2kdevice::RequireEvent(cudaStreamWaitEvent(stream, event_, 0));
    slot.state = EncoderSlotState::Preprocessing;
    const bool lossless = params_->lossless;
    const bool rateAllocation = dyn->targetStreamSize != 0 && !lossless;
    // With `info` every stage waits for its work and adds its time to the report.
    const bool info = params_->info;
    auto stageMark = start;
    auto stageEnd = [&](double* into) {
        if (!info) return;
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
        const auto now = Clock::now();
        if (into != nullptr) *into += std::chrono::duration<double>(now - stageMark).count();
        stageMark = now;
    };
    Picture& p = slot.picture;
    p.width = int(width);
    p.height = int(height);
    p.data = static_cast<uint8_t*>(source_->GetChannelR());
    p.planeOffset = source_->GetOffsetToChannelG();
    FormatTiles(&p, internalFormat_, int(std::min<int64_t>(dyn->targetStreamSize, INT32_MAX)));

    // Levels every tile can take (a 1-sample side stops the count).
    auto levelCount = [](int w, int x) {
        int n = 1;
        while (w > 1) {
            w = w / 2 + ((w & 1) && (x & 1) ? 1 : 0);
            x = x == 1 ? 0 : x / 2 + (x % 2);
            ++n;
        }
        return n;
    };
    int levels = params_->dwtLevels;
    for (int t = 0; t < p.tileCount; ++t) {
        const Tile& tile = p.tiles[t];
        levels = std::min(levels, std::max(levelCount(std::min(int(slot.tileWidth), p.width), tile.x0),
                                           levelCount(std::min(int(slot.tileHeight), p.height), tile.y0)));
    }
    levels = std::max(levels, 0);
    slot.levels = levels;
    const float quality =
        lossless ? dyn->qualityCoefficient : CapQuality(dyn->qualityCoefficient, levels, int(codedBitDepth_));

    PreprocessSetup setup;
    // The surface says how its memory is laid out (the SDK's import holds BGR8 as RGB8).
    setup.format =
        GetNumberOfChannelsFromSurface(source_->surfaceFmt) == uint32_t(p.componentCount) &&
                GetBytesPerChannelFromSurface(source_->surfaceFmt) == GetBytesPerChannelFromSurface(internalFormat_)
            ? source_->surfaceFmt
            : internalFormat_;
    setup.reversible = lossless;
    setup.alreadySubsampled = params_->yuvSubsampledFormat;
    setup.transform = SelectColourTransform(&p, lossless, params_->noMCT, params_->yuvSubsampledFormat);
    setup.codedBitDepth = int(codedBitDepth_);
    const int comps = p.componentCount;
    const int cw = params_->codeblockWidth, ch = params_->codeblockHeight;
    int maxExcess = 0;
    Tier2Input in;
    in.picture = &p;
    in.levels = levels;
    in.lossless = lossless;
    in.quality = quality;
    in.codedBitDepth = int(codedBitDepth_);
    in.mct = setup.transform == ColourTransform::Reversible || setup.transform == ColourTransform::Irreversible;
    in.log2CodeblockWidth = slot.log2CodeblockWidth;
    in.log2CodeblockHeight = slot.log2CodeblockHeight;
    in.header = dyn->headerParameters;
    uint32_t maxLength = 0;
    uint32_t codeblocks = 0;
    SlotMemory& mem = memory_->Slot(0);
    int* region = memory_->Ptr<int>(mem.components);
    const size_t E = size_t(mem.bufferElements);
    // Tiles go in groups of as many as the memory holds; every group uses the same region.
    const int group = std::max(1, std::min({mem.tilesHeld, p.tileCount, 256}));
    if (!mem.cleared) {
        j2kdevice::RequireCopy(cudaMemsetAsync(region, 0, mem.components.count * 4, stream));
        mem.cleared = true;
    }
    int64_t codeblockOffset = 0, dataOffset = 0;
    std::vector<Tier1Entry>& entries = entries_;
    // The tiles only borrow the kept trees: however the picture ends, they give them back, so
    // that nothing else (batches, the tile grid) frees them.
    struct TreeLoan {
        Picture& p;
        int comps;
        ~TreeLoan() {
            for (int t = 0; t < p.tileCount; ++t)
                for (int c = 0; c < comps; ++c) p.tiles[t].subbands[c] = nullptr;
        }
    } loan{p, comps};
    // A tree another road left behind (a batch picture not yet released) is freed first.
    for (int t = 0; t < p.tileCount; ++t)
        for (int c = 0; c < comps; ++c) {
            Subband*& s = p.tiles[t].subbands[c];
            const size_t i = size_t(t) * size_t(comps) + size_t(c);
            if (s != nullptr && (i >= keptTrees_.size() || s != keptTrees_[i].tree)) FreeSubbandsRecursive(s);
            s = nullptr;
        }
    auto fail = [&](const char* line) {
        if (line != nullptr) Message(line);
        Message("Encoding is aborted due to error");
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    };
    for (int g0 = 0; g0 < p.tileCount; g0 += group) {
        const int n = std::min(group, p.tileCount - g0);
        if (g0 > 0)
            j2kdevice::RequireCopy(cudaMemsetAsync(region, 0, size_t(group) * E * size_t(comps + 1) * 4, stream));
        entries.clear();
        for (int k = 0; k < n; ++k) {
            Tile& tile = p.tiles[g0 + k];
            int* buffers[5];
            for (int c = 0; c <= comps; ++c) buffers[c] = region + (size_t(c) * size_t(group) + size_t(k)) * E;
            if (PreprocessTransformTileFused(&p, &tile, buffers, setup, levels, stream)) {
                // One pass formed the first level's rows from the source: its time is the wavelet's.
                slot.state = EncoderSlotState::Preprocessed;
                for (int c = 0; c < comps; ++c)
                    tile.subbands[c] = TileTree(size_t(g0 + k) * size_t(comps) + size_t(c), c, tile, lossless, quality,
                                                levels, buffers[c]);
            } else {
                PreprocessTileFused(&p, &tile, buffers, setup, stream);
                slot.state = EncoderSlotState::Preprocessed;
                stageEnd(report != nullptr ? &report->preprocessingTime : nullptr);
                for (int c = 0; c < comps; ++c) {
                    const int w = tile.componentWidth[c], h = tile.componentHeight[c];
                    const int x0 = tile.componentX0[c], y0 = tile.componentY0[c];
                    int* scratch = buffers[comps];
                    ForwardTransformComponent(buffers[c], scratch, w, h, x0, y0, levels, lossless, stream);
                    tile.subbands[c] = TileTree(size_t(g0 + k) * size_t(comps) + size_t(c), c, tile, lossless, quality,
                                                levels, scratch);
                    std::swap(buffers[c], buffers[comps]);
                }
            }
            slot.state = EncoderSlotState::Transformed;
            stageEnd(report != nullptr ? &report->dwtTime : nullptr);
            Tier1Entry e;
            e.memory = &mem;
            e.picture = &p;
            e.tile = &tile;
            e.levels = levels;
            e.components = comps;
            e.k = k;
            entries.push_back(e);
        }
        j2kdevice::RequireSync(cudaStreamSynchronize(stream));
        // One Tier-1 pass over every code-block of the group.
        for (Tier1Entry& e : entries)
            if (!DivideTile(e, lossless, cw, ch)) fail("ERROR: Encoded data may be lost");
        EncodeEntries(entries, rateAllocation);
        for (const Tier1Entry& e : entries) codeblocks += uint32_t(e.count);
        stageEnd(report != nullptr ? &report->tier1Time : nullptr);
        if (const cudaError_t tier1Error = cudaGetLastError(); tier1Error != cudaSuccess) {
            std::fprintf(stderr, "Tier-1 cuda error = %d\n\t%s\n\t%s\n", int(tier1Error), cudaGetErrorName(tier1Error),
                         cudaGetErrorString(tier1Error));
            fail(nullptr);
        }
        slot.state = EncoderSlotState::Tier1;
        if (rateAllocation) {
            for (int k = 0; k < n; ++k)
                if (!FinishTile(entries[size_t(k)], p.tiles[g0 + k], true, nullptr, nullptr, nullptr, true, false))
                    fail(nullptr);
            stageEnd(report != nullptr ? &report->pcrdTime : nullptr);
        }
        uint64_t copied = 0;
        for (int k = 0; k < n; ++k) {
            Tile& tile = p.tiles[g0 + k];
            if (!FinishTile(entries[size_t(k)], tile, rateAllocation, &codeblockOffset, &dataOffset, &copied, false,
                            true))
                fail(nullptr);
            // Magnitude bit-planes beyond what the exponents allow with 2 guard bits.
            const Codeblock* records = memory_->Ptr<Codeblock>(mem.recordsHost) + tile.codeblockOffset;
            size_t i = 0;
            for (int c = 0; c < comps; ++c)
                for (int r = 0; r <= levels; ++r)
                    for (int b = (r == 0 ? 0 : 1); b <= (r == 0 ? 0 : 3); ++b) {
                        const Subband* s = tile.subbands[c];
                        for (int q = 0; q < levels - r && s->type == SUBBAND_NODE; ++q) s = s->children[0];
                        if (r > 0) s = s->children[b];
                        const int mb = BandMagnitudeBits(in, s->type, r == 0 ? levels : levels - r + 1);
                        for (int j = 0; j < s->codeblock_count; ++j, ++i) {
                            maxExcess = std::max(maxExcess, records[i].bitplanes - mb);
                            maxLength = std::max(maxLength, uint32_t(records[i].length));
                        }
                    }
        }
        stageEnd(report != nullptr ? &report->gatherTime : nullptr);
        if (report != nullptr && info) report->copiedBytes += copied;
        slot.state = EncoderSlotState::Coded;
    }
    in.guardBits = 2 + std::min(5, maxExcess);
    if (maxExcess > 5) fail(nullptr);
    // Tier-2: the main header and TLM in buffer 0, one buffer per tile-part, EOC last.
    const size_t count = size_t(p.tileCount) + 2;
    if (buffers_.size() < count) buffers_.resize(count);
    for (auto& b : buffers_) b.Clear();
    std::vector<uint32_t>& psot = psot_;
    psot.assign(size_t(p.tileCount), 0);
    const Codeblock* hostRecords = memory_->Ptr<Codeblock>(mem.recordsHost);
    const uint8_t* hostOutput = memory_->Ptr<uint8_t>(mem.outputHost);
    // Tile-parts are independent: one worker each.
    {
        uint32_t* lengths = psot.data();
        ByteBuffer* parts = buffers_.data() + 1;
        const Tier2Input* input = &in;
        const Tile* tiles = p.tiles;
        auto encode = [=](size_t b, size_t e) {
            for (size_t t = b; t < e; ++t)
                lengths[t] = EncodeTile(parts[t], *input, int(t), hostRecords + tiles[t].codeblockOffset,
                                        hostOutput + tiles[t].dataOffset);
        };
        // A single tile-part is formed on this thread, so that its own copies can still spread
        // (work inside a launch runs on the worker that took it).
        if (p.tileCount > 1)
            cudacpu::parallelFor(0, size_t(p.tileCount), 1, encode);
        else
            encode(0, size_t(p.tileCount));
    }
    EncodeMainHeader(buffers_[0], in);
    EncodeTLM(buffers_[0], psot);
    buffers_[count - 1].Short(0xFFD9);
    slot.state = EncoderSlotState::Writing;
    const auto tier2End = Clock::now();
    std::vector<const ByteBuffer*>& list = bufferList_;
    list.clear();
    for (size_t i = 0; i < count; ++i) list.push_back(&buffers_[i]);
    WriteOutput(list, dyn->writeHeader, p.width, p.height, comps, int(codedBitDepth_), slot.subsampled, output);
    slot.state = EncoderSlotState::Written;
    if (report != nullptr) {
        report->tier2Time = std::chrono::duration<double>(tier2End - (info ? stageMark : start)).count();
        report->writeTime = std::chrono::duration<double>(Clock::now() - tier2End).count();
        report->totalTime = std::chrono::duration<double>(Clock::now() - start).count();
        if (!rateAllocation) report->pcrdTime = -1.0;
        report->codeblockCount = codeblocks;
        report->maxCodeblockLength = maxLength;
        report->streamSize = output->streamSize;
    }
    slot.state = EncoderSlotState::Free;
}

uint32_t Encoder_J2K::FreeSlotsInBatch() const {
    uint32_t n = 0;
    for (const auto& s : slots_) n += s->state == EncoderSlotState::Free ? 1 : 0;
    return n;
}

uint32_t Encoder_J2K::UnprocessedImagesCount() const { return uint32_t(slots_.size()) - FreeSlotsInBatch(); }

uint32_t Encoder_J2K::UncodedImagesCount() const {
    uint32_t n = 0;
    for (const auto& s : slots_) n += s->state != EncoderSlotState::Free && s->state < EncoderSlotState::Coded ? 1 : 0;
    return n;
}

void Encoder_J2K::GetAllocatedGpuMemorySize(size_t* size) const {
    if (size != nullptr) *size = memory_ ? size_t(memory_->GetAllocatedGpuMemorySize()) : 0;
}
