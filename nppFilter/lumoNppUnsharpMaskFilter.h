// lumoNppUnsharpMaskFilter.h - unsharp masking of the luma of a device image: NPP separable
// Gaussian blur, then an envelope-weighted sharpen step (SOFT, or HARD with a threshold)
#pragma once

#include <memory>

#include "INppFilter.h"
#include "UnsharpKernels.h"
#include "core/MemSpace.h"
#include "core/lumoDeviceBuffer.h"

class lumoNppUnsharpMaskFilter : public virtual INppFilter, public AttachableComponent {
public:
    static constexpr unsigned kMaxTaps = 49;
    static constexpr unsigned kCoefficientCapacity = 50;
    static constexpr unsigned kMargin = 100;  // 50 pixels on every side

    lumoNppUnsharpMaskFilter() = default;
    ~lumoNppUnsharpMaskFilter() override;

    void GetAllocatedGpuMemorySize(unsigned long* size) override;
    void Create(lumoNPPImageFilterType_t type, unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                lumoDeviceSurfaceBuffer_t** dst, void* parameters) override;
    void Transform(unsigned width, unsigned height, void* parameters) override;
    using BaseComponent::Create;

    // Tests and adopts a record (null: nothing changes). A refused record keeps the previous one.
    void ParametersInit(void* parameters);
    // The 2r + 1 Gaussian weights of unit sum, uploaded.
    void FilterCoeffsGenerator(int radius, double sigma);

    int Radius() const { return radius_; }
    uint64_t KernelWidth() const { return kernelWidth_; }
    const float* HostCoefficients() const { return coefficients_; }
    const Envelop& CurrentEnvelop() const { return envelop_; }

private:
    void BeforeAllocation() override;
    unsigned SampleBits() const;
    void BuildEnvelopeTable();
    void SharpenOneChannel(const void* input, unsigned inputPitch, void* target, unsigned targetPitch,
                           const void* blurred, unsigned blurredPitch, unsigned width, unsigned height,
                           unsigned offset);

    std::unique_ptr<lumoDeviceBuffer> extended_;
    lumoDeviceSurfaceBuffer_t* dstBuffer_ = nullptr;
    uint64_t kernelWidth_ = 0;
    DeviceMem<float> coeffs_;
    DeviceMem<unsigned char> planeY_, planeCb_, planeCr_;
    DeviceMem<unsigned char> blurred_;
    DeviceMem<unsigned char> intermediate_;
    lumoNPPImageFilterType_t type_ = NPP_UNSHARP_MASK_SOFT;
    int radius_ = 0;
    Envelop envelop_{};

    // Host side: the weights of the envelope per sample value (pinned, mapped for the device),
    // rebuilt only when an accepted record changes them.
    MemSpace<HostAllocator> hostSpace_;
    HostMem<float> weights_;
    // 8-bit formats: the sharpen result of every (input, blurred) pair, from the same weights.
    HostMem<uint32_t> table8_;
    float coefficients_[kCoefficientCapacity] = {};
    lumoNPPUnsharpMaskFilter_t accepted_{};
    bool haveAccepted_ = false;
};
