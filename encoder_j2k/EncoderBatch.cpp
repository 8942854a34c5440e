// EncoderBatch.cpp - batches of single-tile pictures: each picture preprocessed into its slot's
// own tile buffers when it is added, one wavelet pass per slot and one Tier-1 launch over the
// code-blocks of up to 256 pictures, then the codestreams written one per call in slot order
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <cuda_kernel.h>

#include "DeviceCalls.h"
#include "EncoderTrace.h"
#include "Encoder_J2K.h"
#include "ForwardDWT.h"
#include "Preprocess.h"
#include "Quantization.h"
#include "RateAllocation.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

// What a batch slot keeps between its steps.
struct EncoderBatchWork {
    struct Slot {
        Tier2Input in;
        PreprocessSetup setup;
        std::vector<ByteBuffer> buffers;
        int maxExcess = 0;
        uint32_t maxLength = 0;
    };
    std::vector<Slot> slots;
    // The slots TransformBatch is coding (kept for its calls, so that they allocate nothing).
    std::vector<size_t> coding;
    std::chrono::steady_clock::time_point start;
    bool started = false;
};

namespace {

constexpr size_t kTier1Pictures = 256;

void Message(const char* text) {
    j2kTrace.WriteMessage(text);
    j2kTrace.FlushStream();
}

int LevelCount(int w, int x) {
    int n = 1;
    while (w > 1) {
        w = w / 2 + ((w & 1) && (x & 1) ? 1 : 0);
        x = x == 1 ? 0 : x / 2 + (x % 2);
        ++n;
    }
    return n;
}

// The bands of a tile-component in packet order: resolutions, then HL, LH, HH.
template <typename F>
void ForEachBand(const Tile& tile, int comps, int levels, F f) {
    for (int c = 0; c < comps; ++c)
        for (int r = 0; r <= levels; ++r)
            for (int b = (r == 0 ? 0 : 1); b <= (r == 0 ? 0 : 3); ++b) {
                const Subband* s = tile.subbands[c];
                for (int i = 0; i < levels - r && s->type == SUBBAND_NODE; ++i) s = s->children[0];
                if (r > 0) s = s->children[b];
                f(s, r, c);
            }
}

}  // namespace

void Encoder_J2K::AddImageToBatch(const lumoEncoderJ2kDynamicParameters_t* dyn, uint32_t width, uint32_t height) {
    // A source that has changed format takes no slot and is not read.
    RequireSourceFormat();
    if (!initialized_) {
        Message("Library init failed");
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (dyn == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (dyn->targetStreamSize < 0 || !(dyn->qualityCoefficient > 0.0f) || dyn->qualityCoefficient > maxQuality_)
        LUMO_THROW(LUMO_INVALID_VALUE);
    if (width == 0 || height == 0 || width > maxWidth_ || height > maxHeight_) LUMO_THROW(LUMO_INVALID_SIZE);
    // A batch picture is one tile.
    if ((params_->tileWidth > 0 && uint32_t(params_->tileWidth) < width) ||
        (params_->tileHeight > 0 && uint32_t(params_->tileHeight) < height))
        LUMO_THROW(LUMO_INVALID_VALUE);
    size_t index = 0;
    while (index < slots_.size() && slots_[index]->state != EncoderSlotState::Free) ++index;
    if (index == slots_.size()) LUMO_THROW(LUMO_INVALID_VALUE);
    EncoderBatchWork& work = BatchWork();
    if (!work.started) {
        work.start = std::chrono::steady_clock::now();
        work.started = true;
    }
    EncoderImageBuffersSet& slot = *slots_[index];
    EncoderBatchWork::Slot& ws = work.slots[index];
    slot.state = EncoderSlotState::Preprocessing;
    // A picture that cannot be taken in gives its slot back, once the work queued for it is done.
    SlotHold taking{*this, index};
    const SettleOnFailure settle{*this};
    slot.targetStreamSize = dyn->targetStreamSize;
    slot.headerParameters = dyn->headerParameters;
    slot.writeHeader = dyn->writeHeader;
    slot.streamIndex = nextStream_;
    nextStream_ = (nextStream_ + 1) % int(streams_.size());
    cudaStream_t stream = streams_[size_t(slot.streamIndex)];
    // The caller's earlier work on the source surface comes first.
    j2kdevice::RequireEvent(cudaEventRecord(event_, cudaStreamPerThread));
    j2kdevice::RequireEvent(cudaStreamWaitEvent(stream, event_, 0));

    const bool lossless = params_->lossless;
    Picture& p = slot.picture;
    p.width = int(width);
    p.height = int(height);
    p.data = static_cast<uint8_t*>(source_->GetChannelR());
    p.planeOffset = source_->GetOffsetToChannelG();
    FormatTiles(&p, internalFormat_, int(std::min<int64_t>(dyn->targetStreamSize, INT32_MAX)));
    int levels = params_->dwtLevels;
    const Tile& tile = p.tiles[0];
    levels = std::min(levels, std::max(LevelCount(std::min(int(slot.tileWidth), p.width), tile.x0),
                                       LevelCount(std::min(int(slot.tileHeight), p.height), tile.y0)));
    slot.levels = std::max(levels, 0);
    slot.quality =
        lossless ? dyn->qualityCoefficient : CapQuality(dyn->qualityCoefficient, slot.levels, int(codedBitDepth_));

    PreprocessSetup& setup = ws.setup;
    setup.format =
        GetNumberOfChannelsFromSurface(source_->surfaceFmt) == uint32_t(p.componentCount) &&
                GetBytesPerChannelFromSurface(source_->surfaceFmt) == GetBytesPerChannelFromSurface(internalFormat_)
            ? source_->surfaceFmt
            : internalFormat_;
    setup.reversible = lossless;
    setup.alreadySubsampled = params_->yuvSubsampledFormat;
    setup.transform = SelectColourTransform(&p, lossless, params_->noMCT, params_->yuvSubsampledFormat);
    setup.codedBitDepth = int(codedBitDepth_);

    int* buffers[5];
    SlotBuffers(index, buffers);
    PreprocessTileFused(&p, &p.tiles[0], buffers, setup, stream);
    // The picture is taken in once its preprocessing has run: only then may the caller refill
    // the surface.
    j2kdevice::RequireSync(cudaStreamSynchronize(stream));
    slot.state = EncoderSlotState::Preprocessed;
    taking.kept = true;
}

EncoderBatchWork& Encoder_J2K::BatchWork() {
    if (!batch_) batch_ = std::make_shared<EncoderBatchWork>();
    if (batch_->slots.size() < slots_.size()) batch_->slots.resize(slots_.size());
    return *batch_;
}

void Encoder_J2K::ReleaseSlot(size_t index) {
    EncoderImageBuffersSet& slot = *slots_[index];
    Picture& p = slot.picture;
    if (p.tiles != nullptr && p.tiles[0].subbands != nullptr)
        for (int c = 0; c < p.componentCount; ++c) {
            FreeSubbandsRecursive(p.tiles[0].subbands[c]);
            p.tiles[0].subbands[c] = nullptr;
        }
    slot.state = EncoderSlotState::Free;
}

void Encoder_J2K::SlotBuffers(size_t index, int** buffers) const {
    const int comps = slots_[index]->picture.componentCount;
    const SlotMemory& m = memory_->Slot(index);
    int* base = memory_->Ptr<int>(m.components);
    for (int c = 0; c <= comps && c < 5; ++c) buffers[c] = base + size_t(m.bufferElements) * size_t(c);
}

void Encoder_J2K::TransformBatch(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report) {
    if (!initialized_) {
        Message("Library init failed");
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (UnprocessedImagesCount() == 0) return;
    if (output == nullptr || report == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // A capacity without a buffer: nothing is coded, the pictures stay queued.
    if (output->byteStream == nullptr && output->bufferSize > 0) LUMO_THROW(LUMO_INVALID_VALUE);
    *report = lumoEncoderJ2kReport_t{};
    EncoderBatchWork& work = BatchWork();
    // The pictures this call codes: a failure anywhere ends them, and gives their slots back.
    // Pictures coded by an earlier call and still waiting for their hand-outs stay.
    std::vector<size_t>& batch = work.coding;
    batch.clear();
    const uint32_t held = UnprocessedImagesCount();
    try {
        CodeBatch(work, report);
        WriteFirstFinished(output, report);
    } catch (...) {
        // The work queued for the batch is done before its slots come free.
        SettleStreams();
        for (size_t i : batch)
            if (slots_[i]->state != EncoderSlotState::Free) ReleaseSlot(i);
        ReleaseWritten();
        Message(("Error: TransformBatch failed: the batch ends, " + std::to_string(held - UnprocessedImagesCount()) +
                 " images are dropped.")
                    .c_str());
        throw;
    }
    ReleaseWritten();
    report->totalTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - work.start).count();
}

void Encoder_J2K::CodeBatch(EncoderBatchWork& work, lumoEncoderJ2kReport_t* report) {
    const bool lossless = params_->lossless;
    const int cw = params_->codeblockWidth, ch = params_->codeblockHeight;
    // Rate allocation is on for the whole call when any picture of the lossy batch has a target.
    bool rateAllocation = false;
    for (const auto& slot : slots_)
        if (slot->state == EncoderSlotState::Preprocessed && slot->targetStreamSize != 0 && !lossless)
            rateAllocation = true;
    // Wavelet transform and subband trees of every preprocessed picture on its own stream.
    // The pictures of the call are listed before any device work: a failure ends them all.
    std::vector<size_t>& batch = work.coding;
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->state == EncoderSlotState::Preprocessed) batch.push_back(i);
    for (size_t i : batch) {
        EncoderImageBuffersSet& slot = *slots_[i];
        slot.state = EncoderSlotState::Transformed;
        cudaStream_t stream = streams_[size_t(slot.streamIndex)];
        Picture& p = slot.picture;
        Tile& tile = p.tiles[0];
        const int comps = p.componentCount, levels = slot.levels;
        int* buffers[5];
        SlotBuffers(i, buffers);
        for (int c = 0; c < comps; ++c) {
            const int w = tile.componentWidth[c], h = tile.componentHeight[c];
            const int x0 = tile.componentX0[c], y0 = tile.componentY0[c];
            int* scratch = buffers[comps];
            ForwardTransformComponent(buffers[c], scratch, w, h, x0, y0, levels, lossless, stream);
            FreeSubbandsRecursive(tile.subbands[c]);
            tile.subbands[c] = AllocateSubbandsRecursive(&tile, lossless, slot.quality, 1, levels, w, h, x0, y0, x0, y0,
                                                         scratch, work.slots[i].setup.codedBitDepth);
            SetSubbandCodeblocks(tile.subbands[c], cw, ch);
            std::swap(buffers[c], buffers[comps]);
        }
    }
    // Tier-1: the code-blocks of up to 256 pictures in one pass; each picture keeps its own
    // records, so any batch size works.
    uint32_t codeblocks = 0;
    std::vector<Tier1Entry>& entries = entries_;
    for (size_t from = 0; from < batch.size(); from += kTier1Pictures) {
        const size_t to = std::min(batch.size(), from + kTier1Pictures);
        entries.clear();
        for (size_t n = from; n < to; ++n) {
            const size_t i = batch[n];
            EncoderImageBuffersSet& slot = *slots_[i];
            j2kdevice::RequireSync(cudaStreamSynchronize(streams_[size_t(slot.streamIndex)]));
            slot.state = EncoderSlotState::Tier1;
            Tier1Entry e;
            e.memory = &memory_->Slot(i);
            e.picture = &slot.picture;
            e.tile = &slot.picture.tiles[0];
            e.levels = slot.levels;
            e.components = slot.picture.componentCount;
            e.k = 0;
            if (!DivideTile(e, lossless, cw, ch)) {
                Message("Encoding is aborted due to error");
                LUMO_THROW(LUMO_EXECUTION_FAILURE);
            }
            entries.push_back(e);
            codeblocks += uint32_t(e.count);
        }
        EncodeEntries(entries, rateAllocation);
        if (cudaGetLastError() != cudaSuccess) {
            Message("Encoding is aborted due to error");
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        }
        for (size_t n = from; n < to; ++n) {
            const size_t i = batch[n];
            EncoderImageBuffersSet& slot = *slots_[i];
            EncoderBatchWork::Slot& ws = work.slots[i];
            Tier2Input& in = ws.in;
            in = Tier2Input();
            in.picture = &slot.picture;
            in.levels = slot.levels;
            in.lossless = lossless;
            in.quality = slot.quality;
            // The depth the picture was taken in at: a refused Reconfigure between changes nothing.
            in.codedBitDepth = ws.setup.codedBitDepth;
            in.mct = ws.setup.transform == ColourTransform::Reversible ||
                     ws.setup.transform == ColourTransform::Irreversible;
            in.log2CodeblockWidth = slot.log2CodeblockWidth;
            in.log2CodeblockHeight = slot.log2CodeblockHeight;
            in.header = slot.headerParameters;
            // Truncation towards the picture's target, then its kept bytes in one stretch.
            Tile& tile = slot.picture.tiles[0];
            int64_t codeblockOffset = 0, dataOffset = 0;
            if (!FinishTile(entries[n - from], tile, rateAllocation, &codeblockOffset, &dataOffset, nullptr)) {
                Message("Encoding is aborted due to error");
                LUMO_THROW(LUMO_EXECUTION_FAILURE);
            }
            const Codeblock* records = memory_->Ptr<Codeblock>(memory_->Slot(i).recordsHost);
            ws.maxExcess = 0;
            ws.maxLength = 0;
            size_t k = 0;
            const int levels = slot.levels;
            ForEachBand(slot.picture.tiles[0], slot.picture.componentCount, levels, [&](const Subband* s, int r, int) {
                const int mb = BandMagnitudeBits(in, s->type, r == 0 ? levels : levels - r + 1);
                for (int b = 0; b < s->codeblock_count; ++b, ++k) {
                    ws.maxExcess = std::max(ws.maxExcess, records[k].bitplanes - mb);
                    ws.maxLength = std::max(ws.maxLength, uint32_t(records[k].length));
                }
            });
            in.guardBits = 2 + std::min(5, ws.maxExcess);
            slot.state = EncoderSlotState::Coded;
        }
    }
    report->codeblockCount = codeblocks;
    if (!rateAllocation) report->pcrdTime = -1.0;
}

void Encoder_J2K::GetNextEncodedImage(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report, int* imagesLeft) {
    if (output == nullptr || report == nullptr || imagesLeft == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (output->byteStream == nullptr && output->bufferSize > 0) LUMO_THROW(LUMO_INVALID_VALUE);
    output->streamSize = 0;
    output->truncated = false;
    *imagesLeft = 0;
    if (!batch_) return;
    const auto start = std::chrono::steady_clock::now();
    const double kept = report->totalTime;
    *report = lumoEncoderJ2kReport_t{};
    auto countLeft = [&] {
        for (const auto& s : slots_) *imagesLeft += s->state == EncoderSlotState::Coded ? 1 : 0;
    };
    try {
        WriteFirstFinished(output, report);
    } catch (...) {
        SettleStreams();
        // The pictures behind the one that failed still wait for their hand-outs.
        countLeft();
        ReleaseWritten();
        throw;
    }
    countLeft();
    ReleaseWritten();
    report->totalTime = kept + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Encoder_J2K::WriteFirstFinished(lumoEncoderJ2kOutput_t* output, lumoEncoderJ2kReport_t* report) {
    size_t index = 0;
    while (index < slots_.size() && slots_[index]->state != EncoderSlotState::Coded) ++index;
    if (index == slots_.size()) return;
    EncoderImageBuffersSet& slot = *slots_[index];
    EncoderBatchWork::Slot& ws = BatchWork().slots[index];
    // A picture whose writing fails is not written later either: its slot comes free.
    SlotHold writing{*this, index};
    j2kdevice::RequireSync(cudaStreamSynchronize(streams_[size_t(slot.streamIndex)]));
    slot.state = EncoderSlotState::Tier2;
    const auto start = std::chrono::steady_clock::now();
    Picture& p = slot.picture;
    if (ws.maxExcess > 5) {
        // The codestream could not say how many bit-planes this picture has.
        Message("Encoding is aborted due to error");
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    }
    if (ws.buffers.size() < 3) ws.buffers.resize(3);
    for (auto& b : ws.buffers) b.Clear();
    std::vector<uint32_t> psot(1);
    const SlotMemory& m = memory_->Slot(index);
    psot[0] = EncodeTile(ws.buffers[1], ws.in, 0, memory_->Ptr<Codeblock>(m.recordsHost),
                         memory_->Ptr<uint8_t>(m.outputHost));
    EncodeMainHeader(ws.buffers[0], ws.in);
    EncodeTLM(ws.buffers[0], psot);
    ws.buffers[2].Short(0xFFD9);
    slot.state = EncoderSlotState::Writing;
    const auto tier2End = std::chrono::steady_clock::now();
    std::vector<const ByteBuffer*> list{&ws.buffers[0], &ws.buffers[1], &ws.buffers[2]};
    WriteOutput(list, slot.writeHeader, p.width, p.height, p.componentCount, ws.in.codedBitDepth, slot.subsampled,
                output);
    slot.state = EncoderSlotState::Written;
    writing.kept = true;
    report->tier2Time = std::chrono::duration<double>(tier2End - start).count();
    report->writeTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - tier2End).count();
    report->maxCodeblockLength = ws.maxLength;
    report->streamSize = output->streamSize;
}

void Encoder_J2K::ReleaseWritten() {
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->state == EncoderSlotState::Written) ReleaseSlot(i);
    if (UnprocessedImagesCount() == 0 && batch_) batch_->started = false;
}
