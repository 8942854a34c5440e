// WaveletIsa.h - the wavelet level kernels compiled for AVX2 on x86-64 hosts, and whether to use them
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

// True on an x86-64 host whose processor has AVX2 (decided once).
bool WaveletUseAvx2();

// Where one level reads and writes. Forward: `in` is a float plane (sampleBytes 0) or the 8- or
// 16-bit samples of a one-channel surface (sampleBytes 1, 2; offset subtracted), `out` the
// coefficients. Inverse: `in` the coefficients, `out` a float plane or surface samples (offset
// added, clamped to [0, max]). Pitches in bytes. `ll`, when not null, is where the level's LL
// goes (forward) or comes from (inverse) instead of its place among the coefficients. A launch
// may cover `planes` planes of the same size side by side: the strides step from one plane's
// input, output and LL to the next (bytes for surface samples and for a float plane read or
// written as the image, floats for coefficients and LL).
struct LevelIo {
    const void* in;
    size_t inPitch;
    void* out;
    size_t outPitch;
    int sampleBytes;
    float offset;
    float max;
    float* ll;
    int planes;
    size_t inStride;
    size_t outStride;
};

// One level of the lifting transform with every kernel compiled for AVX2 (only called when
// WaveletUseAvx2() holds): wavelet 0 is CDF 9/7, 1 is CDF 5/3; `inverse` picks the direction.
// Returns the launch status.
cudaError_t WaveletLevelAvx2(bool inverse, int wavelet, const LevelIo& io, int width, int height, dim3 grid,
                             int rowsPerBlock, bool scale, float low, float high);
// The one-launch shrink of all levels (runs as in wavelet::LevelRuns) compiled for AVX2.
cudaError_t WaveletShrinkLevelsAvx2(int function, bool scaled, dim3 grid, float* data, int count,
                                    const uint64_t* starts, const float* thresholds, float gain, size_t planeStride);
// A shrink launch of function 1..3 (scaled or not) compiled for AVX2.
cudaError_t WaveletShrinkAvx2(int function, bool scaled, dim3 grid, float* data, unsigned width, unsigned height,
                              float threshold, unsigned chunk, float gain);
