// ConsoleUtil.cpp - number and box-type texts, hexadecimal dumps to standard output
#include "Util/ConsoleUtil.h"

#include <cstdio>
#include <vector>

#include "IO/Streams.h"

namespace j2k {

// Turns numbers into text and writes hexadecimal dumps to standard output. Single numbers and
// integer grids are printed through the text conversion. The stream form reads its bytes into a
// buffer, hands them to the byte form and puts the stream back at its old position.
const char* const ConsoleUtil::boolean[2] = {"False", "True"};

// A positive value wider than minDigits keeps all its digits: 0x1A3 with 2 gives "1A3". With 8, -1
// gives "FFFFFFFF".
std::string ConsoleUtil::HexNumberToString(long long value, int minDigits) {
    static const char digits[] = "0123456789ABCDEF";
    int count = 0;
    for (long long v = value; v > 0; v >>= 4) ++count;
    if (count < minDigits) count = minDigits;
    std::string text(size_t(count > 0 ? count : 0), '0');
    unsigned long long bits = static_cast<unsigned long long>(value);
    for (int i = count - 1; i >= 0; --i) {
        text[size_t(i)] = digits[bits & 0xF];
        bits >>= 4;
    }
    return text;
}

// For example, 0x6A703200 gives "jp2", because the zero low byte ends the text.
std::string ConsoleUtil::IntToChars(unsigned int value) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((value >> shift) & 0xFF);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

void ConsoleUtil::PrintHexNumber(long long value, int minDigits) {
    std::fputs(HexNumberToString(value, minDigits).c_str(), stdout);
}

void ConsoleUtil::PrintHexBlock(const unsigned char* data, size_t offset, size_t count) {
    // The offset sets the starting column as well as the first byte read, so data must point at
    // the start of the buffer, not at the dumped range.
    size_t column = offset % 16;
    for (size_t i = 0; i < column; ++i) std::fputs("   ", stdout);
    for (size_t i = 0; i < count; ++i) {
        std::printf("%02X ", data[offset + i]);
        if (column == 7) std::fputs("| ", stdout);
        if (column == 15) std::fputs("\n", stdout);
        column = (column + 1) % 16;
    }
    std::fputs("\n", stdout);
}

void ConsoleUtil::PrintHexBlock(BinaryReader* reader, size_t offset, size_t count) {
    Stream* s = reader->BaseStream();
    const uint64_t keep = s->Position();
    const uint64_t length = s->Length();
    size_t n = count + 2;
    if (offset >= length)
        n = 0;
    else if (length - offset < n)
        n = size_t(length - offset);
    if (n > count + 2) n = count;
    std::vector<unsigned char> bytes(n + 1);
    s->Seek((long long)offset, Begin);
    if (n) s->Read(bytes.data(), 0, n);
    PrintHexBlock(bytes.data(), 0, n);
    s->Seek((long long)keep, Begin);
}

void ConsoleUtil::PrintHexBlock(const int* values, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The value widens with its sign, so a negative sample prints as its eight two's
            // complement digits.
            PrintHexNumber(values[y * stride + x], 8);
            std::fputs(" ", stdout);
        }
        std::fputs("\n", stdout);
    }
}

}  // namespace j2k
