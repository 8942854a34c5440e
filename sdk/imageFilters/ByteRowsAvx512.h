// ByteRowsAvx512.h - the AVX-512 forms of the 8-bit table rows: one 256-entry byte table, and
// the three tables R, G, B of RGB8 (x86 host build only; byte permutations)
#pragma once

#include <cstdint>

#include "FilterKernelCommon.h"

#if LUMO_ROW_X86
namespace filters {

// The compiler's own 512-bit intrinsics start from undefined registers, which this compiler
// reports as possibly uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define LUMO_BYTE_ROWS_512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// A 256-entry byte table in four registers: entries 0-127 in the first two, 128-255 in the last two.
struct ByteTable512 {
    __m512i q[4];
};

LUMO_BYTE_ROWS_512 inline ByteTable512 LoadByteTable(const uint8_t* t) {
    ByteTable512 table;
    for (int k = 0; k < 4; ++k) table.q[k] = _mm512_loadu_si512(t + 64 * k);
    return table;
}

// The entries of 64 indices: each half of the table by one two-register permutation of the
// index's low seven bits, the half picked by its top bit.
LUMO_BYTE_ROWS_512 inline __m512i LookupBytes(const ByteTable512& t, __m512i i) {
    const __m512i lo = _mm512_permutex2var_epi8(t.q[0], i, t.q[1]);
    const __m512i hi = _mm512_permutex2var_epi8(t.q[2], i, t.q[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), lo, hi);
}

// The first `count` (at most 64) bytes, as a mask.
inline __mmask64 FirstBytes(unsigned count) { return count >= 64 ? ~__mmask64(0) : (__mmask64(1) << count) - 1; }

// d[x] = t[s[x]] for n bytes, 64 a step; the last step reads and writes only the row's bytes.
LUMO_BYTE_ROWS_512 inline void LookupRow8Avx512(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d,
                                                const uint8_t* LUMO_RESTRICT t, unsigned n) {
    const ByteTable512 table = LoadByteTable(t);
    unsigned x = 0;
    for (; x + 64 <= n; x += 64) _mm512_storeu_si512(d + x, LookupBytes(table, _mm512_loadu_si512(s + x)));
    if (x < n) {
        const __mmask64 k = FirstBytes(n - x);
        _mm512_mask_storeu_epi8(d + x, k, LookupBytes(table, _mm512_maskz_loadu_epi8(k, s + x)));
    }
}

// RGB8 bytes through the tables of their channels: vector v of a 64-pixel step holds bytes
// 64 v .. 64 v + 63, whose channels repeat every three bytes; kChannel[v][c] marks channel c's.
struct ChannelMasks {
    __mmask64 of[3][3];
    constexpr ChannelMasks() : of{} {
        for (unsigned v = 0; v < 3; ++v)
            for (unsigned b = 0; b < 64; ++b) of[v][(64 * v + b) % 3] |= __mmask64(1) << b;
    }
};
inline constexpr ChannelMasks kChannel{};

// 64 bytes of vector v of a step, each through its channel's table: every table's entry by
// LookupBytes' two permutations, the table picked per byte by its channel.
LUMO_BYTE_ROWS_512 inline __m512i LookupColorBytes(const ByteTable512* t, __m512i i, unsigned v) {
    const __mmask64 top = _mm512_movepi8_mask(i);
    __m512i r = _mm512_permutex2var_epi8(t[0].q[0], i, t[0].q[1]);
    r = _mm512_mask_mov_epi8(r, top, _mm512_permutex2var_epi8(t[0].q[2], i, t[0].q[3]));
    for (unsigned c = 1; c < 3; ++c) {
        const __mmask64 mine = kChannel.of[v][c];
        r = _mm512_mask_mov_epi8(r, mine & ~top, _mm512_permutex2var_epi8(t[c].q[0], i, t[c].q[1]));
        r = _mm512_mask_mov_epi8(r, mine & top, _mm512_permutex2var_epi8(t[c].q[2], i, t[c].q[3]));
    }
    return r;
}

// RGB8 pixels through the tables R, G, B (256 entries each, one after another), 64 pixels a
// step, the twelve registers of the tables held throughout; the last step reads and writes only
// the row's bytes.
LUMO_BYTE_ROWS_512 inline void LookupColorRow8Avx512(const uint8_t* LUMO_RESTRICT s, uint8_t* LUMO_RESTRICT d,
                                                     const uint8_t* t, unsigned n) {
    const ByteTable512 tables[3] = {LoadByteTable(t), LoadByteTable(t + 256), LoadByteTable(t + 512)};
    const uint64_t bytes = 3 * uint64_t(n);
    uint64_t x = 0;
    for (; x + 192 <= bytes; x += 192)
        for (unsigned v = 0; v < 3; ++v)
            _mm512_storeu_si512(d + x + 64 * v, LookupColorBytes(tables, _mm512_loadu_si512(s + x + 64 * v), v));
    for (unsigned v = 0; x < bytes; ++v, x += 64) {
        const __mmask64 k = FirstBytes(unsigned(bytes - x));
        _mm512_mask_storeu_epi8(d + x, k, LookupColorBytes(tables, _mm512_maskz_loadu_epi8(k, s + x), v));
    }
}

#undef LUMO_BYTE_ROWS_512
#pragma GCC diagnostic pop

}  // namespace filters
#endif
