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

namespace {

template <class Trait>
void Dct(bool oddRow, lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h,
         const quantState_t* quant, const unsigned* r, const unsigned* g, const unsigned* b, unsigned height,
         unsigned width, unsigned pitch) {
    if constexpr (Trait::bitsPerChannel == 8) {
        if (oddRow)
            jpeg_neon::stages::DCT<Trait, true>(format, coefficients, dcValues, h, quant, r, height, width, pitch);
        else
            jpeg_neon::stages::DCT<Trait, false>(format, coefficients, dcValues, h, quant, r, height, width, pitch);
    } else {
        if (oddRow)
            jpeg_neon::stages::DCT16<Trait, true>(format, coefficients, dcValues, h, quant, r, g, b, height, width,
                                                  pitch);
        else
            jpeg_neon::stages::DCT16<Trait, false>(format, coefficients, dcValues, h, quant, r, g, b, height, width,
                                                   pitch);
    }
}

}  // namespace

void JpegNeonDCT(lumoSurfaceFormat_t source, bool oddRow, lumoJpegFormat_t format, short* coefficients, short* dcValues,
                 unsigned h, const quantState_t* quant, const unsigned* r, const unsigned* g, const unsigned* b,
                 unsigned height, unsigned width, unsigned pitch) {
    switch (source) {
        case LUMO_I8:
            Dct<SurfaceTrait<LUMO_I8>>(oddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width, pitch);
            break;
        case LUMO_RGB8:
            Dct<SurfaceTrait<LUMO_RGB8>>(oddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width,
                                         pitch);
            break;
        case LUMO_I12:
            Dct<SurfaceTrait<LUMO_I12>>(oddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width,
                                        pitch);
            break;
        case LUMO_RGB12_PLANAR:
            Dct<SurfaceTrait<LUMO_RGB12_PLANAR>>(oddRow, format, coefficients, dcValues, h, quant, r, g, b, height,
                                                 width, pitch);
            break;
        default:
            break;
    }
}

void JpegNeonRle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks,
                 unsigned blocksPerSegment, unsigned* tokens, unsigned* segmentSizes) {
    jpeg_neon::stages::LaunchRle(format, coefficients, dcValues, blocks, blocksPerSegment, tokens, segmentSizes);
}

void JpegNeonFused(lumoSurfaceFormat_t source, lumoJpegFormat_t format, const quantState_t* quant,
                   const HuffmanDcAcDenseTables_t* tables, const unsigned* r, const unsigned* g, const unsigned* b,
                   unsigned height, unsigned width, unsigned pitch, unsigned blocks, unsigned blocksPerSegment,
                   unsigned* out, unsigned* outSizes) {
    using jpeg_neon::stages::LaunchFused;
    switch (source) {
        case LUMO_I8:
            LaunchFused<SurfaceTrait<LUMO_I8>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                               blocksPerSegment, out, outSizes);
            break;
        case LUMO_RGB8:
            LaunchFused<SurfaceTrait<LUMO_RGB8>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                 blocksPerSegment, out, outSizes);
            break;
        case LUMO_I12:
            LaunchFused<SurfaceTrait<LUMO_I12>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                blocksPerSegment, out, outSizes);
            break;
        case LUMO_RGB12_PLANAR:
            LaunchFused<SurfaceTrait<LUMO_RGB12_PLANAR>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                         blocksPerSegment, out, outSizes);
            break;
        default:
            break;
    }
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
