// Decoder_J2K.h - the engine behind one decoder handle: its memory plan (one device
// allocation holding the output surface, the tile's sample planes, the compressed bytes and
// the code-block records), and the road of one image from bytes to pixels
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DecoderMemory.h"
#include "DecoderTrace.h"
#include "Tier1Decoder.h"
#include "core/MemSpace.h"
#include "core/lumoDeviceSurfaceBuffer.h"

namespace j2k {

class Image;
class HeaderDecoder;
struct HeaderJP2;
class BitStreamReader;
class BitStreamTileReader;
class Subband;
struct CodeblockLayers;
struct DecoderBatchSlot;

struct hostTimerStruct {
    double start = 0.0;
};
hostTimerStruct* hostTimerCreate();
void hostTimerStart(hostTimerStruct* t);
double hostTimerEnd(hostTimerStruct* t);
void hostTimerDestroy(hostTimerStruct* t);
inline void hostTimerStart(hostTimerStruct* t, bool enabled) {
    if (enabled) hostTimerStart(t);
}
inline double hostTimerEnd(hostTimerStruct* t, bool enabled) { return enabled ? hostTimerEnd(t) : 0.0; }

// The packed subband layout of one tile-component plane: each band's start in planeOffset.
void ComputeOffsetsDWT(Subband* root, int* offset, int width, int height, int x0, int y0, int levels);

// Keeps single pictures on the staged kernels (the GPU's form) where the CPU would take the fused
// pass; for tests of both.
void DecoderForceStagedPasses(bool force);

struct OutputKernel;
struct Tier1Feed;

class Decoder_J2K {
public:
    Decoder_J2K(lumoDecoderJ2kStaticParameters_t* params, unsigned maxWidth, unsigned maxHeight, unsigned maxBatchSize,
                lumoDeviceSurfaceBuffer_t** dst);
    ~Decoder_J2K();
    Decoder_J2K(const Decoder_J2K&) = delete;
    Decoder_J2K& operator=(const Decoder_J2K&) = delete;

    void Reconfigure(lumoDecoderJ2kStaticParameters_t* params, unsigned maxWidth, unsigned maxHeight,
                     unsigned maxBatchSize, lumoDeviceSurfaceBuffer_t** dst, bool* bufferRecreated);
    void Transform(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size,
                   lumoDecoderJ2kReport_t* report);
    bool IsInitialized() const { return initialised_; }
    // The device bytes the decoder holds: its allocation, which the committed plan fits (at least
    // the reserve). That is the plan's layout
    // (the output surface, 49152 bytes of palette tables per slot, 64 bytes per code-block
    // record of every tile, per slot D = 9 K T + stream size compressed bytes and components + 1
    // sample planes per tile held) plus the decoder's own room: records of 80 bytes (the
    // codeword segment fields and the output address), two spare planes per slot where the
    // held tiles' spares fall short (the inverse transform's scratch), a table of 16 K + 16
    // codeword segment lengths per slot, and compressed room of at least the stream, 16 bytes
    // per code-block of a tile and 64 per slot. A picture's planes are its own tiles' (the region
    // laid out anew in planes of its tile size where it does not hold them), so after a picture
    // each part is no larger than the larger of what it was and what a decoder planned from that
    // picture holds (with reallocation off, the planes laid out anew inside the allocation held,
    // where they fit). A refused picture leaves the plan from before it (in an allocation of that
    // plan's size where the picture replaced the old one; nothing, where it no longer fits, until
    // the next plan is committed: only with reallocation on, since without it no picture replaces
    // the allocation); a request that failed is never reported.
    void GetAllocatedGpuMemorySize(size_t* size) const {
        *size = initialised_ && device_.Base() != nullptr ? size_t(device_.Committed()) : 0;
    }
    // Tiles the plan holds at once and the memory limit that decided it.
    unsigned TilesHeld() const { return tilesHeld_; }
    uint64_t MemoryLimit() const { return limit_; }
    // Batches of single-tile images (DecoderBatch.cpp): headers into a free slot; Tier-2 of every
    // waiting slot, one Tier-1 launch, the inverse transforms and the first hand-out; the others
    // handed out one per call, in slot order.
    void AddImageToBatch(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size);
    void TransformBatch(lumoDecoderJ2kReport_t* report);
    void GetNextDecodedImage(lumoDecoderJ2kReport_t* report, int* imagesLeft);
    unsigned FreeSlots() const;
    unsigned OccupiedSlots() const;

    // What the headers of the current image decided.
    struct ParsedImage {
        lumoSurfaceFormat_t format = LUMO_I8;
        int channels = 0;
        bool reversible = true;
        int discarded = 0;
        double fraction = 1.0;
        bool emptyWindow = false;
    };

private:
    // Settles the engine's streams on a call's exits that throw: the work the call queued there
    // (and on the calling thread's default stream, where the copies go) finishes before the call
    // returns, its errors consumed, so none of it outlives the call or touches memory a later
    // call lays out anew. Armed for the whole call; Settle() where a failure is handled inside it
    // (before the plan is restored), the destructor otherwise; Disarm() at a successful end.
    class WorkGuard {
    public:
        explicit WorkGuard(Decoder_J2K& decoder) : decoder_(decoder) {}
        ~WorkGuard() { Settle(); }
        WorkGuard(const WorkGuard&) = delete;
        WorkGuard& operator=(const WorkGuard&) = delete;
        void Settle() noexcept {
            if (armed_) decoder_.SettleStreams();
            armed_ = false;
        }
        void Disarm() noexcept { armed_ = false; }

    private:
        Decoder_J2K& decoder_;
        bool armed_ = true;
    };
    void SettleStreams() noexcept;
    struct Plan {
        uint64_t surfaceBytes = 0, planeSamples = 0, planes = 0, compressedBytes = 0, records = 0, segments = 0;
        // Working state words of the GPU form of Tier-1 (a code-block's flags while it decodes).
        uint64_t stateWords = 0;
        bool Covers(const Plan& need) const {
            return surfaceBytes >= need.surfaceBytes && planeSamples >= need.planeSamples && planes >= need.planes &&
                   compressedBytes >= need.compressedBytes && records >= need.records && segments >= need.segments &&
                   stateWords >= need.stateWords;
        }
        bool operator==(const Plan& o) const {
            return surfaceBytes == o.surfaceBytes && planeSamples == o.planeSamples && planes == o.planes &&
                   compressedBytes == o.compressedBytes && records == o.records && segments == o.segments &&
                   stateWords == o.stateWords;
        }
        // Each part at the larger of the two. The sample planes are one region: kept as they are
        // where they hold the other's planes, else laid out anew in planes of the other's size,
        // as many as the larger of the two regions holds (never the count of one times the size
        // of the other).
        Plan Joined(const Plan& other) const;
        uint64_t PlaneRegion() const { return planeSamples * planes; }
    };
    // The device parts a GPU turn of Tier-1 needs to take any one code-block of a picture whose
    // stream is `streamLength` bytes long (its bytes, segment lengths and working state), so that
    // no code-block is ever too large for the plan once the picture's work has started.
    static Plan Tier1Need(uint64_t streamLength);
    // The output of the picture being decoded: what a surface of its own holds.
    struct PictureOutput {
        unsigned width = 0, height = 0;
        lumoSurfaceFormat_t format = LUMO_I8;
    };
    // What a picture may change of the decoder, to go back to when the picture is refused: the
    // plan and its allocation, the surface's descriptor, the batch slots' layout and the host room.
    struct SavedPlan {
        Plan plan;
        unsigned maxWidth = 0, maxHeight = 0;
        const void* base = nullptr;
        uint64_t committed = 0;
        // The surface as the caller saw it: format, maxima and current size.
        bool surface = false;
        lumoSurfaceFormat_t format = LUMO_I8;
        unsigned surfaceMaxWidth = 0, surfaceMaxHeight = 0, surfaceWidth = 0, surfaceHeight = 0;
        lumoSurfaceFormat_t engineFormat = LUMO_I8;
        uint64_t slotPlanes = 1;
        Plan hostWork;
    };
    SavedPlan SavePlan() const;
    // Undoes all a refused picture changed. The allocation it left is released and the plan
    // from before it committed again, in the same allocation where the picture made none (the
    // surface's pixels are not kept); host room it grew is given back where a block of the old
    // size can be had first (else it stays: host room never costs the device plan); the
    // surface's format, maxima and current size, the slots' layout and the engine's format are
    // those from before. Where the device plan no longer fits (or there was none) the decoder is
    // left without one, its surface unbound, and the next picture plans anew.
    void RestorePlan(const SavedPlan& saved);
    // Leaves the decoder without device plan and allocation: the next picture plans anew.
    void DropPlan();
    // Brings the pinned host room back to `to`: a block of that size is made before the present
    // one is released, and where it cannot be had the present room stays.
    void RestoreHostWork(const Plan& to);
    // Ends an open batch (its images dropped, said on the trace and by the next
    // GetNextDecodedImage) and makes `slots` empty slots.
    void EndBatch(size_t slots);
    // Refuses the batch's next call after a Reconfigure ended it (LUMO_UNAPPLICABLE_OPERATION, once).
    [[noreturn]] void RefuseEndedBatch();
    // Gives the pinned host room back (hostWork_, what it is to hold, is the caller's to set).
    void ReleaseHostWork();
    // The parts of a plan holding `tilesHeld` tiles of the configured images, at least `floor`.
    Plan PlanFor(unsigned tilesHeld, const Plan& floor) const;
    // Registers and commits a plan at least as large as `need` (the device allocation kept when
    // it holds it; the surface's bytes kept across a new one when `keepSurface`). Throws the
    // allocator's status.
    void CommitPlan(const Plan& need, unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format,
                    bool reallocate, bool keepSurface);
    // A picture's own plan: the configured plan grown by `need`, with a surface of the picture's
    // size (nothing of the old surface kept).
    void CommitOwnPlan(const Plan& need, unsigned width, unsigned height, lumoSurfaceFormat_t format);
    // CommitPlan of the plan grown by `need`; false when it cannot be had.
    bool Commit(const Plan& need, unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format, bool keepSurface);
    // Grows the plan to cover `need`, the surface's bytes carried over when `keepSurface` (tiles
    // of the picture are in it already). Where that does not fit and nothing of the picture is in
    // the surface, `own` (the picture's output) replans with a surface of the picture's own size.
    void Ensure(const Plan& need, bool allowReallocation, bool keepSurface, const PictureOutput* own = nullptr);
    // Makes the host room for the records, compressed bytes and segment lengths of a tile that
    // the CPU form of Tier-1 reads where they are gathered. It grows with the pinned host space
    // alone (which may always grow) and leaves the device plan as it is: a tile cut into small
    // precincts holds many more code-blocks than the header's code-block size plans for.
    void EnsureHostWork(const Plan& need);
    // Lays the host records and compressed bytes out as `work` and commits them: the room kept
    // where it holds them, else released and made anew (throws the allocator's status), or with
    // `beside` replaced by a block made while it is still held (false, the room kept, where that
    // block cannot be had).
    bool PlaceHostWork(const Plan& work, bool beside);
    // Commits the host records and compressed bytes anew, at least `need` and the room grown so far.
    void CommitHostWork(const Plan& need);
    void ReleaseImage();
    // Exchanges the per-image objects of the engine with those of a batch slot.
    void SwapImage(DecoderBatchSlot& slot);
    void HandOut(size_t slot, lumoDecoderJ2kReport_t* report);
    int32_t* SlotPlanes(size_t slot) const;
    void FillReport(lumoDecoderJ2kReport_t* report);
    // Reads the headers of one image into the per-image members and sets its output size and window.
    void ParseImage(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size);
    // The output surface a configuration plans: the window maxima when both are set, else the
    // maxima of the reference grid taken to the finest component's grid. A side beyond what an
    // SDK surface holds is refused (traced) before anything is made.
    void PlannedOutput(const lumoDecoderJ2kStaticParameters_t* params, unsigned maxWidth, unsigned maxHeight,
                       unsigned* width, unsigned* height);
    // Makes the surface hold the parsed image's output in `format`. A surface that covers it is
    // kept; otherwise, where reallocation is allowed, the plan is made anew for this picture: the
    // configured plan with a surface of this picture's size (the tiles then grow it as they need).
    void EnsureSurface(lumoSurfaceFormat_t format, lumoDecoderJ2kReport_t* report);
    // The road of one picture of Transform, from its headers to the pixels in the surface.
    void DecodePicture(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size,
                       lumoDecoderJ2kReport_t* report);
    void DecodeTile(int tile, int discarded, bool reversible, int outputChannels, lumoDecoderJ2kReport_t* report,
                    double fraction);
    // The stages of one tile: packets read (SetTile) and measured; records and bytes gathered with
    // the planes at `planes`; Tier-1 over the gathered records; inverse wavelet; output stage.
    struct TileSize {
        int planes = 0;
        uint64_t samples = 0, blocks = 0, bytes = 0;
        // Codeword segment lengths the tile's code-blocks may hand over (one per coding pass at
        // most, with termination on each pass), and one more.
        uint64_t segments = 0;
        // Its largest code-block: bytes, segment lengths and working state words.
        uint64_t largestBytes = 0, largestSegments = 0, largestWords = 0;
    };
    // The device parts a GPU turn of Tier-1 needs to take the tile's largest code-block.
    static Plan Tier1Need(const TileSize& size);
    // A packet refused while the tile is read is traced; with `keepWhatWasRead` (single pictures)
    // the tile goes on with what the packets before it gave, else (batches) the refusal stands.
    TileSize ReadTile(int tile, int outputChannels, bool keepWhatWasRead);
    // With `feed` (the CPU form), records point at the host bytes and segment lengths as they
    // stand and each is published to the feed as soon as it is gathered. With `hostBytes` alone
    // (the CPU form of a batch), records point at the host bytes and keep their segment indices.
    // The bytes go to the host room from *offset, never at or past `end` (the tile's share).
    void GatherTile(int tile, int discarded, int outputChannels, double fraction, int32_t* planes, uint64_t* offset,
                    uint64_t end, cudaStream_t s, Tier1Feed* feed = nullptr, bool hostBytes = false);
    // The CPU form of gathering and Tier-1 together: the workers decode the code-blocks gathered
    // so far while the rest are gathered (bytes from the room's start, never at or past `end`).
    void GatherAndDecode(int tile, int discarded, int outputChannels, double fraction, int32_t* planes, bool reversible,
                         uint64_t end);
    // Tier-1 over the gathered records: copied into the device plan first (in as many launches as
    // the plan's records, bytes, segment lengths and working states need), or (`hostForm`, the CPU
    // form of a batch) read where they were gathered.
    void RunTier1(uint64_t offset, bool reversible, lumoDecoderJ2kReport_t* report, cudaStream_t s,
                  bool hostForm = false);
    // Tier-1 runs on the host's records and bytes (the CPU build, unless a test asks for the
    // staged copies and launch).
    static bool HostPasses();
    // Reconstructs each plane's kept levels through the spare and scratch planes. With `result`,
    // component c's samples are left where result[c] points (a plane of the tile or the spare,
    // which are traded rather than copied back); without, they are copied back into their plane.
    // `strips` (the batch path) takes the column-strip form for irreversible components whose
    // origin is even on every level (the same samples as the block form).
    void InverseTile(int tile, int discarded, bool reversible, int outputChannels, int32_t* planes, int32_t* spare,
                     int32_t* scratch, cudaStream_t s, int32_t** result = nullptr, bool strips = false);
    // The output stage of a tile into `kernel` and its row count; false when no pixel of the
    // tile is in the output.
    // The tile's rectangle [x0, x1) x [y0, y1) on the output grid (the finest decoded component's
    // grid at the decoded resolution, column 0 at the image's left edge); false when it is empty.
    bool TileOnOutputGrid(int tile, int discarded, int outputChannels, int64_t* x0, int64_t* x1, int64_t* y0,
                          int64_t* y1) const;
    bool PrepareOutput(int tile, int discarded, bool reversible, int outputChannels, int32_t* planes, cudaStream_t s,
                       int32_t* const* result, OutputKernel* kernel, unsigned* rowCount);
    // The fused CPU pass of a tile (the wavelet's last level and the output stage together, see
    // rdwt53_fused); false, having done nothing, where the tile needs the staged kernels.
    bool FusedTile(int tile, int discarded, bool reversible, int outputChannels, int32_t* planes, int32_t* spare,
                   int32_t* scratch, cudaStream_t s);
    // Pixels from the planes (component c from result[c] when given, else from its plane).
    void OutputTile(int tile, int discarded, bool reversible, int outputChannels, int32_t* planes, cudaStream_t s,
                    int32_t* const* result = nullptr);

    lumoDecoderJ2kStaticParametersInternal_t params_;
    lumoJ2kImageInfo_t imageInfo_{};
    lumoSurfaceFormat_t format_ = LUMO_I8;
    bool initialised_ = false;
    J2KDecoderTrace trace_;
    hostTimerStruct* stageTimer_ = nullptr;
    hostTimerStruct* memoryTimer_ = nullptr;
    cudaStream_t streams_[20] = {};
    int completedImages_ = 0;

    // The one device allocation and its parts, and the pinned host allocation with the
    // code-block records and the compressed bytes on their way to the device.
    PlanSpace<DeviceAllocator> device_;
    PlanSpace<HostAllocator> host_;
    Plan plan_;
    // The plan the configuration asked for, less its surface: where a picture's own plan starts.
    // Set before the configuration commits, so that a Reconfigure whose commit failed leaves it
    // for the next picture to commit (with the surface below), as Create would have.
    Plan configured_;
    unsigned configuredWidth_ = 0, configuredHeight_ = 0;
    lumoSurfaceFormat_t configuredFormat_ = LUMO_I8;
    // Commits the configured plan where the decoder holds none (a Reconfigure whose commit
    // failed, or a refused picture that could not keep its plan); nothing where it holds one.
    void CommitConfiguredPlan();
    // Room of the host parts (records, compressedBytes and segments): at least the plan's.
    Plan hostWork_;
    unsigned tilesHeld_ = 1;
    unsigned planMaxWidth_ = 0, planMaxHeight_ = 0;
    uint64_t planStreamSize_ = 0;
    uint64_t limit_ = 0;
    bool limitRead_ = false;
    DeviceMem<uint32_t> paletteTables_;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface_;
    unsigned maxWidth_ = 0, maxHeight_ = 0;
    // Tiles of the picture being decoded are in the surface (a growth must carry them over).
    bool surfaceWritten_ = false;
    // The plan before the first image of the batch being gathered was added (it planned the
    // batch's surface), to go back to when the batch is refused.
    bool batchSaved_ = false;
    SavedPlan batchPlan_;
    // Images of a batch that a Reconfigure dropped, until the next GetNextDecodedImage says so
    // (or a new batch or picture starts).
    unsigned endedBatch_ = 0;
    DeviceMem<int32_t> planes_;
    DeviceMem<unsigned char> compressed_;
    DeviceMem<CodeblockDeviceInfo> records_;
    // The GPU form of Tier-1: the working states of the code-blocks of one launch.
    DeviceMem<uint16_t> tier1State_;
    DeviceMem<int32_t> segments_;

    // Host working data, kept from image to image.
    struct HostRecords {
        CodeblockDeviceInfo* base = nullptr;
        size_t count = 0, capacity = 0;
        void clear() { count = 0; }
        size_t size() const { return count; }
        CodeblockDeviceInfo* data() { return base; }
        CodeblockDeviceInfo* begin() { return base; }
        CodeblockDeviceInfo* end() { return base + count; }
        void push_back(const CodeblockDeviceInfo& r) {
            if (count >= capacity) LUMO_THROW(LUMO_INTERNAL_ERROR);
            base[count++] = r;
        }
    };
    unsigned char* hostCompressed_ = nullptr;
    HostRecords hostRecords_;
    std::vector<int32_t> hostSegments_;
    // Code-blocks without bytes: Tier-1 only clears their samples (the planes are not cleared
    // beforehand), after the records of those it decodes.
    std::vector<CodeblockDeviceInfo> hostEmpty_;
    std::vector<CodeblockLayers> layers_;
    std::vector<int32_t> dwtScratch_;
    std::vector<int32_t> palette_;

    // Per-image decoding objects, kept until the next image (the report reads them).
    lumoDecoderJ2kDynamicParameters_t dyn_{};
    std::unique_ptr<class UnmanagedMemoryStream> input_;
    std::unique_ptr<class BinaryReader> reader_;
    std::unique_ptr<HeaderJP2> jp2_;
    std::unique_ptr<HeaderDecoder> header_;
    std::unique_ptr<Image> image_;
    std::unique_ptr<BitStreamReader> codestream_;
    std::unique_ptr<BitStreamTileReader> tiles_;
    ParsedImage parsed_;
    unsigned windowX0_ = 0, windowY0_ = 0, windowW_ = 0, windowH_ = 0;
    int outputWidth_ = 0, outputHeight_ = 0;
    uint32_t codeblockCount_ = 0;

    // Batch slots and the planes each holds (slot i from plane i * slotPlanes_).
    std::vector<std::unique_ptr<DecoderBatchSlot>> slots_;
    unsigned batchSize_ = 1;
    uint64_t slotPlanes_ = 1;
    int streamCursor_ = 0;
    lumoSurfaceFormat_t batchFormat_ = LUMO_I8;
    hostTimerStruct* batchTimer_ = nullptr;
};

}  // namespace j2k
