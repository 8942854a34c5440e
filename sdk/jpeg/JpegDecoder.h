// JpegDecoder.h - the JPEG decoder component: its maxima, destination surface and buffers
#pragma once

#include <cstddef>
#include <cstdint>

#include "JpegCodec.h"

// Four Huffman tables in the decoder's lookup form: DC 0, DC 1, AC 0, AC 1.
struct huffmanState_t {
    huffmanTableExtended_t table[4];
};

// Decodes a baseline JPEG described by a lumoJfifInfo_t into its own destination surface of
// format Trait::format (I8, RGB8, CrCbY, YCbCr or three float channels).
template <class Trait>
class JpegDecoder : public IDecoder {
public:
    // Maxima above 65535: LUMO_INVALID_SIZE. Creates the destination surface (owned) and returns
    // it through dstBuffer.
    JpegDecoder(unsigned maxWidth, unsigned maxHeight, bool checkBytestream, lumoDeviceSurfaceBuffer_t** dstBuffer);
    ~JpegDecoder() override;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    void Decode(lumoJfifInfo_t* info) override;
    void GetAllocatedGpuMemorySize(size_t* size) override;

private:
    unsigned maxWidth;
    unsigned maxHeight;
    uint64_t maxBlocks;
    uint64_t maxCoefficients;
    uint64_t maxStreamSize;
    uint64_t memorySize = 0;
    bool checkBytestream;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;

    MemSpace<DeviceAllocator> deviceSpace;
    DeviceMem<unsigned char> planarBuffer;
    DeviceMem<unsigned char> chromaBuffer;
    DeviceMem<short> coefficients;
    DeviceMem<uint32_t> rleTokens;
    DeviceMem<unsigned char> unstuffedStream;
    DeviceMem<unsigned char> rawStream;
    DeviceMem<quantState_t> quantTables;
    DeviceMem<huffmanState_t> huffmanTables;
    DeviceMem<unsigned> segmentOffsets;
    DeviceMem<uint32_t> errorWord;

    MemSpace<HostAllocator> hostSpace;
    HostMem<unsigned char> separatorOutput;
    HostMem<quantState_t> hostQuantTables;
    HostMem<lumoJpegHuffmanState_t> huffmanCache;
    HostMem<huffmanState_t> standardTables;
    HostMem<huffmanState_t> customTables;
    bool stdTablesLoaded = false;
};
