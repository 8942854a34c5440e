// GeometryTest.cpp - the Bayer plane stack, the compacted flat-field grid and the float clamps
#include <gtest/gtest.h>

#include "dataTransfer/BufferGeometry.h"

namespace {

// Plane rows and start rows of the stack counted row by row: the even-row planes hold
// ceil(h/2) rows, the odd-row planes floor(h/2), and every plane but the last is padded to
// a multiple of 8 rows.
struct Stack {
    unsigned starts[4];
    unsigned rows;
};
Stack CountStack(unsigned h) {
    const unsigned planeRows[4] = {(h + 1) / 2, (h + 1) / 2, h / 2, h / 2};
    Stack s{{0, 0, 0, 0}, 0};
    unsigned row = 0;
    for (int p = 0; p < 4; ++p) {
        s.starts[p] = row;
        row += planeRows[p];
        if (p < 3)
            while (row % 8 != 0) ++row;
    }
    s.rows = row;
    return s;
}

TEST(BayerPlanes, SizesAndOffsets) {
    struct Case {
        lumoSurfaceFormat_t format;
        unsigned w, h;
        unsigned planeWidth, evenRows, oddRows, stackRows, offsetEven, offsetOdd;
    } const cases[] = {
        {LUMO_I16, 5, 5, 3, 3, 2, 26, 64, 64},
        {LUMO_I8, 4000, 3000, 2000, 1500, 1500, 6012, 1504 * 2000, 1504 * 2000},
        {LUMO_I12, 7, 16, 4, 8, 8, 32, 64, 64},
        {LUMO_I8, 1, 1, 1, 1, 0, 16, 32, 0},
        {LUMO_I16, 2448, 2049, 1224, 1025, 1024, 4112, 1032 * 2448, 1024 * 2448},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(GetBayerPlaneWidth(c.w), c.planeWidth);
        EXPECT_EQ(GetBayerPlaneHeight(c.h, true), c.evenRows);
        EXPECT_EQ(GetBayerPlaneHeight(c.h, false), c.oddRows);
        EXPECT_EQ(GetBayerPlaneHeight(c.h), c.stackRows);
        EXPECT_EQ(GetBayerPlaneOffset(c.format, c.w, c.h, LUMO_BAYER_PLANE_EVEN), c.offsetEven);
        EXPECT_EQ(GetBayerPlaneOffset(c.format, c.w, c.h, LUMO_BAYER_PLANE_ODD), c.offsetOdd);
        EXPECT_EQ(GetBayerPlaneOffset(c.format, c.w, c.h, static_cast<lumoBayerPlane_t>(2)), 0u);
    }
    // The stack's rows and plane starts agree with a row-by-row count for every height.
    for (unsigned h = 0; h < 80; ++h) {
        const Stack s = CountStack(h);
        EXPECT_EQ(GetBayerPlaneHeight(h), s.rows) << h;
        const unsigned pitch = 8;  // I16 of 4-pixel planes
        EXPECT_EQ(GetBayerPlaneOffset(LUMO_I16, 8, h, LUMO_BAYER_PLANE_EVEN), s.starts[1] * pitch) << h;
        EXPECT_EQ(GetBayerPlaneOffset(LUMO_I16, 8, h, LUMO_BAYER_PLANE_ODD), (s.starts[3] - s.starts[2]) * pitch) << h;
    }
}

TEST(FlatFieldGrid, CornersOfEveryFourByFourBlock) {
    const unsigned widths[][2] = {{1, 2}, {4, 2}, {5, 3}, {1920, 481}, {0, 1}, {1081, 272}};
    for (const auto& c : widths) {
        EXPECT_EQ(GetCompactedFfcWidth(c[0]), c[1]) << c[0];
        EXPECT_EQ(GetCompactedFfcHeight(c[0]), c[1]) << c[0];
    }
    EXPECT_EQ(GetFfcCoeffs(1920, 1080), 130351u);
}

TEST(FloatClamps, LeaveValuesUnchanged) {
    for (float v : {-3.5f, 0.0f, 255.5f, 4096.0f, 70000.0f}) {
        EXPECT_EQ((clamp<float, 8u>(v)), v);
        EXPECT_EQ((clamp<float, 12u>(v)), v);
        EXPECT_EQ((clamp<float, 16u>(v)), v);
    }
}

}  // namespace
