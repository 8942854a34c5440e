// Histogram.cpp - histogram components: creation checks, launch set-up, the partial counting
// kernels, the merges and the copy of the result to the host
#include "histogram/Histogram.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <cuda_kernel.h>
#include <cuda_runtime.h>

#include "core/BaseTrace.h"
#include "core/Checks.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/SurfaceTraits.h"
#include "core/lumoDeviceSurfaceBuffer.h"
#include "core/lumoException.h"
#include "histogram/HistogramGpuKernels.h"

namespace {

// Rounds the quotient up: 768 over 128 gives 6, 769 gives 7, and a = 0 gives 0. The sum is formed
// in 64 bits, so products such as 3 x bins do not wrap before the division; b must not be 0.
unsigned CeilDiv(uint64_t a, uint64_t b) { return unsigned((a + b - 1) / b); }

void WriteMessage(const char* text) {
    if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage(text);
}

// ---- counting kernels: each block counts its band of rows into its own slice ----

// One-channel samples; 8-bit samples are their own bin, wider ones are scaled to `bins`.
template <class T>
struct Count1CKernel {
    // Holds blocks x bins counters, one slice per block. The kernel adds to them, so they must be
    // zero before the launch; HistogramBase::ClearPartial does that.
    unsigned* partial;
    const unsigned char* data;
    size_t pitch;
    unsigned width;
    unsigned height;
    // Must cover every value that Bin can return. For 8-bit samples that means 256, because the
    // sample itself is the index; Histogram_Default8 refuses other counts.
    unsigned bins;
    unsigned bits;
    // The number of blocks launched, gridX x gridY. It has to match the grid, since BandOf divides
    // the rows by it and each block takes the band of its own index.
    unsigned blocks;
    LUMO_DEVICE unsigned Bin(unsigned v) const { return sizeof(T) == 1 ? v : SampleBin(v, bins, bits); }
    LUMO_DEVICE void operator()(dim3 block) const {
        // The one-channel grid is a single column (gridX is 1 in CommonKernelParams), so the row
        // stride of the block index is 1 and the index equals block.y.
        const unsigned index = block.y * 1u + block.x;
        const Band band = BandOf(index, blocks, height);
        unsigned* slice = partial + size_t(index) * bins;
        constexpr unsigned kLocal = 1024;
        if (bins <= kLocal) {
            // Four interleaved sub-histograms, so runs of one value do not wait on one counter.
            unsigned local[4][kLocal];
            // Only the first `bins` counters of each sub-histogram are cleared, which is enough
            // because Bin stays below `bins` and the sum at the end reads no further.
            for (auto& l : local) std::memset(l, 0, sizeof(unsigned) * bins);
            for (unsigned y = band.first; y < band.end; ++y) {
                const T* row = reinterpret_cast<const T*>(data + y * pitch);
                unsigned x = 0;
                for (; x + 4 <= width; x += 4) {
                    ++local[0][Bin(row[x])];
                    ++local[1][Bin(row[x + 1])];
                    ++local[2][Bin(row[x + 2])];
                    ++local[3][Bin(row[x + 3])];
                }
                // The 0 to 3 samples left after the groups of four go to the first sub-histogram.
                // Which one takes them does not matter, as all four are summed below.
                for (; x < width; ++x) ++local[0][Bin(row[x])];
            }
            for (unsigned b = 0; b < bins; ++b) slice[b] += local[0][b] + local[1][b] + local[2][b] + local[3][b];
        } else {
            // Above 1024 bins the local arrays would be too small, so the samples are counted
            // straight into the block's slice. Slices of different blocks do not overlap, so plain
            // increments suffice.
            for (unsigned y = band.first; y < band.end; ++y) {
                const T* row = reinterpret_cast<const T*>(data + y * pitch);
                for (unsigned x = 0; x < width; ++x) ++slice[Bin(row[x])];
            }
        }
    }
};

// RGB8: three blocks of 256 counters (R, G, B) per slice.
struct Count3CKernel {
    unsigned* partial;
    const unsigned char* data;
    size_t pitch;
    unsigned width;
    unsigned height;
    unsigned gridX;
    unsigned blocks;
    LUMO_DEVICE void operator()(dim3 block) const {
        // The grid has two dimensions here and its width depends on the image and the device, so
        // gridX must be the value used for the launch. A different one would give two blocks the
        // same slice or leave bands uncounted.
        const unsigned index = block.y * gridX + block.x;
        const Band band = BandOf(index, blocks, height);
        // Two sets of counters for even and odd pixels, so neighbours of one value do not wait on
        // one counter; added into the block's slice at the end.
        unsigned local[2][3][256];
        std::memset(local, 0, sizeof(local));
        for (unsigned y = band.first; y < band.end; ++y) {
            const unsigned char* row = data + y * pitch;
            unsigned x = 0;
            // Takes two pixels, six bytes, per step: bytes 0 to 2 go to the even set and 3 to 5 to
            // the odd set. With an odd width the last pixel is counted after the loop; for width 5
            // that is pixel 4, at byte 12.
            for (; x + 2 <= width; x += 2) {
                const unsigned char* p = row + 3 * x;
                ++local[0][0][p[0]];
                ++local[0][1][p[1]];
                ++local[0][2][p[2]];
                ++local[1][0][p[3]];
                ++local[1][1][p[4]];
                ++local[1][2][p[5]];
            }
            if (x < width) {
                const unsigned char* p = row + 3 * x;
                ++local[0][0][p[0]];
                ++local[0][1][p[1]];
                ++local[0][2][p[2]];
            }
        }
        // The slice size is fixed at 3 x 256 counters, the same stride that Histogram_Default8
        // passes to the merge as perBlock. This holds only because that launcher insists on 256
        // bins.
        unsigned* slice = partial + size_t(index) * 3 * 256;
        if (band.end > band.first)
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned v = 0; v < 256; ++v) slice[c * 256 + v] += local[0][c][v] + local[1][c][v];
    }
};

// Channel (R 0, G1 1, G2 2, B 3) of each cell position (row parity * 2 + column parity) per
// pattern; G1 is the green of the rows that hold red.
constexpr unsigned char kCellChannels[5][4] = {
    {0, 0, 0, 0},  // none
    {0, 1, 2, 3},  // RGGB
    {3, 2, 1, 0},  // BGGR
    {2, 3, 0, 1},  // GBRG
    {1, 0, 3, 2},  // GRBG
};

// A Bayer mosaic from an even origin: the four cell positions into R, G, B (type 1: both greens
// into G) or R, G1, G2, B (type 2). Bands of whole row pairs.
template <class T>
struct CountBayerKernel {
    unsigned* partial;
    const unsigned char* data;
    size_t pitch;
    unsigned width;
    unsigned height;
    unsigned bins;
    unsigned bits;
    // Also the number of counter groups in a slice, so a block's slice holds channels x bins
    // counters; the merge must be given the same product as its stride.
    unsigned channels;  // 3 or 4
    // Output channel of each cell position, indexed by row parity x 2 + column parity. The values
    // must stay below `channels`, or the counts would land in the next block's slice.
    unsigned char cell[4];
    unsigned blocks;
    LUMO_DEVICE unsigned Bin(unsigned v) const { return sizeof(T) == 1 ? v : SampleBin(v, bins, bits); }
    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned index = block.y * 16u + block.x;
        // Rows are shared out in pairs, and an odd height is rounded up: 5 rows make 3 pairs. The
        // last pair then has only one row, which the y < height test in the loop below takes care
        // of.
        const Band pairs = BandOf(index, blocks, (height + 1) / 2);
        unsigned* slice = partial + size_t(index) * channels * bins;
        for (unsigned y = 2 * pairs.first; y < 2 * pairs.end && y < height; ++y) {
            const T* row = reinterpret_cast<const T*>(data + y * pitch);
            // Along one row the colours alternate between two channels, so both counter groups are
            // looked up once per row. With RGGB and three channels, row 0 uses groups 0 and 1 (R,
            // G) and row 1 uses groups 1 and 2 (G, B).
            unsigned* even = slice + size_t(cell[(y & 1) * 2]) * bins;
            unsigned* odd = slice + size_t(cell[(y & 1) * 2 + 1]) * bins;
            unsigned x = 0;
            for (; x + 2 <= width; x += 2) {
                ++even[Bin(row[x])];
                ++odd[Bin(row[x + 1])];
            }
            // With an odd width the last column has an even index, so its sample belongs to the
            // channel of the even columns.
            if (x < width) ++even[Bin(row[x])];
        }
    }
};

// Sums counter k of every block's partial set (perBlock counters apart) into the result.
struct MergeKernel {
    const unsigned* partial;
    unsigned* result;
    unsigned blocks;
    // Counters in one block's slice and so the distance between the same counter of neighbouring
    // blocks: bins for one channel, 3 x bins for RGB, and 3 or 4 x bins for Bayer.
    unsigned perBlock;
    // The number of result counters one merge block produces. LaunchMerge sets it to 1 for the
    // one-channel form and to the block size otherwise.
    unsigned threads;
    LUMO_DEVICE void operator()(dim3 block) const {
        const unsigned first = block.x * threads;
        // The last block may own fewer counters than the others. With 1000 counters and 128 per
        // block, block 7 takes 896 to 999. The sum is assigned, not added, so the result area
        // needs no clearing beforehand.
        const unsigned end = first + threads < perBlock ? first + threads : perBlock;
        for (unsigned k = first; k < end; ++k) {
            unsigned sum = 0;
            for (unsigned b = 0; b < blocks; ++b) sum += partial[size_t(b) * perBlock + k];
            result[k] = sum;
        }
    }
};

// Parade: each block owns whole column groups, clears their counters and counts them.
struct ParadeKernel {
    // Three runs of `bins` counters (R, G, B) for each column group, the groups one after another.
    // Blocks write here directly, without partial slices or a merge, since no two blocks share a
    // group.
    unsigned* result;
    const unsigned char* data;
    size_t pitch;
    unsigned width;
    unsigned height;
    unsigned step;
    unsigned bins;
    unsigned blocks;
    LUMO_DEVICE void operator()(dim3 block) const {
        // The last group may be narrower: width 100 and step 32 give 4 groups, the last one
        // holding columns 96 to 99. The sum is taken in 64 bits because a very large step would
        // wrap it in 32.
        const unsigned groups = unsigned((uint64_t(width) + step - 1) / step);
        const Band mine = BandOf(block.x, blocks, groups);
        for (unsigned g = mine.first; g < mine.end; ++g) {
            unsigned* r = result + size_t(g) * 3 * bins;
            // The counters are cleared here because Calculate does not call ClearPartial for a
            // parade; otherwise the counts of the previous call would be added in.
            std::memset(r, 0, sizeof(unsigned) * 3 * bins);
            unsigned* gr = r + bins;
            unsigned* b = gr + bins;
            const unsigned x0 = unsigned(uint64_t(g) * step);
            const unsigned x1 = uint64_t(x0) + step < width ? x0 + step : width;
            for (unsigned y = 0; y < height; ++y) {
                const unsigned char* row = data + y * pitch;
                for (unsigned x = x0; x < x1; ++x) {
                    ++r[row[3 * x]];
                    ++gr[row[3 * x + 1]];
                    ++b[row[3 * x + 2]];
                }
            }
        }
    }
};

// The launch status is dropped at this point; each Histogram_ function calls LogCudaError once
// after its launches. The work goes to the default stream, the same one CopyHist uses, so the copy
// is queued behind the kernels.
template <class K>
void Launch(unsigned gx, unsigned gy, unsigned bx, unsigned by, unsigned shared, const K& k) {
    (void)cudacpu::launchBlocks(dim3(gx, gy, 1), dim3(bx, by, 1), size_t(shared), GetDefaultStream(), k);
}

// The merge: the one-channel form has a block per bin (1024 bytes of shared memory for its
// reduction), the others a thread per counter.
// (A template, so that a GPU build, which never takes the fused road, never instantiates it.)
template <class Params>
void LaunchMerge(const Params& p, const unsigned* partial, unsigned* result, unsigned blocks, unsigned perBlock) {
    // A mergeShared of 1024 marks the one-channel form, whose grid has one block per bin. The
    // other parameter sets have 0 there and blocks of 128 threads; RGB with 256 bins has 768
    // counters and so 6 merge blocks.
    const unsigned counters = p.mergeShared == 1024 ? 1u : p.mergeBlockX * p.mergeBlockY;
    Launch(p.mergeGridX, p.mergeGridY, p.mergeBlockX, p.mergeBlockY, p.mergeShared,
           MergeKernel{partial, result, blocks, perBlock, counters});
}

// Address of the region's first pixel. bytesPerPixel covers all interleaved channels, and the row
// offset is computed in 64 bits so that large surfaces do not wrap. Nothing is checked here;
// callers run CheckRoi first.
const unsigned char* RoiData(const lumoDeviceSurfaceBuffer_t& src, unsigned x, unsigned y, unsigned bytesPerPixel) {
    return static_cast<const unsigned char*>(src.GetChannelR()) + uint64_t(src.pitch) * y + uint64_t(x) * bytesPerPixel;
}

}  // namespace

// Smallest power of two not below v: 5 becomes 4, the shifts fill it to 7, and the result is 8.
// The initial decrement keeps exact powers as they are, so 8 stays 8. For 0, and for values above
// 2^31, the arithmetic wraps and the result is 0.
unsigned NextPow2(unsigned v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

// Chooses the grid, block, shared memory and merge sizes for one or three channels; other counts
// throw. One channel has a fixed grid of 240 blocks and ignores the image and device arguments,
// while RGB shapes its grid after both.
kernelParams_t CommonKernelParams(unsigned channels, unsigned bins, unsigned width, unsigned height, unsigned smCount,
                                  unsigned maxThreadsPerSm) {
    kernelParams_t p{};
    if (channels == 1) {
        p = {240, 16, 16, 1, 240, 32 * bins, 256, 1, bins, 1, 1024};
        return p;
    }
    if (channels != 3) {
        char text[96];
        std::snprintf(text, sizeof(text), "Unsupported number of channels per pixel: %u", channels);
        WriteMessage(text);
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    const unsigned blocks = 4 * smCount * (maxThreadsPerSm / 128);
    // Makes the grid follow the aspect ratio. With 1920 x 1080 and 320 blocks, x is 480 x 320 /
    // 1080 = 142, its root is cut to 11, r becomes 16 and gy 20. When r does not divide the block
    // count, gy is rounded up and the grid holds a few blocks more.
    const unsigned x = height == 0 ? 0 : unsigned(uint64_t(width / 4) * blocks / height);
    unsigned r = NextPow2(unsigned(std::sqrt(double(x))));
    // NextPow2 returns 0 for 0, which happens for a very narrow or empty image or a device count
    // of 0. One column is then used, as CeilDiv below divides by r.
    if (r == 0) r = 1;
    unsigned gy = CeilDiv(blocks ? blocks : 1, r);
    if (gy == 0) gy = 1;
    // The first value counts partial histograms of `bins` counters, three per block. It must stay
    // equal to 3 x gridX x gridY, since every block writes its own slice of that size.
    p = {3 * r * gy, 32, 4, r, gy, 12 * (bins + 1), 128, 1, CeilDiv(3ull * bins, 128), 1, 0};
    return p;
}

// A fixed grid of 16 x 16 blocks, each with n histograms, hence 256 x n partial ones.
// CountBayerKernel has the row stride of 16 written into its block index, so the two must be
// changed together.
kernelParams_t BayerKernelParams(lumoHistogramType_t type, unsigned bins) {
    const unsigned n = type == LUMO_HISTOGRAM_BAYER_G1G2 ? 4 : 3;
    return {256 * n, 32, 4, 16, 16, 4 * n * bins, 128, 1, CeilDiv(uint64_t(n) * bins, 128), 1, 0};
}

// The leading 0 means no partial histograms, as a parade counts directly into the result. There is
// one block for every 32 columns of the surface width; a width of 0 still gets one block.
kernelParams_t ParadeKernelParams(unsigned bins, unsigned width) {
    return {0, 32, 32, CeilDiv(width ? width : 1, 32), 1, 128 * bins, 128, 1, CeilDiv(3ull * bins, 128), 1, 0};
}

// ---- launchers ----

namespace {

// Samples before the ROI's first word boundary: 0 at column 0, else 4 - (x mod 4).
unsigned LeadOf(unsigned roiX) { return roiX == 0 ? 0 : 4 - roiX % 4; }

// The GPU forms' merges: a block per bin for one channel, a thread per counter otherwise.
void LaunchGpuMerge(const kernelParams_t& p, const unsigned* partial, unsigned* result, unsigned blocks,
                    unsigned perBlock, bool oneChannel) {
    const dim3 grid(p.mergeGridX, p.mergeGridY, 1), block(p.mergeBlockX, p.mergeBlockY, 1);
    if (oneChannel)
        (void)cudacpu::launchKernel(&histgpu::mergeHistogram1C_Kernel, grid, block, size_t(p.mergeShared),
                                    GetDefaultStream(), result, partial, blocks, perBlock);
    else
        (void)cudacpu::launchKernel(&histgpu::mergeHistogram_Kernel, grid, block, size_t(p.mergeShared),
                                    GetDefaultStream(), partial, result, blocks, perBlock);
}

}  // namespace

void Histogram_Default8(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                        unsigned roiHeight, unsigned roiX, unsigned bins, const kernelParams_t& p, unsigned* partial,
                        unsigned* result) {
    if (bins != 256) LUMO_THROW(LUMO_INVALID_SIZE);
    const auto* d = static_cast<const unsigned char*>(data);
    const bool oneChannel = GetNumberOfChannelsFromSurface(format) == 1;
    const unsigned blocks = p.gridX * p.gridY;
    // Stride between the slices of neighbouring blocks. Counting and merging must agree on it, and
    // it must equal the partial count per block in CommonKernelParams times the bins.
    const unsigned perBlock = oneChannel ? bins : 3 * bins;
    cudacpu::pickForm(
        [&](auto) {
            if (oneChannel)
                Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                       Count1CKernel<uint8_t>{partial, d, pitch, roiWidth, roiHeight, bins, 8, blocks});
            else
                Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                       Count3CKernel{partial, d, pitch, roiWidth, roiHeight, p.gridX, blocks});
            LaunchMerge(p, partial, result, blocks, perBlock);
        },
        [&](auto) {
            const dim3 grid(p.gridX, p.gridY, 1), block(p.blockX, p.blockY, 1);
            if (oneChannel)
                (void)cudacpu::launchKernel(&histgpu::Histogram8b1C, grid, block, size_t(p.shared), GetDefaultStream(),
                                            partial, d, roiWidth, size_t(pitch), roiHeight, LeadOf(roiX), bins,
                                            p.blockX * p.blockY / 32 * bins);
            else
                (void)cudacpu::launchKernel(&histgpu::Histogram8b3C, grid, block, size_t(p.shared), GetDefaultStream(),
                                            partial, d, roiWidth, size_t(pitch), roiHeight, bins, perBlock);
            LaunchGpuMerge(p, partial, result, blocks, perBlock, oneChannel);
        });
    LogCudaError("Histogram_Default8");
}

void Histogram_Default16(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                         unsigned roiHeight, unsigned roiX, unsigned bins, const kernelParams_t& p, unsigned* partial,
                         unsigned* result) {
    const unsigned bits = GetBitsPerChannelFromSurface(format);
    const auto* d = static_cast<const unsigned char*>(data);
    const unsigned blocks = p.gridX * p.gridY;
    cudacpu::pickForm(
        [&](auto) {
            Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                   Count1CKernel<uint16_t>{partial, d, pitch, roiWidth, roiHeight, bins, bits, blocks});
            LaunchMerge(p, partial, result, blocks, bins);
        },
        [&](auto) {
            const dim3 grid(p.gridX, p.gridY, 1), block(p.blockX, p.blockY, 1);
            // The same shared memory as p.shared, in 4-byte counters: the 16 x 16 block gives 256
            // / 32 = 8 sub-histograms, so 1024 bins make 8192 counters, or 32768 bytes, which is
            // 32 x bins.
            const unsigned subCounters = p.blockX * p.blockY / 32 * bins;
            auto* kernel = bits == 12 ? &histgpu::Histogram16b1C<12> : &histgpu::Histogram16b1C<16>;
            (void)cudacpu::launchKernel(kernel, grid, block, size_t(p.shared), GetDefaultStream(), partial, d, roiWidth,
                                        size_t(pitch), roiHeight, LeadOf(roiX), bins, subCounters);
            LaunchGpuMerge(p, partial, result, blocks, bins, true);
        });
    LogCudaError("Histogram_Default16");
}

void Histogram_Bayer(lumoSurfaceFormat_t format, const void* data, unsigned pitch, unsigned roiWidth,
                     unsigned roiHeight, lumoHistogramType_t type, lumoBayerPattern_t pattern, unsigned bins,
                     const kernelParams_t& p, unsigned* partial, unsigned* result) {
    const unsigned bits = GetBitsPerChannelFromSurface(format);
    if (bits == 8 && bins != 256) LUMO_THROW(LUMO_INVALID_SIZE);
    // The pattern indexes kCellChannels below, so a value outside the four real patterns is
    // refused before the table is read.
    if (pattern < LUMO_BAYER_RGGB || pattern > LUMO_BAYER_GRBG) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const bool g1g2 = type == LUMO_HISTOGRAM_BAYER_G1G2;
    const unsigned n = g1g2 ? 4 : 3;
    unsigned char cell[4];
    unsigned cells = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = kCellChannels[pattern][i];
        // For the three-channel type both greens (1 and 2) become 1 and blue moves from 3 to 2.
        // GBRG, stored as 2, 3, 0, 1, turns into 1, 2, 0, 1, and `cells` packs this from the low
        // byte up as 0x01000201.
        cell[i] = g1g2 ? c : (c == 0 ? 0 : c == 3 ? 2 : 1);
        cells |= unsigned(cell[i]) << (8 * i);
    }
    const auto* d = static_cast<const unsigned char*>(data);
    const unsigned blocks = p.gridX * p.gridY;
    cudacpu::pickForm(
        [&](auto) {
            if (bits == 8)
                Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                       CountBayerKernel<uint8_t>{partial,
                                                 d,
                                                 pitch,
                                                 roiWidth,
                                                 roiHeight,
                                                 bins,
                                                 8,
                                                 n,
                                                 {cell[0], cell[1], cell[2], cell[3]},
                                                 blocks});
            else
                Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                       CountBayerKernel<uint16_t>{partial,
                                                  d,
                                                  pitch,
                                                  roiWidth,
                                                  roiHeight,
                                                  bins,
                                                  bits,
                                                  n,
                                                  {cell[0], cell[1], cell[2], cell[3]},
                                                  blocks});
            LaunchMerge(p, partial, result, blocks, n * bins);
        },
        [&](auto) {
            const dim3 grid(p.gridX, p.gridY, 1), block(p.blockX, p.blockY, 1);
            auto* kernel = bits == 8    ? &histgpu::Histogram8bBayer
                           : bits == 12 ? &histgpu::Histogram16bBayer<12>
                                        : &histgpu::Histogram16bBayer<16>;
            (void)cudacpu::launchKernel(kernel, grid, block, size_t(p.shared), GetDefaultStream(), partial, d, roiWidth,
                                        size_t(pitch), roiHeight, bins, n, cells);
            LaunchGpuMerge(p, partial, result, blocks, n * bins, false);
        });
    LogCudaError(bits == 8 ? "Histogram_Bayer8" : "Histogram_Bayer16");
}

void Histogram_Parade(const void* data, unsigned pitch, unsigned roiWidth, unsigned roiHeight, unsigned step,
                      unsigned bins, const kernelParams_t& p, unsigned* result) {
    if (bins != 256) LUMO_THROW(LUMO_INVALID_SIZE);
    // Both the group count in ParadeKernel and the position of each group depend on the step, and
    // a zero would divide by zero there.
    if (step == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    const auto* d = static_cast<const unsigned char*>(data);
    cudacpu::pickForm(
        [&](auto) {
            Launch(p.gridX, p.gridY, p.blockX, p.blockY, p.shared,
                   ParadeKernel{result, d, pitch, roiWidth, roiHeight, step, bins, p.gridX});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&histgpu::HistogramParade, dim3(p.gridX, p.gridY, 1),
                                        dim3(p.blockX, p.blockY, 1), size_t(p.shared), GetDefaultStream(), result, d,
                                        roiWidth, size_t(pitch), step, roiHeight, bins, p.shared / 4);
        });
    LogCudaError("Histogram_Parade");
}

// ---- the components ----

namespace {

// Fills the caller's structure and returns a reference to it, so the result is valid only as long
// as that object. On failure the pending CUDA error is cleared before the exception, so that a
// later error query does not report it again.
const cudaDeviceProp& DeviceProperties(cudaDeviceProp& prop) {
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess || cudaGetDeviceProperties(&prop, device) != cudaSuccess) {
        (void)cudaGetLastError();
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    return prop;
}

unsigned SharedMemoryPerBlock() {
    cudaDeviceProp prop{};
    return unsigned(DeviceProperties(prop).sharedMemPerBlock);
}

void DeviceShape(unsigned& sm, unsigned& threads) {
    cudaDeviceProp prop{};
    DeviceProperties(prop);
    sm = unsigned(prop.multiProcessorCount);
    threads = unsigned(prop.maxThreadsPerMultiProcessor);
}

}  // namespace

// Shared second half of the three Create methods. The derived class must fill `params` first,
// because the shared memory check and the partial size are computed from it. `type` and `bins` are
// stored only once the checks have passed.
void HistogramBase::CreateBase(lumoHistogramType_t histogramType, unsigned binCount, unsigned maxW, unsigned maxH,
                               lumoDeviceSurfaceBuffer_t* src) {
    const unsigned bits = GetBitsPerChannelFromSurface(src->surfaceFmt);
    // Upper limit of one bin per sample value: 256 for 8 bits, 4096 for 12. The shift is done in
    // 64 bits so that a 32-bit depth works too. The 8-bit launchers are stricter and take exactly
    // 256.
    if (binCount == 0 || uint64_t(binCount) > (uint64_t(1) << bits)) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      "Incorrect number of bins was provided for histogram calculation of %u-bit image.", bits);
        WriteMessage(text);
        LUMO_THROW(LUMO_INVALID_SIZE);
    }
    // The per-block histograms of the counting kernel grow with the bin count: a count whose kernel
    // would ask more shared memory than a block gets could never be calculated, so it is refused here
    // with the status its launches would give.
    const unsigned grants = SharedMemoryPerBlock();
    // The counting and merge kernels run one after the other, so the larger demand decides. One
    // channel with 1024 bins needs 32768 bytes for counting; with 16 bins counting needs 512 and
    // the merge's 1024 prevails.
    const unsigned needs = params.shared > params.mergeShared ? params.shared : params.mergeShared;
    if (needs > grants) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "%u bins need %u bytes of shared memory per block, more than the %u a block gets.", binCount,
                      needs, grants);
        WriteMessage(text);
        LUMO_THROW(LUMO_INTERNAL_ERROR);
    }
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxW, kHistogramMaxSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxH, kHistogramMaxSize);
    if (maxW != src->maxWidth) {
        WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (maxH != src->maxHeight) {
        WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    // These members are set before BaseComponent::Create because the sizes in BeforeAllocation and
    // ResultCounters are worked out from them.
    type = histogramType;
    bins = binCount;
    AttachSource(src);
    maxWidth = src->maxWidth;
    partialSize = bins * params.partialCount;
    BaseComponent::Create(GetBaseTrace());
}

// Sizes are in counters, not bytes. The result size comes from the derived class; the partial size
// is the bin count times the number of partial histograms over all blocks.
void HistogramBase::BeforeAllocation() {
    Register(resultArea, ResultCounters());
    if (HasPartialArea()) Register(partialArea, uint64_t(bins) * params.partialCount);
}

// The counting kernels increment what they find in their slices, so this has to run before every
// default or Bayer launch. Without it the counts of earlier calls would be included.
void HistogramBase::ClearPartial() {
    if (!partialArea.IsRegistered() || partialArea.GetCount() == 0) return;
    // The legacy stream orders the clearing before the kernels of the per-thread stream.
    if (cudaMemsetAsync(partialArea.GetBase(), 0, size_t(partialArea.GetBytes()), cudaStream_t(0)) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// Copies the first n counters to the host. The copy is asynchronous, so the stream is synchronized
// before returning; until then `result` may be incomplete. An n of 0 leaves `result` untouched.
void HistogramBase::CopyHist(uint64_t n, unsigned* result) {
    if (n > resultArea.GetCount()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (n == 0) return;
    if (cudaMemcpyAsync(result, resultArea.GetBase(), size_t(n) * sizeof(unsigned), cudaMemcpyDeviceToHost,
                        GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    DefaultStreamSynchronize();
}

void HistogramBase::CheckRoi(int64_t x, int64_t y, int64_t w, int64_t h) const {
    const int64_t width = srcBuffer->width, height = srcBuffer->height;
    // Comparing w with width - x avoids a sum that could overflow, and x is tested first so the
    // difference is not negative. For width 100 and x = 90, w = 10 passes and 11 throws. An empty
    // region is accepted, even at the far edge.
    if (x < 0 || y < 0 || w < 0 || h < 0 || x > width || w > width - x || y > height || h > height - y)
        LUMO_THROW(LUMO_INVALID_SIZE);
}

void HistogramDefault::Create(lumoHistogramType_t t, void*, unsigned binCount, unsigned maxW, unsigned maxH,
                              lumoDeviceSurfaceBuffer_t* src) {
    if (t != LUMO_HISTOGRAM_COMMON) LUMO_THROW(LUMO_INTERNAL_ERROR);
    unsigned sm = 0, threads = 0;
    const unsigned channels = GetNumberOfChannelsFromSurface(src->surfaceFmt);
    // Only the RGB grid depends on the processor and thread counts, so the device is not queried
    // for other formats and the zeros are passed on unused.
    if (channels == 3) DeviceShape(sm, threads);
    params = CommonKernelParams(channels, binCount, src->width, src->height, sm, threads);
    CreateBase(t, binCount, maxW, maxH, src);
}

uint64_t HistogramDefault::ResultCounters() const {
    return uint64_t(GetNumberOfChannelsFromSurface(srcBuffer->surfaceFmt)) * bins;
}

// The order matters: the region is checked before any address is formed, the partial slices are
// cleared before counting, and the copy comes last. The region's column is passed along as well
// because the GPU one-channel kernels need it for their lead samples.
void HistogramDefault::Calculate(void*, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) {
    if (result == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    RequireSourceFormat(*GetBaseTrace());
    CheckRoi(x, y, w, h);
    ClearPartial();
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    const unsigned channels = GetNumberOfChannelsFromSurface(format);
    const unsigned pixelBytes = channels * GetBytesPerChannelFromSurface(format);
    const unsigned char* data = RoiData(*srcBuffer, x, y, pixelBytes);
    if (GetBitsPerChannelFromSurface(format) == 8)
        Histogram_Default8(format, data, srcBuffer->pitch, w, h, x, bins, params, partialArea.GetBase(),
                           resultArea.GetBase());
    else
        Histogram_Default16(format, data, srcBuffer->pitch, w, h, x, bins, params, partialArea.GetBase(),
                            resultArea.GetBase());
    CopyHist(uint64_t(channels) * bins, result);
}

void HistogramBayer::Create(lumoHistogramType_t t, void* parameters, unsigned binCount, unsigned maxW, unsigned maxH,
                            lumoDeviceSurfaceBuffer_t* src) {
    if (t != LUMO_HISTOGRAM_BAYER && t != LUMO_HISTOGRAM_BAYER_G1G2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (parameters == nullptr) {
        WriteMessage("Static Parameters have not to be NULL");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    // `parameters` must point to at least a whole pattern value. It is copied bytewise, so the
    // pointer needs no particular alignment, and the caller's memory is not needed after this
    // call.
    std::memcpy(&pattern, parameters, sizeof(pattern));
    if (pattern == LUMO_BAYER_NONE) {
        WriteMessage("Wrong bayer pattern");
        LUMO_THROW(LUMO_INVALID_FORMAT);
    }
    params = BayerKernelParams(t, binCount);
    CreateBase(t, binCount, maxW, maxH, src);
}

uint64_t HistogramBayer::ResultCounters() const { return uint64_t(type == LUMO_HISTOGRAM_BAYER_G1G2 ? 4 : 3) * bins; }

void HistogramBayer::Calculate(void*, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) {
    if (result == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    RequireSourceFormat(*GetBaseTrace());
    // The region starts on a whole 2 x 2 cell.
    int64_t rx = x, ry = y, rw = w, rh = h;
    // An odd start moves one sample inward while the far edge stays: x = 3, w = 10 becomes 4 and
    // 9, still ending at column 12. The signed 64-bit values let an empty region at an odd start
    // reach -1, which CheckRoi refuses instead of wrapping to a huge width.
    if (rx & 1) ++rx, --rw;
    if (ry & 1) ++ry, --rh;
    CheckRoi(rx, ry, rw, rh);
    ClearPartial();
    const lumoSurfaceFormat_t format = srcBuffer->surfaceFmt;
    const unsigned char* data = RoiData(*srcBuffer, unsigned(rx), unsigned(ry), GetBytesPerChannelFromSurface(format));
    Histogram_Bayer(format, data, srcBuffer->pitch, unsigned(rw), unsigned(rh), type, pattern, bins, params,
                    partialArea.GetBase(), resultArea.GetBase());
    CopyHist(ResultCounters(), result);
}

void HistogramParade::Create(lumoHistogramType_t t, void* parameters, unsigned binCount, unsigned maxW, unsigned maxH,
                             lumoDeviceSurfaceBuffer_t* src) {
    if (t != LUMO_HISTOGRAM_PARADE) LUMO_THROW(LUMO_INTERNAL_ERROR);
    // Without parameters the step the object already holds is used. It must be valid before
    // CreateBase, since ResultCounters divides by it.
    if (parameters != nullptr) std::memcpy(&step, parameters, sizeof(step));
    if (step == 0) LUMO_THROW(LUMO_INVALID_VALUE);
    params = ParadeKernelParams(binCount, src->width);
    CreateBase(t, binCount, maxW, maxH, src);
}

// Sized for the full surface width at the creation step, so narrower regions fit as well. A width
// of 1920 with step 64 gives 30 groups, and with 256 bins 23040 counters.
uint64_t HistogramParade::ResultCounters() const { return 3ull * bins * ((uint64_t(maxWidth) + step - 1) / step); }

void HistogramParade::Calculate(void* parameters, unsigned x, unsigned y, unsigned w, unsigned h, unsigned* result) {
    if (result == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    RequireSourceFormat(*GetBaseTrace());
    CheckRoi(x, y, w, h);
    if (parameters != nullptr) {
        unsigned next = 0;
        std::memcpy(&next, parameters, sizeof(next));
        if (next == 0) LUMO_THROW(LUMO_INVALID_VALUE);
        // The new step is kept in the object and also applies to later calls made without
        // parameters.
        step = next;
    }
    // The result area keeps its size from creation, so a smaller step can need more than it holds.
    // If it was created for width 1920 and step 64 (23040 counters), step 32 over the full width
    // needs 46080 and is refused before the launch.
    const uint64_t need = 3ull * ((uint64_t(w) + step - 1) / step) * bins;
    if (need > resultArea.GetCount()) LUMO_THROW(LUMO_INTERNAL_ERROR);
    Histogram_Parade(RoiData(*srcBuffer, x, y, 3), srcBuffer->pitch, w, h, step, bins, params, resultArea.GetBase());
    CopyHist(need, result);
}
