// Streams.cpp - the decoder's byte streams and its big-endian reader
#include "IO/Streams.h"

#include <cassert>
#include <cstring>

namespace j2k {

namespace {
void CopyBytes(unsigned char* dst, const unsigned char* src, size_t n) {
    if (n <= 8) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        std::memcpy(dst, src, n);
    }
}
}  // namespace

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
    if (position_ >= length_) return 0;
    const uint64_t left = length_ - position_;
    const size_t n = count < left ? count : size_t(left);
    if (n < 1) return 0;
    CopyBytes(buffer + offset, data_ + position_, n);
    position_ += n;
    return n;
}

ManagedMemoryStream::ManagedMemoryStream(std::vector<unsigned char>& v, size_t offset, size_t length, bool copy) {
    if (copy) assert(offset + length <= v.size() && "offset + length <= buffer.size()");
    buffer_.assign(offset + length, 0);
    CopyBytes(buffer_.data(), v.data(), v.size() < offset + length ? v.size() : offset + length);
    origin_ = position_ = offset;
}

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

void ManagedMemoryStream::Seek(long long offset, SeekOrigin origin) {
    int64_t p;
    switch (origin) {
        case Begin:
            if (offset < 0) throw "ManagedMemoryStream: seek before begin";
            p = int64_t(origin_) + offset;
            break;
        case Current:
            p = int64_t(position_) + offset;
            break;
        case End:
            p = int64_t(buffer_.size()) + offset;
            break;
        default:
            throw "ManagedMemoryStream: invalid origin argument";
    }
    if (p < int64_t(origin_)) throw "ManagedMemoryStream: seek before begin";
    position_ = uint64_t(p);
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
    position_ += count;
}

BinaryReader::BinaryReader(Stream* stream) : stream_(stream) {
    if (stream == nullptr) throw "BinaryReader: null reference for stream";
}

size_t BinaryReader::Read(std::vector<unsigned char>& v, int offset, size_t count) {
    if (v.size() < size_t(offset) + count) v.resize(size_t(offset) + count, 0);
    if (count == 0) return 0;
    return stream_->Read(v.data(), offset, count);
}

uint64_t BinaryReader::ReadBE(int n) {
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
    std::memset(text, 0, size_t(n) + 1);
    if (n > 0) stream_->Read(reinterpret_cast<unsigned char*>(text), 0, size_t(n));
    text[n] = 0;
    return text;
}

void Reverse(const unsigned char* source, unsigned char* destination, int n) {
    for (int i = 0; i < n; ++i) destination[n - 1 - i] = source[i];
}

}  // namespace j2k
