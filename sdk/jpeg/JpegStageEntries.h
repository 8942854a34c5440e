// JpegStageEntries.h - the entry points of a copy of the encoder's launchers: the source format, known at run time,
// picks the launchers' instantiation. Included inside the copy's namespace right after JpegStageLaunchers.h, and
// outside the copy's instruction-set options (like the code of the base build that calls into the copy). Templates,
// so that a copy that only names some of them leaves the others uninstantiated.

namespace entries {

template <class Trait>
void Dct(bool oddRow, lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h,
         const quantState_t* quant, const unsigned* r, const unsigned* g, const unsigned* b, unsigned height,
         unsigned width, unsigned pitch) {
    if constexpr (Trait::bitsPerChannel == 8) {
        if (oddRow)
            stages::DCT<Trait, true>(format, coefficients, dcValues, h, quant, r, height, width, pitch);
        else
            stages::DCT<Trait, false>(format, coefficients, dcValues, h, quant, r, height, width, pitch);
    } else {
        if (oddRow)
            stages::DCT16<Trait, true>(format, coefficients, dcValues, h, quant, r, g, b, height, width, pitch);
        else
            stages::DCT16<Trait, false>(format, coefficients, dcValues, h, quant, r, g, b, height, width, pitch);
    }
}

// The forward DCT of a source format (I8, RGB8, I12, planar 12-bit RGB) and odd-row flag.
template <class = void>
void DCT(lumoSurfaceFormat_t source, bool oddRow, lumoJpegFormat_t format, short* coefficients, short* dcValues,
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

// The fused pass of a source format; a copy built for 8-bit sources only (TwelveBit false) throws for the
// others, which take another copy.
template <bool TwelveBit = true>
void Fused(lumoSurfaceFormat_t source, lumoJpegFormat_t format, const quantState_t* quant,
           const HuffmanDcAcDenseTables_t* tables, const unsigned* r, const unsigned* g, const unsigned* b,
           unsigned height, unsigned width, unsigned pitch, unsigned blocks, unsigned blocksPerSegment, unsigned* out,
           unsigned* outSizes) {
    using stages::LaunchFused;
    switch (source) {
        case LUMO_I8:
            LaunchFused<SurfaceTrait<LUMO_I8>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                               blocksPerSegment, out, outSizes);
            return;
        case LUMO_RGB8:
            LaunchFused<SurfaceTrait<LUMO_RGB8>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                 blocksPerSegment, out, outSizes);
            return;
        default:
            break;
    }
    if constexpr (TwelveBit) {
        if (source == LUMO_I12)
            LaunchFused<SurfaceTrait<LUMO_I12>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                blocksPerSegment, out, outSizes);
        else if (source == LUMO_RGB12_PLANAR)
            LaunchFused<SurfaceTrait<LUMO_RGB12_PLANAR>>(format, quant, tables, r, g, b, height, width, pitch, blocks,
                                                         blocksPerSegment, out, outSizes);
    } else {
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
}

}  // namespace entries
