// ConsoleUtil.h - number and box-type texts for the readers' messages, hexadecimal dumps
#pragma once

#include <cstddef>
#include <string>

namespace j2k {

class BinaryReader;

struct ConsoleUtil {
    static const char* const boolean[2];  // "False", "True"
    // Upper-case hexadecimal, zero-padded to at least minDigits; a value <= 0 has no digits of
    // its own, so it gives exactly minDigits low nibbles.
    static std::string HexNumberToString(long long value, int minDigits);
    // The four bytes of a box type, most significant first, up to the first zero byte.
    static std::string IntToChars(unsigned int value);
    static void PrintHexNumber(long long value, int minDigits);
    static void PrintHexBlock(const unsigned char* data, size_t offset, size_t count);
    static void PrintHexBlock(const unsigned char* data, size_t count) { PrintHexBlock(data, 0, count); }
    static void PrintHexBlock(BinaryReader* reader, size_t offset, size_t count);
    static void PrintHexBlock(const int* values, int width, int height, int stride);
    static void PrintHexBlock(const int* values, int width, int height) { PrintHexBlock(values, width, height, width); }
};

}  // namespace j2k
