// colorimetry_test.cpp - chromaticities, white mapping and the sRGB space against published values
#include <gtest/gtest.h>

#include "dng_color_space.h"

#include <cmath>

namespace {

void expectMatrix(const dng_matrix& m, const double (&ref)[3][3], double tol) {
    ASSERT_EQ(m.Rows(), 3u);
    ASSERT_EQ(m.Cols(), 3u);
    for (uint32 r = 0; r < 3; ++r)
        for (uint32 c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], ref[r][c], tol) << "entry " << r << "," << c;
}

}  // namespace

TEST(DngColorimetry, XYandXYZ) {
    const dng_vector_3 d65 = XYtoXYZ(D65_xy_coord());
    EXPECT_NEAR(d65[0], 0.3127 / 0.3290, 1e-12);
    EXPECT_EQ(d65[1], 1.0);
    EXPECT_NEAR(d65[2], (1 - 0.3127 - 0.3290) / 0.3290, 1e-12);
    const dng_xy_coord back = XYZtoXY(dng_vector_3(0.95047, 1.0, 1.08883));
    EXPECT_NEAR(back.x, 0.31273, 1e-5);
    EXPECT_NEAR(back.y, 0.32902, 1e-5);
    // A zero (or negative, or non-finite) sum has no chromaticity: the PCS white stands in.
    EXPECT_EQ(XYZtoXY(dng_vector_3(0, 0, 0)), PCStoXY());
    EXPECT_EQ(XYZtoXY(dng_vector_3(-1, 0, 0)), PCStoXY());
    EXPECT_EQ(XYZtoXY(dng_vector_3(NAN, 1, 1)), PCStoXY());
    EXPECT_EQ(PCStoXY(), dng_xy_coord(0.3457, 0.3585));
    const dng_vector_3 pcs = PCStoXYZ();
    EXPECT_NEAR(pcs[0], 0.9643, 1e-4);
    EXPECT_NEAR(pcs[2], 0.8251, 1e-4);
    // Degenerate chromaticities stay finite.
    for (const dng_xy_coord c : {dng_xy_coord(0, 0), dng_xy_coord(1, 1), dng_xy_coord(-3, 2), dng_xy_coord(NAN, 0.3)})
        EXPECT_TRUE(XYtoXYZ(c).IsFinite());
}

TEST(DngColorimetry, BradfordD65ToD50MatchesPublishedMatrix) {
    // Lindbloom's linearised Bradford D65 -> D50 adaptation.
    const double ref[3][3] = {{1.0478112, 0.0228866, -0.0501270},
                              {0.0295424, 0.9904844, -0.0170491},
                              {-0.0092345, 0.0150436, 0.7521316}};
    expectMatrix(MapWhiteMatrix(D65_xy_coord(), D50_xy_coord()), ref, 1e-3);
    // It maps the first white onto the second.
    const dng_vector w = MapWhiteMatrix(D65_xy_coord(), D50_xy_coord()) * XYtoXYZ(D65_xy_coord());
    const dng_vector_3 d50 = XYtoXYZ(D50_xy_coord());
    for (uint32 k = 0; k < 3; ++k) EXPECT_NEAR(w[k], d50[k], 1e-12);
}

TEST(DngColorimetry, WhiteMappingEdges) {
    dng_matrix id;
    id.SetIdentity(3);
    const dng_matrix same = MapWhiteMatrix(D65_xy_coord(), D65_xy_coord());
    for (uint32 r = 0; r < 3; ++r)
        for (uint32 c = 0; c < 3; ++c) EXPECT_NEAR(same[r][c], id[r][c], 1e-12);
    // A white whose cone response has a non-positive component: that scale is pinned to 10.
    // Bradford's third (S) response of an xy with z near 0 is negative, so mapping from such a
    // white is the adaptation with scales (d/s, d/s, 10).
    const dng_xy_coord noBlue(0.3, 0.699999);
    const dng_matrix_3by3 b(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    const dng_vector s = b * XYtoXYZ(noBlue);
    ASSERT_LT(s[2], 0.0);
    const dng_vector d = b * XYtoXYZ(D50_xy_coord());
    auto pin = [](double v) {
        return std::fmin(std::fmax(v, 0.1), 10.0);
    };
    const dng_matrix expected = Invert(b) * Diagonal(dng_vector_3(pin(d[0] / s[0]), pin(d[1] / s[1]), 10.0)) * b;
    const dng_matrix got = MapWhiteMatrix(noBlue, D50_xy_coord());
    for (uint32 r = 0; r < 3; ++r)
        for (uint32 c = 0; c < 3; ++c) EXPECT_NEAR(got[r][c], expected[r][c], 1e-9);
}

TEST(DngColorimetry, SRGBSpaceMatchesPublishedD50Matrix) {
    // Lindbloom's sRGB -> XYZ, Bradford-adapted to D50.
    const double ref[3][3] = {{0.4360747, 0.3850649, 0.1430804},
                              {0.2225045, 0.7168786, 0.0606169},
                              {0.0139322, 0.0971045, 0.7141733}};
    const dng_color_space& s = dng_space_sRGB::Get();
    expectMatrix(Invert(s.MatrixFromPCS()), ref, 1e-3);
    expectMatrix(s.MatrixToPCS(), ref, 1e-3);
    // RGB white maps exactly onto the PCS white.
    const dng_vector w = s.MatrixToPCS() * dng_vector_3(1, 1, 1);
    const dng_vector_3 pcs = PCStoXYZ();
    for (uint32 k = 0; k < 3; ++k) EXPECT_NEAR(w[k], pcs[k], 1e-12);
    EXPECT_EQ(&dng_space_sRGB::Get(), &s);
    uint32 size = 1;
    const uint8* data = reinterpret_cast<const uint8*>(&size);
    EXPECT_FALSE(s.ICCProfile(size, data));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
}

TEST(DngColorimetry, OtherSpacesMapTheirWhite) {
    // Adobe RGB and ProPhoto: the published D50 matrices (Lindbloom) to 1e-3.
    const double adobe[3][3] = {{0.6097559, 0.2052401, 0.1492240},
                                {0.3111242, 0.6256560, 0.0632197},
                                {0.0194811, 0.0608902, 0.7448387}};
    expectMatrix(dng_space_AdobeRGB::Get().MatrixToPCS(), adobe, 1e-3);
    const double prophoto[3][3] = {{0.7976749, 0.1351917, 0.0313534},
                                   {0.2880402, 0.7118741, 0.0000857},
                                   {0.0000000, 0.0000000, 0.8252100}};
    expectMatrix(dng_space_ProPhoto::Get().MatrixToPCS(), prophoto, 1e-3);
    EXPECT_NEAR(dng_space_AdobeRGB::Get().GammaFunction().Evaluate(0.5), std::pow(0.5, 1 / 2.2), 1e-12);
    EXPECT_NEAR(dng_space_ProPhoto::Get().GammaFunction().Evaluate(0.5), std::pow(0.5, 1 / 1.8), 1e-12);
}

TEST(DngColorimetry, SRGBEncodingFollowsIEC61966) {
    const dng_1d_function& f = dng_space_sRGB::Get().GammaFunction();
    struct Case {
        double linear, coded;
    };
    // Linear segment, the break, and the power segment (1.055 x^(1/2.4) - 0.055).
    const Case cases[] = {{0.0, 0.0},         {0.001, 0.01292},  {0.0031308, 0.04044994},
                          {0.18, 0.46135612}, {0.5, 0.73535698}, {1.0, 1.0}};
    for (const Case& c : cases) {
        EXPECT_NEAR(f.Evaluate(c.linear), c.coded, 1e-7) << c.linear;
        EXPECT_NEAR(f.EvaluateInverse(c.coded), c.linear, 1e-7) << c.coded;
    }
    // Continuous at the break, increasing everywhere.
    EXPECT_NEAR(12.92 * 0.0031308, 1.055 * std::pow(0.0031308, 1 / 2.4) - 0.055, 1e-7);
    double last = -1;
    for (int i = 0; i <= 1000; ++i) {
        const double v = f.Evaluate(i / 1000.0);
        EXPECT_GT(v, last);
        last = v;
    }
}
