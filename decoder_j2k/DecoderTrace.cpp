// DecoderTrace.cpp - the decoder's trace object, enumeration texts and record writers
#include "DecoderTrace.h"

#include "core/EnumToString.h"
#include "core/GlobalOptions.h"

// Turns the decoder's enumeration values and parameter records into readable text for the trace.
// The text functions take plain integers, so the exported ToString functions and the trace writers
// share one set of names. Each record writer first checks that tracing is active, then takes the
// current stream, and prints either a NULL line or a heading with indented fields. The static
// parameters writer finishes by passing its image information to the writer for that record.
J2KDecoderTrace j2kDecoderTrace;

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const char* J2kCapabilityText(int value) {
    static const char* const texts[] = {"Any",
                                        "Profile 0 restriction",
                                        "Profile 1 restriction",
                                        "2K Digital Cinema Profile",
                                        "4K Digital Cinema Profile",
                                        "Scalable 2K Digital Cinema Profile",
                                        "Scalable 4K Digital Cinema ProfileK"};
    // The bound must grow with the table: 6 is the last of seven entries, and 7 or -1 gives
    // "Other", where the other text functions fall back to "Unknown".
    return value >= 0 && value <= 6 ? texts[value] : "Other";
}

// A switch rather than a table, because -1 is a valid value here and could not index an array.
const char* J2kWaveletText(int value) {
    switch (value) {
        case 0:
            return "CDF 9/7 (Lossy/Irreversible)";
        case 1:
            return "CDF 5/3 (Lossless/Reversible)";
        case -1:
            return "Custom";
        default:
            return "Unknown";
    }
}

const char* J2kMctText(int value) {
    static const char* const texts[] = {"None", "Reversible", "Irreversible"};
    return value >= 0 && value <= 2 ? texts[value] : "Unknown";
}

const char* J2kProgressionText(int value) {
    static const char* const texts[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    // FillReport casts the image's progression number to the enumeration as it stands; this bound
    // keeps a number outside 0 to 4 from reading past the table.
    return value >= 0 && value <= 4 ? texts[value] : "Unknown";
}

// The enumeration converts to int on the way in, so a value that matches no enumerator still gets
// the fallback text.
LUMO_API const char* lumoJ2kCapabilityToString(lumoJ2kCapability_t value) { return J2kCapabilityText(value); }
LUMO_API const char* lumoJ2kWaveletToString(lumoJ2kWavelet_t value) { return J2kWaveletText(value); }
LUMO_API const char* lumoJ2kMCTToString(lumoJ2kMCT_t value) { return J2kMctText(value); }
LUMO_API const char* lumoJ2kProgressionToString(lumoJ2kProgression_t value) { return J2kProgressionText(value); }

// The using-declaration in the class keeps the base Write overloads visible; without it, the
// overloads declared there would hide them.
void J2KDecoderTrace::Write(const char* name, lumoJ2kCapability_t value) { WriteText(name, J2kCapabilityText(value)); }

void J2KDecoderTrace::Write(const lumoJ2kImageInfo_t* info) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    // The reference goes through s, so s has to stay in scope until the last field is written.
    std::ostream& o = *s;
    if (info == nullptr) {
        o << prefix << "lumoJ2kImageInfo_t"
          << ": NULL\n";
        return;
    }
    o << prefix << "lumoJ2kImageInfo_t"
      << ":\n";
    o << double_prefix << "Decoder Surface Fmt"
      << ": " << EnumToString(info->surfaceFmt) << '\n';
    o << double_prefix << "Capabilities"
      << ": " << J2kCapabilityText(info->capability) << '\n';
    o << double_prefix << "Width"
      << ": " << info->width << '\n';
    o << double_prefix << "Height"
      << ": " << info->height << '\n';
    o << double_prefix << "Tile Width"
      << ": " << info->tileWidth << '\n';
    o << double_prefix << "Tile Height"
      << ": " << info->tileHeight << '\n';
    o << double_prefix << "Codeblock Width"
      << ": " << info->codeblockWidth << '\n';
    o << double_prefix << "Codeblock Height"
      << ": " << info->codeblockHeight << '\n';
    o << double_prefix << "Resolution Levels"
      << ": " << info->resolutionLevels << '\n';
    o << double_prefix << "Stream Size"
      << ": " << info->streamSize << '\n';
    // Flags of this record print as 1 or 0, while the two parameter records print true or false.
    o << double_prefix << "Subsampling Used"
      << ": " << (info->subsamplingUsed ? 1 : 0) << '\n';
    o << double_prefix << "Component Count"
      << ": " << info->componentCount << '\n';
    // The null test comes before any indexing: a count of 3 with no component array prints the
    // count and no component lines.
    for (int c = 0; info->components != nullptr && c < info->componentCount; ++c) {
        o << prefix << double_prefix << "Component"
          << ": " << c << '\n';
        o << double_prefix << double_prefix << "Bit Depth"
          << ": " << info->components[c].bitDepth << '\n';
        o << double_prefix << double_prefix << "SubsamplingX"
          << ": " << info->components[c].subsamplingX << '\n';
        o << double_prefix << double_prefix << "SubsamplingY"
          << ": " << info->components[c].subsamplingY << '\n';
    }
    o << double_prefix << "Contains Rreq Box"
      << ": " << (info->containsRreqBox ? 1 : 0) << '\n';
    o << double_prefix << "Asoc Boxes Count"
      << ": " << info->asocBoxesCount << '\n';
    o << double_prefix << "UUID Boxes Count"
      << ": " << info->uuidBoxesCount << '\n';
    o << double_prefix << "Contains UUID Info Box"
      << ": " << (info->containsUuidInfoBox ? 1 : 0) << '\n';
}

void J2KDecoderTrace::Write(const lumoDecoderJ2kStaticParameters_t* r) {
    if (!IsActive()) return;
    {
        // The inner block ends the life of this stream before the image information is written,
        // since that writer takes a stream of its own.
        TraceStream s = GetCurrentStream();
        if (!s) return;
        std::ostream& o = *s;
        if (r == nullptr) {
            o << prefix << "lumoDecoderJ2kStaticParameters_t"
              << ": NULL\n";
            // Leaves the whole method, so the imageInfo access at the end never sees a null
            // record.
            return;
        }
        o << prefix << "lumoDecoderJ2kStaticParameters_t"
          << ":\n";
        o << double_prefix << "Max Stream Size"
          << ": " << r->maxStreamSize << '\n';
        o << double_prefix << "Max Memory Available"
          << ": " << r->maxMemoryAvailable << '\n';
        o << double_prefix << "Reserve Memory Size"
          << ": " << r->reserveMemorySize << '\n';
        o << double_prefix << "Max tile width"
          << ": " << r->maxTileWidth << '\n';
        o << double_prefix << "Max tile height"
          << ": " << r->maxTileHeight << '\n';
        // Unless both window maxima are non-zero, PlannedOutput sizes the surface from the largest
        // image instead.
        o << double_prefix << "Max window width"
          << ": " << r->maxWindowWidth << '\n';
        o << double_prefix << "Max window height"
          << ": " << r->maxWindowHeight << '\n';
        o << double_prefix << "Enable Memory Reallocation"
          << ": " << (r->enableMemoryReallocation ? "true" : "false") << '\n';
        o << double_prefix << "Sequential Tiles"
          << ": " << (r->sequentialTiles ? "true" : "false") << '\n';
        o << double_prefix << "Enable ROI"
          << ": " << (r->enableROI ? "true" : "false") << '\n';
        o << double_prefix << "Verbose level"
          << ": " << r->verboseLevel << '\n';
    }
    // A null imageInfo is fine here: the overload prints its own NULL line.
    Write(r->imageInfo);
}

void J2KDecoderTrace::Write(const lumoDecoderJ2kDynamicParameters_t* r) {
    if (!IsActive()) return;
    TraceStream s = GetCurrentStream();
    if (!s) return;
    std::ostream& o = *s;
    if (r == nullptr) {
        o << prefix << "lumoDecoderJ2kDynamicParameters_t"
          << ": NULL\n";
        return;
    }
    o << prefix << "lumoDecoderJ2kDynamicParameters_t"
      << ":\n";
    o << double_prefix << "Use actual surface format"
      << ": " << (r->useActualSurfaceFormat ? "true" : "false") << '\n';
    // ParseImage uses this format only when the flag above is set; otherwise it keeps the
    // surface's present format.
    o << double_prefix << "Surface format"
      << ": " << EnumToString(r->surfaceFmt) << '\n';
    o << double_prefix << "Resolution Levels"
      << ": " << r->resolutionLevels << '\n';
    // Zero means no limit. ParseImage turns the count into a fraction of 3 * depth - 2 passes: at
    // 8 bits that is 22, so 11 decodes with a fraction of 0.5.
    o << double_prefix << "DecodePasses"
      << ": " << r->decodePasses << '\n';
    o << double_prefix << "Max Stream Size In Batch"
      << ": " << r->maxStreamSizeInBatch << '\n';
    o << double_prefix << "Tier2 Threads"
      << ": " << r->tier2Threads << '\n';
    o << double_prefix << "Truncation mode"
      << ": " << (r->truncationMode ? "true" : "false") << '\n';
    // Shows the value in the record. When rate and length are both 0, ParseImage puts 1000 in its
    // own copy, which does not appear here.
    o << double_prefix << "Truncation rate"
      << ": " << r->truncationRate << '\n';
    o << double_prefix << "Truncation length"
      << ": " << r->truncationLength << '\n';
    // The window origin includes the image offset: ParseImage subtracts it, so 100 with an offset
    // of 20 starts at column 80 of the image.
    o << double_prefix << "Window X0"
      << ": " << r->windowX0 << '\n';
    o << double_prefix << "Window Y0"
      << ": " << r->windowY0 << '\n';
    // If either the width or the height is 0, ParseImage ignores the window and decodes the full
    // picture.
    o << double_prefix << "Window Width"
      << ": " << r->windowWidth << '\n';
    o << double_prefix << "Window Height"
      << ": " << r->windowHeight << '\n';
}
