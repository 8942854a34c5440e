// dng_xy_coord.cpp - chromaticity conversions and the linearised Bradford white mapping
#include "dng_xy_coord.h"

#include <cmath>

namespace {

real64 pin(real64 v, real64 lo, real64 hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

// Bradford cone-response matrix.
const dng_matrix_3by3& bradford() {
    static const dng_matrix_3by3 b(0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296);
    return b;
}

}  // namespace

dng_vector_3 XYtoXYZ(const dng_xy_coord& coord) {
    real64 x = pin(coord.x, 0.000001, 0.999999);
    real64 y = pin(coord.y, 0.000001, 0.999999);
    if (x + y > 0.999999) {
        const real64 s = 0.999999 / (x + y);
        x *= s;
        y *= s;
    }
    return dng_vector_3(x / y, 1.0, (1.0 - x - y) / y);
}

dng_xy_coord XYZtoXY(const dng_vector_3& coord) {
    const real64 sum = coord[0] + coord[1] + coord[2];
    if (!(sum > 0.0) || !std::isfinite(sum)) return PCStoXY();
    return dng_xy_coord(coord[0] / sum, coord[1] / sum);
}

dng_xy_coord PCStoXY() { return D50_xy_coord(); }

dng_vector_3 PCStoXYZ() { return XYtoXYZ(PCStoXY()); }

dng_matrix_3by3 MapWhiteMatrix(const dng_xy_coord& white1, const dng_xy_coord& white2) {
    const dng_matrix_3by3& b = bradford();
    const dng_vector w1 = b * XYtoXYZ(white1);
    const dng_vector w2 = b * XYtoXYZ(white2);
    dng_vector_3 scale;
    for (uint32 k = 0; k < 3; ++k) {
        const real64 s = std::fmax(w1[k], 0.0);
        const real64 d = std::fmax(w2[k], 0.0);
        scale[k] = s > 0.0 ? pin(d / s, 0.1, 10.0) : 10.0;
    }
    return dng_matrix_3by3(Invert(b) * Diagonal(scale) * b);
}
