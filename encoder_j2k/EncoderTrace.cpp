// EncoderTrace.cpp - the encoder's trace object and record writers
#include "EncoderTrace.h"

#include "DeviceCalls.h"
#include "core/lumoException.h"

// Holds the library's global trace and turns parameter and output records into text blocks. Each
// record writer tests that the trace is active, writes the type name through BlockHeader, the
// fields through the BaseTrace writers and an empty line through BlockEnd. Failed uses the same
// global trace to log a device failure before it throws.
J2KTrace j2kTrace;

const char* J2kAlgorithmTypeText(int value) {
    // The range test guards the index: 2 gives "Irreversible", while 3 or -1 gives "Other" without
    // touching the table.
    static const char* const texts[] = {"Unknown", "Reversible", "Irreversible"};
    return value >= 0 && value <= 2 ? texts[value] : "Other";
}

namespace {
// The header line of a record block; false for a null record (its NULL line written).
bool BlockHeader(BaseTrace& trace, const char* type, const void* record) {
    TraceStream s = trace.GetCurrentStream();
    if (!s) return false;
    *s << BaseTrace::prefix << type << (record == nullptr ? ": NULL\n" : ":\n");
    // False makes the writers return before they read a field, so a null record is not
    // dereferenced and gets no closing empty line.
    return record != nullptr;
}

void BlockEnd(BaseTrace& trace) {
    TraceStream s = trace.GetCurrentStream();
    if (s) *s << '\n';
}
}  // namespace

void J2KTrace::Write(const lumoEncoderJ2kStaticParameters_t* p) {
    if (!IsActive() || !BlockHeader(*this, "lumoEncoderJ2kStaticParameters_t", p)) return;
    Write("\tLossless mode", p->lossless);
    Write("\tPCRD enabled", p->pcrdEnabled);
    Write("\tDWT levels", static_cast<int>(p->dwtLevels));
    Write("\tCode-block width", static_cast<int>(p->codeblockWidth));
    Write("\tCode-block height", static_cast<int>(p->codeblockHeight));
    Write("\tMax Quality", p->maxQuality);
    Write("\tCompression ratio", p->compressionRatio);
    Write("\tInfo", p->info);
    Write("\tTier 2 threads", static_cast<int>(p->tier2Threads));
    Write("\tnoMCT", p->noMCT);
    Write("\ttileWidth", static_cast<int>(p->tileWidth));
    Write("\ttileHeight", static_cast<int>(p->tileHeight));
    Write("\tyuvSubsampledFormat", p->yuvSubsampledFormat);
    Write("\tss1_x", static_cast<int>(p->ss1_x));
    Write("\tss1_y", static_cast<int>(p->ss1_y));
    Write("\tss2_x", static_cast<int>(p->ss2_x));
    Write("\tss2_y", static_cast<int>(p->ss2_y));
    Write("\tss3_x", static_cast<int>(p->ss3_x));
    Write("\tss3_y", static_cast<int>(p->ss3_y));
    Write("\toverwriteSurfaceBitDepth", static_cast<int>(p->overwriteSurfaceBitDepth));
    Write("\toutputBitDepth", static_cast<int>(p->outputBitDepth));
    BlockEnd(*this);
}

// The record's header parameters are left out of the block.
void J2KTrace::Write(const lumoEncoderJ2kDynamicParameters_t* p) {
    if (!IsActive() || !BlockHeader(*this, "lumoEncoderJ2kDynamicParameters_t", p)) return;
    Write("\tWrite header", p->writeHeader);
    Write("\tQuality coefficient", p->qualityCoefficient);
    Write("\tTarget stream size", static_cast<long long>(p->targetStreamSize));
    BlockEnd(*this);
}

// Stream size and Truncated hold results only once a picture has been written; traced earlier,
// they show what the caller left there.
void J2KTrace::Write(const lumoEncoderJ2kOutput_t* p) {
    if (!IsActive() || !BlockHeader(*this, "lumoEncoderJ2kOutput_t", p)) return;
    Write("\tByte stream", static_cast<const void*>(p->byteStream));
    Write("\tBuffer size", static_cast<unsigned long long>(p->bufferSize));
    Write("\tStream size", static_cast<unsigned long long>(p->streamSize));
    Write("\tTruncated", p->truncated);
    BlockEnd(*this);
}

void J2KTrace::Write(const char* name, lumoEncoderJ2kAlgorithmType_t value) {
    WriteText(name, J2kAlgorithmTypeText(value));
}

// Does not return normally: the message is flushed first, then the status is thrown for the
// exported call to return.
void j2kdevice::Failed(lumoStatus_t status) {
    j2kTrace.WriteMessage("Internal error");
    j2kTrace.FlushStream();
    LUMO_THROW(status);
}
