// JpegStages.cpp - launchers of the encoder's device stages and of the general device prefix sum
#include "JpegStages.h"

#include <cuda_kernel.h>

#include <cstdint>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "JpegStagesIsa.h"
#include "JpegTables.h"
#include "core/BaseTrace.h"
#include "core/CudaHelpers.h"
#include "core/GlobalOptions.h"
#include "core/StreamGlobal.h"
#include "core/lumoException.h"

// The launchers for the base instruction set.
namespace jpeg_base {
#include "JpegStageLaunchers.h"
}  // namespace jpeg_base

// The GPU forms of the kernels, in CUDA's own model (whose thread and block indices are names the CPU
// forms above use for their own parameters).
#include <cuda_model.h>
namespace jpeg_base {
#include "JpegEntropyGpu.h"
#include "JpegForwardDctGpu.h"
}  // namespace jpeg_base

// The fused coder's scratch holds a segment of any sampling unstuffed.
static_assert(*std::max_element(std::begin(blocksPerSegment), std::end(blocksPerSegment)) <=
                  jpeg_base::jpegfused::kMaxSegmentBlocks,
              "segment larger than the fused coder's scratch");

namespace {

using jpeg_base::jpegentropy::kRleSegmentsPerBlock;
using jpeg_base::jpegentropy::kScanGroup;
using jpeg_base::jpegentropy::kScanGroupsPerBlock;
using jpeg_base::jpegentropy::kSegmentsPerBlock;
using jpeg_base::stages::CeilDiv;

}  // namespace

// Runs the 8-bit forward DCT in the form pickForm selects: the first lambda holds the CPU
// launchers, the second the GPU one. OddRow must agree with the parity of h, as DCTImage arranges.
template <class Trait, bool OddRow>
void DCT(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
         const unsigned* src, unsigned height, unsigned width, unsigned pitch) {
    cudacpu::pickForm(
        [&](auto) {
            // The instruction-set copies are entered through plain functions, so Trait and OddRow
            // travel as run-time values and are turned back into template arguments on the other
            // side. The base copy is the fallback and can be named with its template arguments
            // directly.
            if (JpegUseAvx2())
                JpegAvx2DCT(Trait::format, OddRow, format, coefficients, dcValues, h, quant, src, nullptr, nullptr,
                            height, width, pitch);
            else if (JpegUseNeon())
                JpegNeonDCT(Trait::format, OddRow, format, coefficients, dcValues, h, quant, src, nullptr, nullptr,
                            height, width, pitch);
            else
                jpeg_base::stages::DCT<Trait, OddRow>(format, coefficients, dcValues, h, quant, src, height, width,
                                                      pitch);
        },
        [&](auto) {
            // The GPU launcher has one signature for all sources, so the planes an 8-bit source
            // lacks are passed as null.
            jpeg_base::jpegdct::gpu::LaunchDct<Trait, OddRow>(format, coefficients, dcValues, h, quant, src, nullptr,
                                                              nullptr, height, width, pitch);
        });
}

// The counterpart of DCT for 12-bit samples, with three plane pointers. Both share the same
// instruction-set and GPU entry points, which tell the sources apart by Trait.
template <class Trait, bool OddRow>
void DCT16(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned h, const quantState_t* quant,
           const unsigned* r, const unsigned* g, const unsigned* b, unsigned height, unsigned width, unsigned pitch) {
    cudacpu::pickForm(
        [&](auto) {
            if (JpegUseAvx2())
                JpegAvx2DCT(Trait::format, OddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width,
                            pitch);
            else if (JpegUseNeon())
                JpegNeonDCT(Trait::format, OddRow, format, coefficients, dcValues, h, quant, r, g, b, height, width,
                            pitch);
            else
                jpeg_base::stages::DCT16<Trait, OddRow>(format, coefficients, dcValues, h, quant, r, g, b, height,
                                                        width, pitch);
        },
        [&](auto) {
            jpeg_base::jpegdct::gpu::LaunchDct<Trait, OddRow>(format, coefficients, dcValues, h, quant, r, g, b, height,
                                                              width, pitch);
        });
}

// Works out the row pitch in blocks, picks the odd or even kernel variant from it, and starts the
// 8-bit or the 12-bit launcher. The launch is queued on the default stream, so later stages on
// that stream see the coefficients without an explicit wait.
template <class Trait>
void DCTImage(lumoJpegFormat_t format, short* coefficients, short* dcValues, const quantState_t* quantTables,
              const typename Trait::SampleType* r, const typename Trait::SampleType* g,
              const typename Trait::SampleType* b, unsigned height, unsigned width, unsigned pitch) {
    // Has to come before the format is used as an index into lumaHFactor and blocksPerMcu.
    if (unsigned(format) > 3) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned mcuWidth = 8 * lumaHFactor[format];
    // Blocks of all components in one row of MCUs, with a partial MCU at the right edge counted
    // whole. For 4:4:4, with 3 blocks in each 8-pixel MCU, a width of 1000 gives 125 MCUs and 375
    // blocks.
    const unsigned blocksPerRow = blocksPerMcu[format] * CeilDiv(width, mcuWidth);
    // An odd count, such as 375, means a row of 16-bit DC values does not fill whole 32-bit words;
    // the kernels are compiled separately for that case.
    const bool odd = (blocksPerRow & 1u) != 0;
    // The kernels read samples a 32-bit word at a time, so the plane must be aligned to 4 bytes.
    const unsigned* r32 = reinterpret_cast<const unsigned*>(r);
    // 8-bit sources hold all their channels behind r; g and b are ignored on this branch.
    if constexpr (Trait::bitsPerChannel == 8) {
        if (odd)
            DCT<Trait, true>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, height, width, pitch);
        else
            DCT<Trait, false>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, height, width, pitch);
    } else {
        const unsigned* g32 = reinterpret_cast<const unsigned*>(g);
        const unsigned* b32 = reinterpret_cast<const unsigned*>(b);
        if (odd)
            DCT16<Trait, true>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, g32, b32, height, width,
                               pitch);
        else
            DCT16<Trait, false>(format, coefficients, dcValues, blocksPerRow, quantTables, r32, g32, b32, height, width,
                                pitch);
    }
    // The launchers drop their return codes, so this is where a failed launch becomes an
    // exception. cudaGetLastError also clears the error, and it can report one left by an earlier
    // call.
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new source format needs a line of its own, with the matching
// sample type.
template void DCTImage<SurfaceTrait<LUMO_I8>>(lumoJpegFormat_t, short*, short*, const quantState_t*, const uint8_t*,
                                              const uint8_t*, const uint8_t*, unsigned, unsigned, unsigned);
template void DCTImage<SurfaceTrait<LUMO_RGB8>>(lumoJpegFormat_t, short*, short*, const quantState_t*, const uint8_t*,
                                                const uint8_t*, const uint8_t*, unsigned, unsigned, unsigned);
template void DCTImage<SurfaceTrait<LUMO_I12>>(lumoJpegFormat_t, short*, short*, const quantState_t*, const uint16_t*,
                                               const uint16_t*, const uint16_t*, unsigned, unsigned, unsigned);
template void DCTImage<SurfaceTrait<LUMO_RGB12_PLANAR>>(lumoJpegFormat_t, short*, short*, const quantState_t*,
                                                        const uint16_t*, const uint16_t*, const uint16_t*, unsigned,
                                                        unsigned, unsigned);

namespace {
// Starts out true in a build without host passes, so the staged kernels are the default there.
std::atomic<bool> forceStaged{!cudacpu::kHostPasses};
}  // namespace

// The fused pass is a CPU form: where the GPU forms are asked for, the staged kernels run them.
bool JpegUseFusedKernels() { return !forceStaged.load(std::memory_order_relaxed) && cudacpu::hostPasses(); }
// Affects calls that read the flag afterwards. EncodeSegments reads it once on entry, so a call
// already past that point keeps the path it chose.
void JpegForceStagedKernels(bool force) { forceStaged.store(force); }

// Turns an image into coded segments and their sizes, by one fused pass or by the DCT, run-length
// and Huffman stages in turn. Only the staged path uses dcValues and tokens; the fused path leaves
// both untouched, so callers must not read them afterwards.
template <class Trait>
void EncodeSegments(lumoJpegFormat_t format, const quantState_t* quantTables, const HuffmanDcAcDenseTables_t* tables,
                    const typename Trait::SampleType* r, const typename Trait::SampleType* g,
                    const typename Trait::SampleType* b, unsigned height, unsigned width, unsigned pitch,
                    unsigned blocks, unsigned blocksPerSeg, unsigned* coded, unsigned* sizes, short* dcValues,
                    unsigned* tokens) {
    if (unsigned(format) > 3) LUMO_THROW(LUMO_INTERNAL_ERROR);
    if (!JpegUseFusedKernels()) {
        // The output buffer doubles as coefficient storage until the Huffman stage overwrites it.
        // It must therefore hold 64 shorts, or 128 bytes, for every block, however small the coded
        // data turns out. The tokens need a separate buffer, as they are the input while coded is
        // being written.
        short* coefficients = reinterpret_cast<short*>(coded);
        DCTImage<Trait>(format, coefficients, dcValues, quantTables, r, g, b, height, width, pitch);
        // Leaves the token count of each segment in sizes, where the next stage picks it up.
        Rle(format, coefficients, dcValues, blocks, blocksPerSeg, tokens, sizes);
        // sizes is passed twice: the stage reads it as token counts and replaces them with coded
        // sizes. A block has 64 coefficients, so blocksPerSeg * 64 is the room of one segment. The
        // const_cast only fits the parameter type of the call.
        HuffmanAndStuffing(tokens, sizes, CeilDiv(blocks, blocksPerSeg), blocksPerSeg * 64, coded, sizes,
                           const_cast<HuffmanDcAcDenseTables_t*>(tables));
        // DCTImage and Rle throw by themselves; HuffmanAndStuffing has no throw in its own body,
        // so an error still pending after it is turned into one here.
        if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
        return;
    }
    const unsigned* r32 = reinterpret_cast<const unsigned*>(r);
    const unsigned* g32 = reinterpret_cast<const unsigned*>(g);
    const unsigned* b32 = reinterpret_cast<const unsigned*>(b);
    // Ordered from the widest instruction set down. The AVX-512 copy is tried for 8-bit sources
    // alone, so a 12-bit source goes to the AVX2 copy, or further down, even on a host with
    // AVX-512.
    if (Trait::bitsPerChannel == 8 && JpegUseAvx512())
        JpegAvx512Fused(Trait::format, format, quantTables, tables, r32, g32, b32, height, width, pitch, blocks,
                        blocksPerSeg, coded, sizes);
    else if (JpegUseAvx2())
        JpegAvx2Fused(Trait::format, format, quantTables, tables, r32, g32, b32, height, width, pitch, blocks,
                      blocksPerSeg, coded, sizes);
    else if (JpegUseNeon())
        JpegNeonFused(Trait::format, format, quantTables, tables, r32, g32, b32, height, width, pitch, blocks,
                      blocksPerSeg, coded, sizes);
    else
        jpeg_base::stages::LaunchFused<Trait>(format, quantTables, tables, r32, g32, b32, height, width, pitch, blocks,
                                              blocksPerSeg, coded, sizes);
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// F is the source format and T its sample type; T has to equal SurfaceTrait<F>::SampleType or the
// instantiation does not match the template.
#define JPEG_ENCODE_SEGMENTS(F, T)                                                                               \
    template void EncodeSegments<SurfaceTrait<F>>(lumoJpegFormat_t, const quantState_t*,                         \
                                                  const HuffmanDcAcDenseTables_t*, const T*, const T*, const T*, \
                                                  unsigned, unsigned, unsigned, unsigned, unsigned, unsigned*,   \
                                                  unsigned*, short*, unsigned*);
JPEG_ENCODE_SEGMENTS(LUMO_I8, uint8_t)
JPEG_ENCODE_SEGMENTS(LUMO_RGB8, uint8_t)
JPEG_ENCODE_SEGMENTS(LUMO_I12, uint16_t)
JPEG_ENCODE_SEGMENTS(LUMO_RGB12_PLANAR, uint16_t)
#undef JPEG_ENCODE_SEGMENTS

void Rle(lumoJpegFormat_t format, short* coefficients, short* dcValues, unsigned blocks, unsigned blocksPerSeg,
         unsigned* tokens, unsigned* segmentSizes) {
    // The base launcher takes the type of the lambda's tag as its template argument. That makes
    // the call depend on the tag, so LaunchRle is instantiated only if this lambda's body is.
    cudacpu::pickForm(
        [&](auto tag) {
            if (JpegUseAvx2())
                JpegAvx2Rle(format, coefficients, dcValues, blocks, blocksPerSeg, tokens, segmentSizes);
            else if (JpegUseNeon())
                JpegNeonRle(format, coefficients, dcValues, blocks, blocksPerSeg, tokens, segmentSizes);
            else
                jpeg_base::stages::LaunchRle<decltype(tag)>(format, coefficients, dcValues, blocks, blocksPerSeg,
                                                            tokens, segmentSizes);
        },
        [&](auto) {
            // Returns from the lambda, not from Rle: nothing is launched, segmentSizes keeps its
            // old contents, and the error check below still runs. LaunchRle treats a bad format
            // the same way.
            if (unsigned(format) > 3) return;
            (void)cudacpu::launchKernel(&jpeg_base::jpegentropy::gpu::RleBalancedKernel,
                                        dim3(CeilDiv(blocks, blocksPerSeg * kRleSegmentsPerBlock)),
                                        dim3(32, kRleSegmentsPerBlock), 0, GetDefaultStream(),
                                        jpeg_base::jpegentropy::GetSamplingTrait(format), coefficients, dcValues,
                                        blocks, blocksPerSeg, tokens, segmentSizes);
        });
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// Codes the tokens of each segment into its slot in out. tokenCounts and outSizes may be the same
// array, as in EncodeSegments, so a kernel has to read a segment's count before it stores that
// segment's size.
void HuffmanAndStuffing(unsigned* tokens, unsigned* tokenCounts, unsigned segments, unsigned coefficientsPerSegment,
                        unsigned* out, unsigned* outSizes, HuffmanDcAcDenseTables_t* tables) {
    cudacpu::pickForm(
        [&](auto tag) {
            // There is no NEON branch at this stage; hosts without AVX2 run the base copy.
            if (JpegUseAvx2())
                JpegAvx2Huffman(tokens, tokenCounts, segments, coefficientsPerSegment, out, outSizes, tables);
            else
                jpeg_base::stages::LaunchHuffman<decltype(tag)>(tokens, tokenCounts, segments, coefficientsPerSegment,
                                                                out, outSizes, tables);
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&jpeg_base::jpegentropy::gpu::HuffmanAndStuffingKernel,
                                        dim3(CeilDiv(segments, kSegmentsPerBlock)), dim3(32, kSegmentsPerBlock), 0,
                                        GetDefaultStream(), tokens, tokenCounts, out, outSizes, segments,
                                        coefficientsPerSegment, tables);
        });
    // Passes errors to LogCudaError instead of throwing here; EncodeSegments makes its own check
    // after the call.
    LogCudaError("Huffman and stuffing test");
}

// A prefix sum over the segment sizes in three passes: sums inside groups of kScanGroup elements,
// a scan of the group sums, and a last pass that adds each group's start to its offsets. The total
// is sent to the host between the second and third pass.
void GlobalScan(const unsigned* sizes, unsigned count, unsigned* offsets, unsigned* groupSums, unsigned* total,
                unsigned* hostTotal, cudaEvent_t* doneEvent) {
    using namespace jpeg_base::jpegentropy;
    // A thread block handles kScanGroupsPerBlock groups in the first and last pass. The middle
    // pass is a single thread block over all the group sums, which it reads and rewrites in place.
    const unsigned perBlock = kScanGroup * kScanGroupsPerBlock;
    const unsigned groups = CeilDiv(count, kScanGroup);
    const dim3 grid(CeilDiv(count, perBlock)), threads(32, kScanGroupsPerBlock);
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(grid, threads, GetDefaultStream(),
                                        Scan64Kernel{sizes, count, offsets, groupSums});
            (void)cudacpu::launchBlocks(dim3(1), dim3(32), GetDefaultStream(),
                                        SumUpdatesKernel{groupSums, groupSums, total, groups,
                                                         CeilDiv(groups, kScanGroup)});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&gpu::Scan64Kernel, grid, threads, 0, GetDefaultStream(), sizes, count, offsets,
                                        groupSums);
            (void)cudacpu::launchKernel(&gpu::SumUpdatesKernel, dim3(1), dim3(32), 0, GetDefaultStream(), groupSums,
                                        groupSums, total, groups, CeilDiv(groups, kScanGroup));
        });
    // total is complete after the second pass, so the copy is queued before the offsets are
    // finished and the host can learn the size sooner. The copy is asynchronous: hostTotal must
    // stay allocated and must not be read until doneEvent has completed.
    if (cudaMemcpyAsync(hostTotal, total, sizeof(unsigned), cudaMemcpyDeviceToHost, GetDefaultStream()) != cudaSuccess)
        LUMO_THROW(LUMO_EXECUTION_FAILURE);
    (void)cudaEventRecord(*doneEvent, GetDefaultStream());
    // Queued behind the event, so a completed doneEvent says that hostTotal is ready, not that the
    // offsets are final. Later work on the same stream is ordered after this pass.
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(grid, threads, GetDefaultStream(),
                                        ApplySumKernel{offsets, offsets, groupSums, count});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&gpu::ApplySumKernel, grid, threads, 0, GetDefaultStream(), offsets, offsets,
                                        groupSums, count);
        });
    LogCudaError("GlobalScan");
}

// Packs the coded segments, which sit in slots of equal size, into one continuous stream. The host
// gets the total length through hostTotal and doneEvent, under the same rules as in GlobalScan.
void ConcatBytestream(unsigned* coded, unsigned* segmentSizes, unsigned segments, unsigned coefficientsPerSegment,
                      unsigned* segmentOffsets, unsigned* groupSums, unsigned* stream, unsigned* streamTotal,
                      unsigned* hostTotal, cudaEvent_t* doneEvent, uint64_t capacity) {
    // Must be queued first: the kernel below takes its write positions from segmentOffsets and
    // relies on stream order to find them finished.
    GlobalScan(segmentSizes, segments, segmentOffsets, groupSums, streamTotal, hostTotal, doneEvent);
    const dim3 grid(CeilDiv(segments, kSegmentsPerBlock)), threads(32, kSegmentsPerBlock);
    // Segment sizes need not be multiples of 4, so a segment can start in the middle of a word and
    // the stream has to be addressed in bytes.
    uint8_t* const bytes = reinterpret_cast<uint8_t*>(stream);
    cudacpu::pickForm(
        [&](auto) {
            // capacity goes to the kernel because the total is not yet known on the host when this
            // is queued.
            const jpeg_base::jpegentropy::ConcatBytestreamKernel kernel{
                coded, segmentSizes, segmentOffsets, segments, coefficientsPerSegment, bytes, capacity};
            (void)cudacpu::launchBlocks(grid, threads, GetDefaultStream(), kernel);
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&jpeg_base::jpegentropy::gpu::ConcatBytestreamKernel, grid, threads, 0,
                                        GetDefaultStream(), coded, segmentSizes, segmentOffsets, segments,
                                        coefficientsPerSegment, bytes, capacity);
        });
    LogCudaError("ConcatBytestream");
}

// ---- general prefix sum ----

namespace {

// Elements per thread block of the general scan. One entry of blockSums stands for this many
// elements, so the constructor, the kernels and Scan_v2 all have to use the same value.
constexpr unsigned kScanBlock = 512;

// First pass: scans each block as if it stood alone and records its total. For the input 3, 1, 4
// the exclusive form writes 0, 3, 4 and the inclusive form 3, 4, 8; the block sum is 8 in both.
template <class T, int kind>
struct BlockScanKernel_v2 {
    T* out;
    // One entry per block, written at the block's own index, so blocks can run in any order.
    T* blockSums;
    const T* in;
    unsigned count;
    LUMO_DEVICE void operator()(dim3 block) const {
        // Widened before multiplying, so that with a 64-bit size_t the bounds cannot wrap when
        // count is close to the 32-bit limit.
        const size_t first = size_t(block.x) * kScanBlock;
        // The last block may be short: with count 1000, block 1 covers elements 512 to 999.
        const size_t end = first + kScanBlock < count ? first + kScanBlock : count;
        T sum = 0;
        for (size_t i = first; i < end; ++i) {
            // Read before out[i] is written, so in and out may be the same array.
            const T v = in[i];
            if (kind == kInclusiveScan) {
                // For short the addition is done in int; the cast brings it back to 16 bits, so
                // large sums wrap.
                sum = T(sum + v);
                out[i] = sum;
            } else {
                out[i] = sum;
                sum = T(sum + v);
            }
        }
        blockSums[block.x] = sum;
    }
};

// Second pass: turns the block totals into the start value of each block. Totals 10, 20, 5 become
// 0, 10, 30, and total receives 35.
template <class T>
struct TopScanKernel_v2 {
    const T* in;
    T* total;
    T* out;
    unsigned blocks;
    unsigned perThread;
    // The block index is ignored because the grid is a single block; the loop runs in order over
    // all the sums.
    LUMO_DEVICE void operator()(dim3) const {
        T sum = 0;
        for (unsigned i = 0; i < blocks; ++i) {
            // Scan_v2 passes the same array as in and out, so the old total must be fetched before
            // its place is overwritten.
            const T v = in[i];
            out[i] = sum;
            sum = T(sum + v);
        }
        *total = sum;
    }
};

// Third pass: adds a block's start value to each of its elements. The start values are exclusive
// sums, so the same pass serves both kinds of scan. With 1000 ones, element 600 holds 88 after the
// first exclusive pass and becomes 88 + 512 = 600; the inclusive scan gives 89 + 512 = 601.
template <class T>
struct UpdateScanKernel_v2 {
    T* out;
    const T* blockSums;
    unsigned count;
    LUMO_DEVICE void operator()(dim3 block) const {
        // The bounds must be computed as in BlockScanKernel_v2, or elements would receive the
        // start value of a neighbouring block.
        const size_t first = size_t(block.x) * kScanBlock;
        const size_t end = first + kScanBlock < count ? first + kScanBlock : count;
        const T add = blockSums[block.x];
        for (size_t i = first; i < end; ++i) out[i] = T(out[i] + add);
    }
};

}  // namespace

// Allocates the block sums for scans of up to capacityIn elements, so that Scan_v2 needs no
// allocation of its own.
template <class T>
ScanOperation<T>::ScanOperation(unsigned capacityIn) : capacity(capacityIn) {
    BaseTrace* trace = GetBaseTrace();
    // Done in 64 bits so that adding 511 cannot wrap. A capacity of 1000 needs 1511 / 512 = 2
    // sums.
    const uint64_t sums = (uint64_t(capacity) + kScanBlock - 1) / kScanBlock;
    // Only registers the request; the memory comes with Commit, and Scan_v2 asks for the pointer
    // after that.
    space.Register(blockSums, sums);
    // Written and flushed before the allocation, so the requested size is already in the trace if
    // Commit fails.
    if (trace != nullptr) {
        trace->Write("cudaMalloc. Requested size, KB", float(space.GetRequestedSize()) / 1024.0f);
        trace->FlushStream();
    }
    space.Commit();
    if (trace != nullptr) {
        trace->WriteMessage("\tcudaMalloc: SUCCESS");
        trace->FlushStream();
    }
}

// Runs the three passes in order on the default stream. in and out may be the same array in the
// CPU form, and total must be memory the kernels can write. The results are complete once the
// stream has reached the end of the third pass.
template <class T>
template <int kind>
void ScanOperation<T>::Scan_v2(T* out, T* total, const T* in, unsigned count) {
    // A larger count could need more block sums than the constructor allocated, and the first pass
    // would write past their end.
    if (count > capacity) LUMO_THROW(LUMO_INTERNAL_ERROR);
    const unsigned blocks = CeilDiv(count, kScanBlock);
    T* sums = blockSums.GetBase();
    namespace gpu = jpeg_base::jpegentropy::gpu;
    // Both forms are launched with kScanBlock threads and share the same number of block sums, so
    // the two constants have to agree.
    static_assert(gpu::kScanThreads == kScanBlock, "one element per thread of the scan's blocks");
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(dim3(blocks), dim3(kScanBlock), GetDefaultStream(),
                                        BlockScanKernel_v2<T, kind>{out, sums, in, count});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&gpu::BlockScanKernel_v2<T, kind>, dim3(blocks), dim3(kScanBlock), 0,
                                        GetDefaultStream(), out, sums, in, count);
        });
    // Checked after each pass, since the next one would otherwise work on sums that were not
    // produced.
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    // sums is both input and output: the block totals are replaced by start values, with no second
    // buffer.
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(dim3(1), dim3(kScanBlock), GetDefaultStream(),
                                        TopScanKernel_v2<T>{sums, total, sums, blocks, CeilDiv(blocks, kScanBlock)});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&gpu::TopScanKernel_v2<T>, dim3(1), dim3(kScanBlock), 0, GetDefaultStream(),
                                        static_cast<const T*>(sums), total, sums, blocks, CeilDiv(blocks, kScanBlock));
        });
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
    // Has the same grid as the first pass, so block i finds its own start value in sums[i].
    cudacpu::pickForm(
        [&](auto) {
            (void)cudacpu::launchBlocks(dim3(blocks), dim3(kScanBlock), GetDefaultStream(),
                                        UpdateScanKernel_v2<T>{out, sums, count});
        },
        [&](auto) {
            (void)cudacpu::launchKernel(&gpu::UpdateScanKernel_v2<T>, dim3(blocks), dim3(kScanBlock), 0,
                                        GetDefaultStream(), out, static_cast<const T*>(sums), count);
        });
    if (cudaGetLastError() != cudaSuccess) LUMO_THROW(LUMO_EXECUTION_FAILURE);
}

// Instantiating the class covers the constructor but not the member template Scan_v2, whose kinds
// are listed separately below.
template class ScanOperation<unsigned>;
template class ScanOperation<short>;
// Each element type needs both kinds here, because callers in other files cannot see the body of
// Scan_v2.
template void ScanOperation<unsigned>::Scan_v2<kExclusiveScan>(unsigned*, unsigned*, const unsigned*, unsigned);
template void ScanOperation<unsigned>::Scan_v2<kInclusiveScan>(unsigned*, unsigned*, const unsigned*, unsigned);
template void ScanOperation<short>::Scan_v2<kExclusiveScan>(short*, short*, const short*, unsigned);
template void ScanOperation<short>::Scan_v2<kInclusiveScan>(short*, short*, const short*, unsigned);
