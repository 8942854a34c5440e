// render.h - one frame of a simulated camera: region, binning, exposure, gain, noise and the transport's sample packing
#pragma once

#include "scene.h"

#include <cstdint>
#include <vector>

namespace xisim {

// Everything a frame depends on, taken from the device's parameters when the frame is made.
struct FrameSettings {
    unsigned sensorWidth = 0, sensorHeight = 0;
    unsigned width = 0, height = 0;     // region, in binned pixels
    unsigned offsetX = 0, offsetY = 0;
    int binH = 1, binV = 1, decH = 1, decV = 1;
    int dataFormat = 5;                 // "imgdataformat": 5 RAW8, 6 RAW16, 7 transport data
    int depth = 8;                      // significant bits of a sample
    bool packed = false;                // transport data packed without gaps
    int packingType = 0;                // 0 groups of 16 pixels, else plain packing
    float exposureUs = 10000.0f;
    float gainDb = 0.0f;
    int cfa = 1;
    int blackLevel = 0;
    bool stamp = false;                 // frame number in the first samples of the first and last row
};

// Bytes of one frame of these settings.
uint64_t frameBytes(const FrameSettings& s);

// Makes frames for one device. For the current settings it renders a few noisy exposures of the
// scene, a little larger than the region, once (each on its first use); every frame is then one of
// them, shifted by the scene's motion, copied or packed into the caller's buffer. A frame allocates
// nothing once the settings stay the same.
class FrameRenderer {
public:
    static constexpr unsigned kVariants = 3; // noise realisations that frames cycle through
    static constexpr int kPan = 32;          // largest shift of the scene, pixels (even)

    explicit FrameRenderer(unsigned maxWidth);

    // Frame `frameNumber`, taken `seconds` after the acquisition started, into `out`.
    // Returns the bytes written, 0 when `capacity` is too small.
    uint64_t render(const World& world, const FrameSettings& s, uint64_t frameNumber, double seconds, uint8_t* out,
                    uint64_t capacity);

private:
    struct Level {
        int32_t mean;  // x 256
        int32_t sigma; // x 16
    };
    void updateLevels(const FrameSettings& s);
    void renderVariant(const World& world, const FrameSettings& s, unsigned variant);
    static bool sameSettings(const FrameSettings& a, const FrameSettings& b);

    std::vector<Level> levels_;
    std::vector<uint16_t> row_;
    std::vector<uint8_t> variants_[kVariants]; // extended planes, 1 or 2 bytes per sample
    bool valid_[kVariants] = {};
    FrameSettings current_;
    bool haveCurrent_ = false;
    unsigned extWidth_ = 0, extHeight_ = 0, sampleBytes_ = 1;
    bool prepacked_ = false;           // variants hold the packed stream
    unsigned unit_ = 1, unitBytes_ = 1; // pixels and bytes of one piece of the packed stream
    size_t rowStride_ = 0;             // bytes of one row of a variant
};

} // namespace xisim
