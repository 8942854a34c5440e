// Picture.h - the picture of one batch slot and its tiles: grid, source addresses, component
// sizes and the per-tile results that Tier-1 and Tier-2 fill
#pragma once

#include <cstdint>

#include "lumo/lumoBase.h"

struct Subband;

struct Tile {
    int index = 0;
    int componentCount = 0;
    int width = 0, height = 0;
    int x0 = 0, y0 = 0;
    // Top-left sample of the tile in the source (first plane).
    uint8_t* data = nullptr;
    // One subband tree per component after the wavelet transform.
    Subband** subbands = nullptr;
    // Per component: size and origin on the component's own grid (ISO/IEC 15444-1 B.2: the
    // tile corners divided by the sampling factors, rounded up).
    int* componentWidth = nullptr;
    int* componentHeight = nullptr;
    int* componentX0 = nullptr;
    int* componentY0 = nullptr;
    int targetSize = 0;
    // Tier-1 and Tier-2.
    int codeblockOffset = 0;
    int64_t dataOffset = 0;
    int codeblockCount = 0;
};

struct Picture {
    int componentCount = 0;
    int bitDepth = 0;  // slot depth: bounds the bit-planes provided for
    int codedBitDepth = 0;  // depth the codestream declares
    int sourceBitDepth = 0;  // bits per channel of the surface
    int width = 0, height = 0;
    uint8_t* data = nullptr;
    // Bytes from one source plane to the next (planar 16-bit three-component sources).
    uint64_t planeOffset = 0;
    Tile* tiles = nullptr;
    int tileWidth = 0, tileHeight = 0;
    int tileCapacity = 0;
    int tileCount = 0;
    int subsamplingX[4] = {1, 1, 1, 1};
    int subsamplingY[4] = {1, 1, 1, 1};

    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture();
    void ReleaseTiles();
};

// Records the configuration and makes room for the tile grid of the maximum picture.
void AllocateTiles(Picture* picture, lumoSurfaceFormat_t format, int bitDepth, int maxWidth, int maxHeight,
                   int tileWidth, int tileHeight);
// Lays the grid over the current picture (width, height, data set by the caller) and gives
// every tile its share of the target size.
void FormatTiles(Picture* picture, lumoSurfaceFormat_t format, int targetStreamSize);
