// dng_xy_coord.h - CIE 1931 xy chromaticities, XYZ conversions, the connection-space white and white mapping
#pragma once

#include "dng_matrix.h"

class dng_xy_coord {
public:
    real64 x = 0.0;
    real64 y = 0.0;

    dng_xy_coord() = default;
    dng_xy_coord(real64 xx, real64 yy) : x(xx), y(yy) {}
    void Clear() { x = y = 0.0; }
    bool IsValid() const { return x > 0.0 && y > 0.0; }
    bool NotValid() const { return !IsValid(); }
    bool operator==(const dng_xy_coord& c) const { return x == c.x && y == c.y; }
    bool operator!=(const dng_xy_coord& c) const { return !(*this == c); }
};

inline dng_xy_coord operator+(const dng_xy_coord& a, const dng_xy_coord& b) { return {a.x + b.x, a.y + b.y}; }
inline dng_xy_coord operator-(const dng_xy_coord& a, const dng_xy_coord& b) { return {a.x - b.x, a.y - b.y}; }
inline dng_xy_coord operator*(real64 s, const dng_xy_coord& c) { return {s * c.x, s * c.y}; }

// Standard illuminant whites (CIE 1931 2-degree observer).
inline dng_xy_coord StdA_xy_coord() { return {0.4476, 0.4074}; }
inline dng_xy_coord D50_xy_coord() { return {0.3457, 0.3585}; }
inline dng_xy_coord D55_xy_coord() { return {0.3324, 0.3474}; }
inline dng_xy_coord D65_xy_coord() { return {0.3127, 0.3290}; }
inline dng_xy_coord D75_xy_coord() { return {0.2990, 0.3149}; }

// XYZ with Y = 1 of a chromaticity. x and y are pinned to [1e-6, 0.999999] and their sum to
// at most 0.999999, so every input gives finite values.
dng_vector_3 XYtoXYZ(const dng_xy_coord& coord);
// Chromaticity of an XYZ vector; a sum that is not positive (or not finite) gives PCStoXY().
dng_xy_coord XYZtoXY(const dng_vector_3& coord);

// White of the profile connection space (D50) as xy and as XYZ with Y = 1.
dng_xy_coord PCStoXY();
dng_vector_3 PCStoXYZ();

// Chromatic adaptation from white1 to white2 (linearised Bradford): the cone responses are
// scaled by the ratio of the two whites' responses, each ratio pinned to [0.1, 10] (10 where
// the first white's response is not positive; negative responses count as 0).
dng_matrix_3by3 MapWhiteMatrix(const dng_xy_coord& white1, const dng_xy_coord& white2);
