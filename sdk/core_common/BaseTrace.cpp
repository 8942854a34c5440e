// BaseTrace.cpp - trace lines into the calling thread's buffer, blocks into the trace file
#include "core/BaseTrace.h"

#include "core/EnumToString.h"
#include "core/GlobalOptions.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

const char* const BaseTrace::prefix = "\t";
const char* const BaseTrace::double_prefix = "\t\t";
const char* const BaseTrace::tripple_prefix = "\t\t\t";

TraceStream::~TraceStream() {
    if (slot_ != nullptr && trace_ != nullptr) trace_->AfterWrite(slot_);
}

BaseTrace::BaseTrace() : ownsTable_(true), tableKeeper_(std::make_shared<TraceThreadTable>()) {
    table_ = tableKeeper_.get();
}

BaseTrace::BaseTrace(TraceFile* file) : ownsTable_(true), tableKeeper_(std::make_shared<TraceThreadTable>()) {
    table_ = tableKeeper_.get();
    if (file != nullptr) {
        file_ = file;
        file_->Bind();
    }
}

BaseTrace::BaseTrace(const BaseTrace& other) { Init(const_cast<BaseTrace*>(&other)); }

BaseTrace::BaseTrace(BaseTrace* other) { Init(other); }

BaseTrace::~BaseTrace() {
    if (file_ != nullptr) file_->Unbind();
}

void BaseTrace::Init(BaseTrace* other) {
    if (other == nullptr || other == this) return;
    if (file_ == nullptr && other->file_ != nullptr) {
        file_ = other->file_;
        file_->Bind();
    }
    ownsTable_ = false;  // an own table is released here
    tableKeeper_ = other->tableKeeper_;
    table_ = other->table_;
    lutDump_ = other->lutDump_;
}

// ---- blocks ----

TraceLog* BaseTrace::FindSlot(bool create) {
    if (table_ == nullptr) return nullptr;
    const std::string& key = GetCurrentThreadId();
    const int id = create ? table_->GetOrPush(key) : table_->GetId(key);
    return id < 0 ? nullptr : table_->GetValue(id);
}

TraceStream BaseTrace::GetCurrentStream() {
    if (!IsActive()) return TraceStream(nullptr, nullptr);
    TraceLog* slot = FindSlot(true);
    if (slot == nullptr) return TraceStream(nullptr, nullptr);  // table full: the lines are dropped
    DropStaleText(slot);
    if (file_->GetFlush())
        ++slot->NestingCounter();
    else
        slot->NestingCounter() = 0;
    return TraceStream(this, slot);
}

void BaseTrace::AfterWrite(TraceLog* slot) {
    if (slot == nullptr || file_ == nullptr || !file_->GetFlush()) return;
    int& nesting = slot->NestingCounter();
    if (nesting == 1 && IsActive()) (void)HandOver(slot);
    if (nesting > 0) --nesting;
}

void BaseTrace::AfterWrite() {
    if (!IsActive()) return;
    AfterWrite(FindSlot(false));
}

// Text gathered while an earlier file was open belongs to that file: after a close and a new
// open it is dropped, never written into the new file.
bool BaseTrace::DropStaleText(TraceLog* slot) {
    const unsigned session = file_ != nullptr ? file_->GetSession() : 0u;
    if (slot->Session() == session) return false;
    slot->Clear();
    slot->NestingCounter() = 0;
    slot->Session() = session;
    return true;
}

lumoStatus_t BaseTrace::HandOver(TraceLog* slot) {
    if (DropStaleText(slot) || slot->Text().empty()) return LUMO_OK;
    lumoStatus_t status = LUMO_OK;
    try {
        slot->GetStream() << "thread id: " << slot->Key() << "\n\n";
        const std::string_view block = slot->Text();
        if (file_ != nullptr) file_->ThreadSafetyWrite(block.data(), block.size());
    } catch (const lumoException& e) {
        status = e.GetStatus();  // the file is closed: the trace is off from now on
    } catch (...) {
        status = LUMO_UNKNOWN_ERROR;
    }
    slot->Clear();
    return status;
}

lumoStatus_t BaseTrace::WriteToFile() {
    if (file_ == nullptr) return LUMO_OK;
    TraceLog* slot = FindSlot(false);
    if (slot == nullptr) return LUMO_OK;
    return HandOver(slot);
}

lumoStatus_t BaseTrace::FlushStream() {
    if (!IsActive() || file_->GetFlush()) return LUMO_OK;
    return WriteToFile();
}

// ---- line writers ----

void BaseTrace::WriteMessage(const char* text) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (s) *s << (text != nullptr ? text : "") << '\n';
}

void BaseTrace::WriteMessage(const char* name, const char* value) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (s) *s << (name != nullptr ? name : "") << ": " << (value != nullptr ? value : "") << '\n';
}

void BaseTrace::WriteText(const char* name, const char* text) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (s) *s << prefix << name << ": " << text << '\n';
}

namespace {
template <class T>
void WriteValue(BaseTrace& trace, const char* name, T value) {
    if (!trace.IsActive()) return;
    TraceStream s = trace.GetCurrentStream();
    if (s) *s << BaseTrace::prefix << name << ": " << value << '\n';
}
}  // namespace

void BaseTrace::Write(const char* name, const void* pointer) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (s) *s << prefix << name << ": 0x" << pointer << '\n';
}

void BaseTrace::Write(const char* name, float value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, double value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, unsigned int value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, int value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, unsigned long value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, long long value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, unsigned long long value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, long value) { WriteValue(*this, name, value); }
void BaseTrace::Write(const char* name, bool value) { WriteText(name, value ? "true" : "false"); }

void BaseTrace::WriteWithIndex(const char* text, int index) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (s) *s << prefix << text << " [" << index << "]\n";
}

void BaseTrace::Write(const char* name, cudaError_t error) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    if (error == cudaSuccess)
        *s << prefix << name << ": cudaSuccess\n\n";
    else
        *s << prefix << name << " failure: " << cudaGetErrorString(error) << "\n\n";
}

void BaseTrace::Write(const char* name, lumoStatus_t value) { WriteText(name, EnumToString(value)); }
void BaseTrace::Write(const char* name, lumoSurfaceFormat_t value) { WriteText(name, EnumToString(value)); }
void BaseTrace::Write(const char* name, lumoBayerPattern_t value) { WriteText(name, EnumToString(value)); }
void BaseTrace::Write(const char* name, lumoBinningMode_t value) { WriteText(name, EnumToString(value)); }
void BaseTrace::Write(const char* name, lumoComponentType_t value) { WriteText(name, EnumToString(value)); }
void BaseTrace::Write(const char* name, lumoConvertType_t value) { WriteText(name, EnumToString(value)); }

void BaseTrace::Write(const char* name, const lumoDeviceSurfaceBuffer_t* buffer) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    if (buffer == nullptr) {
        *s << prefix << name << ": NULL\n";
        return;
    }
    *s << prefix << name << ":\n";
    *s << double_prefix << "pointer: 0x" << static_cast<const void*>(buffer) << '\n';
    *s << double_prefix << "surface format: " << static_cast<int>(buffer->surfaceFmt) << '\n';
    *s << double_prefix << "pitch alignment: " << buffer->pitchAlignment << '\n';
    *s << double_prefix << "max size: width = " << buffer->maxWidth << ", height = " << buffer->maxHeight
       << ", pitch = " << buffer->maxPitch << '\n';
    *s << double_prefix << "current size: width = " << buffer->width << ", height = " << buffer->height
       << ", pitch = " << buffer->pitch << '\n';
}

void BaseTrace::WriteMemInfo(unsigned long size) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    if (size != 0) *s << prefix << "allocated component memory, KB: " << size / 1024 << '\n';
    unsigned long freeBytes = 0;
    const GlobalOptions* options = globalMethods.GetOptions();
    const GlobalOptions fallback;
    if ((options != nullptr ? options : &fallback)->GetNvmlMemoryInfo(&freeBytes, nullptr))
        *s << prefix << "available memory (CUDA), KB: " << freeBytes / 1024 << '\n';
    else
        *s << "Cannot get available memory (CUDA), KB\n";
}
