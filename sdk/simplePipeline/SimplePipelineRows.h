// SimplePipelineRows.h - the simple pipeline's vector row pass for AVX2 and aarch64 hosts: packed
// rows unpacked into a small ring of the worker's own, HQLI, colour stages and NV12 per chroma row
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

// What one frame's vector pass reads and writes. The tables are the frame's stages folded into
// look-ups: unpack[(row parity * 2 + column parity) * 4096 + v] is what the unpack kernel
// writes for packed sample v at that site (input table, 16-bit placement, gain, rounding);
// output[i] is the 12-to-8 table's entry i in 16 bits.
struct SimpleRowsArgs {
    const uint8_t* packed;
    size_t packedPitch;  // bytes
    const uint16_t* unpack;
    const uint16_t* output;
    const float* matrix;  // 3 x 4, column 3 subtracted
    const int* white;  // R, G, B
    uint8_t* luma;
    unsigned lumaPitch;
    uint8_t* chroma;
    unsigned chromaPitch;
    unsigned width;  // even
    unsigned height;
    unsigned px, py;  // parity of the pattern against RGGB
    bool wide;  // I16 unpacked samples (else I12)
    // The input table is the identity: the unpack computes the site values (placement, gain,
    // rounding) instead of looking them up. gains[row parity * 2 + column parity].
    bool identityInput;
    // The 12-to-8 table is the default, entry i = i >> 4: SimpleFusedAvx512 computes the entry
    // instead of looking it up.
    bool shiftOutput;
    float gains[4];
    uint64_t frame;  // distinct per launch: a worker's cached rows belong to one frame
};

// Entries of the unpack tables (four sites) and of the output table, each followed by padding:
// the vector look-ups read 32 bits at an entry.
constexpr size_t kSimpleUnpackEntries = 4 * 4096 + 8;
constexpr size_t kSimpleOutputEntries = 4096 + 8;

// True on an x86-64 host whose processor has AVX2 (decided once).
bool SimpleRowsAvx2Available();

// Where the processor has AVX-512 the colour stages take sixteen pixels a step (the default);
// off, eight. The same bytes either way.
void SimpleRowsUseAvx512(bool on);

// The HQLI interior pixel pairs of one row into three planes (malvar::InteriorPlanar16) in the
// AVX-512 build; only called where the processor has it.
void SimpleInteriorAvx512(const uint16_t* const rows[5], int begin, int pairs, bool redRow, uint16_t* r, uint16_t* g,
                          uint16_t* b, int top);

// One chroma row: HQLI, colour stages and NV12 in one step, in the AVX-512 build; needs
// width >= 40.
struct SimpleFusedArgs {
    // Unpacked rows y0 - 2 .. y0 + 3 (mirrored), y0 the chroma row's first, each with the two
    // samples past either end mirrored (row[-2] = row[2], row[-1] = row[1], row[w] = row[w - 2],
    // row[w + 1] = row[w - 3]).
    const uint16_t* rows[6];
    unsigned rowsHere;  // 2, or 1 for the last chroma row of an odd height
    unsigned width;
    bool wide;  // I16 unpacked samples (else I12)
    bool redRow0;  // row y0 holds the R samples
    bool evenR;  // in the R rows the even columns are the R sites
    const float* matrix;  // 3 x 4, column 3 as 0.5 - m3
    const int* white;  // R, G, B white levels
    const uint16_t* table;  // the 12-to-8 table in 16-bit entries (padded)
    bool shiftTable;  // the table's entry i is i >> 4
    uint8_t* luma0;
    uint8_t* luma1;
    uint8_t* chroma;
    // Packed bytes the next chroma row will unpack, fetched into the cache along the way.
    const uint8_t* ahead;
    size_t aheadBytes;
};

// True where the processor has what SimpleFusedAvx512 uses (AVX-512 BW, VNNI, VBMI).
bool SimpleFusedAvx512Available();
void SimpleFusedAvx512(const SimpleFusedArgs& args);

// The first pairs of packed row j unpacked as the unpack kernel does (the site tables, or the
// computed values where the input table is the identity) in the AVX-512 build, 16 pairs a
// step; returns the pairs done (the caller does the rest). Only where
// SimpleFusedAvx512Available() holds.
unsigned SimpleUnpackAvx512(const SimpleRowsArgs& args, unsigned j, uint16_t* row);

// One launch of the vector pass over ceil(height / 2) chroma rows; only called when
// SimpleRowsAvx2Available() holds. Writes the bytes of the portable row pass.
void SimpleRowsAvx2Launch(const SimpleRowsArgs& args, dim3 grid, dim3 block, cudaStream_t stream);

// True on an aarch64 host (NEON is always there).
bool SimpleRowsNeonAvailable();
// The same pass with NEON, eight pixels a step; only called when SimpleRowsNeonAvailable() holds.
void SimpleRowsNeonLaunch(const SimpleRowsArgs& args, dim3 grid, dim3 block, cudaStream_t stream);
