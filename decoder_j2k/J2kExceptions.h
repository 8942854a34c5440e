// J2kExceptions.h - the decoder's format exceptions: JP2Exception for codestream and file
// format errors, Tier2Exception for packet-level reading. Each keeps its own copy of the text.
#pragma once

#include <string>

namespace j2k {

class JP2Exception {
public:
    explicit JP2Exception(const char* message) : message_(message ? message : "") {}
    explicit JP2Exception(const std::string& message) : message_(message) {}
    const char* Message() const { return message_.c_str(); }

private:
    std::string message_;
};

class Tier2Exception : public JP2Exception {
public:
    using JP2Exception::JP2Exception;
};

}  // namespace j2k
