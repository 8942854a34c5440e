// lumoNppGaussianFilter.cpp - Gaussian sharpening of I8, I16, RGB8 and three 16-bit planes
#include "lumoNppGaussianFilter.h"

#include <cmath>

#include <npp.h>

#include "NppFilterTrace.h"
#include "core/StreamGlobal.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"

lumoNppGaussianFilter::~lumoNppGaussianFilter() { delete dstBuffer_; }

void lumoNppGaussianFilter::GetAllocatedGpuMemorySize(unsigned long* size) {
    BaseComponent::GetAllocatedGpuMemorySize(size);
}

void lumoNppGaussianFilter::Create(lumoNPPImageFilterType_t /*type*/, unsigned maxWidth, unsigned maxHeight,
                                   lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst,
                                   void* /*parameters*/) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    if (maxWidth != src->maxWidth) {
        nppFilterTrace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (maxHeight != src->maxHeight) {
        nppFilterTrace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (src->surfaceFmt == LUMO_I12 || static_cast<int>(src->surfaceFmt) == 13) {
        nppFilterTrace.WriteMessage("Unsupported surface format");
        LUMO_THROW(LUMO_UNSUPPORTED_SURFACE);
    }
    AttachSource(src);
    dstBuffer_ = new lumoDeviceSurfaceBuffer_t(src);
    BaseComponent::Create(&nppFilterTrace);
    *dst = dstBuffer_;
}

void lumoNppGaussianFilter::BeforeAllocation() {
    RegisterSurface(dstBuffer_);
    Register(coeffs_, kMaxTaps);
}

uint64_t lumoNppGaussianFilter::GetOptimalKernelWidth1D(double radius, double /*sigma*/) const {
    if (!(radius >= 1.0)) {
        nppFilterTrace.WriteMessage("Filter radius is invalid (radius < 1)");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    // A radius beyond any kernel we can hold is refused by the caller through the width.
    const float half = static_cast<float>(std::ceil(radius)) + 0.5f;
    const uint64_t n = half < 1e9f ? static_cast<uint64_t>(half) : 1000000000ull;
    return 2 * n + 1;
}

void lumoNppGaussianFilter::FilterCoeffsGenerator(double radius, double sigma) {
    const uint64_t w = GetOptimalKernelWidth1D(radius, sigma);
    kernelWidth_ = w;
    if (w > kMaxTaps) {
        nppFilterTrace.WriteMessage("Filter radius is too big");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    // A kernel of a sigma that is not positive and finite would not be finite.
    if (!(sigma > 0.0) || !std::isfinite(sigma)) LUMO_THROW(LUMO_INVALID_VALUE);
    const int half = static_cast<int>(w / 2);
    const float norm = static_cast<float>(sigma * 6.283185307179586 * sigma);
    float sum = 0.f;
    for (int i = -half; i <= half; ++i) {
        const float f = static_cast<float>(i * i);
        const double e = std::exp(-static_cast<double>(f) / (2.0 * sigma * sigma));
        const float c = static_cast<float>(e) / norm;
        coefficients_[i + half] = c;
        sum += c;
    }
    const float centre = coefficients_[half];
    coefficients_[half] = -2.f * sum;
    const float t = (sum - centre) + (-2.f * sum);
    const float scale = std::fabs(t) <= 1e-12f ? 1.f : 1.f / t;
    for (uint64_t i = 0; i < w; ++i) coefficients_[i] *= scale;

    if (!coeffs_.IsRegistered() || coeffs_.GetSize() < w) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (cudaMemcpyAsync(coeffs_.GetBase(), coefficients_, w * sizeof(float), cudaMemcpyHostToDevice,
                        GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    DefaultStreamSynchronize();
}

void lumoNppGaussianFilter::Transform(unsigned width, unsigned height, void* parameters) {
    // A source that has changed format since Create is refused before anything is read.
    RequireSourceFormat(nppFilterTrace);
    nppFilterTrace.Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    if (width != srcBuffer->width) {
        nppFilterTrace.WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (height != srcBuffer->height) {
        nppFilterTrace.WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    if (parameters == nullptr) {
        nppFilterTrace.WriteMessage("Filter parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    const auto* p = static_cast<const lumoNPPGaussianFilter_t*>(parameters);
    nppFilterTrace.Write(p);
    dstBuffer_->SetImageSize(width, height);
    FilterCoeffsGenerator(p->radius, p->sigma);
    nppSetStream(GetDefaultStream());

    const NppiSize size{static_cast<int>(width), static_cast<int>(height)};
    const NppiPoint origin{0, 0};
    const int taps = static_cast<int>(kernelWidth_);
    const float* k = coeffs_.GetBase();
    const int sp = static_cast<int>(srcBuffer->pitch);
    const int dp = static_cast<int>(dstBuffer_->pitch);
    NppStatus status = NPP_SUCCESS;
    switch (static_cast<int>(srcBuffer->surfaceFmt)) {
        case LUMO_I8:
            status = nppiFilterGaussAdvancedBorder_8u_C1R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), sp, size,
                                                          origin, static_cast<Npp8u*>(dstBuffer_->GetChannelR()), dp,
                                                          size, taps, k, NPP_BORDER_REPLICATE);
            break;
        case LUMO_I16:
            // Unsigned 16-bit samples take the unsigned filter (a signed one would wrap above 32767).
            status =
                nppiFilterGaussAdvancedBorder_16u_C1R(static_cast<const Npp16u*>(srcBuffer->GetChannelR()), sp, size,
                                                      origin, static_cast<Npp16u*>(dstBuffer_->GetChannelR()), dp, size,
                                                      taps, k, NPP_BORDER_REPLICATE);
            break;
        case LUMO_RGB8:
            status = nppiFilterGaussAdvancedBorder_8u_C3R(static_cast<const Npp8u*>(srcBuffer->GetChannelR()), sp, size,
                                                          origin, static_cast<Npp8u*>(dstBuffer_->GetChannelR()), dp,
                                                          size, taps, k, NPP_BORDER_REPLICATE);
            break;
        case 14: {
            void* const in[3] = {srcBuffer->GetChannelR(), srcBuffer->GetChannelG(), srcBuffer->GetChannelB()};
            void* const out[3] = {dstBuffer_->GetChannelR(), dstBuffer_->GetChannelG(), dstBuffer_->GetChannelB()};
            for (int plane = 0; plane < 3 && status == NPP_SUCCESS; ++plane)
                status = nppiFilterGaussAdvancedBorder_16u_C1R(static_cast<const Npp16u*>(in[plane]), sp, size, origin,
                                                               static_cast<Npp16u*>(out[plane]), dp, size, taps, k,
                                                               NPP_BORDER_REPLICATE);
            break;
        }
        default: {
            NppFilterTrace local(nppFilterTrace);
            local.Write("Unsupported surface format", srcBuffer->surfaceFmt);
            LUMO_THROW(LUMO_UNSUPPORTED_FORMAT);
        }
    }
    if (status != NPP_SUCCESS) LUMO_THROW(LUMO_INTERNAL_ERROR);
}
