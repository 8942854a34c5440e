// TraceLog.h - per-thread trace buffers: one slot per thread in a fixed table of 256
#pragma once

#include <mutex>
#include <sstream>
#include <string>

// The calling thread's identifier as a standard stream writes it; the key of its slot and
// the identifier printed after each of its blocks.
const std::string& GetCurrentThreadId();

// One thread's lines not yet handed to the file.
class TraceLog {
public:
    TraceLog() { stream_.precision(3); }
    void SetKey(const std::string& key) {
        key_ = key;
        stream_.str(std::string());
        stream_.clear();
    }
    const std::string& Key() const { return key_; }
    std::ostringstream& GetStream() { return stream_; }
    int& NestingCounter() { return nesting_; }

private:
    std::string key_;
    std::ostringstream stream_;
    int nesting_ = 0;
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
