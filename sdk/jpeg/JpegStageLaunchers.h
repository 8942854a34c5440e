// JpegStageLaunchers.h - launchers of the encoder's forward, run-length and Huffman kernels; compiled once for the
// base instruction set and, on x86-64 hosts, once more for AVX2, each time inside a namespace of its own
// (JpegStages.cpp picks one at run time). Everything it includes from outside is included before it.
#include "JpegDctMath.h"
#include "JpegEntropyKernels.h"
#include "JpegForwardDct.h"
#include "JpegFusedKernels.h"

namespace stages {

// Runs a kernel's thread block; the kernel's body is inlined here, so it is compiled for the
// instruction set of this copy of the launchers (and as device code on a CUDA device).
template <class K, class = void>
struct HostBlock {
    // Held by value, so the wrapper takes its own copy of the kernel's pointers and counts into
    // the launch.
    K kernel;
    // Takes a block index and no thread index: one call does the work of a whole thread block.
    LUMO_DEVICE __attribute__((noinline)) void operator()(dim3 blockIdx) const { kernel(blockIdx); }
};

// A host pass (the fused kernels) stays one in its wrapper.
template <class K>
struct HostBlock<K, std::void_t<typename K::HostPass>> {
    // Chosen through std::void_t when K declares a nested HostPass type; a kernel without one
    // falls back to the primary template above.
    LUMO_HOST_PASS
    K kernel;
    __attribute__((noinline)) void operator()(dim3 blockIdx) const { kernel(blockIdx); }
};

// Wraps the kernel in this copy's HostBlock and queues it on the default stream. Errors come back
// as the return value, which the launchers below discard, so their callers have to ask
// cudaGetLastError.
template <class K>
cudaError_t Launch(dim3 grid, dim3 threads, const K& kernel) {
    return cudacpu::launchBlocks(grid, threads, GetDefaultStream(), HostBlock<K>{kernel});
}

// Rounds up: CeilDiv(17, 8) is 24 / 8 = 3, and CeilDiv(0, b) is 0. b must be nonzero and a + b - 1
// must fit in 32 bits.
inline unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

const dim3 kDctThreads(32, 4);

// Recasts the 16-bit outputs as 32-bit words and turns the pitches into the units the kernels
// index with. Planes a source does not have are passed as null.
inline jpegdct::DctParams MakeParams(short* coefficients, short* dcValues, unsigned h, bool oddRow,
                                     const quantState_t* quant, const unsigned* r, const unsigned* g, const unsigned* b,
                                     unsigned height, unsigned width, unsigned pitch) {
    jpegdct::DctParams p;
    p.coefficients = reinterpret_cast<unsigned*>(coefficients);
    p.coefficientPitch = h;
    p.dcValues = reinterpret_cast<unsigned*>(dcValues);
    // With an even h, a row of h 16-bit DC values fills exactly h / 2 words (h = 6 gives 3). An
    // odd row ends in the middle of a word, so h is kept as it is (h = 5 gives 5). The kernel's
    // OddRow argument must therefore match the flag given here.
    p.dcPitch = oddRow ? h : h / 2;
    p.quant = quant;
    p.r = r;
    p.g = g;
    p.b = b;
    p.height = height;
    p.width = width;
    // From bytes to 32-bit words. The pitch has to be a multiple of 4, because the division drops
    // any remainder and each row would then start a little too early.
    p.pitchWords = pitch / 4;
    return p;
}

template <class K>
void LaunchDct(dim3 grid, const K& kernel) {
    (void)Launch(grid, kDctThreads, kernel);
}

// The 8-bit launcher: a single source pointer, handed on as r with g and b null. A format that the
// source's channel count has no case for launches nothing and reports nothing.
template <class Trait, bool OddRow>
void DCT(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
         const unsigned* src, unsigned height, unsigned width, unsigned pitch) {
    using namespace jpegdct;
    const jpegdct::DctParams p =
        MakeParams(coefficients, dcValues, h, OddRow, quant, src, nullptr, nullptr, height, width, pitch);
    const unsigned strips = CeilDiv(width, kTileWidth);
    if constexpr (Trait::channels == 1) {
        if (format == LUMO_GRAYSCALE) {
            jpegdct::DctParams gp = p;
            // For grayscale the coefficient pitch is the number of 8-pixel blocks across the
            // image, rounded up (width 1001 gives 126), whatever h holds. The DC pitch still comes
            // from h.
            gp.coefficientPitch = CeilDiv(width, 8);
            stages::LaunchDct(dim3(strips, CeilDiv(height, kGrayTileHeight)), DCTGrayKernel_v2<8, OddRow>{gp});
        } else if (format == LUMO_420) {
            // A one-channel source written as 4:2:0 keeps the general pitch h, unlike the
            // grayscale case.
            stages::LaunchDct(dim3(strips, CeilDiv(height, kGrayTileHeight)), DCTGrayAsRgbKernel<8, OddRow>{p});
        }
    } else {
        switch (format) {
            case LUMO_444:
                stages::LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT444Kernel<Trait, OddRow>{p});
                break;
            case LUMO_422:
                stages::LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)), DCT422Kernel<Trait, OddRow>{p});
                break;
            case LUMO_420:
                // 4:2:0 takes two launches: this kernel covers all strips but the last, and is
                // skipped when the image is a single strip wide.
                if (strips > 1)
                    stages::LaunchDct(dim3(strips - 1, CeilDiv(height, kColour420TileHeight)),
                                      DCT420Kernel_g<Trait, OddRow>{p});
                // The last strip has a kernel of its own. Its grid is one block wide, so the
                // strip's index, strips - 1, is passed as a field; the width must be nonzero for
                // that index to be valid.
                stages::LaunchDct(dim3(1, CeilDiv(height, kColour420TileHeight)),
                                  DCT420Kernel_hv<Trait, OddRow>{p, strips - 1});
                break;
            default:
                break;
        }
    }
}

template <class Trait, bool OddRow>
void DCT16(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
           const unsigned* r, const unsigned* g, const unsigned* b, unsigned height, unsigned width, unsigned pitch) {
    using namespace jpegdct;
    // Unlike the 8-bit launcher, this one reads three separate planes, so all of r, g and b go
    // into the parameters.
    const jpegdct::DctParams p = MakeParams(coefficients, dcValues, h, OddRow, quant, r, g, b, height, width, pitch);
    const unsigned strips = CeilDiv(width, kTileWidth);
    if constexpr (Trait::channels == 1) {
        if (format == LUMO_GRAYSCALE) {
            jpegdct::DctParams gp = p;
            gp.coefficientPitch = CeilDiv(width, 8);
            // The grid is counted in kGray16TileWidth here, not in the strips used by the colour
            // kernels.
            stages::LaunchDct(dim3(CeilDiv(width, kGray16TileWidth), CeilDiv(height, kGrayTileHeight)),
                              DCTGrayKernel_16bit<12, OddRow>{gp});
        }
    } else {
        switch (format) {
            case LUMO_444:
                stages::LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)),
                                  DCT444Kernel_16bit<Trait, OddRow>{p});
                break;
            case LUMO_422:
                stages::LaunchDct(dim3(strips, CeilDiv(height, kColourTileHeight)),
                                  DCT422Kernel_16bit<Trait, OddRow>{p});
                break;
            case LUMO_420:
                // One launch covers every strip, the last one included; the 8-bit form splits it
                // off.
                stages::LaunchDct(dim3(strips, CeilDiv(height, kColour420TileHeight)),
                                  DCT420Kernel_16bit<Trait, OddRow>{p});
                break;
            default:
                break;
        }
    }
}

// (A template, so that a caller that only names it for the CPU form can leave it uninstantiated.)
template <class = void>
void LaunchRle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks, unsigned blocksPerSeg,
               unsigned* tokens, unsigned* segmentSizes) {
    // The unsigned cast also turns negative values into large ones, so a single comparison keeps
    // GetSamplingTrait from seeing a format outside 0..3. Nothing is launched then.
    if (unsigned(format) > 3) return;
    const jpegentropy::RleBalancedKernel kernel{
        jpegentropy::GetSamplingTrait(format), coefficients, dcValues, blocks, blocksPerSeg, tokens, segmentSizes};
    // One thread block codes kRleSegmentsPerBlock segments, and rounding up gives a partly filled
    // last block its place in the grid.
    const unsigned grid = CeilDiv(blocks, blocksPerSeg * jpegentropy::kRleSegmentsPerBlock);
    (void)Launch(dim3(grid), dim3(32, jpegentropy::kRleSegmentsPerBlock), kernel);
}

template <class = void>
void LaunchHuffman(unsigned* tokens, unsigned* tokenCounts, unsigned segments, unsigned coefficientsPerSegment,
                   unsigned* out, unsigned* outSizes, HuffmanDcAcDenseTables_t* tables) {
    // Filled by position: the kernel's fields put out and outSizes before the segment counts, an
    // order different from this function's parameters.
    const jpegentropy::HuffmanAndStuffingKernel kernel{tokens,   tokenCounts, out,
                                                       outSizes, segments,    coefficientsPerSegment,
                                                       tables};
    (void)Launch(dim3(CeilDiv(segments, jpegentropy::kSegmentsPerBlock)), dim3(32, jpegentropy::kSegmentsPerBlock),
                 kernel);
}

// The fused forward and entropy kernel of a source format (Trait) and JPEG format: the coded slots and
// sizes of every segment, as the DCT, run-length and Huffman launchers leave them.
template <class Trait>
void LaunchFused(lumoJpegFormat_t format, const quantState_t* quant, const HuffmanDcAcDenseTables_t* tables,
                 const unsigned* r, const unsigned* g, const unsigned* b, unsigned height, unsigned width,
                 unsigned pitch, unsigned blocks, unsigned blocksPerSeg, unsigned* out, unsigned* outSizes) {
    using namespace jpegfused;
    // Only the source side of the parameters is filled. The coefficient and DC pointers are null
    // with zero pitches, since the fused kernel passes its results on without storing them there.
    jpegdct::DctParams p = MakeParams(nullptr, nullptr, 0, false, quant, r, g, b, height, width, pitch);
    const unsigned segments = CeilDiv(blocks, blocksPerSeg);
    const dim3 grid(CeilDiv(segments, jpegfused::kSegmentsPerBlock));
    const dim3 threads(32, jpegfused::kSegmentsPerBlock);
    // The bit depth picks the sample readers. Both aliases are formed for every Trait, but only
    // the one matching its channel count is used below.
    constexpr bool kTwelve = Trait::bitsPerChannel == 12;
    using Gray = std::conditional_t<kTwelve, jpegdct::Gray16Samples, jpegdct::Gray8Samples>;
    using Colour = std::conditional_t<kTwelve, jpegdct::Planar16Samples, jpegdct::Rgb8Samples>;
    // As in DCT and DCT16, an 8-bit one-channel source can become grayscale or 4:2:0, a 12-bit one
    // only grayscale.
    if constexpr (Trait::channels == 1) {
        if (format == LUMO_GRAYSCALE)
            (void)Launch(grid, threads,
                         FusedSegmentKernel<Gray, kGrayMcu, 1, 1>{p, tables, blocks, blocksPerSeg, out, outSizes});
        else if (format == LUMO_420 && !kTwelve)
            (void)Launch(grid, threads,
                         FusedSegmentKernel<Gray, kGrayAs420Mcu, 2, 2>{p, tables, blocks, blocksPerSeg, out, outSizes});
    } else {
        // The last two template arguments follow the chroma subsampling, horizontal then vertical:
        // 1, 1 for 4:4:4, 2, 1 for 4:2:2 and 2, 2 for 4:2:0.
        switch (format) {
            case LUMO_444:
                (void)Launch(grid, threads,
                             FusedSegmentKernel<Colour, kColourMcu, 1, 1>{p, tables, blocks, blocksPerSeg, out,
                                                                          outSizes});
                break;
            case LUMO_422:
                (void)Launch(grid, threads,
                             FusedSegmentKernel<Colour, kColourMcu, 2, 1>{p, tables, blocks, blocksPerSeg, out,
                                                                          outSizes});
                break;
            case LUMO_420:
                (void)Launch(grid, threads,
                             FusedSegmentKernel<Colour, kColourMcu, 2, 2>{p, tables, blocks, blocksPerSeg, out,
                                                                          outSizes});
                break;
            default:
                break;
        }
    }
}

}  // namespace stages
