// JpegStagesNeon.cpp - the encoder's forward, run-length and fused launchers compiled with the NEON forms of the
// transform, quantisation, zigzag gather and nonzero flags (aarch64 hosts); no fused multiply-add, so every value is
// rounded as in the base build and the bytes are those of the base launchers
#include <cuda_kernel.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "JpegStages.h"
#include "JpegStagesIsa.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "core_common/VectorIsa.h"

#if LUMO_NEON

#include <arm_neon.h>

bool JpegUseNeon() { return !JpegBaseInstructionSetForced(); }

#define JPEG_NEON 1
namespace jpeg_neon {
#include "JpegStageLaunchers.h"
}  // namespace jpeg_neon

namespace jpeg_neon {
#include "JpegStageEntries.h"
}  // namespace jpeg_neon

void JpegNeonDCT(lumoSurfaceFormat_t source, bool oddRow, lumoJpegFormat_t format, short* coefficients, short* dcValues,
                 unsigned h, const quantState_t* quant, const unsigned* r, const unsigned* g, const unsigned* b,
                 unsigned height, unsigned width, unsigned pitch) {
    jpeg_neon::entries::DCT(source, oddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width, pitch);
}

void JpegNeonRle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks,
                 unsigned blocksPerSegment, unsigned* tokens, unsigned* segmentSizes) {
    jpeg_neon::stages::LaunchRle(format, coefficients, dcValues, blocks, blocksPerSegment, tokens, segmentSizes);
}

void JpegNeonFused(lumoSurfaceFormat_t source, lumoJpegFormat_t format, const quantState_t* quant,
                   const HuffmanDcAcDenseTables_t* tables, const unsigned* r, const unsigned* g, const unsigned* b,
                   unsigned height, unsigned width, unsigned pitch, unsigned blocks, unsigned blocksPerSegment,
                   unsigned* out, unsigned* outSizes) {
    jpeg_neon::entries::Fused(source, format, quant, tables, r, g, b, height, width, pitch, blocks, blocksPerSegment,
                              out, outSizes);
}

#else

bool JpegUseNeon() { return false; }

void JpegNeonDCT(lumoSurfaceFormat_t, bool, lumoJpegFormat_t, short*, short*, unsigned, const quantState_t*,
                 const unsigned*, const unsigned*, const unsigned*, unsigned, unsigned, unsigned) {
    LUMO_THROW(LUMO_INTERNAL_ERROR);
}
void JpegNeonRle(lumoJpegFormat_t, short*, short*, unsigned, unsigned, unsigned*, unsigned*) {
    LUMO_THROW(LUMO_INTERNAL_ERROR);
}
void JpegNeonFused(lumoSurfaceFormat_t, lumoJpegFormat_t, const quantState_t*, const HuffmanDcAcDenseTables_t*,
                   const unsigned*, const unsigned*, const unsigned*, unsigned, unsigned, unsigned, unsigned, unsigned,
                   unsigned*, unsigned*) {
    LUMO_THROW(LUMO_INTERNAL_ERROR);
}

#endif
