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
struct huffmanLookup_t {
    uint16_t fast[4][1u << kFastBits];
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
