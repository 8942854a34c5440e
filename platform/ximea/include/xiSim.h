// xiSim.h - settings of the simulated cameras behind xiApi.h: models, pacing and fault injection
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xisim {

// One simulated camera. The model name decides the family our code sees ("MC..." xiC,
// "MQ..." xiQ); cameraModel() fills the rest from a table of known models.
struct CameraModel {
    std::string name = "MC050CG-SY";
    std::string serial = "SIM00000";
    unsigned width = 2464;  // sensor size
    unsigned height = 2056;
    int cfa = 1;  // "cfa": 0 monochrome, 1 RGGB, 4 BGGR, 5 GRBG, 6 GBRG
    int maxBitDepth = 12;  // "sensor_bit_depth:max": 8, 10 or 12
    bool packing = true;  // the transport can pack samples ("output_bit_packing")
    int packingType = 1;  // "output_bit_packing_type": 0 groups of 16 pixels, 1 plain packing
    int channelCount = 16;  // "sensor_output_channel_count"
    int availableBandwidth = 3000;  // "available_bandwidth", Mbit/s (0: not reported)
    float maxFps = 100.0f;  // full-frame rate the sensor reads out at
    int maxBinning = 2;
    int maxDecimation = 2;
    int offsetXInc = 16, offsetYInc = 2, widthInc = 16, heightInc = 2;
    float exposureMin = 28.0f, exposureMax = 1000000.0f, exposureInc = 2.0f;  // microseconds
    float gainMax = 24.0f, gainInc = 0.1f;  // dB
    int blackLevel8 = 2, blackLevel10 = 32, blackLevel12 = 36;  // black of the data per depth
    // Frame timing of the sensor: 0 read-out at maxFps over the full height, limited by the link;
    // 1 IMX250, 2 IMX255 (line times by depth, output channels and decimation); 3 CMV300.
    int timing = 0;
};

// A model of that name with the geometry of the known camera (or the defaults above).
CameraModel cameraModel(const std::string& name, const std::string& serial = std::string());

// Replaces the simulated cameras (an empty list: no camera). Devices still open keep their
// own model until they are closed.
void setCameras(const std::vector<CameraModel>& cameras);
std::vector<CameraModel> cameras();

// Back to the settings of the environment:
//   QUORVEX_SIM_CAMERAS  number of cameras (default 1, 0 allowed)
//   QUORVEX_SIM_MODELS   comma-separated model names, used in turn (default "MC050CG-SY")
//   QUORVEX_SIM_SIZE     sensor size "WIDTHxHEIGHT" for every camera (default: the model's)
// and no fault pending, pacing on, no frame stamps, the scene moving, no lens covered.
void resetFromEnvironment();

// Pacing: on (default), frames come at the camera's frame rate; off, a frame is ready
// whenever it is asked for (benchmarks).
void setPacing(bool on);

// The scene moves (default: a slow sub-pixel drift of the view and a turning star target) or
// stands still, for every camera.
void setSceneMotion(bool on);

// A cap on the lens of one device: no light reaches the sensor, frames are dark frames (black
// level, the sensor's dark offsets, read noise and its defects). Kept until reset or uncovered.
void setCovered(unsigned device, bool covered);

// The fixed pattern of an open device's sensor, as made from its serial number: the dark offset of
// every sensor pixel (row after row) in steps of 12-bit data at 0 dB, and its defective pixels.
// False when the device is not open.
struct SensorDefect {
    unsigned x = 0, y = 0;
    bool hot = false;  // hot: far above black; dead: reads 0
};
bool sensorPattern(unsigned device, std::vector<float>& darkOffsets, std::vector<SensorDefect>& defects);

// Writes the frame number into the first four samples of the first and the last row
// (8 bits per sample, least significant first), so a reader can tell frames apart.
void setStampFrames(bool on);

// Fault injection. Every count is consumed by the calls it fails.
void failNextOpen(int count = 1);  // xiOpenDevice fails
void injectTimeouts(unsigned device, int count);  // xiGetImage returns XI_TIMEOUT at once
void injectErrors(unsigned device, int count);  // xiGetImage fails at once with an error
void dropFrames(unsigned device, int count);  // frames lost on the link: numbers skip
void setStalled(unsigned device, bool stalled);  // no frames: xiGetImage waits its time-out
// The next `count` reads of the parameter `name` (as asked, ":min" and the like included) fail
// with XI_NOT_SUPPORTED; 0 ends a pending failure.
void failParamReads(unsigned device, const std::string& name, int count);

// What one device has done since it was opened.
struct DeviceCounters {
    uint64_t framesDelivered = 0;
    uint64_t framesLost = 0;  // skipped frame numbers (late reader or injected drops)
    uint64_t timeouts = 0;
    uint64_t errors = 0;  // injected errors
    uint64_t aborted = 0;  // waits ended by xiStopAcquisition
    uint64_t getImageCalls = 0;
    uint64_t acquisitionStarts = 0;
    bool open = false;
    bool acquiring = false;
};
DeviceCounters counters(unsigned device);

// Renders frame `frameNumber` of device `device`'s current settings into `out` the way
// xiGetImage does, without pacing; the bytes written, 0 when the device is not open or the
// buffer is too small. For benchmarks of the frame generation.
uint64_t renderFrame(unsigned device, uint64_t frameNumber, void* out, uint64_t capacity);

}  // namespace xisim
