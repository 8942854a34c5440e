// DebayerMalvar.h - the HQLI debayer: Malvar-He-Cutler interpolation of I8, I12 and I16 mosaics
// into RGB8 or planar 12- and 16-bit RGB
#pragma once

#include "debayer/DebayerTypes.h"
#include "debayer/lumoDebayer.h"

// One HQLI pass for the parity (X, Y) and apron A: picks the tile and kernel by the source
// format (I8: 128 x 8 tiles, RGB8 out; I12, I16: 64 x 16 tiles, three 16-bit planes out),
// launches on the default stream and checks the launch ("GPUMalvarDebayer"). Returns 0.
template <unsigned X, unsigned Y, unsigned A>
int GPUMalvarDebayer(lumoSurfaceFormat_t format, GPUDebayerArgs args);

// Grid of a GPUMalvarDebayer launch for an apron input of W x H (128 x 1 threads a block).
dim3 MalvarGrid(lumoSurfaceFormat_t format, unsigned parityX, unsigned W, unsigned H);

template <lumoDebayerType_t T>
class lumoDebayerMalvar : public lumoDebayer<T> {
public:
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override;
    // The launcher of the pattern with the source format; a pattern outside RGGB..GRBG:
    // "Unsupported bayer format", LUMO_UNSUPPORTED_FORMAT.
    int CallGpu(lumoBayerPattern_t pattern, GPUDebayerArgs args);

protected:
    // Interpolation and border mirror in one pass over the frame.
    bool ReadsSourceThroughMirror() const override { return true; }
};

extern template class lumoDebayerMalvar<LUMO_HQLI>;
