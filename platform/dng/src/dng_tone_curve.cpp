// dng_tone_curve.cpp - tone curves of control points
#include "dng_tone_curve.h"

#include <cmath>

dng_tone_curve::dng_tone_curve() { SetNull(); }

bool dng_tone_curve::IsValid() const {
    if (fCoord.size() < 2 || fCoord.front().h != 0.0 || fCoord.back().h != 1.0) return false;
    for (size_t i = 0; i < fCoord.size(); ++i) {
        const dng_point_real64& p = fCoord[i];
        if (!(p.v >= 0.0 && p.v <= 1.0) || !(p.h >= 0.0 && p.h <= 1.0)) return false;
        if (i > 0 && !(p.h > fCoord[i - 1].h)) return false;
    }
    return true;
}

bool dng_tone_curve::IsNull() const {
    return fCoord.size() == 2 && fCoord[0] == dng_point_real64(0.0, 0.0) && fCoord[1] == dng_point_real64(1.0, 1.0);
}

void dng_tone_curve::SetNull() { fCoord.assign({dng_point_real64(0.0, 0.0), dng_point_real64(1.0, 1.0)}); }
