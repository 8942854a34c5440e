// dng_types.cpp - errors and rationals of the colour-science layer
#include "dng_types.h"

#include <cmath>
#include <limits>

dng_exception::dng_exception(dng_error_code code, const std::string& message) : fErrorCode(code), fMessage(message) {
    if (fMessage.empty()) fMessage = "dng error " + std::to_string(code);
}

void Throw_dng_error(dng_error_code code, const char* message) {
    throw dng_exception(code, message ? std::string(message) : std::string());
}

void ThrowProgramError(const char* message) { Throw_dng_error(dng_error_unknown, message); }

void ThrowBadFormat(const char* message) { Throw_dng_error(dng_error_bad_format, message); }

void ThrowMatrixMath(const char* message) { Throw_dng_error(dng_error_matrix_math, message); }

namespace {

// A denominator that keeps about six significant digits of |x| within 32 bits.
uint32 pickDenominator(real64 magnitude, real64 limit) {
    uint32 d = 1;
    while (d < 1000000u && magnitude * (d * 10.0) <= limit && magnitude * d < 100000.0) d *= 10;
    return d;
}

}  // namespace

void dng_urational::Set_real64(real64 x, uint32 denominator) {
    if (!std::isfinite(x) || x <= 0.0) {
        n = 0;
        d = 1;
        return;
    }
    const real64 limit = std::numeric_limits<uint32>::max();
    d = denominator ? denominator : pickDenominator(x, limit);
    const real64 v = std::floor(x * d + 0.5);
    n = v >= limit ? std::numeric_limits<uint32>::max() : static_cast<uint32>(v);
}

void dng_srational::Set_real64(real64 x, uint32 denominator) {
    if (!std::isfinite(x)) {
        n = 0;
        d = 1;
        return;
    }
    const real64 limit = std::numeric_limits<int32>::max();
    if (denominator > static_cast<uint32>(std::numeric_limits<int32>::max()))
        denominator = static_cast<uint32>(std::numeric_limits<int32>::max());
    d = denominator ? static_cast<int32>(denominator) : static_cast<int32>(pickDenominator(std::fabs(x), limit));
    const real64 v = std::floor(x * d + 0.5);
    if (v >= limit)
        n = std::numeric_limits<int32>::max();
    else if (v <= -limit)
        n = -std::numeric_limits<int32>::max();
    else
        n = static_cast<int32>(v);
}
