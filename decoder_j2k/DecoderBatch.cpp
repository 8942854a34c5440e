// DecoderBatch.cpp - batches of small single-tile images: headers into slots, Tier-2 of every
// slot, one Tier-1 launch over the code-blocks of all of them, the inverse transforms per slot
// and the hand-out of one image per call into the engine's surface, in slot order
#include <algorithm>
#include <cstring>
#include <string>

#include "DecoderBatch.h"
#include "Decoder_J2K.h"
#include "J2kExceptions.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"

namespace j2k {

namespace {
void CleanReport(lumoDecoderJ2kReport_t* report) {
    std::memset(report, 0, offsetof(lumoDecoderJ2kReport_t, mct) + sizeof(report->mct));
}
// A failed synchronisation fails the batch's call (the CUDA error lines, then
// LUMO_EXECUTION_FAILURE): the slots' samples are not what their images hold.
void CheckLine(J2KDecoderTrace& trace, cudaError_t e, int line) {
    if (e == cudaSuccess) return;
    trace.Write("Internal CUDA error", e);
    trace.WriteMessage("\tfile: DecoderBatch");
    trace.Write("\tline", line);
    trace.FlushStream();
    lumoException::ThrowCuda(LUMO_EXECUTION_FAILURE, __FILE__, line, e, "DecoderBatch");
}
}  // namespace

unsigned Decoder_J2K::FreeSlots() const {
    unsigned n = 0;
    for (const auto& s : slots_) n += s->state == DecoderSlotState::Free ? 1 : 0;
    return n;
}

unsigned Decoder_J2K::OccupiedSlots() const { return unsigned(slots_.size()) - FreeSlots(); }

void Decoder_J2K::SwapImage(DecoderBatchSlot& s) {
    std::swap(dyn_, s.dyn);
    std::swap(input_, s.input);
    std::swap(reader_, s.reader);
    std::swap(jp2_, s.jp2);
    std::swap(header_, s.header);
    std::swap(image_, s.image);
    std::swap(codestream_, s.codestream);
    std::swap(tiles_, s.tiles);
    std::swap(palette_, s.palette);
    std::swap(parsed_, s.parsed);
    std::swap(windowX0_, s.windowX0);
    std::swap(windowY0_, s.windowY0);
    std::swap(windowW_, s.windowW);
    std::swap(windowH_, s.windowH);
    std::swap(outputWidth_, s.outputWidth);
    std::swap(outputHeight_, s.outputHeight);
}

void Decoder_J2K::EndBatch(size_t slots) {
    const unsigned open = OccupiedSlots();
    if (open > 0)
        trace_.WriteMessage(("Warning: Reconfigure ends the open batch: " + std::to_string(open) +
                             " images added or waiting to be handed out are dropped.")
                                .c_str());
    endedBatch_ = open;
    slots_.resize(slots);
    for (auto& slot : slots_) slot.reset(new DecoderBatchSlot());
    streamCursor_ = 0;
    batchSaved_ = false;
}

void Decoder_J2K::RefuseEndedBatch() {
    // The images a Reconfigure dropped are not handed out: said once, by the batch's next call.
    trace_.WriteMessage(
        ("Error: a Reconfigure ended the batch: " + std::to_string(endedBatch_) + " images were not handed out.")
            .c_str());
    trace_.FlushStream();
    endedBatch_ = 0;
    LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
}

int32_t* Decoder_J2K::SlotPlanes(size_t slot) const {
    return planes_.GetBase() + plan_.planeSamples * (uint64_t(slot) * slotPlanes_);
}

void Decoder_J2K::AddImageToBatch(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size) {
    if (!initialised_) {
        trace_.WriteMessage("Library init failed");
        trace_.FlushStream();
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (stream == nullptr && size != 0) LUMO_THROW(LUMO_INVALID_VALUE);
    size_t index = 0;
    while (index < slots_.size() && slots_[index]->state != DecoderSlotState::Free) ++index;
    if (index == slots_.size()) LUMO_THROW(LUMO_INVALID_VALUE);
    endedBatch_ = 0;
    const bool first = OccupiedSlots() == 0;
    // Every image of a batch goes into the one surface, in the first image's format.
    if (!first && dyn != nullptr && dyn->useActualSurfaceFormat &&
        GetInternalSurfaceFromUser(dyn->surfaceFmt) != batchFormat_)
        LUMO_THROW(LUMO_INVALID_VALUE);
    WorkGuard work(*this);
    DecoderBatchSlot& slot = *slots_[index];
    slot.state = DecoderSlotState::HeadersRead;
    if (first) {
        hostTimerStart(batchTimer_);
        // The batch's first image plans its surface; a refused batch leaves the plan from before it.
        batchPlan_ = SavePlan();
        batchSaved_ = true;
    }
    SwapImage(slot);
    try {
        ParseImage(dyn, stream, size);
        if (first) {
            lumoDecoderJ2kReport_t scratch{};
            EnsureSurface(parsed_.format, &scratch);
            batchFormat_ = parsed_.format;
        } else if (unsigned(outputWidth_) > maxWidth_ || unsigned(outputHeight_) > maxHeight_) {
            trace_.WriteMessage(
                "Error: more memory is needed to decode this image, but memory reallocation is only allowed "
                "for the first image in batch.");
            LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
        }
    } catch (...) {
        work.Settle();
        // The slot is given back: a refused image never blocks the batch.
        ReleaseImage();
        SwapImage(slot);
        slot.state = DecoderSlotState::Free;
        if (first) {
            RestorePlan(batchPlan_);
            batchSaved_ = false;
        }
        throw;
    }
    SwapImage(slot);
    slot.streamIndex = streamCursor_;
    streamCursor_ = (streamCursor_ + 1) % 20;
    slot.codeblockCount = -1;
    work.Disarm();
}

void Decoder_J2K::TransformBatch(lumoDecoderJ2kReport_t* report) {
    if (!initialised_) {
        trace_.WriteMessage("Library init failed");
        trace_.FlushStream();
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (report == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (OccupiedSlots() == 0) {
        if (endedBatch_ > 0) RefuseEndedBatch();
        return;
    }
    CleanReport(report);
    const bool verbose = params_.verbose;
    hostTimerStart(stageTimer_, verbose);
    std::vector<size_t> batch;
    bool waiting = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->state == DecoderSlotState::HeadersRead) batch.push_back(i);
        if (slots_[i]->state != DecoderSlotState::Free && slots_[i]->state != DecoderSlotState::HeadersRead)
            waiting = true;
    }
    if (batch.empty()) return;
    WorkGuard work(*this);
    // A batch that cannot be decoded gives its slots back, so that the next batch can start (its
    // queued work settled first: none of it runs over what the next call lays out).
    auto dropBatch = [&] {
        work.Settle();
        unsigned dropped = 0;
        for (size_t i : batch) {
            DecoderBatchSlot& s = *slots_[i];
            if (s.state == DecoderSlotState::Free) continue;
            SwapImage(s);
            ReleaseImage();
            SwapImage(s);
            s.state = DecoderSlotState::Free;
            ++dropped;
        }
        if (dropped > 0)
            trace_.WriteMessage(
                ("Error: the batch failed: " + std::to_string(dropped) + " images were dropped.").c_str());
    };
    // What the batch may grow, to go back to when it is refused: the plan from before its first
    // image where that image planned the surface, else (images of an earlier batch still wait)
    // the plan as it stands now.
    const SavedPlan saved = batchSaved_ ? batchPlan_ : SavePlan();
    try {
        // One code-block size and one wavelet path per batch, one tile per image.
        bool reversible = true;
        std::vector<int> codeblockSize;
        for (size_t n = 0; n < batch.size(); ++n) {
            const DecoderBatchSlot& s = *slots_[batch[n]];
            const Image& im = *s.image;
            const bool rev = s.parsed.reversible;
            if (n == 0) {
                reversible = rev;
                codeblockSize = im.codeblockSize;
            } else if (rev != reversible || im.codeblockSize != codeblockSize) {
                trace_.WriteMessage(
                    "Error: Images with different parameters (reversible/irreversible compression, codeblock "
                    "width and height) cannot be processed in one batch for now.\n");
                LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
            }
            if (im.tilesX > 1 || im.tilesY > 1) {
                trace_.WriteMessage("Error: Tiled images are not supported in the batch mode yet.\n");
                LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
            }
        }
        // Tier-2 of every image: sizes first, so that the plan is grown once before any record.
        Plan need;
        uint64_t planesPerSlot = slotPlanes_, bytes = 0, blocks = 0, samples = 0, segments = 0;
        // Each image's code-block bytes stay inside its own share of the host room.
        std::vector<uint64_t> shares;
        shares.reserve(batch.size());
        TileSize largest;
        for (size_t i : batch) {
            DecoderBatchSlot& s = *slots_[i];
            SwapImage(s);
            try {
                const TileSize size = ReadTile(0, parsed_.channels, false);
                planesPerSlot = std::max<uint64_t>(planesPerSlot, uint64_t(size.planes));
                samples = std::max(samples, size.samples);
                shares.push_back(size.bytes);
                bytes += size.bytes;
                blocks += size.blocks;
                segments += size.segments;
                largest.largestBytes = std::max(largest.largestBytes, size.largestBytes);
                largest.largestSegments = std::max(largest.largestSegments, size.largestSegments);
                largest.largestWords = std::max(largest.largestWords, size.largestWords);
            } catch (...) {
                SwapImage(s);
                throw;
            }
            SwapImage(s);
        }
        // The batch's own planes: each slot's and the two spares, of its largest image's area.
        need.planeSamples = std::max<uint64_t>((samples + 255) / 256 * 256, 256);
        need.planes = planesPerSlot * slots_.size() + 2;
        // The records, bytes and segment lengths are gathered in host memory, which grows alone;
        // the staged form copies them into the device plan launch by launch, whose parts take the
        // largest code-block of any image of the batch before any work of the batch is launched.
        const bool hostPasses = HostPasses();
        if (!hostPasses) {
            const Plan tier1 = Tier1Need(largest);
            need.records = tier1.records;
            need.compressedBytes = tier1.compressedBytes;
            need.segments = tier1.segments;
            need.stateWords = tier1.stateWords;
        }
        Plan work;
        work.compressedBytes = bytes;
        work.records = blocks;
        work.segments = segments;
        if (!plan_.Covers(need) || planesPerSlot != slotPlanes_) {
            // Images still waiting for their hand-out keep their planes where they are.
            if (waiting) {
                trace_.WriteMessage(
                    "Error: more memory is needed to decode this image, but memory reallocation is only "
                    "allowed for the first image in batch.");
                LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
            }
            // No image waits for its hand-out: the surface holds nothing to carry over.
            hostTimerStart(memoryTimer_, verbose);
            Ensure(need, params_.enableMemoryReallocation, false);
            slotPlanes_ = planesPerSlot;
            report->reallocationTime += hostTimerEnd(memoryTimer_, verbose);
        }
        EnsureHostWork(work);
        if (hostCompressed_ == nullptr || hostWork_.compressedBytes < bytes) LUMO_THROW(LUMO_INTERNAL_ERROR);
        hostRecords_.clear();
        hostSegments_.clear();
        hostEmpty_.clear();
        uint64_t offset = 0;
        codeblockCount_ = 0;
        cudaStream_t tier1Stream = streams_[std::max(slots_[batch[0]]->streamIndex, 0)];
        uint64_t shareEnd = 0;  // the end of the current image's share (it starts where the last one's bytes end)
        for (size_t n = 0; n < batch.size(); ++n) {
            const size_t i = batch[n];
            DecoderBatchSlot& s = *slots_[i];
            const size_t before = hostRecords_.size();
            SwapImage(s);
            try {
                cudaStream_t stream = streams_[std::max(s.streamIndex, 0)];
                shareEnd += shares[n];
                // Planes of an image without code-blocks in the window are still cleared.
                if (!parsed_.emptyWindow)
                    GatherTile(0, parsed_.discarded, parsed_.channels, parsed_.fraction, SlotPlanes(i), &offset,
                               shareEnd, stream, nullptr, hostPasses);
                CheckLine(trace_, cudaStreamSynchronize(stream), __LINE__);
            } catch (...) {
                SwapImage(s);
                throw;
            }
            SwapImage(s);
            s.codeblockCount = int32_t(hostRecords_.size() - before);
            s.state = DecoderSlotState::OnDevice;
        }
        if (verbose) {
            report->tier2Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        RunTier1(offset, reversible, report, tier1Stream, hostPasses);
        report->codeblockCount = codeblockCount_;
        for (size_t i : batch) slots_[i]->state = DecoderSlotState::Tier1Done;
        CheckLine(trace_, cudaStreamSynchronize(tier1Stream), __LINE__);
        int32_t* spare = planes_.GetBase() + plan_.planeSamples * (slotPlanes_ * slots_.size());
        int32_t* scratch = spare + plan_.planeSamples;
        for (size_t i : batch) {
            DecoderBatchSlot& s = *slots_[i];
            SwapImage(s);
            try {
                cudaStream_t stream = streams_[std::max(s.streamIndex, 0)];
                if (!parsed_.emptyWindow)
                    InverseTile(0, parsed_.discarded, parsed_.reversible, parsed_.channels, SlotPlanes(i), spare,
                                scratch, stream, nullptr, true);
                CheckLine(trace_, cudaStreamSynchronize(stream), __LINE__);
            } catch (...) {
                SwapImage(s);
                throw;
            }
            SwapImage(s);
            s.state = DecoderSlotState::Decoded;
        }
        if (verbose) {
            report->dwtTime += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
    } catch (...) {
        dropBatch();
        // What the refused batch planned or grew goes with it.
        RestorePlan(saved);
        batchSaved_ = false;
        throw;
    }
    batchSaved_ = false;
    try {
        HandOut(batch[0], report);
    } catch (...) {
        // A batch whose first hand-out fails ends there: a caller that then decodes each picture
        // on its own finds no image of it still waiting.
        dropBatch();
        throw;
    }
    report->totalTime = hostTimerEnd(batchTimer_);
    if (batch.size() == 1 && verbose) report->outputTime += hostTimerEnd(stageTimer_);
    work.Disarm();
}

void Decoder_J2K::HandOut(size_t index, lumoDecoderJ2kReport_t* report) {
    DecoderBatchSlot& s = *slots_[index];
    SwapImage(s);
    try {
        cudaStream_t stream = streams_[std::max(s.streamIndex, 0)];
        // Work the caller queued on the surface (an export of the previous image) comes first.
        CheckLine(trace_, cudaStreamSynchronize(GetDefaultStream()), __LINE__);
        format_ = parsed_.format;
        if (!parsed_.emptyWindow)
            OutputTile(0, parsed_.discarded, parsed_.reversible, parsed_.channels, SlotPlanes(index), stream);
        FillReport(report);
        CheckLine(trace_, cudaStreamSynchronize(stream), __LINE__);
    } catch (...) {
        ReleaseImage();
        SwapImage(s);
        s.state = DecoderSlotState::Free;
        throw;
    }
    // The engine keeps the handed-out image (the report reads it); the slot holds the engine's
    // previous objects until it is reused.
    s.state = DecoderSlotState::Free;
    ++completedImages_;
}

void Decoder_J2K::GetNextDecodedImage(lumoDecoderJ2kReport_t* report, int* imagesLeft) {
    if (report == nullptr || imagesLeft == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (endedBatch_ > 0) {
        *imagesLeft = 0;
        RefuseEndedBatch();
    }
    lumoDecoderJ2kReport_t saved = *report;
    CleanReport(report);
    hostTimerStruct timer;
    hostTimerStart(&timer);
    size_t index = 0;
    while (index < slots_.size() && slots_[index]->state != DecoderSlotState::Decoded) ++index;
    *imagesLeft = 0;
    auto waiting = [&] {
        int n = 0;
        for (const auto& s : slots_) n += s->state == DecoderSlotState::Decoded ? 1 : 0;
        return n;
    };
    if (index < slots_.size()) {
        WorkGuard work(*this);
        try {
            HandOut(index, report);
        } catch (...) {
            // The failed hand-out drops its own image (its slot is free again); the images behind
            // it still wait, and the caller goes on with them.
            work.Settle();
            *imagesLeft = waiting();
            trace_.WriteMessage(("Error: the hand-out failed: its image was dropped, " + std::to_string(*imagesLeft) +
                                 " images still wait.")
                                    .c_str());
            throw;
        }
        work.Disarm();
        *imagesLeft = waiting();
    }
    report->codeblockCount = saved.codeblockCount;
    report->totalTime = saved.totalTime + hostTimerEnd(&timer);
    if (report->outputSize == 0) report->outputSize = saved.outputSize;
    if (params_.verbose) {
        report->reallocationTime = saved.reallocationTime;
        report->tier2Time = saved.tier2Time;
        report->copyTime = saved.copyTime;
        report->tier1Time = saved.tier1Time;
        report->dwtTime = saved.dwtTime;
        report->transferredBytes = saved.transferredBytes;
        report->outputTime = saved.outputTime + hostTimerEnd(&timer);
    }
}

}  // namespace j2k
