// Streams.cpp - the decoder's byte streams and its big-endian reader
#include "IO/Streams.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace j2k {

namespace {
// Moves bytes between borrowed memory, owned buffers or files and their callers, and builds
// big-endian values on top. Each stream's Read limits the request to the bytes that remain, copies
// them and advances the cursor by the number returned, so a short read shows only in that count.
// ManagedMemoryStream and MemoryStreamParallel keep cursors that include an origin and share one
// seek routine, while FileStream derives its position from the file offset and its buffer cursors.
// BinaryReader works on whichever stream it is given and fills missing bytes with zeros.
void CopyBytes(unsigned char* dst, const unsigned char* src, size_t n) {
    // The byte loop also covers n == 0, where an empty vector may supply a null pointer that
    // memcpy must not be given.
    if (n <= 8) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, n);
    }
}

// The position a seek of a stream over [streamOrigin, end) reaches; a position before the
// stream's origin is refused with the stream's own texts.
uint64_t SeekedPosition(uint64_t streamOrigin, uint64_t position, uint64_t end, long long offset, SeekOrigin origin,
                        const char* beforeBegin, const char* badOrigin) {
    // Every position here counts from the start of the storage, not from the origin. With an
    // origin of 10, Begin and an offset of 5 reach 15, which the stream reports as position 5.
    int64_t p;
    switch (origin) {
        case Begin:
            if (offset < 0) throw beforeBegin;
            p = int64_t(streamOrigin) + offset;
            break;
        case Current:
            p = int64_t(position) + offset;
            break;
        case End:
            p = int64_t(end) + offset;
            break;
        default:
            throw badOrigin;
    }
    // Current and End can land before the origin with a negative offset, so the check is made
    // again on the result. A target past the end is accepted; reads from there return nothing.
    if (p < int64_t(streamOrigin)) throw beforeBegin;
    return uint64_t(p);
}
}  // namespace

// Current and End add in signed arithmetic so that a negative offset moves back: End with -4 on
// 100 bytes gives position 96.
void UnmanagedMemoryStream::Seek(long long offset, SeekOrigin origin) {
    switch (origin) {
        case Begin:
            if (offset < 0) throw "UnmanagedMemoryStream: seek before begin";
            position_ = uint64_t(offset);
            break;
        case Current:
            position_ = uint64_t(int64_t(position_) + offset);
            break;
        case End:
            position_ = uint64_t(int64_t(length_) + offset);
            break;
        default:
            throw "UnmanagedMemoryStream: invalid origin argument";
    }
}

size_t UnmanagedMemoryStream::Read(unsigned char* buffer, int offset, size_t count) {
    return Read(buffer, static_cast<long long>(offset), count);
}

size_t UnmanagedMemoryStream::Read(unsigned char* buffer, long long offset, size_t count) {
    if (buffer == nullptr) throw "UnmanagedMemoryStream: null reference for buffer";
    if (offset < 0) throw "UnmanagedMemoryStream: negative offset";
    // This test must come before the subtraction: a seek may have left the cursor past the end,
    // and the unsigned difference would wrap to a huge count.
    if (position_ >= length_) return 0;
    const uint64_t left = length_ - position_;
    const size_t n = count < left ? count : size_t(left);
    if (n < 1) return 0;
    CopyBytes(buffer + offset, data_ + position_, n);
    position_ += n;
    return n;
}

// Copies the bytes whatever the flag says; the flag only enables the assertion on the range. The
// bytes before offset are kept too and hidden by the origin. With 10 source bytes, offset 4 and
// length 8, the buffer holds 12 bytes, the last two zero, and Length() is 8.
ManagedMemoryStream::ManagedMemoryStream(std::vector<unsigned char>& v, size_t offset, size_t length, bool copy) {
    if (copy) assert(offset + length <= v.size() && "offset + length <= buffer.size()");
    buffer_.assign(offset + length, 0);
    CopyBytes(buffer_.data(), v.data(), v.size() < offset + length ? v.size() : offset + length);
    origin_ = position_ = offset;
}

// Both branches duplicate bytes. From a 10-byte source with origin 0 and offset 4, copy keeps 6
// bytes and starts at origin 0; without copy all 10 are kept and the origin becomes 4. Length() is
// 6 either way.
ManagedMemoryStream::ManagedMemoryStream(ManagedMemoryStream* source, size_t offset, bool copy) {
    if (copy) {
        const uint64_t len = source->Length() >= offset ? source->Length() - offset : 0;
        buffer_.assign(source->data() + offset, source->data() + offset + len);
    } else {
        buffer_ = source->buffer_;
    }
    origin_ = position_ = offset;
    if (copy) origin_ = position_ = 0;
}

// The end passed on is the full buffer size, because the cursor is an index into buffer_ that
// already includes the origin.
void ManagedMemoryStream::Seek(long long offset, SeekOrigin origin) {
    position_ =
        SeekedPosition(origin_, position_, uint64_t(buffer_.size()), offset, origin,
                       "ManagedMemoryStream: seek before begin", "ManagedMemoryStream: invalid origin argument");
}

size_t ManagedMemoryStream::Read(unsigned char* buffer, int offset, size_t count) {
    return Read(buffer, static_cast<long long>(offset), count);
}

size_t ManagedMemoryStream::Read(unsigned char* buffer, long long offset, size_t count) {
    if (buffer == nullptr) throw "ManagedMemoryStream: null reference for buffer";
    if (offset < 0) throw "ManagedMemoryStream: negative offset";
    if (position_ >= buffer_.size()) return 0;
    const uint64_t left = buffer_.size() - position_;
    const size_t n = count < left ? count : size_t(left);
    if (n < 1) return 0;
    CopyBytes(buffer + offset, buffer_.data() + position_, n);
    position_ += n;
    return n;
}

void ManagedMemoryStream::Write(const unsigned char* buffer, int offset, size_t count) {
    if (buffer == nullptr) throw "ManagedMemoryStream: null reference for buffer argument";
    if (offset < 0) throw "ManagedMemoryStream: negative value for offset argument";
    // Overwrites from the cursor on and grows only by what is lacking: 10 bytes with the cursor at
    // 8 and 4 to write become 12. If a seek left the cursor past the end, the gap is filled with
    // zeros.
    if (buffer_.size() < position_ + count) buffer_.resize(position_ + count, 0);
    if (count) CopyBytes(buffer_.data() + position_, buffer + offset, count);
    position_ += count;
}

void ManagedMemoryStream::Write(ManagedMemoryStream* source, size_t count) {
    if (buffer_.size() < position_ + count) buffer_.resize(position_ + count, 0);
    // Bytes the source does not have stay zero.
    for (size_t i = 0; i < count; ++i) {
        const int b = source->ReadByte();
        buffer_[position_ + i] = b < 0 ? 0 : uint8_t(b);
    }
    // The cursor moves by the full count even if the source ran short. It stays fixed during the
    // loop because the index already adds i.
    position_ += count;
}

FileStream::FileStream(const char* path) : path_(path) {
    if (path == nullptr || *path == 0) throw "FileStream: Invalid path";
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) throw "FileStream: Cannot open the specified file";
}

FileStream::~FileStream() {
    if (file_ != nullptr) std::fclose(file_);
    delete[] buffer_;
}

void FileStream::RequireOpen() const {
    if (file_ == nullptr) throw "FileStream: File hasn't been opened";
}

uint64_t FileStream::Position() {
    RequireOpen();
    // filePosition_ stands at the end of the buffered block, so the unread part is taken off: 4096
    // bytes fetched and 100 consumed give 4096 + 100 - 4096 = 100.
    return filePosition_ + readPosition_ - readLength_;
}

uint64_t FileStream::Length() {
    RequireOpen();
    if (std::fseek(file_, 0, SEEK_END) != 0) throw "FileStream: Read to buffer failed";
    const long end = std::ftell(file_);
    // The file goes back to filePosition_, not to Position(), so the buffered bytes still end
    // where the next fread starts.
    if (end < 0 || std::fseek(file_, long(filePosition_), SEEK_SET) != 0) throw "FileStream: Read to buffer failed";
    return uint64_t(end);
}

bool FileStream::Fill() {
    assert(bufferSize_ > 0 && "_bufferSize > 0");
    // Unread bytes would be overwritten, so a refill is allowed only once the buffer is used up.
    assert(readPosition_ == readLength_ && "_readPos == _readLen");
    if (buffer_ == nullptr) buffer_ = new unsigned char[bufferSize_]();
    const size_t n = std::fread(buffer_, 1, size_t(bufferSize_), file_);
    // Nothing has been changed when no bytes arrive, so Position() stays correct at the end of the
    // file.
    if (n == 0) {
        if (std::ferror(file_)) throw "FileStream: Read to buffer failed";
        return false;
    }
    filePosition_ += n;
    readPosition_ = 0;
    readLength_ = n;
    return true;
}

int FileStream::ReadByte() {
    RequireOpen();
    if (readPosition_ == readLength_ && !Fill()) return -1;
    return buffer_[readPosition_++];
}

size_t FileStream::Read(unsigned char* buffer, int offset, size_t count) {
    return Read(buffer, static_cast<long long>(offset), count);
}

size_t FileStream::Read(unsigned char* buffer, long long offset, size_t count) {
    RequireOpen();
    if (buffer == nullptr) throw "FileStream: null reference for buffer";
    if (offset < 0) throw "FileStream: negative offset";
    size_t done = 0;
    while (done < count) {
        if (readPosition_ == readLength_) {
            // Buffered bytes are used up first, then a large remainder skips the buffer. With 96
            // bytes buffered, a request for 10000 copies 96 and reads the other 9904 directly.
            if (count - done >= bufferSize_) {
                const size_t n = std::fread(buffer + offset + done, 1, count - done, file_);
                if (n == 0 && std::ferror(file_)) throw "FileStream: Read to buffer failed";
                filePosition_ += n;
                // Emptying the buffer makes filePosition_ the logical position, as its old
                // contents no longer precede the file offset.
                readPosition_ = readLength_ = 0;
                done += n;
                break;
            }
            if (!Fill()) break;
        }
        const size_t n = size_t(std::min<uint64_t>(readLength_ - readPosition_, count - done));
        CopyBytes(buffer + offset + done, buffer_ + readPosition_, n);
        readPosition_ += n;
        done += n;
    }
    return done;
}

void FileStream::Seek(long long offset, SeekOrigin origin) {
    RequireOpen();
    assert(readPosition_ <= readLength_ && "_readLen >= 0 && _readPos <= _readLen");
    int64_t target;
    switch (origin) {
        case Begin:
            target = offset;
            break;
        case Current:
            target = int64_t(Position()) + offset;
            break;
        case End:
            target = int64_t(Length()) + offset;
            break;
        default:
            throw "FileStream: invalid origin argument";
    }
    if (target < 0) throw "FileStream: seek before begin";
    // The buffer covers the file from first to filePosition_. With filePosition_ 8192 and 4096
    // bytes buffered, a seek to 5000 only sets readPosition_ to 904. The upper bound is included:
    // it means an empty buffer, refilled by the next read.
    const uint64_t first = filePosition_ - readLength_;
    if (uint64_t(target) >= first && uint64_t(target) <= filePosition_) {
        // Inside the buffered bytes: only the read position moves.
        readPosition_ = uint64_t(target) - first;
    } else {
        if (std::fseek(file_, long(target), SEEK_SET) != 0) throw "FileStream: Read to buffer failed";
        filePosition_ = uint64_t(target);
        readPosition_ = readLength_ = 0;
    }
    assert(uint64_t(target) == Position() && "pos == Position()");
}

MemoryStream* FileStream::GetMemoryStream() {
    RequireOpen();
    // Reading the whole file moves the cursor, so it is saved here and restored below. The
    // returned stream starts at its own position 0.
    const uint64_t keep = Position();
    const uint64_t length = Length();
    std::vector<unsigned char> bytes(size_t(length), 0);
    Seek(0, Begin);
    const size_t n = length ? Read(bytes.data(), 0, size_t(length)) : 0;
    bytes.resize(n);
    Seek((long long)keep, Begin);
    whole_.reset(new ManagedMemoryStream(bytes, true));
    return whole_.get();
}

// Turns the source's relative position and length into indexes into its storage: origin 4,
// position 2 and length 8 give a cursor of 6 and an end of 12. The pointer is taken once, so a
// ManagedMemoryStream source must not grow meanwhile, as its vector may move the bytes.
MemoryStreamParallel::MemoryStreamParallel(MemoryStream* source) : data_(source->data()), origin_(source->Origin()) {
    position_ = origin_ + source->Position();
    end_ = origin_ + source->Length();
}

void MemoryStreamParallel::Seek(long long offset, SeekOrigin origin) {
    position_ =
        SeekedPosition(origin_, position_, uint64_t(end_), offset, origin, "MemoryStreamParallel: seek before begin",
                       "MemoryStreamParallel: invalid origin argument");
}

size_t MemoryStreamParallel::Read(unsigned char* buffer, int offset, size_t count) {
    return Read(buffer, static_cast<long long>(offset), count);
}

size_t MemoryStreamParallel::Read(unsigned char* buffer, long long offset, size_t count) {
    if (buffer == nullptr) throw "MemoryStreamParallel: null reference for buffer";
    if (offset < 0) throw "MemoryStreamParallel: negative offset";
    if (position_ >= end_) return 0;
    const uint64_t left = end_ - position_;
    const size_t n = count < left ? count : size_t(left);
    if (n < 1) return 0;
    CopyBytes(buffer + offset, data_ + position_, n);
    position_ += n;
    return n;
}

BinaryReader::BinaryReader(Stream* stream) : stream_(stream) {
    if (stream == nullptr) throw "BinaryReader: null reference for stream";
}

size_t BinaryReader::Read(std::vector<unsigned char>& v, int offset, size_t count) {
    // The vector grows when needed but never shrinks, so its size doesn't tell how much was read;
    // only the return value does.
    if (v.size() < size_t(offset) + count) v.resize(size_t(offset) + count, 0);
    if (count == 0) return 0;
    return stream_->Read(v.data(), offset, count);
}

uint64_t BinaryReader::ReadBE(int n) {
    // n must not exceed 8. The zeros stand in for bytes past the end: a two-byte read that finds
    // only 0x12 gives 0x1200.
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    stream_->Read(b, 0, size_t(n));
    if (n == 8) {
        unsigned char r[8];
        Reverse(b, r, 8);
        uint64_t v;
        std::memcpy(&v, r, 8);  // little-endian host: the reversed bytes are the value
        return v;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
}

char* BinaryReader::ReadChars(int n) {
    if (n < 0) n = 0;
    char* text = new char[size_t(n) + 1];
    // Clearing the whole block keeps the text terminated right after the last byte read when the
    // stream ends early.
    std::memset(text, 0, size_t(n) + 1);
    if (n > 0) stream_->Read(reinterpret_cast<unsigned char*>(text), 0, size_t(n));
    text[n] = 0;
    return text;
}

// The two ranges must not overlap, since the first write already lands on the last byte of the
// destination.
void Reverse(const unsigned char* source, unsigned char* destination, int n) {
    for (int i = 0; i < n; ++i) destination[n - 1 - i] = source[i];
}

}  // namespace j2k
