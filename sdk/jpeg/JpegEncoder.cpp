// JpegEncoder.cpp - the JPEG encoder component: buffers, format checks, the stages of one encode, the record
#include <algorithm>
#include <cstring>

#include "JpegCodec.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

namespace {

// An enumeration field of a caller's record as the number it holds: C callers may store any value.
template <class E>
unsigned RawValue(const E& field) {
    static_assert(sizeof(E) == sizeof(uint32_t), "32-bit enumeration");
    uint32_t v;
    std::memcpy(&v, &field, sizeof(v));
    return v;
}

// Bytes of one segment slot of capacity: the largest segment (32 blocks of 64 words).
constexpr uint64_t kSlotBytes = 8192;

[[noreturn]] void Fail(const char* message, lumoStatus_t status) {
    trace.WriteMessage(message);
    LUMO_THROW(status);
}

}  // namespace

uint64_t GetMaxDctBlocksCount(unsigned maxWidth, unsigned maxHeight) {
    return 3 * GetMcuCount(1, std::max(maxWidth, 16u), std::max(maxHeight, 16u));
}

template <class Trait>
JpegEncoder<Trait>::~JpegEncoder() {
    if (doneEvent != nullptr) (void)cudaEventDestroy(doneEvent);
    hostSpace.Release();
}

template <class Trait>
void JpegEncoder<Trait>::Create(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth != src->maxWidth) Fail("Input width does not match surface width", LUMO_INVALID_VALUE);
    if (maxHeight != src->maxHeight) Fail("Input height does not match surface height", LUMO_INVALID_VALUE);
    // Every stream offset and size is a 32-bit number: the final stream area (and the markers
    // after every segment) must stay below 4 GB.
    const uint64_t blocks = GetMaxDctBlocksCount(maxWidth, maxHeight);
    const uint64_t segments = (blocks + 29) / 30;
    if (segments * (kSlotBytes + 2) >= 0xFFFFFFFFull)
        Fail("MaxWidth and MaxHeight exceed the JPEG encoder's largest image", LUMO_INVALID_SIZE);
    if (cudaEventCreate(&doneEvent) != cudaSuccess) {
        doneEvent = nullptr;
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    AttachSource(src);
    maxBlocks = unsigned(blocks);
    maxSegments = unsigned(segments);
    BaseComponent::Create(&trace);
    if (hostSpace.GetBasePointer() != nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    hostSpace.Register(hostTotal, 1);
    hostSpace.Commit();
    *hostTotal.GetBase() = 0;
}

template <class Trait>
void JpegEncoder<Trait>::BeforeAllocation() {
    Register(dcValues, maxBlocks);
    Register(workBuffer, uint64_t(maxSegments) * 4096);
    Register(segmentOffsets, maxSegments);
    Register(segmentSizes, maxSegments);
    Register(streamTotal, 1);
    Register(quantTables, 1);
    Register(denseTables, 1);
    Register(groupSums, (uint64_t(maxSegments) + 63) / 64);
}

template <class Trait>
void JpegEncoder<Trait>::ChangeSrcBuffer(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src) {
    if (src == nullptr || srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth != src->maxWidth) Fail("Input width does not match surface width", LUMO_INVALID_VALUE);
    if (maxHeight != src->maxHeight) Fail("Input height does not match surface height", LUMO_INVALID_VALUE);
    // The encoder's stages and tables serve the maxima and the format it was made for, whatever
    // the current source has become since.
    if (src->maxWidth != madeMaxWidth) Fail("Input width does not match surface width", LUMO_INVALID_SIZE);
    if (src->maxHeight != madeMaxHeight) Fail("Input height does not match surface height", LUMO_INVALID_SIZE);
    ::RequireSourceFormat(src, madeFormat, trace);
    srcBuffer = src;
}

template <class Trait>
void JpegEncoder<Trait>::Encode(unsigned quality, bool async, void* info) {
    // Every quality above 100 gives the table of ones.
    quality = std::min(quality, 101u);
    if (async)
        FullEncode(quality, nullptr, static_cast<lumoJfifInfoAsync_t*>(info));
    else
        FullEncode(quality, nullptr, static_cast<lumoJfifInfo_t*>(info));
}

template <class Trait>
void JpegEncoder<Trait>::Encode(lumoJpegQuantState_t* quantState, bool async, void* info) {
    if (quantState == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (async)
        FullEncode(0, quantState, static_cast<lumoJfifInfoAsync_t*>(info));
    else
        FullEncode(0, quantState, static_cast<lumoJfifInfo_t*>(info));
}

// The sampling formats served: gray sources give grayscale (and 8-bit gray also 4:2:0 with neutral
// chroma), colour sources 4:4:4, 4:2:2 and 4:2:0.
template <class Trait>
void JpegEncoder<Trait>::CheckFormat(unsigned jpegFmt) const {
    if (Trait::channels == 1) {
        if (jpegFmt == LUMO_444 || jpegFmt == LUMO_422)
            Fail("JPEG format mismatch with number of colors", LUMO_INVALID_VALUE);
        if (jpegFmt == LUMO_GRAYSCALE) return;
        if (jpegFmt == LUMO_420 && !kTwelveBit) return;
    } else {
        if (jpegFmt == LUMO_GRAYSCALE) Fail("JPEG format mismatch with number of colors", LUMO_INVALID_VALUE);
        if (jpegFmt <= LUMO_420) return;
    }
    Fail("Unsupported JPEG format", LUMO_INVALID_VALUE);
}

template <class Trait>
template <class R>
void JpegEncoder<Trait>::FullEncode(unsigned quality, lumoJpegQuantState_t* quantState, R* info) {
    constexpr bool kToHost = std::is_same_v<R, lumoJfifInfo_t>;
    trace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    if (info == nullptr || srcBuffer == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    RequireSourceFormat(trace);
    if (RawValue(info->jpegMode) != LUMO_JPEG_SEQUENTIAL_DCT)
        Fail("Unsupported JPEG mode: just sequential DCT", LUMO_INVALID_VALUE);
    const unsigned fmt = RawValue(info->jpegFmt);
    CheckFormat(fmt);
    const uint32_t capacity = info->bytestreamSize;
    if (kToHost && info->bytestream == nullptr) Fail("Bytestream pointer is null", LUMO_INVALID_VALUE);

    const unsigned width = srcBuffer->width;
    const unsigned height = srcBuffer->height;
    const uint64_t blocks64 = uint64_t(blocksPerMcu[fmt]) * GetMcuCount(fmt, width, height);
    if (width == 0 || height == 0 || blocks64 > maxBlocks) Fail("Jpeg encoder failed", LUMO_INVALID_SIZE);
    const unsigned blocks = unsigned(blocks64);
    const unsigned bps = blocksPerSegment[fmt];
    const unsigned segments = (blocks + bps - 1) / bps;
    if (segments > maxSegments) Fail("Jpeg encoder failed", LUMO_INVALID_SIZE);

    // An error left pending by earlier, unrelated work was reported there; the launch checks of this
    // encode look at its own launches only.
    (void)cudaGetLastError();

    // Quantisation tables: the caller's (8-bit streams hold steps up to 255) or the quality's.
    if (quantState == nullptr)
        GenerateQuantTables(Trait::format, hostQuant, int(quality));
    else
        PrepeareQuantTables(hostQuant, quantState, !kTwelveBit);
    CopyAsync(quantTables, &hostQuant, 1);

    uint32_t* work = workBuffer.GetBase();
    const uint64_t halfWords = uint64_t(maxSegments) * 2048;
    uint32_t* firstHalf = work;
    uint32_t* secondHalf = work + halfWords;

    using Sample = typename Trait::SampleType;
    const Sample* r = static_cast<const Sample*>(srcBuffer->GetChannelR());
    const Sample* g = static_cast<const Sample*>(srcBuffer->GetChannelG());
    const Sample* b = static_cast<const Sample*>(srcBuffer->GetChannelB());
    std::memset(&info->huffmanState, 0, sizeof(info->huffmanState));
    info->huffmanState = kTwelveBit ? huffmanStandard_12bits : huffmanStandard_8bits;
    GenerateHuffmanDenseTables(&hostDense, &info->huffmanState);
    CopyAsync(denseTables, &hostDense, 1);

    EncodeSegments<Trait>(lumoJpegFormat_t(fmt), quantTables.GetBase(), denseTables.GetBase(), r, g, b, height, width,
                          srcBuffer->pitch, blocks, bps, firstHalf, segmentSizes.GetBase(), dcValues.GetBase(),
                          secondHalf);

    cudaEvent_t event = doneEvent;
    ConcatBytestream(firstHalf, segmentSizes.GetBase(), segments, bps * 64, segmentOffsets.GetBase(),
                     groupSums.GetBase(), secondHalf, streamTotal.GetBase(), hostTotal.GetBase(), &event,
                     halfWords * 4);

    const bool colourScan = Trait::channels == 3 || fmt == LUMO_420;
    info->scanMap.quantTableMask = colourScan ? 0x00010100u : 0u;
    info->scanMap.huffmanTableMask[0] = colourScan ? 0x00010100u : 0u;
    info->scanMap.huffmanTableMask[1] = colourScan ? 0x00010100u : 0u;
    info->scanMap.scanChannelMask = colourScan ? 0x00020100u : 0u;

    if (cudaEventSynchronize(doneEvent) != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    const uint64_t total = *hostTotal.GetBase();
    const uint64_t streamSize = total + 2ull * segments;
    // A segment whose coded bytes outgrew its slot makes the total 0xFFFFFFFF.
    if (total >= kSegmentOverflow || streamSize > halfWords * 4) Fail("Jpeg encoder failed", LUMO_INVALID_SIZE);

    if constexpr (kToHost) {
        if (streamSize > capacity) Fail("Bytestream buffer is too small", LUMO_INVALID_SIZE);
        CopyAsync(info->bytestream, reinterpret_cast<const unsigned char*>(secondHalf), streamSize,
                  cudaMemcpyDeviceToHost);
        DefaultStreamSynchronize();
    } else {
        info->bytestream = reinterpret_cast<unsigned char*>(secondHalf);
    }
    info->bytestreamSize = uint32_t(streamSize);

    for (unsigned i = 0; i < 4; ++i) {
        const unsigned id = i == 0 ? 0 : 1;
        if (quantState == nullptr)
            GenerateQuantTable(Trait::format, info->quantState.table[i], id, int(quality), true, true);
        else
            PrepareQuantTable(info->quantState.table[i], quantState, id, true, !kTwelveBit);
    }
    info->height = height;
    info->width = width;
    info->restartInterval = restartIntervalOf[fmt];
    info->bitsPerChannel = kTwelveBit ? 12 : 8;
}

template class JpegEncoder<SurfaceTrait<LUMO_I8>>;
template class JpegEncoder<SurfaceTrait<LUMO_RGB8>>;
template class JpegEncoder<SurfaceTrait<LUMO_I12>>;
template class JpegEncoder<SurfaceTrait<LUMO_RGB12_PLANAR>>;
