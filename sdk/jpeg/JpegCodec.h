// JpegCodec.h - the component interfaces behind the JPEG handles, the handle records and the encoder class
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "JpegStages.h"
#include "JpegTables.h"
#include "core/CallFrame.h"
#include "core/Component.h"
#include "core/MemSpace.h"
#include "core/SdkTrace.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoJpeg.h"

// The encoder behind a lumoJpegEncoderHandle_t. `info` points to a lumoJfifInfoAsync_t when
// `async` is true, else to a lumoJfifInfo_t.
class IEncoder : public virtual IAttachable {
public:
    virtual void Create(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer) = 0;
    virtual void Encode(unsigned quality, bool async, void* info) = 0;
    virtual void Encode(lumoJpegQuantState_t* quantState, bool async, void* info) = 0;
};

// The decoder behind a lumoJpegDecoderHandle_t.
class IDecoder {
public:
    virtual void Decode(lumoJfifInfo_t* info) = 0;
    virtual void GetAllocatedGpuMemorySize(size_t* size) = 0;
    virtual ~IDecoder() = default;
};

struct lumoJpegEncoderHandleStruct : ComponentHandle<IEncoder> {};
struct lumoJpegDecoderHandleStruct : ComponentHandle<IDecoder> {};

// Baseline JPEG encoder over a source surface of format Trait::format (I8, RGB8, I12 or planar
// 12-bit RGB). One encode: forward DCT with quantisation, run-length tokens, Huffman coding with
// stuffing per segment (one restart interval each, coded in parallel), and the concatenation of the
// segments with their markers into one stream ending with EOI.
template <class Trait>
class JpegEncoder : public AttachableComponent, public virtual IEncoder {
public:
    using BaseComponent::Create;

    JpegEncoder() = default;
    ~JpegEncoder() override;

    void Create(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer) override;
    // Another source whose maxima are `maxWidth` x `maxHeight` (else LUMO_INVALID_VALUE), of the
    // maxima (else LUMO_INVALID_SIZE) and the format the encoder was made for.
    void ChangeSrcBuffer(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* srcBuffer);
    using AttachableComponent::ChangeSrcBuffer;
    void Encode(unsigned quality, bool async, void* info) override;
    void Encode(lumoJpegQuantState_t* quantState, bool async, void* info) override;

    void BeforeAllocation() override;

    unsigned GetMaxBlocks() const { return maxBlocks; }
    unsigned GetMaxSegments() const { return maxSegments; }

private:
    static constexpr bool kTwelveBit = Trait::bitsPerChannel == 12;

    template <class R>
    void FullEncode(unsigned quality, lumoJpegQuantState_t* quantState, R* info);
    void CheckFormat(unsigned jpegFmt) const;

    unsigned maxBlocks = 0;
    unsigned maxSegments = 0;

    DeviceMem<short> dcValues;
    DeviceMem<uint32_t> workBuffer;
    DeviceMem<unsigned> segmentOffsets;
    DeviceMem<unsigned> segmentSizes;
    DeviceMem<unsigned> streamTotal;
    DeviceMem<quantState_t> quantTables;
    DeviceMem<HuffmanDcAcDenseTables_t> denseTables;
    DeviceMem<unsigned> groupSums;

    MemSpace<HostAllocator> hostSpace;
    HostMem<unsigned> hostTotal;
    cudaEvent_t doneEvent = nullptr;

    // Host staging of the tables of the current encode (copied to the device asynchronously).
    quantState_t hostQuant{};
    HuffmanDcAcDenseTables_t hostDense{};
};

// Blocks of a 4:4:4 image of the maximum size (at least 16 x 16): no format needs more.
uint64_t GetMaxDctBlocksCount(unsigned maxWidth, unsigned maxHeight);
