// JpegHuffmanDecode.h - the decoder's Huffman tables: comparison with the standard ones, the baseline checks of custom
// tables, the completion of DC tables for re-encoding, and the lookup form the segment decoder reads
#pragma once

#include <cstdint>

#include "JpegTables.h"
#include "lumo/lumoJpeg.h"

// Four Huffman tables in the decoder's lookup form: DC 0, DC 1, AC 0, AC 1.
struct huffmanState_t {
    huffmanTableExtended_t table[4];
};

// Codes of up to kFastBits bits of the four tables resolved in one lookup: entry w (the next kFastBits
// bits of the stream) holds the code length in bits 8..15 and the symbol in bits 0..7, or 0 when the
// code is longer (or no code starts with w).
constexpr unsigned kFastBits = 9;
// For the two AC tables also the symbols whose code and value bits both lie in the first kFastBits
// bits: entry w holds the bits taken in bits 0..7, the zero run in bits 8..11, bit 12 for EOB and the
// coefficient value (0 for ZRL) in bits 16..31; 0 when the symbol is longer.
// The two DC tables likewise: entry w holds the bits of the code and its value bits in bits 0..7 and
// the difference in bits 16..31; 0 when they do not both lie in the first kFastBits bits.
struct huffmanLookup_t {
    uint16_t fast[4][1u << kFastBits];
    int32_t acValue[2][1u << kFastBits];
    int32_t dcValue[2][1u << kFastBits];
};

// True when all four tables are equal in their counts and in all 256 symbol bytes.
bool CompareJpegHuffmanState(const lumoJpegHuffmanState_t* state, const lumoHuffmanTable_t (*tables)[2]);
bool CompareJpegHuffmanState(const lumoJpegHuffmanState_t* a, const lumoJpegHuffmanState_t* b);

// Gives both DC tables a code for every category 0..11 they lack: one code at each length after
// the longest, in ascending category order. LUMO_INVALID_TABLE when that would need a code longer
// than 16 bits (nothing is changed then).
void ExtendHuffmanDCTableTo12bit(lumoJpegHuffmanState_t* state);

// Refuses tables a baseline decoder cannot take, before anything is built (LUMO_INVALID_TABLE):
// more than 256 codes, a DC table of more than 12 symbols or with a symbol above 11, an AC table of
// more than 162 symbols, or counts that are not a prefix code.
void CheckBaselineHuffmanState(const lumoJpegHuffmanState_t* state);

// The decoder's forms of a state's four tables (DC 0, DC 1, AC 0, AC 1).
void BuildDecodingTables(huffmanState_t& tables, huffmanLookup_t& lookup, const lumoJpegHuffmanState_t* state);

// The host tables the lookahead maps are built from. DC: the first 12 symbols of a table with their
// canonical codes; AC: 162 symbols split into run and size. Symbols without a code have length 0.
struct huffmanTableDC {
    uint8_t bits[16] = {};
    uint8_t values[12] = {};
    uint8_t codeLength[12] = {};
    uint16_t codes[12] = {};
    huffmanTableDC() = default;
    explicit huffmanTableDC(const lumoHuffmanTable_t& table);
};
struct huffmanTableAC {
    uint8_t run[162] = {};
    uint8_t size[162] = {};
    uint8_t codeLength[162] = {};
    uint16_t codes[162] = {};
    huffmanTableAC() = default;
    explicit huffmanTableAC(const lumoHuffmanTable_t& table);
};
using huffmanTableAC_t = huffmanTableAC;

// One entry of a lookahead map: what the stream whose next 16 bits are the entry's index holds.
struct huffmanAnalyzedMap_t {
    uint8_t overflowBits;  // bits of the last value beyond the 16-bit window
    uint8_t windowBits;  // bits of the window the entry consumes
    uint8_t valid;  // set once filled
    uint32_t codeLength;  // DC maps: length of the DC code; AC maps: 0
    uint8_t coefficientEnd[8];  // AC: coefficients of the block consumed after symbol 0..7, from the entry's start
    uint8_t bitEnd[8];  // AC: bit offset in the window after symbol 0..7 (code and value bits)
    uint8_t symbolCount;  // AC: symbols in the arrays; DC: 0
    uint8_t endOfBlock;  // AC: the last symbol is EOB

    // Called on the first entry of a map of 65536 entries: fills them all.
    void InitDC(const lumoHuffmanTable_t& table);
    void InitAC(const lumoHuffmanTable_t& table);
    // The recursive step of InitAC along one path of symbols.
    void recurseUpdate(const huffmanTableAC_t& table, unsigned prefix, unsigned prefixBits, unsigned char* bitEnd,
                       unsigned char* coefficientEnd, unsigned char depth);
};

constexpr unsigned kLookaheadEntries = 65536;

// Lookahead maps of the four tables, for walking a scan on the host.
struct huffmanAnalizedState_t {
    uint32_t rebuildNeeded;
    huffmanAnalyzedMap_t dcMaps[2][kLookaheadEntries];
    huffmanAnalyzedMap_t acMaps[2][kLookaheadEntries];
};

// Builds the four maps of a state (DC 0, DC 1, AC 0, AC 1) and clears rebuildNeeded.
void BuildLookaheadMaps(huffmanAnalizedState_t& maps, const lumoJpegHuffmanState_t& state);
