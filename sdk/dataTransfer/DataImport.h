// DataImport.h - import of one image per call from caller memory (host or device) into a
// surface the component owns, with the caller's layout turned into the library's
#pragma once

#include "core/HandleSignature.h"
#include "dataTransfer/MemoryAdapter.h"

class DataImport : public MemoryAdapter {
public:
    explicit DataImport(bool hostMemory) { host = hostMemory; }

    // Builds the surfaces for the caller format at the maxima and makes the one allocation:
    // staging surface (host RGB12/RGB16, BGRX8 from either side) first, destination after it.
    // Formats the import does not serve: "Unsupported surface format", LUMO_UNSUPPORTED_SURFACE.
    // The destination is written to `dst` once everything succeeded.
    void Create(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst);
    // Imports a width x height image whose rows start `pitch` bytes apart at `src`; queued on
    // the calling thread's stream.
    void Copy(void* src, unsigned width, unsigned pitch, unsigned height);
    // Bytes of the device allocation.
    void GetAllocatedGpuMemorySize(unsigned long* size) const;

private:
    lumoDeviceSurfaceBuffer_t* Staging() const { return firstSurface; }
    lumoDeviceSurfaceBuffer_t* Destination() const { return secondSurface; }
};

// The handles of the two import families are the components themselves.
struct lumoImportFromHostStruct : public DataImport, public lumoSignature {
    lumoImportFromHostStruct() : DataImport(true) {}
};
struct lumoImportFromDeviceStruct : public DataImport, public lumoSignature {
    lumoImportFromDeviceStruct() : DataImport(false) {}
};
