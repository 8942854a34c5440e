// sensor.cpp - the fixed pattern of a simulated sensor: dark offsets per pixel, column and row, hot and dead pixels, lens shading
#include "sensor.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace xisim {

namespace {

constexpr float kPixelSigma = 1.5f;  // dark offset of single pixels, 12-bit steps
constexpr float kColumnSigma = 0.8f;  // of whole columns
constexpr float kRowSigma = 0.3f;  // of whole rows
constexpr float kShading = 0.25f;  // 1 / (1 + k n^2) along each axis: 0.64 in the corners

uint32_t key(uint64_t seed, uint32_t salt) {
    return hash32(static_cast<uint32_t>(seed) ^ hash32(static_cast<uint32_t>(seed >> 32) + salt * 0x9e3779b9u));
}

}  // namespace

uint64_t seedOf(const std::string& serial) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : serial) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

SensorPattern makeSensorPattern(unsigned width, unsigned height, uint64_t seed) {
    SensorPattern p;
    p.width = width;
    p.height = height;
    p.seed = seed;
    p.shadeX.resize(width);
    p.shadeY.resize(height);
    for (unsigned x = 0; x < width; ++x) {
        const float n = (static_cast<float>(x) + 0.5f) / (0.5f * static_cast<float>(width)) - 1.0f;
        p.shadeX[x] = 1.0f / (1.0f + kShading * n * n);
    }
    for (unsigned y = 0; y < height; ++y) {
        const float n = (static_cast<float>(y) + 0.5f) / (0.5f * static_cast<float>(height)) - 1.0f;
        p.shadeY[y] = 1.0f / (1.0f + kShading * n * n);
    }

    const uint32_t kPix = key(seed, 1), kCol = key(seed, 2), kRow = key(seed, 3);
    std::vector<float> column(width);
    for (unsigned x = 0; x < width; ++x) column[x] = kColumnSigma * normalFromBits(hash32(kCol + x));
    p.dark.resize(size_t(width) * height);
    for (unsigned y = 0; y < height; ++y) {
        const float row = kRowSigma * normalFromBits(hash32(kRow + y));
        const uint32_t base = kPix + y * 0x2545f491u;
        int16_t* out = p.dark.data() + size_t(y) * width;
        for (unsigned x = 0; x < width; ++x) {
            const float v = (row + column[x] + kPixelSigma * normalFromBits(hash32(base + x * 0x9e3779b1u))) * 16.0f;
            out[x] = static_cast<int16_t>(std::lround(std::max(-32000.0f, std::min(32000.0f, v))));
        }
    }

    // A few defects: one hot and one dead pixel per 400000, at least three of each, never two on one pixel.
    const uint64_t pixels = uint64_t(width) * height;
    const unsigned each = static_cast<unsigned>(std::max<uint64_t>(3, pixels / 400000));
    std::set<std::pair<unsigned, unsigned>> taken;
    uint32_t k = key(seed, 4);
    for (unsigned i = 0; i < 2 * each && taken.size() < pixels; ++k) {
        const unsigned x = static_cast<unsigned>((uint64_t(hash32(k)) * width) >> 32);
        const unsigned y = static_cast<unsigned>((uint64_t(hash32(k ^ 0x5bd1e995u)) * height) >> 32);
        if (!taken.insert({y, x}).second) continue;
        Defect d;
        d.x = x;
        d.y = y;
        d.hot = i < each;
        d.level = d.hot ? 0.3f + 0.6f * static_cast<float>(hash32(k + 7u) >> 8) / 16777216.0f : 0.0f;
        p.defects.push_back(d);
        ++i;
    }
    std::sort(p.defects.begin(), p.defects.end(),
              [](const Defect& a, const Defect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return p;
}

}  // namespace xisim
