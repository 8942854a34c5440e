// sensor.h - what makes one simulated sensor unlike another: its dark fixed pattern, defective pixels and lens shading
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xisim {

// A pixel that does not follow the light: hot pixels sit far above black, dead pixels read 0.
struct Defect {
    unsigned x = 0, y = 0;  // sensor coordinates
    bool hot = false;
    float level = 0.0f;  // hot pixels: height above black, fraction of the range
};

// Fixed per camera: made once when the device opens, from a seed taken from its serial number.
struct SensorPattern {
    unsigned width = 0, height = 0;
    uint64_t seed = 0;
    std::vector<int16_t> dark;  // per sensor pixel: dark offset, 1/16 of a 12-bit step at 0 dB
    std::vector<float> shadeX;  // lens shading = shadeX[x] * shadeY[y], 1 at the centre
    std::vector<float> shadeY;
    std::vector<Defect> defects;  // sorted by row, then column
};

// Seed of the camera with that serial number.
uint64_t seedOf(const std::string& serial);

// The pattern of a sensor of that size and seed; the same arguments give the same pattern.
SensorPattern makeSensorPattern(unsigned width, unsigned height, uint64_t seed);

// 32-bit hash of a counter; consecutive counters give independent values.
inline uint32_t hash32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A standard normal deviate, near enough for sensor noise, from 32 random bits: the sum of the
// four bytes (mean 510, standard deviation 147.8) made standard.
inline float normalFromBits(uint32_t h) {
    const int s = static_cast<int>((h & 0xffu) + ((h >> 8) & 0xffu) + ((h >> 16) & 0xffu) + (h >> 24));
    return static_cast<float>(s - 510) * (1.0f / 147.8f);
}

}  // namespace xisim
