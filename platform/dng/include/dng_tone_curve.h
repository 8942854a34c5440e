// dng_tone_curve.h - a tone curve of control points on [0, 1] x [0, 1]
#pragma once

#include "dng_types.h"

#include <vector>

struct dng_point_real64 {
    real64 v = 0.0;  // output (vertical)
    real64 h = 0.0;  // input (horizontal)
    dng_point_real64() = default;
    dng_point_real64(real64 vv, real64 hh) : v(vv), h(hh) {}
    bool operator==(const dng_point_real64& p) const { return v == p.v && h == p.h; }
};

class dng_tone_curve {
public:
    dng_tone_curve();  // the identity: (0, 0) and (1, 1)

    // At least two points, inputs rising strictly from 0 to 1, outputs within [0, 1].
    bool IsValid() const;
    // The identity curve.
    bool IsNull() const;
    void SetNull();
    // No points (not valid).
    void SetInvalid() { fCoord.clear(); }

    std::vector<dng_point_real64> fCoord;

    bool operator==(const dng_tone_curve& c) const { return fCoord == c.fCoord; }
    bool operator!=(const dng_tone_curve& c) const { return !(*this == c); }
};
