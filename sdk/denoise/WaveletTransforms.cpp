// WaveletTransforms.cpp - launchers of the wavelet denoiser's stages: level shift and colour
// transform, multi-level lifting transforms, subband walk and shrinkage
#include "denoise/WaveletTransforms.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <cuda_kernel.h>
#include <cuda_model.h>
#include <cuda_runtime.h>

#include "core/MemSpace.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoException.h"
#include "denoise/WaveletIsa.h"

#include "denoise/WaveletKernels.h"
#include "denoise/WaveletLevelLaunch.h"

#include "denoise/WaveletGpuKernels.h"

namespace {

std::atomic<bool> avx2Allowed{true};

unsigned CeilDiv(uint64_t a, uint64_t b) { return unsigned((a + b - 1) / b); }

// Runs an element-wise kernel over `elements` elements chunk by chunk: make(chunk) builds the fused
// kernel of one chunk, gpu(grid, chunk) launches its GPU form. Launch results are not checked
// here: a failure shows at the next copy or synchronisation of the stream.
template <class Make, class Gpu>
void LaunchElementwise(uint64_t elements, const Make& make, const Gpu& gpu) {
    const unsigned chunks = ElementwiseChunkCount(elements);
    for (unsigned i = 0; i < chunks; ++i) {
        const dim3 grid(ElementwiseChunkBlocks(elements, i), 1, 1);
        cudacpu::pickForm(
            [&](auto) {
                (void)cudacpu::launchBlocks(grid, dim3(kElementwiseThreads, 1, 1), GetDefaultStream(), make(i));
            },
            [&](auto) { gpu(grid, i); });
    }
}

// Queues the GPU form of a kernel on the calling thread's default stream (an empty grid launches
// nothing).
template <class... P, class... A>
void LaunchGpu(void (*kernel)(P...), dim3 grid, dim3 block, A&&... args) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
    (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(), std::forward<A>(args)...);
}

const dim3 kElementBlock(kElementwiseThreads, 1, 1);

bool EightBit(lumoSurfaceFormat_t format) { return GetBitsPerChannelFromSurface(format) <= 8; }

float MaxSample(lumoSurfaceFormat_t format) {
    const unsigned bits = GetBitsPerChannelFromSurface(format);
    return float((bits >= 16 ? 65536.0 : double(1u << bits)) - 1.0);
}

bool Valid(int width, int height) { return width > 0 && height > 0; }

}  // namespace

void SetWaveletAvx2Allowed(bool allowed) { avx2Allowed.store(allowed); }
bool WaveletAvx2Active() { return avx2Allowed.load() && WaveletUseAvx2(); }

// ---- geometry ----

DyadicTree::DyadicTree(int width, int height, int levels) : levels_(levels), width_(width), height_(height) {
    if (levels < 0 || levels > kMaxLevels) LUMO_THROW(LUMO_INTERNAL_ERROR);
    int w = width;
    int h = height;
    for (int k = 0; k < levels; ++k) {
        widths_[3 * k] = w / 2;
        widths_[3 * k + 1] = (w + 1) / 2;
        widths_[3 * k + 2] = w / 2;
        heights_[3 * k] = h / 2;
        heights_[3 * k + 1] = h / 2;
        heights_[3 * k + 2] = (h + 1) / 2;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    widths_[3 * levels] = w;
    heights_[3 * levels] = h;
}

Rectangle DyadicTree::GetSubbandRectangle(int level, SubbandType type) const {
    if (level < 1 || level > levels_) return Rectangle();
    // Input size of the level.
    int w = width_;
    int h = height_;
    for (int k = 1; k < level; ++k) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    const int wl = (w + 1) / 2, wh = w / 2, hl = (h + 1) / 2, hh = h / 2;
    switch (type) {
        case HL:
            return Rectangle(wl, 0, wh, hl);
        case LH:
            return Rectangle(0, hl, wl, hh);
        case HH:
            return Rectangle(wl, hl, wh, hh);
        case LL:
            return level == levels_ ? Rectangle(0, 0, GetFinalWidth(), GetFinalHeight()) : Rectangle();
        default:
            return Rectangle();
    }
}

unsigned ElementwiseChunkCount(uint64_t elements) {
    return unsigned((elements + kElementwiseChunkElements - 1) / kElementwiseChunkElements);
}

unsigned ElementwiseChunkBlocks(uint64_t elements, unsigned index) {
    const uint64_t done = uint64_t(index) * kElementwiseChunkElements;
    if (done >= elements) return 0;
    const uint64_t remaining = elements - done;
    if (remaining <= kElementwiseChunkElements) return CeilDiv(remaining, kElementwiseThreads);
    return kElementwiseMaxBlocks;
}

// ---- level shift and colour transform ----

void Forward_shift(lumoSurfaceFormat_t format, float* plane, unsigned char* src, int width, int height) {
    if (!Valid(width, height)) return;
    const uint64_t elements = uint64_t(width) * unsigned(height);
    const unsigned w = unsigned(width);
    if (EightBit(format)) {
        const size_t pitch = GetPitchFromSurface(format, w);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::ForwardShiftKernel<uint8_t>{src, pitch, plane, w, elements, chunk, 128.0f};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::ForwardShift<uint8_t>, grid, kElementBlock, src, pitch, plane, w, elements,
                          chunk, 128.0f);
            });
    } else {
        const size_t pitch = GetPitchFromSurface(format, w) / 2;
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::ForwardShiftKernel<uint16_t>{
                    reinterpret_cast<const uint16_t*>(src), pitch, plane, w, elements, chunk, 32768.0f};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::ForwardShift<uint16_t>, grid, kElementBlock,
                          reinterpret_cast<const uint16_t*>(src), pitch, plane, w, elements, chunk, 32768.0f);
            });
    }
}

void Inverse_shift(lumoSurfaceFormat_t format, unsigned char* dst, float* plane, int width, int height) {
    if (!Valid(width, height)) return;
    const uint64_t elements = uint64_t(width) * unsigned(height);
    const unsigned w = unsigned(width);
    if (EightBit(format)) {
        const size_t pitch = GetPitchFromSurface(format, w);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::InverseShiftKernel<uint8_t>{dst, pitch, plane, w, elements, chunk, 128.0f, 255.0f};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::InverseShift<uint8_t>, grid, kElementBlock, dst, pitch, plane, w, elements,
                          chunk, 128.0f, 255.0f);
            });
    } else {
        const size_t pitch = GetPitchFromSurface(format, w) / 2;
        const float max = MaxSample(format);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::InverseShiftKernel<uint16_t>{
                    reinterpret_cast<uint16_t*>(dst), pitch, plane, w, elements, chunk, 32768.0f, max};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::InverseShift<uint16_t>, grid, kElementBlock, reinterpret_cast<uint16_t*>(dst),
                          pitch, plane, w, elements, chunk, 32768.0f, max);
            });
    }
}

void ForwardMCT_shift(lumoSurfaceFormat_t format, float** planes, unsigned char* srcR, unsigned char* srcG,
                      unsigned char* srcB, int width, int height) {
    if (!Valid(width, height)) return;
    const uint64_t elements = uint64_t(width) * unsigned(height);
    const unsigned w = unsigned(width);
    if (EightBit(format)) {
        const size_t pitch = GetPitchFromSurface(format, w);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::ForwardIct8Kernel{srcR, pitch, planes[0], planes[1], planes[2], w, elements, chunk};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::ForwardIct8, grid, kElementBlock, srcR, pitch, planes[0], planes[1], planes[2],
                          w, elements, chunk);
            });
    } else {
        const size_t pitch = GetPitchFromSurface(format, w) / 2;
        const float shift = float(1u << (GetBitsPerChannelFromSurface(format) - 1));
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::ForwardIct16Kernel{reinterpret_cast<const uint16_t*>(srcR),
                                                   reinterpret_cast<const uint16_t*>(srcG),
                                                   reinterpret_cast<const uint16_t*>(srcB),
                                                   pitch,
                                                   planes[0],
                                                   planes[1],
                                                   planes[2],
                                                   w,
                                                   elements,
                                                   chunk,
                                                   shift};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::ForwardIct16, grid, kElementBlock, reinterpret_cast<const uint16_t*>(srcR),
                          reinterpret_cast<const uint16_t*>(srcG), reinterpret_cast<const uint16_t*>(srcB), pitch,
                          planes[0], planes[1], planes[2], w, elements, chunk, shift);
            });
    }
}

void InverseMCT_shift(lumoSurfaceFormat_t format, unsigned char** dst, float** planes, int width, int height) {
    if (!Valid(width, height)) return;
    const uint64_t elements = uint64_t(width) * unsigned(height);
    const unsigned w = unsigned(width);
    if (EightBit(format)) {
        const size_t pitch = GetPitchFromSurface(format, w);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::InverseIct8Kernel{dst[0], pitch, planes[0], planes[1], planes[2], w, elements, chunk};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::InverseIct8, grid, kElementBlock, dst[0], pitch, planes[0], planes[1], planes[2],
                          w, elements, chunk);
            });
    } else {
        const size_t pitch = GetPitchFromSurface(format, w) / 2;
        const float shift = float(1u << (GetBitsPerChannelFromSurface(format) - 1));
        const float max = MaxSample(format);
        LaunchElementwise(
            elements,
            [&](unsigned chunk) {
                return wavelet::InverseIct16Kernel{reinterpret_cast<uint16_t*>(dst[0]),
                                                   reinterpret_cast<uint16_t*>(dst[1]),
                                                   reinterpret_cast<uint16_t*>(dst[2]),
                                                   pitch,
                                                   planes[0],
                                                   planes[1],
                                                   planes[2],
                                                   w,
                                                   elements,
                                                   chunk,
                                                   shift,
                                                   max};
            },
            [&](dim3 grid, unsigned chunk) {
                LaunchGpu(&waveletgpu::InverseIct16, grid, kElementBlock, reinterpret_cast<uint16_t*>(dst[0]),
                          reinterpret_cast<uint16_t*>(dst[1]), reinterpret_cast<uint16_t*>(dst[2]), pitch, planes[0],
                          planes[1], planes[2], w, elements, chunk, shift, max);
            });
    }
}

// ---- transforms ----

namespace dwt_lifting {

namespace {

enum class Wavelet { Cdf97 = 0, Cdf53 = 1 };

// A forward level from a float plane of width w (`planes` of them, `stride` floats apart).
LevelIo ForwardIo(const float* in, float* out, int w, int planes, size_t stride) {
    return {in, size_t(w) * sizeof(float), out, 0, 0, 0.0f, 0.0f, nullptr, planes, stride * sizeof(float), stride};
}
// An inverse level into a float plane of width w.
LevelIo InverseIo(const float* in, float* out, int w, int planes, size_t stride) {
    return {in, 0, out, size_t(w) * sizeof(float), 0, 0.0f, 0.0f, nullptr, planes, stride, stride * sizeof(float)};
}

// One level; 9/7 scales by the pair (low, high) given.
// The GPU form of one level: blocks of 64 threads over 64 columns and 6 ceil(h / 90) (9/7) or
// 8 ceil(h / 120) (5/3) rows, block z the plane.
template <class W>
void LevelGpu(bool inverse, const LevelIo& io, int w, int h, wavelet::LevelScale scale) {
    using Shape = waveletgpu::LevelShape<W>;
    const int rows = Shape::kStep * ((h + Shape::kSpan - 1) / Shape::kSpan);
    const dim3 grid(CeilDiv(unsigned(w), waveletgpu::kLevelThreads), CeilDiv(unsigned(h), unsigned(rows)),
                    unsigned(io.planes > 1 ? io.planes : 1));
    const dim3 block(waveletgpu::kLevelThreads, 1, 1);
    if (!inverse) {
        float* out = static_cast<float*>(io.out);
        switch (io.sampleBytes) {
            case 1:
                return LaunchGpu(&waveletgpu::ForwardLevel<W, uint8_t>, grid, block, io.in, io.inPitch, out, w, h, rows,
                                 scale, io.offset, io.ll, io.inStride, io.outStride);
            case 2:
                return LaunchGpu(&waveletgpu::ForwardLevel<W, uint16_t>, grid, block, io.in, io.inPitch, out, w, h,
                                 rows, scale, io.offset, io.ll, io.inStride, io.outStride);
            default:
                return LaunchGpu(&waveletgpu::ForwardLevel<W, float>, grid, block, io.in, io.inPitch, out, w, h, rows,
                                 scale, 0.0f, io.ll, io.inStride, io.outStride);
        }
    }
    const float* in = static_cast<const float*>(io.in);
    switch (io.sampleBytes) {
        case 1:
            return LaunchGpu(&waveletgpu::InverseLevel<W, uint8_t>, grid, block, in, io.out, io.outPitch, w, h, rows,
                             scale, io.offset, io.max, io.ll, io.inStride, io.outStride);
        case 2:
            return LaunchGpu(&waveletgpu::InverseLevel<W, uint16_t>, grid, block, in, io.out, io.outPitch, w, h, rows,
                             scale, io.offset, io.max, io.ll, io.inStride, io.outStride);
        default:
            return LaunchGpu(&waveletgpu::InverseLevel<W, float>, grid, block, in, io.out, io.outPitch, w, h, rows,
                             scale, 0.0f, 0.0f, io.ll, io.inStride, io.outStride);
    }
}

void Level(Wavelet wavelet, bool inverse, const LevelIo& io, int w, int h, wavelet::LevelScale scale) {
    cudacpu::pickForm(
        [&](auto) {
            const LevelGeometry g = LevelTiles(w, h);
            const dim3 grid(g.gridX, g.gridY, unsigned(io.planes > 1 ? io.planes : 1));
            const int rows = int(g.rowsPerBlock);
            if (WaveletAvx2Active())
                (void)WaveletLevelAvx2(inverse, int(wavelet), io, w, h, grid, rows, scale.apply, scale.low, scale.high);
            else
                (void)wavelet::LaunchLevel(inverse, int(wavelet), io, w, h, grid, rows, scale);
        },
        [&](auto) {
            if (wavelet == Wavelet::Cdf97)
                LevelGpu<wavelet::Cdf97>(inverse, io, w, h, scale);
            else
                LevelGpu<wavelet::Cdf53>(inverse, io, w, h, scale);
        });
}

// Copies count floats on the stream and waits for it (a failed copy: LUMO_EXECUTION_FAILURE).
void CopyLevel(float* dst, const float* src, uint64_t count) {
    CopyAsync(dst, src, static_cast<unsigned long>(count), cudaMemcpyDeviceToDevice);
    DefaultStreamSynchronize();
}

// `first` is where the first level reads (null: the plane `in`). With a `spare` plane the LL of
// every level but the last goes to spare and `in` by turns and the next level reads it there;
// without one it goes to its place in `out` and is copied to `in` (a failed copy:
// LUMO_EXECUTION_FAILURE).
void Forward(Wavelet wavelet, const LevelIo* first, float* in, float* out, float* spare, int w, int h, int levels,
             wavelet::LevelScale scale, int planes = 1, size_t stride = 0) {
    if (!Valid(w, h)) return;
    if (planes > 1 && spare == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const int n = levels < 1 ? 1 : levels;
    const float* src = in;
    for (int k = 1; k <= n; ++k) {
        LevelIo io = (k == 1 && first != nullptr) ? *first : ForwardIo(src, out, w, planes, stride);
        io.out = out;
        io.ll = (k < n && spare != nullptr) ? ((k & 1) ? spare : in) : nullptr;
        Level(wavelet, false, io, w, h, scale);
        if (k == n) return;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        if (io.ll != nullptr) {
            src = io.ll;
        } else {
            CopyLevel(in, out, uint64_t(w) * unsigned(h));
            src = in;
        }
    }
}

// `last` is where the last (finest) level writes (null: the plane `out`). With a `spare` plane
// each level reads the LL that the coarser one left in `out` or spare by turns; without one the
// reconstructed LL is copied into `in` first.
void Reverse(Wavelet wavelet, const LevelIo* last, float* in, float* out, float* spare, int w, int h, int levels,
             wavelet::LevelScale scale, int planes = 1, size_t stride = 0) {
    if (!Valid(w, h)) return;
    if (planes > 1 && spare == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (spare == nullptr) {
        if (levels > 1) {
            const int wc = (w + 1) / 2, hc = (h + 1) / 2;
            Reverse(wavelet, nullptr, in, out, nullptr, wc, hc, levels - 1, scale);
            CopyLevel(in, out, uint64_t(wc) * unsigned(hc));
        }
        if (last != nullptr)
            Level(wavelet, true, *last, w, h, scale);
        else
            Level(wavelet, true, InverseIo(in, out, w, 1, 0), w, h, scale);
        return;
    }
    const int n = levels < 1 ? 1 : levels;
    if (n > DyadicTree::kMaxLevels) LUMO_THROW(LUMO_INTERNAL_ERROR);
    int ws[DyadicTree::kMaxLevels + 1], hs[DyadicTree::kMaxLevels + 1];
    ws[0] = w;
    hs[0] = h;
    for (int k = 1; k <= n; ++k) ws[k] = (ws[k - 1] + 1) / 2, hs[k] = (hs[k - 1] + 1) / 2;
    float* ll = nullptr;  // the LL of the level being inverted; null: its place in `in`
    for (int k = n; k >= 1; --k) {
        float* dest = (k & 1) ? out : spare;
        LevelIo io = (k == 1 && last != nullptr) ? *last : InverseIo(in, dest, ws[k - 1], planes, stride);
        io.in = in;
        io.ll = ll;
        Level(wavelet, true, io, ws[k - 1], hs[k - 1], scale);
        ll = dest;
    }
}

wavelet::LevelScale ForwardScale(Scale97 s) { return {true, wavelet::Cdf97::kInvK * s.p, wavelet::Cdf97::kK * s.q}; }
wavelet::LevelScale InverseScale(Scale97 s) { return {true, wavelet::Cdf97::kK * s.q, wavelet::Cdf97::kInvK * s.p}; }

}  // namespace

LevelGeometry LevelTiles(int width, int height) {
    return {CeilDiv(unsigned(width), wavelet::kTile), CeilDiv(unsigned(height), wavelet::kTileRows),
            unsigned(wavelet::kTileRows)};
}

void ForwardTransformCDF97(float* in, float* out, int width, int height, int levels, Scale97 scale, float* spare) {
    Forward(Wavelet::Cdf97, nullptr, in, out, spare, width, height, levels, ForwardScale(scale));
}
void ForwardTransformCDF53(float* in, float* out, int width, int height, int levels, float* spare) {
    Forward(Wavelet::Cdf53, nullptr, in, out, spare, width, height, levels, wavelet::LevelScale());
}
void ReverseTransformCDF97(float* in, float* out, int width, int height, int levels, Scale97 scale, float* spare) {
    Reverse(Wavelet::Cdf97, nullptr, in, out, spare, width, height, levels, InverseScale(scale));
}
void ReverseTransformCDF53(float* in, float* out, int width, int height, int levels, float* spare) {
    Reverse(Wavelet::Cdf53, nullptr, in, out, spare, width, height, levels, wavelet::LevelScale());
}

void ForwardFromSurface(lumoWaveletType_t wavelet, const LevelIo& first, float* in, float* out, float* spare, int width,
                        int height, int levels) {
    const int planes = first.planes > 1 ? first.planes : 1;
    if (wavelet == LUMO_CDF_9_7)
        Forward(Wavelet::Cdf97, &first, in, out, spare, width, height, levels, ForwardScale(Scale97()), planes,
                first.outStride);
    else
        Forward(Wavelet::Cdf53, &first, in, out, spare, width, height, levels, wavelet::LevelScale(), planes,
                first.outStride);
}
void ReverseToSurface(lumoWaveletType_t wavelet, const LevelIo& last, float* in, float* out, float* spare, int width,
                      int height, int levels) {
    const int planes = last.planes > 1 ? last.planes : 1;
    if (wavelet == LUMO_CDF_9_7)
        Reverse(Wavelet::Cdf97, &last, in, out, spare, width, height, levels, InverseScale(Scale97()), planes,
                last.inStride);
    else
        Reverse(Wavelet::Cdf53, &last, in, out, spare, width, height, levels, wavelet::LevelScale(), planes,
                last.inStride);
}

}  // namespace dwt_lifting

// ---- shrinkage ----

void ComputeLevelThresholds(float baseThreshold, const float* thresholdPerLevel, int levels, float* thresholds) {
    int at = 0;
    for (int level = levels; level >= 1; --level) {
        const float t = baseThreshold * thresholdPerLevel[3 * (level - 1)] / std::ldexp(1.0f, level - 1);
        thresholds[at++] = t;
        thresholds[at++] = t;
        thresholds[at++] = t;
    }
}

namespace {

// Calls op(F, S) with the shrink rule F (1 hard, 2 soft, 3 garrote) and whether the gain scales,
// as integral constants; other rules call nothing.
template <class Op>
void ByShrinkRule(int function, bool scaled, const Op& op) {
    using No = std::false_type;
    using Yes = std::true_type;
    switch (function * 2 + (scaled ? 1 : 0)) {
        case 2:
            return op(std::integral_constant<int, 1>(), No());
        case 3:
            return op(std::integral_constant<int, 1>(), Yes());
        case 4:
            return op(std::integral_constant<int, 2>(), No());
        case 5:
            return op(std::integral_constant<int, 2>(), Yes());
        case 6:
            return op(std::integral_constant<int, 3>(), No());
        case 7:
            return op(std::integral_constant<int, 3>(), Yes());
        default:
            return;
    }
}

void LaunchShrink(int function, bool scaled, dim3 grid, float* data, unsigned width, unsigned height, float threshold,
                  unsigned chunk, float gain) {
    cudacpu::pickForm(
        [&](auto) {
            if (WaveletAvx2Active()) {
                (void)WaveletShrinkAvx2(function, scaled, grid, data, width, height, threshold, chunk, gain);
                return;
            }
            ByShrinkRule(function, scaled, [&](auto f, auto s) {
                (void)cudacpu::launchBlocks(grid, kElementBlock, GetDefaultStream(),
                                            wavelet::ShrinkKernel<decltype(f)::value, decltype(s)::value>{
                                                data, width, height, threshold, chunk, gain});
            });
        },
        [&](auto) {
            ByShrinkRule(function, scaled, [&](auto f, auto s) {
                LaunchGpu(&waveletgpu::Shrink<decltype(f)::value, decltype(s)::value>, grid, kElementBlock, data, width,
                          height, threshold, chunk, gain);
            });
        });
}

}  // namespace

void ShrinkSubbandsScalar(float* coefficients, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                          int levels, const float* thresholds, float enhance) {
    if (!Valid(width, height) || levels <= 0) return;
    const DyadicTree tree(width, height, levels);
    const bool scaled = enhance != 1.0f;
    const float gain = scaled ? enhance : 1.0f;
    const int f = int(function);
    float* at = coefficients + size_t(tree.GetFinalWidth()) * unsigned(tree.GetFinalHeight());
    int index = 0;
    for (int level = levels; level >= 1; --level) {
        for (SubbandType type : {HL, LH, HH}) {
            const Rectangle r = tree.GetSubbandRectangle(level, type);
            const float threshold = thresholds[index++];
            const uint64_t size = uint64_t(unsigned(r.Width())) * unsigned(r.Height());
            if (f >= 1 && f <= 3) {
                const unsigned chunks = ElementwiseChunkCount(size);
                for (unsigned chunk = 0; chunk < chunks; ++chunk)
                    LaunchShrink(f, scaled, dim3(ElementwiseChunkBlocks(size, chunk), 1, 1), at, unsigned(r.Width()),
                                 unsigned(r.Height()), threshold, chunk, gain);
            }
            at += size;
        }
    }
}

void ShrinkLevelsFused(float* coefficients, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                       int levels, const float* thresholds, float enhance, int planes, size_t stride) {
    const int f = int(function);
    if (!Valid(width, height) || levels <= 0 || f < 1 || f > 3) return;
    if (levels > wavelet::kMaxLevelRuns) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const DyadicTree tree(width, height, levels);
    wavelet::LevelRuns runs{};
    runs.count = levels;
    uint64_t at = uint64_t(unsigned(tree.GetFinalWidth())) * unsigned(tree.GetFinalHeight());
    for (int i = 0; i < levels; ++i) {
        const int level = levels - i;
        runs.start[i] = at;
        runs.threshold[i] = thresholds[3 * i];
        for (SubbandType type : {HL, LH, HH}) at += uint64_t(unsigned(tree.GetSubbandRectangle(level, type).Size()));
    }
    runs.start[levels] = at;
    if (at <= runs.start[0]) return;
    const dim3 grid(CeilDiv(at - runs.start[0], wavelet::kShrinkBlock), unsigned(planes > 1 ? planes : 1), 1);
    const bool scaled = enhance != 1.0f;
    const float gain = scaled ? enhance : 1.0f;
    cudacpu::pickForm(
        [&](auto) {
            if (WaveletAvx2Active()) {
                (void)WaveletShrinkLevelsAvx2(f, scaled, grid, coefficients, runs.count, runs.start, runs.threshold,
                                              gain, stride);
                return;
            }
            ByShrinkRule(f, scaled, [&](auto fc, auto sc) {
                (void)cudacpu::launchBlocks(grid, kElementBlock, GetDefaultStream(),
                                            wavelet::ShrinkLevelsKernel<decltype(fc)::value, decltype(sc)::value>{
                                                coefficients, runs, gain, stride});
            });
        },
        [&](auto) {
            ByShrinkRule(f, scaled, [&](auto fc, auto sc) {
                LaunchGpu(&waveletgpu::ShrinkLevels<decltype(fc)::value, decltype(sc)::value>, grid, kElementBlock,
                          coefficients, runs, gain, stride);
            });
        });
}

int RunShrinkageAlgorithm(float** result, float* coefficients, int width, int height, float* work,
                          lumoDenoiseThresholdFunctionType_t function, int levels, float threshold,
                          const float* thresholdPerLevel, float enhance) {
    (void)work;
    if (result != nullptr) *result = coefficients;
    if (threshold == 0.0f && enhance == 1.0f) return 0;
    if (levels <= 0) return 0;
    if (levels > DyadicTree::kMaxLevels) LUMO_THROW(LUMO_INTERNAL_ERROR);
    float thresholds[3 * DyadicTree::kMaxLevels];
    ComputeLevelThresholds(threshold, thresholdPerLevel, levels, thresholds);
    // On the CPU device one launch covers every level; ShrinkSubbandsScalar is the same per subband.
    ShrinkLevelsFused(coefficients, width, height, function, levels, thresholds, enhance);
    return 0;
}

void DenoiseGrayFused(lumoSurfaceFormat_t format, const unsigned char* src, unsigned char* dst, float** planes,
                      int width, int height, lumoDenoiseThresholdFunctionType_t function, float threshold,
                      const float* thresholdPerLevel, lumoWaveletType_t wavelet, int levels, float enhance,
                      int planeCount, size_t sampleStride, size_t floatStride) {
    if (!Valid(width, height)) return;
    if (planeCount < 1) planeCount = 1;
    if (wavelet != LUMO_CDF_9_7 && wavelet != LUMO_CDF_5_3) {
        for (int p = 0; p < planeCount; ++p) {
            Forward_shift(format, planes[0], const_cast<unsigned char*>(src) + p * sampleStride, width, height);
            Inverse_shift(format, dst + p * sampleStride, planes[0], width, height);
        }
        return;
    }
    const unsigned w = unsigned(width);
    const bool eight = EightBit(format);
    const size_t pitch = GetPitchFromSurface(format, w);
    const int bytes = eight ? 1 : 2;
    const float offset = eight ? 128.0f : 32768.0f;
    const float max = eight ? 255.0f : MaxSample(format);
    const LevelIo first{src, pitch, planes[3], 0, bytes, offset, max, nullptr, planeCount, sampleStride, floatStride};
    dwt_lifting::ForwardFromSurface(wavelet, first, planes[0], planes[3], planes[4], width, height, levels);
    if (!(threshold == 0.0f && enhance == 1.0f) && levels > 0) {
        if (levels > DyadicTree::kMaxLevels) LUMO_THROW(LUMO_INTERNAL_ERROR);
        float thresholds[3 * DyadicTree::kMaxLevels];
        ComputeLevelThresholds(threshold, thresholdPerLevel, levels, thresholds);
        ShrinkLevelsFused(planes[3], width, height, function, levels, thresholds, enhance, planeCount, floatStride);
    }
    const LevelIo last{planes[3], 0, dst, pitch, bytes, offset, max, nullptr, planeCount, floatStride, sampleStride};
    dwt_lifting::ReverseToSurface(wavelet, last, planes[3], planes[0], planes[4], width, height, levels);
}

int RunDenoiseGPU(float** planes, int width, int height, lumoDenoiseThresholdFunctionType_t function,
                  const float* threshold, const float* thresholdPerLevel, lumoWaveletType_t wavelet, int levels,
                  const float* enhance) {
    if (wavelet != LUMO_CDF_9_7 && wavelet != LUMO_CDF_5_3) return 0;
    if (!Valid(width, height)) return 0;
    float* coefficients = planes[3];
    for (int i = 0; i < 3; ++i) {
        if (planes[i] == nullptr) continue;
        if (wavelet == LUMO_CDF_9_7)
            dwt_lifting::ForwardTransformCDF97(planes[i], coefficients, width, height, levels, {}, planes[4]);
        else
            dwt_lifting::ForwardTransformCDF53(planes[i], coefficients, width, height, levels, planes[4]);
        float* shrunk = nullptr;
        RunShrinkageAlgorithm(&shrunk, coefficients, width, height, planes[4], function, levels, threshold[i],
                              thresholdPerLevel + i, enhance[i]);
        if (wavelet == LUMO_CDF_9_7)
            dwt_lifting::ReverseTransformCDF97(coefficients, planes[i], width, height, levels, {}, planes[4]);
        else
            dwt_lifting::ReverseTransformCDF53(coefficients, planes[i], width, height, levels, planes[4]);
    }
    return 0;
}
