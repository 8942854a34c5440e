// NppFilterTrace.cpp - the filter library's trace object, its writers and its binding texts
#include "NppFilterTrace.h"

#include "core/GlobalOptions.h"

NppFilterTrace nppFilterTrace;

BaseTrace* GetBaseTrace() { return &nppFilterTrace; }

const char* EnumToString(lumoNPPImageFilterType_t value) {
    switch (static_cast<int>(value)) {
        case NPP_GAUSSIAN_SHARPEN:
            return "NPP_GAUSSIAN_SHARPEN";
        case NPP_UNSHARP_MASK_SOFT:
            return "NPP_UNSHARP_MASK_SOFT";
        case NPP_UNSHARP_MASK_HARD:
            return "NPP_UNSHARP_MASK_HARD";
        default:
            return "Other";
    }
}

void NppFilterTrace::Write(const char* name, lumoNPPImageFilterType_t type) { WriteText(name, EnumToString(type)); }

void NppFilterTrace::Write(const lumoNPPGaussianFilter_t* record) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    std::ostream& o = *s;
    if (record == nullptr) {
        o << prefix << "lumoNPPGaussianFilter_t"
          << ": NULL\n";
        return;
    }
    o << prefix << "lumoNPPGaussianFilter_t"
      << ":\n";
    o << double_prefix << "radius"
      << ": " << record->radius << '\n';
    o << double_prefix << "sigma"
      << ": " << record->sigma << '\n';
}

void NppFilterTrace::Write(const lumoNPPUnsharpMaskFilter_t* record) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    std::ostream& o = *s;
    if (record == nullptr) {
        o << prefix << "lumoNPPUnsharpMaskFilter_t"
          << ": NULL\n";
        return;
    }
    o << prefix << "lumoNPPUnsharpMaskFilter_t"
      << ":\n";
    o << double_prefix << "amount"
      << ": " << record->amount << '\n';
    o << double_prefix << "sigma"
      << ": " << record->sigma << '\n';
    o << double_prefix << "envelop"
      << ":\n";
    o << double_prefix << "median"
      << ": " << record->envelopMedian << '\n';
    o << double_prefix << "sigma"
      << ": " << record->envelopSigma << '\n';
    o << double_prefix << "rank"
      << ": " << record->envelopRank << '\n';
    o << double_prefix << "coof"
      << ": " << record->envelopCoef << '\n';
    o << double_prefix << "threshold"
      << ": " << record->threshold << '\n';
}
