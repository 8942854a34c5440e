// DebayerDirectional.h - the directional debayers: DFPD (8, 12 and 16 bits), MG and L7 (12 and
// 16 bits). On this device each runs as one tiled pass that reads the source through the mirror
// rule; the intermediate planes a staged GPU form keeps stay registered in the allocation.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "debayer/DebayerTypes.h"
#include "debayer/lumoDebayer.h"

// ---- DFPD ----

// Tile of the DFPD kernels by source format (I8 128 x 16, I12 and I16 64 x 32, others 0 x 0).
uint2 DfpdTile(lumoSurfaceFormat_t format);

// Geometry of the four half-resolution planes of a w x h frame with row shift s and tile
// tw x th: u = (w + tw + 5) / 2 elements a row, v = (h + s + th + 5) / 2 rows, pitches of the
// 16-bit and the 8-bit planes in bytes (aligned to 128).
struct MenonPlaneGeometry {
    uint64_t u = 0, v = 0, pitch16 = 0, pitch8 = 0;
};
MenonPlaneGeometry ComputeMenonPlanes(uint64_t w, uint64_t h, uint64_t s, uint2 tile);

// Row shift of a pattern for 16-bit DFPD (RGGB, GRBG 0; BGGR, GBRG 1); another pattern:
// LUMO_UNKNOWN_ERROR.
unsigned DfpdRowShift(lumoBayerPattern_t pattern);

// Grids of the green and the colour pass for a w x h frame with row shift s, and of the 8-bit
// kernel for an apron input of W' x H'.
dim3 DfpdGreenGrid(unsigned w, unsigned h, unsigned s);
dim3 DfpdColourGrid(unsigned w, unsigned h, unsigned s);
dim3 Dfpd8Grid(unsigned apronW, unsigned apronH);

struct GPUMenon16DebayerArgs {
    DebayerBuffer input;
    DebayerBuffer output;
    void* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    uint64_t u16 = 0, v16 = 0, pitch16 = 0;
    uint64_t u8 = 0, v8 = 0, pitch8 = 0;
    // The source image, which this device reads through the mirror rule.
    DebayerBuffer src;
};

// DFPD for I12 and I16 sources into planar 12- or 16-bit RGB.
template <lumoDebayerType_t T>
class lumoDFPD16 : public lumoDebayer<T> {
public:
    void Create(lumoSurfaceFormat_t srcFormat, lumoDebayerType_t type, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void BeforeAllocation() override;
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override;
    // The launcher of the pattern; a pattern outside RGGB..GRBG: "Unsupported bayer format",
    // LUMO_UNSUPPORTED_FORMAT.
    int CallGpu(lumoBayerPattern_t pattern, GPUMenon16DebayerArgs args);

    const DeviceMem<uint16_t>& GetPlane16(int i) const { return i == 0 ? plane1 : plane2; }
    const DeviceMem<uint8_t>& GetPlane8(int i) const { return i == 0 ? plane3 : plane4; }

protected:
    bool ReadsSourceThroughMirror() const override { return true; }

private:
    DeviceMem<uint16_t> plane1, plane2;
    DeviceMem<uint8_t> plane3, plane4;
    uint64_t maxWidth = 0, maxHeight = 0, rowShiftAllowance = 0, tileWidth = 0, tileHeight = 0;
};

// DFPD for I8 sources into RGB8, one pass; nothing beyond the base's allocation.
template <lumoDebayerType_t T>
class lumoDFPD8 : public lumoDebayer<T> {
public:
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override;
    int CallGpu(lumoBayerPattern_t pattern, GPUDebayerArgs args);

protected:
    bool ReadsSourceThroughMirror() const override { return true; }
};

// ---- MG ----

// Pass-1 tile grid of an apron image of W x H: ceil((W - 20) / 64) x ceil((H - 20) / 32).
uint2 MgTiles(unsigned apronW, unsigned apronH);
// Shared memory per multiprocessor from which the large-memory pass-1 kernels are used.
constexpr uint64_t kMgLargeSharedMemory = 98304;

struct GPUMgDebayerArgs {
    DebayerBuffer in;
    DebayerBuffer out;
    bool largeSharedMemory = false;
    float* planesA[4] = {};
    unsigned pitchA = 0;
    float* planesB[4] = {};
    unsigned pitchB = 0;
    float* planesC[4] = {};
    unsigned pitchC = 0;
    void* planes16[2] = {};
    unsigned pitch16 = 0;
    unsigned cellsX = 0;
    unsigned cellsY = 0;
    DebayerBuffer src;  // the source image, read through the mirror rule on this device
};

struct MgTileShape {
    uint64_t width, height, pitch;
};

template <lumoDebayerType_t T>
class lumoMG16 : public lumoDebayer<T> {
public:
    static constexpr MgTileShape kTileShapes[11] = {{72, 40, 72}, {34, 18, 34}, {32, 16, 32}, {32, 16, 32},
                                                    {32, 16, 32}, {34, 18, 34}, {34, 18, 34}, {16, 16, 16},
                                                    {64, 32, 64}, {32, 16, 32}, {33, 17, 34}};

    void Create(lumoSurfaceFormat_t srcFormat, lumoDebayerType_t type, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) override;
    void BeforeAllocation() override;
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override;
    int CallGpu(lumoBayerPattern_t pattern, GPUMgDebayerArgs args);

    uint64_t GetTilesX() const { return tilesX; }
    uint64_t GetTilesY() const { return tilesY; }
    uint64_t GetSharedMemPerSM() const { return sharedMemPerSM; }
    // The record of the last transform (pitches, cell counts, variant), for inspection.
    const GPUMgDebayerArgs& GetLastArgs() const { return lastArgs; }

protected:
    bool ReadsSourceThroughMirror() const override { return true; }

private:
    DeviceMem<float> planesA[4], planesC[4], planesB[4];
    DeviceMem<uint16_t> planes16[2];
    uint64_t tilesX = 0, tilesY = 0, sharedMemPerSM = 0;
    GPUMgDebayerArgs lastArgs;
};

// ---- L7 ----

dim3 L7Grid(unsigned w, unsigned h);

template <lumoDebayerType_t T>
class DebayerL7 : public lumoDebayer<T> {
public:
    int CallGPU(lumoBayerPattern_t pattern, DebayerBuffer& in, DebayerBuffer& out) override;

protected:
    bool ReadsSourceThroughMirror() const override { return true; }
};

// The launchers. Each reads the record's source image and writes the destination's w x h
// region; grids as computed above; tags "GPUMenonDebayer 1", "GPUMenonDebayer8Bit",
// "GPUMGDebayer1", "GPUDebayerL7".
int GPUMenonDebayer16Bit(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMenon16DebayerArgs& args);
int GPUMenonDebayer8Bit(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUDebayerArgs& args);
// The two launches of the 12- and 16-bit DFPD for the pattern's parity (X, Y): the green pass
// (grid DfpdGreenGrid, tag "GPUMenonDebayer 1") and the colour pass (DfpdColourGrid,
// "GPUMenonDebayer 2"), 256 threads a block. On the CPU's fused road the first runs the whole
// method as one tiled pass and the second launches nothing.
template <unsigned X, unsigned Y>
int GPUMenonDebayer16Bit_Kernel1(lumoSurfaceFormat_t format, const GPUMenon16DebayerArgs& args);
template <unsigned X, unsigned Y>
int GPUMenonDebayer16Bit_Kernel2(lumoSurfaceFormat_t format, const GPUMenon16DebayerArgs& args);
// MG's two passes for the record (tags "GPUMGDebayer1", "GPUMGDebayer2"): pass 1 launches its two
// kernels on (tiles - 1) and on tiles blocks of 32 x 8 (MgTiles of the apron image), the pair of the
// record's shared-memory variant; pass 2 launches one on ceil(w / 64) x ceil(h / 32) blocks. On the
// CPU's fused road pass 1's first launch runs the whole method and pass 2 launches nothing.
int GPUMGDebayer1(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args);
int GPUMGDebayer2(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args);
int GPUMGDebayer(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, const GPUMgDebayerArgs& args);
int GPUDebayerL7(lumoSurfaceFormat_t format, lumoBayerPattern_t pattern, GPUDebayerArgs args);

extern template class lumoDFPD16<LUMO_DFPD>;
extern template class lumoDFPD8<LUMO_DFPD>;
extern template class lumoMG16<LUMO_MG>;
extern template class DebayerL7<LUMO_L7>;
