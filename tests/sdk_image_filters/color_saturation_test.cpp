// color_saturation_test.cpp - colour saturation in HSV and HSL: every format, operation and
// selector against a plain float reference of the steps, the colour models against the textbook
// conversions (as Python's colorsys writes them), the worked pixel, near-identity tables, the hue
// that wraps to 360, and the filter's statuses
#include <cuda_cpu.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ColorSaturationKernels.h"
#include "FilterPasses.h"
#include "ImageFilterColorSaturation.h"
#include "filter_test_support.h"

namespace {

using namespace ftest;

class ColorSaturationTest : public FilterTest {
protected:
    void TearDown() override {
        filters::SetScalarRows(false);
        FilterTest::TearDown();
    }
};

unsigned BitsOf(lumoSurfaceFormat_t f) { return f == LUMO_RGB8 ? 8 : f == LUMO_RGB12_PLANAR ? 12 : 16; }

// The filter's steps written out once more, in float.
struct Ref {
    const lumoColorSaturation_t& p;
    bool hsl;

    float Lookup(int k, float c) const {
        float x = std::min(std::max(c * 1023.0f, 0.0f), 1023.0f);
        const int i = int(x);
        const float f = x - float(i);
        return p.lut[k][i] * (1.0f - f) + p.lut[k][std::min(i + 1, 1023)] * f;
    }
    float Apply(int k, float value, float t) const {
        return p.operation[k] == LUMO_OP_ADD ? value + t : p.operation[k] == LUMO_OP_MULTIPLY ? value * t : t;
    }
    void Pixel(unsigned bits, uint32_t* rgb) const {
        const float scale = 1.0f / float(1u << bits);
        const float r = float(rgb[0]) * scale, g = float(rgb[1]) * scale, b = float(rgb[2]) * scale;
        const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), delta = mx - mn;
        float h = 0.0f;
        if (delta != 0.0f) {
            if (mx == g)
                h = 1.0f / 3.0f + ((b - r) * (1.0f / 6.0f)) / delta;
            else if (mx == b)
                h = 2.0f / 3.0f + ((r - g) * (1.0f / 6.0f)) / delta;
            else
                h = ((g - b) * (1.0f / 6.0f)) / delta + (g < b ? 1.0f : 0.0f);
        }
        float s, l;
        if (hsl) {
            l = (mx + mn) * 0.5f;
            s = (l == 0.0f || delta == 0.0f) ? 0.0f : delta / (1.0f - std::fabs(1.0f - (mx + mn)));
        } else {
            l = mx;
            s = mx == 0.0f ? 0.0f : 1.0f - mn / mx;
        }
        const float comp[3] = {h, s, l};
        float t[3];
        for (int k = 0; k < 3; ++k) t[k] = Lookup(k, p.channel[k] <= 2 ? comp[p.channel[k]] : 0.0f);
        float hue = Apply(0, 360.0f * h, t[0]);
        hue -= 360.0f * std::floor(hue / 360.0f);
        const float s2 = std::min(std::max(Apply(1, s, t[1]), 0.0f), 1.0f);
        const float l2 = std::min(std::max(Apply(2, l, t[2]), 0.0f), 1.0f);
        float out[3];
        if (hsl) {
            const float q = l2 < 0.5f ? l2 * (1.0f + s2) : l2 + s2 - l2 * s2, pp = 2.0f * l2 - q;
            const float hh = hue / 360.0f;
            const float a3[3] = {hh + 1.0f / 3.0f, hh, hh - 1.0f / 3.0f};
            for (int c = 0; c < 3; ++c) {
                float a = a3[c];
                if (a < 0.0f) a += 1.0f;
                if (a > 1.0f) a -= 1.0f;
                const float u = 6.0f * a;
                out[c] = u < 1.0f ? pp + (q - pp) * u : u < 3.0f ? q : u < 4.0f ? pp + (q - pp) * (4.0f - u) : pp;
            }
        } else {
            const float x = hue / 60.0f;
            const int i = int(x) % 6;
            const float f = x - std::floor(x);
            const float pp = l2 * (1 - s2), q = l2 * (1 - s2 * f), tt = l2 * (1 - s2 * (1 - f));
            const float table[6][3] = {{l2, tt, pp}, {q, l2, pp}, {pp, l2, tt}, {pp, q, l2}, {tt, pp, l2}, {l2, pp, q}};
            for (int c = 0; c < 3; ++c) out[c] = table[i][c];
        }
        const float top = bits == 8 ? 255.0f : 65535.0f;
        for (int c = 0; c < 3; ++c) {
            uint32_t v = uint32_t(std::min(std::max(std::fma(out[c], float(1u << bits), 0.5f), 0.0f), top));
            if (bits == 12) v = std::min(v, 4095u);
            rgb[c] = v;
        }
    }
    HostImage Image(const HostImage& in) const {
        HostImage out = in;
        for (unsigned y = 0; y < in.height; ++y)
            for (unsigned x = 0; x < in.width; ++x) {
                uint32_t rgb[3] = {in.at(x, y, 0), in.at(x, y, 1), in.at(x, y, 2)};
                Pixel(BitsOf(in.format), rgb);
                for (unsigned c = 0; c < 3; ++c) out.at(x, y, c) = rgb[c];
            }
        return out;
    }
};

uint32_t MaxDifference(const HostImage& a, const HostImage& b) {
    uint32_t worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        worst =
            std::max(worst, a.samples[i] > b.samples[i] ? a.samples[i] - b.samples[i] : b.samples[i] - a.samples[i]);
    return worst;
}

HostImage Saturate(const HostImage& in, lumoImageFilterType_t type, lumoColorSaturation_t* p) {
    DeviceSurface src(in.format, in.width, in.height);
    src.Upload(in);
    Filter filter;
    EXPECT_EQ(filter.Create(type, p, in.width, in.height, src.get()), LUMO_OK);
    EXPECT_EQ(filter.Run(nullptr, in.width, in.height), LUMO_OK);
    return Download(filter.destination());
}

// Entry i stands for component i / 1023 (hue i x 360 / 1023 degrees).
std::unique_ptr<lumoColorSaturation_t> NearIdentity() {
    auto p = std::make_unique<lumoColorSaturation_t>();
    for (int i = 0; i < 1024; ++i) {
        p->lut[0][i] = float(i) * 360.0f / 1023.0f;
        p->lut[1][i] = 1.0f;
        p->lut[2][i] = float(i) / 1023.0f;
    }
    p->operation[0] = LUMO_OP_REPLACE;
    p->operation[1] = LUMO_OP_MULTIPLY;
    p->operation[2] = LUMO_OP_REPLACE;
    p->channel[0] = LUMO_SATURATION_CHANNEL_H;
    p->channel[1] = LUMO_SATURATION_CHANNEL_S;
    p->channel[2] = LUMO_SATURATION_CHANNEL_L;
    return p;
}

TEST_F(ColorSaturationTest, EveryFormatOperationAndSelectorFollowsTheSteps) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const unsigned sizes[][2] = {{23, 5}, {1, 1}, {129, 3}, {128, 2}};
    auto p = std::make_unique<lumoColorSaturation_t>();
    int round = 0;
    for (lumoSurfaceFormat_t format : {LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (lumoImageFilterType_t type : {LUMO_COLOR_SATURATION_HSL, LUMO_COLOR_SATURATION_HSV})
            for (int op = 0; op < 4; ++op)
                for (const auto& size : sizes) {
                    for (int k = 0; k < 3; ++k) {
                        // Smooth random tables: degrees for the hue, values near 1 for the others.
                        const float a = unit(rng), b = unit(rng);
                        for (int i = 0; i < 1024; ++i)
                            p->lut[k][i] = k == 0 ? (op == 2 ? 0.5f + a + b * std::sin(i * 0.01f)
                                                             : 360.0f * a + 40.0f * std::sin(i * 0.02f * b))
                                                  : (op == 1 ? 0.3f * (a - 0.5f) + 0.1f * std::sin(i * 0.03f)
                                                             : 0.2f + a * float(i) / 1023.0f + 0.3f * b);
                        p->operation[k] = lumoColorSaturationOperationType_t((op + k) % 4);  // 3 acts as replace
                        p->channel[k] = lumoColorSaturationChannelType_t((round + k) % 4);  // 3 reads entry 0
                    }
                    ++round;
                    const HostImage in = RandomImage(format, size[0], size[1], (1u << BitsOf(format)) - 1, rng());
                    const HostImage out = Saturate(in, type, p.get());
                    EXPECT_LE(MaxDifference(Ref{*p, type == LUMO_COLOR_SATURATION_HSL}.Image(in), out), 1u)
                        << Describe(format) << " type " << type << " op " << op << " " << size[0] << "x" << size[1];
                }
}

TEST_F(ColorSaturationTest, VectorRowsWriteTheBytesOfTheScalarRows) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto p = std::make_unique<lumoColorSaturation_t>();
    for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (int round = 0; round < 16; ++round) {
            for (int k = 0; k < 3; ++k) {
                const float a = unit(rng), b = unit(rng);
                for (int i = 0; i < 1024; ++i)
                    p->lut[k][i] = k == 0 ? 400.0f * a - 20.0f + 30.0f * std::sin(i * 0.01f * b)
                                          : 1.4f * a - 0.2f + b * float(i) / 1023.0f;
                p->operation[k] = lumoColorSaturationOperationType_t((round + k) % 4);
                p->channel[k] = lumoColorSaturationChannelType_t((round / 4 + k) % 4);
            }
            HostImage in = RandomImage(format, 67, 5, round % 2 ? 65535 : (1u << BitsOf(format)) - 1, rng());
            for (unsigned x = 0; x < 67; x += 5)  // gray pixels and black
                for (unsigned c = 0; c < 3; ++c) in.at(x, 1, c) = x % 2 ? in.at(x, 1, 0) : 0;
            filters::SetScalarRows(true);
            const HostImage scalar = Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get());
            filters::SetScalarRows(false);
            EXPECT_EQ(FirstDifference(scalar, Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get())), "")
                << Describe(format) << " round " << round;
        }
    // Hues at the ends of the circle and below the smallest normal float, replaced or added,
    // beside steps whose hues all lie inside the circle.
    const float edges[] = {0.0f,       -0.0f,  1e-40f,     1e-37f,     3e-5f,  59.999996f, 60.0f,   300.00003f,
                           359.99997f, 360.0f, 360.00003f, 719.99994f, 720.0f, -1e-6f,     -360.0f, 1e7f};
    for (lumoColorSaturationOperationType_t op : {LUMO_OP_REPLACE, LUMO_OP_ADD})
        for (int spread : {1, 64}) {
            for (int i = 0; i < 1024; ++i) {
                // Runs of `spread` entries: 1 mixes edge hues within a step, 64 gives whole steps
                // of one kind.
                p->lut[0][i] = (i / spread) % 3 == 0 ? edges[(i / spread) % 16] : float(i) * 0.35f;
                p->lut[1][i] = 1.1f;
                p->lut[2][i] = float(i) / 1023.0f;
            }
            p->operation[0] = op;
            p->operation[1] = LUMO_OP_MULTIPLY;
            p->operation[2] = LUMO_OP_REPLACE;
            for (int k = 0; k < 3; ++k) p->channel[k] = lumoColorSaturationChannelType_t(k);
            const HostImage in = RandomImage(LUMO_RGB16_PLANAR, 67, 9, 65535, rng());
            filters::SetScalarRows(true);
            const HostImage scalar = Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get());
            filters::SetScalarRows(false);
            EXPECT_EQ(FirstDifference(scalar, Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get())), "")
                << "operation " << op << " spread " << spread;
        }
    // Full saturation (a sample at 0 beside others: the tables' last entry) and tables holding
    // NaN, infinities, -0 and values far outside the ranges, read by every component.
    const float odd[] = {std::nanf(""), INFINITY, -INFINITY, -0.0f, 1e30f, -1e30f, 2.5f, -3.0f};
    for (int round = 0; round < 12; ++round) {
        for (int k = 0; k < 3; ++k) {
            const float a = unit(rng);
            for (int i = 0; i < 1024; ++i)
                p->lut[k][i] = (i + round) % 7 == 0 && round >= 4 ? odd[(i / 7 + k) % 8]
                                                                  : (k == 0 ? 360.0f : 1.0f) * a * float(i) / 1023.0f;
            p->lut[k][1023] = round % 2 ? 5.0f + float(k) : (k == 0 ? 359.99997f : 0.75f);
            p->operation[k] = lumoColorSaturationOperationType_t((round + k) % 3);
            p->channel[k] = lumoColorSaturationChannelType_t((round / 3 + k) % 3);
        }
        for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
            const uint32_t top = (1u << BitsOf(format)) - 1;
            // Wide enough for several runs of vector steps and a tail.
            HostImage in = RandomImage(format, 323, 6, top, rng());
            for (unsigned x = 0; x < 323; ++x) {
                in.at(x, x % 6, x % 3) = 0;  // saturation 1
                in.at(x, (x + 3) % 6, x % 3) = top;  // one channel at the top
            }
            filters::SetScalarRows(true);
            const HostImage scalar = Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get());
            filters::SetScalarRows(false);
            EXPECT_EQ(FirstDifference(scalar, Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get())), "")
                << Describe(format) << " odd tables round " << round;
        }
    }
}

// Tables written as the callers write ramps (i x step, i x top / 1023, i / 1024), which the
// vector rows compute instead of reading where they recognise them, and near misses they must
// read (among them quotients of rounded products): every form gives the bytes of the scalar rows, and the plain ramps are recognised where
// the rows compute tables at all. Tables without negative entries (with NaN, infinity and -0)
// let the rows leave out the clamp's lower end.
TEST_F(ColorSaturationTest, RampAndNonNegativeTablesKeepTheBytesOfTheScalarRows) {
    struct Form {
        const char* name;
        float (*entry)(int i);
        bool ramp;  // recognised on hosts whose rows compute tables
    } const forms[] = {
        {"i 360 / 1023", [](int i) { return float(i) * 360.0f / 1023.0f; }, true},
        {"i / 1023", [](int i) { return float(i) / 1023.0f; }, true},
        {"i 255 / 1023", [](int i) { return float(i) * 255.0f / 1023.0f; }, true},
        {"i 1.3 / 1023", [](int i) { return float(i) * 1.3f / 1023.0f; }, false},  // i 1.3 rounds first
        {"i 360 / 1024", [](int i) { return float(i) * 360.0f / 1024.0f; }, true},
        {"i (1 / 1023)", [](int i) { return float(i) * (1.0f / 1023.0f); }, true},
        {"i -0.35", [](int i) { return float(i) * -0.35f; }, true},
        {"i 1e-3 / 1023", [](int i) { return float(i) * 1e-3f / 1023.0f; }, false},
        {"(i / 1023) 360", [](int i) { return float(i) / 1023.0f * 360.0f; }, false},
        {"i 360 / 1023, entry 517 one step up",
         [](int i) {
             const float v = float(i) * 360.0f / 1023.0f;
             return i == 517 ? std::nextafter(v, 1e9f) : v;
         },
         false},
        {"i / 1023, entry 0 at -0", [](int i) { return i == 0 ? -0.0f : float(i) / 1023.0f; }, false},
        {"i / 1024, entry 1023 at 1", [](int i) { return i == 1023 ? 1.0f : float(i) / 1024.0f; }, false},
        {"i 1e36", [](int i) { return float(i) * 1e36f; }, false},  // infinite from i = 341 on
        {"i 3.325e35", [](int i) { return float(i) * 3.325e35f; }, false},  // finite, but not i = 1024
        {"non-negative with NaN, infinity and -0",
         [](int i) {
             const float odd[] = {std::nanf(""), INFINITY, -0.0f, 0.0f, 2.5f};
             return i % 9 == 0 ? odd[(i / 9) % 5] : 0.7f + float(i % 13) * 0.1f;
         },
         false},
    };
    std::mt19937 rng(41);
    auto p = std::make_unique<lumoColorSaturation_t>();
    const bool computes = filters::HostHasAvx512() && filters::hsv16::HostHasAvx512Rows();
    int round = 0;
    // Saturation and value operations; the last pair is the pipeline's (hue and value replaced,
    // saturation multiplied).
    const lumoColorSaturationOperationType_t ops[][2] = {{LUMO_OP_REPLACE, LUMO_OP_REPLACE},
                                                         {LUMO_OP_ADD, LUMO_OP_ADD},
                                                         {LUMO_OP_MULTIPLY, LUMO_OP_MULTIPLY},
                                                         {LUMO_OP_MULTIPLY, LUMO_OP_REPLACE}};
    for (const Form& form : forms)
        for (const auto& op : ops) {
            for (int k = 0; k < 3; ++k) {
                for (int i = 0; i < 1024; ++i) p->lut[k][i] = k == 0 ? form.entry(i) : form.entry(i) * 0.9f;
                p->operation[k] = k == 0 ? LUMO_OP_REPLACE : op[k - 1];
                p->channel[k] = lumoColorSaturationChannelType_t(op[0] != op[1] ? k : (round + k) % 3);
            }
            for (int i = 0; i < 1024; ++i) p->lut[2][i] = form.entry(i);
            ++round;
            float steps[3], stepsLow[3];
            const unsigned ramps = RampSaturationTables(p->lut, steps, stepsLow);
            EXPECT_EQ((ramps >> 2) & 1u, computes && form.ramp ? 1u : 0u) << form.name;
            for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
                const uint32_t top = (1u << BitsOf(format)) - 1;
                HostImage in = RandomImage(format, 323, 4, top, rng());
                for (unsigned x = 0; x < 323; x += 3) {
                    in.at(x, 0, x % 3) = 0;  // saturation 1
                    in.at(x, 1, x % 3) = top;  // value at the top
                    for (unsigned c = 0; c < 3; ++c) in.at(x, 2, c) = x % 2 ? 0 : top;  // black, white
                }
                filters::SetScalarRows(true);
                const HostImage scalar = Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get());
                filters::SetScalarRows(false);
                EXPECT_EQ(FirstDifference(scalar, Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get())), "")
                    << Describe(format) << " " << form.name << " operations " << op[0] << " " << op[1];
            }
        }
    // The pipeline's settings with saturation factors around 1 (the product clamped at 1) and 0.
    auto pipeline = NearIdentity();
    for (float factor : {1.3f, 0.7f, 0.0f}) {
        for (int i = 0; i < 1024; ++i) pipeline->lut[1][i] = factor;
        for (lumoSurfaceFormat_t format : {LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR}) {
            const HostImage in = RandomImage(format, 323, 4, (1u << BitsOf(format)) - 1, rng());
            filters::SetScalarRows(true);
            const HostImage scalar = Saturate(in, LUMO_COLOR_SATURATION_HSV, pipeline.get());
            filters::SetScalarRows(false);
            EXPECT_EQ(FirstDifference(scalar, Saturate(in, LUMO_COLOR_SATURATION_HSV, pipeline.get())), "")
                << Describe(format) << " saturation factor " << factor;
        }
    }
}

// The rows called on their own with tables of exactly 1024 entries (no padding entry; the flags
// that let the vector rows skip work all clear): the host's form writes the scalar form's bytes,
// reading no entry past the end, for widths around the vector steps.
TEST_F(ColorSaturationTest, RowsOverUnpaddedTablesWriteTheBytesOfTheScalarRows) {
    std::mt19937 rng(53);
    std::vector<float> tables[3];
    for (int k = 0; k < 3; ++k) {
        tables[k].resize(1024);
        for (int i = 0; i < 1024; ++i) tables[k][size_t(i)] = (k == 0 ? 360.0f : 1.2f) * float(rng() % 1000) / 1000.0f;
    }
    constexpr unsigned kWidth = 45;
    std::vector<uint16_t> src[3], scalar[3], vector[3];
    for (int k = 0; k < 3; ++k) {
        src[k].resize(kWidth);
        for (uint16_t& v : src[k]) v = uint16_t(rng() % 4 == 0 ? 4095u * (rng() % 2) : rng() % 4096);
    }
    for (unsigned op = 0; op < 3; ++op)
        for (unsigned width : {3u, 4u, 8u, 9u, 15u, 45u}) {
            filters::SaturationTables t{};
            for (int k = 0; k < 3; ++k) {
                t.table[k] = tables[k].data();
                t.operation[k] = (op + unsigned(k)) % 3;
                t.channel[k] = unsigned(k);
            }
            auto run = [&](std::vector<uint16_t>(&out)[3], filters::RowIsa isa) {
                for (auto& o : out) o.assign(kWidth, 0);
                filters::WithRowIsa(isa, [&](auto form) {
                    ColorSaturation16Kernel<false, 12, decltype(form)::value>{
                        reinterpret_cast<const uint32_t*>(src[0].data()),
                        reinterpret_cast<const uint32_t*>(src[1].data()),
                        reinterpret_cast<const uint32_t*>(src[2].data()),
                        0,
                        reinterpret_cast<uint32_t*>(out[0].data()),
                        reinterpret_cast<uint32_t*>(out[1].data()),
                        reinterpret_cast<uint32_t*>(out[2].data()),
                        0,
                        width,
                        1,
                        t}(0);
                });
            };
            run(scalar, filters::RowIsa::Scalar);
            run(vector, filters::SaturationRowIsa());
            for (int k = 0; k < 3; ++k) EXPECT_EQ(vector[k], scalar[k]) << "operation " << op << " width " << width;
        }
}

// A hue table whose every blend lies in [+0, 360] lets the vector rows skip the hue's wrap: the
// ramps callers write qualify; entries above 360, -0, NaN, or entries above 359.9 below index
// 512 do not; near-360 pairs from 512 on qualify exactly when a plain float blend at every index
// of their interval stays within 360.
TEST_F(ColorSaturationTest, HueTablesWhoseBlendsStayInsideTheCircle) {
    if (!filters::HostHasAvx512() || !filters::hsv16::HostHasAvx512Rows()) GTEST_SKIP() << "rows check every hue";
    auto ramp = [](int i) {
        return float(i) * 360.0f / 1023.0f;
    };
    // Every float index of [i, i + 1) blended as the scalar rows blend.
    auto pairInside = [](float lo, float hi, int i) {
        for (int n = 0; n < (1 << 14); ++n) {
            volatile float x = float(i) + float(n) / 16384.0f;
            volatile float f = x - std::floor(x), u = 1.0f - f;
            volatile float a = lo * u, b = hi * f;
            volatile float v = a + b;
            if (!(v >= 0.0f && v <= 360.0f) || std::signbit(v)) return false;
        }
        return true;
    };
    struct Case {
        const char* name;
        int at;  // entries at..at+1 replaced (-1: none)
        float a, b;
        int expected;  // -1: as the plain blends decide
    } const cases[] = {
        {"i 360 / 1023", -1, 0, 0, 1},
        {"359.99997, 360 at 1022", 1022, 359.99997f, 360.0f, -1},
        {"360, 359.99997 at 900", 900, 360.0f, 359.99997f, -1},
        {"359.95 twice at 700", 700, 359.95f, 359.95f, -1},
        {"360 at 100", 100, 360.0f, 360.0f, 0},
        {"360.00003 at 1023", 1022, 359.0f, 360.00003f, 0},
        {"-0 at 0", 0, -0.0f, 0.3f, 0},
        {"NaN at 500", 500, std::nanf(""), 10.0f, 0},
    };
    float table[1024];
    for (const Case& c : cases) {
        for (int i = 0; i < 1024; ++i) table[i] = ramp(i);
        if (c.at >= 0) {
            table[c.at] = c.a;
            table[c.at + 1] = c.b;
        }
        const bool expected = c.expected >= 0 ? c.expected == 1 : pairInside(c.a, c.b, c.at);
        EXPECT_EQ(HueTableInside(table), expected) << c.name;
    }
}

// Python's colorsys, in double.
void ColorsysHsv(double r, double g, double b, double& h, double& s, double& v) {
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    v = mx;
    if (mn == mx) {
        h = 0;
        s = 0;
        return;
    }
    s = (mx - mn) / mx;
    const double rc = (mx - r) / (mx - mn), gc = (mx - g) / (mx - mn), bc = (mx - b) / (mx - mn);
    if (r == mx)
        h = bc - gc;
    else if (g == mx)
        h = 2.0 + rc - bc;
    else
        h = 4.0 + gc - rc;
    h = std::fmod(h / 6.0, 1.0);
    if (h < 0) h += 1.0;
}
void ColorsysHls(double r, double g, double b, double& h, double& l, double& s) {
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    l = (mn + mx) / 2.0;
    if (mn == mx) {
        h = 0;
        s = 0;
        return;
    }
    s = l <= 0.5 ? (mx - mn) / (mx + mn) : (mx - mn) / (2.0 - mx - mn);
    const double rc = (mx - r) / (mx - mn), gc = (mx - g) / (mx - mn), bc = (mx - b) / (mx - mn);
    if (r == mx)
        h = bc - gc;
    else if (g == mx)
        h = 2.0 + rc - bc;
    else
        h = 4.0 + gc - rc;
    h = std::fmod(h / 6.0, 1.0);
    if (h < 0) h += 1.0;
}

TEST_F(ColorSaturationTest, ColourModelsAgreeWithTheTextbookConversions) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> sample(0, 255);
    for (int n = 0; n < 3000; ++n) {
        const double r = sample(rng) / 256.0, g = sample(rng) / 256.0, b = sample(rng) / 256.0;
        for (bool hsl : {false, true}) {
            double h, s, l;
            if (hsl)
                ColorsysHls(r, g, b, h, l, s);
            else
                ColorsysHsv(r, g, b, h, s, l);
            float fh, fs, fl;
            if (hsl)
                filters::RgbToHsx<true>(float(r), float(g), float(b), fh, fs, fl);
            else
                filters::RgbToHsx<false>(float(r), float(g), float(b), fh, fs, fl);
            const double dh = std::fabs(fh - h);
            EXPECT_LT(std::min(dh, 1.0 - dh), 1e-5) << r << " " << g << " " << b << (hsl ? " HSL" : " HSV");
            EXPECT_NEAR(fs, s, 1e-5);
            EXPECT_NEAR(fl, l, 1e-6);
            // And back.
            float rr, gg, bb;
            if (hsl)
                filters::HsxToRgb<true>(float(h * 360.0), float(s), float(l), rr, gg, bb);
            else
                filters::HsxToRgb<false>(float(h * 360.0), float(s), float(l), rr, gg, bb);
            EXPECT_NEAR(rr, r, 2e-5);
            EXPECT_NEAR(gg, g, 2e-5);
            EXPECT_NEAR(bb, b, 2e-5);
        }
    }
}

TEST_F(ColorSaturationTest, WorkedPixelNearIdentityTablesAndTheWrappedHue) {
    // Hue and L/V tables of ones, saturation of zeros, all multiplied: gray at V or L.
    auto gray = std::make_unique<lumoColorSaturation_t>();
    for (int i = 0; i < 1024; ++i) {
        gray->lut[0][i] = 1.0f;
        gray->lut[1][i] = 0.0f;
        gray->lut[2][i] = 1.0f;
    }
    for (int k = 0; k < 3; ++k) {
        gray->operation[k] = LUMO_OP_MULTIPLY;
        gray->channel[k] = lumoColorSaturationChannelType_t(k);
    }
    HostImage pixel(LUMO_RGB8, 1, 1);
    pixel.samples = {200, 100, 50};
    EXPECT_EQ(Saturate(pixel, LUMO_COLOR_SATURATION_HSV, gray.get()).samples, (std::vector<uint32_t>{200, 200, 200}));
    EXPECT_EQ(Saturate(pixel, LUMO_COLOR_SATURATION_HSL, gray.get()).samples, (std::vector<uint32_t>{125, 125, 125}));

    auto identity = NearIdentity();
    for (lumoSurfaceFormat_t format : {LUMO_RGB8, LUMO_RGB12_PLANAR, LUMO_RGB16_PLANAR})
        for (lumoImageFilterType_t type : {LUMO_COLOR_SATURATION_HSL, LUMO_COLOR_SATURATION_HSV}) {
            const HostImage in = RandomImage(format, 61, 7, (1u << BitsOf(format)) - 1, 23);
            EXPECT_LE(MaxDifference(in, Saturate(in, type, identity.get())), 1u) << Describe(format) << " " << type;
        }

    // A red pixel whose hue comes back as -1e-6 degrees reduces to exactly 360: still red.
    auto wrap = NearIdentity();
    for (int i = 0; i < 1024; ++i) wrap->lut[0][i] = -1e-6f;
    wrap->operation[0] = LUMO_OP_ADD;
    HostImage red(LUMO_RGB16_PLANAR, 1, 1);
    red.samples = {40000, 0, 0};
    EXPECT_EQ(Saturate(red, LUMO_COLOR_SATURATION_HSV, wrap.get()).samples, (std::vector<uint32_t>{40000, 0, 0}));
}

// A hue table holding NaN or an infinity sends the hue off the circle: every form, on every
// processor, takes it as the last sector with NaN for the fraction, so R is V, G is V x (1 - S)
// and B (from the NaN) is 0.
TEST_F(ColorSaturationTest, HuesOffTheCircleTakeTheLastSectorInEveryForm) {
    for (const float hue : {std::nanf(""), INFINITY, -INFINITY}) {
        auto p = NearIdentity();
        for (int i = 0; i < 1024; ++i) {
            p->lut[0][i] = hue;
            p->lut[1][i] = 1.0f;
            p->lut[2][i] = 1.0f;
        }
        p->operation[0] = LUMO_OP_REPLACE;
        p->operation[1] = LUMO_OP_MULTIPLY;
        p->operation[2] = LUMO_OP_MULTIPLY;
        struct Case {
            lumoSurfaceFormat_t format;
            uint32_t r, g, b;
        };
        for (const Case& c : {Case{LUMO_RGB8, 200, 100, 50}, Case{LUMO_RGB16_PLANAR, 40000, 20000, 10000},
                              Case{LUMO_RGB12_PLANAR, 4000, 2000, 1000}}) {
            HostImage in(c.format, 37, 2);
            for (unsigned y = 0; y < 2; ++y)
                for (unsigned x = 0; x < 37; ++x) {
                    in.at(x, y, 0) = c.r;
                    in.at(x, y, 1) = c.g;
                    in.at(x, y, 2) = c.b;
                }
            for (bool scalar : {true, false}) {
                filters::SetScalarRows(scalar);
                const HostImage out = Saturate(in, LUMO_COLOR_SATURATION_HSV, p.get());
                for (unsigned y = 0; y < 2; ++y)
                    for (unsigned x = 0; x < 37; ++x)
                        ASSERT_EQ((std::vector<uint32_t>{out.at(x, y, 0), out.at(x, y, 1), out.at(x, y, 2)}),
                                  (std::vector<uint32_t>{c.r, c.b, 0}))
                            << Describe(c.format) << " hue " << hue << " scalar rows " << scalar << " at " << x;
            }
            filters::SetScalarRows(false);
        }
    }
}

TEST_F(ColorSaturationTest, StatusesAndTraceLines) {
    struct Case {
        const char* name;
        lumoSurfaceFormat_t format;
        bool createRecord;
        int fault;  // 1 upload at Create, 2 launch at Transform
        unsigned runWidth;
        lumoStatus_t createStatus, runStatus;
        const char* text;
    } const cases[] = {
        {"never loaded", LUMO_RGB8, false, 0, 16, LUMO_OK, LUMO_INVALID_VALUE, "\tlumoColorSaturation_t: NULL\n"},
        {"width", LUMO_RGB12_PLANAR, true, 0, 17, LUMO_OK, LUMO_INVALID_SIZE,
         "Input width does not match surface width\n"},
        {"upload", LUMO_RGB16_PLANAR, true, 1, 16, LUMO_EXECUTION_FAILURE, LUMO_OK, nullptr},
        {"launch 8", LUMO_RGB8, true, 2, 16, LUMO_OK, LUMO_INTERNAL_ERROR, "\tGPUColorSaturation8 failure: "},
        {"launch 12", LUMO_RGB12_PLANAR, true, 2, 16, LUMO_OK, LUMO_INTERNAL_ERROR, "\tGPUColorSaturation12 failure: "},
    };
    auto p = NearIdentity();
    for (const Case& c : cases) {
        DeviceSurface src(c.format, 16, 4);
        src.Upload(FilledImage(c.format, 16, 4, 40));
        TraceCapture capture;
        Filter filter;
        if (c.fault == 1) cudaCpuFailNextMemcpy();
        EXPECT_EQ(filter.Create(LUMO_COLOR_SATURATION_HSV, c.createRecord ? p.get() : nullptr, 16, 4, src.get()),
                  c.createStatus)
            << c.name;
        cudaCpuClearFaults();
        if (c.createStatus == LUMO_OK) {
            if (c.fault == 2) cudaCpuFailNextLaunch();
            EXPECT_EQ(filter.Run(nullptr, c.runWidth, 4), c.runStatus) << c.name;
            cudaCpuClearFaults();
            (void)cudaGetLastError();
        }
        const std::string text = capture.CloseAndRead();
        if (c.createRecord == false) {
            EXPECT_NE(text.find("Color Saturation filter is not initialized\n"), std::string::npos) << text;
        }
        if (c.text != nullptr) {
            EXPECT_NE(text.find(c.text), std::string::npos) << c.name << "\n" << text;
        }
    }
}

}  // namespace
