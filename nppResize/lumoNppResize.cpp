// lumoNppResize.cpp - the factor searches and the NPP resize of RGB8 and three 16-bit planes
#include "lumoNppResize.h"

#include <npp.h>

#include "NppResizeTrace.h"
#include "core/EnumToString.h"
#include "core/ImageClamp.h"
#include "core/StreamGlobal.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

// Resizes the attached source into a destination surface that the component owns and deletes here.
// Create makes that surface and lends its pointer to the caller. Transform first validates the
// source, then tries scale factors until nppiGetResizeRect reports the wanted size, and only then
// sets the destination size and runs the NPP resize with the factors found. Failures are thrown as
// lumo status codes, and those raised before SetImageSize leave the destination as it was.
lumoNppResize::~lumoNppResize() { delete dstBuffer_; }

void lumoNppResize::GetAllocatedGpuMemorySize(unsigned long* size) { BaseComponent::GetAllocatedGpuMemorySize(size); }

void lumoNppResize::Create(unsigned maxDstWidth, unsigned maxDstHeight, lumoDeviceSurfaceBuffer_t* src,
                           lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    AttachSource(src);
    // BeforeAllocation registers dstBuffer_, so the surface has to exist before
    // BaseComponent::Create is called.
    dstBuffer_ = new lumoDeviceSurfaceBuffer_t(src, maxDstWidth, maxDstHeight);
    BaseComponent::Create(&nppResizeTrace);
    *dst = dstBuffer_;
}

void lumoNppResize::BeforeAllocation() { RegisterSurface(dstBuffer_); }

// Returns the height NPP settled on, which equals rh when rh is non-zero. W and H must equal the
// source surface's size, so a part of the source cannot be selected through them.
unsigned lumoNppResize::Transform(lumoNPPImageInterpolation_t interpolation, unsigned W, unsigned H, unsigned rw,
                                  unsigned rh, double sx, double sy) {
    // A source that has changed format since Create is refused before anything is read or the
    // destination changes, also at the source's own size (no format is relayed downstream).
    RequireSourceFormat(nppResizeTrace);
    NppBaseTrace local(nppResizeTrace);
    local.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    if (W != srcBuffer->width) {
        local.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (H != srcBuffer->height) {
        local.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    // The source format is checked before any search or change of the destination.
    const int fmt = static_cast<int>(srcBuffer->surfaceFmt);
    // RGB8 is resized as one interleaved image, while 13 and 14 take the path with three separate
    // 16-bit planes. A format added here also needs a branch in the resize below.
    if (fmt != LUMO_RGB8 && fmt != 13 && fmt != 14) {
        local.Write("Unsupported surface format", srcBuffer->surfaceFmt);
        LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
    }
    // NPP keeps its stream as library state rather than as a call argument, so it has to be set
    // before the resize calls below.
    nppSetStream(GetDefaultStream());
    const int mode = ConvertInterpolationType(interpolation);
    const NppiRect srcRect{0, 0, static_cast<int>(W), static_cast<int>(H)};
    NppiRect R{0, 0, static_cast<int>(dstBuffer_->width), static_cast<int>(dstBuffer_->height)};
    // NPP adds the shift after scaling, so it is taken off the target width first. The halves aim
    // between two whole sizes: W 1920, rw 960 and no shift give a first factor of 960.5 / 1920.5,
    // about 0.50013, which scales 1920 to about 960.25.
    const double A = rw + 0.5 - sx, Bx = W + 0.5;
    double fx = 0, fy = 0;
    int steps = 0;
    // Refreshes R for the given factors and counts the tries. The 65th try throws, so a size that
    // cannot be hit ends the search instead of looping forever; by then an offset has moved by at
    // most 31.5.
    auto rect = [&](double x, double y) {
        if (++steps > kMaxSearchSteps) LUMO_THROW(LUMO_INVALID_SIZE);
        if (nppiGetResizeRect(srcRect, &R, x, y, sx, sy, mode) != NPP_SUCCESS) LUMO_THROW(LUMO_INTERNAL_ERROR);
    };
    if (rh == 0) {
        double u = 0;
        for (;;) {
            fx = fy = A / (Bx + u);
            rect(fx, fy);
            // A rectangle that is too narrow needs a larger factor, hence a smaller denominator,
            // and one that is too wide the opposite. The cast keeps the comparison signed: a width
            // of -1 counts as less than rw, not as 4294967295.
            if (R.width < static_cast<long long>(rw))
                u -= 0.5;
            else if (R.width > static_cast<long long>(rw))
                u += 0.5;
            else
                break;
        }
    } else {
        const double Ay = rh + 0.5 - sy, By = H + 0.5;
        // Each axis has its own offset, which moves only while that axis misses its target. The
        // step count is shared, since one call measures both.
        double ux = 0, uy = 0;
        for (;;) {
            fx = A / (Bx + ux);
            fy = Ay / (By + uy);
            rect(fx, fy);
            const bool wOk = R.width == static_cast<long long>(rw), hOk = R.height == static_cast<long long>(rh);
            if (wOk && hOk) break;
            if (!wOk) ux += R.width > static_cast<long long>(rw) ? 0.5 : -0.5;
            if (!hOk) uy += R.height > static_cast<long long>(rh) ? 0.5 : -0.5;
        }
    }
    // A negative side would become a huge unsigned value in SetImageSize. Zero is let through: the
    // size is set, the resize is skipped and the height is returned.
    if (R.width < 0 || R.height < 0) LUMO_THROW(LUMO_INVALID_SIZE);
    dstBuffer_->SetImageSize(static_cast<unsigned>(R.width), static_cast<unsigned>(R.height));
    const NppiRect dstRect{0, 0, R.width, R.height};
    const NppiSize size{static_cast<int>(W), static_cast<int>(H)};
    const int sp = static_cast<int>(srcBuffer->pitch), dp = static_cast<int>(dstBuffer_->pitch);
    // The resize's own status is not examined: a failed resize leaves the content undefined.
    if (R.width > 0 && R.height > 0) {
        if (fmt == LUMO_RGB8) {
            (void)nppiResizeSqrPixel_8u_C3R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), size, sp, srcRect,
                                            static_cast<Npp8u*>(dstBuffer_->GetChannelR()), dp, dstRect, fx, fy, sx, sy,
                                            mode);
        } else {
            void* const in[3] = {srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB()};
            void* const out[3] = {dstBuffer_->GetChannelR(), dstBuffer_->GetChannelG(), dstBuffer_->GetChannelB()};
            // The planes share the same factors, shifts and rectangles, which keeps the three
            // channels aligned.
            for (int p = 0; p < 3; ++p)
                (void)nppiResizeSqrPixel_16u_C1R(static_cast<const Npp16u*>(in[p]), size, sp, srcRect,
                                                 static_cast<Npp16u*>(out[p]), dp, dstRect, fx, fy, sx, sy, mode);
        }
        // Interpolation can overshoot the range of its input samples, so format 13 is clamped in
        // place, with the same planes as input and output. Format 14 keeps the values NPP wrote. A
        // clamp failure is thrown after the destination has already changed.
        if (fmt == 13) {
            auto* r = static_cast<uint16_t*>(dstBuffer_->GetChannelR());
            auto* g = static_cast<uint16_t*>(dstBuffer_->GetChannelG());
            auto* b = static_cast<uint16_t*>(dstBuffer_->GetChannelB());
            const lumoStatus_t s =
                GPUImageClamp(srcBuffer->surfaceFmt, r, g, b, dstBuffer_->pitch, r, g, b, dstBuffer_->pitch,
                              static_cast<unsigned>(R.width), static_cast<unsigned>(R.height));
            if (s != LUMO_OK) LUMO_THROW(s);
        }
    }
    return static_cast<unsigned>(R.height);
}
