// JpegHuffmanDecode.cpp - the decoder's Huffman tables
#include "JpegHuffmanDecode.h"

#include <cstring>

#include "core/lumoException.h"

namespace {

unsigned CodeCount(const lumoHuffmanTable_t& t) {
    unsigned n = 0;
    for (unsigned i = 0; i < 16; ++i) n += t.bucket[i];
    return n;
}

bool EqualTables(const lumoHuffmanTable_t& a, const lumoHuffmanTable_t& b) {
    return std::memcmp(a.bucket, b.bucket, 16) == 0 && std::memcmp(a.alphabet, b.alphabet, 256) == 0;
}

// Whether the counts describe a prefix code (Kraft sum at most 1), leaving room for the
// all-ones code only when the table is not full.
bool PrefixCode(const lumoHuffmanTable_t& t) {
    unsigned long room = 1;  // codes still free at the current length, in units of that length
    for (unsigned len = 1; len <= 16; ++len) {
        room *= 2;
        if (t.bucket[len - 1] > room) return false;
        room -= t.bucket[len - 1];
    }
    return true;
}

void FillLookup(uint16_t* fast, const huffmanTableExtended_t& t, unsigned count) {
    std::memset(fast, 0, sizeof(uint16_t) << kFastBits);
    unsigned index = 0;
    for (unsigned len = 1; len <= 16 && index < count; ++len) {
        for (unsigned i = 0; i < t.bucket[len - 1]; ++i, ++index) {
            if (len > kFastBits) continue;
            const unsigned code = t.minCode[len - 1] + i;
            const unsigned first = code << (kFastBits - len), n = 1u << (kFastBits - len);
            for (unsigned k = 0; k < n; ++k) fast[first + k] = uint16_t((len << 8) | t.alphabet[index]);
        }
    }
}

}  // namespace

bool CompareJpegHuffmanState(const lumoJpegHuffmanState_t* state, const lumoHuffmanTable_t (*tables)[2]) {
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned t = 0; t < 2; ++t)
            if (!EqualTables(state->table[c][t], tables[c][t])) return false;
    return true;
}

bool CompareJpegHuffmanState(const lumoJpegHuffmanState_t* a, const lumoJpegHuffmanState_t* b) {
    return CompareJpegHuffmanState(a, b->table);
}

void ExtendHuffmanDCTableTo12bit(lumoJpegHuffmanState_t* state) {
    lumoHuffmanTable_t extended[2];
    for (unsigned t = 0; t < 2; ++t) {
        lumoHuffmanTable_t table = state->table[0][t];
        unsigned n = 0;
        int m = -1;
        for (unsigned i = 0; i < 13; ++i) {
            n += table.bucket[i];
            if (table.bucket[i] != 0) m = int(i);
        }
        bool present[12] = {};
        for (unsigned i = 0; i < n && i < 256; ++i)
            if (table.alphabet[i] < 12) present[table.alphabet[i]] = true;
        unsigned j = unsigned(m + 1);
        for (unsigned category = 0; category < 12; ++category) {
            if (present[category]) continue;
            if (j >= 16 || n >= 256) LUMO_THROW(LUMO_INVALID_TABLE);
            table.bucket[j] = 1;
            table.alphabet[n] = uint8_t(category);
            ++j;
            ++n;
        }
        extended[t] = table;
    }
    state->table[0][0] = extended[0];
    state->table[0][1] = extended[1];
}

void CheckBaselineHuffmanState(const lumoJpegHuffmanState_t* state) {
    for (unsigned c = 0; c < 2; ++c)
        for (unsigned t = 0; t < 2; ++t) {
            const lumoHuffmanTable_t& table = state->table[c][t];
            const unsigned n = CodeCount(table);
            if (n > 256 || !PrefixCode(table)) LUMO_THROW(LUMO_INVALID_TABLE);
            if (c == 0) {
                if (n > 12) LUMO_THROW(LUMO_INVALID_TABLE);
                for (unsigned i = 0; i < n; ++i)
                    if (table.alphabet[i] > 11) LUMO_THROW(LUMO_INVALID_TABLE);
            } else if (n > 162) {
                LUMO_THROW(LUMO_INVALID_TABLE);
            }
        }
}

void BuildDecodingTables(huffmanState_t& tables, huffmanLookup_t& lookup, const lumoJpegHuffmanState_t* state) {
    const lumoHuffmanTable_t* order[4] = {&state->table[0][0], &state->table[0][1], &state->table[1][0],
                                          &state->table[1][1]};
    for (unsigned i = 0; i < 4; ++i) {
        GenerateHuffmanExtendedTable(tables.table[i], *order[i]);
        FillLookup(lookup.fast[i], tables.table[i], CodeCount(*order[i]));
    }
}
