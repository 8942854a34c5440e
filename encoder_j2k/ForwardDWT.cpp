// ForwardDWT.cpp - the launchers of the forward wavelet transform
#include "ForwardDWT.h"

#include <algorithm>

#include "DeviceCalls.h"
#include "ForwardDWTGpu.h"
#include "ForwardDWTKernels.h"
#include "core_common/VectorIsa.h"

// The fused CPU road is the CPU device layer's; nvcc (the GPU build) compiles the GPU forms alone.
#ifndef __CUDACC__
#include <cuda_cpu.h>
#endif

using namespace j2kenc;

#ifndef __CUDACC__
// The fused pass's row loops: plain loops, run through the dispatcher's row clones (an AVX2 form
// beside the plain one, the host's picked once).

namespace j2kenc {
namespace {
void LiftRow53(int32_t* r, const int32_t* a, const int32_t* b, int n, bool predict) {
    if (predict)
        for (int x = 0; x < n; ++x) r[x] = r[x] - ((a[x] + b[x]) >> 1);
    else
        for (int x = 0; x < n; ++x) r[x] = r[x] + ((a[x] + b[x] + 2) >> 2);
}
void LiftRow97(float* r, const float* a, const float* b, float c, int n) {
    for (int x = 0; x < n; ++x) r[x] += c * (a[x] + b[x]);
}
void ScaleRow97(float* r, float f, int n) {
    for (int x = 0; x < n; ++x) r[x] *= f;
}
// Six different rows of the ring.
void LiftTurn53(const int32_t* __restrict__ next, int32_t* __restrict__ t0, int32_t* __restrict__ t1,
                const int32_t* __restrict__ t2, int n) {
    for (int x = 0; x < n; ++x) {
        const int32_t h = t0[x] - ((t1[x] + next[x]) >> 1);
        t0[x] = h;
        t1[x] = t1[x] + ((t2[x] + h + 2) >> 2);
    }
}
void LiftTurn97(const float* __restrict__ next, float* __restrict__ t0, float* __restrict__ t1, float* __restrict__ t2,
                float* __restrict__ t3, float* __restrict__ t4, int n) {
    const float ca = Lift97::alpha, cb = Lift97::beta, cg = Lift97::gamma, cd = Lift97::delta, fh = Lift97::highScale;
    for (int x = 0; x < n; ++x) {
        const float a = t0[x] + ca * (t1[x] + next[x]);
        const float b = t1[x] + cb * (t2[x] + a);
        const float g = t2[x] + cg * (t3[x] + b);
        const float d = t3[x] + cd * (t4[x] + g);
        t0[x] = a;
        t1[x] = b;
        t2[x] = g;
        t3[x] = d;
        t4[x] *= fh;
    }
}
void SplitRow53(int32_t* row, int32_t* out, int32_t* ll, unsigned y, int width, int height, int px, int py, int wl,
                int wh, int hl) {
    SplitRow<int32_t>(row, out, ll, y, width, height, px, py, wl, wh, hl);
}
void SplitRow97(float* row, float* out, float* ll, unsigned y, int width, int height, int px, int py, int wl, int wh,
                int hl) {
    SplitRow<float>(row, out, ll, y, width, height, px, py, wl, wh, hl);
}
}  // namespace

void HostLiftRow(int32_t* r, const int32_t* a, const int32_t* b, int n, bool predict) {
    LUMO_ROW_CLONES(Avx2, LiftRow53(r, a, b, n, predict));
}
void HostLiftRow(float* r, const float* a, const float* b, float c, int n) {
    LUMO_ROW_CLONES(Avx2, LiftRow97(r, a, b, c, n));
}
void HostScaleRow(float* r, float f, int n) { LUMO_ROW_CLONES(Avx2, ScaleRow97(r, f, n)); }
void HostLiftTurn(int32_t* const* rows, int n) {
    LUMO_ROW_CLONES(Avx2, LiftTurn53(rows[0], rows[1], rows[2], rows[3], n));
}
void HostLiftTurn(float* const* rows, int n) {
    LUMO_ROW_CLONES(Avx2, LiftTurn97(rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], n));
}
void HostSplitRow(int32_t* row, int32_t* out, int32_t* ll, unsigned y, int width, int height, int px, int py, int wl,
                  int wh, int hl) {
    LUMO_ROW_CLONES(Avx2, SplitRow53(row, out, ll, y, width, height, px, py, wl, wh, hl));
}
void HostSplitRow(float* row, float* out, float* ll, unsigned y, int width, int height, int px, int py, int wl, int wh,
                  int hl) {
    LUMO_ROW_CLONES(Avx2, SplitRow97(row, out, ll, y, width, height, px, py, wl, wh, hl));
}
}  // namespace j2kenc
#endif  // !__CUDACC__

namespace {

// The GPU form's levels: one launch per level, the next level's input copied out of LL.
cudaError_t LaunchLevel(int32_t* in, int32_t* out, int w, int h, int px, int py, bool origin, cudaStream_t stream) {
    if (origin) {
        const int steps = (h + 119) / 120;
        return cudacpu::launchKernel(&dwt_lifting::kernel_FDWT_CDF53<gpu::kStripWidth, gpu::kStripRows53>,
                                     dim3(unsigned((w + 63) / 64), unsigned((h + 8 * steps - 1) / (8 * steps))),
                                     dim3(unsigned(gpu::kStripWidth)), 0, stream, in, out, w, h, steps);
    }
    const int threads = std::min(std::max(w + 4, h + 4), gpu::kThreads53);
    return cudacpu::launchKernel(&kernel_direct_CDF53_lifting,
                                 dim3(unsigned((w + gpu::kRegionW53 - 1) / gpu::kRegionW53),
                                      unsigned((h + gpu::kRegionH53 - 1) / gpu::kRegionH53)),
                                 dim3(unsigned(threads)), 0, stream, out, in, w, h, px, py);
}
cudaError_t LaunchLevel(float* in, float* out, int w, int h, int px, int py, bool origin, cudaStream_t stream) {
    if (origin) {
        const int steps = (h + 89) / 90;
        return cudacpu::launchKernel(&dwt_lifting::kernel_FDWT_CDF97<gpu::kStripWidth, gpu::kStripRows97>,
                                     dim3(unsigned((w + 63) / 64), unsigned((h + 6 * steps - 1) / (6 * steps))),
                                     dim3(unsigned(gpu::kStripWidth)), 0, stream, in, out, w, h, steps);
    }
    const int threads = std::min(std::max(w + 8, h + 8), gpu::kThreads97);
    return cudacpu::launchKernel(&kernel_direct_CDF97_lifting,
                                 dim3(unsigned((w + gpu::kRegionW97 - 1) / gpu::kRegionW97),
                                      unsigned((h + gpu::kRegionH97 - 1) / gpu::kRegionH97)),
                                 dim3(unsigned(threads)), 0, stream, out, in, w, h, px, py);
}

// Levels of a component whose origin is (x0, y0); `origin` takes the strip kernels of a
// component at the picture origin. A level whose low band would have no sample ends the
// transform.
template <class T>
void Forward(T* in, T* out, int w, int h, int x0, int y0, int levels, cudaStream_t stream, bool origin) {
    if (w <= 0 || h <= 0) return;
    if (levels <= 0) {
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(out, in, size_t(w) * size_t(h) * sizeof(T), cudaMemcpyDeviceToDevice, stream));
        return;
    }
    for (int level = 0; level < levels; ++level) {
        j2kdevice::RequireLaunch(LaunchLevel(in, out, w, h, x0 & 1, y0 & 1, origin, stream));
        const int nw = LowPassCount(w, x0 & 1), nh = LowPassCount(h, y0 & 1);
        if (level + 1 == levels || nw == 0 || nh == 0) break;
        w = nw;
        h = nh;
        x0 = (x0 + 1) >> 1;
        y0 = (y0 + 1) >> 1;
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(in, out, size_t(w) * size_t(h) * sizeof(T), cudaMemcpyDeviceToDevice, stream));
    }
}

#ifndef __CUDACC__
// The fused CPU form of Forward: one pass per level (column and row steps together over slabs
// of rows), the next level's input copied out of LL by all workers.
template <class T>
void ForwardFused(T* in, T* out, int w, int h, int x0, int y0, int levels, cudaStream_t stream) {
    if (w <= 0 || h <= 0) return;
    if (levels <= 0) {
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(out, in, size_t(w) * size_t(h) * sizeof(T), cudaMemcpyDeviceToDevice, stream));
        return;
    }
    const int workers = cudaCpuWorkerCount();
    for (int level = 0; level < levels; ++level) {
        T* const planes[1] = {out};
        LaunchFusedLevel(PlaneSource<T>{in, w}, planes, w, h, x0 & 1, y0 & 1, workers, stream);
        const int nw = LowPassCount(w, x0 & 1), nh = LowPassCount(h, y0 & 1);
        if (level + 1 == levels || nw == 0 || nh == 0) break;
        w = nw;
        h = nh;
        x0 = (x0 + 1) >> 1;
        y0 = (y0 + 1) >> 1;
        CopyLowBand(out, in, w, h, stream);
    }
}

#endif  // !__CUDACC__

}  // namespace

#ifndef __CUDACC__
void CopyLowBand(const void* from, void* to, int w, int h, cudaStream_t stream) {
    if (w <= 0 || h <= 0) return;
    j2kdevice::RequireLaunch(
        cudacpu::launchRows(dim3(unsigned(h)), dim3(unsigned(std::min(w, 1024))), stream, unsigned(h),
                            CopyRowsKernel<int32_t>{static_cast<const int32_t*>(from), static_cast<int32_t*>(to), w}));
}

void ForwardTransformFused53(int* input, int* output, int width, int height, int x0, int y0, int levels,
                             cudaStream_t stream) {
    ForwardFused<int32_t>(input, output, width, height, x0, y0, levels, stream);
}

void ForwardTransformFused97(float* input, float* output, int width, int height, int x0, int y0, int levels,
                             cudaStream_t stream) {
    ForwardFused<float>(input, output, width, height, x0, y0, levels, stream);
}
#endif  // !__CUDACC__

namespace dwt_lifting {
void ForwardTransformCDF53(int* input, int* output, int width, int height, int levels, cudaStream_t stream) {
    Forward<int32_t>(input, output, width, height, 0, 0, levels, stream, true);
}
void ForwardTransformCDF97(float* input, float* output, int width, int height, int levels, cudaStream_t stream) {
    Forward<float>(input, output, width, height, 0, 0, levels, stream, true);
}
}  // namespace dwt_lifting

void fdwt53_block(int* input, int* output, int width, int height, int x0, int y0, int levels, cudaStream_t stream) {
    Forward<int32_t>(input, output, width, height, x0, y0, levels, stream, false);
}

void fdwt97_block(float* input, float* output, int width, int height, int x0, int y0, int levels, cudaStream_t stream) {
    Forward<float>(input, output, width, height, x0, y0, levels, stream, false);
}

void ForwardTransformComponent(int* input, int* output, int width, int height, int x0, int y0, int levels,
                               bool lossless, cudaStream_t stream) {
    if (levels == 0 || width == 0 || height == 0) {
        j2kdevice::RequireCopy(
            cudaMemcpyAsync(output, input, size_t(width) * size_t(height) * 4, cudaMemcpyDeviceToDevice, stream));
        return;
    }
    float* in97 = reinterpret_cast<float*>(input);
    float* out97 = reinterpret_cast<float*>(output);
    cudacpu::pickForm(
        [&](auto) {
            if (lossless)
                ForwardTransformFused53(input, output, width, height, x0, y0, levels, stream);
            else
                ForwardTransformFused97(in97, out97, width, height, x0, y0, levels, stream);
        },
        [&](auto) {
            if (x0 <= 0 && y0 <= 0) {
                if (lossless)
                    dwt_lifting::ForwardTransformCDF53(input, output, width, height, levels, stream);
                else
                    dwt_lifting::ForwardTransformCDF97(in97, out97, width, height, levels, stream);
            } else {
                if (lossless)
                    fdwt53_block(input, output, width, height, x0, y0, levels, stream);
                else
                    fdwt97_block(in97, out97, width, height, x0, y0, levels, stream);
            }
        });
}
