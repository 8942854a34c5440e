// Histogram.h - the histogram components (common, Bayer, parade): launch set-up, partial and
// result areas in one allocation, and their launchers
#pragma once

#include <cstdint>

#include <cuda_kernel.h>

#include "core/Component.h"
#include "core/MemSpace.h"
#include "lumo/lumoBase.h"

// Launch set-up computed once at creation; partialCount sizes the partial area.
struct kernelParams_t {
    unsigned partialCount;
    unsigned blockX, blockY;
    unsigned gridX, gridY;
    unsigned shared;
    unsigned mergeBlockX, mergeBlockY;
    unsigned mergeGridX, mergeGridY;
    unsigned mergeShared;
};

constexpr unsigned kHistogramMaxSize = 65535;

// Rounds up to the next power of two by filling the bits below the highest set bit of v - 1
// and adding 1 (0 stays 0).
unsigned NextPow2(unsigned v);

// The set-up of each kind; the common RGB8 one follows the device's SM count and threads per SM
// and the source's current size at creation (at least one block each way).
kernelParams_t CommonKernelParams(unsigned channels, unsigned bins, unsigned width, unsigned height, unsigned smCount,
                                  unsigned maxThreadsPerSm);
kernelParams_t BayerKernelParams(lumoHistogramType_t type, unsigned bins);
kernelParams_t ParadeKernelParams(unsigned bins, unsigned width);

// Bin of a 12- or 16-bit sample: floor(v * bins / 2^bits), the last bin for samples above range.
LUMO_DEVICE unsigned SampleBin(unsigned v, unsigned bins, unsigned bits) {
    const uint64_t bin = (uint64_t(v) * bins) >> bits;
    return bin < bins ? unsigned(bin) : bins - 1;
}

// Rows [first, end) of band `index` of `count` bands over `rows` rows: how the blocks of a counting
// pass share the region.
struct Band {
    unsigned first, end;
};
LUMO_DEVICE Band BandOf(unsigned index, unsigned count, unsigned rows) {
    return {unsigned(uint64_t(rows) * index / count), unsigned(uint64_t(rows) * (index + 1) / count)};
}

class HistogramBase : public AttachableComponent {
public:
    ~HistogramBase() override = default;

    using BaseComponent::Create;
    // Checks of bins and maxima, then the allocation; `params` already defined.
    void CreateBase(lumoHistogramType_t type, unsigned bins, unsigned maxWidth, unsigned maxHeight,
                    lumoDeviceSurfaceBuffer_t* src);
    virtual void Create(lumoHistogramType_t type, void* parameters, unsigned bins, unsigned maxWidth,
                        unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src) = 0;
    virtual void Calculate(void* parameters, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) = 0;

    const kernelParams_t& GetKernelParams() const { return params; }
    uint64_t GetResultCounters() const { return resultArea.GetCount(); }
    uint64_t GetPartialCounters() const { return partialArea.IsRegistered() ? partialArea.GetCount() : 0; }

protected:
    // Result counters at creation.
    virtual uint64_t ResultCounters() const = 0;
    virtual bool HasPartialArea() const { return true; }
    void BeforeAllocation() override;
    // Clears the partial area on the legacy stream (failure: LUMO_EXECUTION_FAILURE).
    void ClearPartial();
    // Copies n counters of the result area to the host and waits (n above the area: 14; copy or
    // wait failure: 13).
    void CopyHist(uint64_t n, unsigned* result);
    // x <= W and w <= W - x (likewise y, h) against the source's current size, else 9.
    void CheckRoi(int64_t x, int64_t y, int64_t w, int64_t h) const;

    lumoHistogramType_t type = LUMO_HISTOGRAM_COMMON;
    unsigned bins = 0;
    unsigned partialSize = 0;
    unsigned maxWidth = 0;
    kernelParams_t params{};
    DeviceMem<unsigned> resultArea;
    DeviceMem<unsigned> partialArea;
};

class HistogramDefault : public HistogramBase {
public:
    void Create(lumoHistogramType_t type, void* parameters, unsigned bins, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Calculate(void* parameters, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) override;

protected:
    uint64_t ResultCounters() const override;
};

class HistogramBayer : public HistogramBase {
public:
    void Create(lumoHistogramType_t type, void* parameters, unsigned bins, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Calculate(void* parameters, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) override;

protected:
    uint64_t ResultCounters() const override;

private:
    lumoBayerPattern_t pattern = LUMO_BAYER_NONE;
};

class HistogramParade : public HistogramBase {
public:
    void Create(lumoHistogramType_t type, void* parameters, unsigned bins, unsigned maxWidth, unsigned maxHeight,
                lumoDeviceSurfaceBuffer_t* src) override;
    void Calculate(void* parameters, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) override;
    unsigned GetStep() const { return step; }

protected:
    uint64_t ResultCounters() const override;
    bool HasPartialArea() const override { return false; }

private:
    unsigned step = 1;
};

// The launchers: data at the ROI origin, pitch in bytes; each checks its launches with
// LogCudaError under its own tag. The one-channel GPU forms read whole words from the ROI's first
// word boundary on, which its left column roiX gives.
void Histogram_Default8(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                        unsigned roiHeight, unsigned roiX, unsigned bins, const kernelParams_t& params,
                        unsigned* partial, unsigned* result);
void Histogram_Default16(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                         unsigned roiHeight, unsigned roiX, unsigned bins, const kernelParams_t& params,
                         unsigned* partial, unsigned* result);
void Histogram_Bayer(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                     unsigned roiHeight, lumoHistogramType_t type, lumoBayerPattern_t pattern, unsigned bins,
                     const kernelParams_t& params, unsigned* partial, unsigned* result);
void Histogram_Parade(const void* data, unsigned pitch, unsigned roiWidth, unsigned roiHeight, unsigned step,
                      unsigned bins, const kernelParams_t& params, unsigned* result);
