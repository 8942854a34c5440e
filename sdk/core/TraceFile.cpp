// TraceFile.cpp - opening, naming, switching and writing the trace file
#include "core/TraceFile.h"

#include <cstring>
#include <string>

#include "core/lumoException.h"

// Keeps one trace file open and, in multiple mode, moves to the next numbered file once the
// current one has taken messagesPerFile_ blocks. Open splits the path into head and tail, FormName
// puts fileIndex_ between them and OpenCurrentName creates the file; ThreadSafetyWrite repeats the
// last two steps at each switch. Opening, closing, user counting and writing hold mutex_. The mode
// setters take no lock, so call them before Open and before other threads write.
void TraceFile::SetMessagePerFile(int count) { messagesPerFile_ = count < 10 ? 10 : (count > 100000 ? 100000 : count); }

void TraceFile::SetMaxFile(int count) { maxFiles_ = count < 2 ? 2 : (count > 100 ? 100 : count); }

void TraceFile::EnableMultipleFiles(int messagesPerFile) {
    multiple_ = true;
    SetMessagePerFile(messagesPerFile);
}

void TraceFile::EnableCyclicFiles(int messagesPerFile, int maxFiles) {
    cyclic_ = true;
    multiple_ = true;
    SetMessagePerFile(messagesPerFile);
    SetMaxFile(maxFiles);
}

void TraceFile::FormName() {
    if (!hasPattern_) LUMO_THROW(LUMO_IO_ERROR);
    const std::string number = std::to_string(fileIndex_);
    const size_t length = patternHead_.size() + number.size() + patternTail_.size();
    // The length leaves out the terminating zero, so name_ needs one byte more than
    // kMaxNameLength.
    if (length > kMaxNameLength) LUMO_THROW(LUMO_IO_ERROR);
    char* out = name_;
    std::memcpy(out, patternHead_.data(), patternHead_.size());
    out += patternHead_.size();
    std::memcpy(out, number.data(), number.size());
    out += number.size();
    std::memcpy(out, patternTail_.data(), patternTail_.size());
    out += patternTail_.size();
    *out = '\0';
}

void TraceFile::OpenCurrentName() {
    FILE* file = std::fopen(name_, "w+");
    if (file == nullptr) LUMO_THROW(LUMO_IO_ERROR);
    file_.store(file, std::memory_order_release);
    blockCount_ = 0;
}

// The caller must hold mutex_, which cannot be locked again here. Exchanging the pointer for null
// makes a repeated close do nothing.
void TraceFile::CloseLocked() {
    FILE* file = file_.exchange(nullptr, std::memory_order_acq_rel);
    if (file != nullptr) {
        std::fflush(file);
        std::fclose(file);
    }
}

void TraceFile::Open(const char* path) {
    if (path == nullptr) LUMO_THROW(LUMO_IO_ERROR);
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    // Counted before the open is tried, so a failed open also advances the session and leaves no
    // file.
    session_.fetch_add(1, std::memory_order_acq_rel);
    if (!multiple_) {
        FILE* file = std::fopen(path, "w+");
        if (file == nullptr) LUMO_THROW(LUMO_IO_ERROR);
        file_.store(file, std::memory_order_release);
        return;
    }
    // The number goes in front of the last "." of the file's own name (the last path
    // component), or at the end of a name without one.
    const std::string full(path);
    const size_t slash = full.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = full.find_last_of('.');
    // A dot in a directory name does not count: "a.b/log" with number 3 becomes "a.b/log3", while
    // "a.b/log.txt" becomes "a.b/log3.txt".
    const size_t split = (dot == std::string::npos || dot < nameStart) ? full.size() : dot;
    patternHead_ = full.substr(0, split);
    patternTail_ = full.substr(split);
    hasPattern_ = true;
    FormName();
    OpenCurrentName();
}

void TraceFile::Bind() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++users_;
}

void TraceFile::Unbind() {
    std::lock_guard<std::mutex> lock(mutex_);
    --users_;
    if (users_ == 0) CloseLocked();
}

void TraceFile::SetFlush(bool flush) {
    if (GetFile() != nullptr) flush_.store(flush, std::memory_order_relaxed);
}

void TraceFile::ThreadSafetyWrite(const char* block, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    FILE* file = file_.load(std::memory_order_relaxed);
    if (file == nullptr) return;
    // Tested before writing, so with a limit of 10 the eleventh block opens the next file.
    if (multiple_ && blockCount_ >= messagesPerFile_) {
        CloseLocked();
        ++fileIndex_;
        blockCount_ = 0;
        // With maxFiles_ at 3, file 3 is followed by file 1, whose old content the "w+" open
        // discards.
        if (cyclic_ && fileIndex_ > maxFiles_) fileIndex_ = 1;
        FormName();
        OpenCurrentName();
        file = file_.load(std::memory_order_relaxed);
    }
    // An empty block writes nothing but still counts towards the limit.
    if (size != 0) std::fwrite(block, 1, size, file);
    ++blockCount_;
    std::fflush(file);
}

void TraceFile::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
}
