// Preprocess.h - tile preprocessing: DC level shift (with a depth shift when the coded depth is
// below the surface's), the reversible (RCT) or irreversible (ICT) component transform and the
// reduction of subsampled components, into one 32-bit buffer per component (int32 on the
// reversible path, float on the irreversible one), packed with the component width as stride.
//
// Two forms write the same bytes: the staged launchers meant for the GPU (one thread per output
// sample, level shift and transform first, then block means of subsampled components through
// the scratch buffer) and the fused CPU pass (PreprocessTileFused: one row pass per tile that
// reads the source once and writes every component at its coded size).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "Picture.h"

enum class ColourTransform {
    None,  // every component level-shifted on its own
    Reversible,  // RCT (ISO/IEC 15444-1 G.2)
    Irreversible,  // ICT (G.3) in single precision
    // ICT rounded to integers and clamped to the coded range: the reversible path of a
    // subsampled YCbCr picture (the codestream says no component transform; the file says sYCC).
    IrreversibleRounded
};

// What the engine asks of one tile's preprocessing.
struct PreprocessSetup {
    lumoSurfaceFormat_t format = LUMO_I8;  // internal surface format
    bool reversible = true;
    ColourTransform transform = ColourTransform::None;
    bool alreadySubsampled = false;  // the source holds the reduced planes (yuvSubsampledFormat)
    int codedBitDepth = 8;
};

// The transform a picture gets: three components without noMCT and without an already
// subsampled source are transformed; subsampled ones by the rounded ICT on the reversible path.
ColourTransform SelectColourTransform(const Picture* picture, bool reversible, bool noMCT, bool yuvSubsampledFormat);
bool IsSubsampled(const Picture* picture);

// Staged launchers (on `stream`, one thread per output sample in launches of at most
// 65,280 blocks of 256 threads): where the GPU forms run (cudacpu::hostPasses() false), the
// kernels in CUDA's own model; otherwise the same per-sample function over the device's workers.
void PreprocessImageDataMCT_Aligned(Picture* picture, Tile* tile, int** componentBuffers, const PreprocessSetup& s,
                                    cudaStream_t stream);
void PreprocessImageData_Aligned(Picture* picture, Tile* tile, int** componentBuffers, const PreprocessSetup& s,
                                 cudaStream_t stream);
void PreprocessImageData_Aligned_Subsampled(Picture* picture, Tile* tile, int** componentBuffers,
                                            const PreprocessSetup& s, cudaStream_t stream);
// Reduces one level-shifted full-resolution component (rows of tile width in buffer
// `component`) to its coded size: each output sample is the mean of the samples of its
// factorX x factorY block present in the tile (float: single-precision quotient; int32: the
// mean rounded to nearest, halves up). Written to the scratch buffer, then copied back.
void SubsampleImageData_Aligned(Picture* picture, Tile* tile, int** componentBuffers, bool reversible, int component,
                                int factorX, int factorY, cudaStream_t stream);
// The whole staged preprocessing of one tile in the engine's order.
void PreprocessTileStaged(Picture* picture, Tile* tile, int** componentBuffers, const PreprocessSetup& s,
                          cudaStream_t stream);
// The fused pass: the same bytes as PreprocessTileStaged (which it runs where the GPU forms do).
void PreprocessTileFused(Picture* picture, Tile* tile, int** componentBuffers, const PreprocessSetup& s,
                         cudaStream_t stream);
// The fused CPU pass of preprocessing and the forward wavelet transform of a tile without
// subsampling: the first level's rows are formed straight from the source (no preprocessed
// planes), each level transforms every component in one launch, and every component's bands
// land in its own buffer (component c's transformed samples in componentBuffers[c];
// componentBuffers[componentCount], of at least the tile's samples, holds the LL bands between
// levels). The same samples as
// PreprocessTileFused followed by the wavelet transform. False (nothing done) where it does not
// apply: no levels, subsampled components, more than 4 components, where the GPU forms run.
bool PreprocessTransformTileFused(Picture* picture, Tile* tile, int** componentBuffers, const PreprocessSetup& s,
                                  int levels, cudaStream_t stream);
