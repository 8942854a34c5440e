// curve_test.cpp - the default tone curve against its published samples, and the power curves
#include <gtest/gtest.h>

#include "dng_1d_function.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<double> publishedCurve()
{
    std::ifstream in(std::string(DNG_TEST_DATA_DIR) + "/acr3_default_tone_curve.txt");
    std::vector<double> v;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            v.push_back(std::stod(line));
    return v;
}

} // namespace

TEST(DngToneCurve, SamplesAndLinearInterpolation)
{
    const std::vector<double> y = publishedCurve();
    ASSERT_EQ(y.size(), 1025u);
    const dng_1d_function& f = dng_tone_curve_acr3_default::Get();
    EXPECT_EQ(&f, &dng_tone_curve_acr3_default::Get());
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_NEAR(f.Evaluate(i / 1024.0), y[i], 1e-6) << i;
    for (size_t i = 0; i + 1 < y.size(); i += 37) {
        EXPECT_NEAR(f.Evaluate((i + 0.25) / 1024.0), 0.75 * y[i] + 0.25 * y[i + 1], 1e-6) << i;
        EXPECT_NEAR(f.Evaluate((i + 0.5) / 1024.0), 0.5 * (y[i] + y[i + 1]), 1e-6) << i;
    }
    // Outside [0, 1] the ends hold.
    EXPECT_EQ(f.Evaluate(-0.5), y.front());
    EXPECT_EQ(f.Evaluate(7.0), y.back());
    EXPECT_EQ(f.Evaluate(NAN), y.front());
}

TEST(DngToneCurve, InverseUndoesTheCurve)
{
    const dng_1d_function& f = dng_tone_curve_acr3_default::Get();
    for (double x = 0.0; x <= 1.0; x += 1.0 / 333) {
        EXPECT_NEAR(f.EvaluateInverse(f.Evaluate(x)), x, 1e-6) << x;
    }
    EXPECT_EQ(f.EvaluateInverse(-1.0), 0.0);
    EXPECT_EQ(f.EvaluateInverse(2.0), 1.0);
}

TEST(DngCurves, PowerCurvesAndIdentity)
{
    struct Case {
        const dng_1d_function* f;
        double gamma;
    };
    const Case cases[] = {{&dng_function_GammaEncode_1_8::Get(), 1.8}, {&dng_function_GammaEncode_2_2::Get(), 2.2}};
    for (const Case& c : cases) {
        for (double x : {0.0, 0.01, 0.25, 0.5, 1.0}) {
            EXPECT_NEAR(c.f->Evaluate(x), std::pow(x, 1.0 / c.gamma), 1e-12);
            EXPECT_NEAR(c.f->EvaluateInverse(x), std::pow(x, c.gamma), 1e-12);
        }
        EXPECT_EQ(c.f->Evaluate(-0.5), 0.0);
        EXPECT_FALSE(c.f->IsIdentity());
    }
    EXPECT_TRUE(dng_1d_identity::Get().IsIdentity());
    EXPECT_EQ(dng_1d_identity::Get().Evaluate(0.3), 0.3);
}

TEST(DngCurves, DefaultInverseBisects)
{
    // A function without its own inverse gets one by bisection.
    struct Square : dng_1d_function {
        real64 Evaluate(real64 x) const override { return x * x; }
    } sq;
    EXPECT_NEAR(sq.EvaluateInverse(0.25), 0.5, 1e-12);
    EXPECT_EQ(sq.EvaluateInverse(-1.0), 0.0);
    EXPECT_EQ(sq.EvaluateInverse(4.0), 1.0);
}
