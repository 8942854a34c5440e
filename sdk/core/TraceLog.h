// TraceLog.h - per-thread trace buffers: one slot per thread in a fixed table of 256
#pragma once

#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

// The calling thread's identifier as a standard stream writes it; the key of its slot and
// the identifier printed after each of its blocks.
const std::string& GetCurrentThreadId();

// A string buffer that shows what was written since the last reset and keeps its storage,
// so a thread's buffer stops allocating once it has grown to its usual block size.
class TraceBuffer : public std::stringbuf {
public:
    std::string_view View() const { return std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())); }
    void Reset() { setp(pbase(), epptr()); }
};

// One thread's lines not yet handed to the file. The stream's format state (the float
// precision of 3) persists between writes.
class TraceLog {
public:
    TraceLog() : stream_(&buffer_) { stream_.precision(3); }
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Stores the key and empties the stream.
    void SetKey(const std::string& key) {
        key_ = key;
        Clear();
    }
    const std::string& Key() const { return key_; }
    std::ostream& GetStream() { return stream_; }
    // The text gathered so far, valid until the next write or Clear.
    std::string_view Text() const { return buffer_.View(); }
    void Clear() {
        buffer_.Reset();
        stream_.clear();
    }
    int& NestingCounter() { return nesting_; }
    // The opening of the trace file the gathered text belongs to.
    unsigned& Session() { return session_; }

private:
    std::string key_;
    TraceBuffer buffer_;
    std::ostream stream_;
    int nesting_ = 0;
    unsigned session_ = 0;
};

// A fixed table of slots taken in order and never given back; lookups and creation run
// under the table's lock.
template <class T, unsigned N>
class VectorThreadSafety {
public:
    // Index of the slot with this key, -1 when there is none.
    int GetId(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return FindLocked(key);
    }
    // Gives the next free slot the key; -1 when all slots are taken.
    int Push(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (used_ >= static_cast<int>(N)) return -1;
        slots_[used_].SetKey(key);
        return used_++;
    }
    // The slot of the key, created when missing; -1 when the table is full.
    int GetOrPush(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int id = FindLocked(key);
        if (id >= 0) return id;
        if (used_ >= static_cast<int>(N)) return -1;
        slots_[used_].SetKey(key);
        return used_++;
    }
    T* GetValue(int index) { return &slots_[index]; }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return used_;
    }

private:
    int FindLocked(const std::string& key) const {
        for (int i = 0; i < used_; ++i)
            if (slots_[i].Key() == key) return i;
        return -1;
    }

    std::mutex mutex_;
    T slots_[N];
    int used_ = 0;
};

using TraceThreadTable = VectorThreadSafety<TraceLog, 256u>;
