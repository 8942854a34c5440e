// ppm.cpp - reading and writing binary PGM/PPM images (8- and 16-bit samples, one or three channels)
#include "ppm.h"

#include "allocators.h"

#include <QtGlobal>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr unsigned kMaxDimension = 65535;
// One more than this is also the saturation value in readSizes, so it must not be lower than
// kMaxDimension, or oversized dimensions would be clamped into range.
constexpr unsigned kMaxSampleValue = 65535;

enum class Magic { P5, P6, P15, P16, Other };

// Closes the file on every path.
struct FileCloser {
    // Null means nothing to close, which savePPM uses to take the handle back and close it itself.
    FILE* f;
    ~FileCloser() {
        if (f != nullptr) std::fclose(f);
    }
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigit(int c) { return c >= '0' && c <= '9'; }

struct Header {
    Magic magic = Magic::Other;
    unsigned width = 0;
    unsigned height = 0;
    unsigned maxval = 0;
};

// Finds the magic: blank lines and leading white space are skipped, then the first word must
// be a magic of its own ("P5", "P6", "P15", "P16"); anything else is another magic. False only
// when the file ends before any content.
bool readMagic(FILE* f, Magic& magic) {
    int c;
    do {
        c = std::getc(f);
    } while (c != EOF && isSpace(c));
    if (c == EOF) return false;

    // Zero-filled and written only up to index 6, so the word stays terminated. n keeps counting
    // past that, and a word of 8 or more characters is rejected by its length instead of being
    // compared in cut form.
    char word[8] = {};
    size_t n = 0;
    while (c != EOF && !isSpace(c) && c != '#') {
        if (n < sizeof(word) - 1) word[n] = static_cast<char>(c);
        ++n;
        c = std::getc(f);
    }
    // The character that ended the word goes back, so readSizes still sees a "#" directly after
    // the magic as the start of a comment.
    if (c != EOF) std::ungetc(c, f);

    magic = Magic::Other;
    if (n < sizeof(word)) {
        if (std::strcmp(word, "P5") == 0)
            magic = Magic::P5;
        else if (std::strcmp(word, "P6") == 0)
            magic = Magic::P6;
        else if (std::strcmp(word, "P15") == 0)
            magic = Magic::P15;
        else if (std::strcmp(word, "P16") == 0)
            magic = Magic::P16;
    }
    return true;
}

// Reads width, height and maxval after the magic: decimal numbers separated by white space,
// "#" comments up to the end of their line. Exactly one white-space character ends maxval and
// the samples begin right after it, whatever they are (a first sample of 0x0A, 0x20 or "#" is
// data, not header).
// A header that ends the file right after maxval is complete when `endAllowed` (the size alone
// is asked for). On failure `error` names the fault.
bool readSizes(FILE* f, Header& h, const char*& error, bool endAllowed = false) {
    unsigned values[3] = {0, 0, 0};
    int count = 0;
    // c is always one character ahead: each branch either consumes it or leaves it for the next
    // round.
    int c = std::getc(f);
    while (count < 3) {
        if (c == EOF) {
            error = "header is cut short before width, height and maxval";
            return false;
        }
        if (isSpace(c)) {
            c = std::getc(f);
            continue;
        }
        // The newline stays in c and is skipped as white space on the next round. A comment that
        // runs to the end of the file is reported as a short header.
        if (c == '#') {
            while (c != EOF && c != '\n') c = std::getc(f);
            continue;
        }
        if (!isDigit(c)) {
            error = "unexpected character in the header";
            return false;
        }
        uint64_t v = 0;
        while (isDigit(c)) {
            // Saturating after every digit keeps v small however long the number is: 70000 becomes
            // 65536 and fails the range checks below.
            v = v * 10 + static_cast<unsigned>(c - '0');
            if (v > kMaxSampleValue) v = kMaxSampleValue + 1;  // saturate; refused below
            c = std::getc(f);
        }
        values[count++] = static_cast<unsigned>(v);
    }
    // `c` ended maxval: it must be white space before the samples.
    if (c == EOF && !endAllowed) {
        error = "file ends after the header";
        return false;
    }
    // The loop has already consumed this one character, so the file position now stands on the
    // first sample. A "#" here is refused, not taken as a comment.
    if (c != EOF && !isSpace(c)) {
        error = "unexpected character after maxval";
        return false;
    }
    h.width = values[0];
    h.height = values[1];
    h.maxval = values[2];
    if (h.width < 1 || h.width > kMaxDimension) {
        error = "width must lie in 1..65535";
        return false;
    }
    if (h.height < 1 || h.height > kMaxDimension) {
        error = "height must lie in 1..65535";
        return false;
    }
    if (h.maxval < 1 || h.maxval > kMaxSampleValue) {
        error = "maxval must lie in 1..65535";
        return false;
    }
    return true;
}

// floor(log2(maxval + 1)), exact for every maxval.
unsigned bitsForMaxval(unsigned maxval) {
    // Counts up while the next power of two still fits: 255 gives 8, 1023 gives 10, and 100 gives
    // 6 because 64 <= 101 < 128.
    unsigned bits = 0;
    while (bits < 32 && (uint64_t(1) << (bits + 1)) <= uint64_t(maxval) + 1) ++bits;
    return bits;
}

unsigned channelsOf(Magic m) { return (m == Magic::P5 || m == Magic::P15) ? 1u : 3u; }

bool isLittleEndianHost() {
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Exchanges the two bytes of each 16-bit word in place; an odd last byte is left alone.
void swapWords(unsigned char* p, size_t bytes) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        unsigned char t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

}  // namespace

// The output parameters are assigned only after the last row has been read, so a false return
// leaves them as they were. A true return with channels 0 leaves *data unset, so callers must look
// at channels first.
bool loadPPM(const char* file, void** data, BaseAllocator* allocator, unsigned int& width, unsigned int& wPitch,
             unsigned int& height, unsigned int& bitsPerPixel, unsigned int& channels) {
    if (file == nullptr || data == nullptr || allocator == nullptr) {
        qWarning("loadPPM: missing file name, output pointer or allocator");
        return false;
    }
    FileCloser fc{std::fopen(file, "rb")};
    if (fc.f == nullptr) {
        qWarning("loadPPM: cannot open %s", file);
        return false;
    }

    Header h;
    if (!readMagic(fc.f, h.magic)) {
        qWarning("loadPPM: %s: no header (empty file)", file);
        return false;
    }
    if (h.magic == Magic::Other) {
        channels = 0;
        return true;
    }
    const char* error = nullptr;
    if (!readSizes(fc.f, h, error)) {
        qWarning("loadPPM: %s: %s", file, error);
        return false;
    }

    const unsigned ch = channelsOf(h.magic);
    const unsigned bits = bitsForMaxval(h.maxval);
    const unsigned bytesPerSample = (bits + 7) / 8;
    const uint64_t alignment = BaseAllocator::getAlignment();
    const uint64_t rowBytes = uint64_t(h.width) * ch * bytesPerSample;
    // Each channel's share of the row is rounded up, then multiplied. With an alignment of 256, a
    // 100-pixel 8-bit RGB row has 300 data bytes, a channel pitch of 256 and a pitch of 768.
    const uint64_t channelPitch = (uint64_t(h.width) * bytesPerSample + alignment - 1) / alignment * alignment;
    const uint64_t pitch = channelPitch * ch;
    const uint64_t total = pitch * h.height;

    // Every row must be there before any memory is taken.
    const long dataStart = std::ftell(fc.f);
    struct stat st;
    // Only a regular file has a meaningful size. For a pipe or a failed ftell the check is
    // skipped, and the row loop detects missing data.
    if (dataStart >= 0 && fstat(fileno(fc.f), &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t available = uint64_t(st.st_size) > uint64_t(dataStart) ? uint64_t(st.st_size) - dataStart : 0;
        if (available < rowBytes * h.height) {
            qWarning("loadPPM: %s: image data cut short (%llu of %llu bytes)", file,
                     static_cast<unsigned long long>(available), static_cast<unsigned long long>(rowBytes * h.height));
            return false;
        }
    }
    // Matters where size_t is 32 bits: the cast in the allocation would otherwise cut the size and
    // the rows would overrun the block.
    if (total > SIZE_MAX) {
        qWarning("loadPPM: %s: image too large", file);
        return false;
    }

    unsigned char* image = nullptr;
    try {
        // An allocator may fail by exception or by returning null; both end in the same message.
        image = static_cast<unsigned char*>(allocator->allocate(static_cast<size_t>(total)));
    } catch (const std::bad_alloc&) {
        image = nullptr;
    }
    if (image == nullptr) {
        qWarning("loadPPM: %s: cannot allocate %llu bytes", file, static_cast<unsigned long long>(total));
        return false;
    }

    // P5 and P6 hold big-endian words, P15 and P16 little-endian ones. On a little-endian host the
    // comparison is true for P5 and P6, on a big-endian host for P15 and P16, so exactly the
    // foreign order is swapped.
    const bool swap = bytesPerSample == 2 && ((h.magic == Magic::P5 || h.magic == Magic::P6) == isLittleEndianHost());
    for (unsigned y = 0; y < h.height; ++y) {
        unsigned char* row = image + uint64_t(y) * pitch;
        if (std::fread(row, 1, static_cast<size_t>(rowBytes), fc.f) != rowBytes) {
            qWarning("loadPPM: %s: row %u cannot be read", file, y);
            // *data has not been set yet, so the block must be released here or it is lost.
            allocator->deallocate(image);
            return false;
        }
        // The samples are packed at the start of the row; the padding is zeroed so it holds no
        // leftover memory.
        if (pitch > rowBytes) std::memset(row + rowBytes, 0, static_cast<size_t>(pitch - rowBytes));
        if (swap) swapWords(row, static_cast<size_t>(rowBytes));
    }

    *data = image;
    width = h.width;
    height = h.height;
    wPitch = static_cast<unsigned>(pitch);
    bitsPerPixel = bits;
    channels = ch;
    return true;
}

bool getFileParameters(const char* file, unsigned int& width, unsigned int& height) {
    if (file == nullptr) return false;
    FileCloser fc{std::fopen(file, "rb")};
    if (fc.f == nullptr) return false;
    Header h;
    if (!readMagic(fc.f, h.magic)) return false;
    if (h.magic != Magic::P5 && h.magic != Magic::P6) return false;
    const char* error = nullptr;
    // Unlike loadPPM, this accepts a file that stops right after maxval, since no sample is read.
    if (!readSizes(fc.f, h, error, true)) {
        qWarning("getFileParameters: %s: %s", file, error);
        return false;
    }
    width = h.width;
    height = h.height;
    return true;
}

bool savePPM(const char* file, const unsigned char* data, unsigned int width, unsigned int wPitch, unsigned int height,
             int bitsPerPixel, unsigned int channels) {
    assert(nullptr != data);
    assert(width > 0);
    assert(height > 0);
    // Repeats the assertions as a plain failure for builds with NDEBUG, where they vanish.
    if (file == nullptr || data == nullptr || width == 0 || height == 0) return false;
    if (channels != 1 && channels != 3) {
        qWarning("savePPM: %s: %u channels cannot be written (1 or 3)", file, channels);
        return false;
    }
    if (bitsPerPixel < 1 || bitsPerPixel > 16) {
        qWarning("savePPM: %s: %d bits per sample cannot be written (1..16)", file, bitsPerPixel);
        return false;
    }
    const unsigned bytesPerSample = (static_cast<unsigned>(bitsPerPixel) + 7) / 8;
    const uint64_t rowBytes = uint64_t(width) * channels * bytesPerSample;
    // Also protects the reads below, since every row copies rowBytes from data + y * wPitch.
    if (wPitch < rowBytes) {
        qWarning("savePPM: %s: row pitch %u is shorter than a row (%llu bytes)", file, wPitch,
                 static_cast<unsigned long long>(rowBytes));
        return false;
    }

    // Opened only after all argument checks, because "wb" truncates an existing file at once.
    FileCloser fc{std::fopen(file, "wb")};
    if (fc.f == nullptr) {
        qWarning("savePPM: cannot create %s", file);
        return false;
    }
    // The newline after maxval is the single separator before the samples. At 10 bits maxval is
    // 1023, at 16 bits 65535.
    std::fprintf(fc.f, "%s\n%u\n%u\n%u\n", channels == 1 ? "P5" : "P6", width, height, (1u << bitsPerPixel) - 1u);

    const bool swap = bytesPerSample == 2 && isLittleEndianHost();
    // The caller's image is const, so each row is swapped in a copy.
    std::vector<unsigned char> scratch;
    if (swap) scratch.resize(static_cast<size_t>(rowBytes));
    bool ok = std::ferror(fc.f) == 0;
    for (unsigned y = 0; ok && y < height; ++y) {
        const unsigned char* row = data + uint64_t(y) * wPitch;
        if (swap) {
            std::memcpy(scratch.data(), row, scratch.size());
            swapWords(scratch.data(), scratch.size());
            row = scratch.data();
        }
        ok = std::fwrite(row, 1, static_cast<size_t>(rowBytes), fc.f) == rowBytes;
    }
    if (std::fflush(fc.f) != 0) ok = false;
    // The handle is taken out of fc so that it is closed once, and here, where a failing fclose
    // can still turn the result to false.
    FILE* f = fc.f;
    fc.f = nullptr;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) qWarning("savePPM: %s: write failed", file);
    return ok;
}
