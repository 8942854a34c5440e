// LCPMapper.cpp - lens correction mapping: model preparation, distortion, chromatic aberration, vignetting
#include "LCPMapper.h"

#include <algorithm>
#include <cmath>

// Turns the lens profile's normalised models into pixel units for one image size, then maps
// positions and scales samples with them. The constructor has the profile blend its frames for the
// shot, and only then calls prepareParams, because the blend delivers the focal lengths and
// centres that are converted here. The mapping methods read the prepared models without changing
// them. One mapper serves either vignetting or geometry, since both kinds share the same model
// member and the vignetteOnly argument decides which is loaded.
void LCPModelCommon::prepareParams(int fullWidth, int fullHeight, float focalLength, float focalLength35mm,
                                   float sensorFormatFactor, bool swapXY, bool mirrorX, bool mirrorY) {
    if (focalLengthX < 0.0f) {
        // Not in the profile: the shot's focal length as a fraction of the 35 mm frame's side.
        const float fl35 = focalLength35mm >= 1.0f ? focalLength35mm : focalLength * sensorFormatFactor;
        // The expression reduces to fl35 / 35: a 50 mm lens with a format factor of 1.5 gives 75 /
        // 35 = 2.14. The result overwrites the negative marker, so a second call on the same model
        // keeps this value.
        focalLengthX = focalLengthY = focalLength / (focalLength * 35.0f / fl35);
    }
    // Both focal lengths scale with the longer side, whatever the orientation: 6000 x 4000 with
    // 1.2 gives 7200 pixels on each axis.
    const float m = float(std::max(fullWidth, fullHeight));
    if (!swapXY) {
        x0 = float(fullWidth) * (mirrorX ? 1.0f - centerX : centerX);
        y0 = float(fullHeight) * (mirrorY ? 1.0f - centerY : centerY);
        fx = m * focalLengthX;
        fy = m * focalLengthY;
    } else {
        // With swapped axes the horizontal centre comes from centerY and fx from focalLengthY;
        // mirroring then reflects the already exchanged centre.
        x0 = float(fullWidth) * (mirrorX ? 1.0f - centerY : centerY);
        y0 = float(fullHeight) * (mirrorY ? 1.0f - centerX : centerX);
        fx = m * focalLengthY;
        fy = m * focalLengthX;
    }
    invFx = 1.0f / fx;
    invFy = 1.0f / fy;
}

LCPMapper::LCPMapper(LCPProfile* profile, float focalLength, float focalLength35mm, float focusDistance, float aperture,
                     bool vignetteOnly, bool caWithDistortionIn, int fullWidth, int fullHeight) {
    if (profile == nullptr) return;
    caWithDistortion = caWithDistortionIn;
    const float factor = profile->sensorFormatFactor;
    if (vignetteOnly) {
        // Mode 0 loads the vignetting model. The chromatic models stay unprepared, and caEnabled
        // stays false so that correctCA does not touch them.
        profile->calcParams(0, focalLength, focusDistance, aperture, &model, nullptr, nullptr);
        model.prepareParams(fullWidth, fullHeight, focalLength, focalLength35mm, factor, swapXY, false, false);
    } else {
        profile->calcParams(1, focalLength, focusDistance, aperture, &model, nullptr, nullptr);
        model.prepareParams(fullWidth, fullHeight, focalLength, focalLength35mm, factor, swapXY, false, false);
        // The output order is red, green, blue, which correctCA relies on when it indexes
        // chromatic by channel.
        profile->calcParams(2, focalLength, focusDistance, aperture, &chromatic[0], &chromatic[1], &chromatic[2]);
        for (LCPModelCommon& c : chromatic)
            c.prepareParams(fullWidth, fullHeight, focalLength, focalLength35mm, factor, swapXY, false, false);
        // Without a known focus distance the chromatic mapping is switched off and correctCA
        // returns positions unchanged.
        caEnabled = focusDistance > 0.0f;
    }
    fisheye = profile->fisheye;
}

namespace {

// One rectilinear distortion step on normalised coordinates.
void Rectilinear(const LCPModelCommon& m, bool swap, double& u, double& v) {
    const double q0 = m.params[0], q1 = m.params[1], q2 = m.params[2];
    // Swapped axes also exchange the two tangential coefficients, so each stays with its own
    // sensor direction.
    const double q3 = swap ? m.params[4] : m.params[3];
    const double q4 = swap ? m.params[3] : m.params[4];
    const double r2 = u * u + v * v;
    // Example: u = 0.5, v = 0, q0 = 0.1 and the rest 0 give r2 = 0.25, t = 1.025 and a new u of
    // 0.5125.
    const double t = 1.0 + q0 * r2 + q1 * r2 * r2 + q2 * r2 * r2 * r2 + 2.0 * (q3 * v + q4 * u);
    const double un = u * t + q4 * r2;
    const double vn = v * t + q3 * r2;
    u = un;
    v = vn;
}

}  // namespace

void LCPMapper::correctDistortion(double& x, double& y, double s) const {
    const double X0 = double(model.x0) * s, Y0 = double(model.y0) * s;
    const double fx = model.fx, fy = model.fy;
    if (fisheye) {
        const double dx = x * s - X0, dy = y * s - Y0;
        const double r = std::sqrt(dx * dx + dy * dy);
        // The centre maps to itself; going on would divide by r = 0 below.
        if (r == 0.0) {
            x = X0;
            y = Y0;
            return;
        }
        const double theta = std::atan2(r, std::sqrt(fx * fy / (s * s)));
        const double t2 = theta * theta;
        // The radius becomes focal length times the corrected angle. With scale 1, focal length
        // 1000, zero coefficients and r = 1000, theta is 0.785 and the new radius 785.
        const double k = theta * (1.0 + double(model.params[0]) * t2 + double(model.params[1]) * t2 * t2) / r;
        x = k * fx * dx + X0;
        y = k * fy * dy + Y0;
        return;
    }
    double u = (x * s - X0) / fx, v = (y * s - Y0) / fy;
    Rectilinear(model, swapXY, u, v);
    x = u * fx + X0;
    y = v * fy + Y0;
}

bool LCPMapper::correctCA(double& x, double& y, int channel) const {
    // Tested before caEnabled, so a wrong channel is reported even when the correction is off.
    if (channel < 0 || channel > 2) return false;
    if (!caEnabled) return true;
    const LCPModelCommon& g = chromatic[1];
    double u = (x - double(g.x0)) / double(g.fx);
    double v = (y - double(g.y0)) / double(g.fy);
    if (caWithDistortion) Rectilinear(g, swapXY, u, v);
    // Green is the reference: it gets at most the distortion step and no scale factor.
    if (channel == 1) {
        x = double(g.fx) * u + double(g.x0);
        y = double(g.fy) * v + double(g.y0);
        return true;
    }
    const LCPModelCommon& m = chromatic[channel];
    // Red and blue start from the green model's normalised position and are then placed with their
    // own scale, focal length and centre.
    Rectilinear(m, swapXY, u, v);
    x = u * double(m.scale) * double(m.fx) + double(m.x0);
    y = v * double(m.scale) * double(m.fy) + double(m.y0);
    return true;
}

float LCPMapper::vignetteFactor(float xd, float yd) const {
    const float* c = model.vignetteInverse;
    const float s = xd * xd + yd * yd;
    // Gives the gain minus 1, which is 0 at the centre. With p0 = -0.3 and s = 1 the sum is 0.3 +
    // 0.09 + 0.027 + 0.0081 = 0.4251, close to the exact 1 / 0.7 - 1 = 0.4286.
    return s * (c[0] + c[1] * s - c[2] * s * s + c[3] * s * s * s);
}

void LCPMapper::processVignetteLine(int width, int y, float* row) const {
    const float yd = (float(y) - model.y0) * model.invFy;
    for (int x = 0; x < width; ++x) {
        const float v = row[x];
        if (v > 0.0f) row[x] = v + v * vignetteFactor((float(x) - model.x0) * model.invFx, yd);
    }
}

void LCPMapper::processVignetteLine3Channels(int width, int y, float* row) const {
    const float yd = (float(y) - model.y0) * model.invFy;
    for (int x = 0; x < width; ++x) {
        // The factor depends on position only, so the three samples of a pixel share it.
        const float k = vignetteFactor((float(x) - model.x0) * model.invFx, yd);
        for (int c = 0; c < 3; ++c) {
            float& v = row[3 * x + c];
            if (v > 0.0f) v = v + v * k;
        }
    }
}
