// JpegDecoder.h - the JPEG decoder component: its maxima, destination surface and buffers
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegBlockSeparator.h"
#include "JpegCodec.h"
#include "JpegDecodeKernels.h"
#include "JpegHuffmanDecode.h"
#include "JpegStages.h"

#include <memory>

// Decodes a baseline JPEG described by a lumoJfifInfo_t into its own destination surface of
// format Trait::format (I8, RGB8, CrCbY, YCbCr or three float channels). On the CPU device the
// restart segments are Huffman-decoded in parallel (DC prediction undone within each segment), then
// MCU rows are transformed, their chroma replicated and converted in parallel. The staged kernels
// (tokens, run-length expansion into coefficient planes, DC restoration by prefix sums) give the
// same image.
template <class Trait>
class JpegDecoder : public IDecoder {
public:
    // Maxima above 65535: LUMO_INVALID_SIZE. Creates the destination surface (owned) and returns
    // it through dstBuffer.
    JpegDecoder(unsigned maxWidth, unsigned maxHeight, bool checkBytestream, lumoDeviceSurfaceBuffer_t** dstBuffer);
    ~JpegDecoder() override;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Statuses, in the order they are checked: a null record 7; the I8 decoder on a colour image or
    // the RGB8 decoder on a gray one 8; a precision other than 8 bits, a lossless record or a
    // format above 3 18; a width or height of 0 or above the maxima 9; table or channel mask bytes
    // out of range 17; a float image whose row is not a multiple of 4 floats 10; custom Huffman
    // tables beyond baseline 11; data longer than the stream buffers 9; with checkBytestream, fewer
    // markers than segments or a segment that does not decode 12 (without it such data decodes to
    // undefined pixels, safely). A restart interval of 1 to 1024 MCUs is used as it is (one segment
    // when above the MCU count); with any other the host finds where every 16 MCUs start (the
    // staged kernels: rewrites the scan with a marker every 16 MCUs, in the decoder's own buffer),
    // and those runs are decoded in parallel; the record is not changed.
    void Decode(lumoJfifInfo_t* info) override;
    void GetAllocatedGpuMemorySize(size_t* size) override;

private:
    void PrepareHuffmanTables(const lumoJfifInfo_t* info, bool rebuild);
    jpegdecode::Unstuffed UnstuffInChunks(unsigned size, unsigned segments);
    // Whether a segment failed to decode: the device's error word read back after the stream's work.
    bool SegmentFailed();
    void Reconstruct(const jpegdecode::McuLayout& layout, unsigned mcusPerRow, unsigned mcuRows,
                     unsigned paddedMcuCount);

    unsigned maxWidth;
    unsigned maxHeight;
    uint64_t maxBlocks;
    uint64_t maxCoefficients;
    uint64_t maxStreamSize;
    uint64_t memorySize = 0;
    bool checkBytestream;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;

    MemSpace<DeviceAllocator> deviceSpace;
    DeviceMem<unsigned char> planarBuffer;  // staged form: Y, Cb, Cr planes of pad8 width x pad8 height
    DeviceMem<unsigned char> chromaBuffer;  // staged form: one chroma plane before it is brought to full size
    DeviceMem<short> coefficients;
    DeviceMem<jpegdecode::rleToken_t> rleTokens;
    DeviceMem<unsigned char> unstuffedStream;
    DeviceMem<unsigned char> rawStream;
    DeviceMem<quantState_t> quantTables;
    DeviceMem<huffmanState_t> huffmanTables;
    DeviceMem<huffmanLookup_t> huffmanLookup;
    DeviceMem<jpegdecode::DequantTable> dequantTables;
    DeviceMem<unsigned> segmentOffsets;
    DeviceMem<unsigned> segmentEnds;
    DeviceMem<uint32_t> errorWord;
    DeviceMem<unsigned> chunkKept;  // per 128-byte chunk of the data, then their exclusive prefix sums
    DeviceMem<unsigned> chunkMarkers;  // the same for the markers
    DeviceMem<short> dcPrefix;  // staged form: prefix sums of each plane's DC differences
    DeviceMem<short> segmentBase;  // staged form: per segment, the prefix sum before its first MCU
    DeviceMem<short> scanTotal;
    DeviceMem<jpegdecode::SegmentEntry> segmentEntries;  // fused form of a scan without usable markers
    std::unique_ptr<ScanOperation<short>> dcScan;

    MemSpace<HostAllocator> hostSpace;
    HostMem<unsigned char> separatorOutput;
    HostMem<quantState_t> hostQuantTables;
    HostMem<lumoJpegHuffmanState_t> huffmanCache;
    HostMem<huffmanState_t> standardTables;
    HostMem<huffmanLookup_t> standardLookup;
    HostMem<huffmanState_t> customTables;
    HostMem<huffmanLookup_t> customLookup;
    HostMem<huffmanAnalizedState_t> customMaps;  // built only when a scan with custom tables is rewritten
    // What the host computes for the device and reads back from it, passed by copies.
    HostMem<jpegdecode::DequantTable> hostDequantTables;
    HostMem<uint32_t> hostErrorWord;
    HostMem<unsigned> hostChunkKept;
    HostMem<unsigned> hostChunkMarkers;
    bool stdTablesLoaded = false;
    bool customValid = false;  // huffmanCache and customTables hold a set
    bool customExtended = false;  // customTables were built from DC tables completed for re-encoding
    lumoJpegHuffmanState_t customSource{};  // the tables customTables were built from

    BlockSeparatorScratch separatorScratch;
};
