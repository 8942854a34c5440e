// dng_temperature.h - correlated colour temperature and tint of a white point (Robertson's method)
#pragma once

#include "dng_xy_coord.h"

// A white as colour temperature (kelvin) and tint. The tint is -3000 times the distance of the
// white from the Planckian locus in CIE 1960 uv, measured along the isotemperature line and
// counted positive towards +v: a white above the locus (green side) has a negative tint, a
// white below it (magenta side) a positive one. Temperatures are defined from 1e6/600 K
// (about 1667 K) to 1e6 K; whites outside that range take the nearest end.
class dng_temperature {
public:
    dng_temperature() = default;
    dng_temperature(real64 temperature, real64 tint) : fTemperature(temperature), fTint(tint) {}
    explicit dng_temperature(const dng_xy_coord& xy) { Set_xy_coord(xy); }

    void SetTemperature(real64 temperature) { fTemperature = temperature; }
    real64 Temperature() const { return fTemperature; }
    void SetTint(real64 tint) { fTint = tint; }
    real64 Tint() const { return fTint; }

    void Set_xy_coord(const dng_xy_coord& xy);
    dng_xy_coord Get_xy_coord() const;

private:
    real64 fTemperature = 0.0;
    real64 fTint = 0.0;
};
