// NlmFilter.h - filter objects owning their device matrices: the bilateral filter of the pipeline and the NLM filter
#pragma once

#include "computefft.h"

// Input, output and auxiliary work matrix of a filter; matrices keep their blocks between frames.
class BaseFilter {
public:
    // The input becomes an unsigned 16-bit matrix of height rows, width columns and the channels.
    void setSize(int width, int height, int channels) { in.set(height, width, channels, GPU_MAT_16U); }
    CUdeviceptr ptrIn() const { return in.data; }
    int pitchIn() const { return in.step; }
    CUdeviceptr ptrOut() const { return out.data; }
    int pitchOut() const { return out.step; }
    bool empty() const { return in.empty(); }
    void release() {
        in.release();
        out.release();
        aux.release();
    }

    GpuMat in;
    GpuMat out;
    GpuMat aux;
};

class BilateralFilter : public BaseFilter {
public:
    // Filters `in` into `out` (see gpu::bilateralFilterCustom).
    void compute(int size, float sigmaSpace, float sigmaRange);
};

// Non-local-means filter over the same matrices: `aux` holds the patch means.
class NlmFilter : public BaseFilter {
public:
    // Filters `in` into `out` with patch a, search window b and strength h (the two-pass
    // gpu::nlmCustom).
    void compute(int a, int b, float h);
};
