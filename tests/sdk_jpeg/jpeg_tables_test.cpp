// jpeg_tables_test.cpp - quantisation tables against libjpeg, Huffman tables and their device forms
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h uses FILE without including its header.
#include <jpeglib.h>

#include "JpegTables.h"
#include "core/lumoException.h"
#include "jpeg_test_support.h"

namespace {

// libjpeg's tables for a quality, natural order: [0] luma, [1] chroma.
void LibjpegTables(int quality, uint16_t out[2][64]) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 64; ++i) out[t][i] = info.quant_tbl_ptrs[t]->quantval[i];
    jpeg_destroy_compress(&info);
}

// Codes of a DHT table by the procedure of T.81 Annex C, written out plainly: (symbol, code, length).
struct Code {
    unsigned symbol, code, length;
};
std::vector<Code> CanonicalCodes(const lumoHuffmanTable_t& t) {
    std::vector<Code> codes;
    unsigned code = 0, k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned n = 0; n < t.bucket[len - 1]; ++n) codes.push_back({t.alphabet[k++], code++, len});
        code <<= 1;
    }
    return codes;
}

TEST(JpegQuantTables, EqualLibjpegForEveryQuality) {
    for (int q = 1; q <= 100; ++q) {
        uint16_t expected[2][64];
        LibjpegTables(q, expected);
        for (unsigned id = 0; id < 2; ++id) {
            lumoQuantTable_t natural, zig;
            GenerateQuantTable(LUMO_RGB8, natural, id, q, false, true);
            GenerateQuantTable(LUMO_RGB8, zig, id, q, true, true);
            const std::vector<uint16_t> unzig = jpegtest::Natural(zig);
            for (unsigned i = 0; i < 64; ++i) {
                ASSERT_EQ(natural.data[i], expected[id][i]) << "quality " << q << " table " << id << " entry " << i;
                ASSERT_EQ(unzig[i], expected[id][i]) << "zigzag order, quality " << q;
            }
        }
    }
}

TEST(JpegQuantTables, QualityEdgesAndScaling) {
    struct Case {
        int quality;
        unsigned id, index;
        uint16_t expected;
    };
    const Case cases[] = {
        {50, 0, 0, 16},  {50, 1, 0, 17},   {1, 0, 0, 255}, {0, 0, 0, 255},  {-7, 0, 1, 255},
        {49, 0, 0, 16},  {49, 0, 63, 101}, {51, 0, 0, 16}, {51, 0, 63, 97}, {100, 0, 63, 1},
        {1000, 1, 5, 1}, {65, 0, 15, 39},  {95, 0, 15, 6}, {75, 0, 2, 5},   {10, 0, 0, 80},
    };
    for (const Case& c : cases) {
        lumoQuantTable_t t;
        GenerateQuantTable(LUMO_I8, t, c.id, c.quality);
        EXPECT_EQ(t.data[c.index], c.expected) << "quality " << c.quality << " entry " << c.index;
    }
    quantState_t state;
    EXPECT_EQ(GenerateQuantTables(LUMO_I8, state, 75), 0);
    lumoQuantTable_t chroma;
    GenerateQuantTable(LUMO_I8, chroma, 1, 75, true);
    for (unsigned i = 1; i < 4; ++i)
        for (unsigned k = 0; k < 64; ++k) {
            EXPECT_EQ(state.table[i].value[k], float(chroma.data[k]));
            EXPECT_FLOAT_EQ(state.table[i].reciprocal[k], 1.0f / float(chroma.data[k]));
        }
}

TEST(JpegQuantTables, CallerTablesAreLimitedToWhatTheFileHolds) {
    lumoJpegQuantState_t caller;
    std::memset(&caller, 0, sizeof(caller));
    for (unsigned i = 0; i < 64; ++i) {
        caller.table[0].data[i] = uint16_t(i * 7);  // 0 at index 0, above 255 from index 37
        caller.table[1].data[i] = 300;
    }
    const std::vector<unsigned> walk = jpegtest::ZigzagWalk();
    lumoQuantTable_t t8, t12;
    PrepareQuantTable(t8, &caller, 0, true, true);
    PrepareQuantTable(t12, &caller, 0, true, false);
    for (unsigned k = 0; k < 64; ++k) {
        const unsigned natural = walk[k];
        const unsigned v = natural * 7;
        EXPECT_EQ(t8.data[k], v == 0 ? 1u : (v > 255 ? 255u : v));
        EXPECT_EQ(t12.data[k], v == 0 ? 1u : v);
    }
    quantState_t state;
    PrepeareQuantTables(state, &caller, true);
    EXPECT_EQ(state.table[2].value[10], 255.0f);
    EXPECT_EQ(state.table[0].value[0], 1.0f);
}

TEST(JpegHuffmanTables, StandardTablesEqualLibjpegs) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    const JHUFF_TBL* peer[2][2] = {{info.dc_huff_tbl_ptrs[0], info.dc_huff_tbl_ptrs[1]},
                                   {info.ac_huff_tbl_ptrs[0], info.ac_huff_tbl_ptrs[1]}};
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 2; ++id) {
            const lumoHuffmanTable_t& ours = huffmanStandard_8bits.table[c][id];
            unsigned count = 0;
            for (int l = 0; l < 16; ++l) {
                EXPECT_EQ(ours.bucket[l], peer[c][id]->bits[l + 1]);
                count += ours.bucket[l];
            }
            for (unsigned k = 0; k < 256; ++k)
                EXPECT_EQ(ours.alphabet[k], k < count ? peer[c][id]->huffval[k] : 0) << c << id << " " << k;
        }
    jpeg_destroy_compress(&info);
}

TEST(JpegHuffmanTables, DenseTableHoldsTheCanonicalCodes) {
    for (const lumoJpegHuffmanState_t* state : {&huffmanStandard_8bits, &huffmanStandard_12bits}) {
        HuffmanDcAcDenseTables_t dense;
        GenerateHuffmanDenseTables(&dense, state);
        unsigned expectedSet = 0;
        for (unsigned id = 0; id < 2; ++id) {
            for (const Code& c : CanonicalCodes(state->table[0][id])) {
                EXPECT_EQ(dense.table[256 * id + 240 + c.symbol], c.code | (c.length << 16));
                ++expectedSet;
            }
            for (const Code& c : CanonicalCodes(state->table[1][id])) {
                const unsigned run = c.symbol >> 4, size = c.symbol & 15;
                EXPECT_EQ(dense.table[256 * id + size * 16 + run], c.code | (c.length << 16));
                ++expectedSet;
            }
        }
        unsigned set = 0;
        for (unsigned i = 0; i < 512; ++i) set += dense.table[i] != 0;
        EXPECT_EQ(set, expectedSet);
    }
    HuffmanDcAcDenseTables_t dense8, dense12;
    GenerateHuffmanDenseTables(&dense8, &huffmanStandard_8bits);
    GenerateHuffmanDenseTables(&dense12, &huffmanStandard_12bits);
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(dense8.table[240 + n] != 0, n <= 11) << n;
        EXPECT_NE(dense12.table[240 + n], 0u) << n;
    }
    for (unsigned i = 0; i < 240; ++i) {
        const unsigned run = i & 15, size = i >> 4;
        const bool symbol = (size >= 1 && size <= 14) || i == 0x00 || i == 0x0F;
        EXPECT_EQ(dense12.table[i] != 0, symbol) << i;
        EXPECT_EQ(dense12.table[256 + i] != 0, symbol) << i;
        (void)run;
    }
}

TEST(JpegHuffmanTables, ExtendedTableHoldsCodesAndRanges) {
    for (const lumoJpegHuffmanState_t* state : {&huffmanStandard_8bits, &huffmanStandard_12bits})
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned id = 0; id < 2; ++id) {
                const lumoHuffmanTable_t& t = state->table[c][id];
                huffmanTableExtended_t x;
                GenerateHuffmanExtendedTable(x, t);
                const std::vector<Code> codes = CanonicalCodes(t);
                for (const Code& k : codes) {
                    EXPECT_EQ(x.code[k.symbol], k.code);
                    EXPECT_EQ(x.length[k.symbol], k.length);
                }
                unsigned first = 0;
                for (unsigned len = 1; len <= 16; ++len) {
                    EXPECT_EQ(x.valueOffset[len - 1], uint8_t(first));
                    EXPECT_EQ(unsigned(x.maxCode[len - 1]) - x.minCode[len - 1], t.bucket[len - 1]);
                    if (t.bucket[len - 1] != 0) {
                        EXPECT_EQ(x.minCode[len - 1], codes[first].code);
                    }
                    first += t.bucket[len - 1];
                }
            }
}

TEST(JpegHuffmanTables, InvalidCountsFailWithInvalidTable) {
    lumoHuffmanTable_t bad;
    std::memset(&bad, 0, sizeof(bad));
    bad.bucket[0] = 3;  // three codes of length 1
    uint32_t dense[256];
    huffmanTableExtended_t x;
    try {
        GenerateHuffmanDenseTable(dense, bad, true);
        FAIL() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_INVALID_TABLE);
    }
    try {
        GenerateHuffmanExtendedTable(x, bad);
        FAIL() << "no failure";
    } catch (const lumoException& e) {
        EXPECT_EQ(e.GetStatus(), LUMO_INVALID_TABLE);
    }
}

}  // namespace
