// DecoderMemory.cpp - quantities, estimate, limit and held tiles of the decoder's memory plan
#include "DecoderMemory.h"

#include <cmath>

#include "core/SurfaceTraits.h"

namespace j2k {

namespace {
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
uint64_t RoundTo(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

uint64_t TileCount(unsigned width, unsigned height, unsigned tileWidth, unsigned tileHeight) {
    uint64_t t = width == tileWidth ? 1 : CeilDiv(width, tileWidth);
    if (height != tileHeight) t *= CeilDiv(height, tileHeight);
    return t;
}
}  // namespace

PlanQuantities ComputePlanQuantities(unsigned width, unsigned height, unsigned tileWidth, unsigned tileHeight,
                                     unsigned components, unsigned codeblockWidth, unsigned codeblockHeight,
                                     uint64_t streamSize) {
    PlanQuantities q;
    tileWidth = std::max(tileWidth, 1u);
    tileHeight = std::max(tileHeight, 1u);
    q.tiles = std::max<uint64_t>(TileCount(width, height, tileWidth, tileHeight), 1);
    q.codeblocks = uint32_t((CeilDiv(tileWidth, std::max(codeblockWidth, 1u)) + 5) *
                            (CeilDiv(tileHeight, std::max(codeblockHeight, 1u)) + 5) * components);
    q.tilePlane = RoundTo(uint64_t(tileWidth) * tileHeight, 256);
    q.compressed = 9 * q.codeblocks * q.tiles + streamSize;
    return q;
}

uint64_t EstimateDeviceMemorySize(unsigned outputWidth, unsigned outputHeight, unsigned batch, unsigned width,
                                  unsigned height, unsigned tileWidth, unsigned tileHeight, unsigned tilesHeld,
                                  lumoSurfaceFormat_t format, unsigned components, unsigned codeblockWidth,
                                  unsigned codeblockHeight, uint64_t streamSize) {
    const uint64_t output = RoundTo(GetBufferSizeFromSurface(format, outputWidth, outputHeight), 128);
    const PlanQuantities q = ComputePlanQuantities(width, height, tileWidth, tileHeight, components, codeblockWidth,
                                                   codeblockHeight, streamSize);
    const uint64_t held = tilesHeld == 0 ? q.tiles : tilesHeld;
    const uint64_t B = batch;
    return B * (q.tilePlane * held * 4 * (uint64_t(components) + 1) + RoundTo(q.compressed, 128) + 49152) +
           RoundTo(64 * q.tiles * q.codeblocks * B, 128) + output;
}

uint64_t PlanMemoryLimit(uint64_t freeBytes, uint64_t maxMemoryAvailable) {
    constexpr uint64_t kDeviceMargin = 387973120, kCallerMargin = 73400320;
    uint64_t limit = freeBytes > kDeviceMargin ? freeBytes - kDeviceMargin : 0;
    if (maxMemoryAvailable != 0)
        limit = std::min(limit, maxMemoryAvailable > kCallerMargin ? maxMemoryAvailable - kCallerMargin : 0);
    return limit;
}

unsigned PlanTilesHeld(const lumoJ2kImageInfo_t& info, unsigned maxWidth, unsigned maxHeight, unsigned batch,
                       bool sequentialTiles, unsigned outputWidth, unsigned outputHeight, lumoSurfaceFormat_t format,
                       uint64_t limit, bool* notEnough) {
    *notEnough = false;
    auto even = [](unsigned v) {
        return v + (v & 1u);
    };
    const unsigned tw = even(std::min(info.tileWidth ? info.tileWidth : maxWidth, maxWidth));
    const unsigned th = even(std::min(info.tileHeight ? info.tileHeight : maxHeight, maxHeight));
    const uint64_t tiles = TileCount(maxWidth, maxHeight, std::max(tw, 1u), std::max(th, 1u));
    if (sequentialTiles || batch >= 2 || tiles <= 1) return 1;
    const unsigned channels = unsigned(std::max(info.componentCount, 1));
    const uint64_t E =
        EstimateDeviceMemorySize(outputWidth, outputHeight, batch, maxWidth, maxHeight, tw, th, 1, format, channels,
                                 info.codeblockWidth, info.codeblockHeight, info.streamSize);
    if (E >= limit) {
        *notEnough = true;
        return 1;
    }
    const uint64_t P = RoundTo(uint64_t(tw) * th, 256) * (uint64_t(channels) + 1) * 4;
    uint64_t held = tiles;
    if (E + (held - 1) * batch * P > limit) held = 1 + (limit - E) / (uint64_t(batch) * P);
    return unsigned(std::min<uint64_t>(held, UINT32_MAX));
}

unsigned NextTilesHeld(double* count) {
    *count = *count < 20 ? *count - 1 : *count / 1.05;
    return unsigned(std::max(1.0, std::ceil(*count - 1e-9)));
}

}  // namespace j2k
