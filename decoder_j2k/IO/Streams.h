// Streams.h - the decoder's byte streams (a cursor over the caller's bytes without a copy, and
// owned byte buffers) and the big-endian reader every parser reads through. Stream failures
// are thrown as plain texts (const char*); a read at or past the end yields -1 or 0 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace j2k {

enum SeekOrigin : int32_t { Begin = 0, Current = 1, End = 2 };

class MemoryStream;

class Stream {
public:
    virtual uint64_t Position() = 0;
    virtual uint64_t Length() = 0;
    virtual int GetStreamType() = 0;
    virtual MemoryStream* GetMemoryStream() = 0;
    virtual void Seek(long long offset, SeekOrigin origin) = 0;
    virtual int ReadByte() = 0;
    virtual int ReadByteUnsafe() = 0;
    virtual size_t Read(unsigned char* buffer, int offset, size_t count) = 0;
    virtual size_t Read(unsigned char* buffer, long long offset, size_t count) = 0;

protected:
    ~Stream() = default;
};

class MemoryStream : public Stream {
public:
    virtual const unsigned char* data() = 0;
    virtual uint64_t Origin() = 0;

protected:
    ~MemoryStream() = default;
};

// A cursor over bytes it does not own; the caller's buffer must outlive it.
class UnmanagedMemoryStream final : public MemoryStream {
public:
    UnmanagedMemoryStream(const unsigned char* data, size_t length) : data_(data), length_(length) {}
    explicit UnmanagedMemoryStream(MemoryStream* source) : data_(source->data()), length_(source->Length()) {}

    uint64_t Position() override { return position_; }
    uint64_t Length() override { return length_; }
    int GetStreamType() override { return 2; }
    MemoryStream* GetMemoryStream() override { return this; }
    void Seek(long long offset, SeekOrigin origin) override;
    int ReadByte() override { return position_ < length_ ? data_[position_++] : -1; }
    int ReadByteUnsafe() override { return ReadByte(); }
    size_t Read(unsigned char* buffer, int offset, size_t count) override;
    size_t Read(unsigned char* buffer, long long offset, size_t count) override;
    const unsigned char* data() override { return data_; }
    uint64_t Origin() override { return 0; }

private:
    const unsigned char* data_;
    uint64_t length_;
    uint64_t position_ = 0;
};

// Bytes the decoder owns: stored marker segments and packed packet headers.
class ManagedMemoryStream final : public MemoryStream {
public:
    ManagedMemoryStream() { buffer_.reserve(16); }
    ManagedMemoryStream(const unsigned char* data, size_t n) : buffer_(data, data + n) {}
    ManagedMemoryStream(std::vector<unsigned char>& v, bool) : buffer_(v) {}
    ManagedMemoryStream(std::vector<unsigned char>& v, size_t offset, size_t length, bool copy);
    ManagedMemoryStream(ManagedMemoryStream* source, size_t offset, bool copy);
    ManagedMemoryStream(ManagedMemoryStream& source, size_t offset, bool copy)
        : ManagedMemoryStream(&source, offset, copy) {}

    uint64_t Position() override { return position_ - origin_; }
    uint64_t Length() override { return buffer_.size() - origin_; }
    int GetStreamType() override { return 1; }
    MemoryStream* GetMemoryStream() override { return this; }
    void Seek(long long offset, SeekOrigin origin) override;
    int ReadByte() override { return position_ < buffer_.size() ? buffer_[position_++] : -1; }
    int ReadByteUnsafe() override { return ReadByte(); }
    size_t Read(unsigned char* buffer, int offset, size_t count) override;
    size_t Read(unsigned char* buffer, long long offset, size_t count) override;
    const unsigned char* data() override { return buffer_.data(); }
    uint64_t Origin() override { return origin_; }

    void Write(const unsigned char* buffer, int offset, size_t count);
    void Write(const char* buffer, int offset, size_t count) {
        Write(reinterpret_cast<const unsigned char*>(buffer), offset, count);
    }
    void Write(std::vector<unsigned char>& v) { Write(v.data(), 0, v.size()); }
    // Moves `count` bytes from the source's cursor to this stream's cursor (both advance).
    void Write(ManagedMemoryStream* source, size_t count);

private:
    std::vector<unsigned char> buffer_;
    uint64_t origin_ = 0;
    uint64_t position_ = 0;
};

// Buffered reading of a file (4096-byte buffer; requests of a whole buffer or more while it is
// empty go straight to the caller's memory). Reads at the end of the file yield -1 or 0 bytes
// like the memory streams; an I/O error throws "FileStream: Read to buffer failed".
class FileStream final : public Stream {
public:
    explicit FileStream(const char* path);
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    uint64_t Position() override;
    uint64_t Length() override;
    int GetStreamType() override { return 0; }
    // The whole file in a memory stream owned by this stream (replaced by the next call); the
    // file position stays where it was.
    MemoryStream* GetMemoryStream() override;
    void Seek(long long offset, SeekOrigin origin) override;
    int ReadByte() override;
    int ReadByteUnsafe() override { return ReadByte(); }
    size_t Read(unsigned char* buffer, int offset, size_t count) override;
    size_t Read(unsigned char* buffer, long long offset, size_t count) override;

private:
    void RequireOpen() const;
    // Refills the empty buffer; false at the end of the file.
    bool Fill();

    const char* path_;
    std::FILE* file_ = nullptr;
    unsigned char* buffer_ = nullptr;
    uint64_t filePosition_ = 0;  // bytes taken from the file so far
    uint64_t readPosition_ = 0, readLength_ = 0;
    const uint64_t bufferSize_ = 4096;
    std::unique_ptr<class ManagedMemoryStream> whole_;
};

// A second cursor over a memory stream's storage, taken from the source's data, origin,
// position and length when it is built; the storage must outlive it and is only read. It has
// no stream type (-1) and no memory stream of its own (null).
class MemoryStreamParallel final : public Stream {
public:
    explicit MemoryStreamParallel(MemoryStream* source);

    uint64_t Position() override { return position_ - origin_; }
    uint64_t Length() override { return end_ - origin_; }
    int GetStreamType() override { return -1; }
    MemoryStream* GetMemoryStream() override { return nullptr; }
    void Seek(long long offset, SeekOrigin origin) override;
    int ReadByte() override { return position_ < end_ ? data_[position_++] : -1; }
    int ReadByteUnsafe() override { return ReadByte(); }
    size_t Read(unsigned char* buffer, int offset, size_t count) override;
    size_t Read(unsigned char* buffer, long long offset, size_t count) override;

private:
    const unsigned char* data_;
    uint64_t origin_, position_, end_;
};

// Big-endian integers from any stream. Multi-byte reads that meet the end of the stream take
// the missing bytes as 0.
class BinaryReader {
public:
    explicit BinaryReader(Stream* stream);
    Stream* BaseStream() const { return stream_; }
    size_t Read(unsigned char* b, int offset, size_t count) { return stream_->Read(b, offset, count); }
    size_t Read(unsigned char* b, long long offset, size_t count) { return stream_->Read(b, offset, count); }
    size_t Read(std::vector<unsigned char>& v, int offset, size_t count);
    int ReadByte() { return stream_->ReadByte(); }
    int ReadByteUnsafe() { return stream_->ReadByteUnsafe(); }
    int ReadSByte() { return stream_->ReadByte(); }
    uint16_t ReadUInt16BE() { return uint16_t(ReadBE(2)); }
    uint32_t ReadUInt24BE() { return uint32_t(ReadBE(3)) & 0xFFFFFFu; }
    uint32_t ReadUInt32BE() { return uint32_t(ReadBE(4)); }
    int32_t ReadInt32BE() { return int32_t(uint32_t(ReadBE(4))); }
    uint64_t ReadUInt64BE() { return ReadBE(8); }
    int64_t ReadInt64BE() { return int64_t(ReadBE(8)); }
    // n + 1 bytes from new[], NUL-terminated; the caller frees them with delete[].
    char* ReadChars(int n);

private:
    uint64_t ReadBE(int n);
    Stream* stream_;
};

// Byte i of the source to byte n - 1 - i of the destination.
void Reverse(const unsigned char* source, unsigned char* destination, int n);

}  // namespace j2k
