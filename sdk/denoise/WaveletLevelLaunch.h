// WaveletLevelLaunch.h - the launch of one transform level with the kernel instance for its input
// and output kinds. Included after WaveletKernels.h in the same namespace (once per
// instruction-set form); includes nothing itself (the includer brings cuda_kernel.h,
// core/StreamGlobal.h and denoise/WaveletIsa.h).

namespace wavelet {

template <class Kernel>
inline cudaError_t RunLevel(dim3 grid, const Kernel& k) {
    return cudacpu::launchBlocks(grid, dim3(64, 1, 1), ::GetDefaultStream(), k);
}

template <class W>
inline cudaError_t LaunchLevel(bool inverse, const ::LevelIo& io, int w, int h, dim3 grid, int rows, LevelScale scale) {
    if (!inverse) {
        float* out = static_cast<float*>(io.out);
        switch (io.sampleBytes) {
            case 1:
                return RunLevel(grid, ForwardLevelKernel<W, uint8_t>{io.in, io.inPitch, out, w, h, rows, scale,
                                                                     io.offset, io.ll, io.inStride, io.outStride});
            case 2:
                return RunLevel(grid, ForwardLevelKernel<W, uint16_t>{io.in, io.inPitch, out, w, h, rows, scale,
                                                                      io.offset, io.ll, io.inStride, io.outStride});
            default:
                return RunLevel(grid, ForwardLevelKernel<W, float>{io.in, io.inPitch, out, w, h, rows, scale, 0.0f,
                                                                   io.ll, io.inStride, io.outStride});
        }
    }
    const float* in = static_cast<const float*>(io.in);
    switch (io.sampleBytes) {
        case 1:
            return RunLevel(grid, InverseLevelKernel<W, uint8_t>{in, io.out, io.outPitch, w, h, rows, scale, io.offset,
                                                                 io.max, io.ll, io.inStride, io.outStride});
        case 2:
            return RunLevel(grid, InverseLevelKernel<W, uint16_t>{in, io.out, io.outPitch, w, h, rows, scale, io.offset,
                                                                  io.max, io.ll, io.inStride, io.outStride});
        default:
            return RunLevel(grid, InverseLevelKernel<W, float>{in, io.out, io.outPitch, w, h, rows, scale, 0.0f, 0.0f,
                                                               io.ll, io.inStride, io.outStride});
    }
}

// Wavelet 0 is CDF 9/7, any other CDF 5/3.
template <class = void>
inline cudaError_t LaunchLevel(bool inverse, int wavelet, const ::LevelIo& io, int w, int h, dim3 grid, int rows,
                               LevelScale scale) {
    return wavelet == 0 ? LaunchLevel<Cdf97>(inverse, io, w, h, grid, rows, scale)
                        : LaunchLevel<Cdf53>(inverse, io, w, h, grid, rows, scale);
}

}  // namespace wavelet
