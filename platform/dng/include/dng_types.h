// dng_types.h - basic types of the colour-science layer: integer and real names, rationals, errors
#pragma once

#include <cstdint>
#include <exception>
#include <string>

typedef std::uint8_t uint8;
typedef std::uint16_t uint16;
typedef std::uint32_t uint32;
typedef std::int32_t int32;
typedef float real32;
typedef double real64;

// Most colour channels a matrix or a profile handles.
constexpr uint32 kMaxColorPlanes = 4;

typedef int32 dng_error_code;
enum : dng_error_code {
    dng_error_none = 0,
    dng_error_unknown = 100000,
    dng_error_bad_format = 100006,
    dng_error_matrix_math = 100007,
};

// The one exception type of the colour-science layer: an error code and a text.
class dng_exception : public std::exception {
public:
    explicit dng_exception(dng_error_code code, const std::string& message = std::string());
    dng_error_code ErrorCode() const { return fErrorCode; }
    const char* what() const noexcept override { return fMessage.c_str(); }

private:
    dng_error_code fErrorCode;
    std::string fMessage;
};

[[noreturn]] void Throw_dng_error(dng_error_code code, const char* message = nullptr);
// dng_error_unknown with the text (a fault of the calling program).
[[noreturn]] void ThrowProgramError(const char* message = nullptr);
[[noreturn]] void ThrowBadFormat(const char* message = nullptr);
[[noreturn]] void ThrowMatrixMath(const char* message = nullptr);

// Unsigned rational n / d; a zero denominator means "not set" and reads as 0.
class dng_urational {
public:
    uint32 n = 0;
    uint32 d = 0;

    dng_urational() = default;
    dng_urational(uint32 nn, uint32 dd) : n(nn), d(dd) {}
    void Clear() { n = d = 0; }
    bool IsValid() const { return d != 0; }
    bool NotValid() const { return !IsValid(); }
    real64 As_real64() const { return d ? static_cast<real64>(n) / d : 0.0; }
    // x with the given denominator (0 picks one that keeps about six significant digits);
    // negative and non-finite values store 0/1, values too large for 32 bits store the largest.
    void Set_real64(real64 x, uint32 denominator = 0);
    bool operator==(const dng_urational& r) const { return n == r.n && d == r.d; }
    bool operator!=(const dng_urational& r) const { return !(*this == r); }
};

// Signed rational n / d; a zero denominator means "not set" and reads as 0.
class dng_srational {
public:
    int32 n = 0;
    int32 d = 0;

    dng_srational() = default;
    dng_srational(int32 nn, int32 dd) : n(nn), d(dd) {}
    void Clear() { n = d = 0; }
    bool IsValid() const { return d != 0; }
    bool NotValid() const { return !IsValid(); }
    real64 As_real64() const { return d ? static_cast<real64>(n) / d : 0.0; }
    // x with the given denominator (0 picks one); non-finite values store 0/1, values out of
    // the 32-bit range store the nearest end.
    void Set_real64(real64 x, uint32 denominator = 0);
    bool operator==(const dng_srational& r) const { return n == r.n && d == r.d; }
    bool operator!=(const dng_srational& r) const { return !(*this == r); }
};
