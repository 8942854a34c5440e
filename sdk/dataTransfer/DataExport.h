// DataExport.h - export of the current image of a surface owned by another component into
// caller memory (host or device), planar RGB merged back into interleaved pixels
#pragma once

#include "core/HandleSignature.h"
#include "dataTransfer/MemoryAdapter.h"
#include "lumo/lumoDataTransfer.h"

class DataExport : public MemoryAdapter {
public:
    explicit DataExport(bool hostMemory) { host = hostMemory; }
    // The source belongs to another component: it is dropped, never deleted.
    ~DataExport() override { firstSurface = nullptr; }

    // Binds the source and reports the caller-side format. Planar sources get an interleaved
    // staging surface; every other source allocates nothing (the R/B exchange of RGB8 is made
    // while writing the caller's rows). Sources of LUMO_BGRX8, the wire formats or unknown formats:
    // "Unsupported surface format", LUMO_UNSUPPORTED_SURFACE.
    void Create(lumoSurfaceFormat_t* reportedFormat, lumoDeviceSurfaceBuffer_t* src);
    // Copies the source's current image (width and height must equal it) to `dst` at `pitch`.
    // The host family waits until the data is in place. A source no longer in the format the
    // export was made for: "Unsupported surface format", LUMO_UNSUPPORTED_SURFACE, nothing copied.
    void Export(void* dst, unsigned width, unsigned pitch, unsigned height, const lumoExportParameters_t* parameters);
    // Another source of the maxima and the format the export was made for, compared with those
    // and not with the current source's (which may have changed in place since Create). On
    // failure (LUMO_INVALID_SIZE, LUMO_UNSUPPORTED_SURFACE) the source stays.
    void ChangeSrcBuffer(lumoDeviceSurfaceBuffer_t* src);
    void GetAllocatedGpuMemorySize(unsigned long* size) const;

private:
    lumoDeviceSurfaceBuffer_t* Source() const { return firstSurface; }
    lumoDeviceSurfaceBuffer_t* Staging() const { return secondSurface; }

    // The source's maxima at Create (the made format is the adapter's surfaceFmt).
    unsigned madeMaxWidth = 0;
    unsigned madeMaxHeight = 0;
};

struct lumoExportToHostStruct : public DataExport, public lumoSignature {
    lumoExportToHostStruct() : DataExport(true) {}
};
struct lumoExportToDeviceStruct : public DataExport, public lumoSignature {
    lumoExportToDeviceStruct() : DataExport(false) {}
};
