// JpegBlockSeparator.h - rewrites a scan without a usable restart interval into one with a restart marker every 16 MCUs
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "JpegDecodeKernels.h"

// The new scan's interval in MCUs.
constexpr unsigned kSeparatorInterval = 16;

// Where one scan position's data of one MCU lies in the unstuffed input, and the absolute DC values
// of its first and last block.
struct BlockInterval {
    uint64_t startBit;
    uint64_t endBit;
    uint32_t dcBits;
    int firstDc;
    int lastDc;
};

// The walk's table of one AC table: entry w (the next kSkipBits bits) holds, for the whole symbols
// (code and value bits) that lie in w one after another, the bits they take (bits 0..7), the
// coefficients they advance the block by (bits 8..15, 16 for ZRL) and bit 16 when the last is EOB;
// 0 when not even the first symbol lies in w.
constexpr unsigned kSkipBits = 12;

// Scratch of the separator, sized once for the decoder's largest image.
struct BlockSeparatorScratch {
    std::vector<BlockInterval> intervals;  // MCUs x 3
    std::vector<uint8_t> unstuffed;  // the input without markers and stuffing (+ 8 bytes)
    std::vector<unsigned> offsets, ends;  // input segments (MCUs + 2)
    // The walk's tables of both AC tables, and the tables they were built from (kept while those stay).
    std::vector<uint32_t> skip;  // 2 x 2^kSkipBits
    huffmanTableExtended_t skipSource[2] = {};
    bool skipValid[2] = {false, false};
    void Reserve(uint64_t mcus, uint64_t streamBytes);
};

// Walks the scan `data` (size bytes; input restart markers every `restartInterval` MCUs when it is not
// 0) with the lookahead maps of the image's tables and its scan layout (one lookup per DC symbol and
// per group of up to eight AC symbols), then writes into `out` (capacity bytes) a scan with RST
// every 16 MCUs whose first DC of each component after each new marker is coded anew (absolute after
// a new marker, a difference where an input marker is dropped), ending with EOI. Returns its size.
// Data that does not decode (codes no table holds, coefficients past 63, data ending inside an MCU,
// a marker other than RSTn and EOI): LUMO_BITSTREAM_CORRUPT; a new scan that does not fit `out`:
// LUMO_INVALID_SIZE.
unsigned BlockSeparator(const uint8_t* data, unsigned size, unsigned mcuCount, unsigned restartInterval,
                        const huffmanState_t& tables, const huffmanAnalizedState_t& maps,
                        const jpegdecode::McuLayout& layout, uint8_t* out, unsigned capacity,
                        BlockSeparatorScratch& scratch);

// Refuses a scan holding a marker other than RSTn and EOI (LUMO_BITSTREAM_CORRUPT).
void CheckScanMarkers(const uint8_t* data, unsigned size);

// The fused CPU road for a scan without a usable interval: instead of a new scan, one walk over the
// unstuffed input (`offsets` / `ends` bound its `inputSegments` segments, restart markers every
// `restartInterval` MCUs when it is not 0; 8 readable bytes past the data) finds where every run of 16
// MCUs starts, so the segment decoder can start there. The symbols are resolved as the segment decoder
// resolves them (a table of codes of up to kFastBits bits, then the canonical search); the data are
// refused as BlockSeparator refuses them (codes no table holds, coefficients past 63, data ending inside
// an MCU, a first DC of a new segment its tables cannot code): LUMO_BITSTREAM_CORRUPT. `entries` holds
// ceil(mcuCount / 16) entries.
void FindSegmentEntries(const uint8_t* unstuffed, const unsigned* offsets, const unsigned* ends, unsigned inputSegments,
                        unsigned mcuCount, unsigned restartInterval, const huffmanState_t& tables,
                        const huffmanLookup_t& lookup, const jpegdecode::McuLayout& layout,
                        jpegdecode::SegmentEntry* entries, BlockSeparatorScratch& scratch);

// What one walk reads and writes (the arguments of FindSegmentEntries, with the walk's AC tables).
struct SegmentWalk {
    const uint8_t* bytes;
    const unsigned* offsets;
    const unsigned* ends;
    unsigned inputSegments, mcuCount, restartInterval;
    const huffmanState_t* tables;
    const huffmanLookup_t* lookup;
    jpegdecode::McuLayout layout;
    const uint32_t* skip[2];
    jpegdecode::SegmentEntry* entries;
    // When set: the count of entries written so far, stored (release) after each entry.
    std::atomic<unsigned>* progress = nullptr;
};
// FindSegmentEntries' walk, set up (skip tables built when the AC tables changed) but not run.
SegmentWalk PrepareSegmentWalk(const uint8_t* unstuffed, const unsigned* offsets, const unsigned* ends,
                               unsigned inputSegments, unsigned mcuCount, unsigned restartInterval,
                               const huffmanState_t& tables, const huffmanLookup_t& lookup,
                               const jpegdecode::McuLayout& layout, jpegdecode::SegmentEntry* entries,
                               BlockSeparatorScratch& scratch);
// The walk compiled for AVX2 with BMI2 on x86-64 hosts, and the base form; the same entries and statuses.
void WalkSegmentsAvx2(const SegmentWalk& walk);
void WalkSegmentsBase(const SegmentWalk& walk);

// The fused road's launchers of one copy of the decoder's reconstruction and segment walk; every copy gives the
// same image and status.
struct DecodeRoads {
    // Each group of segments Huffman-decoded, then its MCUs reconstructed (fused coefficient layout): every MCU row
    // transformed, its chroma replicated to the luma grid and the pixels inside width x height written in the
    // output's layout.
    void (*reconstruct)(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                        const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup);
    // Over a scan without usable markers: the walk and the decoding and reconstruction of the groups of segments it
    // has found in one launch (`reconstruct` after FindSegmentEntries, with the walk overlapping the decoding).
    void (*walk)(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                 const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup,
                 const SegmentWalk& walk);
    // The same on a device that runs one block at a time: no walk, the segments decoded in order, each from where
    // the one before ended (`kernel.chain` set to its entries).
    void (*chain)(jpegdecode::Output kind, const jpegdecode::HuffmanDecodeKernel& kernel,
                  const jpegdecode::ReconstructArgs& args, unsigned segments, unsigned perGroup);
};
// The base copy, the one compiled for AVX2 with BMI2 (x86-64 hosts) and the one with the NEON forms of the
// reconstruction (aarch64 hosts); a copy this host's build has not is the base one.
const DecodeRoads& DecodeRoadsBase();
const DecodeRoads& DecodeRoadsAvx2();
const DecodeRoads& DecodeRoadsNeon();
