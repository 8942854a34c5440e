// NppInterpolationTexts.cpp - texts of the NPP interpolation choices and their NPP mode numbers
#include "core/EnumToString.h"

namespace {
constexpr const char* kTexts[] = {"NPP_INTER_LINEAR",          "NPP_INTER_CUBIC",
                                  "NPP_INTER_CUBIC2P_BSPLINE", "NPP_INTER_CUBIC2P_CATMULLROM",
                                  "NPP_INTER_CUBIC2P_B05C03",  "NPP_INTER_SUPER",
                                  "NPP_INTER_LANCZOS"};
// Linear, cubic, the three two-parameter cubics, super-sampling, Lanczos.
constexpr int kModes[] = {2, 4, 5, 6, 7, 8, 16};
constexpr int kLanczos = 16;
constexpr int kCount = sizeof(kModes) / sizeof(kModes[0]);
}  // namespace

const char* EnumToString(lumoNPPImageInterpolation_t value) {
    const int v = static_cast<int>(value);
    return v >= 0 && v < kCount ? kTexts[v] : "Other";
}

int ConvertInterpolationType(lumoNPPImageInterpolation_t value) {
    const int v = static_cast<int>(value);
    return v >= 0 && v < kCount ? kModes[v] : kLanczos;
}
