// dng_exif.h - the EXIF fields of a shot that the program keeps (lens data)
#pragma once

#include "dng_types.h"

class dng_exif {
public:
    dng_exif() = default;
    virtual ~dng_exif();
    // A new record with the same contents; the caller owns it.
    virtual dng_exif* Clone() const;

    dng_urational fFocalLength;  // millimetres
    uint32 fFocalLengthIn35mmFilm = 0;  // millimetres, 0 when unknown
    dng_urational fApproxFocusDistance;  // metres
    dng_urational fApertureValue;  // APEX
};
