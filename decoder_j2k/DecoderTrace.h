// DecoderTrace.h - the decoder library's trace object, its record writers and the internal
// copy of the static parameters that every reader of the decoder sees
#pragma once

#include "core/BaseTrace.h"
#include "lumo/lumoDecoderJ2k.h"

// The engine's copy of the caller's static parameters, with the reader switches.
struct lumoDecoderJ2kStaticParametersInternal_t {
    uint64_t maxStreamSize = 0;
    uint64_t maxMemoryAvailable = 0;
    uint64_t reserveMemorySize = 0;
    uint32_t maxTileWidth = 0;
    uint32_t maxTileHeight = 0;
    uint32_t maxWindowWidth = 0;
    uint32_t maxWindowHeight = 0;
    bool enableMemoryReallocation = false;
    bool sequentialTiles = false;
    bool enableROI = false;
    int32_t verboseLevel = 0;
    lumoJ2kImageInfo_t* imageInfo = nullptr;
    bool verbose = false;
    bool dumpMainHeader = false;
    bool dumpTilePartHeaders = false;
    bool printMarkerPositions = false;
};

class J2KDecoderTrace : public BaseTrace {
public:
    using BaseTrace::BaseTrace;
    using BaseTrace::Write;
    void Write(const char* name, lumoJ2kCapability_t value);
    void Write(const lumoJ2kImageInfo_t* info);
    void Write(const lumoDecoderJ2kStaticParameters_t* record);
    void Write(const lumoDecoderJ2kDynamicParameters_t* record);
};

// Built when the library loads; writes nowhere until lumoDecoderJ2kLibraryInit binds it.
extern J2KDecoderTrace j2kDecoderTrace;

const char* J2kCapabilityText(int value);
const char* J2kWaveletText(int value);
const char* J2kMctText(int value);
const char* J2kProgressionText(int value);
