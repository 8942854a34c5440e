// HeaderInfo.h - header information of one compressed image without a handle
#pragma once

#include <cstddef>

#include "lumo/lumoDecoderJ2k.h"

namespace j2k {

// Fills info from the JP2 boxes and the main header; failures throw lumoException (17 for a
// format error, LUMO_UNKNOWN_ERROR's path for anything else).
void GetHeaderInfo(lumoJ2kImageInfo_t* info, const unsigned char* stream, size_t size);

// The surface format the decoder produces for `components` components of at most `bits` bits.
lumoSurfaceFormat_t SurfaceFormatFor(int components, int bits);

}  // namespace j2k
