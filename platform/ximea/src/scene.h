// scene.h - the world the simulated cameras look at: a natural-looking scene mosaiced through the sensor's colour filter
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace xisim {

// Scene radiance of a white diffuse surface in world units; bright sky and sun go above it.
constexpr unsigned kWhiteRadiance = 10000;
constexpr unsigned kMaxRadiance = 16383;

// The scene as a sensor of the given colour filter sees it, one sample per pixel (0..kMaxRadiance),
// `margin` pixels larger than the sensor on every side so it can pan. Colour parity follows the
// world coordinates, so a shift by an even number of pixels keeps the mosaic.
struct World {
    unsigned width = 0;  // sensor width + 2 margin
    unsigned height = 0;
    unsigned margin = 0;  // even
    int cfa = 0;
    std::vector<uint16_t> samples;
};

// The world for a sensor of that size and filter; built once and shared.
std::shared_ptr<const World> getWorld(unsigned sensorWidth, unsigned sensorHeight, int cfa);

// Colour (0 red, 1 green, 2 blue) that the filter puts on pixel (x, y); -1 for a monochrome sensor.
int cfaColor(int cfa, unsigned x, unsigned y);

}  // namespace xisim
