// curve_test.cpp - the default tone curve against its published samples, and the power curves
#include <gtest/gtest.h>

#include "dng_1d_function.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Takes one number per line and skips blank lines and those starting with '#'. A file that can't
// be opened gives an empty vector, so callers have to check the size before they index.
std::vector<double> publishedCurve() {
    std::ifstream in(std::string(DNG_TEST_DATA_DIR) + "/acr3_default_tone_curve.txt");
    std::vector<double> v;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') v.push_back(std::stod(line));
    return v;
}

}  // namespace

TEST(DngToneCurve, SamplesAndLinearInterpolation) {
    const std::vector<double> y = publishedCurve();
    // 1025 samples bound 1024 equal intervals, so sample i sits at x = i / 1024 and the last one
    // at exactly 1.
    ASSERT_EQ(y.size(), 1025u);
    const dng_1d_function& f = dng_tone_curve_acr3_default::Get();
    EXPECT_EQ(&f, &dng_tone_curve_acr3_default::Get());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(f.Evaluate(i / 1024.0), y[i], 1e-6) << i;
    for (size_t i = 0; i + 1 < y.size(); i += 37) {
        EXPECT_NEAR(f.Evaluate((i + 0.25) / 1024.0), 0.75 * y[i] + 0.25 * y[i + 1], 1e-6) << i;
        EXPECT_NEAR(f.Evaluate((i + 0.5) / 1024.0), 0.5 * (y[i] + y[i + 1]), 1e-6) << i;
    }
    // Outside [0, 1] the ends hold.
    EXPECT_EQ(f.Evaluate(-0.5), y.front());
    EXPECT_EQ(f.Evaluate(7.0), y.back());
    EXPECT_EQ(f.Evaluate(NAN), y.front());
}

TEST(DngToneCurve, InverseUndoesTheCurve) {
    const dng_1d_function& f = dng_tone_curve_acr3_default::Get();
    // 333 and 1024 share no factor, so between the two ends these inputs fall inside the table's
    // segments and not on its samples.
    for (double x = 0.0; x <= 1.0; x += 1.0 / 333) {
        EXPECT_NEAR(f.EvaluateInverse(f.Evaluate(x)), x, 1e-6) << x;
    }
    EXPECT_EQ(f.EvaluateInverse(-1.0), 0.0);
    EXPECT_EQ(f.EvaluateInverse(2.0), 1.0);
}

TEST(DngCurves, PowerCurvesAndIdentity) {
    // Above the toe the pure power; the toe ends at x1 = 2 * 32^(1/(g - 1)).
    struct Case {
        const dng_1d_function* f;
        double gamma, x1;
    };
    const Case cases[] = {{&dng_function_GammaEncode_1_8::Get(), 1.8, 8.2118790552e-4},
                          {&dng_function_GammaEncode_2_2::Get(), 2.2, 0.0034800731}};
    for (Case c : cases) {
        const double g = 1.0 / c.gamma;
        const double x1 = 2.0 * std::pow(32.0, 1.0 / (g - 1.0));
        EXPECT_NEAR(x1, c.x1, 5e-11);  // the published ten digits
        // The loop variable is a copy, so the table keeps its rounded value. The checks below work
        // to 1e-12 and need the joint at full precision.
        c.x1 = x1;
        for (double x : {c.x1, 0.01, 0.25, 0.5, 1.0}) {
            EXPECT_NEAR(c.f->Evaluate(x), std::pow(x, g), 1e-12);
            EXPECT_NEAR(c.f->EvaluateInverse(std::pow(x, g)), x, 1e-12);
        }
        // The toe: a cubic Hermite from (0, 0) with slope 32 to the power's value and slope at x1.
        const double y1 = std::pow(c.x1, g), s1 = g * std::pow(c.x1, g - 1);
        for (double t : {0.1, 0.5, 0.9}) {
            const double x = t * c.x1;
            // Here t is x / x1. The Hermite term for the start value is left out because the toe
            // starts at 0.
            const double hermite = (t * t * t - 2 * t * t + t) * c.x1 * 32 + (-2 * t * t * t + 3 * t * t) * y1 +
                                   (t * t * t - t * t) * c.x1 * s1;
            EXPECT_NEAR(c.f->Evaluate(x), hermite, 1e-12);
            EXPECT_NEAR(c.f->EvaluateInverse(hermite), x, 1e-12);
        }
        // One-sided differences over a tiny step stand in for the slopes at both ends of the toe,
        // hence the looser tolerances.
        const double h = 1e-9;
        EXPECT_NEAR(c.f->Evaluate(h) / h, 32.0, 1e-4);
        EXPECT_NEAR((c.f->Evaluate(c.x1) - c.f->Evaluate(c.x1 - h)) / h, s1, 1e-3 * s1);
        EXPECT_EQ(c.f->Evaluate(0.0), 0.0);
        EXPECT_EQ(c.f->Evaluate(-0.5), 0.0);
        EXPECT_EQ(c.f->EvaluateInverse(0.0), 0.0);
        EXPECT_FALSE(c.f->IsIdentity());
    }
    EXPECT_TRUE(dng_1d_identity::Get().IsIdentity());
    EXPECT_EQ(dng_1d_identity::Get().Evaluate(0.3), 0.3);
}

TEST(DngCurves, DefaultInverseBisects) {
    // A function without its own inverse gets one by bisection.
    struct Square : dng_1d_function {
        // Only the forward direction is overridden, so EvaluateInverse below runs the base class's
        // version.
        real64 Evaluate(real64 x) const override { return x * x; }
    } sq;
    EXPECT_NEAR(sq.EvaluateInverse(0.25), 0.5, 1e-12);
    // Targets beyond the values reached on [0, 1] give the nearer end: -1 lies below Evaluate(0) =
    // 0, and 4 above Evaluate(1) = 1.
    EXPECT_EQ(sq.EvaluateInverse(-1.0), 0.0);
    EXPECT_EQ(sq.EvaluateInverse(4.0), 1.0);
}
