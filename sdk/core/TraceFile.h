// TraceFile.h - the one trace file (or numbered series of files) of the process: opens and
// names the files, writes whole blocks under a lock and switches numbered files when full
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

class TraceFile {
public:
    // Longest name of a numbered file, in characters.
    static constexpr size_t kMaxNameLength = 511;

    TraceFile() = default;
    ~TraceFile() = default;  // releases the name only: the last Unbind or Close closes the file
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Opens `path` with mode "w+" (numbered: the current file number goes in front of the last
    // "." of the file's own name, or at its end). A file already open is closed first.
    // Failure, or a numbered name over 511 characters: LUMO_IO_ERROR.
    void Open(const char* path);

    void SetMessagePerFile(int count);  // clamped to 10..100000
    void SetMaxFile(int count);  // clamped to 2..100
    void EnableMultipleFiles(int messagesPerFile);
    void EnableCyclicFiles(int messagesPerFile, int maxFiles);

    // The open file or null: the trace is active exactly while this is not null.
    FILE* GetFile() const { return file_.load(std::memory_order_acquire); }

    void Bind();
    void Unbind();  // the last user closes the file

    void SetFlush(bool flush);  // only while a file is open
    bool GetFlush() const { return flush_.load(std::memory_order_relaxed); }

    // Writes one block whole and flushes it; in numbered mode a full file is closed and the
    // next one opened first (a failed open closes the trace: LUMO_IO_ERROR, block lost).
    void ThreadSafetyWrite(const std::string& block) { ThreadSafetyWrite(block.data(), block.size()); }
    void ThreadSafetyWrite(const char* block, size_t size);

    void Close();

    // Number of the current opening: it changes at every Open, so lines a thread gathered for
    // an earlier file can be told apart and are never written into a later one.
    unsigned GetSession() const { return session_.load(std::memory_order_acquire); }

    // State, for the owner's checks.
    int GetMessagesPerFile() const { return messagesPerFile_; }
    int GetMaxFiles() const { return maxFiles_; }
    int GetFileIndex() const { return fileIndex_; }
    const char* GetCurrentName() const { return name_; }

private:
    void FormName();  // name_ from the pattern and fileIndex_; too long: LUMO_IO_ERROR
    void OpenCurrentName();  // fopen(name_, "w+"); failure: LUMO_IO_ERROR
    void CloseLocked();

    std::atomic<FILE*> file_{nullptr};
    std::atomic<unsigned> session_{0};
    int users_ = 0;
    std::mutex mutex_;
    bool hasPattern_ = false;
    std::string patternHead_;  // the path before the number
    std::string patternTail_;  // the path after the number
    char name_[kMaxNameLength + 1] = {};
    std::atomic<bool> flush_{false};
    int messagesPerFile_ = 10;
    int maxFiles_ = 1;
    bool cyclic_ = false;
    bool multiple_ = false;
    int fileIndex_ = 1;
    int blockCount_ = 0;
};
