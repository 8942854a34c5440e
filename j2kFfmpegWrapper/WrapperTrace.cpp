// WrapperTrace.cpp - the wrapper's trace object, the one the shared core code writes to, and
// the writer of the decoder options
#include "WrapperTrace.h"

#include "core/GlobalOptions.h"

J2kFfmpegWrapperTrace j2kFfmpegWrapperTrace;

BaseTrace* GetBaseTrace() { return &j2kFfmpegWrapperTrace; }

void J2kFfmpegWrapperTrace::Write(const lumoJ2kDecoderFfmpegWrapperOptions_t* r) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    std::ostream& o = *s;
    if (r == nullptr) {
        o << prefix << "lumoJ2kDecoderFfmpegWrapperOptions_t"
          << ": NULL\n";
        return;
    }
    auto flag = [](bool v) {
        return v ? "true" : "false";
    };
    o << prefix << "lumoJ2kDecoderFfmpegWrapperOptions_t"
      << ":\n";
    o << double_prefix << "Convert To 8Bits"
      << ": " << flag(r->convertTo8Bits) << '\n';
    o << double_prefix << "Convert To 420"
      << ": " << flag(r->convertTo420) << '\n';
    o << double_prefix << "Convert To RGB"
      << ": " << flag(r->convertToRGB) << '\n';
    o << double_prefix << "Export To Host"
      << ": " << flag(r->exportToHost) << '\n';
    o << double_prefix << "Thread Count"
      << ": " << r->threadCount << '\n';
    o << double_prefix << "Batch Size"
      << ": " << r->batchSize << '\n';
    o << double_prefix << "width"
      << ": " << r->width << '\n';
    o << double_prefix << "height"
      << ": " << r->height << '\n';
}
