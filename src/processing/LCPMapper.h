// LCPMapper.h - a lens correction profile applied to one shot and image size: geometric
// distortion (rectilinear or fisheye), lateral chromatic aberration and vignetting in pixel units
#pragma once

#include "LCPProfile.h"

class LCPMapper {
public:
    // Blends the profile's frames for the shot and converts the models to pixels of a
    // fullWidth x fullHeight image; a null profile leaves every mapping the identity.
    LCPMapper(LCPProfile* profile, float focalLength, float focalLength35mm, float focusDistance, float aperture,
              bool vignetteOnly, bool caWithDistortion, int fullWidth, int fullHeight);

    // Maps a position of an image scaled down by `scale` through the distortion model, in place;
    // the result is in full-size pixels.
    void correctDistortion(double& x, double& y, double scale) const;
    // Maps a position of channel 0 (red), 1 (green) or 2 (blue) through the chromatic models;
    // false, with the position unchanged, for any other channel.
    bool correctCA(double& x, double& y, int channel) const;
    // Vignetting correction of the first `width` samples of row y (samples of 0 or less stay).
    void processVignetteLine(int width, int y, float* row) const;
    // The same for `width` pixels of three interleaved samples.
    void processVignetteLine3Channels(int width, int y, float* row) const;

    bool caWithDistortion = false;
    bool swapXY = false;
    LCPModelCommon model;
    LCPModelCommon chromatic[3];
    bool fisheye = false;
    bool caEnabled = false;

private:
    float vignetteFactor(float xd, float yd) const;
};
