// BayerPlanes.cpp - the Bayer plane splitter and merger: checks, destinations and the
// row-interleaving kernels
#include "mergerSplitter/BayerPlanes.h"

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
#include "mergerSplitter/BayerPlanesGpuKernels.h"

namespace {

// Separates a Bayer mosaic into four half-size planes stacked vertically in one surface, and
// interleaves such a stack back into a mosaic. A component's Create checks the limits, attaches
// the source and makes the destination; Split or Merge then checks the current image and hands raw
// pointers and pitches to a launcher, which runs one kernel on the default stream. RowsOf places
// the planes and BayerStackHeight sizes the surfaces, so both must describe the same layout. Plane
// starts are multiples of 8 rows, which can leave padding rows between planes.
uint64_t Pad8(uint64_t v) { return (v + 7) / 8 * 8; }

using bayerplanes::PlaneRowOffset;
using bayerplanes::StackRows;

// Stack rows of the four planes.
StackRows RowsOf(unsigned ceilH, unsigned floorH) {
    const unsigned r0 = unsigned(Pad8(ceilH)), r1 = unsigned(Pad8(floorH));
    // The first two planes take the even mosaic rows, so they use the larger padded height. For 17
    // rows, ceilH is 9 and floorH is 8: r0 is 16, r1 is 8 and the planes start at rows 0, 16, 32
    // and 40.
    return {0, r0, 2 * r0, 2 * r0 + r1};
}

// Block (bx, by): 64 words of 16 mosaic rows. The even columns of a row go to the first plane
// of its pair, the odd ones to the second.
template <class T>
struct SplitKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    unsigned width;
    unsigned height;
    StackRows rows;
    LUMO_DEVICE void operator()(dim3 block) const {
        // A block spans 256 bytes of a row: 256 one-byte or 128 two-byte samples. Both counts are
        // even, so x0 is even, x0 / 2 is the exact plane column and no column pair straddles two
        // blocks.
        constexpr unsigned kSamples = 256 / sizeof(T);
        const unsigned x0 = block.x * kSamples;
        // The grid may be sized from the pitch, so a block can start past the last column and has
        // nothing to do.
        if (x0 >= width) return;
        const unsigned x1 = x0 + kSamples < width ? x0 + kSamples : width;
        const unsigned yEnd = block.y * 16 + 16 < height ? block.y * 16 + 16 : height;
        for (unsigned y = block.y * 16; y < yEnd; ++y) {
            const T* s = reinterpret_cast<const T*>(src + y * srcPitch);
            T* a = reinterpret_cast<T*>(dst + PlaneRowOffset(rows, y, false, dstPitch));
            T* b = reinterpret_cast<T*>(dst + PlaneRowOffset(rows, y, true, dstPitch));
            const unsigned pairs = (x1 - x0) / 2;
            for (unsigned k = 0; k < pairs; ++k) {
                a[x0 / 2 + k] = s[x0 + 2 * k];
                b[x0 / 2 + k] = s[x0 + 2 * k + 1];
            }
            // Only the block at the right edge of an odd width gets here. With width 5, pairs is
            // 2: a receives columns 0, 2 and 4, b receives 1 and 3.
            if ((x1 - x0) & 1) a[x0 / 2 + pairs] = s[x1 - 1];
        }
    }
};

// Inverse of SplitKernel with the same block shape. Blocks write disjoint parts of the mosaic, so
// they can run in any order.
template <class T>
struct MergeKernel {
    const unsigned char* src;
    size_t srcPitch;
    unsigned char* dst;
    size_t dstPitch;
    unsigned width;
    unsigned height;
    StackRows rows;
    LUMO_DEVICE void operator()(dim3 block) const {
        constexpr unsigned kSamples = 256 / sizeof(T);
        const unsigned x0 = block.x * kSamples;
        if (x0 >= width) return;
        // Clamping to width instead of the pitch leaves the bytes after the last column of a
        // destination row untouched.
        const unsigned x1 = x0 + kSamples < width ? x0 + kSamples : width;
        const unsigned yEnd = block.y * 16 + 16 < height ? block.y * 16 + 16 : height;
        for (unsigned y = block.y * 16; y < yEnd; ++y) {
            T* d = reinterpret_cast<T*>(dst + y * dstPitch);
            const T* a = reinterpret_cast<const T*>(src + PlaneRowOffset(rows, y, false, srcPitch));
            const T* b = reinterpret_cast<const T*>(src + PlaneRowOffset(rows, y, true, srcPitch));
            const unsigned pairs = (x1 - x0) / 2;
            for (unsigned k = 0; k < pairs; ++k) {
                d[x0 + 2 * k] = a[x0 / 2 + k];
                d[x0 + 2 * k + 1] = b[x0 / 2 + k];
            }
            // The last column of an odd width is an even column, so it comes from a; b has no
            // sample for it.
            if ((x1 - x0) & 1) d[x1 - 1] = a[x0 / 2 + pairs];
        }
    }
};

// Gives 0 for a = 0. The divisor must not be 0, and a + b - 1 must fit in 32 bits.
unsigned CeilDiv(unsigned a, unsigned b) { return (a + b - 1) / b; }

// Without a trace the text is dropped, so callers still have to throw to report the failure.
void WriteMessage(const char* text) {
    if (BaseTrace* trace = GetBaseTrace()) trace->WriteMessage(text);
}

}  // namespace

// The last plane is not padded, as nothing follows it. For 10 rows, both halves are 5 and pad to
// 8: 2 * 8 + 8 + 5 = 29, which is the last plane's start at row 24 plus its 5 rows.
uint64_t BayerStackHeight(uint64_t height) {
    const uint64_t ceilH = (height + 1) / 2, floorH = height / 2;
    return 2 * Pad8(ceilH) + Pad8(floorH) + floorH;
}

void GPUBayerSplit(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* src, unsigned srcPitch,
                   unsigned width, unsigned height, unsigned ceilH, unsigned floorH) {
    const unsigned bytes = GetBytesPerChannelFromSurface(format);
    if (bytes != 1 && bytes != 2) LUMO_THROW(LUMO_INTERNAL_ERROR);
    // An empty image is a quiet success; the grid would otherwise have a zero dimension.
    if (width == 0 || height == 0) return;
    const dim3 block(32, 8, 1);
    // 64 words of the source row per block (rows longer than the pitch suggests still covered).
    const unsigned rowWords = CeilDiv(width * bytes, 4);
    // The larger of pitch and row length sets the number of 64-word blocks. For 1000 two-byte
    // samples at a pitch of 2048, rowWords is 500 and the pitch gives 512 words, so 8 blocks
    // across; 1000 rows need 63 blocks of 16.
    const dim3 grid(CeilDiv(srcPitch / 4 > rowWords ? srcPitch / 4 : rowWords, 64), CeilDiv(height, 16), 1);
    const StackRows rows = RowsOf(ceilH, floorH);
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // Both forms get the same grid, pointers and plane rows, so a change to the layout or the
    // arguments has to be made in both.
    cudacpu::pickForm(
        [&](auto) {
            if (bytes == 1)
                (void)cudacpu::launchBlocks(grid, block, GetDefaultStream(),
                                            SplitKernel<uint8_t>{s, srcPitch, d, dstPitch, width, height, rows});
            else
                (void)cudacpu::launchBlocks(grid, block, GetDefaultStream(),
                                            SplitKernel<uint16_t>{s, srcPitch, d, dstPitch, width, height, rows});
        },
        [&](auto) {
            auto* kernel =
                bytes == 1 ? &bayerplanes::BayerSplitKernel<uint8_t> : &bayerplanes::BayerSplitKernel<uint16_t>;
            (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(), s, size_t(srcPitch), d,
                                        size_t(dstPitch), width, height, rows);
        });
    // The launch results are discarded above, which leaves this call as the launcher's one error
    // step.
    LogCudaError("Bayer Splitter");
}

void GPUBayerMerge(lumoSurfaceFormat_t format, void* dst, unsigned dstPitch, const void* src, unsigned srcPitch,
                   unsigned width, unsigned alignedWidth, unsigned height, unsigned ceilH, unsigned floorH) {
    const unsigned bytes = GetBytesPerChannelFromSurface(format);
    if (bytes != 1 && bytes != 2) return;
    if (width == 0 || height == 0) return;
    (void)alignedWidth;
    const dim3 block(32, 8, 1);
    const unsigned rowWords = CeilDiv(width * bytes, 4);
    // Here the mosaic is the destination, so its pitch sizes the grid, where the split uses the
    // source pitch.
    const dim3 grid(CeilDiv(dstPitch / 4 > rowWords ? dstPitch / 4 : rowWords, 64), CeilDiv(height, 16), 1);
    const StackRows rows = RowsOf(ceilH, floorH);
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    cudacpu::pickForm(
        [&](auto) {
            if (bytes == 1)
                (void)cudacpu::launchBlocks(grid, block, GetDefaultStream(),
                                            MergeKernel<uint8_t>{s, srcPitch, d, dstPitch, width, height, rows});
            else
                (void)cudacpu::launchBlocks(grid, block, GetDefaultStream(),
                                            MergeKernel<uint16_t>{s, srcPitch, d, dstPitch, width, height, rows});
        },
        [&](auto) {
            auto* kernel =
                bytes == 1 ? &bayerplanes::BayerMergeKernel<uint8_t> : &bayerplanes::BayerMergeKernel<uint16_t>;
            (void)cudacpu::launchKernel(kernel, grid, block, 0, GetDefaultStream(), s, size_t(srcPitch), d,
                                        size_t(dstPitch), width, height, rows);
        });
    LogCudaError("Bayer Merger");
}

// ---- splitter ----

BayerSplitter::~BayerSplitter() { delete dstBuffer; }

// The source is only borrowed; the destination belongs to this object and is deleted with it, so
// the caller must not free what it gets through dst.
void BayerSplitter::Create(unsigned maxWidth, unsigned maxHeight, unsigned* planeWidth, unsigned* planeHeight,
                           lumoDeviceSurfaceBuffer_t* src, lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || planeWidth == nullptr || planeHeight == nullptr || dst == nullptr)
        LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kBayerPlanesMaxSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kBayerPlanesMaxSize);
    // Compared with the surface's maximum, not its current size: the image may still be smaller,
    // and Split checks the actual size on each call.
    if (src->maxWidth < maxWidth) {
        WriteMessage("Input width does not match surface width");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    if (src->maxHeight < maxHeight) {
        WriteMessage("Input height does not match surface height");
        LUMO_THROW(LUMO_INVALID_VALUE);
    }
    AttachSource(src);
    const unsigned pw = (maxWidth + 1) / 2;
    // The narrowing is harmless after the limit checks: the largest height, 65535, gives 2 * 32768
    // + 32768 + 32767 = 131071 rows.
    const unsigned ph = unsigned(BayerStackHeight(maxHeight));
    dstBuffer = new lumoDeviceSurfaceBuffer_t(pw, ph, src->surfaceFmt);
    // dstBuffer must exist by now because BeforeAllocation registers it, and its channel pointer
    // is not used until this call has returned.
    BaseComponent::Create(GetBaseTrace());
    // The kernels write plane samples but not the padding rows, so clearing gives those a defined
    // start value. A failed clear does not fail Create; cudaGetLastError resets the error so that
    // it is not blamed on a later launch.
    if (cudaMemsetAsync(dstBuffer->GetChannelR(), 0, size_t(dstBuffer->GetBufferSize()), GetDefaultStream()) !=
        cudaSuccess)
        (void)cudaGetLastError();
    *planeWidth = pw;
    *planeHeight = ph;
    *dst = dstBuffer;
}

void BayerSplitter::BeforeAllocation() { RegisterSurface(dstBuffer); }

void BayerSplitter::Split(unsigned width, unsigned height, unsigned* dstWidth, unsigned* dstHeight) {
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (BaseTrace* trace = GetBaseTrace())
        trace->Write("source buffer", static_cast<const lumoDeviceSurfaceBuffer_t*>(srcBuffer));
    RequireSourceFormat(*GetBaseTrace());
    if (dstWidth == nullptr || dstHeight == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    // Checked against the current image size, as samples beyond it are not part of the picture
    // even where the surface has room.
    CheckInputWidth(width, srcBuffer->width);
    CheckInputHeight(height, srcBuffer->height);
    const unsigned dw = (width + 1) / 2;
    const uint64_t dh = BayerStackHeight(height);
    // The source may have been changed since Create, so its size does not prove that the stack
    // fits. The comparison is made in 64 bits, before dh is narrowed.
    if (dh > dstBuffer->maxHeight) LUMO_THROW(LUMO_INVALID_SIZE);
    // The destination takes the size of the stack: a 4000 x 3000 mosaic gives 2000 x 6012, from 3
    // * 1504 + 1500 rows.
    dstBuffer->SetImageSize(dw, unsigned(dh));
    GPUBayerSplit(srcBuffer->surfaceFmt, dstBuffer->GetChannelR(), dstBuffer->pitch, srcBuffer->GetChannelR(),
                  srcBuffer->pitch, width, height, (height + 1) / 2, height / 2);
    *dstWidth = dw;
    *dstHeight = unsigned(dh);
}

// ---- merger ----

BayerMerger::~BayerMerger() { delete dstBuffer; }

// The sizes are those of the mosaic to produce, so the source limits are derived from them. As in
// the splitter, the destination stays owned by this object.
void BayerMerger::Create(unsigned maxWidth, unsigned maxHeight, lumoDeviceSurfaceBuffer_t* src,
                         lumoDeviceSurfaceBuffer_t** dst) {
    if (src == nullptr || dst == nullptr) LUMO_THROW(LUMO_INVALID_VALUE);
    CheckSurfaceWidthCompareToMaxAlgorithmWidth(maxWidth, kBayerPlanesMaxSize);
    CheckSurfaceHeightCompareToMaxAlgorithHeight(maxHeight, kBayerPlanesMaxSize);
    // The source must be able to hold the stack of the largest mosaic: nothing is read outside it.
    if (src->maxWidth < (uint64_t(maxWidth) + 1) / 2 || src->maxHeight < BayerStackHeight(maxHeight))
        LUMO_THROW(LUMO_INVALID_SIZE);
    AttachSource(src);
    dstBuffer = new lumoDeviceSurfaceBuffer_t(maxWidth, maxHeight, src->surfaceFmt);
    BaseComponent::Create(GetBaseTrace());
    if (cudaMemsetAsync(dstBuffer->GetChannelR(), 0, size_t(dstBuffer->GetBufferSize()), GetDefaultStream()) !=
        cudaSuccess)
        (void)cudaGetLastError();
    *dst = dstBuffer;
}

void BayerMerger::BeforeAllocation() { RegisterSurface(dstBuffer); }

void BayerMerger::Merge(unsigned width, unsigned height) {
    if (srcBuffer == nullptr || dstBuffer == nullptr) LUMO_THROW(LUMO_INTERNAL_ERROR);
    RequireSourceFormat(*GetBaseTrace());
    // The output must fit the surface made in Create, whose maximum size does not change
    // afterwards.
    CheckSurfaceWidthCompareToMaxWidth(width, dstBuffer->maxWidth);
    CheckSurfaceHeightCompareToMaxHeight(height, dstBuffer->maxHeight);
    const unsigned bytes = GetBytesPerChannelFromSurface(srcBuffer->surfaceFmt);
    // The stack of this size must lie inside the source at its current pitch.
    const uint64_t planeBytes = (uint64_t(width) + 1) / 2 * bytes;
    // The pitch must hold one plane row, for example 6 bytes for width 5 at two bytes per sample.
    // Keeping it within maxPitch, and the stack within maxHeight, bounds the rows read by the
    // surface's maximum dimensions.
    if (srcBuffer->pitch < planeBytes || srcBuffer->pitch > srcBuffer->maxPitch ||
        BayerStackHeight(height) > srcBuffer->maxHeight)
        LUMO_THROW(LUMO_INVALID_SIZE);
    dstBuffer->SetImageSize(width, height);
    const unsigned perWord = bytes == 1 ? 4 : 2;
    // Rounds up to whole 32-bit words: width 5 becomes 8 with one-byte samples and 6 with two-byte
    // samples.
    const unsigned alignedWidth = (width + perWord - 1) / perWord * perWord;
    GPUBayerMerge(srcBuffer->surfaceFmt, dstBuffer->GetChannelR(), dstBuffer->pitch, srcBuffer->GetChannelR(),
                  srcBuffer->pitch, width, alignedWidth, height, (height + 1) / 2, height / 2);
}
