// AffineBase.h - the affine component: flip, flop and rotations by 180 and 90 degrees of a
// source surface into a destination sized for every transform its mask allows
#pragma once

#include <memory>

#include "core/Component.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "lumo/lumoBase.h"

class AffineBase : public AttachableComponent {
public:
    AffineBase() = default;
    ~AffineBase() override;

    static bool IsOriginSize(unsigned type) { return type == 1 || type == 2 || type == 4; }
    static bool IsInverseSize(unsigned type) { return type == 8 || type == 16 || type == 32 || type == 64; }

    // Validates the maxima, keeps the source and the mask (its low 8 bits; 0 becomes flip,
    // flop and rotation 180), allocates and hands out the destination.
    void Create(lumoSurfaceFormat_t format, unsigned char mask, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst);
    void Transform(lumoAffineTransformations_t type, unsigned width, unsigned height);
    using BaseComponent::Create;

private:
    void BeforeAllocation() override;

    unsigned mask_ = 0;
    lumoDeviceSurfaceBuffer_t* dst_ = nullptr;
    std::unique_ptr<lumoDeviceSurfaceBuffer_t> image_;
};
