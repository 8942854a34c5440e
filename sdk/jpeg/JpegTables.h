// JpegTables.h - quantisation tables from a quality or the caller, fixed Huffman tables, and their device forms
#pragma once

#include <cstdint>

#include "lumo/lumoJpeg.h"

// Quantisation steps of one table and their reciprocals, both in zigzag order.
struct quantTableExtended_t {
    float value[64];
    float reciprocal[64];
};

// The four tables the kernels read: 0 luma, 1 to 3 chroma.
struct quantState_t {
    uint32_t reserved;
    quantTableExtended_t table[4];
};

// The encoder's code table: two halves of 256 entries (luma, chroma). In a half, the AC symbol of run R
// and size S sits at S * 16 + R and the DC size category n at 240 + n. Each entry holds the code in
// bits 0..15 and the code length in bits 16 and up; unused entries are 0.
struct HuffmanDcAcDenseTables_t {
    uint32_t table[512];
};

// The decoder's lookup form of one Huffman table.
struct huffmanTableExtended_t {
    uint8_t bucket[16];
    uint8_t alphabet[256];
    uint16_t code[256];  // code of each symbol, by symbol value
    uint8_t length[256];  // code length of each symbol, 0 when absent
    uint8_t valueOffset[16];  // index in alphabet of the first symbol of each length
    uint16_t minCode[16];  // first code of each length
    uint16_t maxCode[16];  // first code of each length plus the number of codes of that length
};

// Example tables of baseline JPEG, natural order: [0] luminance, [1] chrominance.
extern const uint16_t standard_8bits[2][64];
// For each natural (row-major) index, its position in the zigzag sequence.
extern const uint8_t zigzag[64];
// For each zigzag position, its natural index (the inverse of zigzag).
extern const uint8_t zigzagToNatural[64];
// The example Huffman tables for 8-bit data and the own tables for 12-bit data.
extern const lumoJpegHuffmanState_t huffmanStandard_8bits;
extern const lumoJpegHuffmanState_t huffmanStandard_12bits;

// One quality-scaled table from standard_8bits table id (0 luma, 1 chroma). Entries are capped at
// 255 when eightBit is set (every caller sets it) and at 32767 otherwise, and are at least 1.
void GenerateQuantTable(lumoSurfaceFormat_t format, lumoQuantTable_t& table, unsigned id, int quality,
                        bool zigzagOrder = false, bool eightBit = true);
// Tables 0 (luma) and 1 to 3 (chroma) of a quality, in zigzag order, with reciprocals. Returns 0.
int GenerateQuantTables(lumoSurfaceFormat_t format, quantState_t& state, int quality);
// A caller's table id (natural order) with zeros replaced by 1 and, for 8-bit streams, entries above
// 255 lowered to 255, so that the table written to the file is the one the data was quantised with.
void PrepareQuantTable(lumoQuantTable_t& table, const lumoJpegQuantState_t* caller, unsigned id, bool zigzagOrder,
                       bool eightBit = true);
// The four device tables from a caller's tables. Returns 0.
int PrepeareQuantTables(quantState_t& state, const lumoJpegQuantState_t* caller, bool eightBit = true);
void PopulateExtendedQuantTable(quantTableExtended_t& out, const lumoQuantTable_t& in);

// Encoder code table of one DHT table; throws LUMO_INVALID_TABLE for a table that is not a valid
// canonical code.
void GenerateHuffmanDenseTable(uint32_t* out, const lumoHuffmanTable_t& table, bool dcTable);
void GenerateHuffmanDenseTables(HuffmanDcAcDenseTables_t* out, const lumoJpegHuffmanState_t* state);
// Decoder lookup form of one DHT table; throws LUMO_INVALID_TABLE like the dense form.
void GenerateHuffmanExtendedTable(huffmanTableExtended_t& out, const lumoHuffmanTable_t& table);
