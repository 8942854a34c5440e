// ColorSpace.h - output and display colour spaces read from ICC profiles (Little CMS 2) or built from primaries, and 16-bit gamma tables
#pragma once

#include <dng_matrix.h>

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>

// An output colour space: the PCS (XYZ, D50) to linear RGB matrix, its white and ICC profile, and
// per-channel curves from display value to linear sampled at i / 1024. Without a usable
// profile it holds sRGB.
class ColorSpace {
public:
    ColorSpace();
    // setProfile(path).
    explicit ColorSpace(const QString& path);

    // sRGB: the sRGB matrix from the PCS, D65 white, the sRGB decoding in every curve.
    void setDefaults();
    // Reads an ICC matrix-shaper profile. An empty path names the default profile in the default
    // ICC folder; a bare file name is looked for in that folder. The file's bytes are kept
    // (iccData) once it opens; a profile that is not a matrix-shaper, or whose colourant, white
    // or curve tags cannot be read, gives the defaults.
    void setProfile(const QString& path);
    // The space of primaries r, g, b (chromaticities as (x, y, 1 - x - y)) and white w (XYZ):
    // adapted to the PCS with Bradford, scaled so that RGB (1, 1, 1) is the PCS white; then a new
    // ICC profile with the stored white and the current curves.
    void setPrimaries(const dng_vector_3& r, const dng_vector_3& g, const dng_vector_3& b, const dng_vector_3& w);
    // An RGB matrix-shaper profile of those primaries (as x, y, Y), the white's chromaticity and
    // the three curves into iccData.
    void createICCProfile(const dng_vector_3& r, const dng_vector_3& g, const dng_vector_3& b,
                          const dng_vector_3& white);
    // The kept profile; false (size 0, no data) when there is none.
    bool ICCProfile(uint32_t& size, const uint8_t*& data) const;

    dng_matrix_3by3 xyzToRgb;
    dng_vector_3 whiteXYZ;
    QString profilePath;
    QByteArray iccData;
    QVector<float> redCurve, greenCurve, blueCurve;
};

// The display's colour space: matrices both ways, its white, and per-channel curves from linear
// to display value sampled at i / 1024.
class DisplayColorSpace {
public:
    // setProfile(path).
    explicit DisplayColorSpace(const QString& path);

    // sRGB: the sRGB matrix from the PCS, D65 white, the sRGB encoding in every curve
    // (rgbToXyz unchanged).
    void setDefaults();
    // As ColorSpace::setProfile (no bytes kept); the rXYZ, gXYZ, bXYZ, wtpt and r/g/bTRC tags must
    // all be present.
    void setProfile(const QString& path);
    void setPrimaries(const dng_vector_3& r, const dng_vector_3& g, const dng_vector_3& b, const dng_vector_3& w);
    // Display value of a linear v in [0, 1] for channel 0, 1 or 2 (others give 0): linear
    // between the table entries around 1024 v, the last entry from 1023/1024 on.
    float evaluate(int channel, float value) const;

    dng_matrix_3by3 xyzToRgb;
    dng_matrix_3by3 rgbToXyz;
    dng_vector_3 whiteXYZ;
    QVector<float> redCurve, greenCurve, blueCurve;
};

// Forward (linear to coded, or the power itself for gammas 2.4 and 2.6) and inverse tables of
// a transfer curve: 65535 entries, entry i for the input i / 65535.
class GammaCurve {
public:
    GammaCurve();
    // Six zeroed tables of 65535 entries, iso -1.
    void init();
    // Fills the tables with curve `type` 0 to 7 (linear, gamma 1.8, 2.2, 2.4, 2.6, sRGB,
    // BT.709, BT.2020) and names it; other types change nothing. `unused` is not read.
    void buildCurve(int type, int unused);
    QString caption() const { return name; }

    static constexpr int kEntries = 65535;
    QString name;
    int iso = -1;
    QVector<uint16_t> forward[3];
    QVector<uint16_t> inverse[3];
};
