// IccProfiles.h - the embedded ICC profiles of the Rec. 709, Rec. 2020 and ACES2065-1 spaces
#pragma once

#include <dng_types.h>

namespace icc {
extern const uint32 kRec709Size;
extern const uint8 kRec709[];
extern const uint32 kRec2020Size;
extern const uint8 kRec2020[];
extern const uint32 kAces2065Size;
extern const uint8 kAces2065[];
}  // namespace icc
