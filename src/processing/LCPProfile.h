// LCPProfile.h - lens correction profiles (XML "lcp" files): calibration frames with their fitted
// distortion, chromatic aberration and vignette models, outlier rejection, the blend of the two
// frames nearest to one shot, and the process-wide cache of parsed profiles
#pragma once

#include <QMap>
#include <QString>

#include <memory>

// One fitted model; the same record serves for distortion, each chromatic channel and vignetting.
struct LCPModelCommon {
    float focalLengthX = -1.0f;  // fraction of the larger image side; below 0: not given
    float focalLengthY = -1.0f;
    float centerX = 0.5f;  // fraction of the image width
    float centerY = 0.5f;  // fraction of the image height
    float params[5] = {0, 0, 0, 0, 0};  // 0..2 radial (vignette: its polynomial), 3..4 tangential
    float scale = 1.0f;
    double meanError = 0.0;
    bool rejected = false;
    // Pixel units, filled by prepareParams.
    float x0 = 0, y0 = 0, fx = 0, fy = 0, invFx = 0, invFy = 0;
    // Inverse vignette polynomial, filled by merge.
    float vignetteInverse[4] = {0, 0, 0, 0};

    // True when the three radial (or vignette) parameters are all exactly 0.
    bool empty() const;
    // This model becomes w * a + (1 - w) * b, and its inverse vignette series follows.
    void merge(const LCPModelCommon& a, const LCPModelCommon& b, float w);
    // Pixel centre and focal lengths for an image of fullWidth x fullHeight.
    void prepareParams(int fullWidth, int fullHeight, float focalLength, float focalLength35mm,
                       float sensorFormatFactor, bool swapXY, bool mirrorX, bool mirrorY);
    void print() const;
};

// One calibration frame: the shot it was measured at and its five models.
struct LCPPersModel {
    float focalLength = 0;
    float focusDistance = 0;
    float aperture = 0;
    LCPModelCommon base;  // distortion
    LCPModelCommon chromRedGreen;
    LCPModelCommon chromGreen;
    LCPModelCommon chromBlueGreen;
    LCPModelCommon vignette;

    // Mode 0 vignetting, 1 distortion, 2 chromatic aberration (all three channels).
    bool hasModeData(int mode) const;
    void print() const;
};

class LCPProfile {
public:
    static constexpr int kMaxFrames = 3000;

    // Reads and filters the file; a file that cannot be read gives a profile without frames.
    explicit LCPProfile(const QString& fileName);
    ~LCPProfile();
    LCPProfile(const LCPProfile&) = delete;
    LCPProfile& operator=(const LCPProfile&) = delete;

    // Rejects models whose error is above maxAvgDevFac times their kind's average, when at
    // least minFrames models are usable; the number of rejections.
    int filterBadFrames(double maxAvgDevFac, int minFrames);
    // Blends the models of `mode` (0 vignette into out1, 1 distortion into out1, 2 red, green,
    // blue chromatic into out1..out3) for one shot; outputs a mode does not use may be null.
    void calcParams(int mode, float focalLength, float focusDistance, float aperture, LCPModelCommon* out1,
                    LCPModelCommon* out2, LCPModelCommon* out3) const;
    void print() const;

    QString profileName;
    QString lensPrettyName;
    QString cameraPrettyName;
    QString lensName;
    QString cameraModel;
    bool rawProfile = false;
    bool fisheye = false;
    float sensorFormatFactor = 1.0f;
    int frameCount = 0;
    LCPPersModel* frames[kMaxFrames] = {};

private:
    void parseXML(const QString& fileName);
};

// The process-wide cache of parsed profiles by file name; profiles live until process exit.
class LCPStore {
public:
    static LCPStore& getInstance();
    ~LCPStore();
    // The profile of an existing ".lcp" file (parsed once, then cached), or null.
    LCPProfile* getProfile(const QString& fileName);
    static bool isValidLCPFileName(const QString& fileName);
    static QString getDefaultCommonDirectory();

private:
    LCPStore() = default;
    QMap<QString, LCPProfile*> profiles;
};
