// JpegStagesIsa.h - the launchers of the encoder's hot kernels compiled for AVX2 (or NEON), and whether to use them
#pragma once

#include <cstdint>

#include "JpegTables.h"
#include "lumo/lumoJpeg.h"

// True on an x86-64 host whose processor has AVX2, BMI2 and LZCNT (decided once), unless the base launchers were
// asked for.
bool JpegUseAvx2();
// Makes every later encode on any thread use the base launchers (true) or the best ones (false); for
// tests that compare both.
void JpegForceBaseInstructionSet(bool force);
// Whether the base launchers were asked for.
bool JpegBaseInstructionSetForced();

// The launchers of a copy of the encoder's kernels compiled for one instruction set. The forward DCT launcher takes
// a source format (I8, RGB8, I12, planar 12-bit RGB) and odd-row flag.
using JpegDctLauncher = void(lumoSurfaceFormat_t source, bool oddRow, lumoJpegFormat_t format, short* coefficients,
                             short* dcValues, unsigned h, const quantState_t* quant, const unsigned* r,
                             const unsigned* g, const unsigned* b, unsigned height, unsigned width, unsigned pitch);
using JpegRleLauncher = void(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks,
                             unsigned blocksPerSegment, unsigned* tokens, unsigned* segmentSizes);
using JpegFusedLauncher = void(lumoSurfaceFormat_t source, lumoJpegFormat_t format, const quantState_t* quant,
                               const HuffmanDcAcDenseTables_t* tables, const unsigned* r, const unsigned* g,
                               const unsigned* b, unsigned height, unsigned width, unsigned pitch, unsigned blocks,
                               unsigned blocksPerSegment, unsigned* out, unsigned* outSizes);

JpegDctLauncher JpegAvx2DCT;
JpegRleLauncher JpegAvx2Rle;
JpegFusedLauncher JpegAvx2Fused;
void JpegAvx2Huffman(unsigned* tokens, unsigned* tokenCounts, unsigned segments, unsigned coefficientsPerSegment,
                     unsigned* out, unsigned* outSizes, HuffmanDcAcDenseTables_t* tables);
// True on an x86-64 host whose processor also has AVX-512 F, BW, VL and VBMI (decided once), unless the base
// launchers were asked for; the fused pass of 8-bit sources then runs the launcher below, which writes the
// same bytes.
bool JpegUseAvx512();
JpegFusedLauncher JpegAvx512Fused;

// True on an aarch64 host unless the base launchers were asked for; the forward, run-length and fused
// launchers below (the transform, quantisation and nonzero flags on NEON registers) then write the
// bytes of the base ones.
bool JpegUseNeon();
JpegDctLauncher JpegNeonDCT;
JpegRleLauncher JpegNeonRle;
JpegFusedLauncher JpegNeonFused;
