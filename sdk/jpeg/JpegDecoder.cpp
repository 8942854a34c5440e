// JpegDecoder.cpp - the JPEG decoder component: maxima, destination surface, one device and one pinned allocation
#include "JpegDecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/lumoException.h"

namespace {
inline uint64_t Pad8(uint64_t v) { return (v + 7) & ~uint64_t(7); }
inline uint64_t Pad32(uint64_t v) { return (v + 31) & ~uint64_t(31); }
}  // namespace

template <class Trait>
JpegDecoder<Trait>::JpegDecoder(unsigned maxWidthIn, unsigned maxHeightIn, bool check, lumoDeviceSurfaceBuffer_t** dst)
    : checkBytestream(check) {
    if (maxWidthIn > 65535 || maxHeightIn > 65535) LUMO_THROW(LUMO_INVALID_SIZE);
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    maxWidth = std::max(maxWidthIn, 64u);
    maxHeight = std::max(maxHeightIn, 64u);
    maxBlocks = ((uint64_t(maxHeight) + 7) / 8) * ((uint64_t(maxWidth) + 7) / 8);
    const uint64_t perBlock = Trait::channels == 1 ? 64 : 192;
    maxCoefficients = maxBlocks * perBlock;
    maxStreamSize = maxCoefficients + 2 + 3 * (maxBlocks / 16);
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> surface(
        new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, Trait::format));

    const uint64_t planes = Trait::channels == 1 ? 1 : 3;
    deviceSpace.Register(surface->GetBuffer(), surface->GetBufferSize());
    deviceSpace.Register(planarBuffer, planes * Pad8(maxWidth) * Pad8(maxHeight));
    deviceSpace.Register(chromaBuffer, Pad8(maxWidth) * Pad8(maxHeight));
    deviceSpace.Register(coefficients, Pad32(maxBlocks) * perBlock);
    deviceSpace.Register(rleTokens, Pad32(maxBlocks) * perBlock);
    deviceSpace.Register(unstuffedStream, maxStreamSize);
    deviceSpace.Register(rawStream, maxStreamSize);
    deviceSpace.Register(quantTables, 1);
    deviceSpace.Register(huffmanTables, 1);
    deviceSpace.Register(segmentOffsets, maxBlocks);
    deviceSpace.Register(errorWord, 1);
    trace.Write("cudaMalloc. Requested size, KB", float(deviceSpace.GetRequestedSize()) / 1024.0f);
    deviceSpace.Commit();
    trace.WriteMessage("\tcudaMalloc: SUCCESS");
    memorySize += deviceSpace.GetRequestedSize();

    hostSpace.Register(separatorOutput, maxStreamSize);
    hostSpace.Register(hostQuantTables, 1);
    hostSpace.Register(huffmanCache, 1);
    hostSpace.Register(standardTables, 1);
    hostSpace.Register(customTables, 1);
    hostSpace.Commit();

    // The standard tables are expanded once, here.
    Clear(huffmanCache);
    Clear(standardTables);
    Clear(customTables);
    huffmanState_t* standard = standardTables.GetBase();
    GenerateHuffmanExtendedTable(standard->table[0], huffmanStandard_8bits.table[0][0]);
    GenerateHuffmanExtendedTable(standard->table[1], huffmanStandard_8bits.table[0][1]);
    GenerateHuffmanExtendedTable(standard->table[2], huffmanStandard_8bits.table[1][0]);
    GenerateHuffmanExtendedTable(standard->table[3], huffmanStandard_8bits.table[1][1]);
    Copy(huffmanTables, standardTables);
    stdTablesLoaded = true;

    dstBuffer = surface.release();
    *dst = dstBuffer;
}

template <class Trait>
JpegDecoder<Trait>::~JpegDecoder() {
    delete dstBuffer;
    hostSpace.Release();
    deviceSpace.Release();
}

template <class Trait>
void JpegDecoder<Trait>::GetAllocatedGpuMemorySize(size_t* size) {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = size_t(memorySize);
}

template <class Trait>
void JpegDecoder<Trait>::Decode(lumoJfifInfo_t* info) {
    if (info == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    uint32_t format;  // as the number it holds: C callers may store any value
    std::memcpy(&format, &info->jpegFmt, sizeof(format));
    if (Trait::format == LUMO_I8 && format != LUMO_GRAYSCALE) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    if (Trait::format == LUMO_RGB8 && format == LUMO_GRAYSCALE) LUMO_THROW(LUMO_UNAPPLICABLE_OPERATION);
    // The decoding stages are not part of this library yet.
    LUMO_THROW(LUMO_INVALID_VALUE);
}

template class JpegDecoder<SurfaceTrait<LUMO_I8>>;
template class JpegDecoder<SurfaceTrait<LUMO_RGB8>>;
template class JpegDecoder<SurfaceTrait<LUMO_CRCBY>>;
template class JpegDecoder<SurfaceTrait<LUMO_YCBCR>>;
template class JpegDecoder<SurfaceTrait<LUMO_C3X32>>;
