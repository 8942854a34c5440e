// Dispatcher.h - the wavelet denoiser component: destination surface and float work area in one
// allocation, colour, gray and stacked Bayer-plane denoise
#pragma once

#include "core/Component.h"
#include "core/MemSpace.h"
#include "lumo/lumoDenoise.h"

// Largest effective level count: the parameter record holds factors for 11 levels.
constexpr int kDenoiseMaxLevels = 11;

// The effective level count of a width x height image: dwtLevels clamped to 0 .. 11, then
// lowered while 2^levels is at least twice the larger side.
int EffectiveDenoiseLevels(int dwtLevels, unsigned width, unsigned height);

// Floats of the work area for a source of maxWidth x maxHeight: N/4 + 3N for one channel,
// N/4 + 5N otherwise (N = maxWidth * maxHeight).
uint64_t DenoiseWorkAreaFloats(unsigned maxWidth, unsigned maxHeight, unsigned channels);

class Dispatcher : public AttachableComponent {
public:
    Dispatcher() = default;
    ~Dispatcher() override;

    using BaseComponent::Create;
    // Source formats: I8, I10, I12, I14, I16, RGB8 and the planar 12- and 16-bit RGB (others:
    // LUMO_UNSUPPORTED_SURFACE); maxima equal to the source's (else LUMO_INVALID_VALUE). The
    // destination (source's format and maxima) is handed out only on success.
    void Create(lumoSurfaceFormat_t surfaceFormat, void* staticParameters, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* srcBuffer, lumoDeviceSurfaceBuffer_t** dstBuffer);
    void BeforeAllocation() override;

    // Denoises the source's current image (width x height must be its current size).
    void Transform(void* parameters, unsigned width, unsigned height);
    // Denoises the four stacked Bayer planes of a width x height raw frame (I8, I12, I16).
    void TransformBayerPlanes(void* parameters, unsigned width, unsigned height);

    // The plane-set step: srcG, srcB (and dstG, dstB) null unless planar; byte addresses.
    void Transform(const lumoDenoiseParameters_t* parameters, unsigned char* srcR, unsigned char* srcG,
                   unsigned char* srcB, unsigned char* dstR, unsigned char* dstG, unsigned char* dstB, unsigned width,
                   unsigned height);

    const lumoDeviceSurfaceBuffer_t* GetDestination() const { return dstBuffer; }
    float* GetPlane(int index) const { return planes[index]; }

private:
    // Reports a launch of the stages that failed (14) and waits for the stream (13).
    void CheckStages();

    lumoDenoiseStaticParameters_t staticParameters{};
    float* planes[6] = {};
    DeviceMem<float> workBuffer;
    lumoDeviceSurfaceBuffer_t* dstBuffer = nullptr;
};
