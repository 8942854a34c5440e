// ResizeIsa.h - what one vertical filter pass reads and writes, and the pass compiled for AVX2
// on x86-64 hosts
#pragma once

#include <cuda_runtime.h>

struct ResizePassArgs {
    const void* src;
    unsigned srcPitch;  // bytes
    void* dst;
    unsigned dstPitch;
    unsigned samples;  // per row
    unsigned rows;  // output rows
    unsigned stride;  // weights per output row
    const int* first;
    const int* taps;
    const float* weights;
};

// True on an x86-64 host whose processor has AVX2 (decided once).
bool ResizeUseAvx2();
// ResizeVerticalPass compiled for AVX2 (only called when ResizeUseAvx2() holds); the same bits.
cudaError_t ResizeVerticalPassAvx2(int planeFormat, const ResizePassArgs& args, cudaStream_t stream,
                                   bool staged = false);
