// lumoNppGaussianFilter.h - Gaussian sharpening through NPP's Gaussian filter with a kernel of
// our own: the sampled Gaussian with its centre raised so that the kernel sharpens at unit sum
#pragma once

#include "INppFilter.h"
#include "core/MemSpace.h"

class lumoNppGaussianFilter : public virtual INppFilter, public AttachableComponent {
public:
    static constexpr unsigned kMaxTaps = 15;

    lumoNppGaussianFilter() = default;
    ~lumoNppGaussianFilter() override;

    void GetAllocatedGpuMemorySize(unsigned long* size) override;
    void Create(lumoNPPImageFilterType_t type, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                lumoDeviceSurfaceBuffer_t** dst, void* parameters) override;
    void Transform(unsigned width, unsigned height, void* parameters) override;
    using BaseComponent::Create;

    // 2 * ceil(radius) + 1 taps; a radius below 1: LUMO_INVALID_VALUE.
    uint64_t GetOptimalKernelWidth1D(double radius, double sigma) const;
    // Computes the kernel (kept in `coefficients`) and uploads it.
    void FilterCoeffsGenerator(double radius, double sigma);

    const float* HostCoefficients() const { return coefficients_; }
    uint64_t KernelWidth() const { return kernelWidth_; }

private:
    void BeforeAllocation() override;

    lumoDeviceSurfaceBuffer_t* dstBuffer_ = nullptr;
    uint64_t kernelWidth_ = 0;
    DeviceMem<float> coeffs_;
    float coefficients_[kMaxTaps] = {};
};
