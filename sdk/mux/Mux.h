// Mux.h - the surface multiplexer's handle record: a copy of the input table and the output
// descriptor that shows one input
#pragma once

#include <memory>

#include "core/HandleSignature.h"
#include "core/lumoDeviceSurfaceBuffer.h"

struct lumoMuxHandleStruct {
    uint32_t signature = kLumoHandleSignature;
    lumoDeviceSurfaceBuffer_t** inputs = nullptr;  // owned table; the inputs belong to others
    unsigned count = 0;
    lumoDeviceSurfaceBuffer_t* output = nullptr;  // owned
    // The format of each input when the mux was made; the output shows no other.
    std::unique_ptr<lumoSurfaceFormat_t[]> madeFormats;

    lumoMuxHandleStruct() = default;
    lumoMuxHandleStruct(const lumoMuxHandleStruct&) = delete;
    lumoMuxHandleStruct& operator=(const lumoMuxHandleStruct&) = delete;
    ~lumoMuxHandleStruct() {
        delete output;
        delete[] inputs;
    }

    // Copies and checks the inputs, then shows input 0.
    void Create(lumoDeviceSurfaceBuffer_t** srcBuffers, unsigned numberOfInputs, lumoDeviceSurfaceBuffer_t** dst);
    // Shows input `index`; beyond the inputs: "Index of source buffer is out of range",
    // LUMO_INVALID_SIZE; an input no longer in the format it had at Create: "Unsupported
    // surface format", LUMO_UNSUPPORTED_SURFACE. On failure the output keeps what it showed.
    void Select(unsigned index);
    // The mux holds no device memory.
    void GetAllocatedGpuMemorySize(unsigned long* size) const { *size = 0; }
};
