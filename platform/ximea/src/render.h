// render.h - one frame of a simulated camera: a moving scene through lens shading, shot and read noise, the sensor's fixed pattern, region, binning and the transport's sample packing
#pragma once

#include "scene.h"
#include "sensor.h"

#include <cstdint>
#include <vector>

namespace xisim {

// Everything a frame depends on, taken from the device's parameters when the frame is made.
struct FrameSettings {
    unsigned sensorWidth = 0, sensorHeight = 0;
    unsigned width = 0, height = 0;  // region, in binned pixels
    unsigned offsetX = 0, offsetY = 0;
    int binH = 1, binV = 1, decH = 1, decV = 1;
    int dataFormat = 5;  // "imgdataformat": 5 RAW8, 6 RAW16, 7 transport data
    int depth = 8;  // significant bits of a sample
    bool packed = false;  // transport data packed without gaps
    int packingType = 0;  // 0 groups of 16 pixels, else plain packing
    float exposureUs = 10000.0f;
    float gainDb = 0.0f;
    int cfa = 1;
    int blackLevel = 0;
    bool stamp = false;  // frame number in the first samples of the first and last row
    bool covered = false;  // lens capped: no light, dark frames
    bool moving = true;  // the scene moves; else it stands still
};

// Bytes of one frame of these settings.
uint64_t frameBytes(const FrameSettings& s);

// Where the scene is at a moment: a sub-pixel drift of the whole view and a star target turning in it.
struct Motion {
    double shiftX = 0.0, shiftY = 0.0;  // world pixels
    double turn = 0.0;  // radians of the star target
};
Motion motionAt(double seconds, const World& world);

// Makes the frames of one device. Every frame is rendered afresh: the scene where the motion has
// put it, lens shading, shot and read noise drawn for that frame alone, the dark offsets and
// defects of the sensor. A frame depends only on the seed, the settings, the frame number and
// the time given, and allocates nothing.
class FrameRenderer {
public:
    explicit FrameRenderer(unsigned maxWidth);

    // Frame `frameNumber`, taken `seconds` after the acquisition started, into `out`.
    // Returns the bytes written, 0 when `capacity` is too small.
    uint64_t render(const World& world, const SensorPattern& pattern, const FrameSettings& s, uint64_t frameNumber,
                    double seconds, uint8_t* out, uint64_t capacity);

private:
    void prepare(const FrameSettings& s, const SensorPattern& pattern);
    void sceneRow(const World& world, const Motion& m, unsigned y, unsigned sy);

    FrameSettings current_;
    bool haveCurrent_ = false;
    std::vector<uint32_t> sensorX_;  // sensor column of every output column
    std::vector<float> shade_;  // lens shading along the row, per output column
    std::vector<float> radiance_;  // scene of the current row
    std::vector<int16_t> dark_;  // dark offsets of the current row (binned regions)
    std::vector<uint16_t> row_;  // output samples of the current row
    bool contiguous_ = true;  // sensor columns follow the output columns one to one
    // Per-settings constants of the signal.
    float electronsPerUnit_ = 0, dnPerElectron_ = 0, readVariance_ = 0, noiseScale_ = 0, darkScale_ = 0;
    float black_ = 0, white_ = 0;
};

}  // namespace xisim
