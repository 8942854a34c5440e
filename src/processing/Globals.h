// Globals.h - process-wide services of the program: recording formats, processing switches, denoise defaults
#pragma once

#include <lumoSDK.h>

#include <QSharedPointer>
#include <QString>

#include <cstdint>

// Output format of recording and streaming. 0 means that no recording runs.
enum VideoCodec : int32_t {
    vcNone = 0,
    vcH264 = 1,  // H.264 in an MP4 file
    vcMJPG = 2,  // Motion JPEG in an AVI file
    vcJPG = 3,  // one JPEG file per frame
    vcPGM = 4,  // one PGM file per frame
    vcH265 = 5,  // H.265 in an MP4 file
    vcRawPGM = 6,  // one PGM file per frame of linearised raw data (has no name)
    vcAV1 = 7,  // AV1 in an MP4 file
    vcDNG = 8  // DNG; no recording path handles it
};

// Output colour spaces by number; every value without a space of its own means sRGB.
enum OutputColorSpace : int32_t {
    ocsSRGB = 0,
    ocsAdobeRGB = 1,
    ocsRec709 = 2,
    ocsRec2020 = 3,
    ocsProPhoto = 7,
    ocsACES2065 = 8
};

class dng_camera_profile;
class dng_color_space;
class dng_vector_3;
class DisplayColorSpace;

// Static services; an instance carries nothing.
class Globals {
public:
    // Processing flag bits of the GPU processor (setting "ProcFlags").
    static uint32_t procFlags;
    // Switches on the SDK trace file in the processor's initialisation and teardown.
    static bool gEnableLog;

    // Name of a recording format as stored in the settings and the commands: "h264", "h265",
    // "jpg"/"jpeg", "mjpg"/"mjpeg", "av1", "dng", "pgm" (case-sensitive); anything else is H.264.
    static VideoCodec outFormat2Enum(const QString& name);
    // The name of a format; formats without a name (0, 6 and unknown values) give "h264".
    static QString enum2OutFormat(VideoCodec codec);

    // Default threshold function (soft) and wavelet (CDF 9/7) of the wavelet denoise.
    static void initDenoiseParams(lumoDenoiseStaticParameters_t& params);
    // Clamps in place: negative thresholds to 0, enhance coefficients to [0, 2] (not a number
    // gives 0), a level count outside 1..11 to 7. Per-level thresholds are left as they are.
    static lumoDenoiseParameters_t& validateDenoiseParams(lumoDenoiseParameters_t& params);
    // A threshold function outside 1..3 becomes soft (2); a wavelet other than CDF 5/3 becomes CDF 9/7.
    static lumoDenoiseStaticParameters_t& validateStaticDenoiseParams(lumoDenoiseStaticParameters_t& params);

    // Built-in colour calibration of a camera model (first table entry whose text the model
    // contains, case-sensitive): a new profile and the camera's neutral; a null profile and
    // the neutral (1, 1, 1) for models without one.
    static void getCameraCalibration(const QString& model, QSharedPointer<dng_camera_profile>& profile,
                                     dng_vector_3& neutral);

    // ---- files and folders ----
    // `path` when no file is there; else the first of folder/base_1.suffix .. _999 that is free
    // (_999 when all are taken).
    static QString getUnicFileName(const QString& path);
    // The path with one trailing "/" (empty stays empty).
    static QString completePath(const QString& path);
    // The writable local data folder + "/CalibratioData".
    static QString getDefCalibrationDataPath();
    // "<root>/<manufacturer>/<model>", root from the INI key "CalibrationDataRoot".
    static QString getCameraCalibrationDataPath(const QString& model, const QString& manufacturer);
    static QString getFFCCalibrationDataPath(const QString& model, const QString& manufacturer);
    static QString getFPNCalibrationDataPath(const QString& model, const QString& manufacturer);
    // The built-in ICC folder and profile (both empty).
    static QString getDefICCPath();
    static QString getDefICCProfile();
    // ---- colour spaces (quorvex_colorspace) ----
    // The process-wide space of a number: Adobe RGB, Rec. 709, Rec. 2020, ProPhoto RGB,
    // ACES2065-1; sRGB for every other value.
    static const dng_color_space* getColorSpace(OutputColorSpace space);
    // The display colour space, read from the default profile on the first call (main thread)
    // and kept for the process.
    static DisplayColorSpace* getDisplayColorSpace();
    // CPU mask for a thread kind: 1 for kinds 0, 2, 3, 4; kind 1 gets 2 on a machine with more
    // than one core; any other kind the bit of the core count.
    static uint64_t getThreadAffinityMask(int threadId);
};
