// BayerPlanes.h - the Bayer plane splitter and merger components and their launchers
#pragma once

#include <cstdint>

#include "core/Component.h"
#include "lumo/lumoBase.h"

// Largest maximum width and height of both components.
constexpr unsigned kBayerPlanesMaxSize = 65535;

// Rows of the plane stack of a mosaic `height` rows high, in 64 bits (no wrap for any height).
uint64_t BayerStackHeight(uint64_t height);

// The launchers: pitches in bytes, pointers to the first sample. Split writes the four planes of
// a width x height mosaic into the stack (plane 0 and 2: even columns); merge is its inverse for
// the `width` columns of every row (alignedWidth is the row length rounded to whole 32-bit words,
// which fixes the launch). Bytes per sample other than 1 and 2: LUMO_INTERNAL_ERROR (split) or
// nothing (merge). Each ends with LogCudaError("Bayer Splitter") or ("Bayer Merger").
void GPUBayerSplit(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* src, unsigned srcPitch,
                   unsigned width, unsigned height, unsigned ceilH, unsigned floorH);
void GPUBayerMerge(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* src, unsigned srcPitch,
                   unsigned width, unsigned alignedWidth, unsigned height, unsigned ceilH, unsigned floorH);

class BayerSplitter : public AttachableComponent {
public:
    BayerSplitter() = default;
    ~BayerSplitter() override;

    using BaseComponent::Create;
    // Limits and source checks, destination of ceil(maxWidth/2) x stack rows; the outputs are
    // written only on success.
    void Create(unsigned maxWidth, unsigned maxHeight, unsigned* planeWidth, unsigned* planeHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst);
    void Split(unsigned width, unsigned height, unsigned* dstWidth, unsigned* dstHeight);
    void BeforeAllocation() override;

private:
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
};

class BayerMerger : public AttachableComponent {
public:
    BayerMerger() = default;
    ~BayerMerger() override;

    using BaseComponent::Create;
    void Create(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst);
    void Merge(unsigned width, unsigned height);
    void BeforeAllocation() override;

private:
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
};
