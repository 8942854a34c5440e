// BaseTrace.h - the trace writer: formats lines into the calling thread's buffer and hands
// the buffer to the trace file as one block (at FlushStream, or after every write in flush
// mode). Every library has one, bound to the SDK's file and thread table.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>

#include <cuda_runtime.h>

#include "core/TraceFile.h"
#include "core/TraceLog.h"
#include "lumo/lumoBase.h"

class BaseTrace;

// One write of a record writer on the calling thread's buffer: empty (false) when the trace
// is inactive or the thread has no slot; ends the write (AfterWrite) when it goes out of scope,
// also when a step in between fails.
class TraceStream {
public:
    TraceStream(BaseTrace* trace, TraceLog* slot) : trace_(trace), slot_(slot) {}
    TraceStream(TraceStream&& other) noexcept : trace_(other.trace_), slot_(other.slot_) { other.slot_ = nullptr; }
    TraceStream(const TraceStream&) = delete;
    TraceStream& operator=(const TraceStream&) = delete;
    TraceStream& operator=(TraceStream&&) = delete;
    ~TraceStream();

    explicit operator bool() const { return slot_ != nullptr; }
    std::ostream& Stream() { return slot_->GetStream(); }
    std::ostream& operator*() { return slot_->GetStream(); }

private:
    BaseTrace* trace_;
    TraceLog* slot_;
};

class BaseTrace {
public:
    static const char* const prefix;  // "\t"
    static const char* const double_prefix;  // "\t\t"
    static const char* const tripple_prefix;  // "\t\t\t"

    // No file, an own table; inactive until Init.
    BaseTrace();
    // An own table and the given file, bound once.
    explicit BaseTrace(TraceFile* file);
    // Short-lived copies sharing the other's file (bound) and table.
    BaseTrace(const BaseTrace& other);
    explicit BaseTrace(BaseTrace* other);
    BaseTrace& operator=(const BaseTrace&) = delete;
    ~BaseTrace();

    // Adopts the other's file (when this one has none), drops an own table for the other's,
    // and copies the LUT-dump flag.
    void Init(BaseTrace* other);

    void SetLUTDump(bool dump) { lutDump_ = dump; }
    bool GetLUTDump() const { return lutDump_; }
    // True while the trace holds a file that is open.
    bool IsActive() const { return file_ != nullptr && file_->GetFile() != nullptr; }
    TraceFile* GetTraceFile() const { return file_; }
    TraceThreadTable* GetThreadTable() const { return table_; }

    // ---- line writers; each writes nothing while the trace is inactive ----
    void WriteMessage(const char* text);  // text
    void WriteMessage(const char* name, const char* value);  // name: value
    void Write(const char* name, const void* pointer);  // \tname: 0x<pointer>
    void Write(const char* name, float value);  // three significant digits
    void Write(const char* name, double value);
    void Write(const char* name, unsigned int value);
    void Write(const char* name, int value);
    void Write(const char* name, unsigned long value);
    void Write(const char* name, long long value);
    void Write(const char* name, unsigned long long value);
    void Write(const char* name, long value);
    void Write(const char* name, bool value);  // true / false
    void WriteWithIndex(const char* text, int index);  // \ttext [index]
    // "\tname failure: <error text>" or "\tname: cudaSuccess", then an empty line.
    void Write(const char* name, cudaError_t error);
    void Write(const char* name, lumoStatus_t value);
    void Write(const char* name, lumoSurfaceFormat_t value);
    void Write(const char* name, lumoBayerPattern_t value);
    void Write(const char* name, lumoBinningMode_t value);
    void Write(const char* name, lumoComponentType_t value);
    void Write(const char* name, lumoConvertType_t value);
    // A block: pointer, format number, pitch alignment, max size, current size; null: "NULL".
    void Write(const char* name, const lumoDeviceSurfaceBuffer_t* buffer);
    // "allocated component memory, KB" (size not 0) and the available device memory.
    void WriteMemInfo(unsigned long size);

    // ---- blocks ----
    // The calling thread's slot for one write (created on its first write).
    TraceStream GetCurrentStream();
    // Ends one write of the calling thread (flush mode: the outermost write hands the text over).
    void AfterWrite();
    // Hands the calling thread's text to the file as one block, ending with its "thread id: "
    // line and an empty line. A failed file switch turns the trace off and is returned, never
    // raised.
    lumoStatus_t WriteToFile();
    // Buffered mode: WriteToFile; flush mode: nothing.
    lumoStatus_t FlushStream();

protected:
    // Writes "\t<name>: <text>".
    void WriteText(const char* name, const char* text);

private:
    friend class TraceStream;
    void AfterWrite(TraceLog* slot);
    lumoStatus_t HandOver(TraceLog* slot);
    bool DropStaleText(TraceLog* slot);
    TraceLog* FindSlot(bool create);

    TraceFile* file_ = nullptr;
    TraceThreadTable* table_ = nullptr;
    bool ownsTable_ = false;
    // Keeps a shared table alive while any trace uses it, so a sibling's trace stays sound
    // when the trace that made the table is destroyed first at process exit.
    std::shared_ptr<TraceThreadTable> tableKeeper_;
    bool lutDump_ = false;
};
