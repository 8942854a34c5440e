// dng_camera_profile.h - a camera colour profile: illuminants, colour, forward and reduction matrices, tables
#pragma once

#include "dng_hue_sat_map.h"
#include "dng_matrix.h"
#include "dng_tone_curve.h"

#include <string>

// EXIF light sources (as used for calibration illuminants).
enum : uint32 {
    lsUnknown = 0,
    lsDaylight = 1,
    lsFluorescent = 2,
    lsTungsten = 3,
    lsFlash = 4,
    lsFineWeather = 9,
    lsCloudyWeather = 10,
    lsShade = 11,
    lsDaylightFluorescent = 12,  // D 5700 - 7100 K
    lsDayWhiteFluorescent = 13,  // N 4600 - 5500 K
    lsCoolWhiteFluorescent = 14,  // W 3800 - 4500 K
    lsWhiteFluorescent = 15,  // WW 3250 - 3800 K
    lsWarmWhiteFluorescent = 16,  // L 2600 - 3250 K
    lsStandardLightA = 17,
    lsStandardLightB = 18,
    lsStandardLightC = 19,
    lsD55 = 20,
    lsD65 = 21,
    lsD75 = 22,
    lsD50 = 23,
    lsISOStudioTungsten = 24,
    lsOther = 255,
};

// Profile embedding policies and table encodings.
enum : uint32 {
    pepAllowCopying = 0,
    pepEmbedIfUsed = 1,
    pepEmbedNever = 2,
    pepNoRestrictions = 3,
};
enum : uint32 {
    encoding_Linear = 0,
    encoding_sRGB = 1,
};
enum : uint32 {
    defaultBlackRender_Auto = 0,
    defaultBlackRender_None = 1,
};

// A 128-bit digest of a profile's contents; all zero means "not computed".
struct dng_fingerprint {
    uint8 data[16] = {};
    bool IsNull() const;
    bool operator==(const dng_fingerprint& f) const;
    bool operator!=(const dng_fingerprint& f) const { return !(*this == f); }
};

class dng_camera_profile {
public:
    dng_camera_profile();
    virtual ~dng_camera_profile();

    // Turns a three-colour profile into one for a four-colour Bayer sensor (the second green
    // takes the first green's row of the colour matrices, the forward and reduction matrices
    // share the green column between both greens).
    virtual void SetFourColorBayer();

    void SetName(const std::string& name) {
        fName = name;
        ClearFingerprint();
    }
    const std::string& Name() const { return fName; }

    void SetCalibrationIlluminant1(uint32 light) {
        fCalibrationIlluminant1 = light;
        ClearFingerprint();
    }
    void SetCalibrationIlluminant2(uint32 light) {
        fCalibrationIlluminant2 = light;
        ClearFingerprint();
    }
    uint32 CalibrationIlluminant1() const { return fCalibrationIlluminant1; }
    uint32 CalibrationIlluminant2() const { return fCalibrationIlluminant2; }
    real64 CalibrationTemperature1() const { return IlluminantToTemperature(fCalibrationIlluminant1); }
    real64 CalibrationTemperature2() const { return IlluminantToTemperature(fCalibrationIlluminant2); }

    // Colour matrices: XYZ to camera (channels x 3).
    void SetColorMatrix1(const dng_matrix& m) {
        fColorMatrix1 = m;
        ClearFingerprint();
    }
    void SetColorMatrix2(const dng_matrix& m) {
        fColorMatrix2 = m;
        ClearFingerprint();
    }
    const dng_matrix& ColorMatrix1() const { return fColorMatrix1; }
    const dng_matrix& ColorMatrix2() const { return fColorMatrix2; }
    bool HasColorMatrix1() const { return fColorMatrix1.NotEmpty(); }
    bool HasColorMatrix2() const { return fColorMatrix2.NotEmpty(); }

    // Forward matrices: white-balanced camera to PCS XYZ (3 x channels).
    void SetForwardMatrix1(const dng_matrix& m) {
        fForwardMatrix1 = m;
        ClearFingerprint();
    }
    void SetForwardMatrix2(const dng_matrix& m) {
        fForwardMatrix2 = m;
        ClearFingerprint();
    }
    const dng_matrix& ForwardMatrix1() const { return fForwardMatrix1; }
    const dng_matrix& ForwardMatrix2() const { return fForwardMatrix2; }

    // Reduction matrices: camera to three channels (3 x channels), for more than three channels.
    void SetReductionMatrix1(const dng_matrix& m) {
        fReductionMatrix1 = m;
        ClearFingerprint();
    }
    void SetReductionMatrix2(const dng_matrix& m) {
        fReductionMatrix2 = m;
        ClearFingerprint();
    }
    const dng_matrix& ReductionMatrix1() const { return fReductionMatrix1; }
    const dng_matrix& ReductionMatrix2() const { return fReductionMatrix2; }

    void SetProfileCalibrationSignature(const std::string& s) {
        fProfileCalibrationSignature = s;
        ClearFingerprint();
    }
    const std::string& ProfileCalibrationSignature() const { return fProfileCalibrationSignature; }
    void SetUniqueCameraModelRestriction(const std::string& s) {
        fUniqueCameraModelRestriction = s;
        ClearFingerprint();
    }
    const std::string& UniqueCameraModelRestriction() const { return fUniqueCameraModelRestriction; }
    void SetCopyright(const std::string& s) {
        fCopyright = s;
        ClearFingerprint();
    }
    const std::string& Copyright() const { return fCopyright; }
    void SetEmbedPolicy(uint32 policy) {
        fEmbedPolicy = policy;
        ClearFingerprint();
    }
    uint32 EmbedPolicy() const { return fEmbedPolicy; }

    void SetHueSatDeltas1(const dng_hue_sat_map& m) {
        fHueSatDeltas1 = m;
        ClearFingerprint();
    }
    void SetHueSatDeltas2(const dng_hue_sat_map& m) {
        fHueSatDeltas2 = m;
        ClearFingerprint();
    }
    const dng_hue_sat_map& HueSatDeltas1() const { return fHueSatDeltas1; }
    const dng_hue_sat_map& HueSatDeltas2() const { return fHueSatDeltas2; }
    void SetHueSatMapEncoding(uint32 e) {
        fHueSatMapEncoding = e;
        ClearFingerprint();
    }
    uint32 HueSatMapEncoding() const { return fHueSatMapEncoding; }

    void SetLookTable(const dng_hue_sat_map& m) {
        fLookTable = m;
        ClearFingerprint();
    }
    const dng_hue_sat_map& LookTable() const { return fLookTable; }
    void SetLookTableEncoding(uint32 e) {
        fLookTableEncoding = e;
        ClearFingerprint();
    }
    uint32 LookTableEncoding() const { return fLookTableEncoding; }

    void SetToneCurve(const dng_tone_curve& c) {
        fToneCurve = c;
        ClearFingerprint();
    }
    const dng_tone_curve& ToneCurve() const { return fToneCurve; }

    // Baseline exposure offset in stops, kept as a rational with denominator 100.
    void SetBaselineExposureOffset(real64 stops) {
        fBaselineExposureOffset.Set_real64(stops, 100);
        ClearFingerprint();
    }
    const dng_srational& BaselineExposureOffset() const { return fBaselineExposureOffset; }

    void SetDefaultBlackRender(uint32 r) {
        fDefaultBlackRender = r;
        ClearFingerprint();
    }
    uint32 DefaultBlackRender() const { return fDefaultBlackRender; }

    // A profile that only stands in for a real one (its matrices are not to be used).
    void SetWasStubbed(bool stubbed = true) { fWasStubbed = stubbed; }
    bool WasStubbed() const { return fWasStubbed; }

    // Digest of the profile's contents, computed on first use after a change.
    const dng_fingerprint& Fingerprint() const;
    void ClearFingerprint() { fFingerprint = dng_fingerprint(); }

    // Usable for a camera of `channels` colours: colour matrix 1 is channels x 3 (colour matrix 2
    // empty or the same size), forward and reduction matrices empty or 3 x channels (reduction
    // only for more than three channels), every entry finite.
    bool IsValid(uint32 channels) const;

    // Colour temperature in kelvin of an EXIF light source; 0 for unknown, "other" and codes
    // the table does not name.
    static real64 IlluminantToTemperature(uint32 light);
    // Scales the rows of a forward matrix so that camera (1, ..., 1) maps to the PCS white;
    // an empty matrix, or one whose rows sum to zero, stays as it is.
    static void NormalizeForwardMatrix(dng_matrix& m);

protected:
    std::string fName;
    uint32 fCalibrationIlluminant1 = lsUnknown;
    uint32 fCalibrationIlluminant2 = lsUnknown;
    dng_matrix fColorMatrix1, fColorMatrix2;
    dng_matrix fForwardMatrix1, fForwardMatrix2;
    dng_matrix fReductionMatrix1, fReductionMatrix2;
    std::string fProfileCalibrationSignature;
    std::string fUniqueCameraModelRestriction;
    std::string fCopyright;
    uint32 fEmbedPolicy = pepAllowCopying;
    dng_hue_sat_map fHueSatDeltas1, fHueSatDeltas2;
    uint32 fHueSatMapEncoding = encoding_Linear;
    dng_hue_sat_map fLookTable;
    uint32 fLookTableEncoding = encoding_Linear;
    dng_tone_curve fToneCurve;
    dng_srational fBaselineExposureOffset{0, 100};
    uint32 fDefaultBlackRender = defaultBlackRender_Auto;
    bool fWasStubbed = false;
    mutable dng_fingerprint fFingerprint;
};
