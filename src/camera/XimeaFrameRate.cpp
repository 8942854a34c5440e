// XimeaFrameRate.cpp - the camera's frame-rate model: the highest frame rate of a sensor for its region, sample depth
// and the link's bandwidth, the bandwidth limit, and exposures rounded to the sensor's step
#include "XimeaCamera.h"

#include <cmath>

bool XimeaCamera::isXiC() const { return model.startsWith("MC"); }

bool XimeaCamera::isXiQ() const { return model.startsWith("MQ"); }

float XimeaCamera::getMaxFps() {
    const float bw = static_cast<float>(availableBandwidth) * 1000000.0f;
    if (maxFpsFn != nullptr) return (this->*maxFpsFn)(bw);
    const float bits =
        static_cast<float>(bitsPerPixel) * static_cast<float>(roi.width) * static_cast<float>(roi.height);
    if (bits == 0.0f) return 10000.0f;
    return bw / bits;
}

float XimeaCamera::getMaxFps_Default(float) { return 60.0f; }

namespace {

// Shortest line time (microseconds) by bits per pixel, sensor output channels and vertical
// decimation by 2; {IMX250, IMX255}. Null when the combination has no entry.
const float* lineTimeTable(int bpp, int channels, bool decimated) {
    static const float t8_16_dec[2] = {2.9066668f, 4.746667f};
    static const float t8_16[2] = {2.8933334f, 4.7333336f};
    static const float t8_8_dec[2] = {2.9066668f, 4.746667f};
    static const float t8_8[2] = {4.8f, 4.9066668f};
    static const float t8_4_dec[2] = {4.9066668f, 7.6800003f};
    static const float t8_4[2] = {9.013333f, 14.56f};
    static const float t12_16[2] = {5.28f, 6.96f};
    static const float t12_8_dec[2] = {5.28f, 6.96f};
    static const float t12_8[2] = {6.92f, 11.08f};
    static const float t12_4_dec[2] = {7.1200004f, 11.280001f};
    static const float t12_4[2] = {13.280001f, 24.186666f};
    if (bpp == 8) {
        if (channels == 16) return decimated ? t8_16_dec : t8_16;
        if (channels == 8) return decimated ? t8_8_dec : t8_8;
        if (channels == 4) return decimated ? t8_4_dec : t8_4;
    } else if (bpp == 12) {
        if (channels == 16) return t12_16;
        if (channels == 8) return decimated ? t12_8_dec : t12_8;
        if (channels == 4) return decimated ? t12_4_dec : t12_4;
    }
    return nullptr;
}

float sonyMaxFps(float tMin, float bw, int width, int height, int bpp, double a, double b) {
    float t = static_cast<float>(width) * static_cast<float>(bpp) * 1000000.0f / bw;
    if (t < tMin) t = tMin;
    const float floorLines = static_cast<float>(std::floor(a / static_cast<double>(t) + b));
    const float lines = std::max(static_cast<float>(height + 38), floorLines);
    return 1000.0f / (t * lines / 1000.0f);
}

}  // namespace

float XimeaCamera::getMaxFps_IMX250(float bw) {
    const float* row = lineTimeTable(bitsPerPixel, channelCount, decimationY == 2);
    if (row == nullptr) return 10000.0f;
    return sonyMaxFps(row[0], bw, roi.width, roi.height, bitsPerPixel, 6.27, 10.0);
}

float XimeaCamera::getMaxFps_IMX255(float bw) {
    const float* row = lineTimeTable(bitsPerPixel, channelCount, decimationY == 2);
    if (row == nullptr) return 10000.0f;
    return sonyMaxFps(row[1], bw, roi.width, roi.height, bitsPerPixel, 10.74, 13.0);
}

float XimeaCamera::getReadoutTime_CMV300(float bw) {
    if (bitsPerPixel <= 0 || roi.width <= 0) return 0.0f;
    const float s = bw * 325.0f / (static_cast<float>(bitsPerPixel) * 316224.0f) *
                    static_cast<float>(roi.height / 2 + 13) * static_cast<float>(sensorWidth / roi.width);
    float factor;
    if (s > 42.0f)
        factor = 1.0f;
    else if (s < 38.0f)
        factor = 42.0f / 38.0f;
    else
        factor = 42.0f / std::floor(s);
    return (static_cast<float>(roi.height) * 3.78f + 92.8f) * factor;
}

float XimeaCamera::getMaxFps_CMV300(float bw) {
    const float readout = getReadoutTime_CMV300(bw);
    if (readout <= 0.0f) return 10000.0f;
    return std::floor(1000000.0f / readout * 100.0f) / 100.0f;
}

void XimeaCamera::setBandwidth(unsigned long long) {
    if (handle == nullptr) return;
    xiSetParamInt(handle, "limit_bandwidth", static_cast<int>(static_cast<double>(availableBandwidth) * 0.95));
    xiSetParamInt(handle, "limit_bandwidth_mode", 1);
}

float XimeaCamera::roundExposure(float exposure) {
    float min = 0.0f, inc = 0.0f;
    if (!getFloat("exposure:min", min)) min = 0.0f;
    if (!getFloat("exposure:inc", inc)) inc = 0.0f;
    if (inc == 0.0f) inc = 1.0f;
    return min + std::floor((exposure - min) / inc) * inc;
}
