// DebayerTypes.h - what every demosaicing algorithm shares: the image descriptors handed to an
// algorithm, the argument record of the single-kernel launchers, and the component interface
#pragma once

#include <cstdint>

#include "core/Component.h"
#include "lumo/lumoBase.h"

struct lumoDeviceSurfaceBuffer_t;

// One image handed to an algorithm. For an input: size, pitch and first byte. For an output
// also the planes: r = data, g and b for the planar formats (null for RGB8).
struct DebayerBuffer {
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;  // bytes between rows, one pitch for all planes
    void* data = nullptr;
    void* r = nullptr;
    void* g = nullptr;
    void* b = nullptr;
};

// Argument record of the single-kernel debayer launchers (passed by value). The debayers set
// in, out and src; the fused pipeline kernel sets in and its own tables and outputs.
struct GPUDebayerArgs {
    DebayerBuffer in;  // the apron image
    DebayerBuffer out;  // the destination
    const float* colorMatrix = nullptr;
    const int* whiteLevels = nullptr;
    const void* outputTable = nullptr;
    void* luma = nullptr;
    unsigned lumaPitch = 0;
    void* chroma = nullptr;
    unsigned chromaPitch = 0;
    // The source image itself (width, height, pitch, data), for an algorithm that reads it
    // through the border mirror rule instead of from a filled apron buffer.
    DebayerBuffer src;
};

// A demosaicing component: created once for maximum sizes on a source surface, then run frame
// after frame into its destination surface.
class IDebayer : public virtual IAttachable {
public:
    // Checks, builds the destination (written to *dst on success; owned by the component),
    // sizes and makes the single device allocation.
    virtual void Create(lumoSurfaceFormat_t srcFormat, lumoDebayerType_t type, unsigned maxWidth, unsigned maxHeight,
                        lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) = 0;
    // One demosaicing of the source's current image (width x height) into the destination.
    virtual void Transform(lumoBayerPattern_t pattern, unsigned width, unsigned height) = 0;
};
