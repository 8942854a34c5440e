// BufferGeometry.h - sizes and offsets several components share: the stack of four Bayer
// colour planes, the compacted flat-field coefficient grid, and the saturation clamps of
// floating-point samples
#pragma once

#include <cstdint>
#include <type_traits>

#include <cuda_kernel.h>

#include "lumo/lumoBase.h"

// The plane kind whose offset GetBayerPlaneOffset gives: planes of the source's even rows or
// of its odd rows.
typedef enum { LUMO_BAYER_PLANE_EVEN = 0, LUMO_BAYER_PLANE_ODD = 1 } lumoBayerPlane_t;

// A Bayer image of w x h pixels is split into four planes of ceil(w/2) pixels, one below the
// other: planes 0 and 1 of ceil(h/2) rows (the even rows), planes 2 and 3 of floor(h/2) rows
// (the odd rows). The first three planes are padded to multiples of 8 rows, the last is not,
// so the planes start at rows 0, R0, 2 R0 and 2 R0 + R1 with R0 = pad8(ceil(h/2)) and
// R1 = pad8(floor(h/2)).

// ceil(w / 2).
unsigned GetBayerPlaneWidth(unsigned width);
// ceil(h / 2) for the even-row planes (`even` set), floor(h / 2) for the odd-row planes.
unsigned GetBayerPlaneHeight(unsigned height, bool even);
// Rows of the whole stack: 2 R0 + R1 + floor(h / 2).
unsigned GetBayerPlaneHeight(unsigned height);
// Bytes of the padded even-row plane (R0 rows, plane 0) or odd-row plane (R1 rows, plane 1)
// at the pitch of a ceil(w / 2)-pixel row of the format; 0 for any other plane value.
unsigned GetBayerPlaneOffset(lumoSurfaceFormat_t format, unsigned width, unsigned height, lumoBayerPlane_t plane);

// The flat-field correction keeps one coefficient per corner of every 4 x 4 block: ceil(n/4) + 1
// grid entries along a side of n pixels.
unsigned GetCompactedFfcWidth(unsigned width);
unsigned GetCompactedFfcHeight(unsigned height);
// Entries of the whole grid.
unsigned GetFfcCoeffs(unsigned width, unsigned height);

// Saturation of a sample to `Bits` bits (8, 12 or 16). Floating-point samples are not
// saturated: the clamps leave them unchanged.
template <class T, unsigned Bits>
LUMO_DEVICE T clamp(T value) {
    static_assert(std::is_same<T, float>::value, "the floating-point clamps");
    static_assert(Bits == 8 || Bits == 12 || Bits == 16, "8, 12 or 16 bits");
    return value;
}
