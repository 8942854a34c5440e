// Decoder_J2K.cpp - the decoder engine: memory plan, headers, Tier-2 per tile, gathering of
// code-block records, Tier-1 with dequantisation, the inverse wavelet transform and the output
// stage into the engine's surface
#include "Decoder_J2K.h"
#include "DecoderBatch.h"

#include <sys/time.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <cuda_kernel.h>
// The CPU device layer, where it is the device, carries the fused CPU roads (Tier-1 on the host's
// workers as the code-blocks are gathered, the last level fused with the output); a build for a GPU
// has the staged kernels alone (HostPasses() is false there).
#if __has_include(<cuda_cpu.h>) && !defined(__CUDACC__)
#include <cuda_cpu.h>
#define J2K_HOST_ROADS 1
#else
#define J2K_HOST_ROADS 0
#endif

#include "FileFormatJP2Reader.h"
#include "Image.h"
#include "J2kExceptions.h"
#include "InverseWavelet.h"
#include "OutputStage.h"
#include "Reconstruction.h"
#include "Tier2/BitStreamReader.h"
#include "Tier2/BitStreamTileReader.h"
#include "Tier2/HeaderDecoder.h"
#include "core/GlobalOptions.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "core_common/VectorIsa.h"

namespace j2k {

hostTimerStruct* hostTimerCreate() { return new hostTimerStruct(); }
void hostTimerStart(hostTimerStruct* t) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    t->start = double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
}
double hostTimerEnd(hostTimerStruct* t) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6 - t->start;
}
void hostTimerDestroy(hostTimerStruct* t) { delete t; }

void ComputeOffsetsDWT(Subband* root, int* offset, int width, int height, int x0, int y0, int levels) {
    std::vector<int> W(static_cast<size_t>(levels) + 1), H(W.size()), X(W.size()), Y(W.size());
    W[size_t(levels)] = width;
    H[size_t(levels)] = height;
    X[size_t(levels)] = x0;
    Y[size_t(levels)] = y0;
    for (int l = levels - 1; l >= 0; --l) {
        const size_t u = size_t(l) + 1;
        W[size_t(l)] = W[u] / 2 + ((W[u] & 1) && !(X[u] & 1) ? 1 : 0);
        H[size_t(l)] = H[u] / 2 + ((H[u] & 1) && !(Y[u] & 1) ? 1 : 0);
        X[size_t(l)] = (X[u] + 1) / 2;
        Y[size_t(l)] = (Y[u] + 1) / 2;
    }
    // The LL chain down to the lowest LL.
    std::vector<Subband*> chain;
    for (Subband* n = root; n; n = n->isSplit ? n->children[0] : nullptr) chain.push_back(n);
    for (Subband* n : chain) n->planeOffset = *offset;
    *offset += W[0] * H[0];
    for (int l = 1; l <= levels && size_t(levels - l) < chain.size(); ++l) {
        Subband* node = chain[size_t(levels - l)];
        if (!node->isSplit) break;
        const int dw = W[size_t(l)] - W[size_t(l) - 1], dh = H[size_t(l)] - H[size_t(l) - 1];
        node->children[1]->planeOffset = *offset;
        *offset += dw * H[size_t(l) - 1];
        node->children[2]->planeOffset = *offset;
        *offset += W[size_t(l) - 1] * dh;
        node->children[3]->planeOffset = *offset;
        *offset += dw * dh;
    }
}

namespace {
std::atomic<bool> stagedPasses{false};

// Asks the system to back the whole pages of [p, p + bytes) with large pages now. Every frame
// sweeps its planes several times over (Tier-1 writes them, the wavelet reads them), far beyond
// what the address-translation caches cover in small pages. A hint only: where the system
// cannot, nothing changes.
void BackWithLargePages(void* p, uint64_t bytes) {
#if defined(__linux__)
    constexpr int kCollapse = 25;  // MADV_COLLAPSE, missing from older system headers
    constexpr uintptr_t kPage = 4096;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + uintptr_t(bytes)) & ~(kPage - 1);
    if (p != nullptr && e > a) (void)madvise(reinterpret_cast<void*>(a), size_t(e - a), kCollapse);
#else
    (void)p;
    (void)bytes;
#endif
}

// A copy or a synchronisation of the device that failed (a kernel that failed while it ran shows
// here too) fails the call: the CUDA error lines on the trace, then LUMO_EXECUTION_FAILURE. What
// the stream held is not what the picture needs, so nothing after it may run on it.
void CudaRequire(J2KDecoderTrace& trace, cudaError_t e, int line) {
    if (e == cudaSuccess) return;
    trace.Write("Internal CUDA error", e);
    trace.WriteMessage("\tfile: Decoder_J2K");
    trace.Write("\tline", line);
    trace.FlushStream();
    lumoException::ThrowCuda(LUMO_EXECUTION_FAILURE, __FILE__, line, e, "Decoder_J2K");
}
}  // namespace

Decoder_J2K::Decoder_J2K(lumoDecoderJ2kStaticParameters_t* params, unsigned maxWidth, unsigned maxHeight,
                         unsigned maxBatchSize, lumoDeviceSurfaceBuffer_t** dst)
    : trace_(j2kDecoderTrace) {
    if (params == nullptr || params->imageInfo == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // A plan no surface can hold is refused before anything is made.
    unsigned outW = 0, outH = 0;
    PlannedOutput(params, maxWidth, maxHeight, &outW, &outH);
    stageTimer_ = hostTimerCreate();
    memoryTimer_ = hostTimerCreate();
    batchTimer_ = hostTimerCreate();
    try {
        for (cudaStream_t& s : streams_)
            if (cudaStreamCreate(&s) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        hostTimerStart(memoryTimer_);
        bool recreated = false;
        Reconfigure(params, maxWidth, maxHeight, maxBatchSize, dst, &recreated);
        // The GPU form's Tier-1 kernel is warmed up once, with no work, on the last stream.
        cudacpu::pickForm([](auto) {},
                          [&](auto) {
                              if (PrepareKernel(1, records_.GetBase(), 64, 64, streams_[19]) != cudaSuccess)
                                  LUMO_THROW(LUMO_INTERNAL_ERROR);
                          });
    } catch (...) {
        for (cudaStream_t& s : streams_)
            if (s) cudaStreamDestroy(s);
        hostTimerDestroy(stageTimer_);
        hostTimerDestroy(memoryTimer_);
        hostTimerDestroy(batchTimer_);
        throw;
    }
}

Decoder_J2K::~Decoder_J2K() {
    ReleaseImage();
    for (cudaStream_t& s : streams_)
        if (s) cudaStreamDestroy(s);
    hostTimerDestroy(stageTimer_);
    hostTimerDestroy(memoryTimer_);
    hostTimerDestroy(batchTimer_);
}

void Decoder_J2K::ReleaseImage() {
    // The tile reader stays: the next image binds it again and its packet decoder's tables keep
    // their room, so a picture like the last one takes no new memory there.
    codestream_.reset();
    header_.reset();
    image_.reset();
    jp2_.reset();
    reader_.reset();
    input_.reset();
}

namespace {
// The largest side of a picture the SDK's components take (its imports, exports and filters):
// a decoded picture beyond it could be neither handed on nor exported from the surface.
constexpr int64_t kMaxOutputSide = 65535;
}  // namespace

void Decoder_J2K::PlannedOutput(const lumoDecoderJ2kStaticParameters_t* p, unsigned maxWidth, unsigned maxHeight,
                                unsigned* width, unsigned* height) {
    const bool windowed = p->maxWindowWidth != 0 && p->maxWindowHeight != 0;
    const uint64_t w = windowed ? p->maxWindowWidth : maxWidth;
    const uint64_t h = windowed ? p->maxWindowHeight : maxHeight;
    // A picture is decoded on its finest component's grid: a side of n samples of the reference
    // grid holds at most ceil(n / s) samples of a component subsampled by s.
    uint64_t sx = 1, sy = 1;
    const lumoJ2kImageInfo_t* info = p->imageInfo;
    if (info != nullptr && info->components != nullptr && info->componentCount > 0) {
        sx = sy = UINT32_MAX;
        for (int c = 0; c < info->componentCount; ++c) {
            sx = std::min<uint64_t>(sx, uint64_t(std::max(info->components[c].subsamplingX, 1)));
            sy = std::min<uint64_t>(sy, uint64_t(std::max(info->components[c].subsamplingY, 1)));
        }
    }
    const uint64_t ow = (w + sx - 1) / sx, oh = (h + sy - 1) / sy;
    if (ow > uint64_t(kMaxOutputSide) || oh > uint64_t(kMaxOutputSide)) {
        trace_.WriteMessage(("Error: the planned output (" + std::to_string(ow) + " x " + std::to_string(oh) +
                             ") is larger than an image surface can be (" + std::to_string(kMaxOutputSide) + " x " +
                             std::to_string(kMaxOutputSide) + ")")
                                .c_str());
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    *width = unsigned(ow);
    *height = unsigned(oh);
}

void Decoder_J2K::Reconfigure(lumoDecoderJ2kStaticParameters_t* p, unsigned maxWidth, unsigned maxHeight,
                              unsigned maxBatchSize, lumoDeviceSurfaceBuffer_t** dst, bool* bufferRecreated) {
    if (bufferRecreated) *bufferRecreated = false;
    if (p == nullptr || p->imageInfo == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth == 0 || maxHeight == 0 || maxBatchSize == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    if (p->imageInfo->componentCount <= 0) LUMO_THROW(LUMO_INVALID_VALUE);
    const lumoSurfaceFormat_t format = GetInternalSurfaceFromUser(p->imageInfo->surfaceFmt);
    if (GetBufferSizeFromSurface(format, 1, 1) == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    // The output surface holds the largest window, or the largest image.
    unsigned outW = 0, outH = 0;
    PlannedOutput(p, maxWidth, maxHeight, &outW, &outH);
    const bool surfaceFits =
        surface_ && surface_->surfaceFmt == format && surface_->maxWidth >= outW && surface_->maxHeight >= outH;
    // A new surface must be announced to the caller; without a flag to tell it, the decoder
    // stays as it was.
    if (!surfaceFits && bufferRecreated == nullptr && surface_) LUMO_THROW(LUMO_INVALID_VALUE);
    lumoDecoderJ2kStaticParametersInternal_t internal;
    internal.maxStreamSize = p->maxStreamSize;
    internal.maxMemoryAvailable = p->maxMemoryAvailable;
    internal.reserveMemorySize = p->reserveMemorySize;
    internal.maxTileWidth = p->maxTileWidth;
    internal.maxTileHeight = p->maxTileHeight;
    internal.maxWindowWidth = p->maxWindowWidth;
    internal.maxWindowHeight = p->maxWindowHeight;
    internal.enableMemoryReallocation = p->enableMemoryReallocation;
    internal.sequentialTiles = p->sequentialTiles;
    internal.enableROI = p->enableROI;
    internal.verboseLevel = p->verboseLevel;
    internal.verbose = p->verboseLevel > 0;
    imageInfo_ = *p->imageInfo;
    internal.imageInfo = &imageInfo_;
    params_ = internal;
    const lumoJ2kImageInfo_t& info = imageInfo_;
    const unsigned batch = maxBatchSize;
    // The limit comes from the free device memory once per decoder.
    if (!limitRead_) {
        unsigned long freeBytes = 0;
        if (!globalOptions.GetNvmlMemoryInfo(&freeBytes, nullptr)) freeBytes = 0;
        limit_ = PlanMemoryLimit(freeBytes, params_.maxMemoryAvailable);
        limitRead_ = true;
    }
    bool notEnough = false;
    unsigned held = PlanTilesHeld(info, maxWidth, maxHeight, batch, params_.sequentialTiles, outW, outH, format, limit_,
                                  &notEnough);
    if (notEnough)
        trace_.WriteMessage(
            "DecoderJ2kMemorySpace: Not enough memory (within the specified limit) for decoding even one tile of the "
            "image.");
    // A new configuration plans afresh: an open batch ends here, its images dropped (the next
    // GetNextDecodedImage says so).
    EndBatch(batch);
    batchSize_ = batch;
    format_ = format;
    batchFormat_ = format;
    maxWidth_ = maxHeight_ = 0;
    plan_ = Plan();
    // What the engine itself needs of one tile beside the planned tiles: two spare planes for
    // the inverse transform, the codeword segment table.
    const unsigned cbw = std::max(info.codeblockWidth, 4u), cbh = std::max(info.codeblockHeight, 4u);
    const unsigned tw = std::min(info.tileWidth ? info.tileWidth : maxWidth, maxWidth);
    const unsigned th = std::min(info.tileHeight ? info.tileHeight : maxHeight, maxHeight);
    const uint64_t estimate =
        uint64_t((tw + cbw - 1) / cbw + 5) * ((th + cbh - 1) / cbh + 5) * uint64_t(info.componentCount);
    slotPlanes_ = uint64_t(std::min(int(GetNumberOfChannelsFromSurface(format)), info.componentCount));
    Plan floor;
    floor.planeSamples = (uint64_t(tw) * th + 255) / 256 * 256;
    floor.planes = slotPlanes_ * batch + 2;
    floor.compressedBytes = (std::max<uint64_t>(p->maxStreamSize, info.streamSize) + 16 * estimate + 64) * batch;
    floor.records = estimate * batch;
    floor.segments = (estimate * 16 + 16) * batch;
    planMaxWidth_ = maxWidth;
    planMaxHeight_ = maxHeight;
    planStreamSize_ = std::max<uint64_t>(p->maxStreamSize, info.streamSize);
    double count = held;
    bool retried = false;
    configuredWidth_ = outW;
    configuredHeight_ = outH;
    configuredFormat_ = format;
    for (;;) {
        const Plan need = PlanFor(held, floor);
        // What the configuration asks for, whether or not it can be had now: where the commit
        // fails, the next picture commits it (the decoder stays configured, without a plan).
        configured_ = need;
        configured_.surfaceBytes = 0;
        tilesHeld_ = held;
        try {
            CommitPlan(need, outW, outH, format, true, false);
            configured_ = need;
            configured_.surfaceBytes = 0;
            break;
        } catch (const lumoException& e) {
            if (e.GetStatus() == LUMO_INSUFFICIENT_HOST_MEMORY) {
                // The device plan is committed; the host room is committed by the next picture.
                configured_ = need;
                configured_.surfaceBytes = 0;
                tilesHeld_ = held;
                throw;
            }
            const uint64_t bytes = device_.Requested();
            device_.Release();
            plan_ = Plan();
            trace_.WriteMessage(("DecoderJ2kMemorySpace: Commit failed when the amount of requested GPU memory is " +
                                 std::to_string(bytes))
                                    .c_str());
            if (e.GetStatus() != LUMO_INSUFFICIENT_DEVICE_MEMORY) {
                trace_.Write("DecoderJ2kMemorySpace: CUDA error code", int(e.GetCudaError()));
                trace_.WriteMessage("DecoderJ2kMemorySpace: CUDA error", cudaGetErrorString(e.GetCudaError()));
                trace_.Write("DecoderJ2kMemorySpace: lumoStatus_t", int(e.GetStatus()));
                trace_.Write("DecoderJ2kMemorySpace: line", e.GetLine());
                trace_.WriteMessage((std::string("\tfile: ") + (e.GetFile() ? e.GetFile() : "")).c_str());
                unsigned long freeBytes = 0;
                globalOptions.GetNvmlMemoryInfo(&freeBytes, nullptr);
                trace_.Write("DecoderJ2kMemorySpace: free memory", freeBytes);
                trace_.WriteMessage(
                    "Error: more memory is needed to decode this image, but memory reallocation is failed.");
                LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
            }
            if (held == 1) {
                trace_.WriteMessage(
                    "Please, free more memory on this GPU or raise memory limit (if specified) or use another GPU with "
                    "greater memory size.");
                trace_.WriteMessage(
                    "Error: more memory is needed to decode this image, but memory reallocation is failed.");
                LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
            }
            held = NextTilesHeld(&count);
            retried = true;
        }
    }
    tilesHeld_ = held;
    if (retried) {
        trace_.WriteMessage(
            ("DecoderJ2kMemorySpace: Commit done successfully when the amount of requested GPU memory is " +
             std::to_string(device_.Requested()))
                .c_str());
        limit_ = device_.Committed();
    }
    // The sample planes start cleared.
    if (plan_.planes * plan_.planeSamples > 0 &&
        cudaMemset(planes_.GetBase(), 0, size_t(plan_.planes * plan_.planeSamples * 4)) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    initialised_ = true;
    *dst = surface_.get();
    if (bufferRecreated) *bufferRecreated = !surfaceFits;
}

Decoder_J2K::Plan Decoder_J2K::PlanFor(unsigned tilesHeld, const Plan& floor) const {
    const lumoJ2kImageInfo_t& info = imageInfo_;
    const unsigned components = unsigned(info.componentCount);
    // Tile sides beyond the largest image change nothing of what a tile can hold.
    const unsigned tw = std::min(info.tileWidth ? info.tileWidth : planMaxWidth_, planMaxWidth_);
    const unsigned th = std::min(info.tileHeight ? info.tileHeight : planMaxHeight_, planMaxHeight_);
    const PlanQuantities q = ComputePlanQuantities(planMaxWidth_, planMaxHeight_, tw, th, components,
                                                   info.codeblockWidth, info.codeblockHeight, planStreamSize_);
    const uint64_t B = batchSize_;
    Plan plan;
    plan.planeSamples = std::max(q.tilePlane, floor.planeSamples);
    plan.planes = std::max<uint64_t>(B * tilesHeld * (components + 1), floor.planes);
    plan.compressedBytes =
        std::max<uint64_t>(B * MemSpace<DeviceAllocator>::RoundUp(q.compressed), floor.compressedBytes);
    plan.records = std::max<uint64_t>(B * q.tiles * q.codeblocks, floor.records);
    plan.segments = floor.segments;
    // Tier-1 decodes a tile (a batch: one tile of every slot) per launch: a working state for each of
    // its code-blocks of the nominal size, and at least the largest code-block's.
    const int cw = int(std::min(std::max(info.codeblockWidth, 1u), 1024u));
    const int ch = int(std::min(std::max(info.codeblockHeight, 1u), 1024u));
    plan.stateWords =
        std::max<uint64_t>(B * q.codeblocks * uint64_t(Tier1StateWords(cw, ch)), uint64_t(Tier1StateWords(1024, 4)));
    return plan;
}

void Decoder_J2K::SettleStreams() noexcept {
    // A synchronisation that fails may leave the stream's work queued: it is asked once more (the
    // error it gives is the call's already, or sticky).
    auto settle = [](cudaStream_t s) {
        for (int attempt = 0; attempt < 2 && cudaStreamSynchronize(s) != cudaSuccess; ++attempt) {}
    };
    for (cudaStream_t s : streams_)
        if (s) settle(s);
    settle(GetDefaultStream());
    (void)cudaGetLastError();
}

Decoder_J2K::Plan Decoder_J2K::Tier1Need(uint64_t streamLength) {
    Plan need;
    // A code-block's bytes come from the stream (then two 0xFF and the padding to 8 bytes); its
    // segment lengths are at most one per coding pass (3 per magnitude bit-plane of at most 37 bits
    // and an ROI shift of as many); its working state at most that of the largest code-block shape.
    need.records = 1;
    need.compressedBytes = streamLength + 64;
    need.segments = 3 * 74 + 16;
    need.stateWords = uint64_t(Tier1StateWords(1024, 4));
    return need;
}

Decoder_J2K::Plan Decoder_J2K::Tier1Need(const TileSize& size) {
    Plan need;
    need.records = 1;
    need.compressedBytes = (size.largestBytes + 2 + 7) / 8 * 8 + 64;
    need.segments = size.largestSegments + 16;
    need.stateWords = size.largestWords;
    return need;
}

void Decoder_J2K::CommitConfiguredPlan() {
    if (device_.Base() != nullptr && plan_.planes > 0) return;
    const bool verbose = params_.verbose;
    hostTimerStart(memoryTimer_, verbose);
    Plan need = configured_;
    try {
        CommitPlan(need, configuredWidth_, configuredHeight_, configuredFormat_, true, false);
    } catch (const lumoException& e) {
        if (e.GetStatus() == LUMO_INSUFFICIENT_HOST_MEMORY) throw;
        DropPlan();
        trace_.WriteMessage("Error: more memory is needed to decode this image, but memory reallocation is failed.");
        LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    if (plan_.planes * plan_.planeSamples > 0 &&
        cudaMemset(planes_.GetBase(), 0, size_t(plan_.planes * plan_.planeSamples * 4)) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

void Decoder_J2K::CommitPlan(const Plan& need, unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format,
                             bool reallocate, bool keepSurface) {
    const uint64_t surfaceBytes =
        std::max<uint64_t>(need.surfaceBytes, GetBufferSizeFromSurface(format, maxWidth, maxHeight));
    // Device: surface, palette tables, code-block records, compressed bytes, sample planes, the
    // codeword segment table and Tier-1's working states, each from the running total.
    device_.Reset(params_.reserveMemorySize);
    const DeviceMem<unsigned char> surfaceRef = device_.Register<unsigned char>(surfaceBytes);
    const DeviceMem<uint32_t> palette = device_.Register<uint32_t>(uint64_t(batchSize_) * 3 * 4096);
    const DeviceMem<CodeblockDeviceInfo> records = device_.Register<CodeblockDeviceInfo>(need.records);
    const DeviceMem<unsigned char> compressed = device_.Register<unsigned char>(need.compressedBytes);
    const DeviceMem<int32_t> planes = device_.Register<int32_t>(need.planeSamples * need.planes);
    const DeviceMem<int32_t> segments = device_.Register<int32_t>(need.segments);
    const DeviceMem<uint16_t> state = device_.Register<uint16_t>(need.stateWords);
    // Tiles already written stay in the surface when the plan grows inside an image.
    const uint64_t keep =
        keepSurface && surface_ && device_.Base() != nullptr ? std::min(plan_.surfaceBytes, surfaceBytes) : 0;
    const void* previous = device_.Base();
    const uint64_t previousBytes = device_.Committed();
    try {
        device_.Commit(reallocate, keep);
    } catch (...) {
        // Without an allocation there is neither plan nor surface: the next picture plans anew.
        if (device_.Base() == nullptr) {
            plan_ = Plan();
            maxWidth_ = maxHeight_ = 0;
        }
        throw;
    }
    // A new block (it may come back at the old address, but then larger).
    if (device_.Base() != previous || device_.Committed() != previousBytes)
        BackWithLargePages(device_.Base(), device_.Committed());
    plan_ = need;
    plan_.surfaceBytes = surfaceBytes;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    if (!surface_)
        surface_.reset(new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, format));
    else
        surface_->Init(maxWidth, maxHeight, format);
    surface_->SetBuffer(surfaceRef);
    paletteTables_ = palette;
    planes_ = planes;
    compressed_ = compressed;
    records_ = records;
    segments_ = segments;
    tier1State_ = state;
    // Host: the records and the compressed bytes on their way to the device (never less than
    // the host room already grown for the CPU form). A failure here leaves the device plan
    // committed and no host room, which the next picture commits before it uses it.
    CommitHostWork(need);
}

void Decoder_J2K::EnsureHostWork(const Plan& need) {
    if (hostCompressed_ != nullptr && hostWork_.records >= need.records &&
        hostWork_.compressedBytes >= need.compressedBytes && hostWork_.segments >= need.segments)
        return;
    CommitHostWork(need);
}

void Decoder_J2K::CommitHostWork(const Plan& need) {
    Plan work = hostWork_;
    work.records = std::max(work.records, need.records);
    work.compressedBytes = std::max(work.compressedBytes, need.compressedBytes);
    work.segments = std::max(work.segments, need.segments);
    try {
        PlaceHostWork(work, false);
    } catch (...) {
        // The room is gone (the space releases it before it allocates anew); the device plan
        // stays, and the next picture commits the host room again before it uses it.
        hostWork_ = Plan();
        trace_.WriteMessage(("DecoderJ2kMemorySpace: Commit failed when the amount of requested CPU memory is " +
                             std::to_string(host_.Requested()))
                                .c_str());
        throw;
    }
}

bool Decoder_J2K::PlaceHostWork(const Plan& work, bool beside) {
    host_.Reset(0);
    const HostMem<CodeblockDeviceInfo> records = host_.Register<CodeblockDeviceInfo>(work.records);
    const HostMem<unsigned char> compressed = host_.Register<unsigned char>(work.compressedBytes);
    if (beside) {
        if (!host_.Replace()) return false;
    } else {
        // A room too small is released before the new one is made: nothing points into it meanwhile.
        hostCompressed_ = nullptr;
        hostRecords_ = HostRecords();
        host_.Commit(true);
    }
    hostWork_ = work;
    hostCompressed_ = nullptr;
    hostRecords_ = HostRecords();
    if (host_.Base() != nullptr) {
        hostCompressed_ = compressed.GetBase();
        hostRecords_.base = records.GetBase();
        hostRecords_.capacity = size_t(work.records);
    }
    return true;
}

Decoder_J2K::Plan Decoder_J2K::Plan::Joined(const Plan& other) const {
    Plan next = *this;
    next.surfaceBytes = std::max(next.surfaceBytes, other.surfaceBytes);
    // A picture's planes are as large as its own tiles: a region planned for many small tiles
    // is laid out anew for one large tile, not multiplied by it.
    if (other.planeSamples > 0 && other.planes > 0 && (planeSamples < other.planeSamples || planes < other.planes)) {
        next.planeSamples = other.planeSamples;
        next.planes = std::max(other.planes, PlaneRegion() / other.planeSamples);
    }
    next.compressedBytes = std::max(next.compressedBytes, other.compressedBytes);
    next.records = std::max(next.records, other.records);
    next.segments = std::max(next.segments, other.segments);
    next.stateWords = std::max(next.stateWords, other.stateWords);
    return next;
}

void Decoder_J2K::CommitOwnPlan(const Plan& need, unsigned width, unsigned height, lumoSurfaceFormat_t format) {
    Plan mine = configured_.Joined(need);
    mine.surfaceBytes = GetBufferSizeFromSurface(format, width, height);
    CommitPlan(mine, width, height, format, true, false);
}

bool Decoder_J2K::Commit(const Plan& need, unsigned maxWidth, unsigned maxHeight, lumoSurfaceFormat_t format,
                         bool keepSurface) {
    try {
        CommitPlan(plan_.Joined(need), maxWidth, maxHeight, format, true, keepSurface);
    } catch (const lumoException& e) {
        if (e.GetStatus() == LUMO_INSUFFICIENT_HOST_MEMORY) throw;
        // The failed allocation is answered here (the caller goes on another way or refuses),
        // not by a later call's launch check.
        (void)cudaGetLastError();
        return false;
    }
    return true;
}

void Decoder_J2K::Ensure(const Plan& need, bool allowReallocation, bool keepSurface, const PictureOutput* own) {
    if (plan_.Covers(need)) return;
    if (!allowReallocation) {
        // The picture's planes laid out anew at its own tile area decode in the allocation the
        // decoder holds, where that holds them; only a picture that needs more is refused.
        if (device_.Base() != nullptr && plan_.planes > 0) {
            try {
                CommitPlan(plan_.Joined(need), maxWidth_, maxHeight_, surface_ ? surface_->surfaceFmt : format_, false,
                           keepSurface);
                return;
            } catch (const lumoException& e) {
                if (e.GetStatus() != LUMO_INSUFFICIENT_DEVICE_MEMORY) throw;
                (void)cudaGetLastError();
            }
        }
        trace_.WriteMessage("Error: more memory is needed to decode this image, but memory reallocation is disabled.");
        LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    hostTimerStart(memoryTimer_);
    if (Commit(need, maxWidth_, maxHeight_, surface_ ? surface_->surfaceFmt : format_, keepSurface)) return;
    // Nothing of the picture is in the surface yet: a surface kept from a larger picture gives
    // way to one of this picture's own size, as on a decoder that never met the larger one.
    if (own != nullptr && !keepSurface && (own->width < maxWidth_ || own->height < maxHeight_ || maxWidth_ == 0)) {
        try {
            CommitOwnPlan(need, own->width, own->height, own->format);
            return;
        } catch (const lumoException& e) {
            if (e.GetStatus() == LUMO_INSUFFICIENT_HOST_MEMORY) throw;
        }
    }
    trace_.WriteMessage("Error: more memory is needed to decode this image, but memory reallocation is failed.");
    LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
}

Decoder_J2K::SavedPlan Decoder_J2K::SavePlan() const {
    SavedPlan saved;
    saved.plan = plan_;
    saved.maxWidth = maxWidth_;
    saved.maxHeight = maxHeight_;
    saved.base = device_.Base();
    saved.committed = device_.Committed();
    saved.surface = surface_ != nullptr;
    saved.format = surface_ ? surface_->surfaceFmt : format_;
    if (surface_) {
        saved.surfaceMaxWidth = surface_->maxWidth;
        saved.surfaceMaxHeight = surface_->maxHeight;
        saved.surfaceWidth = surface_->width;
        saved.surfaceHeight = surface_->height;
    }
    saved.engineFormat = format_;
    saved.slotPlanes = slotPlanes_;
    saved.hostWork = hostWork_;
    return saved;
}

void Decoder_J2K::ReleaseHostWork() {
    host_.Release();
    hostCompressed_ = nullptr;
    hostRecords_ = HostRecords();
}

void Decoder_J2K::RestoreHostWork(const Plan& to) {
    // The room of the old size is made before the present one goes: where it cannot be had, the
    // room there is (larger, or none after a failed growth) stays, and the next picture commits
    // what it needs before it uses it. Nothing here drops the device plan.
    if (!PlaceHostWork(to, true)) (void)cudaGetLastError();
}

void Decoder_J2K::DropPlan() {
    device_.Release();
    plan_ = Plan();
    maxWidth_ = maxHeight_ = 0;
    (void)cudaGetLastError();  // a failed allocation is answered here, not by a later launch check
}

void Decoder_J2K::RestorePlan(const SavedPlan& saved) {
    const bool deviceSame = device_.Base() == saved.base && device_.Committed() == saved.committed &&
                            plan_ == saved.plan && maxWidth_ == saved.maxWidth && maxHeight_ == saved.maxHeight &&
                            (!surface_ || surface_->surfaceFmt == saved.format);
    if (!deviceSame) {
        // The plan from before the picture is committed again, in the same allocation where the
        // picture made none, else in one of its own size (the one the picture made goes first).
        // The host room stays as it is meanwhile (it holds that plan's host parts): committing
        // the plan then allocates no host memory.
        if (device_.Base() != saved.base || device_.Committed() != saved.committed) device_.Release();
        plan_ = Plan();
        maxWidth_ = maxHeight_ = 0;
        if (saved.base == nullptr || saved.maxWidth == 0) {
            DropPlan();
        } else {
            try {
                CommitPlan(saved.plan, saved.maxWidth, saved.maxHeight, saved.format, true, false);
            } catch (const lumoException& e) {
                // Host room that cannot be had (the device plan stands) is tried once more below.
                if (e.GetStatus() != LUMO_INSUFFICIENT_HOST_MEMORY) DropPlan();
            }
        }
    }
    if (plan_.planes == 0) {
        // Without a plan there is no host room either.
        ReleaseHostWork();
        hostWork_ = Plan();
    } else if (!(hostWork_ == saved.hostWork)) {
        RestoreHostWork(saved.hostWork);
    }
    // The surface the caller holds reads as before the picture: its format, maxima and current
    // size (its pixels are undefined: the picture may have written some, a plan committed again
    // holds fresh memory, and without a plan it is bound to none).
    if (surface_ && saved.surface) {
        try {
            surface_->Init(saved.surfaceMaxWidth, saved.surfaceMaxHeight, saved.format);
            surface_->SetImageSize(saved.surfaceWidth, saved.surfaceHeight);
        } catch (const lumoException&) {
            // Sizes it held before cannot be refused now.
        }
    }
    format_ = saved.engineFormat;
    slotPlanes_ = saved.slotPlanes;
}

namespace {
inline int64_t CeilDiv64(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }
// The finest subsampling of the decoded components (the output grid's step on the reference grid).
void FinestSubsampling(const Image& im, int planeCount, int* xr, int* yr) {
    *xr = *yr = INT32_MAX;
    for (int c = 0; c < planeCount; ++c) {
        *xr = std::min(*xr, std::max(im.components[c]->subsamplingX, 1));
        *yr = std::min(*yr, std::max(im.components[c]->subsamplingY, 1));
    }
    if (*xr == INT32_MAX) *xr = *yr = 1;
}
}  // namespace

void Decoder_J2K::ParseImage(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size) {
    const bool verbose = params_.verbose;
    dyn_ = dyn ? *dyn : lumoDecoderJ2kDynamicParameters_t{};
    const lumoSurfaceFormat_t requested = dyn && dyn->useActualSurfaceFormat ? dyn->surfaceFmt : surface_->surfaceFmt;
    const lumoSurfaceFormat_t format = GetInternalSurfaceFromUser(requested);
    if (dyn_.truncationRate == 0.0f && dyn_.truncationLength == 0) dyn_.truncationRate = 1000.0f;
    ReleaseImage();
    parsed_ = ParsedImage();
    codeblockCount_ = 0;
    outputWidth_ = outputHeight_ = 0;
    windowW_ = windowH_ = 0;

    input_.reset(new UnmanagedMemoryStream(stream, size));
    reader_.reset(new BinaryReader(input_.get()));
    {
        FileFormatJP2_Reader jp2Reader(reader_.get(), &params_);
        jp2_.reset(jp2Reader.Read());
    }
    if (jp2_->isJpx)
        trace_.WriteMessage(
            "Warning: JPX file format (JPEG 2000 Part 2) is detected. It is not fully supported at the moment.");
    try {
        header_.reset(new HeaderDecoder(jp2_.get(), reader_.get(), &params_));
    } catch (const JP2Exception& e) {
        trace_.WriteMessage("Error: Unable to decode codestream header. It is too short or has invalid header");
        if (verbose) trace_.WriteMessage(e.Message());
        LUMO_THROW(LUMO_INVALID_FORMAT);
    }
    image_.reset(header_->GetImage());
    Image& im = *image_;
    im.SetTileComponentsParameters();
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    const int channels = int(GetNumberOfChannelsFromSurface(format));
    if (GetBitsPerChannelFromSurface(format) > 16 || channels == 0) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    if (channels > im.componentCount) LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    for (int c = channels; c < im.componentCount; ++c) im.skipComponent[size_t(c)] = true;
    if (params_.imageInfo != nullptr && params_.imageInfo->componentCount != im.componentCount)
        LUMO_THROW(LUMO_INVALID_VALUE);
    if (params_.imageInfo != nullptr) {
        params_.imageInfo->codeblockWidth = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[0]) : 0;
        params_.imageInfo->codeblockHeight = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[1]) : 0;
        params_.imageInfo->streamSize = size;
    }
    // One transform per image: the planes hold integers or floats throughout.
    bool reversible = true, irreversible = false;
    for (int t = 0; t < im.tileCount; ++t)
        for (int c = 0; c < im.componentCount; ++c) {
            if (im.tileComponents[t][c]->waveletType == 1)
                irreversible = irreversible;
            else
                irreversible = true;
            reversible = reversible && im.tileComponents[t][c]->waveletType == 1;
        }
    if (!reversible && irreversible) {
        for (int t = 0; t < im.tileCount; ++t)
            for (int c = 0; c < im.componentCount; ++c)
                if (im.tileComponents[t][c]->waveletType == 1) LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
    format_ = format;
    // Palette: three columns of 4096 entries.
    palette_.assign(3 * 4096, 0);
    if (palette) {
        const uint32_t entries = std::min<uint32_t>(jp2_->paletteEntryCount, 4096);
        const uint32_t columns = std::min<uint32_t>(jp2_->paletteColumnCount, 3);
        for (uint32_t i = 0; i < entries; ++i)
            for (uint32_t j = 0; j < columns; ++j)
                palette_[j * 4096 + i] = int32_t(jp2_->paletteValues[size_t(i) * jp2_->paletteColumnCount + j]);
    }
    int B = 1;
    for (int c = 0; c < im.componentCount; ++c) B = std::max(B, im.components[c]->bitDepth);
    const double maxPasses = 3.0 * B - 2;
    const double fraction =
        dyn_.decodePasses != 0 && dyn_.decodePasses < maxPasses ? dyn_.decodePasses / maxPasses : 1.0;

    codestream_.reset(new BitStreamReader());
    codestream_->Init(header_.get(), reader_.get(), image_.get(), &params_, &dyn_);
    if (!tiles_) tiles_.reset(new BitStreamTileReader());
    tiles_->Init(codestream_.get());
    const int minLevels = std::max(im.Min_DWT_Level(), 0);
    const int D = minLevels - codestream_->GetImageResolution();

    // Output size and window at the decoded resolution.
    const int outW = im.subsampled ? im.maxComponentWidth : im.outputWidth;
    const int outH = im.subsampled ? im.maxComponentHeight : im.outputHeight;
    int64_t x0 = 0, y0 = 0, ww = 0, wh = 0;
    if (dyn_.windowWidth != 0 && dyn_.windowHeight != 0) {
        auto clampTo = [](int64_t v, int64_t hi) {
            return v < 0 ? 0 : v > hi ? hi : v;
        };
        x0 = clampTo(dyn_.windowX0 - int64_t(im.offsetX), im.width);
        y0 = clampTo(dyn_.windowY0 - int64_t(im.offsetY), im.height);
        ww = clampTo(dyn_.windowWidth, im.width);
        wh = clampTo(dyn_.windowHeight, im.height);
        if (params_.maxWindowWidth) ww = std::min<int64_t>(ww, params_.maxWindowWidth);
        if (params_.maxWindowHeight) wh = std::min<int64_t>(wh, params_.maxWindowHeight);
        if (D > 0 || im.subsampled) {
            // The window's corners on the reference grid, taken to the output grid as the tiles
            // and the image are (ceil(x / (XRsiz 2^D)) less the image's left edge there).
            int xr, yr;
            FinestSubsampling(im, palette ? 1 : std::min(im.componentCount, channels), &xr, &yr);
            const int64_t sx = int64_t(xr) << D, sy = int64_t(yr) << D;
            const int64_t ex = CeilDiv64(im.offsetX, sx), ey = CeilDiv64(im.offsetY, sy);
            const int64_t ax0 = im.offsetX + x0, ay0 = im.offsetY + y0;
            const int64_t ax1 = std::min<int64_t>(ax0 + ww, int64_t(im.offsetX) + im.width);
            const int64_t ay1 = std::min<int64_t>(ay0 + wh, int64_t(im.offsetY) + im.height);
            x0 = CeilDiv64(ax0, sx) - ex;
            y0 = CeilDiv64(ay0, sy) - ey;
            ww = CeilDiv64(ax1, sx) - ex - x0;
            wh = CeilDiv64(ay1, sy) - ey - y0;
        }
        ww = std::min<int64_t>(ww, outW - x0);
        wh = std::min<int64_t>(wh, outH - y0);
        if (ww <= 0 || wh <= 0) ww = wh = -1;  // nothing of the image is in the window
        if (x0 == 0 && y0 == 0 && ww == outW && wh == outH) ww = wh = 0;
    }
    windowX0_ = unsigned(x0);
    windowY0_ = unsigned(y0);
    windowW_ = ww > 0 ? unsigned(ww) : 0;
    windowH_ = wh > 0 ? unsigned(wh) : 0;
    outputWidth_ = ww > 0 ? int(ww) : ww < 0 ? 0 : outW;
    outputHeight_ = wh > 0 ? int(wh) : wh < 0 ? 0 : outH;
    // Refused before anything grows: a surface sized for such a picture would be refused by every
    // export made from it, and the surface never shrinks (one damaged size field would cost every
    // later picture).
    if (int64_t(outputWidth_) > kMaxOutputSide || int64_t(outputHeight_) > kMaxOutputSide) {
        trace_.WriteMessage(("Error: the decoded image (" + std::to_string(outputWidth_) + " x " +
                             std::to_string(outputHeight_) + ") is larger than an image surface can be (" +
                             std::to_string(kMaxOutputSide) + " x " + std::to_string(kMaxOutputSide) + ")")
                                .c_str());
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    parsed_.format = format;
    parsed_.channels = channels;
    parsed_.reversible = reversible;
    parsed_.discarded = D;
    parsed_.fraction = fraction;
    parsed_.emptyWindow = ww < 0;
}

void Decoder_J2K::EnsureSurface(lumoSurfaceFormat_t format, lumoDecoderJ2kReport_t* report) {
    const bool verbose = params_.verbose;
    const unsigned w = unsigned(std::max(outputWidth_, 1)), h = unsigned(std::max(outputHeight_, 1));
    // Without a plan (a Reconfigure whose commit failed) the configured plan is committed first, as
    // Create commits it; with reallocation on, the picture's own plan below takes its place.
    if (!params_.enableMemoryReallocation) CommitConfiguredPlan();
    // A surface that covers this picture is kept (in another format where its bytes hold it).
    if (w <= maxWidth_ && h <= maxHeight_) {
        if (format == surface_->surfaceFmt) return;
        if (GetBufferSizeFromSurface(format, maxWidth_, maxHeight_) <= plan_.surfaceBytes) {
            surface_->Init(maxWidth_, maxHeight_, format);
            return;
        }
    }
    if (!params_.enableMemoryReallocation) {
        trace_.WriteMessage("Error: more memory is needed to decode this image, but memory reallocation is disabled.");
        LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    // The plan is made anew for this picture, never for the widest picture seen combined with the
    // tallest: the configured plan and a surface of this picture's size. The allocation is kept
    // where it holds the new plan, so a picture as large as one before costs no allocation.
    hostTimerStart(memoryTimer_, verbose);
    try {
        CommitOwnPlan(Plan(), w, h, format);
    } catch (const lumoException& e) {
        if (e.GetStatus() == LUMO_INSUFFICIENT_HOST_MEMORY) throw;
        trace_.WriteMessage("Error: more memory is needed to decode this image, but memory reallocation is failed.");
        LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
    }
    report->reallocationTime = hostTimerEnd(memoryTimer_, verbose);
}

void Decoder_J2K::Transform(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size,
                            lumoDecoderJ2kReport_t* report) {
    if (!initialised_) {
        trace_.WriteMessage("Library init failed");
        trace_.FlushStream();
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    if (report == nullptr || (stream == nullptr && size != 0)) LUMO_THROW(LUMO_INVALID_VALUE);
    // The images of an open batch keep their samples in the planes a picture would lay out anew
    // (and a refused picture would give back): the picture waits until the batch is handed out.
    if (const unsigned open = OccupiedSlots()) {
        trace_.WriteMessage(("Error: a batch is open (" + std::to_string(open) +
                             " images added or waiting to be handed out): a single image is decoded once "
                             "GetNextDecodedImage has handed out the last of them.")
                                .c_str());
        trace_.FlushStream();
        LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    }
    endedBatch_ = 0;
    const bool verbose = params_.verbose;
    hostTimerStruct total;
    hostTimerStart(&total);
    hostTimerStart(stageTimer_, verbose);
    std::memset(report, 0, offsetof(lumoDecoderJ2kReport_t, comment));
    WorkGuard work(*this);
    // A refused picture leaves the plan as it found it (its queued work settled first).
    const SavedPlan saved = SavePlan();
    try {
        DecodePicture(dyn, stream, size, report);
    } catch (...) {
        work.Settle();
        RestorePlan(saved);
        throw;
    }
    report->totalTime = hostTimerEnd(&total);
    ++completedImages_;
    FillReport(report);
    work.Disarm();
}

void Decoder_J2K::DecodePicture(lumoDecoderJ2kDynamicParameters_t* dyn, unsigned char* stream, size_t size,
                                lumoDecoderJ2kReport_t* report) {
    const bool verbose = params_.verbose;
    cudaStream_t s = streams_[0];
    surfaceWritten_ = false;
    ParseImage(dyn, stream, size);
    const lumoSurfaceFormat_t format = parsed_.format;
    EnsureSurface(format, report);
    // Work the caller queued on the surface (an export of the previous picture) comes first: the
    // tiles write the surface from the decoder's own stream, which does not wait for the caller's.
    CudaRequire(trace_, cudaStreamSynchronize(GetDefaultStream()), __LINE__);
    // The GPU form of Tier-1 copies each turn's code-blocks into the plan's device parts, which
    // each tile grows to its largest code-block before its work is launched. With reallocation
    // off, where the allocation held takes parts as large as the whole stream, a picture of
    // several tiles has them laid out so now: no code-block of it can then be refused once the
    // work of its first tiles has started.
    if (!HostPasses() && !params_.enableMemoryReallocation && image_->tileCount > 1 && device_.Base() != nullptr &&
        plan_.planes > 0) {
        const Plan whole = plan_.Joined(Tier1Need(input_->Length()));
        if (!(whole == plan_)) {
            try {
                CommitPlan(whole, maxWidth_, maxHeight_, surface_->surfaceFmt, false, false);
            } catch (const lumoException& e) {
                if (e.GetStatus() != LUMO_INSUFFICIENT_DEVICE_MEMORY) throw;
                (void)cudaGetLastError();
            }
        }
    }
    if (verbose) report->tier2Time = hostTimerEnd(stageTimer_) - report->reallocationTime;
    hostTimerStart(stageTimer_, verbose);
    Image& im = *image_;
    const int D = parsed_.discarded;
    const int channels = parsed_.channels;
    const bool reversible = parsed_.reversible;
    const double fraction = parsed_.fraction;
    const int64_t x0 = windowX0_, y0 = windowY0_, ww = windowW_, wh = windowH_;

    // Tiles of the window (all without one), in index order.
    if (!parsed_.emptyWindow) {
        for (int t = 0; t < im.tileCount; ++t) {
            // The tile's rectangle on the output grid at the decoded resolution.
            int64_t cx0, cx1, cy0, cy1;
            if (!TileOnOutputGrid(t, D, channels, &cx0, &cx1, &cy0, &cy1)) continue;
            if (windowW_ && (cx1 <= x0 || cx0 >= x0 + ww || cy1 <= y0 || cy0 >= y0 + wh)) continue;
            DecodeTile(t, D, reversible, channels, report, fraction);
        }
    }
    report->codeblockCount = codeblockCount_;
    CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
    if (verbose) report->outputTime += hostTimerEnd(stageTimer_);
}

void Decoder_J2K::DecodeTile(int t, int D, bool reversible, int channels, lumoDecoderJ2kReport_t* report,
                             double fraction) {
    const bool verbose = params_.verbose;
    cudaStream_t s = streams_[0];
    const TileSize size = ReadTile(t, channels, true);
    const int planeCount = size.planes;
    const uint64_t samples = size.samples, blocks = size.blocks;
    // Both forms gather the records and bytes into the host room, which grows alone: the CPU form
    // reads them there, the staged form copies them into the device plan's parts launch by launch.
    const bool hostPasses = HostPasses();
    Plan work;
    work.compressedBytes = input_->Length() + 16 * blocks + 64;
    work.records = blocks;
    work.segments = size.segments;
    // The tile's own planes: one per decoded component and the two spares, of its own area.
    Plan need = hostPasses ? Plan() : Tier1Need(size);
    need.planeSamples = std::max<uint64_t>((samples + 255) / 256 * 256, 256);
    need.planes = uint64_t(planeCount) + 2;
    // Until a tile of this picture is in the surface, a growth need not carry the surface over.
    const PictureOutput own{unsigned(std::max(outputWidth_, 1)), unsigned(std::max(outputHeight_, 1)), parsed_.format};
    Ensure(need, params_.enableMemoryReallocation || !plan_.Covers(need) ? params_.enableMemoryReallocation : true,
           surfaceWritten_, &own);
    EnsureHostWork(work);

    if (hostCompressed_ == nullptr || hostWork_.compressedBytes < work.compressedBytes) LUMO_THROW(LUMO_INTERNAL_ERROR);
    hostRecords_.clear();
    hostSegments_.clear();
    hostEmpty_.clear();
    uint64_t offset = 0;
    int32_t* planes = planes_.GetBase();
    if (hostPasses) {
        // The CPU form: Tier-1 reads the host bytes and starts on the first code-blocks gathered.
        if (verbose) {
            report->tier2Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
        GatherAndDecode(t, D, channels, fraction, planes, reversible, work.compressedBytes);
        if (hostSegments_.size() > hostWork_.segments || hostRecords_.size() > hostWork_.records)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (verbose) {
            report->tier1Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
    } else {
        GatherTile(t, D, channels, fraction, planes, &offset, work.compressedBytes, s);
        if (verbose) {
            report->tier2Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        RunTier1(offset, reversible, report, s);
    }
    // Inverse wavelet transform of the kept levels through the two spare planes; each component's
    // result stays where the transform left it.
    const uint64_t planeStride = plan_.planeSamples;
    int32_t* spare = planes + planeStride * uint64_t(planeCount);
    int32_t* scratch = planes + planeStride * uint64_t(planeCount + 1);
    // On the CPU the last level and the output stage run as one pass where the tile allows it
    // (its time counts as the wavelet's); otherwise the staged kernels.
    if (FusedTile(t, D, reversible, channels, planes, spare, scratch, s)) {
        surfaceWritten_ = true;
        if (verbose) {
            report->dwtTime += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        return;
    }
    int32_t* result[3] = {nullptr, nullptr, nullptr};
    InverseTile(t, D, reversible, channels, planes, spare, scratch, s, result);
    if (verbose) {
        report->dwtTime += hostTimerEnd(stageTimer_);
        hostTimerStart(stageTimer_);
    }
    OutputTile(t, D, reversible, channels, planes, s, result);
    surfaceWritten_ = true;
}

Decoder_J2K::TileSize Decoder_J2K::ReadTile(int t, int channels, bool keepWhatWasRead) {
    Image& im = *image_;
    const int tx = t % im.tilesX, ty = t / im.tilesX;
    try {
        tiles_->SetTile(tx, ty);
    } catch (const Tier2Exception& e) {
        trace_.WriteMessage("Tier2: SetTile() aborted due to exception:");
        trace_.WriteMessage(e.Message());
        // The tile is decoded from the packets read before the refusal; a tile that was never
        // laid out has nothing to decode from.
        if (!keepWhatWasRead || !tiles_->TileLaidOut()) throw;
    }
    const int decoded = std::min(tiles_->GetComponents(), channels);
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    TileSize size;
    size.planes = palette ? 1 : decoded;
    // Sizes of this tile's planes and data.
    for (int c = 0; c < size.planes; ++c) {
        const int nl = std::max(im.tileComponents[t][c]->decompositionLevels, 0);
        size.samples = std::max<uint64_t>(size.samples, uint64_t(tiles_->GetTileComponentWidth(c, nl)) *
                                                            tiles_->GetTileComponentHeight(c, nl));
        for (auto& res : tiles_->Codeblocks()[size_t(c)])
            for (auto& band : res) {
                size.blocks += band.blocks.size();
                for (const CodeblockInfo& info : band.blocks) {
                    if (!info.initialised) continue;
                    uint64_t passes = 0, bytes = 0, lengths = 0;
                    for (int l = 0; l < kMaxLayers; ++l) {
                        passes += uint64_t(std::max(info.passes[l], 0));
                        bytes += uint64_t(std::max(info.lengths[l], 0));
                        lengths += info.segmentLengths[l].size();
                    }
                    size.segments += std::max<uint64_t>(passes, 1);
                    // The largest code-block of the tile: its bytes (never more than the stream
                    // holds), segment lengths and working state.
                    size.largestBytes = std::max(size.largestBytes, std::min<uint64_t>(bytes, input_->Length()));
                    size.largestSegments =
                        std::max(size.largestSegments, std::max(passes, lengths) + uint64_t(kMaxLayers));
                    if (info.width > 0 && info.height > 0)
                        size.largestWords =
                            std::max(size.largestWords, uint64_t(Tier1StateWords(info.width, info.height)));
                }
            }
    }
    size.bytes = input_->Length() + 16 * size.blocks + 64;
    size.segments = std::max(size.segments, size.blocks * 16) + 16;
    return size;
}

// Code-block records handed from the gathering thread to the Tier-1 workers as they are made.
struct Tier1Feed {
    const CodeblockDeviceInfo* records = nullptr;
    std::atomic<int> published{0};  // records [0, published) are whole
    std::atomic<bool> done{false};  // no record comes after `published`
    std::atomic<int> next{0};  // the next record to decode
    bool reversible = true;
    CodeblockDecoder decode = nullptr;  // the build of Tier-1 for every record of the tile

    void Publish(int count) { published.store(count, std::memory_order_release); }
    // Decodes records as they come until the last is taken.
    void Consume() {
        thread_local std::vector<uint32_t> state;
        thread_local std::vector<int32_t> data;
        for (;;) {
            const int i = next.fetch_add(1, std::memory_order_relaxed);
            for (int spins = 0; i >= published.load(std::memory_order_acquire); ++spins) {
                if (done.load(std::memory_order_acquire)) {
                    if (i >= published.load(std::memory_order_acquire)) return;
                    break;
                }
                if (spins < 64) {
#if LUMO_X86_ANY
                    __builtin_ia32_pause();
#endif
                } else {
                    std::this_thread::yield();
                }
            }
            const CodeblockDeviceInfo& cb = records[i];
            // Per-worker scratch: grown to the largest code-block seen, then reused.
            const size_t need = size_t(cb.width + 2) * size_t(cb.height + 2),
                         samples = size_t(cb.width) * size_t(cb.height);
            if (state.size() < need) state.resize(need);
            if (data.size() < samples) data.resize(samples);
            decode(cb, reversible, state.data(), data.data());
        }
    }
};

void Decoder_J2K::GatherAndDecode(int t, int D, int channels, double fraction, int32_t* planes, bool reversible,
                                  uint64_t end) {
#if !J2K_HOST_ROADS
    (void)t, (void)D, (void)channels, (void)fraction, (void)planes, (void)reversible, (void)end;
    LUMO_THROW(LUMO_INTERNAL_ERROR);
#else
    Tier1Feed feed;
    feed.records = hostRecords_.data();
    feed.reversible = reversible;
    // The build of Tier-1 is chosen once for the tile, not for each code-block.
    feed.decode = Tier1CodeblockDecoder();
    // Segment lengths stay where they are gathered, so their room is taken first.
    hostSegments_.reserve(size_t(hostWork_.segments));
    const int workers = std::max(1, cudaCpuWorkerCount());
    // One unit gathers (the first handed out, so it never waits on the others) and then decodes
    // with the rest.
    cudacpu::parallelFor(0, size_t(workers), 1, [&](size_t b, size_t e) {
        for (size_t u = b; u < e; ++u) {
            if (u == 0) {
                struct Done {
                    Tier1Feed& f;
                    ~Done() { f.done.store(true, std::memory_order_release); }
                } done{feed};
                uint64_t offset = 0;
                GatherTile(t, D, channels, fraction, planes, &offset, end, nullptr, &feed);
                for (const CodeblockDeviceInfo& r : hostEmpty_) hostRecords_.push_back(r);
                hostEmpty_.clear();
                feed.Publish(int(hostRecords_.size()));
            }
            feed.Consume();
        }
    });
#endif
}

void Decoder_J2K::GatherTile(int t, int D, int channels, double fraction, int32_t* planes, uint64_t* offsetInOut,
                             uint64_t end, cudaStream_t, Tier1Feed* feed, bool hostBytes) {
    const bool host = feed != nullptr || hostBytes;
    Image& im = *image_;
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    const int planeCount = palette ? 1 : std::min(tiles_->GetComponents(), channels);
    uint64_t& offset = *offsetInOut;
    const uint64_t planeStride = plan_.planeSamples;
    const std::vector<int> nominal = im.GetNominalRangeBits(t);
    for (int c = 0; c < planeCount; ++c) {
        const TileComponent& tc = *im.tileComponents[t][c];
        const int nl = std::max(tc.decompositionLevels, 0);
        Subband* root = tiles_->GetSubbandTree(c);
        int size = 0;
        ComputeOffsetsDWT(root, &size, tiles_->GetTileComponentWidth(c, nl), tiles_->GetTileComponentHeight(c, nl),
                          tiles_->GetTileX0(c, nl), tiles_->GetTileY0(c, nl), nl);
        // Every sample of the kept bands belongs to one code-block, and Tier-1 writes each
        // code-block whole (one without bytes as zeros), so the plane is not cleared first.
        int32_t* plane = planes + planeStride * uint64_t(c);
        const int kept = nl - D;
        for (int r = 0; r <= kept; ++r)
            for (int b = r == 0 ? 0 : 1; b < (r == 0 ? 1 : 4); ++b) {
                Subband* band = root->GetSubbandByIndex(r, b);
                const IntPoint n = band->GetCodeblocksNumber();
                // Every code-block of a kept band counts as decoded, with bytes or without.
                if (n.x > 0 && n.y > 0) codeblockCount_ += uint32_t(n.x) * uint32_t(n.y);
                float scale = 1.0f;
                if (tc.quantizationStyle != 0 && tc.quantization) {
                    const int R = nominal[size_t(c)] + band->gain;
                    const QuantizationParameters& q = *tc.quantization;
                    // Derived steps count the levels below the band from the component's own
                    // level count, which may differ from another component's.
                    if (tc.quantizationStyle == 1)
                        scale = std::ldexp(1.0f, R + nl - band->depth) * q.stepSizes[0][0];
                    else
                        scale = std::ldexp(1.0f, R) * q.stepSizes[size_t(band->resolution)][size_t(band->path)];
                }
                for (int y = 0; y < n.y; ++y)
                    for (int x = 0; x < n.x; ++x) {
                        CodeblockLayers cb;
                        tiles_->GetCodeblock(c, y, x, band, 1, -1, &cb, hostCompressed_, end, offset, fraction);
                        if (cb.width <= 0 || cb.height <= 0 || cb.length <= 0) {
                            // No bytes (or in no packet at all): the rectangle from the band's
                            // code-block grid, cleared by Tier-1.
                            const int cbw = band->codeblockWidth, cbh = band->codeblockHeight;
                            if (cbw <= 0 || cbh <= 0) continue;
                            const int64_t kx0 = band->x0 / cbw, ky0 = band->y0 / cbh;
                            const int64_t bx0 = std::max<int64_t>((kx0 + x) * cbw, band->x0);
                            const int64_t bx1 = std::min<int64_t>((kx0 + x + 1) * cbw, int64_t(band->x0) + band->width);
                            const int64_t by0 = std::max<int64_t>((ky0 + y) * cbh, band->y0);
                            const int64_t by1 =
                                std::min<int64_t>((ky0 + y + 1) * cbh, int64_t(band->y0) + band->height);
                            if (bx1 <= bx0 || by1 <= by0) continue;
                            CodeblockDeviceInfo rec{};
                            rec.width = int(bx1 - bx0);
                            rec.height = int(by1 - by0);
                            rec.stride = band->width;
                            rec.output = plane + band->planeOffset + (bx0 - band->x0) + (by0 - band->y0) * band->width;
                            hostEmpty_.push_back(rec);
                            continue;
                        }
                        int32_t* output = plane + band->planeOffset + (cb.x0 - band->layoutX) +
                                          int64_t(cb.y0 - band->layoutY) * band->width;
                        CodeblockDeviceInfo rec{};
                        // The staged form keeps the offset of the bytes until they are copied.
                        rec.data = host ? hostCompressed_ + cb.dataOffset
                                        : reinterpret_cast<const unsigned char*>(uintptr_t(cb.dataOffset));
                        rec.length = cb.length;
                        rec.width = cb.width;
                        rec.height = cb.height;
                        rec.stride = band->width;
                        rec.missingMsbs = cb.missingMsbs;
                        rec.passes = cb.passes;
                        rec.orientation = band->family;
                        rec.roiShift = tc.roiShift;
                        rec.magnitudeBitplanes = band->magnitudeBitplanes + tc.roiShift;
                        rec.codeblockStyle = tc.codeblockStyle;
                        rec.scale = scale;
                        rec.output = output;
                        rec.segmentCount = int(cb.segmentLengths.size());
                        if (feed) {
                            // The lengths must not move once a worker may read them.
                            if (hostSegments_.size() + cb.segmentLengths.size() > hostSegments_.capacity())
                                LUMO_THROW(LUMO_INTERNAL_ERROR);
                            rec.segmentLengths =
                                rec.segmentCount > 0 ? hostSegments_.data() + hostSegments_.size() : nullptr;
                        } else {
                            rec.segmentLengths = reinterpret_cast<const int*>(hostSegments_.size());
                        }
                        for (int v : cb.segmentLengths) hostSegments_.push_back(v);
                        hostRecords_.push_back(rec);
                        if (feed) feed->Publish(int(hostRecords_.size()));
                    }
            }
    }
    if (hostSegments_.size() > hostWork_.segments || hostRecords_.size() + hostEmpty_.size() > hostWork_.records)
        LUMO_THROW(LUMO_INTERNAL_ERROR);
}

// The fused CPU passes are the CPU road; where the GPU forms are asked for, the staged kernels run them.
bool Decoder_J2K::HostPasses() {
    return cudacpu::kHostPasses && !stagedPasses.load(std::memory_order_relaxed) && cudacpu::hostPasses();
}

void Decoder_J2K::RunTier1(uint64_t offset, bool reversible, lumoDecoderJ2kReport_t* report, cudaStream_t s,
                           bool hostForm) {
    const bool verbose = params_.verbose;
    if (hostForm) {
        for (CodeblockDeviceInfo& r : hostRecords_) {
            const size_t index = reinterpret_cast<size_t>(r.segmentLengths);
            r.segmentLengths = r.segmentCount > 0 ? hostSegments_.data() + index : nullptr;
        }
        for (const CodeblockDeviceInfo& r : hostEmpty_) hostRecords_.push_back(r);
        hostEmpty_.clear();
#if J2K_HOST_ROADS
        if (DecodeAllCodeblocks(hostRecords_.data(), int(hostRecords_.size()), reversible, s) != cudaSuccess)
            LUMO_THROW(LUMO_INTERNAL_ERROR);
#else
        LUMO_THROW(LUMO_INTERNAL_ERROR);
#endif
        if (verbose) {
            CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
            report->tier1Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        return;
    }
    (void)offset;  // the turns copy the spans of their own records
    const size_t decoded = hostRecords_.size();
    for (const CodeblockDeviceInfo& r : hostEmpty_) hostRecords_.push_back(r);
    hostEmpty_.clear();
    // The GPU form's instance is chosen by the image's code-block size (one of the largest instance
    // where a tile's own code-block size outgrows the image's).
    // (A batch has its images in their slots: the records alone tell then.)
    int codeblockWidth = 64, codeblockHeight = 64;
    if (image_ && image_->codeblockSize.size() == 2) {
        codeblockWidth = image_->codeblockSize[0];
        codeblockHeight = image_->codeblockSize[1];
    }
    int needed = 0;
    for (const CodeblockDeviceInfo& r : hostRecords_) needed = std::max(needed, Tier1StateWords(r.width, r.height));
    if (needed > Tier1StateCapacity(codeblockWidth, codeblockHeight)) {
        codeblockWidth = 1024;
        codeblockHeight = 4;
    }
    // A tile cut into small precincts may hold more code-blocks than the plan's parts: they are
    // decoded in turns, each taking as many records as the records, bytes, segment lengths and
    // working states of the plan hold (a code-block's bytes end padded to 8 after two 0xFF).
    unsigned char* deviceData = compressed_.GetBase();
    int32_t* deviceSegments = segments_.GetBase();
    uint16_t* deviceState = tier1State_.GetBase();
    CodeblockDeviceInfo* records = hostRecords_.data();
    const size_t total = hostRecords_.size();
    size_t first = 0;
    while (first < total) {
        uint64_t bytes0 = UINT64_MAX, bytes1 = 0, segments0 = UINT64_MAX, segments1 = 0, words = 0;
        size_t last = first;
        for (; last < total && last - first < plan_.records; ++last) {
            const CodeblockDeviceInfo& r = records[last];
            uint64_t b0 = bytes0, b1 = bytes1, s0 = segments0, s1 = segments1, w = words;
            if (r.length > 0) {
                const uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(r.data));
                b0 = std::min(b0, at);
                b1 = std::max(b1, at + (uint64_t(r.length) + 2 + 7) / 8 * 8);
                w += uint64_t(Tier1StateWords(r.width, r.height));
            }
            if (r.segmentCount > 0) {
                const uint64_t index = uint64_t(reinterpret_cast<uintptr_t>(r.segmentLengths));
                s0 = std::min(s0, index);
                s1 = std::max(s1, index + uint64_t(r.segmentCount));
            }
            if ((b1 > b0 && b1 - b0 > plan_.compressedBytes) || (s1 > s0 && s1 - s0 > plan_.segments) ||
                w > plan_.stateWords)
                break;
            bytes0 = b0;
            bytes1 = b1;
            segments0 = s0;
            segments1 = s1;
            words = w;
        }
        // One code-block alone larger than the plan's room.
        if (last == first) LUMO_THROW(LUMO_INSUFFICIENT_DEVICE_MEMORY);
        if (bytes1 < bytes0) bytes0 = bytes1 = 0;
        if (segments1 < segments0) segments0 = segments1 = 0;
        uint64_t stateAt = 0;
        for (size_t i = first; i < last; ++i) {
            CodeblockDeviceInfo& r = records[i];
            if (r.length > 0) {
                r.data = deviceData + (uint64_t(reinterpret_cast<uintptr_t>(r.data)) - bytes0);
                r.state = deviceState + stateAt;
                stateAt += uint64_t(Tier1StateWords(r.width, r.height));
            } else {
                r.state = nullptr;
            }
            r.segmentLengths =
                r.segmentCount > 0
                    ? deviceSegments + (uint64_t(reinterpret_cast<uintptr_t>(r.segmentLengths)) - segments0)
                    : nullptr;
        }
        // The previous turn's kernel reads the parts the copies overwrite.
        if (first > 0) CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
        CopyAsync(deviceData, hostCompressed_ + bytes0, bytes1 - bytes0, cudaMemcpyHostToDevice);
        CopyAsync(records_.GetBase(), records + first, last - first, cudaMemcpyHostToDevice);
        CopyAsync(deviceSegments, hostSegments_.data() + segments0, segments1 - segments0, cudaMemcpyHostToDevice);
        if (verbose) {
            CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
            const size_t withBytes = first < decoded ? std::min(last, decoded) - first : 0;
            report->transferredBytes += uint32_t((bytes1 - bytes0) + withBytes * sizeof(CodeblockDeviceInfo));
            report->copyTime += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        // CopyAsync queues on the default stream; Tier-1 waits for it there.
        CudaRequire(trace_, cudaStreamSynchronize(GetDefaultStream()), __LINE__);
        const int count = int(last - first);
        cudaError_t launched = cudaSuccess;
        cudacpu::pickForm([&](auto) { launched = DecodeAllCodeblocks(records_.GetBase(), count, reversible, s); },
                          [&](auto) {
                              launched = DecodeAllCodeblocksGPU(count, records_.GetBase(), nullptr, codeblockWidth,
                                                                codeblockHeight, reversible, s);
                          });
        if (launched != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (verbose) {
            CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
            report->tier1Time += hostTimerEnd(stageTimer_);
            hostTimerStart(stageTimer_);
        }
        first = last;
    }
}

void Decoder_J2K::InverseTile(int t, int D, bool reversible, int channels, int32_t* planes, int32_t* spare,
                              int32_t* scratch, cudaStream_t s, int32_t** result, bool strips) {
    Image& im = *image_;
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    const int planeCount = palette ? 1 : std::min(tiles_->GetComponents(), channels);
    const uint64_t planeStride = plan_.planeSamples;
    CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
    for (int c = 0; c < planeCount; ++c) {
        const int nl = std::max(im.tileComponents[t][c]->decompositionLevels, 0);
        const int kept = nl - D;
        int32_t* plane = planes + planeStride * uint64_t(c);
        if (result != nullptr && c < 3) result[c] = plane;
        if (kept < 1) continue;
        const int w = tiles_->GetTileComponentWidth(c, kept), h = tiles_->GetTileComponentHeight(c, kept);
        const int x = tiles_->GetTileX0(c, kept), y = tiles_->GetTileY0(c, kept);
        // The strips assume every level's origin even: the tile-component's at a multiple of 2^kept.
        const int64_t even = (int64_t(1) << std::min(kept, 62)) - 1;
        const bool stripForm = strips && !reversible && ((int64_t(x) | int64_t(y)) & even) == 0;
        float* const fplane = reinterpret_cast<float*>(plane);
        float* const fspare = reinterpret_cast<float*>(spare);
        float* const fscratch = reinterpret_cast<float*>(scratch);
        const cudaError_t made = reversible ? rdwt53_block(plane, spare, scratch, w, h, x, y, kept, s)
                                 : stripForm
                                     ? dwt_lifting::ReverseTransformCDF97(fplane, fspare, fscratch, w, h, kept, s)
                                     : rdwt97_block(fplane, fspare, fscratch, w, h, x, y, kept, s);
        if (made != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
        if (result != nullptr && c < 3) {
            // The component is read from the spare; its own plane is the spare of the next.
            result[c] = spare;
            spare = plane;
        } else {
            CudaRequire(trace_, cudaMemcpyAsync(plane, spare, size_t(w) * size_t(h) * 4, cudaMemcpyDeviceToDevice, s),
                        __LINE__);
        }
    }
}

bool Decoder_J2K::TileOnOutputGrid(int t, int D, int channels, int64_t* x0, int64_t* x1, int64_t* y0,
                                   int64_t* y1) const {
    const Image& im = *image_;
    const int tx = t % im.tilesX, ty = t / im.tilesX;
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    const int planeCount = palette ? 1 : std::min(im.componentCount, channels);
    int xr, yr;
    FinestSubsampling(im, planeCount, &xr, &yr);
    // A point of the reference grid on the output grid: ceil(x / (XRsiz 2^D)) less the image's
    // left edge there, as the components' own sizes are reckoned.
    const int64_t sx = int64_t(xr) << D, sy = int64_t(yr) << D;
    const int64_t ex = CeilDiv64(im.offsetX, sx), ey = CeilDiv64(im.offsetY, sy);
    *x0 = CeilDiv64(im.TileX0(tx), sx) - ex;
    *x1 = CeilDiv64(im.TileX1(tx), sx) - ex;
    *y0 = CeilDiv64(im.TileY0(ty), sy) - ey;
    *y1 = CeilDiv64(im.TileY1(ty), sy) - ey;
    return *x1 > *x0 && *y1 > *y0;
}

bool Decoder_J2K::PrepareOutput(int t, int D, bool reversible, int channels, int32_t* planes, cudaStream_t s,
                                int32_t* const* result, OutputKernel* kernel, unsigned* rowCount) {
    Image& im = *image_;
    const bool palette = jp2_->hasPalette && jp2_->componentCount == 1;
    const int planeCount = palette ? 1 : std::min(tiles_->GetComponents(), channels);
    // The tile on the output grid (the finest component's grid at the decoded resolution).
    int64_t gx0, gx1, gy0, gy1;
    if (!TileOnOutputGrid(t, D, channels, &gx0, &gx1, &gy0, &gy1)) return false;
    int64_t ox0 = 0, oy0 = 0, ox1 = outputWidth_, oy1 = outputHeight_;
    if (windowW_) {
        ox0 = windowX0_;
        oy0 = windowY0_;
        ox1 = ox0 + windowW_;
        oy1 = oy0 + windowH_;
    } else {
        ox1 = int64_t(outputWidth_);
        oy1 = int64_t(outputHeight_);
    }
    const int64_t rx0 = std::max(gx0, ox0), rx1 = std::min(gx1, ox1), ry0 = std::max(gy0, oy0),
                  ry1 = std::min(gy1, oy1);
    if (rx1 <= rx0 || ry1 <= ry0) return false;
    OutputKernel& k = *kernel;
    k = OutputKernel{};
#ifdef J2K_OUTPUT_AVX2
    k.avx2 = HostHasAvx2();
#endif
    k.channels = channels;
    k.components = palette ? 1 : std::min(planeCount, 3);
    k.reversible = reversible;
    k.outBits = int(GetBitsPerChannelFromSurface(format_));
    k.wide = GetBytesPerChannelFromSurface(format_) > 1;
    k.bgr = format_ == LUMO_BGR8;
    k.width = int(rx1 - rx0);
    int minXR, minYR;
    FinestSubsampling(im, palette ? 1 : std::min(im.componentCount, channels), &minXR, &minYR);
    const uint64_t planeStride = plan_.planeSamples;
    for (int c = 0; c < std::min(k.components, 3); ++c) {
        OutputComponent& oc = k.comp[c];
        const int nl = std::max(im.tileComponents[t][c]->decompositionLevels, 0);
        const int kept = nl - D;
        oc.plane = result != nullptr && result[c] != nullptr ? result[c] : planes + planeStride * uint64_t(c);
        oc.width = tiles_->GetTileComponentWidth(c, kept);
        oc.height = tiles_->GetTileComponentHeight(c, kept);
        oc.fx = std::max(1, im.components[c]->subsamplingX / std::max(minXR, 1));
        oc.fy = std::max(1, im.components[c]->subsamplingY / std::max(minYR, 1));
        // Output column rx0 is plane sample (rx0 + grid origin) / fx - the plane's origin.
        const int64_t originX = ((int64_t(im.offsetX) + (minXR - 1)) / minXR + (int64_t(1) << D) - 1) >> D;
        const int64_t originY = ((int64_t(im.offsetY) + (minYR - 1)) / minYR + (int64_t(1) << D) - 1) >> D;
        oc.offsetX = int(rx0 + originX - int64_t(tiles_->GetTileX0(c, kept)) * oc.fx);
        oc.offsetY = int(ry0 + originY - int64_t(tiles_->GetTileY0(c, kept)) * oc.fy);
        oc.bits = palette ? im.paletteIndexBits : im.components[c]->bitDepth;
        if (oc.width <= 0 || oc.height <= 0) {
            // A component with no sample in this tile at the decoded resolution (a narrow edge
            // tile, a coarse subsampling) reads as zeros, from no memory (so no host address
            // reaches a kernel).
            oc.plane = nullptr;
            oc.width = oc.height = 1;
            oc.offsetX = oc.offsetY = 0;
            oc.fx = oc.fy = INT32_MAX;
        }
    }
    for (int c = k.components; c < 3; ++c) k.comp[c] = k.comp[0];
    if (palette) {
        // The image's palette in the device's first table.
        CudaRequire(trace_,
                    cudaMemcpyAsync(paletteTables_.GetBase(), palette_.data(), 3 * 4096 * sizeof(uint32_t),
                                    cudaMemcpyHostToDevice, s),
                    __LINE__);
        k.palette = paletteTables_.GetBase();
        k.paletteColumns = int(std::max<uint32_t>(1, std::min<uint32_t>(jp2_->paletteColumnCount, 3)));
        for (int c = 0; c < 3; ++c)
            k.comp[c].bits = c < im.componentCount ? im.components[c]->bitDepth : k.comp[0].bits;
        // The index of the one plane keeps its own depth.
        k.comp[0].bits = im.components[0]->bitDepth;
    }
    const lumoJ2kMCT_t mct = im.GetMCT(t);
    k.transform = OutputTransform::None;
    if (channels == 3 && k.components == 3 && !palette) {
        if (mct == LUMO_J2K_MCT_REVERSIBLE)
            k.transform = OutputTransform::RCT;
        else if (mct == LUMO_J2K_MCT_IRREVERSIBLE)
            k.transform = OutputTransform::ICT;
        else {
            const bool chromaSubsampled = im.components[0]->subsamplingX == 1 && im.components[0]->subsamplingY == 1 &&
                                          (im.components[1]->subsamplingX > 1 || im.components[1]->subsamplingY > 1) &&
                                          (im.components[2]->subsamplingX > 1 || im.components[2]->subsamplingY > 1);
            if (jp2_->enumeratedColourSpace == 18 || (jp2_->isCodestream && chromaSubsampled))
                k.transform = OutputTransform::SYCC;
        }
    }
    // Destination of the region's first pixel.
    const unsigned outW = unsigned(windowW_ ? windowW_ : unsigned(outputWidth_));
    k.pitch = GetPitchFromSurface(format_, outW);
    const int64_t dx = rx0 - ox0, dy = ry0 - oy0;
    const unsigned bytes = GetBytesPerChannelFromSurface(format_);
    unsigned char* base = static_cast<unsigned char*>(surface_->GetChannelR());
    const uint64_t step = (channels == 3 && !k.wide) ? 3 * bytes : bytes;
    const uint64_t at = uint64_t(dy) * k.pitch + uint64_t(dx) * step;
    k.out[0] = base + at;
    if (channels == 3 && k.wide) {
        k.out[1] = static_cast<unsigned char*>(surface_->GetChannelG()) + at;
        k.out[2] = static_cast<unsigned char*>(surface_->GetChannelB()) + at;
    }
    *rowCount = unsigned(ry1 - ry0);
    return true;
}

void Decoder_J2K::OutputTile(int t, int D, bool reversible, int channels, int32_t* planes, cudaStream_t s,
                             int32_t* const* result) {
    OutputKernel k;
    unsigned rows = 0;
    if (!PrepareOutput(t, D, reversible, channels, planes, s, result, &k, &rows)) return;
    CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
    if (LaunchOutputStage(k, rows, s) != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
}

#if J2K_HOST_ROADS
namespace {
// The output rows of a fused tile: level row f is output row f - firstRow.
struct FusedOutput {
    const OutputKernel* kernel;
    int firstRow;
    static void Emit(const void* user, int f, const void* const* rows) {
        const FusedOutput& o = *static_cast<const FusedOutput*>(user);
        o.kernel->Row(unsigned(f - o.firstRow), rows);
    }
};
}  // namespace
#endif

void DecoderForceStagedPasses(bool force) { stagedPasses.store(force, std::memory_order_relaxed); }

bool Decoder_J2K::FusedTile(int t, int D, bool reversible, int channels, int32_t* planes, int32_t* spare,
                            int32_t* scratch, cudaStream_t s) {
    if (!HostPasses()) return false;
    Image& im = *image_;
    if (jp2_->hasPalette && jp2_->componentCount == 1) return false;
    const int count = std::min(tiles_->GetComponents(), channels);
    if (count != 1 && count != 3) return false;
    // Every component of one geometry, with a level to make.
    const int kept = std::max(im.tileComponents[t][0]->decompositionLevels, 0) - D;
    if (kept < 1) return false;
    const int w = tiles_->GetTileComponentWidth(0, kept), h = tiles_->GetTileComponentHeight(0, kept);
    const int x = tiles_->GetTileX0(0, kept), y = tiles_->GetTileY0(0, kept);
    for (int c = 1; c < count; ++c)
        if (std::max(im.tileComponents[t][c]->decompositionLevels, 0) - D != kept ||
            tiles_->GetTileComponentWidth(c, kept) != w || tiles_->GetTileComponentHeight(c, kept) != h ||
            tiles_->GetTileX0(c, kept) != x || tiles_->GetTileY0(c, kept) != y)
            return false;
    const size_t low = FusedLowSamples(w, h, x, y, kept);
    if (low * size_t(count) > plan_.planeSamples) return false;
    OutputKernel k;
    unsigned rows = 0;
    const uint64_t planeStride = plan_.planeSamples;
    if (!PrepareOutput(t, D, reversible, channels, planes, s, nullptr, &k, &rows)) return true;
    // Output rows one to one with plane rows of the same offset in every component.
    for (int c = 0; c < 3; ++c) {
        const OutputComponent& oc = k.comp[c];
        if (oc.fx != 1 || oc.fy != 1 || oc.width != w || oc.height != h || oc.offsetY != k.comp[0].offsetY)
            return false;
    }
    const int first = k.comp[0].offsetY;
    if (first < 0 || int64_t(first) + rows > h) return false;
#if !J2K_HOST_ROADS
    (void)reversible, (void)spare, (void)scratch, (void)planeStride;
    return false;
#else
    CudaRequire(trace_, cudaStreamSynchronize(s), __LINE__);
    const FusedOutput sink{&k, first};
    // The planes and the surface are device memory: the pass is device work of the stream.
    const cudaError_t made = cudacpu::runAsDeviceWork(s, [&] {
        if (reversible) {
            const int32_t* in[3];
            int32_t *lowOf[3], *scratchOf[3];
            for (int c = 0; c < count; ++c) {
                in[c] = planes + planeStride * uint64_t(c);
                lowOf[c] = spare + low * size_t(c);
                scratchOf[c] = scratch + low * size_t(c);
            }
            rdwt53_fused(in, lowOf, scratchOf, count, w, h, x, y, kept, first, first + int(rows), &FusedOutput::Emit,
                         &sink);
        } else {
            const float* in[3];
            float *lowOf[3], *scratchOf[3];
            for (int c = 0; c < count; ++c) {
                in[c] = reinterpret_cast<const float*>(planes + planeStride * uint64_t(c));
                lowOf[c] = reinterpret_cast<float*>(spare + low * size_t(c));
                scratchOf[c] = reinterpret_cast<float*>(scratch + low * size_t(c));
            }
            rdwt97_fused(in, lowOf, scratchOf, count, w, h, x, y, kept, first, first + int(rows), &FusedOutput::Emit,
                         &sink);
        }
    });
    if (made != cudaSuccess) LUMO_THROW(LUMO_INTERNAL_ERROR);
    return true;
#endif
}

void Decoder_J2K::FillReport(lumoDecoderJ2kReport_t* report) {
    if (!image_) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const Image& im = *image_;
    const unsigned b = GetBytesPerChannelFromSurface(format_);
    surface_->surfaceFmt = format_;
    const unsigned width = windowW_ ? windowW_ : unsigned(std::max(outputWidth_, 0));
    const unsigned height = windowH_ ? windowH_ : unsigned(std::max(outputHeight_, 0));
    report->width = width;
    report->height = height;
    surface_->SetImageSize(width, height);
    report->outputSize = uint64_t(height) * GetAlignedPitch(width, GetNumberOfChannelsFromSurface(format_), b, 4);
    report->readBytes = codestream_ && codestream_->IsInitialized() ? codestream_->NumberOfReadBytes() : 0;
    report->componentCount = uint32_t(im.componentCount);
    report->bitsPerChannel = GetBitsPerChannelFromSurface(format_);
    report->tileCount = uint32_t(im.tileCount);
    report->tilesX = uint32_t(im.tilesX);
    report->tilesY = uint32_t(im.tilesY);
    report->resolutionLevels = uint32_t(im.decompositionLevels + 1);
    report->codeblockWidth = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[0]) : 0;
    report->codeblockHeight = im.codeblockSize.size() == 2 ? uint32_t(im.codeblockSize[1]) : 0;
    report->progression = lumoJ2kProgression_t(im.progressionOrder);
    report->wavelet = lumoJ2kWavelet_t(im.waveletType);
    report->mct = im.tileCount > 0 ? im.GetMCT(0) : LUMO_J2K_MCT_NONE;
    report->comment = nullptr;
    report->commentLength = 0;
    const std::string text = header_ ? header_->Comment() : std::string();
    if (!text.empty()) {
        report->comment = new char[text.size() + 1]();
        std::memcpy(report->comment, text.data(), text.size());
        report->commentLength = uint32_t(text.size());
    }
}

}  // namespace j2k
