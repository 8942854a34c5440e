// dng_exif.cpp - the EXIF record
#include "dng_exif.h"

dng_exif::~dng_exif() = default;

dng_exif* dng_exif::Clone() const { return new dng_exif(*this); }
