// lumoNppRotate.h - rotation of a device image by any angle about the origin, with a shift,
// into a square destination as wide as the source's diagonal
#pragma once

#include "core/Component.h"
#include "lumo/lumoNpp.h"

class lumoNppRotate : public AttachableComponent {
public:
    lumoNppRotate() = default;
    ~lumoNppRotate() override;

    void Create(lumoNPPImageInterpolation_t interpolation, lumoDeviceSurfaceBuffer_t* src,
                lumoDeviceSurfaceBuffer_t** dst);
    void GetRotateQuad(unsigned width, unsigned height, double angle, double shiftX, double shiftY,
                       NppQuadCorners_t* corners) const;
    void Transform(unsigned width, unsigned height, unsigned dstRoiWidth, unsigned dstRoiHeight, double angle,
                   double shiftX, double shiftY) const;
    using BaseComponent::Create;

private:
    void BeforeAllocation() override;

    lumoDeviceSurfaceBuffer_t* dstBuffer_ = nullptr;
    int nppInterpolation_ = 0;
};
