// temperature_test.cpp - colour temperature and tint against the published illuminants and loci
#include <gtest/gtest.h>

#include "colour_reference.h"
#include "dng_temperature.h"

#include <cmath>

using namespace colour_ref;

TEST(DngTemperature, StandardIlluminants) {
    // CIE 15 chromaticities and the correlated colour temperatures published with them.
    struct Case {
        const char* name;
        double x, y, cct;
    };
    const Case cases[] = {
        {"A", 0.44757, 0.40745, 2856},
        {"D50", 0.34567, 0.35850, 5003},
        {"D55", 0.33242, 0.34743, 5503},
        {"D65", 0.31271, 0.32902, 6504},
    };
    for (const Case& c : cases) {
        const dng_temperature t(dng_xy_coord(c.x, c.y));
        EXPECT_NEAR(t.Temperature(), c.cct, 3.0) << c.name;
        // The same white, measured by the nearest point of the Planckian locus.
        const auto ref = cctDuv({c.x, c.y});
        EXPECT_NEAR(t.Tint(), -3000.0 * ref.second, 1.0) << c.name;
    }
    // A lies on the locus; the daylights lie above it (green side), so their tint is negative.
    EXPECT_NEAR(dng_temperature(dng_xy_coord(0.44757, 0.40745)).Tint(), 0.0, 1.0);
    EXPECT_LT(dng_temperature(dng_xy_coord(0.31271, 0.32902)).Tint(), -5.0);
}

TEST(DngTemperature, PlanckianLocusHasNoTint) {
    for (double T = 1700; T <= 24000; T *= 1.07) {
        const XY p = planckianXY(T);
        const dng_temperature t(dng_xy_coord(p.x, p.y));
        EXPECT_NEAR(t.Tint(), 0.0, 1.0) << T;
        EXPECT_NEAR(t.Temperature(), T, T * 0.005) << T;
    }
}

TEST(DngTemperature, DaylightLocusAgainstNearestLocusPoint) {
    for (double T = 4000; T <= 25000; T *= 1.1) {
        const XY d = daylightXY(T);
        const auto ref = cctDuv(d);
        const dng_temperature t(dng_xy_coord(d.x, d.y));
        EXPECT_NEAR(t.Temperature(), ref.first, ref.first * 0.005) << T;
        EXPECT_NEAR(t.Tint(), -3000.0 * ref.second, 1.5) << T;
        EXPECT_NEAR(t.Temperature(), T, T * 0.01) << T;
    }
}

TEST(DngTemperature, OffLocusWhites) {
    // Shifted off the locus along its normal in uv: towards +v negative tint, towards -v
    // positive (magenta), both by -3000 x the distance.
    for (double T : {2500.0, 4000.0, 6500.0, 9000.0}) {
        const UV a = uvOf(planckianXY(T * 0.999)), b = uvOf(planckianXY(T * 1.001)), c = uvOf(planckianXY(T));
        double nu = -(b.v - a.v), nv = b.u - a.u;
        if (nv < 0) {
            nu = -nu;
            nv = -nv;
        }
        const double len = std::hypot(nu, nv);
        for (double duv : {-0.02, -0.005, 0.005, 0.02}) {
            const XY p = xyOf({c.u + duv * nu / len, c.v + duv * nv / len});
            const dng_temperature t(dng_xy_coord(p.x, p.y));
            EXPECT_NEAR(t.Tint(), -3000.0 * duv, 1.0 + 3000.0 * std::fabs(duv) * 0.02) << T << " " << duv;
            EXPECT_NEAR(t.Temperature(), T, T * 0.01) << T << " " << duv;
            EXPECT_EQ(t.Tint() < 0, duv > 0);
        }
    }
}

TEST(DngTemperature, RoundTrips) {
    for (double T = 2000; T <= 12000; T += 250) {
        for (double tint : {-150.0, -40.0, 0.0, 25.0, 150.0}) {
            const dng_temperature a(T, tint);
            const dng_xy_coord xy = a.Get_xy_coord();
            const dng_temperature b(xy);
            EXPECT_NEAR(b.Temperature(), T, T * 1e-4) << T << " " << tint;
            EXPECT_NEAR(b.Tint(), tint, 0.05) << T << " " << tint;
            // And xy -> temperature/tint -> xy.
            const dng_xy_coord again = b.Get_xy_coord();
            EXPECT_NEAR(again.x, xy.x, 1e-6);
            EXPECT_NEAR(again.y, xy.y, 1e-6);
        }
    }
    // On the locus, Get_xy_coord lands on the published locus.
    for (double T : {2000.0, 3000.0, 5000.0, 8000.0, 12000.0}) {
        const dng_xy_coord xy = dng_temperature(T, 0).Get_xy_coord();
        const XY p = planckianXY(T);
        EXPECT_NEAR(xy.x, p.x, 1e-3) << T;
        EXPECT_NEAR(xy.y, p.y, 1e-3) << T;
    }
}

TEST(DngTemperature, OutOfRangeInputsStayDefined) {
    // Beyond the warm end (below about 1667 K) and far in the blue, and degenerate inputs.
    const dng_temperature warm(dng_xy_coord(0.6, 0.38));
    EXPECT_NEAR(warm.Temperature(), 1e6 / 600, 1.0);
    EXPECT_TRUE(std::isfinite(warm.Tint()));
    const dng_temperature blue(dng_xy_coord(0.2, 0.2));
    EXPECT_GT(blue.Temperature(), 25000);
    EXPECT_TRUE(std::isfinite(blue.Tint()));
    for (const dng_xy_coord c : {dng_xy_coord(0, 0), dng_xy_coord(NAN, NAN), dng_xy_coord(1, 0)}) {
        const dng_temperature t(c);
        EXPECT_TRUE(std::isfinite(t.Temperature()) && std::isfinite(t.Tint()));
    }
    for (double T : {0.0, -5.0, 1000.0, 1e9, double(NAN)})
        for (double tint : {0.0, -1e7, 1e7, double(NAN)}) {
            const dng_xy_coord xy = dng_temperature(T, tint).Get_xy_coord();
            EXPECT_TRUE(std::isfinite(xy.x) && std::isfinite(xy.y)) << T << " " << tint;
        }
}
