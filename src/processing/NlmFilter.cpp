// NlmFilter.cpp - the filter objects' computations
#include "NlmFilter.h"

#include "filters_gpu.h"

void BilateralFilter::compute(int size, float sigmaSpace, float sigmaRange) {
    gpu::bilateralFilterCustom(in, out, size, sigmaSpace, sigmaRange);
}

void NlmFilter::compute(int a, int b, float h) { gpu::nlmCustom(in, out, a, b, h, aux); }
