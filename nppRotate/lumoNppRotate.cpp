// lumoNppRotate.cpp - rotation of I8, I12, I16, RGB8 and three 16-bit planes through NPP
#include "lumoNppRotate.h"

#include <cmath>

#include <npp.h>

#include "NppRotateTrace.h"
#include "core/EnumToString.h"
#include "core/ImageClamp.h"
#include "core/StreamGlobal.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

lumoNppRotate::~lumoNppRotate() { delete dstBuffer_; }

void lumoNppRotate::Create(lumoNPPImageInterpolation_t interpolation, lumoDeviceSurfaceBuffer_t* src,
                           lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (interpolation == NPP_INTER_SUPER || interpolation == NPP_INTER_LANCZOS) LUMO_THROW(LUMO_INVALID_VALUE);
    const double w = src->maxWidth, h = src->maxHeight;
    const double d = std::floor(std::sqrt(w * w + h * h));
    if (d > 4294967295.0) LUMO_THROW(LUMO_INVALID_SIZE);
    const unsigned side = static_cast<unsigned>(d);
    AttachSource(src);
    dstBuffer_ = new lumoDeviceSurfaceBuffer_t(src, side, side);
    BaseComponent::Create(&nppRotateTrace);
    *dst = dstBuffer_;
    nppInterpolation_ = ConvertInterpolationType(interpolation);
}

// The destination takes three times its buffer size.
void lumoNppRotate::BeforeAllocation() {
    const uint64_t size = dstBuffer_->GetBufferSize();
    if (size > UINT64_MAX / 3) LUMO_THROW(LUMO_INVALID_SIZE);
    Register(dstBuffer_->GetBuffer(), 3 * size);
}

void lumoNppRotate::GetRotateQuad(unsigned width, unsigned height, double angle, double shiftX, double shiftY,
                                  NppQuadCorners_t* corners) const {
    if (corners == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    const NppiRect rect{0, 0, static_cast<int>(width), static_cast<int>(height)};
    double quad[4][2];
    if (width > 2147483647u || height > 2147483647u ||
        nppiGetRotateQuad(rect, quad, angle, shiftX, shiftY) != NPP_SUCCESS)
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    for (int i = 0; i < 4; ++i) {
        corners->corners[i][0] = quad[i][0];
        corners->corners[i][1] = quad[i][1];
    }
}

void lumoNppRotate::Transform(unsigned width, unsigned height, unsigned dstRoiWidth, unsigned dstRoiHeight,
                              double angle, double shiftX, double shiftY) const {
    // A source that has changed format since Create is refused before anything is read or the
    // destination changes.
    RequireSourceFormat(nppRotateTrace);
    NppRotateTrace local(nppRotateTrace);
    local.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    if (width != srcBuffer->width) {
        local.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (height != srcBuffer->height) {
        local.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    nppSetStream(GetDefaultStream());
    if (dstRoiWidth > dstBuffer_->maxWidth) {
        local.WriteMessage("ROI width greater than MaxWidth");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (dstRoiHeight > dstBuffer_->maxHeight) {
        local.WriteMessage("ROI height greater than MaxWidth");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    dstBuffer_->SetImageSize(dstRoiWidth, dstRoiHeight);

    const NppiSize size{static_cast<int>(width), static_cast<int>(height)};
    const NppiRect srcRect{0, 0, static_cast<int>(width), static_cast<int>(height)};
    const NppiRect dstRect{0, 0, static_cast<int>(dstRoiWidth), static_cast<int>(dstRoiHeight)};
    const int sp = static_cast<int>(srcBuffer->pitch), dp = static_cast<int>(dstBuffer_->pitch);
    const int mode = nppInterpolation_;
    NppStatus status = NPP_SUCCESS;
    const int fmt = static_cast<int>(srcBuffer->surfaceFmt);
    switch (fmt) {
        case LUMO_I8:
            status = nppiRotate_8u_C1R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), size, sp, srcRect,
                                       static_cast<Npp8u*>(dstBuffer_->GetChannelR()), dp, dstRect, angle, shiftX,
                                       shiftY, mode);
            break;
        case LUMO_I12:
        case LUMO_I16:
            status = nppiRotate_16u_C1R(static_cast<const Npp16u*>(srcBuffer->GetChannelR()), size, sp, srcRect,
                                        static_cast<Npp16u*>(dstBuffer_->GetChannelR()), dp, dstRect, angle, shiftX,
                                        shiftY, mode);
            break;
        case LUMO_RGB8:
            status = nppiRotate_8u_C3R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), size, sp, srcRect,
                                       static_cast<Npp8u*>(dstBuffer_->GetChannelR()), dp, dstRect, angle, shiftX,
                                       shiftY, mode);
            break;
        case 13:
        case 14: {
            void* const in[3] = {srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB()};
            void* const out[3] = {dstBuffer_->GetChannelR(), dstBuffer_->GetChannelG(), dstBuffer_->GetChannelB()};
            for (int p = 0; p < 3 && status == NPP_SUCCESS; ++p)
                status = nppiRotate_16u_C1R(static_cast<const Npp16u*>(in[p]), size, sp, srcRect,
                                            static_cast<Npp16u*>(out[p]), dp, dstRect, angle, shiftX, shiftY, mode);
            break;
        }
        default:
            local.Write("Unsupported surface format", srcBuffer->surfaceFmt);
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
    if (status != NPP_SUCCESS) LUMO_THROW(LUMO_INTERNAL_ERROR);
    // Interpolated 12-bit samples are kept within 12 bits; I12 is clamped as format 13 is.
    if (fmt == 13 || fmt == LUMO_I12) {
        auto* r = static_cast<uint16_t*>(dstBuffer_->GetChannelR());
        auto* g = fmt == 13 ? static_cast<uint16_t*>(dstBuffer_->GetChannelG()) : nullptr;
        auto* b = fmt == 13 ? static_cast<uint16_t*>(dstBuffer_->GetChannelB()) : nullptr;
        const lumoStatus_t s = GPUImageClamp(srcBuffer->surfaceFmt, r, g, b, dstBuffer_->pitch, r, g, b,
                                             dstBuffer_->pitch, dstRoiWidth, dstRoiHeight);
        if (s != LUMO_OK) LUMO_THROW(s);
    }
}
