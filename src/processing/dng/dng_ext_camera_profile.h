// dng_ext_camera_profile.h - a camera profile copied from another, with its look table foldable into the hue/saturation tables
#pragma once

#include <dng_camera_profile.h>

class dng_ext_camera_profile : public dng_camera_profile {
public:
    // Copies the fields of `profile` that are set (a null profile gives a default one).
    explicit dng_ext_camera_profile(const dng_camera_profile* profile);

    // Folds the look table into the hue/saturation tables and drops it; a profile without a
    // valid look table is left alone with a message on standard error.
    void makeInvariate();
    // Rebuilds `table` at the larger divisions of itself and the look table, every entry the
    // table's own change followed by the look table's.
    void combineTables(dng_hue_sat_map& table);
};

// Applies the change that `table` makes at the relative position of grid point (hueIndex,
// satIndex, valIndex) of `grid` to hue (degrees, kept within [-180, 180]), saturation and value,
// by trilinear interpolation between the eight neighbouring entries of the table.
void getInterpolatedHSVDeltas(uint32 hueIndex, uint32 satIndex, uint32 valIndex, const dng_hue_sat_map& grid,
                              real32& hue, real32& sat, real32& val, const dng_hue_sat_map& table);
