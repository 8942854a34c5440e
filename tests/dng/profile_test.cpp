// profile_test.cpp - camera profiles, hue/saturation tables, tone curves, EXIF records, errors
#include <gtest/gtest.h>

#include "dng_camera_profile.h"
#include "dng_exif.h"
#include "dng_xy_coord.h"

#include <cmath>
#include <memory>

namespace {

// Each row has a positive sum (0.6554, 1.0766 and 0.4711), so the matrix can also serve as a
// forward matrix that is scaled row by row.
dng_matrix_3by3 someMatrix() {
    return dng_matrix_3by3(1.1171, -0.4839, 0.0222, -0.171, 1.3077, -0.0601, -0.0979, -0.0014, 0.5704);
}

}  // namespace

TEST(DngProfile, IlluminantTemperaturesOfTheExifLightSources) {
    struct Case {
        uint32 code;
        double kelvin;
    };
    // The EXIF light sources with their nominal temperatures; fluorescent classes by the middle
    // of their ranges (D 5700-7100, N 4600-5500, W 3800-4500, WW 3250-3800, L 2600-3250).
    const Case cases[] = {
        {0, 0},     {1, 5500},  {2, 4150},  {3, 2850},  {4, 5500},  {5, 0},     {9, 5500},       {10, 6500}, {11, 7500},
        {12, 6400}, {13, 5050}, {14, 4150}, {15, 3525}, {16, 2925}, {17, 2850}, {18, 4871},      {19, 6774}, {20, 5500},
        {21, 6500}, {22, 7500}, {23, 5000}, {24, 2850}, {25, 0},    {255, 0},   {0xFFFFFFFF, 0},
    };
    // Codes without a temperature, such as 0, 5, 25 and 255, give 0. For a fluorescent class the
    // middle of the range is expected: code 12 gives (5700 + 7100) / 2 = 6400.
    for (const Case& c : cases) EXPECT_EQ(dng_camera_profile::IlluminantToTemperature(c.code), c.kelvin) << c.code;
}

// One profile is carried through the whole test and changed a field at a time. Each fault is
// repaired before the next is introduced, so a failed check points at a single field.
TEST(DngProfile, Validity) {
    dng_camera_profile p;
    EXPECT_FALSE(p.IsValid(3));  // no colour matrix
    p.SetColorMatrix1(someMatrix());
    EXPECT_TRUE(p.IsValid(3));
    // The argument is the number of camera colours, which must equal the row count of the colour
    // matrix.
    EXPECT_FALSE(p.IsValid(4));
    EXPECT_FALSE(p.IsValid(0));
    p.SetColorMatrix2(dng_matrix(4, 3));
    EXPECT_FALSE(p.IsValid(3));
    p.SetColorMatrix2(someMatrix());
    // A forward matrix goes from camera colours to XYZ, so it has one column per colour: 3 x 4
    // does not suit a three-colour profile.
    p.SetForwardMatrix1(dng_matrix(3, 4));
    EXPECT_FALSE(p.IsValid(3));
    p.SetForwardMatrix1(someMatrix());
    EXPECT_TRUE(p.IsValid(3));
    p.SetReductionMatrix1(someMatrix());  // reduction only for more than three colours
    EXPECT_FALSE(p.IsValid(3));
    // An empty matrix takes the reduction out again. Left in place, it would make the last check
    // pass whatever the infinite entry did.
    p.SetReductionMatrix1(dng_matrix());
    dng_matrix bad = someMatrix();
    bad[1][1] = INFINITY;
    p.SetColorMatrix2(bad);
    EXPECT_FALSE(p.IsValid(3));
}

TEST(DngProfile, ForwardMatrixNormalisation) {
    dng_matrix m = someMatrix();
    dng_camera_profile::NormalizeForwardMatrix(m);
    // The camera's white (1, 1, 1) has to land on the PCS white, so each row is scaled to sum to
    // that white's component. The first row sums to 0.6554 and needs 0.9643, a factor of about
    // 1.471.
    const dng_vector w = m * dng_vector_3(1, 1, 1);
    const dng_vector_3 pcs = PCStoXYZ();
    for (uint32 k = 0; k < 3; ++k) EXPECT_NEAR(w[k], pcs[k], 1e-12);
    // Each row only scaled.
    const dng_matrix_3by3 orig = someMatrix();
    EXPECT_NEAR(m[0][1] / m[0][0], orig[0][1] / orig[0][0], 1e-12);
    dng_matrix empty;
    dng_camera_profile::NormalizeForwardMatrix(empty);
    EXPECT_TRUE(empty.IsEmpty());
    dng_matrix zeroRow = someMatrix();
    // This row sums to 1 - 1 + 0 = 0, and no factor can bring that to the white. The whole matrix
    // is then expected to stay as it was, including the rows that could have been scaled.
    zeroRow[2][0] = 1;
    zeroRow[2][1] = -1;
    zeroRow[2][2] = 0;
    const dng_matrix keep = zeroRow;
    dng_camera_profile::NormalizeForwardMatrix(zeroRow);
    EXPECT_EQ(zeroRow, keep);
}

TEST(DngProfile, FieldsFingerprintAndFourColours) {
    dng_camera_profile p;
    EXPECT_EQ(p.BaselineExposureOffset(), dng_srational(0, 100));
    EXPECT_TRUE(p.ToneCurve().IsNull());
    EXPECT_FALSE(p.WasStubbed());
    // Even a profile with nothing set has a digest, so a null fingerprint can't be taken to mean
    // an empty profile.
    const dng_fingerprint empty = p.Fingerprint();
    EXPECT_FALSE(empty.IsNull());
    p.SetName("Velmora");
    const dng_fingerprint named = p.Fingerprint();
    EXPECT_NE(named, empty);
    p.SetBaselineExposureOffset(-0.25);
    // The offset is stored in hundredths, so -0.25 becomes -25/100.
    EXPECT_EQ(p.BaselineExposureOffset(), dng_srational(-25, 100));
    EXPECT_NE(p.Fingerprint(), named);
    p.SetBaselineExposureOffset(0);
    EXPECT_EQ(p.Fingerprint(), named);  // the digest follows the contents

    p.SetColorMatrix1(someMatrix());
    p.SetForwardMatrix1(someMatrix());
    p.SetFourColorBayer();
    ASSERT_EQ(p.ColorMatrix1().Rows(), 4u);
    // The fourth colour is a second green: its colour matrix row repeats row 1.
    EXPECT_EQ(p.ColorMatrix1()[3][2], someMatrix()[1][2]);
    ASSERT_EQ(p.ForwardMatrix1().Cols(), 4u);
    // The forward matrix shares the green column between columns 1 and 3. The two parts add up to
    // the old entry, so equal greens give the same result as before.
    EXPECT_EQ(p.ForwardMatrix1()[0][1] + p.ForwardMatrix1()[0][3], someMatrix()[0][1]);
    EXPECT_TRUE(p.IsValid(4));
}

TEST(DngHueSatMap, DivisionsDeltasAndValidity) {
    dng_hue_sat_map m;
    EXPECT_FALSE(m.IsValid());
    dng_hue_sat_map::HSBModify d;
    // A value other than the default shows that GetDelta writes to its output even when the table
    // is empty.
    d.fHueShift = 9;
    m.GetDelta(1, 1, 0, d);  // empty table reads as no change
    EXPECT_EQ(d.fHueShift, 0.0f);
    EXPECT_EQ(d.fSatScale, 1.0f);
    m.SetDivisions(6, 1, 1);
    EXPECT_FALSE(m.IsValid());  // one saturation division is not a table
    m.SetDivisions(6, 4, 2);
    EXPECT_TRUE(m.IsValid());
    // 6 hues * 4 saturations * 2 values = 48 entries.
    EXPECT_EQ(m.DeltasCount(), 48u);
    dng_hue_sat_map::HSBModify v;
    v.fHueShift = 5;
    v.fSatScale = 1.5f;
    v.fValScale = 0.5f;
    m.SetDelta(2, 3, 1, v);
    // Writing is stricter than reading: hue 6 of 0 to 5 is dropped here, while GetDelta would wrap
    // it to hue 0.
    m.SetDelta(6, 0, 0, v);  // outside: ignored
    m.GetDelta(2, 3, 1, d);
    EXPECT_EQ(d.fHueShift, 5.0f);
    EXPECT_EQ(d.fValScale, 0.5f);
    // 8 modulo 6 hue divisions is 2, the entry set above.
    m.GetDelta(8, 3, 1, d);  // hue wraps
    EXPECT_EQ(d.fHueShift, 5.0f);
    // Saturation 9 is held at 3 and value 7 at 1, the last divisions, which again is the entry set
    // above.
    m.GetDelta(2, 9, 7, d);  // saturation and value pinned
    EXPECT_EQ(d.fSatScale, 1.5f);
    m.GetDelta(3, 3, 1, d);
    EXPECT_EQ(d.fHueShift, 0.0f);
    dng_hue_sat_map copy = m;
    EXPECT_EQ(copy, m);
    m.SetInvalid();
    EXPECT_FALSE(m.IsValid());
    EXPECT_EQ(m.GetConstDeltas(), nullptr);
    // 4096 * 4096 * 2 is 33,554,432 entries.
    m.SetDivisions(1u << 12, 1u << 12, 2);  // too large: empty
    EXPECT_FALSE(m.IsValid());
}

TEST(DngToneCurvePoints, Validity) {
    dng_tone_curve c;
    // A curve without points is valid and null at once, so IsValid alone doesn't tell that there
    // is a curve to apply.
    EXPECT_TRUE(c.IsValid());
    EXPECT_TRUE(c.IsNull());
    c.fCoord = {{0, 0}, {0.6, 0.5}, {1, 1}};
    EXPECT_TRUE(c.IsValid());
    EXPECT_FALSE(c.IsNull());
    // The second number of a point is its input: 0.5 occurs twice there, while the first numbers
    // still rise.
    c.fCoord = {{0, 0}, {0.6, 0.5}, {0.7, 0.5}, {1, 1}};
    EXPECT_FALSE(c.IsValid());  // inputs must rise
    // The inputs 0, 0.5 and 1 are in order here, so it is the output of 1.2 that makes the curve
    // invalid.
    c.fCoord = {{0, 0}, {1.2, 0.5}, {1, 1}};
    EXPECT_FALSE(c.IsValid());
    c.SetInvalid();
    EXPECT_FALSE(c.IsValid());
}

TEST(DngExif, CloneCopiesTheLensFields) {
    dng_exif e;
    EXPECT_FALSE(e.fFocalLength.IsValid());
    e.fFocalLength.Set_real64(35.5);
    e.fFocalLengthIn35mmFilm = 50;
    e.fApproxFocusDistance.Set_real64(2.25);
    e.fApertureValue.Set_real64(4.0, 100);
    // Clone hands over ownership of a new object, so the pointer goes straight into a unique_ptr.
    std::unique_ptr<dng_exif> c(e.Clone());
    EXPECT_DOUBLE_EQ(c->fFocalLength.As_real64(), 35.5);
    EXPECT_EQ(c->fFocalLengthIn35mmFilm, 50u);
    EXPECT_DOUBLE_EQ(c->fApproxFocusDistance.As_real64(), 2.25);
    EXPECT_EQ(c->fApertureValue, dng_urational(400, 100));
    // Changing the original afterwards shows that the clone holds its own values.
    e.fFocalLength.Set_real64(10);
    EXPECT_DOUBLE_EQ(c->fFocalLength.As_real64(), 35.5);
}

TEST(DngRationals, Conversions) {
    dng_urational u;
    EXPECT_EQ(u.As_real64(), 0.0);
    // An unsigned rational can't hold a negative number or NaN, and both become 0/1.
    u.Set_real64(-3);
    EXPECT_EQ(u, dng_urational(0, 1));
    u.Set_real64(NAN);
    EXPECT_EQ(u, dng_urational(0, 1));
    u.Set_real64(1e12);
    EXPECT_EQ(u.n, 0xFFFFFFFFu);
    u.Set_real64(0.0123456);
    EXPECT_NEAR(u.As_real64(), 0.0123456, 1e-6);
    dng_srational s;
    s.Set_real64(-2.5, 100);
    EXPECT_EQ(s, dng_srational(-250, 100));
    // The numerator would be -1e14, so it is held at -(2^31 - 1), one short of the lowest int32.
    s.Set_real64(-1e12, 100);
    EXPECT_EQ(s.n, -0x7FFFFFFF);
}

TEST(DngErrors, CodesAndTexts) {
    try {
        ThrowProgramError("Using stubbed profile");
        // Reached only if nothing was thrown, so a missing exception fails the test too.
        FAIL();
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), 100000);
        EXPECT_STREQ(e.what(), "Using stubbed profile");
    }
    try {
        ThrowBadFormat();
        FAIL();
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), 100006);
        EXPECT_STRNE(e.what(), "");
    }
}
