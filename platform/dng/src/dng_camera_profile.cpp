// dng_camera_profile.cpp - camera profiles: validity, illuminant temperatures, forward-matrix normalisation
#include "dng_camera_profile.h"

#include "dng_xy_coord.h"

#include <cmath>
#include <cstring>

// Checks, widens, normalises and fingerprints camera profiles, and maps illuminant codes to
// kelvin. Fingerprint() digests the profile's fields once and keeps the result in fFingerprint,
// where all zero bytes mean "not computed yet". Code that changes a digested field therefore has
// to clear the fingerprint, as SetFourColorBayer does after reshaping the matrices.
bool dng_fingerprint::IsNull() const {
    for (uint8 b : data)
        if (b) return false;
    return true;
}

bool dng_fingerprint::operator==(const dng_fingerprint& f) const {
    return std::memcmp(data, f.data, sizeof(data)) == 0;
}

dng_camera_profile::dng_camera_profile() = default;
dng_camera_profile::~dng_camera_profile() = default;

// Turns a three-channel profile into a four-channel one whose fourth channel is a second green.
// Matrices already widened, or empty, fail the size tests and stay as they are, so a repeated call
// changes no matrix.
void dng_camera_profile::SetFourColorBayer() {
    auto colorMatrix = [](dng_matrix& m) {
        if (m.Rows() != 3) return;
        dng_matrix n(4, m.Cols());
        for (uint32 r = 0; r < 3; ++r)
            for (uint32 c = 0; c < m.Cols(); ++c) n[r][c] = m[r][c];
        // Colour matrices have one row per camera channel, so the second green repeats row 1
        // unchanged.
        for (uint32 c = 0; c < m.Cols(); ++c) n[3][c] = m[1][c];
        m = n;
    };
    auto splitGreen = [](dng_matrix& m) {
        if (m.Cols() != 3) return;
        dng_matrix n(m.Rows(), 4);
        for (uint32 r = 0; r < m.Rows(); ++r) {
            n[r][0] = m[r][0];
            // Here the channels are columns and get summed, so each green takes half the weight:
            // 0.6 becomes 0.3 + 0.3, and equal greens give the same result as before.
            n[r][1] = 0.5 * m[r][1];
            n[r][2] = m[r][2];
            n[r][3] = 0.5 * m[r][1];
        }
        m = n;
    };
    colorMatrix(fColorMatrix1);
    colorMatrix(fColorMatrix2);
    splitGreen(fForwardMatrix1);
    splitGreen(fForwardMatrix2);
    splitGreen(fReductionMatrix1);
    splitGreen(fReductionMatrix2);
    ClearFingerprint();
}

namespace {

// FNV-1a over the bytes fed in, in two lanes with different seeds.
struct Digest {
    std::uint64_t a = 0xcbf29ce484222325ull;
    std::uint64_t b = 0x84222325cbf29ce4ull;
    void add(const void* p, size_t n) {
        const auto* s = static_cast<const uint8*>(p);
        for (size_t i = 0; i < n; ++i) {
            a = (a ^ s[i]) * 0x100000001b3ull;
            // The extra + 1 makes the second lane differ in its step as well as its seed.
            b = (b ^ s[i]) * 0x100000001b3ull + 1;
        }
    }
    void add(uint32 v) { add(&v, sizeof(v)); }
    void add(const std::string& s) {
        // The length goes first so that adjacent strings cannot run together: "ab", "c" and "a",
        // "bc" digest differently.
        add(static_cast<uint32>(s.size()));
        add(s.data(), s.size());
    }
    void add(const dng_matrix& m) {
        add(m.Rows());
        add(m.Cols());
        // Hashes raw bytes, so 0.0 and -0.0 give different digests although they compare equal.
        for (uint32 r = 0; r < m.Rows(); ++r) add(m[r], m.Cols() * sizeof(real64));
    }
    void add(const dng_hue_sat_map& t) {
        add(t.HueDivisions());
        add(t.SatDivisions());
        add(t.ValDivisions());
        if (t.GetConstDeltas()) add(t.GetConstDeltas(), t.DeltasCount() * sizeof(dng_hue_sat_map::HSBModify));
    }
};

}  // namespace

// Although const, the first call writes the cache. The sequence of add calls is part of the value:
// reordering, adding or dropping one changes the fingerprint of otherwise unchanged profiles.
const dng_fingerprint& dng_camera_profile::Fingerprint() const {
    if (!fFingerprint.IsNull()) return fFingerprint;
    Digest d;
    d.add(fName);
    d.add(fCalibrationIlluminant1);
    d.add(fCalibrationIlluminant2);
    for (const dng_matrix* m :
         {&fColorMatrix1, &fColorMatrix2, &fForwardMatrix1, &fForwardMatrix2, &fReductionMatrix1, &fReductionMatrix2})
        d.add(*m);
    d.add(fProfileCalibrationSignature);
    d.add(fUniqueCameraModelRestriction);
    d.add(fCopyright);
    d.add(fEmbedPolicy);
    d.add(fHueSatDeltas1);
    d.add(fHueSatDeltas2);
    d.add(fHueSatMapEncoding);
    d.add(fLookTable);
    d.add(fLookTableEncoding);
    d.add(static_cast<uint32>(fToneCurve.fCoord.size()));
    for (const dng_point_real64& p : fToneCurve.fCoord) {
        d.add(&p.h, sizeof(p.h));
        d.add(&p.v, sizeof(p.v));
    }
    d.add(&fBaselineExposureOffset, sizeof(fBaselineExposureOffset));
    d.add(fDefaultBlackRender);
    std::memcpy(fFingerprint.data, &d.a, 8);
    std::memcpy(fFingerprint.data + 8, &d.b, 8);
    // Null is reserved for "not computed", so a digest of all zeros is nudged to keep the cache
    // usable.
    if (fFingerprint.IsNull()) fFingerprint.data[0] = 1;
    return fFingerprint;
}

// Just the first colour matrix is required; the others may be empty but must fit when present. For
// 4 channels that means colour matrices of 4 x 3, and forward and reduction matrices of 3 x 4.
bool dng_camera_profile::IsValid(uint32 channels) const {
    if (channels < 1 || channels > kMaxColorPlanes) return false;
    auto shaped = [](const dng_matrix& m, uint32 rows, uint32 cols) {
        return m.Rows() == rows && m.Cols() == cols && m.IsFinite();
    };
    if (!shaped(fColorMatrix1, channels, 3)) return false;
    if (fColorMatrix2.NotEmpty() && !shaped(fColorMatrix2, channels, 3)) return false;
    if (fForwardMatrix1.NotEmpty() && !shaped(fForwardMatrix1, 3, channels)) return false;
    if (fForwardMatrix2.NotEmpty() && !shaped(fForwardMatrix2, 3, channels)) return false;
    // Reduction matrices are accepted only above three channels.
    for (const dng_matrix* r : {&fReductionMatrix1, &fReductionMatrix2})
        if (r->NotEmpty() && (channels <= 3 || !shaped(*r, 3, channels))) return false;
    return true;
}

// Codes without an entry give 0.0, which callers must treat as "no temperature".
real64 dng_camera_profile::IlluminantToTemperature(uint32 light) {
    switch (light) {
        case lsStandardLightA:
        case lsTungsten:
        case lsISOStudioTungsten:
            return 2850.0;
        case lsStandardLightB:
            return 4871.0;
        case lsStandardLightC:
            return 6774.0;
        case lsD50:
            return 5000.0;
        case lsD55:
        case lsDaylight:
        case lsFineWeather:
        case lsFlash:
            return 5500.0;
        case lsD65:
        case lsCloudyWeather:
            return 6500.0;
        case lsD75:
        case lsShade:
            return 7500.0;
        case lsDaylightFluorescent:
            // Fluorescent types use the midpoint of a kelvin range, here 6400.
            return (5700.0 + 7100.0) * 0.5;
        case lsDayWhiteFluorescent:
            return (4600.0 + 5500.0) * 0.5;
        case lsCoolWhiteFluorescent:
        case lsFluorescent:
            return (3800.0 + 4500.0) * 0.5;
        case lsWhiteFluorescent:
            return (3250.0 + 3800.0) * 0.5;
        case lsWarmWhiteFluorescent:
            return (2600.0 + 3250.0) * 0.5;
        default:
            return 0.0;
    }
}

// Scales each row to sum to the matching component of the connection-space white, so equal camera
// values map onto that white. A Y row summing to 2 is halved, as the white has Y = 1.
void dng_camera_profile::NormalizeForwardMatrix(dng_matrix& m) {
    if (m.IsEmpty() || m.Rows() != 3) return;
    const dng_vector_3 pcs = PCStoXYZ();
    dng_matrix n(m);
    for (uint32 r = 0; r < 3; ++r) {
        real64 sum = 0.0;
        for (uint32 c = 0; c < m.Cols(); ++c) sum += m[r][c];
        // Scaling goes into the copy n, so leaving here on a zero or non-finite row sum keeps m
        // whole instead of partly scaled.
        if (!(std::fabs(sum) > 0.0) || !std::isfinite(sum)) return;
        for (uint32 c = 0; c < m.Cols(); ++c) n[r][c] = m[r][c] * pcs[r] / sum;
    }
    m = n;
}
