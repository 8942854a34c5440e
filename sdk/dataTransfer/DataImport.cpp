// DataImport.cpp - surfaces, copy and conversion of the import families
#include "dataTransfer/DataImport.h"

#include "core/SdkTrace.h"
#include "core/lumoException.h"
#include "dataTransfer/CallerMemory.h"

namespace {

// Launchers report through an int: a negative result becomes LUMO_INTERNAL_ERROR, while zero and
// above pass.
void RequireLaunched(int result) {
    if (result < 0) LUMO_THROW(LUMO_INTERNAL_ERROR);
}

}  // namespace

void DataImport::Create(lumoSurfaceFormat_t format, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t** dst) {
    if (dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    MemoryAdapter::Create(format, maxWidth, maxHeight, host);
    // Both start as the caller's format and the cases change only the destination, so a staging
    // surface holds the caller's layout unchanged. For example, LUMO_RGB12 from host gives an
    // RGB12 staging surface and an LUMO_RGB12_PLANAR destination; from device only the destination
    // is made.
    lumoSurfaceFormat_t destinationFormat = format;
    lumoSurfaceFormat_t stagingFormat = format;
    bool staging = false;
    switch (format) {
        case LUMO_I8:
        case LUMO_I10:
        case LUMO_I12:
        case LUMO_I14:
        case LUMO_I16:
        case LUMO_RGB8:
            break;
        // No staging surface is needed: Copy places the rows in the destination and exchanges R
        // and B there in place.
        case LUMO_BGR8:
            destinationFormat = LUMO_RGB8;
            break;
        case LUMO_RGB12:
        case LUMO_RGB16:
            // The device family splits straight from the caller's memory.
            destinationFormat = format == LUMO_RGB12 ? LUMO_RGB12_PLANAR : LUMO_RGB16_PLANAR;
            staging = host;
            break;
        // Staged in both families, because Copy brings the four-component pixels over whole before
        // BGRXPacker writes them to the RGB8 destination.
        case LUMO_BGRX8:
            destinationFormat = LUMO_RGB8;
            staging = true;
            break;
        default:
            // The library's own formats (wire formats, planar RGB) and unknown values have no
            // caller layout to import from.
            trace.Write("Unsupported surface format", format);
            LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    if (staging) firstSurface = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, stagingFormat);
    secondSurface = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, destinationFormat);
    if (firstSurface != nullptr) RegisterSurface(firstSurface);
    RegisterSurface(secondSurface);
    Allocate(trace);
    *dst = secondSurface;
}

void DataImport::Copy(void* src, unsigned width, unsigned pitch, unsigned height) {
    lumoDeviceSurfaceBuffer_t* destination = Destination();
    if (destination == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    // The destination, and the staging surface when there is one, take the size of this image,
    // which may differ from one call to the next.
    destination->SetImageSize(width, height);
    if (Staging() != nullptr) Staging()->SetImageSize(width, height);
    const uint64_t rowBytes = RowBytes(width);
    const bool rgb16 = surfaceFmt == LUMO_RGB12 || surfaceFmt == LUMO_RGB16;

    if (rgb16 && !host) {
        // Split straight from the caller's memory, read as 32-bit words.
        callermem::RequireWordAligned(src, pitch);
        callermem::RequireDeviceRows(src, pitch, rowBytes, height);
        RequireLaunched(ColorChannelSplit(destination->GetChannelR(), destination->GetChannelG(),
                                          destination->GetChannelB(), destination->pitch, src, pitch, width, height));
        return;
    }

    // The caller's rows land in the staging surface if one exists, otherwise directly in the
    // destination. The conversions below read from this same target.
    lumoDeviceSurfaceBuffer_t* target = Staging() != nullptr ? Staging() : destination;
    unsigned char* targetData = static_cast<unsigned char*>(target->GetChannelR());
    Copy2DAsync(targetData, target->pitch, static_cast<const unsigned char*>(src), pitch, rowBytes, height,
                host ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToDevice);

    // The kernels are queued after the copy on the same stream, so they see the copied rows
    // without a wait here. The single-channel formats and LUMO_RGB8 are complete after the copy
    // and take the default branch.
    switch (surfaceFmt) {
        case LUMO_BGR8:
            // Source and destination are the same rows, which the launcher allows.
            RequireLaunched(ColorChannelReplace(targetData, target->pitch, targetData, target->pitch, width, height));
            break;
        case LUMO_RGB12:
        case LUMO_RGB16:
            // Only the host family gets here; the device family has already split and returned
            // above.
            RequireLaunched(ColorChannelSplit(destination->GetChannelR(), destination->GetChannelG(),
                                              destination->GetChannelB(), destination->pitch, targetData, target->pitch,
                                              width, height));
            break;
        case LUMO_BGRX8:
            RequireLaunched(
                BGRXPacker(targetData, target->pitch, destination->GetChannelR(), destination->pitch, width, height));
            break;
        default:
            break;
    }
}

void DataImport::GetAllocatedGpuMemorySize(unsigned long* size) const {
    if (size == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    *size = static_cast<unsigned long>(deviceSpace.GetRequestedSize());
}
