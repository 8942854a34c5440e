// Tier2.h - the codestream of one picture: main header (SIZ, COD, QCD, COM, TLM), one tile-part
// per tile with its packets (one layer, LRCP, one precinct per resolution, EPH after every
// packet header), EOC; and the writer that copies it, bare or in JP2 boxes, into the caller's
// buffer
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Picture.h"
#include "Tier1.h"
#include "lumo/lumoEncoderJ2k.h"

// Bytes that grow without being cleared first: code-block bodies are laid out by a resize and
// copied in afterwards, by all workers.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A growable byte buffer with the packet-header bit writer (bit stuffing after 0xFF).
struct ByteBuffer {
    std::vector<uint8_t, UninitializedAllocator<uint8_t>> data;
    uint32_t bitBuffer = 0;
    int bitCount = 0;  // bits waiting in bitBuffer
    int bitLimit = 8;  // 7 after a 0xFF byte
    void Clear() {
        data.clear();
        bitBuffer = 0;
        bitCount = 0;
        bitLimit = 8;
    }
    void Byte(uint8_t v) { data.push_back(v); }
    void Short(uint16_t v) {
        Byte(uint8_t(v >> 8));
        Byte(uint8_t(v));
    }
    void Int(uint32_t v) {
        Short(uint16_t(v >> 16));
        Short(uint16_t(v));
    }
    void Bit(int b);
    void Bits(uint32_t value, int n);
    // Ends the packet header: the last byte is padded with zeros; a final 0xFF gets a 0x00 byte.
    void Stuff();
};

// The tag tree of B.10.2 over columns x rows leaves.
struct TagTree {
    int columns = 0, rows = 0;
    std::vector<int> value, state;
    std::vector<int> parent;
    void Reset(int columns, int rows);
    void SetValue(int leaf, int v);
    void Encode(ByteBuffer& out, int leaf, int threshold);
};

// Per tile-component band results that Tier-2 reads.
struct BandCodeblocks {
    const Subband* band = nullptr;
    int first = 0;  // index of its first code-block in the tile's record array
};

struct Tier2Input {
    const Picture* picture = nullptr;
    int levels = 0;
    bool lossless = true;
    float quality = 1.0f;
    int codedBitDepth = 8;
    bool mct = false;
    int log2CodeblockWidth = 6, log2CodeblockHeight = 6;
    const lumoJ2kHeaderParameters_t* header = nullptr;
    // Guard bits: 2, more only when a code-block needs more magnitude bit-planes than the
    // exponents with 2 guard bits allow.
    int guardBits = 2;
};

// Magnitude bit-planes Mb of a band (guard bits 2), from the exponent the QCD segment carries.
int BandMagnitudeBits(const Tier2Input& in, SubbandType type, int level);

void EncodeMainHeader(ByteBuffer& out, const Tier2Input& in);
// The tile-part of one tile: SOT, SOD, packets; returns Psot. `records` holds the tile's
// code-blocks in band order (components, resolutions, bands, raster order); their bytes lie in
// `data` (the tile's gathered stretch) at their offsets, after the leading byte.
uint32_t EncodeTile(ByteBuffer& out, const Tier2Input& in, int tile, const Codeblock* records, const uint8_t* data);
void EncodeTLM(ByteBuffer& out, const std::vector<uint32_t>& psot);
void EncodeNumberOfNewCodingPasses(ByteBuffer& out, int passes);
void EncodeCodeblockNumberOfBytes(ByteBuffer& out, int passes, int length, int lblock);

// Copies the buffers one after the other (whole buffers only) into the output; JP2 boxes first
// when asked. Sets streamSize and truncated.
void WriteOutput(const std::vector<const ByteBuffer*>& buffers, bool jp2, int width, int height, int components,
                 int bitDepth, bool sYCC, lumoEncoderJ2kOutput_t* output);
