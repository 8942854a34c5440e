// JpegTables.cpp - quantisation tables from a quality or the caller, fixed Huffman tables, and their device forms
#include "JpegTables.h"

#include <cassert>
#include <cstring>

#include "core/lumoException.h"

const uint16_t standard_8bits[2][64] = {{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
                                        {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                         24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                         99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};

const uint8_t zigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
                            41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
                            46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

const uint8_t zigzagToNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

lumoHuffmanTable_t MakeTable(const uint8_t (&bucket)[16], const uint8_t* alphabet, unsigned count) {
    lumoHuffmanTable_t t;
    std::memset(&t, 0, sizeof(t));
    std::memcpy(t.bucket, bucket, 16);
    std::memcpy(t.alphabet, alphabet, count);
    return t;
}

const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
                                    0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
                                    0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
                                    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
                                    0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57,
                                    0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
                                    0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92,
                                    0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
                                    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
                                    0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2,
                                    0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// 12-bit data: DC size categories 0..15, AC every run 0..15 with every size 1..14, EOB and ZRL.
const uint8_t kDc12Bits[16] = {0, 0, 6, 3, 1, 1, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0};
const uint8_t kDc12Values[16] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x00, 0x02,
                                 0x03, 0x0A, 0x01, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const uint8_t kAc12Bits[16] = {0, 1, 3, 2, 5, 2, 4, 3, 4, 7, 3, 2, 0, 0, 1, 189};
const uint8_t kAc12Values[226] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x00, 0x06, 0x07, 0x12, 0x21, 0x31, 0x41, 0x08, 0x13, 0x22, 0x51, 0x14, 0x61,
    0x71, 0x09, 0x15, 0x32, 0x81, 0x23, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0xE4, 0x16, 0x52, 0xD1, 0x24, 0x25, 0x33, 0x54,
    0x62, 0xA4, 0xE1, 0xF0, 0x17, 0x34, 0x35, 0x43, 0x64, 0x72, 0xF1, 0x0A, 0x44, 0x74, 0x84, 0x94, 0xD4, 0x18, 0x45,
    0x82, 0x92, 0x26, 0x53, 0x55, 0x63, 0x65, 0xB2, 0xA2, 0x73, 0x93, 0x19, 0x27, 0x83, 0xB4, 0xC2, 0xC4, 0x36, 0xB3,
    0xD2, 0x1A, 0xA3, 0x0B, 0x0C, 0x0D, 0x0E, 0x1B, 0x1C, 0x1D, 0x1E, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x75, 0x76, 0x77, 0x78,
    0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    0xD3, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xE2, 0xE3, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA,
    0xEB, 0xEC, 0xED, 0xEE, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};

lumoJpegHuffmanState_t MakeState(const lumoHuffmanTable_t& dc0, const lumoHuffmanTable_t& dc1,
                                 const lumoHuffmanTable_t& ac0, const lumoHuffmanTable_t& ac1) {
    lumoJpegHuffmanState_t s;
    s.table[0][0] = dc0;
    s.table[0][1] = dc1;
    s.table[1][0] = ac0;
    s.table[1][1] = ac1;
    return s;
}

// Canonical code assignment: calls assign(symbolIndex, code, length) for every code, false for a
// table whose counts do not form a prefix code.
template <class F>
bool AssignCanonicalCodes(const lumoHuffmanTable_t& table, F assign) {
    unsigned code = 0;
    unsigned available = 2;
    unsigned symbol = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        const unsigned n = table.bucket[len - 1];
        if (n > available) return false;
        if (symbol + n > 256) return false;
        for (unsigned i = 0; i < n; ++i) assign(symbol++, code++, len);
        if (code + (available - n) != (1u << len)) return false;
        code = (code << 1) & 0xFFFFu;
        available = (available - n) * 2;
    }
    return true;
}

// Exact quality scaling: the step is the standard entry times scale / 100, halves rounded up.
unsigned ScaledEntry(unsigned standard, int quality, unsigned cap) {
    long scale;
    if (quality <= 0)
        scale = 5000;
    else if (quality < 50)
        scale = 5000 / quality;
    else if (quality <= 100)
        scale = 2 * (100 - quality);
    else
        scale = 0;
    long v = (long(standard) * scale + 50) / 100;
    if (v > long(cap)) v = long(cap);
    if (v <= 0) v = 1;
    return unsigned(v);
}

}  // namespace

const lumoJpegHuffmanState_t huffmanStandard_8bits =
    MakeState(MakeTable(kDcLumaBits, kDcValues, 12), MakeTable(kDcChromaBits, kDcValues, 12),
              MakeTable(kAcLumaBits, kAcLumaValues, 162), MakeTable(kAcChromaBits, kAcChromaValues, 162));

const lumoJpegHuffmanState_t huffmanStandard_12bits =
    MakeState(MakeTable(kDc12Bits, kDc12Values, 16), MakeTable(kDc12Bits, kDc12Values, 16),
              MakeTable(kAc12Bits, kAc12Values, 226), MakeTable(kAc12Bits, kAc12Values, 226));

void GenerateQuantTable(lumoSurfaceFormat_t, lumoQuantTable_t& table, unsigned id, int quality, bool zigzagOrder,
                        bool eightBit) {
    assert(id < 2 && "id < 2");
    if (id >= 2) id = 1;
    const unsigned cap = eightBit ? 255u : 32767u;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned v = ScaledEntry(standard_8bits[id][i], quality, cap);
        table.data[zigzagOrder ? zigzag[i] : i] = uint16_t(v);
    }
}

void PopulateExtendedQuantTable(quantTableExtended_t& out, const lumoQuantTable_t& in) {
    for (unsigned i = 0; i < 64; ++i) {
        out.value[i] = float(in.data[i]);
        out.reciprocal[i] = 1.0f / out.value[i];
    }
}

int GenerateQuantTables(lumoSurfaceFormat_t format, quantState_t& state, int quality) {
    state.reserved = 0;
    for (unsigned i = 0; i < 4; ++i) {
        lumoQuantTable_t tmp;
        GenerateQuantTable(format, tmp, i == 0 ? 0 : 1, quality, true, true);
        PopulateExtendedQuantTable(state.table[i], tmp);
    }
    return 0;
}

void PrepareQuantTable(lumoQuantTable_t& table, const lumoJpegQuantState_t* caller, unsigned id, bool zigzagOrder,
                       bool eightBit) {
    assert(id < 2 && "id < 2");
    if (id >= 2) id = 1;
    for (unsigned i = 0; i < 64; ++i) {
        uint16_t v = caller->table[id].data[i];
        if (v == 0) v = 1;
        if (eightBit && v > 255) v = 255;
        table.data[zigzagOrder ? zigzag[i] : i] = v;
    }
}

int PrepeareQuantTables(quantState_t& state, const lumoJpegQuantState_t* caller, bool eightBit) {
    state.reserved = 0;
    for (unsigned i = 0; i < 4; ++i) {
        lumoQuantTable_t tmp;
        PrepareQuantTable(tmp, caller, i == 0 ? 0 : 1, true, eightBit);
        PopulateExtendedQuantTable(state.table[i], tmp);
    }
    return 0;
}

void GenerateHuffmanDenseTable(uint32_t* out, const lumoHuffmanTable_t& table, bool dcTable) {
    const bool ok = AssignCanonicalCodes(table, [&](unsigned index, unsigned code, unsigned len) {
        const unsigned s = table.alphabet[index];
        const unsigned at = dcTable ? s : (((s << 4) & 0xF0u) | (s >> 4));
        out[at] = code | (len << 16);
    });
    if (!ok) LUMO_THROW(LUMO_INVALID_TABLE);
}

void GenerateHuffmanDenseTables(HuffmanDcAcDenseTables_t* out, const lumoJpegHuffmanState_t* state) {
    std::memset(out->table, 0, sizeof(out->table));
    GenerateHuffmanDenseTable(out->table + 240, state->table[0][0], true);
    GenerateHuffmanDenseTable(out->table + 0, state->table[1][0], false);
    GenerateHuffmanDenseTable(out->table + 496, state->table[0][1], true);
    GenerateHuffmanDenseTable(out->table + 256, state->table[1][1], false);
}

void GenerateHuffmanExtendedTable(huffmanTableExtended_t& out, const lumoHuffmanTable_t& table) {
    std::memset(&out, 0, sizeof(out));
    std::memcpy(out.bucket, table.bucket, 16);
    std::memcpy(out.alphabet, table.alphabet, 256);
    uint8_t shorter = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        out.valueOffset[len - 1] = shorter;
        shorter = uint8_t(shorter + table.bucket[len - 1]);
    }
    const bool ok = AssignCanonicalCodes(table, [&](unsigned index, unsigned code, unsigned len) {
        const unsigned s = table.alphabet[index];
        out.code[s] = uint16_t(code);
        out.length[s] = uint8_t(len);
    });
    if (!ok) LUMO_THROW(LUMO_INVALID_TABLE);
    // First code of each length; a length without codes gets an empty range where its codes would start.
    unsigned code = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        out.minCode[len - 1] = uint16_t(code);
        out.maxCode[len - 1] = uint16_t(code + table.bucket[len - 1]);
        code = ((code + table.bucket[len - 1]) << 1) & 0xFFFFu;
    }
}
