// YCbCr420Launchers.h - launchers of the RGB to YCbCr 4:2:0 kernels (formats 0 to 23)
#pragma once

#include "lumo/lumoBase.h"

// Packed RGB8 to the 8-bit formats 0-7 and 12-15. `first` is the plane behind Y (for NV12 the
// interleaved plane), `second` the one behind it; for YV12 the first receives Cr. Pitches in
// bytes. Another format: LUMO_INTERNAL_ERROR.
int GPURgbToYCbCr420(lumoSDIFormat_t format, const void* src, unsigned srcPitch, void* y, unsigned yPitch, void* first,
                     void* second, unsigned chromaPitch, unsigned width, unsigned height);
// Three 16-bit planes holding `sourceBits` bits to the 10-bit formats 8-11 and 16-23.
int GPURgbToYCbCr420_16(lumoSDIFormat_t format, unsigned sourceBits, const void* r, const void* g, const void* b,
                        unsigned srcPitch, void* y, unsigned yPitch, void* first, void* second, unsigned chromaPitch,
                        unsigned width, unsigned height);
