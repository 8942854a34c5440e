// dng_temperature.cpp - temperature and tint from xy and back, over Robertson's isotemperature lines
#include "dng_temperature.h"

#include <cmath>

namespace {

// Robertson (1968) isotemperature lines as tabulated in Wyszecki & Stiles, "Color Science",
// 2nd ed.: reciprocal megakelvin, u and v of the Planckian locus in CIE 1960 UCS, slope t of
// the isotemperature line. The u of 325 mired reads 0.24792 as in Robertson's paper (the
// reprint's 0.24702 lies 0.0009 off the locus).
struct Isotherm {
    real64 mired, u, v, t;
};
const Isotherm kIsotherms[] = {
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},  {20, 0.18133, 0.26846, -0.26876},
    {30, 0.18208, 0.27119, -0.28539},  {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},  {80, 0.18740, 0.28668, -0.40955},
    {90, 0.18880, 0.28997, -0.44278},  {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901}, {200, 0.21142, 0.32312, -1.0182},
    {225, 0.21807, 0.32909, -1.2168},  {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24792, 0.34655, -2.4681},  {350, 0.25591, 0.34951, -2.9641},
    {375, 0.26400, 0.35200, -3.5814},  {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},  {500, 0.30505, 0.35907, -11.324},
    {525, 0.31320, 0.35968, -15.628},  {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
};
constexpr int kCount = sizeof(kIsotherms) / sizeof(kIsotherms[0]);
constexpr real64 kTintScale = -3000.0;
constexpr real64 kMinMired = 1.0;  // 1e6 K

// Unit direction of isotherm i, pointing towards +v.
void direction(int i, real64& du, real64& dv) {
    const real64 t = kIsotherms[i].t;
    const real64 len = std::sqrt(1.0 + t * t);
    du = -1.0 / len;
    dv = -t / len;
}

real64 pin(real64 v, real64 lo, real64 hi) {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

// Point of the locus and unit isotherm direction (towards +v) at fraction f between rows i - 1 and i.
void blended(int i, real64 f, real64& uL, real64& vL, real64& du, real64& dv) {
    const Isotherm& a = kIsotherms[i - 1];
    const Isotherm& b = kIsotherms[i];
    real64 du0, dv0, du1, dv1;
    direction(i - 1, du0, dv0);
    direction(i, du1, dv1);
    du = du0 + f * (du1 - du0);
    dv = dv0 + f * (dv1 - dv0);
    const real64 len = std::sqrt(du * du + dv * dv);
    du /= len;
    dv /= len;
    uL = a.u + f * (b.u - a.u);
    vL = a.v + f * (b.v - a.v);
}

// Signed distance of (u, v) from the isotherm at fraction f of segment i (Robertson's d).
real64 distance(int i, real64 f, real64 u, real64 v) {
    real64 uL, vL, du, dv;
    blended(i, f, uL, vL, du, dv);
    return (u - uL) * dv - (v - vL) * du;
}

}  // namespace

void dng_temperature::Set_xy_coord(const dng_xy_coord& xy) {
    // CIE 1960 uv of the white; an input without one counts as the PCS white.
    real64 x = xy.x, y = xy.y;
    real64 denom = -2.0 * x + 12.0 * y + 3.0;
    if (!std::isfinite(x) || !std::isfinite(y) || !(denom > 0.0)) {
        x = PCStoXY().x;
        y = PCStoXY().y;
        denom = -2.0 * x + 12.0 * y + 3.0;
    }
    const real64 u = 4.0 * x / denom;
    const real64 v = 6.0 * y / denom;

    // Robertson: the white lies between the two neighbouring isotherms whose signed distances
    // from it differ in sign. Within that segment the isotherms are blended linearly; the
    // temperature is that of the blended isotherm through the white, so Get_xy_coord is the
    // exact inverse. Whites beyond either end of the table take that end.
    int i = 0;
    real64 f = 0.0;
    real64 dPrev = distance(1, 0.0, u, v);
    for (int k = 1; k < kCount; ++k) {
        const real64 dCur = distance(k, 1.0, u, v);
        if (dPrev == 0.0) {
            i = k;
            f = 0.0;
            break;
        }
        if (dCur == 0.0 || (dPrev < 0.0) != (dCur < 0.0)) {
            i = k;
            real64 lo = 0.0, hi = 1.0;
            for (int it = 0; it < 60; ++it) {
                const real64 mid = 0.5 * (lo + hi);
                const real64 dm = distance(k, mid, u, v);
                if (dm == 0.0) {
                    lo = hi = mid;
                    break;
                }
                if ((dm < 0.0) == (dPrev < 0.0))
                    lo = mid;
                else
                    hi = mid;
            }
            f = 0.5 * (lo + hi);
            break;
        }
        dPrev = dCur;
    }
    if (i == 0) {
        // No crossing: beyond the hot end when the white is on the other side of the first
        // isotherm than the rest of the locus, else beyond the warm end.
        const real64 dFirst = distance(1, 0.0, u, v);
        const real64 dLocus = distance(1, 0.0, kIsotherms[1].u, kIsotherms[1].v);
        if ((dFirst < 0.0) != (dLocus < 0.0)) {
            i = 1;
            f = 0.0;
        } else {
            i = kCount - 1;
            f = 1.0;
        }
    }

    const Isotherm& a = kIsotherms[i - 1];
    const Isotherm& b = kIsotherms[i];
    const real64 mired = std::fmax(a.mired + f * (b.mired - a.mired), kMinMired);
    fTemperature = 1.0e6 / mired;

    real64 uL, vL, du, dv;
    blended(i, f, uL, vL, du, dv);
    fTint = ((u - uL) * du + (v - vL) * dv) * kTintScale;
}

dng_xy_coord dng_temperature::Get_xy_coord() const {
    real64 mired = fTemperature > 0.0 ? 1.0e6 / fTemperature : kIsotherms[kCount - 1].mired;
    mired = pin(mired, kIsotherms[0].mired, kIsotherms[kCount - 1].mired);
    int i = 1;
    while (i < kCount - 1 && mired > kIsotherms[i].mired) ++i;
    const real64 f = (mired - kIsotherms[i - 1].mired) / (kIsotherms[i].mired - kIsotherms[i - 1].mired);

    real64 uL, vL, du, dv;
    blended(i, f, uL, vL, du, dv);
    const real64 offset = std::isfinite(fTint) ? fTint / kTintScale : 0.0;
    real64 u = uL + offset * du;
    real64 v = vL + offset * dv;

    // CIE 1960 uv to xy; a tint so large that it leaves the plane keeps the locus point.
    real64 d = 2.0 * u - 8.0 * v + 4.0;
    if (!(d > 0.0)) {
        u = uL;
        v = vL;
        d = 2.0 * u - 8.0 * v + 4.0;
    }
    return dng_xy_coord(3.0 * u / d, 2.0 * v / d);
}
