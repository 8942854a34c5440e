// colour_reference.h - plain references from published colorimetry: the Planckian locus (Kim et al.
// cubic approximation), the CIE daylight locus, CIE 1960 uv, and CCT/Duv by nearest locus point
#pragma once

#include <cmath>
#include <utility>

namespace colour_ref {

struct XY {
    double x, y;
};
struct UV {
    double u, v;
};

// Kim, Kim, Lee, Jang, Kim & Kim (2002), cubic spline of the Planckian locus, 1667 - 25000 K.
inline XY planckianXY(double T) {
    double x;
    if (T <= 4000.0)
        x = -0.2661239e9 / (T * T * T) - 0.2343589e6 / (T * T) + 0.8776956e3 / T + 0.179910;
    else
        x = -3.0258469e9 / (T * T * T) + 2.1070379e6 / (T * T) + 0.2226347e3 / T + 0.240390;
    double y;
    if (T <= 2222.0)
        y = -1.1063814 * x * x * x - 1.34811020 * x * x + 2.18555832 * x - 0.20219683;
    else if (T <= 4000.0)
        y = -0.9549476 * x * x * x - 1.37418593 * x * x + 2.09137015 * x - 0.16748867;
    else
        y = 3.0817580 * x * x * x - 5.87338670 * x * x + 3.75112997 * x - 0.37001483;
    return {x, y};
}

// CIE 15 daylight locus, 4000 - 25000 K (T is the correlated colour temperature).
inline XY daylightXY(double T) {
    double x;
    if (T <= 7000.0)
        x = -4.6070e9 / (T * T * T) + 2.9678e6 / (T * T) + 0.09911e3 / T + 0.244063;
    else
        x = -2.0064e9 / (T * T * T) + 1.9018e6 / (T * T) + 0.24748e3 / T + 0.237040;
    return {x, -3.0 * x * x + 2.870 * x - 0.275};
}

// CIE 1960 UCS.
inline UV uvOf(XY c) {
    const double d = -2.0 * c.x + 12.0 * c.y + 3.0;
    return {4.0 * c.x / d, 6.0 * c.y / d};
}
inline XY xyOf(UV c) {
    const double d = 2.0 * c.u - 8.0 * c.v + 4.0;
    return {3.0 * c.u / d, 2.0 * c.v / d};
}

// CCT as the temperature of the nearest point of the Planckian locus in uv (golden-section
// search over reciprocal temperature), and the signed distance from it (Duv), positive when the
// point lies on the +v side of the locus.
inline std::pair<double, double> cctDuv(XY c) {
    const UV p = uvOf(c);
    auto dist2 = [&](double mired) {
        const UV l = uvOf(planckianXY(1e6 / mired));
        return (p.u - l.u) * (p.u - l.u) + (p.v - l.v) * (p.v - l.v);
    };
    double lo = 40.0, hi = 600.0;  // 25000 K .. 1667 K
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    for (int i = 0; i < 200; ++i) {
        if (dist2(a) < dist2(b)) {
            hi = b;
            b = a;
            a = hi - g * (hi - lo);
        } else {
            lo = a;
            a = b;
            b = lo + g * (hi - lo);
        }
    }
    const double mired = 0.5 * (lo + hi);
    const UV l = uvOf(planckianXY(1e6 / mired));
    const double d = std::sqrt(dist2(mired));
    return {1e6 / mired, p.v >= l.v ? d : -d};
}

}  // namespace colour_ref
