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

// Most symbols one 16-bit window can resolve along any path of an AC table, as the lookahead maps
// place them: a symbol is placed while its code fits the window, and the path goes on only when its
// value bits leave room and it is not EOB.
unsigned MostSymbolsInWindow(const lumoHuffmanTable_t& table) {
    const huffmanTableAC ac(table);
    unsigned most[17] = {};  // most[b]: symbols placeable with b bits used
    for (int b = 16; b >= 0; --b) {
        unsigned best = 0;
        for (unsigned k = 0; k < 162; ++k) {
            const unsigned len = ac.codeLength[k];
            if (len == 0 || b + len > 16) continue;
            const unsigned end = b + len + ac.size[k];
            const bool eob = ac.run[k] == 0 && ac.size[k] == 0;
            const unsigned n = 1 + ((eob || end >= 16) ? 0 : most[end]);
            if (n > best) best = n;
        }
        most[b] = best;
    }
    return most[0];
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
            } else if (n > 162 || MostSymbolsInWindow(table) > 8) {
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
    for (unsigned t = 0; t < 2; ++t) {
        int32_t* out = lookup.acValue[t];
        const uint16_t* fast = lookup.fast[2 + t];
        for (unsigned w = 0; w < (1u << kFastBits); ++w) {
            out[w] = 0;
            const unsigned e = fast[w];
            if (e == 0) continue;
            const unsigned len = e >> 8, symbol = e & 0xFFu, run = symbol >> 4, size = symbol & 15u;
            if (size == 0) {
                if (run == 0)
                    out[w] = int32_t(len | 0x1000u);  // EOB
                else if (run == 15)
                    out[w] = int32_t(len | (15u << 8));  // ZRL
                continue;  // other runs end the block: slow path
            }
            if (len + size > kFastBits) continue;
            const int bits = int((w >> (kFastBits - len - size)) & ((1u << size) - 1));
            const int value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
            out[w] = int32_t((len + size) | (run << 8)) | int32_t(uint32_t(value) << 16);
        }
    }
    for (unsigned t = 0; t < 2; ++t) {
        int32_t* out = lookup.dcValue[t];
        const uint16_t* fast = lookup.fast[t];
        for (unsigned w = 0; w < (1u << kFastBits); ++w) {
            out[w] = 0;
            const unsigned e = fast[w];
            if (e == 0) continue;
            const unsigned len = e >> 8, size = e & 0xFFu;
            if (size > 15 || len + size > kFastBits) continue;  // longer, or refused by the segment decoder
            const int bits = size == 0 ? 0 : int((w >> (kFastBits - len - size)) & ((1u << size) - 1));
            const int value = size == 0 ? 0 : (bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits);
            out[w] = int32_t(len + size) | int32_t(uint32_t(value) << 16);
        }
    }
}

namespace {

// Canonical codes (T.81 Annex C) of the first `count` symbols of a table: length and code of each,
// from the length of the first symbol on.
template <class F>
void CanonicalCodes(const lumoHuffmanTable_t& table, unsigned count, F assign) {
    uint8_t lengths[256] = {};
    unsigned k = 0;
    for (unsigned i = 0; i < 16 && k < 256; ++i)
        for (unsigned j = 0; j < table.bucket[i] && k < 256; ++j) lengths[k++] = uint8_t(i + 1);
    unsigned code = 0, len = lengths[0];
    for (unsigned i = 0; i < count && i < k; ++i) {
        while (lengths[i] > len) {
            code <<= 1;
            ++len;
        }
        assign(i, uint16_t(code), lengths[i]);
        ++code;
    }
}

}  // namespace

huffmanTableDC::huffmanTableDC(const lumoHuffmanTable_t& table) {
    std::memcpy(bits, table.bucket, 16);
    std::memcpy(values, table.alphabet, 12);
    CanonicalCodes(table, 12, [&](unsigned i, uint16_t code, uint8_t len) {
        codes[i] = code;
        codeLength[i] = len;
    });
}

huffmanTableAC::huffmanTableAC(const lumoHuffmanTable_t& table) {
    for (unsigned i = 0; i < 162; ++i) {
        run[i] = table.alphabet[i] >> 4;
        size[i] = table.alphabet[i] & 15u;
    }
    CanonicalCodes(table, 162, [&](unsigned i, uint16_t code, uint8_t len) {
        codes[i] = code;
        codeLength[i] = len;
    });
}

void huffmanAnalyzedMap_t::InitDC(const lumoHuffmanTable_t& table) {
    const huffmanTableDC dc(table);
    huffmanAnalyzedMap_t* map = this;
    for (unsigned w = 0; w < kLookaheadEntries; ++w) map[w].valid = 0;
    auto fill = [&](unsigned first, unsigned count, unsigned len, unsigned category) {
        for (unsigned w = first; w < first + count; ++w) {
            huffmanAnalyzedMap_t& e = map[w];
            if (e.valid) continue;
            e.valid = 1;
            e.endOfBlock = 0;
            e.overflowBits = uint8_t(len + category > 16 ? len + category - 16 : 0);
            e.windowBits = uint8_t(len + category < 16 ? len + category : 16);
            e.codeLength = len;
            e.symbolCount = 0;
        }
    };
    unsigned symbols = 0;
    for (unsigned i = 0; i < 16; ++i) symbols += table.bucket[i];
    for (unsigned k = 0; k < 12; ++k) {
        const unsigned len = dc.codeLength[k];
        if (len == 0 || k >= symbols) {
            // The first slot without a code claims every entry still empty.
            fill(0, kLookaheadEntries, 0, table.alphabet[k]);
            break;
        }
        fill(unsigned(dc.codes[k]) << (16 - len), 1u << (16 - len), len, dc.values[k]);
    }
}

void huffmanAnalyzedMap_t::InitAC(const lumoHuffmanTable_t& table) {
    const huffmanTableAC ac(table);
    huffmanAnalyzedMap_t* map = this;
    for (unsigned w = 0; w < kLookaheadEntries; ++w) {
        map[w].valid = 0;
        map[w].endOfBlock = 0;
    }
    unsigned char bitEnd[8] = {}, coefficientEnd[8] = {};
    recurseUpdate(ac, 0, 0, bitEnd, coefficientEnd, 0);
}

void huffmanAnalyzedMap_t::recurseUpdate(const huffmanTableAC_t& table, unsigned prefix, unsigned prefixBits,
                                         unsigned char* bitEnd, unsigned char* coefficientEnd, unsigned char depth) {
    huffmanAnalyzedMap_t* map = this;
    auto fillUnder = [&](unsigned value, unsigned valueBits, uint8_t window, uint8_t overflow, uint8_t count,
                         uint8_t eob) {
        const unsigned first = value << (16 - valueBits), n = 1u << (16 - valueBits);
        for (unsigned w = first; w < first + n; ++w) {
            huffmanAnalyzedMap_t& e = map[w];
            if (e.valid) continue;
            e.valid = 1;
            e.endOfBlock = eob;
            e.overflowBits = overflow;
            e.windowBits = window;
            e.codeLength = 0;
            e.symbolCount = count;
            std::memcpy(e.bitEnd, bitEnd, 8);
            std::memcpy(e.coefficientEnd, coefficientEnd, 8);
        }
    };
    unsigned k = 0;
    for (; k < 162; ++k) {
        const unsigned len = table.codeLength[k];
        if (len == 0) continue;
        if (prefixBits + len > 16) break;
        // Paths longer than the arrays are refused with the tables (CheckBaselineHuffmanState).
        if (depth >= 8) LUMO_THROW(LUMO_INVALID_TABLE);
        const unsigned b = prefixBits + len;
        const unsigned value = (prefix << len) | table.codes[k];
        const unsigned run = table.run[k], size = table.size[k];
        const unsigned before = depth == 0 ? 0 : coefficientEnd[depth - 1];
        coefficientEnd[depth] = uint8_t(before + ((run == 15 && size == 0) ? 16 : run + 1));
        bitEnd[depth] = uint8_t(b + size);
        if (run == 0 && size == 0) {
            fillUnder(value, b, uint8_t(b), 0, uint8_t(depth + 1), 1);
        } else if (b + size >= 16) {
            fillUnder(value, b, 16, uint8_t(size - (16 - b)), uint8_t(depth + 1), 0);
        } else {
            for (unsigned e = 0; e < (1u << size); ++e)
                recurseUpdate(table, (value << size) | e, b + size, bitEnd, coefficientEnd, uint8_t(depth + 1));
        }
    }
    // Codes that no longer fit: their first free bits mark entries that resolve only `depth` symbols.
    if (depth > 0 && prefixBits < 16) {
        const unsigned r = 16 - prefixBits;
        for (; k < 162; ++k) {
            const unsigned len = table.codeLength[k];
            if (len <= r) continue;
            const unsigned pattern = table.codes[k] >> (len - r);
            fillUnder((prefix << r) | pattern, 16, uint8_t(prefixBits), 0, depth, 0);
        }
    }
}

void BuildLookaheadMaps(huffmanAnalizedState_t& maps, const lumoJpegHuffmanState_t& state) {
    for (unsigned t = 0; t < 2; ++t) {
        maps.dcMaps[t][0].InitDC(state.table[0][t]);
        maps.acMaps[t][0].InitAC(state.table[1][t]);
    }
    maps.rebuildNeeded = 0;
}
