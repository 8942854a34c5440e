// ExternalBufferWrapper.h - shows a caller's device buffer as a surface without copying
#pragma once

#include <cstdint>

#include "core/HandleSignature.h"
#include "dataTransfer/MemoryAdapter.h"

// The wrapper owns its descriptor (second surface), never the caller's buffer, and allocates
// no device memory.
struct lumoExternalBufferWrapperStruct : public MemoryAdapter, public lumoSignature {
    lumoExternalBufferWrapperStruct() { host = false; }

    // Checks, in order: one-channel format or RGB8 (else LUMO_UNSUPPORTED_SURFACE); maxPitch a
    // multiple of 4; bufferSize at least maxPitch x maxHeight; maxima within 65535; maxPitch at
    // least the row length of maxWidth (each LUMO_INVALID_SIZE); the buffer in device or managed
    // memory (LUMO_INSUFFICIENT_DEVICE_MEMORY). Then the descriptor shows the buffer at the
    // maxima and is written to `dst`.
    void Create(lumoSurfaceFormat_t format, void* buffer, uint64_t bufferSize, unsigned maxWidth, unsigned maxPitch,
                unsigned maxHeight, lumoDeviceSurfaceBuffer_t** dst);
    // True when the buffer lies in device or managed memory.
    bool CheckMemory(void* buffer);
    // Another buffer of at least maxPitch x maxHeight bytes; the descriptor returns to the
    // maxima. On failure the old buffer stays.
    void ChangeSrcBuffer(void* buffer, uint64_t bufferSize);
    // Records the size and pitch of the image now in the buffer; no data moves.
    void Copy(unsigned width, unsigned pitch, unsigned height);

private:
    lumoDeviceSurfaceBuffer_t* Descriptor() const { return secondSurface; }
    // The whole span the descriptor may show must be device or managed memory.
    void RequireDeviceBuffer(void* buffer, uint64_t bytes);
};
